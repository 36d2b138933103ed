/*
 * Decides whether a step run may use a tool, and holds the HTTP call open while a person is asked.
 * Authorize gets the policy's decision; when that is "ask" it stores an Ask row, announces it and
 * parks the call in held_. One watcher thread serves the parked calls: it wakes on a signal, a
 * deadline or a poll, reads answers from the database and finishes the calls through their
 * callbacks. The database row is the truth about an answer, and SignalAskAnswered just makes the
 * watcher look sooner. The rest keeps the organisation's policy rows in step with the shipped
 * rules and stores "always allow" rules.
 */
#include "internal/handlers/gateway.hpp"

#include <map>

#include "internal/handlers/json_body.hpp"
#include "internal/gateway/cel/environment.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/task_group.hpp"
#include "pkg/web/limits.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/middleware/step_token.hpp"

namespace murvo::handlers {

using domain::Ask;
using domain::PolicyRule;

namespace {

// The calls waiting on each ask of this process.
struct AskWaiter {
  // Guards signaled and wake, which the signalling thread, the holding request and the watcher all
  // touch.
  std::mutex mu;
  // Stays set until the watcher takes it, so a signal that comes before the watcher looks is not
  // lost.
  bool signaled = false;
  std::function<void()> wake;  // the watcher of a held call, when there is one
};

struct AskWaiters {
  std::mutex mu;
  // Weak pointers: a waiter lives as long as a Held refers to it, and the map alone keeps none
  // alive.
  std::map<std::string, std::weak_ptr<AskWaiter>> byAsk;
};

AskWaiters& waiters() {
  static AskWaiters w;
  return w;
}

// Calls waiting on the same ask share one waiter. The sweep runs under the map's lock before the
// lookup, so an expired entry for this ask is dropped and made anew.
std::shared_ptr<AskWaiter> waiterFor(const std::string& askID) {
  auto& w = waiters();
  std::lock_guard lock(w.mu);
  // Forget waiters that have gone, so the map stays as small as the open asks.
  for (auto it = w.byAsk.begin(); it != w.byAsk.end();) it = it->second.expired() ? w.byAsk.erase(it) : std::next(it);
  auto& slot = w.byAsk[askID];
  auto shared = slot.lock();
  if (!shared) {
    shared = std::make_shared<AskWaiter>();
    slot = shared;
  }
  return shared;
}

constexpr const char* kTimedOut = "nobody answered the request for permission in time";

}  // namespace

// Call it after the answer is stored, because the watcher reacts by reading the row. With no
// waiter here it does nothing, and a call held later finds the answer through the watcher's poll.
void SignalAskAnswered(const std::string& askID) {
  std::shared_ptr<AskWaiter> w;
  {
    auto& all = waiters();
    std::lock_guard lock(all.mu);
    if (auto it = all.byAsk.find(askID); it != all.byAsk.end()) w = it->second.lock();
  }
  if (!w) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(w->mu);
    w->signaled = true;
    // The function is copied out and called after the lock is released, because it takes heldMu_;
    // the two locks are never held together.
    wake = w->wake;
  }
  if (wake) wake();
}

// The reason is left out when empty rather than sent as an empty string. The ordered JSON type
// keeps the members in the order they are set here.
nlohmann::ordered_json AuthorizeDecisionBody(const std::string& decision, const std::string& reason,
                                             bool personAnswered) {
  nlohmann::ordered_json j;
  j["decision"] = decision;
  if (!reason.empty()) j["reason"] = reason;
  j["person_answered"] = personAnswered;
  return j;
}

// Splits a JSON object into its top-level keys and the untouched text of their values, so
// {"a":1,"b":[2, 3]} gives a with 1 and b with [2, 3], inner space kept. Invalid JSON or a top
// level that is not an object gives nullopt; an empty object gives an empty list. Members stay in
// the order their keys first appear.
std::optional<std::vector<std::pair<std::string, std::string>>> RawMembers(std::string_view text) {
  // The scanner below does no checking of its own: it counts on this test for balanced brackets,
  // closed strings and a colon after each key.
  if (!nlohmann::json::accept(text)) return std::nullopt;
  size_t i = 0;
  auto ws = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) i++;
  };
  // The end of the value that starts at i (the text is valid JSON).
  auto skipValue = [&] {
    int depth = 0;
    bool inString = false;
    for (; i < text.size(); i++) {
      char ch = text[i];
      if (inString) {
        if (ch == '\\') {
          i++;
        } else if (ch == '"') {
          inString = false;
          // At depth 0 the string is the whole value, so the scan stops just past its closing
          // quote. Inside an object or array the scan goes on, and brackets within strings are
          // never counted.
          if (depth == 0) {
            i++;
            return;
          }
        }
        continue;
      }
      if (ch == '"') {
        inString = true;
      } else if (ch == '{' || ch == '[') {
        depth++;
      } else if (ch == '}' || ch == ']') {
        // A closing bracket at depth 0 belongs to the enclosing object and ends a bare number,
        // true, false or null, as in {"a":1}. It is left unread for the caller's loop to find.
        if (depth == 0) return;
        if (--depth == 0) {
          i++;
          return;
        }
      } else if (depth == 0 && (ch == ',' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r')) {
        return;
      }
    }
  };
  ws();
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  i++;
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    ws();
    if (i < text.size() && text[i] == '}') break;
    size_t keyStart = i;
    skipValue();
    std::string key = nlohmann::json::parse(text.substr(keyStart, i - keyStart)).get<std::string>();
    ws();
    i++;  // ':'
    ws();
    size_t valueStart = i;
    skipValue();
    std::string raw(text.substr(valueStart, i - valueStart));
    bool replaced = false;
    // A repeated key takes the later value but keeps its first place: {"a":1,"b":2,"a":3} gives a
    // with 3, then b with 2.
    for (auto& m : out) {
      if (m.first == key) {
        m.second = raw;
        replaced = true;
      }
    }
    if (!replaced) out.emplace_back(std::move(key), std::move(raw));
    ws();
    if (i < text.size() && text[i] == ',') i++;
  }
  return out;
}

