/*
 * Keeps a provider's host keys and deployment id as rows of the settings table. Storing a host key
 * clears the rows that share its VM name or address and inserts the new one in the same
 * transaction, and lookups then go by address. The deployment id is drawn, offered to the table
 * and read back, so the stored value wins over the one just drawn.
 */
#include "internal/fleet/gce/store.hpp"

#include "internal/domain/frame_records.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/random.hpp"

namespace murvo::fleet::gce {

using base::Fail;
using base::Result;
using base::Status;

namespace {

// Settings rows of no organisation: the host keys keyed by VM name (user_id)
// and address (key), the deployment id under its own key.
constexpr const char* kHostKeysOrg = "murvo-gce-host-keys";
constexpr const char* kWorkerKey = "gce_worker_id";

class DatabaseKeys : public HostKeys {
 public:
  explicit DatabaseKeys(std::shared_ptr<orm::DB> db) : db_(std::move(db)) {}

  Status Put(const base::Context& ctx, const HostKey& key) override {
    return db_->Transaction(ctx, [&](orm::Tx& tx) -> Status {
      // Either match makes a row stale. With VM a stored at address X, putting b at X removes a's
      // row, and putting a at Y removes its row for X.
      static constexpr std::string_view kSame = "WHERE org_id = ? AND (user_id = ? OR key = ?)";
      if (auto n = tx.Delete<domain::Setting>(ctx, kSame, {kHostKeysOrg, key.Name, key.Addr}); !n) {
        return Fail(n.error());
      }
      domain::Setting row{kHostKeysOrg, key.Name, key.Addr, key.Line, base::Time::Now()};
      return tx.Insert(ctx, row);
    });
  }
  Result<std::optional<HostKey>> ByAddr(const base::Context& ctx, const std::string& addr) override {
    static constexpr std::string_view kByAddr = "WHERE org_id = ? AND key = ?";
    auto row = db_->SelectOne<domain::Setting>(ctx, kByAddr, {kHostKeysOrg, addr});
    if (!row) return Fail(row.error());
    // An unknown address is an empty optional, not an error, so callers can tell it from a failed
    // query.
    if (!*row) return std::optional<HostKey>();
    return std::optional<HostKey>(HostKey{(*row)->UserID, (*row)->Key, (*row)->Value});
  }
  Status Forget(const base::Context& ctx, const std::string& name) override {
    static constexpr std::string_view kByName = "WHERE org_id = ? AND user_id = ?";
    // Deleting no rows still counts as success, so forgetting an unknown name is harmless.
    auto n = db_->Delete<domain::Setting>(ctx, kByName, {kHostKeysOrg, name});
    if (!n) return Fail(n.error());
    return base::Ok();
  }

 private:
  std::shared_ptr<orm::DB> db_;
};

}  // namespace

std::shared_ptr<HostKeys> DatabaseHostKeys(std::shared_ptr<orm::DB> db) { return std::make_shared<DatabaseKeys>(std::move(db)); }

Result<std::string> WorkerID(const base::Context& ctx, orm::DB& db) {
  // If two workers start together, the second insert is ignored and the read below gives both the
  // first one's value.
  domain::Setting row{"", "", kWorkerKey, base::RandomHex(8), base::Time::Now()};
  if (auto ins = db.InsertOrIgnore(ctx, row); !ins) return Fail(ins.error());
  static constexpr std::string_view kWorker = "WHERE org_id = '' AND user_id = '' AND key = ?";
  auto got = db.SelectOne<domain::Setting>(ctx, kWorker, {kWorkerKey});
  if (!got) return Fail(got.error());
  if (!*got || (*got)->Value.empty()) return base::Fail(base::Error("gce: no worker id stored"));
  return (*got)->Value;
}

}  // namespace murvo::fleet::gce
