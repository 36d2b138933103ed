// murvo-server: the server of the workbench, in local, api or worker mode.
#include "cmd/server/process.hpp"
#include "cmd/server/server.hpp"
#include "pkg/config/config.hpp"

int main(int argc, char** argv) {
  using namespace murvo;
  std::string flagMode = server::ParseFlags(argc, argv);
  config::Config cfg = config::Load();
  if (!flagMode.empty()) cfg.ServerMode = flagMode;
  return server::Run(std::move(cfg));
}
