// The link object: the connected test, the hand-off of a run and the
// requests that reach the worker with the right cloud token.
#include "internal/cloudplane/cloud.hpp"

#include <algorithm>
#include <thread>

#include "internal/creds/credentials.hpp"
#include "internal/domain/status_store.hpp"
#include "internal/drive/drive.hpp"
#include "internal/drive/packed.hpp"
#include "internal/roster/roster.hpp"
#include "pkg/base/errors.hpp"

namespace murvo::cloudplane {

const base::Error ErrNotConnected = base::Error::Sentinel("cloud is not connected for this organization");

namespace {
constexpr int kLateHandOffChecks = 30;
constexpr std::chrono::seconds kLateHandOffEvery{2};
const base::Error errNoWorker = base::Error::Sentinel("no murvo worker");

class cloudForwarder : public skills::Forwarder {
 public:
  explicit cloudForwarder(Cloud* c) : c_(c) {}
  base::Result<std::pair<int, std::string>> Forward(const base::Context& ctx, const std::string& orgID,
                                                    const std::string& userID, const std::string& method,
                                                    const std::string& path, const std::string& body) override {
    auto r = c_->Forward(ctx, orgID, userID, method, path, body);
    if (!r) return base::Fail(r.error());
    return std::pair<int, std::string>{r->Status, std::move(r->Body)};
  }

