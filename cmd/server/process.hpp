#pragma once
// What murvo-server does as a process, apart from serving: its command line,
// the stop signals and the port file the desktop application reads.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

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
// Ends WaitForSignal as a SIGTERM would, for stops the server decides itself.
void RequestStop();

// The launcher lifeline. A program that starts the server and means it to end
// with itself (the desktop application, scripts/run) names its own process id
// in MURVO_LAUNCHER_PID. The server reads and removes the variable at start,
// so the programs it starts do not inherit it, and once that process is no
// longer its parent (killed, crashed, ended without stopping it) it stops as
// at SIGTERM. The parent is compared, not merely probed, so a reused process
// id or a parent that ended before the server looked cannot keep it alive.
// The text of the variable, or nothing when it is unset or empty.
std::optional<std::string> TakeLauncherVariable();
// The process id the text names, or nothing when it is not a positive number.
std::optional<pid_t> ParseLauncherPID(std::string_view text);
// True while `launcher` is this process's parent.
bool LauncherAlive(pid_t launcher);

// Writes the bound port as decimal text, no newline, mode 0644, to dataDir's
// "port", replacing an earlier file in one step so the desktop application
// never reads half of it.
base::Status WritePortFile(const std::string& dataDir, int port);

}  // namespace murvo::server