// A null logger is replaced by a discarding one, so log_ is used without a check elsewhere. The
// database, authorizer and hub may be null, and the methods that use them test for it.
GatewayHandler::GatewayHandler(gateway::AuthorizerPtr authz, std::shared_ptr<orm::DB> db, vask::ClientPtr vask,
                               events::HubPtr hub, notifications::ClientPtr notifications,
                               passport::StorePtr passports, ChatAuthors authors, GatewayOptions opts,
                               logger::LoggerPtr log)
    : authz_(std::move(authz)),
      db_(std::move(db)),
      vask_(std::move(vask)),
      hub_(std::move(hub)),
      notifications_(std::move(notifications)),
      passports_(std::move(passports)),
      authors_(std::move(authors)),
      opts_(opts),
      log_(log ? std::move(log) : logger::Discard()),
      tasks_(std::make_unique<base::TaskGroup>()) {}

GatewayHandler::~GatewayHandler() {
  {
    // Set under heldMu_, so the watcher cannot test the flag, miss the change and then go to sleep
    // past the notification.
    std::lock_guard g(heldMu_);
    stopping_ = true;
  }
  heldCv_.notify_all();
  // Joins the watcher and every background notice and follow-up, those the
  // watcher starts while it ends included.
  tasks_->Stop();
  tasks_->Wait();
}

// One parked call with all that is needed to finish it. Either done or resume is set, never both,
// and watch picks the way to finish by testing resume. It is shared between held_, the watcher's
// working copies and queued follow-ups.
struct GatewayHandler::Held {
  Ask ask;
  std::shared_ptr<web::Parked> call;
  // This reference keeps the waiter alive, and with it the map entry through which a signal finds
  // the call.
  std::shared_ptr<AskWaiter> waiter;
  std::chrono::steady_clock::time_point deadline;
  AskDone done;
  AskResume resume;  // instead of done: finished on a follow-up thread
  // Optional; the watcher runs it in place of done or resume when the client has left.
  std::function<void()> gone;
  base::Context::Registration onGone;
};

// Finishes through done, which writes the answer into the context it is given. Without a database
// no answer could ever be read, so done runs at once on the current request with nullopt, the same
// value a timeout gives.
void GatewayHandler::holdForAnswer(web::Ctx& c, const Ask& ask, AskDone done, std::function<void()> gone) {
  auto h = std::make_shared<Held>();
  h->ask = ask;
  h->done = std::move(done);
  h->gone = std::move(gone);
  if (!db_) {
    h->done(c, std::nullopt);
    return;
  }
  hold(c, h);
}

// For callers that have work left after the answer: resume gets the parked call itself and runs on
// a follow-up thread. Without a database the call is still parked first, so resume is run in the
// same way in either case.
void GatewayHandler::parkForAnswer(web::Ctx& c, const Ask& ask, AskResume resume, std::function<void()> gone) {
  auto h = std::make_shared<Held>();
  h->ask = ask;
  h->resume = std::move(resume);
  h->gone = std::move(gone);
  if (!db_) {
    auto call = c.Park();
    followUp([h, call] { h->resume(call, std::nullopt); });
    return;
  }
  hold(c, h);
}

// Puts the call under the watcher's care. A signal that lands after the waiter is made but before
// wake is installed is kept in signaled, and adding the call sets heldWake_, so the watcher looks
// at it straight away.
void GatewayHandler::hold(web::Ctx& c, const std::shared_ptr<Held>& h) {
  h->waiter = waiterFor(h->ask.ID);
  h->deadline = std::chrono::steady_clock::now() + opts_.AskTimeout;
  h->call = c.Park();
  // Touches nothing but the flag and the condition variable, so it is cheap to run from whichever
  // thread signals or ends the context.
  auto wake = [this] {
    {
      std::lock_guard g(heldMu_);
      heldWake_ = true;
    }
    heldCv_.notify_all();
  };
  {
    std::lock_guard g(h->waiter->mu);
    h->waiter->wake = wake;
  }
  // A client that goes away ends the wait at once.
  h->onGone = h->call->Context().OnDone(wake);
  // Taken after wake is registered with the waiter and the context, because wake locks this same
  // mutex.
  std::lock_guard g(heldMu_);
  held_.push_back(h);
  // The watcher may be asleep until a later time than this call's deadline; the flag makes it work
  // out its wake time again.
  heldWake_ = true;
  // The first held call starts the watcher, which then runs until the handler is destroyed, also
  // while nothing is held.
  if (!watching_) {
    watching_ = true;
    tasks_->Go([this](const base::Context&) { watch(); });
  }
  heldCv_.notify_all();
}

