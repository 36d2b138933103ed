#include "internal/handlers/events.hpp"

#include <charconv>
#include <fmt/format.h>

#include "pkg/base/text.hpp"
#include "pkg/base/time.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {
namespace {

constexpr int kDefaultLimit = 50;
constexpr int kMaxLimit = 200;

class WebSocketConn final : public events::Conn {
 public:
  explicit WebSocketConn(std::shared_ptr<web::WebSocket> ws) : ws_(std::move(ws)) {}

  bool Send(const std::shared_ptr<const std::string>& text) override { return ws_->WriteShared(text).has_value(); }

  void Close() override { (void)ws_->Close(1008, "subscriber not keeping up"); }

 private:
  std::shared_ptr<web::WebSocket> ws_;
};

// A subscriber the hub counts from the moment the guard admits the stream,
// before the upgrade is answered: an event published while the handshake goes
// out (or before the socket's handler runs) is kept here, within the hub's
// queue limit, and written first once the socket is there. Without it such an
// event reached no one, though the client already saw its stream open.
class PendingConn final : public events::Conn {
 public:
  explicit PendingConn(size_t limit) : limit_(limit) {}

  bool Send(const std::shared_ptr<const std::string>& text) override {
    // Under the lock: nothing overtakes what is held while it is written.
    std::lock_guard g(mu_);
    if (ws_) return ws_->WriteShared(text).has_value();
    if (closed_ || held_.size() >= limit_ || heldBytes_ + text->size() > kHeldBytes) return false;
    heldBytes_ += text->size();
    held_.push_back(text);
    return true;
  }

  void Close() override {
    std::shared_ptr<web::WebSocket> ws;
    {
      std::lock_guard g(mu_);
      closed_ = true;
      ws = ws_;
    }
    if (ws) (void)ws->Close(1008, "subscriber not keeping up");
  }

  // Hands what was held to the socket, then sends straight on. False when the
  // hub dropped the subscriber meanwhile, or the socket took too little.
  bool Attach(std::shared_ptr<web::WebSocket> ws) {
    std::lock_guard g(mu_);
    if (closed_) return false;
    for (const auto& t : held_) {
      if (!ws->WriteShared(t)) return false;
    }
    held_.clear();
    heldBytes_ = 0;
    ws_ = std::move(ws);
    return true;
  }

 private:
  // What the socket's own queue takes at most (its byte bound), so that
  // handing the held messages over never overflows it.
  static constexpr size_t kHeldBytes = 16 << 20;
  std::mutex mu_;
  const size_t limit_;
  std::vector<std::shared_ptr<const std::string>> held_;
  size_t heldBytes_ = 0;
  std::shared_ptr<web::WebSocket> ws_;
  bool closed_ = false;
};

// The limit as the route reads it: a decimal integer in 1..200, else 50.
int ReadLimit(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return kDefaultLimit;
  if (v < 1 || v > kMaxLimit) return kDefaultLimit;
  return v;
}

}  // namespace

EventsHandler::EventsHandler(events::HubPtr hub, logger::LoggerPtr log, EventsOptions opts)
    : hub_(std::move(hub)), log_(log ? std::move(log) : logger::Discard()), opts_(opts) {}

EventsHandler::~EventsHandler() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (pinger_.joinable()) pinger_.join();
}

// The hub's subscription made by the guard, from there to the socket's
// handler; a request that ends without one (a handshake refused or not
// written) takes it back from the hub.
struct EventsHandler::Admitted {
  events::HubPtr hub;
  std::string org;
  std::shared_ptr<PendingConn> conn;
  std::atomic<bool> taken{false};
  ~Admitted() {
    if (!taken.load()) hub->RemoveConnection(org, conn);
  }
};

// One person's claim on an event socket, from the guard's check to the
// socket's end (or the request's, when the upgrade never happened).
struct EventsHandler::Slot {
  EventsHandler* h;
  std::string key;
  std::atomic<bool> held{true};
  Slot(EventsHandler* handler, std::string k) : h(handler), key(std::move(k)) {}
  ~Slot() { Release(); }
  void Release() {
    if (!held.exchange(false)) return;
    std::lock_guard g(h->mu_);
    if (auto it = h->perPerson_.find(key); it != h->perPerson_.end() && --it->second == 0) h->perPerson_.erase(it);
  }
};

size_t EventsHandler::OpenSockets() {
  std::lock_guard g(mu_);
  return sockets_.size();
}

void EventsHandler::pingLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    cv_.wait_for(lock, opts_.PingEvery, [&] { return stopping_; });
    if (stopping_) break;
    std::vector<std::shared_ptr<web::WebSocket>> all(sockets_.begin(), sockets_.end());
    lock.unlock();
    auto silentSince = std::chrono::steady_clock::now() - 2 * opts_.PingEvery;
    for (const auto& ws : all) {
      // A peer that answered no ping for two rounds is gone without a word.
      if (ws->LastHeard() < silentSince) {
        (void)ws->Close(1001, "no answer to pings");
      } else {
        (void)ws->WritePing();
      }
    }
    lock.lock();
  }
}

