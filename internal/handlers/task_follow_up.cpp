// POST "/tasks/:id/follow-up": the person asks more of a task; its brief
// grows by the follow-up and the planner plans only the new part, told what
// earlier runs already did.
#include "internal/handlers/task_follow_up.hpp"

#include <fmt/format.h>

#include "internal/domain/vocabulary.hpp"
#include "internal/handlers/api.hpp"
#include "internal/handlers/json_body.hpp"
#include "internal/handlers/task_tx.hpp"
#include "internal/roster/roster.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

// Writes a token count with commas between groups of three. For 1234567 a comma goes in where 6
// and then 3 digits remain, giving "1,234,567". The check on i keeps "123" from starting with a
// comma. Zero and negative counts show as a dash.
std::string formatTok(int64_t n) {
  if (n <= 0) return "—";
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); i++) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Trims the text and limits it to max bytes, not characters. The ellipsis comes on top of max, and
// the second trim keeps a space from being left in front of it.
std::string truncate(std::string_view text, size_t max) {
  std::string_view t = base::TrimSpace(text);
  if (t.size() <= max) return std::string(t);
  // Cut on a character boundary: half a character is not valid text, and the
  // history goes into a JSON body.
  return std::string(base::TrimSpace(base::TruncateUTF8(t, max))) + "…";
}

