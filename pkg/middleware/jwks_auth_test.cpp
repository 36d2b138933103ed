#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "pkg/base/base64.hpp"
#include "pkg/base/time.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/middleware/jwks_signin.hpp"
#include "pkg/web/inline.hpp"
#include "tests/support/auth_standin.hpp"

using namespace murvo;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kJWKSPath = "/.well-known/jwks.json";

struct FakeClock {
  std::shared_ptr<base::Time> now = std::make_shared<base::Time>(base::Time::Now());
  std::function<base::Time()> fn() const {
    return [n = now] { return *n; };
  }
  void advance(std::chrono::nanoseconds d) { *now = now->Add(d); }
};

// Keeps every log line, to check what is (and is not) written.
struct CapturedLog {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  logger::LoggerPtr logger() const {
    auto w = [l = lines, m = mu](std::string_view line) {
      std::lock_guard g(*m);
      l->emplace_back(line);
      return true;
    };
    return *logger::NewWithWriters({.Level = "debug", .Format = "json"}, w, w);
  }
  std::string all() const {
    std::lock_guard g(*mu);
    std::string s;
    for (auto& l : *lines) s += l + "\n";
    return s;
  }
};

// An app with the sign-in in front of a route that shows what it left behind.
struct SignedApp {
  web::App app;
  explicit SignedApp(middleware::JWKSConfig cfg) {
    auto api = app.Group("/api/v1", {middleware::JWKSAuth(std::move(cfg))});
    api.Get("/whoami", [](web::Ctx& c) {
      const auto* claims = middleware::GetClaims(c);
      c.JSON(json{{"user_id", middleware::GetUserID(c)},
                  {"email", middleware::GetUserEmail(c)},
                  {"roles", middleware::GetUserRoles(c)},
                  {"org_id", middleware::GetActiveOrgID(c)},
                  {"org_role", claims ? claims->OrgRole : ""},
                  {"org_slug", claims ? claims->OrgSlug : ""},
                  {"sid", claims ? claims->SessionID : ""},
                  {"caller_token", middleware::CallerToken(c.Context())}});
    });
  }
  web::TestResponse get(const std::string& token, const std::string& target = "/api/v1/whoami") {
    web::TestRequest req{.Target = target};
    if (!token.empty()) req.Headers.push_back({"Authorization", "Bearer " + token});
    return app.Test(req);
  }
  web::TestResponse getWithHeader(const std::string& header, const std::string& target = "/api/v1/whoami") {
    web::TestRequest req{.Target = target};
    req.Headers.push_back({"Authorization", header});
    return app.Test(req);
  }
};

middleware::JWKSConfig configFor(const testsupport::AuthStandin& auth, const FakeClock& clock,
                                 logger::LoggerPtr log = nullptr) {
  return {.JWKSURL = auth.JWKSURL(),
          .Issuer = testsupport::AuthStandin::kIssuer,
          .Logger = log ? log : logger::Discard(),
          .RefreshEvery = 5min,
          .Now = clock.fn()};
}

std::string messageOf(const web::TestResponse& r) { return json::parse(r.Body).value("message", ""); }

}  // namespace

