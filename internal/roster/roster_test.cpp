/*
 * Runs the roster functions against migrated tables in a test database and reads the rows back to
 * check what they stored. The fixture's helpers insert tasks, runs, agents and step runs directly,
 * so a test can set up states such as a paused run or an old card without going through staffing.
 * Staffing, reuse and speakers are checked first, then the start-up repairs of the links, then
 * retirement, including a forced failure half-way. Tests that use the database skip themselves
 * when the fixture has no handle.
 */
#include "internal/roster/roster.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "internal/domain/vocabulary.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "tests/standins/standins.hpp"

namespace murvo::roster {
namespace {

using domain::Computer;
using RunRow = domain::Run;
using domain::StepRun;
using domain::TaskAgent;

// Shared set-up and row builders. Nearly everything lands in "org-1" by default, so "org-2" can
// serve as an organisation with nothing in it.
class RosterTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Without a database the set-up ends quietly, and each test then has to check the handle
    // itself before using it.
    if (!db) return;
    // Every table that the roster's SQL joins must be listed: a missing one makes reads fail, and
    // the roster treats failed reads as empty instead of reporting them.
    auto m = db->Migrate(ctx, {&domain::Task::Schema(), &RunRow::Schema(), &StepRun::Schema(), &Computer::Schema(),
                               &domain::Ask::Schema(), &Agent::Schema(), &TaskAgent::Schema(),
                               &Collectible::Schema()});
    ASSERT_TRUE(m) << m.error().What();
  }

  Task MakeTask(std::string title = "Ship it", std::string brief = "", std::string org = "org-1") {
    Task t{.ID = base::NewUUID(), .OrgID = org, .ProjectID = "p", .Title = title, .Brief = brief,
           .Status = "in_progress", .CreatedBy = "u"};
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_TRUE(db->Insert(ctx, t));
    return t;
  }
  // Status and pause reason are set separately: the status decides whether agents are busy, the
  // reason whether the cap badge is earned.
  RunRow AddRun(const Task& t, std::string status, std::string pause = "") {
    RunRow r{.ID = base::NewUUID(), .TaskID = t.ID, .PlanID = "plan", .Status = status, .PauseReason = pause};
    EXPECT_TRUE(db->Insert(ctx, r));
    return r;
  }
  // An existing agent with a live card seen at lastSeen (Unix seconds).
  Agent AddAgent(std::string name, std::string role, int64_t lastSeen = 1000, std::string org = "org-1") {
    Agent a{.ID = base::NewUUID(), .OrgID = org, .Name = name, .Role = role, .Model = "auto",
            .PortraitSeed = name, .Description = domain::RoleLabel(role), .Status = "active"};
    EXPECT_TRUE(db->Insert(ctx, a));
    // Without a live card the agent would never be considered for reuse.
    UpsertLive(ctx, db.get(), a, 0);
    // Pins last_seen to a chosen second, so tie-breaking does not depend on how quickly the rows
    // were inserted.
    EXPECT_TRUE(db->UpdateColumns<Collectible>(ctx, {{"last_seen", base::Time::FromUnix(lastSeen)}},
                                               "WHERE agent_id = ?", {a.ID}));
    return a;
  }
  // A step run of the run on a computer leased for the agent.
  StepRun AddStepRun(const RunRow& r, const Agent& a, std::string status, int64_t in = 0, int64_t out = 0,
                     std::string org = "org-1") {
    // Leases a fresh computer for each step run, so an agent's figures have to be gathered over
    // several computers. The computer is the only tie between the step run and the agent.
    Computer c{.ID = base::NewUUID(), .OrgID = org, .Class = "base", .Provider = "podman", .Status = "active",
               .AgentID = a.ID};
    EXPECT_TRUE(db->Insert(ctx, c));
    StepRun s{.ID = base::NewUUID(), .RunID = r.ID, .StepID = "s", .ComputerID = c.ID, .Status = status,
              .TokensIn = in, .TokensOut = out};
    EXPECT_TRUE(db->Insert(ctx, s));
    return s;
  }
  // Oldest link first, which tests rely on when they index the result. A failed read gives an
  // empty list and so fails their size checks.
  std::vector<TaskAgent> Links(const Task& t) {
    return db->Select<TaskAgent>(ctx, "WHERE task_id = ? ORDER BY created_at", {t.ID}).value_or(std::vector<TaskAgent>{});
  }
  // A failed read and a missing card both come back empty.
  std::optional<Collectible> CardOf(const std::string& agentID) {
    auto c = db->SelectOne<Collectible>(ctx, "WHERE agent_id = ?", {agentID});
    return c ? *c : std::nullopt;
  }
  // Answers -1 on a failed count, which no expected number can match.
  int64_t AgentCount() { return db->Count<Agent>(ctx).value_or(-1); }
};

