/*
 * Keeps one running computer per lease key for the runs of this server and stops it when its run
 * ends. acquire picks a provider, locks the drive through the store, provisions the computer,
 * records it and keeps a lease in leases_. releaseRun takes a run's leases out of that map, passes
 * each to releaseLease, then unlocks the drives. The map is guarded by mu_, and its keys start
 * with the run id, which is how the other methods find a run's leases. Database writes go through
 * computerStore, and changes are announced on the hub when there is one.
 */
#include "internal/dispatch/pool.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "internal/computeruse/computeruse.hpp"
#include "internal/domain/records.hpp"
#include "internal/drive/drive.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/time.hpp"

namespace murvo::dispatch {

// Sentinels for callers to test for. providerFor wraps the first with detail, while LockDrive
// returns the second bare and acquire passes it on unchanged.
const base::Error errNotPlaced = base::Error::Sentinel("placement not served by this server");
const base::Error errDriveInUse = base::Error::Sentinel("drive is in use by another run");


// ---- computerStore ----

base::Status computerStore::Create(domain::Computer& c) { return db_->Insert(ctx_, c); }

// Runs without the caller's cancellation, so a cancelled run can still clean up. A failure is
// logged and not returned.
void computerStore::DeleteDrive(const std::string& driveID) {
  if (auto n = db_->Delete<domain::Drive>(base::WithoutCancel(ctx_), "WHERE id = ?", {driveID}); !n)
    logger_->Warn("scratch drive not removed", {{"error", n.error()}, {"drive_id", driveID}});
}

// Takes the drive for one run, or fails with errDriveInUse. A run that already holds the lock may
// call again, which happens when it acquires a second computer on the same drive.
base::Status computerStore::LockDrive(const std::string& driveID, const std::string& runID) {
  auto d = db_->Get<domain::Drive>(ctx_, {driveID});
  if (!d) return base::Fail(d.error());
  if (!*d) return base::Failf("drive {}: record not found", driveID);
  const domain::Drive& drive = **d;
  // Several drive records can point at the same host folder, and each record has its own lock
  // column. So the other records are searched too: if d1 and d2 share a folder and run r1 holds
  // d2, run r2 is refused d1, while r1 itself may take it.
  if (drive.HostPath.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto others = db_->Select<domain::Drive>(ctx_, "WHERE id <> ? AND host_path <> ''", {driveID});
    if (!others) return base::Fail(others.error());
    for (const auto& o : *others) {
      if (drive::SamePath(o.HostPath, drive.HostPath) && o.LockedByRunID && !o.LockedByRunID->empty() &&
          *o.LockedByRunID != runID) {
        return base::Fail(errDriveInUse);
      }
    }
  }
  // The test for a free lock and the write are one statement, so two runs asking for the same
  // record cannot both see it free and both take it.
  auto n = db_->UpdateColumns<domain::Drive>(
      ctx_, {{"locked_by_run_id", runID}}, "WHERE id = ? AND (locked_by_run_id IS NULL OR locked_by_run_id = ?)",
      {driveID, runID});
  if (!n) return base::Fail(n.error());
  // No row matched: another run holds the lock, or the record went away after it was read above.
  if (*n == 0) return base::Fail(errDriveInUse);
  return base::Ok();
}

void computerStore::MarkComputerStopped(const std::string& computerID) {
  auto st = computeruse::Transition(base::WithoutCancel(ctx_), *db_, computerID, "stopped", base::Time::Now());
  if (!st) logger_->Warn("computer not marked stopped", {{"error", st.error()}, {"computer_id", computerID}});
}

// Matching on the run id as well keeps a late release from clearing a lock that another run has
// since taken. Matching no row is not treated as an error.
void computerStore::UnlockDrive(const std::string& driveID, const std::string& runID) {
  if (auto n = db_->UpdateColumns<domain::Drive>(base::WithoutCancel(ctx_), {{"locked_by_run_id", nullptr}},
                                                 "WHERE id = ? AND locked_by_run_id = ?", {driveID, runID});
      !n) {
    logger_->Warn("drive lock not released", {{"error", n.error()}, {"drive_id", driveID}, {"run_id", runID}});
  }
}

// ---- keys and names ----

std::string leaseKey(const acquireArgs& a) {
  std::string k = a.RunID;
  k.push_back('\0');
  k += a.Class;
  if (fleet::HasDisplay(a.Class) && !a.AgentID.empty()) {
    k.push_back('\0');
    k += a.AgentID;
  }
  return k;
}

// Names the computer after its drive, or after the run when there is no drive: drive d7 and class
// c give "murvo-drv-d7-c", and run r1 without a drive gives "murvo-drv-run-r1-c". The agent id is
// added under the same condition as in leaseKey, so agents with separate computers also get
// separate names.
std::string computerName(const acquireArgs& a) {
  std::string n = "murvo-drv-";
  n += a.DriveID.empty() ? "run-" + a.RunID : a.DriveID;
  n += "-" + a.Class;
  if (fleet::HasDisplay(a.Class) && !a.AgentID.empty()) n += "-" + a.AgentID;
  return n;
}

// ---- computerPool ----

computerPool::computerPool(fleet::Registry* providers, fleet::Placements placements, logger::LoggerPtr logger,
                           std::string dataDir, events::HubPtr hub)
    : providers_(providers),
      placements_(std::move(placements)),
      logger_(logger ? std::move(logger) : logger::Discard()),
      dataDir_(std::move(dataDir)),
      hub_(std::move(hub)) {}

// Does nothing without a hub or an organization id, so callers need not check either.
void computerPool::publish(const std::string& orgID, const std::string& type, const nlohmann::json& payload) const {
  if (hub_ && !orgID.empty()) hub_->Publish(orgID, type, payload);
}

// An empty placement counts as "local". Each failure wraps errNotPlaced, so callers can test for
// one error whether the placement is unknown, the registry is absent or the provider is not in it.
base::Result<fleet::ProviderPtr> computerPool::providerFor(const std::string& placement) const {
  std::string p = placement.empty() ? "local" : placement;
  auto name = placements_.Provider(p);
  if (!name) return base::Fail(base::Error::Wrap(p + " run: " + errNotPlaced.What(), errNotPlaced));
  if (!providers_) {
    return base::Fail(base::Error::Wrap(p + " run: " + errNotPlaced.What() + ": no provider registry", errNotPlaced));
  }
  auto prov = providers_->Get(*name);
  if (!prov) {
    return base::Fail(
        base::Error::Wrap(p + " run: " + errNotPlaced.What() + ": " + prov.error().What(), errNotPlaced));
  }
  return *prov;
}

base::Result<leasePtr> computerPool::acquire(const base::Context& ctx, databaseWriter& store,
                                             const acquireArgs& args) {
  // Held through provisioning, not just the map lookup: a second caller with the same key waits
  // and then receives the first one's lease instead of starting another computer. Callers for
  // other keys, and releases, wait as well.
  std::lock_guard<std::mutex> lock(mu_);
  const std::string key = leaseKey(args);
  if (auto it = leases_.find(key); it != leases_.end()) return it->second;

  // Resolved before the folder is made and the drive locked, so a placement that is not served
  // leaves nothing to undo.
  auto prov = providerFor(args.Placement);
  if (!prov) return base::Fail(prov.error());
  const fleet::ProviderPtr& provider = *prov;

  std::error_code ec;
  std::filesystem::create_directories(args.DrivePath, ec);
  if (ec) return base::Failf("drive dir: {}", ec.message());
  ::chmod(args.DrivePath.c_str(), 0755);

  // The lock comes before provisioning, so no computer is started on a drive that another run
  // holds.
  if (!args.DriveID.empty()) {
    if (auto st = store.LockDrive(args.DriveID, args.RunID); !st) return base::Fail(st.error());
    publish(args.OrgID, "drive.locked", {{"drive_id", args.DriveID}, {"run_id", args.RunID}});
  }
  logger_->Info("provisioning Computer", {{"run_id", args.RunID},
                                          {"step_run_id", args.StepRunID},
                                          {"class", args.Class},
                                          {"provider", provider->Name()},
                                          {"placement", args.Placement}});
  auto res = provider->Provision(ctx, {.StepRunID = args.StepRunID,
                                       .Class = args.Class,
                                       .DrivePath = args.DrivePath,
                                       .Name = computerName(args),
                                       .OrgID = args.OrgID});
  if (!res) {
    logger_->Error("Computer provision failed", {{"run_id", args.RunID},
                                                 {"step_run_id", args.StepRunID},
                                                 {"class", args.Class},
                                                 {"provider", provider->Name()},
                                                 {"error", res.error()}});
    if (!args.DriveID.empty()) store.UnlockDrive(args.DriveID, args.RunID);
    return base::Fail(base::Error::Wrap(
        fmt::format("provision {} computer: {}", args.Class, res.error().What()), res.error()));
  }
  domain::Computer row{.ID = base::NewUUID(),
                       .OrgID = args.OrgID,
                       .Class = args.Class,
                       .Provider = provider->Name(),
                       .ExternalID = res->ExternalID,
                       .Status = "active",
                       .HostID = res->HostID,
                       .HostAddr = res->HostAddr,
                       .Container = res->Container,
                       .ViewEndpoint = res->ViewEndpoint,
                       .StartedAt = base::Time::Now()};
  if (!args.AgentID.empty()) row.AgentID = args.AgentID;
  if (!args.DriveID.empty()) row.DriveID = args.DriveID;
  // A failed insert is logged and no more, because the computer is already running: without a
  // lease, releaseRun could not find it to stop it.
  if (auto st = store.Create(row); !st) {
    logger_->Warn("computer not recorded", {{"error", st.error()}, {"run_id", args.RunID}});
  }
  // Carries what releaseLease needs to reach and stop the computer, so a release does not have to
  // read the row back.
  auto lease = std::make_shared<computerLease>(computerLease{
      .rowID = row.ID,
      .ref = {.ID = row.ID,
              .Provider = row.Provider,
              .ExternalID = row.ExternalID,
              .HostID = row.HostID,
              .HostAddr = row.HostAddr,
              .Container = row.Container,
              .Class = row.Class},
      .driveID = args.DriveID,
      .drivePath = args.DrivePath,
      .orgID = args.OrgID,
      .agentID = args.AgentID,
  });
  // Stored only after provisioning succeeded, so a failed attempt leaves no entry and the next
  // acquire tries again.
  leases_[key] = lease;
  publish(args.OrgID, "computer.status",
          {{"computer_id", row.ID}, {"status", "active"}, {"agent_id", args.AgentID}, {"run_id", args.RunID}});
  return leasePtr(lease);
}

// Leases leave the map first, under the lock, and are stopped afterwards without it. A second call
// for the same run then finds nothing to stop twice, and slow providers do not block the pool.
void computerPool::releaseRun(const base::Context& ctx, databaseWriter& store, const std::string& runID) {
  std::vector<leasePtr> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The NUL byte ends the run id, so releasing "r1" does not also match the keys of "r10".
    const std::string prefix = runID + std::string(1, '\0');
    for (auto it = leases_.begin(); it != leases_.end();) {
      if (it->first.starts_with(prefix)) {
        taken.push_back(it->second);
        it = leases_.erase(it);
      } else {
        ++it;
      }
    }
  }
  {
    // One thread per lease. The jthreads join when this block closes, which keeps the captured
    // references valid and makes the unlocking below wait for them.
    std::vector<std::jthread> threads;
    threads.reserve(taken.size());
    for (const auto& l : taken) {
      threads.emplace_back([this, &ctx, &store, &runID, l] { releaseLease(ctx, store, runID, *l); });
    }
  }
  // The drive is free again only once every computer on it has been released.
  std::set<std::pair<std::string, std::string>> drives;
  // The set folds computers that share a drive: two leases on d7 give one unlock and one event.
  for (const auto& l : taken) {
    if (!l->driveID.empty()) drives.insert({l->driveID, l->orgID});
  }
  for (const auto& [driveID, orgID] : drives) {
    store.UnlockDrive(driveID, runID);
    publish(orgID, "drive.unlocked", {{"drive_id", driveID}, {"run_id", runID}});
  }
}