TEST(JWKSAuth, StandinTokensSignInAndFillTheLocals) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  FakeClock clock;
  SignedApp s(configFor(auth, clock));
  for (const char* alg : {"ES256", "RS256"}) {
    SCOPED_TRACE(alg);
    const std::string token = auth.Mint({{"alg", alg},
                                         {"sub", "user-42"},
                                         {"email", "ada@example.test"},
                                         {"roles", {"admin", 7, "viewer"}},
                                         {"org_id", "org-9"},
                                         {"org_role", "owner"},
                                         {"org_slug", "acme"},
                                         {"sid", "sess-1"}});
    auto r = s.get(token);
    ASSERT_EQ(r.Status, 200) << r.Body;
    auto j = json::parse(r.Body);
    EXPECT_EQ(j["user_id"], "user-42");
    EXPECT_EQ(j["email"], "ada@example.test");
    EXPECT_EQ(j["roles"], json({"admin", "viewer"}));  // non-text members are skipped
    EXPECT_EQ(j["org_id"], "org-9");
    EXPECT_EQ(j["org_role"], "owner");
    EXPECT_EQ(j["org_slug"], "acme");
    EXPECT_EQ(j["sid"], "sess-1");
    EXPECT_EQ(j["caller_token"], token);
  }
  // A "roles" claim that is not an array gives no roles; missing claims give "".
  auto r = s.get(auth.Mint({{"roles", "admin"}, {"email", nullptr}}));
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(json::parse(r.Body)["roles"], json::array());
  EXPECT_EQ(json::parse(r.Body)["email"], "");
  // One fetch served all of them.
  EXPECT_EQ(auth.CountRequests(kJWKSPath), 1u);
}

TEST(JWKSAuth, AuthorizationHeaderForms) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  FakeClock clock;
  SignedApp s(configFor(auth, clock));
  const std::string token = auth.Mint();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target;
    int status;
    std::string message;
  };
  const std::string path = "/api/v1/whoami";
  const Case cases[] = {
      {"no header", {}, path, 401, "Missing authorization header"},
      {"lower-case scheme", {{"Authorization", "bearer " + token}}, path, 200, ""},
      {"other scheme", {{"Authorization", "Token " + token}}, path, 401, "Invalid authorization header format"},
      {"scheme alone", {{"Authorization", "Bearer"}}, path, 401, "Invalid authorization header format"},
      {"empty token", {{"Authorization", "Bearer "}}, path, 401, "Missing token"},
      {"query parameter", {}, path + "?token=" + token, 200, ""},
      {"header wins over query", {{"Authorization", "Token x"}}, path + "?token=" + token, 401,
       "Invalid authorization header format"},
      {"garbage token", {{"Authorization", "Bearer abc.def"}}, path, 401, "Invalid or expired token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.app.Test({.Target = c.target, .Headers = c.headers});
    EXPECT_EQ(r.Status, c.status) << r.Body;
    if (c.status == 401) {
      EXPECT_EQ(json::parse(r.Body), json({{"error", "unauthorized"}, {"message", c.message}}));
    }
  }
  // The sign-in covers every path of the group, routed or not.
  EXPECT_EQ(s.app.Test({.Target = "/api/v1/nowhere"}).Status, 401);
}

TEST(JWKSAuth, RefusesForgedExpiredAndForeignTokens) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  FakeClock clock;
  CapturedLog log;
  SignedApp s(configFor(auth, clock, log.logger()));
  const int64_t now = clock.now->Unix();
  struct Case {
    const char* name;
    json mint;
    std::string message;
  };
  const Case cases[] = {
      {"HS256 with the public key as secret", {{"alg", "HS256"}}, "Invalid or expired token"},
      {"alg none", {{"alg", "none"}}, "Invalid or expired token"},
      {"expired", {{"exp", now - 1}}, "Invalid or expired token"},
      {"expires this second", {{"exp", now}}, "Invalid or expired token"},
      {"not yet valid", {{"nbf", now + 60}}, "Invalid or expired token"},
      {"no expiry", {{"exp", nullptr}}, "Invalid or expired token"},
      {"no subject", {{"sub", nullptr}}, "Invalid or expired token"},
      {"empty subject", {{"sub", ""}}, "Invalid or expired token"},
      {"subject not text", {{"claims", {{"sub", 7}}}}, "Invalid or expired token"},
      {"unknown kid", {{"kid", "no-such-kid"}}, "Invalid or expired token"},
      {"no kid", {{"omit_kid", true}}, "Invalid or expired token"},
      {"wrong issuer", {{"iss", "https://elsewhere.test"}}, "Invalid token issuer"},
      {"no issuer", {{"iss", nullptr}}, "Invalid token issuer"},
      {"issuer not text", {{"claims", {{"iss", 5}}}}, "Invalid token issuer"},
  };
  std::vector<std::string> tokens;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tokens.push_back(auth.Mint(c.mint));
    auto r = s.get(tokens.back());
    EXPECT_EQ(r.Status, 401) << r.Body;
    EXPECT_EQ(messageOf(r), c.message);
  }
  // Refusals are logged with the reason and the key-set address, never the token.
  const std::string text = log.all();
  EXPECT_NE(text.find("token validation failed"), std::string::npos);
  EXPECT_NE(text.find("unexpected signing method: HS256"), std::string::npos);
  EXPECT_NE(text.find("token missing kid header"), std::string::npos);
  EXPECT_NE(text.find("token has no expiry"), std::string::npos);
  EXPECT_NE(text.find("token names no subject"), std::string::npos);
  EXPECT_NE(text.find(auth.JWKSURL()), std::string::npos);
  for (const auto& t : tokens) EXPECT_EQ(text.find(t), std::string::npos);

  // Without a configured issuer any "iss" passes.
  auto open = configFor(auth, clock);
  open.Issuer = "";
  SignedApp anyIssuer(std::move(open));
  EXPECT_EQ(anyIssuer.get(auth.Mint({{"iss", "https://elsewhere.test"}})).Status, 200);
  EXPECT_EQ(anyIssuer.get(auth.Mint({{"iss", nullptr}})).Status, 200);
}

