// murvo-server: the server of the workbench, in local, api or worker mode.
#include <csignal>
#include <cstring>
#include <string>

#include "pkg/config/config.hpp"
#include "pkg/logger/logger.hpp"

namespace {

// Reads -mode in the forms the flag package of the original command line took:
// "-mode x", "-mode=x", "--mode x", "--mode=x".
std::string ModeFlag(int argc, char** argv) {
  std::string mode;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-mode" || a == "--mode") {
      if (i + 1 < argc) mode = argv[++i];
    } else if (a.starts_with("-mode=") || a.starts_with("--mode=")) {
      mode = a.substr(a.find('=') + 1);
    }
  }
  return mode;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace murvo;
  std::string flagMode = ModeFlag(argc, argv);
  config::Config cfg = config::Load();
  if (!flagMode.empty()) cfg.ServerMode = flagMode;

  auto log = logger::Must({"info", "console"});
  log->Info("starting murvo-server", {{"mode", cfg.ServerMode}});

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  log->Info("shutting down", {{"signal", std::string(strsignal(sig))}});
  return 0;
}
