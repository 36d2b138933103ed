#pragma once
// The command interface offered to the web view: a table of named commands
// with their argument keys and types, read before the command runs, and one
// reply per call (a JSON result, or one error text). Events go to every
// window through the application handle.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "desktop/src/lib/state.hpp"

namespace fenwy {

using json = nlohmann::ordered_json;

// A command's outcome: its result, or its error text.
struct Outcome {
  bool ok = true;
  json value;         // the result when ok
  std::string error;  // the error text otherwise
  static Outcome Ok(json v = nullptr) { return {true, std::move(v), {}}; }
  static Outcome Err(std::string e) { return {false, nullptr, std::move(e)}; }
};

// Called exactly once per call, from any thread.
using Reply = std::function<void(Outcome)>;

// What the window offers the commands; safe to use from any thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends the event with its payload to every window; false when it could not.
  virtual bool emit(const std::string& event, const json& payload) = 0;
  // Framework commands ("module|command") that the window itself answers;
  // false when it answers no such command.
  virtual bool framework(const std::string& name, const json& args, Reply reply) {
    (void)name, (void)args, (void)reply;
    return false;
  }
};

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

// The names of the commands (for tests and the bridge's own table).
const std::set<std::string>& command_names();

}  // namespace fenwy
