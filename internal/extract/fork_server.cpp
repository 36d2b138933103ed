#include "internal/extract/fork_server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/context.hpp"
#include "pkg/base/fd.hpp"

namespace murvo::extract::detail {

namespace {

using base::Fd;


int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

constexpr size_t kRequestText = 128;

// ---- the server's side ----

struct Server {
  std::mutex mu;
  std::string program;
  int sock = -1;
  pid_t pid = -1;
};

Server& server() {
  static Server s;
  return s;
}

// Closing the socket ends the fork server; its children die with it.
void stopLocked(Server& s) {
  if (s.sock >= 0) ::close(s.sock);
  s.sock = -1;
  if (s.pid > 0) {
    ::kill(s.pid, SIGKILL);
    while (::waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  s.pid = -1;
}

bool startLocked(Server& s, const std::string& program) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
  Fd ours(sv[0]), theirs(sv[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, theirs.get(), 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string flag(kChildFlag), op(kForkServerOp), path = program;
  char* argv[] = {path.data(), flag.data(), op.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  s.sock = ours.release();
  s.pid = pid;
  s.program = program;
  return true;
}

// Hands one request to the fork server, starting it (again) when needed.
bool sendRequest(const ChildOptions& o, std::string_view op, size_t keep, int in, int out, int ctl) {
  if (op.size() + 96 > kRequestText) return false;
  std::string text = fmt::format("{} {} {} {}", op, o.CPUSeconds, o.AddressSpaceBytes, keep);
  auto& s = server();
  std::lock_guard lock(s.mu);
  for (int attempt = 0; attempt < 2; attempt++) {
    if (s.pid > 0) {
      int st = 0;
      if (s.program != o.Program || ::waitpid(s.pid, &st, WNOHANG) == s.pid) {
        if (s.program == o.Program) s.pid = -1;  // reaped just now
        stopLocked(s);
      }
    }
    if (s.sock < 0 && !startLocked(s, o.Program)) return false;
    iovec iov{text.data(), text.size()};
    alignas(cmsghdr) char space[CMSG_SPACE(3 * sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(3 * sizeof(int));
    int fds[3] = {in, out, ctl};
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    ssize_t n;
    // Never blocks: a fork server that stopped taking requests (its queue
    // holds far more than the children allowed at once) is replaced.
    do n = ::sendmsg(s.sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(text.size())) return true;
    stopLocked(s);
  }
  return false;
}

bool setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// ---- the fork server's side ----

struct Kid {
  pid_t pid;
  int pidfd;
  int ctl;  // -1 once the caller has gone (the child is then killed)
};

[[noreturn]] void runKid(const char* argv0, pid_t parent, const std::array<int, 3>& fds, const std::string& text) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  ::dup2(fds[0], 0);
  ::dup2(fds[1], 1);
  // The fork server's socket (replaced on 0 just now), the other children's
  // descriptors and this request's own socket are none of this child's business.
  ::close_range(3, ~0U, 0);
  // "op cpu as keep", as the one-exec path passes them on its command line.
  std::string fields[4];
  size_t at = 0;
  for (int i = 0; i < 4; i++) {
    size_t end = i == 3 ? text.size() : text.find(' ', at);
    if (end == std::string::npos || end == at) ::_exit(2);
    fields[i] = text.substr(at, end - at);
    at = end + 1;
  }
  std::string self(argv0), flag(kChildFlag);
  char* argv[] = {self.data(), flag.data(), fields[0].data(), fields[1].data(), fields[2].data(), fields[3].data(),
                  nullptr};
  auto code = RunChild(6, argv);
  ::_exit(code.value_or(2));
}

// Reads one request; false when the server's end is closed.
bool acceptRequest(const char* argv0, std::vector<Kid>& kids) {
  char text[kRequestText];
  iovec iov{text, sizeof text};
  alignas(cmsghdr) char space[CMSG_SPACE(8 * sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  ssize_t n = ::recvmsg(0, &msg, MSG_CMSG_CLOEXEC);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  std::vector<int> got;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; i++) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      got.push_back(fd);
    }
  }
  auto closeAll = [&] {
    for (int fd : got) ::close(fd);
  };
  if (got.size() != 3 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
    closeAll();
    return true;
  }
  std::array<int, 3> fds{got[0], got[1], got[2]};
  std::string req(text, static_cast<size_t>(n));
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) runKid(argv0, parent, fds, req);
  ::close(fds[0]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[2]);  // the caller reads the end of its socket with no status
    return true;
  }
  int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(fds[2]);
    return true;
  }
  kids.push_back({pid, pidfd, fds[2]});
  return true;
}

// A one-page PDF with a line of text in a standard font.
std::string tinyPDF() {
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
      "/Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string content = "BT /F1 12 Tf 72 720 Td (warm) Tj ET";
  objs.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); i++) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objs[i]);
  }
  size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objs.size() + 1);
  for (size_t off : offsets) out += fmt::format("{:010d} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objs.size() + 1, xref);
  return out;
}

}  // namespace

