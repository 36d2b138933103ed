// Step credentials against the key-service stand-in, with the attempt's key
// columns on SQLite and PostgreSQL and a clock the test moves.
#include "internal/dispatch/credentials.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/middleware/step_token.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "tests/standins/standins.hpp"

namespace murvo::dispatch {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class StepCredentialsTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    ASSERT_TRUE(db->Migrate(ctx, {&domain::StepRun::Schema()}));
    run.ID = "sr-1";
    run.RunID = "run-1";
    run.StepID = "step-1";
    run.Status = "running";
    ASSERT_TRUE(db->Insert(ctx, run));
    svc = standins::KeyService().NewSession({{"internal_token", "svc"}});
    keys = quendel::NewClient(svc.BaseURL(), "svc");
  }

  // Credentials whose first key is a real one of the stand-in, expiring at
  // the given offset from the test clock's start.
  std::unique_ptr<stepCredentials> Make(std::chrono::nanoseconds key_left, std::chrono::nanoseconds max_runtime = 2h,
                                        std::function<base::Status(const base::Context&)> cloud = nullptr) {
    auto first = keys->MintForStep(ctx, run, step, "u1", "o1", 30min);
    EXPECT_TRUE(first) << (first ? "" : first.error().What());
    firstID = first ? first->ID : "";
    return std::make_unique<stepCredentials>(stepCredentials::Options{
        .db = db, .keys = keys, .stepRun = run, .step = step, .userID = "u1", .orgID = "o1", .runID = "run-1",
        .checkCloud = std::move(cloud), .secret = "step-secret", .ttl = 30min, .maxRuntime = max_runtime,
        .startedAt = t0, .key = first ? first->Key : "", .keyID = firstID, .keyExpiry = t0.Add(key_left),
        .token = "first-token", .tokenExp = t0.Add(30min), .now = [this] { return t0.Add(offset.load()); }});
  }
  json Revoked() {
    json ids = json::array();
    json ledger = svc.Keys();
    for (const auto& k : ledger["revoked"]) ids.push_back(k["id"]);
    return ids;
  }

  domain::StepRun run;
  domain::Step step{.ID = "step-1", .TokenBudget = 1234};
  standins::Session svc;
  quendel::ClientPtr keys;
  std::string firstID;
  base::Time t0 = base::Time::Now();
  std::atomic<std::chrono::nanoseconds> offset{0ns};
};

TEST_P(StepCredentialsTest, RenewsInsideTheWindowAndRevokesTheOldKey) {
  auto c = Make(5min + 1s);
  auto same = c->ModelKey(ctx);
  ASSERT_TRUE(same);
  EXPECT_EQ(c->currentKeyID(), firstID);
  EXPECT_EQ(svc.Keys()["live"].size(), 1u);  // nothing minted

  offset = 1s;  // exactly five minutes left
  auto renewed = c->ModelKey(ctx);
  ASSERT_TRUE(renewed) << renewed.error().What();
  EXPECT_NE(*renewed, *same);
  std::string newID = c->currentKeyID();
  EXPECT_NE(newID, firstID);
  auto stored = db->Get<domain::StepRun>(ctx, {run.ID});
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->KeyID, newID);
  EXPECT_TRUE((*stored)->KeyExpiresAt.has_value());
  // The minted key belongs to the attempt and carries the step's budget.
  bool found = false;
  json ledger = svc.Keys();
  for (const auto& k : ledger["live"]) {
    if (k["id"] == newID) {
      found = true;
      EXPECT_EQ(k["tokenBudget"], 1234);
    }
  }
  EXPECT_TRUE(found) << svc.Keys().dump();
  c.reset();  // waits for the revocation under way
  EXPECT_EQ(Revoked(), json({firstID}));
}

TEST_P(StepCredentialsTest, DeadlineCloudCheckAndKeyServiceFailures) {
  // Past the deadline a fresh credential is still handed out; a due renewal
  // of either credential is refused with the runtime sentence.
  {
    auto c = Make(30min, 20min);
    offset = 21min;
    EXPECT_TRUE(c->ModelKey(ctx));
    EXPECT_TRUE(c->GatewayToken());
    offset = 26min;
    const std::string refused =
        "this step has been running for 20m0s, which is the maximum allowed; it was stopped rather than failing to "
        "authenticate";
    EXPECT_EQ(c->ModelKey(ctx).error().What(), refused);
    EXPECT_EQ(c->GatewayToken().error().What(), refused);
  }
  // A failing cloud check stops the key's renewal but not the token's.
  {
    offset = 0ns;
    auto c = Make(1min, 2h, [](const base::Context&) { return base::Fail(base::Error("cloud token rejected")); });
    offset = 26min;
    EXPECT_EQ(c->ModelKey(ctx).error().What(), "cloud token rejected");
    auto tok = c->GatewayToken();
    ASSERT_TRUE(tok);
    EXPECT_NE(*tok, "first-token");
  }
  // The key service fails: the old key serves while it is valid, then the
  // call fails with the cause.
  {
    offset = 0ns;
    auto c = Make(2min);
    svc.Fail({{"op", "mint"}, {"status", 503}, {"times", 2}});
    auto old = c->ModelKey(ctx);
    ASSERT_TRUE(old) << old.error().What();
    EXPECT_EQ(c->currentKeyID(), firstID);
    offset = 3min;
    auto gone = c->ModelKey(ctx);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().What().starts_with("renew step key: ")) << gone.error().What();
  }
  // Without a key service the key is empty and no error.
  stepCredentials none({.stepRun = run, .secret = "s", .ttl = 30min, .startedAt = t0});
  auto empty = none.ModelKey(ctx);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

MURVO_DB_TEST_SUITE(StepCredentialsTest);

TEST(StepCredentials, RenewedTokenNamesTheAttempt) {
  base::Time t0 = base::Time::Now();
  stepCredentials c({.orgID = "o1", .runID = "run-1", .secret = "step-secret", .ttl = 30min, .startedAt = t0,
                     .token = "old", .tokenExp = t0.Add(4min)});
  auto tok = c.GatewayToken();
  ASSERT_TRUE(tok) << tok.error().What();
  EXPECT_NE(*tok, "old");
  EXPECT_EQ(std::count(tok->begin(), tok->end(), '.'), 2);
  EXPECT_EQ(*c.GatewayToken(), *tok);  // fresh now: handed out again
}

TEST(StepCredentials, ExplainsRejectedCredentials) {
  base::Time start = base::Time::Now();
  auto cause = base::Error("model call failed: the router answered 401: UNAUTHORIZED");
  auto early = explainCredentialFailure(cause, start, 2h, start.Add(30min + 200ms));
  EXPECT_EQ(early.What(),
            "the model service rejected this step's credential after 30m0s; the credential is renewed automatically, "
            "so this is a fault rather than an expiry: model call failed: the router answered 401: UNAUTHORIZED");
  ASSERT_NE(early.Cause(), nullptr);
  auto late = explainCredentialFailure(cause, start, 2h, start.Add(2h + 5s));
  EXPECT_EQ(late.What(),
            "this step ran for 2h0m5s, past the 2h0m0s limit, and was stopped (reported by the model service as an "
            "expired credential)");
  auto other = base::Error("disk full");
  EXPECT_EQ(explainCredentialFailure(other, start, 2h, start.Add(3h)).What(), "disk full");
  for (const char* text : {"Invalid API key", "invalid or expired API key given"}) {
    EXPECT_TRUE(credentialFailure(base::Fail(base::Error(text)))) << text;
  }
  EXPECT_FALSE(credentialFailure(base::Ok()));
}

}  // namespace
}  // namespace murvo::dispatch
