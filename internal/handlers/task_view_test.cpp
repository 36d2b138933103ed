/*
 * Checks the JSON that GET /tasks/:id returns by rebuilding it from the database and comparing the
 * two texts byte for byte. Tests store rows first, send the request through the in-process app,
 * then either let expected() query the same tables again or spell out the reply by hand. Since
 * bytes are compared, the order of keys and of array elements counts as much as the values. The
 * route sets fixed claims for user u1 of organisation o1, which is why the rows meant to be
 * visible carry o1.
 */
#include <gtest/gtest.h>

#include "internal/domain/migrate.hpp"
#include "internal/handlers/api.hpp"
#include "internal/stepfail/stepfail.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::handlers {
namespace {

using ojson = nlohmann::ordered_json;

// Fixture that gives a test a migrated database, the handler under test and a one-route app. The
// database handle and context are not declared here; they come from DBTest.
class TaskViewTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Without a database there is nothing to migrate and no handler to build, so api stays null
    // and no route is added.
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    api = std::make_unique<APIHandler>(APIDeps{.db = db, .log = logger::Discard()});
    // The claims are put in place before the handler runs, standing in for the authentication step
    // that would otherwise supply them.
    app.Get("/tasks/:id", [this](web::Ctx& c) {
      c.Locals("claims", middleware::Claims{.UserID = "u1", .OrgID = "o1"});
      api->GetTask(c);
    });
  }
  // Seconds counted from one fixed instant, so rows sort the same on each run and a larger
  // argument means a later row.
  base::Time at(int s) { return base::Time::FromUnix(1700000000 + s); }
  template <typename T>
  void put(T row) {
    // A fatal assertion returns only from this helper, so after a failed insert the test body
    // still goes on.
    ASSERT_TRUE(db->Insert(ctx, row));
  }
  // The answer as the JSON library writes the tree that the view describes,
  // built here from the stored rows; the roster's two keys come from the
  // answer itself.
  std::string expected(const std::string& taskID, const ojson& got) {
    // The type_identity argument carries the row type, so a call can name it without the clumsy
    // explicit template syntax of a generic lambda. A failed query is recorded as a test failure
    // and yields no rows.
    auto all = [&]<typename T>(std::type_identity<T>, std::string clause, orm::Params p) {
      auto rows = db->Select<T>(ctx, clause, p);
      EXPECT_TRUE(rows);
      return rows ? *rows : std::vector<T>{};
    };
    // Starts from an explicit array, so a list with no kept rows is written as [] and not as null.
    auto list = [](const auto& rows, auto keep) {
      ojson out = ojson::array();
      for (const auto& r : rows)
        if (keep(r)) out.push_back(orm::ToJSON(r));
      return out;
    };
    auto every = [](const auto&) { return true; };
    // at(0) throws if the task is not stored, so expected() may be called only for a task that
    // exists.
    auto task = all(std::type_identity<domain::Task>{}, "WHERE id = ?", {taskID}).at(0);
    auto plans = all(std::type_identity<domain::Plan>{}, "WHERE task_id = ? ORDER BY version DESC", {taskID});
    // Steps of all plans are loaded once and filtered by plan later, since runs may belong to
    // different plans.
    auto steps = all(std::type_identity<domain::Step>{}, "ORDER BY created_at, id", {});
    auto runs = all(std::type_identity<domain::Run>{}, "WHERE task_id = ? ORDER BY created_at DESC, id DESC", {taskID});
    auto summaries = all(std::type_identity<domain::TaskSummary>{}, "WHERE task_id = ? ORDER BY authored_at DESC",
                         {taskID});
    auto stepsOf = [&](const std::string& planID) {
      return list(steps, [&](const domain::Step& s) { return s.PlanID == planID; });
    };
    // The ordered JSON type writes keys in the order they were first assigned, so the assignments
    // from here to the end must follow the order of the reply. Plans are sorted by version
    // descending, so plans[0] is the latest and its steps are the top-level ones.
    ojson out = {{"task", orm::ToJSON(task)}, {"steps", plans.empty() ? ojson::array() : stepsOf(plans[0].ID)}};
    out["runs"] = ojson::array();
    for (const auto& r : runs) {
      ojson rv = orm::ToJSON(r);
      int64_t used = 0;
      rv["step_runs"] = ojson::array();
      for (const auto& sr : all(std::type_identity<domain::StepRun>{}, "WHERE run_id = ? ORDER BY created_at, id",
                                {r.ID})) {
        ojson v = orm::ToJSON(sr);
        // Stays null when the step run names a step that has no row, as sr4 does with "gone"; role
        // and instruction are then written as empty strings, so both keys are present either way.
        const domain::Step* step = nullptr;
        for (const auto& s : steps)
          if (s.ID == sr.StepID) step = &s;
        v["role"] = step ? step->Role : "";
        v["instruction"] = step ? step->Instruction : "";
        auto sums = all(std::type_identity<domain::StepSummary>{}, "WHERE step_run_id = ? ORDER BY authored_at DESC",
                        {sr.ID});
        v["summary"] = sums.empty() ? "" : sums[0].Body;
        v["artifacts"] = list(all(std::type_identity<domain::Artifact>{}, "WHERE step_run_id = ? ORDER BY created_at",
                                  {sr.ID}),
                              every);
        v["asks"] = ojson::array();
        for (const auto& a :
             all(std::type_identity<domain::Ask>{}, "WHERE step_run_id = ? ORDER BY created_at", {sr.ID})) {
          ojson av = orm::ToJSON(a);
          // Each pass overwrites the passport key, so with several passports for one ask the
          // latest created is the one left. Asks of another kind than "policy" get no such key.
          for (const auto& p : all(std::type_identity<domain::Passport>{},
                                   "WHERE ask_id = ? AND org_id = 'o1' ORDER BY created_at", {a.ID})) {
            if (a.Kind != "policy") continue;
            // Parsing with exceptions turned off gives a discarded value for malformed text, which
            // is written as null here.
            auto decoded = [](const std::string& s) {
              auto j = ojson::parse(s, nullptr, false);
              return j.is_discarded() ? ojson() : j;
            };
            ojson scopes = decoded(p.ScopesJSON);
            // The service is the first scope up to its first dot: "google.drive.read:f1" gives
            // "google". Null scopes count as empty, so the first element is not read when the text
            // did not parse.
            ojson pv = {{"id", p.ID},
                        {"service", scopes.empty() ? "" : scopes[0].get<std::string>().substr(0, scopes[0].get<std::string>().find('.'))},
                        {"agent_name", p.AgentName},
                        {"task", p.TaskTitle},
                        {"step", p.Step},
                        {"wants", decoded(p.WantsJSON)},
                        {"scopes", scopes},
                        {"allowed", decoded(p.AllowedJSON)},
                        {"status", p.Status},
                        {"minutes", p.Minutes}};
            ojson names = ojson::object();
            for (const auto& s : scopes) {
              // The target is what follows the first colon: "google.drive.write:f2" gives "f2".
              // Without a colon, find returns npos, adding one wraps to 0, and the whole scope is
              // the target.
              const std::string scope = s.get<std::string>(), target = scope.substr(scope.find(':') + 1);
              // Matched by key alone, so a name stored by another user, such as "someone" in the
              // test below, is found too. A wildcard scope looks for "g_picked:*", which has no
              // row there.
              for (const auto& st : all(std::type_identity<domain::Setting>{}, "WHERE key = ?", {"g_picked:" + target})) {
                auto v = nlohmann::json::parse(st.Value);
                if (!v.value("name", "").empty()) names[target] = v["name"];
              }
            }
            // The key is left out altogether when no target has a name, instead of being written
            // as an empty object.
            if (!names.empty()) pv["names"] = names;
            av["passport"] = pv;
          }
          v["asks"].push_back(av);
        }
        v["todos"] = list(all(std::type_identity<domain::StepTodo>{}, "WHERE step_run_id = ? ORDER BY ord", {sr.ID}),
                          every);
        if (!sr.Error.empty()) v["error_summary"] = stepfail::ReadableInRun(sr.Error, r.Status);
        // Two loops that run at most once if ids are unique: step run to computer, computer to
        // agent. A missing row at either stage leaves both agent keys out.
        for (const auto& comp : all(std::type_identity<domain::Computer>{}, "WHERE id = ?", {sr.ComputerID})) {
          for (const auto& a :
               all(std::type_identity<domain::Agent>{}, "WHERE id = ? AND org_id = 'o1'", {comp.AgentID})) {
            v["agent_name"] = a.Name;
            v["agent_portrait_seed"] = a.PortraitSeed;
          }
        }
        used += sr.TokensIn + sr.TokensOut;
        rv["step_runs"].push_back(v);
      }
      // The larger of the stored figure and the sum over step runs. The key keeps its place if the
      // run's own JSON already has it, because assigning to an existing key does not move it.
      rv["Spent"] = std::max(r.Spent, used);
      rv["steps"] = stepsOf(r.PlanID);
      // Summaries are sorted newest first, so the first one matching this run is its newest, and
      // the loop stops there.
      for (const auto& s : summaries) {
        if (s.RunID != r.ID) continue;
        rv["summary"] = orm::ToJSON(s);
        break;
      }
      out["runs"].push_back(rv);
    }
    out["chat_posts"] = list(
        all(std::type_identity<domain::TaskChatPost>{}, "WHERE task_id = ? ORDER BY created_at", {taskID}), every);
    if (!plans.empty()) out["plan"] = orm::ToJSON(plans[0]);
    // Copied from the answer, so the comparison says nothing about what these two hold, only where
    // they stand. Both must be present, as reading a missing key through a const reference is not
    // allowed.
    out["step_agents"] = got["step_agents"];
    out["agents"] = got["agents"];
    if (!summaries.empty()) out["summary"] = orm::ToJSON(summaries[0]);
    // No indentation, non-ASCII characters kept as UTF-8, and invalid UTF-8 replaced instead of
    // raising an exception.
    return out.dump(-1, ' ', false, ojson::error_handler_t::replace);
  }

  // Declared before app and so destroyed after it, which keeps the handler alive as long as the
  // route that calls it.
  std::unique_ptr<APIHandler> api;
  web::App app;
};

