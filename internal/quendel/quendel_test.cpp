#include "internal/quendel/quendel.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/base/context.hpp"
#include "tests/standins/standins.hpp"
#include "tests/support/ports.hpp"

using namespace std::chrono_literals;
using murvo::base::Background;
using nlohmann::json;
namespace q = murvo::quendel;
namespace standins = murvo::standins;

namespace {

// The lambda keeps its own copy of the token, so the source stays valid after the argument is
// gone. An empty string plays a session with nobody signed in.
std::shared_ptr<q::TokenFunc> Person(std::string tok) {
  return std::make_shared<q::TokenFunc>([tok] { return tok; });
}

standins::Session KeySession(const json& opts = json::object()) { return standins::KeyService().NewSession(opts); }

using murvo::testsupport::ClosedPort;

}  // namespace

TEST(Quendel, BaseURLNormalisation) {
  struct Case {
    std::string in, want;
  };
  for (const Case& tc : std::vector<Case>{{"http://h/api/v1/", "http://h"},
                                          {"http://h//", "http://h"},
                                          {"http://h/api/v1/api/v1", "http://h/api/v1"},
                                          {"http://h/base", "http://h/base"},
                                          {"", ""}}) {
    EXPECT_EQ(q::Client(tc.in, "").BaseURL(), tc.want) << tc.in;
  }
  // A service token alone is not enough without a base URL, and a source that yields an empty
  // token counts as no credential.
  EXPECT_FALSE(q::Client("", "svc").Configured());
  EXPECT_FALSE(q::Client("", "svc").Enabled());
  EXPECT_TRUE(q::Client("http://h", "svc").Enabled());
  EXPECT_FALSE(q::Client("http://h", "").Enabled());
  EXPECT_FALSE(q::Client("http://h", "").WithUserTokens(Person("")).Enabled());
  EXPECT_TRUE(q::Client("http://h", "").WithUserTokens(Person("p")).Enabled());
  // The null source must neither fail nor keep the later, real source from taking effect.
  EXPECT_TRUE(q::Client("http://h", "").WithUserTokens(nullptr).WithUserTokens(Person("p")).Enabled());
}

// Revocation serves as the probe because it is sent even when no token is found; a mint in that
// state returns the placeholder key and sends nothing to inspect.
TEST(Quendel, BearerTokenChoice) {
  // Without a service token the revocation goes out with the chosen bearer.
  auto ks = KeySession();
  // The optionals keep "never set" apart from "set to empty": nullopt leaves the context alone,
  // while "" is put there and still outranks the session's token.
  struct Case {
    std::string name;
    std::optional<std::string> request, fallback;
    std::string person;
    std::string want;
  };
  for (const Case& tc : std::vector<Case>{
           {"request token wins", "req", "fb", "person", "Bearer req"},
           {"an empty request token still wins", "", "fb", "person", "Bearer"},
           {"the session next", std::nullopt, "fb", "person", "Bearer person"},
           {"the fallback last", std::nullopt, "fb", "", "Bearer fb"},
           {"nothing", std::nullopt, std::nullopt, "", "Bearer"},
       }) {
    SCOPED_TRACE(tc.name);
    q::Client c(ks.BaseURL(), "");
    c.WithUserTokens(Person(tc.person));
    auto ctx = Background();
    // Each call wraps the context made so far, so the final one carries both tokens and the client
    // has to choose between them.
    if (tc.fallback) ctx = q::WithFallbackUserToken(ctx, *tc.fallback);
    if (tc.request) ctx = q::WithUserToken(ctx, *tc.request);
    // All rows share one session, so the count is taken afresh and the check below is for exactly
    // one more request.
    auto before = ks.Requests().size();
    auto st = c.Revoke(ctx, "no-such-key");
    ASSERT_FALSE(st);
    // A 404 shows that the bearer was accepted and the key looked up; the empty bearer is stopped
    // earlier with a 401.
    EXPECT_EQ(st.error().What(), tc.want == "Bearer" ? "quendel returned status 401" : "quendel returned status 404");
    auto reqs = ks.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const json& r = reqs.back();
    EXPECT_EQ(r["method"], "DELETE");
    EXPECT_EQ(r["path"], "/api/v1/api-keys/no-such-key");
    EXPECT_EQ(r["headers"].value("authorization", ""), tc.want);
  }
}

