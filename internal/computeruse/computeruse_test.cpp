/*
 * Checks the accounting of Transition, current and the Live queries against a real test database.
 * Each case puts rows in a chosen state, applies changes at times counted from the fixed t0, and
 * reads the rows back. No case depends on the real clock, so the expected seconds are exact.
 */
#include "internal/computeruse/computeruse.hpp"

#include <gtest/gtest.h>

#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::computeruse {
namespace {

using namespace std::chrono_literals;
using base::Time;

class TransitionTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Without a database there is nothing to migrate, and going on would dereference a null
    // pointer.
    if (!db) return;
    ASSERT_TRUE(db->Migrate(ctx, {&domain::Computer::Schema()}));
  }
  // Fills in the fields a case does not care about. The external id is derived from the row's id,
  // so several rows in one test stay distinct.
  void Put(domain::Computer c) {
    if (c.ID.empty()) c.ID = "c1";
    c.OrgID = "o1";
    c.Class = "base";
    if (c.Provider.empty()) c.Provider = "podman";
    if (c.ExternalID.empty()) c.ExternalID = "x-" + c.ID;
    ASSERT_TRUE(db->Insert(ctx, c));
  }
  domain::Computer Row(const std::string& id = "c1") {
    auto r = db->Get<domain::Computer>(ctx, {id});
    EXPECT_TRUE(r && *r);
    // A missing row has already failed the test above; the blank computer lets the caller go on
    // without dereferencing nothing.
    return r && *r ? **r : domain::Computer{};
  }
  const Time t0 = Time::FromUnix(1'700'000'000);
};

// 100.6 s are cut to 100 and added to the 7 already counted, which gives 107. The suspended hour
// that follows adds nothing.
TEST_P(TransitionTest, SuspendAfterAnActivePeriodCountsWholeSeconds) {
  Put({.Status = "active", .StartedAt = t0, .UsedSec = 7});
  Time now = t0.Add(100600ms);
  ASSERT_TRUE(Transition(ctx, *db, "c1", "suspended", now));
  auto c = Row();
  EXPECT_EQ(c.Status, "suspended");
  EXPECT_EQ(c.UsedSec, 107);
  // Compared through StoredTime, since now has a fraction of a second and the column may not keep
  // a time exactly as given.
  EXPECT_EQ(c.SuspendedAt, orm::StoredTime(now));
  EXPECT_EQ(c.StartedAt, t0);
  EXPECT_EQ(c.UpdatedAt, orm::StoredTime(now));

  // Resumed: nothing added, a new period starts.
  Time later = now.Add(1h);
  ASSERT_TRUE(Transition(ctx, *db, "c1", "active", later));
  c = Row();
  EXPECT_EQ(c.UsedSec, 107);
  EXPECT_EQ(c.StartedAt, orm::StoredTime(later));
  // The new period is measured from the resume, not from t0: 90.9 s give 90.
  EXPECT_EQ(current(later.Add(90900ms), c), 90);
}

// The repeated "active" at 20 minutes neither adds seconds nor restarts the period. The suspension
// then counts the whole hour from t0 once, 3600, and not 3600 plus 1200.
TEST_P(TransitionTest, ActiveAgainKeepsTheRunningPeriodOnce) {
  Put({.Status = "active", .StartedAt = t0});
  ASSERT_TRUE(Transition(ctx, *db, "c1", "active", t0.Add(20min)));
  EXPECT_EQ(Row().StartedAt, t0);
  EXPECT_EQ(Row().UsedSec, 0);
  ASSERT_TRUE(Transition(ctx, *db, "c1", "suspended", t0.Add(1h)));
  EXPECT_EQ(Row().UsedSec, 3600);
}

// The stop lies ten minutes before the start, so the negative span counts as 0 instead of lowering
// used_sec.
TEST_P(TransitionTest, ClockMovedBackAddsNothing) {
  Put({.Status = "active", .StartedAt = t0.Add(10min)});
  ASSERT_TRUE(Transition(ctx, *db, "c1", "stopped", t0));
  auto c = Row();
  EXPECT_EQ(c.UsedSec, 0);
  EXPECT_EQ(c.StoppedAt, t0);
}

