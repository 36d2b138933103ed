#include "internal/domain/migrate.hpp"

namespace murvo::domain {

const std::vector<const orm::TableDef*>& AllTables() {
  static const std::vector<const orm::TableDef*> all = {
      &WorkItem::Schema(),
      &StepSummary::Schema(),
      &Computer::Schema(),
      &Event::Schema(),
      &Task::Schema(),
      &Plan::Schema(),
      &Step::Schema(),
      &Run::Schema(),
      &StepRun::Schema(),
      &Artifact::Schema(),
      &Ask::Schema(),
      &Outbox::Schema(),
      &Project::Schema(),
      &Grant::Schema(),
      &Agent::Schema(),
      &TaskAgent::Schema(),
      &PolicyRule::Schema(),
      &AuditEntry::Schema(),
      &Passport::Schema(),
      &Directive::Schema(),
      &ManagerMessage::Schema(),
      &AgentMessage::Schema(),
      &AgentAttachment::Schema(),
      &Channel::Schema(),
      &ChannelMember::Schema(),
      &ChannelMessage::Schema(),
      &ManagerPermission::Schema(),
      &ChatCard::Schema(),
      &ChatAction::Schema(),
      &FriendlyName::Schema(),
      &MCPServer::Schema(),
      &Drive::Schema(),
      &DriveSync::Schema(),
      &CloudSync::Schema(),
      &CloudCommand::Schema(),
      &DriveConflict::Schema(),
      &Collectible::Schema(),
      &Setting::Schema(),
      &StepTodo::Schema(),
      &StepProposal::Schema(),
      &TaskSummary::Schema(),
      &TaskChatPost::Schema(),
      &Skill::Schema(),
      &SkillFile::Schema(),
      &AgentSkill::Schema(),
      &SkillScan::Schema(),
      &Checkpoint::Schema(),
      &CallLedger::Schema(),
      &RunEvent::Schema(),
  };
  return all;
}

base::Result<orm::MigrationReport> Migrate(const base::Context& ctx, orm::DB& db) {
  return db.Migrate(ctx, std::span<const orm::TableDef* const>(AllTables().data(), AllTables().size()));
}

}  // namespace murvo::domain
