#pragma once
// The model access of the server's start-up: the key-service client with the
// person's session as its token source, and the router client with the key
// service as its key source when that has a base URL. Logs what the set-up
// means for planning.
//
//   auto access = router::NewModelAccess(cfg,
//       std::make_shared<quendel::TokenFunc>([s = session] { return s->Token(); }), log);
//   planner::Planner planner(std::make_shared<planner::RouterAdapter<router::Client>>(access.Router));
#include <memory>

#include "internal/quendel/quendel.hpp"
#include "internal/router/router.hpp"
#include "pkg/config/config.hpp"
#include "pkg/logger/logger.hpp"

namespace murvo::router {

struct ModelAccess {
  quendel::ClientPtr Keys;
  ClientPtr Router;
};

ModelAccess NewModelAccess(const config::Config& cfg, std::shared_ptr<const quendel::UserTokenSource> users,
                           logger::LoggerPtr log);

}  // namespace murvo::router
