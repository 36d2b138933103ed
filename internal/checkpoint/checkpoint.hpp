#pragma once
// What a step attempt needs in order to be resumed after a hold or a
// restart: the checkpoints its runner reported and a ledger of its tool
// calls, each recorded when it starts and completed when it ends. A thin
// layer over two tables; the run engine decides what to do with them.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/run_records.hpp"
#include "pkg/base/result.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::checkpoint {

using domain::CallLedger;
using domain::Checkpoint;

class Store {
 public:
  virtual ~Store() = default;
  // The step run's calls recorded at or after since, oldest first (then by id),
  // whatever their outcome.
  virtual base::Result<std::vector<CallLedger>> GetUncheckpointedCalls(const base::Context& ctx,
                                                                       const std::string& step_run_id,
                                                                       const base::Time& since) = 0;
  // The step run's checkpoint with the highest version (ties: lowest id);
  // nullopt when it has none.
  virtual base::Result<std::optional<Checkpoint>> LoadCheckpoint(const base::Context& ctx,
                                                                 const std::string& step_run_id) = 0;
  // Sets outcome, result and the completion time; an unknown id changes nothing.
  virtual base::Status RecordCallEnd(const base::Context& ctx, const std::string& call_id, const std::string& outcome,
                                     const std::string& result_json) = 0;
  // Inserts the call as "pending", created now; a repeated id is an error.
  virtual base::Status RecordCallStart(const base::Context& ctx, CallLedger& call) = 0;
  // Writes the whole row (insert or update by id); UpdatedAt becomes now,
  // CreatedAt too when unset.
  virtual base::Status SaveCheckpoint(const base::Context& ctx, Checkpoint& cp) = 0;
};

// The database implementation; the clock is the database handle's.
class DBStore : public Store {
 public:
  explicit DBStore(std::shared_ptr<orm::DB> db) : db_(std::move(db)) {}

  base::Result<std::vector<CallLedger>> GetUncheckpointedCalls(const base::Context& ctx,
                                                               const std::string& step_run_id,
                                                               const base::Time& since) override;
  base::Result<std::optional<Checkpoint>> LoadCheckpoint(const base::Context& ctx,
                                                         const std::string& step_run_id) override;
  base::Status RecordCallEnd(const base::Context& ctx, const std::string& call_id, const std::string& outcome,
                             const std::string& result_json) override;
  base::Status RecordCallStart(const base::Context& ctx, CallLedger& call) override;
  base::Status SaveCheckpoint(const base::Context& ctx, Checkpoint& cp) override;

 private:
  std::shared_ptr<orm::DB> db_;
};

}  // namespace murvo::checkpoint
