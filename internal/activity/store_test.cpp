/*
 * Exercises the activity store against a test database: order and paging of reads, pruning,
 * refused inserts, grouping into transactions and closing. Rows arrive in two ways, through Save,
 * which queues them for the writer thread and counts them per organisation, or straight into the
 * table, which does neither. Since saving is asynchronous, a test calls Flush, Recent or Close
 * before it looks at the table itself. Tests that need their own linger build a second store.
 */
#include "internal/activity/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/base/random.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::activity {
namespace {

using namespace std::chrono_literals;

class ActivityStoreTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Leaves store null when the base fixture has no database, instead of migrating through a null
    // pointer.
    if (!db) return;
    ASSERT_TRUE(db->Migrate(ctx, {&Event::Schema()}));
    store = NewStore(db, nullptr);
  }
  // Rows written straight to the table, one per time, in one transaction.
  void Insert(const std::string& org, const std::vector<base::Time>& times, const std::string& type = "old") {
    // Going around Save leaves the organisation's save counter alone, so preparing thousands of
    // rows never triggers a prune.
    auto tx = db->Begin(ctx);
    ASSERT_TRUE(tx);
    for (const auto& t : times) {
      Event e{.ID = base::NewUUID(), .OrgID = org, .Type = type, .TS = t, .Payload = "{}"};
      ASSERT_TRUE(tx->Insert(ctx, e));
    }
    ASSERT_TRUE(tx->Commit());
  }
  // A failed query gives -1, which no test expects, so it cannot pass for an empty table.
  int64_t Count(const std::string& org) { return db->Count<Event>(ctx, "WHERE org_id = ?", {org}).value_or(-1); }
  events::Event Ev(const std::string& org, int i, base::Time ts = base::Time::Now()) {
    return {.ID = base::NewUUID(), .Type = "n", .OrgID = org, .TS = ts, .Payload = "{\"i\":" + std::to_string(i) + "}"};
  }

  std::shared_ptr<Store> store;
};

TEST_P(ActivityStoreTest, RecentAnswersTheNewestOldestFirst) {
  base::Time t0 = base::Time::Now().Add(-1h);
  for (int i = 0; i < 5; ++i) store->Save(Ev("org-a", i, t0.Add(std::chrono::seconds(i))));
  store->Save(Ev("org-b", 100, t0));
  auto all = store->Recent("org-a", base::Time(), 50);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ((*all)[i].Payload, "{\"i\":" + std::to_string(i) + "}");
    EXPECT_EQ((*all)[i].OrgID, "org-a");
    EXPECT_EQ((*all)[i].Type, "n");
  }
  EXPECT_EQ((*all)[0].TS, orm::StoredTime(t0));
  auto two = store->Recent("org-a", base::Time(), 2).value();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Payload, "{\"i\":3}");
  EXPECT_EQ(two[1].Payload, "{\"i\":4}");
  // The bound is strict: event 3 lies exactly at t0+3s and is left out, so the newest two are 2
  // and 1, answered oldest first.
  auto before = store->Recent("org-a", t0.Add(3s), 2).value();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].Payload, "{\"i\":1}");
  EXPECT_EQ(before[1].Payload, "{\"i\":2}");
  EXPECT_TRUE(store->Recent("org-none", base::Time(), 50).value().empty());

  // Through the hub: stored events survive a restart of the hub.
  auto hub = events::NewHub(nullptr);
  hub->SetStore(store);
  hub->Publish("org-b", "x", {{"k", 1}});
  // This hub has published nothing itself, so both events come from the store: the one saved at
  // t0, then the later published one at index 1.
  events::Hub fresh(nullptr);
  fresh.SetStore(store);
  auto recent = fresh.Recent("org-b");
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[1].Payload, "{\"k\":1}");
}

