// Run execution: one leased run from its start to its end. Steps start as
// their dependencies complete, each in a thread of its own, at most the
// run's concurrency at a time; between passes the run notices failed steps,
// holds, pauses, stops and new directions.
#include <algorithm>
#include <deque>
#include <set>

#include <fmt/ranges.h>

#include "internal/computeruse/computeruse.hpp"
#include "internal/dispatch/dispatcher.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/time.hpp"

namespace murvo::dispatch {

// The working state of one execution, shared by the scheduling thread and
// the step threads (which may outlive the execution by a moment while their
// context ends, or, for a run paused mid-step, until its next execution).
struct runState {
  std::mutex mu;  // the run lock: steps, completed, active, directions, errors
  std::vector<domain::Step> steps;
  std::set<std::string> completed;
  std::set<std::string> active;
  std::string directions;
  std::deque<base::Error> errors;
  size_t errorRoom = 1;

  // The slot semaphore and the wait group.
  std::mutex slotMu;
  std::condition_variable slotCv;
  int slots = 0;
  int threads = 0;
  // Step threads that have ended, so a waiting pass wakes when one does.
  uint64_t ended = 0;
};

// A paused run's execution that left running steps behind: their context
// (with its watcher, which still ends them when the run is stopped) and the
// shared state they report into.
struct Dispatcher::parkedRun {
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<runState> state;
};

namespace {

bool takeError(runState& s, base::Error& out) {
  if (s.errors.empty()) return false;
  out = std::move(s.errors.front());
  s.errors.pop_front();
  return true;
}

// Why no remaining step of the plan can ever start: a dependency that names
// no step of the plan, or steps that wait on each other.
std::string stuckReason(const std::vector<domain::Step>& steps, const std::set<std::string>& completed) {
  std::set<std::string> ids;
  for (const auto& s : steps) ids.insert(s.ID);
  for (const auto& s : steps) {
    if (completed.contains(s.ID)) continue;
    for (const auto& d : s.DependsOn) {
      if (!ids.contains(d)) {
        return fmt::format("the plan cannot go on: step {} ({}) waits for step {}, which is not in the plan", s.ID,
                           s.Role, d);
      }
    }
  }
  std::vector<std::string> waiting;
  for (const auto& s : steps) {
    if (!completed.contains(s.ID)) waiting.push_back(s.ID);
  }
  return fmt::format("the plan cannot go on: steps {} wait for each other in a cycle", fmt::join(waiting, ", "));
}

}  // namespace

void Dispatcher::endTrackedRuns() {
  // As at a server's stop: the steps tell it from a person's stop.
  std::vector<base::CancelFunc> owned;
  {
    std::lock_guard<std::mutex> lock(runningMu_);
    for (const auto& [id, cancel] : running_) owned.push_back(cancel);
  }
  {
    std::lock_guard<std::mutex> lock(parkedMu_);
    for (const auto& [id, parked] : parked_) owned.push_back(parked->cancel);
  }
  for (const auto& cancel : owned) cancel(errServerStopped);
}

void Dispatcher::ReleaseRun(const std::string& runID, bool untilDone) {
  // A run this server is executing ends now rather than at its watcher's
  // next look, and lets go of its computers as its execution ends.
  base::CancelFunc executing;
  auto inProgress = [&] {
    std::lock_guard<std::mutex> lock(runningMu_);
    auto it = running_.find(runID);
    return it == running_.end() ? base::CancelFunc() : it->second;
  };
  if ((executing = inProgress())) {
    executing(errRunStopped);
    if (!untilDone) return;
    // A paused run's execution is at most holding at a step boundary: its
    // end comes within moments, and what it leaves (steps parked at the
    // pause) is released below.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (inProgress()) {
      if (std::chrono::steady_clock::now() > until) {
        logger_->Warn("stopped run still executing; it lets go of its computers as it ends", {{"run_id", runID}});
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const base::Context ctx = base::Background();
  auto run = db_->Get<domain::Run>(ctx, {runID});
  if (!run) {
    logger_->Warn("stopped run not released", {{"error", run.error()}, {"run_id", runID}});
    return;
  }
  // A cloud run's computers are the worker's, even where a row of them is mirrored here.
  if (*run && !computers_.placements().Provider((*run)->Placement)) return;
  // Steps left running at a pause end now rather than at their watcher's next look.
  std::shared_ptr<parkedRun> parked;
  {
    std::lock_guard<std::mutex> lock(parkedMu_);
    if (auto it = parked_.find(runID); it != parked_.end()) {
      parked = it->second;
      parked_.erase(it);
    }
  }
  if (parked) parked->cancel(errRunStopped);
  auto s = store(ctx);
  computers_.releaseRun(ctx, s, runID);
  // What no pool of this server holds: computers another server provisioned
  // for the run, and their drive lock; unless that server is executing the
  // run (a live lease on its work item), which lets go of them itself.
  const auto own = ownRuns(ctx);
  if (std::find(own.liveElsewhere.begin(), own.liveElsewhere.end(), runID) != own.liveElsewhere.end()) return;
  takeOverComputers(ctx, runID);
  auto locked = db_->Select<domain::Drive>(ctx, "WHERE locked_by_run_id = ?", {runID});
  for (const auto& d : locked ? *locked : std::vector<domain::Drive>{}) {
    s.UnlockDrive(d.ID, runID);
    publish(d.OrgID, "drive.unlocked", {{"drive_id", d.ID}, {"run_id", runID}});
  }
}

void Dispatcher::takeOverComputers(const base::Context& ctx, const std::string& runID) {
  auto rows = db_->Select<domain::Computer>(
      ctx,
      "WHERE status IN ('provisioning', 'active', 'suspended') AND id IN "
      "(SELECT computer_id FROM step_runs WHERE run_id = ? AND computer_id <> '')",
      {runID});
  if (!rows || rows->empty()) return;
  std::set<std::string> held;
  for (const auto& l : computers_.leasesOf(runID)) held.insert(l->rowID);
  int count = 0;
  const base::Context bctx = base::WithoutCancel(ctx);
  for (const auto& c : *rows) {
    if (held.contains(c.ID)) continue;
    fleet::ProviderPtr provider;
    for (const auto& p : computers_.providers()) {
      if (p->Name() == c.Provider) provider = p;
    }
    if (provider) {
      fleet::ComputerRef ref{.ID = c.ID,
                             .Provider = c.Provider,
                             .ExternalID = c.ExternalID,
                             .HostID = c.HostID,
                             .HostAddr = c.HostAddr,
                             .Container = c.Container,
                             .Class = c.Class};
      if (auto st = provider->Terminate(bctx, ref); !st) {
        logger_->Warn("computer not stopped", {{"error", st.error()}, {"external_id", c.ExternalID}});
      }
    }
    if (auto st = computeruse::Transition(bctx, *db_, c.ID, "stopped", base::Time::Now()); !st) {
      logger_->Warn("computer not marked stopped", {{"error", st.error()}, {"computer_id", c.ID}});
      continue;
    }
    publish(c.OrgID, "computer.status",
            {{"computer_id", c.ID}, {"status", "stopped"}, {"agent_id", c.AgentID.value_or("")}, {"run_id", runID}});
    count++;
  }
  if (count > 0) logger_->Info("took over the run's computers from an earlier lease", {{"run_id", runID}, {"count", count}});
}

namespace {

// An end of the execution with its result, or none when the execution goes on.
using executionEnd = std::optional<base::Status>;

// Runs a function when it leaves scope, once one is set.
struct onExit {
  std::function<void()> f;
  ~onExit() {
    if (f) f();
  }
};

}  // namespace

// One execution of one leased run, as the steps it goes through in their
// order. Its members are the execution's state, declared in the order the
// steps make them, so they end in the reverse order: the clean-up first, the
// run registry's entry last.
struct runExecution {
  runExecution(Dispatcher& d, const base::Context& ctx, const std::string& runID, bool retainComputers)
      : d(d), ctx(ctx), runID(runID), retainComputers(retainComputers) {}

  Dispatcher& d;
  const base::Context& ctx;
  const std::string& runID;
  const bool retainComputers;

  domain::Run run;

  // The run as stored: a paused or stopped run does not start.
  executionEnd loadRun() {
    auto got = d.db_->Get<domain::Run>(ctx, {runID});
    if (!got) return base::Fail(got.error());
    if (!*got) return base::Failf("run {}: record not found", runID);
    run = std::move(**got);
    if (run.Status == "paused") {
      d.logger_->Info("run is paused; not starting", {{"run_id", runID}});
      return base::Ok();
    }
    if (run.Status == "cancelled") {
      d.logger_->Info("run was stopped; not starting", {{"run_id", runID}});
      // A run stopped while paused may still hold the computers it kept.
      if (d.computers_.holdsRun(runID)) d.ReleaseRun(runID);
      return base::Ok();
    }
    return std::nullopt;
  }

  std::shared_ptr<Dispatcher::parkedRun> parked;
  Dispatcher::tracked tr;
  const base::Context& rctx = tr.ctx;
  onExit untrack;

  // The run's entry in the registry of running runs, with the context its
  // steps run under. A run paused mid-step left its steps running, frozen in
  // their suspended computers: they go on where they were, and this
  // execution takes them up rather than starting those steps again.
  void trackRun() {
    {
      std::lock_guard<std::mutex> lock(d.parkedMu_);
      if (auto it = d.parked_.find(runID); it != d.parked_.end()) {
        if (!it->second->ctx.Done()) parked = it->second;
        d.parked_.erase(it);
      }
    }
    if (parked) {
      d.logger_->Info("taking up the steps left running at the pause", {{"run_id", runID}});
      {
        std::lock_guard<std::mutex> lock(d.runningMu_);
        d.running_[runID] = parked->cancel;
      }
      tr = {parked->ctx,
            [&dp = d, id = runID, cancel = parked->cancel] {
              {
                std::lock_guard<std::mutex> lock(dp.runningMu_);
                dp.running_.erase(id);
              }
              cancel(std::nullopt);
            },
            parked->cancel};
    } else {
      tr = d.trackRun(ctx, runID);
    }
    untrack.f = tr.untrack;
  }

  std::optional<domain::Task> task;
  std::vector<domain::Step> steps;

  // The run's plan, its task and the plan's steps.
  executionEnd loadPlan() {
    auto plan = d.db_->Get<domain::Plan>(rctx, {run.PlanID});
    if (!plan) return base::Fail(plan.error());
    if (!*plan) return base::Failf("plan {}: record not found", run.PlanID);
    auto taskGot = d.db_->Get<domain::Task>(rctx, {run.TaskID});
    if (!taskGot) return base::Fail(taskGot.error());
    if (!*taskGot) return base::Failf("task {}: record not found", run.TaskID);
    task = **taskGot;
    auto got = d.planSteps(rctx, run.PlanID);
    if (!got) return base::Fail(got.error());
    steps = std::move(*got);
    return std::nullopt;
  }

  // Attempts left running by an earlier start of this run are over (but not
  // those of the steps taken up from a pause, which are still running).
  void closeSupersededAttempts() {
    if (parked) return;
    base::Time now = base::Time::Now();
    const auto keys = d.attemptKeys(rctx, "WHERE run_id = ? AND status = ?", {runID, "running"});
    auto n = d.statuses_.MoveStepRuns(rctx, domain::StepMove::Supersede, "failed",
                                      {{"error", "superseded: this run was started again"}, {"ended_at", now},
                                       {"updated_at", now}},
                                      "AND run_id = ?", {runID});
    if (!n) d.logger_->Warn("superseded step attempts not closed", {{"error", n.error()}, {"run_id", runID}});
    if (n && *n > 0) d.logger_->Info("closed superseded step attempts", {{"run_id", runID}, {"count", *n}});
    d.revokeStepKeys(rctx, keys);
  }

  // The task goes to work with the run; a run taken up again after a wake is
  // already running and counts as started. A pause or stop that came first
  // keeps the run and its task where the person put them. Then the run's
  // chat thread.
  void recordStart() {
    if (auto m = d.statuses_.MoveRun(rctx, {.move = domain::RunMove::Start,
                                            .runID = runID,
                                            .taskStatus = "in_progress",
                                            .alreadyThereCounts = true});
        !m) {
      d.logger_->Warn("run start not recorded", {{"error", m.error()}, {"run_id", runID}});
    }
    d.openThread(rctx, run, *task, steps);
  }

  std::shared_ptr<runState> state;

  // The working state, and the earlier work it counts as done (already
  // counted when the steps are taken up from a pause).
  void countEarlierWork() {
    state = parked ? parked->state : std::make_shared<runState>();
    if (!parked) {
      state->steps = steps;
      if (auto prior = d.priorCompletedSteps(rctx, run.PlanID, runID, run.Fresh); prior) {
        for (const auto& a : *prior) {
          state->completed.insert(a.StepID);
          if (a.RunID != runID) d.recordReusedStep(rctx, runID, a.StepID, a);
        }
      }
      if (run.Fresh) {
        d.logger_->Info("running fresh; earlier work will not be reused", {{"run_id", runID}, {"task_id", task->ID}});
      } else {
        for (const auto& [stepID, a] : d.reusableFromEarlierPlans(rctx, task->ID, run.PlanID, state->steps)) {
          if (state->completed.contains(stepID)) continue;
          state->completed.insert(stepID);
          d.recordReusedStep(rctx, runID, stepID, a);
        }
      }
    }
    if (!state->completed.empty()) {
      d.logger_->Info("resuming rather than restarting",
                      {{"run_id", runID}, {"already_done", state->completed.size()}, {"of", state->steps.size()}});
    }
  }

  base::Status result = base::Ok();
  bool parking = false;
  onExit cleanup;

  // Clean-up when the execution returns, in this order: browser sessions,
  // computers, the run registry (its guard, destroyed last).
  void armCleanup() {
    cleanup.f = [this] {
      if (d.browsers_ && !parking) d.browsers_->Close(runID);
      const bool keepForRetry = retainComputers && !result && !ctx.Done();
      // A paused run keeps its computers (run control has suspended them) so
      // that resume wakes them instead of provisioning new ones.
      const bool paused = !ctx.Done() && d.isPaused(base::WithoutCancel(ctx), runID);
      if (keepForRetry) {
        d.logger_->Info("keeping Computers for the next attempt", {{"run_id", runID}, {"error", result.error()}});
      } else if (paused) {
        d.logger_->Info("keeping Computers while the run is paused", {{"run_id", runID}});
      } else {
        auto s = d.store(rctx);
        d.computers_.releaseRun(base::WithoutCancel(ctx), s, runID);
      }
    };
  }

  // How many steps run at once.
  void setConcurrency() {
    const int limit = d.concurrency(rctx, run.Placement);
    d.logger_->Info("step concurrency for this run", {{"run_id", runID}, {"limit", limit}});
    if (!parked) {
      state->errorRoom = std::max<size_t>(state->steps.size(), 1);
      state->slots = limit;
    }
  }

  // The body of a step's thread: it waits for a slot, runs the step and
  // reports into the shared state. It holds copies of what it uses, since
  // it may outlive this execution.
  std::function<void(domain::Step)> stepThread() const {
    return [dp = &d, state = state, rctx = rctx, run = run, task = *task](domain::Step step) {
      {
        std::unique_lock<std::mutex> lock(state->slotMu);
        base::WaitUntil(rctx, state->slotCv, lock, [&] { return state->slots > 0 || rctx.Done(); });
        if (rctx.Done() || state->slots <= 0) {
          state->threads--;
          state->slotCv.notify_all();
          return;
        }
        state->slots--;
      }
      std::string directions;
      {
        std::lock_guard<std::mutex> lock(state->mu);
        directions = state->directions;
      }
      base::Status st = dp->stepFunc_ ? dp->stepFunc_(rctx, run, step, task, directions)
                                      : dp->executeStep(rctx, run, step, task, directions);
      {
        std::lock_guard<std::mutex> lock(state->mu);
        if (!st && base::Is(st.error(), errStepRestarted)) {
          // Not a failure: the step is ready again and starts afresh.
          state->active.erase(step.ID);
        } else if (!st) {
          if (state->errors.size() < state->errorRoom) {
            state->errors.push_back(st.error());
          } else {
            dp->logger_->Warn("step error not queued; run already failing",
                              {{"step_id", step.ID}, {"error", st.error()}});
          }
        } else {
          state->completed.insert(step.ID);
          state->active.erase(step.ID);
        }
      }
      std::lock_guard<std::mutex> lock(state->slotMu);
      state->slots++;
      state->threads--;
      state->ended++;
      state->slotCv.notify_all();
    };
  }

  base::Status parentErr() const { return base::Fail(ctx.Err().value_or(base::ErrCanceled)); }

  // Scheduling passes, until every step is done or the execution ends.
  executionEnd schedule() {
    const auto startStep = stepThread();
    for (;;) {
      uint64_t endedBefore = 0;
      {
        std::lock_guard<std::mutex> lock(state->slotMu);
        endedBefore = state->ended;
      }
      if (everyStepDone()) return std::nullopt;
      if (rctx.Done()) {
        if (d.runStopped(rctx, runID)) {
          d.logger_->Info("run stopped; not starting further steps", {{"run_id", runID}});
          return result = base::Ok();
        }
        return result = parentErr();
      }
      refreshPlan();
      std::vector<domain::Step> ready;
      std::optional<std::string> stuck;
      bool allDone = false;
      if (auto end = atStepBoundary(ready, stuck, allDone)) return end;
      if (allDone) return std::nullopt;
      if (stuck) {
        d.logger_->Error("run cannot go on", {{"run_id", runID}, {"reason", *stuck}});
        d.failRun(base::WithoutCancel(rctx), runID, base::Error(*stuck));
        return result = base::Ok();
      }
      if (!ready.empty()) {
        for (auto& s : ready) {
          {
            std::lock_guard<std::mutex> lock(state->slotMu);
            state->threads++;
          }
          d.go([startStep, s]() mutable { startStep(std::move(s)); });
        }
        continue;
      }
      waitForNextPass(endedBefore);
    }
  }

  // Every step of the current list is done; a completed id that is no
  // longer in the plan does not count.
  bool everyStepDone() {
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->completed.size() < state->steps.size()) return false;
    size_t done = 0;
    for (const auto& s : state->steps) done += state->completed.contains(s.ID) ? 1 : 0;
    return done >= state->steps.size();
  }

  // Steps added to the plan while it runs join the list.
  void refreshPlan() {
    if (auto again = d.planSteps(rctx, run.PlanID); again) {
      std::lock_guard<std::mutex> lock(state->mu);
      if (again->size() != state->steps.size()) {
        d.logger_->Info("plan grew while running",
                        {{"run_id", runID}, {"was", state->steps.size()}, {"now", again->size()}});
      }
      state->steps = std::move(*again);
    }
  }

  // At the step boundary: a failed step, a pause, a stop and new directions
  // are taken in this order, then the steps whose dependencies are done are
  // ready. Nothing runs and nothing can start: either the steps that ended
  // during this pass finished the plan (allDone), or waiting would hold this
  // server's run slot for ever (stuck).
  executionEnd atStepBoundary(std::vector<domain::Step>& ready, std::optional<std::string>& stuck, bool& allDone) {
    std::unique_lock<std::mutex> lock(state->mu);
    base::Error stepErr;
    if (takeError(*state, stepErr)) {
      lock.unlock();
      if (isHold(stepErr) || d.runStopped(rctx, runID)) return result = base::Ok();
      if (ctx.Done()) return result = parentErr();
      d.setTaskStatus(rctx, task->ID, "failed", runID);
      return result = base::Fail(stepErr);
    }
    if (d.isPaused(rctx, runID)) {
      lock.unlock();
      holdAtPause();
      return result = base::Ok();
    }
    if (d.hasStopDirective(rctx, runID)) {
      lock.unlock();
      d.applyStop(rctx, run, *task);
      return result = base::Ok();
    }
    auto claimed = d.claimDirectives(rctx, runID);
    if (!claimed.empty()) {
      if (std::string block = d.directiveContext(claimed); !block.empty()) {
        state->directions += block;
        d.logger_->Info("chat directives applied at step boundary", {{"run_id", runID}, {"count", claimed.size()}});
      }
    }
    for (const auto& s : state->steps) {
      if (state->completed.contains(s.ID) || state->active.contains(s.ID)) continue;
      bool ok = std::all_of(s.DependsOn.begin(), s.DependsOn.end(),
                            [&](const std::string& dep) { return state->completed.contains(dep); });
      if (!ok) continue;
      state->active.insert(s.ID);
      ready.push_back(s);
    }
    if (ready.empty() && state->active.empty()) {
      allDone = std::all_of(state->steps.begin(), state->steps.end(),
                            [&](const domain::Step& s) { return state->completed.contains(s.ID); });
      if (!allDone) stuck = stuckReason(state->steps, state->completed);
    }
    return std::nullopt;
  }

  // A paused run holds at the step boundary. Steps still running are frozen
  // with their computers; ending them here would throw their work away. They
  // stay, and the execution after the resume takes them up; this one frees
  // the work loop.
  void holdAtPause() {
    d.logger_->Info("run paused; holding at step boundary", {{"run_id", runID}});
    bool running = false;
    {
      std::lock_guard<std::mutex> slots(state->slotMu);
      running = state->threads > 0;
    }
    if (!running) return;
    parking = true;
    {
      std::lock_guard<std::mutex> p(d.parkedMu_);
      d.parked_[runID] = std::make_shared<Dispatcher::parkedRun>(Dispatcher::parkedRun{rctx, tr.cancel, state});
    }
    untrack.f = [&dp = d, id = runID] {
      std::lock_guard<std::mutex> l(dp.runningMu_);
      dp.running_.erase(id);
    };
  }

  // The next pass comes when a step ends (its successors may start, its
  // error fail the run) or after the pass interval, which catches pauses,
  // stops, directions and steps added to the plan.
  void waitForNextPass(uint64_t endedBefore) {
    auto wake = rctx.OnDone([st = state] {
      std::lock_guard<std::mutex> g(st->slotMu);
      st->slotCv.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->slotMu);
    state->slotCv.wait_for(lock, d.timing_.Pass, [&] { return state->ended != endedBefore || rctx.Done(); });
  }

  // Every step is done: once their threads have ended, the run fails with a
  // step's error or completes, unless it was stopped or the server is ending.
  base::Status finish() {
    {
      std::unique_lock<std::mutex> lock(state->slotMu);
      state->slotCv.wait(lock, [&] { return state->threads == 0; });
    }
    if (d.runStopped(rctx, runID)) {
      d.logger_->Info("run stopped; not recording it as finished", {{"run_id", runID}});
      return result = base::Ok();
    }
    if (ctx.Done()) return result = parentErr();
    {
      std::unique_lock<std::mutex> lock(state->mu);
      base::Error stepErr;
      if (takeError(*state, stepErr)) {
        lock.unlock();
        if (isHold(stepErr)) return result = base::Ok();
        d.setTaskStatus(rctx, task->ID, "failed", runID);
        d.writeTaskSummary(base::WithoutCancel(rctx), "failed", run, *task);
        return result = base::Fail(stepErr);
      }
    }
    d.writeTaskSummary(rctx, "completed", run, *task);
    // The run completes and its task goes to review in one move; a stop that
    // came first wins, and then neither changes nor is announced.
    auto m = d.statuses_.MoveRun(rctx, {.move = domain::RunMove::Complete, .runID = runID, .taskStatus = "review"});
    if (!m) return result = base::Fail(m.error());
    if (m->moved) {
      d.notifyRunFinished(rctx, runID, "completed", "", *task);
    } else {
      d.logger_->Info("run ended elsewhere; not recorded as completed", {{"run_id", runID}, {"status", m->found}});
    }
    return result = base::Ok();
  }
};

base::Status Dispatcher::executeRun(const base::Context& ctx, const std::string& runID, bool retainComputers) {
  runExecution e(*this, ctx, runID, retainComputers);
  if (auto end = e.loadRun()) return *end;
  takeOverComputers(ctx, runID);
  e.trackRun();
  if (auto end = e.loadPlan()) return *end;
  e.closeSupersededAttempts();
  e.recordStart();
  e.countEarlierWork();
  e.armCleanup();
  e.setConcurrency();
  if (auto end = e.schedule()) return *end;
  return e.finish();
}

}  // namespace murvo::dispatch
