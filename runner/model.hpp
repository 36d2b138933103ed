#pragma once
// Chat completions with tools, sent to the model router as host calls.
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/base/result.hpp"
#include "pkg/contract/contract.hpp"
#include "runner/env.hpp"
#include "runner/wire.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::runner {

struct ModelReply {
  std::string content;
  nlohmann::ordered_json tool_calls = nlohmann::ordered_json::array();  // [{id, type, function{name, arguments}}]
  contract::Usage usage;
  std::string finish_reason;
};

// Fails matching base::ErrCanceled when ctx ended during the call.
base::Result<ModelReply> Complete(Wire& wire, const Env& env, const base::Context& ctx, const std::string& model,
                                  const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools,
                                  bool parallel_tools);

}  // namespace murvo::runner
