#pragma once
// Child processes: started from an argument vector (never through a shell),
// with pipes to their standard streams, waited for with time-outs and killed
// when the caller's context ends.
//
//   auto r = proc::Run(ctx, proc::Command{"podman", {"ps", "-aq"}});
//   if (!r.Err) ... r.Err.error() reads "exit status 125" ...
//
// Failures read as Go's os/exec words them, since they appear in messages:
// "exit status 2", "signal: killed", `exec: "x": executable file not found in $PATH`.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/result.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::proc {

// Matched by every failure of a process that ran and did not exit with status 0.
extern const base::Error ErrExit;
// Matched when the program could not be found.
extern const base::Error ErrNotFound;
// Matched when a child wrote more output than RunOptions.MaxOutput.
extern const base::Error ErrOutputLimit;

struct Command {
  std::string Path;               // program; looked up in PATH when it has no "/"
  std::vector<std::string> Args;  // arguments after the program name
  std::vector<std::string> Env;   // "NAME=value" entries added to this process's environment
  std::string Dir;                // working directory; empty: this process's
  bool EnvOnly = false;            // Env is the child's whole environment, in its order
};

// How a process ended.
struct ExitStatus {
  int Code = -1;   // exit status, or -1 when killed by a signal
  int Signal = 0;  // the signal that ended it, or 0
  bool Success() const { return Code == 0; }
  // "exit status 1", "signal: killed"
  std::string String() const;
};

class PipeEnd;  // pipe_end.hpp

struct StartOptions {
  bool StdinPipe = false;   // else /dev/null
  bool StdoutPipe = false;  // else /dev/null
  bool StderrPipe = false;  // else /dev/null, or the stdout pipe with StderrToStdout
  bool StderrToStdout = false;
  bool StderrInherit = false;  // this process's standard error, when not piped
  // The child leads a process group of its own, so that KillGroup also ends
  // what it starts in the background.
  bool ProcessGroup = false;
  // Closes every descriptor above 2 in the child, also those opened without
  // close-on-exec by libraries of this process.
  bool CloseInherited = false;
  // The child is killed when the thread that started it ends (the whole
  // process dying included), so it never outlives a killed server. Started
  // through setpriv(1), since posix_spawn cannot set the signal itself.
  bool KillWithParent = false;
};

// A started child process.
class Process {
 public:
  static base::Result<std::unique_ptr<Process>> Start(const Command& cmd, const StartOptions& opt);
  ~Process();  // kills and reaps a child that is still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }
  // The pipes asked for; null otherwise. They belong to the process object.
  PipeEnd* Stdin() { return stdin_.get(); }
  PipeEnd* Stdout() { return stdout_.get(); }
  PipeEnd* Stderr() { return stderr_.get(); }

  // Waits for the child to exit (once; later calls answer the same). Returns
  // the exit failure as an error matching ErrExit, or, when the child was
  // killed because a context bound with KillOnDone ended, matching that
  // context's error (ErrCanceled, ErrDeadlineExceeded or its cause).
  base::Status Wait();
  // Reaps the child if it has exited, without blocking. True once it has;
  // Wait then answers at once.
  bool TryWait();
  std::optional<ExitStatus> Exited() const;

  // Sends SIGKILL unless the child has already been reaped.
  void Kill();
  // Sends SIGKILL to the child's process group (started with ProcessGroup).
  // The group may outlive the child: this also reaches what is left of it
  // after the child was reaped.
  void KillGroup();
  // Kills the child when ctx ends (until Wait has returned).
  void KillOnDone(const base::Context& ctx);

 private:
  Process() = default;
  void reap();  // with wait_mu_ held, once the child has exited
  // Shared with kill callbacks, which may run on another thread after this
  // object is gone.
  struct KillState {
    std::mutex mu;
    pid_t pid = -1;
    bool reaped = false;
    std::optional<base::Error> cause;
    std::optional<ExitStatus> status;
  };
  pid_t pid_ = -1;
  bool group_ = false;
  std::unique_ptr<PipeEnd> stdin_, stdout_, stderr_;
  std::shared_ptr<KillState> ks_ = std::make_shared<KillState>();
  std::mutex wait_mu_;
  std::optional<base::Status> result_;
  std::mutex regs_mu_;
  // What KillOnDone registered, made on its first call (defined in proc.cpp,
  // so that this header needs no context.hpp).
  struct Registrations;
  std::unique_ptr<Registrations> regs_;
};

struct RunOptions {
  std::optional<std::string> Stdin;  // written to the child's input, which is then closed
  bool CombinedOutput = false;       // standard error into the same buffer as standard output
  bool DiscardStderr = false;        // standard error to /dev/null
  std::chrono::nanoseconds Timeout{0};  // zero: none beyond the context's
  bool CloseInherited = false;          // as StartOptions
  // Most bytes of standard output gathered (zero: no cap). A child that
  // writes more is killed and the result fails with ErrOutputLimit.
  size_t MaxOutput = 0;
};

struct RunResult {
  std::string Stdout;  // with CombinedOutput: both streams in the order written
  std::string Stderr;
  std::optional<ExitStatus> Status;  // absent when the program did not start
  base::Status Err;                  // start failure or exit failure
  bool ok() const { return Err.has_value(); }
};

// Runs the command to its end, gathering its output. The child is killed when
// ctx ends or the time-out passes; the result then carries what it had
// written. Output is read until the child's pipes close or, after the child
// was killed, until it has exited.
RunResult Run(const base::Context& ctx, const Command& cmd, const RunOptions& opt = {});

}  // namespace murvo::proc
