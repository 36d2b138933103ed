#pragma once
// Middleware of the frame that stands in front of every route: the loopback
// guard of the gateway routes and the cross-origin headers.
#include <string>
#include <vector>

#include "pkg/web/web.hpp"

namespace murvo::middleware {

// The gateway routes of steps answer only callers on this host: a request
// whose path begins with prefix (a plain text test, so "/api/v1/gwx" counts
// too) gets a bare 404 when it carries X-Forwarded-For or its peer is not a
// loopback address. Installed first, so nothing rewrites that 404.
web::Handler GatewayLoopbackGuard(std::string prefix = "/api/v1/gw");

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool IsLoopbackIP(const std::string& ip);

// Cross-origin headers. An origin matches when it equals an allowed origin or
// an allowed origin is "*"; the request's own Origin is echoed (never "*") and
// credentials are allowed. A matching OPTIONS request is answered 204.
// Requests without Origin, to "/internal/" paths, or from other origins pass untouched.
web::Handler CORS(std::vector<std::string> allowedOrigins, std::vector<std::string> allowedMethods,
                  std::vector<std::string> allowedHeaders, std::vector<std::string> exposedHeaders, int maxAge);

}  // namespace murvo::middleware
