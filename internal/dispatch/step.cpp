// One attempt of one step: checks the run may spend and reach the cloud,
// records the attempt, gets it a computer, an agent, credentials, its skills
// and the checkpoint of a held earlier attempt, runs the step runner on the
// computer, records what the runner reports, and ends the attempt as
// completed, blocked (the run is on hold) or failed.
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "internal/dispatch/credentials.hpp"
#include "internal/dispatch/dispatcher.hpp"
#include "internal/domain/vocabulary.hpp"
#include "internal/drive/drive.hpp"
#include "internal/integrations/vask/vask.hpp"
#include "internal/passport/scopes.hpp"
#include "internal/roster/roster.hpp"
#include "internal/runnerctl/runnerctl.hpp"
#include "internal/skills/stage.hpp"
#include "internal/skills/store.hpp"
#include "internal/stepfail/stepfail.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/middleware/step_token.hpp"

namespace murvo::dispatch {

using ojson = nlohmann::ordered_json;

namespace {

std::string classOf(std::string_view c) {
  std::string s(base::TrimSpace(c));
  return s == "gpu" ? "heavy" : s;
}

// Actions that run when the attempt returns, on every way out, in this order
// (each armed at its point of the preparation; the directive poller, armed
// last, is stopped before them).
struct exitActions {
  std::function<void()> revoke, ticker, endTime;
  ~exitActions() {
    for (auto* f : {&revoke, &ticker, &endTime}) {
      if (*f) (*f)();
    }
  }
};

// The keys every step's started, failed and completed event opens with, in
// the order they are sent.
ojson stepEventHead(const domain::Step& step, const domain::Run& run, const domain::Task& task) {
  ojson p;
  p["step_id"] = step.ID;
  p["run_id"] = run.ID;
  p["task_id"] = task.ID;
  p["task_title"] = task.Title;
  p["title"] = step.Instruction;
  return p;
}

}  // namespace

Dispatcher& Dispatcher::WithGatewayURL(std::string url) {
  std::lock_guard g(gatewayMu_);
  gatewayURL_ = std::move(url);
  return *this;
}

std::string Dispatcher::gatewayURL() const {
  std::lock_guard g(gatewayMu_);
  if (!gatewayURL_.empty()) return gatewayURL_;
  return cfg_ ? cfg_->GatewayURL : "";
}

std::string Dispatcher::agentForStep(const base::Context& ctx, const domain::Step& step) {
  auto plan = db_->Get<domain::Plan>(ctx, {step.PlanID});
  if (!plan || !*plan) return "";
  auto task = db_->Get<domain::Task>(ctx, {(*plan)->TaskID});
  if (!task || !*task) return "";
  if (auto a = roster::AgentForRole(ctx, db_.get(), (*task)->ID, step.Role)) return a->ID;
  if (auto m = roster::ManagerFor(ctx, db_.get(), (*task)->OrgID)) return m->ID;
  return "";
}

std::string Dispatcher::classForStep(const base::Context& ctx, const domain::Step& step) {
  const std::string cls = classOf(step.ComputerClass);
  const std::string role = domain::CanonicalRole(step.Role);
  std::string owned;
  if (std::string id = agentForStep(ctx, step); !id.empty()) {
    auto a = db_->Get<domain::Agent>(ctx, {id});
    if (a && *a && domain::CanonicalRole((*a)->Role) == role) owned = classOf((*a)->ComputerClass);
  }
  if (owned.empty()) {
    std::string def = domain::DefaultComputerClass(role);
    if (def != "base") owned = def;
  }
  if (cls == "heavy") return owned == "desktop" || owned.starts_with("desktop-") ? "desktop-heavy" : "heavy";
  if (!owned.empty()) return owned;
  if (!cls.empty()) return cls;
  return "base";
}

std::string Dispatcher::resumableAttempt(const base::Context& ctx, const domain::Run& run, const std::string& stepID,
                                         const std::string& currentID) {
  std::string sql = "SELECT id FROM step_runs WHERE step_id = ? AND status = ? AND id <> ?";
  orm::Params params{stepID, "blocked", currentID};
  if (run.Fresh) {
    sql += " AND run_id = ?";
    params.emplace_back(run.ID);
  }
  sql += " ORDER BY started_at DESC LIMIT 10";
  auto ids = db_->ScanColumn<std::string>(ctx, sql, params);
  if (!ids) return "";
  for (const auto& id : *ids) {
    auto cp = checkpoints_->LoadCheckpoint(ctx, id);
    if (cp && *cp) return id;
  }
  return "";
}

std::vector<contract::SkillBrief> Dispatcher::stageSkills(const base::Context& ctx, const domain::Agent& agent,
                                                          const std::string& workspace) {
  if (!skills_ || agent.ID.empty() || workspace.empty()) return {};
  auto chosen = skills_->ForAgent(ctx, agent.ID);
  auto autos = skills_->AutoAttached(ctx, agent.OrgID, workspace, chosen);
  chosen.insert(chosen.end(), autos.begin(), autos.end());
  if (chosen.empty()) return {};
  auto staged = skills::Stage(ctx, skills_.get(), workspace, chosen);
  if (!staged) {
    logger_->Warn("skills not staged", {{"agent", agent.ID}, {"error", staged.error()}});
    return {};
  }
  for (const auto& [slug, why] : staged->Skipped) logger_->Warn("skill skipped", {{"skill", slug}, {"reason", why}});
  std::vector<contract::SkillBrief> out;
  for (const auto& s : staged->Skills) out.push_back({.slug = s.Slug, .name = s.Name, .description = s.Description});
  return out;
}

// One attempt of one step, as the steps it goes through in their order. Its
// members are the attempt's state, declared in the order the steps make them,
// so they end in the reverse order: the directive poller first, then the
// exit actions, then the attempt's row.
struct stepAttempt {
  stepAttempt(Dispatcher& d, const base::Context& ctx, const domain::Run& run, const domain::Step& step,
              const domain::Task& task, const std::string& directions)
      : d(d), ctx(ctx), bctx(base::WithoutCancel(ctx)), run(run), step(step), task(task), directions(directions),
        orgID(task.OrgID) {}

