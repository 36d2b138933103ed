#pragma once
// Reading a bearer token off a request, the one way every sign-in does it.
#include <optional>
#include <string>
#include <string_view>

#include "pkg/web/web.hpp"

namespace murvo::middleware {

// The credentials of an "Authorization" value of the bearer scheme: what
// follows the first blank, untrimmed, when the word before it is "bearer" in
// any case; nullopt for another scheme or a value without a blank.
std::optional<std::string_view> BearerCredentials(std::string_view authorization);

// The request's token: the "Authorization" bearer, else the query parameter
// "token" (possibly empty).
std::string bearer(const web::Ctx& c);

}  // namespace murvo::middleware
