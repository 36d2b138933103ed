// Directions a person sends while a run executes. Each pending "direct"
// directive is claimed by exactly one consumer: the scheduling pass (which
// adds it to what later steps are told) or a running step's poller (which
// hands it to that step's runner). A "stop" directive stays pending until the
// scheduling pass sees it and stops the run.
#include "internal/dispatch/dispatcher.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/time.hpp"

namespace murvo::dispatch {

std::vector<domain::Directive> Dispatcher::claimDirectives(const base::Context& ctx, const std::string& runID) {
  // The stamp marks this claim's rows: the update takes only pending rows,
  // and the read returns only rows bearing the stamp, so two consumers never
  // see one direction. It is cut to what the database keeps so that the read
  // compares equal.
  const base::Time stamp = orm::StoredTime(base::Time::Now());
  auto n = db_->UpdateColumns<domain::Directive>(ctx, {{"status", "applied"}, {"applied_at", stamp}},
                                                 "WHERE run_id = ? AND status = ? AND kind = ?",
                                                 {runID, "pending", "direct"});
  if (!n || *n == 0) return {};
  auto rows = db_->Select<domain::Directive>(ctx, "WHERE run_id = ? AND status = ? AND applied_at = ? ORDER BY created_at ASC",
                                             {runID, "applied", stamp});
  if (!rows) {
    logger_->Warn("claimed directives not read", {{"error", rows.error()}, {"run_id", runID}});
    return {};
  }
  return std::move(*rows);
}

bool Dispatcher::hasStopDirective(const base::Context& ctx, const std::string& runID) {
  auto n = db_->Count<domain::Directive>(ctx, "WHERE run_id = ? AND kind = ? AND status = ?",
                                         {runID, "stop", "pending"});
  return n && *n > 0;
}

void Dispatcher::applyStop(const base::Context& ctx, const domain::Run& run, const domain::Task& task) {
  const base::Context bctx = base::WithoutCancel(ctx);
  logger_->Info("run stopped by chat directive", {{"run_id", run.ID}});
  if (auto n = db_->UpdateColumns<domain::Directive>(bctx, {{"status", "applied"}, {"applied_at", base::Time::Now()}},
                                                     "WHERE run_id = ? AND kind = ? AND status = ?",
                                                     {run.ID, "stop", "pending"});
      !n) {
    logger_->Warn("stop directive not marked applied", {{"error", n.error()}, {"run_id", run.ID}});
  }
  // The run is cancelled and its task failed together; no "run.status" is
  // published for a stop by directive. A run that ended meanwhile keeps its end.
  auto m = statuses_.MoveRun(
      bctx, {.move = domain::RunMove::Stop, .runID = run.ID, .taskStatus = "failed", .announceRun = false});
  if (!m) logger_->Warn("stopped run not recorded", {{"error", m.error()}, {"run_id", run.ID}, {"task_id", task.ID}});
}

std::string Dispatcher::directiveContext(const std::vector<domain::Directive>& directives) {
  std::string lines;
  for (const auto& d : directives) {
    if (d.Kind != "direct") continue;
    auto body = base::TrimSpace(d.Body);
    if (body.empty()) continue;
    lines += "\n- ";
    lines += body;
    lines += "\n";
  }
  if (lines.empty()) return "";
  return "\n\n## New direction\n\nA person has sent instructions since this plan was made. They take precedence over "
         "the step instruction above where the two disagree.\n" +
         lines;
}

}  // namespace murvo::dispatch
