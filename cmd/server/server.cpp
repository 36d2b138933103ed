// The wiring of murvo-server: every component is built here, in start-up
// order, and handed the others it needs explicitly. A component that is added
// takes its numbered place below; its routes join the route tables of step 7.
#include "cmd/server/server.hpp"

#include <algorithm>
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
#include "pkg/base/task_group.hpp"
#include "pkg/base/text.hpp"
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

// The mode's database: the SQLite file of a local server, PostgreSQL
// elsewhere; none for a non-local server without DATABASE_URL.
std::shared_ptr<orm::DB> OpenDatabase(const config::Config& cfg, bool local, const logger::LoggerPtr& log) {
  if (local) {
    std::error_code ec;
    std::filesystem::create_directories(cfg.DataDir.empty() ? "./data" : cfg.DataDir, ec);
    if (ec) log->Fatal("failed to create data dir", {{"error", ec.message()}});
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
    return base::Failf("invalid recurrence");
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
                                                          std::shared_ptr<fleet::gce::Provider>& gceProvider) {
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

int Run(config::Config cfg) {
  // 1. The mode.
  const std::string mode = cfg.ServerMode;
  const bool local = mode == "local";
  const bool worker = mode == "worker";
  const std::string dataDir = cfg.DataDir.empty() ? "./data" : cfg.DataDir;

  // 2. The logger.
  auto log = logger::Must({"info", "console"});
  log->Info("starting murvo-server", {{"mode", mode}});

  // 3. What a worker cannot start without.
  if (worker) {
    if (cfg.DBDSN.empty()) log->Fatal("worker mode needs DATABASE_URL");
    if (cfg.QuibraAuthInternalToken.empty()) {
      log->Fatal(
          "worker mode needs QUIBRA_AUTH_INTERNAL_TOKEN (quibra-auth-be's AUTH_INTERNAL_TOKEN) to check personal "
          "access tokens");
    }
  }

  // 4. The database of the mode.
  std::shared_ptr<orm::DB> db = OpenDatabase(cfg, local, log);

  // 5. Migration, then the repairs that the migration cannot do.
  if (db) {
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

  // 6. The components, in start-up order.
  // 6.1 the work queue.
  auto queue = std::make_shared<workq::Queue>(db);
  // 6.2 the person's session, empty.
  auto session = middleware::NewUserSession();
  // 6.3 and 6.4: the key-service client (the person's session as its token
  // source) and the model-router client, with what their settings mean for
  // planning logged.
  auto access = router::NewModelAccess(
      cfg, std::make_shared<quendel::TokenFunc>([session] { return session->Token(); }), log);
  // 6.5 the planner, with the floors of every plan.
  planner::Planner planner(std::make_shared<planner::RouterAdapter<router::Client>>(access.Router));
  planner.MinStepTokenBudget = 200000;
  planner.MinStepCap = 30;
  planner.MinRunCeiling = 500000;
  auto sessionTokens = std::make_shared<quendel::TokenFunc>([session] { return session->Token(); });
  // 6.7 the chat-service client, acting for the signed-in person when it has
  // no internal token.
  auto chat = vask::NewClient(cfg.VaskBaseURL, cfg.VaskInternalToken, log);
  chat->WithUserTokens(sessionTokens);
  // 6.11 the notifications client.
  auto notices = notifications::NewClient(cfg.NotificationsBaseURL, cfg.NotificationsInternalToken, log);
  notices->WithUserTokens(sessionTokens);
  // 6.6 the shared context of every long-lived loop.
  auto shared = base::WithCancel(base::Background());
  // 6.8 the event hub.
  auto hub = events::NewHub(log);
  std::shared_ptr<activity::Store> activityStore;
  if (db) {
    activityStore = activity::NewStore(db, log);
    hub->SetStore(activityStore);
  }
  std::shared_ptr<runlog::DomainRecorder> recorder;
  if (worker && db) {
    // Every event is also recorded with the rows it concerns, for the local
    // server to replay.
    recorder = runlog::NewRecorder(db, log);
    hub->OnPublish([recorder](const events::Event& e) { recorder->Record(e); });
  }
  // 6.10 worker mode: the cloud-token validator.
  std::shared_ptr<quibraauth::Validator> cloudTokens;
  if (worker) {
    std::string authURL = cfg.AuthAPIURL;
    while (authURL.ends_with('/')) authURL.pop_back();
    cloudTokens = std::make_shared<quibraauth::Validator>(authURL, cfg.QuibraAuthInternalToken, "murvo_cloud");
  }
  // 6.12 the artifact store.
  auto artifactStore = artifacts::NewFSStore((std::filesystem::path(dataDir) / "artifacts").string());
  if (!artifactStore) log->Fatal("failed to open artifact store", {{"error", artifactStore.error()}});
  // 6.13 placements and providers.
  fleet::Registry providers;
  std::shared_ptr<fleet::gce::Provider> gceProvider;
  auto podmanProvider = RegisterProviders(cfg, mode, db, providers, log, gceProvider);
  auto placements = fleet::PlacementsFor(mode, cfg.WorkerCompute);
  // 6.14 the desktop takeover registry, whose holds are published on the hub.
  desktop::Registry takeovers([hub](const desktop::Control& c, bool held) {
    hub->Publish(c.OrgID, "desktop.takeover", desktop::TakeoverPayload(c, held));
  });
  // 6.15 with a database, the skill store; the run engine and the API take it.
  std::shared_ptr<skills::Store> skillStore = db ? std::make_shared<skills::Store>(db) : nullptr;

  // 6.16 local and worker modes: the dispatcher, its recovery and loops, and
  // the recurring-task ticker, all before the listener opens, so no request
  // meets state that recovery has not repaired.
  std::unique_ptr<dispatch::Dispatcher> dispatcher;
  // The agents' browsers, inside their computers; sessions end with the run.
  auto browsers = std::make_shared<Browsers>(log);
  std::unique_ptr<schedule::Ticker> ticker;
  if ((local || worker) && db) {
    dispatcher = std::make_unique<dispatch::Dispatcher>(
        db, queue, log, std::make_shared<const config::Config>(cfg), &providers,
        placements ? *placements : fleet::Placements{}, chat, *artifactStore, access.Keys, hub);
    dispatcher->WithRouter(std::make_shared<dispatch::summaryWriterOf<router::Client>>(access.Router))
        .WithDesktopControl(&takeovers)
        .WithBrowsers(browsers)
        .WithBrowserActions(browsers)
        .WithNotifications(std::make_shared<dispatch::notifierOf<notifications::Client>>(notices));
    if (skillStore) dispatcher->WithSkills(skillStore);
    if (cloudTokens) dispatcher->WithCloudTokens(dispatch::CloudTokensOf(cloudTokens));
    if (podmanProvider) {
      // Containers carry this server's owner name, and orphan removal takes
      // only its own: a second server on the same container runtime (the
      // desktop's beside a worker, or beside the tests) keeps its computers.
      // Unlabelled ones predate the labels: only a local server reaps them.
      podmanProvider->WithOwner(dispatcher->Owner(), /*reapUnlabelled=*/local);
      // Orphan removal spares what the pool holds and every container a
      // computers row still counts as live.
      podmanProvider->WithHeld([db, d = dispatcher.get()](const base::Context& ctx) {
        auto live = computeruse::LiveContainers(ctx, *db, "podman");
        if (live) live->merge(d->Held("podman"));
        return live;
      });
    }
    dispatcher->Recover(shared.ctx);
    dispatcher->Start(shared.ctx);
    ticker = std::make_unique<schedule::Ticker>(db, queue, log);
    ticker->Start(shared.ctx);
  }

  // 6.17 the tool gateway: policy, passports, signed history, connected services.
  auto gw = BuildGateway(db, dataDir, worker, log,
                         {.QuibraAuthURL = cfg.QuibraAuthURL,
                          .QuibraMCPURL = cfg.QuibraMCPURL,
                          .UserTokens = sessionTokens,
                          .Guarded = !local},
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
  // The picker's page is parsed once; a page that does not parse is a fault
  // of this build, so the server does not start with it.
  if (auto st = google::CheckPickerPage(); !st) log->Fatal("google picker page does not parse", {{"error", st.error()}});

  // 7. The HTTP application: its frame, then the route tables. Every handler
  // lives until Run returns, past the application's shutdown.
  // 7.1 the frame and the health routes.
  web::Config httpConfig = HTTPConfig(worker);
  // Bodies past their first MiB wait in the data folder's temporary area
  // while they arrive (files without a name: nothing stays behind).
  httpConfig.SpoolDir = (std::filesystem::path(dataDir) / "tmp").string();
  if (std::error_code ec; !std::filesystem::create_directories(httpConfig.SpoolDir, ec) && ec) {
    log->Warn("no temporary folder for request bodies; they are read into memory",
              {{"path", httpConfig.SpoolDir}, {"error", ec.message()}});
    httpConfig.SpoolDir.clear();
  }
  // A local server opened to the network (a paired phone) speaks TLS to
  // every peer but this computer, with a certificate made once in the data
  // folder: the phone pins its key, and its bearer token never crosses the
  // Wi-Fi in the clear.
  std::optional<web::TLSIdentity> tlsIdentity;
  if (local && !web::IsLoopbackHost(cfg.ListenHost)) {
    auto id = web::EnsureTLSIdentity(dataDir);
    if (!id) log->Fatal("failed to prepare the TLS certificate", {{"error", id.error()}});
    log->Info("network peers must use TLS", {{"host", cfg.ListenHost}, {"fingerprint", id->Fingerprint}});
    tlsIdentity = std::move(*id);
  }
  web::App app(httpConfig);
  // The disk bodies waiting to arrive whole may take, in all and per person; past it, 503.
  web::SetSpoolBounds(app, {.Total = size_t(std::max(cfg.BodySpoolMiB, 0)) << 20,
                            .PerOwner = size_t(std::max(cfg.BodySpoolPersonMiB, 0)) << 20,
                            .OwnerLocal = "userID"});
  MountFrame(app, {.Log = log, .CORSOrigins = worker ? cfg.CORSOrigins : std::vector<std::string>{"*"}});
  handlers::HealthHandler health(db ? handlers::PingFunc([db] { return db->Ping(base::Background()); })
                                    : handlers::PingFunc(),
                                 db ? handlers::PingFunc([db] { return db->Connection(base::Background()); })
                                    : handlers::PingFunc());
  health.RegisterRoutes(app);
  // 7.2 the gateway group of steps: registered before "/api/v1", so its routes
  // never meet the API's sign-in. Its handlers join it as they are built.
  // Two guards for every route of the group, those added later included: a
  // valid step token, and the step it names still running.
  auto gateway = app.Group("/api/v1/gw", {middleware::StepTokenAuth(cfg.StepTokenSecret), handlers::LiveStepGuard(db)});
  // Who speaks in the task's channel about an ask or a split: the roster's
  // answer, so gateway posts carry the same authors as the run's own posts.
  handlers::ChatAuthors chatAuthors;
  if (db) {
    chatAuthors.AuthorFor = [db, chat](const base::Context& ctx, const domain::Task& task, const std::string& role) {
      auto a = roster::AuthorFor(ctx, db.get(), chat.get(), task, role);
      return std::pair<std::string, bool>(a.AgentID, a.Self);
    };
    chatAuthors.WorkerLabel = [](const std::string& name, const std::string& role) {
      return roster::WorkerLabel(name, role);
    };
    chatAuthors.AgentForRole = [db](const base::Context& ctx, const std::string& taskID, const std::string& role) {
      auto a = roster::AgentForRole(ctx, db.get(), taskID, role);
      return a ? a->ID : std::string();
    };
  }
  handlers::GatewayHandler gatewayHandler(gw.Authz, db, chat, hub, notices, gw.Passports, chatAuthors,
                                          {.AskTimeout = cfg.AskTimeout}, log);
  // Granted MCP servers, like added ones, must not lead to this machine or
  // its networks outside the person's own local server.
  gatewayHandler.WithMCP(gw.Quibra, gw.MCPs, {.GuardGrants = !local});
  if (gw.GitHubToolsView || gw.GoogleToolsView)
    gatewayHandler.WithConnections(gw.GitHubToolsView, gw.GitHubLinksView, gw.GoogleToolsView, gw.GoogleConnView);
  gatewayHandler.RegisterRoutes(gateway);
  // Steps read public pages as text through the egress fetch.
  handlers::EgressHandler egressHandler(egress::NewProxy(log));
  egressHandler.RegisterRoutes(gateway);
  // 7.2 local mode with a worker URL: the cloud link, which hands
  // cloud-placed runs to the worker and brings them back.
  std::shared_ptr<cloudplane::Cloud> cloud;
  if (local && db && !cfg.WorkerURL.empty()) {
    auto client = std::make_shared<cloudplane::Client>(cfg.WorkerURL, log);
    cloud = cloudplane::NewCloud(db, client, log);
    cloud->WithDataDir(dataDir).WithHub(hub);
    log->Info("cloud runs go to the Murvo worker", {{"url", client->BaseURL()}});
  }
  // The server's own long-lived threads: bound to the shared context, joined
  // before the stores they use go.
  base::TaskGroup background(shared.ctx);
  if (cloud) {
    const auto pullEvery = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.CloudDrivePullEvery);
    background.Go([cloud, pullEvery](const base::Context& ctx) {
      cloudplane::Syncer(cloud, std::chrono::seconds(3), pullEvery).Run(ctx);
    });
  }
  // 7.3 the "/api/v1" group of the mode and its route tables.
  // Only the desktop's local server runs on the person's own machine, so only
  // it takes folders of that machine as drives.
  handlers::FleetHandler fleetHandler(db, *artifactStore, dataDir, /*hostFolders=*/local, &providers, hub,
                                      cloud.get());
  fleetHandler.WithCloudCopies(local);
  // The desktops of agents' computers: frames, takeovers and the VNC relay.
  handlers::DesktopHandler desktopHandler(db, *artifactStore, &providers, &takeovers, log);
  if (cloud) desktopHandler.WithCloud(cloud.get());
  handlers::SettingsHandler settingsHandler(db);
  // The connection routes: a local server with a cloud link hands them to
  // its worker; every other server serves them itself.
  std::shared_ptr<handlers::IntegrationsWorker> integrationsWorker;
  if (cloud) integrationsWorker = std::make_shared<CloudIntegrations>(cloud);
  handlers::IntegrationsHandler integrationsHandler(gw.GitHubLinks, gw.GitHubNote, gw.GoogleConn, gw.GoogleNote,
                                                    integrationsWorker);
  integrationsHandler.RegisterPublicRoutes(app);
  handlers::EventsHandler eventsHandler(hub, log);
  handlers::SessionHandler sessionHandler(session, log);
  handlers::MeHandler meHandler;
  // The voice service mints live-session tokens with the server's own key;
  // without GEMINI_API_KEY it answers that voice is not configured.
  auto voiceService = std::make_shared<voice::Service>(db, cfg.GeminiAPIKey, cfg.GeminiLiveModel, cfg.GeminiBaseURL);
  handlers::VoiceHandler voiceHandler(voiceService, db);
  handlers::PassportsHandler passportsHandler(db, gw.Passports, gw.Authz);
  handlers::MCPSettingsHandler mcpSettingsHandler(db, gw.Quibra, gw.MCPs, gw.Authz);
  // The roster: agents, models, the fleet, headline figures and team proposals.
  handlers::RosterHandler rosterHandler(db, access.Router, access.Keys, chat, hub, log);
  rosterHandler.WithSkills(skillStore).WithTeamAdvice(handlers::RouterTeamAdvice(access.Router));
  // The skill library, its import from the code host and its vetting: one
  // scanner for the whole server, probed once; the scan service offers it.
  const skills::GitHubAddresses codeHost{
      .API = cfg.GitHubAPIURL, .Raw = cfg.GitHubRawURL, .Web = cfg.GitHubWebURL};
  std::shared_ptr<skills::LocalScanner> scanner = skills::NewLocalScanner(cfg.SkillScannerImage, shared.ctx);
  handlers::SkillsHandler skillsHandler(db, skillStore, codeHost);
  // The skill routes always hold a forwarder: the link's, or one that
  // answers "not connected" when this server has no worker.
  skillsHandler.WithScanners(scanner, cloud ? cloud->AsForwarder() : cloudplane::NoLinkForwarder())
      .WithModel(access.Router);
  if (!cfg.GitHubToken.empty()) skillsHandler.WithGitHubToken(cfg.GitHubToken);
  handlers::ScanHandler scanHandler(scanner, db, codeHost);
  // Completing a task winds it down; epitaph writers still running end with the handler.
  handlers::TaskCleanup cleanup;
  if (db) {
    auto cleaner = std::make_shared<handlers::TaskCleaner>(db, &providers, hub, access.Router, log);
    cleanup = [cleaner](const base::Context& ctx, const domain::Task& task) { cleaner->cleanupTask(ctx, task); };
  }
  handlers::APIHandler apiHandler({.providers = &providers,
                                   .db = db,
                                   .queue = queue,
                                   .planner = &planner,
                                   .router = access.Router,
                                   .vask = chat,
                                   .hub = hub,
                                   .cloudRuns = worker,
                                   .cloud = cloud,
                                   // Only a local server reclaims its own image store.
                                   .pruner = local ? podmanProvider : nullptr,
                                   .gate = worker ? std::optional<handlers::cloudGate>(handlers::cloudGate{
                                                        .accept = cfg.CloudAccept, .orgIDs = cfg.CloudOrgIDs})
                                                  : std::nullopt,
                                   .dataDir = dataDir,
                                   .hostFolders = local,
                                   .applySchedule = ApplySchedule,
                                   .cleanup = cleanup,
                                   .staff = db ? StafferOf(db, skillStore, log) : handlers::TaskStaffer(),
                                   .agentsForTask =
                                       [db](const base::Context& ctx, const std::string& taskID) {
                                         return db ? roster::AgentsForTask(ctx, db.get(), taskID)
                                                   : std::vector<domain::Agent>{};
                                       },
                                   .skills = skillStore,
                                   .log = log,
                                   .roundsCtx = shared.ctx,
                                   .roundDeadline = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       cfg.ChannelRoundDeadline),
                                   .mgr = {.quibra = gw.Quibra, .servers = gw.MCPs, .authz = gw.Authz}});
  // A computer that run control terminates is forgotten by the run engine, so
  // the step's next attempt provisions a fresh one.
  handlers::LeaseDropper dropLease;
  if (dispatcher) {
    dropLease = [d = dispatcher.get()](const std::string& runID, const std::string& computerID) {
      d->DropLease(runID, computerID);
    };
  }
  fleetHandler.WithLeaseDropper(dropLease);
  handlers::RunControlHandler runControl({.db = db,
                                          .providers = &providers,
                                          .queue = queue,
                                          .keys = access.Keys,
                                          .log = log,
                                          .dropLease = dropLease,
                                          .cloud = cloud,
                                          .record = recorder ? std::function<void(const events::Event&)>(
                                                                   [recorder](const events::Event& e) {
                                                                     recorder->Record(e);
                                                                   })
                                                             : nullptr});
  std::optional<web::Router> api;
  if (worker) {
    // Personal access tokens, then the caller's changed token is kept sealed
    // per organisation and user for the run engine's checks. A worker has no
    // keychain: its sealing key lives in the data folder, beside what it seals.
    api = app.Group("/api/v1", {middleware::CloudAuthPATOnly(PATValidatorOf(cloudTokens), log),
                                middleware::RememberCloudToken(
                                    CloudTokenStoreOf(db, creds::NewSealer(dataDir, log, nullptr)))});
    // The worker's tables, in their order: the API, run control, fleet, desktop, events.
    if (db) {
      apiHandler.RegisterWorkerRoutes(*api);
      runControl.RegisterWorkerRoutes(*api);
    }
    fleetHandler.RegisterWorkerRoutes(*api);
    desktopHandler.RegisterRoutes(*api);
    eventsHandler.RegisterRoutes(*api);
    integrationsHandler.RegisterGitHubWorkerRoutes(*api);
  } else {
    auto signIn = middleware::NewJWKSSignIn({.JWKSURL = cfg.AuthJWKSURL,
                                             .Issuer = cfg.AuthIssuer,
                                             .Audience = "",
                                             .Logger = log,
                                             .RefreshEvery = std::chrono::minutes(5)});
    // Who is signed in never waits once the token is known: its chain runs
    // where the request was read, sparing two thread switches; a token the
    // sign-in must verify (or fetch keys for) goes to a worker as any other.
    web::InlineWhen(app, "/api/v1/me", signIn.FromCache);
    // A caller whose sign-in names no organisation gets no further than who
    // is signed in: nothing is kept or shown under organisation "".
    api = app.Group("/api/v1", {std::move(signIn.Handler), middleware::CaptureVerifiedRequest(session),
                                handlers::OrganisationGuard("/api/v1")});
    // The tables in their order: the API, fleet (drives first), settings,
    // passports, MCP settings, run control, desktop, the roster, skills, the scan
    // service, events, the person's session token, voice. The API, run control and
    // the roster need the database: without one they are not mounted, and their
    // paths answer 404.
    if (db) apiHandler.RegisterRoutes(*api);
    fleetHandler.RegisterRoutes(*api);
    settingsHandler.RegisterRoutes(*api);
    passportsHandler.RegisterRoutes(*api);
    mcpSettingsHandler.RegisterRoutes(*api);
    if (db) runControl.RegisterRoutes(*api);
    desktopHandler.RegisterRoutes(*api);
    if (db) rosterHandler.RegisterRoutes(*api);
    skillsHandler.RegisterRoutes(*api);
    scanHandler.RegisterRoutes(*api);
    eventsHandler.RegisterRoutes(*api);
    sessionHandler.RegisterRoutes(*api);
    voiceHandler.RegisterRoutes(*api);
    integrationsHandler.RegisterRoutes(*api);
  }
  meHandler.RegisterRoutes(*api);

  // 8. Signals, the listener, serving.
  InstallSignalHandler();
  auto listener = Listen(cfg, local, dataDir, log);
  // A local server on a free port: the steps' gateway calls go to the port it
  // took, unless the gateway's address was given.
  if (dispatcher && local && (cfg.Port.empty() || cfg.Port == "0") && cfg.GatewayURL == "http://127.0.0.1:8110") {
    dispatcher->WithGatewayURL("http://127.0.0.1:" + std::to_string(listener.Port()));
  }
  // Serving ends with app.Shutdown; the group of the HTTP server is its own,
  // so that the cloud loop is not joined before the server has shut down.
  base::TaskGroup serving(shared.ctx);
  serving.Go([&app, &log, &tlsIdentity, ln = std::make_shared<decltype(listener)>(std::move(listener))](
                 const base::Context&) {
    auto s = tlsIdentity ? web::ServeTLS(app, std::move(*ln), *tlsIdentity) : app.Serve(std::move(*ln));
    if (!s) log->Fatal("server failed", {{"error", s.error()}});
  });

  WaitForSignal();

  // 9. Shutdown.
  log->Info("shutting down server...");
  shared.Cancel();
  if (dispatcher) dispatcher->Shutdown(std::chrono::seconds(8));
  if (auto s = app.Shutdown(); !s) log->Error("server forced to shutdown", {{"error", s.error()}});
  serving.Wait();
  // Channel rounds end with the server's context; the stores outlive them.
  if (!apiHandler.WaitRounds(std::chrono::seconds(5))) log->Warn("channel rounds still running at shutdown");
  // The VMs' forwards end with the server.
  if (gceProvider) gceProvider->Close();
  // Events published while the server wound down are stored before it exits.
  if (activityStore) activityStore->Close();
  log->Info("server exited gracefully");
  shared.Cancel();
  return 0;
}

}  // namespace murvo::server
