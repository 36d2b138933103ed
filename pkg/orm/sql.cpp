// SQL built from declarations: record writes and reads, schema questions and
// the migration. Only declared names reach the SQL text; values are bound.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::orm {

namespace {

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. For "é",
// stored as C3 A9, C3 is counted and A9 is not, so the answer is 1. Invalid UTF-8 is not reported;
// its bytes are counted by the same test.
size_t CountRunes(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n++;
  }
  return n;
}

// Compares in characters, the unit PostgreSQL's varchar(n) uses. SQLite columns are declared as
// plain text, so there this check is what holds the limit. A size of zero or less means no limit,
// and a value that holds no string, such as a null, passes.
Status CheckLength(const TableDef& t, const ColumnDef& c, const Value& v) {
  if (c.type != Type::Text || c.size <= 0) return {};
  const auto* s = std::get_if<std::string>(&v.get());
  if (!s) return {};
  size_t n = CountRunes(*s);
  if (n <= static_cast<size_t>(c.size)) return {};
  return std::unexpected(base::Error::Wrap(
      fmt::format("value too long for column {}.{} ({} > {} characters)", t.name(), c.name, n, c.size), ErrTooLong));
}

base::Time Now(const Executor& ex) { return StoredTime(ex.Now()); }

// Fills the creation and update times that are still zero; a time the caller has set is kept. This
// writes into the caller's record, so the record shows what the row will hold.
void StampInsert(const Executor& ex, const TableDef& t, void* rec) {
  base::Time now;
  for (const auto& c : t.columns()) {
    if ((c.auto_create || c.auto_update) && c.is_zero(rec)) {
      // The clock is read at most once per record, so a new row's creation and update times are
      // equal.
      if (now.IsZero()) now = Now(ex);
      (void)c.set_text(rec, FormatTimestamp(now));
    }
  }
}

struct InsertParts {
  std::string sql;
  Params params;
  // The auto-increment column left out of the INSERT, or null when the record brought its own key
  // or the table has no such column. RunInsert takes it as the sign to read the key back.
  const ColumnDef* returning = nullptr;
};

// Builds the statement up to the closing bracket of VALUES. The ON CONFLICT part is left to the
// callers and RETURNING to RunInsert. The time stamps must be set first, because the values are
// read from the record column by column below.
Result<InsertParts> BuildInsert(const Executor& ex, const TableDef& t, void* rec) {
  StampInsert(ex, t, rec);
  InsertParts p;
  std::string cols, vals;
  for (const auto& c : t.columns()) {
    // A zero key means the database picks one, so the column stays out of the list. With id 0 and
    // name "a" the statement names only the name column; with id 7 it names both, and 7 is written
    // as given.
    if (c.auto_increment && c.is_zero(rec)) {
      p.returning = &c;
      continue;
    }
    Value v = c.get(rec);
    auto st = CheckLength(t, c, v);
    if (!st) return std::unexpected(st.error());
    if (!cols.empty()) {
      cols += ", ";
      vals += ", ";
    }
    cols += QuoteIdent(c.name);
    vals += "?";
    // Pushed in the same step as its "?", which keeps the parameters in the order of the
    // placeholders.
    p.params.push_back(std::move(v));
  }
  p.sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", QuoteIdent(t.name()), cols, vals);
  return p;
}

// Runs an insert; with an auto-increment key the key comes back through
// RETURNING. Answers whether a row was written.
Result<bool> RunInsert(Executor& ex, const Context& ctx, const TableDef& t, void* rec, InsertParts& p) {
  if (p.returning) {
    // RETURNING has to be the last clause, so a caller adds its ON CONFLICT text to p.sql before
    // calling here.
    p.sql += " RETURNING " + QuoteIdent(p.returning->name);
    auto rows = ex.QueryText(ctx, p.sql, p.params, 1);
    if (!rows) return std::unexpected(rows.error());
    // No row comes back when ON CONFLICT DO NOTHING skipped the insert. The record's key then
    // stays zero.
    if (rows->empty()) return false;
    auto st = p.returning->set_text(rec, (*rows)[0][0]);
    if (!st) return base::Failf("{}.{}: {}", t.name(), p.returning->name, st.error().What());
    return true;
  }
  auto n = ex.Exec(ctx, p.sql, p.params);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// Column names cannot be bound as parameters and end up in the SQL text, so each must be one the
// table declares. The first unknown name is an error; on success the list comes back unchanged.
Result<std::vector<std::string>> CheckColumns(const TableDef& t, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (!t.Find(n)) return base::Failf("orm: table {} has no column {}", t.name(), base::Quote(n));
  }
  return names;
}

