/*
 * Serves the HTTP routes for an organisation's agents, its computers, its figures, the model list
 * and the recommendation of a team. Apart from the model list, handlers take the active
 * organisation from the middleware and put it in their queries, so a request reaches that
 * organisation's agents and computers. Agent rows become JSON through viewsFor, which adds live
 * state and run counts, while Fleet uses computerUsage to say what ran on each computer. Recommend
 * joins the stored agents with a proposal from the advice callback and writes nothing itself.
 * Helpers that only enrich an answer treat a failed query as no data, whereas a failed main query
 * in the list handlers answers 500.
 */
#include "internal/handlers/roster.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "internal/computeruse/computeruse.hpp"
#include "internal/domain/vocabulary.hpp"
#include "internal/fleet/fleet.hpp"
#include "internal/handlers/json_body.hpp"
#include "internal/handlers/store_errors.hpp"
#include "internal/naming/naming.hpp"
#include "internal/roster/roster.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

namespace {

using domain::Agent;
using domain::Computer;
using nlohmann::json;
using nlohmann::ordered_json;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A text member that is present (null counts as absent).
const std::string* presentText(const json& body, const char* key, std::string& holder) {
  // A value that is not a string counts as absent too, so it is ignored and not refused. The
  // returned pointer refers to holder, which the next call with the same holder overwrites; copy
  // the text before then.
  const json* v = field(body, key);
  if (!v || v->is_null() || !v->is_string()) return nullptr;
  holder = v->get<std::string>();
  return &holder;
}

// The newest live computer of every agent of the organisation, and the counts
// of the agents' completed and failed step runs: two statements for any
// number of agents.
constexpr const char* kLiveComputersSQL =
    "SELECT agent_id, id, class, status FROM computers WHERE org_id = ? AND agent_id IS NOT NULL "
    "AND status IN ('active', 'provisioning', 'suspended') ORDER BY created_at DESC, id DESC";
// A step run is credited to the agent that its computer's row names, and the organisation is
// checked on the computer as well. Each agent yields at most two rows, one for each status.
constexpr const char* kStepRunCountsSQL =
    "SELECT c.agent_id, sr.status, count(*) FROM step_runs sr JOIN computers c ON c.id = sr.computer_id "
    "WHERE c.org_id = ? AND c.agent_id IS NOT NULL AND sr.status IN ('completed', 'failed') "
    "GROUP BY c.agent_id, sr.status";

// The run and task fields describe the first step run only, while agents gathers workers from all
// the step runs, without repeats and in the order they first appear.
struct ComputerUse {
  std::string runID, taskID, taskTitle;
  std::vector<std::string> agents;
  // Tells whether the run and task fields have been filled, so that later rows leave them alone.
  bool set = false;
};

// What ran on the listed computers: the run and task of each computer's
// earliest step run and the names of every worker it served. A manager step
// is worked by the organisation's manager, which is staffed without being
// linked to the task: it is named by its own name, not by the role's label,
// or the manager would show as two workers beside its computer's agent.
std::unordered_map<std::string, ComputerUse> computerUsage(const base::Context& ctx, orm::DB& db,
                                                           const std::vector<Computer>& computers) {
  std::unordered_map<std::string, ComputerUse> out;
  // Leaves early because the IN list below needs at least one value, and the manager lookup reads
  // the first computer.
  if (computers.empty()) return out;
  orm::Params ids;
  for (const auto& c : computers) ids.emplace_back(c.ID);
  // The oldest step run comes first, which the loop below relies on. The LEFT JOIN keeps step runs
  // whose step has no row; their role reads as an empty string.
  auto runs = db.Scan<std::string, std::string, std::string, std::string, std::string>(
      ctx,
      "SELECT sr.computer_id, sr.run_id, r.task_id, t.title, COALESCE(s.role, '') FROM step_runs sr "
      "JOIN runs r ON r.id = sr.run_id JOIN tasks t ON t.id = r.task_id LEFT JOIN steps s ON s.id = sr.step_id "
      "WHERE sr.computer_id IN (" + orm::Placeholders(ids.size()) + ") ORDER BY sr.created_at ASC, sr.id ASC",
      ids);
  // A failed query looks like no use at all, so Fleet can still list the computers.
  if (!runs || runs->empty()) return out;
  // Many step runs can belong to one task; the set binds each task ID once.
  std::set<std::string> taskSet;
  for (const auto& r : *runs) taskSet.insert(std::get<2>(r));
  orm::Params taskIDs(taskSet.begin(), taskSet.end());
  std::map<std::pair<std::string, std::string>, std::string> names;
  auto links = db.Scan<std::string, std::string, std::string>(
      ctx,
      "SELECT ta.task_id, ta.role, a.name FROM task_agents ta JOIN agents a ON a.id = ta.agent_id "
      "WHERE ta.task_id IN (" + orm::Placeholders(taskIDs.size()) + ") ORDER BY ta.created_at ASC",
      taskIDs);
  if (links) {
    // emplace keeps the entry already there, so when several agents are linked to a task under one
    // role, the earliest link gives the name. Roles are made canonical here and in the lookup
    // below, or differently written roles would miss each other.
    for (const auto& [task, role, name] : *links) names.emplace(std::pair(task, domain::CanonicalRole(role)), name);
  }
  // Filled on the first manager step that has no linked agent, so the lookup runs at most once and
  // often not at all. An empty string records that no manager was found.
  std::optional<std::string> managerName;
  auto manager = [&]() -> const std::string& {
    if (!managerName) {
      // The first computer's organisation stands for the whole list, so the caller must pass
      // computers of a single organisation, as Fleet does.
      auto m = roster::ManagerFor(ctx, &db, computers.front().OrgID);
      managerName = m ? m->Name : "";
    }
    return *managerName;
  };
  for (const auto& [computerID, runID, taskID, title, role] : *runs) {
    ComputerUse& u = out[computerID];
    if (!u.set) {
      u.set = true;
      u.runID = runID;
      u.taskID = taskID;
      u.taskTitle = title;
    }
    std::string worker;
    // The linked agent comes first, then the manager for a manager step, then the role's label.
    // For example, a step in role developer shows Ada if Ada is linked to that task as developer,
    // and the label if nobody is.
    if (auto it = names.find({taskID, domain::CanonicalRole(role)}); it != names.end()) {
      worker = it->second;
    } else if (domain::CanonicalRole(role) == "manager" && !manager().empty()) {
      worker = manager();
    } else {
      worker = domain::RoleLabel(role);
    }
    // Two steps worked by the same agent on one computer give one entry, not two.
    if (!worker.empty() && std::find(u.agents.begin(), u.agents.end(), worker) == u.agents.end()) {
      u.agents.push_back(worker);
    }
  }
  return out;
}

// Reads a failed query and a missing value both as 0, so Stats still answers when one of its
// counts cannot be read.
int64_t countOf(const base::Context& ctx, orm::DB& db, const std::string& sql, const orm::Params& params) {
  auto v = db.ScanValue<int64_t>(ctx, sql, params);
  return v && *v ? **v : 0;
}

}  // namespace

