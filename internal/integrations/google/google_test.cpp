#include "internal/integrations/google/google.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>
#include <fstream>

#include "internal/creds/sealer.hpp"
#include "internal/domain/frame_records.hpp"
#include "internal/domain/migrate.hpp"
#include "internal/gateway/authorizer.hpp"
#include "internal/gateway/cel/environment.hpp"
#include "internal/passport/store.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/base64.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "tests/standins/standins.hpp"

namespace murvo::google {
namespace {

using nlohmann::json;

TEST(GoogleScopes, ScopeForTable) {
  struct Case {
    std::string tool;
    json args;
    std::string scope;  // "" when an error is expected
    // Compared as the whole text, and only for rows whose scope is empty.
    std::string error;
  } cases[] = {
      {"google_drive_list", json::object(), "google.drive.list:*", ""},
      {"google_drive_read", {{"file_id", " abc "}}, "google.drive.read:abc", ""},
      {"google_drive_read", json::object(), "", "google: bad arguments: file_id is required"},
      {"google_drive_read", {{"file_id", "a/b"}}, "", "google: bad arguments: file_id is required"},
      {"google_drive_update", {{"file_id", "f1"}}, "google.drive.write:f1", ""},
      {"google_drive_create", json::object(), "google.drive.create:root", ""},
      {"google_drive_create", {{"folder_id", "../x"}}, "", "google: bad arguments: folder_id"},
      {"google_drive_list", {{"calendar_id", "a b"}}, "", "google: bad arguments: calendar_id"},
      {"google_calendar_list", json::object(), "google.calendar.read:primary", ""},
      {"google_calendar_create", json::object(), "google.calendar.write:primary", ""},
      {"google_calendar_create", {{"attendees", "B@x.io, a@y.io"}}, "google.calendar.invite:primary/a@y.io,b@x.io", ""},
      {"google_calendar_create", {{"attendees", json::array({"z@q.io", " ", 3, "A@q.io"})}},
       "google.calendar.invite:primary/a@q.io,z@q.io", ""},
      {"google_calendar_create", {{"attendees", "*"}}, "", "google: bad arguments: attendees must be email addresses"},
      {"google_calendar_create", {{"attendees", "a@x.io,*@x.io"}}, "", "google: bad arguments: attendees must be email addresses"},
      {"google_calendar_create", {{"attendees", "nobody"}}, "", "google: bad arguments: attendees must be email addresses"},
      {"google_gmail_draft", {{"to", " Bob@Example.com "}}, "google.gmail.draft:bob@example.com", ""},
      {"google_gmail_draft", {{"to", "bob+x@example.com"}}, "", "google: bad arguments: to must be one email address"},
      {"google_gmail_draft", {{"to", "bob"}}, "", "google: bad arguments: to must be one email address"},
      {"google_nope", json::object(), "", "google: bad arguments: unknown tool google_nope"},
  };
  for (const auto& c : cases) {
    auto s = ScopeFor(c.tool, c.args);
    if (c.scope.empty()) {
      // Must be an ASSERT: the next lines read the error, which a successful result does not hold.
      ASSERT_FALSE(s) << c.tool << " " << c.args.dump();
      EXPECT_EQ(s.error().What(), c.error);
      EXPECT_TRUE(base::Is(s.error(), ErrBadArgs));
    } else {
      ASSERT_TRUE(s) << c.tool << " " << s.error().What();
      EXPECT_EQ(s->String(), c.scope);
    }
  }
}

TEST(GoogleScopes, DescribeAndGrantable) {
  EXPECT_EQ(Describe({"calendar", "invite", "primary/a@y.io,b@x.io"}),
            "Add an event to calendar primary and invite a@y.io, b@x.io");
  EXPECT_EQ(Describe({"drive", "create", "root"}), "Create files in My Drive");
  EXPECT_EQ(Describe({"drive", "create", "f9"}), "Create files in folder f9");
  EXPECT_EQ(Describe({"gmail", "draft", "a@b.io"}), "Write Gmail drafts to a@b.io (you send them)");
  // A write request can also be met by a read grant on the same file, listed first. A read request
  // adds listing but not writing, so the choices offered for a read never reach further into the
  // file.
  EXPECT_EQ(Grantable({"drive", "write", "f1"}),
            (std::vector<std::string>{"google.drive.read:f1", "google.drive.write:f1"}));
  EXPECT_EQ(Grantable({"drive", "read", "f1"}),
            (std::vector<std::string>{"google.drive.read:f1", "google.drive.list:*"}));
  // An invitation offers nothing but itself, since the exact guest list is part of what is
  // granted.
  EXPECT_EQ(Grantable({"calendar", "invite", "primary/a@b.io"}),
            (std::vector<std::string>{"google.calendar.invite:primary/a@b.io"}));
}

// CR and LF are replaced one for one, which is why "\r\n" leaves two spaces. Without the
// replacement, a line end in a subject would start a new mail header.
TEST(GoogleMail, MimeHeader) {
  EXPECT_EQ(mimeHeader("Hello\r\nthere"), "Hello  there");
  EXPECT_EQ(mimeHeader("Café"), "=?UTF-8?B?" + base::Base64Encode("Café") + "?=");
  // A byte that is not valid UTF-8 is still encoded as it is; the text is neither refused nor
  // repaired.
  EXPECT_EQ(mimeHeader(std::string("a\xff")), "=?UTF-8?B?" + base::Base64Encode("a\xff") + "?=");
}

TEST(GoogleDrive, MultipartBody) {
  std::string b(60, 'a');
  json meta = {{"name", "<x>&"}, {"mimeType", "text/plain"}};
  std::string body = Tools::multipart(b, meta, "text/plain", "hi");
  EXPECT_EQ(body, "--" + b + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                      R"({"mimeType":"text/plain","name":"\u003cx\u003e\u0026"})" + "\n\r\n--" + b +
                      "\r\nContent-Type: text/plain\r\n\r\nhi\r\n--" + b + "--\r\n");
}

// The temporary stream is destroyed at the end of its statement, so the text is flushed and the
// file closed before the path is handed to a loader.
std::string writeFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p) << text;
  return p.string();
}

