#pragma once
// Computer usage accounting: every change of a computer's status is recorded
// in its row, and the seconds it spent active are counted. Callers act on the
// computer through its provider first and then record the new status here;
// they publish "computer.status" themselves.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "internal/domain/run_records.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/time.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::computeruse {

// No computers row has the id.
extern const base::Error ErrNotFound;  // "record not found"

// "stopped", "terminated" and "failed".
bool IsFinal(std::string_view status);

// Whole seconds of the running active period at now: 0 unless the row is
// "active" with a start time in the past.
int64_t current(const base::Time& now, const domain::Computer& c);

// Records one status change in one transaction: status and updated_at; unless
// the computer stays "active", used_sec grows by the running period and one
// time stamp is set (started_at on becoming active, suspended_at on
// suspension, stopped_at on the first arrival at a final status).
base::Status Transition(const base::Context& ctx, orm::DB& db, const std::string& id, const std::string& status,
                        const base::Time& now);

// The container names and provider ids of the computers rows of a provider
// that are "provisioning", "active" or "suspended" (a paused run wakes its
// suspended computers on resume): what the container provider's orphan
// removal must spare besides the pool's leases.
base::Result<std::set<std::string>> LiveContainers(const base::Context& ctx, orm::Executor& db,
                                                   const std::string& provider);

// The host ids (VM names) of the computers rows of a provider that are
// "provisioning", "active" or "suspended": the VMs that the cloud provider's
// orphan removal must spare.
base::Result<std::set<std::string>> LiveHosts(const base::Context& ctx, orm::Executor& db, const std::string& provider);

}  // namespace murvo::computeruse
