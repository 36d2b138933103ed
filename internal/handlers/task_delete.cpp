// DELETE "/tasks/:id": removes the task with its plans, steps, runs, step
// runs, the step runs' artifacts, asks and summaries, and the queued work
// of its runs, in one transaction.
#include "internal/handlers/api.hpp"
#include "internal/handlers/task_tx.hpp"
#include "pkg/base/result.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

namespace {

std::string activeList() {
  std::string s;
  for (const auto& a : activeRunStatuses()) s += (s.empty() ? "'" : ", '") + a + "'";
  return s;
}

}  // namespace

void APIHandler::DeleteTask(web::Ctx& c) {
  const base::Context& ctx = c.Context();
  auto task = taskOrAnswer(c);
  if (!task) return;
  const bool force = c.Query("force") == "true";
  const std::string active = activeList();
  const std::string runsOfTask = "SELECT id FROM runs WHERE task_id = ?";
  const std::string stepRunsOfTask = "SELECT id FROM step_runs WHERE run_id IN (" + runsOfTask + ")";

  // A paused run keeps its computers (suspended, for a resume to wake) and
  // its drive lock, and no execution of it is left to let go of them: the
  // deletion does, as a stop of a paused run does.
  const std::string pausedOfTask = "SELECT id FROM runs WHERE task_id = ? AND status = 'paused'";
  std::vector<std::string> paused;

  // A forced deletion stops its runs first, in a commit of its own, so the
  // run engine winds them down (computers, drive lock) rather than going on
  // with rows that are about to vanish. The paused ones are let go of here,
  // while their rows still name their computers.
  if (force) {
    auto notCancelled = [&](const base::Error& err) {
      d_.log->Error("runs of a deleted task not cancelled", {{"error", err}, {"task_id", task->ID}});
      c.Status(500).JSON({{"error", "failed to delete task"}});
    };
    auto p = d_.db->ScanColumn<std::string>(ctx, pausedOfTask, {task->ID});
    if (!p) return notCancelled(p.error());
    auto n = statuses().MoveRuns(ctx, domain::RunMove::Cancel, "AND task_id = ?", {task->ID});
    if (!n) return notCancelled(n.error());
    for (const auto& id : *p) releaseStoppedRun(id, true);
  }

  // Counting, collecting and deleting happen under one lock of the task row,
  // so a run created meanwhile is either counted and deleted or not there.
  int64_t activeRuns = 0, runs = 0, stepRuns = 0;
  bool refused = false;
  auto done = d_.db->Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
    if (auto st = lockTaskRow(ctx, tx, task->ID); !st) return st;
    auto a = tx.Count<domain::Run>(ctx, "WHERE task_id = ? AND status IN (" + active + ")", {task->ID});
    if (!a) return base::Fail(a.error());
    activeRuns = *a;
    if (activeRuns > 0 && !force) {
      refused = true;
      return base::Fail(base::Error("refused"));
    }
    if (!force) {
      auto p = tx.ScanColumn<std::string>(ctx, pausedOfTask, {task->ID});
      if (!p) return base::Fail(p.error());
      paused = std::move(*p);
    }
    auto ids = tx.ScanColumn<std::string>(ctx, runsOfTask, {task->ID});
    if (!ids) return base::Fail(ids.error());
    runs = int64_t(ids->size());
    auto sr = tx.Count<domain::StepRun>(ctx, "WHERE run_id IN (" + runsOfTask + ")", {task->ID});
    if (!sr) return base::Fail(sr.error());
    stepRuns = *sr;
    for (const char* table : {"artifacts", "asks", "step_summaries"}) {
      auto n = tx.Exec(ctx, std::string("DELETE FROM ") + table + " WHERE step_run_id IN (" + stepRunsOfTask + ")",
                       {task->ID});
      if (!n) return base::Fail(n.error());
    }
    if (auto n = tx.Delete<domain::StepRun>(ctx, "WHERE run_id IN (" + runsOfTask + ")", {task->ID}); !n) {
      return base::Fail(n.error());
    }
    for (const auto& id : *ids) {
      if (auto n = deleteRunWorkItems(ctx, tx, id); !n) return base::Fail(n.error());
    }
    if (auto n = tx.Delete<domain::Run>(ctx, "WHERE task_id = ?", {task->ID}); !n) return base::Fail(n.error());
    if (auto n = tx.Delete<domain::Step>(ctx, "WHERE plan_id IN (SELECT id FROM plans WHERE task_id = ?)", {task->ID});
        !n) {
      return base::Fail(n.error());
    }
    if (auto n = tx.Delete<domain::Plan>(ctx, "WHERE task_id = ?", {task->ID}); !n) return base::Fail(n.error());
    if (auto n = tx.Delete<domain::Task>(ctx, "WHERE id = ?", {task->ID}); !n) return base::Fail(n.error());
    return {};
  });
  if (!done) {
    if (refused) {
      c.Status(409).JSON({{"error", "task has a run in progress"},
                          {"active_runs", activeRuns},
                          {"hint", "cancel the run first, or repeat with ?force=true"}});
      return;
    }
    d_.log->Error("task not deleted", {{"error", done.error()}, {"task_id", task->ID}});
    c.Status(500).JSON({{"error", "failed to delete task"}});
    return;
  }
  for (const auto& id : paused) releaseStoppedRun(id, true);
  c.JSON({{"deleted", task->ID}, {"runs", runs}, {"step_runs", stepRuns}});
}

}  // namespace murvo::handlers
