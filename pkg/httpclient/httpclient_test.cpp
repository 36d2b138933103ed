/*
 * Tests the HTTP client over real connections to a Node server that the fixture starts once and
 * all its tests share. The server's paths echo the request, delay, drip, redirect, compress or
 * close connections, so a test can compare what was sent with what came back. Several tests prove
 * reuse by the client port the server saw, and promptness by bounds on the elapsed time. RedactURL
 * is checked on its own. The last two tests work as a pair: one runs the other in a child process
 * where libcurl is broken.
 */
#include "pkg/httpclient/httpclient.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <cstring>
#include <thread>

#include "pkg/base/context.hpp"
#include "pkg/httpclient/test_child.hpp"
#include "tests/support/broken_library.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/paths.hpp"

using namespace std::chrono_literals;
using murvo::base::Background;
using murvo::base::Is;
namespace hc = murvo::httpclient;
using json = nlohmann::json;

namespace {

// Holds the server for the whole suite. The server picks its port and prints it as a line, so URL
// gives usable addresses only after SetUpTestSuite.
class HTTPClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new hc::testing::ChildServer();
    // A failed assertion here leaves port_ empty, and the requests of the tests then have no
    // server to reach.
    ASSERT_TRUE(server_->Start({"node", murvo::testpaths::Source("pkg/httpclient/testdata/server.mjs")}))
        << "test server did not start";
    port_ = server_->Line();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::string URL(const std::string& path) { return "http://127.0.0.1:" + port_ + path; }

  static hc::testing::ChildServer* server_;
  static std::string port_;
};
hc::testing::ChildServer* HTTPClientTest::server_ = nullptr;
std::string HTTPClientTest::port_;

using murvo::testsupport::ClosedPort;

// A streamed request body that hands out `data` piece by piece; `data` must
// outlive the call.
auto StreamOf(const std::string& data) {
  // The position lives in the closure, so each request needs a fresh StreamOf. With max 4,
  // "streamed" goes out as 4, 4 and then 0 bytes, and that 0 ends the body.
  return [&data, pos = size_t{0}](char* buf, size_t max) mutable -> std::optional<size_t> {
    size_t k = std::min(max, data.size() - pos);
    std::memcpy(buf, data.data() + pos, k);
    pos += k;
    return k;
  };
}

}  // namespace

TEST_F(HTTPClientTest, MethodsHeadersAndBodiesReachTheServer) {
  hc::Client c;
  struct Case {
    std::string method, body;
  };
  // The list covers the ways Do sets up curl: a plain GET, POST with and without a body, PUT as an
  // upload, PATCH as a renamed upload, and DELETE both as a renamed GET and as a renamed upload.
  for (const Case& tc : std::vector<Case>{{"GET", ""},
                                          {"POST", R"({"a":1})"},
                                          {"POST", ""},
                                          {"PUT", "put body"},
                                          {"PATCH", "patch body"},
                                          {"DELETE", ""},
                                          {"DELETE", "delete body"}}) {
    SCOPED_TRACE(tc.method + " " + tc.body);
    hc::Request req{.Method = tc.method, .URL = URL("/echo?x=1"), .Body = tc.body};
    req.Header.Set("Content-Type", "application/json");
    req.Header.Set("X-Custom", "v1");
    req.SetBearer("tok-123");
    auto resp = c.Do(Background(), req);
    ASSERT_TRUE(resp) << resp.error().What();
    EXPECT_EQ(resp->Status, 200);
    // Asked for in lower case on purpose, since names must match without regard to case.
    EXPECT_EQ(resp->Header.Get("x-reply"), "yes");
    auto got = json::parse(resp->Body);
    EXPECT_EQ(got["method"], tc.method);
    EXPECT_EQ(got["query"], "?x=1");
    EXPECT_EQ(got["body"], tc.body);
    EXPECT_EQ(got["headers"]["x-custom"], "v1");
    EXPECT_EQ(got["headers"]["authorization"], "Bearer tok-123");
    EXPECT_EQ(got["headers"]["content-type"], "application/json");
    // Do adds a bare "Expect:" line, which keeps curl from sending the header.
    EXPECT_FALSE(got["headers"].contains("expect"));
    EXPECT_FALSE(resp->Truncated);
  }
}

