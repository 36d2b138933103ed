#pragma once
// Client of MCP servers over streamable HTTP: JSON-RPC 2.0 messages posted to
// one URL, answered by a JSON body or a server-sent event stream. It knows
// nothing of organisations, tokens or tools.
//
//   mcphttp::Client mcp;                       // 30 s a request, no redirects
//   auto s = mcp.Open(ctx, url, headers);      // initialize + initialized
//   auto reply = s->Call(ctx, "tools/list", nlohmann::json::object());
//   s->Close(ctx);                             // ends the server's session
//
// A session lives for one operation of its caller. Servers that keep state
// per session would otherwise hold every session ever opened, so a caller
// ends each with Close (a DELETE with the session id, when one was given).
// The DELETE is sent behind the caller's back: nothing the caller answers
// depends on it, so its round trip is not the caller's to wait for.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/base/result.hpp"
#include "pkg/httpclient/httpclient.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::mcphttp {

// HTTP 401 or 403.
extern const base::Error ErrUnauthorized;  // "the MCP server rejected the credentials"

inline constexpr size_t kMaxReplyBytes = 4194304;
inline constexpr size_t kMaxErrorBodyBytes = 4096;
inline constexpr const char* kProtocolVersion = "2025-03-26";
inline constexpr const char* kAccept = "application/json, text/event-stream";

// Header name to value, in the order of their names.
using HeaderMap = std::map<std::string, std::string>;

struct Options {
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
  // Connect only outside the blocked networks (loopback, private networks,
  // the metadata address), judged on every address dialled, so a name that
  // resolves to one fails too. For servers whose address outside people give.
  bool Guarded = false;
};

// An httpclient::Options that refuses, when guarded, every blocked address
// dialled; GuardRefusal then names what was refused.
httpclient::Options GuardOptions(httpclient::Options base);
// After a Do of a client made with GuardOptions failed on this thread: the
// guard's sentence for the refused address of url's host, or nullopt when the
// failure was not the guard's.
std::optional<std::string> GuardRefusal(const base::Error& err, std::string_view url);
// Clears this thread's record of a refused address (before a Do).
void ResetGuard();

// The body excerpt quoted in error texts: trimmed, cut to 300 bytes + "…".
std::string Truncate(std::string_view body);

// The JSON-RPC error member of a reply as "MCP error: <json>"; nullopt when
// there is none (or raw is absent or not JSON).
std::optional<base::Error> rpcError(const std::optional<std::string>& raw);

// Picks the JSON-RPC reply out of server-sent events fed piece by piece: the
// first event whose data is an object with a non-null "id" and no "method"
// (a server's own request, a ping, has an id too).
class EventStream {
 public:
  // Feeds a piece of the stream; true once the reply is found (read no
  // further). A line over 4 MiB fails.
  base::Result<bool> Feed(std::string_view chunk);
  // At the end of the stream: the reply, judging a pending event too;
  // nullopt when there was none.
  std::optional<std::string> Finish();
  const std::optional<std::string>& Found() const { return found_; }

 private:
  void EndEvent();
  std::string line_;
  std::string data_;
  bool hasData_ = false;
  std::optional<std::string> found_;
};

// The reply of a whole stream; "MCP stream ended without a response".
base::Result<std::string> ResponseFromEvents(std::string_view whole);

// Whether a decoded message is a reply (not a notification or a request).
bool IsReply(const nlohmann::json& msg);

// One exchange read by the rules of this client, for callers with their own
// request and error texts: a JSON body up to max bytes, or an event stream
// up to the end of the reply's event.
struct Exchanged {
  int Status = 0;
  httpclient::Headers Header;
  // The body, or the reply picked from an event stream (empty when none).
  std::string Body;
  bool EventStream = false;
  bool Truncated = false;  // a JSON body longer than max
  // The event stream ended without a reply, or could not be read.
  std::optional<base::Error> StreamError;
};
base::Result<Exchanged> Exchange(const httpclient::Client& http, const base::Context& ctx, httpclient::Request req,
                                 size_t max);

// A reply of Post: the body (nullopt for 202/204) and the reply headers.
struct Reply {
  std::optional<std::string> Body;
  httpclient::Headers Header;
};

class Session;

class Client {
 public:
  explicit Client(Options opts = {});

  // One HTTP exchange. Errors: "MCP server unavailable: %w", ErrUnauthorized,
  // "MCP server returned %d: %s".
  base::Result<Reply> Post(const base::Context& ctx, const std::string& url, const HeaderMap& headers,
                           const nlohmann::json& msg) const;
  // The initialize handshake.
  base::Result<Session> Open(const base::Context& ctx, const std::string& url, const HeaderMap& headers) const;
  // Ends a server's session: DELETE with the session's headers; the outcome
  // is not examined.
  void End(const base::Context& ctx, const std::string& url, const HeaderMap& headers) const;
  // End, sent on a thread of the client's own; the caller goes on at once.
  // When many are under way already the caller sends its own. The last copy
  // of the client gives those still under way 2 s in all.
  void EndSoon(const base::Context& ctx, const std::string& url, const HeaderMap& headers) const;
  // Waits (a minute at most) until every session handed to EndSoon has been ended.
  void Drain() const;

  bool Guarded() const { return opts_.Guarded; }

 private:
  struct Ender;
  Options opts_;
  httpclient::Client http_;
  std::shared_ptr<Ender> ender_;
};

class Session {
 public:
  Session(const Client* c, std::string url, HeaderMap headers) : c_(c), url_(std::move(url)), headers_(std::move(headers)) {}

  // One request; the reply object re-encoded with "id" 1.
  base::Result<std::string> Call(const base::Context& ctx, const std::string& method, const nlohmann::json& params);
  // Ends the server's session when it gave one (Client::EndSoon).
  void Close(const base::Context& ctx);

  const HeaderMap& Headers() const { return headers_; }
  int64_t NextID() const { return nextID_; }

 private:
  friend class Client;
  const Client* c_;
  std::string url_;
  HeaderMap headers_;
  int64_t nextID_ = 1;
  bool sessionID_ = false;
};

}  // namespace murvo::mcphttp
