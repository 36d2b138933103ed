#include "internal/dispatch/dispatcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "internal/stepfail/stepfail.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/task_group.hpp"

namespace murvo::dispatch {

const base::Error errRunStopped = base::Error::Sentinel("run stopped");
const base::Error errAgentGaveUp = base::Error::Sentinel("the agent reported the task could not be done");
const base::Error errStepLLM = base::Error::Sentinel("model call failed");
const base::Error errPausedForBudget = base::Error::Sentinel("run paused: budget exhausted");
const base::Error errPausedForToken = base::Error::Sentinel("run paused: cloud token rejected");
const base::Error errCloudTokenRejected = base::Error::Sentinel("the cloud token for this run is no longer valid");
const base::Error errStepRestarted = base::Error::Sentinel("step restarted while its run was paused");
const base::Error errServerStopped =
    base::Error::Sentinel("interrupted: the server stopped while this step was running");

namespace {

class validatorTokens : public CloudTokens {
 public:
  explicit validatorTokens(std::shared_ptr<quibraauth::Validator> v) : v_(std::move(v)) {}
  bool Enabled() const override { return v_ && v_->Enabled(); }
  base::Result<std::shared_ptr<const quibraauth::Identity>> Validate(const base::Context& ctx,
                                                                     std::string_view token) override {
    return v_->Validate(ctx, token);
  }

 private:
  std::shared_ptr<quibraauth::Validator> v_;
};

}  // namespace

std::shared_ptr<CloudTokens> CloudTokensOf(std::shared_ptr<quibraauth::Validator> v) {
  if (!v) return nullptr;
  return std::make_shared<validatorTokens>(std::move(v));
}

std::string OwnerName(const std::string& dataDir, const logger::LoggerPtr& logger) {
  namespace fs = std::filesystem;
  std::string dir = dataDir.empty() ? "./data" : dataDir;
  fs::path path = fs::path(dir) / "dispatcher-id";
  auto valid = [](const std::string& s) {
    return s.size() >= 8 && s.size() <= 64 &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
  };
  {
    std::ifstream in(path);
    std::string id;
    if (in && std::getline(in, id) && valid(id)) return "dispatcher-" + id;
  }
  std::string id = base::RandomHex(8);
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::write(fd, id.data(), id.size()) == static_cast<ssize_t>(id.size());
  if (fd >= 0) ::close(fd);
  // Another process of the same data directory may have won the race; its
  // id is the one to keep.
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0) {
    std::ifstream in(path);
    std::string other;
    if (in && std::getline(in, other) && valid(other)) id = other;
  }
  ::unlink(tmp.c_str());
  if (!ok && logger) {
    logger->Warn("dispatcher id not kept; this server takes a new lease owner name at each start",
                 {{"path", path.string()}});
  }
  return "dispatcher-" + id;
}

int fitsOnHost(int cpus, int64_t memTotal, const fleet::ClassShape& base) {
  int64_t limit = 2;
  const int64_t baseRAM = static_cast<int64_t>(base.RAMGb) << 30;
  if (memTotal > 0 && baseRAM > 0) {
    limit = static_cast<int64_t>(static_cast<double>(memTotal) * 0.8) / baseRAM;
    if (limit <= 0) return 1;
  }
  if (cpus > 0 && base.CPU > 0) limit = std::min<int64_t>(limit, cpus / base.CPU);
  return static_cast<int>(std::max<int64_t>(limit, 1));
}

bool isHold(const base::Error& err) { return base::Is(err, errPausedForBudget) || base::Is(err, errPausedForToken); }
bool isHold(const base::Status& st) { return !st && isHold(st.error()); }

bool isBudgetExhaustion(const base::Status& st) {
  if (st) return false;
  std::string t = st.error().What();
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t.find("budget exhausted") != std::string::npos || t.find("402") != std::string::npos;
}

// ---- construction ----

