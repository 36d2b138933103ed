/*
 * Puts the tool gateway together at start and adapts the GitHub and Google modules to the
 * interfaces the gateway handler calls. BuildGateway works in order of need: the Authorizer first,
 * then the sealer, keyring and passport store when there is a database, then each service's
 * objects over those, then the registry and the MCP sources. A service that is not set up or
 * cannot be read leaves its pointers null instead of stopping the server. The view classes hold no
 * state but a shared pointer to the module they translate for.
 */
#include "cmd/server/gateway.hpp"

#include "internal/creds/sealer.hpp"
#include "pkg/base/text.hpp"

namespace murvo::server {

namespace {

// The gateway's view of the GitHub tools: the module's records in its shapes,
// and the module's refusals under the gateway's own error identities.
class GitHubToolsView : public handlers::GitHubTools {
 public:
  explicit GitHubToolsView(std::shared_ptr<github::Tools> tools) : tools_(std::move(tools)) {}
  std::vector<handlers::ConnectionToolDef> Defs() const override {
    std::vector<handlers::ConnectionToolDef> out;
    // The schema goes through its text, so the handler gets a plain nlohmann::json whatever JSON
    // type the module's record uses.
    for (auto& d : github::Defs())
      out.push_back({d.Name, d.Description, nlohmann::json::parse(d.InputSchema.dump()), d.ReadOnly});
    return out;
  }
  base::Result<handlers::GitHubScope> ScopeFor(const std::string& tool, const nlohmann::json& args) const override {
    auto s = github::ScopeFor(tool, args);
    if (!s) return base::Fail(s.error());
    return handlers::GitHubScope{s->Action, s->Owner, s->Repo, s->Number, s->Branch};
  }
  std::string Describe(const handlers::GitHubScope& s) const override { return github::Describe(own(s)); }
  std::vector<std::string> Grantable(const handlers::GitHubScope& s) const override {
    return github::Grantable(own(s));
  }
  base::Result<handlers::ConnectionToolResult> Run(const base::Context& ctx,
                                                   const handlers::ConnectionToolCall& c) override {
    auto [r, err] = tools_->Run(ctx, {.OrgID = c.OrgID, .AgentID = c.AgentID, .PassportID = c.PassportID,
                                      .RunID = c.RunID, .StepRunID = c.StepRunID, .Tool = c.Tool, .Args = c.Args});
    if (err) {
      // Wrap keeps the module's text but puts it under the gateway's error, so the handler need
      // not know the module's errors. Errors other than these two pass through as they are.
      if (base::Is(*err, github::ErrNotLinked)) return base::Fail(base::Error::Wrap(err->What(), handlers::ErrGitHubNotLinked));
      if (base::Is(*err, github::ErrNotInstalled))
        return base::Fail(base::Error::Wrap(err->What(), handlers::ErrGitHubNotInstalled));
      return base::Fail(*err);
    }
    return handlers::ConnectionToolResult{r.Decision, r.Reason, r.Data, r.Untrusted};
  }

 private:
  // Filled by position: the order here must match the fields of github::Scope, as it must in
  // ScopeFor for the way back. A field added to the scope types has to be added in both places, or
  // it is dropped on the way.
  static github::Scope own(const handlers::GitHubScope& s) { return {s.Action, s.Owner, s.Repo, s.Number, s.Branch}; }
  std::shared_ptr<github::Tools> tools_;
};

class GitHubLinksView : public handlers::GitHubLinks {
 public:
  explicit GitHubLinksView(std::shared_ptr<github::Links> links) : links_(std::move(links)) {}
  bool Ready() const override { return links_->Ready(); }
  std::vector<int64_t> List(const base::Context& ctx, const std::string& orgID, const std::string& userID) override {
    std::vector<int64_t> ids;
    for (const auto& i : links_->List(ctx, orgID, userID)) ids.push_back(i.ID);
    return ids;
  }

