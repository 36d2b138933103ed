// The desktop API's HTTP routes, the lookups the VNC relay shares, the views
// and hand-back timers, and the takeover traces.
#include "internal/handlers/desktop.hpp"

#include "internal/desktop/takeover.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/random.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "internal/handlers/respond.hpp"
#include "internal/handlers/store_errors.hpp"

namespace murvo::handlers {

namespace {

// The run has no live desktop (of that agent): not a failure of the database.
const base::Error ErrNoDesktop = base::Error::Sentinel("record not found");

// The newest active desktop computer among those the run's attempts used,
// those of running attempts first.
constexpr std::string_view kDesktopOfRun =
    "SELECT c.id FROM computers c JOIN step_runs sr ON sr.computer_id = c.id "
    "WHERE sr.run_id = ? AND (c.class = 'desktop' OR c.class LIKE 'desktop-%') AND c.status = 'active' "
    "AND c.org_id = ? ";
// The organisation stands on the task, hence the join. A count of 0 means an unknown run or one of
// another organisation, so the caller gets the same answer for both.
constexpr std::string_view kRunOfOrg =
    "SELECT count(*) FROM runs r JOIN tasks t ON t.id = r.task_id WHERE r.id = ? AND t.org_id = ?";
// Kept apart from the select so that the optional agent condition can go between them. An older
// computer of a running attempt sorts as 0 and wins over a newer one of a finished attempt, which
// sorts as 1; age decides only between equals.
constexpr std::string_view kDesktopOrder =
    "ORDER BY CASE WHEN sr.status = 'running' THEN 0 ELSE 1 END, c.created_at DESC LIMIT 1";
// Binds the run first, then the computer. With several running attempts the lowest id is taken, so
// the choice is repeatable.
constexpr std::string_view kRunningStepOn =
    "WHERE run_id = ? AND computer_id = ? AND status = 'running' ORDER BY id LIMIT 1";

using respond::Fail;

// The trace: the events in order, empty values left out.
std::string TraceJSON(const std::vector<desktop::TakeoverEvent>& events) {
  std::string out = "[";
  for (size_t i = 0; i < events.size(); i++) {
    if (i) out += ",";
    out += contract::Encode(events[i]);
  }
  return out + "]";
}

}  // namespace

std::string viewKey(std::string_view computerID, std::string_view userID) {
  std::string k(computerID);
  // The separator keeps different pairs apart: without it ("a", "bc") and ("ab", "c") would both
  // give "abc" and share one view count.
  k.push_back('\0');
  k.append(userID);
  return k;
}

// An empty caller never gets "mine" as true, not even against a hold whose user is empty too.
nlohmann::json takeoverJSON(const desktop::Control& c, std::string_view caller) {
  return {{"computer_id", c.ComputerID}, {"run_id", c.RunID},
          {"agent_id", c.AgentID},       {"user_id", c.UserID},
          {"since", base::FormatRFC3339Nano(c.Since)},
          {"mine", !caller.empty() && caller == c.UserID}};
}

DesktopHandler::DesktopHandler(std::shared_ptr<orm::DB> db, std::shared_ptr<artifacts::Store> store,
                               fleet::Registry* sessions, desktop::Registry* control, logger::LoggerPtr log)
    : db_(std::move(db)), store_(std::move(store)), sessions_(sessions), control_(control),
      logger_(std::move(log)) {
  // Started in the body, when the members are initialised, because the loop uses mu_, cv_ and
  // handBack_ at once.
  timers_ = std::jthread([this](std::stop_token st) { handBackLoop(st); });
}

DesktopHandler::~DesktopHandler() {
  timers_.request_stop();
  cv_.notify_all();
  if (timers_.joinable()) timers_.join();
  // The relays are moved out under the lock and joined after it is freed, so a thread that needs
  // relaysMu_ can still finish. They are given no stop token, so each join lasts until the relay's
  // own function returns.
  std::vector<Running> left;
  {
    std::lock_guard g(relaysMu_);
    left.swap(relays_);
  }
  left.clear();  // joins
}

void DesktopHandler::log(bool warn, std::string_view msg, logger::Fields f) const {
  if (!logger_) return;
  if (warn) logger_->Warn(msg, std::move(f));
  else logger_->Info(msg, std::move(f));
}

void DesktopHandler::RegisterRoutes(web::Router& r) {
  r.Get("/desktop/takeovers", [this](web::Ctx& c) { ListTakeovers(c); });
  r.Get("/runs/:id/desktop/frame", toWorker("frame"), [this](web::Ctx& c) { Frame(c); });
  // Only websocket upgrades reach the relay, and only for a run of the
  // caller's organisation: any other is refused before the upgrade.
  r.All("/runs/:id/desktop/vnc", [this](web::Ctx& c) {
    if (!c.IsWebSocketUpgrade()) return c.Status(426).SendString("Upgrade Required");
    std::string org = middleware::GetActiveOrgID(c), runID = c.Params("id");
    if (db_) {
      auto n = db_->ScanValue<int64_t>(c.Context(), kRunOfOrg, {runID, org});
      if (n && (!*n || **n == 0)) return Fail(c, 404, "no live desktop for this run");
    }
    // The viewer's slot, counted before the upgrade: a cloud run's desktop is
    // counted by its worker, a local one here by its computer as well.
    std::string computer;
    if (!isCloudRun(c.Context(), org, runID)) {
      if (auto comp = desktopComputer(c.Context(), org, runID, c.Query("agent_id"))) computer = comp->ID;
    }
    // The person is counted per organisation: the same user in two organisations has two separate
    // counts. An empty computer leaves only the person's bound in force.
    auto slot = takeViewerSlot(org + '\0' + middleware::GetUserID(c), computer);
    if (auto* why = std::get_if<std::string>(&slot)) return Fail(c, 429, *why);
    // Set before Next so that the websocket route registered below can find it. The place stays
    // counted as long as some copy of this pointer lives.
    c.Locals("vnc_slot", std::get<std::shared_ptr<ViewerSlot>>(slot));
    c.Next();
  });
  r.Get("/runs/:id/desktop/vnc", web::WebSocketRoute([this](web::Ctx& c, std::shared_ptr<web::WebSocket> ws) {
          return VNCProxy(c, std::move(ws));
        }));
  r.Post("/runs/:id/desktop/takeover", toWorker("takeover"), [this](web::Ctx& c) { AcquireTakeover(c); });
  r.Post("/runs/:id/desktop/events", toWorker("events"), [this](web::Ctx& c) { InjectEvent(c); });
  r.Delete("/runs/:id/desktop/takeover", toWorker("takeover"), [this](web::Ctx& c) { ReleaseTakeover(c); });
}

// Works in two steps: the query picks an id, then the full record is read by that id. ErrNoDesktop
// means that nothing matched, while other errors come from the database, and resolve answers the
// two differently.
base::Result<domain::Computer> DesktopHandler::desktopComputer(const base::Context& ctx, const std::string& orgID,
                                                               const std::string& runID,
                                                               const std::string& agentID) const {
  if (!db_) return base::Fail(base::Error("no database"));
  std::string sql(kDesktopOfRun);
  if (!agentID.empty()) sql += "AND c.agent_id = ? ";
  sql += kDesktopOrder;
  // The values follow the order of the placeholders: run, organisation, then the agent, whose
  // condition was appended last.
  auto id = agentID.empty() ? db_->ScanValue<std::string>(ctx, sql, {runID, orgID})
                            : db_->ScanValue<std::string>(ctx, sql, {runID, orgID, agentID});
  if (!id) return std::unexpected(id.error());
  // The outer result says whether the query ran, the inner one whether it found a row.
  if (!*id) return base::Fail(ErrNoDesktop);
  auto c = db_->Get<domain::Computer>(ctx, {**id});
  if (!c) return std::unexpected(c.error());
  // The record can disappear between the two queries; that counts as no desktop as well.
  if (!*c) return base::Fail(ErrNoDesktop);
  return **c;
}

// On nullopt the response has already been written, so a caller must return without answering
// again.
std::optional<domain::Computer> DesktopHandler::resolve(web::Ctx& c) const {
  auto comp = desktopComputer(c.Context(), middleware::GetActiveOrgID(c), c.Params("id"), c.Query("agent_id"));
  if (!comp) {
    if (base::Is(comp.error(), ErrNoDesktop) || !db_) {
      Fail(c, 404, "no live desktop for this run");
    } else {
      answerStoreError(c, comp.error(), "no live desktop for this run", {{"run_id", c.Params("id")}});
    }
    return std::nullopt;
  }
  return *comp;
}

base::Result<fleet::SessionPtr> DesktopHandler::session(const base::Context& ctx, const domain::Computer& c) const {
  if (!sessions_) return base::Fail(base::Error("no compute provider is configured"));
  return sessions_->Session(ctx, fleet::ComputerRef{.ID = c.ID,
                                                    .Provider = c.Provider,
                                                    .ExternalID = c.ExternalID,
                                                    .HostID = c.HostID,
                                                    .HostAddr = c.HostAddr,
                                                    .Container = c.Container,
                                                    .Class = c.Class});
}

void DesktopHandler::ListTakeovers(web::Ctx& c) {
  std::string org = middleware::GetActiveOrgID(c);
  std::string user = middleware::GetUserID(c);
  nlohmann::json list = nlohmann::json::array();
  if (control_) {
    for (const auto& h : control_->List(org)) list.push_back(takeoverJSON(h, user));
  }
  if (cloud_ && cloud_->Connected(org, user)) {
    auto r = cloud_->ForwardDesktop(c.Context(), org, user, "GET", "/api/v1/desktop/takeovers", "");
    if (r && r->Status == 200) {
      // With exceptions turned off, a malformed body parses to a discarded value, which fails the
      // is_object test below. The local holds are then still sent.
      auto body = nlohmann::json::parse(r->Body, nullptr, false);
      if (body.is_object() && body.contains("takeovers") && body["takeovers"].is_array()) {
        // The worker's entries are passed on as they came, with the "mine" the worker worked out.
        for (auto& t : body["takeovers"]) list.push_back(t);
      }
    }
  }
  c.JSON({{"takeovers", list}});
}

void DesktopHandler::Frame(web::Ctx& c) {
  auto comp = resolve(c);
  if (!comp) return;
  auto s = session(c.Context(), *comp);
  if (!s) return Fail(c, 502, "desktop session: " + s.error().What());
  auto png = desktop::NewDesktopClient(*s).Screenshot(c.Context());
  if (!png) return Fail(c, 502, "screenshot failed: " + png.error().What());
  c.Set("Content-Type", "image/png");
  // Each frame shows a single moment, so a cached one would present an old screen as the live one.
  c.Set("Cache-Control", "no-store");
  c.Send(std::move(*png));
}

void DesktopHandler::AcquireTakeover(web::Ctx& c) {
  std::string user = middleware::GetUserID(c);
  // Checked before the lookup, since a hold needs a user: without one it would never show as
  // "mine", and closeView would arm no timer for it.
  if (user.empty()) return Fail(c, 401, "sign in to take over a desktop");
  auto comp = resolve(c);
  if (!comp) return;
  if (!control_) return Fail(c, 500, "desktop takeover is not available");
  // The key is the computer and not the run, the same key InjectEvent, ReleaseTakeover and
  // closeView use to find the hold.
  auto got = control_->Acquire(desktop::Control{.Key = comp->ID,
                                                .OrgID = comp->OrgID,
                                                .RunID = c.Params("id"),
                                                .AgentID = comp->AgentID.value_or(""),
                                                .ComputerID = comp->ID,
                                                .UserID = user});
  if (!got) {
    if (base::Is(got.error(), desktop::ErrHeldByOther)) {
      return Fail(c, 409, "someone else has control of this desktop");
    }
    return Fail(c, 500, got.error().What());
  }
  // The hold that this one replaced ends here, so its events are stored now. Without the request's
  // cancellation, a client that disconnects does not cut the write short.
  if (got->Superseded) storeTrace(base::WithoutCancel(c.Context()), got->Superseded);
  c.JSON({{"takeover", takeoverJSON(got->InForce, user)}});
}

void DesktopHandler::InjectEvent(web::Ctx& c) {
  auto comp = resolve(c);
  if (!comp) return;
  std::string user = middleware::GetUserID(c);
  // Control is checked before the body is decoded or a session opened, so a person without the
  // hold gets 403 whatever they send.
  if (!control_ || !control_->CanInput(comp->ID, user)) {
    return Fail(c, 403, "take over this desktop before sending input");
  }
  auto ev = contract::DecodeTakeoverEvent(c.Body());
  if (!ev) return Fail(c, 400, ev.error().What());
  auto s = session(c.Context(), *comp);
  if (!s) return Fail(c, 502, "desktop session: " + s.error().What());
  auto result = desktop::NewDesktopClient(*s).SendAction(
      c.Context(), desktop::DesktopAction{.action = ev->kind, .x = ev->x, .y = ev->y, .button = ev->button,
                                          .keys = ev->keys, .text = ev->text});
  if (!result) return Fail(c, 502, result.error().What());
  // Recorded only after the action succeeded, so the trace leaves out input that was refused or
  // failed on the way.
  control_->RecordEvent(comp->ID, user, *ev);
  c.JSON({{"result", *result}});
}

void DesktopHandler::ReleaseTakeover(web::Ctx& c) {
  auto comp = resolve(c);
  if (!comp) return;
  if (!control_) return Fail(c, 409, "you do not have control of this desktop");
  auto r = control_->Release(comp->ID, middleware::GetUserID(c));
  if (!r) {
    if (base::Is(r.error(), desktop::ErrNotHolder)) return Fail(c, 409, "you do not have control of this desktop");
    return Fail(c, 500, r.error().What());
  }
  size_t n = r->Events.size();
  // A trace that can't be stored does not change the answer: the hold is already released, and
  // event_count tells how many events it had.
  storeTrace(base::WithoutCancel(c.Context()), *r);
  c.JSON({{"status", "released"}, {"event_count", n}});
}

void DesktopHandler::storeTrace(const base::Context& ctx, const std::optional<desktop::Released>& r) const {
  if (!store_ || !db_ || !r || r->Events.empty()) return;
  auto sr = db_->SelectOne<domain::StepRun>(ctx, kRunningStepOn, {r->Ctl.RunID, r->Ctl.ComputerID});
  // An artifact belongs to a step attempt, so with none running on this computer the events are
  // dropped.
  if (!sr || !*sr) return;
  std::string body = TraceJSON(r->Events);
  // The content goes in before its record, so a record never names content that was not stored. If
  // the insert fails, the content stays without a record and the log entry below tells of it.
  auto uri = store_->Put((*sr)->ID, "takeover-trace.json", body);
  if (!uri) return;
  domain::Artifact a{.ID = base::NewUUID(),
                     .StepRunID = (*sr)->ID,
                     .Kind = "desktop_trace",
                     .URI = *uri,
                     .Bytes = static_cast<int64_t>(body.size())};
  if (auto st = db_->Insert(ctx, a); !st)
    log(true, "desktop trace not recorded", {{"error", st.error()}, {"step_run_id", a.StepRunID}});
}

// ---- viewer bounds ----

struct DesktopHandler::ViewerSlot {
  // Not owned. The destructor locks the handler's mutex, so a slot must not outlive its handler.
  DesktopHandler* h;
  std::string person, computer;
  ~ViewerSlot() {
    std::lock_guard g(h->slotsMu_);
    auto drop = [](std::map<std::string, size_t>& m, const std::string& k) {
      // An entry is erased when its count reaches 0, so the maps hold only people and computers
      // with open viewers.
      if (auto it = m.find(k); it != m.end() && --it->second == 0) m.erase(it);
    };
    drop(h->viewersOf_, person);
    if (!computer.empty()) drop(h->viewersOn_, computer);
  }
};

// Both bounds are tested before either count is raised, all under one lock. A refusal thus changes
// nothing, and two requests at once can't both take the last place.
std::variant<std::shared_ptr<DesktopHandler::ViewerSlot>, std::string> DesktopHandler::takeViewerSlot(
    const std::string& person, const std::string& computer) {
  std::lock_guard g(slotsMu_);
  size_t mine = viewersOf_.contains(person) ? viewersOf_[person] : 0;
  // With a bound of 16, a person with 15 viewers gets the 16th, and the next request is refused
  // with "16" in its text.
  if (mine >= maxPerPerson_) {
    return fmt::format("you already have {} desktop viewers open; close one of them before opening another", mine);
  }
  size_t on = computer.empty() || !viewersOn_.contains(computer) ? 0 : viewersOn_[computer];
  if (!computer.empty() && on >= maxPerComputer_) {
    return fmt::format("this desktop already has {} viewers open; close one of them before opening another", on);
  }
  viewersOf_[person]++;
  if (!computer.empty()) viewersOn_[computer]++;
  return std::shared_ptr<ViewerSlot>(new ViewerSlot{this, person, computer});
}

// ---- views and hand-back ----

int DesktopHandler::views(const std::string& computerID, const std::string& userID) const {
  std::lock_guard g(mu_);
  auto it = viewers_.find(viewKey(computerID, userID));
  return it == viewers_.end() ? 0 : it->second;
}

void DesktopHandler::openView(const std::string& computerID, const std::string& userID) {
  std::lock_guard g(mu_);
  std::string k = viewKey(computerID, userID);
  viewers_[k]++;
  // A view opened again within the delay cancels the hand-back, so reloading the page does not
  // cost the person their hold.
  handBack_.erase(k);
}

void DesktopHandler::closeView(const std::string& computerID, const std::string& userID) {
  {
    std::lock_guard g(mu_);
    std::string k = viewKey(computerID, userID);
    auto it = viewers_.find(k);
    // Going from 2 views to 1 ends here; going from 1 to 0 goes on and erases the entry. The map
    // therefore never keeps a zero, and handBackLoop can test for views with contains alone.
    if (it != viewers_.end() && --it->second > 0) return;
    if (it != viewers_.end()) viewers_.erase(it);
    if (userID.empty() || !control_) return;
    // Order of locks: this handler's, then the registry's.
    auto h = control_->Holder(computerID);
    // Closing a view arms a timer only for the person who holds the desktop; someone who merely
    // watches leaves the hold alone.
    if (!h || h->UserID != userID) return;
    // With the default delay of 5 seconds, a last view closed at second 10 makes the hold due at
    // second 15. An earlier timer under the same key is replaced.
    handBack_[k] = HandBack{std::chrono::steady_clock::now() + handBackAfter_, computerID, userID, h->Since};
    armed_++;
  }
  cv_.notify_all();
}

// Runs on the timer thread and holds mu_ except while it waits or releases holds. Each round takes
// the due timers out of the map, notes the earliest of the rest, then either releases or sleeps.
void DesktopHandler::handBackLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    std::vector<HandBack> due;
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto it = handBack_.begin(); it != handBack_.end();) {
      if (it->second.at <= now) {
        if (!viewers_.contains(it->first)) due.push_back(it->second);
        it = handBack_.erase(it);
      } else {
        if (!next || it->second.at < *next) next = it->second.at;
        ++it;
      }
    }
    if (!due.empty()) {
      // Releasing and storing a trace reach the registry, the database and the store. Views must
      // be able to open and close meanwhile, so mu_ is not held for it.
      lock.unlock();
      for (const auto& h : due) {
        // Only the hold the timer was armed for: a hold the person took
        // again since, without a view, lasts until it is released.
        auto r = control_->ReleaseIfSince(h.computerID, h.userID, h.since);
        if (r) storeTrace(base::Background(), *r);
      }
      lock.lock();
      // Timers may have been added or cancelled while the lock was free, so the map is scanned
      // again with a fresh time before any wait.
      continue;
    }
    // Read under the same lock as the scan, so a timer armed later always changes the number and
    // ends the wait. A stop request ends it too, and so does the earliest due time if there is
    // one. A cancelled timer only causes a round that finds nothing due.
    uint64_t seen = armed_;
    if (next) cv_.wait_until(lock, stop, *next, [&] { return armed_ != seen; });
    else cv_.wait(lock, stop, [&] { return armed_ != seen; });
  }
}

// Runs fn on its own thread, which the destructor joins. fn must not throw, since an exception
// that leaves a thread function ends the process.
void DesktopHandler::spawn(std::function<void()> fn) {
  std::lock_guard g(relaysMu_);
  // Finished threads are cleared only here and in the destructor. Their flag is set as the last
  // step, so joining them under the lock takes hardly any time.
  std::erase_if(relays_, [](Running& r) { return r.done->load(); });  // joins the finished
  // Shared between the thread and the list, because the Running entries move when the vector grows
  // or is erased from, and the thread needs an address that stays valid.
  auto done = std::make_shared<std::atomic<bool>>(false);
  relays_.push_back(Running{std::jthread([fn = std::move(fn), done] {
                              fn();
                              done->store(true);
                            }),
                            done});
}

}  // namespace murvo::handlers
