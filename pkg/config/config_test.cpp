/*
 * Checks what LoadFrom makes of a set of environment variables. Each test gets its settings
 * through With, which answers lookups from an in-memory map instead of the process environment,
 * and compares fields of the returned Config. The cases cover the defaults, the parsing of
 * numbers, durations, lists and switches, and values that follow from other values. Every call to
 * With takes its own map, so cases share no variables.
 */
#include <gtest/gtest.h>

#include <map>

#include "pkg/config/config.hpp"

using namespace murvo::config;
using namespace std::chrono_literals;

namespace {

// A name outside the map gives nullopt, while a name mapped to "" gives an empty string, so a case
// can tell an unset variable from a blank one.
Config With(std::map<std::string, std::string> env) {
  return LoadFrom([env](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace

TEST(Config, Defaults) {
  Config c = With({});
  EXPECT_EQ(c.ServerMode, "local");
  EXPECT_EQ(c.DataDir, "./data");
  EXPECT_EQ(c.DBPath, "./data/murvo.db");
  EXPECT_EQ(c.SmartRouterURL, "http://localhost:8083/v1");
  EXPECT_EQ(c.PlannerModel, "auto");
  EXPECT_EQ(c.GatewayURL, "http://127.0.0.1:8110");
  EXPECT_EQ(c.StepMaxRuntime, 2h);
  EXPECT_EQ(c.StepTTL, 30min);
  EXPECT_EQ(c.AskTimeout, 180s);
  EXPECT_EQ(c.ChannelRoundDeadline, 10min);
  EXPECT_EQ(c.CloudDrivePullEvery, 60s);
  EXPECT_EQ(c.ComputerNetwork, "bridge");
  EXPECT_EQ(c.WorkerCompute, "gce");
  EXPECT_EQ(c.CloudMaxConcurrency, 4);
  EXPECT_EQ(c.MaxVMsOrg, 3);
  EXPECT_EQ(c.MaxVMsProject, 8);
  EXPECT_EQ(c.QuendelBaseURL, "http://localhost:8081");
  EXPECT_EQ(c.GoogleOAuthRedirectURL, "http://127.0.0.1:8110/integrations/google/callback");
  EXPECT_EQ(c.GeminiLiveModel, "models/gemini-3.8-live");
  EXPECT_FALSE(c.CloudAccept);
  EXPECT_TRUE(c.CORSOrigins.empty());
  EXPECT_EQ(c.Port, "");
  EXPECT_EQ(c.ListenHost, "127.0.0.1");
  EXPECT_EQ(With({{"MURVO_LISTEN_HOST", "0.0.0.0"}}).ListenHost, "0.0.0.0");
  // Without a configured secret one is made up: 64 lowercase hex digits, the length of 32 bytes.
  EXPECT_EQ(c.StepTokenSecret.size(), 64u);
  EXPECT_EQ(c.StepTokenSecret.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Config, GatewayAddressFollowsPort) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"PORT", ""}}, "http://127.0.0.1:8110"},
      {{{"PORT", "0"}}, "http://127.0.0.1:8110"},
      {{{"PORT", "9000"}}, "http://127.0.0.1:9000"},
      {{{"PORT", "9000"}, {"MURVO_GATEWAY_URL", "http://gw:1"}}, "http://gw:1"},
  };
  // An empty or zero PORT leaves the default port 8110, 9000 replaces it, and an explicit
  // MURVO_GATEWAY_URL wins over PORT.
  for (auto& c : cases) EXPECT_EQ(With(c.env).GatewayURL, c.want);
}

TEST(Config, NumbersAndDurationsCountOnlyWhenPositive) {
  struct Case {
    const char* ttl;
    std::chrono::nanoseconds want;
  } ttls[] = {{"0", 30min}, {"-5m", 30min}, {"soon", 30min}, {"45m", 45min}, {"1h30m", 90min}, {"", 30min}};
  // Zero, negative, empty and unreadable texts fall back to 30 minutes; 1h30m adds up to 90.
  for (auto& c : ttls) EXPECT_EQ(With({{"MURVO_STEP_TTL", c.ttl}}).StepTTL, c.want) << c.ttl;

  struct IntCase {
    const char* v;
    int want;
  } ints[] = {{" 5", 3}, {"5 ", 3}, {"0", 3}, {"-2", 3}, {"x", 3}, {"+7", 7}, {"12", 12}, {"99999999999999999999", 3}};
  // Spaces around the digits or a value too large for an int give the default 3, but a leading
  // plus is accepted.
  for (auto& c : ints) EXPECT_EQ(With({{"MURVO_CLOUD_MAX_VMS_ORG", c.v}}).MaxVMsOrg, c.want) << c.v;
}

TEST(Config, ListsSwitchesAndWorkspace) {
  // The commas make four pieces, two of them blank once trimmed, so two origins remain.
  Config c = With({{"MURVO_CORS_ORIGINS", " http://a.test , ,http://b.test,"}});
  EXPECT_EQ(c.CORSOrigins, (std::vector<std::string>{"http://a.test", "http://b.test"}));

  struct SwitchCase {
    const char* v;
    bool on;
  } switches[] = {{" YES ", true}, {"1", true}, {"True", true}, {"on", false}, {"", false}, {"0", false}};
  // This switch ignores case and outer spaces, yet "on" does not count.
  for (auto& s : switches) EXPECT_EQ(With({{"MURVO_CLOUD_ACCEPT", s.v}}).CloudAccept, s.on) << s.v;

  struct WsCase {
    const char* v;
    bool off;
  } ws[] = {{"yes", false}, {" 1", false}, {"1", true}, {"TRUE", true}, {"true ", false}};
  // This switch is stricter: "yes" and padded values leave it off. When on, it empties both Quibra
  // URLs, while AuthAPIURL still takes the same variable.
  for (auto& w : ws) {
    Config cfg = With({{"QUIBRA_MCP_DISABLED", w.v}, {"QUIBRA_AUTH_API_URL", "http://auth.test"}});
    EXPECT_EQ(cfg.QuibraMCPURL.empty(), w.off) << w.v;
    EXPECT_EQ(cfg.QuibraAuthURL.empty(), w.off) << w.v;
    EXPECT_EQ(cfg.AuthAPIURL, "http://auth.test");
  }
}

TEST(Config, PathsAndSecrets) {
  EXPECT_EQ(With({{"MURVO_WORKER_URL", "https://w.test/a/b//"}}).WorkerURL, "https://w.test/a/b");
  EXPECT_EQ(With({{"MURVO_DATA_DIR", "/srv/m"}}).DBPath, "/srv/m/murvo.db");
  EXPECT_EQ(With({{"MURVO_DATA_DIR", "/srv/m"}, {"MURVO_DB_PATH", "/x.db"}}).DBPath, "/x.db");
  // Two loads must differ, which rules out a fixed fallback secret.
  EXPECT_NE(With({}).StepTokenSecret, With({}).StepTokenSecret);
  EXPECT_EQ(With({{"MURVO_STEP_TOKEN_SECRET", "s3"}}).StepTokenSecret, "s3");
  EXPECT_EQ(With({{"NOTIFICATIONS_API_URL", "http://n2"}}).NotificationsBaseURL, "http://n2");
  EXPECT_EQ(With({{"NOTIFICATIONS_API_URL", "http://n2"}, {"NOTIFICATIONS_BASE_URL", "http://n1"}}).NotificationsBaseURL,
            "http://n1");
}
