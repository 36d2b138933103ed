// The link's bookkeeping as the handlers read it: sync state, held commands
// and drive conflicts.
#include <set>

#include "internal/cloudplane/cloud.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/time.hpp"

namespace murvo::cloudplane {

base::Result<std::vector<domain::DriveConflict>> Cloud::PendingConflicts(const base::Context& ctx,
                                                                       std::string_view orgID) {
  return db_->Select<domain::DriveConflict>(ctx, "WHERE org_id = ? AND resolution = '' ORDER BY created_at",
                                            {std::string(orgID)});
}

namespace {
constexpr int64_t kFlushBatch = 100;
constexpr int64_t kMaxCommandAttempts = 20;
constexpr std::chrono::hours kCommandLifetime{24};
}  // namespace

base::Status Cloud::QueueCommand(const base::Context& ctx, std::string_view orgID, std::string_view userID,
                                 std::string_view runID, std::string_view label, std::string_view method,
                                 std::string_view path, std::string_view body) {
  if (!db_ || !client_) return base::Fail(base::Error("no cloud link"));
  domain::CloudCommand cmd{.ID = base::NewUUID(),
                           .OrgID = std::string(orgID),
                           .UserID = std::string(userID),
                           .RunID = std::string(runID),
                           .Method = std::string(method),
                           .Path = std::string(path),
                           .Body = orm::Bytes{std::string(body)},
                           .Label = std::string(label.substr(0, 32)),
                           .CreatedAt = base::Time::Now()};
  // Stored even when the person's request ends right after.
  return db_->Insert(base::WithoutCancel(ctx), cmd);
}

void Cloud::FlushCommands(const base::Context& ctx) {
  if (!db_ || !client_) return;
  auto cmds = db_->Select<domain::CloudCommand>(ctx, "ORDER BY created_at, id LIMIT ?", {kFlushBatch});
  if (!cmds) return;
  const base::Context quiet = base::WithoutCancel(ctx);
  auto drop = [&](const domain::CloudCommand& c) {
    // A command not dropped stays queued and is sent again on the next flush.
    if (auto n = db_->Delete<domain::CloudCommand>(quiet, "WHERE id = ?", {c.ID}); !n) {
      log_->Warn("queued cloud command not dropped", {{"error", n.error()}, {"run_id", c.RunID}, {"label", c.Label}});
    }
  };
  auto note = [&](const domain::CloudCommand& c, const std::string& why, bool count) {
    auto n = db_->Exec(quiet,
                       count ? "UPDATE cloud_commands SET attempts = attempts + 1, last_error = ? WHERE id = ?"
                             : "UPDATE cloud_commands SET last_error = ? WHERE id = ?",
                       {why, c.ID});
    if (!n) log_->Warn("queued cloud command not noted", {{"error", n.error()}, {"run_id", c.RunID}, {"label", c.Label}});
  };
  // Runs whose older command is waiting: their later commands wait behind
  // it, so a run's commands arrive in the order given.
  std::set<std::string> held;
  const base::Time now = base::Time::Now();
  for (const auto& c : *cmds) {
    if (ctx.Done()) return;
    if (held.contains(c.RunID)) continue;
    if (now.Sub(c.CreatedAt) > kCommandLifetime || c.Attempts >= kMaxCommandAttempts) {
      log_->Warn("queued cloud command given up on", {{"run_id", c.RunID}, {"label", c.Label},
                                                      {"attempts", c.Attempts}, {"last_error", c.LastError}});
      drop(c);
      continue;
    }
    // The person's own token: a member without one does not act as another.
    // A try without one counts as a failed attempt, so such a command is
    // given up after its attempts rather than held at the head for a day;
    // its run's later commands wait behind it meanwhile.
    std::string token = personToken(ctx, c.OrgID, c.UserID);
    if (token.empty()) {
      note(c, ErrNotConnected.What(), true);
      held.insert(c.RunID);
      continue;
    }
    auto a = client_->Do(ctx, token, c.Method, c.Path, c.Body.data);
    if (!a) {
      // The worker is away: that is what the queue waits out, so it is not
      // held against the command; the day's limit still applies.
      note(c, a.error().What(), false);
      return;
    }
    if (a->Status >= 500) {
      note(c, fmt::format("the worker answered {}", a->Status), true);
      return;
    }
    if (a->Status >= 400) {
      log_->Info("queued cloud command was refused", {{"run_id", c.RunID}, {"label", c.Label}, {"status", a->Status}});
    }
    drop(c);
    (void)Sync(ctx, c.OrgID, c.RunID);
  }
}


base::Result<handlers::CloudSyncState> Cloud::State(const base::Context& ctx, std::string_view orgID,
                                                    std::string_view, std::string_view runID) {
  // Read errors leave their values zero: the state is for showing.
  handlers::CloudSyncState out = nlohmann::json::object();
  if (!db_ || !client_ || orgID.empty()) {
    out["queued_commands"] = 0;
    return out;
  }
  const std::string org(orgID), run(runID);
  auto row = run.empty() ? db_->SelectOne<domain::CloudSync>(ctx, "WHERE org_id = ? ORDER BY attempted_at DESC", {org})
                         : db_->SelectOne<domain::CloudSync>(
                               ctx, "WHERE org_id = ? AND run_id = ? ORDER BY attempted_at DESC", {org, run});
  if (row && *row) {
    if (!(*row)->SyncedAt.IsZero()) out["synced_at"] = base::FormatRFC3339Nano((*row)->SyncedAt);
    if (!(*row)->AttemptedAt.IsZero()) out["attempted_at"] = base::FormatRFC3339Nano((*row)->AttemptedAt);
    if (!(*row)->Error.empty()) out["error"] = (*row)->Error;
  }
  auto queued = run.empty() ? db_->Count<domain::CloudCommand>(ctx, "WHERE org_id = ?", {org})
                            : db_->Count<domain::CloudCommand>(ctx, "WHERE org_id = ? AND run_id = ?", {org, run});
  out["queued_commands"] = queued ? *queued : 0;
  return out;
}

}  // namespace murvo::cloudplane
