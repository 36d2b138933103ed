#pragma once
// The database layer every store writes through: one handle for SQLite and
// PostgreSQL, record declarations that give each record's table, columns,
// keys, indexes and JSON form, the schema migration, inserts, upserts,
// conditional updates that report the rows they changed, transactions and the
// statement log. The database library stays inside pkg/orm's sources.
//
// Declaring a record (in its header; the declaration lives in a .cpp):
//
//   struct Computer {
//     std::string ID;
//     std::string OrgID;
//     std::string Status;
//     std::optional<std::string> AgentID;     // optional members are nullable columns
//     std::optional<base::Time> StartedAt;
//     int64_t UsedSec = 0;
//     base::Time CreatedAt, UpdatedAt;
//     static const orm::Table<Computer>& Schema();
//   };
//   MURVO_ORM_JSON(Computer)                  // nlohmann to_json/from_json, field names as keys
//
//   const orm::Table<Computer>& Computer::Schema() {
//     static const auto t = orm::Table<Computer>("computers")
//       .Column(MURVO_ORM_FIELD(Computer, ID), orm::Text(64).PrimaryKey())
//       .Column(MURVO_ORM_FIELD(Computer, OrgID), orm::Text(64).NotNull().Index())   // org_id, idx_computers_org_id
//       .Column(MURVO_ORM_FIELD(Computer, Status), orm::Text(32).NotNull())
//       .Column(MURVO_ORM_FIELD(Computer, AgentID), orm::Text(64))
//       .Column(MURVO_ORM_FIELD(Computer, StartedAt), orm::Timestamp())
//       .Column(MURVO_ORM_FIELD(Computer, UsedSec), orm::Integer().NotNull().Default("0"))
//       .Column(MURVO_ORM_FIELD(Computer, CreatedAt), orm::Timestamp().CreatedAt())
//       .Column(MURVO_ORM_FIELD(Computer, UpdatedAt), orm::Timestamp().UpdatedAt());
//     return t;
//   }
//
// Using it (every value reaches the database as a bound parameter; write the
// placeholders as "?"):
//
//   auto db = orm::OpenSQLite("/data/murvo.db");          // or orm::OpenPostgres(url)
//   db.value()->Migrate(ctx, {&Computer::Schema()});
//   Computer c{.ID = base::NewUUID(), .OrgID = org, .Status = "active"};
//   if (auto st = db->Insert(ctx, c); !st) return st;      // sets CreatedAt/UpdatedAt
//   auto rows = db->Select<Computer>(ctx, "WHERE org_id = ? ORDER BY created_at", {org});
//   auto one = db->Get<Computer>(ctx, {id});                // Result<std::optional<Computer>>
//   auto n = db->UpdateColumns<Computer>(ctx, {{"status", "stopped"}, {"stopped_at", now}},
//                                        "WHERE id = ? AND status = ?", {id, "active"});
//   if (n && *n == 0) { /* not active any more */ }
//   auto tx = db->Begin(ctx);                               // IMMEDIATE on SQLite
//   tx->Upsert(ctx, setting, {.conflict = {"org_id", "user_id", "key"}, .update = {"value", "updated_at"}});
//   tx->Commit();                                           // leaving scope without it rolls back
//   auto ids = db->ScanColumn<std::string>(ctx, "SELECT host_id FROM computers WHERE provider = ?", {"gce"});
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.hpp"
#include "pkg/base/time.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::orm {

using base::Context;
using base::Result;
using base::Status;

enum class Dialect { SQLite, Postgres };

// A write that met a primary key or unique index already taken. The error's
// text is the database's own; compare with base::Is.
extern const base::Error ErrDuplicateKey;  // "duplicate key"
// A string longer than its column allows (checked before the write on both databases).
extern const base::Error ErrTooLong;  // "value too long for column"

// ---------------------------------------------------------------------------
// Values: bound parameters and typed column reads.

class Value {
 public:
  using Variant = std::variant<std::monostate, std::string, int64_t, double, bool, base::Time>;
  Value() = default;  // SQL NULL
  Value(std::nullptr_t) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(base::Time t) : v_(t) {}
  template <typename T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const Variant& get() const { return v_; }

 private:
  Variant v_;
};
using Params = std::vector<Value>;
// Column assignments of UpdateColumns, by column name.
using Assignments = std::vector<std::pair<std::string, Value>>;

