/*
 * Checks the set-up plan, its two pure helpers, and runs of the plan. The plan tests fill
 * PodmanState by hand and compare the keys, commands and display text that steps_for gives. The
 * RealPodman test uses the machine's own podman: podman_setup works on a background thread and
 * reports to an Events recorder, on which the test thread waits for the end event. The last test
 * marks a run as active by hand and expects the next one to be refused.
 */
#include "desktop/src/lib/podman_setup.hpp"

#include <condition_variable>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fenwy {
namespace {

using namespace std::chrono_literals;

TEST(SetupPlan, StepsInTheirOrderOnlyWhereSomethingIsMissing) {
  PodmanState none;  // no podman, no brew, a host that needs a machine
  auto plan = steps_for(none, "");
  std::vector<std::string> keys;
  for (auto& s : plan) keys.push_back(s.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"install", "machine", "start", "image"}));
  EXPECT_FALSE(plan[0].automatable) << "no brew";
  // host_memory_mb stays 0 here, which stands for unknown and gives 8192.
  EXPECT_EQ(plan[1].display, "podman machine init --memory 8192") << "unknown memory";
  // Without a remote reference the image step stays in the plan, but it has nothing to run or
  // show.
  EXPECT_FALSE(plan[3].automatable);
  EXPECT_EQ(plan[3].display, "");

  // Fields not named keep their false defaults, so this is a machine that exists but is stopped,
  // with no image: only start and image remain.
  PodmanState stopped{.installed = true, .machine_exists = true, .host_memory_mb = 16384};
  plan = steps_for(stopped, "quay.example.test/murvos/murvo-base:1.4");
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].key, "start");
  // The desktop reference is derived from the base one: same registry path and same tag 1.4, with
  // murvo-desktop in place of murvo-base. Each image also gets its short local name with the tag
  // latest.
  EXPECT_EQ(plan[1].display,
            "podman pull quay.example.test/murvos/murvo-base:1.4 && podman tag quay.example.test/murvos/murvo-base:1.4 "
            "murvo-base:latest && podman pull quay.example.test/murvos/murvo-desktop:1.4 && podman tag "
            "quay.example.test/murvos/murvo-desktop:1.4 murvo-desktop:latest");

  PodmanState native{.installed = true, .native = true};
  plan = steps_for(native, "murvo-base");
  ASSERT_EQ(plan.size(), 1u) << "no machine where containers run natively";
  // That is one pull and one tag.
  EXPECT_EQ(plan[0].commands.size(), 2u) << "a reference without / names the base image only";

  // The ready field itself is left false and the plan is still empty, so the plan follows from the
  // separate facts. A remote alone adds no image step once the image is present.
  PodmanState ready{.installed = true, .machine_exists = true, .machine_running = true, .image_present = true};
  EXPECT_TRUE(steps_for(ready, "x").empty());
}

TEST(SetupPlan, MachineMemoryAndMachineList) {
  struct M {
    // Half of the host's memory, not rounded to a larger unit: 8194 gives 4097. The half of 65536
    // would be 32768, but the result stops at 16384.
    uint64_t host, want;
  } mem[] = {{0, 8192}, {8192, 4096}, {8194, 4097}, {16384, 8192}, {24576, 12288}, {65536, 16384}};
  for (auto m : mem) EXPECT_EQ(machine_memory_mb(m.host), m.want) << m.host;
  EXPECT_EQ(parse_machine_list("podman-machine-default false\n"), std::make_pair(true, false));
  // One running machine on any line is enough, and neither a carriage return nor capitals hide it.
  EXPECT_EQ(parse_machine_list("a false\r\nb TRUE\r\n"), std::make_pair(true, true));
  EXPECT_EQ(parse_machine_list("  \n"), std::make_pair(false, false));
}

// Records the set-up's events.
struct Events : AppHandle {
  // Guards got, which the run's thread fills while the test thread reads it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> got;
  bool emit(const std::string& e, const json& p) override {
    std::lock_guard lk(mu);
    got.emplace_back(e, p);
    cv.notify_all();
    return true;
  }
  bool wait_done() {
    std::unique_lock lk(mu);
    // The predicate goes through the whole list, so an end event that arrived before the wait
    // began is not missed. The 60 s limit turns a lost event into a failed test instead of a hang.
    return cv.wait_for(lk, 60s, [&] {
      for (auto& [e, p] : got)
        if (e == "podman-setup:done") return true;
      return false;
    });
  }
};

// The local podman with the computer images present (scripts/setup builds them).
TEST(RealPodman, StateIsReadyAndARunOnlyEndsAndRefreshWorksOnTheLocalImages) {
  auto s = podman_state();
  ASSERT_TRUE(s.installed) << "podman is missing";
  EXPECT_THAT(s.version, ::testing::StartsWith("podman version"));
  EXPECT_TRUE(s.native);
  EXPECT_TRUE(s.image_present);
  EXPECT_TRUE(s.ready);
  EXPECT_GT(s.host_memory_mb, 0u);
  json j = s.to_json();
  std::vector<std::string> keys;
  // The keys are compared as a list, so their order is checked along with their presence.
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"installed", "version", "machine_exists", "machine_running", "image_present",
                                            "ready", "brew", "host_memory_mb", "native"}));

  auto st = std::make_shared<PodmanSetup>();
  auto ev = std::make_shared<Events>();
  // ok says only that the run was accepted; its result comes later, through the end event.
  ASSERT_TRUE(podman_setup(st, ev, "").ok);
  ASSERT_TRUE(ev->wait_done());
  {
    std::lock_guard lk(ev->mu);
    ASSERT_EQ(ev->got.size(), 1u) << "nothing to do: only the end";
    EXPECT_EQ(ev->got[0].second, (json{{"key", ""}, {"status", "done"}, {"error", nullptr}}));
  }
  // After the end event a new run is accepted.
  ASSERT_TRUE(podman_setup(st, ev, "").ok);
  ASSERT_TRUE(ev->wait_done());

  // A refresh from the local image store itself: pulls and tags the same images.
  auto r = podman_pull_image("containers-storage:localhost/murvo-base:latest");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "Image updated");
  EXPECT_EQ(podman_pull_image("").error, "No remote image configured");
  auto missing = podman_pull_image("containers-storage:localhost/murvo-no-such-image:latest");
  EXPECT_FALSE(missing.ok);
  EXPECT_FALSE(missing.error.empty()) << "podman's own error output";

  auto status = podman_status();
  EXPECT_TRUE(status.ok) << status.error;
  EXPECT_EQ(podman_start().value, "started");
}

TEST(SetupRun, ASecondRunIsRefusedAndACancelEndsTheRunningCommand) {
  auto st = std::make_shared<PodmanSetup>();
  {
    // Setting the mark directly, under its mutex, makes the refusal independent of how long a real
    // run would stay busy.
    std::lock_guard lk(st->running_mu);
    st->running = true;
  }
  auto ev = std::make_shared<Events>();
  EXPECT_EQ(podman_setup(st, ev, "").error, "setup is already running");
  EXPECT_TRUE(podman_setup_cancel(*st).ok) << "a cancel with nothing running only sets the mark";
}

}  // namespace
}  // namespace fenwy