TEST_P(ActivityStoreTest, TheTwoHundredthSavePrunes) {
  base::Time now = base::Time::Now();
  std::vector<base::Time> old, kept;
  for (int i = 0; i < 30; ++i) old.push_back(now.Add(-(31 * 24h) - std::chrono::minutes(i)));
  // 5100 recent rows, older than anything saved below.
  for (int i = 0; i < 5100; ++i) kept.push_back(now.Add(-1h - std::chrono::seconds(i)));
  Insert("org-a", old);
  Insert("org-a", kept, "recent");
  Insert("org-b", old);
  ASSERT_EQ(Count("org-a"), 5130);

  for (int i = 0; i < 199; ++i) store->Save(Ev("org-a", i));
  store->Flush();
  EXPECT_EQ(Count("org-a"), 5130 + 199);  // the 199th deletes nothing
  store->Save(Ev("org-a", 199));
  store->Flush();
  // Of 5330 rows the age rule removes the 30 old ones. Of the 5300 left, the row at offset 5000
  // sets the cut-off, and it goes with the 299 behind it. The 200 saved rows are the newest, so
  // all of them stay.
  EXPECT_EQ(Count("org-a"), 5000);
  EXPECT_EQ(db->Count<Event>(ctx, "WHERE org_id = ? AND type = ?", {"org-a", "n"}).value(), 200);
  EXPECT_EQ(db->Count<Event>(ctx, "WHERE org_id = ? AND type = ?", {"org-a", "old"}).value(), 0);
  EXPECT_EQ(Count("org-b"), 30);  // other organisations untouched

  // Saves of another organisation count on their own.
  for (int i = 0; i < 199; ++i) store->Save(Ev("org-b", i));
  store->Flush();
  EXPECT_EQ(Count("org-b"), 229);
  store->Save(Ev("org-b", 199));
  store->Flush();
  // 230 rows less the 30 expired ones; with under 5000 left there is no cut-off row, so the count
  // rule deletes nothing.
  EXPECT_EQ(Count("org-b"), 200);
}

TEST_P(ActivityStoreTest, PruneByCountTakesRowsOfTheCutOffTime) {
  base::Time now = base::Time::Now();
  std::vector<base::Time> times;
  for (int i = 0; i < 5003; ++i) times.push_back(now.Add(-std::chrono::seconds(i + 1)));
  // The 5000th and 5001st newest share a time: both go.
  times[5000] = times[4999];
  Insert("org-a", times);
  // The cut-off row is index 5000, and index 4999 has the same time. Deleting up to and including
  // that time takes indexes 4999 to 5002, four of 5003 rows.
  store->Prune("org-a", now);
  EXPECT_EQ(Count("org-a"), 4999);
  store->Prune("org-a", now);  // nothing beyond 5000 now
  EXPECT_EQ(Count("org-a"), 4999);
}

TEST_P(ActivityStoreTest, FailedInsertDoesNotCount) {
  auto e = Ev("org-a", 0);
  store->Save(e);
  store->Save(e);  // the same id again: refused, logged
  store->Save(Ev("org-a", 1));  // in the same batch, and stored all the same
  // Returns despite the refused event, because the writer's progress counts refused events as well
  // as stored ones.
  store->Flush();
  EXPECT_EQ(Count("org-a"), 2);
}

TEST_P(ActivityStoreTest, EventsOfABurstShareATransactionAndAreReadableAtOnce) {
  std::atomic<int> commits = 0;
  auto counted = orm::testdb::Reopen(backend(), dsn,
                                     orm::Options{.log =
                                                      [&](std::string_view line) {
                                                        if (line.ends_with("COMMIT")) commits++;
                                                      },
                                                  .slow_threshold = std::chrono::milliseconds(-1)});
  ASSERT_TRUE(counted) << counted.error().What();
  auto s = NewStore(*counted, nullptr, {.Linger = std::chrono::milliseconds(20)});
  constexpr int kThreads = 8, kEach = 100;
  {
    // The threads join when this block ends, so every Save has returned before the read below.
    std::vector<std::jthread> publishers;
    for (int t = 0; t < kThreads; t++) {
      publishers.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) s->Save(Ev("org-a", t * kEach + i));
      });
    }
  }
  // What a reader asks right after the saves includes them all.
  auto recent = s->Recent("org-a", base::Time(), 1000);
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->size(), size_t(kThreads * kEach));
  // 800 events allow at most 40 commits, an average of 20 events per transaction.
  EXPECT_LE(commits.load(), kThreads * kEach / 20) << "events were not grouped";
  EXPECT_GE(commits.load(), 1);
}

TEST_P(ActivityStoreTest, CloseWritesOutWhatIsQueued) {
  // A writer that would otherwise wait long before writing.
  auto s = NewStore(db, nullptr, {.Linger = std::chrono::seconds(30)});
  for (int i = 0; i < 50; ++i) s->Save(Ev("org-a", i));
  auto start = std::chrono::steady_clock::now();
  // Closing interrupts the writer's linger; if it did not, this would take about 30 seconds and
  // miss the bound below.
  s->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(Count("org-a"), 50);
  // Saved after the close: written at once.
  s->Save(Ev("org-a", 50));
  EXPECT_EQ(Count("org-a"), 51);
  s->Close();
  // The destructor does the same for a store nobody closed.
  auto t = NewStore(db, nullptr, {.Linger = std::chrono::seconds(30)});
  t->Save(Ev("org-b", 0));
  // Drops the only reference, so the destructor runs here and has joined the writer before the
  // count.
  t.reset();
  EXPECT_EQ(Count("org-b"), 1);
}

MURVO_DB_TEST_SUITE(ActivityStoreTest);

}  // namespace
}  // namespace murvo::activity
