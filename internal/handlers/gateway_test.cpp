/*
 * Sends requests to the gateway's authorize, split and egress routes through a test web app backed
 * by a real test database. The fixture mounts the handlers behind the step-token middleware and
 * the live-step guard, and stores one running attempt that calls speak for unless told otherwise.
 * Tests add policy rules, send a request, then check both the HTTP answer and the rows it left
 * behind. When a call waits for a person, it runs on a second thread while the test thread finds
 * the open ask and answers it.
 */
#include "internal/handlers/gateway.hpp"

#include "internal/handlers/egress.hpp"
#include "internal/handlers/step_guard.hpp"

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/domain/migrate.hpp"
#include "pkg/base/random.hpp"
#include "pkg/middleware/step_token.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::handlers {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Signs the tokens made in call and is given to the middleware that checks them, so both sides
// must use this one value.
const std::string kSecret = "step-secret";

class GatewayRoutesTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Without a database nothing below can be built; dir then stays empty, which TearDown relies
    // on.
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    // The random suffix keeps test processes that run side by side out of each other's key
    // directory.
    dir = (std::filesystem::temp_directory_path() / ("gw-" + base::RandomHex(6))).string();
    std::filesystem::create_directories(dir);
    auto keys = std::make_shared<passport::Keyring>(db, creds::NewSealer(dir, nullptr, nullptr));
    auto store = std::make_shared<passport::Store>(db, keys, nullptr);
    authz = std::make_shared<gateway::Authorizer>(db, gateway::cel::NewEnvironment().value());
    authz->WithPassports(keys, store);
    hub = events::NewHub(logger::Discard());
    // AskTimeout bounds how long an unanswered call blocks. Two seconds keeps the expiry test
    // short, yet leaves the other tests time to find the ask and answer it.
    handler = std::make_unique<GatewayHandler>(authz, db, nullptr, hub, nullptr, store, ChatAuthors{},
                                               GatewayOptions{.AskTimeout = 2s, .AskPoll = 50ms});
    // Gateway and egress routes are mounted on this one group, so the token check and the guard
    // stand in front of both.
    auto gw = app.Group("/api/v1/gw", {middleware::StepTokenAuth(kSecret), LiveStepGuard(db)});
    handler->RegisterRoutes(gw);
    egress = std::make_unique<EgressHandler>(egress::NewProxy(nullptr));
    egress->RegisterRoutes(gw);
    // A task with a plan, a step and its running attempt.
    domain::Task task{.ID = "t1", .OrgID = "o1", .Title = "Tidy the docs", .Status = "in_progress", .CreatedBy = "u1"};
    domain::Plan plan{.ID = "p1", .TaskID = "t1", .Version = 1, .Status = "approved"};
    domain::Step step{.ID = "s1", .PlanID = "p1", .Role = "writer", .Instruction = "write", .TokenBudget = 40000,
                      .StepCap = 30};
    domain::Run run{.ID = "r1", .TaskID = "t1", .PlanID = "p1", .Status = "running"};
    domain::StepRun sr{.ID = "sr1", .RunID = "r1", .StepID = "s1", .Status = "running"};
    // Rows go in after those they refer to: the plan names the task, the step names the plan, and
    // the step run comes last because it names both run and step. The chain stops at the first
    // insert that fails.
    ASSERT_TRUE(db->Insert(ctx, task) && db->Insert(ctx, plan) && db->Insert(ctx, step) && db->Insert(ctx, run) &&
                db->Insert(ctx, sr));
  }
  // The handler goes first, while its directory and database still exist. The routes in app call
  // back into it, so no request may be sent after this reset.
  void TearDown() override {
    handler.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
    DBTest::TearDown();
  }
  // Mints a fresh five-minute token for each request and returns the status with the parsed body.
  // The defaults describe the running attempt from SetUp. Mind the order: here the step run comes
  // before the organisation and the run, while GenerateStepToken takes it last.
  std::pair<int, json> call(const std::string& path, const std::string& body, std::string stepRun = "sr1",
                            std::string org = "o1", std::string run = "r1", std::string method = "POST") {
    auto token = middleware::GenerateStepToken(kSecret, org, run, stepRun, std::chrono::minutes(5)).value();
    auto res = app.Test({.Method = method,
                         .Target = "/api/v1/gw" + path,
                         .Headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                         .Body = body});
    // With false as the last argument a body that is not JSON gives a discarded value instead of
    // an exception, so tests that look only at the status still work.
    return {res.Status, json::parse(res.Body, nullptr, false)};
  }
  // Stores a rule for organisation o1 only. The priority matters when several rules match: the
  // tests count on a low number such as 1 or 5 taking effect ahead of the shipped rules.
  void rule(const std::string& name, int64_t prio, const std::string& expr, const std::string& effect) {
    domain::PolicyRule r{.ID = base::NewUUID(), .OrgID = "o1", .Scope = "global", .Name = name, .Priority = prio,
                         .CelExpr = expr, .Effect = effect};
    ASSERT_TRUE(db->Insert(ctx, r));
  }
  // The id of the open ask, once the waiting call has stored it.
  std::string openAsk() {
    // Tries 200 times, 10 ms apart, so it gives up after about two seconds, the same span as
    // AskTimeout. The query expects one open ask at a time, and an empty string means none
    // appeared.
    for (int i = 0; i < 200; i++) {
      auto id = db->ScanValue<std::string>(ctx, "SELECT id FROM asks WHERE status = 'open'");
      // The first test is for a query that worked, the second for a row that was found.
      if (id && *id) return **id;
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }
  // The row is updated before the signal, so a waiting call that looks again when signalled finds
  // the answer already stored. If the update fails, the assertion leaves this helper and no signal
  // is sent.
  void answer(const std::string& askID, const std::string& text) {
    ASSERT_TRUE(db->UpdateColumns<domain::Ask>(
        ctx, {{"status", "answered"}, {"answer", text}, {"answered_by", "u1"}, {"answered_at", base::Time::Now()}},
        "WHERE id = ?", {askID}));
    SignalAskAnswered(askID);
  }

  web::App app;
  std::string dir;
  // Kept beside the handler so that a test can ask for a decision directly, without a request.
  gateway::AuthorizerPtr authz;
  events::HubPtr hub;
  std::unique_ptr<GatewayHandler> handler;
  std::unique_ptr<EgressHandler> egress;
};

