#pragma once
// Run control: pausing and resuming runs as a whole, with their computers.
// Pausing freezes each active computer of the run through its provider;
// resuming wakes them, or, when a step's scoped model key can no longer be
// used, discards that step's computer so that the step starts afresh with a
// new key. Unlike task control it publishes no events; on a worker it writes
// a run-log entry of the new status instead, so that the local server, which
// replays that log, sees a pause or resume even when no run engine holds the
// run to report it.
#include "internal/handlers/cloud_forward.hpp"
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/domain/records.hpp"
#include "internal/domain/status_store.hpp"
#include "internal/events/hub.hpp"
#include "internal/fleet/fleet.hpp"
#include "internal/quendel/quendel.hpp"
#include "internal/workq/workq.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/orm/orm.hpp"
#include "pkg/web/web.hpp"

namespace murvo::handlers {

// Forgets the run engine's kept lease on a computer that run control has
// terminated, so that the step's next attempt provisions a fresh one.
using LeaseDropper = std::function<void(const std::string& runID, const std::string& computerID)>;

struct RunControlDeps {
  std::shared_ptr<orm::DB> db;
  fleet::Registry* providers = nullptr;
  std::shared_ptr<workq::Queue> queue;
  quendel::ClientPtr keys;  // may be null: no step key is usable
  logger::LoggerPtr log;
  LeaseDropper dropLease;  // may be empty
  // Lets go of what a stopped run still holds (the run engine's
  // ReleaseRun); may be empty where no run engine runs.
  std::function<void(const std::string& runID, bool untilDone)> releaseRun;
  std::function<base::Time()> now;
  // The local server's link to its worker: cloud runs are steered there.
  std::shared_ptr<cloudSubmitter> cloud;
  // Worker mode: writes an entry of the run log (the event is not published).
  std::function<void(const events::Event&)> record;
};

class RunControlHandler {
 public:
  explicit RunControlHandler(RunControlDeps deps);

  // POST "/runs/pause-all", "/runs/resume-all", "/runs/:id/pause", "/runs/:id/resume".
  void RegisterRoutes(web::Router& r);
  // Worker mode: only the per-run pause and resume.
  void RegisterWorkerRoutes(web::Router& r);

  void PauseAll(web::Ctx& c);
  void ResumeAll(web::Ctx& c);
  void PauseOne(web::Ctx& c);
  void ResumeOne(web::Ctx& c);

  // Each answers whether the run moved; one that did not keeps its status
  // (found), and nothing else is done to it.
  base::Result<domain::Moved> pause(const base::Context& ctx, const domain::Run& run) const;
  base::Result<domain::Moved> resume(const base::Context& ctx, const domain::Run& run) const;

 private:
  bool keyUsable(const base::Context& ctx, const domain::StepRun& sr) const;
  void wake(const base::Context& ctx, const std::string& computerID) const;
  void restartSteps(const base::Context& ctx, const std::string& runID, const std::string& computerID,
                    const std::vector<domain::StepRun>& running) const;
  fleet::ProviderPtr providerFor(const domain::Computer& c) const;
  void recordStatus(const base::Context& ctx, const domain::Run& run, const std::string& status) const;
  base::Time now() const;

  RunControlDeps d_;
};

}  // namespace murvo::handlers