// Six plan entries yield two agents: both spellings of developer and the two unknown roles fall
// together as "developer", "manager" is left out, and "editor" is the second.
TEST_P(RosterTest, StaffingMintsOneAgentPerCanonicalRoleAndNeverTheManager) {
  if (!db) GTEST_SKIP();
  Task t = MakeTask();
  auto s = StaffTask(ctx, db.get(), t,
                     {"Developer", " developer ", "manager", "no-such-role", "another-unknown", "editor"}, nullptr,
                     {{.Role = "editor", .Name = "First"},
                      {.Role = "Editor ", .Name = " Dora ", .Model = "m-1", .ComputerClass = "heavy"},
                      {.Role = "tester", .Name = "Unused"}});
  // Status tests true when nothing went wrong, so this asserts that there is no error.
  ASSERT_TRUE(s.Err) << s.Err.error().What();
  ASSERT_EQ(s.Agents.size(), 2u);
  // Agents come in the order in which their roles first appear in the plan.
  EXPECT_EQ(s.Agents[0].Role, "developer");
  EXPECT_EQ(s.Agents[0].Model, "auto");
  // No spec was given for this role, so model, class and description are the defaults.
  EXPECT_EQ(s.Agents[0].ComputerClass, domain::DefaultComputerClass("developer"));
  EXPECT_EQ(s.Agents[0].Description, domain::RoleLabel("developer"));
  EXPECT_EQ(s.Agents[0].Status, "active");
  EXPECT_EQ(s.Agents[1].Role, "editor");
  EXPECT_EQ(s.Agents[1].Name, "Dora");  // the later spec of the role counts, trimmed
  EXPECT_EQ(s.Agents[1].Model, "m-1");
  EXPECT_EQ(s.Agents[1].ComputerClass, "heavy");
  // A spec alone mints nobody: "tester" is not in the plan, so its spec has no effect.
  EXPECT_EQ(AgentCount(), 2);

  auto links = Links(t);
  ASSERT_EQ(links.size(), 2u);
  for (const auto& l : links) EXPECT_FALSE(l.Reused);
  for (const auto& a : s.Agents) {
    auto card = CardOf(a.ID);
    ASSERT_TRUE(card);
    EXPECT_FALSE(card->Memorial);
    // Live cards begin at generation 1; the real number is worked out at retirement.
    EXPECT_EQ(card->Generation, 1);
    EXPECT_EQ(card->Name, a.Name);
  }
  // A plan of manager steps only links nobody.
  Task onlyManager = MakeTask();
  auto m = StaffTask(ctx, db.get(), onlyManager, {"manager", " Manager"}, nullptr, {});
  EXPECT_TRUE(m.Err);
  EXPECT_TRUE(m.Agents.empty());
  EXPECT_TRUE(Links(onlyManager).empty());
}

TEST_P(RosterTest, MintedNamesAndPortraitsDifferWithinOneCall) {
  if (!db) GTEST_SKIP();
  // Takes the name "Ada" in the organisation. Her role is not in the plan below, so she cannot be
  // reused and every agent there is minted.
  AddAgent("Ada", "developer");
  // Two specs ask for one seed; the planner's hint names a taken name.
  auto s = StaffTask(ctx, db.get(), MakeTask(), {"copywriter", "tester", "analyst"}, nullptr,
                     {{.Role = "copywriter", .PortraitSeed = "same"}, {.Role = "tester", .PortraitSeed = "same"},
                      {.Role = "analyst", .NameHint = "ada"}});
  ASSERT_TRUE(s.Err) << s.Err.error().What();
  ASSERT_EQ(s.Agents.size(), 3u);
  std::set<std::string> names, looks;
  for (const auto& a : s.Agents) {
    // Lower-cased, because names that differ only in case count as the same name.
    names.insert(base::ToLower(a.Name));
    // Compares the looks and not the seeds, since different seeds alone would not prove that the
    // portraits differ.
    looks.insert(domain::PortraitLook(a.PortraitSeed));
  }
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(looks.size(), 3u);
  // The first agent to ask for the seed gets it; the second has to be given another.
  EXPECT_EQ(s.Agents[0].PortraitSeed, "same");
  EXPECT_NE(s.Agents[1].PortraitSeed, "same");
  // The hint "ada" is taken (compared lower-cased): its next edition.
  EXPECT_EQ(s.Agents[2].Name, "ada Jr.");
}

