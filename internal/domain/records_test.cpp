#include "internal/domain/migrate.hpp"

#include <gtest/gtest.h>

#include <set>

#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::domain {
namespace {

using base::Time;

class RecordsTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    auto r = Migrate(ctx, *db);
    ASSERT_TRUE(r) << r.error().What();
  }
};

TEST(Records, TablesAreNamedOnceEach) {
  std::set<std::string> names;
  for (const auto* t : AllTables()) EXPECT_TRUE(names.insert(t->name()).second) << t->name();
  EXPECT_TRUE(names.count("activity_events"));
  EXPECT_TRUE(names.count("outboxes"));
  EXPECT_TRUE(names.count("step_summaries"));
}

TEST_P(RecordsTest, SecondMigrationChangesNothing) {
  auto again = Migrate(ctx, *db);
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_TRUE(again->changes.empty()) << again->changes.front();
  for (auto ix : {"idx_activity_org_ts", "idx_friendly_names_org_handle", "idx_task_chat_posts_vask_message_id",
                  "idx_step_runs_run_id", "idx_computers_drive_id"}) {
    EXPECT_TRUE(db->HasIndex(ctx, ix).value_or(false)) << ix;
  }
}

TEST_P(RecordsTest, SettingsOfOneKeyPerUserCoexist) {
  Setting org{.OrgID = "o", .Key = "g_conn:a@b", .Value = "org"};
  Setting user{.OrgID = "o", .UserID = "u1", .Key = "g_conn:a@b", .Value = "user"};
  ASSERT_TRUE(db->Upsert(ctx, org, SettingUpsert()));
  ASSERT_TRUE(db->Upsert(ctx, user, SettingUpsert()));
  user.Value = "changed";
  ASSERT_TRUE(db->Upsert(ctx, user, SettingUpsert()));
  auto rows = db->Select<Setting>(ctx, "WHERE org_id = ? ORDER BY user_id", {"o"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Value, "org");
  EXPECT_EQ((*rows)[1].Value, "changed");
}

TEST_P(RecordsTest, ChatPostIsRecordedOnce) {
  TaskChatPost a{.ID = "p1", .TaskID = "t", .RunID = "r", .Kind = "run_started", .VaskMessageID = "m1"};
  TaskChatPost b{.ID = "p2", .TaskID = "t", .RunID = "r", .Kind = "step_started", .VaskMessageID = "m1"};
  EXPECT_TRUE(db->InsertOrIgnore(ctx, a).value_or(false));
  EXPECT_FALSE(db->InsertOrIgnore(ctx, b).value_or(true));
  auto rows = db->Select<TaskChatPost>(ctx);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0].Kind, "run_started");
}

TEST_P(RecordsTest, RunEventsReadAfterASeqInOrder) {
  for (int i = 0; i < 5; i++) {
    RunEvent e{.RunID = "r", .Type = "run.status", .Payload = "{\"n\":" + std::to_string(i) + "}"};
    ASSERT_TRUE(db->Insert(ctx, e));
  }
  auto first = db->Select<RunEvent>(ctx, "WHERE run_id = ? ORDER BY seq LIMIT 2", {"r"});
  ASSERT_TRUE(first && first->size() == 2);
  auto rest = db->Select<RunEvent>(ctx, "WHERE run_id = ? AND seq > ? ORDER BY seq", {"r", (*first)[1].Seq});
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 3u);
  EXPECT_EQ((*rest)[0].Payload, "{\"n\":2}");
  EXPECT_LT((*rest)[0].Seq, (*rest)[2].Seq);
}

TEST_P(RecordsTest, GrantListsRoundTripInOrder) {
  Grant g{.ID = "g", .OrgID = "o", .Paths = {"/b", "/a"}, .Hosts = {}, .Tools = {"z", "y", "x"},
          .MCPServers = {"quibra"}, .Source = "inferred"};
  ASSERT_TRUE(db->Insert(ctx, g));
  auto got = db->Get<Grant>(ctx, {"g"});
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Paths, g.Paths);
  EXPECT_TRUE((*got)->Hosts.empty());
  EXPECT_EQ((*got)->Tools, g.Tools);
  EXPECT_EQ((*got)->MCPServers, g.MCPServers);
  EXPECT_EQ(db->ScanValue<std::string>(ctx, "SELECT paths FROM grants").value(), "[\"/b\",\"/a\"]");
}

TEST(Records, LedgerJSONLeavesOutEmptyResultAndOpenEnd) {
  CallLedger c{.ID = "c1", .StepRunID = "s", .Tool = "shell", .RawArgs = "{}", .Outcome = "pending"};
  c.CreatedAt = Time::FromUnix(1765770057);
  EXPECT_EQ(orm::ToJSON(c).dump(),
            R"({"id":"c1","step_run_id":"s","tool":"shell","raw_args":"{}","outcome":"pending",)"
            R"("created_at":"2025-12-15T03:40:57Z"})");
  c.ResultJSON = "{\"ok\":true}";
  c.CompletedAt = Time::FromUnix(1765770058);
  auto j = orm::ToJSON(c);
  EXPECT_EQ(j["result_json"], "{\"ok\":true}");
  EXPECT_EQ(j["completed_at"], "2025-12-15T03:40:58Z");
  Computer k{.ID = "k"};
  auto kj = orm::ToJSON(k);
  EXPECT_TRUE(kj["AgentID"].is_null());
  EXPECT_EQ(kj.begin().key(), "ID");
}

MURVO_DB_TEST_SUITE(RecordsTest);

}  // namespace
}  // namespace murvo::domain
