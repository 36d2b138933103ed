// Recovery after restart and the orphan reaper: the database still shows
// runs, attempts, asks and computers as the previous process left them.
// Recover repairs that once, before the work loop starts; the reaper removes
// leftover computers at start and every 15 minutes.
//
// Several servers may share one database. A run whose work item another
// server holds under a live (renewed) lease is that server's: recovery leaves
// it, its attempts, asks, computers and drive locks alone.
#include <fmt/ranges.h>

#include "internal/computeruse/computeruse.hpp"
#include "internal/dispatch/dispatcher.hpp"
#include "pkg/base/time.hpp"

namespace murvo::dispatch {

std::string Dispatcher::ownRunFilter::excluded(const std::string& column) const {
  std::vector<std::string> parts;
  if (!foreignPlacements.empty()) {
    parts.push_back(column + " IN (SELECT id FROM runs WHERE placement IN (" +
                    orm::Placeholders(foreignPlacements.size()) + "))");
  }
  if (!liveElsewhere.empty()) parts.push_back(column + " IN (" + orm::Placeholders(liveElsewhere.size()) + ")");
  if (parts.empty()) return "";
  return "(" + fmt::format("{}", fmt::join(parts, " OR ")) + ")";
}

std::string Dispatcher::ownRunFilter::clause(const std::string& column) const {
  std::string e = excluded(column);
  return e.empty() ? "" : " AND NOT " + e;
}

orm::Params Dispatcher::ownRunFilter::params() const {
  orm::Params p;
  for (const auto& f : foreignPlacements) p.emplace_back(f);
  for (const auto& r : liveElsewhere) p.emplace_back(r);
  return p;
}

Dispatcher::ownRunFilter Dispatcher::ownRuns(const base::Context& ctx) {
  ownRunFilter f;
  const auto& table = computers_.placements().Table;
  const bool local = table.contains("local"), cloud = table.contains("cloud");
  if (local != cloud) f.foreignPlacements.push_back(local ? "cloud" : "local");
  // Work items under another server's live lease name runs in progress there.
  base::Time now = orm::StoredTime(db_->Now());
  auto items = db_->Select<domain::WorkItem>(
      ctx, "WHERE kind = ? AND lease_owner IS NOT NULL AND lease_owner <> ? AND lease_until >= ?",
      {"run", owner_, now});
  if (items) {
    for (const auto& it : *items) {
      try {
        auto j = nlohmann::json::parse(it.PayloadJSON);
        if (j.is_object() && j.contains("run_id") && j["run_id"].is_string()) {
          f.liveElsewhere.push_back(j["run_id"].get<std::string>());
        }
      } catch (const std::exception&) {
      }
    }
  }
  return f;
}

void Dispatcher::Recover(const base::Context& ctx) {
  if (!db_) return;
  const base::Time now = base::Time::Now();
  const ownRunFilter own = ownRuns(ctx);
  auto with = [&own](orm::Params p) {
    for (auto& v : own.params()) p.push_back(std::move(v));
    return p;
  };

  // This server's own leases from before its restart end now, so its runs
  // are taken up again at once rather than when the lease lapses.
  // Ignored when it fails, like the repair below: the leases then lapse.
  (void)db_->UpdateColumns<domain::WorkItem>(ctx, {{"lease_owner", nullptr}, {"lease_until", nullptr}},
                                             "WHERE kind = ? AND lease_owner = ?", {"run", owner_});

  // The repair's updates of runs, attempts, asks, breakdowns and drive locks
  // report nothing when they fail: a failed update changes nothing, and the
  // start goes on (the next start repairs again).
  // 1. Interrupted runs.
  if (auto n = statuses_.MoveRuns(ctx, domain::RunMove::Interrupt, own.clause("id"), own.params()); n && *n > 0) {
    logger_->Info("recovered interrupted runs", {{"count", *n}});
  }
  // 2. Interrupted step attempts; their model keys end with them.
  const std::vector<std::string> interruptedKeys =
      attemptKeys(ctx, "WHERE status = ?" + own.clause("run_id"), with({"running"}));
  if (auto n = statuses_.MoveStepRuns(ctx, domain::StepMove::Interrupt, "failed",
                                      {{"error", errServerStopped.What()}, {"ended_at", now}, {"updated_at", now}},
                                      own.clause("run_id"), own.params());
      n && *n > 0) {
    logger_->Info("closed interrupted step attempts", {{"count", *n}});
  }
  revokeStepKeys(ctx, interruptedKeys);
  // 3. Asks nobody can answer any more.
  {
    std::string clause = "WHERE status = ?";
    if (std::string e = own.excluded("run_id"); !e.empty()) {
      clause += " AND step_run_id NOT IN (SELECT id FROM step_runs WHERE " + e + ")";
    }
    if (auto n = db_->UpdateColumns<domain::Ask>(ctx, {{"status", "expired"}, {"updated_at", now}}, clause,
                                                 with({"open"}));
        n && *n > 0) {
      logger_->Info("expired abandoned asks", {{"count", *n}});
    }
  }
  // 4. Undecided breakdowns.
  if (auto n = db_->UpdateColumns<domain::StepProposal>(ctx, {{"status", "expired"}, {"updated_at", now}},
                                                        "WHERE status = ?", {"proposed"});
      n && *n > 0) {
    logger_->Info("expired undecided breakdowns", {{"count", *n}});
  }
  // 5. Computers no process holds, except the cloud's machines (re-attached
  // below) and those of runs another server is executing.
  {
    std::vector<std::string> names;
    for (const auto& p : computers_.providers()) {
      if (p->Name() != "gce") names.push_back(p->Name());
    }
    const bool anyProvider = !computers_.providers().empty();
    if (!anyProvider || !names.empty()) {
      std::string clause = "WHERE status IN ('active', 'provisioning')";
      orm::Params params;
      if (anyProvider) {
        clause += " AND provider IN (" + orm::Placeholders(names.size()) + ")";
        for (const auto& n : names) params.emplace_back(n);
      }
      if (!own.liveElsewhere.empty()) {
        clause += " AND id NOT IN (SELECT computer_id FROM step_runs WHERE run_id IN (" +
                  orm::Placeholders(own.liveElsewhere.size()) + "))";
        for (const auto& r : own.liveElsewhere) params.emplace_back(r);
      }
      auto ids = db_->ScanColumn<std::string>(ctx, "SELECT id FROM computers " + clause, params);
      if (ids && !ids->empty()) {
        for (const auto& id : *ids) {
          if (auto st = computeruse::Transition(ctx, *db_, id, "stopped", now); !st) {
            logger_->Warn("orphaned computer not marked stopped", {{"error", st.error()}, {"computer_id", id}});
          }
        }
        logger_->Info("marked orphaned Computers stopped", {{"count", ids->size()}});
      }
    }
  }
  // 6-8.
  reattachGCE(ctx);
  reap(ctx);
  backfillDriveSlugs(ctx);
  // 9. Drive locks of runs that no longer execute anywhere.
  {
    std::string clause = "WHERE locked_by_run_id IS NOT NULL";
    orm::Params params;
    if (!own.liveElsewhere.empty()) {
      clause += " AND locked_by_run_id NOT IN (" + orm::Placeholders(own.liveElsewhere.size()) + ")";
      for (const auto& r : own.liveElsewhere) params.emplace_back(r);
    }
    if (auto n = db_->UpdateColumns<domain::Drive>(ctx, {{"locked_by_run_id", nullptr}}, clause, params);
        n && *n > 0) {
      logger_->Info("released stale drive locks", {{"count", *n}});
    }
  }
}

std::vector<std::string> Dispatcher::attemptKeys(const base::Context& ctx, const std::string& where,
                                                const orm::Params& params) {
  auto ids = db_->ScanColumn<std::string>(
      ctx, "SELECT key_id FROM step_runs " + where + " AND key_id IS NOT NULL AND key_id <> ''", params);
  return ids ? *ids : std::vector<std::string>{};
}

void Dispatcher::revokeStepKeys(const base::Context& ctx, const std::vector<std::string>& keyIDs) {
  // A key whose step ended without its own clean-up would stay usable until
  // its lifetime runs out; the runner that held it is gone.
  if (keyIDs.empty() || !keys_ || !keys_->Enabled()) return;
  int revoked = 0;
  for (const auto& id : keyIDs) {
    if (auto st = keys_->Revoke(ctx, id); !st) {
      logger_->Warn("step key of an ended attempt not revoked", {{"error", st.error()}, {"key_id", id}});
    } else {
      revoked++;
    }
  }
  if (revoked > 0) logger_->Info("revoked the model keys of ended attempts", {{"count", revoked}});
}

void Dispatcher::reattachGCE(const base::Context& ctx) {
  fleet::ProviderPtr gce;
  for (const auto& p : computers_.providers()) {
    if (p->Name() == "gce") gce = p;
  }
  auto* attacher = gce ? fleet::As<fleet::Attacher>(gce) : nullptr;
  if (!attacher) return;
  auto rows = db_->Select<domain::Computer>(
      ctx, "WHERE provider = ? AND status IN ('active', 'provisioning', 'suspended')", {"gce"});
  if (!rows) return;
  for (const auto& c : *rows) {
    if (c.HostAddr.empty()) continue;
    if (auto st = attacher->Reattach(ctx, c.HostAddr); !st) {
      logger_->Warn("gce computer not re-attached", {{"error", st.error()}, {"computer_id", c.ID}, {"host", c.HostAddr}});
    }
  }
}

void Dispatcher::reap(const base::Context& ctx) {
  for (const auto& p : computers_.providers()) {
    auto* reaper = fleet::As<fleet::Reaper>(p);
    if (!reaper) continue;
    auto n = reaper->RemoveOrphans(ctx);
    if (!n) {
      logger_->Warn("orphaned computers not removed", {{"error", n.error()}, {"provider", p->Name()}});
    } else if (*n > 0) {
      logger_->Info("removed orphaned computers", {{"count", *n}, {"provider", p->Name()}});
    }
  }
}

}  // namespace murvo::dispatch
