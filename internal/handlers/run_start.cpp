// Run start: POST "/tasks/:id/run" approves the proposed plan and creates and
// queues its run.
#include <map>

#include "internal/domain/vocabulary.hpp"
#include "internal/handlers/api.hpp"
#include "internal/handlers/cloud_link.hpp"
#include "internal/handlers/json_body.hpp"
#include "internal/handlers/store_errors.hpp"
#include "internal/handlers/task_tx.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

namespace {

constexpr int64_t kUnlimitedStepBudget = 1000000000;
constexpr int64_t kUnlimitedStepCap = 1000000;

// Answers the 409 or 400 of a task without a proposed plan; a read that
// fails is the server's 500, never "no proposed plan".
void answerNoProposedPlan(web::Ctx& c, orm::DB& db, const std::string& taskID, logger::Logger* log) {
  const base::Context& ctx = c.Context();
  auto newest = db.SelectOne<domain::Plan>(ctx, "WHERE task_id = ? ORDER BY version DESC LIMIT 1", {taskID});
  if (!newest) {
    answerStoreError(c, newest.error(), "task not found", {{"task_id", taskID}}, log);
    return;
  }
  if (*newest && (*newest)->Status == "approved") {
    auto run = db.SelectOne<domain::Run>(ctx, "WHERE plan_id = ? ORDER BY created_at DESC, id DESC LIMIT 1",
                                         {(*newest)->ID});
    if (!run) {
      answerStoreError(c, run.error(), "task not found", {{"task_id", taskID}}, log);
      return;
    }
    if (!*run) {
      c.Status(409).JSON({{"error", "this plan is already approved; restart the task to run it"}});
      return;
    }
    const auto& r = **run;
    const auto& active = activeRunStatuses();
    if (std::find(active.begin(), active.end(), r.Status) != active.end()) {
      c.Status(409).JSON({{"error", "this plan is already approved and its run is under way"}, {"run_id", r.ID}});
    } else {
      c.Status(409).JSON(
          {{"error", "this plan was already approved and has run; restart the task to run it again"}, {"run_id", r.ID}});
    }
    return;
  }
  c.Status(400).JSON({{"error", "no proposed plan to run"}});
}

int64_t positiveInt(const nlohmann::json& body, const char* key) {
  const auto* v = field(body, key);
  return v && v->is_number_integer() ? v->get<int64_t>() : 0;
}

}  // namespace

bool APIHandler::handRunToWorker(web::Ctx& c, const base::Context& ctx, const domain::Task& task, domain::Run& run,
                                 const std::string& userID) {
  auto st = d_.cloud->Submit(ctx, task.OrgID, userID, run.ID);
  if (!st) {
    run.Status = "failed";
    run.PauseReason = "the Murvo worker did not accept the run: " + st.error().What();
    // The column holds a hold's word, not a sentence: it keeps "failed", as
    // any failed run's does, and the person reads the reason in the answer.
    auto u = statuses().MoveRun(base::WithoutCancel(ctx), {.move = domain::RunMove::Fail,
                                                           .runID = run.ID,
                                                           .pauseReason = std::string("failed"),
                                                           .announceRun = false});
    if (!u) d_.log->Error("failed run not recorded", {{"error", u.error()}, {"run_id", run.ID}});
    notifyRun(&task, &run, "failed");
    c.Status(502).JSON({{"error", run.PauseReason}, {"run_id", run.ID}});
    return false;
  }
  forwardEarlyDirectives(ctx, task, run, userID);
  return true;
}

void APIHandler::forwardEarlyDirectives(const base::Context& ctx, const domain::Task& task, const domain::Run& run,
                                        const std::string& userID) {
  // Directives sent before the run existed took its id at the start; the
  // worker has not heard of them, so they follow the run there.
  auto pending = d_.db->Select<domain::Directive>(ctx, "WHERE run_id = ? AND status = 'pending' ORDER BY created_at",
                                                  {run.ID});
  if (!pending) return;
  for (const auto& d : *pending) {
    nlohmann::json body = {{"body", d.Body}};
    if (d.Kind == "stop") body["stop"] = true;
    auto sent = d_.cloud->Forward(ctx, task.OrgID, userID, "POST", "/api/v1/tasks/" + task.ID + "/directives",
                                  body.dump());
    if (!sent || sent->Status >= 400) {
      d_.log->Warn("early directive not sent to the Murvo worker",
                   {{"run_id", run.ID}, {"directive_id", d.ID},
                    {"status", sent ? sent->Status : 0}});
    }
  }
}

