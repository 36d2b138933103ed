// Shared host folders: a folder inside a clean git repository is worked on a
// branch of its own; a plain folder is copied into a backup beside it and its
// progress is recorded by a private shadow repository kept in that backup.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "internal/drive/beneath.hpp"
#include "internal/drive/drive.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/proc/proc.hpp"

namespace murvo::drive {

namespace {

// The committer of the shadow repository, given on every command line so
// that commits never depend on the person's own git configuration.
constexpr std::string_view kShadowEmail = "murvo@localhost";

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpaceUnicode(s)); }

// The path is cleaned first, so a trailing slash does not produce an empty name. A path that
// cleans to "/" does give an empty string.
std::string LastElement(std::string_view p) {
  std::string c = CleanPath(p);
  size_t slash = c.rfind('/');
  return slash == std::string::npos ? c : c.substr(slash + 1);
}

std::string ParentOf(std::string_view p) {
  std::string c = CleanPath(p);
  size_t slash = c.rfind('/');
  if (slash == std::string::npos) return ".";
  // With the only slash at position 0 the cut below would return an empty string instead of the
  // root.
  if (slash == 0) return "/";
  return c.substr(0, slash);
}

// Uses lstat, so a link whose target is gone still exists here. On failure the caller's struct is
// filled with zeros.
bool LstatExists(const std::string& p, struct stat* st = nullptr) {
  struct stat s {};
  bool ok = ::lstat(p.c_str(), &s) == 0;
  if (st) *st = s;
  return ok;
}

// A git command; on failure the error is git's combined output, trimmed.
struct GitOut {
  // Filled on failure too. It is untrimmed, so callers that need a bare value, such as a commit
  // id, trim the newline themselves.
  std::string out;
  base::Status err;
};

// Standard error is merged into the output because that is where git explains a failure; the
// trimmed text becomes the error that callers pass on.
GitOut RunGit(const base::Context& ctx, std::vector<std::string> args) {
  auto r = proc::Run(ctx, proc::Command{.Path = "git", .Args = std::move(args)}, {.CombinedOutput = true});
  if (!r.ok()) return {r.Stdout, base::Fail(base::Error(Trimmed(r.Stdout)))};
  return {r.Stdout, base::Ok()};
}

GitOut gitOutput(const base::Context& ctx, std::string_view top, std::vector<std::string> args) {
  // "-C" is an option of git itself, so it has to stand before the subcommand.
  args.insert(args.begin(), {"-C", std::string(top)});
  return RunGit(ctx, std::move(args));
}

// Both locations are spelled out because the shared folder keeps no ".git" from which git could
// find them. These options and the "-c" settings must come before the subcommand, so the caller's
// arguments are appended last.
std::vector<std::string> ShadowArgs(std::string_view gitDir, std::string_view workTree,
                                    std::vector<std::string> args) {
  std::vector<std::string> all = {"--git-dir", std::string(gitDir), "--work-tree", std::string(workTree),
                                  "-c", "user.email=" + std::string(kShadowEmail), "-c", "user.name=Murvo"};
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return all;
}

GitOut shadowGitOut(const base::Context& ctx, std::string_view gitDir, std::string_view workTree,
                    std::vector<std::string> args) {
  return RunGit(ctx, ShadowArgs(gitDir, workTree, std::move(args)));
}

base::Status shadowGit(const base::Context& ctx, std::string_view gitDir, std::string_view workTree,
                       std::vector<std::string> args) {
  return shadowGitOut(ctx, gitDir, workTree, std::move(args)).err;
}

// Checks the folder that a person typed and returns it cleaned. Since stat follows links, a link
// to a folder is accepted, and the link is not resolved in the result.
base::Result<std::string> absDir(std::string_view folder) {
  std::string f = Trimmed(folder);
  // A relative path would depend on the working directory of this process.
  if (!f.starts_with('/')) return base::Failf("the folder must be an absolute path");
  struct stat st {};
  // A NUL byte would cut the path short at the system call and check another folder.
  if (!detail::SafeCString(f) || ::stat(f.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Failf("that folder does not exist");
  }
  return CleanPath(f);
}

// Searches PATH by hand. An empty entry means the current directory, as in a shell, and the "<="
// in the loop is needed to see one at the end: for "/bin:" the second round starts at i = 5, equal
// to the size, and tries "./git".
bool GitOnPath() {
  const char* path = std::getenv("PATH");
  std::string_view p = path ? path : "";
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string_view::npos) j = p.size();
    std::string dir(p.substr(i, j - i));
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/git";
    if (::access(cand.c_str(), X_OK) == 0) return true;
    i = j + 1;
  }
  return false;
}

