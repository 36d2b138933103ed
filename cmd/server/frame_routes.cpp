/*
 * Builds the HTTP settings for a mode, wraps the app in its global middleware, and answers health,
 * readiness and identity requests directly. MountFrame adds the middleware before the health
 * routes, so those routes run inside the guard, recovery, error and CORS layers.
 */
#include "cmd/server/frame_routes.hpp"

#include "pkg/middleware/errors.hpp"
#include "pkg/middleware/frame_guards.hpp"

namespace murvo::server {

web::Config HTTPConfig(bool worker) {
  web::Config c;
  c.BodyLimit = worker ? 537919488 : 27262976;
  c.StreamRequestBody = worker;
  return c;
}

void MountFrame(web::App& app, const FrameOptions& opts) {
  app.Use(middleware::GatewayLoopbackGuard("/api/v1/gw"));
  app.Use(middleware::Recovery(opts.Log));
  app.Use(middleware::ErrorResponses(opts.Log, {"/api/v1/gw"}));
  // PATCH is allowed too: browser clients patch channels, agents and cards.
  app.Use(middleware::CORS(opts.CORSOrigins, {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}, {"*"}, {},
                           86400));
  RegisterHealthRoutes(app, opts.Ping);
}

void RegisterHealthRoutes(web::Router& root, PingFunc ping) {
  root.Get("/health", [](web::Ctx& c) { c.SendStatus(200); });
  root.Get("/ready", [ping = std::move(ping)](web::Ctx& c) {
    // Tested before the call, because calling an empty std::function throws std::bad_function_call
    // instead of returning a status.
    if (!ping) {
      c.Status(503).SendString("No database connection");
      return;
    }
    if (auto s = ping(); !s) {
      c.Status(503).SendString("Database ping failed");
      return;
    }
    c.SendStatus(200);
  });
}

void RegisterMe(web::Router& api) {
  api.Get("/me", [](web::Ctx& c) {
    c.JSON({{"user_id", c.LocalString("userID")}, {"email", c.LocalString("userEmail")}});
  });
}

}  // namespace murvo::server
