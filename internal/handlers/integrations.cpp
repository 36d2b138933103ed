/*
 * Answers the connection routes in one of two modes, chosen in each handler by whether worker_ is
 * set. With a worker, requests are passed on and its replies translated; without one, the handlers
 * call links_ and google_ directly and turn their errors into statuses. API routes answer in JSON,
 * while the redirect callbacks answer with HTML pages. A GitHub install spans two requests: with a
 * worker, StartGitHub records the state in startedHere_ and GitHubCallback takes it out to finish
 * under the recorded person; without one, a cookie ties the callback to the starting browser.
 * startedHere_ is shared between requests and guarded by startedMu_.
 */
#include "internal/handlers/integrations.hpp"

#include <cctype>
#include <algorithm>
#include <charconv>
#include <fmt/format.h>

#include "internal/handlers/json_body.hpp"
#include "internal/integrations/connectui/connectui.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

using nlohmann::json;

namespace {

constexpr const char* kHTML = "text/html; charset=utf-8";

void page(web::Ctx& c, int status, const std::string& service, const std::string& title, const std::string& body) {
  c.Set("Content-Type", kHTML);
  c.Status(status).Send(connectui::Page(service, title, body));
}

void fail(web::Ctx& c, int status, const std::string& text) { c.Status(status).JSON({{"error", text}}); }

// Cuts the query out of the address as it was sent, so escapes reach the worker unchanged:
// "/cb?state=a%20b" gives "state=a%20b". No "?" and nothing after it both give "".
std::string rawQuery(web::Ctx& c) {
  std::string_view target = c.OriginalURL();
  size_t q = target.find('?');
  return q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
}

// Accepts a decimal number only if it fills the whole string: "42" and "-1" pass, while "",
// "12abc", "+5", " 5" and a value too large for int64_t give nullopt.
std::optional<int64_t> parseInt(const std::string& s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The connect pages carry a one-time state or grant in their address: never
// kept by a cache, never named to another site, never framed.
void securityHeaders(web::Ctx& c) {
  c.Set("Cache-Control", "no-store");
  c.Set("Referrer-Policy", "no-referrer");
  c.Set("X-Frame-Options", "DENY");
}

}  // namespace

// Works byte by byte on the decoded id, so "a/b@c" becomes "a%2Fb%40c" and stays one segment. A
// "%" is escaped as well: an id that already holds "%2F" turns into "%252F" and is not read as a
// slash.
std::string WorkerSegment(std::string_view id) {
  std::string out;
  // The unsigned type matters: isalnum is undefined for the negative values that a plain char can
  // hold for non-ASCII bytes.
  for (unsigned char ch : id) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '~')
      out += static_cast<char>(ch);
    else
      out += fmt::format("%{:02X}", ch);
  }
  return out;
}

// links, google and worker may each be null; the handlers test for that before use. A non-empty
// error text is shown by List as that provider's note when there is no worker.
IntegrationsHandler::IntegrationsHandler(std::shared_ptr<github::Links> links, std::string githubError,
                                         std::shared_ptr<google::Connector> google, std::string googleError,
                                         std::shared_ptr<IntegrationsWorker> worker)
    : links_(std::move(links)),
      githubError_(std::move(githubError)),
      google_(std::move(google)),
      googleError_(std::move(googleError)),
      worker_(std::move(worker)) {}

// A null connector counts as not ready, so callers that pass this test may use google_ without
// another check.
bool IntegrationsHandler::googleReady() const { return google_ && google_->Ready(); }

void IntegrationsHandler::RegisterRoutes(web::Router& r) {
  // The lambdas keep a bare this, so the handler must outlive the router.
  r.Get("/integrations", [this](web::Ctx& c) { List(c); });
  r.Post("/integrations/github/start", [this](web::Ctx& c) { StartGitHub(c); });
  r.Delete("/integrations/github/:id", [this](web::Ctx& c) { UnlinkGitHub(c); });
  r.Post("/integrations/github/finish", [this](web::Ctx& c) { FinishGitHub(c); });
  r.Post("/integrations/google/start", [this](web::Ctx& c) { StartGoogle(c); });
  r.Delete("/integrations/google/:email", [this](web::Ctx& c) { DisconnectGoogle(c); });
  r.Post("/integrations/google/picker/start", [this](web::Ctx& c) { StartPicker(c); });
  r.Delete("/integrations/google/picker/files/:id", [this](web::Ctx& c) { UnpickFile(c); });
}