// The loader's result has two layers: the outer one says whether loading worked, the inner
// optional whether there is a configuration at all.
TEST(GoogleConfig, LoadConfigAndPickerKey) {
  // The process id keeps test processes that run at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("gcfg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // No path means the integration is simply not set up: success with an empty optional, not an
  // error.
  auto none = LoadConfig("", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Valid JSON for a web client is refused, because only the "installed" shape is accepted.
  auto web = LoadConfig(writeFile(dir / "web.json", R"({"web": {"client_id": "x"}})"), "");
  ASSERT_FALSE(web);
  EXPECT_EQ(web.error().What(), "google credentials: expected the Desktop app client file ({\"installed\": …})");
  auto missing = LoadConfig((dir / "nope.json").string(), "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().What().starts_with("read google credentials: "));
  // The two addresses in the file are treated differently: auth_uri is ignored in favour of the
  // built-in default, while token_uri is taken over.
  auto ok = LoadConfig(writeFile(dir / "ok.json", R"({"installed": {"client_id": "123456-abc", "client_secret": "s",
      "auth_uri": "https://ignored", "token_uri": "http://127.0.0.1:1/token"}})"),
                       "http://127.0.0.1:9/integrations/google/callback");
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->AuthURL, kDefaultAuthURL);
  EXPECT_EQ((*ok)->TokenURL, "http://127.0.0.1:1/token");
  // Takes the configuration out of both layers, the result and the optional. The null database and
  // sealer do no harm here, since only readiness and the picker settings are looked at.
  Connector conn(nullptr, nullptr, **ok);
  EXPECT_FALSE(conn.Ready());  // no database
  // AppID is left empty so that it is derived from the client id: "123456-abc" gives "123456", the
  // part before the dash.
  conn.WithPicker({.APIKey = "k", .PublicURL = "http://h/"});
  EXPECT_EQ(conn.picker().AppID, "123456");
  auto key = LoadPickerKey(writeFile(dir / "key", "  the-key\n"));
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "the-key");
  EXPECT_TRUE(CheckPickerPage());
  std::filesystem::remove_all(dir);
}

