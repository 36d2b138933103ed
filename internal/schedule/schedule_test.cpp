#include "internal/schedule/schedule.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <latch>
#include <thread>

#include "internal/domain/migrate.hpp"
#include "internal/domain/status_store.hpp"
#include "pkg/base/random.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::schedule {
namespace {

using base::Time;

// A UTC instant from its calendar parts.
Time UTC(int y, int mo, int d, int h, int mi) {
  std::chrono::sys_days day = std::chrono::year(y) / mo / d;
  return Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(day + std::chrono::hours(h) +
                                                                      std::chrono::minutes(mi)));
}

TEST(NextAfter, DailyAndWeeklyInBerlinAcrossDaylightSaving) {
  Recurrence daily{.kind = "daily", .time = "09:00", .timezone = "Europe/Berlin"};
  struct Case {
    const char* name;
    Recurrence r;
    Time from;
    Time want;
  } cases[] = {
      // Winter: Berlin is UTC+1.
      {"a minute before", daily, UTC(2026, 1, 15, 7, 59), UTC(2026, 1, 15, 8, 0)},
      {"exactly at it", daily, UTC(2026, 1, 15, 8, 0), UTC(2026, 1, 16, 8, 0)},
      // Clocks go forward on 29 March 2026: 09:00 is 07:00 UTC from then on.
      {"over the spring change", daily, UTC(2026, 3, 28, 9, 0), UTC(2026, 3, 29, 7, 0)},
      // And back on 25 October 2026.
      {"over the autumn change", daily, UTC(2026, 10, 24, 8, 0), UTC(2026, 10, 25, 8, 0)},
      // Mondays at 18:30; asked on Monday 16 March 2026 at 19:00 Berlin time.
      {"weekly, later that Monday", {.kind = "weekly", .time = "18:30", .timezone = "Europe/Berlin", .weekdays = {1}},
       UTC(2026, 3, 16, 18, 0), UTC(2026, 3, 23, 17, 30)},
      // Sundays at 09:00, asked the Saturday before the spring change.
      {"weekly over the spring change", {.kind = "Weekly", .time = "9:00", .timezone = "Europe/Berlin", .weekdays = {0}},
       UTC(2026, 3, 28, 12, 0), UTC(2026, 3, 29, 7, 0)},
      {"7:05 is five past seven", {.kind = "daily", .time = " 7:05 ", .timezone = "UTC"}, UTC(2026, 1, 1, 8, 0),
       UTC(2026, 1, 2, 7, 5)},
  };
  for (const auto& c : cases) {
    auto got = NextAfter(c.r, c.from);
    ASSERT_TRUE(got) << c.name << ": " << got.error().What();
    EXPECT_EQ(base::FormatRFC3339Nano(*got), base::FormatRFC3339Nano(c.want)) << c.name;
  }
}

TEST(NextAfter, Refusals) {
  struct Case {
    Recurrence r;
    const char* want;
  } cases[] = {
      {{.kind = "none"}, "task is not recurring"},
      {{.kind = "weekly", .time = "09:00", .timezone = "UTC", .weekdays = {7, -1}},
       "weekly recurrence needs at least one weekday"},
      {{.kind = "weekly", .time = "09:00", .timezone = "UTC"}, "weekly recurrence needs at least one weekday"},
      {{.kind = "daily", .time = "24:00", .timezone = "UTC"}, "time must be HH:MM, got \"24:00\""},
      {{.kind = "daily", .time = "7:60", .timezone = "UTC"}, "time must be HH:MM, got \"7:60\""},
      {{.kind = "daily", .time = "noon", .timezone = "UTC"}, "time must be HH:MM, got \"noon\""},
      {{.kind = "daily", .time = "09:00", .timezone = "Mars/Olympus"}, "unknown timezone \"Mars/Olympus\""},
  };
  for (const auto& c : cases) {
    auto got = NextAfter(c.r, UTC(2026, 1, 1, 0, 0));
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().What(), c.want);
  }
}

TEST(NextAfter, LocalMeansTheServersZone) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  auto got = NextAfter({.kind = "daily", .time = "09:00", .timezone = "Local"}, UTC(2026, 1, 1, 1, 0));
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(base::FormatRFC3339Nano(*got), base::FormatRFC3339Nano(UTC(2026, 1, 2, 0, 0)));
}

