// The parts of step execution that need no computer: directives, checklists,
// chat threads and posts, the computer class and held attempts, and the
// attempts that end before a runner starts.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/checkpoint/checkpoint.hpp"
#include "internal/dispatch/dispatcher.hpp"
#include "internal/dispatch/internal.hpp"
#include "internal/domain/migrate.hpp"
#include "internal/integrations/vask/vask.hpp"
#include "internal/roster/roster.hpp"
#include "pkg/base/random.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "tests/standins/standins.hpp"

namespace murvo::dispatch {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The table pins how the extension is found. Case does not matter (index.HTM), only the last
// extension counts (archive.tar.gz is not text), and a dot in a directory name is no extension
// (v1.2/README). A name without a known extension falls back to application/octet-stream.
TEST(StepParts, MediaTypes) {
  struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"notes.md", "text/markdown"},         {"NOTES.MD", "text/markdown"},
      {"a/b.markdown", "text/markdown"},     {"shot.png", "image/png"},
      {"run.log", "text/plain"},             {"t.csv", "text/csv"},
      {"index.HTM", "text/html"},            {"fix.patch", "text/x-diff"},
      {"data.json", "application/json"},     {"archive.tar.gz", "application/octet-stream"},
      {"Makefile", "application/octet-stream"}, {"v1.2/README", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mimeForName(c.name), c.want) << c.name;
}

// The clock is passed in, so the 15 second window is tested without sleeping. The refused call at
// 14s must not restart the window, or the call at 15s would be refused as well.
TEST(StepParts, SpendTickerPublishesAtMostEvery15Seconds) {
  spendTicker t;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.due("a", t0));
  EXPECT_FALSE(t.due("a", t0 + 14s));
  EXPECT_TRUE(t.due("b", t0 + 14s)) << "attempts are throttled apart";
  EXPECT_TRUE(t.due("a", t0 + 15s));
  // Forgetting an attempt drops its last publish time: "a" is due again at 16s, only one second
  // after it was last let through.
  t.forget("a");
  EXPECT_TRUE(t.due("a", t0 + 16s));
}

// Only directions with text reach the block. Stops and blank bodies are skipped, the remaining
// bodies are trimmed, and with nothing left the result is empty, so no heading appears without a
// list under it.
TEST(StepParts, DirectionBlock) {
  auto dir = [](std::string kind, std::string body) { return domain::Directive{.Kind = kind, .Body = body}; };
  EXPECT_EQ(Dispatcher::directiveContext({}), "");
  EXPECT_EQ(Dispatcher::directiveContext({dir("direct", " \n\t"), dir("stop", "halt")}), "");
  EXPECT_EQ(Dispatcher::directiveContext({dir("direct", "  First.\n"), dir("direct", " "), dir("direct", "Second.")}),
            "\n\n## New direction\n\nA person has sent instructions since this plan was made. They take precedence "
            "over the step instruction above where the two disagree.\n\n- First.\n\n- Second.\n");
}

class StepsTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Without a database the rest of the setup is skipped and d stays null.
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    // The random suffix keeps runs on the same machine from sharing a directory that TearDown
    // deletes.
    dataDir = (std::filesystem::temp_directory_path() / ("murvo-steps-" + base::RandomHex(6))).string();
    chat = standins::ChatService().NewSession({{"internal_token", "chat-token"}});
    keys = standins::KeyService().NewSession({{"internal_token", "key-token"}});
    hub = events::NewHub(logger::Discard());
    auto cfg = std::make_shared<config::Config>();
    cfg->DataDir = dataDir;
    cfg->StepTokenSecret = "secret";
    // The provider registry is passed by address and stays empty. The placement table maps local
    // to podman, but no such provider is registered, which is what makes the attempt without a
    // computer fail in the last test.
    d = std::make_unique<Dispatcher>(db, std::make_shared<workq::Queue>(db), nullptr, cfg, &providers,
                                     fleet::Placements{.Table = {{"local", "podman"}}},
                                     vask::NewClient(chat.BaseURL(), "chat-token", nullptr), nullptr,
                                     quendel::NewClient(keys.BaseURL(), "key-token"), hub);
    d->WithOwner("dispatcher-steps");
    // The task carries a channel id so that opening a thread has somewhere to post.
    task = {.ID = "t1", .OrgID = "o1", .Title = "Report", .Brief = "Write it.", .Status = "in_progress",
            .CreatedBy = "u1", .VaskChannelID = "ch-1"};
    ASSERT_TRUE(db->Insert(ctx, task));
    domain::Plan p{.ID = "p1", .TaskID = "t1", .Version = 1, .Status = "approved"};
    ASSERT_TRUE(db->Insert(ctx, p));
    // run is kept both as a row and as this member. Tests change the member to steer a call and
    // use Stored() to see what reached the database.
    run = {.ID = "r1", .TaskID = "t1", .PlanID = "p1", .Status = "running"};
    ASSERT_TRUE(db->Insert(ctx, run));
  }
  void TearDown() override {
    // The dispatcher goes first, because it still points at the provider registry and shares the
    // database that the base class tears down last.
    d.reset();
    std::filesystem::remove_all(dataDir);
    DBTest::TearDown();
  }
  // Adds an agent to the organisation and, only when link is set, to task t1 as well. That lets a
  // test tell an agent who merely exists from one who works on the task. A failed ASSERT leaves
  // this helper only, not the calling test.
  void Agent(const std::string& id, const std::string& role, const std::string& cls, bool link) {
    domain::Agent a{.ID = id, .OrgID = "o1", .Name = "Name " + id, .Role = role, .ComputerClass = cls};
    ASSERT_TRUE(db->Insert(ctx, a));
    if (link) {
      ASSERT_TRUE(roster::Link(ctx, db.get(), "t1", a, role, false));
    }
  }
  // The first value() unwraps the outcome of the query, the second the row, which could be
  // missing.
  domain::Run Stored() { return db->Get<domain::Run>(ctx, {"r1"}).value().value(); }
  // Filters the hub's recent events and keeps their order, so back() is the one tests take as the
  // latest of its type.
  std::vector<events::Event> Events(const std::string& type) {
    std::vector<events::Event> out;
    for (auto& e : hub->Recent("o1")) {
      if (e.Type == type) out.push_back(e);
    }
    return out;
  }

  std::string dataDir;
  standins::Session chat, keys;
  events::HubPtr hub;
  fleet::Registry providers;
  // Declared after the registry it points to, so it is destroyed before it even if TearDown did
  // not reset it.
  std::unique_ptr<Dispatcher> d;
  domain::Task task;
  domain::Run run;
};

// Directions and stops share one table but are consumed differently: claiming takes the directions
// and leaves the stop for applyStop.
TEST_P(StepsTest, ClaimsHandEachDirectionToOneConsumerAndStopsWait) {
  int n = 0;
  auto add = [&](const std::string& kind, const std::string& body) {
    domain::Directive dv{.ID = "dv" + std::to_string(++n), .TaskID = "t1", .RunID = "r1", .OrgID = "o1",
                         .Kind = kind, .Body = body, .Status = "pending"};
    ASSERT_TRUE(db->Insert(ctx, dv));
    // Spaces the rows in time, so that an order based on when they were made cannot tie.
    std::this_thread::sleep_for(2ms);
  };
  add("direct", "first");
  add("stop", "");
  add("direct", "   ");
  add("direct", "second");
  EXPECT_TRUE(d->hasStopDirective(ctx, "r1"));
  // Four directives are pending and three come back, in the order they were added. The stop, dv2,
  // is not among them.
  auto claimed = d->claimDirectives(ctx, "r1");
  ASSERT_EQ(claimed.size(), 3u);
  EXPECT_EQ(claimed[0].ID, "dv1");
  EXPECT_EQ(claimed[1].ID, "dv3") << "a blank direction is taken up too";
  EXPECT_EQ(claimed[2].ID, "dv4");
  EXPECT_TRUE(d->claimDirectives(ctx, "r1").empty()) << "a claimed direction is never seen again";

  // The stop is applied: run cancelled, task failed; a direction still
  // pending beside it stays pending.
  add("direct", "later");
  // The stop is still visible after the claim, so claiming directions must not use it up.
  EXPECT_TRUE(d->hasStopDirective(ctx, "r1"));
  d->applyStop(ctx, run, task);
  EXPECT_FALSE(d->hasStopDirective(ctx, "r1"));
  EXPECT_EQ(Stored().Status, "cancelled");
  EXPECT_EQ(db->Get<domain::Task>(ctx, {"t1"}).value()->Status, "failed");
  EXPECT_EQ(db->Get<domain::Directive>(ctx, {"dv2"}).value()->Status, "applied");
  EXPECT_EQ(db->Get<domain::Directive>(ctx, {"dv5"}).value()->Status, "pending");
}

