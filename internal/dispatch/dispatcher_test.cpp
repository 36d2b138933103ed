/*
 * Drives the run engine through whole runs against a real test database, with step execution
 * replaced by a function that each case supplies. Plain tests at the top check the pure helpers;
 * the fixture then seeds one task, plan and run with a queued work item, and a case calls
 * processOne to execute it on the calling thread. Results are read back from the stored rows, the
 * remaining work items and the recorded notices. Two database handles are used: the test's own,
 * and one for the dispatcher and the queue whose clock moves only when a case advances it. Steps
 * and notices run on threads the dispatcher owns, so cases must wait, lock or destroy the
 * dispatcher before reading what those threads write.
 */
#include "internal/dispatch/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>

#include "internal/dispatch/internal.hpp"
#include "pkg/base/random.hpp"
#include "internal/domain/migrate.hpp"
#include "internal/integrations/vask/vask.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "tests/standins/standins.hpp"

namespace murvo::dispatch {
namespace {

using base::Time;
using namespace std::chrono_literals;

// The result is the smaller of what memory and CPUs allow, then raised to at least 1.
TEST(Concurrency, FitsOnHost) {
  const auto base = fleet::ShapeFor("base");
  const int64_t GiB = int64_t(1) << 30;
  // 16 GiB × 0.8 leaves 12.8 GiB, which fits three. Ten CPUs would allow more, so memory decides
  // here.
  EXPECT_EQ(fitsOnHost(10, 16 * GiB, base), 3);
  // Here 51.2 GiB is plenty and the four CPUs are the cap.
  EXPECT_EQ(fitsOnHost(4, 64 * GiB, base), 2);
  // 3 GiB × 0.8 is 2.4 GiB, too little for even one by the formula; the floor of 1 still lets a
  // run make progress.
  EXPECT_EQ(fitsOnHost(64, 3 * GiB, base), 1);
  EXPECT_EQ(fitsOnHost(1, 3 * GiB, base), 1);
  // Zeros mean that the host's size is unknown, which gives the default of 2 rather than the floor
  // of 1.
  EXPECT_EQ(fitsOnHost(0, 0, base), 2);
  EXPECT_EQ(fitsOnHost(1, 64 * GiB, base), 1);
}

TEST(Errors, HoldsAndBudgets) {
  // The text differs from the sentinel's, so only following the wrapped cause can identify it.
  // Callers can therefore add context to a hold without turning it into a failure.
  auto wrapped = base::Error::Wrap("step 3: " + errPausedForToken.What(), errPausedForToken);
  EXPECT_TRUE(isHold(wrapped));
  EXPECT_TRUE(isHold(errPausedForBudget));
  // A rejected token is an error of its own; it does not count as a hold until it is expressed as
  // errPausedForToken.
  EXPECT_FALSE(isHold(errCloudTokenRejected));
  EXPECT_TRUE(isBudgetExhaustion(base::Fail(base::Error("Budget EXHAUSTED for key"))));
  // The match is a plain substring search: "14021" contains "402" and so counts as exhaustion.
  EXPECT_TRUE(isBudgetExhaustion(base::Fail(base::Error("router said 14021"))));
  // The hold's own text contains "budget exhausted", so a budget hold is also recognised by its
  // wording.
  EXPECT_TRUE(isBudgetExhaustion(base::Fail(errPausedForBudget)));
  EXPECT_FALSE(isBudgetExhaustion(base::Ok()));
}

// The key ignores case, outer blanks and the kind and number of blanks between words, so a
// replanned step with cosmetic changes still matches. The role is part of it: the same instruction
// under another role is different work.
TEST(Reuse, WorkKey) {
  EXPECT_EQ(workKey("  Writer ", "Draft  the\n\tREPORT "), workKey("writer", "draft the report"));
  EXPECT_NE(workKey("editor", "draft the report"), workKey("writer", "draft the report"));
}

// Neither folder exists beforehand, so the first call has to work on a fresh data directory. The
// second call must read the stored id back; a new id at each start would make a restarted server
// look like a stranger to its own leases.
TEST(Owner, StableAcrossRestartsAndDistinctBetweenServers) {
  auto a = std::filesystem::temp_directory_path() / ("murvo-owner-a-" + base::RandomHex(4));
  auto b = std::filesystem::temp_directory_path() / ("murvo-owner-b-" + base::RandomHex(4));
  std::string first = OwnerName(a.string(), nullptr);
  EXPECT_TRUE(first.starts_with("dispatcher-"));
  EXPECT_EQ(OwnerName(a.string(), nullptr), first);
  EXPECT_NE(OwnerName(b.string(), nullptr), first);
  std::filesystem::remove_all(a);
  std::filesystem::remove_all(b);
}

// Notices the dispatcher sends, recorded.
struct notices : runNotifier {
  // Guards both lists, because the dispatcher sends notices from threads of its own while the test
  // reads.
  std::mutex mu;
  std::vector<std::string> finished, pushed;
  base::Status SendRunFinished(const base::Context&, const std::string&, const std::string& runID,
                               const std::string&, const std::string&, const std::string& status,
                               const std::string&) override {
    std::lock_guard g(mu);
    finished.push_back(runID + ":" + status);
    return base::Ok();
  }
  base::Status SendRunNotification(const base::Context&, const std::string&, const std::string& runID,
                                   const std::string& title, const std::string&) override {
    std::lock_guard g(mu);
    pushed.push_back(runID + ":" + title);
    return base::Ok();
  }
  // Takes the lock so that a case can poll it while a notice may still be arriving.
  size_t count() {
    std::lock_guard g(mu);
    return finished.size();
  }
};

// Owns one dispatcher with an empty provider registry and no chat, artifact, key or event service.
// Ids are fixed (t1, p1, r1), which keeps the cases short but means that a case seeding twice must
// delete the earlier rows first.
class DispatcherTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // The base fixture may leave no database; nothing further is built then.
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    // The work queue reads a clock the test moves.
    auto h = orm::testdb::Reopen(backend(), dsn, orm::Options{.clock = [this] { return clock(); }});
    ASSERT_TRUE(h);
    qdb = *h;
    queue = std::make_shared<workq::Queue>(qdb);
    dataDir = (std::filesystem::temp_directory_path() / ("murvo-dispatch-" + base::RandomHex(6))).string();
    cfg = std::make_shared<config::Config>();
    cfg->DataDir = dataDir;
    // Read back through concurrency() for the "cloud" placement; a value other than the fallback
    // of 2 shows which source was used.
    cfg->CloudMaxConcurrency = 6;
    // The dispatcher gets the handle with the movable clock, the same one the queue uses, so both
    // agree on when a lease or a delay has run out.
    d = std::make_unique<Dispatcher>(qdb, queue, nullptr, cfg, &providers,
                                     fleet::Placements{.Table = {{"local", "podman"}}}, nullptr, nullptr, nullptr,
                                     nullptr);
    // A fixed owner name lets a case lease an item as this server, or as another one, simply by
    // naming it.
    d->WithNotifications(sent).WithOwner("dispatcher-test");
  }
  void TearDown() override {
    // Goes first: its destructor joins the step and notice threads, which may still use the
    // database or the data directory removed below.
    d.reset();
    qdb.reset();
    std::filesystem::remove_all(dataDir);
    DBTest::TearDown();
  }
  // Locked because dispatcher threads can ask for the time while the test advances it.
  Time clock() {
    std::lock_guard g(clockMu);
    return now;
  }
  // Moves the queue's time only. Waits on contexts, condition variables and the steady clock still
  // take real time.
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard g(clockMu);
    now = now.Add(by);
  }
  // A task with a plan of the given steps and a pending run, queued.
  void Seed(const std::vector<domain::Step>& steps, const std::string& runStatus = "pending") {
    domain::Task t{.ID = "t1", .OrgID = "o1", .Title = "Report", .Status = "queued", .CreatedBy = "u1"};
    ASSERT_TRUE(db->Insert(ctx, t));
    domain::Plan p{.ID = "p1", .TaskID = "t1", .Version = 1, .Status = "approved"};
    ASSERT_TRUE(db->Insert(ctx, p));
    for (auto s : steps) {
      // Set here so that cases can list steps without naming the plan.
      s.PlanID = "p1";
      ASSERT_TRUE(db->Insert(ctx, s));
    }
    domain::Run r{.ID = "r1", .TaskID = "t1", .PlanID = "p1", .Status = runStatus};
    ASSERT_TRUE(db->Insert(ctx, r));
    // processOne finds runs through the queue, so a run row without this item would never be
    // executed.
    ASSERT_TRUE(queue->Enqueue(ctx, "run", {{"run_id", "r1"}}));
  }
  // Unwraps both the query result and the optional row, so it may only be called while r1 exists.
  domain::Run Run() { return db->Get<domain::Run>(ctx, {"r1"}).value().value(); }
  domain::Task Task() { return db->Get<domain::Task>(ctx, {"t1"}).value().value(); }
  // A finished, failed or held run leaves no item behind, so an empty list means that nothing will
  // be retried.
  std::vector<domain::WorkItem> Items() { return db->Select<domain::WorkItem>(ctx).value(); }

  std::mutex clockMu;
  Time now = Time::FromUnix(1765770000);
  std::shared_ptr<orm::DB> qdb;
  std::shared_ptr<workq::Queue> queue;
  // Handed to the dispatcher as a raw pointer, so it must outlive it; nothing is registered in it.
  fleet::Registry providers;
  std::shared_ptr<notices> sent = std::make_shared<notices>();
  std::string dataDir;
  std::shared_ptr<config::Config> cfg;
  std::unique_ptr<Dispatcher> d;
};

