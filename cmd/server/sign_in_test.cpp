#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "cmd/server/sign_in.hpp"
#include "pkg/base/result.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "tests/support/auth_standin.hpp"

using namespace murvo;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Records what RememberCloudToken stores; can be told to fail.
struct Store {
  // Held by shared pointer because the function handed to the middleware captures it and outlives
  // the call to fn; the test reads the same writes through its own Store.
  struct State {
    std::mutex mu;
    std::vector<std::tuple<std::string, std::string, std::string>> writes;  // org, user, token
    // Number of coming writes to refuse. It counts down, so 1 fails a single write and the next
    // one succeeds.
    int failNext = 0;
  };
  std::shared_ptr<State> st = std::make_shared<State>();
  middleware::CloudTokenStore fn() const {
    return [st = st](const base::Context&, const std::string& org, const std::string& user,
                     const std::string& token) -> base::Status {
      std::lock_guard g(st->mu);
      if (st->failNext > 0) {
        --st->failNext;
        return base::Fail(base::Error("database is locked"));
      }
      st->writes.emplace_back(org, user, token);
      return base::Ok();
    };
  }
  size_t count() const {
    std::lock_guard g(st->mu);
    return st->writes.size();
  }
};

struct WorkerApp {
  web::App app;
  WorkerApp(middleware::PATValidator v, const Store& store, logger::LoggerPtr log = nullptr) {
    // Order matters: the check must put the claims in place before the remembering step looks for
    // an organisation and user to store the token under.
    auto api = app.Group("/api/v1", {middleware::CloudAuthPATOnly(std::move(v), log),
                                     middleware::RememberCloudToken(store.fn())});
    // Echoes both ways of reading the caller's token, the request local and the context, so that
    // one comparison covers them along with the claims.
    api.Get("/me", [](web::Ctx& c) {
      const auto* claims = middleware::GetClaims(c);
      c.JSON(json{{"user_id", middleware::GetUserID(c)},
                  {"email", middleware::GetUserEmail(c)},
                  {"roles", middleware::GetUserRoles(c)},
                  {"org_id", middleware::GetActiveOrgID(c)},
                  {"org_role", claims->OrgRole},
                  {"org_slug", claims->OrgSlug},
                  {"sid", claims->SessionID},
                  {"cloud_token", c.LocalString("cloudToken")},
                  {"caller_token", middleware::CallerToken(c.Context())}});
    });
  }
  web::TestResponse get(const std::string& authorization, const std::string& target = "/api/v1/me") {
    web::TestRequest req{.Target = target};
    if (!authorization.empty()) req.Headers.push_back({"Authorization", authorization});
    return app.Test(req);
  }
};

std::shared_ptr<quibraauth::Validator> validatorFor(const std::string& baseURL) {
  return std::make_shared<quibraauth::Validator>(baseURL, testsupport::AuthStandin::kInternalToken, "murvo_cloud",
                                                 httpclient::Client({.Timeout = 3s}));
}

}  // namespace

TEST(CloudAuth, PersonalAccessTokensSignInAndJWTsDoNot) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  Store store;
  WorkerApp w(server::PATValidatorOf(validatorFor(auth.BaseURL())), store);
  const std::string pat = auth.NewPAT({{"user_id", "u-1"}, {"email", "ada@example.test"}, {"roles", {"admin"}},
                                       {"org_id", "o-1"}, {"org_role", "owner"}, {"org_slug", "acme"}});
  auto r = w.get("Bearer " + pat);
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(json::parse(r.Body), json({{"user_id", "u-1"},
                                       {"email", "ada@example.test"},
                                       {"roles", {"admin"}},
                                       {"org_id", "o-1"},
                                       {"org_role", "owner"},
                                       {"org_slug", "acme"},
                                       {"sid", ""},
                                       {"cloud_token", pat},
                                       {"caller_token", pat}}));

  struct Case {
    const char* name;
    std::string authorization, target;
    int status;
    json body;  // null: a pass
  };
  const json required = {{"error", "unauthorized"}, {"message", "A murvo_cloud personal access token is required"}};
  const json rejected = {{"error", "unauthorized"}, {"message", "Invalid or expired personal access token"}};
  // The query parameter counts when the header is absent or carries another scheme, and the case
  // of the scheme does not matter. A JWT in a bearer header gets the same answer as no token,
  // while an unknown token with the right prefix is looked up and rejected. The last case shows
  // that the group's guard also runs for a path without a route: 401 rather than 404.
  const Case cases[] = {
      {"a user JWT", "Bearer " + auth.Mint(), "/api/v1/me", 401, required},
      {"nothing", "", "/api/v1/me", 401, required},
      {"query parameter", "", "/api/v1/me?token=" + pat, 200, nullptr},
      {"other scheme lets the query count", "Basic abc", "/api/v1/me?token=" + pat, 200, nullptr},
      {"lower-case scheme", "bearer " + pat, "/api/v1/me", 200, nullptr},
      {"unknown token", "Bearer " + std::string(quibraauth::kTokenPrefix) + "nope", "/api/v1/me", 401, rejected},
      {"unrouted path still guarded", "", "/api/v1/settings", 401, required},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = w.get(c.authorization, c.target);
    EXPECT_EQ(res.Status, c.status) << res.Body;
    if (!c.body.is_null()) {
      EXPECT_EQ(json::parse(res.Body), c.body);
    }
  }
}

