// The browser actions an agent sends, one at a time per session.
#include <fmt/format.h>

#include "internal/browser/browser.hpp"
#include "internal/browser/guard.hpp"
#include "internal/browser/session.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::browser {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Bounds a whole page action: the steps of the action and the closing URL and screenshot calls
// share one context with this limit.
constexpr auto kActionLimit = 30s;

Response Failed(std::string why) { return Response{.Error = std::move(why)}; }

// A page script's value, or the script's exception as the error.
base::Result<json> Eval(const base::Context& ctx, devtools::Conn& c, const std::string& sess, const std::string& expr) {
  // returnByValue puts the value itself in the reply instead of a handle to it. awaitPromise holds
  // the reply until a promise settles, which lets wait_for accept asynchronous functions.
  auto r = c.Call(ctx, "Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}, {"awaitPromise", true}},
                  sess);
  if (!r) return base::Fail(r.error());
  // A script that throws still makes the protocol call succeed, so the exception has to be looked
  // for in the reply. Its description is preferred, with the shorter "text" as the fallback.
  if (r->contains("exceptionDetails")) {
    const auto& d = (*r)["exceptionDetails"];
    std::string text = d.contains("exception") ? d["exception"].value("description", "") : "";
    if (text.empty()) text = d.value("text", "script error");
    return base::Failf("{}", text);
  }
  // An undefined result carries no "value" member and comes back as JSON null.
  return r->value("result", json::object()).value("value", json());
}

// Calls fn on the element with that node id.
base::Result<json> OnNode(const base::Context& ctx, devtools::Conn& c, const std::string& sess, int64_t node,
                          const std::string& fn) {
  // Functions are called on runtime object ids, not on DOM node ids, so the node is resolved to an
  // object first. An id the browser no longer knows fails here.
  auto obj = c.Call(ctx, "DOM.resolveNode", {{"nodeId", node}}, sess);
  if (!obj) return base::Fail(obj.error());
  std::string id = obj->value("object", json::object()).value("objectId", "");
  auto r = c.Call(ctx, "Runtime.callFunctionOn",
                  {{"objectId", id}, {"functionDeclaration", fn}, {"returnByValue", true}}, sess);
  if (!r) return base::Fail(r.error());
  if (r->contains("exceptionDetails")) return base::Failf("{}", (*r)["exceptionDetails"].value("text", "script error"));
  return r->value("result", json::object()).value("value", json());
}

// Visible means having a box of some size and being neither hidden nor display none. Position is
// not considered, so an element below the fold passes. The selector branch of WaitFor applies the
// same test.
const char* kVisibleFn =
    "function() { const r = this.getBoundingClientRect(); const s = getComputedStyle(this);"
    " return r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== 'none'; }";

std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool space = false;
  for (char ch : s) {
    // The cast matters: isspace is undefined for negative values, which UTF-8 bytes above 127 can
    // be when char is signed.
    if (std::isspace(static_cast<unsigned char>(ch))) {
      space = true;
      continue;
    }
    // A run of blanks is only remembered, and written as one space when another character follows.
    // That drops leading and trailing blanks: "  a \n b " becomes "a b".
    if (space && !out.empty()) out += ' ';
    space = false;
    out += ch;
  }
  return out;
}

