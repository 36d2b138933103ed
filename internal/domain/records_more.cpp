// Declarations of the records of tasks, roster, skills, gateway, conversations and drives.
#include "internal/domain/records.hpp"

namespace murvo::domain {


const orm::Table<Task>& Task::Schema() {
  static const auto t = orm::Table<Task>("tasks")
      .Column("ID", &Task::ID, orm::Text(64).PrimaryKey())
      .Column("OrgID", &Task::OrgID, orm::Text(64).NotNull().Index())
      .Column("ProjectID", &Task::ProjectID, orm::Text(64).NotNull().Index())
      .Column("Title", &Task::Title, orm::Text(255).NotNull())
      .Column("Brief", &Task::Brief, orm::Text().NotNull())
      .Column("Status", &Task::Status, orm::Text(32).NotNull())
      .Column("CreatedBy", &Task::CreatedBy, orm::Text(64).NotNull())
      .Column("DriveID", &Task::DriveID, orm::Text(64).Index())
      .Column("Scratch", &Task::Scratch, orm::Boolean().NotNull())
      .Column("CleanupOnDone", &Task::CleanupOnDone, orm::Boolean().Default("false"))
      .Column("RetireReused", &Task::RetireReused, orm::Boolean().Default("true"))
      .Column("Placement", &Task::Placement, orm::Text(32).NotNull().Default("'local'"))
      .Column("VaskChannelID", &Task::VaskChannelID, orm::Text(64))
      .Column("Recurrence", &Task::Recurrence, orm::Text())
      .Column("RecurrenceEnabled", &Task::RecurrenceEnabled, orm::Boolean().Index())
      .Column("NextRunAt", &Task::NextRunAt, orm::Timestamp().Index())
      .Column("CreatedAt", &Task::CreatedAt, orm::Timestamp().CreatedAt())
      .Column("UpdatedAt", &Task::UpdatedAt, orm::Timestamp().UpdatedAt());
  return t;
}

const orm::Table<Plan>& Plan::Schema() {
  static const auto t = orm::Table<Plan>("plans")
      .Column("ID", &Plan::ID, orm::Text(64).PrimaryKey())
      .Column("TaskID", &Plan::TaskID, orm::Text(64).NotNull().Index())
      .Column("Version", &Plan::Version, orm::Integer().NotNull())
      .Column("Status", &Plan::Status, orm::Text(32).NotNull())
      .Column("EstimatedSpend", &Plan::EstimatedSpend, orm::Integer())
      .Column("Ceiling", &Plan::Ceiling, orm::Integer())
      .Column("CreatedAt", &Plan::CreatedAt, orm::Timestamp().CreatedAt())
      .Column("UpdatedAt", &Plan::UpdatedAt, orm::Timestamp().UpdatedAt());
  return t;
}

const orm::Table<Step>& Step::Schema() {
  static const auto t = orm::Table<Step>("steps")
      .Column("ID", &Step::ID, orm::Text(64).PrimaryKey())
      .Column("PlanID", &Step::PlanID, orm::Text(64).NotNull().Index())
      .Column("Role", &Step::Role, orm::Text().NotNull())
      .Column("Instruction", &Step::Instruction, orm::Text())
      .Column("ComputerClass", &Step::ComputerClass, orm::Text(64).NotNull())
      .Column("TokenBudget", &Step::TokenBudget, orm::Integer().NotNull())
      .Column("StepCap", &Step::StepCap, orm::Integer().NotNull())
      .Column("DependsOn", &Step::DependsOn, orm::Text())
      .Column("AgentName", &Step::AgentName, orm::Text(64))
      .Column("CreatedAt", &Step::CreatedAt, orm::Timestamp().CreatedAt())
      .Column("UpdatedAt", &Step::UpdatedAt, orm::Timestamp().UpdatedAt());
  return t;
}

const orm::Table<Run>& Run::Schema() {
  static const auto t = orm::Table<Run>("runs")
      .Column("ID", &Run::ID, orm::Text(64).PrimaryKey())
      .Column("TaskID", &Run::TaskID, orm::Text(64).NotNull().Index())
      .Column("PlanID", &Run::PlanID, orm::Text(64).NotNull().Index())
      .Column("Status", &Run::Status, orm::Text(32).NotNull())
      .Column("Placement", &Run::Placement, orm::Text(32).NotNull().Default("'local'"))
      .Column("Ceiling", &Run::Ceiling, orm::Integer().NotNull())
      .Column("VaskThreadID", &Run::VaskThreadID, orm::Text(64))
      .Column("PauseReason", &Run::PauseReason, orm::Text(32))
      .Column("Fresh", &Run::Fresh, orm::Boolean().Default("false"))
      .Column("Spent", &Run::Spent, orm::Integer().NotNull())
      .Column("HeadroomJSON", &Run::HeadroomJSON, orm::Text())
      .Column("CreatedAt", &Run::CreatedAt, orm::Timestamp().CreatedAt())
      .Column("UpdatedAt", &Run::UpdatedAt, orm::Timestamp().UpdatedAt());
  return t;
}

const orm::Table<Directive>& Directive::Schema() {
  static const auto t = orm::Table<Directive>("directives")
      .Column("ID", &Directive::ID, orm::Text(64).PrimaryKey())
      .Column("TaskID", &Directive::TaskID, orm::Text(64).NotNull().Index())
      .Column("RunID", &Directive::RunID, orm::Text(64).Index())
      .Column("OrgID", &Directive::OrgID, orm::Text(64).NotNull().Index())
      .Column("Kind", &Directive::Kind, orm::Text(16))
      .Column("Body", &Directive::Body, orm::Text())
      .Column("CreatedBy", &Directive::CreatedBy, orm::Text(64))
      .Column("VaskMessageID", &Directive::VaskMessageID, orm::Text(64))
      .Column("Status", &Directive::Status, orm::Text(16))
      .Column("AppliedAt", &Directive::AppliedAt, orm::Timestamp())
      .Column("CreatedAt", &Directive::CreatedAt, orm::Timestamp().CreatedAt())
      .Column("UpdatedAt", &Directive::UpdatedAt, orm::Timestamp().UpdatedAt());
  return t;
}

const orm::Table<Ask>& Ask::Schema() {
  static const auto t = orm::Table<Ask>("asks")
      .Column("ID", &Ask::ID, orm::Text(64).PrimaryKey())
      .Column("StepRunID", &Ask::StepRunID, orm::Text(64).NotNull().Index())
      .Column("Question", &Ask::Question, orm::Text().NotNull())
      .Column("Kind", &Ask::Kind, orm::Text(64).NotNull())
      .Column("Status", &Ask::Status, orm::Text(32).NotNull())
      .Column("AnsweredBy", &Ask::AnsweredBy, orm::Text(64))
      .Column("Answer", &Ask::Answer, orm::Text())
      .Column("AnsweredAt", &Ask::AnsweredAt, orm::Timestamp())
      .Column("CreatedAt", &Ask::CreatedAt, orm::Timestamp().CreatedAt())
      .Column("UpdatedAt", &Ask::UpdatedAt, orm::Timestamp().UpdatedAt());
  return t;
}

const orm::Table<StepProposal>& StepProposal::Schema() {
  static const auto t = orm::Table<StepProposal>("step_proposals")
      .Column("ID", &StepProposal::ID, orm::Text(64).PrimaryKey())
      .Column("StepRunID", &StepProposal::StepRunID, orm::Text(64).NotNull().Index())
      .Column("RunID", &StepProposal::RunID, orm::Text(64).NotNull().Index())
      .Column("PlanID", &StepProposal::PlanID, orm::Text(64).NotNull())
      .Column("AskID", &StepProposal::AskID, orm::Text(64))
      .Column("Status", &StepProposal::Status, orm::Text(32).NotNull())
      .Column("Reason", &StepProposal::Reason, orm::Text())
      .Column("Depth", &StepProposal::Depth, orm::Integer().NotNull())
      .Column("Items", &StepProposal::Items, orm::Text())
      .Column("CreatedAt", &StepProposal::CreatedAt, orm::Timestamp().CreatedAt())
      .Column("UpdatedAt", &StepProposal::UpdatedAt, orm::Timestamp().UpdatedAt());
  return t;
}

const orm::Table<Agent>& Agent::Schema() {
  static const auto t = orm::Table<Agent>("agents")
      .Column("ID", &Agent::ID, orm::Text(64).PrimaryKey())
      .Column("OrgID", &Agent::OrgID, orm::Text(64).NotNull().Index())
      .Column("Name", &Agent::Name, orm::Text(255).NotNull())
      .Column("Role", &Agent::Role, orm::Text().NotNull())
      .Column("Model", &Agent::Model, orm::Text(255).NotNull())
      .Column("PortraitSeed", &Agent::PortraitSeed, orm::Text(255))
      .Column("Description", &Agent::Description, orm::Text())
      .Column("Instructions", &Agent::Instructions, orm::Text())
      .Column("DriveID", &Agent::DriveID, orm::Text(64))
      .Column("ComputerClass", &Agent::ComputerClass, orm::Text(64))
      .Column("Status", &Agent::Status, orm::Text(32))
      .Column("PolicySetID", &Agent::PolicySetID, orm::Text(64))
      .Column("BrowserProfileID", &Agent::BrowserProfileID, orm::Text(64))
      .Column("CreatedAt", &Agent::CreatedAt, orm::Timestamp().CreatedAt())
      .Column("UpdatedAt", &Agent::UpdatedAt, orm::Timestamp().UpdatedAt());
  return t;
}

const orm::Table<TaskAgent>& TaskAgent::Schema() {
  static const auto t = orm::Table<TaskAgent>("task_agents")
      .Column("TaskID", &TaskAgent::TaskID, orm::Text(64).PrimaryKey())
      .Column("AgentID", &TaskAgent::AgentID, orm::Text(64).PrimaryKey().Index())
      .Column("Role", &TaskAgent::Role, orm::Text(64).NotNull().Default("''"))
      .Column("Reused", &TaskAgent::Reused, orm::Boolean().NotNull().Default("false"))
      .Column("CreatedAt", &TaskAgent::CreatedAt, orm::Timestamp().CreatedAt());
  return t;
}

const orm::Table<Collectible>& Collectible::Schema() {
  static const auto t = orm::Table<Collectible>("collectibles")
      .Column("ID", &Collectible::ID, orm::Text(64).PrimaryKey())
      .Column("OrgID", &Collectible::OrgID, orm::Text(64).NotNull().Index())
      .Column("AgentID", &Collectible::AgentID, orm::Text(64).Index())
      .Column("Name", &Collectible::Name, orm::Text(255).NotNull())
      .Column("Role", &Collectible::Role, orm::Text(64).NotNull())
      .Column("PortraitSeed", &Collectible::PortraitSeed, orm::Text(255))
      .Column("Tokens", &Collectible::Tokens, orm::Integer().NotNull())
      .Column("Tasks", &Collectible::Tasks, orm::Integer().NotNull())
      .Column("Epitaph", &Collectible::Epitaph, orm::Text())
      .Column("Cause", &Collectible::Cause, orm::Text(64))
      .Column("Memorial", &Collectible::Memorial, orm::Boolean().NotNull().Index())
      .Column("Generation", &Collectible::Generation, orm::Integer().NotNull())
      .Column("Shipped", &Collectible::Shipped, orm::Boolean().NotNull())
      .Column("Asked", &Collectible::Asked, orm::Boolean().NotNull())
      .Column("BurnedCap", &Collectible::BurnedCap, orm::Boolean().NotNull())
      .Column("FirstSeen", &Collectible::FirstSeen, orm::Timestamp())
      .Column("LastSeen", &Collectible::LastSeen, orm::Timestamp())
      .Column("CreatedAt", &Collectible::CreatedAt, orm::Timestamp().CreatedAt())
      .Column("UpdatedAt", &Collectible::UpdatedAt, orm::Timestamp().UpdatedAt());
  return t;
}

const orm::Table<Skill>& Skill::Schema() {
  static const auto t = orm::Table<Skill>("skills")
      .Column("ID", &Skill::ID, orm::Text(64).PrimaryKey())
      .Column("OrgID", &Skill::OrgID, orm::Text(64).NotNull().UniqueIndex("idx_skill_org_slug"))
      .Column("Slug", &Skill::Slug, orm::Text(64).NotNull().UniqueIndex("idx_skill_org_slug"))
      .Column("Name", &Skill::Name, orm::Text(255).NotNull())
      .Column("Description", &Skill::Description, orm::Text())
      .Column("Category", &Skill::Category, orm::Text(64))
      .Column("Body", &Skill::Body, orm::Text())
      .Column("FrontmatterJSON", &Skill::FrontmatterJSON, orm::Text())
      .Column("AutoAttachJSON", &Skill::AutoAttachJSON, orm::Text())
      .Column("RequirementsJSON", &Skill::RequirementsJSON, orm::Text())
      .Column("Builtin", &Skill::Builtin, orm::Boolean().NotNull())
      .Column("Enabled", &Skill::Enabled, orm::Boolean().NotNull())
      .Column("Trust", &Skill::Trust, orm::Text(32))
      .Column("ScanScore", &Skill::ScanScore, orm::Integer().NotNull())
      .Column("ScanSeverity", &Skill::ScanSeverity, orm::Text(16))
      .Column("ScanRecommendation", &Skill::ScanRecommendation, orm::Text(32))
      .Column("ScanVersion", &Skill::ScanVersion, orm::Text(32))
      .Column("ScanDigest", &Skill::ScanDigest, orm::Text(64))
      .Column("ScanReportJSON", &Skill::ScanReportJSON, orm::Text())
      .Column("ScannedAt", &Skill::ScannedAt, orm::Timestamp())
      .Column("HasExecutableScripts", &Skill::HasExecutableScripts, orm::Boolean().NotNull())
      .Column("EnabledBy", &Skill::EnabledBy, orm::Text(64))
      .Column("EnabledAt", &Skill::EnabledAt, orm::Timestamp())
      .Column("OriginalBody", &Skill::OriginalBody, orm::Text())
      .Column("AdaptedBy", &Skill::AdaptedBy, orm::Text(64))
      .Column("AdaptedAt", &Skill::AdaptedAt, orm::Timestamp())
      .Column("Source", &Skill::Source, orm::Text())
      .Column("SourceRef", &Skill::SourceRef, orm::Text(64))
      .Column("License", &Skill::License, orm::Text(64))
      .Column("CreatedBy", &Skill::CreatedBy, orm::Text(64))
      .Column("CreatedAt", &Skill::CreatedAt, orm::Timestamp().CreatedAt())
      .Column("UpdatedAt", &Skill::UpdatedAt, orm::Timestamp().UpdatedAt());
  return t;
}

const orm::Table<SkillFile>& SkillFile::Schema() {
  static const auto t = orm::Table<SkillFile>("skill_files")
      .Column("ID", &SkillFile::ID, orm::Text(64).PrimaryKey())
      .Column("SkillID", &SkillFile::SkillID, orm::Text(64).NotNull().Index())
      .Column("Path", &SkillFile::Path, orm::Text(512).NotNull())
      .Column("Role", &SkillFile::Role, orm::Text(32).NotNull())
      .Column("Mode", &SkillFile::Mode, orm::Integer().NotNull())
      .Column("Bytes", &SkillFile::Bytes, orm::Integer().NotNull())
      .Column("Content", &SkillFile::Content, orm::Text())
      .Column("Blob", &SkillFile::Blob, orm::Blob())
      .Column("SourceURL", &SkillFile::SourceURL, orm::Text())
      .Column("CreatedAt", &SkillFile::CreatedAt, orm::Timestamp().CreatedAt());
  return t;
}

const orm::Table<AgentSkill>& AgentSkill::Schema() {
  static const auto t = orm::Table<AgentSkill>("agent_skills")
      .Column("AgentID", &AgentSkill::AgentID, orm::Text(64).PrimaryKey())
      .Column("SkillID", &AgentSkill::SkillID, orm::Text(64).PrimaryKey())
      .Column("CreatedAt", &AgentSkill::CreatedAt, orm::Timestamp().CreatedAt());
  return t;
}

const orm::Table<SkillScan>& SkillScan::Schema() {
  static const auto t = orm::Table<SkillScan>("skill_scans")
      .Column("ID", &SkillScan::ID, orm::Text(64).PrimaryKey())
      .Column("Digest", &SkillScan::Digest, orm::Text(64).NotNull().UniqueIndex("idx_skill_scan_key"))
      .Column("ScannerVersion", &SkillScan::ScannerVersion, orm::Text(64).NotNull().UniqueIndex("idx_skill_scan_key"))
      .Column("Score", &SkillScan::Score, orm::Integer().NotNull())
      .Column("Severity", &SkillScan::Severity, orm::Text(16))
      .Column("Recommendation", &SkillScan::Recommendation, orm::Text(32))
      .Column("HasExecutableScripts", &SkillScan::HasExecutableScripts, orm::Boolean().NotNull())
      .Column("ReportJSON", &SkillScan::ReportJSON, orm::Text())
      .Column("ScannedAt", &SkillScan::ScannedAt, orm::Timestamp());
  return t;
}

const orm::Table<PolicyRule>& PolicyRule::Schema() {
  static const auto t = orm::Table<PolicyRule>("policy_rules")
      .Column("ID", &PolicyRule::ID, orm::Text(64).PrimaryKey())
      .Column("OrgID", &PolicyRule::OrgID, orm::Text(64).NotNull().Index())
      .Column("Scope", &PolicyRule::Scope, orm::Text(64).NotNull())
      .Column("Name", &PolicyRule::Name, orm::Text(128))
      .Column("Priority", &PolicyRule::Priority, orm::Integer().NotNull())
      .Column("CelExpr", &PolicyRule::CelExpr, orm::Text().NotNull())
      .Column("Effect", &PolicyRule::Effect, orm::Text(16).NotNull())
      .Column("CreatedAt", &PolicyRule::CreatedAt, orm::Timestamp().CreatedAt())
      .Column("UpdatedAt", &PolicyRule::UpdatedAt, orm::Timestamp().UpdatedAt());
  return t;
}

const orm::Table<AuditEntry>& AuditEntry::Schema() {
  static const auto t = orm::Table<AuditEntry>("audit_entries")
      .Column("ID", &AuditEntry::ID, orm::Text(64).PrimaryKey())
      .Column("OrgID", &AuditEntry::OrgID, orm::Text(64).NotNull().Index())
      .Column("RunID", &AuditEntry::RunID, orm::Text(64).Index())
      .Column("StepRunID", &AuditEntry::StepRunID, orm::Text(64).Index())
      .Column("ActorKind", &AuditEntry::ActorKind, orm::Text(32).NotNull())
      .Column("ActorID", &AuditEntry::ActorID, orm::Text(64).NotNull())
      .Column("Tool", &AuditEntry::Tool, orm::Text(64).NotNull())
      .Column("TargetJSON", &AuditEntry::TargetJSON, orm::Text())
      .Column("Decision", &AuditEntry::Decision, orm::Text(16).NotNull())
      .Column("Reason", &AuditEntry::Reason, orm::Text())
      .Column("DecidedAt", &AuditEntry::DecidedAt, orm::Timestamp().NotNull())
      .Column("PassportID", &AuditEntry::PassportID, orm::Text(64).Index())
      .Column("Seq", &AuditEntry::Seq, orm::Integer().Index())
      .Column("PrevHash", &AuditEntry::PrevHash, orm::Text(64))
      .Column("Hash", &AuditEntry::Hash, orm::Text(64))
      .Column("Sig", &AuditEntry::Sig, orm::Text())
      .Column("CreatedAt", &AuditEntry::CreatedAt, orm::Timestamp().CreatedAt())
      .Column("UpdatedAt", &AuditEntry::UpdatedAt, orm::Timestamp().UpdatedAt());
  return t;
}

const orm::Table<Passport>& Passport::Schema() {
  static const auto t = orm::Table<Passport>("passports")
      .Column("ID", &Passport::ID, orm::Text(64).PrimaryKey())
      .Column("OrgID", &Passport::OrgID, orm::Text(64).NotNull().Index())
      .Column("OwnerID", &Passport::OwnerID, orm::Text(64))
      .Column("AgentID", &Passport::AgentID, orm::Text(64).NotNull().Index())
      .Column("AgentName", &Passport::AgentName, orm::Text(128))
      .Column("TaskID", &Passport::TaskID, orm::Text(64).Index())
      .Column("RunID", &Passport::RunID, orm::Text(64).Index())
      .Column("StepRunID", &Passport::StepRunID, orm::Text(64).Index())
      .Column("TaskTitle", &Passport::TaskTitle, orm::Text())
      .Column("Step", &Passport::Step, orm::Text())
      .Column("ParentID", &Passport::ParentID, orm::Text(64).Index())
      .Column("AskID", &Passport::AskID, orm::Text(64).Index())
      .Column("Kind", &Passport::Kind, orm::Text(16).NotNull().Default("'request'"))
      .Column("WantsJSON", &Passport::WantsJSON, orm::Text())
      .Column("ScopesJSON", &Passport::ScopesJSON, orm::Text())
      .Column("AllowedJSON", &Passport::AllowedJSON, orm::Text())
      .Column("Flag", &Passport::Flag, orm::Text())
      .Column("CapSteps", &Passport::CapSteps, orm::Integer().NotNull().Default("0"))
      .Column("CapTokens", &Passport::CapTokens, orm::Integer().NotNull().Default("0"))
      .Column("CapSpend", &Passport::CapSpend, orm::Real().NotNull().Default("0"))
      .Column("UsedSteps", &Passport::UsedSteps, orm::Integer().NotNull().Default("0"))
      .Column("UsedSpend", &Passport::UsedSpend, orm::Real().NotNull().Default("0"))
      .Column("Minutes", &Passport::Minutes, orm::Integer().NotNull().Default("10"))
      .Column("Status", &Passport::Status, orm::Text(16).NotNull().Index())
      .Column("Outcome", &Passport::Outcome, orm::Text())
      .Column("IssuedAt", &Passport::IssuedAt, orm::Timestamp())
      .Column("ExpiresAt", &Passport::ExpiresAt, orm::Timestamp())
      .Column("ClosedAt", &Passport::ClosedAt, orm::Timestamp())
      .Column("Sig", &Passport::Sig, orm::Text())
      .Column("CreatedAt", &Passport::CreatedAt, orm::Timestamp().CreatedAt())
      .Column("UpdatedAt", &Passport::UpdatedAt, orm::Timestamp().UpdatedAt());
  return t;
}

const orm::Table<MCPServer>& MCPServer::Schema() {
  static const auto t = orm::Table<MCPServer>("mcp_servers")
      .Column("ID", &MCPServer::ID, orm::Text(64).PrimaryKey())
      .Column("OrgID", &MCPServer::OrgID, orm::Text(64).NotNull().UniqueIndex("idx_mcp_server_org_name"))
      .Column("Name", &MCPServer::Name, orm::Text(64).NotNull().UniqueIndex("idx_mcp_server_org_name"))
      .Column("Label", &MCPServer::Label, orm::Text(255))
      .Column("URL", &MCPServer::URL, orm::Text().NotNull())
      .Column("HeadersJSON", &MCPServer::HeadersJSON, orm::Text())
      .Column("Enabled", &MCPServer::Enabled, orm::Boolean().NotNull())
      .Column("CreatedBy", &MCPServer::CreatedBy, orm::Text(64).NotNull())
      .Column("CreatedAt", &MCPServer::CreatedAt, orm::Timestamp().CreatedAt())
      .Column("UpdatedAt", &MCPServer::UpdatedAt, orm::Timestamp().UpdatedAt());
  return t;
}

const orm::Table<ManagerMessage>& ManagerMessage::Schema() {
  static const auto t = orm::Table<ManagerMessage>("manager_messages")
      .Column("ID", &ManagerMessage::ID, orm::Text(64).PrimaryKey())
      .Column("OrgID", &ManagerMessage::OrgID, orm::Text(64).NotNull().Index())
      .Column("UserID", &ManagerMessage::UserID, orm::Text(64).NotNull().Index())
      .Column("Role", &ManagerMessage::Role, orm::Text(16).NotNull())
      .Column("Text", &ManagerMessage::Text, orm::Text().NotNull())
      .Column("ResultJSON", &ManagerMessage::ResultJSON, orm::Text())
      .Column("TokensIn", &ManagerMessage::TokensIn, orm::Integer().NotNull().Default("0"))
      .Column("TokensOut", &ManagerMessage::TokensOut, orm::Integer().NotNull().Default("0"))
      .Column("CreatedAt", &ManagerMessage::CreatedAt, orm::Timestamp().CreatedAt());
  return t;
}

const orm::Table<AgentMessage>& AgentMessage::Schema() {
  static const auto t = orm::Table<AgentMessage>("agent_messages")
      .Column("ID", &AgentMessage::ID, orm::Text(64).PrimaryKey())
      .Column("OrgID", &AgentMessage::OrgID, orm::Text(64).NotNull().Index("idx_agent_msgs"))
      .Column("UserID", &AgentMessage::UserID, orm::Text(64).NotNull().Index("idx_agent_msgs"))
      .Column("AgentID", &AgentMessage::AgentID, orm::Text(64).NotNull().Index("idx_agent_msgs"))
      .Column("Role", &AgentMessage::Role, orm::Text(16))
      .Column("Text", &AgentMessage::Text, orm::Text().NotNull())
      .Column("CardID", &AgentMessage::CardID, orm::Text(64))
      .Column("Saved", &AgentMessage::Saved, orm::Text().Json("saved").OmitEmpty())
      .Column("TokensIn", &AgentMessage::TokensIn, orm::Integer().Default("0"))
      .Column("TokensOut", &AgentMessage::TokensOut, orm::Integer().Default("0"))
      .Column("CreatedAt", &AgentMessage::CreatedAt, orm::Timestamp().CreatedAt());
  return t;
}

const orm::Table<AgentAttachment>& AgentAttachment::Schema() {
  static const auto t = orm::Table<AgentAttachment>("agent_attachments")
      .Column("ID", &AgentAttachment::ID, orm::Text(64).PrimaryKey().Json("id"))
      .Column("OrgID", &AgentAttachment::OrgID, orm::Text(64).Index().NoJson())
      .Column("UserID", &AgentAttachment::UserID, orm::Text(64).NoJson())
      .Column("AgentID", &AgentAttachment::AgentID, orm::Text(64).Index().NoJson())
      .Column("MessageID", &AgentAttachment::MessageID, orm::Text(64).Index().Json("message_id"))
      .Column("Name", &AgentAttachment::Name, orm::Text(255).Json("name"))
      .Column("MimeType", &AgentAttachment::MimeType, orm::Text(128).Json("mime_type"))
      .Column("Kind", &AgentAttachment::Kind, orm::Text(16).Json("kind"))
      .Column("Bytes", &AgentAttachment::Bytes, orm::Integer().Json("bytes"))
      .Column("Data", &AgentAttachment::Data, orm::Blob().NoJson())
      .Column("ModelData", &AgentAttachment::ModelData, orm::Blob().NoJson())
      .Column("ModelMime", &AgentAttachment::ModelMime, orm::Text(64).NoJson())
      .Column("Text", &AgentAttachment::Text, orm::Text().NoJson())
      .Column("CreatedAt", &AgentAttachment::CreatedAt, orm::Timestamp().CreatedAt());
  return t;
}

const orm::Table<Channel>& Channel::Schema() {
  static const auto t = orm::Table<Channel>("channels")
      .Column("ID", &Channel::ID, orm::Text(64).PrimaryKey().Json("id"))
      .Column("OrgID", &Channel::OrgID, orm::Text(64).NotNull().Index().NoJson())
      .Column("UserID", &Channel::UserID, orm::Text(64).NotNull().Index().NoJson())
      .Column("Name", &Channel::Name, orm::Text(255).NotNull().Json("name"))
      .Column("Purpose", &Channel::Purpose, orm::Text().Json("purpose"))
      .Column("CreatedAt", &Channel::CreatedAt, orm::Timestamp().CreatedAt().Json("created_at"));
  return t;
}

const orm::Table<ChannelMember>& ChannelMember::Schema() {
  static const auto t = orm::Table<ChannelMember>("channel_members")
      .Column("ChannelID", &ChannelMember::ChannelID, orm::Text(64).PrimaryKey())
      .Column("AgentID", &ChannelMember::AgentID, orm::Text(64).PrimaryKey())
      .Column("Position", &ChannelMember::Position, orm::Integer().NotNull().Default("0"))
      .Column("CreatedAt", &ChannelMember::CreatedAt, orm::Timestamp().CreatedAt());
  return t;
}

const orm::Table<ChannelMessage>& ChannelMessage::Schema() {
  static const auto t = orm::Table<ChannelMessage>("channel_messages")
      .Column("ID", &ChannelMessage::ID, orm::Text(64).PrimaryKey().Json("id"))
      .Column("ChannelID", &ChannelMessage::ChannelID, orm::Text(64).NotNull().Index().Json("channel_id"))
      .Column("OrgID", &ChannelMessage::OrgID, orm::Text(64).NotNull().Index().NoJson())
      .Column("AgentID", &ChannelMessage::AgentID, orm::Text(64).Json("agent_id").OmitEmpty())
      .Column("Text", &ChannelMessage::Text, orm::Text().NotNull().Json("text"))
      .Column("Saved", &ChannelMessage::Saved, orm::Text().Json("saved").OmitEmpty())
      .Column("CardID", &ChannelMessage::CardID, orm::Text(64).Json("card_id").OmitEmpty())
      .Column("TokensIn", &ChannelMessage::TokensIn, orm::Integer().NotNull().Default("0").NoJson())
      .Column("TokensOut", &ChannelMessage::TokensOut, orm::Integer().NotNull().Default("0").NoJson())
      .Column("CreatedAt", &ChannelMessage::CreatedAt, orm::Timestamp().CreatedAt().Json("created_at"));
  return t;
}

const orm::Table<ManagerPermission>& ManagerPermission::Schema() {
  static const auto t = orm::Table<ManagerPermission>("manager_permissions")
      .Column("ID", &ManagerPermission::ID, orm::Text(64).PrimaryKey())
      .Column("OrgID", &ManagerPermission::OrgID, orm::Text(64).NotNull().Index())
      .Column("UserID", &ManagerPermission::UserID, orm::Text(64).NotNull().Index())
      .Column("Kind", &ManagerPermission::Kind, orm::Text(32).NotNull())
      .Column("Tool", &ManagerPermission::Tool, orm::Text(128).NotNull())
      .Column("ArgsJSON", &ManagerPermission::ArgsJSON, orm::Text())
      .Column("Title", &ManagerPermission::Title, orm::Text().NotNull())
      .Column("Detail", &ManagerPermission::Detail, orm::Text())
      .Column("CanAlways", &ManagerPermission::CanAlways, orm::Boolean().NotNull())
      .Column("ToolCallID", &ManagerPermission::ToolCallID, orm::Text(128))
      .Column("CallsJSON", &ManagerPermission::CallsJSON, orm::Text())
      .Column("MessagesJSON", &ManagerPermission::MessagesJSON, orm::Text())
      .Column("StepsJSON", &ManagerPermission::StepsJSON, orm::Text())
      .Column("Status", &ManagerPermission::Status, orm::Text(16).NotNull().Index())
      .Column("CreatedAt", &ManagerPermission::CreatedAt, orm::Timestamp().CreatedAt())
      .Column("AnsweredAt", &ManagerPermission::AnsweredAt, orm::Timestamp());
  return t;
}

const orm::Table<ChatCard>& ChatCard::Schema() {
  static const auto t = orm::Table<ChatCard>("chat_cards")
      .Column("ID", &ChatCard::ID, orm::Text(64).PrimaryKey())
      .Column("OrgID", &ChatCard::OrgID, orm::Text(64).NotNull().Index())
      .Column("UserID", &ChatCard::UserID, orm::Text(64).NotNull().Index())
      .Column("MessageID", &ChatCard::MessageID, orm::Text(64).NotNull().Index())
      .Column("SchemaVersion", &ChatCard::SchemaVersion, orm::Integer().NotNull().Default("1"))
      .Column("Type", &ChatCard::Type, orm::Text(64).NotNull())
      .Column("Status", &ChatCard::Status, orm::Text(32).NotNull())
      .Column("ContentVersion", &ChatCard::ContentVersion, orm::Integer().NotNull().Default("1"))
      .Column("Content", &ChatCard::Content, orm::Text())
      .Column("EntityRefs", &ChatCard::EntityRefs, orm::Text())
      .Column("ParentCardID", &ChatCard::ParentCardID, orm::Text(64).Index())
      .Column("CreatedAt", &ChatCard::CreatedAt, orm::Timestamp().CreatedAt())
      .Column("UpdatedAt", &ChatCard::UpdatedAt, orm::Timestamp().UpdatedAt());
  return t;
}

const orm::Table<ChatAction>& ChatAction::Schema() {
  static const auto t = orm::Table<ChatAction>("chat_actions")
      .Column("ID", &ChatAction::ID, orm::Text(64).PrimaryKey())
      .Column("OrgID", &ChatAction::OrgID, orm::Text(64).NotNull().Index().UniqueIndex("idx_chat_actions_org_key"))
      .Column("UserID", &ChatAction::UserID, orm::Text(64).NotNull().Index())
      .Column("CardID", &ChatAction::CardID, orm::Text(64).NotNull().Index())
      .Column("Kind", &ChatAction::Kind, orm::Text(64).NotNull())
      .Column("ExpectedVersion", &ChatAction::ExpectedVersion, orm::Integer().NotNull().Default("1"))
      .Column("Input", &ChatAction::Input, orm::Text())
      .Column("IdempotencyKey", &ChatAction::IdempotencyKey, orm::Text(128).NotNull().UniqueIndex("idx_chat_actions_org_key"))
      .Column("Status", &ChatAction::Status, orm::Text(32).NotNull())
      .Column("ActorName", &ChatAction::ActorName, orm::Text())
      .Column("ResultRefs", &ChatAction::ResultRefs, orm::Text())
      .Column("SafeError", &ChatAction::SafeError, orm::Text())
      .Column("CreatedAt", &ChatAction::CreatedAt, orm::Timestamp().CreatedAt().Index())
      .Column("UpdatedAt", &ChatAction::UpdatedAt, orm::Timestamp().UpdatedAt());
  return t;
}

const orm::Table<Drive>& Drive::Schema() {
  static const auto t = orm::Table<Drive>("drives")
      .Column("ID", &Drive::ID, orm::Text(64).PrimaryKey())
      .Column("OrgID", &Drive::OrgID, orm::Text(64).NotNull().Index())
      .Column("Name", &Drive::Name, orm::Text(255).NotNull())
      .Column("ParentID", &Drive::ParentID, orm::Text(64).Index())
      .Column("Slug", &Drive::Slug, orm::Text(255).Index())
      .Column("HostPath", &Drive::HostPath, orm::Text())
      .Column("ShareKind", &Drive::ShareKind, orm::Text(32))
      .Column("GitRoot", &Drive::GitRoot, orm::Text())
      .Column("WorkBranch", &Drive::WorkBranch, orm::Text(255))
      .Column("BaseRef", &Drive::BaseRef, orm::Text(64))
      .Column("BackupPath", &Drive::BackupPath, orm::Text())
      .Column("ShadowGitDir", &Drive::ShadowGitDir, orm::Text())
      .Column("OriginalCommit", &Drive::OriginalCommit, orm::Text(64))
      .Column("Scratch", &Drive::Scratch, orm::Boolean().NotNull())
      .Column("LockedByRunID", &Drive::LockedByRunID, orm::Text(64))
      .Column("CreatedAt", &Drive::CreatedAt, orm::Timestamp().CreatedAt())
      .Column("UpdatedAt", &Drive::UpdatedAt, orm::Timestamp().UpdatedAt());
  return t;
}

const orm::Table<DriveSync>& DriveSync::Schema() {
  static const auto t = orm::Table<DriveSync>("drive_syncs")
      .Column("RunID", &DriveSync::RunID, orm::Text(64).PrimaryKey())
      .Column("DriveID", &DriveSync::DriveID, orm::Text(64).Index())
      .Column("OrgID", &DriveSync::OrgID, orm::Text(64).Index())
      .Column("Files", &DriveSync::Files, orm::Integer())
      .Column("Bytes", &DriveSync::Bytes, orm::Integer())
      .Column("SyncedAt", &DriveSync::SyncedAt, orm::Timestamp());
  return t;
}

const orm::Table<CloudSync>& CloudSync::Schema() {
  static const auto t = orm::Table<CloudSync>("cloud_syncs")
      .Column("RunID", &CloudSync::RunID, orm::Text(64).PrimaryKey())
      .Column("OrgID", &CloudSync::OrgID, orm::Text(64).Index())
      .Column("SyncedAt", &CloudSync::SyncedAt, orm::Timestamp())
      .Column("AttemptedAt", &CloudSync::AttemptedAt, orm::Timestamp())
      .Column("Error", &CloudSync::Error, orm::Text())
      .Column("DriveAt", &CloudSync::DriveAt, orm::Timestamp());
  return t;
}

const orm::Table<CloudCommand>& CloudCommand::Schema() {
  static const auto t = orm::Table<CloudCommand>("cloud_commands")
      .Column("ID", &CloudCommand::ID, orm::Text(64).PrimaryKey())
      .Column("OrgID", &CloudCommand::OrgID, orm::Text(64).Index())
      .Column("UserID", &CloudCommand::UserID, orm::Text(64))
      .Column("RunID", &CloudCommand::RunID, orm::Text(64).Index())
      .Column("Method", &CloudCommand::Method, orm::Text(8))
      .Column("Path", &CloudCommand::Path, orm::Text())
      .Column("Body", &CloudCommand::Body, orm::Blob())
      .Column("Label", &CloudCommand::Label, orm::Text(32))
      .Column("CreatedAt", &CloudCommand::CreatedAt, orm::Timestamp().CreatedAt())
      .Column("Attempts", &CloudCommand::Attempts, orm::Integer())
      .Column("LastError", &CloudCommand::LastError, orm::Text());
  return t;
}

const orm::Table<DriveConflict>& DriveConflict::Schema() {
  static const auto t = orm::Table<DriveConflict>("drive_conflicts")
      .Column("RunID", &DriveConflict::RunID, orm::Text(64).PrimaryKey())
      .Column("OrgID", &DriveConflict::OrgID, orm::Text(64).Index())
      .Column("DriveID", &DriveConflict::DriveID, orm::Text(64).Index())
      .Column("StagePath", &DriveConflict::StagePath, orm::Text())
      .Column("RootPath", &DriveConflict::RootPath, orm::Text())
      .Column("PathsJSON", &DriveConflict::PathsJSON, orm::Text())
      .Column("Files", &DriveConflict::Files, orm::Integer())
      .Column("Bytes", &DriveConflict::Bytes, orm::Integer())
      .Column("Fingerprint", &DriveConflict::Fingerprint, orm::Text(64))
      .Column("Resolution", &DriveConflict::Resolution, orm::Text(16))
      .Column("CreatedAt", &DriveConflict::CreatedAt, orm::Timestamp().CreatedAt())
      .Column("ResolvedAt", &DriveConflict::ResolvedAt, orm::Timestamp());
  return t;
}

}  // namespace murvo::domain
