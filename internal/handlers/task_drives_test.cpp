/*
 * Checks the choice of a task's drive and the backup prompt against a test database and real
 * temporary folders. The fixture's Ensure calls ensureTaskDrive for "org-1" with defaults that ask
 * for a new drive, so each test passes just the arguments it is about. The tests then compare the
 * returned drive with the stored rows, the folders on disk or the exact error text.
 */
#include "internal/handlers/task_drives.hpp"

#include <gtest/gtest.h>

#include "internal/drive/drive.hpp"
#include "internal/drive/test_util.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::handlers {
namespace {

namespace fs = std::filesystem;
using drive::testutil::MakeRepo;
using drive::testutil::TempDir;
using drive::testutil::WriteFile;

class TaskDrivesTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    // Settings and drives are the two tables this code queries here. No task table is needed,
    // since backupPromptForTask gets its task as a pointer.
    ASSERT_TRUE(db->Migrate(ctx, {&domain::Setting::Schema(), &domain::Drive::Schema()}));
  }
  // Stores the setting that gives an organisation its drive root. A test that doesn't call this
  // gets drives with an empty HostPath.
  void SetDriveRoot(const std::string& org, const std::string& root) {
    domain::Setting s{.OrgID = org, .Key = "drive_root", .Value = root, .UpdatedAt = base::Time::Now()};
    ASSERT_TRUE(db->Upsert(ctx, s, domain::SettingUpsert()));
  }
  base::Result<domain::Drive> Ensure(std::string_view title, std::string_view driveID = "",
                                     std::string_view folder = "", bool hostFolders = true) {
    return ensureTaskDrive(ctx, db.get(), "org-1", title, driveID, folder, hostFolders);
  }
};

// Follows the names and slugs of drives made without a root, then the lookup of a drive by id.
TEST_P(TaskDrivesTest, NewDrivesAreNamedAfterTheTask) {
  if (!db) GTEST_SKIP();
  auto a = Ensure("Market scan");
  ASSERT_TRUE(a) << a.error().What();
  EXPECT_EQ(a->Name, "Market scan");
  EXPECT_EQ(a->Slug, "market-scan");
  EXPECT_EQ(a->HostPath, "");
  EXPECT_EQ(a->OrgID, "org-1");
  // The spaces are trimmed before the slug is made, so this title collides with the first one and
  // takes the suffix "-2".
  auto b = Ensure("  Market scan ");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Slug, "market-scan-2");
  auto u = Ensure("   ");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Name, "Untitled");
  EXPECT_EQ(u->Slug, "untitled");
  // Slugs are counted per organisation.
  auto other = ensureTaskDrive(ctx, db.get(), "org-2", "Market scan", "", "", true);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Slug, "market-scan");
  // Three drives of "org-1" and one of "org-2". The lookups by id below must add none.
  EXPECT_EQ(db->Count<domain::Drive>(ctx).value_or(0), 4);

  // A named drive is looked up within the organisation only.
  auto same = Ensure("ignored", a->ID);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->ID, a->ID);
  // The id exists, but in "org-2", so the answer has to be the same as for an id that doesn't
  // exist.
  auto foreign = Ensure("x", other->ID);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().What(), "drive not found");
}

TEST_P(TaskDrivesTest, WithADriveRootTheFolderIsMadeAtOnce) {
  if (!db) GTEST_SKIP();
  TempDir t;
  // The root is stored with a trailing slash to check that the joined path comes out without a
  // doubled one.
  SetDriveRoot("org-1", t.path() + "/");
  auto d = Ensure("Q3 Report");
  ASSERT_TRUE(d) << d.error().What();
  EXPECT_EQ(d->HostPath, t / "q3-report");
  EXPECT_TRUE(fs::is_directory(t / "q3-report"));
}

