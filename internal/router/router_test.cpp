/*
 * Drives the router client through real calls against scripted sessions, then compares the answers
 * with what the sessions and the log captured. A test queues replies with Script, calls the
 * client, and reads Requests for what was sent and Keys for which scoped keys are live or revoked.
 * Replies are used in the order queued, so the order of calls in a test matters. The later table
 * of messages checks the JSON form alone, with no session involved.
 */
#include "internal/router/router.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "pkg/base/context.hpp"
#include "tests/standins/standins.hpp"
#include "tests/support/ports.hpp"

using namespace std::chrono_literals;
using murvo::base::Background;
using nlohmann::json;
namespace r = murvo::router;
namespace q = murvo::quendel;
namespace standins = murvo::standins;
namespace logger = murvo::logger;

namespace {

using murvo::testsupport::ClosedPort;

// Log lines as JSON objects.
struct CapturedLog {
  // Guards lines, which the writer callback appends to and With reads.
  std::mutex mu;
  std::vector<json> lines;
  logger::LoggerPtr log;
  // The writer callback keeps this, so the struct must stay at one address for as long as the
  // logger is in use. The mutex member already rules out copying and moving it.
  CapturedLog() {
    log = *logger::NewWithWriters(
        {.Level = "debug", .Format = "json"},
        [this](std::string_view line) {
          std::lock_guard<std::mutex> g(mu);
          // Parsing throws on a line that is not JSON, which is why the logger is set to the json
          // format.
          lines.push_back(json::parse(line));
          return true;
        },
        [](std::string_view) { return true; });
  }
  // Matches the whole message, so "smart-router call" does not also pick up "smart-router call
  // failed". The copies keep the order of logging, and a test can hold them while further lines
  // arrive.
  std::vector<json> With(const std::string& msg) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<json> out;
    for (auto& l : lines)
      if (l["msg"] == msg) out.push_back(l);
    return out;
  }
};

// A router session and a key-service session wired as the server wires them.
struct Rig {
  // Member order matters here: the sessions exist before the clients that take their base URLs,
  // and client comes last so that it is destroyed while the log its logger writes to still exists.
  standins::Session router = standins::ModelRouter().NewSession();
  standins::Session keys = standins::KeyService().NewSession({{"internal_token", "svc"}});
  q::ClientPtr quendel = q::NewClient(keys.BaseURL(), "svc");
  CapturedLog log;
  r::ClientPtr client;
  // With with_keys false and a fixed key, the client has no key source and signs with that key.
  // The empty model argument selects the default, "auto".
  explicit Rig(bool with_keys = true, std::string fixed_key = "") {
    client = r::NewClient(router.BaseURL(), fixed_key, "", log.log);
    if (with_keys) client->WithKeySource(r::NewQuendelKeySource(quendel));
  }
};

// Wraps one reply as a script of length one. Naming json::array keeps the outer level a list,
// where bare braces could be taken for an object or a copy.
json Chat(const json& reply) { return json::array({reply}); }

}  // namespace

TEST(RouterClient, NormalisesBaseURLAndModel) {
  auto c = r::NewClient("  http://127.0.0.1:1/v1// ", "k", "", nullptr);
  EXPECT_EQ(c->BaseURL(), "http://127.0.0.1:1/v1");
  EXPECT_EQ(c->Model(), "auto");
  EXPECT_EQ(r::NewClient("http://x", "k", "m1", nullptr)->Model(), "m1");

  // A key-service client without URL and token stands for a source that is not ready. Enabled
  // answers without a request, so the ready one needs no listener on its port.
  auto down = q::NewClient("", "");
  auto ready = q::NewClient("http://127.0.0.1:1", "svc");
  struct Case {
    std::string name, url, key;
    q::ClientPtr keys;
    bool want;
  };
  // The rows spell out one rule: a base URL is required, plus either a fixed key or a source that
  // is ready. In the last row the fixed key is enough although the source is not ready.
  for (const Case& tc : std::vector<Case>{{"no base URL", "", "k", nullptr, false},
                                          {"fixed key", "http://x", "k", nullptr, true},
                                          {"nothing to sign with", "http://x", "", nullptr, false},
                                          {"key source ready", "http://x", "", ready, true},
                                          {"key source not ready", "http://x", "", down, false},
                                          {"fixed key, source not ready", "http://x", "k", down, true}}) {
    auto cl = r::NewClient(tc.url, tc.key, "", nullptr);
    // A null entry leaves the client with no source at all, which is a different case from a
    // source that is not ready.
    if (tc.keys) cl->WithKeySource(r::NewQuendelKeySource(tc.keys));
    EXPECT_EQ(cl->Enabled(), tc.want) << tc.name;
  }
  // A disabled client reports the missing set-up as an ordinary error from each entry point, and
  // planning adds its own prefix to say that no plan was made up.
  auto off = r::NewClient("", "", "", nullptr);
  EXPECT_EQ(off->CompleteJSON(Background(), "s", "u", "T", "u", "o").error().What(), "smart-router is not configured");
  EXPECT_EQ(off->GeneratePlan(Background(), "b", "T", "u", "o").error().What(),
            "planner: smart-router is not configured; refusing to invent a plan");
  EXPECT_EQ(off->BeginTurn(Background(), "s", "u", "o").error().What(), "smart-router is not configured");
}

