/*
 * Posts JSON-RPC messages to an MCP server and picks the reply out of a plain JSON body or an
 * event stream. Open sends initialize, stores any session id the server returns among the
 * session's headers, and sends the initialized notification; Call then posts with those headers,
 * and Close leaves the DELETE to the Ender's threads. Post and Exchange feed stream chunks to an
 * EventStream and stop the transfer once it has a reply. The address guard reports through a
 * thread-local record, so ResetGuard, the request and GuardRefusal must run in that order on one
 * thread.
 */
#include "internal/integrations/mcphttp/mcphttp.hpp"

#include "internal/browser/guard.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/task_group.hpp"
#include "pkg/base/text.hpp"

namespace murvo::mcphttp {

const base::Error ErrUnauthorized = base::Error::Sentinel("the MCP server rejected the credentials");

namespace {

constexpr size_t kMaxLine = kMaxReplyBytes;

// The address the guard refused last on this thread; the client performs
// its transfers on the calling thread.
thread_local std::string refusedIP;

// Upper-cases the first letter and each letter after a hyphen and lower-cases the rest, so
// "mcp-session-id" and "MCP-SESSION-ID" both become "Mcp-Session-Id". Only ASCII letters change.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& ch : out) {
    if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    else if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    upper = ch == '-';
  }
  return out;
}

std::string MediaType(std::string_view contentType) {
  auto semi = contentType.find(';');
  return base::ToLower(base::TrimSpace(contentType.substr(0, semi)));
}

}  // namespace

httpclient::Options GuardOptions(httpclient::Options base) {
  base.NoProxy = true;  // the address judged must be the one dialled
  base.AllowAddress = [](const std::string& ip, int) {
    if (!browser::IsBlockedAddress(ip)) return true;
    refusedIP = ip.starts_with("::ffff:") && ip.find('.') != std::string::npos ? ip.substr(7) : ip;
    return false;
  };
  return base;
}

void ResetGuard() { refusedIP.clear(); }

std::optional<std::string> GuardRefusal(const base::Error& err, std::string_view url) {
  // A recorded address alone proves nothing: one address of a name may be refused while the
  // request fails for another reason. The error has to be the guard's as well.
  if (refusedIP.empty() || !base::Is(err, httpclient::ErrAddressRefused)) return std::nullopt;
  std::string host;
  if (auto parts = browser::SplitURL(base::TrimSpace(url))) host = parts->Host;
  return fmt::format("{} resolves to {}, which is not reachable from an agent's browser", host, refusedIP);
}

std::string Truncate(std::string_view body) {
  auto t = base::TrimSpace(body);
  if (t.size() <= 300) return std::string(t);
  return std::string(base::TruncateUTF8(t, 300)) + "…";
}

std::optional<base::Error> rpcError(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  // The false argument makes a parse failure come back as a discarded value instead of an
  // exception. An "error" member that is null counts as no error.
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("error");
  if (it == j.end() || it->is_null()) return std::nullopt;
  return base::Errorf("MCP error: {}", it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool IsReply(const nlohmann::json& msg) {
  if (!msg.is_object()) return false;
  auto id = msg.find("id");
  return id != msg.end() && !id->is_null() && !msg.contains("method");
}

// ---------------------------------------------------------------------------
// Event streams

void EventStream::EndEvent() {
  // hasData_ is kept apart from data_ because a bare "data:" line is data too, though it adds no
  // text. Blank lines with no data before them end nothing.
  if (!hasData_) return;
  std::string text = std::move(data_);
  data_.clear();
  hasData_ = false;
  if (found_) return;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_discarded() && IsReply(j)) found_ = std::move(text);
}

base::Result<bool> EventStream::Feed(std::string_view chunk) {
  // Bytes after the reply's event are dropped, since the loop ends as soon as found_ is set. Until
  // then a line may arrive in parts: "da" waits in line_ until "ta: {}" and its newline complete
  // it.
  while (!chunk.empty() && !found_) {
    auto nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      line_.append(chunk);
      if (line_.size() > kMaxLine) return base::Failf("bufio.Scanner: token too long");
      return false;
    }
    line_.append(chunk.substr(0, nl));
    chunk.remove_prefix(nl + 1);
    if (line_.size() > kMaxLine) return base::Failf("bufio.Scanner: token too long");
    std::string_view line = line_;
    // The carriage return is looked for only once the line is whole, so a CRLF split between two
    // chunks is still handled.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      EndEvent();
    } else if (line.starts_with("data:")) {
      auto rest = line.substr(5);
      // Just one space after the colon belongs to the syntax; further ones are data. Several data
      // lines of one event are joined by a newline, so "data: a" and "data:b" give "a\nb". Lines
      // of other fields fall through and are ignored.
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (hasData_) data_ += '\n';
      data_.append(rest);
      hasData_ = true;
    }
    line_.clear();
  }
  return found_.has_value();
}