Dispatcher::Dispatcher(std::shared_ptr<orm::DB> db, std::shared_ptr<workq::Queue> queue, logger::LoggerPtr logger,
                       std::shared_ptr<const config::Config> cfg, fleet::Registry* providers,
                       fleet::Placements placements, std::shared_ptr<vask::Client> vask,
                       std::shared_ptr<artifacts::Store> arts, quendel::ClientPtr keys, events::HubPtr hub)
    : db_(db),
      queue_(std::move(queue)),
      logger_(logger ? logger : logger::Discard()),
      cfg_(std::move(cfg)),
      vask_(std::move(vask)),
      arts_(std::move(arts)),
      checkpoints_(std::make_shared<checkpoint::DBStore>(db)),
      keys_(std::move(keys)),
      computers_(providers, std::move(placements), logger, cfg_ ? cfg_->DataDir : "", hub),
      hub_(std::move(hub)),
      statuses_(db, [this](const std::string& org, const std::string& type, const nlohmann::json& payload) {
        publish(org, type, payload);
      }),
      tasks_(std::make_unique<base::TaskGroup>()) {
  const std::string dataDir = cfg_ && !cfg_->DataDir.empty() ? cfg_->DataDir : "./data";
  // A worker keeps its sealing key in its data folder (it has no keychain);
  // the cloud tokens it opens were sealed with that key.
  if (cfg_ && cfg_->ServerMode == "worker") {
    sealer_ = creds::NewSealer(dataDir, logger ? logger : logger::Discard(), nullptr);
  } else {
    sealer_ = creds::NewSealer(dataDir, logger ? logger : logger::Discard());
  }
  owner_ = OwnerName(dataDir, logger_);
}

Dispatcher::~Dispatcher() {
  // The loops end at their next wait once their context is cancelled (the
  // caller's part); a run that overran the shutdown wait ends with its steps.
  loops_.clear();
  // A run's context ends with the context it was executed under, which need
  // not end before the dispatcher goes (a run executed on one that never
  // ends, a paused run's parked steps and their watcher): the wait below
  // would not end either.
  endTrackedRuns();
  // Every thread of go is joined: none may outlive the dispatcher it uses.
  // A thread may start another while they end (a run its steps); the group
  // waits for those too.
  tasks_->Wait();
}

Dispatcher& Dispatcher::WithRouter(std::shared_ptr<summaryWriter> router) {
  router_ = std::move(router);
  return *this;
}
Dispatcher& Dispatcher::WithDesktopControl(desktop::Registry* control) {
  desktopControl_ = control;
  computers_.setControl(control);
  return *this;
}
Dispatcher& Dispatcher::WithSkills(std::shared_ptr<skills::Store> skills) {
  skills_ = std::move(skills);
  return *this;
}
Dispatcher& Dispatcher::WithNotifications(std::shared_ptr<runNotifier> notifications) {
  notifications_ = std::move(notifications);
  return *this;
}
Dispatcher& Dispatcher::WithCloudTokens(std::shared_ptr<CloudTokens> tokens) {
  cloudTokens_ = std::move(tokens);
  return *this;
}
Dispatcher& Dispatcher::WithBrowsers(std::shared_ptr<browserSessions> browsers) {
  browsers_ = std::move(browsers);
  return *this;
}

Dispatcher& Dispatcher::WithBrowserActions(std::shared_ptr<runnerctl::BrowserManager> actions) {
  browserActions_ = std::move(actions);
  return *this;
}
Dispatcher& Dispatcher::WithOwner(std::string owner) {
  owner_ = std::move(owner);
  return *this;
}
Dispatcher& Dispatcher::WithTiming(Timing t) {
  timing_ = t;
  return *this;
}

void Dispatcher::go(std::function<void()> fn) {
  // These threads keep to their own contexts (a run's, or one that ignores
  // cancellation for a promised notice); the group only owns and joins them.
  tasks_->Go([fn = std::move(fn)](const base::Context&) { fn(); });
}

size_t Dispatcher::threadsOwned() { return tasks_->Running(); }

// ---- loops ----

void Dispatcher::Start(const base::Context& ctx) {
  loops_.emplace_back([this, ctx] { loop(ctx); });
  loops_.emplace_back([this, ctx] { reapLoop(ctx); });
}

void Dispatcher::loop(const base::Context& ctx) {
  // Woken at once for a run this server enqueued; the poll finds the rest.
  if (!queue_) {
    while (!ctx.WaitFor(timing_.Poll)) processOne(ctx);
    return;
  }
  while (queue_->WaitForWork(ctx, timing_.Poll)) processOne(ctx);
}

void Dispatcher::reapLoop(const base::Context& ctx) {
  while (!ctx.WaitFor(timing_.Reap)) reap(ctx);
}