TEST(Quendel, PresetsChooseRouteBodyAndName) {
  auto ks = KeySession({{"internal_token", "svc"}, {"user_tokens", {"person-tok"}}});
  // The suffix on this base URL must vanish, or the user route checked below would come out as
  // "/api/v1/api/v1/api-keys". This client holds both a service token and a person's token; the
  // other has the service token alone.
  q::Client signed_in(ks.BaseURL() + "/api/v1/", "svc");
  signed_in.WithUserTokens(Person("person-tok"));
  q::Client nobody(ks.BaseURL(), "svc");

  // The expiry is worked out at some moment during the call, so it must lie between the start plus
  // five minutes and the time after the call plus five minutes. An exact comparison would depend
  // on the clock.
  auto before = murvo::base::Time::Now();
  auto plan = nobody.MintForPlanning(Background(), "T1", "u1", "o1");
  ASSERT_TRUE(plan) << plan.error().What();
  EXPECT_EQ(plan->TokenBudget, 50000);
  EXPECT_GE(plan->ExpiresAt, before.Add(5min));
  EXPECT_LE(plan->ExpiresAt, murvo::base::Time::Now().Add(5min));

  // With both tokens at hand the manager key goes out in the person's name on the user route. The
  // same preset from the other client falls back to the internal route.
  auto mgr_person = signed_in.MintForManager(Background(), "agent-chat:a1", "u1", "o1");
  ASSERT_TRUE(mgr_person) << mgr_person.error().What();
  auto mgr_service = nobody.MintForManager(Background(), "manager", "u1", "o1");
  ASSERT_TRUE(mgr_service) << mgr_service.error().What();
  // A step key: the step's budget, the run engine's lifetime.
  struct StepRun { std::string ID = "sr-9"; } sr;
  // MintForStep is a template that reads just run.ID and step.TokenBudget, so these small local
  // types are enough. The int budget is widened to 64 bits on the way.
  struct Step { int TokenBudget = 250000; } step;
  auto stepkey = nobody.MintForStep(Background(), sr, step, "u1", "o1", 30min);
  ASSERT_TRUE(stepkey) << stepkey.error().What();
  EXPECT_EQ(stepkey->TokenBudget, 250000);

  auto reqs = ks.Requests();
  // The indexes below follow the order of the mints: plan, manager as a person, manager as the
  // service, step.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0]["path"], "/internal/api-keys");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer svc");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  // Whole bodies are compared, so a surplus field fails as well as a missing one. Five minutes
  // become 300 seconds.
  EXPECT_EQ(reqs[0]["body"], json::parse(R"({"userId":"u1","orgId":"o1","name":"murvo-plan-T1",
                                             "tokenBudget":50000,"ttlSeconds":300})"));
  EXPECT_EQ(reqs[1]["path"], "/api/v1/api-keys");
  EXPECT_EQ(reqs[1]["headers"]["authorization"], "Bearer person-tok");
  // The user route takes snake_case and gets neither user, organisation nor budget, unlike the
  // camelCase internal body.
  EXPECT_EQ(reqs[1]["body"], json::parse(R"({"name":"murvo-manager-agent-chat:a1","ttl_seconds":1800})"));
  // An unlimited key sends "unlimitedTokens" and leaves "tokenBudget" out altogether, rather than
  // sending a zero.
  EXPECT_EQ(reqs[2]["path"], "/internal/api-keys");
  EXPECT_EQ(reqs[2]["body"], json::parse(R"({"userId":"u1","orgId":"o1","name":"murvo-manager-manager",
                                             "unlimitedTokens":true,"ttlSeconds":1800})"));
  EXPECT_EQ(reqs[3]["body"], json::parse(R"({"userId":"u1","orgId":"o1","name":"murvo-step-sr-9",
                                             "tokenBudget":250000,"ttlSeconds":1800})"));

  // The minted keys are the ledger's, and revoking them empties it.
  auto live = ks.Keys()["live"];
  ASSERT_EQ(live.size(), 4u);
  EXPECT_EQ(live[0]["id"], plan->ID);
  EXPECT_EQ(live[0]["key"], plan->Key);
  // The key minted under the person's token is revoked here by the client that has the service
  // token alone, so revocation does not depend on the route that minted the key.
  for (const auto* k : {&*plan, &*mgr_person, &*mgr_service, &*stepkey}) {
    auto st = nobody.Revoke(Background(), k->ID);
    EXPECT_TRUE(st) << st.error().What();
  }
  EXPECT_TRUE(ks.Keys()["live"].empty());
  // The step key is last in the loop, so its id ends the last path.
  EXPECT_EQ(ks.Requests().back()["path"], "/internal/api-keys/" + stepkey->ID);
}