void computerPool::releaseAll(const base::Context& ctx, databaseWriter& store) {
  std::set<std::string> runs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The run id is the part of the key before the first NUL, and the set keeps a run with several
    // leases from being released more than once.
    for (const auto& [k, _] : leases_) runs.insert(k.substr(0, k.find('\0')));
  }
  // Started after mu_ is let go, since releaseRun locks it too and the threads are joined before
  // this method returns; holding it here would deadlock.
  std::vector<std::jthread> threads;
  for (const auto& r : runs) threads.emplace_back([this, &ctx, &store, r] { releaseRun(ctx, store, r); });
}

// Each step logs its own failure and lets the next one run, so one provider's error does not keep
// the rest of the release from being tried.
void computerPool::releaseLease(const base::Context& ctx, databaseWriter& store, const std::string& runID,
                                const computerLease& lease) {
  if (control_) control_->Forget(lease.rowID);
  fleet::ProviderPtr provider;
  if (providers_) {
    auto p = providers_->Get(lease.ref.Provider);
    if (p) {
      provider = *p;
    } else {
      logger_->Warn("computer not stopped: its provider is not in this server",
                    {{"error", p.error()}, {"external_id", lease.ref.ExternalID}});
    }
  } else {
    logger_->Warn("computer not stopped: its provider is not in this server",
                  {{"error", "no provider registry"}, {"external_id", lease.ref.ExternalID}});
  }
  if (provider) {
    // Files are pulled back before Terminate, while the computer is still there to copy from.
    // Providers that do not implement DriveMover skip this.
    if (auto* mover = fleet::As<fleet::DriveMover>(provider); mover && !lease.drivePath.empty()) {
      if (auto st = mover->PullDrive(ctx, lease.ref, lease.drivePath); !st) {
        logger_->Error("a Computer's files could not be brought back before it was stopped",
                       {{"error", st.error()}, {"external_id", lease.ref.ExternalID}, {"drive_path", lease.drivePath}});
      }
    }
    if (auto st = provider->Terminate(ctx, lease.ref); !st) {
      logger_->Warn("computer not stopped", {{"error", st.error()}, {"external_id", lease.ref.ExternalID}});
    }
  }
  store.MarkComputerStopped(lease.rowID);
  publish(lease.orgID, "computer.status",
          {{"computer_id", lease.rowID}, {"status", "stopped"}, {"agent_id", lease.agentID}, {"run_id", runID}});
}