void IntegrationsHandler::RegisterGitHubWorkerRoutes(web::Router& r) { RegisterRoutes(r); }

// These handlers take no org or user from a session. They rely on the one-time value in the query,
// and for a GitHub install also on the cookie or on the record kept in startedHere_.
void IntegrationsHandler::RegisterPublicRoutes(web::Router& r) {
  r.Get("/integrations/github/callback", [this](web::Ctx& c) { GitHubCallback(c); });
  r.Get("/integrations/google/callback", [this](web::Ctx& c) { GoogleCallback(c); });
  r.Get("/integrations/google/picker", [this](web::Ctx& c) { PickerPage(c); });
  r.Post("/integrations/google/picker/done", [this](web::Ctx& c) { PickerDone(c); });
}

// ---- the connections list ----

json IntegrationsHandler::integrationsFromWorker(web::Ctx& c) {
  // Both entries start out unavailable with no connections, and the failures below only add notes.
  // The client thus gets GitHub and then Google in the same shape, even when the worker is down.
  json gh = {{"id", "github"}, {"name", "GitHub"}, {"available", false}, {"connections", json::array()}};
  json gg = {{"id", "google"}, {"name", "Google Workspace"}, {"available", false}, {"connections", json::array()}};
  auto both = [&](const std::string& g, const std::string& o) {
    gh["note"] = g;
    gg["note"] = o;
    return json{{"integrations", {gh, gg}}};
  };
  auto r = worker_->GitHub(c.Context(), middleware::GetActiveOrgID(c), middleware::GetUserID(c), "GET",
                           "/api/v1/integrations", "");
  // Tested before the status, because a NotConnected reply may leave Status at 0 and would
  // otherwise end in the general "could not list" note.
  if (r && r->NotConnected)
    return both("Connect cloud to link GitHub. Fenwy Passport is on the Murvo worker.",
                "Connect cloud to link Google Workspace. It is on the Murvo worker.");
  if (!r) return both("The Murvo worker could not be reached.", "The Murvo worker could not be reached.");
  // These refuse the cloud token, not the person's session here, so they become a note rather than
  // the status of this answer.
  if (r->Status == 401 || r->Status == 403) {
    std::string t = "The Murvo worker refused this device's cloud token. Connect cloud again.";
    return both(t, t);
  }
  if (r->Status == 404)
    return both("The Murvo worker does not serve connections.", "The Murvo worker does not serve connections.");
  if (r->Status != 200)
    return both("The Murvo worker could not list connections.", "The Murvo worker could not list connections.");
  // Parsing without exceptions gives a discarded value for bad JSON, which fails is_object like
  // any other wrong shape.
  auto body = json::parse(r->Body, nullptr, false);
  if (!body.is_object() || !body.contains("integrations") || !body["integrations"].is_array())
    return both("The Murvo worker could not list connections.", "The Murvo worker could not list connections.");
  // These notes survive only for a provider missing from the reply, since a reported entry
  // replaces the whole placeholder, note included.
  gh["note"] = "The Murvo worker did not report GitHub.";
  gg["note"] = "The Murvo worker did not report Google Workspace.";
  for (auto v : body["integrations"]) {
    if (!v.is_object() || !v.contains("id") || !v["id"].is_string()) continue;
    // v is a copy, so the missing key can be filled in; clients can then loop over connections
    // without a check.
    if (!v.contains("connections")) v["connections"] = json::array();
    if (v["id"] == "github") gh = v;
    if (v["id"] == "google") gg = v;
  }
  return json{{"integrations", {gh, gg}}};
}

