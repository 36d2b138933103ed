#pragma once
// Request handlers of the API features, one file per feature, all in one shape:
//
//   class FooHandler {
//    public:
//     // Every dependency is handed in; none is fetched from a global. One
//     // that may be absent (a server without a database) is accepted as null
//     // and answered as the feature says.
//     FooHandler(std::shared_ptr<orm::DB> db, logger::LoggerPtr log);
//
//     // Mounts the feature's routes on the router it is given, with paths
//     // relative to it ("/settings", not "/api/v1/settings"). Which group that
//     // is (the signed-in API, the gateway, the root) is the wiring's choice.
//     void RegisterRoutes(web::Router& r);
//
//     // One public method per route, named for what it answers; every status
//     // it can answer is visible in it.
//     void Get(web::Ctx& c);
//   };
//
// The server builds each handler once, in start-up order, and keeps it for as
// long as the HTTP application serves: routes call back into the handler.
// Helpers that other features share (a store look-up, a check) are free
// functions in the feature's header.
#include <concepts>

#include "pkg/web/web.hpp"

namespace murvo::handlers {

// What the wiring asks of every handler.
template <typename H>
concept RouteHandler = requires(H& h, web::Router& r) {
  { h.RegisterRoutes(r) } -> std::same_as<void>;
};

}  // namespace murvo::handlers
