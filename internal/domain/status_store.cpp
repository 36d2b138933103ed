/*
 * Changes the status of runs, tasks and step attempts, and publishes events for the changes that
 * call for one. A move names its target and the states it may leave; these go into the WHERE
 * clause of the UPDATE, so check and write are one statement and a row that has moved on is left
 * unchanged. MoveRun and MoveTask take the task's turn, commit their transaction and only then
 * publish, still holding the turn. The static ...In methods work on the caller's executor and
 * publish nothing, while the Mirror and Accept methods write without consulting the move rules.
 */
#include "internal/domain/status_store.hpp"

#include <array>
#include <functional>
#include <mutex>

#include "internal/domain/run_records.hpp"
#include "internal/domain/task_records.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::domain {

namespace {

using namespace std::string_view_literals;

// The table of a run's moves: where each goes and what it may leave.
constexpr std::array kFromPending = {"pending"sv};
constexpr std::array kFromPaused = {"paused"sv};
constexpr std::array kFromRunning = {"running"sv};
// Differs from kFromUnfinished only by lacking "paused", so pausing a paused run changes no row.
constexpr std::array kFromActive = {"pending"sv, "running"sv, "planning"sv};
constexpr std::array kFromUnfinished = {"pending"sv, "running"sv, "planning"sv, "paused"sv};
// Adds "failed", so Stop can cancel a failed run where Cancel cannot. "completed" and "cancelled"
// stand in none of these lists, so no run move leaves them.
constexpr std::array kFromStoppable = {"pending"sv, "running"sv, "planning"sv, "paused"sv, "failed"sv};

// Holds views only; they stay valid because they point at string literals and at the constexpr
// arrays above.
struct RunRule {
  std::string_view to;
  std::span<const std::string_view> from;
};

// Wake and Requeue both leave "paused" but end in "running" and "pending"; Pause and Hold both end
// in "paused", but Hold accepts only a running run.
RunRule ruleOf(RunMove m) {
  switch (m) {
    case RunMove::Start: return {"running", kFromPending};
    case RunMove::Wake: return {"running", kFromPaused};
    case RunMove::Requeue: return {"pending", kFromPaused};
    case RunMove::Pause: return {"paused", kFromActive};
    case RunMove::Hold: return {"paused", kFromRunning};
    case RunMove::Stop: return {"cancelled", kFromStoppable};
    case RunMove::Cancel: return {"cancelled", kFromUnfinished};
    case RunMove::Complete: return {"completed", kFromUnfinished};
    case RunMove::Fail: return {"failed", kFromUnfinished};
    case RunMove::Interrupt: return {"pending", kFromRunning};
    case RunMove::Replace: return {"cancelled", kFromPaused};
  }
  return {"", {}};
}

// " AND status IN (?, ?)" with its parameters appended.
std::string statusIn(std::span<const std::string_view> from, orm::Params& params, std::string_view column = "status") {
  // The list must not be empty, as "IN ()" is not valid SQL on Postgres; MoveTaskIn skips the call
  // for an empty list. Parameters are positional, so this clause has to be appended to the SQL in
  // the same order as its values to params.
  std::string out = " AND " + std::string(column) + " IN (" + orm::Placeholders(from.size()) + ")";
  for (auto s : from) params.emplace_back(std::string(s));
  return out;
}

std::string statusIn(const std::vector<std::string>& from, orm::Params& params, std::string_view column = "status") {
  std::vector<std::string_view> v(from.begin(), from.end());
  return statusIn(std::span<const std::string_view>(v), params, column);
}

base::Result<std::string> statusOf(const base::Context& ctx, orm::Executor& ex, std::string_view table,
                                   const std::string& id) {
  auto s = ex.ScanValue<std::string>(ctx, "SELECT status FROM " + orm::QuoteIdent(table) + " WHERE id = ?", {id});
  if (!s) return std::unexpected(s.error());
  // An empty string means there is no such row, which is how callers tell a missing id from a
  // refused move.
  return s->value_or("");
}

// The task row locked until the transaction ends, so that a run's move and
// its task's take turns with the task routes, which lock the task first.
base::Result<std::optional<Task>> lockTask(const base::Context& ctx, orm::Tx& tx, const std::string& taskID) {
  // SQLite has no FOR UPDATE, so the row lock is taken on Postgres alone. The task is read
  // afterwards, so that the read comes after any wait for the lock.
  if (tx.dialect() == orm::Dialect::Postgres) {
    auto r = tx.ScanColumn<std::string>(ctx, "SELECT id FROM tasks WHERE id = ? FOR UPDATE", {taskID});
    if (!r) return std::unexpected(r.error());
  }
  return tx.Get<Task>(ctx, {taskID});
}

// Moves of one task and its runs take turns from the transaction to the end
// of their events, so the events are published in the order the moves were
// committed (two threads could otherwise publish them the other way round).
// Striped by task id: moves of other tasks do not wait.
std::mutex& turnOf(const std::string& taskID) {
  static std::array<std::mutex, 64> stripes;
  // Two tasks may share one of the 64 stripes and then wait for each other, which costs time but
  // not correctness. The mutex is not recursive: code that holds a turn, the publisher included,
  // must not start another MoveRun or MoveTask on the same thread.
  return stripes[std::hash<std::string>{}(taskID) % stripes.size()];
}

}  // namespace

