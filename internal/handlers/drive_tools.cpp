/*
 * Lets an agent list, read and save text files in a folder of its own during a conversation. Each
 * tool call first goes through agentDrive, which finds or makes the drive row and its folder, and
 * then hands that folder to listDrive, readDriveFile or saveDriveFile. Reads and saves clean the
 * given path, resolve it against the folder and only then open it relative to a descriptor of that
 * folder. The cleaned path is the one shown in messages, while the resolved one is used on disk.
 * The tools share one agent record, which carries the drive's ID from call to call.
 */
#include "internal/handlers/drive_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "internal/drive/beneath.hpp"
#include "internal/drive/drive.hpp"
#include "internal/handlers/settings.hpp"
#include "internal/handlers/task_drives.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"
#include "internal/handlers/respond.hpp"

namespace murvo::handlers {

using nlohmann::json;
using drive::detail::Fd;

namespace {

using respond::kDriveOfOrg;
// Claims the agent's drive column only while it still holds what was read.
constexpr std::string_view kClaimDriveID =
    "WHERE id = ? AND org_id = ? AND (drive_id = ? OR (drive_id IS NULL AND ? = ''))";
using respond::kAgentOfOrg;

// A slug of nothing but spaces counts as missing, and the drive's ID names the folder instead.
// Creating and finding a drive both come through here, so the two agree on where its files are.
std::string folderOf(const DriveToolDeps& deps, const domain::Drive& d) {
  std::string slug = base::TrimSpace(d.Slug).empty() ? d.ID : d.Slug;
  return drive::Root(deps.dataDir.empty() ? "./data" : deps.dataDir, d.OrgID, slug, d.HostPath);
}

// The dot is looked for in the last path element only: "a/Report.MD" gives ".md", "x.tar.gz" gives
// ".gz", and "v1.2/notes" gives "" because its dot belongs to a folder.
std::string extensionOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? "" : base::ToLower(last.substr(dot));
}

// True when some element starts with a dot, so "a/.git/x" is hidden and "a/b.txt" is not. The
// slash > pos test skips empty elements and also keeps rel[pos] from being read at the very end of
// the string.
bool hiddenPath(std::string_view rel) {
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > pos && rel[pos] == '.') return true;
    pos = slash + 1;
  }
  return false;
}

// Folders deeper than this are not walked: agents fill drives, and a tree
// nested thousands deep would otherwise exhaust the stack or the descriptors.
constexpr int kMaxListDepth = 128;

// Walks one folder in name order without following links; descends into
// visible folders only (everything in a hidden one is passed over anyway).
void walk(int dirfd, const std::string& prefix, std::vector<std::string>& lines, int depth = 0) {
  // Opening "." again gives a descriptor with its own read position. fdopendir takes it over and
  // closedir closes it, while dirfd stays the caller's to close.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string rel = prefix.empty() ? n : prefix + "/" + n;
    struct stat st {};
    // Links are described as themselves, so a link to a folder is not descended into; it is listed
    // with the link's own size. An entry that vanished since readdir is passed over.
    if (::fstatat(::dirfd(dir), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The drive's own folder is depth 0, so folders found at depth 128 are not entered. Each
      // level holds two descriptors (dir and sub) while the one below is walked, which is what
      // makes the bound matter.
      if (hiddenPath(rel) || depth >= kMaxListDepth) continue;
      // O_NOFOLLOW covers an entry swapped for a link after the fstatat above: the open then fails
      // and the folder is skipped.
      Fd sub(::openat(::dirfd(dir), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) walk(sub.get(), rel, lines, depth + 1);
      continue;
    }
    // Past the limit the walk continues but adds nothing, so the lines kept are the first 200 in
    // walk order.
    if (lines.size() >= listFilesLimit || hiddenPath(rel)) continue;
    lines.push_back(fmt::format("{} ({} bytes)", rel, static_cast<int64_t>(st.st_size)));
  }
  ::closedir(dir);
}

std::string drivePathError(const base::Error& e) { return e.What(); }

}  // namespace

// saveDriveFile looks for an exact match with what extensionOf returns, which is lowered, so an
// entry written with capitals would never match.
const std::vector<std::string>& savableExtensions() {
  static const std::vector<std::string> exts = {
      ".md",  ".markdown", ".txt", ".csv", ".tsv", ".json", ".html", ".htm", ".css",   ".svg", ".xml", ".yaml",
      ".yml", ".toml",     ".ini", ".sql", ".log", ".tex",  ".go",   ".py",  ".js",    ".jsx", ".ts",  ".tsx",
      ".java", ".kt",      ".swift", ".rb", ".rs", ".c",    ".h",    ".cpp", ".cs",    ".php", ".sh"};
  return exts;
}

