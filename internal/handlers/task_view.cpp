// GET "/tasks/:id": everything shown about one task in one reply. Each kind
// of row is read once for the whole task (by subquery on the task's runs),
// so the number of statements does not grow with its runs and step runs.
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include "internal/handlers/api.hpp"
#include "internal/passport/scopes.hpp"
#include "internal/stepfail/stepfail.hpp"
#include "pkg/base/io.hpp"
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

// Lookups by a row's text, without a string made for each.
struct ViewTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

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

// A step run as the view reads it: its record's text and what the view uses.
struct StepRunRow {
  std::string json, id, runID, stepID, computerID, error;
  int64_t tokens = 0;
};
// Lists of records by step run: "[" and the records' texts, oldest first,
// each closed when it is written.
using Lists = std::unordered_map<std::string, std::string, ViewTextHash, std::equal_to<>>;

// Everything the view shows, read before the first byte is written.
struct TaskViewParts {
  domain::Task task;
  std::optional<domain::Plan> plan;
  std::vector<domain::Run> runs;
  std::map<std::string, std::vector<domain::Step>> stepsByPlan;
  std::map<std::string, const domain::Step*> stepIndex;
  std::vector<StepRunRow> stepRuns;
  std::unordered_map<std::string, std::vector<const StepRunRow*>, ViewTextHash, std::equal_to<>> stepRunsOf;
  Lists todosOf, artifactsOf, asksOf;
  std::unordered_map<std::string, std::string, ViewTextHash, std::equal_to<>> summaryOf;
  std::map<std::string, std::string> computerAgent;
  std::map<std::string, domain::Agent> agents;
  std::vector<domain::TaskSummary> taskSummaries;
  std::map<std::string, const domain::TaskSummary*> runSummary;
  std::vector<domain::TaskChatPost> posts;
  std::string stepAgents, linked;  // the roster's, as JSON text
};

// Writes the view as the JSON library would write the tree of it: every
// record through its own writer, grouped by step run. After each step run
// spill may send what is written so far.
void writeTaskView(const TaskViewParts& v, std::string& body, const std::function<void()>& spill) {
  auto appendList = [](std::string& out, const Lists& m, const std::string& k) {
    auto it = m.find(k);
    if (it == m.end()) {
      out += "[]";
      return;
    }
    out += it->second;
    out += ']';
  };
  auto stepList = [&](std::string& out, const std::string& planID) {
    out += '[';
    if (auto it = v.stepsByPlan.find(planID); it != v.stepsByPlan.end()) {
      for (size_t i = 0; i < it->second.size(); i++) {
        if (i) out += ',';
        orm::AppendJSON(out, it->second[i]);
      }
    }
    out += ']';
  };
  auto key = [](std::string& out, std::string_view k) {
    out += ',';
    orm::AppendJSONString(out, k);
    out += ':';
  };
  static const std::vector<const StepRunRow*> kNone;

  body += R"({"task":)";
  orm::AppendJSON(body, v.task);
  body += R"(,"steps":)";
  if (v.plan) stepList(body, v.plan->ID);
  else body += "[]";
  body += R"(,"runs":[)";
  for (size_t ri = 0; ri < v.runs.size(); ri++) {
    const auto& r = v.runs[ri];
    if (ri) body += ',';
    // The run's own keys, its "Spent" raised to what its steps used.
    auto of = v.stepRunsOf.find(r.ID);
    const auto& ofRun = of == v.stepRunsOf.end() ? kNone : of->second;
    int64_t used = 0;
    for (const auto* sr : ofRun) used += sr->tokens;
    domain::Run shown = r;
    shown.Spent = std::max(r.Spent, used);
    orm::AppendJSON(body, shown);
    body.pop_back();  // the record's "}": the view goes on
    key(body, "step_runs");
    body += '[';
    for (size_t k = 0; k < ofRun.size(); k++) {
      const StepRunRow* sr = ofRun[k];
      if (k) body += ',';
      body.append(sr->json, 0, sr->json.size() - 1);
      const domain::Step* step = nullptr;
      if (auto it = v.stepIndex.find(sr->stepID); it != v.stepIndex.end()) step = it->second;
      key(body, "role");
      orm::AppendJSONString(body, step ? step->Role : "");
      key(body, "instruction");
      orm::AppendJSONString(body, step ? step->Instruction : "");
      key(body, "summary");
      auto sum = v.summaryOf.find(sr->id);
      orm::AppendJSONString(body, sum == v.summaryOf.end() ? "" : sum->second);
      key(body, "artifacts");
      appendList(body, v.artifactsOf, sr->id);
      key(body, "asks");
      appendList(body, v.asksOf, sr->id);
      key(body, "todos");
      appendList(body, v.todosOf, sr->id);
      if (!sr->error.empty()) {
        key(body, "error_summary");
        orm::AppendJSONString(body, stepfail::ReadableInRun(sr->error, r.Status));
      }
      if (auto ca = v.computerAgent.find(sr->computerID); !sr->computerID.empty() && ca != v.computerAgent.end()) {
        if (auto a = v.agents.find(ca->second); a != v.agents.end()) {
          key(body, "agent_name");
          orm::AppendJSONString(body, a->second.Name);
          key(body, "agent_portrait_seed");
          orm::AppendJSONString(body, a->second.PortraitSeed);
        }
      }
      body += '}';
      spill();
    }
    body += ']';
    key(body, "steps");
    stepList(body, r.PlanID);
    if (auto it = v.runSummary.find(r.ID); it != v.runSummary.end()) {
      key(body, "summary");
      orm::AppendJSON(body, *it->second);
    }
    body += '}';
  }
  body += R"(],"chat_posts":[)";
  for (size_t i = 0; i < v.posts.size(); i++) {
    if (i) body += ',';
    orm::AppendJSON(body, v.posts[i]);
  }
  body += ']';
  if (v.plan) {
    key(body, "plan");
    orm::AppendJSON(body, *v.plan);
  }
  key(body, "step_agents");
  body += v.stepAgents;
  key(body, "agents");
  body += v.linked;
  if (!v.taskSummaries.empty()) {
    key(body, "summary");
    orm::AppendJSON(body, v.taskSummaries.front());
  }
  body += '}';
}

}  // namespace

