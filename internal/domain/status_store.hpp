#pragma once
// The one place that moves the status of a run, of a step attempt and of a
// task. Every move is one conditional update that names the statuses the row
// may be in ("UPDATE runs SET status = ? WHERE id = ? AND status IN (...)"),
// so two writers that race, the engine finishing a run while a person pauses
// or stops it, cannot both win: the loser learns the status it found and
// changes nothing. A run and its task move together in one transaction, and
// the events of a move ("task.status", then "run.status") are published here,
// after the commit and only when the row moved.
//
//   domain::StatusStore statuses(db, publish);
//   auto m = statuses.MoveRun(ctx, {.move = domain::RunMove::Pause, .runID = id, .taskStatus = "paused"});
//   if (!m) ...                        // the database failed
//   else if (!m->moved) 409 with m->found
//
// No other file writes a status column of these tables (scripts/check-status-writes).
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/run_records.hpp"
#include "internal/domain/task_records.hpp"
#include "pkg/base/result.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::domain {

// What a move did.
struct Moved {
  bool moved = false;
  // The status the row had when the move did not apply; empty when there is no such row.
  std::string found;
  // The task's status before the move (when a task moved along), for "prev_status".
  std::string prevTask;
};

// The moves of a run. Each names its target and the statuses it leaves
// (RunMoveFrom); a run that has ended ("completed", and "cancelled" for
// every move but a mirror) is never moved again by the engine or a person.
enum class RunMove {
  Start,      // pending → running: the engine takes the run up
  Wake,       // paused → running: the person resumes the run with its computers
  Requeue,    // paused → pending: the person resumes, or raises the cap
  Pause,      // pending, running, planning → paused: the person pauses
  Hold,       // running → paused with a reason: a budget, the model or the cloud token
  Stop,       // anything but completed, cancelled → cancelled: the person stops, a stop directive
  Cancel,     // pending, running, planning, paused → cancelled: a cancel of the run itself, a forced deletion
  Complete,   // pending, running, planning, paused → completed: every step done
  Fail,       // pending, running, planning, paused → failed: the engine gave up, a hand-off was refused
  Interrupt,  // running → pending: recovery after a restart
  Replace,    // paused → cancelled: a new run of the task takes the paused one's place
};

std::string_view RunMoveTo(RunMove m);
std::span<const std::string_view> RunMoveFrom(RunMove m);

// The moves of a step attempt.
enum class StepMove {
  End,        // running → completed, blocked or failed: the attempt's own outcome
  Restart,    // running → pending: run control sets an attempt back for a new computer
  Supersede,  // running → failed: a new start of the run closes what an earlier start left
  Interrupt,  // running → failed: recovery after a restart
};

struct RunChange {
  RunMove move;
  std::string runID;
  // Written with the status when set (holds, failures; an empty text clears it).
  std::optional<std::string> pauseReason;
  // The task's new status, written in the same transaction when the run moves.
  std::optional<std::string> taskStatus;
  // Start only: the task follows also when the run was already running
  // (taken up again after a wake), and "run.status" is published then too.
  bool alreadyThereCounts = false;
  // Keys added to "run.status" ("error" of a failure).
  nlohmann::json eventExtra = nlohmann::json::object();
  // Puts the stored pause reason into "run.status" when it is not empty.
  bool reasonInEvent = false;
  // Whether "run.status" is published here; false where the caller records
  // the event itself after further work (run control, after suspending computers).
  bool announceRun = true;
};

class StatusStore {
 public:
  using Publisher = std::function<void(const std::string& org, const std::string& type, const nlohmann::json& payload)>;

  // The publisher may be empty: nothing is published then.
  StatusStore(std::shared_ptr<orm::DB> db, Publisher publish);

  // One run's move, its task's along with it. An error only when the
  // database failed; a move that did not apply is moved = false.
  base::Result<Moved> MoveRun(const base::Context& ctx, const RunChange& change) const;

  // The same move for every run that the clause picks ("AND ..." after the
  // status condition), without events: recovery. Answers the rows moved.
  base::Result<int64_t> MoveRuns(const base::Context& ctx, RunMove move, std::string_view andClause,
                                 const orm::Params& params) const;
  // The same inside the caller's transaction (a forced deletion).
  static base::Result<int64_t> MoveRunsIn(const base::Context& ctx, orm::Executor& ex, RunMove move,
                                          std::string_view andClause, const orm::Params& params);
  // One run's move inside the caller's transaction, without events (the
  // caller publishes after its commit): a raised cap.
  static base::Result<Moved> MoveRunIn(const base::Context& ctx, orm::Executor& ex, RunMove move,
                                       const std::string& runID);

  // A task's status. With from empty any status is left; else only those.
  // When runID is given, the task moves only while that run is in one of
  // runStatuses, so the engine's word on a task never overrides a person's
  // pause or stop of the run. Publishes "task.status" when it moved.
  struct TaskChange {
    std::string taskID;
    std::string to;
    std::vector<std::string> from;
    std::string runID;
    std::vector<std::string> runStatuses;
    orm::Assignments also;  // further columns written with the status (a follow-up's brief)
    bool announce = true;
  };
  base::Result<Moved> MoveTask(const base::Context& ctx, const TaskChange& change) const;
  // Inside the caller's transaction, without events.
  static base::Result<Moved> MoveTaskIn(const base::Context& ctx, orm::Executor& ex, const TaskChange& change);

  // One attempt's move: "to" must suit the move (End: completed, blocked or
  // failed); also are the columns written with it (error, summary, tokens).
  base::Result<Moved> MoveStepRun(const base::Context& ctx, StepMove move, const std::string& stepRunID,
                                  const std::string& to, orm::Assignments also = {}) const;
  // Every attempt the clause picks, without events (superseded, interrupted,
  // restarted attempts). Answers the rows moved.
  base::Result<int64_t> MoveStepRuns(const base::Context& ctx, StepMove move, const std::string& to,
                                     orm::Assignments also, std::string_view andClause,
                                     const orm::Params& params) const;

  // The rule that keeps a task to one unfinished run. Every write that makes
  // a run of a task calls this first, inside its transaction: it locks the
  // task's row (PostgreSQL; on SQLite the transaction's IMMEDIATE start holds
  // the database's write lock, across processes too) and answers the task's
  // unfinished runs ("pending", "running", "planning", "paused"), newest
  // first. Of writers racing on one task, on one server or several sharing
  // the database, each sees what the one before it committed.
  static base::Result<std::vector<Run>> LockUnfinishedRuns(const base::Context& ctx, orm::Tx& tx,
                                                           const std::string& taskID);

  // The cloud link's replay: the worker's rows are the truth of a cloud run,
  // so they are written as they come, in the replay's transaction.
  static base::Status MirrorRun(const base::Context& ctx, orm::Tx& tx, Run& run);
  static base::Status MirrorStepRun(const base::Context& ctx, orm::Tx& tx, StepRun& sr);
  static base::Result<int64_t> MirrorTaskStatus(const base::Context& ctx, orm::Tx& tx, const std::string& taskID,
                                                const std::string& status);
  // A run handed to the worker: the local server's snapshot of task and run
  // is stored as it was sent, with its statuses.
  static base::Status AcceptRun(const base::Context& ctx, orm::Tx& tx, Run& run);
  static base::Status AcceptTask(const base::Context& ctx, orm::Tx& tx, Task& task);

  orm::DB& db() const { return *db_; }

 private:
  void publish(const std::string& org, const std::string& type, const nlohmann::json& payload) const;
  std::shared_ptr<orm::DB> db_;
  Publisher publish_;
};

}  // namespace murvo::domain
