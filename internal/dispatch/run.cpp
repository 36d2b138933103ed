// Run execution: one leased run from its start to its end. Steps start as
// their dependencies complete, each in a thread of its own, at most the
// run's concurrency at a time; between passes the run notices failed steps,
// holds, pauses, stops and new directions.
#include <deque>
#include <set>

#include <fmt/ranges.h>

#include "internal/computeruse/computeruse.hpp"
#include "internal/dispatch/dispatcher.hpp"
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

base::Status Dispatcher::executeRun(const base::Context& ctx, const std::string& runID, bool retainComputers) {
  // Start.
  auto got = db_->Get<domain::Run>(ctx, {runID});
  if (!got) return base::Fail(got.error());
  if (!*got) return base::Failf("run {}: record not found", runID);
  domain::Run run = std::move(**got);
  if (run.Status == "paused") {
    logger_->Info("run is paused; not starting", {{"run_id", runID}});
    return base::Ok();
  }
  if (run.Status == "cancelled") {
    logger_->Info("run was stopped; not starting", {{"run_id", runID}});
    // A run stopped while paused may still hold the computers it kept.
    if (computers_.holdsRun(runID)) ReleaseRun(runID);
    return base::Ok();
  }
  takeOverComputers(ctx, runID);

  // A run paused mid-step left its steps running, frozen in their suspended
  // computers: they go on where they were, and this execution takes them up
  // rather than starting those steps again.
  std::shared_ptr<parkedRun> parked;
  {
    std::lock_guard<std::mutex> lock(parkedMu_);
    if (auto it = parked_.find(runID); it != parked_.end()) {
      if (!it->second->ctx.Done()) parked = it->second;
      parked_.erase(it);
    }
  }
  tracked tr;
  if (parked) {
    logger_->Info("taking up the steps left running at the pause", {{"run_id", runID}});
    {
      std::lock_guard<std::mutex> lock(runningMu_);
      running_[runID] = parked->cancel;
    }
    tr = {parked->ctx,
          [this, runID, cancel = parked->cancel] {
            {
              std::lock_guard<std::mutex> lock(runningMu_);
              running_.erase(runID);
            }
            cancel(std::nullopt);
          },
          parked->cancel};
  } else {
    tr = trackRun(ctx, runID);
  }
  const base::Context& rctx = tr.ctx;
  struct untrackGuard {
    std::function<void()> f;
    ~untrackGuard() {
      if (f) f();
    }
  } untrack{tr.untrack};

  auto plan = db_->Get<domain::Plan>(rctx, {run.PlanID});
  if (!plan) return base::Fail(plan.error());
  if (!*plan) return base::Failf("plan {}: record not found", run.PlanID);
  auto taskGot = db_->Get<domain::Task>(rctx, {run.TaskID});
  if (!taskGot) return base::Fail(taskGot.error());
  if (!*taskGot) return base::Failf("task {}: record not found", run.TaskID);
  const domain::Task task = **taskGot;
  auto steps = planSteps(rctx, run.PlanID);
  if (!steps) return base::Fail(steps.error());

  // Attempts left running by an earlier start of this run are over (but not
  // those of the steps taken up from a pause, which are still running).
  if (!parked) {
    base::Time now = base::Time::Now();
    const auto keys = attemptKeys(rctx, "WHERE run_id = ? AND status = ?", {runID, "running"});
    auto n = statuses_.MoveStepRuns(rctx, domain::StepMove::Supersede, "failed",
                                    {{"error", "superseded: this run was started again"}, {"ended_at", now},
                                     {"updated_at", now}},
                                    "AND run_id = ?", {runID});
    if (!n) logger_->Warn("superseded step attempts not closed", {{"error", n.error()}, {"run_id", runID}});
    if (n && *n > 0) logger_->Info("closed superseded step attempts", {{"run_id", runID}, {"count", *n}});
    revokeStepKeys(rctx, keys);
  }
  // The task goes to work with the run; a run taken up again after a wake is
  // already running and counts as started. A pause or stop that came first
  // keeps the run and its task where the person put them.
  if (auto m = statuses_.MoveRun(rctx, {.move = domain::RunMove::Start,
                                        .runID = runID,
                                        .taskStatus = "in_progress",
                                        .alreadyThereCounts = true});
      !m) {
    logger_->Warn("run start not recorded", {{"error", m.error()}, {"run_id", runID}});
  }
  openThread(rctx, run, task, *steps);

  auto state = parked ? parked->state : std::make_shared<runState>();
  if (!parked) state->steps = *steps;

  // Earlier work (already counted when the steps are taken up from a pause).
  if (!parked) {
    if (auto prior = priorCompletedSteps(rctx, run.PlanID, runID, run.Fresh); prior) {
      for (const auto& a : *prior) {
        state->completed.insert(a.StepID);
        if (a.RunID != runID) recordReusedStep(rctx, runID, a.StepID, a);
      }
    }
    if (run.Fresh) {
      logger_->Info("running fresh; earlier work will not be reused", {{"run_id", runID}, {"task_id", task.ID}});
    } else {
      for (const auto& [stepID, a] : reusableFromEarlierPlans(rctx, task.ID, run.PlanID, state->steps)) {
        if (state->completed.contains(stepID)) continue;
        state->completed.insert(stepID);
        recordReusedStep(rctx, runID, stepID, a);
      }
    }
  }
  if (!state->completed.empty()) {
    logger_->Info("resuming rather than restarting",
                  {{"run_id", runID}, {"already_done", state->completed.size()}, {"of", state->steps.size()}});
  }

  // Clean-up when the execution returns, in this order: browser sessions,
  // computers, the run registry (the guard above, destroyed last).
  base::Status result = base::Ok();
  bool parking = false;
  struct cleanupGuard {
    std::function<void()> f;
    ~cleanupGuard() { f(); }
  } cleanup{[&] {
    if (browsers_ && !parking) browsers_->Close(runID);
    const bool keepForRetry = retainComputers && !result && !ctx.Done();
    // A paused run keeps its computers (run control has suspended them) so
    // that resume wakes them instead of provisioning new ones.
    const bool paused = !ctx.Done() && isPaused(base::WithoutCancel(ctx), runID);
    if (keepForRetry) {
      logger_->Info("keeping Computers for the next attempt", {{"run_id", runID}, {"error", result.error()}});
    } else if (paused) {
      logger_->Info("keeping Computers while the run is paused", {{"run_id", runID}});
    } else {
      auto s = store(rctx);
      computers_.releaseRun(base::WithoutCancel(ctx), s, runID);
    }
  }};

  const int limit = concurrency(rctx, run.Placement);
  logger_->Info("step concurrency for this run", {{"run_id", runID}, {"limit", limit}});
  if (!parked) {
    state->errorRoom = std::max<size_t>(state->steps.size(), 1);
    state->slots = limit;
  }

  auto stepThread = [this, state, rctx, run, task](domain::Step step) {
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
    base::Status st = stepFunc_ ? stepFunc_(rctx, run, step, task, directions)
                                : executeStep(rctx, run, step, task, directions);
    {
      std::lock_guard<std::mutex> lock(state->mu);
      if (!st && base::Is(st.error(), errStepRestarted)) {
        // Not a failure: the step is ready again and starts afresh.
        state->active.erase(step.ID);
      } else if (!st) {
        if (state->errors.size() < state->errorRoom) {
          state->errors.push_back(st.error());
        } else {
          logger_->Warn("step error not queued; run already failing", {{"step_id", step.ID}, {"error", st.error()}});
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

  auto parentErr = [&ctx]() { return base::Fail(ctx.Err().value_or(base::ErrCanceled)); };

  // Scheduling passes.
  for (;;) {
    uint64_t endedBefore = 0;
    {
      std::lock_guard<std::mutex> lock(state->slotMu);
      endedBefore = state->ended;
    }
    {
      std::lock_guard<std::mutex> lock(state->mu);
      if (state->completed.size() >= state->steps.size()) {
        // Every step of the current list is done; a completed id that is no
        // longer in the plan does not count.
        size_t done = 0;
        for (const auto& s : state->steps) done += state->completed.contains(s.ID) ? 1 : 0;
        if (done >= state->steps.size()) break;
      }
    }
    if (rctx.Done()) {
      if (runStopped(rctx, runID)) {
        logger_->Info("run stopped; not starting further steps", {{"run_id", runID}});
        return result = base::Ok();
      }
      return result = parentErr();
    }
    if (auto again = planSteps(rctx, run.PlanID); again) {
      std::lock_guard<std::mutex> lock(state->mu);
      if (again->size() != state->steps.size()) {
        logger_->Info("plan grew while running",
                      {{"run_id", runID}, {"was", state->steps.size()}, {"now", again->size()}});
      }
      state->steps = std::move(*again);
    }

    std::vector<domain::Step> ready;
    std::optional<std::string> stuck;
    bool allDone = false;
    {
      std::unique_lock<std::mutex> lock(state->mu);
      base::Error stepErr;
      if (takeError(*state, stepErr)) {
        lock.unlock();
        if (isHold(stepErr) || runStopped(rctx, runID)) return result = base::Ok();
        if (ctx.Done()) return result = parentErr();
        setTaskStatus(rctx, task.ID, "failed", runID);
        return result = base::Fail(stepErr);
      }
      if (isPaused(rctx, runID)) {
        lock.unlock();
        logger_->Info("run paused; holding at step boundary", {{"run_id", runID}});
        // Steps still running are frozen with their computers; ending them
        // here would throw their work away. They stay, and the execution
        // after the resume takes them up; this one frees the work loop.
        bool running = false;
        {
          std::lock_guard<std::mutex> slots(state->slotMu);
          running = state->threads > 0;
        }
        if (running) {
          parking = true;
          {
            std::lock_guard<std::mutex> p(parkedMu_);
            parked_[runID] = std::make_shared<parkedRun>(parkedRun{rctx, tr.cancel, state});
          }
          untrack.f = [this, runID] {
            std::lock_guard<std::mutex> l(runningMu_);
            running_.erase(runID);
          };
        }
        return result = base::Ok();
      }
      if (hasStopDirective(rctx, runID)) {
        lock.unlock();
        applyStop(rctx, run, task);
        return result = base::Ok();
      }
      auto claimed = claimDirectives(rctx, runID);
      if (!claimed.empty()) {
        if (std::string block = directiveContext(claimed); !block.empty()) {
          state->directions += block;
          logger_->Info("chat directives applied at step boundary",
                        {{"run_id", runID}, {"count", claimed.size()}});
        }
      }
      for (const auto& s : state->steps) {
        if (state->completed.contains(s.ID) || state->active.contains(s.ID)) continue;
        bool ok = std::all_of(s.DependsOn.begin(), s.DependsOn.end(),
                              [&](const std::string& d) { return state->completed.contains(d); });
        if (!ok) continue;
        state->active.insert(s.ID);
        ready.push_back(s);
      }
      // Nothing runs and nothing can start: either the steps that ended
      // during this pass finished the plan, or waiting would hold this
      // server's run slot for ever.
      if (ready.empty() && state->active.empty()) {
        allDone = std::all_of(state->steps.begin(), state->steps.end(),
                              [&](const domain::Step& s) { return state->completed.contains(s.ID); });
        if (!allDone) stuck = stuckReason(state->steps, state->completed);
      }
    }
    if (allDone) break;
    if (stuck) {
      logger_->Error("run cannot go on", {{"run_id", runID}, {"reason", *stuck}});
      failRun(base::WithoutCancel(rctx), runID, base::Error(*stuck));
      return result = base::Ok();
    }
    if (!ready.empty()) {
      for (auto& s : ready) {
        {
          std::lock_guard<std::mutex> lock(state->slotMu);
          state->threads++;
        }
        go([stepThread, s]() mutable { stepThread(std::move(s)); });
      }
      continue;
    }
    // The next pass comes when a step ends (its successors may start, its
    // error fail the run) or after the pass interval, which catches pauses,
    // stops, directions and steps added to the plan.
    {
      auto wake = rctx.OnDone([state] {
        std::lock_guard<std::mutex> g(state->slotMu);
        state->slotCv.notify_all();
      });
      std::unique_lock<std::mutex> lock(state->slotMu);
      state->slotCv.wait_for(lock, timing_.Pass, [&] { return state->ended != endedBefore || rctx.Done(); });
    }
  }

  // End: every step is done.
  {
    std::unique_lock<std::mutex> lock(state->slotMu);
    state->slotCv.wait(lock, [&] { return state->threads == 0; });
  }
  if (runStopped(rctx, runID)) {
    logger_->Info("run stopped; not recording it as finished", {{"run_id", runID}});
    return result = base::Ok();
  }
  if (ctx.Done()) return result = parentErr();
  {
    std::unique_lock<std::mutex> lock(state->mu);
    base::Error stepErr;
    if (takeError(*state, stepErr)) {
      lock.unlock();
      if (isHold(stepErr)) return result = base::Ok();
      setTaskStatus(rctx, task.ID, "failed", runID);
      writeTaskSummary(base::WithoutCancel(rctx), "failed", run, task);
      return result = base::Fail(stepErr);
    }
  }
  writeTaskSummary(rctx, "completed", run, task);
  // The run completes and its task goes to review in one move; a stop that
  // came first wins, and then neither changes nor is announced.
  auto m = statuses_.MoveRun(rctx, {.move = domain::RunMove::Complete, .runID = runID, .taskStatus = "review"});
  if (!m) return result = base::Fail(m.error());
  if (m->moved) {
    notifyRunFinished(rctx, runID, "completed", "", task);
  } else {
    logger_->Info("run ended elsewhere; not recorded as completed", {{"run_id", runID}, {"status", m->found}});
  }
  return result = base::Ok();
}

}  // namespace murvo::dispatch
