#pragma once
// The server's side of a runner's host calls for one attempt: relays to the
// model router and the gateway with the step's credentials, browser actions,
// and input and screenshots on the computer's display, waiting while a person
// holds the desktop.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/runnerctl/runnerctl.hpp"
#include "pkg/httpclient/httpclient.hpp"

namespace murvo::runnerctl {

// Each exchange, including reading the whole response, is bounded by this.
inline constexpr std::chrono::minutes kExchangeLimit{10};
// How long an agent's action waits for a person to hand the desktop back.
inline constexpr std::chrono::minutes kHandBackWait{30};
// Logged bodies are cut here.
inline constexpr size_t kLoggedBodyBytes = 4096;

struct HostCallerOptions {
  std::string RouterURL;
  std::string GatewayURL;
  std::shared_ptr<LineWriter> Input;
  BrowserManagerPtr Browsers;
  std::string RunID;
  std::string AgentID;
  fleet::SessionPtr Session;
  std::string DesktopKey;
  desktop::RegistryPtr Control;
  logger::LoggerPtr Logger;
  std::shared_ptr<Credentials> Creds;
  // Tests shorten the exchange limit.
  std::chrono::milliseconds Timeout = kExchangeLimit;
};

class hostCaller {
 public:
  explicit hostCaller(HostCallerOptions o);

  // Carries the call out and writes its reply or replies.
  void serve(const base::Context& ctx, const contract::HostCall& call);
  // One reply line; dropped when it cannot be written.
  void write(const contract::HostReply& r);

 private:
  void relay(const base::Context& ctx, const contract::HostCall& call, contract::HostReply& reply);
  void browser(const base::Context& ctx, const contract::HostCall& call, contract::HostReply& reply);
  void desktopAction(const base::Context& ctx, const contract::HostCall& call, contract::HostReply& reply);
  std::optional<base::Error> gateBrowser(const base::Context& ctx, const std::string& action);
  struct LogEntry {
    std::string target, method, url;
    int64_t status = 0;
    std::chrono::nanoseconds took{0};
    size_t request_bytes = 0, response_bytes = 0;
    std::string_view request, response;
    std::string error;
  };
  void logCall(const LogEntry& e);

  std::map<std::string, std::string, std::less<>> bases_;
  httpclient::Client client_;
  HostCallerOptions o_;
};

std::shared_ptr<hostCaller> newHostCaller(HostCallerOptions o);

// The scheme and authority of an address, without its path; an address that
// does not parse as a URL with a host loses its trailing "/" characters.
std::string origin(std::string_view address);
// Whether MURVO_LOG_ROUTER asks for request and response bodies in the log.
bool logBodies();
// The address a call's path names under base; an error when the path does not
// begin with "/" or would reach another host or port than the base's.
base::Result<std::string> joinCallURL(std::string_view base, std::string_view path);
// A body as it is logged: cut at 4096 bytes with a notice of its full size.
std::string loggedBody(std::string_view body);

}  // namespace murvo::runnerctl