TEST(Quendel, MintRefusalsSendNothing) {
  auto ks = KeySession({{"internal_token", "svc"}});
  q::Client c(ks.BaseURL(), "svc");
  // A request that would pass. The rows below spoil it so that the expected refusal is the one
  // that applies.
  q::MintOptions ok{.Purpose = "plan", .SubjectID = "T", .UserID = "u", .OrgID = "o", .TokenBudget = 10, .TTL = 1min};
  struct Case {
    std::string name;
    std::function<void(q::MintOptions&)> change;
    std::string want;
  };
  // The unlimited plan row also clears the budget, so its purpose is what gets it refused. The
  // manager row keeps the budget of 10, which shows that even a manager may not combine a budget
  // with unlimited tokens.
  for (const Case& tc : std::vector<Case>{
           {"no purpose", [](auto& o) { o.Purpose = ""; },
            "mint requires a purpose and subject; an unscoped key defeats D6"},
           {"no subject", [](auto& o) { o.SubjectID = ""; },
            "mint requires a purpose and subject; an unscoped key defeats D6"},
           {"unlimited plan", [](auto& o) { o.UnlimitedTokens = true, o.TokenBudget = 0; },
            "only Manager turns may explicitly mint without a token budget"},
           {"unlimited manager with budget", [](auto& o) { o.Purpose = "manager", o.UnlimitedTokens = true; },
            "only Manager turns may explicitly mint without a token budget"},
           {"zero budget", [](auto& o) { o.TokenBudget = 0; },
            "mint requires a positive token budget for plan T: an unbounded key defeats D6"},
           {"no ttl", [](auto& o) { o.TTL = 0s; }, "mint requires a positive TTL for plan T"},
           {"negative ttl", [](auto& o) { o.TTL = -1s; }, "mint requires a positive TTL for plan T"},
           {"no user", [](auto& o) { o.UserID = ""; },
            "mint requires a user and org so the key bills to whoever asked for the work"},
           {"no org", [](auto& o) { o.OrgID = ""; },
            "mint requires a user and org so the key bills to whoever asked for the work"},
       }) {
    q::MintOptions o = ok;
    tc.change(o);
    auto got = c.Mint(Background(), o);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error().What(), tc.want) << tc.name;
  }
  // Checked once after all rows: every refusal comes before anything is sent, so no key can be
  // left behind at the service.
  EXPECT_TRUE(ks.Requests().empty());
}

TEST(Quendel, TTLIsSentInWholeSeconds) {
  auto ks = KeySession({{"internal_token", "svc"}});
  q::Client c(ks.BaseURL(), "svc");
  // Fractions are cut off, not rounded: 1900 ms is sent as 1. The check for a positive TTL sees
  // the full duration, so 500 ms passes it and is sent as 0.
  for (auto [ttl, want] : std::vector<std::pair<std::chrono::milliseconds, int>>{{1900ms, 1}, {500ms, 0}}) {
    auto got = c.Mint(Background(), {.Purpose = "plan", .SubjectID = "T", .UserID = "u", .OrgID = "o",
                                     .TokenBudget = 5, .TTL = ttl});
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(ks.Requests().back()["body"]["ttlSeconds"], want);
  }
}

