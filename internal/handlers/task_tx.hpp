#pragma once
// Helpers of the task routes that change a task's runs inside one
// transaction: the task row is locked first, so two requests on one task
// take turns and the second sees what the first wrote.
#include <chrono>
#include <optional>
#include <string>

#include "internal/domain/records.hpp"
#include "pkg/base/result.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::handlers {

// How long a new run's work item waits at most for the paused run it
// replaces to let go of its computers and drive; it is let go as soon as
// that is done, so this bounds only a request that never got there.
inline constexpr std::chrono::minutes kReplacedRunHold{2};
// How long the request waits for a replaced run's execution to let go of its
// drive and computers before its new run is let go all the same.
inline constexpr std::chrono::seconds kReplacedRunLetGo{60};

// Locks the task's row until the transaction ends. On SQLite the
// transaction's IMMEDIATE start already holds the database's write lock.
inline base::Status lockTaskRow(const base::Context& ctx, orm::Tx& tx, const std::string& taskID) {
  if (tx.dialect() != orm::Dialect::Postgres) return {};
  auto r = tx.ScanColumn<std::string>(ctx, "SELECT id FROM tasks WHERE id = ? FOR UPDATE", {taskID});
  if (!r) return base::Fail(r.error());
  return {};
}

// The task's newest run by creation time, read through the transaction.
inline base::Result<std::optional<domain::Run>> newestRunIn(const base::Context& ctx, orm::Executor& db,
                                                            const std::string& taskID) {
  return db.SelectOne<domain::Run>(ctx, "WHERE task_id = ? ORDER BY created_at DESC, id DESC LIMIT 1", {taskID});
}

}  // namespace murvo::handlers
