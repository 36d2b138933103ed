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

// Appends the JSON text of the record whose row is row (the table's columns
// in their order, as a select of the table reads them): the bytes that
// reading the row into a record and AppendJSON would give, or the same
// error. Strings, times and JSON texts that are already in the form the
// record would be written in are copied from the row without being read
// into one; scratch, a record of the table kept from row to row, takes the
// rest. For listings, where reading each row into a record costs more than
// the row.
Status AppendJSONRow(std::string& out, const TableDef& t, RowView row, void* scratch);

// Each record of t that the clause yields ("WHERE ... ORDER BY ..."), in
// order: fn gets its row and its JSON text (AppendJSONRow; the text's
// buffer is reused for the next record).
Status SelectJSON(Executor& ex, const Context& ctx, const TableDef& t, std::string_view clause, const Params& params,
                  void* scratch, const std::function<Status(RowView, std::string_view)>& fn);
template <Record T>
Status SelectJSON(Executor& ex, const Context& ctx, std::string_view clause, const Params& params,
                  const std::function<Status(RowView, std::string_view)>& fn) {
  T scratch;
  return SelectJSON(ex, ctx, T::Schema(), clause, params, &scratch, fn);
}

// Where column of t stands in its rows.
size_t ColumnIndex(const TableDef& t, std::string_view column);

}  // namespace murvo::orm
