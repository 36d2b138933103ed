// The HTTP/1.1 server of pkg/web on Asio's reactor: a few I/O threads wait on
// every socket and parse request heads as bytes arrive; a request whose head
// is complete runs on the worker pool, which reads its body (on demand, with
// a minimum rate), writes its answer (with a deadline) and hands the
// connection back to the reactor for the next request. Websockets take the
// connection over as an asynchronous channel (websocket.cpp).
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <thread>
#include <unordered_map>

#include "pkg/base/errors.hpp"
#include "pkg/base/io.hpp"
#include "pkg/base/queue_wait.hpp"
#include "pkg/base/text.hpp"
#include "pkg/web/answer_buffer.hpp"
#include "pkg/web/internal.hpp"
#include "pkg/web/tls.hpp"
#include "pkg/web/tls_gate.hpp"

namespace murvo::web {

void FillTarget(Ctx::Impl& m, std::string_view target);

const base::Error ErrBodyTooLarge = base::Error::Sentinel("request body too large");
const base::Error detail::ErrBodyTooSlow = base::Error::Sentinel("read body: too slow");

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- Listener

Listener::Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    port_ = o.port_;
    o.fd_ = -1;
  }
  return *this;
}
Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

base::Result<Listener> Listen(std::string_view hostIn, std::string_view portIn) {
  std::string host(hostIn), port(portIn);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port = "0";
  bool any = host.empty() || host == "::" || host == "0.0.0.0";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string lookup = host;
  if (any) lookup = host == "0.0.0.0" ? "0.0.0.0" : "::";
  int rc = getaddrinfo(lookup.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && any && lookup == "::") {
    lookup = "0.0.0.0";  // no IPv6 on this host
    rc = getaddrinfo(lookup.c_str(), port.c_str(), &hints, &res);
  }
  if (rc != 0) return base::Failf("listen tcp {}:{}: {}", host, port, gai_strerror(rc));
  std::string lastErr = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = std::strerror(errno);
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && any) {
      int zero = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
      lastErr = std::strerror(errno);
      close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    Listener ln;
    ln.fd_ = fd;
    ln.port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    freeaddrinfo(res);
    return ln;
  }
  freeaddrinfo(res);
  return base::Failf("listen tcp {}:{}: {}", host, port, lastErr);
}

// ---------------------------------------------------------------- helpers

namespace {

std::string PeerIP(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    auto* a6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    }
  }
  return buf;
}

// Once the server stops, a peer gets this much longer for what is in progress.
constexpr std::chrono::seconds kStopGrace{2};

// Waits until fd is ready for events or the deadline passes. The stop
// descriptor cuts every wait short to the stop grace once the server stops.
// 1: ready, 0: deadline passed, -1: poll failed.
int WaitFd(int fd, short events, Clock::time_point deadline, int stopFd, bool& stopped) {
  while (true) {
    auto now = Clock::now();
    if (stopped) deadline = std::min(deadline, now + kStopGrace);
    if (now >= deadline) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    int n = stopped || stopFd < 0 ? 1 : 2;
    int rc = poll(p, n, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc == 0) continue;  // the loop checks the deadline
    if (p[0].revents) return 1;
    if (n == 2 && p[1].revents) {
      stopped = true;
      deadline = std::min(deadline, Clock::now() + kStopGrace);
    }
  }
}

// One gather write of a then b, without waiting; what send returns.
ssize_t SendTwo(int fd, std::string_view a, std::string_view b) {
  iovec iov[2];
  int n = 0;
  if (!a.empty()) iov[n++] = {const_cast<char*>(a.data()), a.size()};
  if (!b.empty()) iov[n++] = {const_cast<char*>(b.data()), b.size()};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(n);
  ssize_t r;
  do {
    r = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Writes a then b as one stream, with the deadline, as SendAll does: the
// answer's head and its body go out without being joined in a new buffer.
base::Status SendAll2(int fd, std::string_view a, std::string_view b, Clock::time_point deadline, int stopFd,
                      bool& stopped) {
  while (!a.empty() || !b.empty()) {
    ssize_t n = SendTwo(fd, a, b);
    if (n >= 0) {
      size_t k = static_cast<size_t>(n);
      size_t fromA = std::min(k, a.size());
      a.remove_prefix(fromA);
      b.remove_prefix(k - fromA);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int rc = WaitFd(fd, POLLOUT, deadline, stopFd, stopped);
      if (rc == 0) return base::Failf("write timeout");
      if (rc < 0) return base::Failf("poll: {}", std::strerror(errno));
      continue;
    }
    return base::Failf("write: {}", std::strerror(errno));
  }
  return base::Ok();
}

base::Status SendAll(int fd, std::string_view data, Clock::time_point deadline, int stopFd, bool& stopped) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int rc = WaitFd(fd, POLLOUT, deadline, stopFd, stopped);
      if (rc == 0) return base::Failf("write timeout");
      if (rc < 0) return base::Failf("poll: {}", std::strerror(errno));
      continue;
    }
    return base::Failf("write: {}", std::strerror(errno));
  }
  return base::Ok();
}

// The socket as a Beast SyncReadStream for a body, read on a worker: each
// read waits at most until the deadline its owner sets.
class FdStream {
 public:
  FdStream(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}
  void SetDeadline(Clock::time_point d) { deadline_ = d; }
  bool& stopped() { return stopped_; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      while (true) {
        ssize_t n = recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
          ec = asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = boost::system::error_code(errno, boost::system::system_category());
          return 0;
        }
        int rc = WaitFd(fd_, POLLIN, deadline_, stopFd_, stopped_);
        if (rc == 0) {
          ec = asio::error::timed_out;
          return 0;
        }
        if (rc < 0) {
          ec = boost::system::error_code(errno, boost::system::system_category());
          return 0;
        }
      }
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  int stopFd_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool stopped_ = false;
};

// The Date header, formatted once a second per thread.
const std::string& DateHeader() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
  }
  return text;
}

// Bodies up to this size are joined to their head (one small copy, one
// buffer); larger ones are written from where the handler left them.
constexpr size_t kJoinBody = 16 * 1024;

bool BodyAllowed(int status) { return !(status == 204 || status == 304 || (status >= 100 && status < 200)); }

