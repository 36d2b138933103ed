/*
 * Links a user's Google account through the OAuth authorization-code flow with PKCE and hands out
 * access tokens afterwards. Start saves a one-time state row and returns the consent URL; Finish
 * consumes that row, trades the code for tokens and saves the refresh token sealed in a connection
 * row. AccessToken and scopedToken open the newest connection row and trade its refresh token
 * through token(), while api() carries the bearer calls. Both kinds of row are domain::Setting
 * records told apart by key prefix. Access tokens live only in the access_ map, which mu_ guards
 * and which linking and disconnecting clear for that user.
 */
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/creds/sealer.hpp"
#include "internal/domain/frame_records.hpp"
#include "internal/integrations/google/google.hpp"
#include "pkg/base/base64.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/encoding.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::google {

using base::Error;
using nlohmann::json;

// Finish gives this same answer for an empty, unknown, used, malformed or expired state.
const Error ErrBadState =
    Error::Sentinel("this Google connection link has expired or was already used; start again from Settings");
const Error ErrNotConnected = Error::Sentinel("Google Workspace is not connected for you");
const Error ErrNotOwner = Error::Sentinel("this Google connection belongs to someone else");
const Error ErrBadPickSession =
    Error::Sentinel("this file picker link has expired or was already used; open it again from Settings");
const Error ErrBadArgs = Error::Sentinel("google: bad arguments");

namespace {
// Start's cleanup bound and the LIKE patterns in stored and ListAll spell these prefixes out
// again, so a change here must be made there too.
constexpr const char* kStatePrefix = "g_state:";
constexpr const char* kConnPrefix = "g_conn:";
constexpr const char* kUnreadable = "the Google connection can no longer be read on this machine; connect again in Settings";

// With HOME=/home/a, "~/x" becomes "/home/a/x", since substr(1) keeps the slash. With HOME unset
// it becomes "/x"; forms such as "~bob/x" pass unchanged.
std::string expandHome(const std::string& path) {
  if (path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + path.substr(1);
  }
  return path;
}

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(expandHome(path), std::ios::binary);
  if (!in) return base::Failf("open {}: no such file or directory", path);
  std::stringstream ss;
  ss << in.rdbuf();
  // Only the input stream is checked: copying an empty file sets the fail bit on ss, yet that is
  // no read error and yields an empty string.
  if (in.bad()) return base::Failf("read {}: input/output error", path);
  return ss.str();
}

// A missing key, a value that is not a string and a failed parse all come back as "", so callers
// need to test only for emptiness.
std::string text(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The NUL between the parts keeps pairs apart: without it, ("ab", "c") and ("a", "bc") would share
// one cached token.
std::string accessKey(const std::string& org, const std::string& user) { return org + std::string(1, '\0') + user; }

// The map fixes the order of the pairs by key, and both sides are escaped: {a: "1 2", b: "x&y"}
// gives "a=1+2&b=x%26y".
std::string formEncode(const std::map<std::string, std::string>& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += EscapeQuery(k) + "=" + EscapeQuery(v);
  }
  return out;
}

class CredsSealer : public Sealer {
 public:
  explicit CredsSealer(std::shared_ptr<creds::Sealer> s) : s_(std::move(s)) {}
  std::string Open(std::string_view stored) override { return s_->Open(stored); }
  base::Result<std::string> Seal(std::string_view plain) override { return s_->Seal(plain); }

 private:
  std::shared_ptr<creds::Sealer> s_;
};
}  // namespace

// A null sealer stays null rather than being wrapped, because open and Finish test sealer_ itself
// to learn whether sealing is possible.
SealerPtr SealerOf(std::shared_ptr<creds::Sealer> sealer) {
  if (!sealer) return nullptr;
  return std::make_shared<CredsSealer>(std::move(sealer));
}

