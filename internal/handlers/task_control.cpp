// Task control: POST "/tasks/:id/pause", "/resume", "/stop", "/complete".
// These act on the rows, the queue and the hub; the run engine reads the
// run's status and holds or stops by itself.
#include <fmt/format.h>

#include "internal/handlers/api.hpp"
#include "internal/handlers/cloud_link.hpp"
#include "internal/handlers/desktop.hpp"
#include "internal/handlers/store_errors.hpp"
#include "internal/handlers/task_drives.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "internal/quendel/quendel.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

namespace {

bool isActive(const std::string& status) {
  const auto& a = activeRunStatuses();
  return std::find(a.begin(), a.end(), status) != a.end();
}

}  // namespace

// Builds a store whose status events go out through publish. The callback holds this handler's
// pointer, so the store must not outlive the handler; callers here use it within a single
// expression.
domain::StatusStore APIHandler::statuses() const {
  return domain::StatusStore(d_.db, [this](const std::string& org, const std::string& type, const nlohmann::json& p) {
    publish(org, type, p);
  });
}

// Moves the run to paused and its task with it. A result with moved false is not an error: the run
// was no longer in a status that can be paused, and found says which one it had.
base::Result<domain::Moved> APIHandler::pauseRunLocal(const base::Context& ctx, const domain::Task& task,
                                                      domain::Run& run) const {
  auto m = statuses().MoveRun(
      ctx, {.move = domain::RunMove::Pause, .runID = run.ID, .taskStatus = "paused", .reasonInEvent = true});
  if (!m) {
    d_.log->Error("run not paused", {{"error", m.error()}, {"run_id", run.ID}, {"task_id", task.ID}});
    return m;
  }
  // Keeps the caller's copy in step with the row. If the run completed just before, moved is
  // false, found is "completed" and so is run.Status. After a database error the copy stays as it
  // was read.
  run.Status = m->moved ? "paused" : m->found;
  return m;
}

// Puts a paused run back to pending and queues it. Errors come from two stages, and callers tell
// them apart by run.Status: "pending" means the row moved but the queueing failed, while an
// unchanged status means the move itself failed.
base::Result<domain::Moved> APIHandler::resumeRunLocal(const base::Context& ctx, const domain::Task& task,
                                                       domain::Run& run) const {
  auto m = statuses().MoveRun(
      ctx, {.move = domain::RunMove::Requeue, .runID = run.ID, .taskStatus = "in_progress", .reasonInEvent = true});
  if (!m) {
    d_.log->Error("run not resumed", {{"error", m.error()}, {"run_id", run.ID}, {"task_id", task.ID}});
    return m;
  }
  run.Status = m->moved ? "pending" : m->found;
  // Only the call that moved the row goes on to queue it, so two resumes at the same time do not
  // queue the run twice.
  if (!m->moved) return m;
  if (!d_.queue) return base::Failf("no queue");
  if (auto st = d_.queue->Enqueue(ctx, "run", {{"run_id", run.ID}}); !st) return std::unexpected(st.error());
  return m;
}

// Cancels the run, marks its task failed, then releases what the run held and removes its work
// items. Only the call that made the move does the releasing.
base::Result<domain::Moved> APIHandler::stopRunLocal(const base::Context& ctx, const domain::Task& task,
                                                     domain::Run& run) const {
  // Read before the move, because run.Status is overwritten below and the release needs to know
  // whether the run was paused.
  const bool wasPaused = run.Status == "paused";
  auto m = statuses().MoveRun(
      ctx, {.move = domain::RunMove::Stop, .runID = run.ID, .taskStatus = "failed", .reasonInEvent = true});
  if (!m) {
    d_.log->Error("run not stopped", {{"error", m.error()}, {"run_id", run.ID}, {"task_id", task.ID}});
    return m;
  }
  run.Status = m->moved ? "cancelled" : m->found;
  if (!m->moved) return m;
  // With its work items gone no execution takes the run up again, so what it
  // kept (paused, or between attempts) is let go here; first, while a lease
  // on its item still shows whether another server is executing it (that
  // one lets go of its own as the execution ends).
  releaseStoppedRun(run.ID, wasPaused);
  // The run is already cancelled at this point, so a failure here is logged and the stop is still
  // reported as done.
  if (auto n = deleteRunWorkItems(ctx, *d_.db, run.ID); !n) {
    d_.log->Warn("work items of a stopped run not removed", {{"error", n.error()}, {"run_id", run.ID}});
  }
  return m;
}

// The hook is optional; without one, stopping a run releases nothing here.
void APIHandler::releaseStoppedRun(const std::string& runID, bool wasPaused) const {
  if (d_.releaseRun) d_.releaseRun(runID, wasPaused);
}

