// Task creation and plans: POST "/tasks", POST "/tasks/enhance",
// GET and PUT "/tasks/:id/plan".
#include <map>

#include "internal/domain/vocabulary.hpp"
#include "internal/handlers/api.hpp"
#include "internal/handlers/store_errors.hpp"
#include "internal/handlers/json_body.hpp"
#include "internal/handlers/task_drives.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/payload/payload.hpp"

namespace murvo::handlers {

namespace {

// The keys named here must match the names in PayloadFields below, because the answer is decoded
// into EnhancedCopy by those names.
constexpr const char* kEnhancePrompt =
    "You turn a rough task request into a title and a brief that a person reviews before the work is planned.\n\n"
    "Return ONLY JSON, no fences:\n"
    "{\"title\":\"<short specific title, no trailing period>\",\"brief\":\"<2-4 sentences: outcome, constraints, "
    "acceptance>\"}\n\n"
    "Rules:\n"
    "- Do not invent a team, a budget or files that the request does not imply.\n"
    "- Never claim that the work is done.\n"
    "- When the input is already a good title and brief, tighten it; do not pad it.";

struct EnhancedCopy {
  std::string title;
  std::string brief;
};
// Ties each JSON key to its member for StrictUnmarshal. The pointer parameter is unnamed and
// unread; its type alone picks the mapping.
inline auto PayloadFields(EnhancedCopy*) {
  return std::tuple{payload::Field("title", &EnhancedCopy::title), payload::Field("brief", &EnhancedCopy::brief)};
}

}  // namespace

// Turns a rough request into a title and brief, and reports no error to its caller. The pair built
// from the text alone is prepared first and returned when the router is missing or disabled, the
// call fails, the answer does not decode, or the title comes back blank.
std::pair<std::string, std::string> APIHandler::enhanceTaskCopy(const base::Context& ctx, const std::string& orgID,
                                                                const std::string& userID,
                                                                const std::string& raw) const {
  const std::string text(base::TrimSpace(raw));
  std::string title;
  // The first period or newline ends the title when it sits at byte 1 to 79. "Fix login. Use SSO"
  // has its period at 9, so the title is "Fix login". With no such mark, or with the first one at
  // 0 or beyond 79, the title is the text cut to 72 instead.
  const size_t cut = text.find_first_of(".\n");
  if (cut != std::string::npos && cut >= 1 && cut <= 79) {
    title = std::string(base::TrimSpace(std::string_view(text).substr(0, cut)));
  } else {
    title = std::string(base::TruncateUTF8(text, 72));
  }
  std::pair<std::string, std::string> fallback{title, text};
  if (!d_.router || !d_.router->Enabled()) return fallback;
  auto answer = d_.router->CompleteJSON(ctx, kEnhancePrompt, text, "task-draft", userID, orgID);
  if (!answer) return fallback;
  EnhancedCopy got;
  if (!payload::StrictUnmarshal(*answer, got)) return fallback;
  std::string t(base::TrimSpace(got.title));
  if (t.empty()) return fallback;
  std::string b(base::TrimSpace(got.brief));
  // A usable title with a blank brief is still accepted; the trimmed request then serves as the
  // brief.
  return {t, b.empty() ? text : b};
}

// Only drafts copy for the person to look at; no task is stored here.
void APIHandler::EnhanceTaskCopy(web::Ctx& c) {
  if (refuseDuplicateKeys(c)) return;
  auto body = decodeBody(c.Body());
  const nlohmann::json* text = body ? field(*body, "text") : nullptr;
  // An undecodable body leaves text null, so it gets the same 400 as a missing, non-string or
  // blank text.
  if (!text || !text->is_string() || base::TrimSpace(text->get_ref<const std::string&>()).empty()) {
    c.Status(400).JSON({{"error", "text is required"}});
    return;
  }
  auto [title, brief] = enhanceTaskCopy(callerContext(c), middleware::GetActiveOrgID(c), middleware::GetUserID(c),
                                        text->get<std::string>());
  c.JSON({{"title", title}, {"brief", brief}});
}

// Runs the whole creation within one request. Steps 1 to 7 answer a failure without a task id,
// since no task row exists yet. After the insert the row stays even if planning or storing the
// plan fails; only the plan and its steps share a transaction.
void APIHandler::CreateTask(web::Ctx& c) {
  const std::string org = middleware::GetActiveOrgID(c);
  const std::string user = middleware::GetUserID(c);
  const base::Context ctx = callerContext(c);
  if (!d_.db) {
    c.Status(500).JSON({{"error", "this server has no database"}});
    return;
  }
  // 1. The body.
  if (refuseDuplicateKeys(c)) return;
  auto body = decodeBody(c.Body());
  if (!body) {
    c.Status(400).JSON({{"error", body.error().What()}});
    return;
  }
  std::string projectID, title, brief, driveID, shareFolder, agentID;
  nlohmann::json recurrence = nlohmann::json::object();
  if (auto st = readStrings(*body, {{"project_id", &projectID},
                                    {"title", &title},
                                    {"brief", &brief},
                                    {"drive_id", &driveID},
                                    {"share_folder", &shareFolder},
                                    {"agent_id", &agentID}});
      !st) {
    c.Status(400).JSON({{"error", st.error().What()}});
    return;
  }
  // An absent or null recurrence leaves the empty object, which has no kind and so asks for no
  // recurring schedule. A value of another type is refused rather than ignored.
  if (const auto* r = field(*body, "recurrence"); r && !r->is_null()) {
    if (!r->is_object()) {
      c.Status(400).JSON({{"error", "recurrence must be an object"}});
      return;
    }
    recurrence = *r;
  }

  // 2. The named agent, when any.
  std::optional<domain::Agent> agent;
  // A blank agent_id means that no agent was named, which is valid; the agent steps below are then
  // skipped.
  if (!base::TrimSpace(agentID).empty()) {
    // An empty or NULL status counts as active. The org_id condition makes an agent of another
    // organisation look exactly like one that does not exist.
    auto a = d_.db->SelectOne<domain::Agent>(
        ctx, "WHERE id = ? AND org_id = ? AND (status = '' OR status = 'active' OR status IS NULL)", {agentID, org});
    // The result has two layers: a failed query gives 500 here, while a query that worked but
    // matched no row gives the 404 below.
    if (!a) {
      c.Status(500).JSON({{"error", a.error().What()}});
      return;
    }
    if (!*a) {
      c.Status(404).JSON({{"error", "that agent is not one of yours"}});
      return;
    }
    agent = **a;
  }

  // 3 and 4. The task and its brief.
  domain::Task task{.ID = base::NewUUID(),
                    .OrgID = org,
                    .ProjectID = projectID,
                    .Title = title,
                    .Brief = brief,
                    .Status = "queued",
                    .CreatedBy = user};
  // Trailing newlines go first so that one blank line separates the added paragraph: "Do X\n\n"
  // becomes "Do X\n\nGiven to ...". The planner receives this task, so the paragraph is how it
  // learns which role to favour.
  if (agent) {
    std::string b = brief;
    while (!b.empty() && b.back() == '\n') b.pop_back();
    task.Brief = b + fmt::format(
                         "\n\nGiven to {} ({}), who drafted it in conversation. Plan the work in the {} role wherever "
                         "it fits.",
                         agent->Name, domain::RoleLabel(agent->Role), domain::CanonicalRole(agent->Role));
  }

  // 5. Its drive.
  auto drive = ensureTaskDrive(ctx, d_.db.get(), org, title, driveID, shareFolder, d_.hostFolders);
  if (!drive) {
    c.Status(400).JSON({{"error", drive.error().What()}});
    return;
  }
  // Both values come from the resolved drive, not from the request, and have to be set before the
  // insert in step 7 to be stored with the task.
  task.DriveID = drive->ID;
  task.Scratch = drive->Scratch;

  // 6. Its schedule.
  if (auto st = applySchedule(task, recurrence); !st) {
    c.Status(400).JSON({{"error", st.error().What()}});
    return;
  }

  // 7. The insert.
  if (auto st = d_.db->Insert(ctx, task); !st) {
    c.Status(500).JSON({{"error", st.error().What()}});
    return;
  }
  // 8. The agent it was created for.
  if (agent) {
    // Reused marks an agent that existed before the task. Failing to store this link is only
    // logged, so the task still goes on to be planned.
    domain::TaskAgent link{.TaskID = task.ID,
                           .AgentID = agent->ID,
                           .Role = domain::CanonicalRole(agent->Role),
                           .Reused = true,
                           .CreatedAt = now()};
    if (auto st = d_.db->Insert(ctx, link); !st)
      d_.log->Warn("task agent not linked", {{"error", st.error()}, {"task_id", task.ID}, {"agent_id", agent->ID}});
  }
  // 9.
  publish(org, "task.created", {{"task_id", task.ID}, {"title", task.Title}});

  // 10. The plan, within the request.
  // From here on the task is stored: a failure names it, so that the caller
  // opens that task (where planning can be tried again) instead of making a
  // second one.
  if (!d_.planner) {
    c.Status(500).JSON({{"error", "this server has no planner"}, {"task_id", task.ID}});
    return;
  }
  // The planner gets the task as stored: the brief with any agent paragraph, its drive and its
  // schedule. The response waits for it.
  auto planned = d_.planner->CreatePlanWithHistory(ctx, "", task);
  if (!planned) {
    c.Status(500).JSON({{"error", planned.error().What()}, {"task_id", task.ID}});
    return;
  }
  // 11.
  domain::Plan plan{.ID = base::NewUUID(),
                    .TaskID = task.ID,
                    .Version = 1,
                    .Status = "proposed",
                    .EstimatedSpend = planned->EstimatedSpend,
                    .Ceiling = planned->Ceiling};
  // 12.
  provisionTaskChannel(c, task, {});
  // 13 and 14. The plan and its steps in one transaction: a plan that lost a
  // step would run without it.
  std::map<std::string, std::string> ids;
  // Every planner step id gets its new id before any step is built, so a step can depend on one
  // listed after it. If "a" depends on "b" and "b" comes second, ids already holds "b" when "a" is
  // converted.
  for (const auto& s : planned->Steps) ids[s.ID] = base::NewUUID();
  std::vector<domain::Step> steps;
  for (const auto& s : planned->Steps) {
    domain::Step st{.ID = ids[s.ID],
                    .PlanID = plan.ID,
                    .Role = s.Role,
                    .Instruction = s.Instruction,
                    .ComputerClass = s.ComputerClass,
                    .TokenBudget = s.TokenBudget,
                    .StepCap = s.StepCap,
                    .AgentName = s.AgentName};
    for (const auto& dep : s.DependsOn) {
      // A dependency on an id that the plan does not contain is dropped. Looking it up with find
      // matters: the [] operator would add an empty id to the map and to the step.
      if (auto it = ids.find(dep); it != ids.end()) st.DependsOn.push_back(it->second);
    }
    steps.push_back(std::move(st));
  }
  // A plan with a single step ignores the planner's role: the step goes to the named agent's role,
  // or to the manager when no agent was named.
  if (steps.size() == 1) steps[0].Role = agent ? domain::CanonicalRole(agent->Role) : "manager";
  // The first failed insert is returned at once, so the later steps are not tried and its error
  // reaches the 500 answer below.
  auto stored = d_.db->Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
    if (auto st = tx.Insert(ctx, plan); !st) return st;
    for (auto& s : steps) {
      if (auto st = tx.Insert(ctx, s); !st) return st;
    }
    return base::Ok();
  });
  if (!stored) {
    c.Status(500).JSON({{"error", stored.error().What()}, {"task_id", task.ID}});
    return;
  }
  // 15.
  publish(org, "task.status",
          {{"task_id", task.ID}, {"title", task.Title}, {"status", task.Status}, {"plan_id", plan.ID}, {"plan", "proposed"}});
  // 16.
  c.JSON({{"task_id", task.ID}, {"plan_id", plan.ID}, {"started", false}});
}

