/*
 * Stores and reads back resume state through the ORM: checkpoints are upserted as whole rows,
 * while a ledger call is inserted at its start and only has its result columns updated at its end.
 * Both tables are queried by step run, and all times written come from the database handle's
 * clock, so a checkpoint's UpdatedAt can serve as the lower bound for finding later calls.
 */
#include "internal/checkpoint/checkpoint.hpp"

namespace murvo::checkpoint {

namespace {
// The bound is inclusive, so a call started at the very instant of a checkpoint is returned and
// not lost.
constexpr const char* kCallsSince = "WHERE step_run_id = ? AND created_at >= ? ORDER BY created_at ASC, id ASC";
constexpr const char* kLatest = "WHERE step_run_id = ? ORDER BY version DESC, id ASC LIMIT 1";
}  // namespace

base::Result<std::vector<CallLedger>> DBStore::GetUncheckpointedCalls(const base::Context& ctx,
                                                                      const std::string& step_run_id,
                                                                      const base::Time& since) {
  return db_->Select<CallLedger>(ctx, kCallsSince, {step_run_id, since});
}

base::Result<std::optional<Checkpoint>> DBStore::LoadCheckpoint(const base::Context& ctx,
                                                                const std::string& step_run_id) {
  return db_->SelectOne<Checkpoint>(ctx, kLatest, {step_run_id});
}

base::Status DBStore::RecordCallEnd(const base::Context& ctx, const std::string& call_id, const std::string& outcome,
                                    const std::string& result_json) {
  // The update's count is not passed on, which is why an unknown id still ends in success.
  auto n = db_->UpdateColumns<CallLedger>(
      ctx, {{"outcome", outcome}, {"result_json", result_json}, {"completed_at", orm::StoredTime(db_->Now())}},
      "WHERE id = ?", {call_id});
  if (!n) return std::unexpected(n.error());
  return {};
}

base::Status DBStore::RecordCallStart(const base::Context& ctx, CallLedger& call) {
  call.CreatedAt = orm::StoredTime(db_->Now());
  call.Outcome = "pending";
  return db_->Insert(ctx, call);
}

base::Status DBStore::SaveCheckpoint(const base::Context& ctx, Checkpoint& cp) {
  base::Time now = orm::StoredTime(db_->Now());
  cp.UpdatedAt = now;
  // The time is written into the caller's object, so saving that same object again keeps its first
  // CreatedAt.
  if (cp.CreatedAt.IsZero()) cp.CreatedAt = now;
  return db_->Upsert(ctx, cp);
}

}  // namespace murvo::checkpoint
