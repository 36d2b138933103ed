#include "pkg/web/web.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "pkg/base/io.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/queue_wait.hpp"
#include "pkg/base/random.hpp"
#include "pkg/web/answer_buffer.hpp"
#include "pkg/web/internal.hpp"
#include "tests/support/ports.hpp"

namespace murvo::web {
namespace {

using namespace std::chrono_literals;

// ------------------------------------------------------------ a raw client

struct RawResponse {
  int status = 0;
  std::string head;
  std::string body;
  bool ok = false;
};

int Dial(int port) { return testsupport::DialLoopback(port); }

bool SendAllRaw(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one response (Content-Length framed) from fd; buf keeps extra bytes.
RawResponse ReadResponse(int fd, std::string& buf) {
  RawResponse r;
  char tmp[65536];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return r;
    buf.append(tmp, static_cast<size_t>(n));
  }
  r.head = buf.substr(0, end + 2);
  buf.erase(0, end + 4);
  r.status = std::atoi(r.head.c_str() + 9);
  size_t len = 0;
  std::string lower;
  for (char c : r.head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto p = lower.find("content-length: "); p != std::string::npos) len = std::stoull(lower.substr(p + 16));
  while (buf.size() < len) {
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return r;
    buf.append(tmp, static_cast<size_t>(n));
  }
  r.body = buf.substr(0, len);
  buf.erase(0, len);
  r.ok = true;
  return r;
}

RawResponse Request(int port, const std::string& raw) {
  int fd = Dial(port);
  if (fd < 0) return {};
  SendAllRaw(fd, raw);
  std::string buf;
  RawResponse r = ReadResponse(fd, buf);
  close(fd);
  return r;
}

// Threads of this process, as the kernel lists them.
size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// A running server on a free loopback port.
class Served {
 public:
  explicit Served(App& app) : app_(app) {
    auto ln = Listen("127.0.0.1", "0");
    EXPECT_TRUE(ln.has_value());
    port_ = ln->Port();
    thread_ = std::thread([this, l = std::move(*ln)]() mutable { result_ = app_.Serve(std::move(l)); });
  }
  ~Served() {
    (void)app_.Shutdown();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  App& app_;
  int port_ = 0;
  std::thread thread_;
  base::Status result_;
};

// ------------------------------------------------------------ routing

TEST(Routing, MiddlewareAndRoutesRunInRegistrationOrder) {
  App app;
  std::vector<std::string> trace;
  app.Use([&](Ctx& c) {
    trace.push_back("global-before");
    c.Next();
    trace.push_back("global-after");
  });
  app.Get("/a", [&](Ctx& c) {
    trace.push_back("a");
    c.SendString("a");
  });
  // Registered after the route: never reached for /a.
  app.Use([&](Ctx& c) {
    trace.push_back("late");
    c.Next();
  });
  auto r = app.Test({.Target = "/a"});
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "a");
  EXPECT_EQ(trace, (std::vector<std::string>{"global-before", "a", "global-after"}));

