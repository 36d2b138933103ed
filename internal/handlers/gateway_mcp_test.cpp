#include "internal/handlers/gateway_mcp.hpp"

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/domain/migrate.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"
#include "pkg/middleware/step_token.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "tests/standins/standins.hpp"
#include "tests/support/auth_standin.hpp"

namespace murvo::handlers {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Signs the tokens the tests send and is also what the route group checks them with, so both sides
// have to use this one value.
const std::string kStepSecret = "step-secret";

TEST(GatewayMCPTextTest, PolicyToolsAndQuestions) {
  // The workspace service's tools are judged as "server.tool", while a tool of another server gets
  // "mcp." in front, so a rule's expression has to use the matching form.
  EXPECT_EQ(MCPPolicyTool("quibra", "create_doc"), "quibra.create_doc");
  EXPECT_EQ(MCPPolicyTool("tracker", "open_issue"), "mcp.tracker.open_issue");
  // Arguments are trimmed first, and an empty object is left out of the question, so " {} " adds
  // nothing between the question mark and "The policy".
  EXPECT_EQ(mcpWriteQuestion("quibra", "create_doc", " {} ", "r"),
            "Allow Pravik create_doc? The policy routes this to a person: r");
  EXPECT_EQ(mcpWriteQuestion("tracker", "open", R"( {"t":1} )", "r"),
            R"(Allow tracker open? {"t":1} The policy routes this to a person: r)");
  std::string q = mcpWriteQuestion("s", "t", std::string(500, 'x'), "r");
  // The 500-character argument comes out cut and closed by an ellipsis; at least 400 of its
  // characters have to stand before the cut.
  EXPECT_NE(q.find(std::string(400, 'x') + "… The policy"), std::string::npos);
  // Compared as whole strings, so key order counts: nlohmann's plain json sorts keys, which puts
  // "id" before "jsonrpc" and "text" before "type".
  EXPECT_EQ(mcpToolText("hi"), R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"hi","type":"text"}]}})");
  EXPECT_EQ(mcpToolError("no"),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"no","type":"text"}],"isError":true}})");
}

// Each row pairs a raw reply with the exact error wanted. The rows also fix how near misses are
// read: the id "1" as a string is refused, an "error" of null counts as no error and so ends in
// "missing MCP result", and a reply with an error but no result is reported as the RPC error.
TEST(GatewayMCPTextTest, ValidateMCPResponse) {
  struct Case {
    std::string raw, want;  // "" passes
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})", ""},
      {R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"x"}],"isError":false}})", ""},
      {"[1]", "invalid MCP JSON: the reply is not a JSON object"},
      {"not json", "invalid MCP JSON: the reply is not a JSON object"},
      {R"({"jsonrpc":"2.0","id":"1","result":{"content":[]}})", "invalid MCP response version or request ID"},
      {R"({"jsonrpc":"1.0","id":1,"result":{"content":[]}})", "invalid MCP response version or request ID"},
      {R"({"jsonrpc":"2.0","id":2,"result":{"content":[]}})", "invalid MCP response version or request ID"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-1}})", R"(MCP RPC error: {"code":-1})"},
      {R"({"jsonrpc":"2.0","id":1,"error":null})", "missing MCP result"},
      {R"({"jsonrpc":"2.0","id":1,"result":null})", "missing MCP result"},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", "missing MCP content"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"content":{}}})", "invalid MCP result: \"content\" is not a list"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"isError":true}})",
       R"(MCP tool failed: {"content":[],"isError":true})"},
  };
  for (const auto& tc : cases) {
    auto st = validateMCPResponse(tc.raw);
    if (tc.want.empty()) {
      EXPECT_TRUE(st) << tc.raw << ": " << st.error().What();
    } else {
      // A fatal check, because the next line reads the error, which exists only when validation
      // failed.
      ASSERT_FALSE(st) << tc.raw;
      EXPECT_EQ(st.error().What(), tc.want) << tc.raw;
    }
  }
}

class GatewayMCPTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Without a database there is nothing to set up, so the members stay empty and TearDown has to
    // cope with that.
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    // The random suffix keeps tests that run side by side out of each other's directory, where the
    // credential sealer is rooted.
    dir = (std::filesystem::temp_directory_path() / ("gwm-" + base::RandomHex(6))).string();
    std::filesystem::create_directories(dir);
    authz = std::make_shared<gateway::Authorizer>(db, gateway::cel::NewEnvironment().value());
    mcps = std::make_shared<mcpservers::Store>(db, creds::NewSealer(dir, nullptr, nullptr), nullptr);
    // The two-second ask timeout is what the timing checks lean on: a call that comes back within
    // one second cannot have waited for a person until the timeout.
    handler = std::make_unique<GatewayHandler>(authz, db, nullptr, nullptr, nullptr, nullptr, ChatAuthors{},
                                               GatewayOptions{.AskTimeout = 2s, .AskPoll = 50ms});
    handler->WithMCP(nullptr, mcps);
    auto gw = app.Group("/api/v1/gw", {middleware::StepTokenAuth(kStepSecret)});
    handler->RegisterRoutes(gw);
    peer = standins::MCPPeer().NewSession();
    // This server keeps no session and answers in plain JSON, so the granted path is tried against
    // another kind of server than "peer".
    granted = standins::MCPPeer().NewSession({{"stateless", true}, {"json", true}});
    // Both scripted replies redirect to port 1 on the local host. A gateway that followed them
    // would report a connection failure and not the 302 the tests look for.
    moved = standins::MCPPeer().NewSession(
        {{"replies", json::array({json{{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/"}}}},
                                  json{{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/"}}}}})}});
    // The "stdio:" entry is granted but is no web address: the listing leaves it out, and a call
    // to it is answered with 501.
    domain::Grant grant{.ID = "g1", .OrgID = "o1",
                        .MCPServers = {granted.BaseURL() + "/mcp", "stdio:run-me", moved.BaseURL() + "/mcp"}};
    domain::Project project{.ID = "pr1", .OrgID = "o1", .Name = "P", .GrantID = "g1", .CreatedBy = "u1"};
    domain::Task task{.ID = "t1", .OrgID = "o1", .ProjectID = "pr1", .Title = "T", .Status = "in_progress", .CreatedBy = "u1"};
    domain::Plan plan{.ID = "p1", .TaskID = "t1", .Version = 1, .Status = "approved"};
    domain::Step step{.ID = "s1", .PlanID = "p1", .Role = "writer", .Instruction = "write"};
    domain::Run run{.ID = "r1", .TaskID = "t1", .PlanID = "p1", .Status = "running"};
    domain::StepRun sr{.ID = "sr1", .RunID = "r1", .StepID = "s1", .Status = "running"};
    // Each row is stored after the rows it names, from the grant down to the step run, and the
    // chain stops at the first insert that fails.
    ASSERT_TRUE(db->Insert(ctx, grant) && db->Insert(ctx, project) && db->Insert(ctx, task) && db->Insert(ctx, plan) &&
                db->Insert(ctx, step) && db->Insert(ctx, run) && db->Insert(ctx, sr));
    // The short name "peer" goes into policy names such as "mcp.peer.echo", while the display name
    // "Peer" appears in refusals shown to the step.
    auto s = mcps->Create(ctx, "o1", "u1", {"peer", "Peer", peer.BaseURL() + "/mcp", {}});
    ASSERT_TRUE(s) << s.error().What();
  }
  void TearDown() override {
    handler.reset();
    // The path is still empty when SetUp stopped early, and then there is no directory to remove.
    if (!dir.empty()) std::filesystem::remove_all(dir);
    DBTest::TearDown();
  }
  // Sends one request as a step run, with a fresh token good for five minutes. Naming an unknown
  // step run gives a validly signed token with no row behind it. A body that is not JSON comes
  // back as a discarded value and does not throw.
  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& body,
                            std::string stepRun = "sr1") {
    auto token = middleware::GenerateStepToken(kStepSecret, "o1", "r1", stepRun, std::chrono::minutes(5)).value();
    auto res = app.Test({.Method = method,
                         .Target = "/api/v1/gw" + path,
                         .Headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                         .Body = body});
    return {res.Status, json::parse(res.Body, nullptr, false)};
  }
  // The arguments travel as a string that holds JSON, not as a nested object, which is why broken
  // JSON can be sent here at all.
  std::pair<int, json> mcpCall(const std::string& server, const std::string& tool, const std::string& args) {
    return call("POST", "/mcp/call", json({{"server", server}, {"tool", tool}, {"args", args}}).dump());
  }
  // Stores a rule for the whole organisation. A failed insert marks the test as failed but returns
  // from this helper alone, so the test body goes on.
  void rule(const std::string& name, int64_t prio, const std::string& expr, const std::string& effect) {
    domain::PolicyRule r{.ID = base::NewUUID(), .OrgID = "o1", .Scope = "global", .Name = name, .Priority = prio,
                         .CelExpr = expr, .Effect = effect};
    ASSERT_TRUE(db->Insert(ctx, r));
  }
  // A failed count gives -1, which matches no expected number, so a check for zero entries cannot
  // pass because of a database error.
  int64_t entries(const std::string& tool) {
    return db->Count<domain::AuditEntry>(ctx, "WHERE tool = ?", {tool}).value_or(-1);
  }
  int64_t calls(const standins::Session& s) { return s.Control("/counts")["calls"].get<int64_t>(); }

  web::App app;
  std::string dir;
  gateway::AuthorizerPtr authz;
  mcpservers::StorePtr mcps;
  std::unique_ptr<GatewayHandler> handler;
  standins::Session peer, granted, moved;
};

// Six servers could be listed and three are: the switched-off one, the unreachable organisation
// server and the "stdio:" entry drop out. A granted server that answers badly is kept, with an
// empty tool list.
TEST_P(GatewayMCPTest, ListsOrganisationAndGrantedServers) {
  ASSERT_TRUE(mcps->Create(ctx, "o1", "u1", {"off", "", peer.BaseURL() + "/mcp", {}}));
  ASSERT_TRUE(mcps->SetEnabled(ctx, "o1", "off", false));
  ASSERT_TRUE(mcps->Create(ctx, "o1", "u1", {"gone", "", "http://127.0.0.1:1/mcp", {}}));
  auto [st, j] = call("GET", "/mcp/servers", "");
  ASSERT_EQ(st, 200) << j.dump();
  auto servers = j["servers"];
  ASSERT_EQ(servers.size(), 3u) << servers.dump();
  EXPECT_EQ(servers[0]["name"], "peer");
  // Tools of an organisation server are listed with the server's name in front, so "echo" becomes
  // "peer_echo"; those of a granted server keep their plain names, as the second entry shows.
  EXPECT_EQ(servers[0]["tools"][0]["name"], "peer_echo");
  EXPECT_EQ(servers[0]["tools"][0]["inputSchema"]["required"], json::array({"message"}));
  EXPECT_EQ(servers[1]["name"], granted.BaseURL() + "/mcp");
  EXPECT_EQ(servers[1]["tools"][0]["name"], "echo");
  EXPECT_EQ(servers[2]["name"], moved.BaseURL() + "/mcp");
  EXPECT_EQ(servers[2]["tools"], json::array()) << "a redirect lists no tools";
  mcps->Client()->Drain();
  // Read after the drain, so that it shows whether the listing left a session open on the peer.
  EXPECT_EQ(peer.Control("/counts")["open_sessions"], 0);

  // The token passes the middleware and the lookup of the step run fails; the request after it has
  // no token and is stopped earlier, with 401.
  EXPECT_EQ(call("GET", "/mcp/servers", "", "nope").second["error"], "could not find step run");
  EXPECT_EQ(app.Test({.Method = "GET", .Target = "/api/v1/gw/mcp/servers"}).Status, 401);
}

TEST_P(GatewayMCPTest, OrganisationServerCallsAreAllJudged) {
  // The peer's echo claims to only read; a stored rule denies it all the same.
  rule("no echo", 1, R"(tool == "mcp.peer.echo")", "deny");
  auto [st, j] = mcpCall("peer", "peer_echo", R"({"message":"hi"})");
  // A refusal by the policy is an answer to the step, so the status stays 200 and the reason sits
  // in "error".
  EXPECT_EQ(st, 200);
  EXPECT_TRUE(j["error"].get<std::string>().starts_with("not allowed to echo on Peer: ")) << j.dump();
  EXPECT_EQ(calls(peer), 0);
  // The refused call never reached the peer, yet the decision is in the audit log under the tool's
  // policy name, without the "peer_" prefix.
  EXPECT_EQ(entries("mcp.peer.echo"), 1);

  rule("notes", 1, R"(tool == "mcp.peer.write_note")", "allow");
  // The listed name and the bare name lead to the same tool and the same rule, so the two rounds
  // add two audit entries under one name and two calls on the peer.
  for (std::string name : {"peer_write_note", "write_note"}) {
    auto [s2, r] = mcpCall("peer", name, R"({"text":"x"})");
    ASSERT_EQ(s2, 200) << r.dump();
    // "result" holds the server's whole JSON-RPC reply as text, so it has to be parsed a second
    // time.
    auto reply = json::parse(r["result"].get<std::string>());
    EXPECT_EQ(reply["id"], 1);
    EXPECT_EQ(reply["result"]["content"][0]["text"], "noted: x");
  }
  EXPECT_EQ(entries("mcp.peer.write_note"), 2);
  EXPECT_EQ(calls(peer), 2);

  // A tool error fails validation.
  rule("fail", 1, R"(tool == "mcp.peer.fail")", "allow");
  auto [s3, f] = mcpCall("peer", "fail", "");
  // The rule lets this call through and the tool itself fails, which is a 502, unlike the 200 of a
  // policy refusal. The empty argument string is accepted.
  EXPECT_EQ(s3, 502);
  EXPECT_TRUE(f["error"].get<std::string>().starts_with("MCP tool failed: ")) << f.dump();
}

TEST_P(GatewayMCPTest, AnAskedWriteWaitsForThePerson) {
  rule("ask notes", 1, R"(tool in ["mcp.peer.write_note"])", "ask");
  // The request returns only once the ask is settled, so it needs its own thread while this one
  // plays the person. If a check below ends the test early, the future's destructor still waits
  // for the call to finish.
  auto pending = std::async(std::launch::async, [&] { return mcpCall("peer", "write_note", R"({"text":"y"})"); });
  std::string askID;
  for (int i = 0; i < 200 && askID.empty(); i++) {
    // Two layers are unwrapped: the query may fail, and it may succeed with no row yet. Both mean
    // trying again in 10 ms.
    if (auto id = db->ScanValue<std::string>(ctx, "SELECT id FROM asks WHERE status = 'open'"); id && *id) askID = **id;
    else std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(askID.empty());
  // The waiting call is parked: the watcher holds it, no thread of its own.
  for (int i = 0; i < 500 && handler->heldCalls() == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(handler->heldCalls(), 1u);
  auto ask = db->Get<domain::Ask>(ctx, {askID}).value().value();
  EXPECT_EQ(ask.Question, R"(Allow peer write_note? {"text":"y"} The policy routes this to a person: matched policy "ask notes")");
  // The answer has to be in the row before the signal below, since the signal carries only the
  // ask's id and the woken call needs the stored answer.
  ASSERT_TRUE(db->UpdateColumns<domain::Ask>(
      ctx, {{"status", "answered"}, {"answer", "allow_always"}, {"answered_by", "u1"}, {"answered_at", base::Time::Now()}},
      "WHERE id = ?", {askID}));
  SignalAskAnswered(askID);
  auto [st, j] = pending.get();
  EXPECT_EQ(st, 200) << j.dump();
  EXPECT_TRUE(j.contains("result"));
  // "allow_always" does two things: it lets this call through and leaves a rule named after the
  // tool. The audit log still holds one entry for the call, not one for the ask and one for the
  // answer.
  EXPECT_EQ(db->Count<domain::PolicyRule>(ctx, "WHERE name = ?", {"always allow mcp.peer.write_note"}).value(), 1);
  EXPECT_EQ(entries("mcp.peer.write_note"), 1);
}

TEST_P(GatewayMCPTest, AStepRunAtItsOpenAskLimitIsRefusedAtOnce) {
  rule("ask notes", 1, R"(tool in ["mcp.peer.write_note"])", "ask");
  // Fills the step run's allowance with open asks written straight to the table, so the next call
  // that needs a person is the first one over the limit.
  for (int64_t i = 0; i < kMaxOpenAsksPerStepRun; i++) {
    domain::Ask a{.ID = "held-" + std::to_string(i), .StepRunID = "sr1", .Question = "q", .Kind = "policy",
                  .Status = "open"};
    ASSERT_TRUE(db->Insert(ctx, a));
  }
  auto t0 = std::chrono::steady_clock::now();
  auto [st, j] = mcpCall("peer", "write_note", R"({"text":"z"})");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "no wait for a person";
  EXPECT_EQ(st, 200) << j.dump();
  EXPECT_NE(j["error"].get<std::string>().find(kTooManyAsks), std::string::npos) << j.dump();
  // The count has not moved, so the refused call left no ask of its own behind.
  EXPECT_EQ(db->Count<domain::Ask>(ctx, "WHERE step_run_id = ?", {"sr1"}).value(), kMaxOpenAsksPerStepRun);
  EXPECT_EQ(calls(peer), 0);
}

TEST_P(GatewayMCPTest, ArgumentsThatAreNotJSONAreRefusedBeforeAnyAsk) {
  // With an "ask" rule in place, a call that got as far as the policy would open an ask and wait,
  // so the quick reply and the empty tables show that the arguments are checked first.
  rule("ask notes", 1, R"(tool in ["mcp.peer.write_note"])", "ask");
  for (std::string args : {"{not json", "[1,", "\"open"}) {
    auto t0 = std::chrono::steady_clock::now();
    auto [st, j] = mcpCall("peer", "write_note", args);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << args;
    EXPECT_EQ(st, 200) << j.dump();
    // All three shapes, a broken object, an unclosed list and an unclosed string, end in the same
    // message.
    EXPECT_EQ(j["error"], "not allowed to write_note on Peer: arguments are not valid JSON") << args;
  }
  EXPECT_EQ(db->Count<domain::Ask>(ctx).value(), 0);
  EXPECT_EQ(entries("mcp.peer.write_note"), 0) << "nothing was judged";
  EXPECT_EQ(calls(peer), 0);
}

TEST_P(GatewayMCPTest, GrantedServerCalls) {
  std::string url = granted.BaseURL() + "/mcp";
  // A granted server has no short name, so its full address is part of the policy name: "mcp.",
  // the address, then ".echo".
  rule("granted", 1, "tool == \"mcp." + url + ".echo\"", "allow");
  auto [st, j] = mcpCall(url, "echo", R"({"message":"g"})");
  ASSERT_EQ(st, 200) << j.dump();
  EXPECT_EQ(json::parse(j["result"].get<std::string>())["result"]["content"][0]["text"], "Echo: g");
  EXPECT_EQ(entries("mcp." + url + ".echo"), 1);
  EXPECT_EQ(calls(granted), 1);

  // Calls that end without a result, each with its own status. Broken arguments for a granted
  // server give a 500, where an organisation server answers 200 with a refusal. "github" is
  // reported like an unknown name because this handler has no GitHub connection.
  struct Case {
    std::string server, tool, args;
    int status;
    std::string error;
  } cases[] = {
      {url, "echo", "{not json", 500, "failed to construct mcp request"},
      {moved.BaseURL() + "/mcp", "echo", "{}", 0, ""},  // filled below: denied by default asks? see rule
      {"stdio:run-me", "x", "", 501, "only http/https mcp servers are supported by the gateway invocation proxy"},
      {"github", "x", "", 403, "mcp server \"github\" not granted"},
      {"nowhere", "x", "", 403, "mcp server \"nowhere\" not granted"},
  };
  rule("moved", 1, "tool == \"mcp." + moved.BaseURL() + "/mcp.echo\"", "allow");
  // Completes the row for the redirecting server, which the rule above allows: its 302 is reported
  // as a 502 and not followed.
  cases[1].status = 502;
  cases[1].error = "mcp server returned status 302";
  for (const auto& tc : cases) {
    auto [s, r] = mcpCall(tc.server, tc.tool, tc.args);
    EXPECT_EQ(s, tc.status) << tc.server << " " << r.dump();
    EXPECT_EQ(r["error"], tc.error) << tc.server;
  }
  EXPECT_EQ(calls(granted), 1) << "bad arguments never reach the server";

  // An event-stream reply is taken when its event ends, the stream left open.
  auto streamer = standins::MCPPeer().NewSession(
      {{"replies", json::array({json{{"hang", true},
                                     {"headers", {{"Content-Type", "text/event-stream"}}},
                                     {"chunks", {"data: {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n\n",
                                                 "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[]}}\n\n"}}}})}});
  // The grant is changed in the database while the handler stays the same, so the call below also
  // shows that the grant is read afresh and not kept from earlier calls.
  auto grant = db->Get<domain::Grant>(ctx, {"g1"}).value().value();
  grant.MCPServers.push_back(streamer.BaseURL() + "/mcp");
  ASSERT_TRUE(db->Update(ctx, grant));
  rule("streamer", 1, "tool == \"mcp." + streamer.BaseURL() + "/mcp.echo\"", "allow");
  auto started = std::chrono::steady_clock::now();
  // The first event has id 1 but also a "method", so it is a request from the server and not the
  // reply. The gateway has to pass over it and take the second event, which holds a result.
  auto [ss, sr] = mcpCall(streamer.BaseURL() + "/mcp", "echo", "{}");
  EXPECT_EQ(ss, 200) << sr.dump();
  // The server never closes the stream, so a gateway that read to the end of the body would hang
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto sent = streamer.Requests()[0];
  EXPECT_EQ(sent["headers"]["accept"], "application/json, text/event-stream");
  // "args" is an object here and not a string, so the body is refused before any server is looked
  // up by name.
  EXPECT_EQ(call("POST", "/mcp/call", R"({"server":"peer","tool":"echo","args":{"a":1}})").second["error"],
            "invalid payload");
}

TEST_P(GatewayMCPTest, AGuardedGrantDialsNoBlockedAddress) {
  handler->WithMCP(nullptr, mcps, {.GuardGrants = true});
  std::string url = granted.BaseURL() + "/mcp";
  rule("granted", 1, "tool == \"mcp." + url + ".echo\"", "allow");
  auto [st, j] = mcpCall(url, "echo", R"({"message":"g"})");
  EXPECT_EQ(st, 502);
  EXPECT_EQ(j["error"], "failed to invoke mcp server: 127.0.0.1 resolves to 127.0.0.1, which is not reachable from an agent's browser");
  EXPECT_EQ(calls(granted), 0);
}

// The GitHub tools as the gateway sees them: one read tool whose runs are recorded.
class RecordingGitHub : public GitHubTools {
 public:
  std::vector<ConnectionToolDef> Defs() const override {
    return {{"github.read_file", "Reads a file.", {{"type", "object"}}, true}};
  }
  // The scope is the same whatever the arguments are, so a passport given for one call also fits
  // the next call of the same step run.
  base::Result<GitHubScope> ScopeFor(const std::string& tool, const nlohmann::json&) const override {
    if (tool != "github.read_file") return base::Failf("unknown GitHub tool {}", tool);
    return GitHubScope{.Action = "read", .Owner = "acme", .Repo = "app"};
  }
  std::string Describe(const GitHubScope& s) const override { return "Read files in " + s.Owner + "/" + s.Repo; }
  std::vector<std::string> Grantable(const GitHubScope& s) const override { return {s.String()}; }
  base::Result<ConnectionToolResult> Run(const base::Context&, const ConnectionToolCall& call) override {
    runs.push_back(call);
    // Marked untrusted, which makes the gateway put its warning about content written by other
    // people in front of the text.
    return ConnectionToolResult{.Decision = "allow", .Data = {{"text", "hello"}}, .Untrusted = true};
  }
  // No lock guards this list, so read it only after the call that fills it has returned.
  std::vector<ConnectionToolCall> runs;
};

class LinkedGitHub : public GitHubLinks {
 public:
  bool Ready() const override { return true; }
  std::vector<int64_t> List(const base::Context&, const std::string&, const std::string& user) override {
    // Only "u1", who created the seeded task, has a linked installation; any other user gets an
    // empty list.
    return user == "u1" ? std::vector<int64_t>{7} : std::vector<int64_t>{};
  }
};

TEST_P(GatewayMCPTest, GitHubCallsRunUnderAPassport) {
  // One keyring serves both the authorizer and the passport store, and the store records through
  // the authorizer. The fixture's handler was built without passports, so a new one replaces it
  // below.
  auto keys = std::make_shared<passport::Keyring>(db, creds::NewSealer(dir, nullptr, nullptr));
  auto passports = std::make_shared<passport::Store>(db, keys, nullptr);
  authz->WithPassports(keys, passports);
  passports->WithRecorder(authz.get());
  handler = std::make_unique<GatewayHandler>(authz, db, nullptr, nullptr, nullptr, passports, ChatAuthors{},
                                             GatewayOptions{.AskTimeout = 5s, .AskPoll = 50ms});
  auto github = std::make_shared<RecordingGitHub>();
  handler->WithMCP(nullptr, mcps).WithConnections(github, std::make_shared<LinkedGitHub>(), nullptr, nullptr);
  // The fixture's app had its routes registered by the handler just replaced, so this test sends
  // its requests through an app of its own and not through call().
  web::App fresh;
  auto gw = fresh.Group("/api/v1/gw", {middleware::StepTokenAuth(kStepSecret)});
  handler->RegisterRoutes(gw);
  auto token = middleware::GenerateStepToken(kStepSecret, "o1", "r1", "sr1", std::chrono::minutes(5)).value();
  // Unwraps both layers and returns the inner JSON-RPC reply. GitHub refusals arrive inside that
  // reply as tool errors, so the status is 200 even for a call that was turned down.
  auto post = [&](const std::string& tool, const std::string& args) {
    auto res = fresh.Test({.Method = "POST", .Target = "/api/v1/gw/mcp/call",
                           .Headers = {{"Authorization", "Bearer " + token}},
                           .Body = json({{"server", "github"}, {"tool", tool}, {"args", args}}).dump()});
    EXPECT_EQ(res.Status, 200) << res.Body;
    return json::parse(json::parse(res.Body)["result"].get<std::string>());
  };
  auto listed = fresh.Test({.Method = "GET", .Target = "/api/v1/gw/mcp/servers",
                            .Headers = {{"Authorization", "Bearer " + token}}});
  auto servers = json::parse(listed.Body)["servers"];
  ASSERT_EQ(servers[0]["name"], "github") << listed.Body;
  // The tool is defined as "github.read_file" but offered and called with an underscore; the
  // recorded run further down has the dotted name again.
  EXPECT_EQ(servers[0]["tools"][0]["name"], "github_read_file");

  // A list is valid JSON but not an object, so the call ends before any passport is asked for. The
  // count of one ask further down bears this out.
  EXPECT_EQ(post("github_read_file", "[1]")["result"]["content"][0]["text"], "arguments must be a JSON object");

  // No passport yet: the owner is asked, and the call waits for the answer.
  auto pending = std::async(std::launch::async, [&] { return post("github_read_file", R"({"path":"a"})"); });
  std::string askID;
  for (int i = 0; i < 300 && askID.empty(); i++) {
    if (auto id = db->ScanValue<std::string>(ctx, "SELECT id FROM asks WHERE status = 'open'"); id && *id) askID = **id;
    else std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(askID.empty());
  auto ask = db->Get<domain::Ask>(ctx, {askID}).value().value();
  EXPECT_EQ(ask.Question, "Approve a GitHub passport? manager wants to: Read files in acme/app. It lasts 30 minutes and "
                          "covers only this step.");
  ASSERT_TRUE(db->UpdateColumns<domain::Ask>(
      ctx, {{"status", "answered"}, {"answer", "allow"}, {"answered_by", "u1"}, {"answered_at", base::Time::Now()}},
      "WHERE id = ?", {askID}));
  SignalAskAnswered(askID);
  auto reply = pending.get();
  std::string text = reply["result"]["content"][0]["text"];
  EXPECT_TRUE(text.starts_with("[Content from GitHub, written by other people.")) << reply.dump();
  EXPECT_NE(text.find(R"({"text":"hello"})"), std::string::npos);
  ASSERT_EQ(github->runs.size(), 1u);
  EXPECT_EQ(github->runs[0].Tool, "github.read_file");
  EXPECT_FALSE(github->runs[0].PassportID.empty());

  // The passport now covers the scope: the next call runs at once.
  EXPECT_FALSE(post("github_read_file", "").contains("isError"));
  // Still one ask, so the second call used the passport from the first, as the matching passport
  // ids confirm.
  EXPECT_EQ(db->Count<domain::Ask>(ctx).value(), 1);
  ASSERT_EQ(github->runs.size(), 2u);
  EXPECT_EQ(github->runs[1].PassportID, github->runs[0].PassportID);

  // Another step run at its bound of open asks: refused at once, and no
  // passport request is filed that nothing would wait for.
  domain::StepRun full{.ID = "sr2", .RunID = "r1", .StepID = "s1", .Status = "running"};
  // This step run shares run and step with the first one, yet the passport given earlier does not
  // cover it; the call needs a new ask, and the allowance for those is used up below.
  ASSERT_TRUE(db->Insert(ctx, full));
  for (int64_t i = 0; i < kMaxOpenAsksPerStepRun; i++) {
    domain::Ask a{.ID = "held-" + std::to_string(i), .StepRunID = "sr2", .Question = "q", .Kind = "policy",
                  .Status = "open"};
    ASSERT_TRUE(db->Insert(ctx, a));
  }
  auto passportsBefore = db->Count<domain::Passport>(ctx).value();
  auto fullToken = middleware::GenerateStepToken(kStepSecret, "o1", "r1", "sr2", std::chrono::minutes(5)).value();
  auto t0 = std::chrono::steady_clock::now();
  auto res = fresh.Test({.Method = "POST", .Target = "/api/v1/gw/mcp/call",
                         .Headers = {{"Authorization", "Bearer " + fullToken}},
                         .Body = json({{"server", "github"}, {"tool", "github_read_file"}, {"args", "{}"}}).dump()});
  // This handler waits up to five seconds for an answer, so anything under two means that it did
  // not wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_EQ(res.Status, 200) << res.Body;
  auto refused = json::parse(json::parse(res.Body)["result"].get<std::string>());
  EXPECT_EQ(refused["result"]["isError"], true);
  EXPECT_EQ(refused["result"]["content"][0]["text"], std::string("GitHub access was not granted: ") + kTooManyAsks);
  EXPECT_EQ(db->Count<domain::Passport>(ctx).value(), passportsBefore);
  EXPECT_EQ(db->Count<domain::Ask>(ctx, "WHERE step_run_id = ?", {"sr2"}).value(), kMaxOpenAsksPerStepRun);
  EXPECT_EQ(github->runs.size(), 2u);
}

TEST_P(GatewayMCPTest, TheWorkspaceServiceActsForTheTasksCreator) {
  auto opened = testsupport::AuthStandin::Open();
  if (!opened) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << opened.error().What();
    GTEST_SKIP() << opened.error().What();
  }
  auto& auth = *opened;
  std::string session;  // nobody is signed in yet
  auto ws = standins::WorkspaceMCP().NewSession({{"auth_url", auth.BaseURL()}});
  // The token function reads the session variable by reference at each use, so the empty string
  // stands for a creator who is not signed in.
  auto client = quibra::NewClient(auth.BaseURL(), ws.BaseURL() + "/mcp", db,
                                  std::make_shared<quendel::TokenFunc>([&session] { return session; }), nullptr);
  client->WithDataDir(dir);
  handler->WithMCP(client, mcps);

  // Not connected: left out of the listing without a word.
  auto [st, j] = call("GET", "/mcp/servers", "");
  ASSERT_EQ(st, 200);
  EXPECT_EQ(j["servers"][0]["name"], "peer");

  // Minted for the creator of the task in the task's organisation, since the gateway uses the
  // workspace service on that person's behalf.
  session = auth.Mint({{"sub", "u1"}, {"org_id", "o1"}});
  client = quibra::NewClient(auth.BaseURL(), ws.BaseURL() + "/mcp", db,
                             std::make_shared<quendel::TokenFunc>([&session] { return session; }), nullptr);
  client->WithDataDir(dir);
  handler->WithMCP(client, mcps);
  auto listed = call("GET", "/mcp/servers", "").second;
  ASSERT_EQ(listed["servers"][0]["name"], "quibra") << listed.dump();
  EXPECT_EQ(listed["servers"][0]["tools"][0]["name"], "search_docs");

  // A read runs unjudged; a write goes to the policy.
  auto [s1, r1] = mcpCall("quibra", "search_docs", R"({"query":"q"})");
  ASSERT_EQ(s1, 200) << r1.dump();
  // No audit entry at all, because a read on the workspace service does not go through the policy.
  // The write below is judged, and its policy name has no "mcp." in front.
  EXPECT_EQ(entries("quibra.search_docs"), 0);
  rule("no docs", 1, R"(tool == "quibra.create_doc")", "deny");
  auto [s2, r2] = mcpCall("quibra", "create_doc", R"({"title":"t"})");
  EXPECT_EQ(s2, 200);
  EXPECT_TRUE(r2["error"].get<std::string>().starts_with("not allowed to create_doc in Pravik: ")) << r2.dump();
  EXPECT_EQ(entries("quibra.create_doc"), 1);

  // Switched off for the creator, "quibra" falls through to the other sources.
  ASSERT_TRUE(client->SetEnabledFor(ctx, "o1", "u1", false));
  // Once switched off, the name is looked up among the other servers and gets the same message as
  // a name nobody granted.
  EXPECT_EQ(mcpCall("quibra", "search_docs", "").second["error"], "mcp server \"quibra\" not granted");
}

// GoogleTest runs a parameterised suite only when it is instantiated, so the tests above depend on
// this line.
MURVO_DB_TEST_SUITE(GatewayMCPTest);

}  // namespace
}  // namespace murvo::handlers
