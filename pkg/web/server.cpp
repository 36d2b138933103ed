// The HTTP/1.1 server of pkg/web: a listener opened by the program, one
// thread per connection, requests parsed by Boost.Beast from a socket that we
// drive ourselves (poll with deadlines, so idle connections and shutdown can
// wake a blocked read).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "pkg/base/text.hpp"
#include "pkg/web/internal.hpp"

namespace murvo::web {

void FillTarget(Ctx::Impl& m, std::string_view target);

namespace beast = boost::beast;
namespace http = boost::beast::http;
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
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 1024) != 0) {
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

// ---------------------------------------------------------------- socket I/O

namespace {

std::string PeerIP(const sockaddr_storage& ss) {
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

// Milliseconds left until deadline for poll (-1: none).
int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

base::Status SendAll(int fd, std::string_view data, std::optional<Clock::time_point> deadline) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int t = PollTimeout(deadline);
      int rc = poll(&p, 1, t);
      if (rc == 0) return base::Failf("write timeout");
      if (rc < 0 && errno != EINTR) return base::Failf("poll: {}", std::strerror(errno));
      continue;
    }
    return base::Failf("write: {}", std::strerror(errno));
  }
  return base::Ok();
}

// The socket as a Beast SyncReadStream with an optional read deadline.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  void SetDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      while (true) {
        pollfd p{fd_, POLLIN, 0};
        int rc = poll(&p, 1, PollTimeout(deadline_));
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) {
          ec = boost::asio::error::timed_out;
          return 0;
        }
        ssize_t n = recv(fd_, b.data(), b.size(), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
          ec = boost::system::error_code(errno, boost::system::system_category());
          return 0;
        }
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        return static_cast<size_t>(n);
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
  std::optional<Clock::time_point> deadline_;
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

bool BodyAllowed(int status) { return !(status == 204 || status == 304 || (status >= 100 && status < 200)); }

std::string SerializeResponse(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body, bool head, bool keepAlive, bool http10,
                              bool streamed = false) {
  std::string out;
  out.reserve(256 + (head ? 0 : body.size()));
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
    out += std::to_string(body.size());
    out += "\r\n";
  }
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!head && !streamed && BodyAllowed(status)) out += body;
  return out;
}

// The writer of a streamed response body: each write is one chunk (or raw
// bytes on HTTP/1.0), sent with a deadline so a client that stops reading
// cannot hold the handler forever.
class StreamWriter : public base::Writer {
 public:
  StreamWriter(int fd, bool chunked) : fd_(fd), chunked_(chunked) {}
  base::Status Write(std::string_view data) override {
    if (failed_) return base::Failf("write: connection closed");
    if (data.empty()) return base::Ok();
    auto deadline = Clock::now() + std::chrono::seconds(60);
    base::Status st;
    if (chunked_) {
      frame_.clear();
      frame_ += fmt::format("{:x}\r\n", data.size());
      frame_.append(data);
      frame_ += "\r\n";
      st = SendAll(fd_, frame_, deadline);
    } else {
      st = SendAll(fd_, data, deadline);
    }
    if (!st) failed_ = true;
    return st;
  }
  bool failed() const { return failed_; }

 private:
  int fd_;
  bool chunked_;
  bool failed_ = false;
  std::string frame_;
};

std::string PlainResponse(int status, bool keepAlive) {
  return SerializeResponse(status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(StatusText(status)),
                           false, keepAlive, false);
}

// After an answer that ends the connection early (413, 503): stop writing,
// read what the client still sends for a short while so that it sees the
// answer instead of a reset, then close.
void LingerClose(int fd) {
  shutdown(fd, SHUT_WR);
  auto until = Clock::now() + std::chrono::seconds(2);
  char buf[65536];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, PollTimeout(until));
    if (rc <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  close(fd);
}

using Parser = http::request_parser<http::buffer_body>;

// One connection: its socket, its read buffer, and the parser of the request
// being served.
class Connection : public detail::BodySource, public detail::Hijacker {
 public:
  Connection(App* app, int fd, std::string peer) : app_(app), st_(app->state()), cfg_(app->config()), fd_(fd),
                                                   stream_(fd), peer_(std::move(peer)) {}

  void Serve();

