#pragma once
// How the manager's commands and tools match what the person typed against
// stored text: literally ("%" and "_" are ordinary characters) and with one
// result on both databases.
#include <string>
#include <string_view>

#include "pkg/orm/orm.hpp"

namespace murvo::handlers {

// A condition that the column contains the next bound text, case-sensitive,
// with no pattern characters (instr on SQLite, strpos on PostgreSQL).
std::string containsClause(orm::Dialect d, std::string_view column);

}  // namespace murvo::handlers