// Sets the task's recurrence fields before it is inserted. When the applySchedule hook is
// configured it decides alone, including whether to accept the request; the rest covers a server
// without it.
base::Status APIHandler::applySchedule(domain::Task& task, const nlohmann::json& recurrence) const {
  const nlohmann::json* kind = field(recurrence, "kind");
  // A missing or non-string kind counts as not recurring. The flag matters only without the hook.
  const bool recurring = kind && kind->is_string() && (*kind == "daily" || *kind == "weekly");
  if (d_.applySchedule) return d_.applySchedule(task, recurrence, now());
  if (recurring) return base::Fail(base::Error("recurring schedules are not available on this server"));
  // Without a hook, a request with no kind or with kind "none" ends in this one form: disabled,
  // with no next run.
  task.Recurrence = {{"kind", "none"}, {"time", ""}, {"timezone", ""}, {"weekdays", nullptr}};
  task.RecurrenceEnabled = false;
  task.NextRunAt.reset();
  return base::Ok();
}

// Answers with the task's current plan and its steps. A task that is not in the caller's
// organisation and a task without a plan give the same 404.
void APIHandler::GetPlan(web::Ctx& c) {
  const base::Context& ctx = c.Context();
  auto found = findTaskInOrg(ctx, c.Params("id"), middleware::GetActiveOrgID(c));
  if (!found) {
    answerStoreError(c, found.error(), "task not found", {{"task_id", c.Params("id")}}, d_.log.get());
    return;
  }
  const std::optional<domain::Task>& task = *found;
  std::optional<domain::Plan> plan;
  if (task) {
    // The highest version that is not superseded wins: with versions 1 and 2 superseded and 3
    // proposed, version 3 is returned.
    auto p = d_.db->SelectOne<domain::Plan>(
        ctx, "WHERE task_id = ? AND status <> 'superseded' ORDER BY version DESC LIMIT 1", {task->ID});
    if (!p) return answerStoreError(c, p.error(), "plan not found", {{"task_id", task->ID}}, d_.log.get());
    if (*p) plan = **p;
  }
  if (!plan) {
    c.Status(404).JSON({{"error", "plan not found"}});
    return;
  }
  // Sorting by id as well keeps the order stable for steps that share a created_at.
  auto steps = d_.db->Select<domain::Step>(ctx, "WHERE plan_id = ? ORDER BY created_at, id", {plan->ID});
  // The ordered type keeps keys in insertion order, so plan comes before steps. Starting with an
  // array makes a plan without steps answer [] and not null.
  nlohmann::ordered_json out = {{"plan", orm::ToJSON(*plan)}, {"steps", nlohmann::ordered_json::array()}};
  if (steps) {
    for (const auto& s : *steps) out["steps"].push_back(orm::ToJSON(s));
  }
  c.JSONOrdered(out);
}