// Covers a taken hint, a free one, an empty one and one that does not pass for a name.
TEST_P(RosterTest, PlannedNameFallsBackForImplausibleHints) {
  if (!db) GTEST_SKIP();
  AddAgent("Ada", "developer");
  // With both "Ada" and "Ada Jr." taken, the trimmed hint "Ada" has to move on to its next
  // edition, "Ada II".
  AddAgent("Ada Jr.", "developer");
  struct Case {
    std::string hint, want;
  } cases[] = {
      {"  Ada ", "Ada II"},
      {"Nova", "Nova"},
      {"", domain::UniqueName("developer", {"ada", "ada jr."})},
      {"R2-D2 unit 7", domain::UniqueName("developer", {"ada", "ada jr."})},
  };
  // Asking for a name does not reserve it: the last two cases fall back to the same list and
  // expect the same answer.
  for (const auto& c : cases) EXPECT_EQ(PlannedName(ctx, db.get(), "org-1", "developer", c.hint), c.want) << c.hint;
}

TEST_P(RosterTest, ReusePicksTheBestIdleAgent) {
  if (!db) GTEST_SKIP();
  // Only instructions (8) against a skill that speaks to the brief (8 + 40).
  Agent instructed = AddAgent("Ivy", "developer", 3000);
  // Instructions are not part of what AddAgent stores, so the row is updated before anything is
  // scored.
  instructed.Instructions = "Be careful.";
  ASSERT_TRUE(db->Update(ctx, instructed));
  // Has the oldest card of the three, so only the score can make this agent win.
  Agent skilled = AddAgent("Sam", "developer", 1000);
  Agent other = AddAgent("Otto", "developer", 2000);
  // Captures the agents by reference, so they have to outlive the matcher that holds this
  // function.
  SkillsFor skills = [&](const Context&, const std::string& id) {
    std::vector<domain::Skill> out;
    // "Migrations" also occurs in the brief, which makes the skill relevant and adds 40 to the 8
    // for having one.
    if (id == skilled.ID) out.push_back({.Name = "Migrations", .Description = "Use when a schema changes"});
    if (id == other.ID) out.push_back({.Name = "skill", .Description = "something agent"});
    return out;
  };
  Matcher m = NewMatcher(skills, "write the database migrations for billing");
  // 8 + 40 and no more: the description written by AddAgent is just the role label, which does not
  // earn the 4 points for a description of its own.
  EXPECT_EQ(m.Score(ctx, skilled), 48);
  EXPECT_EQ(m.Score(ctx, instructed), 8);
  EXPECT_EQ(m.Score(ctx, other), 8);  // stop words never count

  Task t = MakeTask();
  auto s = StaffTask(ctx, db.get(), t, {"developer"}, &m, {{.Role = "developer", .Name = "Ignored"}});
  ASSERT_TRUE(s.Err);
  ASSERT_EQ(s.Agents.size(), 1u);
  EXPECT_EQ(s.Agents[0].ID, skilled.ID);
  EXPECT_EQ(s.Agents[0].Name, "Sam");  // the person's spec is not applied to a reused agent
  auto links = Links(t);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_TRUE(links[0].Reused);
  EXPECT_EQ(ReusedOnTask(ctx, db.get(), t.ID), AgentSet{skilled.ID});

  // Equal scores: the card seen later wins.
  auto tie = FindReusable(ctx, db.get(), "org-1", "developer", {skilled.ID}, nullptr);
  ASSERT_TRUE(tie);
  // Without a matcher only the cards' dates decide: 3000 beats 2000.
  EXPECT_EQ(tie->ID, instructed.ID);
}