std::string_view RunMoveTo(RunMove m) { return ruleOf(m).to; }
std::span<const std::string_view> RunMoveFrom(RunMove m) { return ruleOf(m).from; }

StatusStore::StatusStore(std::shared_ptr<orm::DB> db, Publisher publish)
    : db_(std::move(db)), publish_(std::move(publish)) {}

void StatusStore::publish(const std::string& org, const std::string& type, const nlohmann::json& payload) const {
  // Without a publisher or an organisation the event is dropped silently; the status change
  // stands.
  if (publish_ && !org.empty()) publish_(org, type, payload);
}

// Returns the runs newest first, with the id breaking ties. The lock lasts until the caller's
// transaction ends, so the caller should act on the list within it. The states in the SQL repeat
// kFromUnfinished, and the two have to change together.
base::Result<std::vector<Run>> StatusStore::LockUnfinishedRuns(const base::Context& ctx, orm::Tx& tx,
                                                               const std::string& taskID) {
  static constexpr std::string_view kUnfinished =
      "WHERE task_id = ? AND status IN ('pending', 'running', 'planning', 'paused') ORDER BY created_at DESC, id DESC";
  if (auto t = lockTask(ctx, tx, taskID); !t) return std::unexpected(t.error());
  return tx.Select<Run>(ctx, kUnfinished, {taskID});
}

// Of two callers making the same move at once, one changes the row and the other gets moved =
// false with the status it found. Takes no lock on the task and publishes nothing, so both are
// left to the caller.
base::Result<Moved> StatusStore::MoveRunIn(const base::Context& ctx, orm::Executor& ex, RunMove move,
                                           const std::string& runID) {
  const RunRule rule = ruleOf(move);
  orm::Params params{runID};
  const std::string clause = "WHERE id = ?" + statusIn(rule.from, params);
  auto n = ex.UpdateColumns<Run>(ctx, {{"status", std::string(rule.to)}}, clause, params);
  if (!n) return std::unexpected(n.error());
  Moved m{.moved = *n > 0};
  if (!m.moved) {
    auto found = statusOf(ctx, ex, "runs", runID);
    if (!found) return std::unexpected(found.error());
    m.found = *found;
  }
  return m;
}

