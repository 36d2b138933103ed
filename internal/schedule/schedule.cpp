/*
 * Works out when a recurring task runs next and starts the runs that have come due. Apply checks a
 * rule through NextAfter and sets the schedule on a task in memory. Ticker then polls the database
 * from one thread: Fire selects the tasks whose next_run_at has passed, and fireOne creates a run
 * and its work item and moves next_run_at on, in one transaction. NextAfter is the one place where
 * times are computed, so both sides agree on zones and weekdays.
 */
#include "internal/schedule/schedule.hpp"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/domain/status_store.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"

namespace murvo::schedule {

namespace {

// The parameter is unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 can be as plain char.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

base::Result<cctz::time_zone> loadTZ(std::string_view name) {
  std::string n(base::TrimSpace(name));
  // An empty name or "local" in any case means the zone of the machine, so the same rule can give
  // different times on servers set up differently.
  if (n.empty() || lower(n) == "local") return cctz::local_time_zone();
  cctz::time_zone tz;
  if (!cctz::load_time_zone(n, &tz)) return base::Failf("unknown timezone {}", base::Quote(n));
  return tz;
}

struct clock {
  int hour = 0, minute = 0;
};

// A decimal integer, a colon and a decimal integer at the start of the text.
base::Result<clock> parseClock(std::string_view text) {
  std::string t(base::TrimSpace(text));
  auto bad = [&] { return base::Failf("time must be HH:MM, got {}", base::Quote(t)); };
  size_t i = 0;
  // Reads digits from the shared position i and reports whether there was one. Stopping after 9
  // keeps the value at 999999999 or less, which fits an int. Single digits pass: "9:5" gives hour
  // 9 and minute 5.
  auto number = [&](int& out) {
    size_t start = i;
    long v = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])) && i - start < 9) v = v * 10 + (t[i++] - '0');
    out = static_cast<int>(v);
    return i > start;
  };
  clock c;
  if (!number(c.hour) || i >= t.size() || t[i] != ':') return bad();
  i++;
  if (!number(c.minute)) return bad();
  if (c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59) return bad();
  return c;
}

std::chrono::system_clock::time_point toPoint(const base::Time& t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.point());
}
base::Time fromPoint(std::chrono::system_clock::time_point p) {
  return base::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(p));
}

}  // namespace

void to_json(nlohmann::json& j, const Recurrence& r) {
  j = nlohmann::json{{"kind", r.kind}, {"time", r.time}, {"timezone", r.timezone}};
  // Left out when empty; from_json reads a missing list as empty, so nothing is lost on the way
  // back.
  if (!r.weekdays.empty()) j["weekdays"] = r.weekdays;
}

void from_json(const nlohmann::json& j, Recurrence& r) {
  // Reset first, so a field that is missing or has the wrong type keeps its default and nothing
  // remains from an earlier value.
  r = {};
  if (!j.is_object()) return;
  if (auto it = j.find("kind"); it != j.end() && it->is_string()) r.kind = *it;
  if (auto it = j.find("time"); it != j.end() && it->is_string()) r.time = *it;
  if (auto it = j.find("timezone"); it != j.end() && it->is_string()) r.timezone = *it;
  if (auto it = j.find("weekdays"); it != j.end() && it->is_array()) {
    for (const auto& d : *it) {
      if (d.is_number_integer()) r.weekdays.push_back(d.get<int>());
    }
  }
}

bool Active(const Recurrence& r) {
  std::string k = lower(base::TrimSpace(r.kind));
  return k == "daily" || k == "weekly";
}

