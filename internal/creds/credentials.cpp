/*
 * Writes secrets to the settings table in sealed form and finds the cloud token to use for a
 * person. Storing seals first and then upserts, so the plain value does not reach the row. Reading
 * tries the person's own row and, in CloudToken only, goes on through the organisation's other
 * tokens from the newest until one opens. Lookups report every failure as an empty string, while
 * storing and deleting return a status.
 */
#include "internal/creds/credentials.hpp"

#include "internal/domain/frame_records.hpp"
#include "pkg/base/result.hpp"

namespace murvo::creds {

base::Status StoreSecret(const base::Context& ctx, const std::shared_ptr<orm::DB>& db, Sealer& sealer,
                         const std::string& orgID, const std::string& key, const std::string& value) {
  // Sealing comes before the database check, so a sealer without a usable key reports its own
  // error even when there is no database.
  auto sealed = sealer.Seal(value);
  if (!sealed) return base::Fail(sealed.error());
  if (!db) return base::Fail(base::Error("no database for stored credentials"));
  // The user id stays empty for a person's cloud token too; the person is named only by the end of
  // the key. Lookups and deletion therefore match on organisation and key.
  domain::Setting row{.OrgID = orgID, .UserID = "", .Key = key, .Value = *sealed, .UpdatedAt = base::Time::Now()};
  return db->Upsert(ctx, row, domain::SettingUpsert());
}

base::Status StoreCloudToken(const base::Context& ctx, const std::shared_ptr<orm::DB>& db, Sealer& sealer,
                             const std::string& orgID, const std::string& userID, const std::string& token) {
  return StoreSecret(ctx, db, sealer, orgID, std::string(kCloudTokenPrefix) + userID, token);
}

base::Status ForgetCloudToken(const base::Context& ctx, const std::shared_ptr<orm::DB>& db, const std::string& orgID,
                              const std::string& userID) {
  // Without a database no token is stored, so forgetting one has already succeeded.
  if (!db) return base::Ok();
  constexpr const char* kOwnToken = "WHERE org_id = ? AND key = ?";
  auto n = db->Delete<domain::Setting>(ctx, kOwnToken, {orgID, std::string(kCloudTokenPrefix) + userID});
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

// The person's own token row.
constexpr const char* kOwnTokenClause = "WHERE org_id = ? AND key = ? ORDER BY updated_at DESC";
// Every non-empty token of the organisation, newest first. The prefix is
// compared as text (a LIKE pattern would treat its underscores as wildcards).
constexpr const char* kOrgTokensClause =
    "WHERE org_id = ? AND substr(key, 1, ?) = ? AND value <> '' ORDER BY updated_at DESC";

std::string OwnCloudToken(const base::Context& ctx, const std::shared_ptr<orm::DB>& db, Sealer& sealer,
                          const std::string& orgID, const std::string& userID) {
  if (!db || orgID.empty() || userID.empty()) return "";
  auto own = db->SelectOne<domain::Setting>(ctx, kOwnTokenClause, {orgID, std::string(kCloudTokenPrefix) + userID});
  // Open returns an empty string for a value it cannot open, so the caller sees the same result as
  // for a missing row.
  if (own && *own && !(*own)->Value.empty()) return sealer.Open((*own)->Value);
  return "";
}

std::string CloudToken(const base::Context& ctx, const std::shared_ptr<orm::DB>& db, Sealer& sealer,
                       const std::string& orgID, const std::string& userID) {
  // An empty user id is allowed here, unlike in OwnCloudToken: the own lookup then gives nothing
  // and the organisation's tokens are tried.
  if (!db || orgID.empty()) return "";
  if (std::string token = OwnCloudToken(ctx, db, sealer, orgID, userID); !token.empty()) return token;
  // The prefix length, 16, is bound along with the prefix, so the query follows the constant if
  // that changes.
  auto rows = db->Select<domain::Setting>(
      ctx, kOrgTokensClause,
      {orgID, static_cast<int64_t>(kCloudTokenPrefix.size()), std::string(kCloudTokenPrefix)});
  if (!rows) return "";
  for (const auto& row : *rows) {
    // A row that does not open is skipped and not treated as the end, so one token sealed under
    // another key does not hide older usable ones.
    if (std::string token = sealer.Open(row.Value); !token.empty()) return token;
  }
  return "";
}

}  // namespace murvo::creds
