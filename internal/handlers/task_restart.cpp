// POST "/tasks/:id/restart": a new run of the task's newest plan, placed
// where the previous run was. Also the steps that run start shares with it
// when a new run takes the place of a paused one.
#include <chrono>

#include "internal/handlers/api.hpp"
#include "internal/handlers/cloud_link.hpp"
#include "internal/handlers/json_body.hpp"
#include "internal/handlers/store_errors.hpp"
#include "internal/handlers/task_tx.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/random.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

bool APIHandler::stopPausedCloudRun(web::Ctx& c, const base::Context& ctx, const domain::Task& task,
                                    const std::string& userID) const {
  if (!d_.cloud || d_.cloudRuns) return true;
  std::optional<domain::Run> run;
  if (!newestRunOrAnswer(c, task.ID, run)) return false;
  if (!run || run->Status != "paused" || run->Placement != "cloud") return true;
  if (!d_.cloud->Connected(ctx, task.OrgID, userID)) {
    c.Status(409).JSON({{"error", "this run is in the cloud, and cloud is not connected for this organization"},
                        {"run_id", run->ID}});
    return false;
  }
  // Not held for later: the new run may go to the worker only once the
  // worker has let go of the paused one.
  auto sent =
      d_.cloud->Forward(ctx, task.OrgID, userID, "POST", "/api/v1/runs/" + escapeSegment(run->ID) + "/cancel", "");
  if (!sent) {
    c.Status(502).JSON(
        {{"error", "the Murvo worker could not be reached: " + sent.error().What()}, {"run_id", run->ID}});
    return false;
  }
  if (sent->Status == 401 || sent->Status == 403) {
    c.Status(502).JSON({{"error", "the Murvo worker refused this device's cloud token; connect cloud again"},
                        {"run_id", run->ID}});
    return false;
  }
  // 409: the worker's copy had ended already, which is as good.
  if (sent->Status >= 300 && sent->Status != 409) {
    c.Set("Content-Type", "application/json");
    c.Status(sent->Status).Send(sent->Body);
    return false;
  }
  if (auto st = d_.cloud->Sync(ctx, task.OrgID, run->ID); !st)
    d_.log->Warn("cloud run not synced after its cancel", {{"error", st.error()}, {"run_id", run->ID}});
  return true;
}

void APIHandler::releaseReplaced(const base::Context& ctx, const domain::Task& task,
                                 const std::vector<domain::Run>& replaced, const std::string& heldItem) const {
  for (const auto& r : replaced) {
    notifyRun(&task, &r, "cancelled");
    releaseStoppedRun(r.ID, true);
  }
  // An execution of a replaced run (here or on another server sharing the
  // database) lets go as it ends, within moments: the new run waits for it,
  // so that it finds the drive free.
  if (!replaced.empty() && !heldItem.empty()) {
    orm::Params ids;
    for (const auto& r : replaced) ids.emplace_back(r.ID);
    const std::string in = "(" + orm::Placeholders(ids.size()) + ")";
    orm::Params twice = ids;
    twice.insert(twice.end(), ids.begin(), ids.end());
    const std::string held =
        "SELECT (SELECT count(*) FROM drives WHERE locked_by_run_id IN " + in +
        ") + (SELECT count(*) FROM computers WHERE status IN ('provisioning', 'active', 'suspended') AND id IN "
        "(SELECT computer_id FROM step_runs WHERE run_id IN " + in + "))";
    auto wait = base::WithTimeout(base::WithoutCancel(ctx), kReplacedRunLetGo);
    while (true) {
      auto n = d_.db->ScanValue<int64_t>(wait.ctx, held, twice);
      if (!n || n->value_or(0) == 0) break;
      if (wait.ctx.WaitFor(std::chrono::milliseconds(100))) {
        d_.log->Warn("a replaced run still holds its drive or computers; the new run goes on all the same",
                     {{"task_id", task.ID}});
        break;
      }
    }
  }
  if (!heldItem.empty() && d_.queue) {
    if (auto st = d_.queue->Fail(base::WithoutCancel(ctx), heldItem, std::chrono::nanoseconds(0)); !st)
      d_.log->Warn("new run's work item not let go; it waits out its hold",
                   {{"error", st.error()}, {"task_id", task.ID}});
  }
}