// Walks one run through the statuses and checks that Busy, IdleByAgent and FindReusable agree on
// each.
TEST_P(RosterTest, BusyAgentsAreNotReused) {
  if (!db) GTEST_SKIP();
  Agent a = AddAgent("Ada", "developer");
  Task busyTask = MakeTask();
  ASSERT_TRUE(Link(ctx, db.get(), busyTask.ID, a, "developer", false));
  // The loop changes this one run in place. Adding a run per status would leave an earlier busy
  // one behind and spoil the idle cases.
  RunRow r = AddRun(busyTask, "paused");

  struct Case {
    std::string status;
    bool busy;
  } cases[] = {{"pending", true},   {"queued", true},    {"running", true},  {"in_progress", true},
               {"paused", true},    {"completed", false}, {"failed", false}, {"cancelled", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(db->UpdateColumns<RunRow>(ctx, {{"status", c.status}}, "WHERE id = ?", {r.ID}));
    EXPECT_EQ(Busy(ctx, db.get(), a), c.busy) << c.status;
    // Indexing the map yields false for an agent that is absent, so it is the idle cases that
    // prove the agent is really listed.
    EXPECT_EQ(IdleByAgent(ctx, db.get(), "org-1")[a.ID], !c.busy) << c.status;
    EXPECT_EQ(FindReusable(ctx, db.get(), "org-1", "developer", {}, nullptr).has_value(), !c.busy) << c.status;
    // False even while the run is busy, because the agent's only busy task is the one left out.
    EXPECT_FALSE(busyElsewhere(ctx, db.get(), a.ID, busyTask.ID)) << c.status;
  }
  // Parked agents and agents without a live card are not reused either.
  ASSERT_TRUE(db->UpdateColumns<Agent>(ctx, {{"status", "parked"}}, "WHERE id = ?", {a.ID}));
  // The loop ended on "cancelled", so the agent is idle and being parked is the only thing that
  // rules it out.
  EXPECT_FALSE(FindReusable(ctx, db.get(), "org-1", "developer", {}, nullptr));
  // Inserted directly and not through AddAgent, which would give it a card. It is active and idle,
  // so only the missing card keeps it out.
  Agent noCard{.ID = base::NewUUID(), .OrgID = "org-1", .Name = "Zoe", .Role = "developer", .Model = "auto",
               .Status = "active"};
  ASSERT_TRUE(db->Insert(ctx, noCard));
  EXPECT_FALSE(FindReusable(ctx, db.get(), "org-1", "developer", {}, nullptr));
  EXPECT_TRUE(IdleByAgent(ctx, db.get(), "org-2").empty());
}

// Starting a task again must keep the agents it has and staff only the roles that are new.
TEST_P(RosterTest, SecondStartStaffsOnlyNewRoles) {
  if (!db) GTEST_SKIP();
  Agent ada = AddAgent("Ada", "developer");
  Task t = MakeTask();
  auto first = StaffTask(ctx, db.get(), t, {"developer"}, nullptr, {});
  ASSERT_EQ(first.Agents.size(), 1u);
  EXPECT_EQ(first.Agents[0].ID, ada.ID);
  // "DEVELOPER" is the role already linked, so the result holds just the copywriter and not the
  // whole crew.
  auto second = StaffTask(ctx, db.get(), t, {"DEVELOPER", "copywriter"}, nullptr, {});
  ASSERT_TRUE(second.Err);
  ASSERT_EQ(second.Agents.size(), 1u);
  EXPECT_EQ(second.Agents[0].Role, "copywriter");
  auto links = Links(t);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_TRUE(links[0].Reused);
  EXPECT_FALSE(links[1].Reused);

  // Linking the same pair again keeps one row and is no error.
  EXPECT_TRUE(Link(ctx, db.get(), t.ID, ada, "developer", false));
  EXPECT_EQ(Links(t).size(), 2u);
  // The repeated link said reused = false, yet the first link's true still stands.
  EXPECT_TRUE(Links(t)[0].Reused);

  auto agents = AgentsForTask(ctx, db.get(), t.ID);
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].ID, ada.ID);
  // The role asked for is made canonical too, so the space and the capital do not matter.
  EXPECT_EQ(AgentForRole(ctx, db.get(), t.ID, " Copywriter")->ID, agents[1].ID);
  EXPECT_EQ(AgentForRole(ctx, db.get(), t.ID, "unknown-role")->ID, ada.ID);  // canonical "developer"
  EXPECT_FALSE(AgentForRole(ctx, db.get(), t.ID, "editor"));
}

