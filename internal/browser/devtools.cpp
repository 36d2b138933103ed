/*
 * Matches protocol replies to waiting callers by id over one websocket. Call registers a Pending
 * entry under a fresh id, sends the command and sleeps on cv_; Receive finds the entry by the
 * reply's id, fills it and wakes the sleepers, while messages without an id go to the event
 * handler. Ended fails whatever is still pending. mu_ guards the id counter, the pending map and
 * the end reason, and ev_mu_ guards the handler.
 */
#include "internal/browser/devtools.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"

namespace murvo::browser::devtools {

using nlohmann::json;

base::Result<std::shared_ptr<Conn>> Conn::Dial(const base::Context& ctx, const std::string& url, EventFunc on_event) {
  std::shared_ptr<Conn> c(new Conn());
  c->on_event_ = std::move(on_event);
  // The client's callbacks hold only a weak reference. The Conn owns the client, so a shared one
  // would form a cycle and the destructor would never run.
  std::weak_ptr<Conn> weak = c;
  auto ws = wsclient::Client::Dial(
      ctx, url,
      [weak](std::string msg) {
        if (auto self = weak.lock()) self->Receive(msg);
      },
      [weak](const base::Error& why) {
        if (auto self = weak.lock()) self->Ended(why);
      });
  if (!ws) return base::Fail(ws.error());
  c->ws_ = std::move(*ws);
  return c;
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  {
    // Waits for an event handler in progress; none runs after this.
    std::lock_guard g(ev_mu_);
    on_event_ = nullptr;
  }
  if (ws_) ws_->Close();
  Ended(base::Errorf("the browser connection is closed"));
}

void Conn::Ended(const base::Error& why) {
  std::lock_guard g(mu_);
  // The first reason wins: a Close after a dropped connection leaves the original error for later
  // Calls.
  if (!ended_) ended_ = why;
  for (auto& [id, p] : pending_) {
    p->done = true;
    p->err = *ended_;
  }
  pending_.clear();
  cv_.notify_all();
}

void Conn::Receive(const std::string& text) {
  auto j = json::parse(text, nullptr, false);
  if (!j.is_object()) return;
  if (j.contains("id")) {
    std::lock_guard g(mu_);
    auto it = pending_.find(j["id"].get<int64_t>());
    // No entry means a reply to a Post, or to a Call that has already given up.
    if (it == pending_.end()) return;
    auto p = it->second;
    pending_.erase(it);
    p->done = true;
    if (j.contains("error")) {
      p->err = base::Errorf("{}", j["error"].value("message", std::string("unknown error")));
    } else {
      p->result = j.value("result", json::object());
    }
    cv_.notify_all();
    return;
  }
  std::lock_guard g(ev_mu_);
  if (on_event_ && j.contains("method")) {
    on_event_(j["method"].get<std::string>(), j.value("params", json::object()), j.value("sessionId", std::string()));
  }
}

void Conn::Post(const std::string& method, json params, const std::string& session) {
  json msg{{"method", method}, {"params", std::move(params)}};
  {
    std::lock_guard g(mu_);
    msg["id"] = next_id_++;
  }
  if (!session.empty()) msg["sessionId"] = session;
  if (ws_) (void)ws_->Send(msg.dump(-1, ' ', false, json::error_handler_t::replace));
}

base::Result<json> Conn::Call(const base::Context& ctx, const std::string& method, json params,
                              const std::string& session) {
  auto p = std::make_shared<Pending>();
  json msg{{"method", method}, {"params", std::move(params)}};
  int64_t id;
  {
    std::lock_guard g(mu_);
    if (ended_) return base::Fail(*ended_);
    id = next_id_++;
    // Registered before sending, under the same lock as the ended_ check, so neither a fast reply
    // nor Ended can miss it.
    pending_[id] = p;
  }
  msg["id"] = id;
  if (!session.empty()) msg["sessionId"] = session;
  if (auto st = ws_->Send(msg.dump(-1, ' ', false, json::error_handler_t::replace)); !st) {
    std::lock_guard g(mu_);
    pending_.erase(id);
    return base::Fail(st.error());
  }
  std::unique_lock l(mu_);
  if (!base::WaitUntil(ctx, cv_, l, [&] { return p->done; })) {
    pending_.erase(id);
    return base::Fail(ctx.Err().value_or(base::ErrCanceled));
  }
  if (p->err) return base::Fail(*p->err);
  return p->result;
}

}  // namespace murvo::browser::devtools