TEST(CloudAuth, UncheckableTokensAnswer503) {
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  auto writer = [lines, mu](std::string_view l) {
    std::lock_guard g(*mu);
    lines->emplace_back(l);
    return true;
  };
  auto log = *logger::NewWithWriters({.Level = "info", .Format = "json"}, writer, writer);
  Store store;
  // A failed connection is an error other than ErrRejected, so it has to surface as 503 and not as
  // a 401 that blames the token.
  WorkerApp w(server::PATValidatorOf(validatorFor("http://127.0.0.1:1")), store, log);
  const std::string pat = std::string(quibraauth::kTokenPrefix) + "secret-value";
  auto r = w.get("Bearer " + pat);
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(json::parse(r.Body),
            json({{"error", "unavailable"}, {"message", "Could not verify the personal access token"}}));
  // A token that could not be checked must not be stored.
  EXPECT_EQ(store.count(), 0u);
  // The log writer takes the same lock, so the lines are not read while one is being added.
  std::lock_guard g(*mu);
  ASSERT_FALSE(lines->empty());
  std::string all;
  for (auto& l : *lines) all += l;
  EXPECT_NE(all.find("personal access token check failed"), std::string::npos);
  EXPECT_EQ(all.find("secret-value"), std::string::npos);  // the token is never logged
}

TEST(CloudAuth, RememberStoresEachNewTokenOncePerOrganisationAndUser) {
  // A validator that answers from a table, so the test controls identities.
  std::map<std::string, middleware::Claims> known = {
      {"qb_pat_a1", {.UserID = "ann", .OrgID = "o1"}},  {"qb_pat_a2", {.UserID = "ann", .OrgID = "o1"}},
      {"qb_pat_b1", {.UserID = "bob", .OrgID = "o1"}},  {"qb_pat_a3", {.UserID = "ann", .OrgID = "o2"}},
      {"qb_pat_x", {.UserID = "", .OrgID = "o1"}},
  };
  // Captures the table by reference, so the entry added further down is found by later calls.
  middleware::PATValidator v = [&known](const base::Context&, std::string_view token)
      -> base::Result<middleware::Claims> {
    auto it = known.find(std::string(token));
    if (it == known.end()) return base::Fail(middleware::ErrPATRejected);
    return it->second;
  };
  Store store;
  WorkerApp w(v, store);
  auto call = [&](const char* token) { return w.get(std::string("Bearer ") + token).Status; };

  EXPECT_EQ(call("qb_pat_a1"), 200);
  EXPECT_EQ(call("qb_pat_a1"), 200);
  EXPECT_EQ(store.count(), 1u);  // the same token is stored once
  EXPECT_EQ(call("qb_pat_a2"), 200);
  EXPECT_EQ(store.count(), 2u);  // a changed token is stored again
  EXPECT_EQ(call("qb_pat_b1"), 200);
  // Ann's token for a second organisation is a new row, as is Bob's in the first one: two more
  // writes.
  EXPECT_EQ(call("qb_pat_a3"), 200);
  EXPECT_EQ(store.count(), 4u);  // one row per organisation and user
  EXPECT_EQ(call("qb_pat_x"), 200);
  EXPECT_EQ(store.count(), 4u);  // no user: nothing to key the row by
  EXPECT_EQ(call("qb_pat_unknown"), 401);
  EXPECT_EQ(store.count(), 4u);  // refused tokens never get this far

  // A failed store does not fail the request and is tried again next time.
  store.st->failNext = 1;
  known["qb_pat_a4"] = {.UserID = "ann", .OrgID = "o1"};
  // The failed write is not remembered as done: this call answers 200 with the count still at 4,
  // and the next one with the same token brings it to 5.
  EXPECT_EQ(call("qb_pat_a4"), 200);
  EXPECT_EQ(store.count(), 4u);
  EXPECT_EQ(call("qb_pat_a4"), 200);
  EXPECT_EQ(store.count(), 5u);
  EXPECT_EQ(std::get<2>(store.st->writes.back()), "qb_pat_a4");
}
