#pragma once
// The fleet API's handler: the person's view of the work that ran on
// computers and of the computers themselves: runs, step attempts and
// artifacts, the computers' lifecycle, the host's container storage, the
// drives (list, create, inspect, browse, restore, delete), projects with
// their grants, and on a worker the transfer of a cloud run's drive to and
// from the local server.
//
// Every route takes the organisation from the caller's claims and never
// touches another organisation's records.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/artifacts/artifacts.hpp"
#include "internal/domain/records.hpp"
#include "internal/drive/drive.hpp"
#include "internal/events/hub.hpp"
#include "internal/fleet/fleet.hpp"
#include "internal/handlers/run_control.hpp"
#include "pkg/base/result.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/orm/orm.hpp"
#include "pkg/web/web.hpp"

namespace murvo::base {
class Context;
class Reader;
}

namespace murvo::handlers {

// Where artifacts of cloud runs come from on a local server linked to a worker.
class RemoteArtifacts {
 public:
  virtual ~RemoteArtifacts() = default;
  // The artifact's content as the worker serves it; the caller reads it.
  virtual base::Result<std::unique_ptr<base::Reader>> FetchArtifact(const base::Context& ctx, std::string_view orgID,
                                                                     std::string_view artifactID) = 0;
};

// Largest file the drive API previews, and largest stored artifact downloaded.
inline constexpr int64_t kMaxPreviewBytes = 8388608;
// Largest artifact fetched from a worker.
inline constexpr int64_t kMaxRemoteArtifactBytes = 4194304;
// A staged upload no run arrived for is removed after this long.
inline constexpr std::chrono::hours stagedDriveTTL{24};
// What one person may hold staged at once for runs that have not arrived
// (507 past either). Uploads for runs this worker already holds count
// against nothing, and one person's uploads never crowd out another's, so
// uploads for runs that never come cannot fail the organisation's hand-offs.
inline constexpr int64_t kMaxStagedDrives = 4;
inline constexpr int64_t kMaxStagedBytes = int64_t{2} << 30;

class FleetHandler {
 public:
  // db may be null (every route then answers its database failure); the
  // artifact store may be absent; dataDir "" means "./data". hostFolders:
  // whether drives may be folders of the machine the server runs on, which
  // only the desktop's local server is the person's own. remote: a local
  // server's worker link, when it has one.
  // providers and hub may be null too.
  FleetHandler(std::shared_ptr<orm::DB> db, std::shared_ptr<artifacts::Store> store, std::string dataDir,
               bool hostFolders, fleet::Registry* providers = nullptr, events::HubPtr hub = nullptr,
               RemoteArtifacts* remote = nullptr)
      : DB(std::move(db)), Artifacts(std::move(store)), DataDir(std::move(dataDir)), Providers(providers),
        Hub(std::move(hub)), Remote(remote), HostFolders(hostFolders) {}

  // A terminated computer's lease is dropped from the run engine, so the
  // run's next step gets a fresh computer instead of the removed one.
  FleetHandler& WithLeaseDropper(LeaseDropper d) {
    DropLease = std::move(d);
    return *this;
  }

  // A local server keeps copies of its cloud runs' records, replayed from the
  // worker: their artifacts and computers are the worker's, not this host's.
  FleetHandler& WithCloudCopies(bool on) {
    CloudCopies = on;
    return *this;
  }

  // Where failures that the answer does not show are logged (none: discarded).
  FleetHandler& WithLogger(logger::LoggerPtr log) {
    Log = log ? std::move(log) : logger::Discard();
    return *this;
  }

  // The fleet routes of the user API: runs, artifacts, computers, storage,
  // then the drive routes, then projects.
  void RegisterRoutes(web::Router& r);
  // GET and POST "/drives", POST "/drives/inspect", GET and DELETE
  // "/drives/:id", POST "/drives/:id/restore-original" and
  // "/drives/:id/discard-backup", GET "/drives/:id/files" and "/drives/:id/file".
  void RegisterDriveRoutes(web::Router& r);
  // The worker's GET and POST "/runs/:id/drive" and GET "/artifacts/:id".
  void RegisterWorkerRoutes(web::Router& r);

  void ListDrives(web::Ctx& c);
  void CreateDrive(web::Ctx& c);
  void InspectShare(web::Ctx& c);
  void GetDrive(web::Ctx& c);
  void DeleteDrive(web::Ctx& c);
  void RestoreShare(web::Ctx& c);
  void DiscardShareBackup(web::Ctx& c);
  void ListDriveFiles(web::Ctx& c);
  void ReadDriveFile(web::Ctx& c);