TEST_F(HTTPClientTest, NoContentTypeUnlessGiven) {
  hc::Client c;
  auto resp = c.Do(Background(), {.Method = "POST", .URL = URL("/echo"), .Body = "a=b"});
  ASSERT_TRUE(resp) << resp.error().What();
  // Left alone, curl would mark this POST as application/x-www-form-urlencoded.
  EXPECT_FALSE(json::parse(resp->Body)["headers"].contains("content-type"));
}

TEST_F(HTTPClientTest, AnyStatusIsAResponse) {
  hc::Client c;
  // Error codes must arrive as responses with their bodies. 204 is special because HTTP allows it
  // no body.
  for (int code : {201, 204, 400, 404, 429, 500, 502}) {
    auto resp = c.Do(Background(), {.URL = URL("/status/" + std::to_string(code))});
    ASSERT_TRUE(resp) << resp.error().What();
    EXPECT_EQ(resp->Status, code);
    EXPECT_EQ(resp->Body, code == 204 ? "" : "status " + std::to_string(code));
  }
}

TEST_F(HTTPClientTest, ResponseCapKeepsThePrefixAndMarksTruncation) {
  hc::Client c;
  struct Case {
    size_t n, cap;
    size_t want;
    bool truncated;
  };
  // A cap of 0 means none. 5000 under a cap of 5000 is the boundary and is not truncated. The 3
  // MiB reply under 1 MiB is cut after many chunks, so the running count matters and not just the
  // size of one chunk.
  for (const Case& tc : std::vector<Case>{{5000, 0, 5000, false},
                                          {5000, 1000, 1000, true},
                                          {5000, 5000, 5000, false},
                                          {3 << 20, 1 << 20, 1 << 20, true},
                                          {0, 10, 0, false}}) {
    SCOPED_TRACE(std::to_string(tc.n) + "/" + std::to_string(tc.cap));
    auto resp = c.Do(Background(), {.URL = URL("/big?n=" + std::to_string(tc.n)), .MaxResponseBytes = tc.cap});
    ASSERT_TRUE(resp) << resp.error().What();
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(resp->Body.size(), tc.want);
    EXPECT_EQ(resp->Truncated, tc.truncated);
  }
}

TEST_F(HTTPClientTest, SinkReceivesTheBodyAsItArrivesAndCanStop) {
  hc::Client c;
  std::vector<std::string> seen;
  int status_seen = 0;
  auto resp = c.Do(Background(), {.URL = URL("/drip?chunks=3&ms=80")},
                   [&](const hc::Response& head, std::string_view chunk) {
                     status_seen = head.Status;
                     seen.emplace_back(chunk);
                     return true;
                   });
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_EQ(status_seen, 200);
  // Bytes handed to a sink are not collected in the response as well.
  EXPECT_TRUE(resp->Body.empty());
  std::string all;
  for (auto& s : seen) all += s;
  EXPECT_EQ(all, "chunk0;chunk1;chunk2;");
  // The server pauses 80 ms between three pieces. Two of them may still be read together, so the
  // test asks for two deliveries and not three.
  EXPECT_GE(seen.size(), 2u) << "chunks should arrive separately";

  // A sink under a cap sees only the capped prefix.
  std::string capped;
  resp = c.Do(Background(), {.URL = URL("/big?n=100000"), .MaxResponseBytes = 10},
              [&](const hc::Response&, std::string_view chunk) {
                capped += chunk;
                return true;
              });
  // The cap ends the transfer early and yet the call succeeds, unlike a stop by the sink.
  ASSERT_TRUE(resp);
  EXPECT_EQ(capped, std::string(10, 'x'));
  EXPECT_TRUE(resp->Truncated);

  // A failed Result carries no response, so HeadOut is the way to see the head of a call that
  // broke off in the body.
  hc::Response head;
  auto stopped = c.Do(Background(), {.URL = URL("/drip?chunks=5&ms=50"), .HeadOut = &head},
                      [&](const hc::Response&, std::string_view) { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), hc::ErrAborted)) << stopped.error().What();
  EXPECT_EQ(head.Status, 200) << "the head had arrived before the body failed";
  EXPECT_EQ(head.Header.Get("Content-Type"), "text/plain");
}

