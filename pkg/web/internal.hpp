#pragma once
// Internals of pkg/web shared by its sources; no Boost here either, so the
// routing code and the tests compile without it.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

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

// Where a streamed body comes from (the connection).
struct BodySource {
  virtual ~BodySource() = default;
  virtual base::Result<size_t> Read(char* buf, size_t cap) = 0;
};

// What WebSocketRoute needs of the connection it takes over.
struct Hijacker {
  virtual ~Hijacker() = default;
  virtual int fd() = 0;
  // Bytes the connection read past the request head.
  virtual std::string TakeLeftover() = 0;
  virtual base::Status WriteRaw(std::string_view data) = 0;
};

}  // namespace murvo::web::detail

namespace murvo::web {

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
  std::optional<size_t> contentLength;
  bool upgrade = false;
  std::string body;
  size_t bodyReadOffset = 0;  // ReadBody position in a buffered body
  bool bodyLoaded = true;
  detail::BodySource* source = nullptr;
  bool bodyFailed = false;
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

  void Reset();
  void Run();  // runs the chain from the start
  void Finish();  // cancels the request context
};

struct App::State {
  std::vector<detail::Entry> stack;

  std::mutex mu;
  std::condition_variable cv;
  size_t live = 0;       // connection threads
  size_t rejecting = 0;  // threads answering 503
  bool shuttingDown = false;
  bool serving = false;
  int stopFd = -1;  // eventfd, readable once shutting down
  std::set<WebSocket::Impl*> sockets;
};

}  // namespace murvo::web
