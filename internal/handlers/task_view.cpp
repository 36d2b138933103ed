// GET "/tasks/:id": everything shown about one task in one reply. Each kind
// of row is read once for the whole task (by subquery on the task's runs),
// so the number of statements does not grow with its runs and step runs.
#include <map>
#include <set>

#include "internal/handlers/api.hpp"
#include "internal/passport/scopes.hpp"
#include "internal/stepfail/stepfail.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

namespace {

using ojson = nlohmann::ordered_json;

const char* kRunsOfTask = "SELECT id FROM runs WHERE task_id = ?";
const std::string kStepRunsOfTask = std::string("SELECT id FROM step_runs WHERE run_id IN (") + kRunsOfTask + ")";

template <typename T>
std::vector<T> rowsOr(base::Result<std::vector<T>> r) {
  return r ? std::move(*r) : std::vector<T>{};
}

// A stored JSON list, or null when it cannot be decoded (the empty text too).
ojson decodedList(const std::string& s) {
  auto j = ojson::parse(s, nullptr, false);
  return j.is_discarded() ? ojson() : j;
}

std::vector<std::string> scopeList(const std::string& s) {
  std::vector<std::string> out;
  auto j = nlohmann::json::parse(s, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The setting key of each Drive file a scope names ("google.drive.read:ID").
std::vector<std::string> pickedKeys(const std::vector<std::string>& scopes) {
  std::vector<std::string> keys;
  for (const auto& s : scopes) {
    if (!s.starts_with("google.drive.")) continue;
    auto colon = s.find(':');
    if (colon == std::string::npos) continue;
    std::string target = s.substr(colon + 1);
    if (target == "*" || target == "root") continue;
    keys.push_back("g_picked:" + target);
  }
  return keys;
}

}  // namespace

void APIHandler::GetTask(web::Ctx& c) {
  const base::Context& ctx = c.Context();
  const std::string org = middleware::GetActiveOrgID(c);
  auto task = taskOrAnswer(c);
  if (!task) return;
  orm::DB& db = *d_.db;
  const orm::Params tid = {task->ID};

  std::optional<domain::Plan> plan;
  if (auto p = db.SelectOne<domain::Plan>(ctx, "WHERE task_id = ? ORDER BY version DESC LIMIT 1", tid); p && *p) plan = **p;
  auto runs = rowsOr(db.Select<domain::Run>(ctx, "WHERE task_id = ? ORDER BY created_at DESC, id DESC", tid));

  // The steps of the newest plan and of every run's plan, by plan.
  std::map<std::string, std::vector<domain::Step>> stepsByPlan;
  std::map<std::string, const domain::Step*> stepIndex;
  auto steps = rowsOr(db.Select<domain::Step>(
      ctx, "WHERE plan_id IN (SELECT id FROM plans WHERE task_id = ?) ORDER BY created_at, id", tid));
  std::set<std::string> wanted;
  if (plan) wanted.insert(plan->ID);
  for (const auto& r : runs) wanted.insert(r.PlanID);
  for (const auto& s : steps) {
    if (wanted.count(s.PlanID)) stepsByPlan[s.PlanID].push_back(s);
  }
  for (const auto& [_, list] : stepsByPlan) {
    for (const auto& s : list) stepIndex[s.ID] = &s;
  }

  auto stepRuns = rowsOr(db.Select<domain::StepRun>(
      ctx, std::string("WHERE run_id IN (") + kRunsOfTask + ") ORDER BY created_at, id", tid));
  const std::string ofStepRuns = "WHERE step_run_id IN (" + kStepRunsOfTask + ")";
  auto todos = rowsOr(db.Select<domain::StepTodo>(ctx, ofStepRuns + " ORDER BY ord, id", tid));
  auto summaries = rowsOr(db.Select<domain::StepSummary>(ctx, ofStepRuns + " ORDER BY authored_at, id", tid));
  auto artifacts = rowsOr(db.Select<domain::Artifact>(ctx, ofStepRuns + " ORDER BY created_at, id", tid));
  auto asks = rowsOr(db.Select<domain::Ask>(ctx, ofStepRuns + " ORDER BY created_at, id", tid));

  // The agent on each step run's computer.
  std::map<std::string, std::string> computerAgent;
  if (auto rows = db.Scan<std::string, std::optional<std::string>>(
          ctx, "SELECT id, agent_id FROM computers WHERE id IN (SELECT computer_id FROM step_runs WHERE run_id IN (" +
                   std::string(kRunsOfTask) + "))",
          tid)) {
    for (const auto& [id, agent] : *rows) {
      if (agent && !agent->empty()) computerAgent[id] = *agent;
    }
  }
  std::map<std::string, domain::Agent> agents;
  if (!computerAgent.empty()) {
    orm::Params p = {org};
    std::set<std::string> ids;
    for (const auto& [_, a] : computerAgent) ids.insert(a);
    for (const auto& a : ids) p.emplace_back(a);
    for (auto& a : rowsOr(db.Select<domain::Agent>(
             ctx, "WHERE org_id = ? AND id IN (" + orm::Placeholders(ids.size()) + ")", p))) {
      agents[a.ID] = a;
    }
  }

  // Passports of policy asks, and the names of the Drive files they pick.
  std::map<std::string, ojson> passportOfAsk;
  {
    std::vector<std::string> policy;
    for (const auto& a : asks) {
      if (a.Kind == "policy") policy.push_back(a.ID);
    }
    if (!policy.empty()) {
      orm::Params p = {org};
      for (const auto& id : policy) p.emplace_back(id);
      auto passports = rowsOr(db.Select<domain::Passport>(
          ctx, "WHERE org_id = ? AND ask_id IN (" + orm::Placeholders(policy.size()) + ") ORDER BY created_at, id", p));
      std::set<std::string> keys;
      for (const auto& pp : passports) {
        for (auto& k : pickedKeys(scopeList(pp.ScopesJSON))) keys.insert(k);
      }
      std::map<std::string, std::string> names;  // setting key -> file name
      if (!keys.empty()) {
        orm::Params sp = {org};
        for (const auto& k : keys) sp.emplace_back(k);
        for (const auto& s : rowsOr(db.Select<domain::Setting>(
                 ctx, "WHERE org_id = ? AND key IN (" + orm::Placeholders(keys.size()) + ")", sp))) {
          auto v = nlohmann::json::parse(s.Value, nullptr, false);
          if (v.is_object() && v.contains("name") && v["name"].is_string() && !v["name"].get<std::string>().empty()) {
            names[s.Key] = v["name"].get<std::string>();
          }
        }
      }
      for (const auto& pp : passports) {
        auto scopes = scopeList(pp.ScopesJSON);
        ojson view = {{"id", pp.ID},
                      {"service", scopes.empty() ? std::string() : passport::Service(scopes.front())},
                      {"agent_name", pp.AgentName},
                      {"task", pp.TaskTitle},
                      {"step", pp.Step},
                      {"wants", decodedList(pp.WantsJSON)},
                      {"scopes", decodedList(pp.ScopesJSON)},
                      {"allowed", decodedList(pp.AllowedJSON)},
                      {"status", pp.Status},
                      {"minutes", pp.Minutes}};
        ojson picked = ojson::object();
        for (const auto& k : pickedKeys(scopes)) {
          if (auto it = names.find(k); it != names.end()) picked[k.substr(9)] = it->second;
        }
        if (!picked.empty()) view["names"] = picked;
        passportOfAsk[pp.AskID] = std::move(view);  // a later passport of the same ask wins
      }
    }
  }

  // Task summaries: the newest of the task, and the newest per run.
  auto taskSummaries =
      rowsOr(db.Select<domain::TaskSummary>(ctx, "WHERE task_id = ? ORDER BY authored_at DESC, id DESC", tid));
  std::map<std::string, const domain::TaskSummary*> runSummary;
  for (const auto& s : taskSummaries) runSummary.emplace(s.RunID, &s);  // first is newest

  // Group the rows by step run.
  std::map<std::string, ojson> todosOf, artifactsOf, asksOf;
  std::map<std::string, std::string> summaryOf;
  for (const auto& t : todos) todosOf[t.StepRunID].push_back(orm::ToJSON(t));
  for (const auto& s : summaries) summaryOf[s.StepRunID] = s.Body;  // oldest first, so the newest stays
  for (const auto& a : artifacts) artifactsOf[a.StepRunID].push_back(orm::ToJSON(a));
  for (const auto& a : asks) {
    ojson j = orm::ToJSON(a);
    if (a.Kind == "policy") {
      if (auto it = passportOfAsk.find(a.ID); it != passportOfAsk.end()) j["passport"] = it->second;
    }
    asksOf[a.StepRunID].push_back(std::move(j));
  }
  std::map<std::string, std::vector<const domain::StepRun*>> stepRunsOf;
  for (const auto& sr : stepRuns) stepRunsOf[sr.RunID].push_back(&sr);

  auto listOr = [](std::map<std::string, ojson>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? ojson::array() : std::move(it->second);
  };
  auto stepList = [&](const std::string& planID) {
    ojson out = ojson::array();
    if (auto it = stepsByPlan.find(planID); it != stepsByPlan.end()) {
      for (const auto& s : it->second) out.push_back(orm::ToJSON(s));
    }
    return out;
  };

  ojson runViews = ojson::array();
  for (const auto& r : runs) {
    ojson rv = orm::ToJSON(r);
    int64_t used = 0;
    ojson views = ojson::array();
    for (const auto* sr : stepRunsOf[r.ID]) {
      ojson v = orm::ToJSON(*sr);
      const domain::Step* step = nullptr;
      if (auto it = stepIndex.find(sr->StepID); it != stepIndex.end()) step = it->second;
      v["role"] = step ? step->Role : "";
      v["instruction"] = step ? step->Instruction : "";
      v["summary"] = summaryOf.count(sr->ID) ? summaryOf[sr->ID] : "";
      v["artifacts"] = listOr(artifactsOf, sr->ID);
      v["asks"] = listOr(asksOf, sr->ID);
      v["todos"] = listOr(todosOf, sr->ID);
      if (!sr->Error.empty()) v["error_summary"] = stepfail::ReadableInRun(sr->Error, r.Status);
      if (auto ca = computerAgent.find(sr->ComputerID); !sr->ComputerID.empty() && ca != computerAgent.end()) {
        if (auto a = agents.find(ca->second); a != agents.end()) {
          v["agent_name"] = a->second.Name;
          v["agent_portrait_seed"] = a->second.PortraitSeed;
        }
      }
      used += sr->TokensIn + sr->TokensOut;
      views.push_back(std::move(v));
    }
    rv["Spent"] = std::max(r.Spent, used);
    rv["step_runs"] = std::move(views);
    rv["steps"] = stepList(r.PlanID);
    if (auto it = runSummary.find(r.ID); it != runSummary.end()) rv["summary"] = orm::ToJSON(*it->second);
    runViews.push_back(std::move(rv));
  }

  ojson posts = ojson::array();
  for (const auto& p :
       rowsOr(db.Select<domain::TaskChatPost>(ctx, "WHERE task_id = ? ORDER BY created_at, id", tid))) {
    posts.push_back(orm::ToJSON(p));
  }

  std::vector<domain::Step> newestSteps = plan ? stepsByPlan[plan->ID] : std::vector<domain::Step>{};
  PlanRoster roster = planRoster(ctx, org, *task, newestSteps);
  ojson stepAgents = ojson::object();
  for (const auto& [id, a] : roster.StepAgents) stepAgents[id] = ojson(nlohmann::json(a));
  ojson linked = ojson::array();
  for (const auto& a : roster.Agents) linked.push_back(ojson(nlohmann::json(a)));

  ojson out = ojson::object();
  out["task"] = orm::ToJSON(*task);
  out["steps"] = plan ? stepList(plan->ID) : ojson::array();
  out["runs"] = std::move(runViews);
  out["chat_posts"] = std::move(posts);
  if (plan) out["plan"] = orm::ToJSON(*plan);
  out["step_agents"] = std::move(stepAgents);
  out["agents"] = std::move(linked);
  if (!taskSummaries.empty()) out["summary"] = orm::ToJSON(taskSummaries.front());
  c.JSONOrdered(out);
}

}  // namespace murvo::handlers