// Without a worker, the note for each provider follows an order: a configuration error first, then
// a missing or unready service. Connections are read only when there is no such error and the
// service is ready.
void IntegrationsHandler::List(web::Ctx& c) {
  if (worker_) return c.JSON(integrationsFromWorker(c));
  const std::string org = middleware::GetActiveOrgID(c), user = middleware::GetUserID(c);
  json gh = {{"id", "github"},
             {"name", "GitHub"},
             {"available", links_ && links_->Ready()},
             {"connections", json::array()}};
  if (!githubError_.empty()) {
    gh["note"] = githubError_;
  } else if (!links_) {
    gh["note"] = "Fenwy Passport is not configured on this server";
  } else if (links_->Ready()) {
    for (const auto& i : links_->List(c.Context(), org, user)) gh["connections"].push_back(github::ToJSON(i));
  } else {
    gh["note"] = "Fenwy Passport's client secret is not configured on this server";
  }
  json gg = {{"id", "google"}, {"name", "Google Workspace"}, {"available", googleReady()}, {"connections", json::array()}};
  if (!googleError_.empty()) {
    gg["note"] = googleError_;
  } else if (googleReady()) {
    for (const auto& a : google_->List(c.Context(), org, user)) gg["connections"].push_back(google::ToJSON(a));
    // picker and files are optional keys: a client must read their absence as no picker and no
    // picked files.
    if (google_->PickerReady()) gg["picker"] = true;
    auto files = google_->Picked(c.Context(), org, user);
    if (!files.empty()) {
      gg["files"] = json::array();
      for (const auto& f : files) gg["files"].push_back(google::ToJSON(f));
    }
  } else {
    gg["note"] = "Google Workspace is not configured on this server";
  }
  c.JSON({{"integrations", {gh, gg}}});
}

// ---- forwarding ----

void IntegrationsHandler::forwardGitHub(web::Ctx& c, const std::string& path, const std::string& service) {
  // Serves the Google routes as well; service only fills in the not-connected message. Method and
  // body go on as received, while path is the worker's own, and the org and user come from the
  // session.
  auto r = worker_->GitHub(c.Context(), middleware::GetActiveOrgID(c), middleware::GetUserID(c),
                           std::string(c.Method()), path, c.Body());
  if (r && r->NotConnected) return fail(c, 503, "Connect cloud to link " + service + ". It is on the Murvo worker.");
  if (!r) return fail(c, 502, "the Murvo worker could not be reached: " + r.error().What());
  // Passing 401 or 403 on would look like a refusal of the person's own session, so both become
  // 502. Other statuses, such as 400 or 404, go through with their bodies.
  if (r->Status == 401 || r->Status == 403)
    return fail(c, 502, "the Murvo worker refused this device's cloud token; connect cloud again");
  c.Set("Content-Type", "application/json");
  // A Status left at its default 0 is no HTTP status and is answered as 502.
  c.Status(r->Status == 0 ? 502 : r->Status).Send(r->Body);
}

void IntegrationsHandler::forwardBrowser(web::Ctx& c, const std::string& path, const std::string& contentType,
                                         const std::string& body) {
  // The query carries the state, code or picker key that the worker needs, so it is added back to
  // the fixed path.
  std::string full = path;
  if (std::string q = rawQuery(c); !q.empty()) full += "?" + q;
  auto r = worker_->Browser(c.Context(), std::string(c.Method()), full, body);
  // Reply has no content type, so the caller names the one its route answers with, and failures
  // below keep to it.
  c.Set("Content-Type", contentType);
  if (!r) {
    if (contentType == "application/json") return c.Status(502).Send(json{{"error", "the Murvo worker could not be reached"}}.dump());
    // The page is styled for Google because the callers of this method are all Google routes.
    return c.Status(502).Send(connectui::Page("google", "Not connected", "The Murvo worker could not be reached."));
  }
  c.Status(r->Status == 0 ? 502 : r->Status).Send(r->Body);
}

// ---- GitHub ----

