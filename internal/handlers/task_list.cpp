// The task list: GET "/tasks" with what each task waits on, the progress of
// its newest run and its agents, from a fixed number of set queries.
#include <map>

#include "internal/handlers/api.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

namespace {

using ojson = nlohmann::ordered_json;

std::string inList(size_t n) { return "(" + orm::Placeholders(n) + ")"; }

}  // namespace

void APIHandler::ListTasks(web::Ctx& c) {
  const base::Context& ctx = c.Context();
  auto tasks = d_.db->Select<domain::Task>(ctx, "WHERE org_id = ? ORDER BY created_at DESC, id DESC",
                                           {middleware::GetActiveOrgID(c)});
  if (!tasks) {
    c.Status(500).JSON({{"error", "failed to list tasks"}});
    return;
  }
  ojson out = ojson::array();
  if (tasks->empty()) {
    c.JSONOrdered({{"tasks", out}});
    return;
  }
  orm::Params ids;
  for (const auto& t : *tasks) ids.emplace_back(t.ID);
  const std::string in = inList(ids.size());

  // What each task waits on; a later kind replaces an earlier one.
  std::map<std::string, ojson> waiting;
  auto waitFor = [](std::string kind, std::string summary) {
    return ojson{{"kind", std::move(kind)}, {"summary", std::move(summary)}, {"role", ""}, {"work", nullptr}};
  };
  // Each proposed plan with its number of steps (0 for none), in one query.
  static const std::string kProposed =
      "SELECT p.task_id, count(s.id) FROM plans p LEFT JOIN steps s ON s.plan_id = p.id "
      "WHERE p.status = 'proposed' AND p.task_id IN ";
  if (auto plans = d_.db->Scan<std::string, int64_t>(ctx, kProposed + in + " GROUP BY p.id, p.task_id", ids)) {
    for (const auto& [taskID, n] : *plans) {
      waiting[taskID] = waitFor("plan", fmt::format("A plan of {} step{} is ready for you to approve.", n,
                                                    n == 1 ? "" : "s"));
    }
  }
  if (auto paused = d_.db->Select<domain::Run>(ctx, "WHERE status = 'paused' AND task_id IN " + in, ids)) {
    for (const auto& r : *paused) {
      std::string summary = "Paused. Raise the cap to continue.";
      if (r.PauseReason == "ceiling") {
        summary = fmt::format("Stopped at its spending cap after {} tokens. Raise it to continue.", formatTokens(r.Spent));
      } else if (r.PauseReason == "step_budget") {
        summary = "A step ran out of its own budget. Raise it to continue.";
      }
      waiting[r.TaskID] = waitFor("budget", summary);
    }
  }
  static const std::string kOpenAsks =
      "SELECT r.task_id, a.kind, a.question FROM asks a JOIN step_runs sr ON sr.id = a.step_run_id "
      "JOIN runs r ON r.id = sr.run_id WHERE a.status = 'open' AND r.task_id IN ";
  if (auto asks = d_.db->Scan<std::string, std::string, std::string>(
          ctx, kOpenAsks + in + " ORDER BY a.created_at, a.id", ids)) {
    for (const auto& [taskID, kind, question] : *asks) {
      if (waiting.contains(taskID) && question.empty()) continue;
      waiting[taskID] = waitFor(kind == "breakdown" ? "breakdown" : "ask", question);
    }
  }

  // The progress of each task's newest run.
  std::map<std::string, domain::Run> newest;
  std::map<std::string, ojson> progress;
  if (auto runs = d_.db->Select<domain::Run>(ctx, "WHERE task_id IN " + in + " ORDER BY created_at, id", ids)) {
    for (const auto& r : *runs) newest[r.TaskID] = r;
  }
  if (!newest.empty()) {
    orm::Params runIDs, planIDs;
    for (const auto& [_, r] : newest) {
      runIDs.emplace_back(r.ID);
      planIDs.emplace_back(r.PlanID);
    }
    const std::string rin = inList(runIDs.size());
    std::map<std::string, int64_t> done, total, tokens, todosDone, todosTotal;
    if (auto rows = d_.db->Scan<std::string, int64_t>(
            ctx, "SELECT run_id, count(DISTINCT step_id) FROM step_runs WHERE status = 'completed' AND run_id IN " +
                     rin + " GROUP BY run_id",
            runIDs)) {
      for (const auto& [id, n] : *rows) done[id] = n;
    }
    if (auto rows = d_.db->Scan<std::string, int64_t>(
            ctx, "SELECT plan_id, count(*) FROM steps WHERE plan_id IN " + inList(planIDs.size()) + " GROUP BY plan_id",
            planIDs)) {
      for (const auto& [id, n] : *rows) total[id] = n;
    }
    if (auto rows = d_.db->Scan<std::string, int64_t>(
            ctx, "SELECT run_id, COALESCE(sum(tokens_in + tokens_out), 0) FROM step_runs WHERE run_id IN " + rin +
                     " GROUP BY run_id",
            runIDs)) {
      for (const auto& [id, n] : *rows) tokens[id] = n;
    }
    static const std::string kTodos =
        "SELECT sr.run_id, sum(CASE WHEN td.status = 'done' THEN 1 ELSE 0 END), count(*) FROM step_todos td "
        "JOIN step_runs sr ON sr.id = td.step_run_id WHERE sr.status = 'running' AND sr.run_id IN ";
    if (auto rows = d_.db->Scan<std::string, int64_t, int64_t>(ctx, kTodos + rin + " GROUP BY sr.run_id", runIDs)) {
      for (const auto& [id, d, n] : *rows) {
        todosDone[id] = d;
        todosTotal[id] = n;
      }
    }
    for (const auto& [taskID, r] : newest) {
      progress[taskID] = ojson{{"steps_done", done[r.ID]},
                               {"steps_total", total[r.PlanID]},
                               {"spent", std::max(r.Spent, tokens[r.ID])},
                               {"ceiling", r.Ceiling},
                               {"todos_done", todosDone[r.ID]},
                               {"todos_total", todosTotal[r.ID]}};
    }
  }

  // The agents, in the order they were linked.
  std::map<std::string, ojson> agentIDs;
  if (auto links = d_.db->Select<domain::TaskAgent>(ctx, "WHERE task_id IN " + in + " ORDER BY created_at", ids)) {
    for (const auto& l : *links) {
      auto& list = agentIDs[l.TaskID];
      if (list.is_null()) list = ojson::array();
      list.push_back(l.AgentID);
    }
  }

  // When the newest run is in the cloud: when its records were last synced.
  std::map<std::string, std::string> synced;
  {
    orm::Params cloudRuns;
    for (const auto& [_, r] : newest)
      if (r.Placement == "cloud") cloudRuns.emplace_back(r.ID);
    if (!cloudRuns.empty()) {
      if (auto rows = d_.db->Select<domain::CloudSync>(ctx, "WHERE run_id IN " + inList(cloudRuns.size()), cloudRuns)) {
        std::map<std::string, base::Time> byRun;
        for (const auto& s : *rows) byRun[s.RunID] = s.SyncedAt;
        for (const auto& [taskID, r] : newest) {
          if (auto it = byRun.find(r.ID); it != byRun.end() && !it->second.IsZero()) {
            synced[taskID] = orm::ToJSON(domain::CloudSync{.SyncedAt = it->second})["SyncedAt"];
          }
        }
      }
    }
  }

  for (const auto& t : *tasks) {
    ojson view = orm::ToJSON(t);
    if (auto it = waiting.find(t.ID); it != waiting.end()) view["waiting"] = it->second;
    if (auto it = progress.find(t.ID); it != progress.end()) view["progress"] = it->second;
    if (auto it = synced.find(t.ID); it != synced.end()) view["LastSyncedAt"] = it->second;
    auto it = agentIDs.find(t.ID);
    view["agent_ids"] = it != agentIDs.end() ? it->second : ojson::array();
    out.push_back(std::move(view));
  }
  c.JSONOrdered({{"tasks", out}});
}

}  // namespace murvo::handlers
