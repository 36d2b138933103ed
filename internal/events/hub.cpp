#include "internal/events/hub.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "pkg/base/random.hpp"

namespace murvo::events {

namespace {

std::string Dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

std::string EventJSON(const Event& e) {
  std::string out = "{\"id\":";
  out += Dump(e.ID);
  out += ",\"type\":";
  out += Dump(e.Type);
  out += ",\"org_id\":";
  out += Dump(e.OrgID);
  out += ",\"ts\":";
  out += Dump(base::FormatRFC3339Nano(e.TS));
  out += ",\"payload\":";
  out += e.Payload.empty() ? "null" : e.Payload;
  out += "}";
  return out;
}

nlohmann::json ToJSON(const Event& e) {
  nlohmann::json payload = e.Payload.empty() ? nlohmann::json() : nlohmann::json::parse(e.Payload, nullptr, false);
  if (payload.is_discarded()) payload = nullptr;
  return {{"id", e.ID}, {"type", e.Type}, {"org_id", e.OrgID}, {"ts", base::FormatRFC3339Nano(e.TS)},
          {"payload", std::move(payload)}};
}

nlohmann::json ToJSON(const std::vector<Event>& list) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& e : list) arr.push_back(ToJSON(e));
  return arr;
}

// One organisation's subscribers. The list is copied on change, so a publish
// takes it with one reference and fans out without the hub's lock.
using SubscriberList = std::vector<ConnPtr>;

struct Hub::State {
  logger::LoggerPtr log;
  HubOptions opts;

  mutable std::shared_mutex mu;  // over connections and recent
  std::map<std::string, std::shared_ptr<const SubscriberList>, std::less<>> connections;
  std::map<std::string, std::deque<Event>, std::less<>> recent;

  Hook hook;
  std::shared_ptr<Store> store;

  // The fan-out: one message and the subscribers it goes to. Each
  // organisation's deliveries are made in order: a delivery starts once the
  // one before it has reached every subscriber. A delivery is handed out in
  // chunks of subscribers, and a few threads take the ready chunks of every
  // organisation in turn, so a large delivery is made by several threads at
  // once while a small organisation's event waits for one chunk at most,
  // never for a whole delivery to thousands. The threads write to each
  // websocket themselves when it has nothing queued, so no I/O thread
  // writes thousands of frames ahead of another organisation's one.
  static constexpr size_t kChunk = 64;
  struct Delivery {
    std::shared_ptr<const std::string> msg;
    std::shared_ptr<const SubscriberList> to;
    size_t claimed = 0;  // subscribers handed out to threads
    size_t active = 0;   // chunks being delivered
  };
  struct Org {
    std::string id;
    std::deque<Delivery> queue;
    bool inReady = false;
    bool inPlace = false;  // its publisher delivers an event itself; the queue waits
  };
  std::mutex fanMu;
  std::condition_variable fanCv;
  // Organisations with deliveries waiting or being made; one is in `ready`
  // exactly when its first delivery has subscribers not yet handed out.
  std::map<std::string, Org, std::less<>> pending;
  std::deque<Org*> ready;
  bool stopping = false;
  std::vector<std::thread> fanOut;

  // Takes conn out of the organisation's subscribers; false when it was not there.
  bool Remove(const std::string& org, const Conn* conn) {
    std::unique_lock lock(mu);
    auto it = connections.find(org);
    if (it == connections.end() || !it->second) return false;
    const SubscriberList& cur = *it->second;
    auto pos = std::find_if(cur.begin(), cur.end(), [&](const ConnPtr& c) { return c.get() == conn; });
    if (pos == cur.end()) return false;
    auto next = std::make_shared<SubscriberList>();
    next->reserve(cur.size() - 1);
    for (auto& c : cur)
      if (c.get() != conn) next->push_back(c);
    it->second = std::move(next);
    return true;
  }

  // Takes every connection of gone out of the organisation's subscribers.
  void RemoveAll(const std::string& org, const SubscriberList& gone) {
    std::unordered_set<const Conn*> out;
    for (const auto& c : gone) out.insert(c.get());
    std::unique_lock lock(mu);
    auto it = connections.find(org);
    if (it == connections.end() || !it->second) return;
    auto next = std::make_shared<SubscriberList>();
    for (auto& c : *it->second)
      if (!out.contains(c.get())) next->push_back(c);
    it->second = std::move(next);
  }

  // Threads one organisation's delivery may occupy at once: one is always
  // left for the others while a thread remains.
  size_t perOrg = 1;