void EventsHandler::Recent(web::Ctx& c) {
  const events::HubPtr& hub = hub_;
  std::string org = middleware::GetActiveOrgID(c);
  if (org.empty()) {
    c.Status(401).JSON({{"error", "unauthorized"}});
    return;
  }
  std::string before_text = c.Query("before");
  std::string limit_text = c.Query("limit");
  if (before_text.empty() && limit_text.empty()) {
    c.JSON({{"events", events::ToJSON(hub ? hub->Recent(org) : std::vector<events::Event>{})}});
    return;
  }
  base::Time before;
  if (!before_text.empty()) {
    auto t = base::ParseRFC3339(before_text);
    if (!t) {
      c.Status(400).JSON({{"error", "before must be an RFC 3339 time"}});
      return;
    }
    before = *t;
  }
  int limit = ReadLimit(limit_text);
  std::vector<events::Event> list;
  if (hub) {
    auto got = hub->History(org, before, limit);
    if (!got) {
      log_->Warn("activity history not read", {{"error", got.error()}});
      c.Status(500).JSON({{"error", "could not read activity"}});
      return;
    }
    list = std::move(*got);
  }
  bool has_more = list.size() == static_cast<size_t>(limit);
  c.JSON({{"events", events::ToJSON(list)}, {"has_more", has_more}});
}

void EventsHandler::Guard(web::Ctx& c) {
  if (base::HasSuffix(c.Path(), "/events/recent")) {
    c.Next();
    return;
  }
  if (!c.IsWebSocketUpgrade()) {
    c.Status(426).SendString(std::string(web::StatusText(426)));
    return;
  }
  std::string org = middleware::GetActiveOrgID(c);
  if (org.empty()) {
    c.Status(401).JSON({{"error", "unauthorized"}});
    return;
  }
  std::string asked = c.Query("org_id");
  if (!asked.empty() && asked != org) {
    c.Status(403).JSON({{"error", "org mismatch"}});
    return;
  }
  // One person holds a bounded number of event streams (a browser needs one
  // or two); the count is taken here, before the upgrade.
  std::string key = org + '\0' + middleware::GetUserID(c);
  {
    std::lock_guard g(mu_);
    size_t& n = perPerson_[key];
    if (n >= opts_.MaxPerPerson) {
      if (n == 0) perPerson_.erase(key);
      c.Status(429).JSON({{"error", fmt::format("too many open event streams; close some of the {} open", n)}});
      return;
    }
    n++;
  }
  c.Locals("event_slot", std::make_shared<Slot>(this, key));
  c.Locals("event_org", org);
  if (hub_) {
    auto admitted = std::make_shared<Admitted>();
    admitted->hub = hub_;
    admitted->org = org;
    admitted->conn = std::make_shared<PendingConn>(hub_->Options().QueueLimit);
    hub_->AddConnection(org, admitted->conn);
    c.Locals("event_conn", std::move(admitted));
  }
  c.Next();
}

events::ConnPtr SocketConn(std::shared_ptr<web::WebSocket> ws, const events::HubOptions& opts) {
  ws->SetQueueLimit(opts.QueueLimit);
  ws->SetWriteTimeout(opts.WriteTimeout);
  return std::make_shared<WebSocketConn>(std::move(ws));
}

web::WebSocketCallbacks EventsHandler::Stream(web::Ctx& c, std::shared_ptr<web::WebSocket> ws) {
  std::string org = c.LocalString("event_org");
  if (org.empty()) {
    (void)ws->Close();
    return {};
  }
  std::shared_ptr<Slot> slot;
  if (const auto* s = c.LocalAs<std::shared_ptr<Slot>>("event_slot")) slot = *s;
  {
    std::lock_guard g(mu_);
    sockets_.insert(ws);
    if (!pinger_.joinable() && opts_.PingEvery.count() > 0) pinger_ = std::thread([this] { pingLoop(); });
  }
  auto forget = [this, slot, ws] {
    if (slot) slot->Release();
    std::lock_guard g(mu_);
    sockets_.erase(ws);
  };
  if (!hub_) return {.OnMessage = [](web::WebSocket::Message) {}, .OnClose = [forget](int) { forget(); }};
  std::shared_ptr<Admitted> admitted;
  if (const auto* a = c.LocalAs<std::shared_ptr<Admitted>>("event_conn")) admitted = *a;
  events::ConnPtr conn;
  if (admitted && !admitted->taken.exchange(true)) {
    ws->SetQueueLimit(hub_->Options().QueueLimit);
    ws->SetWriteTimeout(hub_->Options().WriteTimeout);
    conn = admitted->conn;
    if (!admitted->conn->Attach(ws)) {
      // Dropped while the handshake went out, as a subscriber too far behind.
      hub_->RemoveConnection(org, conn);
      (void)ws->Close(1008, "subscriber not keeping up");
    }
  } else {
    conn = SocketConn(ws, hub_->Options());
    hub_->AddConnection(org, conn);
  }
  return {
      // Whatever the client sends is ignored.
      .OnMessage = [](web::WebSocket::Message) {},
      // However the socket ends, the hub forgets it, and its person's count drops.
      .OnClose = [hub = hub_, org, conn, forget](int) {
        hub->RemoveConnection(org, conn);
        forget();
      },
  };
}

void EventsHandler::RegisterRoutes(web::Router& r) {
  r.Get("/events/recent", [this](web::Ctx& c) { Recent(c); });
  r.Use("/events", [this](web::Ctx& c) { Guard(c); });
  r.Get("/events", web::WebSocketRoute([this](web::Ctx& c, std::shared_ptr<web::WebSocket> ws) {
                       return Stream(c, std::move(ws));
                     }));
}

}  // namespace murvo::handlers