// Takes the collaborators over as given and sets neither skills_ nor advice_; those come from the
// two With methods below.
RosterHandler::RosterHandler(std::shared_ptr<orm::DB> db, router::ClientPtr advisor, quendel::ClientPtr keys,
                             vask::ClientPtr vask, events::HubPtr hub, logger::LoggerPtr log)
    : db_(std::move(db)),
      advisor_(std::move(advisor)),
      keys_(std::move(keys)),
      vask_(std::move(vask)),
      hub_(std::move(hub)),
      log_(std::move(log)) {}

// The store is optional: without it Recommend describes the agents with no skills. Returns the
// handler itself so that calls can be chained.
RosterHandler& RosterHandler::WithSkills(std::shared_ptr<skills::Store> skills) {
  skills_ = std::move(skills);
  return *this;
}

// Supplies the callback Recommend asks for a proposal. While it is unset, canAdvise is false and
// Recommend answers 503.
RosterHandler& RosterHandler::WithTeamAdvice(TeamAdvice advice) {
  advice_ = std::move(advice);
  return *this;
}

// Adapts the router client to the TeamAdvice callback by copying fields between the handler's
// types and the router's. The lambda keeps its own advisor pointer, so it does not depend on the
// handler's.
TeamAdvice RouterTeamAdvice(router::ClientPtr advisor) {
  return [advisor = std::move(advisor)](const base::Context& ctx, const std::string& brief,
                                        const std::string& subjectID, const std::string& userID,
                                        const std::string& orgID,
                                        const std::vector<ExistingAgent>& existing) -> base::Result<TeamProposal> {
    // A null client gives an error result, which the caller handles like any other failed
    // recommendation.
    if (!advisor) return base::Fail(base::Error("roster recommendation: smart-router is not configured"));
    std::vector<router::Existing> seen;
    seen.reserve(existing.size());
    for (const auto& e : existing) {
      seen.push_back({.Name = e.Name, .Role = e.Role, .Description = e.Description, .Skills = e.Skills, .Busy = e.Busy});
    }
    auto got = advisor->RecommendRoster(ctx, brief, subjectID, userID, orgID, seen);
    if (!got) return base::Fail(got.error());
    TeamProposal out{.Name = got->Name, .Mission = got->Mission, .Rationale = got->Rationale};
    for (const auto& a : got->Agents) {
      out.Agents.push_back({.Name = a.Name,
                            .Role = a.Role,
                            .Description = a.Description,
                            .Model = a.Model,
                            .ComputerClass = a.ComputerClass});
    }
    return out;
  };
}

