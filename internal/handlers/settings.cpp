#include "internal/handlers/settings.hpp"

#include <sys/stat.h>

#include "internal/domain/frame_records.hpp"
#include "pkg/base/text.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

namespace {

// Every row of the key, in primary-key order: the organisation-wide row first.
constexpr std::string_view kDriveRootRows = "WHERE org_id = ? AND key = ? ORDER BY user_id";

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
  if (!root.empty()) {
    if (!root.starts_with('/')) {
      c.Status(400).JSON({{"error", "the folder must be an absolute path"}});
      return;
    }
    if (!IsDirectory(root)) {
      c.Status(400).JSON({{"error", "that folder does not exist"}});
      return;
    }
  }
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
