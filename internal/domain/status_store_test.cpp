#include "internal/domain/status_store.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>

#include "internal/domain/migrate.hpp"
#include "internal/domain/records.hpp"
#include "pkg/base/random.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::domain {
namespace {

struct Published {
  std::string org, type;
  nlohmann::json payload;
};

class StatusStoreTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    auto r = Migrate(ctx, *db);
    ASSERT_TRUE(r) << r.error().What();
    store = std::make_unique<StatusStore>(db, [this](const std::string& org, const std::string& type,
                                                     const nlohmann::json& p) {
      std::lock_guard g(mu);
      events.push_back({org, type, p});
    });
  }

  // A task and its run, in the statuses given.
  std::pair<Task, domain::Run> taskWithRun(const std::string& taskStatus, const std::string& runStatus) {
    Task t{.ID = base::NewUUID(), .OrgID = "org-1", .Title = "Weekly report", .Status = taskStatus};
    EXPECT_TRUE(db->Insert(ctx, t));
    domain::Run r{.ID = base::NewUUID(), .TaskID = t.ID, .PlanID = "plan-1", .Status = runStatus};
    EXPECT_TRUE(db->Insert(ctx, r));
    return {t, r};
  }
  std::string runStatus(const std::string& id) { return (*db->Get<domain::Run>(ctx, {id}))->Status; }
  std::string taskStatus(const std::string& id) { return (*db->Get<Task>(ctx, {id}))->Status; }
  std::vector<Published> eventsOf(const std::string& key, const std::string& id) {
    std::lock_guard g(mu);
    std::vector<Published> out;
    for (const auto& e : events) {
      if (e.payload.value(key, "") == id) out.push_back(e);
    }
    return out;
  }

  std::unique_ptr<StatusStore> store;
  std::mutex mu;
  std::vector<Published> events;
};

// Each move leaves only the statuses of its table; from any other it is
// refused with the status found, and nothing is published.
TEST_P(StatusStoreTest, MovesFollowTheirTable) {
  struct Case {
    RunMove move;
    std::string from;
    bool moves;
  };
  const std::vector<Case> cases = {
      {RunMove::Start, "pending", true},     {RunMove::Start, "paused", false},
      {RunMove::Pause, "running", true},     {RunMove::Pause, "planning", true},
      {RunMove::Pause, "completed", false},  {RunMove::Pause, "paused", false},
      {RunMove::Stop, "failed", true},       {RunMove::Stop, "paused", true},
      {RunMove::Stop, "completed", false},   {RunMove::Stop, "cancelled", false},
      {RunMove::Cancel, "failed", false},    {RunMove::Complete, "paused", true},
      {RunMove::Complete, "cancelled", false}, {RunMove::Fail, "completed", false},
      {RunMove::Hold, "running", true},      {RunMove::Hold, "cancelled", false},
      {RunMove::Requeue, "paused", true},    {RunMove::Requeue, "running", false},
      {RunMove::Wake, "paused", true},       {RunMove::Interrupt, "running", true},
      {RunMove::Interrupt, "paused", false}, {RunMove::Replace, "paused", true},
      {RunMove::Replace, "running", false},  {RunMove::Replace, "failed", false},
  };
  for (const auto& c : cases) {
    auto [t, r] = taskWithRun("in_progress", c.from);
    auto m = store->MoveRun(ctx, {.move = c.move, .runID = r.ID, .taskStatus = "paused"});
    ASSERT_TRUE(m) << m.error().What();
    const std::string to(RunMoveTo(c.move));
    EXPECT_EQ(m->moved, c.moves) << c.from << " -> " << to;
    EXPECT_EQ(runStatus(r.ID), c.moves ? to : c.from);
    EXPECT_EQ(taskStatus(t.ID), c.moves ? "paused" : "in_progress");
    if (!c.moves) {
      EXPECT_EQ(m->found, c.from);
    }
    EXPECT_EQ(eventsOf("run_id", r.ID).size(), c.moves ? 1u : 0u) << c.from << " -> " << to;
  }
  auto none = store->MoveRun(ctx, {.move = RunMove::Pause, .runID = "no-such-run"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->moved);
  EXPECT_EQ(none->found, "");
}

TEST_P(StatusStoreTest, EventsCarryTheMove) {
  auto [t, r] = taskWithRun("in_progress", "running");
  auto m = store->MoveRun(ctx, {.move = RunMove::Hold,
                                .runID = r.ID,
                                .pauseReason = "ceiling",
                                .taskStatus = "paused",
                                .reasonInEvent = true});
  ASSERT_TRUE(m && m->moved);
  EXPECT_EQ(m->prevTask, "in_progress");
  std::lock_guard g(mu);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "task.status");
  EXPECT_EQ(events[0].payload, nlohmann::json({{"task_id", t.ID},
                                               {"title", "Weekly report"},
                                               {"status", "paused"},
                                               {"prev_status", "in_progress"}}));
  EXPECT_EQ(events[1].type, "run.status");
  EXPECT_EQ(events[1].org, "org-1");
  EXPECT_EQ(events[1].payload, nlohmann::json({{"run_id", r.ID},
                                               {"task_id", t.ID},
                                               {"task_title", "Weekly report"},
                                               {"status", "paused"},
                                               {"pause_reason", "ceiling"}}));
}

