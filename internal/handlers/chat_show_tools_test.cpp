// The manager's show tools and the cloud side of task control, on both databases.
#include <gtest/gtest.h>

#include "internal/domain/migrate.hpp"
#include "internal/domain/vocabulary.hpp"
#include "internal/handlers/api.hpp"
#include "internal/handlers/chat_match.hpp"
#include "internal/handlers/chat_tools.hpp"
#include "internal/handlers/cloud_link.hpp"
#include "internal/roster/roster.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::handlers {
namespace {

using nlohmann::json;

// A worker link that answers as told and records what it was asked.
class fakeCloud : public cloudSubmitter {
 public:
  bool connected = true;
  // While set, these make Forward and QueueCommand fail with the given error; reset one to let its
  // call succeed again.
  std::optional<base::Error> forwardFails, queueFails;
  // The HTTP status Forward replies with when forwardFails is unset; the body is "{}" whatever the
  // status.
  int status = 200;
  // Call logs in order of arrival. The tests compare whole entries, so the spacing built in the
  // methods below is part of what they expect.
  std::vector<std::string> forwarded, queued, synced;

  bool Connected(const base::Context&, std::string_view, std::string_view) override { return connected; }
  base::Result<Reply> Forward(const base::Context&, std::string_view, std::string_view, std::string_view method,
                              std::string_view path, std::string_view body) override {
    // Recorded before the failure check, so attempts that fail are logged too. An empty body
    // leaves a trailing space, as in "POST /path ".
    forwarded.push_back(std::string(method) + " " + std::string(path) + " " + std::string(body));
    if (forwardFails) return base::Fail(*forwardFails);
    return Reply{.Status = status, .Body = "{}"};
  }
  // Like ResolveConflict, State and Submit below, this satisfies the interface with an empty
  // success and records nothing.
  base::Result<std::vector<domain::DriveConflict>> PendingConflicts(const base::Context&, std::string_view) override {
    return std::vector<domain::DriveConflict>{};
  }
  base::Status QueueCommand(const base::Context&, std::string_view, std::string_view, std::string_view runID,
                            std::string_view label, std::string_view method, std::string_view path,
                            std::string_view) override {
    // Logs run, label, method and path but not the body, and does so even when queueFails makes
    // the call fail.
    queued.push_back(std::string(runID) + " " + std::string(label) + " " + std::string(method) + " " +
                     std::string(path));
    if (queueFails) return base::Fail(*queueFails);
    return {};
  }
  base::Status ResolveConflict(const base::Context&, std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  base::Result<CloudSyncState> State(const base::Context&, std::string_view, std::string_view,
                                     std::string_view) override {
    return CloudSyncState::object();
  }
  base::Status Submit(const base::Context&, std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  // Logs the run id, which lets a test tell that a sync followed an accepted command and that none
  // followed a refused one.
  base::Status Sync(const base::Context&, std::string_view, std::string_view runID) override {
    synced.push_back(std::string(runID));
    return {};
  }
};

// Gives each test a migrated database, a handler wired to the fake link, and the show tools of
// organisation "o1" by name. The helpers insert rows in that organisation and return the stored
// values, so tests can refer to their ids.
class ShowToolsTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // The base fixture can leave db null; the handler and tools are then not built.
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    cloud = std::make_shared<fakeCloud>();
    // The handler shares the fake with the fixture, so changing cloud's fields during a test
    // affects the handler's next call.
    api = std::make_unique<APIHandler>(APIDeps{
        .db = db,
        .cloud = cloud,
        .agentsForTask = [this](const base::Context& c, const std::string& id) {
          return roster::AgentsForTask(c, db.get(), id);
        },
        .log = logger::Discard()});
    // Keyed by tool name for call(); the order is lost in the map, which is why the order test
    // asks for a fresh list.
    for (auto& t : api->showCardTools("o1")) tools[t.def.Function.Name] = t;
  }
  // A fixed start plus s seconds, so that "newest first" depends on the numbers a test passes and
  // not on the clock.
  base::Time at(int s) { return base::Time::FromUnix(1767225600 + s); }
  // s sets the creation time. Tasks made with the default share one time, so a test that checks
  // order has to pass different values.
  domain::Task task(std::string title, std::string brief = "", int s = 0) {
    domain::Task t{.ID = base::NewUUID(), .OrgID = "o1", .Title = title, .Brief = brief, .Status = "in_progress"};
    t.CreatedAt = at(s);
    EXPECT_TRUE(db->Insert(ctx, t));
    return t;
  }
  // s decides which run is the newest and its attempt number. The default placement is "local";
  // the cloud test passes "cloud" instead.
  domain::Run run(const domain::Task& t, int s, std::string status = "running", int64_t spent = 0,
                  int64_t ceiling = 0, std::string placement = "local") {
    domain::Run r{.ID = base::NewUUID(), .TaskID = t.ID, .PlanID = "p", .Status = status, .Placement = placement,
                  .Ceiling = ceiling, .Spent = spent};
    r.CreatedAt = at(s);
    EXPECT_TRUE(db->Insert(ctx, r));
    return r;
  }
  // seq makes each agent one second later than the last, so show_agent lists them in the order a
  // test creates them.
  domain::Agent agent(std::string name, std::string role = "writer") {
    domain::Agent a{.ID = base::NewUUID(), .OrgID = "o1", .Name = name, .Role = role, .Model = "m",
                    .Description = "Writes.", .ComputerClass = "desktop", .Status = "active"};
    a.CreatedAt = at(seq++);
    EXPECT_TRUE(db->Insert(ctx, a));
    return a;
  }
  // The link the tools follow from a run: show_files reaches artifacts through the returned id,
  // and show_desktop reaches computers through computerID.
  std::string stepRun(const domain::Run& r, const std::string& computerID = "") {
    domain::StepRun sr{.ID = base::NewUUID(), .RunID = r.ID, .StepID = "s", .ComputerID = computerID,
                       .Status = "completed"};
    EXPECT_TRUE(db->Insert(ctx, sr));
    return sr.ID;
  }
  // Passes the arguments as JSON text, the form in which a tool receives them, so decoding is
  // tested too. An unknown tool name throws from at().
  toolOutcome call(const std::string& name, json args = json::object()) { return tools.at(name).run(ctx, args.dump()); }

