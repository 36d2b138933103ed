#include "internal/handlers/run_control.hpp"

#include <algorithm>
#include <map>

#include "internal/computeruse/computeruse.hpp"
#include "internal/handlers/api.hpp"
#include "internal/handlers/store_errors.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/random.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

namespace {

fleet::ComputerRef refOf(const domain::Computer& c) {
  return {.ID = c.ID,
          .Provider = c.Provider,
          .ExternalID = c.ExternalID,
          .HostID = c.HostID,
          .HostAddr = c.HostAddr,
          .Container = c.Container,
          .Class = c.Class};
}

constexpr std::string_view kRunInOrg = "WHERE id = ? AND task_id IN (SELECT id FROM tasks WHERE org_id = ?)";

}  // namespace

RunControlHandler::RunControlHandler(RunControlDeps deps) : d_(std::move(deps)) {
  if (!d_.log) d_.log = logger::Discard();
}

base::Time RunControlHandler::now() const { return d_.now ? d_.now() : base::Time::Now(); }

void RunControlHandler::RegisterRoutes(web::Router& r) {
  r.Post("/runs/pause-all", inOrg([this](web::Ctx& c) { PauseAll(c); }));
  r.Post("/runs/resume-all", inOrg([this](web::Ctx& c) { ResumeAll(c); }));
  r.Post("/runs/:id/pause", inOrg(toWorker(d_.db, d_.cloud, runByID, runPath("pause"), proxyReply)),
         inOrg([this](web::Ctx& c) { PauseOne(c); }));
  r.Post("/runs/:id/resume", inOrg(toWorker(d_.db, d_.cloud, runByID, runPath("resume"), proxyReply)),
         inOrg([this](web::Ctx& c) { ResumeOne(c); }));
}

void RunControlHandler::RegisterWorkerRoutes(web::Router& r) {
  r.Post("/runs/:id/pause", inOrg([this](web::Ctx& c) { PauseOne(c); }));
  r.Post("/runs/:id/resume", inOrg([this](web::Ctx& c) { ResumeOne(c); }));
}

fleet::ProviderPtr RunControlHandler::providerFor(const domain::Computer& c) const {
  if (!d_.providers) {
    d_.log->Warn("no compute providers in this server", {{"computer_id", c.ID}});
    return nullptr;
  }
  auto p = d_.providers->Get(c.Provider);
  if (!p) {
    d_.log->Warn("computer's provider is not in this server",
                 {{"error", p.error()}, {"computer_id", c.ID}, {"provider", c.Provider}});
    return nullptr;
  }
  return *p;
}

