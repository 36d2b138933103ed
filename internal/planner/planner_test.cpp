#include "internal/planner/planner.hpp"

#include <gtest/gtest.h>

#include "internal/quendel/quendel.hpp"
#include "internal/router/router.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/result.hpp"
#include "tests/standins/standins.hpp"

using murvo::base::Background;
using nlohmann::json;
namespace p = murvo::planner;

namespace {

// The router's answer, scripted in the test, and what the planner asked.
struct ScriptedRouter : p::SmartRouterClient {
  // Held as a Result, so a test can script a router failure as easily as a text.
  murvo::base::Result<std::string> answer;
  std::vector<std::string> asked;
  explicit ScriptedRouter(murvo::base::Result<std::string> a) : answer(std::move(a)) {}
  murvo::base::Result<std::string> GeneratePlan(const murvo::base::Context&, const std::string&, const std::string&,
                                                const std::string&, const std::string&) override {
    // ADD_FAILURE marks the test failed but does not stop it, so the function still has to return
    // something.
    ADD_FAILURE() << "the planner asks with history";
    return answer;
  }
  murvo::base::Result<std::string> GeneratePlanWithHistory(const murvo::base::Context&, const std::string& brief,
                                                           const std::string& history, const std::string& task_id,
                                                           const std::string& user_id,
                                                           const std::string& org_id) override {
    // Kept in parameter order; the comparison in AcceptedShapesAndWhatIsAsked relies on brief,
    // history, task, user, org.
    asked = {brief, history, task_id, user_id, org_id};
    return answer;
  }
};

// One valid step as JSON text, unless the caller passes a bad number, an empty role or a wrong
// dependency. A braced list such as {"a", "zz"} for deps becomes a JSON array.
std::string Step(const std::string& id, int64_t budget, int64_t cap, json deps = json::array(),
                 const std::string& role = "developer") {
  json s{{"id", id},           {"role", role},       {"instruction", "do " + id}, {"computer_class", "base"},
         {"token_budget", budget}, {"step_cap", cap}, {"depends_on", deps}};
  return s.dump();
}

// Joins the step texts by hand instead of building a JSON value, so a test can slip in a raw step
// with missing keys or a value of the wrong kind. The spend is fixed at 1000, which
// FloorsAndCeiling expects to find again.
std::string Plan(int64_t ceiling, const std::vector<std::string>& steps) {
  std::string out = R"({"estimated_spend": 1000, "ceiling": )" + std::to_string(ceiling) + R"(, "steps": [)";
  for (size_t i = 0; i < steps.size(); ++i) out += (i ? "," : "") + steps[i];
  return out + "]}";
}

murvo::base::Result<p::PlanSchema> PlanFrom(const murvo::base::Result<std::string>& answer,
                                       std::shared_ptr<ScriptedRouter>* seen = nullptr) {
  auto router = std::make_shared<ScriptedRouter>(answer);
  // Shares the router with the caller, who can then read what was asked after the planner itself
  // is gone.
  if (seen) *seen = router;
  p::Planner planner(router);
  // A local type that is not TaskRef, so the call goes through the template overload that copies
  // the four fields from any task record.
  struct Task {
    std::string ID = "task-7", Brief = "Write the report", CreatedBy = "user-3", OrgID = "org-2";
  } task;
  return planner.CreatePlanWithHistory(Background(), "earlier work", task);
}

}  // namespace

