// The manager's built-in tools: reading tasks and agents, controlling a task
// (pauses, resumes and stops wait for the person's permission; reruns,
// completions and deletions show the task's card, whose button the person
// uses), and drafting a task or an agent, which creates nothing by itself.
#include <set>

#include <fmt/format.h>

#include "internal/domain/vocabulary.hpp"
#include "internal/handlers/cards.hpp"
#include "internal/handlers/manager.hpp"
#include "internal/roster/roster.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"

namespace murvo::handlers {

using nlohmann::json;

namespace {

// Builds the manager's tools, each a schema the model sees paired with a function that runs when
// the model calls it. The function receives its arguments as raw JSON text and answers with a
// toolOutcome: Text goes back to the model, Show carries a card or draft for the person, and Ask
// describes a change that waits for consent. Missing arguments and failed lookups come back as
// Text, so the model can read the reason and react. Functions that read stored data capture the
// organization they were built for, while the context arrives with each call. continueManager runs
// them and sorts the three parts.
std::string trimmedArg(const json& args, std::string_view key) {
  return std::string(base::TrimSpaceUnicode(argString(args, key)));
}

managerTool tool(router::ToolDef def, std::function<toolOutcome(const base::Context&, std::string_view)> run) {
  return managerTool{std::move(def), std::move(run)};
}

// The last return serves every action other than pause and resume. A new action sent here needs
// its own line, or the person would be told that the run ends for good.
const char* controlDetail(std::string_view action) {
  if (action == "pause") return "Its run holds at the next step boundary and can be resumed.";
  if (action == "resume") return "Its paused run picks up where it left off.";
  return "Its run ends now and its computers are released. This can't be resumed.";
}

}  // namespace

// A failed lookup returns its error text in place of the detail, and the caller passes either on
// to the model. After the task itself the sections are optional: a failed read or a missing row
// leaves that section out and keeps the rest.
std::string APIHandler::managerTaskDetail(const base::Context& ctx, const std::string& orgID,
                                          std::string_view ref) const {
  auto task = lookupTask(ctx, orgID, std::string(ref));
  if (!task) return task.error().What();
  std::string out = fmt::format("Title: {}\nID: {}\nStatus: {}\nCreated: {}\nBrief:\n{}\n", task->Title, task->ID,
                                task->Status, base::FormatRFC3339(task->CreatedAt), task->Brief);
  if (!d_.db) return out;
  // Sorting by id after created_at settles ties, so two runs created at the same moment still give
  // the same latest one on each read. Both tests are needed: run says that the query worked, *run
  // that a row was found.
  if (auto run = d_.db->SelectOne<domain::Run>(ctx, "WHERE task_id = ? ORDER BY created_at DESC, id DESC LIMIT 1",
                                               {task->ID});
      run && *run) {
    out += fmt::format("Latest run: {}, spent {} tokens of cap {}\n", (*run)->Status, (*run)->Spent, (*run)->Ceiling);
  }
  // Chosen by task alone, so this summary need not come from the run printed above.
  if (auto sum = d_.db->SelectOne<domain::TaskSummary>(
          ctx, "WHERE task_id = ? ORDER BY authored_at DESC, id DESC LIMIT 1", {task->ID});
      sum && *sum) {
    out += fmt::format("Latest summary ({}):\n{}\n", (*sum)->Outcome, (*sum)->Body);
  }
  return out;
}

// Lists agents oldest first and leaves out the manager, since the model reading the list is the
// manager. The same fixed sentence is returned without a database, after a failed read and when no
// other agent exists.
std::string APIHandler::managerAgents(const base::Context& ctx, const std::string& orgID) const {
  std::vector<domain::Agent> agents;
  if (d_.db) {
    if (auto rows = d_.db->Select<domain::Agent>(ctx, "WHERE org_id = ? AND role <> ? ORDER BY created_at ASC, id ASC",
                                                 {orgID, "manager"}))
      agents = std::move(*rows);
  }
  if (agents.empty()) return "No agents yet. Agents are made, or existing ones reused, when a plan is approved.";
  std::string out;
  for (const auto& a : agents) {
    out += fmt::format("- {} ({}, {}) · {}\n", a.Name, domain::RoleLabel(a.Role), a.Model,
                       roster::Busy(ctx, d_.db.get(), a) ? "working" : "idle");
  }
  return out;
}

std::vector<managerTool> APIHandler::proposeRosterTools(const std::string& orgID) const {
  std::vector<managerTool> out;
  router::ToolDef def = stringTool("propose_agent",
                                   "Offer an agent draft the person can create with one click. Creates nothing by "
                                   "itself.",
                                   {{"name", "A short, pronounceable name, e.g. Lyra. The role is separate."},
                                    {"role", ""},
                                    {"description", "What this agent is for and how it should work, in plain words"}},
                                   {"name", "description"});
  // The role entry above has an empty description because this line replaces the whole property
  // with a fixed list of choices. The schema only guides the model, so the function below still
  // checks the value it gets.
  def.Function.Parameters["properties"]["role"] =
      json{{"type", "string"}, {"enum", {"assistant", "trainer", "jester", "generalist"}}};
  out.push_back(tool(std::move(def), [this, orgID](const base::Context& ctx, std::string_view raw) {
    json a = toolArgs(raw);
    std::string name = trimmedArg(a, "name"), description = trimmedArg(a, "description");
    // The check runs on trimmed values, so a name made of spaces counts as missing and no draft is
    // shown.
    if (name.empty() || description.empty()) return toolOutcome{.Text = "name and description are required"};
    std::string role = base::ToLower(trimmedArg(a, "role"));
    static const std::set<std::string, std::less<>> roles = {"manager", "assistant", "trainer", "jester",
                                                             "generalist"};
    // Role is optional and never causes a refusal. " Jester " is trimmed and lowered to "jester"
    // and kept, while "wizard" or no role at all becomes "generalist".
    if (!roles.contains(role)) role = "generalist";
    int64_t same = 0;
    if (d_.db) {
      // The count ignores letter case, so a draft for "lyra" finds an existing "Lyra". same stays
      // 0 without a database or when the count fails. A match only adds a hint to the text; the
      // draft is shown either way.
      if (auto n = d_.db->Count<domain::Agent>(ctx, "WHERE org_id = ? AND LOWER(name) = LOWER(?)", {orgID, name}))
        same = *n;
    }
    std::string text = fmt::format("An agent draft for {} is shown. Nothing is created until they confirm.", name);
    if (same > 0) text += " An agent with that name already exists; mention it so they can rename this one.";
    commandResult draft;
    draft.Type = "draft";
    draft.Form = "agent";
    draft.Fields = json{{"name", name}, {"role", role}, {"description", description}};
    return toolOutcome{.Text = std::move(text), .Show = std::move(draft)};
  }));
  return out;
}

// The context parameter is unnamed because nothing is read while these tools are built. cc is
// copied into the functions that run slash commands, so they work with the page and focus as they
// were at that moment.
std::vector<managerTool> APIHandler::builtinManagerTools(const base::Context&, const std::string& orgID,
                                                         const std::string& userID, const commandContext& cc) const {
  std::vector<managerTool> out;
  out.push_back(tool(
      stringTool("list_tasks", "List Fenwy tasks in this organization, newest first.",
                 {{"status", "Optional status filter: queued, planning, in_progress, paused, review, done, failed"}},
                 {}),
      [this, orgID, userID, cc](const base::Context& ctx, std::string_view raw) {
        std::string status = trimmedArg(toolArgs(raw), "status");
        // Goes through the slash command rather than a query of its own, and passes on only the
        // Text of the result. A status of "paused" runs "/tasks paused"; without one the bare
        // "/tasks" is sent.
        return toolOutcome{.Text = runTier1(ctx, orgID, userID, status.empty() ? "/tasks" : "/tasks " + status, cc).Text};
      }));
  out.push_back(tool(stringTool("get_task", "Get a Fenwy task's brief, status, latest run and latest summary.",
                                {{"id", "Task id, id prefix, or a unique part of its title"}}, {"id"}),
                     [this, orgID](const base::Context& ctx, std::string_view raw) {
                       return toolOutcome{.Text = managerTaskDetail(ctx, orgID, trimmedArg(toolArgs(raw), "id"))};
                     }));
  out.push_back(tool(stringTool("find_tasks", "Search Fenwy tasks by title or brief.", {{"query", "Text to search for"}},
                                {"query"}),
                     [this, orgID, userID, cc](const base::Context& ctx, std::string_view raw) {
                       std::string q = trimmedArg(toolArgs(raw), "query");
                       return toolOutcome{.Text = runTier1(ctx, orgID, userID, "/find " + q, cc).Text};
                     }));
  out.push_back(tool(stringTool("list_agents", "List this organization's agents and the tasks each is working on.", {},
                                {}),
                     [this, orgID](const base::Context& ctx, std::string_view) {
                       return toolOutcome{.Text = managerAgents(ctx, orgID)};
                     }));
  router::ToolDef control =
      stringTool("control_task",
                 "Pause, resume or stop a Fenwy task (the person is asked for permission in the chat first), or show "
                 "its card to rerun, mark done or delete it.",
                 {{"id", "Task id, id prefix, or a unique part of its title"}, {"action", ""}}, {"id", "action"});
  // These values must match the branches in the function below; one added only here would end in
  // its closing error text.
  control.Function.Parameters["properties"]["action"] =
      json{{"type", "string"}, {"enum", {"pause", "resume", "stop", "rerun", "complete", "delete"}}};
  out.push_back(tool(std::move(control), [this, orgID](const base::Context& ctx, std::string_view raw) {
    json a = toolArgs(raw);
    auto task = lookupTask(ctx, orgID, trimmedArg(a, "id"));
    if (!task) return toolOutcome{.Text = task.error().What()};
    // Compared exactly as sent, without trimming or lowering, so "Pause" matches no branch and
    // reaches the error at the end.
    const std::string action(argString(a, "action"));
    if (action == "rerun" || action == "complete" || action == "delete") {
      json content{{"title", task->Title}}, refs{{"task_id", task->ID}};
      // The card is checked before its parts are moved into the result. When the check fails, the
      // model gets the reason and nothing is shown.
      if (auto st = validateCard("task_stage", content, refs); !st)
        return toolOutcome{.Text = "could not show that card: " + st.error().What()};
      commandResult card;
      card.Type = "card";
      card.CardType = "task_stage";
      card.CardContent = std::move(content);
      card.CardRefs = std::move(refs);
      return toolOutcome{.Text = fmt::format("The card for “{}” is shown (status: {}). The person uses its button to "
                                             "{} it; do not say it is done.",
                                             task->Title, statusWord(task->Status), action),
                         .Show = std::move(card)};
    }
    if (action == "pause" || action == "resume" || action == "stop") {
      std::string verb = action;
      // Raises the first letter by ASCII arithmetic: 'p' is 112, and 112 - 97 + 65 gives 80, which
      // is 'P'. This holds only for a lowercase first letter, which the condition above ensures.
      verb[0] = static_cast<char>(verb[0] - 'a' + 'A');
      // Returning Ask changes nothing yet. Args carries the id of the task that was found, not the
      // prefix or title fragment the model sent, so the request stays tied to one task even if
      // that fragment later matches another.
      return toolOutcome{.Ask = permissionRequest{.Kind = "task_control",
                                                  .Tool = action,
                                                  .Title = fmt::format("{} task “{}”", verb, task->Title),
                                                  .Detail = controlDetail(action),
                                                  .Args = safeDump(json{{"id", task->ID}}),
                                                  .CanAlways = false}};
    }
    return toolOutcome{.Text = "action must be pause, resume, stop, rerun, complete or delete"};
  }));
  out.push_back(tool(
      stringTool("propose_task",
                 "Offer a task draft the person can dispatch with one click. Only when they explicitly ask for a task, "
                 "or when the work is too big for chat and you are recommending one. Creates nothing by itself.",
                 {{"title", "Short task title"},
                  {"brief", "Self-contained brief: goal, scope, inputs, and what done looks like"}},
                 {"title", "brief"}),
      [](const base::Context&, std::string_view raw) {
        // This function captures nothing, because a task draft depends on its arguments alone.
        json a = toolArgs(raw);
        std::string title = trimmedArg(a, "title"), brief = trimmedArg(a, "brief");
        if (title.empty() || brief.empty()) return toolOutcome{.Text = "title and brief are required"};
        commandResult draft;
        draft.Type = "draft";
        draft.Form = "task";
        draft.Fields = json{{"title", title}, {"brief", brief}, {"raw", brief}};
        // Serves as the caption when the model ends the turn without words; continueManager puts
        // the model's text in its place when there is any and this draft is the first item shown.
        draft.Text = "Here's a task draft.";
        return toolOutcome{.Text = "A task draft is shown to the person. Nothing runs until they dispatch it.",
                           .Show = std::move(draft)};
      }));
  return out;
}

}  // namespace murvo::handlers
