#include "internal/voice/voice.hpp"

#include <gtest/gtest.h>

#include "internal/domain/frame_records.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "tests/standins/standins.hpp"

namespace murvo::voice {
namespace {

using nlohmann::json;

// The parse result is dereferenced unchecked, so pass only well-formed RFC 3339 literals.
base::Time At(const char* text) { return *base::ParseRFC3339(text); }

class VoiceTest : public orm::testdb::DBTest {
 protected:
  // Returning early here does not stop the test body, so each test has to check db itself before
  // it uses the service.
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    ASSERT_TRUE(db->Migrate(ctx, {&domain::Setting::Schema()}));
    // The session knows the same key that Make uses by default; a service built with another key
    // is refused with a 403.
    standin = standins::VoiceService().NewSession({{"api_key", "gk-secret-1"}});
  }
  // The base URL gets a trailing slash on purpose, so the service has to join paths correctly with
  // one present. The clock stands a quarter of a second past noon, while the expected expiries are
  // whole seconds: 12:00:00.25 plus 30 minutes must read 12:30:00Z.
  std::shared_ptr<Service> Make(std::string key = "gk-secret-1", std::string model = "") {
    auto s = std::make_shared<Service>(db, key, model, standin.BaseURL() + "/");
    s->WithClock([] { return At("2026-12-16T12:00:00.25Z"); });
    return s;
  }
  // The setup document of the last token minted.
  json LastBody() {
    // With no token minted this answers a null document, on which the later lookups yield null, so
    // the comparisons fail instead of reading past an empty list.
    auto tokens = standin.Control("/tokens")["tokens"];
    return tokens.empty() ? json() : tokens.back()["body"];
  }
  standins::Session standin;
};

// Mints the manager, agent, preview and transcription tokens in turn. LastBody sees just the
// newest token, so each setup must be read before the next mint.
TEST_P(VoiceTest, EachKindFixesItsSessionInTheToken) {
  if (!db) GTEST_SKIP();
  auto svc = Make();
  const std::string thinking = "models/gemini-3.8-live-extended-thinking";

  // The model is given without its "models/" prefix; the reply and the setup must both carry the
  // full id.
  auto mgr = svc->Mint(ctx, "gemini-3.8-live", "Kore", "");
  ASSERT_TRUE(mgr) << mgr.error().What();
  EXPECT_TRUE(mgr->Name.starts_with("auth_tokens/"));
  EXPECT_EQ(ToJSON(*mgr), (json{{"token", mgr->Name}, {"model", "models/gemini-3.8-live"}, {"voice", "Kore"},
                                {"expires_at", "2026-12-16T12:30:00Z"}}));
  json body = LastBody();
  EXPECT_EQ(body["uses"], 1);
  EXPECT_EQ(body["expireTime"], "2026-12-16T12:30:00Z");
  // Two limits run from the same noon clock: a session must be opened within one minute, while the
  // token itself lasts thirty.
  EXPECT_EQ(body["newSessionExpireTime"], "2026-12-16T12:01:00Z");
  json setup = body["bidiGenerateContentSetup"];
  EXPECT_EQ(setup["model"], "models/gemini-3.8-live");
  // The whole object is compared, so this also proves that a model without a thinking level gets
  // no thinkingConfig.
  EXPECT_EQ(setup["generationConfig"],
            (json{{"responseModalities", {"AUDIO"}},
                  {"speechConfig", {{"voiceConfig", {{"prebuiltVoiceConfig", {{"voiceName", "Kore"}}}}}}}}));
  EXPECT_TRUE(setup["systemInstruction"]["parts"][0]["text"].get<std::string>().starts_with(
      "You are the voice of the Fenwy Manager, the assistant in the Fenwy app."));
  auto decls = setup["tools"][0]["functionDeclarations"];
  ASSERT_EQ(decls.size(), 2u);
  EXPECT_EQ(decls[0]["name"], "ask_manager");
  EXPECT_EQ(decls[1]["parameters"]["properties"]["answer"]["enum"], (json{"allow", "deny"}));
  EXPECT_EQ(setup["inputAudioTranscription"], json::object());
  EXPECT_EQ(setup["outputAudioTranscription"], json::object());
  // The token counts are JSON strings; a number of the same value would compare unequal.
  EXPECT_EQ(setup["contextWindowCompression"],
            (json{{"triggerTokens", "104857"}, {"slidingWindow", {{"targetTokens", "52428"}}}}));
  // Without a handle the field is still sent, as an empty object; the agent's setup below carries
  // the handle in it.
  EXPECT_EQ(setup["sessionResumption"], json::object());
  EXPECT_EQ(setup["realtimeInputConfig"]["automaticActivityDetection"]["silenceDurationMs"], 600);

  // An agent at 12:00:00 with a thinking model and a resume handle.
  auto agent = svc->MintAgent(ctx, thinking, {"Ada", "Developer", "  Reviews pull requests "}, AgentVoice("a-1"), "h-1");
  ASSERT_TRUE(agent) << agent.error().What();
  EXPECT_EQ(base::FormatRFC3339(agent->ExpiresAt), "2026-12-16T12:30:00Z");
  body = LastBody();
  EXPECT_EQ(body["newSessionExpireTime"], "2026-12-16T12:01:00Z");
  setup = body["bidiGenerateContentSetup"];
  EXPECT_EQ(setup["generationConfig"]["thinkingConfig"], (json{{"thinkingLevel", "LOW"}}));
  EXPECT_EQ(setup["generationConfig"]["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"],
            AgentVoice("a-1"));
  std::string text = setup["systemInstruction"]["parts"][0]["text"];
  EXPECT_TRUE(text.starts_with("You are the voice of Ada, the Developer, an agent in the Fenwy app. You hear the "
                               "person and speak back as Ada, in the first person."))
      << text;
  // The description was passed with blanks at both ends, so this line also checks that they are
  // trimmed.
  EXPECT_NE(text.find("\nWhat you handle: Reviews pull requests\n"), std::string::npos);
  // The expected value is built around the actual first declaration, so this pins the shape: one
  // tool entry holding one declaration. The name is checked separately below.
  EXPECT_EQ(setup["tools"], (json{{{"functionDeclarations", {setup["tools"][0]["functionDeclarations"][0]}}}}));
  EXPECT_EQ(setup["tools"][0]["functionDeclarations"][0]["name"], "ask_agent");
  EXPECT_EQ(setup["sessionResumption"], (json{{"handle", "h-1"}}));

  auto preview = svc->MintPreview(ctx, "models/gemini-3.8-live", "Puck");
  ASSERT_TRUE(preview);
  // A preview lasts two minutes, and its setup loses whatever serves a conversation: tools, the
  // person's transcription, resumption and activity detection.
  EXPECT_EQ(base::FormatRFC3339(preview->ExpiresAt), "2026-12-16T12:02:00Z");
  setup = LastBody()["bidiGenerateContentSetup"];
  for (const char* gone : {"tools", "inputAudioTranscription", "sessionResumption", "realtimeInputConfig"})
    EXPECT_FALSE(setup.contains(gone)) << gone;
  EXPECT_TRUE(setup.contains("outputAudioTranscription"));
  EXPECT_EQ(setup["systemInstruction"]["parts"][0]["text"],
            "You are demonstrating a voice. Speak only in English. Say exactly: Hi, I'm your Fenwy Manager. I can "
            "help you plan your day and keep your work moving.");
  // Voice names are case-sensitive, and a preview refuses an unknown one, whereas Mint falls back
  // to the default voice.
  EXPECT_EQ(svc->MintPreview(ctx, "", "zephyr").error().What(), "unknown voice \"zephyr\"");

  auto tr = svc->MintTranscribe(ctx, thinking);
  ASSERT_TRUE(tr);
  // No voice is passed for transcription, so the token reports the default one.
  EXPECT_EQ(tr->Voice, "Zephyr");
  EXPECT_EQ(base::FormatRFC3339(tr->ExpiresAt), "2026-12-16T12:10:00Z");
  setup = LastBody()["bidiGenerateContentSetup"];
  for (const char* gone : {"tools", "outputAudioTranscription", "sessionResumption"})
    EXPECT_FALSE(setup.contains(gone)) << gone;
  EXPECT_TRUE(setup.contains("realtimeInputConfig"));
  EXPECT_EQ(setup["generationConfig"]["maxOutputTokens"], 1);
  // The model used here has a thinking level, so the setting must have been taken out again for
  // transcription.
  EXPECT_FALSE(setup["generationConfig"].contains("thinkingConfig"));
  EXPECT_EQ(setup["generationConfig"]["speechConfig"]["languageCode"], "en-US");

  // The key travels in its header only.
  for (const auto& r : standin.Requests()) {
    EXPECT_EQ(r["headers"]["x-goog-api-key"], "gk-secret-1");
    EXPECT_EQ(r["path"].get<std::string>().find("gk-secret"), std::string::npos);
    // A request without a query yields null, which dumps as text, so the search works either way.
    EXPECT_EQ(r.value("query", json()).dump().find("gk-secret"), std::string::npos);
  }
}

TEST_P(VoiceTest, VoicesModelsAndHandles) {
  if (!db) GTEST_SKIP();
  // An unknown configured model is replaced by the default rather than kept.
  auto svc = Make("gk-secret-1", "not-a-model");
  EXPECT_EQ(svc->DefaultModel(), "models/gemini-3.8-live");
  // An empty id mixes no byte into the hash, so FNV-1a's starting value alone picks this voice.
  EXPECT_EQ(AgentVoice(""), "Puck");
  EXPECT_EQ(AgentVoice("agent-7"), AgentVoice("agent-7"));
  EXPECT_EQ(Voices().size(), 30u);

  EXPECT_EQ(svc->VoiceFor(ctx, "o-1", "u-1"), "Zephyr");
  EXPECT_EQ(svc->SetVoice(ctx, "o-1", "u-1", "zephyr").error().What(), "unknown voice \"zephyr\"");
  ASSERT_TRUE(svc->SetVoice(ctx, "o-1", "u-1", "Charon"));
  EXPECT_EQ(svc->VoiceFor(ctx, "o-1", "u-1"), "Charon");
  // The same user id in another organisation must not see the choice made in the first.
  EXPECT_EQ(svc->VoiceFor(ctx, "o-2", "u-1"), "Zephyr");
  // The row is inserted directly because SetVoice would refuse this name. It stands for a stored
  // voice that is no longer known, which must read as the default.
  domain::Setting retired{.OrgID = "o-1", .UserID = "", .Key = "voice:u-2", .Value = "Retired"};
  ASSERT_TRUE(db->Insert(ctx, retired));
  EXPECT_EQ(svc->VoiceFor(ctx, "o-1", "u-2"), "Zephyr");

  EXPECT_EQ(svc->SetModel(ctx, "o-1", "u-1", "gemini-9").error().What(), "unknown voice model \"gemini-9\"");
  ASSERT_TRUE(svc->SetModel(ctx, "o-1", "u-1", "gemini-3.8-live-extended-thinking"));
  // The row's user column is empty; the person is part of the key instead. The stored value has
  // the "models/" prefix although the id was set without it.
  auto row = db->Get<domain::Setting>(ctx, {"o-1", "", "voice_model:u-1"});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Value, "models/gemini-3.8-live-extended-thinking");
  EXPECT_EQ(svc->ModelFor(ctx, "o-1", "u-1"), "models/gemini-3.8-live-extended-thinking");
  EXPECT_EQ(svc->ModelFor(ctx, "o-1", "u-9"), "models/gemini-3.8-live");