// Time as stored: UTC, microseconds, fixed width so that text order is time
// order on SQLite ("2006-01-02 15:04:05.000000+00:00"). Times are kept to the
// microsecond on both databases.
std::string FormatTimestamp(const base::Time& t);
// Reads what FormatTimestamp writes, what PostgreSQL answers for timestamptz
// and RFC 3339 (base::ParseTimeText).
std::optional<base::Time> ParseTimestamp(std::string_view s);
// The time truncated to what the database keeps.
base::Time StoredTime(const base::Time& t);

// ---------------------------------------------------------------------------
// Column declarations.

enum class Type { Text, Integer, Boolean, Real, Timestamp, Blob };

// One column's SQL side; made by Text(n), Integer(), ... and refined by the
// chained calls.
class Col {
 public:
  explicit Col(Type t, int size = 0) : type_(t), size_(size) {}
  Col& PrimaryKey() { primary_ = true; return *this; }
  Col& NotNull() { not_null_ = true; return *this; }
  // An index of this column alone ("idx_<table>_<column>"), or a named index
  // shared with the other columns that name it, in declaration order.
  // A column may be in several indexes.
  Col& Index(std::string name = "") { indexes_.emplace_back(std::move(name), false); return *this; }
  Col& UniqueIndex(std::string name = "") { indexes_.emplace_back(std::move(name), true); return *this; }
  // A SQL literal: "0", "''", "false".
  Col& Default(std::string sql) { default_ = std::move(sql); return *this; }
  // Integer primary key assigned by the database in increasing order.
  Col& AutoIncrement() { auto_increment_ = true; primary_ = true; return *this; }
  // Set to now at insert when unset.
  Col& CreatedAt() { auto_create_ = true; return *this; }
  // Set to now at insert and at every update through the record or UpdateColumns.
  Col& UpdatedAt() { auto_update_ = true; return *this; }
  // The column name when it is not the snake_case of the field name.
  Col& Name(std::string column) { name_ = std::move(column); return *this; }
  // The JSON key when it is not the field name; OmitEmpty leaves the key out
  // for an empty or absent value.
  Col& Json(std::string key) { json_ = std::move(key); return *this; }
  Col& OmitEmpty() { omit_empty_ = true; return *this; }
  // Stored but never part of the JSON form (secrets, file contents).
  Col& NoJson() { no_json_ = true; return *this; }

 private:
  template <typename T>
  friend class Table;
  Type type_;
  int size_;
  bool primary_ = false, not_null_ = false;
  bool auto_increment_ = false, auto_create_ = false, auto_update_ = false, omit_empty_ = false, no_json_ = false;
  std::vector<std::pair<std::string, bool>> indexes_;
  std::string default_, name_, json_;
};
// text(N) is at most N characters; Text() is unbounded.
inline Col Text(int size = 0) { return Col(Type::Text, size); }
inline Col Integer() { return Col(Type::Integer); }
inline Col Boolean() { return Col(Type::Boolean); }
inline Col Real() { return Col(Type::Real); }
inline Col Timestamp() { return Col(Type::Timestamp); }
// Binary data (bytea on PostgreSQL) for members of type Bytes.
inline Col Blob() { return Col(Type::Blob); }

// Binary content of a record; its JSON form is standard base64, as Go writes []byte.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// "StepRunID" -> "step_run_id", "MCPServers" -> "mcp_servers", "TS" -> "ts".
std::string SnakeCase(std::string_view field);

// How one member type is read and written, over the member seen as void*:
// one static table per member type, shared by every column of that type.
struct CodecOps {
  Value (*get)(const void* member);
  Status (*set_text)(void* member, const std::optional<std::string_view>& text);
  bool (*is_zero)(const void* member);
  nlohmann::ordered_json (*to_json)(const void* member);
  Status (*from_json)(void* member, const nlohmann::json& j);
};

// The declaration of one column, with accessors over a record seen as void*.
struct ColumnDef {
  std::string field, name, json;
  Type type = Type::Text;
  int size = 0;
  bool primary = false, not_null = false, nullable = false, auto_increment = false;
  bool auto_create = false, auto_update = false, omit_empty = false, no_json = false;
  std::string default_sql;
  const CodecOps* ops = nullptr;
  size_t offset = 0;  // of the member within the record