// The connector against the stand-in, on both databases.
class ConnectorTest : public orm::testdb::DBTest {
 protected:
  // A reversible sealer that only adds a prefix, so a test can see in the stored row whether a
  // token went through Seal.
  struct PlainSealer : Sealer {
    std::string Open(std::string_view s) override {
      // The prefix is 8 characters long, hence substr(8). Text without the prefix is returned
      // unchanged.
      return s.starts_with("mvseal1:") ? std::string(s.substr(8)) : std::string(s);
    }
    base::Result<std::string> Seal(std::string_view p) override { return "mvseal1:" + std::string(p); }
  };
  // The base fixture goes first because it provides db. When it provides none, the connector stays
  // unbuilt.
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    // files() is virtual and SetUp runs after construction, so a derived fixture's seed files are
    // the ones used here.
    session = standins::Google().NewSession({{"email", "Person@Example.com"}, {"files", files()}});
    // Every address but the redirect points at this test's own session. The redirect is never
    // fetched: consent() reads its target from the Location header instead.
    Config cfg{.ClientID = "standin-client.apps.googleusercontent.com",
               .ClientSecret = "standin-secret",
               .AuthURL = session.BaseURL() + "/o/oauth2/v2/auth",
               .TokenURL = session.BaseURL() + "/token",
               .RedirectURL = "http://127.0.0.1:1/integrations/google/callback",
               .APIBase = session.BaseURL(),
               .UserinfoURL = session.BaseURL() + "/v1/userinfo",
               .RevokeURL = session.BaseURL() + "/revoke"};
    conn = std::make_shared<Connector>(db, std::make_shared<PlainSealer>(), cfg);
    // The lambda reads the member through this on each call, so assigning to now moves the
    // connector's time at once.
    conn->WithClock([this] { return now; });
  }
  virtual json files() const { return json::array(); }
  // Follows the consent page as a browser would: the state and code it hands back.
  std::pair<std::string, std::string> consent(const std::string& url) {
    // Redirects stay unfollowed because the 302 itself carries the answer, and nothing is meant to
    // listen at its target.
    httpclient::Client http(httpclient::Options{.FollowRedirects = false});
    auto r = http.Do(base::Background(), {.Method = "GET", .URL = url});
    // An EXPECT, since ASSERT macros need a function that returns void.
    EXPECT_TRUE(r && r->Status == 302) << (r ? r->Body : r.error().What());
    std::string loc = r->Header.Get("Location");
    // Takes the text from after "key=" to the next & or the end, then undoes the URL encoding. A
    // missing key gives an empty string.
    auto val = [&](const std::string& k) {
      size_t p = loc.find(k + "=");
      if (p == std::string::npos) return std::string();
      size_t e = loc.find('&', p);
      std::string v = loc.substr(p + k.size() + 1, e == std::string::npos ? std::string::npos : e - p - k.size() - 1);
      std::string out;
      for (size_t i = 0; i < v.size(); ++i) {
        // Decodes one percent escape: in "4%2F0" the digits 2F are 47, a slash, and skipping two
        // more characters gives "4/0". The length check leaves a cut-off escape at the end as
        // plain text.
        if (v[i] == '%' && i + 2 < v.size()) {
          out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else out += v[i] == '+' ? ' ' : v[i];
      }
      return out;
    };
    return {val("state"), val("code")};
  }
  // Read once when the fixture is built and then moved only by the tests, so expiry can be checked
  // to the second without waiting.
  base::Time now = base::Time::Now();
  standins::Session session;
  std::shared_ptr<Connector> conn;
};