// A key minted for one plan must be revoked whether the call succeeds, is refused, cannot be
// decoded, has no choices or never connects.
TEST(RouterClient, PlanningKeyIsMintedSentAndRevokedOnEveryWayOut) {
  struct Case {
    std::string name;
    json reply;  // null: the router cannot be reached
    bool ok;
    // Only a prefix is compared, because the rest holds text that varies, such as the port number
    // or the parser's own message.
    std::string error_prefix;
  };
  const std::string plan = R"({"estimated_spend":1,"ceiling":2,"steps":[]})";
  for (const Case& tc : std::vector<Case>{
           {"success", {{"content", plan}}, true, ""},
           {"502", {{"status", 502}, {"error", "upstream down"}}, false, "smart-router returned 502: upstream down"},
           {"body that is not JSON", {{"status", 200}, {"raw", "<html>oops</html>"}}, false, "decode response: "},
           {"no choices", {{"no_choices", true}}, false, "smart-router returned no choices"},
           {"transport error", nullptr, false, "call smart-router: Post \"http://127.0.0.1:"},
       }) {
    SCOPED_TRACE(tc.name);
    // A new rig for each case starts an empty ledger, so the count of one revoked key below
    // belongs to this case alone.
    Rig rig;
    if (tc.reply.is_null()) {
      // Only the router address changes. The new client shares the rig's key-service client, so
      // its minting and revoking still show in the same ledger, and its empty fixed key leaves the
      // key source to sign.
      rig.client = r::NewClient("http://127.0.0.1:" + std::to_string(ClosedPort()), "", "", rig.log.log);
      rig.client->WithKeySource(r::NewQuendelKeySource(rig.quendel));
    } else {
      rig.router.Script(Chat(tc.reply));
    }
    auto got = rig.client->GeneratePlan(Background(), "Build a thing", "task-1", "user-1", "org-1");
    if (tc.ok) {
      ASSERT_TRUE(got) << got.error().What();
      // The plan comes back as the exact text the model gave, not parsed and written out again.
      EXPECT_EQ(*got, plan);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().What().starts_with(tc.error_prefix)) << got.error().What();
    }

    auto ledger = rig.keys.Keys();
    EXPECT_TRUE(ledger["live"].empty()) << ledger.dump();
    // An empty live list would also be true if nothing had been minted. The single revoked entry
    // proves that a key was made and then withdrawn.
    ASSERT_EQ(ledger["revoked"].size(), 1u);
    const json& key = ledger["revoked"][0];
    EXPECT_EQ(key["name"], "murvo-plan-task-1");
    EXPECT_EQ(key["userId"], "user-1");
    EXPECT_EQ(key["orgId"], "org-1");
    // A planning key is bounded in both tokens and time: 50000 tokens and 300 seconds, which is
    // five minutes. Keys for a whole turn get other limits, checked further down.
    EXPECT_EQ(key["tokenBudget"], 50000);
    EXPECT_EQ(key["ttlSeconds"], 300);
    // In the transport case the call goes to the closed port, so the rig's router has no request
    // to inspect.
    if (!tc.reply.is_null()) {
      auto sent = rig.router.Requests();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + key["key"].get<std::string>());
    }
  }
}