  Value get(const void* rec) const { return ops->get(at(rec)); }
  Status set_text(void* rec, const std::optional<std::string_view>& text) const { return ops->set_text(at(rec), text); }
  bool is_zero(const void* rec) const { return ops->is_zero(at(rec)); }
  nlohmann::ordered_json to_json(const void* rec) const { return ops->to_json(at(rec)); }
  Status from_json(void* rec, const nlohmann::json& j) const { return ops->from_json(at(rec), j); }

 private:
  const void* at(const void* rec) const { return static_cast<const char*>(rec) + offset; }
  void* at(void* rec) const { return static_cast<char*>(rec) + offset; }
};

struct IndexDef {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

// The record-independent view of a declaration: what migration and the SQL
// builders read.
class TableDef {
 public:
  explicit TableDef(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  const std::vector<ColumnDef>& columns() const { return columns_; }
  const std::vector<IndexDef>& indexes() const { return indexes_; }
  const ColumnDef* Find(std::string_view column) const;
  std::vector<const ColumnDef*> PrimaryKey() const;
  // Whether two JSON columns share a key (known as the columns are declared).
  bool SharesJSONKey() const { return shares_json_key_; }

  nlohmann::ordered_json ToJSON(const void* rec) const;
  Status FromJSON(void* rec, const nlohmann::json& j) const;

 protected:
  void AddColumn(ColumnDef c, const std::vector<std::pair<std::string, bool>>& indexes);
  void AddIndex(IndexDef ix);
  std::string name_;
  std::vector<ColumnDef> columns_;
  std::vector<IndexDef> indexes_;
  bool shares_json_key_ = false;
};

namespace detail {

template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};

Result<int64_t> ParseInt(std::string_view s);
Result<bool> ParseBool(std::string_view s);
Result<double> ParseReal(std::string_view s);
Result<base::Time> ParseTime(std::string_view s);
Result<std::vector<std::string>> ParseStringList(std::string_view s);
Result<nlohmann::json> ParseJSONText(std::string_view s);
std::string DumpJSON(const nlohmann::json& j);
std::string BytesToText(const std::string& b);  // "\\x" and hex, which both databases read
Result<std::string> BytesFromText(std::string_view s);
std::string Base64(const std::string& b);
Result<std::string> FromBase64(const std::string& s);

// How one member type is stored, read and written as JSON.
template <typename M>
struct Codec;

template <>
struct Codec<std::string> {
  static constexpr Type kType = Type::Text;
  static Value Get(const std::string& m) { return Value(m); }
  static Status Set(std::string& m, std::string_view s) { m.assign(s); return {}; }
  static bool IsZero(const std::string& m) { return m.empty(); }
  static nlohmann::ordered_json ToJSON(const std::string& m) { return m; }
  static Status FromJSON(std::string& m, const nlohmann::json& j) {
    if (!j.is_string()) return base::Fail(base::Error("want a string"));
    m = j.get<std::string>();
    return {};
  }
};
template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static constexpr Type kType = Type::Integer;
  static Value Get(const I& m) { return Value(static_cast<int64_t>(m)); }
  static Status Set(I& m, std::string_view s) {
    auto v = ParseInt(s);
    if (!v) return std::unexpected(v.error());
    m = static_cast<I>(*v);
    return {};
  }
  static bool IsZero(const I& m) { return m == 0; }
  static nlohmann::ordered_json ToJSON(const I& m) { return m; }
  static Status FromJSON(I& m, const nlohmann::json& j) {
    if (!j.is_number_integer()) return base::Fail(base::Error("want an integer"));
    m = j.get<I>();
    return {};
  }
};
template <>
struct Codec<bool> {
  static constexpr Type kType = Type::Boolean;
  static Value Get(const bool& m) { return Value(m); }
  static Status Set(bool& m, std::string_view s) {
    auto v = ParseBool(s);
    if (!v) return std::unexpected(v.error());
    m = *v;
    return {};
  }
  static bool IsZero(const bool& m) { return !m; }
  static nlohmann::ordered_json ToJSON(const bool& m) { return m; }
  static Status FromJSON(bool& m, const nlohmann::json& j) {
    if (!j.is_boolean()) return base::Fail(base::Error("want a boolean"));
    m = j.get<bool>();
    return {};
  }
};
template <>
struct Codec<double> {
  static constexpr Type kType = Type::Real;
  static Value Get(const double& m) { return Value(m); }
  static Status Set(double& m, std::string_view s) {
    auto v = ParseReal(s);
    if (!v) return std::unexpected(v.error());
    m = *v;
    return {};
  }
  static bool IsZero(const double& m) { return m == 0; }
  static nlohmann::ordered_json ToJSON(const double& m) { return m; }
  static Status FromJSON(double& m, const nlohmann::json& j) {
    if (!j.is_number()) return base::Fail(base::Error("want a number"));
    m = j.get<double>();
    return {};
  }
};
template <>
struct Codec<base::Time> {
  static constexpr Type kType = Type::Timestamp;
  static Value Get(const base::Time& m) { return Value(m); }
  static Status Set(base::Time& m, std::string_view s) {
    auto v = ParseTime(s);
    if (!v) return std::unexpected(v.error());
    m = *v;
    return {};
  }
  static bool IsZero(const base::Time& m) { return m.IsZero(); }
  static nlohmann::ordered_json ToJSON(const base::Time& m) { return base::FormatRFC3339Nano(m); }
  static Status FromJSON(base::Time& m, const nlohmann::json& j) {
    if (!j.is_string()) return base::Fail(base::Error("want a time text"));
    auto t = base::ParseRFC3339(j.get<std::string>());
    if (!t) return base::Fail(base::Error("want an RFC 3339 time"));
    m = *t;
    return {};
  }
};
// A list of texts kept as a JSON array in a text column.
template <>
struct Codec<std::vector<std::string>> {
  static constexpr Type kType = Type::Text;
  static Value Get(const std::vector<std::string>& m) { return Value(DumpJSON(nlohmann::json(m))); }
  static Status Set(std::vector<std::string>& m, std::string_view s) {
    auto v = ParseStringList(s);
    if (!v) return std::unexpected(v.error());
    m = std::move(*v);
    return {};
  }
  static bool IsZero(const std::vector<std::string>& m) { return m.empty(); }
  static nlohmann::ordered_json ToJSON(const std::vector<std::string>& m) { return m; }
  static Status FromJSON(std::vector<std::string>& m, const nlohmann::json& j) {
    m.clear();
    if (j.is_null()) return {};
    if (!j.is_array()) return base::Fail(base::Error("want a list of texts"));
    for (const auto& e : j) {
      if (!e.is_string()) return base::Fail(base::Error("want a list of texts"));
      m.push_back(e.get<std::string>());
    }
    return {};
  }
};
// Any JSON value kept as its text in a text column; stored as "null" when null.
template <>
struct Codec<nlohmann::json> {
  static constexpr Type kType = Type::Text;
  static Value Get(const nlohmann::json& m) { return Value(DumpJSON(m)); }
  static Status Set(nlohmann::json& m, std::string_view s) {
    auto v = ParseJSONText(s);
    if (!v) return std::unexpected(v.error());
    m = std::move(*v);
    return {};
  }
  static bool IsZero(const nlohmann::json& m) { return m.is_null() || (m.is_structured() && m.empty()); }
  // A structural copy: no text in between (a listing of hundreds of records
  // paid for a dump and a parse of every member).
  static nlohmann::ordered_json ToJSON(const nlohmann::json& m) { return nlohmann::ordered_json(m); }
  static Status FromJSON(nlohmann::json& m, const nlohmann::json& j) { m = j; return {}; }
};
template <>
struct Codec<Bytes> {
  static constexpr Type kType = Type::Blob;
  static Value Get(const Bytes& m) { return Value(BytesToText(m.data)); }
  static Status Set(Bytes& m, std::string_view s) {
    auto v = BytesFromText(s);
    if (!v) return std::unexpected(v.error());
    m.data = std::move(*v);
    return {};
  }
  static bool IsZero(const Bytes& m) { return m.data.empty(); }
  static nlohmann::ordered_json ToJSON(const Bytes& m) { return Base64(m.data); }
  static Status FromJSON(Bytes& m, const nlohmann::json& j) {
    if (j.is_null()) { m.data.clear(); return {}; }
    if (!j.is_string()) return base::Fail(base::Error("want base64 text"));
    auto v = FromBase64(j.get<std::string>());
    if (!v) return std::unexpected(v.error());
    m.data = std::move(*v);
    return {};
  }
};
template <typename T>
struct Codec<std::optional<T>> {
  static constexpr Type kType = Codec<T>::kType;
  static Value Get(const std::optional<T>& m) { return m ? Codec<T>::Get(*m) : Value(); }
  static Status Set(std::optional<T>& m, std::string_view s) {
    T v{};
    auto st = Codec<T>::Set(v, s);
    if (!st) return st;
    m = std::move(v);
    return {};
  }
  static bool IsZero(const std::optional<T>& m) { return !m.has_value(); }
  static nlohmann::ordered_json ToJSON(const std::optional<T>& m) {
    return m ? Codec<T>::ToJSON(*m) : nlohmann::ordered_json(nullptr);
  }
  static Status FromJSON(std::optional<T>& m, const nlohmann::json& j) {
    if (j.is_null()) { m.reset(); return {}; }
    T v{};
    auto st = Codec<T>::FromJSON(v, j);
    if (!st) return st;
    m = std::move(v);
    return {};
  }
};

// Reads one column text (nullopt for NULL) into a member; NULL gives the
// member's empty value.
template <typename M>
Status SetFromText(M& m, const std::optional<std::string_view>& s) {
  if (!s) {
    m = M{};
    return {};
  }
  return Codec<M>::Set(m, *s);
}

// The accessor table of member type M.
template <typename M>
struct OpsOf {
  static Value Get(const void* m) { return Codec<M>::Get(*static_cast<const M*>(m)); }
  static Status SetText(void* m, const std::optional<std::string_view>& s) {
    return SetFromText(*static_cast<M*>(m), s);
  }
  static bool IsZero(const void* m) { return Codec<M>::IsZero(*static_cast<const M*>(m)); }
  static nlohmann::ordered_json ToJSON(const void* m) { return Codec<M>::ToJSON(*static_cast<const M*>(m)); }
  static Status FromJSON(void* m, const nlohmann::json& j) { return Codec<M>::FromJSON(*static_cast<M*>(m), j); }
  static constexpr CodecOps kOps{&Get, &SetText, &IsZero, &ToJSON, &FromJSON};
};

// One default-built record of type T, to measure member offsets on.
template <typename T>
const T& Probe() {
  static const T probe{};
  return probe;
}

}  // namespace detail