base::Result<Moved> StatusStore::MoveRun(const base::Context& ctx, const RunChange& ch) const {
  const RunRule rule = ruleOf(ch.move);
  // A run's task never changes, so its turn can be taken before the move.
  auto owner = db_->ScanValue<std::string>(ctx, "SELECT task_id FROM runs WHERE id = ?", {ch.runID});
  if (!owner) return std::unexpected(owner.error());
  // No run with this id: moved is false and found is empty, which is not an error.
  if (!*owner) return Moved{};
  std::lock_guard turn(turnOf(**owner));
  Moved m;
  bool reached = false;  // moved, or (Start) already running
  std::optional<Run> run;
  std::optional<Task> task;
  auto st = db_->Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
    auto r = tx.Get<Run>(ctx, {ch.runID});
    if (!r) return base::Fail(r.error());
    if (!*r) return base::Ok();  // no such run: found stays empty
    // The run was read only to learn its task. Its status is not trusted from that read; the
    // UPDATE below checks it again.
    if (ch.taskStatus) {
      auto t = lockTask(ctx, tx, (*r)->TaskID);
      if (!t) return base::Fail(t.error());
      task = *t;
    }
    orm::Params params{ch.runID};
    const std::string clause = "WHERE id = ?" + statusIn(rule.from, params);
    orm::Assignments set{{"status", std::string(rule.to)}};
    if (ch.pauseReason) set.emplace_back("pause_reason", *ch.pauseReason);
    auto n = tx.UpdateColumns<Run>(ctx, set, clause, params);
    if (!n) return base::Fail(n.error());
    m.moved = *n > 0;
    // Read again after the UPDATE, so that the event carries the stored pause reason and a refused
    // move reports the current status.
    auto now = tx.Get<Run>(ctx, {ch.runID});
    if (!now) return base::Fail(now.error());
    run = *now;
    if (!m.moved) m.found = run ? run->Status : "";
    // Example: Start on a run that is already "running" changes 0 rows and sets found to
    // "running". With alreadyThereCounts the task is still updated and the events go out, though
    // moved stays false.
    reached = m.moved || (ch.alreadyThereCounts && run && run->Status == rule.to);
    if (reached && ch.taskStatus && task) {
      // Taken from the locked row before the write below, as the event needs the status the task
      // is leaving.
      m.prevTask = task->Status;
      auto tn = tx.UpdateColumns<Task>(ctx, {{"status", *ch.taskStatus}}, "WHERE id = ?", {task->ID});
      if (!tn) return base::Fail(tn.error());
    }
    return base::Ok();
  });
  if (!st) return std::unexpected(st.error());
  if (!reached || !run) return m;
  // Without a task status to set, the task was not loaded, yet the event needs its title and
  // organisation. If this read fails the event is skipped and the move still counts as done, since
  // it is already committed.
  if (!task) {
    if (auto t = db_->Get<Task>(ctx, {run->TaskID}); t && *t) task = **t;
  }
  if (!task) return m;
  if (ch.taskStatus) {
    nlohmann::json p = {{"task_id", task->ID}, {"title", task->Title}, {"status", *ch.taskStatus}};
    if (!m.prevTask.empty()) p["prev_status"] = m.prevTask;
    publish(task->OrgID, "task.status", p);
  }
  if (ch.announceRun) {
    nlohmann::json p = {
        {"run_id", run->ID}, {"task_id", task->ID}, {"task_title", task->Title}, {"status", std::string(rule.to)}};
    if (ch.reasonInEvent && !run->PauseReason.empty()) p["pause_reason"] = run->PauseReason;
    // Copied last, so an extra key that repeats one above replaces it.
    for (auto it = ch.eventExtra.begin(); it != ch.eventExtra.end(); ++it) p[it.key()] = it.value();
    publish(task->OrgID, "run.status", p);
  }
  return m;
}

// Moves every run that is in an allowed state and also matches andClause, and returns how many
// rows changed. andClause is pasted into the SQL as it stands, so it must be empty or begin with
// AND, and values belong in params.
base::Result<int64_t> StatusStore::MoveRunsIn(const base::Context& ctx, orm::Executor& ex, RunMove move,
                                              std::string_view andClause, const orm::Params& params) {
  const RunRule rule = ruleOf(move);
  orm::Params p;
  std::string clause = "WHERE 1 = 1" + statusIn(rule.from, p);
  clause += " ";
  clause += andClause;
  // The status values come first because their placeholders stand before those of andClause.
  p.insert(p.end(), params.begin(), params.end());
  return ex.UpdateColumns<Run>(ctx, {{"status", std::string(rule.to)}}, clause, p);
}

base::Result<int64_t> StatusStore::MoveRuns(const base::Context& ctx, RunMove move, std::string_view andClause,
                                            const orm::Params& params) const {
  return MoveRunsIn(ctx, *db_, move, andClause, params);
}

// An empty from allows any current status. With a runID the move also needs that run to exist, in
// one of runStatuses if these are given, all tested within the same UPDATE.
base::Result<Moved> StatusStore::MoveTaskIn(const base::Context& ctx, orm::Executor& ex, const TaskChange& ch) {
  orm::Params params{ch.taskID};
  std::string clause = "WHERE id = ?";
  if (!ch.from.empty()) clause += statusIn(ch.from, params);
  if (!ch.runID.empty()) {
    orm::Params rp{ch.runID};
    const std::string runIn = ch.runStatuses.empty() ? "" : statusIn(ch.runStatuses, rp);
    clause += " AND EXISTS (SELECT 1 FROM runs WHERE id = ?" + runIn + ")";
    // Follows the order of the placeholders: with from {"running"} and runStatuses {"completed"}
    // the list is taskID, "running", runID, "completed".
    params.insert(params.end(), rp.begin(), rp.end());
  }
  orm::Assignments set{{"status", ch.to}};
  set.insert(set.end(), ch.also.begin(), ch.also.end());
  auto n = ex.UpdateColumns<Task>(ctx, set, clause, params);
  if (!n) return std::unexpected(n.error());
  Moved m{.moved = *n > 0};
  if (!m.moved) {
    auto found = statusOf(ctx, ex, "tasks", ch.taskID);
    if (!found) return std::unexpected(found.error());
    m.found = *found;
  }
  return m;
}

