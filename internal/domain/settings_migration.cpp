// Settings once were keyed by (org_id, key); they now carry a user id and are
// keyed by (org_id, user_id, key). The general migration adds columns but
// never changes a primary key, so this finishes the change on old databases.
#include <map>

#include "internal/domain/migrate.hpp"
#include "pkg/base/errors.hpp"

namespace murvo::domain {

namespace {

// Connection rows that predate the user column: their user is the
// organisation's only task creator, when it has exactly one.
constexpr const char* kOrphanConnections =
    "SELECT org_id, key FROM settings WHERE user_id = '' AND "
    "(substr(key, 1, 8) = ? OR substr(key, 1, 7) = ? OR substr(key, 1, 9) = ?)";
constexpr const char* kCreators = "SELECT DISTINCT created_by FROM tasks WHERE org_id = ? AND created_by <> ''";
constexpr const char* kGiveUser = "UPDATE settings SET user_id = ? WHERE org_id = ? AND key = ? AND user_id = ''";

base::Status BackfillConnectionUsers(const base::Context& ctx, orm::DB& db) {
  auto rows = db.Scan<std::string, std::string>(ctx, kOrphanConnections, {"gh_inst:", "g_conn:", "g_picked:"});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return {};
  std::map<std::string, std::vector<std::string>> by_org;
  for (auto& [org, key] : *rows) by_org[org].push_back(key);
  for (const auto& [org, keys] : by_org) {
    auto creators = db.ScanColumn<std::string>(ctx, kCreators, {org});
    if (!creators) return std::unexpected(creators.error());
    if (creators->size() != 1) continue;  // nobody, or nobody for certain
    for (const auto& key : keys) {
      auto n = db.Exec(ctx, kGiveUser, {creators->front(), org, key});
      if (!n) return std::unexpected(n.error());
    }
  }
  return {};
}

constexpr const char* kPGKeyHasUser =
    "SELECT count(*) FROM information_schema.key_column_usage WHERE table_schema = current_schema() "
    "AND table_name = 'settings' AND constraint_name = 'settings_pkey' AND column_name = 'user_id'";

base::Status PostgresKey(const base::Context& ctx, orm::DB& db) {
  auto n = db.ScanValue<int64_t>(ctx, kPGKeyHasUser);
  if (!n) return std::unexpected(n.error());
  if (n->value_or(0) > 0) return {};
  // Both statements in one transaction, so the table is never left without a key.
  return db.Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
    for (const char* sql : {"ALTER TABLE settings DROP CONSTRAINT IF EXISTS settings_pkey",
                            "ALTER TABLE settings ADD PRIMARY KEY (org_id, user_id, key)"}) {
      auto r = tx.Exec(ctx, sql);
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
}

base::Status SQLiteKey(const base::Context& ctx, orm::DB& db) {
  auto pos = db.ScanValue<int64_t>(ctx, "SELECT pk FROM pragma_table_info('settings') WHERE name = 'user_id'");
  if (!pos) return std::unexpected(pos.error());
  if (pos->value_or(0) > 0) return {};
  // SQLite cannot change a key in place: copy into a table with the new key.
  return db.Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
    for (const char* sql : {
             "CREATE TABLE settings_user_scope (org_id text NOT NULL, user_id text NOT NULL DEFAULT '', "
             "key text NOT NULL, value text, updated_at datetime, PRIMARY KEY (org_id, user_id, key))",
             "INSERT INTO settings_user_scope (org_id, user_id, key, value, updated_at) "
             "SELECT org_id, COALESCE(user_id, ''), key, value, updated_at FROM settings",
             "DROP TABLE settings",
             "ALTER TABLE settings_user_scope RENAME TO settings",
         }) {
      auto r = tx.Exec(ctx, sql);
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
}

}  // namespace

base::Status MigrateSettingsUserID(const base::Context& ctx, orm::DB* db) {
  if (!db) return {};
  auto has = db->HasTable(ctx, "settings");
  if (!has) return std::unexpected(has.error());
  if (!*has) return {};  // the general migration creates it with the new key
  auto col = db->HasColumn(ctx, "settings", "user_id");
  if (!col) return std::unexpected(col.error());
  if (!*col) {
    std::string type = db->dialect() == orm::Dialect::Postgres ? "varchar(64)" : "text";
    auto r = db->Exec(ctx, "ALTER TABLE settings ADD COLUMN user_id " + type + " NOT NULL DEFAULT ''");
    if (!r) return std::unexpected(base::Wrap(r.error(), "settings user_id"));
  }
  if (auto st = BackfillConnectionUsers(ctx, *db); !st) return st;
  return db->dialect() == orm::Dialect::Postgres ? PostgresKey(ctx, *db) : SQLiteKey(ctx, *db);
}

}  // namespace murvo::domain
