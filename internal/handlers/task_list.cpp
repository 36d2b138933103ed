// The task list: GET "/tasks" with what each task waits on, the progress of
// its newest run and its agents, from a fixed number of set queries. Every
// query joins its rows to the organisation's tasks, so its text (and its
// kept prepared statement) is the same whatever the number of tasks; the
// figures are summed here from plain rows rather than grouped by the
// database, and the answer is written as text in one pass, each task as its
// row is read, instead of a JSON tree per task.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "internal/handlers/api.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/orm/json_text.hpp"
#include "pkg/web/answer_buffer.hpp"

namespace murvo::handlers {

namespace {

using ojson = nlohmann::ordered_json;

// Each query walks the organisation's tasks (bound as the one parameter)
// and joins what it needs to them by index.
constexpr std::string_view kOrgTasks = "tasks t";

// What the list shows of a task beside its record.
struct Extra {
  std::string waitKind, waitSummary;  // no kind: nothing waited on
  bool hasRun = false;                // the figures of its newest run:
  std::string runID;
  bool cloud = false;  // placed in the cloud
  int64_t spent = 0, ceiling = 0, steps = 0;  // steps: of its plan
  int64_t done = 0, tokens = 0, todosDone = 0, todosTotal = 0;
  std::vector<std::string> doneSteps;  // the steps counted in done
  std::string synced;                  // "LastSyncedAt" as JSON text
  std::vector<std::string> agents;
};

// Lookups by a row's text, without a string made for each.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

void appendInt(std::string& out, int64_t v) { out += std::to_string(v); }

void appendKey(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  orm::AppendJSONString(out, key);
  out += ':';
}

// The list's part of a task view, after the task's own fields.
void appendExtra(std::string& body, const Extra* e) {
  if (e && !e->waitKind.empty()) {
    appendKey(body, "waiting");
    body += R"({"kind":)";
    orm::AppendJSONString(body, e->waitKind);
    body += R"(,"summary":)";
    orm::AppendJSONString(body, e->waitSummary);
    body += R"(,"role":"","work":null})";
  }
  if (e && e->hasRun) {
    appendKey(body, "progress");
    body += R"({"steps_done":)";
    appendInt(body, e->done);
    body += R"(,"steps_total":)";
    appendInt(body, e->steps);
    body += R"(,"spent":)";
    appendInt(body, std::max(e->spent, e->tokens));
    body += R"(,"ceiling":)";
    appendInt(body, e->ceiling);
    body += R"(,"todos_done":)";
    appendInt(body, e->todosDone);
    body += R"(,"todos_total":)";
    appendInt(body, e->todosTotal);
    body += '}';
  }
  if (e && !e->synced.empty()) {
    appendKey(body, "LastSyncedAt");
    body += e->synced;
  }
  appendKey(body, "agent_ids");
  body += '[';
  if (e) {
    for (size_t i = 0; i < e->agents.size(); i++) {
      if (i) body += ',';
      orm::AppendJSONString(body, e->agents[i]);
    }
  }
  body += "]}";
}

}  // namespace

void APIHandler::ListTasks(web::Ctx& c) {
  const base::Context& ctx = c.Context();
  const orm::Params org = {middleware::GetActiveOrgID(c)};
  auto count = d_.db->Count<domain::Task>(ctx, "WHERE org_id = ?", org);
  if (!count) {
    c.Status(500).JSON({{"error", "failed to list tasks"}});
    return;
  }
  if (*count == 0) {
    c.JSONOrdered({{"tasks", ojson::array()}});
    return;
  }
  const size_t expected = static_cast<size_t>(*count);
  std::unordered_map<std::string, Extra, TextHash, std::equal_to<>> extra;
  extra.reserve(expected);

  // What each task waits on; a later kind replaces an earlier one. Each
  // proposed plan with its number of steps (0 for none), in the order of
  // the plans' ids.
  static const std::string kProposed = fmt::format(
      "SELECT p.task_id, (SELECT count(*) FROM steps s WHERE s.plan_id = p.id) FROM {} JOIN plans p "
      "ON p.task_id = t.id WHERE t.org_id = ? AND p.status = 'proposed' ORDER BY p.id",
      kOrgTasks);
  if (auto plans = d_.db->Scan<std::string, int64_t>(ctx, kProposed, org)) {
    for (auto& [taskID, n] : *plans) {
      Extra& e = extra[std::move(taskID)];
      e.waitKind = "plan";
      e.waitSummary = fmt::format("A plan of {} step{} is ready for you to approve.", n, n == 1 ? "" : "s");
    }
  }
  // Every run of the organisation's tasks, oldest first: the last one read of
  // a task is its newest. A paused run, newest or not, makes the task wait
  // on its budget; the number of steps of each run's plan comes along.
  // Only what is not the usual is read out: the placement when it is the
  // cloud, the pause reason of a paused run.
  static const std::string kRuns = fmt::format(
      "SELECT r.task_id, r.id, CASE WHEN r.placement = 'cloud' THEN 1 END, r.spent, r.ceiling, "
      "CASE WHEN r.status = 'paused' THEN COALESCE(r.pause_reason, '') END, "
      "(SELECT count(*) FROM steps s WHERE s.plan_id = r.plan_id) FROM {} JOIN runs r ON r.task_id = t.id "
      "WHERE t.org_id = ? ORDER BY r.created_at, r.id",
      kOrgTasks);
  if (auto runs = d_.db->Scan<std::string, std::string, std::optional<int64_t>, int64_t, int64_t,
                              std::optional<std::string>, int64_t>(ctx, kRuns, org)) {
    for (auto& [taskID, id, cloud, spent, ceiling, paused, steps] : *runs) {
      Extra& e = extra[std::move(taskID)];
      if (paused) {
        e.waitKind = "budget";
        if (*paused == "ceiling") {
          e.waitSummary =
              fmt::format("Stopped at its spending cap after {} tokens. Raise it to continue.", formatTokens(spent));
        } else if (*paused == "step_budget") {
          e.waitSummary = "A step ran out of its own budget. Raise it to continue.";
        } else {
          e.waitSummary = "Paused. Raise the cap to continue.";
        }
      }
      e.hasRun = true;
      e.runID = std::move(id);
      e.cloud = cloud.has_value();
      e.spent = spent;
      e.ceiling = ceiling;
      e.steps = steps;
    }
  }
  static const std::string kOpenAsks = fmt::format(
      "SELECT r.task_id, a.kind, a.question FROM asks a JOIN step_runs sr ON sr.id = a.step_run_id "
      "JOIN runs r ON r.id = sr.run_id JOIN {} ON t.id = r.task_id WHERE a.status = 'open' AND t.org_id = ? "
      "ORDER BY a.created_at, a.id",
      kOrgTasks);
  if (auto asks = d_.db->Scan<std::string, std::string, std::string>(ctx, kOpenAsks, org)) {
    for (auto& [taskID, kind, question] : *asks) {
      Extra& e = extra[std::move(taskID)];
      if (!e.waitKind.empty() && question.empty()) continue;
      e.waitKind = kind == "breakdown" ? "breakdown" : "ask";
      e.waitSummary = std::move(question);
    }
  }

  // The progress of each task's newest run, from one pass over the step runs
  // of every run of the organisation's tasks: the steps completed (once
  // however often retried), the tokens all its steps spent, and the
  // checklists of the step runs still running.
  std::unordered_map<std::string_view, Extra*> newest;
  newest.reserve(extra.size());
  for (auto& [_, e] : extra)
    if (e.hasRun) newest.emplace(e.runID, &e);
  if (!newest.empty()) {
    static const std::string kStepRuns = fmt::format(
        "SELECT sr.run_id, CASE WHEN sr.status = 'completed' THEN sr.step_id END, sr.tokens_in + sr.tokens_out, "
        "CASE WHEN sr.status = 'running' THEN (SELECT count(*) FROM step_todos td WHERE td.step_run_id = sr.id) END, "
        "CASE WHEN sr.status = 'running' THEN (SELECT count(*) FROM step_todos td WHERE td.step_run_id = sr.id "
        "AND td.status = 'done') END "
        "FROM {} JOIN runs r ON r.task_id = t.id JOIN step_runs sr ON sr.run_id = r.id WHERE t.org_id = ?",
        kOrgTasks);
    (void)d_.db->QueryRows(ctx, kStepRuns, org, 5, [&](orm::RowView row) -> base::Status {
      auto it = row[0] ? newest.find(*row[0]) : newest.end();
      if (it == newest.end()) return {};
      Extra& e = *it->second;
      std::tuple<std::optional<std::string>, int64_t, int64_t, int64_t> v;
      if (auto st = orm::detail::ScanTuple(v, row.subspan(1), std::index_sequence<0, 1, 2, 3>{}); !st) return st;
      auto& [step, tokens, todos, todosDone] = v;
      if (step && std::find(e.doneSteps.begin(), e.doneSteps.end(), *step) == e.doneSteps.end()) {
        e.doneSteps.push_back(std::move(*step));
        e.done++;
      }
      e.tokens += tokens;
      e.todosTotal += todos;
      e.todosDone += todosDone;
      return {};
    });

    // When the newest run is in the cloud: when its records were last synced.
    orm::Params cloudRuns;
    for (const auto& [id, e] : newest)
      if (e->cloud) cloudRuns.emplace_back(std::string(id));
    if (!cloudRuns.empty()) {
      if (auto rows = d_.db->Select<domain::CloudSync>(ctx, "WHERE run_id IN (" + orm::Placeholders(cloudRuns.size()) + ")",
                                                       cloudRuns)) {
        for (const auto& s : *rows) {
          if (auto it = newest.find(s.RunID); it != newest.end() && !s.SyncedAt.IsZero()) {
            it->second->synced = orm::ToJSON(domain::CloudSync{.SyncedAt = s.SyncedAt})["SyncedAt"].dump(
                -1, ' ', false, ojson::error_handler_t::replace);
          }
        }
      }
    }
  }

  // The agents, in the order they were linked (one task's links made at the
  // same moment in the order of their keys).
  static const std::string kAgents = fmt::format(
      "SELECT a.task_id, a.agent_id FROM {} JOIN task_agents a ON a.task_id = t.id WHERE t.org_id = ? "
      "ORDER BY a.created_at, a.task_id, a.agent_id",
      kOrgTasks);
  if (auto links = d_.db->Scan<std::string, std::string>(ctx, kAgents, org)) {
    for (auto& [taskID, agentID] : *links) extra[std::move(taskID)].agents.push_back(std::move(agentID));
  }

  // The tasks, read last and written as they are read: {"tasks": [view,
  // ...]} as the JSON library would write it, each view the task's record,
  // then "waiting", "progress", "LastSyncedAt" when known, then "agent_ids".
  std::string body = web::AnswerBuffer(expected * 640);
  body += R"({"tasks":[)";
  static const size_t kID = orm::ColumnIndex(domain::Task::Schema(), "id");
  auto st = orm::SelectJSON<domain::Task>(
      *d_.db, ctx, "WHERE org_id = ? ORDER BY created_at DESC, id DESC", org,
      [&](orm::RowView row, std::string_view task) -> base::Status {
        if (body.back() != '[') body += ',';
        body.append(task.substr(0, task.size() - 1));  // the record's "}": the view goes on
        auto it = row[kID] ? extra.find(*row[kID]) : extra.end();
        appendExtra(body, it == extra.end() ? nullptr : &it->second);
        return {};
      });
  if (!st) {
    c.Status(500).JSON({{"error", "failed to list tasks"}});
    return;
  }
  body += "]}";
  c.Set("Content-Type", "application/json");
  c.Send(std::move(body));
}

}  // namespace murvo::handlers
