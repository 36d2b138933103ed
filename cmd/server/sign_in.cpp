#include "cmd/server/sign_in.hpp"

#include "internal/domain/records.hpp"

namespace murvo::server {

middleware::CloudTokenStore CloudTokenStoreOf(std::shared_ptr<orm::DB> db, creds::SealerPtr sealer) {
  if (!db || !sealer) return nullptr;
  return [db = std::move(db), sealer = std::move(sealer)](const base::Context& ctx, const std::string& orgID,
                                                            const std::string& userID,
                                                            const std::string& token) -> base::Status {
    auto sealed = sealer->Seal(token);
    if (!sealed) return base::Fail(sealed.error());  // nothing is written without a seal
    domain::Setting row{.OrgID = orgID,
                        .UserID = "",
                        .Key = "murvo_cloud_pat:" + userID,
                        .Value = std::move(*sealed),
                        .UpdatedAt = base::Time::Now()};
    return db->Upsert(ctx, row, domain::SettingUpsert());
  };
}

}  // namespace murvo::server