// Follows one run through its three tries. With a retry delay of 30 s, the try after 29 s is
// refused and the one at 29 + 2 = 31 s goes ahead.
TEST_P(DispatcherTest, FailingRunIsTriedThreeTimesThenFailedOnce) {
  Seed({{.ID = "s1", .Role = "writer"}});
  std::atomic<int> calls{0};
  d->setStepFunc([&](auto&&...) {
    calls++;
    return base::Fail(base::Error("the runner crashed"));
  });
  // Executes the whole attempt before returning, so the counter can be checked directly
  // afterwards.
  d->processOne(ctx);
  EXPECT_EQ(calls.load(), 1);
  // Not leasable again before the retry delay has passed.
  advance(29s);
  d->processOne(ctx);
  EXPECT_EQ(calls.load(), 1);
  advance(2s);
  d->processOne(ctx);
  EXPECT_EQ(calls.load(), 2);
  // Task and run differ between tries: the task already shows the failure while the run stays
  // running, because a work item for it is still queued.
  EXPECT_EQ(Task().Status, "failed");
  EXPECT_EQ(Run().Status, "running") << "attempts that will be retried do not fail the run";
  advance(31s);
  d->processOne(ctx);
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(Run().Status, "failed");
  EXPECT_EQ(Run().PauseReason, "failed");
  EXPECT_TRUE(Items().empty());
  // The notice leaves on another thread; this waits up to 1000 × 10 ms = 10 s for it.
  for (int i = 0; i < 1000 && sent->count() == 0; i++) std::this_thread::sleep_for(10ms);
  // One entry after three failed tries proves that the first two sent no notice.
  EXPECT_EQ(sent->finished, (std::vector<std::string>{"r1:failed"}));
  // Far beyond any retry delay, so a leftover item would be leased now and raise the count to 4.
  advance(1h);
  d->processOne(ctx);
  EXPECT_EQ(calls.load(), 3);
}

