#include "desktop/src/auth/auth.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/context.hpp"
#include "pkg/httpclient/httpclient.hpp"

namespace fenwy::auth {
namespace {

namespace fs = std::filesystem;
namespace http = murvo::httpclient;
using ::testing::HasSubstr;

TEST(SetCookie, TheRefreshCookieIsFoundByItsExactName) {
  using V = std::vector<std::string>;
  // The rows fix the matching rules: names are case-sensitive, an empty value counts as no token,
  // quotes stay part of the value, and a later pair in the same string is found. One value with
  // non-ASCII bytes makes the whole list yield nothing, even though a good refresh_token follows
  // it.
  struct Case {
    V values;
    std::optional<std::string> token;
  } cases[] = {
      {{"refresh_token=T; Path=/; HttpOnly"}, "T"},
      {{"refresh_token=; Max-Age=0"}, std::nullopt},
      {{"session=s; Path=/", "refresh_token=R"}, "R"},
      {{"session=\xc3\xa9", "refresh_token=R"}, std::nullopt},
      {{"Refresh_Token=R"}, std::nullopt},
      {{"a=b; refresh_token=\"q\"; Secure"}, "\"q\""},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(refresh_from_headers(c.values), c.token) << ::testing::PrintToString(c.values);
  // "x" has no "=" and is taken as a name, "=v" gives an empty name (hence the trailing ", "), and
  // the non-ASCII entry is left out.
  EXPECT_EQ(cookie_names({"session=s; Path=/", "x", "=v", "bad=\xc3\xa9"}), "session, x, ");
  EXPECT_EQ(cookie_names({}), "none");
}

TEST(ErrorMessage, NestedThenTopLevelThenFallback) {
  EXPECT_EQ(error_message(json{{"error", {{"message", "M"}}}}, "f"), "M");
  EXPECT_EQ(error_message(json{{"message", "M"}}, "f"), "M");
  // An "error" that is a plain string, or a reply that is not an object, carries no message, so
  // the fallback is used.
  EXPECT_EQ(error_message(json{{"error", "plain"}}, "sign-in failed"), "sign-in failed");
  EXPECT_EQ(error_message(json("x"), "f"), "f");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// A session of the auth stand-in with one person in two organisations, and
// a credential store of the test's own.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* root = std::getenv("MURVO_TEST_AUTH_URL");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // session.
    ASSERT_TRUE(root && *root) << "MURVO_TEST_AUTH_URL is not set (scripts/test starts the auth stand-in)";
    root_ = root;
    // The session must come first: its reply supplies the id for the control URLs below and the
    // base_url that becomes the pinned address.
    auto s = post(root_ + "/_sessions", json::object());
    base_ = s["base_url"];
    id_ = s["id"];
    post(root_ + "/_sessions/" + id_ + "/people",
         json{{"users", {{{"id", "u1"}, {"email", "ana@example.test"}, {"password", "pw"}}}},
              {"organizations", {{{"id", "o1"}, {"name", "One"}, {"members", {"u1"}}},
                                 {{"id", "o2"}, {"name", "Two"}, {"members", {"u1"}}}}}});
    // The process id separates test runs going on at the same time, and the counter separates
    // tests within one process.
    dir_ = fs::temp_directory_path() / ("fenwy-auth-" + std::to_string(::getpid()) + "-" + std::to_string(n_++));
    cfg_ = make_config(base_, dir_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  json post(const std::string& url, const json& body) {
    http::Client c;
    http::Request r{.Method = "POST", .URL = url, .Body = body.dump()};
    r.Header.Set("Content-Type", "application/json");
    auto resp = c.Do(murvo::base::Background(), r);
    EXPECT_TRUE(resp);
    // Parsing without exceptions turns a malformed body into a discarded value; a failed request
    // is reported above and gives null.
    return resp ? json::parse(resp->Body, nullptr, false) : json();
  }
  json requests() {
    http::Client c;
    auto resp = c.Do(murvo::base::Background(), http::Request{.URL = root_ + "/_sessions/" + id_ + "/requests"});
    return resp ? json::parse(resp->Body) : json::array();
  }
  void fail(const std::string& op, int status, json body) {
    post(root_ + "/_sessions/" + id_ + "/people-fail", json{{"op", op}, {"status", status}, {"body", body}});
  }
  // Opens the store anew on each call; a store that does not open and a token that cannot be read
  // both give nullopt.
  std::optional<std::string> stored() {
    auto s = cfg_.open_store();
    if (!s) return std::nullopt;
    auto v = s->Read();
    if (!v) return std::nullopt;
    return *v;
  }

  std::string root_, base_, id_;
  fs::path dir_;
  Config cfg_;
  static inline int n_ = 0;
};

TEST_F(SignIn, LoginKeepsTheTokenPrivatelyAndRefreshSendsItAsCookieAndInTheBody) {
  EXPECT_FALSE(auth_has_session(cfg_));
  auto bad = auth_login(cfg_, base_, "ana@example.test", "wrong");
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "Invalid username or password");

  // The extra slashes must not make the address differ from the pinned one.
  auto in = auth_login(cfg_, base_ + "//", "ana@example.test", "pw");
  ASSERT_TRUE(in.ok) << in.error;
  EXPECT_TRUE(in.value["data"]["accessToken"].is_string());
  auto first = stored();
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, ::testing::StartsWith("rt_"));
  EXPECT_TRUE(auth_has_session(cfg_));
  struct stat st{};
  for (auto& e : fs::directory_iterator(dir_)) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }

