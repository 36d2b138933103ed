/*
 * Sends HTTP requests to the roster routes through an app held in memory and checks the answers,
 * the stored rows and the published events against a migrated test database. The fixture builds
 * the hub once and then a handler with its app; mounting again replaces those two and keeps the
 * rows and the events collected so far. A small middleware turns the X-Org header into the
 * caller's claims, so one test can ask as several organisations. Rows are mostly seeded straight
 * into the database, and a lambda that records its arguments takes the place of the model's
 * advice. The last test counts SQL statements and, on PostgreSQL, also compares the route's time
 * with psql's.
 */
#include "internal/handlers/roster.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>

#include "internal/domain/migrate.hpp"
#include "internal/domain/vocabulary.hpp"
#include "internal/roster/roster.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/random.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "pkg/proc/pipe_end.hpp"
#include "pkg/proc/proc.hpp"

namespace murvo::handlers {
namespace {

using domain::Agent;
using nlohmann::json;

class RosterRoutesTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // With no database there is nothing to migrate or mount, and handler and app stay null.
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    hub = events::NewHub(logger::Discard());
    // The hub outlives a remount, so published gathers the events of the whole test in the order
    // they were sent.
    hub->OnPublish([this](const events::Event& e) { published.push_back(e); });
    mount(nullptr);
  }
  // A fresh app with the handler; advisor present makes team advice possible.
  void mount(router::ClientPtr advisor) {
    // A new handler needs a new app, because routes are registered on an app by one handler. The
    // rows in db are untouched, so agents seeded before a remount are still there after it.
    handler = std::make_unique<RosterHandler>(db, advisor, nullptr, nullptr, hub, logger::Discard());
    // The advice is set even when advisor is null, which lets a test show that advice alone does
    // not enable the recommendation. The lambda reads proposal and adviceError when it is called,
    // so a test may set them after mounting.
    handler->WithTeamAdvice([this](const base::Context&, const std::string& brief, const std::string&,
                                   const std::string& user, const std::string& org,
                                   const std::vector<ExistingAgent>& existing) -> base::Result<TeamProposal> {
      askedBrief = brief;
      askedUser = user;
      askedOrg = org;
      shown = existing;
      // A non-empty adviceError wins over whatever proposal holds; clear it to get proposals
      // again.
      if (!adviceError.empty()) return std::unexpected(base::Error(adviceError));
      return proposal;
    });
    app = std::make_unique<web::App>();
    // Plays the part of sign-in: the user is fixed as u1 and the organisation comes from the
    // request. The locals must be set before Next, since the route reads them after it.
    auto api = app->Group("/api/v1", {[](web::Ctx& c) {
                            c.Locals("claims", middleware::Claims{.UserID = "u1", .OrgID = c.Get("X-Org")});
                            c.Locals("userID", std::string("u1"));
                            c.Next();
                          }});
    handler->RegisterRoutes(api);
  }
  // Returns the status and the parsed body of one request. The organisation travels as the X-Org
  // header, so passing "o2" asks for the same path as a member of another organisation.
  std::pair<int, json> call(std::string method, std::string path, std::string body = "", std::string org = "o1",
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("X-Org", org);
    auto res = app->Test({.Method = method, .Target = "/api/v1" + path, .Headers = headers, .Body = body});
    // With exceptions turned off, a body that is not JSON gives a discarded value, and the test
    // fails on its expectations instead of ending in a parse error.
    return {res.Status, json::parse(res.Body, nullptr, false)};
  }
  Agent agent(std::string name, std::string role, std::string org = "o1", std::string status = "active") {
    Agent a{.ID = base::NewUUID(), .OrgID = org, .Name = name, .Role = role, .Model = "auto",
            .PortraitSeed = org + ":" + name, .Status = status};
    // Creation times rise by one second per seeded row, so the order of the calls is the order by
    // creation, with no ties between agents.
    a.CreatedAt = base::Time::FromUnix(1700000000 + seq++);
    EXPECT_TRUE(db->Insert(ctx, a));
    // The agent's card is written along with its row, as the deletion test expects to find one
    // card left afterwards.
    roster::UpsertLive(ctx, db.get(), a, 0);
    return a;
  }
  domain::Task task(std::string title, std::string org = "o1") {
    domain::Task t{.ID = base::NewUUID(), .OrgID = org, .Title = title, .Status = "in_progress"};
    EXPECT_TRUE(db->Insert(ctx, t));
    return t;
  }
  domain::Run run(const domain::Task& t, std::string status) {
    // The plan id is derived from the task, so all runs of one task share a plan, and stepRun
    // files its steps under that same plan.
    domain::Run r{.ID = base::NewUUID(), .TaskID = t.ID, .PlanID = "p-" + t.ID, .Status = status};
    EXPECT_TRUE(db->Insert(ctx, r));
    return r;
  }
  domain::Computer computer(std::string status, std::optional<std::string> agentID, std::string cls = "base",
                            std::string provider = "podman") {
    domain::Computer c{.ID = base::NewUUID(), .OrgID = "o1", .Class = cls, .Provider = provider, .Status = status,
                       .AgentID = agentID};
    c.CreatedAt = base::Time::FromUnix(1700000000 + seq++);
    EXPECT_TRUE(db->Insert(ctx, c));
    return c;
  }
  // Adds a step of its own and one attempt at it on the given computer. The role sits on the step,
  // not on the attempt, so the fleet view has to go through the step to learn who worked.
  void stepRun(const domain::Run& r, const domain::Computer& c, std::string status, std::string role = "developer") {
    domain::Step s{.ID = base::NewUUID(), .PlanID = r.PlanID, .Role = role, .Instruction = "do"};
    EXPECT_TRUE(db->Insert(ctx, s));
    domain::StepRun sr{.ID = base::NewUUID(), .RunID = r.ID, .StepID = s.ID, .ComputerID = c.ID, .Status = status};
    sr.CreatedAt = base::Time::FromUnix(1700000000 + seq++);
    EXPECT_TRUE(db->Insert(ctx, sr));
  }
  // Gives a null value when no agent has the name.
  json byName(const json& agents, const std::string& name) {
    for (const auto& a : agents) {
      if (a["Name"] == name) return a;
    }
    return json();
  }