// The declaration of record type T. Build it once, as a function-local static.
template <typename T>
class Table : public TableDef {
 public:
  explicit Table(std::string name) : TableDef(std::move(name)) {}

  template <typename M>
  Table& Column(std::string field, M T::*member, Col spec) {
    using C = detail::Codec<M>;
    static_assert(requires { C::kType; }, "member type has no column mapping");
    ColumnDef c;
    c.name = spec.name_.empty() ? SnakeCase(field) : spec.name_;
    c.json = spec.json_.empty() ? field : spec.json_;
    c.field = std::move(field);
    c.type = spec.type_;
    c.size = spec.size_;
    c.primary = spec.primary_;
    c.not_null = spec.not_null_ || spec.primary_;
    c.nullable = detail::IsOptional<M>::value;
    c.auto_increment = spec.auto_increment_;
    c.auto_create = spec.auto_create_;
    c.auto_update = spec.auto_update_;
    c.omit_empty = spec.omit_empty_;
    c.no_json = spec.no_json_;
    c.default_sql = spec.default_;
    c.ops = &detail::OpsOf<M>::kOps;
    const T& probe = detail::Probe<T>();
    c.offset = static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*member)) -
                                   reinterpret_cast<const char*>(&probe));
    AddColumn(std::move(c), spec.indexes_);
    return *this;
  }

  // An index over columns already declared, in the order given: for a query
  // whose filter and ordering need an order other than the declaration's.
  Table& Index(std::string name, std::vector<std::string> columns, bool unique = false) {
    AddIndex(IndexDef{std::move(name), std::move(columns), unique});
    return *this;
  }
};