TEST(RouterClient, MintFailureSendsNothing) {
  Rig rig;
  // The expected text is built up in layers: "mint key: " from the router client, then "quendel
  // returned status 503", then the message "down" out of the body.
  rig.keys.Fail({{"op", "mint"}, {"status", 503}, {"body", {{"error", {{"message", "down"}}}}}});
  auto got = rig.client->CompleteJSON(Background(), "sys", "user", "T", "u", "o");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "mint key: quendel returned status 503: down");
  // Without a key the client must stop before calling the router, not send the request unsigned.
  EXPECT_TRUE(rig.router.Requests().empty());
}

// Fixes the exact wording for refused and malformed replies, and how the JSON answer is taken out
// of the model's text.
TEST(RouterClient, ReplyErrorTexts) {
  struct Case {
    std::string name;
    json reply;
    std::string want;     // the whole error, or the answer when ok
    bool prefix = false;  // want is a prefix of the error
    bool ok = false;
  };
  // A missing or empty error message falls back to "unknown error". A body that cannot be decoded
  // gives the decode error even when the status is 502 or 400. The last row pads the body by
  // 1100000 bytes, more than the cap of 1048576, so the JSON is cut short and fails to parse.
  for (const Case& tc : std::vector<Case>{
           {"429 with an error object", {{"status", 429}, {"error", {{"message", "slow down"}}}},
            "smart-router returned 429: slow down"},
           {"429 without an error object", {{"status", 429}}, "smart-router returned 429: unknown error"},
           {"500 with an empty message", {{"status", 500}, {"error", {{"message", ""}}}},
            "smart-router returned 500: unknown error"},
           {"502 that is not JSON", {{"status", 502}, {"raw", "Bad Gateway"}}, "decode response: ", true},
           {"error of the wrong kind", {{"status", 400}, {"body", {{"error", "bad"}}}}, "decode response: ", true},
           {"fenced JSON", {{"content", "Here:\n```json\n{\"a\": 1}\n```\nthanks"}}, R"({"a": 1})", false, true},
           {"plain JSON trimmed", {{"content", "  {\"a\":2}\n"}}, R"({"a":2})", false, true},
           {"no choices", {{"no_choices", true}}, "smart-router returned no choices"},
           {"body beyond the 1 MiB read cap", {{"content", "{}"}, {"pad_bytes", 1100000}}, "decode response: ", true},
       }) {
    SCOPED_TRACE(tc.name);
    Rig rig(false, "fixed");
    rig.router.Script(Chat(tc.reply));
    auto got = rig.client->CompleteJSON(Background(), "sys", "user", "T", "u", "o");
    if (tc.ok) {
      ASSERT_TRUE(got) << got.error().What();
      // For the fenced reply the words around the fence are dropped but the space inside {"a": 1}
      // stays, so the answer is cut out of the text and not reformatted.
      EXPECT_EQ(*got, tc.want);
      continue;
    }
    ASSERT_FALSE(got);
    if (tc.prefix) {
      EXPECT_TRUE(got.error().What().starts_with(tc.want)) << got.error().What();
    } else {
      EXPECT_EQ(got.error().What(), tc.want);
    }
  }
}