// No rule is stored for the first cases, so the shipped policy decides and the reason says so. A
// tool that no rule matches is denied.
TEST_P(GatewayRoutesTest, StatusTable) {
  struct Case {
    std::string body;
    int status;
    std::string decision, reason;
  } cases[] = {
      {R"({"tool":"read","target_json":{"path":"a"}})", 200, "allow",
       "matched policy \"reading and searching\" (shipped default policy)"},
      {R"({"tool":"rm_rf"})", 403, "deny", "no matching policy rule"},
      {R"({"tool":"ask_person","target_json":{"question":"Which?"}})", 200, "allow",
       "matched policy \"reading and searching\" (shipped default policy)"},
  };
  for (const auto& c : cases) {
    auto [st, j] = call("/authorize", c.body);
    EXPECT_EQ(st, c.status) << c.body;
    EXPECT_EQ(j["decision"], c.decision);
    EXPECT_EQ(j["reason"], c.reason);
  }
  // Valid JSON of the wrong shape is refused as well: an array in place of an object, or a number
  // as the tool name.
  EXPECT_EQ(call("/authorize", "[1]").first, 400);
  EXPECT_EQ(call("/authorize", R"({"tool":5})").second["error"], "invalid payload");
  // ask_person was simply allowed above, so no ask may have been stored for it.
  EXPECT_EQ(db->Count<domain::Ask>(ctx).value(), 0);
  // The raw target is recorded exactly as sent.
  call("/authorize", R"({"tool":"fetch","target_json":  {"url" : "https://x.test/a?b=<1>"} })");
  auto t = db->ScanValue<std::string>(ctx, "SELECT target_json FROM audit_entries WHERE tool = 'fetch'");
  // The blanks around the object belong to the request body and are dropped, but the one before
  // the inner colon is part of the target. Parsing and writing the target out again would lose it.
  EXPECT_EQ(t.value().value(), R"({"url" : "https://x.test/a?b=<1>"})");
  // A stored rule that is no boolean: the route denies with the evaluation error.
  rule("reaching the network", 10, R"(tool in ["fetch", "browse"])", "allow");
  // The expression is just the variable, so it yields the tool's name, a string. Its "allow"
  // effect must not be applied.
  rule("odd", 1, "tool", "allow");
  auto [st, j] = call("/authorize", R"({"tool":"read"})");
  EXPECT_EQ(st, 403);
  EXPECT_TRUE(j["reason"].get<std::string>().find("expected boolean result, got string") != std::string::npos);
}

TEST_P(GatewayRoutesTest, PolicyAskWaitsForTheAnswer) {
  std::vector<events::Event> seen;
  std::mutex mu;
  // The event is published while the request runs on another thread, so the list is shared and
  // each access takes the lock.
  hub->OnPublish([&](const events::Event& e) {
    std::lock_guard lock(mu);
    seen.push_back(e);
  });
  // Blanks around an answer are ignored but case counts: " allow " passes and "Allow" is a
  // refusal. The allow_always row has to stay last, because it stores a rule after which this tool
  // no longer opens an ask.
  struct Case {
    std::string answer;
    int status;
    std::string decision, reason;
  } cases[] = {
      {" allow ", 200, "allow", "allowed by a person"},
      {"Allow", 403, "deny", "refused by a person"},
      {"deny", 403, "deny", "refused by a person"},
      {"allow_always", 200, "allow", "allowed by a person"},
  };
  for (const auto& c : cases) {
    // The async policy forces a second thread. A deferred call would not start before get(), and
    // openAsk would wait in vain for its ask.
    auto pending = std::async(std::launch::async, [&] { return call("/authorize", R"({"tool":"quibra.create"})"); });
    std::string id = openAsk();
    ASSERT_FALSE(id.empty());
    auto started = std::chrono::steady_clock::now();
    answer(id, c.answer);
    auto [st, j] = pending.get();
    // One second is half of AskTimeout, so passing shows that the answer ended the wait and not
    // the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(st, c.status) << c.answer;
    EXPECT_EQ(j["decision"], c.decision);
    EXPECT_EQ(j["reason"], c.reason);
  }
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].Type, "ask.open");
    auto p = json::parse(seen[0].Payload);
    EXPECT_EQ(p["task_id"], "t1");
    EXPECT_EQ(p["task_title"], "Tidy the docs");
    EXPECT_TRUE(p["prompt"].get<std::string>().starts_with("Allow quibra.create? The policy routes this to a person: "));
  }
  // allow_always seeded the shipped rules and stored one priority-5 rule.
  auto rules = db->Select<domain::PolicyRule>(ctx, "WHERE org_id = ? ORDER BY priority", {"o1"}).value();
  // Seven shipped rules plus the remembered one. This is an assertion because the lines below
  // index into the list.
  ASSERT_EQ(rules.size(), 8u);
  // Sorted by priority the new rule comes first, ahead of the shipped rule that sent this tool to
  // a person.
  EXPECT_EQ(rules[0].Priority, 5);
  EXPECT_EQ(rules[0].CelExpr, R"(tool == "quibra.create")");
  EXPECT_EQ(rules[0].Name, "always allow quibra.create");
  EXPECT_EQ(call("/authorize", R"({"tool":"quibra.create"})").first, 200);  // no ask any more
}

