#pragma once
// The computer pool: hands the steps of running runs their computers. A step
// asks for a computer of its class; the pool gives it the one its run already
// holds under the same lease key, or provisions one from the provider that
// serves the run's placement, records it, locks the run's drive and keeps it
// as a lease of the run until the run's computers are released.
//
// The pool's lock is held for a whole acquisition, provisioning included, so
// the server provisions one computer at a time; releases run in parallel.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/desktop/control.hpp"
#include "internal/domain/records.hpp"
#include "internal/events/hub.hpp"
#include "internal/fleet/fleet.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/result.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::dispatch {

// "placement not served by this server".
extern const base::Error errNotPlaced;
// "drive is in use by another run".
extern const base::Error errDriveInUse;

// What the pool writes to the database: computer rows and drive locks.
class databaseWriter {
 public:
  virtual ~databaseWriter() = default;
  virtual base::Status Create(domain::Computer& c) = 0;
  virtual void DeleteDrive(const std::string& driveID) = 0;
  virtual base::Status LockDrive(const std::string& driveID, const std::string& runID) = 0;
  virtual void MarkComputerStopped(const std::string& computerID) = 0;
  virtual void UnlockDrive(const std::string& driveID, const std::string& runID) = 0;
};

// The database writer over one context: Create and LockDrive stop with the
// context; the other three ignore its cancellation, since they are the
// bookkeeping of a release.
class computerStore : public databaseWriter {
 public:
  computerStore(std::shared_ptr<orm::DB> db, base::Context ctx, logger::LoggerPtr logger)
      : db_(std::move(db)), ctx_(std::move(ctx)), logger_(logger ? std::move(logger) : logger::Discard()) {}

  base::Status Create(domain::Computer& c) override;
  void DeleteDrive(const std::string& driveID) override;
  base::Status LockDrive(const std::string& driveID, const std::string& runID) override;
  void MarkComputerStopped(const std::string& computerID) override;
  void UnlockDrive(const std::string& driveID, const std::string& runID) override;

 private:
  std::shared_ptr<orm::DB> db_;
  base::Context ctx_;
  logger::LoggerPtr logger_;
};

// One computer held by a run.
struct computerLease {
  std::string rowID;  // the Computer row; also the desktop's key in the takeover registry
  fleet::ComputerRef ref;
  std::string driveID;    // empty when the run has none
  std::string drivePath;  // the drive's folder on this server
  std::string orgID;
  std::string agentID;  // the agent of the step that provisioned it; may be empty
};
using leasePtr = std::shared_ptr<const computerLease>;

// What a step asks the pool with.
struct acquireArgs {
  std::string RunID;
  std::string OrgID;
  std::string Class;
  std::string StepRunID;
  std::string AgentID;  // may be empty
  std::string DriveID;  // may be empty
  std::string DrivePath;
  bool Scratch = false;   // the task's drive is scratch (the pool does not look at it)
  std::string Placement;  // may be empty: "local"
};

// The key of a lease: run id, NUL, class; for a class with a display and a
// step with an agent, NUL and the agent id follow.
std::string leaseKey(const acquireArgs& a);
// The name a provisioned computer bears: "murvo-drv-" + (drive id or "run-" +
// run id) + "-" + class, and "-" + agent for a class with a display.
std::string computerName(const acquireArgs& a);

class computerPool {
 public:
  computerPool(fleet::Registry* providers, fleet::Placements placements, logger::LoggerPtr logger,
               std::string dataDir, events::HubPtr hub);

  // The desktop takeover registry whose holds a release drops (may be null).
  void setControl(desktop::Registry* control) { control_ = control; }

  // The run's lease under the step's key, provisioning a computer when there is none.
  base::Result<leasePtr> acquire(const base::Context& ctx, databaseWriter& store, const acquireArgs& args);
  // The provider that serves a placement on this server.
  base::Result<fleet::ProviderPtr> providerFor(const std::string& placement) const;
  // Releases every lease of the run, in parallel; returns when all have
  // ended. The run's drive is unlocked once, after the last release.
  void releaseRun(const base::Context& ctx, databaseWriter& store, const std::string& runID);
  // releaseRun for every run that holds a lease.
  void releaseAll(const base::Context& ctx, databaseWriter& store);
  // Releases one lease (without the drive unlock, which belongs to releaseRun).
  void releaseLease(const base::Context& ctx, databaseWriter& store, const std::string& runID,
                    const computerLease& lease);

  // For run control: the leases a run holds (a paused run keeps them so that
  // resume can wake its suspended computers).
  std::vector<leasePtr> leasesOf(const std::string& runID) const;
  // For run control: forgets the lease on a computer that run control has
  // terminated itself, so the next step provisions a fresh one. True when
  // there was such a lease.
  bool dropLease(const std::string& runID, const std::string& computerRowID);
  // The container names and provider ids of every lease of a provider: what
  // orphan removal must spare.
  std::set<std::string> held(const std::string& provider) const;
  bool holdsRun(const std::string& runID) const;
  // Every registered provider, ordered by name (none without a registry).
  std::vector<fleet::ProviderPtr> providers() const;
  const fleet::Placements& placements() const { return placements_; }

 private:
  void publish(const std::string& orgID, const std::string& type, const nlohmann::json& payload) const;

  fleet::Registry* providers_;
  fleet::Placements placements_;
  logger::LoggerPtr logger_;
  std::string dataDir_;
  events::HubPtr hub_;
  desktop::Registry* control_ = nullptr;
  mutable std::mutex mu_;
  std::map<std::string, leasePtr> leases_;
};

}  // namespace murvo::dispatch
