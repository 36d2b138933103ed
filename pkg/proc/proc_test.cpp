/*
 * Exercises process handling against real programs such as sh, cat and sleep, first through Run
 * and then through Process directly. Many cases start a 30-second sleep and require the call to
 * return within a few seconds, so a lost kill or a stuck wait shows up as a failed time check.
 * Others pin the exact error text and the sentinel it matches.
 */
#include "pkg/proc/proc.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>

#include "pkg/base/context.hpp"
#include "pkg/base/io.hpp"
#include "pkg/proc/pipe_end.hpp"

namespace murvo::proc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Command Sh(std::string script) { return Command{"sh", {"-c", std::move(script)}}; }

TEST(Run, GathersStreamsAndReportsExitLikeGo) {
  auto r = proc::Run(base::Background(), Sh("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(r.Stdout, "out\n");
  EXPECT_EQ(r.Stderr, "err\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err.error().What(), "exit status 3");
  EXPECT_TRUE(base::Is(r.Err.error(), ErrExit));
  ASSERT_TRUE(r.Status);
  EXPECT_EQ(r.Status->Code, 3);

  RunOptions combined;
  combined.CombinedOutput = true;
  // The order a, b, c holds because both streams share one pipe; two pipes would not preserve it.
  auto c = proc::Run(base::Background(), Sh("echo a; echo b >&2; echo c"), combined);
  EXPECT_TRUE(c.ok());
  EXPECT_EQ(c.Stdout, "a\nb\nc\n");
  EXPECT_EQ(c.Stderr, "");
}

TEST(Run, FeedsLargeInputWithoutDeadlock) {
  RunOptions o;
  // 4 << 20 is 4194304 bytes, more than the pipes normally hold. As cat writes while it reads,
  // sending everything before reading would block both sides.
  o.Stdin = std::string(4 << 20, 'x');
  auto r = proc::Run(base::Background(), Command{"cat", {}}, o);
  ASSERT_TRUE(r.ok()) << r.Err.error().What();
  EXPECT_EQ(r.Stdout.size(), size_t{4 << 20});
}

TEST(Run, EnvironmentAndDirectory) {
  Command c = Sh("printf '%s %s' \"$MURVO_PROC_T\" \"$(pwd)\"");
  // The second entry replaces the first in the merged environment, so the child sees only "two".
  c.Env = {"MURVO_PROC_T=one", "MURVO_PROC_T=two"};
  c.Dir = "/tmp";
  auto r = proc::Run(base::Background(), c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Stdout, "two /tmp");
}

TEST(Run, TimeoutAndCancelKillTheChild) {
  RunOptions o;
  o.Timeout = 200ms;
  auto t0 = Clock::now();
  // With exec the shell becomes the sleep, so the kill reaches it directly and no grandchild keeps
  // the pipes open.
  auto r = proc::Run(base::Background(), Sh("echo started; exec sleep 30"), o);
  EXPECT_LT(Clock::now() - t0, 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err.error().What(), "signal: killed");
  EXPECT_TRUE(base::Is(r.Err.error(), base::ErrDeadlineExceeded));
  // What the child wrote before the kill is kept.
  EXPECT_EQ(r.Stdout, "started\n");

  auto pair = base::WithCancel(base::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    pair.Cancel();
  });
  t0 = Clock::now();
  auto c = proc::Run(pair.ctx, Command{"sleep", {"30"}});
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_TRUE(base::Is(c.Err.error(), base::ErrCanceled));
}

TEST(Run, GrandchildHoldingThePipeDoesNotHoldTheCaller) {
  auto t0 = Clock::now();
  // The shell exits at once with 0 while the sleep keeps both pipes open. Run stops reading two
  // seconds after the exit, well inside the six allowed.
  auto r = proc::Run(base::Background(), Sh("sleep 30 & echo hi"));
  EXPECT_LT(Clock::now() - t0, 6s);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.Stdout, "hi\n");
}

TEST(Run, MissingProgram) {
  auto r = proc::Run(base::Background(), Command{"murvo-no-such-program", {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err.error().What(), "exec: \"murvo-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(base::Is(r.Err.error(), ErrNotFound));
  // No child came into being, so there is no exit status to report.
  EXPECT_FALSE(r.Status);
}

TEST(Run, FailedStartLeavesOtherChildrenAlone) {
  // Another child of this process is running while a start fails.
  auto other = Process::Start(Command{"sleep", {"30"}}, {});
  ASSERT_TRUE(other);
  auto t0 = std::chrono::steady_clock::now();
  // The bare name goes through the PATH search and the one with slashes does not, so both error
  // returns of Start are covered.
  for (const char* path : {"murvo-no-such-program", "/nonexistent/murvo-no-such-program"}) {
    auto r = proc::Run(base::Background(), Command{path, {}});
    EXPECT_FALSE(r.ok()) << path;
  }
  // A failed start that waited for any child would hang here until the 30-second sleep ended.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE((*other)->Exited());  // not reaped by the failed starts
  (*other)->Kill();
  EXPECT_FALSE((*other)->Wait());
}

TEST(Run, CapsGatheredOutputAndClosesInheritedDescriptors) {
  RunOptions capped;
  capped.MaxOutput = 1000;
  auto start = Clock::now();
  // The program yes writes without end, so only the cap can stop this run.
  auto r = proc::Run(base::Background(), Sh("yes"), capped);
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.Err.error(), ErrOutputLimit));
  EXPECT_EQ(r.Stdout.size(), 1000u);

  // A descriptor this process opened without close-on-exec reaches a child
  // unless inherited descriptors are closed.
  int fd = ::dup(2);
  // Descriptors 0 to 2 are set up separately in the child, and closing starts at 3, so the probe
  // needs a higher one.
  ASSERT_GT(fd, 2);
  std::string probe = "test -e /proc/self/fd/" + std::to_string(fd) + " && echo open || echo closed";
  EXPECT_EQ(proc::Run(base::Background(), Sh(probe)).Stdout, "open\n");
  RunOptions closing;
  closing.CloseInherited = true;
  EXPECT_EQ(proc::Run(base::Background(), Sh(probe), closing).Stdout, "closed\n");
  ::close(fd);
}

TEST(Process, PipesCloseAndInterruptBlockedReads) {
  StartOptions so;
  so.StdinPipe = true;
  so.StdoutPipe = true;
  auto p = Process::Start(Command{"cat", {}}, so);
  ASSERT_TRUE(p);
  auto& proc = **p;
  ASSERT_TRUE(proc.Stdin()->Write("ping\n"));
  std::array<char, 16> buf{};
  auto n = proc.Stdout()->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.data(), *n), "ping\n");
  // The end of input makes cat exit, which closes the last write end of its output and turns the
  // next read into EOF.
  proc.Stdin()->Close();
  n = proc.Stdout()->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);  // cat saw the end of its input and exited
  EXPECT_TRUE(proc.Wait());
  EXPECT_TRUE(proc.Wait());  // answered again, not waited twice

  // A read blocked on a silent child returns once another thread closes the pipe.
  auto q = Process::Start(Command{"sleep", {"30"}}, so);
  ASSERT_TRUE(q);
  std::jthread closer([&] {
    std::this_thread::sleep_for(100ms);
    (*q)->Stdout()->Close();
  });
  // The sleep writes nothing but keeps its end open, so the read waits without a time limit until
  // Close wakes it.
  auto r = (*q)->Stdout()->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrClosedPipe));
  (*q)->Kill();
  auto st = (*q)->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "signal: killed");
}