// The status line and headers of an answer whose body has bodySize bytes;
// room is reserved for extra bytes more (a body appended by the caller).
std::string ResponseHead(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                         size_t bodySize, bool keepAlive, bool http10, bool streamed, size_t extra) {
  std::string out;
  out.reserve(256 + extra);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  std::string_view reason = StatusText(status);
  out += reason.empty() ? "Status" : reason;
  out += "\r\nDate: ";
  out += DateHeader();
  out += "\r\n";
  for (auto& [k, v] : headers) {
    if (base::EqualFold(k, "Content-Length") || base::EqualFold(k, "Connection") || base::EqualFold(k, "Date") ||
        base::EqualFold(k, "Transfer-Encoding"))
      continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (streamed) {
    // Length unknown: chunks on HTTP/1.1; on HTTP/1.0 the end of the connection ends the body.
    if (!http10) out += "Transfer-Encoding: chunked\r\n";
  } else if (BodyAllowed(status)) {
    out += "Content-Length: ";
    out += std::to_string(bodySize);
    out += "\r\n";
  }
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

// Whether the body's bytes follow the head on the wire.
bool BodySent(int status, bool head, bool streamed) { return !head && !streamed && BodyAllowed(status); }

std::string SerializeResponse(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body, bool head, bool keepAlive, bool http10,
                              bool streamed = false) {
  bool withBody = BodySent(status, head, streamed);
  std::string out = ResponseHead(status, headers, body.size(), keepAlive, http10, streamed, withBody ? body.size() : 0);
  if (withBody) out += body;
  return out;
}

// A streamed response body: each write is one chunk (or raw bytes on
// HTTP/1.0), sent with the write deadline so a client that stops reading
// cannot hold the handler for long.
class StreamWriter : public base::Writer {
 public:
  StreamWriter(int fd, bool chunked, std::chrono::milliseconds timeout, int stopFd, bool& stopped)
      : fd_(fd), chunked_(chunked), timeout_(timeout), stopFd_(stopFd), stopped_(stopped) {}
  base::Status Write(std::string_view data) override {
    if (failed_) return base::Failf("write: connection closed");
    if (data.empty()) return base::Ok();
    auto deadline = Clock::now() + timeout_;
    base::Status st;
    if (chunked_) {
      frame_.clear();
      frame_ += fmt::format("{:x}\r\n", data.size());
      frame_.append(data);
      frame_ += "\r\n";
      st = SendAll(fd_, frame_, deadline, stopFd_, stopped_);
    } else {
      st = SendAll(fd_, data, deadline, stopFd_, stopped_);
    }
    if (!st) failed_ = true;
    return st;
  }
  bool failed() const { return failed_; }

 private:
  int fd_;
  bool chunked_;
  std::chrono::milliseconds timeout_;
  int stopFd_;
  bool& stopped_;
  bool failed_ = false;
  std::string frame_;
};

std::string PlainResponse(int status, bool keepAlive, std::vector<std::pair<std::string, std::string>> extra = {}) {
  extra.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return SerializeResponse(status, extra, std::string(StatusText(status)), false, keepAlive, false);
}

// ---------------------------------------------------------------- worker pool

// A futex semaphore: one count per queued job. Posting touches one atomic
// and enters the kernel only when a worker sleeps.
class JobSignal {
 public:
  void Post() {
    count_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) Futex(FUTEX_WAKE_PRIVATE, 1, nullptr);
  }
  // Takes one count, waiting up to d; false when none came.
  bool Take(std::chrono::nanoseconds d) {
    auto deadline = Clock::now() + d;
    while (true) {
      int32_t c = count_.load(std::memory_order_relaxed);
      // A short spin first: under load the next job is usually a moment away,
      // and a worker that never sleeps is never woken.
      for (int spin = 0; c <= 0 && spin < 64; spin++) {
        __builtin_ia32_pause();
        c = count_.load(std::memory_order_relaxed);
      }
      while (c > 0) {
        if (count_.compare_exchange_weak(c, c - 1, std::memory_order_acquire)) return true;
      }
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      if (count_.load(std::memory_order_seq_cst) <= 0) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        Futex(FUTEX_WAIT_PRIVATE, 0, &ts);
      }
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

 private:
  void Futex(int op, int32_t val, const timespec* ts) {
    syscall(SYS_futex, reinterpret_cast<int32_t*>(&count_), op, val, ts, nullptr, 0);
  }
  std::atomic<int32_t> count_{0};
  std::atomic<int32_t> sleepers_{0};
};
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t));

