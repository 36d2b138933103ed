#include "internal/handlers/voice.hpp"

#include <gtest/gtest.h>

#include "internal/domain/frame_records.hpp"
#include "internal/domain/records.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "tests/standins/standins.hpp"

namespace murvo::handlers {
namespace {

using nlohmann::json;

class VoiceRoutesTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // The tests repeat this check and skip, because returning from SetUp does not stop the test
    // body from running.
    if (!db) return;
    ASSERT_TRUE(db->Migrate(ctx, {&domain::Setting::Schema(), &domain::Agent::Schema()}));
    standin = standins::VoiceService().NewSession({{"api_key", "gk-1"}});
    clock = *base::ParseRFC3339("2026-12-16T12:00:00Z");
    // The agent is retired on purpose: a voice session must work for it anyway, unlike task
    // creation, which asks for an active one.
    domain::Agent a{.ID = "a-1", .OrgID = "o-1", .Name = "Ada", .Role = "developer", .Description = "Builds",
                    .Status = "retired"};
    ASSERT_TRUE(db->Insert(ctx, a));
  }
  // Replaces real sign-in with a middleware that sets fixed claims. Several apps can wrap one
  // handler, which lets a test show that people and organisations share its limiter. The handler
  // must outlive the app, as its routes point to it.
  std::unique_ptr<web::App> AppFor(VoiceHandler& h, std::string org = "o-1", std::string user = "u-1") {
    auto app = std::make_unique<web::App>();
    auto api = app->Group("/api/v1", {[org, user](web::Ctx& c) {
                            c.Locals("claims", middleware::Claims{.UserID = user, .OrgID = org});
                            c.Locals("userID", user);
                            c.Next();
                          }});
    h.RegisterRoutes(api);
    return app;
  }
  // Both lambdas read the fixture's clock at each call, so changing clock later affects handlers
  // that already exist.
  std::unique_ptr<VoiceHandler> Handler(std::string key = "gk-1") {
    auto svc = std::make_shared<voice::Service>(db, key, "", standin.BaseURL());
    svc->WithClock([this] { return clock; });
    return std::make_unique<VoiceHandler>(svc, db, [this] { return clock; });
  }
  // A body that is not JSON gives a discarded value instead of an exception.
  std::pair<int, json> Call(web::App& app, std::string method, std::string path, std::string body = "") {
    auto r = app.Test({.Method = method, .Target = "/api/v1" + path, .Body = body});
    return {r.Status, json::parse(r.Body, nullptr, false)};
  }
  // Reads the most recent token request, so call it right after the mint it is meant to check.
  json LastSetup() { return standin.Control("/tokens")["tokens"].back()["body"]["bidiGenerateContentSetup"]; }
  standins::Session standin;
  base::Time clock;
};

TEST_P(VoiceRoutesTest, SettingsAndTheirRefusals) {
  if (!db) GTEST_SKIP();
  auto h = Handler();
  auto app = AppFor(*h);
  auto [s0, v0] = Call(*app, "GET", "/voice");
  EXPECT_EQ(s0, 200);
  EXPECT_EQ(v0["available"], true);
  EXPECT_EQ(v0["voice"], "Zephyr");
  EXPECT_EQ(v0["voices"].size(), 30u);
  EXPECT_EQ(v0["model"], "models/gemini-3.8-live");
  EXPECT_EQ(v0["models"], (json{{{"id", "models/gemini-3.8-live"}}, {{"id", "models/gemini-3.8-live-extended-thinking"}}}));
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The first five are refused by the handler's own checks. The last reaches SetVoice, which
  // treats names as case-sensitive: "Puck" is known, "puck" is not. The "gemini-9" case pairs a
  // valid voice with a bad model to show that the voice is not saved either.
  const Case cases[] = {
      {"", 400, "invalid body"},
      {"{}", 400, "invalid body"},
      {R"({"voice": "", "model": ""})", 400, "invalid body"},
      {R"({"voice": 3})", 400, "invalid body"},
      {R"({"voice": "Puck", "model": "gemini-9"})", 400, "unknown voice model"},
      {R"({"voice": "puck"})", 400, "unknown voice \"puck\""},
  };
  for (const auto& c : cases) {
    auto [s, v] = Call(*app, "PUT", "/voice", c.body);
    EXPECT_EQ(s, c.status) << c.body;
    EXPECT_EQ(v.value("error", ""), c.error) << c.body;
  }
  EXPECT_EQ(db->Count<domain::Setting>(ctx).value_or(-1), 0);  // the model check comes before any write
  // The model is sent by its short name and comes back with the "models/" prefix.
  auto [s1, v1] = Call(*app, "PUT", "/voice", R"({"voice": "Puck", "model": "gemini-3.8-live-extended-thinking"})");
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(v1["voice"], "Puck");
  EXPECT_EQ(v1["model"], "models/gemini-3.8-live-extended-thinking");
  EXPECT_EQ(Call(*app, "GET", "/voice").second, v1);
}

