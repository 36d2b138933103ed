#pragma once
// Builds and runs fenwy: the set-up (log, folders, secret, server launch, port
// wait, state objects), the window with the built-in interface and its
// command bridge, and the exit path. Returns the process's exit status.
namespace fenwy {
int run(int argc, char** argv);
}
