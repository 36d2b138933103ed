// The ssh forwards from a local socket file to each VM's container runtime
// socket, one per VM address, and the one-shot ssh commands beside them.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "internal/fleet/gce/gce.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "pkg/proc/pipe_end.hpp"
#include "pkg/proc/proc.hpp"

namespace murvo::fleet::gce {

using base::Fail;
using base::Result;
using base::Status;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One ssh process and the thread that drains its stderr. That thread holds a plain reference to
// this object and uses cmd, so it must be joined before cmd is replaced or the object dies. mu
// guards stderr_text; exited is set after the process has been waited for.
struct Tunnels::Tunnel {
  std::string host;
  std::string sock;
  std::string known_hosts;
  std::string alias;
  std::unique_ptr<proc::Process> cmd;
  std::thread waiter;
  std::mutex mu;
  std::string stderr_text;
  std::atomic<bool> exited{false};

  // Gives "" before a process is set, otherwise "running" or "exited (...)", followed by what ssh
  // wrote to stderr. The exit status is read only once exited is set, because the waiter has then
  // finished its Wait.
  std::string sshStatus() {
    if (!cmd) return "";
    std::string s;
    if (exited.load()) {
      auto st = cmd->Exited();
      s = "exited (" + (st ? st->String() : std::string("unknown")) + ")";
    } else {
      s = "running";
    }
    std::lock_guard g(mu);
    auto text = base::TrimSpace(stderr_text);
    if (!text.empty()) s += ": " + std::string(text);
    return s;
  }
  // The kill comes before the join: the waiter sits in a read of ssh's stderr, which ends when the
  // process does. The socket file goes last, when ssh no longer serves it, and an error removing
  // it is ignored.
  void stop() {
    if (cmd) {
      cmd->Kill();
      if (waiter.joinable()) waiter.join();
      (void)cmd->Wait();
    }
    std::error_code ec;
    fs::remove(sock, ec);
  }
  // Destroying a std::thread that is still joinable ends the whole program, so a tunnel dropped
  // without stop() is killed and joined here. The socket file is left in place on this path.
  ~Tunnel() {
    if (waiter.joinable()) {
      if (cmd) cmd->Kill();
      waiter.join();
    }
  }
};

namespace {
std::string defaultDir() {
  // An empty TMPDIR counts as unset, which gives /tmp/murvo-gce.
  const char* tmp = std::getenv("TMPDIR");
  return (fs::path((tmp && *tmp) ? tmp : "/tmp") / "murvo-gce").string();
}
std::string trimmedText(std::string_view s) { return std::string(base::TrimSpace(s)); }
template <typename D>
std::string fmtDur(D d) {
  return base::FormatDuration(std::chrono::duration_cast<base::Duration>(d));
}
}  // namespace

// Starts the one thread on which the forwarding ssh processes are launched. They are started with
// KillWithParent, and a Linux parent-death signal follows the thread that made the child, not the
// whole process, so the launching thread has to live as long as the table and not just as long as
// one caller.
Tunnels::Tunnels(SSHSettings cfg, std::string dir, Timing timing, std::shared_ptr<HostKeys> keys)
    : cfg_(cfg.withDefaults()), dir_(dir.empty() ? defaultDir() : std::move(dir)), timing_(timing),
      keys_(keys ? std::move(keys) : MemoryHostKeys()) {
  starter_ = std::jthread([this] {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock l(jobs_mu_);
        jobs_cv_.wait(l, [&] { return stopping_ || !jobs_.empty(); });
        // Reached with an empty queue only when stopping. Jobs still queued at that moment are run
        // first, so a caller blocked in onStarter gets its result.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.erase(jobs_.begin());
      }
      job();
    }
  });
}

// The forwards are stopped before the starter thread is told to end. That thread does not look at
// the jthread stop token, so stopping_ and the notify are what let it be joined.
Tunnels::~Tunnels() {
  closeAll();
  {
    std::lock_guard l(jobs_mu_);
    stopping_ = true;
  }
  jobs_cv_.notify_all();
}