// Counts a call until the watcher has finished it and taken it off the list, so one being answered
// right now is still included.
size_t GatewayHandler::heldCalls() {
  std::lock_guard g(heldMu_);
  return held_.size();
}

// Closes an ask at its deadline. The update applies to a row that is still open, so of an expiry
// and an answer racing for it just one wins. Zero rows changed means another write came first, and
// the row is read again to see whether that was an answer. A failed update or read counts as no
// answer.
std::optional<Ask> GatewayHandler::expireOrAnswered(const Ask& ask) {
  auto bg = base::Background();
  auto n = db_->UpdateColumns<Ask>(bg, {{"status", "expired"}}, "WHERE id = ? AND status = ?", {ask.ID, "open"});
  // An answer that landed just before the deadline is still the person's answer.
  if (n && *n == 0) {
    auto got = db_->Get<Ask>(bg, {ask.ID});
    if (got && *got && (*got)->Status == "answered" && (*got)->Answer) return **got;
  }
  return std::nullopt;
}

// The watcher's loop. heldMu_ is held while choosing when to wake and when changing held_, and
// released for the database reads and callbacks, so requests can be parked meanwhile. nextPoll
// starts at the present time, so the first pass polls at once.
void GatewayHandler::watch() {
  using Clock = std::chrono::steady_clock;
  auto nextPoll = Clock::now();
  std::unique_lock lock(heldMu_);
  while (!stopping_) {
    // Sleeps until the nearer of the next poll and the earliest deadline: with a poll due in 5 s
    // and a deadline in 2 s it wakes after 2 s unless something signals sooner.
    auto wakeAt = nextPoll;
    for (const auto& h : held_) wakeAt = std::min(wakeAt, h->deadline);
    heldCv_.wait_until(lock, wakeAt, [&] { return stopping_ || heldWake_; });
    if (stopping_) break;
    // Cleared in the same locked stretch that copies held_, so a wake arriving during the pass
    // sets it again and leads to another pass.
    heldWake_ = false;
    std::vector<std::shared_ptr<Held>> all = held_;
    lock.unlock();
    auto now = Clock::now();
    // The poll looks at all held calls and finds answers that came without a signal to this
    // process.
    bool poll = now >= nextPoll;
    if (poll) nextPoll = now + std::chrono::duration_cast<Clock::duration>(opts_.AskPoll);
    std::vector<std::shared_ptr<Held>> finished;
    std::vector<std::shared_ptr<Held>> read;
    for (const auto& h : all) {
      if (h->call->Context().Done()) {
        if (h->gone) h->gone();  // the client went: the ask stays open
        finished.push_back(h);
        continue;
      }
      bool signaled;
      {
        std::lock_guard g(h->waiter->mu);
        // Takes the signal and clears it in one step under the lock; one that arrives later counts
        // for the next pass.
        signaled = std::exchange(h->waiter->signaled, false);
      }
      // A wake without a poll reads just the asks that were signalled or are due, not every held
      // one.
      if (signaled || poll || now >= h->deadline) read.push_back(h);
    }
    // The asks to look at, read a few hundred at a time.
    std::map<std::string, Ask> answered;
    // Bounds the placeholders in one query: 450 asks are read as 200, 200 and 50.
    for (size_t i = 0; i < read.size(); i += 200) {
      std::string marks;
      orm::Params ids;
      for (size_t k = i; k < std::min(read.size(), i + 200); k++) {
        marks += marks.empty() ? "?" : ", ?";
        ids.push_back(read[k]->ask.ID);
      }
      // Must come after the ids, since the parameters are bound in the order of the question
      // marks.
      ids.push_back("answered");
      auto rows = db_->Select<Ask>(base::Background(), "WHERE id IN (" + marks + ") AND status = ?", ids);
      if (!rows) continue;  // a failed read waits for the next tick
      for (auto& a : *rows)
        if (a.Answer) answered.emplace(a.ID, a);
    }
    for (const auto& h : read) {
      std::optional<Ask> got;
      if (auto it = answered.find(h->ask.ID); it != answered.end()) {
        // A stored answer is taken before the deadline is looked at, so an answer found in the
        // same pass as the deadline still counts.
        got = it->second;
      } else if (now >= h->deadline) {
        got = expireOrAnswered(h->ask);
      } else {
        // Signalled or polled but not yet answered, or its read failed: the call stays held.
        continue;
      }
      if (h->resume) {
        // Goes to the follow-up threads, so a slow resume does not hold up the other held calls. h
        // and got are copied because the task runs after this pass.
        followUp([h, got] { h->resume(h->call, got); });
      } else {
        h->call->Answer([&](web::Ctx& c) { h->done(c, got); });
      }
      finished.push_back(h);
    }
    for (const auto& h : finished) {
      std::lock_guard g(h->waiter->mu);
      h->waiter->wake = nullptr;
    }
    lock.lock();
    if (!finished.empty()) {
      // Removes by pointer identity and not by position, because calls may have been added to
      // held_ while the lock was released.
      std::erase_if(held_, [&](const std::shared_ptr<Held>& h) {
        return std::find(finished.begin(), finished.end(), h) != finished.end();
      });
    }
  }
}