  Dispatcher& d;
  const base::Context& ctx;
  // The attempt's row is written with a context that ignores cancellation: a
  // stopped run's attempt must still end with its outcome.
  const base::Context bctx;
  const domain::Run& run;
  const domain::Step& step;
  const domain::Task& task;
  const std::string& directions;
  std::string orgID;

  // The run may spend and reach the cloud.
  base::Status checkRunMayGoOn() {
    if (run.Ceiling > 0 && run.Spent >= run.Ceiling) {
      d.holdForBudget(ctx, run, task, "ceiling");
      return base::Fail(errPausedForBudget);
    }
    if (run.Placement == "cloud") {
      if (auto st = d.checkCloudToken(ctx, orgID, task.CreatedBy); !st) {
        d.holdForCloudToken(ctx, run, task);
        return base::Fail(errPausedForToken);
      }
    }
    return base::Ok();
  }

  base::Time started;
  domain::StepRun sr;
  exitActions atExit;

  // The attempt's row, "running", whose end time is written on every way out.
  base::Status recordAttempt() {
    started = base::Time::Now();
    sr = domain::StepRun{.ID = base::NewUUID(), .RunID = run.ID, .StepID = step.ID, .Status = "running",
                         .StartedAt = started};
    if (auto st = d.db_->Insert(ctx, sr); !st) return st;
    atExit.endTime = [db = d.db_, log = d.logger_, bc = bctx, id = sr.ID] {
      auto n = db->UpdateColumns<domain::StepRun>(bc, {{"ended_at", base::Time::Now()}}, "WHERE id = ?", {id});
      if (!n) log->Warn("step end time not recorded", {{"error", n.error()}, {"step_run_id", id}});
    };
    return base::Ok();
  }

  // True when the server's own stop ended this attempt's context (not a
  // person's stop, a pause or the end of its run).
  bool interruptedByStop() const {
    auto cause = ctx.Cause();
    return ctx.Done() && cause && base::Is(*cause, errServerStopped);
  }

  // An attempt that cannot go on before its runner starts ends "failed" with
  // the reason, so that nothing shows it as still working; one the server's
  // stop cut short reads as interrupted by it.
  base::Status failEarly(const base::Error& err, bool keepText = true) {
    sr.Status = "failed";
    if (keepText) sr.Error = err.What();
    if (interruptedByStop()) sr.Error = errServerStopped.What();
    if (auto m = d.statuses_.MoveStepRun(bctx, domain::StepMove::End, sr.ID, sr.Status, {{"error", sr.Error}}); !m) {
      d.logger_->Warn("step failure not recorded", {{"error", m.error()}, {"step_run_id", sr.ID}});
    }
    return base::Fail(err);
  }

