#pragma once
// The desktop API: a person watches the live desktop of an agent's computer
// (a PNG frame, or a VNC client over a websocket relay), takes it over, sends
// input and hands it back. Holds live in the takeover registry; the relay
// keeps only its view counts and hand-back timers.
#include <chrono>
#include <condition_variable>
#include <map>
#include <variant>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/artifacts/artifacts.hpp"
#include "internal/desktop/control.hpp"
#include "internal/domain/records.hpp"
#include "internal/fleet/fleet.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/time.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/orm/orm.hpp"
#include "pkg/web/web.hpp"

namespace murvo::base {
class Conn;
class Context;
class Reader;
class Writer;
}

namespace murvo::handlers {

// The cloud link as the desktop API uses it: a local server hands requests
// about cloud-placed runs to the worker, whose own desktop API serves them.
class desktopCloud {
 public:
  struct Reply {
    int Status = 0;
    std::string ContentType;
    std::string Body;
  };
  virtual ~desktopCloud() = default;
  virtual bool Connected(std::string_view orgID, std::string_view userID) = 0;
  // A byte stream over the worker's websocket at path.
  virtual base::Result<std::unique_ptr<base::Conn>> DialDesktopVNC(const base::Context& ctx, std::string_view orgID,
                                                                    std::string_view userID, std::string_view path) = 0;
  // The worker's answer to method and path (body empty: none sent).
  virtual base::Result<Reply> ForwardDesktop(const base::Context& ctx, std::string_view orgID,
                                             std::string_view userID, std::string_view method,
                                             std::string_view path, std::string_view body) = 0;
};

// How long a holder may be without any view of the desktop before the hold ends.
inline constexpr std::chrono::seconds kDesktopHandBack{5};
// Desktop viewers open at once, per person and per computer: each holds a
// stream into its computer (a process beside it), so a person who opens
// viewers without end would take the machine's memory. Past either, 429.
inline constexpr size_t kMaxViewersPerPerson = 16;
inline constexpr size_t kMaxViewersPerComputer = 32;

class DesktopHandler {
 public:
  // store may be null (no traces are kept); sessions null (every session
  // fails); log null (logs nowhere).
  DesktopHandler(std::shared_ptr<orm::DB> db, std::shared_ptr<artifacts::Store> store, fleet::Registry* sessions,
                 desktop::Registry* control, logger::LoggerPtr log);
  // Ends the hand-back timers and waits for the relays, which end with
  // their connections.
  ~DesktopHandler();
  DesktopHandler(const DesktopHandler&) = delete;
  DesktopHandler& operator=(const DesktopHandler&) = delete;

  DesktopHandler& WithCloud(desktopCloud* cloud) {
    cloud_ = cloud;
    return *this;
  }
  // Tests shorten the hand-back.
  DesktopHandler& WithHandBack(std::chrono::milliseconds d) {
    handBackAfter_ = d;
    return *this;
  }
  // Tests lower the viewer bounds.
  DesktopHandler& WithViewerBounds(size_t perPerson, size_t perComputer) {
    maxPerPerson_ = perPerson;
    maxPerComputer_ = perComputer;
    return *this;
  }

  // GET "/desktop/takeovers", GET "/runs/:id/desktop/frame", the stream guard
  // and GET "/runs/:id/desktop/vnc", POST and DELETE
  // "/runs/:id/desktop/takeover", POST "/runs/:id/desktop/events".
  void RegisterRoutes(web::Router& r);

  void ListTakeovers(web::Ctx& c);
  void Frame(web::Ctx& c);
  void AcquireTakeover(web::Ctx& c);
  void InjectEvent(web::Ctx& c);
  void ReleaseTakeover(web::Ctx& c);
  web::WebSocketCallbacks VNCProxy(web::Ctx& c, std::shared_ptr<web::WebSocket> ws);

  // The newest active desktop computer of the run in org (of the agent when
  // agentID is not empty), those of running step attempts first.
  base::Result<domain::Computer> desktopComputer(const base::Context& ctx, const std::string& orgID,
                                                 const std::string& runID, const std::string& agentID) const;
  base::Result<fleet::SessionPtr> session(const base::Context& ctx, const domain::Computer& c) const;
  // Whether the run is placed in the cloud and served by the linked worker.
  bool isCloudRun(const base::Context& ctx, const std::string& orgID, const std::string& runID) const;
  // Stores the hold's events as a "desktop_trace" artifact of the running
  // step attempt on the computer; never fails a request.
  void storeTrace(const base::Context& ctx, const std::optional<desktop::Released>& r) const;

  // Open views of (computer, user), for tests.
  int views(const std::string& computerID, const std::string& userID) const;

  struct Relay;

 private:
  std::optional<domain::Computer> resolve(web::Ctx& c) const;
  web::Handler toWorker(std::string action);
  void openView(const std::string& computerID, const std::string& userID);
  void closeView(const std::string& computerID, const std::string& userID);
  void handBackLoop(std::stop_token stop);
  void spawn(std::function<void()> fn);
  // Copies between the viewer and the stream until either ends; the reason.
  std::string proxyVNC(const std::shared_ptr<Relay>& relay, std::unique_ptr<base::Conn> stream);
  void serveDesktop(const std::shared_ptr<Relay>& relay, const domain::Computer& comp, const std::string& runID,
                    const std::string& agentID);
  void relayCloudVNC(const std::shared_ptr<Relay>& relay, const std::string& orgID, const std::string& userID,
                     const std::string& runID, const std::string& agentID);
  void log(bool warn, std::string_view msg, logger::Fields f) const;

  std::shared_ptr<orm::DB> db_;
  std::shared_ptr<artifacts::Store> store_;
  fleet::Registry* sessions_;
  desktop::Registry* control_;
  logger::LoggerPtr logger_;
  desktopCloud* cloud_ = nullptr;
  std::chrono::milliseconds handBackAfter_ = kDesktopHandBack;
  size_t maxPerPerson_ = kMaxViewersPerPerson, maxPerComputer_ = kMaxViewersPerComputer;
  // Viewers open now, by person and by computer (taken before the upgrade,
  // given back when the viewer's relay ends).
  struct ViewerSlot;
  std::mutex slotsMu_;
  std::map<std::string, size_t> viewersOf_, viewersOn_;
  // The slot of a new viewer, or the reason it is refused.
  std::variant<std::shared_ptr<ViewerSlot>, std::string> takeViewerSlot(const std::string& person,
                                                                        const std::string& computer);

  struct HandBack {
    std::chrono::steady_clock::time_point at;
    std::string computerID;
    std::string userID;
    base::Time since;  // the hold the timer was armed for
  };
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, int> viewers_;
  std::map<std::string, HandBack> handBack_;
  uint64_t armed_ = 0;  // counts timers armed, to wake the timer thread

  struct Running {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex relaysMu_;
  std::vector<Running> relays_;
  std::jthread timers_;
};

// The key of a person's views of a computer: the computer, NUL, the user.
std::string viewKey(std::string_view computerID, std::string_view userID);
// Percent-encodes all but the unreserved characters, for a path segment or
// (query true: a space as "+") a query value.
std::string urlEscape(std::string_view s, bool query);
// The takeover object of a hold, "mine" against the caller.
nlohmann::json takeoverJSON(const desktop::Control& c, std::string_view caller);

}  // namespace murvo::handlers