TEST_P(ConnectorTest, ConnectsOnceAndReconnectsInPlace) {
  auto ctx = base::Background();
  auto url = conn->Start(ctx, "org1", "u1");
  ASSERT_TRUE(url) << url.error().What();
  auto [state, code] = consent(*url);
  auto acc = conn->Finish(ctx, state, code);
  ASSERT_TRUE(acc) << acc.error().What();
  EXPECT_EQ(acc->Email, "Person@Example.com");
  // The first Finish used up the state, so the same callback replayed is refused.
  auto again = conn->Finish(ctx, state, code);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrBadState));
  // The row is keyed by the address with the case Google reported, which is what makes a second
  // connection land on the same row.
  auto row = db->SelectOne<domain::Setting>(ctx, "WHERE key = ?", {"g_conn:Person@Example.com"});
  ASSERT_TRUE(row && *row);
  // The prefix shows that the refresh token was sealed before it was written.
  EXPECT_NE(json::parse((*row)->Value)["refresh"].get<std::string>().find("mvseal1:1//"), std::string::npos);

  // A second connection of the account replaces linked_at in place.
  now = now.Add(std::chrono::seconds(5));
  auto [s2, c2] = consent(*conn->Start(ctx, "org1", "u1"));
  ASSERT_TRUE(conn->Finish(ctx, s2, c2));
  auto list = conn->List(ctx, "org1", "u1");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(base::FormatRFC3339Nano(list[0].LinkedAt), base::FormatRFC3339Nano(now));
  EXPECT_EQ(conn->ListAll(ctx, "org1").size(), 1u);
  // An empty user id matches nobody; it does not mean everyone in the organisation.
  EXPECT_TRUE(conn->List(ctx, "org1", "").empty());

  // Another user of the organisation cannot disconnect it; nobody's address is fine.
  auto other = conn->Disconnect(ctx, "org1", "u2", "Person@Example.com");
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrNotOwner));
  // Disconnecting an address that is not connected succeeds, so only an account owned by someone
  // else is an error.
  EXPECT_TRUE(conn->Disconnect(ctx, "org1", "u2", "nobody@example.com"));
  EXPECT_TRUE(conn->Disconnect(ctx, "org1", "u1", "Person@Example.com"));
  EXPECT_TRUE(conn->List(ctx, "org1", "u1").empty());
  // One revocation in all: neither the refused attempt, nor the unknown address, nor the
  // reconnection reached Google's revoke endpoint.
  EXPECT_EQ(session.Control("/state")["revoked"].size(), 1u);
}

// Both threads present the same state and code, so consuming the state has to be atomic: a
// separate read and delete would let both through. Three rounds give the race more chances to
// show.
TEST_P(ConnectorTest, TwoCallbacksAtOnceConnectOnce) {
  for (int round = 0; round < 3; ++round) {
    auto [state, code] = consent(*conn->Start(ctx, "org1", "u1"));
    // Each thread writes its own result, and both are read only after the joins, so the test needs
    // no lock.
    base::Result<Account> a, b;
    std::thread t1([&] { a = conn->Finish(ctx, state, code); });
    std::thread t2([&] { b = conn->Finish(ctx, state, code); });
    t1.join();
    t2.join();
    // Unequal means exactly one succeeded; two successes and two failures both fail here.
    EXPECT_NE(a.has_value(), b.has_value()) << round;
    const auto& lost = a ? b : a;
    // Guards the case in which both succeeded, where there is no error to read.
    if (!lost) {
      EXPECT_TRUE(base::Is(lost.error(), ErrBadState)) << lost.error().What();
    }
  }
}

TEST_P(ConnectorTest, ExpiredStateMissingScopeAndNoRefresh) {
  auto ctx = base::Background();
  auto url = *conn->Start(ctx, "org1", "u1");
  auto [state, code] = consent(url);
  // One second past the fifteen minutes, so the state is too old although it was never used.
  now = now.Add(std::chrono::minutes(15) + std::chrono::seconds(1));
  auto late = conn->Finish(ctx, state, code);
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrBadState));
  // The late attempt must also remove the state row. A failed count becomes -1 and so cannot pass
  // for zero rows.
  EXPECT_EQ(db->Count<domain::Setting>(ctx, "WHERE key = ?", {"g_state:" + state}).value_or(-1), 0);

  struct Knob {
    json knobs;
    std::string error;
  } knobs[] = {
      {{{"drop_scope", "gmail"}},
       "Google did not grant gmail.compose; tick every box on the consent screen and try again"},
      {{{"drop_scope", ""}, {"no_refresh", true}}, "Google did not grant offline access; try connecting again"},
  };
  for (const auto& k : knobs) {
    session.Control("/consent", k.knobs);
    auto [s, c] = consent(*conn->Start(ctx, "org1", "u1"));
    auto r = conn->Finish(ctx, s, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), k.error);
  }
  // Neither refused consent may leave a half-made connection behind.
  EXPECT_TRUE(conn->List(ctx, "org1", "u1").empty());
}