void APIHandler::GetTask(web::Ctx& c) {
  const base::Context& ctx = c.Context();
  const std::string org = middleware::GetActiveOrgID(c);
  auto task = taskOrAnswer(c);
  if (!task) return;
  orm::DB& db = *d_.db;
  const orm::Params tid = {task->ID};
  auto parts = std::make_shared<TaskViewParts>();
  parts->task = std::move(*task);

  auto& plan = parts->plan;
  if (auto p = db.SelectOne<domain::Plan>(ctx, "WHERE task_id = ? ORDER BY version DESC LIMIT 1", tid); p && *p) plan = **p;
  auto& runs = parts->runs;
  runs = rowsOr(db.Select<domain::Run>(ctx, "WHERE task_id = ? ORDER BY created_at DESC, id DESC", tid));

  // The steps of the newest plan and of every run's plan, by plan.
  auto& stepsByPlan = parts->stepsByPlan;
  auto& stepIndex = parts->stepIndex;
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

  // The rows by step run are many: each is written out straight from its row
  // (what the view reads of it beside), and each kind is all or nothing, as
  // a failed read of its list would be.
  auto& stepRuns = parts->stepRuns;
  {
    const auto& t = domain::StepRun::Schema();
    static const size_t kID = orm::ColumnIndex(t, "id"), kRun = orm::ColumnIndex(t, "run_id"),
                        kStep = orm::ColumnIndex(t, "step_id"), kComputer = orm::ColumnIndex(t, "computer_id"),
                        kError = orm::ColumnIndex(t, "error"), kIn = orm::ColumnIndex(t, "tokens_in"),
                        kOut = orm::ColumnIndex(t, "tokens_out");
    auto text = [](const std::optional<std::string_view>& v) { return std::string(v.value_or(std::string_view())); };
    auto st = orm::SelectJSON<domain::StepRun>(
        db, ctx, std::string("WHERE run_id IN (") + kRunsOfTask + ") ORDER BY created_at, id", tid,
        [&](orm::RowView row, std::string_view json) -> base::Status {
          auto in = orm::detail::ParseInt(row[kIn].value_or("0")), out = orm::detail::ParseInt(row[kOut].value_or("0"));
          if (!in || !out) return std::unexpected(!in ? in.error() : out.error());
          stepRuns.push_back({std::string(json), text(row[kID]), text(row[kRun]), text(row[kStep]),
                              text(row[kComputer]), text(row[kError]), *in + *out});
          return {};
        });
    if (!st) stepRuns.clear();
  }
  const std::string ofStepRuns = "WHERE step_run_id IN (" + kStepRunsOfTask + ")";
  auto listsOf = [&]<typename T>(std::type_identity<T>, std::string_view order) {
    Lists lists;
    static const size_t kStepRun = orm::ColumnIndex(T::Schema(), "step_run_id");
    auto st = orm::SelectJSON<T>(db, ctx, ofStepRuns + std::string(order), tid,
                                 [&](orm::RowView row, std::string_view json) -> base::Status {
                                   std::string& out = lists[std::string(row[kStepRun].value_or(""))];
                                   out += out.empty() ? '[' : ',';
                                   out += json;
                                   return {};
                                 });
    if (!st) lists.clear();
    return lists;
  };
  parts->todosOf = listsOf(std::type_identity<domain::StepTodo>{}, " ORDER BY ord, id");
  parts->artifactsOf = listsOf(std::type_identity<domain::Artifact>{}, " ORDER BY created_at, id");
  // The newest summary's body of each step run.
  auto& summaryOf = parts->summaryOf;
  if (auto rows = db.Scan<std::string, std::string>(
          ctx, "SELECT step_run_id, body FROM step_summaries " + ofStepRuns + " ORDER BY authored_at, id", tid)) {
    for (auto& [stepRun, body] : *rows) summaryOf[std::move(stepRun)] = std::move(body);  // the newest stays
  }
  struct AskRow {
    std::string json, id, stepRunID;
    bool policy = false;
  };
  std::vector<AskRow> asks;
  {
    const auto& t = domain::Ask::Schema();
    static const size_t kID = orm::ColumnIndex(t, "id"), kStepRun = orm::ColumnIndex(t, "step_run_id"),
                        kKind = orm::ColumnIndex(t, "kind");
    auto st = orm::SelectJSON<domain::Ask>(db, ctx, ofStepRuns + " ORDER BY created_at, id", tid,
                                           [&](orm::RowView row, std::string_view json) -> base::Status {
                                             asks.push_back({std::string(json),
                                                             std::string(row[kID].value_or("")),
                                                             std::string(row[kStepRun].value_or("")),
                                                             row[kKind] == "policy"});
                                             return {};
                                           });
    if (!st) asks.clear();
  }

  // The agent on each step run's computer.
  auto& computerAgent = parts->computerAgent;
  if (auto rows = db.Scan<std::string, std::optional<std::string>>(
          ctx, "SELECT id, agent_id FROM computers WHERE id IN (SELECT computer_id FROM step_runs WHERE run_id IN (" +
                   std::string(kRunsOfTask) + "))",
          tid)) {
    for (const auto& [id, agent] : *rows) {
      if (agent && !agent->empty()) computerAgent[id] = *agent;
    }
  }
  auto& agents = parts->agents;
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
      if (a.policy) policy.push_back(a.id);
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
  parts->taskSummaries =
      rowsOr(db.Select<domain::TaskSummary>(ctx, "WHERE task_id = ? ORDER BY authored_at DESC, id DESC", tid));
  for (const auto& s : parts->taskSummaries) parts->runSummary.emplace(s.RunID, &s);  // first is newest

  auto dump = [](std::string& out, const ojson& j) { out += j.dump(-1, ' ', false, ojson::error_handler_t::replace); };
  for (const auto& a : asks) {
    std::string& out = parts->asksOf[a.stepRunID];
    out += out.empty() ? '[' : ',';
    out += a.json;
    if (!a.policy) continue;
    if (auto it = passportOfAsk.find(a.id); it != passportOfAsk.end()) {
      out.pop_back();
      out += R"(,"passport":)";
      dump(out, it->second);
      out += '}';
    }
  }
  for (const auto& sr : stepRuns) parts->stepRunsOf[sr.runID].push_back(&sr);
  parts->posts = rowsOr(db.Select<domain::TaskChatPost>(ctx, "WHERE task_id = ? ORDER BY created_at, id", tid));
  std::vector<domain::Step> newestSteps;
  if (plan) {
    if (auto it = stepsByPlan.find(plan->ID); it != stepsByPlan.end()) newestSteps = it->second;
  }
  PlanRoster roster = planRoster(ctx, org, parts->task, newestSteps);
  ojson stepAgents = ojson::object();
  for (const auto& [id, a] : roster.StepAgents) stepAgents[id] = ojson(nlohmann::json(a));
  ojson linked = ojson::array();
  for (const auto& a : roster.Agents) linked.push_back(ojson(nlohmann::json(a)));
  dump(parts->stepAgents, stepAgents);
  dump(parts->linked, linked);

  // The size of the reply, from the rows' own texts and what the view adds
  // to them. A large one goes out as it is written, a part at a time, so
  // that the caller reads the first runs while the later ones are written
  // (nothing is read from the database any more); a small one in one piece.
  size_t size = 4096 + stepRuns.size() * 512;
  for (const auto& sr : stepRuns) size += sr.json.size();
  for (const auto* lists : {&parts->todosOf, &parts->artifactsOf, &parts->asksOf})
    for (const auto& [_, l] : *lists) size += l.size() + 1;
  constexpr size_t kPart = 64 * 1024;
  c.Set("Content-Type", "application/json");
  if (size < 4 * kPart) {
    std::string body = web::AnswerBuffer(size);
    writeTaskView(*parts, body, [] {});
    c.Send(std::move(body));
    return;
  }
  c.SendStream([parts](base::Writer& w) -> base::Status {
    std::string body;
    body.reserve(2 * kPart);
    base::Status st;
    auto send = [&] {
      if (st && !body.empty()) st = w.Write(body);
      body.clear();
    };
    writeTaskView(*parts, body, [&] {
      if (body.size() >= kPart) send();
    });
    send();
    return st;
  });
}

}  // namespace murvo::handlers