TEST(Quendel, PlaceholderKeyWithoutAnyToken) {
  auto ks = KeySession();
  q::Client c(ks.BaseURL(), "");
  auto got = c.MintForPlanning(Background(), "T", "u", "o");
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->ID, "irvy-owq-uu");
  EXPECT_EQ(got->Key, "stub-tok-val");
  // The placeholder still reports the budget that was asked for, so callers can treat it like a
  // minted key.
  EXPECT_EQ(got->TokenBudget, 50000);
  EXPECT_TRUE(ks.Requests().empty());
  // Its revocation still goes out, to the user route with an empty bearer.
  EXPECT_FALSE(c.Revoke(Background(), got->ID));
  auto reqs = ks.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/api/v1/api-keys/irvy-owq-uu");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer");

  // The placeholder is a setting.
  c.WithPlaceholder({.ID = "dev-id", .Key = "dev-key"});
  got = c.MintForPlanning(Background(), "T", "u", "o");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, "dev-id");
  EXPECT_EQ(got->Key, "dev-key");
  setenv("QUENDEL_PLACEHOLDER_KEY", "env-key", 1);
  EXPECT_EQ(q::PlaceholderFromEnv().Key, "env-key");
  EXPECT_EQ(q::PlaceholderFromEnv().ID, "irvy-owq-uu");
  unsetenv("QUENDEL_PLACEHOLDER_KEY");
}

TEST(Quendel, MintErrorReplies) {
  auto ks = KeySession({{"internal_token", "svc"}, {"reject_unlimited_internal", true}});
  q::Client c(ks.BaseURL(), "svc");
  const std::string uncapped =
      "quendel returned status 403: Quendel does not support uncapped internal keys yet; sign in again to use your "
      "user session, or update quendel-server";
  // The session refuses unlimited keys on the internal route, and this client has no person's
  // token to go round by the user route.
  auto mgr = c.MintForManager(Background(), "s", "u", "o");
  ASSERT_FALSE(mgr);
  EXPECT_EQ(mgr.error().What(), uncapped);

  struct Case {
    std::string name;
    json failure;
    bool manager;
    std::string want;
  };
  // The long hint needs both the UNSCOPED_KEY code and an unlimited mint. Otherwise the trimmed
  // message follows the status, and a reply without a readable message leaves the status alone.
  for (const Case& tc : std::vector<Case>{
           {"unscoped code on a budgeted mint keeps the message",
            {{"status", 403}, {"body", {{"error", {{"code", "UNSCOPED_KEY"}, {"message", "x"}}}}}}, false,
            "quendel returned status 403: x"},
           {"unscoped code on an unlimited mint", {{"status", 403}, {"body", {{"error", {{"code", "UNSCOPED_KEY"}}}}}},
            true, uncapped},
           {"empty body", {{"status", 500}}, false, "quendel returned status 500"},
           {"message trimmed", {{"status", 429}, {"body", {{"error", {{"message", "  slow down \n"}}}}}}, false,
            "quendel returned status 429: slow down"},
           {"not JSON", {{"status", 502}, {"raw", "<html>bad gateway</html>"}}, false, "quendel returned status 502"},
       }) {
    json f = tc.failure;
    f["op"] = "mint";
    // Set anew for each row, just before its single mint.
    ks.Fail(f);
    auto got = tc.manager ? c.MintForManager(Background(), "s", "u", "o") : c.MintForPlanning(Background(), "s", "u", "o");
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error().What(), tc.want) << tc.name;
  }

  // A success status with an unreadable body is still an error, with a prefix of its own to tell
  // it from a refusal.
  ks.Fail({{"op", "mint"}, {"status", 200}, {"raw", "not json"}});
  auto bad = c.MintForPlanning(Background(), "s", "u", "o");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("failed to decode response: ")) << bad.error().What();

  // With nothing listening on the port the request itself fails; the error then names the method
  // and URL instead of a status.
  q::Client down("http://127.0.0.1:" + std::to_string(ClosedPort()), "svc");
  auto sent = down.MintForPlanning(Background(), "s", "u", "o");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().What().starts_with("failed to send request: Post \"http://127.0.0.1:"))
      << sent.error().What();
  auto rv = down.Revoke(Background(), "k");
  ASSERT_FALSE(rv);
  EXPECT_TRUE(rv.error().What().starts_with("failed to send request: Delete ")) << rv.error().What();
  // None of the failed mints above may leave a live key behind.
  EXPECT_TRUE(ks.Keys()["live"].empty());
}

