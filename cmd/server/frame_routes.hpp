#pragma once
// The few routes that the server answers itself: health, readiness of the
// database, and the signed-in caller's identity.
#include <functional>
#include <string>
#include <vector>

#include "pkg/base/errors.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/web/web.hpp"

namespace murvo::server {

// Pings the database; empty when the server runs without one.
using PingFunc = std::function<base::Status()>;

// GET "/health": 200 with its reason phrase, in every mode.
// GET "/ready": 200 when the database answers a ping; 503 "No database
// connection" without one, "Database ping failed" when the ping fails.
void RegisterHealthRoutes(web::Router& root, PingFunc ping);

// The HTTP server's settings of a mode: 26 MiB bodies, or 513 MiB streamed
// to the handlers in worker mode (run drives arrive as uploads).
web::Config HTTPConfig(bool worker);

struct FrameOptions {
  logger::LoggerPtr Log;
  // Allowed cross-origin origins: every origin ("*") in local and api modes,
  // the configured list in worker mode.
  std::vector<std::string> CORSOrigins;
  PingFunc Ping;
};

// The global middleware in its order (loopback guard of the gateway, Recovery,
// ErrorResponses skipping the gateway, CORS), then the health routes.
void MountFrame(web::App& app, const FrameOptions& opts);

// GET "/me" on the API group: {"user_id", "email"} from the sign-in's locals.
void RegisterMe(web::Router& api);

}  // namespace murvo::server
