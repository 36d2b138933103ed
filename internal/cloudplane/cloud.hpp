#pragma once
// The local server's link to its worker: hands cloud-placed runs over (the
// drive first, then the run snapshot), replays the worker's run log into
// this database and hub, and forwards what the person asks of a cloud run.
//
//   auto client = std::make_shared<cloudplane::Client>(cfg.WorkerURL, log);
//   auto cloud = cloudplane::NewCloud(db, client, log);
//   cloud->WithDataDir(dataDir).WithHub(hub);
//
// Which cloud token an operation uses: what a person starts (Connected,
// Submit, Forward, GitHub, the desktop pair, their queued commands) only that
// person's own; the background work (replay, sync, drive pulls,
// FetchArtifact) the organisation's.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <span>
#include <string_view>

#include "internal/cloudplane/client.hpp"
#include "internal/creds/sealer.hpp"
#include "internal/events/hub.hpp"
#include "internal/handlers/cloud_link.hpp"
#include "internal/handlers/cloud_snapshot.hpp"
#include "internal/handlers/desktop.hpp"
#include "internal/handlers/fleet.hpp"
#include "internal/skills/scan.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::cloudplane {

// "cloud is not connected for this organization"
extern const base::Error ErrNotConnected;

struct GitHubReply {
  int Status = 0;
  std::string Body;
  bool NotConnected = false;
};

// The integrations API's side of the worker (its GitHub connection and the
// pages the person's browser needs).
class GitHubWorker {
 public:
  virtual ~GitHubWorker() = default;
  virtual base::Result<Answer> Browser(const base::Context& ctx, std::string_view method, std::string_view path,
                                       std::string_view body) = 0;
  virtual base::Result<GitHubReply> GitHub(const base::Context& ctx, std::string_view orgID, std::string_view userID,
                                     std::string_view method, std::string_view path, std::string_view body) = 0;
  virtual base::Result<Answer> GitHubCallback(const base::Context& ctx, std::string_view rawQuery) = 0;
};

// Replays the worker's run log of one run into the local database.
class Replayer {
 public:
  Replayer(std::shared_ptr<orm::DB> db, std::shared_ptr<const Client> client, logger::LoggerPtr log,
           events::HubPtr hub);
  // Fetches the events above the run's replay position in pages and applies
  // them in order; stops at the first that cannot be applied.
  base::Status SyncRun(const base::Context& ctx, std::string_view token, std::string_view runID);
  // Entries written per transaction (default a page); 1 writes each alone,
  // for measurements.
  Replayer& WithEntriesPerTransaction(int n);

 private:
  struct Decoded;
  base::Status applyAll(const base::Context& ctx, const domain::Run& local, const std::string& org,
                        std::span<Decoded> chunk);
  base::Status applyEntry(const base::Context& ctx, orm::Tx& tx, const domain::Run& local, const std::string& org,
                          Decoded& d);
  void published(const domain::Run& local, const std::string& org, const Decoded& d);

  std::shared_ptr<orm::DB> db_;
  std::shared_ptr<const Client> client_;
  logger::LoggerPtr log_;
  events::HubPtr hub_;
  int perTx_ = static_cast<int>(kEventPage);
};

