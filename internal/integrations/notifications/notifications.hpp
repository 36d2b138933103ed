#pragma once
// Client of the maker's notifications service, which pushes notices to a
// person's devices: an ask that waits for them, a run that finished, and free
// notices about a run. The recipient is always the task's creator.
//
// Nothing is sent, and no error returned, when the client is not enabled or
// the recipient is unknown. Callers only log a returned error. With the
// internal token configured the request carries "X-Internal-Token";
// otherwise the signed-in person's bearer token; never both.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/quendel/quendel.hpp"
#include "pkg/base/result.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/logger/logger.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::notifications {

using UserTokenSource = quendel::UserTokenSource;

// The body of every notification.
struct SendNotificationRequest {
  std::string UserID;                       // "userId"
  std::string AppID = "murvo";              // "appId"
  std::string Type;                         // "type": "ask" or "run"
  std::string Title;                        // "title"
  std::string Body;                         // "body"
  std::map<std::string, std::string> Data;  // "data", left out when empty
  std::string ActionURL;                    // "actionUrl", left out when empty
};
// Keys in the order above; "data" in byte order.
std::string Encode(const SendNotificationRequest& r);

class Client {
 public:
  // baseURL is trimmed, loses its trailing "/" characters and then "/api/v1".
  Client(std::string baseURL, std::string internalToken, logger::LoggerPtr log = nullptr,
         httpclient::Options http = {.Timeout = std::chrono::seconds(10)});

  // Sets where the signed-in person's token is read (ignored when null).
  Client& WithUserTokens(std::shared_ptr<const UserTokenSource> source);

  bool Enabled() const;

  // kind is the ask's ("policy", "explicit", "breakdown").
  base::Status SendAskNotification(const base::Context& ctx, const std::string& userID, const std::string& askID,
                                   const std::string& kind, const std::string& taskID, const std::string& taskTitle,
                                   const std::string& question) const;
  // status is the run's ("completed", "failed").
  base::Status SendRunFinished(const base::Context& ctx, const std::string& userID, const std::string& runID,
                               const std::string& taskID, const std::string& taskTitle, const std::string& status,
                               const std::string& reason) const;
  base::Status SendRunNotification(const base::Context& ctx, const std::string& userID, const std::string& runID,
                                   const std::string& title, const std::string& body) const;

  const std::string& BaseURL() const { return baseURL_; }

 private:
  base::Status send(const base::Context& ctx, const SendNotificationRequest& r) const;

  std::string baseURL_;
  std::string token_;
  logger::LoggerPtr logger_;
  httpclient::Client http_;
  std::shared_ptr<const UserTokenSource> users_;
};

using ClientPtr = std::shared_ptr<Client>;
ClientPtr NewClient(std::string baseURL, std::string internalToken, logger::LoggerPtr log = nullptr);

inline bool Enabled(const Client* c) { return c && c->Enabled(); }

// Trimmed text cut to at most n code points, ending in "…" when cut.
std::string truncate(std::string_view text, size_t n);
// The web path that opens a task: "/tasks?task=<id escaped as a query value>",
// or "/tasks" without an id.
std::string taskURL(std::string_view taskID);

}  // namespace murvo::notifications
