#include "internal/handlers/step_guard.hpp"

#include "internal/domain/records.hpp"
#include "pkg/middleware/step_token.hpp"

namespace murvo::handlers {

namespace {

bool runEnded(const std::string& status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

// Whether the claims name a step run that is running now, in their run and organisation.
bool live(orm::DB& db, const base::Context& ctx, const middleware::StepClaims& claims) {
  if (claims.StepRunID.empty() || claims.RunID.empty() || claims.OrgID.empty()) return false;
  auto sr = db.Get<domain::StepRun>(ctx, {claims.StepRunID});
  if (!sr || !*sr || (*sr)->RunID != claims.RunID || (*sr)->Status != "running") return false;
  auto run = db.Get<domain::Run>(ctx, {claims.RunID});
  if (!run || !*run || runEnded((*run)->Status)) return false;
  auto task = db.Get<domain::Task>(ctx, {(*run)->TaskID});
  return task && *task && (*task)->OrgID == claims.OrgID;
}

}  // namespace

web::Handler LiveStepGuard(std::shared_ptr<orm::DB> db) {
  return [db = std::move(db)](web::Ctx& c) {
    const auto* claims = middleware::GetStepClaims(c);
    // Without a database nothing can vouch for the step: refused as well.
    if (!claims || !db || !live(*db, c.Context(), *claims)) {
      c.Status(401).JSON(nlohmann::ordered_json{{"error", kStepNotRunning}});
      return;
    }
    c.Next();
  };
}

}  // namespace murvo::handlers