  // BodySource
  base::Result<size_t> Read(char* out, size_t cap) override {
    if (!parser_ || parser_->is_done()) return size_t{0};
    if (expectContinue_) {
      expectContinue_ = false;
      if (auto s = SendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n", std::nullopt); !s) return base::Fail(s.error());
    }
    while (true) {
      parser_->get().body().data = out;
      parser_->get().body().size = cap;
      boost::system::error_code ec;
      http::read_some(stream_, buf_, *parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      size_t n = cap - parser_->get().body().size;
      if (ec) {
        bodyBroken_ = true;
        if (ec == http::error::body_limit) return base::Failf("request body too large");
        return base::Failf("read body: {}", ec.message());
      }
      if (n > 0 || parser_->is_done()) return n;
    }
  }

  // Hijacker
  int fd() override { return fd_; }
  std::string TakeLeftover() override {
    auto d = buf_.data();
    std::string s(static_cast<const char*>(d.data()), d.size());
    buf_.consume(buf_.size());
    return s;
  }
  base::Status WriteRaw(std::string_view data) override { return SendAll(fd_, data, std::nullopt); }

 private:
  // Waits for the next request head or for the end of the connection.
  bool WaitForRequest();
  void ServeOne(bool& keepAlive, bool& closeHandled);

  App* app_;
  App::State& st_;
  const Config& cfg_;
  int fd_;
  FdStream stream_;
  std::string peer_;
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  bool expectContinue_ = false;
  bool bodyBroken_ = false;
};

bool Connection::WaitForRequest() {
  if (buf_.size() > 0) return true;
  pollfd p[2] = {{fd_, POLLIN, 0}, {st_.stopFd, POLLIN, 0}};
  int timeout = cfg_.IdleTimeout.count() > 0 ? static_cast<int>(cfg_.IdleTimeout.count()) : -1;
  while (true) {
    int rc = poll(p, 2, timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;  // idle too long
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) return true;
    return false;  // shutting down and nothing arrived
  }
}

void Connection::Serve() {
  while (true) {
    if (!WaitForRequest()) break;
    bool keepAlive = false, handled = false;
    ServeOne(keepAlive, handled);
    if (handled) return;  // the socket is already closed
    if (!keepAlive) break;
    std::lock_guard g(st_.mu);
    if (st_.shuttingDown) break;
  }
  close(fd_);
}

void Connection::ServeOne(bool& keepAlive, bool& closeHandled) {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(cfg_.HeaderLimit, UINT32_MAX)));
  parser_->body_limit(cfg_.BodyLimit);
  parser_->eager(false);
  bodyBroken_ = false;
  boost::system::error_code ec;
  stream_.SetDeadline(Clock::now() + std::chrono::seconds(60));
  http::read_header(stream_, buf_, *parser_, ec);
  stream_.SetDeadline(std::nullopt);
  if (ec) {
    if (ec == http::error::body_limit) {
      (void)SendAll(fd_, PlainResponse(413, false), Clock::now() + std::chrono::seconds(5));
      LingerClose(fd_);
      closeHandled = true;
    } else if (ec == http::error::header_limit) {
      (void)SendAll(fd_, PlainResponse(431, false), Clock::now() + std::chrono::seconds(5));
    } else if (ec != http::error::end_of_stream && ec != boost::asio::error::eof &&
               ec != boost::asio::error::timed_out && ec != boost::asio::error::connection_reset) {
      (void)SendAll(fd_, PlainResponse(400, false), Clock::now() + std::chrono::seconds(5));
    }
    return;
  }
  auto& req = parser_->get();
  Ctx::Impl m;
  m.app = app_;
  m.cfg = &cfg_;
  m.method = std::string(req.method_string());
  FillTarget(m, std::string_view(req.target().data(), req.target().size()));
  m.headers.reserve(8);
  for (auto& f : req) {
    m.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  m.peerIP = peer_;
  if (auto cl = parser_->content_length()) m.contentLength = static_cast<size_t>(*cl);
  bool http10 = req.version() < 11;
  keepAlive = req.keep_alive();
  {
    auto up = req.find(http::field::upgrade);
    m.upgrade = up != req.end() && base::EqualFold(std::string_view(up->value().data(), up->value().size()),
                                                   "websocket");
  }
  {
    auto ex = req.find(http::field::expect);
    expectContinue_ = ex != req.end() && !parser_->is_done() &&
                      base::EqualFold(std::string_view(ex->value().data(), ex->value().size()), "100-continue");
  }
  m.hijacker = this;
  if (cfg_.StreamRequestBody) {
    m.source = this;
    m.bodyLoaded = false;
  } else if (!parser_->is_done()) {
    char chunk[65536];
    while (true) {
      auto n = Read(chunk, sizeof chunk);
      if (!n) {
        bool tooLarge = n.error().What() == "request body too large";
        if (tooLarge) {
          (void)SendAll(fd_, PlainResponse(413, false), Clock::now() + std::chrono::seconds(5));
          LingerClose(fd_);
          closeHandled = true;
        }
        keepAlive = false;
        if (!tooLarge) {
          close(fd_);
          closeHandled = true;
        }
        return;
      }
      if (*n == 0) break;
      m.body.append(chunk, *n);
    }
  }
  try {
    m.Run();
  } catch (...) {
    // No Recovery middleware caught it: answer a bare 500 and go on serving.
    m.status = 500;
    m.resBody = std::string(StatusText(500));
    m.resHeaders = {{"Content-Type", "text/plain; charset=utf-8"}};
  }
  // A streamed body is produced under the request's context, which ends after it.
  bool finishLater = m.resStream && !m.hijacked;
  if (!finishLater) m.Finish();
  if (m.hijacked) {
    close(fd_);
    closeHandled = true;
    return;
  }
  // A body the handler left unread ends the connection: the next bytes are
  // not a request head.
  bool unread = !parser_->is_done() || bodyBroken_;
  if (unread) keepAlive = false;
  {
    std::lock_guard g(st_.mu);
    if (st_.shuttingDown) keepAlive = false;
  }
  bool head = m.method == "HEAD";
  bool streamed = m.resStream && BodyAllowed(m.status);
  if (streamed && http10) keepAlive = false;
  std::string out = SerializeResponse(m.status, m.resHeaders, m.resBody, head, keepAlive, http10, streamed);
  bool sent = static_cast<bool>(SendAll(fd_, out, std::nullopt));
  if (!sent) keepAlive = false;
  if (streamed && !head && sent) {
    StreamWriter w(fd_, !http10);
    bool produced = static_cast<bool>(m.resStream(w));
    if (produced && !w.failed() && !http10) {
      produced = static_cast<bool>(SendAll(fd_, "0\r\n\r\n", Clock::now() + std::chrono::seconds(60)));
    }
    if (!produced || w.failed()) keepAlive = false;
  }
  m.resStream = nullptr;
  if (finishLater) m.Finish();
  parser_.reset();
  if (unread) {
    // Let the client finish sending so that it reads the answer, not a reset.
    LingerClose(fd_);
    closeHandled = true;
  }
}

// Answers a connection over the cap with 503 once its request head arrived.
void Reject(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 1000) > 0) {
    char buf[8192];
    (void)recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  }
  (void)SendAll(fd, PlainResponse(503, false), Clock::now() + std::chrono::seconds(2));
  LingerClose(fd);
}

}  // namespace