void Dispatcher::processOne(const base::Context& ctx) {
  if (!queue_) return;
  auto item = queue_->Dequeue(ctx, "run", owner_, timing_.Lease);
  if (!item) {
    if (!base::Is(item.error(), workq::ErrNoWork)) logger_->Error("failed to dequeue", {{"error", item.error()}});
    return;
  }
  std::string runID;
  try {
    auto j = nlohmann::json::parse(item->PayloadJSON);
    if (!j.is_object() || !j.contains("run_id") || !j["run_id"].is_string()) {
      throw std::invalid_argument("payload has no run_id");
    }
    runID = j["run_id"].get<std::string>();
  } catch (const std::exception& e) {
    logger_->Error("invalid payload", {{"error", e.what()}});
    (void)queue_->Fail(ctx, item->ID, timing_.BadPayloadDelay);
    return;
  }
  const int64_t attempts = item->Attempts;
  const bool retain = attempts < 3;

  // The lease is renewed while the run executes, so that it can be short and
  // a second server never takes up a run this one is still executing.
  auto renewal = base::WithCancel(ctx);
  std::jthread renewer([this, rctx = renewal.ctx, id = item->ID, runID] {
    while (!rctx.WaitFor(timing_.Renew)) {
      auto held = queue_->Renew(base::WithoutCancel(rctx), id, owner_, timing_.Lease);
      if (!held) {
        logger_->Warn("run lease not renewed", {{"error", held.error()}, {"run_id", runID}});
      } else if (!*held) {
        logger_->Warn("run lease lost to another server", {{"run_id", runID}});
      }
    }
  });
  auto st = executeRun(ctx, runID, retain);
  renewal.Cancel();
  renewer.join();

  // Bookkeeping of the item outlives a shutdown that began during the run.
  const base::Context book = base::WithoutCancel(ctx);
  if (st) {
    (void)queue_->Complete(book, item->ID);
    return;
  }
  // The server's own stop ended the execution: the run did not fail. Its
  // item goes back uncounted, so the next start takes the run up at once and
  // a person who closes the app mid-run never uses up its tries.
  if (ctx.Done()) {
    logger_->Info("run interrupted by the server's stop; it goes on at the next start", {{"run_id", runID}});
    if (auto r = queue_->Release(book, item->ID, owner_); !r)
      logger_->Warn("interrupted run not handed back", {{"error", r.error()}, {"run_id", runID}});
    return;
  }
  logger_->Error("run failed", {{"run_id", runID}, {"attempt", attempts}, {"error", st.error()}});
  const bool gaveUp = base::Is(st.error(), errAgentGaveUp);
  if (!gaveUp && attempts <= 2) {
    (void)queue_->Fail(book, item->ID, timing_.RetryDelay);
    return;
  }
  if (gaveUp) {
    logger_->Info("run failed by the agent's own account; not retrying", {{"run_id", runID}});
  } else {
    logger_->Error("run abandoned after repeated failures", {{"run_id", runID}, {"attempts", attempts}});
  }
  auto s = store(book);
  computers_.releaseRun(book, s, runID);
  if (base::Is(st.error(), errStepLLM)) {
    holdForLLM(book, runID);
  } else {
    failRun(book, runID, st.error());
  }
  (void)queue_->Complete(book, item->ID);
}

// ---- run registry ----

Dispatcher::tracked Dispatcher::trackRun(const base::Context& parent, const std::string& runID) {
  // The run's context ends with the context it executes under (the server's
  // own), but with a cause of its own, so that a step can tell the server's
  // stop from the end of its run. The watch on the parent lives as long as
  // any holder of the cancel function (the registry, the watcher, a parked
  // run).
  auto inner = base::WithCancel(base::WithoutCancel(parent));
  auto onStop = std::make_shared<base::Context::Registration>(
      parent.OnDone([cancel = inner.cancel] { cancel(errServerStopped); }));
  base::CancelPair pair{
      inner.ctx, [cancel = inner.cancel, onStop](std::optional<base::Error> cause) { cancel(std::move(cause)); }};
  {
    std::lock_guard<std::mutex> lock(runningMu_);
    running_[runID] = pair.cancel;
  }
  go([this, rctx = pair.ctx, cancel = pair.cancel, runID] {
    while (!rctx.WaitFor(timing_.Watch)) {
      if (isCancelled(rctx, runID)) {
        logger_->Info("run stopped; cancelling its steps", {{"run_id", runID}});
        cancel(errRunStopped);
        return;
      }
    }
  });
  auto cancel = pair.cancel;
  return {pair.ctx,
          [this, runID, cancel] {
            {
              std::lock_guard<std::mutex> lock(runningMu_);
              running_.erase(runID);
            }
            cancel(std::nullopt);
          },
          cancel};
}

namespace {
std::optional<std::string> runStatus(orm::DB& db, const base::Context& ctx, const std::string& runID) {
  auto s = db.ScanValue<std::string>(ctx, "SELECT status FROM runs WHERE id = ?", {runID});
  if (!s || !*s) return std::nullopt;
  return **s;
}
}  // namespace

