// murvo-server: the server of the workbench, in local, api or worker mode.
#include "cmd/server/process.hpp"
#include "cmd/server/server.hpp"
#include "internal/extract/extract.hpp"
#include "pkg/config/config.hpp"

int main(int argc, char** argv) {
  using namespace murvo;
  // The hidden extraction mode decodes one uploaded file and exits; it reads
  // no flags, no configuration and opens nothing else.
  if (auto code = extract::RunChild(argc, argv)) return *code;
  std::string flagMode = server::ParseFlags(argc, argv);
  config::Config cfg = config::Load();
  if (!flagMode.empty()) cfg.ServerMode = flagMode;
  return server::Run(std::move(cfg));
}
