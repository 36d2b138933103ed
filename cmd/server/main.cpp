// murvo-server: the server of the workbench, in local, api or worker mode.
//
// main is the one place where the server is put together: it reads the mode
// and the configuration, opens and migrates the mode's database, builds every
// component and hands each the others it needs, mounts the routes, opens the
// listener, and on SIGINT or SIGTERM stops everything in a fixed order.
// Components that are not built yet have their place here and are absent.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "cmd/server/frame_routes.hpp"
#include "internal/activity/routes.hpp"
#include "internal/activity/store.hpp"
#include "cmd/server/sign_in.hpp"
#include "internal/artifacts/artifacts.hpp"
#include "internal/computeruse/computeruse.hpp"
#include "internal/creds/sealer.hpp"
#include "internal/handlers/settings.hpp"
#include "internal/domain/migrate.hpp"
#include "internal/desktop/control.hpp"
#include "internal/events/hub.hpp"
#include "internal/fleet/fleet.hpp"
#include "internal/fleet/podman/podman.hpp"
#include "internal/integrations/notifications/notifications.hpp"
#include "internal/integrations/quibraauth/validator.hpp"
#include "internal/integrations/vask/vask.hpp"
#include "internal/planner/planner.hpp"
#include "internal/quendel/quendel.hpp"
#include "internal/router/startup.hpp"
#include "internal/runlog/runlog.hpp"
#include "internal/workq/workq.hpp"
#include "pkg/base/context.hpp"
#include "pkg/config/config.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/middleware/cloud_auth.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/middleware/step_token.hpp"
#include "pkg/middleware/user_session.hpp"
#include "pkg/orm/orm.hpp"
#include "pkg/web/web.hpp"

namespace {

using namespace murvo;

const char* kUsage =
    "Usage of murvo-server:\n"
    "  -mode string\n"
    "    \truntime mode: local, api, worker\n";

// The command line: the one flag -mode, in the forms "-mode x", "-mode=x",
// "--mode x", "--mode=x". Parsing stops at the first argument that is not a
// flag (or after "--"); what follows is ignored.
std::string ParseFlags(int argc, char** argv) {
  std::string mode;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      std::fputs(kUsage, stderr);
      std::exit(0);
    }
    if (name != "mode") {
      std::fprintf(stderr, "flag provided but not defined: -%s\n%s", name.c_str(), kUsage);
      std::exit(2);
    }
    if (!value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -mode\n%s", kUsage);
        std::exit(2);
      }
      value = argv[++i];
    }
    mode = *value;
  }
  return mode;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// SIGINT and SIGTERM arrive on a pipe that main reads; further signals during
// the shutdown land there too and change nothing.
int gSignalPipe[2] = {-1, -1};
std::atomic<int> gSignal{0};

void OnSignal(int sig) {
  int expected = 0;
  gSignal.compare_exchange_strong(expected, sig);
  char b = 1;
  (void)!write(gSignalPipe[1], &b, 1);
}