// A bounded queue of many producers and many consumers without a lock: each
// cell carries a sequence number that says whose turn it is (a producer's
// for the lap it is on, or a consumer's one later), so a push and a pop each
// claim a cell with one compare-and-swap.
class JobRing {
 public:
  explicit JobRing(size_t capacity) : mask_(capacity - 1), cells_(capacity) {
    for (size_t i = 0; i < capacity; i++) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  bool Push(std::function<void()>& fn) {
    size_t pos = tail_.load(std::memory_order_relaxed);
    while (true) {
      Cell& cell = cells_[pos & mask_];
      size_t seq = cell.seq.load(std::memory_order_acquire);
      auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          cell.fn = std::move(fn);
          cell.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // full
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }
  bool Pop(std::function<void()>& out) {
    size_t pos = head_.load(std::memory_order_relaxed);
    while (true) {
      Cell& cell = cells_[pos & mask_];
      size_t seq = cell.seq.load(std::memory_order_acquire);
      auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          out = std::move(cell.fn);
          cell.fn = nullptr;
          cell.seq.store(pos + mask_ + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // empty (or a push still filling its cell)
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  struct alignas(64) Cell {
    std::atomic<size_t> seq;
    std::function<void()> fn;
  };
  const size_t mask_;
  std::vector<Cell> cells_;
  alignas(64) std::atomic<size_t> tail_{0};
  alignas(64) std::atomic<size_t> head_{0};
};

// The workers that run handlers: as many as the pool keeps (the cores) take
// jobs from one lock-free queue, so a request that computes waits in the
// queue rather than behind a crowd of threads. A job that waits on something
// slow (a peer, a person, a child process, a slow client's body) must not
// starve the rest: a watcher looks at every busy worker each tick, and one
// whose job has run past kWaitingAfter while using less than a quarter of a
// core, and that was blocked rather than runnable, counts as waiting; while
// work is queued and fewer workers than kept are running rather than
// waiting, it starts spares, up to the maximum. A job that only waits for a
// processor (the machine is busy) is running: another thread would queue for
// the same processors and make every job slower. The kernel tells the two
// apart: a runnable thread is in state R, and its time in the run queue is
// counted in its schedstat. So is a job that waits for a mutex whose holder
// is runnable (a holder the busy machine keeps off the processor), or for one
// being handed on (let go, with the waiter it woke not yet on a processor):
// only the processor ends that wait.
// Spares end after kRetire without work. A wait that more threads could only
// join (base::QueueWait: a database connection) counts as running. Submitting
// and taking a job take no lock; the pool's mutex guards only the set of
// threads, which the watcher and starting or ending workers touch.
class WorkerPool {
 public:
  static constexpr auto kTick = std::chrono::milliseconds(10);
  static constexpr auto kIdleTick = std::chrono::milliseconds(200);
  static constexpr auto kWaitingAfter = std::chrono::milliseconds(20);
  static constexpr auto kRetire = std::chrono::seconds(3);

  WorkerPool(size_t keep, size_t max)
      : keep_(std::max<size_t>(keep, 1)), max_(std::max(max, keep_)), ring_(size_t{1} << 14) {
    std::lock_guard g(mu_);
    for (size_t i = 0; i < keep_; i++) StartLocked();
    watcher_ = std::thread([this] { Watch(); });
  }
  ~WorkerPool() { Stop(); }

  void Submit(std::function<void()> job) {
    if (!job) return;
    queued_.fetch_add(1, std::memory_order_relaxed);
    Push(std::move(job));
  }

  // Runs what is queued, then ends every worker.
  void Stop() {
    {
      std::lock_guard g(mu_);
      if (stopping_.exchange(true)) return;
      watchCv_.notify_all();
    }
    if (watcher_.joinable()) watcher_.join();
    std::vector<std::unique_ptr<Slot>> slots;
    {
      std::lock_guard g(mu_);
      slots.swap(slots_);
    }
    // One empty job per worker ends it once the jobs before it have run.
    for (size_t i = 0; i < slots.size(); i++) Push({});
    for (auto& s : slots) s->thread.join();
    Reap();
  }

 private:
  struct Slot {
    ~Slot() {
      for (int fd : {statFd, schedFd, syscallFd})
        if (fd >= 0) close(fd);
    }
    std::thread thread;
    clockid_t cpu{};
    bool hasCPU = false;
    std::atomic<pid_t> tid{0};  // set by the thread itself
    // The thread's /proc stat, schedstat and syscall, opened by the watcher
    // when first needed (-1: not yet; -2: not to be had).
    int statFd = -1, schedFd = -1, syscallFd = -1;
    int64_t seenDelay = -1;  // run-queue nanoseconds at the last look
    // When the running job started (steady ticks; 0 while idle).
    std::atomic<int64_t> jobStart{0};
    // Waits of the running job declared with base::QueueWait.
    std::atomic<int> queueWaits{0};
    // The watcher's last look at the running job.
    int64_t seenStart = 0, seenCPU = 0, seenAt = 0;
    bool waiting = false;
  };

  void Push(std::function<void()> job) {
    if (!ring_.Push(job)) {
      // More jobs waiting than the ring holds: rare, so a lock will do.
      std::lock_guard g(overflowMu_);
      overflow_.push_back(std::move(job));
      overflowed_.fetch_add(1, std::memory_order_release);
    }
    signal_.Post();
  }

  static int64_t Now() { return Clock::now().time_since_epoch().count(); }
  static int64_t CPUNanos(clockid_t id) {
    timespec ts{};
    if (clock_gettime(id, &ts) != 0) return -1;
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
  }

  // Opens the thread's /proc file once; false when it cannot be had.
  static bool OpenTaskFile(const Slot& s, int& fd, const char* name) {
    if (fd == -1) {
      pid_t tid = s.tid.load(std::memory_order_acquire);
      if (tid == 0) return false;  // not started yet: try at the next look
      char path[64];
      snprintf(path, sizeof path, "/proc/self/task/%d/%s", static_cast<int>(tid), name);
      fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) fd = -2;
    }
    return fd >= 0;
  }
  // Reads a /proc file from its start; its length, or -1.
  static ssize_t ReadTaskFile(int fd, char* buf, size_t size) {
    ssize_t n = pread(fd, buf, size - 1, 0);
    if (n < 0) return -1;
    buf[n] = 0;
    return n;
  }
  // The state letter of a thread's stat file ("tid (name) S ...", the name
  // may hold spaces and parentheses): R for one on a processor or queued for
  // one; 0 when the kernel does not say.
  static char StateOf(int fd) {
    char buf[512];
    if (fd < 0 || ReadTaskFile(fd, buf, sizeof buf) < 0) return 0;
    const char* close = strrchr(buf, ')');
    if (!close || close[1] != ' ' || !close[2]) return 0;
    return close[2];
  }
  static char StateOf(Slot& s) { return OpenTaskFile(s, s.statFd, "stat") ? StateOf(s.statFd) : 0; }
  // When the thread waits to take a mutex (a plain futex wait on a lock word
  // of 2, the C library's locked-with-waiters): the thread that holds it,
  // read from the mutex's owner field (a pthread_mutex_t's third int); 0
  // otherwise or when it cannot be read. kHandingOver when the mutex is free
  // (its lock word 0, no owner): its holder let it go and woke a waiter that
  // has not run yet, so that it is only a processor that ends this wait.
  static constexpr pid_t kHandingOver = -1;
  static pid_t MutexOwner(Slot& s) {
    char buf[256];
    if (!OpenTaskFile(s, s.syscallFd, "syscall") || ReadTaskFile(s.syscallFd, buf, sizeof buf) <= 0) return 0;
    // "number arg0 arg1 arg2 ...": the number in decimal, the arguments in hex.
    char* end = nullptr;
    const long nr = strtol(buf, &end, 10);
    if (end == buf || nr != SYS_futex) return 0;
    unsigned long long args[3];
    for (auto& a : args) {
      const char* from = end;
      a = strtoull(from, &end, 16);
      if (end == from) return 0;
    }
    if ((args[1] & FUTEX_CMD_MASK) != FUTEX_WAIT || args[2] != 2) return 0;
    int lock[3] = {};  // the lock word, the count, the owner
    iovec local{lock, sizeof lock}, remote{reinterpret_cast<void*>(args[0]), sizeof lock};
    // Read through the kernel: a lock freed meanwhile gives an error, not a fault.
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof lock)) return 0;
    if (lock[0] == 0 && lock[2] == 0) return kHandingOver;
    return lock[2] > 0 ? lock[2] : 0;
  }
  // Whether a job that looks blocked only waits for the processor: its
  // thread is runnable, or it waits for a mutex whose holder is.
  static bool OnlyWantsAProcessor(Slot& s) {
    if (StateOf(s) == 'R') return true;
    const pid_t owner = MutexOwner(s);
    if (owner == kHandingOver) return true;
    if (owner == 0) return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(owner));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    const char state = StateOf(fd);
    if (fd >= 0) close(fd);
    return state == 'R';
  }
  // The nanoseconds the thread has spent runnable but waiting for a
  // processor, the second figure of its schedstat; -1 when unknown.
  static int64_t RunQueueNanos(Slot& s) {
    char buf[128];
    if (!OpenTaskFile(s, s.schedFd, "schedstat") || ReadTaskFile(s.schedFd, buf, sizeof buf) <= 0) return -1;
    char* end = nullptr;
    (void)strtoull(buf, &end, 10);
    if (end == buf || *end != ' ') return -1;
    const char* delay = end + 1;
    unsigned long long v = strtoull(delay, &end, 10);
    return end == delay ? -1 : static_cast<int64_t>(v);
  }

  void StartLocked() {
    auto slot = std::make_unique<Slot>();
    Slot* s = slot.get();
    s->thread = std::thread([this, s] {
      s->tid.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_release);
      base::QueueWait::Flag() = &s->queueWaits;
      Work(s);
    });
    s->hasCPU = pthread_getcpuclockid(s->thread.native_handle(), &s->cpu) == 0;
    slots_.push_back(std::move(slot));
  }

  bool Take(std::function<void()>& job) {
    while (true) {
      if (ring_.Pop(job)) return true;
      if (overflowed_.load(std::memory_order_acquire) > 0) {
        std::lock_guard g(overflowMu_);
        if (!overflow_.empty()) {
          job = std::move(overflow_.front());
          overflow_.pop_front();
          overflowed_.fetch_sub(1, std::memory_order_relaxed);
          return true;
        }
      }
      // The count was taken, so a job is on its way into the ring.
      std::this_thread::yield();
    }
  }

  void Work(Slot* s) {
    auto lastWork = Clock::now();
    while (true) {
      idle_.fetch_add(1, std::memory_order_relaxed);
      bool got = signal_.Take(kRetire);
      // Woken for a job, the worker counts as running before it stops
      // counting as idle: in between, on a busy processor for a long while, it
      // would count as neither, and the watcher would add a spare for it.
      if (got) s->jobStart.store(Now(), std::memory_order_relaxed);
      idle_.fetch_sub(1, std::memory_order_relaxed);
      if (!got) {
        if (stopping_.load()) return;
        std::lock_guard g(mu_);
        if (slots_.size() > keep_ && Clock::now() - lastWork >= kRetire) {
          // A spare with nothing to do: it leaves, the watcher joins it.
          for (auto it = slots_.begin(); it != slots_.end(); ++it) {
            if (it->get() != s) continue;
            finished_.push_back(std::move(*it));
            slots_.erase(it);
            break;
          }
          return;
        }
        continue;
      }
      std::function<void()> job;
      if (!Take(job)) {
        s->jobStart.store(0, std::memory_order_relaxed);
        continue;
      }
      if (!job) {
        s->jobStart.store(0, std::memory_order_relaxed);
        // The end of the pool; what was queued behind it still runs.
        if (queued_.load() > 0) {
          Push({});
          continue;
        }
        return;
      }
      queued_.fetch_sub(1, std::memory_order_relaxed);
      s->jobStart.store(Now(), std::memory_order_relaxed);
      try {
        job();
      } catch (...) {
        // A job's fault must not end the worker; jobs handle their own.
      }
      job = nullptr;
      s->jobStart.store(0, std::memory_order_relaxed);
      lastWork = Clock::now();
    }
  }

  void Reap() {
    std::vector<std::unique_ptr<Slot>> done;
    {
      std::lock_guard g(mu_);
      done.swap(finished_);
    }
    for (auto& s : done) s->thread.join();
  }

