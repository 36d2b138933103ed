/*
 * Runs a Validator against a test auth service over HTTP and checks its verdicts, its request and
 * its memory of past answers. Time comes from a clock the tests move by hand, so expiry is reached
 * without sleeping. Whether an answer came from memory or from the service is read from the number
 * of requests seen on the validation route, and in the last test from the cache size. Failures are
 * scripted on the service before the call they should hit.
 */
#include <gtest/gtest.h>

#include "internal/integrations/quibraauth/validator.hpp"
#include "tests/support/auth_standin.hpp"

using namespace murvo;
using namespace std::chrono_literals;
using murvo::quibraauth::ErrRejected;
using murvo::quibraauth::Validator;

namespace {

const std::string kValidatePath = "/api/v1/internal/personal-access-tokens/validate";

// A clock the test moves by hand.
struct FakeClock {
  // Held by shared pointer because the validator keeps its own copy of the clock function; moving
  // the time here must be seen by that copy.
  std::shared_ptr<base::Time> now = std::make_shared<base::Time>(base::Time::FromUnix(1'800'000'000));
  Validator::Clock fn() const {
    // Captures the pointer by value, so the function reads the current time at each call and does
    // not depend on the FakeClock object staying alive.
    return [n = now] { return *n; };
  }
  void advance(std::chrono::nanoseconds d) { *now = now->Add(d); }
};

// Appends a "/" to the base URL, so the tests using this helper also pass through the
// constructor's trimming. An empty internal token gives a validator that is not enabled.
Validator newValidator(const testsupport::AuthStandin& auth, const FakeClock& clock,
                       std::string internal = testsupport::AuthStandin::kInternalToken) {
  return Validator(auth.BaseURL() + "/", std::move(internal), "murvo_cloud",
                   httpclient::Client({.Timeout = 10s}), clock.fn());
}

}  // namespace

TEST(Validator, TokenWithoutPrefixIsRejectedWithoutAsking) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  FakeClock clock;
  // The prefix is judged before the configuration: even without an internal token the verdict is
  // ErrRejected and not "not configured".
  for (const std::string& internal : {std::string(testsupport::AuthStandin::kInternalToken), std::string()}) {
    auto v = newValidator(auth, clock, internal);
    auto r = v.Validate(base::Background(), "eyJhbGciOiJFUzI1NiJ9.e30.x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrRejected));
  }
  EXPECT_EQ(auth.CountRequests(kValidatePath), 0u);

  auto off = newValidator(auth, clock, "");
  EXPECT_FALSE(off.Enabled());
  EXPECT_FALSE(quibraauth::Enabled(nullptr));
  // A token that passes the prefix check meets the missing configuration instead. That error must
  // not be ErrRejected, since nothing was learned about the token.
  auto r = off.Validate(base::Background(), auth.NewPAT());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "personal access tokens are not configured on this server");
  EXPECT_FALSE(base::Is(r.error(), ErrRejected));
}

TEST(Validator, AcceptedTokenIsAskedOnceEveryFiveMinutes) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  FakeClock clock;
  auto v = newValidator(auth, clock);
  const std::string pat = auth.NewPAT({{"user_id", "u-7"}, {"email", "grace@example.test"}, {"roles", {"admin"}},
                                       {"org_id", "o-3"}, {"org_role", "member"}, {"org_slug", "navy"}});
  auto id = v.Validate(base::Background(), pat);
  ASSERT_TRUE(id) << id.error().What();
  EXPECT_EQ((*id)->UserID, "u-7");
  EXPECT_EQ((*id)->Email, "grace@example.test");
  EXPECT_EQ((*id)->Roles, std::vector<std::string>{"admin"});
  EXPECT_EQ((*id)->OrgID, "o-3");
  EXPECT_EQ((*id)->OrgRole, "member");
  EXPECT_EQ((*id)->OrgSlug, "navy");
  EXPECT_EQ((*id)->Scopes, std::vector<std::string>{"murvo_cloud"});
  EXPECT_FALSE((*id)->TokenID.empty());

  // The request as the service expects it.
  auto reqs = auth.Requests(kValidatePath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], std::string("Bearer ") + testsupport::AuthStandin::kInternalToken);
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  // Compared as text, so the body must hold exactly these two members, scope before token.
  EXPECT_EQ(reqs[0]["body"].dump(), nlohmann::ordered_json({{"scope", "murvo_cloud"}, {"token", pat}}).dump());

  // Revoked at the service, but still answered from memory for 5 minutes.
  auth.Revoke(pat);
  // 299 seconds after the acceptance the entry still answers, so the count stays at 1.
  clock.advance(5min - 1s);
  EXPECT_TRUE(v.Validate(base::Background(), pat));
  EXPECT_EQ(auth.CountRequests(kValidatePath), 1u);
  // Now exactly 300 seconds have passed. An entry is no longer used at the very moment it expires,
  // so the service is asked a second time and reports the revocation.
  clock.advance(1s);
  auto again = v.Validate(base::Background(), pat);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrRejected));
  EXPECT_EQ(auth.CountRequests(kValidatePath), 2u);
}