// Polls TryWait for up to five seconds.
bool Exits(Process& p) {
  // 250 rounds of 20 ms make up the five seconds.
  for (int i = 0; i < 250; ++i) {
    if (p.TryWait()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Process, TryWaitAndGroupKill) {
  StartOptions so;
  so.StdoutPipe = true;
  so.ProcessGroup = true;
  auto sleeper = Process::Start(Command{"sleep", {"30"}}, so);
  ASSERT_TRUE(sleeper);
  EXPECT_FALSE((*sleeper)->TryWait());  // still running: answers at once
  EXPECT_FALSE((*sleeper)->Exited());
  (*sleeper)->KillGroup();
  // Exited stays empty until a TryWait has reaped the child, so this has to come before the signal
  // is checked.
  ASSERT_TRUE(Exits(**sleeper));
  EXPECT_EQ((*sleeper)->Exited()->Signal, SIGKILL);
  EXPECT_EQ((*sleeper)->Wait().error().What(), "signal: killed");

  // The child leaves a background job holding its output open and exits; the
  // group kill after the child was reaped still ends the job.
  auto p = Process::Start(Sh("sleep 30 & echo started"), so);
  ASSERT_TRUE(p);
  std::array<char, 64> buf{};
  auto n = (*p)->Stdout()->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.data(), *n), "started\n");
  // Reaps the shell, while the sleep it left behind remains in the process group and keeps that
  // group's id valid.
  ASSERT_TRUE(Exits(**p));
  EXPECT_TRUE((*p)->Wait());
  (*p)->KillGroup();
  pollfd pfd{(*p)->Stdout()->RawFd(), POLLIN, 0};
  // Poll answers 1 on the hang-up that follows when the last write end closes, and 0 if five
  // seconds pass first.
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1) << "the background job kept the output open";
  n = (*p)->Stdout()->Read(buf);  // the end of output: the job is gone
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(Process, KillWithParentEndsTheChildWithItsStartingThread) {
  std::unique_ptr<Process> child;
  // The death signal is tied to the starting thread, so the child is started on one that ends
  // while the test goes on.
  std::thread([&] {
    auto p = Process::Start(Command{"sleep", {"30"}}, StartOptions{.KillWithParent = true});
    ASSERT_TRUE(p) << p.error().What();
    child = std::move(*p);
    // setpriv sets the signal, then runs the program: wait for the program.
    std::string comm;
    // Letting the thread end before setpriv has set the signal would leave the child running. The
    // name the kernel reports ends in a newline, hence the comparison with "sleep\n".
    for (int i = 0; i < 250 && comm != "sleep\n"; ++i) {
      std::this_thread::sleep_for(20ms);
      std::ifstream in("/proc/" + std::to_string(child->Pid()) + "/comm");
      comm.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(comm, "sleep\n");
  }).join();
  // A failed ASSERT in the lambda leaves only the lambda, so the child has to be checked again
  // here.
  ASSERT_TRUE(child);
  ASSERT_TRUE(Exits(*child)) << "the child outlived the thread that started it";
  EXPECT_EQ(child->Exited()->Signal, SIGKILL);
}

TEST(Process, KillOnDoneAfterTheProcessIsGone) {
  // Declared outside the block so that the context outlives the process bound to it.
  auto pair = base::WithCancel(base::Background());
  {
    auto p = Process::Start(Command{"true", {}}, {});
    ASSERT_TRUE(p);
    (*p)->KillOnDone(pair.ctx);
    // The child is reaped here, and the object is destroyed at the end of the block, before the
    // context is cancelled.
    EXPECT_TRUE((*p)->Wait());
  }
  pair.Cancel();  // must not touch the destroyed process
}

}  // namespace
}  // namespace murvo::proc