// Checks who speaks for a step or a task, what the chat service learns about the speaker, and how
// workers are labelled.
TEST_P(RosterTest, SpeakersAndLabels) {
  if (!db) GTEST_SKIP();
  Task t = MakeTask();
  // The session accepts the same token that the client below is given.
  auto service = standins::ChatService().NewSession({{"internal_token", "svc"}});
  vask::Client chat(service.BaseURL(), "svc", nullptr);
  // Fetches the service's state on every call, so later checks see registrations made in between.
  auto registered = [&] { return service.Control("/state")["agents"]; };
  // With no manager yet there is nobody to fall back on, and the speaker's id stays empty.
  EXPECT_FALSE(ManagerFor(ctx, db.get(), "org-1"));
  EXPECT_FALSE(ManagerFor(ctx, db.get(), ""));
  EXPECT_EQ(Reporter(ctx, db.get(), &chat, t), "");
  EXPECT_EQ(AuthorFor(ctx, db.get(), &chat, t, "copywriter").AgentID, "");

  // The fixed id makes the expected chat username readable: "agent-" plus the first eight
  // characters, "agent-12345678".
  Agent boss{.ID = "12345678-aaaa", .OrgID = "org-1", .Name = "Max", .Role = "manager", .Model = "auto",
             .Description = "Runs things", .CreatedAt = base::Time::FromUnix(100)};
  Agent later{.ID = base::NewUUID(), .OrgID = "org-1", .Name = "Mo", .Role = "manager", .Model = "auto",
              .CreatedAt = base::Time::FromUnix(200)};
  // The younger manager is inserted first, so insertion order cannot produce the right answer by
  // chance; CreatedAt 100 has to beat 200.
  ASSERT_TRUE(db->Insert(ctx, later));
  ASSERT_TRUE(db->Insert(ctx, boss));
  EXPECT_EQ(ManagerFor(ctx, db.get(), "org-1")->ID, boss.ID);

  Agent w = AddAgent("Wren", "copywriter");
  ASSERT_TRUE(Link(ctx, db.get(), t.ID, w, "copywriter", false));
  auto self = AuthorFor(ctx, db.get(), &chat, t, "Copywriter");
  EXPECT_EQ(self.AgentID, w.ID);
  EXPECT_TRUE(self.Self);
  // Nobody on the task is an editor, so the manager speaks and Self is false.
  auto other = AuthorFor(ctx, db.get(), &chat, t, "editor");
  EXPECT_EQ(other.AgentID, boss.ID);
  EXPECT_FALSE(other.Self);
  auto agents = registered();
  // The copywriter and the older manager have spoken; the younger manager never did and so is not
  // registered.
  ASSERT_EQ(agents.size(), 2u) << agents.dump();
  EXPECT_EQ(agents[w.ID]["username"], "agent-" + w.ID.substr(0, 8));
  EXPECT_EQ(agents[w.ID]["name"], "Wren");
  EXPECT_EQ(agents[boss.ID]["username"], "agent-12345678");
  EXPECT_EQ(agents[boss.ID]["orgId"], "org-1");
  EXPECT_EQ(agents[boss.ID]["description"], "Runs things");

  // Without a chat service the speakers are the same, and nobody is registered.
  vask::Client off("", "", nullptr);
  Task t2 = MakeTask();
  // A speaker the service has not seen before: if either call below registered her, the count of 2
  // at the end would become 3.
  Agent e = AddAgent("Eve", "editor");
  ASSERT_TRUE(Link(ctx, db.get(), t2.ID, e, "editor", false));
  EXPECT_EQ(AuthorFor(ctx, db.get(), &off, t2, "editor").AgentID, e.ID);
  EXPECT_EQ(AuthorFor(ctx, db.get(), nullptr, t2, "editor").AgentID, e.ID);
  EXPECT_EQ(Reporter(ctx, db.get(), nullptr, t), boss.ID);
  EXPECT_EQ(registered().size(), 2u);

  // Blank names and roles count as missing. A role outside the vocabulary is shown as written,
  // although staffing would treat it as "developer".
  struct Case {
    std::string name, role, want;
  } cases[] = {
      {"", "", "An agent"},
      {"  ", " ", "An agent"},
      {"", "developer", domain::RoleLabel("developer")},
      {" Ada ", "", "Ada"},
      {"Ada", " Developer", "Ada \u00b7 " + domain::RoleLabel("developer")},
      {"Ada", "made-up", "Ada \u00b7 made-up"},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkerLabel(c.name, c.role), c.want) << c.name << "/" << c.role;
}

// The first call creates the card and the second only adds to it: 5 + 7 tokens make 12 on a single
// row.
TEST_P(RosterTest, UpsertLiveKeepsOneCard) {
  if (!db) GTEST_SKIP();
  Agent a{.ID = base::NewUUID(), .OrgID = "org-1", .Name = "Ada", .Role = "developer", .PortraitSeed = "s1"};
  UpsertLive(ctx, db.get(), a, 5);
  auto first = CardOf(a.ID);
  ASSERT_TRUE(first);
  // Changing the agent between the calls shows that the card keeps the name and portrait it was
  // created with.
  a.Name = "Renamed";
  a.PortraitSeed = "s2";
  UpsertLive(ctx, db.get(), a, 7);
  EXPECT_EQ(db->Count<Collectible>(ctx).value_or(-1), 1);
  auto card = CardOf(a.ID);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Tokens, 12);
  EXPECT_EQ(card->Name, "Ada");
  EXPECT_EQ(card->PortraitSeed, "s1");
  // Not strictly greater, as both calls can fall on the same clock reading.
  EXPECT_GE(card->LastSeen, first->LastSeen);
  EXPECT_EQ(card->FirstSeen, first->FirstSeen);
}

