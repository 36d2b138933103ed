#include "internal/mcpservers/store.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/domain/migrate.hpp"
#include "pkg/base/random.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "tests/standins/standins.hpp"
#include "tests/support/scoped_env.hpp"

namespace murvo::mcpservers {
namespace {

using nlohmann::json;

class MCPServerStoreTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Without a database the rest is skipped, leaving dir empty and store null.
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    // The random suffix keeps the directories of separate tests apart.
    dir = (std::filesystem::temp_directory_path() / ("mcps-" + base::RandomHex(6))).string();
    std::filesystem::create_directories(dir);
    store = std::make_shared<Store>(db, creds::NewSealer(dir, nullptr, nullptr), nullptr);
  }
  void TearDown() override {
    // dir is empty when SetUp returned early, so there is nothing to remove.
    if (!dir.empty()) std::filesystem::remove_all(dir);
    DBTest::TearDown();
  }
  // Keeps the requests sent to the path the tests append to the peer's base URL. The result is a
  // snapshot, so counts taken before and after a step can be compared.
  std::vector<json> mcpRequests(const standins::Session& s) {
    std::vector<json> out;
    for (const auto& r : s.Requests()) {
      if (r["path"] == "/mcp") out.push_back(r);
    }
    return out;
  }

  std::string dir;
  StorePtr store;
};

// Each row breaks one rule or sits just inside it. The error texts are compared in full, so a
// change of wording in Create or ValidateName has to be made here too.
TEST_P(MCPServerStoreTest, CreateValidatesWhatAPersonEnters) {
  const std::string ok = "https://mcp.example.test/mcp";
  struct Case {
    const char* name;
    NewServer in;
    std::string wantErr;  // "" accepted
  } cases[] = {
      {"two letters", {"ab", "", ok, {}}, ""},
      {"one letter", {"a", "", ok, {}}, "the identifier must be 2–32 lowercase letters, digits or underscores, starting with a letter"},
      {"leading digit", {"9lives", "", ok, {}}, "the identifier must be 2–32 lowercase letters, digits or underscores, starting with a letter"},
      {"capital after trimming", {" Tracker ", "", ok, {}}, "the identifier must be 2–32 lowercase letters, digits or underscores, starting with a letter"},
      {"reserved", {"quibra", "", ok, {}}, "\"quibra\" is reserved for the built-in Quibra server"},
      {"ftp", {"files", "", "ftp://h/x", {}}, "the URL must be an http:// or https:// address"},
      {"no host", {"nohost", "", "https:///x", {}}, "the URL must be an http:// or https:// address"},
      {"capital scheme", {"caps", "", "HTTPS://mcp.example.test/mcp", {}}, ""},
      {"user information", {"userinfo", "", "https://me:pw@mcp.example.test/", {}},
       "the URL must not carry a user name or password; put credentials in a header"},
      {"blank inside a header name", {"h1", "", ok, {{"X Key", "v"}}}, "header \"X Key\" is not valid"},
      {"line break in a value", {"h2", "", ok, {{"X-Key", "a\nb"}}}, "header \"X-Key\" is not valid"},
      {"colon in a name", {"h3", "", ok, {{"X:Key", "v"}}}, "header \"X:Key\" is not valid"},
      {"Host", {"h4", "", ok, {{"host", "other"}}}, "header \"host\" is not valid"},
      {"session id", {"h5", "", ok, {{"Mcp-Session-Id", "x"}}}, "header \"Mcp-Session-Id\" is not valid"},
      {"framing", {"h6", "", ok, {{"Transfer-Encoding", "chunked"}}}, "header \"Transfer-Encoding\" is not valid"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The rows share one organisation, so their names must differ or the duplicate check could
    // answer instead of the rule under test.
    auto got = store->Create(ctx, "o1", "u1", tc.in);
    if (tc.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().What();
      // The accepted rows leave the label blank, so it falls back to the name.
      EXPECT_EQ(got->Label, got->Name);
      EXPECT_TRUE(got->Enabled);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), tc.wantErr);
    }
  }
  // Only "ab" and "caps" are accepted; a refused row leaves no record behind.
  EXPECT_EQ(store->List(ctx, "o1").size(), 2u);
}