void APIHandler::StartRun(web::Ctx& c) {
  const base::Context ctx = callerContext(c);
  const std::string org = middleware::GetActiveOrgID(c);
  const std::string taskID = c.Params("id");
  if (refuseDuplicateKeys(c)) return;
  auto decoded = decodeBody(c.Body());
  const nlohmann::json body = decoded ? *decoded : nlohmann::json::object();
  const bool unlimited = readBool(body, "unlimited").value_or(false);
  const bool unlimitedSteps = readBool(body, "unlimited_steps").value_or(false);
  const auto* placementField = field(body, "placement");
  const bool cloud = placementField && placementField->is_string() && *placementField == "cloud";
  nlohmann::json agents = nlohmann::json::array();
  if (const auto* a = field(body, "agents"); a && a->is_array()) agents = *a;

  // 2. Cloud placement on a server that does not run cloud runs itself goes
  // to the worker, which needs a link the person is connected through.
  const std::string user = middleware::GetUserID(c);
  const bool handOff = cloud && !d_.cloudRuns;
  if (handOff && (!d_.cloud || !d_.cloud->Connected(ctx, org, user))) {
    c.Status(409).JSON({{"error", "cloud placement needs a connected Murvo worker"}});
    return;
  }
  auto read = findTaskInOrg(ctx, taskID, org);
  if (!read) {
    answerStoreError(c, read.error(), "task not found", {{"task_id", taskID}}, d_.log.get());
    return;
  }
  if (!*read) {
    c.Status(400).JSON({{"error", "no proposed plan to run"}});
    return;
  }
  std::optional<domain::Task> task = std::move(*read);
  // 3. The proposed plan.
  auto found = d_.db->SelectOne<domain::Plan>(ctx, "WHERE task_id = ? AND status = 'proposed' ORDER BY id LIMIT 1",
                                              {task->ID});
  if (!found) {
    answerStoreError(c, found.error(), "task not found", {{"task_id", task->ID}}, d_.log.get());
    return;
  }
  if (!*found) {
    answerNoProposedPlan(c, *d_.db, task->ID, d_.log.get());
    return;
  }
  domain::Plan plan = **found;
  // A paused run on the worker is cancelled there before anything is written.
  if (!stopPausedCloudRun(c, ctx, *task, user)) return;
  // 4. The ceiling.
  int64_t ceiling = plan.Ceiling;
  if (int64_t asked = positiveInt(body, "ceiling"); asked > 0) ceiling = asked;
  if (unlimited) ceiling = 0;
  // 8. Computer classes chosen per role.
  std::map<std::string, std::string> classes;
  for (const auto& a : agents) {
    if (!a.is_object()) continue;
    const auto* cls = field(a, "computer_class");
    const auto* role = field(a, "role");
    if (!cls || !cls->is_string() || base::TrimSpace(cls->get_ref<const std::string&>()).empty()) continue;
    classes[domain::CanonicalRole(role && role->is_string() ? role->get<std::string>() : "")] =
        std::string(base::TrimSpace(cls->get_ref<const std::string&>()));
  }
  const int64_t stepCap = unlimitedSteps ? kUnlimitedStepCap : positiveInt(body, "step_cap");

  domain::Run run{.ID = base::NewUUID(),
                  .TaskID = task->ID,
                  .PlanID = plan.ID,
                  .Status = "pending",
                  .Placement = cloud ? "cloud" : "local",
                  .Ceiling = ceiling};
  std::vector<domain::Step> steps;
  bool lost = false;
  std::optional<domain::Run> busy;  // a run of the task in progress
  std::vector<domain::Run> replaced;
  std::string heldItem;
  // 5 to 12 in one transaction under the rule that keeps a task to one
  // unfinished run: a run of the task in progress (of an earlier plan, or
  // made by a restart or the schedule meanwhile) refuses the start, a paused
  // one is stopped in the new run's place, and the approval is a conditional
  // change from "proposed", so of two starts only one makes a run. The run's
  // work item exists exactly when the run does.
  auto started = d_.db->Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
    replaced.clear();
    heldItem.clear();
    auto unfinished = domain::StatusStore::LockUnfinishedRuns(ctx, tx, task->ID);
    if (!unfinished) return base::Fail(unfinished.error());
    for (const auto& u : *unfinished) {
      if (u.Status == "paused") continue;
      busy = u;
      return base::Fail(base::Error("a run of the task is in progress"));
    }
    for (const auto& u : *unfinished) {
      auto m = domain::StatusStore::MoveRunIn(ctx, tx, domain::RunMove::Replace, u.ID);
      if (!m) return base::Fail(m.error());
      if (!m->moved) {
        busy = u;
        return base::Fail(base::Error("a run of the task is in progress"));
      }
      if (auto n = deleteRunWorkItems(ctx, tx, u.ID); !n) return base::Fail(n.error());
      replaced.push_back(u);
    }
    auto n = tx.UpdateColumns<domain::Plan>(ctx, {{"status", "approved"}}, "WHERE id = ? AND status = 'proposed'",
                                            {plan.ID});
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      lost = true;
      return base::Fail(base::Error("the plan was approved meanwhile"));
    }
    auto rows = tx.Select<domain::Step>(ctx, "WHERE plan_id = ? ORDER BY created_at, id", {plan.ID});
    if (!rows) return base::Fail(rows.error());
    steps = std::move(*rows);
    for (auto& s : steps) {
      bool changed = false;
      if (unlimited && s.TokenBudget < kUnlimitedStepBudget) {
        s.TokenBudget = kUnlimitedStepBudget;
        changed = true;
      }
      if (stepCap >= 1 && s.StepCap != stepCap) {
        s.StepCap = stepCap;
        changed = true;
      }
      if (auto it = classes.find(domain::CanonicalRole(s.Role)); it != classes.end() && s.ComputerClass != it->second) {
        s.ComputerClass = it->second;
        changed = true;
      }
      if (!changed) continue;
      auto u = tx.UpdateColumns<domain::Step>(
          ctx, {{"token_budget", s.TokenBudget}, {"step_cap", s.StepCap}, {"computer_class", s.ComputerClass}},
          "WHERE id = ?", {s.ID});
      if (!u) return base::Fail(u.error());
    }
    if (auto st = tx.Insert(ctx, run); !st) return st;
    // 10. Directives sent before the task had a run go to this one.
    auto d = tx.UpdateColumns<domain::Directive>(ctx, {{"run_id", run.ID}},
                                                 "WHERE task_id = ? AND run_id = '' AND status = 'pending'", {task->ID});
    if (!d) return base::Fail(d.error());
    // 11.1; and the task's placement follows the run it starts, so that its
    // row and its details say where its work goes ("Runs in the cloud").
    orm::Assignments flags;
    task->Placement = run.Placement;
    flags.emplace_back("placement", task->Placement);
    if (const auto* v = field(body, "cleanup_on_done"); v && v->is_boolean()) {
      task->CleanupOnDone = v->get<bool>();
      flags.emplace_back("cleanup_on_done", task->CleanupOnDone);
    }
    if (const auto* v = field(body, "retire_reused"); v && v->is_boolean()) {
      task->RetireReused = v->get<bool>();
      flags.emplace_back("retire_reused", task->RetireReused);
    }
    auto f = tx.UpdateColumns<domain::Task>(ctx, flags, "WHERE id = ?", {task->ID});
    if (!f) return base::Fail(f.error());
    // 12. The run engine takes it from the queue, unless the worker does;
    // behind a replaced run the item waits until that run has let go of its
    // computers and drive (below, after the commit).
    if (handOff) return base::Ok();
    workq::Queue queue(tx);
    if (replaced.empty()) return queue.Enqueue(ctx, "run", {{"run_id", run.ID}});
    auto held = queue.EnqueueHeld(ctx, "run", {{"run_id", run.ID}}, kReplacedRunHold);
    if (!held) return base::Fail(held.error());
    heldItem = *held;
    return base::Ok();
  });
  if (!started) {
    // A start that lost to another start of this plan is answered as any
    // later start of it is; a run of another plan (a restart's or the
    // schedule's) is in progress.
    if (busy && busy->PlanID != plan.ID) {
      c.Status(409).JSON({{"error", "a run is already in progress"}, {"run_id", busy->ID}});
      return;
    }
    if (busy || lost) {
      answerNoProposedPlan(c, *d_.db, task->ID, d_.log.get());
      return;
    }
    d_.log->Error("run not started", {{"error", started.error()}, {"task_id", task->ID}});
    c.Status(500).JSON({{"error", "failed to start the run"}});
    return;
  }

  releaseReplaced(ctx, *task, replaced, heldItem);
  // The run is committed: this server's work loop takes it up now, not at its next poll.
  if (!handOff && d_.queue) d_.queue->Notify();

  // 11.2 to 11.6: staffing and the channel never fail the start.
  std::vector<std::string> roles;
  for (const auto& s : steps) roles.push_back(s.Role);
  if (d_.staff) d_.staff(ctx, *task, roles, agents, steps);
  std::vector<domain::Agent> staffed = d_.agentsForTask ? d_.agentsForTask(ctx, task->ID) : std::vector<domain::Agent>{};
  if (task->VaskChannelID && !task->VaskChannelID->empty()) {
    registerTaskAgents(ctx, staffed);
  } else {
    provisionTaskChannel(c, *task, staffed);
  }
  // 12. The worker takes the run over once staffed, so it has the agents.
  if (handOff && !handRunToWorker(c, ctx, *task, run, user)) return;
  // 13.
  notifyRun(&*task, &run, "pending");
  c.JSONOrdered(orm::ToJSON(run));
}

}  // namespace murvo::handlers
