/*
 * Calls tools on a remote MCP server on behalf of a person, using an access token kept sealed in
 * the settings table for each organisation and user. ListTools and CallTool go through rpcAs,
 * which gets a token from Token, sends one JSON-RPC request with rpc, and on a refusal drops the
 * token and tries once more. Token mints a missing token from the signed-in session; Connect and
 * ConnectCloud mint from a bearer the caller passes in. mintMu_ lets one mint run at a time,
 * failedMu_ guards the back-off times, and toolsMu_ guards the cache of read-only flags. Where
 * both are held, mintMu_ is taken before failedMu_.
 */
#include "internal/integrations/quibra/quibra.hpp"

#include <unistd.h>

#include "internal/creds/credentials.hpp"
#include "internal/domain/frame_records.hpp"
#include "internal/integrations/mcphttp/mcphttp.hpp"
#include "pkg/base/base64.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::quibra {

const base::Error ErrNotConnected = base::Error::Sentinel("quibra is not connected for this user");
// Internal signal from rpc to rpcAs that the token was refused with 401 or 403.
const base::Error errUnauthorized = base::Error::Sentinel("quibra rejected the access token");

namespace {

constexpr size_t kMaxMintReply = 1048576;

// Drops parameters and case, so "Text/Event-Stream; charset=utf-8" compares equal to
// "text/event-stream". Without a semicolon the whole value is used.
std::string MediaType(std::string_view contentType) {
  auto semi = contentType.find(';');
  return base::ToLower(base::TrimSpace(contentType.substr(0, semi)));
}

std::string FailedKey(const std::string& orgID, const std::string& userID) { return orgID + "/" + userID; }

std::string HostName() {
  char buf[256] = {0};
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even when a
  // long name is cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

std::string StreamableURL(std::string_view url) {
  std::string u(url);
  while (u.ends_with("/")) u.pop_back();
  if (u.ends_with("/sse")) u = u.substr(0, u.size() - 4) + "/mcp";
  return u;
}

// The name under which the minted token is listed, with the machine's name in it so that tokens
// from several machines can be told apart.
std::string TokenName(std::string hostName) {
  std::string name = hostName.empty() ? "Murvo" : "Murvo on " + hostName;
  return std::string(base::TruncateUTF8(name, 100));
}

// Tells whether a session token belongs to this person in this organisation. It needs exactly
// three parts separated by dots and compares the "sub" and "org_id" claims of the middle one; a
// token that cannot be read in this way does not match.
bool SessionMatches(std::string_view token, const std::string& orgID, const std::string& userID) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return false;
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return false;
  auto payload = base::Base64URLDecode(token.substr(first + 1, second - first - 1));
  if (!payload) return false;
  // Parsed without exceptions: malformed JSON comes back as a discarded value and is rejected on
  // the next line.
  auto j = nlohmann::json::parse(*payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto sub = j.find("sub"), org = j.find("org_id");
  if (sub == j.end() || org == j.end() || !sub->is_string() || !org->is_string()) return false;
  // An empty user id matches nothing, not even a token whose "sub" is empty.
  return !userID.empty() && sub->get<std::string>() == userID && org->get<std::string>() == orgID;
}

ClientPtr NewClient(const std::string& authURL, const std::string& mcpURL, std::shared_ptr<orm::DB> db,
                    std::shared_ptr<const UserTokenSource> tokens, logger::LoggerPtr log, ClientOptions opts) {
  // A null client means the integration is not configured, so callers have to check the pointer.
  if (authURL.empty() || mcpURL.empty() || !db) return nullptr;
  return std::make_shared<Client>(authURL, mcpURL, std::move(db), std::move(tokens), std::move(log), std::move(opts));
}

// http_ and sealer_ are built from opts_ and log_, so those members must be declared before them:
// C++ initialises members in the order of declaration, not of this list.
Client::Client(std::string authURL, std::string mcpURL, std::shared_ptr<orm::DB> db,
               std::shared_ptr<const UserTokenSource> tokens, logger::LoggerPtr log, ClientOptions opts)
    : authURL_(std::move(authURL)),
      mcpURL_(StreamableURL(mcpURL)),
      db_(std::move(db)),
      tokens_(std::move(tokens)),
      log_(log ? std::move(log) : logger::Discard()),
      opts_(std::move(opts)),
      http_({.Timeout = opts_.Timeout, .ConnectTimeout = opts_.Timeout}),
      sealer_(creds::NewSealer("./data", log_, nullptr)) {
  while (authURL_.ends_with("/")) authURL_.pop_back();
  // The clock can be replaced through the options. The default is a steady clock, so a change of
  // the system time does not stretch or shorten the back-off.
  if (!opts_.Now) opts_.Now = [] { return std::chrono::steady_clock::now(); };
}

// An empty directory keeps the sealer built in the constructor. Neither this method nor WithSealer
// takes a lock, so both belong to the setup before the client is shared.
Client& Client::WithDataDir(const std::string& dir) {
  if (!dir.empty()) sealer_ = creds::NewSealer(dir, log_, nullptr);
  return *this;
}

Client& Client::WithSealer(creds::SealerPtr sealer) {
  if (sealer) sealer_ = std::move(sealer);
  return *this;
}

// The integration is on unless a row switches it off, so a new user needs no setting. A failed
// query counts as on too.
bool Client::EnabledFor(const base::Context& ctx, const std::string& orgID, const std::string& userID) {
  auto n = db_->Count<domain::Setting>(ctx, "WHERE org_id = ? AND user_id = '' AND key = ?",
                                       {orgID, std::string(kOffKeyPrefix) + userID});
  return !n || *n == 0;
}

// The mere presence of the row means off: switching on deletes it, and switching off writes it.
// Both can be repeated without harm.
base::Status Client::SetEnabledFor(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                                   bool on) {
  std::string key = std::string(kOffKeyPrefix) + userID;
  if (on) {
    auto n = db_->Delete<domain::Setting>(ctx, "WHERE org_id = ? AND user_id = '' AND key = ?", {orgID, key});
    if (!n) return base::Fail(n.error());
    return base::Ok();
  }
  // The user id goes into the key while the UserID column stays empty, matching the filter used by
  // EnabledFor.
  domain::Setting row{.OrgID = orgID, .UserID = "", .Key = key, .Value = "1", .UpdatedAt = base::Time::Now()};
  return db_->Upsert(ctx, row, domain::SettingUpsert());
}

// Tells just whether a token is stored; the server may still refuse it when it is used.
bool Client::Connected(const base::Context& ctx, const std::string& orgID, const std::string& userID) {
  return !stored(ctx, orgID, userID).empty();
}

// A missing row and a failed query both give an empty string, which callers treat as not
// connected.
std::string Client::stored(const base::Context& ctx, const std::string& orgID, const std::string& userID) {
  auto row = db_->SelectOne<domain::Setting>(ctx, "WHERE org_id = ? AND user_id = '' AND key = ?",
                                             {orgID, std::string(kTokenKeyPrefix) + userID});
  if (!row || !*row) return "";
  return sealer_->Open((*row)->Value);
}

// A failure to store is logged and not returned, since the caller already holds a usable token.
// The write ignores cancellation, because otherwise a caller that gives up would lose a token the
// auth service has already issued.
void Client::save(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                  const std::string& token) {
  // The token minted stands for this call; one not stored is minted again next time.
  if (auto st = creds::StoreSecret(base::WithoutCancel(ctx), db_, *sealer_, orgID,
                                   std::string(kTokenKeyPrefix) + userID, token);
      !st) {
    log_->Error("quibra token not stored", {{"error", st.error()}, {"user_id", userID}, {"org_id", orgID}});
    return;
  }
  log_->Info("quibra connected", {{"user_id", userID}, {"org_id", orgID}});
}

// Also runs when the caller has given up, so that a refused token does not stay behind for the
// next call.
void Client::forget(const base::Context& ctx, const std::string& orgID, const std::string& userID) {
  auto n = db_->Delete<domain::Setting>(base::WithoutCancel(ctx), "WHERE org_id = ? AND key = ?",
                                        {orgID, std::string(kTokenKeyPrefix) + userID});
  if (!n) log_->Error("refused quibra token not removed", {{"error", n.error()}, {"user_id", userID}, {"org_id", orgID}});
}

base::Result<std::string> Client::mintWithScopes(const base::Context& ctx, const std::string& sessionToken,
                                                 const std::vector<std::string>& scopes) {
  nlohmann::json body = {{"name", TokenName(HostName())}};
  // The key is left out when no scopes are asked for, so the auth service's own default applies.
  if (!scopes.empty()) body["scopes"] = scopes;
  httpclient::Request req{.Method = "POST", .URL = authURL_ + "/api/v1/users/me/personal-access-tokens", .Body = body.dump()};
  req.Header.Set("Content-Type", "application/json");
  req.SetBearer(sessionToken);
  req.MaxResponseBytes = kMaxMintReply;
  auto resp = http_.Do(ctx, req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "mint quibra token"));
  if (resp->Status == 200 || resp->Status == 201) {
    auto j = nlohmann::json::parse(resp->Body, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
      auto d = j.find("data");
      if (d != j.end() && d->is_object()) {
        auto sec = d->find("secret");
        // A success status is not enough: the secret must be a non-empty string under "data", or
        // the mint counts as failed.
        if (sec != d->end() && sec->is_string() && !sec->get<std::string>().empty()) return sec->get<std::string>();
      }
    }
    return base::Failf("mint quibra token: no secret in response");
  }
  return base::Failf("mint quibra token: auth returned {}: {}", resp->Status, mcphttp::Truncate(resp->Body));
}

// Returns the stored token, or mints one from the signed-in session. A failed mint is remembered
// for opts_.BackOff, and calls for the same person within that time fail at once without asking
// the auth service again.
base::Result<std::string> Client::Token(const base::Context& ctx, const std::string& orgID, const std::string& userID) {
  // The usual case is served without taking the mint lock.
  if (auto t = stored(ctx, orgID, userID); !t.empty()) return t;
  std::lock_guard mint(mintMu_);
  // Asked again under the lock, because another thread may have minted while this one waited;
  // without it both would create a token.
  if (auto t = stored(ctx, orgID, userID); !t.empty()) return t;
  std::string key = FailedKey(orgID, userID);
  {
    std::lock_guard g(failedMu_);
    if (auto it = failedAt_.find(key); it != failedAt_.end() && opts_.Now() - it->second < opts_.BackOff) {
      return base::Fail(ErrNotConnected);
    }
  }
  std::string session = tokens_ ? tokens_->Token() : "";
  // A missing or foreign session is not recorded as a failure, so the right person signing in can
  // connect at once, without waiting for the back-off.
  if (session.empty() || !SessionMatches(session, orgID, userID)) return base::Fail(ErrNotConnected);
  auto minted = mintWithScopes(ctx, session, {});
  if (!minted) {
    std::lock_guard g(failedMu_);
    // The time is taken after the attempt, so a slow failure does not use up part of the back-off.
    failedAt_[key] = opts_.Now();
    return base::Fail(minted.error());
  }
  save(ctx, orgID, userID, *minted);
  return *minted;
}

// Mints from the bearer at the caller's explicit request, so the back-off is not consulted. With
// force a new token replaces the stored one; without it an existing token is enough and the bearer
// is not even looked at.
base::Status Client::Connect(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                             const std::string& bearer, bool force) {
  if (!force && !stored(ctx, orgID, userID).empty()) return base::Ok();
  if (bearer.empty() || !SessionMatches(bearer, orgID, userID)) return base::Fail(ErrNotConnected);
  std::lock_guard mint(mintMu_);
  if (!force && !stored(ctx, orgID, userID).empty()) return base::Ok();
  auto minted = mintWithScopes(ctx, bearer, {});
  if (!minted) return base::Fail(minted.error());
  save(ctx, orgID, userID, *minted);
  std::lock_guard g(failedMu_);
  // A successful connect clears an earlier failure, so a later Token call is not held back by it.
  failedAt_.erase(FailedKey(orgID, userID));
  return base::Ok();
}

// Mints a second, separately stored token with its own scope. Unlike in save, a failure to store
// is returned, because this method does not hand the token to anyone and it would otherwise be
// lost unnoticed.
base::Status Client::ConnectCloud(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                                  const std::string& bearer) {
  if (bearer.empty() || !SessionMatches(bearer, orgID, userID)) return base::Fail(ErrNotConnected);
  std::lock_guard mint(mintMu_);
  auto minted = mintWithScopes(ctx, bearer, {"murvo_cloud"});
  if (!minted) return base::Fail(minted.error());
  if (auto st = creds::StoreCloudToken(base::WithoutCancel(ctx), db_, *sealer_, orgID, userID, *minted); !st) {
    return st;
  }
  log_->Info("murvo cloud connected", {{"user_id", userID}, {"org_id", orgID}});
  return base::Ok();
}

// Sends one JSON-RPC request and returns the raw reply, whether it comes as plain JSON or as an
// event stream. The id can be 1 each time, because each exchange carries a single request.
base::Result<std::string> Client::rpc(const base::Context& ctx, const std::string& token, const std::string& method,
                                      const nlohmann::json& params) {
  nlohmann::json msg = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
  httpclient::Request req{.Method = "POST", .URL = mcpURL_, .Body = msg.dump()};
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("Accept", mcphttp::kAccept);
  req.SetBearer(token);
  httpclient::Response head;
  // Keeps the status and headers available when the callback below stops the transfer early and Do
  // returns an error instead of a response.
  req.HeadOut = &head;
  mcphttp::EventStream events;
  std::optional<base::Error> streamErr;
  std::string plain;
  size_t seen = 0;
  auto resp = http_.Do(ctx, req, [&](const httpclient::Response& h, std::string_view chunk) {
    bool stream = h.Status == 200 && MediaType(h.Header.Get("Content-Type")) == "text/event-stream";
    // Taking the minimum first keeps the unsigned subtraction from wrapping; once the limit is
    // reached, room is 0.
    size_t room = mcphttp::kMaxReplyBytes - std::min(seen, mcphttp::kMaxReplyBytes);
    if (chunk.size() > room) chunk = chunk.substr(0, room);
    seen += chunk.size();
    if (!stream) {
      // A body with status 200 is the reply and may be large, while any other body is just quoted
      // in an error and needs far less.
      size_t cap = h.Status == 200 ? mcphttp::kMaxReplyBytes : mcphttp::kMaxErrorBodyBytes;
      if (plain.size() < cap) plain.append(chunk.substr(0, cap - plain.size()));
      // Returning false stops the transfer: at the overall limit, or for an error as soon as
      // enough text for the message has arrived.
      return seen < mcphttp::kMaxReplyBytes && (h.Status == 200 || plain.size() < cap);
    }
    auto fed = events.Feed(chunk);
    if (!fed) {
      streamErr = fed.error();
      return false;
    }
    // Stops at the first complete reply, so a server that keeps its stream open does not hold up
    // the caller.
    return !*fed && seen < mcphttp::kMaxReplyBytes;
  });
  if (!resp) {
    // An abort after the headers have arrived is the callback's own stop and not a failure, so the
    // result is judged from head. Any other error means that the server could not be reached or
    // the exchange broke off.
    if (!(base::Is(resp.error(), httpclient::ErrAborted) && head.Status != 0)) {
      return base::Fail(base::Wrap(resp.error(), "quibra mcp unavailable"));
    }
  } else {
    head.Status = resp->Status;
    head.Header = resp->Header;
  }
  if (head.Status == 401 || head.Status == 403) return base::Fail(errUnauthorized);
  if (head.Status != 200) return base::Failf("quibra mcp returned {}: {}", head.Status, mcphttp::Truncate(plain));
  if (MediaType(head.Header.Get("Content-Type")) == "text/event-stream") {
    if (streamErr) return base::Fail(*streamErr);
    // Finish is asked only when no event has yielded a reply by the time the transfer is over.
    if (auto r = events.Found() ? events.Found() : events.Finish()) return *r;
    return base::Failf("quibra mcp stream ended without a response");
  }
  return plain;
}

// A refused token is removed and the call repeated once with whatever Token then provides. The
// second outcome is returned as it is, so a server that refuses each token costs two requests and
// not an endless loop.
base::Result<std::string> Client::rpcAs(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                                        const std::string& method, const nlohmann::json& params) {
  for (int attempt = 0;; attempt++) {
    auto token = Token(ctx, orgID, userID);
    if (!token) return base::Fail(token.error());
    auto r = rpc(ctx, *token, method, params);
    if (attempt == 0 && !r && base::Is(r.error(), errUnauthorized)) {
      forget(ctx, orgID, userID);
      continue;
    }
    return r;
  }
}

base::Result<std::vector<Tool>> Client::ListTools(const base::Context& ctx, const std::string& orgID,
                                                  const std::string& userID) {
  auto reply = rpcAs(ctx, orgID, userID, "tools/list", nlohmann::json::object());
  if (!reply) return base::Fail(reply.error());
  std::optional<std::string> rpcErr;
  auto tools = DecodeToolList(*reply, &rpcErr);
  if (!tools) return base::Fail(base::Wrap(tools.error(), "unreadable quibra tool list"));
  // The reply was well formed but carried a JSON-RPC error, which is reported apart from an
  // unreadable one.
  if (rpcErr) return base::Failf("quibra tool list failed: {}", *rpcErr);
  std::unique_lock lock(toolsMu_);
  // Flags are cached by tool name alone and shared by all users of this client; a later listing
  // overwrites the names it contains and leaves the others.
  for (const auto& t : *tools) readOnly_[t.Name] = t.ReadOnly();
  return *tools;
}

// Answers from the cache and lists the tools once on a miss. A tool that is still unknown, or a
// failed listing, gives false, so the tool is treated as one that may change something.
bool Client::IsReadOnly(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                        const std::string& name) {
  {
    // The shared lock is confined to this block because ListTools takes the same mutex
    // exclusively; still holding it there would deadlock.
    std::shared_lock lock(toolsMu_);
    if (auto it = readOnly_.find(name); it != readOnly_.end()) return it->second;
  }
  if (!ListTools(ctx, orgID, userID)) return false;
  std::shared_lock lock(toolsMu_);
  auto it = readOnly_.find(name);
  return it != readOnly_.end() && it->second;
}

base::Result<std::string> Client::CallTool(const base::Context& ctx, const std::string& orgID,
                                           const std::string& userID, const std::string& name, std::string_view args) {
  auto trimmed = base::TrimSpace(args);
  // Empty or blank arguments mean a call without arguments and are sent as an empty object.
  // Malformed JSON is refused here, before a token is fetched or a request made.
  auto arguments = nlohmann::json::parse(trimmed.empty() ? std::string_view("{}") : trimmed, nullptr, false);
  if (arguments.is_discarded()) return base::Failf("arguments are not valid JSON");
  return rpcAs(ctx, orgID, userID, "tools/call", {{"name", name}, {"arguments", arguments}});
}

}  // namespace murvo::quibra