TEST(RouterClient, OneShotRequestShape) {
  Rig rig(false, "fixed-key");
  // One reply for each of the three calls that follow; sent[0] to sent[2] line up with them.
  rig.router.Script(json::array({{{"content", "{}"}}, {{"content", "{}"}}, {{"content", "{}"}}}));
  ASSERT_TRUE(rig.client->CompleteJSON(Background(), "Be brief.", "Say {}", "T", "u", "o"));
  // A history of nothing but white space counts as none, so the user message stays "The brief"
  // with no blank lines after it.
  ASSERT_TRUE(rig.client->GeneratePlanWithHistory(Background(), "The brief", " \n\t ", "T", "u", "o"));
  // The history is trimmed and joined to the brief by one blank line, giving "The brief\n\nstep1
  // done".
  ASSERT_TRUE(rig.client->GeneratePlanWithHistory(Background(), "The brief", "\n step1 done \n", "T", "u", "o"));
  auto sent = rig.router.Requests();
  ASSERT_EQ(sent.size(), 3u);
  const json& one = sent[0]["body"];
  EXPECT_EQ(sent[0]["path"], "/chat/completions");
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer fixed-key");
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(one["model"], "auto");
  // One-shot calls use 0.1, while the chat of a turn uses 0.3.
  EXPECT_EQ(one["temperature"], 0.1);
  ASSERT_EQ(one["messages"].size(), 2u);
  EXPECT_EQ(one["messages"][0]["role"], "system");
  std::string sys = one["messages"][0]["content"];
  // The date is added after the caller's own system text. Only the part before it is compared,
  // since the date changes from day to day.
  EXPECT_TRUE(sys.starts_with("Be brief.\n\nCurrent date: ")) << sys;
  EXPECT_EQ(one["messages"][1], json({{"role", "user"}, {"content", "Say {}"}}));

  // The planning prompt is checked by its landmarks: the opening, the role catalogue with its
  // first entry, the rules and the date. Other wording can change without breaking the test.
  std::string plan_sys = sent[1]["body"]["messages"][0]["content"];
  EXPECT_TRUE(plan_sys.starts_with("You decompose a task into an executable plan.")) << plan_sys;
  EXPECT_NE(plan_sys.find("Role catalogue (use the slug, pick the most specific match; do not invent slugs):\ncoding: "),
            std::string::npos);
  EXPECT_NE(plan_sys.find("\n\nRules:\n- "), std::string::npos);
  EXPECT_NE(plan_sys.find("\n\nCurrent date: "), std::string::npos);
  EXPECT_EQ(sent[1]["body"]["messages"][1]["content"], "The brief");
  EXPECT_EQ(sent[2]["body"]["messages"][1]["content"], "The brief\n\nstep1 done");
}

// Follows one turn through a round of tool calls: the key stays the same, usage adds up, and extra
// content returned by the model goes back to it unchanged.
TEST(RouterClient, TurnWithToolCallsKeepsOneKeyAndPassesExtraContentBack) {
  Rig rig;
  // The nested object, the null inside a list and the characters / + = show that the client passes
  // this value on without interpreting or trimming it.
  json extra = {{"google", {{"thought_signature", "sig/+=="}}}, {"n", json::array({1, nullptr})}};
  // The second reply claims the role "tool" on purpose, to show that Chat sets the role to
  // "assistant" whatever the router says.
  rig.router.Script(json::array({
      {{"content", ""},
       {"tool_calls", json::array({{{"id", "call_1"},
                                    {"type", "function"},
                                    {"function", {{"name", "list_tasks"}, {"arguments", "{}"}}},
                                    {"extra_content", extra}},
                                   {{"id", "call_2"},
                                    {"type", "function"},
                                    {"function", {{"name", "get_task"}, {"arguments", "{\"id\":\"t1\"}"}}}}})},
       {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 20}}}},
      {{"content", "Two tasks."}, {"role", "tool"}, {"usage", {{"prompt_tokens", 150}, {"completion_tokens", 30}}}},
  }));
  auto turn = rig.client->BeginTurn(Background(), "manager", "u1", "o1");
  ASSERT_TRUE(turn) << turn.error().What();
  std::vector<r::ToolDef> tools{{.Function = {.Name = "list_tasks", .Description = "List tasks",
                                              .Parameters = {{"type", "object"}}}}};
  std::vector<r::Message> msgs{{.Role = "system", .Content = "You manage."}, {.Role = "user", .Content = "tasks?"}};
  auto first = (*turn)->Chat(Background(), msgs, tools);
  ASSERT_TRUE(first) << first.error().What();
  ASSERT_EQ(first->ToolCalls.size(), 2u);
  EXPECT_EQ(first->Role, "assistant");
  EXPECT_EQ(first->ToolCalls[0].ExtraContent, extra);
  // Extra content that was not sent stays an empty optional. It must not turn into null, because a
  // null would be written out on the next request.
  EXPECT_FALSE(first->ToolCalls[1].ExtraContent.has_value());
  // The assistant message goes in before the answers to its tool calls, and each answer names its
  // call by id. Chat does not extend msgs, so the caller keeps the history.
  msgs.push_back(*first);
  msgs.push_back({.Role = "tool", .Content = "[t1, t2]", .ToolCallID = "call_1"});
  msgs.push_back({.Role = "tool", .Content = "t1", .ToolCallID = "call_2"});
  auto second = (*turn)->Chat(Background(), msgs, tools);
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_EQ(second->Content, "Two tasks.");
  EXPECT_EQ(second->Role, "assistant") << "a reply's role is always assistant";
  // The sum over both replies: 100 + 150 prompt tokens and 20 + 30 completion tokens.
  EXPECT_EQ((*turn)->Usage(), std::make_pair(int64_t{250}, int64_t{50}));

  auto ledger = rig.keys.Keys();
  // Read before End, while the key must still be live. One entry after two calls shows that Chat
  // does not mint for itself.
  ASSERT_EQ(ledger["live"].size(), 1u) << "one key for the whole turn";
  const json& key = ledger["live"][0];
  // The name is "murvo-manager-" followed by the text given to BeginTurn, which here is "manager"
  // too.
  EXPECT_EQ(key["name"], "murvo-manager-manager");
  EXPECT_EQ(key["unlimited"], true);
  EXPECT_EQ(key["ttlSeconds"], 1800);

  auto sent = rig.router.Requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) EXPECT_EQ(s["headers"]["authorization"], "Bearer " + key["key"].get<std::string>());
  EXPECT_EQ(sent[0]["body"]["temperature"], 0.3);
  EXPECT_EQ(sent[0]["body"]["tools"][0]["function"]["name"], "list_tasks");
  // Index 2, as the system and user messages take 0 and 1; the first tool answer follows at 3.
  const json& back = sent[1]["body"]["messages"][2];
  EXPECT_EQ(back["role"], "assistant");
  EXPECT_EQ(back["content"], "");
  EXPECT_EQ(back["tool_calls"][0]["extra_content"], extra);
  EXPECT_FALSE(back["tool_calls"][1].contains("extra_content"));
  EXPECT_EQ(sent[1]["body"]["messages"][3], json({{"role", "tool"}, {"content", "[t1, t2]"}, {"tool_call_id", "call_1"}}));

  (*turn)->End();
  (*turn)->End();  // once only
  // key refers into the old ledger value, so it must not be read after this assignment.
  ledger = rig.keys.Keys();
  EXPECT_TRUE(ledger["live"].empty());
  // The second End adds no further entry, so ending a turn twice revokes once.
  EXPECT_EQ(ledger["revoked"].size(), 1u);
}

