/*
 * Checks personal access tokens by asking the auth service who they belong to, and remembers the
 * answer for a while. Validate turns away tokens without the right prefix, looks in the cache, and
 * only on a miss sends a request through ask. Acceptances and clear rejections are cached under
 * the token's digest, but transport and decoding failures are not. The cache is shared between
 * callers under a mutex, which is not held during the request.
 */
#include "internal/integrations/quibraauth/validator.hpp"

#include <nlohmann/json.hpp>

#include "pkg/base/encoding.hpp"
#include "pkg/base/errors.hpp"

namespace murvo::quibraauth {

const base::Error ErrRejected = base::Error::Sentinel("personal access token rejected");

namespace {

// Within these times the service is not asked again, so a token revoked there can still be
// accepted here for up to five minutes, and a refused one stays refused for 30 seconds.
constexpr auto kAcceptFor = std::chrono::minutes(5);
constexpr auto kRejectFor = std::chrono::seconds(30);
// Far above any identity the service sends; a longer reply is not one.
constexpr size_t kMaxReplyBytes = 1 << 20;

using nlohmann::json;

// Reads a text member: absent or null is "", another type fails the decode.
bool readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Follows the same rule as readText. On failure, out may already hold the items before the bad
// one, so the caller must drop it.
bool readList(const json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

struct Reply {
  bool success = false;
  Identity data;
};

// A missing "success" stays false and a missing "data" leaves the identity empty; ask then treats
// either as a rejection, not as a decoding failure.
base::Result<Reply> decodeReply(std::string_view body) {
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Failf("invalid JSON");
  if (!j.is_object()) return base::Failf("reply is not a JSON object");
  Reply r;
  if (auto it = j.find("success"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Failf("\"success\" is not a boolean");
    r.success = it->get<bool>();
  }
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Failf("\"data\" is not an object");
    const json& d = *it;
    Identity& id = r.data;
    if (!readText(d, "userId", id.UserID) || !readText(d, "email", id.Email) || !readList(d, "roles", id.Roles) ||
        !readText(d, "orgId", id.OrgID) || !readText(d, "orgRole", id.OrgRole) ||
        !readText(d, "orgSlug", id.OrgSlug) || !readList(d, "scopes", id.Scopes) ||
        !readText(d, "tokenId", id.TokenID)) {
      return base::Failf("identity member of the wrong type");
    }
  }
  return r;
}

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// The base URL loses its trailing slashes because request paths start with one. An empty clock
// falls back to the system's current time.
Validator::Validator(std::string baseURL, std::string internalToken, std::string scope, httpclient::Client client,
                     Clock now)
    : baseURL_(trimSlashes(std::move(baseURL))),
      internalToken_(std::move(internalToken)),
      scope_(std::move(scope)),
      client_(std::move(client)),
      now_(now ? std::move(now) : Clock(base::Time::Now)) {}

bool Validator::Enabled() const { return !baseURL_.empty() && !internalToken_.empty(); }

base::Result<std::shared_ptr<const Identity>> Validator::Validate(const base::Context& ctx, std::string_view token) {
  if (!token.starts_with(kTokenPrefix)) return base::Fail(ErrRejected);
  if (!Enabled()) return base::Failf("personal access tokens are not configured on this server");

  // The digest serves as the cache key, so the map does not hold the token text itself.
  const std::string digest = base::SHA256(token);
  if (auto hit = cached(digest)) {
    // An entry without an identity is a remembered rejection.
    if (hit->identity) return hit->identity;
    return base::Fail(ErrRejected);
  }
  auto answer = ask(ctx, token);
  if (!answer) {
    // Only a clear rejection is stored. After a timeout or a 500 the next call asks again, so a
    // short outage does not lock out a valid token.
    if (base::Is(answer.error(), ErrRejected)) remember(digest, nullptr, now_().Add(kRejectFor));
    return answer;
  }
  remember(digest, *answer, now_().Add(kAcceptFor));
  return answer;
}

base::Result<std::shared_ptr<const Identity>> Validator::ask(const base::Context& ctx, std::string_view token) const {
  nlohmann::ordered_json body = {{"scope", scope_}, {"token", std::string(token)}};
  httpclient::Request req{.Method = "POST", .URL = baseURL_ + "/api/v1/internal/personal-access-tokens/validate"};
  req.Header.Set("Content-Type", "application/json");
  req.SetBearer(internalToken_);
  req.Body = body.dump();
  req.MaxResponseBytes = kMaxReplyBytes;

  auto resp = client_.Do(ctx, req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "validate personal access token"));
  if (resp->Status == 401 || resp->Status == 403) return base::Fail(ErrRejected);
  if (resp->Status != 200) return base::Failf("validate personal access token: auth returned {}", resp->Status);
  // Checked before decoding, since a cut reply would otherwise be reported as invalid JSON.
  if (resp->Truncated) return base::Failf("validate personal access token: decode: reply longer than {} bytes", kMaxReplyBytes);

  auto reply = decodeReply(resp->Body);
  if (!reply) return base::Fail(base::Wrap(reply.error(), "validate personal access token: decode"));
  bool scoped = false;
  // A 200 reply is not enough: success, a user, an organisation and this validator's own scope
  // must all be there. With scope_ "a", a reply listing only "b" is rejected.
  for (const auto& s : reply->data.Scopes) scoped = scoped || s == scope_;
  if (!reply->success || reply->data.UserID.empty() || reply->data.OrgID.empty() || !scoped) {
    return base::Fail(ErrRejected);
  }
  return std::make_shared<const Identity>(std::move(reply->data));
}

std::optional<Validator::Entry> Validator::cached(const std::string& digest) const {
  const base::Time now = now_();
  std::lock_guard lock(mu_);
  auto it = cache_.find(digest);
  // An entry is already stale at the exact moment it expires. The entry is returned by value, so
  // it stays usable once the lock is released.
  if (it == cache_.end() || !it->second.expires.After(now)) return std::nullopt;
  return it->second;
}

void Validator::remember(const std::string& digest, std::shared_ptr<const Identity> identity, base::Time expires) {
  const base::Time now = now_();
  std::lock_guard lock(mu_);
  // The sweep removes expired entries only, so the size is a trigger and not a cap: with every
  // entry still valid, the map keeps growing.
  if (cache_.size() >= kCacheSweepSize) {
    std::erase_if(cache_, [&](const auto& kv) { return !kv.second.expires.After(now); });
  }
  // Two callers that miss at once both ask the service, and the later answer replaces the earlier
  // one.
  cache_[digest] = Entry{std::move(identity), expires};
}

// Includes expired entries that no sweep has removed yet.
size_t Validator::CacheSize() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

}  // namespace murvo::quibraauth