  std::shared_ptr<fakeCloud> cloud;
  std::unique_ptr<APIHandler> api;
  // Declared after api, so it is destroyed first: the tools hold a reference to the handler.
  std::map<std::string, managerTool> tools;
  int seq = 0;
};

TEST_P(ShowToolsTest, SevenToolsInOrderWithTheirSchemas) {
  auto list = api->showCardTools("o1");
  std::vector<std::string> names;
  for (const auto& t : list) names.push_back(t.def.Function.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"show_task", "show_task_search", "show_usage", "show_files",
                                             "show_agent", "show_settings", "show_desktop"}));
  // A tool without arguments has a schema with empty properties and no "required" key.
  EXPECT_EQ(list[2].def.Function.Parameters, json::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(list[6].def.Function.Parameters["required"], json::array({"task"}));
  // Index 6 is show_desktop, which has two properties, task and agent, though task alone is
  // required.
  EXPECT_EQ(list[6].def.Function.Parameters["properties"].size(), 2u);
  // Arguments that do not decode read as empty.
  EXPECT_EQ(tools.at("show_task_search").run(ctx, "{not json").Text, "query is required");
}

TEST_P(ShowToolsTest, TaskCardWithAttemptsSpendAndSummary) {
  auto t = task("Weekly report", "Numbers.");
  // Called before a run exists, to check that the run labels are absent from the card and not just
  // empty.
  auto never = call("show_task", {{"id", t.ID}});
  ASSERT_TRUE(never.Show);
  EXPECT_EQ(never.Text, "A card for \u201cWeekly report\u201d is shown (status: in progress).");
  EXPECT_EQ(never.Show->CardType, "task_detail");
  EXPECT_FALSE(never.Show->CardContent.contains("run_label"));
  EXPECT_FALSE(never.Show->CardContent.contains("spent_label"));
  EXPECT_EQ(never.Show->CardRefs, json({{"task_id", t.ID}}));

  run(t, 1, "completed", 100, 500000);
  // The later of the two runs, so the card should describe it as attempt 2 and ignore the 100
  // tokens of the first.
  run(t, 2, "waiting_for_input", 1500, 0);
  auto a = agent("Ada");
  ASSERT_TRUE(roster::Link(ctx, db.get(), t.ID, a, "writer", false));
  // Two summaries authored at seconds 5 and 9; the card has room for one and must take the later.
  for (auto [body, s] : {std::pair{"older", 5}, std::pair{"newest", 9}}) {
    domain::TaskSummary sum{.ID = base::NewUUID(), .TaskID = t.ID, .RunID = "r", .Body = body, .AuthoredAt = at(s)};
    ASSERT_TRUE(db->Insert(ctx, sum));
  }
  // Finds the task by part of its title, where the first call used the full id.
  auto shown = call("show_task", {{"id", "Weekly"}});
  ASSERT_TRUE(shown.Show) << shown.Text;
  const json& c = shown.Show->CardContent;
  EXPECT_EQ(c["run_label"], "Attempt 2 · waiting for input");
  EXPECT_EQ(c["spent_label"], "1k of 0 tokens");  // no ceiling
  EXPECT_EQ(c["agent_names"], "Ada");
  EXPECT_EQ(c["summary"], "newest");

  EXPECT_EQ(call("show_task", {{"id", "nothing like it"}}).Text, "task not found");
  // As a LIKE pattern "%" would match every title; taken literally it is in none, so there is no
  // card.
  EXPECT_FALSE(call("show_task", {{"id", "%"}}).Show);
}