// Two properties of a turn: its key is revoked even when its context was cancelled and End was not
// called, and a failed Chat does not spoil later ones.
TEST(RouterClient, TurnKeyIsRevokedAfterCancellationAndOnDestruction) {
  Rig rig;
  // The reply waits 3000 ms and the cancel comes after 150 ms, so the call is still in flight when
  // it is cancelled.
  rig.router.Script(Chat({{"content", "late"}, {"delay_ms", 3000}}));
  auto cctx = murvo::base::WithCancel(Background());
  {
    // The turn starts on the same context that is cancelled below. Its revocation therefore cannot
    // depend on that context still being active.
    auto turn = rig.client->BeginTurn(cctx.ctx, "agent-chat:a1", "u1", "o1");
    ASSERT_TRUE(turn);
    // Declared after the turn, so leaving the block joins this thread before the turn is
    // destroyed.
    std::jthread cancel([&] {
      std::this_thread::sleep_for(150ms);
      cctx.Cancel();
    });
    auto got = (*turn)->Chat(cctx.ctx, {{.Role = "user", .Content = "hi"}}, {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(murvo::base::Is(got.error(), murvo::base::ErrCanceled)) << got.error().What();
    EXPECT_TRUE(got.error().What().starts_with("call smart-router: ")) << got.error().What();
    // Cancelling a call does not end the turn; the key is still live until the turn itself goes.
    EXPECT_EQ(rig.keys.Keys()["live"].size(), 1u);
    // The turn leaves scope without End: the guard revokes.
  }
  EXPECT_TRUE(rig.keys.Keys()["live"].empty());

  // A failed Chat leaves the turn and its counters usable.
  rig.router.Script(json::array({{{"status", 429}, {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 5}}}},
                                 {{"no_choices", true}, {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 1}}}}}));
  auto turn = rig.client->BeginTurn(Background(), "s", "u", "o");
  ASSERT_TRUE(turn);
  EXPECT_EQ((*turn)->Chat(Background(), {}, {}).error().What(), "smart-router returned 429: unknown error");
  EXPECT_EQ((*turn)->Chat(Background(), {}, {}).error().What(), "smart-router returned no choices");
  // The refused reply's 5 and 5 are not counted, but the reply without choices is, since it came
  // with a success status. That leaves 7 and 1.
  EXPECT_EQ((*turn)->Usage(), std::make_pair(int64_t{7}, int64_t{1}));
}

