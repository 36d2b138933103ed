// Task control: POST "/tasks/:id/pause", "/resume", "/stop", "/complete".
// These act on the rows, the queue and the hub; the run engine reads the
// run's status and holds or stops by itself.
#include <fmt/format.h>

#include "internal/handlers/api.hpp"
#include "internal/handlers/cloud_link.hpp"
#include "internal/handlers/desktop.hpp"
#include "internal/handlers/task_drives.hpp"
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

void APIHandler::pauseRunLocal(const base::Context& ctx, const domain::Task& task, domain::Run& run) const {
  (void)d_.db->UpdateColumns<domain::Run>(ctx, {{"status", "paused"}}, "WHERE id = ?", {run.ID});
  (void)d_.db->UpdateColumns<domain::Task>(ctx, {{"status", "paused"}}, "WHERE id = ?", {task.ID});
  run.Status = "paused";
  notifyTask(&task, "paused", task.Status);
  notifyRun(&task, &run, "paused");
}

base::Status APIHandler::resumeRunLocal(const base::Context& ctx, const domain::Task& task, domain::Run& run) const {
  (void)d_.db->UpdateColumns<domain::Run>(ctx, {{"status", "pending"}}, "WHERE id = ?", {run.ID});
  (void)d_.db->UpdateColumns<domain::Task>(ctx, {{"status", "in_progress"}}, "WHERE id = ?", {task.ID});
  run.Status = "pending";
  notifyTask(&task, "in_progress", task.Status);
  notifyRun(&task, &run, "pending");
  if (!d_.queue) return base::Failf("no queue");
  return d_.queue->Enqueue(ctx, "run", {{"run_id", run.ID}});
}

void APIHandler::stopRunLocal(const base::Context& ctx, const domain::Task& task, domain::Run& run) const {
  (void)d_.db->UpdateColumns<domain::Run>(ctx, {{"status", "cancelled"}}, "WHERE id = ?", {run.ID});
  (void)d_.db->UpdateColumns<domain::Task>(ctx, {{"status", "failed"}}, "WHERE id = ?", {task.ID});
  run.Status = "cancelled";
  if (auto n = deleteRunWorkItems(ctx, *d_.db, run.ID); !n) {
    d_.log->Warn("work items of a stopped run not removed", {{"error", n.error()}, {"run_id", run.ID}});
  }
  notifyTask(&task, "failed", task.Status);
  notifyRun(&task, &run, "cancelled");
}

base::Result<std::string> APIHandler::controlRun(const base::Context& ctx, const std::string& orgID,
                                                 const std::string& userID, const std::string& verb,
                                                 const domain::Task& task) const {
  const std::string title = "\u201c" + task.Title + "\u201d";
  auto run = newestRun(ctx, task.ID);
  if (!run) return base::Failf("{} has no run to {}", title, verb);
  std::string status, word, action;
  if (verb == "pause") {
    if (!isActive(run->Status)) return base::Failf("{} is not running, so there is nothing to pause", title);
    status = "paused", word = "Paused", action = "pause";
  } else if (verb == "resume") {
    if (run->Status != "paused") return base::Failf("{} has no paused run", title);
    status = "in_progress", word = "Resumed", action = "resume";
  } else if (verb == "stop") {
    if (run->Status == "completed" || run->Status == "cancelled") return base::Failf("{} has already finished", title);
    status = "failed", word = "Stopped", action = "cancel";
  } else {
    return base::Failf("unknown control {}", base::Quote(verb));
  }

  if (run->Placement == "cloud" && d_.cloud) {
    if (!d_.cloud->Connected(ctx, orgID, userID))
      return base::Failf("this run is in the cloud, and cloud is not connected for this organization");
    const std::string path = "/api/v1/runs/" + urlEscape(run->ID, false) + "/" + action;
    auto sent = d_.cloud->Forward(ctx, orgID, userID, "POST", path, "");
    if (!sent) {
      if (auto held = d_.cloud->QueueCommand(ctx, orgID, userID, run->ID, commandLabel(path), "POST", path, ""); !held)
        return base::Failf("the Murvo worker could not be reached: {}", sent.error().What());
      return fmt::format(
          "The Murvo worker could not be reached. The request to {} {} is held and will be sent when it is.", verb,
          title);
    }
    if (sent->Status == 401 || sent->Status == 403)
      return base::Failf("the Murvo worker refused this device's cloud token; connect cloud again");
    if (sent->Status >= 300) return base::Failf("the Murvo worker refused this ({})", sent->Status);
    // The run's new status arrives with the replayed events; only the task is set here.
    if (auto st = d_.cloud->Sync(ctx, orgID, run->ID); !st)
      d_.log->Warn("cloud run not synced after a command", {{"error", st.error()}, {"run_id", run->ID}});
    (void)d_.db->UpdateColumns<domain::Task>(ctx, {{"status", status}}, "WHERE id = ?", {task.ID});
    notifyTask(&task, status, task.Status);
    return word + " " + title + ".";
  }

  if (verb == "pause") {
    pauseRunLocal(ctx, task, *run);
  } else if (verb == "resume") {
    if (auto st = resumeRunLocal(ctx, task, *run); !st) return base::Failf("the run could not be queued again");
  } else {
    stopRunLocal(ctx, task, *run);
  }
  return word + " " + title + ".";
}

