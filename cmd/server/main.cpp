// murvo-server: the server of the workbench, in local, api or worker mode.
#include <malloc.h>

#include "cmd/server/process.hpp"
#include "cmd/server/server.hpp"
#include "internal/extract/extract.hpp"
#include "pkg/config/config.hpp"

int main(int argc, char** argv) {
  using namespace murvo;
  // The hidden extraction mode decodes one uploaded file and exits; it reads
  // no flags, no configuration and opens nothing else.
  if (auto code = extract::RunChild(argc, argv)) return *code;
  // Buffers of a megabyte and more (uploads, extracted documents, their rows)
  // are mapped on their own and go back to the system when freed, so a burst
  // of large requests on the handler threads does not leave each thread's
  // heap grown for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Setting the threshold above also fixes the trim threshold at its
  // default of 128 KB: each request that frees a few hundred KB of rows
  // and maps would hand them back and fault them in again on the next one,
  // and each hand-back interrupts every core the process runs on. Up to
  // 2 MB stay with each heap; a crowd gone trims them all.
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
  std::string flagMode = server::ParseFlags(argc, argv);
  config::Config cfg = config::Load();
  if (!flagMode.empty()) cfg.ServerMode = flagMode;
  return server::Run(std::move(cfg));
}
