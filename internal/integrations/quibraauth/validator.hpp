#pragma once
// Client of the maker's auth service for personal access tokens: decides
// whether a token is good and whose it is, by asking the service's internal
// validation route, and remembers each verdict for a short while (an
// acceptance 5 minutes, a rejection 30 seconds) under the token's SHA-256
// digest, never the token itself.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.hpp"
#include "pkg/base/time.hpp"
#include "pkg/httpclient/httpclient.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::quibraauth {

// Every personal access token of the auth service begins with these seven
// characters; a token without them is refused without asking the service.
inline constexpr std::string_view kTokenPrefix = "qb_pat_";

// The token is not valid (as opposed to: it could not be checked).
extern const base::Error ErrRejected;  // "personal access token rejected"

// The service's answer about a token.
struct Identity {
  std::string UserID;              // "userId"
  std::string Email;               // "email"
  std::vector<std::string> Roles;  // "roles"
  std::string OrgID;               // "orgId"
  std::string OrgRole;             // "orgRole"
  std::string OrgSlug;             // "orgSlug"
  std::vector<std::string> Scopes; // "scopes"
  std::string TokenID;             // "tokenId"
};

class Validator {
 public:
  using Clock = std::function<base::Time()>;

  // baseURL loses trailing "/" characters; scope is the one a token must carry.
  Validator(std::string baseURL, std::string internalToken, std::string scope,
            httpclient::Client client = httpclient::Client({.Timeout = std::chrono::seconds(10)}),
            Clock now = base::Time::Now);

  // True when both the base URL and the internal token are set.
  bool Enabled() const;

  // The identity behind a token, ErrRejected for a bad token, or another
  // error when the service could not be asked.
  base::Result<std::shared_ptr<const Identity>> Validate(const base::Context& ctx, std::string_view token);

  // Entries at or above which remember() first drops the expired ones.
  static constexpr size_t kCacheSweepSize = 1024;
  size_t CacheSize() const;

 private:
  struct Entry {
    std::shared_ptr<const Identity> identity;  // null: a rejection
    base::Time expires;
  };
  base::Result<std::shared_ptr<const Identity>> ask(const base::Context& ctx, std::string_view token) const;
  std::optional<Entry> cached(const std::string& digest) const;
  void remember(const std::string& digest, std::shared_ptr<const Identity> identity, base::Time expires);

  std::string baseURL_, internalToken_, scope_;
  httpclient::Client client_;
  Clock now_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> cache_;
};

// Enabled for a validator that may be absent (modes other than worker have none).
inline bool Enabled(const Validator* v) { return v && v->Enabled(); }

}  // namespace murvo::quibraauth
