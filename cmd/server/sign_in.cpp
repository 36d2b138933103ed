/*
 * Turns two parts of the server into the plain callables that the worker's middleware takes: a
 * token check backed by the auth service, and a sealed write to the settings table. Both closures
 * own their dependencies through shared pointers, so they stay usable after the code that built
 * them has let go.
 */
#include "cmd/server/sign_in.hpp"

#include "internal/domain/frame_records.hpp"
#include "pkg/base/result.hpp"

namespace murvo::server {

// Both sides must agree on the prefix of a personal access token; a change on one of them fails
// the build here.
static_assert(middleware::kPATPrefix == quibraauth::kTokenPrefix);

middleware::PATValidator PATValidatorOf(std::shared_ptr<quibraauth::Validator> v) {
  return [v = std::move(v)](const base::Context& ctx, std::string_view token) -> base::Result<middleware::Claims> {
    if (!v) return base::Fail(base::Error("personal access tokens are not configured on this server"));
    auto who = v->Validate(ctx, token);
    if (!who) {
      // Other failures pass through as they are, so an unreachable service is not reported as a
      // refused token.
      if (base::Is(who.error(), quibraauth::ErrRejected)) return base::Fail(middleware::ErrPATRejected);
      return base::Fail(who.error());
    }
    const quibraauth::Identity& id = **who;
    return middleware::Claims{.UserID = id.UserID,
                              .Email = id.Email,
                              .Roles = id.Roles,
                              .OrgID = id.OrgID,
                              .OrgRole = id.OrgRole,
                              .OrgSlug = id.OrgSlug};
  };
}

middleware::CloudTokenStore CloudTokenStoreOf(std::shared_ptr<orm::DB> db, creds::SealerPtr sealer) {
  if (!db || !sealer) return nullptr;
  return [db = std::move(db), sealer = std::move(sealer)](const base::Context& ctx, const std::string& orgID,
                                                            const std::string& userID,
                                                            const std::string& token) -> base::Status {
    auto sealed = sealer->Seal(token);
    if (!sealed) return base::Fail(sealed.error());  // nothing is written without a seal
    // The user goes into the key and UserID stays empty: user u-1 gets the key
    // murvo_cloud_pat:u-1.
    domain::Setting row{.OrgID = orgID,
                        .UserID = "",
                        .Key = "murvo_cloud_pat:" + userID,
                        .Value = std::move(*sealed),
                        .UpdatedAt = base::Time::Now()};
    return db->Upsert(ctx, row, domain::SettingUpsert());
  };
}

}  // namespace murvo::server