  std::chrono::nanoseconds stepTTL{0};
  std::string secret;
  std::string token;

  // The step token the runner calls the gateway with.
  base::Status issueStepToken() {
    stepTTL = d.cfg_ && d.cfg_->StepTTL.count() > 0 ? d.cfg_->StepTTL
                                                     : std::chrono::nanoseconds(std::chrono::minutes(30));
    secret = d.cfg_ ? d.cfg_->StepTokenSecret : "";
    auto made = middleware::GenerateStepTokenAt(secret, orgID, run.ID, sr.ID, stepTTL, started);
    if (!made) return failEarly(made.error());
    token = *made;
    return base::Ok();
  }

  std::string driveID, drivePath;

  // The folder of the task's drive on this server.
  void locateDrive() {
    const std::string dataDir = d.cfg_ && !d.cfg_->DataDir.empty() ? d.cfg_->DataDir : "./data";
    driveID = task.DriveID.value_or("");
    if (!driveID.empty()) {
      if (auto dr = d.db_->Get<domain::Drive>(ctx, {driveID}); dr && *dr) {
        const auto& row = **dr;
        drivePath = drive::Root(dataDir, row.OrgID, row.Slug.empty() ? row.ID : row.Slug, row.HostPath);
      }
    }
    if (drivePath.empty()) drivePath = drive::Root(dataDir, orgID, driveID, "");
  }

  std::string agentID;
  std::optional<computerStore> cs;
  leasePtr computer;

  // The computer of the step's agent, recorded on the attempt.
  base::Status leaseComputer() {
    agentID = d.agentForStep(ctx, step);
    cs.emplace(d.store(ctx));
    auto lease = d.computers_.acquire(ctx, *cs,
                                      {.RunID = run.ID,
                                       .OrgID = orgID,
                                       .Class = d.classForStep(ctx, step),
                                       .StepRunID = sr.ID,
                                       .AgentID = agentID,
                                       .DriveID = driveID,
                                       .DrivePath = drivePath,
                                       .Scratch = task.Scratch,
                                       .Placement = run.Placement});
    if (!lease) return failEarly(lease.error());
    computer = *lease;
    sr.ComputerID = computer->rowID;
    if (auto n = d.db_->UpdateColumns<domain::StepRun>(ctx, {{"computer_id", sr.ComputerID}}, "WHERE id = ?", {sr.ID});
        !n)
      d.logger_->Warn("step computer not recorded", {{"error", n.error()}, {"step_run_id", sr.ID}});
    return base::Ok();
  }

  domain::Agent agent;

  // The agent, and what the person sees of the start: the events and the
  // start post in the run's thread.
  void announceStart() {
    agent = d.agentMeta(ctx, agentID);
    {
      ojson p = stepEventHead(step, run, task);
      p["role"] = agentID.empty() ? "" : agent.Role;
      if (!agentID.empty()) {
        p["agent_id"] = agentID;
        p["agent_name"] = agent.Name;
      }
      if (d.hub_) d.hub_->Publish(orgID, "step.started", p);
      ojson c;
      c["computer_id"] = computer->rowID;
      c["status"] = "running";
      c["agent_id"] = agentID;
      c["agent_name"] = agent.Name;
      c["run_id"] = run.ID;
      if (d.hub_) d.hub_->Publish(orgID, "computer.status", c);
    }
    if (vask::Enabled(d.vask_.get())) {
      if (std::string channel = d.vaskChannelForRun(ctx, run); !channel.empty()) {
        auto author = roster::AuthorFor(ctx, d.db_.get(), d.vask_.get(), task, step.Role);
        std::string line = author.Self ? "Started working on this step."
                                       : fmt::format("Started working on the {} step.",
                                                     roster::WorkerLabel("", step.Role));
        auto id = d.vask_->PostAs(ctx, channel, author.AgentID, line, run.VaskThreadID, {});
        if (!id) {
          d.logger_->Warn("step start not posted", {{"error", id.error()}, {"step_run_id", sr.ID}});
        } else {
          d.recordChatPost(ctx, task.ID, run.ID, sr.ID, "step_started", *id);
        }
      }
    }
    atExit.ticker = [this, id = sr.ID] { d.spend_.forget(id); };
  }

