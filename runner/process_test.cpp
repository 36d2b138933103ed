/*
 * Runs real shell scripts through RunProcess and checks the exit status, signal, flags and kept
 * output, with wall-clock limits where the call must return early. A table covers several ways a
 * command can end; the other tests cover a time-out with background work, a cancel from another
 * thread, output past its limit and commands that can't start. The scripts need /bin/sh and the
 * usual small tools.
 */
#include "pkg/base/context.hpp"
#include "runner/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace murvo::runner {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

ProcessSpec Shell(const std::string& script, std::chrono::milliseconds timeout = 5s) {
  ProcessSpec s;
  s.argv = {"/bin/sh", "-c", script};
  s.env = {"PATH=/usr/bin:/bin"};
  s.timeout = timeout;
  return s;
}

TEST(RunProcess, EndsAndStops) {
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds timeout;
    int exit_code;
    int signal;
    bool timed_out;
    std::string output;
  };
  const Case cases[] = {
      {"exit status, both streams in one", "echo out; echo err >&2; exit 3", 5s, 3, 0, false, "out\nerr\n"},
      {"killed by a signal", "kill -TERM $$", 5s, -1, SIGTERM, false, ""},
      {"time-out", "echo started; sleep 30", 300ms, -1, SIGKILL, true, "started\n"},
      // The command closed its output and runs on: the time-out still holds.
      {"time-out after the output closed", "exec >/dev/null 2>&1; sleep 30", 300ms, -1, SIGKILL, true, ""},
      // A background job holding the output open does not hold the call.
      {"background job", "sleep 30 & echo hi", 20s, 0, 0, false, "hi\n"},
  };
  for (const auto& c : cases) {
    auto t0 = Clock::now();
    ProcessResult r = RunProcess(base::Background(), Shell(c.script, c.timeout));
    // The background job case has a 20 s time-out, so returning within 5 s shows that the call
    // waited for neither the 30 s job nor the time-out.
    EXPECT_LT(Clock::now() - t0, 5s) << c.name;
    EXPECT_EQ(r.start_error, "") << c.name;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r.signal, c.signal) << c.name;
    EXPECT_EQ(r.timed_out, c.timed_out) << c.name;
    EXPECT_FALSE(r.cancelled) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
  }
}

TEST(RunProcess, TimeOutEndsEverythingTheCommandStarted) {
  char tmpl[] = "/tmp/murvo-process-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  // The kill is due at 200 ms and the touch at 500 ms. The test looks at about 1 s, when a
  // surviving subshell would have made the file.
  ProcessSpec s = Shell("(sleep 0.5; touch late) & sleep 30", 200ms);
  s.dir = dir;
  ProcessResult r = RunProcess(base::Background(), s);
  EXPECT_TRUE(r.timed_out);
  std::this_thread::sleep_for(800ms);
  EXPECT_FALSE(fs::exists(dir / "late"));
  fs::remove_all(dir);
}

TEST(RunProcess, CancelCutAndStartFailure) {
  auto pair = base::WithCancel(base::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    pair.Cancel();
  });
  auto t0 = Clock::now();
  ProcessResult c = RunProcess(pair.ctx, Shell("sleep 30"));
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_TRUE(c.cancelled);
  EXPECT_EQ(c.signal, SIGKILL);

  ProcessSpec big = Shell("head -c 200000 /dev/zero | tr '\\0' a; echo; echo last");
  // The script writes 200000 + 1 + 5 = 200006 bytes. With a limit of 1000, the first 500 and the
  // last 500 are kept and 199006 are left out.
  big.max_output = 1000;
  ProcessResult b = RunProcess(base::Background(), big);
  EXPECT_EQ(b.exit_code, 0);
  EXPECT_TRUE(b.output_cut);
  EXPECT_EQ(b.output.substr(0, 500), std::string(500, 'a'));
  EXPECT_NE(b.output.find("bytes of output left out"), std::string::npos);
  EXPECT_TRUE(b.output.ends_with("\nlast\n")) << b.output.substr(b.output.size() - 20);

  ProcessSpec missing;
  missing.argv = {"/nonexistent/murvo-shell"};
  EXPECT_NE(RunProcess(base::Background(), missing).start_error, "");
  EXPECT_EQ(RunProcess(base::Background(), ProcessSpec{}).start_error, "no command");
}

}  // namespace
}  // namespace murvo::runner
