// The fleet API's runs, step attempts and artifacts, the computers'
// lifecycle and view, and the container host's storage.
#include "internal/computeruse/computeruse.hpp"
#include "internal/handlers/fleet.hpp"
#include "internal/handlers/host_facts.hpp"
#include "pkg/base/context.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "internal/handlers/respond.hpp"
#include "internal/handlers/store_errors.hpp"

namespace murvo::handlers {

namespace {

// A run's organisation is found through its task. The id breaks ties between runs created at the
// same moment, so the order is stable, and the list stops at the newest 200.
constexpr std::string_view kRunsOfOrg =
    "WHERE task_id IN (SELECT id FROM tasks WHERE org_id = ?) ORDER BY created_at DESC, id DESC LIMIT 200";
constexpr std::string_view kStepsOfRun = "WHERE run_id = ? ORDER BY created_at, id";
// Artifacts hang on step attempts, so a run's artifacts are gathered through all of its steps,
// oldest first.
constexpr std::string_view kArtifactsOfRun =
    "WHERE step_run_id IN (SELECT id FROM step_runs WHERE run_id = ?) ORDER BY created_at, id";
constexpr std::string_view kComputerOfOrg = "WHERE id = ? AND org_id = ?";
// Several steps of one run can use the same computer; DISTINCT makes lifecycle drop that run's
// lease once rather than once per step.
constexpr std::string_view kRunsOnComputer = "SELECT DISTINCT run_id FROM step_runs WHERE computer_id = ?";
// This counts step rows, not runs: one cloud run with three steps on the computer gives 3. The
// caller only asks whether the count is above zero.
constexpr std::string_view kCloudRunsOnComputer =
    "SELECT count(*) FROM step_runs s JOIN runs r ON r.id = s.run_id WHERE s.computer_id = ? AND r.placement = 'cloud'";

using respond::Fail;

fleet::ComputerRef RefOf(const domain::Computer& c) {
  return {.ID = c.ID,
          .Provider = c.Provider,
          .ExternalID = c.ExternalID,
          .HostID = c.HostID,
          .HostAddr = c.HostAddr,
          .Container = c.Container,
          .Class = c.Class};
}

// The local container host: the "podman" provider, when it reports storage.
fleet::HostStorage* LocalHost(fleet::Registry* providers, fleet::ProviderPtr& keep) {
  if (!providers) return nullptr;
  auto p = providers->Get("podman");
  if (!p) return nullptr;
  // The returned pointer is taken from the provider held in keep, so the caller must keep that
  // variable alive for as long as it uses the pointer.
  keep = *p;
  return fleet::As<fleet::HostStorage>(keep);
}

}  // namespace

void FleetHandler::ListRuns(web::Ctx& c) {
  if (!DB) return Fail(c, 500, "failed to list runs");
  auto runs = DB->Select<domain::Run>(c.Context(), kRunsOfOrg, {middleware::GetActiveOrgID(c)});
  if (!runs) return Fail(c, 500, "failed to list runs");
  c.JSON({{"runs", *runs}});
}

void FleetHandler::ListRunSteps(web::Ctx& c) {
  auto run = runForOrg(c);
  if (!run) return;
  auto steps = DB->Select<domain::StepRun>(c.Context(), kStepsOfRun, {run->ID});
  c.JSON({{"steps", steps ? nlohmann::json(*steps) : nlohmann::json::array()}});
}

void FleetHandler::ListRunArtifacts(web::Ctx& c) {
  auto run = runForOrg(c);
  if (!run) return;
  auto arts = DB->Select<domain::Artifact>(c.Context(), kArtifactsOfRun, {run->ID});
  c.JSON({{"artifacts", arts ? nlohmann::json(*arts) : nlohmann::json::array()}});
}

std::optional<domain::Computer> FleetHandler::computerForOrg(web::Ctx& c) {
  // A missing database gets the same answer as an unknown computer, and callers that receive a
  // record may then use DB without checking it again.
  if (!DB) {
    Fail(c, 404, "computer not found");
    return std::nullopt;
  }
  return foundOrAnswer(
      c, DB->SelectOne<domain::Computer>(c.Context(), kComputerOfOrg, {c.Params("id"), middleware::GetActiveOrgID(c)}),
      "computer not found", {{"computer_id", c.Params("id")}});
}

// Runs every refusal before touching the provider, then works in a fixed order: provider call,
// stored status, leases, event, answer. A failure on the way ends the request, so each later step
// can rely on the earlier ones having succeeded.
void FleetHandler::lifecycle(web::Ctx& c, std::string_view action, LifecycleOp op, std::string_view status) {
  auto comp = computerForOrg(c);
  if (!comp) return;
  // A cloud run's computer is the worker's: its record here is a replayed
  // copy, and acting on it would reach a container of this host's podman by
  // the worker's name, or nothing at all.
  if (CloudCopies) {
    auto onWorker = DB->ScanValue<int64_t>(c.Context(), kCloudRunsOnComputer, {comp->ID});
    if (!onWorker) return Fail(c, 500, std::string(action) + " failed: " + onWorker.error().What());
    // No value counts as zero, so a computer without cloud steps goes on to the local provider.
    if (onWorker->value_or(0) > 0) {
      return Fail(c, 409, "this computer is on the Murvo worker; pause or stop its run instead");
    }
  }
  // Terminating an already terminated computer is let through and reaches the provider again;
  // suspend and resume are refused with 409.
  if (comp->Status == "terminated" && action != "terminate") {
    return Fail(c, 409, "this computer was deleted and cannot be restarted");
  }
  std::string what(action);
  if (!Providers) return Fail(c, 409, what + " failed: this server has no compute providers");
  auto p = Providers->Get(comp->Provider);
  if (!p) return Fail(c, 409, what + " failed: " + p.error().What());
  // The provider acts before anything is stored, so when it fails the 502 leaves the recorded
  // status as it was.
  if (auto st = op(**p, c.Context(), RefOf(*comp)); !st) return Fail(c, 502, what + " failed: " + st.error().What());
  // The record is written even when the caller has gone: the provider has acted.
  auto bg = base::WithoutCancel(c.Context());
  if (auto st = computeruse::Transition(bg, *DB, comp->ID, std::string(status), base::Time::Now()); !st) {
    // Unlike the 502 above, this answer means the computer has already changed while its record
    // still shows the old status.
    return Fail(c, 500, what + " succeeded but was not recorded: " + st.error().What());
  }
  // Only termination drops leases; a suspended computer still exists and can be resumed.
  if (status == "terminated" && DropLease) {
    // The run engine keeps a lease on the computer for the run's next step;
    // that step must not exec into the removed container.
    if (auto runs = DB->ScanColumn<std::string>(bg, kRunsOnComputer, {comp->ID})) {
      for (const auto& runID : *runs) DropLease(runID, comp->ID);
    }
  }
  // Published after the status is stored, so a listener that reloads the computer on this event
  // reads the new status. The agent_id key is left out when the computer has no agent.
  if (Hub && !comp->OrgID.empty()) {
    nlohmann::json payload = {{"computer_id", comp->ID}, {"status", status}};
    if (comp->AgentID && !comp->AgentID->empty()) payload["agent_id"] = *comp->AgentID;
    Hub->Publish(comp->OrgID, "computer.status", payload);
  }
  c.JSON({{"id", comp->ID}, {"status", status}});
}

// The action word only shapes texts and the terminated check ("suspend failed: ..."), while the
// last argument is what gets stored and published. lifecycle compares both with literals, so
// "terminate" and "terminated" must stay spelled as they are there.
void FleetHandler::SuspendComputer(web::Ctx& c) { lifecycle(c, "suspend", &fleet::Suspend, "suspended"); }
void FleetHandler::ResumeComputer(web::Ctx& c) { lifecycle(c, "resume", &fleet::Resume, "active"); }
void FleetHandler::TerminateComputer(web::Ctx& c) { lifecycle(c, "terminate", &fleet::Terminate, "terminated"); }

void FleetHandler::ViewComputer(web::Ctx& c) {
  auto comp = computerForOrg(c);
  if (!comp) return;
  if (comp->ViewEndpoint.empty()) {
    return Fail(c, 409, "this computer has no view endpoint; headless classes are not watchable");
  }
  // The status is returned rather than checked, so a suspended computer that has an endpoint is
  // answered too.
  c.JSON({{"id", comp->ID}, {"view_endpoint", comp->ViewEndpoint}, {"status", comp->Status}});
}

void FleetHandler::HostStorage(web::Ctx& c) {
  fleet::ProviderPtr keep;
  auto* host = LocalHost(Providers, keep);
  nlohmann::json machine = machineInfo(c.Context(), dataDir());
  // Having no local container host is a normal answer here, with "supported" false and an empty
  // usage list; the machine's own facts are still included.
  if (!host) {
    return c.JSON({{"host", nullptr}, {"supported", false}, {"usage", nlohmann::json::array()}, {"machine", machine}});
  }
  auto usage = host->SystemDiskUsage(c.Context());
  if (!usage) return Fail(c, 503, usage.error().What());
  nlohmann::json info = nullptr;
  // Host details are optional: if they cannot be read, "host" stays null and the usage is still
  // returned, whereas a failed usage query ends in 503.
  if (auto h = host->SystemInfo(c.Context())) info = *h;
  c.JSON({{"supported", true}, {"usage", *usage}, {"host", info}, {"machine", machine}});
}

void FleetHandler::PruneImages(web::Ctx& c) {
  fleet::ProviderPtr keep;
  auto* host = LocalHost(Providers, keep);
  // Pruning has nothing to act on without a local host, so this is an error, unlike the
  // "supported" false answer of HostStorage.
  if (!host) return Fail(c, 400, "this deployment has no local image store");
  auto pruned = host->PruneImages(c.Context());
  if (!pruned) return Fail(c, 500, pruned.error().What());
  c.JSON({{"removed", pruned->Count}, {"freed_bytes", pruned->Bytes}});
}

}  // namespace murvo::handlers
