#include "internal/handlers/run_control.hpp"

#include <gtest/gtest.h>

#include "internal/runlog/runlog.hpp"
#include "pkg/base/random.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::handlers {
namespace {

using nlohmann::json;

class RunControlLogTest : public orm::testdb::DBTest {};

// A worker's pause or resume of a run no run engine holds (a restarted
// worker that has not taken the run up yet) still reaches the run log the
// local server replays, with the run's new status.
TEST_P(RunControlLogTest, PauseAndResumeWriteRunLogEntries) {
  if (!db) GTEST_SKIP();
  auto m = db->Migrate(ctx, {&domain::Task::Schema(), &domain::Run::Schema(), &domain::StepRun::Schema(),
                             &domain::Computer::Schema(), &domain::Ask::Schema(), &domain::StepTodo::Schema(),
                             &domain::StepSummary::Schema(), &domain::TaskSummary::Schema(),
                             &domain::Artifact::Schema(), &domain::RunEvent::Schema(), &domain::WorkItem::Schema()});
  ASSERT_TRUE(m) << m.error().What();
  domain::Task t{.ID = base::NewUUID(), .OrgID = "org-1", .Title = "Slow note", .Status = "in_progress"};
  ASSERT_TRUE(db->Insert(ctx, t));
  domain::Run r{.ID = base::NewUUID(), .TaskID = t.ID, .PlanID = "plan", .Status = "running", .Placement = "cloud"};
  ASSERT_TRUE(db->Insert(ctx, r));

  auto recorder = runlog::NewRecorder(db, nullptr);
  RunControlHandler h({.db = db,
                       .queue = std::make_shared<workq::Queue>(db),
                       .record = [recorder](const events::Event& e) { recorder->Record(e); }});
  ASSERT_TRUE(h.pause(ctx, r));
  r.Status = "paused";
  ASSERT_TRUE(h.resume(ctx, r));

  auto entries = db->Select<domain::RunEvent>(ctx, "WHERE run_id = ? ORDER BY seq", {r.ID});
  ASSERT_TRUE(entries) << entries.error().What();
  ASSERT_EQ(entries->size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    auto e = json::parse((*entries)[i].Payload);
    const char* want = i == 0 ? "paused" : "running";
    EXPECT_EQ((*entries)[i].Type, "run.status");
    EXPECT_EQ(e["org_id"], "org-1");
    EXPECT_EQ(e["event"], json({{"run_id", r.ID}, {"task_id", t.ID}, {"task_title", "Slow note"}, {"status", want}}));
    EXPECT_EQ(e["rows"]["runs"][0]["Status"], want);
  }

  // Without the hook (a local server) nothing is written.
  RunControlHandler local({.db = db, .queue = std::make_shared<workq::Queue>(db)});
  ASSERT_TRUE(local.pause(ctx, r));
  EXPECT_EQ(db->Count<domain::RunEvent>(ctx).value_or(-1), 2);
}

MURVO_DB_TEST_SUITE(RunControlLogTest);

}  // namespace
}  // namespace murvo::handlers
