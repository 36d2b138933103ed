#pragma once
// The records of the run engine: step attempts, their checkpoints, tool calls, computers, files,
// checklists and summaries.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/time.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::domain {

using base::Time;

// A resumable state of one step attempt reported by the runner.
struct Checkpoint {
  std::string ID;
  std::string StepRunID;
  int64_t Version = 0;
  std::string State;
  std::string DataJSON;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<Checkpoint>& Schema();
};
MURVO_ORM_JSON(Checkpoint)

// One tool call of a step attempt: recorded at its start, completed at its end.
struct CallLedger {
  std::string ID;  // the runner's call id
  std::string StepRunID;
  std::string Tool;
  std::string RawArgs;
  std::string Outcome;     // "pending" until the end is recorded
  std::string ResultJSON;  // left out of the JSON form when empty
  Time CreatedAt;
  std::optional<Time> CompletedAt;  // left out of the JSON form when absent
  static const orm::Table<CallLedger>& Schema();
};
MURVO_ORM_JSON(CallLedger)

// One attempt at executing one step of a run.
struct StepRun {
  std::string ID;
  std::string RunID;
  std::string StepID;
  std::string ComputerID;  // empty until one is leased
  std::string Status;      // "running", "completed", "failed", "blocked"
  std::optional<std::string> SummaryID;
  std::optional<std::string> KeyID;
  std::optional<Time> KeyExpiresAt;
  std::optional<std::string> ReusedFrom;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  std::string Error;
  std::optional<Time> StartedAt;
  std::optional<Time> EndedAt;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<StepRun>& Schema();
};
MURVO_ORM_JSON(StepRun)

// The closing summary of one attempt.
struct StepSummary {
  std::string ID;
  std::string StepRunID;
  std::string Body;
  Time AuthoredAt;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<StepSummary>& Schema();
};
MURVO_ORM_JSON(StepSummary)

// One isolated computer leased for steps.
struct Computer {
  std::string ID;
  std::string OrgID;
  std::string Class;
  std::string Provider;
  std::string ExternalID;
  std::string Status;  // "provisioning", "active", "suspended", "stopped", "terminated", "failed"
  std::string HostID;
  std::string HostAddr;
  std::string Container;
  std::string ViewEndpoint;
  std::optional<std::string> AgentID;
  std::optional<std::string> DriveID;
  std::optional<Time> StartedAt;
  std::optional<Time> SuspendedAt;
  std::optional<Time> StoppedAt;
  int64_t UsedSec = 0;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<Computer>& Schema();
};
MURVO_ORM_JSON(Computer)

// One file produced by a step attempt.
struct Artifact {
  std::string ID;
  std::string StepRunID;
  std::string Kind;
  std::string URI;
  int64_t Bytes = 0;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<Artifact>& Schema();
};
MURVO_ORM_JSON(Artifact)

// One checklist item of an attempt.
struct StepTodo {
  std::string ID;
  std::string StepRunID;
  int64_t Ord = 0;
  std::string Title;
  std::string Status;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<StepTodo>& Schema();
};
MURVO_ORM_JSON(StepTodo)

// The closing summary of a run of a task.
struct TaskSummary {
  std::string ID;
  std::string TaskID;
  std::string RunID;
  std::string Body;
  std::string Outcome;
  std::string Written;  // "model" or "composed"
  Time AuthoredAt;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<TaskSummary>& Schema();
};
MURVO_ORM_JSON(TaskSummary)

// A message the run engine posted about a task into the chat service;
// inserted with conflicts ignored, so each message is recorded once.
struct TaskChatPost {
  std::string ID;
  std::string TaskID;
  std::string RunID;
  std::string StepRunID;
  std::string Kind;
  std::string VaskMessageID;
  Time CreatedAt;
  static const orm::Table<TaskChatPost>& Schema();
};
MURVO_ORM_JSON(TaskChatPost)

}  // namespace murvo::domain