TEST(Quendel, KeyStatus) {
  auto ks = KeySession({{"internal_token", "svc"}});
  q::Client c(ks.BaseURL(), "svc");
  auto k = c.MintForPlanning(Background(), "T", "u", "o");
  ASSERT_TRUE(k);
  auto st = c.Status(Background(), k->ID);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_TRUE(st->Usable);
  ASSERT_TRUE(c.Revoke(Background(), k->ID));
  // A revoked key is a successful answer with Usable false and a reason. An unknown id, below, is
  // an error, so callers must handle the two apart.
  st = c.Status(Background(), k->ID);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Usable);
  EXPECT_EQ(st->Reason, "revoked");
  EXPECT_EQ(ks.Requests().back()["headers"]["authorization"], "Bearer svc");

  st = c.Status(Background(), "unknown");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "key status returned 404");
  ks.Fail({{"op", "status"}, {"status", 200}, {"raw", "{"}});
  st = c.Status(Background(), k->ID);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("key status decode: ")) << st.error().What();
  // Ids are one path segment, escaped.
  EXPECT_FALSE(c.Status(Background(), "../x"));
  // The slash in "../x" becomes %2F. Left as it is, it would split the id into two segments and
  // lead the request to another route.
  EXPECT_EQ(ks.Requests().back()["path"], "/internal/api-keys/..%2Fx/status");
}

TEST(Quendel, CloudModels) {
  auto ks = KeySession({{"user_tokens", {"p"}},
                        {"models", json::parse(R"([
                          {"id":"a","name":"A","model_id":"m/a","provider_name":"P","category":"c",
                           "capabilities":["tools"],"context_window":1000,"max_output_tokens":10,
                           "input_price_per_million":1.5,"output_price_per_million":2},
                          {"id":"b","name":"B"}])")}});
  // The client has no token of its own here; the listing uses the one passed as an argument.
  q::Client c(ks.BaseURL(), "");
  auto got = c.ListCloudModels(Background(), "p");
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "a");
  EXPECT_EQ((*got)[0].Provider, "P");
  EXPECT_EQ((*got)[0].Caps, std::vector<std::string>{"tools"});
  EXPECT_EQ((*got)[0].ContextWindow, 1000);
  EXPECT_EQ((*got)[0].InputPrice, 1.5);
  // The second model gives just an id and a name, so absent fields must not fail the whole list.
  EXPECT_EQ((*got)[1].ID, "b");
  EXPECT_EQ(json((*got)[0])["provider_name"], "P");

  auto refused = c.ListCloudModels(Background(), "wrong");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "quendel returned 401");
  // The reply is valid JSON, but its data does not fit the model's shape, which is reported as a
  // decoding error.
  ks.Fail({{"op", "models"}, {"status", 200}, {"body", {{"data", {{"id", 5}}}}}});
  auto bad = c.ListCloudModels(Background(), "p");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("decode cloud models: ")) << bad.error().What();
  auto none = q::Client("", "").ListCloudModels(Background(), "p");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "quendel is not configured");
}
