// The cloud sync loop: the local server polls its worker, as the worker
// never calls it.
#include "internal/cloudplane/cloud.hpp"

namespace murvo::cloudplane {

namespace {
// Unfinished means any status outside the three final ones, so a status unknown here is still
// synced. The two columns are read as run id and org id.
constexpr std::string_view kUnfinishedCloudRuns =
    "SELECT r.id, t.org_id FROM runs r JOIN tasks t ON t.id = r.task_id WHERE r.placement = 'cloud' "
    "AND r.status NOT IN ('completed', 'failed', 'cancelled') ORDER BY r.created_at, r.id";
// The LEFT JOIN with the NULL test keeps finished runs that have no drive_syncs row; a run leaves
// this list once it has one.
constexpr std::string_view kFinishedWithoutDrive =
    "SELECT r.id, t.org_id FROM runs r JOIN tasks t ON t.id = r.task_id LEFT JOIN drive_syncs ds ON ds.run_id = r.id "
    "WHERE r.placement = 'cloud' AND r.status IN ('completed', 'failed', 'cancelled') AND ds.run_id IS NULL "
    "ORDER BY r.created_at, r.id";
}  // namespace

// Records how a pass over one run ended, even when ctx has been cancelled meanwhile. No cause
// means success.
void Cloud::markSynced(const base::Context& ctx, const std::string& orgID, const std::string& runID,
                       const std::optional<base::Error>& cause) {
  if (!db_ || runID.empty()) return;
  const base::Context quiet = base::WithoutCancel(ctx);
  const base::Time now = base::Time::Now();
  domain::CloudSync row{.RunID = runID, .OrgID = orgID, .AttemptedAt = now};
  orm::UpsertOptions o;
  if (cause) {
    row.Error = cause->What();
    // synced_at is left out, so a failure keeps the time of the last good sync.
    o.update = {"attempted_at", "error", "org_id"};
  } else {
    row.SyncedAt = now;
    // row.Error is empty here, so a success clears the earlier error.
    o.update = {"attempted_at", "error", "org_id", "synced_at"};
  }
  if (auto st = db_->Upsert(quiet, row, o); !st) {
    log_->Debug("cloud sync state not recorded", {{"error", st.error()}, {"run_id", runID}});
  }
}

Syncer::Syncer(std::shared_ptr<Cloud> cloud, std::chrono::milliseconds every,
               std::chrono::milliseconds drivePullEvery)
    : cloud_(std::move(cloud)),
      replayer_(cloud_->db_, cloud_->client_, cloud_->log_, cloud_->hub_),
      every_(every),
      drivePullEvery_(drivePullEvery) {}

// The period counts from the start of a pass: with 5000 ms and a pass of 1200 ms the wait is 3800
// ms, and a pass longer than the period is followed by the next at once.
void Syncer::Run(const base::Context& ctx) {
  while (!ctx.Done()) {
    auto started = std::chrono::steady_clock::now();
    SyncOnce(ctx);
    auto left = every_ - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (left.count() > 0 && ctx.WaitFor(left)) return;
  }
}

void Syncer::SyncOnce(const base::Context& ctx) {
  auto& c = *cloud_;
  auto runs = c.db_->Scan<std::string, std::string>(ctx, kUnfinishedCloudRuns);
  if (!runs) {
    c.log_->Warn("cloud runs not listed for sync", {{"error", runs.error()}});
    return;
  }
  for (const auto& [runID, orgID] : *runs) {
    if (ctx.Done()) return;
    std::string token = c.orgToken(ctx, orgID);
    if (token.empty()) continue;
    // A run whose hand-off the last stop of this server cut off goes to
    // the worker first.
    if (!handOffsChecked_.contains(runID) && c.resumeHandOff(ctx, orgID, runID, started_)) {
      // Remembered only after a true answer; otherwise resumeHandOff is asked again on the next
      // pass. The replay below goes on in both cases.
      handOffsChecked_.insert(runID);
    }
    base::Status st;
    {
      // Cloud::Sync takes the same lock. Two replays of a run at once could read the same position
      // and publish the same entries twice. It is taken per run, so a command's sync can get in
      // between runs.
      std::lock_guard g(c.replayMu_);
      st = replayer_.SyncRun(ctx, token, runID);
    }
    c.markSynced(ctx, orgID, runID, st ? std::nullopt : std::optional<base::Error>(st.error()));
    if (!st) c.log_->Warn("cloud run not synced", {{"error", st.error()}, {"run_id", runID}});
  }
  if (ctx.Done()) return;
  // Must run without replayMu_ held, since a delivered command calls Cloud::Sync, which locks it.
  c.FlushCommands(ctx);
  // Drives of the runs that were unfinished when the pass began, at most
  // once per drivePullEvery_ (a minute) each.
  for (const auto& [runID, orgID] : *runs) {
    if (ctx.Done()) return;
    auto row = c.db_->Get<domain::CloudSync>(ctx, {runID});
    // Only a recent DriveAt skips the run; a missing row or a failed read lets the pull go ahead.
    if (row && *row && base::Time::Now().Sub((*row)->DriveAt) < drivePullEvery_) continue;
    if (auto st = c.syncDrive(ctx, orgID, runID, false); !st) {
      c.log_->Warn("running cloud run's drive not synced", {{"error", st.error()}, {"run_id", runID}});
    }
  }
  // Asked after the replay, so a run that the entries above brought to its end is already found in
  // this pass.
  auto finished = c.db_->Scan<std::string, std::string>(ctx, kFinishedWithoutDrive);
  if (!finished) {
    c.log_->Warn("finished cloud runs not listed for drive sync", {{"error", finished.error()}});
    return;
  }
  for (const auto& [runID, orgID] : *finished) {
    if (ctx.Done()) return;
    if (auto st = c.syncDrive(ctx, orgID, runID, true); !st) {
      c.log_->Warn("cloud run's drive not synced", {{"error", st.error()}, {"run_id", runID}});
    }
  }
}

}  // namespace murvo::cloudplane
