#pragma once
// What murvo-server does as a process, apart from serving: its command line,
// the stop signals and the port file the desktop application reads.
#include <string>

#include "pkg/base/result.hpp"

namespace murvo::server {

// The command line: the one flag -mode, in the forms "-mode x", "-mode=x",
// "--mode x", "--mode=x"; "" when absent. Parsing stops at the first argument
// that is not a flag (or after "--"); what follows is ignored. -h prints the
// usage and exits 0; an unknown flag or a missing value exits 2.
std::string ParseFlags(int argc, char** argv);

// Routes SIGINT and SIGTERM to WaitForSignal; call once, before serving.
void InstallSignalHandler();
// Blocks until the first SIGINT or SIGTERM and returns its number; later
// signals during the shutdown change nothing.
int WaitForSignal();

// Writes the bound port as decimal text, no newline, mode 0644, to dataDir's
// "port", replacing an earlier file in one step so the desktop application
// never reads half of it.
base::Status WritePortFile(const std::string& dataDir, int port);

}  // namespace murvo::server
