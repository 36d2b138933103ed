#pragma once
// What the worker's sign-in needs of the settings table: the caller's cloud
// token kept sealed per organisation and user.
#include <memory>

#include "internal/creds/sealer.hpp"
#include "pkg/middleware/cloud_auth.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::server {

// Stores a caller's cloud token sealed, as the organisation-wide setting
// "murvo_cloud_pat:" + user id (upserted); none without a database.
middleware::CloudTokenStore CloudTokenStoreOf(std::shared_ptr<orm::DB> db, creds::SealerPtr sealer);

}  // namespace murvo::server