base::Result<Moved> StatusStore::MoveTask(const base::Context& ctx, const TaskChange& ch) const {
  std::lock_guard turn(turnOf(ch.taskID));
  Moved m;
  std::optional<Task> before;
  auto st = db_->Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
    auto t = lockTask(ctx, tx, ch.taskID);
    if (!t) return base::Fail(t.error());
    // Kept from before the move, under the lock: it supplies prev_status, the title and the
    // organisation for the event.
    before = *t;
    if (!before) return base::Ok();
    auto r = MoveTaskIn(ctx, tx, ch);
    if (!r) return base::Fail(r.error());
    m = *r;
    if (m.moved) m.prevTask = before->Status;
    return base::Ok();
  });
  if (!st) return std::unexpected(st.error());
  if (m.moved && ch.announce && before) {
    nlohmann::json p = {{"task_id", before->ID}, {"title", before->Title}, {"status", ch.to}};
    if (!m.prevTask.empty()) p["prev_status"] = m.prevTask;
    publish(before->OrgID, "task.status", p);
  }
  return m;
}

namespace {

std::span<const std::string_view> stepFrom(StepMove) { return kFromRunning; }

// The caller names the target of a step move, so it is checked here: End may reach three states,
// the other moves one each. A misfit is refused before the database is touched.
bool stepTargetFits(StepMove move, const std::string& to) {
  switch (move) {
    case StepMove::End: return to == "completed" || to == "blocked" || to == "failed";
    case StepMove::Restart: return to == "pending";
    case StepMove::Supersede:
    case StepMove::Interrupt: return to == "failed";
  }
  return false;
}

}  // namespace

// Every step move leaves "running" only, so an attempt that has already ended keeps its status,
// and the columns in also are not written either.
base::Result<Moved> StatusStore::MoveStepRun(const base::Context& ctx, StepMove move, const std::string& stepRunID,
                                             const std::string& to, orm::Assignments also) const {
  if (!stepTargetFits(move, to)) return base::Failf("a step attempt does not move to {}", base::Quote(to));
  orm::Params params{stepRunID};
  const std::string clause = "WHERE id = ?" + statusIn(stepFrom(move), params);
  orm::Assignments set{{"status", to}};
  set.insert(set.end(), also.begin(), also.end());
  auto n = db_->UpdateColumns<StepRun>(ctx, set, clause, params);
  if (!n) return std::unexpected(n.error());
  Moved m{.moved = *n > 0};
  if (!m.moved) {
    auto found = statusOf(ctx, *db_, "step_runs", stepRunID);
    if (!found) return std::unexpected(found.error());
    m.found = *found;
  }
  return m;
}

// Follows the same rules for andClause and the order of params as MoveRunsIn, and also is applied
// to each attempt that moves.
base::Result<int64_t> StatusStore::MoveStepRuns(const base::Context& ctx, StepMove move, const std::string& to,
                                                orm::Assignments also, std::string_view andClause,
                                                const orm::Params& params) const {
  if (!stepTargetFits(move, to)) return base::Failf("a step attempt does not move to {}", base::Quote(to));
  orm::Params p;
  std::string clause = "WHERE 1 = 1" + statusIn(stepFrom(move), p);
  clause += " ";
  clause += andClause;
  p.insert(p.end(), params.begin(), params.end());
  orm::Assignments set{{"status", to}};
  set.insert(set.end(), also.begin(), also.end());
  return db_->UpdateColumns<StepRun>(ctx, set, clause, p);
}

base::Status StatusStore::MirrorRun(const base::Context& ctx, orm::Tx& tx, Run& run) { return tx.Upsert(ctx, run); }

base::Status StatusStore::MirrorStepRun(const base::Context& ctx, orm::Tx& tx, StepRun& sr) {
  return tx.Upsert(ctx, sr);
}

// Writes whatever status it is given, whatever the task's present one, and sets updated_at by hand
// from the transaction's clock. A result of 0 means no such task.
base::Result<int64_t> StatusStore::MirrorTaskStatus(const base::Context& ctx, orm::Tx& tx, const std::string& taskID,
                                                    const std::string& status) {
  return tx.UpdateColumns<Task>(ctx, {{"status", status}, {"updated_at", tx.Now()}}, "WHERE id = ?", {taskID});
}

base::Status StatusStore::AcceptRun(const base::Context& ctx, orm::Tx& tx, Run& run) { return tx.Upsert(ctx, run); }

base::Status StatusStore::AcceptTask(const base::Context& ctx, orm::Tx& tx, Task& task) {
  return tx.Upsert(ctx, task);
}

}  // namespace murvo::domain
