#include "internal/integrations/mcphttp/mcphttp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/base/context.hpp"
#include "tests/standins/standins.hpp"

namespace murvo::mcphttp {
namespace {

using nlohmann::json;

std::string URLOf(const standins::Session& s) { return s.BaseURL() + "/mcp"; }

json Counts(const standins::Session& s) { return s.Control("/counts"); }

// The MCP requests a session saw, as (method, header "mcp-session-id" or "", body).
std::vector<json> MCPRequests(const standins::Session& s) {
  // The recorded order is kept, so index 0 is the initialize request, 1 the initialized
  // notification and 2 the first call. The tests below index by these positions.
  std::vector<json> out;
  for (const auto& r : s.Requests()) {
    if (r["path"] == "/mcp") out.push_back(r);
  }
  return out;
}

// Runs the same handshake, tool list and tool call for each way the server can reply, with and
// without a session id, and expects the caller to notice no difference.
TEST(MCPHTTPTest, SessionsAgainstTheSDKServerInEveryReplyForm) {
  struct Case {
    const char* name;
    json options;
    bool sessionID;
  } cases[] = {
      {"event streams with session ids", {}, true},
      {"JSON bodies with session ids", {{"json", true}}, true},
      {"event streams, stateless", {{"stateless", true}}, false},
      {"JSON bodies, stateless", {{"json", true}, {"stateless", true}}, false},
      {"a notification and a ping before the reply", {{"chatter", true}}, true},
  };
  // The client is shared by the rows while each row gets its own peer session, so a session has to
  // work after earlier ones were closed on the same client.
  Client mcp;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto peer = standins::MCPPeer().NewSession(tc.options);
    // The extra header stands for caller configuration. The loop below expects it on each request
    // of the session, including the closing DELETE.
    auto s = mcp.Open(base::Background(), URLOf(peer), {{"X-Tenant", "t1"}});
    ASSERT_TRUE(s) << s.error().What();
    // The session takes over the id the server assigned in its initialize reply; a stateless
    // server assigns none and the header stays absent.
    EXPECT_EQ(s->Headers().contains("Mcp-Session-Id"), tc.sessionID);
    auto list = s->Call(base::Background(), "tools/list", json::object());
    ASSERT_TRUE(list) << list.error().What();
    auto tools = json::parse(*list)["result"]["tools"];
    ASSERT_GE(tools.size(), 3u);
    EXPECT_EQ(tools[0]["name"], "echo");
    EXPECT_EQ(tools[0]["annotations"]["readOnlyHint"], true);
    auto call = s->Call(base::Background(), "tools/call", {{"name", "echo"}, {"arguments", {{"message", "hi"}}}});
    ASSERT_TRUE(call) << call.error().What();
    auto reply = json::parse(*call);
    // On the wire this call had id 3, after initialize with 1 and the list with 2. The caller
    // still sees 1, because the client rewrites the id of the reply.
    EXPECT_EQ(reply["id"], 1);
    EXPECT_EQ(reply["result"]["content"][0]["text"], "Echo: hi");
    s->Close(base::Background());
    // Close may return before the DELETE has gone out. Without Drain the count below could still
    // be 4 instead of 5, and the server could still report an open session.
    mcp.Drain();

    auto reqs = MCPRequests(peer);
    // initialize, initialized, list, call, and the DELETE of a stateful session.
    ASSERT_EQ(reqs.size(), tc.sessionID ? 5u : 4u);
    EXPECT_EQ(reqs[0]["body"]["id"], 1);
    EXPECT_EQ(reqs[0]["body"]["params"]["protocolVersion"], "2025-03-26");
    EXPECT_EQ(reqs[0]["body"]["params"]["clientInfo"], json({{"name", "murvo"}, {"version", "0.1"}}));
    // No id exists before the server has answered initialize, so the first request cannot carry
    // one.
    EXPECT_FALSE(reqs[0]["headers"].contains("mcp-session-id"));
    // The initialized message is a notification and takes no id, which is why the numbering goes
    // on with 2 at index 2.
    EXPECT_FALSE(reqs[1]["body"].contains("id"));
    EXPECT_EQ(reqs[2]["body"]["id"], 2);
    EXPECT_EQ(reqs[3]["body"]["id"], 3);
    for (size_t i = 0; i < reqs.size(); i++) {
      EXPECT_EQ(reqs[i]["headers"]["x-tenant"], "t1");
      // The first request was checked above; from the second on, the session header must be
      // present exactly when the server assigned an id.
      if (i == 0) continue;
      EXPECT_EQ(reqs[i]["headers"].contains("mcp-session-id"), tc.sessionID) << i;
      if (tc.sessionID) {
        EXPECT_EQ(reqs[i]["headers"]["mcp-session-id"], s->Headers().at("Mcp-Session-Id"));
      }
    }
    if (tc.sessionID) {
      EXPECT_EQ(reqs.back()["method"], "DELETE");
    }
    // The server ends each reply's stream behind the reply, so the whole
    // session rides one connection.
    for (size_t i = 1; i < reqs.size(); i++) EXPECT_EQ(reqs[i]["port"], reqs[0]["port"]) << i;
    // The server's own count confirms that the DELETE took effect and was not merely sent.
    EXPECT_EQ(Counts(peer)["open_sessions"], 0);
  }
}

// Opens, uses and closes 50 sessions one after another on one client. The server must end up with
// 50 calls and no open session, so no background DELETE may get lost.
TEST(MCPHTTPTest, ManySessionsLeaveNoneOpen) {
  Client mcp;
  auto peer = standins::MCPPeer().NewSession();
  for (int i = 0; i < 50; i++) {
    auto s = mcp.Open(base::Background(), URLOf(peer), {});
    ASSERT_TRUE(s) << s.error().What();
    ASSERT_TRUE(s->Call(base::Background(), "tools/call", {{"name", "echo"}, {"arguments", {{"message", "x"}}}}));
    s->Close(base::Background());
  }
  // The DELETEs run behind the loop, so the counts are meaningful only after this wait.
  mcp.Drain();
  auto c = Counts(peer);
  EXPECT_EQ(c["open_sessions"], 0);
  EXPECT_EQ(c["calls"], 50);
}

// Builds one scripted reply for the peer's "replies" option. Replies are handed out in request
// order, so the position in the list decides which step of the handshake a reply belongs to.
json Raw(int status, std::string body, json headers = {{"Content-Type", "application/json"}}) {
  return {{"status", status}, {"headers", headers}, {"body", body}};
}

// Each row scripts the replies to a handshake and one call, and names either the reply the caller
// gets or the exact error text. A row with a single reply is one where Open itself fails.
TEST(MCPHTTPTest, RepliesAndFailuresOfARawServer) {
  // The charset parameter is there on purpose: the client has to recognise an event stream by its
  // media type and ignore what follows the semicolon.
  const std::string sse = "text/event-stream; charset=utf-8";
  const std::string okInit = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  struct Case {
    const char* name;
    json replies;  // initialize, initialized, call
    std::string want;     // the call's reply, or
    std::string wantErr;  // the error (of Open when the first reply fails)
  } cases[] = {
      {"initialize accepted without a body", {Raw(202, ""), Raw(202, ""), Raw(200, R"({"jsonrpc":"2.0","id":2,"result":{}})")},
       R"({"jsonrpc":"2.0","id":1,"result":{}})", ""},
      {"a reply id 7 comes back as 1", {Raw(200, okInit), Raw(202, ""), Raw(200, R"({"jsonrpc":"2.0","id":7,"result":{"a":1}})")},
       R"({"jsonrpc":"2.0","id":1,"result":{"a":1}})", ""},
      {"a JSON-RPC error travels in the bytes",
       {Raw(200, okInit), Raw(202, ""), Raw(200, R"({"jsonrpc":"2.0","id":2,"error":{"code":-1,"message":"m"}})")},
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"m"}})", ""},
      {"null reply", {Raw(200, okInit), Raw(202, ""), Raw(200, "null")}, "", "MCP server sent unreadable JSON for tools/call"},
      {"array reply", {Raw(200, okInit), Raw(202, ""), Raw(200, "[1]")}, "", "MCP server sent unreadable JSON for tools/call"},
      {"string reply", {Raw(200, okInit), Raw(202, ""), Raw(200, "\"x\"")}, "", "MCP server sent unreadable JSON for tools/call"},
      {"call answered 202", {Raw(200, okInit), Raw(202, ""), Raw(202, "")}, "", "MCP server sent no response to tools/call"},
      {"call answered 204", {Raw(200, okInit), Raw(202, ""), Raw(204, "")}, "", "MCP server sent no response to tools/call"},
      {"401", {Raw(401, "no")}, "", "the MCP server rejected the credentials"},
      {"403", {Raw(403, "no")}, "", "the MCP server rejected the credentials"},
      {"a redirect is not followed", {json{{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/"}}}, {"body", " moved "}}},
       "", "MCP server returned 302: moved"},
      {"500 quotes 300 bytes", {Raw(500, std::string(1000, 'e'))}, "", "MCP server returned 500: " + std::string(300, 'e') + "…"},
      {"initialize refused by JSON-RPC", {Raw(200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600}})")}, "",
       R"(initialize: MCP error: {"code":-32600})"},
      {"the reply behind a notification, a ping and a null id",
       {Raw(200, okInit), Raw(202, ""),
        Raw(200,
            "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n"
            ": comment\ndata: {\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"ping\"}\n\n"
            "data: {\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}\n\n"
            "data:{\"jsonrpc\":\"2.0\",\r\ndata: \"id\":2,\"result\":{\"ok\":true}}\r\n\r\n",
            {{"Content-Type", sse}})},
       R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})", ""},
      {"a stream ending right after the data line", {Raw(200, okInit), Raw(202, ""), Raw(200, "data: {\"id\":2,\"result\":{}}", {{"Content-Type", sse}})},
       R"({"id":1,"result":{}})", ""},
      {"a stream without a reply", {Raw(200, okInit), Raw(202, ""), Raw(200, "data: not json\n\n", {{"Content-Type", sse}})},
       "", "MCP stream ended without a response"},
  };
  Client mcp;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto peer = standins::MCPPeer().NewSession({{"replies", tc.replies}});
    auto s = mcp.Open(base::Background(), URLOf(peer), {});
    // With one scripted reply the failure belongs to initialize, so there is no session to call
    // and the row ends here.
    if (tc.replies.size() == 1) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().What(), tc.wantErr);
      continue;
    }
    ASSERT_TRUE(s) << s.error().What();
    auto r = s->Call(base::Background(), "tools/call", json::object());
    if (!tc.wantErr.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().What(), tc.wantErr);
      continue;
    }
    ASSERT_TRUE(r) << r.error().What();
    // Parsed values are compared, so key order and spacing of the reply do not matter.
    EXPECT_EQ(json::parse(*r), json::parse(tc.want));
    // The call went out with id 2 in each successful row, even where the server answered with 7;
    // the 1 in the expected replies comes from the client's rewriting.
    EXPECT_EQ(MCPRequests(peer)[2]["body"]["id"], 2);
  }
  // The sentinel is matched with base::Is, so a caller can tell a refusal of the credentials from
  // other failures without comparing message text.
  EXPECT_TRUE(base::Is(mcp.Open(base::Background(), URLOf(standins::MCPPeer().NewSession({{"replies", {Raw(401, "")}}})), {})
                           .error(),
                       ErrUnauthorized));
}

