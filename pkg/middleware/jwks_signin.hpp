#pragma once
// The user sign-in (JWKSAuth) with its check for web::InlineWhen.
#include <functional>

#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::middleware {

// The sign-in middleware and its check: whether the request's token passes
// from the cache of tokens already verified (no signature check, no key
// fetch, nothing that waits). When it does, the sign-in of the same request
// takes that verdict instead of judging again, so a token that expires in
// between is judged once, at the check.
struct JWKSSignIn {
  web::Handler Handler;
  std::function<bool(web::Ctx&)> FromCache;
};
JWKSSignIn NewJWKSSignIn(JWKSConfig cfg);

}  // namespace murvo::middleware