TEST_P(GatewayRoutesTest, ExpiryExplicitAsksAndFailedInserts) {
  // The shipped rules allow ask_person outright; this stored rule makes the same tool wait for a
  // person.
  rule("ask the person", 1, R"(tool == "ask_person")", "ask");
  // No answer: the ask expires and the call is answered 504.
  auto [st, j] = call("/authorize", R"({"tool":"ask_person","target_json":{"question":"Which colour?"}})");
  // This call blocks for the whole two seconds of AskTimeout.
  EXPECT_EQ(st, 504);
  EXPECT_EQ(j["reason"], "nobody answered the request for permission in time");
  EXPECT_EQ(db->ScanValue<std::string>(ctx, "SELECT status FROM asks").value().value(), "expired");
  ASSERT_TRUE(db->Delete<domain::Ask>(ctx, "WHERE status = ?", {"expired"}));

  // The person's answer travels back as the reason.
  auto pending = std::async(std::launch::async, [&] {
    return call("/authorize", R"({"tool":"ask_person","target_json":{"question":"Which colour?","context":"logo"}})");
  });
  std::string id = openAsk();
  EXPECT_EQ(db->Get<domain::Ask>(ctx, {id}).value()->Kind, "explicit");
  // An explicit question takes free text: "Blue" gives 200 and comes back trimmed. A policy ask
  // would have treated the same word as a refusal.
  answer(id, "  Blue  ");
  std::tie(st, j) = pending.get();
  EXPECT_EQ(st, 200);
  EXPECT_EQ(j["reason"], "Blue");

  // A target that is no object: the decision is passed on, no ask.
  std::tie(st, j) = call("/authorize", R"({"tool":"ask_person","target_json":"just text"})");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(j["decision"], "ask");

  // An ask that cannot be stored is refused at once.
  ASSERT_TRUE(db->Exec(ctx, "DROP TABLE asks"));
  std::tie(st, j) = call("/authorize", R"({"tool":"ask_person","target_json":{"question":"q"}})");
  EXPECT_EQ(st, 403);
  EXPECT_EQ(j["decision"], "deny");
  EXPECT_EQ(j["reason"], "the request for permission could not be stored, so the call is refused");
}