template <typename T>
concept Record = requires { { T::Schema() } -> std::convertible_to<const TableDef&>; };

// The JSON form of a record: its field names (or declared JSON names) as keys,
// in declaration order.
template <Record T>
nlohmann::ordered_json ToJSON(const T& rec) {
  return T::Schema().ToJSON(&rec);
}
// Reads a record from its JSON form; keys that are missing keep their empty
// values, unknown keys are ignored.
template <Record T>
Result<T> FromJSON(const nlohmann::json& j) {
  T rec{};
  auto st = T::Schema().FromJSON(&rec, j);
  if (!st) return std::unexpected(st.error());
  return rec;
}

// ---------------------------------------------------------------------------
// Executing statements.

// One row of text columns as the database gave them (nullopt for NULL).
using TextRow = std::vector<std::optional<std::string>>;
// One row of text columns as the database holds them, valid only while the
// row's callback runs (nullopt for NULL): read straight from the driver's
// buffers, with no copy per row.
using RowView = std::span<const std::optional<std::string_view>>;
using RowFn = std::function<Status(RowView row)>;

struct UpsertOptions {
  // Columns of the unique key that conflicts; empty: the primary key.
  std::vector<std::string> conflict;
  // Columns replaced on conflict; empty: every column except the conflict
  // columns and the CreatedAt column.
  std::vector<std::string> update;
};

