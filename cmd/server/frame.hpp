#pragma once
// The frame every request passes through: the HTTP server's settings of a
// mode and the global middleware in its order.
#include <string>
#include <vector>

#include "pkg/logger/logger.hpp"
#include "pkg/web/web.hpp"

namespace murvo::server {

// The HTTP server's settings of a mode: 26 MiB bodies, or 513 MiB streamed
// to the handlers in worker mode (run drives arrive as uploads).
web::Config HTTPConfig(bool worker);

struct FrameOptions {
  logger::LoggerPtr Log;
  // Allowed cross-origin origins: every origin ("*") in local and api modes,
  // the configured list in worker mode.
  std::vector<std::string> CORSOrigins;
};

// The global middleware in its order: loopback guard of the gateway,
// Recovery, ErrorResponses skipping the gateway, CORS.
void MountFrame(web::App& app, const FrameOptions& opts);

}  // namespace murvo::server
