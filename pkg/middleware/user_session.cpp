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

uint64_t UserSession::nextID() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

void UserSession::set(std::string token) {
  // Every signed-in request passes here, nearly always with the token already
  // kept. Each thread remembers the token it last found kept and the count of
  // changes it found it at: while the count holds, the token is still kept,
  // and the thread passes without writing memory that other threads share
  // (even a shared lock is a write, and every I/O thread would queue on it).
  struct seen {
    uint64_t session = 0;
    uint64_t changes = 0;
    std::string token;
  };
  thread_local seen last;
  if (last.session == id_ && last.changes == changes_.load(std::memory_order_acquire) && last.token == token) return;
  {
    std::shared_lock lock(mu_);
    if (token_ == token) {
      last = {.session = id_, .changes = changes_.load(std::memory_order_relaxed), .token = std::move(token)};
      return;
    }
  }
  std::unique_lock lock(mu_);
  if (token_ != token) {
    token_ = token;
    changes_.fetch_add(1, std::memory_order_release);
  }
  last = {.session = id_, .changes = changes_.load(std::memory_order_relaxed), .token = std::move(token)};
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
