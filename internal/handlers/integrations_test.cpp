/*
 * Sends in-process requests through a web::App to IntegrationsHandler and checks its answers in
 * three arrangements: with a scripted worker behind it, with nothing configured, and with
 * github::Links over a test database. The worker tests set the scripted reply, make a request
 * through Served, then compare the recorded call and the answer. Reply and recording last for a
 * whole test, so each must be set or cleared before the request it concerns. The database test is
 * one long sequence, in which later counts of state rows depend on the starts and callbacks before
 * them.
 */
#include "internal/handlers/integrations.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/domain/frame_records.hpp"
#include "internal/domain/migrate.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/random.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::handlers {
namespace {

using nlohmann::json;

// The worker as a recording: each call's method and path, and a scripted reply.
class RecordingWorker : public IntegrationsWorker {
 public:
  // kind tells which override was called: "browser", "api" or "callback". For a callback, path
  // holds the raw query instead of a path.
  struct Seen {
    std::string kind, method, path, body;
  };
  std::vector<Seen> seen;
  // An empty optional plays a worker that cannot be reached, while a Reply with a 4xx or 5xx
  // status plays one that answered with a refusal. The handler words the two differently.
  std::optional<Reply> reply = Reply{200, R"({"ok":true})", false};
  // Read by GitHub() alone, where it wins over reply. Browser() and GitHubCallback() answer from
  // reply whatever this says.
  bool noToken = false;

  // The call is recorded before the reply is looked at, so a failed call counts in seen as well.
  base::Result<Reply> Browser(const base::Context&, const std::string& method, const std::string& path,
                              const std::string& body) override {
    seen.push_back({"browser", method, path, body});
    if (!reply) return base::Fail(base::Error("connection refused"));
    return *reply;
  }
  // Serves the Google API routes too, as the table of EveryRouteGoesToTheWorker shows. The two
  // unnamed strings are not recorded, so no test here can check what the handler passes in them.
  base::Result<Reply> GitHub(const base::Context&, const std::string&, const std::string&, const std::string& method,
                             const std::string& path, const std::string& body) override {
    seen.push_back({"api", method, path, body});
    if (noToken) return Reply{0, "", true};
    if (!reply) return base::Fail(base::Error("connection refused"));
    return *reply;
  }
  base::Result<Reply> GitHubCallback(const base::Context&, const std::string& rawQuery) override {
    seen.push_back({"callback", "GET", rawQuery, ""});
    if (!reply) return base::Fail(base::Error("connection refused"));
    return *reply;
  }
};

// Members are destroyed in reverse order, so app, which holds the routes, goes before the handler
// they were registered from. The worker is shared with the handler, which lets a test change the
// scripted reply between requests.
struct Served {
  std::shared_ptr<RecordingWorker> worker = std::make_shared<RecordingWorker>();
  std::unique_ptr<IntegrationsHandler> handler;
  web::App app;
  Served() {
    handler = std::make_unique<IntegrationsHandler>(nullptr, "", nullptr, "", worker);
    // Plays the sign-in step: requests under /api/v1 arrive as u-1 of org-1. The public routes are
    // registered on app itself, outside this group, so callbacks and picker pages are served
    // without these locals.
    auto api = app.Group("/api/v1", {[](web::Ctx& c) {
                           c.Locals("claims", middleware::Claims{.UserID = "u-1", .OrgID = "org-1"});
                           c.Locals("userID", std::string("u-1"));
                           c.Next();
                         }});
    handler->RegisterRoutes(api);
    handler->RegisterPublicRoutes(app);
  }
  web::TestResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    return app.Test({.Method = method, .Target = target, .Body = body});
  }
};