TEST_P(VoiceRoutesTest, SessionsOfEachKindAndTheLimit) {
  if (!db) GTEST_SKIP();
  auto h = Handler();
  auto app = AppFor(*h);
  // Choosing values other than the defaults lets the checks below tell the person's settings from
  // the defaults.
  ASSERT_EQ(Call(*app, "PUT", "/voice", R"({"voice": "Kore", "model": "gemini-3.8-live-extended-thinking"})").first,
            200);

  auto [s1, mgr] = Call(*app, "POST", "/voice/session");
  ASSERT_EQ(s1, 200) << mgr.dump();
  EXPECT_EQ(mgr["voice"], "Kore");
  EXPECT_EQ(mgr["model"], "models/gemini-3.8-live-extended-thinking");
  // Thirty minutes after the fixed clock; the preview further down gets two.
  EXPECT_EQ(mgr["expires_at"], "2026-12-16T12:30:00Z");
  EXPECT_EQ(LastSetup()["generationConfig"]["thinkingConfig"], (json{{"thinkingLevel", "LOW"}}));

  // An agent of the organisation, whatever its status, speaks with its own voice.
  auto [s2, ag] = Call(*app, "POST", "/voice/session", R"({"agent_id": " a-1 ", "handle": " h-9 "})");
  ASSERT_EQ(s2, 200) << ag.dump();
  EXPECT_EQ(ag["voice"], voice::AgentVoice("a-1"));
  std::string text = LastSetup()["systemInstruction"]["parts"][0]["text"];
  EXPECT_TRUE(text.starts_with("You are the voice of Ada, the Developer, an agent")) << text;
  EXPECT_EQ(LastSetup()["sessionResumption"], (json{{"handle", "h-9"}}));

  // Transcription gives the default model and voice although this person chose others above.
  auto [s3, tr] = Call(*app, "POST", "/voice/session", R"({"mode": "transcribe"})");
  ASSERT_EQ(s3, 200);
  EXPECT_EQ(tr["model"], "models/gemini-3.8-live");
  EXPECT_EQ(tr["voice"], "Zephyr");

  auto [s4, pv] = Call(*app, "POST", "/voice/preview", R"({"voice": "Puck"})");
  ASSERT_EQ(s4, 200);
  EXPECT_EQ(pv["voice"], "Puck");
  EXPECT_EQ(pv["expires_at"], "2026-12-16T12:02:00Z");

  struct Case {
    std::string path, body;
    int status;
    std::string error;
  };
  // The three bad bodies are refused before the limiter and use no grant; the unknown agent and
  // the bad handle each use one.
  const Case cases[] = {
      {"/voice/preview", R"({"voice": "puck"})", 400, "choose a valid voice to preview"},
      {"/voice/preview", "nope", 400, "choose a valid voice to preview"},
      {"/voice/session", "nope", 400, "invalid body"},
      {"/voice/session", R"({"agent_id": "a-404"})", 404, "that agent is not one of yours"},
      {"/voice/session", R"({"handle": "has space"})", 400, "invalid voice resume handle"},
  };
  for (const auto& c : cases) {
    auto [s, v] = Call(*app, "POST", c.path, c.body);
    EXPECT_EQ(s, c.status) << c.body;
    EXPECT_EQ(v.value("error", ""), c.error) << c.body;
  }
  // The same person in another organisation: the agent of o-1 must not be found from o-2.
  auto otherOrg = AppFor(*h, "o-2", "u-1");
  EXPECT_EQ(Call(*otherOrg, "POST", "/voice/session", R"({"agent_id": "a-1"})").first, 404);
  // The failure applies to one mint only, as the previews in the loop below succeed again.
  standin.Fail({{"op", "mint"}, {"status", 500}, {"raw", "boom"}});
  auto [s5, failed] = Call(*app, "POST", "/voice/session");
  EXPECT_EQ(s5, 502);
  EXPECT_EQ(failed["error"], "gemini refused the voice session (500): boom");

  // Grants so far: every request that reached the limiter (the unknown
  // agent, the bad handle, the other organisation's and the failed mint
  // included), 8. The limit counts per person across organisations.
  for (int i = 0; i < 112; i++) ASSERT_EQ(Call(*app, "POST", "/voice/preview", R"({"voice": "Puck"})").first, 200) << i;
  // 8 earlier grants and 112 previews make 120, so this request is the first one over the limit.
  auto [s6, limited] = Call(*app, "POST", "/voice/session");
  EXPECT_EQ(s6, 429);
  EXPECT_EQ(limited["error"], "too many voice sessions; try again later");
  EXPECT_EQ(Call(*otherOrg, "POST", "/voice/session").first, 429);
  // Another person in the same organisation has a separate count.
  auto someoneElse = AppFor(*h, "o-1", "u-2");
  EXPECT_EQ(Call(*someoneElse, "POST", "/voice/session").first, 200);
  // The clock stood still until now, so 61 minutes put every earlier grant outside the hour at
  // once.
  clock = clock.Add(std::chrono::minutes(61));
  EXPECT_EQ(Call(*app, "POST", "/voice/session").first, 200);
}

TEST_P(VoiceRoutesTest, WithoutAKeyOrASignIn) {
  if (!db) GTEST_SKIP();
  auto none = Handler("");
  auto app = AppFor(*none);
  // Settings can still be read while the service is unavailable; only sessions are refused.
  EXPECT_EQ(Call(*app, "GET", "/voice").second["available"], false);
  auto [s, v] = Call(*app, "POST", "/voice/session");
  EXPECT_EQ(s, 503);
  EXPECT_EQ(v["error"], "voice is not configured: set GEMINI_API_KEY for murvo-server");
  auto h = Handler();
  auto anon = AppFor(*h, "", "");
  // With the service available, the sign-in check is the next to refuse.
  auto [s2, v2] = Call(*anon, "POST", "/voice/session");
  EXPECT_EQ(s2, 401);
  EXPECT_EQ(v2["error"], "sign in to use voice");
  // Neither refusal, nor the settings request, reached the voice service.
  EXPECT_TRUE(standin.Requests().empty());
}

MURVO_DB_TEST_SUITE(VoiceRoutesTest);

}  // namespace
}  // namespace murvo::handlers
