// The client's own logic: queues, flow control and the end of a connection.
// The sockets and the protocol are the transports' (ws_plain.cpp, ws_tls.cpp).
#include "pkg/wsclient/wsclient.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "pkg/wsclient/transport.hpp"

namespace murvo::wsclient {

// Compared by identity, not by text: Refused puts it at the bottom of its chain, and RefusedStatus
// and the callers look for it there.
const base::Error ErrHandshakeRefused = base::Error::Sentinel("websocket: bad handshake");

namespace detail {

// The cause holds exactly the status line and carries the refusal's identity,
// so RefusedStatus can find it under any wrapping.
base::Error Refused(const std::string& url, int status, std::string_view reason) {
  // Status 401 with reason "Unauthorized" gives "401 Unauthorized"; an empty reason gives "401"
  // with no trailing blank.
  std::string line = std::to_string(status);
  if (!reason.empty()) line += " " + std::string(reason);
  base::Error cause = base::Error::Wrap(std::move(line), ErrHandshakeRefused);
  return base::Wrap(cause, "websocket handshake {}: refused", base::Quote(url));
}

}  // namespace detail

// Walks the chain of causes to the error directly above the sentinel, which is the bare status
// line Refused made, however many wrappers lie above it.
std::string RefusedStatus(const base::Error& err) {
  for (const base::Error* e = &err; e; e = e->Cause()) {
    if (e->Cause() && e->Cause()->SameIdentity(ErrHandshakeRefused)) return e->What();
  }
  return "";
}

base::Result<Address> ParseAddress(const std::string& url) {
  std::string_view u(url);
  Address a;
  if (u.starts_with("ws://")) {
    u.remove_prefix(5);
  } else if (u.starts_with("wss://")) {
    u.remove_prefix(6);
    a.TLS = true;
  } else {
    return base::Failf("not a ws:// or wss:// address: {}", base::Quote(url));
  }
  std::string defaultPort = a.TLS ? "443" : "80";
  auto slash = u.find_first_of("/?");
  std::string_view hostport = u.substr(0, slash);
  if (slash == std::string_view::npos) {
    a.Target = "/";
  } else {
    a.Target = std::string(u.substr(slash));
    if (a.Target.starts_with('?')) a.Target = "/" + a.Target;
  }
  // Only the host part is searched, so an "@" in the path or query is accepted.
  if (hostport.find('@') != std::string_view::npos) return base::Failf("user info in {}", base::Quote(url));
  if (hostport.starts_with('[')) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return base::Failf("bad host in {}", base::Quote(url));
    // The brackets are dropped and the colons inside them belong to the address; a port is looked
    // for only after the "]".
    a.Host = std::string(hostport.substr(1, close - 1));
    auto rest = hostport.substr(close + 1);
    a.Port = rest.starts_with(':') ? std::string(rest.substr(1)) : defaultPort;
  } else {
    auto colon = hostport.rfind(':');
    a.Host = std::string(hostport.substr(0, colon));
    a.Port = colon == std::string_view::npos ? defaultPort : std::string(hostport.substr(colon + 1));
  }
  if (a.Host.empty()) return base::Failf("no host in {}", base::Quote(url));
  if (a.Port.empty()) a.Port = defaultPort;
  return a;
}

// State shared by the client's callers and the transport's thread. Handlers hold a shared_ptr to
// it, so it outlives the Client while work is pending. The mutex guards queued, in, inBytes,
// readPaused and ended.
struct Client::Impl : std::enable_shared_from_this<Impl> {
  std::unique_ptr<detail::Transport> t;
  Options opts;
  MessageFunc on_message;
  CloseFunc on_close;
  std::thread thread;

  // The transport's thread only.
  std::deque<Message> out;
  bool writing = false;
  bool closing = false;  // the closing handshake is under way

  std::mutex mu;
  std::condition_variable cv;
  size_t queued = 0;       // bytes in out and in the write under way
  std::deque<Message> in;  // pull mode: received, not yet taken
  size_t inBytes = 0;
  bool readPaused = false;
  std::optional<base::Error> ended;
  std::atomic<bool> closed{false};

  // The transport's thread: the first end wins; the socket closes and the
  // thread winds down once nothing is pending.
  void Finish(const base::Error& why) {
    if (closed.exchange(true)) return;
    {
      // Set under the lock before the notify, so a waiter in Receive or Write can't miss the end.
      // The close callback comes last and outside the lock, so it may call Send, which by then
      // gets the error.
      std::lock_guard g(mu);
      ended = why;
    }
    cv.notify_all();
    t->Abort();
    t->Done();
    if (on_close) on_close(why);
  }

  void Read() {
    t->Read([self = shared_from_this()](base::Result<Message> m) {
      if (!m) return self->Finish(m.error());
      if (self->on_message) {
        // The next read starts only after the callback returns, which keeps messages in order and
        // lets a slow callback hold back reading.
        self->on_message(std::move(m->Data));
        return self->Read();
      }
      bool more;
      {
        std::lock_guard g(self->mu);
        self->inBytes += m->Data.size();
        self->in.push_back(std::move(*m));
        // Tested after the message is added, so the last one may overshoot the limit. With
        // ReadAhead 131072 and messages of 65536 bytes, the second makes 131072 and reading
        // pauses.
        more = self->inBytes < self->opts.ReadAhead;
        self->readPaused = !more;
      }
      self->cv.notify_all();
      if (more) self->Read();
    });
  }

