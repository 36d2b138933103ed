#pragma once
// The takeover registry: the in-memory record of people holding the desktops
// of agents' computers. While a person holds a desktop the agent's input and
// browser actions on it wait; once the hold ends the agent is told that the
// screen may have changed until it has looked again.
//
// One registry per server process. Holds are keyed by the computer's row id
// and end with the process, without events.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/base/result.hpp"
#include "pkg/base/time.hpp"
#include "pkg/contract/contract.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::desktop {

// One input event a person sent to the desktop, as the step-runner protocol
// defines it (kind, x, y, button, keys, text).
using TakeoverEvent = contract::TakeoverEvent;

// One person's hold of one desktop.
struct Control {
  std::string Key;         // the computer row id
  std::string OrgID;
  std::string RunID;       // the run through which the person reached the desktop
  std::string AgentID;     // empty when the computer names no agent
  std::string ComputerID;  // the computer row id
  std::string UserID;      // who holds it
  base::Time Since;        // set by Acquire
};

// The outcome of ending a hold.
struct Released {
  Control Ctl;
  std::vector<TakeoverEvent> Events;  // in the order recorded
};

extern const base::Error ErrHeldByOther;    // "someone else has control of this desktop"
extern const base::Error ErrNotHolder;      // "you do not have control of this desktop"
extern const base::Error ErrHumanControl;   // a person still holds it (addressed to the agent)
extern const base::Error ErrScreenChanged;  // a hold just ended (addressed to the agent)

// Called on every start (held true) and end (held false) of a hold, after the
// registry's lock is released.
using NotifyFunc = std::function<void(const Control&, bool held)>;

// The payload of the "desktop.takeover" event for a hold:
// {"computer_id", "run_id", "agent_id", "user_id", "held"}. Main's notify
// function publishes it for Control.OrgID:
//   NewRegistry([&hub](const Control& c, bool held) {
//     hub.Publish(c.OrgID, "desktop.takeover", TakeoverPayload(c, held)); });
nlohmann::json TakeoverPayload(const Control& c, bool held);

struct AcquireResult {
  Control InForce;
  std::optional<Released> Superseded;  // the person's earlier hold that this ended
};

class Registry {
 public:
  using SteadyClock = std::chrono::steady_clock;

  explicit Registry(NotifyFunc notify = nullptr);

  // Starts c.UserID's hold of c.Key. Holding it already: the hold in force
  // (Since unchanged), nothing published. Held by someone else:
  // ErrHeldByOther. A hold of another key by the same person ends first.
  base::Result<AcquireResult> Acquire(Control c);
  // Ends the hold when user holds key; else ErrNotHolder.
  base::Result<Released> Release(const std::string& key, const std::string& user);
  // Ends user's hold of key only when it is the hold that began at since
  // (a hold taken again later is another hold); else ErrNotHolder.
  base::Result<Released> ReleaseIfSince(const std::string& key, const std::string& user, const base::Time& since);
  // Ends any hold of key, whoever holds it, and clears its stale mark.
  std::optional<Released> Forget(const std::string& key);
  std::optional<Control> Holder(const std::string& key) const;
  bool CanInput(const std::string& key, const std::string& user) const;
  // Whether the agent may act on key now: waits while a person holds it (up
  // to max_wait when above zero); ErrScreenChanged while the key is stale;
  // "waited %s: %w" matching ErrHumanControl when the limit passes; the
  // context's error when it ends first.
  base::Status WaitForAgent(const base::Context& ctx, const std::string& key,
                            std::chrono::nanoseconds max_wait);
  // The agent has looked at the screen: clears the stale mark.
  void Seen(const std::string& key);
  void RecordEvent(const std::string& key, const std::string& user, const TakeoverEvent& ev);
  // The live holds of org, earliest first.
  std::vector<Control> List(const std::string& org) const;

  // Test hooks: the wall clock of Since and the clock the wait limit runs on.
  void SetClocks(std::function<base::Time()> now, std::function<SteadyClock::time_point()> steady);

 private:
  struct Holding {
    Control ctl;
    std::vector<TakeoverEvent> events;
  };
  struct Wake {
    bool closed = false;
  };
  std::optional<Released> releaseLocked(const std::string& key);
  void notify(const Control& c, bool held) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // signalled whenever a wake is closed
  std::map<std::string, Holding> held_;
  std::map<std::string, std::string> by_user_;
  std::map<std::string, bool> stale_;
  std::map<std::string, std::shared_ptr<Wake>> wake_;
  NotifyFunc notify_;
  std::function<base::Time()> now_;
  std::function<SteadyClock::time_point()> steady_;
};

using RegistryPtr = std::shared_ptr<Registry>;
RegistryPtr NewRegistry(NotifyFunc notify);

}  // namespace murvo::desktop
