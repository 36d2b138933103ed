#pragma once
// The planner turns a task into a plan: it asks the model router for a plan of
// the task's brief, reads the answer strictly, checks every step and its
// dependencies, and raises budgets, caps and the run ceiling to fixed floors so
// that an under-budgeted plan still has room to work. It stores nothing; the
// task handlers write the plan it returns.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::planner {

// The model router as the planner sees it (the router client implements it
// through RouterAdapter).
class SmartRouterClient {
 public:
  virtual ~SmartRouterClient() = default;
  virtual base::Result<std::string> GeneratePlan(const base::Context& ctx, const std::string& brief,
                                                 const std::string& task_id, const std::string& user_id,
                                                 const std::string& org_id) = 0;
  virtual base::Result<std::string> GeneratePlanWithHistory(const base::Context& ctx, const std::string& brief,
                                                            const std::string& history, const std::string& task_id,
                                                            const std::string& user_id,
                                                            const std::string& org_id) = 0;
};

// Any object with the two planning calls (the router client) as a SmartRouterClient.
template <typename R>
class RouterAdapter : public SmartRouterClient {
 public:
  explicit RouterAdapter(std::shared_ptr<R> r) : r_(std::move(r)) {}
  base::Result<std::string> GeneratePlan(const base::Context& ctx, const std::string& brief,
                                         const std::string& task_id, const std::string& user_id,
                                         const std::string& org_id) override {
    return r_->GeneratePlan(ctx, brief, task_id, user_id, org_id);
  }
  base::Result<std::string> GeneratePlanWithHistory(const base::Context& ctx, const std::string& brief,
                                                    const std::string& history, const std::string& task_id,
                                                    const std::string& user_id, const std::string& org_id) override {
    return r_->GeneratePlanWithHistory(ctx, brief, history, task_id, user_id, org_id);
  }

 private:
  std::shared_ptr<R> r_;
};

struct StepSchema {
  std::string ID;
  std::string Role;
  std::string Instruction;
  std::string ComputerClass;
  int64_t TokenBudget = 0;
  int64_t StepCap = 0;
  std::vector<std::string> DependsOn;
  std::string AgentName;  // left out of the JSON form when empty
};

struct PlanSchema {
  int64_t EstimatedSpend = 0;
  int64_t Ceiling = 0;
  std::vector<StepSchema> Steps;
};

// {"id", "role", "instruction", "computer_class", "token_budget", "step_cap",
//  "depends_on", "agent_name"} and {"estimated_spend", "ceiling", "steps"}.
void to_json(nlohmann::json& j, const StepSchema& s);
void to_json(nlohmann::json& j, const PlanSchema& p);

// What the planner reads of a task.
struct TaskRef {
  std::string ID;
  std::string Brief;
  std::string CreatedBy;
  std::string OrgID;
};

class Planner {
 public:
  explicit Planner(std::shared_ptr<SmartRouterClient> router) : router_(std::move(router)) {}

  int64_t MinStepTokenBudget = 200000;  // 200000 when 0 or less
  int64_t MinStepCap = 30;              // 30 when 0 or less
  int64_t MinRunCeiling = 500000;       // 500000 when 0 or less

  // Plans the task; history is "" for a first plan, else the record of the
  // work already done (a follow-up).
  base::Result<PlanSchema> CreatePlanWithHistory(const base::Context& ctx, const std::string& history,
                                                 const TaskRef& task) const;
  // Any task record with ID, Brief, CreatedBy and OrgID.
  template <typename Task>
  base::Result<PlanSchema> CreatePlanWithHistory(const base::Context& ctx, const std::string& history,
                                                 const Task& task) const {
    return CreatePlanWithHistory(ctx, history, TaskRef{task.ID, task.Brief, task.CreatedBy, task.OrgID});
  }

  // Raises every step's budget and cap and the plan's ceiling to the floors,
  // and the ceiling to the sum of the step budgets.
  void applyFloors(PlanSchema& plan) const;

 private:
  std::shared_ptr<SmartRouterClient> router_;
};

// Refuses dependencies on ids the plan does not define and dependency cycles:
// such a plan could never finish.
base::Status CheckDependencies(const PlanSchema& plan);

}  // namespace murvo::planner
