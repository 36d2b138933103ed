/*
 * Serves the passport routes by turning requests into calls on the passport store and store errors
 * into HTTP answers. A request first passes the organisation and duplicate-key checks in the route
 * wrapper, then the handler checks that what it needs exists. The four decisions also go through
 * mayDecide before the store changes anything, and approving or rejecting then closes the linked
 * ask. History reads audit entries straight from the database, while Verify leaves the chain check
 * to the authorizer.
 */
#include "internal/handlers/passports.hpp"

#include "internal/handlers/api.hpp"
#include "internal/handlers/gateway.hpp"
#include "internal/handlers/json_body.hpp"
#include "internal/handlers/store_errors.hpp"

#include <charconv>

#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

namespace {

using domain::Passport;

// Text that does not decode as a list shows as JSON null instead of failing the whole view.
nlohmann::ordered_json listOrNull(const std::string& text) {
  auto l = passport::DecodeList(text);
  if (!l) return nullptr;
  return *l;
}

// Accepts a string only when the whole of it is one decimal integer that fits in 64 bits. "25"
// gives 25, while "25x" stops before the end, "" has no digits and an overflowing number sets an
// error code, so these give nullopt.
std::optional<int64_t> parseWhole(const std::string& s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Sends the store's known errors with their own text: 404 for not found, 409 for a passport in the
// wrong state, 400 for a request the store will not grant. A new store error meant for the caller
// needs a branch here, or it is answered as an internal failure.
void passportError(web::Ctx& c, const base::Error& err) {
  int status = 0;
  if (base::Is(err, passport::ErrNotFound)) {
    status = 404;
  } else if (base::Is(err, passport::ErrNotAsking) || base::Is(err, passport::ErrNotActive)) {
    status = 409;
  } else if (base::Is(err, passport::ErrNotAsked) || base::Is(err, passport::ErrWiderChild)) {
    status = 400;
  }
  // Any other failure is the server's own: answered with the internal
  // sentence and logged, never with the database's text.
  if (status == 0) return answerStoreError(c, err, "no such passport", {{"passport_id", c.Params("id")}});
  c.Status(status).JSON({{"error", err.What()}});
}

// A body that does not read strictly as an object (a repeated key included)
// counts as none.
nlohmann::json parseBody(web::Ctx& c) { return objectOrNull(c.Body()); }

// Reads an optional array of strings. A missing or null key gives an empty list and leaves ok
// alone; a wrong type clears ok, and one bad element drops the whole list, so ["a", 1] yields
// nothing rather than "a". ok is never set to true here, so a caller can carry an earlier failure
// through several calls.
std::vector<std::string> stringsAt(const nlohmann::json& body, const char* key, bool* ok) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array()) {
    *ok = false;
    return out;
  }
  for (const auto& e : *it) {
    if (!e.is_string()) {
      *ok = false;
      return {};
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

// A missing or null key counts as success and leaves out as it was, so defaults in the target
// survive. A value of the wrong type makes the JSON library throw, which becomes false here.
template <typename T>
bool readField(const nlohmann::json& body, const char* key, T& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  try {
    out = it->get<T>();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

nlohmann::ordered_json ViewPassport(const Passport& p) {
  nlohmann::ordered_json j;
  j["id"] = p.ID;
  j["kind"] = p.Kind;
  j["agent_id"] = p.AgentID;
  j["agent_name"] = p.AgentName;
  if (!p.TaskID.empty()) j["task_id"] = p.TaskID;
  j["task"] = p.TaskTitle;
  j["step"] = p.Step;
  j["wants"] = listOrNull(p.WantsJSON);
  j["scopes"] = listOrNull(p.ScopesJSON);
  j["allowed"] = listOrNull(p.AllowedJSON);
  if (!p.Flag.empty()) j["flag"] = p.Flag;
  if (!p.ParentID.empty()) j["parent_id"] = p.ParentID;
  j["status"] = p.Status;
  if (!p.Outcome.empty()) j["outcome"] = p.Outcome;
  j["minutes"] = p.Minutes;
  j["caps"] = {{"steps", p.CapSteps}, {"tokens", p.CapTokens}, {"spend", p.CapSpend}};
  j["used"] = {{"steps", p.UsedSteps}, {"spend", p.UsedSpend}};
  if (p.IssuedAt) j["issued_at"] = base::FormatRFC3339Nano(*p.IssuedAt);
  if (p.ExpiresAt) j["expires_at"] = base::FormatRFC3339Nano(*p.ExpiresAt);
  if (p.ClosedAt) j["closed_at"] = base::FormatRFC3339Nano(*p.ClosedAt);
  j["created_at"] = base::FormatRFC3339Nano(p.CreatedAt);
  if (!p.Sig.empty()) j["sig"] = p.Sig;
  return j;
}

// The empty check keeps a caller without a user id from matching a passport whose owner is empty.
bool MayDecidePassport(const web::Ctx& c, const Passport& p) {
  std::string user = middleware::GetUserID(c);
  if (!user.empty() && user == p.OwnerID) return true;
  const auto* claims = middleware::GetClaims(c);
  return claims && (claims->OrgRole == "owner" || claims->OrgRole == "admin");
}

std::optional<Passport> PassportOfAsk(orm::Executor& db, const base::Context& ctx, const std::string& orgID,
                                      const std::string& askID) {
  // A passport without a linked ask holds an empty AskID, so an empty id must not reach the query,
  // where it could match one of those.
  if (askID.empty()) return std::nullopt;
  auto p = db.SelectOne<Passport>(ctx, "WHERE org_id = ? AND ask_id = ?", {orgID, askID});
  if (!p || !*p) return std::nullopt;
  return std::move(**p);
}

PassportsHandler::PassportsHandler(std::shared_ptr<orm::DB> db, passport::StorePtr store,
                                   gateway::AuthorizerPtr authz)
    : db_(std::move(db)), store_(std::move(store)), authz_(std::move(authz)) {}

void PassportsHandler::RegisterRoutes(web::Router& r) {
  // Passports belong to an organisation: a caller without one is answered as
  // the tasks API answers it, and nothing is stored under an empty one.
  auto bind = [this](void (PassportsHandler::*m)(web::Ctx&)) {
    // The organisation check runs first, then the duplicate-key check, which has already sent its
    // answer when it returns true. The lambda keeps a plain pointer to the handler, so the handler
    // must outlive the router.
    return inOrg([this, m](web::Ctx& c) {
      if (refuseDuplicateKeys(c)) return;
      (this->*m)(c);
    });
  };
  r.Get("/passports", bind(&PassportsHandler::List));
  r.Post("/passports", bind(&PassportsHandler::Create));
  r.Post("/passports/:id/approve", bind(&PassportsHandler::Approve));
  r.Post("/passports/:id/reject", bind(&PassportsHandler::Reject));
  r.Post("/passports/:id/revoke", bind(&PassportsHandler::Revoke));
  r.Post("/passports/:id/complete", bind(&PassportsHandler::Complete));
  r.Get("/passports/history", bind(&PassportsHandler::History));
  r.Post("/passports/history/verify", bind(&PassportsHandler::Verify));
}

// A false return means the 503 is already sent, so the caller must return at once.
bool PassportsHandler::available(web::Ctx& c) {
  if (store_ && authz_) return true;
  c.Status(503).JSON({{"error", "passports are not enabled"}});
  return false;
}

void PassportsHandler::List(web::Ctx& c) {
  if (!available(c)) return;
  // Passports past their end are marked so before they are listed.
  if (auto st = store_->ExpireDue(c.Context()); !st) return passportError(c, st.error());
  int64_t limit = parseWhole(c.Query("limit")).value_or(200);
  auto list = store_->List(c.Context(), middleware::GetActiveOrgID(c), limit);
  if (!list) return passportError(c, list.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : *list) out.push_back(ViewPassport(p));
  c.JSONOrdered({{"passports", out}});
}

void PassportsHandler::Create(web::Ctx& c) {
  if (!available(c)) return;
  auto body = parseBody(c);
  passport::Request r;
  bool ok = body.is_object();
  if (ok) {
    ok = readField(body, "agent_id", r.AgentID) && readField(body, "agent_name", r.AgentName) &&
         readField(body, "task_id", r.TaskID) && readField(body, "task", r.TaskTitle) &&
         readField(body, "step", r.Step) && readField(body, "parent_id", r.ParentID) &&
         readField(body, "kind", r.Kind) && readField(body, "flag", r.Flag) && readField(body, "minutes", r.Minutes);
    r.Wants = stringsAt(body, "wants", &ok);
    r.Scopes = stringsAt(body, "scopes", &ok);
    if (auto caps = body.find("caps"); ok && caps != body.end() && !caps->is_null()) {
      ok = caps->is_object() && readField(*caps, "steps", r.CapSteps) && readField(*caps, "tokens", r.CapTokens) &&
           readField(*caps, "spend", r.CapSpend);
    }
  }
  if (!ok || r.AgentID.empty() || r.Scopes.empty()) {
    c.Status(400).JSON({{"error", "agent_id and scopes are required"}});
    return;
  }
  // The organisation and owner come from the sign-in and not from the body, so a caller cannot ask
  // in someone else's name.
  r.OrgID = middleware::GetActiveOrgID(c);
  r.OwnerID = middleware::GetUserID(c);
  auto p = store_->Ask(c.Context(), r);
  if (!p) return passportError(c, p.error());
  c.Status(201).JSONOrdered({{"passport", ViewPassport(*p)}});
}

// False means the answer has been sent. The lookup comes before the ownership check, so an id that
// the organisation does not have gives 404 and not 403.
bool PassportsHandler::mayDecide(web::Ctx& c, const std::string& org, const std::string& id) {
  auto p = store_->Get(c.Context(), org, id);
  if (!p) {
    passportError(c, p.error());
    return false;
  }
  if (!MayDecidePassport(c, *p)) {
    c.Status(403).JSON({{"error", kNotPassportOwner}});
    return false;
  }
  return true;
}

void PassportsHandler::Approve(web::Ctx& c) {
  if (!available(c)) return;
  std::string org = middleware::GetActiveOrgID(c), id = c.Params("id"), user = middleware::GetUserID(c);
  if (!mayDecide(c, org, id)) return;
  bool ok = true;
  auto selected = stringsAt(parseBody(c), "scopes", &ok);  // an unreadable body is no selection
  if (!ok) selected.clear();
  auto p = store_->Approve(c.Context(), org, id, user, selected);
  if (!p) return passportError(c, p.error());
  // This runs only after the store has accepted the approval, so a refused one, such as a scope
  // that was not asked for, leaves the ask open for another try.
  answerLinkedAsk(c.Context(), *p, "allow", user);
  c.JSONOrdered({{"passport", ViewPassport(*p)}});
}

void PassportsHandler::Reject(web::Ctx& c) {
  if (!available(c)) return;
  std::string org = middleware::GetActiveOrgID(c), id = c.Params("id"), user = middleware::GetUserID(c);
  if (!mayDecide(c, org, id)) return;
  auto p = store_->Reject(c.Context(), org, id, user);
  if (!p) return passportError(c, p.error());
  answerLinkedAsk(c.Context(), *p, "deny", user);
  c.JSONOrdered({{"passport", ViewPassport(*p)}});
}

void PassportsHandler::Revoke(web::Ctx& c) {
  if (!available(c)) return;
  std::string org = middleware::GetActiveOrgID(c), id = c.Params("id");
  // Taking a passport back is a decision on it: the same people may make it.
  if (!mayDecide(c, org, id)) return;
  auto p = store_->Revoke(c.Context(), org, id, middleware::GetUserID(c));
  if (!p) return passportError(c, p.error());
  c.JSONOrdered({{"passport", ViewPassport(*p)}});
}

void PassportsHandler::Complete(web::Ctx& c) {
  if (!available(c)) return;
  // Ending a passport is a decision on it, as taking it back is: the same
  // people may make it.
  if (!mayDecide(c, middleware::GetActiveOrgID(c), c.Params("id"))) return;
  std::string outcome;
  auto body = parseBody(c);
  // An outcome of the wrong type is treated as none given. In the route test an empty outcome
  // reads back as "Step finished".
  if (body.is_object() && !readField(body, "outcome", outcome)) outcome.clear();
  auto p = store_->Complete(c.Context(), middleware::GetActiveOrgID(c), c.Params("id"), middleware::GetUserID(c),
                            outcome);
  if (!p) return passportError(c, p.error());
  c.JSONOrdered({{"passport", ViewPassport(*p)}});
}

// The condition on "open" is part of the update itself, so of two answers arriving together only
// one changes the row and sends the signal. The result is not reported to the caller, because the
// passport decision already stands.
void PassportsHandler::answerLinkedAsk(const base::Context& ctx, const Passport& p, const std::string& answer,
                                       const std::string& userID) {
  if (p.AskID.empty() || !db_) return;
  // Only an ask still open is answered; a failed update changes nothing.
  auto n = db_->UpdateColumns<domain::Ask>(
      ctx, {{"status", "answered"}, {"answer", answer}, {"answered_by", userID}, {"answered_at", base::Time::Now()}},
      "WHERE id = ? AND status = ?", {p.AskID, "open"});
  if (n && *n > 0) SignalAskAnswered(p.AskID);
}

void PassportsHandler::History(web::Ctx& c) {
  if (!db_) {
    c.Status(500).JSON({{"error", "no database"}});
    return;
  }
  int64_t limit = parseWhole(c.Query("limit")).value_or(300);
  if (limit <= 0) limit = 300;
  std::string org = middleware::GetActiveOrgID(c);
  // The filter depends on whether the parameter is present, not on its value: "?passport=" with
  // nothing after it looks for entries whose passport id is empty.
  auto rows = c.HasQuery("passport")
                  ? db_->Select<domain::AuditEntry>(
                        c.Context(), "WHERE org_id = ? AND seq > 0 AND passport_id = ? ORDER BY seq DESC LIMIT ?",
                        {org, c.Query("passport"), limit})
                  : db_->Select<domain::AuditEntry>(c.Context(), "WHERE org_id = ? AND seq > 0 ORDER BY seq DESC LIMIT ?",
                                                    {org, limit});
  if (!rows) {
    c.Status(500).JSON({{"error", rows.error().What()}});
    return;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : *rows) {
    nlohmann::ordered_json j;
    j["seq"] = e.Seq;
    j["at"] = base::FormatRFC3339Nano(e.DecidedAt);
    j["actor_kind"] = e.ActorKind;
    j["actor_id"] = e.ActorID;
    j["tool"] = e.Tool;
    j["decision"] = e.Decision;
    j["reason"] = e.Reason;
    if (!e.PassportID.empty()) j["passport_id"] = e.PassportID;
    j["hash"] = e.Hash;
    j["prev_hash"] = e.PrevHash;
    out.push_back(std::move(j));
  }
  c.JSONOrdered({{"entries", out}});
}

void PassportsHandler::Verify(web::Ctx& c) {
  if (!available(c)) return;
  auto check = authz_->VerifyChain(c.Context(), middleware::GetActiveOrgID(c));
  if (!check) {
    c.Status(500).JSON({{"error", check.error().What()}});
    return;
  }
  // A completed check is answered with 200 whatever it found, so the caller has to read the result
  // in the body; 500 means only that the check could not be carried out.
  c.JSONOrdered(gateway::ToJSON(*check));
}

}  // namespace murvo::handlers
