/*
 * Tracks which person has control of which desktop and holds agents back meanwhile. One mutex
 * guards the tables; held_ and by_user_ are changed together, so a desktop has one holder and a
 * user holds one desktop. Every way of ending a hold goes through releaseLocked, which marks the
 * screen as changed and wakes the agents waiting in WaitForAgent. Except after Forget, an agent is
 * then refused until Seen clears the mark. Notifications go out after the mutex is released, so a
 * callback may use the registry itself.
 */
#include "internal/desktop/control.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::desktop {

using base::Fail;
using base::Result;
using base::Status;

const base::Error ErrHeldByOther = base::Error::Sentinel("someone else has control of this desktop");
const base::Error ErrNotHolder = base::Error::Sentinel("you do not have control of this desktop");
const base::Error ErrHumanControl = base::Error::Sentinel(
    "a person still has control of this desktop: do not click or type. You may take a screenshot to "
    "watch; try again later");
const base::Error ErrScreenChanged = base::Error::Sentinel(
    "a person just had control of this desktop and may have changed what is on screen: take a "
    "screenshot before clicking or typing");

nlohmann::json TakeoverPayload(const Control& c, bool held) {
  return nlohmann::json{{"computer_id", c.ComputerID},
                        {"run_id", c.RunID},
                        {"agent_id", c.AgentID},
                        {"user_id", c.UserID},
                        {"held", held}};
}

Registry::Registry(NotifyFunc notify)
    : notify_(std::move(notify)), now_([] { return base::Time::Now(); }),
      steady_([] { return SteadyClock::now(); }) {}

RegistryPtr NewRegistry(NotifyFunc notify) { return std::make_shared<Registry>(std::move(notify)); }

// An empty function leaves that clock as it is. Both clocks are called with mu_ held, so they must
// not call back into the registry.
void Registry::SetClocks(std::function<base::Time()> now, std::function<SteadyClock::time_point()> steady) {
  std::lock_guard g(mu_);
  if (now) now_ = std::move(now);
  if (steady) steady_ = std::move(steady);
}

void Registry::notify(const Control& c, bool held) const {
  if (notify_) notify_(c, held);
}

// The caller must hold mu_ and must send the notification itself after letting go of it. Gives
// nullopt, and changes nothing, when the desktop is not held.
std::optional<Released> Registry::releaseLocked(const std::string& key) {
  auto it = held_.find(key);
  if (it == held_.end()) return std::nullopt;
  Released r{std::move(it->second.ctl), std::move(it->second.events)};
  held_.erase(it);
  if (auto u = by_user_.find(r.Ctl.UserID); u != by_user_.end() && u->second == key) by_user_.erase(u);
  stale_[key] = true;
  // The wake object belongs to the hold that ends here. Removing it makes agents that wait on a
  // later holder start with a fresh, open one.
  if (auto w = wake_.find(key); w != wake_.end()) {
    w->second->closed = true;
    wake_.erase(w);
    cv_.notify_all();
  }
  return r;
}

Result<AcquireResult> Registry::Acquire(Control c) {
  std::optional<Released> superseded;
  {
    std::lock_guard g(mu_);
    if (auto it = held_.find(c.Key); it != held_.end()) {
      // Asking again is harmless: the user gets the running hold with its first Since, and no
      // notification is sent.
      if (it->second.ctl.UserID == c.UserID) return AcquireResult{it->second.ctl, std::nullopt};
      return Fail(ErrHeldByOther);
    }
    if (auto u = by_user_.find(c.UserID); u != by_user_.end()) {
      // Copied, because releaseLocked erases the by_user_ entry this string lives in and still
      // uses the key afterwards.
      std::string other = u->second;
      superseded = releaseLocked(other);
    }
    c.Since = now_();
    held_[c.Key] = Holding{c, {}};
    by_user_[c.UserID] = c.Key;
  }
  // The old desktop is reported as released before the new one is reported as held.
  if (superseded) notify(superseded->Ctl, false);
  notify(c, true);
  return AcquireResult{c, std::move(superseded)};
}

Result<Released> Registry::Release(const std::string& key, const std::string& user) {
  std::optional<Released> r;
  {
    std::lock_guard g(mu_);
    auto it = held_.find(key);
    if (it == held_.end() || it->second.ctl.UserID != user) return Fail(ErrNotHolder);
    r = releaseLocked(key);
  }
  notify(r->Ctl, false);
  return std::move(*r);
}

