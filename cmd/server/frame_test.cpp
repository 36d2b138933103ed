// The server's frame (global middleware and health routes as main mounts
// them) served on a real loopback listener and called over HTTP.
#include <gtest/gtest.h>

#include <thread>

#include "cmd/server/frame.hpp"
#include "internal/handlers/health.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/result.hpp"
#include "pkg/httpclient/httpclient.hpp"

namespace murvo::server {
namespace {

// A frame served from its own thread. Construct it, add the test's own routes to app, then call
// Start; the destructor stops it. Log lines are kept so that a test can check what was logged.
struct Server {
  handlers::HealthHandler health;
  web::App app;
  std::thread thread;
  int port = 0;
  std::vector<std::string> lines;
  std::mutex mu;
  logger::LoggerPtr log;

  explicit Server(handlers::PingFunc ping, bool worker = false, std::vector<std::string> origins = {"*"},
                  handlers::PingFunc conn = {})
      : health(std::move(ping), std::move(conn)), app(HTTPConfig(worker)) {
    // The server's threads write lines while the test thread reads them through Logged, so both
    // sides take mu. The same sink serves both writers, and lines gathers whatever either
    // receives.
    auto w = [this](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
      return true;
    };
    log = *logger::NewWithWriters({"info", "json"}, w, w);
    MountFrame(app, {.Log = log, .CORSOrigins = origins});
    health.RegisterRoutes(app);
  }
  void Start() {
    // Port 0 lets the system pick a free port, so tests running side by side cannot collide; the
    // real number is read back for Call.
    auto ln = web::Listen("127.0.0.1", "0");
    ASSERT_TRUE(ln);
    port = ln->Port();
    thread = std::thread([this, l = std::move(*ln)]() mutable { (void)app.Serve(std::move(l)); });
  }
  ~Server() {
    (void)app.Shutdown();
    // Joined before the members go, since the thread uses app through this, and destroying a
    // joinable std::thread would end the process. A server that was never started has nothing to
    // join.
    if (thread.joinable()) thread.join();
  }
  bool Logged(std::string_view s) {
    std::lock_guard g(mu);
    for (auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  httpclient::Response Call(std::string method, std::string path, std::string body = "",
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    httpclient::Request req{.Method = method, .URL = "http://127.0.0.1:" + std::to_string(port) + path};
    req.Body = std::move(body);
    for (auto& [k, v] : headers) req.Header.Set(k, v);
    auto r = httpclient::Client().Do(base::Background(), req);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // A failed call yields a default Response, so the caller's own checks still run.
    EXPECT_TRUE(r) << (r ? "" : r.error().What());
    return r ? *r : httpclient::Response{};
  }
};

TEST(Frame, ErrorBodiesOverHTTP) {
  Server s([] { return base::Ok(); });
  // Handlers that answer the way the API's handlers do.
  s.app.Get("/t/json/:status", [](web::Ctx& c) {
    c.Status(std::stoi(c.Params("status")));
    c.Set("Content-Type", "application/json");
    c.Send(c.Query("body"));
  });
  s.app.Get("/t/text/:status", [](web::Ctx& c) { c.Status(std::stoi(c.Params("status"))).SendString(c.Query("body")); });
  // Recovery must turn this throw into a 500 and log its text, which the client must not see.
  s.app.Get("/t/boom", [](web::Ctx&) -> void { throw std::logic_error("nil map write"); });
  s.app.Get("/api/v1/gw/authorize", [](web::Ctx& c) { c.Status(401).JSON({{"error", "invalid step token"}}); });
  s.app.Get("/t/ok", [](web::Ctx& c) { c.Status(201).JSON({{"error", "not an error"}}); });
  s.Start();

  // The body query decodes to what the handler sends: %7B%22error%22%3A%22task%20not%20found%22%7D
  // is {"error":"task not found"}, which must come back with a code and a readable sentence. Other
  // fields such as run_id survive, a body that is not an object ([1]) passes unchanged, and so do
  // the gateway's and the 201 answer.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/t/json/404?body=%7B%22error%22%3A%22task%20not%20found%22%7D", 404,
       R"({"code":"not_found","error":"This task no longer exists. It may have been deleted."})"},
      {"/t/json/401?body=%7B%22error%22%3A%22unauthorized%22%2C%22message%22%3A%22Missing%20authorization%20header%22%7D",
       401, R"({"code":"unauthorized","error":"Sign in to continue."})"},
      {"/t/json/500?body=%7B%22error%22%3A%22query%3A%20disk%20I%2FO%20error%22%7D", 500,
       R"({"code":"internal","error":"Something went wrong on our side. Try again."})"},
      {"/t/json/409?body=%7B%22error%22%3A%22drive%20is%20in%20use%20by%20a%20run%22%2C%22run_id%22%3A%22r1%22%7D", 409,
       R"({"code":"conflict","error":"This drive is in use by a run. Wait for it to finish.","run_id":"r1"})"},
      {"/t/json/400?body=", 400,
       R"({"code":"bad_request","error":"That request wasn't valid. Check what you entered and try again."})"},
      {"/t/text/503?body=No%20database%20connection", 503,
       R"({"code":"unavailable","error":"No database connection."})"},
      {"/t/json/500?body=%5B1%5D", 500, "[1]"},
      {"/t/boom", 500, R"({"code":"internal","error":"Something went wrong on our side. Try again."})"},
      {"/api/v1/gw/authorize", 401, R"({"error":"invalid step token"})"},
      {"/t/ok", 201, R"({"error":"not an error"})"},
      {"/nowhere", 404, R"({"code":"not_found","error":"Cannot GET /nowhere."})"},
  };
  for (auto& tc : cases) {
    auto r = s.Call("GET", tc.path);
    EXPECT_EQ(r.Status, tc.status) << tc.path;
    EXPECT_EQ(r.Body, tc.body) << tc.path;
  }
  EXPECT_TRUE(s.Logged("panic recovered"));
  EXPECT_TRUE(s.Logged("nil map write"));
  // The server goes on after the fault.
  EXPECT_EQ(s.Call("GET", "/health").Body, "OK");
}

TEST(Frame, HealthReadinessGatewayGuardAndCORS) {
  // Captured by reference, so the test can change what the database reports between requests
  // without restarting the server.
  base::Status pingResult = base::Ok();
  base::Status connResult = base::Ok();
  Server s([&] { return pingResult; }, false, {"*"}, [&] { return connResult; });
  s.app.Get("/api/v1/gw/mcp/servers", [](web::Ctx& c) { c.JSON({{"servers", nlohmann::json::array()}}); });
  // This group's handler answers 401 itself and never passes the request on. The gateway route
  // registered before it still answers 200 below, while an unknown path such as /api/v1/gwx ends
  // here.
  auto api = s.app.Group("/api/v1", {[](web::Ctx& c) {
                           c.Status(401).JSON({{"error", "unauthorized"}, {"message", "Missing authorization header"}});
                         }});
  s.Start();

  auto h = s.Call("GET", "/health");
  EXPECT_EQ(h.Status, 200);
  EXPECT_EQ(h.Body, "OK");
  EXPECT_EQ(s.Call("GET", "/ready").Status, 200);
  pingResult = base::Fail(base::Error("database is closed"));
  auto ready = s.Call("GET", "/ready");
  EXPECT_EQ(ready.Status, 503);
  EXPECT_EQ(ready.Body, R"({"code":"unavailable","error":"Database ping failed."})");
  // No connection to be had is told apart from a failed ping, and comes first.
  connResult = base::Fail(base::Error("connection refused"));
  auto noConn = s.Call("GET", "/ready");
  EXPECT_EQ(noConn.Status, 503);
  EXPECT_EQ(noConn.Body, R"({"code":"unavailable","error":"Database error."})");

  EXPECT_EQ(s.Call("GET", "/api/v1/gw/mcp/servers").Status, 200);
  // The forwarded header alone turns both paths into 404, though the caller is on loopback. The
  // second shows that the guard matches its prefix as plain text: /api/v1/gwx begins with
  // /api/v1/gw.
  for (std::string path : {"/api/v1/gw/mcp/servers", "/api/v1/gwx"}) {
    auto r = s.Call("GET", path, "", {{"X-Forwarded-For", "127.0.0.1"}});
    EXPECT_EQ(r.Status, 404) << path;
    EXPECT_EQ(r.Body, "Not Found") << path;  // bare: the guard runs before the error bodies
  }
  EXPECT_EQ(s.Call("GET", "/api/v1/gwx").Status, 401);

  auto pre = s.Call("OPTIONS", "/api/v1/tasks", "", {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(pre.Status, 204);
  EXPECT_EQ(pre.Header.Get("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(pre.Header.Get("Access-Control-Allow-Credentials"), "true");

  // An empty ping stands for a server without a database, and the empty origin list lets no
  // cross-origin page in: the preflight below carries no Allow-Origin header.
  Server none(nullptr, true, {});
  none.Start();
  auto nr = none.Call("GET", "/ready");
  EXPECT_EQ(nr.Status, 503);
  EXPECT_EQ(nr.Body, R"({"code":"unavailable","error":"No database connection."})");
  auto np = none.Call("OPTIONS", "/api/v1/tasks", "", {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(np.Header.Get("Access-Control-Allow-Origin"), "");
}

TEST(Frame, WorkerStreamsLargeBodiesToHandlers) {
  Server s(nullptr, true, {});
  // Atomic because the handler sets it on a server thread and the test reads it on its own.
  std::atomic<size_t> seen{0};
  s.app.Post("/api/v1/runs/:id/drive", [&](web::Ctx& c) {
    EXPECT_TRUE(c.ResponseBody().empty());
    char buf[1 << 16];
    size_t total = 0;
    while (true) {
      auto n = c.ReadBody(buf, sizeof buf);
      ASSERT_TRUE(n);
      // Zero bytes mark the end of the body. With a 64 KiB buffer, the 40 MiB body takes at least
      // 640 reads.
      if (*n == 0) break;
      total += *n;
    }
    seen = total;
    c.SendStatus(204);
  });
  s.Start();
  // 40 MiB: over the local limit, under the worker's.
  std::string body(40 << 20, 'd');
  auto r = s.Call("POST", "/api/v1/runs/r1/drive", body);
  EXPECT_EQ(r.Status, 204);
  EXPECT_EQ(seen.load(), body.size());
}

}  // namespace
}  // namespace murvo::server