// Each call to recordTodos takes the full list for an attempt, so rows from the earlier call must
// not survive the next one.
TEST_P(StepsTest, ChecklistIsReplacedWholeAndAnnounced) {
  // Two items share ord 3 on purpose: both must be kept, with their numbers stored as given. The
  // upper-case DONE checks that the status is compared exactly.
  std::vector<contract::TodoItem> items = {{.id = "x", .ord = 3, .title = "a", .status = "done"},
                                           {.id = "y", .ord = 3, .title = "b", .status = "DONE"},
                                           {.id = "z", .ord = 9, .title = "c", .status = "pending"}};
  d->recordTodos(ctx, "sr1", items, run, task, {});
  auto rows = db->Select<domain::StepTodo>(ctx, "WHERE step_run_id = ? ORDER BY title", {"sr1"}).value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].Ord, 3);
  EXPECT_EQ(rows[2].Ord, 9);
  auto ev = json::parse(Events("todo.updated").back().Payload);
  EXPECT_EQ(ev["total"], 3);
  EXPECT_EQ(ev["done"], 1) << "only exactly \"done\" counts";
  EXPECT_EQ(ev["items"][1]["id"], "y");

  // An empty list clears the rows and is still announced. Had no event been published, back()
  // would return the earlier one with a total of 3.
  d->recordTodos(ctx, "sr1", {}, run, task, {});
  EXPECT_EQ(db->Count<domain::StepTodo>(ctx, "WHERE step_run_id = ?", {"sr1"}).value(), 0);
  ev = json::parse(Events("todo.updated").back().Payload);
  EXPECT_EQ(ev["total"], 0);
  EXPECT_EQ(ev["done"], 0);
}

TEST_P(StepsTest, ThreadOpensOnceAndPostsAreRecordedOnce) {
  // The manager is not linked to the task, yet is expected to be the author of the opening post.
  Agent("a-mgr", "manager", "", false);
  Agent("a-writer", "writer", "", true);
  // The ceiling shows up in the opening post as "cap 5000 tokens", and the single step as "1 step"
  // without a plural.
  run.Ceiling = 5000;
  std::vector<domain::Step> one = {{.ID = "s1", .Role = "writer"}};
  d->openThread(ctx, run, task, one);
  ASSERT_FALSE(run.VaskThreadID.empty());
  // The thread id has to reach both the run passed in and its row. The second openThread call
  // below then posts nothing.
  EXPECT_EQ(Stored().VaskThreadID, run.VaskThreadID);
  d->openThread(ctx, run, task, one);
  auto msgs = chat.Control("/state")["messages"];
  ASSERT_EQ(msgs.size(), 1u) << "opening the thread twice posts once";
  EXPECT_EQ(msgs[0]["content"], "**Started: Report**\n\nWrite it.\n\n_1 step \u00b7 cap 5000 tokens_");
  EXPECT_EQ(msgs[0]["agentId"], "a-mgr");
  EXPECT_EQ(db->Count<domain::TaskChatPost>(ctx, "WHERE kind = ?", {"run_started"}).value(), 1);

  // Three calls are made, but only two rows may exist for the whole run, so not every call adds
  // one. They differ in an empty message id and in m-9 given twice under two kinds.
  d->recordChatPost(ctx, "t1", "r1", "sr1", "step_started", "");
  d->recordChatPost(ctx, "t1", "r1", "sr1", "step_started", "m-9");
  d->recordChatPost(ctx, "t1", "r1", "sr1", "step_finished", "m-9");
  EXPECT_EQ(db->Count<domain::TaskChatPost>(ctx, "WHERE run_id = ?", {"r1"}).value(), 2);

  // Headings: the role's own agent, or the manager speaking about the step.
  EXPECT_EQ(d->stepAuthor(ctx, task, {.Role = "writer"}, "finished"),
            (std::pair<std::string, std::string>{"a-writer", "**Finished**"}));
  // Nobody has the researcher role, so the manager speaks and the heading has to say more than
  // "Finished". Only its frame is checked here.
  auto other = d->stepAuthor(ctx, task, {.Role = "researcher"}, "finished");
  EXPECT_EQ(other.first, "a-mgr");
  EXPECT_TRUE(other.second.starts_with("**") && other.second.ends_with(" finished**")) << other.second;

  // Attachments in order of creation, screenshots left out.
  domain::Artifact shot{.ID = "art1", .StepRunID = "sr1", .Kind = "screenshot", .URI = "/x/shot.png", .Bytes = 9};
  domain::Artifact file{.ID = "art2", .StepRunID = "sr1", .Kind = "file", .URI = "drive:/out/report.md", .Bytes = 12};
  ASSERT_TRUE(db->Insert(ctx, shot));
  ASSERT_TRUE(db->Insert(ctx, file));
  auto att = d->artifactAttachments(ctx, "sr1");
  ASSERT_EQ(att.size(), 1u);
  // The link is built from the artifact's id, not its URI. The URI supplies only the name,
  // report.md, from which the media type follows.
  EXPECT_EQ(att[0].URL, "murvo://artifact/art2");
  EXPECT_EQ(att[0].Name, "report.md");
  EXPECT_EQ(att[0].MimeType, "text/markdown");
  EXPECT_EQ(att[0].Size, 12);
}

