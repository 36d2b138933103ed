#pragma once
// The manager agent: one model turn per message of the person, its tools, the
// permission requests a turn stops at, and the workspace and organisation MCP
// tools it reaches. The pieces here are shared by the turn, the permission
// answers and the workspace slash command.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/handlers/api.hpp"
#include "internal/handlers/chat_tools.hpp"
#include "internal/router/router.hpp"
#include "pkg/base/result.hpp"

namespace murvo::handlers {

inline constexpr int kManagerToolCalls = 10;  // calls offered tools; an eleventh goes without
inline constexpr size_t kManagerHistory = 20;
inline constexpr const char* kManagerOffline =
    "Quendel is not connected, so I can't think right now. Slash commands still work — /help.";
inline constexpr const char* kManagerNoAnswer =
    "I looked into it but didn't come up with an answer. Try asking another way.";
inline constexpr const char* kNotJSONObject = "arguments must be a JSON object";

// One call awaiting the person's permission, as stored with the request.
struct permittedCall {
  std::string CallID;  // "call_id"
  std::string Kind;    // "task_control", "quibra" or "mcp"
  std::string Server;  // omitted when empty
  std::string Tool;
  std::string Args = "{}";  // raw JSON
  std::string Title;
  std::string Detail;  // omitted when empty
  bool CanAlways = false;
};
nlohmann::json permittedCallJSON(const permittedCall& c);
std::optional<permittedCall> permittedCallFrom(const nlohmann::json& j);

// The title and detail of the card for these calls.
std::pair<std::string, std::string> permissionSummary(const std::vector<permittedCall>& calls);

// A conversation in the wire form and back; a message whose content is a
// list of parts comes back with its text and its images.
nlohmann::json messagesJSON(const std::vector<router::Message>& msgs);
base::Result<std::vector<router::Message>> messagesFrom(std::string_view text);

// Tool names a chat-completions service takes.
bool validToolName(std::string_view name);

// Text functions of MCP replies and permission cards.
std::string mcpResultText(std::string_view reply);
nlohmann::json clipStrings(const nlohmann::json& v);
std::string condenseForModel(std::string_view text);
std::string quibraOutcomeText(std::string_view reply);
std::string humanizeTool(std::string_view name);
std::string argsDetail(std::string_view args);
std::string compactJSON(std::string_view args);
// MCP arguments: blank is {}, anything else must be a JSON object.
std::optional<nlohmann::json> mcpArgs(std::string_view args);
// "quibra." + tool for the workspace, else "mcp." + server + "." + tool.
std::string managerPolicyKey(std::string_view server, std::string_view tool);

// The JSON writer never throws on text from outside: invalid bytes become U+FFFD.
std::string safeDump(const nlohmann::json& j);

}  // namespace murvo::handlers
