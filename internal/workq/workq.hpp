#pragma once
// The durable work queue: units of work kept in the database so that they
// survive a restart and so that several processes sharing one database never
// lease the same item twice. The queue stores a kind and a JSON payload,
// leases items to owners for a time, counts attempts, and removes or
// releases items when told; it knows nothing about what the work is.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/domain/frame_records.hpp"
#include "pkg/base/result.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::workq {

using domain::WorkItem;

// "no work available": nothing could be leased (or another process won the item).
extern const base::Error ErrNoWork;

class Queue {
 public:
  // A queue over the shared database handle.
  explicit Queue(std::shared_ptr<orm::DB> db);
  // A queue inside a transaction: its writes belong to that transaction,
  // which must outlive the queue.
  explicit Queue(orm::Tx& tx);

  // Inserts a new item: a new id, the kind, the payload as JSON, no owner, no
  // lease end, 0 attempts. On the shared handle the item is stored at once,
  // so waiters of this queue are woken (Notify); inside a transaction the
  // caller wakes them once it has committed.
  base::Status Enqueue(const base::Context& ctx, const std::string& kind, const nlohmann::json& payload);
  // Inserts an item that nobody may lease for hold (as if released with that
  // retry delay), and answers its id: work that must wait for something the
  // caller does next. Fail(id, 0) lets it go once that is done; should the
  // caller never get there, the hold lapses by itself. Wakes nobody.
  base::Result<std::string> EnqueueHeld(const base::Context& ctx, const std::string& kind,
                                        const nlohmann::json& payload, std::chrono::nanoseconds hold);

  // Wakes this process's work loop waiting in WaitForWork: an item was just
  // stored and need not wait for the next poll. Items other processes store
  // are found by the poll.
  void Notify();
  // Sleeps until Notify, the poll interval or the end of ctx, whichever comes
  // first; false once ctx has ended. A Notify while nobody waits is kept for
  // the next wait.
  bool WaitForWork(const base::Context& ctx, std::chrono::nanoseconds poll);

  // Leases the oldest leasable item of the kind to owner for lease and
  // answers it as stored after the lease (Attempts counts this lease).
  // ErrNoWork when none is leasable or another process took it first.
  base::Result<WorkItem> Dequeue(const base::Context& ctx, const std::string& kind, const std::string& owner,
                                 std::chrono::nanoseconds lease);

  // Extends the owner's lease on the item to lease from now, without counting
  // an attempt. False when the item is gone or leased to someone else.
  base::Result<bool> Renew(const base::Context& ctx, const std::string& id, const std::string& owner,
                           std::chrono::nanoseconds lease);
  // Deletes the item; an unknown id is no error.
  base::Status Complete(const base::Context& ctx, const std::string& id);
  // Releases the item: no owner, leasable again after retry_delay. Attempts
  // stays. An unknown id is no error.
  base::Status Fail(const base::Context& ctx, const std::string& id, std::chrono::nanoseconds retry_delay);
  // Hands the owner's item back unfinished: no owner, leasable at once, and
  // the lease that ends is not counted as an attempt. For work the owner's
  // own stop interrupted, which says nothing about the work. An item leased
  // to another owner, or gone, is left as it is.
  base::Status Release(const base::Context& ctx, const std::string& id, const std::string& owner);

 private:
  base::Result<WorkItem> Lease(const base::Context& ctx, orm::Executor& ex, const std::string& kind,
                               const std::string& owner, std::chrono::nanoseconds lease);

  std::shared_ptr<orm::DB> db_;
  orm::Executor* ex_;
  orm::Tx* tx_ = nullptr;
  struct waker {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t pending = 0;  // Notify calls not yet taken by a wait
  };
  std::shared_ptr<waker> wake_ = std::make_shared<waker>();
};

}  // namespace murvo::workq