std::string JoinIdents(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += QuoteIdent(n);
  }
  return out;
}

}  // namespace

namespace detail {

Status InsertRecord(Executor& ex, const Context& ctx, const TableDef& t, void* rec) {
  auto p = BuildInsert(ex, t, rec);
  if (!p) return std::unexpected(p.error());
  auto r = RunInsert(ex, ctx, t, rec, *p);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Answers true when the row was written and false when a conflict made the database skip it. DO
// NOTHING names no conflict target, so a clash on any unique index or key counts, not just the
// primary key.
Result<bool> InsertOrIgnoreRecord(Executor& ex, const Context& ctx, const TableDef& t, void* rec) {
  auto p = BuildInsert(ex, t, rec);
  if (!p) return std::unexpected(p.error());
  p->sql += " ON CONFLICT DO NOTHING";
  return RunInsert(ex, ctx, t, rec, *p);
}

// Inserts the record or, when a row with the same conflict columns exists, overwrites that row's
// update columns. Without options the conflict columns are the primary key and the update columns
// are worked out from the declaration.
Status UpsertRecord(Executor& ex, const Context& ctx, const TableDef& t, void* rec, const UpsertOptions& o) {
  std::vector<std::string> conflict = o.conflict;
  if (conflict.empty()) {
    for (const auto* c : t.PrimaryKey()) conflict.push_back(c->name);
  }
  if (conflict.empty()) return base::Failf("orm: table {} has no key to upsert on", t.name());
  if (auto r = CheckColumns(t, conflict); !r) return std::unexpected(r.error());
  std::vector<std::string> update = o.update;
  if (update.empty()) {
    for (const auto& c : t.columns()) {
      // The creation time and the generated key belong to the row that is already there, so an
      // upsert leaves them alone by default. A caller that names its own update list decides for
      // itself.
      if (c.auto_create || c.auto_increment) continue;
      if (std::find(conflict.begin(), conflict.end(), c.name) != conflict.end()) continue;
      update.push_back(c.name);
    }
  }
  if (auto r = CheckColumns(t, update); !r) return std::unexpected(r.error());
  // An upsert is also an update: UpdatedAt moves.
  for (const auto& c : t.columns()) {
    if (c.auto_update) (void)c.set_text(rec, FormatTimestamp(Now(ex)));
  }
  auto p = BuildInsert(ex, t, rec);
  if (!p) return std::unexpected(p.error());
  p->sql += " ON CONFLICT (" + JoinIdents(conflict) + ")";
  // Nothing is left to overwrite, for example in a table made up of its key columns only. DO
  // UPDATE SET with an empty list would be a syntax error, so an existing row is kept as it is.
  if (update.empty()) {
    p->sql += " DO NOTHING";
  } else {
    std::string set;
    for (const auto& u : update) {
      if (!set.empty()) set += ", ";
      // "excluded" is the row the INSERT proposed, so the new value is taken from there and needs
      // no second parameter.
      set += QuoteIdent(u) + " = excluded." + QuoteIdent(u);
    }
    p->sql += " DO UPDATE SET " + set;
  }
  auto r = RunInsert(ex, ctx, t, rec, *p);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Writes the condition to clause and answers the parameters for it. The key values must come in
// the order of t.PrimaryKey(): for a key of a and b the clause is WHERE a = ? AND b = ?. On an
// error clause is left untouched.
Result<Params> PrimaryKeyClause(const TableDef& t, const Params& key, std::string& clause) {
  auto pk = t.PrimaryKey();
  if (pk.empty()) return base::Failf("orm: table {} has no primary key", t.name());
  if (pk.size() != key.size()) {
    return base::Failf("orm: table {} has a key of {} columns, got {} values", t.name(), pk.size(), key.size());
  }
  clause = "WHERE ";
  for (size_t i = 0; i < pk.size(); i++) {
    if (i) clause += " AND ";
    clause += QuoteIdent(pk[i]->name) + " = ?";
  }
  return key;
}

// Writes the whole record to the row with its key and answers the number of rows changed, so 0
// means no such row. The key columns serve only as the condition, and the creation time is left as
// stored.
Result<int64_t> UpdateRecord(Executor& ex, const Context& ctx, const TableDef& t, void* rec) {
  auto pk = t.PrimaryKey();
  if (pk.empty()) return base::Failf("orm: table {} has no primary key", t.name());
  std::string set;
  Params params;
  for (const auto& c : t.columns()) {
    if (c.primary || c.auto_create) continue;
    // Must come before c.get below, which reads the new time from the record. Unlike on an insert,
    // a time already in the record is replaced.
    if (c.auto_update) (void)c.set_text(rec, FormatTimestamp(Now(ex)));
    Value v = c.get(rec);
    auto st = CheckLength(t, c, v);
    if (!st) return std::unexpected(st.error());
    if (!set.empty()) set += ", ";
    set += QuoteIdent(c.name) + " = ?";
    params.push_back(std::move(v));
  }
  // A table with nothing but key and creation columns has nothing to set; no statement is sent.
  if (set.empty()) return int64_t{0};
  std::string where;
  for (const auto* c : pk) {
    where += where.empty() ? " WHERE " : " AND ";
    where += QuoteIdent(c->name) + " = ?";
    // The key values follow all the SET values, as their placeholders do in the finished
    // statement.
    params.push_back(c->get(rec));
  }
  return ex.Exec(ctx, fmt::format("UPDATE {} SET {}{}", QuoteIdent(t.name()), set, where), params);
}

// Sets just the assigned columns in the rows the clause picks. Assigning name = "x" with the
// clause WHERE id = ? and the parameter 7 sets name and the update time, and binds "x", the
// current time and 7 in that order. An empty clause reaches every row of the table.
Result<int64_t> UpdateColumns(Executor& ex, const Context& ctx, const TableDef& t, const Assignments& assign,
                              std::string_view clause, const Params& params) {
  if (assign.empty()) return base::Failf("orm: update of {} names no column", t.name());
  std::string set;
  Params all;
  bool has_updated = false;
  for (const auto& [name, v] : assign) {
    const ColumnDef* c = t.Find(name);
    if (!c) return base::Failf("orm: table {} has no column {}", t.name(), base::Quote(name));
    // An update time the caller assigns wins; naming the column twice in one SET would be refused
    // by the database.
    if (c->auto_update) has_updated = true;
    auto st = CheckLength(t, *c, v);
    if (!st) return std::unexpected(st.error());
    if (!set.empty()) set += ", ";
    set += QuoteIdent(name) + " = ?";
    all.push_back(v);
  }
  if (!has_updated) {
    for (const auto& c : t.columns()) {
      if (c.auto_update) {
        // The comma needs no test, since the check for an empty assign at the top means set
        // already holds a column.
        set += ", " + QuoteIdent(c.name) + " = ?";
        all.push_back(Now(ex));
      }
    }
  }
  for (const auto& p : params) all.push_back(p);
  std::string sql = fmt::format("UPDATE {} SET {}", QuoteIdent(t.name()), set);
  if (!clause.empty()) sql += " " + std::string(clause);
  return ex.Exec(ctx, sql, all);
}

Result<int64_t> DeleteWhere(Executor& ex, const Context& ctx, const TableDef& t, std::string_view clause,
                            const Params& params) {
  // A forgotten clause would empty the table, so a blank one is refused, spaces included. A caller
  // that means every row has to spell out a condition that holds for all.
  if (base::TrimSpace(clause).empty()) return base::Failf("orm: delete from {} without a condition", t.name());
  return ex.Exec(ctx, fmt::format("DELETE FROM {} {}", QuoteIdent(t.name()), clause), params);
}

// Names the columns in declaration order instead of using *. SelectRecords matches result columns
// to the declaration by position, and a migrated table can hold its columns in another order or
// have extra ones.
std::string SelectSQL(const TableDef& t, std::string_view clause) {
  std::string cols;
  for (const auto& c : t.columns()) {
    if (!cols.empty()) cols += ", ";
    cols += QuoteIdent(c.name);
  }
  std::string sql = fmt::format("SELECT {} FROM {}", cols, QuoteIdent(t.name()));
  if (!clause.empty()) sql += " " + std::string(clause);
  return sql;
}

Status SelectRecords(Executor& ex, const Context& ctx, const TableDef& t, std::string_view clause,
                     const Params& params, const std::function<void*()>& add) {
  const std::string sql = SelectSQL(t, clause);
  // Each row goes from the driver's buffers into its record: no row copies.
  return ex.QueryRows(ctx, sql, params, t.columns().size(), [&](RowView r) -> Status {
    // The record is made before its columns are converted, so when set_text fails the last record
    // handed out by add is only partly filled. Callers should not use the records after an error.
    void* rec = add();
    for (size_t i = 0; i < t.columns().size(); i++) {
      const auto& c = t.columns()[i];
      auto st = c.set_text(rec, r[i]);
      if (!st) return base::Failf("{}.{}: {}", t.name(), c.name, st.error().What());
    }
    return {};
  });
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Schema questions.

Result<std::vector<TextRow>> Executor::QueryText(const Context& ctx, std::string_view sql, const Params& params,
                                                 size_t ncols) {
  std::vector<TextRow> rows;
  auto st = QueryRows(ctx, sql, params, ncols, [&](RowView r) -> Status {
    auto& row = rows.emplace_back(r.size());
    for (size_t i = 0; i < r.size(); i++) {
      // A null column stays an empty optional, which keeps it apart from an empty text. The text
      // is copied into the row here, so the rows outlive the query.
      if (r[i]) row[i].emplace(*r[i]);
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return rows;
}

// On PostgreSQL only the current schema is searched, so a table of the same name in another schema
// does not count. HasColumn and HasIndex keep to the same rule.
Result<bool> Executor::HasTable(const Context& ctx, std::string_view table) {
  auto n = dialect() == Dialect::SQLite
               ? ScanValue<int64_t>(ctx, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                                    {table})
               : ScanValue<int64_t>(ctx,
                                    "SELECT count(*) FROM information_schema.tables "
                                    "WHERE table_schema = current_schema() AND table_name = ?",
                                    {table});
  if (!n) return std::unexpected(n.error());
  return n->value_or(0) > 0;
}

Result<bool> Executor::HasColumn(const Context& ctx, std::string_view table, std::string_view column) {
  auto n = dialect() == Dialect::SQLite
               ? ScanValue<int64_t>(ctx, "SELECT count(*) FROM pragma_table_info(?) WHERE name = ?", {table, column})
               : ScanValue<int64_t>(ctx,
                                    "SELECT count(*) FROM information_schema.columns "
                                    "WHERE table_schema = current_schema() AND table_name = ? AND column_name = ?",
                                    {table, column});
  if (!n) return std::unexpected(n.error());
  return n->value_or(0) > 0;
}

Result<bool> Executor::HasIndex(const Context& ctx, std::string_view index) {
  auto n = dialect() == Dialect::SQLite
               ? ScanValue<int64_t>(ctx, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?",
                                    {index})
               : ScanValue<int64_t>(
                     ctx, "SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() AND indexname = ?",
                     {index});
  if (!n) return std::unexpected(n.error());
  return n->value_or(0) > 0;
}

// ---------------------------------------------------------------------------
// Migration.

namespace {

// The type used when a column is created. Sizes are dropped on SQLite, which does not enforce
// them. A change to the PostgreSQL half must be matched in PGInfoType, or AlterPostgres will see a
// difference on each run.
std::string SQLType(Dialect d, const ColumnDef& c) {
  if (d == Dialect::SQLite) {
    switch (c.type) {
      case Type::Text: return "text";
      case Type::Integer: return "integer";
      case Type::Boolean: return "numeric";
      case Type::Real: return "real";
      case Type::Timestamp: return "datetime";
      case Type::Blob: return "blob";
    }
  }
  switch (c.type) {
    case Type::Text: return c.size > 0 ? fmt::format("varchar({})", c.size) : "text";
    // bigserial is bigint with a sequence as its default, which is where the keys that BuildInsert
    // leaves out come from.
    case Type::Integer: return c.auto_increment ? "bigserial" : "bigint";
    case Type::Boolean: return "boolean";
    case Type::Real: return "double precision";
    case Type::Timestamp: return "timestamptz";
    case Type::Blob: return "bytea";
  }
  return "text";
}

// information_schema's data_type and length for the declared type.
std::pair<std::string, int> PGInfoType(const ColumnDef& c) {
  switch (c.type) {
    case Type::Text: return c.size > 0 ? std::pair<std::string, int>{"character varying", c.size}
                                       : std::pair<std::string, int>{"text", 0};
    // An auto-increment column is also reported as plain bigint, because bigserial is only a
    // shorthand at creation. The length 0 for types without one matches the COALESCE in the
    // catalog queries.
    case Type::Integer: return {"bigint", 0};
    case Type::Boolean: return {"boolean", 0};
    case Type::Real: return {"double precision", 0};
    case Type::Timestamp: return {"timestamp with time zone", 0};
    case Type::Blob: return {"bytea", 0};
  }
  return {"text", 0};
}

// The default for a NOT NULL column added to a table that may hold rows. It is SQL text, quotes
// included, and goes into the statement as it stands.
std::string ZeroDefault(Dialect d, const ColumnDef& c) {
  switch (c.type) {
    case Type::Text: return "''";
    case Type::Integer: return "0";
    case Type::Boolean: return d == Dialect::SQLite ? "0" : "false";
    case Type::Real: return "0";
    case Type::Timestamp: return "'" + FormatTimestamp(base::Time()) + "'";
    case Type::Blob: return "''";
  }
  return "''";
}

// The column's part of a CREATE TABLE or, with adding set, of an ALTER TABLE ... ADD COLUMN. A
// declared default is used in both cases; the zero default comes in only when adding.
std::string ColumnSQL(Dialect d, const ColumnDef& c, bool adding) {
  std::string s = QuoteIdent(c.name) + " ";
  // SQLite accepts AUTOINCREMENT only right after integer PRIMARY KEY in the column itself. The
  // key is thus declared here, and Create must not declare it a second time.
  if (d == Dialect::SQLite && c.auto_increment) return s + "integer PRIMARY KEY AUTOINCREMENT";
  s += SQLType(d, c);
  if (c.not_null) s += " NOT NULL";
  if (!c.default_sql.empty()) {
    s += " DEFAULT " + c.default_sql;
  } else if (adding && c.not_null && !c.auto_increment) {
    // Rows already in the table need a value for the new column.
    s += " DEFAULT " + ZeroDefault(d, c);
  }
  return s;
}

// A column as PostgreSQL's information_schema describes it: name, data type,
// length, "YES" when nullable, default.
using PGColumn = std::tuple<std::string, std::string, int64_t, std::string, std::optional<std::string>>;

// The schema's tables, their columns and its indexes, read in a few
// statements for a migration of many tables instead of a few per table.
struct Catalog {
  std::set<std::string, std::less<>> tables, indexes;
  std::map<std::string, std::vector<std::string>, std::less<>> columns;  // SQLite
  std::map<std::string, std::vector<PGColumn>, std::less<>> pgColumns;   // PostgreSQL

  static Result<Catalog> Read(Tx& tx, const Context& ctx) {
    Catalog c;
    if (tx.dialect() == Dialect::SQLite) {
      auto objects = tx.Scan<std::string, std::string>(
          ctx, "SELECT type, name FROM sqlite_master WHERE type IN ('table', 'index')");
      if (!objects) return std::unexpected(objects.error());
      for (auto& [type, name] : *objects) (type == "table" ? c.tables : c.indexes).insert(std::move(name));
      auto cols = tx.Scan<std::string, std::string>(
          ctx, "SELECT m.name, p.name FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table'");
      if (!cols) return std::unexpected(cols.error());
      for (auto& [table, col] : *cols) c.columns[table].push_back(std::move(col));
      return c;
    }
    auto tables = tx.ScanColumn<std::string>(
        ctx, "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()");
    if (!tables) return std::unexpected(tables.error());
    c.tables.insert(tables->begin(), tables->end());
    auto indexes =
        tx.ScanColumn<std::string>(ctx, "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema()");
    if (!indexes) return std::unexpected(indexes.error());
    c.indexes.insert(indexes->begin(), indexes->end());
    auto cols = tx.Scan<std::string, std::string, std::string, int64_t, std::string, std::optional<std::string>>(
        ctx,
        "SELECT table_name, column_name, data_type, COALESCE(character_maximum_length, 0), is_nullable, "
        "column_default FROM information_schema.columns WHERE table_schema = current_schema()");
    if (!cols) return std::unexpected(cols.error());
    for (auto& [table, name, type, len, nullable, def] : *cols) {
      c.pgColumns[table].emplace_back(std::move(name), std::move(type), len, std::move(nullable), std::move(def));
    }
    return c;
  }
};

// Brings one table at a time to its declared shape inside the caller's transaction, and leaves the
// commit to the caller. Tables, columns and indexes that are no longer declared stay in place.
class Migrator {
 public:
  // With a catalog, what is in place is looked up there (and what the
  // migration makes is added to it) rather than asked of the database.
  Migrator(Tx& tx, const Context& ctx, MigrationReport& report, Catalog* catalog = nullptr)
      : tx_(tx), ctx_(ctx), report_(report), catalog_(catalog) {}

  Status Table(const TableDef& t) {
    auto has = catalog_ ? Result<bool>(catalog_->tables.contains(t.name())) : tx_.HasTable(ctx_, t.name());
    if (!has) return std::unexpected(has.error());
    if (!*has) {
      auto st = Create(t);
      if (!st) return st;
      if (catalog_) catalog_->tables.insert(t.name());
    } else {
      auto st = tx_.dialect() == Dialect::SQLite ? AlterSQLite(t) : AlterPostgres(t);
      if (!st) return st;
    }
    // Indexes come after the columns, since an index may cover a column that was added just now.
    // They are matched by name alone: one whose columns or uniqueness changed under the same name
    // is not rebuilt.
    for (const auto& ix : t.indexes()) {
      auto hi = catalog_ ? Result<bool>(catalog_->indexes.contains(ix.name)) : tx_.HasIndex(ctx_, ix.name);
      if (!hi) return std::unexpected(hi.error());
      if (*hi) continue;
      auto st = Run(fmt::format("CREATE {}INDEX {} ON {} ({})", ix.unique ? "UNIQUE " : "", QuoteIdent(ix.name),
                                QuoteIdent(t.name()), JoinIdents(ix.columns)));
      if (!st) return st;
      if (catalog_) catalog_->indexes.insert(ix.name);
    }
    return {};
  }

 private:
  Status Run(const std::string& sql) {
    auto r = tx_.Exec(ctx_, sql);
    if (!r) return std::unexpected(r.error());
    // Recorded only once the statement has succeeded, so the report lists what was run, in order.
    report_.changes.push_back(sql);
    return {};
  }

  Status Create(const TableDef& t) {
    Dialect d = tx_.dialect();
    std::string body;
    bool inline_key = false;
    for (const auto& c : t.columns()) {
      if (!body.empty()) body += ", ";
      body += ColumnSQL(d, c, false);
      if (d == Dialect::SQLite && c.auto_increment) inline_key = true;
    }
    auto pk = t.PrimaryKey();
    // A key of several columns, or one without auto-increment, is declared at the end of the
    // table. On PostgreSQL this holds for bigserial keys too, as bigserial by itself makes no
    // primary key.
    if (!pk.empty() && !inline_key) {
      std::vector<std::string> names;
      for (const auto* c : pk) names.push_back(c->name);
      body += ", PRIMARY KEY (" + JoinIdents(names) + ")";
    }
    return Run(fmt::format("CREATE TABLE {} ({})", QuoteIdent(t.name()), body));
  }

  Status AlterSQLite(const TableDef& t) {
    auto have = catalog_ ? Result<std::vector<std::string>>(catalog_->columns[t.name()])
                         : tx_.ScanColumn<std::string>(ctx_, "SELECT name FROM pragma_table_info(?)", {t.name()});
    if (!have) return std::unexpected(have.error());
    for (const auto& c : t.columns()) {
      if (std::find(have->begin(), have->end(), c.name) != have->end()) continue;
      // SQLite keeps the type of an existing column as an affinity only and
      // cannot change it in place; new columns are added.
      auto st = Run(fmt::format("ALTER TABLE {} ADD COLUMN {}", QuoteIdent(t.name()),
                                ColumnSQL(Dialect::SQLite, c, true)));
      if (!st) return st;
    }
    return {};
  }

  // Adds missing columns and then compares type, length, nullability and default of those in
  // place. Only differences lead to a statement, so a table already in shape costs no ALTER.
  Status AlterPostgres(const TableDef& t) {
    auto have = catalog_ ? Result<std::vector<PGColumn>>(catalog_->pgColumns[t.name()])
                         : tx_.Scan<std::string, std::string, int64_t, std::string, std::optional<std::string>>(
                               ctx_,
                               "SELECT column_name, data_type, COALESCE(character_maximum_length, 0), is_nullable, "
                               "column_default FROM information_schema.columns WHERE table_schema = current_schema() "
                               "AND table_name = ?",
                               {t.name()});
    if (!have) return std::unexpected(have.error());
    std::string tn = QuoteIdent(t.name());
    for (const auto& c : t.columns()) {
      auto it = std::find_if(have->begin(), have->end(), [&](const auto& r) { return std::get<0>(r) == c.name; });
      if (it == have->end()) {
        auto st = Run(fmt::format("ALTER TABLE {} ADD COLUMN {}", tn, ColumnSQL(Dialect::Postgres, c, true)));
        if (!st) return st;
        continue;
      }
      const auto& [name, data_type, len, is_nullable, def] = *it;
      auto [want_type, want_len] = PGInfoType(c);
      std::string cn = QuoteIdent(c.name);
      // Say a column was declared with size 32 and now has 64: the type name "character varying"
      // agrees but 32 and 64 differ, so the column is altered to varchar(64).
      if (data_type != want_type || len != want_len) {
        std::string ty = SQLType(Dialect::Postgres, c);
        // bigserial is not a real type and PostgreSQL takes it only when a column is made, not in
        // ALTER COLUMN TYPE or a cast.
        if (ty == "bigserial") ty = "bigint";
        auto st = Run(fmt::format("ALTER TABLE {} ALTER COLUMN {} TYPE {} USING {}::{}", tn, cn, ty, cn, ty));
        if (!st) return st;
      }
      bool nullable_now = is_nullable == "YES";
      // SET NOT NULL fails when a row holds a null in this column, and that failure ends the
      // migration of the table.
      if (c.not_null && nullable_now) {
        auto st = Run(fmt::format("ALTER TABLE {} ALTER COLUMN {} SET NOT NULL", tn, cn));
        if (!st) return st;
      } else if (!c.not_null && !c.primary && !nullable_now) {
        auto st = Run(fmt::format("ALTER TABLE {} ALTER COLUMN {} DROP NOT NULL", tn, cn));
        if (!st) return st;
      }
      // Set only where the column has no default at all. A default that differs from the declared
      // one is kept, as is one that is no longer declared.
      if (!c.default_sql.empty() && !def) {
        auto st = Run(fmt::format("ALTER TABLE {} ALTER COLUMN {} SET DEFAULT {}", tn, cn, c.default_sql));
        if (!st) return st;
      }
    }
    return {};
  }

  Tx& tx_;
  const Context& ctx_;
  MigrationReport& report_;
  Catalog* catalog_;
};

// Serialises migrations of several processes sharing one PostgreSQL database.
constexpr int64_t kMigrationLock = 0x6d7572766f;

}  // namespace

namespace {

Result<MigrationReport> MigrateTogether(DB& db, const Context& ctx, std::span<const TableDef* const> tables) {
  auto tx = db.Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  if (db.dialect() == Dialect::Postgres) {
    // Waits until no other process holds the lock. It is taken before the catalog is read, so that
    // the catalog shows what the other process has committed. PostgreSQL frees it when the
    // transaction ends, by commit or rollback.
    auto l = tx->Exec(ctx, "SELECT pg_advisory_xact_lock(?)", {kMigrationLock});
    if (!l) return std::unexpected(l.error());
  }
  auto catalog = Catalog::Read(*tx, ctx);
  if (!catalog) return std::unexpected(catalog.error());
  MigrationReport report;
  Migrator m(*tx, ctx, report, &*catalog);
  for (const TableDef* t : tables) {
    auto st = m.Table(*t);
    if (!st) return std::unexpected(st.error());  // the Tx rolls back as it leaves
  }
  auto c = tx->Commit();
  if (!c) return std::unexpected(c.error());
  return report;
}

// Runs each table in its own transaction, taking the lock anew each time. No catalog is passed, so
// the Migrator asks the database about each table, index and column set.
Result<MigrationReport> MigrateEach(DB& db, const Context& ctx, std::span<const TableDef* const> tables) {
  MigrationReport report;
  for (const TableDef* t : tables) {
    auto tx = db.Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    if (db.dialect() == Dialect::Postgres) {
      auto l = tx->Exec(ctx, "SELECT pg_advisory_xact_lock(?)", {kMigrationLock});
      if (!l) return std::unexpected(l.error());
    }
    MigrationReport part;
    Migrator m(*tx, ctx, part);
    auto st = m.Table(*t);
    if (!st) return base::Failf("migrate {}: {}", t->name(), st.error().What());
    auto c = tx->Commit();
    if (!c) return base::Failf("migrate {}: {}", t->name(), c.error().What());
    // Taken over only after the commit, so the report never lists changes that were rolled back.
    // On a failure the caller gets the error alone, without the changes of the tables already
    // committed.
    for (auto& s : part.changes) report.changes.push_back(std::move(s));
  }
  return report;
}

}  // namespace

// Brings the tables in the list to their shape in one transaction: one commit
// (on SQLite one sync) for the whole list instead of one per table, which is
// most of a first start's migration. When anything in it fails, nothing of it
// stays and the list is run again one table per transaction, so a failure
// leaves the tables before it migrated and names the table it met.
Result<MigrationReport> DB::Migrate(const Context& ctx, std::span<const TableDef* const> tables) {
  // A single table gains nothing from the shared attempt, so it goes straight to MigrateEach. An
  // error from MigrateTogether is dropped here; the second run meets the cause again and reports
  // it with the table's name.
  if (tables.size() > 1) {
    if (auto all = MigrateTogether(*this, ctx, tables)) return all;
  }
  return MigrateEach(*this, ctx, tables);
}

}  // namespace murvo::orm