  void Watch() {
    const int64_t waitingAfter = std::chrono::duration_cast<Clock::duration>(kWaitingAfter).count();
    std::unique_lock lock(mu_);
    bool busyBefore = true;
    while (!stopping_) {
      watchCv_.wait_for(lock, busyBefore ? kTick : kIdleTick);
      if (stopping_) break;
      int64_t now = Now();
      size_t running = 0, busy = 0;
      for (auto& sp : slots_) {
        Slot& s = *sp;
        int64_t start = s.jobStart.load(std::memory_order_relaxed);
        if (start == 0) {
          s.seenStart = 0;
          s.waiting = false;
          continue;
        }
        busy++;
        int64_t cpu = s.hasCPU ? CPUNanos(s.cpu) : -1;
        // The run-queue time is read from the second look at a job on: most
        // jobs end before it.
        int64_t delay = start == s.seenStart ? RunQueueNanos(s) : -1;
        if (start != s.seenStart) {
          s.seenStart = start;
          s.waiting = false;
        } else if (now - start >= waitingAfter && cpu >= 0 && s.seenCPU >= 0) {
          // The nanoseconds of CPU, and of waiting for a CPU, against the
          // steady clock's ticks since the last look: a blocked thread has
          // next to none of either, and is not runnable now.
          int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::duration(now - s.seenAt)).count();
          int64_t used = cpu - s.seenCPU;
          if (delay >= 0 && s.seenDelay >= 0) used += delay - s.seenDelay;
          s.waiting = s.queueWaits.load(std::memory_order_relaxed) == 0 && used * 4 < wall;
          if (s.waiting && OnlyWantsAProcessor(s)) s.waiting = false;
        }
        s.seenCPU = cpu;
        s.seenDelay = delay;
        s.seenAt = now;
        if (!s.waiting) running++;
      }
      busyBefore = busy > 0;
      int64_t queued = queued_.load(std::memory_order_relaxed);
      if (queued > 0 && idle_.load(std::memory_order_relaxed) == 0 && running < keep_) {
        size_t add = std::min<size_t>(keep_ - running, static_cast<size_t>(queued));
        for (size_t i = 0; i < add && slots_.size() < max_; i++) StartLocked();
      }
      if (!finished_.empty()) {
        lock.unlock();
        Reap();
        lock.lock();
      }
    }
  }

  const size_t keep_, max_;
  JobRing ring_;
  JobSignal signal_;
  std::atomic<int64_t> queued_{0};
  std::atomic<size_t> idle_{0};
  std::mutex overflowMu_;
  std::deque<std::function<void()>> overflow_;
  std::atomic<int64_t> overflowed_{0};
  std::mutex mu_;
  std::condition_variable watchCv_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::unique_ptr<Slot>> finished_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

// ---------------------------------------------------------------- runtime

class Connection;

// What runs while App::Serve does: the reactor and its threads, the worker
// pool, the acceptor and the open connections.
// Connections held at once beyond which their going gives memory back.
constexpr size_t kTrimAfter = 1024;

struct Runtime {
  App* app;
  App::State& st;
  const Config& cfg;
  // One reactor per I/O thread: a connection stays on the thread that accepted
  // it for good, so its callbacks need no strand and the threads share no
  // queue or lock.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  size_t nextIO = 0;  // the reactor for the next connection; the acceptor's alone
  tcp::acceptor acceptor;
  std::unique_ptr<WorkerPool> pool;
  std::vector<std::thread> ioThreads;
  size_t ioRunning = 0;  // under mu
  size_t cap = 0;          // connections served in full
  size_t probeCap = 64;    // more connections, for /health and /ready alone
  int spareFd = -1;        // given up to accept (and close) when out of descriptors

  std::mutex mu;
  std::condition_variable cv;
  size_t live = 0, probes = 0;
  // The most connections held since memory was last given back, and
  // whether a crowd of them is going (memory is given back as it goes).
  size_t peak = 0;
  bool crowd = false;
  bool stopping = false;
  base::Status result = base::Ok();
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;

  static std::vector<std::unique_ptr<asio::io_context>> Reactors(size_t n) {
    std::vector<std::unique_ptr<asio::io_context>> v;
    for (size_t i = 0; i < std::max<size_t>(n, 1); i++) v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }
  Runtime(App* a, size_t ioThreads)
      : app(a), st(a->state()), cfg(a->config()), ios(Reactors(ioThreads)), acceptor(*ios[0]) {}

  void Accept();
  // Counts and starts a connection (peer: see Connection).
  void Admit(tcp::socket sock, std::string peer);
  // Set when peers other than loopback must speak TLS.
  std::shared_ptr<detail::TLSGate> tls;
  void Released(Connection* c, bool probe);
  void Stop();
  // Closes the connection that has waited longest for its next request, to
  // make room for a new one; false when none waits.
  bool EvictIdle();
};

using Parser = http::request_parser<http::buffer_body>;

// What broke a body while the chain read it.
enum class BodyFault { None, TooLarge, Framing, Timeout, Gone };