void RunControlHandler::recordStatus(const base::Context& ctx, const domain::Run& run, const std::string& status) const {
  if (!d_.record) return;
  auto task = d_.db->Get<domain::Task>(ctx, {run.TaskID});
  if (!task || !*task) return;
  nlohmann::json p = {
      {"run_id", run.ID}, {"task_id", (*task)->ID}, {"task_title", (*task)->Title}, {"status", status}};
  d_.record(events::Event{.ID = base::NewUUID(),
                          .Type = "run.status",
                          .OrgID = (*task)->OrgID,
                          .TS = base::Time::Now(),
                          .Payload = p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

base::Result<domain::Moved> RunControlHandler::pause(const base::Context& ctx, const domain::Run& run) const {
  // The event is recorded below, after the computers are suspended.
  domain::StatusStore statuses(d_.db, nullptr);
  auto m = statuses.MoveRun(ctx, {.move = domain::RunMove::Pause, .runID = run.ID, .announceRun = false});
  if (!m || !m->moved) return m;
  auto computers = d_.db->Select<domain::Computer>(
      ctx, "WHERE status = 'active' AND id IN (SELECT computer_id FROM step_runs WHERE run_id = ?)", {run.ID});
  for (const auto& c : computers ? *computers : std::vector<domain::Computer>{}) {
    auto p = providerFor(c);
    if (!p) continue;
    if (auto st = p->Suspend(ctx, refOf(c)); !st) {
      d_.log->Warn("computer not suspended", {{"error", st.error()}, {"computer_id", c.ID}});
      continue;
    }
    if (auto st = computeruse::Transition(ctx, *d_.db, c.ID, "suspended", now()); !st) {
      d_.log->Warn("computer suspension not recorded", {{"error", st.error()}, {"computer_id", c.ID}});
    }
  }
  // After the suspensions, so that the entry carries the computers' states.
  recordStatus(ctx, run, "paused");
  return m;
}

bool RunControlHandler::keyUsable(const base::Context& ctx, const domain::StepRun& sr) const {
  if (!d_.keys || !sr.KeyID || sr.KeyID->empty()) return false;
  if (sr.KeyExpiresAt && sr.KeyExpiresAt->Before(now())) return false;
  auto st = d_.keys->Status(ctx, *sr.KeyID);
  if (!st) {
    d_.log->Warn("key status unavailable; restarting step with a fresh key",
                 {{"error", st.error()}, {"step_run_id", sr.ID}});
    return false;
  }
  if (st->Usable) return true;
  d_.log->Info("step key no longer usable; restarting with a fresh key", {{"step_run_id", sr.ID}, {"reason", st->Reason}});
  return false;
}

void RunControlHandler::wake(const base::Context& ctx, const std::string& computerID) const {
  auto c = d_.db->Get<domain::Computer>(ctx, {computerID});
  if (!c || !*c) return;
  auto p = providerFor(**c);
  if (!p) return;
  if (auto st = p->Resume(ctx, refOf(**c)); !st) {
    d_.log->Warn("computer not resumed", {{"error", st.error()}, {"computer_id", (*c)->ID}});
    return;
  }
  if (auto st = computeruse::Transition(ctx, *d_.db, (*c)->ID, "active", now()); !st) {
    d_.log->Warn("computer resume not recorded", {{"error", st.error()}, {"computer_id", (*c)->ID}});
  }
}

void RunControlHandler::restartSteps(const base::Context& ctx, const std::string& runID,
                                     const std::string& computerID,
                                     const std::vector<domain::StepRun>& running) const {
  // The attempts are set back before their computer goes: a runner that ends
  // with its computer must read that its step was restarted, not fail it.
  domain::StatusStore statuses(d_.db, nullptr);
  for (const auto& sr : running) {
    auto m = statuses.MoveStepRun(ctx, domain::StepMove::Restart, sr.ID, "pending",
                                  {{"key_id", nullptr}, {"key_expires_at", nullptr}, {"computer_id", ""}});
    if (!m) d_.log->Warn("step attempt not set back", {{"error", m.error()}, {"step_run_id", sr.ID}});
  }
  auto c = d_.db->Get<domain::Computer>(ctx, {computerID});
  if (!c || !*c) return;
  if (auto p = providerFor(**c)) {
    if (auto st = p->Terminate(ctx, refOf(**c)); !st) {
      d_.log->Warn("computer not terminated", {{"error", st.error()}, {"computer_id", (*c)->ID}});
    }
  }
  if (auto st = computeruse::Transition(ctx, *d_.db, (*c)->ID, "terminated", now()); !st) {
    d_.log->Warn("computer termination not recorded", {{"error", st.error()}, {"computer_id", (*c)->ID}});
  }
  if (d_.dropLease) d_.dropLease(runID, (*c)->ID);
}

base::Result<domain::Moved> RunControlHandler::resume(const base::Context& ctx, const domain::Run& run) const {
  // The move first: a stop, a cancel or the run's end that came before it
  // leaves this resume nothing to act on, so no computer is woken for a run
  // that has finished.
  domain::StatusStore statuses(d_.db, nullptr);
  auto m = statuses.MoveRun(ctx, {.move = domain::RunMove::Wake, .runID = run.ID, .announceRun = false});
  if (!m || !m->moved) return m;
  auto steps = d_.db->Select<domain::StepRun>(
      ctx, "WHERE run_id = ? AND computer_id IN (SELECT id FROM computers WHERE status = 'suspended') ORDER BY created_at, id",
      {run.ID});
  if (steps) {
    // One decision per suspended computer, made by the attempts still running
    // on it: an attempt that has ended gave its key back when it ended, and
    // its row is the record of what it did, so it neither decides nor is
    // rewritten. The computer wakes when every running attempt can still use
    // its key (also when none runs: the run's next step takes it up);
    // otherwise those attempts start afresh on a new computer.
    std::vector<std::string> order;
    std::map<std::string, std::vector<domain::StepRun>> running;
    for (const auto& sr : *steps) {
      if (std::find(order.begin(), order.end(), sr.ComputerID) == order.end()) order.push_back(sr.ComputerID);
      if (sr.Status == "running") running[sr.ComputerID].push_back(sr);
    }
    for (const auto& id : order) {
      const auto& live = running[id];
      if (std::all_of(live.begin(), live.end(), [&](const domain::StepRun& sr) { return keyUsable(ctx, sr); })) {
        wake(ctx, id);
      } else {
        restartSteps(ctx, run.ID, id, live);
      }
    }
  }
  recordStatus(ctx, run, "running");
  base::Status queued = d_.queue ? d_.queue->Enqueue(ctx, "run", {{"run_id", run.ID}})
                                 : base::Status(base::Fail(base::Error("no queue")));
  // A stop that landed while the computers were woken found them still
  // suspended and may have let go of them before they woke: they go now.
  if (auto now = d_.db->ScanValue<std::string>(ctx, "SELECT status FROM runs WHERE id = ?", {run.ID});
      now && *now && **now == "cancelled" && d_.releaseRun) {
    d_.releaseRun(run.ID, false);
  }
  if (!queued) return std::unexpected(queued.error());
  return m;
}

void RunControlHandler::PauseOne(web::Ctx& c) {
  auto run = foundOrAnswer(
      c, d_.db->SelectOne<domain::Run>(c.Context(), kRunInOrg, {c.Params("id"), middleware::GetActiveOrgID(c)}),
      "run not found", {{"run_id", c.Params("id")}}, d_.log.get());
  if (!run) return;
  // A finished run stays finished: pausing it and resuming would run it again.
  const auto& active = activeRunStatuses();
  if (std::find(active.begin(), active.end(), run->Status) == active.end()) {
    c.Status(409).JSON({{"error", "only a run in progress can be paused"}, {"status", run->Status}});
    return;
  }
  auto m = pause(c.Context(), *run);
  if (!m) {
    answerStoreError(c, m.error(), "run not found", {{"run_id", run->ID}}, d_.log.get());
    return;
  }
  if (!m->moved) {
    // The run ended (or was stopped) between the read and the write.
    c.Status(409).JSON({{"error", "only a run in progress can be paused"}, {"status", m->found}});
    return;
  }
  c.JSON({{"id", run->ID}, {"status", "paused"}});
}

void RunControlHandler::ResumeOne(web::Ctx& c) {
  auto run = foundOrAnswer(
      c, d_.db->SelectOne<domain::Run>(c.Context(), kRunInOrg, {c.Params("id"), middleware::GetActiveOrgID(c)}),
      "run not found", {{"run_id", c.Params("id")}}, d_.log.get());
  if (!run) return;
  if (run->Status != "paused") {
    c.Status(409).JSON({{"error", "only a paused run can be resumed"}, {"status", run->Status}});
    return;
  }
  auto m = resume(c.Context(), *run);
  if (!m) {
    answerStoreError(c, m.error(), "run not found", {{"run_id", run->ID}}, d_.log.get());
    return;
  }
  if (!m->moved) {
    c.Status(409).JSON({{"error", "only a paused run can be resumed"}, {"status", m->found}});
    return;
  }
  c.JSON({{"id", run->ID}, {"status", "running"}});
}

void RunControlHandler::PauseAll(web::Ctx& c) {
  auto runs = d_.db->Select<domain::Run>(
      c.Context(),
      "WHERE status IN ('pending', 'running', 'planning') AND task_id IN (SELECT id FROM tasks WHERE org_id = ?)",
      {middleware::GetActiveOrgID(c)});
  if (!runs) {
    c.Status(500).JSON({{"error", "failed to list runs"}});
    return;
  }
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& r : *runs) {
    // A cloud run is the worker's to pause.
    if (auto [sent, st] = forwardBulk(c, d_.cloud.get(), "pause", r); sent) {
      if (!st) {
        d_.log->Warn("cloud run not paused", {{"error", st.error()}, {"run_id", r.ID}});
        continue;
      }
      ids.push_back(r.ID);
      continue;
    }
    auto m = pause(c.Context(), r);
    if (!m) {
      d_.log->Warn("run not paused", {{"error", m.error()}, {"run_id", r.ID}});
      continue;
    }
    if (m->moved) ids.push_back(r.ID);
  }
  c.JSON({{"paused", ids}, {"count", ids.size()}});
}

void RunControlHandler::ResumeAll(web::Ctx& c) {
  auto runs = d_.db->Select<domain::Run>(
      c.Context(), "WHERE status = 'paused' AND task_id IN (SELECT id FROM tasks WHERE org_id = ?)",
      {middleware::GetActiveOrgID(c)});
  if (!runs) {
    c.Status(500).JSON({{"error", "failed to list runs"}});
    return;
  }
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& r : *runs) {
    // A cloud run is the worker's to resume.
    if (auto [sent, st] = forwardBulk(c, d_.cloud.get(), "resume", r); sent) {
      if (!st) {
        d_.log->Warn("cloud run not resumed", {{"error", st.error()}, {"run_id", r.ID}});
        continue;
      }
      ids.push_back(r.ID);
      continue;
    }
    auto m = resume(c.Context(), r);
    if (!m) {
      d_.log->Warn("run not resumed", {{"error", m.error()}, {"run_id", r.ID}});
      continue;
    }
    if (m->moved) ids.push_back(r.ID);
  }
  c.JSON({{"resumed", ids}, {"count", ids.size()}});
}

}  // namespace murvo::handlers