bool RosterHandler::hasKeys() const { return keys_ && keys_->Enabled(); }
// Needs both an enabled advisor and a callback, even though the callback is what Recommend
// actually calls.
bool RosterHandler::canAdvise() const { return advisor_ && advisor_->Enabled() && advice_; }

// The lambdas capture this, so the handler must outlive the router it registers with.
void RosterHandler::RegisterRoutes(web::Router& r) {
  r.Get("/agents", [this](web::Ctx& c) { ListAgents(c); });
  r.Post("/agents", [this](web::Ctx& c) { CreateAgent(c); });
  r.Get("/models", [this](web::Ctx& c) { ListModels(c); });
  r.Patch("/agents/:id", [this](web::Ctx& c) { UpdateAgent(c); });
  r.Delete("/agents/:id", [this](web::Ctx& c) { DeleteAgent(c); });
  r.Get("/fleet", [this](web::Ctx& c) { Fleet(c); });
  r.Get("/stats", [this](web::Ctx& c) { Stats(c); });
  r.Post("/roster/recommend", [this](web::Ctx& c) { Recommend(c); });
}

// Adds computer, status and success figures to each agent's JSON, in the order given. Both queries
// cover the whole organisation, so their number does not grow with the list. If either fails, the
// agents are still returned, looking idle or without finished runs.
std::vector<ordered_json> RosterHandler::viewsFor(const base::Context& ctx, const std::string& org,
                                                  const std::vector<Agent>& agents) const {
  std::unordered_map<std::string, std::pair<std::string, std::string>> live;  // agent -> (id, class)
  std::unordered_map<std::string, std::string> liveStatus;
  if (!agents.empty()) {
    if (auto rows = db_->Scan<std::string, std::string, std::string, std::string>(ctx, kLiveComputersSQL, {org})) {
      for (const auto& [agentID, id, cls, status] : *rows) {
        // Rows arrive newest first, so the first one seen for an agent is its newest live computer
        // and older ones are skipped.
        if (live.contains(agentID)) continue;
        live.emplace(agentID, std::pair(id, cls));
        liveStatus.emplace(agentID, status);
      }
    }
  }
  std::unordered_map<std::string, std::pair<int64_t, int64_t>> counts;  // agent -> (completed, failed)
  if (!agents.empty()) {
    if (auto rows = db_->Scan<std::string, std::string, int64_t>(ctx, kStepRunCountsSQL, {org})) {
      // The query lets through only completed and failed, so whatever is not completed counts as
      // failed.
      for (const auto& [agentID, status, n] : *rows) {
        (status == "completed" ? counts[agentID].first : counts[agentID].second) += n;
      }
    }
  }
  std::vector<ordered_json> out;
  out.reserve(agents.size());
  for (const auto& a : agents) {
    ordered_json v = orm::ToJSON(a);
    std::string status = "idle", computerID, computerClass;
    if (auto it = live.find(a.ID); it != live.end()) {
      computerID = it->second.first;
      computerClass = it->second.second;
      const std::string& s = liveStatus[a.ID];
      // The query admits three statuses, so what is neither active nor suspended here is
      // provisioning. An agent without a live computer keeps idle.
      status = s == "active" ? "working" : s == "suspended" ? "paused" : "provisioning";
    }
    // Looking up an agent with no finished runs adds a pair of zeros, so no separate check is
    // needed.
    auto [done, failed] = counts[a.ID];
    v["computer_id"] = computerID;
    v["computer_class"] = computerClass;
    // The status shown comes from the computer, not from the Status stored with the agent.
    v["status"] = status;
    v["tasks_done"] = done;
    // Three completed and one failed give 0.75. With no finished runs the rate is 0.0, which
    // avoids dividing by zero.
    v["success_rate"] = done + failed == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(done + failed);
    out.push_back(std::move(v));
  }
  return out;
}

