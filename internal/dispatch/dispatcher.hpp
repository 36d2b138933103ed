#pragma once
// The run executor of a local server and of a cloud worker. The Dispatcher
// takes queued runs from the durable work queue one at a time, executes each
// to its end, retries or gives up by fixed rules, pauses runs on their holds,
// keeps the registry of runs in progress (so a stopped run cancels its steps
// and shutdown can wait for them), sizes a run's step concurrency, repairs
// what an earlier process left behind, and removes orphaned computers.
//
// Its work lives in several files of this module: the work loop, holds and
// the pool here; run execution, reuse, summaries and recovery beside them;
// step execution, step credentials, progress and directives in files of
// their own. They all share this one type.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/artifacts/artifacts.hpp"
#include "internal/checkpoint/checkpoint.hpp"
#include "internal/creds/sealer.hpp"
#include "internal/desktop/control.hpp"
#include "internal/dispatch/pool.hpp"
#include "internal/domain/records.hpp"
#include "internal/domain/status_store.hpp"
#include "internal/events/hub.hpp"
#include "internal/fleet/fleet.hpp"
#include "internal/integrations/quibraauth/validator.hpp"
#include "internal/quendel/quendel.hpp"
#include "internal/workq/workq.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/result.hpp"
#include "pkg/config/config.hpp"
#include "pkg/contract/contract.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::base {
class TaskGroup;
}

namespace murvo::runnerctl {
class BrowserManager;
}

namespace murvo::vask {
class Client;
struct Attachment;
}
namespace murvo::skills {
class Store;
}

namespace murvo::dispatch {

// ---- Sentinel errors of the run engine, compared with base::Is ----

extern const base::Error errRunStopped;          // "run stopped"
extern const base::Error errAgentGaveUp;         // "the agent reported the task could not be done"
extern const base::Error errStepLLM;             // "model call failed"
extern const base::Error errPausedForBudget;     // "run paused: budget exhausted"
extern const base::Error errPausedForToken;      // "run paused: cloud token rejected"
extern const base::Error errCloudTokenRejected;  // "the cloud token for this run is no longer valid"
extern const base::Error errStepRestarted;       // "step restarted while its run was paused"
// The cause of a run's context ended by this server's own stop; its text is
// how an attempt that stop (or, found at the next start, a crash) ended reads.
extern const base::Error errServerStopped;  // "interrupted: the server stopped while this step was running"
// errNotPlaced ("placement not served by this server") is declared in pool.hpp.

// True when err is or wraps errPausedForBudget or errPausedForToken.
bool isHold(const base::Error& err);
bool isHold(const base::Status& st);
// True when the error's text, lower-cased, says "budget exhausted" or "402".
bool isBudgetExhaustion(const base::Status& st);

// ---- Collaborators, as the dispatcher needs them ----

// Checks the personal access tokens of cloud runs.
class CloudTokens {
 public:
  virtual ~CloudTokens() = default;
  virtual bool Enabled() const = 0;
  virtual base::Result<std::shared_ptr<const quibraauth::Identity>> Validate(const base::Context& ctx,
                                                                             std::string_view token) = 0;
};
// The worker's validator as CloudTokens.
std::shared_ptr<CloudTokens> CloudTokensOf(std::shared_ptr<quibraauth::Validator> v);

// Push notices to the person who created a task.
class runNotifier {
 public:
  virtual ~runNotifier() = default;
  virtual base::Status SendRunFinished(const base::Context& ctx, const std::string& userID, const std::string& runID,
                                       const std::string& taskID, const std::string& taskTitle,
                                       const std::string& status, const std::string& reason) = 0;
  virtual base::Status SendRunNotification(const base::Context& ctx, const std::string& userID,
                                           const std::string& runID, const std::string& title,
                                           const std::string& body) = 0;
};
// Any client with those two methods (the notifications client) as a runNotifier.
template <typename C>
class notifierOf : public runNotifier {
 public:
  explicit notifierOf(std::shared_ptr<C> c) : c_(std::move(c)) {}
  base::Status SendRunFinished(const base::Context& ctx, const std::string& userID, const std::string& runID,
                               const std::string& taskID, const std::string& taskTitle, const std::string& status,
                               const std::string& reason) override {
    return c_->SendRunFinished(ctx, userID, runID, taskID, taskTitle, status, reason);
  }
  base::Status SendRunNotification(const base::Context& ctx, const std::string& userID, const std::string& runID,
                                   const std::string& title, const std::string& body) override {
    return c_->SendRunNotification(ctx, userID, runID, title, body);
  }

