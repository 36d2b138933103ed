/*
 * Stores tasks with their plans, runs and asks straight into a migrated test database, requests
 * GET "/tasks" for organisation o1, and compares the answer. The helpers tie rows together by
 * plain text ids, so a test has to pass the same ids on. Their created numbers are seconds after
 * one fixed moment and decide the order in which tasks, runs and asks are read. One test checks
 * the whole answer down to its bytes; the other checks which cause of waiting prevails and when a
 * sync time appears.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "internal/domain/migrate.hpp"
#include "internal/handlers/api.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::handlers {
namespace {

using nlohmann::json;

class TaskListTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // A return inside the base's SetUp ends only that call, so a missing database has to be caught
    // here too, before Migrate dereferences it.
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    api = std::make_unique<APIHandler>(APIDeps{.db = db, .log = logger::Discard()});
    app.Get("/tasks", [this](web::Ctx& c) {
      c.Locals("claims", middleware::Claims{.UserID = "u1", .OrgID = "o1"});
      api->ListTasks(c);
    });
  }
  base::Time at(int s) { return base::Time::FromUnix(1700000000 + s); }
  void task(const std::string& id, int created, const std::string& org = "o1", const std::string& brief = "") {
    domain::Task t{.ID = id, .OrgID = org, .ProjectID = "p", .Title = "Task " + id, .Brief = brief,
                   .Status = "planning"};
    t.CreatedAt = t.UpdatedAt = at(created);
    ASSERT_TRUE(db->Insert(ctx, t));
  }
  // The created number is the plan's version as well as its time. Its steps are named after it,
  // "p-running-s0" onwards, which is how the step runs refer to them.
  void plan(const std::string& id, const std::string& taskID, const std::string& status, int steps, int created) {
    domain::Plan p{.ID = id, .TaskID = taskID, .Version = created, .Status = status};
    p.CreatedAt = p.UpdatedAt = at(created);
    ASSERT_TRUE(db->Insert(ctx, p));
    for (int i = 0; i < steps; i++) {
      domain::Step s{.ID = id + "-s" + std::to_string(i), .PlanID = id, .Role = "developer", .Instruction = "do"};
      ASSERT_TRUE(db->Insert(ctx, s));
    }
  }
  void run(const std::string& id, const std::string& taskID, const std::string& planID, const std::string& status,
           int created, int64_t spent = 0, const std::string& pauseReason = "", const std::string& placement = "local") {
    domain::Run r{.ID = id, .TaskID = taskID, .PlanID = planID, .Status = status, .Placement = placement,
                  .Ceiling = 5000, .PauseReason = pauseReason, .Spent = spent};
    r.CreatedAt = r.UpdatedAt = at(created);
    ASSERT_TRUE(db->Insert(ctx, r));
  }
  void ask(const std::string& id, const std::string& stepRunID, const std::string& kind, const std::string& question,
           int created, const std::string& status = "open") {
    domain::Ask a{.ID = id, .StepRunID = stepRunID, .Question = question, .Kind = kind, .Status = status};
    a.CreatedAt = a.UpdatedAt = at(created);
    ASSERT_TRUE(db->Insert(ctx, a));
  }
  void stepRun(const std::string& id, const std::string& runID, const std::string& stepID, const std::string& status,
               int64_t tokens) {
    // One token out goes with every step run, so a call with 5 adds 6 to its run's sum.
    domain::StepRun sr{.ID = id, .RunID = runID, .StepID = stepID, .Status = status, .TokensIn = tokens,
                       .TokensOut = 1};
    ASSERT_TRUE(db->Insert(ctx, sr));
  }

  std::unique_ptr<APIHandler> api;
  web::App app;
};

// The list's answer for proposed, approved and finished plans, each view
// exactly: the task's own record, what it waits on and its newest run's progress.
TEST_P(TaskListTest, AnswersEveryKindOfPlanExactly) {
  task("t-proposed", 1);
  plan("p-proposed", "t-proposed", "proposed", 3, 1);
  task("t-one-step", 2);
  // Only proposed plans are read, so this one neither sets the text nor adds its 2 steps; the
  // single step of p-one gives "1 step" without the s.
  plan("p-old", "t-one-step", "superseded", 2, 1);
  plan("p-one", "t-one-step", "proposed", 1, 2);
  task("t-empty-plan", 3);
  plan("p-empty", "t-empty-plan", "proposed", 0, 3);
  // A brief the encoder has to escape and check (quotes, a control, UTF-8).
  task("t-running", 4, "o1", "Say \"hi\"\\ \x01\n Grüße ✓ end");
  plan("p-running", "t-running", "approved", 4, 4);
  // The run's own figure of 10 is below what its step runs used, 5 + 6 + 7 + 8 and one token out
  // for each of the four, 30 in all. The larger of the two is answered as spent.
  run("r-running", "t-running", "p-running", "running", 4, 10);
  stepRun("sr1", "r-running", "p-running-s0", "failed", 5);
  stepRun("sr2", "r-running", "p-running-s0", "completed", 6);  // a retried step counts once
  stepRun("sr3", "r-running", "p-running-s1", "completed", 7);
  stepRun("sr4", "r-running", "p-running-s2", "running", 8);
  for (int i = 0; i < 3; i++) {
    domain::StepTodo td{.ID = "td" + std::to_string(i), .StepRunID = "sr4", .Ord = i, .Title = "todo",
                        .Status = i == 0 ? "done" : "open"};
    ASSERT_TRUE(db->Insert(ctx, td));
  }
  // Linked against the order of their names, a-2 at second 1 and a-1 at second 2, so the answer
  // has to follow the time of linking.
  for (const char* agent : {"a-2", "a-1"}) {
    domain::TaskAgent l{.TaskID = "t-running", .AgentID = agent, .Role = "developer"};
    l.CreatedAt = at(agent[2] == '2' ? 1 : 2);
    ASSERT_TRUE(db->Insert(ctx, l));
  }
  task("t-finished", 5);
  plan("p-finished", "t-finished", "approved", 2, 5);
  // Runs are read oldest first, so the later one, created at 6, overwrites the figures of this
  // one. Its 90000 spent is above the 22 tokens of its step runs, so 90000 is answered.
  run("r-first", "t-finished", "p-finished", "failed", 5);
  run("r-finished", "t-finished", "p-finished", "completed", 6, 90000);
  stepRun("sr5", "r-finished", "p-finished-s0", "completed", 10);
  stepRun("sr6", "r-finished", "p-finished-s1", "completed", 10);
  // Of another organisation and the newest of all: were it let in, it would head the list and
  // upset both the count and the order.
  task("t-elsewhere", 6, "o2");
  plan("p-elsewhere", "t-elsewhere", "proposed", 2, 6);

  auto r = app.Test({.Target = "/tasks"});
  ASSERT_EQ(r.Status, 200) << r.Body;
  const json got = json::parse(r.Body);
  auto waitingOn = [](int n, const char* s) {
    return json{{"kind", "plan"},
                {"summary", "A plan of " + std::to_string(n) + " step" + s + " is ready for you to approve."},
                {"role", ""},
                {"work", nullptr}};
  };
  auto progress = [](int done, int total, int64_t spent, int todosDone, int todosTotal) {
    return json{{"steps_done", done}, {"steps_total", total},     {"spent", spent},
                {"ceiling", 5000},    {"todos_done", todosDone}, {"todos_total", todosTotal}};
  };
  struct Want {
    std::string id;
    json waiting, progress, agents;
  };
  // Newest task first, from second 5 down to 1. A null stands for a key that must be missing from
  // the view, while agent_ids is there even when empty.
  const std::vector<Want> want = {
      {"t-finished", nullptr, progress(2, 2, 90000, 0, 0), json::array()},
      {"t-running", nullptr, progress(2, 4, 5 + 6 + 7 + 8 + 4, 1, 3), {"a-2", "a-1"}},
      {"t-empty-plan", waitingOn(0, "s"), nullptr, json::array()},
      {"t-one-step", waitingOn(1, ""), nullptr, json::array()},
      {"t-proposed", waitingOn(3, "s"), nullptr, json::array()},
  };
  ASSERT_EQ(got["tasks"].size(), want.size()) << r.Body;
  // The bytes, as the answer read when it was a JSON tree dumped whole: each
  // task's record, then "waiting", "progress" and "agent_ids" in that order.
  {
    using ojson = nlohmann::ordered_json;
    ojson list = ojson::array();
    for (const auto& w : want) {
      auto stored = db->Get<domain::Task>(ctx, {w.id});
      ASSERT_TRUE(stored && *stored);
      ojson view = orm::ToJSON(**stored);
      if (!w.waiting.is_null()) {
        // The keys are named one by one because plain json holds them sorted (kind, role, summary,
        // work), while ordered_json keeps the order of insertion, which the bytes depend on.
        for (const char* k : {"kind", "summary", "role", "work"}) view["waiting"][k] = w.waiting[k];
      }
      if (!w.progress.is_null()) {
        for (const char* k : {"steps_done", "steps_total", "spent", "ceiling", "todos_done", "todos_total"}) {
          view["progress"][k] = w.progress[k];
        }
      }
      view["agent_ids"] = w.agents;
      list.push_back(std::move(view));
    }
    EXPECT_EQ(r.Body, ojson({{"tasks", list}}).dump(-1, ' ', false, ojson::error_handler_t::replace));
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(want[i].id);
    json view = got["tasks"][i];
    // For a missing key value() gives null, which equals the nullptr of an entry without one.
    EXPECT_EQ(view.value("waiting", json()), want[i].waiting);
    EXPECT_EQ(view.value("progress", json()), want[i].progress);
    EXPECT_EQ(view["agent_ids"], want[i].agents);
    for (const char* k : {"waiting", "progress", "agent_ids"}) view.erase(k);
    auto stored = db->Get<domain::Task>(ctx, {want[i].id});
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(view, json::parse(orm::ToJSON(**stored).dump()));
  }
}

// What a task waits on, by the order the list settles it: a proposed plan,
// then its paused runs oldest first, then its open asks oldest first, where
// an ask without a question only fills an empty place; and the sync time of
// a newest run placed in the cloud.
TEST_P(TaskListTest, WaitingAndSyncTimesFollowTheirOrder) {
  struct Case {
    std::string task;
    std::function<void(const std::string&)> make;
    json waiting;  // {kind, summary}, or null for none
  };
  // The task's id is the part of the run's id before the slash: "t-cap/r1" belongs to t-cap. No
  // plan row has the id "p", so the plans of these runs count 0 steps.
  auto runOf = [this](const std::string& id, const std::string& status, int created, int64_t spent = 0,
                      const std::string& reason = "") {
    run(id, id.substr(0, id.find('/')), "p", status, created, spent, reason);
  };
  // The spending cap's text shortens the run's spent figure: 2500000 reads "2.5M" and 43210 reads
  // "43k".
  const std::vector<Case> cases = {
      {"t-cap", [&](const std::string& id) { runOf(id + "/r1", "paused", 1, 2500000, "ceiling"); },
       {{"kind", "budget"}, {"summary", "Stopped at its spending cap after 2.5M tokens. Raise it to continue."}}},
      {"t-43k", [&](const std::string& id) { runOf(id + "/r1", "paused", 1, 43210, "ceiling"); },
       {{"kind", "budget"}, {"summary", "Stopped at its spending cap after 43k tokens. Raise it to continue."}}},
      {"t-newer-pause",
       [&](const std::string& id) {
         // A paused run makes its task wait even when a newer one is running. The pause of r2
         // replaces that of r1, and r3, not being paused, leaves the text alone.
         runOf(id + "/r1", "paused", 1, 0, "ceiling");
         runOf(id + "/r2", "paused", 2, 0, "step_budget");
         runOf(id + "/r3", "running", 3);
       },
       {{"kind", "budget"}, {"summary", "A step ran out of its own budget. Raise it to continue."}}},
      {"t-step-cap", [&](const std::string& id) { runOf(id + "/r1", "paused", 1, 0, "step_cap"); },
       {{"kind", "budget"}, {"summary", "Paused. Raise the cap to continue."}}},
      {"t-llm", [&](const std::string& id) { runOf(id + "/r1", "paused", 1, 0, "llm_error"); },
       {{"kind", "budget"}, {"summary", "Paused. Raise the cap to continue."}}},
      {"t-ask-wins",
       [&](const std::string& id) {
         runOf(id + "/r1", "paused", 1, 0, "ceiling");
         // An ask finds its task only through its step run and that step run's run, so both rows
         // have to exist for it to show.
         stepRun(id + "/sr", id + "/r1", "s", "running", 1);
         ask(id + "/a1", id + "/sr", "explicit", "Which quarter?", 1);
         ask(id + "/a2", id + "/sr", "explicit", "", 2);  // no question: the entry stays
         ask(id + "/a3", id + "/sr", "explicit", "Answered long ago?", 3, "answered");
       },
       {{"kind", "ask"}, {"summary", "Which quarter?"}}},
      {"t-breakdown",
       [&](const std::string& id) {
         runOf(id + "/r1", "running", 1);
         stepRun(id + "/sr", id + "/r1", "s", "running", 1);
         // This kind is passed on under its own name; any other, such as "explicit" or "policy",
         // is answered as "ask".
         ask(id + "/a1", id + "/sr", "breakdown", "Split it?", 1);
       },
       {{"kind", "breakdown"}, {"summary", "Split it?"}}},
      {"t-empty-fills",
       [&](const std::string& id) {
         runOf(id + "/r1", "running", 1);
         stepRun(id + "/sr", id + "/r1", "s", "running", 1);
         // Neither a proposed plan nor a paused run has filled the entry, so the ask takes it, and
         // its empty question becomes the summary.
         ask(id + "/a1", id + "/sr", "policy", "", 1);
       },
       {{"kind", "ask"}, {"summary", ""}}},
      {"t-empty-keeps-plan",
       [&](const std::string& id) {
         // Plans are settled before asks, so the entry already holds "plan" when the ask without a
         // question is read, and that ask is passed over.
         plan(id + "/p", id, "proposed", 2, 1);
         runOf(id + "/r1", "running", 1);
         stepRun(id + "/sr", id + "/r1", "s", "running", 1);
         ask(id + "/a1", id + "/sr", "explicit", "", 1);
       },
       {{"kind", "plan"}, {"summary", "A plan of 2 steps is ready for you to approve."}}},
      {"t-quiet", [&](const std::string& id) { runOf(id + "/r1", "completed", 1); }, nullptr},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    task(cases[i].task, static_cast<int>(i));
    cases[i].make(cases[i].task);
  }
  // Sync times: of the newest run when it is in the cloud, never the zero time.
  task("t-synced", 100);
  run("t-synced/r1", "t-synced", "p", "completed", 1, 0, "", "local");
  run("t-synced/r2", "t-synced", "p", "running", 2, 0, "", "cloud");
  task("t-older-synced", 101);
  // The cloud run has a sync row below, but the newer local run is the one the list reports on, so
  // no sync time may appear.
  run("t-older-synced/r1", "t-older-synced", "p", "completed", 1, 0, "", "cloud");
  run("t-older-synced/r2", "t-older-synced", "p", "running", 2, 0, "", "local");
  task("t-never-synced", 102);
  run("t-never-synced/r1", "t-never-synced", "p", "running", 1, 0, "", "cloud");
  // The 250 microseconds make sure that the fraction of a second reaches the answer as well.
  const base::Time synced = at(5000).Add(std::chrono::microseconds(250));
  for (auto [runID, when] : {std::pair{"t-synced/r2", synced}, std::pair{"t-older-synced/r1", synced},
                             std::pair{"t-never-synced/r1", base::Time()}}) {
    domain::CloudSync cs{.RunID = runID, .OrgID = "o1", .SyncedAt = when};
    ASSERT_TRUE(db->Insert(ctx, cs));
  }

  auto r = app.Test({.Target = "/tasks"});
  ASSERT_EQ(r.Status, 200) << r.Body;
  const json got = json::parse(r.Body);
  std::map<std::string, json> views;
  for (const auto& v : got["tasks"]) views[v["ID"].get<std::string>()] = v;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    json want = c.waiting;
    if (!want.is_null()) {
      want["role"] = "";
      want["work"] = nullptr;
    }
    EXPECT_EQ(views[c.task].value("waiting", json()), want);
    EXPECT_FALSE(views[c.task].contains("LastSyncedAt"));
  }
  EXPECT_EQ(views["t-synced"].value("LastSyncedAt", json()), base::FormatRFC3339Nano(synced));
  EXPECT_FALSE(views["t-older-synced"].contains("LastSyncedAt"));
  EXPECT_FALSE(views["t-never-synced"].contains("LastSyncedAt"));
  // The progress shows that the run itself was found, so the missing sync time comes from the zero
  // time in its row and not from a lost run.
  EXPECT_TRUE(views["t-never-synced"].contains("progress"));
}

MURVO_DB_TEST_SUITE(TaskListTest);

}  // namespace
}  // namespace murvo::handlers