// With task_id the list narrows to agents linked to that task. The organisation condition stays in
// both forms, so naming a task of another organisation does not reveal its agents.
void RosterHandler::ListAgents(web::Ctx& c) {
  const base::Context& ctx = c.Context();
  const std::string org = middleware::GetActiveOrgID(c);
  const std::string taskID = c.Query("task_id");
  auto agents = taskID.empty()
                    ? db_->Select<Agent>(ctx, "WHERE org_id = ? ORDER BY created_at ASC, id ASC", {org})
                    : db_->Select<Agent>(ctx,
                                         "WHERE org_id = ? AND id IN (SELECT agent_id FROM task_agents WHERE "
                                         "task_id = ?) ORDER BY created_at ASC, id ASC",
                                         {org, taskID});
  if (!agents) {
    c.Status(500).JSON({{"error", "failed to list agents"}});
    return;
  }
  ordered_json list = ordered_json::array();
  for (auto& v : viewsFor(ctx, org, *agents)) list.push_back(std::move(v));
  c.JSONOrdered({{"agents", std::move(list)}});
}

// Fills what the request leaves out, stores the agent, then its card, and then publishes the
// event. Only the insert decides between success and failure.
void RosterHandler::CreateAgent(web::Ctx& c) {
  const base::Context& ctx = c.Context();
  const std::string org = middleware::GetActiveOrgID(c);
  auto body = decodeBody(c.Body());
  std::string name, role, model, description, instructions, computerClass, seed;
  // A body that cannot be decoded, members that readStrings refuses and an empty name share this
  // one answer.
  if (!body || !readStrings(*body, {{"name", &name},
                                    {"role", &role},
                                    {"model", &model},
                                    {"description", &description},
                                    {"instructions", &instructions},
                                    {"computer_class", &computerClass},
                                    {"portrait_seed", &seed}}) ||
      name.empty()) {
    c.Status(400).JSON({{"error", "name is required"}});
    return;
  }
  Agent a;
  a.ID = base::NewUUID();
  a.OrgID = org;
  a.Name = name;
  a.Role = domain::CanonicalRole(role);
  a.Model = model.empty() ? "auto" : model;
  a.ComputerClass = trimmed(computerClass);
  // The default depends on the canonical role, so Role must be set before this line.
  if (a.ComputerClass.empty()) a.ComputerClass = domain::DefaultComputerClass(a.Role);
  a.PortraitSeed = trimmed(seed);
  if (a.PortraitSeed.empty()) {
    // The other agents are read only when no seed was sent. If that read fails, no look counts as
    // taken and creation goes on.
    auto all = db_->Select<Agent>(ctx, "WHERE org_id = ?", {org});
    const auto looks = domain::PortraitLooks(all ? *all : std::vector<Agent>{}, "");
    a.PortraitSeed = domain::DistinctPortraitSeed(domain::PortraitSeed(org, name, a.Role), looks);
  }
  a.Description = trimmed(description);
  if (a.Description.empty()) a.Description = domain::RoleLabel(a.Role);
  a.Instructions = trimmed(instructions);
  a.Status = "active";
  if (!db_->Insert(ctx, a)) {
    c.Status(500).JSON({{"error", "failed to create agent"}});
    return;
  }
  // The row is already stored, so a card that cannot be written is logged and the request still
  // succeeds.
  if (auto st = roster::UpsertLive(ctx, db_.get(), a, 0); !st) {
    log_->Warn("agent card not stored", {{"error", st.error()}, {"agent_id", a.ID}});
  }
  // The hub is optional; without one the agent is created and no event goes out.
  if (hub_) hub_->Publish(org, "agent.created", json{{"agent_id", a.ID}});
  c.Status(201).JSONOrdered({{"agent", orm::ToJSON(a)}});
}