// The engine's word on a task waits for the run it works: once a person
// paused the run, a failing step does not fail its task.
TEST_P(StatusStoreTest, TaskMovesGuardedByTheirRun) {
  auto [t, r] = taskWithRun("paused", "paused");
  auto m = store->MoveTask(ctx, {.taskID = t.ID, .to = "failed", .runID = r.ID, .runStatuses = {"running"}});
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->moved);
  EXPECT_EQ(m->found, "paused");
  EXPECT_EQ(taskStatus(t.ID), "paused");
  auto review = store->MoveTask(ctx, {.taskID = t.ID, .to = "done", .from = {"review"}});
  ASSERT_TRUE(review);
  EXPECT_FALSE(review->moved);
  EXPECT_TRUE(eventsOf("task_id", t.ID).empty());
}

// A restarted attempt keeps "pending" when its runner ends afterwards.
TEST_P(StatusStoreTest, AttemptEndsOnlyWhileRunning) {
  StepRun sr{.ID = base::NewUUID(), .RunID = "run-1", .StepID = "step-1", .Status = "running"};
  ASSERT_TRUE(db->Insert(ctx, sr));
  auto back = store->MoveStepRun(ctx, StepMove::Restart, sr.ID, "pending", {{"computer_id", ""}});
  ASSERT_TRUE(back && back->moved);
  auto end = store->MoveStepRun(ctx, StepMove::End, sr.ID, "failed", {{"error", "computer gone"}});
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->moved);
  EXPECT_EQ(end->found, "pending");
  EXPECT_EQ((*db->Get<StepRun>(ctx, {sr.ID}))->Status, "pending");
  EXPECT_FALSE(store->MoveStepRun(ctx, StepMove::End, sr.ID, "pending"));  // not an end
}

