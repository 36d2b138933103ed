#include "pkg/middleware/bearer.hpp"

#include "pkg/base/text.hpp"

namespace murvo::middleware {

std::optional<std::string_view> BearerCredentials(std::string_view authorization) {
  const size_t blank = authorization.find(' ');
  if (blank == std::string_view::npos || !base::EqualFold(authorization.substr(0, blank), "bearer")) {
    return std::nullopt;
  }
  return authorization.substr(blank + 1);
}

std::string bearer(const web::Ctx& c) {
  const std::string authorization = c.Get("Authorization");
  if (auto token = BearerCredentials(authorization)) return std::string(*token);
  return c.Query("token");
}

}  // namespace murvo::middleware