// Carries out pause, resume or stop and answers in sentences, for success as well as failure,
// where the route handlers below answer with status codes. It checks the newest run first, then
// either forwards the command to the cloud or uses the same local moves as the handlers.
base::Result<std::string> APIHandler::controlRun(const base::Context& ctx, const std::string& orgID,
                                                 const std::string& userID, const std::string& verb,
                                                 const domain::Task& task) const {
  const std::string title = "\u201c" + task.Title + "\u201d";
  auto newest = newestRun(ctx, task.ID);
  if (!newest) {
    d_.log->Error("store failed", {{"error", newest.error()}, {"task_id", task.ID}});
    return base::Fail(base::Error(storeFailureSentence()));
  }
  auto& run = *newest;
  if (!run) return base::Failf("{} has no run to {}", title, verb);
  // status is the task's new status, word opens the success sentence and action ends the cloud
  // path. For "stop" they are "failed", "Stopped" and "cancel", so the verb itself cannot be used
  // in the path.
  std::string status, word, action;
  if (verb == "pause") {
    if (!isActive(run->Status)) return base::Failf("{} is not running, so there is nothing to pause", title);
    status = "paused", word = "Paused", action = "pause";
  } else if (verb == "resume") {
    if (run->Status != "paused") return base::Failf("{} has no paused run", title);
    status = "in_progress", word = "Resumed", action = "resume";
  } else if (verb == "stop") {
    // Only these two statuses count as finished here; a paused run, for instance, can still be
    // stopped.
    if (run->Status == "completed" || run->Status == "cancelled") return base::Failf("{} has already finished", title);
    status = "failed", word = "Stopped", action = "cancel";
  } else {
    return base::Failf("unknown control {}", base::Quote(verb));
  }

  // A cloud run is handled by the local code below when no cloud link is configured.
  if (run->Placement == "cloud" && d_.cloud) {
    if (!d_.cloud->Connected(ctx, orgID, userID))
      return base::Failf("this run is in the cloud, and cloud is not connected for this organization");
    // Stopping run r1 gives "/api/v1/runs/r1/cancel". The same path is stored with the command if
    // it has to be held.
    const std::string path = "/api/v1/runs/" + urlEscape(run->ID, false) + "/" + action;
    auto sent = d_.cloud->Forward(ctx, orgID, userID, "POST", path, "");
    // No answer at all, as opposed to a refusal: the command is held for later and the person is
    // told so. The task's status is left alone, since nothing has been carried out yet.
    if (!sent) {
      if (auto held = d_.cloud->QueueCommand(ctx, orgID, userID, run->ID, commandLabel(path), "POST", path, ""); !held)
        return base::Failf("the Murvo worker could not be reached: {}", sent.error().What());
      return fmt::format(
          "The Murvo worker could not be reached. The request to {} {} is held and will be sent when it is.", verb,
          title);
    }
    // Refusals are not held for later. These two statuses get their own sentence because
    // connecting again is something the person can do about them.
    if (sent->Status == 401 || sent->Status == 403)
      return base::Failf("the Murvo worker refused this device's cloud token; connect cloud again");
    if (sent->Status >= 300) return base::Failf("the Murvo worker refused this ({})", sent->Status);
    // The run's new status arrives with the replayed events; only the task is set here.
    if (auto st = d_.cloud->Sync(ctx, orgID, run->ID); !st)
      d_.log->Warn("cloud run not synced after a command", {{"error", st.error()}, {"run_id", run->ID}});
    // The command has been accepted by now, so an error here concerns only the task's own row.
    if (auto m = statuses().MoveTask(ctx, {.taskID = task.ID, .to = status}); !m) {
      d_.log->Error("task status not updated", {{"error", m.error()}, {"task_id", task.ID}, {"status", status}});
      return base::Failf("the task's status could not be saved");
    }
    return word + " " + title + ".";
  }

  base::Result<domain::Moved> m;
  if (verb == "pause") {
    m = pauseRunLocal(ctx, task, *run);
  } else if (verb == "resume") {
    m = resumeRunLocal(ctx, task, *run);
    // Moved, then not queued.
    if (!m && run->Status == "pending") return base::Failf("the run could not be queued again");
  } else {
    m = stopRunLocal(ctx, task, *run);
  }
  // Reached when the move itself failed; a resume that moved but was not queued has returned above
  // with its own sentence.
  if (!m) return base::Failf("the run's status could not be saved");
  // The run moved on between the read and the write: the same sentence as
  // if it had been read so.
  if (!m->moved) {
    if (verb == "pause") return base::Failf("{} is not running, so there is nothing to pause", title);
    if (verb == "resume") return base::Failf("{} has no paused run", title);
    return base::Failf("{} has already finished", title);
  }
  return word + " " + title + ".";
}

