#include "pkg/base/task_group.hpp"

namespace murvo::base {

TaskGroup::TaskGroup(const Context& parent) : pair_(WithCancel(parent)) {}

TaskGroup::~TaskGroup() {
  Stop();
  Wait();
}

void TaskGroup::reapLocked(std::vector<std::jthread>& out) {
  for (uint64_t id : done_) {
    if (auto it = threads_.find(id); it != threads_.end()) {
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  done_.clear();
}

void TaskGroup::Go(std::function<void(const Context&)> fn) {
  std::vector<std::jthread> ended;
  {
    std::lock_guard g(mu_);
    reapLocked(ended);
    const uint64_t id = ++next_;
    running_++;
    // The thread records its end under the lock, so not before it is in the map.
    threads_.emplace(id, std::jthread([this, id, fn = std::move(fn), ctx = pair_.ctx] {
                       fn(ctx);
                       std::lock_guard done(mu_);
                       done_.push_back(id);
                       running_--;
                       idle_.notify_all();
                     }));
  }
  // Joined outside the lock: a returned thread may still be leaving its body.
  ended.clear();
}

void TaskGroup::Stop() { pair_.Cancel(); }

void TaskGroup::Wait() {
  for (;;) {
    std::vector<std::jthread> all;
    {
      std::lock_guard g(mu_);
      if (threads_.empty()) return;
      for (auto& [id, t] : threads_) all.push_back(std::move(t));
      threads_.clear();
      done_.clear();
    }
    all.clear();  // joins
  }
}

bool TaskGroup::WaitIdle(std::chrono::milliseconds d) {
  std::unique_lock g(mu_);
  return idle_.wait_for(g, d, [&] { return running_ == 0; });
}

size_t TaskGroup::Running() const {
  std::lock_guard g(mu_);
  return running_;
}

}  // namespace murvo::base