// Two errors that leave the ordinary retry path: giving up ends the run on the first try, since
// repeating would not help, while failing model calls use their tries and then pause the run so
// that it can be resumed.
TEST_P(DispatcherTest, AgentGivingUpFailsAtOnceAndModelFailureHolds) {
  Seed({{.ID = "s1", .Role = "writer"}});
  d->setStepFunc([&](auto&&...) {
    // The added text makes the message differ from the sentinel's; the engine has to recognise the
    // wrapped cause.
    return base::Fail(base::Error::Wrap(errAgentGaveUp.What() + ": cannot", errAgentGaveUp));
  });
  d->processOne(ctx);
  EXPECT_EQ(Run().Status, "failed");
  EXPECT_TRUE(Items().empty());

  // A second task whose model calls keep failing is paused on its third attempt.
  (void)db->Exec(ctx, "DELETE FROM runs");
  (void)db->Exec(ctx, "DELETE FROM steps");
  (void)db->Exec(ctx, "DELETE FROM plans");
  (void)db->Exec(ctx, "DELETE FROM tasks");
  Seed({{.ID = "s1", .Role = "writer"}});
  d->setStepFunc([&](auto&&...) {
    return base::Fail(base::Error::Wrap(errStepLLM.What() + ": 500", errStepLLM));
  });
  // Each round advances 31 s, just past the 30 s retry delay, so every call finds the item
  // leasable until the third try ends in the hold.
  for (int i = 0; i < 3; i++) {
    d->processOne(ctx);
    advance(31s);
  }
  EXPECT_EQ(Run().Status, "paused");
  // The reason tells this pause apart from one for budget or token.
  EXPECT_EQ(Run().PauseReason, "llm_error");
  EXPECT_EQ(Task().Status, "paused");
}

// A hold may only pause a run that is still being worked. The first hold finds the run running and
// takes effect; the later two come after a stop and must change neither the run nor the task.
TEST_P(DispatcherTest, HoldDoesNotOverwriteAStop) {
  Seed({{.ID = "s1", .Role = "writer"}}, "running");
  // These copies keep saying "running" after the stop below, so a hold that trusted them instead
  // of the stored row would overwrite the stop.
  auto run = Run();
  auto task = Task();
  d->holdForBudget(ctx, run, task, "ceiling");
  EXPECT_EQ(Run().Status, "paused");
  // The reason passed in is stored as it stands and becomes the pause reason.
  EXPECT_EQ(Run().PauseReason, "ceiling");
  EXPECT_EQ(Task().Status, "paused");

  ASSERT_TRUE(db->UpdateColumns<domain::Run>(ctx, {{"status", "cancelled"}, {"pause_reason", ""}}, "WHERE id = ?",
                                             {"r1"}));
  ASSERT_TRUE(db->UpdateColumns<domain::Task>(ctx, {{"status", "failed"}}, "WHERE id = ?", {"t1"}));
  d->holdForCloudToken(ctx, run, task);
  d->holdForLLM(ctx, "r1");
  EXPECT_EQ(Run().Status, "cancelled");
  EXPECT_EQ(Run().PauseReason, "");
  EXPECT_EQ(Task().Status, "failed");
  EXPECT_TRUE(sent->pushed.empty()) << "no notice for a hold that did not happen";
}

// Three independent steps compete for two slots. The 700 ms wait is longer than the 500 ms between
// scheduling passes, so at least one pass had the chance to start the third step too early.
TEST_P(DispatcherTest, ConcurrencyTwoStartsTwoThenTheThirdAndEndsInReview) {
  Seed({{.ID = "a", .Role = "writer"}, {.ID = "b", .Role = "writer"}, {.ID = "c", .Role = "writer"}});
  EXPECT_EQ(d->concurrency(ctx, "cloud"), 6);
  // No provider serves "local" here: the default of 2.
  EXPECT_EQ(d->concurrency(ctx, "local"), 2);
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, peak = 0, started = 0;
  bool release = false;
  d->setStepFunc([&](const base::Context&, const domain::Run&, const domain::Step&, const domain::Task&,
                     const std::string&) {
    std::unique_lock lock(mu);
    started++;
    // Counted before the step blocks, so the peak covers steps that overlap at any moment,
    // including the third one after the release.
    peak = std::max(peak, ++inFlight);
    cv.notify_all();
    // Keeps the slot occupied until the test lets go; steps returning at once might never overlap.
    cv.wait(lock, [&] { return release; });
    inFlight--;
    return base::Ok();
  });
  // On its own thread, because processOne does not return before the blocked steps end.
  std::thread run([&] { d->processOne(ctx); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started == 2; }));
    // The third waits for a slot.
    EXPECT_FALSE(cv.wait_for(lock, 700ms, [&] { return started == 3; }));
    release = true;
    cv.notify_all();
  }
  run.join();
  EXPECT_EQ(started, 3);
  EXPECT_EQ(peak, 2);
  // A completed run puts its task into review instead of closing it.
  EXPECT_EQ(Task().Status, "review");
  EXPECT_EQ(Run().Status, "completed");
  EXPECT_TRUE(Items().empty());
  for (int i = 0; i < 1000 && sent->count() == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sent->finished, (std::vector<std::string>{"r1:completed"}));
}