// The group's context is not passed on, so fn is not told when the handler stops; the destructor
// waits for it to end.
void GatewayHandler::background(std::function<void()> fn) {
  tasks_->Go([fn = std::move(fn)](const base::Context&) { fn(); });
}

// Queues fn and starts a worker unless 16 are running already. Workers drain the queue in order
// and end when it is empty, so an idle handler keeps none of them.
void GatewayHandler::followUp(std::function<void()> fn) {
  // A few threads, so that a burst of answers neither waits behind one slow
  // peer nor starts a thread per call.
  constexpr size_t kFollowUpThreads = 16;
  {
    std::lock_guard lock(followMu_);
    followQueue_.push_back(std::move(fn));
    if (followRunning_ >= kFollowUpThreads) return;
    followRunning_++;
  }
  background([this] {
    while (true) {
      std::function<void()> next;
      {
        std::lock_guard lock(followMu_);
        if (followQueue_.empty()) {
          // The count drops in the same locked stretch that finds the queue empty. A task pushed
          // at that moment is therefore either seen by this worker or starts a new one, and none
          // is left stranded.
          followRunning_--;
          return;
        }
        next = std::move(followQueue_.front());
        followQueue_.pop_front();
      }
      // An exception from one task is logged and the worker goes on; escaping, it would leave
      // followRunning_ one too high and the rest of the queue unserved.
      try {
        next();
      } catch (const std::exception& e) {
        log_->Error("ask follow-up failed", {{"error", e.what()}});
      }
    }
  });
}

void GatewayHandler::RegisterRoutes(web::Router& gw) {
  gw.Post("/authorize", [this](web::Ctx& c) { Authorize(c); });
  gw.Post("/split", [this](web::Ctx& c) { Split(c); });
  gw.Get("/mcp/servers", [this](web::Ctx& c) { ListMCPServers(c); });
  gw.Post("/mcp/call", [this](web::Ctx& c) { CallMCPTool(c); });
}

// Checks the payload before the claims, then asks the authorizer. An allow or deny is answered at
// once; an ask is stored, announced and parked, and this method returns with the call still
// waiting.
void GatewayHandler::Authorize(web::Ctx& c) {
  if (refuseDuplicateKeys(c)) return;
  // The raw text is wanted for target_json, which goes to the authorizer just as the caller wrote
  // it and not reserialised.
  auto members = RawMembers(c.Body());
  std::string tool, target;
  bool ok = members.has_value();
  if (ok) {
    for (const auto& [key, raw] : *members) {
      // Keys match without regard to case, so "Tool" works too. A null tool is treated like a
      // missing one and leaves the name empty, while a number or an object makes the payload
      // invalid.
      if (base::EqualFold(key, "tool")) {
        auto v = nlohmann::json::parse(raw);
        if (v.is_string()) {
          tool = v.get<std::string>();
        } else if (!v.is_null()) {
          ok = false;
        }
      } else if (base::EqualFold(key, "target_json")) {
        target = raw;
      }
    }
  }
  if (!ok) {
    c.Status(400).JSON({{"error", "invalid payload"}});
    return;
  }
  const auto* claims = middleware::GetStepClaims(c);
  if (!claims) {
    c.Status(401).JSON({{"error", "missing step claims"}});
    return;
  }
  // Without an authorizer the call is refused; nothing is allowed by default.
  if (!authz_) {
    c.Status(403).JSONOrdered(AuthorizeDecisionBody("deny", "the policy is not available on this server"));
    return;
  }
  // Decisions and their records outlive a caller that goes away.
  base::Context lasting = base::WithoutCancel(c.Context());
  ensureShippedRules(lasting, claims->OrgID);
  auto decided = authz_->Authorize(lasting, {.OrgID = claims->OrgID,
                                             .RunID = claims->RunID,
                                             .StepRunID = claims->StepRunID,
                                             .ActorKind = "agent",
                                             .ActorID = "agent",
                                             .Tool = tool,
                                             .TargetJSON = target});
  if (!decided.ok()) {
    log_->Warn("gateway decision not recorded", {{"error", decided.Error->What()}, {"step_run_id", claims->StepRunID}});
    c.Status(403).JSONOrdered(AuthorizeDecisionBody(decided.Entry.Decision, decided.Entry.Reason));
    return;
  }
  const auto& entry = decided.Entry;
  std::optional<Ask> ask;
  std::string contextText;
  // The policy's question is built from the tool and the reason. For ask_person the call is itself
  // the question, so the text comes from the target instead.
  if (entry.Decision == "ask" && tool != "ask_person") {
    ask = Ask{.ID = base::NewUUID(),
              .StepRunID = claims->StepRunID,
              .Question = fmt::format("Allow {}? The policy routes this to a person: {}", tool, entry.Reason),
              .Kind = "policy",
              .Status = "open",
              .Tool = tool};
    contextText = tool;
  } else if (entry.Decision == "ask") {
    // The agent's own question: {question, context}, or null for an empty one.
    auto t = nlohmann::json::parse(target, nullptr, false);
    bool readable = !target.empty() && !t.is_discarded() && (t.is_null() || t.is_object());
    std::string question;
    if (readable && t.is_object()) {
      auto q = t.find("question"), cx = t.find("context");
      if (q != t.end() && !q->is_null()) {
        if (q->is_string()) question = q->get<std::string>(); else readable = false;
      }
      if (cx != t.end() && !cx->is_null()) {
        if (cx->is_string()) contextText = cx->get<std::string>(); else readable = false;
      }
    }
    if (readable) {
      ask = Ask{.ID = base::NewUUID(), .StepRunID = claims->StepRunID, .Question = question, .Kind = "explicit",
                .Status = "open", .Tool = tool};
    }
  }
  if (ask) {
    // A runner makes a few calls at a time; a step run holding this many open
    // asks is flooding its person, and the call is refused before anything is stored.
    if (tooManyOpenAsks(lasting, claims->StepRunID)) {
      c.Status(403).JSONOrdered(AuthorizeDecisionBody("deny", kTooManyAsks));
      return;
    }
    // A caller that went while its call waited for a worker would leave an
    // ask no one waits on: it makes none.
    if (web::PeerGone(c)) {
      c.Status(403).JSONOrdered(AuthorizeDecisionBody("deny", kCallerGone));
      return;
    }
    if (!db_ || !db_->Insert(lasting, *ask)) {
      // Nothing could ever answer an ask that is not stored: refuse at once.
      log_->Warn("ask not stored", {{"step_run_id", claims->StepRunID}, {"tool", tool}});
      c.Status(403).JSONOrdered(
          AuthorizeDecisionBody("deny", "the request for permission could not be stored, so the call is refused"));
      return;
    }
    // Comes after the insert because the notices carry the ask's ID, and an answer may follow as
    // soon as they are out. If it arrives before the call is held, the watcher's reading of the
    // row still finds it.
    publishAskOpen(claims->OrgID, *ask);
    chatNotice(lasting, *ask, ask->Kind == "policy" ? tool : contextText);
    waitForAsk(c, tool, claims->OrgID, *ask);
    return;
  }
  c.Status(entry.Decision == "deny" ? 403 : 200).JSONOrdered(AuthorizeDecisionBody(entry.Decision, entry.Reason));
}

