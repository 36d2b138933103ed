// Declarations of the records of tasks, roster, skills, gateway, conversations and drives.
#include "internal/domain/records.hpp"

namespace murvo::domain {


// Builds the table descriptions that tie record structs to database tables for the ORM: column
// types, keys, indexes, defaults and, for some records, JSON names. Schema() methods here share
// one shape: a chain of Column calls fills a function-local static, and the caller gets a const
// reference to it. The chain runs once, on the first call, and C++ makes that first initialisation
// thread-safe; later calls return the same object. Records point at each other through plain text
// ID columns with no foreign key declared, so code that writes or deletes rows has to keep those
// links consistent.
const orm::Table<Task>& Task::Schema() {
  // The default for Placement carries its own single quotes, 'local', because it is a string
  // literal inside the default text, while the boolean defaults are bare words. CleanupOnDone and
  // RetireReused have defaults but no NotNull: in SQL a default fills a column that an insert
  // leaves out, and does not stop an explicit null. Scratch is the reverse, required with no
  // default, so an insert has to supply it.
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
  // The reference points at the static above, so callers may keep it for as long as the program
  // runs normally and must not free it. Because the object is const and built once, a column
  // cannot be added at run time; it has to join the chain.
  return t;
}

// Many plans may belong to one task: TaskID has an ordinary index, not a unique one. Version is
// required, but nothing here makes the pair of TaskID and Version unique, so two rows for task t1
// could both say version 2 unless the writer picks the number with care.
const orm::Table<Plan>& Plan::Schema() {
  // EstimatedSpend and Ceiling may both be null here, whereas Run declares its own Ceiling
  // NotNull. Code that starts a run from a plan without a ceiling therefore has to settle on a
  // concrete number first, or the insert of the run fails.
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

// Steps hang off a plan through PlanID rather than off a task, so getting from a step to its task
// goes through the plan row. ComputerClass, TokenBudget and StepCap are required and have no
// default, which means that whoever creates a step must decide all three.
const orm::Table<Step>& Step::Schema() {
  // DependsOn is one nullable text column, not a link table. The database therefore cannot check
  // that the steps it mentions exist, or find dependents through an index; removing or renumbering
  // steps means rewriting this text in the rows that refer to them.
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

// A run stores both TaskID and PlanID, each indexed, so runs can be found by task without joining
// through plans. The plan row also has a TaskID, and the schema does not force the two to agree;
// the code that inserts the run must copy the right one.
const orm::Table<Run>& Run::Schema() {
  // Ceiling and Spent are both required integers without a default, so a new run has to be written
  // with an explicit starting Spent, and later arithmetic between the two need not handle null.
  // PauseReason is nullable and separate from Status, so a change of one does not change the
  // other.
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

// TaskID and OrgID are required but RunID is not, so a directive can be stored against a task with
// no run named. A query that filters on RunID alone misses those rows; fetching by TaskID finds
// both sorts.
const orm::Table<Directive>& Directive::Schema() {
  // Kind, Body, CreatedBy and Status are all nullable, so readers should be ready for null there.
  // AppliedAt is a plain timestamp, without the CreatedAt or UpdatedAt marker, and stays null
  // until some code sets it.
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

// The question side of the row is required, while AnsweredBy, Answer and AnsweredAt are nullable,
// which lets a row exist before there is an answer. Status is a column of its own, so the code
// that records an answer has to write it together with those three to keep the row consistent.
const orm::Table<Ask>& Ask::Schema() {
  static const auto t = orm::Table<Ask>("asks")
      .Column(MURVO_ORM_FIELD(Ask, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(Ask, StepRunID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(Ask, Question), orm::Text().NotNull())
      .Column(MURVO_ORM_FIELD(Ask, Kind), orm::Text(64).NotNull())
      .Column(MURVO_ORM_FIELD(Ask, Status), orm::Text(32).NotNull())
      .Column(MURVO_ORM_FIELD(Ask, AnsweredBy), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Ask, Answer), orm::Text())
      .Column(MURVO_ORM_FIELD(Ask, AnsweredAt), orm::Timestamp())
      .Column(MURVO_ORM_FIELD(Ask, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(Ask, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// The row carries StepRunID, RunID and PlanID together, so a proposal can be placed without joins.
// The first two are indexed and PlanID is not, so a search by plan alone gets no help from an
// index declared here. AskID is nullable, which allows a proposal with no ask attached.
const orm::Table<StepProposal>& StepProposal::Schema() {
  // Depth is required without a default, so the code that makes a proposal must work it out each
  // time. Items is a single text value: the proposed entries are read and written as a whole, and
  // SQL has no separate rows for them.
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

// Only the organisation, name, role and model are required besides the ID. Name is neither indexed
// nor unique, so one organisation may hold two agents with the same name, and a lookup by name has
// to cope with several matches or none.
const orm::Table<Agent>& Agent::Schema() {
  // DriveID, ComputerClass, Status, PolicySetID and BrowserProfileID may all be null, so code that
  // follows them needs a path for an agent that has none. A null Status also fails an SQL test
  // such as Status <> 'x', which drops the row from the result without an error.
  static const auto t = orm::Table<Agent>("agents")
      .Column(MURVO_ORM_FIELD(Agent, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(Agent, OrgID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(Agent, Name), orm::Text(255).NotNull())
      .Column(MURVO_ORM_FIELD(Agent, Role), orm::Text().NotNull())
      .Column(MURVO_ORM_FIELD(Agent, Model), orm::Text(255).NotNull())
      .Column(MURVO_ORM_FIELD(Agent, PortraitSeed), orm::Text(255))
      .Column(MURVO_ORM_FIELD(Agent, Description), orm::Text())
      .Column(MURVO_ORM_FIELD(Agent, Instructions), orm::Text())
      .Column(MURVO_ORM_FIELD(Agent, DriveID), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Agent, ComputerClass), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Agent, Status), orm::Text(32))
      .Column(MURVO_ORM_FIELD(Agent, PolicySetID), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Agent, BrowserProfileID), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Agent, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(Agent, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// A link table whose primary key is TaskID and AgentID together, so an agent appears at most once
// per task. With agent a1, rows (t1, a1) and (t2, a1) can coexist, but a second (t1, a1) is
// refused; changing Role or Reused for a pair means updating its row.
const orm::Table<TaskAgent>& TaskAgent::Schema() {
  // AgentID has an index of its own as well as its place in the key. A composite key that starts
  // with TaskID serves lookups by task, but helps little when only the agent is known. The default
  // for Role is a quoted empty string, so an omitted role reads as empty text and not as null.
  static const auto t = orm::Table<TaskAgent>("task_agents")
      .Column(MURVO_ORM_FIELD(TaskAgent, TaskID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(TaskAgent, AgentID), orm::Text(64).PrimaryKey().Index())
      .Column(MURVO_ORM_FIELD(TaskAgent, Role), orm::Text(64).NotNull().Default("''"))
      .Column(MURVO_ORM_FIELD(TaskAgent, Reused), orm::Boolean().NotNull().Default("false"))
      .Column(MURVO_ORM_FIELD(TaskAgent, CreatedAt), orm::Timestamp().CreatedAt());
  return t;
}

// Name, Role and PortraitSeed are stored on this row and not only reached through AgentID, which
// is nullable. The row can therefore be displayed without an agent row, but a later change to the
// agent does not carry over unless code copies it.
const orm::Table<Collectible>& Collectible::Schema() {
  // Tokens, Tasks, Generation and the flags Memorial, Shipped, Asked and BurnedCap are NotNull
  // with no default, so an insert must set all seven, even when the value is zero or false.
  // FirstSeen and LastSeen are plain nullable timestamps and are not kept up to date by the
  // CreatedAt and UpdatedAt markers.
  static const auto t = orm::Table<Collectible>("collectibles")
      .Column(MURVO_ORM_FIELD(Collectible, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(Collectible, OrgID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(Collectible, AgentID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(Collectible, Name), orm::Text(255).NotNull())
      .Column(MURVO_ORM_FIELD(Collectible, Role), orm::Text(64).NotNull())
      .Column(MURVO_ORM_FIELD(Collectible, PortraitSeed), orm::Text(255))
      .Column(MURVO_ORM_FIELD(Collectible, Tokens), orm::Integer().NotNull())
      .Column(MURVO_ORM_FIELD(Collectible, Tasks), orm::Integer().NotNull())
      .Column(MURVO_ORM_FIELD(Collectible, Epitaph), orm::Text())
      .Column(MURVO_ORM_FIELD(Collectible, Cause), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Collectible, Memorial), orm::Boolean().NotNull().Index())
      .Column(MURVO_ORM_FIELD(Collectible, Generation), orm::Integer().NotNull())
      .Column(MURVO_ORM_FIELD(Collectible, Shipped), orm::Boolean().NotNull())
      .Column(MURVO_ORM_FIELD(Collectible, Asked), orm::Boolean().NotNull())
      .Column(MURVO_ORM_FIELD(Collectible, BurnedCap), orm::Boolean().NotNull())
      .Column(MURVO_ORM_FIELD(Collectible, FirstSeen), orm::Timestamp())
      .Column(MURVO_ORM_FIELD(Collectible, LastSeen), orm::Timestamp())
      .Column(MURVO_ORM_FIELD(Collectible, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(Collectible, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// OrgID and Slug name the same unique index, so a slug is unique within an organisation and not
// across them: (o1, deploy) and (o2, deploy) can both exist, while a second (o1, deploy) is
// refused. Both columns are NotNull, which matters because many databases treat nulls in a unique
// index as distinct and would let repeats in.
const orm::Table<Skill>& Skill::Schema() {
  // ScanScore is NotNull although the other scan result columns, ScannedAt included, may be null.
  // A skill with no scan still has to hold some number there, so the score alone does not tell
  // whether a scan ran; read it together with ScannedAt. Builtin, Enabled and HasExecutableScripts
  // likewise need an explicit value on insert.
  static const auto t = orm::Table<Skill>("skills")
      .Column(MURVO_ORM_FIELD(Skill, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(Skill, OrgID), orm::Text(64).NotNull().UniqueIndex("idx_skill_org_slug"))
      .Column(MURVO_ORM_FIELD(Skill, Slug), orm::Text(64).NotNull().UniqueIndex("idx_skill_org_slug"))
      .Column(MURVO_ORM_FIELD(Skill, Name), orm::Text(255).NotNull())
      .Column(MURVO_ORM_FIELD(Skill, Description), orm::Text())
      .Column(MURVO_ORM_FIELD(Skill, Category), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Skill, Body), orm::Text())
      .Column(MURVO_ORM_FIELD(Skill, FrontmatterJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(Skill, AutoAttachJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(Skill, RequirementsJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(Skill, Builtin), orm::Boolean().NotNull())
      .Column(MURVO_ORM_FIELD(Skill, Enabled), orm::Boolean().NotNull())
      .Column(MURVO_ORM_FIELD(Skill, Trust), orm::Text(32))
      .Column(MURVO_ORM_FIELD(Skill, ScanScore), orm::Integer().NotNull())
      .Column(MURVO_ORM_FIELD(Skill, ScanSeverity), orm::Text(16))
      .Column(MURVO_ORM_FIELD(Skill, ScanRecommendation), orm::Text(32))
      .Column(MURVO_ORM_FIELD(Skill, ScanVersion), orm::Text(32))
      .Column(MURVO_ORM_FIELD(Skill, ScanDigest), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Skill, ScanReportJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(Skill, ScannedAt), orm::Timestamp())
      .Column(MURVO_ORM_FIELD(Skill, HasExecutableScripts), orm::Boolean().NotNull())
      .Column(MURVO_ORM_FIELD(Skill, EnabledBy), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Skill, EnabledAt), orm::Timestamp())
      .Column(MURVO_ORM_FIELD(Skill, OriginalBody), orm::Text())
      .Column(MURVO_ORM_FIELD(Skill, AdaptedBy), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Skill, AdaptedAt), orm::Timestamp())
      .Column(MURVO_ORM_FIELD(Skill, Source), orm::Text())
      .Column(MURVO_ORM_FIELD(Skill, SourceRef), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Skill, License), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Skill, CreatedBy), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Skill, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(Skill, UpdatedAt), orm::Timestamp().UpdatedAt());
  // Adding a unique column here is not enough for a table that already has rows: existing
  // duplicates would make the index creation fail, so they need sorting out first.
  return t;
}

// Content is a text column and Blob a binary one, and both are nullable, so the schema permits a
// row with either, both or neither; the reader has to check which is present. Mode and Bytes are
// required and are stored as given, so code that replaces the content must update Bytes itself.
const orm::Table<SkillFile>& SkillFile::Schema() {
  // Path is required but not unique within a skill, so the database accepts two rows with the same
  // SkillID and Path. A writer that replaces a file should find and update the existing row
  // instead of relying on a conflict.
  static const auto t = orm::Table<SkillFile>("skill_files")
      .Column(MURVO_ORM_FIELD(SkillFile, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(SkillFile, SkillID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(SkillFile, Path), orm::Text(512).NotNull())
      .Column(MURVO_ORM_FIELD(SkillFile, Role), orm::Text(32).NotNull())
      .Column(MURVO_ORM_FIELD(SkillFile, Mode), orm::Integer().NotNull())
      .Column(MURVO_ORM_FIELD(SkillFile, Bytes), orm::Integer().NotNull())
      .Column(MURVO_ORM_FIELD(SkillFile, Content), orm::Text())
      .Column(MURVO_ORM_FIELD(SkillFile, Blob), orm::Blob())
      .Column(MURVO_ORM_FIELD(SkillFile, SourceURL), orm::Text())
      .Column(MURVO_ORM_FIELD(SkillFile, CreatedAt), orm::Timestamp().CreatedAt());
  return t;
}

// Link table keyed on the pair of AgentID and SkillID, so attaching the same skill twice to one
// agent violates the key. A caller that may repeat the attachment has to check first or treat the
// conflict as already done.
const orm::Table<AgentSkill>& AgentSkill::Schema() {
  static const auto t = orm::Table<AgentSkill>("agent_skills")
      .Column(MURVO_ORM_FIELD(AgentSkill, AgentID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(AgentSkill, SkillID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(AgentSkill, CreatedAt), orm::Timestamp().CreatedAt());
  return t;
}

// Digest and ScannerVersion share one unique index, so there is at most one result per content
// digest and scanner version. Digest d1 scanned by versions 1 and 2 gives two rows, while a repeat
// with version 2 must update the existing one. There is no OrgID, so a row is not tied to an
// organisation.
const orm::Table<SkillScan>& SkillScan::Schema() {
  static const auto t = orm::Table<SkillScan>("skill_scans")
      .Column(MURVO_ORM_FIELD(SkillScan, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(SkillScan, Digest), orm::Text(64).NotNull().UniqueIndex("idx_skill_scan_key"))
      .Column(MURVO_ORM_FIELD(SkillScan, ScannerVersion), orm::Text(64).NotNull().UniqueIndex("idx_skill_scan_key"))
      .Column(MURVO_ORM_FIELD(SkillScan, Score), orm::Integer().NotNull())
      .Column(MURVO_ORM_FIELD(SkillScan, Severity), orm::Text(16))
      .Column(MURVO_ORM_FIELD(SkillScan, Recommendation), orm::Text(32))
      .Column(MURVO_ORM_FIELD(SkillScan, HasExecutableScripts), orm::Boolean().NotNull())
      .Column(MURVO_ORM_FIELD(SkillScan, ReportJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(SkillScan, ScannedAt), orm::Timestamp());
  return t;
}

// Priority is required but not unique, so two rules in one organisation can both have priority 10.
// SQL gives no fixed order among equal values, so a query that sorts by Priority alone needs a
// second sort column if the order of ties matters.
const orm::Table<PolicyRule>& PolicyRule::Schema() {
  static const auto t = orm::Table<PolicyRule>("policy_rules")
      .Column(MURVO_ORM_FIELD(PolicyRule, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(PolicyRule, OrgID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(PolicyRule, Scope), orm::Text(64).NotNull())
      .Column(MURVO_ORM_FIELD(PolicyRule, Name), orm::Text(128))
      .Column(MURVO_ORM_FIELD(PolicyRule, Priority), orm::Integer().NotNull())
      .Column(MURVO_ORM_FIELD(PolicyRule, CelExpr), orm::Text().NotNull())
      .Column(MURVO_ORM_FIELD(PolicyRule, Effect), orm::Text(16).NotNull())
      .Column(MURVO_ORM_FIELD(PolicyRule, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(PolicyRule, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// ActorKind, ActorID, Tool, Decision and DecidedAt are required, while RunID, StepRunID and
// PassportID are optional, so an entry can be written for an action outside any run. DecidedAt is
// set by the caller and is distinct from CreatedAt, so the two can differ when the row is stored
// later.
const orm::Table<AuditEntry>& AuditEntry::Schema() {
  // Seq has an ordinary index, not a unique one, and Seq, PrevHash, Hash and Sig are all nullable.
  // The database therefore neither numbers the entries nor checks the link from one to the next;
  // the code that appends entries has to assign these values in order, and readers must allow for
  // rows without them.
  static const auto t = orm::Table<AuditEntry>("audit_entries")
      .Column(MURVO_ORM_FIELD(AuditEntry, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(AuditEntry, OrgID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(AuditEntry, RunID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(AuditEntry, StepRunID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(AuditEntry, ActorKind), orm::Text(32).NotNull())
      .Column(MURVO_ORM_FIELD(AuditEntry, ActorID), orm::Text(64).NotNull())
      .Column(MURVO_ORM_FIELD(AuditEntry, Tool), orm::Text(64).NotNull())
      .Column(MURVO_ORM_FIELD(AuditEntry, TargetJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(AuditEntry, Decision), orm::Text(16).NotNull())
      .Column(MURVO_ORM_FIELD(AuditEntry, Reason), orm::Text())
      .Column(MURVO_ORM_FIELD(AuditEntry, DecidedAt), orm::Timestamp().NotNull())
      .Column(MURVO_ORM_FIELD(AuditEntry, PassportID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(AuditEntry, Seq), orm::Integer().Index())
      .Column(MURVO_ORM_FIELD(AuditEntry, PrevHash), orm::Text(64))
      .Column(MURVO_ORM_FIELD(AuditEntry, Hash), orm::Text(64))
      .Column(MURVO_ORM_FIELD(AuditEntry, Sig), orm::Text())
      .Column(MURVO_ORM_FIELD(AuditEntry, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(AuditEntry, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// AgentID is the only required link besides OrgID; the task, run, step run, parent and ask are
// optional, each with its own index. AgentName and TaskTitle are stored as text on the row, so
// they keep the value written at the time and do not follow later renames.
const orm::Table<Passport>& Passport::Schema() {
  // Caps and used amounts are NotNull with a default of 0, so they can be compared without null
  // checks, but an omitted cap is stored as 0 and the reader must know how to treat that. Spend is
  // Real while steps and tokens are Integer, so compare spend with rounding in mind. An omitted
  // Minutes becomes 10, and ExpiresAt is a separate column that this default does not fill.
  static const auto t = orm::Table<Passport>("passports")
      .Column(MURVO_ORM_FIELD(Passport, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(Passport, OrgID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(Passport, OwnerID), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Passport, AgentID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(Passport, AgentName), orm::Text(128))
      .Column(MURVO_ORM_FIELD(Passport, TaskID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(Passport, RunID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(Passport, StepRunID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(Passport, TaskTitle), orm::Text())
      .Column(MURVO_ORM_FIELD(Passport, Step), orm::Text())
      .Column(MURVO_ORM_FIELD(Passport, ParentID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(Passport, AskID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(Passport, Kind), orm::Text(16).NotNull().Default("'request'"))
      .Column(MURVO_ORM_FIELD(Passport, WantsJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(Passport, ScopesJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(Passport, AllowedJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(Passport, Flag), orm::Text())
      .Column(MURVO_ORM_FIELD(Passport, CapSteps), orm::Integer().NotNull().Default("0"))
      .Column(MURVO_ORM_FIELD(Passport, CapTokens), orm::Integer().NotNull().Default("0"))
      .Column(MURVO_ORM_FIELD(Passport, CapSpend), orm::Real().NotNull().Default("0"))
      .Column(MURVO_ORM_FIELD(Passport, UsedSteps), orm::Integer().NotNull().Default("0"))
      .Column(MURVO_ORM_FIELD(Passport, UsedSpend), orm::Real().NotNull().Default("0"))
      .Column(MURVO_ORM_FIELD(Passport, Minutes), orm::Integer().NotNull().Default("10"))
      .Column(MURVO_ORM_FIELD(Passport, Status), orm::Text(16).NotNull().Index())
      .Column(MURVO_ORM_FIELD(Passport, Outcome), orm::Text())
      .Column(MURVO_ORM_FIELD(Passport, IssuedAt), orm::Timestamp())
      .Column(MURVO_ORM_FIELD(Passport, ExpiresAt), orm::Timestamp())
      .Column(MURVO_ORM_FIELD(Passport, ClosedAt), orm::Timestamp())
      .Column(MURVO_ORM_FIELD(Passport, Sig), orm::Text())
      .Column(MURVO_ORM_FIELD(Passport, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(Passport, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// OrgID and Name form one unique index, so a server name can be reused by another organisation but
// not within the same one. Label is free text of up to 255 characters with no such rule, so look
// servers up by Name and keep Label for display.
const orm::Table<MCPServer>& MCPServer::Schema() {
  static const auto t = orm::Table<MCPServer>("mcp_servers")
      .Column(MURVO_ORM_FIELD(MCPServer, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(MCPServer, OrgID), orm::Text(64).NotNull().UniqueIndex("idx_mcp_server_org_name"))
      .Column(MURVO_ORM_FIELD(MCPServer, Name), orm::Text(64).NotNull().UniqueIndex("idx_mcp_server_org_name"))
      .Column(MURVO_ORM_FIELD(MCPServer, Label), orm::Text(255))
      .Column(MURVO_ORM_FIELD(MCPServer, URL), orm::Text().NotNull())
      .Column(MURVO_ORM_FIELD(MCPServer, HeadersJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(MCPServer, Enabled), orm::Boolean().NotNull())
      .Column(MURVO_ORM_FIELD(MCPServer, CreatedBy), orm::Text(64).NotNull())
      .Column(MURVO_ORM_FIELD(MCPServer, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(MCPServer, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// A conversation is identified by OrgID and UserID, each with its own index; there is no agent or
// channel column. Both token counts are NotNull with a default of 0, so sums over a conversation
// need no null handling, and an omitted count adds nothing.
const orm::Table<ManagerMessage>& ManagerMessage::Schema() {
  static const auto t = orm::Table<ManagerMessage>("manager_messages")
      .Column(MURVO_ORM_FIELD(ManagerMessage, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(ManagerMessage, OrgID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(ManagerMessage, UserID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(ManagerMessage, Role), orm::Text(16).NotNull())
      .Column(MURVO_ORM_FIELD(ManagerMessage, Text), orm::Text().NotNull())
      .Column(MURVO_ORM_FIELD(ManagerMessage, ResultJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(ManagerMessage, TokensIn), orm::Integer().NotNull().Default("0"))
      .Column(MURVO_ORM_FIELD(ManagerMessage, TokensOut), orm::Integer().NotNull().Default("0"))
      .Column(MURVO_ORM_FIELD(ManagerMessage, CreatedAt), orm::Timestamp().CreatedAt());
  return t;
}

// OrgID, UserID and AgentID all name the index idx_agent_msgs, giving one index over the three
// instead of three separate ones. Such an index suits queries that fix the leading columns, for
// example the organisation, user and agent of one conversation, and helps little for AgentID
// alone. Keep the order of these columns when editing.
const orm::Table<AgentMessage>& AgentMessage::Schema() {
  // Saved is the one column here with an explicit JSON name, and OmitEmpty leaves it out when
  // empty, so a client sees no key instead of an empty value. Unlike in ManagerMessage, the token
  // counts have a default of 0 but no NotNull, so a null remains possible.
  static const auto t = orm::Table<AgentMessage>("agent_messages")
      .Column(MURVO_ORM_FIELD(AgentMessage, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(AgentMessage, OrgID), orm::Text(64).NotNull().Index("idx_agent_msgs"))
      .Column(MURVO_ORM_FIELD(AgentMessage, UserID), orm::Text(64).NotNull().Index("idx_agent_msgs"))
      .Column(MURVO_ORM_FIELD(AgentMessage, AgentID), orm::Text(64).NotNull().Index("idx_agent_msgs"))
      .Column(MURVO_ORM_FIELD(AgentMessage, Role), orm::Text(16))
      .Column(MURVO_ORM_FIELD(AgentMessage, Text), orm::Text().NotNull())
      .Column(MURVO_ORM_FIELD(AgentMessage, CardID), orm::Text(64))
      .Column(MURVO_ORM_FIELD(AgentMessage, Saved), orm::Text().Json("saved").OmitEmpty())
      .Column(MURVO_ORM_FIELD(AgentMessage, TokensIn), orm::Integer().Default("0"))
      .Column(MURVO_ORM_FIELD(AgentMessage, TokensOut), orm::Integer().Default("0"))
      .Column(MURVO_ORM_FIELD(AgentMessage, CreatedAt), orm::Timestamp().CreatedAt());
  return t;
}

// The JSON settings decide what leaves the server. Both blobs, the Text column, ModelMime and the
// owner IDs are marked NoJson, so a list of attachments carries the name, type, kind and size
// without the contents. A new column that holds content or ownership needs the same marker.
const orm::Table<AgentAttachment>& AgentAttachment::Schema() {
  // MessageID is indexed but not NotNull, so an attachment can exist before it belongs to a
  // message. Code that lists attachments by message will not see such rows, and any cleanup of
  // them has to look for the null or empty value.
  static const auto t = orm::Table<AgentAttachment>("agent_attachments")
      .Column(MURVO_ORM_FIELD(AgentAttachment, ID), orm::Text(64).PrimaryKey().Json("id"))
      .Column(MURVO_ORM_FIELD(AgentAttachment, OrgID), orm::Text(64).Index().NoJson())
      .Column(MURVO_ORM_FIELD(AgentAttachment, UserID), orm::Text(64).NoJson())
      .Column(MURVO_ORM_FIELD(AgentAttachment, AgentID), orm::Text(64).Index().NoJson())
      .Column(MURVO_ORM_FIELD(AgentAttachment, MessageID), orm::Text(64).Index().Json("message_id"))
      .Column(MURVO_ORM_FIELD(AgentAttachment, Name), orm::Text(255).Json("name"))
      .Column(MURVO_ORM_FIELD(AgentAttachment, MimeType), orm::Text(128).Json("mime_type"))
      .Column(MURVO_ORM_FIELD(AgentAttachment, Kind), orm::Text(16).Json("kind"))
      .Column(MURVO_ORM_FIELD(AgentAttachment, Bytes), orm::Integer().Json("bytes"))
      .Column(MURVO_ORM_FIELD(AgentAttachment, Data), orm::Blob().NoJson())
      .Column(MURVO_ORM_FIELD(AgentAttachment, ModelData), orm::Blob().NoJson())
      .Column(MURVO_ORM_FIELD(AgentAttachment, ModelMime), orm::Text(64).NoJson())
      .Column(MURVO_ORM_FIELD(AgentAttachment, Text), orm::Text().NoJson())
      .Column(MURVO_ORM_FIELD(AgentAttachment, CreatedAt), orm::Timestamp().CreatedAt());
  return t;
}

// OrgID and UserID are required in the table but marked NoJson, so they serve for filtering on the
// server and do not appear in the output. Name is not unique, so a user may have two channels with
// the same name and only ID tells them apart.
const orm::Table<Channel>& Channel::Schema() {
  static const auto t = orm::Table<Channel>("channels")
      .Column(MURVO_ORM_FIELD(Channel, ID), orm::Text(64).PrimaryKey().Json("id"))
      .Column(MURVO_ORM_FIELD(Channel, OrgID), orm::Text(64).NotNull().Index().NoJson())
      .Column(MURVO_ORM_FIELD(Channel, UserID), orm::Text(64).NotNull().Index().NoJson())
      .Column(MURVO_ORM_FIELD(Channel, Name), orm::Text(255).NotNull().Json("name"))
      .Column(MURVO_ORM_FIELD(Channel, Purpose), orm::Text().Json("purpose"))
      .Column(MURVO_ORM_FIELD(Channel, CreatedAt), orm::Timestamp().CreatedAt().Json("created_at"));
  return t;
}

// The key is the pair of ChannelID and AgentID, so an agent joins a channel once. Position
// defaults to 0 and is not unique: members added without one all tie at 0, and a stable order then
// needs another sort column, such as CreatedAt.
const orm::Table<ChannelMember>& ChannelMember::Schema() {
  static const auto t = orm::Table<ChannelMember>("channel_members")
      .Column(MURVO_ORM_FIELD(ChannelMember, ChannelID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(ChannelMember, AgentID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(ChannelMember, Position), orm::Integer().NotNull().Default("0"))
      .Column(MURVO_ORM_FIELD(ChannelMember, CreatedAt), orm::Timestamp().CreatedAt());
  return t;
}

// AgentID is nullable and OmitEmpty, so the JSON for a message without an agent has no agent_id
// key at all; clients must test for the key and not for an empty string. Saved and CardID behave
// the same way.
const orm::Table<ChannelMessage>& ChannelMessage::Schema() {
  // OrgID and both token counts are marked NoJson, so usage figures stay on the server. The counts
  // are NotNull with a default of 0, which lets them be summed directly, whether or not the writer
  // supplied them.
  static const auto t = orm::Table<ChannelMessage>("channel_messages")
      .Column(MURVO_ORM_FIELD(ChannelMessage, ID), orm::Text(64).PrimaryKey().Json("id"))
      .Column(MURVO_ORM_FIELD(ChannelMessage, ChannelID), orm::Text(64).NotNull().Index().Json("channel_id"))
      .Column(MURVO_ORM_FIELD(ChannelMessage, OrgID), orm::Text(64).NotNull().Index().NoJson())
      .Column(MURVO_ORM_FIELD(ChannelMessage, AgentID), orm::Text(64).Json("agent_id").OmitEmpty())
      .Column(MURVO_ORM_FIELD(ChannelMessage, Text), orm::Text().NotNull().Json("text"))
      .Column(MURVO_ORM_FIELD(ChannelMessage, Saved), orm::Text().Json("saved").OmitEmpty())
      .Column(MURVO_ORM_FIELD(ChannelMessage, CardID), orm::Text(64).Json("card_id").OmitEmpty())
      .Column(MURVO_ORM_FIELD(ChannelMessage, TokensIn), orm::Integer().NotNull().Default("0").NoJson())
      .Column(MURVO_ORM_FIELD(ChannelMessage, TokensOut), orm::Integer().NotNull().Default("0").NoJson())
      .Column(MURVO_ORM_FIELD(ChannelMessage, CreatedAt), orm::Timestamp().CreatedAt().Json("created_at"));
  return t;
}

// The row keeps the call arguments together with the calls, messages and steps as text, so the
// state around a request can be read back from the database instead of living only in memory. All
// four are nullable, so whatever reads them must accept a row that lacks them.
const orm::Table<ManagerPermission>& ManagerPermission::Schema() {
  // Status is required and indexed, which suits looking up rows in one state. AnsweredAt is a
  // plain nullable timestamp, and there is no UpdatedAt column, so a change of Status leaves no
  // time behind unless the code sets AnsweredAt as well.
  static const auto t = orm::Table<ManagerPermission>("manager_permissions")
      .Column(MURVO_ORM_FIELD(ManagerPermission, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(ManagerPermission, OrgID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(ManagerPermission, UserID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(ManagerPermission, Kind), orm::Text(32).NotNull())
      .Column(MURVO_ORM_FIELD(ManagerPermission, Tool), orm::Text(128).NotNull())
      .Column(MURVO_ORM_FIELD(ManagerPermission, ArgsJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(ManagerPermission, Title), orm::Text().NotNull())
      .Column(MURVO_ORM_FIELD(ManagerPermission, Detail), orm::Text())
      .Column(MURVO_ORM_FIELD(ManagerPermission, CanAlways), orm::Boolean().NotNull())
      .Column(MURVO_ORM_FIELD(ManagerPermission, ToolCallID), orm::Text(128))
      .Column(MURVO_ORM_FIELD(ManagerPermission, CallsJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(ManagerPermission, MessagesJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(ManagerPermission, StepsJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(ManagerPermission, Status), orm::Text(16).NotNull().Index())
      .Column(MURVO_ORM_FIELD(ManagerPermission, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(ManagerPermission, AnsweredAt), orm::Timestamp());
  return t;
}

// SchemaVersion and ContentVersion are separate counters that both default to 1. The database does
// not raise ContentVersion on an update, so code that changes Content has to do so itself.
// ParentCardID is nullable and indexed, so child cards can be found from their parent.
const orm::Table<ChatCard>& ChatCard::Schema() {
  static const auto t = orm::Table<ChatCard>("chat_cards")
      .Column(MURVO_ORM_FIELD(ChatCard, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(ChatCard, OrgID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(ChatCard, UserID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(ChatCard, MessageID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(ChatCard, SchemaVersion), orm::Integer().NotNull().Default("1"))
      .Column(MURVO_ORM_FIELD(ChatCard, Type), orm::Text(64).NotNull())
      .Column(MURVO_ORM_FIELD(ChatCard, Status), orm::Text(32).NotNull())
      .Column(MURVO_ORM_FIELD(ChatCard, ContentVersion), orm::Integer().NotNull().Default("1"))
      .Column(MURVO_ORM_FIELD(ChatCard, Content), orm::Text())
      .Column(MURVO_ORM_FIELD(ChatCard, EntityRefs), orm::Text())
      .Column(MURVO_ORM_FIELD(ChatCard, ParentCardID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(ChatCard, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(ChatCard, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// OrgID and IdempotencyKey share a unique index, so a repeated request cannot create a second row.
// With key k1, the first insert for o1 succeeds, a retry for o1 is refused, and o2 may still use
// k1. The caller should turn that conflict into a lookup of the earlier action.
const orm::Table<ChatAction>& ChatAction::Schema() {
  // ExpectedVersion defaults to 1, the same value as ContentVersion on a new ChatCard, so an
  // action stored with the default agrees with an unchanged card. If the card has moved to 2, the
  // numbers differ, but the comparison has to be made in code because the schema does not link
  // them.
  static const auto t = orm::Table<ChatAction>("chat_actions")
      .Column(MURVO_ORM_FIELD(ChatAction, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(ChatAction, OrgID), orm::Text(64).NotNull().Index().UniqueIndex("idx_chat_actions_org_key"))
      .Column(MURVO_ORM_FIELD(ChatAction, UserID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(ChatAction, CardID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(ChatAction, Kind), orm::Text(64).NotNull())
      .Column(MURVO_ORM_FIELD(ChatAction, ExpectedVersion), orm::Integer().NotNull().Default("1"))
      .Column(MURVO_ORM_FIELD(ChatAction, Input), orm::Text())
      .Column(MURVO_ORM_FIELD(ChatAction, IdempotencyKey), orm::Text(128).NotNull().UniqueIndex("idx_chat_actions_org_key"))
      .Column(MURVO_ORM_FIELD(ChatAction, Status), orm::Text(32).NotNull())
      .Column(MURVO_ORM_FIELD(ChatAction, ActorName), orm::Text())
      .Column(MURVO_ORM_FIELD(ChatAction, ResultRefs), orm::Text())
      .Column(MURVO_ORM_FIELD(ChatAction, SafeError), orm::Text())
      .Column(MURVO_ORM_FIELD(ChatAction, CreatedAt), orm::Timestamp().CreatedAt().Index())
      .Column(MURVO_ORM_FIELD(ChatAction, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// ParentID is nullable, so a drive may stand alone. Slug is indexed for lookup but not unique, so
// a search by slug can return several drives and should be narrowed by organisation or parent. The
// path and git columns are nullable as well, so check them before use.
const orm::Table<Drive>& Drive::Schema() {
  // LockedByRunID is one nullable column, so a drive row can name at most one run. To take it
  // without a race, the check that it is free and the write should happen in a single conditional
  // update or transaction; the schema itself does not refuse an overwrite.
  static const auto t = orm::Table<Drive>("drives")
      .Column(MURVO_ORM_FIELD(Drive, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(Drive, OrgID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(Drive, Name), orm::Text(255).NotNull())
      .Column(MURVO_ORM_FIELD(Drive, ParentID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(Drive, Slug), orm::Text(255).Index())
      .Column(MURVO_ORM_FIELD(Drive, HostPath), orm::Text())
      .Column(MURVO_ORM_FIELD(Drive, ShareKind), orm::Text(32))
      .Column(MURVO_ORM_FIELD(Drive, GitRoot), orm::Text())
      .Column(MURVO_ORM_FIELD(Drive, WorkBranch), orm::Text(255))
      .Column(MURVO_ORM_FIELD(Drive, BaseRef), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Drive, BackupPath), orm::Text())
      .Column(MURVO_ORM_FIELD(Drive, ShadowGitDir), orm::Text())
      .Column(MURVO_ORM_FIELD(Drive, OriginalCommit), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Drive, Scratch), orm::Boolean().NotNull())
      .Column(MURVO_ORM_FIELD(Drive, LockedByRunID), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Drive, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(Drive, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// RunID is the whole primary key, so there is one row per run and a later sync of the same run has
// to update that row. No history of earlier syncs is kept here. Files and Bytes are nullable,
// unlike most counters above.
const orm::Table<DriveSync>& DriveSync::Schema() {
  static const auto t = orm::Table<DriveSync>("drive_syncs")
      .Column(MURVO_ORM_FIELD(DriveSync, RunID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(DriveSync, DriveID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(DriveSync, OrgID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(DriveSync, Files), orm::Integer())
      .Column(MURVO_ORM_FIELD(DriveSync, Bytes), orm::Integer())
      .Column(MURVO_ORM_FIELD(DriveSync, SyncedAt), orm::Timestamp());
  return t;
}

// One row per run again. SyncedAt and AttemptedAt are separate, so an attempt can be recorded
// without touching the time of the last sync, and Error has its own column. A writer that succeeds
// after a failure must clear Error itself, or the old text stays in the row.
const orm::Table<CloudSync>& CloudSync::Schema() {
  static const auto t = orm::Table<CloudSync>("cloud_syncs")
      .Column(MURVO_ORM_FIELD(CloudSync, RunID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(CloudSync, OrgID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(CloudSync, SyncedAt), orm::Timestamp())
      .Column(MURVO_ORM_FIELD(CloudSync, AttemptedAt), orm::Timestamp())
      .Column(MURVO_ORM_FIELD(CloudSync, Error), orm::Text())
      .Column(MURVO_ORM_FIELD(CloudSync, DriveAt), orm::Timestamp());
  return t;
}

// Method, Path and Body hold a request as data, with Body as a blob so that its bytes are kept
// without any text conversion. Method has room for 8 characters, enough for DELETE or OPTIONS.
// Unlike the tables keyed by run, this one has its own ID, so several commands can be stored for
// one run.
const orm::Table<CloudCommand>& CloudCommand::Schema() {
  // Attempts has neither a default nor NotNull. In SQL, null plus 1 is still null, so a counter
  // raised inside the database only works if the row was inserted with an explicit number such as
  // 0.
  static const auto t = orm::Table<CloudCommand>("cloud_commands")
      .Column(MURVO_ORM_FIELD(CloudCommand, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(CloudCommand, OrgID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(CloudCommand, UserID), orm::Text(64))
      .Column(MURVO_ORM_FIELD(CloudCommand, RunID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(CloudCommand, Method), orm::Text(8))
      .Column(MURVO_ORM_FIELD(CloudCommand, Path), orm::Text())
      .Column(MURVO_ORM_FIELD(CloudCommand, Body), orm::Blob())
      .Column(MURVO_ORM_FIELD(CloudCommand, Label), orm::Text(32))
      .Column(MURVO_ORM_FIELD(CloudCommand, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(CloudCommand, Attempts), orm::Integer())
      .Column(MURVO_ORM_FIELD(CloudCommand, LastError), orm::Text());
  return t;
}

// RunID is the primary key, so a run has at most one conflict row, and the paths involved are
// gathered in the single PathsJSON text. A second conflict for the same run has to replace or
// merge into the existing row.
const orm::Table<DriveConflict>& DriveConflict::Schema() {
  // Resolution and ResolvedAt are both nullable and independent of each other, so code that
  // settles a conflict should write them together. Reusing the row for a new conflict means
  // clearing both, as the old outcome would otherwise remain beside the new Fingerprint and paths.
  static const auto t = orm::Table<DriveConflict>("drive_conflicts")
      .Column(MURVO_ORM_FIELD(DriveConflict, RunID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(DriveConflict, OrgID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(DriveConflict, DriveID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(DriveConflict, StagePath), orm::Text())
      .Column(MURVO_ORM_FIELD(DriveConflict, RootPath), orm::Text())
      .Column(MURVO_ORM_FIELD(DriveConflict, PathsJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(DriveConflict, Files), orm::Integer())
      .Column(MURVO_ORM_FIELD(DriveConflict, Bytes), orm::Integer())
      .Column(MURVO_ORM_FIELD(DriveConflict, Fingerprint), orm::Text(64))
      .Column(MURVO_ORM_FIELD(DriveConflict, Resolution), orm::Text(16))
      .Column(MURVO_ORM_FIELD(DriveConflict, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(DriveConflict, ResolvedAt), orm::Timestamp());
  return t;
}

}  // namespace murvo::domain