TEST(JWKSAuth, UnknownKidRefetchesOnlyAfterHalfTheTimeToLive) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  FakeClock clock;
  SignedApp s(configFor(auth, clock));
  ASSERT_EQ(s.get(auth.Mint()).Status, 200);
  EXPECT_EQ(auth.CountRequests(kJWKSPath), 1u);

  // New keys at the service; tokens signed with them carry an unknown kid.
  auth.Rotate(false);
  const std::string fresh = auth.Mint();
  clock.advance(150s - 1s);
  EXPECT_EQ(s.get(fresh).Status, 401);
  EXPECT_EQ(s.get(fresh).Status, 401);
  EXPECT_EQ(auth.CountRequests(kJWKSPath), 1u);  // the set was loaded too recently
  clock.advance(1s);                             // 2.5 minutes: the refresh may run
  EXPECT_EQ(s.get(fresh).Status, 200);
  EXPECT_EQ(auth.CountRequests(kJWKSPath), 2u);
  EXPECT_EQ(s.get(fresh).Status, 200);
  EXPECT_EQ(auth.CountRequests(kJWKSPath), 2u);
}

TEST(JWKSAuth, RetiredKeysAndAnUnreachableKeySet) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  FakeClock clock;
  SignedApp s(configFor(auth, clock));
  const std::string old = auth.Mint({{"ttl_seconds", 3600}});
  ASSERT_EQ(s.get(old).Status, 200);

  // The service stops answering: cached keys pass while the set is younger
  // than the time to live...
  auth.Fail({{"op", "jwks"}, {"status", 503}, {"times", 2}});
  clock.advance(5min - 1s);
  EXPECT_EQ(s.get(old).Status, 200);
  EXPECT_EQ(auth.CountRequests(kJWKSPath), 1u);
  // ...then the set is fetched again and, while that fails, every token is
  // refused. The failure is remembered for half the time to live: lookups in
  // that time are refused without a fetch of their own.
  clock.advance(1s);
  EXPECT_EQ(s.get(old).Status, 401);
  EXPECT_EQ(s.get(old).Status, 401);
  EXPECT_EQ(auth.CountRequests(kJWKSPath), 2u);
  clock.advance(150s);
  EXPECT_EQ(s.get(old).Status, 401);
  EXPECT_EQ(auth.CountRequests(kJWKSPath), 3u);

  // Back, with new keys only: the old kid is refused after the refresh, new tokens pass.
  auth.Rotate(true);
  clock.advance(150s);
  EXPECT_EQ(messageOf(s.get(old)), "Invalid or expired token");
  EXPECT_EQ(auth.CountRequests(kJWKSPath), 4u);
  EXPECT_EQ(s.get(auth.Mint()).Status, 200);
  EXPECT_EQ(auth.CountRequests(kJWKSPath), 4u);
}