// Strings lose their JSON quotes and null becomes empty; other values keep their JSON form, such
// as true or 3.
std::string Plain(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

base::Result<std::string> Extract(const base::Context& ctx, devtools::Conn& c, const std::string& sess) {
  // Depth 0 asks for the root node alone, whose id is needed as the starting point of the selector
  // query.
  auto doc = c.Call(ctx, "DOM.getDocument", {{"depth", 0}}, sess);
  if (!doc) return base::Fail(doc.error());
  int64_t root = doc->value("root", json::object()).value("nodeId", int64_t{0});
  auto found = c.Call(ctx, "DOM.querySelectorAll",
                      {{"nodeId", root}, {"selector", "a, button, input, textarea, select, h1, h2, h3, p, li"}}, sess);
  if (!found) return base::Fail(found.error());
  std::string out = "Elements on the page (use the number as `ref`):\n";
  int lines = 0;
  for (const auto& idv : found->value("nodeIds", json::array())) {
    // The cap counts lines written, not nodes visited, so skipped elements do not use it up.
    if (lines >= 120) break;
    int64_t id = idv.get<int64_t>();
    auto info = OnNode(ctx, c, sess, id,
                       "function() { return [this.tagName.toLowerCase(), this.textContent || '',"
                       " this.getAttribute('href') || '', this.getAttribute('placeholder') || '']; }");
    // One element's failure is skipped below, but once the time is up the remaining calls would
    // fail as well. Checking here returns an error instead of a listing that is silently short.
    if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::ErrDeadlineExceeded));
    if (!info || !info->is_array() || info->size() != 4) continue;
    std::string tag = (*info)[0].get<std::string>();
    std::string text = CollapseSpace((*info)[1].get<std::string>());
    // The limit is in bytes, not characters; the ellipsis is added on top of it.
    if (text.size() > 120) text = std::string(base::TruncateUTF8(text, 120)) + "…";
    // Form fields hold no text content of their own in many cases, so they are listed even when
    // empty. Other elements without text, such as a link around an image, are left out.
    if (text.empty() && tag != "input" && tag != "textarea" && tag != "select") continue;
    // The number in brackets is the DOM node id, which the type and click actions take back as
    // Ref. It refers to the document it was listed from, so a new page needs a new extract.
    out += fmt::format("[{}] {}: {}", id, tag, base::Quote(text));
    if (auto href = (*info)[2].get<std::string>(); !href.empty()) out += fmt::format(" (href: {})", href);
    if (auto ph = (*info)[3].get<std::string>(); !ph.empty()) out += fmt::format(" (placeholder: {})", ph);
    out += '\n';
    ++lines;
  }
  if (lines == 0) out += "(nothing interactive found — try scroll, or goto a page first)\n";
  return out;
}

// Returns plain text rather than a Result: when the tree cannot be had, the reason becomes the
// action's result and not its error.
std::string Accessibility(const base::Context& ctx, devtools::Conn& c, const std::string& sess) {
  auto tree = c.Call(ctx, "Accessibility.getFullAXTree", json::object(), sess);
  if (!tree) return fmt::format("(accessibility tree unavailable: {})", tree.error().What());
  std::string out = "Accessibility tree (role name=value):\n";
  int lines = 0;
  // Role, name and value each arrive as an object wrapping the actual value. This unwraps it,
  // giving an empty string when the property is absent.
  auto prop = [](const json& n, const char* k) {
    return n.contains(k) && n[k].is_object() ? Plain(n[k].value("value", json())) : std::string();
  };
  for (const auto& n : tree->value("nodes", json::array())) {
    if (lines >= 150) break;
    std::string role = prop(n, "role");
    std::string name(base::TrimSpace(prop(n, "name")));
    std::string value(base::TrimSpace(prop(n, "value")));
    if (role.empty() || role == "none" || role == "generic" || role == "InlineTextBox") continue;
    // Text fields are kept without a name, because an agent may still need to know that they
    // exist.
    if (name.empty() && role != "textbox" && role != "combobox" && role != "searchbox") continue;
    // This number is an accessibility node id, a different numbering from the DOM ids in Extract's
    // listing, so it does not serve as a Ref.
    out += fmt::format("[{}] {}", Plain(n.value("nodeId", json())), role);
    if (!name.empty()) out += " name=" + base::Quote(name);
    if (!value.empty()) out += " value=" + base::Quote(value);
    out += '\n';
    ++lines;
  }
  if (lines == 0) out += "(no accessible nodes found — try goto first)\n";
  return out;
}

// Polls until the document is complete. A failed Eval is not final here, since the page's script
// context can be replaced in the middle of a navigation; only the end of ctx gives up.
base::Status WaitLoaded(const base::Context& ctx, devtools::Conn& c, const std::string& sess) {
  for (;;) {
    auto st = Eval(ctx, c, sess, "document.readyState");
    if (st && st->is_string() && st->get<std::string>() == "complete") return base::Ok();
    if (ctx.WaitFor(100ms)) return base::Fail(ctx.Err().value_or(base::ErrDeadlineExceeded));
  }
}