class Executor;
namespace detail {
Status InsertRecord(Executor& ex, const Context& ctx, const TableDef& t, void* rec);
Result<bool> InsertOrIgnoreRecord(Executor& ex, const Context& ctx, const TableDef& t, void* rec);
Status UpsertRecord(Executor& ex, const Context& ctx, const TableDef& t, void* rec, const UpsertOptions& o);
Result<int64_t> UpdateRecord(Executor& ex, const Context& ctx, const TableDef& t, void* rec);
Result<int64_t> UpdateColumns(Executor& ex, const Context& ctx, const TableDef& t, const Assignments& set,
                              std::string_view clause, const Params& params);
Result<int64_t> DeleteWhere(Executor& ex, const Context& ctx, const TableDef& t, std::string_view clause,
                            const Params& params);
Status SelectRecords(Executor& ex, const Context& ctx, const TableDef& t, std::string_view clause,
                     const Params& params, const std::function<void*()>& add);
// "SELECT <the table's columns> FROM <table>", then the clause.
std::string SelectSQL(const TableDef& t, std::string_view clause);
Result<Params> PrimaryKeyClause(const TableDef& t, const Params& key, std::string& clause);

template <typename C>
Status ScanOne(C& out, const std::optional<std::string_view>& s) {
  return SetFromText(out, s);
}
template <typename... Cs, size_t... I>
Status ScanTuple(std::tuple<Cs...>& out, RowView row, std::index_sequence<I...>) {
  Status st;
  ((st ? (st = ScanOne(std::get<I>(out), row[I])) : st), ...);
  return st;
}
}  // namespace detail

