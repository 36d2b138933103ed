#include "internal/handlers/step_guard.hpp"

#include "internal/domain/records.hpp"
#include "pkg/middleware/step_token.hpp"

namespace murvo::handlers {

namespace {

constexpr const char* kGuardedTask = "stepTask";

bool runEnded(const std::string& status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

// The task of the claimed step run when that step run is running now, in
// its run and organisation; nullopt otherwise.
std::optional<domain::Task> liveTask(orm::DB& db, const base::Context& ctx, const middleware::StepClaims& claims) {
  if (claims.StepRunID.empty() || claims.RunID.empty() || claims.OrgID.empty()) return std::nullopt;
  auto sr = db.Get<domain::StepRun>(ctx, {claims.StepRunID});
  if (!sr || !*sr || (*sr)->RunID != claims.RunID || (*sr)->Status != "running") return std::nullopt;
  auto run = db.Get<domain::Run>(ctx, {claims.RunID});
  if (!run || !*run || runEnded((*run)->Status)) return std::nullopt;
  auto task = db.Get<domain::Task>(ctx, {(*run)->TaskID});
  if (!task || !*task || (*task)->OrgID != claims.OrgID) return std::nullopt;
  return std::move(**task);
}

}  // namespace

web::Handler LiveStepGuard(std::shared_ptr<orm::DB> db) {
  return [db = std::move(db)](web::Ctx& c) {
    const auto* claims = middleware::GetStepClaims(c);
    // Without a database nothing can vouch for the step: refused as well.
    std::optional<domain::Task> task;
    if (claims && db) task = liveTask(*db, c.Context(), *claims);
    if (!task) {
      c.Status(401).JSON(nlohmann::ordered_json{{"error", kStepNotRunning}});
      return;
    }
    c.Locals(kGuardedTask, std::move(*task));
    c.Next();
  };
}

const domain::Task* GuardedStepTask(const web::Ctx& c) { return c.LocalAs<domain::Task>(kGuardedTask); }

}  // namespace murvo::handlers