  events::HubPtr hub;
  std::vector<events::Event> published;
  std::unique_ptr<RosterHandler> handler;
  std::unique_ptr<web::App> app;
  // Shared by agents, computers and attempts: the first row gets 1700000000, the next 1700000001,
  // whatever their kinds.
  int seq = 0;
  TeamProposal proposal;
  std::string adviceError, askedBrief, askedUser, askedOrg;
  std::vector<ExistingAgent> shown;
};

TEST_P(RosterRoutesTest, CreateAgentFillsDefaultsAndAnnouncesIt) {
  auto [st, j] = call("POST", "/agents", R"({"name":"   ","role":"astronaut","model":"  "})");
  ASSERT_EQ(st, 201) << j.dump();
  // Copied out of j, because the next call overwrites j while these fields are still needed for
  // comparison.
  const json a = j["agent"];
  EXPECT_EQ(a["Name"], "   ");  // only an empty name is refused
  EXPECT_EQ(a["Model"], "  ");  // kept as sent
  EXPECT_EQ(a["Role"], "developer");
  EXPECT_EQ(a["ComputerClass"], "base");
  EXPECT_EQ(a["Description"], domain::RoleLabel("developer"));
  EXPECT_EQ(a["Status"], "active");
  // The seed is built from the role after its fallback to developer, not from the "astronaut" that
  // was sent.
  EXPECT_EQ(a["PortraitSeed"], domain::PortraitSeed("o1", "   ", "developer"));
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].Type, "agent.created");
  EXPECT_EQ(published[0].OrgID, "o1");
  // The payload is a string; parsing it makes the comparison independent of key order and spacing.
  EXPECT_EQ(json::parse(published[0].Payload), json({{"agent_id", a["ID"]}}));
  // Its live card puts it up for reuse.
  EXPECT_EQ(db->Count<domain::Collectible>(ctx, "WHERE agent_id = ? AND memorial = ?", {a["ID"].get<std::string>(), false})
                .value(),
            1);

  // A second agent with the same name and role gets another look.
  std::tie(st, j) = call("POST", "/agents", R"({"name":"   ","role":"developer","model":""})");
  ASSERT_EQ(st, 201);
  // An empty model becomes "auto", while the two spaces sent above were kept: blank and empty are
  // different inputs here.
  EXPECT_EQ(j["agent"]["Model"], "auto");
  // The looks are compared and not the seeds, so a seed that differs but yields the same look
  // would not pass.
  EXPECT_NE(domain::PortraitLook(j["agent"]["PortraitSeed"].get<std::string>()),
            domain::PortraitLook(a["PortraitSeed"].get<std::string>()));

  // An empty name, a missing one, a body that does not parse and a name of the wrong type all get
  // the same answer. Updating differs: there an unparsable body is reported as "invalid body".
  for (auto body : {R"({"name":""})", R"({"role":"developer"})", "not json", R"({"name":7})"}) {
    std::tie(st, j) = call("POST", "/agents", body);
    EXPECT_EQ(st, 400) << body;
    EXPECT_EQ(j["error"], "name is required");
  }
}