// Checks that a step's end wakes the scheduler. The pause between passes is only a fallback, so
// its length must not add to a run's duration.
TEST_P(DispatcherTest, AStepThatEndsWakesTheNextPassAtOnce) {
  // With passes 30 s apart, a chain of three steps that each take a moment
  // ends as fast as its steps: each end starts the next one, and the last
  // one's end puts the task into review.
  Seed({{.ID = "a", .Role = "writer"}, {.ID = "b", .Role = "writer", .DependsOn = {"a"}},
        {.ID = "c", .Role = "writer", .DependsOn = {"b"}}});
  Timing t;
  // The steps need about 3 × 50 ms = 150 ms. Waiting out even one pass would take 30 s and break
  // the 5 s limit below.
  t.Pass = 30s;
  d->WithTiming(t);
  d->setStepFunc([&](auto&&...) {
    std::this_thread::sleep_for(50ms);
    return base::Ok();
  });
  const auto began = std::chrono::steady_clock::now();
  d->processOne(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(Task().Status, "review");
  EXPECT_EQ(Run().Status, "completed");
}

// No step here can ever become ready: one waits for an id outside the plan, the others for each
// other. The execution must notice this and fail on the first try instead of passing over the plan
// for ever.
TEST_P(DispatcherTest, APlanThatCanNeverGoOnFailsWithAReason) {
  struct Case {
    const char* name;
    std::vector<domain::Step> steps;
    const char* says;
  } cases[] = {
      {"missing dependency", {{.ID = "a", .Role = "writer", .DependsOn = {"ghost"}}}, "which is not in the plan"},
      {"cycle",
       {{.ID = "a", .Role = "writer", .DependsOn = {"b"}}, {.ID = "b", .Role = "editor", .DependsOn = {"a"}}},
       "in a cycle"},
  };
  for (const auto& c : cases) {
    (void)db->Exec(ctx, "DELETE FROM runs");
    (void)db->Exec(ctx, "DELETE FROM steps");
    (void)db->Exec(ctx, "DELETE FROM plans");
    (void)db->Exec(ctx, "DELETE FROM tasks");
    // The ids are the same for each case, hence the deletes before it.
    Seed(c.steps);
    d->setStepFunc([&](auto&&...) { return base::Ok(); });
    d->processOne(ctx);
    EXPECT_EQ(Run().Status, "failed") << c.name;
    EXPECT_EQ(Task().Status, "failed") << c.name;
    // Another try would meet the same plan, so the item is dropped instead of delayed.
    EXPECT_TRUE(Items().empty()) << c.name << ": not retried";
  }
}

// A stop is only a change of the stored status. The run's watcher notices it and ends the step's
// context with errRunStopped, by which the step can tell it from other endings.
TEST_P(DispatcherTest, StopCancelsTheRunContextWithItsCause) {
  Seed({{.ID = "a", .Role = "writer"}});
  // The execution returns once it sees the run stopped, without waiting for
  // the step to wind down: what the step saw is shared and waited for.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Error> cause;
    bool done = false;
  };
  // Shared with the step function and captured by value, because the step may still be running
  // after processOne has returned.
  auto seen = std::make_shared<Seen>();
  auto runs = db;
  d->setStepFunc([runs, seen](const base::Context& rctx, auto&&...) {
    (void)runs->UpdateColumns<domain::Run>(base::Background(), {{"status", "cancelled"}}, "WHERE id = ?", {"r1"});
    auto t0 = std::chrono::steady_clock::now();
    rctx.WaitFor(5s);
    // The watcher looks once a second, so 2.5 s leaves room for two looks while staying well short
    // of the 5 s timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    {
      std::lock_guard lock(seen->mu);
      seen->cause = rctx.Cause();
      seen->done = true;
    }
    seen->cv.notify_all();
    return base::Fail(base::Error("cancelled"));
  });
  d->processOne(ctx);
  std::unique_lock lock(seen->mu);
  // processOne may return before the step has recorded its cause, so this waits for the flag.
  ASSERT_TRUE(seen->cv.wait_for(lock, 5s, [&] { return seen->done; }));
  ASSERT_TRUE(seen->cause);
  EXPECT_TRUE(base::Is(*seen->cause, errRunStopped));
  EXPECT_EQ(Run().Status, "cancelled") << "a stopped run is not marked completed";
  // The step returned an error, yet a stopped run is not retried.
  EXPECT_TRUE(Items().empty());
}

// The server's own stop mid-step: the step's context ends with a cause that
// tells it from a person's stop, and the run is not failed but handed back,
// its try not counted, for the next start, which completes it. Three stops in
// a row never use up the run's three tries.
TEST_P(DispatcherTest, AServerStopMidStepHandsTheRunBackUncounted) {
  Seed({{.ID = "a", .Role = "writer"}});
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Error> cause;
  // Replaced in every round: a cancelled context cannot be used again, and each round stands for
  // another start of the server.
  std::optional<base::CancelPair> server;
  d->setStepFunc([&](const base::Context& rctx, auto&&...) {
    // Cancels the context that processOne was given, from inside the step, so the stop surely
    // comes mid-step.
    server->Cancel();
    EXPECT_TRUE(rctx.WaitFor(5s)) << "the stop ends the step's context";
    {
      std::lock_guard lock(mu);
      cause = rctx.Cause();
    }
    cv.notify_all();
    return base::Fail(base::Error("runner exited with error: signal: killed"));
  });
  for (int stop = 1; stop <= 3; stop++) {
    server = base::WithCancel(ctx);
    d->processOne(server->ctx);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return cause.has_value(); })) << "stop " << stop;
    EXPECT_TRUE(base::Is(*cause, errServerStopped)) << cause->What();
    // Cleared so that the next round waits for its own cause and not this one's.
    cause.reset();
    lock.unlock();
    auto items = Items();
    ASSERT_EQ(items.size(), 1u) << "stop " << stop;
    // The clock is not advanced between rounds, so the next processOne also shows that a
    // handed-back item needs no retry delay.
    EXPECT_EQ(items[0].Attempts, 0) << "the interrupted try is not counted";
    EXPECT_EQ(items[0].LeaseOwner.value_or(""), "");
    // Still running, unlike after a person's stop, so that the next execution takes it up.
    EXPECT_EQ(Run().Status, "running");
    EXPECT_EQ(Task().Status, "in_progress");
  }
  EXPECT_EQ(sent->count(), 0u) << "nobody is told the run ended";

  d->setStepFunc([&](auto&&...) { return base::Ok(); });
  // The fourth execution, on a context that lives on. Had the three stops counted as tries, none
  // would be left.
  d->processOne(ctx);
  EXPECT_EQ(Run().Status, "completed");
  EXPECT_EQ(Task().Status, "review");
  EXPECT_TRUE(Items().empty());
}

