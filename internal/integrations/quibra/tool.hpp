#pragma once
// One MCP tool as a server lists it; the workspace client and the store of
// an organisation's own servers share it.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.hpp"

namespace murvo::quibra {

struct Tool {
  std::string Name;         // "name"
  std::string Description;  // "description"
  nlohmann::json InputSchema;  // "inputSchema", carried unchanged
  std::optional<bool> ReadOnlyHint;     // "annotations"."readOnlyHint"
  std::optional<bool> DestructiveHint;  // "annotations"."destructiveHint"

  // The server's own claim that the tool only reads.
  bool ReadOnly() const { return ReadOnlyHint.value_or(false); }
};

// Decodes {"result": {"tools": [...]}, "error": any}: the tools, or the error
// member's JSON text in *rpcErr. A shape that does not decode is an error.
base::Result<std::vector<Tool>> DecodeToolList(std::string_view reply, std::optional<std::string>* rpcErr);

}  // namespace murvo::quibra