base::Result<std::string> WaitFor(const base::Context& actx, devtools::Conn& c, const std::string& sess,
                                  const Request& req) {
  if (req.Text.empty()) return base::Failf("error: wait_for requires text (CSS selector or JS expression)");
  // Zero and negative timeouts mean 5000 ms, and larger requests are cut to 30000: -1 waits 5000
  // and 60000 waits 30000.
  int64_t ms = req.Timeout <= 0 ? 5000 : std::min<int64_t>(req.Timeout, 30000);
  auto w = base::WithTimeout(actx, std::chrono::milliseconds(ms));
  // Decides how the text is read. One of these characters makes it JavaScript, so "#later" is a
  // selector and "() => false" a script. A selector containing a space or "=" therefore also takes
  // the script branch.
  bool css = req.Text.find_first_of("()=!<>&|; ") == std::string::npos;
  // Dumping the text as JSON yields a quoted and escaped string literal that can be placed inside
  // the script. The replace handler substitutes invalid UTF-8, where the default would throw.
  std::string quoted = json(req.Text).dump(-1, ' ', false, json::error_handler_t::replace);
  // In the script form the text is evaluated first and then called if it turns out to be a
  // function, so both "() => x" and a bare expression work.
  std::string expr =
      css ? fmt::format("(() => {{ const e = document.querySelector({}); if (!e) return false;"
                        " const r = e.getBoundingClientRect(); const s = getComputedStyle(e);"
                        " return r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== 'none'; }})()",
                        quoted)
          : fmt::format("(() => {{ const f = ({}); return typeof f === 'function' ? f() : f; }})()", req.Text);
  auto interval = css ? 100ms : 200ms;
  for (;;) {
    auto v = Eval(w.ctx, c, sess, expr);
    base::Error cause = base::ErrDeadlineExceeded;
    // Only a boolean true ends the wait. A truthy value such as 1 or a non-empty string counts as
    // not yet satisfied.
    if (v && v->is_boolean() && v->get<bool>()) {
      return css ? fmt::format("Selector {} is visible", base::Quote(req.Text))
                 : fmt::format("Condition satisfied after waiting (JS: {})", req.Text);
    }
    bool stop = false;
    if (!v) {
      cause = v.error();
      // A failed Eval has two causes: the script threw, or the time ran out during the call. Time
      // remaining on the context means it was the script.
      stop = !w.ctx.Done();  // a script error ends the wait at once
    }
    // When stop is set, the pause is skipped and the script's own error stays as the cause.
    // Otherwise the context's error is reported. The milliseconds in the message are the limit
    // granted, not the time measured.
    if (stop || w.ctx.WaitFor(interval)) {
      if (!stop) cause = w.ctx.Err().value_or(base::ErrDeadlineExceeded);
      return css ? base::Failf("error: selector {} not visible after {}ms: {}", base::Quote(req.Text), ms, cause.What())
                 : base::Failf("error: wait_for timed out after {}ms: {}", ms, cause.What());
    }
  }
}