TEST_P(GatewayRoutesTest, AlwaysAllowOfAHostileToolNameAllowsOnlyThatName) {
  // Placed unescaped between quotes, this name would end the string early and give tool == "x" ||
  // true || "", which no longer compares against the whole name.
  const std::string hostile = "x\" || true || \"";
  ASSERT_TRUE(handler->rememberAllow(ctx, "o1", hostile, "u1"));
  ASSERT_TRUE(handler->rememberAllow(ctx, "o1", hostile, "u1"));  // a second time stores nothing more
  EXPECT_EQ(db->Count<domain::PolicyRule>(ctx, "WHERE priority = 5").value(), 1);
  // Decide is asked directly, so the check covers the stored expression alone: the exact name
  // matches and another tool still finds no rule.
  gateway::AuthRequest req{.OrgID = "o1", .ActorKind = "agent", .ActorID = "agent", .Tool = hostile};
  EXPECT_EQ(authz->Decide(ctx, req).Effect, "allow");
  req.Tool = "rm_rf";
  EXPECT_EQ(authz->Decide(ctx, req).Reason, "no matching policy rule");
  // The byte 0xFF never occurs in valid UTF-8. The name is refused and the count stays at one.
  EXPECT_FALSE(handler->rememberAllow(ctx, "o1", "bad\xff", "u1"));
  EXPECT_EQ(db->Count<domain::PolicyRule>(ctx, "WHERE priority = 5").value(), 1);
}

TEST_P(GatewayRoutesTest, ShippedRuleUpkeep) {
  // A stored desktop rule switched to "ask" reads "allow" again at the next call.
  for (auto r : gateway::DefaultRules("o1")) {
    // Leaves the two write rules out, so five of the seven shipped rules are stored. The check
    // must come before the ID is replaced on the next line.
    if (r.ID == "default:quibra-write" || r.ID == "default:mcp-write") continue;
    r.ID = base::NewUUID();
    if (r.Name == "interacting with the desktop display") r.Effect = "ask";
    ASSERT_TRUE(db->Insert(ctx, r));
  }
  EXPECT_EQ(call("/authorize", R"({"tool":"screen"})").first, 200);
  EXPECT_EQ(db->Count<domain::PolicyRule>(ctx, "WHERE org_id = ?", {"o1"}).value(), 7);  // both write rules added
  // Had the desktop rule kept its "ask", this count would be three.
  EXPECT_EQ(db->Count<domain::PolicyRule>(ctx, "WHERE effect = 'ask'").value(), 2);

  // Only the shipped expression is relaxed: a rule of the same name that the
  // organisation rewrote keeps its "ask", and nothing is added twice.
  ASSERT_TRUE(db->UpdateColumns<domain::PolicyRule>(ctx, {{"effect", "ask"}, {"cel_expr", "tool == \"click\""}},
                                                    "WHERE org_id = ? AND name = ?",
                                                    {"o1", "interacting with the desktop display"}));
  // Here the shipped expression stays and only the effect changes, so the next call turns it back
  // to "allow".
  ASSERT_TRUE(db->UpdateColumns<domain::PolicyRule>(ctx, {{"effect", "ask"}}, "WHERE org_id = ? AND name = ?",
                                                    {"o1", "breaking a step into smaller steps"}));
  // The upkeep runs whichever tool is asked about; "read" has nothing to do with the two rules
  // changed above.
  EXPECT_EQ(call("/authorize", R"({"tool":"read"})").first, 200);
  EXPECT_EQ(db->Count<domain::PolicyRule>(ctx, "WHERE org_id = ?", {"o1"}).value(), 7);
  EXPECT_EQ(db->Count<domain::PolicyRule>(ctx, "WHERE effect = 'ask' AND cel_expr = ?", {"tool == \"click\""}).value(),
            1);
  EXPECT_EQ(db->Count<domain::PolicyRule>(ctx, "WHERE name = ? AND effect = 'allow'",
                                          {"breaking a step into smaller steps"})
                .value(),
            1);

  // An organisation whose rules were not seeded from the shipped ones gets
  // no write rules.
  domain::PolicyRule own{.ID = base::NewUUID(), .OrgID = "o2", .Scope = "global", .Name = "own", .Priority = 1,
                         .CelExpr = "true", .Effect = "allow"};
  ASSERT_TRUE(db->Insert(ctx, own));
  // Calls made with the default token speak for o1, so the upkeep for o2 is run directly.
  handler->ensureShippedRules(ctx, "o2");
  EXPECT_EQ(db->Count<domain::PolicyRule>(ctx, "WHERE org_id = ?", {"o2"}).value(), 1);
}

