#pragma once
// The tool gateway put together at start: the rule environment and the
// policy decision point, with a database the passport keyring (sealed keys),
// the passport store and the signed history, and the two connected-service
// records in the process-wide registry.
#include <memory>
#include <string>

#include "internal/gateway/authorizer.hpp"
#include "internal/integrations/quibra/quibra.hpp"
#include "internal/mcpservers/store.hpp"
#include "internal/passport/store.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::server {

struct Gateway {
  gateway::AuthorizerPtr Authz;
  passport::KeyringPtr Keys;      // null without a database
  passport::StorePtr Passports;   // null without a database
  quibra::ClientPtr Quibra;       // null unless both addresses and a database exist
  mcpservers::StorePtr MCPs;      // null without a database
};

// What the MCP sources are built from.
struct MCPInputs {
  std::string QuibraAuthURL, QuibraMCPURL;  // both empty when switched off
  std::shared_ptr<const quibra::UserTokenSource> UserTokens;
  // Added servers must not lead to this machine or its networks (api, worker).
  bool Guarded = false;
};

// worker: the sealing key then lives in the data folder, not a keychain.
Gateway BuildGateway(std::shared_ptr<orm::DB> db, const std::string& dataDir, bool worker, logger::LoggerPtr log,
                     const MCPInputs& mcp = {});

// Registers "github" and "google" in the registry; neither counts as
// connected until its connection is configured.
void RegisterIntegrations(passport::Registry& registry);

}  // namespace murvo::server
