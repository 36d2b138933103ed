/*
 * Maps the roster and skill structs to their tables, column by column. Each Schema() builds its
 * table description on the first call and afterwards returns a reference to the same object. Keys,
 * indexes, widths and nullability are declared here, while the C++ types and starting values are
 * in the header, so a change to a field usually touches both. Columns that repeat a primary-key
 * mark or a unique-index name form one combined key. Relations between tables are plain id
 * columns, with no foreign key declared.
 */
#include "internal/domain/roster_records.hpp"

namespace murvo::domain {

// OrgID is indexed for listing the agents of one organisation. Name is not unique, so two agents
// of an organisation may share one.
const orm::Table<Agent>& Agent::Schema() {
  // PolicySetID and BrowserProfileID are std::optional in the struct, so their columns must stay
  // nullable; adding NotNull would refuse an agent that has neither.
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

// Links agents to tasks. TaskID and AgentID together are the primary key, so an agent can be on
// many tasks but only once on each: (t1, a1) and (t2, a1) can coexist, while a second (t1, a1) is
// refused.
const orm::Table<TaskAgent>& TaskAgent::Schema() {
  // AgentID has an index of its own because the combined key starts with TaskID and is of little
  // help in finding the tasks of one agent. Default takes SQL text, hence the quotes inside the
  // string for Role; with the defaults, an SQL insert that omits Role or Reused still satisfies
  // NOT NULL.
  static const auto t = orm::Table<TaskAgent>("task_agents")
      .Column(MURVO_ORM_FIELD(TaskAgent, TaskID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(TaskAgent, AgentID), orm::Text(64).PrimaryKey().Index())
      .Column(MURVO_ORM_FIELD(TaskAgent, Role), orm::Text(64).NotNull().Default("''"))
      .Column(MURVO_ORM_FIELD(TaskAgent, Reused), orm::Boolean().NotNull().Default("false"))
      .Column(MURVO_ORM_FIELD(TaskAgent, CreatedAt), orm::Timestamp().CreatedAt());
  return t;
}

// AgentID is indexed but neither unique nor required, so the table itself accepts several cards
// for one agent; keeping to one card is up to the code that writes them.
const orm::Table<Collectible>& Collectible::Schema() {
  // FirstSeen and LastSeen are ordinary timestamps without the CreatedAt or UpdatedAt mark, so the
  // writer has to supply them. Memorial is indexed so that cards can be filtered by it.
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

// A slug is unique within an organisation, not overall: "lint" may exist for both o1 and o2, but
// not twice for o1.
const orm::Table<Skill>& Skill::Schema() {
  // OrgID and Slug must name the same index, "idx_skill_org_slug", to be joined into one key.
  // Giving either a different name would split it into two single-column rules and allow an
  // organisation just one skill. The records test also looks the index up by this name. ScannedAt,
  // EnabledAt and AdaptedAt stay nullable to match their optional fields.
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
      .Column(MURVO_ORM_FIELD(Skill, SourceDir), orm::Text())
      .Column(MURVO_ORM_FIELD(Skill, License), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Skill, CreatedBy), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Skill, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(Skill, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// Stores the files of a skill, found through the index on SkillID. That index is not unique, as a
// skill can have many files.
const orm::Table<SkillFile>& SkillFile::Schema() {
  // Content and Blob are both nullable, and nothing in the table demands one or the other, so a
  // reader must be ready for either. Path is limited to 512 characters, unlike the unbounded
  // SourceURL.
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

// The pair is the primary key, so attaching the same skill to an agent twice conflicts instead of
// adding a row. The key starts with AgentID, which suits listing an agent's skills; SkillID has no
// index of its own.
const orm::Table<AgentSkill>& AgentSkill::Schema() {
  static const auto t = orm::Table<AgentSkill>("agent_skills")
      .Column(MURVO_ORM_FIELD(AgentSkill, AgentID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(AgentSkill, SkillID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(AgentSkill, CreatedAt), orm::Timestamp().CreatedAt());
  return t;
}

// One row per digest and scanner version. The same content scanned by a different version gets a
// new row beside the old one, so a lookup has to give both values.
const orm::Table<SkillScan>& SkillScan::Schema() {
  // There is no organisation column, which is what lets a verdict be reused across organisations.
  // Adding one to the unique index would end that sharing.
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

}  // namespace murvo::domain