// Runs fn on the starter thread and blocks until it returns, which is why fn may capture the
// caller's locals by reference. Calling this from a job on the starter thread would wait for
// itself forever.
Status Tunnels::onStarter(const std::function<Status()>& fn) {
  // std::function needs a copyable target and packaged_task can only be moved, hence the shared
  // pointer.
  auto task = std::make_shared<std::packaged_task<Status()>>(fn);
  auto fut = task->get_future();
  {
    std::lock_guard l(jobs_mu_);
    // Checked under the same lock as the queue, so no job is added after the starter has seen
    // stopping_ with nothing left to run; its future would never be filled.
    if (stopping_) return base::Failf("gce: the forward table is closed");
    jobs_.push_back([task] { (*task)(); });
  }
  jobs_cv_.notify_all();
  return fut.get();
}

// Sets the two checks waitForRemoteSocket makes over ssh. Until this is called, podmanSocket
// answers with the configured path and nothing tests it on the VM.
void Tunnels::installRemoteChecks() {
  // Asks the VM for the numeric uid of the login user and derives the socket path from it, rather
  // than assuming a fixed uid.
  remoteSocket_ = [this](const base::Context& ctx, const std::string& host) -> Result<std::string> {
    auto cmd = sshCommand(ctx, host, {"id", "-u"}, "");
    if (!cmd) return Fail(cmd.error());
    proc::RunOptions o{.CombinedOutput = true, .Timeout = timing_.Of(20s)};
    auto r = proc::Run(ctx, *cmd, o);
    if (!r.ok()) {
      return Fail(base::Wrapf(r.Err.error(), "gce: ssh {}@{} id -u: {}: {}", cfg_.User, host, r.Err.error().What(),
                              trimmedText(r.Stdout)));
    }
    return socketForUID(trimmedText(r.Stdout));
  };
  remoteReady_ = [this](const base::Context& ctx, const std::string& host, const std::string& path) -> Status {
    auto cmd = sshCommand(ctx, host, {"test", "-S", path}, "");
    if (!cmd) return Fail(cmd.error());
    proc::RunOptions o{.CombinedOutput = true, .Timeout = timing_.Of(20s)};
    auto r = proc::Run(ctx, *cmd, o);
    if (r.ok()) return base::Ok();
    std::string out = trimmedText(r.Stdout);
    // test prints nothing when the path is not a socket, so the run's error is then passed on as
    // it is. Text here usually comes from ssh itself.
    if (out.empty()) return Fail(r.Err.error());
    return Fail(base::Error::Wrap(r.Err.error().What() + ": " + out, r.Err.error()));
  };
}

Status Tunnels::ensureDir() {
  // The socket files give whoever can open them the VMs' container runtimes:
  // the folder must be ours alone, and never a link planted by someone else.
  std::error_code ec;
  // The error is not looked at because a missing parent makes the mkdir below fail and report it.
  fs::create_directories(fs::path(dir_).parent_path(), ec);
  // An existing folder is accepted here and judged by the checks that follow. The last path
  // element is made by mkdir and not by create_directories so that it has mode 0700 from the
  // start.
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Failf("gce: tunnel dir: mkdir {}: {}", dir_, std::strerror(errno));
  }
  struct stat st{};
  // lstat describes a link itself; stat would follow it and the link check below could never
  // match.
  if (::lstat(dir_.c_str(), &st) != 0) return base::Failf("gce: tunnel dir: {}: {}", dir_, std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return base::Failf("gce: tunnel dir: {} is a symbolic link", dir_);
  if (!S_ISDIR(st.st_mode)) return base::Failf("gce: tunnel dir: {} is not a directory", dir_);
  if (st.st_uid != ::geteuid()) return base::Failf("gce: tunnel dir: {} belongs to another user", dir_);
  // Any permission bit for group or others is refused: 0700 & 077 is 0, while 0750 & 077 leaves
  // 050.
  if ((st.st_mode & 077) != 0) return base::Failf("gce: tunnel dir: {} is open to group or others", dir_);
  return base::Ok();
}