namespace {
// The same 30 minutes as the cookie's Max-Age of 1800 seconds set in StartGitHub, so both modes
// give a person equal time.
constexpr auto kStartedHereFor = std::chrono::minutes(30);
constexpr size_t kStartedHereMost = 1024;

// The browser binding of a start lives in a cookie of its own per state,
// sent back only to the callback; a browser that reached the server over TLS
// sends it back only over TLS.
std::string bindCookie(const std::string& state) { return "murvo_gh_" + state; }

// SameSite=Lax still lets the cookie travel when GitHub redirects the browser here with a GET;
// Strict would hold it back and the callback would find no binding.
std::string bindCookieAttributes(web::Ctx& c, int maxAge) {
  return "; Path=/integrations/github/callback; Max-Age=" + std::to_string(maxAge) + "; HttpOnly; SameSite=Lax" +
         (c.TLS() ? "; Secure" : "");
}

// Walks the header pair by pair and returns the first exact match, undecoded: in "x=1;
// murvo_gh_ab=cd" the name "murvo_gh_ab" gives "cd". A missing cookie and an empty one both give
// "".
std::string cookieValue(web::Ctx& c, const std::string& name) {
  const std::string header = c.Get("Cookie");
  std::string_view all = header;
  while (!all.empty()) {
    size_t end = all.find(';');
    std::string_view pair = all.substr(0, end);
    // The last pair has no ";" after it, so the rest is emptied there to end the loop.
    all = end == std::string_view::npos ? std::string_view{} : all.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // The size test guards the index, and the "=" test keeps a name from matching a longer one
    // that begins with it.
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return std::string(pair.substr(name.size() + 1));
  }
  return "";
}

// The callback's state comes from the address and ends up in a cookie name and a Set-Cookie
// header. Holding it to 32 lowercase hex digits keeps ";", "=" and line breaks out of both.
bool isState(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

// The page of a finished (or refused) install.
void finishedPage(web::Ctx& c, const github::Links::Finished& done) {
  // An unknown or used state is 400, the wrong person or browser is 403, and any other error is
  // reported as GitHub being out of reach. FinishGitHub maps the same errors for JSON, so change
  // both together.
  if (done.Error) {
    const auto& e = *done.Error;
    if (base::Is(e, github::ErrBadState)) return page(c, 400, "github", "This link has expired", e.What() + ".");
    if (base::Is(e, github::ErrNotYours) || base::Is(e, github::ErrNotStarter))
      return page(c, 403, "github", "Not connected", e.What() + ".");
    return page(c, 502, "github", "Not connected", "GitHub could not be reached: " + e.What());
  }
  page(c, 200, "github", "GitHub is connected",
       "Fenwy Passport is connected to " + done.Inst.Account + ". You can close this tab and go back to Fenwy.");
}
}  // namespace

// Finds and erases under one lock, so of two callbacks with the same state only one gets the
// record. An expired record is erased too but not returned.
std::optional<IntegrationsHandler::StartedHere> IntegrationsHandler::takeStartedHere(const std::string& state) {
  std::lock_guard g(startedMu_);
  auto it = startedHere_.find(state);
  if (it == startedHere_.end()) return std::nullopt;
  // Copied first, because erase invalidates the iterator.
  StartedHere by = it->second;
  startedHere_.erase(it);
  if (std::chrono::steady_clock::now() - by.at >= kStartedHereFor) return std::nullopt;
  return by;
}

void IntegrationsHandler::StartGitHub(web::Ctx& c) {
  if (worker_) {
    forwardGitHub(c, "/api/v1/integrations/github/start", "GitHub");
    // forwardGitHub has already written the answer to c, so it is read back from there. Whatever
    // happens below, the client gets the worker's reply; only a 200 with a text state is recorded.
    if (c.StatusCode() != 200) return;
    auto started = json::parse(c.ResponseBody(), nullptr, false);
    if (!started.is_object() || !started.contains("state") || !started["state"].is_string()) return;
    auto now = std::chrono::steady_clock::now();
    std::lock_guard g(startedMu_);
    // Expired starts go first, so live ones are pushed out only when 1024 of them remain. The lock
    // covers the sweep, the bound and the insert together.
    std::erase_if(startedHere_, [&](const auto& e) { return now - e.second.at >= kStartedHereFor; });
    // Bounded: the oldest start gives way.
    while (startedHere_.size() >= kStartedHereMost)
      startedHere_.erase(std::min_element(startedHere_.begin(), startedHere_.end(),
                                          [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
    // The callback has no session to ask, so the ids are kept now for finishOnWorker to act under.
    startedHere_[started["state"].get<std::string>()] =
        StartedHere{now, middleware::GetActiveOrgID(c), middleware::GetUserID(c)};
    return;
  }
  if (!links_ || !links_->Ready()) return fail(c, 503, "GitHub is not configured on this server");
  auto s = links_->Start(c.Context(), middleware::GetActiveOrgID(c), middleware::GetUserID(c));
  if (!s) return fail(c, 500, s.error().What());
  // Bind goes out only in the HttpOnly cookie and not in the JSON, so page scripts do not see it.
  // Since the cookie name holds the state, installs started in several tabs do not overwrite each
  // other.
  c.Append("Set-Cookie", bindCookie(s->State) + "=" + s->Bind + bindCookieAttributes(c, 1800));
  c.JSON({{"state", s->State}, {"url", s->InstallURL}});
}

void IntegrationsHandler::UnlinkGitHub(web::Ctx& c) {
  // Forwarded unchecked, but as one path segment.
  if (worker_) return forwardGitHub(c, "/api/v1/integrations/github/" + WorkerSegment(c.Params("id")), "GitHub");
  // Here the id must be a number. A malformed one and an unconfigured GitHub get the same 400.
  auto id = parseInt(c.Params("id"));
  if (!id || !links_ || !links_->Ready()) return fail(c, 400, "unknown installation");
  auto st = links_->Unlink(c.Context(), middleware::GetActiveOrgID(c), middleware::GetUserID(c), *id);
  if (!st) {
    if (base::Is(st.error(), github::ErrNotOwner)) return fail(c, 403, st.error().What());
    return fail(c, 500, st.error().What());
  }
  c.SendStatus(204);
}

// An install finished by the signed-in person who started it: the local
// server hands its callback's grant on here with that person's session.
void IntegrationsHandler::FinishGitHub(web::Ctx& c) {
  // A repeated "state" would finish whichever copy the reader kept: refused
  // before any state is looked at, here and before it goes to a worker.
  if (refuseDuplicateKeys(c)) return;
  if (worker_) return forwardGitHub(c, "/api/v1/integrations/github/finish", "GitHub");
  if (!links_ || !links_->Ready()) return fail(c, 503, "GitHub is not configured on this server");
  auto body = json::parse(c.Body(), nullptr, false);
  if (!body.is_object()) return fail(c, 400, "invalid body");
  // A missing key or one that is not text reads as "", which leaves the verdict on an empty state
  // or code to Finish.
  auto text = [&](const char* k) {
    return body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : std::string();
  };
  int64_t inst = 0;
  // The id may come as a number or as text: 42 and "42" both give 42, while a missing one or "4x"
  // gives 0.
  if (body.contains("installation_id") && body["installation_id"].is_number_integer())
    inst = body["installation_id"].get<int64_t>();
  else
    inst = parseInt(text("installation_id")).value_or(0);
  // The starter is proved by the session's org and user here, where GitHubCallback passes the
  // cookie's Bind instead.
  auto done = links_->Finish(c.Context(), text("state"), text("code"), inst,
                             {.OrgID = middleware::GetActiveOrgID(c), .UserID = middleware::GetUserID(c)});
  if (done.Error) {
    const auto& e = *done.Error;
    if (base::Is(e, github::ErrBadState)) return fail(c, 400, e.What());
    if (base::Is(e, github::ErrNotYours) || base::Is(e, github::ErrNotStarter)) return fail(c, 403, e.What());
    return fail(c, 502, "GitHub could not be reached: " + e.What());
  }
  c.JSON({{"installation", github::ToJSON(done.Inst)}});
}

void IntegrationsHandler::finishOnWorker(web::Ctx& c, const StartedHere& by) {
  // The body has the keys that FinishGitHub reads, with the id as a number and 0 when the query
  // has none or a malformed one.
  json body = {{"state", c.Query("state")},
               {"code", c.Query("code")},
               {"installation_id", parseInt(c.Query("installation_id")).value_or(0)}};
  // Org and user come from the recorded start, so the worker sees the person who began the
  // install.
  auto r = worker_->GitHub(c.Context(), by.orgID, by.userID, "POST", "/api/v1/integrations/github/finish", body.dump());
  if (!r) return page(c, 502, "github", "Not connected", "The Murvo worker could not be reached.");
  if (r->NotConnected)
    return page(c, 403, "github", "Not connected", "Connect cloud to link GitHub. Fenwy Passport is on the Murvo worker.");
  auto answer = json::parse(r->Body, nullptr, false);
  // The worker's own error text is preferred; without one the page names the status, for example
  // "the Murvo worker answered 500".
  std::string error = answer.is_object() && answer.contains("error") && answer["error"].is_string()
                          ? answer["error"].get<std::string>()
                          : "the Murvo worker answered " + std::to_string(r->Status);
  if (r->Status == 200) {
    std::string account;
    if (answer.is_object() && answer.contains("installation") && answer["installation"].is_object())
      account = answer["installation"].value("account", "");
    return page(c, 200, "github", "GitHub is connected",
                "Fenwy Passport is connected to " + account + ". You can close this tab and go back to Fenwy.");
  }
  // 400 and 403 keep their meaning for the person, and other failures, a refused token's 401
  // included, show as 502.
  if (r->Status == 400) return page(c, 400, "github", "This link has expired", error + ".");
  if (r->Status == 403) return page(c, 403, "github", "Not connected", error + ".");
  page(c, 502, "github", "Not connected", error);
}

void IntegrationsHandler::GitHubCallback(web::Ctx& c) {
  securityHeaders(c);
  if (worker_) {
    // An owner's approval still to come carries no grant to pass on.
    if (c.Query("setup_action") == "request") {
      auto r = worker_->GitHubCallback(c.Context(), rawQuery(c));
      if (!r) return page(c, 502, "github", "Not connected", "The Murvo worker could not be reached.");
      c.Set("Content-Type", kHTML);
      return c.Status(r->Status).Send(r->Body);
    }
    // The state is used up before the worker is called, so reloading the callback, even after a
    // failed attempt, shows the expired page and the install must be started again.
    auto by = takeStartedHere(c.Query("state"));
    if (!by) return page(c, 400, "github", "This link has expired", github::ErrBadState.What() + ".");
    return finishOnWorker(c, *by);
  }
  if (!links_ || !links_->Ready())
    return page(c, 503, "github", "GitHub is not configured", "This Fenwy server cannot connect GitHub yet.");
  if (c.Query("setup_action") == "request")
    return page(c, 200, "github", "Waiting for an owner",
                "An owner of that GitHub organisation has to approve the install. Connect again from Settings once "
                "they have.");
  const std::string state = c.Query("state");
  // A missing or malformed id becomes 0 and is left for Finish to judge.
  int64_t inst = parseInt(c.Query("installation_id")).value_or(0);
  auto done = links_->Finish(c.Context(), state, c.Query("code"), inst,
                             {.Bind = isState(state) ? cookieValue(c, bindCookie(state)) : ""});
  // The binding has done its work whatever the outcome, unless it was refused.
  if (isState(state) && !(done.Error && base::Is(*done.Error, github::ErrNotStarter)))
    c.Append("Set-Cookie", bindCookie(state) + "=" + bindCookieAttributes(c, 0));
  finishedPage(c, done);
}

// ---- Google ----

void IntegrationsHandler::StartGoogle(web::Ctx& c) {
  // Forwarded before googleReady is asked, since with a worker the Google setup of this server
  // does not matter.
  if (worker_) return forwardGitHub(c, "/api/v1/integrations/google/start", "Google Workspace");
  if (!googleReady()) return fail(c, 503, "Google Workspace is not configured on this server");
  auto url = google_->Start(c.Context(), middleware::GetActiveOrgID(c), middleware::GetUserID(c));
  if (!url) return fail(c, 500, url.error().What());
  c.JSON({{"url", *url}});
}

void IntegrationsHandler::DisconnectGoogle(web::Ctx& c) {
  if (worker_)
    return forwardGitHub(c, "/api/v1/integrations/google/" + WorkerSegment(c.Params("email")), "Google Workspace");
  if (!googleReady()) return fail(c, 400, "Google Workspace is not configured");
  auto st = google_->Disconnect(c.Context(), middleware::GetActiveOrgID(c), middleware::GetUserID(c), c.Params("email"));
  if (!st) {
    // Only the ownership error is the caller's to fix and gets 403; the rest are 500.
    if (base::Is(st.error(), google::ErrNotOwner)) return fail(c, 403, st.error().What());
    return fail(c, 500, st.error().What());
  }
  c.SendStatus(204);
}

void IntegrationsHandler::GoogleCallback(web::Ctx& c) {
  securityHeaders(c);
  if (worker_) return forwardBrowser(c, "/integrations/google/callback", kHTML, "");
  if (!googleReady())
    return page(c, 503, "google", "Google Workspace is not configured", "This Fenwy server cannot connect Google yet.");
  // A provider that refuses, for instance because the person declined, redirects with error and no
  // code. That is answered before Finish is tried, and with 200, since nothing broke on this
  // server.
  if (std::string e = c.Query("error"); !e.empty())
    return page(c, 200, "google", "Not connected",
                "Google said: " + e + ". You can close this tab and try again from Settings.");
  auto acc = google_->Finish(c.Context(), c.Query("state"), c.Query("code"));
  if (!acc) {
    // A bad state is the link's fault and gets 400; other errors are treated as a failed exchange
    // with Google, 502.
    if (base::Is(acc.error(), google::ErrBadState))
      return page(c, 400, "google", "This link has expired", acc.error().What() + ".");
    return page(c, 502, "google", "Not connected", acc.error().What());
  }
  page(c, 200, "google", "Google Workspace is connected",
       "Connected as " + acc->Email + ". You can close this tab and go back to Fenwy.");
}

void IntegrationsHandler::StartPicker(web::Ctx& c) {
  if (worker_) return forwardGitHub(c, "/api/v1/integrations/google/picker/start", "Google Workspace");
  // Only a missing connector is caught here; whatever StartPicker itself reports also becomes 400,
  // with its own text.
  if (!google_) return fail(c, 400, "the Google file picker is not configured on this server");
  auto url = google_->StartPicker(c.Context(), middleware::GetActiveOrgID(c), middleware::GetUserID(c));
  if (!url) return fail(c, 400, url.error().What());
  c.JSON({{"url", *url}});
}

void IntegrationsHandler::UnpickFile(web::Ctx& c) {
  if (worker_)
    return forwardGitHub(c, "/api/v1/integrations/google/picker/files/" + WorkerSegment(c.Params("id")),
                         "Google Workspace");
  if (!googleReady()) return fail(c, 400, "Google Workspace is not configured");
  // The file id is passed on as text, unlike a GitHub installation id, which must parse as a
  // number.
  auto st = google_->Unpick(c.Context(), middleware::GetActiveOrgID(c), middleware::GetUserID(c), c.Params("id"));
  if (!st) {
    if (base::Is(st.error(), google::ErrNotOwner)) return fail(c, 403, st.error().What());
    return fail(c, 500, st.error().What());
  }
  c.SendStatus(204);
}

void IntegrationsHandler::PickerPage(web::Ctx& c) {
  securityHeaders(c);
  if (worker_) return forwardBrowser(c, "/integrations/google/picker", kHTML, "");
  c.Set("Content-Type", kHTML);
  if (!google_ || !google_->PickerReady())
    return page(c, 503, "google", "File picker unavailable",
                "The Google file picker is not configured on this Murvo server.");
  // PickerPage fills html through the pointer, and it is sent only once the call has succeeded, so
  // a failure shows the error page alone.
  std::string html;
  if (auto st = google_->PickerPage(c.Context(), &html, c.Query("s")); !st)
    return page(c, 400, "google", "Could not open the file picker", st.error().What());
  c.Status(200).Send(std::move(html));
}

void IntegrationsHandler::PickerDone(web::Ctx& c) {
  // Checked ahead of the mode, so a body with repeated keys is refused here and is not handed to
  // the worker.
  if (refuseDuplicateKeys(c)) return;
  if (worker_) return forwardBrowser(c, "/integrations/google/picker/done", "application/json", c.Body());
  if (!google_ || !google_->PickerReady()) return c.Status(503).Send("");
  auto body = json::parse(c.Body(), nullptr, false);
  // A missing or null files is allowed and means nothing was picked; any other type that is not an
  // array is refused.
  if (!body.is_object() || (body.contains("files") && !body["files"].is_array() && !body["files"].is_null()))
    return fail(c, 400, "invalid body");
  std::vector<google::PickedFile> files;
  if (body.contains("files") && body["files"].is_array()) {
    for (const auto& f : body["files"]) {
      if (!f.is_object()) return fail(c, 400, "invalid body");
      // Keeps three cases apart: absent or null gives "", text gives itself, and any other type
      // gives nullopt. So {"id":"a","name":null} is accepted with an empty name and type, while
      // {"id":5} is refused.
      auto s = [&](const char* k) -> std::optional<std::string> {
        auto it = f.find(k);
        if (it == f.end() || it->is_null()) return std::string();
        if (!it->is_string()) return std::nullopt;
        return it->get<std::string>();
      };
      auto id = s("id"), name = s("name"), mime = s("mime_type");
      // One bad entry refuses the whole request; since FinishPicker runs after the loop, no part
      // of the list has been handed over by then.
      if (!id || !name || !mime) return fail(c, 400, "invalid body");
      files.push_back({.ID = *id, .Name = *name, .MimeType = *mime});
    }
  }
  // The key s in the query says whose pick this is, as no session is read. An empty list is passed
  // on too, and the value returned is reported as picked.
  auto n = google_->FinishPicker(c.Context(), c.Query("s"), files);
  if (!n) return fail(c, 400, n.error().What());
  c.JSON({{"picked", *n}});
}

}  // namespace murvo::handlers
