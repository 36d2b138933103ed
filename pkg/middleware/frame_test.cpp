/*
 * Runs the error-handling, loopback and CORS middleware inside in-memory apps and compares whole
 * responses with the expected ones. The error tests send a handler's status and body through
 * ErrorResponses, then check the replacement JSON and the log lines, which a shared capturing
 * logger keeps in memory. ReadableError and its helpers are also called directly, so that a wrong
 * sentence can be told from a wrong middleware step. The guard and CORS tests end in handlers with
 * a known answer, so the status shows whether a request was stopped or let through. Middleware is
 * registered before the routes, and that order is part of what is tested.
 */
#include <gtest/gtest.h>

#include <set>

#include "pkg/middleware/errors.hpp"
#include "pkg/middleware/frame_guards.hpp"

namespace murvo::middleware {
namespace {

// A logger that keeps its lines for inspection.
struct Captured {
  std::vector<std::string> lines;
  logger::LoggerPtr log;
  // The writer below holds this object's address, so a Captured must stay where it was built and
  // outlive the apps that log through it.
  Captured() {
    auto w = [this](std::string_view l) {
      lines.emplace_back(l);
      return true;
    };
    // Both writer slots get the same function, so a line is kept whichever of the two the logger
    // picks.
    log = *logger::NewWithWriters({"info", "json"}, w, w);
  }
  // The text has to lie within one line; a match is not looked for across two lines.
  bool Has(std::string_view s) const {
    for (auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
};

// An app with the frame's middleware and one route per case.
struct Rewrite {
  // Set by the handler and expected unchanged on the response: the rewrite touches the body, not
  // the status.
  int status;
  std::string contentType;  // "" = handler sends text/plain via SendString, "json" = JSON
  // Sent byte for byte in the "json" cases, so it may be empty or malformed.
  std::string body;
  std::string path;
  std::string want;  // expected body after the rewrite (exact)
};

// Bodies are compared as exact text, so key order counts: the 409 drive case expects code, error,
// f, n, run_id, with the handler's extra fields kept. The same text can read differently by
// status: "load tasks: database is locked" becomes a general sentence at 500 and 502 but is shown
// at 400, with a capital and a full stop.
TEST(ErrorResponses, RewriteTable) {
  // The code comes from the body's own "code" first, then from an "error" that is an identifier,
  // then from the status. At 409, "not_ready" with code "busy" gives busy, "not_ready" without a
  // code gives not_ready, and a plain sentence gives conflict. An identifier is not shown to the
  // reader; its "message" or the status's sentence is.
  const Rewrite cases[] = {
      {404, "json", R"({"error":"task not found"})", "/api/v1/tasks/1",
       R"({"code":"not_found","error":"This task no longer exists. It may have been deleted."})"},
      {401, "json", R"({"error":"unauthorized","message":"Missing authorization header"})", "/api/v1/me",
       R"({"code":"unauthorized","error":"Sign in to continue."})"},
      {401, "json", R"({"error":"unauthorized","message":"Invalid or expired token"})", "/api/v1/me",
       R"({"code":"unauthorized","error":"Invalid or expired token."})"},
      {401, "json", R"({"error":"unauthorized"})", "/api/v1/me",
       R"({"code":"unauthorized","error":"Your session expired. Sign in again."})"},
      {503, "json", R"({"error":"unavailable","message":"Could not verify the personal access token"})", "/x",
       R"({"code":"unavailable","error":"Could not verify the personal access token."})"},
      {500, "json", R"({"error":"load tasks: database is locked"})", "/x",
       R"({"code":"internal","error":"Something went wrong on our side. Try again."})"},
      {502, "json", R"({"error":"load tasks: database is locked"})", "/x",
       R"({"code":"upstream_failed","error":"A service Murvo depends on didn't respond. Try again shortly."})"},
      {503, "json", R"({"error":"SMART_ROUTER_URL is empty"})", "/x",
       R"({"code":"unavailable","error":"This is unavailable right now. Try again shortly."})"},
      {400, "json", R"({"error":"load tasks: database is locked"})", "/x",
       R"({"code":"bad_request","error":"Load tasks: database is locked."})"},
      {500, "json", R"({"error":"Failed to list tasks"})", "/x",
       R"({"code":"internal","error":"Couldn't load your tasks. Try again."})"},
      {404, "json", R"({"error":"  task not found  "})", "/x",
       R"({"code":"not_found","error":"This task no longer exists. It may have been deleted."})"},
      {409, "json", R"({"error":"not_ready","code":"busy"})", "/x",
       R"({"code":"busy","error":"This changed in the meantime. Refresh and try again."})"},
      {409, "json", R"({"error":"not_ready","message":"the computer is starting"})", "/x",
       R"({"code":"not_ready","error":"The computer is starting."})"},
      {409, "json", R"({"error":"drive is in use by a run","run_id":"r1","n":3,"f":1.5})", "/x",
       R"({"code":"conflict","error":"This drive is in use by a run. Wait for it to finish.","f":1.5,"n":3,"run_id":"r1"})"},
      {400, "json", R"({"error":"Really?"})", "/x", R"({"code":"bad_request","error":"Really?"})"},
      {400, "json", R"({"error":"stop!"})", "/x", R"({"code":"bad_request","error":"Stop!"})"},
      {400, "json", R"({"error":"done."})", "/x", R"({"code":"bad_request","error":"Done."})"},
      {400, "json", R"({"error":"échec de la tâche"})", "/x", R"({"code":"bad_request","error":"Échec de la tâche."})"},
      {500, "json", R"({"error":"The murvo worker could not be reached: dial tcp"})", "/x",
       R"({"code":"internal","error":"Can't reach the cloud worker right now. Try again shortly."})"},
      {429, "json", "", "/x", R"({"code":"rate_limited","error":"The request failed. Try again."})"},
      {413, "json", R"({})", "/x", R"({"code":"too_large","error":"The request failed. Try again."})"},
      {418, "json", R"({"error":5})", "/x", R"({"code":"request_failed","error":"The request failed. Try again."})"},
      {507, "json", "", "/x", R"({"code":"internal","error":"Something went wrong on our side. Try again."})"},
      // Plain text bodies (framework texts, handlers that sent text).
      {404, "", "Cannot GET /nowhere", "/nowhere", R"({"code":"not_found","error":"Cannot GET /nowhere."})"},
      {503, "", "No database connection", "/ready",
       R"({"code":"unavailable","error":"No database connection."})"},
      // Left untouched: not a JSON object, gateway paths.
      {400, "json", R"(["error"])", "/x", R"(["error"])"},
      {500, "json", R"({not json)", "/x", R"({not json)"},
      {401, "json", R"({"error":"invalid step token"})", "/api/v1/gw/authorize", R"({"error":"invalid step token"})"},
      {404, "", "Not Found", "/api/v1/gwx", "Not Found"},
      {204, "", "", "/x", ""},
      {302, "", "", "/x", ""},
  };
  // Shared by all the cases, so the two log checks after the loop ask whether any case wrote the
  // line, not which one did.
  Captured cap;
  for (const auto& tc : cases) {
    // A new app for each case, because the catch-all handler of an earlier case would otherwise
    // answer first.
    web::App app;
    app.Use(Recovery(cap.log));
    app.Use(ErrorResponses(cap.log, {"/api/v1/gw"}));
    // Registered last and without calling Next, so it answers whatever path the case asks for. It
    // refers to tc by reference, which holds because the request finishes within the same
    // iteration.
    app.Use([&](web::Ctx& c) {
      c.Status(tc.status);
      // Send passes the text on as it is; building the body with JSON could not produce the
      // malformed "{not json" case.
      if (tc.contentType == "json") {
        c.Set("Content-Type", "application/json");
        c.Send(tc.body);
      } else if (!tc.body.empty()) {
        c.SendString(tc.body);
      }
    });
    auto r = app.Test({.Target = tc.path});
    EXPECT_EQ(r.Status, tc.status) << tc.body;
    EXPECT_EQ(r.Body, tc.want) << tc.status << " " << tc.body;
    // Rewritten bodies start with the "code" key and untouched ones in the table do not, so this
    // picks out the rewrites. Those that began as plain text must have become JSON in the header
    // too.
    if (tc.want.starts_with("{\"code\"")) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    }
  }
  EXPECT_TRUE(cap.Has("error response rewritten"));
  EXPECT_TRUE(cap.Has("load tasks: database is locked"));  // the hidden text stays in the log
}

TEST(ErrorResponses, AHugePathWritesAShortLine) {
  Captured cap;
  web::App app;
  app.Use(Recovery(cap.log));
  app.Use(ErrorResponses(cap.log, {"/api/v1/gw"}));
  // Answers at the prefix itself, so the long path needs no route of its own to get a 401.
  app.Use("/api/v1", [](web::Ctx& c) { c.Status(401).JSON({{"error", "unauthorized"}, {"message", "no token"}}); });
  app.Get("/boom/*", [](web::Ctx&) -> void { throw std::runtime_error("fault"); });
  for (std::string prefix : {"/api/v1/", "/boom/"}) {
    // Each prefix is measured on its own lines; without this the second round would count the
    // first one's too.
    cap.lines.clear();
    std::string path = prefix + std::string(60000, 'a');
    auto r = app.Test({.Target = path});
    // Covers both rounds: 401 from the handler under /api/v1 and a server error from the thrown
    // fault.
    EXPECT_GE(r.Status, 401);
    size_t bytes = 0;
    for (const auto& l : cap.lines) bytes += l.size();
    // With no lines at all, the byte limit and the check for a long run of letters would pass
    // without proving anything.
    ASSERT_FALSE(cap.lines.empty());
    // The stack trace of a fault is the server's own; what the client sent is cut.
    if (prefix == "/api/v1/") {
      EXPECT_LT(bytes, 1024u);
    }
    // The full length is still reported after the cut: 8 + 60000 gives "(60008 bytes)" for the
    // first prefix, 6 + 60000 gives "(60006 bytes)" for the second.
    EXPECT_TRUE(cap.Has("(" + std::to_string(path.size()) + " bytes)"));
    // Holds for the fault as well, whose total size is not limited above: a kept piece of the path
    // has fewer than 600 of its letters in a row.
    EXPECT_FALSE(cap.Has(std::string(600, 'a')));
  }
}

TEST(ErrorResponses, SentenceTableAndHelpers) {
  // Pins the size of the table, so adding or removing a sentence means changing this number as
  // well.
  EXPECT_EQ(errorSentenceCount(), 134u);
  // Every family of the table, looked up whole and case-insensitively.
  EXPECT_EQ(ReadableError(400, "Invalid Payload"), "That request wasn't valid. Try again.");
  EXPECT_EQ(ReadableError(403, "org mismatch"), "You don't have access to this workspace.");
  EXPECT_EQ(ReadableError(400, "brief is required"), "Describe what the murvo should do.");
  EXPECT_EQ(ReadableError(409, "no proposed plan to run"), "There's no plan waiting for approval on this task.");
  EXPECT_EQ(ReadableError(400, "ceiling must be a positive number of tokens, or set unlimited"),
            "Enter a token cap above zero, or choose no cap.");
  // Contains setting names like those looksInternal flags below, yet gets its own sentence at 503:
  // a match in the table counts before internal text is hidden.
  EXPECT_EQ(ReadableError(503, "chat is not configured; set VASK_BASE_URL and VASK_INTERNAL_TOKEN"),
            "Chat isn't set up on this server.");
  EXPECT_EQ(ReadableError(400, "take over this desktop before sending input"),
            "Take control of this desktop before typing or clicking.");
  // The part after the known opening varies from run to run, so the match must not depend on it,
  // and neither "r1" nor "disk full" reaches the reader.
  EXPECT_EQ(ReadableError(500, "failed to save run snapshot for r1: disk full"), "Couldn't save this run. Try again.");
  EXPECT_EQ(ReadableError(500, ""), "Something went wrong on our side. Try again.");
  // Blanks alone count as no text, so the status supplies the sentence, as it does for the empty
  // string above.
  EXPECT_EQ(ReadableError(404, "   "), "This no longer exists. It may have been deleted.");
  // Texts under 500 are shown unless they name the storage's tables and
  // columns; 5xx texts that do not look internal are shown.
  EXPECT_EQ(ReadableError(502, "model router is down"), "Model router is down.");
  for (std::string storage : {"value too long for column drives.name (300 > 200 characters)",
                              "UNIQUE constraint failed: drives.slug", "no such table: asks",
                              "duplicate key value violates unique constraint \"drives_pkey\""}) {
    // Hidden even below 500, unlike "load tasks: database is locked" in the rewrite table, which
    // names no table or column.
    EXPECT_EQ(ReadableError(400, storage), "That request wasn't valid. Check what you entered and try again.")
        << storage;
    // The same texts give another sentence here, because the status picks the replacement once a
    // text is hidden.
    EXPECT_EQ(ReadableError(409, storage), "This changed in the meantime. Refresh and try again.") << storage;
  }

  // A lower-case text without spaces passes if it has an underscore. A few single words pass
  // without one, "forbidden" for example, while "conflict" and "internal" do not. An upper-case
  // letter rules a text out; letters outside ASCII do not.
  struct {
    std::string text;
    bool identifier;
  } ids[] = {{"not_found", true}, {"bad_request", true}, {"unauthorized", true}, {"forbidden", true},
             {"unavailable", true}, {"conflict", false}, {"internal", false}, {"Not_found", false},
             {"a_1", true}, {"ошибка_x", true}, {"", false}, {"has space_x", false}, {"_", true}};
  for (auto& tc : ids) EXPECT_EQ(isIdentifier(tc.text), tc.identifier) << tc.text;

  // The rows turn on an opening "Failed to", a colon followed by a space, or an upper-case name
  // with underscores. So "dial: refused" counts as internal while "a:b" and the lower-case
  // "db_url" do not.
  struct {
    std::string text;
    bool internal;
  } internals[] = {{"Failed to load", true}, {"dial: refused", true}, {"set SMART_ROUTER_KEY", true},
                   {"missing GITHUB_TOKEN", true}, {"needs a db_url", false}, {"plain words", false},
                   {"a:b", false}};
  for (auto& tc : internals) EXPECT_EQ(looksInternal(tc.text), tc.internal) << tc.text;

  // Raises the first letter and adds a full stop; the rewrite table shows that an ending "?", "!"
  // or "." is kept and not doubled.
  EXPECT_EQ(sentenceCase("abc"), "Abc.");
  EXPECT_EQ(sentenceCase("ßig"), "ßig.");  // no single upper-case form: unchanged
  // Shares its code with 502, so clients see one code for both kinds of upstream failure.
  EXPECT_EQ(codeForStatus(504), "upstream_failed");
  // Has a code of its own, too_large, but no sentence of its own, so the general one is used.
  EXPECT_EQ(statusSentence(413), "The request failed. Try again.");
}

// A cloud hand-off the worker refused carries the worker's own sentence to
// the person; one that got no answer from the worker reads as a retry.
TEST(ErrorResponses, AHandOffTheWorkerRefusedReadsAsTheWorkerWroteIt) {
  // What follows this opening is read as "worker rejected the ... (status): body". The inner
  // status and JSON body then choose the sentence: an inner 500 with "failed to save run snapshot:
  // ..." gives "Couldn't save this run. Try again.", and an inner 401 also adds "Connect cloud
  // again."
  const std::string lead = "the Murvo worker did not accept the run: ";
  // The general sentence of a 502, which is what remains when no worker refusal can be read: no
  // inner status, HTML, JSON cut short, or an inner 200, which is not a refusal.
  const std::string retry = "A service Murvo depends on didn't respond. Try again shortly.";
  struct {
    std::string text, want;
  } cases[] = {
      {lead + R"(worker rejected the run (401): {"code":"unauthorized","error":"Invalid or expired personal access token."})",
       "The Murvo worker didn't accept the run. Invalid or expired personal access token. Connect cloud again."},
      {lead + R"(worker rejected the run (409): {"code":"conflict","error":"This drive is in use by another run. Wait for it to finish."})",
       "The Murvo worker didn't accept the run. This drive is in use by another run. Wait for it to finish."},
      {lead + R"(worker rejected the drive (403): {"code":"forbidden","error":"Organization is not allowed to use this worker."})",
       "The Murvo worker didn't accept the run. Organization is not allowed to use this worker."},
      // A worker that answered in its handlers' words is read as the
      // worker's own middleware would have read them.
      {lead + R"(worker rejected the run (500): {"error":"failed to save run snapshot: database is locked"})",
       "The Murvo worker didn't accept the run. Couldn't save this run. Try again."},
      {lead + R"(worker rejected the run (401): {"error":"unauthorized","message":"Invalid or expired personal access token"})",
       "The Murvo worker didn't accept the run. Invalid or expired personal access token. Connect cloud again."},
      // No answer from the worker, or an answer that is not the worker's.
      {lead + R"(failed to submit run to cloud: Post "http://127.0.0.1:9/api/v1/runs": Couldn't connect to server)", retry},
      {lead + R"(failed to send the drive to the worker: Post "http://127.0.0.1:9/api/v1/runs/r1/drive": timeout)", retry},
      {lead + "worker rejected the run (502): <html><body>Bad gateway</body></html>", retry},
      {lead + R"(worker rejected the run (409): {"code":"conflict","error":"This drive is in use)", retry},  // cut short
      {lead + R"(worker rejected the run (200): {"error":"fine"})", retry},
      {lead + "cloud is not connected for this organization", retry},
  };
  // The outer status is 502 in all the rows, so differences between the answers come from the text
  // alone.
  for (const auto& tc : cases) EXPECT_EQ(ReadableError(502, tc.text), tc.want) << tc.text;

  // Through the middleware: the hand-off's own keys stay with the sentence.
  Captured cap;
  web::App app;
  app.Use(ErrorResponses(cap.log, {"/api/v1/gw"}));
  app.Post("/api/v1/tasks/t1/run", [&](web::Ctx& c) {
    // Uses the second row by position, here and in the checks below, so moving rows in the table
    // means changing these indexes.
    c.Status(502).JSON({{"error", cases[1].text}, {"run_id", "r1"}});
  });
  auto res = app.Test({.Method = "POST", .Target = "/api/v1/tasks/t1/run"});
  EXPECT_EQ(res.Status, 502);
  // Compared as parsed JSON, so key order does not matter here. The code follows the outer 502,
  // upstream_failed, although the worker's own body said conflict.
  EXPECT_EQ(nlohmann::json::parse(res.Body),
            nlohmann::json({{"code", "upstream_failed"}, {"error", cases[1].want}, {"run_id", "r1"}}));
  EXPECT_TRUE(cap.Has("worker rejected the run (409)")) << "the log keeps the text as the handler wrote it";
}

TEST(Recovery, FaultAnswers500AndTheServerGoesOn) {
  Captured cap;
  web::App app;
  app.Use(Recovery(cap.log));
  app.Use(ErrorResponses(cap.log, {"/api/v1/gw"}));
  app.Get("/boom", [](web::Ctx&) -> void { throw std::runtime_error("index out of range"); });
  app.Get("/ok", [](web::Ctx& c) { c.SendString("ok"); });
  auto r = app.Test({.Target = "/boom"});
  EXPECT_EQ(r.Status, 500);
  // The exception's text must not appear in the answer; the checks below find it in the log
  // instead.
  EXPECT_EQ(r.Body, R"({"code":"internal","error":"Something went wrong on our side. Try again."})");
  EXPECT_TRUE(cap.Has("panic recovered"));
  EXPECT_TRUE(cap.Has("index out of range"));
  // Asked of the same app after the fault, which shows that the exception did not leave it unable
  // to answer.
  EXPECT_EQ(app.Test({.Target = "/ok"}).Body, "ok");
}

TEST(GatewayLoopbackGuard, OnlyLoopbackPeersWithoutForwardingReachTheGateway) {
  web::App app;
  app.Use(GatewayLoopbackGuard());
  app.Use(ErrorResponses(nullptr, {"/api/v1/gw"}));
  // Answers 200 for any path, so a 404 in the cases below can only come from the guard.
  app.All("/*", [](web::Ctx& c) { c.SendString("reached"); });
  struct {
    std::string path, ip, xff;
    int status;
  } cases[] = {
      {"/api/v1/gw/mcp/servers", "127.0.0.1", "", 200},
      {"/api/v1/gw/mcp/servers", "127.8.9.1", "", 200},
      {"/api/v1/gw/mcp/servers", "::1", "", 200},
      {"/api/v1/gw/mcp/servers", "127.0.0.1", "127.0.0.1", 404},
      {"/api/v1/gw/mcp/servers", "10.0.0.5", "", 404},
      {"/api/v1/gw/mcp/servers", "::ffff:10.0.0.5", "", 404},
      {"/api/v1/gwx", "10.0.0.5", "", 404},  // plain prefix test
      {"/api/v1/gw", "192.168.1.2", "", 404},
      {"/api/v1/tasks", "10.0.0.5", "1.2.3.4", 200},  // not the gateway
      {"/api/v1/g", "10.0.0.5", "", 200},
  };
  for (auto& tc : cases) {
    web::TestRequest req{.Target = tc.path, .RemoteIP = tc.ip};
    // Added only when the row has a value, so an empty xff tests a missing header and not an empty
    // one.
    if (!tc.xff.empty()) req.Headers.emplace_back("X-Forwarded-For", tc.xff);
    auto r = app.Test(req);
    EXPECT_EQ(r.Status, tc.status) << tc.path << " " << tc.ip << " " << tc.xff;
    if (tc.status == 404) {
      EXPECT_EQ(r.Body, "Not Found");  // bare, not rewritten
    }
  }
  EXPECT_TRUE(IsLoopbackIP("127.255.255.254"));
  EXPECT_FALSE(IsLoopbackIP("128.0.0.1"));
  // The function judges written addresses; a host name is not resolved.
  EXPECT_FALSE(IsLoopbackIP("localhost"));
}

TEST(CORS, PreflightsEchoOriginsAndOthersPassUntouched) {
  // CORS is registered before the group whose handler answers 401 without calling Next. A 204
  // therefore means CORS answered the preflight itself, and a 401 means the request went past it;
  // the "tasks" route behind the group is not reached.
  auto build = [](std::vector<std::string> origins) {
    auto app = std::make_unique<web::App>();
    app->Use(CORS(origins, {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}, {"*"}, {}, 86400));
    auto api = app->Group("/api/v1", {[](web::Ctx& c) { c.Status(401).SendString("sign in"); }});
    api.Get("/tasks", [](web::Ctx& c) { c.SendString("tasks"); });
    app->Get("/internal/x", [](web::Ctx& c) { c.SendString("internal"); });
    return app;
  };
  auto local = build({"*"});
  auto r = local->Test({.Method = "OPTIONS", .Target = "/api/v1/tasks", .Headers = {{"Origin", "http://a.test"}}});
  // Browsers send preflights without credentials, so the answer has to come before the sign-in, or
  // the real request would not follow.
  EXPECT_EQ(r.Status, 204);
  // The caller's origin is repeated instead of "*", because browsers reject the wildcard on
  // responses that allow credentials.
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "http://a.test");
  EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  // The "*" given for headers is answered with a fixed list of names, not passed on as a wildcard.
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-Requested-With, Accept");
  EXPECT_EQ(r.Header("Access-Control-Max-Age"), "86400");
  // A plain request gets the headers and goes on to the routes.
  r = local->Test({.Target = "/api/v1/tasks", .Headers = {{"Origin", "http://a.test"}}});
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "http://a.test");
  // Without Origin, and under /internal/, nothing is added.
  EXPECT_EQ(local->Test({.Method = "OPTIONS", .Target = "/api/v1/tasks"}).Status, 401);
  r = local->Test({.Target = "/internal/x", .Headers = {{"Origin", "http://a.test"}}});
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");

  auto worker = build({});
  // With no origins configured, CORS is off: the preflight goes on to the sign-in like any other
  // request.
  r = worker->Test({.Method = "OPTIONS", .Target = "/api/v1/tasks", .Headers = {{"Origin", "http://a.test"}}});
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
  auto listed = build({"http://b.test", "http://a.test"});
  // The matching origin is second in the list, so the search must not stop at the first entry.
  r = listed->Test({.Method = "OPTIONS", .Target = "/api/v1/tasks", .Headers = {{"Origin", "http://a.test"}}});
  EXPECT_EQ(r.Status, 204);
  r = listed->Test({.Method = "OPTIONS", .Target = "/api/v1/tasks", .Headers = {{"Origin", "http://A.test"}}});
  EXPECT_EQ(r.Status, 401);
}

}  // namespace
}  // namespace murvo::middleware
