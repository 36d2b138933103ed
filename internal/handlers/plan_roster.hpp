#pragma once
// Who will work on each step of a plan before it runs: the agent already
// linked to the task for the step's role, the organisation's manager for a
// "manager" step, an idle agent staffing would reuse, or a proposed new agent
// with the name, look and defaults it would get. The preview writes nothing.
//
// Also the planner's agent-name suggestions carried into the role specs of a
// run start, so that minting uses them, and the matcher that ranks idle
// agents for a task, shared by the preview and run start.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/records.hpp"
#include "internal/roster/roster.hpp"
#include "internal/skills/store.hpp"

namespace murvo::handlers {

// The preview of one agent.
struct StepAgent {
  std::string ID;  // empty for a proposed agent
  std::string Name;
  std::string Role;
  std::string RoleLabel;
  std::string Description;
  std::string Model;
  std::string ComputerClass;
  std::string PortraitSeed;
  bool Proposed = false;
  bool Reused = false;
};
// {"id" (left out when empty), "name", "role", "role_label", "description",
// "model", "computer_class", "portrait_seed", "proposed", "reused"}
void to_json(nlohmann::json& j, const StepAgent& a);

struct PlanRoster {
  std::map<std::string, StepAgent> StepAgents;  // by step id
  std::vector<StepAgent> Agents;                // the task's linked agents, in link order
};

// The StepAgent of an existing agent (not proposed, not reused).
StepAgent stepAgentFor(const domain::Agent& agent);
// Canonical role -> the hint of the first step of that role that has one.
std::map<std::string, std::string> plannerNames(const std::vector<domain::Step>& steps);
// Every spec gets its role's hint as NameHint ("" when none); a role with a
// hint and no spec gets a spec of its own holding the role and the hint.
std::vector<roster::Spec> withPlannerNames(std::vector<roster::Spec> specs, const std::vector<domain::Step>& steps);

// The matcher of a task: its title, a space and its brief, trimmed and
// lower-cased, and the skill store's ForAgent when there is a store.
roster::Matcher taskMatcher(const domain::Task& task, std::shared_ptr<skills::Store> skills);

}  // namespace murvo::handlers
