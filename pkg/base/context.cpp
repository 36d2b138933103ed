/*
 * Implements contexts as a tree of shared states, in which a child owns its parent while the
 * parent reaches a linked child only through a weakly bound callback. An end may come from a
 * cancel function, the deadline thread or the parent, and goes through Finish, which records the
 * first outcome, wakes waiters and then runs the callbacks, among them those that finish linked
 * children. Deadlines wait in one process-wide queue served by a single thread.
 */
#include "pkg/base/context.hpp"

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace murvo::base {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

namespace detail {

// mu guards done, err, cause, next_id and callbacks. The parent, deadline, key and value are read
// without it, so they must be set before the context is handed to a caller.
struct ContextState : std::enable_shared_from_this<ContextState> {
  std::shared_ptr<ContextState> parent;
  bool cancellable = true;  // false for Background and WithoutCancel
  std::optional<Context::Clock::time_point> deadline;
  std::string key;
  std::any value;
  bool has_value = false;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Error> cause;
  // Starts at 1 because id 0 marks an empty Registration.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  Context::Registration parent_reg;

  // The first call wins and later ones change nothing. Callbacks are taken out under the lock but
  // run after it is released, since they may call Err() or OnDone() on this same context. Once
  // taken out, a callback runs even if its Registration is reset meanwhile.
  void Finish(const Error& e, std::optional<Error> c) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard<std::mutex> g(mu);
      if (done) return;
      done = true;
      err = e;
      cause = c ? std::move(c) : std::optional<Error>(e);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }
};

namespace {

// One thread ends contexts whose deadline passed. The timer itself is never
// destroyed, since contexts may be made and dropped up to the very end; its
// thread is started with the first deadline and stopped and joined when the
// program exits. Deadlines set after that are no longer watched.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();
    static const Joiner joiner{t};
    return *t;
  }
  void Add(Context::Clock::time_point at, std::weak_ptr<ContextState> s) {
    std::lock_guard<std::mutex> g(mu_);
    queue_.emplace(at, std::move(s));
    if (!thread_.joinable() && !stopped_) thread_ = std::jthread([this] { Loop(); });
    // Wakes the loop even while it sleeps towards another deadline, as the new one may be earlier.
    cv_.notify_all();
  }

 private:
  struct Joiner {
    DeadlineTimer* t;
    ~Joiner() { t->Stop(); }
  };
  DeadlineTimer() = default;

  void Stop() {
    std::jthread thread;
    {
      std::lock_guard<std::mutex> g(mu_);
      stopped_ = true;
      // Moved out so that the jthread's destructor joins at the end of Stop, after mu_ is
      // released; Loop needs mu_ to see stopped_ and leave.
      thread = std::move(thread_);
    }
    cv_.notify_all();
    // A deadline's callback that ends the program runs on the thread itself.
    if (thread.joinable() && thread.get_id() == std::this_thread::get_id()) thread.detach();
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopped_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto s = it->second.lock();
      queue_.erase(it);
      if (s) {
        // Finish runs callbacks, which may set a new deadline and so need mu_ in Add. They run on
        // this thread, so a slow one delays later deadlines.
        lock.unlock();
        s->Finish(ErrDeadlineExceeded, std::nullopt);
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Ordered by time, so begin() is the next to fire; equal deadlines can coexist. The weak
  // pointers let a context be dropped before its time.
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> queue_;
  bool stopped_ = false;
  std::jthread thread_;
};

std::shared_ptr<ContextState> MakeBackground() {
  auto s = std::make_shared<ContextState>();
  s->cancellable = false;
  return s;
}

}  // namespace
}  // namespace detail

using detail::ContextState;

Context::Context() : state_(detail::MakeBackground()) {}

bool Context::Done() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->err;
}

std::optional<Error> Context::Cause() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->cause;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->done; });
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

// Unregisters the callback held so far, then zeroes the source's id so that only this handle can
// unregister the new one.
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard<std::mutex> g(s->mu);
    s->callbacks.erase(id_);
  }
  id_ = 0;
  state_.reset();
}

// The check and the insertion share the lock under which Finish sets done, so a callback is either
// in the map when Finish takes it or runs here, outside the lock.
Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (!state_->done) {
      r.state_ = state_;
      r.id_ = state_->next_id++;
      state_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

// The pointer refers into the state that holds the value, so it is valid only while some context
// keeps that state alive.
const std::any* Context::Value(const std::string& key) const {
  for (auto s = state_; s; s = s->parent) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

Context Background() { return Context(); }

namespace {

std::shared_ptr<ContextState> Child(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state();
  s->deadline = parent.Deadline();
  return s;
}

// The callback is stored in the parent, so a strong pointer to the parent would be a cycle and one
// to the child would keep it alive. If the parent has already ended, the child is finished before
// this returns.
void LinkToParent(const std::shared_ptr<ContextState>& s, const Context& parent) {
  std::weak_ptr<ContextState> weak = s;
  s->parent_reg = parent.OnDone([weak, parent_state = std::weak_ptr<ContextState>(parent.state())] {
    auto child = weak.lock();
    auto p = parent_state.lock();
    if (!child) return;
    std::optional<Error> err, cause;
    if (p) {
      std::lock_guard<std::mutex> g(p->mu);
      err = p->err;
      cause = p->cause;
    }
    child->Finish(err.value_or(ErrCanceled), cause);
  });
}

}  // namespace

CancelPair WithCancel(const Context& parent) {
  auto s = Child(parent);
  LinkToParent(s, parent);
  // Weak, so holding the cancel function does not keep the context alive, and calling it after the
  // context is gone does nothing.
  std::weak_ptr<ContextState> weak = s;
  CancelFunc cancel = [weak](std::optional<Error> cause) {
    if (auto st = weak.lock()) st->Finish(ErrCanceled, std::move(cause));
  };
  return {Context(s), cancel};
}

CancelPair WithDeadline(const Context& parent, Context::Clock::time_point t) {
  auto pd = parent.Deadline();
  auto pair = WithCancel(parent);
  auto s = pair.ctx.state();
  // The earlier time wins: a parent with 1s left and a request for 5s give 1s.
  s->deadline = pd && *pd < t ? *pd : t;
  if (Context::Clock::now() >= *s->deadline) {
    s->Finish(ErrDeadlineExceeded, std::nullopt);
  } else {
    detail::DeadlineTimer::Get().Add(*s->deadline, s);
  }
  return pair;
}

CancelPair WithTimeout(const Context& parent, Context::Clock::duration d) {
  return WithDeadline(parent, Context::Clock::now() + d);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto s = Child(parent);
  s->key = std::move(key);
  s->value = std::move(value);
  s->has_value = true;
  LinkToParent(s, parent);
  return Context(s);
}

// Without LinkToParent no end reaches this state from above, while the parent pointer set by Child
// keeps values reachable. The inherited deadline has to be cleared, or Deadline() would report one
// that is not enforced.
Context WithoutCancel(const Context& parent) {
  auto s = Child(parent);
  s->cancellable = false;
  s->deadline.reset();
  return Context(s);
}

}  // namespace murvo::base