// Returns a snapshot. The shared pointers keep a lease readable even if it is released meanwhile,
// so being in the list does not prove the computer still runs.
std::vector<leasePtr> computerPool::leasesOf(const std::string& runID) const {
  std::vector<leasePtr> out;
  std::lock_guard<std::mutex> lock(mu_);
  const std::string prefix = runID + std::string(1, '\0');
  for (const auto& [k, l] : leases_) {
    if (k.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

// Forgets one lease without stopping the computer, marking its row or unlocking its drive. The
// next acquire with that key provisions a new computer. Returns false when the run holds no lease
// with that row id.
bool computerPool::dropLease(const std::string& runID, const std::string& computerRowID) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string prefix = runID + std::string(1, '\0');
  for (auto it = leases_.begin(); it != leases_.end(); ++it) {
    if (it->first.starts_with(prefix) && it->second->rowID == computerRowID) {
      if (control_) control_->Forget(computerRowID);
      leases_.erase(it);
      return true;
    }
  }
  return false;
}

// Container names and external ids go into one set, so a computer can be looked up by either.
// Because acquire keeps mu_ while provisioning, this waits for a computer being started and then
// includes it.
std::set<std::string> computerPool::held(const std::string& provider) const {
  std::set<std::string> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [_, l] : leases_) {
    if (l->ref.Provider != provider) continue;
    if (!l->ref.Container.empty()) out.insert(l->ref.Container);
    if (!l->ref.ExternalID.empty()) out.insert(l->ref.ExternalID);
  }
  return out;
}

bool computerPool::holdsRun(const std::string& runID) const { return !leasesOf(runID).empty(); }

std::vector<fleet::ProviderPtr> computerPool::providers() const {
  if (!providers_) return {};
  return providers_->All();
}

}  // namespace murvo::dispatch