  void ListRuns(web::Ctx& c);
  void ListRunSteps(web::Ctx& c);
  void ListRunArtifacts(web::Ctx& c);
  void SuspendComputer(web::Ctx& c);
  void ResumeComputer(web::Ctx& c);
  void TerminateComputer(web::Ctx& c);
  void ViewComputer(web::Ctx& c);
  void HostStorage(web::Ctx& c);
  void PruneImages(web::Ctx& c);
  void CreateProject(web::Ctx& c);
  void ListProjects(web::Ctx& c);
  void GetGrant(web::Ctx& c);
  void ConfirmGrant(web::Ctx& c);

  using LifecycleOp = base::Status (*)(fleet::ComputeProvider&, const base::Context&, const fleet::ComputerRef&);
  // The shared step of suspend, resume and terminate: action is the word of
  // the error texts, status the one recorded.
  void lifecycle(web::Ctx& c, std::string_view action, LifecycleOp op, std::string_view status);

  void ExportRunDrive(web::Ctx& c);
  void StageRunDrive(web::Ctx& c);
  void DownloadArtifact(web::Ctx& c);

  // The drive named by ":id" in the caller's organisation; otherwise the
  // request is answered (404 "drive not found", 500 "failed to load drive").
  std::optional<domain::Drive> driveForOrg(web::Ctx& c);
  // The run named by ":id" whose task belongs to the caller's organisation;
  // otherwise the request is answered 404 "run not found".
  std::optional<domain::Run> runForOrg(web::Ctx& c);
  // The computer named by ":id" in the caller's organisation; otherwise 404
  // "computer not found".
  std::optional<domain::Computer> computerForOrg(web::Ctx& c);
  // The grant of the project named by ":id" in the caller's organisation;
  // otherwise 404 "project not found", "project has no grant", "grant not found".
  std::optional<domain::Grant> grantForProject(web::Ctx& c);

  std::string dataDir() const { return DataDir.empty() ? "./data" : DataDir; }

 private:
  std::shared_ptr<orm::DB> DB;
  std::shared_ptr<artifacts::Store> Artifacts;
  std::string DataDir;
  fleet::Registry* Providers;
  events::HubPtr Hub;
  LeaseDropper DropLease;
  RemoteArtifacts* Remote;
  bool HostFolders;
  bool CloudCopies = false;
  logger::LoggerPtr Log = logger::Discard();
};

// One safe path element of an id: its last element as a path, "_" when
// nothing is left ("../../x" gives "x", ".." gives "_").
std::string sanitizeID(std::string_view id);
// dataDir/staging/<org>/<run>.tar.gz, both ids through sanitizeID.
std::string stagedDrivePath(std::string_view dataDir, std::string_view orgID, std::string_view runID);
// Removes the entries of one organisation's staging folder older than stagedDriveTTL.
void sweepStagedDrives(const std::string& folder);
// The uploads in the folder other than path: their number and bytes.
std::pair<int64_t, int64_t> stagedDrivesBesides(const std::string& folder, const std::string& path);
// The uploads in the folder that person made for runs not yet arrived,
// other than path: their number and bytes. Each such upload is marked in
// the folder's ".uploaders/<person>/"; marks whose upload is gone are removed.
std::pair<int64_t, int64_t> stagedDrivesOf(const std::string& folder, const std::string& person,
                                           const std::string& path);
// Unpacks the drive uploaded for a run handed to this worker into the
// worker's own folder of the drive, and removes the upload. No drive, or no
// upload: nothing and no error.
drive::UnpackResult unpackStagedDrive(std::string_view dataDir, std::string_view orgID, std::string_view runID,
                                      const std::optional<domain::Drive>& drive);
// Unpacks the drive uploaded for a run handed to this worker into a staging
// folder beside the worker's own folder of the drive (drive::Stage); the
// upload itself stays. No drive, or no upload: nothing and no error. An
// archive that cannot be unpacked leaves no staging folder.
base::Result<std::optional<drive::Staged>> stageUploadedDrive(std::string_view dataDir, std::string_view orgID,
                                                              std::string_view runID,
                                                              const std::optional<domain::Drive>& drive);

// The first grant of a new project: the usual tools, the local path, and the
// hosts the project will need (its repository's host first, then the
// package registry of each manifest found directly in the local path).
domain::Grant inferGrant(std::string_view orgID, std::string_view localPath, std::string_view repoURL);
// The host of a repository URL: "https://host/x", "http://host:8080/x" and
// "git@host:x" give "host"; blank gives "".
std::string hostOf(std::string_view repoURL);

}  // namespace murvo::handlers