  contract::StepStart start;

  // The checkpoint of a held attempt, and its calls since then.
  void resumeHeldAttempt() {
    std::string resumeFrom = sr.ID;
    if (std::string held = d.resumableAttempt(ctx, run, step.ID, sr.ID); !held.empty()) {
      d.logger_->Info("resuming step from the attempt that was held", {{"step_run_id", sr.ID}, {"resume_from", held}});
      resumeFrom = held;
    }
    base::Time recoverySince;
    if (auto cp = d.checkpoints_->LoadCheckpoint(ctx, resumeFrom); cp && *cp) {
      start.checkpoint_id = (*cp)->ID;
      start.checkpoint_version = (*cp)->Version;
      start.checkpoint_state = (*cp)->State;
      start.checkpoint_data = (*cp)->DataJSON;
      recoverySince = (*cp)->UpdatedAt;
    }
    if (auto calls = d.checkpoints_->GetUncheckpointedCalls(ctx, resumeFrom, recoverySince); calls) {
      for (auto& c : *calls) {
        if (c.Outcome == "pending") {
          c.Outcome = std::string(contract::kOutcomeUnknown);
          c.ResultJSON = std::string(contract::kPendingCallResult);
          // Not kept: the agent is still told the outcome is unknown, and the
          // next resume reconciles the call again.
          if (auto st = d.checkpoints_->RecordCallEnd(ctx, c.ID, c.Outcome, c.ResultJSON); !st)
            d.logger_->Warn("reconciled call not recorded", {{"error", st.error()}, {"call_id", c.ID}});
        }
        d.logger_->Warn("reconciling uncheckpointed call", {{"tool", c.Tool}});
        start.recovered_calls.push_back({.call_id = c.ID,
                                         .tool = c.Tool,
                                         .raw_args = c.RawArgs,
                                         .outcome = c.Outcome,
                                         .result_json = c.ResultJSON});
      }
    }
  }

  fleet::SessionPtr session;
  std::shared_ptr<runnerctl::Client> client;
  std::shared_ptr<runnerctl::EventChannel> events;

  // A session into the computer, and the runner client over it.
  base::Status openRunnerSession() {
    base::Result<fleet::SessionPtr> opened = base::Failf("provider {} not found", base::Quote(computer->ref.Provider));
    for (const auto& p : d.computers_.providers()) {
      if (p->Name() == computer->ref.Provider) opened = p->Session(ctx, computer->ref);
    }
    if (!opened) return failEarly(base::Wrap(opened.error(), "open session on computer {}", computer->rowID));
    session = *opened;
    client = std::make_shared<runnerctl::Client>(session, computer->rowID);
    events = std::make_shared<runnerctl::EventChannel>();
    return base::Ok();
  }

  // The skills staged in the drive, and the rest of the start record.
  void fillStartRecord() {
    start.skills = d.stageSkills(ctx, agent, drivePath);
    start.step_run_id = sr.ID;
    start.plan_id = step.PlanID;
    start.role = step.Role;
    start.task_title = task.Title;
    start.task_brief = task.Brief;
    start.instruction = step.Instruction + directions;
    start.step_cap = step.StepCap;
    start.model = agent.Model;
    start.agent_name = agent.Name;
    start.agent_description = agent.Description;
    start.agent_instructions = agent.Instructions;
    start.parallel_tools = true;
  }

  std::string creator;
  std::chrono::nanoseconds maxRuntime{0};
  quendel::ClientPtr keys;
  stepCredentials::Options co;
  runnerctl::StepEnv env;