// A token that passed once is not verified again, yet answers as if it were:
// refused from its "exp" on, and refused once its key has left the key set,
// even when another token's unknown key brought the new set in early.
TEST(JWKSAuth, AVerifiedTokenPassesAgainOnlyWhileItsExpiryAndItsKeyHold) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  FakeClock clock;
  SignedApp s(configFor(auth, clock));
  const int64_t now = clock.now->Unix();
  const std::string brief = auth.Mint({{"exp", now + 60}, {"sub", "brief"}});
  const std::string kept = auth.Mint({{"exp", now + 3600}, {"sub", "kept"}});
  ASSERT_EQ(s.get(brief).Status, 200);
  ASSERT_EQ(s.get(kept).Status, 200);

  clock.advance(59s);
  auto again = s.get(brief);
  ASSERT_EQ(again.Status, 200) << again.Body;
  EXPECT_EQ(json::parse(again.Body)["user_id"], "brief");
  clock.advance(1s);  // "exp" is reached: refused, and again on every later try
  for (int i = 0; i < 2; i++) {
    auto r = s.get(brief);
    EXPECT_EQ(r.Status, 401) << r.Body;
    EXPECT_EQ(messageOf(r), "Invalid or expired token");
  }
  EXPECT_EQ(json::parse(s.get(kept).Body)["user_id"], "kept");

  // The service drops the key of both tokens. A token of the new key makes
  // the sign-in load the new set before the old one's time is up.
  auth.Rotate(true);
  const std::string fresh = auth.Mint({{"sub", "fresh"}});
  clock.advance(150s - 60s);
  ASSERT_EQ(s.get(fresh).Status, 200);
  EXPECT_EQ(auth.CountRequests(kJWKSPath), 2u);
  for (int i = 0; i < 2; i++) {
    auto r = s.get(kept);
    EXPECT_EQ(r.Status, 401) << r.Body;
    EXPECT_EQ(messageOf(r), "Invalid or expired token");
  }
  EXPECT_EQ(json::parse(s.get(fresh).Body)["user_id"], "fresh");

  // A key that stays in the new set keeps its tokens passing.
  auth.Rotate(false);
  const std::string newest = auth.Mint({{"sub", "newest"}});
  clock.advance(150s);
  ASSERT_EQ(s.get(newest).Status, 200);
  EXPECT_EQ(auth.CountRequests(kJWKSPath), 3u);
  EXPECT_EQ(json::parse(s.get(fresh).Body)["user_id"], "fresh");
}

// What a thread keeps of verified tokens is its own and each sign-in's own:
// many callers on one thread each get their own claims, another sign-in on
// the same thread judges the same token by its own rules, and callers on
// several threads at once get their own claims too.
TEST(JWKSAuth, VerifiedTokensKeptPerThreadAnswerOnlyTheirOwnCallerAndSignIn) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  FakeClock clock;
  SignedApp s(configFor(auth, clock));
  std::vector<std::string> tokens;
  for (int i = 0; i < 40; i++) tokens.push_back(auth.Mint({{"sub", "user-" + std::to_string(i)}}));
  for (int pass = 0; pass < 3; pass++) {
    for (size_t i = 0; i < tokens.size(); i++) {
      auto r = s.get(tokens[i]);
      ASSERT_EQ(r.Status, 200) << r.Body;
      ASSERT_EQ(json::parse(r.Body)["user_id"], "user-" + std::to_string(i)) << "pass " << pass;
    }
  }

  // The same token, passed (and kept) by the first sign-in on this thread,
  // then shown to sign-ins that must refuse it.
  struct Case {
    const char* name;
    std::string issuer;
    std::chrono::nanoseconds later;
  };
  const Case cases[] = {{"another issuer", "https://someone-else.test", 0s},
                        {"its own clock past the expiry", testsupport::AuthStandin::kIssuer, 2h}};
  const std::string token = auth.Mint({{"sub", "kept"}, {"exp", clock.now->Unix() + 3600}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(s.get(token).Status, 200);
    ASSERT_EQ(s.get(token).Status, 200);
    FakeClock other;
    other.advance(c.later);
    auto cfg = configFor(auth, other);
    cfg.Issuer = c.issuer;
    SignedApp strict(std::move(cfg));
    for (int i = 0; i < 2; i++) EXPECT_EQ(strict.get(token).Status, 401);
    EXPECT_EQ(json::parse(s.get(token).Body)["user_id"], "kept");
  }

  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; t++) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 100; i++) {
        const size_t k = static_cast<size_t>(t * 7 + i) % tokens.size();
        auto r = s.get(tokens[k]);
        if (r.Status != 200 || json::parse(r.Body)["user_id"] != "user-" + std::to_string(k)) wrong++;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong, 0);
}