base::Status TypeInto(const base::Context& ctx, devtools::Conn& c, const std::string& sess, int64_t ref,
                      const std::string& text) {
  // Waits for the element to become visible, bounded only by the caller's context. Unlike
  // WaitLoaded, a failed call ends the wait at once, because a node that cannot be resolved will
  // not become visible.
  for (;;) {
    auto vis = OnNode(ctx, c, sess, ref, kVisibleFn);
    if (!vis) return base::Fail(vis.error());
    if (vis->is_boolean() && vis->get<bool>()) break;
    if (ctx.WaitFor(100ms)) return base::Fail(ctx.Err().value_or(base::ErrDeadlineExceeded));
  }
  auto kind = OnNode(ctx, c, sess, ref, "function() { return this.tagName === 'INPUT' ? this.type : ''; }");
  if (!kind) return base::Fail(kind.error());
  // Keystrokes cannot fill a file input, so for those the text is passed as the path of a single
  // file, as seen by the browser.
  if (kind->is_string() && kind->get<std::string>() == "file") {
    auto r = c.Call(ctx, "DOM.setFileInputFiles", {{"nodeId", ref}, {"files", json::array({text})}}, sess);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }
  if (auto r = c.Call(ctx, "DOM.focus", {{"nodeId", ref}}, sess); !r) return base::Fail(r.error());
  // Steps by decoded character rather than by byte, so a multi-byte character is sent whole in one
  // key event.
  for (size_t i = 0; i < text.size();) {
    auto [rune, n] = base::DecodeRune(text, i);
    std::string ch = text.substr(i, n);
    i += n;
    json down{{"type", "keyDown"}, {"text", ch}, {"unmodifiedText", ch}, {"key", ch}};
    // Line breaks must arrive as the Enter key for the page to react as it would to a person, for
    // instance by submitting a form.
    if (rune == '\n' || rune == '\r') {
      down = {{"type", "keyDown"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}, {"text", "\r"}};
    } else if (rune == '\t') {
      // Tab carries no text, so it acts as a key and can move the focus. The characters after it
      // then go to whichever element has the focus.
      down = {{"type", "keyDown"}, {"key", "Tab"}, {"code", "Tab"}, {"windowsVirtualKeyCode", 9}};
    }
    if (auto r = c.Call(ctx, "Input.dispatchKeyEvent", down, sess); !r) return base::Fail(r.error());
    json up{{"type", "keyUp"}, {"key", down["key"]}};
    if (auto r = c.Call(ctx, "Input.dispatchKeyEvent", up, sess); !r) return base::Fail(r.error());
  }
  return base::Ok();
}

base::Status Click(const base::Context& ctx, devtools::Conn& c, const std::string& sess, int64_t ref) {
  (void)c.Call(ctx, "DOM.scrollIntoViewIfNeeded", {{"nodeId", ref}}, sess);
  // Quads are measured against the viewport, so the scroll has to come first. Its failure is
  // ignored, because an element without a box is caught by the checks that follow.
  auto quads = c.Call(ctx, "DOM.getContentQuads", {{"nodeId", ref}}, sess);
  if (!quads) return base::Fail(quads.error());
  auto qs = quads->value("quads", json::array());
  // A quad is eight numbers, the x and y of four corners; an element that is not laid out has
  // none.
  if (qs.empty() || qs[0].size() < 8) return base::Failf("the element has no box to click");
  double x = 0, y = 0;
  // Averages the corners to find the middle. Corners (10,20), (30,20), (30,40) and (10,40) give
  // the point (20,30).
  for (int i = 0; i < 4; ++i) {
    x += qs[0][2 * i].get<double>() / 4;
    y += qs[0][2 * i + 1].get<double>() / 4;
  }
  // The pointer moves there first, as a real one would, so hover effects occur before the press.
  // Only press and release name a button.
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    json ev{{"type", type}, {"x", x}, {"y", y}};
    if (std::string(type) != "mouseMoved") {
      ev["button"] = "left";
      ev["clickCount"] = 1;
    }
    if (auto r = c.Call(ctx, "Input.dispatchMouseEvent", ev, sess); !r) return base::Fail(r.error());
  }
  return base::Ok();
}

}  // namespace

// ---- tabs ----

Response Session::openTab(const base::Context& ctx) {
  if (tabs.empty()) return Failed("no browser session");
  auto made = conn->Call(ctx, "Target.createTarget", {{"url", "about:blank"}});
  if (!made) return Failed(fmt::format("could not open new tab: {}", made.error().What()));
  std::string target = made->value("targetId", "");
  // The call above goes to the browser as a whole; commands for the new page need the session id
  // that appears once the tab has attached. An empty id means that did not happen within ten
  // seconds.
  std::string sess = waitPage(target, 10s);
  if (sess.empty()) return Failed("could not open new tab: the tab did not attach");
  (void)conn->Call(ctx, "Page.enable", json::object(), sess);
  // Normally the name is "tab-" and the first eight characters of the target id. A shorter id
  // falls back to the last six digits of the clock's nanosecond count.
  std::string id = target.size() >= 8 ? "tab-" + target.substr(0, 8)
                                      : fmt::format("tab-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                  std::chrono::system_clock::now().time_since_epoch())
                                                                      .count() %
                                                                  1000000);
  // The tab is recorded only after it has attached, so a failure above leaves the tabs and the
  // active one as they were.
  tabs[id] = tab{id, target, sess};
  active = id;
  return Response{.Result = fmt::format("Opened new tab {} (now active)", id), .TabID = id};
}

