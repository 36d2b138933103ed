#pragma once
// The tools an agent uses, each authorised through the gateway before it
// runs: files of the workspace, the shell, the web through the gateway, the
// browser and the desktop through host calls, the checklist, questions to the
// person, hand-offs, splits, and the MCP tools the gateway offers.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.hpp"
#include "pkg/contract/contract.hpp"
#include "runner/env.hpp"
#include "runner/wire.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::runner {

using json = nlohmann::ordered_json;

struct ToolCall {
  std::string id;
  std::string name;  // the function name the model used
  std::string args;  // JSON text
};

// Outcome words of call_end.
inline constexpr std::string_view kOutcomeOK = "ok";
inline constexpr std::string_view kOutcomeError = "error";
inline constexpr std::string_view kOutcomeDenied = "denied";

struct ToolResult {
  std::string outcome = std::string(kOutcomeOK);
  std::string text;                 // what the model reads
  std::vector<std::string> images;  // PNG screenshots to show the model
  bool ends_step = false;           // a hand-off: the step ends after this turn
  std::string summary;              // the hand-off note
};

// A request on the gateway, as a host call of target "gateway".
HostAnswer GatewayRequest(Wire& wire, const Env& env, const base::Context& ctx, std::string method,
                          std::string path, std::string body, std::string content_type = "application/json");

class Toolbox {
 public:
  Toolbox(Wire& wire, const Env& env);

  // Asks the gateway for the MCP servers the step may use; failures leave
  // the MCP tools out.
  void LoadMCP(const base::Context& ctx);
  // The tool definitions for the model (chat completions "tools").
  json Definitions() const;
  // Whether calls of this tool may run side by side with their neighbours.
  bool ReadOnly(const std::string& name) const;
  // Authorises and runs one call.
  ToolResult Run(const base::Context& ctx, const ToolCall& call);

  // Files the agent wrote or changed that still exist, relative to the
  // workspace, with their sizes.
  std::vector<std::pair<std::string, int64_t>> ChangedFiles() const;
  // The checklist as last set.
  std::vector<contract::TodoItem> Checklist() const;
  void RestoreChecklist(std::vector<contract::TodoItem> items);
  void RestoreChangedFiles(const std::vector<std::string>& paths);

  // The name the policy knows a tool by.
  std::string PolicyName(const std::string& name) const;

 private:
  struct MCPTool {
    std::string server, tool, description;
    json schema;
  };

  // The gateway's decision on a call; allowed, or the reason it is not.
  struct Decision {
    bool allowed = false;
    std::string reason;
    bool person_answered = false;  // a person answered an ask for the call
  };
  Decision Authorize(const base::Context& ctx, const std::string& policy_tool, const std::string& target_json);

  ToolResult Execute(const base::Context& ctx, const std::string& name, const json& args);

  // Tools.
  ToolResult Read(const json& a);
  ToolResult Grep(const json& a);
  ToolResult Find(const json& a);
  ToolResult Write(const json& a);
  ToolResult Edit(const json& a);
  ToolResult Insert(const json& a);
  ToolResult UndoEdit(const json& a);
  ToolResult Shell(const base::Context& ctx, const json& a);
  ToolResult Fetch(const base::Context& ctx, const json& a);
  ToolResult Browse(const base::Context& ctx, const json& a);
  ToolResult Desktop(const base::Context& ctx, const std::string& action, const json& a);
  ToolResult Tasks(const json& a);
  ToolResult Split(const base::Context& ctx, const json& a);
  ToolResult Handoff(const json& a);
  ToolResult CallMCP(const base::Context& ctx, const MCPTool& t, const json& a);

  // Resolves a path of the agent beneath the workspace; symlinks may not
  // lead out of it.
  base::Result<std::string> Resolve(const std::string& rel) const;
  std::string Relative(const std::string& abs) const;
  // Saves the current content of a file before a change, for undo_edit.
  void Remember(const std::string& abs);
  void Changed(const std::string& abs);

  Wire& wire_;
  const Env& env_;
  std::string root_;

  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::optional<std::string>>> undo_;
  std::set<std::string> changed_;
  std::vector<contract::TodoItem> checklist_;
  std::map<std::string, MCPTool> mcp_;  // by function name
};

}  // namespace murvo::runner
