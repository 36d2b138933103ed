/*
 * Turns the command line into a mode, carries stop requests from signal context to a blocked
 * thread, reads the launcher's process id and publishes the bound port. The handler stores the
 * signal number in an atomic, then writes a byte to a pipe; WaitForSignal sleeps on that pipe and
 * returns the stored number. RequestStop takes the same path from ordinary code, so
 * InstallSignalHandler must have made the pipe first.
 */
#include "cmd/server/process.hpp"
#include "pkg/base/errors.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

namespace murvo::server {
namespace {

const char* kUsage =
    "Usage of murvo-server:\n"
    "  -mode string\n"
    "    \truntime mode: local, api, worker\n";

}  // namespace

std::string ParseFlags(int argc, char** argv) {
  std::string mode;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;
    // The size check above makes a[1] readable. "--mode=api" becomes "mode=api" here, then name
    // "mode" and value "api".
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      std::fputs(kUsage, stderr);
      std::exit(0);
    }
    if (name != "mode") {
      std::fprintf(stderr, "flag provided but not defined: -%s\n%s", name.c_str(), kUsage);
      std::exit(2);
    }
    if (!value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -mode\n%s", kUsage);
        std::exit(2);
      }
      // Steps past the value, so the loop does not read it as a flag; a repeated -mode overwrites
      // the earlier one.
      value = argv[++i];
    }
    mode = *value;
  }
  return mode;
}

namespace {

// SIGINT and SIGTERM arrive on a pipe that WaitForSignal reads; further
// signals during the shutdown land there too and change nothing.
int gSignalPipe[2] = {-1, -1};
std::atomic<int> gSignal{0};

void OnSignal(int sig) {
  // The exchange succeeds only while gSignal is 0, so the first signal's number stays.
  int expected = 0;
  gSignal.compare_exchange_strong(expected, sig);
  char b = 1;
  (void)!write(gSignalPipe[1], &b, 1);
}

}  // namespace

void InstallSignalHandler() {
  if (pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void RequestStop() { OnSignal(SIGTERM); }

std::optional<std::string> TakeLauncherVariable() {
  const char* v = std::getenv("MURVO_LAUNCHER_PID");
  if (!v || !*v) return std::nullopt;
  // Copied before unsetenv, which may invalidate the pointer getenv returned.
  std::string text = v;
  ::unsetenv("MURVO_LAUNCHER_PID");
  return text;
}

std::optional<pid_t> ParseLauncherPID(std::string_view text) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The end check refuses trailing text: "12x" parses as 12 but stops before the x.
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool LauncherAlive(pid_t launcher) { return ::getppid() == launcher; }

int WaitForSignal() {
  char b;
  while (read(gSignalPipe[0], &b, 1) < 0 && errno == EINTR) {
  }
  return gSignal.load();
}

base::Status WritePortFile(const std::string& dataDir, int port) {
  std::string path = (std::filesystem::path(dataDir) / "port").string();
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Failf("open {}: {}", tmp, std::strerror(errno));
  std::string text = std::to_string(port);
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // open's 0644 is narrowed by the umask; fchmod sets it exactly.
  ok = fchmod(fd, 0644) == 0 && ok;
  // Saved before close and unlink, which may change errno.
  int err = errno;
  close(fd);
  if (!ok) {
    unlink(tmp.c_str());
    return base::Failf("write {}: {}", tmp, std::strerror(err));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    unlink(tmp.c_str());
    return base::Failf("rename {}: {}", path, std::strerror(err));
  }
  return base::Ok();
}

}  // namespace murvo::server