// The first occurrence strictly after from. It fails for a rule that is not recurring, an unknown
// zone, a bad time, or a weekly rule without a valid weekday.
base::Result<base::Time> NextAfter(const Recurrence& r, const base::Time& from) {
  if (!Active(r)) return base::Failf("task is not recurring");
  auto tz = loadTZ(r.timezone);
  if (!tz) return base::Fail(tz.error());
  auto clk = parseClock(r.time);
  if (!clk) return base::Fail(clk.error());
  const auto fromPt = toPoint(from);
  // The calendar day is taken in the rule's zone: 23:30 UTC on 1 March is already 2 March in
  // Tokyo.
  cctz::civil_day day(cctz::convert(std::chrono::time_point_cast<cctz::seconds>(fromPt), *tz));
  // Each day is converted anew instead of adding 24 hours, so the wall-clock time holds across
  // daylight saving changes. A time skipped by a change becomes the moment of the change, and a
  // repeated one its first pass.
  auto at = [&](cctz::civil_day d) {
    return cctz::convert(cctz::civil_second(d.year(), d.month(), d.day(), clk->hour, clk->minute, 0), *tz);
  };
  // Equality counts as past. A rule for 09:00 asked at exactly 09:00 gives tomorrow; otherwise
  // fireOne could set the same time again.
  if (at(day) <= fromPt) day += 1;
  if (lower(base::TrimSpace(r.kind)) == "daily") return fromPoint(at(day));
  std::set<int> days;
  for (int d : r.weekdays) {
    if (d >= 0 && d <= 6) days.insert(d);
  }
  if (days.empty()) return base::Failf("weekly recurrence needs at least one weekday");
  for (int i = 0; i < 8; i++) {
    cctz::civil_day d = day + i;
    // cctz counts Monday first; 0 is Sunday here.
    int wd = (static_cast<int>(cctz::get_weekday(d)) + 1) % 7;
    // For weekday 3 at 09:00, asked on a Wednesday at 10:00, day is already Thursday and i = 6
    // reaches the next Wednesday.
    if (days.contains(wd)) return fromPoint(at(d));
  }
  return base::Failf("no matching weekday");
}

// The next time is computed before the task is touched, so a rule that fails leaves it unchanged.
// Nothing is saved here.
base::Status Apply(domain::Task& task, const Recurrence& r, const base::Time& from) {
  if (r.kind == "daily" || r.kind == "weekly") {
    auto next = NextAfter(r, from);
    if (!next) return base::Fail(next.error());
    task.Recurrence = r;
    task.RecurrenceEnabled = true;
    task.NextRunAt = *next;
    return base::Ok();
  }
  task.Recurrence = Recurrence{.kind = "none"};
  task.RecurrenceEnabled = false;
  task.NextRunAt.reset();
  return base::Ok();
}

// ---- Ticker ----

Ticker::Ticker(std::shared_ptr<orm::DB> db, std::shared_ptr<workq::Queue> queue, logger::LoggerPtr logger)
    : db_(std::move(db)), queue_(std::move(queue)), logger_(logger ? std::move(logger) : logger::Discard()) {}

// Destroying the thread member joins it, and loop watches only its context, so that context must
// be done first or this blocks.
Ticker::~Ticker() = default;

void Ticker::Start(const base::Context& ctx) {
  thread_ = std::jthread([this, ctx] { loop(ctx); });
}

void Ticker::loop(const base::Context& ctx) {
  // One pass at once, so tasks that came due while the server was down don't wait for the first
  // interval.
  Fire(ctx);
  while (!ctx.WaitFor(every)) Fire(ctx);
}

void Ticker::Fire(const base::Context& ctx) {
  if (!db_) return;
  // One time for the whole pass, used both to select tasks and to compute their next occurrence.
  const base::Time t = now();
  auto due = db_->Select<domain::Task>(
      ctx, "WHERE recurrence_enabled = ? AND next_run_at IS NOT NULL AND next_run_at <= ?",
      {true, orm::StoredTime(t)});
  if (!due) {
    logger_->Error("list due tasks", {{"error", due.error()}});
    return;
  }
  for (const auto& task : *due) fireOne(ctx, task, t);
}

