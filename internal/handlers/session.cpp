/*
 * Takes the bearer token of the current request, keeps it in the shared session object and answers
 * with the user's id.
 */
#include "internal/handlers/session.hpp"

#include <fmt/format.h>

#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

// A null logger becomes the discarding one, so StoreToken can log without a check.
SessionHandler::SessionHandler(std::shared_ptr<middleware::UserSession> session, logger::LoggerPtr log)
    : session_(std::move(session)), log_(log ? std::move(log) : logger::Discard()) {}

void SessionHandler::RegisterRoutes(web::Router& r) {
  r.Post("/session/token", [this](web::Ctx& c) { StoreToken(c); });
}

void SessionHandler::StoreToken(web::Ctx& c) {
  std::string token = middleware::SessionBearer(c);
  if (token.empty()) {
    c.Status(400).JSON(nlohmann::ordered_json{{"error", "no bearer token on the request"}});
    return;
  }
  // The token is moved away here; the log line and the answer carry the user id alone.
  session_->set(std::move(token));
  const std::string user = middleware::GetUserID(c);
  log_->Info(fmt::format("session token stored for user {}", user));
  c.JSON(nlohmann::ordered_json{{"stored", true}, {"user_id", user}});
}

}  // namespace murvo::handlers
