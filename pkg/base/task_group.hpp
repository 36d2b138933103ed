#pragma once
// Background work with one owner: a group of threads bound to a context.
// The owner starts each task with Go, stops the group (its context, and so
// every task's, is cancelled) and joins it; the destructor does both, so no
// task outlives the object that started it. Tasks that have returned are
// joined as new ones start, so a long-lived group keeps no dead threads.
//
//   base::TaskGroup rounds(serverCtx);
//   rounds.Go([this](const base::Context& ctx) { runRound(ctx, ...); });
//   ...
//   rounds.Stop();
//   rounds.Wait();
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/context.hpp"

namespace murvo::base {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own with the group's context. A task that
  // must finish its work whatever happens (a notice already promised) takes
  // WithoutCancel of it; it is still joined.
  void Go(std::function<void(const Context&)> fn);
  // Cancels the group's context; tasks started afterwards see it ended.
  void Stop();
  // Joins every task, those started while it waits included. Never called
  // from one of the group's own tasks.
  void Wait();
  // Waits until no task runs, at most d; true when none does.
  bool WaitIdle(std::chrono::milliseconds d);
  // Tasks that have not returned yet.
  size_t Running() const;
  const Context& context() const { return pair_.ctx; }

 private:
  void reapLocked(std::vector<std::jthread>& out);
  CancelPair pair_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<uint64_t, std::jthread> threads_;
  std::vector<uint64_t> done_;  // returned, not yet joined
  uint64_t next_ = 0;
  size_t running_ = 0;
};

}  // namespace murvo::base
