#include "internal/handlers/mcp_settings.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/domain/migrate.hpp"
#include "pkg/base/random.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "tests/standins/standins.hpp"
#include "tests/support/auth_standin.hpp"

namespace murvo::handlers {
namespace {

using nlohmann::json;

class MCPSettingsTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Without a database the rest is left undone, so dir stays empty and TearDown has nothing to
    // remove.
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    // The random suffix keeps runs that share a temp directory apart.
    dir = (std::filesystem::temp_directory_path() / ("mcpset-" + base::RandomHex(6))).string();
    std::filesystem::create_directories(dir);
    authz = std::make_shared<gateway::Authorizer>(db, gateway::cel::NewEnvironment().value());
    store = std::make_shared<mcpservers::Store>(db, creds::NewSealer(dir, nullptr, nullptr), nullptr);
    peer = standins::MCPPeer().NewSession();
  }
  void TearDown() override {
    // An empty dir means SetUp stopped early; only a directory made by this test is removed.
    if (!dir.empty()) std::filesystem::remove_all(dir);
    DBTest::TearDown();
  }
  // The routes with a workspace client when withQuibra.
  void mount(bool withQuibra) {
    if (withQuibra) {
      auto opened = testsupport::AuthStandin::Open();
      if (!opened) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") FAIL() << opened.error().What();
        GTEST_SKIP() << opened.error().What();
      }
      auth = *opened;
      // Subject and organisation match the claims set on the route group below, as connecting
      // needs a bearer of the same person.
      bearer = auth.Mint({{"sub", "u1"}, {"org_id", "o1"}});
      ws = standins::WorkspaceMCP().NewSession({{"auth_url", auth.BaseURL()}});
      quibraClient = quibra::NewClient(auth.BaseURL(), ws.BaseURL() + "/mcp", db, nullptr, nullptr);
      quibraClient->WithDataDir(dir);
    }
    handler = std::make_unique<MCPSettingsHandler>(db, quibraClient, store, authz);
    // Puts fixed claims on each request, so the signed-in person is u1 of o1 whatever bearer is
    // sent. The last test uses this to pair u1 with somebody else's bearer.
    auto api = app.Group("/api/v1", {[](web::Ctx& c) {
                           c.Locals("claims", middleware::Claims{.UserID = "u1", .OrgID = "o1"});
                           c.Locals("userID", std::string("u1"));
                           c.Next();
                         }});
    handler->RegisterRoutes(api);
  }
  // Parses without exceptions, so an empty body such as that of a 204 gives a discarded value
  // instead of throwing. The raw text stays in lastBody.
  std::pair<int, json> call(std::string method, std::string path, std::string body = "") {
    auto res = app.Test({.Method = method,
                         .Target = "/api/v1" + path,
                         .Headers = {{"Authorization", "Bearer " + bearer}, {"Content-Type", "application/json"}},
                         .Body = body});
    lastBody = res.Body;
    return {res.Status, json::parse(res.Body, nullptr, false)};
  }
  size_t mints() { return auth.CountRequests("/api/v1/users/me/personal-access-tokens"); }

  web::App app;
  std::string dir, bearer, lastBody;
  gateway::AuthorizerPtr authz;
  mcpservers::StorePtr store;
  quibra::ClientPtr quibraClient;
  std::unique_ptr<MCPSettingsHandler> handler;
  testsupport::AuthStandin auth;
  standins::Session peer, ws;
};

