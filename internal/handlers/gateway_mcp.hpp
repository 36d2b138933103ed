#pragma once
// The gateway's MCP routes for steps: GET "/mcp/servers" lists what a step
// may use (the workspace service, GitHub and Google when connected, the
// organisation's servers, the servers its project's grant names) and POST
// "/mcp/call" calls one tool. Every call is judged here, once: writes on the
// workspace service, every organisation-server call and every granted-server
// call by the policy; GitHub and Google calls under a passport.
#include <string_view>

#include "internal/handlers/gateway.hpp"

namespace murvo::handlers {

// Checks an MCP server's reply before it is handed to a step: JSON-RPC 2.0,
// id 1, no error, a result with content and without "isError" true.
base::Status validateMCPResponse(std::string_view raw);

// The JSON-RPC reply the gateway builds for a tool of its own: {"id": 1,
// "jsonrpc": "2.0", "result": {"content": [{"text", "type": "text"}]}}, with
// "isError": true for mcpToolError.
std::string mcpToolText(const std::string& text);
std::string mcpToolError(const std::string& text);

}  // namespace murvo::handlers