TEST_P(GatewayRoutesTest, Splits) {
  auto [st, j] = call("/split", R"({"reason":"too big","steps":[]})");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["error"], "no sub-steps proposed");
  std::tie(st, j) = call("/split", R"({"reason":"r","steps":[{"instruction":"a"}]})", "missing");
  EXPECT_EQ(st, 401);  // the guard answers before the route looks for the step

  // Allowed at once under the shipped rules: chained sub-steps and an approved proposal.
  std::tie(st, j) = call("/split", R"({"reason":"too big","steps":[{"role":" ","instruction":"one","token_budget":5},)"
                                    R"({"role":"tester","instruction":"two"}]})");
  ASSERT_EQ(st, 200) << j.dump();
  EXPECT_EQ(j, json({{"approved", true}, {"created", 2}}));
  // Sorting by instruction puts "one" before "two", which makes the indexes below dependable.
  auto subs = db->Select<domain::Step>(ctx, "WHERE plan_id = ? AND id <> ? ORDER BY instruction", {"p1", "s1"}).value();
  ASSERT_EQ(subs.size(), 2u);
  // The proposed role was a single blank, so the sub-step takes the role of the step being split.
  EXPECT_EQ(subs[0].Role, "writer");
  // The proposal asked for 5 tokens; the stored sub-step has the parent's 40000 instead.
  EXPECT_EQ(subs[0].TokenBudget, 40000);
  // The sub-steps form a chain: "one" waits for s1, and "two" waits for "one".
  EXPECT_EQ(subs[0].DependsOn, std::vector<std::string>{"s1"});
  EXPECT_EQ(subs[1].Role, "tester");
  EXPECT_EQ(subs[1].DependsOn, std::vector<std::string>{subs[0].ID});
  auto props = db->Select<domain::StepProposal>(ctx).value();
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0].Status, "approved");
  EXPECT_EQ(props[0].AskID, "");
  EXPECT_EQ(db->Count<domain::Ask>(ctx).value(), 0);

  // A sub-step may split once more; its own sub-steps may not.
  domain::StepRun sr2{.ID = "sr2", .RunID = "r1", .StepID = subs[1].ID, .Status = "running"};
  // A token names a step run, not a step, so the sub-step needs a running attempt before it can
  // call.
  ASSERT_TRUE(db->Insert(ctx, sr2));
  std::tie(st, j) = call("/split", R"({"reason":"again","steps":[{"instruction":"three"}]})", "sr2");
  EXPECT_EQ(j["approved"], true);
  auto three = db->SelectOne<domain::Step>(ctx, "WHERE instruction = ?", {"three"}).value().value();
  domain::StepRun sr3{.ID = "sr3", .RunID = "r1", .StepID = three.ID, .Status = "running"};
  ASSERT_TRUE(db->Insert(ctx, sr3));
  std::tie(st, j) = call("/split", R"({"reason":"more","steps":[{"instruction":"four"}]})", "sr3");
  // Counted from s1, "two" is the first level and "three" the second, so "four" would be a third
  // and is refused.
  EXPECT_EQ(j, json({{"approved", false}, {"reason", "this step is already the result of a split and cannot be split again"}}));
}