TEST_P(RosterRoutesTest, ListShowsWhatEachAgentIsDoing) {
  Agent paused = agent("Ada", "developer");
  Agent idle = agent("Bo", "researcher");
  Agent working = agent("Cy", "developer");
  agent("Other", "developer", "o2");
  // Ada: an active computer, then a newer suspended one: the newest counts.
  auto older = computer("active", paused.ID);
  computer("suspended", paused.ID, "desktop");
  // Bo: only finished computers.
  computer("stopped", idle.ID);
  computer("terminated", idle.ID);
  computer("active", working.ID, "heavy");
  auto t = task("T");
  auto r = run(t, "completed");
  // The figures count attempts, not runs, and cover all of the agent's computers, since these ran
  // on the older one and not on the one shown. Three completed and one failed give 3 / (3 + 1) =
  // 0.75; the running attempt is left out of both figures.
  stepRun(r, older, "completed");
  stepRun(r, older, "completed");
  stepRun(r, older, "completed");
  stepRun(r, older, "failed");
  stepRun(r, older, "running");

  auto [st, j] = call("GET", "/agents");
  ASSERT_EQ(st, 200) << j.dump();
  ASSERT_EQ(j["agents"].size(), 3u);
  EXPECT_EQ(j["agents"][0]["Name"], "Ada");  // by creation
  EXPECT_EQ(j["agents"][2]["Name"], "Cy");
  json ada = byName(j["agents"], "Ada"), bo = byName(j["agents"], "Bo"), cy = byName(j["agents"], "Cy");
  EXPECT_EQ(ada["status"], "paused");
  EXPECT_EQ(ada["computer_class"], "desktop");
  EXPECT_EQ(ada["Status"], "active");  // the record's own status stays beside it
  EXPECT_EQ(ada["tasks_done"], 3);
  EXPECT_DOUBLE_EQ(ada["success_rate"].get<double>(), 0.75);
  // Stopped and terminated computers count as having none, so the id and class are empty. With no
  // finished attempts the rate is 0 rather than a division by zero.
  EXPECT_EQ(bo["status"], "idle");
  EXPECT_EQ(bo["computer_id"], "");
  EXPECT_EQ(bo["computer_class"], "");
  EXPECT_EQ(bo["success_rate"], 0.0);
  EXPECT_EQ(cy["status"], "working");
  EXPECT_EQ(cy["computer_class"], "heavy");

  // Filtered by a task: its links only; a task without links lists none.
  ASSERT_TRUE(roster::Link(ctx, db.get(), t.ID, idle, "researcher", false));
  std::tie(st, j) = call("GET", "/agents?task_id=" + t.ID);
  ASSERT_EQ(j["agents"].size(), 1u);
  EXPECT_EQ(j["agents"][0]["Name"], "Bo");
  std::tie(st, j) = call("GET", "/agents?task_id=" + task("empty").ID);
  // The list is an empty array and not null, and a task without links does not fall back to the
  // whole organisation.
  EXPECT_EQ(j, json({{"agents", json::array()}}));
}

