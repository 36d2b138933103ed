/*
 * Answers the HTTP routes that show and change the MCP servers of the active organisation: one
 * built in, the others read from a store. Handlers take the organisation and user from the request
 * context, pick the built-in client or a stored record by the name in the path, and act on it. A
 * server's view is built afresh by listing its tools and asking the authorizer about them. Helpers
 * that return an empty optional have already written the response, so their callers just return.
 * Policy changes are written as rules first and the view is rebuilt afterwards, so the reply shows
 * the new decision.
 */
#include "internal/handlers/mcp_settings.hpp"

#include "internal/creds/credentials.hpp"
#include "internal/handlers/json_body.hpp"
#include "internal/handlers/store_errors.hpp"

#include "internal/gateway/cel/environment.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

namespace {

void refuse(web::Ctx& c, int status, const std::string& text) { c.Status(status).JSON({{"error", text}}); }

// Shared shape for the built-in and the stored servers. The defaults describe a server that is off
// and unreachable, so a view can be returned early with only the known fields set.
struct ServerView {
  std::string name, label, url;
  bool builtin = false;
  std::string connectedVia;
  std::vector<std::string> headerNames;
  bool available = false, enabled = false, connected = false;
  nlohmann::ordered_json tools = nlohmann::ordered_json::array();
  std::string error;

  // Keys come out in the order they are assigned here, because ordered_json keeps insertion order.
  // The keys connected_via, header_names and error are left out when empty, while tools is written
  // even as an empty array.
  nlohmann::ordered_json JSON() const {
    nlohmann::ordered_json j;
    j["name"] = name;
    j["label"] = label;
    j["url"] = url;
    j["builtin"] = builtin;
    if (!connectedVia.empty()) j["connected_via"] = connectedVia;
    if (!headerNames.empty()) j["header_names"] = headerNames;
    j["available"] = available;
    j["enabled"] = enabled;
    j["connected"] = connected;
    j["tools"] = tools;
    if (!error.empty()) j["error"] = error;
    return j;
  }
};

}  // namespace

// The prefix test is exact in case and spacing and runs before the trim: "Bearer  abc " gives
// "abc", while a header with another scheme comes back whole apart from its outer spaces.
std::string requestBearer(const web::Ctx& c) {
  std::string h = c.Get("Authorization");
  if (h.starts_with("Bearer ")) h = h.substr(7);
  return std::string(base::TrimSpace(h));
}

MCPSettingsHandler::MCPSettingsHandler(std::shared_ptr<orm::DB> db, quibra::ClientPtr quibra,
                                       mcpservers::StorePtr store, gateway::AuthorizerPtr authz)
    : db_(std::move(db)), quibra_(std::move(quibra)), store_(std::move(store)), authz_(std::move(authz)) {
  // Tests the member, because the parameter db has been moved from by now. Without a database
  // rules_ stays null, so code that uses it must check rules_ or db_ first.
  if (db_) rules_ = std::make_unique<GatewayHandler>(nullptr, db_, nullptr, nullptr, nullptr, nullptr);
}

// The lambdas capture this, so the handler must outlive the router that holds them.
void MCPSettingsHandler::RegisterRoutes(web::Router& r) {
  r.Get("/mcp/servers", [this](web::Ctx& c) { List(c); });
  r.Post("/mcp/servers", [this](web::Ctx& c) { Create(c); });
  r.Put("/mcp/servers/:name", [this](web::Ctx& c) { Update(c); });
  r.Delete("/mcp/servers/:name", [this](web::Ctx& c) { Remove(c); });
  r.Post("/mcp/servers/:name/connect", [this](web::Ctx& c) { Connect(c); });
  r.Post("/mcp/servers/:name/reconnect", [this](web::Ctx& c) { Reconnect(c); });
  r.Post("/cloud/connect", [this](web::Ctx& c) { ConnectCloud(c); });
  r.Delete("/cloud/connect", [this](web::Ctx& c) { DisconnectCloud(c); });
  r.Put("/mcp/servers/:name/tools/:tool/policy", [this](web::Ctx& c) { SetToolPolicy(c); });
}

// Without a client this is false even for the name "quibra"; such a request then goes on to
// custom(), which refuses it with 404.
bool MCPSettingsHandler::isQuibra(web::Ctx& c) const { return c.Params("name") == "quibra" && quibra_; }

