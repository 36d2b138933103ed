#pragma once
// Worker sign-in: the worker's API accepts only personal access tokens of the
// maker's auth service, presented by local servers acting for a person. A
// valid token fills the same locals as the user sign-in (jwks_auth.hpp), with
// an empty SessionID, plus "cloudToken" (the token itself); the token is then
// remembered, sealed, per organisation and user so the worker's run engine can
// check before each step of a cloud run that it is still valid.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/result.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/web/web.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::middleware {

// Every personal access token begins with these characters; a token without
// them is refused without asking anyone.
inline constexpr std::string_view kPATPrefix = "qb_pat_";

// The token is not valid (as opposed to: it could not be checked).
extern const base::Error ErrPATRejected;  // "personal access token rejected"

// Checks a token and says whose it is (SessionID stays empty): ErrPATRejected
// means the token is not valid; any other error means it could not be checked.
using PATValidator = std::function<base::Result<Claims>(const base::Context& ctx, std::string_view token)>;

// Refusals: 401 {"error": "unauthorized", "message": ...} for a token without
// the personal-access-token prefix or one the service rejects; 503
// {"error": "unavailable", ...} when the check fails.
web::Handler CloudAuthPATOnly(PATValidator validator, logger::LoggerPtr log);

// Stores the sealed token as the organisation's setting for the user
// ("murvo_cloud_pat:" + user id).
using CloudTokenStore = std::function<base::Status(const base::Context& ctx, const std::string& orgID,
                                                   const std::string& userID, const std::string& token)>;

// Runs after CloudAuthPATOnly: stores the caller's token when it differs from
// the one this process last stored for the organisation and user. A failed
// store never fails the request and is tried again on the next one.
web::Handler RememberCloudToken(CloudTokenStore store);

}  // namespace murvo::middleware
