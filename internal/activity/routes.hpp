#pragma once
// The event routes of a signed-in caller's organisation:
//   GET "/events/recent"  stored events, newest first in pages ({"events", "has_more"})
//   GET "/events"         a websocket that receives every new event as a JSON text message
#include "internal/events/hub.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/web/web.hpp"

namespace murvo::activity {

// Registers GET "/events/recent", the guard of the "/events" prefix and the
// websocket GET "/events" on the router (a group behind the sign-in).
void RegisterEventRoutes(web::Router& router, events::HubPtr hub, logger::LoggerPtr log);

// A websocket as a hub subscriber: writes bounded by the hub's deadline.
events::ConnPtr SocketConn(std::shared_ptr<web::WebSocket> ws);

}  // namespace murvo::activity
