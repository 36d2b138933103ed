#pragma once
// The records of projects and tasks: grants, plans, steps, runs, directives, asks and split proposals.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/time.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::domain {

using base::Time;

// A named piece of the organisation's work with its grant.
struct Project {
  std::string ID;
  std::string OrgID;
  std::string Name;
  std::string RepoURL;
  std::string DefaultBranch;
  std::optional<std::string> GrantID;
  std::string CreatedBy;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<Project>& Schema();
};
MURVO_ORM_JSON(Project)

// What a project's steps may reach; each list is a JSON array in a text column.
struct Grant {
  std::string ID;
  std::string OrgID;
  std::vector<std::string> Paths;
  std::vector<std::string> Hosts;
  std::vector<std::string> Tools;
  std::vector<std::string> MCPServers;
  std::string Source;  // "inferred" or "confirmed"
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<Grant>& Schema();
};
MURVO_ORM_JSON(Grant)

struct Task {
  std::string ID;
  std::string OrgID;
  std::string ProjectID;
  std::string Title;
  std::string Brief;
  std::string Status;  // "queued", "planning", "in_progress", "paused", "review", "done", "failed"
  std::string CreatedBy;
  std::optional<std::string> DriveID;
  bool Scratch = false;
  bool CleanupOnDone = false;
  bool RetireReused = true;
  std::string Placement = "local";
  std::optional<std::string> VaskChannelID;
  nlohmann::json Recurrence;  // {kind, time, timezone, weekdays} kept as JSON text
  bool RecurrenceEnabled = false;
  std::optional<Time> NextRunAt;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<Task>& Schema();
};
MURVO_ORM_JSON(Task)

struct Plan {
  std::string ID;
  std::string TaskID;
  int64_t Version = 0;
  std::string Status;  // "proposed", "approved", "superseded"
  int64_t EstimatedSpend = 0;
  int64_t Ceiling = 0;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<Plan>& Schema();
};
MURVO_ORM_JSON(Plan)

struct Step {
  std::string ID;
  std::string PlanID;
  std::string Role;
  std::string Instruction;
  std::string ComputerClass;
  int64_t TokenBudget = 0;
  int64_t StepCap = 0;
  std::vector<std::string> DependsOn;  // step ids of the same plan, as a JSON list
  std::string AgentName;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<Step>& Schema();
};
MURVO_ORM_JSON(Step)

struct Run {
  std::string ID;
  std::string TaskID;
  std::string PlanID;
  std::string Status;  // "pending", "running", "paused", "cancelled", "completed", "failed"
  std::string Placement = "local";
  int64_t Ceiling = 0;
  std::string VaskThreadID;
  std::string PauseReason;
  bool Fresh = false;
  int64_t Spent = 0;
  std::string HeadroomJSON;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<Run>& Schema();
};
MURVO_ORM_JSON(Run)

struct Directive {
  std::string ID;
  std::string TaskID;
  std::string RunID;
  std::string OrgID;
  std::string Kind;  // "direct" or "stop"
  std::string Body;
  std::string CreatedBy;
  std::string VaskMessageID;
  std::string Status;  // "pending", "applied"
  std::optional<Time> AppliedAt;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<Directive>& Schema();
};
MURVO_ORM_JSON(Directive)

// A question put to the person. The passport view of an ask is not stored;
// the handlers that send asks add it.
struct Ask {
  std::string ID;
  std::string StepRunID;
  std::string Question;
  std::string Kind;    // "policy", "explicit", "breakdown"
  std::string Status;  // "open", "answered", "expired"
  std::optional<std::string> AnsweredBy;
  std::optional<std::string> Answer;
  std::optional<Time> AnsweredAt;
  Time CreatedAt;
  Time UpdatedAt;
  // The tool as the policy names it, for asks the gateway opens on a tool
  // call; empty for other asks and for asks stored before it was kept. Not
  // part of the ask's JSON form.
  std::string Tool;
  // What an answer did where its word says otherwise: the sentence of an
  // "always allow" that stored no rule, because a rule of the tool stays and
  // the next call will be asked again or refused. Kept with the answer so
  // every view of the ask reads the same; "AnswerNote", left out when empty.
  std::string AnswerNote;
  static const orm::Table<Ask>& Schema();
};
MURVO_ORM_JSON(Ask)

// A step's proposal to split itself into sub-steps.
struct StepProposal {
  std::string ID;
  std::string StepRunID;
  std::string RunID;
  std::string PlanID;
  std::string AskID;
  std::string Status;  // "proposed", "approved", "rejected", "expired"
  std::string Reason;
  int64_t Depth = 0;
  std::string Items;  // the proposed steps as a JSON list
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<StepProposal>& Schema();
};
MURVO_ORM_JSON(StepProposal)

}  // namespace murvo::domain