  // The owner as stored now, the attempt's credentials, and what the runner
  // client needs besides the start record.
  void prepareCredentials() {
    auto [who, owner] = d.ownerForRun(ctx, run);
    creator = who;
    orgID = owner;
    maxRuntime = d.cfg_ && d.cfg_->StepMaxRuntime.count() > 0 ? d.cfg_->StepMaxRuntime
                                                               : std::chrono::nanoseconds(std::chrono::hours(2));
    keys = d.keys_ && d.keys_->Enabled() ? d.keys_ : nullptr;
    co = stepCredentials::Options{.db = d.db_,
                                  .keys = keys,
                                  .logger = d.logger_,
                                  .stepRun = sr,
                                  .step = step,
                                  .userID = creator,
                                  .orgID = orgID,
                                  .runID = run.ID,
                                  .checkCloud = d.cloudCheckerFor(run, task),
                                  .secret = secret,
                                  .ttl = stepTTL,
                                  .maxRuntime = maxRuntime,
                                  .startedAt = started,
                                  .token = token,
                                  .tokenExp = started.Add(stepTTL)};
    env = runnerctl::StepEnv{.StepToken = token,
                             .GatewayURL = d.gatewayURL(),
                             .RouterURL = d.cfg_ ? d.cfg_->SmartRouterURL : "",
                             .Browsers = d.browserActions_,
                             .RunID = run.ID,
                             .AgentID = agentID,
                             .DesktopControl = desktop::RegistryPtr(desktop::RegistryPtr(), d.desktopControl_),
                             .BlockedHosts = passport::Integrations().BlockedHosts(ctx, orgID),
                             .Logger = d.logger_};
  }

  std::string mintedID;
  std::shared_ptr<stepCredentials> creds;

  // The model key of the attempt, revoked on every way out.
  base::Status mintModelKey() {
    if (keys) {
      auto minted = keys->MintForStep(ctx, sr, step, creator, orgID, stepTTL);
      if (!minted) return failEarly(base::Wrap(minted.error(), "mint step key"));
      env.QuendelAPIKey = minted->Key;
      co.key = minted->Key;
      co.keyID = minted->ID;
      co.keyExpiry = minted->ExpiresAt;
      mintedID = minted->ID;
      sr.KeyID = minted->ID;
      sr.KeyExpiresAt = minted->ExpiresAt;
      co.stepRun = sr;
      if (auto n = d.db_->UpdateColumns<domain::StepRun>(
              ctx, {{"key_id", minted->ID}, {"key_expires_at", minted->ExpiresAt}}, "WHERE id = ?", {sr.ID});
          !n) {
        d.logger_->Warn("step key not recorded", {{"error", n.error()}, {"step_run_id", sr.ID}});
      }
    }
    creds = std::make_shared<stepCredentials>(std::move(co));
    env.Creds = creds;
    if (keys) {
      atExit.revoke = [log = d.logger_, keys = keys, creds = creds, mintedID = mintedID, bc = bctx] {
        std::string id = creds->currentKeyID();
        if (id.empty()) id = mintedID;
        if (auto st = keys->Revoke(bc, id); !st) {
          log->Warn("step key not revoked", {{"error", st.error()}, {"key_id", id}});
        }
      };
    }
    return base::Ok();
  }

  base::Status runResult = base::Ok();
  std::jthread runner;
  base::CancelPair pollCtx;
  std::jthread poller;
  // Stopped first when the attempt ends, before the exit actions run.
  struct pollerStop {
    stepAttempt* a = nullptr;
    ~pollerStop() {
      if (!a) return;
      a->pollCtx.Cancel();
      if (a->poller.joinable()) a->poller.join();
    }
  } stopPoller;

  // The runner, in a thread of its own with its result in a slot of its own,
  // and the poller that brings new directions to the running step.
  void startRunner() {
    runner = std::jthread([this, c = client, ev = events] { runResult = c->Start(ctx, start, env, ev); });
    pollCtx = base::WithCancel(ctx);
    poller = std::jthread([&dp = d, pc = pollCtx.ctx, c = client, runID = run.ID] {
      while (!pc.WaitFor(dp.timing_.Directives)) {
        for (const auto& dir : dp.claimDirectives(pc, runID)) {
          if (dir.Kind != "direct" || base::TrimSpace(dir.Body).empty()) continue;
          if (auto st = c->SendDirective(pc, {.id = dir.ID, .body = dir.Body}); !st) {
            dp.logger_->Warn("directive not delivered", {{"error", st.error()}, {"directive_id", dir.ID}});
          }
        }
      }
    });
    stopPoller.a = this;
  }

  int64_t tokensIn = 0, tokensOut = 0;
  std::string finalSummary, runnerErr, runnerReason;
  bool runnerGaveUp = false, ceilingHit = false;