  // One character over the limit; the 512 characters used further down are accepted.
  const std::string long513(513, 'h');
  for (const std::string& bad : {long513, std::string("a b"), std::string("a\tb"), std::string("a\nb")}) {
    auto t = svc->Mint(ctx, "", "Zephyr", bad);
    ASSERT_FALSE(t);
    EXPECT_TRUE(base::Is(t.error(), ErrInvalidResumeHandle));
    EXPECT_EQ(t.error().What(), "invalid voice resume handle");
    EXPECT_FALSE(svc->MintAgent(ctx, "", {"A", "", ""}, "Puck", bad));
  }
  // Nothing has been minted successfully so far in this test, so an empty list proves that bad
  // handles are refused before any request goes out.
  EXPECT_TRUE(standin.Requests().empty());
  // An unknown voice falls back to the default one.
  auto t = svc->Mint(ctx, "", "Nobody", std::string(512, 'h'));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Voice, "Zephyr");

  // A key of blanks counts as no key, so minting fails with the configuration message.
  auto none = Make("  ");
  EXPECT_FALSE(none->Available());
  auto un = none->Mint(ctx, "", "Zephyr", "");
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().What(), "voice is not configured: set GEMINI_API_KEY for murvo-server");
}

TEST_P(VoiceTest, RefusalsReadAsTheirSentence) {
  if (!db) GTEST_SKIP();
  struct Case {
    json failure;
    std::string want;
  };
  // The cases cover where the sentence comes from: the error's message field, else the raw body
  // with its blanks trimmed. An empty message also falls back to the whole body. A success reply
  // without a usable token name has its own sentence.
  const Case cases[] = {
      {{{"op", "mint"}, {"status", 403}, {"body", {{"error", {{"code", 403}, {"message", "quota gone"}}}}}},
       "gemini refused the voice session (403): quota gone"},
      {{{"op", "mint"}, {"status", 500}, {"raw", "  upstream broke \n"}},
       "gemini refused the voice session (500): upstream broke"},
      {{{"op", "mint"}, {"status", 400}, {"body", {{"error", {{"message", ""}}}}}},
       "gemini refused the voice session (400): {\"error\":{\"message\":\"\"}}"},
      {{{"op", "mint"}, {"no_name", true}}, "gemini returned no token"},
      {{{"op", "mint"}, {"status", 200}, {"raw", "not json"}}, "gemini returned no token"},
  };
  auto svc = Make();
  for (const auto& c : cases) {
    // The failure is set just before the mint that should meet it. The wrong-key check after the
    // loop needs none left over, or it would read that failure instead.
    standin.Fail(c.failure);
    auto t = svc->Mint(ctx, "", "Zephyr", "");
    ASSERT_FALSE(t) << c.want;
    EXPECT_EQ(t.error().What(), c.want);
  }
  auto wrongKey = Make("gk-other");
  EXPECT_EQ(wrongKey->Mint(ctx, "", "Zephyr", "").error().What(),
            "gemini refused the voice session (403): API key not valid. Please pass a valid API key.");

  // Slower than the client's time-out (15 s; shortened here).
  svc->WithHTTP(httpclient::Options{.Timeout = std::chrono::milliseconds(300)});
  // The reply is delayed by 1500 ms against a time-out of 300 ms, so the client gives up first.
  standin.Fail({{"op", "mint"}, {"delay_ms", 1500}});
  auto slow = svc->Mint(ctx, "", "Zephyr", "");
  ASSERT_FALSE(slow);
  // Just the prefix is fixed, as the rest comes from the HTTP layer, whose error must stay
  // reachable as the cause.
  EXPECT_TRUE(slow.error().What().starts_with("reach gemini: ")) << slow.error().What();
  EXPECT_NE(slow.error().Cause(), nullptr);
  EXPECT_EQ(slow.error().What().find("gk-secret"), std::string::npos);
}

MURVO_DB_TEST_SUITE(VoiceTest);

}  // namespace
}  // namespace murvo::voice
