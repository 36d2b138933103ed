/*
 * Starts child processes with posix_spawnp, moves bytes through their pipes and turns the way they
 * end into errors. Start wires the child's standard streams and hands the parent's ends to PipeEnd
 * objects owned by the Process. Wait and TryWait first look for the exit without reaping; reap
 * then collects it under the KillState mutex, which Kill and the context callbacks also hold while
 * signalling. Run combines these: it starts the child, binds it to the context, feeds input on a
 * second thread, polls the outputs and closes the pipes before it waits.
 */
#include "pkg/proc/proc.hpp"

#include "pkg/base/context.hpp"
#include "pkg/base/fd.hpp"
#include "pkg/base/text.hpp"
#include "pkg/proc/pipe_end.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

extern char** environ;

namespace murvo::proc {

using base::Error;
using base::Fd;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

const Error ErrExit = Error::Sentinel("process exited unsuccessfully");
const Error ErrNotFound = Error::Sentinel("executable file not found in $PATH");
const Error ErrOutputLimit = Error::Sentinel("output limit exceeded");

namespace {

// A signal outside the table falls back to its number, so 40 gives "signal 40".
std::string SignalName(int sig) {
  // Go's names for the usual signals.
  static const std::map<int, std::string> names = {
      {SIGHUP, "hangup"},       {SIGINT, "interrupt"},        {SIGQUIT, "quit"},
      {SIGILL, "illegal instruction"}, {SIGTRAP, "trace/breakpoint trap"},
      {SIGABRT, "aborted"},     {SIGBUS, "bus error"},        {SIGFPE, "floating point exception"},
      {SIGKILL, "killed"},      {SIGUSR1, "user defined signal 1"},
      {SIGSEGV, "segmentation fault"}, {SIGUSR2, "user defined signal 2"},
      {SIGPIPE, "broken pipe"}, {SIGALRM, "alarm clock"},     {SIGTERM, "terminated"}};
  if (auto it = names.find(sig); it != names.end()) return it->second;
  return "signal " + std::to_string(sig);
}

Error Errno(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

void IgnoreSigpipeOnce() {
  // A write to a pipe whose reader has gone must come back as EPIPE, not end
  // the server.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}


Result<std::pair<Fd, Fd>> MakePipe() {
  int p[2];
  // Close-on-exec keeps these ends out of children that other threads start at the same moment; a
  // stray copy of a write end would hold back EOF.
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Errno("pipe", errno));
  return std::pair<Fd, Fd>{Fd(p[0]), Fd(p[1])};
}

// The map gives each name its slot in out, so a later entry replaces an earlier one in place: A=1,
// B=2 in environ and A=3 in extra give A=3, B=2.
std::vector<std::string> MergeEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  std::map<std::string, size_t> at;
  auto put = [&](const std::string& e) {
    std::string name = e.substr(0, e.find('='));
    if (auto it = at.find(name); it != at.end()) {
      out[it->second] = e;
    } else {
      at[name] = out.size();
      out.push_back(e);
    }
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const auto& e : extra) put(e);
  return out;
}

}  // namespace

std::string ExitStatus::String() const {
  // Tested first because Code is still -1 after a kill and would read "exit status -1".
  if (Signal != 0) return "signal: " + SignalName(Signal);
  return "exit status " + std::to_string(Code);
}

// ---- PipeEnd ----

PipeEnd::PipeEnd(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Non-blocking mode makes an idle pipe answer EAGAIN, so Read and Write wait in poll, where
  // wake_ can interrupt them.
  int fl = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
}

PipeEnd::~PipeEnd() {
  Close();
  if (wake_ >= 0) ::close(wake_);
}

// Each true must be matched by one leave; the Leave guards in Read and Write see to that on every
// return path.
bool PipeEnd::enter() {
  std::lock_guard g(mu_);
  if (closed_) return false;
  ++busy_;
  return true;
}

void PipeEnd::leave() {
  std::lock_guard g(mu_);
  if (--busy_ == 0) cv_.notify_all();
}

Result<size_t> PipeEnd::Read(std::span<char> buf) {
  if (!enter()) return Fail(base::ErrClosedPipe);
  struct Leave {
    PipeEnd* p;
    ~Leave() { p->leave(); }
  } leave{this};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    // Zero is the end of the stream and counts as success, not as an error.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(Errno("read", errno));
    std::array<pollfd, 2> p{{{fd_, POLLIN, 0}, {wake_, POLLIN, 0}}};
    if (::poll(p.data(), p.size(), -1) < 0 && errno != EINTR) return Fail(Errno("poll", errno));
    // Nothing reads the eventfd back, so it stays readable and wakes a blocked reader and a
    // blocked writer alike. After EINTR revents is still zero and the loop tries again.
    if (p[1].revents) return Fail(base::ErrClosedPipe);
  }
}

