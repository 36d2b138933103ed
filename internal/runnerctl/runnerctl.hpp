#pragma once
// The runner client: starts murvo-runner for one step attempt inside a
// computer, feeds it the start record, pumps its three standard streams, hands
// its events to the step one at a time, serves its host calls, and lets the
// step send a cancel request or a new direction while the runner works.
//
//   runnerctl::Client c(session, computer_id);
//   auto events = std::make_shared<runnerctl::EventChannel>();
//   std::jthread t([&] { result = c.Start(ctx, start, env, events); });
//   while (auto ev = events->Recv()) handle(*ev);
//   t.join();  // then look at result
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/desktop/control.hpp"
#include "internal/fleet/fleet.hpp"
#include "pkg/base/result.hpp"
#include "pkg/contract/contract.hpp"
#include "pkg/logger/logger.hpp"

namespace murvo::base {
class Context;
class Writer;
}

namespace murvo::runnerctl {

// The attempt's current credentials; asked before every relayed call.
class Credentials {
 public:
  virtual ~Credentials() = default;
  // The step token for the next gateway call.
  virtual base::Result<std::string> GatewayToken() = 0;
  // The model key for the next router call.
  virtual base::Result<std::string> ModelKey(const base::Context& ctx) = 0;
};

// One action on the agent's browser, as the runner sends it.
struct BrowserRequest {
  std::string action;
  std::string url;         // omitted when empty
  int64_t ref = 0;         // omitted when 0
  std::string text;        // omitted when empty
  int64_t timeout_ms = 0;  // omitted when 0
  std::string tab_id;      // omitted when empty
};

struct BrowserResponse {
  std::string result;          // always written
  std::string screenshot_b64;  // omitted when empty
  std::string page_url;        // omitted when empty
  std::string tab_id;          // omitted when empty
  std::string error;           // omitted when empty
};

base::Result<BrowserRequest> DecodeBrowserRequest(std::string_view text);
std::string EncodeBrowserResponse(const BrowserResponse& r);

// The agents' browsers: one session per key, actions serialised per session.
// computer is the agent's computer, or null when the step has none (the
// browser then runs nowhere and the action answers why).
class BrowserManager {
 public:
  virtual ~BrowserManager() = default;
  virtual BrowserResponse Do(const base::Context& ctx, const std::string& key, const BrowserRequest& req,
                             fleet::SessionPtr computer, const std::string& agent_id) = 0;
};
using BrowserManagerPtr = std::shared_ptr<BrowserManager>;

// A hand-over of the runner's events without a queue: Send waits until the
// step's handler has taken the event, so a slow handler holds the runner's
// output back instead of using memory.
class EventChannel {
 public:
  // False when the channel was closed before the event was taken.
  bool Send(contract::StepEvent ev);
  // The next event; nullopt once the channel is closed.
  std::optional<contract::StepEvent> Recv();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<contract::StepEvent> slot_;
  bool closed_ = false;
  uint64_t sent_ = 0, taken_ = 0;
};
using EventChannelPtr = std::shared_ptr<EventChannel>;

// What the step hands to Start besides the start record.
struct StepEnv {
  std::string StepToken;
  std::string GatewayURL;     // the server's gateway address (MURVO_GATEWAY_URL)
  std::string QuendelAPIKey;  // the attempt's model key; empty without a key service
  std::string RouterURL;      // the model router (SMART_ROUTER_URL)
  BrowserManagerPtr Browsers;
  std::string RunID;
  std::string AgentID;
  desktop::RegistryPtr DesktopControl;
  std::vector<std::string> BlockedHosts;  // sorted host names the agent's browser must not open
  logger::LoggerPtr Logger;
  std::shared_ptr<Credentials> Creds;
};

// The runner's input: every line, whoever writes it, goes out whole under one
// lock. Writes fail once the runner has gone.
class LineWriter {
 public:
  explicit LineWriter(std::shared_ptr<base::Writer> w) : w_(std::move(w)) {}
  base::Status WriteLine(std::string_view encoded);
  // Held while the start record is written, so nothing gets in before it.
  std::mutex& mu() { return mu_; }
  base::Status WriteLocked(std::string_view encoded);

 private:
  std::mutex mu_;
  std::shared_ptr<base::Writer> w_;
};

class Client {
 public:
  // sess may be null, in which case nothing can be started. computer_id is
  // also the key of a person's hold on the computer's desktop.
  Client(fleet::SessionPtr sess, std::string computer_id);

  // Runs the runner until it exits. Every event but host calls goes into
  // events, in order; events is closed before Start returns.
  base::Status Start(const base::Context& ctx, const contract::StepStart& start, const StepEnv& env,
                     EventChannelPtr events);
  base::Status Cancel(const base::Context& ctx, const contract::Cancel& c);
  base::Status SendDirective(const base::Context& ctx, const contract::DirectiveDelivery& d);

 private:
  fleet::SessionPtr sess_;
  std::string computer_id_;
  std::mutex mu_;
  std::shared_ptr<LineWriter> stdin_;
};

// The path (and anything after it) of the configured router address:
// "http://localhost:8083/v1" gives "/v1"; no "://" or no path gives "".
std::string routerPath(std::string_view configured);

// The shell script that writes the browser's URL block list into both
// managed-policy folders, or removes it when there are no hosts.
std::string ChromePolicyScript(const std::vector<std::string>& hosts);

// The seven entries of the runner's environment, in order.
std::vector<std::string> RunnerEnv(const StepEnv& env);

}  // namespace murvo::runnerctl