TEST_P(RosterRoutesTest, UpdateChangesOnlyWhatIsSent) {
  Agent a = agent("Ada", "developer");
  struct Case {
    std::string body;
    std::string key;
    json want;
  };
  // The cases run in order on one agent, and each starts from what the one before left. So
  // "astronaut" arrives when the role is researcher, and the expected developer shows that an
  // unknown role resets to the default instead of keeping the old value. The retired status must
  // come last, because the recommendation below depends on it.
  for (const Case& c : std::vector<Case>{
           {R"({"name":"   "})", "Name", "Ada"},  // blank: ignored
           {R"({"name":" Ada Two "})", "Name", " Ada Two "},
           {R"({"role":"  "})", "Role", "developer"},
           {R"({"role":"Researcher"})", "Role", "researcher"},
           {R"({"role":"astronaut"})", "Role", "developer"},
           {R"({"description":"writes"})", "Description", "writes"},
           {R"({"description":""})", "Description", ""},  // present and empty: cleared
           {R"({"description":null})", "Description", ""},
           {R"({"model":"gpt"})", "Model", "gpt"},
           {R"({"status":"retired"})", "Status", "retired"},
       }) {
    auto [st, j] = call("PATCH", "/agents/" + a.ID, c.body);
    ASSERT_EQ(st, 200) << c.body << j.dump();
    EXPECT_EQ(j["agent"][c.key], c.want) << c.body;
    // Read back from the database, so a change that reached only the answer would fail.
    auto stored = db->Get<Agent>(ctx, {a.ID}).value().value();
    EXPECT_EQ(orm::ToJSON(stored)[c.key], c.want) << c.body;
  }
  // A retired agent leaves the recommendation's album.
  mount(router::NewClient("http://127.0.0.1:9", "key", "auto", logger::Discard()));
  // The client's address is of no account, since the advice comes from the fixture's lambda; the
  // client only has to be present. The organisation's one agent is retired by now, so the advice
  // is given an empty list.
  auto [st, j] = call("POST", "/roster/recommend", R"({"brief":"x"})");
  EXPECT_EQ(st, 200);
  EXPECT_TRUE(shown.empty());

  std::tie(st, j) = call("PATCH", "/agents/" + a.ID, "[1");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["error"], "invalid body");
  // An agent of another organisation and an id that does not exist get the same answer, so the
  // caller cannot tell the two apart.
  for (auto [id, org] : {std::pair{a.ID, "o2"}, std::pair{std::string("nope"), "o1"}}) {
    std::tie(st, j) = call("PATCH", "/agents/" + id, "{}", org);
    EXPECT_EQ(st, 404);
    EXPECT_EQ(j["error"], "agent not found");
  }
}

TEST_P(RosterRoutesTest, DeleteSparesTheManagerAndBusyAgents) {
  // The spaces and the capital are deliberate input: the role has to be normalised before it is
  // compared with the manager's.
  Agent boss = agent("Boss", " Manager ");
  Agent busy = agent("Busy", "developer");
  Agent free = agent("Free", "developer");
  auto t = task("T");
  // A run that has not started yet already makes the agents linked to its task busy.
  run(t, "pending");
  ASSERT_TRUE(roster::Link(ctx, db.get(), t.ID, busy, "developer", false));
  auto done = task("done");
  // A link to a task whose run is finished does not hold the agent back.
  run(done, "completed");
  ASSERT_TRUE(roster::Link(ctx, db.get(), done.ID, free, "developer", false));

  auto [st, j] = call("DELETE", "/agents/" + boss.ID);
  EXPECT_EQ(st, 409);
  EXPECT_EQ(j["error"], "the Murvo Manager cannot be removed");
  std::tie(st, j) = call("DELETE", "/agents/" + busy.ID);
  EXPECT_EQ(st, 409);
  EXPECT_EQ(j["error"], "this agent is working on a task; stop or finish that task first");
  // This must come before the real deletion, which needs the agent to be still there after the
  // foreign request.
  std::tie(st, j) = call("DELETE", "/agents/" + free.ID, "", "o2");
  EXPECT_EQ(st, 404);
  std::tie(st, j) = call("DELETE", "/agents/" + free.ID);
  ASSERT_EQ(st, 200);
  EXPECT_EQ(j, json({{"deleted", free.ID}}));
  EXPECT_FALSE(db->Get<Agent>(ctx, {free.ID}).value());
  // The links to tasks go with the agent, even though the task they belong to is finished.
  EXPECT_EQ(db->Count<domain::TaskAgent>(ctx, "WHERE agent_id = ?", {free.ID}).value(), 0);
  // Its card stays.
  EXPECT_EQ(db->Count<domain::Collectible>(ctx, "WHERE agent_id = ?", {free.ID}).value(), 1);
}

