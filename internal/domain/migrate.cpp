#include "internal/domain/migrate.hpp"
#include "pkg/base/errors.hpp"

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

namespace {

// The signed history of an organisation is one chain: no two signed entries
// may share a position, also when several server processes write to one
// database. Entries written without signing keys (seq 0) stay outside it.
constexpr const char* kAuditChainIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_audit_entries_org_seq_signed ON audit_entries (org_id, seq) WHERE seq > 0";

}  // namespace

base::Result<orm::MigrationReport> Migrate(const base::Context& ctx, orm::DB& db) {
  auto report = db.Migrate(ctx, std::span<const orm::TableDef* const>(AllTables().data(), AllTables().size()));
  if (!report) return report;
  // Two processes starting together may race to create it; the second try sees it made.
  auto made = db.Exec(ctx, kAuditChainIndex);
  if (!made) made = db.Exec(ctx, kAuditChainIndex);
  if (!made) return base::Fail(base::Wrap(made.error(), "audit chain index"));
  return report;
}

}  // namespace murvo::domain