// One connection. Its socket and timers live on its own strand: the reactor
// reads request heads there, and while a worker serves a request the worker
// alone touches the socket (synchronously, with deadlines), handing it back
// through the strand afterwards.
class Connection : public std::enable_shared_from_this<Connection>,
                   public detail::BodySource,
                   public detail::Hijacker,
                   public detail::Channel {
 public:
  // peer: the address of a connection that reached the server through the
  // TLS gate (its socket is then one end of a local pair).
  Connection(std::shared_ptr<Runtime> rt, tcp::socket sock, bool probe, std::string peer = {})
      : rt_(std::move(rt)), cfg_(rt_->cfg), sock_(std::move(sock)), timer_(sock_.get_executor()),
        wtimer_(sock_.get_executor()), fd_(sock_.native_handle()), probe_(probe), tls_(!peer.empty()),
        peer_(std::move(peer)) {}

  void Start() {
    if (peer_.empty()) peer_ = PeerIP(fd_);
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->NextHead(); });
  }

  // Strand: the server stops.
  void Stop() {
    stopping_ = true;
    if (state_ == State::Head) {
      Close();
    } else if (parked_) {
      StopParked();
    } else if (state_ == State::Taken && onShutdown_) {
      auto fn = std::move(onShutdown_);
      fn();
    }
  }

  // Since when the connection has waited for a request of which no byte has
  // come (steady clock ticks; 0 while a request is under way). Read anywhere.
  int64_t IdleSince() const { return idleSince_.load(std::memory_order_relaxed); }
  bool probe() const { return probe_; }
  // Claims the connection for eviction (once); the strand then closes it if
  // it still waits idle.
  bool ClaimForEviction() { return !evicting_.exchange(true); }
  bool Evicting() const { return evicting_.load(); }
  void CloseIfIdle() {
    if (!closed_ && state_ == State::Head && !headStarted_ && buf_.size() == 0) return Close();
    evicting_ = false;  // it got busy meanwhile
  }

  // --- BodySource (worker)
  base::Result<size_t> Read(char* out, size_t cap) override;

  // --- Hijacker (worker)
  std::string TakeLeftover() override {
    auto d = buf_.data();
    std::string s(static_cast<const char*>(d.data()), d.size());
    buf_.consume(buf_.size());
    return s;
  }
  base::Status WriteRaw(std::string_view data) override {
    return SendAll(fd_, data, Clock::now() + cfg_.WriteTimeout, rt_->st.stopFd, stopped_);
  }
  std::shared_ptr<detail::Channel> TakeOver(std::function<void()> start) override {
    takeOverStart_ = std::move(start);
    return shared_from_this();
  }

  // --- Channel (strand, Post from anywhere)
  void Post(std::function<void()> fn) override { asio::post(sock_.get_executor(), std::move(fn)); }
  void ReadSome(char* buf, size_t cap, std::function<void(size_t)> cb) override {
    if (closed_) return Post([cb = std::move(cb)] { cb(0); });
    sock_.async_read_some(asio::buffer(buf, cap), [self = shared_from_this(), cb = std::move(cb)](
                                                       boost::system::error_code ec, size_t n) {
      cb(ec ? 0 : n);
    });
  }
  void Write(std::vector<std::string_view> pieces, std::chrono::milliseconds timeout,
             std::function<void(bool)> cb) override {
    if (closed_) return Post([cb = std::move(cb)] { cb(false); });
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(pieces.size());
    for (auto p : pieces) bufs.emplace_back(p.data(), p.size());
    wtimer_.expires_after(timeout);
    wtimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->Close();  // the write never finished: the stream is unusable
    });
    asio::async_write(sock_, bufs, [self = shared_from_this(), cb = std::move(cb)](boost::system::error_code ec,
                                                                                   size_t) {
      self->wtimer_.cancel();
      if (ec) self->Close();
      cb(!ec);
    });
  }
  bool WritesAnywhere() const override { return true; }
  ssize_t TryWriteAnywhere(const std::vector<std::string_view>& pieces) override {
    // Held across one send that never waits, so that the strand cannot
    // close the descriptor (and another connection take its number) meanwhile.
    std::lock_guard g(fdMu_);
    if (fdClosed_) return -1;
    ssize_t n = SendPieces(pieces);
    return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK ? std::max<ssize_t>(n, 0) : -1;
  }
  ssize_t TryWrite(const std::vector<std::string_view>& pieces) override {
    if (closed_) return -1;
    ssize_t n = SendPieces(pieces);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    Close();
    return -1;
  }
  // One sendmsg of the pieces (at most 128 of them): its result, errno set.
  ssize_t SendPieces(const std::vector<std::string_view>& pieces) {
    iovec iov[128];
    size_t cnt = 0;
    for (auto p : pieces) {
      if (cnt == std::size(iov)) break;
      iov[cnt++] = {const_cast<char*>(p.data()), p.size()};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = cnt;
    ssize_t n;
    do {
      n = sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void After(std::chrono::milliseconds d, std::function<void()> fn) override {
    if (closed_) return;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), fn = std::move(fn)](boost::system::error_code ec) {
      if (!ec && !self->closed_) fn();
    });
  }
  void ShutdownSend() override {
    boost::system::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  void OnShutdown(std::function<void()> fn) override {
    if (stopping_) return Post(std::move(fn));
    onShutdown_ = std::move(fn);
  }
  // Strand.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    timer_.cancel();
    wtimer_.cancel();
    {
      std::lock_guard g(fdMu_);
      fdClosed_ = true;
      sock_.close(ignored);
    }
    onShutdown_ = nullptr;
    rt_->Released(this, probe_);
  }

 private:
  enum class State { Head, Busy, Taken };

  void NextHead();
  void WaitHead();
  void OnReadable();
  void HeadDone();
  using InlineCheck = std::function<bool(Ctx&)>;
  bool Inline(const http::request<http::buffer_body>& req, const InlineCheck** check) const;
  // Answers an early refusal (from the strand) and closes after a short
  // linger, so that the client reads the answer rather than a reset.
  void Refuse(int status, std::vector<std::pair<std::string, std::string>> extra = {});
  void Linger();
  // The answer to one request, once the chain has run.
  struct Answer {
    std::string out;   // status line and headers (and a small body)
    std::string body;  // a large body that is not streamed, written after out as it stands
    size_t done = 0;   // bytes of out, then of body, already written
    bool head = false, streamed = false, http10 = false, keepAlive = false;
    Answer() = default;
    Answer(const Answer&) = default;
    Answer(Answer&&) = default;
    Answer& operator=(const Answer&) = default;
    Answer& operator=(Answer&&) = default;
    // Written or given up: the body's buffer serves a later large answer.
    ~Answer() { GiveBackAnswerBuffer(body); }
  };
  // Runs the chain: on a worker, or on the I/O thread for the inline paths.
  // An inline path's check (InlineWhen) runs on the I/O thread first.
  void Serve(bool onIOThread, const InlineCheck* check = nullptr);
  // Answers a request whose chain has run (at once, or once a parked one is answered).
  void Complete(const std::shared_ptr<Ctx::Impl>& mp, bool onIOThread);
  void Park(const std::shared_ptr<Ctx::Impl>& mp);
  void WatchParked(const std::shared_ptr<detail::ParkedRequest>& p);
  void StopParked();
  // Writes the answer (and a streamed body) on a worker, with the write
  // deadline, and hands the connection back to its I/O thread.
  void Respond(Ctx::Impl& m, Answer& a);

  std::shared_ptr<Runtime> rt_;
  const Config& cfg_;
  tcp::socket sock_;
  asio::steady_timer timer_;   // head and idle deadlines; later the channel's After
  asio::steady_timer wtimer_;  // the channel's write deadline
  int fd_;
  bool probe_;
  bool tls_;  // reached the server through the TLS gate
  std::string peer_;
  State state_ = State::Head;
  bool closed_ = false;
  bool stopping_ = false;
  bool stopped_ = false;  // worker: the stop descriptor was seen
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  bool headStarted_ = false;
  Clock::time_point headDeadline_;
  bool expectContinue_ = false;
  BodyFault fault_ = BodyFault::None;
  Clock::time_point bodyStart_;
  size_t bodyGot_ = 0;
  std::function<void()> takeOverStart_;
  std::function<void()> onShutdown_;
  std::shared_ptr<detail::ParkedRequest> parked_;  // strand: the request parked now
  std::atomic<int64_t> idleSince_{0};
  std::atomic<bool> evicting_{false};
  // The descriptor's closing against writes from other threads (TryWriteAnywhere).
  std::mutex fdMu_;
  bool fdClosed_ = false;
};

void Connection::NextHead() {
  if (closed_) return;
  if (stopping_) return Close();
  state_ = State::Head;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(cfg_.HeaderLimit, UINT32_MAX)));
  parser_->body_limit(cfg_.BodyLimit);
  parser_->eager(false);
  headStarted_ = false;
  fault_ = BodyFault::None;
  bodyGot_ = 0;
  expectContinue_ = false;
  if (buf_.size() > 0) return OnReadable();  // a pipelined request is already here
  WaitHead();
}

void Connection::WaitHead() {
  if (!headStarted_ && buf_.size() == 0 && idleSince_.load(std::memory_order_relaxed) == 0) {
    idleSince_.store(std::max<int64_t>(1, Clock::now().time_since_epoch().count()), std::memory_order_relaxed);
  }
  auto deadline = headStarted_ ? headDeadline_
                               : (cfg_.IdleTimeout.count() > 0 ? Clock::now() + cfg_.IdleTimeout
                                                               : Clock::time_point::max());
  if (probe_) deadline = std::min(deadline, Clock::now() + std::chrono::seconds(2));
  if (deadline != Clock::time_point::max()) {
    timer_.expires_at(deadline);
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock(); self && self->state_ == State::Head) self->Close();
    });
  }
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->closed_) return self->Close();
    self->OnReadable();
  });
}

void Connection::OnReadable() {
  while (true) {
    if (buf_.size() > 0) {
      boost::system::error_code ec;
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        if (ec == http::error::body_limit) return Refuse(413);
        if (ec == http::error::header_limit) return Refuse(431);
        return Refuse(400);
      }
      if (parser_->is_header_done()) {
        timer_.cancel();
        return HeadDone();
      }
    }
    if (buf_.size() >= cfg_.HeaderLimit + 1) return Refuse(431);
    boost::system::error_code ec;
    size_t n = sock_.read_some(buf_.prepare(8192), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return WaitHead();
    if (ec || n == 0) return Close();
    buf_.commit(n);
    idleSince_.store(0, std::memory_order_relaxed);
    if (!headStarted_) {
      headStarted_ = true;
      headDeadline_ = Clock::now() + cfg_.HeaderTimeout;
    }
  }
}

