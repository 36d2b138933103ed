/*
 * Prepares, starts, watches and stops the server process that fenwy runs beside itself. Folders,
 * the step-token secret and the settings come first; server_environment turns them into the
 * variable list that launch_server lays over the inherited environment. From then on OutputCopier
 * moves the child's output into the log on two threads, and wait_for_port polls for the file that
 * names the port. on_exit takes everything down in a fixed order, with the server last, and
 * flushes the log at the end.
 */
#include "desktop/src/lib/startup.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/src/lib/applog.hpp"
#include "desktop/src/lib/toolpath.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/io.hpp"
#include "pkg/base/private_dir.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/proc/pipe_end.hpp"
#include "pkg/proc/proc.hpp"

#include "desktop/src/lib/build_values.inc"

namespace fenwy {

namespace base = murvo::base;
namespace proc = murvo::proc;
namespace fs = std::filesystem;

// The values fill BuildValues by position, so their order must match its field order. All are
// strings, and a swap would still compile.
BuildValues build_values() {
  return BuildValues{FENWY_BUILD_WORKER_URL,  FENWY_BUILD_ROUTER_URL,      FENWY_BUILD_JWKS_URL,
                     FENWY_BUILD_AUTH_API_URL, FENWY_BUILD_KEY_SERVICE_URL, FENWY_BUILD_CHAT_URL};
}

namespace {

// An unset variable and one that is not valid UTF-8 both count as absent, while an empty one is
// present. The callers decide what empty means.
std::optional<std::string> own(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !base::ValidUTF8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> some(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// No value means that the file could not be opened or read; an empty file gives an empty string.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace

// Trimming serves only the test for blank: " x " is returned with its spaces, while "   " falls
// through to the build value.
std::string configured(const char* name, const std::optional<std::string>& build, const std::string& fallback) {
  if (auto v = own(name); v && !base::TrimSpace(*v).empty()) return *v;
  if (build && !base::TrimSpace(*build).empty()) return *build;
  return fallback;
}

// Here an empty variable wins over the default, so a person can switch a setting off by setting it
// to nothing.
std::string own_or(const char* name, const std::string& def) { return own(name).value_or(def); }

EnvList server_environment(const BuildValues& b, const std::string& data_dir, const std::string& secret,
                           std::ostream& out, std::ostream& warn) {
  std::string worker = configured("MURVO_WORKER_URL", some(b.worker_url), "");
  std::string router = configured("SMART_ROUTER_URL", some(b.router_url), "http://localhost:8083/v1");
  std::string router_key = own_or("SMART_ROUTER_KEY", "");
  // With a worker address set, neither key is needed here and both warnings stay silent.
  bool no_worker = base::TrimSpace(worker).empty();
  if (no_worker && router_key.empty())
    warn << "SMART_ROUTER_KEY is unset: the planner cannot reach a model and every task will fail with "
            "\"smart-router is not configured\". Set it in the environment before starting the app.\n";
  std::string planner = own_or("PLANNER_MODEL", "auto");
  std::string issuer = own_or("AUTH_ISSUER", "quibra-auth");
  std::string jwks = configured("AUTH_JWKS_URL", some(b.jwks_url), "http://localhost:8080/.well-known/jwks.json");
  out << "Verifying tokens against " << jwks << "\n";
  std::string auth = configured("QUIBRA_AUTH_API_URL", some(b.auth_api_url), "http://localhost:8080");
  std::string keys = configured("QUENDEL_BASE_URL", some(b.key_service_url), "http://localhost:8081");
  std::string keys_token = own_or("QUENDEL_INTERNAL_TOKEN", "");
  if (no_worker && keys_token.empty())
    warn << "QUENDEL_INTERNAL_TOKEN is unset: steps cannot mint a model key and every task will fail to start. "
            "Set it in the environment.\n";
  std::string gateway = own_or("MURVO_GATEWAY_URL", "http://localhost:8110");
  std::string chat = configured("VASK_BASE_URL", some(b.chat_url), "");
  std::string chat_token = own_or("VASK_INTERNAL_TOKEN", "");
  // No build value exists for this one, so it comes from the environment or stays empty.
  std::string notifications = configured("NOTIFICATIONS_BASE_URL", std::nullopt, "");

  return {
      {"PATH", tool_path()},
      {"MURVO_SERVER_MODE", "local"},
      {"PORT", "8110"},
      {"MURVO_LISTEN_HOST", own_or("MURVO_LISTEN_HOST", "")},
      {"AUTH_JWKS_URL", jwks},
      {"AUTH_ISSUER", issuer},
      {"QUIBRA_AUTH_API_URL", auth},
      {"SMART_ROUTER_URL", router},
      {"SMART_ROUTER_KEY", router_key},
      {"PLANNER_MODEL", planner},
      {"MURVO_DATA_DIR", data_dir},
      {"QUENDEL_BASE_URL", keys},
      {"QUENDEL_INTERNAL_TOKEN", keys_token},
      {"MURVO_GATEWAY_URL", gateway},
      {"MURVO_STEP_TOKEN_SECRET", secret},
      {"VASK_BASE_URL", chat},
      {"VASK_INTERNAL_TOKEN", chat_token},
      {"NOTIFICATIONS_BASE_URL", notifications},
      {"MURVO_WORKER_URL", worker},
      // The voice key is read at run time only: a vendor key compiled into a
      // program that is handed out is a key handed out.
      {"GEMINI_API_KEY", configured("GEMINI_API_KEY", std::nullopt, "")},
      {"GEMINI_LIVE_MODEL", configured("GEMINI_LIVE_MODEL", std::nullopt, "")},
      {"GITHUB_APP_CLIENT_ID", own_or("GITHUB_APP_CLIENT_ID", "")},
      {"GITHUB_APP_PRIVATE_KEY_PATH", own_or("GITHUB_APP_PRIVATE_KEY_PATH", "")},
      {"GITHUB_APP_CLIENT_SECRET", own_or("GITHUB_APP_CLIENT_SECRET", "")},
      {"GOOGLE_OAUTH_CREDENTIALS_PATH", own_or("GOOGLE_OAUTH_CREDENTIALS_PATH", "")},
      {"GOOGLE_PICKER_KEY_PATH", own_or("GOOGLE_PICKER_KEY_PATH", "")},
  };
}

base::Result<unsigned> own_folder(const std::string& path) {
  auto made = base::MakePrivateDir(path);
  if (!made) return base::Fail(made.error());
  // Only a folder that was already there and is open to others gets its mode changed.
  if (made->Made || !made->OpenToOthers()) return 0u;
  return base::Tighten(path, 0700);
}

std::string step_token_secret(const std::string& secret_file, std::ostream& warn) {
  // Only a truly empty value is passed over; one made of spaces is used as it is.
  if (auto v = own("MURVO_STEP_TOKEN_SECRET"); v && !v->empty()) return *v;
  if (auto c = read_file(secret_file)) {
    std::string t(base::TrimSpace(*c));
    // A blank file counts as no secret, and a new one is written over it below.
    if (!t.empty()) {
      (void)base::Tighten(secret_file, 0600);
      return t;
    }
  }
  // A UUID has 36 characters, 4 of them hyphens, so each call gives 32 hexadecimal digits and two
  // calls give the 64.
  auto hex = [] {
    std::string u = base::NewUUID();
    std::string out;
    for (char c : u)
      if (c != '-') out += c;
    return out;
  };
  std::string secret = hex() + hex();
  std::ofstream f(secret_file, std::ios::binary | std::ios::trunc);
  if (f) f << secret;
  // Closing flushes the buffer, so a write that fails only then, as on a full disk, still shows in
  // the check that follows.
  if (f) f.close();
  if (!f) {
    warn << "could not persist step token secret: " << std::strerror(errno) << "\n";
    // A failed save does not stop the start: the secret serves this run, and the next start draws
    // another unless a stored one can be read.
    return secret;
  }
  ::chmod(secret_file.c_str(), 0600);
  return secret;
}

// With the defaults, 50 attempts 100 ms apart, it gives up after about 5 seconds.
std::string wait_for_port(const std::string& port_file, int attempts, std::chrono::milliseconds pause) {
  for (int i = 0; i < attempts; ++i) {
    if (auto c = read_file(port_file)) {
      std::string t(base::TrimSpace(*c));
      // A file that exists but has no text yet is treated like a missing one, and the polling goes
      // on.
      if (!t.empty()) return t;
    }
    std::this_thread::sleep_for(pause);
  }
  return "";
}

std::string executable_dir() {
  std::error_code ec;
  // The link names the running executable itself, so the answer does not depend on the working
  // directory or on how the program was called.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return p.parent_path().string();
}

std::optional<int> take_launcher() {
  const char* v = std::getenv("MURVO_LAUNCHER_PID");
  if (!v) return std::nullopt;
  // Copied before unsetenv, after which the pointer from getenv may no longer be valid.
  std::string text = v;
  ::unsetenv("MURVO_LAUNCHER_PID");
  int pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole text must be one positive number: "12x" leaves a rest, " 12" fails at the space, a
  // number too large for int sets ec, and "0" or "-5" is not a process to watch. The variable is
  // gone from the environment in these cases too.
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// When a parent dies, the kernel gives its child a new parent, so this turns false even if the old
// process id is later used by another process.
bool launcher_alive(int launcher) { return ::getppid() == launcher; }

base::Result<std::unique_ptr<proc::Process>> launch_server(const std::string& exe_dir, const EnvList& env) {
  std::string program = exe_dir + "/murvo-server-bin";
  // Checked ahead of the start so that a missing or non-executable program gets its own message,
  // with the path and the cause.
  if (::access(program.c_str(), X_OK) != 0)
    return base::Fail(base::Error("failed to create sidecar command: " + program + ": " + std::strerror(errno)));
  proc::Command cmd{program, {}, {}, ""};
  // The inherited environment without the contract's names, this process as
  // the server's launcher, then the contract's variables in their order.
  std::set<std::string> names{"MURVO_LAUNCHER_PID"};
  // Names that env sets are left out of the inherited part, so each appears once and with the new
  // value. PATH, for example, comes from tool_path() and not from this process.
  for (const auto& kv : env) names.insert(kv.first);
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // An entry without "=" is compared as a whole, since substr then runs to its end.
    if (!names.contains(std::string(entry.substr(0, entry.find('='))))) cmd.Env.emplace_back(entry);
  }
  cmd.Env.push_back("MURVO_LAUNCHER_PID=" + std::to_string(::getpid()));
  for (const auto& [k, v] : env) cmd.Env.push_back(k + "=" + v);
  // The list already holds the inherited entries that are wanted, so nothing more is to be added
  // to it.
  cmd.EnvOnly = true;
  auto p = proc::Process::Start(cmd, {.StdinPipe = true, .StdoutPipe = true, .StderrPipe = true});
  if (!p) return base::Fail(base::Wrap(p.error(), "Failed to spawn sidecar"));
  return std::move(*p);
}

namespace {

// Reads arrive in pieces that ignore line ends, so the unfinished rest waits in pending. "ab\ncd"
// followed by "e\n" logs "ab" and then "cde".
void copy_lines(proc::PipeEnd* pipe, bool is_err) {
  std::string buf(8192, '\0');
  std::string pending;
  auto put = [&](std::string_view raw) {
    std::string line = base::ToValidUTF8(raw);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n' ||
                             line.back() == '\v' || line.back() == '\f'))
      line.pop_back();
    if (is_err)
      applog::warn("server: " + line);
    else
      applog::info("server: " + line);
  };
  // A null pipe skips the loop; a read error or a read of 0 bytes ends it.
  while (pipe) {
    auto n = pipe->Read(buf);
    if (!n || *n == 0) break;
    pending.append(buf.data(), *n);
    size_t start = 0;
    for (size_t i; (i = pending.find('\n', start)) != std::string::npos; start = i + 1)
      put(std::string_view(pending).substr(start, i - start));
    // Removed once per read, after the loop has passed all complete lines, so that only the
    // unfinished one stays.
    pending.erase(0, start);
  }
  // The last line may come without a line end and would otherwise be lost.
  if (!pending.empty()) put(pending);
}

}  // namespace

// The threads use bare pipe pointers obtained from the child, so child_ must keep the process
// object alive until both are joined. Each stream has its own thread, so a quiet one cannot hold
// up the other.
OutputCopier::OutputCopier(std::shared_ptr<proc::Process> child) : child_(std::move(child)) {
  out_ = std::jthread([p = child_->Stdout()] { copy_lines(p, false); });
  err_ = std::jthread([p = child_->Stderr()] { copy_lines(p, true); });
}

OutputCopier::~OutputCopier() {
  // A grandchild may hold the server's output open after the server ended;
  // closing ends the readers either way.
  if (child_->Stdout()) (void)child_->Stdout()->Close();
  if (child_->Stderr()) (void)child_->Stderr()->Close();
  // Both joins come before the members are destroyed, because the readers may still be using the
  // child's pipes.
  out_.join();
  err_.join();
}

namespace {

// True while the child has not exited. The child is not reaped until its
// handle waits, so its pid cannot be taken by another process meanwhile.
bool still_running(proc::Process& p) {
  siginfo_t info{};
  // WNOWAIT looks at the exit without collecting it, and WNOHANG returns at once. When nothing has
  // ended, si_pid is 0; an error, such as no such child, counts as not running.
  if (::waitid(P_PID, p.Pid(), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

}  // namespace

// First asks the server to end, then forces it. The mutex is held throughout, so a second caller
// waits until the first is finished and then finds no child.
void stop_server(Sidecar& sidecar, std::chrono::milliseconds wait_limit) {
  std::lock_guard lk(sidecar.mu);
  // Taking the child out of the slot is what makes later calls return at once.
  std::shared_ptr<proc::Process> child = std::move(sidecar.child);
  if (!child) return;
  // No signal is sent once the exit has been collected, because the process id may then belong to
  // another process. If TERM was not sent, there is nothing to wait for and the code goes straight
  // to the kill.
  bool termed = !child->Exited() && ::kill(child->Pid(), SIGTERM) == 0;
  if (termed) {
    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!still_running(*child)) {
        applog::info("sidecar stopped");
        (void)child->Wait();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    applog::warn("sidecar did not stop in time; killing it");
  }
  // Reached when the wait ran out or TERM was not sent; the wait after it reaps the child in both
  // cases.
  child->Kill();
  (void)child->Wait();
  applog::info("sidecar stopped");
}

// Each part is looked up with Try and skipped when it is not registered, so an exit before
// start-up has finished works too.
void on_exit(StateRegistry& reg) {
  if (auto runs = reg.Try<AppRuns>()) runs->stop_all();
  // Preview servers also end with fenwy through their lifeline; stopping them
  // here ends them before the server goes.
  if (auto previews = reg.Try<PreviewServers>()) stop_all_previews(*previews);
  if (auto sc = reg.Try<Sidecar>()) stop_server(*sc);
  // Comes last so that the lines logged during the stops above are flushed as well.
  applog::flush();
}

}  // namespace fenwy
