#include "internal/workq/workq.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <set>

#include "internal/domain/migrate.hpp"
#include "pkg/base/context.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::workq {
namespace {

using base::Time;
using namespace std::chrono_literals;

class WorkQueueTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    // A second handle on the same database whose clock the test sets.
    auto h = orm::testdb::Reopen(backend(), dsn, orm::Options{.clock = [this] { return now.load(); }});
    ASSERT_TRUE(h) << h.error().What();
    qdb = *h;
    ASSERT_TRUE(qdb->Migrate(ctx, {&WorkItem::Schema()}));
  }
  void TearDown() override {
    qdb.reset();
    DBTest::TearDown();
  }

  // The queue's clock, set by the test.
  struct Clock {
    mutable std::mutex mu;
    Time t = Time::FromUnix(1765770000);
    Time load() const {
      std::lock_guard g(mu);
      return t;
    }
    Clock& operator=(Time v) {
      std::lock_guard g(mu);
      t = v;
      return *this;
    }
  } now;
  std::shared_ptr<orm::DB> qdb;
};

// A held item waits until it is let go, or until its hold lapses.
TEST_P(WorkQueueTest, HeldItemWaitsUntilLetGo) {
  Queue q(qdb);
  auto held = q.EnqueueHeld(ctx, "run", {{"run_id", "r-held"}}, 2min);
  ASSERT_TRUE(held) << held.error().What();
  now = now.load().Add(1s);
  EXPECT_TRUE(base::Is(q.Dequeue(ctx, "run", "dispatcher-1", 10min).error(), ErrNoWork));
  ASSERT_TRUE(q.Fail(ctx, *held, 0s));
  now = now.load().Add(1us);
  auto got = q.Dequeue(ctx, "run", "dispatcher-1", 10min);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->ID, *held);
  EXPECT_EQ(got->Attempts, 1);

  // Never let go, it lapses by itself.
  auto lapsed = q.EnqueueHeld(ctx, "run", {{"run_id", "r-lapsed"}}, 2min);
  ASSERT_TRUE(lapsed);
  now = now.load().Add(2min);
  EXPECT_FALSE(q.Dequeue(ctx, "run", "dispatcher-1", 10min));
  now = now.load().Add(1us);
  auto late = q.Dequeue(ctx, "run", "dispatcher-1", 10min);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->ID, *lapsed);
}

TEST_P(WorkQueueTest, LeasesOldestFirstAndCountsAttempts) {
  Queue q(qdb);
  ASSERT_TRUE(q.Enqueue(ctx, "run", {{"run_id", "r-late"}}));
  now = now.load().Add(-1s);  // enqueued "earlier" despite coming second
  ASSERT_TRUE(q.Enqueue(ctx, "run", {{"run_id", "r-early"}}));
  ASSERT_TRUE(q.Enqueue(ctx, "other", {{"x", 1}}));
  now = now.load().Add(10s);

  auto first = q.Dequeue(ctx, "run", "dispatcher-1", 10min);
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(nlohmann::json::parse(first->PayloadJSON)["run_id"], "r-early");
  EXPECT_EQ(first->Attempts, 1);
  EXPECT_EQ(first->LeaseOwner, "dispatcher-1");
  EXPECT_EQ(first->LeaseUntil, now.load().Add(10min));

  auto second = q.Dequeue(ctx, "run", "dispatcher-1", 10min);
  ASSERT_TRUE(second);
  EXPECT_EQ(nlohmann::json::parse(second->PayloadJSON)["run_id"], "r-late");
  auto none = q.Dequeue(ctx, "run", "dispatcher-1", 10min);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoWork));

  // A lease that ends exactly now is not free yet; a moment later it is.
  now = first->LeaseUntil.value();
  EXPECT_FALSE(q.Dequeue(ctx, "run", "dispatcher-2", 10min));
  now = now.load().Add(1us);
  auto again = q.Dequeue(ctx, "run", "dispatcher-2", 10min);
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->Attempts, 2);
  EXPECT_EQ(again->LeaseOwner, "dispatcher-2");

  // The other kind is untouched by all of this.
  auto other = q.Dequeue(ctx, "other", "o", 1min);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Kind, "other");
}

