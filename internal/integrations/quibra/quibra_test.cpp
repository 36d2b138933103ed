#include "internal/integrations/quibra/quibra.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/creds/credentials.hpp"
#include "internal/domain/frame_records.hpp"
#include "internal/domain/migrate.hpp"
#include "pkg/base/random.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "tests/standins/standins.hpp"
#include "tests/support/auth_standin.hpp"

namespace murvo::quibra {
namespace {

using nlohmann::json;

// The slashes go first, so "/sse/" is seen as "/sse" and becomes "/mcp". The prefix "Murvo on " is
// 9 bytes, so a 120-byte host gives 129 bytes, cut to 100.
TEST(QuibraTextTest, StreamableURLAndTokenName) {
  EXPECT_EQ(StreamableURL("http://h/sse/"), "http://h/mcp");
  EXPECT_EQ(StreamableURL("http://h/mcp/"), "http://h/mcp");
  EXPECT_EQ(StreamableURL("http://h/x//"), "http://h/x");
  EXPECT_EQ(TokenName(""), "Murvo");
  EXPECT_EQ(TokenName("box"), "Murvo on box");
  EXPECT_EQ(TokenName(std::string(120, 'h')).size(), 100u);
}

class QuibraClientTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Without a database, dir stays empty and TearDown has nothing to remove.
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    dir = (std::filesystem::temp_directory_path() / ("qb-" + base::RandomHex(6))).string();
    std::filesystem::create_directories(dir);
    auto opened = testsupport::AuthStandin::Open();
    if (!opened) {
      const char* ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") FAIL() << opened.error().What();
      GTEST_SKIP() << opened.error().What();
    }
    auth = *opened;
    // The claims name u1 of o1, the person most tests ask for; the client mints only when the
    // session matches the person.
    session = auth.Mint({{"sub", "u1"}, {"org_id", "o1"}});
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
    DBTest::TearDown();
  }
  ClientPtr client(json wsOptions = json::object()) {
    wsOptions["auth_url"] = auth.BaseURL();
    ws = standins::WorkspaceMCP().NewSession(wsOptions);
    auto c = NewClient(auth.BaseURL() + "/", ws.BaseURL() + "/mcp/", db,
                       std::make_shared<quendel::TokenFunc>([this] { return session; }), nullptr,
                       {.Now = [this] { return now; }});
    c->WithDataDir(dir);
    return c;
  }
  size_t mints() { return auth.CountRequests("/api/v1/users/me/personal-access-tokens"); }
  // Counts requests to the newest workspace session only, because client() replaces ws.
  size_t wsCalls() {
    size_t n = 0;
    for (const auto& r : ws.Requests()) n += r["path"] == "/mcp";
    return n;
  }

  std::string dir, session;
  testsupport::AuthStandin auth;
  standins::Session ws;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

TEST_P(QuibraClientTest, MintsOnceStoresSealedAndMintsAgainAfterRevocation) {
  auto c = client();
  EXPECT_EQ(c->URL(), ws.BaseURL() + "/mcp");
  auto tools = c->ListTools(ctx, "o1", "u1");
  ASSERT_TRUE(tools) << tools.error().What();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_TRUE(c->IsReadOnly(ctx, "o1", "u1", "search_docs"));
  EXPECT_FALSE(c->IsReadOnly(ctx, "o1", "u1", "create_doc"));
  ASSERT_EQ(mints(), 1u);
  // The buffer is zeroed and one byte is held back, so the name ends in a zero byte even when
  // gethostname cuts it.
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  auto mintReq = auth.Requests("/api/v1/users/me/personal-access-tokens")[0];
  // The whole body is compared, so this also proves that an ordinary mint sends no "scopes"
  // member.
  EXPECT_EQ(mintReq["body"], json({{"name", std::string("Murvo on ") + host}}));
  EXPECT_EQ(mintReq["headers"]["authorization"], "Bearer " + session);

  // The person is part of the key, and the value must carry the seal's prefix and never the plain
  // token.
  auto row = db->SelectOne<domain::Setting>(ctx, "WHERE org_id = ? AND key = ?", {"o1", "quibra_pat:u1"});
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->Value.starts_with("mvseal1:"));
  std::string pat = c->stored(ctx, "o1", "u1");
  EXPECT_EQ((*row)->Value.find(pat), std::string::npos);
  EXPECT_TRUE(c->Connected(ctx, "o1", "u1"));

  // The token is reused; revoked, the call mints a new one and repeats once.
  ASSERT_TRUE(c->CallTool(ctx, "o1", "u1", "create_doc", " "));
  EXPECT_EQ(mints(), 1u);
  auth.Revoke(pat);
  // Taken after the revocation, so the difference of 2 is the refused call plus its one repeat
  // with the new token.
  size_t before = wsCalls();
  auto r = c->CallTool(ctx, "o1", "u1", "create_doc", R"({"title":"t"})");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(json::parse(*r)["result"]["content"][0]["text"], R"(create_doc: {"title":"t"})");
  EXPECT_EQ(mints(), 2u);
  EXPECT_EQ(wsCalls() - before, 2u);
  EXPECT_NE(c->stored(ctx, "o1", "u1"), pat);
}

TEST_P(QuibraClientTest, ARejectedTokenTwiceAndOtherStatuses) {
  {
    // Nothing is stored yet: the first mint is refused with 401, a second mint is refused too, and
    // the client then gives up. That makes 2 mints and no endless loop.
    auto c = client({{"status", 401}});
    auto r = c->ListTools(ctx, "o1", "u1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "quibra rejected the access token");
    EXPECT_EQ(mints(), 2u);
  }
  {
    // A 202 is an error even though it is a 2xx status, and the message carries the reply body.
    auto c = client({{"status", 202}});
    auto r = c->CallTool(ctx, "o1", "u1", "create_doc", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "quibra mcp returned 202: {}");
  }
  {
    // The same list sent as an event stream must decode to the same two tools.
    auto c = client({{"sse", true}});
    auto r = c->ListTools(ctx, "o1", "u1");
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->size(), 2u);
  }
}