// The repository's top folder, "" when the folder is in none.
base::Result<std::string> gitToplevel(const base::Context& ctx, std::string_view folder) {
  // Standard error is kept apart here, so on success the output holds just the path.
  auto r = proc::Run(ctx, proc::Command{.Path = "git", .Args = {"-C", std::string(folder), "rev-parse",
                                                                  "--show-toplevel"}});
  if (r.ok()) return Trimmed(r.Stdout);
  std::string why = base::ToLower(r.Stderr + (r.Err ? "" : r.Err.error().What()));
  // Any failure while git is installed counts as "in no repository". The install message is left
  // for when neither phrase matches and no git is found on PATH.
  if (why.find("not a git") != std::string::npos || why.find("outside") != std::string::npos || GitOnPath()) {
    return std::string();
  }
  return base::Failf("install git to share a folder");
}

// Resolves links so that two spellings of one folder compare equal in Classify; falls back to the
// cleaned text when the path cannot be resolved.
std::string RealOrClean(std::string_view p) {
  std::string c = CleanPath(p);
  char buf[PATH_MAX];
  if (::realpath(c.c_str(), buf)) return buf;
  return c;
}

// The system returns entries in no fixed order, so sorting keeps messages and copies repeatable.
// An unreadable folder and an empty one both give an empty list; only the flag tells them apart.
std::vector<std::string> SortedNames(const std::string& dir, bool* failed) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    *failed = true;
    return names;
  }
  while (dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  *failed = false;
  return names;
}

// Used by both the search for inner repositories and the copy. The same two patterns appear in
// writeExclude, so a change here has to be made there as well.
bool SkippedFolder(std::string_view name) {
  return name == "node_modules" || base::HasSuffix(name, ".murvo-backup");
}

// Collects the folders that hold a ".git", as paths relative to top: "tools/lib/.git" is recorded
// as "tools/lib". A ".git" file counts like a folder, since worktrees and submodules use one.
// Finding one does not end the walk, so repositories nested deeper are listed too. Links are not
// followed, which also rules out loops.
void findInnerGitIn(const std::string& top, const std::string& rel, std::vector<std::string>& found) {
  bool failed = false;
  std::string dir = rel == "." ? top : top + "/" + rel;
  auto names = SortedNames(dir, &failed);
  if (failed) return;  // passed over; the walk goes on
  for (const auto& n : names) {
    std::string childRel = rel == "." ? n : rel + "/" + n;
    struct stat st {};
    // An entry that vanished since the listing is passed over.
    if (!LstatExists(dir + "/" + n, &st)) continue;
    bool isDir = S_ISDIR(st.st_mode);
    if (n == ".git") {
      if (rel != ".") found.push_back(rel);
      continue;  // a ".git" folder is never entered
    }
    if (isDir && !SkippedFolder(n)) findInnerGitIn(top, childRel, found);
  }
}

std::vector<std::string> findInnerGit(const std::string& folder) {
  std::vector<std::string> found;
  findInnerGitIn(folder, ".", found);
  return found;
}

std::string JoinComma(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) s += ", ";
    s += v[i];
  }
  return s;
}

// For "/home/notes" the candidates are "/home/.notes.murvo-backup", then the same name with "-2"
// up to "-99". Only "no such file" counts as free: with any other error, or a dangling link, the
// name is taken. Nothing is created here; prepareShadow does that.
base::Result<std::string> uniqueBackupDir(const std::string& folder) {
  std::string base = JoinPath(ParentOf(folder), "." + LastElement(folder) + ".murvo-backup");
  for (int i = 1; i <= 99; i++) {
    std::string cand = i == 1 ? base : fmt::format("{}-{}", base, i);
    struct stat st {};
    if (::lstat(cand.c_str(), &st) != 0 && errno == ENOENT) return cand;
  }
  return base::Failf("could not create a backup folder next to this one");
}