TEST_P(ShowToolsTest, SearchKeepsTenAndTakesWildcardsLiterally) {
  std::vector<domain::Task> made;
  // Eleven tasks, one more than a card shows, created at seconds 0 to 10, which makes "Report 10"
  // the newest.
  for (int i = 0; i < 11; i++) made.push_back(task("Report " + std::to_string(i), "", i));
  // The spaces around the word must be trimmed: the answer below quotes "Report" without them.
  auto full = call("show_task_search", {{"query", " Report "}});
  ASSERT_TRUE(full.Show);
  EXPECT_EQ(full.Show->CardContent["results"].size(), 10u);
  EXPECT_EQ(full.Show->CardContent["more"], true);
  EXPECT_EQ(full.Show->CardContent["results"][0]["title"], "Report 10");  // newest first
  EXPECT_TRUE(full.Text.starts_with("Search results for \"Report\" are shown: 10 task(s) — \u201cReport 10\u201d, "))
      << full.Text;
  EXPECT_TRUE(full.Text.ends_with(". More match; suggest a narrower search.")) << full.Text;

  // Removing the oldest leaves exactly ten, the largest result that must not be reported as having
  // more.
  ASSERT_TRUE(db->Delete<domain::Task>(ctx, "WHERE id = ?", {made[0].ID}));
  auto ten = call("show_task_search", {{"query", "Report"}});
  EXPECT_EQ(ten.Show->CardContent["more"], false);
  EXPECT_FALSE(ten.Text.ends_with("narrower search.")) << ten.Text;

  // The titles contain neither "%" nor "_", and "report" differs from "Report" in case, so a
  // literal, case-sensitive match finds nothing.
  for (const char* q : {"%", "_", "report"}) {
    auto none = call("show_task_search", {{"query", q}});
    ASSERT_TRUE(none.Show) << q;
    // A search without matches still has a card, with an empty array rather than null.
    EXPECT_EQ(none.Show->CardContent["results"], json::array()) << q;
    EXPECT_EQ(none.Text, "Search results for " + base::Quote(q) + " are shown: 0 task(s)");
  }
  EXPECT_EQ(call("show_task_search", {{"query", "  "}}).Text, "query is required");
}

TEST_P(ShowToolsTest, UsageListsFiveAndStopsAtNothingSpent) {
  int s = 0;
  // Six tasks with one run each, from 600000 down to 100000 tokens: one more than the card lists,
  // and 2100000 in all.
  for (int64_t spent : {600000, 500000, 400000, 300000, 200000, 100000}) run(task("T" + std::to_string(spent)), s++, "completed", spent);
  auto six = call("show_usage");
  ASSERT_TRUE(six.Show);
  const json& rows = six.Show->CardContent["rows"];
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], json({{"label", "T600000"}, {"amount", "600k tokens"}}));
  // Includes the sixth task, which has no row; the five visible rows alone would make 2.0M.
  EXPECT_EQ(six.Show->CardContent["total"], "2.1M");
  EXPECT_EQ(six.Text, "A usage card is shown: 2.1M tokens across 6 task(s).");
  EXPECT_TRUE(six.Show->CardContent["freshness"].get<std::string>().starts_with("As of "));

  // Sets four of the six runs to 0, leaving those of 600000 and 500000, so the list must end after
  // two rows although five would fit.
  ASSERT_TRUE(db->Exec(ctx, "UPDATE runs SET spent = 0 WHERE spent < 500000"));
  auto few = call("show_usage");
  EXPECT_EQ(few.Show->CardContent["rows"].size(), 2u);
}

