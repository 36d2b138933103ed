#include "internal/handlers/task_cleanup.hpp"

#include <gtest/gtest.h>

#include "internal/roster/roster.hpp"
#include "pkg/base/random.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "tests/standins/standins.hpp"

namespace murvo::handlers {
namespace {

using nlohmann::json;

class TaskCleanupTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Returning here does not end the test, so each test checks db again before it uses the
    // fixture.
    if (!db) return;
    auto m = db->Migrate(ctx, {&domain::Task::Schema(), &domain::Run::Schema(), &domain::Step::Schema(),
                               &domain::StepRun::Schema(), &domain::Computer::Schema(), &domain::Ask::Schema(),
                               &domain::Agent::Schema(), &domain::TaskAgent::Schema(),
                               &domain::Collectible::Schema()});
    ASSERT_TRUE(m) << m.error().What();
    hub = std::make_shared<events::Hub>(nullptr);
    // Only computer events are kept, so the counts in the tests are not disturbed by other types
    // the hub may carry.
    hub->OnPublish([this](const events::Event& e) {
      std::lock_guard<std::mutex> lock(mu);
      if (e.Type == "computer.status") published.push_back(json::parse(e.Payload));
    });
  }

  // Stores the new run in the fixture's run field, which AddWork attaches its attempts to. Call it
  // before AddWork; a second call redirects later work to the newer task.
  domain::Task MakeTask(bool retireReused, std::string brief = "Write the launch post") {
    domain::Task t{.ID = base::NewUUID(), .OrgID = "org-1", .ProjectID = "p", .Title = "Launch", .Brief = brief,
                   .Status = "done", .CreatedBy = "u-1", .CleanupOnDone = true, .RetireReused = retireReused};
    EXPECT_TRUE(db->Insert(ctx, t));
    domain::Run r{.ID = base::NewUUID(), .TaskID = t.ID, .PlanID = "plan", .Status = "completed"};
    EXPECT_TRUE(db->Insert(ctx, r));
    run = r;
    return t;
  }
  // Creates the three things retirement works on: the agent's row, its live card and its link to
  // the task. The reused flag on the link is what decides whether the agent may be kept.
  domain::Agent AddAgent(const domain::Task& t, std::string name, std::string role, bool reused,
                         std::string org = "org-1") {
    domain::Agent a{.ID = base::NewUUID(), .OrgID = org, .Name = name, .Role = role, .Status = "active"};
    EXPECT_TRUE(db->Insert(ctx, a));
    roster::UpsertLive(ctx, db.get(), a, 0);
    EXPECT_TRUE(roster::Link(ctx, db.get(), t.ID, a, role, reused));
    return a;
  }
  // A computer leased for the agent with one attempt per instruction on it.
  domain::Computer AddWork(const domain::Agent& a, std::vector<std::string> instructions,
                           std::string status = "active", std::string provider = "gce") {
    domain::Computer c{.ID = base::NewUUID(), .OrgID = "org-1", .Class = "base", .Provider = provider,
                       .ExternalID = "vm-" + a.Name, .Status = status, .AgentID = a.ID};
    EXPECT_TRUE(db->Insert(ctx, c));
    for (const auto& text : instructions) {
      domain::Step s{.ID = base::NewUUID(), .PlanID = "plan", .Role = a.Role, .Instruction = text};
      EXPECT_TRUE(db->Insert(ctx, s));
      for (int i = 0; i < 2; i++) {  // a retried step is one piece of work
        domain::StepRun sr{.ID = base::NewUUID(), .RunID = run.ID, .StepID = s.ID, .ComputerID = c.ID,
                           .Status = "completed"};
        EXPECT_TRUE(db->Insert(ctx, sr));
      }
    }
    return c;
  }
  // A missing row or failed read gives "?", which matches no expected status, so the expectation
  // fails instead of the test crashing.
  std::string StatusOf(const std::string& computerID) {
    auto c = db->Get<domain::Computer>(ctx, {computerID});
    return c && *c ? (*c)->Status : "?";
  }
  std::optional<domain::Collectible> CardOf(const std::string& agentID) {
    auto c = db->SelectOne<domain::Collectible>(ctx, "WHERE agent_id = ?", {agentID});
    return c ? *c : std::nullopt;
  }
  std::vector<json> Published() {
    std::lock_guard<std::mutex> lock(mu);
    return published;
  }

  events::HubPtr hub;
  // The run made by the latest MakeTask.
  domain::Run run;
  // Guards published, which the hub's callback fills and Published copies.
  std::mutex mu;
  std::vector<json> published;
};

