#pragma once
// For tests: the loopback stand-ins of the model router, the key service,
// the chat service and the notifications service.
//
//   auto router = standins::ModelRouter().NewSession({{"replies", {{{"content", "hi"}}}}});
//   client = router::NewClient(router.BaseURL(), "key", "", log);
//   ... router.Requests() lists what the stand-in was asked.
//
// A stand-in is the one whose address the test environment exports
// (MURVO_TEST_ROUTER_URL, MURVO_TEST_KEYSERVICE_URL, MURVO_TEST_VASK_URL,
// MURVO_TEST_NOTIFICATIONS_URL, MURVO_TEST_VOICE_URL, set by scripts/test), or
// else one started by this process on first use. Each session keeps its own
// script, records and key ledger, so tests running side by side do not meet.
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/base/result.hpp"

namespace murvo::standins {

class Session {
 public:
  Session() = default;
  Session(std::string control_url, std::string id, std::string base_url)
      : control_(std::move(control_url)), id_(std::move(id)), base_(std::move(base_url)) {}

  const std::string& ID() const { return id_; }
  // The base URL a client under test is given; the service's routes live below it.
  const std::string& BaseURL() const { return base_; }

  // Every request the session received, oldest first: {"method", "path",
  // "query", "headers" (lower-case names), "body" (JSON, or the raw text)}.
  nlohmann::json Requests() const;
  // The same with every object's keys in the order they were sent.
  nlohmann::ordered_json RequestsInOrder() const;
  // POST or GET of a control route of the session ("/script", "/fail", "/keys").
  nlohmann::json Control(const std::string& route, const nlohmann::json& body) const;
  nlohmann::json Control(const std::string& route) const;

  // Model router: appends scripted replies.
  void Script(const nlohmann::json& replies) const { Control("/script", {{"replies", replies}}); }
  // Key service: the ledger {"live": [...], "revoked": [...]}.
  nlohmann::json Keys() const { return Control("/keys"); }
  // Key service: the next `times` calls of op ("mint", "status", "revoke",
  // "models") answer the given status and body instead.
  void Fail(const nlohmann::json& failure) const { Control("/fail", failure); }

 private:
  std::string control_, id_, base_;
};

class StandIn {
 public:
  StandIn(std::string script, std::string env_var) : script_(std::move(script)), env_(std::move(env_var)) {}
  ~StandIn();
  // The stand-in's own address (the default session answers there).
  const std::string& URL();
  // A fresh session with the given options (see the stand-in's script).
  Session NewSession(const nlohmann::json& options = nlohmann::json::object());

 private:
  std::string script_, env_, url_;
  struct Child;
  Child* child_ = nullptr;
};

StandIn& ModelRouter();
StandIn& KeyService();
// Chat service (MURVO_TEST_VASK_URL): GET "/state" of a session gives its
// agents, channels and messages.
StandIn& ChatService();
// Notifications (MURVO_TEST_NOTIFICATIONS_URL): GET "/sent" of a session
// gives what was delivered.
StandIn& Notifications();
// MCP server on the SDK (MURVO_TEST_MCP_PEER_URL): modes and raw replies per
// session; GET "/counts" of a session gives its open sessions and calls.
StandIn& MCPPeer();
// The workspace MCP service (MURVO_TEST_WORKSPACE_MCP_URL): takes the tokens
// the auth stand-in session named by "auth_url" validates.
StandIn& WorkspaceMCP();
// Realtime voice service (MURVO_TEST_VOICE_URL): GET "/tokens" of a session
// gives the tokens minted with their request bodies.
StandIn& VoiceService();
// The code host (MURVO_TEST_GITHUB_URL): REST and raw routes over bare
// repositories named by the session's "repos"; POST "/fail" scripts failures.
StandIn& GitHubHost();
// The code host's App side (MURVO_TEST_GITHUB_APP_URL): installations, access
// tokens it enforces, sign-in, and the tools' repository routes over bare
// repositories; GET "/state" and "/targets" of a session show what happened.
StandIn& GitHubApp();
// Google's sign-in and Workspace APIs (MURVO_TEST_GOOGLE_URL): consent, token,
// userinfo, revocation, Drive, Calendar, Gmail drafts and the Picker's loader;
// GET "/state" of a session shows what happened.
StandIn& Google();

}  // namespace murvo::standins
