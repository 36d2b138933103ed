#include "internal/events/hub.hpp"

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

// One subscriber: its connection, the messages waiting for it and the thread
// that writes them. The slot lives as long as its writer thread needs it.
struct Slot {
  std::string org;
  ConnPtr conn;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<const std::string>> queue;
  bool closed = false;
};

struct Hub::State {
  logger::LoggerPtr log;
  HubOptions opts;

  mutable std::shared_mutex mu;  // over connections and recent
  std::map<std::string, std::map<Conn*, std::shared_ptr<Slot>>, std::less<>> connections;
  std::map<std::string, std::deque<Event>, std::less<>> recent;

  Hook hook;
  std::shared_ptr<Store> store;

  // Takes the slot out of the hub when it is still the connection's current
  // slot (a connection added again has a newer one).
  static void Detach(const std::shared_ptr<State>& st, const std::shared_ptr<Slot>& slot) {
    std::unique_lock lock(st->mu);
    auto it = st->connections.find(slot->org);
    if (it == st->connections.end()) return;
    auto s = it->second.find(slot->conn.get());
    if (s != it->second.end() && s->second == slot) it->second.erase(s);
  }

  // Ends a slot that cannot keep up: out of the hub, writer stopped, and the
  // connection closed so that its owner's read ends and the client reconnects.
  static void Drop(const std::shared_ptr<State>& st, const std::shared_ptr<Slot>& slot) {
    {
      std::lock_guard g(slot->mu);
      slot->closed = true;
      slot->queue.clear();
    }
    slot->cv.notify_all();
    Detach(st, slot);
    slot->conn->Close();
  }

  static void Writer(std::weak_ptr<State> weak, std::shared_ptr<Slot> slot, std::chrono::milliseconds timeout) {
    for (;;) {
      std::shared_ptr<const std::string> msg;
      {
        std::unique_lock lock(slot->mu);
        slot->cv.wait(lock, [&] { return slot->closed || !slot->queue.empty(); });
        if (slot->closed) return;
        msg = std::move(slot->queue.front());
        slot->queue.pop_front();
      }
      auto st = slot->conn->WriteText(*msg, timeout);
      if (!st) {
        if (auto state = weak.lock()) {
          state->log->Warn("failed to write to websocket", {{"error", st.error()}, {"org_id", slot->org}});
          Drop(state, slot);
        } else {
          slot->conn->Close();
        }
        return;
      }
    }
  }
};

Hub::Hub(logger::LoggerPtr log, HubOptions opts) : state_(std::make_shared<State>()) {
  state_->log = log ? std::move(log) : logger::Discard();
  if (opts.QueueLimit == 0) opts.QueueLimit = 1;
  state_->opts = opts;
}

Hub::~Hub() {
  // Writer threads hold only a weak reference to the state; stopping them is
  // enough. Connections stay open: their handlers own them.
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::unique_lock lock(state_->mu);
    for (auto& [org, set] : state_->connections)
      for (auto& [conn, slot] : set) slots.push_back(slot);
    state_->connections.clear();
  }
  for (auto& slot : slots) {
    {
      std::lock_guard g(slot->mu);
      slot->closed = true;
      slot->queue.clear();
    }
    slot->cv.notify_all();
  }
}

HubPtr NewHub(logger::LoggerPtr log, HubOptions opts) { return std::make_shared<Hub>(std::move(log), opts); }

void Hub::SetStore(std::shared_ptr<Store> store) { state_->store = std::move(store); }
void Hub::OnPublish(Hook hook) { state_->hook = std::move(hook); }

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

  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::unique_lock lock(s.mu);
    auto& list = s.recent[orgID];
    list.push_back(e);
    while (list.size() > kRecentLimit) list.pop_front();
    if (auto it = s.connections.find(orgID); it != s.connections.end()) {
      slots.reserve(it->second.size());
      for (auto& [conn, slot] : it->second) slots.push_back(slot);
    }
  }
  s.log->Debug("event_published", {{"type", e.Type}, {"org_id", e.OrgID}, {"id", e.ID}});
  if (slots.empty()) return;

  auto msg = std::make_shared<const std::string>(EventJSON(e));
  for (auto& slot : slots) {
    bool overflow = false;
    {
      std::lock_guard g(slot->mu);
      if (slot->closed) continue;
      if (slot->queue.size() >= s.opts.QueueLimit) {
        overflow = true;
      } else {
        slot->queue.push_back(msg);
      }
    }
    if (overflow) {
      s.log->Warn("failed to write to websocket",
                  {{"error", "subscriber is not keeping up; dropped"}, {"org_id", orgID}});
      State::Drop(state_, slot);
      continue;
    }
    slot->cv.notify_one();
  }
}

void Hub::AddConnection(const std::string& orgID, ConnPtr conn) {
  if (orgID.empty() || !conn) return;
  auto slot = std::make_shared<Slot>();
  slot->org = orgID;
  slot->conn = conn;
  std::shared_ptr<Slot> old;
  {
    std::unique_lock lock(state_->mu);
    auto& set = state_->connections[orgID];
    auto& entry = set[conn.get()];
    old = std::move(entry);
    entry = slot;
  }
  if (old) {
    {
      std::lock_guard g(old->mu);
      old->closed = true;
      old->queue.clear();
    }
    old->cv.notify_all();
  }
  std::thread(&State::Writer, std::weak_ptr<State>(state_), slot, state_->opts.WriteTimeout).detach();
}

void Hub::RemoveConnection(const std::string& orgID, const ConnPtr& conn) {
  if (!conn) return;
  std::shared_ptr<Slot> slot;
  {
    std::unique_lock lock(state_->mu);
    auto it = state_->connections.find(orgID);
    if (it == state_->connections.end()) return;
    auto s = it->second.find(conn.get());
    if (s == it->second.end()) return;
    slot = std::move(s->second);
    it->second.erase(s);
  }
  {
    std::lock_guard g(slot->mu);
    slot->closed = true;
    slot->queue.clear();
  }
  slot->cv.notify_all();
}

size_t Hub::Subscribers(const std::string& orgID) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->connections.find(orgID);
  return it == state_->connections.end() ? 0 : it->second.size();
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
