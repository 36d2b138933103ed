#include <gtest/gtest.h>

#include <thread>

#include "pkg/base/text.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "internal/handlers/session.hpp"
#include "tests/support/auth_standin.hpp"

using namespace murvo;
using nlohmann::json;

namespace {

// The user group as the server builds it, with a stand-in sign-in that
// accepts "Bearer good-<user>" headers or a "token" query parameter.
struct SessionApp {
  std::shared_ptr<middleware::UserSession> session = middleware::NewUserSession();
  handlers::SessionHandler handler{session, nullptr};
  web::App app;
  SessionApp() {
    auto signIn = [](web::Ctx& c) {
      std::string auth = c.Get("Authorization");
      std::string user;
      if (auto p = auth.find("good-"); p != std::string::npos) user = std::string(base::TrimSpace(auth.substr(p + 5)));
      if (user.empty() && c.Query("token").starts_with("good-")) user = c.Query("token").substr(5);
      if (user.empty()) return c.Status(401).JSON(json{{"error", "unauthorized"}});
      c.Locals("userID", user);
      c.Next();
    };
    auto api = app.Group("/api/v1", {signIn, middleware::CaptureVerifiedRequest(session)});
    handler.RegisterRoutes(api);
    api.Get("/tasks", [](web::Ctx& c) { c.JSON(json::array()); });
  }
  web::TestResponse call(const std::string& method, const std::string& target, const std::string& authorization) {
    web::TestRequest req{.Method = method, .Target = target};
    if (!authorization.empty()) req.Headers.push_back({"Authorization", authorization});
    return app.Test(req);
  }
};

}  // namespace

TEST(UserSession, LatestVerifiedRequestWins) {
  SessionApp s;
  EXPECT_EQ(s.session->Token(), "");
  EXPECT_EQ(middleware::SessionToken(nullptr), "");
  EXPECT_EQ(s.call("GET", "/api/v1/tasks", "Bearer bad").Status, 401);
  EXPECT_EQ(s.session->Token(), "");
  EXPECT_EQ(s.call("GET", "/api/v1/tasks", "Bearer good-ann").Status, 200);
  EXPECT_EQ(s.session->Token(), "good-ann");
  EXPECT_EQ(s.call("GET", "/api/v1/tasks", "Bearer good-bob").Status, 200);
  EXPECT_EQ(s.session->Token(), "good-bob");  // one session per process
  // Signed in through the query parameter: no header, nothing changes.
  EXPECT_EQ(s.call("GET", "/api/v1/tasks?token=good-ann", "").Status, 200);
  EXPECT_EQ(s.session->Token(), "good-bob");
  // Scheme in any case, blanks trimmed.
  EXPECT_EQ(s.call("GET", "/api/v1/tasks", "bEaReR   good-cy  ").Status, 200);
  EXPECT_EQ(s.session->Token(), "good-cy");
}

// The latest token wins whichever thread kept it and whichever thread kept
// the one before; a token kept by one session says nothing about another.
TEST(UserSession, LatestTokenWinsAcrossThreadsAndSessions) {
  auto a = middleware::NewUserSession();
  auto b = middleware::NewUserSession();
  auto on = [](auto fn) { std::thread(fn).join(); };
  a->set("ann");
  a->set("ann");
  on([&] { a->set("bob"); });
  EXPECT_EQ(a->Token(), "bob");
  a->set("ann");  // this thread kept "ann" before: it must not take that as still kept
  EXPECT_EQ(a->Token(), "ann");
  on([&] {
    a->set("bob");
    a->set("cy");
  });
  on([&] { a->set("bob"); });
  EXPECT_EQ(a->Token(), "bob");
  b->set("ann");  // this thread's "ann" was a's
  EXPECT_EQ(b->Token(), "ann");
  EXPECT_EQ(a->Token(), "bob");

  // Many threads keeping two tokens in turn, this thread having kept one of
  // them before: whichever is kept at the end, setting each again keeps it.
  a->set("ann");
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; i++) a->set((t + i) % 2 ? "ann" : "bob");
    });
  }
  for (auto& t : ts) t.join();
  const std::string end = a->Token();
  EXPECT_TRUE(end == "ann" || end == "bob") << end;
  for (const char* next : {"ann", "bob", "ann"}) {
    a->set(next);
    EXPECT_EQ(a->Token(), next);
  }
}

TEST(UserSession, SessionTokenRoute) {
  SessionApp s;
  auto r = s.call("POST", "/api/v1/session/token", "Bearer good-ann");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(json::parse(r.Body), json({{"stored", true}, {"user_id", "ann"}}));
  EXPECT_EQ(s.session->Token(), "good-ann");

  r = s.call("POST", "/api/v1/session/token?token=good-bob", "");
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(json::parse(r.Body), json({{"error", "no bearer token on the request"}}));
  EXPECT_EQ(s.session->Token(), "good-ann");
}

TEST(UserSession, BehindTheRealSignIn) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  auto session = middleware::NewUserSession();
  handlers::SessionHandler handler(session, nullptr);
  web::App app;
  auto api = app.Group("/api/v1", {middleware::JWKSAuth({.JWKSURL = auth.JWKSURL(),
                                                         .Issuer = testsupport::AuthStandin::kIssuer}),
                                   middleware::CaptureVerifiedRequest(session)});
  handler.RegisterRoutes(api);
  const std::string ann = auth.Mint({{"sub", "ann"}});
  auto r = app.Test({.Method = "POST", .Target = "/api/v1/session/token", .Headers = {{"Authorization", "Bearer " + ann}}});
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(json::parse(r.Body)["user_id"], "ann");
  EXPECT_EQ(session->Token(), ann);
  // A refused token never reaches the session.
  app.Test({.Target = "/api/v1/x", .Headers = {{"Authorization", "Bearer " + auth.Mint({{"alg", "none"}})}}});
  EXPECT_EQ(session->Token(), ann);
}
