#pragma once
// The command interface offered to the web view: a table of named commands
// with their argument keys and types, read before the command runs, and one
// reply per call (a JSON result, or one error text). Events go to every
// window through the application handle.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <set>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "desktop/src/lib/app_handle.hpp"
#include "desktop/src/lib/state.hpp"

namespace fenwy {

// Framework commands the web view may call; every other one is refused.
bool permitted_framework_command(const std::string& name);

// Fixed parts of the commands' world that the start-up knows.
struct CommandEnv {
  std::string auth_base_url;  // the one sign-in address the refresh token may go to
  std::string credential_dir;  // where the credential store keeps its file; "" = the user's own
};

class Dispatcher {
 public:
  Dispatcher(StateRegistry& reg, std::shared_ptr<AppHandle> app, CommandEnv env);
  // Reads the arguments, then runs the command on a worker thread. Returns
  // false for a name that is not a command (nothing runs); a bad argument or
  // a missing state object is answered at once.
  bool dispatch(const std::string& name, const json& args, Reply reply);

 private:
  StateRegistry& reg_;
  std::shared_ptr<AppHandle> app_;
  CommandEnv env_;
};

// The bridge's answer to a call whose JSON text gives one key twice in an
// object (the parsed value would silently keep one of them), or nothing.
std::optional<std::string> repeated_key_error(const std::string& cmd, std::string_view message);

// The names of the commands (for tests and the bridge's own table).
const std::set<std::string>& command_names();

}  // namespace fenwy
