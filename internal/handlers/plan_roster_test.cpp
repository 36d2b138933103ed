/*
 * Checks how planRoster staffs the steps of a plan and how names suggested in the steps reach the
 * team specs. The fixture opens a test database, stores one task, and builds the handler that the
 * preview helper calls. Database tests first store agents and links, then build steps in memory
 * and compare the returned roster with the rows. The last test needs no database: it runs
 * plannerNames and withPlannerNames on plain values.
 */
#include "internal/handlers/plan_roster.hpp"

#include <gtest/gtest.h>

#include "internal/domain/migrate.hpp"
#include "internal/domain/vocabulary.hpp"
#include "internal/handlers/api.hpp"
#include "pkg/base/random.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::handlers {
namespace {

using domain::Agent;
using domain::Step;

// The helpers share the organisation "o1", the one task and the counter seq, so agents, links and
// previews in a test refer to the same data.
class PlanRosterTest : public orm::testdb::DBTest {
 protected:
  // The base SetUp goes first because db is tested right after it. With no db, neither api nor the
  // task row is made.
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    api = std::make_unique<APIHandler>(APIDeps{.db = db, .log = logger::Discard()});
    task = {.ID = base::NewUUID(), .OrgID = "o1", .Title = "Site", .Status = "planning"};
    ASSERT_TRUE(db->Insert(ctx, task));
  }
  // Stores an active agent and, unless card is false, its live card, so a test can have an agent
  // that exists as a row only.
  Agent agent(std::string name, std::string role, bool card = true) {
    Agent a{.ID = base::NewUUID(), .OrgID = "o1", .Name = name, .Role = role, .Model = "m",
            .PortraitSeed = "seed-" + name, .Status = "active"};
    // Moves each agent's creation time one second on, so that an order by created_at follows the
    // order of the calls.
    a.CreatedAt = base::Time::FromUnix(1700000000 + seq++);
    EXPECT_TRUE(db->Insert(ctx, a));
    if (card) roster::UpsertLive(ctx, db.get(), a, 0);
    return a;
  }
  // Builds a step without storing it. Its ID comes from the same counter as the agents' times, so
  // steps of one test never share an ID.
  Step step(std::string role, std::string hint = "") {
    return {.ID = "s" + std::to_string(seq++), .PlanID = "p", .Role = role, .AgentName = hint};
  }
  PlanRoster preview(const std::vector<Step>& steps) { return api->planRoster(ctx, "o1", task, steps); }

  std::unique_ptr<APIHandler> api;
  domain::Task task;
  int seq = 0;
};

TEST_P(PlanRosterTest, ProposesOneAgentPerRoleWhenNobodyIsFree) {
  // The third step differs from the first only in the case of its role, and both must end in one
  // proposal.
  auto s1 = step("developer"), s2 = step("researcher"), s3 = step("Developer");
  auto p = preview({s1, s2, s3});
  ASSERT_EQ(p.StepAgents.size(), 3u);
  const StepAgent& dev = p.StepAgents[s1.ID];
  EXPECT_TRUE(dev.Proposed);
  EXPECT_FALSE(dev.Reused);
  EXPECT_TRUE(dev.ID.empty());
  EXPECT_EQ(dev.Model, "auto");
  EXPECT_EQ(dev.Role, "developer");
  EXPECT_EQ(dev.Description, domain::RoleLabel("developer"));
  EXPECT_EQ(dev.ComputerClass, domain::DefaultComputerClass("developer"));
  // With no names taken, UniqueName gives the name the proposal is expected to carry.
  EXPECT_EQ(dev.Name, domain::UniqueName("developer", {}));
  EXPECT_EQ(p.StepAgents[s3.ID].Name, dev.Name);  // the same proposal for the role's second step
  EXPECT_NE(p.StepAgents[s2.ID].Name, dev.Name);
  EXPECT_TRUE(p.Agents.empty());
  nlohmann::json j = dev;
  // A proposed agent has no row yet, so its empty ID is left out of the JSON.
  EXPECT_FALSE(j.contains("id"));
  EXPECT_EQ(j["proposed"], true);
  // Nothing was written.
  EXPECT_EQ(db->Count<Agent>(ctx).value(), 0);
}

