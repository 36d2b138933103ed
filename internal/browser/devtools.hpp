#pragma once
// A small client of the browser's debugging protocol: JSON commands with ids
// and their replies, and events, over one websocket to the browser, with
// flat sessions per attached target.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/base/result.hpp"
#include "pkg/wsclient/wsclient.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::browser::devtools {

// method, params, and the session the event belongs to ("" for the browser).
using EventFunc = std::function<void(const std::string& method, const nlohmann::json& params,
                                     const std::string& session)>;

class Conn {
 public:
  // Connects to the browser's websocket address. Events go to on_event on
  // the connection's thread, which must not wait on Call.
  static base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, const std::string& url, EventFunc on_event);
  ~Conn();

  // Sends a command and waits for its reply (the result object), the
  // browser's error, the end of ctx or of the connection.
  base::Result<nlohmann::json> Call(const base::Context& ctx, const std::string& method,
                                    nlohmann::json params = nlohmann::json::object(), const std::string& session = "");
  // Sends a command without waiting for its reply.
  void Post(const std::string& method, nlohmann::json params = nlohmann::json::object(),
            const std::string& session = "");
  // Ends the connection; no event handler runs once it returns.
  void Close();

 private:
  Conn() = default;
  void Receive(const std::string& text);
  void Ended(const base::Error& why);

  struct Pending {
    bool done = false;
    nlohmann::json result;
    std::optional<base::Error> err;
  };
  std::unique_ptr<wsclient::Client> ws_;
  std::mutex ev_mu_;  // held while an event is handled
  EventFunc on_event_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t next_id_ = 1;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  std::optional<base::Error> ended_;
};

}  // namespace murvo::browser::devtools
