#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/middleware/jwks_signin.hpp"

#include <array>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "pkg/base/encoding.hpp"
#include "pkg/base/text.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/jwt/jwt.hpp"
#include "pkg/middleware/bearer.hpp"
#include "pkg/middleware/refusal_log.hpp"

namespace murvo::middleware {
namespace {

using nlohmann::json;

// A key set is a few kilobytes; anything near this is not one.
constexpr size_t kMaxJWKSBytes = 1 << 20;
const std::string kCallerTokenKey = "murvo.middleware.callerToken";

// The service's published keys, loaded whole and replaced whole. One fetch
// runs at a time and every lookup that needs the set waits for that fetch
// instead of starting its own; a failed fetch is remembered for as long as a
// successful one would be, so while the service is down each lookup costs at
// most the one fetch it waited for.
class jwksCache {
 public:
  jwksCache(std::string jwksURL, std::chrono::nanoseconds ttl, std::chrono::nanoseconds fetchTimeout,
            logger::LoggerPtr log, std::function<base::Time()> now)
      : jwksURL_(std::move(jwksURL)),
        ttl_(ttl),
        fetchTimeout_(fetchTimeout),
        logger_(std::move(log)),
        now_(std::move(now)) {}

  // One loaded key set, never changed once published.
  struct keySet {
    std::map<std::string, jwt::PublicKey> keys;
    base::Time fetchedAt;
  };
  using SetPtr = std::shared_ptr<const keySet>;

  // The key of kid and the set it came from. A key of a set younger than the
  // time to live is read without any lock; the rest waits on a refresh.
  base::Result<std::pair<jwt::PublicKey, SetPtr>> getKey(const base::Context& ctx, const std::string& kid) {
    if (SetPtr set = set_.load(std::memory_order_acquire); set && fresh(*set, ttl_)) {
      if (auto it = set->keys.find(kid); it != set->keys.end()) return std::pair{it->second, set};
    }
    std::unique_lock lock(mu_);
    SetPtr set = set_.load(std::memory_order_acquire);
    if (set && fresh(*set, ttl_)) {
      if (auto it = set->keys.find(kid); it != set->keys.end()) return std::pair{it->second, set};
    }
    if (auto r = refresh(ctx, lock); !r) return base::Fail(base::Wrap(r.error(), "failed to refresh JWKS"));
    set = set_.load(std::memory_order_acquire);
    if (auto it = set->keys.find(kid); it != set->keys.end()) return std::pair{it->second, set};
    return base::Failf("key with kid {} not found in JWKS at {}", base::Quote(kid), httpclient::RedactURL(jwksURL_));
  }

  // Whether set is the one in use and still trusted: a token verified with
  // it may pass again without a signature check.
  bool current(const keySet* set) const {
    return set == live_.load(std::memory_order_acquire) && fresh(*set, ttl_);
  }

 private:
  bool fresh(const keySet& set, std::chrono::nanoseconds age) const { return now_().Sub(set.fetchedAt) < age; }
  // Under mu_: the set was loaded less than age ago.
  bool loadedWithin(std::chrono::nanoseconds age) const {
    SetPtr set = set_.load(std::memory_order_acquire);
    return set && fresh(*set, age);
  }
  bool failedWithin(std::chrono::nanoseconds age) const {
    return failure_ && now_().Sub(failedAt_) < age;
  }

