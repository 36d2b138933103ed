#pragma once
// Client of the maker's chat service. Through it the server gives each agent
// an identity there (an agent principal), opens a channel for a task, and posts
// messages into a task's channel in an agent's name: progress lines of runs,
// plan posts, notices of open asks.
//
// Every operation is best effort for its callers: a failed post never stops a
// run, a plan or an ask. A client that is not enabled turns posts into no-ops.
//
// With the internal service token configured, agent posts and upserts use the
// service's internal routes; without it they use the user routes with a
// person's bearer token: the caller's own when the context carries one
// (quendel::WithUserToken, set by handlers of the user API), else the
// signed-in session's.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/quendel/quendel.hpp"
#include "pkg/base/result.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/logger/logger.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::vask {

using UserTokenSource = quendel::UserTokenSource;

// Body of an agent principal's upsert; every key is always written.
struct UpsertAgentRequest {
  std::string OrgID;        // "orgId"
  std::string Name;         // "name"
  std::string Username;     // "username"
  std::string AvatarURL;    // "avatarUrl"
  std::string Description;  // "description"
  std::string OwnerSystem;  // "ownerSystem"; always sent as "murvo"
};

struct Attachment {
  std::string Type;      // "type"
  std::string URL;       // "url"
  std::string Name;      // "name"
  int64_t Size = 0;      // "size"
  std::string MimeType;  // "mimeType"
};

class Client {
 public:
  // baseURL is trimmed, loses its trailing "/" characters and then the
  // endings "/api/v1/tumo" and "/api/v1"; the token is kept as given.
  Client(std::string baseURL, std::string internalToken, logger::LoggerPtr log,
         httpclient::Options http = {.Timeout = std::chrono::seconds(10)});

  // Sets where the signed-in person's token is read (at every request).
  Client& WithUserTokens(std::shared_ptr<const UserTokenSource> source);

  // A base URL and either the internal token or a person's token.
  bool Enabled() const;
  // As Enabled, counting the caller's own token carried by ctx.
  bool Enabled(const base::Context& ctx) const;

  // Creates or updates the agent principal with that id.
  base::Status UpsertAgent(const base::Context& ctx, const std::string& agentID, UpsertAgentRequest req) const;
  // UpsertAgent at most once per agent id after a success, for the life of the process.
  base::Status EnsureAgent(const base::Context& ctx, const std::string& agentID, const UpsertAgentRequest& req);
  // Posts the notice of an open ask into a channel as that agent.
  base::Status NotifyAsk(const base::Context& ctx, const std::string& channelID, const std::string& agentID,
                         const std::string& askID, const std::string& question, const std::string& contextText) const;
  // Opens a public channel; always with the caller's token.
  base::Result<std::string> CreateChannel(const base::Context& ctx, const std::string& callerToken,
                                          const std::string& name, const std::string& topic) const;
  // Posts a text message authored by an agent, optionally as a reply in a
  // thread; answers the message id ("" when the reply names none).
  base::Result<std::string> PostAs(const base::Context& ctx, const std::string& channelID,
                                   const std::string& agentID, const std::string& content,
                                   const std::string& replyToID,
                                   const std::vector<Attachment>& attachments = {}) const;

  const std::string& BaseURL() const { return baseURL_; }

 private:
  base::Status post(const base::Context& ctx, const std::string& channelID, const std::string& agentID,
                    const std::string& content) const;
  struct Route {
    std::string url, bearer;
  };
  Route agentRoute(const base::Context& ctx, const std::string& agentID) const;
  Route route(const base::Context& ctx, const std::string& channelID) const;
  std::string userToken(const base::Context& ctx) const;

  std::string baseURL_;
  std::string token_;
  logger::LoggerPtr logger_;
  httpclient::Client http_;
  std::shared_ptr<const UserTokenSource> users_;
  mutable std::mutex mu_;  // guards registered_
  std::set<std::string> registered_;
};

using ClientPtr = std::shared_ptr<Client>;
ClientPtr NewClient(std::string baseURL, std::string internalToken, logger::LoggerPtr log);

// Enabled for a client that may be absent.
inline bool Enabled(const Client* c) { return c && c->Enabled(); }

// The base URL as the client keeps it (exposed for tests and start-up checks).
std::string NormalizeBaseURL(std::string_view configured);

}  // namespace murvo::vask
