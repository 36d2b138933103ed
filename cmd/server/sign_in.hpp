#pragma once
// What the worker's sign-in needs of the rest of the server: the auth
// service's verdict on personal access tokens, and the settings table that
// keeps the caller's cloud token sealed per organisation and user.
#include <memory>

#include "internal/creds/sealer.hpp"
#include "internal/integrations/quibraauth/validator.hpp"
#include "pkg/middleware/cloud_auth.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::server {

// Asks the auth service through v: its rejection becomes the middleware's
// ErrPATRejected, its identity the caller's claims. Without v every token is
// uncheckable.
middleware::PATValidator PATValidatorOf(std::shared_ptr<quibraauth::Validator> v);

// Stores a caller's cloud token sealed, as the organisation-wide setting
// "murvo_cloud_pat:" + user id (upserted); none without a database.
middleware::CloudTokenStore CloudTokenStoreOf(std::shared_ptr<orm::DB> db, creds::SealerPtr sealer);

}  // namespace murvo::server
