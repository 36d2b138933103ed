#include "internal/activity/store.hpp"

#include <algorithm>

namespace murvo::activity {

Store::Store(std::shared_ptr<orm::DB> db, logger::LoggerPtr log)
    : db_(std::move(db)), log_(log ? std::move(log) : logger::Discard()) {}

std::shared_ptr<Store> NewStore(std::shared_ptr<orm::DB> db, logger::LoggerPtr log) {
  return std::make_shared<Store>(std::move(db), std::move(log));
}

void Store::Save(const events::Event& e) {
  // Saving runs in the publisher's thread; no request may cancel it.
  auto ctx = base::Background();
  Event row{.ID = e.ID, .OrgID = e.OrgID, .Type = e.Type, .TS = e.TS, .Payload = e.Payload};
  if (auto st = db_->Insert(ctx, row); !st) {
    log_->Warn("activity event not stored", {{"error", st.error()}, {"type", e.Type}});
    return;
  }
  int64_t n;
  {
    std::lock_guard g(mu_);
    n = ++saves_[e.OrgID];
  }
  if (n % kPruneEvery == 0) Prune(e.OrgID, base::Time::Now());
}

// The organisation's rows, newest first, optionally before a time.
constexpr const char* kRecentClause = "WHERE org_id = ? ORDER BY ts DESC LIMIT ?";
constexpr const char* kRecentBeforeClause = "WHERE org_id = ? AND ts < ? ORDER BY ts DESC LIMIT ?";

base::Result<std::vector<events::Event>> Store::Recent(const std::string& orgID, base::Time before, int limit) {
  auto ctx = base::Background();
  auto rows = before.IsZero() ? db_->Select<Event>(ctx, kRecentClause, {orgID, limit})
                              : db_->Select<Event>(ctx, kRecentBeforeClause, {orgID, before, limit});
  if (!rows) return base::Fail(rows.error());
  std::vector<events::Event> out;
  out.reserve(rows->size());
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    out.push_back({.ID = it->ID, .Type = it->Type, .OrgID = it->OrgID, .TS = it->TS, .Payload = it->Payload});
  }
  return out;
}

constexpr const char* kPruneAgeClause = "WHERE org_id = ? AND ts < ?";
// The newest row beyond the ones kept: its time is the cut-off.
constexpr const char* kCutoffClause = "WHERE org_id = ? ORDER BY ts DESC LIMIT 1 OFFSET ?";
constexpr const char* kPruneCountClause = "WHERE org_id = ? AND ts <= ?";

void Store::Prune(const std::string& orgID, base::Time now) {
  auto ctx = base::Background();
  if (auto n = db_->Delete<Event>(ctx, kPruneAgeClause, {orgID, now.Add(-kKeepFor)}); !n) {
    log_->Warn("activity prune by age failed", {{"error", n.error()}});
  }
  auto cut = db_->SelectOne<Event>(ctx, kCutoffClause, {orgID, kKeepAtMost});
  if (!cut || !*cut) return;
  if (auto n = db_->Delete<Event>(ctx, kPruneCountClause, {orgID, (*cut)->TS}); !n) {
    log_->Warn("activity prune by count failed", {{"error", n.error()}});
  }
}

}  // namespace murvo::activity