Response Session::switchTab(const std::string& id) {
  // Without an id this is a query: it lists the tabs in the map's order and changes nothing.
  if (id.empty()) {
    std::string ids;
    for (const auto& [k, _] : tabs) ids += (ids.empty() ? "" : ", ") + k;
    return Response{.Result = fmt::format("Available tabs: {} (active: {})", ids, active), .TabID = active};
  }
  if (!tabs.count(id)) return Failed(fmt::format("tab {} not found", base::Quote(id)));
  // The session's own idea of the active tab decides where later actions go, so it changes even if
  // the browser does not bring the tab forward.
  active = id;
  (void)conn->Call(base::WithTimeout(base::Background(), 5s).ctx, "Target.activateTarget",
                   {{"targetId", tabs[id].targetID}});
  return Response{.Result = fmt::format("Switched to tab {}", id), .TabID = id};
}

Response Session::closeTab(const base::Context& ctx, const std::string& want) {
  std::string id = want.empty() ? active : want;
  // Checked before the lookup, so with a single tab even an unknown id gets this answer. It also
  // guarantees that a tab remains to become active below.
  if (tabs.size() < 2) return Failed("cannot close the last tab");
  auto it = tabs.find(id);
  if (it == tabs.end()) return Failed(fmt::format("tab {} not found", base::Quote(id)));
  (void)conn->Call(ctx, "Target.closeTarget", {{"targetId", it->second.targetID}});
  tabs.erase(it);
  // Closing a background tab leaves the active one alone; otherwise the first remaining id takes
  // over.
  if (active == id) active = tabs.begin()->first;
  return Response{.Result = fmt::format("Closed tab {} (active: {})", id, active), .TabID = active};
}

// ---- Manager ----

Manager::~Manager() { CloseAll(); }

base::Result<std::shared_ptr<Session>> Manager::session(const std::string& key, fleet::SessionPtr computer,
                                                        const std::string& agentID) {
  // Held while a browser is being started, so two first calls for one key cannot start two. Calls
  // for other keys wait as well during that time.
  std::lock_guard g(mu_);
  // An existing session is returned before the computer is looked at, so later calls may pass
  // none.
  if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
  // Only the browser inside the computer may serve an agent: it is the one
  // behind the computer's network and its policy of blocked hosts.
  if (!computer) return base::Failf("no browser is available on this host");
  auto s = onComputer(computer, agentID, log_);
  if (!s) {
    if (log_) log_->Warn("no browser on the Computer", {{"error", s.error()}});
    return base::Fail(s.error());
  }
  // Only a success is stored, so a failed start is tried again on the next action.
  sessions_[key] = *s;
  return *s;
}

int Manager::RelayPort(const std::string& key) {
  std::lock_guard g(mu_);
  auto it = sessions_.find(key);
  return it == sessions_.end() || !it->second->att ? 0 : it->second->att->port;
}