// The reply for a task with two plans and a run of each: every run with its
// own plan's steps and its step runs, each step run with its step's role,
// its newest summary, artifacts, asks (a policy ask with the passport read
// last, Drive names picked), to-dos in order, a readable error and the
// agent of its computer; "Spent" raised to the step runs' tokens; the
// task's posts and newest summary. Byte for byte the library's tree.
TEST_P(TaskViewTest, TheViewIsTheLibrarysTreeOfEveryPart) {
  // Quotes, a control character and non-ASCII letters make the reply's string escaping part of the
  // comparison.
  put(domain::Task{.ID = "t1", .OrgID = "o1", .Title = "Quarterly \"report\"", .Brief = "Grüße \x01 ✓",
                   .Status = "in_progress", .CreatedAt = at(0), .UpdatedAt = at(0)});
  put(domain::Plan{.ID = "p1", .TaskID = "t1", .Version = 1, .Status = "superseded", .CreatedAt = at(1)});
  put(domain::Plan{.ID = "p2", .TaskID = "t1", .Version = 2, .Status = "approved", .CreatedAt = at(2)});
  int n = 0;
  // The first two characters of the id name the plan, so "p2-c" belongs to p2. The rising counter
  // gives the steps distinct times in list order.
  for (const char* id : {"p1-a", "p1-b", "p2-a", "p2-b", "p2-c"}) {
    put(domain::Step{.ID = id, .PlanID = std::string(id, 2), .Role = std::string("role-") + id,
                     .Instruction = std::string("do ") + id, .DependsOn = {"x"}, .CreatedAt = at(n++)});
  }
  put(domain::Run{.ID = "r1", .TaskID = "t1", .PlanID = "p1", .Status = "completed", .Spent = 100000,
                  .CreatedAt = at(10)});
  put(domain::Run{.ID = "r2", .TaskID = "t1", .PlanID = "p2", .Status = "running", .Spent = 1, .CreatedAt = at(20)});
  put(domain::StepRun{.ID = "sr1", .RunID = "r1", .StepID = "p1-a", .Status = "completed", .TokensIn = 10,
                      .TokensOut = 5, .CreatedAt = at(11)});
  put(domain::StepRun{.ID = "sr2", .RunID = "r2", .StepID = "p2-a", .ComputerID = "c1", .Status = "failed",
                      .TokensIn = 700, .TokensOut = 30, .Error = "exit status 1", .CreatedAt = at(21)});
  put(domain::StepRun{.ID = "sr3", .RunID = "r2", .StepID = "p2-b", .ComputerID = "c2", .Status = "running",
                      .TokensIn = 1, .CreatedAt = at(22)});
  put(domain::StepRun{.ID = "sr4", .RunID = "r2", .StepID = "gone", .Status = "pending", .CreatedAt = at(23)});
  put(domain::Computer{.ID = "c1", .OrgID = "o1", .Class = "standard", .Provider = "podman", .Status = "stopped",
                       .AgentID = "a1"});
  put(domain::Computer{.ID = "c2", .OrgID = "o1", .Class = "standard", .Provider = "podman", .Status = "stopped"});
  put(domain::Agent{.ID = "a1", .OrgID = "o1", .Name = "Ada ✓", .Role = "writer", .PortraitSeed = "seed-1"});
  // Inserted as 2, 0, 1 and with times falling as the order number rises, so neither insertion
  // order nor creation time would give the expected 0, 1, 2.
  for (int ord : {2, 0, 1}) {
    put(domain::StepTodo{.ID = "td" + std::to_string(ord), .StepRunID = "sr3", .Ord = ord, .Title = "part",
                         .Status = ord ? "open" : "done", .CreatedAt = at(30 - ord)});
  }
  // Here, and for the artifacts and posts below, the later row is inserted first, so a reply in
  // insertion order would not match.
  put(domain::StepSummary{.ID = "ss-new", .StepRunID = "sr2", .Body = "the newer", .AuthoredAt = at(40)});
  put(domain::StepSummary{.ID = "ss-old", .StepRunID = "sr2", .Body = "the older", .AuthoredAt = at(39)});
  put(domain::Artifact{.ID = "art2", .StepRunID = "sr2", .Kind = "file", .URI = "drive:/b.md", .CreatedAt = at(42)});
  put(domain::Artifact{.ID = "art1", .StepRunID = "sr2", .Kind = "file", .URI = "drive:/a.md", .CreatedAt = at(41)});
  put(domain::Ask{.ID = "ask-q", .StepRunID = "sr2", .Question = "Which?", .Kind = "explicit", .Status = "answered",
                  .CreatedAt = at(43)});
  put(domain::Ask{.ID = "ask-p", .StepRunID = "sr2", .Question = "May I?", .Kind = "policy", .Status = "open",
                  .CreatedAt = at(44)});
  // An earlier passport for the same ask, with scopes that do not parse; pp-last, one second
  // later, must replace it.
  put(domain::Passport{.ID = "pp-first", .OrgID = "o1", .AgentID = "a1", .AskID = "ask-p", .ScopesJSON = "not json",
                       .Status = "ask", .CreatedAt = at(45)});
  put(domain::Passport{.ID = "pp-last", .OrgID = "o1", .AgentID = "a1", .AgentName = "Ada", .TaskTitle = "T",
                       .Step = "s", .AskID = "ask-p", .WantsJSON = "",
                       .ScopesJSON = R"(["google.drive.read:f1","google.drive.read:*","google.drive.write:f2"])",
                       .AllowedJSON = "[]", .Minutes = 30, .Status = "ask", .CreatedAt = at(46)});
  put(domain::Setting{.OrgID = "o1", .UserID = "someone", .Key = "g_picked:f1", .Value = R"({"name":"Budget.xlsx"})"});
  put(domain::Setting{.OrgID = "o1", .Key = "g_picked:f2", .Value = R"({"name":""})"});
  put(domain::TaskChatPost{.ID = "post2", .TaskID = "t1", .RunID = "r2", .Kind = "step_started",
                           .VaskMessageID = "m2", .CreatedAt = at(51)});
  put(domain::TaskChatPost{.ID = "post1", .TaskID = "t1", .RunID = "r1", .Kind = "run_started",
                           .VaskMessageID = "m1", .CreatedAt = at(50)});
  put(domain::TaskSummary{.ID = "ts1", .TaskID = "t1", .RunID = "r1", .Body = "first", .AuthoredAt = at(60)});
  put(domain::TaskSummary{.ID = "ts2", .TaskID = "t1", .RunID = "r2", .Body = "newest", .AuthoredAt = at(61)});

  auto r = app.Test({.Target = "/tasks/t1"});
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // Parsed into the ordered type so that the keys copied from the answer are written back in the
  // order they arrived.
  const ojson got = ojson::parse(r.Body);
  EXPECT_EQ(r.Body, expected("t1", got));
  // What the case is built to show, read back from the answer.
  const ojson& newest = got["runs"][0];
  EXPECT_EQ(newest["ID"], "r2");
  // Tokens of r2's step runs: 700 + 30 from sr2 and 1 from sr3 make 731, above the stored 1. For
  // r1 the sum is only 15, so the stored 100000 stands.
  EXPECT_EQ(newest["Spent"], 731);
  EXPECT_EQ(newest["steps"].size(), 3u);
  // The older run shows the steps of its own plan p1, although p2 is the task's latest plan.
  EXPECT_EQ(got["runs"][1]["steps"][0]["ID"], "p1-a");
  EXPECT_EQ(got["runs"][1]["step_runs"][0]["role"], "role-p1-a");
  EXPECT_EQ(got["runs"][1]["Spent"], 100000);
  const ojson& sr2 = newest["step_runs"][0];
  EXPECT_EQ(sr2["summary"], "the newer");
  EXPECT_EQ(sr2["agent_name"], "Ada ✓");
  EXPECT_EQ(sr2["asks"][1]["passport"]["id"], "pp-last");
  EXPECT_EQ(sr2["asks"][1]["passport"]["names"], ojson({{"f1", "Budget.xlsx"}}));
  EXPECT_TRUE(sr2["asks"][1]["passport"]["wants"].is_null());
  // Computer c2 exists but is tied to no agent, so the key must be absent.
  EXPECT_FALSE(newest["step_runs"][1].contains("agent_name"));
  EXPECT_EQ(newest["step_runs"][1]["todos"][0]["Ord"], 0);
  EXPECT_EQ(newest["step_runs"][2]["role"], "");
  EXPECT_EQ(got["summary"]["ID"], "ts2");
}