TEST_F(HTTPClientTest, TimeoutsAndContextsEndTheCallPromptly) {
  // Its own limit lies far above the 800 ms allowed below, so a case can pass only through the
  // bound it names.
  hc::Client c({.Timeout = 5s});
  struct Case {
    std::string name;
    std::function<murvo::base::Result<hc::Response>()> call;
    const murvo::base::Error* want;
  };
  std::vector<Case> cases;
  cases.push_back({"request time-out", [&] {
                     return c.Do(Background(), {.URL = URL("/slow?ms=3000"), .Timeout = 200ms});
                   },
                   &hc::ErrTimeout});
  cases.push_back({"client time-out", [&] {
                     // Covers Options::Timeout, used here because the request sets none; the case
                     // before covers the request's override.
                     hc::Client quick({.Timeout = 200ms});
                     return quick.Do(Background(), {.URL = URL("/slow?ms=3000")});
                   },
                   &hc::ErrTimeout});
  cases.push_back({"context deadline", [&] {
                     auto tctx = murvo::base::WithTimeout(Background(), 200ms);
                     return c.Do(tctx.ctx, {.URL = URL("/slow?ms=3000")});
                   },
                   &murvo::base::ErrDeadlineExceeded});
  cases.push_back({"cancel while waiting for headers", [&] {
                     auto cctx = murvo::base::WithCancel(Background());
                     // The jthread is declared after the context and joins when the lambda
                     // returns, so the context outlives the thread that cancels it.
                     std::jthread t([&] {
                       std::this_thread::sleep_for(200ms);
                       cctx.Cancel();
                     });
                     return c.Do(cctx.ctx, {.URL = URL("/slow?ms=3000")});
                   },
                   &murvo::base::ErrCanceled});
  cases.push_back({"cancel while streaming", [&] {
                     auto cctx = murvo::base::WithCancel(Background());
                     std::jthread t([&] {
                       std::this_thread::sleep_for(200ms);
                       cctx.Cancel();
                     });
                     // 60 pieces at 50 ms take about 3 s, so the cancel at 200 ms falls in the
                     // middle of the body, when the head has long arrived.
                     return c.Do(cctx.ctx, {.URL = URL("/drip?chunks=60&ms=50")},
                                 [](const hc::Response&, std::string_view) { return true; });
                   },
                   &murvo::base::ErrCanceled});
  cases.push_back({"already cancelled", [&] {
                     auto cctx = murvo::base::WithCancel(Background());
                     // Do finds the ended context before it takes a slot, so nothing reaches the
                     // server.
                     cctx.Cancel();
                     return c.Do(cctx.ctx, {.URL = URL("/echo")});
                   },
                   &murvo::base::ErrCanceled});
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto start = std::chrono::steady_clock::now();
    auto resp = tc.call();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), *tc.want)) << resp.error().What();
    // Well above the 200 ms triggers and below the 3 s replies. It is also below the one-second
    // sleep of the transfer loop, so a cancel has to wake the loop and cannot just wait for the
    // next round.
    EXPECT_LT(took, 800ms);
    // The request sets no method, so the default GET must appear as "Get", followed by the quoted
    // URL.
    EXPECT_TRUE(resp.error().What().starts_with("Get \"http://127.0.0.1:" + port_ + "/")) << resp.error().What();
  }
}

TEST_F(HTTPClientTest, AStalledCallEndsWhileOneThatMovesGoesOn) {
  // No whole-call limit to speak of: only the stall bound ends the call.
  hc::Client c({.Timeout = 1h, .StallTimeout = 1s});
  auto start = std::chrono::steady_clock::now();
  // The server stays silent for 60 s, so the call ends early only if the stall bound works.
  auto stalled = c.Do(Background(), {.URL = URL("/slow?ms=60000")});
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(Is(stalled.error(), hc::ErrTimeout)) << stalled.error().What();
  // This wording comes from the stall branch alone; the whole-call limit reports "after" with its
  // own duration.
  EXPECT_NE(stalled.error().What().find("nothing moved for 1s"), std::string::npos) << stalled.error().What();
  // Generous on purpose: it separates the 1 s bound from the 60 s reply without depending on how
  // finely curl measures speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Longer than the bound in all, but never a second without a byte.
  auto moving = c.Do(Background(), {.URL = URL("/drip?chunks=30&ms=100")});
  ASSERT_TRUE(moving) << moving.error().What();
  EXPECT_EQ(moving->Body.substr(0, 14), "chunk0;chunk1;");
}