void Manager::Close(const std::string& runID) {
  std::vector<std::shared_ptr<Session>> gone;
  {
    std::lock_guard g(mu_);
    // The NUL ends the run id within the key: "run-1" takes in its agents' keys but not "run-10".
    const std::string prefix = runID + std::string(1, '\0');
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->first == runID || it->first.starts_with(prefix)) {
        gone.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closing happens after the lock is released, so a slow browser does not hold up other runs. The
  // copied pointers keep the sessions alive until then.
  for (auto& s : gone) s->close();
}

void Manager::CloseAll() {
  std::map<std::string, std::shared_ptr<Session>> gone;
  {
    std::lock_guard g(mu_);
    gone.swap(sessions_);
  }
  for (auto& [_, s] : gone) s->close();
}

// The caller's context is left unnamed and unused; the time limits below start from a background
// context, so a caller that gives up does not interrupt the action.
Response Manager::Do(const base::Context&, const std::string& key, const Request& req, fleet::SessionPtr computer,
                     const std::string& agentID) {
  auto got = session(key, std::move(computer), agentID);
  if (!got) return Failed(got.error().What());
  Session& s = **got;
  // Actions of one session run one after another under its own lock, while the manager's lock is
  // already free for other sessions.
  std::lock_guard g(s.mu);
  if (!s.conn) return Failed("no browser session");
  auto bg = base::WithTimeout(base::Background(), 10s);
  // Tab actions return here, before the active page is looked up, and so come back without a
  // screenshot or page address.
  if (req.Action == "open_tab") return s.openTab(bg.ctx);
  if (req.Action == "switch_tab") return s.switchTab(req.TabID);
  if (req.Action == "close_tab") return s.closeTab(bg.ctx, req.TabID);

  auto it = s.tabs.find(s.active);
  if (it == s.tabs.end()) return Failed("no active tab");
  const std::string sess = it->second.session;
  auto action = base::WithTimeout(base::Background(), kActionLimit);
  const auto& ctx = action.ctx;
  devtools::Conn& c = *s.conn;
  std::string result;
  if (req.Action == "goto") {
    if (auto st = CheckURL(req.URL); !st) return Failed(st.error().What());
    auto nav = c.Call(ctx, "Page.navigate", {{"url", std::string(base::TrimSpace(req.URL))}}, sess);
    if (!nav) return Failed(fmt::format("navigation failed: {}", nav.error().What()));
    // A load that fails, for example on a refused connection, still answers the call successfully
    // and puts the reason in errorText.
    if (auto e = nav->value("errorText", ""); !e.empty()) return Failed(fmt::format("navigation failed: {}", e));
    if (auto st = WaitLoaded(ctx, c, sess); !st) return Failed(fmt::format("navigation failed: {}", st.error().What()));
    result = "Navigated to " + req.URL;
  } else if (req.Action == "type") {
    if (req.Ref == 0 || req.Text.empty()) return Failed("type requires a ref and text");
    if (auto st = TypeInto(ctx, c, sess, req.Ref, req.Text); !st) {
      return Failed(fmt::format("type failed: {}", st.error().What()));
    }
    result = fmt::format("Typed into [{}]", req.Ref);
  } else if (req.Action == "click") {
    if (req.Ref == 0) return Failed("click requires a ref from extract");
    if (auto st = Click(ctx, c, sess, req.Ref); !st) return Failed(fmt::format("click failed: {}", st.error().What()));
    result = fmt::format("Clicked [{}]", req.Ref);
  } else if (req.Action == "scroll") {
    // Moves by 80 percent of the window height, so a strip of the previous view stays in sight:
    // 800 pixels for a window of 1000.
    if (auto v = Eval(ctx, c, sess, "window.scrollBy(0, window.innerHeight * 0.8)"); !v) {
      return Failed(fmt::format("scroll failed: {}", v.error().What()));
    }
    result = "Scrolled down";
  } else if (req.Action == "extract") {
    auto listing = Extract(ctx, c, sess);
    if (!listing) return Failed(fmt::format("extract failed: {}", listing.error().What()));
    result = std::move(*listing);
  } else if (req.Action == "wait_for") {
    auto w = WaitFor(ctx, c, sess, req);
    if (!w) {
      std::string text = w.error().What();
      // WaitFor's own messages begin with "error: ", seven characters that would be redundant in
      // the Error field.
      if (text.starts_with("error: ")) text.erase(0, 7);
      return Failed(text);
    }
    result = std::move(*w);
  } else if (req.Action == "screenshot") {
    // Needs no step of its own, because the shared ending below captures the page after each
    // successful page action.
    result = "Captured the page";
  } else if (req.Action == "accessibility") {
    result = Accessibility(ctx, c, sess);
  } else {
    return Failed(fmt::format("unknown browser action {}", base::Quote(req.Action)));
  }
  Response out{.Result = std::move(result), .TabID = s.active};
  auto where = Eval(ctx, c, sess, "document.location.toString()");
  auto shot = c.Call(ctx, "Page.captureScreenshot", {{"format", "png"}}, sess);
  // Address and image are filled in together or not at all. If either call fails, the action still
  // succeeds, with both fields empty.
  if (where && where->is_string() && shot && shot->contains("data")) {
    out.PageURL = where->get<std::string>();
    out.ScreenshotB64 = (*shot)["data"].get<std::string>();
  }
  return out;
}

}  // namespace murvo::browser
