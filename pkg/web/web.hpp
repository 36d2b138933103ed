#pragma once
// The HTTP server framework of murvo-server.
//
// Middleware and routes form one ordered stack: every request walks it in
// registration order, and an entry runs when it matches the request. A
// middleware (`Use`, or the middleware given to `Group`) matches every path at
// or under its prefix ("/api/v1" covers "/api/v1" and "/api/v1/x", not
// "/api/v1x"), even paths that no route matches; a route matches its method
// and its whole path. An entry hands the request on with `Next()`; an entry
// that returns without calling it ends the chain. When the stack runs out, the
// request gets 404 "Cannot GET /path". Handler faults are C++ exceptions;
// `Recovery` of pkg/middleware turns them into the 500 body.
//
// Connections are event-driven: a few I/O threads wait on every socket, so an
// idle keep-alive connection or a websocket costs no thread. A request whose
// head has arrived runs on a worker pool of one worker per core, whose queue
// takes no lock, so work that computes queues rather than crowds the cores. A
// handler may still block (a streamed relay lives long, an outbound call
// waits for its peer): a worker whose job has long used next to no CPU counts
// as waiting, and the pool starts a spare in its place while work is queued;
// the spares end again when they idle. The
// body is read only when the chain asks for it (Body, ReadBody), so the
// sign-in of a route group runs on the request head and an unauthenticated
// body is never buffered. Every read and write has a deadline.
//
// The connection cap follows the process's open-files limit (the soft limit
// is raised to the hard one when serving starts). At the cap the connection
// that has waited longest for its next request is closed to make room; when
// none waits, a few more connections are taken for GET /health and /ready
// alone, anything else on them is answered 503 and closed, and beyond those
// new connections are closed at once. A body over `Config::BodyLimit` is
// answered 413 (before any middleware when its length is declared); a body
// that does not arrive whole never reaches a handler (Ctx::Body throws
// BodyIncomplete). A handler that waits for something else (a person's
// answer) parks its request (Ctx::Park) instead of holding a worker.
//
// Usage:
//
//   web::App app({.BodyLimit = 26 << 20});
//   app.Use([log](web::Ctx& c) {            // global middleware
//     c.Next();
//     if (c.StatusCode() >= 500) log->Warn("server error", {{"path", c.Path()}});
//   });
//   app.Get("/health", [](web::Ctx& c) { c.SendStatus(200); });
//
//   auto api = app.Group("/api/v1", {RequireSignIn});   // covers all of /api/v1
//   api.Get("/tasks/:id", [&](web::Ctx& c) {
//     auto* claims = c.LocalAs<Claims>("claims");     // set by RequireSignIn
//     if (!claims) { c.Status(401).JSON({{"error", "unauthorized"}}); return; }
//     std::string id = c.Params("id");
//     c.JSON({{"id", id}, {"limit", c.Query("limit", "50")}});
//   });
//   api.Post("/drive", [](web::Ctx& c) {
//     char buf[65536];                        // streamed body (or c.Body() whole)
//     while (true) {
//       auto n = c.ReadBody(buf, sizeof buf);
//       if (!n) { c.Status(400).JSON({{"error", "invalid body"}}); return; }
//       if (*n == 0) break;
//       file.write(buf, *n);
//     }
//     c.SendStatus(204);
//   });
//   api.Get("/events", web::WebSocketRoute([&hub](web::Ctx& c, std::shared_ptr<web::WebSocket> ws) {
//     auto sub = hub.Subscribe(c.LocalAs<Claims>("claims")->OrgID, ws);  // others may write to ws
//     return web::WebSocketCallbacks{
//         .OnMessage = [](web::WebSocket::Message msg) { /* text from the client */ },
//         .OnClose = [&hub, sub](int code) { hub.Unsubscribe(sub); },  // once, however it ends
//     };
//   }));
//
//   auto ln = web::Listen("127.0.0.1", "0");     // the program opens the listener
//   if (!ln) log->Fatal("failed to bind to port", {{"error", ln.error()}});
//   int port = ln->Port();
//   std::jthread serving([&] { if (auto s = app.Serve(std::move(*ln)); !s) ... });
//   ...
//   app.Shutdown();   // stops accepting, lets requests in progress finish
//
// Tests run requests through the stack without a network:
//   auto res = app.Test({.Method = "GET", .Target = "/health"});
//   EXPECT_EQ(res.Status, 200);
#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.hpp"

namespace murvo::base {
class Context;
class Reader;
class Writer;
}

