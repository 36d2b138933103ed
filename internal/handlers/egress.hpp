#pragma once
// GET "/egress/fetch" on the gateway group: a step reads a public page as
// text through the server ("url" query parameter).
#include <memory>

#include "internal/egress/proxy.hpp"
#include "pkg/web/web.hpp"

namespace murvo::handlers {

class EgressHandler {
 public:
  explicit EgressHandler(std::shared_ptr<egress::Proxy> proxy) : proxy_(std::move(proxy)) {}

  // Mounted on the gateway group, whose callers are steps on this machine
  // with a step token.
  void RegisterRoutes(web::Router& gw);

  // 400 "missing url"; 502 with the fetch's error; 200 with the text.
  void Fetch(web::Ctx& c);

 private:
  std::shared_ptr<egress::Proxy> proxy_;
};

}  // namespace murvo::handlers