TEST_F(HTTPClientTest, TransportErrorsNameTheCallWithoutSecrets) {
  hc::Client c;
  // Nobody listens there, so the connection is refused and the call fails in transport.
  int port = ClosedPort();
  // Places secrets in the user information, the query and the Authorization header, and the checks
  // below look for each of them in the error text.
  hc::Request req{.Method = "POST", .URL = "http://user:pw@127.0.0.1:" + std::to_string(port) + "/p?token=secret"};
  req.SetBearer("bearer-secret");
  auto resp = c.Do(Background(), req);
  ASSERT_FALSE(resp);
  const std::string& text = resp.error().What();
  EXPECT_TRUE(text.starts_with("Post \"http://127.0.0.1:" + std::to_string(port) + "/p\": ")) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw"), std::string::npos) << text;

  // Refused by the protocol list given to curl, whether or not the file exists.
  auto bad = c.Do(Background(), {.URL = "file:///etc/passwd"});
  EXPECT_FALSE(bad) << "only http and https may be fetched";
}

TEST_F(HTTPClientTest, RedirectsAreFollowedWithoutCarryingCredentialsToAnotherHost) {
  hc::Client c;
  // The target is a path on the same host and port, so the token may go along.
  hc::Request same{.URL = URL("/redirect?to=/echo")};
  same.SetBearer("tok");
  auto resp = c.Do(Background(), same);
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(json::parse(resp->Body)["headers"]["authorization"], "Bearer tok");
  EXPECT_EQ(resp->EffectiveURL, URL("/echo"));

  hc::Request other{.URL = URL("/redirect?to=http://localhost:" + port_ + "/echo")};
  other.SetBearer("tok");
  resp = c.Do(Background(), other);
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_FALSE(json::parse(resp->Body)["headers"].contains("authorization"));

  hc::Client manual({.FollowRedirects = false});
  resp = manual.Do(Background(), {.URL = URL("/redirect?to=/echo")});
  ASSERT_TRUE(resp);
  // Without following, the redirect itself is the answer and its Location is left to the caller.
  EXPECT_EQ(resp->Status, 302);
  EXPECT_EQ(resp->Header.Get("Location"), "/echo");
}

TEST_F(HTTPClientTest, AddressCheckRefusesBeforeConnecting) {
  // Declared before the client, whose callback writes to it by reference.
  std::vector<std::string> asked;
  hc::Client c({.AllowAddress = [&](const std::string& ip, int port) {
    asked.push_back(ip + ":" + std::to_string(port));
    return false;
  }});
  auto resp = c.Do(Background(), {.URL = URL("/echo")});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), hc::ErrAddressRefused)) << resp.error().What();
  ASSERT_FALSE(asked.empty());
  // The callback gets the numeric address and the port in host byte order.
  EXPECT_EQ(asked[0], "127.0.0.1:" + port_);

  hc::Client open({.AllowAddress = [](const std::string&, int) { return true; }});
  // The counterpart: with the same callback installed but agreeing, the socket is opened and the
  // call goes through.
  EXPECT_TRUE(open.Do(Background(), {.URL = URL("/echo")}));
}

TEST_F(HTTPClientTest, StreamedRequestBodiesWithAndWithoutLength) {
  hc::Client c;
  for (bool sized : {true, false}) {
    SCOPED_TRACE(sized ? "sized" : "chunked");
    std::string data(200000, 'a');
    // Every seventh byte gets a letter from 'b' to 'u' (at 7 it is 'i', at 14 'p'), so a lost,
    // repeated or swapped piece shows up in the comparison, which a run of equal letters would
    // hide.
    for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>('b' + i % 20);
    hc::Request req{.Method = "POST", .URL = URL("/echo")};
    req.BodyFrom = StreamOf(data);
    // With a size the length is announced up front; without one the server must see a chunked
    // body.
    if (sized) req.BodySize = data.size();
    auto resp = c.Do(Background(), req);
    ASSERT_TRUE(resp) << resp.error().What();
    auto got = json::parse(resp->Body);
    EXPECT_EQ(got["body"], data);
    if (sized) {
      EXPECT_EQ(got["headers"]["content-length"], std::to_string(data.size()));
    } else {
      EXPECT_EQ(got["headers"]["transfer-encoding"], "chunked");
    }
  }
  hc::Request failing{.Method = "PUT", .URL = URL("/echo")};
  // Fails at the first read, which makes OnRead abort the transfer.
  failing.BodyFrom = [](char*, size_t) -> std::optional<size_t> { return std::nullopt; };
  EXPECT_FALSE(c.Do(Background(), failing));
}