namespace murvo::web {

class Ctx;
class WebSocket;
class App;
using Handler = std::function<void(Ctx&)>;

struct Config {
  // Largest request body accepted; a larger one is answered 413 before any
  // middleware runs.
  size_t BodyLimit = 4 << 20;
  // Whether handlers read large bodies in parts (ReadBody) as they arrive. The
  // server reads every body on demand either way; callers that stream say so.
  bool StreamRequestBody = false;
  // Open connections at once; zero follows the open-files limit, less a
  // reserve for the program's own files.
  size_t MaxConnections = 0;
  // Threads waiting on sockets (zero: one per core).
  size_t IOThreads = 0;
  // Paths whose GET and HEAD requests (without a body) run their chain on the
  // I/O thread that read them rather than on a worker, saving two thread
  // switches a request. Only for chains that never wait: no database, no
  // peer, no lock held long (a liveness probe). Exact paths, no patterns.
  std::vector<std::string> InlinePaths;
  // Workers kept running handlers (zero: the number of cores, at least four),
  // and the most threads the pool may hold while some of them wait long (a
  // spare is started only for a worker that waits, never for a queue that
  // is merely long).
  size_t Workers = 0;
  size_t MaxWorkers = 2048;
  // A keep-alive connection with no request for this long is closed (zero: never).
  std::chrono::milliseconds IdleTimeout = std::chrono::seconds(120);
  // Largest request head (request line and headers).
  size_t HeaderLimit = 64 << 10;
  // A request head must arrive within this once its first byte did.
  std::chrono::milliseconds HeaderTimeout = std::chrono::seconds(30);
  // A body must keep coming: after BodyGrace its bytes must have arrived at
  // MinBodyRate bytes per second on average, else the read fails.
  std::chrono::milliseconds BodyGrace = std::chrono::seconds(10);
  size_t MinBodyRate = 16 << 10;
  // Longest time one write of a response may wait for the peer to read.
  std::chrono::milliseconds WriteTimeout = std::chrono::seconds(30);
  // Where Body() keeps what passes its first MiB while the body arrives (a
  // file without a name, gone with the request), so a slow client holds
  // disk, not memory. Empty: the whole body is read into memory.
  std::string SpoolDir;
  // Body bytes all requests together may hold in memory (zero: no bound).
  // A read past it is answered 503 with Retry-After before it reads more.
  size_t BodyMemoryLimit = 0;
};

// Body bytes a request keeps in memory before it spools to Config::SpoolDir.
inline constexpr size_t kBodyInMemory = 1 << 20;

// ReadBody's error for a body over Config::BodyLimit (the server answers 413).
extern const base::Error ErrBodyTooLarge;

// Thrown by Ctx::Body when the body did not arrive whole (the client broke
// off, the framing broke, it came too slowly or ran over the limit), so that
// no handler ever acts on part of a body. The entry that ran the throwing
// handler answers with Status (400, 408 or 413) and the chain's middleware
// sees that answer as usual. Not a std::exception: fault catchers let it by.
struct BodyIncomplete {
  int Status = 400;  // 503 (with Retry-After) when the server holds too many bodies
};

// The standard reason phrase of a status ("OK", "Not Found").
std::string_view StatusText(int status);

class Parked;

// One request and its response, handed down the chain.
class Ctx {
 public:
  struct Impl;
  explicit Ctx(Impl* impl) : impl_(impl) {}
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  // --- request ---
  std::string_view Method() const;
  // The decoded path, without the query.
  std::string_view Path() const;
  // The request target as sent (path and query, not decoded).
  std::string_view OriginalURL() const;
  // A path parameter of the matched route (":id" -> Params("id"); a trailing
  // "*" -> Params("*")); `def` when the route has none of that name.
  std::string Params(std::string_view name, std::string_view def = "") const;
  // A query parameter, decoded; `def` when absent.
  std::string Query(std::string_view name, std::string_view def = "") const;
  bool HasQuery(std::string_view name) const;
  // All values of the query, in order.
  std::vector<std::pair<std::string, std::string>> Queries() const;
  // A request header (case-insensitive name); "" when absent.
  std::string Get(std::string_view header) const;
  bool HasHeader(std::string_view header) const;
  // The peer's IP address as text ("127.0.0.1", "::1"); no proxy header is read.
  std::string IP() const;
  // Whether the request came over TLS (a network peer of a server serving
  // with ServeTLS); a cookie meant for such a peer can then be Secure.
  bool TLS() const;
  // The whole body. In streaming mode it is read on first use (at most
  // BodyLimit bytes); what ReadBody already consumed is not in it. A body
  // that does not arrive whole throws BodyIncomplete.
  const std::string& Body();
  // Reads the next part of the body into buf; 0 at its end. An error when the
  // client breaks off or sends more than BodyLimit.
  base::Result<size_t> ReadBody(char* buf, size_t cap);
  // The declared body length, when the request carries Content-Length.
  std::optional<size_t> ContentLength() const;
  bool IsWebSocketUpgrade() const;