  // Under mu_, which is released while the fetch runs.
  base::Status refresh(const base::Context& ctx, std::unique_lock<std::mutex>& lock) {
    if (fetching_) {
      // Another lookup is fetching: its outcome answers this one too.
      const uint64_t flight = flights_;
      if (auto e = ctx.Err()) return base::Fail(*e);
      if (!base::WaitUntil(ctx, done_, lock, [&] { return flights_ != flight; })) {
        return base::Fail(ctx.Err().value_or(base::ErrCanceled));
      }
    }
    // Half the time to live: another lookup has just loaded the set, or
    // has just failed to.
    if (loadedWithin(ttl_ / 2)) return base::Ok();
    if (failedWithin(ttl_ / 2)) return base::Fail(*failure_);

    fetching_ = true;
    lock.unlock();
    auto loaded = fetch();
    lock.lock();
    fetching_ = false;
    flights_++;
    done_.notify_all();
    if (!loaded) {
      failure_ = loaded.error();
      failedAt_ = now_();
      return base::Fail(loaded.error());
    }
    failure_.reset();
    auto next = std::make_shared<const keySet>(keySet{.keys = std::move(*loaded), .fetchedAt = now_()});
    const size_t count = next->keys.size();
    // The raw pointer first: tokens verified with the old set stop passing
    // from the cache before lookups see the new set. Entries of the cache
    // hold their set, so no other set can take its address while one of
    // them can still be compared with it.
    live_.store(next.get(), std::memory_order_release);
    set_.store(std::move(next), std::memory_order_release);
    logger_->Info("JWKS refreshed", {{"keys_loaded", count}});
    return base::Ok();
  }

  // Runs without the lock: lookups of keys already trusted go on meanwhile.
  base::Result<std::map<std::string, jwt::PublicKey>> fetch() {
    const std::string shown = httpclient::RedactURL(jwksURL_);
    if (jwksURL_.empty()) return base::Failf("failed to fetch JWKS from {}: no key-set address configured", shown);
    httpclient::Client http({.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(fetchTimeout_)});
    httpclient::Request req{.Method = "GET", .URL = jwksURL_};
    req.MaxResponseBytes = kMaxJWKSBytes;
    // Not the request's context: the fetch serves every lookup waiting for it.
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
    return keys;
  }

  std::mutex mu_;
  std::condition_variable done_;  // a fetch ended
  bool fetching_ = false;
  uint64_t flights_ = 0;  // fetches ended
  // Written under mu_, read without it.
  std::atomic<SetPtr> set_;
  std::atomic<const keySet*> live_{nullptr};  // set_'s set, for a comparison without a reference count
  std::optional<base::Error> failure_;  // of the last fetch, when it failed
  base::Time failedAt_;
  const std::string jwksURL_;
  const std::chrono::nanoseconds ttl_;
  const std::chrono::nanoseconds fetchTimeout_;
  const logger::LoggerPtr logger_;
  const std::function<base::Time()> now_;
};

// Tokens whose signature and claims passed, so that a caller who presents
// the same token again is not verified again: a signature check costs far
// more than the request behind it. Keyed by the token's SHA-256, so the
// cache holds no token. An entry passes only before the token's "exp" and
// while the key set it was verified with is the one in use and trusted; a
// refreshed set makes every token verify once more. Refused tokens never
// enter. Shards with a lock each keep callers of different tokens apart, and
// a full shard first drops what can no longer pass, then any entry.
//
// In front of the shards each thread keeps a few entries of its own, each
// with its own copy of the claims: a caller who comes back to the same
// thread (a connection stays on its I/O thread) passes without taking a lock
// or touching memory that other threads write. Callers of one token on every
// I/O thread at once otherwise all queue on that token's shard, and a thread
// put to sleep on its lock leaves every connection it serves waiting.
// A thread's entry passes under the same two conditions as the shard's.
class verifiedTokens {
 public:
  struct Entry {
    std::shared_ptr<const Claims> claims;
    base::Time expires;  // the token's "exp", in whole seconds as the check reads it
    jwksCache::SetPtr set;  // the key set that verified it
  };
  static constexpr size_t kShards = 16;
  static constexpr size_t kPerShard = 1024;