TEST_P(TaskCleanupTest, RetiresAgentsTerminatesComputersAndWritesEpitaphs) {
  if (!db) GTEST_SKIP();
  auto model = standins::ModelRouter().NewSession();
  auto router = router::NewClient(model.BaseURL(), "key", "", nullptr);
  // With no provider registry, no machine is asked to terminate; the test sees the marking of rows
  // and the events alone.
  TaskCleaner cleaner(db, nullptr, hub, router, nullptr);

  // 2000 characters, above the 1500 the brief is cut to in the request.
  domain::Task t = MakeTask(/*retireReused=*/true, std::string(2000, 'b'));
  domain::Agent ada = AddAgent(t, "Ada", "developer", false);
  domain::Agent kip = AddAgent(t, "Kip", "tester", true);  // reused, retired all the same
  domain::Agent max = AddAgent(t, "Max", "manager", false);
  // The second instruction, at 700 characters, is above the 600 kept for each piece of work.
  domain::Computer adaPC = AddWork(ada, {"Build the page", std::string(700, 'x')});
  domain::Computer kipPC = AddWork(kip, {"Test the page"});
  // Already terminated: it must cause no event, yet its instruction still belongs to Kip's work.
  domain::Computer gone = AddWork(kip, {"Old work"}, "terminated");
  // A card of another organisation that the model's answer names.
  domain::Collectible foreign{.ID = base::NewUUID(), .OrgID = "org-2", .AgentID = "x", .Name = "Zed",
                              .Epitaph = "untouched"};
  ASSERT_TRUE(db->Insert(ctx, foreign));
  std::string long140(140, 'e');

  // The live cards become the memorial cards, so their ids are known now.
  auto adaCardID = CardOf(ada.ID)->ID;
  auto kipCardID = CardOf(kip.ID)->ID;
  // Three cases in one answer: a text that is too long and padded with blanks, a blank one, and
  // one for a card outside the task's organisation.
  json epitaphs = {{"epitaphs",
                    {{{"id", adaCardID}, {"epitaph", "  " + long140 + "  "}},
                     {{"id", kipCardID}, {"epitaph", "    "}},
                     {{"id", foreign.ID}, {"epitaph", "hijacked"}}}}};
  // Scripted before cleanupTask, since the writer may call the model at once.
  model.Script(json::array({{{"content", epitaphs.dump()}}}));

  cleaner.cleanupTask(ctx, t);
  // Computers are done before cleanupTask returns; the writer may still run.
  EXPECT_EQ(StatusOf(adaPC.ID), "terminated");
  EXPECT_EQ(StatusOf(kipPC.ID), "terminated");
  EXPECT_EQ(StatusOf(gone.ID), "terminated");
  auto events = Published();
  // Two events for three computers, because the one terminated beforehand is not selected.
  ASSERT_EQ(events.size(), 2u);
  std::set<std::string> ids;
  for (const auto& e : events) {
    EXPECT_EQ(e["status"], "terminated");
    ids.insert(e["computer_id"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::set<std::string>{adaPC.ID, kipPC.ID}));
  EXPECT_FALSE(db->Get<domain::Agent>(ctx, {ada.ID}).value().has_value());
  EXPECT_FALSE(db->Get<domain::Agent>(ctx, {kip.ID}).value().has_value());
  EXPECT_TRUE(db->Get<domain::Agent>(ctx, {max.ID}).value().has_value());  // the manager stays

  // The epitaphs and the recorded request below are written by the background thread, so reading
  // them earlier would be a race.
  cleaner.Wait();
  // Shows the order of trimming and cutting: cutting first would keep the two leading blanks and
  // only 98 letters.
  EXPECT_EQ(CardOf(ada.ID)->Epitaph, std::string(100, 'e'));
  EXPECT_EQ(CardOf(kip.ID)->Epitaph, kDefaultEpitaph);  // blank answer: the default stays
  EXPECT_EQ(db->Get<domain::Collectible>(ctx, {foreign.ID}).value()->Epitaph, "untouched");

  auto requests = model.Requests();
  // One request covers all the retired agents; there is no call per card.
  ASSERT_EQ(requests.size(), 1u);
  const auto& messages = requests[0]["body"]["messages"];
  // The router adds the date line of its prompt clock after the prompt.
  EXPECT_TRUE(messages[0]["content"].get<std::string>().starts_with(std::string(kEpitaphSystemPrompt) + "\n"));
  json asked = json::parse(messages[1]["content"].get<std::string>());
  EXPECT_EQ(asked["task"], "Launch");
  EXPECT_EQ(asked["brief"], std::string(1500, 'b'));
  // Max, the manager, was not retired and so is not among the agents sent.
  ASSERT_EQ(asked["agents"].size(), 2u);
  for (const auto& a : asked["agents"]) {
    if (a["id"] == adaCardID) {
      EXPECT_EQ(a["name"], "Ada");
      EXPECT_EQ(a["role"], "developer");
      // Compared as a set because the query gives no order. Each step had two attempts, so
      // collecting the array's size instead would also reveal duplicates.
      std::set<std::string> work(a["work"].begin(), a["work"].end());
      EXPECT_EQ(work, (std::set<std::string>{"Build the page", std::string(600, 'x')}));
    } else {
      EXPECT_EQ(a["id"], kipCardID);
      std::set<std::string> work(a["work"].begin(), a["work"].end());
      EXPECT_EQ(work, (std::set<std::string>{"Test the page", "Old work"}));
    }
  }
}

// With the only agent kept there are no cards, so the writer is not started; the computers are
// terminated all the same, since keeping an agent does not keep its machine.
TEST_P(TaskCleanupTest, KeepsReusedAgentsUnlessTheTaskRetiresThem) {
  if (!db) GTEST_SKIP();
  auto model = standins::ModelRouter().NewSession();
  TaskCleaner cleaner(db, nullptr, hub, router::NewClient(model.BaseURL(), "key", "", nullptr), nullptr);
  domain::Task t = MakeTask(/*retireReused=*/false);
  domain::Agent kip = AddAgent(t, "Kip", "tester", true);
  domain::Computer pc = AddWork(kip, {"Test the page"});

  cleaner.cleanupTask(ctx, t);
  cleaner.Wait();
  EXPECT_TRUE(db->Get<domain::Agent>(ctx, {kip.ID}).value().has_value());
  // The card is still the live one made by AddAgent, not a memorial.
  EXPECT_FALSE(CardOf(kip.ID)->Memorial);
  EXPECT_TRUE(model.Requests().empty());  // nobody retired: no writer
  EXPECT_EQ(StatusOf(pc.ID), "terminated");
  EXPECT_EQ(Published().size(), 1u);
}

// Goes through the clean-up once with a null router and once with a client object, and expects the
// same card from both. The null hub also covers the path where nothing is published.
TEST_P(TaskCleanupTest, WithoutAModelCardsKeepTheDefault) {
  if (!db) GTEST_SKIP();
  for (router::ClientPtr router : {router::ClientPtr(), router::NewClient("", "", "", nullptr)}) {
    TaskCleaner cleaner(db, nullptr, nullptr, router, nullptr);
    domain::Task t = MakeTask(true);
    domain::Agent ada = AddAgent(t, "Ada", "developer", false);
    cleaner.cleanupTask(ctx, t);
    cleaner.Wait();
    auto card = CardOf(ada.ID);
    // Ends the test here if there is no card, as the next lines dereference it.
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->Memorial);
    EXPECT_EQ(card->Epitaph, "Retired when the work was done.");
  }
}

