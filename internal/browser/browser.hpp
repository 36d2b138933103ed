#pragma once
// Agents' browser sessions: one Chromium per run (or per run and agent),
// the one inside the step's computer, driven over its debugging protocol.
// The browser is started there with the launcher "murvo-chrome", and its
// debugging port is relayed to a port on this machine's loopback address
// through the computer's DialPort. There is no browser on the server's own
// machine: without one in the computer an action answers why.
//
// Every request the browser makes (navigations, clicks, redirects, page
// scripts, frames, workers) is intercepted and checked with CheckURL, so the
// guard does not depend on how the agent reached an address.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/fleet/fleet.hpp"
#include "pkg/base/result.hpp"
#include "pkg/logger/logger.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::browser {

struct Request {
  std::string Action;
  std::string URL;
  int64_t Ref = 0;
  std::string Text;
  int64_t Timeout = 0;  // milliseconds, for "wait_for"
  std::string TabID;
};

struct Response {
  std::string Result;
  std::string ScreenshotB64;
  std::string PageURL;
  std::string TabID;
  std::string Error;  // when set, no other field is
};

class Session;

class Manager {
 public:
  explicit Manager(logger::LoggerPtr log) : log_(std::move(log)) {}
  ~Manager();

  // One action in the key's session, created on first use from computer.
  // Never fails: errors are answered in Response::Error.
  Response Do(const base::Context& ctx, const std::string& key, const Request& req, fleet::SessionPtr computer,
              const std::string& agentID);
  // Closes every session of the run (keys runID and runID NUL agent).
  void Close(const std::string& runID);
  void CloseAll();

  // Seam for tests: the local port of a session's relay (0 when none).
  int RelayPort(const std::string& key);

 private:
  base::Result<std::shared_ptr<Session>> session(const std::string& key, fleet::SessionPtr computer,
                                                 const std::string& agentID);
  logger::LoggerPtr log_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

// Reads "PORT ws://..." out of the launcher's output.
struct ChromeLine {
  int Port = 0;
  std::string URL;
};
base::Result<ChromeLine> parseChromeLine(std::string_view output);
// The websocket URL with its host and port replaced by addr.
base::Result<std::string> rewriteHost(const std::string& wsURL, const std::string& addr);

}  // namespace murvo::browser