  // Sends msg to the subscribers [from, to) of list.
  void Send(const std::string& org, const std::shared_ptr<const std::string>& msg, const SubscriberList& list,
            size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
      const ConnPtr& conn = list[i];
      if (conn->Send(msg)) continue;
      // Too far behind, or gone: out of the hub, and its connection closed
      // so that its client reconnects.
      if (Remove(org, conn.get())) {
        log->Warn("failed to write to websocket",
                  {{"error", "subscriber is not keeping up; dropped"}, {"org_id", org}});
      }
      conn->Close();
    }
  }

  // Under fanMu: makes org ready when its first delivery has chunks to hand
  // out and fewer than perOrg threads on it. True when it did: the caller
  // then wakes a fan-out thread once it has let go of fanMu. Woken under
  // the lock, a thread may take the caller's CPU and leave the lock held
  // by a thread that waits for a CPU, and on a busy machine every
  // publisher and fan-out thread would wait behind it.
  bool MarkReady(Org& org) {
    if (org.inReady || org.inPlace || org.queue.empty()) return false;
    const Delivery& d = org.queue.front();
    if (d.claimed >= d.to->size() || d.active >= perOrg) return false;
    org.inReady = true;
    ready.push_back(&org);
    return true;
  }

  // Outside fanMu: one fan-out thread for each organisation made ready.
  void Wake(int n) {
    for (; n > 0; n--) fanCv.notify_one();
  }

  void FanOut() {
    std::unique_lock lock(fanMu);
    int wakes = 0;  // organisations made ready while holding the lock
    while (true) {
      if (wakes > 0 && ready.size() <= 1) {
        // This thread takes the one that is ready itself.
        wakes = 0;
      }
      fanCv.wait(lock, [&] { return stopping || !ready.empty(); });
      if (stopping) return;
      Org* org = ready.front();
      ready.pop_front();
      org->inReady = false;
      Delivery& d = org->queue.front();
      const size_t from = d.claimed, to = std::min(d.to->size(), from + kChunk);
      d.claimed = to;
      d.active++;
      auto msg = d.msg;
      auto list = d.to;
      // The rest of the delivery goes to the back of the line, where
      // another thread may take it while this one writes.
      wakes += MarkReady(*org);
      const std::string id = org->id;
      lock.unlock();
      Wake(std::exchange(wakes, 0));
      Send(id, msg, *list, from, to);
      msg.reset();
      list.reset();
      lock.lock();
      if (stopping) return;
      // The organisation's entry stays while one of its chunks is out, so
      // org still points at it.
      Delivery& cur = org->queue.front();
      cur.active--;
      if (cur.claimed < cur.to->size()) {
        wakes += MarkReady(*org);  // it may have waited for a thread of its own to come free
        continue;
      }
      if (cur.active > 0) continue;
      // The delivery has reached everyone: the next one may start.
      org->queue.pop_front();
      if (org->queue.empty()) {
        pending.erase(id);
      } else {
        wakes += MarkReady(*org);
      }
    }
  }
};

Hub::Hub(logger::LoggerPtr log, HubOptions opts) : state_(std::make_shared<State>()) {
  state_->log = log ? std::move(log) : logger::Discard();
  if (opts.QueueLimit == 0) opts.QueueLimit = 1;
  if (opts.FanOutThreads < 1) opts.FanOutThreads = 1;
  state_->opts = opts;
  state_->perOrg = static_cast<size_t>(std::max(1, opts.FanOutThreads - 1));
  for (int i = 0; i < opts.FanOutThreads; ++i) state_->fanOut.emplace_back([s = state_.get()] { s->FanOut(); });
}

Hub::~Hub() {
  // Connections stay open: their handlers own them.
  {
    std::lock_guard g(state_->fanMu);
    state_->stopping = true;
    state_->pending.clear();
    state_->ready.clear();
  }
  state_->fanCv.notify_all();
  for (auto& t : state_->fanOut) t.join();
}

HubPtr NewHub(logger::LoggerPtr log, HubOptions opts) { return std::make_shared<Hub>(std::move(log), opts); }

void Hub::SetStore(std::shared_ptr<Store> store) { state_->store = std::move(store); }
void Hub::OnPublish(Hook hook) { state_->hook = std::move(hook); }
const HubOptions& Hub::Options() const { return state_->opts; }

void Hub::NotMarshaled(const std::string& type, std::string_view error) {
  state_->log->Warn("event payload not marshaled", {{"error", std::string(error)}, {"type", type}});
}

void Hub::Publish(const std::string& orgID, const std::string& type, const nlohmann::json& payload) {
  PublishText(orgID, type, Dump(payload));
}

void Hub::PublishRaw(const std::string& orgID, const std::string& type, std::string payloadJSON) {
  if (!orgID.empty() && !nlohmann::json::accept(payloadJSON)) {
    NotMarshaled(type, "payload is not JSON");
    return;
  }
  PublishText(orgID, type, std::move(payloadJSON));
}

void Hub::Broadcast(const std::string& orgID, const nlohmann::json& message) { Publish(orgID, "legacy", message); }