TEST_P(MCPServerStoreTest, HeadersAreSealedTrimmedAndNeverShown) {
  // Name, label, URL and header value are padded to show the trimming, and the entry with a blank
  // name should vanish.
  auto s = store->Create(ctx, "o1", "u1",
                         {" tracker ", " Tracker ", " https://mcp.example.test/mcp ", {{"Authorization", "  Bearer s3cret  "}, {" ", "x"}}});
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(s->Name, "tracker");
  EXPECT_EQ(s->Label, "Tracker");
  EXPECT_EQ(s->URL, "https://mcp.example.test/mcp");
  // The prefix marks sealed text, and the next check makes sure the secret does not appear in it
  // in plain form.
  EXPECT_TRUE(s->HeadersJSON.starts_with("mvseal1:"));
  EXPECT_EQ(s->HeadersJSON.find("s3cret"), std::string::npos);
  auto stored = store->Get(ctx, "o1", "tracker");
  ASSERT_TRUE(stored);
  // Reading the names back proves that the stored text can be unsealed and that the blank entry
  // was dropped.
  EXPECT_EQ(store->HeaderNames(*stored), std::vector<std::string>{"Authorization"});

  // Same name: refused in the organisation, accepted in another.
  auto again = store->Create(ctx, "o1", "u1", {"tracker", "", "https://x.test/", {}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "a server with the identifier \"tracker\" already exists");
  EXPECT_TRUE(store->Create(ctx, "o2", "u1", {"tracker", "", "https://x.test/", {}}));
}

TEST_P(MCPServerStoreTest, NothingIsStoredWithoutASealingKey) {
  // Takes away the key from the environment. The directory below lies under /dev/null, which is
  // not a directory, so no key file can be kept there either.
  testsupport::ScopedEnv noKey("MURVO_SECRET_KEY", nullptr);
  Store keyless(db, creds::NewSealer("/dev/null/no-such-dir", nullptr, nullptr), nullptr);
  auto got = keyless.Create(ctx, "o1", "u1", {"tracker", "", "https://mcp.example.test/", {{"Authorization", "x"}}});
  ASSERT_FALSE(got);
  // Only the prefix is compared, because the rest of the message comes from the sealer.
  EXPECT_TRUE(got.error().What().starts_with("could not save the server: ")) << got.error().What();
  EXPECT_TRUE(keyless.List(ctx, "o1").empty());
}

// Covers both checks in Create, the localhost name and blocked IP literals, then a host name that
// passes Create and is refused on connecting.
TEST_P(MCPServerStoreTest, AGuardedStoreRefusesAddressesOfThisMachineAndItsNetworks) {
  Store guarded(db, creds::NewSealer(dir, nullptr, nullptr), std::make_shared<mcphttp::Client>(mcphttp::Options{.Guarded = true}));
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://127.0.0.1:9/mcp", "127.0.0.1 resolves to 127.0.0.1, which is not reachable from an agent's browser"},
      {"http://[::1]/mcp", "::1 resolves to ::1, which is not reachable from an agent's browser"},
      {"http://10.1.2.3/mcp", "10.1.2.3 resolves to 10.1.2.3, which is not reachable from an agent's browser"},
      {"http://169.254.169.254/", "169.254.169.254 resolves to 169.254.169.254, which is not reachable from an agent's browser"},
      {"http://224.0.0.251:5353/mcp", "224.0.0.251 resolves to 224.0.0.251, which is not reachable from an agent's browser"},
      {"http://[ff02::fb]/mcp", "ff02::fb resolves to ff02::fb, which is not reachable from an agent's browser"},
      {"http://[2002:7f00:1::]:9/mcp", "2002:7f00:1:: resolves to 2002:7f00:1::, which is not reachable from an agent's browser"},
      {"http://localhost:8080/mcp", "localhost is not reachable from an agent's browser"},
      {"http://LocalHost./mcp", "localhost is not reachable from an agent's browser"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto got = guarded.Create(ctx, "o1", "u1", {"local", "", tc.url, {}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), tc.want);
  }
  EXPECT_TRUE(guarded.List(ctx, "o1").empty()) << "nothing refused is stored";
  // A name is judged when it is dialled.
  auto peer = standins::MCPPeer().NewSession();
  std::string url = peer.BaseURL() + "/mcp";
  // Zero-filled, with one byte held back from gethostname, so the name stays terminated even if it
  // is cut short.
  char host[256] = {0};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  url.replace(url.find("127.0.0.1"), 9, host);
  // Create does not resolve names, so this one is stored.
  auto named = guarded.Create(ctx, "o1", "u1", {"named", "", url, {}});
  ASSERT_TRUE(named) << named.error().What();
  auto listed = guarded.ListTools(ctx, *named);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().What().starts_with(std::string("MCP server unavailable: ") + host + " resolves to "))
      << listed.error().What();
  // The refusal came before anything was sent: the peer saw no request.
  EXPECT_TRUE(mcpRequests(peer).empty());
  // The person's own machine keeps its loopback servers.
  EXPECT_TRUE(store->Create(ctx, "o1", "u1", {"local", "", "http://127.0.0.1:9/mcp", {}}));
}

