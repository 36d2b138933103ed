/*
 * Tests the event routes three ways: history pages through the app in memory, websocket streams
 * from a server on a loopback port, and raw sockets for handshakes and frames a client library
 * would not send. A stream test mints a token, serves an app whose handler shares a hub with the
 * test, opens clients and publishes on that hub directly. The server takes a socket up only after
 * its 101 has gone out, so tests poll for the subscriber or socket count before relying on it. The
 * app, hub and handler are declared before the ServedHub, so the serving thread is joined before
 * they are destroyed.
 */
#include "internal/handlers/events.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include "pkg/base/result.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/ws_clients.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "tests/support/auth_standin.hpp"
#include "internal/domain/migrate.hpp"
#include "internal/handlers/roster.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::handlers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::WsClients;

// A server on a loopback port, serving until the test ends.
class ServedHub {
 public:
  // Port "0" lets the system pick a free one. The listener is bound before the thread starts, so
  // the port is known and clients can connect as soon as the constructor returns.
  explicit ServedHub(web::App& app) : app_(app) {
    auto ln = web::Listen("127.0.0.1", "0");
    EXPECT_TRUE(ln) << ln.error().What();
    port_ = ln->Port();
    // The listener is moved into the lambda, which is mutable so that it can be moved on into
    // Serve. Serve keeps this thread busy until Shutdown.
    thread_ = std::thread([this, l = std::move(*ln)]() mutable { (void)app_.Serve(std::move(l)); });
  }
  ~ServedHub() {
    (void)app_.Shutdown();
    // Only Shutdown makes Serve return, so joining before it would wait forever.
    thread_.join();
  }
  std::string WS(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(port_) + path; }
  std::string HTTP(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Port() const { return port_; }

 private:
  // Borrowed, so the app must outlive this object.
  web::App& app_;
  int port_ = 0;
  std::thread thread_;
};

// Polls cond for up to 10 s.
template <typename F>
bool Eventually(F cond) {
  // 1000 tries with 10 ms between them make the 10 s.
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look, for a condition that came true during the last sleep.
  return cond();
}

// A macro because FAIL and GTEST_SKIP return from the function they stand in, which has to be the
// test itself. With CI set to "true" a missing node fails the test, so the stream tests cannot
// drop out there unnoticed.
#define MURVO_REQUIRE_NODE()                                             \
  if (!testsupport::HaveNode()) {                                            \
    const char* ci = std::getenv("CI");                                  \
    if (ci && std::string(ci) == "true") FAIL() << "node is not installed"; \
    GTEST_SKIP() << "node is not installed";                             \
  }

// The signed-in group of the server: the real sign-in over the stand-in's keys.
struct SignedServer {
  // The connection limit lies well above the thousand sockets the fan-out test opens.
  web::App app{{.MaxConnections = 4096}};
  // Declared before the handler because members are initialised in this order and the handler is
  // built from the hub.
  events::HubPtr hub;
  EventsHandler handler;
  explicit SignedServer(const testsupport::AuthStandin& auth, events::HubOptions opts = {}, EventsOptions ev = {})
      : hub(events::NewHub(nullptr, opts)), handler(hub, nullptr, ev) {
    auto api = app.Group("/api/v1", {middleware::JWKSAuth({.JWKSURL = auth.JWKSURL(),
                                                           .Issuer = testsupport::AuthStandin::kIssuer,
                                                           .Logger = logger::Discard()})});
    handler.RegisterRoutes(api);
  }
};

// Fails every history read, to reach the route's 500 answer. Save drops the event, which the hub's
// own memory still holds.
class FailingStore : public events::Store {
 public:
  base::Result<std::vector<events::Event>> Recent(const std::string&, base::Time, int) override {
    return base::Fail(base::Error("database is gone"));
  }
  void Save(const events::Event&) override {}
};

// "/events/recent" through the stack in memory; the caller's organisation comes
// from a stand-in of the sign-in that sets the claims local.
TEST(EventRoutes, RecentPagesBackwards) {
  web::App app;
  auto hub = events::NewHub(nullptr);
  // The claims are set only when the header has a value, so a request without it reaches the
  // handler with no organisation and is answered 401.
  auto api = app.Group("/api/v1", {[](web::Ctx& c) {
                         if (std::string org = c.Get("X-Org"); !org.empty()) {
                           c.Locals("claims", middleware::Claims{.UserID = "u1", .OrgID = org});
                         }
                         c.Next();
                       }});
  EventsHandler handler(hub, nullptr);
  handler.RegisterRoutes(api);
  auto get = [&](const std::string& target, const std::string& org = "org-a") {
    web::TestRequest req{.Target = "/api/v1/events/recent" + target};
    if (!org.empty()) req.Headers.push_back({"X-Org", org});
    auto res = app.Test(req);
    // With exceptions turned off, a body that is not JSON becomes a discarded value and fails the
    // comparisons without throwing.
    return std::pair{res.Status, json::parse(res.Body, nullptr, false)};
  };
  // Each event is published with its own number, so the list of numbers shows both which events
  // came and in what order.
  auto payloads = [](const json& body) {
    std::vector<int> out;
    for (auto& e : body["events"]) out.push_back(e["payload"]["i"]);
    return out;
  };

  auto [st0, empty] = get("");
  EXPECT_EQ(st0, 200);
  EXPECT_TRUE(empty["events"].is_array());
  EXPECT_FALSE(empty.contains("has_more"));
  // Giving either parameter selects the paged form, which adds "has_more"; the bare form above
  // leaves it out.
  EXPECT_EQ(get("?limit=5").second, (json{{"events", json::array()}, {"has_more", false}}));

  hub->Publish("org-a", "n", {{"i", 0}});
  EXPECT_EQ(payloads(get("?limit=2").second), std::vector<int>{0});
  EXPECT_EQ(get("?limit=2").second["has_more"], false);
  hub->Publish("org-a", "n", {{"i", 1}});
  // "has_more" says that the page came back full: 2 events for a limit of 2 make it true even
  // though nothing older is stored.
  EXPECT_EQ(get("?limit=2").second["has_more"], true);  // exactly two stored
  hub->Publish("org-a", "n", {{"i", 2}});
  hub->Publish("org-b", "n", {{"i", 99}});

  auto [st, all] = get("");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(payloads(all), (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(all.contains("has_more"));
  EXPECT_EQ(all["events"][0]["org_id"], "org-a");
  EXPECT_EQ(all["events"][0]["type"], "n");

  auto [st2, page] = get("?limit=2");
  EXPECT_EQ(st2, 200);
  // A page takes the newest events but lists them oldest first, so a limit of 2 over 0, 1, 2 gives
  // 1, 2.
  EXPECT_EQ(payloads(page), (std::vector<int>{1, 2}));
  EXPECT_EQ(page["has_more"], true);
  // The next page: before the oldest event of this one.
  std::string oldest = page["events"][0]["ts"];
  // "before" excludes the event at that very time: event 1 is not repeated and only 0 is left. One
  // event is fewer than the limit of 2, so "has_more" is false.
  auto [st3, next] = get("?limit=2&before=" + oldest);
  EXPECT_EQ(st3, 200);
  EXPECT_EQ(payloads(next), std::vector<int>{0});
  EXPECT_EQ(next["has_more"], false);

  // Each of these falls back to 50: 500 is over 200, 0 and -3 are under 1, "abc" is no number and
  // "2x" has a letter left over. Had "2x" been read as 2, event 0 would be missing.
  for (const char* limit : {"500", "0", "abc", "-3", "2x"}) {
    auto [s, body] = get(std::string("?limit=") + limit);
    EXPECT_EQ(s, 200) << limit;
    EXPECT_EQ(payloads(body), (std::vector<int>{0, 1, 2})) << limit;
    EXPECT_EQ(body["has_more"], false) << limit;
  }
  // Parameters that are present but empty count as absent, so this is the bare form.
  EXPECT_EQ(get("?before=&limit=").second.contains("has_more"), false);

  // A date alone, another notation, a word and a time without an offset are all refused; the zone
  // is required.
  for (const char* before : {"2026-12-15", "15/12/2026 10:00", "yesterday", "2026-12-15T10:00:00"}) {
    auto [s, body] = get(std::string("?before=") + before);
    EXPECT_EQ(s, 400) << before;
    EXPECT_EQ(body["error"], "before must be an RFC 3339 time") << before;
  }
  EXPECT_EQ(get("?before=2030-01-02T03:04:05Z").first, 200);
  // The plus sign is written %2B because a bare one in a query is commonly read as a space.
  EXPECT_EQ(get("?before=2030-01-02T03:04:05.123%2B02:00").first, 200);

  auto [s401, b401] = get("", "");
  EXPECT_EQ(s401, 401);
  EXPECT_EQ(b401["error"], "unauthorized");

  // The store is swapped in after the events were published, so the hub still holds them in memory
  // while every history read fails.
  hub->SetStore(std::make_shared<FailingStore>());
  auto [s500, b500] = get("?limit=10");
  EXPECT_EQ(s500, 500);
  EXPECT_EQ(b500["error"], "could not read activity");
  EXPECT_EQ(payloads(get("").second), (std::vector<int>{0, 1, 2}));  // the simple form falls back to memory
}

TEST(EventRoutes, WebsocketRefusals) {
  MURVO_REQUIRE_NODE();
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  SignedServer srv(auth);
  ServedHub served(srv.app);
  std::string token = auth.Mint({{"sub", "u1"}, {"org_id", "org-a"}});

  // Plain GET with a good token: upgrade required.
  httpclient::Client http({.Timeout = 10s});
  httpclient::Request req{.Method = "GET", .URL = served.HTTP("/api/v1/events")};
  req.Header.Set("Authorization", "Bearer " + token);
  auto plain = http.Do(base::Background(), req);
  ASSERT_TRUE(plain) << plain.error().What();
  // The good token gets the request past the sign-in, so the 426 comes from the guard.
  EXPECT_EQ(plain->Status, 426);

  // The two 403 cases come from the guard, which compares org_id exactly, so ORG-A is another
  // organisation. The 401 cases are stopped by the sign-in: no real token, one that expired a
  // minute before it was minted, and none at all.
  struct Case {
    std::string path, token;
    int want;  // 0: opens
  } cases[] = {
      {"/api/v1/events", token, 0},
      {"/api/v1/events?org_id=org-a", token, 0},
      {"/api/v1/events?org_id=org-b", token, 403},
      {"/api/v1/events?org_id=ORG-A", token, 403},
      {"/api/v1/events", "not-a-token", 401},
      {"/api/v1/events", auth.Mint({{"sub", "u1"}, {"org_id", "org-a"}, {"ttl_seconds", -60}}), 401},
      {"/api/v1/events", "", 401},
  };
  for (const auto& c : cases) {
    auto crowd = WsClients::Start({.URL = served.WS(c.path), .Token = c.token});
    ASSERT_TRUE(crowd) << crowd.error().What();
    EXPECT_EQ((*crowd)->Refused(0), c.want) << c.path << " " << (*crowd)->Ready().dump();
    EXPECT_EQ((*crowd)->Opened(), c.want ? 0 : 1) << c.path;
  }
}

TEST(EventStream, OrganisationsSeeTheirOwnEventsAndAStalledClientHoldsNobody) {
  MURVO_REQUIRE_NODE();
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  // The queue limit of 1024 exceeds the 321 events organisation A gets, so no client is dropped
  // for a full queue. The stalled one can then leave only through its 3 s write timeout.
  SignedServer srv(auth, {.QueueLimit = 1024, .WriteTimeout = 3s});
  ServedHub served(srv.app);
  std::string token_a = auth.Mint({{"sub", "ua"}, {"org_id", "org-a"}});
  std::string token_b = auth.Mint({{"sub", "ub"}, {"org_id", "org-b"}});

  // Organisation A: client 0 stops reading once open; 1 and 2 read.
  auto crowd_a = WsClients::Start({.URL = served.WS("/api/v1/events"), .Token = token_a, .Count = 3, .Stall = 1});
  auto crowd_b = WsClients::Start({.URL = served.WS("/api/v1/events"), .Token = token_b, .Count = 1});
  ASSERT_TRUE(crowd_a && crowd_b);
  ASSERT_EQ((*crowd_a)->Opened(), 3);
  ASSERT_EQ((*crowd_b)->Opened(), 1);
  ASSERT_TRUE(Eventually([&] { return srv.hub->Subscribers("org-a") == 3 && srv.hub->Subscribers("org-b") == 1; }));

  // About 10 MB for A: more than the loopback socket buffers hold, so the
  // stalled client's writes block.
  const std::string filler(32 << 10, 'x');
  // 320 events with 32 KiB of filler make 10 MiB for A. B gets one with every fourth of them, 320
  // / 4 = 80, numbered i / 4 and so running from 0 to 79.
  constexpr int kA = 320, kB = 80;
  auto slowest = std::chrono::steady_clock::duration::zero();
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kA; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    srv.hub->Publish("org-a", "a.n", {{"i", i}, {"filler", filler}});
    if (i % 4 == 0) srv.hub->Publish("org-b", "b.n", {{"i", i / 4}});
    // Keeps the slowest round, which on every fourth turn covers both publishes.
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
  }
  auto publishing = std::chrono::steady_clock::now() - started;
  // The publisher never waits for a socket: the whole burst takes less than
  // one write timeout of the stalled client.
  EXPECT_LT(slowest, 1s);
  EXPECT_LT(publishing, 3s);

  auto a = (*crowd_a)->Wait(kA);
  auto b = (*crowd_b)->Wait(kB);
  ASSERT_TRUE(a && b);
  // Had the readers waited on the stalled client, each of the 320 events
  // would have cost them up to its 3 s write timeout; the bound leaves room
  // for a busy two-core machine (about 10 s seen there), not for that.
  auto delivered = std::chrono::steady_clock::now() - started;
  EXPECT_LT(delivered, 30s);
  // Starts at 1 because client 0 is the one that stopped reading.
  for (int c = 1; c <= 2; ++c) {
    const auto& msgs = (*a)["clients"][c]["messages"];
    ASSERT_EQ(msgs.size(), static_cast<size_t>(kA)) << "client " << c;
    for (int i = 0; i < kA; ++i) {
      auto e = json::parse(msgs[i].get<std::string>());
      ASSERT_EQ(e["org_id"], "org-a");
      ASSERT_EQ(e["type"], "a.n");
      // Matching the number to the position proves that nothing was lost, doubled or reordered.
      ASSERT_EQ(e["payload"]["i"], i) << "client " << c;
    }
  }
  const auto& bm = (*b)["clients"][0]["messages"];
  ASSERT_EQ(bm.size(), static_cast<size_t>(kB));
  for (int i = 0; i < kB; ++i) {
    auto e = json::parse(bm[i].get<std::string>());
    EXPECT_EQ(e["org_id"], "org-b");
    EXPECT_EQ(e["payload"]["i"], i);
  }

  // The stalled client is dropped within its write timeout; the others stay.
  EXPECT_TRUE(Eventually([&] { return srv.hub->Subscribers("org-a") == 2; }));
  EXPECT_EQ(srv.hub->Subscribers("org-b"), 1u);
  // One more event after the drop shows that the remaining readers are still subscribed and carry
  // on from where they were.
  srv.hub->Publish("org-a", "a.n", {{"i", kA}});
  auto after = (*crowd_a)->Wait(kA + 1);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["clients"][1]["messages"].size(), static_cast<size_t>(kA + 1));
}

// An agent made through the roster reaches its organisation's event stream.
TEST(EventStream, AgentCreatedReachesTheOrganisation) {
  MURVO_REQUIRE_NODE();
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  auto fresh = orm::testdb::Open("sqlite");
  ASSERT_TRUE(fresh.db) << fresh.skip;
  ASSERT_TRUE(domain::Migrate(base::Background(), *fresh.db));
  SignedServer srv(auth);
  ServedHub served(srv.app);
  std::string token = auth.Mint({{"sub", "ua"}, {"org_id", "org-a"}});
  auto crowd = WsClients::Start({.URL = served.WS("/api/v1/events"), .Token = token, .Count = 1});
  ASSERT_TRUE(crowd) << crowd.error().What();
  // The event is sent once, to whoever is subscribed at that moment, so the subscription has to
  // exist before the agent is made.
  ASSERT_TRUE(Eventually([&] { return srv.hub->Subscribers("org-a") == 1; }));
  // The roster runs in an app of its own, called in memory. It shares only the hub with the served
  // app, so the event has to travel through the hub to reach the socket.
  web::App rosterApp;
  auto api = rosterApp.Group("/api/v1", {middleware::JWKSAuth({.JWKSURL = auth.JWKSURL(),
                                                               .Issuer = testsupport::AuthStandin::kIssuer,
                                                               .Logger = logger::Discard()})});
  RosterHandler roster(fresh.db, nullptr, nullptr, nullptr, srv.hub, logger::Discard());
  roster.RegisterRoutes(api);
  auto res = rosterApp.Test({.Method = "POST", .Target = "/api/v1/agents",
                             .Headers = {{"Authorization", "Bearer " + token}}, .Body = R"({"name":"Ada"})"});
  ASSERT_EQ(res.Status, 201) << res.Body;
  const std::string id = json::parse(res.Body)["agent"]["ID"];
  auto got = (*crowd)->Wait(1);
  ASSERT_TRUE(got);
  const auto& msgs = (*got)["clients"][0]["messages"];
  ASSERT_EQ(msgs.size(), 1u);
  auto e = json::parse(msgs[0].get<std::string>());
  EXPECT_EQ(e["type"], "agent.created");
  EXPECT_EQ(e["org_id"], "org-a");
  // The whole payload is compared: it carries the agent's id and nothing else, such as the name.
  EXPECT_EQ(e["payload"], json({{"agent_id", id}}));
  orm::testdb::Remove(fresh);
}

TEST(EventStream, WhatAClientSendsIsIgnored) {
  MURVO_REQUIRE_NODE();
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  SignedServer srv(auth);
  ServedHub served(srv.app);
  auto crowd = WsClients::Start({.URL = served.WS("/api/v1/events?org_id=org-a"),
                                 .Token = auth.Mint({{"sub", "u"}, {"org_id", "org-a"}})});
  ASSERT_TRUE(crowd);
  ASSERT_TRUE(Eventually([&] { return srv.hub->Subscribers("org-a") == 1; }));
  // The second text looks like a subscription filter; had it been obeyed, the task event published
  // below would not arrive.
  for (const char* text : {"hello", "{\"subscribe\": \"run.*\"}", "ping"}) ASSERT_TRUE((*crowd)->Send(0, text));
  // Leaves the server time to answer or close the socket, if it were going to react to these
  // texts.
  std::this_thread::sleep_for(200ms);
  srv.hub->Publish("org-a", "task.created", {{"task_id", "t1"}});
  auto got = (*crowd)->Wait(1);
  ASSERT_TRUE(got);
  // Wait returned at the first message. The pause and the fresh report would show a second one, or
  // a close, that came later.
  std::this_thread::sleep_for(200ms);
  got = (*crowd)->Report();
  const auto& c = (*got)["clients"][0];
  ASSERT_EQ(c["messages"].size(), 1u);
  EXPECT_EQ(json::parse(c["messages"][0].get<std::string>())["type"], "task.created");
  EXPECT_FALSE(c["closed"].get<bool>());
  EXPECT_EQ(srv.hub->Subscribers("org-a"), 1u);
}

// A raw websocket client, for frames no library would send.
int RawUpgrade(int port, const std::string& path, const std::string& token) {
  // The caller owns the returned descriptor and must close it. Any answer other than 101 gives -1
  // with the socket already closed.
  int fd = testsupport::DialLoopback(port);
  if (fd < 0) return -1;
  std::string head = "GET " + path + " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                     "Authorization: Bearer " + token + "\r\n\r\n";
  (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  // The head is read one byte at a time up to the blank line, so frames that follow it stay in the
  // socket for the caller.
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) got += c;
  if (got.rfind("HTTP/1.1 101", 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(EventStream, AHostileFrameEndsTheSubscription) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  SignedServer srv(auth);
  ServedHub served(srv.app);
  std::string token = auth.Mint({{"sub", "u"}, {"org_id", "org-a"}});
  // Each round must end with no subscriber, so a single subscription left behind fails the test at
  // once.
  for (int round = 0; round < 20; ++round) {
    int fd = RawUpgrade(served.Port(), "/api/v1/events", token);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Eventually([&] { return srv.hub->Subscribers("org-a") == 1; }));
    // A binary frame whose 64-bit length wraps any size sum.
    std::string frame = "\x82\xff";
    // In the header, 0x82 is a final binary frame and 0xff sets the mask bit with length 127,
    // meaning that eight length bytes follow. All of them 0xff give 2^64 - 1, so adding even the
    // header's size overflows 64 bits.
    frame.append(8, '\xff');
    // The masking key a client frame must carry. No payload follows, so the server has to refuse
    // on the header alone.
    frame.append("\x01\x02\x03\x04", 4);
    (void)!send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    // Room for a close frame with only a status: 0x88, the length, then two bytes with the high
    // one first. 1009, message too big, arrives as 0x03 0xF1, since 3 * 256 + 241 = 1009.
    unsigned char reply[4] = {0};
    ASSERT_EQ(recv(fd, reply, sizeof reply, MSG_WAITALL), 4);
    EXPECT_EQ(reply[0], 0x88);
    EXPECT_EQ((reply[2] << 8) | reply[3], 1009);
    close(fd);
    ASSERT_TRUE(Eventually([&] { return srv.hub->Subscribers("org-a") == 0; })) << "round " << round;
  }
  srv.hub->Publish("org-a", "x", {{"after", true}});  // nothing left to write to
}

// The status of an upgrade (101, or the refusal), with the socket when it opened.
std::pair<int, int> Upgrade(int port, const std::string& token) {
  int fd = testsupport::DialLoopback(port);
  if (fd < 0) return {0, -1};
  std::string head = "GET /api/v1/events HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                     "Authorization: Bearer " + token + "\r\n\r\n";
  (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) got += c;
  // "HTTP/1.1 " is nine characters long, so the status digits stand at offsets 9 to 11. An answer
  // too short to hold them counts as 0.
  int status = got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
  // Only an opened socket is handed back for the caller to close; a refused one is closed here and
  // returned as -1.
  if (status != 101) {
    close(fd);
    fd = -1;
  }
  return {status, fd};
}

// The stream counts from the guard's admission: an event published after its
// 101 has gone out but before the socket's handler runs still reaches it, and
// a handshake refused after the guard leaves no subscriber behind.
TEST(EventStream, AnEventPublishedWhileTheHandshakeGoesOutIsNotLost) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  web::App app;
  auto hub = events::NewHub(nullptr);
  // With a ping interval of 0 the handler never starts its ping thread, so no ping frame can get
  // in among the bytes read below.
  EventsHandler handler(hub, nullptr, {.PingEvery = 0ms});
  auto api = app.Group("/api/v1", {middleware::JWKSAuth({.JWKSURL = auth.JWKSURL(),
                                                         .Issuer = testsupport::AuthStandin::kIssuer,
                                                         .Logger = logger::Discard()})});
  // The routes are set up by hand so that the test can publish between the 101 and the call of
  // Stream. The guard must still run first, since it leaves the pending subscription in the
  // request's locals.
  api.Use("/events", [&](web::Ctx& c) { handler.Guard(c); });
  api.Get("/events", web::WebSocketRoute([&](web::Ctx& c, std::shared_ptr<web::WebSocket> ws) {
            // The 101 is on the wire; the handler has not subscribed yet.
            hub->Publish("org-a", "in.handshake", {{"n", 1}});
            // Stream finds the pending subscription, attaches the socket to it and so writes the
            // held event before any later one.
            return handler.Stream(c, std::move(ws));
          }));
  ServedHub served(app);
  std::string token = auth.Mint({{"sub", "u1"}, {"org_id", "org-a"}});

  auto [status, fd] = Upgrade(served.Port(), token);
  ASSERT_EQ(status, 101);
  unsigned char head[2] = {0};
  // If the event were lost, the read would give up after 20 s instead of hanging the test.
  struct timeval tv{.tv_sec = 20, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(recv(fd, head, sizeof head, MSG_WAITALL), 2) << "no frame came";
  // 0x81 is a final text frame.
  EXPECT_EQ(head[0], 0x81);
  // The low seven bits hold the length. The value 126 means that the real length is in the next
  // two bytes, high byte first. A server's frames are not masked, so the text follows directly.
  size_t len = head[1] & 0x7f;
  if (len == 126) {
    unsigned char ext[2] = {0};
    ASSERT_EQ(recv(fd, ext, sizeof ext, MSG_WAITALL), 2);
    len = (size_t(ext[0]) << 8) | ext[1];
  }
  ASSERT_LT(len, 127u << 8);
  std::string text(len, '\0');
  ASSERT_EQ(recv(fd, text.data(), text.size(), MSG_WAITALL), static_cast<ssize_t>(text.size()));
  auto e = json::parse(text);
  EXPECT_EQ(e["type"], "in.handshake");
  EXPECT_EQ(e["payload"]["n"], 1);
  // Later events follow it on the same socket, and the socket is one subscriber.
  EXPECT_EQ(hub->Subscribers("org-a"), 1u);
  close(fd);
  ASSERT_TRUE(Eventually([&] { return hub->Subscribers("org-a") == 0; }));

  // Past the guard, then refused for want of a key: nothing stays subscribed.
  int raw = testsupport::DialLoopback(served.Port());
  ASSERT_GE(raw, 0);
  // The request has the upgrade headers but no Sec-WebSocket-Key. The guard admits it and
  // subscribes a pending connection; the handshake then refuses it with 400.
  std::string bad = "GET /api/v1/events HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  (void)!send(raw, bad.data(), bad.size(), MSG_NOSIGNAL);
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && recv(raw, &c, 1, 0) == 1) got += c;
  EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
  // The subscription is taken back when the request's locals are destroyed, which may be shortly
  // after the answer is read, hence the polling.
  EXPECT_TRUE(Eventually([&] { return hub->Subscribers("org-a") == 0; })) << hub->Subscribers("org-a");
  close(raw);
}

TEST(EventStream, OnePersonHoldsABoundedNumberOfStreams) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  // The default bound of 64 streams for one person applies. Pings are off, so these sockets, which
  // never answer, are not closed during the test.
  SignedServer srv(auth, {}, {.PingEvery = 0ms});
  ServedHub served(srv.app);
  std::string mine = auth.Mint({{"sub", "u1"}, {"org_id", "org-a"}});
  std::vector<int> open;
  std::map<int, int> statuses;
  for (int i = 0; i < 100; i++) {
    auto [status, fd] = Upgrade(served.Port(), mine);
    statuses[status]++;
    if (fd >= 0) open.push_back(fd);
    // Index 64 is the 65th attempt and the first over the bound. In all, 64 open and 100 - 64 = 36
    // are refused.
    if (i == 64) {
      EXPECT_EQ(status, 429) << "the 65th";
    }
  }
  EXPECT_EQ(statuses[101], 64);
  EXPECT_EQ(statuses[429], 36);
  // Someone else of the organisation is not held to this person's count.
  auto [other, otherFd] = Upgrade(served.Port(), auth.Mint({{"sub", "u2"}, {"org_id", "org-a"}}));
  EXPECT_EQ(other, 101);
  // The server takes a stream up after its 101 is on the wire, so wait for all
  // 65 before counting one off.
  ASSERT_TRUE(Eventually([&] { return srv.handler.OpenSockets() == 65; }));
  // A stream that ends gives its place back.
  close(open.back());
  open.pop_back();
  // On close the handler releases the person's place before it forgets the socket, so once the
  // count reads 64 the next upgrade is sure to find room.
  ASSERT_TRUE(Eventually([&] { return srv.handler.OpenSockets() == 64; }));
  auto [again, againFd] = Upgrade(served.Port(), mine);
  EXPECT_EQ(again, 101);
  for (int fd : open) close(fd);
  close(otherFd);
  close(againFd);
  // Every stream closed here must also leave the handler's set, whichever person held it.
  ASSERT_TRUE(Eventually([&] { return srv.handler.OpenSockets() == 0; }));
}