// ---------------------------------------------------------------- Serve / Shutdown

base::Status App::Serve(Listener ln) {
  State& st = *state_;
  {
    std::lock_guard g(st.mu);
    if (st.shuttingDown) return base::Ok();
    st.serving = true;
  }
  int lfd = ln.fd();
  base::Status result = base::Ok();
  while (true) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {st.stopFd, POLLIN, 0}};
    int rc = poll(p, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      result = base::Failf("poll: {}", std::strerror(errno));
      break;
    }
    if (p[1].revents & POLLIN) break;
    if (!(p[0].revents & POLLIN)) {
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        result = base::Failf("listener closed");
        break;
      }
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
          errno == ENOBUFS || errno == ENOMEM) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      result = base::Failf("accept: {}", std::strerror(errno));
      break;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_lock g(st.mu);
    if (st.live >= cfg_.MaxConnections) {
      if (st.rejecting >= 64) {
        g.unlock();
        close(fd);
        continue;
      }
      st.rejecting++;
      g.unlock();
      std::thread([this, fd] {
        Reject(fd);
        std::lock_guard g2(state_->mu);
        state_->rejecting--;
        state_->cv.notify_all();
      }).detach();
      continue;
    }
    st.live++;
    g.unlock();
    std::string peer = PeerIP(ss);
    try {
      std::thread([this, fd, peer = std::move(peer)]() mutable {
        {
          Connection conn(this, fd, std::move(peer));
          conn.Serve();
        }
        std::lock_guard g2(state_->mu);
        state_->live--;
        state_->cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      close(fd);
      std::lock_guard g2(st.mu);
      st.live--;
    }
  }
  // Stop accepting at once; then wait for the connections still open.
  ln = Listener();
  std::unique_lock g(st.mu);
  st.cv.wait(g, [&] { return st.live == 0 && st.rejecting == 0; });
  st.serving = false;
  st.cv.notify_all();
  return result;
}

void CloseWebSocketForShutdown(WebSocket::Impl* ws);

base::Status App::Shutdown() {
  State& st = *state_;
  std::unique_lock g(st.mu);
  if (!st.shuttingDown) {
    st.shuttingDown = true;
    uint64_t one = 1;
    if (st.stopFd >= 0) (void)!write(st.stopFd, &one, sizeof one);
    for (WebSocket::Impl* ws : st.sockets) CloseWebSocketForShutdown(ws);
  }
  st.cv.wait(g, [&] { return !st.serving && st.live == 0 && st.rejecting == 0; });
  return base::Ok();
}

}  // namespace murvo::web