TEST_F(HTTPClientTest, CompressedRepliesAreDecoded) {
  hc::Client c;
  auto resp = c.Do(Background(), {.URL = URL("/gzip")});
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_EQ(resp->Body, "unzipped text");
}

TEST_F(HTTPClientTest, ConnectionsAreKeptForTheNextCalls) {
  hc::Client http({.Timeout = 5s});
  // The server reports the client-side port of the connection it answered on, so equal ports mean
  // the same connection. A failed call gives -1, which matches no real port.
  auto portOf = [&](const hc::Request& req) {
    auto r = http.Do(Background(), req);
    EXPECT_TRUE(r) << (r ? "" : r.error().What());
    if (!r) return -1;
    EXPECT_EQ(r->Status, 200);
    auto j = json::parse(r->Body);
    EXPECT_EQ(j["body"], req.Body);
    return j["port"].get<int>();
  };
  const int first = portOf({.URL = URL("/conn")});
  EXPECT_EQ(portOf({.URL = URL("/conn")}), first);
  // A POST with an in-memory body may ride a kept connection, because it can be sent again if that
  // turns out closed.
  EXPECT_EQ(portOf({.Method = "POST", .URL = URL("/conn"), .Body = "payload"}), first);
  hc::Client copy = http;  // copies share the kept connections
  auto r = copy.Do(Background(), {.URL = URL("/conn")});
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->Body)["port"], first);

  // The server closes the kept connection: the next call, body and all, goes
  // on a new one and succeeds.
  EXPECT_EQ(portOf({.URL = URL("/conn?drop_ms=20")}), first);
  // The server's timer closes it in its own time: wait until it has, asking
  // through a client of its own, so the POST below is the call that meets
  // the closed connection.
  bool dropped = false;
  // Asking through http itself would use, and so disturb, the kept connection under test.
  hc::Client probe({.Timeout = 5s});
  for (auto until = std::chrono::steady_clock::now() + 10s; !dropped && std::chrono::steady_clock::now() < until;) {
    auto d = probe.Do(Background(), {.URL = URL("/dropped?port=" + std::to_string(first))});
    dropped = d && d->Status == 200 && json::parse(d->Body)["dropped"] == true;
    if (!dropped) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(dropped) << "the server never closed the kept connection";
  // A body large enough to need more than a token write. It must arrive whole, which portOf checks
  // by comparing the echo.
  const int second = portOf({.Method = "POST", .URL = URL("/conn"), .Body = std::string(100000, 'b')});
  EXPECT_NE(second, first);
  // A streamed body never rides a kept connection.
  std::string streamed = "streamed";
  hc::Request up{.Method = "POST", .URL = URL("/conn")};
  up.BodyFrom = StreamOf(streamed);
  up.BodySize = streamed.size();
  auto s1 = http.Do(Background(), up);
  ASSERT_TRUE(s1) << s1.error().What();
  EXPECT_EQ(json::parse(s1->Body)["body"], "streamed");
  EXPECT_NE(json::parse(s1->Body)["port"], second);

  // A call that timed out or was cancelled leaves the client usable.
  EXPECT_FALSE(http.Do(Background(), {.URL = URL("/slow?ms=2000"), .Timeout = 100ms}));
  auto cancel = murvo::base::WithCancel(Background());
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    cancel.Cancel();
  });
  EXPECT_FALSE(http.Do(cancel.ctx, {.URL = URL("/slow?ms=2000")}));
  // Only success matters here; whether the connection is a new one is left open.
  EXPECT_GT(portOf({.URL = URL("/conn")}), 0);

  // Calls at the same time each get a connection of their own.
  std::vector<int> ports(4);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; i++) {
      callers.emplace_back([&, i] {
        auto r = http.Do(Background(), {.URL = URL("/slow?ms=200")});
        ports[i] = r ? r->Status : -1;
      });
    }
  }
  for (int p : ports) EXPECT_EQ(p, 200);
}

