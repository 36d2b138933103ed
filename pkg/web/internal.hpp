#pragma once
// Internals of pkg/web shared by its sources; no Boost here either, so the
// routing code and the tests compile without it.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <sys/types.h>

#include "pkg/base/context.hpp"
#include "pkg/web/limits.hpp"
#include "pkg/web/web.hpp"

namespace murvo::web::detail {

struct Segment {
  enum Kind { Literal, Param, Wildcard } kind = Literal;
  std::string text;  // literal text or parameter name
  bool optional = false;
};

struct Entry {
  bool use = false;     // middleware: matches the prefix
  std::string method;   // "" = any
  std::string path;     // full pattern, for messages
  std::vector<Segment> pattern;
  std::vector<Handler> handlers;
};

std::vector<Segment> CompilePattern(std::string_view path);
// Splits a decoded path into its segments (empty segments from "//" kept,
// a trailing "/" ignored).
std::vector<std::string_view> SplitPath(std::string_view path);
// Matches and fills params (cleared first) when it matches.
bool Match(const Entry& e, const std::vector<std::string_view>& segs,
           std::vector<std::pair<std::string, std::string>>& params);

std::string PercentDecode(std::string_view s, bool plusIsSpace);
std::string JoinPath(std::string_view prefix, std::string_view path);

// The body source's error for a body that came too slowly (answered 408).
extern const base::Error ErrBodyTooSlow;

// Where a streamed body comes from (the connection).
struct BodySource {
  virtual ~BodySource() = default;
  virtual base::Result<size_t> Read(char* buf, size_t cap) = 0;
};

// A connection taken over from the HTTP server, driven by asynchronous I/O.
// Every callback runs on the connection's strand, one at a time, and Post
// puts work there too, so the owner's state needs no lock of its own when it
// is touched only from callbacks and posted work.
struct Channel {
  virtual ~Channel() = default;
  virtual void Post(std::function<void()> fn) = 0;
  // Reads what is there (at most cap bytes into buf, which must stay valid);
  // cb(n) with n = 0 once the connection broke or closed.
  virtual void ReadSome(char* buf, size_t cap, std::function<void(size_t n)> cb) = 0;
  // Writes every piece whole (each stays valid until cb); cb(false) when the
  // connection broke or the write did not finish within timeout, and the
  // connection is then closed.
  virtual void Write(std::vector<std::string_view> pieces, std::chrono::milliseconds timeout,
                     std::function<void(bool ok)> cb) = 0;
  // Writes what the socket takes at once, without waiting: the bytes
  // written (from the start of the pieces), or -1 when the connection broke
  // (it is then closed). Only while no Write is in progress.
  virtual ssize_t TryWrite(const std::vector<std::string_view>& pieces) = 0;
  // Whether TryWriteAnywhere may be called from threads other than the strand.
  virtual bool WritesAnywhere() const { return false; }
  // TryWrite from any thread (never waits, safe beside a Close on the
  // strand): the bytes written, or -1 when the connection broke or closed
  // (the caller then ends it on the strand). Only while no Write or
  // TryWrite is in progress, and only when WritesAnywhere.
  virtual ssize_t TryWriteAnywhere(const std::vector<std::string_view>&) { return -1; }
  // Runs fn on the strand after d, unless the connection closed first.
  virtual void After(std::chrono::milliseconds d, std::function<void()> fn) = 0;
  virtual void ShutdownSend() = 0;
  // Closes the socket (idempotent); pending reads and writes fail.
  virtual void Close() = 0;
  // Runs fn (on the strand) when the server shuts down.
  virtual void OnShutdown(std::function<void()> fn) = 0;
};

// What WebSocketRoute needs of the connection it takes over.
struct Hijacker {
  virtual ~Hijacker() = default;
  // Bytes the connection read past the request head.
  virtual std::string TakeLeftover() = 0;
  // Writes the upgrade answer on the request's worker, with the write deadline.
  virtual base::Status WriteRaw(std::string_view data) = 0;
  // The connection as a channel; the HTTP server lets go of it once the
  // chain has returned, and then runs start (to begin reading).
  virtual std::shared_ptr<Channel> TakeOver(std::function<void()> start) = 0;
};

}  // namespace murvo::web::detail