TEST_P(ShowToolsTest, FilesAreLabelledByNameOrKind) {
  auto t = task("Site");
  auto r = run(t, 1, "completed");
  auto sr = stepRun(r);
  struct file {
    std::string uri, kind, label;
  };
  // In turn: a plain name, an identifier with an extension and a kind, an identifier without a
  // kind, a trailing slash, and a screenshot, which show_files leaves out.
  const std::vector<file> files = {
      {"drive://site/index.html", "document", "index.html"},
      {"drive://site/0123456789abcdef0123-4567.PDF", "pdf", "Pdf file"},
      {"drive://site/6f1c2a9e-0b7d-4c3e-9a51-2d8e7f4b6c10", "", "Produced file"},
      {"drive://site/notes/", "folder", "notes"},
      {"drive://site/shot.png", "screenshot", ""},
  };
  int s = 0;
  for (const auto& f : files) {
    domain::Artifact a{.ID = base::NewUUID(), .StepRunID = sr, .Kind = f.kind, .URI = f.uri, .Bytes = 1500};
    // Rising times in insertion order, so the card lists the files in the reverse of the table
    // above.
    a.CreatedAt = at(s++);
    ASSERT_TRUE(db->Insert(ctx, a));
  }
  auto shown = call("show_files", {{"id", t.ID}});
  ASSERT_TRUE(shown.Show);
  std::vector<std::string> labels;
  for (const auto& f : shown.Show->CardContent["files"]) labels.push_back(f["name"]);
  // Four labels for five artifacts: the screenshot would have come first as the newest, but the
  // query excludes it.
  EXPECT_EQ(labels, (std::vector<std::string>{"notes", "Produced file", "Pdf file", "index.html"}));  // newest first
  EXPECT_EQ(shown.Show->CardContent["files"][0]["size"], "1500 bytes");
  EXPECT_EQ(shown.Text, "A card with 4 file(s) from \u201cSite\u201d is shown: notes, Produced file, Pdf file, index.html");
  // The two edge cases the table lacks: a URI with nothing in it, and one whose last element is
  // ".".
  EXPECT_EQ(fileLabel("", ""), "Produced file");
  EXPECT_EQ(fileLabel("a/.", "image"), "Image file");
}

TEST_P(ShowToolsTest, AgentsMatchIgnoringCaseAndLiterally) {
  auto ada = agent("Ada Lovelace");
  agent("Adam", "manager");
  // Neither name equals "ada", so the substring pass finds it in both and the answer asks, listing
  // them in order of creation.
  auto several = call("show_agent", {{"name", "ada"}});
  EXPECT_FALSE(several.Show);
  EXPECT_EQ(several.Text, "several agents match; ask which one: Ada Lovelace · " + domain::RoleLabel("writer") +
                              ", Adam · " + domain::RoleLabel("manager"));
  // One task link, which the card below must report as its task count.
  ASSERT_TRUE(roster::Link(ctx, db.get(), task("One").ID, ada, "writer", false));
  // The full name in other case and with spaces around it is an exact match in the first pass, so
  // Adam is not considered.
  auto one = call("show_agent", {{"name", " ADA lovelace "}});
  ASSERT_TRUE(one.Show) << one.Text;
  EXPECT_EQ(one.Show->CardContent["tasks"], 1);
  EXPECT_EQ(one.Show->CardContent["computer"], "desktop");
  EXPECT_EQ(one.Text, "A card for Ada Lovelace (" + domain::RoleLabel("writer") + ") is shown.");
  // Neither character works as a wildcard: "_da" would fit the start of "Ada" in a LIKE pattern,
  // but no name contains it literally.
  EXPECT_EQ(call("show_agent", {{"name", "%"}}).Text, "no agent matches \"%\"");
  EXPECT_EQ(call("show_agent", {{"name", "_da"}}).Text, "no agent matches \"_da\"");
}

TEST_P(ShowToolsTest, SettingsCard) {
  // An empty label, so the card must fall back to the name "docs".
  domain::MCPServer s{.ID = "m1", .OrgID = "o1", .Name = "docs", .Label = "", .URL = "http://127.0.0.1:1", .Enabled = true};
  ASSERT_TRUE(db->Insert(ctx, s));
  auto shown = call("show_settings");
  ASSERT_TRUE(shown.Show);
  EXPECT_EQ(shown.Show->CardContent["servers"], json::parse(R"([{"label":"docs","state":"On"}])"));
  // No drive folder was set for "o1", so the answer carries the extra clause before its final full
  // stop.
  EXPECT_EQ(shown.Text,
            "A settings card is shown: 1 added MCP server(s); no drive folder is set, so drives use the app's own "
            "folder.");
}