void APIHandler::PauseTask(web::Ctx& c) {
  auto task = taskInOrg(c.Context(), c.Params("id"), middleware::GetActiveOrgID(c));
  if (!task) {
    c.Status(404).JSON({{"error", "task not found"}});
    return;
  }
  auto run = newestRun(c.Context(), task->ID);
  if (!run) {
    c.Status(409).JSON({{"error", "task has no run to pause"}});
    return;
  }
  if (!isActive(run->Status)) {
    c.Status(409).JSON({{"error", "run is not in progress"}, {"status", run->Status}});
    return;
  }
  pauseRunLocal(c.Context(), *task, *run);
  c.JSON({{"status", "paused"}, {"run_id", run->ID}});
}

void APIHandler::ResumeTask(web::Ctx& c) {
  auto task = taskInOrg(c.Context(), c.Params("id"), middleware::GetActiveOrgID(c));
  if (!task) {
    c.Status(404).JSON({{"error", "task not found"}});
    return;
  }
  auto run = newestRun(c.Context(), task->ID);
  if (!run || run->Status != "paused") {
    c.Status(409).JSON({{"error", "task has no paused run"}});
    return;
  }
  if (auto st = resumeRunLocal(c.Context(), *task, *run); !st) {
    c.Status(500).JSON({{"error", "failed to queue the run"}});
    return;
  }
  c.JSON({{"status", "resumed"}, {"run_id", run->ID}});
}

void APIHandler::StopTask(web::Ctx& c) {
  auto task = taskInOrg(c.Context(), c.Params("id"), middleware::GetActiveOrgID(c));
  if (!task) {
    c.Status(404).JSON({{"error", "task not found"}});
    return;
  }
  auto run = newestRun(c.Context(), task->ID);
  if (!run) {
    c.Status(409).JSON({{"error", "task has no run to stop"}});
    return;
  }
  if (run->Status == "completed" || run->Status == "cancelled") {
    c.Status(409).JSON({{"error", "run has already finished"}, {"status", run->Status}});
    return;
  }
  stopRunLocal(c.Context(), *task, *run);
  c.JSON({{"status", "cancelled"}, {"run_id", run->ID}});
}

void APIHandler::CompleteTask(web::Ctx& c) {
  auto task = taskInOrg(c.Context(), c.Params("id"), middleware::GetActiveOrgID(c));
  if (!task) {
    c.Status(404).JSON({{"error", "task not found"}});
    return;
  }
  if (task->Status != "review") {
    c.Status(409).JSON({{"error", "task is not in review"}, {"status", task->Status}});
    return;
  }
  // Only a task still in review is marked done, so a failed or raced write is
  // answered as such rather than reported done.
  auto n = d_.db->UpdateColumns<domain::Task>(c.Context(), {{"status", "done"}}, "WHERE id = ? AND status = 'review'",
                                              {task->ID});
  if (!n) {
    c.Status(500).JSON({{"error", "failed to mark the task done"}});
    return;
  }
  if (*n == 0) {
    auto again = taskInOrg(c.Context(), task->ID, task->OrgID);
    c.Status(409).JSON({{"error", "task is not in review"}, {"status", again ? again->Status : std::string()}});
    return;
  }
  if (task->CleanupOnDone) {
    // The clean-up outlives the request but acts for its caller.
    cleanupTask(quendel::WithUserToken(base::Background(), callerToken(c)), *task);
  }
  notifyTask(&*task, "done", "review");
  nlohmann::json out = {{"status", "done"}, {"task_id", task->ID}};
  if (auto prompt = backupPromptForTask(c.Context(), d_.db.get(), &*task)) out["backup_prompt"] = *prompt;
  c.JSON(out);
}

}  // namespace murvo::handlers
