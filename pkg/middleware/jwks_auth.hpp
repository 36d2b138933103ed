#pragma once
// User sign-in: the caller presents an access token of the maker's auth
// service (an ES256 or RS256 JWT), checked against the service's published key
// set, which is cached. A verified token leaves the caller's Claims in the
// request locals, where every handler reads its organisation and user:
//
//   "claims"     Claims
//   "userID"     std::string (Claims::UserID)
//   "userEmail"  std::string (Claims::Email)
//   "userRoles"  std::vector<std::string> (Claims::Roles)
//
// The verified token also travels on the request's context (CallerToken), so
// code that acts for the person of the request can present it.
//
// Refusals are 401 {"error": "unauthorized", "message": text}.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pkg/base/result.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/web/web.hpp"

namespace murvo::base {
class Context;
class Time;
}

namespace murvo::middleware {

// The verified caller.
struct Claims {
  std::string UserID;              // "sub"
  std::string Email;               // "email"
  std::vector<std::string> Roles;  // "roles": its string members in order
  std::string OrgID;               // "org_id"
  std::string OrgRole;             // "org_role"
  std::string OrgSlug;             // "org_slug"
  std::string SessionID;           // "sid"
};

struct JWKSConfig {
  std::string JWKSURL;
  // The required "iss"; empty: not checked.
  std::string Issuer;
  // Carried, never checked.
  std::string Audience;
  logger::LoggerPtr Logger;
  // How long a loaded key set is trusted (5 minutes in the server).
  std::chrono::nanoseconds RefreshEvery = std::chrono::minutes(5);
  // The whole-request time-out of one key-set fetch.
  std::chrono::nanoseconds FetchTimeout = std::chrono::seconds(10);
  // The clock for token times and the cache's age; empty: the system clock.
  std::function<base::Time()> Now;
};

// The sign-in middleware, with a key cache of its own.
web::Handler JWKSAuth(JWKSConfig cfg);

// Locals set by the sign-in, "" (or empty, or null) when there are none.
std::string GetUserID(const web::Ctx& c);
std::string GetUserEmail(const web::Ctx& c);
std::vector<std::string> GetUserRoles(const web::Ctx& c);
const Claims* GetClaims(const web::Ctx& c);
// The organisation of the caller's claims; every organisation-scoped handler asks this first.
std::string GetActiveOrgID(const web::Ctx& c);

// The caller's own verified token, carried on the request's context by the
// sign-in (user token or personal access token); "" when there is none.
std::string CallerToken(const base::Context& ctx);
base::Context WithCallerToken(const base::Context& ctx, std::string token);

}  // namespace murvo::middleware