  // The event loop: one event at a time, in the order the runner sent them,
  // until the runner ends.
  void followEvents() {
    while (auto ev = events->Recv()) {
      const std::string& type = ev->type;
      if (type == contract::kEventUsage) {
        onUsage(ev->payload);
      } else if (type == contract::kEventTodo) {
        if (auto t = contract::DecodeTodo(ev->payload)) d.recordTodos(ctx, sr.ID, t->items, run, task, step);
      } else if (type == contract::kEventSummary) {
        if (auto s = contract::DecodeSummary(ev->payload)) finalSummary = *s;
      } else if (type == contract::kEventFailed) {
        if (auto f = contract::DecodeFailure(ev->payload)) {
          runnerErr = f->error;
          runnerGaveUp = f->permanent;
          runnerReason = f->reason;
        }
      } else if (type == contract::kEventArtifact) {
        onArtifact(ev->payload);
      } else if (type == contract::kEventCallStart) {
        auto c = contract::DecodeCallStart(ev->payload);
        if (!c) continue;
        domain::CallLedger call{.ID = c->call_id, .StepRunID = sr.ID, .Tool = c->tool, .RawArgs = c->raw_args};
        // Failures of the checkpoint store are not reported: the step goes on,
        // and a resume reconciles what is there.
        (void)d.checkpoints_->RecordCallStart(ctx, call);
      } else if (type == contract::kEventCallEnd) {
        auto c = contract::DecodeCallEnd(ev->payload);
        if (!c) continue;
        (void)d.checkpoints_->RecordCallEnd(ctx, c->call_id, c->outcome, c->result_json);
      } else if (type == contract::kEventCheckpoint) {
        auto c = contract::DecodeCheckpoint(ev->payload);
        if (!c) continue;
        domain::Checkpoint cp{.ID = base::NewUUID(), .StepRunID = sr.ID, .Version = c->version, .State = c->state,
                              .DataJSON = c->data};
        (void)d.checkpoints_->SaveCheckpoint(ctx, cp);
      } else {
        d.logger_->Debug("unhandled step event", {{"type", type}, {"step_run_id", sr.ID}});
      }
    }
    runner.join();
  }

  // Usage: the running totals, the progress shown, and the run's ceiling
  // checked against what every attempt of the run has spent.
  void onUsage(const std::string& payload) {
    auto u = contract::DecodeUsage(payload);
    if (!u) return;
    tokensIn += u->prompt_tokens;
    tokensOut += u->completion_tokens;
    sr.TokensIn = tokensIn;
    sr.TokensOut = tokensOut;
    // The running totals are shown while the step works; a failed write is
    // made good by the next usage and by the attempt's end.
    (void)d.db_->UpdateColumns<domain::StepRun>(ctx, {{"tokens_in", tokensIn}, {"tokens_out", tokensOut}},
                                                "WHERE id = ?", {sr.ID});
    if (d.spend_.due(sr.ID, std::chrono::steady_clock::now())) {
      ojson p;
      p["step_id"] = step.ID;
      p["step_run_id"] = sr.ID;
      p["run_id"] = run.ID;
      p["task_id"] = task.ID;
      p["task_title"] = task.Title;
      p["tokens_in"] = tokensIn;
      p["tokens_out"] = tokensOut;
      if (d.hub_) d.hub_->Publish(orgID, "step.progress", p);
    }
    if (ceilingHit || run.Ceiling <= 0) return;
    int64_t spent = tokensIn + tokensOut;
    auto live = d.db_->ScanValue<int64_t>(
        ctx, "SELECT COALESCE(SUM(tokens_in + tokens_out), 0) FROM step_runs WHERE run_id = ?", {run.ID});
    if (live && *live && **live > spent) spent = **live;
    if (spent >= run.Ceiling) {
      d.logger_->Warn("run ceiling reached mid-step; cancelling",
                      {{"run_id", run.ID}, {"step_run_id", sr.ID}, {"ceiling", run.Ceiling}});
      if (auto st = client->Cancel(ctx, {.reason = "run ceiling reached"}); !st) {
        d.logger_->Warn("cancel failed", {{"error", st.error()}});
      }
      ceilingHit = true;
    }
  }