class Cloud : public handlers::cloudSubmitter,
              public handlers::RemoteArtifacts,
              public handlers::desktopCloud,
              public GitHubWorker {
 public:
  Cloud(std::shared_ptr<orm::DB> db, std::shared_ptr<const Client> client, logger::LoggerPtr log);

  Cloud& WithDataDir(std::string dir);
  Cloud& WithHub(events::HubPtr hub);
  // The sealer the cloud tokens were stored with (default: one over the data directory).
  Cloud& WithSealer(creds::SealerPtr sealer);

  // cloudSubmitter
  bool Connected(const base::Context& ctx, std::string_view orgID, std::string_view userID) override;
  base::Result<handlers::cloudSubmitter::Reply> Forward(const base::Context& ctx, std::string_view orgID, std::string_view userID,
                              std::string_view method, std::string_view path, std::string_view body) override;
  base::Result<std::vector<domain::DriveConflict>> PendingConflicts(const base::Context& ctx,
                                                                  std::string_view orgID) override;
  base::Status QueueCommand(const base::Context& ctx, std::string_view orgID, std::string_view userID,
                            std::string_view runID, std::string_view label, std::string_view method,
                            std::string_view path, std::string_view body) override;
  base::Status ResolveConflict(const base::Context& ctx, std::string_view orgID, std::string_view runID,
                               std::string_view keep) override;
  base::Result<handlers::CloudSyncState> State(const base::Context& ctx, std::string_view orgID,
                                               std::string_view userID, std::string_view runID) override;
  base::Status Submit(const base::Context& ctx, std::string_view orgID, std::string_view userID,
                      std::string_view runID) override;
  base::Status Sync(const base::Context& ctx, std::string_view orgID, std::string_view runID) override;

  // desktopCloud: the desktop of a cloud run's computer, on the worker.
  bool Connected(std::string_view orgID, std::string_view userID) override;
  base::Result<handlers::desktopCloud::Reply> ForwardDesktop(const base::Context& ctx, std::string_view orgID,
                                                             std::string_view userID, std::string_view method,
                                                             std::string_view path, std::string_view body) override;
  base::Result<std::unique_ptr<base::Conn>> DialDesktopVNC(const base::Context& ctx, std::string_view orgID,
                                                           std::string_view userID, std::string_view path) override;

  // RemoteArtifacts: the artifact of a cloud run, from the worker.
  base::Result<std::unique_ptr<base::Reader>> FetchArtifact(const base::Context& ctx, std::string_view orgID,
                                                            std::string_view artifactID) override;

  // GitHubWorker
  base::Result<Answer> Browser(const base::Context& ctx, std::string_view method, std::string_view path,
                               std::string_view body) override;
  base::Result<GitHubReply> GitHub(const base::Context& ctx, std::string_view orgID, std::string_view userID,
                                           std::string_view method, std::string_view path,
                                           std::string_view body) override;
  base::Result<Answer> GitHubCallback(const base::Context& ctx, std::string_view rawQuery) override;

  // Delivers the held commands, oldest first (one pass of the sync loop).
  void FlushCommands(const base::Context& ctx);
  // A hand-off that a restart of this server cut off: the run, made before
  // `before`, is still "pending" here and the worker has never heard of it.
  // It is handed over again; a refusal fails it as a refused hand-off does.
  // True when the run needs no further look (it stands on the worker, went
  // again or failed); false when the worker could not say, to ask again.
  bool resumeHandOff(const base::Context& ctx, const std::string& orgID, const std::string& runID,
                     const base::Time& before);

  // The run as it is handed over.
  base::Result<handlers::RunSnapshot> buildSnapshot(const base::Context& ctx, std::string_view runID);
  // The skill scanner's forwarder over this link.
  std::shared_ptr<skills::Forwarder> AsForwarder();

  // The person's own token; the organisation's for background work.
  std::string personToken(const base::Context& ctx, std::string_view orgID, std::string_view userID);
  std::string orgToken(const base::Context& ctx, std::string_view orgID);

 // Drive sync-back (drive_sync.cpp): one pull of the worker's copy, final
  // once the run has ended; and the record of the files as sent.
  base::Status syncDrive(const base::Context& ctx, const std::string& orgID, const std::string& runID, bool final);
  // The drive's files as they are now taken as sent (the hand-off itself
  // records the digests of what it packed).
  void rememberSent(std::string_view runID, const std::string& root) const;

 private:
  friend class Syncer;
  // Records one replay attempt of the loop: a success sets synced_at and
  // clears the error; a failure keeps the last success time.
  void markSynced(const base::Context& ctx, const std::string& orgID, const std::string& runID,
                  const std::optional<base::Error>& cause);
  void markDriveSynced(const base::Context& ctx, const std::string& orgID, const std::string& runID);
  // The digests of the run's drive files as sent and as the last applied pull left them.
  std::string basePath(std::string_view runID) const;
  std::map<std::string, std::string> readBase(std::string_view runID) const;
  void writeBase(std::string_view runID, const std::map<std::string, std::string>& base) const;
  base::Status sendDrive(const base::Context& ctx, std::string_view token, std::string_view runID,
                         const std::optional<domain::Drive>& drive);

  std::shared_ptr<orm::DB> db_;
  std::shared_ptr<const Client> client_;
  logger::LoggerPtr log_;
  events::HubPtr hub_;
  std::string dataDir_ = "./data";
  creds::Sealer* sealer();
  std::mutex sealerMu_;
  creds::SealerPtr sealer_;
  bool explicitSealer_ = false;
  std::mutex replayMu_;
  // One actor at a time on a drive: a pull of the sync loop and a person's
  // conflict decision never work on the same drive at once.
  std::shared_ptr<std::mutex> driveLock(const std::string& driveID);
  std::mutex driveLocksMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> driveLocks_;
};

// The loop that keeps the cloud runs current: every `every` one pass that
// replays each unfinished cloud run, delivers held commands and brings
// drives back, a running run's at most once per `drivePullEvery`.
class Syncer {
 public:
  Syncer(std::shared_ptr<Cloud> cloud, std::chrono::milliseconds every = std::chrono::seconds(3),
         std::chrono::milliseconds drivePullEvery = std::chrono::seconds(60));
  // Until the context ends; the first pass at once, passes never overlap.
  void Run(const base::Context& ctx);
  void SyncOnce(const base::Context& ctx);

 private:
  std::shared_ptr<Cloud> cloud_;
  Replayer replayer_;
  std::chrono::milliseconds every_;
  std::chrono::milliseconds drivePullEvery_;
  // Runs from before the loop began whose hand-off needs no further look.
  base::Time started_ = base::Time::Now();
  std::set<std::string> handOffsChecked_;
};

// The skill routes' forwarder on a server without a worker link: every
// forward fails with ErrNotConnected.
std::shared_ptr<skills::Forwarder> NoLinkForwarder();

std::shared_ptr<Cloud> NewCloud(std::shared_ptr<orm::DB> db, std::shared_ptr<const Client> client,
                                logger::LoggerPtr log);

}  // namespace murvo::cloudplane