bool Dispatcher::isCancelled(const base::Context& ctx, const std::string& runID) {
  if (!db_) return false;
  // A run whose row is gone was deleted with its task: it stops like a
  // cancelled one. A failed read is no reason to stop.
  auto s = db_->ScanValue<std::string>(ctx, "SELECT status FROM runs WHERE id = ?", {runID});
  if (!s) return false;
  return !*s || **s == "cancelled";
}

bool Dispatcher::isPaused(const base::Context& ctx, const std::string& runID) {
  return db_ && runStatus(*db_, ctx, runID) == "paused";
}

bool Dispatcher::runStopped(const base::Context& ctx, const std::string& runID) {
  if (auto c = ctx.Cause(); c && base::Is(*c, errRunStopped)) return true;
  return isCancelled(base::WithoutCancel(ctx), runID);
}

size_t Dispatcher::runningCount() const {
  std::lock_guard<std::mutex> lock(runningMu_);
  return running_.size();
}

// ---- concurrency ----

int Dispatcher::concurrency(const base::Context& ctx, const std::string& placement) {
  if (placement == "cloud") {
    if (cfg_ && cfg_->CloudMaxConcurrency > 0) return cfg_->CloudMaxConcurrency;
    return 4;
  }
  auto prov = computers_.providerFor(placement);
  if (!prov) return 2;
  auto* sizer = fleet::As<fleet::HostSizer>(*prov);
  if (!sizer) return 2;
  auto info = sizer->SystemInfo(ctx);
  if (!info || (info->CPUs <= 0 && info->MemTotal <= 0)) return 2;
  return fitsOnHost(info->CPUs, info->MemTotal, fleet::ShapeFor("base"));
}

// ---- shared helpers ----

void Dispatcher::publish(const std::string& orgID, const std::string& type, const nlohmann::json& payload) {
  if (hub_) hub_->Publish(orgID, type, payload);
}

computerStore Dispatcher::store(const base::Context& ctx) { return computerStore(db_, ctx, logger_); }

void Dispatcher::setTaskStatus(const base::Context& ctx, const std::string& taskID, const std::string& status,
                               const std::string& runID) {
  if (!db_) return;
  auto n = statuses_.MoveTask(ctx, {.taskID = taskID, .to = status, .runID = runID, .runStatuses = {"running"}});
  if (!n) logger_->Warn("task status not updated", {{"error", n.error()}, {"task_id", taskID}, {"status", status}});
}

void Dispatcher::notifyRunFinished(const base::Context& ctx, const std::string& runID, const std::string& status,
                                   const std::string& reason, const domain::Task& task) {
  if (!notifications_ || task.CreatedBy.empty()) return;
  go([this, bctx = base::WithoutCancel(ctx), runID, status, reason, task] {
    auto st = notifications_->SendRunFinished(bctx, task.CreatedBy, runID, task.ID, task.Title, status, reason);
    if (!st) {
      logger_->Warn("run finish not notified", {{"error", st.error()}, {"run_id", runID}, {"status", status}});
    }
  });
}

base::Result<std::vector<domain::Step>> Dispatcher::planSteps(const base::Context& ctx, const std::string& planID) {
  return db_->Select<domain::Step>(ctx, "WHERE plan_id = ?", {planID});
}

void Dispatcher::failRun(const base::Context& ctx, const std::string& runID, const base::Error& cause) {
  auto m = statuses_.MoveRun(ctx, {.move = domain::RunMove::Fail,
                                   .runID = runID,
                                   .pauseReason = "failed",
                                   .taskStatus = "failed",
                                   .eventExtra = {{"error", cause.What()}}});
  if (!m) {
    logger_->Warn("failed run not recorded", {{"error", m.error()}, {"run_id", runID}});
    return;
  }
  // A run stopped or finished meanwhile keeps its end.
  if (!m->moved) return;
  auto run = db_->Get<domain::Run>(ctx, {runID});
  if (!run || !*run) return;
  auto task = db_->Get<domain::Task>(ctx, {(*run)->TaskID});
  if (!task || !*task) return;
  notifyRunFinished(ctx, runID, "failed", stepfail::Readable(cause.What()), **task);
}

// ---- shutdown ----

void Dispatcher::Shutdown(std::chrono::nanoseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (runningCount() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto s = store(base::Background());
  computers_.releaseAll(base::Background(), s);
  if (browsers_) browsers_->CloseAll();
  logger_->Info("dispatcher stopped; computers released");
}

}  // namespace murvo::dispatch