TEST_P(WorkQueueTest, SameInstantGoesInIdOrderAndFailDelaysTheRetry) {
  // A queue inside a transaction enqueues in it; all three share one instant.
  {
    auto tx = qdb->Begin(ctx);
    ASSERT_TRUE(tx);
    Queue in_tx(*tx);
    for (int i = 0; i < 3; i++) ASSERT_TRUE(in_tx.Enqueue(ctx, "run", {{"n", i}}));
    ASSERT_TRUE(tx->Commit());
  }
  Queue q(qdb);
  auto ids = qdb->ScanColumn<std::string>(ctx, "SELECT id FROM work_items ORDER BY id");
  ASSERT_TRUE(ids && ids->size() == 3);
  now = now.load().Add(1s);
  auto a = q.Dequeue(ctx, "run", "w", 10min);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ID, (*ids)[0]);

  ASSERT_TRUE(q.Fail(ctx, a->ID, 30s));
  auto released = qdb->Get<WorkItem>(ctx, {a->ID}).value().value();
  EXPECT_FALSE(released.LeaseOwner.has_value());
  EXPECT_EQ(released.LeaseUntil, now.load().Add(30s));
  EXPECT_EQ(released.Attempts, 1);

  EXPECT_EQ(q.Dequeue(ctx, "run", "w", 10min).value().ID, (*ids)[1]);
  EXPECT_EQ(q.Dequeue(ctx, "run", "w", 10min).value().ID, (*ids)[2]);
  now = now.load().Add(29s);
  EXPECT_FALSE(q.Dequeue(ctx, "run", "w", 10min));
  now = now.load().Add(2s);
  auto retried = q.Dequeue(ctx, "run", "w", 10min);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->ID, a->ID);
  EXPECT_EQ(retried->Attempts, 2);

  ASSERT_TRUE(q.Complete(ctx, a->ID));
  EXPECT_FALSE(qdb->Get<WorkItem>(ctx, {a->ID}).value().has_value());
  EXPECT_TRUE(q.Complete(ctx, "gone"));
  EXPECT_TRUE(q.Fail(ctx, "gone", 1s));
  EXPECT_FALSE(qdb->Get<WorkItem>(ctx, {"gone"}).value().has_value());
}

TEST_P(WorkQueueTest, RenewKeepsTheOwnersLeaseWithoutCountingAnAttempt) {
  Queue q(qdb);
  ASSERT_TRUE(q.Enqueue(ctx, "run", {{"run_id", "r"}}));
  now = now.load().Add(1s);
  auto a = q.Dequeue(ctx, "run", "dispatcher-a", 1min);
  ASSERT_TRUE(a);
  // Renewed before it lapses, the lease outlives its first minute.
  now = now.load().Add(50s);
  EXPECT_TRUE(q.Renew(ctx, a->ID, "dispatcher-a", 1min).value());
  now = now.load().Add(50s);
  EXPECT_FALSE(q.Dequeue(ctx, "run", "dispatcher-b", 1min));
  auto row = qdb->Get<WorkItem>(ctx, {a->ID}).value().value();
  EXPECT_EQ(row.Attempts, 1);
  EXPECT_EQ(row.LeaseUntil, now.load().Add(10s));
  // Another owner cannot renew it, and once it lapses and is taken over the
  // old owner's renewal reports the loss.
  EXPECT_FALSE(q.Renew(ctx, a->ID, "dispatcher-b", 1min).value());
  now = now.load().Add(11s);
  auto b = q.Dequeue(ctx, "run", "dispatcher-b", 1min);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Attempts, 2);
  EXPECT_FALSE(q.Renew(ctx, a->ID, "dispatcher-a", 1min).value());
  EXPECT_FALSE(q.Renew(ctx, "gone", "dispatcher-a", 1min).value());
}