  // The claims of a cached token that may still pass, or null.
  std::shared_ptr<const Claims> find(const std::string& digest, const base::Time& now, const jwksCache& keys) {
    threadEntry& mine = threadSlot(digest);
    if (mine.owner == id_ && mine.digest == digest) {
      if (passes(mine.entry, now, keys)) return mine.entry.claims;
      mine = threadEntry{};
    }
    Entry found;
    {
      shard& sh = shardOf(digest);
      std::lock_guard g(sh.mu);
      auto it = sh.entries.find(digest);
      if (it == sh.entries.end()) return nullptr;
      if (!passes(it->second, now, keys)) {
        sh.entries.erase(it);
        return nullptr;
      }
      found = it->second;
    }
    // Copied outside the lock, so that this thread's later passes share no
    // reference count with other threads.
    found.claims = std::make_shared<const Claims>(*found.claims);
    mine = threadEntry{.owner = id_, .digest = digest, .entry = found};
    return found.claims;
  }

  void put(const std::string& digest, Entry e, const base::Time& now, const jwksCache& keys) {
    shard& sh = shardOf(digest);
    std::lock_guard g(sh.mu);
    if (sh.entries.size() >= kPerShard && !sh.entries.contains(digest)) {
      std::erase_if(sh.entries, [&](const auto& kv) {
        return !now.Before(kv.second.expires) || !keys.current(kv.second.set.get());
      });
      if (sh.entries.size() >= kPerShard) sh.entries.erase(sh.entries.begin());
    }
    sh.entries.insert_or_assign(digest, std::move(e));
  }

 private:
  static bool passes(const Entry& e, const base::Time& now, const jwksCache& keys) {
    return now.Before(e.expires) && keys.current(e.set.get());
  }
  struct shard {
    std::mutex mu;
    std::unordered_map<std::string, Entry> entries;
  };
  shard& shardOf(const std::string& digest) { return shards_[static_cast<unsigned char>(digest[0]) % kShards]; }

  // One of a thread's own entries. owner is the cache's id, never reused, so
  // that a cache made later at the same address takes nothing of an earlier
  // one; the entry's set keeps its key set alive, so that no other set can
  // take that set's address while the entry may still be compared with it.
  struct threadEntry {
    uint64_t owner = 0;
    std::string digest;
    Entry entry;
  };
  static constexpr size_t kPerThread = 8;
  static threadEntry& threadSlot(const std::string& digest) {
    thread_local std::array<threadEntry, kPerThread> slots;
    return slots[static_cast<unsigned char>(digest[1]) % kPerThread];
  }
  static inline std::atomic<uint64_t> nextID_{0};

