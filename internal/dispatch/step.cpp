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

base::Status Dispatcher::executeStep(const base::Context& ctx, const domain::Run& run, const domain::Step& step,
                                     const domain::Task& task, const std::string& directions) {
  const base::Context bctx = base::WithoutCancel(ctx);
  // 1-3: the run may spend and reach the cloud.
  std::string orgID = task.OrgID;
  if (run.Ceiling > 0 && run.Spent >= run.Ceiling) {
    holdForBudget(ctx, run, task, "ceiling");
    return base::Fail(errPausedForBudget);
  }
  if (run.Placement == "cloud") {
    if (auto st = checkCloudToken(ctx, orgID, task.CreatedBy); !st) {
      holdForCloudToken(ctx, run, task);
      return base::Fail(errPausedForToken);
    }
  }

  // 4: the attempt.
  const base::Time started = base::Time::Now();
  domain::StepRun sr{.ID = base::NewUUID(), .RunID = run.ID, .StepID = step.ID, .Status = "running",
                     .StartedAt = started};
  if (auto st = db_->Insert(ctx, sr); !st) return st;
  exitActions atExit;
  atExit.endTime = [this, bctx, id = sr.ID] {
    auto n = db_->UpdateColumns<domain::StepRun>(bctx, {{"ended_at", base::Time::Now()}}, "WHERE id = ?", {id});
    if (!n) logger_->Warn("step end time not recorded", {{"error", n.error()}, {"step_run_id", id}});
  };
  // An attempt that cannot go on before its runner starts ends "failed" with
  // the reason, so that nothing shows it as still working.
  auto failEarly = [&](const base::Error& err, bool keepText = true) {
    sr.Status = "failed";
    if (keepText) sr.Error = err.What();
    if (auto m = statuses_.MoveStepRun(bctx, domain::StepMove::End, sr.ID, sr.Status, {{"error", sr.Error}}); !m) {
      logger_->Warn("step failure not recorded", {{"error", m.error()}, {"step_run_id", sr.ID}});
    }
    return base::Fail(err);
  };

  // 5: the step token.
  const std::chrono::nanoseconds stepTTL =
      cfg_ && cfg_->StepTTL.count() > 0 ? cfg_->StepTTL : std::chrono::nanoseconds(std::chrono::minutes(30));
  const std::string secret = cfg_ ? cfg_->StepTokenSecret : "";
  auto token = middleware::GenerateStepTokenAt(secret, orgID, run.ID, sr.ID, stepTTL, started);
  if (!token) return failEarly(token.error());

  // 6: the drive.
  const std::string dataDir = cfg_ && !cfg_->DataDir.empty() ? cfg_->DataDir : "./data";
  std::string driveID = task.DriveID.value_or("");
  std::string drivePath;
  if (!driveID.empty()) {
    if (auto d = db_->Get<domain::Drive>(ctx, {driveID}); d && *d) {
      const auto& dr = **d;
      drivePath = drive::Root(dataDir, dr.OrgID, dr.Slug.empty() ? dr.ID : dr.Slug, dr.HostPath);
    }
  }
  if (drivePath.empty()) drivePath = drive::Root(dataDir, orgID, driveID, "");

  // 7-8: the computer.
  const std::string agentID = agentForStep(ctx, step);
  auto cs = store(ctx);
  auto lease = computers_.acquire(ctx, cs,
                                  {.RunID = run.ID,
                                   .OrgID = orgID,
                                   .Class = classForStep(ctx, step),
                                   .StepRunID = sr.ID,
                                   .AgentID = agentID,
                                   .DriveID = driveID,
                                   .DrivePath = drivePath,
                                   .Scratch = task.Scratch,
                                   .Placement = run.Placement});
  if (!lease) return failEarly(lease.error());
  const leasePtr computer = *lease;
  sr.ComputerID = computer->rowID;
  if (auto n = db_->UpdateColumns<domain::StepRun>(ctx, {{"computer_id", sr.ComputerID}}, "WHERE id = ?", {sr.ID}); !n)
    logger_->Warn("step computer not recorded", {{"error", n.error()}, {"step_run_id", sr.ID}});

  // 9-10: the agent, and what the person sees of the start.
  const domain::Agent agent = agentMeta(ctx, agentID);
  {
    ojson p = stepEventHead(step, run, task);
    p["role"] = agentID.empty() ? "" : agent.Role;
    if (!agentID.empty()) {
      p["agent_id"] = agentID;
      p["agent_name"] = agent.Name;
    }
    if (hub_) hub_->Publish(orgID, "step.started", p);
    ojson c;
    c["computer_id"] = computer->rowID;
    c["status"] = "running";
    c["agent_id"] = agentID;
    c["agent_name"] = agent.Name;
    c["run_id"] = run.ID;
    if (hub_) hub_->Publish(orgID, "computer.status", c);
  }

  // 11: the start post.
  if (vask::Enabled(vask_.get())) {
    if (std::string channel = vaskChannelForRun(ctx, run); !channel.empty()) {
      auto author = roster::AuthorFor(ctx, db_.get(), vask_.get(), task, step.Role);
      std::string line = author.Self ? "Started working on this step."
                                     : fmt::format("Started working on the {} step.", roster::WorkerLabel("", step.Role));
      auto id = vask_->PostAs(ctx, channel, author.AgentID, line, run.VaskThreadID, {});
      if (!id) {
        logger_->Warn("step start not posted", {{"error", id.error()}, {"step_run_id", sr.ID}});
      } else {
        recordChatPost(ctx, task.ID, run.ID, sr.ID, "step_started", *id);
      }
    }
  }
  atExit.ticker = [this, id = sr.ID] { spend_.forget(id); };

  // 12-14: the checkpoint of a held attempt, and its calls since then.
  std::string resumeFrom = sr.ID;
  if (std::string held = resumableAttempt(ctx, run, step.ID, sr.ID); !held.empty()) {
    logger_->Info("resuming step from the attempt that was held", {{"step_run_id", sr.ID}, {"resume_from", held}});
    resumeFrom = held;
  }
  contract::StepStart start;
  base::Time recoverySince;
  if (auto cp = checkpoints_->LoadCheckpoint(ctx, resumeFrom); cp && *cp) {
    start.checkpoint_id = (*cp)->ID;
    start.checkpoint_version = (*cp)->Version;
    start.checkpoint_state = (*cp)->State;
    start.checkpoint_data = (*cp)->DataJSON;
    recoverySince = (*cp)->UpdatedAt;
  }
  if (auto calls = checkpoints_->GetUncheckpointedCalls(ctx, resumeFrom, recoverySince); calls) {
    for (auto& c : *calls) {
      if (c.Outcome == "pending") {
        c.Outcome = std::string(contract::kOutcomeUnknown);
        c.ResultJSON = std::string(contract::kPendingCallResult);
        // Not kept: the agent is still told the outcome is unknown, and the
        // next resume reconciles the call again.
        if (auto st = checkpoints_->RecordCallEnd(ctx, c.ID, c.Outcome, c.ResultJSON); !st)
          logger_->Warn("reconciled call not recorded", {{"error", st.error()}, {"call_id", c.ID}});
      }
      logger_->Warn("reconciling uncheckpointed call", {{"tool", c.Tool}});
      start.recovered_calls.push_back(
          {.call_id = c.ID, .tool = c.Tool, .raw_args = c.RawArgs, .outcome = c.Outcome, .result_json = c.ResultJSON});
    }
  }

  // 15-16: a session into the computer, and the runner client over it.
  fleet::SessionPtr session;
  {
    base::Result<fleet::SessionPtr> opened = base::Failf("provider {} not found", base::Quote(computer->ref.Provider));
    for (const auto& p : computers_.providers()) {
      if (p->Name() == computer->ref.Provider) opened = p->Session(ctx, computer->ref);
    }
    if (!opened) {
      return failEarly(base::Wrap(opened.error(), "open session on computer {}", computer->rowID));
    }
    session = *opened;
  }
  auto client = std::make_shared<runnerctl::Client>(session, computer->rowID);
  auto events = std::make_shared<runnerctl::EventChannel>();

  // 17-18: skills, and the start record.
  start.skills = stageSkills(ctx, agent, drivePath);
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

  // 19-21: the owner as stored now, and the attempt's credentials.
  auto [creator, owner] = ownerForRun(ctx, run);
  orgID = owner;
  const std::chrono::nanoseconds maxRuntime = cfg_ && cfg_->StepMaxRuntime.count() > 0
                                                  ? cfg_->StepMaxRuntime
                                                  : std::chrono::nanoseconds(std::chrono::hours(2));
  const quendel::ClientPtr keys = keys_ && keys_->Enabled() ? keys_ : nullptr;
  stepCredentials::Options co{.db = db_,
                              .keys = keys,
                              .logger = logger_,
                              .stepRun = sr,
                              .step = step,
                              .userID = creator,
                              .orgID = orgID,
                              .runID = run.ID,
                              .checkCloud = cloudCheckerFor(run, task),
                              .secret = secret,
                              .ttl = stepTTL,
                              .maxRuntime = maxRuntime,
                              .startedAt = started,
                              .token = *token,
                              .tokenExp = started.Add(stepTTL)};

  // 22: what the runner client needs besides the start record.
  runnerctl::StepEnv env{.StepToken = *token,
                         .GatewayURL = gatewayURL(),
                         .RouterURL = cfg_ ? cfg_->SmartRouterURL : "",
                         .Browsers = browserActions_,
                         .RunID = run.ID,
                         .AgentID = agentID,
                         .DesktopControl = desktop::RegistryPtr(desktop::RegistryPtr(), desktopControl_),
                         .BlockedHosts = passport::Integrations().BlockedHosts(ctx, orgID),
                         .Logger = logger_};

  // 23: the model key.
  std::string mintedID;
  if (keys) {
    auto minted = keys->MintForStep(ctx, sr, step, creator, orgID, stepTTL);
    if (!minted) {
      return failEarly(base::Wrap(minted.error(), "mint step key"));
    }
    env.QuendelAPIKey = minted->Key;
    co.key = minted->Key;
    co.keyID = minted->ID;
    co.keyExpiry = minted->ExpiresAt;
    mintedID = minted->ID;
    sr.KeyID = minted->ID;
    sr.KeyExpiresAt = minted->ExpiresAt;
    co.stepRun = sr;
    if (auto n = db_->UpdateColumns<domain::StepRun>(
            ctx, {{"key_id", minted->ID}, {"key_expires_at", minted->ExpiresAt}}, "WHERE id = ?", {sr.ID});
        !n) {
      logger_->Warn("step key not recorded", {{"error", n.error()}, {"step_run_id", sr.ID}});
    }
  }
  auto creds = std::make_shared<stepCredentials>(std::move(co));
  env.Creds = creds;
  if (keys) {
    atExit.revoke = [this, keys, creds, mintedID, bctx] {
      std::string id = creds->currentKeyID();
      if (id.empty()) id = mintedID;
      if (auto st = keys->Revoke(bctx, id); !st) {
        logger_->Warn("step key not revoked", {{"error", st.error()}, {"key_id", id}});
      }
    };
  }

  // 24: the runner, in a thread of its own; its result has a slot of its own.
  base::Status runResult = base::Ok();
  std::jthread runner([&, client, events] { runResult = client->Start(ctx, start, env, events); });

  // 25: new directions reach the running step.
  auto pollCtx = base::WithCancel(ctx);
  std::jthread poller([this, pc = pollCtx.ctx, client, runID = run.ID] {
    while (!pc.WaitFor(timing_.Directives)) {
      for (const auto& d : claimDirectives(pc, runID)) {
        if (d.Kind != "direct" || base::TrimSpace(d.Body).empty()) continue;
        if (auto st = client->SendDirective(pc, {.id = d.ID, .body = d.Body}); !st) {
          logger_->Warn("directive not delivered", {{"error", st.error()}, {"directive_id", d.ID}});
        }
      }
    }
  });
  // Destroyed before the exit actions above run, so the poller ends first.
  struct pollerStop {
    base::CancelPair& pc;
    std::jthread& t;
    ~pollerStop() {
      pc.Cancel();
      if (t.joinable()) t.join();
    }
  } stopPoller{pollCtx, poller};

  // The event loop: one event at a time, in the order the runner sent them.
  int64_t tokensIn = 0, tokensOut = 0;
  std::string finalSummary, runnerErr, runnerReason;
  bool runnerGaveUp = false, ceilingHit = false;
  while (auto ev = events->Recv()) {
    const std::string& type = ev->type;
    if (type == contract::kEventUsage) {
      auto u = contract::DecodeUsage(ev->payload);
      if (!u) continue;
      tokensIn += u->prompt_tokens;
      tokensOut += u->completion_tokens;
      sr.TokensIn = tokensIn;
      sr.TokensOut = tokensOut;
      // The running totals are shown while the step works; a failed write is
      // made good by the next usage and by the attempt's end.
      (void)db_->UpdateColumns<domain::StepRun>(ctx, {{"tokens_in", tokensIn}, {"tokens_out", tokensOut}},
                                                "WHERE id = ?", {sr.ID});
      if (spend_.due(sr.ID, std::chrono::steady_clock::now())) {
        ojson p;
        p["step_id"] = step.ID;
        p["step_run_id"] = sr.ID;
        p["run_id"] = run.ID;
        p["task_id"] = task.ID;
        p["task_title"] = task.Title;
        p["tokens_in"] = tokensIn;
        p["tokens_out"] = tokensOut;
        if (hub_) hub_->Publish(orgID, "step.progress", p);
      }
      if (ceilingHit || run.Ceiling <= 0) continue;
      int64_t spent = tokensIn + tokensOut;
      auto live = db_->ScanValue<int64_t>(
          ctx, "SELECT COALESCE(SUM(tokens_in + tokens_out), 0) FROM step_runs WHERE run_id = ?", {run.ID});
      if (live && *live && **live > spent) spent = **live;
      if (spent >= run.Ceiling) {
        logger_->Warn("run ceiling reached mid-step; cancelling",
                      {{"run_id", run.ID}, {"step_run_id", sr.ID}, {"ceiling", run.Ceiling}});
        if (auto st = client->Cancel(ctx, {.reason = "run ceiling reached"}); !st) {
          logger_->Warn("cancel failed", {{"error", st.error()}});
        }
        ceilingHit = true;
      }
    } else if (type == contract::kEventTodo) {
      if (auto t = contract::DecodeTodo(ev->payload)) recordTodos(ctx, sr.ID, t->items, run, task, step);
    } else if (type == contract::kEventSummary) {
      if (auto s = contract::DecodeSummary(ev->payload)) finalSummary = *s;
    } else if (type == contract::kEventFailed) {
      if (auto f = contract::DecodeFailure(ev->payload)) {
        runnerErr = f->error;
        runnerGaveUp = f->permanent;
        runnerReason = f->reason;
      }
    } else if (type == contract::kEventArtifact) {
      auto a = contract::DecodeArtifact(ev->payload);
      if (!a) continue;
      if (a->kind == "file" && a->content.empty()) {
        // A file the agent left in the drive: only its place is recorded.
        std::string name(base::TrimSpace(a->name));
        while (name.starts_with("./")) name.erase(0, 2);
        domain::Artifact row{.ID = base::NewUUID(), .StepRunID = sr.ID, .Kind = a->kind, .URI = "drive:/" + name,
                             .Bytes = a->bytes};
        (void)db_->Insert(ctx, row);  // an artifact's row failing is not reported
      } else if (arts_) {
        auto uri = arts_->Put(sr.ID, a->name, a->content);
        if (!uri) {
          logger_->Warn("artifact not stored", {{"error", uri.error()}, {"step_run_id", sr.ID}, {"name", a->name}});
          continue;
        }
        domain::Artifact row{.ID = base::NewUUID(), .StepRunID = sr.ID, .Kind = a->kind, .URI = *uri,
                             .Bytes = static_cast<int64_t>(a->content.size())};
        (void)db_->Insert(ctx, row);  // an artifact's row failing is not reported
      }
    } else if (type == contract::kEventCallStart) {
      auto c = contract::DecodeCallStart(ev->payload);
      if (!c) continue;
      domain::CallLedger call{.ID = c->call_id, .StepRunID = sr.ID, .Tool = c->tool, .RawArgs = c->raw_args};
      // Failures of the checkpoint store are not reported: the step goes on,
      // and a resume reconciles what is there.
      (void)checkpoints_->RecordCallStart(ctx, call);
    } else if (type == contract::kEventCallEnd) {
      auto c = contract::DecodeCallEnd(ev->payload);
      if (!c) continue;
      (void)checkpoints_->RecordCallEnd(ctx, c->call_id, c->outcome, c->result_json);
    } else if (type == contract::kEventCheckpoint) {
      auto c = contract::DecodeCheckpoint(ev->payload);
      if (!c) continue;
      domain::Checkpoint cp{.ID = base::NewUUID(), .StepRunID = sr.ID, .Version = c->version, .State = c->state,
                            .DataJSON = c->data};
      (void)checkpoints_->SaveCheckpoint(ctx, cp);
    } else {
      logger_->Debug("unhandled step event", {{"type", type}, {"step_run_id", sr.ID}});
    }
  }
  runner.join();

  // The attempt's row is written with a context that ignores cancellation: a
  // stopped run's attempt must still end with its outcome.
  // Only a running attempt ends: one that run control set back to "pending"
  // meanwhile keeps that.
  auto save = [&]() -> base::Status {
    auto m = statuses_.MoveStepRun(bctx, domain::StepMove::End, sr.ID, sr.Status,
                                   {{"error", sr.Error},
                                    {"summary_id", sr.SummaryID},
                                    {"tokens_in", sr.TokensIn},
                                    {"tokens_out", sr.TokensOut}});
    if (!m) {
      logger_->Warn("step outcome not recorded", {{"error", m.error()}, {"step_run_id", sr.ID}, {"status", sr.Status}});
      return base::Fail(m.error());
    }
    return base::Ok();
  };

  if (!runResult) {
    // Run control set this attempt back to "pending" and terminated its
    // computer while the run was paused (its key had run out): the step
    // starts again in a new attempt, and this one records nothing more.
    if (auto now = db_->ScanValue<std::string>(bctx, "SELECT status FROM step_runs WHERE id = ?", {sr.ID});
        now && *now && **now == "pending") {
      logger_->Info("step restarted while its run was paused", {{"step_run_id", sr.ID}, {"step_id", step.ID}});
      return base::Fail(errStepRestarted);
    }
    base::Error err = runResult.error();
    if (!runnerErr.empty()) err = base::Error::Wrap(fmt::format("{} ({})", runnerErr, err.What()), err);
    if (runnerGaveUp) err = base::Error::Wrap(errAgentGaveUp.What() + ": " + err.What(), errAgentGaveUp);
    sr.Error = err.What();
    err = explainCredentialFailure(err, started, maxRuntime);
    auto block = [&](const std::string& reason) {
      sr.Status = "blocked";
      (void)save();  // logged by save; the hold goes on
      holdForBudget(ctx, run, task, reason);
      return base::Fail(errPausedForBudget);
    };
    if (isBudgetExhaustion(base::Fail(err))) return block("step_budget");
    if (ceilingHit) return block("ceiling");
    if (runnerReason == contract::kReasonStepCap) return block("step_cap");
    if (runnerReason == contract::kReasonLLM && !runStopped(bctx, run.ID)) {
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
    if (hub_) hub_->Publish(orgID, "step.failed", p);
    return base::Fail(err);
  }

  // The runner ended without error.
  domain::StepSummary summary{.ID = base::NewUUID(),
                              .StepRunID = sr.ID,
                              .Body = finalSummary.empty() ? "Step completed without explicit summary." : finalSummary,
                              .AuthoredAt = base::Time::Now()};
  if (auto st = db_->Insert(bctx, summary); !st)
    logger_->Warn("step summary not stored", {{"error", st.error()}, {"step_run_id", sr.ID}});
  if (vask::Enabled(vask_.get())) {
    if (std::string channel = vaskChannelForRun(ctx, run); !channel.empty()) {
      auto [author, heading] = stepAuthor(ctx, task, step, "finished");
      auto id = vask_->PostAs(ctx, channel, author, heading + "\n\n" + summary.Body, run.VaskThreadID,
                              artifactAttachments(ctx, sr.ID));
      if (!id) {
        logger_->Warn("vask summary not posted", {{"error", id.error()}, {"step_run_id", sr.ID}});
      } else {
        recordChatPost(ctx, task.ID, run.ID, sr.ID, "step_finished", *id);
      }
    }
  }
  sr.SummaryID = summary.ID;
  sr.TokensIn = tokensIn;
  sr.TokensOut = tokensOut;
  if (ceilingHit) {
    sr.Status = "blocked";
    holdForBudget(ctx, run, task, "ceiling");
  } else {
    sr.Status = "completed";
  }
  // Only this column: other writers keep the rest of the run's row.
  if (auto n = db_->Exec(bctx, "UPDATE runs SET spent = spent + ? WHERE id = ?", {tokensIn + tokensOut, run.ID}); !n)
    logger_->Warn("run spend not recorded", {{"error", n.error()}, {"run_id", run.ID}});
  if (auto n = save(); !n) return base::Fail(n.error());
  if (sr.Status == "completed") {
    ojson p = stepEventHead(step, run, task);
    p["summary"] = summary.Body;
    p["role"] = agent.Role;
    if (!agentID.empty()) {
      p["agent_id"] = agentID;
      p["agent_name"] = agent.Name;
    }
    if (hub_) hub_->Publish(orgID, "step.completed", p);
    checkpointShare(ctx, task, "murvo: step " + step.ID);
  }
  return base::Ok();
}

}  // namespace murvo::dispatch