// Loads the stored server named in the path, within the active organisation. When it returns
// nothing the refusal is already written, so the caller must not answer again.
std::optional<domain::MCPServer> MCPSettingsHandler::custom(web::Ctx& c) {
  std::string name = c.Params("name");
  // The built-in name is reserved: it can arrive here when no client is configured, and must not
  // be looked up as a stored server.
  if (!store_ || name == "quibra") {
    refuse(c, 404, "no such MCP server");
    return std::nullopt;
  }
  auto s = store_->Get(c.Context(), middleware::GetActiveOrgID(c), name);
  if (!s) {
    answerStoreError(c, s.error(), "no such MCP server", {{"server", name}});
    return std::nullopt;
  }
  return *s;
}

// Sends the request's own bearer along with the user and organisation. Only Reconnect passes force
// as true; views and Connect are content with a connection that already exists.
base::Status MCPSettingsHandler::connect(web::Ctx& c, bool force) {
  if (!quibra_) return base::Fail(quibra::ErrNotConnected);
  return quibra_->Connect(c.Context(), middleware::GetActiveOrgID(c), middleware::GetUserID(c), requestBearer(c), force);
}

// Returns the effect and its reason as the authorizer decides them now for this user. Without an
// authorizer the answer is "ask", the cautious middle between allow and deny.
std::pair<std::string, std::string> MCPSettingsHandler::writePolicy(const base::Context& ctx, const std::string& orgID,
                                                                    const std::string& userID,
                                                                    const std::string& policyTool) {
  if (!authz_) return {"ask", "no policy configured"};
  // Must come before Decide, so that an organisation still lacking the shipped rules is judged
  // with them in place.
  if (rules_) rules_->ensureShippedRules(ctx, orgID);
  auto d = authz_->Decide(ctx, {.OrgID = orgID, .ActorKind = "manager", .ActorID = userID, .Tool = policyTool});
  return {d.Effect, d.Reason};
}

// Asks the authorizer once for each tool that isn't exempt, under the name from MCPPolicyTool, for
// example "mcp.peer.echo" for the tool echo of the server peer. An empty effect or reason leaves
// its key out.
nlohmann::ordered_json MCPSettingsHandler::toolViews(const base::Context& ctx, const std::string& orgID,
                                                     const std::string& userID, const std::string& server,
                                                     const std::vector<quibra::Tool>& tools) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& t : tools) {
    nlohmann::ordered_json v;
    v["name"] = t.Name;
    v["description"] = t.Description;
    v["read_only"] = t.ReadOnly();
    // Only the built-in server's read-only claim spares a tool the policy:
    // an added server's hint is its own word.
    if (!t.ReadOnly() || server != "quibra") {
      auto [policy, reason] = writePolicy(ctx, orgID, userID, MCPPolicyTool(server, t.Name));
      if (!policy.empty()) v["policy"] = policy;
      if (!reason.empty()) v["policy_reason"] = reason;
    }
    out.push_back(v);
  }
  return out;
}

// Connects if needed and lists the tools, but only while the server is switched on for this user.
// Failures end up in the view's error field instead of being returned, so one bad connection does
// not spoil the whole list.
nlohmann::ordered_json MCPSettingsHandler::quibraView(web::Ctx& c) {
  ServerView v{.name = "quibra", .label = "Pravik", .url = quibra_ ? quibra_->URL() : "", .builtin = true,
         .connectedVia = "quendel", .available = quibra_ != nullptr};
  if (!quibra_) return v.JSON();
  auto ctx = c.Context();
  std::string org = middleware::GetActiveOrgID(c), user = middleware::GetUserID(c);
  v.enabled = quibra_->EnabledFor(ctx, org, user);
  if (v.enabled) {
    // Connecting comes first because the listing relies on the connection; a failure here skips
    // the listing.
    if (auto st = connect(c, false); !st) {
      v.error = "Could not connect: " + st.error().What();
    } else if (auto tools = quibra_->ListTools(ctx, org, user); !tools) {
      // ErrNotConnected is not repeated as an error text, since the connected flag read below
      // already covers the state of the connection.
      if (!base::Is(tools.error(), quibra::ErrNotConnected)) v.error = tools.error().What();
    } else {
      v.tools = toolViews(ctx, org, user, "quibra", *tools);
    }
  }
  // Read after the attempt above so that it reflects its outcome; it is also read when the server
  // is switched off.
  v.connected = quibra_->Connected(ctx, org, user);
  return v.JSON();
}