 private:
  std::shared_ptr<github::Links> links_;
};

// The gateway's view of the Google tools and connector.
class GoogleToolsView : public handlers::GoogleTools {
 public:
  explicit GoogleToolsView(std::shared_ptr<google::Tools> tools) : tools_(std::move(tools)) {}
  std::vector<handlers::ConnectionToolDef> Defs() const override {
    std::vector<handlers::ConnectionToolDef> out;
    // The last field carries ReadOnly for GitHub's tools; here it is false for every tool, so none
    // is reported as read-only.
    for (auto& d : google::Defs())
      out.push_back({d.Name, d.Description, nlohmann::json::parse(d.InputSchema.dump()), false});
    return out;
  }
  base::Result<handlers::GoogleScope> ScopeFor(const std::string& tool, const nlohmann::json& args) const override {
    auto s = google::ScopeFor(tool, args);
    if (!s) return base::Fail(s.error());
    return handlers::GoogleScope{s->Service, s->Action, s->Resource};
  }
  // Goes through tools_, unlike Describe and Grantable, because the answer depends on the passport
  // and not on the scope alone.
  handlers::GoogleScope EffectiveScope(const std::string& passportID, const handlers::GoogleScope& s) const override {
    auto e = tools_->EffectiveScope(passportID, own(s));
    return {e.Service, e.Action, e.Resource};
  }
  std::string Describe(const handlers::GoogleScope& s) const override { return google::Describe(own(s)); }
  std::vector<std::string> Grantable(const handlers::GoogleScope& s) const override {
    return google::Grantable(own(s));
  }
  base::Result<handlers::ConnectionToolResult> Run(const base::Context& ctx,
                                                   const handlers::ConnectionToolCall& c) override {
    auto [r, err] = tools_->Run(ctx, {.OrgID = c.OrgID, .AgentID = c.AgentID, .PassportID = c.PassportID,
                                      .RunID = c.RunID, .StepRunID = c.StepRunID, .Tool = c.Tool, .Args = c.Args});
    if (err) {
      if (base::Is(*err, google::ErrNotConnected))
        return base::Fail(base::Error::Wrap(err->What(), handlers::ErrGoogleNotConnected));
      return base::Fail(*err);
    }
    return handlers::ConnectionToolResult{r.Decision, r.Reason, r.Data, r.Untrusted};
  }

 private:
  static google::Scope own(const handlers::GoogleScope& s) { return {s.Service, s.Action, s.Resource}; }
  std::shared_ptr<google::Tools> tools_;
};

class GoogleConnectorView : public handlers::GoogleConnector {
 public:
  explicit GoogleConnectorView(std::shared_ptr<google::Connector> c) : c_(std::move(c)) {}
  bool Ready() const override { return c_->Ready(); }
  std::vector<std::string> List(const base::Context& ctx, const std::string& orgID, const std::string& userID) override {
    std::vector<std::string> out;
    for (const auto& a : c_->List(ctx, orgID, userID)) out.push_back(a.Email);
    return out;
  }

