#pragma once
// Outbound HTTP on libcurl.
//
//   httpclient::Client http({.Timeout = 10s});
//   httpclient::Request req{.Method = "POST", .URL = url, .Body = body};
//   req.Header.Set("Content-Type", "application/json");
//   req.SetBearer(token);
//   auto resp = http.Do(ctx, req);            // whole body, up to req.MaxResponseBytes
//   auto resp = http.Do(ctx, req, sink);      // body handed to sink as it arrives
//
// Every call is bounded by the caller's context (cancellation and deadline end
// the transfer at once) and by a time-out. A reply with any status is a
// Response, not an error: errors are transport failures only, as with Go's
// http.Client. The client never logs; error texts carry the method and the URL
// without its query and user information, never a header value.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/result.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::httpclient {

// The client's own time-out (Options::Timeout or Request::Timeout) ran out.
extern const base::Error ErrTimeout;  // "timeout exceeded"
// A BodySink returned false.
extern const base::Error ErrAborted;  // "response reading stopped by the receiver"
// AllowAddress refused every address of the host.
extern const base::Error ErrAddressRefused;  // "address not allowed"

// Header fields in the order given; names compare without regard to case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of that name; "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Produces the request body piece by piece (large uploads). Writes at most
// max bytes into buf and returns how many; 0 ends the body; nullopt fails the
// call.
using BodySource = std::function<std::optional<size_t>(char* buf, size_t max)>;

struct Response;

struct Request {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  std::string Body;
  // When set, the body comes from here instead of Body; BodySize is the length
  // sent as Content-Length (nullopt: chunked).
  BodySource BodyFrom;
  std::optional<size_t> BodySize;
  // Overrides the client's time-out for this call when above zero.
  std::chrono::milliseconds Timeout{0};
  // The most body bytes kept (or handed to a sink); the rest is not read and
  // Response::Truncated is set. 0 means no cap.
  size_t MaxResponseBytes = 0;
  // When set, receives the status and headers that had arrived, also when the
  // call then fails (a failure after the head is a failed body read).
  Response* HeadOut = nullptr;
  // When a sink stops the transfer: bytes that have already arrived are
  // still read (and not handed to the sink), and when they end the exchange
  // Do succeeds and the connection stays open for the next call. Nothing is
  // waited for: when the end has not arrived, Do fails with ErrAborted as
  // without this. For streams whose reader is done at one event while the
  // server ends the stream right behind it.
  bool FinishArrivedOnStop = false;

  // Sets "Authorization: Bearer <token>".
  void SetBearer(std::string_view token);
};

struct Response {
  int Status = 0;
  Headers Header;
  std::string Body;  // empty when a sink received the body
  // The body was longer than MaxResponseBytes and was cut there.
  bool Truncated = false;
  // The URL that answered (differs from the request's after redirects).
  std::string EffectiveURL;
};

// Receives the body as it arrives; head holds status and headers (complete
// before the first call). Returning false stops the transfer, and Do fails
// with ErrAborted.
using BodySink = std::function<bool(const Response& head, std::string_view chunk)>;

struct Options {
  // The whole call, from connecting to the last body byte.
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(10)};
  // When set, a call during which no byte moves either way for this long
  // ends with ErrTimeout: the bound of a long transfer that has no whole-call
  // limit, against a peer that stopped answering without closing.
  std::chrono::milliseconds StallTimeout{0};
  // Go's client follows up to 10 redirects; so does this one unless told not
  // to. Authorization is never sent on to another host.
  bool FollowRedirects = true;
  int MaxRedirects = 10;
  std::string UserAgent = "murvo";
  // When set, called for every address before connecting; false refuses it.
  std::function<bool(const std::string& ip, int port)> AllowAddress;
  // Ignore the proxy settings of the environment and always connect directly.
  bool NoProxy = false;
};

// A client keeps the connections of its finished calls open for the next
// calls to the same host (copies of a client share them), so a sequence of
// calls pays one connection set-up, TLS handshake included. A streamed
// request body (BodyFrom) always goes on a new connection, since it could not
// be sent again if a kept connection turned out to be closed.
class Client {
 public:
  Client();
  explicit Client(Options opts);

  base::Result<Response> Do(const base::Context& ctx, const Request& req) const;
  base::Result<Response> Do(const base::Context& ctx, const Request& req, const BodySink& sink) const;

  const Options& options() const { return opts_; }

  struct Slot;
  struct Pool;

 private:
  Options opts_;
  std::shared_ptr<Pool> pool_;
};

// The URL as it may appear in errors and logs: without user information,
// query and fragment.
std::string RedactURL(std::string_view url);

// libcurl is loaded at the first call, not at start. Where it is missing or
// broken each call fails with a sentence naming it and its package. This
// says, without loading it, whether it will be found: empty when it will,
// else that sentence (for the start-up log).
std::string LibraryMissing();

}  // namespace murvo::httpclient