  const uint64_t id_ = ++nextID_;
  std::array<shard, kShards> shards_;
};

std::string stringClaim(const json& claims, const char* name) {
  auto it = claims.find(name);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void refuse(web::Ctx& c, const char* message) {
  c.Status(401).JSON(nlohmann::ordered_json{{"error", "unauthorized"}, {"message", message}});
}

// The Authorization header, else the "token" query parameter, as the
// sign-in reads it.
std::string authorizationOf(const web::Ctx& c) {
  std::string auth = c.Get("Authorization");
  if (auth.empty()) {
    std::string q = c.Query("token");
    if (!q.empty()) auth = "Bearer " + q;
  }
  return auth;
}

// The verdict of the inline check, for the sign-in of the same request.
struct cachedVerdict {
  const verifiedTokens* from;  // the check's own cache: no other sign-in takes it
  std::string token;
  std::shared_ptr<const Claims> claims;
};
const std::string kCachedVerdictKey = "murvo.middleware.cachedVerdict";

}  // namespace

JWKSSignIn NewJWKSSignIn(JWKSConfig cfg) {
  if (!cfg.Logger) cfg.Logger = logger::Discard();
  if (!cfg.Now) cfg.Now = base::Time::Now;
  auto cache = std::make_shared<jwksCache>(cfg.JWKSURL, cfg.RefreshEvery, cfg.FetchTimeout, cfg.Logger, cfg.Now);
  auto refusals = std::make_shared<RefusalLog>(cfg.Logger, cfg.Now, logger::Level::Error);
  auto verified = std::make_shared<verifiedTokens>();
  auto fromCache = [now = cfg.Now, cache, verified](web::Ctx& c) {
    const std::string auth = authorizationOf(c);
    auto credentials = BearerCredentials(auth);
    if (!credentials || credentials->empty()) return false;
    std::string token(*credentials);
    auto known = verified->find(base::SHA256(token), now(), *cache);
    if (!known) return false;
    c.Locals(kCachedVerdictKey, cachedVerdict{verified.get(), std::move(token), std::move(known)});
    return true;
  };
  auto handler = [cfg = std::move(cfg), cache, refusals, verified](web::Ctx& c) {
    std::string auth = authorizationOf(c);
    if (auth.empty()) return refuse(c, "Missing authorization header");
    auto credentials = BearerCredentials(auth);
    if (!credentials) return refuse(c, "Invalid authorization header format");
    const std::string token(*credentials);
    if (token.empty()) return refuse(c, "Missing token");

    auto signIn = [&](const Claims& who) {
      c.Locals("userID", who.UserID);
      c.Locals("userEmail", who.Email);
      c.Locals("userRoles", who.Roles);
      c.Locals("claims", who);
      c.SetContext(WithCallerToken(c.Context(), token));
      c.Next();
    };
    if (const auto* v = c.LocalAs<cachedVerdict>(kCachedVerdictKey); v && v->from == verified.get() && v->token == token) {
      auto who = v->claims;
      return signIn(*who);
    }
    const base::Time now = cfg.Now();
    const std::string digest = base::SHA256(token);
    if (auto known = verified->find(digest, now, *cache)) return signIn(*known);

    jwt::ParseOptions opts;  // the key function admits ES256 and RS256 only
    opts.Now = now;
    const base::Context& ctx = c.Context();
    jwksCache::SetPtr verifiedWith;
    auto keyfunc = [&cache, &ctx, &verifiedWith](const jwt::Token& t) -> base::Result<jwt::Key> {
      const std::string alg = t.Alg();
      if (alg != "ES256" && alg != "RS256") return base::Failf("unexpected signing method: {}", alg);
      auto kid = t.Header.find("kid");
      if (kid == t.Header.end() || !kid->is_string() || kid->get<std::string>().empty()) {
        return base::Failf("token missing kid header");
      }
      auto key = cache->getKey(ctx, kid->get<std::string>());
      if (!key) return base::Fail(key.error());
      verifiedWith = key->second;
      return jwt::Key(key->first);
    };
    auto parsed = jwt::Parse(token, keyfunc, opts);
    // A user token without an expiry would be good for ever.
    if (parsed && parsed->Claims.value("exp", nlohmann::json()).is_null()) {
      parsed = base::Failf("token has no expiry (exp claim)");
    }
    // A token that names nobody would act as the user "" (and see what that
    // empty id owns): it is no sign-in.
    if (parsed) {
      auto sub = parsed->Claims.find("sub");
      if (sub == parsed->Claims.end() || !sub->is_string() || sub->get<std::string>().empty()) {
        parsed = base::Failf("token names no subject (sub claim)");
      }
    }
    if (!parsed) {
      refusals->Write("token validation failed",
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

    // The same whole seconds the expiry check reads; it passed, so "exp" is a finite number.
    const auto expires = base::Time::FromUnix(int64_t(std::trunc(claims.at("exp").get<double>())));
    auto kept = std::make_shared<const Claims>(std::move(who));
    if (verifiedWith) verified->put(digest, {.claims = kept, .expires = expires, .set = std::move(verifiedWith)}, now, *cache);
    signIn(*kept);
  };
  return {.Handler = std::move(handler), .FromCache = std::move(fromCache)};
}

web::Handler JWKSAuth(JWKSConfig cfg) { return NewJWKSSignIn(std::move(cfg)).Handler; }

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
