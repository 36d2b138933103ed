#pragma once
// What a command gives back (a JSON result or one error text) and the handle
// of the running application that commands and the threads of app runs use
// to send events to every window.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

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

}  // namespace fenwy
