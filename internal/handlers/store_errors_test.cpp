#include "internal/handlers/store_errors.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/creds/sealer.hpp"
#include "internal/domain/migrate.hpp"
#include "internal/handlers/api.hpp"
#include "internal/handlers/fleet.hpp"
#include "internal/handlers/mcp_settings.hpp"
#include "internal/handlers/roster.hpp"
#include "internal/handlers/run_control.hpp"
#include "internal/handlers/skills.hpp"
#include "pkg/base/random.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::handlers {
namespace {

using nlohmann::json;

// The organisation's routes that look a row up, each over the database with
// the row's table gone: a failed read is the server's failure (500 with the
// internal sentence), never a missing row, while an id that is not there is
// still the route's own 404.
std::string errorOf(const std::string& body) {
  // Parsing with exceptions off gives a discarded value for text that is not JSON. That is not an
  // object, so the whole body is returned and shows up in the message of the failed expectation.
  auto j = json::parse(body, nullptr, false);
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : body;
}

class StoreErrorAnswerTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Without a database nothing below can be built, and the handlers stay null.
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    // The random suffix keeps test runs that share the temporary directory from using, or
    // removing, each other's files.
    dir = (std::filesystem::temp_directory_path() / ("storeerr-" + base::RandomHex(6))).string();
    std::filesystem::create_directories(dir);
    auto queue = std::make_shared<workq::Queue>(db);
    api = std::make_unique<APIHandler>(APIDeps{.db = db, .queue = queue, .log = logger::Discard()});
    control = std::make_unique<RunControlHandler>(RunControlDeps{.db = db, .queue = queue, .log = logger::Discard()});
    roster = std::make_unique<RosterHandler>(db, nullptr, nullptr, nullptr, nullptr, logger::Discard());
    fleet = std::make_unique<FleetHandler>(db, nullptr, dir, false);
    servers = std::make_shared<mcpservers::Store>(db, creds::NewSealer(dir, nullptr, nullptr), nullptr);
    mcp = std::make_unique<MCPSettingsHandler>(db, nullptr, servers, nullptr);
    skillStore = std::make_shared<skills::Store>(db);
    skillRoutes = std::make_unique<SkillsHandler>(db, skillStore);

    // Takes the place of the real sign-in: it sets the claims and the user id that handlers read
    // from the request, then passes the request on. The organisation "o1" has to match the one on
    // the task inserted by the test.
    auto signedIn = [](web::Ctx& c) {
      c.Locals("claims", middleware::Claims{.UserID = "u1", .OrgID = "o1"});
      c.Locals("userID", std::string("u1"));
      c.Next();
    };
    // Wraps a member function of APIHandler as a route. The handler is reached through this at the
    // time of the request, so the fixture must still be alive then.
    auto bind = [this](void (APIHandler::*m)(web::Ctx&)) { return [this, m](web::Ctx& c) { (api.get()->*m)(c); }; };
    auto g = app.Group("/api/v1", {signedIn});
    g.Get("/runs/:id", bind(&APIHandler::GetRun));
    g.Get("/runs/:id/events", bind(&APIHandler::GetRunEvents));
    g.Post("/runs/:id/cancel", bind(&APIHandler::CancelRun));
    g.Post("/asks/:id/answer", bind(&APIHandler::AnswerAsk));
    g.Get("/tasks/:id/plan", bind(&APIHandler::GetPlan));
    g.Post("/runs/:id/pause", [this](web::Ctx& c) { control->PauseOne(c); });
    roster->RegisterRoutes(g);
    auto f = fleetApp.Group("/api/v1", {signedIn});
    fleet->RegisterRoutes(f);
    auto m = mcpApp.Group("/api/v1", {signedIn});
    mcp->RegisterRoutes(m);
    auto s = skillApp.Group("/api/v1", {signedIn});
    skillRoutes->RegisterRoutes(s);
  }
  void TearDown() override {
    // The name is still empty when SetUp returned early, and then there is no directory to remove.
    if (!dir.empty()) std::filesystem::remove_all(dir);
    DBTest::TearDown();
  }

  std::string dir;
  std::unique_ptr<APIHandler> api;
  std::unique_ptr<RunControlHandler> control;
  std::unique_ptr<RosterHandler> roster;
  std::unique_ptr<FleetHandler> fleet;
  mcpservers::StorePtr servers;
  std::unique_ptr<MCPSettingsHandler> mcp;
  std::shared_ptr<skills::Store> skillStore;
  std::unique_ptr<SkillsHandler> skillRoutes;
  // Declared after the handlers because members are destroyed in reverse order: the apps, whose
  // routes point at the handlers, go first.
  web::App app, fleetApp, mcpApp, skillApp;
};

