#pragma once
// The run as a local server hands it to its worker: the task, the run's plan
// and steps, the task's agents and its drive, in one JSON document.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/records.hpp"
#include "pkg/base/result.hpp"

namespace murvo::handlers {

struct RunSnapshot {
  domain::Task Task;
  domain::Plan Plan;
  std::vector<domain::Step> Steps;
  domain::Run Run;
  std::vector<domain::Agent> Agents;
  std::vector<domain::TaskAgent> TaskAgents;
  std::optional<domain::Drive> Drive;  // absent when the task has none

  // {"task", "plan", "steps", "run", "agents", "task_agents", "drive" (left
  // out when absent)}, records with their field names as keys.
  nlohmann::ordered_json ToJSON() const;
  static base::Result<RunSnapshot> FromJSON(const nlohmann::json& j);
  // The first sentence saying what is wrong with the snapshot's shape; ""
  // when nothing is.
  std::string inconsistency() const;
};

}  // namespace murvo::handlers