// The limit is inclusive: with kMaxOpenAsksPerStepRun asks open, the next is refused. A failed
// count does not refuse the call.
bool GatewayHandler::tooManyOpenAsks(const base::Context& ctx, const std::string& stepRunID) {
  if (!db_) return false;
  auto open = db_->Count<Ask>(ctx, "WHERE step_run_id = ? AND status = ?", {stepRunID, "open"});
  return open && *open >= kMaxOpenAsksPerStepRun;
}

// The callback copies what it needs, since it runs on the watcher thread long after Authorize has
// returned. person_answered is true when an answer was found, whatever it said, and false after a
// timeout.
void GatewayHandler::waitForAsk(web::Ctx& c, const std::string& tool, const std::string& orgID, const Ask& ask) {
  holdForAnswer(c, ask, [this, tool, orgID, ask](web::Ctx& rc, const std::optional<Ask>& got) {
    auto r = resolution(tool, orgID, ask, got);
    rc.Status(r.Status).JSONOrdered(AuthorizeDecisionBody(r.Decision, r.Reason, got.has_value()));
  });
}

// Turns the answer's text into a status and a decision. The three fixed words are tried first for
// both kinds of ask, after trimming, so " allow " counts as allow. Other text, say "use the test
// database", refuses a policy ask with 403 but answers an explicit one with 200, the text being
// the reason.
GatewayHandler::Resolution GatewayHandler::resolution(const std::string& tool, const std::string& orgID,
                                                      const Ask& ask, const std::optional<Ask>& got) {
  auto ctx = base::Background();
  if (!got) return {504, "deny", kTimedOut};
  std::string answer(base::TrimSpace(got->Answer.value_or("")));
  if (answer == "deny") return {403, "deny", "refused by a person"};
  if (answer == "allow") return {200, "allow", "allowed by a person"};
  if (answer == "allow_always") {
    if (got->AnsweredBy && !got->AnsweredBy->empty()) {
      // A rule that cannot be stored is logged, and this call is allowed all the same; the
      // person's answer covers it.
      if (auto st = rememberAllow(base::WithoutCancel(ctx), orgID, tool, *got->AnsweredBy); !st) {
        log_->Warn("always-allow rule not stored", {{"error", st.error()}, {"ask_id", ask.ID}});
      }
    }
    return {200, "allow", "allowed by a person"};
  }
  if (ask.Kind == "policy") return {403, "deny", "refused by a person"};
  return {200, "allow", answer};
}