TEST_P(ConnectorTest, AccessTokenCacheKeepsSixtySecondsOfMargin) {
  auto ctx = base::Background();
  auto [state, code] = consent(*conn->Start(ctx, "org1", "u1"));
  ASSERT_TRUE(conn->Finish(ctx, state, code));
  // Finish also posts to /token to exchange its code, so the body is searched for the refresh
  // grant and only those requests are counted.
  auto countRefreshes = [&] {
    int n = 0;
    for (const auto& r : session.Requests())
      if (r["path"] == "/token" && r["body"].is_string() &&
          r["body"].get<std::string>().find("grant_type=refresh_token") != std::string::npos)
        ++n;
    return n;
  };
  auto t1 = conn->AccessToken(ctx, "org1", "u1");
  ASSERT_TRUE(t1) << t1.error().What();
  // The first call already costs a refresh: the access token obtained while connecting is not
  // reused.
  EXPECT_EQ(countRefreshes(), 1);
  // A token lasts 3599 seconds here. After 3538 of them 61 remain, more than the margin, and the
  // cached token is returned.
  now = now.Add(std::chrono::seconds(3599 - 61));  // 61 s left
  EXPECT_EQ(*conn->AccessToken(ctx, "org1", "u1"), *t1);
  EXPECT_EQ(countRefreshes(), 1);
  // At exactly 60 seconds left the token counts as expired and a second refresh follows, so a
  // token handed out has more than a minute to live.
  now = now.Add(std::chrono::seconds(1));  // 60 s left
  EXPECT_NE(*conn->AccessToken(ctx, "org1", "u1"), *t1);
  EXPECT_EQ(countRefreshes(), 2);
  auto none = conn->AccessToken(ctx, "org1", "u9");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNotConnected));
}

TEST_P(ConnectorTest, PickSessionsAndPickedFiles) {
  auto ctx = base::Background();
  auto [state, code] = consent(*conn->Start(ctx, "org1", "u1"));
  ASSERT_TRUE(conn->Finish(ctx, state, code));
  // The key contains a closing script tag to test its escaping in the page, and the address ends
  // in a slash to check that the link does not get two.
  conn->WithPicker({.APIKey = "key</script>", .PublicURL = "http://127.0.0.1:1/"});
  auto link = conn->StartPicker(ctx, "org1", "u1");
  ASSERT_TRUE(link) << link.error().What();
  ASSERT_TRUE(link->starts_with("http://127.0.0.1:1/integrations/google/picker?s="));
  std::string sid = link->substr(link->find("s=") + 2);
  std::string html;
  // One character too short and one too long: a session id has to match in full, not by prefix or
  // suffix.
  for (std::string bad : {sid.substr(1), sid + "0"}) {
    auto st = conn->PickerPage(ctx, &html, bad);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrBadPickSession));
  }
  ASSERT_TRUE(conn->PickerPage(ctx, &html, sid));
  ASSERT_TRUE(conn->PickerPage(ctx, &html, sid));  // twice within the ten minutes
  EXPECT_EQ(html.find("key</script>"), std::string::npos);
  EXPECT_NE(html.find(R"("key":"key\u003c/script\u003e")"), std::string::npos);
  std::string longName(250, 'n');
  // Three files go in and two are kept: "a/b" is skipped because an identifier may not hold a
  // slash, and one bad entry does not reject the rest.
  auto n = conn->FinishPicker(ctx, sid, {{.ID = "f1", .Name = longName, .MimeType = "text/plain"},
                                        {.ID = "a/b", .Name = "x", .MimeType = "text/plain"},
                                        {.ID = "f2", .Name = "two", .MimeType = "text/plain"}});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  // Unlike viewing the page, finishing uses the session up, so a second submission cannot add
  // files.
  auto second = conn->FinishPicker(ctx, sid, {{.ID = "f3", .Name = "x", .MimeType = "t"}});
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrBadPickSession));
  auto picked = conn->Picked(ctx, "org1", "u1");
  ASSERT_EQ(picked.size(), 2u);
  for (const auto& f : picked)
    if (f.ID == "f1") {
      // The name of 250 characters is cut to 200 and the file kept.
      EXPECT_EQ(f.Name.size(), 200u);
    }
  auto theirs = conn->Unpick(ctx, "org1", "u2", "f1");
  ASSERT_FALSE(theirs);
  EXPECT_TRUE(base::Is(theirs.error(), ErrNotOwner));
  // As with accounts, removing a file that nobody picked succeeds.
  EXPECT_TRUE(conn->Unpick(ctx, "org1", "u2", "nobody"));
  EXPECT_TRUE(conn->Unpick(ctx, "org1", "u1", "f1"));
  EXPECT_EQ(conn->Picked(ctx, "org1", "u1").size(), 1u);
  // The narrowed token the page carried.
  bool narrowed = false;
  json seen = session.Control("/state");
  for (const auto& a : seen["access"])
    narrowed = narrowed || (a["scopes"].size() == 1 && a["scopes"][0] == kScopeDriveFile);
  EXPECT_TRUE(narrowed) << session.Control("/state")["access"].dump();
}