TEST(Apply, EachForm) {
  domain::Task t;
  const Time now = UTC(2026, 1, 15, 7, 0);
  ASSERT_TRUE(Apply(t, {.kind = "weekly", .time = "09:00", .timezone = "Europe/Berlin", .weekdays = {4}}, now));
  EXPECT_TRUE(t.RecurrenceEnabled);
  EXPECT_EQ(t.NextRunAt, UTC(2026, 1, 15, 8, 0));  // a Thursday
  EXPECT_EQ(t.Recurrence.dump(), R"({"kind":"weekly","time":"09:00","timezone":"Europe/Berlin","weekdays":[4]})");

  // A failing recurrence leaves the task as it was.
  domain::Task before = t;
  auto bad = Apply(t, {.kind = "daily", .time = "25:00"}, now);
  ASSERT_FALSE(bad);
  EXPECT_EQ(t.Recurrence, before.Recurrence);
  EXPECT_EQ(t.NextRunAt, before.NextRunAt);

  // Only the exact kinds count: "Daily" switches the schedule off.
  ASSERT_TRUE(Apply(t, {.kind = "Daily", .time = "09:00"}, now));
  EXPECT_FALSE(t.RecurrenceEnabled);
  EXPECT_FALSE(t.NextRunAt.has_value());
  EXPECT_EQ(t.Recurrence.dump(), R"({"kind":"none","time":"","timezone":""})");
}

class TickerTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    queue = std::make_shared<workq::Queue>(db);
    ticker = std::make_unique<Ticker>(db, queue, nullptr);
    ticker->now = [this] { return now; };
  }
  // A due daily task at 09:00 UTC with an approved plan of ceiling 500000.
  domain::Task Due(const std::string& id, bool plan = true) {
    domain::Task t{.ID = id, .OrgID = "o", .Title = id, .Status = "review", .CreatedBy = "u"};
    EXPECT_TRUE(Apply(t, {.kind = "daily", .time = "09:00", .timezone = "UTC"}, now.Add(-std::chrono::hours(25))));
    EXPECT_TRUE(db->Insert(ctx, t));
    if (plan) {
      domain::Plan p1{.ID = id + "-p1", .TaskID = id, .Version = 1, .Status = "approved", .Ceiling = 100};
      domain::Plan p2{.ID = id + "-p2", .TaskID = id, .Version = 2, .Status = "approved", .Ceiling = 500000};
      domain::Plan p3{.ID = id + "-p3", .TaskID = id, .Version = 3, .Status = "proposed", .Ceiling = 7};
      EXPECT_TRUE(db->Insert(ctx, p1));
      EXPECT_TRUE(db->Insert(ctx, p2));
      EXPECT_TRUE(db->Insert(ctx, p3));
    }
    return t;
  }
  std::vector<domain::Run> Runs(const std::string& task) {
    return db->Select<domain::Run>(ctx, "WHERE task_id = ? ORDER BY created_at", {task}).value();
  }
  domain::Task Reload(const std::string& id) { return db->Get<domain::Task>(ctx, {id}).value().value(); }

  Time now = UTC(2026, 1, 15, 12, 0);
  std::shared_ptr<workq::Queue> queue;
  std::unique_ptr<Ticker> ticker;
};