// The first call adds 30 to the 5 seconds and sets stopped_at. At the second the row is no longer
// active, so it adds 0 and keeps that stamp; only updated_at moves on.
TEST_P(TransitionTest, TerminatedTwiceKeepsTheFirstStop) {
  Put({.Status = "active", .StartedAt = t0, .UsedSec = 5});
  ASSERT_TRUE(Transition(ctx, *db, "c1", "terminated", t0.Add(30s)));
  ASSERT_TRUE(Transition(ctx, *db, "c1", "terminated", t0.Add(2h)));
  auto c = Row();
  EXPECT_EQ(c.Status, "terminated");
  EXPECT_EQ(c.UsedSec, 35);
  EXPECT_EQ(c.StoppedAt, t0.Add(30s));
  EXPECT_EQ(c.UpdatedAt, t0.Add(2h));
}

// The other row is there to show that a failed change leaves it untouched.
TEST_P(TransitionTest, MissingRowChangesNothing) {
  Put({.Status = "active", .StartedAt = t0});
  auto st = Transition(ctx, *db, "nope", "stopped", t0.Add(1h));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNotFound));
  EXPECT_EQ(Row().Status, "active");
  EXPECT_FALSE(Row().StoppedAt);
}

TEST_P(TransitionTest, LiveContainersOfAProvider) {
  Put({.ID = "a", .ExternalID = "id-a", .Status = "active", .Container = "murvo-drv-a"});
  Put({.ID = "p", .ExternalID = "id-p", .Status = "provisioning", .Container = "murvo-drv-p"});
  Put({.ID = "s", .ExternalID = "id-s", .Status = "stopped", .Container = "murvo-drv-s"});
  // A paused run's suspended computer comes back on resume: its container stays.
  Put({.ID = "z", .ExternalID = "id-z", .Status = "suspended", .Container = "murvo-drv-z"});
  // Each live row gives two entries, its external id and its container name, so three rows make
  // six; the stopped one gives none.
  auto live = LiveContainers(ctx, *db, "podman");
  ASSERT_TRUE(live) << live.error().What();
  EXPECT_EQ(*live, (std::set<std::string>{"id-a", "id-p", "id-z", "murvo-drv-a", "murvo-drv-p", "murvo-drv-z"}));
  EXPECT_TRUE(LiveContainers(ctx, *db, "gce")->empty());
}

TEST_P(TransitionTest, LiveHostsOfAProvider) {
  for (auto [id, status] : {std::pair{"a", "active"}, {"p", "provisioning"}, {"z", "suspended"}, {"s", "stopped"},
                            {"f", "failed"}, {"t", "terminated"}}) {
    Put({.ID = id, .Provider = "gce", .Status = status, .HostID = std::string("murvo-") + id});
  }
  // Live, but without a host id, so it must not show up as an empty name.
  Put({.ID = "n", .Provider = "gce", .Status = "active"});
  // Put gives this row the provider "podman", so the query for "gce" must pass it over although it
  // is active.
  Put({.ID = "l", .Status = "active", .HostID = "local-host"});
  auto live = LiveHosts(ctx, *db, "gce");
  ASSERT_TRUE(live) << live.error().What();
  EXPECT_EQ(*live, (std::set<std::string>{"murvo-a", "murvo-p", "murvo-z"}));
}

TEST(Current, OnlyActiveRowsWithAPastStart) {
  Time t0 = Time::FromUnix(1'700'000'000);
  EXPECT_EQ(current(t0.Add(10s), {.Status = "active", .StartedAt = t0}), 10);
  EXPECT_EQ(current(t0.Add(10s), {.Status = "suspended", .StartedAt = t0}), 0);
  EXPECT_EQ(current(t0.Add(10s), {.Status = "active"}), 0);
  // A start equal to now is a span of zero, the edge of the "in the past" rule.
  EXPECT_EQ(current(t0, {.Status = "active", .StartedAt = t0}), 0);
  EXPECT_TRUE(IsFinal("failed"));
  EXPECT_FALSE(IsFinal("suspended"));
}

// The TEST_P cases above run only once the suite is instantiated here.
MURVO_DB_TEST_SUITE(TransitionTest);

}  // namespace
}  // namespace murvo::computeruse
