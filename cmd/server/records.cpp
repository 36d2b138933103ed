#include "cmd/server/records.hpp"

#include "internal/domain/migrate.hpp"

namespace murvo::server {

// Every stored record, in the migration order (internal/domain).
std::vector<const orm::TableDef*> ServerRecords() { return domain::AllTables(); }

}  // namespace murvo::server