 private:
  std::shared_ptr<C> c_;
};

// The model that writes task summaries.
class summaryWriter {
 public:
  virtual ~summaryWriter() = default;
  virtual base::Result<std::string> CompleteJSON(const base::Context& ctx, const std::string& systemPrompt,
                                                 const std::string& userPrompt, const std::string& subjectID,
                                                 const std::string& userID, const std::string& orgID) = 0;
  virtual bool Enabled() const = 0;
};
// Any client with those two methods (the model-router client) as a summaryWriter.
template <typename C>
class summaryWriterOf : public summaryWriter {
 public:
  explicit summaryWriterOf(std::shared_ptr<C> c) : c_(std::move(c)) {}
  base::Result<std::string> CompleteJSON(const base::Context& ctx, const std::string& systemPrompt,
                                         const std::string& userPrompt, const std::string& subjectID,
                                         const std::string& userID, const std::string& orgID) override {
    return c_->CompleteJSON(ctx, systemPrompt, userPrompt, subjectID, userID, orgID);
  }
  bool Enabled() const override { return c_ && c_->Enabled(); }

 private:
  std::shared_ptr<C> c_;
};

// The agents' browser sessions, closed per run and at shutdown.
class browserSessions {
 public:
  virtual ~browserSessions() = default;
  virtual void Close(const std::string& runID) = 0;
  virtual void CloseAll() = 0;
};

// Throttles "step.progress" to one event per attempt every 15 s.
struct spendTicker {
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point> last;
  bool due(const std::string& stepRunID, std::chrono::steady_clock::time_point now);
  void forget(const std::string& stepRunID);
};

// ---- Timing of the work loop and the leases ----

struct Timing {
  // Between two looks at the work queue.
  std::chrono::nanoseconds Poll = std::chrono::seconds(2);
  // A run's lease on its work item, and how often it is renewed while the run
  // executes. The lease is short so that a run of a crashed server is taken
  // up again within a minute.
  std::chrono::nanoseconds Lease = std::chrono::minutes(1);
  std::chrono::nanoseconds Renew = std::chrono::seconds(20);
  // Before a failed attempt is tried again; before a bad payload is seen again.
  std::chrono::nanoseconds RetryDelay = std::chrono::seconds(30);
  std::chrono::nanoseconds BadPayloadDelay = std::chrono::seconds(60);
  // Between two looks of the run watcher at a run's status.
  std::chrono::nanoseconds Watch = std::chrono::seconds(1);
  // Between two scheduling passes that started nothing.
  std::chrono::nanoseconds Pass = std::chrono::milliseconds(500);
  // Between two orphan reaper passes.
  std::chrono::nanoseconds Reap = std::chrono::minutes(15);
  // Between two looks of a running step at its run's new directions.
  std::chrono::nanoseconds Directives = std::chrono::seconds(2);
};

// The lease owner name of this server: "dispatcher-" and an id kept in the
// data directory's file "dispatcher-id" (made on first use), so that it stays
// the same across this server's restarts and differs between servers.
std::string OwnerName(const std::string& dataDir, const logger::LoggerPtr& logger);

// The step concurrency a host fits for the base class: memory × 0.8 over the
// class's memory, capped by CPUs over the class's CPUs; at least 1; 2 when
// nothing is known.
int fitsOnHost(int cpus, int64_t memTotal, const fleet::ClassShape& base);

// The work item payload of kind "run".
struct runPayload {
  std::string run_id;
};

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<orm::DB> db, std::shared_ptr<workq::Queue> queue, logger::LoggerPtr logger,
             std::shared_ptr<const config::Config> cfg, fleet::Registry* providers, fleet::Placements placements,
             std::shared_ptr<vask::Client> vask, std::shared_ptr<artifacts::Store> arts,
             quendel::ClientPtr keys, events::HubPtr hub);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  Dispatcher& WithRouter(std::shared_ptr<summaryWriter> router);
  Dispatcher& WithDesktopControl(desktop::Registry* control);
  Dispatcher& WithSkills(std::shared_ptr<skills::Store> skills);
  Dispatcher& WithNotifications(std::shared_ptr<runNotifier> notifications);
  Dispatcher& WithCloudTokens(std::shared_ptr<CloudTokens> tokens);
  Dispatcher& WithBrowsers(std::shared_ptr<browserSessions> browsers);
  // The gateway address steps call (default: the configured one); may be
  // set while the dispatcher runs, once the server knows its port.
  Dispatcher& WithGatewayURL(std::string url);
  std::string gatewayURL() const;
  // The agents' browser actions, handed to every step's runner client.
  Dispatcher& WithBrowserActions(std::shared_ptr<runnerctl::BrowserManager> actions);
  // The lease owner name (default: OwnerName of the data directory).
  Dispatcher& WithOwner(std::string owner);
  Dispatcher& WithTiming(Timing t);

  // Repairs the state an earlier process left behind; runs to completion
  // before Start.
  void Recover(const base::Context& ctx);
  // Starts the work loop and the reap loop.
  void Start(const base::Context& ctx);
  // Waits up to `wait` for runs in progress to leave, then releases every
  // computer and closes every browser session. Joins the loops (the caller
  // has cancelled their context).
  void Shutdown(std::chrono::nanoseconds wait);

  // For run control: a paused run keeps its computers; these reach them.
  std::vector<leasePtr> RunLeases(const std::string& runID) const { return computers_.leasesOf(runID); }
  bool DropLease(const std::string& runID, const std::string& computerRowID) {
    return computers_.dropLease(runID, computerRowID);
  }
  // Lets go of what a stopped run still holds when no execution of it runs
  // here: the computers it kept while paused or between attempts (this
  // pool's, and rows of it another server provisioned), the steps parked at
  // its pause, and its drive lock. A run executing here is ended at once and
  // releases its own as its execution ends (untilDone: this waits for that,
  // up to 30 s); one another server executes is that server's to end; a
  // cloud run on a server that does not run it is left alone.
  void ReleaseRun(const std::string& runID, bool untilDone = false);
  // Containers and provider ids of a provider that the pool holds (for orphan removal).
  std::set<std::string> Held(const std::string& provider) const { return computers_.held(provider); }
  const std::string& Owner() const { return owner_; }

  // ---- The run engine's own operations (used by its files and tests) ----

  // Work loop.
  void loop(const base::Context& ctx);
  void reapLoop(const base::Context& ctx);
  void processOne(const base::Context& ctx);
  int concurrency(const base::Context& ctx, const std::string& placement);
  struct tracked {
    base::Context ctx;
    std::function<void()> untrack;
    base::CancelFunc cancel;
  };
  tracked trackRun(const base::Context& parent, const std::string& runID);
  // Ends the context of every run this dispatcher still tracks, executing or
  // parked at a pause, with errServerStopped (its destructor's first step).
  void endTrackedRuns();
  bool isCancelled(const base::Context& ctx, const std::string& runID);
  bool isPaused(const base::Context& ctx, const std::string& runID);
  bool runStopped(const base::Context& ctx, const std::string& runID);
  void failRun(const base::Context& ctx, const std::string& runID, const base::Error& cause);
  void publish(const std::string& orgID, const std::string& type, const nlohmann::json& payload);
  computerStore store(const base::Context& ctx);
  // The task's status while the run is still one this engine works (running):
  // a person's pause or stop of the run that came first is kept.
  void setTaskStatus(const base::Context& ctx, const std::string& taskID, const std::string& status,
                     const std::string& runID);
  void notifyRunFinished(const base::Context& ctx, const std::string& runID, const std::string& status,
                         const std::string& reason, const domain::Task& task);
  base::Result<std::vector<domain::Step>> planSteps(const base::Context& ctx, const std::string& planID);
  size_t runningCount() const;

  // Holds.
  void holdForBudget(const base::Context& ctx, const domain::Run& run, const domain::Task& task,
                     const std::string& reason);
  void holdForLLM(const base::Context& ctx, const std::string& runID);
  void holdForCloudToken(const base::Context& ctx, const domain::Run& run, const domain::Task& task);
  base::Status checkCloudToken(const base::Context& ctx, const std::string& orgID, const std::string& userID);
  std::function<base::Status(const base::Context&)> cloudCheckerFor(const domain::Run& run,
                                                                    const domain::Task& task);

  // Run execution. A result without error needs no retry.
  base::Status executeRun(const base::Context& ctx, const std::string& runID, bool retainComputers);
  // Takes the run's computers away from a process that no longer holds them:
  // computer rows of the run that this pool does not hold are terminated and
  // marked stopped, so new ones can be provisioned under the same names.
  void takeOverComputers(const base::Context& ctx, const std::string& runID);

  // Reuse of earlier work.
  base::Result<std::vector<domain::StepRun>> priorCompletedSteps(const base::Context& ctx, const std::string& planID,
                                                                 const std::string& runID, bool fresh);
  std::map<std::string, domain::StepRun> reusableFromEarlierPlans(const base::Context& ctx,
                                                                  const std::string& taskID,
                                                                  const std::string& planID,
                                                                  const std::vector<domain::Step>& steps);
  void recordReusedStep(const base::Context& ctx, const std::string& runID, const std::string& stepID,
                        const domain::StepRun& prior);

  // Task summaries.
  struct stepAccount {
    std::string Role;
    std::string Body;
  };
  void writeTaskSummary(const base::Context& ctx, const std::string& outcome, const domain::Run& run,
                        const domain::Task& task);
  std::vector<stepAccount> stepAccounts(const base::Context& ctx, const std::string& runID);
  std::pair<std::string, std::string> composeSummary(const base::Context& ctx,
                                                     const std::vector<stepAccount>& reports,
                                                     const std::string& outcome, const domain::Task& task);
  // Posts the summary into the task's chat thread as the manager agent.
  void postTaskSummary(const base::Context& ctx, const std::string& outcome, const domain::Run& run,
                       const domain::Task& task, const std::string& text);
  std::string modelSummary(const base::Context& ctx, const std::vector<stepAccount>& reports,
                           const domain::Task& task);

  // Recovery and the orphan reaper.
  void reap(const base::Context& ctx);
  void reattachGCE(const base::Context& ctx);
  void backfillDriveSlugs(const base::Context& ctx);
  // The model keys of the step attempts a WHERE clause selects, and their
  // revocation (attempts closed without their runner's own clean-up).
  std::vector<std::string> attemptKeys(const base::Context& ctx, const std::string& where,
                                       const orm::Params& params);
  void revokeStepKeys(const base::Context& ctx, const std::vector<std::string>& keyIDs);
  // The runs recovery must leave alone: runs of a placement this server does
  // not serve, and runs whose work item another server holds under a live
  // lease. Narrows a WHERE clause on a run id column to the other runs.
  struct ownRunFilter {
    std::vector<std::string> foreignPlacements;
    std::vector<std::string> liveElsewhere;
    std::string excluded(const std::string& column) const;  // "(column IN ... OR ...)" or ""
    std::string clause(const std::string& column) const;    // " AND NOT excluded" or ""
    orm::Params params() const;
  };
  ownRunFilter ownRuns(const base::Context& ctx);

  // ---- Step execution and directives (defined in the step files) ----

  // One attempt of one step; see the result table of step execution.
  base::Status executeStep(const base::Context& ctx, const domain::Run& run, const domain::Step& step,
                           const domain::Task& task, const std::string& directions);
  // Opens the task's chat thread for the run (posts its first message once).
  void openThread(const base::Context& ctx, domain::Run& run, const domain::Task& task,
                  const std::vector<domain::Step>& steps);
  std::vector<domain::Directive> claimDirectives(const base::Context& ctx, const std::string& runID);
  bool hasStopDirective(const base::Context& ctx, const std::string& runID);
  void applyStop(const base::Context& ctx, const domain::Run& run, const domain::Task& task);
  static std::string directiveContext(const std::vector<domain::Directive>& directives);
  void recordChatPost(const base::Context& ctx, const std::string& taskID, const std::string& runID,
                      const std::string& stepRunID, const std::string& kind, const std::string& messageID);

  // The small decisions of step execution.
  std::string classForStep(const base::Context& ctx, const domain::Step& step);
  std::string agentForStep(const base::Context& ctx, const domain::Step& step);
  // The held attempt of the step whose checkpoint a new attempt resumes; "" for none.
  std::string resumableAttempt(const base::Context& ctx, const domain::Run& run, const std::string& stepID,
                               const std::string& currentID);
  std::vector<contract::SkillBrief> stageSkills(const base::Context& ctx, const domain::Agent& agent,
                                                const std::string& workspace);

  // What the person sees of a step: checklists, chat posts, the shared folder.
  void recordTodos(const base::Context& ctx, const std::string& stepRunID,
                   const std::vector<contract::TodoItem>& items, const domain::Run& run, const domain::Task& task,
                   const domain::Step& step);
  std::string vaskChannelForRun(const base::Context& ctx, const domain::Run& run);
  // (author agent id, heading) of a post about the step; verb is e.g. "finished".
  std::pair<std::string, std::string> stepAuthor(const base::Context& ctx, const domain::Task& task,
                                                 const domain::Step& step, const std::string& verb);
  std::vector<vask::Attachment> artifactAttachments(const base::Context& ctx, const std::string& stepRunID);
  domain::Agent agentMeta(const base::Context& ctx, const std::string& agentID);
  // (creator, organisation) of the run's task as stored now; both empty when unreadable.
  std::pair<std::string, std::string> ownerForRun(const base::Context& ctx, const domain::Run& run);
  void checkpointShare(const base::Context& ctx, const domain::Task& task, const std::string& message);

  // Tests replace step execution with a function of their own.
  using stepFunc = std::function<base::Status(const base::Context& ctx, const domain::Run& run,
                                              const domain::Step& step, const domain::Task& task,
                                              const std::string& directions)>;
  void setStepFunc(stepFunc f) { stepFunc_ = std::move(f); }

  // ---- Fields ----

  std::shared_ptr<orm::DB> db_;
  std::shared_ptr<workq::Queue> queue_;
  logger::LoggerPtr logger_;  // never null (a discarding logger when none is given)
  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<vask::Client> vask_;
  std::shared_ptr<artifacts::Store> arts_;
  std::shared_ptr<checkpoint::Store> checkpoints_;
  quendel::ClientPtr keys_;
  computerPool computers_;
  std::shared_ptr<browserSessions> browsers_;
  std::shared_ptr<runnerctl::BrowserManager> browserActions_;
  desktop::Registry* desktopControl_ = nullptr;
  events::HubPtr hub_;
  // Every status this engine writes goes through it; its events go to hub_.
  domain::StatusStore statuses_;
  std::shared_ptr<skills::Store> skills_;
  std::shared_ptr<summaryWriter> router_;
  creds::SealerPtr sealer_;
  std::shared_ptr<CloudTokens> cloudTokens_;
  std::shared_ptr<runNotifier> notifications_;
  spendTicker spend_;
  mutable std::mutex gatewayMu_;
  std::string gatewayURL_;
  mutable std::mutex runningMu_;
  std::map<std::string, base::CancelFunc> running_;
  // Executions that returned at a pause while steps were still running in
  // their suspended computers; the run's next execution takes them up.
  struct parkedRun;
  std::mutex parkedMu_;
  std::map<std::string, std::shared_ptr<parkedRun>> parked_;

  std::string owner_;
  Timing timing_;
  stepFunc stepFunc_;
  std::vector<std::jthread> loops_;
  // Runs fn on a thread of its own (notices, run watchers, steps), owned by
  // the dispatcher: the destructor joins every one of them.
  void go(std::function<void()> fn);
  std::unique_ptr<base::TaskGroup> tasks_;

 public:
  // Threads of go still running (tests).
  size_t threadsOwned();
};

}  // namespace murvo::dispatch