// A task deleted with force takes its run's row with it: the execution stops
// as for a cancelled run instead of going on with a row it can no longer read.
TEST_P(DispatcherTest, ARunWhoseRowIsGoneStops) {
  Seed({{.ID = "a", .Role = "writer"}});
  // Needs no lock: the step thread writes it, and the test reads it only after destroying the
  // dispatcher has joined that thread.
  auto cause = std::make_shared<std::optional<base::Error>>();
  auto runs = db;
  d->setStepFunc([runs, cause](const base::Context& rctx, auto&&...) {
    (void)runs->Delete<domain::Run>(base::Background(), "WHERE id = ?", {"r1"});
    rctx.WaitFor(5s);
    *cause = rctx.Cause();
    return base::Fail(base::Error("cancelled"));
  });
  auto t0 = std::chrono::steady_clock::now();
  d->processOne(ctx);
  d.reset();  // joins the step thread
  // Shorter than the step's own 5 s wait, so the context must have ended that wait; a timeout
  // would exceed the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  ASSERT_TRUE(*cause);
  EXPECT_TRUE(base::Is(**cause, errRunStopped));
}

// An execution may leave before its step has wound down, but the dispatcher may not. Step threads
// use its members, so its destructor has to wait for them.
TEST_P(DispatcherTest, TheDispatcherJoinsAStepThreadThatOutlivesItsRun) {
  Seed({{.ID = "a", .Role = "writer"}});
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto runs = db;
  // Let go of by the test once the execution has returned, so the step is
  // surely still winding down then, however slow the machine.
  auto windDown = base::WithCancel(base::Background());
  d->setStepFunc([runs, finished, hold = windDown.ctx](const base::Context& rctx, auto&&...) {
    (void)runs->UpdateColumns<domain::Run>(base::Background(), {{"status", "cancelled"}}, "WHERE id = ?", {"r1"});
    rctx.WaitFor(5s);
    // Keeps the step alive after its run's context has ended. The 30 s limit only prevents a hang
    // if the test stops early.
    hold.WaitFor(30s);
    finished->store(true);
    return base::Fail(base::Error("cancelled"));
  });
  d->processOne(ctx);
  // The execution has returned although its step has not.
  EXPECT_FALSE(finished->load());
  EXPECT_GE(d->threadsOwned(), 1u);
  // Must come before the reset, which would otherwise wait until the step's 30 s run out.
  windDown.Cancel();
  d.reset();  // joins it: no step thread touches a dispatcher that is gone
  EXPECT_TRUE(finished->load());
}

// The item is consumed although nothing ran, so a resume has to queue the run again. Leaving it
// would make the work loop lease the same paused run over and over.
TEST_P(DispatcherTest, PausedOrCancelledRunIsNotStarted) {
  Seed({{.ID = "a", .Role = "writer"}}, "paused");
  std::atomic<int> calls{0};
  d->setStepFunc([&](auto&&...) {
    calls++;
    return base::Ok();
  });
  d->processOne(ctx);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(Run().Status, "paused");
  EXPECT_TRUE(Items().empty());
}

// A run paused while a step runs: the execution frees the work loop but
// leaves the step running (frozen with its computer), and the execution after
// the resume takes it up instead of starting it again; a step that run
// control restarted (its key ran out) starts again in a new attempt.
TEST_P(DispatcherTest, PauseMidStepLeavesTheStepForTheExecutionAfterTheResume) {
  // Both rounds use the same dispatcher and the same run id, so anything still parked from the
  // first would disturb the second.
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "restarted by run control" : "woken");
    (void)db->Exec(ctx, "DELETE FROM runs");
    (void)db->Exec(ctx, "DELETE FROM steps");
    (void)db->Exec(ctx, "DELETE FROM plans");
    (void)db->Exec(ctx, "DELETE FROM tasks");
    Seed({{.ID = "a", .Role = "writer"}, {.ID = "b", .Role = "writer", .DependsOn = {"a"}}});
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::map<std::string, int> calls;
    std::optional<base::Context> firstCtx;
    d->setStepFunc([&](const base::Context& rctx, const domain::Run&, const domain::Step& step, auto&&...) {
      std::unique_lock lock(mu);
      int n = ++calls[step.ID];
      // Only the first attempt of "a" pauses the run and blocks; "b" and a second attempt of "a"
      // finish at once.
      if (step.ID != "a" || n > 1) return base::Ok();
      firstCtx = rctx;
      (void)db->UpdateColumns<domain::Run>(base::Background(), {{"status", "paused"}}, "WHERE id = ?", {"r1"});
      // Waits on the test's signal and not on its context, like work frozen together with its
      // computer.
      cv.wait(lock, [&] { return release; });
      return restarted ? base::Fail(errStepRestarted) : base::Ok();
    });
    // Returns while step "a" still blocks, which shows that a pause frees the work loop.
    d->processOne(ctx);
    {
      std::lock_guard lock(mu);
      ASSERT_TRUE(firstCtx);
      EXPECT_FALSE(firstCtx->Done()) << "the paused step must not be ended";
      // "b" depends on the parked "a" and must not have started.
      EXPECT_EQ(calls, (std::map<std::string, int>{{"a", 1}}));
    }
    EXPECT_EQ(Run().Status, "paused");
    EXPECT_TRUE(Items().empty());

    // The resume: the run goes on and is queued; the frozen step wakes.
    (void)db->UpdateColumns<domain::Run>(ctx, {{"status", "running"}}, "WHERE id = ?", {"r1"});
    // The first item went with the pause, so a resume needs a new one.
    ASSERT_TRUE(queue->Enqueue(ctx, "run", {{"run_id", "r1"}}));
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    d->processOne(ctx);
    std::lock_guard lock(mu);
    // Woken, "a" ran once and its parked result was taken up. Restarted, errStepRestarted led to a
    // second attempt instead of a failed run. "b" runs once in both rounds.
    EXPECT_EQ(calls, (std::map<std::string, int>{{"a", restarted ? 2 : 1}, {"b", 1}}));
    EXPECT_EQ(Run().Status, "completed");
    EXPECT_EQ(Task().Status, "review");
  }
}