TEST_P(RosterRoutesTest, FleetShowsWhatRanOnEachComputer) {
  Agent ada = agent("Ada", "developer");
  Agent bo = agent("Bo", "researcher");
  agent("Mia", "manager");
  auto shared = computer("active", ada.ID, "desktop", "podman");
  // A computer with no agent, no attempts and an unknown class, to show what the view falls back
  // to.
  auto gone = computer("terminated", std::nullopt, "no-such-class", "gce");
  auto first = task("First"), second = task("Second");
  auto r1 = run(first, "completed"), r2 = run(second, "running");
  ASSERT_TRUE(roster::Link(ctx, db.get(), first.ID, ada, "developer", false));
  ASSERT_TRUE(roster::Link(ctx, db.get(), second.ID, bo, "researcher", false));
  // Names are found from the step's role and the links of the run's task: a developer step of
  // First leads to Ada, a researcher step of Second to Bo. Both worked on one computer, though it
  // is assigned to Ada alone.
  stepRun(r1, shared, "completed", "developer");
  stepRun(r2, shared, "running", "researcher");
  stepRun(r2, shared, "running", "copywriter");  // nobody linked: the role's label
  stepRun(r1, shared, "completed", "Developer");  // the same worker once
  stepRun(r2, shared, "running", "manager");      // the manager, staffed unlinked: by its name

  auto [st, j] = call("GET", "/fleet");
  ASSERT_EQ(st, 200) << j.dump();
  ASSERT_EQ(j["computers"].size(), 1u);
  json c = j["computers"][0];
  EXPECT_EQ(c["ID"], shared.ID);
  EXPECT_EQ(c["kind"], "local");
  EXPECT_EQ(c["agent_name"], "Ada");
  // The expected run is that of the earliest attempt, although the newest attempt on this computer
  // belongs to r2.
  EXPECT_EQ(c["run_id"], r1.ID);
  EXPECT_EQ(c["task_title"], "First");
  EXPECT_EQ(c["agents"], json({"Ada", "Bo", domain::RoleLabel("copywriter"), "Mia"}));
  EXPECT_FALSE(c["name"].get<std::string>().empty());
  EXPECT_NE(c["name"], "Computer name loading…");
  // The handle is stable.
  auto again = call("GET", "/fleet").second;
  EXPECT_EQ(again["computers"][0]["name"], c["name"]);

  std::tie(st, j) = call("GET", "/fleet?include=terminated");
  ASSERT_EQ(j["computers"].size(), 2u);
  json g = j["computers"][0];  // newest first
  EXPECT_EQ(g["ID"], gone.ID);
  EXPECT_EQ(g["kind"], "cloud");
  // An unknown class does not fail the request: it is shown as tier "shared" with an empty size
  // and zero processors.
  EXPECT_EQ(g["tier"], "shared");
  EXPECT_EQ(g["size"], "");
  EXPECT_EQ(g["cpu"], 0);
  // Null and not an empty array when nothing ran on the computer, so a reader of this field must
  // accept both kinds.
  EXPECT_TRUE(g["agents"].is_null());
  EXPECT_EQ(g["agent_name"], "");
  // The value is matched with its case, so this spelling gets the default list without the
  // terminated computer.
  std::tie(st, j) = call("GET", "/fleet?include=Terminated");
  EXPECT_EQ(j["computers"].size(), 1u);
}

TEST_P(RosterRoutesTest, StatsCountTheOrganisationOnly) {
  agent("Ada", "developer");
  agent("Zed", "developer", "o2");
  computer("active", std::nullopt);
  computer("stopped", std::nullopt);
  auto t = task("T");
  // Of these seven runs pending and running are active, which gives 2. The rate is 3 completed
  // over 3 + 1 failed, or 0.75, so the cancelled run does not lower it. The paused run added below
  // counts in neither figure.
  for (auto s : {"pending", "running", "completed", "completed", "completed", "failed", "cancelled"}) run(t, s);
  auto r = run(t, "paused");
  auto c = computer("suspended", std::nullopt);
  stepRun(r, c, "running");
  // stepRun returns nothing, so its row is read back; it is the only attempt of this run. An ask
  // reaches its organisation through this attempt.
  auto sr = db->SelectOne<domain::StepRun>(ctx, "WHERE run_id = ?", {r.ID}).value().value();
  for (auto s : {"open", "open", "answered"}) {
    domain::Ask a{.ID = base::NewUUID(), .StepRunID = sr.ID, .Question = "q", .Kind = "policy", .Status = s};
    ASSERT_TRUE(db->Insert(ctx, a));
  }
  // If the organisation were not checked, this run would raise active_runs to 3.
  auto other = task("other", "o2");
  run(other, "running");

  auto [st, j] = call("GET", "/stats");
  ASSERT_EQ(st, 200);
  EXPECT_EQ(j["agents"], 1);
  EXPECT_EQ(j["computers_running"], 1);
  EXPECT_EQ(j["computers_total"], 3);
  EXPECT_EQ(j["active_runs"], 2);
  EXPECT_EQ(j["runs_completed"], 3);
  EXPECT_DOUBLE_EQ(j["success_rate"].get<double>(), 0.75);
  EXPECT_EQ(j["open_asks"], 2);
  EXPECT_TRUE(j["generated_at"].is_string());
}