Status PipeEnd::Write(std::string_view data) {
  if (!enter()) return Fail(base::ErrClosedPipe);
  struct Leave {
    PipeEnd* p;
    ~Leave() { p->leave(); }
  } leave{this};
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n > 0) {
      // A pipe may take only part of the data. If a later round fails, the bytes already written
      // stay written and their number is not reported.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return Fail(Error::Wrap("write: broken pipe", base::ErrClosedPipe));
    if (n < 0 && errno != EAGAIN) return Fail(Errno("write", errno));
    std::array<pollfd, 2> p{{{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}}};
    if (::poll(p.data(), p.size(), -1) < 0 && errno != EINTR) return Fail(Errno("poll", errno));
    if (p[1].revents) return Fail(base::ErrClosedPipe);
  }
  return Ok();
}

Status PipeEnd::Close() {
  std::unique_lock l(mu_);
  if (closed_) return Ok();
  closed_ = true;
  uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(wake_, &one, sizeof one);
  // The wait releases mu_, which leave needs to count down. Closing fd_ while a call still uses it
  // would let the kernel give the same number to an unrelated file.
  cv_.wait(l, [&] { return busy_ == 0; });
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return Ok();
}

// ---- Process ----

Result<std::unique_ptr<Process>> Process::Start(const Command& cmd, const StartOptions& opt) {
  IgnoreSigpipeOnce();
  std::unique_ptr<Process> p(new Process());

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (opt.StdinPipe) {
    auto pp = MakePipe();
    if (!pp) return Fail(pp.error());
    in_r = std::move(pp->first);
    in_w = std::move(pp->second);
  }
  // With StderrToStdout alone this pipe still takes both streams; its read end is then handed out
  // as Stderr() further down.
  if (opt.StdoutPipe || opt.StderrToStdout) {
    auto pp = MakePipe();
    if (!pp) return Fail(pp.error());
    out_r = std::move(pp->first);
    out_w = std::move(pp->second);
  }
  if (opt.StderrPipe && !opt.StderrToStdout) {
    auto pp = MakePipe();
    if (!pp) return Fail(pp.error());
    err_r = std::move(pp->first);
    err_w = std::move(pp->second);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto null_or = [&](int target, int fd, int mode) {
    if (fd >= 0) {
      // The copy made by dup2 lacks close-on-exec, so it survives the exec while the original pipe
      // end does not.
      posix_spawn_file_actions_adddup2(&fa, fd, target);
    } else {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", mode, 0);
    }
  };
  null_or(0, in_r.get(), O_RDONLY);
  null_or(1, out_w.get(), O_WRONLY);
  if (opt.StderrToStdout || err_w.get() >= 0 || !opt.StderrInherit) {
    null_or(2, opt.StderrToStdout ? out_w.get() : err_w.get(), O_WRONLY);
  }
  if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.Dir.c_str());
  // File actions run in the order added, so this must follow the dup2 calls, whose source
  // descriptors normally lie at 3 or above.
  if (opt.CloseInherited) posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  // An ignored signal stays ignored across exec, so without this the child would inherit the
  // SIG_IGN set by IgnoreSigpipeOnce.
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opt.ProcessGroup) {
    // Set in the child before it runs the program, so the group exists once
    // Start returns and a kill cannot miss an early grandchild.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> args;
  std::string program = cmd.Path;
  if (opt.KillWithParent) {
    program = "setpriv";
    // The program follows "--", so its own arguments are not taken for options of setpriv. The
    // exec keeps the pid, so pid_ is valid for both.
    args = {"setpriv", "--pdeathsig", "KILL", "--"};
  }
  args.push_back(cmd.Path);
  args.insert(args.end(), cmd.Args.begin(), cmd.Args.end());
  std::vector<char*> argv;
  // These pointers, like those in envp, lead into the strings themselves, so args and env must not
  // change until the spawn call returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = cmd.EnvOnly ? cmd.Env : MergeEnv(cmd.Env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // Only a bare name is searched for in PATH; a path with a slash keeps the plain system error.
    // On either return p still has pid_ -1, so its destructor waits for nothing.
    if (rc == ENOENT && cmd.Path.find('/') == std::string::npos) {
      return Fail(Error::Wrap("exec: " + base::Quote(cmd.Path) + ": executable file not found in $PATH",
                              ErrNotFound));
    }
    return Fail(Errno("fork/exec " + cmd.Path, rc));
  }
  p->pid_ = pid;
  p->group_ = opt.ProcessGroup;
  p->ks_->pid = pid;
  if (in_w.get() >= 0) p->stdin_ = std::make_unique<PipeEnd>(in_w.release());
  if (out_r.get() >= 0 && opt.StdoutPipe) p->stdout_ = std::make_unique<PipeEnd>(out_r.release());
  if (out_r.get() >= 0 && !opt.StdoutPipe) p->stderr_ = std::make_unique<PipeEnd>(out_r.release());
  if (err_r.get() >= 0) p->stderr_ = std::make_unique<PipeEnd>(err_r.release());
  // The child's ends close here, so the parent sees EOF when the child exits.
  return p;
}

