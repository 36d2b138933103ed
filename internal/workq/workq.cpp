/*
 * Keeps work items as database rows and hands them out by lease: an item is free when its lease
 * end is null or past, whatever its owner column says. Dequeue picks a candidate and claims it
 * with a conditional update, after which the owner renews, completes, fails or releases it by id.
 * The same code runs on a shared handle or inside a caller's transaction; just the former opens
 * its own transactions and wakes waiters. Waking is local to the process and is merely a shortcut
 * for the poll.
 */
#include "internal/workq/workq.hpp"

#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"

namespace murvo::workq {

const base::Error ErrNoWork = base::Error::Sentinel("no work available");

// ex_ reads the member db_, which is declared first and so already set. A null handle leaves ex_
// null, which the database methods report as an error.
Queue::Queue(std::shared_ptr<orm::DB> db) : db_(std::move(db)), ex_(db_.get()) {}
Queue::Queue(orm::Tx& tx) : ex_(&tx), tx_(&tx) {}

base::Status Queue::Enqueue(const base::Context& ctx, const std::string& kind, const nlohmann::json& payload) {
  if (!ex_) return base::Failf("work queue has no database");
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8, such as the bytes ff fe; the caller gets an
    // error and no row is written.
    text = payload.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("encode payload: {}", e.what());
  }
  WorkItem item{.ID = base::NewUUID(), .Kind = kind, .PayloadJSON = std::move(text)};
  auto st = ex_->Insert(ctx, item);
  // Inside a transaction the row is not yet visible to others, so a wake now could find nothing.
  if (st && !tx_) Notify();
  return st;
}

base::Result<std::string> Queue::EnqueueHeld(const base::Context& ctx, const std::string& kind,
                                             const nlohmann::json& payload, std::chrono::nanoseconds hold) {
  if (!ex_) return base::Failf("work queue has no database");
  std::string text;
  try {
    text = payload.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("encode payload: {}", e.what());
  }
  // The hold is a lease end without an owner, which is enough to keep Dequeue away.
  WorkItem item{.ID = base::NewUUID(),
                .Kind = kind,
                .PayloadJSON = std::move(text),
                .LeaseUntil = orm::StoredTime(ex_->Now()).Add(hold)};
  if (auto st = ex_->Insert(ctx, item); !st) return std::unexpected(st.error());
  return item.ID;
}

void Queue::Notify() {
  {
    std::lock_guard g(wake_->mu);
    // Counted under the mutex, so a waiter cannot check the count, miss this call and then sleep.
    wake_->pending++;
  }
  wake_->cv.notify_all();
}

bool Queue::WaitForWork(const base::Context& ctx, std::chrono::nanoseconds poll) {
  // The local copy keeps the mutex and condition variable alive until the wait is over.
  auto w = wake_;
  {
    auto until = base::WithDeadline(ctx, base::Context::Clock::now() +
                                             std::chrono::duration_cast<base::Context::Clock::duration>(poll));
    std::unique_lock lock(w->mu);
    // Each wait takes one pending wake, so three Notify calls let three waits return at once.
    if (base::WaitUntil(until.ctx, w->cv, lock, [&] { return w->pending > 0; })) w->pending--;
    until.Cancel();
  }
  // The poll's deadline ends the derived context, not ctx, so a plain time-out also answers true.
  // The caller should then try Dequeue, which may find nothing.
  return !ctx.Done();
}

namespace {

// The oldest leasable item of a kind. Text order of stored times is time
// order on SQLite as well, so the comparison is the same on both databases.
constexpr const char* kCandidate =
    "WHERE kind = ? AND (lease_until IS NULL OR lease_until < ?) ORDER BY created_at ASC, id ASC LIMIT 1";
// The compare-and-set: only an item that is still leasable is taken.
constexpr const char* kTake = "WHERE id = ? AND (lease_until IS NULL OR lease_until < ?)";

}  // namespace