TEST_P(MCPSettingsTest, WithoutAWorkspaceClient) {
  mount(false);
  auto [st, j] = call("GET", "/mcp/servers");
  ASSERT_EQ(st, 200);
  // Compared as text because nlohmann::json sorts its keys, and parsing would hide the order the
  // handler writes them in.
  EXPECT_EQ(lastBody,
            R"({"servers":[{"name":"quibra","label":"Pravik","url":"","builtin":true,"connected_via":"quendel","available":false,"enabled":false,"connected":false,"tools":[]}]})");
  // Several rows fix which check wins. The server peer does not exist, yet {} gets 400 because the
  // body is judged first; in the same way the body "nope" gets 400 although the server none is
  // unknown.
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"DELETE", "/mcp/servers/quibra", "", 400, "Quibra is built in; switch it off instead"},
      {"PUT", "/mcp/servers/quibra", R"({"enabled":false})", 404, "no such MCP server"},
      {"PUT", "/mcp/servers/peer", R"({})", 400, "enabled is required"},
      {"DELETE", "/mcp/servers/none", "", 404, "no such MCP server"},
      {"POST", "/mcp/servers/none/connect", "", 404, "no such MCP server"},
      {"POST", "/mcp/servers", "[1]", 400, "invalid body"},
      {"POST", "/mcp/servers", R"({"name":"a","url":"https://x.test/"})", 400,
       "the identifier must be 2–32 lowercase letters, digits or underscores, starting with a letter"},
      {"POST", "/cloud/connect", "", 502, "quibra is not connected for this user"},
      {"PUT", "/mcp/servers/none/tools/x/policy", R"({"policy":"allow"})", 404, "no such MCP server"},
      {"PUT", "/mcp/servers/none/tools/x/policy", "nope", 400, "invalid body"},
  };
  for (const auto& tc : cases) {
    auto [s, r] = call(tc.method, tc.path, tc.body);
    EXPECT_EQ(s, tc.status) << tc.method << " " << tc.path;
    EXPECT_EQ(r["error"], tc.error) << tc.method << " " << tc.path;
  }
}

TEST_P(MCPSettingsTest, OwnServersShowAndTakeAPolicyWhateverTheirHint) {
  mount(false);
  auto [st, created] = call("POST", "/mcp/servers",
                            json({{"name", "peer"}, {"label", "Peer"}, {"url", peer.BaseURL() + "/mcp"},
                                  {"headers", {{"Authorization", "Bearer k"}}}})
                                .dump());
  ASSERT_EQ(st, 201) << created.dump();
  EXPECT_EQ(created["header_names"], json::array({"Authorization"}));
  // The header's name may be shown, its value must not appear anywhere in the reply.
  EXPECT_EQ(created.dump().find("Bearer k"), std::string::npos);
  EXPECT_TRUE(created["connected"]);
  ASSERT_EQ(created["tools"][0]["name"], "echo");
  // The peer claims that echo only reads, yet a policy is still shown for it, since that claim
  // counts only for the built-in server.
  EXPECT_TRUE(created["tools"][0]["read_only"]);
  EXPECT_EQ(created["tools"][0]["policy"], "ask");
  EXPECT_EQ(created["tools"][1]["policy"], "ask");

  auto set = [&](const std::string& tool, const std::string& policy) {
    return call("PUT", "/mcp/servers/peer/tools/" + tool + "/policy", json({{"policy", policy}}).dump());
  };
  // The policy value is wrong too, but the tool is looked up first, so its error is the one
  // reported.
  EXPECT_EQ(set("missing", "sometimes").second["error"], "no such tool");
  EXPECT_EQ(set("echo", "sometimes").second["error"], "policy must be allow, ask or deny");
  auto [d, denied] = set("echo", "deny");
  ASSERT_EQ(d, 200) << denied.dump();
  EXPECT_EQ(denied["tools"][0]["policy"], "deny");
  auto [a, allowed] = set("echo", "allow");
  ASSERT_EQ(a, 200);
  EXPECT_EQ(allowed["tools"][0]["policy"], "allow");
  // Deny was set before allow, so a single row proves that the earlier rule was replaced and not
  // joined by a second one.
  auto rules = db->Select<domain::PolicyRule>(ctx, "WHERE org_id = ? AND cel_expr = ?", {"o1", R"(tool == "mcp.peer.echo")"});
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].Name, "always allow mcp.peer.echo");
  EXPECT_EQ((*rules)[0].Priority, 5);
  // "ask" where the shipped rule asks already stores nothing.
  ASSERT_EQ(set("echo", "ask").first, 200);
  EXPECT_EQ(db->Count<domain::PolicyRule>(ctx, "WHERE cel_expr = ?", {R"(tool == "mcp.peer.echo")"}).value(), 0);

  // Switched off: not contacted, no tools. (The sessions opened so far are
  // ended behind their callers: let those ends arrive first.)
  store->Client()->Drain();
  // Taken after the drain, so that late session ends are not counted. The same number further down
  // shows that switching off and building the view sent the peer nothing.
  size_t seen = peer.Requests().size();
  auto [off, view] = call("PUT", "/mcp/servers/peer", R"({"enabled":false})");
  ASSERT_EQ(off, 200);
  EXPECT_FALSE(view["enabled"]);
  EXPECT_FALSE(view["connected"]);
  EXPECT_EQ(view["tools"], json::array());
  EXPECT_EQ(peer.Requests().size(), seen);
  EXPECT_EQ(call("DELETE", "/mcp/servers/peer").second, json({{"removed", true}}));
}

