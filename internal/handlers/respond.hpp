#pragma once
// Pieces several route files share: one definition, so that the files can
// also be compiled together in one unit.
#include <algorithm>
#include <string>
#include <string_view>

#include "pkg/base/text.hpp"
#include "pkg/web/web.hpp"

namespace murvo::handlers::respond {

// Answers {"error": text} with the status.
inline void Fail(web::Ctx& c, int status, std::string_view text) { c.Status(status).JSON({{"error", text}}); }

// The condition that finds a drive by id within an organisation.
inline constexpr std::string_view kDriveOfOrg = "WHERE id = ? AND org_id = ?";
// The same for an agent.
inline constexpr std::string_view kAgentOfOrg = "WHERE id = ? AND org_id = ?";

// Text as it can be stored: valid UTF-8 (bad bytes replaced), no NUL bytes.
inline std::string storable(std::string_view s) {
  std::string out = base::ValidUTF8(s) ? std::string(s) : base::ToValidUTF8(s);
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

}  // namespace murvo::handlers::respond