// Selects a candidate, then claims it under the same condition. If two workers read the same item,
// the second one's update changes 0 rows and it gets ErrNoWork, even if other items are free.
base::Result<WorkItem> Queue::Lease(const base::Context& ctx, orm::Executor& ex, const std::string& kind,
                                    const std::string& owner, std::chrono::nanoseconds lease) {
  // One clock reading serves both conditions and the new lease end. The comparison is strict, so a
  // lease ending exactly now is still held.
  base::Time now = orm::StoredTime(ex.Now());
  auto found = ex.SelectOne<WorkItem>(ctx, kCandidate, {kind, now});
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(ErrNoWork);
  const WorkItem& c = **found;
  auto n = ex.UpdateColumns<WorkItem>(ctx,
                                      {{"lease_owner", owner},
                                       {"lease_until", now.Add(lease)},
                                       {"attempts", c.Attempts + 1},
                                       {"updated_at", now}},
                                      kTake, {c.ID, now});
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return std::unexpected(ErrNoWork);
  auto again = ex.Get<WorkItem>(ctx, {c.ID});
  if (!again) return std::unexpected(again.error());
  if (!*again) return std::unexpected(ErrNoWork);
  return std::move(**again);
}

base::Result<WorkItem> Queue::Dequeue(const base::Context& ctx, const std::string& kind, const std::string& owner,
                                      std::chrono::nanoseconds lease) {
  if (!ex_) return base::Failf("work queue has no database");
  // The caller's transaction carries the lease, which holds only once the caller commits.
  if (tx_) return Lease(ctx, *tx_, kind, owner, lease);
  auto tx = db_->Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto item = Lease(ctx, *tx, kind, owner, lease);
  if (!item) return item;  // rolled back as tx leaves
  // The item is handed out only after the commit succeeds; otherwise the caller would work on a
  // lease that was not stored.
  auto c = tx->Commit();
  if (!c) return std::unexpected(c.error());
  return item;
}

base::Result<bool> Queue::Renew(const base::Context& ctx, const std::string& id, const std::string& owner,
                                std::chrono::nanoseconds lease) {
  if (!ex_) return base::Failf("work queue has no database");
  base::Time now = orm::StoredTime(ex_->Now());
  // Only the owner is matched, not the lease end, so a lapsed lease that nobody has taken over can
  // still be renewed.
  auto n = ex_->UpdateColumns<WorkItem>(ctx, {{"lease_until", now.Add(lease)}, {"updated_at", now}},
                                        "WHERE id = ? AND lease_owner = ?", {id, owner});
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// The owner is not checked: the item is deleted even if someone else leases it by now.
base::Status Queue::Complete(const base::Context& ctx, const std::string& id) {
  if (!ex_) return base::Failf("work queue has no database");
  auto n = ex_->Delete<WorkItem>(ctx, "WHERE id = ?", {id});
  if (!n) return std::unexpected(n.error());
  return {};
}

// The owner is not checked here either. A delay of 0 sets the lease end to now, so the item
// becomes free once the clock has moved past it.
base::Status Queue::Fail(const base::Context& ctx, const std::string& id, std::chrono::nanoseconds retry_delay) {
  if (!ex_) return base::Failf("work queue has no database");
  base::Time now = orm::StoredTime(ex_->Now());
  auto n = ex_->UpdateColumns<WorkItem>(
      ctx, {{"lease_owner", orm::Value()}, {"lease_until", now.Add(retry_delay)}, {"updated_at", now}},
      "WHERE id = ?", {id});
  if (!n) return std::unexpected(n.error());
  return {};
}

namespace {

// The attempt this lease counted is taken back (never below none).
constexpr const char* kRelease =
    "UPDATE work_items SET lease_owner = NULL, lease_until = NULL, "
    "attempts = CASE WHEN attempts > 0 THEN attempts - 1 ELSE 0 END, updated_at = ? "
    "WHERE id = ? AND lease_owner = ?";

}  // namespace

// Clearing the owner makes a repeated call match nothing, so an attempt is taken back once: a
// first lease goes from 1 to 0 and stays there. The null lease end frees the item in the same
// instant, unlike Fail with no delay.
base::Status Queue::Release(const base::Context& ctx, const std::string& id, const std::string& owner) {
  if (!ex_) return base::Failf("work queue has no database");
  auto n = ex_->Exec(ctx, kRelease, {orm::StoredTime(ex_->Now()), id, owner});
  if (!n) return std::unexpected(n.error());
  return {};
}

}  // namespace murvo::workq