// First runs whole answers through the default floors, then calls applyFloors directly to try
// other floor settings.
TEST(Planner, FloorsAndCeiling) {
  struct Case {
    std::string name, answer;
    std::vector<int64_t> budgets, caps;
    int64_t ceiling;
  };
  // The first case sums the raised budgets: 200000 + 900000 = 1100000, above the ceiling floor.
  // The second has a sum of only 250000, so the floor of 500000 decides. The third already exceeds
  // each floor and its own sum of 700000, so nothing moves.
  for (const Case& tc : std::vector<Case>{
           {"two steps raised", Plan(100000, {Step("a", 50000, 10), Step("b", 900000, 40)}), {200000, 900000},
            {30, 40}, 1100000},
           {"ceiling floor", Plan(300000, {Step("a", 250000, 50)}), {250000}, {50}, 500000},
           {"generous plan unchanged", Plan(2000000, {Step("a", 300000, 60), Step("b", 400000, 31, {"a"})}),
            {300000, 400000}, {60, 31}, 2000000},
       }) {
    SCOPED_TRACE(tc.name);
    auto plan = PlanFrom(tc.answer);
    ASSERT_TRUE(plan) << plan.error().What();
    // Stops here on a wrong count, since the loop below indexes the steps by the expected number.
    ASSERT_EQ(plan->Steps.size(), tc.budgets.size());
    for (size_t i = 0; i < tc.budgets.size(); ++i) {
      EXPECT_EQ(plan->Steps[i].TokenBudget, tc.budgets[i]);
      EXPECT_EQ(plan->Steps[i].StepCap, tc.caps[i]);
    }
    EXPECT_EQ(plan->Ceiling, tc.ceiling);
    EXPECT_EQ(plan->EstimatedSpend, 1000) << "passed on unchanged";
  }

  // Floors of 0 or less fall back to the defaults; set floors are used.
  p::Planner planner(nullptr);
  // No router is needed, as applyFloors touches only the plan and the three minimums.
  p::PlanSchema plan{.Ceiling = 1, .Steps = {{.TokenBudget = 1, .StepCap = 1}}};
  planner.MinStepTokenBudget = 0;
  planner.MinStepCap = -1;
  planner.MinRunCeiling = 0;
  planner.applyFloors(plan);
  EXPECT_EQ(plan.Steps[0].TokenBudget, 200000);
  EXPECT_EQ(plan.Steps[0].StepCap, 30);
  EXPECT_EQ(plan.Ceiling, 500000);
  planner.MinStepTokenBudget = 10;
  planner.MinStepCap = 2;
  planner.MinRunCeiling = 5;
  // With a budget floor of 10 and a cap floor of 2, the budgets 1 and 7 both become 10, the cap 1
  // becomes 2 and the cap 3 stays.
  plan = {.Ceiling = 1, .Steps = {{.TokenBudget = 1, .StepCap = 1}, {.TokenBudget = 7, .StepCap = 3}}};
  planner.applyFloors(plan);
  EXPECT_EQ(plan.Steps[0].TokenBudget, 10);
  EXPECT_EQ(plan.Steps[0].StepCap, 2);
  EXPECT_EQ(plan.Ceiling, 20);  // 10 + 10: the raised budgets count
}

// Each case breaks one rule and names the message it must produce, which also pins the order of
// the checks: decoding first, then step fields, then dependencies.
TEST(Planner, RefusedPlans) {
  const std::string good = Plan(1, {Step("a", 1, 1)});
  struct Case {
    std::string name;
    murvo::base::Result<std::string> answer;
    std::string want;
    // Set for decoding errors, where only the planner's own opening words are compared and the
    // detail from the decoder is left open.
    bool prefix = false;
  };
  for (const Case& tc : std::vector<Case>{
           {"router error", murvo::base::Fail(murvo::base::Error("smart-router returned 502: down")),
            "failed to generate plan: smart-router returned 502: down"},
           {"zero budget, before any floor", Plan(1, {Step("a", 0, 5)}), "step a has invalid budget or cap"},
           {"zero cap", Plan(1, {Step("a", 5, 0)}), "step a has invalid budget or cap"},
           {"second step without role", Plan(1, {Step("a", 1, 1), Step("b", 1, 1, json::array(), "")}),
            "step 1 missing required fields"},
           {"no instruction",
            R"({"ceiling":1,"steps":[{"id":"x","role":"r","computer_class":"base","token_budget":1,"step_cap":1}]})",
            "step x has no instruction"},
           {"no steps", R"({"estimated_spend":1,"ceiling":1,"steps":[]})", "plan must contain at least one step"},
           {"extra key", R"({"ceiling":1,"notes":"hm","steps":[]})", "malformed plan structure from model: ", true},
           {"second object", good + "\n" + good, "malformed plan structure from model: ", true},
           {"duplicate key", R"({"ceiling":1,"ceiling":2,"steps":[]})", "malformed plan structure from model: ", true},
           {"budget of the wrong kind", Plan(1, {R"({"id":"a","token_budget":"lots"})"}),
            "malformed plan structure from model: ", true},
           {"unknown dependency", Plan(1, {Step("a", 1, 1), Step("b", 1, 1, {"a", "zz"})}),
            "step b depends on \"zz\", which is not a step of this plan"},
           {"cycle", Plan(1, {Step("a", 1, 1, {"c"}), Step("b", 1, 1, {"a"}), Step("c", 1, 1, {"b"})}),
            "the steps' dependencies form a cycle (a -> c -> b -> a), so the plan could never finish"},
           {"step waiting for itself", Plan(1, {Step("a", 1, 1, {"a"})}),
            "the steps' dependencies form a cycle (a -> a), so the plan could never finish"},
       }) {
    // Adds the case name to any failure message inside the loop, which would otherwise not tell
    // which row failed.
    SCOPED_TRACE(tc.name);
    auto plan = PlanFrom(tc.answer);
    ASSERT_FALSE(plan);
    if (tc.prefix) {
      EXPECT_TRUE(plan.error().What().starts_with(tc.want)) << plan.error().What();
    } else {
      EXPECT_EQ(plan.error().What(), tc.want);
    }
  }
}