TEST_P(ShowToolsTest, DesktopAsksWhichAgentThenShowsOne) {
  auto t = task("Site");
  EXPECT_EQ(call("show_desktop", {{"task", t.ID}}).Text,
            "\u201cSite\u201d has not run yet, so there is no desktop to show.");
  // A run without step runs has no computers, which separates "no live desktop" from "has not run
  // yet" above.
  auto r = run(t, 1, "running");
  EXPECT_EQ(call("show_desktop", {{"task", t.ID}}).Text,
            "No live desktop for \u201cSite\u201d right now; its latest run is in progress. Offer the task or its "
            "result instead.");
  std::map<std::string, std::string> byAgent;
  for (auto name : {"Ada", "Bob"}) {
    auto a = agent(name);
    // One agent gets the class "desktop" and the other "desktop-heavy", so both branches of the
    // class condition are used.
    domain::Computer c{.ID = base::NewUUID(), .OrgID = "o1", .Class = name == std::string("Ada") ? "desktop" : "desktop-heavy",
                       .Provider = "podman", .Status = "active", .AgentID = a.ID};
    ASSERT_TRUE(db->Insert(ctx, c));
    stepRun(r, c.ID);
    byAgent[name] = a.ID;
  }
  // Active and used by the same run, so its class "base" is all that keeps it out of the question
  // below.
  domain::Computer plain{.ID = base::NewUUID(), .OrgID = "o1", .Class = "base", .Provider = "podman", .Status = "active"};
  ASSERT_TRUE(db->Insert(ctx, plain));
  stepRun(r, plain.ID);

  EXPECT_EQ(call("show_desktop", {{"task", t.ID}}).Text,
            "Several agents on this task have live desktops; ask which one to show: Ada, Bob");
  // The name is trimmed and compared without regard to case, which narrows two desktops to one and
  // turns the question into a card.
  auto bob = call("show_desktop", {{"task", t.ID}, {"agent", " bob "}});
  ASSERT_TRUE(bob.Show) << bob.Text;
  EXPECT_EQ(bob.Show->CardType, "shortcut");
  const json& c = bob.Show->CardContent;
  EXPECT_EQ(c["title"], "Bob\u2019s desktop");
  EXPECT_EQ(c["context"], "Site · Attempt 1");
  EXPECT_EQ(c["run_label"], "Attempt 1 · in progress");
  // The handle is allocated during the call, so the test checks that it isn't empty and reuses its
  // value in the expected text below.
  EXPECT_FALSE(c["handle"].get<std::string>().empty());
  EXPECT_EQ(bob.Show->CardRefs["agent_id"], byAgent["Bob"]);
  EXPECT_EQ(bob.Text, "A shortcut to Bob\u2019s desktop is shown (computer " + c["handle"].get<std::string>() +
                          "). It opens view only.");
  EXPECT_EQ(call("show_desktop", {{"task", t.ID}, {"agent", "Cy"}}).Text,
            "No live desktop on \u201cSite\u201d belongs to an agent named \"Cy\".");
}