// What DB and Tx share: statements, record operations and schema questions.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Dialect dialect() const = 0;
  // The handle's clock: what CreatedAt/UpdatedAt are set from (Options.clock).
  virtual base::Time Now() const = 0;

  // Runs one statement and answers the number of rows it changed.
  virtual Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Params& params = {}) = 0;
  // Runs a query whose rows have ncols columns, each read as text, and
  // hands each row to fn in order; the first failure of fn stops the query
  // and is the answer.
  virtual Status QueryRows(const Context& ctx, std::string_view sql, const Params& params, size_t ncols,
                           const RowFn& fn) = 0;
  // The rows of such a query, copied.
  Result<std::vector<TextRow>> QueryText(const Context& ctx, std::string_view sql, const Params& params,
                                         size_t ncols);

  // Rows as typed tuples: Scan<std::string, int64_t, std::optional<base::Time>>(...).
  template <typename... Cs>
  Result<std::vector<std::tuple<Cs...>>> Scan(const Context& ctx, std::string_view sql, const Params& params = {}) {
    std::vector<std::tuple<Cs...>> out;
    auto st = QueryRows(ctx, sql, params, sizeof...(Cs), [&](RowView r) -> Status {
      return detail::ScanTuple(out.emplace_back(), r, std::index_sequence_for<Cs...>{});
    });
    if (!st) return std::unexpected(st.error());
    return out;
  }
  // The first column of every row.
  template <typename C>
  Result<std::vector<C>> ScanColumn(const Context& ctx, std::string_view sql, const Params& params = {}) {
    std::vector<C> out;
    auto st = QueryRows(ctx, sql, params, 1, [&](RowView r) -> Status {
      return detail::ScanOne(out.emplace_back(), r[0]);
    });
    if (!st) return std::unexpected(st.error());
    return out;
  }
  // The first column of the first row; nullopt when there is no row.
  template <typename C>
  Result<std::optional<C>> ScanValue(const Context& ctx, std::string_view sql, const Params& params = {}) {
    std::optional<C> out;
    auto st = QueryRows(ctx, sql, params, 1, [&](RowView r) -> Status {
      if (out) return {};
      C v{};
      auto s = detail::ScanOne(v, r[0]);
      if (!s) return s;
      out = std::move(v);
      return {};
    });
    if (!st) return std::unexpected(st.error());
    return out;
  }

  // Records of T: clause is what follows "SELECT <columns> FROM <table>"
  // ("WHERE ... ORDER BY ... LIMIT ...", or empty).
  template <Record T>
  Result<std::vector<T>> Select(const Context& ctx, std::string_view clause = {}, const Params& params = {}) {
    std::vector<T> out;
    auto st = detail::SelectRecords(*this, ctx, T::Schema(), clause, params, [&]() -> void* {
      return &out.emplace_back();
    });
    if (!st) return std::unexpected(st.error());
    return out;
  }
  // The first record the clause yields, or nullopt.
  template <Record T>
  Result<std::optional<T>> SelectOne(const Context& ctx, std::string_view clause = {}, const Params& params = {}) {
    auto v = Select<T>(ctx, clause, params);
    if (!v) return std::unexpected(v.error());
    if (v->empty()) return std::optional<T>();
    return std::optional<T>(std::move(v->front()));
  }
  // The record with this primary key (values in key column order), or nullopt.
  template <Record T>
  Result<std::optional<T>> Get(const Context& ctx, const Params& key) {
    std::string clause;
    auto p = detail::PrimaryKeyClause(T::Schema(), key, clause);
    if (!p) return std::unexpected(p.error());
    return SelectOne<T>(ctx, clause, *p);
  }
  template <Record T>
  Result<int64_t> Count(const Context& ctx, std::string_view clause = {}, const Params& params = {}) {
    auto v = ScanValue<int64_t>(ctx, "SELECT count(*) FROM \"" + T::Schema().name() + "\" " + std::string(clause),
                                params);
    if (!v) return std::unexpected(v.error());
    return v->value_or(0);
  }

  // Inserts the record; fills CreatedAt/UpdatedAt when unset and an
  // auto-increment key. A taken key is an error matching ErrDuplicateKey.
  template <Record T>
  Status Insert(const Context& ctx, T& rec) {
    return detail::InsertRecord(*this, ctx, T::Schema(), &rec);
  }
  // Inserts unless any key or unique index is taken; answers whether it did.
  template <Record T>
  Result<bool> InsertOrIgnore(const Context& ctx, T& rec) {
    return detail::InsertOrIgnoreRecord(*this, ctx, T::Schema(), &rec);
  }
  // INSERT ... ON CONFLICT (conflict) DO UPDATE SET update = excluded.update.
  template <Record T>
  Status Upsert(const Context& ctx, T& rec, const UpsertOptions& o = {}) {
    return detail::UpsertRecord(*this, ctx, T::Schema(), &rec, o);
  }
  // Writes every column of the row with the record's primary key; sets
  // UpdatedAt. Answers the rows changed (0: no such row).
  template <Record T>
  Result<int64_t> Update(const Context& ctx, T& rec) {
    return detail::UpdateRecord(*this, ctx, T::Schema(), &rec);
  }
  // UPDATE <table> SET <columns> <clause>; sets updated_at too when the record
  // has it and set does not name it. Column names are checked against the
  // declaration. Answers the rows changed.
  template <Record T>
  Result<int64_t> UpdateColumns(const Context& ctx, const Assignments& set, std::string_view clause,
                                const Params& params = {}) {
    return detail::UpdateColumns(*this, ctx, T::Schema(), set, clause, params);
  }
  // DELETE FROM <table> <clause>; the clause must not be empty. Answers the rows removed.
  template <Record T>
  Result<int64_t> Delete(const Context& ctx, std::string_view clause, const Params& params = {}) {
    return detail::DeleteWhere(*this, ctx, T::Schema(), clause, params);
  }

  // Schema questions (current schema on PostgreSQL).
  Result<bool> HasTable(const Context& ctx, std::string_view table);
  Result<bool> HasColumn(const Context& ctx, std::string_view table, std::string_view column);
  Result<bool> HasIndex(const Context& ctx, std::string_view index);
};

// A transaction: holds one connection until Commit, Rollback or destruction,
// which rolls back. On SQLite it starts IMMEDIATE, so it holds the write lock
// from the start and never fails half-way on a lock upgrade.
class Tx : public Executor {
 public:
  struct Impl;
  explicit Tx(std::unique_ptr<Impl> impl);
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  Dialect dialect() const override;
  base::Time Now() const override;
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Params& params = {}) override;
  Status QueryRows(const Context& ctx, std::string_view sql, const Params& params, size_t ncols,
                   const RowFn& fn) override;
  Status Commit();
  Status Rollback();

 private:
  std::unique_ptr<Impl> impl_;
};

