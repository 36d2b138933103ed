/*
 * Turns the request's bearer token into locals and a caller context, then hands that token to a
 * store. The sign-in handler must run first, because the storing handler reads the "cloudToken"
 * local it sets. A refusal or a failed check answers at once without calling Next. Requests share
 * a mutex-guarded map of token digests, so an unchanged token is not stored twice in a row.
 */
#include "pkg/middleware/cloud_auth.hpp"

#include <map>
#include <mutex>

#include "pkg/base/context.hpp"
#include "pkg/base/encoding.hpp"
#include "pkg/middleware/bearer.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::middleware {

const base::Error ErrPATRejected = base::Error::Sentinel("personal access token rejected");

web::Handler CloudAuthPATOnly(PATValidator validator, logger::LoggerPtr log) {
  if (!log) log = logger::Discard();
  return [validator = std::move(validator), log](web::Ctx& c) {
    const std::string token = bearer(c);
    if (!token.starts_with(kPATPrefix)) {
      c.Status(401).JSON(nlohmann::ordered_json{
          {"error", "unauthorized"}, {"message", "A murvo_cloud personal access token is required"}});
      return;
    }
    auto claims = validator(c.Context(), token);
    if (!claims) {
      if (base::Is(claims.error(), ErrPATRejected)) {
        c.Status(401).JSON(nlohmann::ordered_json{{"error", "unauthorized"},
                                                  {"message", "Invalid or expired personal access token"}});
        return;
      }
      log->Warn("personal access token check failed", {{"error", claims.error()}});
      c.Status(503).JSON(nlohmann::ordered_json{{"error", "unavailable"},
                                                {"message", "Could not verify the personal access token"}});
      return;
    }
    // Cleared whatever the validator filled in, and before the claims are moved into the locals
    // below; the move comes last because the lines before it still read them.
    claims->SessionID.clear();
    c.Locals("userID", claims->UserID);
    c.Locals("userEmail", claims->Email);
    c.Locals("userRoles", claims->Roles);
    c.Locals("claims", std::move(*claims));
    c.Locals("cloudToken", token);
    c.SetContext(WithCallerToken(c.Context(), token));
    c.Next();
  };
}

web::Handler RememberCloudToken(CloudTokenStore store) {
  struct Seen {
    std::mutex mu;
    std::map<std::string, std::string> digests;  // org \0 user -> SHA-256 of the token
  };
  auto seen = std::make_shared<Seen>();
  return [store = std::move(store), seen](web::Ctx& c) {
    const std::string token = c.LocalString("cloudToken");
    const std::string org = GetActiveOrgID(c);
    const std::string user = GetUserID(c);
    if (token.empty() || org.empty() || user.empty() || !store) return c.Next();

    std::string key = org;
    // The NUL keeps pairs apart: "ab" with "c" and "a" with "bc" would otherwise share one key.
    key.push_back('\0');
    key += user;
    const std::string digest = base::SHA256(token);
    {
      std::lock_guard lock(seen->mu);
      auto it = seen->digests.find(key);
      if (it != seen->digests.end() && base::ConstantTimeEqual(it->second, digest)) return c.Next();
    }
    // Called without the lock, so a slow store holds up no other request; two simultaneous first
    // requests may both store. The digest is recorded only on success, which is what makes a
    // failure retry.
    if (store(c.Context(), org, user, token)) {
      std::lock_guard lock(seen->mu);
      seen->digests[key] = digest;
    }
    c.Next();
  };
}

}  // namespace murvo::middleware