// Writes the stored key of an address to a known_hosts file and returns its path, with the VM's
// name in alias. The caller must give ssh that alias, since the key is looked up under the name
// and not the address. An address with no stored key is an error, which stops every ssh built on
// this.
Result<std::string> Tunnels::knownHostsFor(const base::Context& ctx, const std::string& host, std::string& alias) {
  auto key = keys_->ByAddr(ctx, host);
  if (!key) return Fail(base::Wrap(key.error(), "gce: host key of {}", host));
  if (!*key) return base::Failf("gce: no host key is known for {}; only provisioning the VM learns one", host);
  if (auto st = ensureDir(); !st) return Fail(st.error());
  alias = (*key)->Name;
  std::string path = (fs::path(dir_) / (socketFileName(host) + ".known_hosts")).string();
  // The thread id keeps two threads writing for the same host off each other's temporary file. The
  // rename then replaces the real file in one step, so an ssh reading it sees the old or the new
  // content whole.
  std::string tmp = path + ".tmp" + std::to_string(::gettid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << (*key)->Line;
    if ((*key)->Line.empty() || (*key)->Line.back() != '\n') out << '\n';
    if (!out) return base::Failf("gce: write the host key of {}", host);
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return base::Failf("gce: write the host key of {}: {}", host, ec.message());
  return path;
}

// Builds a one-shot command on the VM, with the remote words after the ssh arguments. It fails
// before any contact when the address has no stored key, so learnHostKey cannot use it and builds
// its own arguments.
Result<proc::Command> Tunnels::sshCommand(const base::Context& ctx, const std::string& host,
                                          std::vector<std::string> remote, const std::string& learn_as) {
  (void)learn_as;
  std::string alias;
  auto kh = knownHostsFor(ctx, host, alias);
  if (!kh) return Fail(kh.error());
  proc::Command c{"ssh", cfg_.commandArgs(host, *kh, alias)};
  c.Args.insert(c.Args.end(), remote.begin(), remote.end());
  return c;
}

// Makes first contact with a VM: ssh runs the remote command true and writes the key it was shown
// to an empty scratch file, which is read back and stored under the name and address. Nothing is
// stored if ssh fails or the file stays blank.
Status Tunnels::learnHostKey(const base::Context& ctx, const std::string& name, const std::string& host) {
  if (auto st = ensureDir(); !st) return Fail(st.error());
  std::string file = (fs::path(dir_) / (socketFileName(host) + ".learn")).string();
  std::error_code ec;
  // A key left by an earlier run would count as known, and accept-new refuses a host whose key
  // differs from a known one.
  fs::remove(file, ec);
  auto args = cfg_.commandArgs(host, file, name);
  for (auto& a : args) {
    // This is an exact match on the argument commandArgs produces. If its spelling there changes,
    // the swap stops happening and ssh refuses the unknown host.
    if (a == "StrictHostKeyChecking=yes") a = "StrictHostKeyChecking=accept-new";
  }
  args.push_back("true");
  proc::RunOptions o{.CombinedOutput = true, .Timeout = timing_.Of(20s)};
  auto r = proc::Run(ctx, proc::Command{"ssh", args}, o);
  std::string line;
  {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    line = ss.str();
  }
  // Removed before the outcome is judged, so the failure returns below leave no scratch file
  // behind.
  fs::remove(file, ec);
  if (!r.ok()) {
    return Fail(base::Error::Wrap(
        fmt::format("gce: ssh {}@{} (first contact): {}: {}", cfg_.User, host, r.Err.error().What(), trimmedText(r.Stdout)),
        r.Err.error()));
  }
  if (trimmedText(line).empty()) return base::Failf("gce: {} presented no host key", host);
  return keys_->Put(ctx, HostKey{name, host, line});
}

Result<std::string> Tunnels::podmanSocket(const base::Context& ctx, const std::string& host) {
  if (!remoteSocket_) return cfg_.Socket;
  auto p = remoteSocket_(ctx, host);
  if (!p) return Fail(p.error());
  if (p->empty()) return base::Failf("gce: empty podman socket on {}", host);
  return *p;
}

// Repeats both checks until they pass, the context ends or the limit runs out. The deadline is
// tested after a failed round, so at least one is made and the last may overrun: with the
// durations as written, a round begun at 179s whose two commands each take 20s ends near 219s.
Result<std::string> Tunnels::waitForRemoteSocket(const base::Context& ctx, const std::string& host) {
  auto limit = timing_.Of(180s);
  logger_->Info("gce: verifying uid and podman socket before connecting",
                {{"host", host}, {"user", cfg_.User}, {"timeout", fmtDur(limit)}});
  auto began = std::chrono::steady_clock::now();
  auto deadline = began + limit;
  for (int attempt = 0;; attempt++) {
    std::optional<base::Error> err;
    auto path = podmanSocket(ctx, host);
    if (!path) {
      err = path.error();
    } else if (remoteReady_) {
      if (auto st = remoteReady_(ctx, host, *path); !st) {
        err = base::Error::Wrap(fmt::format("gce: {} on {} is not a socket yet: {}", *path, host, st.error().What()),
                                st.error());
      }
    }
    auto waited = fmtDur(std::chrono::steady_clock::now() - began);
    if (!err) {
      logger_->Info("gce: podman socket is on the VM",
                    {{"host", host}, {"user", cfg_.User}, {"socket", *path}, {"waited", waited}});
      return *path;
    }
    // Attempt counts from 0, so the warnings come on tries 1, 6, 12, 18 and so on.
    if (attempt == 0 || (attempt + 1) % 6 == 0) {
      logger_->Warn("gce: not connecting until uid and podman socket are verified",
                    {{"host", host}, {"user", cfg_.User}, {"waited", waited}, {"error", *err}});
    }
    // Tested before the deadline so that a cancelled caller gets the context's error and not a
    // timeout.
    if (ctx.Done()) return Fail(*ctx.Err());
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(base::Error::Wrap(fmt::format("gce: could not verify {}@{} uid/socket within {}: {}", cfg_.User, host,
                                                fmtDur(limit), err->What()),
                                    *err));
    }
    if (ctx.WaitFor(timing_.Of(5s))) return Fail(*ctx.Err());
  }
}

