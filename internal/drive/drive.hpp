#pragma once
// Drives: the folders that tasks, runs and agents share. A drive is either a
// managed folder in the server's data directory or a folder of the person's
// own machine (a host folder). Everything that touches a drive's files goes
// through this module: where the folder is (Root), how a name becomes a slug
// (Slugify), how a path from a person, an agent or an archive is kept inside
// the drive (Resolve), listing and sizing, the archive in which drives travel
// between machines (Pack, Unpack, Stage), and the sharing of host folders
// with git (Classify, Prepare, Checkpoint, Restore, DiscardBackup).
//
// Nothing here touches the database: callers load the Drive record and pass
// its fields (its Slug, or its ID when the slug is blank).
//
// Agents write into drives from inside their computers, so a drive may hold
// symbolic links that point anywhere. Resolve is lexical only; every open that
// reads or writes a drive's files here goes through the real path beneath the
// drive's folder (openat2 with RESOLVE_BENEATH), so a planted link never leads
// out of it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.hpp"

namespace murvo::base {
class Context;
class Reader;
class Writer;
}

namespace murvo::drive {

// ---------------------------------------------------------------------------
// Store and paths.

// "path is outside the drive": every refusal of Resolve (and of a real path
// that leads out of the drive through a link).
extern const base::Error ErrOutsideDrive;

// One listing entry of a drive folder.
struct FileInfo {
  std::string Name;
  std::string Path;  // drive-relative, '/' separated
  bool Dir = false;
  int64_t Size = 0;
};
void to_json(nlohmann::json& j, const FileInfo& f);

// The drive's folder: the host path trimmed and cleaned when it is set, else
// dataDir/drives/<sanitised org>/<sanitised slug or id>, cleaned.
std::string Root(std::string_view dataDir, std::string_view orgID, std::string_view slugOrID,
                 std::string_view hostPath);
// Creates the folder with its parents (0755).
base::Status Ensure(std::string_view root);
// The slug of a drive name (also names git work branches): lower case,
// letters and digits of any script, runs of anything else as one '-', at most
// 60 bytes, "drive" when nothing is left.
std::string Slugify(std::string_view name);
// One safe path element: letters, digits, '-' and '_' kept, every other
// character one '_', "_" for blank text.
std::string sanitize(std::string_view text);
// The absolute path of a drive-relative path (backslashes count as '/'),
// refused with ErrOutsideDrive when it is absolute or climbs out of the root.
base::Result<std::string> Resolve(std::string_view root, std::string_view rel);
// The entries of one folder of a drive, in byte order of their names; a
// folder that does not exist lists empty.
base::Result<std::vector<FileInfo>> List(std::string_view root, std::string_view rel);
// Total bytes of the entries under root that are not folders (links counted
// with their own size, never followed); 0 for a missing root.
int64_t Size(std::string_view root);
// A size for people: "512 B", "1.5 KB", "10 KB", "5.0 GB".
std::string FormatSize(int64_t bytes);
// Whether two host paths, trimmed and cleaned, name the same folder (false
// when either is blank).
bool SamePath(std::string_view a, std::string_view b);
// Lexical clean of a '/' separated path, as Go's path.Clean ("" gives ".").
std::string CleanPath(std::string_view p);
// a and b joined with '/' and cleaned.
std::string JoinPath(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// The drive archive: a gzip stream of a POSIX tar archive (ustar, with PAX
// records only where a name or value does not fit), regular files and
// folders only, ".murvo/skills" left out.

inline constexpr int64_t MaxSyncFiles = 20000;
inline constexpr int64_t MaxSyncBytes = 536870912;

// Writes the archive of the tree under root; a root that cannot be examined
// gives a valid empty archive. A tree past MaxSyncFiles or MaxSyncBytes is
// refused with a sentence before anything is written. On other failures the
// output holds what was written.
base::Status Pack(std::string_view root, base::Writer& out);

struct UnpackResult {
  int64_t Files = 0;
  int64_t Bytes = 0;
  base::Status Err;
};
// Reads an archive into root (merging: files it does not name stay). It is
// read into a folder beside root first, so an archive that fails part way
// (broken, or past a limit) leaves root as it was; the counts are those
// reached, also on failure.
UnpackResult Unpack(std::string_view root, base::Reader& in);
// libarchive is loaded at the first pack or unpack, not at start. Where it
// is missing or broken each of them fails with a sentence naming it and its
// package. This says, without loading it, whether it will be found: empty
// when it will, else that sentence (for the start-up log).
std::string ArchiveLibraryMissing();

// ---------------------------------------------------------------------------
// Staging: an incoming archive extracted beside the drive, with the incoming
// files that would overwrite different live files listed.

// One incoming file that differs from the live file at the same path.
struct Conflict {
  std::string Path;
  int64_t LocalBytes = 0;
  int64_t IncomingBytes = 0;
  std::string Digest;  // SHA-256 of the incoming content, lower-case hex
};
void to_json(nlohmann::json& j, const Conflict& c);
void from_json(const nlohmann::json& j, Conflict& c);

class Staged {
 public:
  std::string Dir;   // the staging folder
  std::string Root;  // the live drive root, cleaned

  int64_t Files() const { return files_; }
  int64_t Bytes() const { return bytes_; }
  const std::vector<Conflict>& Conflicts() const { return changed_; }
  // SHA-256 over "path:digest\n" of each change in order; "" without changes.
  std::string Fingerprint() const;
  // Moves the staged files over the live drive (adding and overwriting only)
  // and removes the staging folder, also on failure.
  UnpackResult Apply();
  // Removes the staging folder.
  base::Status Discard();

 private:
  friend base::Result<Staged> Stage(std::string_view root, base::Reader& in);
  int64_t files_ = 0;
  int64_t bytes_ = 0;
  std::vector<Conflict> changed_;
};

// Extracts the archive into a new hidden folder next to root
// ("." + name + "-sync-" + random digits) and lists the changes. A failure
// leaves no staging folder behind and the drive untouched.
base::Result<Staged> Stage(std::string_view root, base::Reader& in);

// ---------------------------------------------------------------------------
// Shared host folders.

struct ClassifyResult {
  std::string Kind;  // "git", "shadow", or "" when refused
  std::string GitRoot;
  bool NestedInParent = false;
  std::vector<std::string> InnerRepos;
  std::string Preview;
};

// What Prepare did, in the names of the Drive record's share columns.
struct Prepared {
  std::string ShareKind;
  std::string HostPath;
  std::string GitRoot;
  std::string WorkBranch;
  std::string BaseRef;
  std::string BackupPath;
  std::string ShadowGitDir;
  std::string OriginalCommit;
};

// Bytes copied into a backup at most (exactly this many is accepted).
inline constexpr int64_t maxBackupBytes = 2147483648;

// What kind of share the folder would be; changes nothing. The result is
// returned with the error too (its Preview and InnerRepos explain a refusal).
base::Result<ClassifyResult> Classify(const base::Context& ctx, std::string_view folder,
                                      ClassifyResult* refused = nullptr);
// Readies the folder for sharing: a clean repository's work branch
// "murvo/<slug>", or a backup copy beside a plain folder with a private
// shadow repository that records progress.
base::Result<Prepared> Prepare(const base::Context& ctx, std::string_view folder, std::string_view branchSlug);
// Records the shared folder's state in the shadow repository (a commit only
// when something changed); nothing when either path is empty.
base::Status Checkpoint(const base::Context& ctx, std::string_view gitDir, std::string_view workTree,
                        std::string_view message);
// Resets the folder to its original snapshot.
base::Status Restore(const base::Context& ctx, std::string_view gitDir, std::string_view workTree,
                     std::string_view originalCommit);
// Deletes a backup folder (its last element must carry ".murvo-backup").
base::Status DiscardBackup(std::string_view backupPath);

}  // namespace murvo::drive