// A writer still waiting on the model when the server stops ends at once.
TEST_P(TaskCleanupTest, StoppingTheServerEndsAWaitingWriter) {
  if (!db) GTEST_SKIP();
  // The answer is held back for 20 seconds, well beyond the limit checked at the end.
  auto model = standins::ModelRouter().NewSession({{"replies", {{{"delay_ms", 20000}, {"content", "{}"}}}}});
  domain::Task t = MakeTask(true);
  AddAgent(t, "Ada", "developer", false);
  auto start = std::chrono::steady_clock::now();
  {
    // The inner block matters: the cleaner's destructor runs at its closing brace, and that is the
    // stop being timed.
    TaskCleaner cleaner(db, nullptr, nullptr, router::NewClient(model.BaseURL(), "key", "", nullptr), nullptr);
    cleaner.cleanupTask(ctx, t);
    // Polls for up to 100 × 50 ms = 5 s until the request has arrived, so that the writer is
    // really waiting on the model when it is cancelled.
    for (int i = 0; i < 100 && model.Requests().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Polling takes about 5 s at worst, which leaves room for the shutdown; waiting for the delayed
  // answer would take 20 s and fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

MURVO_DB_TEST_SUITE(TaskCleanupTest);

}  // namespace
}  // namespace murvo::handlers