TEST_P(StoreErrorAnswerTest, FailedLookupIsAServerFailureNotAMissingRow) {
  // A task of the organisation, so that the plan route gets as far as its plan.
  domain::Task t{.ID = base::NewUUID(), .OrgID = "o1", .Title = "Weekly report", .Status = "planned"};
  ASSERT_TRUE(db->Insert(ctx, t));
  struct Case {
    std::string name;
    web::App* app;
    std::string method, target, body, table, notFound;
  };
  // Each id is one that no row has, except in the plan case, where the task exists and its plan
  // does not. The table column names the table of the lookup that must fail, which need not be the
  // subject of the route: "agent skills" takes away "agents", since the agent is what its 404
  // speaks of.
  const std::vector<Case> cases = {
      {"run", &app, "GET", "/runs/r-none", "", "runs", "run not found"},
      {"run events", &app, "GET", "/runs/r-none/events", "", "runs", "run not found"},
      {"run cancel", &app, "POST", "/runs/r-none/cancel", "", "runs", "run not found"},
      {"run pause", &app, "POST", "/runs/r-none/pause", "", "runs", "run not found"},
      {"ask answer", &app, "POST", "/asks/a-none/answer", R"({"answer":"allow"})", "asks", "ask not found"},
      {"plan", &app, "GET", "/tasks/" + t.ID + "/plan", "", "plans", "plan not found"},
      {"agent update", &app, "PATCH", "/agents/g-none", R"({"name":"Ada"})", "agents", "agent not found"},
      {"agent delete", &app, "DELETE", "/agents/g-none", "", "agents", "agent not found"},
      {"computer", &fleetApp, "POST", "/computers/c-none/suspend", "", "computers", "computer not found"},
      {"run steps", &fleetApp, "GET", "/runs/r-none/steps", "", "runs", "run not found"},
      {"project grant", &fleetApp, "GET", "/projects/p-none/grant", "", "projects", "project not found"},
      {"mcp server", &mcpApp, "PUT", "/mcp/servers/nope", R"({"enabled":true})", "mcp_servers",
       "no such MCP server"},
      {"mcp server removal", &mcpApp, "DELETE", "/mcp/servers/nope", "", "mcp_servers", "no such MCP server"},
      {"skill", &skillApp, "GET", "/skills/nope", "", "skills", "no such skill"},
      {"agent skills", &skillApp, "GET", "/agents/g-none/skills", "", "agents", "agent not found"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    web::TestRequest req{.Method = k.method,
                         .Target = "/api/v1" + k.target,
                         .Headers = {{"Content-Type", "application/json"}},
                         .Body = k.body};
    // Sent while the table is still there, so a 404 here shows that the route is mounted and that
    // its lookup found no row; the text tells it from the 404 of an unknown route.
    auto absent = k.app->Test(req);
    EXPECT_EQ(absent.Status, 404) << absent.Body;
    EXPECT_EQ(errorOf(absent.Body), k.notFound);

    // Renaming makes reads of the table fail and yet keeps it for later: "runs" becomes
    // "runs_gone" and comes back, which matters as five cases use it.
    ASSERT_TRUE(db->Exec(ctx, "ALTER TABLE " + k.table + " RENAME TO " + k.table + "_gone"));
    auto failed = k.app->Test(req);
    // The name is restored before the answer is judged. A failed rename ends the test at once, as
    // later cases would otherwise meet a missing table, while a wrong answer only marks its case
    // and the loop goes on.
    ASSERT_TRUE(db->Exec(ctx, "ALTER TABLE " + k.table + "_gone RENAME TO " + k.table));
    EXPECT_EQ(failed.Status, 500) << failed.Body;
    EXPECT_EQ(errorOf(failed.Body), "internal_server_error");
  }
}

// TEST_P only defines a pattern; no test of the suite runs until the suite is instantiated.
MURVO_DB_TEST_SUITE(StoreErrorAnswerTest);

}  // namespace
}  // namespace murvo::handlers