TEST_P(QuibraClientTest, AFailedMintBacksOffWhileConnectMintsAtOnce) {
  auto c = client();
  auth.Fail({{"op", "mint_pat"}, {"status", 500}, {"body", {{"error", "down"}}}});
  auto first = c->Token(ctx, "o1", "u1");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().What(), R"(mint quibra token: auth returned 500: {"error":"down"})");
  EXPECT_EQ(mints(), 1u);
  // One second short of the default 300-second back-off, so Token fails without a request.
  // Connect, at the same instant, still mints.
  now += std::chrono::seconds(299);
  auto again = c->Token(ctx, "o1", "u1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrNotConnected));
  EXPECT_EQ(mints(), 1u) << "no request during the back-off";
  ASSERT_TRUE(c->Connect(ctx, "o1", "u1", session, false));
  EXPECT_EQ(mints(), 2u);
  EXPECT_TRUE(c->Token(ctx, "o1", "u1"));
  // Forced, it mints again and replaces the token.
  std::string old = c->stored(ctx, "o1", "u1");
  ASSERT_TRUE(c->Connect(ctx, "o1", "u1", session, true));
  EXPECT_NE(c->stored(ctx, "o1", "u1"), old);

  // A back-off ends with its age.
  auth.Fail({{"op", "mint_pat"}, {"status", 500}});
  ASSERT_FALSE(c->Token(ctx, "o2", "u1"));  // the session is not of o2: no mint, no back-off
  session = auth.Mint({{"sub", "u2"}, {"org_id", "o1"}});
  ASSERT_FALSE(c->Token(ctx, "o1", "u2"));
  size_t m = mints();
  // 301 seconds is past the 300-second limit, so exactly one more mint goes out.
  now += std::chrono::seconds(301);
  EXPECT_TRUE(c->Token(ctx, "o1", "u2"));
  EXPECT_EQ(mints(), m + 1);
}

TEST_P(QuibraClientTest, ForeignSessionsAndUnreadableTokens) {
  auto c = client();
  session = auth.Mint({{"sub", "u1"}, {"org_id", "other"}});
  auto r = c->Token(ctx, "o1", "u1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNotConnected));
  // The claims are compared before any request is sent, so a session of another organisation costs
  // no mint.
  EXPECT_EQ(mints(), 0u);
  EXPECT_TRUE(base::Is(c->Connect(ctx, "o1", "u1", session, false).error(), ErrNotConnected));
  // No back-off was recorded: the right session mints at once.
  session = auth.Mint({{"sub", "u1"}, {"org_id", "o1"}});
  // A stored token sealed under another key counts as absent.
  domain::Setting row{.OrgID = "o1", .UserID = "", .Key = "quibra_pat:u1", .Value = "mvseal1:AAAA", .UpdatedAt = base::Time::Now()};
  ASSERT_TRUE(db->Upsert(ctx, row, domain::SettingUpsert()));
  EXPECT_FALSE(c->Connected(ctx, "o1", "u1"));
  EXPECT_TRUE(c->Token(ctx, "o1", "u1"));
  EXPECT_EQ(mints(), 1u);
}

TEST_P(QuibraClientTest, SwitchAndCloudTokens) {
  auto c = client();
  EXPECT_TRUE(c->EnabledFor(ctx, "o1", "u1"));
  ASSERT_TRUE(c->Token(ctx, "o1", "u1"));
  ASSERT_TRUE(c->SetEnabledFor(ctx, "o1", "u1", false));
  // Switching off twice must succeed as well. The switch belongs to one person, so u2 stays
  // enabled, and it leaves the stored token alone: u1 is still connected afterwards.
  ASSERT_TRUE(c->SetEnabledFor(ctx, "o1", "u1", false));
  EXPECT_FALSE(c->EnabledFor(ctx, "o1", "u1"));
  EXPECT_TRUE(c->EnabledFor(ctx, "o1", "u2"));
  ASSERT_TRUE(c->SetEnabledFor(ctx, "o1", "u1", true));
  EXPECT_TRUE(c->EnabledFor(ctx, "o1", "u1"));
  EXPECT_TRUE(c->Connected(ctx, "o1", "u1"));

  // Built over the directory the client was given, so it can open what the client sealed.
  auto sealer = creds::NewSealer(dir, nullptr, nullptr);
  ASSERT_TRUE(c->ConnectCloud(ctx, "o1", "u1", session));
  std::string first = creds::CloudToken(ctx, db, *sealer, "o1", "u1");
  ASSERT_TRUE(c->ConnectCloud(ctx, "o1", "u1", session));
  std::string second = creds::CloudToken(ctx, db, *sealer, "o1", "u1");
  EXPECT_FALSE(first.empty());
  EXPECT_NE(first, second);
  auto reqs = auth.Requests("/api/v1/users/me/personal-access-tokens");
  // One mint by Token and two by ConnectCloud, which mints anew each time; the last request
  // therefore carries the cloud scope.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2]["body"]["scopes"], json::array({"murvo_cloud"}));
  EXPECT_TRUE(base::Is(c->ConnectCloud(ctx, "o1", "u1", "").error(), ErrNotConnected));
}

MURVO_DB_TEST_SUITE(QuibraClientTest);

}  // namespace
}  // namespace murvo::quibra
