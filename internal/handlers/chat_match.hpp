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

// The label a files card shows for a produced file: the URI's last element,
// or, when that is empty or only an identifier, its kind ("Pdf file") or
// "Produced file".
std::string fileLabel(std::string_view uri, std::string_view kind);

}  // namespace murvo::handlers