TEST(EventStream, APeerThatAnswersNoPingIsClosed) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  // With a ping every 200 ms, a peer counts as dead once it has been silent for more than 2 * 200
  // = 400 ms. This is checked once a round.
  SignedServer srv(auth, {}, {.PingEvery = 200ms});
  ServedHub served(srv.app);
  auto [status, fd] = Upgrade(served.Port(), auth.Mint({{"sub", "u1"}, {"org_id", "org-a"}}));
  ASSERT_EQ(status, 101);
  // Subscribed from the guard on; pinged once the socket's handler has it.
  ASSERT_TRUE(Eventually([&] { return srv.hub->Subscribers("org-a") == 1 && srv.handler.OpenSockets() == 1; }));
  // It reads nothing and answers nothing: within a few rounds it is gone.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return srv.handler.OpenSockets() == 0; }));
  // The bound is below 400 ms because the silence is measured from the last thing heard, which
  // came before this clock started.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // No polling needed: on close the subscription leaves the hub before the socket leaves the
  // handler's set, so an empty set means it is gone.
  EXPECT_EQ(srv.hub->Subscribers("org-a"), 0u);
  close(fd);
}

// One publish fanned out to 1000 websocket subscribers on loopback; prints the
// delivery times (publish to arrival at the client) over several rounds.
TEST(EventStreamBench, FanOutToAThousandSubscribers) {
  MURVO_REQUIRE_NODE();
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  // 4 crowds of 250 clients make the thousand subscribers.
  constexpr int kCrowds = 4, kPerCrowd = 250, kRounds = 20;
  // One person's thousand streams: the fan-out is measured, not the per-person bound.
  SignedServer srv(auth, {}, {.MaxPerPerson = kCrowds * kPerCrowd});
  ServedHub served(srv.app);
  std::string token = auth.Mint({{"sub", "u"}, {"org_id", "org-bench"}});
  std::vector<std::unique_ptr<WsClients>> crowds;
  for (int i = 0; i < kCrowds; ++i) {
    auto c = WsClients::Start({.URL = served.WS("/api/v1/events"), .Token = token, .Count = kPerCrowd});
    ASSERT_TRUE(c) << c.error().What();
    ASSERT_EQ((*c)->Opened(), kPerCrowd) << (*c)->Ready().dump();
    crowds.push_back(std::move(*c));
  }
  ASSERT_TRUE(Eventually([&] { return srv.hub->Subscribers("org-bench") == kCrowds * kPerCrowd; }));

  std::vector<double> sent_ms;
  for (int r = 0; r < kRounds; ++r) {
    // Wall-clock time, because it is compared with arrival times the clients report. It is taken
    // before the publish, so the publish call itself counts towards the delivery time.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    sent_ms.push_back(std::chrono::duration<double, std::milli>(now).count());
    srv.hub->Publish("org-bench", "bench.tick", {{"round", r}});
    // Each crowd must have all r + 1 events before the next round starts, so one round's backlog
    // never adds to the next one's times.
    for (auto& c : crowds) {
      auto shortfall = c->WaitQuiet(r + 1);
      ASSERT_TRUE(shortfall);
      ASSERT_EQ(*shortfall, 0) << "round " << r;
    }
  }
  // 1000 clients with 20 rounds give 20000 samples. A client's r-th arrival is matched with the
  // r-th send, which is why every client must have exactly 20 times.
  std::vector<double> lat;
  for (auto& c : crowds) {
    auto rep = c->Report();
    ASSERT_TRUE(rep);
    for (auto& cl : (*rep)["clients"]) {
      ASSERT_EQ(cl["times"].size(), static_cast<size_t>(kRounds));
      for (int r = 0; r < kRounds; ++r) lat.push_back(cl["times"][r].get<double>() - sent_ms[r]);
    }
  }
  std::sort(lat.begin(), lat.end());
  // Reads the sorted list by rank: for 20000 samples p50 is index 10000 and p99 index 19800. The
  // min keeps a share of 1.0 inside the list.
  auto pct = [&](double p) { return lat[std::min(lat.size() - 1, static_cast<size_t>(p * lat.size()))]; };
  std::printf("fan-out of one publish to %d websocket subscribers, %d rounds: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              kCrowds * kPerCrowd, kRounds, pct(0.50), pct(0.99), lat.back());
  // Only a coarse bound; the measured figures are in the line printed above.
  EXPECT_LT(pct(0.99), 5000.0);
}

}  // namespace
}  // namespace murvo::handlers
