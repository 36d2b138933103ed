// Server-side websockets (RFC 6455) on a connection taken over from the HTTP
// server. The framing is ours, over the connection's asynchronous channel:
// frames are read and parsed as bytes arrive, and writes from any thread go
// into a bounded queue that the connection's strand drains, each frame under
// the write timeout. Nothing here waits for a socket.
#include <openssl/sha.h>

#include <condition_variable>
#include <cstring>
#include <deque>

#include "pkg/base/base64.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/text.hpp"
#include "pkg/web/internal.hpp"

namespace murvo::web {

namespace {

constexpr const char* kWebSocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// How long a closing connection waits for the peer's close frame.
constexpr std::chrono::seconds kCloseWait{2};

// Close codes a peer may put in a close frame: the defined ones of the
// protocol (1004-1006 and 1015 are reserved for reports, never sent) and the
// ranges for libraries and applications.
bool SendableCloseCode(int code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

std::string FrameHeader(int opcode, size_t n) {
  std::string h;
  h.push_back(static_cast<char>(0x80 | opcode));
  if (n < 126) {
    h.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    h.push_back(126);
    h.push_back(static_cast<char>((n >> 8) & 0xFF));
    h.push_back(static_cast<char>(n & 0xFF));
  } else {
    h.push_back(127);
    for (int i = 7; i >= 0; i--) h.push_back(static_cast<char>((uint64_t(n) >> (8 * i)) & 0xFF));
  }
  return h;
}

}  // namespace

std::string WebSocketAccept(std::string_view key) {
  std::string s(key);
  s += kWebSocketGUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  std::shared_ptr<detail::Channel> ch;

  // --- writing: any thread queues, the strand writes
  struct Out {
    std::string header;
    std::shared_ptr<const std::string> payload;
    bool close = false;  // our close frame
  };
  mutable std::mutex mu;
  std::condition_variable drained;  // the queue shrank, or the connection closed
  std::deque<Out> queue;
  size_t queuedBytes = 0;
  bool writing = false;
  bool closed = false;     // no more writes accepted
  bool closeQueued = false;
  bool ended = false;      // the socket is closed and OnClose ran (or runs)
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(10)};
  size_t queueLimit = 1024;
  size_t queueByteLimit = 16 << 20;
  std::vector<Out> inFlight;  // strand only
  std::atomic<int> peerCloseCode{0};
  // When the peer last sent anything (steady clock, nanoseconds).
  std::atomic<int64_t> heard{std::chrono::steady_clock::now().time_since_epoch().count()};

  // --- reading: strand only
  size_t readLimit = 1 << 20;
  std::string in;  // bytes read, not yet parsed
  size_t inPos = 0;
  char buf[16384];
  bool inMessage = false;
  bool discarding = false;  // after a protocol failure: input is dropped
  Message msg;
  WebSocketCallbacks cb;

  base::Status Queue(int opcode, std::shared_ptr<const std::string> payload) {
    std::unique_lock g(mu);
    if (closed) return base::Fail(base::Error("websocket is closed"));
    if (opcode != 8 && (queue.size() >= queueLimit || queuedBytes + payload->size() > queueByteLimit)) {
      closed = true;
      Post([self = shared_from_this()] { self->End(); });
      return base::Fail(base::Error("websocket send queue is full"));
    }
    if (opcode == 8) {
      closed = true;
      closeQueued = true;
    }
    if (!writing && opcode != 8 && queue.empty() && ch->WritesAnywhere()) {
      // Nothing waits before it: the caller's thread writes it now, so that
      // a frame for an idle connection never queues behind other
      // connections' work on the I/O thread (one event fanned out to
      // thousands of sockets).
      writing = true;
      Out o{FrameHeader(opcode, payload->size()), std::move(payload)};
      g.unlock();
      WriteNow(std::move(o));
      return base::Ok();
    }
    queuedBytes += payload->size();
    queue.push_back(Out{FrameHeader(opcode, payload->size()), std::move(payload), opcode == 8});
    if (!writing) {
      writing = true;
      Post([self = shared_from_this()] { self->WriteNext(); });
    }
    return base::Ok();
  }