// A path segment is decoded and encoded afresh on its way to the worker, dots included. Both ".."
// and ".%2E" therefore arrive as "%2E%2E" and cannot climb to a parent path, and "a%3Fb" keeps its
// question mark encoded, so it starts no query. The browser routes pass path and query on
// unchanged.
TEST(IntegrationsForwarding, EveryRouteGoesToTheWorker) {
  Served s;
  struct Case {
    std::string method, target, kind, path;
  } cases[] = {
      {"POST", "/api/v1/integrations/github/start", "api", "/api/v1/integrations/github/start"},
      {"POST", "/api/v1/integrations/github/finish", "api", "/api/v1/integrations/github/finish"},
      {"DELETE", "/api/v1/integrations/github/..", "api", "/api/v1/integrations/github/%2E%2E"},
      {"DELETE", "/api/v1/integrations/github/.%2E", "api", "/api/v1/integrations/github/%2E%2E"},
      {"DELETE", "/api/v1/integrations/github/a%3Fb", "api", "/api/v1/integrations/github/a%3Fb"},
      {"POST", "/api/v1/integrations/google/start", "api", "/api/v1/integrations/google/start"},
      {"DELETE", "/api/v1/integrations/google/a.b%40x.io", "api", "/api/v1/integrations/google/a%2Eb%40x%2Eio"},
      {"DELETE", "/api/v1/integrations/google/..", "api", "/api/v1/integrations/google/%2E%2E"},
      {"POST", "/api/v1/integrations/google/picker/start", "api", "/api/v1/integrations/google/picker/start"},
      {"DELETE", "/api/v1/integrations/google/picker/files/..", "api", "/api/v1/integrations/google/picker/files/%2E%2E"},
      {"GET", "/integrations/google/callback?state=s&code=c", "browser", "/integrations/google/callback?state=s&code=c"},
      {"GET", "/integrations/google/picker?s=abc", "browser", "/integrations/google/picker?s=abc"},
      {"POST", "/integrations/google/picker/done?s=abc", "browser", "/integrations/google/picker/done?s=abc"},
  };
  for (const auto& c : cases) {
    // The worker is shared by all cases, so without this seen[0] would be the first case's call
    // throughout.
    s.worker->seen.clear();
    auto res = s.call(c.method, c.target, c.method == "POST" ? R"({"files":[]})" : "");
    // An ASSERT, because the next lines index seen[0].
    ASSERT_EQ(s.worker->seen.size(), 1u) << c.target;
    EXPECT_EQ(s.worker->seen[0].kind, c.kind) << c.target;
    EXPECT_EQ(s.worker->seen[0].path, c.path) << c.target;
    EXPECT_EQ(res.Status, 200) << c.target;
    // The question mark in the prefix picks the picker page alone and leaves out picker/done.
    if (c.target.starts_with("/integrations/google/picker?")) {
      for (const char* h : {"Cache-Control", "Referrer-Policy", "X-Frame-Options"}) EXPECT_NE(res.Header(h), "") << h;
    }
  }
}

