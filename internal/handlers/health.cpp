/*
 * Liveness answers without touching the database; readiness runs the callbacks it was given and
 * stops at the first failure.
 */
#include "internal/handlers/health.hpp"

namespace murvo::handlers {

void HealthHandler::RegisterRoutes(web::Router& r) {
  // The lambdas capture this, so the handler must outlive the router.
  r.Get("/health", [this](web::Ctx& c) { Health(c); });
  r.Get("/ready", [this](web::Ctx& c) { Ready(c); });
}

void HealthHandler::Health(web::Ctx& c) { c.SendStatus(200); }

void HealthHandler::Ready(web::Ctx& c) {
  // Calling an empty std::function would throw.
  if (!ping_) {
    c.Status(503).SendString("No database connection");
    return;
  }
  if (conn_) {
    if (auto s = conn_(); !s) {
      c.Status(503).SendString("Database error");
      return;
    }
  }
  if (auto s = ping_(); !s) {
    c.Status(503).SendString("Database ping failed");
    return;
  }
  c.SendStatus(200);
}

}  // namespace murvo::handlers
