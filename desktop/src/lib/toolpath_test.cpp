/*
 * Checks the search-path builder against real folders, and run_command against small system
 * programs such as sh, printf and sleep. ToolDir supplies a scratch folder that goes away with the
 * object. Runner supplies the locks, cancel flag and process slot that run_command needs and
 * collects the delivered lines, which add up when one Runner runs several commands.
 */
#include "desktop/src/lib/toolpath.hpp"
#include "pkg/proc/proc.hpp"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fenwy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Process id and counter together keep the folder names apart, both between test processes running
// at once and within one.
struct ToolDir {
  fs::path path = fs::temp_directory_path() / ("fenwy-tp-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  ToolDir() { fs::create_directories(path); }
  ~ToolDir() { fs::remove_all(path); }
  static inline int n = 0;
};

TEST(ToolPath, FixedFoldersThatExistComeFirstThenTheOwnPathWithoutRepeats) {
  ToolDir t;
  std::string brew = (t.path / "homebrew").string(), local = (t.path / "local").string();
  fs::create_directories(brew);
  fs::create_symlink(brew, local);  // a link to a folder counts
  // Repeats are dropped only among the own entries: in the last case the link and its target both
  // stay, as do "/usr/bin/" and "/usr/bin", which differ as text.
  std::vector<std::string> folders = {brew, local, (t.path / "missing").string()};
  struct Case {
    std::vector<std::string> folders;
    std::optional<std::string> own;
    std::string want;
  } cases[] = {
      {{(t.path / "missing").string()}, "/usr/bin:/bin", "/usr/bin:/bin"},
      {{brew}, "/usr/bin::" + brew + ":/usr/bin", brew + ":/usr/bin"},
      {{(t.path / "missing").string()}, std::nullopt, ""},
      {folders, "/usr/bin/:/usr/bin", brew + ":" + local + ":/usr/bin/:/usr/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_path_from(c.folders, c.own), c.want) << c.want;
}

struct Runner {
  std::mutex cancel_mu, child_mu;
  bool cancel = false;
  std::shared_ptr<murvo::proc::Process> child;
  std::mutex lines_mu;
  std::vector<std::string> lines;
  murvo::base::Status run(const Command& cmd) {
    return run_command(
        cmd,
        [&](const std::string& l) {
          // Both reader threads call this handler, so the list needs a lock.
          std::lock_guard lk(lines_mu);
          lines.push_back(l);
        },
        RunControl{&cancel_mu, &cancel, &child_mu, &child});
  }
};

TEST(RunCommand, FailuresCarryTheOutputTailOrTheCommand) {
  Runner r;
  auto e = r.run({"sh", "-c", "for i in $(seq 1 12); do echo out$i; done; echo err1 >&2; echo err2 >&2; exit 1"});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().What(), "out8\nout9\nout10\nout11\nout12\nerr1\nerr2");
  // Twelve lines from standard output and two from standard error; only the error text is cut to
  // five per stream.
  EXPECT_EQ(r.lines.size(), 14u) << "every line reaches the handler";

  e = r.run({"sh", "-c", "exit 125"});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().What(), "`sh -c exit 125` failed");

  e = r.run({"fenwy-no-such-program", "x"});
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().What(), ::testing::StartsWith("fenwy-no-such-program: "));

  EXPECT_TRUE(r.run({"true"}));
  EXPECT_EQ(r.child, nullptr) << "the slot is emptied after the command";
}

TEST(RunCommand, LinesLoseTheirCarriageReturnAndALastLineWithoutEndCounts) {
  Runner r;
  ASSERT_TRUE(r.run({"printf", "one\\r\\ntwo"}));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"one", "two"}));
}

TEST(RunCommand, CancelKillsTheRunningCommandAndWinsOverSuccess) {
  Runner r;
  r.cancel = true;
  auto e = r.run({"true"});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().What(), "cancelled");

  r.cancel = false;
  std::jthread canceller([&] {
    // Polls for about two seconds at most, 100 times 20 ms, until run_command has filled the slot.
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lk(r.child_mu);
        if (r.child) {
          std::lock_guard ck(r.cancel_mu);
          // Set before the kill, so the flag is already up when run_command sees the process end.
          r.cancel = true;
          r.child->Kill();
          return;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  e = r.run({"sleep", "30"});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().What(), "cancelled");
  // Far below the 30 seconds of the sleep, so the kill must have ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

}  // namespace
}  // namespace fenwy