  // Any thread, owning the writing: what the socket takes of o now; the
  // rest goes first into the queue, for the strand.
  void WriteNow(Out o) {
    std::vector<std::string_view> pieces{o.header};
    if (!o.payload->empty()) pieces.emplace_back(*o.payload);
    const size_t total = o.header.size() + o.payload->size();
    ssize_t n = ch->TryWriteAnywhere(pieces);
    std::unique_lock g(mu);
    if (n < 0) {
      closed = true;
      g.unlock();
      drained.notify_all();
      Post([self = shared_from_this()] { self->End(); });
      return;
    }
    if (static_cast<size_t>(n) < total) {
      // The part not written, copied once: the socket is full, which is rare.
      std::string rest;
      rest.reserve(total - static_cast<size_t>(n));
      size_t skip = static_cast<size_t>(n);
      for (auto p : pieces) {
        if (skip >= p.size()) {
          skip -= p.size();
          continue;
        }
        rest.append(p.substr(skip));
        skip = 0;
      }
      static const auto kEmpty = std::make_shared<const std::string>();
      queue.push_front(Out{std::move(rest), kEmpty});
    }
    if (queue.empty()) {
      writing = false;
      return;
    }
    Post([self = shared_from_this()] { self->WriteNext(); });
  }

  void Post(std::function<void()> fn) { ch->Post(std::move(fn)); }

  // Queues a data frame once the queue is below half its limits, waiting for
  // the strand to drain it; off the strand only.
  base::Status QueueWaiting(int opcode, std::shared_ptr<const std::string> payload) {
    {
      std::unique_lock g(mu);
      drained.wait(g, [&] {
        return closed || (queue.size() < std::max<size_t>(queueLimit / 2, 1) &&
                          (queuedBytes == 0 || queuedBytes + payload->size() <= queueByteLimit / 2));
      });
      if (closed) return base::Fail(base::Error("websocket is closed"));
    }
    return Queue(opcode, std::move(payload));
  }

  // Ends the connection without a close frame.
  void Abort() {
    {
      std::lock_guard g(mu);
      closed = true;
    }
    drained.notify_all();
    Post([self = shared_from_this()] { self->End(); });
  }

  // Strand: writes what is queued, up to 64 frames at a time. What the
  // socket takes at once goes out here; only a socket that is full waits,
  // asynchronously and under the write timeout.
  void WriteNext() {
    while (true) {
      std::vector<std::string_view> pieces;
      bool sendsClose = false;
      {
        std::lock_guard g(mu);
        if (ended || queue.empty()) {
          writing = false;
          return;
        }
        inFlight.clear();
        while (!queue.empty() && inFlight.size() < 64) {
          queuedBytes -= queue.front().payload->size();
          if (queue.front().close) sendsClose = true;
          inFlight.push_back(std::move(queue.front()));
          queue.pop_front();
        }
      }
      drained.notify_all();
      pieces.reserve(inFlight.size() * 2);
      size_t total = 0;
      for (auto& o : inFlight) {
        pieces.emplace_back(o.header);
        if (!o.payload->empty()) pieces.emplace_back(*o.payload);
        total += o.header.size() + o.payload->size();
      }
      ssize_t n = ch->TryWrite(pieces);
      if (n < 0) {
        inFlight.clear();
        return End();
      }
      if (static_cast<size_t>(n) == total) {
        inFlight.clear();
        if (!Written(sendsClose)) return;
        continue;
      }
      // The rest waits for the socket.
      size_t skip = static_cast<size_t>(n);
      while (!pieces.empty() && skip >= pieces.front().size()) {
        skip -= pieces.front().size();
        pieces.erase(pieces.begin());
      }
      if (!pieces.empty()) pieces.front().remove_prefix(skip);
      std::chrono::milliseconds timeout;
      {
        std::lock_guard g(mu);
        timeout = writeTimeout;
      }
      ch->Write(std::move(pieces), timeout, [self = shared_from_this(), sendsClose](bool ok) {
        self->inFlight.clear();
        if (!ok) return self->End();
        if (self->Written(sendsClose)) self->WriteNext();
      });
      return;
    }
  }

  // Strand: a batch is out. False when writing ends here (our close frame).
  bool Written(bool sendsClose) {
    if (!sendsClose) return true;
    {
      std::lock_guard g(mu);
      writing = false;
    }
    // Our close answered the peer's: done. Otherwise no more data from
    // us, and a little while for the peer's close (reading goes on).
    if (peerCloseCode.load() != 0) {
      End();
      return false;
    }
    ch->ShutdownSend();
    ch->After(kCloseWait, [self = shared_from_this()] { self->End(); });
    return false;
  }