// Where statement log lines go (errors and slow statements).
using LogWriter = std::function<void(std::string_view line)>;

struct Options {
  // Connections kept open; 0: 4 on SQLite (1 for ":memory:"), 8 on PostgreSQL.
  int pool_size = 0;
  // Statements kept prepared per connection, for the statements a program
  // repeats (SELECT, INSERT, UPDATE, DELETE, WITH); 0: 256; negative: none.
  // Schema statements run through the handle let the prepared ones go.
  int statement_cache = 0;
  // Statement log: lines start with the local date and time. Default: stdout.
  LogWriter log;
  // Statements slower than this are logged as slow.
  std::chrono::milliseconds slow_threshold{200};
  // SQLite: how long a statement waits for another connection's lock.
  std::chrono::milliseconds busy_timeout{10000};
  // The time CreatedAt and UpdatedAt are set from; tests set their own.
  std::function<base::Time()> clock;
};

struct MigrationReport {
  // The schema statements that were run; empty when everything was in place.
  std::vector<std::string> changes;
};

// The database handle; safe to share between threads (a pool of connections).
class DB : public Executor {
 public:
  struct Impl;
  explicit DB(std::unique_ptr<Impl> impl);
  ~DB() override;

  Dialect dialect() const override;
  base::Time Now() const override;
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Params& params = {}) override;
  Status QueryRows(const Context& ctx, std::string_view sql, const Params& params, size_t ncols,
                   const RowFn& fn) override;

  Result<Tx> Begin(const Context& ctx);
  // Runs fn in a transaction: commits when it succeeds, rolls back when it fails.
  Status Transaction(const Context& ctx, const std::function<Status(Tx&)>& fn);
  // Takes a connection from the pool and puts it back: whether one can be had.
  Status Connection(const Context& ctx);
  Status Ping(const Context& ctx);

  // Brings each table up to its declaration, in the given order: missing
  // tables, columns and indexes are created, changed column types and
  // nullability are altered where the database can (PostgreSQL), nothing is
  // dropped and an existing primary key is kept. The whole list is one
  // transaction; after a failure it runs again one table to a transaction,
  // so the tables before the failing one are kept and the error names it.
  Result<MigrationReport> Migrate(const Context& ctx, std::span<const TableDef* const> tables);
  Result<MigrationReport> Migrate(const Context& ctx, std::initializer_list<const TableDef*> tables) {
    return Migrate(ctx, std::span<const TableDef* const>(tables.begin(), tables.size()));
  }

 private:
  std::unique_ptr<Impl> impl_;
};

// path: the SQLite file (created when missing); WAL mode and a busy timeout.
Result<std::shared_ptr<DB>> OpenSQLite(const std::string& path, Options o = {});
// url: a libpq connection string or URI. Sessions run in UTC.
Result<std::shared_ptr<DB>> OpenPostgres(const std::string& url, Options o = {});

// "WHERE id IN (?, ?, ?)" helpers: n placeholders separated by commas.
std::string Placeholders(size_t n);
// An identifier in double quotes (for names from declarations, never outside text).
std::string QuoteIdent(std::string_view name);

}  // namespace murvo::orm

// nlohmann conversions for a record type, in the record's namespace:
// json j = rec; rec = j.get<T>() (throws std::invalid_argument on a bad form).
// The field name and the member of a column in one, so that the two never
// drift apart: .Column(MURVO_ORM_FIELD(Computer, OrgID), orm::Text(64)).
#define MURVO_ORM_FIELD(T, name) #name, &T::name

#define MURVO_ORM_JSON(T)                                                                            \
  inline void to_json(nlohmann::json& j, const T& v) { j = nlohmann::json(::murvo::orm::ToJSON(v)); } \
  inline void to_json(nlohmann::ordered_json& j, const T& v) { j = ::murvo::orm::ToJSON(v); }        \
  inline void from_json(const nlohmann::json& j, T& v) {                                             \
    auto r = ::murvo::orm::FromJSON<T>(j);                                                           \
    if (!r) throw std::invalid_argument(r.error().What());                                           \
    v = std::move(*r);                                                                               \
  }
