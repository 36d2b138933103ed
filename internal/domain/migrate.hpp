#pragma once
// The schema of the whole server: every record in the order start-up
// migrates them, and the repair that the general migration cannot do.
#include <memory>
#include <vector>

#include "internal/domain/records.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::domain {

// Every record's declaration, in migration order.
const std::vector<const orm::TableDef*>& AllTables();

// Brings every table up to its declaration (creates what is missing, alters
// what the database can, drops nothing). Safe at every start.
base::Result<orm::MigrationReport> Migrate(const base::Context& ctx, orm::DB& db);

// Finishes the move of settings to per-user keys on databases made before
// the user column: adds the column when missing, gives old connection rows
// ("gh_inst:", "g_conn:", "g_picked:") the organisation's only task creator,
// and makes (org_id, user_id, key) the primary key. Each step runs only when
// still needed, so it is safe at every start; no database: nothing to do.
base::Status MigrateSettingsUserID(const base::Context& ctx, orm::DB* db);

}  // namespace murvo::domain