// Launches ssh for a tunnel whose host, sock, known_hosts and alias are already filled in, and is
// also used to relaunch one whose ssh has exited. Success means that the process started, not that
// the forward works; dial checks that afterwards.
Status Tunnels::start(Tunnel& t, const std::string& remote_path) {
  std::error_code ec;
  // By default ssh will not bind over an existing socket file, and with ExitOnForwardFailure it
  // would then quit. It also means that a file seen later was made by this launch.
  fs::remove(t.sock, ec);
  std::string remote = remote_path.empty() ? cfg_.Socket : remote_path;
  // ExitOnForwardFailure keeps ssh from running on without its forward. The known_hosts options
  // limit the accepted keys to the file written for this VM. The alive settings make ssh give up
  // on a silent connection after about 45 seconds, 3 probes 15 seconds apart.
  std::vector<std::string> a{"-N", "-T", "-o", "ExitOnForwardFailure=yes", "-o", "StrictHostKeyChecking=yes",
                             "-o", "UserKnownHostsFile=" + t.known_hosts, "-o", "GlobalKnownHostsFile=/dev/null",
                             "-o", "HostKeyAlias=" + t.alias, "-o", "ServerAliveInterval=15", "-o",
                             "ServerAliveCountMax=3", "-o", "ConnectTimeout=10"};
  if (!cfg_.KeyPath.empty()) a.insert(a.end(), {"-i", cfg_.KeyPath, "-o", "IdentitiesOnly=yes"});
  // ssh keeps the first value it gets for an option, so extra arguments placed here cannot
  // override the -o settings above.
  a.insert(a.end(), cfg_.ExtraArgs.begin(), cfg_.ExtraArgs.end());
  a.push_back("-L");
  a.push_back(t.sock + ":" + remote);
  a.push_back(cfg_.User + "@" + t.host);
  // On a relaunch the old waiter may still be using cmd, so it is joined before cmd is reset.
  if (t.waiter.joinable()) t.waiter.join();
  t.cmd.reset();
  t.exited = false;
  {
    std::lock_guard g(t.mu);
    t.stderr_text.clear();
  }
  std::unique_ptr<proc::Process> started;
  auto st = onStarter([&]() -> Status {
    auto p = proc::Process::Start(proc::Command{"ssh", a},
                                  proc::StartOptions{.StderrPipe = true, .KillWithParent = true});
    if (!p) return Fail(p.error());
    started = std::move(*p);
    return base::Ok();
  });
  if (!st) {
    return Fail(base::Error::Wrap(
        fmt::format("gce: ssh to {} as {} (forward {}): {}", t.host, cfg_.User, remote, st.error().What()), st.error()));
  }
  starts_++;
  // cmd has to be in place before the waiter starts, since the thread reads through it at once.
  t.cmd = std::move(started);
  t.waiter = std::thread([&t] {
    std::array<char, 4096> buf;
    for (;;) {
      auto n = t.cmd->Stderr()->Read(buf);
      if (!n || *n == 0) break;
      std::lock_guard g(t.mu);
      // Reading goes on after the cap, because ssh would block once its stderr pipe filled up. The
      // test precedes the append, so the text can reach 65535 + 4096 = 69631 bytes.
      if (t.stderr_text.size() < 65536) t.stderr_text.append(buf.data(), *n);
    }
    (void)t.cmd->Wait();
    t.exited = true;
  });
  return base::Ok();
}