TEST_P(MCPSettingsTest, TheBuiltInServer) {
  mount(true);
  // mount() may have skipped or failed, and that returns only from mount() itself.
  if (!quibraClient) return;
  auto [st, j] = call("GET", "/mcp/servers");
  ASSERT_EQ(st, 200);
  auto q = j["servers"][0];
  EXPECT_TRUE(q["available"]);
  EXPECT_TRUE(q["enabled"]);
  EXPECT_TRUE(q["connected"]) << q.dump();
  ASSERT_EQ(q["tools"].size(), 2u);
  EXPECT_FALSE(q["tools"][0].contains("policy")) << "a read of the built-in server";
  EXPECT_EQ(q["tools"][1]["policy"], "ask");
  // Listing connected the user for the first time, which minted one token.
  EXPECT_EQ(mints(), 1u);
  EXPECT_EQ(call("PUT", "/mcp/servers/quibra/tools/search_docs/policy", R"({"policy":"deny"})").second["error"],
            "reads run without asking; there is no permission to set");

  auto [s2, r2] = call("POST", "/mcp/servers/quibra/reconnect");
  EXPECT_EQ(s2, 200);
  // The forced reconnect mints a second token, while the view built right after it reuses that
  // connection; otherwise the count would be 3.
  EXPECT_EQ(mints(), 2u);
  ASSERT_EQ(call("PUT", "/mcp/servers/quibra", R"({"enabled":false})").first, 200);
  // Switched off by the line before, so the route reports the state without trying to connect.
  EXPECT_EQ(call("POST", "/mcp/servers/quibra/connect").second, json({{"connected", false}, {"enabled", false}}));

  ASSERT_EQ(call("POST", "/cloud/connect").second, json({{"connected", true}}));
  ASSERT_EQ(call("POST", "/cloud/connect").second, json({{"connected", true}}));
  auto reqs = auth.Requests("/api/v1/users/me/personal-access-tokens");
  // One from the first listing, one from the reconnect and one for each of the two cloud connects
  // make 4, so index 3 is the second cloud connect.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3]["body"]["scopes"], json::array({"murvo_cloud"}));

  // Disconnecting forgets this person's cloud token only, and again succeeds.
  auto tokens = [&](const std::string& user) {
    return db->Count<domain::Setting>(ctx, "WHERE org_id = ? AND key = ?", {"o1", "murvo_cloud_pat:" + user}).value();
  };
  // A row for u2 is inserted directly, to show that disconnecting u1 leaves it alone.
  domain::Setting other{.OrgID = "o1", .Key = "murvo_cloud_pat:u2", .Value = "sealed"};
  ASSERT_TRUE(db->Insert(ctx, other));
  // Two cloud connects leave one row, so the second token took the place of the first.
  ASSERT_EQ(tokens("u1"), 1);
  EXPECT_EQ(call("DELETE", "/cloud/connect").first, 204);
  EXPECT_EQ(tokens("u1"), 0);
  EXPECT_EQ(tokens("u2"), 1);
  EXPECT_EQ(call("DELETE", "/cloud/connect").first, 204);

  // Another person's bearer cannot connect this one.
  bearer = auth.Mint({{"sub", "someone"}, {"org_id", "o1"}});
  // The server is still switched off here, so the view alone would not try to connect; the 502
  // comes from the forced attempt, which Reconnect makes without looking at the switch.
  auto [s3, r3] = call("POST", "/mcp/servers/quibra/reconnect");
  EXPECT_EQ(s3, 502);
  EXPECT_EQ(r3["error"], "Could not connect: quibra is not connected for this user");
}

// Tests written with TEST_P run only once their suite is instantiated with parameters.
MURVO_DB_TEST_SUITE(MCPSettingsTest);

}  // namespace
}  // namespace murvo::handlers