// Rebuilds the old columns by hand, fills them with good and dangling links, and expects the
// repair to act only while task_agents is empty.
TEST_P(RosterTest, RepairsBackfillLinksFromRetiredColumnsOnce) {
  if (!db) GTEST_SKIP();
  ASSERT_TRUE(db->Exec(ctx, "ALTER TABLE agents ADD COLUMN task_id varchar(64)"));
  ASSERT_TRUE(db->Exec(ctx, "ALTER TABLE agents ADD COLUMN murvo_id varchar(64)"));
  ASSERT_TRUE(db->Exec(ctx, "ALTER TABLE tasks ADD COLUMN murvo_id varchar(64)"));
  ASSERT_TRUE(db->Exec(ctx, "ALTER TABLE tasks ADD COLUMN scratch_roster text"));
  Task t1 = MakeTask(), t2 = MakeTask(), t3 = MakeTask();
  Agent a1 = AddAgent("A", "developer"), a2 = AddAgent("B", "copywriter"), a3 = AddAgent("C", "tester");
  // This agent is tied to the first task twice, here by task_id and below by a shared murvo_id,
  // which must still give one link.
  ASSERT_TRUE(db->Exec(ctx, "UPDATE agents SET task_id = ? WHERE id = ?", {t1.ID, a1.ID}));
  // Points at a task that does not exist, so no link may come of it.
  ASSERT_TRUE(db->Exec(ctx, "UPDATE agents SET task_id = ? WHERE id = ?", {"gone-task", a2.ID}));
  ASSERT_TRUE(db->Exec(ctx, "UPDATE agents SET murvo_id = ? WHERE id IN (?, ?)", {"m-1", a1.ID, a3.ID}));
  ASSERT_TRUE(db->Exec(ctx, "UPDATE tasks SET murvo_id = ? WHERE id IN (?, ?)", {"m-1", t1.ID, t2.ID}));
  // An empty murvo_id is no tie, so this task has to end up without links.
  ASSERT_TRUE(db->Exec(ctx, "UPDATE tasks SET murvo_id = '' WHERE id = ?", {t3.ID}));

  auto st = BackfillTaskAgents(ctx, db.get());
  ASSERT_TRUE(st) << st.error().What();
  // A set, because the order in which links are back-filled is not part of what is checked.
  std::set<std::pair<std::string, std::string>> got;
  auto links = db->Select<TaskAgent>(ctx);
  ASSERT_TRUE(links);
  for (const auto& l : *links) {
    got.emplace(l.TaskID, l.AgentID);
    EXPECT_FALSE(l.Reused);
  }
  // Two agents share "m-1" with two tasks, which gives 2 × 2 = 4 links.
  std::set<std::pair<std::string, std::string>> want = {
      {t1.ID, a1.ID}, {t2.ID, a1.ID}, {t1.ID, a3.ID}, {t2.ID, a3.ID}};
  EXPECT_EQ(got, want);
  // The back-filled link has to carry the agent's role, or the lookup by role would find nobody.
  EXPECT_EQ(AgentForRole(ctx, db.get(), t1.ID, "tester")->ID, a3.ID);

  // With links present nothing changes.
  ASSERT_TRUE(db->Exec(ctx, "UPDATE agents SET task_id = ? WHERE id = ?", {t3.ID, a2.ID}));
  // The line above gives the second agent a valid task, so a repair that ran again would add a
  // fifth link.
  ASSERT_TRUE(BackfillTaskAgents(ctx, db.get()));
  EXPECT_EQ(db->Count<TaskAgent>(ctx).value_or(-1), 4);

  ASSERT_TRUE(DropRetiredTaskColumns(ctx, db.get()));
  // A failed lookup counts as "still there", so it cannot pass for a dropped column.
  EXPECT_FALSE(db->HasColumn(ctx, "tasks", "scratch_roster").value_or(true));
  EXPECT_TRUE(DropRetiredTaskColumns(ctx, db.get()));  // nothing left to drop
  // Dropping the column must leave the task rows in place.
  EXPECT_EQ(db->Count<domain::Task>(ctx).value_or(-1), 3);
}

// On a schema that never had the old columns, both repairs succeed and change nothing.
TEST_P(RosterTest, RepairsOnASchemaWithoutRetiredColumns) {
  if (!db) GTEST_SKIP();
  EXPECT_TRUE(BackfillTaskAgents(ctx, db.get()));
  EXPECT_TRUE(DropRetiredTaskColumns(ctx, db.get()));
  EXPECT_EQ(db->Count<TaskAgent>(ctx).value_or(-1), 0);
}

