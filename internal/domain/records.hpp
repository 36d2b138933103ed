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

// ---------------------------------------------------------------------------
// Tasks, plans, steps, runs and directives.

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

// ---------------------------------------------------------------------------
// Roster and skills.

struct Agent {
  std::string ID;
  std::string OrgID;
  std::string Name;
  std::string Role;
  std::string Model;
  std::string PortraitSeed;
  std::string Description;
  std::string Instructions;
  std::string DriveID;
  std::string ComputerClass;
  std::string Status;  // "active" or "" while the agent can be talked to
  std::optional<std::string> PolicySetID;
  std::optional<std::string> BrowserProfileID;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<Agent>& Schema();
};
MURVO_ORM_JSON(Agent)

struct TaskAgent {
  std::string TaskID;
  std::string AgentID;
  std::string Role;
  bool Reused = false;
  Time CreatedAt;
  static const orm::Table<TaskAgent>& Schema();
};
MURVO_ORM_JSON(TaskAgent)

// The memorial card of an agent (live while the agent works).
struct Collectible {
  std::string ID;
  std::string OrgID;
  std::string AgentID;
  std::string Name;
  std::string Role;
  std::string PortraitSeed;
  int64_t Tokens = 0;
  int64_t Tasks = 0;
  std::string Epitaph;
  std::string Cause;
  bool Memorial = false;
  int64_t Generation = 0;
  bool Shipped = false;
  bool Asked = false;
  bool BurnedCap = false;
  Time FirstSeen;
  Time LastSeen;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<Collectible>& Schema();
};
MURVO_ORM_JSON(Collectible)

struct Skill {
  std::string ID;
  std::string OrgID;
  std::string Slug;
  std::string Name;
  std::string Description;
  std::string Category;
  std::string Body;
  std::string FrontmatterJSON;
  std::string AutoAttachJSON;
  std::string RequirementsJSON;
  bool Builtin = false;
  bool Enabled = false;
  std::string Trust;
  int64_t ScanScore = 0;
  std::string ScanSeverity;
  std::string ScanRecommendation;
  std::string ScanVersion;
  std::string ScanDigest;
  std::string ScanReportJSON;
  std::optional<Time> ScannedAt;
  bool HasExecutableScripts = false;
  std::string EnabledBy;
  std::optional<Time> EnabledAt;
  std::string OriginalBody;
  std::string AdaptedBy;
  std::optional<Time> AdaptedAt;
  std::string Source;
  std::string SourceRef;
  std::string License;
  std::string CreatedBy;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<Skill>& Schema();
};
MURVO_ORM_JSON(Skill)

struct SkillFile {
  std::string ID;
  std::string SkillID;
  std::string Path;
  std::string Role;  // "body", "reference", "script", "asset"
  int64_t Mode = 0;
  int64_t Bytes = 0;
  std::string Content;
  orm::Bytes Blob;
  std::string SourceURL;
  Time CreatedAt;
  static const orm::Table<SkillFile>& Schema();
};
MURVO_ORM_JSON(SkillFile)

struct AgentSkill {
  std::string AgentID;
  std::string SkillID;
  Time CreatedAt;
  static const orm::Table<AgentSkill>& Schema();
};
MURVO_ORM_JSON(AgentSkill)

// The scan-verdict cache, shared by all organisations.
struct SkillScan {
  std::string ID;
  std::string Digest;
  std::string ScannerVersion;
  int64_t Score = 0;
  std::string Severity;
  std::string Recommendation;
  bool HasExecutableScripts = false;
  std::string ReportJSON;
  Time ScannedAt;
  static const orm::Table<SkillScan>& Schema();
};
MURVO_ORM_JSON(SkillScan)

// ---------------------------------------------------------------------------
// Tool gateway, passports and MCP.

struct PolicyRule {
  std::string ID;
  std::string OrgID;
  std::string Scope;
  std::string Name;
  int64_t Priority = 0;
  std::string CelExpr;
  std::string Effect;  // "allow", "ask", "deny"
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<PolicyRule>& Schema();
};
MURVO_ORM_JSON(PolicyRule)

