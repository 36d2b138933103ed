#pragma once
// The settings of MCP servers for a signed-in person: the built-in workspace
// server and the organisation's own servers with their live tool lists and
// what the policy decides now for each tool that can change things; adding,
// switching, removing and connecting servers, the cloud token of the worker
// link, and per-tool policies stored as rules of priority 5.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/gateway/authorizer.hpp"
#include "internal/handlers/gateway.hpp"
#include "internal/integrations/quibra/quibra.hpp"
#include "internal/mcpservers/store.hpp"
#include "pkg/orm/orm.hpp"
#include "pkg/web/web.hpp"

namespace murvo::handlers {

class MCPSettingsHandler {
 public:
  // Every collaborator may be absent.
  MCPSettingsHandler(std::shared_ptr<orm::DB> db, quibra::ClientPtr quibra, mcpservers::StorePtr store,
                     gateway::AuthorizerPtr authz);

  // GET and POST "/mcp/servers", PUT and DELETE "/mcp/servers/:name", POST
  // ".../connect" and ".../reconnect", POST and DELETE "/cloud/connect" and
  // PUT "/mcp/servers/:name/tools/:tool/policy", in that order.
  void RegisterRoutes(web::Router& r);

  void List(web::Ctx& c);
  void Create(web::Ctx& c);
  void Update(web::Ctx& c);
  void Remove(web::Ctx& c);
  void Connect(web::Ctx& c);
  void Reconnect(web::Ctx& c);
  void ConnectCloud(web::Ctx& c);
  // Forgets the person's cloud token here: 204, also when there was none.
  void DisconnectCloud(web::Ctx& c);
  void SetToolPolicy(web::Ctx& c);

  // Replaces the stored per-tool rules of a policy tool by one for policy.
  base::Status applyToolPolicy(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                               const std::string& policyTool, const std::string& policy);

 private:
  bool isQuibra(web::Ctx& c) const;
  std::optional<domain::MCPServer> custom(web::Ctx& c);
  base::Status connect(web::Ctx& c, bool force);
  nlohmann::ordered_json quibraView(web::Ctx& c);
  nlohmann::ordered_json customView(web::Ctx& c, const domain::MCPServer& s);
  nlohmann::ordered_json toolViews(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                                   const std::string& server, const std::vector<quibra::Tool>& tools);
  std::pair<std::string, std::string> writePolicy(const base::Context& ctx, const std::string& orgID,
                                                  const std::string& userID, const std::string& policyTool);
  std::optional<nlohmann::ordered_json> viewFor(web::Ctx& c);

  std::shared_ptr<orm::DB> db_;
  quibra::ClientPtr quibra_;
  mcpservers::StorePtr store_;
  gateway::AuthorizerPtr authz_;
  // A bare gateway handler for the rule upkeep.
  std::unique_ptr<GatewayHandler> rules_;
};

// The "Authorization" header without a leading "Bearer ", trimmed.
std::string requestBearer(const web::Ctx& c);

}  // namespace murvo::handlers