// Five agents are linked to one task and only two may go: the others are kept by a set, busy on
// another task, or the manager.
TEST_P(RosterTest, RetirementWritesMemorialCardsAndRemovesAgents) {
  if (!db) GTEST_SKIP();
  // Two earlier memorial cards of the same name and role.
  for (int i = 0; i < 2; i++) {
    // Generations 1 and 2 belong to other agents with the same name and role, so the next one
    // retired has to be 3.
    Collectible old{.ID = base::NewUUID(), .OrgID = "org-1", .AgentID = base::NewUUID(), .Name = "Ada",
                    .Role = "developer", .Memorial = true, .Generation = i + 1};
    ASSERT_TRUE(db->Insert(ctx, old));
  }
  Task earlierTask = MakeTask(), t = MakeTask();
  Agent ada = AddAgent("Ada", "developer");
  Agent wren = AddAgent("Wren", "copywriter");
  Agent kept = AddAgent("Kip", "tester");
  Agent busy = AddAgent("Bea", "editor");
  Agent boss = AddAgent("Max", "manager");
  // The order of linking is also the order in which the cards come back, so ada's comes before
  // wren's.
  for (const auto* a : {&ada, &wren, &kept, &busy, &boss}) ASSERT_TRUE(Link(ctx, db.get(), t.ID, *a, a->Role, false));
  ASSERT_TRUE(Link(ctx, db.get(), earlierTask.ID, ada, "developer", false));
  Task elsewhere = MakeTask();
  ASSERT_TRUE(Link(ctx, db.get(), elsewhere.ID, busy, "editor", false));
  // The running run on another task is what makes this agent busy elsewhere.
  AddRun(elsewhere, "running");

  RunRow before = AddRun(earlierTask, "completed");
  // This completed step on another task earns the Shipped badge later; her step on the retiring
  // task fails.
  AddStepRun(before, ada, "completed", 100, 20);
  // Paused counts as busy, but on the task being retired it must not hold its agents back. The
  // reason "ceiling" earns the cap badge.
  RunRow r = AddRun(t, "paused", "ceiling");
  AddStepRun(r, ada, "failed", 5, 5);
  StepRun ws = AddStepRun(r, wren, "failed", 1, 2);
  domain::Ask ask{.ID = base::NewUUID(), .StepRunID = ws.ID, .Question = "May I?", .Kind = "policy",
                  .Status = "open"};
  ASSERT_TRUE(db->Insert(ctx, ask));
  // Sets the card's own task count, to which retirement adds one. It is separate from the count in
  // SpendByAgent, which comes from the step runs.
  ASSERT_TRUE(db->UpdateColumns<Collectible>(ctx, {{"tasks", 2}}, "WHERE agent_id = ?", {ada.ID}));

  auto spend = SpendByAgent(ctx, db.get(), "org-1");
  // 100 + 20 from the earlier task and 5 + 5 from this one.
  EXPECT_EQ(spend[ada.ID].Tokens, 130);
  EXPECT_EQ(spend[ada.ID].Tasks, 2);
  auto badges = BadgesByAgent(ctx, db.get(), "org-1");
  EXPECT_TRUE(badges[ada.ID].Shipped);
  EXPECT_TRUE(badges[wren.ID].Asked);
  EXPECT_FALSE(badges[wren.ID].Shipped);
  EXPECT_TRUE(badges[wren.ID].BurnedCap);

  // The keep sets are joined together, so the empty one neither spares nor releases anybody.
  auto cards = RetireTaskAgents(ctx, db.get(), t, "retired", "Retired when the work was done.",
                                {AgentSet{kept.ID}, AgentSet{}});
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].AgentID, ada.ID);
  EXPECT_EQ(cards[0].Generation, 3);
  EXPECT_EQ(cards[0].Tokens, 130);
  // The 2 set on the card above, plus this task.
  EXPECT_EQ(cards[0].Tasks, 3);
  EXPECT_TRUE(cards[0].Shipped);
  EXPECT_FALSE(cards[0].Asked);
  EXPECT_TRUE(cards[0].BurnedCap);
  EXPECT_TRUE(cards[0].Memorial);
  EXPECT_EQ(cards[0].Cause, "retired");
  EXPECT_EQ(cards[0].Epitaph, "Retired when the work was done.");
  EXPECT_EQ(cards[1].AgentID, wren.ID);
  EXPECT_EQ(cards[1].Generation, 1);
  EXPECT_FALSE(cards[1].Shipped);
  EXPECT_TRUE(cards[1].Asked);
  EXPECT_TRUE(cards[1].BurnedCap);  // the pause happened under another agent of the task

  auto stored = CardOf(ada.ID);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Memorial);
  EXPECT_EQ(stored->Generation, 3);
  // Retirement turns the live card into the memorial one and does not add a second row.
  EXPECT_EQ(db->Count<Collectible>(ctx, "WHERE agent_id = ?", {ada.ID}).value_or(-1), 1);
  for (const auto* a : {&ada, &wren}) {
    // The outer value shows that the read worked, the inner one whether the agent was found, so a
    // failed read cannot look like a deletion.
    EXPECT_FALSE(db->Get<Agent>(ctx, {a->ID}).value().has_value());
    EXPECT_EQ(db->Count<TaskAgent>(ctx, "WHERE agent_id = ?", {a->ID}).value_or(-1), 0);
  }
  for (const auto* a : {&kept, &busy, &boss}) EXPECT_TRUE(db->Get<Agent>(ctx, {a->ID}).value().has_value());
  // Figures of retired agents still count.
  EXPECT_EQ(SpendByAgent(ctx, db.get(), "org-1")[ada.ID].Tokens, 130);

  // What is left is kept, the manager, or busy elsewhere.
  EXPECT_TRUE(RetireTaskAgents(ctx, db.get(), t, "retired", "x", {AgentSet{kept.ID}}).empty());
  EXPECT_TRUE(BadgesByAgent(ctx, db.get(), "org-2").empty());
}

