// Declarations of the records of the frame and the run engine.
#include "internal/domain/records.hpp"

namespace murvo::domain {

using orm::Boolean;
using orm::Integer;
using orm::Text;
using orm::Timestamp;

#define F(T, name) #name, &T::name

const orm::Table<WorkItem>& WorkItem::Schema() {
  static const auto t = orm::Table<WorkItem>("work_items")
                            .Column(F(WorkItem, ID), Text(64).PrimaryKey())
                            .Column(F(WorkItem, Kind), Text(64).NotNull())
                            .Column(F(WorkItem, PayloadJSON), Text())
                            .Column(F(WorkItem, LeaseOwner), Text(64))
                            .Column(F(WorkItem, LeaseUntil), Timestamp())
                            .Column(F(WorkItem, Attempts), Integer().NotNull())
                            .Column(F(WorkItem, CreatedAt), Timestamp().CreatedAt())
                            .Column(F(WorkItem, UpdatedAt), Timestamp().UpdatedAt());
  return t;
}

const orm::Table<Event>& Event::Schema() {
  static const auto t = orm::Table<Event>("activity_events")
                            .Column(F(Event, ID), Text(64).PrimaryKey())
                            .Column(F(Event, OrgID), Text(64).NotNull().Index("idx_activity_org_ts"))
                            .Column(F(Event, Type), Text(128).NotNull())
                            .Column(F(Event, TS), Timestamp().NotNull().Index("idx_activity_org_ts"))
                            .Column(F(Event, Payload), Text());
  return t;
}

const orm::Table<Checkpoint>& Checkpoint::Schema() {
  static const auto t = orm::Table<Checkpoint>("checkpoints")
                            .Column(F(Checkpoint, ID), Text().PrimaryKey().Json("id"))
                            .Column(F(Checkpoint, StepRunID), Text().Index().Json("step_run_id"))
                            .Column(F(Checkpoint, Version), Integer().Json("version"))
                            .Column(F(Checkpoint, State), Text().Json("state"))
                            .Column(F(Checkpoint, DataJSON), Text().Json("data_json"))
                            .Column(F(Checkpoint, CreatedAt), Timestamp().CreatedAt().Json("created_at"))
                            .Column(F(Checkpoint, UpdatedAt), Timestamp().UpdatedAt().Json("updated_at"));
  return t;
}

const orm::Table<CallLedger>& CallLedger::Schema() {
  static const auto t =
      orm::Table<CallLedger>("call_ledgers")
          .Column(F(CallLedger, ID), Text().PrimaryKey().Json("id"))
          .Column(F(CallLedger, StepRunID), Text().Index().Json("step_run_id"))
          .Column(F(CallLedger, Tool), Text().Json("tool"))
          .Column(F(CallLedger, RawArgs), Text().Json("raw_args"))
          .Column(F(CallLedger, Outcome), Text().Json("outcome"))
          .Column(F(CallLedger, ResultJSON), Text().Json("result_json").OmitEmpty())
          .Column(F(CallLedger, CreatedAt), Timestamp().CreatedAt().Json("created_at"))
          .Column(F(CallLedger, CompletedAt), Timestamp().Json("completed_at").OmitEmpty());
  return t;
}

const orm::Table<RunEvent>& RunEvent::Schema() {
  static const auto t = orm::Table<RunEvent>("run_events")
                            .Column(F(RunEvent, Seq), Integer().AutoIncrement())
                            .Column(F(RunEvent, RunID), Text(64).NotNull().Index())
                            .Column(F(RunEvent, Type), Text(64).NotNull())
                            .Column(F(RunEvent, Payload), Text().NotNull())
                            .Column(F(RunEvent, CreatedAt), Timestamp().CreatedAt());
  return t;
}

const orm::Table<FriendlyName>& FriendlyName::Schema() {
  static const auto t =
      orm::Table<FriendlyName>("friendly_names")
          .Column(F(FriendlyName, OrgID), Text(64).PrimaryKey().UniqueIndex("idx_friendly_names_org_handle"))
          .Column(F(FriendlyName, ResourceKind), Text(32).PrimaryKey())
          .Column(F(FriendlyName, ResourceID), Text(64).PrimaryKey())
          .Column(F(FriendlyName, Handle), Text(38).NotNull().UniqueIndex("idx_friendly_names_org_handle"))
          .Column(F(FriendlyName, VocabularyVersion), Integer().NotNull())
          .Column(F(FriendlyName, ReleasedAt), Timestamp())
          .Column(F(FriendlyName, CreatedAt), Timestamp().CreatedAt());
  return t;
}

const orm::Table<Setting>& Setting::Schema() {
  static const auto t = orm::Table<Setting>("settings")
                            .Column(F(Setting, OrgID), Text(64).PrimaryKey())
                            .Column(F(Setting, UserID), Text(64).PrimaryKey().NotNull().Default("''"))
                            .Column(F(Setting, Key), Text(64).PrimaryKey())
                            .Column(F(Setting, Value), Text())
                            .Column(F(Setting, UpdatedAt), Timestamp().UpdatedAt());
  return t;
}

const orm::Table<Outbox>& Outbox::Schema() {
  static const auto t = orm::Table<Outbox>("outboxes")
                            .Column(F(Outbox, ID), Text(64).PrimaryKey())
                            .Column(F(Outbox, Op), Text(64).NotNull())
                            .Column(F(Outbox, PayloadJSON), Text())
                            .Column(F(Outbox, Attempts), Integer().NotNull())
                            .Column(F(Outbox, NextAttemptAt), Timestamp())
                            .Column(F(Outbox, Status), Text(32).NotNull())
                            .Column(F(Outbox, CreatedAt), Timestamp().CreatedAt())
                            .Column(F(Outbox, UpdatedAt), Timestamp().UpdatedAt());
  return t;
}

const orm::Table<StepRun>& StepRun::Schema() {
  static const auto t = orm::Table<StepRun>("step_runs")
                            .Column(F(StepRun, ID), Text(64).PrimaryKey())
                            .Column(F(StepRun, RunID), Text(64).NotNull().Index())
                            .Column(F(StepRun, StepID), Text(64).NotNull().Index())
                            .Column(F(StepRun, ComputerID), Text(64).Index())
                            .Column(F(StepRun, Status), Text(32).NotNull())
                            .Column(F(StepRun, SummaryID), Text(64))
                            .Column(F(StepRun, KeyID), Text(64))
                            .Column(F(StepRun, KeyExpiresAt), Timestamp())
                            .Column(F(StepRun, ReusedFrom), Text(64))
                            .Column(F(StepRun, TokensIn), Integer().NotNull())
                            .Column(F(StepRun, TokensOut), Integer().NotNull())
                            .Column(F(StepRun, Error), Text())
                            .Column(F(StepRun, StartedAt), Timestamp())
                            .Column(F(StepRun, EndedAt), Timestamp())
                            .Column(F(StepRun, CreatedAt), Timestamp().CreatedAt())
                            .Column(F(StepRun, UpdatedAt), Timestamp().UpdatedAt());
  return t;
}

const orm::Table<StepSummary>& StepSummary::Schema() {
  static const auto t = orm::Table<StepSummary>("step_summaries")
                            .Column(F(StepSummary, ID), Text(64).PrimaryKey())
                            .Column(F(StepSummary, StepRunID), Text(64).NotNull().Index())
                            .Column(F(StepSummary, Body), Text().NotNull())
                            .Column(F(StepSummary, AuthoredAt), Timestamp().NotNull())
                            .Column(F(StepSummary, CreatedAt), Timestamp().CreatedAt())
                            .Column(F(StepSummary, UpdatedAt), Timestamp().UpdatedAt());
  return t;
}

const orm::Table<Computer>& Computer::Schema() {
  static const auto t = orm::Table<Computer>("computers")
                            .Column(F(Computer, ID), Text(64).PrimaryKey())
                            .Column(F(Computer, OrgID), Text(64).NotNull().Index())
                            .Column(F(Computer, Class), Text(64).NotNull())
                            .Column(F(Computer, Provider), Text(64).NotNull())
                            .Column(F(Computer, ExternalID), Text(255).NotNull())
                            .Column(F(Computer, Status), Text(32).NotNull())
                            .Column(F(Computer, HostID), Text(255))
                            .Column(F(Computer, HostAddr), Text(255))
                            .Column(F(Computer, Container), Text(255))
                            .Column(F(Computer, ViewEndpoint), Text())
                            .Column(F(Computer, AgentID), Text(64))
                            .Column(F(Computer, DriveID), Text(64).Index())
                            .Column(F(Computer, StartedAt), Timestamp())
                            .Column(F(Computer, SuspendedAt), Timestamp())
                            .Column(F(Computer, StoppedAt), Timestamp())
                            .Column(F(Computer, UsedSec), Integer().NotNull().Default("0"))
                            .Column(F(Computer, CreatedAt), Timestamp().CreatedAt())
                            .Column(F(Computer, UpdatedAt), Timestamp().UpdatedAt());
  return t;
}

const orm::Table<Artifact>& Artifact::Schema() {
  static const auto t = orm::Table<Artifact>("artifacts")
                            .Column(F(Artifact, ID), Text(64).PrimaryKey())
                            .Column(F(Artifact, StepRunID), Text(64).NotNull().Index())
                            .Column(F(Artifact, Kind), Text(64).NotNull())
                            .Column(F(Artifact, URI), Text().NotNull())
                            .Column(F(Artifact, Bytes), Integer().NotNull())
                            .Column(F(Artifact, CreatedAt), Timestamp().CreatedAt())
                            .Column(F(Artifact, UpdatedAt), Timestamp().UpdatedAt());
  return t;
}

const orm::Table<StepTodo>& StepTodo::Schema() {
  static const auto t = orm::Table<StepTodo>("step_todos")
                            .Column(F(StepTodo, ID), Text(64).PrimaryKey())
                            .Column(F(StepTodo, StepRunID), Text(64).NotNull().Index())
                            .Column(F(StepTodo, Ord), Integer().NotNull())
                            .Column(F(StepTodo, Title), Text().NotNull())
                            .Column(F(StepTodo, Status), Text(32).NotNull())
                            .Column(F(StepTodo, CreatedAt), Timestamp().CreatedAt())
                            .Column(F(StepTodo, UpdatedAt), Timestamp().UpdatedAt());
  return t;
}

const orm::Table<TaskSummary>& TaskSummary::Schema() {
  static const auto t = orm::Table<TaskSummary>("task_summaries")
                            .Column(F(TaskSummary, ID), Text(64).PrimaryKey())
                            .Column(F(TaskSummary, TaskID), Text(64).NotNull().Index())
                            .Column(F(TaskSummary, RunID), Text(64).NotNull().Index())
                            .Column(F(TaskSummary, Body), Text().NotNull())
                            .Column(F(TaskSummary, Outcome), Text(32).NotNull())
                            .Column(F(TaskSummary, Written), Text(32).NotNull())
                            .Column(F(TaskSummary, AuthoredAt), Timestamp().NotNull())
                            .Column(F(TaskSummary, CreatedAt), Timestamp().CreatedAt())
                            .Column(F(TaskSummary, UpdatedAt), Timestamp().UpdatedAt());
  return t;
}

const orm::Table<TaskChatPost>& TaskChatPost::Schema() {
  static const auto t = orm::Table<TaskChatPost>("task_chat_posts")
                            .Column(F(TaskChatPost, ID), Text(64).PrimaryKey())
                            .Column(F(TaskChatPost, TaskID), Text(64).NotNull().Index())
                            .Column(F(TaskChatPost, RunID), Text(64).NotNull().Index())
                            .Column(F(TaskChatPost, StepRunID), Text(64))
                            .Column(F(TaskChatPost, Kind), Text(32).NotNull())
                            .Column(F(TaskChatPost, VaskMessageID), Text(64).NotNull().UniqueIndex())
                            .Column(F(TaskChatPost, CreatedAt), Timestamp().CreatedAt());
  return t;
}

const orm::Table<Project>& Project::Schema() {
  static const auto t = orm::Table<Project>("projects")
                            .Column(F(Project, ID), Text(64).PrimaryKey())
                            .Column(F(Project, OrgID), Text(64).NotNull().Index())
                            .Column(F(Project, Name), Text(255).NotNull())
                            .Column(F(Project, RepoURL), Text())
                            .Column(F(Project, DefaultBranch), Text(255))
                            .Column(F(Project, GrantID), Text(64))
                            .Column(F(Project, CreatedBy), Text(64).NotNull())
                            .Column(F(Project, CreatedAt), Timestamp().CreatedAt())
                            .Column(F(Project, UpdatedAt), Timestamp().UpdatedAt());
  return t;
}

const orm::Table<Grant>& Grant::Schema() {
  static const auto t = orm::Table<Grant>("grants")
                            .Column(F(Grant, ID), Text(64).PrimaryKey())
                            .Column(F(Grant, OrgID), Text(64).NotNull().Index())
                            .Column(F(Grant, Paths), Text())
                            .Column(F(Grant, Hosts), Text())
                            .Column(F(Grant, Tools), Text())
                            .Column(F(Grant, MCPServers), Text())
                            .Column(F(Grant, Source), Text(32).NotNull())
                            .Column(F(Grant, CreatedAt), Timestamp().CreatedAt())
                            .Column(F(Grant, UpdatedAt), Timestamp().UpdatedAt());
  return t;
}

#undef F

}  // namespace murvo::domain
