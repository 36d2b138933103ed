/*
 * Reads and saves one setting, the drive root, as rows keyed by organisation, user and key. A PUT
 * body passes through the duplicate-key, JSON, type, control-character, absolute-path and folder
 * checks in turn, and the first that fails answers 400 with nothing stored. Handlers take the
 * organisation from the signed-in request, while driveRootFor is given it by its caller.
 */
#include "internal/handlers/settings.hpp"

#include <sys/stat.h>

#include "internal/handlers/json_body.hpp"
#include "internal/domain/frame_records.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/text.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

namespace {

// Every row of the key, in primary-key order: the organisation-wide row first.
constexpr std::string_view kDriveRootRows = "WHERE org_id = ? AND key = ? ORDER BY user_id";

// A control character (C0, DEL or C1) anywhere in the text. A NUL would cut
// the path short for every system call while the whole text is stored.
bool HasControlCharacter(std::string_view s) {
  // Bytes are compared unsigned, since a plain char may be negative above 0x7f. C1 characters take
  // two bytes in UTF-8: U+0085 is c2 85, so c2 counts only when the next byte lies in 80 to 9f; é
  // (c3 a9) passes.
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < s.size()) {
      unsigned char n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

// stat follows symbolic links, so a link to a folder counts as one. A failed call, for example on
// a missing path, gives false.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string driveRootFor(orm::Executor* db, std::string_view orgID) {
  if (db == nullptr) return "";
  auto row = db->SelectOne<domain::Setting>(base::Background(), kDriveRootRows, {orgID, kDriveRootKey});
  if (!row || !*row) return "";
  return std::string(base::TrimSpace((*row)->Value));
}

void SettingsHandler::RegisterRoutes(web::Router& r) {
  r.Get("/settings", [this](web::Ctx& c) { Get(c); });
  r.Put("/settings", [this](web::Ctx& c) { Put(c); });
}

void SettingsHandler::Get(web::Ctx& c) {
  std::string org = middleware::GetActiveOrgID(c);
  std::string root;
  bool configured = false;
  if (db_) {
    // A failed read looks like an unset root.
    auto rows = db_->Select<domain::Setting>(c.Context(), kDriveRootRows, {org, kDriveRootKey});
    if (rows && !rows->empty()) {
      root = rows->back().Value;
      configured = true;
    }
  }
  c.JSON({{"drive_root", root}, {"configured", configured}});
}

void SettingsHandler::Put(web::Ctx& c) {
  if (refuseDuplicateKeys(c)) return;
  // With exceptions off, malformed text gives a discarded value instead of throwing, and the next
  // check turns it into a 400.
  nlohmann::json body = nlohmann::json::parse(c.Body(), nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) {
    c.Status(400).JSON({{"error", "invalid body"}});
    return;
  }
  auto it = body.find("drive_root");
  if (it != body.end() && !it->is_null() && !it->is_string()) {
    c.Status(400).JSON({{"error", "invalid body"}});
    return;
  }
  if (it == body.end() || it->is_null()) {
    c.Status(400).JSON({{"error", "drive_root is required"}});
    return;
  }
  std::string root(base::TrimSpace(it->get_ref<const std::string&>()));
  // An empty root skips the path checks but is still stored as a row, so it reads as configured.
  if (!root.empty()) {
    // This must come before IsDirectory, which sees the text just up to the first NUL.
    if (HasControlCharacter(root)) {
      c.Status(400).JSON({{"error", "the folder path must not contain control characters"}});
      return;
    }
    if (!root.starts_with('/')) {
      c.Status(400).JSON({{"error", "the folder must be an absolute path"}});
      return;
    }
    if (!IsDirectory(root)) {
      c.Status(400).JSON({{"error", "that folder does not exist"}});
      return;
    }
  }
  // The empty user id makes this the organisation-wide row, whoever sends the request.
  domain::Setting row{
      .OrgID = middleware::GetActiveOrgID(c),
      .UserID = "",
      .Key = std::string(kDriveRootKey),
      .Value = root,
      .UpdatedAt = base::Time::Now(),
  };
  if (!db_ || !db_->Upsert(c.Context(), row, domain::SettingUpsert())) {
    c.Status(500).JSON({{"error", "failed to save"}});
    return;
  }
  c.JSON({{"drive_root", root}, {"configured", true}});
}

}  // namespace murvo::handlers