void Ticker::fireOne(const base::Context& ctx, const domain::Task& task, const base::Time& t) {
  Recurrence r = task.Recurrence.get<Recurrence>();
  // Counted from now and not from the missed time, so a daily task that was overdue by three days
  // gets one run, not three.
  auto next = NextAfter(r, t);
  if (!next) {
    logger_->Warn("advance schedule", {{"error", next.error()}, {"task_id", task.ID}});
    // Ignored when it fails: the next pass tries again.
    if (auto n = db_->UpdateColumns<domain::Task>(ctx, {{"next_run_at", nullptr}, {"recurrence_enabled", false}},
                                                  "WHERE id = ?", {task.ID});
        !n)
      logger_->Warn("schedule not switched off", {{"error", n.error()}, {"task_id", task.ID}});
    return;
  }
  // Decided and written in one transaction under the task's lock, the rule
  // of every path that makes a run of a task: a start, a restart or another
  // server's ticker racing this pass finds the run made here, or this pass
  // finds theirs. Whatever fails leaves nothing (no run without its work
  // item) and the task not advanced, so the next pass tries again.
  domain::Run run;
  // Tells a run that was made from an occurrence that was only skipped; both commit without an
  // error.
  bool started = false;
  const char* failed = "schedule not advanced";
  auto done = db_->Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
    auto advance = [&]() -> base::Status {
      auto n = tx.UpdateColumns<domain::Task>(ctx, {{"next_run_at", *next}}, "WHERE id = ?", {task.ID});
      if (!n) return base::Fail(n.error());
      return base::Ok();
    };
    // An occurrence never starts a second run beside an unfinished one; a
    // paused run is unfinished too, as it still holds its computers and drive.
    auto unfinished = domain::StatusStore::LockUnfinishedRuns(ctx, tx, task.ID);
    if (!unfinished) {
      failed = "unfinished runs not read";
      return base::Fail(unfinished.error());
    }
    // The occurrence is dropped, not postponed: next_run_at moves on and no run is made.
    if (!unfinished->empty()) return advance();
    auto plan = tx.SelectOne<domain::Plan>(ctx, "WHERE task_id = ? AND status = ? ORDER BY version DESC",
                                           {task.ID, "approved"});
    if (!plan) {
      failed = "approved plan not read";
      return base::Fail(plan.error());
    }
    if (!*plan) return advance();
    int64_t ceiling = (*plan)->Ceiling;
    auto newest = tx.SelectOne<domain::Run>(ctx, "WHERE task_id = ? ORDER BY created_at DESC, id DESC", {task.ID});
    if (!newest) {
      failed = "create scheduled run";
      return base::Fail(newest.error());
    }
    // The latest run's ceiling wins over the plan's: with 10 in the plan and 25 in that run, the
    // new run gets 25.
    if (*newest) ceiling = (*newest)->Ceiling;
    run = domain::Run{.ID = base::NewUUID(), .TaskID = task.ID, .PlanID = (*plan)->ID, .Status = "pending",
                      .Ceiling = ceiling};
    if (auto st = tx.Insert(ctx, run); !st) {
      failed = "create scheduled run";
      return st;
    }
    // A queue bound to the transaction, so the work item is committed or rolled back together with
    // the run.
    workq::Queue items(tx);
    if (auto st = items.Enqueue(ctx, "run", {{"run_id", run.ID}}); !st) {
      failed = "queue scheduled run";
      return st;
    }
    auto m = domain::StatusStore::MoveTaskIn(ctx, tx, {.taskID = task.ID, .to = "in_progress"});
    if (!m) {
      failed = "scheduled task status not recorded";
      return base::Fail(m.error());
    }
    if (auto st = advance(); !st) return st;
    started = true;
    return base::Ok();
  });
  if (!done) {
    logger_->Error(failed, {{"error", done.error()}, {"task_id", task.ID}, {"run_id", run.ID}});
    return;
  }
  if (!started) return;
  // Only after the commit, as a worker woken earlier could not see the item yet.
  if (queue_) queue_->Notify();
  logger_->Info("scheduled run started", {{"task_id", task.ID}, {"run_id", run.ID}, {"next", base::FormatRFC3339Nano(*next)}});
}

}  // namespace murvo::schedule