int ServeForks(const char* argv0) {
  // Children are watched through pidfds; without them the server execs each
  // child itself.
  if (int probe = pidfdOpen(::getpid()); probe >= 0) ::close(probe);
  else return 1;
  // A fresh process pays a page fault for every page of heap it touches;
  // a heap grown in large steps, here and so in every child, lets the kernel
  // back it with huge pages (a 1000-page PDF reads about a sixth faster).
  // What is reserved but never touched costs no memory.
  ::mallopt(M_TOP_PAD, 64 << 20);
  // What every decoding sets up on its first use (the PDF reader's tables,
  // its standard fonts, the character converters, the time zone) is set up
  // here once, on a document of our own, so that each child inherits it
  // ready instead of building it again.
  // The reader's global tables live as long as one of its documents does:
  // this one stays open for the fork server's life.
  static std::string warm = tinyPDF();
  KeepPDFReaderWarm(warm);
  (void)PDFText(warm);
  std::vector<Kid> kids;
  std::vector<pollfd> set;
  bool open = true;
  while (open) {
    set.clear();
    set.push_back({0, POLLIN, 0});
    for (auto& k : kids) {
      set.push_back({k.pidfd, POLLIN, 0});
      set.push_back({k.ctl, POLLIN, 0});  // ignored while -1
    }
    if (::poll(set.data(), set.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = kids.size(); i-- > 0;) {
      Kid& k = kids[i];
      short ended = set[1 + 2 * i].revents, caller = set[2 + 2 * i].revents;
      if (k.ctl >= 0 && caller) {
        // The caller gave up (or wrote, which it never does): kill the child.
        ::kill(k.pid, SIGKILL);
        ::close(k.ctl);
        k.ctl = -1;
      }
      if (!ended) continue;
      siginfo_t si{};
      if (::waitid(P_PID, static_cast<id_t>(k.pid), &si, WEXITED) != 0) continue;
      if (k.ctl >= 0) {
        int status[2] = {si.si_code == CLD_EXITED ? si.si_status : -1,
                         si.si_code == CLD_EXITED ? 0 : si.si_status};
        (void)::send(k.ctl, status, sizeof status, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(k.ctl);
      }
      ::close(k.pidfd);
      kids.erase(kids.begin() + static_cast<long>(i));
    }
    if (set[0].revents & POLLIN) open = acceptRequest(argv0, kids);
    else if (set[0].revents) open = false;
  }
  for (auto& k : kids) ::kill(k.pid, SIGKILL);
  for (auto& k : kids)
    while (::waitpid(k.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  return 0;
}

ForkedRun RunForked(const base::Context& ctx, const ChildOptions& o, std::string_view op, std::string_view data,
                    size_t keep, size_t max_output) {
  ForkedRun r;
  if (ctx.Done()) {
    r.reached = true;
    return r;
  }
  // The input goes through a socket so that writing to a child that stopped
  // reading fails with an error rather than a signal.
  int in[2], out[2], ctl[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return r;
  Fd in_r(in[1]), in_w(in[0]);
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  Fd out_r(out[0]), out_w(out[1]);
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ctl) != 0) return r;
  Fd ctl_ours(ctl[0]), ctl_theirs(ctl[1]);
  // Shared with the cancel callback, which may still run on another thread
  // while this call returns.
  auto wake = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake->get() < 0 || !setNonBlocking(in_w.get()) || !setNonBlocking(out_r.get())) return r;
  ::shutdown(in_w.get(), SHUT_RD);
  if (!sendRequest(o, op, keep, in_r.get(), out_w.get(), ctl_theirs.get())) return r;
  in_r.reset();
  out_w.reset();
  ctl_theirs.reset();

  auto reg = ctx.OnDone([wake] {
    uint64_t one = 1;
    (void)!::write(wake->get(), &one, sizeof one);
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(1, o.WallSeconds));
  size_t off = 0;
  bool out_open = true, have_status = false, failed = false;
  int status[2] = {-1, 0};
  std::array<char, 65536> buf;
  while (!failed && (out_open || (ctl_ours.get() >= 0 && !have_status))) {
    pollfd set[4];
    nfds_t n = 0;
    set[n++] = {wake->get(), POLLIN, 0};
    int iw = -1, io = -1, ic = -1;
    if (in_w.get() >= 0) iw = static_cast<int>(n), set[n++] = {in_w.get(), POLLOUT, 0};
    if (out_open) io = static_cast<int>(n), set[n++] = {out_r.get(), POLLIN, 0};
    if (ctl_ours.get() >= 0 && !have_status) ic = static_cast<int>(n), set[n++] = {ctl_ours.get(), POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failed = true;
      break;
    }
    int rc = ::poll(set, n, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
    if (rc < 0 && errno != EINTR) {
      failed = true;
      break;
    }
    if (rc <= 0) continue;
    if (set[0].revents || ctx.Done()) {
      failed = true;
      break;
    }
    if (iw >= 0 && set[iw].revents) {
      if (set[iw].revents & POLLOUT) {
        size_t chunk = std::min<size_t>(data.size() - off, 1 << 20);
        ssize_t w = chunk ? ::send(in_w.get(), data.data() + off, chunk, MSG_NOSIGNAL) : 0;
        if (w > 0) off += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || off == data.size()) in_w.reset();
      } else {
        in_w.reset();  // the child closed its input
      }
    }
    if (io >= 0 && set[io].revents) {
      ssize_t got = ::read(out_r.get(), buf.data(), buf.size());
      if (got > 0) {
        r.out.append(buf.data(), static_cast<size_t>(got));
        if (r.out.size() > max_output) failed = true;
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        out_open = false;
      }
    }
    if (ic >= 0 && set[ic].revents) {
      ssize_t got = ::recv(ctl_ours.get(), status, sizeof status, MSG_DONTWAIT);
      if (got == static_cast<ssize_t>(sizeof status)) have_status = true;
      else if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) ctl_ours.reset();
    }
  }
  reg.Reset();
  // Closing our end of the request's socket kills a child still running.
  ctl_ours.reset();
  if (!failed && !have_status) {
    // The fork server went away without an answer: the caller starts the
    // child itself.
    r.out.clear();
    return r;
  }
  r.reached = true;
  r.ok = !failed && have_status && status[0] == 0 && status[1] == 0;
  if (!r.ok) r.out.clear();
  return r;
}

}  // namespace murvo::extract::detail
