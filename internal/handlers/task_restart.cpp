// POST "/tasks/:id/restart": a new run of the task's newest plan, placed
// where the previous run was.
#include "internal/handlers/api.hpp"
#include "internal/handlers/cloud_link.hpp"
#include "internal/handlers/json_body.hpp"
#include "internal/handlers/task_tx.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/random.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

void APIHandler::RestartTask(web::Ctx& c) {
  const base::Context ctx = callerContext(c);
  auto task = taskOrAnswer(c);
  if (!task) return;
  auto decoded = decodeBody(c.Body());
  const bool fresh = decoded ? readBool(*decoded, "fresh").value_or(false) : false;

  // Check, approve, insert and queue in one transaction with the task row
  // locked: of concurrent restarts one makes the run and the others find it
  // in progress, and a run exists exactly when its work item does.
  const std::string user = middleware::GetUserID(c);
  bool handOff = false;
  int refusal = 0;
  std::string refusalText;
  domain::Run run;
  auto done = d_.db->Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
    if (auto st = lockTaskRow(ctx, tx, task->ID); !st) return st;
    auto prev = newestRunIn(ctx, tx, task->ID);
    if (!prev) return base::Fail(prev.error());
    const auto& active = activeRunStatuses();
    if (*prev && std::find(active.begin(), active.end(), (*prev)->Status) != active.end()) {
      refusal = 409;
      refusalText = "a run is already in progress; stop it before restarting";
      return base::Fail(base::Error("refused"));
    }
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
      if (auto st = queue.Enqueue(ctx, "run", {{"run_id", run.ID}}); !st) {
        refusal = 500;
        refusalText = "failed to queue the run";
        return st;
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
    d_.log->Error("task not restarted", {{"error", done.error()}, {"task_id", task->ID}});
    c.Status(500).JSON({{"error", refusal == 500 ? refusalText : std::string("failed to create the run")}});
    return;
  }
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
