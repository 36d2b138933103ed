#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cmd/server/gateway.hpp"
#include "internal/domain/frame_records.hpp"
#include "internal/domain/migrate.hpp"
#include "pkg/base/random.hpp"
#include "pkg/orm/testdb/testdb.hpp"

using namespace murvo;
namespace fs = std::filesystem;

namespace {

struct Captured {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  logger::LoggerPtr log() const {
    auto sink = [l = lines](std::string_view line) {
      l->emplace_back(line);
      return true;
    };
    return *logger::NewWithWriters({.Level = "debug", .Format = "json"}, sink, sink);
  }
  bool has(std::string_view text) const {
    for (const auto& l : *lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

class GitHubWiringTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    dir = fs::temp_directory_path() / ("gh-wiring-" + base::RandomHex(6));
    fs::create_directories(dir);
    key = (dir / "app.pem").string();
    if (FILE* p = popen(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key + " 2>&1").c_str(), "r"))
      pclose(p);
    std::ofstream(dir / "junk.pem") << "not a key\n";
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
    DBTest::TearDown();
  }
  fs::path dir;
  std::string key;
};

TEST_P(GitHubWiringTest, AppLinksBrokerToolsAndTheIntegration) {
  if (!db) GTEST_SKIP();
  struct Case {
    std::string name;
    server::GitHubInputs in;
    bool app, tools, loadedLine, warning;
  };
  std::vector<Case> cases = {
      {"key path without client id", {.PrivateKeyPath = key}, false, false, false, false},
      {"client id without key path", {.ClientID = "Iv1.x"}, false, false, false, false},
      {"unreadable key", {.ClientID = "Iv1.x", .PrivateKeyPath = (dir / "junk.pem").string()}, false, false, false,
       true},
      {"no client secret", {.ClientID = "Iv1.x", .PrivateKeyPath = key}, true, true, false, false},
      {"complete", {.ClientID = "Iv1.x", .PrivateKeyPath = key, .ClientSecret = "s"}, true, true, true, false},
  };
  for (const auto& c : cases) {
    Captured out;
    auto g = server::BuildGateway(db, (dir / "data").string(), false, out.log(), {}, c.in);
    EXPECT_EQ(g.GitHubApp != nullptr, c.app) << c.name;
    EXPECT_EQ(g.GitHubTools != nullptr && g.GitHubToolsView != nullptr && g.GitHubBroker != nullptr, c.tools)
        << c.name;
    EXPECT_EQ(out.has("github app loaded"), c.loadedLine) << c.name;
    EXPECT_EQ(out.has("github app not loaded"), c.warning) << c.name;
    EXPECT_EQ(g.GitHubNote, c.warning ? server::kGitHubNote : "") << c.name;

    // Linked by somebody: connected only with a client secret.
    domain::Setting link{.OrgID = "org1",
                         .UserID = "u1",
                         .Key = "gh_inst:7",
                         .Value = R"({"id":7,"account":"OctoCat","type":"User","selection":"all","repos":2,)"
                                  R"("linked_at":"2026-01-01T00:00:00Z"})"};
    ASSERT_TRUE(db->Upsert(ctx, link, domain::SettingUpsert()).has_value());
    passport::Registry reg;
    server::RegisterIntegrations(reg, g.GitHubLinks);
    auto connected = reg.Connected(ctx, "org1");
    bool gh = false;
    for (const auto& i : connected) gh = gh || i.Service == "github";
    EXPECT_EQ(gh, c.loadedLine) << c.name;
  }
}

TEST_P(GitHubWiringTest, TargetsOfLinkedAccounts) {
  if (!db) GTEST_SKIP();
  Captured out;
  auto g = server::BuildGateway(db, (dir / "data").string(), false, out.log(), {},
                                {.ClientID = "Iv1.x", .PrivateKeyPath = key, .ClientSecret = "s"});
  domain::Setting link{.OrgID = "org1",
                       .UserID = "u1",
                       .Key = "gh_inst:7",
                       .Value = R"({"id":7,"account":"OctoCat","type":"User","selection":"all","repos":2})"};
  ASSERT_TRUE(db->Upsert(ctx, link, domain::SettingUpsert()).has_value());
  passport::Registry reg;
  server::RegisterIntegrations(reg, g.GitHubLinks);
  std::vector<std::string> targets;
  for (const auto& i : reg.Connected(ctx, "org1"))
    if (i.Service == "github") targets = i.Targets(ctx, "org1");
  EXPECT_EQ(targets, (std::vector<std::string>{"github.com/octocat", "api.github.com/repos/octocat",
                                               "api.github.com/orgs/octocat", "api.github.com/users/octocat",
                                               "raw.githubusercontent.com/octocat", "codeload.github.com/octocat",
                                               "gist.github.com/octocat"}));
  EXPECT_TRUE(reg.Connected(ctx, "org2").empty() ||
              std::none_of(reg.Connected(ctx, "org2").begin(), reg.Connected(ctx, "org2").end(),
                           [](const passport::Integration& i) { return i.Service == "github"; }));
  // Without a database nothing of GitHub is built, and the record stays unconnected.
  auto none = server::BuildGateway(nullptr, (dir / "data").string(), false, out.log(), {},
                                   {.ClientID = "Iv1.x", .PrivateKeyPath = key, .ClientSecret = "s"});
  EXPECT_EQ(none.GitHubTools, nullptr);
  EXPECT_EQ(none.GitHubLinks, nullptr);
}

MURVO_DB_TEST_SUITE(GitHubWiringTest);

}  // namespace