struct Process::Registrations {
  std::vector<base::Context::Registration> list;
};

Process::~Process() {
  // A child that was never started has nothing to reap; waiting on pid -1
  // would block on, and reap, any other child of this process.
  if (pid_ <= 0) return;
  bool waited;
  {
    std::lock_guard g(wait_mu_);
    waited = result_.has_value();
  }
  // Wait blocks until the child exits, so a child that may still be running has to be killed
  // first.
  if (!waited) Kill();
  Wait();
  std::lock_guard g(regs_mu_);
  if (regs_) regs_->list.clear();
}

void Process::Kill() {
  std::lock_guard g(ks_->mu);
  // Until reap sets reaped under this same mutex, the pid is still reserved for our child, even if
  // that has already exited.
  if (!ks_->reaped && ks_->pid > 0) ::kill(ks_->pid, SIGKILL);
}

void Process::KillGroup() {
  if (group_ && pid_ > 0) ::kill(-pid_, SIGKILL);
}

void Process::KillOnDone(const base::Context& ctx) {
  // Captures the shared KillState and not this, so a callback that runs late finds valid memory
  // and sees reaped.
  auto reg = ctx.OnDone([ks = ks_, ctx] {
    std::lock_guard g(ks->mu);
    if (ks->reaped || ks->pid <= 0) return;
    // The first context to end supplies the cause. It is stored before the signal and under the
    // mutex, so reap finds it when it words the result.
    if (!ks->cause) ks->cause = ctx.Cause().value_or(base::ErrCanceled);
    ::kill(ks->pid, SIGKILL);
  });
  std::lock_guard g(regs_mu_);
  if (!regs_) regs_ = std::make_unique<Registrations>();
  regs_->list.push_back(std::move(reg));
}

Status Process::Wait() {
  std::lock_guard wl(wait_mu_);
  if (result_) return *result_;
  // Wait without reaping first, so that Kill never signals a reused pid.
  siginfo_t info{};
  // Blocks without holding ks_->mu, so Kill and the context callbacks can still get through to end
  // the child. WNOWAIT leaves the exit status for reap to collect.
  while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  reap();
  return *result_;
}

bool Process::TryWait() {
  std::lock_guard wl(wait_mu_);
  if (result_) return true;
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT)) != 0 && errno == EINTR) {
  }
  // With WNOHANG a running child also gives 0, but leaves si_pid at zero.
  if (rc == 0 && info.si_pid == 0) return false;  // still running
  reap();
  return true;
}

void Process::reap() {
  int st = 0;
  ExitStatus es;
  std::optional<Error> cause;
  {
    std::lock_guard g(ks_->mu);
    // The child has already exited, so this does not hold the mutex for long. Collecting the
    // status and setting reaped under one lock leaves no gap in which a freed pid could be
    // signalled.
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    ks_->reaped = true;
    if (WIFEXITED(st)) {
      es.Code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      es.Signal = WTERMSIG(st);
    }
    ks_->status = es;
    cause = ks_->cause;
  }
  // Success comes first: a child that exited with 0 just as its context ended still counts as
  // successful.
  if (es.Success()) {
    result_ = Ok();
  } else if (cause) {
    // Killed because its context ended: the text stays Go's ("signal:
    // killed") and the error matches the context's error.
    result_ = Fail(Error::Wrap(es.String(), *cause));
  } else {
    result_ = Fail(Error::Wrap(es.String(), ErrExit));
  }
}

// Empty until Wait or TryWait has reaped the child, even if it has already exited. It takes only
// ks_->mu, so it does not block behind a thread sitting in Wait.
std::optional<ExitStatus> Process::Exited() const {
  std::lock_guard g(ks_->mu);
  return ks_->status;
}
// ---- Run ----