// Changes the ceiling of a proposed plan and nothing else; other keys in the body are not read. A
// plan in another status is answered as not found.
void APIHandler::UpdatePlan(web::Ctx& c) {
  const base::Context& ctx = c.Context();
  auto found = findTaskInOrg(ctx, c.Params("id"), middleware::GetActiveOrgID(c));
  if (!found) {
    answerStoreError(c, found.error(), "task not found", {{"task_id", c.Params("id")}}, d_.log.get());
    return;
  }
  const std::optional<domain::Task>& task = *found;
  std::optional<domain::Plan> plan;
  if (task) {
    auto p = d_.db->SelectOne<domain::Plan>(ctx, "WHERE task_id = ? AND status = 'proposed' ORDER BY id LIMIT 1",
                                            {task->ID});
    if (!p) return answerStoreError(c, p.error(), "proposed plan not found", {{"task_id", task->ID}}, d_.log.get());
    if (*p) plan = **p;
  }
  if (!plan) {
    c.Status(404).JSON({{"error", "proposed plan not found"}});
    return;
  }
  // A body that does not decode changes nothing.
  if (refuseDuplicateKeys(c)) return;
  auto body = decodeBody(c.Body());
  const nlohmann::json* ceiling = body ? field(*body, "ceiling") : nullptr;
  // Only a positive integer is applied. With 0, -5, 2.5 or "100" nothing is written and the plan
  // comes back as it stands, with a 200.
  if (ceiling && ceiling->is_number_integer() && ceiling->get<int64_t>() > 0) {
    plan->Ceiling = ceiling->get<int64_t>();
    // Writes the one column, so the copy read earlier cannot overwrite the others. The same copy
    // already holds the new ceiling and serves as the answer, without a second read.
    auto n = d_.db->UpdateColumns<domain::Plan>(ctx, {{"ceiling", plan->Ceiling}}, "WHERE id = ?", {plan->ID});
    if (!n) {
      c.Status(500).JSON({{"error", "failed to save the plan"}});
      return;
    }
  }
  c.JSONOrdered(orm::ToJSON(*plan));
}

}  // namespace murvo::handlers
