/*
 * Races pause and stop requests against the run engine, and checks how a failed lookup is
 * answered. Each test seeds its own task and run straight into the tables, sends requests through
 * the in-process web app, then compares the reply with what the tables hold or with the expected
 * error. The fixture builds the handler and its two routes once the schema is migrated, since both
 * work on the same database.
 */
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "internal/domain/migrate.hpp"
#include "internal/domain/status_store.hpp"
#include "internal/handlers/api.hpp"
#include "pkg/base/random.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::handlers {
namespace {

using nlohmann::json;

class TaskControlTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    api = std::make_unique<APIHandler>(
        APIDeps{.db = db, .queue = std::make_shared<workq::Queue>(db), .log = logger::Discard()});
    // Wraps a handler so that the claims it reads are already in place, as no auth middleware runs
    // here. The organisation "o1" matches the one running() gives its tasks. The handler is
    // reached through api at request time.
    auto signedIn = [this](void (APIHandler::*m)(web::Ctx&)) {
      return [this, m](web::Ctx& c) {
        c.Locals("claims", middleware::Claims{.UserID = "u1", .OrgID = "o1"});
        (api.get()->*m)(c);
      };
    };
    app.Post("/tasks/:id/pause", signedIn(&APIHandler::PauseTask));
    app.Post("/tasks/:id/stop", signedIn(&APIHandler::StopTask));
  }
  // Stores a task and its run as they stand in mid-execution. New ids on each call keep the 200
  // rounds of the race apart in the same tables.
  std::pair<domain::Task, domain::Run> running() {
    domain::Task t{.ID = base::NewUUID(), .OrgID = "o1", .Title = "Weekly report", .Status = "in_progress"};
    EXPECT_TRUE(db->Insert(ctx, t));
    domain::Run r{.ID = base::NewUUID(), .TaskID = t.ID, .PlanID = "p1", .Status = "running"};
    EXPECT_TRUE(db->Insert(ctx, r));
    return {t, r};
  }

  std::unique_ptr<APIHandler> api;
  web::App app;
};

// The engine finishes a run while the person pauses or stops it, 200 times
// over: the person's request either moves the run (200) or answers 409 with
// the status it found ("completed"), and the run and its task end in one
// sound pair; a completed run is never rewritten.
TEST_P(TaskControlTest, PauseOrStopRacingTheEnginesFinish) {
  domain::StatusStore engine(db, nullptr);
  for (int i = 0; i < 200; i++) {
    // Even rounds stop and odd rounds pause, so each request gets 100 tries.
    const bool stop = i % 2 == 0;
    auto [t, r] = running();
    base::Result<domain::Moved> finished;
    web::TestResponse res;
    // Both threads wait here for each other. Without it the thread created first would have a head
    // start and the two calls would overlap less often.
    std::latch go(2);
    std::thread a([&] {
      go.arrive_and_wait();
      finished = engine.MoveRun(ctx, {.move = domain::RunMove::Complete, .runID = r.ID, .taskStatus = "review"});
    });
    std::thread b([&] {
      go.arrive_and_wait();
      res = app.Test({.Method = "POST", .Target = "/tasks/" + t.ID + (stop ? "/stop" : "/pause")});
    });
    // The threads write finished and res without a lock, so both must be joined before either is
    // read.
    a.join();
    b.join();
    ASSERT_TRUE(finished) << finished.error().What();
    const auto run = (*db->Get<domain::Run>(ctx, {r.ID}))->Status;
    const auto task = (*db->Get<domain::Task>(ctx, {t.ID}))->Status;
    SCOPED_TRACE(testing::Message() << "pair " << i << (stop ? " stop" : " pause") << ": " << res.Status << " "
                                    << res.Body << ", run " << run << ", task " << task);
    auto body = json::parse(res.Body);
    // A 409 means the finish came first, so the engine's own move must have applied.
    if (res.Status == 409) {
      EXPECT_EQ(body["status"], "completed");
      EXPECT_TRUE(finished->moved);
    } else {
      ASSERT_EQ(res.Status, 200);
      EXPECT_EQ(body["status"], stop ? "cancelled" : "paused");
    }
    // A finish may still apply after a successful pause: the reply says "paused", yet the run ends
    // "completed". Only a cancelled run turns the finish away, which is why "cancelled" is the one
    // status accepted below.
    if (finished->moved) {
      EXPECT_EQ(run, "completed");
      EXPECT_EQ(task, "review");
    } else {
      EXPECT_EQ(finished->found, "cancelled");
      EXPECT_EQ(run, "cancelled");
      EXPECT_EQ(task, "failed");
    }
    if (stop) {
      // Exactly one of the two wins: a 200 goes with an unmoved finish, a 409 with a moved one.
      // Pauses are left out because both can apply in turn.
      EXPECT_NE(finished->moved, res.Status == 200) << "a stop and a finish never both apply";
    }
  }
}

// A lookup that fails is the server's fault, not a missing task.
TEST_P(TaskControlTest, LookupFailureIsNotNotFound) {
  auto [t, r] = running();
  auto missing = app.Test({.Method = "POST", .Target = "/tasks/no-such-task/pause"});
  EXPECT_EQ(missing.Status, 404);
  // With the table gone the query itself fails, while the id used next belongs to a task that was
  // stored. A 404 there would mean the error was taken for an empty result.
  ASSERT_TRUE(db->Exec(ctx, "DROP TABLE tasks"));
  auto failed = app.Test({.Method = "POST", .Target = "/tasks/" + t.ID + "/pause"});
  EXPECT_EQ(failed.Status, 500);
  EXPECT_EQ(json::parse(failed.Body)["error"], "internal_server_error");
}

MURVO_DB_TEST_SUITE(TaskControlTest);

}  // namespace
}  // namespace murvo::handlers
