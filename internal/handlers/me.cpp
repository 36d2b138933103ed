/*
 * Copies the user id and email held in the request's locals into a JSON answer.
 */
#include "internal/handlers/me.hpp"

namespace murvo::handlers {

void MeHandler::RegisterRoutes(web::Router& r) {
  r.Get("/me", [this](web::Ctx& c) { Get(c); });
}

void MeHandler::Get(web::Ctx& c) {
  c.JSON({{"user_id", c.LocalString("userID")}, {"email", c.LocalString("userEmail")}});
}

}  // namespace murvo::handlers