// Opens a forward and returns it only once podman has answered through it. The stages run in
// order: stored host key, socket on the VM, ssh launch, local socket file, podman's reply. The
// caller must hold the address in dialing_, because the socket path depends on the host alone.
Result<std::shared_ptr<Tunnels::Tunnel>> Tunnels::dial(const base::Context& ctx, const std::string& host) {
  if (auto st = ensureDir(); !st) return Fail(st.error());
  auto t = std::make_shared<Tunnel>();
  t->host = host;
  t->sock = (fs::path(dir_) / socketFileName(host)).string();
  // Without the VM's stored host key no ssh is made to the address at all.
  auto kh = knownHostsFor(ctx, host, t->alias);
  if (!kh) return Fail(kh.error());
  t->known_hosts = *kh;
  auto remote = waitForRemoteSocket(ctx, host);
  if (!remote) {
    logger_->Error("gce: uid/socket not verified; not opening a forward",
                   {{"host", host}, {"user", cfg_.User}, {"error", remote.error()}});
    return Fail(remote.error());
  }
  logger_->Info("gce: uid verified; opening SSH forward", {{"host", host}, {"user", cfg_.User}, {"remote_socket", *remote}});
  if (auto st = start(*t, *remote); !st) {
    logger_->Error("gce: SSH forward failed to start",
                   {{"host", host}, {"user", cfg_.User}, {"remote_socket", *remote}, {"error", st.error()}});
    return Fail(st.error());
  }
  // The local socket file.
  auto fileLimit = timing_.Of(15s);
  // ssh creates the socket file some time after it starts, so the file is polled for every 50ms
  // before podman is tried.
  auto until = std::chrono::steady_clock::now() + fileLimit;
  std::optional<base::Error> fileErr;
  for (;;) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(t->sock, ec))) break;
    if (ctx.Done()) {
      fileErr = *ctx.Err();
      break;
    }
    if (std::chrono::steady_clock::now() >= until) {
      fileErr = base::Errorf("missing after {}", fmtDur(fileLimit));
      break;
    }
    ctx.WaitFor(50ms);
  }
  if (fileErr) {
    // Taken before stop(), which kills ssh and would turn "running" into an exit status in the
    // message.
    std::string status = t->sshStatus();
    t->stop();
    auto err = base::Error::Wrap(
        fmt::format("gce: SSH forward to {} did not create {}: {} (ssh {})", host, t->sock, fileErr->What(), status),
        *fileErr);
    logger_->Error("gce: local forward socket never appeared", {{"error", err}});
    return Fail(err);
  }
  auto limit = timing_.Of(180s);
  logger_->Info("gce: waiting for podman through SSH forward",
                {{"host", host}, {"user", cfg_.User}, {"remote_socket", *remote}, {"local_socket", t->sock},
                 {"timeout", fmtDur(limit)}});
  auto began = std::chrono::steady_clock::now();
  auto deadline = began + limit;
  // Each round probes first and then decides: log, give up on cancel or deadline, relaunch ssh if
  // it has exited, pause. A relaunch does not extend the deadline.
  for (int attempt = 0;; attempt++) {
    auto probe = podmanAnswers(ctx, t->sock, timing_.Of(15s));
    if (probe) break;
    auto waited = std::chrono::steady_clock::now() - began;
    if (attempt == 0 || (attempt + 1) % 6 == 0) {
      logger_->Warn("gce: podman not answering yet",
                    {{"host", host}, {"user", cfg_.User}, {"remote_socket", *remote}, {"local_socket", t->sock},
                     {"waited", fmtDur(waited)}, {"error", probe.error()}, {"ssh", t->sshStatus()}});
    }
    if (ctx.Done()) {
      t->stop();
      return Fail(*ctx.Err());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      auto err = base::Errorf("{}", waitError(host, std::chrono::duration_cast<std::chrono::milliseconds>(limit),
                                              cfg_.User, *remote, probe.error(), t->sshStatus()));
      logger_->Error("gce: giving up on podman", {{"error", err}});
      t->stop();
      return Fail(err);
    }
    if (t->exited.load()) {
      logger_->Warn("gce: SSH forward exited; retrying", {{"host", host}, {"ssh", t->sshStatus()}, {"error", probe.error()}});
      // No stop() is needed on this return: start has already joined the old waiter, dropped the
      // old process and removed the socket file.
      if (auto st = start(*t, *remote); !st) return Fail(st.error());
    }
    if (ctx.WaitFor(timing_.Of(5s))) {
      t->stop();
      return Fail(*ctx.Err());
    }
  }
  logger_->Info("gce: podman answered", {{"host", host}, {"remote_socket", *remote},
                                         {"waited", fmtDur(std::chrono::steady_clock::now() - began)}});
  return t;
}