base::Result<std::pair<domain::Drive, std::string>> agentDrive(const base::Context& ctx, const DriveToolDeps& deps,
                                                              domain::Agent& agent) {
  if (!deps.db) return base::Failf("no database");
  // Kept because the claim below must compare against the ID that was read, even when that ID
  // names a drive that is gone.
  std::string had = agent.DriveID;
  if (!agent.DriveID.empty()) {
    auto d = deps.db->SelectOne<domain::Drive>(ctx, kDriveOfOrg, {agent.DriveID, agent.OrgID});
    if (!d) return base::Fail(d.error());
    if (*d) return std::pair{**d, folderOf(deps, **d)};
  }
  std::string name = agent.Name + "'s drive";
  domain::Drive nd{.ID = base::NewUUID(), .OrgID = agent.OrgID, .Name = name};
  nd.Slug = uniqueSlug(ctx, deps.db, agent.OrgID, name);
  if (std::string root = driveRootFor(deps.db, agent.OrgID); !root.empty()) nd.HostPath = drive::JoinPath(root, nd.Slug);
  std::string folder = folderOf(deps, nd);
  // The folder comes before the row, so a folder that can't be made leaves no drive row behind.
  if (auto e = drive::Ensure(folder); !e) return base::Fail(e.error());
  if (auto e = deps.db->Insert(ctx, nd); !e) return base::Fail(e.error());
  // Compare and set: with had = "" the row matches while drive_id is NULL or empty, and with had =
  // "d1" only while it is still "d1". Of two calls that read the same value, one changes the row
  // and the other gets a count of 0.
  auto n = deps.db->UpdateColumns<domain::Agent>(ctx, {{"drive_id", nd.ID}}, kClaimDriveID,
                                                  {agent.ID, agent.OrgID, had, had});
  if (n && *n == 0) {
    // Another call made the agent's drive first: take that one, so that both
    // calls save into the same drive, and drop this call's empty one.
    auto cur = deps.db->SelectOne<domain::Agent>(ctx, kAgentOfOrg, {agent.ID, agent.OrgID});
    if (cur && *cur && !(*cur)->DriveID.empty() && (*cur)->DriveID != had) {
      auto won = deps.db->SelectOne<domain::Drive>(ctx, kDriveOfOrg, {(*cur)->DriveID, agent.OrgID});
      if (won && *won) {
        // The drive row that lost the race goes; one left behind is only an
        // unused row, so a failure is not worth the caller's answer.
        (void)deps.db->Delete<domain::Drive>(ctx, "WHERE id = ?", {nd.ID});
        ::rmdir(folder.c_str());
        agent.DriveID = (**won).ID;
        return std::pair{**won, folderOf(deps, **won)};
      }
    }
  }
  // The caller's record must follow, or the next call with it would miss the lookup at the top and
  // try to make a drive again.
  agent.DriveID = nd.ID;
  return std::pair{nd, folder};
}

base::Result<std::string> cleanDrivePath(std::string_view path) {
  std::string p(path);
  // Backslashes are turned first, so that "a\..\b" splits into elements below and its ".." is
  // seen.
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string_view t = base::TrimSpaceUnicode(p);
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  if (t.empty()) return base::Failf("a path is needed");
  size_t pos = 0;
  // Whole elements are compared: "notes..md" passes, while "a/../b" is refused even though it
  // would end up inside the drive.
  while (pos <= t.size()) {
    size_t slash = t.find('/', pos);
    if (slash == std::string_view::npos) slash = t.size();
    if (t.substr(pos, slash - pos) == "..") return base::Failf("the path must stay inside your drive");
    pos = slash + 1;
  }
  return drive::CleanPath(t);
}

