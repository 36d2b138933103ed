#include "internal/domain/migrate.hpp"

namespace murvo::domain {

const std::vector<const orm::TableDef*>& AllTables() {
  static const std::vector<const orm::TableDef*> all = {
      &WorkItem::Schema(),    &StepSummary::Schema(), &Computer::Schema(),     &Event::Schema(),
      &StepRun::Schema(),     &Artifact::Schema(),    &Outbox::Schema(),       &Project::Schema(),
      &Grant::Schema(),       &FriendlyName::Schema(), &Setting::Schema(),     &StepTodo::Schema(),
      &TaskSummary::Schema(), &TaskChatPost::Schema(), &Checkpoint::Schema(),  &CallLedger::Schema(),
      &RunEvent::Schema(),
  };
  return all;
}

base::Result<orm::MigrationReport> Migrate(const base::Context& ctx, orm::DB& db) {
  return db.Migrate(ctx, std::span<const orm::TableDef* const>(AllTables().data(), AllTables().size()));
}

}  // namespace murvo::domain