// The entry auto is present in each answer. The cloud models follow only if the key service is
// enabled, the caller sent a bearer token and the listing succeeds; otherwise the answer is still
// a normal one with auto alone.
void RosterHandler::ListModels(web::Ctx& c) {
  ordered_json models = ordered_json::array();
  models.push_back({{"id", "auto"},
                    {"name", "auto"},
                    {"provider", "smart-router"},
                    {"category", "routed"},
                    {"description", "Let the router pick per call"}});
  if (hasKeys()) {
    std::string auth = c.Get("Authorization");
    std::string token;
    // The prefix with its space is seven characters long, hence substr(7). Only this exact
    // spelling matches, and a header with nothing after it leaves the token empty, which skips the
    // listing.
    if (auth.size() > 6 && auth.starts_with("Bearer ")) token = trimmed(std::string_view(auth).substr(7));
    if (!token.empty()) {
      if (auto list = keys_->ListCloudModels(c.Context(), token)) {
        for (const auto& m : *list) {
          models.push_back({{"id", m.ModelID},
                            {"name", m.Name},
                            {"provider", m.Provider},
                            {"category", m.Category},
                            {"context_window", m.ContextWindow},
                            {"input_price", m.InputPrice},
                            {"output_price", m.OutputPrice}});
        }
      }
    }
  }
  c.JSONOrdered({{"models", std::move(models)}});
}

// Changes only the members sent. Each accepted value goes both into the local agent, which becomes
// the answer without a second read, and into set, which becomes the UPDATE; the two must be kept
// in step.
void RosterHandler::UpdateAgent(web::Ctx& c) {
  const base::Context& ctx = c.Context();
  const std::string org = middleware::GetActiveOrgID(c);
  auto found = foundOrAnswer(c, db_->SelectOne<Agent>(ctx, "WHERE id = ? AND org_id = ?", {c.Params("id"), org}),
                             "agent not found", {{"agent_id", c.Params("id")}}, log_.get());
  // foundOrAnswer has already written the response when it returns nothing.
  if (!found) return;
  Agent a = std::move(*found);
  auto body = decodeBody(c.Body());
  if (!body) {
    c.Status(400).JSON({{"error", "invalid body"}});
    return;
  }
  orm::Assignments set;
  std::string holder;
  // Kept as sent when something is left after trimming.
  for (auto [key, column, member] : {std::tuple{"name", "name", &a.Name},
                                     std::tuple{"model", "model", &a.Model},
                                     std::tuple{"computer_class", "computer_class", &a.ComputerClass},
                                     std::tuple{"portrait_seed", "portrait_seed", &a.PortraitSeed}}) {
    // A blank value is skipped, so these four columns cannot be emptied through this route. Both
    // copies are made before the next key reuses holder.
    if (const std::string* v = presentText(*body, key, holder); v && !base::TrimSpace(*v).empty()) {
      *member = *v;
      set.emplace_back(column, *v);
    }
  }
  if (const std::string* v = presentText(*body, "role", holder); v && !base::TrimSpace(*v).empty()) {
    // Stored in canonical form, unlike the fields above, because other code here compares and
    // groups agents by canonical role.
    a.Role = domain::CanonicalRole(*v);
    set.emplace_back("role", a.Role);
  }
  // Kept whenever present, empty included.
  for (auto [key, member] : {std::pair{"description", &a.Description}, std::pair{"instructions", &a.Instructions},
                             std::pair{"status", &a.Status}}) {
    // An empty string is a real value here: sending an empty description clears it, and no role
    // label is put in its place as on creation.
    if (const std::string* v = presentText(*body, key, holder)) {
      *member = *v;
      set.emplace_back(key, *v);
    }
  }
  // With nothing to change, the agent is returned as it is and its updated_at does not move.
  if (set.empty()) {
    c.JSONOrdered({{"agent", orm::ToJSON(a)}});
    return;
  }
  // Added only after the check above, or set would never be empty. The same time goes into the
  // answer and the row.
  a.UpdatedAt = db_->Now();
  set.emplace_back("updated_at", a.UpdatedAt);
  if (!db_->UpdateColumns<Agent>(ctx, set, "WHERE id = ? AND org_id = ?", {a.ID, org})) {
    c.Status(500).JSON({{"error", "failed to update agent"}});
    return;
  }
  c.JSONOrdered({{"agent", orm::ToJSON(a)}});
}