TEST_P(TickerTest, FireStartsDueTasksOnceAndMovesThemOn) {
  Due("fresh");
  Due("busy");
  domain::Run running{.ID = "busy-r", .TaskID = "busy", .PlanID = "busy-p2", .Status = "running"};
  ASSERT_TRUE(db->Insert(ctx, running));
  // A paused run still holds its computers and drive: no run beside it either.
  Due("held");
  domain::Run paused{.ID = "held-r", .TaskID = "held", .PlanID = "held-p2", .Status = "paused"};
  ASSERT_TRUE(db->Insert(ctx, paused));
  Due("planless", false);
  Due("ceiling");
  domain::Run older{.ID = "ceiling-r", .TaskID = "ceiling", .PlanID = "ceiling-p2", .Status = "completed",
                    .Ceiling = 800000};
  ASSERT_TRUE(db->Insert(ctx, older));
  // A stored recurrence that no longer yields an occurrence switches off.
  domain::Task broken = Due("broken");
  broken.Recurrence["timezone"] = "Nowhere/Else";
  ASSERT_TRUE(db->Update(ctx, broken));
  // Not due yet.
  domain::Task later{.ID = "later", .OrgID = "o", .Title = "later", .Status = "review"};
  ASSERT_TRUE(Apply(later, {.kind = "daily", .time = "13:00", .timezone = "UTC"}, now));
  ASSERT_TRUE(db->Insert(ctx, later));

  ticker->Fire(ctx);

  // Missed occurrences fire once, then the next one lies in the future.
  const Time tomorrow = UTC(2026, 1, 16, 9, 0);
  auto fresh = Runs("fresh");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].PlanID, "fresh-p2");
  EXPECT_EQ(fresh[0].Ceiling, 500000);
  EXPECT_EQ(fresh[0].Status, "pending");
  EXPECT_EQ(fresh[0].Placement, "local");
  EXPECT_EQ(Reload("fresh").Status, "in_progress");
  EXPECT_EQ(Reload("fresh").NextRunAt, tomorrow);

  EXPECT_EQ(Runs("busy").size(), 1u);
  EXPECT_EQ(Reload("busy").NextRunAt, tomorrow);
  EXPECT_EQ(Reload("busy").Status, "review");
  EXPECT_EQ(Runs("held").size(), 1u);
  EXPECT_EQ(Reload("held").NextRunAt, tomorrow);
  EXPECT_TRUE(Runs("planless").empty());
  EXPECT_EQ(Reload("planless").NextRunAt, tomorrow);
  auto ceiling = Runs("ceiling");
  ASSERT_EQ(ceiling.size(), 2u);
  EXPECT_EQ(ceiling[1].Ceiling, 800000);

  EXPECT_FALSE(Reload("broken").RecurrenceEnabled);
  EXPECT_FALSE(Reload("broken").NextRunAt.has_value());
  EXPECT_TRUE(Runs("later").empty());
  EXPECT_EQ(Reload("later").NextRunAt, UTC(2026, 1, 15, 13, 0));

  // One work item per started run, each naming its run.
  auto items = db->Select<domain::WorkItem>(ctx, "WHERE kind = ?", {"run"}).value();
  std::set<std::string> named;
  for (const auto& i : items) named.insert(nlohmann::json::parse(i.PayloadJSON)["run_id"]);
  EXPECT_EQ(named, (std::set<std::string>{fresh[0].ID, ceiling[1].ID}));

  // A second pass at the same time finds nothing due.
  ticker->Fire(ctx);
  EXPECT_EQ(Runs("fresh").size(), 1u);
}

// A run is made with its work item or not at all: when the item cannot be
// stored, neither is the run, the task is not advanced, and the next pass
// starts the run.
TEST_P(TickerTest, NothingLeftWhenTheRunCannotBeQueued) {
  Due("t");
  ASSERT_TRUE(db->Exec(ctx, "ALTER TABLE work_items RENAME TO work_items_away"));
  ticker->Fire(ctx);
  ASSERT_TRUE(db->Exec(ctx, "ALTER TABLE work_items_away RENAME TO work_items"));
  EXPECT_TRUE(Runs("t").empty());
  EXPECT_EQ(Reload("t").NextRunAt, UTC(2026, 1, 15, 9, 0)) << "not advanced";
  EXPECT_EQ(Reload("t").Status, "review");
  ticker->Fire(ctx);
  auto runs = Runs("t");
  ASSERT_EQ(runs.size(), 1u);
  auto items = db->Count<domain::WorkItem>(ctx, "WHERE kind = 'run'");
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, 1);
  EXPECT_EQ(Reload("t").NextRunAt, UTC(2026, 1, 16, 9, 0));
}

// Passes of two tickers on two handles of one database (two servers) racing
// a writer that makes a run of the task under the same rule: one run.
TEST_P(TickerTest, RacingPassesMakeOneRun) {
  auto other = orm::testdb::Reopen(backend(), dsn);
  ASSERT_TRUE(other) << other.error().What();
  for (int round = 0; round < 10; ++round) {
    const std::string id = "race-" + std::to_string(round);
    Due(id);
    Ticker second(*other, queue, nullptr);
    second.now = [this] { return now; };
    std::latch go(3);
    std::jthread a([&] {
      go.arrive_and_wait();
      ticker->Fire(ctx);
    });
    std::jthread b([&] {
      go.arrive_and_wait();
      second.Fire(ctx);
    });
    std::jthread c([&] {
      go.arrive_and_wait();
      auto st = (*other)->Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
        auto live = domain::StatusStore::LockUnfinishedRuns(ctx, tx, id);
        if (!live) return base::Fail(live.error());
        if (!live->empty()) return base::Ok();
        domain::Run r{.ID = base::NewUUID(), .TaskID = id, .PlanID = id + "-p2", .Status = "pending"};
        return tx.Insert(ctx, r);
      });
      EXPECT_TRUE(st) << st.error().What();
    });
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(Runs(id).size(), 1u) << id;
  }
}

MURVO_DB_TEST_SUITE(TickerTest);

}  // namespace
}  // namespace murvo::schedule
