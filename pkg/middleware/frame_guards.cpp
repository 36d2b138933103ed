/*
 * Decides from path, headers and peer address whether a request may go on, and adds cross-origin
 * headers on the way. Each factory prepares its values once and returns a handler that keeps its
 * own copies, so requests share no changing state. A handler either answers and stops, or calls
 * Next.
 */
#include "pkg/middleware/frame_guards.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace murvo::middleware {

bool IsLoopbackIP(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

web::Handler GatewayLoopbackGuard(std::string prefix) {
  return [prefix = std::move(prefix)](web::Ctx& c) {
    std::string_view path = c.Path();
    if (path.size() < prefix.size() || !path.starts_with(prefix)) {
      c.Next();
      return;
    }
    // A proxy on this host would itself appear as a loopback peer, hence the header test as well.
    if (!c.Get("X-Forwarded-For").empty() || !IsLoopbackIP(c.IP())) {
      c.SendStatus(404);
      return;
    }
    c.Next();
  };
}

static std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += ',';
    out += v[i];
  }
  return out;
}

web::Handler CORS(std::vector<std::string> allowedOrigins, std::vector<std::string> allowedMethods,
                  std::vector<std::string> allowedHeaders, std::vector<std::string> exposedHeaders, int maxAge) {
  std::string methods = Join(allowedMethods);
  // Browsers take "*" literally when credentials are allowed, so a lone star becomes a fixed list.
  std::string headers = (allowedHeaders.size() == 1 && allowedHeaders[0] == "*")
                            ? "Content-Type, Authorization, X-Requested-With, Accept"
                            : Join(allowedHeaders);
  std::string exposed = Join(exposedHeaders);
  std::string age = std::to_string(maxAge);
  return [=](web::Ctx& c) {
    if (c.Path().starts_with("/internal/")) {
      c.Next();
      return;
    }
    std::string origin = c.Get("Origin");
    if (origin.empty()) {
      c.Next();
      return;
    }
    bool match = false;
    for (const auto& o : allowedOrigins) {
      if (o == "*" || o == origin) {
        match = true;
        break;
      }
    }
    if (!match) {
      c.Next();
      return;
    }
    c.Set("Access-Control-Allow-Origin", origin);
    c.Set("Access-Control-Allow-Methods", methods);
    c.Set("Access-Control-Allow-Headers", headers);
    if (!exposed.empty()) c.Set("Access-Control-Expose-Headers", exposed);
    c.Set("Access-Control-Max-Age", age);
    c.Set("Access-Control-Allow-Credentials", "true");
    if (c.Method() == "OPTIONS") {
      c.SendStatus(204);
      return;
    }
    c.Next();
  };
}

}  // namespace murvo::middleware