// The framing rules of a request head the parser lets through.
bool FramingOK(const http::request<http::buffer_body>& req) {
  size_t hosts = 0, codings = 0;
  std::string te;
  for (auto& f : req) {
    if (f.name() == http::field::host) hosts++;
    if (f.name() == http::field::transfer_encoding) {
      codings++;
      if (!te.empty()) te += ',';
      te.append(f.value().data(), f.value().size());
    }
  }
  // HTTP/1.1 needs exactly one Host; more than one is never valid.
  if (hosts > 1 || (req.version() >= 11 && hosts == 0)) return false;
  if (codings > 0) {
    // We decode chunked alone, and it must be the one and final coding; any
    // other list would leave the body's end to guesswork (smuggling).
    if (req.version() < 11) return false;
    if (!base::EqualFold(base::TrimSpace(te), "chunked")) return false;
    if (req.find(http::field::content_length) != req.end()) return false;
  }
  return true;
}

bool IsProbe(const http::request<http::buffer_body>& req) {
  if (req.method() != http::verb::get && req.method() != http::verb::head) return false;
  std::string_view t(req.target().data(), req.target().size());
  t = t.substr(0, t.find('?'));
  return t == "/health" || t == "/ready";
}

// A bodiless GET or HEAD of one of the paths configured to run on the I/O
// thread: whether it runs there, and the check it must pass there first
// (null for the paths that run there always).
bool Connection::Inline(const http::request<http::buffer_body>& req, const InlineCheck** check) const {
  *check = nullptr;
  const auto& when = rt_->st.inlineWhen;
  if (cfg_.InlinePaths.empty() && when.empty()) return false;
  if (req.method() != http::verb::get && req.method() != http::verb::head) return false;
  if (req.find(http::field::upgrade) != req.end()) return false;
  std::string_view t(req.target().data(), req.target().size());
  t = t.substr(0, t.find('?'));
  for (const auto& p : cfg_.InlinePaths)
    if (t == p) return true;
  for (const auto& [p, fn] : when) {
    if (t != p) continue;
    *check = &fn;
    return true;
  }
  return false;
}

void Connection::HeadDone() {
  idleSince_.store(0, std::memory_order_relaxed);
  auto& req = parser_->get();
  if (!FramingOK(req)) return Refuse(400);
  if (probe_ && !IsProbe(req)) return Refuse(503, {{"Retry-After", "1"}});
  state_ = State::Busy;
  const InlineCheck* check = nullptr;
  if (parser_->is_done() && Inline(req, &check)) return Serve(true, check);
  rt_->pool->Submit([self = shared_from_this()] { self->Serve(false); });
}

void Connection::Refuse(int status, std::vector<std::pair<std::string, std::string>> extra) {
  std::string out = PlainResponse(status, false, std::move(extra));
  // The answer is small; what does not fit into the socket's buffer now is dropped.
  (void)send(fd_, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  Linger();
}

void Connection::Linger() {
  if (closed_) return;
  state_ = State::Head;  // shutdown may close it at once
  ShutdownSend();
  timer_.expires_after(kStopGrace);
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->Close();
  });
  struct Drain {
    std::shared_ptr<Connection> self;
    void operator()(boost::system::error_code ec = {}) {
      if (ec || self->closed_) return self->Close();
      char sink[16384];
      while (true) {
        size_t n = self->sock_.read_some(asio::buffer(sink), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec || n == 0) return self->Close();
      }
      self->sock_.async_wait(tcp::socket::wait_read, Drain{self});
    }
  };
  buf_.consume(buf_.size());
  sock_.async_wait(tcp::socket::wait_read, Drain{shared_from_this()});
}

base::Result<size_t> Connection::Read(char* out, size_t cap) {
  if (!parser_ || parser_->is_done()) return size_t{0};
  if (fault_ == BodyFault::TooLarge) return base::Fail(ErrBodyTooLarge);
  if (fault_ == BodyFault::Timeout) return base::Fail(detail::ErrBodyTooSlow);
  if (fault_ != BodyFault::None) return base::Failf("request body broken");
  int stopFd = rt_->st.stopFd;
  if (expectContinue_) {
    expectContinue_ = false;
    if (auto s = SendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + cfg_.WriteTimeout, stopFd, stopped_);
        !s) {
      fault_ = BodyFault::Gone;
      return base::Fail(s.error());
    }
  }
  if (bodyGot_ == 0 && bodyStart_ == Clock::time_point()) bodyStart_ = Clock::now();
  FdStream stream(fd_, stopFd);
  stream.stopped() = stopped_;
  while (true) {
    // The minimum rate: after the grace, on average MinBodyRate bytes a second.
    size_t rate = std::max<size_t>(cfg_.MinBodyRate, 1);
    auto owed = std::chrono::milliseconds(static_cast<long long>((bodyGot_ + 1) * 1000 / rate));
    stream.SetDeadline(bodyStart_ + cfg_.BodyGrace + owed);
    parser_->get().body().data = out;
    parser_->get().body().size = cap;
    boost::system::error_code ec;
    http::read_some(stream, buf_, *parser_, ec);
    stopped_ = stream.stopped();
    if (ec == http::error::need_buffer) ec = {};
    size_t n = cap - parser_->get().body().size;
    bodyGot_ += n;
    if (ec) {
      if (ec == http::error::body_limit) {
        fault_ = BodyFault::TooLarge;
        return base::Fail(ErrBodyTooLarge);
      }
      if (ec == asio::error::timed_out) {
        fault_ = BodyFault::Timeout;
        return base::Fail(detail::ErrBodyTooSlow);
      }
      // The parser's own errors are the body's framing (a bad chunk); the end
      // of the stream or a broken socket means the client went away.
      bool parse = ec.category() == http::make_error_code(http::error::bad_chunk).category();
      fault_ = parse && ec != http::error::end_of_stream && ec != http::error::partial_message ? BodyFault::Framing
                                                                                               : BodyFault::Gone;
      return base::Failf("read body: {}", ec.message());
    }
    if (n > 0 || parser_->is_done()) return n;
  }
}

void Connection::Serve(bool onIOThread, const InlineCheck* check) {
  auto& req = parser_->get();
  auto mp = std::make_shared<Ctx::Impl>();
  Ctx::Impl& m = *mp;
  m.app = rt_->app;
  m.cfg = &cfg_;
  m.method = std::string(req.method_string());
  FillTarget(m, std::string_view(req.target().data(), req.target().size()));
  m.headers.reserve(8);
  for (auto& f : req) m.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  m.peerIP = peer_;
  m.tls = tls_;
  if (auto cl = parser_->content_length()) m.contentLength = static_cast<size_t>(*cl);
  {
    auto up = req.find(http::field::upgrade);
    m.upgrade = up != req.end() &&
                base::EqualFold(std::string_view(up->value().data(), up->value().size()), "websocket");
  }
  {
    auto ex = req.find(http::field::expect);
    expectContinue_ = ex != req.end() && !parser_->is_done() &&
                      base::EqualFold(std::string_view(ex->value().data(), ex->value().size()), "100-continue");
  }
  m.hijacker = this;
  // The body is read when the chain asks for it, so that a sign-in refusal
  // never waits for (or buffers) a body.
  m.source = this;
  m.peerFd = fd_;
  m.bodyLoaded = parser_->is_done();
  bodyStart_ = Clock::time_point();
  if (check) {
    bool passed = false;
    try {
      Ctx c(&m);
      passed = (*check)(c);
    } catch (...) {
      // A check that fails leaves the request to a worker, where its chain answers.
    }
    if (!passed) {
      m.Finish();
      rt_->pool->Submit([self = shared_from_this()] { self->Serve(false); });
      return;
    }
  }
  try {
    m.Run();
  } catch (...) {
    // No Recovery middleware caught it: answer a bare 500 and go on serving.
    m.status = 500;
    m.resBody = std::string(StatusText(500));
    m.resHeaders = {{"Content-Type", "text/plain; charset=utf-8"}};
    m.resStream = nullptr;
    if (m.parked && !m.parked->Answer([](Ctx&) {})) m.parked.reset();
  }
  if (m.hijacked) {
    m.Finish();
    auto start = std::move(takeOverStart_);
    Post([self = shared_from_this(), start = std::move(start)] {
      if (!start) return self->Close();  // the upgrade answer did not go out
      self->state_ = State::Taken;
      start();  // a shutdown already under way reaches it through OnShutdown
    });
    return;
  }
  if (m.parked) return Park(mp);
  Complete(mp, onIOThread);
}