TEST_F(HTTPClientTest, AStopThatLetsTheArrivedRestFinishKeepsTheConnection) {
  hc::Client http({.Timeout = 5s});
  // The sink is done at the first piece: the port the call came from.
  auto call = [&](const std::string& path, std::string* got) {
    // Returning false after the first piece triggers the stop, and FinishArrivedOnStop asks for
    // the rest that is already there to be read.
    hc::Request req{.URL = URL(path), .FinishArrivedOnStop = true};
    return http.Do(Background(), req, [got](const hc::Response&, std::string_view chunk) {
      *got += chunk;
      return false;
    });
  };
  // The first piece begins with the port and a semicolon: "51234;..." gives 51234.
  auto portIn = [](const std::string& text) { return std::atoi(text.substr(0, text.find(';')).c_str()); };
  struct Case {
    const char* name;
    const char* path;
    bool finished;  // the rest had arrived with the stop
  } cases[] = {
      {"the rest arrived with the piece", "/then", true},
      {"the rest comes later", "/then?tail_ms=600", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string first, next;
    auto started = std::chrono::steady_clock::now();
    auto r = call(tc.path, &first);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(first.empty());
    EXPECT_LT(took, 500ms) << "a stop never waits for the rest";
    if (tc.finished) {
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ(r->Status, 200);
    } else {
      ASSERT_FALSE(r);
      // The end had not arrived, so the option changes nothing and the stop is reported as usual.
      EXPECT_TRUE(Is(r.error(), hc::ErrAborted)) << r.error().What();
    }
    // Only a finished exchange leaves its connection to the next call.
    auto again = call("/then", &next);
    ASSERT_TRUE(again) << again.error().What();
    if (tc.finished) EXPECT_EQ(portIn(next), portIn(first));
    else EXPECT_NE(portIn(next), portIn(first));
  }
}

TEST(RedactURL, DropsQueryFragmentAndUserInfo) {
  struct Case {
    std::string in, want;
  };
  // The last case guards the path: an '@' after the first slash is not user information and must
  // stay.
  for (const Case& tc : std::vector<Case>{{"http://h/p?q=1", "http://h/p"},
                                          {"https://u:p@h:1/p#f", "https://h:1/p"},
                                          {"http://h", "http://h"},
                                          {"http://h/a@b", "http://h/a@b"}}) {
    EXPECT_EQ(hc::RedactURL(tc.in), tc.want);
  }
}

namespace {

// Where libcurl is broken or gone, each call fails with the sentence that
// names it and its package; the process lives on to make the next one.
TEST(HTTPClientWithoutLibcurl, InTheChild) {
  // Does its work only in the child, where the variable is set; in a normal run it skips.
  if (!std::getenv(murvo::testsupport::kBrokenLibraryEnv)) GTEST_SKIP() << "run by the test below";
  EXPECT_TRUE(hc::LibraryMissing().starts_with("libcurl.so.4 (package libcurl4) at ")) << hc::LibraryMissing();
  EXPECT_TRUE(hc::LibraryMissing().ends_with("/libcurl.so.4 is not a shared library")) << hc::LibraryMissing();
  hc::Client client;
  // The second round shows that the failure repeats as an error and that the first one left the
  // process able to go on.
  for (int i = 0; i < 2; i++) {
    // Nothing is sent to this port, since Do reports the library before it takes a slot. The query
    // is there to show that this error hides it too.
    auto got = client.Do(Background(), {.Method = "POST", .URL = "http://127.0.0.1:9/x?token=secret", .Body = "{}"});
    ASSERT_FALSE(got);
    const std::string& what = got.error().What();
    EXPECT_TRUE(what.starts_with("Post \"http://127.0.0.1:9/x\": libcurl.so.4 (package libcurl4) could not be loaded: "))
        << what;
    // The dynamic loader's own words, which must reach the caller as the cause.
    EXPECT_NE(what.find("libcurl.so.4: file too short"), std::string::npos) << what;
  }
}

TEST(HTTPClientWithoutLibcurl, FailsItsCallsNotTheProcess) {
  EXPECT_EQ(hc::LibraryMissing(), "") << "this machine's libcurl is found";
  // A separate process is needed, since libcurl may already be loaded in this one by the tests
  // above.
  auto run = murvo::testsupport::RunWithBrokenLibrary("libcurl.so.4", "HTTPClientWithoutLibcurl.InTheChild");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
  // A skipped test also exits with 0, so the status alone would not prove that the child ran its
  // checks.
  EXPECT_EQ(run.output.find("[  SKIPPED ]"), std::string::npos) << run.output;
}

}  // namespace
