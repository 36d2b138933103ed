/*
 * Checks that an old settings table, keyed by organisation and key, comes out of the migration
 * with a user column, the three-part key and its rows intact. The fixture builds the old table by
 * hand and adds tasks whose creators decide which connection rows get a user. The tests then run
 * the migration after the general one, on its own, repeatedly, and with no table or database at
 * all.
 */
#include <gtest/gtest.h>

#include "internal/domain/migrate.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::domain {
namespace {

class SettingsMigrationTest : public orm::testdb::DBTest {
 protected:
  // The settings table as older builds made it: keyed by (org_id, key).
  void MakeOldTable() {
    std::string ts = postgres() ? "timestamptz" : "datetime";
    std::string vc = postgres() ? "varchar(64)" : "text";
    ASSERT_TRUE(db->Exec(ctx, "CREATE TABLE settings (org_id " + vc + " NOT NULL, key " + vc +
                                  " NOT NULL, value text, updated_at " + ts + ", PRIMARY KEY (org_id, key))"));
    // "ghXinst:1" guards the prefix test: in a LIKE pattern the underscore of "gh_inst:" matches
    // any character, so this row would wrongly count as a connection. Comparing the first 8
    // characters exactly leaves it alone. "drive_root" is a setting that is no connection and must
    // stay without a user.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"solo", "g_conn:a@example.com"}, {"solo", "gh_inst:42"}, {"solo", "g_picked:f1"}, {"solo", "drive_root"},
        {"pair", "g_conn:b@example.com"}, {"none", "gh_inst:7"},  {"solo", "ghXinst:1"},
    };
    for (const auto& [org, key] : rows) {
      ASSERT_TRUE(db->Exec(ctx, "INSERT INTO settings (org_id, key, value) VALUES (?, ?, ?)", {org, key, "v-" + key}));
    }
    // Only the tasks table is created here, so settings keeps its old shape for the test to
    // migrate.
    ASSERT_TRUE(db->Migrate(ctx, {&Task::Schema()}));
    // These give "solo" one distinct creator, since the repeat and the empty name do not count,
    // "pair" two, and "none" no task at all. Only "solo" may have its connections assigned.
    const std::vector<std::pair<std::string, std::string>> tasks = {
        {"solo", "u-solo"}, {"solo", "u-solo"}, {"solo", ""}, {"pair", "u1"}, {"pair", "u2"}};
    int i = 0;
    for (const auto& [org, by] : tasks) {
      Task t{.ID = "t" + std::to_string(i++), .OrgID = org, .ProjectID = "p", .Title = "x", .Status = "done",
             .CreatedBy = by};
      ASSERT_TRUE(db->Insert(ctx, t));
    }
  }
  // Maps "org/key" to the user. Rows that differ only in user share one entry, so counting such
  // rows needs a query of its own.
  std::map<std::string, std::string> Users() {
    std::map<std::string, std::string> out;
    auto rows = db->Scan<std::string, std::string, std::string>(ctx, "SELECT org_id, key, user_id FROM settings");
    EXPECT_TRUE(rows) << rows.error().What();
    if (rows) {
      for (auto& [org, key, user] : *rows) out[org + "/" + key] = user;
    }
    return out;
  }
};

TEST_P(SettingsMigrationTest, OldTableGainsTheUserAndTheNewKey) {
  MakeOldTable();
  // The general migration runs first at start: it adds the user column.
  auto gm = Migrate(ctx, *db);
  ASSERT_TRUE(gm) << gm.error().What();
  auto st = MigrateSettingsUserID(ctx, db.get());
  ASSERT_TRUE(st) << st.error().What();

  auto users = Users();
  ASSERT_EQ(users.size(), 7u);  // every row kept
  EXPECT_EQ(users["solo/g_conn:a@example.com"], "u-solo");
  EXPECT_EQ(users["solo/gh_inst:42"], "u-solo");
  EXPECT_EQ(users["solo/g_picked:f1"], "u-solo");
  EXPECT_EQ(users["solo/drive_root"], "");
  EXPECT_EQ(users["solo/ghXinst:1"], "");
  EXPECT_EQ(users["pair/g_conn:b@example.com"], "");  // two creators: nobody for certain
  EXPECT_EQ(users["none/gh_inst:7"], "");
  // The value must survive too, since on SQLite the rows are copied into a new table.
  EXPECT_EQ(db->ScanValue<std::string>(ctx, "SELECT value FROM settings WHERE key = ?", {"drive_root"}).value(),
            "v-drive_root");

  // The key is (org_id, user_id, key): one key for two users coexists.
  Setting other{.OrgID = "solo", .UserID = "someone", .Key = "g_conn:a@example.com", .Value = "theirs"};
  ASSERT_TRUE(db->Upsert(ctx, other, SettingUpsert()));
  EXPECT_EQ(db->Count<Setting>(ctx, "WHERE org_id = ? AND key = ?", {"solo", "g_conn:a@example.com"}).value_or(0), 2);

  // A second run changes nothing, and so does the general migration.
  auto before = Users();
  // The rows of "pair" and "none" still have no user, so they are looked at again and skipped
  // again.
  ASSERT_TRUE(MigrateSettingsUserID(ctx, db.get()));
  EXPECT_EQ(Users(), before);
  auto again = Migrate(ctx, *db);
  ASSERT_TRUE(again);
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(again->changes.empty()) << again->changes.front();
}

TEST_P(SettingsMigrationTest, AddsTheColumnItselfWhenMissing) {
  MakeOldTable();
  // The fallback is the value that fails the check, so a query error cannot pass as a missing
  // column.
  ASSERT_FALSE(db->HasColumn(ctx, "settings", "user_id").value_or(true));
  auto st = MigrateSettingsUserID(ctx, db.get());
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_TRUE(db->HasColumn(ctx, "settings", "user_id").value_or(false));
  EXPECT_EQ(Users()["solo/gh_inst:42"], "u-solo");
  EXPECT_EQ(Users().size(), 7u);
}

TEST_P(SettingsMigrationTest, FreshDatabaseAndNoDatabase) {
  EXPECT_TRUE(MigrateSettingsUserID(ctx, nullptr));
  EXPECT_TRUE(MigrateSettingsUserID(ctx, db.get()));  // no settings table yet: nothing to do
  EXPECT_FALSE(db->HasTable(ctx, "settings").value_or(true));
  ASSERT_TRUE(Migrate(ctx, *db));
  Setting s{.OrgID = "o", .Key = "drive_root", .Value = "/srv"};
  ASSERT_TRUE(db->Upsert(ctx, s, SettingUpsert()));
  ASSERT_TRUE(MigrateSettingsUserID(ctx, db.get()));
  // The key already holds user_id, so the table is left as it is and the row stays.
  EXPECT_EQ(db->Count<Setting>(ctx).value_or(0), 1);
  auto again = Migrate(ctx, *db);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->changes.empty());
}

MURVO_DB_TEST_SUITE(SettingsMigrationTest);

}  // namespace
}  // namespace murvo::domain
