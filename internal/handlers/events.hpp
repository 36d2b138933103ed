#pragma once
// The event routes of a signed-in caller's organisation:
//   GET "/events/recent"  stored events, newest first in pages ({"events", "has_more"})
//   GET "/events"         a websocket that receives every new event as a JSON text message
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/events/hub.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/web/web.hpp"

namespace murvo::handlers {

struct EventsOptions {
  // Event websockets one person may hold open at once; past it the upgrade is answered 429.
  size_t MaxPerPerson = 64;
  // Every open socket is pinged this often; one that sent nothing (no pong)
  // for two rounds is a dead peer and is closed.
  std::chrono::milliseconds PingEvery = std::chrono::seconds(30);
};

class EventsHandler {
 public:
  // hub may be null: the history is then empty and sockets receive nothing.
  EventsHandler(events::HubPtr hub, logger::LoggerPtr log, EventsOptions opts = {});
  ~EventsHandler();

  // GET "/events/recent", the guard of the "/events" prefix and the websocket
  // GET "/events" (on a group behind the sign-in).
  void RegisterRoutes(web::Router& r);

  // Without "before" and "limit": the hub's recent events. With either: a page
  // of stored events older than "before" (RFC 3339), "limit" of 1..200 (else 50).
  void Recent(web::Ctx& c);
  // Answers 426 to a request that is no websocket upgrade, 401 without an
  // organisation, 403 when "org_id" names another one.
  void Guard(web::Ctx& c);
  // Subscribes the socket to the caller's organisation's events until it
  // closes, however that happens.
  web::WebSocketCallbacks Stream(web::Ctx& c, std::shared_ptr<web::WebSocket> ws);
  // Event websockets open now.
  size_t OpenSockets();

 private:
  struct Slot;
  struct Admitted;
  void pingLoop();
  events::HubPtr hub_;
  logger::LoggerPtr log_;
  EventsOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, size_t> perPerson_;
  std::set<std::shared_ptr<web::WebSocket>> sockets_;
  std::thread pinger_;
};

// A websocket as a hub subscriber, held to the hub's queue limit and write timeout.
events::ConnPtr SocketConn(std::shared_ptr<web::WebSocket> ws, const events::HubOptions& opts);

}  // namespace murvo::handlers
