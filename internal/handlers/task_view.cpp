// GET "/tasks/:id": everything shown about one task in one reply. Each kind
// of row is read once for the whole task (by subquery on the task's runs),
// so the number of statements does not grow with its runs and step runs.
#include <map>
#include <set>

#include "internal/handlers/api.hpp"
#include "internal/passport/scopes.hpp"
#include "internal/stepfail/stepfail.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/orm/json_text.hpp"
#include "pkg/web/answer_buffer.hpp"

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

  // The reply is written as text, as the JSON library would write the tree
  // of it: every record through its own writer, grouped by step run.
  auto dump = [](std::string& out, const ojson& j) { out += j.dump(-1, ' ', false, ojson::error_handler_t::replace); };
  auto listOf = [](std::map<std::string, std::string>& m, const std::string& k) -> std::string {
    auto it = m.find(k);
    return it == m.end() ? "[]" : std::move(it->second) + "]";
  };
  auto add = [](std::map<std::string, std::string>& m, const std::string& k, auto&& write) {
    std::string& out = m[k];
    out += out.empty() ? '[' : ',';
    write(out);
  };
  std::map<std::string, std::string> todosOf, artifactsOf, asksOf;
  std::map<std::string, std::string> summaryOf;
  for (const auto& t : todos) add(todosOf, t.StepRunID, [&](std::string& out) { orm::AppendJSON(out, t); });
  for (const auto& s : summaries) summaryOf[s.StepRunID] = s.Body;  // oldest first, so the newest stays
  for (const auto& a : artifacts) add(artifactsOf, a.StepRunID, [&](std::string& out) { orm::AppendJSON(out, a); });
  for (const auto& a : asks) {
    add(asksOf, a.StepRunID, [&](std::string& out) {
      orm::AppendJSON(out, a);
      if (a.Kind != "policy") return;
      if (auto it = passportOfAsk.find(a.ID); it != passportOfAsk.end()) {
        out.pop_back();
        out += R"(,"passport":)";
        dump(out, it->second);
        out += '}';
      }
    });
  }
  std::map<std::string, std::vector<const domain::StepRun*>> stepRunsOf;
  for (const auto& sr : stepRuns) stepRunsOf[sr.RunID].push_back(&sr);

  auto stepList = [&](std::string& out, const std::string& planID) {
    out += '[';
    if (auto it = stepsByPlan.find(planID); it != stepsByPlan.end()) {
      for (size_t i = 0; i < it->second.size(); i++) {
        if (i) out += ',';
        orm::AppendJSON(out, it->second[i]);
      }
    }
    out += ']';
  };
  // A record's text with more keys after its own.
  auto openRecord = [](std::string& out, const auto& rec) {
    orm::AppendJSON(out, rec);
    out.pop_back();
  };
  auto key = [](std::string& out, std::string_view k) {
    out += ',';
    orm::AppendJSONString(out, k);
    out += ':';
  };

  std::string body = web::AnswerBuffer(4096 + stepRuns.size() * 2048);
  body += R"({"task":)";
  orm::AppendJSON(body, *task);
  body += R"(,"steps":)";
  if (plan) stepList(body, plan->ID);
  else body += "[]";
  body += R"(,"runs":[)";
  for (size_t ri = 0; ri < runs.size(); ri++) {
    const auto& r = runs[ri];
    if (ri) body += ',';
    int64_t used = 0;
    std::string views = "[";
    for (const auto* sr : stepRunsOf[r.ID]) {
      if (views.size() > 1) views += ',';
      openRecord(views, *sr);
      const domain::Step* step = nullptr;
      if (auto it = stepIndex.find(sr->StepID); it != stepIndex.end()) step = it->second;
      key(views, "role");
      orm::AppendJSONString(views, step ? step->Role : "");
      key(views, "instruction");
      orm::AppendJSONString(views, step ? step->Instruction : "");
      key(views, "summary");
      auto sum = summaryOf.find(sr->ID);
      orm::AppendJSONString(views, sum == summaryOf.end() ? "" : sum->second);
      key(views, "artifacts");
      views += listOf(artifactsOf, sr->ID);
      key(views, "asks");
      views += listOf(asksOf, sr->ID);
      key(views, "todos");
      views += listOf(todosOf, sr->ID);
      if (!sr->Error.empty()) {
        key(views, "error_summary");
        orm::AppendJSONString(views, stepfail::Readable(sr->Error));
      }
      if (auto ca = computerAgent.find(sr->ComputerID); !sr->ComputerID.empty() && ca != computerAgent.end()) {
        if (auto a = agents.find(ca->second); a != agents.end()) {
          key(views, "agent_name");
          orm::AppendJSONString(views, a->second.Name);
          key(views, "agent_portrait_seed");
          orm::AppendJSONString(views, a->second.PortraitSeed);
        }
      }
      views += '}';
      used += sr->TokensIn + sr->TokensOut;
    }
    views += ']';
    // The run's own keys, its "Spent" raised to what its steps used.
    domain::Run shown = r;
    shown.Spent = std::max(r.Spent, used);
    openRecord(body, shown);
    key(body, "step_runs");
    body += views;
    key(body, "steps");
    stepList(body, r.PlanID);
    if (auto it = runSummary.find(r.ID); it != runSummary.end()) {
      key(body, "summary");
      orm::AppendJSON(body, *it->second);
    }
    body += '}';
  }
  body += R"(],"chat_posts":[)";
  {
    bool first = true;
    for (const auto& p :
         rowsOr(db.Select<domain::TaskChatPost>(ctx, "WHERE task_id = ? ORDER BY created_at, id", tid))) {
      if (!first) body += ',';
      first = false;
      orm::AppendJSON(body, p);
    }
  }
  body += ']';
  if (plan) {
    key(body, "plan");
    orm::AppendJSON(body, *plan);
  }

  std::vector<domain::Step> newestSteps = plan ? stepsByPlan[plan->ID] : std::vector<domain::Step>{};
  PlanRoster roster = planRoster(ctx, org, *task, newestSteps);
  ojson stepAgents = ojson::object();
  for (const auto& [id, a] : roster.StepAgents) stepAgents[id] = ojson(nlohmann::json(a));
  ojson linked = ojson::array();
  for (const auto& a : roster.Agents) linked.push_back(ojson(nlohmann::json(a)));
  key(body, "step_agents");
  dump(body, stepAgents);
  key(body, "agents");
  dump(body, linked);
  if (!taskSummaries.empty()) {
    key(body, "summary");
    orm::AppendJSON(body, taskSummaries.front());
  }
  body += '}';
  c.Set("Content-Type", "application/json");
  c.Send(std::move(body));
}

}  // namespace murvo::handlers
