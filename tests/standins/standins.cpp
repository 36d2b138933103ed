/*
 * Gives tests HTTP servers that stand in for outside services, and sessions on them. An accessor
 * such as ModelRouter returns a shared StandIn, whose URL() finds or starts the server on first
 * use; NewSession then posts the options and returns a Session that holds its control address and
 * base URL. Failures of the control calls surface as exceptions.
 */
#include "tests/standins/standins.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "pkg/base/context.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/httpclient/test_child.hpp"
#include "tests/support/paths.hpp"

namespace murvo::standins {

namespace {

// Dividing the status by 100 accepts the 2xx range: 204 gives 2 and passes, 404 gives 4 and throws
// with the response body as the reason.
std::string CallRaw(const std::string& method, const std::string& url, const nlohmann::json* body) {
  static httpclient::Client http({.Timeout = std::chrono::seconds(10)});
  httpclient::Request req{.Method = method, .URL = url};
  if (body) {
    req.Body = body->dump();
    req.Header.Set("Content-Type", "application/json");
  }
  auto resp = http.Do(base::Background(), req);
  if (!resp) throw std::runtime_error("stand-in control call failed: " + resp.error().What());
  if (resp->Status / 100 != 2) throw std::runtime_error("stand-in control call answered " + resp->Body);
  return resp->Body;
}

nlohmann::json Call(const std::string& method, const std::string& url, const nlohmann::json* body) {
  std::string text = CallRaw(method, url, body);
  // Parsing empty text would throw, so an empty answer becomes a JSON null.
  return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
}

std::mutex mu;

}  // namespace

struct StandIn::Child {
  httpclient::testing::ChildServer proc;
};

// Null when the address came from the environment, and deleting null does nothing.
StandIn::~StandIn() { delete child_; }

const std::string& StandIn::URL() {
  std::lock_guard<std::mutex> g(mu);
  if (!url_.empty()) return url_;
  // A variable that is set but empty counts as unset, and the script is started instead.
  if (const char* v = std::getenv(env_.c_str()); v && *v) {
    url_ = v;
    return url_;
  }
  child_ = new Child();
  if (!child_->proc.Start({"node", murvo::testpaths::Source("standins") + "/" + script_})) {
    throw std::runtime_error("stand-in " + script_ + " did not start");
  }
  url_ = child_->proc.Line();
  return url_;
}

Session StandIn::NewSession(const nlohmann::json& options) {
  auto got = Call("POST", URL() + "/_sessions", &options);
  return Session(URL() + "/_sessions/" + got["id"].get<std::string>(), got["id"], got["base_url"]);
}

nlohmann::json Session::Requests() const { return Call("GET", control_ + "/requests", nullptr); }

// Parses the raw text again because nlohmann::json sorts object keys, while ordered_json keeps
// them as they were sent.
nlohmann::ordered_json Session::RequestsInOrder() const {
  return nlohmann::ordered_json::parse(CallRaw("GET", control_ + "/requests", nullptr));
}

nlohmann::json Session::Control(const std::string& route, const nlohmann::json& body) const {
  return Call("POST", control_ + route, &body);
}

nlohmann::json Session::Control(const std::string& route) const { return Call("GET", control_ + route, nullptr); }

// The local static is built on the first call, even with several threads, and lives until the
// program exits, so tests in one process share the server. The accessors below work the same way.
StandIn& ModelRouter() {
  static StandIn s("model-router.mjs", "MURVO_TEST_ROUTER_URL");
  return s;
}

StandIn& KeyService() {
  static StandIn s("key-service.mjs", "MURVO_TEST_KEYSERVICE_URL");
  return s;
}

StandIn& ChatService() {
  static StandIn s("chat-service.mjs", "MURVO_TEST_VASK_URL");
  return s;
}

StandIn& GitHubHost() {
  static StandIn s("github.mjs", "MURVO_TEST_GITHUB_URL");
  return s;
}

StandIn& GitHubApp() {
  static StandIn s("github-app.mjs", "MURVO_TEST_GITHUB_APP_URL");
  return s;
}

StandIn& Google() {
  static StandIn s("google.mjs", "MURVO_TEST_GOOGLE_URL");
  return s;
}

StandIn& Notifications() {
  static StandIn s("notifications.mjs", "MURVO_TEST_NOTIFICATIONS_URL");
  return s;
}

StandIn& WorkspaceMCP() {
  static StandIn s("workspace-mcp.mjs", "MURVO_TEST_WORKSPACE_MCP_URL");
  return s;
}

StandIn& MCPPeer() {
  static StandIn s("mcp-peer.mjs", "MURVO_TEST_MCP_PEER_URL");
  return s;
}

StandIn& VoiceService() {
  static StandIn s("voice-service.mjs", "MURVO_TEST_VOICE_URL");
  return s;
}

}  // namespace murvo::standins