// Takes one cloud run through the outcomes in order: not connected, unreachable, refused,
// accepted. The steps share the fake and the rows, so their order matters: the refusals must come
// before the first success for the empty sync log to mean anything.
TEST_P(ShowToolsTest, ControlRunThroughTheCloudLink) {
  auto t = task("Weekly report");
  t.Status = "in_progress";
  // The placement "cloud" is what sends this run's controls through the link; the local run at the
  // end goes without it.
  auto r = run(t, 1, "running", 0, 0, "cloud");
  const std::string path = "/api/v1/runs/" + r.ID + "/pause";

  cloud->connected = false;
  EXPECT_EQ(api->controlRun(ctx, "o1", "u1", "pause", t).error().What(),
            "this run is in the cloud, and cloud is not connected for this organization");
  cloud->connected = true;

  // The link is connected but the request fails. With the queue working, the command is held and
  // the person gets an ordinary answer, not an error.
  cloud->forwardFails = base::Error("connection refused");
  EXPECT_EQ(api->controlRun(ctx, "o1", "u1", "pause", t).value(),
            "The Murvo worker could not be reached. The request to pause \u201cWeekly report\u201d is held and will "
            "be sent when it is.");
  EXPECT_EQ(cloud->queued, std::vector<std::string>{r.ID + " pause POST " + path});
  // When holding the command fails as well, the call becomes an error. It names the first cause,
  // "connection refused", and not "disk full".
  cloud->queueFails = base::Error("disk full");
  EXPECT_EQ(api->controlRun(ctx, "o1", "u1", "pause", t).error().What(),
            "the Murvo worker could not be reached: connection refused");
  // Forward answers again from here on. queueFails stays set, but the steps below expect no
  // queueing.
  cloud->forwardFails.reset();

  // Both statuses mean the token was not accepted, and they share one message that tells the
  // person to reconnect.
  for (int status : {401, 403}) {
    cloud->status = status;
    EXPECT_EQ(api->controlRun(ctx, "o1", "u1", "pause", t).error().What(),
              "the Murvo worker refused this device's cloud token; connect cloud again");
  }
  // Other refusals put the status number in the message instead.
  cloud->status = 409;
  EXPECT_EQ(api->controlRun(ctx, "o1", "u1", "pause", t).error().What(), "the Murvo worker refused this (409)");
  // Neither an unreachable worker nor a refusal may start a sync.
  EXPECT_TRUE(cloud->synced.empty());

  cloud->status = 200;
  EXPECT_EQ(api->controlRun(ctx, "o1", "u1", "pause", t).value(), "Paused \u201cWeekly report\u201d.");
  // The trailing space shows that the body was empty; see how the fake builds its entries.
  EXPECT_EQ(cloud->forwarded.back(), "POST " + path + " ");
  EXPECT_EQ(cloud->synced, std::vector<std::string>{r.ID});
  // Reads both rows again on each call, because t and r are copies from before the control calls.
  auto row = [&] {
    auto tt = db->SelectOne<domain::Task>(ctx, "WHERE id = ?", {t.ID});
    auto rr = db->SelectOne<domain::Run>(ctx, "WHERE id = ?", {r.ID});
    return std::pair{(*tt)->Status, (*rr)->Status};
  };
  // An accepted pause changes the task's row at once.
  EXPECT_EQ(row(), (std::pair<std::string, std::string>{"paused", "running"}));  // the run's own row waits for the sync
  EXPECT_EQ(api->controlRun(ctx, "o1", "u1", "stop", t).value(), "Stopped \u201cWeekly report\u201d.");
  // The person's word "stop" is sent to the worker as the path "cancel".
  EXPECT_EQ(cloud->forwarded.back(), "POST /api/v1/runs/" + r.ID + "/cancel ");
  EXPECT_EQ(api->controlRun(ctx, "o1", "u1", "resume", t).error().What(), "\u201cWeekly report\u201d has no paused run");
  EXPECT_EQ(api->controlRun(ctx, "o1", "u1", "jump", t).error().What(), "unknown control \"jump\"");

  // A local run beside the link is handled here.
  auto local = task("Local one");
  auto lr = run(local, 1, "running");
  // Taken before the local pause, so an unchanged count afterwards shows that nothing went through
  // the link.
  const size_t sent = cloud->forwarded.size();
  EXPECT_EQ(api->controlRun(ctx, "o1", "u1", "pause", local).value(), "Paused \u201cLocal one\u201d.");
  EXPECT_EQ(cloud->forwarded.size(), sent);
  // Unlike the cloud run above, a local run has its own row changed by the call.
  EXPECT_EQ((*db->SelectOne<domain::Run>(ctx, "WHERE id = ?", {lr.ID}))->Status, "paused");
}

// TEST_P bodies run for the parameters their suite is instantiated with; this line supplies them
// for the fixture.
MURVO_DB_TEST_SUITE(ShowToolsTest);

TEST(HumanBytes, DecimalUnits) {
  // The cases sit on the unit boundaries: 999999 is still in bytes and 1000000 is the first MB. MB
  // are rounded to whole numbers, so 1500000 gives "2 MB" and 999999999 gives "1000 MB", while GB
  // start at 1000000000 and keep one decimal.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 bytes"},          {1500, "1500 bytes"},        {999999, "999999 bytes"}, {1000000, "1 MB"},
      {1500000, "2 MB"},       {999999999, "1000 MB"},       {1000000000, "1.0 GB"},   {2345678901, "2.3 GB"},
  };
  for (auto [n, text] : cases) EXPECT_EQ(humanBytes(n), text) << n;
}

}  // namespace
}  // namespace murvo::handlers