void Hub::PublishText(const std::string& orgID, const std::string& type, std::string payload) {
  State& s = *state_;
  if (orgID.empty()) {
    s.log->Warn("event_published skipped: empty org", {{"type", type}});
    return;
  }
  Event e{.ID = base::NewUUID(), .Type = type, .OrgID = orgID, .TS = base::Time::Now(), .Payload = std::move(payload)};

  if (s.hook) s.hook(e);
  if (s.store) s.store->Save(e);

  std::shared_ptr<const SubscriberList> to;
  {
    std::unique_lock lock(s.mu);
    auto& list = s.recent[orgID];
    list.push_back(e);
    while (list.size() > kRecentLimit) list.pop_front();
    if (auto it = s.connections.find(orgID); it != s.connections.end()) to = it->second;
  }
  s.log->Debug("event_published", {{"type", e.Type}, {"org_id", e.OrgID}, {"id", e.ID}});
  if (!to || to->empty()) return;

  // One notification for the fan-out, however many subscribers there are.
  auto msg = std::make_shared<const std::string>(EventJSON(e));
  size_t behind = 0;
  bool queued = false, wake = false;
  {
    std::lock_guard g(s.fanMu);
    if (s.stopping) return;
    auto [it, fresh] = s.pending.try_emplace(orgID);
    State::Org& org = it->second;
    if (fresh) org.id = orgID;
    if (!fresh && org.queue.size() >= s.opts.OrgQueueLimit) {
      // Behind by a whole queue: the deliveries not yet begun go, and so do
      // the subscribers (below), who catch up from the stored events.
      behind = org.queue.size();
      org.queue.erase(org.queue.begin() + 1, org.queue.end());
    } else if (!fresh || to->size() > s.opts.InPlaceLimit) {
      org.queue.push_back({.msg = std::move(msg), .to = std::move(to)});
      // The first delivery starts at once; later ones wait for it.
      wake = org.queue.size() == 1 && s.MarkReady(org);
      queued = true;
    } else {
      // A few subscribers with nothing before them: writes that never wait,
      // made here. They cost this thread about what the hand-off would, and
      // spare the event the wait for a fan-out thread on a busy machine:
      // woken there, a thread may first wait for a CPU, and one that has
      // written a large organisation's frames is the first to be preempted.
      org.inPlace = true;
    }
  }
  if (queued) {
    s.Wake(wake);
    return;
  }
  if (behind > 0) {
    s.log->Warn("event subscribers behind; dropped",
                {{"org_id", orgID}, {"waiting", behind}, {"subscribers", to->size()}});
    s.RemoveAll(orgID, *to);
    for (const auto& conn : *to) conn->Close();
    return;
  }
  s.Send(orgID, msg, *to, 0, to->size());
  {
    std::lock_guard g(s.fanMu);
    if (s.stopping) return;
    auto it = s.pending.find(orgID);
    if (it == s.pending.end()) return;
    it->second.inPlace = false;
    // What was published meanwhile waited in the queue: the fan-out takes it on.
    if (it->second.queue.empty()) {
      s.pending.erase(it);
    } else {
      wake = s.MarkReady(it->second);
    }
  }
  s.Wake(wake);
}

void Hub::AddConnection(const std::string& orgID, ConnPtr conn) {
  if (orgID.empty() || !conn) return;
  std::unique_lock lock(state_->mu);
  auto& cur = state_->connections[orgID];
  auto next = std::make_shared<SubscriberList>();
  if (cur) {
    next->reserve(cur->size() + 1);
    for (auto& c : *cur)
      if (c != conn) next->push_back(c);  // added again: one slot, the fresh one
  }
  next->push_back(std::move(conn));
  cur = std::move(next);
}

void Hub::RemoveConnection(const std::string& orgID, const ConnPtr& conn) {
  if (!conn) return;
  state_->Remove(orgID, conn.get());
}

size_t Hub::Subscribers(const std::string& orgID) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->connections.find(orgID);
  return it == state_->connections.end() || !it->second ? 0 : it->second->size();
}

std::vector<Event> Hub::Recent(const std::string& orgID) {
  if (orgID.empty()) return {};
  if (state_->store) {
    auto list = state_->store->Recent(orgID, base::Time(), static_cast<int>(kRecentLimit));
    if (list) return std::move(*list);
    state_->log->Warn("stored activity not read; serving memory", {{"error", list.error()}});
  }
  std::shared_lock lock(state_->mu);
  auto it = state_->recent.find(orgID);
  if (it == state_->recent.end()) return {};
  return {it->second.begin(), it->second.end()};
}

base::Result<std::vector<Event>> Hub::History(const std::string& orgID, base::Time before, int limit) {
  if (orgID.empty()) return std::vector<Event>{};
  if (state_->store) return state_->store->Recent(orgID, before, limit);
  std::vector<Event> all = Recent(orgID);
  std::vector<Event> kept;
  for (auto& e : all)
    if (before.IsZero() || e.TS.Before(before)) kept.push_back(std::move(e));
  if (limit > 0 && kept.size() > static_cast<size_t>(limit)) kept.erase(kept.begin(), kept.end() - limit);
  return kept;
}

}  // namespace murvo::events
