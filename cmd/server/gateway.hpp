#pragma once
// The tool gateway put together at start: the rule environment and the
// policy decision point, with a database the passport keyring (sealed keys),
// the passport store and the signed history, and the two connected-service
// records in the process-wide registry.
#include <memory>
#include <string>

#include "internal/gateway/authorizer.hpp"
#include "internal/handlers/gateway.hpp"
#include "internal/integrations/github/github.hpp"
#include "internal/integrations/google/google.hpp"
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
  // GitHub: the App (null when not configured or its key could not be read);
  // links, broker and tools exist with an App and a passport store.
  std::shared_ptr<github::App> GitHubApp;
  std::shared_ptr<github::Links> GitHubLinks;
  std::shared_ptr<github::Broker> GitHubBroker;
  std::shared_ptr<github::Tools> GitHubTools;
  // What the gateway handler sees of them (null when absent).
  std::shared_ptr<handlers::GitHubTools> GitHubToolsView;
  std::shared_ptr<handlers::GitHubLinks> GitHubLinksView;
  // Shown in the connections list when the App could not be set up.
  std::string GitHubNote;
  // Google: the connector and tools exist with a client file and a passport
  // store; the note when the client file could not be read.
  std::shared_ptr<google::Connector> GoogleConn;
  std::shared_ptr<google::Tools> GoogleTools;
  std::shared_ptr<handlers::GoogleTools> GoogleToolsView;
  std::shared_ptr<handlers::GoogleConnector> GoogleConnView;
  std::string GoogleNote;
};

// The Google client's settings; empty addresses mean Google's.
struct GoogleInputs {
  std::string CredentialsPath, RedirectURL, PickerKeyPath;
  google::Endpoints Endpoints;
  std::string ScriptURL;
};

inline constexpr const char* kGoogleNote = "Google Workspace's credentials could not be read on this server";

// The GitHub App's settings; empty roots mean GitHub's own.
struct GitHubInputs {
  std::string ClientID, PrivateKeyPath, ClientSecret, APIURL, WebURL;
};

inline constexpr const char* kGitHubNote = "Fenwy Passport's key could not be read on this server";

// What the MCP sources are built from.
struct MCPInputs {
  std::string QuibraAuthURL, QuibraMCPURL;  // both empty when switched off
  std::shared_ptr<const quibra::UserTokenSource> UserTokens;
  // Added servers must not lead to this machine or its networks (api, worker).
  bool Guarded = false;
};

// worker: the sealing key then lives in the data folder, not a keychain.
Gateway BuildGateway(std::shared_ptr<orm::DB> db, const std::string& dataDir, bool worker, logger::LoggerPtr log,
                     const MCPInputs& mcp = {}, const GitHubInputs& github = {}, const GoogleInputs& google = {});

// Registers "github" and "google" in the registry. "github" is connected for
// an organisation once links are ready and somebody there linked an
// installation; it then covers the code host's addresses of each linked
// account. Without links it is never connected.
// "google" is connected once the connector is ready and somebody in the
// organisation connected an account.
void RegisterIntegrations(passport::Registry& registry, std::shared_ptr<github::Links> githubLinks = nullptr,
                          std::shared_ptr<google::Connector> googleConn = nullptr);
// The seven addresses one linked account covers, its name in lower case.
std::vector<std::string> GitHubTargets(const std::string& account);

}  // namespace murvo::server
