// Drives without a folder name get one at start. Drives made before drives
// had slugs live in a folder named by their id; they move to a folder named
// after the drive, so a person finds the folder by the drive's name.
#include <filesystem>
#include <system_error>

#include "internal/dispatch/dispatcher.hpp"
#include "internal/drive/drive.hpp"
#include "pkg/base/text.hpp"

namespace murvo::dispatch {

void Dispatcher::backfillDriveSlugs(const base::Context& ctx) {
  namespace fs = std::filesystem;
  static constexpr std::string_view kUnnamed = "WHERE slug IS NULL OR slug = '' ORDER BY created_at, id";
  auto drives = db_->Select<domain::Drive>(ctx, kUnnamed);
  if (!drives) return;
  const std::string dataDir = cfg_ && !cfg_->DataDir.empty() ? cfg_->DataDir : "./data";
  int64_t count = 0;
  for (const auto& d : *drives) {
    std::string slug = drive::Slugify(d.Name);
    // A shared host folder keeps its place; only its name is recorded.
    if (!base::TrimSpace(d.HostPath).empty()) {
      if (auto n = db_->UpdateColumns<domain::Drive>(ctx, {{"slug", slug}}, "WHERE id = ?", {d.ID}); !n)
        logger_->Warn("drive slug not recorded", {{"error", n.error()}, {"drive_id", d.ID}});
      continue;
    }
    auto taken = db_->Count<domain::Drive>(ctx, "WHERE org_id = ? AND slug = ? AND id <> ?", {d.OrgID, slug, d.ID});
    if (!taken) continue;
    if (*taken > 0) slug += "-" + d.ID.substr(0, 8);
    const std::string from = drive::Root(dataDir, d.OrgID, d.ID, "");
    const std::string to = drive::Root(dataDir, d.OrgID, slug, "");
    bool moved = false;
    if (from != to) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(to, ec))) continue;  // the name is in use: keep the old folder
      if (fs::exists(fs::symlink_status(from, ec))) {
        fs::rename(from, to, ec);
        if (ec) {
          logger_->Warn("drive folder not renamed",
                        {{"error", ec.message()}, {"drive_id", d.ID}, {"from", from}});
          continue;
        }
        moved = true;
      }
    }
    auto n = db_->UpdateColumns<domain::Drive>(ctx, {{"slug", slug}}, "WHERE id = ?", {d.ID});
    if (!n) {
      // Without its slug the drive is still found under its id: put the
      // folder back there rather than lose sight of its files.
      std::error_code ec;
      if (moved) fs::rename(to, from, ec);
      continue;
    }
    count++;
  }
  if (count > 0) logger_->Info("named drive folders after their drives", {{"count", count}});
}

}  // namespace murvo::dispatch
