// Holds: a run that cannot go on without the person is paused with a reason,
// its task too, and the user interface is told.
#include "internal/creds/credentials.hpp"
#include "internal/dispatch/dispatcher.hpp"
#include "pkg/base/text.hpp"

namespace murvo::dispatch {

namespace {

// Pauses the run with the reason while it is still running, its task along
// with it. A stop or a failure that came first is kept: the pause would
// otherwise overwrite it, and a resume would then restart a run the person
// had stopped.
bool pauseRunning(const domain::StatusStore& statuses, logger::Logger& log, const base::Context& ctx,
                  const std::string& runID, const std::string& reason) {
  auto m = statuses.MoveRun(ctx, {.move = domain::RunMove::Hold,
                                  .runID = runID,
                                  .pauseReason = reason,
                                  .taskStatus = "paused",
                                  .reasonInEvent = true});
  if (!m) log.Warn("run hold not recorded", {{"error", m.error()}, {"run_id", runID}, {"reason", reason}});
  return m && m->moved;
}

}  // namespace

void Dispatcher::holdForBudget(const base::Context& ctx, const domain::Run& run, const domain::Task& /*task*/,
                               const std::string& reason) {
  logger_->Info("run held for budget", {{"run_id", run.ID}, {"reason", reason}, {"ceiling", run.Ceiling}});
  const base::Context bctx = base::WithoutCancel(ctx);
  pauseRunning(statuses_, *logger_, bctx, run.ID, reason);
}

void Dispatcher::holdForLLM(const base::Context& ctx, const std::string& runID) {
  auto run = db_->Get<domain::Run>(ctx, {runID});
  if (!run || !*run) return;
  auto task = db_->Get<domain::Task>(ctx, {(*run)->TaskID});
  if (!task || !*task) return;
  holdForBudget(ctx, **run, **task, "llm_error");
}

void Dispatcher::holdForCloudToken(const base::Context& ctx, const domain::Run& run, const domain::Task& task) {
  logger_->Warn("run held: cloud token rejected", {{"run_id", run.ID}, {"org_id", task.OrgID}});
  const base::Context bctx = base::WithoutCancel(ctx);
  if (!pauseRunning(statuses_, *logger_, bctx, run.ID, "cloud_token")) return;
  if (notifications_ && !task.CreatedBy.empty()) {
    auto st = notifications_->SendRunNotification(
        bctx, task.CreatedBy, run.ID, "Murvo: cloud access ended",
        base::Quote(task.Title) + " is paused. Reconnect cloud in Settings to carry on.");
    if (!st) logger_->Warn("cloud token pause not pushed", {{"error", st.error()}, {"run_id", run.ID}});
  }
}

base::Status Dispatcher::checkCloudToken(const base::Context& ctx, const std::string& orgID,
                                         const std::string& userID) {
  if (!cloudTokens_) return base::Ok();
  auto wrap = [](const char* why) {
    return base::Fail(base::Error::Wrap(errCloudTokenRejected.What() + ": " + why, errCloudTokenRejected));
  };
  if (!cloudTokens_->Enabled()) return wrap("this server cannot check personal access tokens");
  std::string token = creds::CloudToken(ctx, db_, *sealer_, orgID, userID);
  if (token.empty()) return wrap("no cloud token is stored for this organization");
  auto id = cloudTokens_->Validate(ctx, token);
  if (!id) {
    if (base::Is(id.error(), quibraauth::ErrRejected)) return base::Fail(errCloudTokenRejected);
    logger_->Warn("cloud token could not be checked; continuing until the next check",
                  {{"error", id.error()}, {"org_id", orgID}});
    return base::Ok();
  }
  if (*id && (*id)->OrgID != orgID) return wrap("the stored token belongs to another organization");
  return base::Ok();
}

std::function<base::Status(const base::Context&)> Dispatcher::cloudCheckerFor(const domain::Run& run,
                                                                              const domain::Task& task) {
  if (run.Placement != "cloud" || !cloudTokens_) return nullptr;
  return [this, org = task.OrgID, user = task.CreatedBy](const base::Context& ctx) {
    return checkCloudToken(ctx, org, user);
  };
}

}  // namespace murvo::dispatch