  // An artifact: a file the agent left in the drive is recorded by its place,
  // any other is stored and recorded by its address.
  void onArtifact(const std::string& payload) {
    auto a = contract::DecodeArtifact(payload);
    if (!a) return;
    if (a->kind == "file" && a->content.empty()) {
      std::string name(base::TrimSpace(a->name));
      while (name.starts_with("./")) name.erase(0, 2);
      domain::Artifact row{.ID = base::NewUUID(), .StepRunID = sr.ID, .Kind = a->kind, .URI = "drive:/" + name,
                           .Bytes = a->bytes};
      (void)d.db_->Insert(ctx, row);  // an artifact's row failing is not reported
    } else if (d.arts_) {
      auto uri = d.arts_->Put(sr.ID, a->name, a->content);
      if (!uri) {
        d.logger_->Warn("artifact not stored", {{"error", uri.error()}, {"step_run_id", sr.ID}, {"name", a->name}});
        return;
      }
      domain::Artifact row{.ID = base::NewUUID(), .StepRunID = sr.ID, .Kind = a->kind, .URI = *uri,
                           .Bytes = static_cast<int64_t>(a->content.size())};
      (void)d.db_->Insert(ctx, row);  // an artifact's row failing is not reported
    }
  }

  // Only a running attempt ends: one that run control set back to "pending"
  // meanwhile keeps that.
  base::Status save() {
    auto m = d.statuses_.MoveStepRun(bctx, domain::StepMove::End, sr.ID, sr.Status,
                                     {{"error", sr.Error},
                                      {"summary_id", sr.SummaryID},
                                      {"tokens_in", sr.TokensIn},
                                      {"tokens_out", sr.TokensOut}});
    if (!m) {
      d.logger_->Warn("step outcome not recorded",
                      {{"error", m.error()}, {"step_run_id", sr.ID}, {"status", sr.Status}});
      return base::Fail(m.error());
    }
    return base::Ok();
  }

  // Stores the attempt's summary; an insert error is logged only. Returns the
  // summary's id.
  std::string storeSummary(const std::string& body) {
    domain::StepSummary summary{
        .ID = base::NewUUID(), .StepRunID = sr.ID, .Body = body, .AuthoredAt = base::Time::Now()};
    if (auto st = d.db_->Insert(bctx, summary); !st)
      d.logger_->Warn("step summary not stored", {{"error", st.error()}, {"step_run_id", sr.ID}});
    return summary.ID;
  }

  // The runner ended with an error: restarted, held (blocked) or failed.
  base::Status endFailed() {
    // Run control set this attempt back to "pending" and terminated its
    // computer while the run was paused (its key had run out): the step
    // starts again in a new attempt, and this one records nothing more.
    if (auto now = d.db_->ScanValue<std::string>(bctx, "SELECT status FROM step_runs WHERE id = ?", {sr.ID});
        now && *now && **now == "pending") {
      d.logger_->Info("step restarted while its run was paused", {{"step_run_id", sr.ID}, {"step_id", step.ID}});
      return base::Fail(errStepRestarted);
    }
    base::Error err = runResult.error();
    if (!runnerErr.empty()) err = base::Error::Wrap(fmt::format("{} ({})", runnerErr, err.What()), err);
    if (runnerGaveUp) err = base::Error::Wrap(errAgentGaveUp.What() + ": " + err.What(), errAgentGaveUp);
    sr.Error = err.What();
    // A runner sends its summary only once its work is done. When the exec
    // still ends in an error after that (the computer removed or stopped in
    // the instant the runner exited, and podman reports that instead of the
    // runner's status), the attempt keeps the outcome of an error, but what
    // the agent reported stays with it.
    if (!finalSummary.empty()) sr.SummaryID = storeSummary(finalSummary);
    err = explainCredentialFailure(err, started, maxRuntime);
    auto block = [&](const std::string& reason) {
      sr.Status = "blocked";
      (void)save();  // logged by save; the hold goes on
      d.holdForBudget(ctx, run, task, reason);
      return base::Fail(errPausedForBudget);
    };
    if (isBudgetExhaustion(base::Fail(err))) return block("step_budget");
    if (ceilingHit) return block("ceiling");
    if (runnerReason == contract::kReasonStepCap) return block("step_cap");
    // The server's stop ended the runner, whatever its last words (a model
    // call cut off by the same stop included): the attempt was interrupted,
    // not failed, and reads as recovery words one a crash ended. The run goes
    // on at the next start, so no failure is announced.
    if (interruptedByStop()) {
      sr.Status = "failed";
      sr.Error = errServerStopped.What();
      (void)save();  // logged by save
      d.logger_->Info("step interrupted by the server's stop", {{"run_id", run.ID}, {"step_run_id", sr.ID}});
      return base::Fail(errServerStopped);
    }
    if (runnerReason == contract::kReasonLLM && !d.runStopped(bctx, run.ID)) {
      sr.Status = "blocked";
      (void)save();  // logged by save; the outcome stands
      return base::Fail(base::Error::Wrap(errStepLLM.What() + ": " + err.What(), errStepLLM));
    }
    sr.Status = "failed";
    (void)save();  // logged by save; the outcome stands
    ojson p = stepEventHead(step, run, task);
    p["error"] = err.What();
    p["error_summary"] = stepfail::Readable(err.What());
    if (!agentID.empty()) {
      p["agent_id"] = agentID;
      p["agent_name"] = agent.Name;
      p["role"] = agent.Role;
    }
    if (d.hub_) d.hub_->Publish(orgID, "step.failed", p);
    return base::Fail(err);
  }