// Returns the local socket URL of an address, reusing an open forward if podman still answers on
// it and dialling a new one otherwise. mu_ is held only around the tables, never during a probe or
// a dial, so a slow VM does not hold up callers for other addresses.
Result<std::string> Tunnels::urlFor(const base::Context& ctx, const std::string& host) {
  if (host.empty()) return base::Failf("gce: a Computer with no host address cannot be reached");
  std::unique_lock l(mu_);
  // One caller at a time checks or opens the forward of an address; the
  // others wait for its outcome, so two ssh processes never share a socket path.
  if (!base::WaitUntil(ctx, cv_, l, [&] { return !dialing_.contains(host); })) return Fail(*ctx.Err());
  // From here on the address belongs to this caller, and each return below must erase it and
  // notify, or later callers for it wait until their contexts end.
  dialing_.insert(host);
  std::shared_ptr<Tunnel> existing;
  if (auto it = open_.find(host); it != open_.end()) existing = it->second;
  l.unlock();
  auto done = [&] {
    std::lock_guard g(mu_);
    dialing_.erase(host);
    cv_.notify_all();
  };
  if (existing) {
    if (podmanAnswers(ctx, existing->sock, timing_.Of(15s))) {
      done();
      return "unix://" + existing->sock;
    }
    logger_->Info("gce: existing podman forward is dead; opening a new one", {{"host", host}, {"local_socket", existing->sock}});
    {
      std::lock_guard g(mu_);
      // The lock was released during the probe, so close() may have taken the entry out meanwhile;
      // it is erased only if it is still the tunnel that was probed.
      if (auto it = open_.find(host); it != open_.end() && it->second == existing) open_.erase(it);
    }
    existing->stop();
  }
  auto t = dial(ctx, host);
  if (!t) {
    done();
    return Fail(t.error());
  }
  std::string url = "unix://" + (*t)->sock;
  {
    std::lock_guard g(mu_);
    // The new forward appears and the address is released under one lock, so the next waiter finds
    // it and merely probes it. After a failed dial, the next waiter dials for itself.
    open_[host] = *t;
    dialing_.erase(host);
  }
  cv_.notify_all();
  return url;
}

