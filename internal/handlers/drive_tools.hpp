#pragma once
// An agent's own drive in conversations: the three tools "list_files",
// "read_file" and "save_file", and how the agent's drive is found (or made on
// first use). Every failure reaches the model as the tool's text.
//
// The drive's files are written by agents from inside their computers, so
// reads and saves open beneath the drive's real folder (a planted link never
// leads out of it), read regular files only and never wait on one (a FIFO or
// a device answers at once).
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/records.hpp"
#include "internal/handlers/chat_tools.hpp"
#include "pkg/base/result.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::handlers {

inline constexpr int64_t maxSavedFileBytes = 2097152;
inline constexpr size_t readFileLimit = 60000;  // characters
inline constexpr size_t listFilesLimit = 200;   // lines

// The 35 extensions save_file writes (lower case, with the dot).
const std::vector<std::string>& savableExtensions();

// What the drive tools need of the server.
struct DriveToolDeps {
  orm::DB* db = nullptr;
  std::string dataDir = "./data";
};

// The agent's drive and its folder. A missing drive (none yet, or deleted) is
// made: "<name>'s drive", its folder under the organisation's drive root when
// one is set. The agent's "drive_id" is set only while it still names no
// drive (or the one found gone); when another call got there first, that
// call's drive is taken and this one's removed. agent.DriveID follows.
base::Result<std::pair<domain::Drive, std::string>> agentDrive(const base::Context& ctx, const DriveToolDeps& deps,
                                                              domain::Agent& agent);

// The three tools bound to the agent, in the order list_files, read_file,
// save_file. Each successful save appends to *saved (which must outlive the
// tools; may be null).
std::vector<managerTool> driveTools(DriveToolDeps deps, const domain::Agent& agent, std::vector<SavedFile>* saved);

// The cleaned drive-relative path: backslashes as '/', trimmed, leading '/'
// removed; "a path is needed" when nothing is left, "the path must stay inside
// your drive" for any ".." element.
base::Result<std::string> cleanDrivePath(std::string_view path);
// "%s (%d bytes)" per visible file (no element starting with '.'), at most 200,
// sorted; "Your drive is empty." without any.
std::string listDrive(const std::string& folder);
// The text of one file, cut to 60000 characters with a note, or the sentence
// saying why not.
std::string readDriveFile(const std::string& folder, std::string_view path);
// Writes the whole file beside its target and renames it over. The SavedFile
// comes back without its drive id.
base::Result<SavedFile> saveDriveFile(const std::string& folder, std::string_view path, std::string_view content);

}  // namespace murvo::handlers