  // The request's context: values set by middleware (WithValue) travel with
  // it; it is cancelled when the request ends.
  const base::Context& Context();
  void SetContext(base::Context ctx);

  // Request locals shared by middleware and handlers.
  void Locals(const std::string& key, std::any value);
  const std::any* Local(const std::string& key) const;
  template <typename T>
  const T* LocalAs(const std::string& key) const {
    const std::any* v = Local(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  // A local's text, or "" when absent or not a std::string.
  std::string LocalString(const std::string& key) const;

  // Runs the next matching entry of the stack (404 when none is left).
  void Next();

  // --- response ---
  Ctx& Status(int status);
  int StatusCode() const;
  // Sets (replaces) a response header; an empty value removes it.
  Ctx& Set(std::string_view header, std::string_view value);
  Ctx& Append(std::string_view header, std::string_view value);
  std::string GetResponseHeader(std::string_view header) const;
  // Body as plain text (Content-Type "text/plain; charset=utf-8" unless set).
  void SendString(std::string body);
  // Body as is (Content-Type left as set, else "application/octet-stream").
  void Send(std::string body);
  // The status with its reason phrase as a plain-text body.
  void SendStatus(int status);
  // JSON body (Content-Type "application/json"); invalid UTF-8 is replaced, never thrown.
  void JSON(const nlohmann::json& v);
  // JSON body with the keys in the order the object holds them.
  void JSONOrdered(const nlohmann::ordered_json& v);
  // 302 (or the given status) to location.
  void Redirect(std::string_view location, int status = 302);
  // A body produced after the chain has ended, for bodies that are not held
  // in memory (an archive, a file): the server writes the head without a
  // length (chunked transfer encoding), then calls fn with a writer of the
  // body on the request's thread. A write fails once the client is gone. An
  // error from fn ends the connection without the final chunk, so the client
  // sees a broken body, never a short complete one. Setting any other body
  // afterwards drops the stream.
  using BodyStream = std::function<base::Status(base::Writer&)>;
  void SendStream(BodyStream fn);
  // The response body written so far; middleware may rewrite it after Next().
  const std::string& ResponseBody() const;
  void SetResponseBody(std::string body);

  // Parks the request: the chain returns without an answer, no thread waits
  // for it, and the answer is given later through the handle, from any
  // thread. The handle's context ends when the peer goes away or the server
  // stops (an answer after that is dropped). Middleware that runs after
  // Next() sees the request before its answer. Once per request.
  std::shared_ptr<Parked> Park();

  Impl& impl() { return *impl_; }

 private:
  void RunHandler(const Handler& h);
  Impl* impl_;
};

// A parked request (Ctx::Park).
class Parked {
 public:
  virtual ~Parked() = default;
  // Ends when the peer goes away, the server stops or the answer is out.
  virtual const base::Context& Context() const = 0;
  // Fills the response through fill (status, headers, body, as a handler
  // would) and sends it under the write deadline. Once; false when the
  // request had already ended or been answered.
  virtual bool Answer(const std::function<void(Ctx&)>& fill) = 0;
};

// The server side of one websocket connection. Writes may come from any
// thread and never wait for the socket: in order, each goes out at once from
// the writing thread when nothing is queued, else whole from the queue on the
// connection's I/O strand. A write not finished within the write timeout, or
// a queue past its limit, ends the connection. After the end every call fails.
class WebSocket {
 public:
  enum class MessageType { Text, Binary };
  struct Message {
    MessageType Type = MessageType::Text;
    std::string Data;
  };
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  base::Status WriteText(std::string_view text);
  base::Status WriteBinary(std::string_view data);
  base::Status WriteMessage(MessageType type, std::string_view data);
  // A text message whose bytes are shared, not copied (one event to many sockets).
  base::Status WriteShared(std::shared_ptr<const std::string> text);
  base::Status WritePing(std::string_view data = "");
  // Like WriteMessage, but while the queue holds half its limits or more it
  // waits for the peer to take what is queued instead of ending the
  // connection, so a slow reader slows the writer down. It fails once the
  // connection has ended. Never call it from the callbacks (the strand that
  // drains the queue runs them).
  base::Status WriteWaiting(MessageType type, std::string_view data);
  // Ends the connection at once without a close frame: the peer sees its
  // network connection close. OnClose runs as for any end.
  void Abort();
  // How long one queued frame may take to be written (default 10 s).
  void SetWriteTimeout(std::chrono::milliseconds d);
  // Messages (default 1024) and bytes (default 16 MiB) waiting to be written;
  // a write past either fails and ends the connection.
  void SetQueueLimit(size_t messages, size_t bytes = 16 << 20);
  // Largest message accepted from the peer (default 1 MiB); a larger frame or
  // message closes with 1009.
  void SetReadLimit(size_t n);
  // Sends a close frame (once) and ends the connection.
  base::Status Close(int code = 1000, std::string_view reason = "");
  bool Closed() const;
  // The close code the peer sent (0 when none was received).
  int CloseCode() const;
  // When the peer last sent anything (a pong included); the open, before it did.
  std::chrono::steady_clock::time_point LastHeard() const;

  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// What a websocket route does with its connection once it is open. Both run
// on the connection's I/O strand, one at a time, and must not block: hand
// long work to another thread.
struct WebSocketCallbacks {
  // Every whole message from the peer (fragments joined; pings answered).
  std::function<void(WebSocket::Message)> OnMessage;
  // Once, however the connection ends (peer close, error, limit, shutdown):
  // the close code the peer sent, or 1006 when it sent none.
  std::function<void(int code)> OnClose;
};

// Called on the request's worker after the upgrade; returns at once with the
// callbacks (reading starts after it returns). To refuse, close ws and return
// no callbacks.
using WebSocketHandler = std::function<WebSocketCallbacks(Ctx&, std::shared_ptr<WebSocket>)>;

// A route handler that upgrades the request to a websocket and hands it to
// fn; a request that is not an upgrade gets 426.
Handler WebSocketRoute(WebSocketHandler fn);

// The part of the stack that registers entries: the App itself or a group.
class Router {
 public:
  // Middleware for every path at or under this router's prefix.
  Router& Use(Handler h);
  // Middleware for every path at or under prefix (relative to this router).
  Router& Use(std::string_view prefix, Handler h);
  Router& Add(std::string_view method, std::string_view path, std::vector<Handler> handlers);
  template <typename... H>
  Router& Get(std::string_view path, H&&... h) {
    return Add("GET", path, {Handler(std::forward<H>(h))...});
  }
  template <typename... H>
  Router& Post(std::string_view path, H&&... h) {
    return Add("POST", path, {Handler(std::forward<H>(h))...});
  }
  template <typename... H>
  Router& Put(std::string_view path, H&&... h) {
    return Add("PUT", path, {Handler(std::forward<H>(h))...});
  }
  template <typename... H>
  Router& Patch(std::string_view path, H&&... h) {
    return Add("PATCH", path, {Handler(std::forward<H>(h))...});
  }
  template <typename... H>
  Router& Delete(std::string_view path, H&&... h) {
    return Add("DELETE", path, {Handler(std::forward<H>(h))...});
  }
  template <typename... H>
  Router& Options(std::string_view path, H&&... h) {
    return Add("OPTIONS", path, {Handler(std::forward<H>(h))...});
  }
  // Every method.
  template <typename... H>
  Router& All(std::string_view path, H&&... h) {
    return Add("", path, {Handler(std::forward<H>(h))...});
  }
  // A sub-router under prefix. Its middleware is registered here and now, so
  // it runs after everything registered before this call and covers every path
  // under the prefix, routes of the group or not.
  Router Group(std::string_view prefix, std::vector<Handler> middleware = {});
  const std::string& Prefix() const { return prefix_; }

 private:
  friend class App;
  Router(App* app, std::string prefix) : app_(app), prefix_(std::move(prefix)) {}
  App* app_;
  std::string prefix_;
};

// A listening TCP socket opened by the program before serving.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();
  int Port() const { return port_; }
  int fd() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }

 private:
  friend base::Result<Listener> Listen(std::string_view host, std::string_view port);
  int fd_ = -1;
  int port_ = 0;
};

// Opens a TCP listener. An empty host (or "::" / "0.0.0.0") listens on every
// interface; "0" as port lets the system choose a free one.
base::Result<Listener> Listen(std::string_view host, std::string_view port);

struct TestRequest {
  std::string Method = "GET";
  std::string Target = "/";
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string RemoteIP = "127.0.0.1";
  bool TLS = false;
};
struct TestResponse {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // A streamed body (SendStream) whose producer ended with an error.
  bool Broken = false;
  // A response header ("" when absent).
  std::string Header(std::string_view name) const;
};

class App : public Router {
 public:
  explicit App(Config cfg = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Serves on the listener until Shutdown; returns when every connection has
  // ended. An error when serving cannot go on (the listener broke).
  base::Status Serve(Listener ln);
  // Stops accepting, closes idle connections and websockets, lets requests in
  // progress finish, and waits for them. Safe from any thread, more than once.
  base::Status Shutdown();

  // Runs one request through the stack in memory (body limit included).
  TestResponse Test(const TestRequest& req);

  const Config& config() const { return cfg_; }
  struct State;
  State& state() { return *state_; }

 private:
  friend class Router;
  Config cfg_;
  std::unique_ptr<State> state_;
};

}  // namespace murvo::web
