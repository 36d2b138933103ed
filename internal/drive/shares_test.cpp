/*
 * Runs the sharing functions against real git repositories and real folders in temporary
 * directories. The flow follows a share through its life: Classify says what a folder is, Prepare
 * sets up a work branch or a backup with a shadow repository, and Checkpoint, Restore and
 * DiscardBackup then work on the paths that Prepare returned. Refusals are matched by their exact
 * text. The longer tests build on their own earlier steps, so the order of statements inside them
 * matters.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/drive/drive.hpp"
#include "internal/drive/test_util.hpp"
#include "pkg/base/context.hpp"

namespace murvo::drive {
namespace {

using testutil::Git;
using testutil::MakeRepo;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;
namespace fs = std::filesystem;

// The static keeps the context alive for the whole run, since callers get a reference to it.
const base::Context& Ctx() {
  static auto c = base::Background();
  return c;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(DriveShares, ClassifyRefusals) {
  TempDir t;
  WriteFile(t / "file.txt", "x");
  // A file gets the same answer as a missing path, because only a directory is accepted. In the
  // NUL case the length 11 counts the NUL and the ten characters after it; without it the literal
  // would be empty and the existing temporary folder would pass.
  struct Case {
    std::string folder, want;
  } cases[] = {
      {"relative/x", "the folder must be an absolute path"},
      {t / "missing", "that folder does not exist"},
      {t / "file.txt", "that folder does not exist"},
      // A NUL byte must not let the check see only the part before it.
      {t.path() + std::string("\0/../../etc", 11), "that folder does not exist"},
  };
  for (const auto& c : cases) {
    auto r = Classify(Ctx(), c.folder);
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error().What(), c.want);
  }
}

// Inner repositories are reported by the folder that holds them, in name order. The details arrive
// twice: in the error text for people and in the refused struct for code.
TEST(DriveShares, PlainFolderWithInnerRepositoriesIsRefused) {
  TempDir t;
  std::string f = t / "work";
  MakeRepo(f + "/proj-a");
  fs::create_directories(f + "/tools/lib");
  WriteFile(f + "/tools/lib/.git", "gitdir: /elsewhere\n");  // a worktree's link file
  MakeRepo(f + "/node_modules/dep");                         // never entered
  ClassifyResult refused;
  auto r = Classify(Ctx(), f, &refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(),
            "this folder isn't a repo, but it contains git at proj-a, tools/lib. Share one of those, or move the "
            "repos out");
  EXPECT_EQ(refused.InnerRepos, (std::vector<std::string>{"proj-a", "tools/lib"}));
  EXPECT_EQ(refused.Preview, "Contains git at proj-a, tools/lib");
  // An empty Kind marks the result as a refusal, although the other fields are filled.
  EXPECT_EQ(refused.Kind, "");
}

TEST(DriveShares, GitShareOfASubfolderWorksOnABranchAtTheTop) {
  TempDir t;
  std::string repo = t / "repo";
  MakeRepo(repo);
  // The subfolder is classified through its repository, so GitRoot and the preview speak of
  // "repo", not of "sub".
  auto c = Classify(Ctx(), repo + "/sub");
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->Kind, "git");
  EXPECT_TRUE(c->NestedInParent);
  EXPECT_EQ(c->Preview, "Inside repo \u00b7 will share the repo and branch there");
  auto top = Classify(Ctx(), repo);
  ASSERT_TRUE(top);
  EXPECT_FALSE(top->NestedInParent);
  EXPECT_EQ(top->Preview, "Git repo \u00b7 will work on a new branch");

  // Taken before Prepare switches branches, to show that BaseRef is the commit the work started
  // from.
  std::string head = Trim(Git(repo, {"rev-parse", "HEAD"}));
  auto p = Prepare(Ctx(), repo + "/sub", "my-task");
  ASSERT_TRUE(p) << p.error().What();
  EXPECT_EQ(p->ShareKind, "git");
  // Classify resolves links in the top folder, so the expected path must be resolved too, in case
  // the temporary directory is reached through one.
  EXPECT_EQ(p->HostPath, fs::canonical(repo).string());
  EXPECT_EQ(p->GitRoot, p->HostPath);
  EXPECT_EQ(p->WorkBranch, "murvo/my-task");
  EXPECT_EQ(p->BaseRef, head);
  EXPECT_EQ(Trim(Git(repo, {"rev-parse", "--abbrev-ref", "HEAD"})), "murvo/my-task");

  // Again on the work branch: nothing to switch. A blank slug works on murvo/work,
  // and an existing work branch is moved to the current commit.
  ASSERT_TRUE(Prepare(Ctx(), repo, "murvo/my-task"));
  Git(repo, {"checkout", "-q", "main"});
  // Leaves murvo/work on the older commit while main moves one ahead, so the last check passes
  // only if Prepare really moves the branch. Committing the new file also keeps the tree clean,
  // which Prepare insists on.
  Git(repo, {"branch", "-f", "murvo/work", "HEAD"});
  WriteFile(repo + "/more.txt", "more\n");
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-q", "-m", "second"});
  auto blank = Prepare(Ctx(), repo, "  ");
  ASSERT_TRUE(blank) << blank.error().What();
  EXPECT_EQ(blank->WorkBranch, "murvo/work");
  EXPECT_EQ(Trim(Git(repo, {"rev-parse", "murvo/work"})), Trim(Git(repo, {"rev-parse", "main"})));
}

TEST(DriveShares, GitShareRefusals) {
  TempDir t;
  std::string dirty = t / "dirty";
  MakeRepo(dirty);
  // One untracked file is enough to be refused; no tracked file has to change.
  WriteFile(dirty + "/untracked.txt", "x");
  auto d = Prepare(Ctx(), dirty, "x");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().What(), "commit or stash your changes, or share a copy");
  EXPECT_TRUE(fs::exists(dirty + "/untracked.txt"));

  std::string empty = t / "empty";
  fs::create_directories(empty);
  // A fresh repository has a clean status, so it passes the first check and fails only when HEAD
  // is looked up.
  Git(empty, {"init", "-q"});
  auto e = Prepare(Ctx(), empty, "x");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().What(), "this git repo has no commits");
}

// Follows one plain folder through its whole life. The skipped names, node_modules and .DS_Store,
// must be missing from both the copied originals and the shadow repository, because separate rules
// keep them out of each.
TEST(DriveShares, ShadowShareBacksUpTracksRestoresAndDiscards) {
  TempDir t;
  std::string notes = t / "notes";
  WriteFile(notes + "/plan.md", "original\n");
  WriteFile(notes + "/node_modules/dep/index.js", "x");
  WriteFile(notes + "/.DS_Store", "junk");
  auto c = Classify(Ctx(), notes);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Kind, "shadow");

  auto p = Prepare(Ctx(), notes, "ignored");
  ASSERT_TRUE(p) << p.error().What();
  EXPECT_EQ(p->ShareKind, "shadow");
  // For a shadow share the path is only cleaned, not resolved, so it can be compared with notes
  // directly.
  EXPECT_EQ(p->HostPath, notes);
  EXPECT_EQ(p->BackupPath, t / ".notes.murvo-backup");
  EXPECT_EQ(p->ShadowGitDir, t / ".notes.murvo-backup/shadow.git");
  // Forty hex digits are a full SHA-1 commit id, which also shows that the newline was trimmed.
  EXPECT_EQ(p->OriginalCommit.size(), 40u);
  EXPECT_FALSE(fs::exists(notes + "/.git"));
  EXPECT_EQ(ReadFile(p->BackupPath + "/original/plan.md"), "original\n");
  EXPECT_FALSE(fs::exists(p->BackupPath + "/original/node_modules"));
  EXPECT_FALSE(fs::exists(p->BackupPath + "/original/.DS_Store"));
  EXPECT_EQ(ReadFile(p->ShadowGitDir + "/info/exclude"), "node_modules/\n.DS_Store\n*.murvo-backup/\n");
  // ls-files reads the index, so it lists what was really recorded.
  std::string tracked = testutil::RunCmd({"git", "--git-dir", p->ShadowGitDir, "ls-files"}, notes);
  EXPECT_EQ(tracked, "plan.md\n");

  // An unchanged folder makes no commit; a change makes one.
  auto count = [&] {
    return Trim(testutil::RunCmd({"git", "--git-dir", p->ShadowGitDir, "rev-list", "--count", "HEAD"}));
  };
  ASSERT_TRUE(Checkpoint(Ctx(), p->ShadowGitDir, notes, ""));
  // Still the single commit from Prepare.
  EXPECT_EQ(count(), "1");
  WriteFile(notes + "/plan.md", "changed by an agent\n");
  WriteFile(notes + "/new.md", "new\n");
  ASSERT_TRUE(Checkpoint(Ctx(), p->ShadowGitDir, notes, ""));
  EXPECT_EQ(count(), "2");
  // The author name shows that the identity given on the command line is used, whatever git
  // configuration the machine has.
  EXPECT_EQ(Trim(testutil::RunCmd({"git", "--git-dir", p->ShadowGitDir, "log", "-1", "--format=%s %an"})),
            "murvo: progress Murvo");
  EXPECT_TRUE(Checkpoint(Ctx(), "", notes, ""));

  // Restore: tracked files go back; files never recorded stay.
  WriteFile(notes + "/unrecorded.md", "u");
  ASSERT_TRUE(Restore(Ctx(), p->ShadowGitDir, notes, p->OriginalCommit));
  EXPECT_EQ(ReadFile(notes + "/plan.md"), "original\n");
  // new.md was recorded by the second checkpoint but is not in the original commit, so the reset
  // deletes it. unrecorded.md was written after that checkpoint, and git leaves it alone.
  EXPECT_FALSE(fs::exists(notes + "/new.md"));
  EXPECT_TRUE(fs::exists(notes + "/unrecorded.md"));
  EXPECT_EQ(Restore(Ctx(), "", notes, p->OriginalCommit).error().What(), "this drive has no original snapshot");

  // A second share of the same folder takes the next backup name.
  auto again = Prepare(Ctx(), notes, "");
  // Works because the first share left no ".git" behind; otherwise the folder would now be
  // classified as a repository.
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ(again->BackupPath, t / ".notes.murvo-backup-2");

  // Passing the shared folder itself must fail before anything is deleted, and the next check
  // confirms that its files are still there.
  EXPECT_EQ(DiscardBackup(notes).error().What(), "that is not a Murvo backup folder");
  EXPECT_TRUE(fs::exists(notes + "/plan.md"));
  ASSERT_TRUE(DiscardBackup(p->BackupPath));
  EXPECT_FALSE(fs::exists(p->BackupPath));
  // The shadow repository lived inside the backup, so once that is discarded there is nothing left
  // to restore from.
  EXPECT_FALSE(Restore(Ctx(), p->ShadowGitDir, notes, p->OriginalCommit));
}

TEST(DriveShares, ABackupOverTwoGibibytesIsRefused) {
  TempDir t;
  std::string f = t / "huge";
  WriteFile(f + "/small.txt", "a");
  // Sparse files: their sizes count, and nothing large is copied before the refusal.
  WriteFile(f + "/z.bin", "");
  // The file is exactly at the limit and would pass on its own. small.txt sorts before it and adds
  // one byte, so the running total ends one over.
  ASSERT_EQ(::truncate((f + "/z.bin").c_str(), maxBackupBytes), 0);
  WriteFile(f + "/node_modules/big.bin", "");
  ASSERT_EQ(::truncate((f + "/node_modules/big.bin").c_str(), maxBackupBytes), 0);  // not counted
  auto p = Prepare(Ctx(), f, "");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().What(), "this folder is too large to snapshot");
}

TEST(DriveShares, NoFreeBackupNameIsRefused) {
  TempDir t;
  std::string f = t / "full";
  WriteFile(f + "/a.txt", "a");
  fs::create_directories(t / ".full.murvo-backup");
  // With the unnumbered folder above, this takes all 99 names that Prepare would try.
  for (int i = 2; i <= 99; i++) fs::create_directories(t.path() + "/.full.murvo-backup-" + std::to_string(i));
  auto p = Prepare(Ctx(), f, "");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().What(), "could not create a backup folder next to this one");
}

}  // namespace
}  // namespace murvo::drive