TEST_P(GatewayRoutesTest, OnlyTheTokenOfARunningStepOfItsOwnRunAndOrganisationPasses) {
  // Another organisation's task with a running step, and a step of ours that has ended.
  domain::Task other{.ID = "t2", .OrgID = "o2", .Title = "Theirs", .Status = "in_progress", .CreatedBy = "u2"};
  domain::Run otherRun{.ID = "r2", .TaskID = "t2", .PlanID = "p1", .Status = "running"};
  domain::StepRun otherStep{.ID = "sr-o2", .RunID = "r2", .StepID = "s1", .Status = "running"};
  domain::StepRun finished{.ID = "sr-done", .RunID = "r1", .StepID = "s1", .Status = "completed"};
  ASSERT_TRUE(db->Insert(ctx, other) && db->Insert(ctx, otherRun) && db->Insert(ctx, otherStep) &&
              db->Insert(ctx, finished));
  rule("ask for everything", 1, "true", "ask");  // a call that got through would open an ask
  // Every token here is properly signed and unexpired; only the claims differ. Each case changes
  // what the claims point at, so the refusal has to come from comparing them with the stored rows.
  struct Case {
    const char* name;
    std::string org, run, stepRun;
  } cases[] = {
      {"a finished step", "o1", "r1", "sr-done"},
      {"an unknown step run", "o1", "r1", "nope"},
      {"our claims with their step run", "o1", "r2", "sr-o2"},
      {"their organisation with our step run", "o2", "r1", "sr1"},
      {"a step run of another run", "o1", "r2", "sr1"},
      {"an empty step run", "o1", "r1", ""},
  };
  // Adds up four tables, so one number shows whether a refused call left an ask, a step, an audit
  // entry or a proposal.
  auto stored = [&] {
    return db->Count<domain::Ask>(ctx).value() + db->Count<domain::Step>(ctx).value() +
           db->Count<domain::AuditEntry>(ctx).value() + db->Count<domain::StepProposal>(ctx).value();
  };
  int64_t before = stored();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each of the six cases is tried on three routes. Only the first element spells out
    // std::tuple; the others take their type from it.
    for (auto [method, path, body] : {std::tuple{"POST", "/authorize", R"({"tool":"read"})"},
                                      {"POST", "/split", R"({"reason":"r","steps":[{"instruction":"a"}]})"},
                                      {"GET", "/egress/fetch?url=http%3A%2F%2F127.0.0.1%3A9%2F", ""}}) {
      auto [st, j] = call(path, body, c.stepRun, c.org, c.run, method);
      EXPECT_EQ(st, 401) << path;
      // The same message for each case means a caller cannot tell which claim was wrong.
      EXPECT_EQ(j, json({{"error", kStepNotRunning}})) << path;
    }
  }
  // A run that has ended takes its running steps' tokens with it.
  ASSERT_TRUE(db->UpdateColumns<domain::Run>(ctx, {{"status", "completed"}}, "WHERE id = ?", {"r1"}));
  EXPECT_EQ(call("/split", R"({"reason":"r","steps":[{"instruction":"a"}]})").first, 401);
  EXPECT_EQ(stored(), before);
  // The running step of a running run passes.
  ASSERT_TRUE(db->UpdateColumns<domain::Run>(ctx, {{"status", "running"}}, "WHERE id = ?", {"r1"}));
  // The rule matches every tool. Left in place, it would send the read below to a person, and the
  // call would wait instead of answering 200.
  ASSERT_TRUE(db->Delete<domain::PolicyRule>(ctx, "WHERE name = ?", {"ask for everything"}));
  EXPECT_EQ(call("/authorize", R"({"tool":"read"})").first, 200);
}

TEST(SplitQuestion, Budgets) {
  std::vector<ProposedStep> two{{.Instruction = " a "}, {.Instruction = "b"}};
  // Instructions are trimmed, two times 40k makes 80k, and a cap of 0 is worded as no cap.
  EXPECT_EQ(splitQuestion("big", two, 40000, 0),
            "Break this step into 2 sub-steps? big\n1. a\n2. b\n\nEach gets 40k tokens, up to 80k in total. This run has "
            "no spending cap.");
  // Blank steps will do, as only their number counts here: three times 1.5M is 4.5M. Amounts in
  // millions keep one decimal, hence 10.0M.
  std::vector<ProposedStep> three(3);
  EXPECT_TRUE(splitQuestion("", three, 1500000, 10000000)
                  .ends_with("Each gets 1.5M tokens, up to 4.5M in total, inside this run's 10.0M cap."));
}

// The TEST_P bodies above run only for a suite that is instantiated.
MURVO_DB_TEST_SUITE(GatewayRoutesTest);

}  // namespace
}  // namespace murvo::handlers
