#pragma once
// Client of the maker's workspace MCP service for one person at a time: it
// gets the person a personal access token from the auth service with their
// signed-in session token, keeps it sealed in the settings, and sends MCP
// requests with it (no handshake, every request id 1). The same minting with
// the scope "murvo_cloud" gives the cloud token of the worker link.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "internal/creds/sealer.hpp"
#include "internal/integrations/quibra/tool.hpp"
#include "internal/quendel/quendel.hpp"
#include "pkg/base/result.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::quibra {

using UserTokenSource = quendel::UserTokenSource;

extern const base::Error ErrNotConnected;  // "quibra is not connected for this user"
extern const base::Error errUnauthorized;  // "quibra rejected the access token"

inline constexpr const char* kTokenKeyPrefix = "quibra_pat:";
inline constexpr const char* kOffKeyPrefix = "quibra_off:";

// Every trailing "/" removed; a final "/sse" becomes "/mcp".
std::string StreamableURL(std::string_view url);

// "Murvo on <host name>" (or "Murvo"), cut to 100 bytes.
std::string TokenName(std::string hostName);

class Client;
using ClientPtr = std::shared_ptr<Client>;

struct ClientOptions {
  // The clock of the back-off after a failed mint.
  std::function<std::chrono::steady_clock::time_point()> Now;
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
  // How long a failed mint keeps Token from minting again.
  std::chrono::seconds BackOff{300};
};

// nullptr when either URL is empty or there is no database.
ClientPtr NewClient(const std::string& authURL, const std::string& mcpURL, std::shared_ptr<orm::DB> db,
                    std::shared_ptr<const UserTokenSource> tokens, logger::LoggerPtr log, ClientOptions opts = {});

class Client {
 public:
  Client(std::string authURL, std::string mcpURL, std::shared_ptr<orm::DB> db,
         std::shared_ptr<const UserTokenSource> tokens, logger::LoggerPtr log, ClientOptions opts);

  // Seals with a key over the server's data directory (when not empty).
  Client& WithDataDir(const std::string& dir);
  Client& WithSealer(creds::SealerPtr sealer);

  const std::string& URL() const { return mcpURL_; }
  bool EnabledFor(const base::Context& ctx, const std::string& orgID, const std::string& userID);
  base::Status SetEnabledFor(const base::Context& ctx, const std::string& orgID, const std::string& userID, bool on);
  bool Connected(const base::Context& ctx, const std::string& orgID, const std::string& userID);
  base::Result<std::string> Token(const base::Context& ctx, const std::string& orgID, const std::string& userID);
  base::Status Connect(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                       const std::string& bearer, bool force);
  base::Status ConnectCloud(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                            const std::string& bearer);
  base::Result<std::vector<Tool>> ListTools(const base::Context& ctx, const std::string& orgID, const std::string& userID);
  bool IsReadOnly(const base::Context& ctx, const std::string& orgID, const std::string& userID, const std::string& name);
  base::Result<std::string> CallTool(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                                     const std::string& name, std::string_view args);

  // Internal steps, open to tests.
  std::string stored(const base::Context& ctx, const std::string& orgID, const std::string& userID);
  base::Result<std::string> mintWithScopes(const base::Context& ctx, const std::string& sessionToken,
                                           const std::vector<std::string>& scopes);

 private:
  void save(const base::Context& ctx, const std::string& orgID, const std::string& userID, const std::string& token);
  void forget(const base::Context& ctx, const std::string& orgID, const std::string& userID);
  base::Result<std::string> rpc(const base::Context& ctx, const std::string& token, const std::string& method,
                                const nlohmann::json& params);
  base::Result<std::string> rpcAs(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                                  const std::string& method, const nlohmann::json& params);

  std::string authURL_, mcpURL_;
  std::shared_ptr<orm::DB> db_;
  std::shared_ptr<const UserTokenSource> tokens_;
  logger::LoggerPtr log_;
  ClientOptions opts_;
  httpclient::Client http_;
  creds::SealerPtr sealer_;
  std::mutex mintMu_;
  std::mutex failedMu_;
  std::map<std::string, std::chrono::steady_clock::time_point> failedAt_;
  std::shared_mutex toolsMu_;
  std::unordered_map<std::string, bool> readOnly_;
};

// Whether the bearer token's unverified claims name this person: "sub" the
// user and "org_id" the organisation. The token reached the server through
// its sign-in check.
bool SessionMatches(std::string_view token, const std::string& orgID, const std::string& userID);

}  // namespace murvo::quibra