// Refuses with 409 for the manager and for an agent that is busy. Both checks come before the
// first delete, so a refusal changes nothing.
void RosterHandler::DeleteAgent(web::Ctx& c) {
  const base::Context& ctx = c.Context();
  const std::string org = middleware::GetActiveOrgID(c);
  auto found = foundOrAnswer(c, db_->SelectOne<Agent>(ctx, "WHERE id = ? AND org_id = ?", {c.Params("id"), org}),
                             "agent not found", {{"agent_id", c.Params("id")}}, log_.get());
  if (!found) return;
  const Agent& a = *found;
  if (domain::CanonicalRole(a.Role) == "manager") {
    c.Status(409).JSON({{"error", "the Murvo Manager cannot be removed"}});
    return;
  }
  if (roster::Busy(ctx, db_.get(), a)) {
    c.Status(409).JSON({{"error", "this agent is working on a task; stop or finish that task first"}});
    return;
  }
  if (!db_->Delete<Agent>(ctx, "WHERE id = ? AND org_id = ?", {a.ID, org})) {
    c.Status(500).JSON({{"error", "failed to delete agent"}});
    return;
  }
  // The agent's row is gone by now, so links that cannot be removed are logged and the answer
  // still reports the deletion.
  if (auto n = db_->Delete<domain::TaskAgent>(ctx, "WHERE agent_id = ?", {a.ID}); !n && log_)
    log_->Warn("task links of a deleted agent not removed", {{"error", n.error()}, {"agent_id", a.ID}});
  c.JSON({{"deleted", a.ID}});
}

// Lists the computers newest first, each with its class shape, its agent's name and what ran on
// it. Terminated computers are left out unless the query says include=terminated.
void RosterHandler::Fleet(web::Ctx& c) {
  const base::Context& ctx = c.Context();
  const std::string org = middleware::GetActiveOrgID(c);
  const bool all = c.Query("include") == "terminated";
  auto computers = db_->Select<Computer>(
      ctx,
      all ? "WHERE org_id = ? ORDER BY created_at DESC, id DESC"
          : "WHERE org_id = ? AND status <> 'terminated' ORDER BY created_at DESC, id DESC",
      {org});
  if (!computers) {
    c.Status(500).JSON({{"error", "failed to list computers"}});
    return;
  }
  std::unordered_map<std::string, std::string> agentNames;
  if (!computers->empty()) {
    // If the names cannot be read, the computers are still listed with an empty agent_name.
    if (auto rows = db_->Scan<std::string, std::string>(ctx, "SELECT id, name FROM agents WHERE org_id = ?", {org})) {
      for (auto& [id, name] : *rows) agentNames.emplace(id, name);
    }
  }
  auto usage = computerUsage(ctx, *db_, *computers);
  auto names = naming::NewAllocator(db_);
  // Taken once, so that the uptimes in one answer are measured against the same moment.
  const base::Time now = base::Time::Now();
  ordered_json list = ordered_json::array();
  for (const auto& comp : *computers) {
    ordered_json v = orm::ToJSON(comp);
    auto handle = names.Allocate(ctx, comp.OrgID, "computer", comp.ID);
    const auto& classes = fleet::Classes();
    fleet::ClassShape shape;
    // A class that is not in the table leaves shape at its defaults, and the empty tier is then
    // shown as shared.
    if (auto it = classes.find(comp.Class); it != classes.end()) shape = it->second;
    std::string agentName;
    // A computer may have no agent, or one whose row no longer exists; both leave the name empty.
    if (comp.AgentID) {
      if (auto it = agentNames.find(*comp.AgentID); it != agentNames.end()) agentName = it->second;
    }
    // Points into usage, which the loop does not change. Null means that no step run was found for
    // this computer.
    const ComputerUse* use = nullptr;
    if (auto it = usage.find(comp.ID); it != usage.end()) use = &it->second;
    v["name"] = handle ? *handle : "Computer name loading…";
    v["kind"] = comp.Provider == "podman" ? "local" : "cloud";
    v["tier"] = shape.Tier.empty() ? "shared" : shape.Tier;
    v["size"] = shape.Size;
    v["cpu"] = shape.CPU;
    v["ram_gb"] = shape.RAMGb;
    v["disk_gb"] = shape.DiskGb;
    // Adds what computeruse::current reports for this moment to the seconds already recorded.
    v["uptime_sec"] = comp.UsedSec + computeruse::current(now, comp);
    v["agent_name"] = agentName;
    v["run_id"] = use ? use->runID : "";
    v["task_id"] = use ? use->taskID : "";
    v["task_title"] = use ? use->taskTitle : "";
    // Null means nothing ran here, while the run and task members become empty strings in that
    // case.
    v["agents"] = use ? ordered_json(use->agents) : ordered_json(nullptr);
    list.push_back(std::move(v));
  }
  c.JSONOrdered({{"computers", std::move(list)}});
}