void Connection::Park(const std::shared_ptr<Ctx::Impl>& mp) {
  auto p = mp->parked;
  bool answered;
  {
    std::lock_guard g(p->mu);
    answered = p->answered;
    if (!answered && !p->ended) {
      // The answer, whenever it comes: written by a worker, as any other.
      p->onAnswer = [weak = weak_from_this(), mp] {
        if (auto self = weak.lock()) {
          self->Post([self, mp] {
            self->parked_.reset();
            boost::system::error_code ignored;
            self->sock_.cancel(ignored);  // the watch for the peer's end
            self->rt_->pool->Submit([self, mp] { self->Complete(mp, false); });
          });
        }
      };
      p->keep = shared_from_this();
    }
  }
  if (answered) return Complete(mp, false);  // answered while the chain ran
  // No thread waits: the strand watches for the peer going away meanwhile.
  Post([self = shared_from_this(), p] {
    {
      std::lock_guard g(p->mu);
      if (p->answered || p->ended) return;
    }
    self->parked_ = p;
    if (self->stopping_) return self->StopParked();
    self->WatchParked(p);
  });
}

// Strand: waits for the parked request's peer to send or close. An end (or
// a broken socket) ends the request; bytes of a next request are left for
// after the answer.
void Connection::WatchParked(const std::shared_ptr<detail::ParkedRequest>& p) {
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), p](boost::system::error_code ec) {
    if (ec || self->closed_ || self->parked_ != p) return;
    char b;
    ssize_t n;
    do {
      n = recv(self->fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return;  // a pipelined request: it waits for this answer
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return self->WatchParked(p);
    if (p->End()) {
      self->parked_.reset();
      self->Close();
    }
  });
}

// Strand: the server stops while a request is parked: it ends unanswered.
void Connection::StopParked() {
  auto p = std::move(parked_);
  if (p && p->End()) Close();
}

void Connection::Complete(const std::shared_ptr<Ctx::Impl>& mp, bool onIOThread) {
  Ctx::Impl& m = *mp;
  auto& req = parser_->get();
  bool http10 = req.version() < 11;
  bool keepAlive = req.keep_alive() && !probe_;
  // A body the framing or the limit broke is answered by the server, whatever
  // the chain made of it.
  switch (fault_) {
    case BodyFault::TooLarge:
      m.status = 413;
      break;
    case BodyFault::Framing:
      m.status = 400;
      break;
    case BodyFault::Timeout:
      m.status = 408;
      break;
    default:
      break;
  }
  if (fault_ == BodyFault::TooLarge || fault_ == BodyFault::Framing || fault_ == BodyFault::Timeout) {
    m.resBody = std::string(StatusText(m.status));
    m.resHeaders = {{"Content-Type", "text/plain; charset=utf-8"}};
    m.resStream = nullptr;
  }
  bool finishLater = static_cast<bool>(m.resStream);
  if (!finishLater) m.Finish();
  // A body the handler left unread ends the connection: the next bytes are
  // not a request head.
  bool unread = !parser_->is_done() || fault_ != BodyFault::None;
  if (unread) keepAlive = false;
  {
    std::lock_guard g(rt_->st.mu);
    if (rt_->st.shuttingDown) keepAlive = false;
  }
  Answer a;
  a.head = m.method == "HEAD";
  a.streamed = m.resStream && BodyAllowed(m.status);
  a.http10 = http10;
  if (a.streamed && http10) keepAlive = false;
  a.keepAlive = keepAlive;
  if (BodySent(m.status, a.head, a.streamed) && m.resBody.size() > kJoinBody) {
    // A large body is not copied behind the head: both go out in one
    // gather write, the body from the handler's own buffer.
    a.out = ResponseHead(m.status, m.resHeaders, m.resBody.size(), keepAlive, http10, a.streamed, 0);
    a.body = std::move(m.resBody);
  } else {
    a.out = SerializeResponse(m.status, m.resHeaders, m.resBody, a.head, keepAlive, http10, a.streamed);
  }
  if (onIOThread && !a.streamed) {
    // The I/O thread never waits for a peer: what the socket takes now is
    // written here, the rest (a peer that does not read) by a worker.
    ssize_t n = SendTwo(fd_, a.out, a.body);
    if (n == static_cast<ssize_t>(a.out.size() + a.body.size())) {
      parser_.reset();
      return Post([self = shared_from_this(), keepAlive] {
        if (keepAlive) return self->NextHead();
        self->Linger();
      });
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      parser_.reset();
      return Post([self = shared_from_this()] { self->Close(); });
    }
    a.done = n > 0 ? static_cast<size_t>(n) : 0;
  }
  if (onIOThread) {
    rt_->pool->Submit([self = shared_from_this(), mp, a = std::move(a)]() mutable { self->Respond(*mp, a); });
    return;
  }
  Respond(m, a);
}

void Connection::Respond(Ctx::Impl& m, Answer& a) {
  int stopFd = rt_->st.stopFd;
  bool keepAlive = a.keepAlive;
  std::string_view head = a.out, body = a.body;
  size_t skip = std::min(a.done, head.size());
  head.remove_prefix(skip);
  body.remove_prefix(std::min(a.done - skip, body.size()));
  bool sent = static_cast<bool>(SendAll2(fd_, head, body, Clock::now() + cfg_.WriteTimeout, stopFd, stopped_));
  if (!sent) keepAlive = false;
  if (a.streamed && !a.head && sent) {
    StreamWriter w(fd_, !a.http10, cfg_.WriteTimeout, stopFd, stopped_);
    bool produced = static_cast<bool>(m.resStream(w));
    if (produced && !w.failed() && !a.http10) {
      produced = static_cast<bool>(SendAll(fd_, "0\r\n\r\n", Clock::now() + cfg_.WriteTimeout, stopFd, stopped_));
    }
    if (!produced || w.failed()) keepAlive = false;
    sent = sent && produced && !w.failed();
  }
  bool finishLater = static_cast<bool>(m.resStream);
  m.resStream = nullptr;
  if (finishLater) m.Finish();
  parser_.reset();
  Post([self = shared_from_this(), keepAlive, sent] {
    if (keepAlive) return self->NextHead();
    if (!sent) return self->Close();
    self->Linger();
  });
}

void Runtime::Accept() {
  asio::io_context& home = *ios[nextIO++ % ios.size()];
  acceptor.async_accept(home.get_executor(), [this, io = &home](boost::system::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        // Out of descriptors: take the one waiting with the spare and refuse it.
        if (spareFd >= 0) {
          close(spareFd);
          int fd = accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0) close(fd);
          spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        return Accept();
      }
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::try_again) {
        return Accept();
      }
      {
        std::lock_guard g(mu);
        result = base::Failf("accept: {}", ec.message());
      }
      std::lock_guard g(st.mu);
      st.shuttingDown = true;
      st.cv.notify_all();
      return;
    }
    // Children started while the connection is open (computers, tools)
    // must not inherit it: one that outlives this server would keep the
    // peer's connection open with no one left to answer on it.
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    if (tls) {
      std::string peer = PeerIP(sock.native_handle());
      if (!IsLoopbackHost(peer)) {
        // A peer on the network speaks TLS or nothing; the gate hands back a
        // plain stream once the handshake is done.
        int fd = ::fcntl(sock.native_handle(), F_DUPFD_CLOEXEC, 0);
        boost::system::error_code ignored;
        sock.close(ignored);
        if (fd >= 0) {
          detail::AdmitTLS(tls, *io, fd, [this, io, peer](int plain) {
            boost::system::error_code ec;
            tcp::socket inner(*io);
            inner.assign(tcp::v4(), plain, ec);
            if (ec) {
              ::close(plain);
              return;
            }
            Admit(std::move(inner), peer);
          });
        }
        return Accept();
      }
    }
    Admit(std::move(sock), "");
    Accept();
  });
}