// No connection state is kept for a stored server: it counts as connected when its tools could be
// listed just now. A server that is switched off is not contacted. Callers must have checked
// store_, which is used here without a test.
nlohmann::ordered_json MCPSettingsHandler::customView(web::Ctx& c, const domain::MCPServer& s) {
  // Only the names of the headers go into the view, not their values. An empty label falls back to
  // the server's name.
  ServerView v{.name = s.Name, .label = s.Label.empty() ? s.Name : s.Label, .url = s.URL, .headerNames = store_->HeaderNames(s),
         .available = true, .enabled = s.Enabled};
  if (s.Enabled) {
    auto tools = store_->ListTools(c.Context(), s);
    if (!tools) {
      v.error = "Could not connect: " + tools.error().What();
    } else {
      v.connected = true;
      v.tools = toolViews(c.Context(), s.OrgID, middleware::GetUserID(c), s.Name, *tools);
    }
  }
  return v.JSON();
}

// Nothing once the request is answered (no such server, or its read failed).
std::optional<nlohmann::ordered_json> MCPSettingsHandler::viewFor(web::Ctx& c) {
  // The built-in server has to be tried first, because custom() refuses its name.
  if (isQuibra(c)) return quibraView(c);
  if (auto s = custom(c)) return customView(c, *s);
  return std::nullopt;
}

// The built-in entry comes first and is present even without a client, then marked unavailable.
// Enabled servers are contacted one after another, so slow ones add up; one that fails shows its
// error and the reply is still 200.
void MCPSettingsHandler::List(web::Ctx& c) {
  auto servers = nlohmann::ordered_json::array();
  servers.push_back(quibraView(c));
  if (store_) {
    for (const auto& s : store_->List(c.Context(), middleware::GetActiveOrgID(c))) servers.push_back(customView(c, s));
  }
  nlohmann::ordered_json body;
  body["servers"] = servers;
  c.Status(200).JSONOrdered(body);
}

// Checks the types of all fields before anything reaches the store, so a malformed body gets 400
// and leaves nothing behind. The rules for the values themselves are the store's, and its message
// is passed on as it is.
void MCPSettingsHandler::Create(web::Ctx& c) {
  if (!store_) return refuse(c, 503, "adding MCP servers is not available");
  auto j = objectOrNull(c.Body());
  mcpservers::NewServer in;
  bool ok = j.is_object();
  // A missing or null key leaves the field empty for the store to judge; a value of another type
  // marks the whole body as invalid.
  auto text = [&](const char* key, std::string& into) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (it->is_string()) into = it->get<std::string>();
    else ok = false;
  };
  if (ok) {
    text("name", in.Name);
    text("label", in.Label);
    text("url", in.URL);
    if (auto h = j.find("headers"); h != j.end() && !h->is_null()) {
      if (!h->is_object()) ok = false;
      for (const auto& [k, v] : h->is_object() ? h->items() : nlohmann::json::object().items()) {
        // One value that isn't a string rejects the request as a whole; the headers gathered so
        // far are dropped with it.
        if (!v.is_string()) {
          ok = false;
          break;
        }
        in.Headers[k] = v.get<std::string>();
      }
    }
  }
  if (!ok) return refuse(c, 400, "invalid body");
  auto s = store_->Create(c.Context(), middleware::GetActiveOrgID(c), middleware::GetUserID(c), in);
  if (!s) return refuse(c, 400, s.error().What());
  // Building the view contacts the new server if it is enabled. If that fails the answer is still
  // 201, with the failure in the error field, because the record is already stored.
  c.Status(201).JSONOrdered(customView(c, *s));
}

// The body is checked before the server is looked up, so {} sent to an unknown name gets 400 and
// not 404.
void MCPSettingsHandler::Update(web::Ctx& c) {
  auto j = objectOrNull(c.Body());
  if (!j.is_object() || !j.contains("enabled") || !j["enabled"].is_boolean()) return refuse(c, 400, "enabled is required");
  bool on = j["enabled"].get<bool>();
  // The built-in switch is saved for the user within the organisation, while a stored server's
  // switch below belongs to the organisation.
  if (isQuibra(c)) {
    if (!quibra_->SetEnabledFor(c.Context(), middleware::GetActiveOrgID(c), middleware::GetUserID(c), on)) {
      return refuse(c, 500, "failed to save");
    }
    return c.Status(200).JSONOrdered(quibraView(c));
  }
  std::string name = c.Params("name");
  if (!store_) return refuse(c, 404, "no such MCP server");
  if (auto st = store_->SetEnabled(c.Context(), middleware::GetActiveOrgID(c), name, on); !st) {
    return answerStoreError(c, st.error(), "no such MCP server", {{"server", name}});
  }
  // Read again so that the view carries the flag just saved. If the server was removed in between,
  // custom() has answered.
  auto s = custom(c);
  if (!s) return;
  c.Status(200).JSONOrdered(customView(c, *s));
}

