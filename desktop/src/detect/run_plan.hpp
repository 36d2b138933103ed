#pragma once
// How to run what a drive folder holds: its kind, the sub-folder, the install
// and start commands, their environment, the port and why detection chose it.
// One JSON form serves the saved ".murvo/run.json" and the drive commands.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.hpp"

namespace fenwy::detect {

enum class Kind { Static, NodeWeb, PythonWeb, GoWeb, Document, Files };

std::string_view kind_name(Kind k);
std::optional<Kind> kind_from(std::string_view name);
// The kinds that start a process in a container and need a command and a port.
bool is_app_kind(Kind k);

struct RunPlan {
  Kind kind = Kind::Files;
  std::string root;
  std::string label;
  std::vector<std::string> install;
  std::vector<std::string> command;
  std::map<std::string, std::string> env;  // walked in ascending byte order of the names
  std::optional<uint16_t> port;
  std::vector<std::string> reasons;
  bool operator==(const RunPlan&) const = default;
};

// Not absolute and no part (between "/") that is exactly "..".
bool valid_root(std::string_view root);

// All eight keys in their order; "port" null when absent.
nlohmann::ordered_json to_json(const RunPlan& p);
// Compact, or pretty (two spaces a level, no trailing line feed).
std::string encode(const RunPlan& p, bool pretty = false);

// Decoding: "kind" required; other keys may be missing; unknown keys ignored;
// a wrong type, a port outside 0..65535 or (from text) a key given twice
// refuses the whole plan, with a sentence saying which key is wrong.
murvo::base::Result<RunPlan> decode(const nlohmann::ordered_json& j);
murvo::base::Result<RunPlan> decode(std::string_view text);

// The first key that one object of the JSON text gives twice, or nothing
// (also for text that is not JSON; parsing tells about that).
std::optional<std::string> repeated_key(std::string_view text);

}  // namespace fenwy::detect