// A task without a plan or runs, and a task of another organisation.
TEST_P(TaskViewTest, AnEmptyTaskAndAnotherOrganisationsTask) {
  put(domain::Task{.ID = "bare", .OrgID = "o1", .Title = "Bare", .Status = "queued", .CreatedAt = at(0)});
  put(domain::Task{.ID = "theirs", .OrgID = "o2", .Title = "Theirs", .Status = "queued", .CreatedAt = at(0)});
  auto r = app.Test({.Target = "/tasks/bare"});
  ASSERT_EQ(r.Status, 200) << r.Body;
  // Read back from the database, so the expected text describes the row as stored and not the
  // literal above. The two checks are for the query succeeding and for the row being found.
  auto stored = db->Get<domain::Task>(ctx, {"bare"});
  ASSERT_TRUE(stored && *stored);
  // Written out by hand, which pins the empty shapes of step_agents (an object) and agents (an
  // array) that expected() only copies. It also shows that plan and summary are absent when there
  // is none.
  EXPECT_EQ(r.Body, R"({"task":)" + orm::ToJSON(**stored).dump() +
                        R"(,"steps":[],"runs":[],"chat_posts":[],"step_agents":{},"agents":[]})");
  // The claims are for o1 and this task belongs to o2, so it is answered as not found.
  EXPECT_EQ(app.Test({.Target = "/tasks/theirs"}).Status, 404);
}