std::optional<std::string> EventStream::Finish() {
  if (!found_ && !line_.empty()) {
    // The last line had no line end.
    std::string rest = std::move(line_);
    // line_ must be empty before Feed runs, because Feed appends to it. The added newline sends
    // the last line down the usual path, and EndEvent then judges an event that no blank line
    // closed.
    line_.clear();
    (void)Feed(rest + "\n");
  }
  EndEvent();
  return found_;
}

base::Result<std::string> ResponseFromEvents(std::string_view whole) {
  EventStream es;
  auto fed = es.Feed(whole);
  if (!fed) return base::Fail(fed.error());
  if (auto r = es.Finish()) return *r;
  return base::Failf("MCP stream ended without a response");
}

base::Result<Exchanged> Exchange(const httpclient::Client& http, const base::Context& ctx, httpclient::Request req,
                                 size_t max) {
  Exchanged out;
  EventStream events;
  httpclient::Response head;
  req.HeadOut = &head;
  req.MaxResponseBytes = 0;
  size_t seen = 0;
  auto resp = http.Do(ctx, req, [&](const httpclient::Response& h, std::string_view chunk) {
    bool stream = h.Status == 200 && MediaType(h.Header.Get("Content-Type")) == "text/event-stream";
    if (!stream) {
      // Taking the smaller value first keeps the unsigned subtraction from wrapping. With max 10,
      // 8 bytes held and a chunk of 5, room is 2: two bytes are added, Truncated is set and the
      // transfer stops. A chunk of exactly 2 fits and is not marked.
      size_t room = max - std::min(out.Body.size(), max);
      if (chunk.size() > room) {
        out.Body.append(chunk.substr(0, room));
        out.Truncated = true;
        return false;
      }
      out.Body.append(chunk);
      return true;
    }
    size_t room = kMaxReplyBytes - std::min(seen, kMaxReplyBytes);
    if (chunk.size() > room) chunk = chunk.substr(0, room);
    seen += chunk.size();
    auto fed = events.Feed(chunk);
    if (!fed) {
      out.StreamError = fed.error();
      return false;
    }
    return !*fed && seen < kMaxReplyBytes;
  });
  // Returning false from the callback surfaces as ErrAborted, which is no failure here: a filled
  // head shows that the response had begun, and what was read so far is used.
  if (!resp && !(base::Is(resp.error(), httpclient::ErrAborted) && head.Status != 0)) return base::Fail(resp.error());
  if (resp) {
    head.Status = resp->Status;
    head.Header = resp->Header;
  }
  out.Status = head.Status;
  out.Header = head.Header;
  out.EventStream = out.Status == 200 && MediaType(out.Header.Get("Content-Type")) == "text/event-stream";
  if (out.EventStream) {
    out.Body.clear();
    if (!out.StreamError) {
      // A stream without a reply is reported in StreamError rather than as a failed Result, so the
      // caller still gets the status and headers.
      if (auto r = events.Found() ? events.Found() : events.Finish()) out.Body = *r;
      else out.StreamError = base::Errorf("MCP stream ended without a response");
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Client

// The session ends not yet sent, each on a thread of the group. A copy of
// the client's HTTP client sends them, so they share its kept connections and
// its guard; the last copy of the client joins them.
struct Client::Ender {
  // Past this many under way, a caller ends its own session: a server that
  // answers DELETE slowly slows its callers rather than piling up threads.
  static constexpr size_t kMaxWaiting = 256;
  static constexpr auto kLastWait = std::chrono::seconds(2);

  explicit Ender(const httpclient::Client& c) : http(c) {}
  ~Ender() {
    // Those still under way get 2 s in all; then they are cancelled, so a
    // server that never answers holds no shutdown.
    group.WaitIdle(kLastWait);
    group.Stop();
    // The tasks reach http through a plain pointer to this Ender, so they must all have finished
    // before its members are destroyed.
    group.Wait();
  }

  static void Send(const httpclient::Client& http, const base::Context& ctx, const std::string& url,
                   const HeaderMap& headers) {
    httpclient::Request req{.Method = "DELETE", .URL = url};
    req.Header.Set("Accept", kAccept);
    for (const auto& [k, v] : headers) req.Header.Set(CanonicalHeaderKey(k), v);
    req.MaxResponseBytes = kMaxErrorBodyBytes;
    ResetGuard();
    (void)http.Do(ctx, req);
  }

  httpclient::Client http;
  base::TaskGroup group;
};

// The Ender copies http_, so http_ must stay declared before ender_ in the class. Copies of the
// client share one Ender through the shared_ptr.
Client::Client(Options opts)
    : opts_(opts),
      http_([&] {
        httpclient::Options o{.Timeout = opts.Timeout, .ConnectTimeout = opts.Timeout, .FollowRedirects = false};
        return opts.Guarded ? GuardOptions(o) : o;
      }()),
      ender_(std::make_shared<Ender>(http_)) {}

base::Result<Reply> Client::Post(const base::Context& ctx, const std::string& url, const HeaderMap& headers,
                                 const nlohmann::json& msg) const {
  std::string body;
  try {
    // dump throws on strings that are not valid UTF-8; that becomes an ordinary failure before
    // anything is sent.
    body = msg.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("{}", e.what());
  }
  httpclient::Request req{.Method = "POST", .URL = url, .Body = std::move(body)};
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("Accept", kAccept);
  for (const auto& [k, v] : headers) req.Header.Set(CanonicalHeaderKey(k), v);
  req.MaxResponseBytes = kMaxReplyBytes;
  // A server that ends its stream right behind the reply (most do) leaves
  // the connection fit for the session's next message.
  req.FinishArrivedOnStop = true;

  // An event stream is read as it arrives and left as soon as the reply's
  // event has ended.
  EventStream events;
  std::optional<base::Error> streamErr;
  bool isStream = false;
  size_t seen = 0;
  httpclient::Response head;
  req.HeadOut = &head;
  std::string plain;
  ResetGuard();
  auto resp = http_.Do(ctx, req, [&](const httpclient::Response& h, std::string_view chunk) {
    // The kind of body is settled on the first chunk and kept for the rest.
    if (seen == 0 && plain.empty()) isStream = h.Status == 200 && MediaType(h.Header.Get("Content-Type")) == "text/event-stream";
    size_t room = kMaxReplyBytes - std::min(seen, kMaxReplyBytes);
    if (chunk.size() > room) chunk = chunk.substr(0, room);
    seen += chunk.size();
    if (!isStream) {
      // An error body is only quoted in a message, so reading stops at 4096 bytes; a 200 body may
      // run to 4 MiB.
      size_t cap = h.Status == 200 ? kMaxReplyBytes : kMaxErrorBodyBytes;
      if (plain.size() < cap) plain.append(chunk.substr(0, cap - plain.size()));
      return seen < kMaxReplyBytes && (h.Status == 200 || plain.size() < cap);
    }
    auto fed = events.Feed(chunk);
    if (!fed) {
      streamErr = fed.error();
      return false;
    }
    return !*fed && seen < kMaxReplyBytes;
  });
  Reply out;
  if (!resp) {
    bool stoppedByUs = base::Is(resp.error(), httpclient::ErrAborted) && head.Status != 0;
    if (!stoppedByUs) {
      if (auto why = GuardRefusal(resp.error(), url)) return base::Failf("MCP server unavailable: {}", *why);
      return base::Fail(base::Wrap(resp.error(), "MCP server unavailable"));
    }
  } else {
    head.Status = resp->Status;
    head.Header = resp->Header;
  }
  out.Header = head.Header;
  int status = head.Status;
  // Worked out again from the final head, because a response with an empty body may never have
  // reached the callback.
  isStream = status == 200 && MediaType(head.Header.Get("Content-Type")) == "text/event-stream";
  if (status == 401 || status == 403) return base::Fail(ErrUnauthorized);
  // Body stays nullopt here, which suits a notification; Session::Call turns it into an error, as
  // a request needs an answer.
  if (status == 202 || status == 204) return out;
  if (status != 200) return base::Failf("MCP server returned {}: {}", status, Truncate(plain));
  if (isStream) {
    if (streamErr) return base::Fail(*streamErr);
    if (auto r = events.Found() ? events.Found() : events.Finish()) {
      out.Body = *r;
      return out;
    }
    return base::Failf("MCP stream ended without a response");
  }
  out.Body = std::move(plain);
  return out;
}

base::Result<Session> Client::Open(const base::Context& ctx, const std::string& url, const HeaderMap& headers) const {
  // The session keeps a plain pointer to this client, which must therefore outlive it and stay in
  // place. Initialize takes id 1, so the first Call sends 2.
  Session s(this, url, headers);
  nlohmann::json init = {{"jsonrpc", "2.0"},
                         {"id", s.nextID_++},
                         {"method", "initialize"},
                         {"params",
                          {{"protocolVersion", kProtocolVersion},
                           {"capabilities", nlohmann::json::object()},
                           {"clientInfo", {{"name", "murvo"}, {"version", "0.1"}}}}}};
  auto r = Post(ctx, url, s.headers_, init);
  if (!r) return base::Fail(r.error());
  if (auto e = rpcError(r->Body)) return base::Fail(base::Wrap(*e, "initialize"));
  if (auto sid = r->Header.Get("Mcp-Session-Id"); !sid.empty()) {
    // A configured header of that name gives way to the server's id.
    for (auto it = s.headers_.begin(); it != s.headers_.end();) {
      // The map tells names apart by case but CanonicalHeaderKey does not, so a leftover
      // "mcp-session-id" would land on the same header as the server's id.
      it = base::EqualFold(it->first, "Mcp-Session-Id") ? s.headers_.erase(it) : std::next(it);
    }
    s.headers_["Mcp-Session-Id"] = sid;
    s.sessionID_ = true;
  }
  (void)Post(ctx, url, s.headers_, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  return s;
}

void Client::End(const base::Context& ctx, const std::string& url, const HeaderMap& headers) const {
  Ender::Send(http_, ctx, url, headers);
}

void Client::EndSoon(const base::Context& ctx, const std::string& url, const HeaderMap& headers) const {
  if (ender_->group.Running() < Ender::kMaxWaiting) {
    // The task holds a plain pointer: a shared one could make a group thread drop the last
    // reference and then wait for itself in ~Ender. The url and headers are copied because the
    // caller's may be gone by then.
    ender_->group.Go([e = ender_.get(), url, headers](const base::Context& c) { Ender::Send(e->http, c, url, headers); });
    return;
  }
  // The caller's cancellation is set aside so that the DELETE still goes out when its operation
  // was cancelled.
  End(base::WithoutCancel(ctx), url, headers);
}

void Client::Drain() const { ender_->group.WaitIdle(std::chrono::minutes(1)); }

base::Result<std::string> Session::Call(const base::Context& ctx, const std::string& method,
                                        const nlohmann::json& params) {
  nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", nextID_++}, {"method", method}, {"params", params}};
  auto r = c_->Post(ctx, url_, headers_, req);
  if (!r) return base::Fail(r.error());
  if (!r->Body) return base::Failf("MCP server sent no response to {}", method);
  auto j = nlohmann::ordered_json::parse(*r->Body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Failf("MCP server sent unreadable JSON for {}", method);
  // The caller sees id 1 whatever number was sent, and ordered_json keeps the server's member
  // order. A JSON-RPC error object passes through here as a reply, not as a failure.
  j["id"] = 1;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Session::Close(const base::Context& ctx) {
  if (!sessionID_) return;
  c_->EndSoon(ctx, url_, headers_);
  // Clearing the flag makes a second Close do nothing.
  sessionID_ = false;
}

}  // namespace murvo::mcphttp
