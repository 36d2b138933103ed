#include "pkg/middleware/jwks_auth.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "pkg/base/text.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/jwt/jwt.hpp"
#include "pkg/middleware/bearer.hpp"

namespace murvo::middleware {
namespace {

using nlohmann::json;

constexpr auto kFetchTimeout = std::chrono::seconds(10);
// A key set is a few kilobytes; anything near this is not one.
constexpr size_t kMaxJWKSBytes = 1 << 20;
const std::string kCallerTokenKey = "murvo.middleware.callerToken";

// The service's published keys, loaded whole and replaced whole.
class jwksCache {
 public:
  jwksCache(std::string jwksURL, std::chrono::nanoseconds ttl, logger::LoggerPtr log,
            std::function<base::Time()> now)
      : jwksURL_(std::move(jwksURL)), ttl_(ttl), logger_(std::move(log)), now_(std::move(now)) {}

  base::Result<jwt::PublicKey> getKey(const std::string& kid) {
    {
      std::shared_lock lock(mu_);
      if (fresh(ttl_)) {
        if (auto it = keys_.find(kid); it != keys_.end()) return it->second;
      }
    }
    if (auto r = refresh(); !r) {
      return base::Fail(base::Wrap(r.error(), "failed to refresh JWKS"));
    }
    std::shared_lock lock(mu_);
    if (auto it = keys_.find(kid); it != keys_.end()) return it->second;
    return base::Failf("key with kid {} not found in JWKS at {}", base::Quote(kid), httpclient::RedactURL(jwksURL_));
  }

 private:
  // Under either lock: the set was loaded less than age ago.
  bool fresh(std::chrono::nanoseconds age) const {
    return !fetchedAt_.IsZero() && now_().Sub(fetchedAt_) < age;
  }

  base::Status refresh() {
    // Held across the fetch: concurrent lookups wait and then find the new set.
    std::unique_lock lock(mu_);
    if (fresh(ttl_ / 2)) return base::Ok();  // another request has just loaded it

    const std::string shown = httpclient::RedactURL(jwksURL_);
    if (jwksURL_.empty()) return base::Failf("failed to fetch JWKS from {}: no key-set address configured", shown);
    httpclient::Client http({.Timeout = kFetchTimeout});
    httpclient::Request req{.Method = "GET", .URL = jwksURL_};
    req.MaxResponseBytes = kMaxJWKSBytes;
    auto resp = http.Do(base::Background(), req);
    if (!resp) return base::Fail(base::Wrap(resp.error(), "failed to fetch JWKS from {}", shown));
    if (resp->Status != 200) return base::Failf("JWKS endpoint returned status {}", resp->Status);
    if (resp->Truncated) return base::Failf("failed to decode JWKS response: longer than {} bytes", kMaxJWKSBytes);
    auto set = jwt::ParseJWKS(resp->Body);
    if (!set) return base::Fail(base::Wrap(set.error(), "failed to decode JWKS response"));

    std::map<std::string, jwt::PublicKey> keys;
    for (const auto& k : set->Keys) {
      if (!k.Use.empty() && k.Use != "sig") continue;
      auto key = jwt::ParseJWK(k);
      if (!key) {
        logger_->Warn("failed to parse JWK", {{"kid", k.Kid}, {"error", key.error()}});
        continue;
      }
      keys.insert_or_assign(k.Kid, *key);
    }
    keys_ = std::move(keys);
    fetchedAt_ = now_();
    logger_->Info("JWKS refreshed", {{"keys_loaded", keys_.size()}});
    return base::Ok();
  }