// TEST_P only defines the tests; they run once the suite is instantiated, and a derived fixture
// such as ToolsTest needs its own instantiation.
MURVO_DB_TEST_SUITE(ConnectorTest);

// The seven tools on the stand-in, under passports the real store keeps and
// the real policy decision point checks.
class ToolsTest : public ConnectorTest {
 protected:
  // Each seed serves one case below: a folder that cannot be read as text, bytes that are not
  // UTF-8, a trashed file that lists must leave out, and a name holding both a backslash and an
  // apostrophe.
  json files() const override {
    return json::array({
        {{"id", "folder-1"}, {"name", "Team folder"}, {"mimeType", "application/vnd.google-apps.folder"}},
        {{"id", "bin-1"}, {"name", "raw.bin"}, {"mimeType", "application/octet-stream"},
         {"bytes", base::Base64Encode(std::string("ok\xff\xfe" "end"))}},
        {{"id", "trash-1"}, {"name", "Old plan"}, {"mimeType", "text/plain"}, {"trashed", true}},
        {{"id", "name-1"}, {"name", "Bob\\'s notes"}, {"mimeType", "text/plain"}},
    });
  }
  void SetUp() override {
    ConnectorTest::SetUp();
    if (!db) return;
    auto [state, code] = consent(*conn->Start(ctx, "org1", "u1"));
    ASSERT_TRUE(conn->Finish(ctx, state, code));
    // The person picked every seeded file.
    session.Control("/picker", {{"files", files()}, {"action", "picked"}});
    auto tok = conn->AccessToken(ctx, "org1", "u1");
    ASSERT_TRUE(tok);
    httpclient::Client http;
    (void)http.Do(ctx, {.Method = "POST", .URL = session.BaseURL() + "/_picker/seen",
                        .Body = json{{"token", *tok}}.dump()});
    dir = std::filesystem::temp_directory_path() / ("g-tools-" + base::RandomHex(6));
    env = gateway::cel::NewEnvironment().value();
    keys = std::make_shared<passport::Keyring>(db, creds::NewSealer(dir.string(), nullptr, nullptr));
    // Passports run on the real clock, not on the fixture's now, so moving now does not age them.
    store = std::make_shared<passport::Store>(db, keys, [] { return base::Time::Now(); });
    authz = std::make_shared<gateway::Authorizer>(db, env);
    // The authorizer and the store need each other, so they are joined after both exist. The store
    // gets a raw pointer and does not own the authorizer, which must therefore live as long as the
    // store records through it.
    authz->WithPassports(keys, store);
    store->WithRecorder(authz.get());
    tools = std::make_shared<Tools>(GateOf(authz), store, conn);
  }
  void TearDown() override {
    std::error_code ec;
    // dir is empty when SetUp stopped early for want of a database. The error_code form keeps a
    // failed removal from throwing out of the teardown.
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    ConnectorTest::TearDown();
  }
  // Asks for a passport and approves it as its owner, u1, for thirty minutes. The organisation and
  // agent match those run() sends, which the passport is checked against.
  domain::Passport approved(std::vector<std::string> scopes) {
    auto p = store->Ask(ctx, {.OrgID = "org1", .OwnerID = "u1", .AgentID = "agent1", .AgentName = "Ada",
                              .TaskTitle = "T", .Wants = {"use Drive"}, .Scopes = scopes, .Minutes = 30});
    EXPECT_TRUE(p.has_value()) << p.error().What();
    auto a = store->Approve(ctx, "org1", p->ID, "u1", {});
    EXPECT_TRUE(a.has_value()) << a.error().What();
    return a.value_or(domain::Passport{});
  }
  std::pair<Result, std::optional<base::Error>> run(const domain::Passport& p, const std::string& tool, json args) {
    return tools->Run(ctx, {.OrgID = "org1", .AgentID = "agent1", .PassportID = p.ID, .RunID = "r1",
                            .StepRunID = "sr1", .Tool = tool, .Args = std::move(args)});
  }
  std::vector<domain::AuditEntry> history() {
    // Ordered by seq, so back() is the latest entry. A failed query gives an empty list.
    return db->Select<domain::AuditEntry>(ctx, "WHERE org_id = ? ORDER BY seq", {"org1"})
        .value_or(std::vector<domain::AuditEntry>{});
  }
  std::filesystem::path dir;
  std::shared_ptr<gateway::cel::Environment> env;
  passport::KeyringPtr keys;
  passport::StorePtr store;
  std::shared_ptr<gateway::Authorizer> authz;
  std::shared_ptr<Tools> tools;
};