  base::Status SendClose(int code, std::string_view reason) {
    std::string payload;
    if (code > 0) {
      payload.push_back(static_cast<char>((code >> 8) & 0xFF));
      payload.push_back(static_cast<char>(code & 0xFF));
      payload.append(base::TruncateUTF8(reason, 123));
    }
    return Queue(8, std::make_shared<const std::string>(std::move(payload)));
  }

  // Strand: the end of the connection, once.
  void End() {
    {
      std::lock_guard g(mu);
      if (ended) return;
      ended = true;
      closed = true;
      queue.clear();
      queuedBytes = 0;
    }
    drained.notify_all();
    ch->Close();
    auto onClose = std::move(cb.OnClose);
    cb = {};  // the callbacks may hold this socket: let go of them
    int code = peerCloseCode.load();
    if (onClose) onClose(code == 0 ? 1006 : code);
  }

  // Strand: a protocol failure. A close frame with code; what the peer sends
  // after it is read and dropped until it closes (so that it sees our close
  // rather than a reset), for a short while at most.
  bool Fail(int code) {
    discarding = true;
    in.clear();
    inPos = 0;
    if (!SendClose(code, "")) End();
    return true;
  }

  void Start(WebSocketCallbacks callbacks) {
    bool endedEarly;
    {
      std::lock_guard g(mu);
      endedEarly = ended;
    }
    if (endedEarly) {
      // The socket ended while the handler still ran (a write failed, or its
      // writes overflowed the queue): End found no callbacks to call then,
      // and the handler must still hear of the end to let go of what it
      // registered.
      int code = peerCloseCode.load();
      if (callbacks.OnClose) callbacks.OnClose(code == 0 ? 1006 : code);
      return;
    }
    cb = std::move(callbacks);
    ch->OnShutdown([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        {
          std::lock_guard g(self->mu);
          self->writeTimeout = std::min(self->writeTimeout, std::chrono::milliseconds(1000));
        }
        if (!self->SendClose(1001, "")) self->End();
      }
    });
    if (!Parse()) return;
    Read();
  }

  void Read() {
    ch->ReadSome(buf, sizeof buf, [self = shared_from_this()](size_t n) {
      if (n == 0) return self->End();
      self->heard = std::chrono::steady_clock::now().time_since_epoch().count();
      self->in.append(self->buf, n);
      if (self->Parse()) self->Read();
    });
  }