base::Status copyFile(const std::string& src, const std::string& dst, mode_t mode) {
  if (auto e = Ensure(ParentOf(dst)); !e) return e;
  // Through links: a link is copied as the file it names. Non-blocking, so a
  // pipe in the folder cannot hold the share forever.
  detail::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return base::Fail(detail::PathError("open", src, errno));
  struct stat st {};
  // Reached through a link to a folder, which copyTreeIn sees as a link and hands over as a file.
  // The error ends the whole copy.
  if (::fstat(in.get(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Fail(detail::PathError("read", src, EISDIR));
  // The mode given here is narrowed by the process umask, so it is set again once the file is
  // open.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 0777);
  if (out < 0) return base::Fail(detail::PathError("open", dst, errno));
  ::fchmod(out, mode & 0777);
  // Wrapped in a lambda so that every way out of the loop still passes the close below.
  auto copied = [&]() -> base::Status {
    char buf[1 << 16];
    while (true) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A pipe with a writer but nothing to read yet: the copy ends with what has arrived so far
      // and counts as done.
      if (n < 0 && errno == EAGAIN) return base::Ok();
      if (n < 0) return base::Fail(detail::PathError("read", src, errno));
      if (n == 0) return base::Ok();
      // A write may take only part of the buffer, so it is repeated from where the last one
      // stopped.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return base::Fail(detail::PathError("write", dst, errno));
        off += w;
      }
    }
  }();
  // Some filesystems report a failed write only on close. An earlier error takes precedence over
  // this one.
  if (::close(out) != 0 && copied) return base::Fail(detail::PathError("close", dst, errno));
  if (!copied) return copied;
  return base::Ok();
}

// Copies one level and calls itself for each subfolder, with total shared across the whole tree.
// Unlike the git search, it stops at the first error, because a backup with gaps could not stand
// in for the originals.
base::Status copyTreeIn(const std::string& src, const std::string& dst, const std::string& rel, int64_t& total) {
  bool failed = false;
  std::string dir = rel == "." ? src : src + "/" + rel;
  auto names = SortedNames(dir, &failed);
  if (failed) return base::Fail(detail::PathError("open", dir, errno));
  for (const auto& n : names) {
    std::string childRel = rel == "." ? n : rel + "/" + n;
    struct stat st {};
    if (::lstat((dir + "/" + n).c_str(), &st) != 0) return base::Fail(detail::PathError("lstat", dir + "/" + n, errno));
    if (S_ISDIR(st.st_mode)) {
      if (SkippedFolder(n)) continue;
      // Created before its contents are looked at, so empty folders are kept as well.
      if (auto e = Ensure(dst + "/" + childRel); !e) return e;
      if (auto e = copyTreeIn(src, dst, childRel, total); !e) return e;
      continue;
    }
    if (n == ".DS_Store") continue;
    total += st.st_size;
    // Tested before the file is copied, so the file that crosses the limit is never written. A
    // total of exactly maxBackupBytes still passes.
    if (total > maxBackupBytes) return base::Failf("this folder is too large to snapshot");
    if (auto e = copyFile(dir + "/" + n, dst + "/" + childRel, st.st_mode); !e) return e;
  }
  return base::Ok();
}

base::Status copyTree(const std::string& src, const std::string& dst) {
  int64_t total = 0;
  return copyTreeIn(src, dst, ".", total);
}

// Uses git's private ignore list, so no ".gitignore" has to be put in the person's folder. It must
// be written before the first "add -A": ignore rules have no effect on files that are already
// tracked.
base::Status writeExclude(const std::string& gitDir) {
  std::string info = gitDir + "/info";
  if (::mkdir(info.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(detail::PathError("mkdir", info, errno));
  std::string path = info + "/exclude";
  // Truncating replaces any exclude file that "git init" has put there.
  detail::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return base::Fail(detail::PathError("open", path, errno));
  ::fchmod(fd.get(), 0644);
  static constexpr std::string_view kExclude = "node_modules/\n.DS_Store\n*.murvo-backup/\n";
  if (::write(fd.get(), kExclude.data(), kExclude.size()) != static_cast<ssize_t>(kExclude.size())) {
    return base::Fail(detail::PathError("write", path, errno));
  }
  return base::Ok();
}

// Creates the repository inside the backup instead of in the folder. As the link file is removed
// afterwards, later commands have to name both places, which ShadowArgs does.
base::Status gitInitSeparate(const base::Context& ctx, const std::string& gitDir, const std::string& folder) {
  if (::mkdir(gitDir.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Fail(detail::PathError("mkdir", gitDir, errno));
  }
  auto r = RunGit(ctx, {"init", "--separate-git-dir", gitDir, folder});
  if (!r.err) return base::Failf("could not start progress tracking: {}", r.err.error().What());
  // git leaves a link file to the separate directory; the folder keeps no ".git".
  ::unlink((folder + "/.git").c_str());
  return base::Ok();
}

// Moves the repository onto a work branch. Every refusal comes before the checkout, so a refused
// share leaves the current branch as it was.
base::Result<Prepared> prepareGit(const base::Context& ctx, const std::string& top, std::string_view slug) {
  auto dirty = gitOutput(ctx, top, {"status", "--porcelain"});
  if (!dirty.err) return base::Fail(dirty.err.error());
  // Untracked files appear in this output too, so they also block the share.
  if (!dirty.out.empty()) return base::Failf("commit or stash your changes, or share a copy");
  // Read before the branch changes, as this commit is returned as BaseRef. In a repository without
  // commits HEAD names nothing and the command fails.
  auto head = gitOutput(ctx, top, {"rev-parse", "HEAD"});
  if (!head.err) return base::Failf("this git repo has no commits");
  std::string branch = Trimmed(slug);
  // A blank slug gives "murvo/work", "my-task" gives "murvo/my-task", and a slug that already has
  // the prefix is kept as it is.
  if (branch.empty()) branch = "murvo/work";
  if (!branch.starts_with("murvo/")) branch = "murvo/" + branch;
  // On a detached HEAD this prints "HEAD", which cannot equal a "murvo/" name, so the checkout
  // runs.
  auto current = gitOutput(ctx, top, {"rev-parse", "--abbrev-ref", "HEAD"});
  std::string cur = current.err ? Trimmed(current.out) : "";
  if (cur != branch) {
    // "-B" creates the branch or, if it exists, resets it to the current commit.
    auto sw = gitOutput(ctx, top, {"checkout", "-B", branch});
    if (!sw.err) return base::Failf("could not create a branch: {}", sw.err.error().What());
  }
  return Prepared{.ShareKind = "git", .HostPath = top, .GitRoot = top, .WorkBranch = branch,
                  .BaseRef = Trimmed(head.out)};
}

// The order matters: the plain copy is finished before git touches the folder, and the exclude
// list is in place before the first add. The commit made here is the one that Restore later
// returns to.
base::Result<Prepared> prepareShadow(const base::Context& ctx, const std::string& folder) {
  auto backup = uniqueBackupDir(folder);
  if (!backup) return base::Fail(backup.error());
  std::string original = *backup + "/original";
  if (auto e = Ensure(original); !e) return base::Fail(e.error());
  if (auto e = copyTree(folder, original); !e) return base::Fail(e.error());
  std::string gitDir = *backup + "/shadow.git";
  if (auto e = gitInitSeparate(ctx, gitDir, folder); !e) return base::Fail(e.error());
  if (auto e = writeExclude(gitDir); !e) return base::Fail(e.error());
  if (auto e = shadowGit(ctx, gitDir, folder, {"add", "-A"}); !e) return base::Fail(e.error());
  // "--allow-empty" lets a folder with nothing to track still get an original commit.
  if (auto e = shadowGit(ctx, gitDir, folder, {"commit", "--allow-empty", "-m", "murvo: original snapshot"}); !e) {
    return base::Fail(e.error());
  }
  auto id = shadowGitOut(ctx, gitDir, folder, {"rev-parse", "HEAD"});
  if (!id.err) return base::Fail(id.err.error());
  return Prepared{.ShareKind = "shadow", .HostPath = folder, .BackupPath = *backup, .ShadowGitDir = gitDir,
                  .OriginalCommit = Trimmed(id.out)};
}

}  // namespace

// Decides how a folder would be shared without changing anything. Only the inner-repository
// refusal fills refused, where Kind stays empty; the other errors leave it untouched.
base::Result<ClassifyResult> Classify(const base::Context& ctx, std::string_view folder, ClassifyResult* refused) {
  auto dir = absDir(folder);
  if (!dir) return base::Fail(dir.error());
  auto top = gitToplevel(ctx, *dir);
  if (!top) return base::Fail(top.error());
  if (!top->empty()) {
    std::string root = RealOrClean(*top);
    std::string chosen = RealOrClean(*dir);
    // Both sides have their links resolved, so nested is true only when the chosen folder really
    // lies below the top.
    ClassifyResult r{.Kind = "git", .GitRoot = root, .NestedInParent = root != chosen};
    r.Preview = r.NestedInParent
                    ? fmt::format("Inside {} \u00b7 will share the repo and branch there", LastElement(root))
                    : "Git repo \u00b7 will work on a new branch";
    return r;
  }
  auto inner = findInnerGit(*dir);
  if (!inner.empty()) {
    std::string list = JoinComma(inner);
    if (refused) *refused = ClassifyResult{.InnerRepos = inner, .Preview = "Contains git at " + list};
    return base::Failf(
        "this folder isn't a repo, but it contains git at {}. Share one of those, or move the repos out", list);
  }
  return ClassifyResult{.Kind = "shadow",
                        .Preview = "Not a repo \u00b7 originals copied next to this folder, progress tracked privately"};
}

// Classifies again rather than taking an earlier answer, so it acts on the folder as it is now.
// The slug matters only for a git share.
base::Result<Prepared> Prepare(const base::Context& ctx, std::string_view folder, std::string_view branchSlug) {
  auto c = Classify(ctx, folder);
  if (!c) return base::Fail(c.error());
  if (c->Kind == "git") return prepareGit(ctx, c->GitRoot, branchSlug);
  if (c->Kind == "shadow") {
    auto dir = absDir(folder);
    if (!dir) return base::Fail(dir.error());
    return prepareShadow(ctx, *dir);
  }
  return base::Failf("could not share that folder");
}

// Commits whatever changed since the last call. Empty paths succeed without doing anything, so
// this can also be called for a git share, whose Prepared sets no shadow directory.
base::Status Checkpoint(const base::Context& ctx, std::string_view gitDir, std::string_view workTree,
                        std::string_view message) {
  if (gitDir.empty() || workTree.empty()) return base::Ok();
  // Staging comes first so that new and deleted files are part of the commit as well.
  if (auto e = shadowGit(ctx, gitDir, workTree, {"add", "-A"}); !e) return e;
  auto st = shadowGitOut(ctx, gitDir, workTree, {"status", "--porcelain"});
  if (!st.err) return st.err;
  // With nothing staged "git commit" exits with an error, so an unchanged folder has to return
  // here.
  if (Trimmed(st.out).empty()) return base::Ok();
  std::string msg = message.empty() ? "murvo: progress" : std::string(message);
  return shadowGit(ctx, gitDir, workTree, {"commit", "-m", msg});
}

// Puts tracked files back and removes those that were first recorded by a later checkpoint; files
// never recorded stay. The branch moves back too, so the next checkpoint builds on the original
// commit. Unlike in Checkpoint, an empty argument is an error, since nothing could be restored.
base::Status Restore(const base::Context& ctx, std::string_view gitDir, std::string_view workTree,
                     std::string_view originalCommit) {
  if (gitDir.empty() || workTree.empty() || originalCommit.empty()) {
    return base::Failf("this drive has no original snapshot");
  }
  return shadowGit(ctx, gitDir, workTree, {"reset", "--hard", std::string(originalCommit)});
}

base::Status DiscardBackup(std::string_view backupPath) {
  std::string p = Trimmed(backupPath);
  // The last guard before a recursive delete. The marker may stand anywhere in the last element
  // because numbered backups end in "-2" and so on. A marker in a parent folder's name does not
  // count.
  if (p.empty() || LastElement(p).find(".murvo-backup") == std::string::npos || !detail::SafeCString(p)) {
    return base::Failf("that is not a Murvo backup folder");
  }
  std::error_code ec;
  // A path that is already gone is not an error, so a second discard succeeds.
  std::filesystem::remove_all(p, ec);
  if (ec) return base::Failf("unlinkat {}: {}", p, ec.message());
  return base::Ok();
}

}  // namespace murvo::drive
