#pragma once
// The records migrated at every start, in their fixed order.
#include <vector>

#include "pkg/orm/orm.hpp"

namespace murvo::server {

std::vector<const orm::TableDef*> ServerRecords();

}  // namespace murvo::server