// Stores the planner's answer as the task's new proposed plan and returns the rows as written,
// with fresh ids in place of the planner's own step ids. The pair is handed out only once the
// transaction has succeeded.
base::Result<std::pair<domain::Plan, std::vector<domain::Step>>> APIHandler::writeProposedPlan(
    const base::Context& ctx, const std::string& taskID, const planner::PlanSchema& schema) const {
  domain::Plan plan;
  std::vector<domain::Step> steps;
  // All of it or none, under the task row's lock: two follow-ups get
  // consecutive versions and leave one plan "proposed".
  auto st = d_.db->Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
    if (auto l = lockTaskRow(ctx, tx, taskID); !l) return l;
    // Part of the same transaction, so if a later insert fails the earlier proposal stays
    // "proposed".
    auto s = tx.UpdateColumns<domain::Plan>(ctx, {{"status", "superseded"}}, "WHERE task_id = ? AND status = 'proposed'",
                                            {taskID});
    if (!s) return base::Fail(s.error());
    // Plans of every status count, so the number of a superseded plan isn't used again. With
    // versions 1 and 2 stored the new plan gets 3. A task without plans yields NULL, which becomes
    // version 1.
    auto top = tx.ScanValue<int64_t>(ctx, "SELECT MAX(version) FROM plans WHERE task_id = ?", {taskID});
    if (!top) return base::Fail(top.error());
    plan = domain::Plan{.ID = base::NewUUID(),
                        .TaskID = taskID,
                        .Version = (*top ? **top : 0) + 1,
                        .Status = "proposed",
                        .EstimatedSpend = schema.EstimatedSpend,
                        .Ceiling = schema.Ceiling};
    if (auto i = tx.Insert(ctx, plan); !i) return i;
    std::map<std::string, std::string> ids;
    // All ids are given out before any step is built, so a step can depend on one that comes later
    // in the list.
    for (const auto& s : schema.Steps) ids[s.ID] = base::NewUUID();
    // The vector lives outside the transaction's body, so it is emptied here in case the body runs
    // again.
    steps.clear();
    for (const auto& s : schema.Steps) {
      domain::Step step{.ID = ids[s.ID],
                        .PlanID = plan.ID,
                        .Role = s.Role,
                        .Instruction = s.Instruction,
                        .ComputerClass = s.ComputerClass,
                        .TokenBudget = s.TokenBudget,
                        .StepCap = s.StepCap,
                        .AgentName = s.AgentName};
      for (const auto& dep : s.DependsOn) {
        // A dependency that names no step of this plan is left out of the stored step.
        if (auto it = ids.find(dep); it != ids.end()) step.DependsOn.push_back(it->second);
      }
      if (auto i = tx.Insert(ctx, step); !i) return i;
      steps.push_back(std::move(step));
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return std::pair{std::move(plan), std::move(steps)};
}

// Lists file names from the task's earlier runs for the planner's history. A failed query gives an
// empty list, since the history can do without it.
std::vector<std::string> APIHandler::priorArtifacts(const base::Context& ctx, const domain::Task& task) const {
  std::vector<std::string> names;
  auto uris = d_.db->ScanColumn<std::string>(
      ctx,
      "SELECT DISTINCT a.uri FROM artifacts a JOIN step_runs sr ON sr.id = a.step_run_id JOIN runs r ON r.id = sr.run_id "
      "WHERE r.task_id = ? LIMIT 12",
      {task.ID});
  if (!uris) return names;
  for (const auto& u : *uris) {
    // Keeps what follows the last slash, so a URI ending in "report.md" gives just that name. A
    // URI that ends in a slash gives an empty name and is skipped. DISTINCT applies to whole URIs,
    // so equal names from different folders can both appear.
    auto slash = u.rfind('/');
    std::string name = slash == std::string::npos ? u : u.substr(slash + 1);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// Builds the text that tells the planner what has been done: the latest outcome, up to twelve
// completed steps in the order they started, and the files they produced. The id settles ties
// between steps that started at the same time.
std::string APIHandler::priorWork(const base::Context& ctx, const domain::Task& task) const {
  auto done = d_.db->Scan<std::string, std::string>(
      ctx,
      "SELECT s.role, ss.body FROM step_summaries ss JOIN step_runs sr ON sr.id = ss.step_run_id "
      "JOIN runs r ON r.id = sr.run_id JOIN steps s ON s.id = sr.step_id "
      "WHERE r.task_id = ? AND sr.status = 'completed' ORDER BY sr.started_at, sr.id LIMIT 12",
      {task.ID});
  // Without a completed step, or when the query fails, the history is empty and the closing
  // instruction not to repeat work is left out too.
  if (!done || done->empty()) return "";
  std::string out = "--- Work already completed on this task ---\n";
  out += "These steps have run and their output is already on the drive.\n";
  // The outcome is optional: if there is no summary or it can't be read, the steps are still
  // listed.
  if (auto s = d_.db->SelectOne<domain::TaskSummary>(ctx, "WHERE task_id = ? ORDER BY authored_at DESC, id DESC LIMIT 1",
                                                     {task.ID});
      s && *s) {
    out += "\nOutcome: " + truncate(base::ToValidUTF8((*s)->Body), 600) + "\n";
  }
  out += "\nSteps:";
  int i = 1;
  for (const auto& [role, body] : *done) {
    // Invalid bytes are replaced before the cut, because truncate looks for a character boundary.
    // Each body is held to 600 bytes so that long summaries don't swamp the prompt.
    out += fmt::format("\n{}. ({}) {}", i++, role, truncate(base::ToValidUTF8(body), 600));
  }
  auto files = priorArtifacts(ctx, task);
  if (!files.empty()) {
    std::string joined;
    for (const auto& f : files) joined += (joined.empty() ? "" : ", ") + f;
    out += "\n\nFiles already produced: " + base::ToValidUTF8(joined);
  }
  out += "\n\nPlan only what the follow-up asks for. Do not repeat any of the above.";
  return out;
}

// Posts the plan to the task's channel under the reporter's name. It does nothing when the chat
// service is off, or the task has no channel or no reporter. The result of the post is ignored,
// because the plan is already stored and the request should still succeed.
void APIHandler::postPlanToChannel(const base::Context& ctx, const domain::Task& task, const domain::Plan& plan,
                                   const std::vector<domain::Step>& steps) const {
  if (!d_.vask || !d_.vask->Enabled(ctx)) return;
  if (!task.VaskChannelID || task.VaskChannelID->empty()) return;
  std::string reporter = roster::Reporter(ctx, d_.db.get(), d_.vask.get(), task);
  if (reporter.empty()) return;
  std::string text = "**Follow-up plan**\n\n";
  // An estimate of zero appears as a dash, while 120000 appears as "120,000".
  text += fmt::format("Ceiling {} tokens (est. {}).\n\n", formatTok(plan.Ceiling), formatTok(plan.EstimatedSpend));
  int i = 1;
  for (const auto& s : steps) text += fmt::format("{}. **{}** — {}\n", i++, domain::RoleLabel(s.Role), s.Instruction);
  text += "\nApprove in this thread, or send another message to change it.";
  (void)d_.vask->PostAs(ctx, *task.VaskChannelID, reporter, text, "");
}

// Runs in a fixed order: refuse while a run is active, check the message, store the longer brief,
// plan, store the plan, then tell the listeners. The two helpers at the top send their own reply
// on failure, so a bare return is enough after them.
void APIHandler::FollowUpTask(web::Ctx& c) {
  const base::Context ctx = callerContext(c);
  auto task = taskOrAnswer(c);
  if (!task) return;
  std::optional<domain::Run> newest;
  if (!newestRunOrAnswer(c, task->ID, newest)) return;
  if (auto& run = newest) {
    const auto& active = activeRunStatuses();
    // Looks at the task's newest run only. A task that has never run passes straight through.
    if (std::find(active.begin(), active.end(), run->Status) != active.end()) {
      c.Status(409).JSON({{"error", "a run is already in progress"}});
      return;
    }
  }
  auto body = decodeBody(c.Body());
  std::string message;
  // A body that can't be decoded, or has no usable "message", leaves the string empty and gets the
  // same 400 as a blank message.
  if (body) (void)readStrings(*body, {{"message", &message}});
  message = std::string(base::TrimSpace(message));
  if (message.empty()) {
    c.Status(400).JSON({{"error", "message is required"}});
    return;
  }
  std::string old(base::TrimSpace(task->Brief));
  // The earlier text is kept: "Write a report" followed by "Add a chart" becomes the first text, a
  // "Follow-up:" line and then the second. A blank brief is simply replaced by the message.
  task->Brief = old.empty() ? message : old + "\n\nFollow-up:\n" + message;
  task->Status = "planning";
  // The brief goes along with the status in one move. The move's own announcement is turned off
  // because the event published further down also carries the plan's id.
  if (auto m = statuses().MoveTask(
          ctx, {.taskID = task->ID, .to = "planning", .also = {{"brief", task->Brief}}, .announce = false});
      !m) {
    d_.log->Error("follow-up not stored", {{"error", m.error()}, {"task_id", task->ID}});
    c.Status(500).JSON({{"error", "internal_server_error"}});
    return;
  }
  const std::string history = priorWork(ctx, *task);
  if (!d_.planner) {
    c.Status(500).JSON({{"error", "this server has no planner"}});
    return;
  }
  // The planner gets the task with its extended brief, and the history separately to mark what is
  // already done.
  auto planned = d_.planner->CreatePlanWithHistory(ctx, history, *task);
  if (!planned) {
    c.Status(500).JSON({{"error", planned.error().What()}});
    return;
  }
  auto stored = writeProposedPlan(ctx, task->ID, *planned);
  if (!stored) {
    d_.log->Error("follow-up plan not stored", {{"error", stored.error()}, {"task_id", task->ID}});
    c.Status(500).JSON({{"error", stored.error().What()}});
    return;
  }
  // Listeners are told only after the plan is committed, so the plan id in the event already has a
  // row behind it.
  const auto& [plan, steps] = *stored;
  notifyTask(&*task, "planning", "");
  publish(task->OrgID, "task.status",
          {{"task_id", task->ID}, {"title", task->Title}, {"status", task->Status}, {"plan_id", plan.ID}, {"plan", "proposed"}});
  postPlanToChannel(ctx, *task, plan, steps);
  // Ordered JSON keeps the keys in the order they are added, "plan" before "steps". Starting with
  // an empty array makes a plan without steps answer [] rather than null.
  nlohmann::ordered_json out = {{"plan", orm::ToJSON(plan)}, {"steps", nlohmann::ordered_json::array()}};
  for (const auto& s : steps) out["steps"].push_back(orm::ToJSON(s));
  c.JSONOrdered(out);
}

}  // namespace murvo::handlers