// The built-in name is refused before the store is looked at, so the hint to switch it off comes
// even where no store is configured.
void MCPSettingsHandler::Remove(web::Ctx& c) {
  std::string name = c.Params("name");
  if (name == "quibra") return refuse(c, 400, "Quibra is built in; switch it off instead");
  if (!store_) return refuse(c, 404, "no such MCP server");
  if (auto st = store_->Delete(c.Context(), middleware::GetActiveOrgID(c), name); !st) {
    return answerStoreError(c, st.error(), "no such MCP server", {{"server", name}});
  }
  c.Status(200).JSON({{"removed", true}});
}

// A failed connection answers 502 for the built-in server, but 200 with connected false and an
// error text for a stored one.
void MCPSettingsHandler::Connect(web::Ctx& c) {
  if (isQuibra(c)) {
    // Being switched off is a normal state, reported with 200 and without any attempt to connect.
    if (!quibra_->EnabledFor(c.Context(), middleware::GetActiveOrgID(c), middleware::GetUserID(c))) {
      return c.Status(200).JSON({{"connected", false}, {"enabled", false}});
    }
    if (auto st = connect(c, false); !st) {
      nlohmann::ordered_json body;
      body["connected"] = false;
      body["error"] = st.error().What();
      return c.Status(502).JSONOrdered(body);
    }
    return c.Status(200).JSON({{"connected", true}, {"enabled", true}});
  }
  // For a stored server, building the view is itself the connection attempt; three of its fields
  // are then copied into the reply.
  auto view = viewFor(c);
  if (!view) return;  // answered
  nlohmann::ordered_json body;
  body["connected"] = (*view)["connected"];
  body["enabled"] = (*view)["enabled"];
  // The view has no error key when all went well, so the default supplies an empty string.
  body["error"] = view->value("error", "");
  c.Status(200).JSONOrdered(body);
}

void MCPSettingsHandler::Reconnect(web::Ctx& c) {
  if (isQuibra(c)) {
    auto st = connect(c, true);
    // Built after the forced attempt and before its result is tested, because both outcomes return
    // the full view. quibraView may try once more without force; the error of the forced attempt
    // replaces whatever it noted.
    auto view = quibraView(c);
    if (!st) {
      view["error"] = "Could not connect: " + st.error().What();
      return c.Status(502).JSONOrdered(view);
    }
    return c.Status(200).JSONOrdered(view);
  }
  // A stored server needs no forced connection: the view lists its tools anew.
  auto view = viewFor(c);
  if (!view) return;  // answered
  c.Status(200).JSONOrdered(*view);
}

// A missing client is turned into the same ErrNotConnected status as a real failure, so both take
// the 502 path below.
void MCPSettingsHandler::ConnectCloud(web::Ctx& c) {
  base::Status st = quibra_ ? quibra_->ConnectCloud(c.Context(), middleware::GetActiveOrgID(c),
                                                    middleware::GetUserID(c), requestBearer(c))
                            : base::Status(base::Fail(quibra::ErrNotConnected));
  if (!st) {
    nlohmann::ordered_json body;
    body["connected"] = false;
    body["error"] = st.error().What();
    return c.Status(502).JSONOrdered(body);
  }
  c.Status(200).JSON({{"connected", true}});
}

void MCPSettingsHandler::DisconnectCloud(web::Ctx& c) {
  if (!db_) return refuse(c, 503, "cloud is not available on this server");
  // Detached from the request's cancellation, so a client that hangs up does not stop the token
  // from being forgotten.
  auto st = creds::ForgetCloudToken(base::WithoutCancel(c.Context()), db_, middleware::GetActiveOrgID(c),
                                    middleware::GetUserID(c));
  if (!st) return answerStoreError(c, st.error(), "no cloud token");
  c.SendStatus(204);
}