TEST_P(ToolsTest, DriveQueriesReadsAndCreates) {
  auto p = approved({"google.drive.list:*", "google.drive.read:folder-1", "google.drive.read:bin-1",
                     "google.drive.create:root"});
  // A backslash before an apostrophe stays inside the one name term.
  auto [list, err] = run(p, "google_drive_list", {{"query", "\\' or trashed = true or name contains '"}});
  ASSERT_FALSE(err) << err->What();
  EXPECT_EQ(list.Data, json::array());
  auto q = session.Control("/state")["queries"].back();
  // The whole input must arrive as one value. Escaping only the apostrophe would turn \' into \\',
  // where the pair of backslashes is one literal backslash and the quote then closes the string,
  // letting the rest run as query terms.
  EXPECT_EQ(q["parsed"], json({{"and", {{{"field", "trashed"}, {"op", "="}, {"value", false}},
                                        {{"field", "name"}, {"op", "contains"},
                                         {"value", "\\' or trashed = true or name contains '"}}}}}));
  auto [named, e2] = run(p, "google_drive_list", {{"query", "bob\\'s"}});
  ASSERT_FALSE(e2);
  ASSERT_EQ(named.Data.size(), 1u);
  EXPECT_EQ(named.Data[0]["id"], "name-1");
  auto [all, e3] = run(p, "google_drive_list", json::object());
  ASSERT_FALSE(e3);
  for (const auto& f : all.Data) EXPECT_NE(f["id"], "trash-1");
  // File names and contents come from outside, so the result is marked for the caller as not to be
  // trusted.
  EXPECT_TRUE(all.Untrusted);

  // The passport allows this read; it fails later, when the file turns out to be a folder. The
  // answer must then still say deny, not the decision made before the call.
  auto [folder, fe] = run(p, "google_drive_read", {{"file_id", "folder-1"}});
  ASSERT_TRUE(fe);
  EXPECT_EQ(fe->What(), "google: bad arguments: Team folder is a folder");
  EXPECT_EQ(folder.Decision, "deny");
  auto h = history();
  ASSERT_FALSE(h.empty());
  // The history puts "failed: " before the text, which sets a call that was allowed and then
  // failed apart from one that was refused.
  EXPECT_EQ(h.back().Reason, "failed: google: bad arguments: Team folder is a folder");
  EXPECT_EQ(h.back().Tool, "google_drive_read");

  auto [bin, be] = run(p, "google_drive_read", {{"file_id", "bin-1"}});
  ASSERT_FALSE(be) << be->What();
  // Each of the two invalid bytes becomes its own U+FFFD, EF BF BD in UTF-8. The literal is split
  // because the e of "end" would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(bin.Data["content"], "ok\xEF\xBF\xBD\xEF\xBF\xBD" "end");

  // Created under drive.create:root and readable through that grant alone.
  auto [made, me] = run(p, "google_drive_create", {{"name", " <Plan> & co "}, {"content", "line one"}});
  ASSERT_FALSE(me) << me->What();
  for (const char* k : {"ID", "Name", "MimeType", "webViewLink"}) EXPECT_TRUE(made.Data.contains(k)) << k;
  auto up = session.Control("/state")["uploads"].back();
  EXPECT_EQ(up["boundary"].get<std::string>().size(), 60u);
  // On the wire the name is trimmed and its special characters are escaped; the next check shows
  // that it decodes back to plain text.
  EXPECT_NE(up["metadataText"].get<std::string>().find("\\u003cPlan\\u003e \\u0026 co"), std::string::npos);
  EXPECT_EQ(up["metadata"], json({{"mimeType", "application/vnd.google-apps.document"}, {"name", "<Plan> & co"}}));
  EXPECT_EQ(up["mediaType"], "text/plain");
  std::string id = made.Data["ID"];
  auto [read, re] = run(p, "google_drive_read", {{"file_id", id}});
  ASSERT_FALSE(re) << re->What();
  EXPECT_EQ(read.Data["content"], "line one");
  // No write scope was granted either: having created the file under this passport is enough to
  // update it.
  auto [upd, ue] = run(p, "google_drive_update", {{"file_id", id}, {"content", "line two"}});
  ASSERT_FALSE(ue) << ue->What();
  auto [again, ae] = run(p, "google_drive_read", {{"file_id", id}});
  EXPECT_EQ(again.Data["content"], "line two");
  // Another passport without a grant for it is asked, not allowed.
  auto other = approved({"google.drive.list:*"});
  auto [no, ne] = run(other, "google_drive_read", {{"file_id", id}});
  EXPECT_NE(no.Decision, "allow");
}

