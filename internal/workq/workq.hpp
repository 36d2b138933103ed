#pragma once
// The durable work queue: units of work kept in the database so that they
// survive a restart and so that several processes sharing one database never
// lease the same item twice. The queue stores a kind and a JSON payload,
// leases items to owners for a time, counts attempts, and removes or
// releases items when told; it knows nothing about what the work is.
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/domain/frame_records.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/orm/orm.hpp"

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
  // lease end, 0 attempts.
  base::Status Enqueue(const base::Context& ctx, const std::string& kind, const nlohmann::json& payload);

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

 private:
  base::Result<WorkItem> Lease(const base::Context& ctx, orm::Executor& ex, const std::string& kind,
                               const std::string& owner, std::chrono::nanoseconds lease);

  std::shared_ptr<orm::DB> db_;
  orm::Executor* ex_;
  orm::Tx* tx_ = nullptr;
};

}  // namespace murvo::workq
