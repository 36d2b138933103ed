/*
 * Maps the run engine's records to database tables: each Schema() names one table and ties struct
 * fields to columns with their types, keys, indexes and null rules. A description is built on the
 * first call, kept in a function-local static and returned by reference, so callers share one
 * object that stays valid until the program's statics are destroyed. Rows refer to one another
 * through plain id columns; no foreign key is declared here, so the code that writes or deletes
 * rows has to keep those ids consistent.
 */
#include "internal/domain/run_records.hpp"

namespace murvo::domain {

// StepRunID has a plain index, not a unique one, so one attempt can keep many checkpoints and they
// are found by attempt. Nothing here makes (StepRunID, Version) unique; a writer that relies on
// distinct versions must see to that itself.
const orm::Table<Checkpoint>& Checkpoint::Schema() {
  // C++ runs this initialiser once, even when several threads make the first call together, so no
  // lock is needed here or in the other Schema() methods.
  static const auto t = orm::Table<Checkpoint>("checkpoints")
                            .Column(MURVO_ORM_FIELD(Checkpoint, ID), orm::Text().PrimaryKey().Json("id"))
                            .Column(MURVO_ORM_FIELD(Checkpoint, StepRunID), orm::Text().Index().Json("step_run_id"))
                            .Column(MURVO_ORM_FIELD(Checkpoint, Version), orm::Integer().Json("version"))
                            .Column(MURVO_ORM_FIELD(Checkpoint, State), orm::Text().Json("state"))
                            .Column(MURVO_ORM_FIELD(Checkpoint, DataJSON), orm::Text().Json("data_json"))
                            .Column(MURVO_ORM_FIELD(Checkpoint, CreatedAt), orm::Timestamp().CreatedAt().Json("created_at"))
                            .Column(MURVO_ORM_FIELD(Checkpoint, UpdatedAt), orm::Timestamp().UpdatedAt().Json("updated_at"));
  return t;
}

// A call is written in two steps, so the columns filled at its end must accept a row without them:
// CompletedAt has no NotNull, and both it and ResultJSON carry OmitEmpty. A call still under way
// therefore has neither result_json nor completed_at in its JSON form, and a reader must treat
// them as optional.
const orm::Table<CallLedger>& CallLedger::Schema() {
  static const auto t =
      orm::Table<CallLedger>("call_ledgers")
          .Column(MURVO_ORM_FIELD(CallLedger, ID), orm::Text().PrimaryKey().Json("id"))
          .Column(MURVO_ORM_FIELD(CallLedger, StepRunID), orm::Text().Index().Json("step_run_id"))
          .Column(MURVO_ORM_FIELD(CallLedger, Tool), orm::Text().Json("tool"))
          .Column(MURVO_ORM_FIELD(CallLedger, RawArgs), orm::Text().Json("raw_args"))
          .Column(MURVO_ORM_FIELD(CallLedger, Outcome), orm::Text().Json("outcome"))
          .Column(MURVO_ORM_FIELD(CallLedger, ResultJSON), orm::Text().Json("result_json").OmitEmpty())
          .Column(MURVO_ORM_FIELD(CallLedger, CreatedAt), orm::Timestamp().CreatedAt().Json("created_at"))
          .Column(MURVO_ORM_FIELD(CallLedger, CompletedAt), orm::Timestamp().Json("completed_at").OmitEmpty());
  return t;
}

// The optional fields of the struct (SummaryID, KeyID, KeyExpiresAt, ReusedFrom, StartedAt,
// EndedAt) map to columns without NotNull, so an absent value can be stored as null. Adding
// NotNull to one of them would refuse attempts that do not have it yet. TokensIn and TokensOut are
// NotNull with no column default: the struct starts them at 0, but an INSERT written by hand has
// to name them.
const orm::Table<StepRun>& StepRun::Schema() {
  static const auto t = orm::Table<StepRun>("step_runs")
                            .Column(MURVO_ORM_FIELD(StepRun, ID), orm::Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(StepRun, RunID), orm::Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(StepRun, StepID), orm::Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(StepRun, ComputerID), orm::Text(64).Index())
                            .Column(MURVO_ORM_FIELD(StepRun, Status), orm::Text(32).NotNull())
                            .Column(MURVO_ORM_FIELD(StepRun, SummaryID), orm::Text(64))
                            .Column(MURVO_ORM_FIELD(StepRun, KeyID), orm::Text(64))
                            .Column(MURVO_ORM_FIELD(StepRun, KeyExpiresAt), orm::Timestamp())
                            .Column(MURVO_ORM_FIELD(StepRun, ReusedFrom), orm::Text(64))
                            .Column(MURVO_ORM_FIELD(StepRun, TokensIn), orm::Integer().NotNull())
                            .Column(MURVO_ORM_FIELD(StepRun, TokensOut), orm::Integer().NotNull())
                            .Column(MURVO_ORM_FIELD(StepRun, Error), orm::Text())
                            .Column(MURVO_ORM_FIELD(StepRun, StartedAt), orm::Timestamp())
                            .Column(MURVO_ORM_FIELD(StepRun, EndedAt), orm::Timestamp())
                            .Column(MURVO_ORM_FIELD(StepRun, CreatedAt), orm::Timestamp().CreatedAt())
                            .Column(MURVO_ORM_FIELD(StepRun, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// The index on StepRunID is not unique, so the table itself does not stop a second summary for the
// same attempt. AuthoredAt is NotNull and, unlike CreatedAt and UpdatedAt, has no automatic
// marker, so whoever fills the record supplies it.
const orm::Table<StepSummary>& StepSummary::Schema() {
  static const auto t = orm::Table<StepSummary>("step_summaries")
                            .Column(MURVO_ORM_FIELD(StepSummary, ID), orm::Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(StepSummary, StepRunID), orm::Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(StepSummary, Body), orm::Text().NotNull())
                            .Column(MURVO_ORM_FIELD(StepSummary, AuthoredAt), orm::Timestamp().NotNull())
                            .Column(MURVO_ORM_FIELD(StepSummary, CreatedAt), orm::Timestamp().CreatedAt())
                            .Column(MURVO_ORM_FIELD(StepSummary, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// Status allows 32 characters; the longest state listed for the struct, "provisioning", takes 12.
// A new state has to fit the limit too, as Postgres refuses a longer value in a varchar column
// while SQLite does not enforce declared lengths.
const orm::Table<Computer>& Computer::Schema() {
  // UsedSec has a database default as well as NotNull, so the column can be added to a table that
  // already holds rows: they take 0. Without the default, adding a NOT NULL column to a filled
  // table fails on both Postgres and SQLite.
  static const auto t = orm::Table<Computer>("computers")
                            .Column(MURVO_ORM_FIELD(Computer, ID), orm::Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(Computer, OrgID), orm::Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(Computer, Class), orm::Text(64).NotNull())
                            .Column(MURVO_ORM_FIELD(Computer, Provider), orm::Text(64).NotNull())
                            .Column(MURVO_ORM_FIELD(Computer, ExternalID), orm::Text(255).NotNull())
                            .Column(MURVO_ORM_FIELD(Computer, Status), orm::Text(32).NotNull())
                            .Column(MURVO_ORM_FIELD(Computer, HostID), orm::Text(255))
                            .Column(MURVO_ORM_FIELD(Computer, HostAddr), orm::Text(255))
                            .Column(MURVO_ORM_FIELD(Computer, Container), orm::Text(255))
                            .Column(MURVO_ORM_FIELD(Computer, ViewEndpoint), orm::Text())
                            .Column(MURVO_ORM_FIELD(Computer, AgentID), orm::Text(64))
                            .Column(MURVO_ORM_FIELD(Computer, DriveID), orm::Text(64).Index())
                            .Column(MURVO_ORM_FIELD(Computer, StartedAt), orm::Timestamp())
                            .Column(MURVO_ORM_FIELD(Computer, SuspendedAt), orm::Timestamp())
                            .Column(MURVO_ORM_FIELD(Computer, StoppedAt), orm::Timestamp())
                            .Column(MURVO_ORM_FIELD(Computer, UsedSec), orm::Integer().NotNull().Default("0"))
                            .Column(MURVO_ORM_FIELD(Computer, CreatedAt), orm::Timestamp().CreatedAt())
                            .Column(MURVO_ORM_FIELD(Computer, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// URI has no length limit, unlike Kind with its 64 characters, so long locations fit. An attempt
// may own many rows, and nothing here stops the same URI from being recorded twice.
const orm::Table<Artifact>& Artifact::Schema() {
  static const auto t = orm::Table<Artifact>("artifacts")
                            .Column(MURVO_ORM_FIELD(Artifact, ID), orm::Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(Artifact, StepRunID), orm::Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(Artifact, Kind), orm::Text(64).NotNull())
                            .Column(MURVO_ORM_FIELD(Artifact, URI), orm::Text().NotNull())
                            .Column(MURVO_ORM_FIELD(Artifact, Bytes), orm::Integer().NotNull())
                            .Column(MURVO_ORM_FIELD(Artifact, CreatedAt), orm::Timestamp().CreatedAt())
                            .Column(MURVO_ORM_FIELD(Artifact, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// Ord is a plain number with no unique rule beside StepRunID, so two items of one attempt may hold
// the same Ord. A query that sorts by Ord alone then gets those two in no fixed order.
const orm::Table<StepTodo>& StepTodo::Schema() {
  static const auto t = orm::Table<StepTodo>("step_todos")
                            .Column(MURVO_ORM_FIELD(StepTodo, ID), orm::Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(StepTodo, StepRunID), orm::Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(StepTodo, Ord), orm::Integer().NotNull())
                            .Column(MURVO_ORM_FIELD(StepTodo, Title), orm::Text().NotNull())
                            .Column(MURVO_ORM_FIELD(StepTodo, Status), orm::Text(32).NotNull())
                            .Column(MURVO_ORM_FIELD(StepTodo, CreatedAt), orm::Timestamp().CreatedAt())
                            .Column(MURVO_ORM_FIELD(StepTodo, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// TaskID and RunID are indexed separately, so summaries can be looked up by task across its runs
// or by one run. Neither index is unique, so keeping one summary per run is up to the writer.
const orm::Table<TaskSummary>& TaskSummary::Schema() {
  static const auto t = orm::Table<TaskSummary>("task_summaries")
                            .Column(MURVO_ORM_FIELD(TaskSummary, ID), orm::Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(TaskSummary, TaskID), orm::Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(TaskSummary, RunID), orm::Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(TaskSummary, Body), orm::Text().NotNull())
                            .Column(MURVO_ORM_FIELD(TaskSummary, Outcome), orm::Text(32).NotNull())
                            .Column(MURVO_ORM_FIELD(TaskSummary, Written), orm::Text(32).NotNull())
                            .Column(MURVO_ORM_FIELD(TaskSummary, AuthoredAt), orm::Timestamp().NotNull())
                            .Column(MURVO_ORM_FIELD(TaskSummary, CreatedAt), orm::Timestamp().CreatedAt())
                            .Column(MURVO_ORM_FIELD(TaskSummary, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// The unique index on VaskMessageID is what makes a repeated insert a conflict: the same message
// under a fresh ID would pass the primary key and be stored twice. StepRunID is neither NotNull
// nor indexed, so a post need not belong to an attempt, and a search by attempt has no index to
// use. There is no UpdatedAt column, as a row is written once and a repeat is ignored.
const orm::Table<TaskChatPost>& TaskChatPost::Schema() {
  static const auto t = orm::Table<TaskChatPost>("task_chat_posts")
                            .Column(MURVO_ORM_FIELD(TaskChatPost, ID), orm::Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(TaskChatPost, TaskID), orm::Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(TaskChatPost, RunID), orm::Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(TaskChatPost, StepRunID), orm::Text(64))
                            .Column(MURVO_ORM_FIELD(TaskChatPost, Kind), orm::Text(32).NotNull())
                            .Column(MURVO_ORM_FIELD(TaskChatPost, VaskMessageID), orm::Text(64).NotNull().UniqueIndex())
                            .Column(MURVO_ORM_FIELD(TaskChatPost, CreatedAt), orm::Timestamp().CreatedAt());
  return t;
}

}  // namespace murvo::domain
