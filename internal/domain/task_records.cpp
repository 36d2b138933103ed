/*
 * Describes how the project, grant, task, plan, step, run, directive, ask and proposal records are
 * stored, one table each. Each Schema() builds its description on the first call and hands out the
 * same constant object from then on, so the ORM and its callers share one definition per record.
 * The tables refer to one another by plain 64-character text IDs. No foreign key is declared here,
 * so keeping the rows consistent, and deleting them in a sensible order, falls to the code that
 * writes them. The status columns are free text as well: the permitted values and moves of runs
 * and tasks are kept by StatusStore, not by these tables.
 */
#include "internal/domain/task_records.hpp"

namespace murvo::domain {

// GrantID may be NULL, so a project can exist without a grant. OrgID is indexed for lookups by
// organisation; GrantID is not, so a search for the projects of one grant has no index declared
// here to use.
const orm::Table<Project>& Project::Schema() {
  // A function-local static is initialised once, even when several threads make the first call
  // together, and lives until the program ends, so the returned reference stays valid. Plain auto
  // matters: the chain starts from a temporary, and t must hold its own value once this statement
  // is over.
  static const auto t = orm::Table<Project>("projects")
                            .Column(MURVO_ORM_FIELD(Project, ID), orm::Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(Project, OrgID), orm::Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(Project, Name), orm::Text(255).NotNull())
                            .Column(MURVO_ORM_FIELD(Project, RepoURL), orm::Text())
                            .Column(MURVO_ORM_FIELD(Project, DefaultBranch), orm::Text(255))
                            .Column(MURVO_ORM_FIELD(Project, GrantID), orm::Text(64))
                            .Column(MURVO_ORM_FIELD(Project, CreatedBy), orm::Text(64).NotNull())
                            .Column(MURVO_ORM_FIELD(Project, CreatedAt), orm::Timestamp().CreatedAt())
                            .Column(MURVO_ORM_FIELD(Project, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// Paths, Hosts, Tools and MCPServers carry no NotNull and no default, so a reader must be ready
// for NULL as well as for an empty text. Source is the one descriptive column that must be
// present.
const orm::Table<Grant>& Grant::Schema() {
  static const auto t = orm::Table<Grant>("grants")
                            .Column(MURVO_ORM_FIELD(Grant, ID), orm::Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(Grant, OrgID), orm::Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(Grant, Paths), orm::Text())
                            .Column(MURVO_ORM_FIELD(Grant, Hosts), orm::Text())
                            .Column(MURVO_ORM_FIELD(Grant, Tools), orm::Text())
                            .Column(MURVO_ORM_FIELD(Grant, MCPServers), orm::Text())
                            .Column(MURVO_ORM_FIELD(Grant, Source), orm::Text(32).NotNull())
                            .Column(MURVO_ORM_FIELD(Grant, CreatedAt), orm::Timestamp().CreatedAt())
                            .Column(MURVO_ORM_FIELD(Grant, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// NotNull bars NULL, not the empty text: the status store's tests insert a task without setting
// ProjectID, Brief or CreatedBy and expect it to succeed. RecurrenceEnabled and NextRunAt have an
// index each, not a joint one.
const orm::Table<Task>& Task::Schema() {
  // Default takes SQL text, which is why 'local' carries its own quotes inside the C++ string
  // while false and true stand bare. A NOT NULL column added to a table that already has rows
  // needs such a default on PostgreSQL and SQLite, so keep it on Placement.
  static const auto t = orm::Table<Task>("tasks")
      .Column(MURVO_ORM_FIELD(Task, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(Task, OrgID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(Task, ProjectID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(Task, Title), orm::Text(255).NotNull())
      .Column(MURVO_ORM_FIELD(Task, Brief), orm::Text().NotNull())
      .Column(MURVO_ORM_FIELD(Task, Status), orm::Text(32).NotNull())
      .Column(MURVO_ORM_FIELD(Task, CreatedBy), orm::Text(64).NotNull())
      .Column(MURVO_ORM_FIELD(Task, DriveID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(Task, Scratch), orm::Boolean().NotNull())
      .Column(MURVO_ORM_FIELD(Task, CleanupOnDone), orm::Boolean().Default("false"))
      .Column(MURVO_ORM_FIELD(Task, RetireReused), orm::Boolean().Default("true"))
      .Column(MURVO_ORM_FIELD(Task, Placement), orm::Text(32).NotNull().Default("'local'"))
      .Column(MURVO_ORM_FIELD(Task, VaskChannelID), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Task, Recurrence), orm::Text())
      .Column(MURVO_ORM_FIELD(Task, RecurrenceEnabled), orm::Boolean().Index())
      .Column(MURVO_ORM_FIELD(Task, NextRunAt), orm::Timestamp().Index())
      .Column(MURVO_ORM_FIELD(Task, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(Task, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// TaskID is indexed but not unique, so one task can hold several plans told apart by Version. The
// pair of TaskID and Version is not declared unique here; a writer has to pick the next version
// itself.
const orm::Table<Plan>& Plan::Schema() {
  static const auto t = orm::Table<Plan>("plans")
      .Column(MURVO_ORM_FIELD(Plan, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(Plan, TaskID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(Plan, Version), orm::Integer().NotNull())
      .Column(MURVO_ORM_FIELD(Plan, Status), orm::Text(32).NotNull())
      .Column(MURVO_ORM_FIELD(Plan, EstimatedSpend), orm::Integer())
      .Column(MURVO_ORM_FIELD(Plan, Ceiling), orm::Integer())
      .Column(MURVO_ORM_FIELD(Plan, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(Plan, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// There is no status here: progress belongs to the StepRun attempts, which point back through
// StepID, so one step can be tried more than once. DependsOn is a single text column, not a link
// table, so the database cannot check what it names.
const orm::Table<Step>& Step::Schema() {
  static const auto t = orm::Table<Step>("steps")
      .Column(MURVO_ORM_FIELD(Step, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(Step, PlanID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(Step, Role), orm::Text().NotNull())
      .Column(MURVO_ORM_FIELD(Step, Instruction), orm::Text())
      .Column(MURVO_ORM_FIELD(Step, ComputerClass), orm::Text(64).NotNull())
      .Column(MURVO_ORM_FIELD(Step, TokenBudget), orm::Integer().NotNull())
      .Column(MURVO_ORM_FIELD(Step, StepCap), orm::Integer().NotNull())
      .Column(MURVO_ORM_FIELD(Step, DependsOn), orm::Text())
      .Column(MURVO_ORM_FIELD(Step, AgentName), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Step, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(Step, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// TaskID has a plain index, so the table itself accepts two unfinished runs of one task, say a
// "paused" and a "pending" one. The rule against that holds only if each writer calls
// StatusStore::LockUnfinishedRuns in its transaction before inserting.
const orm::Table<Run>& Run::Schema() {
  // Status must not be NULL: a move updates WHERE status IN (...), and in SQL a NULL matches no
  // such list, so that run could never be moved. PauseReason may be NULL, as a run need not have
  // been held.
  static const auto t = orm::Table<Run>("runs")
      .Column(MURVO_ORM_FIELD(Run, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(Run, TaskID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(Run, PlanID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(Run, Status), orm::Text(32).NotNull())
      .Column(MURVO_ORM_FIELD(Run, Placement), orm::Text(32).NotNull().Default("'local'"))
      .Column(MURVO_ORM_FIELD(Run, Ceiling), orm::Integer().NotNull())
      .Column(MURVO_ORM_FIELD(Run, VaskThreadID), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Run, PauseReason), orm::Text(32))
      .Column(MURVO_ORM_FIELD(Run, Fresh), orm::Boolean().Default("false"))
      .Column(MURVO_ORM_FIELD(Run, Spent), orm::Integer().NotNull())
      .Column(MURVO_ORM_FIELD(Run, HeadroomJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(Run, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(Run, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// RunID may be NULL while TaskID may not, so a directive can belong to a task without naming a
// run. Kind and Status are 16 characters here, against 32 for the status of runs and tasks; check
// the length before adding a longer value.
const orm::Table<Directive>& Directive::Schema() {
  static const auto t = orm::Table<Directive>("directives")
      .Column(MURVO_ORM_FIELD(Directive, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(Directive, TaskID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(Directive, RunID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(Directive, OrgID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(Directive, Kind), orm::Text(16))
      .Column(MURVO_ORM_FIELD(Directive, Body), orm::Text())
      .Column(MURVO_ORM_FIELD(Directive, CreatedBy), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Directive, VaskMessageID), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Directive, Status), orm::Text(16))
      .Column(MURVO_ORM_FIELD(Directive, AppliedAt), orm::Timestamp())
      .Column(MURVO_ORM_FIELD(Directive, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(Directive, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// An ask names its step attempt but neither run nor task, so finding those means going through the
// StepRun row. Answer, AnsweredBy and AnsweredAt may be NULL, which lets the row be stored before
// there is an answer.
const orm::Table<Ask>& Ask::Schema() {
  static const auto t = orm::Table<Ask>("asks")
      .Column(MURVO_ORM_FIELD(Ask, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(Ask, StepRunID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(Ask, Question), orm::Text().NotNull())
      .Column(MURVO_ORM_FIELD(Ask, Kind), orm::Text(64).NotNull())
      .Column(MURVO_ORM_FIELD(Ask, Status), orm::Text(32).NotNull().Index())
      .Column(MURVO_ORM_FIELD(Ask, AnsweredBy), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Ask, Answer), orm::Text())
      .Column(MURVO_ORM_FIELD(Ask, AnsweredAt), orm::Timestamp())
      .Column(MURVO_ORM_FIELD(Ask, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(Ask, UpdatedAt), orm::Timestamp().UpdatedAt())
      .Column(MURVO_ORM_FIELD(Ask, Tool), orm::Text().NoJson())
      .Column(MURVO_ORM_FIELD(Ask, AnswerNote), orm::Text().OmitEmpty());
  return t;
}

// RunID and PlanID are stored beside StepRunID, so the proposals of a run can be found by index
// without a join through the attempt. Nothing here ties the three together; the writer must take
// them from the same attempt. AskID may be NULL.
const orm::Table<StepProposal>& StepProposal::Schema() {
  static const auto t = orm::Table<StepProposal>("step_proposals")
      .Column(MURVO_ORM_FIELD(StepProposal, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(StepProposal, StepRunID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(StepProposal, RunID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(StepProposal, PlanID), orm::Text(64).NotNull())
      .Column(MURVO_ORM_FIELD(StepProposal, AskID), orm::Text(64))
      .Column(MURVO_ORM_FIELD(StepProposal, Status), orm::Text(32).NotNull())
      .Column(MURVO_ORM_FIELD(StepProposal, Reason), orm::Text())
      .Column(MURVO_ORM_FIELD(StepProposal, Depth), orm::Integer().NotNull())
      .Column(MURVO_ORM_FIELD(StepProposal, Items), orm::Text())
      .Column(MURVO_ORM_FIELD(StepProposal, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(StepProposal, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

}  // namespace murvo::domain
