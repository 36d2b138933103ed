// Server-side websockets (RFC 6455) on a connection taken over from the HTTP
// server. Framing is done here rather than with Beast's websocket stream
// because the event hub writes to a socket from publishers' threads while the
// handler's thread blocks in a read: reads and writes must be independent,
// writes serialised by one lock and bounded by a deadline, which Beast's
// synchronous stream does not allow from two threads.
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/text.hpp"
#include "pkg/web/internal.hpp"

namespace murvo::web {

using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kWebSocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string Base64(const unsigned char* data, size_t n) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = data[i] << 16;
    if (i + 1 < n) v |= data[i + 1] << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += i + 1 < n ? tbl[(v >> 6) & 63] : '=';
    out += i + 2 < n ? tbl[v & 63] : '=';
  }
  return out;
}

int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

std::string WebSocketAccept(std::string_view key) {
  std::string s(key);
  s += kWebSocketGUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return Base64(digest, sizeof digest);
}

struct WebSocket::Impl {
  App::State* st = nullptr;
  std::mutex writeMu;      // the connection's write lock: one frame at a time
  int fd = -1;             // -1 once detached; guarded by writeMu for writers
  std::atomic<bool> closed{false};
  std::atomic<bool> closeSent{false};
  std::atomic<int> peerCloseCode{0};
  std::mutex deadlineMu;
  std::optional<Clock::time_point> writeDeadline, readDeadline;
  size_t readLimit = 1 << 20;
  std::string in;  // bytes read but not yet parsed
  size_t inPos = 0;
  int readFd = -1;  // the handler thread's copy, valid while the handler runs

  base::Status Fill(size_t need) {
    while (in.size() - inPos < need) {
      if (inPos > 0 && inPos == in.size()) {
        in.clear();
        inPos = 0;
      }
      std::optional<Clock::time_point> dl;
      {
        std::lock_guard g(deadlineMu);
        dl = readDeadline;
      }
      pollfd p{readFd, POLLIN, 0};
      int rc = poll(&p, 1, PollTimeout(dl));
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) return base::Failf("websocket read deadline exceeded");
      if (rc < 0) return base::Failf("websocket poll: {}", std::strerror(errno));
      char buf[65536];
      ssize_t n = recv(readFd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        closed = true;
        return base::Failf("websocket connection closed");
      }
      in.append(buf, static_cast<size_t>(n));
    }
    return base::Ok();
  }

  // Writes one whole frame under the write lock.
  base::Status WriteFrame(int opcode, std::string_view payload) {
    std::lock_guard g(writeMu);
    return WriteFrameLocked(opcode, payload);
  }

  base::Status WriteFrameLocked(int opcode, std::string_view payload) {
    if (fd < 0 || (closed.load() && opcode != 8)) return base::Failf("websocket is closed");
    if (closeSent.load()) return base::Failf("websocket is closed");
    std::string frame;
    frame.reserve(payload.size() + 10);
    frame.push_back(static_cast<char>(0x80 | opcode));
    size_t n = payload.size();
    if (n < 126) {
      frame.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
      frame.push_back(126);
      frame.push_back(static_cast<char>((n >> 8) & 0xFF));
      frame.push_back(static_cast<char>(n & 0xFF));
    } else {
      frame.push_back(127);
      for (int i = 7; i >= 0; i--) frame.push_back(static_cast<char>((uint64_t(n) >> (8 * i)) & 0xFF));
    }
    frame.append(payload);
    if (opcode == 8) closeSent = true;
    std::optional<Clock::time_point> dl;
    {
      std::lock_guard g(deadlineMu);
      dl = writeDeadline;
    }
    std::string_view data = frame;
    while (!data.empty()) {
      ssize_t w = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        data.remove_prefix(static_cast<size_t>(w));
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        int rc = poll(&p, 1, PollTimeout(dl));
        if (rc == 0) {
          // Half a frame may be out: the stream cannot be continued.
          closed = true;
          shutdown(fd, SHUT_RDWR);
          return base::Failf("websocket write deadline exceeded");
        }
        if (rc < 0 && errno != EINTR) break;
        continue;
      }
      closed = true;
      shutdown(fd, SHUT_RDWR);
      return base::Failf("websocket write: {}", std::strerror(errno));
    }
    return base::Ok();
  }

  base::Status SendClose(int code, std::string_view reason) {
    std::string payload;
    if (code > 0) {
      payload.push_back(static_cast<char>((code >> 8) & 0xFF));
      payload.push_back(static_cast<char>(code & 0xFF));
      payload.append(base::TruncateUTF8(reason, 123));
    }
    std::lock_guard g(writeMu);
    if (fd < 0 || closeSent.load()) return base::Ok();
    auto s = WriteFrameLocked(8, payload);
    if (fd >= 0) shutdown(fd, SHUT_WR);
    return s;
  }

  // Fails the connection: a close frame with code, then the socket shut.
  base::Error Fail(int code, std::string text) {
    (void)SendClose(code, "");
    closed = true;
    std::lock_guard g(writeMu);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    return base::Error(std::move(text));
  }
};