 private:
  std::shared_ptr<google::Connector> c_;
};

}  // namespace

std::vector<std::string> GitHubTargets(const std::string& account) {
  // Lower case gives one spelling per account: "OctoCat" yields github.com/octocat,
  // api.github.com/repos/octocat and so on.
  std::string a = base::ToLower(account);
  return {"github.com/" + a,
          "api.github.com/repos/" + a,
          "api.github.com/orgs/" + a,
          "api.github.com/users/" + a,
          "raw.githubusercontent.com/" + a,
          "codeload.github.com/" + a,
          "gist.github.com/" + a};
}

void RegisterIntegrations(passport::Registry& registry, std::shared_ptr<github::Links> githubLinks,
                          std::shared_ptr<google::Connector> googleConn) {
  passport::Integration gh{.Service = "github", .Name = "GitHub", .CLIs = {"gh"}};
  // The lambdas hold their own shared pointers, so the links live as long as the registry keeps
  // this record. The order of the tests matters: a null pointer must be caught before Ready, and
  // the listing is asked for only when the links are ready.
  gh.Connected = [githubLinks](const base::Context& ctx, const std::string& orgID) {
    return githubLinks && githubLinks->Ready() && !githubLinks->ListAll(ctx, orgID).empty();
  };
  // Worked out anew at each call, so accounts linked later are covered without registering again.
  // Two linked accounts give 14 addresses, seven each.
  gh.Targets = [githubLinks](const base::Context& ctx, const std::string& orgID) {
    std::vector<std::string> out;
    if (!githubLinks) return out;
    for (const auto& i : githubLinks->ListAll(ctx, orgID))
      for (auto& t : GitHubTargets(i.Account)) out.push_back(std::move(t));
    return out;
  };
  registry.Register(std::move(gh));
  // Google's addresses are the same for every account, so they stand as a fixed list where GitHub
  // needs Targets.
  registry.Register({.Service = "google",
                     .Name = "Google Workspace",
                     .Hosts = {"docs.google.com", "drive.google.com", "sheets.google.com", "slides.google.com",
                               "calendar.google.com", "mail.google.com", "accounts.google.com",
                               "drive.usercontent.google.com", "www.googleapis.com", "content.googleapis.com",
                               "gmail.googleapis.com", "docs.googleapis.com", "sheets.googleapis.com",
                               "calendar-json.googleapis.com", "drive.googleapis.com"},
                     .CLIs = {"gcloud", "gam", "gws"},
                     .Connected = [googleConn](const base::Context& ctx, const std::string& orgID) {
                       return googleConn && googleConn->Ready() && !googleConn->ListAll(ctx, orgID).empty();
                     }});
}

Gateway BuildGateway(std::shared_ptr<orm::DB> db, const std::string& dataDir, bool worker, logger::LoggerPtr log,
                     const MCPInputs& mcp, const GitHubInputs& github, const GoogleInputs& googleIn) {
  Gateway g;
  auto env = gateway::cel::NewEnvironment();
  if (!env) log->Fatal("failed to create policy environment", {{"error", env.error()}});
  g.Authz = std::make_shared<gateway::Authorizer>(db, *env);
  // Stays null without a database. The Google connector and the server store below use it only
  // where db exists.
  creds::SealerPtr sealer;
  if (db) {
    sealer = worker ? creds::NewSealer(dataDir, log, nullptr) : creds::NewSealer(dataDir, log);
    g.Keys = std::make_shared<passport::Keyring>(db, sealer);
    g.Passports = std::make_shared<passport::Store>(db, g.Keys, [] { return base::Time::Now(); });
    g.Authz->WithPassports(g.Keys, g.Passports);
    // The recorder is a raw pointer, while the Authorizer is given the store itself: Authz must
    // live as long as passports are used through the store.
    g.Passports->WithRecorder(g.Authz.get());
  }
  // GitHub: the App, then over it and the passports the links, the broker
  // (ending a passport revokes its tokens) and the tools.
  auto app = github::App::New(
      {.ClientID = github.ClientID, .PrivateKeyPath = github.PrivateKeyPath, .BaseURL = github.APIURL});
  // Three outcomes: an error is logged and noted for the connections list; success with a null App
  // means GitHub is not configured and passes silently; otherwise the App is kept. The next test
  // of GitHubApp tells the last two apart.
  if (!app) {
    log->Warn("github app not loaded", {{"error", app.error()}});
    g.GitHubNote = kGitHubNote;
  } else {
    g.GitHubApp = *app;
  }
  // An App can load without a database, so both are tested: everything here is built over the
  // passport store.
  if (g.GitHubApp && g.Passports) {
    g.GitHubLinks = std::make_shared<github::Links>(db, g.GitHubApp, github.ClientID, github.ClientSecret, github.WebURL);
    // Api and worker servers (those whose MCP servers are guarded) take
    // callbacks from any browser: an install there finishes only in the
    // browser or the session that started it.
    g.GitHubLinks->WithBrowserBinding(mcp.Guarded);
    g.GitHubBroker = std::make_shared<github::Broker>(g.GitHubApp);
    g.GitHubBroker->WithLinks(g.GitHubLinks);
    g.GitHubBroker->Watch(*g.Passports);
    g.GitHubTools = std::make_shared<github::Tools>(github::GateOf(g.Authz), g.Passports, g.GitHubBroker);
    g.GitHubToolsView = std::make_shared<GitHubToolsView>(g.GitHubTools);
    g.GitHubLinksView = std::make_shared<GitHubLinksView>(g.GitHubLinks);
    // Without a client secret the links exist but are not ready: the tools are built, yet no line
    // is logged and the integration stays unconnected.
    if (g.GitHubLinks->Ready()) log->Info("github app loaded");
  }
  // Google: the client file, then with the passports the connector (its
  // refresh tokens sealed on the data folder), the picker and the tools.
  auto gcfg = google::LoadConfig(googleIn.CredentialsPath, googleIn.RedirectURL, googleIn.Endpoints);
  // As with GitHub, a null config inside a successful result means not configured, which is why
  // *gcfg is tested again below. A file that fails to load leaves only the warning and the note.
  if (!gcfg) {
    log->Warn("google workspace not loaded", {{"error", gcfg.error()}});
    g.GoogleNote = kGoogleNote;
  } else if (*gcfg && g.Passports) {
    g.GoogleConn = std::make_shared<google::Connector>(db, google::SealerOf(sealer), **gcfg);
    auto key = google::LoadPickerKey(googleIn.PickerKeyPath);
    if (!key) {
      log->Warn("google picker key not loaded", {{"error", key.error()}});
    } else if (!key->empty()) {
      // The picker needs the server's public address, which is taken from the redirect: one ending
      // in /integrations/google/callback loses those 29 characters and keeps scheme, host and
      // port. A redirect with another ending, such as /cb, is used whole.
      std::string pub = (*gcfg)->RedirectURL;
      constexpr std::string_view tail = "/integrations/google/callback";
      if (pub.ends_with(tail)) pub.resize(pub.size() - tail.size());
      g.GoogleConn->WithPicker({.APIKey = *key, .AppID = "", .PublicURL = pub, .ScriptURL = googleIn.ScriptURL});
    }
    g.GoogleTools = std::make_shared<google::Tools>(google::GateOf(g.Authz), g.Passports, g.GoogleConn);
    g.GoogleToolsView = std::make_shared<GoogleToolsView>(g.GoogleTools);
    g.GoogleConnView = std::make_shared<GoogleConnectorView>(g.GoogleConn);
    if (g.GoogleConn->Ready()) log->Info("google workspace loaded");
  }
  // Called even when both pointers are null: the records are then registered but never count as
  // connected. It must follow the GitHub and Google blocks, as the lambdas copy the pointers at
  // this moment.
  RegisterIntegrations(passport::Integrations(), g.GitHubLinks, g.GoogleConn);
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