void APIHandler::RestartTask(web::Ctx& c) {
  const base::Context ctx = callerContext(c);
  auto task = taskOrAnswer(c);
  if (!task) return;
  auto decoded = decodeBody(c.Body());
  const bool fresh = decoded ? readBool(*decoded, "fresh").value_or(false) : false;
  const std::string user = middleware::GetUserID(c);
  if (!stopPausedCloudRun(c, ctx, *task, user)) return;

  // Check, approve, insert and queue in one transaction under the rule that
  // keeps a task to one unfinished run: of concurrent restarts, starts and
  // scheduled runs one makes the run and the others find it in progress,
  // and a run exists exactly when its work item does. A paused run is
  // stopped in its place: left paused it would keep its computers and the
  // drive the new run works on.
  bool handOff = false;
  int refusal = 0;
  std::string refusalText;
  domain::Run run;
  std::vector<domain::Run> replaced;
  std::string heldItem;
  auto done = d_.db->Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
    replaced.clear();
    heldItem.clear();
    auto unfinished = domain::StatusStore::LockUnfinishedRuns(ctx, tx, task->ID);
    if (!unfinished) return base::Fail(unfinished.error());
    for (const auto& u : *unfinished) {
      if (u.Status != "paused") {
        refusal = 409;
        refusalText = "a run is already in progress; stop it before restarting";
        return base::Fail(base::Error("refused"));
      }
    }
    auto prev = newestRunIn(ctx, tx, task->ID);
    if (!prev) return base::Fail(prev.error());
    auto plan = tx.SelectOne<domain::Plan>(ctx, "WHERE task_id = ? ORDER BY version DESC LIMIT 1", {task->ID});
    if (!plan) return base::Fail(plan.error());
    if (!*plan) {
      refusal = 409;
      refusalText = "task has no plan to run";
      return base::Fail(base::Error("refused"));
    }
    std::string placement = *prev && !(*prev)->Placement.empty() ? (*prev)->Placement : "local";
    // A cloud run is the worker's unless this server is the worker; handing
    // runs to it needs a cloud link the person is connected through.
    handOff = placement == "cloud" && !d_.cloudRuns;
    if (handOff && (!d_.cloud || !d_.cloud->Connected(ctx, task->OrgID, user))) {
      refusal = 409;
      refusalText = "this task runs in the cloud, and cloud is not connected for this organization";
      return base::Fail(base::Error("refused"));
    }
    for (const auto& u : *unfinished) {
      auto m = domain::StatusStore::MoveRunIn(ctx, tx, domain::RunMove::Replace, u.ID);
      if (!m) return base::Fail(m.error());
      // Resumed meanwhile (run control does not take the task's lock): it is in progress.
      if (!m->moved) {
        refusal = 409;
        refusalText = "a run is already in progress; stop it before restarting";
        return base::Fail(base::Error("refused"));
      }
      if (auto n = deleteRunWorkItems(ctx, tx, u.ID); !n) return base::Fail(n.error());
      replaced.push_back(u);
    }
    if ((*plan)->Status != "approved") {
      auto a = tx.UpdateColumns<domain::Plan>(ctx, {{"status", "approved"}}, "WHERE id = ?", {(*plan)->ID});
      if (!a) return base::Fail(a.error());
    }
    run = domain::Run{.ID = base::NewUUID(),
                      .TaskID = task->ID,
                      .PlanID = (*plan)->ID,
                      .Status = "pending",
                      .Placement = placement,
                      .Ceiling = (*plan)->Ceiling,
                      .Fresh = fresh};
    if (auto st = tx.Insert(ctx, run); !st) {
      refusal = 500;
      refusalText = "failed to create the run";
      return st;
    }
    if (!handOff) {
      workq::Queue queue(tx);
      // Behind a replaced run, the item waits until that run's computers
      // and drive are free (released below, after the commit).
      base::Status queued = base::Ok();
      if (replaced.empty()) {
        queued = queue.Enqueue(ctx, "run", {{"run_id", run.ID}});
      } else if (auto id = queue.EnqueueHeld(ctx, "run", {{"run_id", run.ID}}, kReplacedRunHold); id) {
        heldItem = *id;
      } else {
        queued = base::Fail(id.error());
      }
      if (!queued) {
        refusal = 500;
        refusalText = "failed to queue the run";
        return queued;
      }
    }
    // A hand-off changes the task only once the worker took the run.
    if (handOff) return {};
    auto t = domain::StatusStore::MoveTaskIn(ctx, tx, {.taskID = task->ID, .to = "in_progress"});
    if (!t) return base::Fail(t.error());
    return {};
  });
  if (!done) {
    if (refusal == 409) {
      c.Status(409).JSON({{"error", refusalText}});
      return;
    }
    if (refusal == 500) {
      d_.log->Error("task not restarted", {{"error", done.error()}, {"task_id", task->ID}});
      c.Status(500).JSON({{"error", refusalText}});
      return;
    }
    // A read or a lock that failed: the store's failure.
    answerStoreError(c, done.error(), "task not found", {{"task_id", task->ID}}, d_.log.get());
    return;
  }
  releaseReplaced(ctx, *task, replaced, heldItem);
  if (handOff) {
    auto st = d_.cloud->Submit(ctx, task->OrgID, user, run.ID);
    if (!st) {
      std::string text = "the Murvo worker did not accept the run: " + st.error().What();
      // The column holds a hold's word ("failed" here); the reason is in the answer.
      auto m = statuses().MoveRun(base::WithoutCancel(ctx), {.move = domain::RunMove::Fail,
                                                             .runID = run.ID,
                                                             .pauseReason = std::string("failed"),
                                                             .announceRun = false});
      if (!m) d_.log->Error("failed run not recorded", {{"error", m.error()}, {"run_id", run.ID}});
      c.Status(502).JSON({{"error", text}, {"run_id", run.ID}});
      return;
    }
    if (auto t = statuses().MoveTask(ctx, {.taskID = task->ID, .to = "in_progress", .announce = false}); !t) {
      d_.log->Error("task status not updated", {{"error", t.error()}, {"task_id", task->ID}});
    }
    forwardEarlyDirectives(ctx, *task, run, user);
  } else if (d_.queue) {
    d_.queue->Notify();
  }
  notifyTask(&*task, "in_progress", task->Status);
  notifyRun(&*task, &run, "pending");
  c.JSON({{"status", "restarted"}, {"run_id", run.ID}, {"fresh", fresh}, {"placement", run.Placement}});
}

}  // namespace murvo::handlers