// GitHub sends the browser back to the server of its own device: a state
// that was not started through this one (an install link another person made)
// is refused before the sign-in grant goes anywhere, and a state passes once,
// finished on the worker with the session of the person who started it.
TEST(IntegrationsForwarding, AGitHubStateStartedElsewhereLinksNothing) {
  Served s;
  // Both have the 32 characters of a real state, so they differ only in whether this server saw
  // them started.
  const std::string mine(32, 'a'), theirs(32, 'b');
  // The handler learns which states are its own from the worker's reply to a start, so this reply
  // must be in place before the POST.
  s.worker->reply = IntegrationsWorker::Reply{200, R"({"state":")" + mine + R"(","url":"https://gh/x"})", false};
  ASSERT_EQ(s.call("POST", "/api/v1/integrations/github/start").Status, 200);
  // From here the worker answers the finish call instead. "Octo" should turn up in the page the
  // browser gets.
  s.worker->reply = IntegrationsWorker::Reply{200, R"({"installation":{"id":7,"account":"Octo"}})", false};
  struct Case {
    std::string query;
    int status;
    std::string kind;  // how it reached the worker, "" when not at all
  } cases[] = {
      {"state=" + theirs + "&code=c&installation_id=7", 400, ""},
      {"code=c&installation_id=7", 400, ""},
      {"state=" + mine + "&code=c&installation_id=7", 200, "api"},
      {"state=" + mine + "&code=c&installation_id=7", 400, ""},  // once only
      {"setup_action=request&state=" + theirs, 200, "callback"},  // no grant to pass on
  };
  // The order of the cases matters: the third uses up the state, and the fourth sends the same
  // query again to see it refused.
  for (const auto& c : cases) {
    s.worker->seen.clear();
    auto res = s.call("GET", "/integrations/github/callback?" + c.query);
    EXPECT_EQ(res.Status, c.status) << c.query;
    // Refused queries must leave the recording empty, which shows that the code never left this
    // server.
    ASSERT_EQ(s.worker->seen.size(), c.kind.empty() ? 0u : 1u) << c.query;
    if (c.kind == "callback") {
      // With no code in the query there is no grant to protect, so the query goes on as it came,
      // even with a state not started here.
      EXPECT_EQ(s.worker->seen[0].path, c.query);
    } else if (c.kind == "api") {
      EXPECT_EQ(s.worker->seen[0].kind, "api");
      EXPECT_EQ(s.worker->seen[0].method, "POST");
      EXPECT_EQ(s.worker->seen[0].path, "/api/v1/integrations/github/finish");
      // The query's text "7" must arrive as the number 7, since a JSON string would not compare
      // equal to it.
      EXPECT_EQ(json::parse(s.worker->seen[0].body),
                json({{"state", mine}, {"code", "c"}, {"installation_id", 7}}));
      EXPECT_NE(res.Body.find("connected to Octo"), std::string::npos) << res.Body;
    } else {
      EXPECT_NE(res.Body.find("expired or was already used"), std::string::npos) << res.Body;
    }
  }
  // The worker's refusals become the pages of the callback.
  struct Refusal {
    // Both the status the worker gives and the one the callback page must carry: 400, 403 and 502
    // pass through unchanged.
    int status;
    std::string title;
  } refusals[] = {{400, "This link has expired"}, {403, "Not connected"}, {502, "Not connected"}};
  // Each round makes its own start, since the callback uses the state up. The same string can
  // serve again because a new start records it anew.
  for (const auto& r : refusals) {
    s.worker->reply = IntegrationsWorker::Reply{200, R"({"state":")" + mine + R"(","url":"https://gh/x"})", false};
    ASSERT_EQ(s.call("POST", "/api/v1/integrations/github/start").Status, 200);
    s.worker->reply = IntegrationsWorker::Reply{r.status, R"({"error":"refused <here>"})", false};
    auto res = s.call("GET", "/integrations/github/callback?state=" + mine + "&code=c&installation_id=7");
    EXPECT_EQ(res.Status, r.status);
    EXPECT_NE(res.Body.find("<title>" + r.title + "</title>"), std::string::npos) << res.Body;
    EXPECT_EQ(res.Body.find("<here>"), std::string::npos) << "the worker's text is escaped";
  }
  // A start the worker refused records nothing.
  s.worker->reply = IntegrationsWorker::Reply{500, R"({"state":")" + theirs + R"("})", false};
  // This reply does carry a state, so it is the 500 status alone that must keep the handler from
  // recording it.
  s.call("POST", "/api/v1/integrations/github/start");
  s.worker->seen.clear();
  EXPECT_EQ(s.call("GET", "/integrations/github/callback?state=" + theirs + "&code=c").Status, 400);
  EXPECT_TRUE(s.worker->seen.empty());
}

// One worker problem reaches the person in several forms: a note in the list, an HTML page for the
// browser, or a JSON error for an API call.
TEST(IntegrationsForwarding, WorkerProblems) {
  Served s;
  s.worker->noToken = true;
  auto start = s.call("POST", "/api/v1/integrations/github/start");
  // A missing token gives 503, while a worker that fails or refuses the token gives 502 further
  // down.
  EXPECT_EQ(start.Status, 503);
  EXPECT_EQ(json::parse(start.Body)["error"], "Connect cloud to link GitHub. It is on the Murvo worker.");
  // The list still answers when the worker cannot be used: both entries are there, GitHub at index
  // 0 and Google at index 1, each with a note giving the reason.
  auto list = json::parse(s.call("GET", "/api/v1/integrations").Body);
  EXPECT_EQ(list["integrations"][0]["note"], "Connect cloud to link GitHub. Fenwy Passport is on the Murvo worker.");
  EXPECT_EQ(list["integrations"][1]["note"], "Connect cloud to link Google Workspace. It is on the Murvo worker.");
  EXPECT_EQ(list["integrations"][1]["available"], false);

  s.worker->noToken = false;
  struct Case {
    // nullopt makes the worker's call fail outright; the other cases are replies the list cannot
    // use, or can use only in part.
    std::optional<IntegrationsWorker::Reply> reply;
    // The note expected on each entry; an empty string means none, as value() below gives "" for
    // an absent member.
    std::string github, google;
  } cases[] = {
      {std::nullopt, "The Murvo worker could not be reached.", "The Murvo worker could not be reached."},
      {IntegrationsWorker::Reply{404, "", false}, "The Murvo worker does not serve connections.",
       "The Murvo worker does not serve connections."},
      {IntegrationsWorker::Reply{403, "", false},
       "The Murvo worker refused this device's cloud token. Connect cloud again.",
       "The Murvo worker refused this device's cloud token. Connect cloud again."},
      {IntegrationsWorker::Reply{200, "not json", false}, "The Murvo worker could not list connections.",
       "The Murvo worker could not list connections."},
      {IntegrationsWorker::Reply{200, R"({"integrations":[{"id":"github","available":true,"n":12345678901234567}]})", false},
       "", "The Murvo worker did not report Google Workspace."},
  };
  for (const auto& c : cases) {
    s.worker->reply = c.reply;
    auto l = json::parse(s.call("GET", "/api/v1/integrations").Body);
    EXPECT_EQ(l["integrations"][0].value("note", ""), c.github);
    EXPECT_EQ(l["integrations"][1].value("note", ""), c.google);
    // Only the last case gets here. The worker left out "connections" and the handler fills in an
    // empty array, while "n", which the handler has no use for, passes through. Its value is odd
    // and above 2^53, so a double could not hold it exactly.
    if (c.github.empty()) {
      EXPECT_EQ(l["integrations"][0]["connections"], json::array());
      EXPECT_EQ(l["integrations"][0]["n"], 12345678901234567);
    }
  }
  s.worker->reply = std::nullopt;
  // The picker page is opened by a browser, so the failure comes as HTML with the protective
  // headers still set. The done call is answered in JSON.
  auto page = s.call("GET", "/integrations/google/picker?s=x");
  EXPECT_EQ(page.Status, 502);
  EXPECT_NE(page.Body.find("The Murvo worker could not be reached."), std::string::npos);
  EXPECT_EQ(page.Header("X-Frame-Options"), "DENY");
  auto done = s.call("POST", "/integrations/google/picker/done?s=x", "{}");
  EXPECT_EQ(done.Status, 502);
  EXPECT_EQ(json::parse(done.Body)["error"], "the Murvo worker could not be reached");
  // The worker's 401 concerns the device's cloud token and not the caller's session, so it becomes
  // a 502 with advice to connect cloud again.
  s.worker->reply = IntegrationsWorker::Reply{401, "", false};
  auto refused = s.call("POST", "/api/v1/integrations/google/start");
  EXPECT_EQ(refused.Status, 502);
  EXPECT_EQ(json::parse(refused.Body)["error"], "the Murvo worker refused this device's cloud token; connect cloud again");
}

TEST(IntegrationsServedHere, NothingConfigured) {
  // Without the worker argument the handler serves the routes itself. The last string is the
  // reason Google is unavailable, and the list repeats it as the note.
  IntegrationsHandler h(nullptr, "", nullptr, "Google Workspace's credentials could not be read on this server");
  web::App app;
  // Only userID is set here, with no claims, and the requests below must be answered all the same.
  auto api = app.Group("/api/v1", {[](web::Ctx& c) {
                         c.Locals("userID", std::string("u-1"));
                         c.Next();
                       }});
  h.RegisterRoutes(api);
  h.RegisterPublicRoutes(app);
  auto list = json::parse(app.Test({.Target = "/api/v1/integrations"}).Body);
  EXPECT_EQ(list["integrations"][1]["note"], "Google Workspace's credentials could not be read on this server");
  EXPECT_EQ(list["integrations"][1]["connections"], json::array());
  EXPECT_FALSE(list["integrations"][1].contains("picker"));
  auto picker = app.Test({.Target = "/integrations/google/picker?s=x"});
  EXPECT_EQ(picker.Status, 503);
  EXPECT_NE(picker.Body.find("File picker unavailable"), std::string::npos);
  for (const char* hd : {"Cache-Control", "Referrer-Policy", "X-Frame-Options"}) EXPECT_NE(picker.Header(hd), "") << hd;
  // The same lack of configuration gives the picker page a readable body, but the done call a bare
  // 503.
  auto done = app.Test({.Method = "POST", .Target = "/integrations/google/picker/done?s=x", .Body = "{}"});
  EXPECT_EQ(done.Status, 503);
  EXPECT_EQ(done.Body, "");
  auto cb = app.Test({.Target = "/integrations/google/callback?error=%3Cscript%3Ealert(1)%3C%2Fscript%3E"});
  EXPECT_EQ(cb.Status, 503);
  // The two deletes answer 400 even with nothing configured, whereas a start answers 503.
  EXPECT_EQ(app.Test({.Method = "DELETE", .Target = "/api/v1/integrations/google/a@b.io"}).Status, 400);
  EXPECT_EQ(app.Test({.Method = "POST", .Target = "/api/v1/integrations/google/start"}).Status, 503);
  EXPECT_EQ(app.Test({.Method = "DELETE", .Target = "/api/v1/integrations/google/picker/files/x"}).Status, 400);
}

// GitHub's install callback pages with a configured App.
class IntegrationsGitHubPages : public orm::testdb::DBTest {};

TEST_P(IntegrationsGitHubPages, WaitingExpiredAndListed) {
  if (!db) GTEST_SKIP();
  // Links keeps each open start as a Setting row, so the tables must exist before the first one.
  ASSERT_TRUE(domain::Migrate(ctx, *db));
  // The random suffix keeps runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("int-gh-" + base::RandomHex(6));
  std::filesystem::create_directories(dir);
  std::string key = (dir / "k.pem").string();
  // pclose waits for openssl to end, so the key file is complete before it is read. A failed
  // command shows up at the ASSERT on rsa, since its exit status is not looked at.
  if (FILE* p = popen(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key + " 2>&1").c_str(), "r"))
    pclose(p);
  std::ifstream in(key);
  std::string pem{std::istreambuf_iterator<char>(in), {}};
  auto rsa = jwt::ParseRSAPrivateKeyPEM(pem);
  ASSERT_TRUE(rsa);
  // The App and the Links both point at a loopback port where no server is expected. A 502 below
  // therefore means that the request passed the handler's own checks and failed at the code host.
  auto app = std::make_shared<github::App>("Iv1.x", *rsa, "http://127.0.0.1:9");
  auto links = std::make_shared<github::Links>(db, app, "Iv1.x", "secret", "http://127.0.0.1:9");
  // The reason is empty this time, so the list falls back to its own sentence about Google
  // Workspace, checked further down.
  IntegrationsHandler h(links, "", nullptr, "");
  web::App web;
  auto api = web.Group("/api/v1", {[](web::Ctx& c) {
                         c.Locals("claims", middleware::Claims{.UserID = "u-1", .OrgID = "org-1"});
                         c.Locals("userID", std::string("u-1"));
                         c.Next();
                       }});
  h.RegisterRoutes(api);
  h.RegisterPublicRoutes(web);
  // An install that waits for an owner's approval comes back without a state, and still gets a
  // page with 200.
  auto waiting = web.Test({.Target = "/integrations/github/callback?setup_action=request"});
  EXPECT_EQ(waiting.Status, 200);
  // The callback pages, like the picker's, are kept by no cache, named to
  // no other site and framed by none.
  for (const auto& cb : {waiting, web.Test({.Target = "/integrations/google/callback?state=s&code=c"})}) {
    EXPECT_EQ(cb.Header("Cache-Control"), "no-store");
    EXPECT_EQ(cb.Header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(cb.Header("X-Frame-Options"), "DENY");
  }
  EXPECT_NE(waiting.Body.find("<title>Waiting for an owner</title>"), std::string::npos);
  EXPECT_EQ(waiting.Header("Content-Type"), "text/html; charset=utf-8");
  auto started = json::parse(web.Test({.Method = "POST", .Target = "/api/v1/integrations/github/start"}).Body);
  std::string state = started["state"];
  ASSERT_EQ(state.size(), 32u);
  // The state is used by the first callback (which then fails at the code host).
  auto first = web.Test({.Target = "/integrations/github/callback?state=" + state + "&code=c&installation_id=7"});
  // The failure at the code host does not give the state back: the same request is answered 400
  // right after.
  EXPECT_EQ(first.Status, 502);
  auto again = web.Test({.Target = "/integrations/github/callback?state=" + state + "&code=c&installation_id=7"});
  EXPECT_EQ(again.Status, 400);
  EXPECT_NE(again.Body.find("This link has expired"), std::string::npos);
  auto list = json::parse(web.Test({.Target = "/api/v1/integrations"}).Body);
  EXPECT_EQ(list["integrations"][0]["available"], true);
  EXPECT_EQ(list["integrations"][0]["connections"], json::array());
  EXPECT_FALSE(list["integrations"][0].contains("note"));
  EXPECT_EQ(list["integrations"][1]["note"], "Google Workspace is not configured on this server");
  // An id must be a number, so "x7" is refused. Deleting 7 succeeds although the list above shows
  // no connections.
  EXPECT_EQ(web.Test({.Method = "DELETE", .Target = "/api/v1/integrations/github/x7"}).Status, 400);
  EXPECT_EQ(web.Test({.Method = "DELETE", .Target = "/api/v1/integrations/github/7"}).Status, 204);

  // Where any browser reaches the callback, only the starting browser (its
  // cookie) or the starting person's session goes on to the code host (which
  // fails here); everyone else gets the clear page and the state stays.
  links->WithBrowserBinding(true);
  auto startedBound = web.Test({.Method = "POST", .Target = "/api/v1/integrations/github/start"});
  // This start belongs to u-1 and stays open through all the refused cases, until the request that
  // sends its cookie.
  std::string bound = json::parse(startedBound.Body)["state"];
  std::string cookie = startedBound.Header("Set-Cookie");
  // The cookie's name carries the state, so several open starts in one browser do not overwrite
  // each other's binding.
  ASSERT_TRUE(cookie.starts_with("murvo_gh_" + bound + "=")) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/integrations/github/callback"), std::string::npos);
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "plain HTTP keeps no Secure cookie";
  // Keeps the name=value part alone, which is what a browser sends back; the attributes after the
  // first semicolon stay behind.
  cookie = cookie.substr(0, cookie.find(';'));
  // A browser that reached the server over TLS gets its binding back only over TLS.
  auto overTLS = web.Test({.Method = "POST", .Target = "/api/v1/integrations/github/start", .TLS = true});
  EXPECT_TRUE(overTLS.Header("Set-Cookie").ends_with("; Secure")) << overTLS.Header("Set-Cookie");
  // Made directly on links for another person, so neither this browser's cookies nor the u-1
  // session belongs to it.
  auto theirs = links->Start(ctx, "org-2", "u-2");
  ASSERT_TRUE(theirs);
  auto stateRows = [&] { return db->Count<domain::Setting>(ctx, "WHERE key LIKE 'gh_state:%'").value_or(-1); };
  // Taken after the bound, the TLS and the other person's start, all still open. The refused cases
  // must leave this count as it is.
  const int64_t before = stateRows();
  const std::string callback = "/integrations/github/callback?code=c&installation_id=7&state=";
  const std::string finish = "/api/v1/integrations/github/finish";
  struct Case {
    // what names the case in failure messages, and its prefix also selects the duplicate key
    // check. An empty cookie sends no Cookie header at all.
    std::string what, method, target, cookie, body;
    int status;
  } cases[] = {
      {"no cookie", "GET", callback + bound, "", "", 403},
      {"a made-up cookie", "GET", callback + bound, "murvo_gh_" + bound + "=" + std::string(32, 'f'), "", 403},
      {"another state's cookie", "GET", callback + theirs->State, cookie, "", 403},
      {"another person's state by session", "POST", finish, "",
       json({{"state", theirs->State}, {"code", "c"}, {"installation_id", 7}}).dump(), 403},
      {"a body that is no object", "POST", finish, "", "[]", 400},
      // A repeated key is refused whichever copy names a live state.
      {"a repeated state, the live one last", "POST", finish, "",
       R"({"state":"junk","state":")" + bound + R"(","code":"nope"})", 400},
      {"a repeated state, the live one first", "POST", finish, "",
       R"({"state":")" + bound + R"(","code":"nope","state":"junk"})", 400},
  };
  for (const auto& c : cases) {
    web::TestRequest req{.Method = c.method, .Target = c.target, .Body = c.body};
    // A second cookie goes in front, so the binding must be found among several and not just at
    // the start of the header.
    if (!c.cookie.empty()) req.Headers.push_back({"Cookie", "other=1; " + c.cookie});
    auto res = web.Test(req);
    EXPECT_EQ(res.Status, c.status) << c.what << ": " << res.Body;
    if (c.status == 403) {
      EXPECT_NE(res.Body.find("another browser"), std::string::npos) << c.what << ": " << res.Body;
    }
    if (c.what.starts_with("a repeated state")) {
      EXPECT_EQ(json::parse(res.Body)["error"], "duplicate key: state") << c.what;
    }
    // A refusal must not use the state up, or a stranger's request could end the rightful person's
    // start.
    EXPECT_EQ(stateRows(), before) << c.what;
  }
  // None of the refused attempts may have stored an installation.
  EXPECT_EQ(db->Count<domain::Setting>(ctx, "WHERE key LIKE 'gh_inst:%'").value_or(-1), 0);
  // The starting browser goes on (and its cookie is cleared); so does the
  // starting person's session with a start of their own.
  auto own = web.Test({.Target = callback + bound, .Headers = {{"Cookie", cookie}}});
  // 502 is the success sign here: the cookie was accepted and the request went on to the code
  // host.
  EXPECT_EQ(own.Status, 502) << own.Body;
  EXPECT_NE(own.Header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  // The cookie from this start is left unused, so the next request has only the u-1 session to
  // prove who started it.
  std::string second = json::parse(web.Test({.Method = "POST", .Target = "/api/v1/integrations/github/start"}).Body)["state"];
  // The id is sent as the string "7", where the refused case above sent a number, and it gets as
  // far as the code host.
  auto bySession = web.Test({.Method = "POST", .Target = finish,
                             .Body = json({{"state", second}, {"code", "c"}, {"installation_id", "7"}}).dump()});
  EXPECT_EQ(bySession.Status, 502) << bySession.Body;
  // The cookie's callback took one row, the second start added one and the session's finish took
  // that one: one fewer in all.
  EXPECT_EQ(stateRows(), before - 1);
  // One person keeps at most 20 open starts; the oldest give way, and
  // nobody else's are touched.
  auto theirsNow = links->Start(ctx, "org-1", "u-8");
  ASSERT_TRUE(theirsNow);
  std::vector<std::string> states;
  for (int i = 0; i < 25; i++) {
    auto st = links->Start(ctx, "org-1", "u-9");
    ASSERT_TRUE(st) << st.error().What();
    states.push_back(st->State);
  }
  // A failed count gives -1, which matches none of the expected numbers.
  auto open = [&](const std::string& who) {
    return db->Count<domain::Setting>(ctx, "WHERE org_id = 'org-1' AND user_id = ? AND key LIKE 'gh_state:%'", {who})
        .value_or(-1);
  };
  auto isOpen = [&](const std::string& state) {
    return db->Count<domain::Setting>(ctx, "WHERE key = ?", {"gh_state:" + state}).value_or(-1) == 1;
  };
  EXPECT_EQ(open("u-9"), 20);
  // With 25 starts and a limit of 20, starts 0 to 4 must be gone and 5 to 24 still open.
  for (size_t i = 0; i < states.size(); i++) EXPECT_EQ(isOpen(states[i]), i >= 5) << "start " << i;
  EXPECT_TRUE(isOpen(theirsNow->State));
  EXPECT_EQ(open("u-8"), 1);
  // The TLS start's binding is cleared over TLS as it was set.
  std::string tlsState = json::parse(overTLS.Body)["state"];
  std::string tlsCookie = overTLS.Header("Set-Cookie");
  // The TLS start belongs to u-1, so the many starts of u-9 have not pushed it out.
  auto tlsDone = web.Test({.Target = callback + tlsState, .Headers = {{"Cookie", tlsCookie.substr(0, tlsCookie.find(';'))}},
                           .TLS = true});
  EXPECT_EQ(tlsDone.Status, 502) << tlsDone.Body;
  EXPECT_NE(tlsDone.Header("Set-Cookie").find("Max-Age=0; HttpOnly; SameSite=Lax; Secure"), std::string::npos)
      << tlsDone.Header("Set-Cookie");
  std::filesystem::remove_all(dir);
}

MURVO_DB_TEST_SUITE(IntegrationsGitHubPages);

}  // namespace
}  // namespace murvo::handlers