// A view too large to be sent in one piece goes out in parts as it is
// written: the same bytes.
TEST_P(TaskViewTest, ALargeViewIsTheSameInParts) {
  put(domain::Task{.ID = "big", .OrgID = "o1", .Title = "Big", .Status = "in_progress", .CreatedAt = at(0)});
  put(domain::Plan{.ID = "bp", .TaskID = "big", .Version = 1, .Status = "approved", .CreatedAt = at(0)});
  // The instruction is repeated in every step run: 3 runs of 60 with 3000 characters each come to
  // 540000, already above the 524288 bytes asserted below. Lowering any of these numbers can bring
  // the reply under that size.
  put(domain::Step{.ID = "bs", .PlanID = "bp", .Role = "writer", .Instruction = std::string(3000, 'i')});
  // All rows go in within one transaction, and the first insert that fails ends it by returning
  // its status.
  ASSERT_TRUE(db->Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
    for (int r = 0; r < 3; r++) {
      domain::Run run{.ID = "br" + std::to_string(r), .TaskID = "big", .PlanID = "bp", .Status = "completed",
                      .CreatedAt = at(10 + r)};
      if (auto st = tx.Insert(ctx, run); !st) return st;
      // The times repeat from run to run but are distinct within one, which is enough because step
      // runs are ordered per run. Token counts 0 to 59 add up to 1770 for each run.
      for (int k = 0; k < 60; k++) {
        const std::string id = run.ID + "-sr" + std::to_string(k);
        domain::StepRun sr{.ID = id, .RunID = run.ID, .StepID = "bs", .Status = "failed", .TokensIn = k,
                           .Error = "exit status " + std::to_string(k), .CreatedAt = at(100 + k)};
        domain::Artifact art{.ID = id + "-a", .StepRunID = id, .Kind = "file", .URI = "drive:/" + id,
                             .CreatedAt = at(100 + k)};
        if (auto st = tx.Insert(ctx, sr); !st) return st;
        if (auto st = tx.Insert(ctx, art); !st) return st;
      }
    }
    return {};
  }));
  auto r = app.Test({.Target = "/tasks/big"});
  ASSERT_EQ(r.Status, 200);
  // Makes sure the reply really is large, so that the comparison after it covers the case this
  // test is for.
  EXPECT_GT(r.Body.size(), 512u * 1024);
  EXPECT_EQ(r.Body, expected("big", ojson::parse(r.Body)));
}

// TEST_P cases run only for a suite that has been instantiated with parameters, so the fixture has
// to be registered as well as defined.
MURVO_DB_TEST_SUITE(TaskViewTest);

}  // namespace
}  // namespace murvo::handlers