// A dispatcher that goes while a paused run's step is parked, the run having
// been executed on a context that never ends (a test's, or a caller's that
// outlives the server): the step's context ends as at a server's stop and the
// dispatcher is gone at once, instead of waiting for ever on the run's watcher.
TEST_P(DispatcherTest, GoingWithAPausedRunEndsItsParkedStepsAsAtAStop) {
  Seed({{.ID = "a", .Role = "writer"}, {.ID = "b", .Role = "writer", .DependsOn = {"a"}}});
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    std::optional<base::Error> cause;
  };
  auto seen = std::make_shared<Seen>();
  auto runs = db;
  d->setStepFunc([runs, seen](const base::Context& rctx, auto&&...) {
    (void)runs->UpdateColumns<domain::Run>(base::Background(), {{"status", "paused"}}, "WHERE id = ?", {"r1"});
    {
      std::lock_guard lock(seen->mu);
      seen->started = true;
    }
    seen->cv.notify_all();
    // Much longer than the 30 s the dispatcher gets to go, so only an ended context can release
    // the step in time.
    rctx.WaitFor(120s);
    std::lock_guard lock(seen->mu);
    seen->cause = rctx.Cause();
    return base::Ok();
  });
  // This context never ends, so the destructor itself has to end the parked step's context before
  // it joins the thread.
  d->processOne(base::Background());
  {
    std::unique_lock lock(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(lock, 30s, [&] { return seen->started; }));
  }
  ASSERT_EQ(Run().Status, "paused");
  // Destroyed on another thread so that a hang shows as a timeout instead of blocking the whole
  // test program.
  auto gone = std::async(std::launch::async, [&] { d.reset(); });
  if (gone.wait_for(30s) != std::future_status::ready) {
    // Frees the watcher, so that the case fails rather than hangs.
    (void)db->UpdateColumns<domain::Run>(ctx, {{"status", "cancelled"}}, "WHERE id = ?", {"r1"});
    gone.wait();
    FAIL() << "the dispatcher waited on the paused run's parked step";
  }
  std::lock_guard lock(seen->mu);
  ASSERT_TRUE(seen->cause);
  EXPECT_TRUE(base::Is(*seen->cause, errServerStopped)) << seen->cause->What();
}

// Step "a" is taken from an earlier run of the same plan by its step id, without needing a
// summary. Step "b" comes from an older plan, where ids differ, so it is matched by role and
// instruction and must have a summary.
TEST_P(DispatcherTest, ReuseWithinAndAcrossPlans) {
  Seed({{.ID = "a", .Role = "writer", .Instruction = "Draft the report"},
        {.ID = "b", .Role = "editor", .Instruction = "Edit it", .DependsOn = {"a"}}});
  // An earlier run of this plan completed step a without a summary; an
  // earlier plan of the task did "b"'s work with one.
  domain::Run old{.ID = "r0", .TaskID = "t1", .PlanID = "p1", .Status = "failed"};
  ASSERT_TRUE(db->Insert(ctx, old));
  domain::StepRun doneA{.ID = "sr-a", .RunID = "r0", .StepID = "a", .ComputerID = "c0", .Status = "completed"};
  ASSERT_TRUE(db->Insert(ctx, doneA));
  domain::Plan p0{.ID = "p0", .TaskID = "t1", .Version = 0, .Status = "superseded"};
  ASSERT_TRUE(db->Insert(ctx, p0));
  // Reduces to "editor" and "edit it", the same work as step "b" of the current plan despite
  // blanks and case.
  domain::Step oldB{.ID = "old-b", .PlanID = "p0", .Role = " Editor ", .Instruction = "edit   IT"};
  ASSERT_TRUE(db->Insert(ctx, oldB));
  domain::Run r00{.ID = "r00", .TaskID = "t1", .PlanID = "p0", .Status = "completed"};
  ASSERT_TRUE(db->Insert(ctx, r00));
  domain::StepRun doneB{.ID = "sr-b", .RunID = "r00", .StepID = "old-b", .Status = "completed", .SummaryID = "sum"};
  ASSERT_TRUE(db->Insert(ctx, doneB));

  std::atomic<int> calls{0};
  d->setStepFunc([&](auto&&...) {
    calls++;
    return base::Ok();
  });
  d->processOne(ctx);
  // Both steps were covered by earlier work, so the run completes without executing anything.
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(Run().Status, "completed");
  // Reused steps still get rows of their own in this run, each naming the attempt it came from.
  // The order by step id puts "a" first.
  auto mine = db->Select<domain::StepRun>(ctx, "WHERE run_id = ? ORDER BY step_id", {"r1"}).value();
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].ReusedFrom, "sr-a");
  EXPECT_EQ(mine[1].ReusedFrom, "sr-b");

  // A fresh run reuses nothing.
  domain::Run fresh{.ID = "r2", .TaskID = "t1", .PlanID = "p1", .Status = "pending", .Fresh = true};
  ASSERT_TRUE(db->Insert(ctx, fresh));
  auto prior = d->priorCompletedSteps(ctx, "p1", "r2", true);
  ASSERT_TRUE(prior);
  EXPECT_TRUE(prior->empty());
  // Without a summary an attempt is never reused across plans: a step of
  // the earlier plan that does "a"'s work finds nothing in p1.
  domain::Step likeA{.ID = "old-a", .PlanID = "p0", .Role = "writer", .Instruction = "draft the report"};
  EXPECT_TRUE(d->reusableFromEarlierPlans(ctx, "t1", "p0", {likeA}).empty());
}

