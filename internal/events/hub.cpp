#include "internal/events/hub.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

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
  // organisation has its own queue, served by one fan-out thread at a time
  // (so its events keep their order), and a few threads serve the ready
  // organisations in turn: one organisation's delivery to thousands of
  // subscribers never holds up another organisation's events.
  struct Delivery {
    std::shared_ptr<const std::string> msg;
    std::shared_ptr<const SubscriberList> to;
  };
  std::mutex fanMu;
  std::condition_variable fanCv;
  // Organisations with deliveries waiting or being made; one is in `ready`
  // exactly when it has deliveries waiting and no thread serves it.
  std::map<std::string, std::deque<Delivery>, std::less<>> pending;
  std::deque<std::string> ready;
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

  void FanOut() {
    std::unique_lock lock(fanMu);
    while (true) {
      fanCv.wait(lock, [&] { return stopping || !ready.empty(); });
      if (stopping) return;
      std::string org = std::move(ready.front());
      ready.pop_front();
      auto it = pending.find(org);
      Delivery d = std::move(it->second.front());
      it->second.pop_front();
      lock.unlock();
      for (const auto& conn : *d.to) {
        if (conn->Send(d.msg)) continue;
        // Too far behind, or gone: out of the hub, and its connection closed
        // so that its client reconnects.
        if (Remove(org, conn.get())) {
          log->Warn("failed to write to websocket",
                    {{"error", "subscriber is not keeping up; dropped"}, {"org_id", org}});
        }
        conn->Close();
      }
      d = {};
      lock.lock();
      if (stopping) return;
      // Only the thread serving an organisation takes its queue away, so
      // the entry found above is still the organisation's.
      if (it->second.empty()) {
        pending.erase(it);
      } else {
        ready.push_back(std::move(org));
        fanCv.notify_one();
      }
    }
  }
};

Hub::Hub(logger::LoggerPtr log, HubOptions opts) : state_(std::make_shared<State>()) {
  state_->log = log ? std::move(log) : logger::Discard();
  if (opts.QueueLimit == 0) opts.QueueLimit = 1;
  if (opts.FanOutThreads < 1) opts.FanOutThreads = 1;
  state_->opts = opts;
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
  {
    std::lock_guard g(s.fanMu);
    if (s.stopping) return;
    auto [it, fresh] = s.pending.try_emplace(orgID);
    it->second.push_back({std::move(msg), std::move(to)});
    // A fresh entry means no thread serves the organisation: it becomes ready.
    if (!fresh) return;
    s.ready.push_back(orgID);
  }
  s.fanCv.notify_one();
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
