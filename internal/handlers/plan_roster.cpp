/*
 * Previews which agent would work on each step of a plan, and carries the planner's agent names
 * into the role specs of a run start. Roles are compared in canonical form, so steps, agents and
 * specs that spell a role differently still meet. planRoster makes one choice per role, trying
 * linked agents, then the manager for a manager step, then an idle agent, then a proposal, and
 * steps of the same role share it.
 */
#include "internal/handlers/plan_roster.hpp"

#include <algorithm>
#include <unordered_map>

#include "internal/domain/vocabulary.hpp"
#include "internal/handlers/api.hpp"
#include "pkg/base/text.hpp"

namespace murvo::handlers {

void to_json(nlohmann::json& j, const StepAgent& a) {
  j = nlohmann::json::object();
  if (!a.ID.empty()) j["id"] = a.ID;
  j["name"] = a.Name;
  j["role"] = a.Role;
  j["role_label"] = a.RoleLabel;
  j["description"] = a.Description;
  j["model"] = a.Model;
  j["computer_class"] = a.ComputerClass;
  j["portrait_seed"] = a.PortraitSeed;
  j["proposed"] = a.Proposed;
  j["reused"] = a.Reused;
}

StepAgent stepAgentFor(const domain::Agent& a) {
  return {.ID = a.ID,
          .Name = a.Name,
          .Role = a.Role,
          .RoleLabel = domain::RoleLabel(domain::CanonicalRole(a.Role)),
          .Description = a.Description,
          .Model = a.Model,
          .ComputerClass = a.ComputerClass,
          .PortraitSeed = a.PortraitSeed};
}

std::map<std::string, std::string> plannerNames(const std::vector<domain::Step>& steps) {
  std::map<std::string, std::string> hints;
  for (const auto& s : steps) {
    if (s.AgentName.empty()) continue;
    // emplace leaves an existing entry alone, so the first named step of a role wins.
    hints.emplace(domain::CanonicalRole(s.Role), s.AgentName);
  }
  return hints;
}

std::vector<roster::Spec> withPlannerNames(std::vector<roster::Spec> specs, const std::vector<domain::Step>& steps) {
  const auto hints = plannerNames(steps);
  std::unordered_map<std::string, bool> covered;
  for (auto& sp : specs) {
    const std::string role = domain::CanonicalRole(sp.Role);
    auto it = hints.find(role);
    sp.NameHint = it == hints.end() ? "" : it->second;
    covered[role] = true;
  }
  for (const auto& [role, hint] : hints) {
    if (!covered.contains(role)) specs.push_back({.Role = role, .NameHint = hint});
  }
  return specs;
}

roster::Matcher taskMatcher(const domain::Task& task, std::shared_ptr<skills::Store> skills) {
  roster::SkillsFor skillsOf;
  if (skills) {
    // The lambda holds its own share of the store, which keeps the store alive as long as the
    // matcher holds the lambda. Without a store skillsOf stays empty.
    skillsOf = [skills](const base::Context& ctx, const std::string& agentID) { return skills->ForAgent(ctx, agentID); };
  }
  return roster::NewMatcher(skillsOf, base::ToLower(base::TrimSpace(task.Title + " " + task.Brief)));
}

roster::Matcher APIHandler::matcher(const domain::Task& task) const { return taskMatcher(task, d_.skills); }

PlanRoster APIHandler::planRoster(const base::Context& ctx, const std::string& orgID, const domain::Task& task,
                                  const std::vector<domain::Step>& steps) const {
  PlanRoster out;
  orm::DB* db = d_.db.get();
  // 1. The linked agents choose for their roles first.
  const auto linked = roster::AgentsForTask(ctx, db, task.ID);
  const auto reusedIDs = roster::ReusedOnTask(ctx, db, task.ID);
  // Agents already on the task or already picked must not be offered again as idle ones.
  roster::AgentSet skip;
  std::map<std::string, StepAgent> choice;
  for (const auto& a : linked) {
    skip.insert(a.ID);
    StepAgent sa = stepAgentFor(a);
    sa.Reused = reusedIDs.contains(a.ID);
    // When two linked agents have the same role, emplace keeps the first, and steps of that role
    // go to it.
    choice.emplace(domain::CanonicalRole(a.Role), sa);
  }
  // 2. Names and looks that proposals must not repeat.
  domain::NameSet taken;
  if (db) {
    if (auto names = db->ScanColumn<std::string>(ctx, "SELECT name FROM agents WHERE org_id = ?", {orgID})) {
      for (const auto& n : *names) taken.insert(base::ToLower(n));
    }
  }
  const auto hints = plannerNames(steps);
  auto looks = domain::PortraitLooks(linked, "");
  const roster::Matcher m = matcher(task);
  // The outer optional says whether the manager has been looked up, the inner one whether there is
  // one.
  std::optional<std::optional<domain::Agent>> manager;
  // 3. Each step in order; a role keeps the agent chosen for it first.
  for (const auto& step : steps) {
    const std::string role = domain::CanonicalRole(step.Role);
    if (auto it = choice.find(role); it != choice.end()) {
      out.StepAgents[step.ID] = it->second;
      continue;
    }
    std::optional<StepAgent> picked;
    // A manager step without a manager falls through to the idle agents and then to a proposal,
    // like other roles.
    if (role == "manager") {
      if (!manager) manager = roster::ManagerFor(ctx, db, orgID);
      if (*manager) picked = stepAgentFor(**manager);
    }
    if (!picked) {
      if (auto a = roster::FindReusable(ctx, db, orgID, role, skip, &m)) {
        skip.insert(a->ID);
        picked = stepAgentFor(*a);
        picked->Reused = true;
      }
    }
    if (!picked) {
      std::string hint;
      if (auto h = hints.find(role); h != hints.end()) hint = std::string(base::TrimSpace(h->second));
      // A plausible hint is adapted to the names already taken; otherwise a name is made from the
      // role. The name and look are then recorded, so the next proposal in this plan is compared
      // with them as well.
      std::string name = domain::PlausibleName(hint) ? domain::Edition(hint, taken) : domain::UniqueName(role, taken);
      taken.insert(base::ToLower(name));
      std::string seed = domain::DistinctPortraitSeed(domain::PortraitSeed(orgID, name, role), looks);
      looks.insert(domain::PortraitLook(seed));
      picked = StepAgent{.Name = name,
                         .Role = role,
                         .RoleLabel = domain::RoleLabel(role),
                         .Description = domain::RoleLabel(role),
                         .Model = "auto",
                         .ComputerClass = domain::DefaultComputerClass(role),
                         .PortraitSeed = seed,
                         .Proposed = true};
    }
    // Later steps of this role find the pick here, so two steps of one role share one agent and
    // the idle search is not repeated.
    choice.emplace(role, *picked);
    out.StepAgents[step.ID] = *picked;
  }
  // 4. The linked agents, in link order.
  for (const auto& a : linked) {
    // This list is built from linked and not from choice, which holds one agent per role and would
    // lose a second linked agent of the same role.
    StepAgent sa = stepAgentFor(a);
    sa.Reused = reusedIDs.contains(a.ID);
    out.Agents.push_back(std::move(sa));
  }
  return out;
}

}  // namespace murvo::handlers