// The event always carries the ask's ID and prompt; the task's ID and title are added when the
// lookups find them. Without a hub or an organisation it returns first, so the notification is
// skipped as well.
void GatewayHandler::publishAskOpen(const std::string& orgID, const Ask& ask) {
  if (!hub_ || orgID.empty()) return;
  nlohmann::ordered_json payload;
  std::string prompt(base::TruncateUTF8(ask.Question, 160));
  payload["ask_id"] = ask.ID;
  payload["prompt"] = prompt;
  if (db_) {
    auto bg = base::Background();
    auto sr = db_->Get<domain::StepRun>(bg, {ask.StepRunID});
    std::optional<domain::Run> run;
    if (sr && *sr) {
      if (auto r = db_->Get<domain::Run>(bg, {(*sr)->RunID}); r && *r) run = **r;
    }
    if (run) {
      payload["task_id"] = run->TaskID;
      if (auto t = db_->Get<domain::Task>(bg, {run->TaskID}); t && *t) {
        domain::Task task = **t;
        payload["task_title"] = task.Title;
        if (notifications::Enabled(notifications_.get())) {
          // On the follow-up threads: a burst of asks queues its notices
          // behind a few threads instead of starting one each.
          followUp([n = notifications_, log = log_, task, ask, prompt] {
            // Works on copies of the client, logger, task and ask, because it runs after this
            // method has returned.
            if (auto st = n->SendAskNotification(base::Background(), task.CreatedBy, ask.ID, ask.Kind, task.ID,
                                                 task.Title, prompt);
                !st) {
              log->Warn("ask notification not sent", {{"error", st.error()}, {"ask_id", ask.ID}});
            }
          });
        }
      }
    }
  }
  hub_->Publish(orgID, "ask.open", payload);
}

// Needs both an author and a channel. A label goes before the question, as in "**reviewer**: Allow
// ...".
void GatewayHandler::chatNotice(const base::Context& ctx, const Ask& ask, const std::string& contextText) {
  if (!vask::Enabled(vask_.get())) return;
  auto [author, label] = chatAuthorForStepRun(ctx, ask.StepRunID);
  std::string channel = vaskChannelForStepRun(ctx, ask.StepRunID);
  if (author.empty() || channel.empty()) return;
  std::string question = label.empty() ? ask.Question : label + ": " + ask.Question;
  (void)vask_->NotifyAsk(ctx, channel, author, ask.ID, question, contextText);  // nothing depends on it
}

// Returns the author and a label for the question. When AuthorFor reports own, the label is empty;
// otherwise it is the role, or what WorkerLabel makes of it, in bold. A missing row on the way to
// the task gives an empty pair, which chatNotice takes as nothing to send.
std::pair<std::string, std::string> GatewayHandler::chatAuthorForStepRun(const base::Context& ctx,
                                                                         const std::string& stepRunID) {
  if (!db_ || !authors_.AuthorFor) return {};
  auto sr = db_->Get<domain::StepRun>(ctx, {stepRunID});
  if (!sr || !*sr) return {};
  auto run = db_->Get<domain::Run>(ctx, {(*sr)->RunID});
  if (!run || !*run) return {};
  auto task = db_->Get<domain::Task>(ctx, {(*run)->TaskID});
  if (!task || !*task) return {};
  std::string role;
  // A step that cannot be read leaves the role empty and does not stop the lookup.
  if (auto step = db_->Get<domain::Step>(ctx, {(*sr)->StepID}); step && *step) role = (*step)->Role;
  auto [author, own] = authors_.AuthorFor(ctx, **task, role);
  if (own) return {author, ""};
  std::string label = authors_.WorkerLabel ? authors_.WorkerLabel("", role) : role;
  return {author, "**" + label + "**"};
}

std::string GatewayHandler::vaskChannelForStepRun(const base::Context& ctx, const std::string& stepRunID) {
  if (!db_) return "";
  auto sr = db_->Get<domain::StepRun>(ctx, {stepRunID});
  if (!sr || !*sr) return "";
  auto run = db_->Get<domain::Run>(ctx, {(*sr)->RunID});
  if (!run || !*run) return "";
  auto task = db_->Get<domain::Task>(ctx, {(*run)->TaskID});
  if (!task || !*task) return "";
  return (*task)->VaskChannelID.value_or("");
}

// Reaches the task through the step's plan and not through the run, as the role is needed from the
// step anyway. A missing row gives an empty string.
std::string GatewayHandler::agentForStepRun(const base::Context& ctx, const std::string& stepRunID) {
  if (!db_ || !authors_.AgentForRole) return "";
  auto sr = db_->Get<domain::StepRun>(ctx, {stepRunID});
  if (!sr || !*sr) return "";
  auto step = db_->Get<domain::Step>(ctx, {(*sr)->StepID});
  if (!step || !*step) return "";
  auto plan = db_->Get<domain::Plan>(ctx, {(*step)->PlanID});
  if (!plan || !*plan) return "";
  return authors_.AgentForRole(ctx, (*plan)->TaskID, (*step)->Role);
}

// ---------------------------------------------------------------------------
// Rule upkeep. Failures are not reported: decisions then run on the rows as they are.

namespace {

// Looks up by the fixed ID of a shipped rule. Stored rows get a fresh UUID instead, so in the
// database these rules are found by name.
std::optional<PolicyRule> shippedRule(const std::string& orgID, std::string_view id) {
  for (auto& r : gateway::DefaultRules(orgID)) {
    if (r.ID == id) return r;
  }
  return std::nullopt;
}

// A failed count reads as zero, that is, as "no such row".
int64_t countOr0(base::Result<int64_t> n) { return n ? *n : 0; }

}  // namespace

