// The wiring of murvo-server: every component is built here, in start-up
// order, and handed the others it needs explicitly. Run reads as the list of
// start-up steps; a component that is added takes its numbered place in the
// step that builds it, and its routes join the route tables of MountAPI.
#include "cmd/server/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "cmd/server/frame.hpp"
#include "cmd/server/browsers.hpp"
#include "cmd/server/gateway.hpp"
#include "cmd/server/process.hpp"
#include "cmd/server/sign_in.hpp"
#include "internal/activity/store.hpp"
#include "internal/artifacts/artifacts.hpp"
#include "internal/computeruse/computeruse.hpp"
#include "internal/creds/sealer.hpp"
#include "internal/desktop/control.hpp"
#include "internal/dispatch/dispatcher.hpp"
#include "internal/drive/drive.hpp"
#include "internal/domain/vocabulary.hpp"
#include "internal/domain/migrate.hpp"
#include "internal/events/hub.hpp"
#include "internal/fleet/fleet.hpp"
#include "internal/fleet/gce/gce.hpp"
#include "internal/fleet/gce/store.hpp"
#include "internal/fleet/podman/podman.hpp"
#include "internal/handlers/desktop.hpp"
#include "internal/handlers/events.hpp"
#include "internal/handlers/egress.hpp"
#include "internal/handlers/gateway.hpp"
#include "internal/handlers/integrations.hpp"
#include "internal/handlers/voice.hpp"
#include "internal/handlers/handlers.hpp"
#include "internal/handlers/health.hpp"
#include "internal/handlers/me.hpp"
#include "internal/handlers/mcp_settings.hpp"
#include "internal/handlers/passports.hpp"
#include "internal/handlers/roster.hpp"
#include "internal/handlers/skills.hpp"
#include "internal/handlers/session.hpp"
#include "internal/handlers/fleet.hpp"
#include "internal/handlers/api.hpp"
#include "internal/handlers/run_control.hpp"
#include "internal/handlers/settings.hpp"
#include "internal/handlers/step_guard.hpp"
#include "internal/handlers/task_cleanup.hpp"
#include "internal/integrations/notifications/notifications.hpp"
#include "internal/integrations/quibraauth/validator.hpp"
#include "internal/integrations/vask/vask.hpp"
#include "internal/planner/planner.hpp"
#include "internal/quendel/quendel.hpp"
#include "internal/roster/roster.hpp"
#include "internal/router/startup.hpp"
#include "internal/runlog/runlog.hpp"
#include "internal/cloudplane/cloud.hpp"
#include "internal/schedule/schedule.hpp"
#include "internal/skills/store.hpp"
#include "internal/workq/workq.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/private_dir.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/task_group.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/middleware/cloud_auth.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/middleware/jwks_signin.hpp"
#include "pkg/middleware/step_token.hpp"
#include "pkg/middleware/user_session.hpp"
#include "pkg/orm/orm.hpp"
#include "pkg/web/tls.hpp"
#include "pkg/web/inline.hpp"
#include "pkg/web/limits.hpp"
#include "pkg/web/web.hpp"