TEST_P(RosterRoutesTest, ModelsListAutoFirst) {
  // Without the key service, and with a key service but an empty token.
  auto [st, j] = call("GET", "/models", "", "o1", {{"Authorization", "Bearer abc"}});
  ASSERT_EQ(st, 200);
  ASSERT_EQ(j["models"].size(), 1u);
  EXPECT_EQ(j["models"][0], json({{"id", "auto"},
                                  {"name", "auto"},
                                  {"provider", "smart-router"},
                                  {"category", "routed"},
                                  {"description", "Let the router pick per call"}}));
  // This handler has a key client, but one whose address is expected to refuse the connection.
  RosterHandler withKeys(db, nullptr, quendel::NewClient("http://127.0.0.1:9", "svc"), nullptr, hub,
                         logger::Discard());
  web::App other;
  auto api = other.Group("/api/v1");
  withKeys.RegisterRoutes(api);
  for (auto auth : {"Bearer ", "Bearer x"}) {  // no token, and a key service that cannot be reached
    auto res = other.Test({.Method = "GET", .Target = "/api/v1/models", .Headers = {{"Authorization", auth}}});
    EXPECT_EQ(res.Status, 200);
    // A key service that fails costs only its own models: the answer stays 200 with the "auto"
    // entry.
    EXPECT_EQ(json::parse(res.Body)["models"].size(), 1u) << auth;
  }
}

TEST_P(RosterRoutesTest, RecommendCoversMembersWithIdleAgents) {
  // The fixture starts without an advisor, so this is refused although the advice function is set.
  auto [st, j] = call("POST", "/roster/recommend", R"({"brief":"x"})");
  EXPECT_EQ(st, 503);
  EXPECT_EQ(j["error"], "no model is configured to recommend a team");
  mount(router::NewClient("http://127.0.0.1:9", "key", "auto", logger::Discard()));
  for (auto [body, msg] : {std::pair{"nope", "invalid body"}, std::pair{R"({"brief":"  "})", "say what the work is"}}) {
    std::tie(st, j) = call("POST", "/roster/recommend", body);
    EXPECT_EQ(st, 400);
    EXPECT_EQ(j["error"], msg);
  }

  // The order of creation matters: idle agents are handed out in it, so Ada comes before Cy. The
  // running task below makes the other two busy.
  Agent ada = agent("Ada", "developer");
  Agent cy = agent("Cy", "developer");
  Agent busy = agent("Busy Bee", "developer");
  Agent des = agent("Dee", "researcher");
  auto t = task("T");
  run(t, "running");
  ASSERT_TRUE(roster::Link(ctx, db.get(), t.ID, busy, "developer", false));
  ASSERT_TRUE(roster::Link(ctx, db.get(), t.ID, des, "researcher", false));
  // Three developers are asked for and only two are idle, so the third shows what happens when the
  // idle ones are used up. The names try a taken one, an implausible one and one repeated within
  // the team.
  proposal = {.Name = "Team", .Mission = "Build",
              .Agents = {{.Name = "Ada", .Role = "developer", .Description = "d1", .Model = "m", .ComputerClass = "base"},
                         {.Name = "x1!", .Role = "Developer"},
                         {.Name = "Nova", .Role = "developer"},
                         {.Name = "Nova", .Role = "researcher"}},
              .Rationale = "why"};
  std::tie(st, j) = call("POST", "/roster/recommend", R"({"brief":"  build a site  "})");
  ASSERT_EQ(st, 200) << j.dump();
  EXPECT_EQ(askedBrief, "build a site");
  EXPECT_EQ(askedUser, "u1");
  EXPECT_EQ(askedOrg, "o1");
  // The advice sees busy agents too, marked as such, in order of creation: index 2 is Busy Bee.
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_TRUE(shown[2].Busy);
  EXPECT_FALSE(shown[0].Busy);
  EXPECT_EQ(j["name"], "Team");
  EXPECT_EQ(j["mission"], "Build");
  EXPECT_EQ(j["rationale"], "why");
  auto m = j["agents"];
  ASSERT_EQ(m.size(), 4u);
  // "Ada" is taken: its next edition. The first idle developer covers it.
  EXPECT_EQ(m[0]["name"], "Ada Jr.");
  EXPECT_EQ(m[0]["covered_by"], "Ada");
  EXPECT_EQ(m[0]["covered_by_id"], ada.ID);
  // A covered member wears the portrait of the agent who covers it.
  EXPECT_EQ(m[0]["portrait_seed"], ada.PortraitSeed);
  EXPECT_EQ(m[0]["role_label"], domain::RoleLabel("developer"));
  EXPECT_EQ(m[0]["description"], "d1");
  // Not a plausible name: the role's list; the next idle developer.
  EXPECT_EQ(m[1]["role"], "developer");
  EXPECT_EQ(m[1]["covered_by"], "Cy");
  // No idle developer left: the busy one is named.
  EXPECT_EQ(m[2]["name"], "Nova");
  // The key is absent, not empty, when no idle agent covers the member. Ada and Cy were each used
  // once above and are not offered again.
  EXPECT_FALSE(m[2].contains("covered_by"));
  EXPECT_EQ(m[2]["covered_busy"], "Busy Bee");
  // A second "Nova": its edition; the busy designer is named, with a look of its own.
  EXPECT_EQ(m[3]["name"], "Nova Jr.");
  EXPECT_EQ(m[3]["covered_busy"], "Dee");
  EXPECT_NE(domain::PortraitLook(m[2]["portrait_seed"].get<std::string>()),
            domain::PortraitLook(m[3]["portrait_seed"].get<std::string>()));

  // A failed advice is answered as 502 with the error's text unchanged.
  adviceError = "smart-router returned 500: boom";
  std::tie(st, j) = call("POST", "/roster/recommend", R"({"brief":"x"})");
  EXPECT_EQ(st, 502);
  EXPECT_EQ(j["error"], "smart-router returned 500: boom");
}

