#pragma once
// A job pool that keeps as many threads running as there are cores (the HTTP
// workers) starts a spare thread when one of its jobs waits on something slow
// (a peer, a person, a child process), so that waiting work never starves
// the rest. A wait that more threads could only join, for one of a fixed set
// of database connections say, is declared with QueueWait: the pool then
// counts the waiting thread as busy and adds no thread that would only wait
// beside it.
#include <atomic>

namespace murvo::base {

class QueueWait {
 public:
  QueueWait() : flag_(Flag()) {
    if (flag_) flag_->fetch_add(1, std::memory_order_relaxed);
  }
  ~QueueWait() {
    if (flag_) flag_->fetch_sub(1, std::memory_order_relaxed);
  }
  QueueWait(const QueueWait&) = delete;
  QueueWait& operator=(const QueueWait&) = delete;

  // The counter of the calling thread's pool slot (null outside a pool); the
  // pool sets it on each of its threads.
  static std::atomic<int>*& Flag() {
    thread_local std::atomic<int>* flag = nullptr;
    return flag;
  }

 private:
  std::atomic<int>* flag_;
};

}  // namespace murvo::base