// Answers 409 in two places for the same reason: once from the run as read, and once when the move
// finds that it has changed since. The second one reports the status found in the row.
void APIHandler::PauseTask(web::Ctx& c) {
  auto task = taskOrAnswer(c);
  // taskOrAnswer has already written the response when it gives no task, so the handler only
  // returns; newestRunOrAnswer works the same way.
  if (!task) return;
  std::optional<domain::Run> run;
  if (!newestRunOrAnswer(c, task->ID, run)) return;
  if (!run) {
    c.Status(409).JSON({{"error", "task has no run to pause"}});
    return;
  }
  if (!isActive(run->Status)) {
    c.Status(409).JSON({{"error", "run is not in progress"}, {"status", run->Status}});
    return;
  }
  auto m = pauseRunLocal(c.Context(), *task, *run);
  if (!m) {
    c.Status(500).JSON({{"error", "internal_server_error"}});
    return;
  }
  if (!m->moved) {
    c.Status(409).JSON({{"error", "run is not in progress"}, {"status", m->found}});
    return;
  }
  c.JSON({{"status", "paused"}, {"run_id", run->ID}});
}

void APIHandler::ResumeTask(web::Ctx& c) {
  auto task = taskOrAnswer(c);
  if (!task) return;
  std::optional<domain::Run> run;
  if (!newestRunOrAnswer(c, task->ID, run)) return;
  // No run and a run that is not paused get the same answer, as there is nothing to resume in
  // either case.
  if (!run || run->Status != "paused") {
    c.Status(409).JSON({{"error", "task has no paused run"}});
    return;
  }
  auto m = resumeRunLocal(c.Context(), *task, *run);
  if (!m) {
    // Moved but not queued, or not moved for a failure of the database.
    c.Status(500).JSON({{"error", run->Status == "pending" ? "failed to queue the run" : "internal_server_error"}});
    return;
  }
  if (!m->moved) {
    c.Status(409).JSON({{"error", "task has no paused run"}});
    return;
  }
  c.JSON({{"status", "resumed"}, {"run_id", run->ID}});
}

void APIHandler::StopTask(web::Ctx& c) {
  auto task = taskOrAnswer(c);
  if (!task) return;
  std::optional<domain::Run> run;
  if (!newestRunOrAnswer(c, task->ID, run)) return;
  if (!run) {
    c.Status(409).JSON({{"error", "task has no run to stop"}});
    return;
  }
  // An early answer from the status just read; the move in stopRunLocal decides again on the row
  // itself.
  if (run->Status == "completed" || run->Status == "cancelled") {
    c.Status(409).JSON({{"error", "run has already finished"}, {"status", run->Status}});
    return;
  }
  auto m = stopRunLocal(c.Context(), *task, *run);
  if (!m) {
    c.Status(500).JSON({{"error", "internal_server_error"}});
    return;
  }
  if (!m->moved) {
    c.Status(409).JSON({{"error", "run has already finished"}, {"status", m->found}});
    return;
  }
  // Reports the run's status; the task itself was set to "failed" by the same move.
  c.JSON({{"status", "cancelled"}, {"run_id", run->ID}});
}

// Marks a reviewed task done, then starts its clean-up if asked for, sends the notification and
// answers. The move comes first, so a request that loses the race returns before it can retire
// agents or notify anyone.
void APIHandler::CompleteTask(web::Ctx& c) {
  auto task = taskOrAnswer(c);
  if (!task) return;
  if (task->Status != "review") {
    c.Status(409).JSON({{"error", "task is not in review"}, {"status", task->Status}});
    return;
  }
  // Only a task still in review is marked done, so a failed or raced write is
  // answered as such rather than reported done.
  auto n = statuses().MoveTask(c.Context(),
                               {.taskID = task->ID, .to = "done", .from = {"review"}, .announce = false});
  if (!n) {
    c.Status(500).JSON({{"error", "failed to mark the task done"}});
    return;
  }
  // Of two requests that both read "review", only the one whose move succeeds passes this point,
  // so the clean-up is not started twice.
  if (!n->moved) {
    c.Status(409).JSON({{"error", "task is not in review"}, {"status", n->found}});
    return;
  }
  if (task->CleanupOnDone) {
    // The clean-up outlives the request but acts for its caller.
    cleanupTask(quendel::WithUserToken(base::Background(), callerToken(c)), *task);
  }
  // The task object was read before the move and is not updated by it, so the new and old status
  // are passed alongside. The move was made with announce off.
  notifyTask(&*task, "done", "review");
  nlohmann::json out = {{"status", "done"}, {"task_id", task->ID}};
  // The field is present only when there is a prompt to show.
  if (auto prompt = backupPromptForTask(c.Context(), d_.db.get(), &*task)) out["backup_prompt"] = *prompt;
  c.JSON(out);
}

}  // namespace murvo::handlers
