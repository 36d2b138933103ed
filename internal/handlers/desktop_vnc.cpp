// The desktop VNC relay: the viewer's websocket on one side, the computer's
// VNC server on the other, the viewer's input filtered by the takeover
// registry.
//
// The websocket's callbacks run on its I/O strand and must not block, so a
// viewer message is filtered there and handed to the writer (this relay's
// own thread) that writes it to the stream; a second thread reads the stream
// and sends what it reads as binary messages, waiting while the viewer is
// slow to take them. The strand cannot wait for a stalled desktop (or the
// worker's stream to it), so input past kInputBacklog not yet written ends
// the viewer instead of piling up in memory.
#include <deque>
#include <fmt/format.h>

#include "internal/handlers/desktop.hpp"
#include "internal/handlers/desktop_rfb.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/io.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

namespace {
constexpr size_t kTunnelRead = 32768;
// How long the relay waits for the second side to report once the first has.
constexpr std::chrono::seconds kSecondReport{10};
// Viewer input accepted but not yet written to the stream: a few large
// clipboard pastes (the viewer's messages are at most 1 MiB) fit.
constexpr size_t kInputBacklog = 4 << 20;
}  // namespace

struct DesktopHandler::Relay : std::enable_shared_from_this<Relay> {
  explicit Relay(std::shared_ptr<web::WebSocket> w) : ws(std::move(w)) {}

  std::shared_ptr<web::WebSocket> ws;
  std::optional<rfbInputFilter> filter;  // strand only

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> toStream;  // filtered viewer bytes not yet written
  size_t unwritten = 0;              // bytes in toStream and in the writer's batch
  std::optional<std::string> viewerReason;  // the viewer side's report
  std::optional<std::string> streamReason;  // the stream side's report
  std::string first;                        // the first report

  void Report(bool viewerSide, std::string reason) {
    {
      std::lock_guard g(mu);
      auto& slot = viewerSide ? viewerReason : streamReason;
      if (slot) return;
      slot = reason;
      if (first.empty()) first = std::move(reason);
    }
    cv.notify_all();
  }

  web::WebSocketCallbacks Callbacks() {
    auto self = shared_from_this();
    return web::WebSocketCallbacks{
        .OnMessage =
            [self](web::WebSocket::Message m) {
              std::string out;
              if (self->filter) {
                auto r = self->filter->Feed(m.Data);
                if (!r.Err) return self->Report(true, "viewer input rejected: " + r.Err.error().What());
                if (r.Out.empty()) return;
                out = std::move(r.Out);
              } else {
                out = std::move(m.Data);
              }
              bool over = false;
              {
                std::lock_guard g(self->mu);
                if (self->viewerReason) return;
                over = self->unwritten + out.size() > kInputBacklog;
                if (!over) {
                  self->unwritten += out.size();
                  self->toStream.push_back(std::move(out));
                }
              }
              if (over) {
                // The writer may stay stuck in the stream's write until the
                // stream gives up; the viewer is let go now, and no more of
                // its input is kept.
                self->Report(true, fmt::format("viewer input backlog: over {} bytes the desktop has not taken",
                                               kInputBacklog));
                return self->ws->Abort();
              }
              self->cv.notify_all();
            },
        .OnClose = [self](int code) { self->Report(true, fmt::format("viewer closed: websocket: close {}", code)); },
    };
  }
};

std::string DesktopHandler::proxyVNC(const std::shared_ptr<Relay>& relay, std::unique_ptr<base::Conn> stream) {
  base::Conn* conn = stream.get();
  // Thread A: the stream to the viewer.
  std::jthread reader([relay, conn] {
    std::string buf(kTunnelRead, '\0');
    while (true) {
      auto n = conn->Read(std::span<char>(buf.data(), buf.size()));
      if (n && *n > 0) {
        if (auto st = relay->ws->WriteWaiting(web::WebSocket::MessageType::Binary, std::string_view(buf.data(), *n));
            !st) {
          return relay->Report(false, "write to viewer: " + st.error().What());
        }
        continue;
      }
      return relay->Report(false, "tunnel closed: " + (n ? std::string("EOF") : n.error().What()));
    }
  });
  // This thread: the viewer's filtered bytes to the stream.
  {
    std::unique_lock lock(relay->mu);
    while (true) {
      relay->cv.wait(lock, [&] { return !relay->toStream.empty() || !relay->first.empty(); });
      if (!relay->first.empty()) break;
      std::deque<std::string> batch;
      batch.swap(relay->toStream);
      lock.unlock();
      base::Status st = base::Ok();
      size_t written = 0;
      for (const auto& b : batch) {
        st = conn->Write(b);
        if (!st) break;
        written += b.size();
      }
      lock.lock();
      relay->unwritten -= written;
      if (!st) {
        lock.unlock();
        relay->Report(true, "tunnel write: " + st.error().What());
        lock.lock();
      }
    }
  }
  std::string first;
  {
    std::lock_guard g(relay->mu);
    first = relay->first;
  }
  // The viewer gets no close frame: its connection just ends.
  relay->ws->Abort();
  (void)stream->Close();
  reader.join();
  {
    std::unique_lock lock(relay->mu);
    relay->cv.wait_for(lock, kSecondReport, [&] { return relay->viewerReason && relay->streamReason; });
  }
  return first;
}