// The configured name is in lower case, so the match against the default Accept header has to
// ignore case. Content-Type is not configured and keeps its default.
TEST(MCPHTTPTest, AConfiguredAcceptReplacesTheDefault) {
  Client mcp;
  auto peer = standins::MCPPeer().NewSession(
      {{"replies", {Raw(200, R"({"jsonrpc":"2.0","id":1,"result":{}})"), Raw(202, ""), Raw(200, R"({"id":2,"result":{}})")}}});
  auto s = mcp.Open(base::Background(), URLOf(peer), {{"accept", "application/json"}});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Call(base::Background(), "x", json::object()));
  auto reqs = MCPRequests(peer);
  // The scripted server assigns no session id and the session is not closed before this point, so
  // there are three requests and no DELETE.
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r["headers"]["accept"], "application/json");
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
  }
}

// The peer sends a notification, then the reply, and then leaves the stream open. A client that
// read to the end of the stream would hang here, while one that stops at the reply returns well
// within the 5 seconds.
TEST(MCPHTTPTest, AnEventStreamReplyIsReturnedBeforeTheStreamEnds) {
  Client mcp;
  auto peer = standins::MCPPeer().NewSession(
      {{"replies",
        {Raw(200, R"({"jsonrpc":"2.0","id":1,"result":{}})"), Raw(202, ""),
         json{{"hang", true},
              {"headers", {{"Content-Type", "text/event-stream"}}},
              {"chunks", {"data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n", "data: {\"id\":2,\"result\":{}}\n\n"}}}}}});
  auto s = mcp.Open(base::Background(), URLOf(peer), {});
  ASSERT_TRUE(s);
  auto start = std::chrono::steady_clock::now();
  auto r = s->Call(base::Background(), "tools/call", json::object());
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(MCPHTTPTest, ASessionIsEndedBehindItsCallerAndAShutdownWaitsForNoServer) {
  // The server never answers the session's DELETE.
  const json sid = {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-1"}};
  auto peer = standins::MCPPeer().NewSession(
      {{"replies",
        {Raw(200, R"({"jsonrpc":"2.0","id":1,"result":{}})", sid), Raw(202, ""),
         Raw(200, R"({"jsonrpc":"2.0","id":2,"result":{}})"), json{{"hang", true}}}}});
  // Held in an optional so that reset() can run the destructor at a chosen moment and the shutdown
  // can be timed.
  std::optional<Client> mcp(std::in_place);
  auto s = mcp->Open(base::Background(), URLOf(peer), {});
  ASSERT_TRUE(s) << s.error().What();
  ASSERT_TRUE(s->Call(base::Background(), "tools/call", json::object()));
  auto start = std::chrono::steady_clock::now();
  s->Close(base::Background());
  auto closing = std::chrono::steady_clock::now() - start;
  // The DELETE reaches the server, whose answer never comes.
  for (int i = 0; i < 200 && MCPRequests(peer).size() < 4; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  auto reqs = MCPRequests(peer);
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3]["method"], "DELETE");
  EXPECT_EQ(reqs[3]["headers"]["mcp-session-id"], "s-1");
  start = std::chrono::steady_clock::now();
  // Destroying the client waits a limited time for requests still in flight. The bounds below
  // expect about 2 seconds, with 100 ms of slack at the lower end.
  mcp.reset();
  auto shutdown = std::chrono::steady_clock::now() - start;
  EXPECT_LT(closing, std::chrono::seconds(1)) << "Close waited for the server";
  // Past the last 2 s the DELETE in flight is given up, not its 30 s.
  EXPECT_GE(shutdown, std::chrono::milliseconds(1900));
  EXPECT_LT(shutdown, std::chrono::seconds(10));
}

// The server hangs on initialize, so Open has to fail by its own 500 ms limit. Only the start of
// the message is checked, since the rest is the transport's wording.
TEST(MCPHTTPTest, ASilentServerIsGivenUpAfterTheTimeOut) {
  Client mcp({.Timeout = std::chrono::milliseconds(500)});
  auto peer = standins::MCPPeer().NewSession({{"replies", {json{{"hang", true}}}}});
  auto s = mcp.Open(base::Background(), URLOf(peer), {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().What().starts_with("MCP server unavailable: ")) << s.error().What();
}

// A guarded client must refuse loopback both as a literal address and as a name that resolves to
// it.
TEST(MCPHTTPTest, AGuardedClientDialsNoBlockedAddress) {
  Client guarded({.Guarded = true});
  auto peer = standins::MCPPeer().NewSession();
  std::string port = peer.BaseURL().substr(peer.BaseURL().rfind(':') + 1);
  port = port.substr(0, port.find('/'));
  std::string path = peer.BaseURL().substr(peer.BaseURL().find('/', 8)) + "/mcp";
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto s = guarded.Open(base::Background(), "http://" + host + ":" + port + path, {});
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().What().starts_with("MCP server unavailable: " + host + " resolves to "));
    EXPECT_TRUE(s.error().What().ends_with(", which is not reachable from an agent's browser")) << s.error().What();
  }
  // The refusal has to come before any request is sent, so the peer has recorded nothing.
  EXPECT_TRUE(MCPRequests(peer).empty());
  // Unguarded, the same server answers.
  Client plain;
  EXPECT_TRUE(plain.Open(base::Background(), URLOf(peer), {}));
}

TEST(MCPHTTPTest, ResponseFromEventsEdgeCases) {
  // The first message with an id and no method is taken as the reply, and the later one with id 4
  // is not looked at.
  EXPECT_EQ(*ResponseFromEvents("data: {\"id\":3}\n\ndata: {\"id\":4}\n\n"), "{\"id\":3}");
  // A message with a method is a request from the server even though it has an id, so it does not
  // count as a reply.
  EXPECT_EQ(ResponseFromEvents("data: {\"method\":\"x\",\"id\":1}\n\n").error().What(),
            "MCP stream ended without a response");
  // A single line longer than kMaxReplyBytes is an error of its own, distinct from a stream that
  // ended without a reply.
  EXPECT_EQ(ResponseFromEvents("data: " + std::string(kMaxReplyBytes + 10, 'x')).error().What(),
            "bufio.Scanner: token too long");
  EXPECT_EQ(Truncate("  short  "), "short");
  EXPECT_EQ(rpcError(std::string(R"({"error":{"code":1}})"))->What(), "MCP error: {\"code\":1}");
}

}  // namespace
}  // namespace murvo::mcphttp
