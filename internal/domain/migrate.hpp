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

}  // namespace murvo::domain