namespace murvo::web {

namespace detail {

// The parked state of one request. Answer and End race from different
// threads; whichever comes first decides, under mu.
struct ParkedRequest : Parked {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  bool ended = false;
  Ctx::Impl* req = nullptr;
  base::Context ctx;
  // Run (outside mu) once the answer is filled in: sends it.
  std::function<void()> onAnswer;
  // What keeps the connection alive while parked; dropped at the end.
  std::shared_ptr<void> keep;

  const base::Context& Context() const override { return ctx; }
  bool Answer(const std::function<void(Ctx&)>& fill) override;
  // The peer went or the server stops: cancels the context; false when
  // already answered (the answer is on its way).
  bool End();
};

}  // namespace detail

struct Ctx::Impl {
  App* app = nullptr;
  const Config* cfg = nullptr;
  // request
  std::string method;
  std::string target;
  std::string path;  // decoded
  std::string rawQuery;
  std::vector<std::string_view> segs;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string peerIP;
  bool tls = false;  // the request came through the TLS gate
  std::optional<size_t> contentLength;
  bool upgrade = false;
  std::string body;
  size_t bodyReadOffset = 0;  // ReadBody position in a buffered body
  bool bodyLoaded = true;
  detail::BodySource* source = nullptr;
  bool bodyFailed = false;
  int bodyFailStatus = 400;
  size_t bodyReserved = 0;  // bytes counted against Config::BodyMemoryLimit
  int spoolFd = -1;         // the spooled part of the body, while it is read
  size_t spoolReserved = 0;  // bytes counted against Config::SpoolLimit
  std::string spoolOwner;    // whose share they count against
  int peerFd = -1;          // the connection's socket while the chain runs (PeerGone)
  ~Impl();
  // chain
  size_t pos = 0;   // index of the current entry + 1 (0 = none yet)
  size_t hpos = 0;  // handler within the current entry
  std::vector<std::pair<std::string, std::string>> params;
  std::map<std::string, std::any, std::less<>> locals;
  std::optional<base::Context> ctx;
  base::CancelFunc cancel;
  // response
  int status = 200;
  std::vector<std::pair<std::string, std::string>> resHeaders;
  std::string resBody;
  Ctx::BodyStream resStream;  // set by SendStream; written after the chain
  bool hijacked = false;
  detail::Hijacker* hijacker = nullptr;
  std::shared_ptr<detail::ParkedRequest> parked;

  void Reset();
  void Run();  // runs the chain from the start
  void Finish();  // cancels the request context
};

struct App::State {
  std::vector<detail::Entry> stack;

  std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;
  bool serving = false;
  int stopFd = -1;  // eventfd, readable once shutting down
  // The running server (server.cpp), while Serve runs.
  std::shared_ptr<void> runtime;
  // Body bytes requests hold in memory now (Config::BodyMemoryLimit).
  std::atomic<size_t> bodyBytes{0};
  // Bytes spooled bodies may take on disk now, in all and per owner
  // (Config::SpoolLimit, SpoolOwnerLimit).
  std::mutex spoolMu;
  SpoolBounds spoolBounds;
  size_t spoolBytes = 0;
  std::map<std::string, size_t, std::less<>> spoolByOwner;
  // Set by ServeTLS (tls.hpp): the certificate and key that peers other
  // than loopback must be served with.
  std::string tlsCert, tlsKey;
  // Paths whose chain runs on the I/O thread once their check passes there
  // (InlineWhen); fixed before serving starts.
  std::vector<std::pair<std::string, std::function<bool(Ctx&)>>> inlineWhen;
};

}  // namespace murvo::web