 private:
  Cloud* c_;
};

}  // namespace

Cloud::Cloud(std::shared_ptr<orm::DB> db, std::shared_ptr<const Client> client, logger::LoggerPtr log)
    : db_(std::move(db)), client_(std::move(client)), log_(log ? std::move(log) : logger::Discard()) {}

std::shared_ptr<Cloud> NewCloud(std::shared_ptr<orm::DB> db, std::shared_ptr<const Client> client,
                                logger::LoggerPtr log) {
  return std::make_shared<Cloud>(std::move(db), std::move(client), std::move(log));
}

Cloud& Cloud::WithDataDir(std::string dir) {
  dataDir_ = dir.empty() ? "./data" : std::move(dir);
  std::lock_guard g(sealerMu_);
  if (!explicitSealer_) sealer_.reset();
  return *this;
}

Cloud& Cloud::WithHub(events::HubPtr hub) {
  hub_ = std::move(hub);
  return *this;
}

Cloud& Cloud::WithSealer(creds::SealerPtr sealer) {
  std::lock_guard g(sealerMu_);
  if (sealer) {
    sealer_ = std::move(sealer);
    explicitSealer_ = true;
  }
  return *this;
}

std::shared_ptr<skills::Forwarder> Cloud::AsForwarder() { return std::make_shared<cloudForwarder>(this); }

std::shared_ptr<skills::Forwarder> NoLinkForwarder() {
  // A server without a worker answers every skill forward as not connected,
  // the way a link answers a person without a cloud token.
  class noLink : public skills::Forwarder {
   public:
    base::Result<std::pair<int, std::string>> Forward(const base::Context&, const std::string&, const std::string&,
                                                      const std::string&, const std::string&,
                                                      const std::string&) override {
      return base::Fail(ErrNotConnected);
    }
  };
  return std::make_shared<noLink>();
}

creds::Sealer* Cloud::sealer() {
  // Made on first use, so a link that never opens a token touches no key.
  std::lock_guard g(sealerMu_);
  if (!sealer_) sealer_ = creds::NewSealer(dataDir_, log_);
  return sealer_.get();
}

std::string Cloud::personToken(const base::Context& ctx, std::string_view orgID, std::string_view userID) {
  creds::Sealer* s = client_ ? sealer() : nullptr;
  if (!s) return "";
  return creds::OwnCloudToken(ctx, db_, *s, std::string(orgID), std::string(userID));
}

std::string Cloud::orgToken(const base::Context& ctx, std::string_view orgID) {
  creds::Sealer* s = client_ ? sealer() : nullptr;
  if (!s) return "";
  return creds::CloudToken(ctx, db_, *s, std::string(orgID), "");
}

bool Cloud::Connected(const base::Context& ctx, std::string_view orgID, std::string_view userID) {
  return client_ && !personToken(ctx, orgID, userID).empty();
}

base::Result<handlers::cloudSubmitter::Reply> Cloud::Forward(const base::Context& ctx, std::string_view orgID,
                                                             std::string_view userID, std::string_view method,
                                                             std::string_view path, std::string_view body) {
  std::string token = personToken(ctx, orgID, userID);
  if (token.empty()) return base::Fail(ErrNotConnected);
  auto a = client_->Do(ctx, token, method, path, body);
  if (!a) return base::Fail(a.error());
  return handlers::cloudSubmitter::Reply{a->Status, std::move(a->Body)};
}

base::Result<std::unique_ptr<base::Reader>> Cloud::FetchArtifact(const base::Context& ctx, std::string_view orgID,
                                                                 std::string_view artifactID) {
  std::string token = orgToken(ctx, orgID);
  if (token.empty()) return base::Fail(ErrNotConnected);
  auto s = client_->FetchArtifact(ctx, token, artifactID);
  if (!s) return base::Fail(s.error());
  return std::unique_ptr<base::Reader>(std::move(*s));
}

base::Result<Answer> Cloud::Browser(const base::Context& ctx, std::string_view method, std::string_view path,
                                    std::string_view body) {
  if (!client_) return base::Fail(errNoWorker);
  return client_->Do(ctx, "", method, path, body);
}

base::Result<GitHubReply> Cloud::GitHub(const base::Context& ctx, std::string_view orgID,
                                                std::string_view userID, std::string_view method,
                                                std::string_view path, std::string_view body) {
  std::string token = personToken(ctx, orgID, userID);
  if (token.empty()) return GitHubReply{.NotConnected = true};
  auto a = client_->Do(ctx, token, method, path, body);
  if (!a) return base::Fail(a.error());
  return GitHubReply{a->Status, std::move(a->Body), false};
}

base::Result<Answer> Cloud::GitHubCallback(const base::Context& ctx, std::string_view rawQuery) {
  if (!client_) return base::Fail(errNoWorker);
  std::string path = "/integrations/github/callback";
  if (!rawQuery.empty()) path += "?" + std::string(rawQuery);
  return client_->Do(ctx, "", "GET", path, "");
}

// ---------------------------------------------------------------------------
// The hand-off.

constexpr std::string_view kAgentsOfTask = "WHERE id IN (SELECT agent_id FROM task_agents WHERE task_id = ?)";

base::Result<handlers::RunSnapshot> Cloud::buildSnapshot(const base::Context& ctx, std::string_view runID) {
  handlers::RunSnapshot s;
  auto run = db_->Get<domain::Run>(ctx, {std::string(runID)});
  if (!run) return base::Fail(run.error());
  if (!*run) return base::Failf("run {} not found", runID);
  s.Run = **run;
  auto task = db_->Get<domain::Task>(ctx, {s.Run.TaskID});
  if (!task) return base::Fail(task.error());
  if (!*task) return base::Failf("task {} not found", s.Run.TaskID);
  s.Task = **task;
  auto plan = db_->Get<domain::Plan>(ctx, {s.Run.PlanID});
  if (!plan) return base::Fail(plan.error());
  if (!*plan) return base::Failf("plan {} not found", s.Run.PlanID);
  s.Plan = **plan;
  auto steps = db_->Select<domain::Step>(ctx, "WHERE plan_id = ? ORDER BY created_at, id", {s.Plan.ID});
  if (!steps) return base::Fail(steps.error());
  s.Steps = std::move(*steps);
  auto agents = db_->Select<domain::Agent>(ctx, kAgentsOfTask, {s.Task.ID});
  if (!agents) return base::Fail(agents.error());
  s.Agents = std::move(*agents);
  // The organisation's manager goes along although staffing never links it:
  // on the worker it is who runs the steps no agent of the task takes, and
  // who speaks in the task's thread. Without it those steps ran as nobody
  // there, and nothing of the run was posted.
  if (auto manager = roster::ManagerFor(ctx, db_.get(), s.Task.OrgID)) {
    bool carried = std::any_of(s.Agents.begin(), s.Agents.end(), [&](const auto& a) { return a.ID == manager->ID; });
    if (!carried) s.Agents.push_back(std::move(*manager));
  }
  auto links = db_->Select<domain::TaskAgent>(ctx, "WHERE task_id = ?", {s.Task.ID});
  if (!links) return base::Fail(links.error());
  s.TaskAgents = std::move(*links);
  if (s.Task.DriveID && !s.Task.DriveID->empty()) {
    auto d = db_->Get<domain::Drive>(ctx, {*s.Task.DriveID});
    if (!d) return base::Fail(d.error());
    if (*d) {
      domain::Drive copy = **d;
      copy.HostPath.clear();
      copy.LockedByRunID.reset();
      s.Drive = std::move(copy);
    }
  }
  return s;
}

base::Status Cloud::sendDrive(const base::Context& ctx, std::string_view token, std::string_view runID,
                              const std::optional<domain::Drive>& snapDrive) {
  if (!snapDrive) return base::Ok();
  auto full = db_->Get<domain::Drive>(ctx, {snapDrive->ID});
  if (!full) return base::Fail(full.error());
  if (!*full) return base::Ok();
  const domain::Drive& d = **full;
  std::string root = drive::Root(dataDir_, d.OrgID, d.Slug.empty() ? d.ID : d.Slug, d.HostPath);
  if (drive::Size(root) == 0) return base::Ok();
  // The archive goes out as it is packed, through a bounded pipe: it is
  // never whole in memory or on disk.
  auto [r, w] = BoundedPipe::Make();
  // The digests of the files exactly as packed, not as the drive is once
  // the upload ends: a file the person edits meanwhile must not take the
  // edited content as the worker's starting point, or the first pull would
  // take the worker's unchanged copy for the newer one.
  std::map<std::string, std::string> sent;
  std::thread packer([root, w = w, &sent] {
    auto packed = drive::PackRecording(root, *w, sent);
    w->Close(packed ? std::nullopt : std::optional<base::Error>(packed.error()));
  });
  auto st = client_->UploadDrive(ctx, token, runID, *r);
  r->Close();
  packer.join();
  if (!st) return st;
  // What was sent is what later pulls are compared with.
  writeBase(runID, sent);
  log_->Info("drive sent to the Murvo worker", {{"run_id", std::string(runID)}, {"drive_id", d.ID}, {"path", root}});
  return base::Ok();
}

base::Status Cloud::Submit(const base::Context& ctx, std::string_view orgID, std::string_view userID,
                           std::string_view runID) {
  std::string token = personToken(ctx, orgID, userID);
  if (token.empty()) return base::Fail(ErrNotConnected);
  auto snap = buildSnapshot(ctx, runID);
  if (!snap) return base::Fail(snap.error());
  if (auto st = sendDrive(ctx, token, runID, snap->Drive); !st) return st;
  auto st = client_->SubmitRun(ctx, token, snap->ToJSON());
  if (!st && st.error().Cause()) {
    // No answer in time is not a refusal: the worker may still be unpacking
    // the drive. When it holds the run, the hand-off stands.
    // It stores the run only once the files are in place, so a missing run
    // is asked after again for a while.
    for (int i = 0; i < kLateHandOffChecks && !ctx.Done(); i++) {
      auto found = client_->Do(ctx, token, "GET", "/api/v1/runs/" + std::string(runID), "");
      if (found && found->Status == 200) {
        log_->Warn("run hand-off answered late; the worker holds the run", {{"run_id", std::string(runID)}});
        st = base::Ok();
        break;
      }
      if (!found || found->Status != 404) break;
      if (ctx.WaitFor(kLateHandOffEvery)) break;
    }
  }
  if (!st) return st;
  log_->Info("run handed to the Murvo worker", {{"run_id", std::string(runID)}, {"org_id", std::string(orgID)}});
  return base::Ok();
}

bool Cloud::resumeHandOff(const base::Context& ctx, const std::string& orgID, const std::string& runID,
                          const base::Time& before) {
  auto run = db_->Get<domain::Run>(ctx, {runID});
  if (!run) return false;
  // Only a run from before this server started can have lost its hand-off
  // to the restart; a newer one may be on its way right now.
  if (!*run || (*run)->Status != "pending" || !(*run)->CreatedAt.Before(before)) return true;
  std::string token = orgToken(ctx, orgID);
  if (token.empty()) return false;
  auto found = client_->Do(ctx, token, "GET", "/api/v1/runs/" + runID, "");
  if (!found) return false;
  if (found->Status == 200) return true;
  if (found->Status != 404) return false;
  auto task = db_->Get<domain::Task>(ctx, {(*run)->TaskID});
  if (!task || !*task) return false;
  log_->Warn("run hand-off cut off by a restart; sending it again", {{"run_id", runID}});
  auto st = Submit(ctx, orgID, (*task)->CreatedBy, runID);
  if (st) return true;
  // No answer is no word either way: the next pass asks again.
  if (st.error().Cause() || base::Is(st.error(), ErrNotConnected)) {
    log_->Warn("interrupted run hand-off not sent again", {{"error", st.error()}, {"run_id", runID}});
    return false;
  }
  // Refused: failed as a refused hand-off is, once; the sentence goes with
  // the event, the column keeps the failed run's word.
  const std::string reason = "the Murvo worker did not accept the run: " + st.error().What();
  domain::StatusStore statuses(db_, [this](const std::string& org, const std::string& type,
                                           const nlohmann::json& payload) {
    if (hub_) hub_->Publish(org, type, payload);
  });
  auto m = statuses.MoveRun(base::WithoutCancel(ctx), {.move = domain::RunMove::Fail,
                                                       .runID = runID,
                                                       .pauseReason = std::string("failed"),
                                                       .eventExtra = {{"error", reason}}});
  if (!m) log_->Error("failed run not recorded", {{"error", m.error()}, {"run_id", runID}});
  log_->Warn("interrupted run hand-off refused; the run failed", {{"error", st.error()}, {"run_id", runID}});
  return true;
}

}  // namespace murvo::cloudplane
