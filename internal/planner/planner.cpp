/*
 * Turns the router's text answer into a plan that can be run, or an error that says why not.
 * CreatePlanWithHistory drives the flow: it asks the router, decodes strictly through the
 * PayloadFields tables, checks each step's fields, passes the plan to CheckDependencies, and lets
 * applyFloors adjust the numbers last. That order matters, because the floors would otherwise hide
 * a zero budget. The to_json functions write a plan back under the same keys the tables read.
 */
#include "internal/planner/planner.hpp"

#include <map>
#include <set>

#include "pkg/base/errors.hpp"
#include "pkg/payload/payload.hpp"

namespace murvo::planner {

using nlohmann::json;

// The keys the model may use; any other key makes the plan malformed.
inline auto PayloadFields(StepSchema*) {
  return std::tuple{payload::Field("id", &StepSchema::ID),
                    payload::Field("role", &StepSchema::Role),
                    payload::Field("instruction", &StepSchema::Instruction),
                    payload::Field("computer_class", &StepSchema::ComputerClass),
                    payload::Field("token_budget", &StepSchema::TokenBudget),
                    payload::Field("step_cap", &StepSchema::StepCap),
                    payload::Field("depends_on", &StepSchema::DependsOn),
                    payload::Field("agent_name", &StepSchema::AgentName)};
}

inline auto PayloadFields(PlanSchema*) {
  return std::tuple{payload::Field("estimated_spend", &PlanSchema::EstimatedSpend),
                    payload::Field("ceiling", &PlanSchema::Ceiling),
                    payload::Field("steps", &PlanSchema::Steps)};
}

void to_json(json& j, const StepSchema& s) {
  j = json{{"id", s.ID},
           {"role", s.Role},
           {"instruction", s.Instruction},
           {"computer_class", s.ComputerClass},
           {"token_budget", s.TokenBudget},
           {"step_cap", s.StepCap},
           {"depends_on", s.DependsOn}};
  // An unnamed step has no agent_name key at all, rather than one holding an empty string.
  if (!s.AgentName.empty()) j["agent_name"] = s.AgentName;
}

void to_json(json& j, const PlanSchema& p) {
  j = json{{"estimated_spend", p.EstimatedSpend}, {"ceiling", p.Ceiling}, {"steps", p.Steps}};
}

base::Status CheckDependencies(const PlanSchema& plan) {
  std::map<std::string, std::set<std::string>> edges;  // step id -> ids it waits for
  // Registers all step ids before any dependency is looked at, so a step may depend on one listed
  // after it.
  for (const auto& s : plan.Steps) edges[s.ID];
  for (const auto& s : plan.Steps) {
    for (const auto& dep : s.DependsOn) {
      if (!edges.contains(dep)) {
        return base::Failf("step {} depends on {}, which is not a step of this plan", s.ID, base::Quote(dep));
      }
      edges[s.ID].insert(dep);
    }
  }
  // Depth-first search; a step met again while on the path closes a cycle.
  enum class Mark { None, OnPath, Done };
  std::map<std::string, Mark> mark;
  std::vector<std::string> path;
  // A std::function rather than a plain lambda, because the body has to call itself by name. It
  // returns the cycle as text, or nullopt when nothing reachable from id closes one.
  std::function<std::optional<std::string>(const std::string&)> visit =
      [&](const std::string& id) -> std::optional<std::string> {
    mark[id] = Mark::OnPath;
    path.push_back(id);
    for (const auto& dep : edges[id]) {
      if (mark[dep] == Mark::OnPath) {
        std::string cycle;
        // The path may begin with steps that only lead to the cycle, so the text starts at the
        // first sight of dep. If a waits for c, c for b and b for a, the path is a, c, b and the
        // result is "a -> c -> b -> a".
        auto from = std::find(path.begin(), path.end(), dep);
        for (auto it = from; it != path.end(); ++it) cycle += *it + " -> ";
        return cycle + dep;
      }
      if (mark[dep] == Mark::None) {
        if (auto c = visit(dep)) return c;
      }
    }
    path.pop_back();
    mark[id] = Mark::Done;
    return std::nullopt;
  };
  // The map iterates in id order, so the same plan reports the same cycle whatever order its steps
  // came in.
  for (const auto& [id, _] : edges) {
    if (mark[id] != Mark::None) continue;
    if (auto c = visit(id)) return base::Failf("the steps' dependencies form a cycle ({}), so the plan could never finish", *c);
  }
  return base::Ok();
}

base::Result<PlanSchema> Planner::CreatePlanWithHistory(const base::Context& ctx, const std::string& history,
                                                        const TaskRef& task) const {
  if (!router_) return base::Failf("failed to generate plan: smart-router is not configured");
  auto raw = router_->GeneratePlanWithHistory(ctx, task.Brief, history, task.ID, task.CreatedBy, task.OrgID);
  if (!raw) return base::Fail(base::Wrap(raw.error(), "failed to generate plan"));

  PlanSchema plan;
  if (auto st = payload::StrictUnmarshal(*raw, plan); !st) {
    return base::Fail(base::Wrap(st.error(), "malformed plan structure from model"));
  }
  if (plan.Steps.empty()) return base::Failf("plan must contain at least one step");
  for (size_t i = 0; i < plan.Steps.size(); ++i) {
    const auto& s = plan.Steps[i];
    if (s.ID.empty() || s.Role.empty() || s.ComputerClass.empty()) return base::Failf("step {} missing required fields", i);
    if (s.Instruction.empty()) return base::Failf("step {} has no instruction", s.ID);
    // Must run before applyFloors, which would lift a budget of 0 to the floor and let the step
    // pass.
    if (s.TokenBudget < 1 || s.StepCap < 1) return base::Failf("step {} has invalid budget or cap", s.ID);
  }
  if (auto st = CheckDependencies(plan); !st) return base::Fail(st.error());
  applyFloors(plan);
  return plan;
}

void Planner::applyFloors(PlanSchema& plan) const {
  int64_t budget_floor = MinStepTokenBudget > 0 ? MinStepTokenBudget : 200000;
  int64_t cap_floor = MinStepCap > 0 ? MinStepCap : 30;
  int64_t ceiling_floor = MinRunCeiling > 0 ? MinRunCeiling : 500000;
  int64_t sum = 0;
  for (auto& s : plan.Steps) {
    if (s.TokenBudget < budget_floor) s.TokenBudget = budget_floor;
    if (s.StepCap < cap_floor) s.StepCap = cap_floor;
    sum += s.TokenBudget;
  }
  if (plan.Ceiling < ceiling_floor) plan.Ceiling = ceiling_floor;
  // Comes after the fixed floor so that the larger of the two wins. Budgets 50000 and 900000
  // become 200000 and 900000 under the default floors; a ceiling of 100000 first rises to 500000,
  // then to their sum, 1100000.
  if (plan.Ceiling < sum) plan.Ceiling = sum;
}

}  // namespace murvo::planner
