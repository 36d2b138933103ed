/*
 * Answers a gateway request with the page its query names, fetched through the shared proxy, and
 * turns a failed fetch into a 502 carrying the proxy's message.
 */
#include "internal/handlers/egress.hpp"

namespace murvo::handlers {

void EgressHandler::RegisterRoutes(web::Router& gw) {
  gw.Get("/egress/fetch", [this](web::Ctx& c) { Fetch(c); });
}

void EgressHandler::Fetch(web::Ctx& c) {
  std::string url = c.Query("url");
  if (url.empty()) {
    c.Status(400).SendString("missing url");
    return;
  }
  auto text = proxy_->Fetch(url);
  if (!text) {
    c.Status(502).SendString(text.error().What());
    return;
  }
  c.Set("Content-Type", "application/octet-stream");
  c.Status(200).Send(std::move(*text));
}

}  // namespace murvo::handlers