  std::shared_mutex mu_;
  std::map<std::string, jwt::PublicKey> keys_;
  base::Time fetchedAt_;
  const std::string jwksURL_;
  const std::chrono::nanoseconds ttl_;
  const logger::LoggerPtr logger_;
  const std::function<base::Time()> now_;
};

std::string stringClaim(const json& claims, const char* name) {
  auto it = claims.find(name);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void refuse(web::Ctx& c, const char* message) {
  c.Status(401).JSON(nlohmann::ordered_json{{"error", "unauthorized"}, {"message", message}});
}

}  // namespace

web::Handler JWKSAuth(JWKSConfig cfg) {
  if (!cfg.Logger) cfg.Logger = logger::Discard();
  if (!cfg.Now) cfg.Now = base::Time::Now;
  auto cache = std::make_shared<jwksCache>(cfg.JWKSURL, cfg.RefreshEvery, cfg.Logger, cfg.Now);
  return [cfg = std::move(cfg), cache](web::Ctx& c) {
    std::string auth = c.Get("Authorization");
    if (auth.empty()) {
      std::string q = c.Query("token");
      if (!q.empty()) auth = "Bearer " + q;
    }
    if (auth.empty()) return refuse(c, "Missing authorization header");
    auto credentials = BearerCredentials(auth);
    if (!credentials) return refuse(c, "Invalid authorization header format");
    const std::string token(*credentials);
    if (token.empty()) return refuse(c, "Missing token");

    jwt::ParseOptions opts;  // the key function admits ES256 and RS256 only
    opts.Now = cfg.Now();
    auto keyfunc = [&cache](const jwt::Token& t) -> base::Result<jwt::Key> {
      const std::string alg = t.Alg();
      if (alg != "ES256" && alg != "RS256") return base::Failf("unexpected signing method: {}", alg);
      auto kid = t.Header.find("kid");
      if (kid == t.Header.end() || !kid->is_string() || kid->get<std::string>().empty()) {
        return base::Failf("token missing kid header");
      }
      auto key = cache->getKey(kid->get<std::string>());
      if (!key) return base::Fail(key.error());
      return jwt::Key(*key);
    };
    auto parsed = jwt::Parse(token, keyfunc, opts);
    if (!parsed) {
      cfg.Logger->Error("token validation failed",
                        {{"error", parsed.error()}, {"jwks_url", httpclient::RedactURL(cfg.JWKSURL)}});
      return refuse(c, "Invalid or expired token");
    }
    const json& claims = parsed->Claims;
    if (!cfg.Issuer.empty()) {
      auto iss = claims.find("iss");
      if (iss == claims.end() || !iss->is_string() || iss->get<std::string>() != cfg.Issuer) {
        return refuse(c, "Invalid token issuer");
      }
    }

    Claims who;
    who.UserID = stringClaim(claims, "sub");
    who.Email = stringClaim(claims, "email");
    if (auto roles = claims.find("roles"); roles != claims.end() && roles->is_array()) {
      for (const auto& r : *roles)
        if (r.is_string()) who.Roles.push_back(r.get<std::string>());
    }
    who.OrgID = stringClaim(claims, "org_id");
    who.OrgRole = stringClaim(claims, "org_role");
    who.OrgSlug = stringClaim(claims, "org_slug");
    who.SessionID = stringClaim(claims, "sid");

    c.Locals("userID", who.UserID);
    c.Locals("userEmail", who.Email);
    c.Locals("userRoles", who.Roles);
    c.Locals("claims", std::move(who));
    c.SetContext(WithCallerToken(c.Context(), token));
    c.Next();
  };
}

std::string GetUserID(const web::Ctx& c) { return c.LocalString("userID"); }
std::string GetUserEmail(const web::Ctx& c) { return c.LocalString("userEmail"); }

std::vector<std::string> GetUserRoles(const web::Ctx& c) {
  const auto* roles = c.LocalAs<std::vector<std::string>>("userRoles");
  return roles ? *roles : std::vector<std::string>{};
}

const Claims* GetClaims(const web::Ctx& c) { return c.LocalAs<Claims>("claims"); }

std::string GetActiveOrgID(const web::Ctx& c) {
  const Claims* claims = GetClaims(c);
  return claims ? claims->OrgID : std::string();
}

std::string CallerToken(const base::Context& ctx) {
  const auto* t = ctx.ValueAs<std::string>(kCallerTokenKey);
  return t ? *t : std::string();
}

base::Context WithCallerToken(const base::Context& ctx, std::string token) {
  return base::WithValue(ctx, kCallerTokenKey, std::move(token));
}

}  // namespace murvo::middleware