// Shares a folder of a Git repository, then a plain folder, then tries shares that must be
// refused.
TEST_P(TaskDrivesTest, SharedFolders) {
  if (!db) GTEST_SKIP();
  TempDir t;
  std::string repo = t / "repo";
  MakeRepo(repo);
  // A folder inside the repository is named, yet the drive must point at the repository's root.
  auto g = Ensure("Fix the build", "", repo + "/sub");
  ASSERT_TRUE(g) << g.error().What();
  EXPECT_EQ(g->Name, "Fix the build");
  EXPECT_EQ(g->ShareKind, "git");
  // The expected path is made canonical because a temporary directory may be reached through a
  // symbolic link.
  EXPECT_EQ(g->HostPath, fs::canonical(repo).string());
  EXPECT_EQ(g->WorkBranch, "murvo/fix-the-build");
  auto stored = db->Get<domain::Drive>(ctx, {g->ID});
  ASSERT_TRUE(stored && *stored);
  // Forty characters is the length of a full SHA-1 commit id in Git, so a branch name or short id
  // would fail here.
  EXPECT_EQ((*stored)->BaseRef.size(), 40u);

  WriteFile(t / "notes/a.md", std::string(1536, 'x'));
  // "notes" lies beside the repository, not in it, so it is shared as a shadow with a backup. The
  // blank title makes the drive take the folder's name.
  auto s = Ensure("  ", "", t / "notes");
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(s->Name, "notes");
  EXPECT_EQ(s->Slug, "notes");
  EXPECT_EQ(s->ShareKind, "shadow");
  EXPECT_EQ(s->BackupPath, t / ".notes.murvo-backup");

  // The sharing's own sentences reach the person; nothing is stored.
  WriteFile(repo + "/dirty.txt", "x");
  // Counted before the refused calls and compared after the last one, so one check covers all
  // three.
  int64_t before = db->Count<domain::Drive>(ctx).value_or(0);
  auto dirty = Ensure("t", "", repo);
  ASSERT_FALSE(dirty);
  EXPECT_EQ(dirty.error().What(), "commit or stash your changes, or share a copy");
  EXPECT_EQ(Ensure("t", "", "relative/x").error().What(), "the folder must be an absolute path");
  // Only the person's own (local) server shares folders of their machine.
  auto remote = Ensure("t", "", t / "notes", /*hostFolders=*/false);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().What(), kHostFoldersLocalOnly);
  EXPECT_EQ(db->Count<domain::Drive>(ctx).value_or(0), before);
}

TEST_P(TaskDrivesTest, BackupPromptOnlyForShadowSharesWithABackup) {
  if (!db) GTEST_SKIP();
  TempDir t;
  // The backup holds one file of 1536 bytes, which is 1.5 times 1024 and gives the "1.5 KB"
  // expected below. No sharing is run; the rows are written by hand.
  WriteFile(t / ".notes.murvo-backup/original/a.md", std::string(1536, 'x'));
  domain::Drive shadow{.ID = "d-shadow", .OrgID = "org-1", .Name = "n", .Slug = "n", .HostPath = t / "notes",
                       .ShareKind = "shadow", .BackupPath = t / ".notes.murvo-backup"};
  domain::Drive host = shadow;
  host.ID = "d-host";
  host.ShareKind = "host";
  host.BackupPath = "";
  // Has neither a share kind nor a backup path, like a drive that was created new for a task.
  domain::Drive managed{.ID = "d-managed", .OrgID = "org-1", .Name = "m", .Slug = "m"};
  for (auto* d : {&shadow, &host, &managed}) ASSERT_TRUE(db->Insert(ctx, *d));

  domain::Task task{.ID = "t-1", .OrgID = "org-1", .DriveID = "d-shadow"};
  auto prompt = backupPromptForTask(ctx, db.get(), &task);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(*prompt, (nlohmann::json{{"drive_id", "d-shadow"},
                                     {"backup_path", t / ".notes.murvo-backup"},
                                     {"backup_bytes", 1536},
                                     {"backup_size", "1.5 KB"}}));
  // In turn: a drive of another share kind, an unshared drive, an id with no row, and a task
  // without a drive. Each must give no prompt and no error.
  for (std::optional<std::string> id : {std::optional<std::string>("d-host"), std::optional<std::string>("d-managed"),
                                        std::optional<std::string>("gone"), std::optional<std::string>()}) {
    task.DriveID = id;
    EXPECT_FALSE(backupPromptForTask(ctx, db.get(), &task)) << id.value_or("(none)");
  }
  EXPECT_FALSE(backupPromptForTask(ctx, db.get(), nullptr));
}

// The tests are value-parameterised, so they need this instantiation to run.
MURVO_DB_TEST_SUITE(TaskDrivesTest);

}  // namespace
}  // namespace murvo::handlers
