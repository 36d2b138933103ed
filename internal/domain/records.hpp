#pragma once
// The stored records of the server. Each record is a plain struct whose
// fields keep their names (they are also the JSON keys); Schema() gives its
// table, snake_case columns, types, keys and indexes (pkg/orm). Optional
// members are the nullable columns. AllTables() (migrate.hpp) lists every
// record in the order the server migrates them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/time.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::domain {

using base::Time;

// ---------------------------------------------------------------------------
// Records of the frame and the run engine.

// One unit of durable work (internal/workq).
struct WorkItem {
  std::string ID;
  std::string Kind;
  std::string PayloadJSON;
  std::optional<std::string> LeaseOwner;  // null when free
  std::optional<Time> LeaseUntil;         // end of the lease or earliest next try
  int64_t Attempts = 0;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<WorkItem>& Schema();
};
MURVO_ORM_JSON(WorkItem)

// One stored hub event of the activity store (table activity_events).
struct Event {
  std::string ID;
  std::string OrgID;
  std::string Type;
  Time TS;
  std::string Payload;  // the payload as JSON text
  static const orm::Table<Event>& Schema();
};
MURVO_ORM_JSON(Event)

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

// One entry of a worker's run log; Seq is assigned by the database.
struct RunEvent {
  int64_t Seq = 0;
  std::string RunID;
  std::string Type;
  std::string Payload;
  Time CreatedAt;
  static const orm::Table<RunEvent>& Schema();
};
MURVO_ORM_JSON(RunEvent)

// The readable handle of one resource, unique within the organisation.
struct FriendlyName {
  std::string OrgID;
  std::string ResourceKind;
  std::string ResourceID;
  std::string Handle;
  int64_t VocabularyVersion = 0;
  std::optional<Time> ReleasedAt;
  Time CreatedAt;
  static const orm::Table<FriendlyName>& Schema();
};
MURVO_ORM_JSON(FriendlyName)

// One value of an organisation, optionally of one user in it; keyed by
// (org_id, user_id, key). Writers upsert on the three and replace value and
// updated_at (SettingUpsert).
struct Setting {
  std::string OrgID;
  std::string UserID;  // empty for organisation-wide values
  std::string Key;
  std::string Value;
  Time UpdatedAt;
  static const orm::Table<Setting>& Schema();
};
MURVO_ORM_JSON(Setting)
// The upsert every settings writer uses.
inline orm::UpsertOptions SettingUpsert() {
  return {.conflict = {"org_id", "user_id", "key"}, .update = {"value", "updated_at"}};
}

// Outgoing operations to be retried; created by the migration, unused.
struct Outbox {
  std::string ID;
  std::string Op;
  std::string PayloadJSON;
  int64_t Attempts = 0;
  std::optional<Time> NextAttemptAt;
  std::string Status;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<Outbox>& Schema();
};
MURVO_ORM_JSON(Outbox)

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

}  // namespace murvo::domain
