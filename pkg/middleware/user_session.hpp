#pragma once
// The person's session: the latest verified bearer token of the process, so
// that the server can act for the signed-in person towards the maker's
// services (chat, notifications, workspace, key minting). One per process, not
// one per user: it holds the token of the most recent verified request. Kept in
// memory only.
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "pkg/web/web.hpp"

namespace murvo::middleware {

class UserSession {
 public:
  // The latest token; "" before the first one.
  std::string Token() const;
  // Replaces the token.
  void set(std::string token);

 private:
  static uint64_t nextID();
  mutable std::shared_mutex mu_;
  std::string token_;
  // Counts the token's changes (written under mu_): a thread that kept the
  // token it found at some count knows it is still kept while the count holds.
  std::atomic<uint64_t> changes_{0};
  const uint64_t id_ = nextID();  // never reused, unlike an address
};

std::shared_ptr<UserSession> NewUserSession();

// Token of a session that may be absent ("" then).
inline std::string SessionToken(const UserSession* s) { return s ? s->Token() : std::string(); }

// Installed right after JWKSAuth: a signed-in request with a bearer header
// refreshes the session's token.
web::Handler CaptureVerifiedRequest(std::shared_ptr<UserSession> session);

// The token a session keeps of a request: its "Authorization" bearer, trimmed;
// "" for another scheme.
std::string SessionBearer(const web::Ctx& c);

}  // namespace murvo::middleware
