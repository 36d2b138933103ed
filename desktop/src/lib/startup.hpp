#pragma once
// The start-up of fenwy without its window: the server's settings and
// environment, the step-token secret, the server launch and its output copier,
// the port wait, and the stop of the server at exit.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/src/lib/state.hpp"
#include "pkg/base/result.hpp"

namespace fenwy {

// Values fixed when the application is built (empty: none).
struct BuildValues {
  std::string worker_url, router_url, jwks_url, auth_api_url, key_service_url, chat_url;
};
BuildValues build_values();

// The environment's value when it is valid text and not blank (unchanged),
// else the build value when not blank, else the fallback.
std::string configured(const char* name, const std::optional<std::string>& build, const std::string& fallback);
// The environment's value when present and valid text, even empty; else def.
std::string own_or(const char* name, const std::string& def);

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The variables of the start contract in their order, computed from this
// process's environment and the build values; the two warnings go to warn.
// data_dir: the server data directory; secret: the step-token secret.
EnvList server_environment(const BuildValues& b, const std::string& data_dir, const std::string& secret,
                           std::ostream& out, std::ostream& warn);

// One of fenwy's own folders (application data, server data, log): made for
// the person alone, 0700 with the parents made here; one that an earlier
// fenwy left open to other users is made 0700. Answers the mode it had then,
// 0 when nothing was changed.
murvo::base::Result<unsigned> own_folder(const std::string& path);

// The step-token secret: the environment's non-empty value, else the file's
// trimmed content, else 64 new hexadecimal characters saved there (0600). A
// file that others may read is made 0600.
std::string step_token_secret(const std::string& secret_file, std::ostream& warn);

// Reads the port file up to attempts times, pause apart (also after the last
// failed read); "" when it never held anything but white space.
std::string wait_for_port(const std::string& port_file, int attempts = 50,
                          std::chrono::milliseconds pause = std::chrono::milliseconds(100));

// The folder of this process's executable.
std::string executable_dir();

// The launcher lifeline. A launcher that means fenwy to end with itself
// (scripts/run) names its own process id in MURVO_LAUNCHER_PID; fenwy takes
// the variable out of its environment at start, so nothing it starts
// inherits it, and ends through its exit path once that process is no
// longer its parent. fenwy names itself so to its server, which ends likewise
// when fenwy is gone without stopping it.
// The launcher named, or nothing when none (or no positive number) is.
std::optional<int> take_launcher();
// True while `launcher` is this process's parent.
bool launcher_alive(int launcher);

// Starts "murvo-server-bin" from exe_dir with this process's environment plus
// env (replacing same names) and MURVO_LAUNCHER_PID naming this process, all
// three streams piped. The error text is the fatal start message ("failed to
// create sidecar command", "Failed to spawn sidecar") with the cause.
murvo::base::Result<std::unique_ptr<murvo::proc::Process>> launch_server(const std::string& exe_dir, const EnvList& env);

// Copies the server's output lines into the application log ("server: " and
// the line; standard error at Warn) until both streams end.
class OutputCopier {
 public:
  explicit OutputCopier(std::shared_ptr<murvo::proc::Process> child);
  ~OutputCopier();  // closes the pipes if still open and joins
 private:
  std::shared_ptr<murvo::proc::Process> child_;
  std::jthread out_, err_;
};

// Stops the server at exit: TERM, probes every 100 ms up to wait_limit, then
// a kill through the handle. Runs once; later calls find the slot empty.
void stop_server(Sidecar& sidecar, std::chrono::milliseconds wait_limit = std::chrono::seconds(20));

// The exit path: app runs first, then preview servers, then the server.
void on_exit(StateRegistry& reg);

}  // namespace fenwy