// Order matters: Finish skips the first two entries and requires each later one to be granted, so
// a scope appended here becomes mandatory for linking.
const std::vector<std::string>& Scopes() {
  static const std::vector<std::string> s = {"openid", "email", kScopeDriveFile, kScopeCalendarEvents,
                                             kScopeGmailCompose};
  return s;
}

// Accepts 1 to 200 bytes. The explicit ASCII ranges do not depend on the locale, and they refuse
// slashes, percent signs and non-ASCII bytes.
bool MatchesID(std::string_view s) {
  if (s.empty() || s.size() > 200) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '@' ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Error MakeAPIError(int status, const std::string& message) {
  return Error(fmt::format("google: {} {}", status, message));
}

// Escapes "/" as %2F, so the value stays a single path segment, and a space as %20. The loop uses
// unsigned char because isalnum is undefined for negative values; a UTF-8 "é" becomes %C3%A9.
std::string EscapeSegment(std::string_view s) {
  static constexpr std::string_view keep = "-_.~";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Differs from EscapeSegment only in the space, which form encoding writes as "+": "a b/c" becomes
// "a+b%2Fc". A literal plus is escaped to %2B, so the two stay distinct.
std::string EscapeQuery(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

json ToJSON(const Account& a) { return {{"email", a.Email}, {"linked_at", base::FormatRFC3339Nano(a.LinkedAt)}}; }

// Has three outcomes: an empty path succeeds with no config, an unreadable or wrongly shaped file
// is an error, and otherwise a filled Config is returned.
base::Result<std::optional<Config>> LoadConfig(const std::string& path, const std::string& redirectURL,
                                               const Endpoints& ep) {
  if (path.empty()) return std::optional<Config>();
  auto raw = readFile(path);
  if (!raw) return base::Fail(base::Wrap(raw.error(), "read google credentials"));
  // Parsing without exceptions turns bad JSON into a discarded value, which is not an object and
  // so ends in the shape error below.
  auto j = json::parse(*raw, nullptr, false);
  const char* shape = "google credentials: expected the Desktop app client file ({\"installed\": …})";
  if (!j.is_object() || !j.contains("installed") || !j["installed"].is_object()) return base::Failf("{}", shape);
  const json& in = j["installed"];
  Config c;
  c.ClientID = text(in, "client_id");
  if (c.ClientID.empty()) return base::Failf("{}", shape);
  c.ClientSecret = text(in, "client_secret");
  // The token endpoint comes from the credentials file, unlike the endpoints below, which come
  // from ep or the defaults.
  c.TokenURL = text(in, "token_uri");
  c.RedirectURL = redirectURL.empty() ? std::string(kDefaultRedirectURL) : redirectURL;
  c.AuthURL = ep.AuthURL.empty() ? kDefaultAuthURL : ep.AuthURL;
  // Trailing slashes are cut afterwards, so that a path beginning with "/" can be appended without
  // doubling it.
  c.APIBase = ep.APIBase.empty() ? kDefaultAPIBase : ep.APIBase;
  while (c.APIBase.ends_with('/')) c.APIBase.pop_back();
  c.UserinfoURL = ep.UserinfoURL.empty() ? kDefaultUserinfoURL : ep.UserinfoURL;
  c.RevokeURL = ep.RevokeURL.empty() ? kDefaultRevokeURL : ep.RevokeURL;
  return std::optional<Config>(c);
}

Connector::Connector(std::shared_ptr<orm::DB> db, SealerPtr sealer, Config cfg)
    : db_(std::move(db)),
      sealer_(std::move(sealer)),
      cfg_(std::move(cfg)),
      http_(httpclient::Options{.Timeout = std::chrono::seconds(30)}),
      now_([] { return base::Time::Now(); }) {}

// The clock decides state expiry, link times and the lifetime of cached tokens. Set it before the
// connector is shared between threads, as now_ is read without the lock.
Connector& Connector::WithClock(Clock now) {
  now_ = std::move(now);
  return *this;
}

// The sealer is not part of this test: without one, Start still works but Finish refuses to keep
// the connection.
bool Connector::Ready() const { return db_ && !cfg_.ClientID.empty(); }

// Without a sealer the stored text is returned as it is. Callers take an empty result to mean that
// the token cannot be read.
std::string Connector::open(const std::string& stored) {
  if (!sealer_) return stored;
  return sealer_->Open(stored);
}

base::Result<std::string> Connector::Start(const base::Context& ctx, const std::string& orgID,
                                           const std::string& userID) {
  if (userID.empty()) return base::Failf("a signed-in user is required to connect Google");
  // Starts that were never finished would stay for good: each start first
  // removes those past their quarter hour ("g_state;" is the first key after
  // every "g_state:" key).
  // A database that fails here fails the start as the insert below would.
  if (auto n = db_->Delete<domain::Setting>(ctx, "WHERE key >= ? AND key < ? AND updated_at < ?",
                                            {std::string(kStatePrefix), std::string("g_state;"),
                                             db_->Now().Add(-std::chrono::minutes(15))});
      !n)
    return base::Fail(n.error());
  std::string state = base::RandomHex(16), verifier = base::RandomHex(32);
  // The callback brings only state and code, so this row is where Finish learns the organisation,
  // the user and the verifier.
  domain::Setting row{.OrgID = orgID,
                      .UserID = userID,
                      .Key = kStatePrefix + state,
                      .Value = json{{"org_id", orgID},
                                    {"user_id", userID},
                                    {"verifier", verifier},
                                    {"expires", base::FormatRFC3339Nano(now_().Add(std::chrono::minutes(15)))}}
                                   .dump(),
                      .UpdatedAt = now_()};
  if (auto st = db_->Insert(ctx, row); !st) return base::Fail(st.error());
  // PKCE: only the hash of the verifier travels in the URL. Finish later sends the verifier
  // itself, which Google hashes and compares with this challenge.
  std::string challenge = base::Base64URLEncode(base::SHA256(verifier));
  std::string scope;
  for (const auto& s : Scopes()) scope += (scope.empty() ? "" : " ") + s;
  // Offline access asks for a refresh token, and forcing the consent prompt makes Google issue one
  // again for an account that was linked before. Finish fails without it.
  std::map<std::string, std::string> q = {{"access_type", "offline"},
                                          {"client_id", cfg_.ClientID},
                                          {"code_challenge", challenge},
                                          {"code_challenge_method", "S256"},
                                          {"include_granted_scopes", "true"},
                                          {"prompt", "consent"},
                                          {"redirect_uri", cfg_.RedirectURL},
                                          {"response_type", "code"},
                                          {"scope", scope},
                                          {"state", state}};
  return cfg_.AuthURL + "?" + formEncode(q);
}

// Serves the code exchange and both refresh paths. The form is taken by value so that the client
// credentials can be added to it.
base::Result<Connector::TokenResponse> Connector::token(const base::Context& ctx,
                                                        std::map<std::string, std::string> form) {
  form["client_id"] = cfg_.ClientID;
  form["client_secret"] = cfg_.ClientSecret;
  httpclient::Request req{.Method = "POST", .URL = cfg_.TokenURL, .Body = formEncode(form)};
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.MaxResponseBytes = kMaxAnswerBytes;
  auto resp = http_.Do(ctx, req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "google sign-in"));
  auto j = json::parse(resp->Body, nullptr, false);
  TokenResponse t;
  t.Access = text(j, "access_token");
  t.Refresh = text(j, "refresh_token");
  t.Scope = text(j, "scope");
  t.Error = text(j, "error_description");
  // Only a JSON number is accepted; otherwise ExpiresIn keeps the default from TokenResponse.
  if (j.is_object() && j.contains("expires_in") && j["expires_in"].is_number()) t.ExpiresIn = j["expires_in"].get<int64_t>();
  // Success is judged by the presence of an access token, not by the HTTP status. An answer that
  // is not JSON also lands here, with an empty description.
  if (t.Access.empty()) return base::Failf("google sign-in failed: {}", t.Error);
  return t;
}

void Connector::revoke(const base::Context& ctx, const std::string& tok) {
  if (cfg_.RevokeURL.empty() || tok.empty()) return;
  httpclient::Request req{.Method = "POST", .URL = cfg_.RevokeURL, .Body = "token=" + EscapeQuery(tok)};
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.MaxResponseBytes = 64 * 1024;
  // Best effort, and no write of ours: the token is never stored, or is
  // deleted right after, so one that Google does not take back stays unused
  // here; the person can still withdraw the grant in their Google account.
  (void)http_.Do(ctx, req);
}

// The address becomes part of the connection row's key, so an answer without one is refused.
base::Result<std::string> Connector::userEmail(const base::Context& ctx, const std::string& access) {
  json info;
  if (auto st = api(ctx, access, "GET", cfg_.UserinfoURL, "", "", &info); !st) return base::Fail(st.error());
  std::string email = text(info, "email");
  if (email.empty()) return base::Failf("google did not say which account signed in");
  return email;
}

// The state is used up before Google is contacted, so after a later failure the user has to begin
// again with Start.
base::Result<Account> Connector::Finish(const base::Context& ctx, const std::string& state, const std::string& code) {
  if (state.empty()) return base::Fail(ErrBadState);
  std::string key = kStatePrefix + state;
  auto row = db_->SelectOne<domain::Setting>(ctx, "WHERE key = ?", {key});
  // Two layers: the outer test is a database failure, the next one a state that has no row.
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(ErrBadState);
  // Only the call whose delete removed the row goes on: a state works once,
  // also when two callbacks arrive together.
  auto removed = db_->Delete<domain::Setting>(ctx, "WHERE org_id = ? AND key = ?", {(*row)->OrgID, key});
  if (!removed || *removed == 0) return base::Fail(ErrBadState);
  auto pending = json::parse((*row)->Value, nullptr, false);
  if (!pending.is_object()) return base::Fail(ErrBadState);
  auto expires = base::ParseRFC3339(text(pending, "expires"));
  std::string org = text(pending, "org_id"), user = text(pending, "user_id");
  // The check follows the delete, so an expired state is consumed too. A state made at 10:00:00
  // still passes at exactly 10:15:00 and fails after that.
  if (!expires || now_().After(*expires) || user.empty()) return base::Fail(ErrBadState);

  // OAuth requires redirect_uri to match the one sent in Start; both read cfg_.RedirectURL.
  auto t = token(ctx, {{"grant_type", "authorization_code"},
                       {"code", code},
                       {"redirect_uri", cfg_.RedirectURL},
                       {"code_verifier", text(pending, "verifier")}});
  if (!t) return base::Fail(t.error());
  if (t->Refresh.empty()) return base::Failf("Google did not grant offline access; try connecting again");
  // Padding with spaces makes the search match whole scopes; otherwise "x/drive" would be found
  // inside "x/drive.file".
  std::string granted = " " + t->Scope + " ";
  // Starts after "openid" and "email", which Google may report under other names; userEmail below
  // shows whether the address is available.
  for (size_t i = 2; i < Scopes().size(); ++i) {
    const std::string& s = Scopes()[i];
    // The message shows only what follows the last slash, such as "drive.file". A scope without a
    // slash appears whole, since npos + 1 wraps to 0.
    if (granted.find(" " + s + " ") == std::string::npos)
      return base::Failf("Google did not grant {}; tick every box on the consent screen and try again",
                         s.substr(s.rfind('/') + 1));
  }
  auto email = userEmail(ctx, t->Access);
  if (!email) return base::Fail(email.error());
  // A refresh token is kept only sealed; one that cannot be sealed is given
  // back to Google rather than left usable in the clear.
  std::optional<std::string> sealed;
  if (sealer_) {
    auto s = sealer_->Seal(t->Refresh);
    // A result without the sealed prefix counts as not sealed, even when Seal reports success.
    if (s && s->starts_with(creds::kSealedPrefix)) sealed = *s;
  }
  if (!sealed) {
    // Detached from the caller's cancellation, so a closed browser tab does not stop the token
    // from being given back.
    revoke(base::WithoutCancel(ctx), t->Refresh);
    return base::Failf("{}", kNotStoredSafely);
  }
  Account acc{.Email = *email, .LinkedAt = now_()};
  domain::Setting conn{.OrgID = org,
                       .UserID = user,
                       .Key = kConnPrefix + *email,
                       .Value = json{{"email", acc.Email},
                                     {"linked_at", base::FormatRFC3339Nano(acc.LinkedAt)},
                                     {"refresh", *sealed}}
                                    .dump(),
                       .UpdatedAt = now_()};
  if (auto st = db_->Upsert(ctx, conn, domain::SettingUpsert()); !st) return base::Fail(st.error());
  {
    // A cached token may belong to an account linked earlier; dropping it makes the next
    // AccessToken use the newest row.
    std::lock_guard lock(mu_);
    access_.erase(accessKey(org, user));
  }
  return acc;
}

// Returns connections newest first, with the refresh tokens still sealed; the token methods rely
// on that order when they take the front one. A failed query gives an empty list, which they
// report as not connected, and rows that do not hold a JSON object are skipped.
std::vector<Connector::Stored> Connector::stored(const base::Context& ctx, const std::string& orgID,
                                                 const std::string& userID) {
  std::vector<Stored> out;
  if (userID.empty() || !db_) return out;
  auto rows = db_->Select<domain::Setting>(
      ctx, "WHERE org_id = ? AND user_id = ? AND key LIKE 'g_conn:%' ORDER BY updated_at DESC", {orgID, userID});
  if (!rows) return out;
  for (const auto& r : *rows) {
    auto j = json::parse(r.Value, nullptr, false);
    if (!j.is_object()) continue;
    Stored s{.Email = text(j, "email"), .Refresh = text(j, "refresh")};
    if (auto t = base::ParseRFC3339(text(j, "linked_at"))) s.LinkedAt = *t;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Account> Connector::List(const base::Context& ctx, const std::string& orgID, const std::string& userID) {
  std::vector<Account> out;
  for (const auto& s : stored(ctx, orgID, userID)) out.push_back({s.Email, s.LinkedAt});
  return out;
}

std::vector<Account> Connector::ListAll(const base::Context& ctx, const std::string& orgID) {
  std::vector<Account> out;
  if (!db_) return out;
  auto rows = db_->Select<domain::Setting>(ctx, "WHERE org_id = ? AND user_id <> '' AND key LIKE 'g_conn:%'", {orgID});
  if (!rows) return out;
  for (const auto& r : *rows) out.push_back({r.Key.substr(std::string_view(kConnPrefix).size()), r.UpdatedAt});
  return out;
}

// Revoking comes before the delete because the token is read from the row. Neither an unreadable
// token nor a failed revocation keeps the row from being deleted.
base::Status Connector::Disconnect(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                                   const std::string& email) {
  if (userID.empty()) return base::Fail(ErrNotOwner);
  for (const auto& s : stored(ctx, orgID, userID)) {
    if (s.Email != email) continue;
    std::string refresh = open(s.Refresh);
    if (!refresh.empty()) revoke(base::WithoutCancel(ctx), refresh);
  }
  {
    std::lock_guard lock(mu_);
    // The cache is kept per user, not per address, so the entry goes whichever account is removed;
    // a remaining connection simply refreshes again.
    access_.erase(accessKey(orgID, userID));
  }
  std::string key = kConnPrefix + email;
  auto n = db_->Delete<domain::Setting>(ctx, "WHERE org_id = ? AND user_id = ? AND key = ?", {orgID, userID, key});
  if (!n) return base::Fail(n.error());
  if (*n > 0) return base::Ok();
  // Nothing was deleted: if another user in the organisation holds this address the caller gets
  // ErrNotOwner, otherwise the connection is already gone and that counts as success.
  auto others = db_->Count<domain::Setting>(ctx, "WHERE org_id = ? AND key = ? AND user_id <> '' AND user_id <> ?",
                                            {orgID, key, userID});
  if (!others) return base::Fail(others.error());
  if (*others > 0) return base::Fail(ErrNotOwner);
  return base::Ok();
}

base::Result<std::string> Connector::AccessToken(const base::Context& ctx, const std::string& orgID,
                                                 const std::string& userID) {
  if (userID.empty()) return base::Fail(ErrNotConnected);
  std::string k = accessKey(orgID, userID);
  {
    std::lock_guard lock(mu_);
    // A token needs more than 60 seconds left, so that it does not run out during the call it is
    // fetched for. One expiring at 12:00:00 is no longer served from 11:59:00 on.
    if (auto it = access_.find(k); it != access_.end() && it->second.exp.After(now_().Add(std::chrono::seconds(60))))
      return it->second.value;
  }
  auto conns = stored(ctx, orgID, userID);
  if (conns.empty()) return base::Fail(ErrNotConnected);
  std::string refresh = open(conns.front().Refresh);
  if (refresh.empty()) return base::Failf("{}", kUnreadable);
  auto t = token(ctx, {{"grant_type", "refresh_token"}, {"refresh_token", refresh}});
  if (!t) return base::Fail(t.error());
  // The lock is not held during the request to Google, so slow refreshes do not block other users.
  // Two simultaneous calls may both refresh, and the later one's token stays cached.
  std::lock_guard lock(mu_);
  access_[k] = {t->Access, now_().Add(std::chrono::seconds(t->ExpiresIn))};
  return t->Access;
}

// Asks for a token limited to the given scope and bypasses access_ both ways: caching it would let
// AccessToken hand the narrower token to callers that need the full set.
base::Result<std::string> Connector::scopedToken(const base::Context& ctx, const std::string& orgID,
                                                 const std::string& userID, const std::string& scope) {
  auto conns = stored(ctx, orgID, userID);
  if (conns.empty()) return base::Fail(ErrNotConnected);
  std::string refresh = open(conns.front().Refresh);
  if (refresh.empty()) return base::Failf("{}", kUnreadable);
  auto t = token(ctx, {{"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"scope", scope}});
  if (!t) return base::Fail(t.error());
  return t->Access;
}

// The body goes to textOut if given, else parsed to out; with both null it is ignored.
base::Status Connector::api(const base::Context& ctx, const std::string& tok, const std::string& method,
                            const std::string& url, const std::string& contentType, const std::string& body,
                            json* out, std::string* textOut) {
  httpclient::Request req{.Method = method, .URL = url, .Body = body};
  req.SetBearer(tok);
  if (!contentType.empty()) req.Header.Set("Content-Type", contentType);
  req.MaxResponseBytes = kMaxAnswerBytes;
  auto resp = http_.Do(ctx, req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "google"));
  if (resp->Status >= 300) {
    auto j = json::parse(resp->Body, nullptr, false);
    // Stays empty when the answer lacks Google's {"error": {"message": ...}} shape; the status is
    // reported either way.
    std::string msg;
    if (j.is_object() && j.contains("error") && j["error"].is_object()) msg = text(j["error"], "message");
    return base::Fail(MakeAPIError(resp->Status, msg));
  }
  if (textOut) {
    *textOut = resp->Body;
  } else if (out) {
    auto j = json::parse(resp->Body, nullptr, false);
    // An empty body is not JSON either, so a call that may be answered without content must leave
    // out null.
    if (j.is_discarded()) return base::Failf("google: decode answer of {}: not JSON", method);
    *out = std::move(j);
  }
  return base::Ok();
}

}  // namespace murvo::google