// The sign-in of a path that runs on the I/O thread when its token passes
// from the cache, served over the network with a single worker: a cached
// token is answered while that worker is held, and a token the cache can no
// longer pass (past its "exp", or its key gone from the set) never runs
// there: it waits for the worker and is refused as before.
TEST(JWKSAuth, TheInlineCheckPassesOnlyWhatTheCacheWouldAndRefusesAsBefore) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  FakeClock clock;
  web::App app({.IOThreads = 1, .Workers = 1, .MaxWorkers = 1});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  app.Get("/hold", [&](web::Ctx& c) {
    holding = true;
    released.wait();
    c.SendStatus(200);
  });
  auto signIn = middleware::NewJWKSSignIn(configFor(auth, clock));
  web::InlineWhen(app, "/api/v1/whoami", signIn.FromCache);
  auto api = app.Group("/api/v1", {std::move(signIn.Handler)});
  api.Get("/whoami", [](web::Ctx& c) {
    c.JSON(json{{"user_id", middleware::GetUserID(c)}, {"caller_token", middleware::CallerToken(c.Context())}});
  });
  auto ln = web::Listen("127.0.0.1", "0");
  ASSERT_TRUE(ln);
  const std::string base = "http://127.0.0.1:" + std::to_string(ln->Port());
  std::thread serving([&app, l = std::move(*ln)]() mutable { (void)app.Serve(std::move(l)); });
  struct Stop {
    web::App& app;
    std::thread& t;
    std::promise<void>& release;
    bool released = false;
    ~Stop() {
      if (!released) release.set_value();
      (void)app.Shutdown();
      t.join();
    }
  } stop{app, serving, release};
  httpclient::Client http({.Timeout = 10s});
  auto get = [&](const std::string& token) {
    httpclient::Request req{.URL = base + "/api/v1/whoami"};
    req.SetBearer(token);
    return http.Do(base::Background(), req);
  };

  const int64_t now = clock.now->Unix();
  const std::string brief = auth.Mint({{"exp", now + 60}, {"sub", "brief"}});
  const std::string kept = auth.Mint({{"exp", now + 3600}, {"sub", "kept"}});
  for (const auto& t : {brief, kept}) ASSERT_EQ(get(t)->Status, 200);  // verified on the worker, now cached

  auto held = std::async(std::launch::async, [&] { return http.Do(base::Background(), {.URL = base + "/hold"}); });
  for (int i = 0; i < 500 && !holding; i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(holding);
  for (const auto& [token, who] : {std::pair{brief, "brief"}, std::pair{kept, "kept"}}) {
    auto r = get(token);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Status, 200) << r->Body;
    EXPECT_EQ(json::parse(r->Body)["user_id"], who);
    EXPECT_EQ(json::parse(r->Body)["caller_token"], token);
  }

  // "exp" is reached: no longer passed inline; it waits for the worker and is refused there.
  clock.advance(60s);
  auto late = std::async(std::launch::async, [&] { return get(brief); });
  EXPECT_EQ(late.wait_for(300ms), std::future_status::timeout);
  release.set_value();
  stop.released = true;
  ASSERT_EQ(held.get()->Status, 200);
  auto refused = late.get();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, 401);
  EXPECT_EQ(json::parse(refused->Body)["message"], "Invalid or expired token");

  // The key of the kept token leaves the set (a token of the new key makes
  // the sign-in load it): the kept token is refused, inline check or not.
  auth.Rotate(true);
  clock.advance(150s - 60s);
  ASSERT_EQ(get(auth.Mint({{"sub", "fresh"}}))->Status, 200);
  for (int i = 0; i < 2; i++) {
    auto r = get(kept);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 401) << r->Body;
  }
}