// A statement that fails part-way through retiring an agent leaves the card,
// the agent and its links as they were, and the card is not returned.
TEST_P(RosterTest, RetirementIsAllOrNothingPerAgent) {
  if (!db) GTEST_SKIP();
  Task t = MakeTask();
  Agent ok = AddAgent("Ada", "developer");
  Agent stuck = AddAgent("Wren", "copywriter");
  // Linked first, so the failing agent is tried before the other one, and the second card proves
  // that the loop goes on after a failure.
  ASSERT_TRUE(Link(ctx, db.get(), t.ID, stuck, "copywriter", false));
  ASSERT_TRUE(Link(ctx, db.get(), t.ID, ok, "developer", false));
  // Makes deleting this one agent's links fail. That is the last statement before the commit, so
  // the card and the agent row have already been changed and must be put back. Postgres needs a
  // separate trigger function for it.
  if (postgres()) {
    ASSERT_TRUE(db->Exec(ctx,
                         "CREATE FUNCTION refuse_link_delete() RETURNS trigger AS $$ BEGIN "
                         "RAISE EXCEPTION 'links are pinned'; END; $$ LANGUAGE plpgsql"));
    ASSERT_TRUE(db->Exec(ctx, "CREATE TRIGGER pin_links BEFORE DELETE ON task_agents FOR EACH ROW WHEN (OLD.agent_id = '" +
                                  stuck.ID + "') EXECUTE FUNCTION refuse_link_delete()"));
  } else {
    // SQLite takes the refusal directly in the trigger body.
    ASSERT_TRUE(db->Exec(ctx, "CREATE TRIGGER pin_links BEFORE DELETE ON task_agents WHEN OLD.agent_id = '" +
                                  stuck.ID + "' BEGIN SELECT RAISE(ABORT, 'links are pinned'); END"));
  }
  auto cards = RetireTaskAgents(ctx, db.get(), t, "retired", "bye", {});
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].AgentID, ok.ID);
  EXPECT_TRUE(db->Get<Agent>(ctx, {stuck.ID}).value().has_value());
  EXPECT_EQ(db->Count<TaskAgent>(ctx, "WHERE agent_id = ?", {stuck.ID}).value_or(-1), 1);
  auto card = CardOf(stuck.ID);
  ASSERT_TRUE(card);
  EXPECT_FALSE(card->Memorial);
  // The increment made before the failure has been undone along with the rest.
  EXPECT_EQ(card->Tasks, 0);
  EXPECT_FALSE(db->Get<Agent>(ctx, {ok.ID}).value().has_value());
}

MURVO_DB_TEST_SUITE(RosterTest);

// Repeats are dropped after lower-casing, while "reviews" stays distinct from "review". Bytes
// outside a-z and 0-9 split words, so "café-naïve" leaves only pieces shorter than 5. "skill",
// "agent" and "something" are long enough but are stop words, and "12345" just makes the length.
TEST(SignificantTerms, KeepsLongDistinctNonStopWords) {
  EXPECT_EQ(significantTerms("Review the Schema; schema REVIEWS, café-naïve skill agent something 12345"),
            (std::vector<std::string>{"review", "schema", "reviews", "12345"}));
  EXPECT_TRUE(significantTerms("").empty());
}

}  // namespace
}  // namespace murvo::roster
