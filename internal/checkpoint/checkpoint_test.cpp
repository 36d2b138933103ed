/*
 * Exercises the checkpoint store against a real database under a clock the tests move by hand. The
 * fixture opens a second handle with that clock, and the store works through it, so every stored
 * time can be predicted to the second. The cases cover which checkpoint is loaded, what a repeated
 * save changes, and which ledger calls a time bound returns.
 */
#include "internal/checkpoint/checkpoint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "pkg/base/random.hpp"

#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::checkpoint {
namespace {

using base::Time;
using namespace std::chrono_literals;

class CheckpointTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Without a database handle from the base fixture there is nothing to reopen, so store and sdb
    // stay null.
    if (!db) return;
    // The clock is read through a lambda under mu, so Advance takes effect on the handle's next
    // reading without reopening it.
    auto h = orm::testdb::Reopen(backend(), dsn, orm::Options{.clock = [this] {
                                   std::lock_guard g(mu);
                                   return now;
                                 }});
    ASSERT_TRUE(h) << h.error().What();
    sdb = *h;
    ASSERT_TRUE(sdb->Migrate(ctx, {&Checkpoint::Schema(), &CallLedger::Schema()}));
    store = std::make_unique<DBStore>(sdb);
  }
  void TearDown() override {
    // The store and its handle are released before the base fixture tears down the database they
    // use.
    store.reset();
    sdb.reset();
    DBTest::TearDown();
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard g(mu);
    now = now.Add(d);
  }

  std::mutex mu;
  // The fraction is a whole number of microseconds, so rounding to microseconds would leave it
  // unchanged and exact comparisons can hold.
  Time now = Time::FromUnix(1765770000, 123456000);
  std::shared_ptr<orm::DB> sdb;
  std::unique_ptr<DBStore> store;
};

TEST_P(CheckpointTest, HighestVersionLoadsWhateverTheSaveOrder) {
  // In the last order the highest version, 9, is saved between 1 and 4, so neither the first nor
  // the most recent save would give the right answer.
  const std::vector<std::vector<int64_t>> orders = {{3, 5}, {5, 3}, {1, 9, 4}};
  for (size_t o = 0; o < orders.size(); o++) {
    std::string sr = "sr-" + std::to_string(o);
    for (int64_t v : orders[o]) {
      Checkpoint cp{.ID = base::NewUUID(), .StepRunID = sr, .Version = v, .State = "s", .DataJSON = "{}"};
      ASSERT_TRUE(store->SaveCheckpoint(ctx, cp));
      Advance(1s);
    }
    auto got = store->LoadCheckpoint(ctx, sr);
    ASSERT_TRUE(got && *got) << (got ? "" : got.error().What());
    EXPECT_EQ((*got)->Version, *std::max_element(orders[o].begin(), orders[o].end()));
  }
  // Equal versions: the lowest id wins.
  for (auto id : {"b", "a", "c"}) {
    Checkpoint cp{.ID = id, .StepRunID = "tie", .Version = 2};
    ASSERT_TRUE(store->SaveCheckpoint(ctx, cp));
  }
  EXPECT_EQ(store->LoadCheckpoint(ctx, "tie").value()->ID, "a");
  auto none = store->LoadCheckpoint(ctx, "nothing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_P(CheckpointTest, SavingAgainKeepsCreatedAndMovesUpdated) {
  Checkpoint cp{.ID = "cp", .StepRunID = "sr", .Version = 1, .State = "a", .DataJSON = "{\"x\":1}"};
  ASSERT_TRUE(store->SaveCheckpoint(ctx, cp));
  // SaveCheckpoint fills CreatedAt in cp itself, so it can be read here without loading the row.
  Time created = cp.CreatedAt;
  Advance(5s);
  cp.State = "b";
  ASSERT_TRUE(store->SaveCheckpoint(ctx, cp));
  auto got = store->LoadCheckpoint(ctx, "sr").value().value();
  EXPECT_EQ(got.State, "b");
  EXPECT_EQ(got.CreatedAt, created);
  EXPECT_EQ(got.UpdatedAt, created.Add(5s));
  // One row after two saves shows that the second updated the first by id.
  EXPECT_EQ(sdb->Count<Checkpoint>(ctx).value_or(0), 1);
}

TEST_P(CheckpointTest, LedgerAnswersTheCallsSinceATime) {
  CallLedger before{.ID = "c-before", .StepRunID = "sr", .Tool = "shell", .RawArgs = "{}"};
  ASSERT_TRUE(store->RecordCallStart(ctx, before));
  Advance(1s);
  Checkpoint cp{.ID = "cp", .StepRunID = "sr", .Version = 1};
  ASSERT_TRUE(store->SaveCheckpoint(ctx, cp));
  // Started at exactly the checkpoint's save, and later; both count.
  CallLedger at{.ID = "c-at", .StepRunID = "sr", .Tool = "read", .RawArgs = "{\"p\":1}"};
  ASSERT_TRUE(store->RecordCallStart(ctx, at));
  Advance(1s);
  CallLedger later{.ID = "c-later", .StepRunID = "sr", .Tool = "fetch"};
  ASSERT_TRUE(store->RecordCallStart(ctx, later));
  CallLedger elsewhere{.ID = "c-other", .StepRunID = "other", .Tool = "x"};
  ASSERT_TRUE(store->RecordCallStart(ctx, elsewhere));
  Advance(1s);
  ASSERT_TRUE(store->RecordCallEnd(ctx, "c-later", "ok", "{\"r\":true}"));

  // With the first call at t, the checkpoint is saved at t+1s. The bound therefore drops c-before
  // at t, keeps c-at at exactly t+1s and c-later at t+2s, and c-other falls out by its step run.
  auto calls = store->GetUncheckpointedCalls(ctx, "sr", cp.UpdatedAt);
  ASSERT_TRUE(calls) << calls.error().What();
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ((*calls)[0].ID, "c-at");
  EXPECT_EQ((*calls)[0].Outcome, "pending");
  EXPECT_FALSE((*calls)[0].CompletedAt.has_value());
  EXPECT_EQ((*calls)[1].ID, "c-later");
  EXPECT_EQ((*calls)[1].Outcome, "ok");
  EXPECT_EQ((*calls)[1].ResultJSON, "{\"r\":true}");
  // The clock has not moved since RecordCallEnd, so now is still the completion time.
  EXPECT_EQ((*calls)[1].CompletedAt, now);
  // A zero time lies before every call, so all three of this step run come back.
  EXPECT_EQ(store->GetUncheckpointedCalls(ctx, "sr", Time()).value().size(), 3u);

  // A repeated call id is an error; ending an unknown call is not, and makes nothing.
  CallLedger again{.ID = "c-at", .StepRunID = "sr", .Tool = "read"};
  EXPECT_FALSE(store->RecordCallStart(ctx, again));
  EXPECT_TRUE(store->RecordCallEnd(ctx, "never", "ok", ""));
  // Four rows are the four successful starts; neither the repeated id nor the unknown one added
  // any.
  EXPECT_EQ(sdb->Count<CallLedger>(ctx).value_or(0), 4);
}

MURVO_DB_TEST_SUITE(CheckpointTest);

}  // namespace
}  // namespace murvo::checkpoint