  // Strand: handles every whole frame in the buffer. False once nothing
  // more is to be read.
  bool Parse() {
    bool closing;
    {
      std::lock_guard g(mu);
      if (ended) return false;
      closing = closeQueued;
    }
    if (discarding) {
      in.clear();
      inPos = 0;
      return true;
    }
    while (true) {
      size_t avail = in.size() - inPos;
      if (avail < 2) break;
      const auto* p = reinterpret_cast<const unsigned char*>(in.data() + inPos);
      bool fin = p[0] & 0x80;
      int opcode = p[0] & 0x0F;
      bool masked = p[1] & 0x80;
      uint64_t len = p[1] & 0x7F;
      size_t hdr = 2;
      if (len == 126) {
        if (avail < 4) break;
        len = (uint64_t(p[2]) << 8) | p[3];
        hdr = 4;
      } else if (len == 127) {
        if (avail < 10) break;
        len = 0;
        for (int i = 0; i < 8; i++) len = (len << 8) | p[2 + i];
        hdr = 10;
      }
      if (p[0] & 0x70) return Fail(1002);
      if (!masked) return Fail(1002);
      bool control = opcode >= 8;
      if (control && (len > 125 || !fin)) return Fail(1002);
      // Checked before the payload arrives and without sums that could wrap:
      // a 64-bit length near its maximum is simply too large.
      if (!control && (len > readLimit || msg.Data.size() > readLimit - len)) return Fail(1009);
      if (avail - hdr < 4 + len) break;  // len <= readLimit here, so nothing wraps
      unsigned char mask[4];
      std::memcpy(mask, p + hdr, 4);
      std::string payload(reinterpret_cast<const char*>(p + hdr + 4), static_cast<size_t>(len));
      for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      inPos += hdr + 4 + static_cast<size_t>(len);
      switch (opcode) {
        case 0x8: {
          // A close payload is empty or starts with a two-byte code.
          if (payload.size() == 1) return Fail(1002);
          int code = payload.size() >= 2
                         ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                         : 1005;
          // A code no endpoint may send (below 1000, the reserved ones, the
          // unassigned ranges) is a protocol error, never echoed back.
          if (payload.size() >= 2 && !SendableCloseCode(code)) return Fail(1002);
          peerCloseCode = code;
          // The answer to our own close ends it; else we answer, and the
          // end follows once our close is written.
          if (closing || !SendClose(code == 1005 ? 1000 : code, "")) End();
          return false;
        }
        case 0x9:
          if (!closing) (void)Queue(0xA, std::make_shared<const std::string>(std::move(payload)));
          continue;
        case 0xA:
          continue;
        case 0x1:
        case 0x2:
          if (inMessage) return Fail(1002);
          inMessage = true;
          msg.Type = opcode == 1 ? MessageType::Text : MessageType::Binary;
          msg.Data = std::move(payload);
          break;
        case 0x0:
          if (!inMessage) return Fail(1002);
          msg.Data += payload;
          break;
        default:
          return Fail(1002);
      }
      if (fin) {
        inMessage = false;
        if (msg.Type == MessageType::Text && !base::ValidUTF8(msg.Data)) return Fail(1007);
        Message whole = std::move(msg);
        msg = {};
        // Once we are closing, the peer's messages are no longer delivered.
        if (!closing && cb.OnMessage) cb.OnMessage(std::move(whole));
      }
    }
    if (inPos > 0) {
      in.erase(0, inPos);
      inPos = 0;
    }
    return true;
  }
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

base::Status WebSocket::WriteText(std::string_view text) {
  return impl_->Queue(0x1, std::make_shared<const std::string>(text));
}
base::Status WebSocket::WriteBinary(std::string_view data) {
  return impl_->Queue(0x2, std::make_shared<const std::string>(data));
}
base::Status WebSocket::WriteMessage(MessageType type, std::string_view data) {
  return impl_->Queue(type == MessageType::Text ? 0x1 : 0x2, std::make_shared<const std::string>(data));
}
base::Status WebSocket::WriteShared(std::shared_ptr<const std::string> text) {
  if (!text) return base::Fail(base::Error("websocket: no message"));
  return impl_->Queue(0x1, std::move(text));
}
base::Status WebSocket::WriteWaiting(MessageType type, std::string_view data) {
  return impl_->QueueWaiting(type == MessageType::Text ? 0x1 : 0x2, std::make_shared<const std::string>(data));
}
void WebSocket::Abort() { impl_->Abort(); }
base::Status WebSocket::WritePing(std::string_view data) {
  return impl_->Queue(0x9, std::make_shared<const std::string>(base::TruncateUTF8(data, 125)));
}

void WebSocket::SetWriteTimeout(std::chrono::milliseconds d) {
  std::lock_guard g(impl_->mu);
  impl_->writeTimeout = d;
}
void WebSocket::SetQueueLimit(size_t messages, size_t bytes) {
  std::lock_guard g(impl_->mu);
  impl_->queueLimit = std::max<size_t>(messages, 1);
  impl_->queueByteLimit = bytes;
}
void WebSocket::SetReadLimit(size_t n) {
  impl_->Post([impl = impl_, n] { impl->readLimit = n; });
}

base::Status WebSocket::Close(int code, std::string_view reason) {
  auto s = impl_->SendClose(code, reason);
  if (!s) {
    std::lock_guard g(impl_->mu);
    if (impl_->closeQueued || impl_->ended) return base::Ok();  // already closing
  }
  return s;
}

bool WebSocket::Closed() const {
  std::lock_guard g(impl_->mu);
  return impl_->closed;
}
int WebSocket::CloseCode() const { return impl_->peerCloseCode.load(); }
std::chrono::steady_clock::time_point WebSocket::LastHeard() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(impl_->heard.load()));
}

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

    auto impl = std::make_shared<WebSocket::Impl>();
    impl->in = m.hijacker->TakeLeftover();
    auto ws = std::make_shared<WebSocket>(impl);
    auto callbacks = std::make_shared<WebSocketCallbacks>();
    impl->ch = m.hijacker->TakeOver([impl, callbacks] { impl->Start(std::move(*callbacks)); });
    *callbacks = fn(c, ws);
  };
}

}  // namespace murvo::web