TEST_P(WorkQueueTest, EmptyQueueAndBadPayload) {
  Queue q(qdb);
  auto none = q.Dequeue(ctx, "run", "w", 1min);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoWork));
  EXPECT_FALSE(q.Enqueue(ctx, "run", nlohmann::json(std::string("\xff\xfe"))));
  EXPECT_EQ(qdb->Count<WorkItem>(ctx).value_or(-1), 0);
  auto long_kind = q.Enqueue(ctx, std::string(65, 'k'), {});
  ASSERT_FALSE(long_kind);
  EXPECT_TRUE(base::Is(long_kind.error(), orm::ErrTooLong));
}

// Two processes lease from one queue at once: every item goes to exactly one.
TEST_P(WorkQueueTest, TwoProcessesLeaseEachItemOnce) {
  constexpr int kItems = 60;
  {
    auto tx = db->Begin(ctx);
    ASSERT_TRUE(tx);
    Queue in_tx(*tx);
    for (int i = 0; i < kItems; i++) ASSERT_TRUE(in_tx.Enqueue(ctx, "run", {{"n", i}}));
    ASSERT_TRUE(tx->Commit());
  }
  qdb.reset();
  db.reset();  // the children open their own connections
  pid_t kids[2];
  for (int k = 0; k < 2; k++) {
    kids[k] = fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      auto h = orm::testdb::Reopen(backend(), dsn, orm::Options{.pool_size = 2, .log = [](std::string_view) {}});
      if (!h) _exit(2);
      Queue q(*h);
      std::string owner = "owner-" + std::to_string(k);
      for (int tries = 0; tries < 2000; tries++) {
        auto it = q.Dequeue(ctx, "run", owner, 1h);
        if (it) continue;
        if (!base::Is(it.error(), ErrNoWork)) _exit(3);
        auto left = (*h)->Count<WorkItem>(ctx, "WHERE lease_owner IS NULL");
        if (!left) _exit(4);
        if (*left == 0) _exit(0);
      }
      _exit(5);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto h = orm::testdb::Reopen(backend(), dsn);
  ASSERT_TRUE(h);
  db = *h;
  auto rows = db->Scan<std::string, int64_t>(ctx, "SELECT lease_owner, attempts FROM work_items");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), static_cast<size_t>(kItems));
  std::map<std::string, int> per_owner;
  for (const auto& [owner, attempts] : *rows) {
    EXPECT_EQ(attempts, 1);  // leased once, by one owner
    per_owner[owner]++;
  }
  EXPECT_EQ(per_owner["owner-0"] + per_owner["owner-1"], kItems);
}

// The work loop sleeps in WaitForWork: an item this process stores on the
// shared handle ends the sleep, one stored inside a transaction does not
// until Notify after the commit, and the end of the context ends it too.
// The poll is an hour, so only a wake can end these waits in time.
TEST_P(WorkQueueTest, AnEnqueueWakesTheWaitingLoop) {
  Queue q(qdb);
  constexpr auto kHour = std::chrono::hours(1);
  auto waitOn = [&](const base::Context& c) {
    return std::async(std::launch::async, [&q, c, kHour] { return q.WaitForWork(c, kHour); });
  };
  auto w = waitOn(ctx);
  ASSERT_TRUE(q.Enqueue(ctx, "run", {{"run_id", "r1"}}));
  ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(w.get());

  // Stored in a transaction: no wake until the committer says so. A wake
  // while nobody waits is kept for the next wait.
  w = waitOn(ctx);
  ASSERT_TRUE(qdb->Transaction(ctx, [](orm::Tx& tx) { return Queue(tx).Enqueue(base::Background(), "run", {{"run_id", "r2"}}); }));
  EXPECT_EQ(w.wait_for(300ms), std::future_status::timeout);
  q.Notify();
  ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(w.get());
  q.Notify();
  EXPECT_TRUE(waitOn(ctx).get());

  auto stop = base::WithCancel(ctx);
  w = waitOn(stop.ctx);
  stop.Cancel();
  ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(w.get());
  // The poll alone ends a wait.
  EXPECT_TRUE(q.WaitForWork(ctx, 10ms));
}

MURVO_DB_TEST_SUITE(WorkQueueTest);

}  // namespace
}  // namespace murvo::workq
