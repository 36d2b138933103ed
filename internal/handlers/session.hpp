#pragma once
// The person's session token: the web user interface hands over each new
// access token, so the server can act for the person towards the maker's
// services between requests.
#include <memory>

#include "pkg/logger/logger.hpp"
#include "pkg/middleware/user_session.hpp"
#include "pkg/web/web.hpp"

namespace murvo::handlers {

class SessionHandler {
 public:
  SessionHandler(std::shared_ptr<middleware::UserSession> session, logger::LoggerPtr log);

  // POST "/session/token" (on the signed-in group).
  void RegisterRoutes(web::Router& r);

  // Keeps the request's bearer token: {"stored": true, "user_id"}; 400 when
  // the request carries none in its "Authorization" header.
  void StoreToken(web::Ctx& c);

 private:
  std::shared_ptr<middleware::UserSession> session_;
  logger::LoggerPtr log_;
};

}  // namespace murvo::handlers