// Each figure is its own query, so under load the numbers may come from slightly different
// moments.
void RosterHandler::Stats(web::Ctx& c) {
  const base::Context& ctx = c.Context();
  const std::string org = middleware::GetActiveOrgID(c);
  auto& db = *db_;
  // Runs reach their organisation through their task. The text ends in AND, so each use must
  // append a condition.
  const std::string runsOf = "SELECT count(*) FROM runs r JOIN tasks t ON t.id = r.task_id WHERE t.org_id = ? AND ";
  const int64_t completed = countOf(ctx, db, runsOf + "r.status = 'completed'", {org});
  const int64_t failed = countOf(ctx, db, runsOf + "r.status = 'failed'", {org});
  ordered_json out;
  out["agents"] = countOf(ctx, db, "SELECT count(*) FROM agents WHERE org_id = ?", {org});
  out["computers_running"] = countOf(ctx, db, "SELECT count(*) FROM computers WHERE org_id = ? AND status = 'active'", {org});
  out["computers_total"] = countOf(ctx, db, "SELECT count(*) FROM computers WHERE org_id = ?", {org});
  out["active_runs"] = countOf(ctx, db, runsOf + "r.status IN ('pending', 'running', 'planning')", {org});
  out["runs_completed"] = completed;
  // The cast keeps the division from being done in integers, where 3 of 4 would become 0.
  out["success_rate"] =
      completed + failed == 0 ? 0.0 : static_cast<double>(completed) / static_cast<double>(completed + failed);
  // An ask is tied to the organisation through its step run, that run and the task, hence the
  // three joins.
  out["open_asks"] = countOf(ctx, db,
                             "SELECT count(*) FROM asks a JOIN step_runs sr ON sr.id = a.step_run_id "
                             "JOIN runs r ON r.id = sr.run_id JOIN tasks t ON t.id = r.task_id "
                             "WHERE t.org_id = ? AND a.status = 'open'",
                             {org});
  out["generated_at"] = base::FormatRFC3339Nano(base::Time::Now());
  c.JSONOrdered(out);
}