  void WriteNext() {
    // One write at a time. The message stays at the front of out until its write completes: its
    // data is passed by reference, which push_back on a deque leaves valid, and the handler still
    // needs its size.
    if (writing || out.empty() || closed) return;
    writing = true;
    t->Write(out.front().Type, out.front().Data, [self = shared_from_this()](base::Status st) {
      self->writing = false;
      {
        std::lock_guard g(self->mu);
        self->queued -= self->out.front().Data.size();
      }
      self->out.pop_front();
      self->cv.notify_all();
      if (!st) return self->Finish(st.error());
      self->WriteNext();
    });
  }

  base::Status Queue(MessageType type, std::string data) {
    {
      std::lock_guard g(mu);
      if (ended) return base::Fail(base::Wrap(*ended, "websocket closed"));
      // Counted before the post, so Write also sees bytes that have not reached out yet.
      queued += data.size();
    }
    t->Post([self = shared_from_this(), m = Message{type, std::move(data)}]() mutable {
      // The connection may end between the check above and this point; the message is then dropped
      // and its bytes given back. Ok from Queue therefore means accepted, not sent.
      if (self->closed) {
        std::lock_guard g(self->mu);
        self->queued -= m.Data.size();
        return;
      }
      self->out.push_back(std::move(m));
      self->WriteNext();
    });
    return base::Ok();
  }
};

base::Result<std::unique_ptr<Client>> Client::Dial(const base::Context& ctx, const std::string& url,
                                                   MessageFunc on_message, CloseFunc on_close, Options opts) {
  auto addr = ParseAddress(url);
  if (!addr) return base::Fail(addr.error());
  auto t = addr->TLS ? detail::DialTLS(ctx, url, *addr, opts) : detail::DialPlain(ctx, url, *addr, opts);
  if (!t) return base::Fail(t.error());
  auto impl = std::make_shared<Impl>();
  impl->t = std::move(*t);
  impl->opts = std::move(opts);
  impl->on_message = std::move(on_message);
  impl->on_close = std::move(on_close);
  // Posted so that the first read runs on the transport's thread, after the callbacks are set.
  // Messages may reach on_message before Dial returns.
  impl->t->Post([impl] { impl->Read(); });
  impl->thread = std::thread([impl] { impl->t->Run(); });
  return std::unique_ptr<Client>(new Client(impl));
}

Client::~Client() {
  Close();
  if (impl_->thread.joinable()) {
    // A thread can't join itself, so on the client's own thread it is detached; the shared_ptr its
    // function holds keeps the state alive until Run returns.
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();
    } else {
      impl_->thread.join();
    }
  }
}

base::Status Client::Send(std::string text) { return impl_->Queue(MessageType::Text, std::move(text)); }

base::Status Client::SendBinary(std::string data) { return impl_->Queue(MessageType::Binary, std::move(data)); }

base::Status Client::Write(MessageType type, std::string_view data) {
  bool room;
  {
    std::unique_lock l(impl_->mu);
    // The new message's size is not part of the test, so one larger than WriteBehind still passes
    // once the queue is low enough. An ended connection also stops the wait, and Queue then
    // reports it. On the client's own thread this would block the very thread that drains the
    // queue.
    room = impl_->cv.wait_for(l, impl_->opts.WriteTimeout,
                              [&] { return impl_->ended || impl_->queued <= impl_->opts.WriteBehind; });
  }
  if (!room) {
    // The peer has taken nothing for the whole wait: end the connection
    // rather than hold the writer (and its memory) without bound.
    impl_->t->Post([impl = impl_] { impl->Finish(base::Errorf("websocket write timed out")); });
    return base::Failf("websocket write timed out");
  }
  return impl_->Queue(type, std::string(data));
}

base::Result<Message> Client::Receive() {
  std::unique_lock l(impl_->mu);
  impl_->cv.wait(l, [&] { return !impl_->in.empty() || impl_->ended; });
  // Messages already received are handed out first; the end's error comes only when none are left.
  if (impl_->in.empty()) return base::Fail(*impl_->ended);
  Message m = std::move(impl_->in.front());
  impl_->in.pop_front();
  impl_->inBytes -= m.Data.size();
  // Clearing readPaused under the lock lets just one taker restart reading, and the post starts it
  // on the transport's thread. With a limit of 131072, taking one of two 65536-byte messages is
  // enough.
  if (impl_->readPaused && impl_->inBytes < impl_->opts.ReadAhead && !impl_->ended) {
    impl_->readPaused = false;
    impl_->t->Post([impl = impl_] {
      if (!impl->closed) impl->Read();
    });
  }
  return m;
}

void Client::Close() {
  impl_->t->Post([impl = impl_] {
    // A repeated call does nothing, whether the closing handshake is still running or the end has
    // come.
    if (impl->closed || impl->closing) return;
    if (!impl->t->IsOpen()) return impl->Finish(base::Errorf("websocket closed"));
    impl->closing = true;
    impl->t->Close([impl] { impl->Finish(base::Errorf("websocket closed")); });
  });
}

void Client::Abort() {
  impl_->t->Post([impl = impl_] { impl->Finish(base::Errorf("websocket closed")); });
}

// Set as the first step of Finish, so it can be true shortly before the close callback has run.
bool Client::Closed() const { return impl_->closed; }

}  // namespace murvo::wsclient
