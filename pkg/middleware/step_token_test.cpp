/*
 * Runs the step token guard inside a small web app with one route, on a clock the tests set by
 * hand. Tokens come from mint or, where the claims or the method must differ, straight from the
 * signer. The cases pin the moment of expiry, the exact text of a token, the status and body of
 * each kind of refusal, and that tokens minted by the auth service do not pass.
 */
#include <gtest/gtest.h>

#include "pkg/base/base64.hpp"
#include "pkg/jwt/jwt.hpp"
#include "pkg/middleware/step_token.hpp"
#include "tests/support/auth_standin.hpp"

using namespace murvo;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct GatewayApp {
  std::shared_ptr<base::Time> now = std::make_shared<base::Time>(base::Time::Now());
  web::App app;
  GatewayApp() {
    // The lambda holds a copy of the pointer, not of the time, so a test that assigns to *g.now
    // moves the guard's clock for the next request.
    auto gw = app.Group("/api/v1/gw", {middleware::StepTokenAuth(kSecret, [n = now] { return *n; })});
    gw.Get("/mcp/servers", [](web::Ctx& c) {
      const auto* sc = middleware::GetStepClaims(c);
      // The body differs from the guard's own refusals, so a request that got through without
      // claims would show up as such.
      if (!sc) return c.Status(401).JSON(json{{"error", "no step"}});
      c.JSON(json{{"org_id", sc->OrgID}, {"run_id", sc->RunID}, {"step_run_id", sc->StepRunID}});
    });
  }
  web::TestResponse call(const std::string& authorization, const std::string& target = "/api/v1/gw/mcp/servers") {
    web::TestRequest req{.Target = target};
    // An empty string sends no header at all, which is how the tests reach the "missing
    // authorization header" answer.
    if (!authorization.empty()) req.Headers.push_back({"Authorization", authorization});
    return app.Test(req);
  }
};

// Dereferences the result unchecked, so the secret must be one the signer accepts; an empty one
// fails. Pass the app's clock as the time, or the guard may judge the token as expired.
std::string mint(const base::Time& at, std::chrono::nanoseconds ttl = 30min, const std::string& secret = kSecret) {
  return *middleware::GenerateStepTokenAt(secret, "org-1", "run-1", "sr-1", ttl, at);
}

}  // namespace

TEST(StepToken, LivesExactlyItsTimeToLive) {
  GatewayApp g;
  const std::string token = mint(*g.now);
  auto r = g.call("Bearer " + token);
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(json::parse(r.Body), json({{"org_id", "org-1"}, {"run_id", "run-1"}, {"step_run_id", "sr-1"}}));

  // "exp" is cut to whole seconds, so the token ends at the start of that second.
  const int64_t exp = g.now->Add(30min).Unix();
  *g.now = base::Time::FromUnix(exp - 1, 999'999'999);
  // The last nanosecond before "exp" still passes, while the instant equal to "exp" is refused
  // below: the end is exclusive.
  EXPECT_EQ(g.call("Bearer " + token).Status, 200);
  *g.now = base::Time::FromUnix(exp);
  r = g.call("Bearer " + token);
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(json::parse(r.Body), json({{"error", "invalid step token"}}));
}

