#pragma once
// A cancellable context in the manner of Go's: cancellation with a cause, an
// optional deadline, values, and a view that ignores cancellation for
// bookkeeping that must outlive a request or a run.
//
// Every blocking call in the server takes a Context and returns promptly when
// it ends: WaitFor() sleeps until the context ends or the time passes, and
// OnDone() registers a callback (used to wake condition variables, abort
// transfers or kill child processes).
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>

#include "pkg/base/result.hpp"

namespace murvo::base {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct ContextState;
}

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context();  // Background

  // True once the context (or any parent) was cancelled or its deadline passed.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nullopt before.
  std::optional<Error> Err() const;
  // The cause given to the cancel function, else Err().
  std::optional<Error> Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps until the context ends or d passes. Returns true when it ended.
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // Registers fn to run once when the context ends (at once when it already
  // has). The returned handle unregisters it when destroyed or reset.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::weak_ptr<detail::ContextState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Looks up a value stored with WithValue under key (innermost first).
  const std::any* Value(const std::string& key) const;
  template <typename T>
  const T* ValueAs(const std::string& key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  std::shared_ptr<detail::ContextState> state() const { return state_; }
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<detail::ContextState> state_;
};

using CancelFunc = std::function<void(std::optional<Error> cause)>;

struct CancelPair {
  Context ctx;
  CancelFunc cancel;
  void Cancel() const { cancel(std::nullopt); }
  void Cancel(Error cause) const { cancel(std::move(cause)); }
};

Context Background();
CancelPair WithCancel(const Context& parent);
CancelPair WithTimeout(const Context& parent, Context::Clock::duration d);
CancelPair WithDeadline(const Context& parent, Context::Clock::time_point t);
Context WithValue(const Context& parent, std::string key, std::any value);
// Keeps the parent's values but never ends.
Context WithoutCancel(const Context& parent);

// Waits on cv (with lock held) until pred() is true or ctx ends. Returns pred().
template <typename Pred>
bool WaitUntil(const Context& ctx, std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               Pred pred) {
  // A context that has already ended runs the callback right here, where the
  // lock is held: it must not take the lock then. A callback that runs before
  // the registration returns needs no lock either, since the loop below looks
  // at the context before it first waits.
  // (Shared: a callback may still run on the cancelling thread after this
  // function has returned.)
  auto registered = std::make_shared<std::atomic<bool>>(false);
  auto reg = ctx.OnDone([&cv, registered, m = lock.mutex()] {
    if (registered->load()) {
      std::lock_guard<std::mutex> g(*m);
      cv.notify_all();
    } else {
      cv.notify_all();
    }
  });
  registered->store(true);
  while (!pred()) {
    if (ctx.Done()) return pred();
    cv.wait_for(lock, std::chrono::milliseconds(250));
  }
  return true;
}

}  // namespace murvo::base
