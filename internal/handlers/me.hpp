#pragma once
// The signed-in caller's identity, as the sign-in left it.
#include "pkg/web/web.hpp"

namespace murvo::handlers {

class MeHandler {
 public:
  // GET "/me" (on the signed-in group).
  void RegisterRoutes(web::Router& r);

  // {"user_id", "email"} from the sign-in's locals.
  void Get(web::Ctx& c);
};

}  // namespace murvo::handlers
