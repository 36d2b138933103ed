// Declarations of the records of the frame and the run engine.
#include "internal/domain/records.hpp"

namespace murvo::domain {

using orm::Boolean;
using orm::Integer;
using orm::Text;
using orm::Timestamp;

// The table object is a function-local static: it is built once, on the first call, and lives
// until the program ends. AllTables keeps the address of each of these objects, so returning a
// temporary or rebuilding the table would leave it with dangling pointers. The same pattern holds
// for every Schema() below.
const orm::Table<WorkItem>& WorkItem::Schema() {
  // LeaseOwner and LeaseUntil may be null, so a row can exist without a lease, while Kind and
  // Attempts must be present.
  static const auto t = orm::Table<WorkItem>("work_items")
                            .Column(MURVO_ORM_FIELD(WorkItem, ID), Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(WorkItem, Kind), Text(64).NotNull())
                            .Column(MURVO_ORM_FIELD(WorkItem, PayloadJSON), Text())
                            .Column(MURVO_ORM_FIELD(WorkItem, LeaseOwner), Text(64))
                            .Column(MURVO_ORM_FIELD(WorkItem, LeaseUntil), Timestamp())
                            .Column(MURVO_ORM_FIELD(WorkItem, Attempts), Integer().NotNull())
                            .Column(MURVO_ORM_FIELD(WorkItem, CreatedAt), Timestamp().CreatedAt())
                            .Column(MURVO_ORM_FIELD(WorkItem, UpdatedAt), Timestamp().UpdatedAt());
  return t;
}

// Both OrgID and TS name idx_activity_org_ts, which makes one index over the two columns with the
// organisation first. It serves reads of one organisation's events by time; a search by time alone
// gains little from it. Giving either column another name would split it into two weaker indexes.
const orm::Table<Event>& Event::Schema() {
  static const auto t = orm::Table<Event>("activity_events")
                            .Column(MURVO_ORM_FIELD(Event, ID), Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(Event, OrgID), Text(64).NotNull().Index("idx_activity_org_ts"))
                            .Column(MURVO_ORM_FIELD(Event, Type), Text(128).NotNull())
                            .Column(MURVO_ORM_FIELD(Event, TS), Timestamp().NotNull().Index("idx_activity_org_ts"))
                            .Column(MURVO_ORM_FIELD(Event, Payload), Text());
  return t;
}

// Every column sets its JSON key by hand, so this record is written with snake_case keys such as
// step_run_id instead of the field names that other records use. A new column here needs its own
// Json() call to keep the output uniform. The index on StepRunID is not unique, so one step run
// may have several checkpoints, and the table does not stop two of them from carrying the same
// Version.
const orm::Table<Checkpoint>& Checkpoint::Schema() {
  static const auto t = orm::Table<Checkpoint>("checkpoints")
                            .Column(MURVO_ORM_FIELD(Checkpoint, ID), Text().PrimaryKey().Json("id"))
                            .Column(MURVO_ORM_FIELD(Checkpoint, StepRunID), Text().Index().Json("step_run_id"))
                            .Column(MURVO_ORM_FIELD(Checkpoint, Version), Integer().Json("version"))
                            .Column(MURVO_ORM_FIELD(Checkpoint, State), Text().Json("state"))
                            .Column(MURVO_ORM_FIELD(Checkpoint, DataJSON), Text().Json("data_json"))
                            .Column(MURVO_ORM_FIELD(Checkpoint, CreatedAt), Timestamp().CreatedAt().Json("created_at"))
                            .Column(MURVO_ORM_FIELD(Checkpoint, UpdatedAt), Timestamp().UpdatedAt().Json("updated_at"));
  return t;
}

// Like Checkpoint, this record uses snake_case JSON keys. CompletedAt is nullable, so a call can
// be stored before it has finished, and OmitEmpty leaves an empty ResultJSON or CompletedAt out of
// the JSON. Readers of that JSON must therefore accept that either key is absent. There is no
// UpdatedAt column, so CompletedAt is the only later time a row can show.
const orm::Table<CallLedger>& CallLedger::Schema() {
  static const auto t =
      orm::Table<CallLedger>("call_ledgers")
          .Column(MURVO_ORM_FIELD(CallLedger, ID), Text().PrimaryKey().Json("id"))
          .Column(MURVO_ORM_FIELD(CallLedger, StepRunID), Text().Index().Json("step_run_id"))
          .Column(MURVO_ORM_FIELD(CallLedger, Tool), Text().Json("tool"))
          .Column(MURVO_ORM_FIELD(CallLedger, RawArgs), Text().Json("raw_args"))
          .Column(MURVO_ORM_FIELD(CallLedger, Outcome), Text().Json("outcome"))
          .Column(MURVO_ORM_FIELD(CallLedger, ResultJSON), Text().Json("result_json").OmitEmpty())
          .Column(MURVO_ORM_FIELD(CallLedger, CreatedAt), Timestamp().CreatedAt().Json("created_at"))
          .Column(MURVO_ORM_FIELD(CallLedger, CompletedAt), Timestamp().Json("completed_at").OmitEmpty());
  return t;
}

// The database assigns Seq from one counter for the whole table, not one for each run. If runs A,
// B and A write in turn they get 1, 2 and 3, so A's own events are 1 and 3. A reader can order by
// Seq and resume after the last one it saw, but must not take a gap for a lost event.
const orm::Table<RunEvent>& RunEvent::Schema() {
  static const auto t = orm::Table<RunEvent>("run_events")
                            .Column(MURVO_ORM_FIELD(RunEvent, Seq), Integer().AutoIncrement())
                            .Column(MURVO_ORM_FIELD(RunEvent, RunID), Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(RunEvent, Type), Text(64).NotNull())
                            .Column(MURVO_ORM_FIELD(RunEvent, Payload), Text().NotNull())
                            .Column(MURVO_ORM_FIELD(RunEvent, CreatedAt), Timestamp().CreatedAt());
  return t;
}

// Two separate rules apply here. The three-part primary key allows one row for each resource of an
// organisation, and the unique index over OrgID and Handle allows a handle once within an
// organisation, whatever the kind of resource. Two organisations may use the same handle.
const orm::Table<FriendlyName>& FriendlyName::Schema() {
  // The unique index has no condition on ReleasedAt, so setting that time does not free the
  // handle: it stays occupied for as long as the row exists.
  static const auto t =
      orm::Table<FriendlyName>("friendly_names")
          .Column(MURVO_ORM_FIELD(FriendlyName, OrgID), Text(64).PrimaryKey().UniqueIndex("idx_friendly_names_org_handle"))
          .Column(MURVO_ORM_FIELD(FriendlyName, ResourceKind), Text(32).PrimaryKey())
          .Column(MURVO_ORM_FIELD(FriendlyName, ResourceID), Text(64).PrimaryKey())
          .Column(MURVO_ORM_FIELD(FriendlyName, Handle), Text(38).NotNull().UniqueIndex("idx_friendly_names_org_handle"))
          .Column(MURVO_ORM_FIELD(FriendlyName, VocabularyVersion), Integer().NotNull())
          .Column(MURVO_ORM_FIELD(FriendlyName, ReleasedAt), Timestamp())
          .Column(MURVO_ORM_FIELD(FriendlyName, CreatedAt), Timestamp().CreatedAt());
  return t;
}

// The primary key spans OrgID, UserID and Key, so the same key can be stored once for each user of
// an organisation. MigrateSettingsUserID brings older databases to this same key, so a change to
// the key columns here must be matched there.
const orm::Table<Setting>& Setting::Schema() {
  // UserID has a default because a NOT NULL column can be added to a table that already holds rows
  // only if those rows can be given a value. Default() takes SQL text, which is why the quotes
  // stand inside the C++ string.
  static const auto t = orm::Table<Setting>("settings")
                            .Column(MURVO_ORM_FIELD(Setting, OrgID), Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(Setting, UserID), Text(64).PrimaryKey().NotNull().Default("''"))
                            .Column(MURVO_ORM_FIELD(Setting, Key), Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(Setting, Value), Text())
                            .Column(MURVO_ORM_FIELD(Setting, UpdatedAt), Timestamp().UpdatedAt());
  return t;
}

// Op, Attempts and Status must be present, while PayloadJSON and NextAttemptAt may be null. Code
// that selects rows by NextAttemptAt must handle null explicitly, since in SQL a comparison with
// null is not true and would skip such rows.
const orm::Table<Outbox>& Outbox::Schema() {
  static const auto t = orm::Table<Outbox>("outboxes")
                            .Column(MURVO_ORM_FIELD(Outbox, ID), Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(Outbox, Op), Text(64).NotNull())
                            .Column(MURVO_ORM_FIELD(Outbox, PayloadJSON), Text())
                            .Column(MURVO_ORM_FIELD(Outbox, Attempts), Integer().NotNull())
                            .Column(MURVO_ORM_FIELD(Outbox, NextAttemptAt), Timestamp())
                            .Column(MURVO_ORM_FIELD(Outbox, Status), Text(32).NotNull())
                            .Column(MURVO_ORM_FIELD(Outbox, CreatedAt), Timestamp().CreatedAt())
                            .Column(MURVO_ORM_FIELD(Outbox, UpdatedAt), Timestamp().UpdatedAt());
  return t;
}

// RunID, StepID and ComputerID each have an index of their own, so step runs can be found from any
// of the three. ComputerID may be null although it is indexed. No foreign key is declared on any
// of these columns, so the schema does not remove or check step runs when the row they point to
// goes away; the code that deletes must see to that.
const orm::Table<StepRun>& StepRun::Schema() {
  // StartedAt and EndedAt are nullable and apart from CreatedAt, so a row can be stored before its
  // step run starts and read while it has no end.
  static const auto t = orm::Table<StepRun>("step_runs")
                            .Column(MURVO_ORM_FIELD(StepRun, ID), Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(StepRun, RunID), Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(StepRun, StepID), Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(StepRun, ComputerID), Text(64).Index())
                            .Column(MURVO_ORM_FIELD(StepRun, Status), Text(32).NotNull())
                            .Column(MURVO_ORM_FIELD(StepRun, SummaryID), Text(64))
                            .Column(MURVO_ORM_FIELD(StepRun, KeyID), Text(64))
                            .Column(MURVO_ORM_FIELD(StepRun, KeyExpiresAt), Timestamp())
                            .Column(MURVO_ORM_FIELD(StepRun, ReusedFrom), Text(64))
                            .Column(MURVO_ORM_FIELD(StepRun, TokensIn), Integer().NotNull())
                            .Column(MURVO_ORM_FIELD(StepRun, TokensOut), Integer().NotNull())
                            .Column(MURVO_ORM_FIELD(StepRun, Error), Text())
                            .Column(MURVO_ORM_FIELD(StepRun, StartedAt), Timestamp())
                            .Column(MURVO_ORM_FIELD(StepRun, EndedAt), Timestamp())
                            .Column(MURVO_ORM_FIELD(StepRun, CreatedAt), Timestamp().CreatedAt())
                            .Column(MURVO_ORM_FIELD(StepRun, UpdatedAt), Timestamp().UpdatedAt());
  return t;
}

// AuthoredAt is an ordinary required column without the CreatedAt() mark, so the writer has to
// supply it, and it may differ from the time the row was stored. The index on StepRunID is not
// unique, so the table itself allows more than one summary for a step run.
const orm::Table<StepSummary>& StepSummary::Schema() {
  static const auto t = orm::Table<StepSummary>("step_summaries")
                            .Column(MURVO_ORM_FIELD(StepSummary, ID), Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(StepSummary, StepRunID), Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(StepSummary, Body), Text().NotNull())
                            .Column(MURVO_ORM_FIELD(StepSummary, AuthoredAt), Timestamp().NotNull())
                            .Column(MURVO_ORM_FIELD(StepSummary, CreatedAt), Timestamp().CreatedAt())
                            .Column(MURVO_ORM_FIELD(StepSummary, UpdatedAt), Timestamp().UpdatedAt());
  return t;
}

// Only OrgID and DriveID are indexed besides the primary key. ExternalID is required but has no
// unique index, so the database will accept two rows with the same value and the code that writes
// them must prevent it where that matters.
const orm::Table<Computer>& Computer::Schema() {
  // UsedSec is the one column here with a default, so rows that existed before the column was
  // added read as 0. Another NOT NULL column added to this table needs a default for the same
  // reason.
  static const auto t = orm::Table<Computer>("computers")
                            .Column(MURVO_ORM_FIELD(Computer, ID), Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(Computer, OrgID), Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(Computer, Class), Text(64).NotNull())
                            .Column(MURVO_ORM_FIELD(Computer, Provider), Text(64).NotNull())
                            .Column(MURVO_ORM_FIELD(Computer, ExternalID), Text(255).NotNull())
                            .Column(MURVO_ORM_FIELD(Computer, Status), Text(32).NotNull())
                            .Column(MURVO_ORM_FIELD(Computer, HostID), Text(255))
                            .Column(MURVO_ORM_FIELD(Computer, HostAddr), Text(255))
                            .Column(MURVO_ORM_FIELD(Computer, Container), Text(255))
                            .Column(MURVO_ORM_FIELD(Computer, ViewEndpoint), Text())
                            .Column(MURVO_ORM_FIELD(Computer, AgentID), Text(64))
                            .Column(MURVO_ORM_FIELD(Computer, DriveID), Text(64).Index())
                            .Column(MURVO_ORM_FIELD(Computer, StartedAt), Timestamp())
                            .Column(MURVO_ORM_FIELD(Computer, SuspendedAt), Timestamp())
                            .Column(MURVO_ORM_FIELD(Computer, StoppedAt), Timestamp())
                            .Column(MURVO_ORM_FIELD(Computer, UsedSec), Integer().NotNull().Default("0"))
                            .Column(MURVO_ORM_FIELD(Computer, CreatedAt), Timestamp().CreatedAt())
                            .Column(MURVO_ORM_FIELD(Computer, UpdatedAt), Timestamp().UpdatedAt());
  return t;
}

// The row holds a URI and a size, not the content itself, so deleting a row leaves whatever the
// URI points to in place. Bytes is required; a writer that does not know the size still has to
// store a number.
const orm::Table<Artifact>& Artifact::Schema() {
  static const auto t = orm::Table<Artifact>("artifacts")
                            .Column(MURVO_ORM_FIELD(Artifact, ID), Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(Artifact, StepRunID), Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(Artifact, Kind), Text(64).NotNull())
                            .Column(MURVO_ORM_FIELD(Artifact, URI), Text().NotNull())
                            .Column(MURVO_ORM_FIELD(Artifact, Bytes), Integer().NotNull())
                            .Column(MURVO_ORM_FIELD(Artifact, CreatedAt), Timestamp().CreatedAt())
                            .Column(MURVO_ORM_FIELD(Artifact, UpdatedAt), Timestamp().UpdatedAt());
  return t;
}

const orm::Table<StepTodo>& StepTodo::Schema() {
  static const auto t = orm::Table<StepTodo>("step_todos")
                            .Column(MURVO_ORM_FIELD(StepTodo, ID), Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(StepTodo, StepRunID), Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(StepTodo, Ord), Integer().NotNull())
                            .Column(MURVO_ORM_FIELD(StepTodo, Title), Text().NotNull())
                            .Column(MURVO_ORM_FIELD(StepTodo, Status), Text(32).NotNull())
                            .Column(MURVO_ORM_FIELD(StepTodo, CreatedAt), Timestamp().CreatedAt())
                            .Column(MURVO_ORM_FIELD(StepTodo, UpdatedAt), Timestamp().UpdatedAt());
  return t;
}

// TaskID and RunID are indexed separately and neither index is unique, so a task can gather
// summaries from several runs and the table also allows several for one run. Code that wants the
// latest has to sort, for example by AuthoredAt, which the writer supplies.
const orm::Table<TaskSummary>& TaskSummary::Schema() {
  static const auto t = orm::Table<TaskSummary>("task_summaries")
                            .Column(MURVO_ORM_FIELD(TaskSummary, ID), Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(TaskSummary, TaskID), Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(TaskSummary, RunID), Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(TaskSummary, Body), Text().NotNull())
                            .Column(MURVO_ORM_FIELD(TaskSummary, Outcome), Text(32).NotNull())
                            .Column(MURVO_ORM_FIELD(TaskSummary, Written), Text(32).NotNull())
                            .Column(MURVO_ORM_FIELD(TaskSummary, AuthoredAt), Timestamp().NotNull())
                            .Column(MURVO_ORM_FIELD(TaskSummary, CreatedAt), Timestamp().CreatedAt())
                            .Column(MURVO_ORM_FIELD(TaskSummary, UpdatedAt), Timestamp().UpdatedAt());
  return t;
}

// The unique index on VaskMessageID lets a message be recorded once: a second insert with the same
// id fails instead of making a duplicate, and the caller must be ready for that error. StepRunID
// is nullable, so a post can belong to a run without belonging to one of its steps.
const orm::Table<TaskChatPost>& TaskChatPost::Schema() {
  static const auto t = orm::Table<TaskChatPost>("task_chat_posts")
                            .Column(MURVO_ORM_FIELD(TaskChatPost, ID), Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(TaskChatPost, TaskID), Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(TaskChatPost, RunID), Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(TaskChatPost, StepRunID), Text(64))
                            .Column(MURVO_ORM_FIELD(TaskChatPost, Kind), Text(32).NotNull())
                            .Column(MURVO_ORM_FIELD(TaskChatPost, VaskMessageID), Text(64).NotNull().UniqueIndex())
                            .Column(MURVO_ORM_FIELD(TaskChatPost, CreatedAt), Timestamp().CreatedAt());
  return t;
}

// RepoURL, DefaultBranch and GrantID may be null, so a project can exist with no repository or
// grant. Name is required but not unique, so two projects of one organisation may share it and
// lookups should go by ID.
const orm::Table<Project>& Project::Schema() {
  static const auto t = orm::Table<Project>("projects")
                            .Column(MURVO_ORM_FIELD(Project, ID), Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(Project, OrgID), Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(Project, Name), Text(255).NotNull())
                            .Column(MURVO_ORM_FIELD(Project, RepoURL), Text())
                            .Column(MURVO_ORM_FIELD(Project, DefaultBranch), Text(255))
                            .Column(MURVO_ORM_FIELD(Project, GrantID), Text(64))
                            .Column(MURVO_ORM_FIELD(Project, CreatedBy), Text(64).NotNull())
                            .Column(MURVO_ORM_FIELD(Project, CreatedAt), Timestamp().CreatedAt())
                            .Column(MURVO_ORM_FIELD(Project, UpdatedAt), Timestamp().UpdatedAt());
  return t;
}

// Paths, Hosts, Tools and MCPServers are unbounded text and may each be null. The schema gives
// null no meaning of its own, so code that reads a grant must decide explicitly how a missing list
// differs from an empty one. Source is the only required column besides the keys and OrgID.
const orm::Table<Grant>& Grant::Schema() {
  static const auto t = orm::Table<Grant>("grants")
                            .Column(MURVO_ORM_FIELD(Grant, ID), Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(Grant, OrgID), Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(Grant, Paths), Text())
                            .Column(MURVO_ORM_FIELD(Grant, Hosts), Text())
                            .Column(MURVO_ORM_FIELD(Grant, Tools), Text())
                            .Column(MURVO_ORM_FIELD(Grant, MCPServers), Text())
                            .Column(MURVO_ORM_FIELD(Grant, Source), Text(32).NotNull())
                            .Column(MURVO_ORM_FIELD(Grant, CreatedAt), Timestamp().CreatedAt())
                            .Column(MURVO_ORM_FIELD(Grant, UpdatedAt), Timestamp().UpdatedAt());
  return t;
}


}  // namespace murvo::domain