// The entry is taken out under the lock but stopped outside it, since stop() joins a thread. The
// shared pointer keeps the tunnel alive for a urlFor call that is still probing it.
void Tunnels::close(const std::string& host) {
  std::shared_ptr<Tunnel> t;
  {
    std::lock_guard g(mu_);
    if (auto it = open_.find(host); it != open_.end()) {
      t = it->second;
      open_.erase(it);
    }
  }
  if (t) t->stop();
}

void Tunnels::closeAll() {
  std::map<std::string, std::shared_ptr<Tunnel>> old;
  {
    std::lock_guard g(mu_);
    // Swapping empties the table in one step, and the slow stops then run without the lock.
    old.swap(open_);
  }
  for (auto& [_, t] : old) t->stop();
}

// Asks for the server's version, which the client can only get by reaching the service behind the
// socket; a socket file with nothing behind it fails.
Status podmanAnswers(const base::Context& ctx, const std::string& path, std::chrono::milliseconds limit) {
  auto r = proc::Run(ctx, proc::Command{"podman", {"--url", "unix://" + path, "version", "--format", "{{.Server.Version}}"}},
                     proc::RunOptions{.CombinedOutput = true, .Timeout = limit});
  if (!r.ok() && base::Is(r.Err.error(), proc::ErrNotFound)) {
    return Fail(base::Wrap(r.Err.error(), "gce: podman is not installed on the worker (needed to talk to the forwarded socket)"));
  }
  if (r.ok()) return base::Ok();
  std::string out = trimmedText(r.Stdout);
  if (out.size() > 400) {
    // The cut may split a UTF-8 character, so trailing continuation bytes and then a lead byte are
    // dropped. If a two-byte character straddles the limit, its lone first byte goes and 399 bytes
    // remain; one that ends exactly at 400 is dropped too, leaving 398.
    out.resize(400);
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    out += "…";
  }
  if (out.empty()) {
    return Fail(base::Error::Wrap(fmt::format("podman --url unix://{} version: {}", path, r.Err.error().What()), r.Err.error()));
  }
  return Fail(base::Error::Wrap(fmt::format("podman --url unix://{} version: {}: {}", path, r.Err.error().What(), out),
                                r.Err.error()));
}

std::string waitError(const std::string& host, std::chrono::milliseconds waited, const std::string& user,
                      const std::string& remote_socket, const std::optional<base::Error>& last_probe,
                      const std::string& ssh_status) {
  std::string s = fmt::format("gce: podman on {} did not answer within {} (ssh {}@{}, remote socket {})", host,
                              fmtDur(waited), user, host, remote_socket);
  if (last_probe) s += "; last probe: " + trimmedText(last_probe->What());
  auto st = trimmedText(ssh_status);
  // Only a bare "running" is left out as saying nothing new; "running: ..." with stderr text is
  // kept, as is any exit status.
  if (!st.empty() && st != "running") s += "; ssh " + st;
  // Looks for 1001 as a whole path element, as in /run/user/1001/podman/podman.sock.
  if (remote_socket.find("/1001/") != std::string::npos) {
    s += "; hint: if `id -u murvo` on the VM is not 1001 (OS Login often takes that uid), this forward is to an empty path";
  }
  return s;
}

}  // namespace murvo::fleet::gce