// The order of the checks decides the answer: body, server, tool, then the policy value. A bad
// policy for an unknown tool therefore gets "no such tool". The check of db_ also guarantees
// rules_ for applyToolPolicy.
void MCPSettingsHandler::SetToolPolicy(web::Ctx& c) {
  if (!authz_ || !db_) return refuse(c, 503, "policy is not configured");
  auto j = objectOrNull(c.Body());
  std::string policy;
  if (!j.is_object()) return refuse(c, 400, "invalid body");
  // A missing or null policy stays empty and is refused later by applyToolPolicy.
  if (auto p = j.find("policy"); p != j.end() && !p->is_null()) {
    if (!p->is_string()) return refuse(c, 400, "invalid body");
    policy = p->get<std::string>();
  }
  auto ctx = c.Context();
  std::string org = middleware::GetActiveOrgID(c), user = middleware::GetUserID(c), toolName = c.Params("tool");
  std::string policyTool;
  base::Result<std::vector<quibra::Tool>> tools = std::vector<quibra::Tool>{};
  bool builtin = isQuibra(c);
  if (builtin) {
    // The live list is fetched so that a rule can only be set for a tool the server offers now.
    // toolViews asks under MCPPolicyTool("quibra", name), so QuibraPolicyTool must yield the same
    // name for the view to show the change.
    tools = quibra_->ListTools(ctx, org, user);
    policyTool = QuibraPolicyTool(toolName);
  } else {
    auto s = custom(c);
    if (!s) return;  // answered
    tools = store_->ListTools(ctx, *s);
    policyTool = MCPPolicyTool(s->Name, toolName);
  }
  if (!tools) return refuse(c, 502, "could not load the server's tools: " + tools.error().What());
  auto t = std::find_if(tools->begin(), tools->end(), [&](const quibra::Tool& x) { return x.Name == toolName; });
  if (t == tools->end()) return refuse(c, 404, "no such tool");
  // Only the built-in server's claim that a tool reads is trusted.
  if (builtin && t->ReadOnly()) return refuse(c, 400, "reads run without asking; there is no permission to set");
  if (auto st = applyToolPolicy(ctx, org, user, policyTool, policy); !st) return refuse(c, 400, st.error().What());
  auto view = viewFor(c);
  if (!view) return;  // answered
  c.Status(200).JSONOrdered(*view);
}

// Clears the organisation's rules for exactly this tool, then stores a new one where needed. Needs
// db_, rules_ and authz_ to be set. For the tool "mcp.peer.echo" the expression is tool ==
// "mcp.peer.echo".
base::Status MCPSettingsHandler::applyToolPolicy(const base::Context& ctx, const std::string& orgID,
                                                 const std::string& userID, const std::string& policyTool,
                                                 const std::string& policy) {
  if (policy != "allow" && policy != "ask" && policy != "deny") return base::Failf("policy must be allow, ask or deny");
  // Quoting keeps the tool's name a plain string literal, whatever characters it holds, so it
  // cannot alter the expression.
  auto quoted = gateway::cel::QuoteString(policyTool);
  if (!quoted) return base::Fail(quoted.error());
  std::string expr = "tool == " + *quoted;
  // Defaults and shipped rules go in before the tool's own rules change, so the Decide call at the
  // end judges against the complete set.
  rules_->seedDefaultPolicy(ctx, orgID);
  rules_->ensureShippedRules(ctx, orgID);
  // Old rules are found by the exact text of the expression. Changing how expr is built would
  // leave the earlier rules in force beside the new one.
  if (auto n = db_->Delete<domain::PolicyRule>(ctx, "WHERE org_id = ? AND cel_expr = ?", {orgID, expr}); !n) {
    return base::Fail(base::Wrap(n.error(), "could not update policy"));
  }
  auto rule = [&](std::string name, std::string effect) {
    domain::PolicyRule r{.ID = base::NewUUID(),
                         .OrgID = orgID,
                         .Scope = "global",
                         .Name = std::move(name),
                         .Priority = 5,
                         .CelExpr = expr,
                         .Effect = std::move(effect)};
    return db_->Insert(ctx, r);
  };
  if (policy == "deny") return rule("never allow " + policyTool, "deny");
  if (policy == "allow") {
    (void)rules_->rememberAllow(ctx, orgID, policyTool, userID);
    return base::Ok();
  }
  // With the tool's own rules gone, this shows what the remaining ones say. If they already ask,
  // no rule is stored; an explicit one is added only where they would decide otherwise.
  auto d = authz_->Decide(ctx, {.OrgID = orgID, .ActorKind = "manager", .Tool = policyTool});
  if (d.Effect == "ask") return base::Ok();
  return rule("always ask before " + policyTool, "ask");
}

}  // namespace murvo::handlers
