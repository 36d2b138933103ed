#include "pkg/middleware/user_session.hpp"

#include <mutex>

#include "pkg/base/text.hpp"
#include "pkg/middleware/bearer.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::middleware {
std::string SessionBearer(const web::Ctx& c) {
  const std::string authorization = c.Get("Authorization");
  return std::string(base::TrimSpace(BearerCredentials(authorization).value_or("")));
}

std::string UserSession::Token() const {
  std::shared_lock lock(mu_);
  return token_;
}

void UserSession::set(std::string token) {
  // Every signed-in request passes here, nearly always with the token already
  // kept: readers share the lock, so only a new token waits for the others.
  {
    std::shared_lock lock(mu_);
    if (token_ == token) return;
  }
  std::unique_lock lock(mu_);
  token_ = std::move(token);
}

std::shared_ptr<UserSession> NewUserSession() { return std::make_shared<UserSession>(); }

web::Handler CaptureVerifiedRequest(std::shared_ptr<UserSession> session) {
  return [session = std::move(session)](web::Ctx& c) {
    if (session && !GetUserID(c).empty()) {
      if (std::string token = SessionBearer(c); !token.empty()) session->set(std::move(token));
    }
    c.Next();
  };
}

}  // namespace murvo::middleware
