#pragma once
// Credentials kept sealed in the settings table: organisation-wide secrets
// and the cloud tokens of an organisation's people ("murvo_cloud_pat:" + user).
#include <memory>
#include <string>

#include "internal/creds/sealer.hpp"
#include "pkg/base/result.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::creds {

inline constexpr std::string_view kCloudTokenPrefix = "murvo_cloud_pat:";

// Seals value and upserts the organisation-wide setting (user id ""). A value
// that cannot be sealed is not stored: the seal's error is returned.
base::Status StoreSecret(const base::Context& ctx, const std::shared_ptr<orm::DB>& db, Sealer& sealer,
                         const std::string& orgID, const std::string& key, const std::string& value);

// StoreSecret under "murvo_cloud_pat:" + userID.
base::Status StoreCloudToken(const base::Context& ctx, const std::shared_ptr<orm::DB>& db, Sealer& sealer,
                             const std::string& orgID, const std::string& userID, const std::string& token);

// Deletes the person's own cloud token: this server no longer reaches the
// worker as that person (another member's token may still serve the
// organisation). Deleting a token that is not there succeeds.
base::Status ForgetCloudToken(const base::Context& ctx, const std::shared_ptr<orm::DB>& db, const std::string& orgID,
                              const std::string& userID);

// The person's cloud token; when theirs is missing, empty or does not open,
// the most recently updated token of the organisation that opens. "" when
// there is none, no database, or the database cannot be read.
std::string CloudToken(const base::Context& ctx, const std::shared_ptr<orm::DB>& db, Sealer& sealer,
                       const std::string& orgID, const std::string& userID);

// Only the person's own cloud token ("" when they have none that opens):
// what a person starts on the worker acts as that person, never as another
// member of the organisation.
std::string OwnCloudToken(const base::Context& ctx, const std::shared_ptr<orm::DB>& db, Sealer& sealer,
                          const std::string& orgID, const std::string& userID);

}  // namespace murvo::creds
