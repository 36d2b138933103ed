#include "pkg/base/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace murvo::base {
namespace {

using namespace std::chrono_literals;

// The owner going away ends its tasks and waits for them: a task that waits
// on its context (a round waiting on a slow model) has returned, and written
// what it writes, before the destructor does.
TEST(TaskGroup, DestructionStopsAndJoins) {
  auto parent = WithCancel(Background());
  auto ended = std::make_shared<std::atomic<int>>(0);
  {
    TaskGroup group(parent.ctx);
    for (int i = 0; i < 3; i++) {
      group.Go([ended](const Context& ctx) {
        ctx.WaitFor(1h);
        std::this_thread::sleep_for(20ms);  // work after the wake-up is still waited for
        ended->fetch_add(1);
      });
    }
    EXPECT_EQ(group.Running(), 3u);
    EXPECT_FALSE(group.WaitIdle(10ms));
  }
  EXPECT_EQ(ended->load(), 3);
}

// The parent's end reaches every task; a task that must finish its work takes
// a context that ignores it and is still joined.
TEST(TaskGroup, ParentEndsTasksAndReapsFinished) {
  auto parent = WithCancel(Background());
  TaskGroup group(parent.ctx);
  std::atomic<bool> sawEnd{false}, finished{false};
  group.Go([&](const Context& ctx) {
    ctx.WaitFor(1h);
    sawEnd = ctx.Done();
  });
  group.Go([&](const Context& ctx) {
    auto keep = WithoutCancel(ctx);
    EXPECT_FALSE(keep.WaitFor(30ms));
    finished = true;
  });
  parent.Cancel();
  EXPECT_TRUE(group.WaitIdle(10s));
  EXPECT_TRUE(sawEnd);
  EXPECT_TRUE(finished);
  // Returned threads are joined as the next one starts.
  group.Go([](const Context&) {});
  group.Wait();
  EXPECT_EQ(group.Running(), 0u);
  // Started after the end, a task sees its context ended at once.
  std::atomic<bool> late{false};
  group.Go([&](const Context& ctx) { late = ctx.Done(); });
  group.Wait();
  EXPECT_TRUE(late);
}

}  // namespace
}  // namespace murvo::base