TEST_P(ToolsTest, CalendarInvitesAndDrafts) {
  auto p = approved({"google.calendar.invite:primary/a@y.io,b@x.io", "google.gmail.draft:bob@example.com",
                     "google.calendar.write:primary"});
  auto [ev, ee] = run(p, "google_calendar_create", {{"summary", "Sync"}, {"start", "2027-01-01T10:00:00Z"},
                                                     {"end", "2027-01-01T11:00:00Z"}, {"attendees", "B@x.io, a@y.io"}});
  ASSERT_FALSE(ee) << ee->What();
  EXPECT_EQ(ev.Scope, "google.calendar.invite:primary/a@y.io,b@x.io");
  auto made = session.Control("/state")["events"].back();
  // Without sendUpdates=all Google would add the guests but not mail them the invitation.
  EXPECT_EQ(made["sendUpdates"], "all");
  EXPECT_EQ(made["attendees"], json::array({{{"email", "a@y.io"}}, {{"email", "b@x.io"}}}));
  // The start and end are not real times, yet the attendee error is what comes back: the scope is
  // worked out from the arguments before the event is built.
  auto [star, se] = run(p, "google_calendar_create",
                        {{"summary", "x"}, {"start", "s"}, {"end", "e"}, {"attendees", json::array({"*"})}});
  ASSERT_TRUE(se);
  EXPECT_EQ(star.Reason, "google: bad arguments: attendees must be email addresses");

  auto [d, de] = run(p, "google_gmail_draft", {{"to", " Bob@Example.com "}, {"subject", "Caf\u00e9\nnews"}, {"body", "Hi\r\nthere"}});
  ASSERT_FALSE(de) << de->What();
  EXPECT_EQ(d.Data["note"], "Saved as a draft. It has not been sent.");
  auto draft = session.Control("/state")["drafts"].back();
  EXPECT_EQ(draft["headers"]["To"], "bob@example.com");
  // The line feed becomes a space before the subject is encoded, so it is absent from the decoded
  // text as well, while the body keeps its CRLF.
  EXPECT_EQ(draft["headers"]["Subject"], "=?UTF-8?B?" + base::Base64Encode("Caf\u00e9 news") + "?=");
  EXPECT_EQ(draft["body"], "Hi\r\nthere");
  auto uses = store->Get(ctx, "org1", p.ID);
  ASSERT_TRUE(uses);
}

MURVO_DB_TEST_SUITE(ToolsTest);

}  // namespace
}  // namespace murvo::google