namespace {

// A key-set address that takes connections and never answers on them.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0) std::abort();
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard g(mu_);
        held_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    thread_.request_stop();
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/.well-known/jwks.json"; }
  size_t Accepted() {
    std::lock_guard g(mu_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> held_;
  std::jthread thread_;
};

// A token that names a key id; its signature is never reached while the key
// set cannot be loaded.
std::string unsignedToken(const std::string& kid) {
  auto seg = [](const json& j) { return base::Base64URLEncode(j.dump()); };
  return seg({{"alg", "ES256"}, {"typ", "JWT"}, {"kid", kid}}) + "." +
         seg({{"sub", "u"}, {"exp", base::Time::Now().Unix() + 600}}) + "." + base::Base64URLEncode("sig");
}

}  // namespace

TEST(JWKSAuth, AnUnansweringKeySetCostsEachRequestOneFetchAtMost) {
  SilentServer silent;
  FakeClock clock;
  constexpr auto kTimeout = 1s;
  middleware::JWKSConfig cfg{.JWKSURL = silent.URL(), .RefreshEvery = 5min, .FetchTimeout = kTimeout,
                             .Now = clock.fn()};
  SignedApp s(std::move(cfg));

  // Concurrent requests share the one fetch that is under way.
  constexpr int kRequests = 4;
  std::vector<std::chrono::steady_clock::duration> took(kRequests);
  std::vector<int> status(kRequests);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kRequests; i++) {
      callers.emplace_back([&, i] {
        auto start = std::chrono::steady_clock::now();
        status[i] = s.get(unsignedToken("k" + std::to_string(i))).Status;
        took[i] = std::chrono::steady_clock::now() - start;
      });
    }
  }
  for (int i = 0; i < kRequests; i++) {
    EXPECT_EQ(status[i], 401);
    EXPECT_LT(took[i], kTimeout + 700ms) << "request " << i << " took "
                                         << std::chrono::duration<double>(took[i]).count() << " s";
  }
  EXPECT_EQ(silent.Accepted(), 1u);

  // The failure is remembered: later requests are refused at once, without a fetch.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.get(unsignedToken("k")).Status, 401);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(silent.Accepted(), 1u);
  // Half the time to live later, one request tries again.
  clock.advance(150s);
  EXPECT_EQ(s.get(unsignedToken("k")).Status, 401);
  EXPECT_EQ(silent.Accepted(), 2u);
}