// Covers an answer wrapped in prose and a fenced JSON block, the arguments that reach the router,
// and the plan's way back to JSON.
TEST(Planner, AcceptedShapesAndWhatIsAsked) {
  std::shared_ptr<ScriptedRouter> seen;
  auto plan = PlanFrom("Here is the plan:\n```json\n" +
                      Plan(1, {Step("a", 1, 1), R"({"id":"b","role":"writer","instruction":"write","computer_class":"heavy",
                                 "token_budget":300000,"step_cap":40,"depends_on":["a"],"agent_name":"Quill"})",
                               Step("c", 1, 1, {"a", "b"})}) +
                      "\n```",
                  &seen);
  ASSERT_TRUE(plan) << plan.error().What();
  // Also shows that the brief and the history are not swapped: they are neighbouring strings, so
  // the compiler would not notice.
  EXPECT_EQ(seen->asked, (std::vector<std::string>{"Write the report", "earlier work", "task-7", "user-3", "org-2"}));
  ASSERT_EQ(plan->Steps.size(), 3u);
  EXPECT_EQ(plan->Steps[1].AgentName, "Quill");
  EXPECT_EQ(plan->Steps[2].DependsOn, (std::vector<std::string>{"a", "b"}));
  json out = *plan;
  EXPECT_FALSE(out["steps"][0].contains("agent_name"));
  EXPECT_EQ(out["steps"][1]["agent_name"], "Quill");
  // The two budgets of 1 are raised to 200000 and the 300000 stays, so the ceiling of 1 ends at
  // 700000.
  EXPECT_EQ(out["ceiling"], 200000 + 300000 + 200000);
  EXPECT_EQ(out["steps"][2]["depends_on"], json::array({"a", "b"}));
  // A step without depends_on is independent.
  auto lone = PlanFrom(R"({"ceiling":1,"steps":[{"id":"a","role":"r","instruction":"i","computer_class":"base",
                      "token_budget":1,"step_cap":1}]})");
  ASSERT_TRUE(lone) << lone.error().What();
  // The missing key leaves the vector at its empty default, and the dependency check has nothing
  // to look up.
  EXPECT_TRUE(lone->Steps[0].DependsOn.empty());
}

TEST(Planner, ThroughTheRouterAndKeyStandIns) {
  auto router_session = murvo::standins::ModelRouter().NewSession();
  auto keys_session = murvo::standins::KeyService().NewSession({{"internal_token", "svc"}});
  // The model's reply is the fenced plan; its budget of 50000 and ceiling of 100000 lie below the
  // floors, so the values checked later prove that the floors were applied on this path too.
  router_session.Script(json::array({{{"content", "```json\n" + Plan(100000, {Step("a", 50000, 10)}) + "\n```"}}}));
  auto rc = murvo::router::NewClient(router_session.BaseURL(), "", "", nullptr);
  rc->WithKeySource(murvo::router::NewQuendelKeySource(murvo::quendel::NewClient(keys_session.BaseURL(), "svc")));
  p::Planner planner(std::make_shared<p::RouterAdapter<murvo::router::Client>>(rc));
  auto plan = planner.CreatePlanWithHistory(Background(), "", p::TaskRef{"t1", "Fix the bug", "u1", "o1"});
  ASSERT_TRUE(plan) << plan.error().What();
  EXPECT_EQ(plan->Steps[0].TokenBudget, 200000);
  EXPECT_EQ(plan->Ceiling, 500000);
  EXPECT_EQ(router_session.Requests()[0]["body"]["messages"][1]["content"], "Fix the bug");
  auto ledger = keys_session.Keys();
  // No key may outlive the planning call: the one that was minted must show up as revoked instead.
  EXPECT_TRUE(ledger["live"].empty());
  // The name is built by Mint from the purpose "plan" and the task id "t1".
  EXPECT_EQ(ledger["revoked"][0]["name"], "murvo-plan-t1");
}
