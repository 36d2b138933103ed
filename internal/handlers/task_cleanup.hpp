#pragma once
// Winding a task down when the person marks it done and the task was started
// with clean-up on done: the agents made for the task are retired into
// memorial cards, the computers its runs used are terminated, and, in the
// background, the model writes each retired agent a one-line epitaph that
// replaces the plain default on its card.
//
// The completion route calls cleanupTask after storing the task's new status,
// with a context that is not cancelled with the request and that carries the
// caller's bearer token (the model call obtains a key for that person).
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/domain/records.hpp"
#include "internal/events/hub.hpp"
#include "internal/fleet/fleet.hpp"
#include "internal/router/router.hpp"
#include "pkg/base/context.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::handlers {

// The card's epitaph until the model writes one, and for good when it does not.
extern const char* const kDefaultEpitaph;  // "Retired when the work was done."
extern const char* const kEpitaphSystemPrompt;

class TaskCleaner {
 public:
  // providers, hub and router may be null: then no computer is asked to
  // terminate (rows are still marked), nothing is published, no epitaph is
  // written.
  TaskCleaner(std::shared_ptr<orm::DB> db, fleet::Registry* providers, events::HubPtr hub, router::ClientPtr router,
              logger::LoggerPtr log);
  // Cancels the epitaph writers still running and waits for them.
  ~TaskCleaner();
  TaskCleaner(const TaskCleaner&) = delete;
  TaskCleaner& operator=(const TaskCleaner&) = delete;

  // Retires the task's agents (keeping reused ones unless the task retires
  // them too), starts the epitaph writer, terminates the task's computers.
  // Failures are logged or ignored; none reaches the caller.
  void cleanupTask(const base::Context& ctx, const domain::Task& task);

  // Asks the model for the cards' epitaphs and stores them; bounded by 120 s
  // and silent on every failure. cleanupTask runs it on a thread of its own.
  void writeEpitaphs(const base::Context& ctx, const std::vector<domain::Collectible>& cards,
                     const domain::Task& task);

  // Waits until no epitaph writer is running.
  void Wait();

 private:
  void terminateComputers(const base::Context& ctx, const domain::Task& task);
  std::vector<std::string> workOf(const base::Context& ctx, const std::string& taskID, const std::string& agentID);
  void startWriter(const base::Context& ctx, std::vector<domain::Collectible> cards, domain::Task task);

  std::shared_ptr<orm::DB> db_;
  fleet::Registry* providers_;
  events::HubPtr hub_;
  router::ClientPtr router_;
  logger::LoggerPtr log_;

  // Writers end when this is cancelled (at destruction).
  base::CancelPair stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  int writing_ = 0;
  struct writer {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<writer> writers_;
};

}  // namespace murvo::handlers
