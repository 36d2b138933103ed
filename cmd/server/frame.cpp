#include "cmd/server/frame.hpp"

#include "pkg/middleware/errors.hpp"
#include "pkg/middleware/frame_guards.hpp"

namespace murvo::server {

web::Config HTTPConfig(bool worker) {
  web::Config c;
  c.BodyLimit = worker ? 537919488 : 27262976;
  c.StreamRequestBody = worker;
  // The liveness probe's chain never waits: it runs where its request was read.
  c.InlinePaths = {"/health"};
  // What every request together may hold of bodies in memory: a few dozen
  // whole bodies at the cap of a local server; past it, 503 with Retry-After.
  c.BodyMemoryLimit = size_t{512} << 20;
  // A body must come at 64 KiB/s on average after its first 10 s: a local
  // server's largest body then ends within seven minutes, a stalled one
  // sooner, rather than holding its connection and its disk for half an hour.
  c.MinBodyRate = 64 << 10;
  return c;
}

void MountFrame(web::App& app, const FrameOptions& opts) {
  app.Use(middleware::GatewayLoopbackGuard("/api/v1/gw"));
  app.Use(middleware::Recovery(opts.Log));
  app.Use(middleware::ErrorResponses(opts.Log, {"/api/v1/gw", "/integrations/"}));
  // PATCH is allowed too: browser clients patch channels, agents and cards.
  app.Use(middleware::CORS(opts.CORSOrigins, {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}, {"*"}, {},
                           86400));
}

}  // namespace murvo::server
