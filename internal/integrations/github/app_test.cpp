/*
 * Runs App and Broker against a simulated GitHub, whose request log and "/state" answer let the
 * tests count calls and look at the tokens it issued. newSession gives that server the public half
 * of an RSA key pair and newApp loads the private half, so signatures are really checked. Tests
 * that talk to it open their own session, because the assertions depend on exact counts. The
 * openssl command must be installed, and one test also needs the system Python with PyJWT.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/integrations/github/github.hpp"
#include "pkg/base/context.hpp"
#include "tests/standins/standins.hpp"

using namespace murvo;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Returns what the command prints on standard output. The exit status is dropped, so a failed
// command shows only through missing or unexpected output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One RSA key pair for the whole test program, made with openssl.
struct Keys {
  fs::path dir, priv, pub, pkcs1;
  // The process id in the directory name keeps test programs running side by side apart. genpkey
  // writes the private key as PKCS #8, and the last command writes the same key again as PKCS #1,
  // so both encodings can be loaded.
  Keys() {
    dir = fs::temp_directory_path() / ("gh-app-test-" + std::to_string(getpid()));
    fs::create_directories(dir);
    priv = dir / "app.pem";
    pub = dir / "app.pub";
    pkcs1 = dir / "app-rsa.pem";
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + priv.string() + " 2>/dev/null");
    run("openssl pkey -in " + priv.string() + " -pubout -out " + pub.string() + " 2>/dev/null");
    run("openssl rsa -in " + priv.string() + " -traditional -out " + pkcs1.string() + " 2>/dev/null");
  }
  ~Keys() { fs::remove_all(dir); }
};
// The keys are made on first use, since generating them is slow, and the directory goes away when
// the static object is destroyed at program exit.
Keys& keys() {
  static Keys k;
  return k;
}

constexpr const char* kClientID = "Iv1.testclient";

// Owners and repositories the tests rely on: Octo is installation 7 with three selected
// repositories, and other is installation 9 with all of its own. "nobody" and "Octo/Nope" are left
// out, so that lookups and mints for them fail.
json installations() {
  return json::array({
      {{"id", 7},
       {"account", {{"login", "Octo"}, {"type", "Organization"}}},
       {"repository_selection", "selected"},
       {"repos", {"Octo/Alpha", "Octo/Beta", "Octo/Gamma"}}},
      {{"id", 9},
       {"account", {{"login", "other"}, {"type", "User"}}},
       {"repository_selection", "all"},
       {"repos", {"other/tools"}}},
  });
}

// Fields in extra replace the defaults of the same name; passing another "public_key" gives a
// server that cannot verify the app's signatures.
standins::Session newSession(json extra = json::object()) {
  json opts = {{"public_key", slurp(keys().pub)}, {"client_id", kClientID}, {"installations", installations()}};
  opts.update(extra);
  return standins::GitHubApp().NewSession(opts);
}

// The slash added to the address makes each test that uses this helper depend on the constructor
// removing it.
std::shared_ptr<github::App> newApp(const standins::Session& s) {
  auto app = github::App::New({.ClientID = kClientID, .PrivateKeyPath = keys().priv.string(), .BaseURL = s.BaseURL() + "/"});
  EXPECT_TRUE(app.has_value()) << app.error().What();
  return *app;
}

// The path is matched by substring, so "/installation" would also match the mint path
// "/app/installations/7/access_tokens"; the method keeps the two apart.
int countRequests(const standins::Session& s, const std::string& method, const std::string& pathPart) {
  int n = 0;
  for (auto& r : s.Requests())
    if (r["method"] == method && r["path"].get<std::string>().find(pathPart) != std::string::npos) n++;
  return n;
}

// The tests index this list in the order of minting and read "body", "value", "expires_at" and
// "revoked" from its entries.
json tokensOf(const standins::Session& s) { return s.Control("/state")["tokens"]; }

}  // namespace

TEST(GitHubApp, NewAppSettingsAndKeyFiles) {
  // ExpandHome reads HOME, so the key for the "~/" case has to lie in the home directory itself
  // and not in the temporary one.
  auto homeKey = fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") / ("gh-app-test-key-" + std::to_string(getpid()) + ".pem");
  fs::copy_file(keys().pkcs1, homeKey, fs::copy_options::overwrite_existing);
  auto notKey = keys().dir / "not-a-key.pem";
  // This file opens and reads well but holds no private key, so it reaches the parse step and its
  // separate error prefix.
  std::ofstream(notKey) << "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  struct Case {
    std::string name, clientID, path, wantError;  // wantError empty: an App (or none)
    bool wantApp;
  };
  // An empty wantError with wantApp false stands for success with a null pointer, the outcome when
  // either setting is missing.
  std::vector<Case> cases = {
      {"key path without client id", "", keys().priv.string(), "", false},
      {"client id without key path", kClientID, "", "", false},
      {"PKCS #8 key", kClientID, keys().priv.string(), "", true},
      {"PKCS #1 key under ~/", kClientID, "~/" + homeKey.filename().string(), "", true},
      {"missing file", kClientID, (keys().dir / "absent.pem").string(), "read github app key: ", false},
      {"~ followed by a letter is read as is", kClientID, "~x/" + homeKey.filename().string(), "read github app key: ",
       false},
      {"a file without an RSA key", kClientID, notKey.string(), "parse github app key: ", false},
  };
  for (const auto& c : cases) {
    auto app = github::App::New({.ClientID = c.clientID, .PrivateKeyPath = c.path});
    if (!c.wantError.empty()) {
      ASSERT_FALSE(app.has_value()) << c.name;
      EXPECT_TRUE(app.error().What().starts_with(c.wantError)) << c.name << ": " << app.error().What();
      continue;
    }
    ASSERT_TRUE(app.has_value()) << c.name << ": " << app.error().What();
    EXPECT_EQ(*app != nullptr, c.wantApp) << c.name;
    if (*app) {
      // No address is configured in these cases, so the default must appear.
      EXPECT_EQ((*app)->BaseURL(), "https://api.github.com") << c.name;
    }
  }
  fs::remove(homeKey);
}

// Takes the app token as the server received it and has a separate JWT implementation verify it,
// so a mistake shared by the project's own signing and parsing code could not hide.
TEST(GitHubApp, AppTokenDecodesWithPyJWT) {
  auto s = newSession();
  auto app = newApp(s);
  EXPECT_EQ(app->BaseURL(), s.BaseURL()) << "one trailing / is removed";
  auto inst = app->Installation(base::Background(), "Octo", "Alpha");
  ASSERT_TRUE(inst.has_value()) << inst.error().What();
  EXPECT_EQ(*inst, 7);
  // The single lookup above is the only call signed as the app, hence exactly one token.
  auto seen = s.Control("/state")["app_tokens"];
  ASSERT_EQ(seen.size(), 1u);
  auto tokenFile = keys().dir / "captured.jwt";
  std::ofstream(tokenFile) << seen[0].get<std::string>();
  // decode checks signature, issuer and expiry, and "require" makes an absent claim an error. When
  // it throws, the trace takes the place of the JSON, the parse below is discarded, and the
  // assertion prints the trace.
  std::string script =
      "import jwt,json,sys,time\n"
      "t=open(sys.argv[1]).read().strip(); k=open(sys.argv[2]).read()\n"
      "c=jwt.decode(t,k,algorithms=['RS256'],issuer=sys.argv[3],options={'require':['iat','exp','iss']})\n"
      "h=jwt.get_unverified_header(t)\n"
      "print(json.dumps({'claims':c,'header':h,'now':int(time.time())}))\n";
  auto scriptFile = keys().dir / "decode.py";
  std::ofstream(scriptFile) << script;
  // The Debian package of PyJWT belongs to the system interpreter.
  auto out = run("/usr/bin/python3 " + scriptFile.string() + " " + tokenFile.string() + " " + keys().pub.string() + " " +
                 kClientID + " 2>&1");
  auto got = json::parse(out, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << out;
  auto claims = got["claims"];
  EXPECT_EQ(claims.size(), 3u) << claims.dump();
  EXPECT_EQ(claims["iss"], kClientID);
  ASSERT_TRUE(claims["iat"].is_number_integer() && claims["exp"].is_number_integer());
  int64_t now = got["now"].get<int64_t>();
  // The script reads its clock a little after the token was signed, so a few seconds of difference
  // are allowed.
  EXPECT_NEAR(claims["iat"].get<int64_t>(), now - 60, 3);
  // This one is exact, as both claims derive from the same reading: 540 + 60 = 600.
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 600);
  EXPECT_EQ(got["header"], json({{"alg", "RS256"}, {"typ", "JWT"}}));
}

// Covers what is remembered and what is not: a found owner costs one request, an unknown one costs
// a request each time, and a malformed name costs none.
TEST(GitHubApp, InstallationLookupCacheAndErrors) {
  auto s = newSession();
  auto app = newApp(s);
  auto ctx = base::Background();
  ASSERT_EQ(app->Installation(ctx, "Octo", "Alpha").value_or(0), 7);
  ASSERT_EQ(app->Installation(ctx, "OCTO", "Beta").value_or(0), 7) << "owners share one entry whatever the case";
  EXPECT_EQ(countRequests(s, "GET", "/installation"), 1);

  auto missing = app->Installation(ctx, "nobody", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), github::ErrNotInstalled));
  EXPECT_EQ(missing.error().What(), "Fenwy Passport is not installed for this owner");
  (void)app->Installation(ctx, "nobody", "x");
  EXPECT_EQ(countRequests(s, "GET", "/repos/nobody/x/installation"), 2) << "a miss is not cached";

  // Names that are not GitHub's never reach a request path.
  for (auto [owner, repo] : std::vector<std::pair<std::string, std::string>>{
           {"..", "x"}, {"a?b", "x"}, {"Octo", ".."}, {"Octo", "x?y"}, {"Octo", "."}, {"Octo", "a/b"}}) {
    auto r = app->Installation(ctx, owner, repo);
    ASSERT_FALSE(r.has_value()) << owner << "/" << repo;
    EXPECT_TRUE(base::Is(r.error(), github::ErrBadArgs)) << r.error().What();
  }
  // One request for Octo and two for nobody make three; the six refused names added nothing.
  EXPECT_EQ(countRequests(s, "GET", "/installation"), 3);

  // A server failure is an API error with GitHub's message, and is not cached.
  auto bad = newSession({{"public_key", "not a key"}});
  auto app2 = newApp(bad);
  auto r = app2->Installation(ctx, "Octo", "Alpha");
  ASSERT_FALSE(r.has_value());
  // The prefix tells this failure from ErrNotInstalled, whose text begins differently, so a
  // rejected signature is not reported as a missing installation.
  EXPECT_TRUE(r.error().What().starts_with("github: ")) << r.error().What();
}

// Follows installation tokens through their life: minted with and without named repositories,
// refused, deleted, used after deletion, and revoked again.
TEST(GitHubApp, MintRevokeAndCall) {
  auto s = newSession();
  auto app = newApp(s);
  auto ctx = base::Background();
  auto all = app->Mint(ctx, 7, {}, {{"metadata", "read"}});
  ASSERT_TRUE(all.has_value()) << all.error().What();
  auto some = app->Mint(ctx, 7, {"Alpha"}, {{"metadata", "read"}, {"contents", "write"}});
  ASSERT_TRUE(some.has_value()) << some.error().What();
  // Installation tokens last an hour; asking for more than 50 minutes leaves room for a slow run.
  EXPECT_GT(some->ExpiresAt.Sub(base::Time::Now()), std::chrono::minutes(50));
  auto toks = tokensOf(s);
  ASSERT_EQ(toks.size(), 2u);
  EXPECT_EQ(toks[0]["body"], json({{"permissions", {{"metadata", "read"}}}})) << "no repositories named: none sent";
  EXPECT_EQ(toks[1]["body"], json({{"permissions", {{"contents", "write"}, {"metadata", "read"}}}, {"repositories", {"Alpha"}}}));

  // GitHub's own refusal comes back as its status and message.
  auto refused = app->Mint(ctx, 7, {"Nope"}, {{"metadata", "read"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().What().starts_with("github: 422 There is at least one")) << refused.error().What();

  // A successful empty answer with a decode target leaves the target alone.
  json target = "untouched";
  // The token signs its own deletion here, as in Revoke, but through Do, so that the status and
  // the decode target can be seen.
  auto del = app->Do(ctx, "DELETE", "/installation/token", all->Value, nullptr, &target);
  EXPECT_TRUE(del.ok());
  EXPECT_EQ(del.Status, 204);
  EXPECT_EQ(target, "untouched");
  // Revoked: the next use is 401, which a revocation takes as done.
  auto again = app->Do(ctx, "GET", "/installation/repositories", all->Value, nullptr, nullptr);
  EXPECT_EQ(again.Status, 401);
  EXPECT_EQ(again.Error->What(), "github: 401 Bad credentials");
  // The first token is already dead, so this passes through the 401 branch of Revoke, while the
  // next line revokes a live one.
  EXPECT_TRUE(app->Revoke(ctx, all->Value).has_value());
  EXPECT_TRUE(app->Revoke(ctx, some->Value).has_value());
  // Index 1 is the second token minted, the one for Alpha.
  EXPECT_TRUE(tokensOf(s)[1]["revoked"].get<bool>());

  // Transport failures carry the status 0.
  github::App dead(kClientID, *jwt::ParseRSAPrivateKeyPEM(slurp(keys().priv)), "http://127.0.0.1:1");
  // Nothing is expected to listen on port 1, so the connection fails before any status exists. The
  // token is not empty, so no app token is signed on the way.
  auto r = dead.Do(ctx, "GET", "/x", "t", nullptr, nullptr);
  EXPECT_EQ(r.Status, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.Error->What().starts_with("github: ")) << r.Error->What();
}

// ---- broker ----

namespace {

// A link check whose answer the test sets. An empty user is refused whatever that answer is, which
// the case of a passport without an owner relies on.
struct Links : github::LinkCheck {
  bool answer = true;
  int asked = 0;
  bool Linked(const base::Context&, const std::string&, const std::string& userID, int64_t) override {
    asked++;
    return answer && !userID.empty();
  }
};

// A JSON string is stored as it stands, so a test can supply text that does not parse; any other
// value is serialized first. The expiry is left for the test to set.
domain::Passport passportWith(const std::string& id, json allowed) {
  domain::Passport p;
  p.ID = id;
  p.OrgID = "org1";
  p.OwnerID = "user1";
  p.AllowedJSON = allowed.is_string() ? allowed.get<std::string>() : allowed.dump();
  return p;
}

}  // namespace

// Follows one passport with scopes under two owners: one token per owner, shared by later calls,
// and all of them given back when the passport ends, without touching another passport's token.
TEST(GitHubBroker, TokensCarryExactlyThePassportsGrant) {
  auto s = newSession();
  auto app = newApp(s);
  auto links = std::make_shared<Links>();
  github::Broker broker(app);
  broker.WithLinks(links);
  auto ctx = base::Background();
  auto p = passportWith("pp1", {"github.repo.read:Octo/Beta", "github.contents.write:Octo/Beta@fenwy/*",
                                "github.repo.read:Octo/Alpha", "github.repo.read:other/tools"});
  // The owner's spelling alternates, yet all 200 calls must share one lookup and one mint.
  for (int i = 0; i < 200; i++) {
    auto t = broker.TokenFor(ctx, p, i % 2 ? "octo" : "Octo", "Alpha");
    ASSERT_TRUE(t.has_value()) << t.error().What();
  }
  EXPECT_EQ(countRequests(s, "GET", "/installation"), 1);
  EXPECT_EQ(countRequests(s, "POST", "/access_tokens"), 1);
  auto toks = tokensOf(s);
  ASSERT_EQ(toks.size(), 1u);
  // The three Octo scopes merge into one grant: both repositories, "contents" as write, "metadata"
  // as read. The branch pattern of the write scope is not part of the request, and the scope for
  // other/tools stays out of this token.
  EXPECT_EQ(toks[0]["body"], json({{"permissions", {{"contents", "write"}, {"metadata", "read"}}},
                                   {"repositories", {"Alpha", "Beta"}}}));

  // A token for the second owner, then the passport ends: both are revoked once.
  ASSERT_TRUE(broker.TokenFor(ctx, p, "other", "tools").has_value());
  auto q = passportWith("pp2", {"github.repo.read:Octo/Gamma"});
  ASSERT_TRUE(broker.TokenFor(ctx, q, "Octo", "Gamma").has_value());
  broker.RevokeFor(ctx, "pp1");
  // The second call finds no entries left, so the count stays at two: one token for Octo and one
  // for other.
  broker.RevokeFor(ctx, "pp1");
  EXPECT_EQ(countRequests(s, "DELETE", "/installation/token"), 2);
  toks = tokensOf(s);
  ASSERT_EQ(toks.size(), 3u);
  EXPECT_TRUE(toks[0]["revoked"].get<bool>());
  EXPECT_TRUE(toks[1]["revoked"].get<bool>());
  EXPECT_FALSE(toks[2]["revoked"].get<bool>()) << "another passport's token stays";
  EXPECT_EQ(app->Do(ctx, "GET", "/installation/repositories", toks[0]["value"], nullptr, nullptr).Status, 401);
  EXPECT_EQ(app->Do(ctx, "GET", "/installation/repositories", toks[1]["value"], nullptr, nullptr).Status, 401);
  // After the end a new call mints anew.
  ASSERT_TRUE(broker.TokenFor(ctx, p, "Octo", "Alpha").has_value());
  // Four mints in all: Octo and other for pp1, Gamma for pp2, and the new one for pp1 after its
  // end.
  EXPECT_EQ(countRequests(s, "POST", "/access_tokens"), 4);
}

// Moves the broker's clock by hand while the server and the App stay on real time, so the test can
// stand at an exact distance from an expiry without waiting.
TEST(GitHubBroker, ReuseMarginAndPassportExpiry) {
  auto s = newSession();
  auto app = newApp(s);
  auto now = std::make_shared<base::Time>(base::Time::Now());
  github::Broker broker(app);
  broker.WithClock([now] { return *now; });
  auto ctx = base::Background();
  auto p = passportWith("pp1", {"github.repo.read:Octo/Alpha"});
  auto first = broker.TokenFor(ctx, p, "Octo", "Alpha");
  ASSERT_TRUE(first.has_value()) << first.error().What();
  // The expiry is read from the server, because TokenFor returns only the token's value.
  auto expires = base::ParseRFC3339(tokensOf(s)[0]["expires_at"].get<std::string>());
  ASSERT_TRUE(expires.has_value());

  struct Step {
    std::chrono::seconds left;
    bool reused;
  };
  base::Time end = *expires;
  // The two steps sit on either side of the margin: 121 seconds left is more than 120 and reuses
  // the token, exactly 120 is not and mints a new one.
  for (auto [left, reused] : std::vector<Step>{{std::chrono::seconds(121), true}, {std::chrono::seconds(120), false}}) {
    auto before = tokensOf(s).size();
    *now = end.Add(-left);
    auto t = broker.TokenFor(ctx, p, "Octo", "Alpha");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(tokensOf(s).size(), before + (reused ? 0 : 1)) << left.count() << " s left";
    if (!reused) end = *base::ParseRFC3339(tokensOf(s).back()["expires_at"].get<std::string>());
  }

  // A passport ending in 5 minutes caps the cached expiry: re-minted after 3.
  *now = base::Time::Now();
  auto q = passportWith("pp5", {"github.repo.read:Octo/Alpha"});
  q.ExpiresAt = now->Add(std::chrono::minutes(5));
  ASSERT_TRUE(broker.TokenFor(ctx, q, "Octo", "Alpha").has_value());
  auto before = tokensOf(s).size();
  *now = now->Add(std::chrono::seconds(179));
  // 300 - 179 leaves 121 seconds, still above the margin.
  ASSERT_TRUE(broker.TokenFor(ctx, q, "Octo", "Alpha").has_value());
  EXPECT_EQ(tokensOf(s).size(), before);
  *now = now->Add(std::chrono::seconds(1));
  // 300 - 180 leaves 120 seconds, so this call mints, although the token itself would last far
  // longer.
  ASSERT_TRUE(broker.TokenFor(ctx, q, "Octo", "Alpha").has_value());
  EXPECT_EQ(tokensOf(s).size(), before + 1);
}

// The cases stop TokenFor at each of its checks in turn: no grant, no installation, no link, and a
// mint that GitHub refuses.
TEST(GitHubBroker, Refusals) {
  auto s = newSession();
  auto app = newApp(s);
  auto links = std::make_shared<Links>();
  github::Broker broker(app);
  broker.WithLinks(links);
  auto ctx = base::Background();
  struct Case {
    std::string name;
    domain::Passport p;
    std::string owner, repo, want;
    bool linked = true;
  };
  auto noOwner = passportWith("pp3", {"github.repo.read:Octo/Alpha"});
  noOwner.OwnerID = "";
  // In the last case the passport names only Octo/Nope while the call asks for Alpha. The grant is
  // found by owner, so the mint is tried with the granted name, and the server answers 422 because
  // it has no such repository.
  std::vector<Case> cases = {
      {"another owner only", passportWith("pp1", {"github.repo.read:other/tools"}), "Octo", "Alpha",
       "passport pp1 grants nothing on Octo"},
      {"unreadable allowed list", passportWith("pp2", json("{not json")), "Octo", "Alpha",
       "passport pp2 grants nothing on Octo"},
      {"not installed", passportWith("pp4", {"github.repo.read:nobody/x"}), "nobody", "x",
       "Fenwy Passport is not installed for this owner"},
      {"not linked", passportWith("pp5", {"github.repo.read:Octo/Alpha"}), "Octo", "Alpha",
       "Fenwy Passport is installed there, but not connected for you", false},
      {"passport without an owner", noOwner, "Octo", "Alpha",
       "Fenwy Passport is installed there, but not connected for you"},
      {"mint refused", passportWith("pp6", {"github.repo.read:Octo/Nope"}), "Octo", "Alpha",
       "mint github token: github: 422 "},
  };
  for (const auto& c : cases) {
    links->answer = c.linked;
    auto t = broker.TokenFor(ctx, c.p, c.owner, c.repo);
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_TRUE(t.error().What().starts_with(c.want)) << c.name << ": " << t.error().What();
  }
  EXPECT_EQ(countRequests(s, "POST", "/access_tokens"), 1) << "only the last case reached a mint";
  // Unlinking later leaves a cached token in use; only new mints are refused.
  links->answer = true;
  auto kept = passportWith("pp7", {"github.repo.read:Octo/Alpha"});
  auto t1 = broker.TokenFor(ctx, kept, "Octo", "Alpha");
  ASSERT_TRUE(t1.has_value());
  links->answer = false;
  // An equal value shows that the token came from the cache, where the link check is not asked
  // again.
  EXPECT_EQ(broker.TokenFor(ctx, kept, "Octo", "Alpha").value_or(""), *t1);
  // pp8 has no cached token, so it has to pass the link check and fails there.
  auto fresh = broker.TokenFor(ctx, passportWith("pp8", {"github.repo.read:Octo/Alpha"}), "Octo", "Alpha");
  ASSERT_FALSE(fresh.has_value());
  EXPECT_TRUE(base::Is(fresh.error(), github::ErrNotLinked));
  // Without a links check any installation of the app gets a token.
  github::Broker open(app);
  EXPECT_TRUE(open.TokenFor(ctx, noOwner, "Octo", "Alpha").has_value());
}
