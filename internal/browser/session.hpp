#pragma once
// Inside the browser module: sessions, tabs and the relay.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/browser/browser.hpp"
#include "internal/browser/devtools.hpp"

namespace murvo::browser {

struct relayed {
  std::atomic<int> sock{-1};
  std::unique_ptr<base::Conn> stream;
  void close();
};

// The local end of the computer's debugging port.
struct attachment {
  std::string url;  // the browser's websocket address, pointing at the local listener
  std::atomic<int> listener{-1};
  int port = 0;
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::shared_ptr<relayed>> conns;
  std::vector<std::thread> relays;
  void serve(fleet::SessionPtr computer, int port, logger::LoggerPtr log);
  void close();
  ~attachment();
};

base::Result<std::unique_ptr<attachment>> attachTo(const base::Context& ctx, fleet::SessionPtr computer,
                                                   const std::string& agentID, logger::LoggerPtr log);

struct tab {
  std::string id;
  std::string targetID;
  std::string session;  // the flat session of the attached page
};

struct pausedRequest {
  std::string session, id, url;
};

class Session {
 public:
  ~Session();
  std::mutex mu;  // one action at a time
  logger::LoggerPtr log;
  std::unique_ptr<attachment> att;
  std::shared_ptr<devtools::Conn> conn;
  std::map<std::string, tab> tabs;
  std::string active;

  // Requests waiting for the guard, and the attached pages by target id.
  std::mutex guard_mu;
  std::condition_variable guard_cv;
  std::deque<pausedRequest> checks;
  std::map<std::string, std::string> pages;
  bool stopping = false;
  std::thread guard_thread;

  void onEvent(const std::string& method, const nlohmann::json& params, const std::string& sess);
  void guardLoop();
  // The session of the page target once attached; "" after wait.
  std::string waitPage(const std::string& targetID, std::chrono::milliseconds wait);
  void close();

  Response openTab(const base::Context& ctx);
  Response switchTab(const std::string& id);
  Response closeTab(const base::Context& ctx, const std::string& id);
};

base::Result<std::shared_ptr<Session>> onComputer(fleet::SessionPtr computer, const std::string& agentID,
                                                  logger::LoggerPtr log);

}  // namespace murvo::browser