  // The runner ended without error: the summary stored and posted, the spend
  // added to the run, and the attempt completed (or blocked at the ceiling).
  base::Status endCompleted() {
    const std::string body = finalSummary.empty() ? "Step completed without explicit summary." : finalSummary;
    sr.SummaryID = storeSummary(body);
    if (vask::Enabled(d.vask_.get())) {
      if (std::string channel = d.vaskChannelForRun(ctx, run); !channel.empty()) {
        auto [author, heading] = d.stepAuthor(ctx, task, step, "finished");
        auto id = d.vask_->PostAs(ctx, channel, author, heading + "\n\n" + body, run.VaskThreadID,
                                  d.artifactAttachments(ctx, sr.ID));
        if (!id) {
          d.logger_->Warn("vask summary not posted", {{"error", id.error()}, {"step_run_id", sr.ID}});
        } else {
          d.recordChatPost(ctx, task.ID, run.ID, sr.ID, "step_finished", *id);
        }
      }
    }
    sr.TokensIn = tokensIn;
    sr.TokensOut = tokensOut;
    if (ceilingHit) {
      sr.Status = "blocked";
      d.holdForBudget(ctx, run, task, "ceiling");
    } else {
      sr.Status = "completed";
    }
    // Only this column: other writers keep the rest of the run's row.
    if (auto n = d.db_->Exec(bctx, "UPDATE runs SET spent = spent + ? WHERE id = ?", {tokensIn + tokensOut, run.ID});
        !n)
      d.logger_->Warn("run spend not recorded", {{"error", n.error()}, {"run_id", run.ID}});
    if (auto n = save(); !n) return base::Fail(n.error());
    if (sr.Status == "completed") {
      ojson p = stepEventHead(step, run, task);
      p["summary"] = body;
      p["role"] = agent.Role;
      if (!agentID.empty()) {
        p["agent_id"] = agentID;
        p["agent_name"] = agent.Name;
      }
      if (d.hub_) d.hub_->Publish(orgID, "step.completed", p);
      d.checkpointShare(ctx, task, "murvo: step " + step.ID);
    }
    return base::Ok();
  }
};

base::Status Dispatcher::executeStep(const base::Context& ctx, const domain::Run& run, const domain::Step& step,
                                     const domain::Task& task, const std::string& directions) {
  stepAttempt a(*this, ctx, run, step, task, directions);
  if (auto st = a.checkRunMayGoOn(); !st) return st;
  if (auto st = a.recordAttempt(); !st) return st;
  if (auto st = a.issueStepToken(); !st) return st;
  a.locateDrive();
  if (auto st = a.leaseComputer(); !st) return st;
  a.announceStart();
  a.resumeHeldAttempt();
  if (auto st = a.openRunnerSession(); !st) return st;
  a.fillStartRecord();
  a.prepareCredentials();
  if (auto st = a.mintModelKey(); !st) return st;
  a.startRunner();
  a.followEvents();
  return a.runResult ? a.endCompleted() : a.endFailed();
}

}  // namespace murvo::dispatch
