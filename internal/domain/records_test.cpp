/*
 * Exercises the record tables against a migrated test database, and checks the table list and JSON
 * output in memory alone. The fixture gets its database from the base class and migrates it before
 * each TEST_P body, so the bodies can write rows at once. Several cases count rows or select
 * without a filter, so they depend on starting without rows from another case. ASSERT guards come
 * before a result is dereferenced, while EXPECT lets the remaining checks run.
 */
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
    // With no database the fixture stops here, since Migrate needs one to dereference. The order
    // matters too: the base SetUp has to run before db is looked at.
    if (!db) return;
    auto r = Migrate(ctx, *db);
    ASSERT_TRUE(r) << r.error().What();
  }
};

TEST(Records, TablesAreNamedOnceEach) {
  std::set<std::string> names;
  // insert().second is false for a name already in the set, so a repeated table name fails and is
  // printed.
  for (const auto* t : AllTables()) EXPECT_TRUE(names.insert(t->name()).second) << t->name();
  EXPECT_TRUE(names.count("activity_events"));
  EXPECT_TRUE(names.count("outboxes"));
  EXPECT_TRUE(names.count("step_summaries"));
  // The count and both end positions are pinned, so adding, removing or moving a table at either
  // end means updating these lines as well.
  EXPECT_EQ(AllTables().size(), 49u);
  EXPECT_EQ(AllTables().front()->name(), "work_items");
  EXPECT_EQ(AllTables().back()->name(), "run_events");
}

TEST_P(RecordsTest, SecondMigrationChangesNothing) {
  auto again = Migrate(ctx, *db);
  ASSERT_TRUE(again) << again.error().What();
  // The message after << is evaluated only when the check fails, so front() is reached only with
  // at least one change in the list.
  EXPECT_TRUE(again->changes.empty()) << again->changes.front();
  for (auto ix : {"idx_activity_org_ts", "idx_friendly_names_org_handle", "idx_task_chat_posts_vask_message_id",
                  "idx_step_runs_run_id", "idx_computers_drive_id", "idx_agent_msgs",
                  "idx_chat_actions_org_key", "idx_skill_org_slug", "idx_mcp_server_org_name",
                  "idx_skill_scan_key", "idx_work_items_lease"}) {
    // value_or(false) makes a lookup that returns an error fail in the same way as a missing
    // index.
    EXPECT_TRUE(db->HasIndex(ctx, ix).value_or(false)) << ix;
  }
}

TEST_P(RecordsTest, SettingsOfOneKeyPerUserCoexist) {
  Setting org{.OrgID = "o", .Key = "g_conn:a@b", .Value = "org"};
  Setting user{.OrgID = "o", .UserID = "u1", .Key = "g_conn:a@b", .Value = "user"};
  ASSERT_TRUE(db->Upsert(ctx, org, SettingUpsert()));
  ASSERT_TRUE(db->Upsert(ctx, user, SettingUpsert()));
  // The third upsert has the same org, user and key as the second, so it must overwrite that row:
  // three writes leave two rows, and the org row keeps "org".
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
  // The ids and kinds differ, so only the shared task, run and message id can make this post count
  // as a repeat of the first.
  TaskChatPost b{.ID = "p2", .TaskID = "t", .RunID = "r", .Kind = "step_started", .VaskMessageID = "m1"};
  EXPECT_TRUE(db->InsertOrIgnore(ctx, a).value_or(false));
  // The fallback is true here, so a database error fails the check instead of passing for an
  // ignored insert.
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
  // Seq is left unset on insert and read back from the rows. The first page holds n = 0 and 1, so
  // continuing after the second row's Seq must give n = 2, 3 and 4.
  auto rest = db->Select<RunEvent>(ctx, "WHERE run_id = ? AND seq > ? ORDER BY seq", {"r", (*first)[1].Seq});
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 3u);
  EXPECT_EQ((*rest)[0].Payload, "{\"n\":2}");
  EXPECT_LT((*rest)[0].Seq, (*rest)[2].Seq);
}

TEST_P(RecordsTest, GrantListsRoundTripInOrder) {
  // The lists are deliberately out of alphabetical order, so sorting anywhere on the way to the
  // database or back would show.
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
  // ResultJSON and CompletedAt are still unset at the first dump, so their keys must be missing
  // altogether; once set below, both appear.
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
  // "AgentID" sorts before "ID", so finding "ID" first shows that the keys are not put in
  // alphabetical order.
  EXPECT_EQ(kj.begin().key(), "ID");
}

TEST_P(RecordsTest, EveryRecordRoundTripsAnEmptyRow) {
  // A row of each record with only its keys set reads back; binary and JSON
  // columns keep their contents.
  Task task{.ID = "t1", .OrgID = "o", .ProjectID = "p", .Title = "t", .Status = "queued", .CreatedBy = "u"};
  task.Recurrence = {{"kind", "daily"}, {"time", "09:00"}};
  ASSERT_TRUE(db->Insert(ctx, task));
  auto got = db->Get<Task>(ctx, {"t1"});
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().What());
  EXPECT_EQ((*got)->Recurrence["kind"], "daily");
  EXPECT_TRUE((*got)->RetireReused);
  EXPECT_EQ((*got)->Placement, "local");

  CloudCommand cmd{.ID = "c1", .OrgID = "o", .Method = "POST", .Path = "/x"};
  // The explicit length of 9 covers seven characters of JSON, a zero byte and 0xfe. Without it the
  // string would end at the zero byte and the binary part would go untested.
  cmd.Body.data = std::string("{\"a\":1}\0\xfe", 9);
  ASSERT_TRUE(db->Insert(ctx, cmd));
  EXPECT_EQ(db->Get<CloudCommand>(ctx, {"c1"}).value().value().Body, cmd.Body);

  ChatAction a1{.ID = "a1", .OrgID = "o", .UserID = "u", .CardID = "c", .Kind = "run", .IdempotencyKey = "k",
                .Status = "submitting"};
  // The copy gets its own ID, so the duplicate-key error has to come from a unique key other than
  // the ID.
  ChatAction a2 = a1;
  a2.ID = "a2";
  ASSERT_TRUE(db->Insert(ctx, a1));
  auto dup = db->Insert(ctx, a2);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::Is(dup.error(), orm::ErrDuplicateKey));

  AgentAttachment att{.ID = "f1", .OrgID = "o", .UserID = "u", .AgentID = "manager", .Name = "a.png"};
  att.Data.data = "PNG";
  auto j = orm::ToJSON(att);
  EXPECT_FALSE(j.contains("Data"));
  EXPECT_FALSE(j.contains("OrgID"));
  EXPECT_EQ(j["name"], "a.png");
  ChannelMessage cm{.ID = "m", .ChannelID = "ch", .OrgID = "o", .Text = "hi"};
  auto cj = orm::ToJSON(cm);
  EXPECT_FALSE(cj.contains("agent_id"));
  EXPECT_FALSE(cj.contains("saved"));
  EXPECT_FALSE(cj.contains("TokensIn"));
}

MURVO_DB_TEST_SUITE(RecordsTest);

}  // namespace
}  // namespace murvo::domain