TEST_P(StepsTest, ComputerClassOfAStep) {
  Agent("a-dev", "developer", "desktop", true);
  Agent("a-qa", "qa", "base", true);
  // cls is what the step asks for and want is what it gets. An agent's own class is not simply a
  // default: qa asks for standard and stays on base, while developer asks for heavy and gets
  // desktop-heavy, which keeps the display. The last row shows that blanks around a class are
  // ignored.
  struct {
    std::string role, cls, want;
  } cases[] = {
      {"backend", "gpu", "heavy"},             // no agent of the role, and no manager
      {"developer", "heavy", "desktop-heavy"}, // the agent's own class has a display
      {"qa", "standard", "base"},              // the agent's own class wins
      {"backend", "", "base"},
      {"frontend", "", "desktop"},             // the role needs a display
      {"backend", " standard ", "standard"},
  };
  for (const auto& c : cases) {
    // The step is built in place and never stored, so the class has to follow from the fields
    // given here.
    EXPECT_EQ(d->classForStep(ctx, {.PlanID = "p1", .Role = c.role, .ComputerClass = c.cls}), c.want)
        << c.role << "/" << c.cls;
  }
}

TEST_P(StepsTest, HeldAttemptToResume) {
  // A second run of the same plan, so that a held attempt can come from another run than the one
  // asking.
  domain::Run other{.ID = "r0", .TaskID = "t1", .PlanID = "p1", .Status = "paused"};
  ASSERT_TRUE(db->Insert(ctx, other));
  auto t0 = base::Time::Now();
  // Stores a blocked attempt at step s1 that started ago seconds before t0, with or without a
  // checkpoint.
  auto attempt = [&](const std::string& id, const std::string& runID, int ago, bool withCheckpoint) {
    domain::StepRun sr{.ID = id, .RunID = runID, .StepID = "s1", .Status = "blocked",
                       .StartedAt = t0.Add(-std::chrono::seconds(ago))};
    ASSERT_TRUE(db->Insert(ctx, sr));
    if (withCheckpoint) {
      domain::Checkpoint cp{.ID = "cp-" + id, .StepRunID = id, .Version = 1, .State = "turn 1", .DataJSON = "{}"};
      ASSERT_TRUE(d->checkpoints_->SaveCheckpoint(ctx, cp));
    }
  };
  attempt("old-this-run", "r1", 300, true);
  attempt("newer-other-run", "r0", 100, true);
  attempt("newest-no-checkpoint", "r1", 10, false);
  // The newest attempt, 10 seconds old, has no checkpoint to resume from, so the next one at 100
  // seconds is chosen although another run made it.
  EXPECT_EQ(d->resumableAttempt(ctx, run, "s1", "current"), "newer-other-run");
  // A fresh run may resume only its own attempts, which leaves the one from 300 seconds ago.
  run.Fresh = true;
  EXPECT_EQ(d->resumableAttempt(ctx, run, "s1", "current"), "old-this-run");
  EXPECT_EQ(d->resumableAttempt(ctx, run, "s2", "current"), "");
}

TEST_P(StepsTest, AttemptsThatEndBeforeTheirRunnerStarts) {
  domain::Step step{.ID = "s1", .PlanID = "p1", .Role = "writer", .Instruction = "Write."};
  ASSERT_TRUE(db->Insert(ctx, step));

  // The ceiling already reached: held, and no attempt written.
  run.Ceiling = 100;
  // Spending equal to the ceiling already counts as reached: 100 of 100 holds the run.
  run.Spent = 100;
  auto st = d->executeStep(ctx, run, step, task, "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), errPausedForBudget));
  EXPECT_EQ(db->Count<domain::StepRun>(ctx).value(), 0);
  EXPECT_EQ(Stored().PauseReason, "ceiling");

  // No computer: this server has no provider for the placement.
  run.Ceiling = 0;
  // A ceiling of 0 means no limit. Spent is still 100, yet this call gets past the budget check
  // and writes an attempt.
  st = d->executeStep(ctx, run, step, task, "");
  ASSERT_FALSE(st);
  auto rows = db->Select<domain::StepRun>(ctx).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "failed");
  // The row keeps the same text the caller receives, and an end time, so the attempt does not look
  // as if it were still running.
  EXPECT_EQ(rows[0].Error, st.error().What());
  EXPECT_TRUE(rows[0].EndedAt.has_value());
  // This failure reaches the caller as an error and the row as a status, but no step.failed event
  // goes out.
  EXPECT_TRUE(Events("step.failed").empty());
}

// TEST_P bodies run only for a suite that has been instantiated with parameters. The StepParts
// tests are plain TESTs and need neither this nor the fixture.
MURVO_DB_TEST_SUITE(StepsTest);

}  // namespace
}  // namespace murvo::dispatch
