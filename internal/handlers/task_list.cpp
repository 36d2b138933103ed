// The task list: GET "/tasks" with what each task waits on, the progress of
// its newest run and its agents, from a fixed number of set queries. Every
// query selects the organisation's tasks by a subquery, so its text (and its
// kept prepared statement) is the same whatever the number of tasks, and the
// answer is written as text in one pass instead of a JSON tree per task.
#include <fmt/format.h>
#include <unordered_map>

#include "internal/handlers/api.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/orm/json_text.hpp"
#include "pkg/web/answer_buffer.hpp"

namespace murvo::handlers {

namespace {

using ojson = nlohmann::ordered_json;

// The tasks of the organisation bound as the one parameter.
constexpr std::string_view kOrgTasks = "(SELECT id FROM tasks WHERE org_id = ?)";

struct Waiting {
  std::string kind, summary;
};

struct Progress {
  int64_t done = 0, total = 0, spent = 0, ceiling = 0, todosDone = 0, todosTotal = 0;
};

// The newest run of a task, as far as the list needs it.
struct NewestRun {
  std::string id, planID, placement;
  int64_t spent = 0, ceiling = 0, steps = 0;  // steps: of its plan
};

void appendInt(std::string& out, int64_t v) { out += std::to_string(v); }

void appendKey(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  orm::AppendJSONString(out, key);
  out += ':';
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
  auto sql = [](std::string_view head, std::string_view tail = {}) {
    return std::string(head).append(kOrgTasks).append(tail);
  };
  if (*count == 0) {
    c.JSONOrdered({{"tasks", ojson::array()}});
    return;
  }
  const size_t expected = static_cast<size_t>(*count);

  // What each task waits on; a later kind replaces an earlier one.
  std::unordered_map<std::string, Waiting> waiting;
  waiting.reserve(expected);
  // Each proposed plan with its number of steps (0 for none), in one query.
  static const std::string kProposed = sql(
      "SELECT p.task_id, count(s.id) FROM plans p LEFT JOIN steps s ON s.plan_id = p.id "
      "WHERE p.status = 'proposed' AND p.task_id IN ",
      " GROUP BY p.id, p.task_id");
  if (auto plans = d_.db->Scan<std::string, int64_t>(ctx, kProposed, org)) {
    for (const auto& [taskID, n] : *plans) {
      waiting[taskID] = {"plan", fmt::format("A plan of {} step{} is ready for you to approve.", n, n == 1 ? "" : "s")};
    }
  }
  // Every run of the organisation's tasks, oldest first: the last one read of
  // a task is its newest. A paused run, newest or not, makes the task wait
  // on its budget; the number of steps of each run's plan comes along.
  std::unordered_map<std::string, NewestRun> newest;
  newest.reserve(expected);
  static const std::string kRuns = sql(
      "SELECT r.task_id, r.id, r.plan_id, r.placement, r.spent, r.ceiling, r.status, r.pause_reason, "
      "(SELECT count(*) FROM steps s WHERE s.plan_id = r.plan_id) FROM runs r WHERE r.task_id IN ",
      " ORDER BY r.created_at, r.id");
  if (auto runs = d_.db->Scan<std::string, std::string, std::string, std::string, int64_t, int64_t, std::string,
                              std::string, int64_t>(ctx, kRuns, org)) {
    for (auto& [taskID, id, planID, placement, spent, ceiling, status, reason, steps] : *runs) {
      if (status == "paused") {
        std::string summary = "Paused. Raise the cap to continue.";
        if (reason == "ceiling") {
          summary =
              fmt::format("Stopped at its spending cap after {} tokens. Raise it to continue.", formatTokens(spent));
        } else if (reason == "step_budget") {
          summary = "A step ran out of its own budget. Raise it to continue.";
        }
        waiting[taskID] = {"budget", std::move(summary)};
      }
      newest[taskID] = {std::move(id), std::move(planID), std::move(placement), spent, ceiling, steps};
    }
  }
  static const std::string kOpenAsks = sql(
      "SELECT r.task_id, a.kind, a.question FROM asks a JOIN step_runs sr ON sr.id = a.step_run_id "
      "JOIN runs r ON r.id = sr.run_id WHERE a.status = 'open' AND r.task_id IN ",
      " ORDER BY a.created_at, a.id");
  if (auto asks = d_.db->Scan<std::string, std::string, std::string>(ctx, kOpenAsks, org)) {
    for (auto& [taskID, kind, question] : *asks) {
      if (waiting.contains(taskID) && question.empty()) continue;
      waiting[taskID] = {kind == "breakdown" ? "breakdown" : "ask", std::move(question)};
    }
  }

  // The progress of each task's newest run. The counts are grouped over every
  // run of the organisation's tasks; only the newest runs' are read.
  std::unordered_map<std::string, Progress> progress;
  progress.reserve(expected);
  std::unordered_map<std::string, std::string> synced;  // JSON text
  if (!newest.empty()) {
    std::unordered_map<std::string, int64_t> done, tokens, todosDone, todosTotal;
    for (auto* m : {&done, &tokens}) m->reserve(newest.size());
    // The steps each run completed (once however often retried) and the
    // tokens all its steps spent, in one pass over the step runs.
    static const std::string kDone = sql(
        "SELECT sr.run_id, count(DISTINCT CASE WHEN sr.status = 'completed' THEN sr.step_id END), "
        "COALESCE(sum(sr.tokens_in + sr.tokens_out), 0) FROM step_runs sr JOIN runs r ON r.id = sr.run_id "
        "WHERE r.task_id IN ",
        " GROUP BY sr.run_id");
    if (auto rows = d_.db->Scan<std::string, int64_t, int64_t>(ctx, kDone, org)) {
      for (const auto& [id, d, n] : *rows) {
        done[id] = d;
        tokens[id] = n;
      }
    }
    static const std::string kTodos = sql(
        "SELECT sr.run_id, sum(CASE WHEN td.status = 'done' THEN 1 ELSE 0 END), count(*) FROM step_todos td "
        "JOIN step_runs sr ON sr.id = td.step_run_id JOIN runs r ON r.id = sr.run_id "
        "WHERE sr.status = 'running' AND r.task_id IN ",
        " GROUP BY sr.run_id");
    if (auto rows = d_.db->Scan<std::string, int64_t, int64_t>(ctx, kTodos, org)) {
      for (const auto& [id, d, n] : *rows) {
        todosDone[id] = d;
        todosTotal[id] = n;
      }
    }
    auto at = [](const std::unordered_map<std::string, int64_t>& m, const std::string& k) {
      auto it = m.find(k);
      return it == m.end() ? int64_t{0} : it->second;
    };
    for (const auto& [taskID, r] : newest) {
      progress[taskID] = {at(done, r.id),     r.steps,             std::max(r.spent, at(tokens, r.id)),
                          r.ceiling,          at(todosDone, r.id), at(todosTotal, r.id)};
    }

    // When the newest run is in the cloud: when its records were last synced.
    orm::Params cloudRuns;
    for (const auto& [_, r] : newest)
      if (r.placement == "cloud") cloudRuns.emplace_back(r.id);
    if (!cloudRuns.empty()) {
      if (auto rows = d_.db->Select<domain::CloudSync>(ctx, "WHERE run_id IN (" + orm::Placeholders(cloudRuns.size()) + ")",
                                                       cloudRuns)) {
        std::unordered_map<std::string, base::Time> byRun;
        for (const auto& s : *rows) byRun[s.RunID] = s.SyncedAt;
        for (const auto& [taskID, r] : newest) {
          if (auto it = byRun.find(r.id); it != byRun.end() && !it->second.IsZero()) {
            synced[taskID] = orm::ToJSON(domain::CloudSync{.SyncedAt = it->second})["SyncedAt"].dump(
                -1, ' ', false, ojson::error_handler_t::replace);
          }
        }
      }
    }
  }

  // The agents, in the order they were linked.
  std::unordered_map<std::string, std::vector<std::string>> agentIDs;
  static const std::string kAgents =
      sql("SELECT task_id, agent_id FROM task_agents WHERE task_id IN ", " ORDER BY created_at");
  if (auto links = d_.db->Scan<std::string, std::string>(ctx, kAgents, org)) {
    for (auto& [taskID, agentID] : *links) agentIDs[taskID].push_back(std::move(agentID));
  }

  // The tasks, read last into a list sized from the count: the database
  // connection is held for the reading alone, not for the writing.
  std::vector<domain::Task> tasks;
  tasks.reserve(expected);
  auto st = orm::detail::SelectRecords(*d_.db, ctx, domain::Task::Schema(),
                                       "WHERE org_id = ? ORDER BY created_at DESC, id DESC", org,
                                       [&]() -> void* { return &tasks.emplace_back(); });
  if (!st) {
    c.Status(500).JSON({{"error", "failed to list tasks"}});
    return;
  }

  // The answer as the JSON library would write {"tasks": [view, ...]}: each
  // view is the task's record, then "waiting", "progress", "LastSyncedAt"
  // when known, then "agent_ids".
  std::string body = web::AnswerBuffer(tasks.size() * 640);
  body += R"({"tasks":[)";
  for (const auto& t : tasks) {
    if (body.back() != '[') body += ',';
    orm::AppendJSON(body, t);
    body.pop_back();  // the record's "}": the view goes on
    if (auto it = waiting.find(t.ID); it != waiting.end()) {
      appendKey(body, "waiting");
      body += R"({"kind":)";
      orm::AppendJSONString(body, it->second.kind);
      body += R"(,"summary":)";
      orm::AppendJSONString(body, it->second.summary);
      body += R"(,"role":"","work":null})";
    }
    if (auto it = progress.find(t.ID); it != progress.end()) {
      const Progress& p = it->second;
      appendKey(body, "progress");
      body += R"({"steps_done":)";
      appendInt(body, p.done);
      body += R"(,"steps_total":)";
      appendInt(body, p.total);
      body += R"(,"spent":)";
      appendInt(body, p.spent);
      body += R"(,"ceiling":)";
      appendInt(body, p.ceiling);
      body += R"(,"todos_done":)";
      appendInt(body, p.todosDone);
      body += R"(,"todos_total":)";
      appendInt(body, p.todosTotal);
      body += '}';
    }
    if (auto it = synced.find(t.ID); it != synced.end()) {
      appendKey(body, "LastSyncedAt");
      body += it->second;
    }
    appendKey(body, "agent_ids");
    body += '[';
    if (auto it = agentIDs.find(t.ID); it != agentIDs.end()) {
      for (size_t i = 0; i < it->second.size(); i++) {
        if (i) body += ',';
        orm::AppendJSONString(body, it->second[i]);
      }
    }
    body += "]}";
  }
  body += "]}";
  c.Set("Content-Type", "application/json");
  c.Send(std::move(body));
}

}  // namespace murvo::handlers