TEST(Validator, RejectionsAreRememberedForThirtySeconds) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  struct Case {
    const char* name;
    // A function and not a plain string, so that a scripted refusal is set up just before its own
    // case runs and cannot be used up by an earlier one.
    std::function<std::string()> token;  // may script the service first
  };
  // A rejection can come from the status or from the content of a 200 reply: a missing scope, a
  // missing orgId, an empty userId or success set to false. The scope "murvo_cloud_x" shows that
  // the whole name must match, not just its beginning.
  const Case cases[] = {
      {"unknown token (401)", [&] { return std::string(quibraauth::kTokenPrefix) + "unknown"; }},
      {"scope missing", [&] { return auth.NewPAT({{"scopes", {"other", "murvo_cloud_x"}}}); }},
      {"no orgId", [&] { return auth.NewPAT({{"omit", {"orgId"}}}); }},
      {"no userId", [&] { return auth.NewPAT({{"user_id", ""}}); }},
      {"success false",
       [&] {
         auth.Fail({{"op", "validate"}, {"status", 200}, {"body", {{"success", false}, {"data", {{"userId", "u"}}}}}});
         return auth.NewPAT();
       }},
      {"403",
       [&] {
         auth.Fail({{"op", "validate"}, {"status", 403}, {"body", {{"success", false}}}});
         return auth.NewPAT();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    // A new validator and clock per case keep remembered verdicts apart; the service is shared,
    // which is why its request count is taken afresh below.
    auto v = newValidator(auth, clock);
    const std::string token = c.token();
    const size_t before = auth.CountRequests(kValidatePath);
    auto r = v.Validate(base::Background(), token);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrRejected)) << r.error().What();
    clock.advance(29s);
    EXPECT_FALSE(v.Validate(base::Background(), token));
    // The second call, at 29 seconds, came from memory, so the two calls made one request.
    EXPECT_EQ(auth.CountRequests(kValidatePath), before + 1);
    clock.advance(1s);
    (void)v.Validate(base::Background(), token);  // asked again (a scripted refusal is spent by now)
    // At 30 seconds the rejection has expired and one more request goes out. Its verdict is
    // ignored, because a token refused only by the script is accepted by now.
    EXPECT_EQ(auth.CountRequests(kValidatePath), before + 2);
  }
}

TEST(Validator, FailuresToCheckAreNotRejectionsAndNotRemembered) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  FakeClock clock;
  auto v = newValidator(auth, clock);
  const std::string pat = auth.NewPAT();

  auth.Fail({{"op", "validate"}, {"status", 500}, {"raw", "boom"}});
  auto r = v.Validate(base::Background(), pat);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "validate personal access token: auth returned 500");
  EXPECT_FALSE(base::Is(r.error(), ErrRejected));

  auth.Fail({{"op", "validate"}, {"status", 200}, {"raw", "not json"}});
  r = v.Validate(base::Background(), pat);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("validate personal access token: decode: ")) << r.error().What();
  EXPECT_FALSE(base::Is(r.error(), ErrRejected));

  // Nothing was remembered: the next call asks and succeeds.
  EXPECT_TRUE(v.Validate(base::Background(), pat));
  // Three requests for three calls: the 500, the undecodable reply and the success. Had either
  // failure been stored, the count would be lower.
  EXPECT_EQ(auth.CountRequests(kValidatePath), 3u);

  // A service nobody listens on.
  Validator gone("http://127.0.0.1:1", "t", "murvo_cloud", httpclient::Client({.Timeout = 2s}), clock.fn());
  // This validator has its own empty cache, so the acceptance stored by the other one cannot
  // answer here. Only the start of the message is compared, as the rest comes from the transport.
  r = gone.Validate(base::Background(), pat);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("validate personal access token: ")) << r.error().What();
  EXPECT_FALSE(base::Is(r.error(), ErrRejected));
}

TEST(Validator, FullCacheDropsExpiredEntriesFirst) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  FakeClock clock;
  auto v = newValidator(auth, clock);
  const std::string prefix(quibraauth::kTokenPrefix);
  // Stores 1023 different rejections, one below the mark, all expiring at 30 seconds on the test's
  // clock.
  for (size_t i = 0; i < Validator::kCacheSweepSize - 1; ++i) {
    ASSERT_FALSE(v.Validate(base::Background(), prefix + "old-" + std::to_string(i)));
  }
  clock.advance(20s);
  ASSERT_TRUE(v.Validate(base::Background(), auth.NewPAT()));  // fresh for 5 minutes
  // The size before this insert was 1023, so no sweep was due; the accepted token makes it 1024
  // and lasts until 320 seconds.
  EXPECT_EQ(v.CacheSize(), Validator::kCacheSweepSize);
  // While every entry is fresh the cache may grow past the mark.
  ASSERT_FALSE(v.Validate(base::Background(), prefix + "fresh"));
  EXPECT_EQ(v.CacheSize(), Validator::kCacheSweepSize + 1);
  // Once the old rejections have expired, the next remember sweeps them.
  clock.advance(15s);
  // At 35 seconds the size is 1025, so the sweep runs: the 1023 old rejections go, while "fresh",
  // valid until 50 seconds, and the accepted token stay. Adding "newest" gives 3.
  ASSERT_FALSE(v.Validate(base::Background(), prefix + "newest"));
  EXPECT_EQ(v.CacheSize(), 3u);  // the accepted token, "fresh" and "newest"
}
