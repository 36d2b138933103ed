#pragma once
// Child processes of the shell tool: started in a process group of their own
// so that a time-out or a cancel ends everything the command started.
#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/result.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::runner {

struct ProcessResult {
  int exit_code = -1;       // the exit status, or -1 when killed by a signal
  int signal = 0;           // the signal that ended it, if any
  bool timed_out = false;
  bool cancelled = false;
  std::string output;       // standard output and error, interleaved
  bool output_cut = false;  // more output came than was kept
  std::string start_error;  // the process could not be started
};

struct ProcessSpec {
  std::vector<std::string> argv;
  std::string dir;
  std::vector<std::string> env;  // NAME=value entries
  std::chrono::milliseconds timeout{120000};
  size_t max_output = 65536;  // bytes kept: the first half and the last half
};

ProcessResult RunProcess(const base::Context& ctx, const ProcessSpec& spec);

}  // namespace murvo::runner