TEST(StepToken, TokenIsACompactHS256JWTOfTheStep) {
  const base::Time at = base::Time::FromUnix(1'800'000'000, 700'000'000);
  // The two times lie 0.7 s and 100 ns into the same second, so both tokens get "iat" 1800000000
  // and "exp" 1800000090.
  const std::string a = mint(at, 90s), b = mint(base::Time::FromUnix(1'800'000'000, 100), 90s);
  EXPECT_EQ(a, b);  // same claims within one whole second: the same token
  const size_t d1 = a.find('.'), d2 = a.rfind('.');
  EXPECT_EQ(*base::Base64URLDecode(a.substr(0, d1)), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(*base::Base64URLDecode(a.substr(d1 + 1, d2 - d1 - 1)),
            R"({"org_id":"org-1","run_id":"run-1","step_run_id":"sr-1","exp":1800000090,"iat":1800000000})");
  // A fractional time to live is cut after it is added.
  const std::string c = mint(at, 1500ms);
  // 1800000000.7 plus 1.5 is 1800000002.2, cut to 1800000002; cutting the minting time first would
  // give 1800000001. The position d1 from the first token still fits, since both have the same
  // header.
  EXPECT_NE(base::Base64URLDecode(c.substr(d1 + 1, c.rfind('.') - d1 - 1))->find(R"("exp":1800000002)"),
            std::string::npos);
  EXPECT_FALSE(middleware::GenerateStepToken("", "o", "r", "s", 30min));
}

TEST(StepToken, RefusalsKeepTheirOwnBodies) {
  GatewayApp g;
  const std::string good = mint(*g.now);
  // The claims part of a good token, reused below under a header that names no signing method, so
  // that only the header and the missing signature differ from a token that passes.
  const std::string body = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  // Carries just one id and an expiry a minute ahead, which shows that the guard does not insist
  // on the run and step ids or on "iat".
  auto hs = [&](const char* alg) {
    nlohmann::ordered_json claims = {{"org_id", "o"}, {"exp", g.now->Unix() + 60}};
    return *jwt::SignHMAC(alg, claims, kSecret);
  };
  struct Case {
    const char* name;
    std::string authorization;
    std::string target;
    int status;
    std::string error;  // "" for a pass
  };
  const std::string path = "/api/v1/gw/mcp/servers";
  const Case cases[] = {
      {"no header", "", path, 401, "missing authorization header"},
      {"query parameter only", "", path + "?token=" + good, 401, "missing authorization header"},
      {"basic scheme", "Basic " + good, path, 401, "invalid authorization format"},
      {"scheme alone", "Bearer", path, 401, "invalid authorization format"},
      {"lower-case scheme", "bearer " + good, path, 200, ""},
      {"other secret", "Bearer " + mint(*g.now, 30min, "another-secret"), path, 401, "invalid step token"},
      {"unsigned", "Bearer " + base::Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." + body + ".", path, 401,
       "invalid step token"},
      {"not a token", "Bearer x", path, 401, "invalid step token"},
      {"HS384", "Bearer " + hs("HS384"), path, 200, ""},
      {"HS512", "Bearer " + hs("HS512"), path, 200, ""},
      {"claim of the wrong type", "Bearer " + *jwt::SignHMAC("HS256", {{"org_id", 5}}, kSecret), path, 401,
       "invalid step token"},
      {"no expiry", "Bearer " + *jwt::SignHMAC("HS256", {{"org_id", "o"}, {"step_run_id", "sr"}}, kSecret), path, 401,
       "invalid step token"},
      {"expiry of the wrong type",
       "Bearer " + *jwt::SignHMAC("HS256", {{"org_id", "o"}, {"exp", std::to_string(g.now->Unix() + 60)}}, kSecret),
       path, 401, "invalid step token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = g.call(c.authorization, c.target);
    EXPECT_EQ(r.Status, c.status) << r.Body;
    // Rows that pass hold "" here, and for them only the status is compared.
    if (!c.error.empty()) {
      EXPECT_EQ(json::parse(r.Body), json({{"error", c.error}}));
    }
  }
}

// ES256 and RS256 are not among the methods the guard gives a key for. HS256 is, so that token has
// to fail at another check, and the body is the same for all three.
TEST(StepToken, UserTokensOfTheAuthServiceAreRefused) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  GatewayApp g;
  for (const char* alg : {"ES256", "RS256", "HS256"}) {
    SCOPED_TRACE(alg);
    auto r = g.call("Bearer " + auth.Mint({{"alg", alg}}));
    EXPECT_EQ(r.Status, 401);
    EXPECT_EQ(json::parse(r.Body), json({{"error", "invalid step token"}}));
  }
}