// Two runs get identical rows and differ only in who leased their work item, so whatever recovery
// treats differently is due to the lease.
TEST_P(DispatcherTest, RecoverySparesRunsUnderAnotherServersLiveLease) {
  // Model keys of the attempts, from the key service.
  auto keySvc = standins::KeyService().NewSession({{"internal_token", "svc"}});
  auto keys = quendel::NewClient(keySvc.BaseURL(), "svc");
  // Replaces the fixture's dispatcher with one that has a key service, without which there would
  // be no keys to revoke.
  d = std::make_unique<Dispatcher>(qdb, queue, nullptr, cfg, &providers,
                                   fleet::Placements{.Table = {{"local", "podman"}}}, nullptr, nullptr, keys, nullptr);
  d->WithOwner("dispatcher-test");
  Seed({{.ID = "a", .Role = "writer"}}, "running");
  // Another server leased r1 a moment ago; r2 is this server's own, from
  // before its restart.
  auto item = queue->Dequeue(ctx, "run", "dispatcher-other", 1min);
  ASSERT_TRUE(item);
  domain::Run mine{.ID = "r2", .TaskID = "t1", .PlanID = "p1", .Status = "running"};
  ASSERT_TRUE(db->Insert(ctx, mine));
  ASSERT_TRUE(queue->Enqueue(ctx, "run", {{"run_id", "r2"}}));
  // r1's item is leased, so this call can only return r2's.
  auto own = queue->Dequeue(ctx, "run", "dispatcher-test", 1min);
  ASSERT_TRUE(own);
  for (auto [id, run] : {std::pair{"sr1", "r1"}, std::pair{"sr2", "r2"}}) {
    domain::StepRun sr{.ID = id, .RunID = run, .StepID = "a", .ComputerID = std::string("c-") + run,
                       .Status = "running"};
    auto key = keys->MintForStep(ctx, sr, domain::Step{.TokenBudget = 1000}, "u1", "o1", 30min);
    ASSERT_TRUE(key) << key.error().What();
    // Recovery finds the key to revoke through this column, so it must be set before the row is
    // inserted.
    sr.KeyID = key->ID;
    ASSERT_TRUE(db->Insert(ctx, sr));
    domain::Computer c{.ID = std::string("c-") + run, .OrgID = "o1", .Provider = "podman", .Status = "active"};
    ASSERT_TRUE(db->Insert(ctx, c));
    domain::Drive dr{.ID = std::string("d-") + run, .OrgID = "o1", .LockedByRunID = std::string(run)};
    ASSERT_TRUE(db->Insert(ctx, dr));
  }
  d->Recover(ctx);
  EXPECT_EQ(Run().Status, "running");
  // Back to pending, to be executed again; its interrupted attempt is closed as failed and a new
  // one will be made.
  EXPECT_EQ(db->Get<domain::Run>(ctx, {"r2"}).value()->Status, "pending");
  EXPECT_EQ(db->Get<domain::StepRun>(ctx, {"sr1"}).value()->Status, "running");
  EXPECT_EQ(db->Get<domain::StepRun>(ctx, {"sr2"}).value()->Status, "failed");
  EXPECT_EQ(db->Get<domain::Computer>(ctx, {"c-r1"}).value()->Status, "active");
  EXPECT_EQ(db->Get<domain::Computer>(ctx, {"c-r2"}).value()->Status, "stopped");
  EXPECT_EQ(db->Get<domain::Drive>(ctx, {"d-r1"}).value()->LockedByRunID, "r1");
  // A lock left in place would keep the drive tied to an execution that no longer exists.
  EXPECT_FALSE(db->Get<domain::Drive>(ctx, {"d-r2"}).value()->LockedByRunID.has_value());
  // The interrupted attempt's key is revoked; the other server's step keeps its own.
  auto ledger = keySvc.Keys();
  ASSERT_EQ(ledger["revoked"].size(), 1u) << ledger.dump();
  EXPECT_EQ(ledger["revoked"][0]["id"], *db->Get<domain::StepRun>(ctx, {"sr2"}).value()->KeyID);
  ASSERT_EQ(ledger["live"].size(), 1u) << ledger.dump();
  EXPECT_EQ(ledger["live"][0]["id"], *db->Get<domain::StepRun>(ctx, {"sr1"}).value()->KeyID);
  // Its own lease from before the restart is free at once.
  auto again = queue->Dequeue(ctx, "run", "dispatcher-test", 1min);
  ASSERT_TRUE(again) << again.error().What();
  // The original item was freed, not replaced by a second one for the same run.
  EXPECT_EQ(again->ID, own->ID);
}

