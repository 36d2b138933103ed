#pragma once
// The event hub: the server's one channel for telling people what happens.
//
// Any part of the server, from any thread, publishes an event for an
// organisation:
//
//   hub->Publish(orgID, "run.status", {{"run_id", run.ID}, {"status", "running"}});
//
// The hub stamps it (id, time), hands it to the hook (the worker's run log)
// and the store (the activity store) in the publisher's thread, keeps the
// organisation's newest 50 in memory and sends it as one JSON text message to
// every websocket subscriber of that organisation. Publishing never fails
// towards the publisher: problems are logged.
//
// The publisher never waits for a socket: an organisation of a few
// subscribers (InPlaceLimit) is written to in its thread when nothing of it
// waits for the fan-out, else the hub's fan-out hands the one serialised
// message to every subscriber connection (written at once when nothing is
// queued there, else by its I/O strand). Each organisation's deliveries are
// made in order, one after the other; a few threads take chunks of
// subscribers of every organisation in turn, one always left for the others,
// so a large delivery never holds up a small organisation's event. A
// subscriber whose queue is full, or whose write does not finish within the
// write timeout, is dropped and its connection closed (its client reconnects
// and pages back through "/events/recent"). Events of one publisher reach
// every subscriber in the order they were published.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.hpp"
#include "pkg/base/time.hpp"
#include "pkg/logger/logger.hpp"

namespace murvo::events {

// One published event; stored, kept, pushed and listed as it is.
struct Event {
  std::string ID;     // random UUID
  std::string Type;   // "run.status", "step.completed", ...
  std::string OrgID;  // never empty
  base::Time TS;      // publishing instant, UTC
  std::string Payload;  // the payload as JSON text, embedded unchanged ("null" when absent)
};

// {"id","type","org_id","ts","payload"}: the text sent to subscribers.
std::string EventJSON(const Event& e);
// The same as a JSON value (the payload parsed; null when it is not JSON).
nlohmann::json ToJSON(const Event& e);
nlohmann::json ToJSON(const std::vector<Event>& list);  // always an array

// Where the hub keeps events beyond memory (the activity store).
class Store {
 public:
  virtual ~Store() = default;
  // The organisation's events before `before` (all when zero), newest `limit`,
  // oldest first.
  virtual base::Result<std::vector<Event>> Recent(const std::string& orgID, base::Time before, int limit) = 0;
  // Keeps the event; failures are the store's to log.
  virtual void Save(const Event& e) = 0;
};

// What the hub needs of a subscriber's websocket connection.
class Conn {
 public:
  virtual ~Conn() = default;
  // Queues one whole text message without waiting for the socket; false when
  // the connection cannot take it (closed, or too far behind), and the hub
  // then drops the subscriber.
  virtual bool Send(const std::shared_ptr<const std::string>& text) = 0;
  // Ends the connection; its owner then hears that it closed.
  virtual void Close() = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// What the subscriber connections are held to (the event routes apply them
// to each websocket).
struct HubOptions {
  // Messages waiting for one subscriber; one more drops the subscriber.
  size_t QueueLimit = 1024;
  // Longest time one message may take to be written to one subscriber.
  std::chrono::milliseconds WriteTimeout = std::chrono::seconds(5);
  // Threads that fan events out; one organisation's delivery takes all but
  // one of them at most, and the others wait a chunk at most for their turn.
  int FanOutThreads = 4;
  // Deliveries one organisation may have waiting for the fan-out. When its
  // subscribers fall this far behind together (events come faster than the
  // fan-out reaches them all), the waiting deliveries are dropped and every
  // subscriber of the organisation is closed, as one that is too far behind
  // on its own is: its client reconnects and reads what it missed from the
  // stored events. Memory stays bounded however fast events come.
  size_t OrgQueueLimit = 1024;
  // Subscribers an organisation may have for the publisher to write to them
  // itself (each write only queues) when nothing of it waits for the
  // fan-out; larger organisations are handed to the fan-out.
  size_t InPlaceLimit = 64;
};

class Hub {
 public:
  using Hook = std::function<void(const Event&)>;

  explicit Hub(logger::LoggerPtr log, HubOptions opts = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Plain setters, used once while the server is wired.
  void SetStore(std::shared_ptr<Store> store);
  void OnPublish(Hook hook);
  const HubOptions& Options() const;

  // Publishes an event with the payload: a JSON value, or anything nlohmann
  // can serialise (nullptr for none).
  void Publish(const std::string& orgID, const std::string& type, const nlohmann::json& payload);
  template <typename T>
    requires(!std::is_same_v<T, nlohmann::json>)
  void Publish(const std::string& orgID, const std::string& type, const T& payload) {
    if (orgID.empty()) return PublishText(orgID, type, "null");  // refused there, with its warning
    std::string text;
    try {
      if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
        text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      } else {
        text = nlohmann::json(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
    } catch (const std::exception& ex) {
      NotMarshaled(type, ex.what());
      return;
    }
    PublishText(orgID, type, std::move(text));
  }
  void Publish(const std::string& orgID, const std::string& type) { Publish(orgID, type, nlohmann::json()); }
  // Publishes a payload that is JSON text already (events replayed from a
  // worker); text that is not JSON is refused like an unserialisable payload.
  void PublishRaw(const std::string& orgID, const std::string& type, std::string payloadJSON);
  // Publish with the type "legacy".
  void Broadcast(const std::string& orgID, const nlohmann::json& message);

  // Subscribers of an organisation's events. Adding a connection again gives
  // it a fresh slot; removing an unknown one is harmless. The hub closes a
  // connection only when it drops it as too slow or broken.
  void AddConnection(const std::string& orgID, ConnPtr conn);
  void RemoveConnection(const std::string& orgID, const ConnPtr& conn);
  size_t Subscribers(const std::string& orgID) const;

  // The organisation's newest events (at most 50), oldest first: from the
  // store when there is one and it answers, else from memory.
  std::vector<Event> Recent(const std::string& orgID);
  // Events before `before` (all when zero), the newest `limit`, oldest first.
  base::Result<std::vector<Event>> History(const std::string& orgID, base::Time before, int limit);

  struct State;

 private:
  void NotMarshaled(const std::string& type, std::string_view error);
  void PublishText(const std::string& orgID, const std::string& type, std::string payload);
  std::shared_ptr<State> state_;
};

using HubPtr = std::shared_ptr<Hub>;
HubPtr NewHub(logger::LoggerPtr log, HubOptions opts = {});

// Events kept in memory per organisation.
inline constexpr size_t kRecentLimit = 50;

}  // namespace murvo::events