void GatewayHandler::ensureShippedRules(const base::Context& ctx, const std::string& orgID) {
  if (!db_) return;
  // The upkeep runs on every call, and mostly finds nothing to do: one read
  // of the organisation's rows that bear a shipped rule's name tells both
  // steps what to change, so a call writes only when something must change.
  std::vector<std::string> names;
  for (const auto& r : gateway::DefaultRules(orgID)) names.push_back(r.Name);
  std::string sql = "SELECT name, cel_expr, effect FROM policy_rules WHERE org_id = ? AND name IN (";
  orm::Params params{orgID};
  for (size_t i = 0; i < names.size(); i++) {
    // One placeholder per name, so three names give "IN (?, ?, ?)"; the names themselves are bound
    // as parameters.
    sql += i ? ", ?" : "?";
    params.push_back(names[i]);
  }
  sql += ")";
  auto rows = db_->Scan<std::string, std::optional<std::string>, std::optional<std::string>>(ctx, sql, params);
  // Unread, both steps ask the database as they would on their own.
  RuleRows seen;
  if (rows) seen = std::move(*rows);
  else log_->Warn("shipped rules not read", {{"error", rows.error()}, {"org_id", orgID}});
  // One snapshot serves both steps: this one changes effects alone, and the next looks at names
  // alone.
  relaxShippedRules(ctx, orgID, seen);
  ensureQuibraWriteRule(ctx, orgID, seen);
}

namespace {

// Whether the rows read hold one with this name (and expression and effect,
// when given).
bool hasRule(const GatewayHandler::RuleRows& rows, const std::string& name, const std::string* expr, const char* effect) {
  // rows must hold a value, which callers test first. A null column compares as an empty string.
  for (const auto& [n, e, eff] : *rows) {
    if (n != name) continue;
    if (expr && e.value_or("") != *expr) continue;
    if (effect && eff.value_or("") != effect) continue;
    return true;
  }
  return false;
}

}  // namespace

// Moves rows that still say "ask" to the effect now shipped. Name, expression and effect must all
// match, so a rule whose expression was edited is left alone.
void GatewayHandler::relaxShippedRules(const base::Context& ctx, const std::string& orgID, const RuleRows& rows) {
  if (!db_) return;
  for (const char* id : {"default:desktop", "default:egress", "default:split"}) {
    auto r = shippedRule(orgID, id);
    if (!r || r->Effect == "ask") continue;
    // Skips the write when the snapshot shows nothing to change. Without a snapshot the update
    // runs anyway, and its own conditions decide.
    if (rows && !hasRule(rows, r->Name, &r->CelExpr, "ask")) continue;
    auto n = db_->UpdateColumns<PolicyRule>(ctx, {{"effect", r->Effect}},
                                            "WHERE org_id = ? AND name = ? AND cel_expr = ? AND effect = ?",
                                            {orgID, r->Name, r->CelExpr, "ask"});
    // Tried again on the organisation's next call; the rule asks meanwhile.
    if (!n) log_->Warn("shipped rule not relaxed", {{"error", n.error()}, {"org_id", orgID}, {"rule", r->Name}});
  }
}

void GatewayHandler::ensureQuibraWriteRule(const base::Context& ctx, const std::string& orgID, const RuleRows& rows) {
  if (!db_) return;
  auto named = [&](const std::string& name) {
    if (rows) return hasRule(rows, name, nullptr, nullptr);
    return countOr0(db_->Count<PolicyRule>(ctx, "WHERE org_id = ? AND name = ?", {orgID, name})) > 0;
  };
  // The lookups in this method are dereferenced without a test, so DefaultRules must go on holding
  // all three of these IDs.
  auto egress = shippedRule(orgID, "default:egress");
  // Only organisations whose rules were seeded from the shipped ones.
  if (!named(egress->Name)) return;
  for (const char* id : {"default:quibra-write", "default:mcp-write"}) {
    auto r = shippedRule(orgID, id);
    // Goes by name alone: an edited row that keeps its name is not added again, but a deleted one
    // comes back.
    if (named(r->Name)) continue;
    // The shipped ID is the same for all organisations, so each stored row needs its own.
    r->ID = base::NewUUID();
    if (auto st = db_->Insert(ctx, *r); !st) {
      log_->Warn("shipped rule not added", {{"error", st.error()}, {"org_id", orgID}, {"rule", r->Name}});
    }
  }
}

// A single existing rule, of whatever kind, counts as seeded. Failure is logged and not returned,
// so the caller carries on.
void GatewayHandler::seedDefaultPolicy(const base::Context& ctx, const std::string& orgID) {
  if (!db_) return;
  // One transaction: the organisation is seeded in full or not at all, and
  // on SQLite two first seedings cannot both find it empty.
  auto seeded = db_->Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
    auto n = tx.Count<PolicyRule>(ctx, "WHERE org_id = ?", {orgID});
    if (!n) return std::unexpected(n.error());
    if (*n > 0) return base::Ok();
    for (auto r : gateway::DefaultRules(orgID)) {
      r.ID = base::NewUUID();
      if (auto st = tx.Insert(ctx, r); !st) return st;
    }
    return base::Ok();
  });
  if (!seeded) log_->Error("default policy not seeded", {{"error", seeded.error()}, {"org_id", orgID}});
}