TEST_P(PlanRosterTest, LinkedManagerReusableAndHintedAgents) {
  Agent linked = agent("Lin", "researcher");
  ASSERT_TRUE(roster::Link(ctx, db.get(), task.ID, linked, "researcher", true));
  Agent boss = agent("Boss", "manager");
  Agent idle = agent("Ida", "developer");
  // Without a card this copywriter is not picked: the copywriter step below still expects a new
  // agent named Quill.
  agent("Nocard", "copywriter", /*card=*/false);
  auto sr = step("researcher"), sm = step("manager"), sd = step("developer"), sc = step("copywriter", "Quill"),
       sq = step("qa", "Quill"), sx = step("ux_writer", "x1!");
  auto p = preview({sr, sm, sd, sc, sq, sx});
  EXPECT_EQ(p.StepAgents[sr.ID].ID, linked.ID);
  EXPECT_TRUE(p.StepAgents[sr.ID].Reused);
  EXPECT_EQ(p.StepAgents[sm.ID].ID, boss.ID);
  // The manager is matched to its step but not flagged as reused, unlike the researcher and the
  // developer.
  EXPECT_FALSE(p.StepAgents[sm.ID].Reused);
  EXPECT_EQ(p.StepAgents[sd.ID].ID, idle.ID);  // found for reuse but not linked
  EXPECT_TRUE(p.StepAgents[sd.ID].Reused);
  EXPECT_FALSE(p.StepAgents[sd.ID].Proposed);
  // Two roles hinted with one name: the name, then its edition, with different looks.
  EXPECT_EQ(p.StepAgents[sc.ID].Name, "Quill");
  EXPECT_TRUE(p.StepAgents[sc.ID].Proposed);
  EXPECT_EQ(p.StepAgents[sq.ID].Name, "Quill Jr.");
  EXPECT_NE(domain::PortraitLook(p.StepAgents[sc.ID].PortraitSeed), domain::PortraitLook(p.StepAgents[sq.ID].PortraitSeed));
  // An implausible hint gives way to the role's names.
  const std::string role = domain::CanonicalRole("ux_writer");
  EXPECT_EQ(p.StepAgents[sx.ID].Role, role);
  EXPECT_NE(p.StepAgents[sx.ID].Name, "x1!");
  // Only the linked agent is listed here, although Boss and Ida were also matched to steps.
  ASSERT_EQ(p.Agents.size(), 1u);
  EXPECT_EQ(p.Agents[0].ID, linked.ID);
  EXPECT_TRUE(p.Agents[0].Reused);
  // Still the one link made above: previewing adds none.
  EXPECT_EQ(roster::AgentsForTask(ctx, db.get(), task.ID).size(), 1u);

  // Without a manager the "manager" step gets a proposed manager.
  ASSERT_TRUE(db->Delete<Agent>(ctx, "WHERE id = ?", {boss.ID}));
  auto q = preview({sm});
  EXPECT_TRUE(q.StepAgents[sm.ID].Proposed);
  EXPECT_EQ(q.StepAgents[sm.ID].Role, "manager");
}

TEST(PlannerNames, HintsJoinTheSpecs) {
  // Step 1 has no hint, step 2 gives Ada and step 3 gives Later; the first hint that is not empty
  // wins for the role, so developer maps to Ada.
  std::vector<Step> steps = {{.ID = "1", .Role = "developer"},
                             {.ID = "2", .Role = "Developer", .AgentName = "Ada"},
                             {.ID = "3", .Role = "developer", .AgentName = "Later"},
                             {.ID = "4", .Role = "researcher", .AgentName = "Rita"}};
  auto hints = plannerNames(steps);
  EXPECT_EQ(hints, (std::map<std::string, std::string>{{"developer", "Ada"}, {"researcher", "Rita"}}));
  // With no specs given, one is made for each hinted role, carrying the name as a hint only.
  auto specs = withPlannerNames({}, steps);
  ASSERT_EQ(specs.size(), 2u);
  for (const auto& s : specs) {
    EXPECT_TRUE(s.Name.empty());
    EXPECT_EQ(s.NameHint, hints[s.Role]);
  }
  // The developer spec keeps its own name and gains the hint Ada, the copywriter loses a hint no
  // step supports, and the researcher is appended, which makes three.
  auto given = withPlannerNames({{.Role = "Developer", .Name = "Mine"}, {.Role = "copywriter", .NameHint = "stale"}},
                                steps);
  ASSERT_EQ(given.size(), 3u);
  EXPECT_EQ(given[0].NameHint, "Ada");
  EXPECT_EQ(given[0].Name, "Mine");
  EXPECT_EQ(given[1].NameHint, "");
  EXPECT_EQ(given[2].Role, "researcher");
}

MURVO_DB_TEST_SUITE(PlanRosterTest);

}  // namespace
}  // namespace murvo::handlers