namespace murvo::server {
namespace {

// Connections for what runs statements at once. A connection is held for one
// statement or one transaction, so what meets at the pool is the request
// handlers that run at once (the web server keeps a worker a core, at least
// four; the ones it adds while handlers wait are waiting, not in the
// database) and, on a server that dispatches, the dispatcher's loops, the
// lease renewers of running items, the tickers and the activity store's
// writer: eight more. SQLite takes one writer at a time whatever the pool,
// so there the handlers' share is enough for its readers. When every
// connection is taken a statement waits for one on its caller's context.
int PoolSize(bool sqlite) {
  int handlers = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  return sqlite ? handlers : handlers + 8;
}

// The data folder holds the database, the keys and every task's work: it is
// made for the owner alone (0700, with the parents made here). One that an
// earlier server made at the default place with the usual 0755 is made
// private now; one that MURVO_DATA_DIR names is the person's own choice and
// is only warned about.
void PrepareDataDir(const std::string& dir, const logger::LoggerPtr& log) {
  auto made = base::MakePrivateDir(dir);
  if (!made) log->Fatal("failed to create data dir", {{"error", made.error()}});
  if (made->Made || !made->OpenToOthers()) return;
  const char* named = std::getenv("MURVO_DATA_DIR");
  if (named && *named) {
    log->Warn("the data folder can be read by other users of this machine; chmod 700 it",
              {{"path", dir}, {"mode", base::ModeText(made->Mode)}});
    return;
  }
  auto was = base::Tighten(dir, 0700);
  if (!was) log->Fatal("failed to create data dir", {{"error", was.error()}});
  log->Info("data folder made private", {{"path", dir}, {"was", base::ModeText(*was)}});
}

// The SQLite file is created 0600 before SQLite opens it, so that its -wal
// and -shm files, which SQLite creates with the database's own mode, are
// 0600 too; files an earlier server left open to others are made private.
void PrivateDatabaseFiles(const std::string& path, const logger::LoggerPtr& log) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  // A missing folder is SQLite's error to report, at its open.
  if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  for (const std::string& p : {path, path + "-wal", path + "-shm"}) {
    auto was = base::Tighten(p, 0600);
    if (!was) log->Warn("database file not made private", {{"path", p}, {"error", was.error()}});
    else if (*was != 0) log->Info("database file made private", {{"path", p}, {"was", base::ModeText(*was)}});
  }
}

// Start-up step 4: the mode's database, the SQLite file of a local server,
// PostgreSQL elsewhere; none for a non-local server without DATABASE_URL.
std::shared_ptr<orm::DB> OpenDatabase(const config::Config& cfg, bool local, const logger::LoggerPtr& log) {
  if (local) {
    PrepareDataDir(cfg.DataDir.empty() ? "./data" : cfg.DataDir, log);
    PrivateDatabaseFiles(cfg.DBPath, log);
    // An in-memory database is one per connection: it keeps to one.
    int pool = cfg.DBPath == ":memory:" ? 1 : PoolSize(true);
    auto opened = orm::OpenSQLite(cfg.DBPath, orm::Options{.pool_size = pool});
    if (!opened) log->Fatal("failed to connect to local sqlite database", {{"error", opened.error()}});
    return *opened;
  }
  if (!cfg.DBDSN.empty()) {
    auto opened = orm::OpenPostgres(cfg.DBDSN, orm::Options{.pool_size = PoolSize(false)});
    if (!opened) log->Fatal("failed to connect to postgres database", {{"error", opened.error()}});
    return *opened;
  }
  log->Warn("DATABASE_URL is not set for non-local mode");
  return nullptr;
}

// Run start's staffing: the person's choices per role become the specs, the
// planner's agent name of a role's first named step becomes its name hint,
// and idle agents are ranked by the task's matcher, the one the plan's roster
// preview ranks them by.
handlers::TaskStaffer StafferOf(std::shared_ptr<orm::DB> db, std::shared_ptr<skills::Store> skillStore,
                                logger::LoggerPtr log) {
  return [db = std::move(db), skillStore = std::move(skillStore), log = std::move(log)](
             const base::Context& ctx, const domain::Task& task, const std::vector<std::string>& roles,
             const nlohmann::json& agents, const std::vector<domain::Step>& steps) {
    auto text = [](const nlohmann::json& o, const char* key) {
      auto it = o.find(key);
      return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::vector<roster::Spec> specs;
    if (agents.is_array()) {
      for (const auto& a : agents) {
        if (!a.is_object()) continue;
        specs.push_back({.Role = text(a, "role"),
                         .Name = text(a, "name"),
                         .Description = text(a, "description"),
                         .Instructions = text(a, "instructions"),
                         .Model = text(a, "model"),
                         .ComputerClass = text(a, "computer_class"),
                         .PortraitSeed = text(a, "portrait_seed")});
      }
    }
    specs = handlers::withPlannerNames(std::move(specs), steps);
    const roster::Matcher matcher = handlers::taskMatcher(task, skillStore);
    auto staffed = roster::StaffTask(ctx, db.get(), task, roles, &matcher, specs);
    // The staffer reports to no one: a failure is logged with its task.
    if (!staffed.Err) log->Error("staffing failed", {{"error", staffed.Err.error()}, {"task_id", task.ID}});
    for (const auto& e : staffed.CardErrs) log->Warn("agent card not stored", {{"error", e}, {"task_id", task.ID}});
  };
}

// A task's recurrence as the person sent it, applied by the schedule; a body
// that does not read as a recurrence is the person's mistake, told as such.
base::Status ApplySchedule(domain::Task& task, const nlohmann::json& recurrence, base::Time from) {
  schedule::Recurrence r;
  try {
    r = recurrence.get<schedule::Recurrence>();
  } catch (const nlohmann::json::exception&) {
    return base::Fail(base::Error("invalid recurrence"));
  }
  return schedule::Apply(task, r, from);
}

// The cloud VM provider of a worker: its settings from the environment, the
// VMs' host keys and the deployment's id in the database, and the VMs that
// computers rows still hold as what orphan removal spares.
std::shared_ptr<fleet::gce::Provider> NewGCEProvider(const config::Config& cfg, const std::shared_ptr<orm::DB>& db,
                                                     const logger::LoggerPtr& log) {
  auto env = [](const std::string& k) -> std::optional<std::string> {
    const char* v = std::getenv(k.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  auto gcfg = fleet::gce::ConfigFromEnv(env, cfg.MaxVMsOrg, cfg.MaxVMsProject);
  gcfg.ProjectID = cfg.GoogleCloudProject;
  gcfg.Zone = cfg.GoogleCloudZone;
  auto made = fleet::gce::NewProvider(base::Background(), gcfg, db ? fleet::gce::DatabaseHostKeys(db) : nullptr);
  if (!made) log->Fatal("failed to initialize GCE provider", {{"error", made.error()}});
  auto p = *made;
  p->WithLogger(log);
  if (db) {
    auto id = fleet::gce::WorkerID(base::Background(), *db);
    if (!id) log->Fatal("failed to initialize GCE provider", {{"error", id.error()}});
    p->WithWorkerID(*id);
    p->WithActiveVMs([db](const base::Context& ctx) { return computeruse::LiveHosts(ctx, *db, "gce"); });
  }
  return p;
}

// The computer providers that the mode's placements name, registered once each.
std::shared_ptr<fleet::podman::Provider> RegisterProviders(const config::Config& cfg, const std::string& mode,
                                                          const std::shared_ptr<orm::DB>& db,
                                                          fleet::Registry& providers, const logger::LoggerPtr& log,
                                                          std::shared_ptr<fleet::gce::Provider>& gceProvider,
                                                          std::shared_ptr<fleet::podman::Listing> listing) {
  auto placements = fleet::PlacementsFor(mode, cfg.WorkerCompute);
  if (!placements) log->Fatal("invalid compute configuration", {{"error", placements.error()}});
  std::shared_ptr<fleet::podman::Provider> podmanProvider;
  nlohmann::json placementList = nlohmann::json::object();
  for (const auto& [placement, provider] : placements->Table) {
    placementList[placement] = provider;
    if (provider == "podman") {
      if (!podmanProvider) {
        podmanProvider =
            fleet::podman::NewProvider("murvo-", cfg.ComputerNetwork.empty() ? "bridge" : cfg.ComputerNetwork);
        // Orphan removal spares every container a computers row still counts
        // as live; without a database it cannot tell, and removes nothing.
        if (db) {
          podmanProvider->WithHeld([db](const base::Context& ctx) {
            return computeruse::LiveContainers(ctx, *db, "podman");
          });
          podmanProvider->WithListing(std::move(listing));
        }
        providers.Register(podmanProvider);
      }
    } else if (provider == "gce") {
      if (cfg.GoogleCloudProject.empty() || cfg.GoogleCloudZone.empty()) {
        log->Fatal(
            "worker compute is gce: set GOOGLE_CLOUD_PROJECT and GOOGLE_CLOUD_ZONE, or MURVO_WORKER_COMPUTE=podman "
            "to develop locally");
      }
      if (!gceProvider) gceProvider = NewGCEProvider(cfg, db, log);
      providers.Register(gceProvider);
      log->Info("GCE compute provider registered",
                {{"project", cfg.GoogleCloudProject}, {"zone", cfg.GoogleCloudZone}});
    }
  }
  log->Info("compute placements", {{"placements", placementList}});
  return podmanProvider;
}

// The listener of the mode: a local server binds its host (loopback unless
// set) on PORT or any free port and writes the port file; the others bind
// every address on PORT or 8110.
web::Listener Listen(const config::Config& cfg, bool local, const std::string& dataDir,
                     const logger::LoggerPtr& log) {
  if (local) {
    auto ln = web::Listen(cfg.ListenHost, cfg.Port.empty() ? "0" : cfg.Port);
    if (!ln) log->Fatal("failed to bind to port", {{"error", ln.error()}});
    if (auto s = WritePortFile(dataDir, ln->Port()); !s) log->Fatal("failed to write port file", {{"error", s.error()}});
    log->Info("listening on port", {{"port", ln->Port()}});
    return std::move(*ln);
  }
  auto ln = web::Listen("", cfg.Port.empty() ? "8110" : cfg.Port);
  if (!ln) log->Fatal("server failed", {{"error", ln.error()}});
  return std::move(*ln);
}

}  // namespace

// The connection routes' worker over the cloud link.
class CloudIntegrations : public handlers::IntegrationsWorker {
 public:
  explicit CloudIntegrations(std::shared_ptr<cloudplane::Cloud> cloud) : cloud_(std::move(cloud)) {}
  base::Result<Reply> Browser(const base::Context& ctx, const std::string& method, const std::string& path,
                              const std::string& body) override {
    auto a = cloud_->Browser(ctx, method, path, body);
    if (!a) return std::unexpected(a.error());
    return Reply{.Status = a->Status, .Body = std::move(a->Body)};
  }
  base::Result<Reply> GitHub(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                             const std::string& method, const std::string& path, const std::string& body) override {
    auto a = cloud_->GitHub(ctx, orgID, userID, method, path, body);
    if (!a) return std::unexpected(a.error());
    return Reply{.Status = a->Status, .Body = std::move(a->Body), .NotConnected = a->NotConnected};
  }
  base::Result<Reply> GitHubCallback(const base::Context& ctx, const std::string& rawQuery) override {
    auto a = cloud_->GitHubCallback(ctx, rawQuery);
    if (!a) return std::unexpected(a.error());
    return Reply{.Status = a->Status, .Body = std::move(a->Body)};
  }

 private:
  std::shared_ptr<cloudplane::Cloud> cloud_;
};

namespace {

// What the mode decides, read once.
struct Mode {
  std::string Name;
  bool Local = false;
  bool Worker = false;
  std::string DataDir;
};

// Start-up step 1: the mode.
Mode ModeOf(const config::Config& cfg) {
  return {.Name = cfg.ServerMode,
          .Local = cfg.ServerMode == "local",
          .Worker = cfg.ServerMode == "worker",
          .DataDir = cfg.DataDir.empty() ? "./data" : cfg.DataDir};
}

// Start-up step 2: the logger, whose first line names the mode.
logger::LoggerPtr StartLogger(const Mode& mode) {
  auto log = logger::Must({"info", "console"});
  log->Info("starting murvo-server", {{"mode", mode.Name}});
  // libcurl and libarchive are loaded at their first use; one that is not
  // there fails only what needs it, and the start says so now.
  for (const std::string& missing : {httpclient::LibraryMissing(), drive::ArchiveLibraryMissing()}) {
    if (!missing.empty()) log->Warn("system library missing; what needs it will fail", {{"reason", missing}});
  }
  return log;
}

// Start-up step 3: what a worker cannot start without.
void CheckWorkerSettings(const config::Config& cfg, const Mode& mode, const logger::LoggerPtr& log) {
  if (!mode.Worker) return;
  if (cfg.DBDSN.empty()) log->Fatal("worker mode needs DATABASE_URL");
  if (cfg.QuibraAuthInternalToken.empty()) {
    log->Fatal(
        "worker mode needs QUIBRA_AUTH_INTERNAL_TOKEN (quibra-auth-be's AUTH_INTERNAL_TOKEN) to check personal "
        "access tokens");
  }
}

// The one container listing that recovery's orphan removal reads, started
// before the database is opened and migrated and the components are built,
// so that all of that overlaps it (the listing is the longest wait of a
// start). Only where recovery will run on a container runtime: local and
// worker modes (both have a database, or have stopped) with a podman placement.
std::shared_ptr<fleet::podman::Listing> ListContainersAhead(const config::Config& cfg, const Mode& mode) {
  if (!(mode.Local || mode.Worker)) return nullptr;
  auto placements = fleet::PlacementsFor(mode.Name, cfg.WorkerCompute);
  if (!placements) return nullptr;
  for (const auto& [placement, provider] : placements->Table) {
    if (provider == "podman") return fleet::podman::ListAhead();
  }
  return nullptr;
}

// Start-up step 5: the migration, then the repairs that the migration cannot
// do; each failure is warned about and start-up goes on.
void MigrateDatabase(const std::shared_ptr<orm::DB>& db, const logger::LoggerPtr& log) {
  if (!db) return;
  if (auto m = domain::Migrate(base::Background(), *db); !m) log->Warn(m.error().What());
  if (auto s = roster::BackfillTaskAgents(base::Background(), db.get()); !s) {
    log->Warn("task agents not backfilled", {{"error", s.error()}});
  }
  if (auto s = roster::DropRetiredTaskColumns(base::Background(), db.get()); !s) {
    log->Warn("retired task columns not dropped", {{"error", s.error()}});
  }
  if (auto s = domain::MigrateSettingsUserID(base::Background(), db.get()); !s) {
    log->Warn("connection user ids not migrated", {{"error", s.error()}});
  }
}

// Start-up step 6, up to the run engine: the components every later step is
// handed, built by the constructor in the order of the members. It stays
// where it was built, since the handlers keep pointers into it.
struct Components {
  Components(const config::Config& cfg, const Mode& mode, std::shared_ptr<orm::DB> database, logger::LoggerPtr logger,
             std::shared_ptr<fleet::podman::Listing> listing)
      : cfg(cfg), mode(mode), log(std::move(logger)), db(std::move(database)) {
    // 6.1 the work queue.
    queue = std::make_shared<workq::Queue>(db);
    // 6.2 the person's session, empty.
    session = middleware::NewUserSession();
    sessionTokens = std::make_shared<quendel::TokenFunc>([s = session] { return s->Token(); });
    // 6.3 and 6.4: the key-service client (the person's session as its token
    // source) and the model-router client, with what their settings mean for
    // planning logged.
    access = router::NewModelAccess(
        cfg, std::make_shared<quendel::TokenFunc>([s = session] { return s->Token(); }), log);
    // 6.5 the planner, with the floors of every plan.
    planner = std::make_unique<planner::Planner>(std::make_shared<planner::RouterAdapter<router::Client>>(access.Router));
    planner->MinStepTokenBudget = 200000;
    planner->MinStepCap = 30;
    planner->MinRunCeiling = 500000;
    // 6.6 the shared context of every long-lived loop.
    shared = base::WithCancel(base::Background());
    // 6.7 the chat-service client, acting for the signed-in person when it has
    // no internal token.
    chat = vask::NewClient(cfg.VaskBaseURL, cfg.VaskInternalToken, log);
    chat->WithUserTokens(sessionTokens);
    // 6.8 the event hub, its store and, on a worker, its recorder.
    buildEventHub();
    // 6.9, the API handler, is built whole with the other handlers (APIHandlers).
    // 6.10 worker mode: the cloud-token validator.
    if (mode.Worker) {
      std::string authURL = cfg.AuthAPIURL;
      while (authURL.ends_with('/')) authURL.pop_back();
      cloudTokens = std::make_shared<quibraauth::Validator>(authURL, cfg.QuibraAuthInternalToken, "murvo_cloud");
    }
    // 6.11 the notifications client.
    notices = notifications::NewClient(cfg.NotificationsBaseURL, cfg.NotificationsInternalToken, log);
    notices->WithUserTokens(sessionTokens);
    // 6.12 the artifact store; one an earlier server left open to others is
    // made private first.
    std::string artifactRoot = (std::filesystem::path(mode.DataDir) / "artifacts").string();
    if (auto n = artifacts::TightenStore(artifactRoot); !n) {
      log->Warn("artifact store not made private", {{"path", artifactRoot}, {"error", n.error()}});
    } else if (*n > 0) {
      log->Info("artifact store made private", {{"path", artifactRoot}, {"entries", *n}});
    }
    auto opened = artifacts::NewFSStore(artifactRoot);
    if (!opened) log->Fatal("failed to open artifact store", {{"error", opened.error()}});
    artifactStore = *opened;
    // 6.13 placements and providers.
    podmanProvider = RegisterProviders(cfg, mode.Name, db, providers, log, gceProvider, std::move(listing));
    placements = fleet::PlacementsFor(mode.Name, cfg.WorkerCompute);
    // 6.14 the desktop takeover registry, whose holds are published on the hub.
    takeovers = std::make_unique<desktop::Registry>([h = hub](const desktop::Control& c, bool held) {
      h->Publish(c.OrgID, "desktop.takeover", desktop::TakeoverPayload(c, held));
    });
    // 6.15 with a database, the skill store; the run engine and the API take it.
    if (db) skillStore = std::make_shared<skills::Store>(db);
  }
  Components(const Components&) = delete;
  Components& operator=(const Components&) = delete;

  const config::Config& cfg;
  const Mode& mode;
  logger::LoggerPtr log;
  std::shared_ptr<orm::DB> db;
  std::shared_ptr<workq::Queue> queue;
  decltype(middleware::NewUserSession()) session;
  std::shared_ptr<quendel::TokenFunc> sessionTokens;
  router::ModelAccess access;
  std::unique_ptr<planner::Planner> planner;
  base::CancelPair shared;
  decltype(vask::NewClient("", "", nullptr)) chat;
  decltype(events::NewHub(nullptr)) hub;
  std::shared_ptr<activity::Store> activityStore;
  std::shared_ptr<runlog::DomainRecorder> recorder;
  std::shared_ptr<quibraauth::Validator> cloudTokens;
  decltype(notifications::NewClient("", "", nullptr)) notices;
  std::shared_ptr<artifacts::FSStore> artifactStore;
  fleet::Registry providers;
  std::shared_ptr<fleet::gce::Provider> gceProvider;
  std::shared_ptr<fleet::podman::Provider> podmanProvider;
  decltype(fleet::PlacementsFor("", "")) placements;
  std::unique_ptr<desktop::Registry> takeovers;
  std::shared_ptr<skills::Store> skillStore;

 private:
  void buildEventHub() {
    hub = events::NewHub(log);
    if (db) {
      activityStore = activity::NewStore(db, log);
      hub->SetStore(activityStore);
    }
    if (mode.Worker && db) {
      // Every event is also recorded with the rows it concerns, for the local
      // server to replay.
      recorder = runlog::NewRecorder(db, log);
      hub->OnPublish([r = recorder](const events::Event& e) { r->Record(e); });
    }
  }
};

// Start-up step 6.16, local and worker modes: the dispatcher, its recovery
// and loops, and the recurring-task ticker, all before the listener opens,
// so no request meets state that recovery has not repaired.
struct RunEngine {
  std::unique_ptr<dispatch::Dispatcher> dispatcher;
  // The agents' browsers, inside their computers; sessions end with the run.
  std::shared_ptr<Browsers> browsers;
  std::unique_ptr<schedule::Ticker> ticker;
};

RunEngine StartRunEngine(Components& c, std::chrono::system_clock::time_point started) {
  RunEngine e;
  e.browsers = std::make_shared<Browsers>(c.log);
  if (!(c.mode.Local || c.mode.Worker) || !c.db) return e;
  auto db = c.db;
  e.dispatcher = std::make_unique<dispatch::Dispatcher>(
      db, c.queue, c.log, std::make_shared<const config::Config>(c.cfg), &c.providers,
      c.placements ? *c.placements : fleet::Placements{}, c.chat, c.artifactStore, c.access.Keys, c.hub);
  e.dispatcher->WithRouter(std::make_shared<dispatch::summaryWriterOf<router::Client>>(c.access.Router))
      .WithDesktopControl(c.takeovers.get())
      .WithBrowsers(e.browsers)
      .WithBrowserActions(e.browsers)
      .WithNotifications(std::make_shared<dispatch::notifierOf<notifications::Client>>(c.notices));
  if (c.skillStore) e.dispatcher->WithSkills(c.skillStore);
  if (c.cloudTokens) e.dispatcher->WithCloudTokens(dispatch::CloudTokensOf(c.cloudTokens));
  if (c.podmanProvider) {
    // Containers carry this server's owner name, and orphan removal takes
    // only its own: a second server on the same container runtime (the
    // desktop's beside a worker, or beside the tests) keeps its computers.
    // Unlabelled ones predate the labels: only a local server reaps them, and
    // only those made before it started (a test's or a tool's made since is
    // someone's live computer).
    c.podmanProvider->WithOwner(e.dispatcher->Owner(), c.mode.Local ? std::optional(started) : std::nullopt);
    // Orphan removal spares what the pool holds and every container a
    // computers row still counts as live.
    c.podmanProvider->WithHeld([db, d = e.dispatcher.get()](const base::Context& ctx) {
      auto live = computeruse::LiveContainers(ctx, *db, "podman");
      if (live) live->merge(d->Held("podman"));
      return live;
    });
  }
  e.dispatcher->Recover(c.shared.ctx);
  e.dispatcher->Start(c.shared.ctx);
  e.ticker = std::make_unique<schedule::Ticker>(db, c.queue, c.log);
  e.ticker->Start(c.shared.ctx);
  return e;
}

// Start-up step 6.17, its first half: the tool gateway's policy, passports,
// signed history and connected services. The picker's page is parsed once; a
// page that does not parse is a fault of this build, so the server does not
// start with it.
Gateway StartToolGateway(const Components& c) {
  const auto& cfg = c.cfg;
  auto gw = BuildGateway(c.db, c.mode.DataDir, c.mode.Worker, c.log,
                         {.QuibraAuthURL = cfg.QuibraAuthURL,
                          .QuibraMCPURL = cfg.QuibraMCPURL,
                          .UserTokens = c.sessionTokens,
                          .Guarded = !c.mode.Local},
                         {.ClientID = cfg.GitHubAppClientID,
                          .PrivateKeyPath = cfg.GitHubAppPrivateKeyPath,
                          .ClientSecret = cfg.GitHubAppClientSecret,
                          .APIURL = cfg.GitHubAPIURL,
                          .WebURL = cfg.GitHubWebURL},
                         {.CredentialsPath = cfg.GoogleOAuthCredentialsPath,
                          .RedirectURL = cfg.GoogleOAuthRedirectURL,
                          .PickerKeyPath = cfg.GooglePickerKeyPath,
                          .Endpoints = {.AuthURL = cfg.GoogleAuthURL,
                                        .APIBase = cfg.GoogleAPIBase,
                                        .UserinfoURL = cfg.GoogleUserinfoURL,
                                        .RevokeURL = cfg.GoogleRevokeURL},
                          .ScriptURL = cfg.GoogleScriptURL});
  if (auto st = google::CheckPickerPage(); !st) c.log->Fatal("google picker page does not parse", {{"error", st.error()}});
  if (gw.GitHubTools) gw.GitHubTools->WithLogger(c.log);
  if (gw.GoogleTools) gw.GoogleTools->WithLogger(c.log);
  return gw;
}

// Start-up step 6.17, its second half: the HTTP application, its frame and
// the health routes. Every handler lives until Run returns, past the
// application's shutdown.
struct HTTPApp {
  explicit HTTPApp(const Components& c) {
    const auto& cfg = c.cfg;
    web::Config httpConfig = HTTPConfig(c.mode.Worker);
    // Bodies past their first MiB wait in the data folder's temporary area
    // while they arrive (files without a name: nothing stays behind).
    httpConfig.SpoolDir = (std::filesystem::path(c.mode.DataDir) / "tmp").string();
    if (auto made = base::MakePrivateDir(httpConfig.SpoolDir); !made) {
      c.log->Warn("no temporary folder for request bodies; they are read into memory",
                  {{"path", httpConfig.SpoolDir}, {"error", made.error()}});
      httpConfig.SpoolDir.clear();
    }
    // A local server opened to the network (a paired phone) speaks TLS to
    // every peer but this computer, with a certificate made once in the data
    // folder: the phone pins its key, and its bearer token never crosses the
    // Wi-Fi in the clear.
    if (c.mode.Local && !web::IsLoopbackHost(cfg.ListenHost)) {
      auto id = web::EnsureTLSIdentity(c.mode.DataDir);
      if (!id) c.log->Fatal("failed to prepare the TLS certificate", {{"error", id.error()}});
      c.log->Info("network peers must use TLS", {{"host", cfg.ListenHost}, {"fingerprint", id->Fingerprint}});
      tlsIdentity = std::move(*id);
    }
    app = std::make_unique<web::App>(httpConfig);
    // The disk bodies waiting to arrive whole may take, in all and per person; past it, 503.
    web::SetSpoolBounds(*app, {.Total = size_t(std::max(cfg.BodySpoolMiB, 0)) << 20,
                               .PerOwner = size_t(std::max(cfg.BodySpoolPersonMiB, 0)) << 20,
                               .OwnerLocal = "userID"});
    MountFrame(*app, {.Log = c.log, .CORSOrigins = c.mode.Worker ? cfg.CORSOrigins : std::vector<std::string>{"*"}});
    auto db = c.db;
    health = std::make_unique<handlers::HealthHandler>(
        db ? handlers::PingFunc([db] { return db->Ping(base::Background()); }) : handlers::PingFunc(),
        db ? handlers::PingFunc([db] { return db->Connection(base::Background()); }) : handlers::PingFunc());
    health->RegisterRoutes(*app);
  }

  std::optional<web::TLSIdentity> tlsIdentity;
  std::unique_ptr<web::App> app;
  std::unique_ptr<handlers::HealthHandler> health;
};

// Start-up step 6.17, the gateway group of steps: registered before
// "/api/v1", so its routes never meet the API's sign-in. Two guards for every
// route of the group, those added later included: a valid step token, and the
// step it names still running.
struct GatewayRoutes {
  GatewayRoutes(const Components& c, const Gateway& gw, web::App& app)
      : group(app.Group("/api/v1/gw", {middleware::StepTokenAuth(c.cfg.StepTokenSecret),
                                       handlers::LiveStepGuard(c.db)})),
        chatAuthors(ChatAuthorsOf(c)),
        gatewayHandler(gw.Authz, c.db, c.chat, c.hub, c.notices, gw.Passports, chatAuthors,
                       {.AskTimeout = c.cfg.AskTimeout}, c.log),
        egressHandler(egress::NewProxy(c.log)) {
    // Granted MCP servers, like added ones, must not lead to this machine or
    // its networks outside the person's own local server.
    gatewayHandler.WithMCP(gw.Quibra, gw.MCPs, {.GuardGrants = !c.mode.Local});
    if (gw.GitHubToolsView || gw.GoogleToolsView)
      gatewayHandler.WithConnections(gw.GitHubToolsView, gw.GitHubLinksView, gw.GoogleToolsView, gw.GoogleConnView);
    gatewayHandler.RegisterRoutes(group);
    // Steps read public pages as text through the egress fetch.
    egressHandler.RegisterRoutes(group);
  }

  // Who speaks in the task's channel about an ask or a split: the roster's
  // answer, so gateway posts carry the same authors as the run's own posts.
  static handlers::ChatAuthors ChatAuthorsOf(const Components& c) {
    handlers::ChatAuthors authors;
    if (!c.db) return authors;
    authors.AuthorFor = [db = c.db, chat = c.chat](const base::Context& ctx, const domain::Task& task,
                                                   const std::string& role) {
      auto a = roster::AuthorFor(ctx, db.get(), chat.get(), task, role);
      return std::pair<std::string, bool>(a.AgentID, a.Self);
    };
    authors.WorkerLabel = [](const std::string& name, const std::string& role) {
      return roster::WorkerLabel(name, role);
    };
    authors.AgentForRole = [db = c.db](const base::Context& ctx, const std::string& taskID, const std::string& role) {
      auto a = roster::AgentForRole(ctx, db.get(), taskID, role);
      return a ? a->ID : std::string();
    };
    return authors;
  }

  web::Router group;
  handlers::ChatAuthors chatAuthors;
  handlers::GatewayHandler gatewayHandler;
  handlers::EgressHandler egressHandler;
};

// Start-up step 6.18, local mode with a worker URL: the cloud link, which
// hands cloud-placed runs to the worker and brings them back, its sync loop
// among the server's own long-lived threads: bound to the shared context,
// joined before the stores they use go.
struct CloudLink {
  explicit CloudLink(const Components& c) : background(c.shared.ctx) {
    if (c.mode.Local && c.db && !c.cfg.WorkerURL.empty()) {
      auto client = std::make_shared<cloudplane::Client>(c.cfg.WorkerURL, c.log);
      cloud = cloudplane::NewCloud(c.db, client, c.log);
      cloud->WithDataDir(c.mode.DataDir).WithHub(c.hub);
      c.log->Info("cloud runs go to the Murvo worker", {{"url", client->BaseURL()}});
    }
    if (cloud) {
      const auto pullEvery = std::chrono::duration_cast<std::chrono::milliseconds>(c.cfg.CloudDrivePullEvery);
      background.Go([cl = cloud, pullEvery](const base::Context& ctx) {
        cloudplane::Syncer(cl, std::chrono::seconds(3), pullEvery).Run(ctx);
      });
    }
  }
  std::shared_ptr<cloudplane::Cloud> cloud;
  base::TaskGroup background;
};

// Start-up step 6.18: the handlers of the "/api/v1" group, each handed what it
// needs, in the order of the members.
struct APIHandlers {
  APIHandlers(Components& c, RunEngine& engine, const Gateway& gw, cloudplane::Cloud* cloudLink,
              std::shared_ptr<cloudplane::Cloud> cloud)
      // Only the desktop's local server runs on the person's own machine, so
      // only it takes folders of that machine as drives.
      : fleetHandler(c.db, c.artifactStore, c.mode.DataDir, /*hostFolders=*/c.mode.Local, &c.providers, c.hub,
                     cloudLink),
        // The desktops of agents' computers: frames, takeovers and the VNC relay.
        desktopHandler(c.db, c.artifactStore, &c.providers, c.takeovers.get(), c.log),
        settingsHandler(c.db),
        // The connection routes: a local server with a cloud link hands them
        // to its worker; every other server serves them itself.
        integrationsWorker(cloud ? std::make_shared<CloudIntegrations>(cloud) : nullptr),
        integrationsHandler(gw.GitHubLinks, gw.GitHubNote, gw.GoogleConn, gw.GoogleNote, integrationsWorker),
        eventsHandler(c.hub, c.log),
        sessionHandler(c.session, c.log),
        // The voice service mints live-session tokens with the server's own
        // key; without GEMINI_API_KEY it answers that voice is not configured.
        voiceService(std::make_shared<voice::Service>(c.db, c.cfg.GeminiAPIKey, c.cfg.GeminiLiveModel,
                                                      c.cfg.GeminiBaseURL)),
        voiceHandler(voiceService, c.db),
        passportsHandler(c.db, gw.Passports, gw.Authz),
        mcpSettingsHandler(c.db, gw.Quibra, gw.MCPs, gw.Authz),
        // The roster: agents, models, the fleet, headline figures and team proposals.
        rosterHandler(c.db, c.access.Router, c.access.Keys, c.chat, c.hub, c.log),
        // The skill library, its import from the code host and its vetting:
        // one scanner for the whole server, probed once; the scan service
        // offers it.
        codeHost{.API = c.cfg.GitHubAPIURL, .Raw = c.cfg.GitHubRawURL, .Web = c.cfg.GitHubWebURL},
        scanner(skills::NewLocalScanner(c.cfg.SkillScannerImage, c.shared.ctx)),
        skillsHandler(c.db, c.skillStore, codeHost),
        scanHandler(scanner, c.db, codeHost),
        cleanup(CleanupOf(c)),
        releaseRun(ReleaserOf(engine)),
        apiHandler(APIDepsOf(c, gw, cloud, cleanup, releaseRun)),
        dropLease(LeaseDropperOf(engine)),
        runControl({.db = c.db,
                    .providers = &c.providers,
                    .queue = c.queue,
                    .keys = c.access.Keys,
                    .log = c.log,
                    .dropLease = dropLease,
                    .releaseRun = releaseRun,
                    .cloud = cloud,
                    .record = c.recorder ? std::function<void(const events::Event&)>(
                                               [r = c.recorder](const events::Event& e) { r->Record(e); })
                                         : nullptr}) {
    fleetHandler.WithCloudCopies(c.mode.Local).WithLogger(c.log);
    scanHandler.WithLogger(c.log);
    if (cloudLink) desktopHandler.WithCloud(cloudLink);
    rosterHandler.WithSkills(c.skillStore).WithTeamAdvice(handlers::RouterTeamAdvice(c.access.Router));
    // The skill routes always hold a forwarder: the link's, or one that
    // answers "not connected" when this server has no worker.
    skillsHandler.WithScanners(scanner, cloud ? cloud->AsForwarder() : cloudplane::NoLinkForwarder())
        .WithModel(c.access.Router)
        .WithLogger(c.log);
    if (!c.cfg.GitHubToken.empty()) skillsHandler.WithGitHubToken(c.cfg.GitHubToken);
    fleetHandler.WithLeaseDropper(dropLease);
  }

  // Completing a task winds it down; epitaph writers still running end with the handler.
  static handlers::TaskCleanup CleanupOf(Components& c) {
    if (!c.db) return {};
    auto cleaner = std::make_shared<handlers::TaskCleaner>(c.db, &c.providers, c.hub,
                                                           c.access.Router, c.log);
    return [cleaner](const base::Context& ctx, const domain::Task& task) { cleaner->cleanupTask(ctx, task); };
  }

  // A computer that run control terminates is forgotten by the run engine, so
  // the step's next attempt provisions a fresh one.
  static handlers::LeaseDropper LeaseDropperOf(RunEngine& engine) {
    if (!engine.dispatcher) return {};
    return [d = engine.dispatcher.get()](const std::string& runID, const std::string& computerID) {
      d->DropLease(runID, computerID);
    };
  }

  // A stopped run that no execution here ends lets go of what it kept: its
  // computers, parked steps and drive lock.
  static handlers::RunReleaser ReleaserOf(RunEngine& engine) {
    if (!engine.dispatcher) return {};
    return [d = engine.dispatcher.get()](const std::string& runID, bool untilDone) { d->ReleaseRun(runID, untilDone); };
  }

  static handlers::APIDeps APIDepsOf(Components& c, const Gateway& gw, const std::shared_ptr<cloudplane::Cloud>& cloud,
                                     const handlers::TaskCleanup& cleanup, const handlers::RunReleaser& releaseRun) {
    const auto& cfg = c.cfg;
    const bool local = c.mode.Local, worker = c.mode.Worker;
    auto db = c.db;
    return handlers::APIDeps{
        .providers = &c.providers,
        .db = db,
        .queue = c.queue,
        .planner = c.planner.get(),
        .router = c.access.Router,
        .vask = c.chat,
        .hub = c.hub,
        .cloudRuns = worker,
        .cloud = cloud,
        // Only a local server reclaims its own image store.
        .pruner = local ? c.podmanProvider : nullptr,
        .gate = worker ? std::optional<handlers::cloudGate>(
                             handlers::cloudGate{.accept = cfg.CloudAccept, .orgIDs = cfg.CloudOrgIDs})
                       : std::nullopt,
        .dataDir = c.mode.DataDir,
        .hostFolders = local,
        .applySchedule = ApplySchedule,
        .cleanup = cleanup,
        .releaseRun = releaseRun,
        .staff = db ? StafferOf(db, c.skillStore, c.log) : handlers::TaskStaffer(),
        .agentsForTask =
            [db](const base::Context& ctx, const std::string& taskID) {
              return db ? roster::AgentsForTask(ctx, db.get(), taskID) : std::vector<domain::Agent>{};
            },
        .skills = c.skillStore,
        .log = c.log,
        .roundsCtx = std::make_shared<const base::Context>(c.shared.ctx),
        .roundDeadline = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.ChannelRoundDeadline),
        .mgr = {.quibra = gw.Quibra, .servers = gw.MCPs, .authz = gw.Authz}};
  }

  handlers::FleetHandler fleetHandler;
  handlers::DesktopHandler desktopHandler;
  handlers::SettingsHandler settingsHandler;
  std::shared_ptr<handlers::IntegrationsWorker> integrationsWorker;
  handlers::IntegrationsHandler integrationsHandler;
  handlers::EventsHandler eventsHandler;
  handlers::SessionHandler sessionHandler;
  handlers::MeHandler meHandler;
  std::shared_ptr<voice::Service> voiceService;
  handlers::VoiceHandler voiceHandler;
  handlers::PassportsHandler passportsHandler;
  handlers::MCPSettingsHandler mcpSettingsHandler;
  handlers::RosterHandler rosterHandler;
  const skills::GitHubAddresses codeHost;
  std::shared_ptr<skills::LocalScanner> scanner;
  handlers::SkillsHandler skillsHandler;
  handlers::ScanHandler scanHandler;
  handlers::TaskCleanup cleanup;
  handlers::RunReleaser releaseRun;
  handlers::APIHandler apiHandler;
  handlers::LeaseDropper dropLease;
  handlers::RunControlHandler runControl;
};

// Start-up step 6.19: the "/api/v1" group of the mode and its route tables,
// after the connection routes that need no sign-in.
web::Router MountAPI(const Components& c, web::App& app, APIHandlers& h) {
  const auto& cfg = c.cfg;
  const auto& db = c.db;
  h.integrationsHandler.RegisterPublicRoutes(app);
  std::optional<web::Router> api;
  if (c.mode.Worker) {
    // Personal access tokens, then the caller's changed token is kept sealed
    // per organisation and user for the run engine's checks. A worker has no
    // keychain: its sealing key lives in the data folder, beside what it seals.
    api = app.Group("/api/v1", {middleware::CloudAuthPATOnly(PATValidatorOf(c.cloudTokens), c.log),
                                middleware::RememberCloudToken(
                                    CloudTokenStoreOf(db, creds::NewSealer(c.mode.DataDir, c.log, nullptr)))});
    // The worker's tables, in their order: the API, run control, fleet, desktop, events.
    if (db) {
      h.apiHandler.RegisterWorkerRoutes(*api);
      h.runControl.RegisterWorkerRoutes(*api);
    }
    h.fleetHandler.RegisterWorkerRoutes(*api);
    h.desktopHandler.RegisterRoutes(*api);
    h.eventsHandler.RegisterRoutes(*api);
    h.integrationsHandler.RegisterGitHubWorkerRoutes(*api);
  } else {
    auto signIn = middleware::NewJWKSSignIn({.JWKSURL = cfg.AuthJWKSURL,
                                             .Issuer = cfg.AuthIssuer,
                                             .Audience = "",
                                             .Logger = c.log,
                                             .RefreshEvery = std::chrono::minutes(5)});
    // Who is signed in never waits once the token is known: its chain runs
    // where the request was read, sparing two thread switches; a token the
    // sign-in must verify (or fetch keys for) goes to a worker as any other.
    web::InlineWhen(app, "/api/v1/me", signIn.FromCache);
    // A caller whose sign-in names no organisation gets no further than who
    // is signed in: nothing is kept or shown under organisation "".
    api = app.Group("/api/v1", {std::move(signIn.Handler), middleware::CaptureVerifiedRequest(c.session),
                                handlers::OrganisationGuard("/api/v1")});
    // The tables in their order: the API, fleet (drives first), settings,
    // passports, MCP settings, run control, desktop, the roster, skills, the scan
    // service, events, the person's session token, voice. The API, run control and
    // the roster need the database: without one they are not mounted, and their
    // paths answer 404.
    if (db) h.apiHandler.RegisterRoutes(*api);
    h.fleetHandler.RegisterRoutes(*api);
    h.settingsHandler.RegisterRoutes(*api);
    h.passportsHandler.RegisterRoutes(*api);
    h.mcpSettingsHandler.RegisterRoutes(*api);
    if (db) h.runControl.RegisterRoutes(*api);
    h.desktopHandler.RegisterRoutes(*api);
    if (db) h.rosterHandler.RegisterRoutes(*api);
    h.skillsHandler.RegisterRoutes(*api);
    h.scanHandler.RegisterRoutes(*api);
    h.eventsHandler.RegisterRoutes(*api);
    h.sessionHandler.RegisterRoutes(*api);
    h.voiceHandler.RegisterRoutes(*api);
    h.integrationsHandler.RegisterRoutes(*api);
  }
  h.meHandler.RegisterRoutes(*api);
  return *api;
}

// The launcher named at start (MURVO_LAUNCHER_PID), read before the server
// starts any program of its own, so none inherits it.
std::optional<pid_t> LauncherOf(const logger::LoggerPtr& log) {
  auto text = TakeLauncherVariable();
  if (!text) return std::nullopt;
  auto pid = ParseLauncherPID(*text);
  if (!pid)
    log->Warn("MURVO_LAUNCHER_PID is not a process id; the server does not watch its launcher", {{"value", *text}});
  return pid;
}

// A server whose launcher is gone stops as at SIGTERM: the launcher can no
// longer stop it, and the next launch needs its port.
void WatchLauncher(const Components& c, base::TaskGroup& serving, std::optional<pid_t> launcher) {
  if (!launcher) return;
  serving.Go([pid = *launcher, log = c.log](const base::Context& ctx) {
    for (;;) {
      if (!LauncherAlive(pid)) {
        log->Info("launcher is gone; stopping", {{"launcher_pid", pid}});
        RequestStop();
        return;
      }
      if (ctx.WaitFor(std::chrono::milliseconds(500))) return;
    }
  });
}

// Start-up step 7: the signal handler, the listener and serving. Serving ends
// with the application's shutdown; its group is its own, so that the cloud
// loop is not joined before the server has shut down.
void StartServing(const Components& c, RunEngine& engine, HTTPApp& http, base::TaskGroup& serving,
                  std::optional<pid_t> launcher) {
  const auto& cfg = c.cfg;
  InstallSignalHandler();
  WatchLauncher(c, serving, launcher);
  auto listener = Listen(cfg, c.mode.Local, c.mode.DataDir, c.log);
  // A local server on a free port: the steps' gateway calls go to the port it
  // took, unless the gateway's address was given.
  if (engine.dispatcher && c.mode.Local && (cfg.Port.empty() || cfg.Port == "0") &&
      cfg.GatewayURL == "http://127.0.0.1:8110") {
    engine.dispatcher->WithGatewayURL("http://127.0.0.1:" + std::to_string(listener.Port()));
  }
  serving.Go([&app = *http.app, log = c.log, &tlsIdentity = http.tlsIdentity,
              ln = std::make_shared<decltype(listener)>(std::move(listener))](const base::Context&) {
    auto s = tlsIdentity ? web::ServeTLS(app, std::move(*ln), *tlsIdentity) : app.Serve(std::move(*ln));
    if (!s) log->Fatal("server failed", {{"error", s.error()}});
  });
}

// After the first SIGINT or SIGTERM, everything stops in a fixed order: the
// loops, the run engine, the HTTP server, the channel rounds, the VMs'
// forwards and the events still being stored.
void Shutdown(Components& c, RunEngine& engine, HTTPApp& http, base::TaskGroup& serving, APIHandlers& h) {
  c.log->Info("shutting down server...");
  c.shared.Cancel();
  if (engine.dispatcher) engine.dispatcher->Shutdown(std::chrono::seconds(8));
  if (auto s = http.app->Shutdown(); !s) c.log->Error("server forced to shutdown", {{"error", s.error()}});
  serving.Wait();
  // Channel rounds end with the server's context; the stores outlive them.
  if (!h.apiHandler.WaitRounds(std::chrono::seconds(5))) c.log->Warn("channel rounds still running at shutdown");
  // The VMs' forwards end with the server.
  if (c.gceProvider) c.gceProvider->Close();
  // Events published while the server wound down are stored before it exits.
  if (c.activityStore) c.activityStore->Close();
  c.log->Info("server exited gracefully");
  c.shared.Cancel();
}

}  // namespace

int Run(config::Config cfg) {
  const auto started = std::chrono::system_clock::now();
  const Mode mode = ModeOf(cfg);
  auto log = StartLogger(mode);
  const auto launcher = LauncherOf(log);
  CheckWorkerSettings(cfg, mode, log);
  auto listing = ListContainersAhead(cfg, mode);
  auto db = OpenDatabase(cfg, mode.Local, log);
  MigrateDatabase(db, log);
  Components components(cfg, mode, std::move(db), log, std::move(listing));
  RunEngine engine = StartRunEngine(components, started);
  Gateway gw = StartToolGateway(components);
  HTTPApp http(components);
  GatewayRoutes gatewayRoutes(components, gw, *http.app);
  CloudLink cloudLink(components);
  APIHandlers handlers(components, engine, gw, cloudLink.cloud.get(), cloudLink.cloud);
  MountAPI(components, *http.app, handlers);
  base::TaskGroup serving(components.shared.ctx);
  StartServing(components, engine, http, serving, launcher);
  WaitForSignal();
  Shutdown(components, engine, http, serving, handlers);
  return 0;
}

}  // namespace murvo::server
