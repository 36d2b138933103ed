#pragma once
// Liveness and readiness of the server, answered in every mode without a
// sign-in.
#include <functional>

#include "pkg/base/result.hpp"
#include "pkg/web/web.hpp"

namespace murvo::handlers {

// Pings the database; empty when the server runs without one.
using PingFunc = std::function<base::Status()>;

class HealthHandler {
 public:
  // conn, when given, tells whether a database connection can be taken at all.
  explicit HealthHandler(PingFunc ping, PingFunc conn = {}) : ping_(std::move(ping)), conn_(std::move(conn)) {}

  // GET "/health" and GET "/ready" (on the root).
  void RegisterRoutes(web::Router& r);

  // 200 with its reason phrase.
  void Health(web::Ctx& c);
  // 200 when the database answers a ping; 503 "No database connection"
  // without one, "Database error" when no connection can be taken, "Database
  // ping failed" when the ping fails.
  void Ready(web::Ctx& c);

 private:
  PingFunc ping_;
  PingFunc conn_;
};

}  // namespace murvo::handlers