void Runtime::Admit(tcp::socket sock, std::string peer) {
  {
    bool probe = false;
    bool full;
    {
      std::lock_guard g(mu);
      if (stopping) return;
      full = live - probes >= cap;
    }
    // At the cap, the keep-alive connection idle longest makes room, as
    // mature servers reuse idle keep-alives: a crowd of idle sockets cannot
    // keep the signed-in routes out.
    if (full && EvictIdle()) full = false;
    {
      std::lock_guard g(mu);
      if (stopping) return;
      if (full && live - probes >= cap) {
        if (probes >= probeCap) {
          // Full, probes too: refuse at once rather than answer late.
          boost::system::error_code ignored;
          sock.close(ignored);
          return;
        }
        probe = true;
        probes++;
      }
      live++;
      peak = std::max(peak, live);
      if (peak >= kTrimAfter) crowd = true;
    }
    boost::system::error_code ignored;
    sock.non_blocking(true, ignored);
    sock.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::shared_ptr<Runtime>(app->state().runtime, this), std::move(sock),
                                             probe, std::move(peer));
    {
      std::lock_guard g(mu);
      conns.emplace(conn.get(), conn);
    }
    conn->Start();
  }
}

bool Runtime::EvictIdle() {
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard g(mu);
    int64_t oldest = 0;
    for (auto& [p, w] : conns) {
      int64_t since = p->IdleSince();
      if (since == 0 || p->probe() || p->Evicting() || (oldest != 0 && since >= oldest)) continue;
      if (auto c = w.lock()) {
        oldest = since;
        victim = std::move(c);
      }
    }
  }
  if (!victim || !victim->ClaimForEviction()) return false;
  victim->Post([victim] { victim->CloseIfIdle(); });
  return true;
}

void Runtime::Released(Connection* c, bool probe) {
  bool trim = false;
  {
    std::lock_guard g(mu);
    conns.erase(c);
    live--;
    if (probe) probes--;
    // Once a crowd of connections has mostly gone, the allocator's free
    // pages go back to the system: its arenas keep them otherwise, and a
    // burst of thousands of sockets would leave the server that much
    // larger for good.
    // Again at each further quarter, so that the last of the crowd is
    // given back too.
    if (crowd && live <= peak / 4 && !stopping) {
      peak = live;
      crowd = peak >= kTrimAfter / 16;
      trim = true;
    }
    cv.notify_all();
  }
  if (trim) pool->Submit([] { malloc_trim(0); });
}

void Runtime::Stop() {
  {
    std::lock_guard g(mu);
    stopping = true;
  }
  asio::post(*ios[0], [this] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
  if (tls) detail::StopTLS(tls);
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard g(mu);
    for (auto& [p, w] : conns)
      if (auto c = w.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) c->Post([c] { c->Stop(); });
  open.clear();
  std::unique_lock g(mu);
  cv.wait(g, [&] { return live == 0; });
}

// The connections the open-files limit allows, after raising the soft limit
// to the hard one: what is left after a reserve for the program's own files
// (databases, logs, child processes' pipes).
size_t ConnectionCap(size_t configured) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (configured > 0) return configured;
  size_t limit = rl.rlim_cur == RLIM_INFINITY ? (1u << 20) : static_cast<size_t>(rl.rlim_cur);
  size_t reserve = std::max<size_t>(256, limit / 10);
  return limit > reserve + 64 ? limit - reserve : 64;
}

}  // namespace

// ---------------------------------------------------------------- Serve / Shutdown

base::Status App::Serve(Listener ln) {
  State& st = *state_;
  {
    std::lock_guard g(st.mu);
    if (st.shuttingDown || st.serving) return base::Ok();
    st.serving = true;
  }
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // One reactor per core by default. Requests served where they were read
  // (the probe, a signed-in caller known to the sign-in) make the reactors
  // the busy threads under a crowd, and with half the cores each one held
  // twice the connections: one reactor preempted on a loaded machine then
  // held a quarter of all callers, and their tail grew to seconds.
  size_t ioThreads = cfg_.IOThreads ? cfg_.IOThreads : cores;
  size_t workers = cfg_.Workers ? cfg_.Workers : std::max<size_t>(4, cores);
  auto rt = std::make_shared<Runtime>(this, ioThreads);
  if (!st.tlsCert.empty()) {
    auto gate = detail::NewTLSGate(st.tlsCert, st.tlsKey);
    if (!gate) {
      ln = Listener();
      std::lock_guard g(st.mu);
      st.serving = false;
      st.cv.notify_all();
      return std::unexpected(gate.error());
    }
    rt->tls = std::move(*gate);
  }
  rt->cap = ConnectionCap(cfg_.MaxConnections);
  rt->pool = std::make_unique<WorkerPool>(workers, std::max(cfg_.MaxWorkers, workers));
  rt->spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  boost::system::error_code ec;
  int fd = ln.release();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  rt->acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    close(fd);
    std::lock_guard g(st.mu);
    st.serving = false;
    st.cv.notify_all();
    return base::Failf("listener: {}", ec.message());
  }
  rt->acceptor.non_blocking(true, ec);
  {
    std::lock_guard g(st.mu);
    st.runtime = rt;
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& io : rt->ios) work.push_back(asio::make_work_guard(*io));
  rt->ioRunning = rt->ios.size();
  for (auto& io : rt->ios) {
    rt->ioThreads.emplace_back([r = rt.get(), io = io.get()] {
      io->run();
      std::lock_guard g(r->mu);
      r->ioRunning--;
      r->cv.notify_all();
    });
  }
  // Every thread is up before the first connection is taken.
  asio::post(*rt->ios[0], [r = rt.get()] { r->Accept(); });
  {
    std::unique_lock g(st.mu);
    st.cv.wait(g, [&] { return st.shuttingDown; });
  }
  // Stop accepting, close idle connections and websockets, let requests in
  // progress finish; then the threads.
  rt->Stop();
  // Every connection is closed: the reactor runs out of work and its threads
  // return (they are stopped outright should anything linger).
  work.clear();
  {
    std::unique_lock g(rt->mu);
    if (!rt->cv.wait_for(g, std::chrono::seconds(5), [&] { return rt->ioRunning == 0; }))
      for (auto& io : rt->ios) io->stop();
  }
  for (auto& t : rt->ioThreads) t.join();
  rt->pool->Stop();
  base::Status result;
  {
    std::lock_guard g(rt->mu);
    result = rt->result;
  }
  if (rt->spareFd >= 0) close(rt->spareFd);
  {
    boost::system::error_code ignored;
    rt->acceptor.close(ignored);
  }
  std::lock_guard g(st.mu);
  st.runtime.reset();
  st.serving = false;
  st.cv.notify_all();
  return result;
}

base::Status App::Shutdown() {
  State& st = *state_;
  std::unique_lock g(st.mu);
  if (!st.shuttingDown) {
    st.shuttingDown = true;
    uint64_t one = 1;
    if (st.stopFd >= 0) (void)!write(st.stopFd, &one, sizeof one);
    st.cv.notify_all();
  }
  st.cv.wait(g, [&] { return !st.serving; });
  return base::Ok();
}

}  // namespace murvo::web
