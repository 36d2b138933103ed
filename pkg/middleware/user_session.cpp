#include "pkg/middleware/user_session.hpp"

#include <mutex>

#include "pkg/base/text.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::middleware {
namespace {

// What follows "Bearer " (scheme in any case), trimmed; "" for another scheme.
std::string tokenOf(const web::Ctx& c) {
  const std::string auth = c.Get("Authorization");
  constexpr std::string_view scheme = "bearer ";
  if (auth.size() < scheme.size() || !base::EqualFold(std::string_view(auth).substr(0, scheme.size()), scheme)) {
    return "";
  }
  return std::string(base::TrimSpace(std::string_view(auth).substr(scheme.size())));
}

}  // namespace

std::string UserSession::Token() const {
  std::shared_lock lock(mu_);
  return token_;
}

void UserSession::set(std::string token) {
  std::unique_lock lock(mu_);
  token_ = std::move(token);
}

std::shared_ptr<UserSession> NewUserSession() { return std::make_shared<UserSession>(); }

web::Handler CaptureVerifiedRequest(std::shared_ptr<UserSession> session) {
  return [session = std::move(session)](web::Ctx& c) {
    if (session && !GetUserID(c).empty()) {
      if (std::string token = tokenOf(c); !token.empty()) session->set(std::move(token));
    }
    c.Next();
  };
}

void RegisterUserSessionRoutes(web::Router& router, std::shared_ptr<UserSession> session, logger::LoggerPtr log) {
  if (!log) log = logger::Discard();
  router.Post("/session/token", [session = std::move(session), log](web::Ctx& c) {
    std::string token = tokenOf(c);
    if (token.empty()) {
      c.Status(400).JSON(nlohmann::ordered_json{{"error", "no bearer token on the request"}});
      return;
    }
    session->set(std::move(token));
    const std::string user = GetUserID(c);
    log->Info(fmt::format("session token stored for user {}", user));
    c.JSON(nlohmann::ordered_json{{"stored", true}, {"user_id", user}});
  });
}

}  // namespace murvo::middleware