TEST(JWKSAuth, RepeatedRefusalsAreLoggedCutAndCounted) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  FakeClock clock;
  CapturedLog log;
  SignedApp s(configFor(auth, clock, log.logger()));
  const std::string hugeKid(40000, 'k');
  const std::string forged = auth.Mint({{"kid", hugeKid}});
  for (int i = 0; i < 50; i++) ASSERT_EQ(s.get(forged).Status, 401);
  // Another refusal is logged on its own.
  ASSERT_EQ(s.get(auth.Mint({{"alg", "none"}})).Status, 401);

  auto refusals = [&] {
    std::vector<json> out;
    std::lock_guard g(*log.mu);
    for (const auto& l : *log.lines) {
      auto j = json::parse(l);
      if (j["msg"] == "token validation failed") out.push_back(j);
    }
    return out;
  };
  auto seen = refusals();
  ASSERT_EQ(seen.size(), 2u);
  for (auto j : seen) {
    // An error line carries the logger's stack trace; the refusal's own
    // fields stay short.
    EXPECT_EQ(j["level"], "error");
    j.erase("stacktrace");
    EXPECT_LT(j.dump().size(), 1200u);
  }
  EXPECT_NE(seen[0]["error"].get<std::string>().find("kkkk"), std::string::npos);

  // A second later the same refusal is written again with the count of those left out.
  clock.advance(1s);
  ASSERT_EQ(s.get(forged).Status, 401);
  seen = refusals();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.back()["repeated"], 49);
  EXPECT_EQ(seen.back()["error"], seen[0]["error"]);
}

TEST(JWKSAuth, KeysOfOtherUsesOrCurvesAreSkipped) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  FakeClock clock;
  CapturedLog log;
  SignedApp s(configFor(auth, clock, log.logger()));
  // Serve a doctored copy of the real set.
  auto keys = auth.Keys();
  const std::string ecKid = keys["current"]["EC"], rsaKid = keys["current"]["RSA"];
  ASSERT_EQ(s.get(auth.Mint()).Status, 200);
  // The published document, as the stand-in serves it.
  httpclient::Client http;
  auto doc = json::parse(http.Do(base::Background(), {.URL = auth.JWKSURL()})->Body);
  json doctored = json::array();
  for (auto k : doc["keys"]) {
    if (k["kid"] == ecKid) {
      k["use"] = "enc";  // not a signing key: not loaded
    } else if (k["kid"] == rsaKid) {
      doctored.push_back({{"kty", "EC"}, {"crv", "P-384"}, {"kid", "p384"}, {"x", "AA"}, {"y", "AA"}});
      json wide = {{"kty", "EC"}, {"kid", "wide"}, {"x", base::Base64URLEncode(std::string(33, '\x01'))},
                   {"y", base::Base64URLEncode(std::string(32, '\x01'))}};
      doctored.push_back(wide);
    }
    doctored.push_back(k);
  }
  auth.Fail({{"op", "jwks"}, {"status", 200}, {"body", {{"keys", doctored}, {"other", 1}}}});
  clock.advance(5min);
  EXPECT_EQ(s.get(auth.Mint({{"alg", "RS256"}})).Status, 200);
  EXPECT_EQ(s.get(auth.Mint({{"alg", "ES256"}})).Status, 401);  // its key is "enc" now
  const std::string text = log.all();
  EXPECT_NE(text.find("failed to parse JWK"), std::string::npos);
  EXPECT_NE(text.find("unsupported curve P-384"), std::string::npos);
  EXPECT_NE(text.find("invalid P-256 coordinate length"), std::string::npos);
  EXPECT_NE(text.find("\"keys_loaded\":1"), std::string::npos) << text;
}

TEST(JWKSAuth, NoKeySetAddressRefusesEveryToken) {
  MURVO_REQUIRE_AUTH_STANDIN(auth);
  FakeClock clock;
  auto cfg = configFor(auth, clock);
  cfg.JWKSURL = "";
  SignedApp s(std::move(cfg));
  EXPECT_EQ(messageOf(s.get(auth.Mint())), "Invalid or expired token");
}

TEST(JWKSAuth, HelpersWithoutSignIn) {
  web::App app;
  app.Get("/x", [](web::Ctx& c) {
    c.JSON(json{{"org", middleware::GetActiveOrgID(c)},
                {"user", middleware::GetUserID(c)},
                {"claims", middleware::GetClaims(c) != nullptr},
                {"token", middleware::CallerToken(c.Context())}});
  });
  EXPECT_EQ(json::parse(app.Test({.Target = "/x"}).Body),
            json({{"org", ""}, {"user", ""}, {"claims", false}, {"token", ""}}));
}