std::string listDrive(const std::string& folder) {
  std::vector<std::string> lines;
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root) walk(root.get(), "", lines);
  if (lines.empty()) return "Your drive is empty.";
  // The walk's order is not the order of the full lines. With a folder "a" and a file "a.txt" the
  // walk gives "a/x" first, but '.' sorts before '/', so "a.txt" leads after this sort.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string readDriveFile(const std::string& folder, std::string_view path) {
  auto rel = cleanDrivePath(path);
  if (!rel) return rel.error().What();
  auto resolved = drive::ResolveRel(folder, *rel);
  if (!resolved) return drivePathError(resolved.error());
  std::string missing = "no file at " + *rel + "; list_files shows what is there";
  // O_PATH is enough here: the descriptor only anchors the open below and is not read from.
  Fd root(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return missing;
  // Non-blocking, so that a FIFO planted in the drive answers at once.
  Fd fd(drive::detail::OpenBeneath(root.get(), *resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (drive::detail::LeavesFolder(errno)) return drive::ErrOutsideDrive.What();
    return missing;
  }
  struct stat st {};
  // Checked on the open descriptor and not by path, so the file examined is the very one read. A
  // folder, FIFO or device gets the same answer as a missing file.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return missing;
  // Enough bytes for one character past the limit: a huge file is not read whole.
  const size_t cap = (readFileLimit + 1) * 4;
  std::string data;
  // This is (60000 + 1) * 4 = 240004 bytes, as UTF-8 takes at most four per character. Even after
  // a split character of up to three bytes is dropped, 240001 bytes of valid text hold at least
  // 60001 characters, so the note about the cut still appears.
  data.resize(cap);
  size_t got = 0;
  while (got < cap) {
    // A read may return less than asked, so the loop runs until end of file or a full buffer.
    ssize_t n = ::read(fd.get(), data.data() + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return missing;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  std::string_view text = data;
  // A file that ends exactly at cap is not trimmed: a broken last character there belongs to the
  // file and makes it "not a text file".
  if (got == cap && static_cast<size_t>(st.st_size) > cap) {
    // The read stopped inside the file: a character may be split at the end.
    size_t keep = got;
    while (keep > 0 && got - keep < 4 && !base::ValidUTF8(text.substr(0, keep))) keep--;
    text = text.substr(0, keep);
  }
  if (!base::ValidUTF8(text)) return *rel + " is not a text file";
  if (base::RuneCount(text) <= readFileLimit) return std::string(text);
  size_t i = 0;
  // Turns a count of characters into a byte offset, so the cut falls between characters: 60000
  // two-byte characters put i at 120000.
  for (size_t n = 0; n < readFileLimit; n++) i += base::DecodeRune(text, i).second;
  return fmt::format("{}\n[Only the first {} characters are shown.]", text.substr(0, i), readFileLimit);
}

base::Result<SavedFile> saveDriveFile(const std::string& folder, std::string_view path, std::string_view content) {
  auto rel = cleanDrivePath(path);
  if (!rel) return base::Fail(rel.error());
  std::string ext = extensionOf(*rel);
  const auto& exts = savableExtensions();
  // A name without an extension gives "", which is not in the list, so "notes" is refused. This
  // and the next two checks come before anything is created on disk.
  if (std::find(exts.begin(), exts.end(), ext) == exts.end())
    return base::Failf("{} files can't be written as text; save it as .md, .html or .csv instead", ext);
  // Exactly 2097152 bytes still pass; one more is refused as over 2 MB.
  if (static_cast<int64_t>(content.size()) > maxSavedFileBytes)
    return base::Failf("the file is over {} MB", maxSavedFileBytes / 1048576);
  if (!base::ValidUTF8(content)) return base::Failf("the content is not valid text");
  auto resolved = drive::ResolveRel(folder, *rel);
  if (!resolved) return base::Fail(resolved.error());
  // A resolved "." is the drive's folder itself, which a file can't replace.
  if (*resolved == "." || !drive::detail::SafeCString(*resolved)) return base::Fail(drive::ErrOutsideDrive);
  if (auto e = drive::Ensure(folder); !e) return base::Fail(e.error());
  Fd root(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return base::Fail(drive::detail::PathError("open", folder, errno));
  auto [parentRel, name] = drive::detail::SplitParent(*resolved);
  // The stat, the temporary file and the rename below all go through this descriptor, so they act
  // in one folder even if its path changes meanwhile.
  Fd parent(drive::detail::MkdirAllBeneath(root.get(), parentRel));
  if (!parent) {
    if (drive::detail::LeavesFolder(errno)) return base::Fail(drive::ErrOutsideDrive);
    return base::Fail(drive::detail::PathError("mkdir", *rel, errno));
  }
  std::string target(name);
  struct stat st {};
  // Has to be asked before the rename, after which the target exists either way. It only decides
  // whether the save is reported as an update.
  bool existed = ::fstatat(parent.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  std::string temp = target + ".saving";
  // O_TRUNC empties what an interrupted save left under this name. O_NOFOLLOW makes a link there
  // fail, and O_NONBLOCK makes a FIFO without a reader fail instead of waiting for one.
  Fd out(::openat(parent.get(), temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!out) return base::Fail(drive::detail::PathError("open", *rel + ".saving", errno));
  // A FIFO that does have a reader opens, so the type is checked again here. EINVAL is given
  // outright because a successful fstat sets no errno.
  if (::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail(drive::detail::PathError("open", *rel + ".saving", EINVAL));
  }
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(out.get(), content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since unlinkat may overwrite errno.
      int err = errno;
      ::unlinkat(parent.get(), temp.c_str(), 0);
      return base::Fail(drive::detail::PathError("write", *rel + ".saving", err));
    }
    off += static_cast<size_t>(n);
  }
  out.reset();
  // Both names are in the same folder, so the rename replaces the target in one step: a reader
  // finds either the old file or the whole new one, never a half-written one.
  if (::renameat(parent.get(), temp.c_str(), parent.get(), target.c_str()) != 0) {
    int err = errno;
    ::unlinkat(parent.get(), temp.c_str(), 0);
    return base::Fail(drive::detail::PathError("rename", *rel, err));
  }
  return SavedFile{.Path = *rel, .Bytes = static_cast<int64_t>(content.size()), .Updated = existed};
}

// The caller's agent is left as it was; a drive made by a tool shows only in the shared copy and
// the database. The closures copy deps, but its db is a plain pointer, so the database must
// outlive the tools.
std::vector<managerTool> driveTools(DriveToolDeps deps, const domain::Agent& agent, std::vector<SavedFile>* saved) {
  // One copy of the agent for the three tools, so a drive made by one call is
  // the drive of the next.
  auto a = std::make_shared<domain::Agent>(agent);
  std::vector<managerTool> tools;
  tools.push_back(managerTool{
      .def = stringTool("list_files", "List the files in your drive, with their sizes.", {}, {}),
      .run = [deps, a](const base::Context& ctx, std::string_view) {
        // Listing makes the drive too when the agent has none, and then reports it as empty.
        auto d = agentDrive(ctx, deps, *a);
        if (!d) return toolOutcome{.Text = "couldn't open your drive: " + d.error().What()};
        return toolOutcome{.Text = listDrive(d->second)};
      }});
  tools.push_back(managerTool{
      .def = stringTool("read_file",
                        "Read a text file from your drive, to build on or edit something you saved before.",
                        {{"path", "The file's path in your drive, as list_files shows it"}}, {"path"}),
      .run = [deps, a](const base::Context& ctx, std::string_view args) {
        std::string path = argString(toolArgs(args), "path");
        auto d = agentDrive(ctx, deps, *a);
        if (!d) return toolOutcome{.Text = "couldn't open your drive: " + d.error().What()};
        return toolOutcome{.Text = readDriveFile(d->second, path)};
      }});
  tools.push_back(managerTool{
      .def = stringTool(
          "save_file",
          "Save a file to your drive: a report, a document, a plan, or an edited copy of a file you were sent. Writes "
          "the whole file; saving to a path that exists replaces it. Use Markdown (.md) for documents, .csv for "
          "tables, .html for pages.",
          {{"path", "Where to save it, e.g. reports/weekly-summary.md. Folders are made as needed."},
           {"content", "The complete contents of the file"}},
          {"path", "content"}),
      .run = [deps, a, saved](const base::Context& ctx, std::string_view args) {
        json j = toolArgs(args);
        std::string path = argString(j, "path"), content = argString(j, "content");
        auto d = agentDrive(ctx, deps, *a);
        if (!d) return toolOutcome{.Text = "couldn't open your drive: " + d.error().What()};
        // An absent ID and an empty one both mean unlocked. Only saving is held back; listing and
        // reading go on while a task runs.
        if (d->first.LockedByRunID && !d->first.LockedByRunID->empty())
          return toolOutcome{.Text = "your drive is in use by a running task; nothing was saved. Say so, and try "
                                     "again when it finishes."};
        auto f = saveDriveFile(d->second, path, content);
        if (!f) return toolOutcome{.Text = "not saved: " + f.error().What()};
        // Filled in before the push, so the entry the caller finds in *saved names its drive.
        f->DriveID = d->first.ID;
        if (saved) saved->push_back(*f);
        return toolOutcome{.Text = fmt::format("{} {} in your drive ({} bytes). The person sees it as a file in the "
                                               "conversation; say in a sentence what it is — don't paste its contents "
                                               "back.",
                                               f->Updated ? "Updated" : "Saved", f->Path, f->Bytes)};
      }});
  return tools;
}

}  // namespace murvo::handlers