RunResult Run(const base::Context& parent, const Command& cmd, const RunOptions& opt) {
  RunResult res;
  base::CancelPair timed;
  const base::Context* ctx = &parent;
  if (opt.Timeout.count() > 0) {
    timed = base::WithTimeout(parent, opt.Timeout);
    ctx = &timed.ctx;
  }
  // A context that has already ended starts no child, and Status stays absent.
  if (ctx->Done()) {
    res.Err = Fail(ctx->Err().value_or(base::ErrCanceled));
    if (opt.Timeout.count() > 0) timed.Cancel();
    return res;
  }
  StartOptions so;
  so.StdinPipe = opt.Stdin.has_value();
  so.StdoutPipe = true;
  so.StderrPipe = !opt.DiscardStderr && !opt.CombinedOutput;
  so.StderrToStdout = opt.CombinedOutput;
  so.CloseInherited = opt.CloseInherited;
  auto started = Process::Start(cmd, so);
  if (!started) {
    res.Err = Fail(started.error());
    if (opt.Timeout.count() > 0) timed.Cancel();
    return res;
  }
  auto& p = **started;
  p.KillOnDone(*ctx);

  // Feed the input on a thread of its own so a child that writes much before
  // it reads cannot dead-lock with us.
  std::jthread feeder;
  if (opt.Stdin) {
    // The references stay valid because the thread is joined before Run returns. Closing
    // afterwards gives the child its end of input.
    feeder = std::jthread([&p, &opt] {
      (void)p.Stdin()->Write(*opt.Stdin);
      p.Stdin()->Close();
    });
  }

  // Read both streams with poll; also watch the child's exit through a pidfd
  // so that a grandchild that keeps a pipe open cannot hold us for long.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, p.Pid(), 0));
  struct Src {
    PipeEnd* pipe;
    std::string* into;
    bool open;
  };
  std::vector<Src> srcs;
  srcs.push_back({p.Stdout(), &res.Stdout, true});
  if (p.Stderr()) srcs.push_back({p.Stderr(), &res.Stderr, true});
  auto drain_deadline = std::optional<std::chrono::steady_clock::time_point>();
  bool over = false;
  std::array<char, 16384> buf{};
  for (;;) {
    bool any_open = false;
    for (auto& s : srcs) any_open = any_open || s.open;
    if (!any_open) break;
    // Build the poll set from the raw descriptors behind the pipes.
    std::vector<pollfd> set;
    // Maps a position in the poll set to its source: with stdout closed and stderr open, which is
    // {1}.
    std::vector<size_t> which;
    for (size_t i = 0; i < srcs.size(); ++i) {
      if (!srcs[i].open) continue;
      set.push_back({srcs[i].pipe->RawFd(), POLLIN, 0});
      which.push_back(i);
    }
    // Goes in last, so set.back() below is the pidfd. Once the deadline is set it is left out,
    // because an exited child's pidfd stays readable and would make poll spin.
    if (pidfd >= 0 && !drain_deadline) set.push_back({pidfd, POLLIN, 0});
    int timeout = -1;
    if (drain_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drain_deadline -
                                                                        std::chrono::steady_clock::now());
      // Less than a millisecond left truncates to 0 and ends the loop.
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    int rc = ::poll(set.data(), set.size(), timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    if (pidfd >= 0 && !drain_deadline && set.back().revents) {
      // The child has exited: what it wrote is in the pipes already; a
      // grandchild holding them open gets two more seconds at most.
      drain_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    }
    for (size_t k = 0; k < which.size(); ++k) {
      if (!set[k].revents) continue;
      auto& s = srcs[which[k]];
      ssize_t n = ::read(s.pipe->RawFd(), buf.data(), buf.size());
      if (n > 0) {
        s.into->append(buf.data(), static_cast<size_t>(n));
        // Output of exactly MaxOutput bytes passes. With a cap of 1000, a first read of 4096 bytes
        // is cut to 1000 and the child killed. Separate standard error is not counted.
        if (opt.MaxOutput > 0 && s.into == &res.Stdout && res.Stdout.size() > opt.MaxOutput) {
          res.Stdout.resize(opt.MaxOutput);
          over = true;
          p.Kill();
          s.open = false;
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        s.open = false;
      }
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  for (auto& s : srcs) s.pipe->Close();
  if (feeder.joinable()) {
    // A child that never read its input: closing the pipe ends the feeder.
    p.Stdin()->Close();
    feeder.join();
  }
  // Wait has to come before Exited, which is filled in only when the child is reaped.
  res.Err = p.Wait();
  res.Status = p.Exited();
  // Replaces the "signal: killed" failure that our own Kill caused.
  if (over) res.Err = Fail(ErrOutputLimit);
  // Cancelling ends the context that KillOnDone watches, so it waits until the child is reaped and
  // the callback has nothing to kill.
  if (opt.Timeout.count() > 0) timed.Cancel();
  return res;
}

}  // namespace murvo::proc