  auto r = auth_refresh(cfg_, base_);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value["data"]["accessToken"].is_string());
  // Read straight after the refresh, since only the last recorded request is looked at.
  json last = requests().back();
  EXPECT_EQ(last["path"], "/api/v1/auth/refresh");
  EXPECT_EQ(last["headers"]["cookie"], "refresh_token=" + *first);
  EXPECT_EQ(last["body"]["refreshToken"], *first);
  EXPECT_EQ(last["headers"]["user-agent"], kUserAgent);
  auto second = stored();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first) << "the renewed cookie replaced the old token";

  auto sw = auth_switch_org(cfg_, base_, in.value["data"]["accessToken"], "o2");
  ASSERT_TRUE(sw.ok) << sw.error;
  EXPECT_EQ(requests().back()["headers"]["authorization"], "Bearer " + in.value["data"]["accessToken"].get<std::string>());
  auto stranger = auth_switch_org(cfg_, base_, in.value["data"]["accessToken"], "o9");
  ASSERT_FALSE(stranger.ok);
  EXPECT_EQ(stranger.error, "Not a member of that organization");
}

TEST_F(SignIn, ARefusedRenewalClearsOnlyOn401Or403) {
  ASSERT_TRUE(auth_login(cfg_, base_, "ana@example.test", "pw").ok);
  auto token = stored();

  // A 500 does not say that the token is bad, so it stays, and the error names the status instead
  // of the service's "down". The 403 below passes "revoked" on and clears the store.
  fail("refresh", 500, json{{"error", {{"message", "down"}}}});
  auto kept = auth_refresh(cfg_, base_);
  ASSERT_FALSE(kept.ok);
  EXPECT_EQ(kept.error,
            "could not renew the session (500 Internal Server Error); the saved session was kept, so this may recover");
  EXPECT_EQ(stored(), token);

  fail("refresh", 403, json{{"error", {{"message", "revoked"}}}});
  auto gone = auth_refresh(cfg_, base_);
  ASSERT_FALSE(gone.ok);
  EXPECT_EQ(gone.error, "revoked");
  EXPECT_FALSE(stored());
  EXPECT_FALSE(auth_has_session(cfg_));

  size_t before = requests().size();
  auto none = auth_refresh(cfg_, base_);
  EXPECT_EQ(none.error, "no saved session");
  EXPECT_EQ(requests().size(), before) << "nothing is sent without a token";
}

TEST_F(SignIn, ALoginWithoutANewCookieFailsEvenWithAnOlderTokenStored) {
  // With a token already stored, merely finding one after the login proves nothing; the call has
  // to judge by the cookies of its own reply.
  ASSERT_TRUE(cfg_.open_store()->Write("older-token-of-someone"));
  fail("login", 200, json{{"success", true}, {"data", {{"accessToken", "a"}}}});
  auto r = auth_login(cfg_, base_, "ana@example.test", "pw");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "signed in, but the service returned no refresh cookie, so the session could not be kept (cookies received: "
            "none)");
  EXPECT_EQ(stored(), "older-token-of-someone");
}

TEST_F(SignIn, OnlyThePinnedAddressIsEverCalled) {
  ASSERT_TRUE(cfg_.open_store()->Write("tok"));
  size_t before = requests().size();
  // Another port, a longer path under the pinned address and another host are refused alike,
  // before a token or password leaves.
  for (const std::string& other : std::vector<std::string>{"http://127.0.0.1:9/", base_ + "/x", "https://auth.example.test"}) {
    auto r = auth_refresh(cfg_, other);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, "refusing to send the session to an unknown sign-in address");
    EXPECT_FALSE(auth_login(cfg_, other, "ana@example.test", "pw").ok);
  }
  EXPECT_EQ(requests().size(), before);
  EXPECT_EQ(stored(), "tok");
}

TEST_F(SignIn, LogoutClearsTheTokenEvenWhenTheServiceCannotBeReached) {
  // The address matches the pinned one, so the call passes that check and fails only on the
  // network.
  Config offline = make_config("http://127.0.0.1:9", dir_.string());
  ASSERT_TRUE(offline.open_store()->Write("tok"));
  auto r = auth_logout(offline, "http://127.0.0.1:9/");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  EXPECT_FALSE(auth_has_session(offline));

  ASSERT_TRUE(auth_login(cfg_, base_, "ana@example.test", "pw").ok);
  // Taken before the logout, which deletes it, to compare with the cookie that was sent.
  auto token = stored();
  EXPECT_TRUE(auth_logout(cfg_, base_).ok);
  EXPECT_EQ(requests().back()["headers"]["cookie"], "refresh_token=" + *token);
  EXPECT_FALSE(stored());
}

TEST_F(SignIn, AnUnusableCredentialStoreMeansNoSession) {
  // A plain file stands where the credential folder should be, so the store cannot be used. It
  // lies beside dir_, which is why TearDown does not remove it and the test must.
  std::ofstream(dir_.string() + "-file") << "x";
  Config broken = make_config(base_, dir_.string() + "-file");
  EXPECT_FALSE(auth_has_session(broken));
  auto r = auth_login(broken, base_, "ana@example.test", "pw");
  ASSERT_FALSE(r.ok);
  EXPECT_THAT(r.error, ::testing::StartsWith("credential store unavailable: "));
  fs::remove(dir_.string() + "-file");
}

}  // namespace
}  // namespace fenwy::auth