TEST_P(MCPServerStoreTest, ListsFiltersCachesAndCalls) {
  // Adds three tools to the peer's own. "bad name" fails the pattern because of its blank, and the
  // 60 letters pass it but make 65 characters with "peer_", one over the limit. Only "ok-tool"
  // should remain.
  auto peer = standins::MCPPeer().NewSession(
      {{"tools", {{{"name", "bad name"}}, {{"name", std::string(60, 't')}}, {{"name", "ok-tool"}, {"read_only", false}}}}});
  auto s = store->Create(ctx, "o1", "u1", {"peer", "Peer", peer.BaseURL() + "/mcp", {{"Authorization", "Bearer k1"}}});
  ASSERT_TRUE(s) << s.error().What();
  auto tools = store->ListTools(ctx, *s);
  ASSERT_TRUE(tools) << tools.error().What();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "write_note", "fail", "ok-tool"}));
  EXPECT_TRUE((*tools)[0].ReadOnly());
  EXPECT_EQ((*tools)[0].InputSchema["required"], json::array({"message"}));

  store->Client()->Drain();  // the listing's session end has arrived
  // Taken after the drain, so a late session end cannot be mistaken for a new listing.
  size_t seen = mcpRequests(peer).size();
  EXPECT_TRUE(store->IsReadOnly(ctx, *s, "echo"));
  EXPECT_FALSE(store->IsReadOnly(ctx, *s, "write_note"));
  // A name missing from the cached list does not trigger another listing.
  EXPECT_FALSE(store->IsReadOnly(ctx, *s, "missing"));
  EXPECT_EQ(mcpRequests(peer).size(), seen) << "the cached list answers";

  // Blank arguments must reach the peer as an empty object, which the check on the recorded call
  // confirms.
  auto reply = store->CallTool(ctx, *s, "write_note", "   ");
  ASSERT_TRUE(reply) << reply.error().What();
  EXPECT_EQ(json::parse(*reply)["id"], 1);
  auto reqs = mcpRequests(peer);
  json call;
  for (const auto& r : reqs) {
    // The unsealed header has to be on each request to the peer, not only on the tool call.
    EXPECT_EQ(r["headers"]["authorization"], "Bearer k1");
    // The body is checked first because value() throws on JSON that is not an object.
    if (r["body"].is_object() && r["body"].value("method", "") == "tools/call") call = r["body"];
  }
  EXPECT_EQ(call["params"], json({{"name", "write_note"}, {"arguments", json::object()}}));
  // Waits for the session end sent by CallTool; otherwise the peer could still count that session
  // as open.
  store->Client()->Drain();
  EXPECT_EQ(peer.Control("/counts")["open_sessions"], 0);

  // A new server of the same name starts without a cached list.
  ASSERT_TRUE(store->Delete(ctx, "o1", "peer"));
  // The row is already gone, so Get inside Delete finds nothing and its error is passed on.
  EXPECT_TRUE(base::Is(store->Delete(ctx, "o1", "peer").error(), ErrNotFound));
  auto again = store->Create(ctx, "o1", "u1", {"peer", "", peer.BaseURL() + "/mcp", {}});
  ASSERT_TRUE(again);
  seen = mcpRequests(peer).size();
  // The new record has another ID, so the answer needs a fresh listing; the higher request count
  // below proves that one was made.
  EXPECT_TRUE(store->IsReadOnly(ctx, *again, "echo"));
  EXPECT_GT(mcpRequests(peer).size(), seen);
}

TEST_P(MCPServerStoreTest, EnabledSwitchAndOrder) {
  ASSERT_TRUE(store->Create(ctx, "o1", "u1", {"first", "", "https://a.test/", {}}));
  ASSERT_TRUE(store->Create(ctx, "o1", "u1", {"second", "", "https://b.test/", {}}));
  ASSERT_TRUE(store->SetEnabled(ctx, "o1", "first", false));
  // An update that touches no row is reported as a missing server.
  EXPECT_TRUE(base::Is(store->SetEnabled(ctx, "o1", "none", false).error(), ErrNotFound));
  auto all = store->List(ctx, "o1");
  ASSERT_EQ(all.size(), 2u);
  // A disabled server stays in List, in order of creation, and is left out of Enabled.
  EXPECT_EQ(all[0].Name, "first");
  auto on = store->Enabled(ctx, "o1");
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].Name, "second");
  // "second" exists only in "o1", so another organisation cannot find it by name.
  EXPECT_TRUE(base::Is(store->Get(ctx, "o2", "second").error(), ErrNotFound));
}

// Tests written with TEST_P run only once the suite is instantiated with its parameters.
MURVO_DB_TEST_SUITE(MCPServerStoreTest);

}  // namespace
}  // namespace murvo::mcpservers