TEST(RouterClient, TurnModelAndFixedKey) {
  Rig rig(false, "fixed");
  rig.router.Script(json::array({{{"content", "a"}}, {{"content", "b"}}, {{"content", "c"}}}));
  auto turn = rig.client->BeginTurn(Background(), "s", "u", "o");
  ASSERT_TRUE(turn);
  ASSERT_TRUE((*turn)->UseModel("  model-x \n").Chat(Background(), {}, {}));
  // An empty name goes back to the client's default model; it does not keep "model-x" from the
  // call before.
  ASSERT_TRUE((*turn)->UseModel("").Chat(Background(), {}, {}));
  auto sent = rig.router.Requests();
  EXPECT_EQ(sent[0]["body"]["model"], "model-x");
  EXPECT_EQ(sent[1]["body"]["model"], "auto");
  // With no tools the field is left out of the request altogether, not sent as an empty list.
  EXPECT_FALSE(sent[0]["body"].contains("tools"));
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer fixed");
  (*turn)->End();
  // Read after End, so it covers the revoking side as well as the minting side.
  EXPECT_TRUE(rig.keys.Requests().empty()) << "nothing minted or revoked with a fixed key";
}

TEST(RouterWire, MessageJSON) {
  struct Case {
    std::string name;
    r::Message m;
    json want;
  };
  // Content is a plain string until there are images; then it becomes a list with the text first,
  // and empty text gets no part of its own. Tool fields appear only when set. In the last row the
  // optional holds a JSON null, which is written out, unlike an optional that holds nothing.
  for (const Case& tc : std::vector<Case>{
           {"plain", {.Role = "user", .Content = ""}, {{"role", "user"}, {"content", ""}}},
           {"images after text",
            {.Role = "user", .Content = "look", .Images = {"data:image/png;base64,AA==", "data:image/jpeg;base64,BB=="}},
            {{"role", "user"},
             {"content", json::array({{{"type", "text"}, {"text", "look"}},
                                      {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA=="}}}},
                                      {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,BB=="}}}}})}}},
           {"images only",
            {.Role = "user", .Images = {"data:image/png;base64,AA=="}},
            {{"role", "user"},
             {"content", json::array({{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA=="}}}}})}}},
           {"assistant tool calls without text",
            {.Role = "assistant", .ToolCalls = {{.ID = "c1", .Type = "function", .Function = {"f", "{}"}}}},
            {{"role", "assistant"},
             {"content", ""},
             {"tool_calls", json::array({{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}})}}},
           {"tool answer", {.Role = "tool", .Content = "ok", .ToolCallID = "c1"},
            {{"role", "tool"}, {"content", "ok"}, {"tool_call_id", "c1"}}},
           {"null extra content goes back as null",
            {.Role = "assistant", .ToolCalls = {{.ID = "c", .Type = "function", .ExtraContent = json(nullptr)}}},
            {{"role", "assistant"},
             {"content", ""},
             {"tool_calls", json::array({{{"id", "c"}, {"type", "function"}, {"function", {{"name", ""}, {"arguments", ""}}},
                                          {"extra_content", nullptr}}})}}},
       }) {
    EXPECT_EQ(json(tc.m), tc.want) << tc.name;
  }
  r::ToolDef d{.Function = {.Name = "n", .Description = "d", .Parameters = {{"type", "object"}}}};
  EXPECT_EQ(json(d), json::parse(R"({"type":"function","function":{"name":"n","description":"d","parameters":{"type":"object"}}})"));

  // A null content reads as an empty string, and a field the type does not know, here "refusal",
  // is ignored.
  auto m = r::MessageFromJSON(json::parse(R"({"role":"assistant","content":null,"tool_calls":[{"id":"x","type":"function",
      "function":{"name":"f","arguments":"{}"},"extra_content":{"k":[1,2]}}],"refusal":null})"));
  ASSERT_TRUE(m) << m.error().What();
  EXPECT_EQ(m->Content, "");
  EXPECT_EQ(m->ToolCalls[0].ExtraContent, json::parse(R"({"k":[1,2]})"));
  // Reading accepts no list as content, although writing produces one for images.
  EXPECT_FALSE(r::MessageFromJSON(json::parse(R"({"content":[{"type":"text"}]})")));
}

TEST(RouterClient, CallLog) {
  // The variable could be set in the environment the tests run in, and would add bodies to the log
  // lines checked first.
  unsetenv("MURVO_LOG_ROUTER");
  Rig rig(false, "fixed-secret-key");
  // Longer than the 4096 bytes of a response that are logged, so the cut shows.
  std::string big(6000, 'e');
  rig.router.Script(json::array({{{"content", "{}"}}, {{"status", 500}, {"raw", big}}, {{"content", "{}"}}}));
  ASSERT_TRUE(rig.client->CompleteJSON(Background(), "s", "u", "T", "u", "o"));
  ASSERT_FALSE(rig.client->CompleteJSON(Background(), "s", "u", "T", "u", "o"));

  auto ok = rig.log.With("smart-router call");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["level"], "info");
  EXPECT_EQ(ok[0]["url"], rig.router.BaseURL() + "/chat/completions");
  EXPECT_EQ(ok[0]["model"], "auto");
  EXPECT_EQ(ok[0]["status"], 200);
  EXPECT_TRUE(ok[0].contains("took"));
  EXPECT_GT(ok[0]["request_bytes"].get<int>(), 0);
  // By default a successful call logs sizes and timing but neither body.
  EXPECT_FALSE(ok[0].contains("request"));
  EXPECT_FALSE(ok[0].contains("response"));

  auto failed = rig.log.With("smart-router call failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["status"], 500);
  EXPECT_EQ(failed[0]["response_bytes"], 6000);
  // A failed call logs its response even by default: the first 4096 bytes, then a note of the full
  // 6000. The request body stays out.
  EXPECT_EQ(failed[0]["response"], std::string(4096, 'e') + "… [6000 bytes total]");
  EXPECT_FALSE(failed[0].contains("request"));

  // The value is trimmed and its case ignored. The client already exists at this point, so the
  // variable is not fixed when it is made.
  setenv("MURVO_LOG_ROUTER", " Yes ", 1);
  ASSERT_TRUE(rig.client->CompleteJSON(Background(), "s", "u", "T", "u", "o"));
  unsetenv("MURVO_LOG_ROUTER");
  ok = rig.log.With("smart-router call");
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_TRUE(ok[1].contains("request"));
  EXPECT_TRUE(ok[1].contains("response"));
  // Checked after the call with bodies switched on, so the fullest log lines are covered too.
  for (auto& l : rig.log.lines) EXPECT_EQ(l.dump().find("fixed-secret-key"), std::string::npos) << "a key was logged";

  // A transport failure logs status 0 and the error.
  auto down = r::NewClient("http://127.0.0.1:" + std::to_string(ClosedPort()), "k", "", rig.log.log);
  ASSERT_FALSE(down->CompleteJSON(Background(), "s", "u", "T", "u", "o"));
  failed = rig.log.With("smart-router call failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1]["status"], 0);
  EXPECT_TRUE(failed[1].contains("error"));
}

// A key that cannot be revoked must not cost the caller the answer: the call succeeds and the
// failure becomes a warning.
TEST(RouterClient, FailedRevocationIsLoggedWithTheKeyID) {
  Rig rig;
  rig.router.Script(Chat({{"content", "{}"}}));
  rig.keys.Fail({{"op", "revoke"}, {"status", 500}});
  ASSERT_TRUE(rig.client->CompleteJSON(Background(), "s", "u", "T", "u", "o"));
  auto warn = rig.log.With("scoped key not revoked");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "warn");
  // The failing reply has no message, so the text ends at the status, with no colon after it.
  EXPECT_EQ(warn[0]["error"], "quendel returned status 500");
  auto live = rig.keys.Keys()["live"];
  ASSERT_EQ(live.size(), 1u);
  // The id lets someone find the key that is still live. The check after it makes sure the key's
  // own text is not in the line.
  EXPECT_EQ(warn[0]["key_id"], live[0]["id"]);
  EXPECT_EQ(warn[0].dump().find(live[0]["key"].get<std::string>()), std::string::npos);
}
