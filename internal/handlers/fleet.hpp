#pragma once
// The fleet API's handler: the person's view of the work that ran on
// computers. This part of it serves the drives (list, create, inspect,
// browse, restore, delete), artifact downloads, and on a worker the transfer
// of a cloud run's drive to and from the local server.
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
#include "pkg/base/context.hpp"
#include "pkg/base/io.hpp"
#include "pkg/orm/orm.hpp"
#include "pkg/web/web.hpp"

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
// What one organisation may hold staged at once (507 past either).
inline constexpr int64_t kMaxStagedDrives = 4;
inline constexpr int64_t kMaxStagedBytes = int64_t{2} << 30;

class FleetHandler {
 public:
  // db may be null (every route then answers its database failure); the
  // artifact store may be absent; dataDir "" means "./data". hostFolders:
  // whether drives may be folders of the machine the server runs on, which
  // only the desktop's local server is the person's own. remote: a local
  // server's worker link, when it has one.
  FleetHandler(std::shared_ptr<orm::DB> db, std::shared_ptr<artifacts::Store> store, std::string dataDir,
               bool hostFolders, RemoteArtifacts* remote = nullptr)
      : DB(std::move(db)), Artifacts(std::move(store)), DataDir(std::move(dataDir)), Remote(remote),
        HostFolders(hostFolders) {}

  // The fleet routes of the user API, starting with the drive routes.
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

  void ExportRunDrive(web::Ctx& c);
  void StageRunDrive(web::Ctx& c);
  void DownloadArtifact(web::Ctx& c);

  // The drive named by ":id" in the caller's organisation; otherwise the
  // request is answered (404 "drive not found", 500 "failed to load drive").
  std::optional<domain::Drive> driveForOrg(web::Ctx& c);
  // The run named by ":id" whose task belongs to the caller's organisation;
  // otherwise the request is answered 404 "run not found".
  std::optional<domain::Run> runForOrg(web::Ctx& c);

  std::string dataDir() const { return DataDir.empty() ? "./data" : DataDir; }

 private:
  std::shared_ptr<orm::DB> DB;
  std::shared_ptr<artifacts::Store> Artifacts;
  std::string DataDir;
  RemoteArtifacts* Remote;
  bool HostFolders;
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
// Unpacks the drive uploaded for a run handed to this worker into the
// worker's own folder of the drive, and removes the upload. No drive, or no
// upload: nothing and no error.
drive::UnpackResult unpackStagedDrive(std::string_view dataDir, std::string_view orgID, std::string_view runID,
                                      const std::optional<domain::Drive>& drive);

}  // namespace murvo::handlers