Result<Released> Registry::ReleaseIfSince(const std::string& key, const std::string& user, const base::Time& since) {
  std::optional<Released> r;
  {
    std::lock_guard g(mu_);
    auto it = held_.find(key);
    // Comparing Since keeps a late release from ending a newer hold of the same user. If a hold
    // from 10:00 was given up and taken again at 10:05, a release meant for 10:00 gets
    // ErrNotHolder.
    if (it == held_.end() || it->second.ctl.UserID != user || it->second.ctl.Since != since) {
      return Fail(ErrNotHolder);
    }
    r = releaseLocked(key);
  }
  notify(r->Ctl, false);
  return std::move(*r);
}

std::optional<Released> Registry::Forget(const std::string& key) {
  std::optional<Released> r;
  {
    std::lock_guard g(mu_);
    r = releaseLocked(key);
    // Must follow releaseLocked, which sets this mark. Agents woken by the release then find
    // neither a holder nor a mark and may go on.
    stale_.erase(key);
  }
  if (r) notify(r->Ctl, false);
  return r;
}

std::optional<Control> Registry::Holder(const std::string& key) const {
  std::lock_guard g(mu_);
  if (auto it = held_.find(key); it != held_.end()) return it->second.ctl;
  return std::nullopt;
}

bool Registry::CanInput(const std::string& key, const std::string& user) const {
  // An empty name is no user, whatever the table holds.
  if (user.empty()) return false;
  std::lock_guard g(mu_);
  auto it = held_.find(key);
  return it != held_.end() && it->second.ctl.UserID == user;
}

Status Registry::WaitForAgent(const base::Context& ctx, const std::string& key,
                              std::chrono::nanoseconds max_wait) {
  // Registered before the lock is taken: the callback takes it, and runs at
  // once when the context has already ended.
  auto reg = ctx.OnDone([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  std::optional<SteadyClock::time_point> deadline;
  // Zero or a negative wait means no time limit; then only a release or the end of the context
  // stops the waiting.
  if (max_wait.count() > 0) deadline = steady_() + max_wait;
  for (;;) {
    // Checked again after each wake, since another person may have taken the desktop before this
    // thread got the lock back.
    if (!held_.contains(key)) {
      auto s = stale_.find(key);
      if (s != stale_.end() && s->second) return Fail(ErrScreenChanged);
      return base::Ok();
    }
    auto& w = wake_[key];
    if (!w) w = std::make_shared<Wake>();
    // Keeps the object alive after releaseLocked drops it from wake_, so the loop can still see
    // that it was closed.
    std::shared_ptr<Wake> mine = w;
    while (!mine->closed) {
      if (ctx.Done()) return Fail(ctx.Err().value_or(base::ErrCanceled));
      auto slice = std::chrono::nanoseconds(std::chrono::milliseconds(200));
      if (deadline) {
        auto left = *deadline - steady_();
        if (left <= SteadyClock::duration::zero()) {
          return Fail(base::Wrap(ErrHumanControl, "waited {}", base::FormatDuration(max_wait)));
        }
        // With 500 ms allowed and no wake-up, the waits are about 200, 200 and 100 ms. Short
        // slices also let a replaced steady clock be read again soon, as wait_for itself follows
        // real time.
        slice = std::min<std::chrono::nanoseconds>(slice, left);
      }
      cv_.wait_for(l, slice);
    }
  }
}

void Registry::Seen(const std::string& key) {
  std::lock_guard g(mu_);
  stale_.erase(key);
}

void Registry::RecordEvent(const std::string& key, const std::string& user, const TakeoverEvent& ev) {
  std::lock_guard g(mu_);
  auto it = held_.find(key);
  // Events from anyone but the present holder are dropped without an error. Those kept are handed
  // over with the hold when it ends.
  if (it != held_.end() && it->second.ctl.UserID == user) it->second.events.push_back(ev);
}

std::vector<Control> Registry::List(const std::string& org) const {
  std::vector<Control> out;
  {
    std::lock_guard g(mu_);
    for (const auto& [_, h] : held_) {
      if (h.ctl.OrgID == org) out.push_back(h.ctl);
    }
  }
  // Works on copies after the lock is released, with the longest-running hold first.
  std::stable_sort(out.begin(), out.end(), [](const Control& a, const Control& b) { return a.Since < b.Since; });
  return out;
}

}  // namespace murvo::desktop
