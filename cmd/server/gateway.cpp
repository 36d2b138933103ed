#include "cmd/server/gateway.hpp"

#include "internal/creds/sealer.hpp"

namespace murvo::server {

void RegisterIntegrations(passport::Registry& registry) {
  // Without their connections configured neither has a probe, so neither is
  // ever connected; their tools are governed all the same.
  registry.Register({.Service = "github", .Name = "GitHub", .CLIs = {"gh"}});
  registry.Register({.Service = "google",
                     .Name = "Google Workspace",
                     .Hosts = {"docs.google.com", "drive.google.com", "sheets.google.com", "slides.google.com",
                               "calendar.google.com", "mail.google.com", "accounts.google.com",
                               "drive.usercontent.google.com", "www.googleapis.com", "content.googleapis.com",
                               "gmail.googleapis.com", "docs.googleapis.com", "sheets.googleapis.com",
                               "calendar-json.googleapis.com", "drive.googleapis.com"},
                     .CLIs = {"gcloud", "gam", "gws"}});
}

Gateway BuildGateway(std::shared_ptr<orm::DB> db, const std::string& dataDir, bool worker, logger::LoggerPtr log,
                     const MCPInputs& mcp) {
  Gateway g;
  auto env = gateway::cel::NewEnvironment();
  if (!env) log->Fatal("failed to create policy environment", {{"error", env.error()}});
  g.Authz = std::make_shared<gateway::Authorizer>(db, *env);
  creds::SealerPtr sealer;
  if (db) {
    sealer = worker ? creds::NewSealer(dataDir, log, nullptr) : creds::NewSealer(dataDir, log);
    g.Keys = std::make_shared<passport::Keyring>(db, sealer);
    g.Passports = std::make_shared<passport::Store>(db, g.Keys, [] { return base::Time::Now(); });
    g.Authz->WithPassports(g.Keys, g.Passports);
    g.Passports->WithRecorder(g.Authz.get());
  }
  RegisterIntegrations(passport::Integrations());
  g.Authz->WithIntegrations(&passport::Integrations());
  // The workspace MCP client, then the store of the organisation's servers.
  g.Quibra = quibra::NewClient(mcp.QuibraAuthURL, mcp.QuibraMCPURL, db, mcp.UserTokens, log);
  if (g.Quibra) {
    if (!dataDir.empty()) g.Quibra->WithSealer(sealer);
    log->Info("quibra mcp enabled", {{"url", g.Quibra->URL()}});
  }
  if (db) {
    g.MCPs = std::make_shared<mcpservers::Store>(
        db, sealer, std::make_shared<mcphttp::Client>(mcphttp::Options{.Guarded = mcp.Guarded}));
  }
  return g;
}

}  // namespace murvo::server
