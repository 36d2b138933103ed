#include "pkg/base/context.hpp"
#include "runner/wire.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace murvo::runner {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server may keep the runner's input open without writing: the input
// thread must still end when the runner is done.
TEST(RunnerWire, StoppingEndsTheInputThreadWhileItWaitsForInput) {
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(sink, 0);

  // Only the owner going away.
  auto t0 = Clock::now();
  {
    Wire wire(in[0], sink, sink);
    wire.Start({});
    std::this_thread::sleep_for(50ms);
    t0 = Clock::now();
  }
  EXPECT_LT(Clock::now() - t0, 2s);

  // A host call waiting for its answer ends with the input, and no handler
  // hears of a close that did not happen.
  std::atomic<bool> closed{false};
  HostAnswer answer;
  {
    Wire wire(in[0], sink, sink);
    wire.Start({.on_closed = [&] { closed = true; }});
    std::jthread caller([&] { answer = wire.Call(base::Background(), contract::HostCall{}); });
    std::this_thread::sleep_for(100ms);
    t0 = Clock::now();
    wire.Stop();
    caller.join();
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.error, "the runner's input closed");
    EXPECT_EQ(wire.Call(base::Background(), contract::HostCall{}).error, "the runner's input is closed");
  }
  EXPECT_FALSE(closed);

  // Input that does come is still read up to the stop.
  {
    Wire wire(in[0], sink, sink);
    wire.Start({.on_closed = [&] { closed = true; }});
    close(in[1]);
    for (int i = 0; i < 1000 && !closed; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(closed);
  }
  close(in[0]);
  close(sink);
}

}  // namespace
}  // namespace murvo::runner