// One entry of the organisation's signed decision history.
struct AuditEntry {
  std::string ID;
  std::string OrgID;
  std::string RunID;
  std::string StepRunID;
  std::string ActorKind;
  std::string ActorID;
  std::string Tool;
  std::string TargetJSON;
  std::string Decision;
  std::string Reason;
  Time DecidedAt;
  std::string PassportID;
  int64_t Seq = 0;
  std::string PrevHash;
  std::string Hash;
  std::string Sig;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<AuditEntry>& Schema();
};
MURVO_ORM_JSON(AuditEntry)

struct Passport {
  std::string ID;
  std::string OrgID;
  std::string OwnerID;
  std::string AgentID;
  std::string AgentName;
  std::string TaskID;
  std::string RunID;
  std::string StepRunID;
  std::string TaskTitle;
  std::string Step;
  std::string ParentID;
  std::string AskID;
  std::string Kind = "request";
  std::string WantsJSON;
  std::string ScopesJSON;
  std::string AllowedJSON;
  std::string Flag;
  int64_t CapSteps = 0;
  int64_t CapTokens = 0;
  double CapSpend = 0;
  int64_t UsedSteps = 0;
  double UsedSpend = 0;
  int64_t Minutes = 10;
  std::string Status;  // "ask", "active", "completed", "rejected", "expired"
  std::string Outcome;
  std::optional<Time> IssuedAt;
  std::optional<Time> ExpiresAt;
  std::optional<Time> ClosedAt;
  std::string Sig;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<Passport>& Schema();
};
MURVO_ORM_JSON(Passport)

// An MCP server the organisation added; its headers are stored sealed.
struct MCPServer {
  std::string ID;
  std::string OrgID;
  std::string Name;
  std::string Label;
  std::string URL;
  std::string HeadersJSON;
  bool Enabled = false;
  std::string CreatedBy;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<MCPServer>& Schema();
};
MURVO_ORM_JSON(MCPServer)

// ---------------------------------------------------------------------------
// Conversations, channels, chat cards and actions.

struct ManagerMessage {
  std::string ID;
  std::string OrgID;
  std::string UserID;
  std::string Role;  // "user" or "assistant"
  std::string Text;
  std::string ResultJSON;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  Time CreatedAt;
  static const orm::Table<ManagerMessage>& Schema();
};
MURVO_ORM_JSON(ManagerMessage)

struct AgentMessage {
  std::string ID;
  std::string OrgID;
  std::string UserID;
  std::string AgentID;
  std::string Role;  // "user" or "assistant"
  std::string Text;
  std::string CardID;
  nlohmann::json Saved;  // list of SavedFile; JSON "saved", left out when empty
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  Time CreatedAt;
  static const orm::Table<AgentMessage>& Schema();
};
MURVO_ORM_JSON(AgentMessage)

// A file sent with a person's message; the contents never travel as JSON.
struct AgentAttachment {
  std::string ID;
  std::string OrgID;
  std::string UserID;
  std::string AgentID;  // owner: an agent id, "manager" or "channel:" and the channel id
  std::string MessageID;
  std::string Name;
  std::string MimeType;
  std::string Kind;  // "image" or "document"
  int64_t Bytes = 0;
  orm::Bytes Data;
  orm::Bytes ModelData;
  std::string ModelMime;
  std::string Text;
  Time CreatedAt;
  static const orm::Table<AgentAttachment>& Schema();
};
MURVO_ORM_JSON(AgentAttachment)

struct Channel {
  std::string ID;
  std::string OrgID;
  std::string UserID;
  std::string Name;
  std::string Purpose;
  Time CreatedAt;
  static const orm::Table<Channel>& Schema();
};
MURVO_ORM_JSON(Channel)

struct ChannelMember {
  std::string ChannelID;
  std::string AgentID;
  int64_t Position = 0;
  Time CreatedAt;
  static const orm::Table<ChannelMember>& Schema();
};
MURVO_ORM_JSON(ChannelMember)

