#pragma once
// The passport routes of a signed-in person: list, ask for, approve, reject,
// revoke and complete passports, and read and verify the organisation's
// signed decision history.
//
// A passport is put to its owner (the person who asked, or on whose task the
// agent works). Approving or rejecting it, here or by answering the ask
// linked to it, is for that owner or an organisation owner or admin only.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/gateway/authorizer.hpp"
#include "internal/passport/store.hpp"
#include "pkg/orm/orm.hpp"
#include "pkg/web/web.hpp"

namespace murvo::handlers {

// The refusal a person gets when deciding on a passport put to someone else.
inline constexpr std::string_view kNotPassportOwner =
    "only the person this passport was put to, or an owner or admin of the organization, can decide on it";

class PassportsHandler {
 public:
  // store and authz are absent on a server without a database.
  PassportsHandler(std::shared_ptr<orm::DB> db, passport::StorePtr store, gateway::AuthorizerPtr authz);

  // GET and POST "/passports", POST "/passports/:id/approve", ".../reject",
  // ".../revoke", ".../complete", GET "/passports/history" and POST
  // "/passports/history/verify", in that order.
  void RegisterRoutes(web::Router& r);

  void List(web::Ctx& c);
  void Create(web::Ctx& c);
  void Approve(web::Ctx& c);
  void Reject(web::Ctx& c);
  void Revoke(web::Ctx& c);
  void Complete(web::Ctx& c);
  void History(web::Ctx& c);
  void Verify(web::Ctx& c);

 private:
  bool available(web::Ctx& c);
  // Loads the passport and answers 404 or 403 unless the caller may decide on it.
  bool mayDecide(web::Ctx& c, const std::string& org, const std::string& id);
  void answerLinkedAsk(const base::Context& ctx, const domain::Passport& p, const std::string& answer,
                       const std::string& userID);

  std::shared_ptr<orm::DB> db_;
  passport::StorePtr store_;
  gateway::AuthorizerPtr authz_;
};

// Whether the caller may approve or reject the passport: its owner, or an
// organisation role of "owner" or "admin" in the caller's claims.
bool MayDecidePassport(const web::Ctx& c, const domain::Passport& p);
// The passport of the organisation whose linked ask is askID, if any; the
// asks route uses it to apply the same rule to a passport's ask.
std::optional<domain::Passport> PassportOfAsk(orm::Executor& db, const base::Context& ctx, const std::string& orgID,
                                              const std::string& askID);

// The passport as the routes show it.
nlohmann::ordered_json ViewPassport(const domain::Passport& p);

}  // namespace murvo::handlers