  trace.clear();
  r = app.Test({.Target = "/missing"});
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.Body, "Cannot GET /missing");
  EXPECT_EQ(trace, (std::vector<std::string>{"global-before", "late", "global-after"}));
}

TEST(Routing, GroupMiddlewareCoversEveryPathUnderItsPrefix) {
  App app;
  int guarded = 0;
  auto api = app.Group("/api/v1", {[&](Ctx& c) {
                         guarded++;
                         if (c.Get("Authorization").empty()) {
                           c.Status(401).JSON({{"error", "unauthorized"}});
                           return;
                         }
                         c.Locals("userID", std::string("u1"));
                         c.Next();
                       }});
  api.Get("/me", [](Ctx& c) { c.JSON({{"user_id", c.LocalString("userID")}}); });

  struct Case {
    std::string target;
    bool auth;
    int status;
    int guardedDelta;
  } cases[] = {
      {"/api/v1/me", true, 200, 1},
      {"/api/v1/me", false, 401, 1},
      {"/api/v1/nothing-here", false, 401, 1},  // no route, still guarded
      {"/api/v1/nothing-here", true, 404, 1},
      {"/api/v1", false, 401, 1},
      {"/api/v1x", false, 404, 0},  // not under the prefix
      {"/api", false, 404, 0},
  };
  for (auto& tc : cases) {
    int before = guarded;
    TestRequest req{.Target = tc.target};
    if (tc.auth) req.Headers.emplace_back("Authorization", "Bearer t");
    auto r = app.Test(req);
    EXPECT_EQ(r.Status, tc.status) << tc.target;
    EXPECT_EQ(guarded - before, tc.guardedDelta) << tc.target;
  }
  auto r = app.Test({.Target = "/api/v1/me", .Headers = {{"Authorization", "x"}}});
  EXPECT_EQ(r.Body, R"({"user_id":"u1"})");
  EXPECT_EQ(r.Header("content-type"), "application/json");
}

TEST(Routing, EarlierGroupAnswersBeforeLaterOverlappingGroup) {
  App app;
  auto gw = app.Group("/api/v1/gw", {[](Ctx& c) { c.Next(); }});
  gw.Get("/mcp/servers", [](Ctx& c) { c.SendString("gw"); });
  auto api = app.Group("/api/v1", {[](Ctx& c) { c.Status(401).SendString("sign in"); }});
  api.Get("/tasks", [](Ctx& c) { c.SendString("tasks"); });
  EXPECT_EQ(app.Test({.Target = "/api/v1/gw/mcp/servers"}).Body, "gw");
  EXPECT_EQ(app.Test({.Target = "/api/v1/gw/other"}).Status, 401);
  EXPECT_EQ(app.Test({.Target = "/api/v1/tasks"}).Status, 401);
}

TEST(Routing, ParamsQueryHeadersMethods) {
  App app;
  app.Get("/runs/:id/steps/:step", [](Ctx& c) {
    c.JSON({{"id", c.Params("id")}, {"step", c.Params("step")}, {"q", c.Query("q")}, {"d", c.Query("none", "dflt")},
            {"has", c.HasQuery("flag")}, {"h", c.Get("x-thing")}});
  });
  app.Get("/files/*", [](Ctx& c) { c.SendString(c.Params("*")); });
  app.Post("/runs/:id", [](Ctx& c) { c.Status(201).SendString("posted " + c.Params("id") + " " + c.Body()); });
  app.Get("/opt/:name?", [](Ctx& c) { c.SendString("[" + c.Params("name") + "]"); });

  auto r = app.Test({.Target = "/runs/r%201/steps/s2?q=a+b%26c&flag", .Headers = {{"X-Thing", "v"}}});
  EXPECT_EQ(r.Status, 200);
  auto j = nlohmann::json::parse(r.Body);
  EXPECT_EQ(j["id"], "r 1");
  EXPECT_EQ(j["step"], "s2");
  EXPECT_EQ(j["q"], "a b&c");
  EXPECT_EQ(j["d"], "dflt");
  EXPECT_EQ(j["has"], true);
  EXPECT_EQ(j["h"], "v");

  EXPECT_EQ(app.Test({.Target = "/files/a/b/c.txt"}).Body, "a/b/c.txt");
  EXPECT_EQ(app.Test({.Method = "POST", .Target = "/runs/7", .Body = "xyz"}).Body, "posted 7 xyz");
  EXPECT_EQ(app.Test({.Method = "DELETE", .Target = "/runs/7"}).Status, 404);
  EXPECT_EQ(app.Test({.Target = "/runs/7/steps"}).Status, 404);  // too short
  EXPECT_EQ(app.Test({.Target = "/runs/7/steps/s/x"}).Status, 404);  // too long
  EXPECT_EQ(app.Test({.Target = "/runs//steps/s"}).Status, 404);    // empty param
  EXPECT_EQ(app.Test({.Method = "HEAD", .Target = "/files/x"}).Status, 200);
  EXPECT_EQ(app.Test({.Target = "/opt"}).Body, "[]");
  EXPECT_EQ(app.Test({.Target = "/opt/n"}).Body, "[n]");
  EXPECT_EQ(app.Test({.Target = "/runs/1/steps/2/"}).Status, 200);  // trailing slash
}

TEST(Routing, RouteWithSeveralHandlersAndStatusHelpers) {
  App app;
  app.Get(
      "/x", [](Ctx& c) { c.Locals("n", 1); c.Next(); },
      [](Ctx& c) { c.SendString("n=" + std::to_string(*c.LocalAs<int>("n"))); });
  app.Get("/status", [](Ctx& c) { c.SendStatus(503); });
  app.Get("/none", [](Ctx& c) { c.SendStatus(204); });
  app.Get("/go", [](Ctx& c) { c.Redirect("/x"); });
  app.Get("/bad-utf8", [](Ctx& c) { c.JSON({{"t", std::string("a\xff")}}); });
  EXPECT_EQ(app.Test({.Target = "/x"}).Body, "n=1");
  auto r = app.Test({.Target = "/status"});
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(r.Body, "Service Unavailable");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(app.Test({.Target = "/none"}).Body, "");
  r = app.Test({.Target = "/go"});
  EXPECT_EQ(r.Status, 302);
  EXPECT_EQ(r.Header("Location"), "/x");
  EXPECT_EQ(app.Test({.Target = "/bad-utf8"}).Body, "{\"t\":\"a\xEF\xBF\xBD\"}");
}

TEST(Routing, ContextCarriesValuesAndIsCancelledAtTheEnd) {
  App app;
  base::Context seen;
  app.Use([](Ctx& c) {
    c.SetContext(base::WithValue(c.Context(), "token", std::string("t1")));
    c.Next();
  });
  app.Get("/", [&](Ctx& c) {
    seen = c.Context();
    const std::string* t = c.Context().ValueAs<std::string>("token");
    c.SendString(t ? *t : "none");
    EXPECT_FALSE(c.Context().Done());
  });
  EXPECT_EQ(app.Test({.Target = "/"}).Body, "t1");
  EXPECT_TRUE(seen.Done());
}

// ------------------------------------------------------------ the network server

TEST(Server, KeepAliveHeadAndBodyLimit) {
  App app({.BodyLimit = 1000});
  std::atomic<int> middlewareRuns{0};
  app.Use([&](Ctx& c) {
    middlewareRuns++;
    c.Next();
  });
  app.Get("/health", [](Ctx& c) { c.SendStatus(200); });
  app.Post("/echo", [](Ctx& c) { c.SendString(c.Body()); });
  Served s(app);

  int fd = Dial(s.port());
  std::string buf;
  for (int i = 0; i < 3; i++) {
    SendAllRaw(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = ReadResponse(fd, buf);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "OK");
  }
  // Pipelined: two requests in one write.
  SendAllRaw(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloHEAD /health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r1 = ReadResponse(fd, buf);
  EXPECT_EQ(r1.body, "hello");
  // HEAD: length announced, no body sent.
  char tmp[4096];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    ASSERT_GT(n, 0);
    buf.append(tmp, static_cast<size_t>(n));
  }
  EXPECT_EQ(buf.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(buf.find("Content-Length: 2\r\n"), std::string::npos);
  EXPECT_TRUE(buf.ends_with("\r\n\r\n"));
  close(fd);

  int before = middlewareRuns;
  std::string exact(1000, 'a');
  auto ok = Request(s.port(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + exact);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body.size(), 1000u);
  auto big = Request(s.port(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n" + exact + "a");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "Request Entity Too Large");
  // Chunked bodies are held to the limit as well; their length shows only
  // while the chain reads them (after the sign-in ran on the head), and the
  // server answers 413 whatever the chain made of the cut body.
  std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; i++) chunked += "190\r\n" + std::string(400, 'b') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(Request(s.port(), chunked).status, 413);
  EXPECT_EQ(middlewareRuns - before, 2);  // the declared 1001 bytes never reached the chain

  auto bad = Request(s.port(), "NONSENSE\r\n\r\n");
  EXPECT_EQ(bad.status, 400);
}

TEST(Server, ABodyThatDoesNotArriveWholeNeverReachesTheHandler) {
  App app({.BodyLimit = 1000, .BodyGrace = std::chrono::milliseconds(300), .MinBodyRate = 1 << 20});
  std::atomic<int> applied{0};
  std::atomic<int> seenAfter{0};  // the middleware's view of the answer
  app.Use([&](Ctx& c) {
    c.Next();
    seenAfter = c.StatusCode();
  });
  app.Put("/settings", [&](Ctx& c) {
    std::string body = c.Body();
    applied++;
    c.SendString(body);
  });
  Served s(app);
  struct Case {
    const char* name;
    std::string head, body;
    bool closeSend;
    int status;
  } cases[] = {
      {"cut one byte short", "PUT /settings HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n",
       R"({"drive_root":"/a"})", true, 400},
      {"chunked over the cap", "PUT /settings HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "3e8\r\n" + std::string(1000, 'b') + "\r\n1\r\nb\r\n0\r\n\r\n", false, 413},
      {"a broken chunk", "PUT /settings HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "zz\r\nb\r\n",
       false, 400},
      {"too slow", "PUT /settings HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n", "{", false, 408},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Dial(s.port());
    ASSERT_GE(fd, 0);
    SendAllRaw(fd, c.head + c.body);
    if (c.closeSend) shutdown(fd, SHUT_WR);
    std::string buf;
    auto r = ReadResponse(fd, buf);
    close(fd);
    // A client that went away is not there to read it; the chain still saw it.
    if (r.ok) {
      EXPECT_EQ(r.status, c.status);
    }
    for (int i = 0; i < 100 && seenAfter != c.status; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(seenAfter.load(), c.status);
    EXPECT_EQ(applied.load(), 0);
    seenAfter = 0;
  }
  auto whole = Request(s.port(), "PUT /settings HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(applied.load(), 1);
}

TEST(Server, LargeBodiesWaitOnDiskAndTheServerBoundsWhatItHolds) {
  std::string dir = std::filesystem::temp_directory_path() / ("web-spool-" + base::RandomHex(6));
  std::filesystem::create_directories(dir);
  App app({.BodyLimit = 8 << 20, .SpoolDir = dir, .BodyMemoryLimit = 6 << 20});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  app.Post("/sum", [&](Ctx& c) {
    const std::string& b = c.Body();
    size_t sum = 0;
    for (unsigned char ch : b) sum += ch;
    if (c.Query("hold") == "1") {
      std::unique_lock g(mu);
      cv.wait(g, [&] { return release; });
    }
    c.SendString(std::to_string(b.size()) + " " + std::to_string(sum));
  });
  Served s(app);
  std::string big(5 << 20, '\0');
  size_t want = 0;
  for (size_t i = 0; i < big.size(); i++) want += static_cast<unsigned char>(big[i] = static_cast<char>(i * 7));
  std::string head = "POST /sum HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n";
  // The handler sees the body whole, as it was sent.
  auto r = Request(s.port(), head + big);
  EXPECT_EQ(r.body, std::to_string(big.size()) + " " + std::to_string(want));
  // A body under way holds at most its first MiB in memory.
  int slow = Dial(s.port());
  SendAllRaw(slow, head + big.substr(0, 4 << 20));
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(app.state().bodyBytes.load(), kBodyInMemory);
  EXPECT_TRUE(std::filesystem::is_empty(dir));  // the spool has no name
  SendAllRaw(slow, big.substr(4 << 20));
  std::string buf;
  EXPECT_EQ(ReadResponse(slow, buf).status, 200);
  close(slow);
  // One whole body held by its handler leaves no room for a second: 503 with Retry-After.
  std::string held = "POST /sum?hold=1 HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) +
                     "\r\n\r\n";
  int first = Dial(s.port());
  SendAllRaw(first, held + big);
  for (int i = 0; i < 500 && app.state().bodyBytes.load() < big.size(); i++) std::this_thread::sleep_for(10ms);
  auto refused = Request(s.port(), head + big);
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.head.find("Retry-After: 1"), std::string::npos);
  {
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(ReadResponse(first, buf).status, 200);
  close(first);
  for (int i = 0; i < 500 && app.state().bodyBytes.load() > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(app.state().bodyBytes.load(), 0u);
  std::filesystem::remove_all(dir);
}

TEST(Server, SpooledBodiesAreBoundedInAllAndPerOwner) {
  std::string dir = std::filesystem::temp_directory_path() / ("web-spool-" + base::RandomHex(6));
  std::filesystem::create_directories(dir);
  App app({.BodyLimit = 8 << 20, .SpoolDir = dir});
  SetSpoolBounds(app, {.Total = 6 << 20, .PerOwner = 3 << 20, .OwnerLocal = "who"});
  app.Use([](Ctx& c) {
    c.Locals("who", c.Get("X-Who"));
    c.Next();
  });
  app.Put("/settings", [](Ctx& c) { c.SendString(std::to_string(c.Body().size())); });
  Served s(app);
  auto head = [](const std::string& who, size_t n) {
    return "PUT /settings HTTP/1.1\r\nHost: x\r\nX-Who: " + who + "\r\nContent-Length: " + std::to_string(n) +
           "\r\n\r\n";
  };
  auto spooled = [&] {
    std::lock_guard g(app.state().spoolMu);
    return app.state().spoolBytes;
  };
  auto waitSpooled = [&](size_t want) {
    for (int i = 0; i < 1000 && spooled() != want; i++) std::this_thread::sleep_for(10ms);
    return spooled();
  };
  const size_t mib = 1 << 20;
  std::string body(4 * mib, 'x');
  // Two slow bodies under way: each counts its declared length at once.
  int alice = Dial(s.port());
  SendAllRaw(alice, head("alice", 2 * mib) + body.substr(0, mib + 10));
  EXPECT_EQ(waitSpooled(2 * mib), 2 * mib);
  int bob = Dial(s.port());
  SendAllRaw(bob, head("bob", 3 * mib) + body.substr(0, mib + 10));
  EXPECT_EQ(waitSpooled(5 * mib), 5 * mib);
  struct Case {
    std::string who;
    size_t length;
    int status;
  } cases[] = {
      {"alice", 2 * mib, 503},  // past alice's own share
      {"carol", 2 * mib, 503},  // past what all may hold
      {"carol", mib, 200},      // kept in memory: no disk taken
      {"", 2 * mib, 503},       // no owner: only the server's bound
  };
  for (const auto& tc : cases) {
    // Refused on the head alone, before any of the body is read.
    int fd = Dial(s.port());
    SendAllRaw(fd, head(tc.who, tc.length) + (tc.status == 200 ? body.substr(0, tc.length) : ""));
    std::string buf;
    auto r = ReadResponse(fd, buf);
    close(fd);
    EXPECT_EQ(r.status, tc.status) << tc.who << " " << tc.length;
    if (tc.status == 503) {
      EXPECT_NE(r.head.find("Retry-After: 1"), std::string::npos);
    }
  }
  EXPECT_EQ(spooled(), 5 * mib) << "refused bodies took nothing";
  // Alice's body ends: her share and the server's come back, and carol's fits.
  SendAllRaw(alice, body.substr(0, 2 * mib - (mib + 10)));
  std::string buf;
  EXPECT_EQ(ReadResponse(alice, buf).body, std::to_string(2 * mib));
  close(alice);
  EXPECT_EQ(waitSpooled(3 * mib), 3 * mib);
  auto fits = Request(s.port(), head("carol", 2 * mib) + body.substr(0, 2 * mib));
  EXPECT_EQ(fits.status, 200);
  close(bob);  // a body broken off gives its disk back too
  EXPECT_EQ(waitSpooled(0), 0u);
  EXPECT_TRUE(app.state().spoolByOwner.empty());
  std::filesystem::remove_all(dir);
}

TEST(Server, ParkedRequestsHoldNoThreadAndEndWithTheirPeer) {
  App app;
  std::mutex mu;
  std::map<int, std::shared_ptr<Parked>> held;  // by the client's number
  std::vector<base::Context::Registration> regs;
  std::atomic<int> gone{0};
  app.Get("/hold", [&](Ctx& c) {
    auto p = c.Park();
    std::lock_guard g(mu);
    regs.push_back(p->Context().OnDone([&gone] { gone++; }));
    held[std::stoi(c.Query("i"))] = p;
  });
  app.Get("/quick", [](Ctx& c) { c.SendString("quick"); });
  Served s(app);
  EXPECT_EQ(Request(s.port(), "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  size_t baseline = ThreadCount();
  constexpr int kHeld = 400;
  std::vector<int> fds;
  for (int i = 0; i < kHeld; i++) {
    int fd = Dial(s.port());
    ASSERT_GE(fd, 0);
    SendAllRaw(fd, "GET /hold?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    fds.push_back(fd);
  }
  auto heldNow = [&] {
    std::lock_guard g(mu);
    return held.size();
  };
  for (int i = 0; i < 1000 && heldNow() < kHeld; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(heldNow(), size_t(kHeld));
  std::this_thread::sleep_for(100ms);  // the strands start watching the peers
  // The pool is not held: other requests answer at once, and no thread was added for the held ones.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Request(s.port(), "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n").body, "quick");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_LE(ThreadCount(), baseline + 2);

  // Answered from another thread: the response arrives and the connection serves on.
  std::thread([&] {
    std::lock_guard g(mu);
    EXPECT_TRUE(held[0]->Answer([](Ctx& c) { c.Status(201).SendString("later"); }));
    EXPECT_FALSE(held[0]->Answer([](Ctx& c) { c.SendString("twice"); }));
  }).join();
  std::string buf;
  auto r = ReadResponse(fds[0], buf);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "later");
  SendAllRaw(fds[0], "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ReadResponse(fds[0], buf).body, "quick");

  // A peer that goes away ends its request's context; an answer then is dropped.
  EXPECT_EQ(gone.load(), 1);  // the answered one's context ended with its answer
  close(fds[1]);
  for (int i = 0; i < 500 && gone < 2; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(gone.load(), 2);
  {
    std::lock_guard g(mu);
    EXPECT_TRUE(held[1]->Context().Done());
    EXPECT_FALSE(held[1]->Answer([](Ctx& c) { c.SendString("too late"); }));
  }
  // Shutdown does not wait for the rest: they end unanswered.
  auto stopping = std::chrono::steady_clock::now();
  (void)app.Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  EXPECT_EQ(gone.load(), kHeld);
  for (int fd : fds) close(fd);
}

TEST(Server, ExpectContinueAndStreamedBody) {
  App app({.BodyLimit = 10 << 20, .StreamRequestBody = true});
  std::atomic<size_t> maxChunk{0};
  app.Post("/upload", [&](Ctx& c) {
    char buf[4096];
    size_t total = 0;
    unsigned sum = 0;
    while (true) {
      auto n = c.ReadBody(buf, sizeof buf);
      if (!n) {
        c.Status(400).SendString(n.error().What());
        return;
      }
      if (*n == 0) break;
      maxChunk = std::max<size_t>(maxChunk, *n);
      for (size_t i = 0; i < *n; i++) sum += static_cast<unsigned char>(buf[i]);
      total += *n;
    }
    c.SendString(std::to_string(total) + " " + std::to_string(sum));
  });
  app.Post("/whole", [](Ctx& c) { c.SendString(std::to_string(c.Body().size())); });
  app.Post("/ignore", [](Ctx& c) { c.SendString("ignored"); });
  Served s(app);

  std::string body(3 << 20, '\0');
  unsigned sum = 0;
  std::mt19937 rng(1);
  for (auto& ch : body) {
    ch = static_cast<char>(rng());
    sum += static_cast<unsigned char>(ch);
  }
  int fd = Dial(s.port());
  SendAllRaw(fd, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nExpect: 100-continue\r\n\r\n");
  std::string buf;
  auto cont = ReadResponse(fd, buf);
  EXPECT_EQ(cont.status, 100);
  SendAllRaw(fd, body);
  auto r = ReadResponse(fd, buf);
  EXPECT_EQ(r.body, std::to_string(body.size()) + " " + std::to_string(sum));
  EXPECT_LE(maxChunk.load(), 4096u);  // handed over piece by piece
  // The connection stays usable after a fully read streamed body.
  SendAllRaw(fd, "POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(ReadResponse(fd, buf).body, "3");
  // A handler that leaves the body unread ends the connection after answering.
  SendAllRaw(fd, "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'));
  auto ig = ReadResponse(fd, buf);
  EXPECT_EQ(ig.body, "ignored");
  EXPECT_NE(ig.head.find("Connection: close"), std::string::npos);
  close(fd);
}

// Everything the server sends until it closes the connection.
std::string ReadUntilClose(int port, const std::string& raw) {
  int fd = Dial(port);
  SendAllRaw(fd, raw);
  std::string all;
  char tmp[65536];
  while (true) {
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    all.append(tmp, static_cast<size_t>(n));
  }
  close(fd);
  return all;
}

TEST(Server, StreamedResponseBody) {
  App app;
  app.Get("/stream", [](Ctx& c) {
    c.Set("Content-Type", "application/gzip");
    c.SendStream([](base::Writer& w) -> base::Status {
      for (std::string_view part : {"hello", "", " streamed", " world"}) {
        if (auto st = w.Write(part); !st) return st;
      }
      return base::Ok();
    });
  });
  app.Get("/broken", [](Ctx& c) {
    c.SendStream([](base::Writer& w) -> base::Status {
      (void)w.Write("partial");
      return base::Fail(base::Error("the producer failed"));
    });
  });
  app.Get("/replaced", [](Ctx& c) {
    c.SendStream([](base::Writer&) -> base::Status { return base::Ok(); });
    c.Status(500).JSON({{"error", "changed my mind"}});
  });
  Served s(app);

  std::string ok = ReadUntilClose(s.port(), "GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t end = ok.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  std::string head = ok.substr(0, end), body = ok.substr(end + 4);
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/gzip"), std::string::npos);
  EXPECT_EQ(body, "5\r\nhello\r\n9\r\n streamed\r\n6\r\n world\r\n0\r\n\r\n");

  // A failing producer: the connection ends without the final chunk.
  std::string broken = ReadUntilClose(s.port(), "GET /broken HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(broken.ends_with("7\r\npartial\r\n")) << broken;

  // HTTP/1.0 has no chunks: the body runs to the end of the connection.
  std::string old = ReadUntilClose(s.port(), "GET /stream HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.ends_with("\r\n\r\nhello streamed world")) << old;

  auto replaced = Request(s.port(), "GET /replaced HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(replaced.status, 500);
  EXPECT_EQ(replaced.body, R"({"error":"changed my mind"})");

  auto t = app.Test({.Target = "/stream"});
  EXPECT_EQ(t.Body, "hello streamed world");
  EXPECT_FALSE(t.Broken);
  EXPECT_TRUE(app.Test({.Target = "/broken"}).Broken);
}

TEST(Server, PeerAddressAndIPv6) {
  App app;
  app.Get("/ip", [](Ctx& c) { c.SendString(c.IP()); });
  Served s(app);
  EXPECT_EQ(Request(s.port(), "GET /ip HTTP/1.1\r\nHost: x\r\n\r\n").body, "127.0.0.1");

  auto ln6 = Listen("::1", "0");
  if (!ln6) GTEST_SKIP() << "no IPv6 loopback";
  App app6;
  app6.Get("/ip", [](Ctx& c) { c.SendString(c.IP()); });
  int port = ln6->Port();
  std::thread t([&, l = std::move(*ln6)]() mutable { (void)app6.Serve(std::move(l)); });
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SendAllRaw(fd, "GET /ip HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string buf;
  EXPECT_EQ(ReadResponse(fd, buf).body, "::1");
  close(fd);
  (void)app6.Shutdown();
  t.join();
}

TEST(Server, ListenErrors) {
  auto a = Listen("127.0.0.1", "0");
  ASSERT_TRUE(a);
  auto b = Listen("127.0.0.1", std::to_string(a->Port()));
  EXPECT_FALSE(b);
  EXPECT_FALSE(Listen("not an address at all", "0"));
}

TEST(Server, HandlerFaultWithoutRecoveryStillAnswersAndServes) {
  App app;
  app.Get("/boom", [](Ctx&) -> void { throw std::runtime_error("boom"); });
  app.Get("/ok", [](Ctx& c) { c.SendString("ok"); });
  Served s(app);
  EXPECT_EQ(Request(s.port(), "GET /boom HTTP/1.1\r\nHost: x\r\n\r\n").status, 500);
  EXPECT_EQ(Request(s.port(), "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n").body, "ok");
}

TEST(Server, AFullServerStillAnswersHealthAndRefusesTheRestCleanly) {
  App app({.MaxConnections = 2});
  app.Get("/health", [](Ctx& c) { c.SendStatus(200); });
  app.Get("/ready", [](Ctx& c) { c.SendStatus(200); });
  app.Get("/other", [](Ctx& c) { c.SendString("other"); });
  std::mutex mu;
  std::vector<std::shared_ptr<Parked>> held;
  app.Get("/hold", [&](Ctx& c) {
    std::lock_guard g(mu);
    held.push_back(c.Park());
  });
  Served s(app);
  // Two connections with a request under way fill the server (idle ones
  // would make room).
  int a = Dial(s.port()), b = Dial(s.port());
  std::string buf;
  for (int fd : {a, b}) SendAllRaw(fd, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 500; i++) {
    {
      std::lock_guard g(mu);
      if (held.size() == 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  for (const char* path : {"/health", "/ready"}) {
    auto r = Request(s.port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_NE(r.head.find("Connection: close"), std::string::npos);
  }
  auto refused = Request(s.port(), "GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.head.find("Connection: close"), std::string::npos);
  // Room again once one leaves.
  close(a);
  RawResponse again;
  for (int i = 0; i < 100; i++) {
    again = Request(s.port(), "GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
    if (again.status == 200) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(again.body, "other");
  close(b);
}

TEST(Server, AtTheCapTheLongestIdleConnectionMakesRoom) {
  App app({.MaxConnections = 20});
  app.Get("/other", [](Ctx& c) { c.SendString("other"); });
  Served s(app);
  // Twenty idle sockets fill the server: one after a request, the rest silent.
  std::string buf;
  int kept = Dial(s.port());
  SendAllRaw(kept, "GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(ReadResponse(kept, buf).body, "other");
  std::vector<int> idle{kept};
  for (int i = 0; i < 19; i++) {
    idle.push_back(Dial(s.port()));
    std::this_thread::sleep_for(5ms);  // a clear order of idleness
  }
  std::this_thread::sleep_for(50ms);
  // Thirty newcomers are served in full, each taking the place of the one idle longest.
  for (int i = 0; i < 30; i++) {
    auto r = Request(s.port(), "GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 200) << i;
  }
  // The oldest idle ones were closed: the keep-alive first.
  char c;
  EXPECT_EQ(recv(kept, &c, 1, 0), 0);
  for (int fd : idle) close(fd);
}

TEST(Server, HandlersThatWaitLongDoNotStarveThePool) {
  App app({.Workers = 2});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  app.Get("/hold", [&](Ctx& c) {
    entered++;
    released.wait();
    c.SendString("held");
  });
  app.Get("/health", [](Ctx& c) { c.SendStatus(200); });
  Served s(app);
  std::vector<std::future<RawResponse>> held;
  for (int i = 0; i < 6; i++) {
    held.push_back(std::async(std::launch::async, [&] {
      return Request(s.port(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    }));
  }
  for (int i = 0; i < 500 && entered < 6; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(entered.load(), 6);  // more than the two kept workers hold at once
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Request(s.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  release.set_value();
  for (auto& f : held) EXPECT_EQ(f.get().body, "held");
}

// Work that computes queues for the kept workers instead of making the pool
// add threads, and so does a wait declared as one for a shared resource
// (base::QueueWait, a database connection); a wait of any other kind gets a
// spare (above).
TEST(Server, ComputingAndQueueWaitingHandlersGetNoSpareWorkers) {
  App app({.Workers = 2});
  app.Get("/spin", [](Ctx& c) {
    // 4 ms of this thread's own CPU time, however loaded the machine.
    timespec t0{}, t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    do {
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    } while ((t.tv_sec - t0.tv_sec) * 1000000000L + (t.tv_nsec - t0.tv_nsec) < 4000000L);
    c.SendString("spun");
  });
  app.Get("/queued", [](Ctx& c) {
    base::QueueWait waiting;
    std::this_thread::sleep_for(150ms);
    c.SendString("queued");
  });
  Served s(app);
  EXPECT_EQ(Request(s.port(), "GET /spin HTTP/1.1\r\nHost: x\r\n\r\n").body, "spun");
  const size_t baseline = ThreadCount();
  for (const char* path : {"/spin", "/queued"}) {
    SCOPED_TRACE(path);
    // Requests on separate connections, all sent before any answer is read,
    // so that they queue; this thread alone reads them.
    const int n = std::string_view(path) == "/spin" ? 64 : 6;
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
      int fd = Dial(s.port());
      ASSERT_GE(fd, 0);
      SendAllRaw(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      fds.push_back(fd);
    }
    size_t most = ThreadCount();
    for (int fd : fds) {
      std::string buf;
      EXPECT_EQ(ReadResponse(fd, buf).status, 200);
      most = std::max(most, ThreadCount());
      close(fd);
    }
    // A spare or two may come on a machine so loaded that a computing worker
    // got less than a quarter of a core for a while; a pool that grows with
    // its queue adds one for every tick that the queue waits.
    EXPECT_LE(most, baseline + 2);
  }
}

// On a processor too busy to give the workers their share, a computing job
// is still running (it waits for a processor, which a further thread would
// only share), and so is a job that waits for a mutex held by a thread that
// computes: the pool does not grow. A job blocked in a wait, or on a mutex
// whose holder waits, gets its spare as on a quiet machine. Every thread of
// the case runs on one processor beside three threads that spin there, so
// each computing worker gets about a fifth of it.
TEST(Server, AStarvedJobGetsNoSpareWorkerAndABlockedOneStillDoes) {
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // threads made from here on inherit it
  struct Unpin {
    cpu_set_t& all;
    ~Unpin() { sched_setaffinity(0, sizeof all, &all); }
  } unpin{all};

  App app({.Workers = 2});
  app.Get("/spin", [](Ctx& c) {
    // 30 ms of this thread's own CPU time: well past the point where the pool
    // looks at a job, however long the starved thread takes to get it.
    timespec t0{}, t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    do {
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    } while ((t.tv_sec - t0.tv_sec) * 1000000000L + (t.tv_nsec - t0.tv_nsec) < 30000000L);
    c.SendString("spun");
  });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  app.Get("/hold", [&](Ctx& c) {
    entered++;
    released.wait();
    c.SendString("held");
  });
  std::mutex mu;
  std::atomic<int> locking{0};  // jobs that have a worker and wait for mu
  app.Get("/locked", [&](Ctx& c) {
    locking++;
    std::lock_guard g(mu);
    c.SendString("locked");
  });
  Served s(app);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> hogs;
  for (int i = 0; i < 3; i++) {
    hogs.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  struct StopHogs {
    std::atomic<bool>& stop;
    ~StopHogs() { stop = true; }
  } stopHogs{stop};
  EXPECT_EQ(Request(s.port(), "GET /spin HTTP/1.1\r\nHost: x\r\n\r\n").body, "spun");
  const size_t baseline = ThreadCount();

  // Eight computing jobs queued at once: the two kept workers run them.
  std::vector<int> fds;
  for (int i = 0; i < 8; i++) {
    int fd = Dial(s.port());
    ASSERT_GE(fd, 0);
    SendAllRaw(fd, "GET /spin HTTP/1.1\r\nHost: x\r\n\r\n");
    fds.push_back(fd);
  }
  size_t most = ThreadCount();
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    // Sampled while the jobs run, not only between answers.
    while (poll(&p, 1, 5) == 0) most = std::max(most, ThreadCount());
    std::string buf;
    EXPECT_EQ(ReadResponse(fd, buf).body, "spun");
    close(fd);
  }
  EXPECT_LE(most, baseline) << "the pool grew from " << baseline << " to " << most << " threads for computing jobs";

  // Six jobs waiting for a mutex that a computing thread holds, then for one
  // that a waiting thread holds: how many of them get a worker. No event
  // tells that the pool has judged the first six, so they are watched for a
  // while that is many times what the pool takes to add spares for jobs it
  // counts as waiting.
  auto locked = [&](bool computing) {
    std::atomic<bool> holding{false}, letGo{false};
    std::promise<void> done;
    std::jthread holder([&, letGoWait = done.get_future()] {
      std::lock_guard g(mu);
      holding = true;
      if (computing) {
        while (!letGo.load(std::memory_order_relaxed)) {
        }
      } else {
        letGoWait.wait();
      }
    });
    while (!holding) std::this_thread::sleep_for(1ms);
    locking = 0;
    std::vector<int> waiting;
    for (int i = 0; i < 6; i++) {
      int fd = Dial(s.port());
      EXPECT_GE(fd, 0);
      SendAllRaw(fd, "GET /locked HTTP/1.1\r\nHost: x\r\n\r\n");
      waiting.push_back(fd);
    }
    int most = 0;
    const auto until = std::chrono::steady_clock::now() + (computing ? 1s : 10s);
    while (std::chrono::steady_clock::now() < until && most < 6) {
      most = std::max(most, locking.load());
      std::this_thread::sleep_for(5ms);
    }
    letGo = true;
    done.set_value();
    for (int fd : waiting) {
      std::string buf;
      EXPECT_EQ(ReadResponse(fd, buf).body, "locked");
      close(fd);
    }
    return most;
  };
  EXPECT_EQ(locked(true), 2) << "jobs that got a worker to wait on a computing thread's mutex (2 are kept)";
  EXPECT_EQ(locked(false), 6) << "jobs that got a worker within 10 s to wait on a waiting thread's mutex";

  // Six blocked jobs on the same starved processor: each gets a worker.
  std::vector<std::future<RawResponse>> held;
  for (int i = 0; i < 6; i++) {
    held.push_back(std::async(std::launch::async, [&] {
      return Request(s.port(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    }));
  }
  for (int i = 0; i < 1000 && entered < 6; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(entered.load(), 6) << "blocked jobs that got a worker within 10 s";
  release.set_value();
  for (auto& f : held) EXPECT_EQ(f.get().body, "held");
}

// The inline paths are answered on the I/O thread: with the one worker held,
// they still answer (GET and HEAD, with a query, several on one connection),
// while a body or any other path waits for a worker; and a peer that
// pipelines them without reading never stalls the I/O thread.
TEST(Server, InlinePathsNeedNoWorkerAndNeverWaitForAPeer) {
  App app({.IOThreads = 1, .InlinePaths = {"/health"}, .Workers = 1, .MaxWorkers = 1,
           .WriteTimeout = 10s});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  app.Get("/hold", [&](Ctx& c) {
    holding = true;
    released.wait();
    c.SendString("held");
  });
  app.Get("/health", [](Ctx& c) { c.Set("X-Probe", "yes").SendString("OK"); });
  app.Get("/other", [](Ctx& c) { c.SendString("other"); });
  Served s(app);
  auto held = std::async(std::launch::async, [&] { return Request(s.port(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"); });
  for (int i = 0; i < 500 && !holding; i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(holding);

  int fd = Dial(s.port());
  ASSERT_GE(fd, 0);
  std::string buf;
  SendAllRaw(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\nHEAD /health?deep=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  RawResponse get = ReadResponse(fd, buf);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "OK");
  EXPECT_NE(get.head.find("X-Probe: yes"), std::string::npos);
  // HEAD: Content-Length of the GET, no body; read the head alone.
  while (buf.find("\r\n\r\n") == std::string::npos) {
    char tmp[4096];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    ASSERT_GT(n, 0);
    buf.append(tmp, static_cast<size_t>(n));
  }
  EXPECT_EQ(buf.rfind("HTTP/1.1 200", 0), 0u) << buf;
  EXPECT_NE(buf.find("Content-Length: 2"), std::string::npos);
  close(fd);

  // Not inline: a body, another path. Both wait for the held worker.
  int withBody = Dial(s.port()), other = Dial(s.port());
  SendAllRaw(withBody, "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  SendAllRaw(other, "GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  pollfd waiting[2] = {{withBody, POLLIN, 0}, {other, POLLIN, 0}};
  EXPECT_EQ(poll(waiting, 2, 300), 0);

  // A peer that pipelines probes and never reads: its answers back up, and
  // the I/O thread goes on serving others.
  int greedy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  setsockopt(greedy, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(greedy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string burst;
  for (int i = 0; i < 2000; i++) burst += "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  size_t pushed = 0;
  auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = send(greedy, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      pushed += static_cast<size_t>(n);
    } else {
      std::this_thread::sleep_for(20ms);
    }
    if (pushed > (8u << 20)) break;
  }
  EXPECT_GT(pushed, 256u << 10);  // more answers than the sockets' buffers hold
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Request(s.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  close(greedy);  // what was left of its answers fails on the worker at once

  release.set_value();
  EXPECT_EQ(held.get().body, "held");
  std::string b1, b2;
  EXPECT_EQ(ReadResponse(withBody, b1).status, 200);
  EXPECT_EQ(ReadResponse(other, b2).body, "other");
  close(withBody);
  close(other);
  EXPECT_EQ(Request(s.port(), "GET /other HTTP/1.1\r\nHost: x\r\n\r\n").body, "other");
}

// Large answers leave from the handler's buffer behind their head: to a
// reader slower than the socket, from the I/O thread (inline paths) and from
// a worker, every byte in order, a HEAD with the length alone, and the
// connection kept for the next request.
TEST(Server, LargeAnswersReachASlowReaderWholeAndInOrder) {
  App app({.IOThreads = 1, .InlinePaths = {"/inline"}, .WriteTimeout = 20s});
  std::string big(16u << 20, '\0');  // more than a socket's largest send buffer
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  app.Get("/inline", [&](Ctx& c) { c.Set("X-Path", "inline").SendString(big); });
  app.Get("/worker", [&](Ctx& c) { c.Set("X-Path", "worker").SendString(big); });
  app.Get("/edge", [&](Ctx& c) { c.SendString(big.substr(0, 16 * 1024 + 1)); });
  app.Get("/small", [](Ctx& c) { c.SendString("small"); });
  Served s(app);

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rcv = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(SendAllRaw(fd,
                         "GET /inline HTTP/1.1\r\nHost: x\r\n\r\n"
                         "GET /worker HTTP/1.1\r\nHost: x\r\n\r\n"
                         "GET /edge HTTP/1.1\r\nHost: x\r\n\r\n"
                         "GET /small HTTP/1.1\r\nHost: x\r\n\r\n"
                         "HEAD /worker HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string buf;
  for (std::string_view path : {"inline", "worker"}) {
    RawResponse r = ReadResponse(fd, buf);
    ASSERT_TRUE(r.ok) << path;
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("X-Path: " + std::string(path)), std::string::npos) << r.head;
    EXPECT_NE(r.head.find("Content-Length: " + std::to_string(big.size())), std::string::npos) << r.head;
    EXPECT_TRUE(r.body == big) << path << ": the body differs from what the handler sent";
  }
  RawResponse edge = ReadResponse(fd, buf);
  ASSERT_TRUE(edge.ok);
  EXPECT_TRUE(edge.body == big.substr(0, 16 * 1024 + 1));
  EXPECT_EQ(ReadResponse(fd, buf).body, "small");
  while (buf.find("\r\n\r\n") == std::string::npos) {
    char tmp[4096];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    ASSERT_GT(n, 0);
    buf.append(tmp, static_cast<size_t>(n));
  }
  EXPECT_EQ(buf.rfind("HTTP/1.1 200", 0), 0u) << buf;
  EXPECT_NE(buf.find("Content-Length: " + std::to_string(big.size())), std::string::npos);
  EXPECT_EQ(buf.size(), buf.find("\r\n\r\n") + 4) << "a HEAD answer carries no body";
  // Still open for the next request.
  buf.clear();
  ASSERT_TRUE(SendAllRaw(fd, "GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ReadResponse(fd, buf).body, "small");
  close(fd);
}

// Answers built in kept buffers: a buffer given back is handed out again
// empty, and under concurrent clients each answer, whatever buffer it was
// built in, reaches its own client whole, with none of another's bytes
// (sizes below, within and above what is kept).
TEST(Server, KeptAnswerBuffersCarryEachAnswerAlone) {
  std::string first = AnswerBuffer(1 << 20);
  const char* room = first.data();
  first.append(1000, 'x');
  GiveBackAnswerBuffer(first);
  EXPECT_TRUE(first.empty());
  std::string again = AnswerBuffer(1 << 20);
  EXPECT_EQ(again.data(), room) << "the buffer given back is reused";
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), size_t{1} << 20);
  GiveBackAnswerBuffer(again);

  App app({.IOThreads = 2});
  app.Get("/big", [](Ctx& c) {
    size_t n = std::stoul(c.Query("n"));
    char mark = c.Query("m")[0];
    std::string b = AnswerBuffer(n);
    EXPECT_TRUE(b.empty());
    EXPECT_GE(b.capacity(), n);
    b.append(n - 1, mark).push_back('$');
    c.Send(std::move(b));
  });
  Served s(app);
  const std::vector<size_t> sizes = {20 << 10, 70 << 10, 300 << 10, 1200 << 10, 3 << 20, 9 << 20};
  std::vector<std::thread> clients;
  std::atomic<int> bad{0};
  for (int t = 0; t < 6; t++) {
    clients.emplace_back([&, t] {
      int fd = Dial(s.port());
      std::string buf;
      for (int i = 0; i < 12; i++) {
        size_t n = sizes[static_cast<size_t>(t + i) % sizes.size()];
        char mark = static_cast<char>('a' + (t * 12 + i) % 26);
        if (!SendAllRaw(fd, fmt::format("GET /big?n={}&m={} HTTP/1.1\r\nHost: x\r\n\r\n", n, mark))) {
          bad++;
          break;
        }
        RawResponse r = ReadResponse(fd, buf);
        if (!r.ok || r.body.size() != n || r.body.back() != '$' ||
            r.body.find_first_not_of(mark) != n - 1) {
          bad++;
        }
      }
      close(fd);
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Server, IdleConnectionsCostNoThread) {
  App app;
  app.Get("/health", [](Ctx& c) { c.SendStatus(200); });
  Served s(app);
  EXPECT_EQ(Request(s.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  size_t baseline = ThreadCount();
  std::vector<int> fds;
  std::string buf;
  for (int i = 0; i < 2000; i++) {
    int fd = Dial(s.port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    if (i % 4 == 0) {  // some have served a request, the others none yet
      SendAllRaw(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_EQ(ReadResponse(fd, buf).status, 200);
    }
  }
  EXPECT_LE(ThreadCount(), baseline + 2);
  EXPECT_EQ(Request(s.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  for (int fd : fds) close(fd);
}

// Request framing a server must refuse rather than guess at (RFC 9112).
TEST(Server, AmbiguousFramingIsRefused) {
  App app;
  std::atomic<int> reached{0};
  app.Post("/echo", [&](Ctx& c) {
    reached++;
    c.SendString(c.Body());
  });
  app.Get("/health", [](Ctx& c) { c.SendStatus(200); });
  Served s(app);
  struct Case {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"chunked not final", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400},
      {"coding we cannot decode", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400},
      {"coding over two fields", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"coding and a length", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
      {"coding on HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"no Host", "GET /health HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", 400},
      {"HTTP/1.0 without Host", "GET /health HTTP/1.0\r\n\r\n", 200},
      {"chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string all = ReadUntilClose(s.port(), c.raw);
    ASSERT_GE(all.size(), 12u) << "no status line";
    EXPECT_EQ(std::atoi(all.c_str() + 9), c.status) << all;
  }
  EXPECT_EQ(reached.load(), 2);  // the bad chunk and the good one; nothing ambiguous
}

TEST(Server, SignInRunsOnTheHeadAndAnUnauthenticatedBodyIsNeverRead) {
  App app({.BodyLimit = 26 << 20});
  std::atomic<int> bodiesRead{0};
  auto api = app.Group("/api", {[](Ctx& c) {
                         if (c.Get("Authorization") != "Bearer good") {
                           c.Status(401).SendString("unauthorized");
                           return;
                         }
                         c.Next();
                       }});
  api.Post("/upload", [&](Ctx& c) {
    bodiesRead++;
    c.SendString(std::to_string(c.Body().size()));
  });
  Served s(app);
  // The head alone, announcing a body one byte short of the limit: the
  // refusal comes without a byte of it.
  int fd = Dial(s.port());
  SendAllRaw(fd, "POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string((26 << 20) - 1) +
                     "\r\n\r\n");
  std::string buf;
  auto r = ReadResponse(fd, buf);
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.head.find("Connection: close"), std::string::npos);
  close(fd);
  // Signed in, the body is read.
  auto ok = Request(s.port(), "POST /api/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\n"
                              "Content-Length: 5\r\n\r\nhello");
  EXPECT_EQ(ok.body, "5");
  EXPECT_EQ(bodiesRead.load(), 1);
}

TEST(Server, StalledPeersHoldNothingForLongAndNeverBlockShutdown) {
  App app({.BodyLimit = 10 << 20, .Workers = 4, .BodyGrace = 200ms, .MinBodyRate = 1 << 20, .WriteTimeout = 500ms});
  app.Post("/upload", [](Ctx& c) { c.SendString(std::to_string(c.Body().size())); });
  app.Get("/big", [](Ctx& c) { c.SendString(std::string(32 << 20, 'b')); });
  app.Get("/health", [](Ctx& c) { c.SendStatus(200); });
  auto ln = Listen("127.0.0.1", "0");
  ASSERT_TRUE(ln);
  int port = ln->Port();
  std::thread serving([&, l = std::move(*ln)]() mutable { (void)app.Serve(std::move(l)); });
  EXPECT_EQ(Request(port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  size_t baseline = ThreadCount();

  // Bodies that stop after their first byte: answered 408 once they fall
  // below the minimum rate, and the slots are free again.
  std::vector<int> slow;
  for (int i = 0; i < 20; i++) {
    int fd = Dial(port);
    SendAllRaw(fd, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\nx");
    slow.push_back(fd);
  }
  EXPECT_EQ(Request(port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  for (int fd : slow) {
    std::string buf;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadResponse(fd, buf).status, 408);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    close(fd);
  }
  // A client that asks for a large answer and never reads it: the write
  // gives up at its deadline.
  int reader = Dial(port);
  int small = 4096;
  setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  SendAllRaw(reader, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(1s);
  // Workers the stalled bodies made the pool add leave once idle.
  for (int i = 0; i < 800 && ThreadCount() > baseline; i++) std::this_thread::sleep_for(10ms);
  EXPECT_LE(ThreadCount(), baseline);
  EXPECT_EQ(Request(port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);

  // A body in progress and a stalled reader at shutdown: it returns within
  // the stop grace rather than waiting for them.
  int during = Dial(port);
  SendAllRaw(during, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\nx");
  int reader2 = Dial(port);
  setsockopt(reader2, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  SendAllRaw(reader2, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  // The most a shutdown can take is the 2 s grace for peers and then 5 s for
  // the reactor threads; a busy two-core machine has taken 4.7 s.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(app.Shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  serving.join();
  for (int fd : {reader, during, reader2}) close(fd);
}

TEST(Server, GracefulShutdownLetsRequestsFinishAndClosesIdleConnections) {
  App app;
  std::promise<void> inHandler;
  app.Get("/slow", [&](Ctx& c) {
    inHandler.set_value();
    std::this_thread::sleep_for(300ms);
    c.SendString("finished");
  });
  app.Get("/fast", [](Ctx& c) { c.SendString("fast"); });
  auto ln = Listen("127.0.0.1", "0");
  ASSERT_TRUE(ln);
  int port = ln->Port();
  std::thread serving([&, l = std::move(*ln)]() mutable { EXPECT_TRUE(app.Serve(std::move(l))); });

  // An idle keep-alive connection must not hold up the shutdown.
  int idle = Dial(port);
  std::string ibuf;
  SendAllRaw(idle, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ReadResponse(idle, ibuf).body, "fast");

  auto slow = std::async(std::launch::async, [&] { return Request(port, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"); });
  inHandler.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(app.Shutdown());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  auto r = slow.get();
  EXPECT_EQ(r.body, "finished");
  EXPECT_NE(r.head.find("Connection: close"), std::string::npos);
  serving.join();
  // The listener is closed.
  EXPECT_EQ(Dial(port), -1);
  char c;
  EXPECT_EQ(recv(idle, &c, 1, 0), 0);
  close(idle);
}

// ------------------------------------------------------------ websockets

struct WsClient {
  int fd = -1;
  std::string buf;

  bool Handshake(int port, const std::string& path, int& status) {
    fd = Dial(port);
    SendAllRaw(fd, "GET " + path +
                       " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    char tmp[4096];
    while (buf.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
    status = std::atoi(buf.c_str() + 9);
    bool acceptOk = buf.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") != std::string::npos;
    buf.erase(0, buf.find("\r\n\r\n") + 4);
    return acceptOk;
  }
  void SendFrame(int opcode, std::string_view payload, bool fin = true) { SendAllRaw(fd, Frame(opcode, payload, fin)); }
  // A masked frame, as a client sends it.
  static std::string Frame(int opcode, std::string_view payload, bool fin = true) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    size_t n = payload.size();
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xFF));
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (size_t i = 0; i < n; i++) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return f;
  }
  // Reads one frame: opcode and payload; opcode -1 on EOF.
  std::pair<int, std::string> ReadFrame() {
    char tmp[65536];
    auto need = [&](size_t k) {
      while (buf.size() < k) {
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
      }
      return true;
    };
    if (!need(2)) return {-1, ""};
    int op = buf[0] & 0x0F;
    size_t len = buf[1] & 0x7F, hdr = 2;
    if (len == 126) {
      if (!need(4)) return {-1, ""};
      len = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
      hdr = 4;
    }
    if (!need(hdr + len)) return {-1, ""};
    std::string p = buf.substr(hdr, len);
    buf.erase(0, hdr + len);
    return {op, p};
  }
};

TEST(WebSocket, EchoPingFragmentsConcurrentWritesAndClose) {
  App app;
  std::atomic<int> closeCode{-1};
  std::promise<std::shared_ptr<WebSocket>> got;
  app.Use([](Ctx& c) {
    c.Locals("user", std::string("u7"));
    c.Next();
  });
  app.Get("/ws/:room", WebSocketRoute([&](Ctx& c, std::shared_ptr<WebSocket> ws) {
            EXPECT_TRUE(ws->WriteText("hello " + c.LocalString("user") + " in " + c.Params("room")));
            got.set_value(ws);
            // The callback holds its own socket: the end must let go of it.
            return WebSocketCallbacks{
                .OnMessage = [ws](WebSocket::Message msg) { (void)ws->WriteMessage(msg.Type, "echo:" + msg.Data); },
                .OnClose = [&](int code) { closeCode = code; },
            };
          }));
  Served s(app);

  // A plain GET to the websocket route gets 426.
  EXPECT_EQ(Request(s.port(), "GET /ws/r1 HTTP/1.1\r\nHost: x\r\n\r\n").status, 426);

  WsClient cl;
  int status = 0;
  ASSERT_TRUE(cl.Handshake(s.port(), "/ws/r1", status));
  EXPECT_EQ(status, 101);
  EXPECT_EQ(cl.ReadFrame(), (std::pair<int, std::string>{1, "hello u7 in r1"}));
  auto ws = got.get_future().get();

  cl.SendFrame(1, "abc");
  EXPECT_EQ(cl.ReadFrame(), (std::pair<int, std::string>{1, "echo:abc"}));
  cl.SendFrame(9, "pp");
  EXPECT_EQ(cl.ReadFrame(), (std::pair<int, std::string>{0xA, "pp"}));
  cl.SendFrame(1, "frag", false);
  cl.SendFrame(0, std::string(300, 'x'), true);
  EXPECT_EQ(cl.ReadFrame(), (std::pair<int, std::string>{1, "echo:frag" + std::string(300, 'x')}));

  // Other threads write whole frames under the connection's write lock.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++) {
    writers.emplace_back([ws, t] {
      for (int i = 0; i < 50; i++) (void)ws->WriteText(std::string(200, static_cast<char>('a' + t)));
    });
  }
  for (auto& w : writers) w.join();
  for (int i = 0; i < 200; i++) {
    auto [op, p] = cl.ReadFrame();
    ASSERT_EQ(op, 1);
    ASSERT_EQ(p.size(), 200u);
    ASSERT_EQ(p.find_first_not_of(p[0]), std::string::npos);
  }

  cl.SendFrame(8, std::string("\x03\xe8", 2));
  auto [op, payload] = cl.ReadFrame();
  EXPECT_EQ(op, 8);
  EXPECT_EQ(cl.ReadFrame().first, -1);  // closed after the close frame
  close(cl.fd);
  for (int i = 0; i < 1000 && closeCode == -1; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(closeCode.load(), 1000);
  // Writes after the end fail instead of touching a reused socket.
  EXPECT_FALSE(ws->WriteText("late"));
  EXPECT_EQ(ws.use_count(), 1);  // the callbacks are gone
}

// Writers on several threads send frames of mixed sizes, more than the
// socket buffers hold, while the client reads late: whatever part of a frame
// the socket takes at once from the writing thread, every frame arrives
// whole, and each writer's frames arrive in the order written.
TEST(WebSocket, FramesFromManyThreadsArriveWholeAndInOrderPastAFullSocket) {
  App app;
  std::promise<std::shared_ptr<WebSocket>> opened;
  app.Get("/ws", WebSocketRoute([&](Ctx&, std::shared_ptr<WebSocket> ws) {
            ws->SetQueueLimit(size_t{1} << 20, size_t{1} << 30);
            opened.set_value(ws);
            return WebSocketCallbacks{};
          }));
  Served s(app);
  WsClient cl;
  int status = 0;
  ASSERT_TRUE(cl.Handshake(s.port(), "/ws", status));
  auto ws = opened.get_future().get();
  constexpr int kWriters = 4, kFrames = 200;
  // Frame i of writer t: "t:i:" and a filler of t's letter, 10 to 60000 bytes.
  auto frame = [](int t, int i) {
    std::string f = std::to_string(t) + ":" + std::to_string(i) + ":";
    f.append(static_cast<size_t>(i % 3 == 1 ? 10 : 50000 + 37 * i), static_cast<char>('a' + t));
    return f;
  };
  // Writer 0 alone first: its frames go out from its own thread until the
  // socket is full, the last one in part.
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    for (int i = 0; i < kFrames; i++) ASSERT_TRUE(ws->WriteText(frame(0, i)));
  });
  writers.back().join();
  for (int t = 1; t < kWriters; t++) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kFrames; i++) ASSERT_TRUE(ws->WriteText(frame(t, i)));
    });
  }
  std::this_thread::sleep_for(100ms);  // the socket stays full a while before the client reads
  int next[kWriters] = {0};
  for (int k = 0; k < kWriters * kFrames; k++) {
    auto [op, p] = cl.ReadFrame();
    ASSERT_EQ(op, 1) << "frame " << k;
    int t = std::atoi(p.c_str());
    ASSERT_TRUE(t >= 0 && t < kWriters) << p.substr(0, 20);
    ASSERT_EQ(p, frame(t, next[t])) << "writer " << t << " frame " << next[t];
    next[t]++;
  }
  for (size_t w = 1; w < writers.size(); w++) writers[w].join();
  close(cl.fd);
}

// A masked frame header with an explicit 64-bit length, as a hostile client
// would send it (the payload, if any, follows separately).
std::string Header64(int b0, uint64_t len) {
  std::string f;
  f.push_back(static_cast<char>(b0));
  f.push_back(static_cast<char>(0x80 | 127));
  for (int i = 7; i >= 0; i--) f.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  f.append("\x01\x02\x03\x04", 4);
  return f;
}

TEST(WebSocket, HostileFramesEndTheConnectionWithTheirCloseCode) {
  App app;
  std::atomic<int> ended{0};
  app.Get("/ws", WebSocketRoute([&](Ctx&, std::shared_ptr<WebSocket>) {
            return WebSocketCallbacks{.OnClose = [&](int) { ended++; }};
          }));
  Served s(app);
  EXPECT_EQ(Request(s.port(), "GET /ws HTTP/1.1\r\nHost: x\r\n\r\n").status, 426);  // the server is up
  size_t baseline = ThreadCount();
  std::string fragment = std::string("\x02\xFE\xFF\xF0", 4) + std::string("\x01\x02\x03\x04", 4) +
                         std::string(0xFFF0, 'f');  // a first fragment of 65520 bytes, not final
  auto closeWith = [](int code) {  // a masked close frame (zero mask) with a code alone
    return std::string("\x88\x82\0\0\0\0", 6) + static_cast<char>(code >> 8) + static_cast<char>(code & 0xFF);
  };
  struct Case {
    const char* name;
    std::string bytes;
    int code;
  } cases[] = {
      {"length that wraps the message size", Header64(0x82, ~uint64_t{0}), 1009},
      {"length that wraps the frame end", Header64(0x82, ~uint64_t{0} - 9), 1009},
      {"length one over the limit", Header64(0x82, (1 << 20) + 1), 1009},
      {"continuation that wraps the joined size", fragment + Header64(0x80, ~uint64_t{0} - 100), 1009},
      {"close with a one-byte payload", std::string("\x88\x81\x01\x02\x03\x04\x05", 7), 1002},
      // Close codes no peer may send are not echoed back.
      {"close code below the defined ones", closeWith(999), 1002},
      {"close code reserved for reports", closeWith(1005), 1002},
      {"close code in the unassigned range", closeWith(2999), 1002},
      {"close code past the application range", closeWith(5000), 1002},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient cl;
    int status = 0;
    ASSERT_TRUE(cl.Handshake(s.port(), "/ws", status));
    SendAllRaw(cl.fd, c.bytes);
    auto [op, payload] = cl.ReadFrame();
    ASSERT_EQ(op, 8);
    ASSERT_GE(payload.size(), 2u);
    EXPECT_EQ((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]), c.code);
    EXPECT_EQ(cl.ReadFrame().first, -1);
    close(cl.fd);
  }
  // Workers a loaded machine made the pool add leave after 3 s without work.
  for (int i = 0; i < 800 && (ended < 9 || ThreadCount() > baseline); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended.load(), 9);
  EXPECT_LE(ThreadCount(), baseline);
  EXPECT_EQ(Request(s.port(), "GET /ws HTTP/1.1\r\nHost: x\r\n\r\n").status, 426);
}

TEST(WebSocket, APeerThatDoesNotReadIsDroppedAtTheWriteTimeoutOrTheQueueLimit) {
  struct Case {
    const char* name;
    size_t queueMessages, queueBytes;
    std::chrono::milliseconds timeout;
    bool pings;  // the client floods pings instead: the pongs pile up
  } cases[] = {
      {"write timeout", 1024, size_t{1} << 30, 300ms, false},
      {"queue limit", 8, size_t{16} << 20, 60s, false},
      {"pongs past the write timeout", size_t{1} << 20, size_t{1} << 30, 300ms, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    std::promise<int> closed;
    std::promise<std::shared_ptr<WebSocket>> opened;
    app.Get("/ws", WebSocketRoute([&](Ctx&, std::shared_ptr<WebSocket> ws) {
              ws->SetWriteTimeout(c.timeout);
              ws->SetQueueLimit(c.queueMessages, c.queueBytes);
              opened.set_value(ws);
              return WebSocketCallbacks{.OnClose = [&](int code) { closed.set_value(code); }};
            }));
    Served s(app);
    WsClient cl;
    int status = 0;
    ASSERT_TRUE(cl.Handshake(s.port(), "/ws", status));
    auto ws = opened.get_future().get();
    auto f = closed.get_future();
    if (c.pings) {
      // The client never reads: its pongs fill the socket buffers, however
      // large this host lets them grow (16 MiB of send buffer held all of a
      // fixed 7.6 MB), then wait in the queue until the write timeout ends
      // the connection and the client's sends fail. At most 800000 pongs:
      // below the queue's message limit, which must not be what ends it.
      std::string batch;
      for (int i = 0; i < 1000; i++) batch += WsClient::Frame(9, std::string(125, 'p'));
      auto deadline = std::chrono::steady_clock::now() + 30s;
      for (int i = 0; i < 800 && f.wait_for(0s) != std::future_status::ready &&
                      std::chrono::steady_clock::now() < deadline;
           i++) {
        if (!SendAllRaw(cl.fd, batch)) break;
      }
    } else {
      std::string big(1 << 20, 'z');
      auto t0 = std::chrono::steady_clock::now();
      base::Status st = base::Ok();
      for (int i = 0; i < 64 && st; i++) st = ws->WriteBinary(big);  // never waits for the socket
      // Waiting on the socket would take the write timeout for each message
      // (19 s in all) or the 60 s one; copying the messages has taken 1 s on
      // a loaded machine.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    }
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), 1006);
    EXPECT_FALSE(ws->WriteText("late"));
    close(cl.fd);
  }
}

// A writer that waits is slowed to the pace of a slow reader instead of
// ending the connection at the queue limit; every byte arrives in order.
// Abort ends the connection without a close frame, and frees a writer
// waiting on the queue.
TEST(WebSocket, WaitingWritesFollowASlowReaderAndAbortEndsWithoutACloseFrame) {
  App app;
  std::promise<std::shared_ptr<WebSocket>> opened;
  std::promise<int> closed;
  app.Get("/ws", WebSocketRoute([&](Ctx&, std::shared_ptr<WebSocket> ws) {
            ws->SetQueueLimit(8, 256 << 10);
            opened.set_value(ws);
            return WebSocketCallbacks{.OnClose = [&](int code) { closed.set_value(code); }};
          }));
  Served s(app);
  WsClient cl;
  int status = 0;
  ASSERT_TRUE(cl.Handshake(s.port(), "/ws", status));
  auto ws = opened.get_future().get();
  // The writer writes on until the socket buffers (however large this host
  // lets them grow) and the queue's 256 KiB are full, then waits: its count
  // stops while the client does not read, and the connection stays open.
  std::atomic<int> written{0}, total{std::numeric_limits<int>::max()};
  std::thread writer([&] {
    std::string chunk(32768, '\0');
    for (int i = 0; i < total.load(); i++) {
      std::memset(chunk.data(), 'a' + i % 26, chunk.size());
      if (!ws->WriteWaiting(WebSocket::MessageType::Binary, chunk)) return;
      written++;
    }
  });
  int held = -1;
  for (int i = 0; i < 50 && (held <= 0 || held != written.load()); i++) {
    held = written.load();
    std::this_thread::sleep_for(300ms);
  }
  // Not ASSERT: the writer thread must still be joined.
  EXPECT_GT(held, 0);
  EXPECT_EQ(written.load(), held) << "the writer was never held back";
  EXPECT_FALSE(ws->Closed());
  const int messages = held + 200;  // 6 MiB more than was held: far past the queue
  total = messages;
  for (int i = 0; i < messages; i++) {
    auto [op, p] = cl.ReadFrame();
    ASSERT_EQ(op, 2) << i;
    ASSERT_EQ(p.size(), 32768u);
    ASSERT_EQ(p[0], 'a' + i % 26) << i;
    if (i % 50 == 0 && i < 250) std::this_thread::sleep_for(50ms);
  }
  writer.join();
  EXPECT_EQ(written.load(), messages);

  // A writer waiting on a full queue is freed by Abort.
  std::thread stuck([&] {
    std::string chunk(32768, 'x');
    while (ws->WriteWaiting(WebSocket::MessageType::Binary, chunk)) {
    }
  });
  std::this_thread::sleep_for(300ms);
  ws->Abort();
  stuck.join();
  auto f = closed.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 1006);
  // What reaches the client is data, then the end: no close frame.
  while (true) {
    auto [op, p] = cl.ReadFrame();
    if (op == -1) break;
    ASSERT_EQ(op, 2);
  }
  close(cl.fd);
}

// A socket can end before its handler has returned its callbacks: here the
// handler's own write overflows the queue, and the end it queues runs on the
// connection before the start that follows the handler. Its OnClose still
// comes, so whatever the handler registered (a hub subscription) is let go.
TEST(WebSocket, ASocketThatEndsWhileItsHandlerRunsStillReportsItsClose) {
  App app;
  std::promise<int> closed;
  app.Get("/ws", WebSocketRoute([&](Ctx&, std::shared_ptr<WebSocket> ws) {
            ws->SetQueueLimit(1024, 4);
            EXPECT_FALSE(ws->WriteText("more than the queue's four bytes"));
            EXPECT_TRUE(ws->Closed());
            return WebSocketCallbacks{.OnClose = [&](int code) { closed.set_value(code); }};
          }));
  Served s(app);
  WsClient cl;
  int status = 0;
  ASSERT_TRUE(cl.Handshake(s.port(), "/ws", status));
  auto f = closed.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 1006);
  close(cl.fd);
}

TEST(WebSocket, ShutdownClosesOpenWebSockets) {
  App app;
  std::atomic<int> ended{0};
  app.Get("/ws", WebSocketRoute([&](Ctx&, std::shared_ptr<WebSocket>) {
            return WebSocketCallbacks{.OnClose = [&](int) { ended++; }};
          }));
  auto ln = Listen("127.0.0.1", "0");
  int port = ln->Port();
  std::thread serving([&, l = std::move(*ln)]() mutable { (void)app.Serve(std::move(l)); });
  WsClient cl, stalled;
  int status = 0;
  ASSERT_TRUE(cl.Handshake(port, "/ws", status));
  ASSERT_TRUE(stalled.Handshake(port, "/ws", status));  // never answers the close
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  std::thread stopping([&] { EXPECT_TRUE(app.Shutdown()); });
  auto [op, payload] = cl.ReadFrame();
  EXPECT_EQ(op, 8);  // going away
  EXPECT_EQ(payload.substr(0, 2), std::string("\x03\xe9", 2));
  cl.SendFrame(8, std::string("\x03\xe9", 2));
  stopping.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(ended.load(), 2);  // both ended before the shutdown returned
  serving.join();
  close(cl.fd);
  close(stalled.fd);
}

}  // namespace
}  // namespace murvo::web