// Describes the present agents to the advice callback, then gives each proposed member a name and
// a look not yet taken, or matches it with an idle agent of its role. The result is a suggestion:
// no agent is created or linked here.
void RosterHandler::Recommend(web::Ctx& c) {
  const base::Context& ctx = c.Context();
  const std::string org = middleware::GetActiveOrgID(c);
  if (!canAdvise()) {
    c.Status(503).JSON({{"error", "no model is configured to recommend a team"}});
    return;
  }
  auto body = decodeBody(c.Body());
  std::string brief;
  if (!body || !readStrings(*body, {{"brief", &brief}})) {
    c.Status(400).JSON({{"error", "invalid body"}});
    return;
  }
  brief = trimmed(brief);
  if (brief.empty()) {
    c.Status(400).JSON({{"error", "say what the work is"}});
    return;
  }
  // 1. The album, who is free by role, and one busy name per role.
  auto album = db_->Select<Agent>(ctx, "WHERE org_id = ? AND (status = '' OR status = 'active')", {org});
  // If the agents cannot be read, the recommendation goes on as if the organisation had none.
  std::vector<Agent> agents = album ? *album : std::vector<Agent>{};
  auto idle = roster::IdleByAgent(ctx, db_.get(), org);
  std::vector<ExistingAgent> existing;
  // Holds pointers into agents, so that vector must not grow or be reordered until the members are
  // built.
  std::map<std::string, std::vector<const Agent*>> free;
  std::map<std::string, std::string> busyName;
  for (const auto& a : agents) {
    const std::string role = domain::CanonicalRole(a.Role);
    ExistingAgent e{.Name = a.Name, .Role = role, .Description = a.Description};
    if (skills_) {
      for (const auto& s : skills_->ForAgent(ctx, a.ID)) e.Skills.push_back(s.Name);
    }
    // An agent missing from the idle map counts as busy, so only one known to be idle can cover a
    // member.
    const bool isIdle = idle.contains(a.ID) && idle[a.ID];
    e.Busy = !isIdle;
    existing.push_back(std::move(e));
    if (isIdle) {
      free[role].push_back(&a);
    } else if (!busyName.contains(role)) {
      // Keeps the first busy agent met for the role; later ones do not replace it.
      busyName[role] = a.Name;
    }
  }
  // 2. The model's proposal.
  auto proposal = advice_(ctx, brief, "", middleware::GetUserID(c), org, existing);
  // The failure lies with the service asked, so the answer is 502 with that service's error text.
  if (!proposal) {
    c.Status(502).JSON({{"error", proposal.error().What()}});
    return;
  }
  // 3. Names and looks already taken.
  domain::NameSet taken;
  // Names are kept in lower case, so that Ada and ada count as the same name.
  for (const auto& a : agents) taken.insert(base::ToLower(a.Name));
  auto looks = domain::PortraitLooks(agents, "");
  std::unordered_set<std::string> used;
  ordered_json members = ordered_json::array();
  for (const auto& p : proposal->Agents) {
    const std::string role = domain::CanonicalRole(p.Role);
    const std::string plain = trimmed(p.Name);
    // A plausible proposed name is kept, in another edition if it is taken; an implausible or
    // empty one gives way to a name chosen for the role.
    std::string name = domain::PlausibleName(plain) ? domain::Edition(plain, taken) : domain::UniqueName(role, taken);
    // Recorded at once, so that the next member of this proposal cannot be given the same name.
    taken.insert(base::ToLower(name));
    // The empty portrait_seed holds the key's place in the ordered output; both branches below
    // fill it in.
    ordered_json m{{"name", name},
                   {"role", role},
                   {"role_label", domain::RoleLabel(role)},
                   {"description", p.Description},
                   {"model", p.Model},
                   {"computer_class", p.ComputerClass},
                   {"portrait_seed", ""}};
    const Agent* cover = nullptr;
    // An idle agent covers one member at most. With two developers proposed and only Ida idle, the
    // first is covered by Ida and the second gets a look of its own. A role nobody holds yields an
    // empty list.
    for (const Agent* a : free[role]) {
      if (!used.contains(a->ID)) {
        cover = a;
        break;
      }
    }
    if (cover) {
      used.insert(cover->ID);
      // A covered member shows the face of the agent who would do the work; an agent without a
      // seed is drawn from its name.
      m["portrait_seed"] = cover->PortraitSeed.empty() ? cover->Name : cover->PortraitSeed;
      m["covered_by"] = cover->Name;
      m["covered_by_id"] = cover->ID;
    } else {
      // Reached once the role has no unused idle agent left, so the member can still name someone
      // who holds the role but is busy.
      if (auto it = busyName.find(role); it != busyName.end() && !it->second.empty()) m["covered_busy"] = it->second;
      std::string seed = domain::DistinctPortraitSeed(domain::PortraitSeed(org, name, role), looks);
      // Marks the look as taken, so that later members get different ones.
      looks.insert(domain::PortraitLook(seed));
      m["portrait_seed"] = seed;
    }
    members.push_back(std::move(m));
  }
  c.JSONOrdered({{"name", proposal->Name},
                 {"mission", proposal->Mission},
                 {"rationale", proposal->Rationale},
                 {"agents", std::move(members)}});
}

}  // namespace murvo::handlers