// GET "/agents" runs the same statements for 10 agents as for 510, and on
// PostgreSQL takes no more than twice what psql takes to read the same rows.
TEST_P(RosterRoutesTest, ListingAgentsDoesNotGrowWithThem) {
  // Adds n agents in one transaction. ASSERT_TRUE returns from the enclosing function, so a
  // failure leaves this lambda but does not end the test. Since seq runs on between calls, the
  // second batch repeats no name or time.
  auto addAgents = [&](int n) {
    ASSERT_TRUE(db->Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
      for (int i = 0; i < n; i++) {
        Agent a{.ID = base::NewUUID(), .OrgID = "o1", .Name = "A" + std::to_string(seq), .Role = "developer",
                .Status = "active"};
        a.CreatedAt = base::Time::FromUnix(1700000000 + seq++);
        if (auto st = tx.Insert(ctx, a); !st) return st;
        // Every fifth agent gets a computer and a completed attempt: 2 of the first 10 and 100 of
        // the next 500, so the joined tables grow along with the agents.
        if (i % 5 == 0) {
          domain::Computer c{.ID = base::NewUUID(), .OrgID = "o1", .Class = "base", .Provider = "podman",
                             .Status = "active", .AgentID = a.ID};
          if (auto st = tx.Insert(ctx, c); !st) return st;
          // The run and step ids point at no rows; the attempt is tied to its agent through the
          // computer.
          domain::StepRun sr{.ID = base::NewUUID(), .RunID = "r", .StepID = "s", .ComputerID = c.ID,
                             .Status = "completed"};
          if (auto st = tx.Insert(ctx, sr); !st) return st;
        }
      }
      return {};
    }));
  };
  // Declared before the connection, whose log callback holds a reference to it, so that it is
  // destroyed after it.
  std::atomic<int> statements = 0;
  // A second connection to the same database, used for counting. The threshold is below any
  // possible duration, so even the quickest statement passes as slow and reaches the callback.
  auto counted = orm::testdb::Reopen(backend(), dsn,
                                     orm::Options{.log = [&](std::string_view) { statements++; },
                                                  .slow_threshold = std::chrono::milliseconds(-1)});
  ASSERT_TRUE(counted) << counted.error().What();
  RosterHandler listing(*counted, nullptr, nullptr, nullptr, nullptr, logger::Discard());
  web::App other;
  auto api = other.Group("/api/v1", {[](web::Ctx& c) {
                           c.Locals("claims", middleware::Claims{.UserID = "u1", .OrgID = "o1"});
                           c.Next();
                         }});
  listing.RegisterRoutes(api);
  auto list = [&] {
    // Reset for each request, so the inserts between two listings and the first listing's
    // statements stay out of the count.
    statements = 0;
    auto res = other.Test({.Method = "GET", .Target = "/api/v1/agents"});
    EXPECT_EQ(res.Status, 200);
    return std::pair(statements.load(), json::parse(res.Body)["agents"].size());
  };
  addAgents(10);
  auto [few, n10] = list();
  addAgents(500);
  auto [many, n510] = list();
  EXPECT_EQ(n10, 10u);
  EXPECT_EQ(n510, 510u);
  // One extra query per agent would make the second count larger by about 500. The limit of three
  // then fixes the total as well, matching the three queries given to psql below.
  EXPECT_EQ(few, many) << "statements for 10 agents: " << few << ", for 510: " << many;
  EXPECT_LE(many, 3);
  if (!postgres()) return;

  // Side by side in one run: the route and psql reading the same rows with
  // the same three queries, both timed by this test the same way, from the
  // ask to the whole answer, so that both sides pay alike for their three
  // round trips' waits for a processor (psql's own \timing counts only the
  // server's part, and the route failed against it beside busy loops). psql
  // is one session kept open, as the route's connection is, its rows sent to
  // /dev/null and each round ended by an echo it writes after them. The
  // rounds alternate, so that a load that comes and goes meets both alike,
  // and the fastest of 9 is compared: on a loaded machine a round's time is
  // its cost plus however long it waited, and the fastest waited least. A
  // few milliseconds of slack stay for the rest.
  const std::string queries =
      "SELECT * FROM agents WHERE org_id = 'o1' ORDER BY created_at ASC, id ASC;\n"
      "SELECT agent_id, id, class, status FROM computers WHERE org_id = 'o1' AND agent_id IS NOT NULL AND status IN "
      "('active', 'provisioning', 'suspended') ORDER BY created_at DESC, id DESC;\n"
      "SELECT c.agent_id, sr.status, count(*) FROM step_runs sr JOIN computers c ON c.id = sr.computer_id WHERE "
      "c.org_id = 'o1' AND c.agent_id IS NOT NULL AND sr.status IN ('completed', 'failed') GROUP BY c.agent_id, "
      "sr.status;\n";
  // -X skips the user's own psql settings and -q keeps its notices out. ON_ERROR_STOP makes psql
  // end at a failing query, so the round fails instead of timing an error, and the error's text
  // lands in said with the rest of the output.
  auto psql = proc::Process::Start({.Path = "psql", .Args = {dsn, "-X", "-q", "-v", "ON_ERROR_STOP=1"}},
                                   {.StdinPipe = true, .StdoutPipe = true, .StderrToStdout = true});
  ASSERT_TRUE(psql) << psql.error().What();
  std::string said;
  // Times one round from the write to the arrival of its mark. psql works through its input in
  // order, so the echo proves that the three queries before it are done. The number in the mark
  // keeps an earlier round's echo in said from ending this one.
  auto psqlRound = [&](int i) -> std::optional<double> {
    const std::string mark = "round " + std::to_string(i) + " done\n";
    auto start = std::chrono::steady_clock::now();
    if (!(*psql)->Stdin()->Write(queries + "\\echo round " + std::to_string(i) + " done\n")) return std::nullopt;
    std::array<char, 4096> buf{};
    // All the text so far is searched, because one read may bring only part of the mark.
    while (said.find(mark) == std::string::npos) {
      auto n = (*psql)->Stdout()->Read(buf);
      if (!n || *n == 0) return std::nullopt;
      said.append(buf.data(), *n);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  // This redirects query results only; \echo still writes to standard output, so the pipe carries
  // the marks and not the rows.
  ASSERT_TRUE((*psql)->Stdin()->Write("\\o /dev/null\n"));
  ASSERT_TRUE(psqlRound(0)) << said;  // the session's start is not counted
  std::vector<double> ours, theirs;
  for (int i = 1; i <= 9; i++) {
    auto start = std::chrono::steady_clock::now();
    // The fixture's app is timed and not the one above, so the statement-counting callback adds
    // nothing to the route's time.
    app->Test({.Method = "GET", .Target = "/api/v1/agents", .Headers = {{"X-Org", "o1"}}});
    ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    auto t = psqlRound(i);
    ASSERT_TRUE(t) << "psql ended: " << said;
    theirs.push_back(*t);
  }
  (void)(*psql)->Stdin()->Close();
  (void)(*psql)->Wait();
  // Ascending order puts the fastest round at index 0.
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  std::cout << "GET /agents over 510 agents: " << ours[0] << " ms (fastest of 9); psql, the same three queries in "
            << "an open session: " << theirs[0] << " ms (fastest of 9, both timed from the ask to the whole answer)\n";
  RecordProperty("agents_route_ms", std::to_string(ours[0]));
  RecordProperty("agents_psql_ms", std::to_string(theirs[0]));
  // If psql's fastest round took 4 ms, the route may take 2 * 4 + 5 = 13 ms.
  EXPECT_LE(ours[0], 2 * theirs[0] + 5.0) << "psql's rounds: " << fmt::format("{}", fmt::join(theirs, ", "))
                                          << "; the route's: " << fmt::format("{}", fmt::join(ours, ", "));
}

// Tests written with TEST_P do not run until their suite is instantiated, which happens here.
MURVO_DB_TEST_SUITE(RosterRoutesTest);

}  // namespace
}  // namespace murvo::handlers
