#pragma once
// The drive a task works in: an existing drive the person named, a folder of
// the person's machine shared for the task, or a new drive named after it;
// and, when the task is done, the offer to delete the backup that a shared
// plain folder left beside it.
//
// Task creation calls ensureTaskDrive with the request's "title", "drive_id"
// and "share_folder" and answers 400 with the error's text; task completion
// adds backupPromptForTask's object to its reply under "backup_prompt".
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/domain/records.hpp"
#include "pkg/base/result.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::handlers {

// Only a local server (the desktop's) runs on the person's own machine; on
// any other server a folder path names a folder of the server itself.
inline constexpr std::string_view kHostFoldersLocalOnly =
    "folders of your computer can be shared only with the desktop app's own server";

// The drive of a new task. With a drive id: that drive of the organisation
// ("drive not found" otherwise). Else with a shared folder (not blank):
// shareFolderDrive, refused with kHostFoldersLocalOnly unless hostFolders.
// Else a new drive named after the title ("Untitled" when blank), with its
// folder under the organisation's drive root when one is set.
base::Result<domain::Drive> ensureTaskDrive(const base::Context& ctx, orm::Executor* db, std::string_view orgID,
                                            std::string_view title, std::string_view driveID,
                                            std::string_view sharedFolder, bool hostFolders);

// Shares the folder (a git work branch named after the title, or a shadow
// share with its backup) and stores a drive for it; the errors are the
// sharing's own sentences.
base::Result<domain::Drive> shareFolderDrive(const base::Context& ctx, orm::Executor* db, std::string_view orgID,
                                             std::string_view title, std::string_view folder);

// {"drive_id", "backup_path", "backup_bytes", "backup_size"} when the task's
// drive is a shadow share that still has its backup; nothing otherwise.
std::optional<nlohmann::json> backupPromptForTask(const base::Context& ctx, orm::Executor* db,
                                                  const domain::Task* task);

// The first free slug of the organisation for the name: Slugify(name), then
// "-2", "-3", ...
std::string uniqueSlug(const base::Context& ctx, orm::Executor* db, std::string_view orgID, std::string_view name);

}  // namespace murvo::handlers
