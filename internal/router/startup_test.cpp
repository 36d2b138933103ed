/*
 * Runs the start-up wiring over combinations of settings and compares both the enabled state and
 * the exact sequence of log messages.
 */
#include "internal/router/startup.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
namespace r = murvo::router;

TEST(ModelAccess, StartUpLinesAndWiring) {
  struct Case {
    std::string name, router_url, router_key, keys_url, keys_token, person;
    bool enabled;
    std::vector<std::string> lines;
  };
  const std::string unset = "QUENDEL_INTERNAL_TOKEN unset; keys will be minted as the signed-in user instead";
  const std::string scoped = "planner will mint a scoped key per plan";
  const std::string shared =
      "planner is using the shared SMART_ROUTER_KEY; configure QUENDEL_INTERNAL_TOKEN to mint per-plan keys instead";
  const std::string off =
      "smart-router not configured; task planning will fail until SMART_ROUTER_URL is set, plus either "
      "QUENDEL_INTERNAL_TOKEN or SMART_ROUTER_KEY";
  // The third row has a key-service URL but nobody to mint as, so it logs the scoped-key line and
  // still ends up disabled. In the fourth the shared key does the signing, as there is no key
  // service.
  for (const Case& tc : std::vector<Case>{
           {"key service with its token", "http://r", "", "http://k/api/v1", "svc", "", true, {scoped}},
           {"key service as the person", "http://r", "", "http://k", "", "p", true, {unset, scoped}},
           {"key service, nobody signed in", "http://r", "", "http://k", "", "", false, {unset, scoped, off}},
           {"shared key", "http://r", "k", "", "", "", true, {unset, shared}},
           {"nothing", "", "", "", "", "", false, {unset, off}},
       }) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> got;
    auto log = *murvo::logger::NewWithWriters(
        {.Level = "debug", .Format = "json"},
        [&](std::string_view line) {
          got.push_back(json::parse(line)["msg"]);
          return true;
        },
        [](std::string_view) { return true; });
    murvo::config::Config cfg;
    cfg.SmartRouterURL = tc.router_url;
    cfg.SmartRouterKey = tc.router_key;
    cfg.QuendelBaseURL = tc.keys_url;
    cfg.QuendelInternalToken = tc.keys_token;
    std::string person = tc.person;
    // The callback reads person by reference, so person is declared before access and outlives it.
    auto access = r::NewModelAccess(cfg, std::make_shared<murvo::quendel::TokenFunc>([&] { return person; }), log);
    EXPECT_EQ(access.Router->Enabled(), tc.enabled);
    // Compares the whole list, so an extra, missing or reordered line fails as well.
    EXPECT_EQ(got, tc.lines);
    if (!tc.keys_url.empty()) {
      EXPECT_EQ(access.Keys->BaseURL(), "http://k");
    }
  }
}