web::WebSocketCallbacks DesktopHandler::VNCProxy(web::Ctx& c, std::shared_ptr<web::WebSocket> ws) {
  std::string org = middleware::GetActiveOrgID(c);
  std::string user = middleware::GetUserID(c);
  std::string runID = c.Params("id");
  std::string agentID = c.Query("agent_id");
  // Not bound to the request: the relay outlives it, and holds the viewer's
  // slot until it ends.
  base::Context ctx = base::Background();
  std::shared_ptr<ViewerSlot> slot;
  if (const auto* s = c.LocalAs<std::shared_ptr<ViewerSlot>>("vnc_slot")) slot = *s;
  auto relay = std::make_shared<Relay>(ws);
  if (isCloudRun(ctx, org, runID)) {
    spawn([this, relay, org, user, runID, agentID, slot] { relayCloudVNC(relay, org, user, runID, agentID); });
    return relay->Callbacks();
  }
  auto comp = desktopComputer(ctx, org, runID, agentID);
  if (!comp) {
    log(true, "desktop viewer refused: no live desktop",
        {{"run_id", runID}, {"agent_id", agentID}, {"error", comp.error()}});
    (void)ws->Close(1011, "no live desktop for this run");
    return {};
  }
  openView(comp->ID, user);
  // Asked afresh for every input message: a hold taken or handed back
  // applies to the connection at once.
  relay->filter.emplace([control = control_, key = comp->ID, user] { return control && control->CanInput(key, user); });
  spawn([this, relay, comp = *comp, user, runID, agentID, slot] {
    serveDesktop(relay, comp, runID, agentID);
    closeView(comp.ID, user);
  });
  return relay->Callbacks();
}

void DesktopHandler::serveDesktop(const std::shared_ptr<Relay>& relay, const domain::Computer& comp,
                                  const std::string& runID, const std::string& agentID) {
  base::Context ctx = base::Background();
  auto s = session(ctx, comp);
  if (!s) {
    log(true, "desktop viewer refused: no session", {{"computer_id", comp.ID}, {"error", s.error()}});
    (void)relay->ws->Close(1011, "desktop session unavailable");
    return;
  }
  auto stream = (*s)->DialVNC(ctx);
  if (!stream) {
    log(true, "desktop viewer refused: vnc", {{"computer_id", comp.ID}, {"error", stream.error()}});
    (void)relay->ws->Close(1011, "vnc: " + stream.error().What());
    return;
  }
  log(false, "desktop viewer connected", {{"run_id", runID}, {"agent_id", agentID}, {"computer_id", comp.ID}});
  auto start = std::chrono::steady_clock::now();
  std::string reason = proxyVNC(relay, std::move(*stream));
  log(false, "desktop viewer closed",
      {{"run_id", runID}, {"agent_id", agentID}, {"reason", reason},
       {"after", std::chrono::steady_clock::now() - start}});
}

void DesktopHandler::relayCloudVNC(const std::shared_ptr<Relay>& relay, const std::string& orgID,
                                   const std::string& userID, const std::string& runID, const std::string& agentID) {
  auto refuse = [&](const std::string& reason) {
    log(true, "cloud desktop viewer refused", {{"run_id", runID}, {"agent_id", agentID}, {"reason", reason}});
    (void)relay->ws->Close(1011, reason);
  };
  if (!cloud_->Connected(orgID, userID)) return refuse("cloud is not connected for this organization");
  std::string path = "/api/v1/runs/" + urlEscape(runID, false) + "/desktop/vnc";
  if (!agentID.empty()) path += "?agent_id=" + urlEscape(agentID, true);
  auto stream = cloud_->DialDesktopVNC(base::Background(), orgID, userID, path);
  if (!stream) return refuse("cloud desktop: " + stream.error().What());
  log(false, "cloud desktop viewer connected", {{"run_id", runID}, {"agent_id", agentID}});
  auto start = std::chrono::steady_clock::now();
  // No gate here: the worker's own relay gates the input.
  std::string reason = proxyVNC(relay, std::move(*stream));
  log(false, "cloud desktop viewer closed",
      {{"run_id", runID}, {"agent_id", agentID}, {"reason", reason},
       {"after", std::chrono::steady_clock::now() - start}});
}

}  // namespace murvo::handlers