// The engine finishing a run races a person pausing or stopping it, 200
// times: one wins, the loser changes nothing and learns what it found, the
// run and its task end in one sound pair, the events say the same, and a
// completed run is never rewritten.
TEST_P(StatusStoreTest, FinishRacingPauseOrStop) {
  constexpr int kPairs = 200;
  for (int i = 0; i < kPairs; ++i) {
    const bool stop = i % 2 == 1;
    auto [t, r] = taskWithRun("in_progress", "running");
    base::Result<Moved> engine, person;
    std::latch go(2);
    std::thread a([&] {
      go.arrive_and_wait();
      engine = store->MoveRun(ctx, {.move = RunMove::Complete, .runID = r.ID, .taskStatus = "review"});
    });
    std::thread b([&] {
      go.arrive_and_wait();
      person = stop ? store->MoveRun(ctx, {.move = RunMove::Stop, .runID = r.ID, .taskStatus = "failed"})
                    : store->MoveRun(ctx, {.move = RunMove::Pause, .runID = r.ID, .taskStatus = "paused"});
    });
    a.join();
    b.join();
    ASSERT_TRUE(engine) << engine.error().What();
    ASSERT_TRUE(person) << person.error().What();
    const std::string run = runStatus(r.ID), task = taskStatus(t.ID);
    const std::string mine = stop ? "cancelled" : "paused";
    SCOPED_TRACE(testing::Message() << "pair " << i << " run " << run << " task " << task);

    // One sound pair of statuses.
    if (run == "completed") {
      EXPECT_EQ(task, "review");
    } else {
      EXPECT_EQ(run, mine);
      EXPECT_EQ(task, stop ? "failed" : "paused");
    }
    // A finished run stays finished.
    if (engine->moved) {
      EXPECT_EQ(run, "completed");
    }
    if (!engine->moved) {
      EXPECT_EQ(engine->found, "cancelled");
    }
    if (!person->moved) {
      EXPECT_EQ(person->found, "completed");
    }
    // A stop and a finish never both apply; a pause may come first and be
    // finished over, never the other way round.
    if (stop) {
      EXPECT_NE(engine->moved, person->moved);
    }
    EXPECT_TRUE(engine->moved || person->moved);

    // The events say what happened, in order, and end on the stored status.
    auto runEvents = eventsOf("run_id", r.ID);
    auto taskEvents = eventsOf("task_id", t.ID);
    size_t moves = size_t(engine->moved) + size_t(person->moved);
    ASSERT_EQ(runEvents.size(), moves);
    EXPECT_EQ(runEvents.back().payload["status"], run);
    std::vector<nlohmann::json> taskOnly;
    for (const auto& e : taskEvents) {
      if (e.type == "task.status") taskOnly.push_back(e.payload);
    }
    ASSERT_EQ(taskOnly.size(), moves);
    EXPECT_EQ(taskOnly.back()["status"], task);
    if (moves == 2) {
      EXPECT_EQ(runEvents.front().payload["status"], "paused");
      EXPECT_EQ(taskOnly.back()["prev_status"], "paused");
    }
  }
}

// Writers that make a run of one task, on two handles of one database as two
// servers would hold them, each look for an unfinished run under the rule and
// insert one only when there is none: exactly one run is made, and a paused
// run counts as unfinished.
TEST_P(StatusStoreTest, OneUnfinishedRunPerTask) {
  auto other = orm::testdb::Reopen(backend(), dsn);
  ASSERT_TRUE(other) << other.error().What();
  for (const std::string before : {"", "cancelled", "paused"}) {
    Task t{.ID = base::NewUUID(), .OrgID = "org-1", .Title = "Weekly report", .Status = "queued"};
    ASSERT_TRUE(db->Insert(ctx, t));
    if (!before.empty()) {
      domain::Run r{.ID = base::NewUUID(), .TaskID = t.ID, .PlanID = "plan-1", .Status = before};
      ASSERT_TRUE(db->Insert(ctx, r));
    }
    constexpr int kWriters = 8;
    std::latch go(kWriters);
    std::vector<std::thread> writers;
    std::vector<base::Status> results(kWriters);
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        orm::DB& handle = i % 2 == 0 ? *db : **other;
        go.arrive_and_wait();
        results[i] = handle.Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
          auto live = StatusStore::LockUnfinishedRuns(ctx, tx, t.ID);
          if (!live) return base::Fail(live.error());
          if (!live->empty()) return base::Ok();
          domain::Run r{.ID = base::NewUUID(), .TaskID = t.ID, .PlanID = "plan-1", .Status = "pending"};
          return tx.Insert(ctx, r);
        });
      });
    }
    for (auto& w : writers) w.join();
    for (const auto& r : results) ASSERT_TRUE(r) << r.error().What();
    auto pending = db->Count<domain::Run>(ctx, "WHERE task_id = ? AND status = 'pending'", {t.ID});
    ASSERT_TRUE(pending);
    EXPECT_EQ(*pending, before == "paused" ? 0 : 1) << "before: " << before;
  }
}

MURVO_DB_TEST_SUITE(StatusStoreTest);

}  // namespace
}  // namespace murvo::domain