void CloseWebSocketForShutdown(WebSocket::Impl* ws) {
  std::unique_lock g(ws->writeMu, std::try_to_lock);
  if (g.owns_lock() && ws->fd >= 0 && !ws->closeSent.load()) {
    // Best effort: a writer stuck on a slow peer must not hold up shutdown.
    {
      std::lock_guard d(ws->deadlineMu);
      ws->writeDeadline = Clock::now();
    }
    (void)ws->WriteFrameLocked(8, std::string_view("\x03\xe9", 2));
  }
  ws->closed = true;
  int fd = ws->readFd;  // still open: the connection closes it only after unregistering
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

base::Result<WebSocket::Message> WebSocket::ReadMessage() {
  Impl& m = *impl_;
  Message msg;
  bool inMessage = false;
  while (true) {
    if (m.closed.load() && m.inPos == m.in.size()) return base::Failf("websocket is closed");
    if (auto s = m.Fill(2); !s) return base::Fail(s.error());
    auto b0 = static_cast<unsigned char>(m.in[m.inPos]);
    auto b1 = static_cast<unsigned char>(m.in[m.inPos + 1]);
    bool fin = b0 & 0x80;
    int opcode = b0 & 0x0F;
    bool masked = b1 & 0x80;
    uint64_t len = b1 & 0x7F;
    size_t hdr = 2;
    if (b0 & 0x70) return base::Fail(m.Fail(1002, "websocket protocol error: reserved bits"));
    if (!masked) return base::Fail(m.Fail(1002, "websocket protocol error: unmasked client frame"));
    if (len == 126) {
      if (auto s = m.Fill(4); !s) return base::Fail(s.error());
      len = (uint64_t(static_cast<unsigned char>(m.in[m.inPos + 2])) << 8) |
            static_cast<unsigned char>(m.in[m.inPos + 3]);
      hdr = 4;
    } else if (len == 127) {
      if (auto s = m.Fill(10); !s) return base::Fail(s.error());
      len = 0;
      for (int i = 0; i < 8; i++) len = (len << 8) | static_cast<unsigned char>(m.in[m.inPos + 2 + i]);
      hdr = 10;
    }
    bool control = opcode >= 8;
    if (control && (len > 125 || !fin)) return base::Fail(m.Fail(1002, "websocket protocol error: control frame"));
    if (!control && msg.Data.size() + len > m.readLimit) return base::Fail(m.Fail(1009, "websocket message too large"));
    if (auto s = m.Fill(hdr + 4 + len); !s) return base::Fail(s.error());
    unsigned char mask[4];
    std::memcpy(mask, m.in.data() + m.inPos + hdr, 4);
    const char* p = m.in.data() + m.inPos + hdr + 4;
    std::string payload(p, len);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    m.inPos += hdr + 4 + len;
    switch (opcode) {
      case 0x8: {  // close
        int code = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                             static_cast<unsigned char>(payload[1])
                                       : 1005;
        m.peerCloseCode = code;
        (void)m.SendClose(code == 1005 ? 1000 : code, "");
        m.closed = true;
        return base::Failf("websocket closed by peer ({})", code);
      }
      case 0x9:  // ping
        if (auto s = m.WriteFrame(0xA, payload); !s) return base::Fail(s.error());
        continue;
      case 0xA:  // pong
        continue;
      case 0x1:
      case 0x2:
        if (inMessage) return base::Fail(m.Fail(1002, "websocket protocol error: interleaved message"));
        inMessage = true;
        msg.Type = opcode == 1 ? MessageType::Text : MessageType::Binary;
        msg.Data = std::move(payload);
        break;
      case 0x0:
        if (!inMessage) return base::Fail(m.Fail(1002, "websocket protocol error: stray continuation"));
        msg.Data += payload;
        break;
      default:
        return base::Fail(m.Fail(1002, "websocket protocol error: unknown opcode"));
    }
    if (fin) {
      if (msg.Type == MessageType::Text && !base::ValidUTF8(msg.Data)) {
        return base::Fail(m.Fail(1007, "websocket text message is not UTF-8"));
      }
      return msg;
    }
  }
}

base::Status WebSocket::WriteText(std::string_view text) { return impl_->WriteFrame(0x1, text); }
base::Status WebSocket::WriteBinary(std::string_view data) { return impl_->WriteFrame(0x2, data); }
base::Status WebSocket::WriteMessage(MessageType type, std::string_view data) {
  return impl_->WriteFrame(type == MessageType::Text ? 0x1 : 0x2, data);
}
base::Status WebSocket::WritePing(std::string_view data) {
  return impl_->WriteFrame(0x9, base::TruncateUTF8(data, 125));
}

void WebSocket::SetWriteDeadline(std::optional<Clock::time_point> t) {
  std::lock_guard g(impl_->deadlineMu);
  impl_->writeDeadline = t;
}
void WebSocket::SetReadDeadline(std::optional<Clock::time_point> t) {
  std::lock_guard g(impl_->deadlineMu);
  impl_->readDeadline = t;
}
void WebSocket::SetReadLimit(size_t n) { impl_->readLimit = n; }

base::Status WebSocket::Close(int code, std::string_view reason) {
  auto s = impl_->SendClose(code, reason);
  impl_->closed = true;
  std::lock_guard g(impl_->writeMu);
  if (impl_->fd >= 0) shutdown(impl_->fd, SHUT_RDWR);
  return s;
}

bool WebSocket::Closed() const { return impl_->closed.load(); }
int WebSocket::CloseCode() const { return impl_->peerCloseCode.load(); }

Handler WebSocketRoute(WebSocketHandler fn) {
  return [fn = std::move(fn)](Ctx& c) {
    Ctx::Impl& m = c.impl();
    if (!c.IsWebSocketUpgrade()) {
      c.Status(426).SendString(std::string(StatusText(426)));
      return;
    }
    std::string key = c.Get("Sec-WebSocket-Key");
    if (key.empty() || !base::EqualFold(c.Method(), "GET")) {
      c.Status(400).SendString("bad websocket handshake");
      return;
    }
    if (!m.hijacker) {
      c.Status(501).SendString("websocket needs a network connection");
      return;
    }
    std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    head += "Sec-WebSocket-Accept: " + WebSocketAccept(base::TrimSpace(key)) + "\r\n";
    std::string proto = c.Get("Sec-WebSocket-Protocol");
    if (!proto.empty()) {
      // Echo the first offered subprotocol: our clients use it to carry a token.
      head += "Sec-WebSocket-Protocol: " + std::string(base::TrimSpace(proto.substr(0, proto.find(',')))) + "\r\n";
    }
    head += "\r\n";
    m.hijacked = true;
    m.status = 101;
    if (!m.hijacker->WriteRaw(head)) return;

    auto impl = std::make_unique<WebSocket::Impl>();
    impl->st = &m.app->state();
    impl->fd = m.hijacker->fd();
    impl->readFd = impl->fd;
    impl->in = m.hijacker->TakeLeftover();
    WebSocket::Impl* raw = impl.get();
    auto ws = std::make_shared<WebSocket>(std::move(impl));
    App::State& st = m.app->state();
    {
      std::lock_guard g(st.mu);
      if (st.shuttingDown) return;
      st.sockets.insert(raw);
    }
    struct Detach {
      App::State& st;
      WebSocket::Impl* raw;
      std::shared_ptr<WebSocket> ws;
      ~Detach() {
        (void)ws->Close(1000, "");
        {
          std::lock_guard g(st.mu);
          st.sockets.erase(raw);
        }
        std::lock_guard g(raw->writeMu);
        raw->fd = -1;
        raw->closed = true;
      }
    } detach{st, raw, ws};
    fn(c, ws);
  };
}

}  // namespace murvo::web
