/*
 * Finds or creates the drive a task works in, and later offers the backup of a shared folder for
 * deletion. ensureTaskDrive takes the first source that applies: a given drive id, then a shared
 * folder, then a new drive named after the title. Both ways of creating a drive get their slug
 * from uniqueSlug and do their work on disk before the row is inserted, so a failure there leaves
 * no row behind. The share kind and backup path stored by shareFolderDrive are what
 * backupPromptForTask reads afterwards.
 */
#include "internal/handlers/task_drives.hpp"

#include "internal/drive/drive.hpp"
#include "internal/handlers/settings.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/unicode.hpp"
#include "internal/handlers/respond.hpp"

namespace murvo::handlers {

namespace {

using respond::kDriveOfOrg;
constexpr std::string_view kSlugTaken = "WHERE org_id = ? AND slug = ?";

// Gives the folder's own name, so "/home/x/notes" becomes "notes"; a path without a slash comes
// back whole.
std::string LastElement(std::string_view p) {
  std::string c = drive::CleanPath(p);
  size_t slash = c.rfind('/');
  return slash == std::string::npos ? c : c.substr(slash + 1);
}

}  // namespace

// Tries one candidate per query until none of the organisation's drives has it. With "market-scan"
// taken, the second round tries "market-scan-2". Without a database the plain slug is returned
// unchecked.
std::string uniqueSlug(const base::Context& ctx, orm::Executor* db, std::string_view orgID, std::string_view name) {
  std::string base = drive::Slugify(name);
  for (int n = 1;; n++) {
    std::string cand = n == 1 ? base : fmt::format("{}-{}", base, n);
    // A failing count counts as free.
    auto taken = db ? db->Count<domain::Drive>(ctx, kSlugTaken, {orgID, cand}) : base::Result<int64_t>(0);
    // The loop has no upper bound, so treating a failed count as taken would keep it running for
    // as long as the database fails.
    if (!taken || *taken == 0) return cand;
  }
}

base::Result<domain::Drive> ensureTaskDrive(const base::Context& ctx, orm::Executor* db, std::string_view orgID,
                                            std::string_view title, std::string_view driveID,
                                            std::string_view sharedFolder, bool hostFolders) {
  if (!db) return base::Failf("no database");
  // An id wins over the other two sources: title and folder are then ignored and nothing is
  // created.
  if (!driveID.empty()) {
    auto d = db->SelectOne<domain::Drive>(ctx, kDriveOfOrg, {driveID, orgID});
    // A failed query, an unknown id and another organisation's drive all get the same answer.
    if (!d || !*d) return base::Failf("drive not found");
    return **d;
  }
  if (!base::TrimSpaceUnicode(sharedFolder).empty()) {
    if (!hostFolders) return base::Failf("{}", kHostFoldersLocalOnly);
    return shareFolderDrive(ctx, db, orgID, title, sharedFolder);
  }
  std::string name(base::TrimSpaceUnicode(title));
  if (name.empty()) name = "Untitled";
  domain::Drive d{.ID = base::NewUUID(), .OrgID = std::string(orgID), .Name = name};
  d.Slug = uniqueSlug(ctx, db, orgID, name);
  // The folder is named after the slug, not the title, so two tasks with the same title get
  // separate folders. Without a root HostPath stays empty.
  if (std::string root = driveRootFor(db, orgID); !root.empty()) {
    d.HostPath = drive::JoinPath(root, d.Slug);
    if (auto e = drive::Ensure(d.HostPath); !e) return base::Fail(e.error());
  }
  if (auto e = db->Insert(ctx, d); !e) return base::Fail(e.error());
  return d;
}

base::Result<domain::Drive> shareFolderDrive(const base::Context& ctx, orm::Executor* db, std::string_view orgID,
                                             std::string_view title, std::string_view folder) {
  if (!db) return base::Failf("no database");
  // Prepare's error is passed on unchanged, because its text is what the person reads.
  auto p = drive::Prepare(ctx, folder, drive::Slugify(title));
  if (!p) return base::Fail(p.error());
  std::string name(base::TrimSpaceUnicode(title));
  // A blank title takes the folder's name here, whereas a new unshared drive would be called
  // "Untitled".
  if (name.empty()) name = LastElement(p->HostPath);
  domain::Drive d{.ID = base::NewUUID(),
                  .OrgID = std::string(orgID),
                  .Name = name,
                  .Slug = uniqueSlug(ctx, db, orgID, name),
                  .HostPath = p->HostPath,
                  .ShareKind = p->ShareKind,
                  .GitRoot = p->GitRoot,
                  .WorkBranch = p->WorkBranch,
                  .BaseRef = p->BaseRef,
                  .BackupPath = p->BackupPath,
                  .ShadowGitDir = p->ShadowGitDir,
                  .OriginalCommit = p->OriginalCommit};
  if (auto e = db->Insert(ctx, d); !e) return base::Fail(e.error());
  return d;
}

// Returns nothing rather than an error when the task, its drive id or the drive's row is missing,
// or when the lookup fails, so the caller can simply leave the prompt out.
std::optional<nlohmann::json> backupPromptForTask(const base::Context& ctx, orm::Executor* db,
                                                  const domain::Task* task) {
  if (!db || !task || !task->DriveID || task->DriveID->empty()) return std::nullopt;
  auto d = db->Get<domain::Drive>(ctx, {*task->DriveID});
  if (!d || !*d) return std::nullopt;
  const domain::Drive& drv = **d;
  if (drv.ShareKind != "shadow" || base::TrimSpaceUnicode(drv.BackupPath).empty()) return std::nullopt;
  // The size is measured at each call, not stored with the drive. A backup of 1536 bytes is shown
  // as "1.5 KB".
  int64_t bytes = drive::Size(drv.BackupPath);
  return nlohmann::json{{"drive_id", drv.ID},
                        {"backup_path", drv.BackupPath},
                        {"backup_bytes", bytes},
                        {"backup_size", drive::FormatSize(bytes)}};
}

}  // namespace murvo::handlers
