#pragma once
// A record's JSON text written straight into a buffer: the same bytes as
// ToJSON(rec).dump(-1, ' ', false, replace), without building the tree. For
// answers that list many records, where the tree's allocations dominate.
#include <string>
#include <string_view>

#include "pkg/orm/orm.hpp"

namespace murvo::orm {

// Appends s as a JSON string, as the JSON library writes it (non-ASCII kept,
// invalid UTF-8 replaced).
void AppendJSONString(std::string& out, std::string_view s);

// Appends the JSON text of the record rec of table t.
void AppendJSON(std::string& out, const TableDef& t, const void* rec);

template <Record T>
void AppendJSON(std::string& out, const T& rec) {
  AppendJSON(out, T::Schema(), &rec);
}

}  // namespace murvo::orm