struct ChannelMessage {
  std::string ID;
  std::string ChannelID;
  std::string OrgID;
  std::string AgentID;  // empty for the person's messages
  std::string Text;
  nlohmann::json Saved;
  std::string CardID;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  Time CreatedAt;
  static const orm::Table<ChannelMessage>& Schema();
};
MURVO_ORM_JSON(ChannelMessage)

// One stop of a manager turn waiting for the person's permission.
struct ManagerPermission {
  std::string ID;
  std::string OrgID;
  std::string UserID;
  std::string Kind;
  std::string Tool;
  std::string ArgsJSON;
  std::string Title;
  std::string Detail;
  bool CanAlways = false;
  std::string ToolCallID;
  std::string CallsJSON;
  std::string MessagesJSON;
  std::string StepsJSON;
  std::string Status;  // "open", "allowed", "always", "denied", "expired"
  Time CreatedAt;
  std::optional<Time> AnsweredAt;
  static const orm::Table<ManagerPermission>& Schema();
};
MURVO_ORM_JSON(ManagerPermission)

struct ChatCard {
  std::string ID;
  std::string OrgID;
  std::string UserID;
  std::string MessageID;
  int64_t SchemaVersion = 1;
  std::string Type;
  std::string Status;
  int64_t ContentVersion = 1;
  nlohmann::json Content = nlohmann::json::object();
  nlohmann::json EntityRefs = nlohmann::json::object();
  std::string ParentCardID;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<ChatCard>& Schema();
};
MURVO_ORM_JSON(ChatCard)

struct ChatAction {
  std::string ID;
  std::string OrgID;
  std::string UserID;
  std::string CardID;
  std::string Kind;
  int64_t ExpectedVersion = 1;
  nlohmann::json Input = nlohmann::json::object();
  std::string IdempotencyKey;
  std::string Status;  // "submitting", "succeeded", "failed"
  std::string ActorName;
  nlohmann::json ResultRefs = nlohmann::json::object();
  std::string SafeError;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<ChatAction>& Schema();
};
MURVO_ORM_JSON(ChatAction)

// ---------------------------------------------------------------------------
// Drives and the cloud link.

struct Drive {
  std::string ID;
  std::string OrgID;
  std::string Name;
  std::optional<std::string> ParentID;
  std::string Slug;
  std::string HostPath;
  std::string ShareKind;  // "", "git", "shadow", "host"
  std::string GitRoot;
  std::string WorkBranch;
  std::string BaseRef;
  std::string BackupPath;
  std::string ShadowGitDir;
  std::string OriginalCommit;
  bool Scratch = false;
  std::optional<std::string> LockedByRunID;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<Drive>& Schema();
};
MURVO_ORM_JSON(Drive)

struct DriveSync {
  std::string RunID;
  std::string DriveID;
  std::string OrgID;
  int64_t Files = 0;
  int64_t Bytes = 0;
  Time SyncedAt;
  static const orm::Table<DriveSync>& Schema();
};
MURVO_ORM_JSON(DriveSync)

struct CloudSync {
  std::string RunID;
  std::string OrgID;
  Time SyncedAt;
  Time AttemptedAt;
  std::string Error;
  Time DriveAt;
  static const orm::Table<CloudSync>& Schema();
};
MURVO_ORM_JSON(CloudSync)

struct CloudCommand {
  std::string ID;
  std::string OrgID;
  std::string UserID;
  std::string RunID;
  std::string Method;
  std::string Path;
  orm::Bytes Body;
  std::string Label;
  Time CreatedAt;
  int64_t Attempts = 0;
  std::string LastError;
  static const orm::Table<CloudCommand>& Schema();
};
MURVO_ORM_JSON(CloudCommand)

struct DriveConflict {
  std::string RunID;
  std::string OrgID;
  std::string DriveID;
  std::string StagePath;
  std::string RootPath;
  std::string PathsJSON;
  int64_t Files = 0;
  int64_t Bytes = 0;
  std::string Fingerprint;
  std::string Resolution;
  Time CreatedAt;
  std::optional<Time> ResolvedAt;
  static const orm::Table<DriveConflict>& Schema();
};
MURVO_ORM_JSON(DriveConflict)

}  // namespace murvo::domain