namespace {

// The rule an "always allow" of tool stores (expr: "tool == " and the quoted tool).
PolicyRule rememberedAllow(const std::string& orgID, const std::string& tool, std::string expr) {
  // Used both for the row that is stored and for the trial decision in ruleKeptOverAllowAlways, so
  // the forecast is made with the rule as it would be stored.
  return PolicyRule{.ID = base::NewUUID(),
                    .OrgID = orgID,
                    .Scope = "global",
                    .Name = "always allow " + tool,
                    .Priority = 5,
                    .CelExpr = std::move(expr),
                    .Effect = "allow"};
}

}  // namespace

// Finds the rule that will still ask or refuse the next time although a person chose "always
// allow"; nullopt means there is none to report. It matches on the same expression text as
// rememberAllow, so both must build that text alike.
std::optional<KeptRule> ruleKeptOverAllowAlways(orm::DB& db, gateway::Authorizer* authz, const base::Context& ctx,
                                                const gateway::AuthRequest& next) {
  auto quoted = gateway::cel::QuoteString(next.Tool);
  if (!quoted) return std::nullopt;
  auto rule = db.SelectOne<PolicyRule>(ctx, "WHERE org_id = ? AND cel_expr = ? ORDER BY priority, id",
                                       {next.OrgID, "tool == " + *quoted});
  if (!rule) return std::nullopt;
  if (!*rule) {
    // The allow will be stored; a rule tried before it still decides the
    // next call when it asks or refuses.
    if (!authz) return std::nullopt;
    std::optional<PolicyRule> by;
    auto d = authz->DecideWith(ctx, next, rememberedAllow(next.OrgID, next.Tool, "tool == " + *quoted), &by);
    if ((d.Effect != "ask" && d.Effect != "deny") || !by) return std::nullopt;
    return KeptRule{.rule = *by, .next = d.Effect, .reason = d.Reason, .allowStored = true};
  }
  KeptRule kept{.rule = **rule, .next = (*rule)->Effect};
  if (authz) {
    // The tool's own rule need not be the one that decides. If it says "allow" but the policy asks
    // first, next becomes "ask"; if the policy allows, there is nothing to report.
    auto d = authz->Decide(ctx, next);
    kept.next = d.Effect;
    kept.reason = d.Reason;
  }
  if (kept.next != "ask" && kept.next != "deny") return std::nullopt;
  return kept;
}

// Expects next to be "ask" or "deny", and words anything but "deny" as being asked again. The
// stored case comes first, as there the rule named is another one than the tool's own.
std::string keptRuleSentence(const KeptRule& k, std::string_view tool) {
  const std::string name = base::Quote(k.rule.Name);
  // Settings sets the permission of MCP tools only; a rule of another tool
  // is named as the policy's.
  const bool inSettings = tool.starts_with("mcp.") || tool.starts_with("quibra.");
  constexpr std::string_view kWhere = "to change it, open Settings, MCP servers, and set the tool's permission.";
  if (k.allowStored)
    return fmt::format(
        "Allowed this once. A rule allowing this tool was stored, but the policy rule {} is tried "
        "before it and {}.",
        name, k.next == "deny" ? "refuses, so the next call will be refused" : "asks, so you will be asked again");
  if (k.next == "deny") {
    if (!inSettings) return fmt::format("Allowed this once. The policy rule {} stays, so the next call will be refused.", name);
    return fmt::format("Allowed this once. Your Settings rule {} stays, so the next call will be refused; {}", name,
                       kWhere);
  }
  if (k.rule.Effect == "allow") {
    // The tool's own rule allows it, but a rule tried before it asks.
    return fmt::format("Allowed this once. Nothing new was stored: this tool's rule {} already allows it, but the "
                       "policy asks first ({}), so you will be asked again.",
                       name, k.reason);
  }
  if (!inSettings) return fmt::format("Allowed this once. The policy rule {} stays, so you will be asked again.", name);
  return fmt::format("Allowed this once. Your Settings rule {} stays, so you will be asked again; {}", name, kWhere);
}

// Any rule with this exact expression counts as already there, whatever its effect, so an existing
// "deny" for the tool is kept and no allow is added beside it.
base::Status GatewayHandler::rememberAllow(const base::Context& ctx, const std::string& orgID,
                                           const std::string& tool, const std::string& /*decidedBy*/) {
  if (!db_) return base::Fail(base::Error("no database"));
  auto quoted = gateway::cel::QuoteString(tool);
  if (!quoted) return base::Fail(quoted.error());
  std::string expr = "tool == " + *quoted;
  if (countOr0(db_->Count<PolicyRule>(ctx, "WHERE org_id = ? AND cel_expr = ?", {orgID, expr})) > 0) return base::Ok();
  // Must come before the insert: seeding skips an organisation that has any rule, so storing the
  // allow first would leave it without the shipped ones.
  seedDefaultPolicy(ctx, orgID);
  PolicyRule r = rememberedAllow(orgID, tool, expr);
  return db_->Insert(ctx, r);
}

}  // namespace murvo::handlers
