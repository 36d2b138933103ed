#pragma once
// The PATH of every child that fenwy starts by a bare tool name, and the two
// ways the container-runtime set-up runs commands: `podman` (output captured)
// and `run_command` (output streamed line by line, cancellable).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/result.hpp"

namespace murvo::proc {
class Process;
}

namespace fenwy {

// The fixed program folders that come first when they exist, in this order.
extern const std::vector<std::string> kToolFolders;

// The existing tool folders, then the entries of own_path (":"-separated)
// without empty or repeated entries. own_path absent: nothing from it.
std::string tool_path_from(const std::vector<std::string>& folders, const std::optional<std::string>& own_path);
// tool_path_from(kToolFolders, this process's PATH), computed afresh.
std::string tool_path();

// The program as found in path (":"-separated), or name itself when it holds
// a "/" or is found nowhere (the start then fails with ENOENT).
std::string look_path(const std::string& name, const std::string& path);

// A command as its argument list, program first.
using Command = std::vector<std::string>;
// The strings joined with single spaces, unquoted.
std::string display_text(const Command& cmd);

struct Captured {
  int code = -1;  // exit status; -1 when ended by a signal
  std::string out, err;
};
// Runs podman with the arguments, PATH = tool_path(), standard input empty,
// both outputs captured; waits without a time limit. The error is the system's
// error text when podman could not start.
murvo::base::Result<Captured> podman(const std::vector<std::string>& args);
// The same within a time limit, for calls that must not hang what waits on
// them: a podman that has not ended when `limit` has passed is killed, and
// the call fails with "podman did not answer within <limit>".
murvo::base::Result<Captured> podman(const std::vector<std::string>& args, std::chrono::milliseconds limit);
// The same for any program (used for probes of other tools); a zero limit is none.
murvo::base::Result<Captured> capture(const Command& cmd, bool tool_path_env = true,
                                      std::chrono::milliseconds limit = std::chrono::milliseconds(0));

using LineHandler = std::function<void(const std::string& line)>;

// Cancel flag and process slot of the caller (the set-up's PodmanSetup).
struct RunControl {
  std::mutex* cancel_mu;
  const bool* cancel;
  std::mutex* child_mu;
  std::shared_ptr<murvo::proc::Process>* child;
};

// Runs one command with its output streamed to on_line (from two reader
// threads), keeping the last five lines of each stream for the error text.
// Errors: "<program>: <system error>" when it cannot start; "cancelled" when
// the cancel flag is set once it ended; its output tail, or "`<display>`
// failed" when it printed nothing, when it exits with another status than 0.
murvo::base::Status run_command(const Command& cmd, const LineHandler& on_line, const RunControl& ctl);

}  // namespace fenwy