void InstallSignalHandler() {
  if (pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int WaitForSignal() {
  char b;
  while (read(gSignalPipe[0], &b, 1) < 0 && errno == EINTR) {
  }
  return gSignal.load();
}

// Writes the bound port as decimal text, no newline, mode 0644, replacing an
// earlier file in one step so the desktop application never reads half of it.
base::Status WritePortFile(const std::string& dataDir, int port) {
  std::string path = (std::filesystem::path(dataDir) / "port").string();
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Failf("open {}: {}", tmp, std::strerror(errno));
  std::string text = std::to_string(port);
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = fchmod(fd, 0644) == 0 && ok;
  int err = errno;
  close(fd);
  if (!ok) {
    unlink(tmp.c_str());
    return base::Failf("write {}: {}", tmp, std::strerror(err));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    unlink(tmp.c_str());
    return base::Failf("rename {}: {}", path, std::strerror(err));
  }
  return base::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  // 1. Command line and configuration.
  std::string flagMode = ParseFlags(argc, argv);
  config::Config cfg = config::Load();
  if (!flagMode.empty()) cfg.ServerMode = flagMode;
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
  std::shared_ptr<orm::DB> db;
  if (local) {
    std::error_code ec;
    std::filesystem::create_directories(cfg.DataDir.empty() ? "./data" : cfg.DataDir, ec);
    if (ec) log->Fatal("failed to create data dir", {{"error", ec.message()}});
    auto opened = orm::OpenSQLite(cfg.DBPath);
    if (!opened) log->Fatal("failed to connect to local sqlite database", {{"error", opened.error()}});
    db = *opened;
  } else if (!cfg.DBDSN.empty()) {
    auto opened = orm::OpenPostgres(cfg.DBDSN);
    if (!opened) log->Fatal("failed to connect to postgres database", {{"error", opened.error()}});
    db = *opened;
  } else {
    log->Warn("DATABASE_URL is not set for non-local mode");
  }

  // 5. Migration, then the repairs that the migration cannot do.
  if (db) {
    if (auto m = domain::Migrate(base::Background(), *db); !m) log->Warn(m.error().What());
    // The roster's back-fill of task agents and removal of the retired task
    // column come here with the roster.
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
  if (db) hub->SetStore(activity::NewStore(db, log));
  if (worker && db) {
    // Every event is also recorded with the rows it concerns, for the local
    // server to replay.
    auto recorder = runlog::NewRecorder(db, log);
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
  auto placements = fleet::PlacementsFor(mode, cfg.WorkerCompute);
  if (!placements) log->Fatal("invalid compute configuration", {{"error", placements.error()}});
  fleet::Registry providers;
  std::shared_ptr<fleet::podman::Provider> podmanProvider;
  nlohmann::json placementList = nlohmann::json::object();
  for (const auto& [placement, provider] : placements->Table) {
    placementList[placement] = provider;
    if (provider == "podman") {
      if (!podmanProvider) {
        podmanProvider = fleet::podman::NewProvider("murvo-", cfg.ComputerNetwork.empty() ? "bridge" : cfg.ComputerNetwork);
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
      if (Env("GOOGLE_CLOUD_PROJECT").empty() || Env("GOOGLE_CLOUD_ZONE").empty()) {
        log->Fatal(
            "worker compute is gce: set GOOGLE_CLOUD_PROJECT and GOOGLE_CLOUD_ZONE, or MURVO_WORKER_COMPUTE=podman "
            "to develop locally");
      }
    }
  }
  log->Info("compute placements", {{"placements", placementList}});
  // 6.14 the desktop takeover registry, whose holds are published on the hub.
  desktop::Registry takeovers([hub](const desktop::Control& c, bool held) {
    hub->Publish(c.OrgID, "desktop.takeover", desktop::TakeoverPayload(c, held));
  });

  // 6.17 the HTTP application and its frame.
  web::App app(server::HTTPConfig(worker));
  server::PingFunc ping;
  if (db) ping = [db] { return db->Ping(base::Background()); };
  server::MountFrame(app, {.Log = log,
                           .CORSOrigins = worker ? cfg.CORSOrigins : std::vector<std::string>{"*"},
                           .Ping = ping});
  // The gateway group of steps: registered before "/api/v1", so its routes
  // never meet the API's sign-in. Its handlers join it as they are built.
  auto gateway = app.Group("/api/v1/gw", {middleware::StepTokenAuth(cfg.StepTokenSecret)});
  (void)gateway;
  // 6.19 the "/api/v1" group of the mode and its route tables.
  handlers::SettingsHandler settingsHandler(db);
  std::optional<web::Router> api;
  if (worker) {
    // Personal access tokens, then the caller's changed token is kept sealed
    // per organisation and user for the run engine's checks. A worker has no
    // keychain: its sealing key lives in the data folder, beside what it seals.
    api = app.Group("/api/v1", {middleware::CloudAuthPATOnly(middleware::ValidatorOf(cloudTokens), log),
                                middleware::RememberCloudToken(
                                    server::CloudTokenStoreOf(db, creds::NewSealer(dataDir, log, nullptr)))});
  } else {
    api = app.Group("/api/v1", {middleware::JWKSAuth({.JWKSURL = cfg.AuthJWKSURL,
                                                      .Issuer = cfg.AuthIssuer,
                                                      .Audience = "",
                                                      .Logger = log,
                                                      .RefreshEvery = std::chrono::minutes(5)}),
                                middleware::CaptureVerifiedRequest(session)});
    settingsHandler.RegisterRoutes(*api);
    activity::RegisterEventRoutes(*api, hub, log);
    middleware::RegisterUserSessionRoutes(*api, session, log);
  }
  if (worker) activity::RegisterEventRoutes(*api, hub, log);
  server::RegisterMe(*api);

  // 7. Signals, the listener, serving.
  InstallSignalHandler();
  std::optional<web::Listener> listener;
  if (local) {
    std::string host = Env("MURVO_LISTEN_HOST");
    if (host.empty()) host = "127.0.0.1";
    std::string port = Env("PORT");
    if (port.empty()) port = "0";
    auto ln = web::Listen(host, port);
    if (!ln) log->Fatal("failed to bind to port", {{"error", ln.error()}});
    if (auto s = WritePortFile(dataDir, ln->Port()); !s) log->Fatal("failed to write port file", {{"error", s.error()}});
    log->Info("listening on port", {{"port", ln->Port()}});
    listener = std::move(*ln);
  } else {
    std::string port = Env("PORT");
    if (port.empty()) port = "8110";
    auto ln = web::Listen("", port);
    if (!ln) log->Fatal("server failed", {{"error", ln.error()}});
    listener = std::move(*ln);
  }
  std::thread serving([&app, &log, ln = std::move(*listener)]() mutable {
    if (auto s = app.Serve(std::move(ln)); !s) log->Fatal("server failed", {{"error", s.error()}});
  });

  WaitForSignal();

  // Shutdown.
  log->Info("shutting down server...");
  shared.Cancel();
  // The dispatcher's shutdown (8 s for running runs) comes here once it exists.
  if (auto s = app.Shutdown(); !s) log->Error("server forced to shutdown", {{"error", s.error()}});
  serving.join();
  log->Info("server exited gracefully");
  shared.Cancel();
  return 0;
}
