/*
 * Checks roster recommendation end to end against a scripted router and a key service, and the
 * prompt text on its own. The tests that reach the router script a reply, call RecommendRoster,
 * then read the key ledger to see that the one planning key was revoked. The prompt test calls the
 * builders directly and needs no session. Error and prompt texts are compared literally, so
 * rewording them in the router code means changing them here as well.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/router/router.hpp"
#include "pkg/base/context.hpp"
#include "tests/standins/standins.hpp"

using murvo::base::Background;
using nlohmann::json;
namespace r = murvo::router;
namespace q = murvo::quendel;
namespace standins = murvo::standins;

namespace {

// The sessions are declared before client because its initialiser reads router.BaseURL(), and
// members are built in declaration order. The tests expect exactly one revoked key, so each call
// under test needs a fresh rig.
struct RosterRig {
  standins::Session router = standins::ModelRouter().NewSession();
  standins::Session keys = standins::KeyService().NewSession({{"internal_token", "svc"}});
  r::ClientPtr client = r::NewClient(router.BaseURL(), "", "", nullptr);
  RosterRig() { client->WithKeySource(r::NewQuendelKeySource(q::NewClient(keys.BaseURL(), "svc"))); }
};

// A well-formed proposal around the given agents, which the refusal cases then spoil in one place
// each.
json Team(json agents) {
  return {{"name", "Release Crew"}, {"mission", "Ship notes."}, {"agents", std::move(agents)}, {"rationale", "Small."}};
}

}  // namespace

TEST(RosterRecommendation, AgentsAreNormalised) {
  RosterRig rig;
  json agents = json::array({
      {{"name", "Pixel"}, {"role", " Frontend "}, {"description", "UI."}, {"model", ""}, {"computer_class", "BASE"}},
      {{"name", " "}, {"role", "wizard"}, {"description", "Magic."}, {"model", " m-1 "}, {"computer_class", "gpu"}},
      {{"name", ""}, {"role", "product_manager"}, {"description", "d"}, {"model", "auto"}, {"computer_class", "huge"}},
      {{"name", "Dot"}, {"role", "developer"}, {"description", "d"}, {"model", "auto"}, {"computer_class", " Desktop"}},
  });
  // Fenced, with words around the fence.
  rig.router.Script(json::array({{{"content", "Here you go:\n```json\n" + Team(agents).dump() + "\n```\nEnjoy."}}}));
  auto got = rig.client->RecommendRoster(Background(), "Write release notes.", "", "u-1", "org-1", {});
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->Name, "Release Crew");
  EXPECT_EQ(got->Mission, "Ship notes.");
  EXPECT_EQ(got->Rationale, "Small.");
  struct Want {
    std::string name, role, model, cls;
  };
  // Row by row: "BASE" gives way to the frontend default, desktop; the unknown role "wizard" falls
  // back to developer, which also supplies the blank name, and "gpu" becomes heavy; the unknown
  // class "huge" becomes the role's default, base; " Desktop" is trimmed and lower-cased.
  const std::vector<Want> want = {{"Pixel", "frontend", "auto", "desktop"},
                                  {"Developer", "developer", " m-1 ", "heavy"},
                                  {"Product_manager", "product_manager", "auto", "base"},
                                  {"Dot", "developer", "auto", "desktop"}};
  ASSERT_EQ(got->Agents.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got->Agents[i].Name, want[i].name);
    EXPECT_EQ(got->Agents[i].Role, want[i].role);
    EXPECT_EQ(got->Agents[i].Model, want[i].model);
    EXPECT_EQ(got->Agents[i].ComputerClass, want[i].cls);
  }

  // One planning key for the empty subject, sent and revoked.
  auto ledger = rig.keys.Keys();
  EXPECT_TRUE(ledger["live"].empty()) << ledger.dump();
  ASSERT_EQ(ledger["revoked"].size(), 1u);
  EXPECT_EQ(ledger["revoked"][0]["name"], "murvo-plan-roster-recommend");
  auto sent = rig.router.Requests();
  ASSERT_EQ(sent.size(), 1u);
  // The key the router saw is the one now listed as revoked, so the call used a planning key that
  // did not outlive it.
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + ledger["revoked"][0]["key"].get<std::string>());
  EXPECT_EQ(sent[0]["body"]["messages"][1]["content"], "Write release notes.");
}

// Each refused answer must give its own error, and the planning key must be revoked all the same,
// even when the router itself answers with 429.
TEST(RosterRecommendation, RefusedAnswers) {
  const json one = json::array(
      {{{"name", "A"}, {"role", "writer"}, {"description", "d"}, {"model", "auto"}, {"computer_class", "base"}}});
  json extraInAgent = one;
  extraInAgent[0]["budget"] = 5;
  json extraTop = Team(one);
  extraTop["budget"] = 5;
  struct Case {
    std::string name;
    json reply;
    std::string want;  // a prefix of the error
  };
  // The repeated-key reply has an empty team as well, so expecting a parse error there shows that
  // the strict read comes before the check for agents.
  for (const Case& tc : std::vector<Case>{
           {"extra key in an agent",
            {{"content", Team(extraInAgent).dump()}},
            "roster recommendation: malformed proposal: strict parse error: unknown field \"budget\""},
           {"extra key at the top",
            {{"content", extraTop.dump()}},
            "roster recommendation: malformed proposal: strict parse error: unknown field \"budget\""},
           {"repeated key",
            {{"content", R"({"name":"a","name":"b","agents":[]})"}},
            "roster recommendation: malformed proposal: strict parse error: "},
           {"trailing words",
            {{"content", Team(one).dump() + " and more"}},
            "roster recommendation: malformed proposal: strict parse error: "},
           {"no agents",
            {{"content", Team(json::array()).dump()}},
            "roster recommendation: proposal contains no agents"},
           {"router error unchanged",
            {{"status", 429}, {"error", "slow down"}},
            "smart-router returned 429: slow down"},
       }) {
    SCOPED_TRACE(tc.name);
    RosterRig rig;
    rig.router.Script(json::array({tc.reply}));
    auto got = rig.client->RecommendRoster(Background(), "brief", "subj", "u", "o", {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().What().starts_with(tc.want)) << got.error().What();
    auto ledger = rig.keys.Keys();
    ASSERT_EQ(ledger["revoked"].size(), 1u);
    EXPECT_EQ(ledger["revoked"][0]["name"], "murvo-plan-subj");
  }
  // Without a base URL the client is not enabled, and the call fails before anything is sent.
  auto off = r::NewClient("", "", "", nullptr);
  EXPECT_EQ(off->RecommendRoster(Background(), "b", "", "u", "o", {}).error().What(),
            "roster recommendation: smart-router is not configured");
}

TEST(RosterRecommendation, PromptListsTheOrganisationsAgents) {
  const std::string bare = r::rosterSystemPrompt({});
  EXPECT_TRUE(bare.starts_with("You propose a small team of AI agents for a piece of work.\n")) << bare;
  EXPECT_NE(bare.find("Role catalogue (use the slug; pick the most specific match; do not invent slugs):\ncoding: "),
            std::string::npos);
  // Without existing agents the prompt ends after the six rules.
  const auto rules = bare.find("\n\nRules:\n");
  ASSERT_NE(rules, std::string::npos);
  // The 9 is the length of the marker found above: two newlines, the six characters of "Rules:"
  // and one more newline.
  const std::string tail = bare.substr(rules + 9);
  // Six rules have five newlines between them; a newline after the last rule would make this six.
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 5) << tail;
  EXPECT_TRUE(tail.starts_with("- ")) << tail;
  EXPECT_EQ(r::albumBlock({}), "");

  // Ada has the optional parts, with spaces around the description that must go; Bo leaves them
  // out and shows the shortest line.
  const std::vector<r::Existing> existing = {
      {.Name = "Ada",
       .Role = "researcher",
       .Description = " Reads papers. ",
       .Skills = {"arxiv", "notes"},
       .Busy = true},
      {.Name = "Bo", .Role = "writer"},
  };
  const std::string prompt = r::rosterSystemPrompt(existing);
  EXPECT_TRUE(prompt.starts_with(bare)) << prompt;
  const std::string want =
      "\n\nAgents this organization already has:\n"
      "- Ada (researcher, busy on other work): Reads papers. — carries arxiv, notes\n"
      "- Bo (writer, free)\n"
      "\nPrefer a role one of these already holds over a role nobody holds, when either";
  // Compares only as many characters as want has, so the rest of the closing advice is not checked
  // here.
  EXPECT_EQ(prompt.substr(bare.size(), want.size()), want);
}