// Without a model router the summary is composed from the step accounts. The same text is stored
// and, under a heading, posted to the task's channel as a reply in the run's thread.
TEST_P(DispatcherTest, SummaryIsPostedIntoTheRunsThreadAsTheManager) {
  auto chat = standins::ChatService().NewSession({{"internal_token", "svc"}});
  Dispatcher chatty(qdb, queue, nullptr, cfg, &providers, fleet::Placements{.Table = {{"local", "podman"}}},
                    vask::NewClient(chat.BaseURL(), "svc", nullptr), nullptr, nullptr, nullptr);
  // "b" has no role, so its account appears below without a bold name in front.
  Seed({{.ID = "a", .Role = "writer"}, {.ID = "b", .Role = ""}}, "running");
  ASSERT_TRUE(db->UpdateColumns<domain::Task>(ctx, {{"vask_channel_id", "ch-1"}}, "WHERE id = ?", {"t1"}));
  ASSERT_TRUE(db->UpdateColumns<domain::Run>(ctx, {{"vask_thread_id", "m-thread"}}, "WHERE id = ?", {"r1"}));
  domain::Agent boss{.ID = "boss", .OrgID = "o1", .Name = "Max", .Role = "manager"};
  ASSERT_TRUE(db->Insert(ctx, boss));
  int i = 0;
  for (auto [step, body] : {std::pair{"a", " Drafted the report "}, std::pair{"b", "Checked the figures"}}) {
    // Start times of 1000 and 1001 fix the order of the accounts in the summary.
    domain::StepRun sr{.ID = std::string("sr-") + step, .RunID = "r1", .StepID = step, .Status = "completed",
                       .StartedAt = Time::FromUnix(1000 + i++)};
    ASSERT_TRUE(db->Insert(ctx, sr));
    domain::StepSummary sum{.ID = base::NewUUID(), .StepRunID = sr.ID, .Body = body};
    ASSERT_TRUE(db->Insert(ctx, sum));
  }

  // A completed run whose steps left no summaries gets nothing at all.
  domain::Run quiet{.ID = "r2", .TaskID = "t1", .PlanID = "p1", .Status = "running"};
  ASSERT_TRUE(db->Insert(ctx, quiet));
  chatty.writeTaskSummary(ctx, "completed", quiet, Task());
  // The fallback of -1 keeps a failed count from passing as zero rows.
  EXPECT_EQ(db->Count<domain::TaskSummary>(ctx).value_or(-1), 0);
  EXPECT_TRUE(chat.Control("/state")["messages"].empty());

  chatty.writeTaskSummary(ctx, "failed", Run(), Task());
  // The opening sentence belongs to a run that did not finish. The blanks around the first account
  // are trimmed, and an empty line separates the accounts.
  const std::string body =
      "This task stopped before finishing. What was done up to that point:\n\n"
      "**writer** \u2014 Drafted the report\n\nChecked the figures";
  auto stored = db->Select<domain::TaskSummary>(ctx).value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Body, body);
  EXPECT_EQ(stored[0].Written, "composed");
  EXPECT_EQ(stored[0].Outcome, "failed");
  auto messages = chat.Control("/state")["messages"];
  ASSERT_EQ(messages.size(), 1u) << messages.dump();
  EXPECT_EQ(messages[0]["channelId"], "ch-1");
  EXPECT_EQ(messages[0]["agentId"], "boss");
  EXPECT_EQ(messages[0]["replyToId"], "m-thread");
  // The heading is added for the chat only; the stored body does not contain it.
  EXPECT_EQ(messages[0]["content"], "**Task stopped**\n\n" + body);
  EXPECT_EQ(chat.Control("/state")["agents"].count("boss"), 1u);

  // A finished run gets the other heading.
  (void)db->Exec(ctx, "DELETE FROM step_summaries WHERE step_run_id = 'sr-b'");
  chatty.writeTaskSummary(ctx, "completed", Run(), Task());
  messages = chat.Control("/state")["messages"];
  ASSERT_EQ(messages.size(), 2u);
  // Only "a" still has a summary. A completed run has no opening sentence, just the heading and
  // the accounts.
  EXPECT_EQ(messages[1]["content"], "**Task finished**\n\n**writer** \u2014 Drafted the report");
}

// Drives without a slug get one made from their name, and their folder moves from the drive id to
// that slug. Slugs are unique within an organisation, and a folder already in the way is never
// overwritten.
TEST_P(DispatcherTest, RecoveryNamesDriveFoldersAfterTheirDrives) {
  namespace fs = std::filesystem;
  auto folder = [&](const std::string& org, const std::string& name) {
    return fs::path(dataDir) / "drives" / org / name;
  };
  auto make = [&](const std::string& org, const std::string& name) {
    fs::create_directories(folder(org, name));
    // A file inside shows later that the contents moved along with the folder.
    std::ofstream(folder(org, name) / "notes.txt") << name;
  };
  struct Row {
    std::string id, org, name, slug, host;
  } rows[] = {
      {"aaaaaaaa-1111", "o1", "Field Notes", "", ""},     // moves to field-notes
      {"bbbbbbbb-2222", "o1", "field notes!", "", ""},    // same slug: field-notes-bbbbbbbb
      {"cccccccc-3333", "o1", "Budget", "", ""},          // budget folder already there: stays
      {"dddddddd-4444", "o1", "Shared", "", "/tmp/x"},    // a host folder: slug only
      {"eeeeeeee-5555", "o2", "Field Notes", "", ""},     // another organisation: its own slug
      {"ffffffff-6666", "o1", "Named", "named", ""},      // has a slug: untouched
  };
  int64_t at = 1000;
  for (const auto& r : rows) {
    // Rising creation times decide who gets the plain slug: "Field Notes" is older, so "field
    // notes!" takes the first eight characters of its id as a suffix.
    domain::Drive dr{.ID = r.id, .OrgID = r.org, .Name = r.name, .Slug = r.slug, .HostPath = r.host,
                     .CreatedAt = Time::FromUnix(at++)};
    ASSERT_TRUE(db->Insert(ctx, dr));
    // Only drives that keep their folder under the data directory and still lack a slug start with
    // a folder named by id.
    if (r.host.empty() && r.slug.empty()) make(r.org, r.id);
  }
  make("o1", "budget");
  d->Recover(ctx);
  auto slug = [&](const std::string& id) { return db->Get<domain::Drive>(ctx, {id}).value()->Slug; };
  EXPECT_EQ(slug("aaaaaaaa-1111"), "field-notes");
  EXPECT_EQ(slug("bbbbbbbb-2222"), "field-notes-bbbbbbbb");
  // The slug stays empty because the move was not possible; setting it anyway would point the
  // drive at the other folder.
  EXPECT_EQ(slug("cccccccc-3333"), "");
  EXPECT_EQ(slug("dddddddd-4444"), "shared");
  EXPECT_EQ(slug("eeeeeeee-5555"), "field-notes");
  EXPECT_EQ(slug("ffffffff-6666"), "named");
  EXPECT_TRUE(fs::exists(folder("o1", "field-notes") / "notes.txt"));
  EXPECT_TRUE(fs::exists(folder("o1", "field-notes-bbbbbbbb") / "notes.txt"));
  // The old folder is gone, so this was a move and not a copy.
  EXPECT_FALSE(fs::exists(folder("o1", "aaaaaaaa-1111")));
  EXPECT_TRUE(fs::exists(folder("o1", "cccccccc-3333") / "notes.txt"));
  EXPECT_TRUE(fs::exists(folder("o2", "field-notes") / "notes.txt"));
}

// Cases written with TEST_P run only once their suite is instantiated, which happens here for the
// whole fixture.
MURVO_DB_TEST_SUITE(DispatcherTest);

}  // namespace
}  // namespace murvo::dispatch
