#include "internal/handlers/manager.hpp"

#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/creds/sealer.hpp"
#include "internal/domain/migrate.hpp"
#include "internal/gateway/authorizer.hpp"
#include "internal/integrations/quibra/quibra.hpp"
#include "internal/mcpservers/store.hpp"
#include "internal/quendel/quendel.hpp"
#include "internal/domain/vocabulary.hpp"
#include "pkg/base/random.hpp"
#include "pkg/proc/pipe_end.hpp"
#include "pkg/proc/proc.hpp"
#include "pkg/base/text.hpp"
#include "pkg/promptclock/promptclock.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "tests/standins/standins.hpp"
#include "tests/support/auth_standin.hpp"
#include "tests/support/paths.hpp"

namespace murvo::handlers {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// ---- the texts of MCP replies and permission cards ----

std::string rpcText(const std::string& text) {
  // The smallest successful reply: one text part inside a JSON-RPC result.
  return json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}}.dump();
}

// Covers the limits of condenseForModel on both sides and then the order in which mcpResultText
// looks for text.
TEST(ManagerTextTest, RepliesAreCondensedWholeCharacters) {
  // 12000 bytes pass unchanged; 12001 bytes holding a 400-byte string cut it to 300 and say how much is left.
  auto sized = [](size_t total, size_t str) {
    // Measures the object with an empty pad and fills the difference. Neither letter needs
    // escaping in JSON, so each one adds exactly one byte: with a 400-byte string the frame takes
    // 417 bytes, and 11583 of padding make 12000.
    json j{{"s", std::string(str, 'a')}, {"pad", ""}};
    j["pad"] = std::string(total - j.dump().size(), 'p');
    return j.dump();
  };
  // Both texts hold the same 400-byte string, so the single byte between them is what decides
  // about the cut.
  std::string whole = sized(12000, 400), over = sized(12001, 400);
  ASSERT_EQ(whole.size(), 12000u);
  ASSERT_EQ(over.size(), 12001u);
  EXPECT_EQ(condenseForModel(whole), whole);
  json cut = json::parse(condenseForModel(over));
  EXPECT_EQ(cut["s"], std::string(300, 'a') + "… [100 more characters; get this item for the full text]");
  // A cut never splits a character: 299 bytes then a two-byte one, deep in a list.
  json deep{{"l", {{{"t", std::string(299, 'b') + "é" + std::string(200, 'c')}}}}, {"pad", std::string(12000, 'p')}};
  json cd = json::parse(condenseForModel(deep.dump()));
  // The string has 299 + 2 + 200 = 501 bytes. A cut at 300 would fall inside the two-byte letter,
  // so 299 bytes stay and 202 are reported as left.
  EXPECT_EQ(cd["l"][0]["t"], std::string(299, 'b') + "… [202 more characters; get this item for the full text]");
  EXPECT_EQ(condenseForModel(std::string(12001, 'x')), std::string(12001, 'x'));  // not JSON: unchanged

  struct Case {
    std::string reply, text;
  };
  // One row for each source of text: a plain part, an error, several parts with some skipped,
  // structured content, a flagged failure, two fallbacks to the raw reply, and an escaped letter
  // that comes out decoded.
  const Case cases[] = {
      {rpcText("hello"), "hello"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"no"}})", R"(error: {"code":-1,"message":"no"})"},
      {R"({"result":{"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":""},{"type":"text","text":"b"}]}})",
       "a\nb"},
      {R"({"result":{"content":[],"structuredContent":{"k":1}}})", R"({"k":1})"},
      {R"({"result":{"content":[{"type":"text","text":"bad"}],"isError":true}})", "error: bad"},
      {"not json", "not json"},
      {R"({"result":{}})", R"({"result":{}})"},
      {"{\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"caf\\u00e9\"}]}}", "café"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcpResultText(c.reply), c.text) << c.reply;
  // Invalid bytes from a server become valid UTF-8 before they reach JSON.
  std::string broken = "not json \xff\xfe";
  EXPECT_TRUE(base::ValidUTF8(mcpResultText(broken)));
  EXPECT_NO_THROW((void)json(mcpResultText(broken)).dump());

  EXPECT_EQ(quibraOutcomeText(rpcText("made")), "Allowed and done. Result:\nmade");
  // The call itself went through here. The flag inside the result is what turns the outcome into a
  // failure.
  EXPECT_EQ(quibraOutcomeText(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"x"}],"isError":true}})"),
            "Allowed, but the server returned an error, so this change did not happen: error: x");
}

// Fixes the exact wording a person sees on a card, and which arguments and names are let through.
TEST(ManagerTextTest, CardTextsAndArguments) {
  EXPECT_EQ(humanizeTool("create_issue"), "Create issue");
  EXPECT_EQ(humanizeTool("été_x"), "été x");  // only an ASCII first letter is upper-cased
  EXPECT_EQ(humanizeTool(""), "");
  // The title was given first but is shown second, because the parsed object keeps its keys
  // sorted.
  EXPECT_EQ(argsDetail(R"({"title":"T","body":"line one\nline two"})"), "Body: line one line two\nTitle: T");
  EXPECT_EQ(argsDetail(R"({"n":3,"tags":["a","b"]})"), "N: 3\nTags: [\"a\",\"b\"]");
  for (const char* none : {"", "[]", "{}", "nope", "3"}) EXPECT_EQ(argsDetail(none), "") << none;
  // 600 bytes at most, cut on a character boundary, with the full length in bytes.
  std::string long_ = std::string(599, 'x') + "ü" + "yy";
  // The value has 599 + 2 + 2 = 603 bytes. The two-byte letter would straddle the limit of 600, so
  // the cut moves back to 599, while the note gives the full 603.
  EXPECT_EQ(argsDetail(json{{"body", long_}}.dump()), "Body: " + std::string(599, 'x') + "… (603 characters in all)");
  // Sorting and the loss of blanks both come from parsing and dumping again; text that does not
  // parse is only trimmed.
  EXPECT_EQ(compactJSON(R"( { "b" : 1, "a" : [ 2 ] } )"), R"({"a":[2],"b":1})");
  EXPECT_EQ(compactJSON("  nope "), "nope");
  // MCP arguments: blank is an empty object; anything but an object is refused.
  EXPECT_EQ(*mcpArgs("  "), json::object());
  EXPECT_EQ(*mcpArgs(R"({"a":1})"), (json{{"a", 1}}));
  // null is valid JSON but not an object, so it is refused, unlike blank text, which stands for no
  // arguments.
  for (const char* bad : {"[1]", "3", "\"s\"", "{", "null"}) EXPECT_FALSE(mcpArgs(bad)) << bad;
  EXPECT_TRUE(validToolName("quibra_get-issue_9"));
  for (const char* bad : {"", "quibra_a\"b", "quibra_a\\b", "quibra_a b", "quibra_é"}) EXPECT_FALSE(validToolName(bad));
  // One character above the limit of 64.
  EXPECT_FALSE(validToolName(std::string(65, 'a')));
  EXPECT_EQ(managerPolicyKey("quibra", "x"), "quibra.x");
  EXPECT_EQ(managerPolicyKey("srv", "x"), "mcp.srv.x");
  // Several calls: numbered titles, detail lines indented, " in Pravik" only when all are workspace calls.
  auto [t1, d1] = permissionSummary({{.Kind = "quibra", .Title = "A", .Detail = "X: 1\n\nY: 2"},
                                     {.Kind = "quibra", .Title = "B"}});
  EXPECT_EQ(t1, "2 changes in Pravik");
  // The blank line inside the first detail disappears, while the one between the two calls is put
  // in by the summary.
  EXPECT_EQ(d1, "1. A\n   X: 1\n   Y: 2\n\n2. B");
  EXPECT_EQ(permissionSummary({{.Kind = "task_control", .Title = "A"}, {.Kind = "quibra", .Title = "B"}}).first,
            "2 changes");
}

// A paused turn survives only as stored JSON, so whatever the round trip lost would be missing
// when the model continues. The four messages cover a system text, a picture, a tool call with
// extra content and the result that answers it.
TEST(ManagerTextTest, StoredConversationsKeepTheirPictures) {
  std::vector<router::Message> msgs = {
      {.Role = "system", .Content = "sys"},
      {.Role = "user", .Content = "look", .Images = {"data:image/png;base64,AA=="}},
      {.Role = "assistant", .ToolCalls = {{.ID = "c1", .Type = "function", .Function = {"t", "{}"},
                                           .ExtraContent = json{{"k", 1}}}}},
      {.Role = "tool", .Content = "r", .ToolCallID = "c1"}};
  auto back = messagesFrom(messagesJSON(msgs).dump());
  ASSERT_TRUE(back) << back.error().What();
  ASSERT_EQ(back->size(), 4u);
  EXPECT_EQ((*back)[1].Content, "look");
  EXPECT_EQ((*back)[1].Images, msgs[1].Images);
  EXPECT_EQ((*back)[2].ToolCalls[0].ExtraContent, (json{{"k", 1}}));
  EXPECT_EQ((*back)[3].ToolCallID, "c1");
  // A stored conversation has to be an array; an object is reported as an error and not read as an
  // empty conversation.
  EXPECT_FALSE(messagesFrom("{}"));
}

// ---- the turn, its tools and its permission requests ----

class ManagerTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Set-up can end without a database, for instance when the base class provides none. The tests
    // then skip themselves on the same condition.
    if (!db) return;
    ASSERT_TRUE(domain::Migrate(ctx, *db));
    dir = (fs::temp_directory_path() / ("mgr-" + base::RandomHex(6))).string();
    fs::create_directories(dir);
    model = standins::ModelRouter().NewSession();
    keys = standins::KeyService().NewSession({{"internal_token", "svc"}});
    client = router::NewClient(model.BaseURL(), "", "", nullptr);
    // With this source the client mints a key at the key service before it talks to the model.
    // That is how the tests can count keys, and how a failing mint can stop a turn.
    client->WithKeySource(router::NewQuendelKeySource(quendel::NewClient(keys.BaseURL(), "svc")));
    clock = base::Time::Now();
    domain::Task t{.ID = "t-1", .OrgID = "o-1", .Title = "Weekly digest", .Brief = "Sum up the week",
                   .Status = "in_progress", .CreatedBy = "u-1", .CreatedAt = clock};
    ASSERT_TRUE(db->Insert(ctx, t));
    // The person's token travels in the context, and the key service records it with the key. The
    // plain ctx is kept for set-up and for reading rows.
    pctx = quendel::WithUserToken(ctx, "person-token");
  }
  void TearDown() override {
    // The directory is empty when set-up stopped early, and nothing may be removed then.
    if (!dir.empty()) fs::remove_all(dir);
    DBTest::TearDown();
  }
  // A test can build several handlers with different dependencies over one database. The clock is
  // read through the fixture at each use, so moving it affects handlers that already exist; they
  // must not outlive the fixture.
  std::unique_ptr<APIHandler> Handler(managerDeps mgr = {}) {
    return std::make_unique<APIHandler>(APIDeps{.db = db,
                                                .router = client,
                                                .dataDir = dir + "/data",
                                                .skills = std::make_shared<skills::Store>(db),
                                                .now = [this] { return clock; },
                                                .mgr = std::move(mgr)});
  }
  // The bodies of the chat requests in the order they were made, counted from the start of the
  // test and not from the latest script.
  json ChatRequests() {
    json out = json::array();
    for (const auto& r : model.Requests())
      if (r["path"].get<std::string>().ends_with("/chat/completions")) out.push_back(r["body"]);
    return out;
  }
  // A request without a tools member gives an empty list, which is the case for the last round of
  // a turn that has used up its tool rounds.
  static std::vector<std::string> ToolNames(const json& req) {
    std::vector<std::string> out;
    for (const auto& t : req.value("tools", json::array())) out.push_back(t["function"]["name"]);
    return out;
  }
  // The tool message answering the call id in a request.
  static std::string ToolAnswer(const json& req, const std::string& id) {
    for (const auto& m : req["messages"])
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == id) return m["content"];
    return "<none>";
  }
  static json Call(std::string id, std::string name, json args) {
    return json{{"id", std::move(id)}, {"name", std::move(name)}, {"arguments", std::move(args)}};
  }
  // Runs one turn as the fixed person. The reply is returned and not stored, so a test that looks
  // at a stored card adds it with StoreCard.
  commandResult Say(APIHandler& h, const std::string& text, commandContext cc = {}) {
    return h.managerTurnWith(pctx, "o-1", "u-1", router::Message{.Role = "user", .Content = text}, cc);
  }
  // Expects that no key is left alive and that n have been revoked since the start of the test.
  // The count grows with each turn or continuation that reached the model, so a later call names a
  // higher number. The lifetime of 1800 seconds is 30 minutes.
  void ExpectKeysRevoked(size_t n) {
    auto ledger = keys.Keys();
    EXPECT_TRUE(ledger["live"].empty()) << ledger.dump();
    ASSERT_EQ(ledger["revoked"].size(), n) << ledger.dump();
    for (const auto& k : ledger["revoked"]) {
      EXPECT_EQ(k["name"], "murvo-manager-manager");
      EXPECT_EQ(k["route"], "user");
      EXPECT_EQ(k["userToken"], "person-token");
      EXPECT_EQ(k["unlimited"], true);
      EXPECT_EQ(k["ttlSeconds"], 1800);
    }
  }
  // The request must exist: a missing row makes value() throw and fails the test there.
  domain::ManagerPermission Row(const std::string& id) {
    return db->Get<domain::ManagerPermission>(ctx, {id}).value().value();
  }
  // The stored reply carrying the card of a permission request.
  void StoreCard(const commandResult& r) {
    domain::ManagerMessage m{.ID = base::NewUUID(), .OrgID = "o-1", .UserID = "u-1", .Role = "assistant",
                             .Text = r.Text, .ResultJSON = resultJSON(r).dump(), .CreatedAt = clock};
    ASSERT_TRUE(db->Insert(ctx, m));
  }
  // Reads the status from the stored chat message, which is what a reloaded conversation shows.
  // Row reads the request itself, and the two are written by separate statements.
  std::string CardStatus(const std::string& id) {
    auto rows = db->Select<domain::ManagerMessage>(ctx, "WHERE org_id = ?", {"o-1"}).value();
    for (const auto& m : rows) {
      json j = json::parse(m.ResultJSON, nullptr, false);
      if (j.is_object() && j.contains("permission") && j["permission"]["id"] == id) return j["permission"]["status"];
    }
    return "<none>";
  }

  std::string dir;
  standins::Session model, keys;
  router::ClientPtr client;
  // The present as handlers see it. A test that changes it shifts both the creation of new
  // requests and the check of their age.
  base::Time clock;
  base::Context pctx;
};

// A model that keeps calling tools has to be stopped, and the key of a turn has to be revoked
// however the turn ends: by the limit, by an error of the model, or without a key at all.
TEST_P(ManagerTest, TheToolLoopIsBoundedAndEveryKeyIsRevoked) {
  if (!db) GTEST_SKIP();
  auto h = Handler();
  json script = json::array();
  for (int i = 0; i < 11; i++)
    script.push_back({{"calls", {Call("n" + std::to_string(i), "nope", json::object()),
                                 Call("a" + std::to_string(i), "list_agents", json::object())}},
                      {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}});
  // The eleventh reply is blank text without calls, so the turn ends without an answer and falls
  // back to the fixed sentence.
  script[10] = {{"content", "   "}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}};
  model.Script(script);
  auto r = Say(*h, "busy?");
  EXPECT_EQ(r.Type, "reply");
  EXPECT_EQ(r.Text, kManagerNoAnswer);
  // Ten rounds with two calls each. The unknown tool counts as a step too, and it comes first
  // because the calls are handled in order.
  EXPECT_EQ(r.Steps.size(), 20u);
  EXPECT_EQ(r.Steps.front(), "nope");
  // Usage is summed over all eleven requests: 11 times 10 tokens in and 11 times 2 out.
  EXPECT_EQ(r.TokensIn, 110);
  EXPECT_EQ(r.TokensOut, 22);
  auto reqs = ChatRequests();
  ASSERT_EQ(reqs.size(), 11u);
  for (int i = 0; i < 10; i++) EXPECT_TRUE(reqs[i].contains("tools")) << i;
  // The last request offers no tools, which leaves the model nothing to do but answer in words.
  EXPECT_FALSE(reqs[10].contains("tools"));
  // An unknown name is answered as a tool result, so the model can correct itself and the turn
  // goes on.
  EXPECT_EQ(ToolAnswer(reqs[1], "n0"), "unknown tool nope");
  EXPECT_EQ(ToolAnswer(reqs[1], "a0"),
            "No agents yet. Agents are made, or existing ones reused, when a plan is approved.");
  ExpectKeysRevoked(1);

  // A model that fails mid-turn ends it in words, its key revoked too.
  model.Script(json::array({{{"calls", {Call("x", "list_agents", json::object())}}},
                            {{"status", 500}, {"error", {{"message", "boom"}}}}}));
  r = Say(*h, "again");
  EXPECT_TRUE(r.Text.starts_with("I hit an error talking to the model: ")) << r.Text;
  // The step taken before the failure is still reported.
  EXPECT_EQ(r.Steps, std::vector<std::string>{"list_agents"});
  ExpectKeysRevoked(2);

  // No key: the fixed reply, no model call.
  keys.Fail({{"op", "mint"}, {"status", 503}, {"times", 1}});
  r = Say(*h, "hi");
  EXPECT_TRUE(r.Text.starts_with("I couldn't reach the model (")) << r.Text;
  EXPECT_TRUE(r.Text.ends_with("). Slash commands still work — /help.")) << r.Text;
  // Eleven requests of the first turn and two of the second. The turn without a key added none.
  EXPECT_EQ(ChatRequests().size(), 13u);
  // A handler without a model client says so in a fixed text and does not fail.
  auto off = std::make_unique<APIHandler>(APIDeps{.db = db});
  EXPECT_EQ(Say(*off, "hi").Text, kManagerOffline);
}

// Checks the prompt and the tool list twice: for an organisation without a manager agent, and
// again after one with instructions and a skill has been added.
TEST_P(ManagerTest, ThePromptAndToolsFollowTheOrganisation) {
  if (!db) GTEST_SKIP();
  auto h = Handler();
  // The focused title contains quotation marks, so the prompt has to escape them to keep the title
  // apart from the words around it.
  commandContext cc{.User = {{"name", "Ann"}},
                    .Org = {{"name", "Acme"}},
                    .Route = {{"page", "tasks"}},
                    .Focus = commandFocus{"task", "t-1", "Weekly \"digest\""}};
  model.Script(json::array({{{"content", "Hi."}}}));
  EXPECT_EQ(Say(*h, "hello", cc).Text, "Hi.");
  auto req = ChatRequests().back();
  std::string sys = req["messages"][0]["content"];
  // No manager agent yet: the name is the product's own.
  EXPECT_TRUE(sys.starts_with("You are Fenwy Manager, the Fenwy Manager.")) << sys.substr(0, 80);
  auto at = sys.find("Context:\nPerson: Ann\nOrganization: Acme\nThey are on the tasks page\n"
                     "Focused task: \"Weekly \\\"digest\\\"\" (id t-1) — \"this\" means it\n");
  ASSERT_NE(at, std::string::npos) << sys;
  // The date is the last line of the prompt. It is worked out from the fixture's clock, so the
  // expected text is built from the same instant.
  std::string dateLine = sys.substr(sys.rfind('\n') + 1);
  EXPECT_EQ(dateLine, promptclock::Line(clock.point(), promptclock::Location()));
  EXPECT_EQ(sys.find("## Your drive"), std::string::npos);
  // The order is compared as well as the names. No drive or skill tools appear yet, since there is
  // no manager agent for them to belong to.
  EXPECT_EQ(ToolNames(req),
            (std::vector<std::string>{"list_tasks", "get_task", "find_tasks", "list_agents", "control_task",
                                      "propose_task", "propose_agent", "show_task", "show_task_search", "show_usage",
                                      "show_files", "show_agent", "show_settings", "show_desktop"}));
  EXPECT_EQ(req["messages"].back()["content"], "hello");

  // With a manager agent: standing instructions, skills and the drive, and their tools.
  domain::Agent mgr{.ID = "m-1", .OrgID = "o-1", .Name = "Max", .Role = "manager",
                    .Instructions = "  Be brief.  ", .Status = "active"};
  // From here on the same handler finds a manager agent. It was not rebuilt, so the agent is
  // looked up for each turn.
  ASSERT_TRUE(db->Insert(ctx, mgr));
  domain::Skill sk{.ID = "sk-1", .OrgID = "o-1", .Slug = "digest", .Name = "Digest", .Description = "Writes digests",
                   .Body = "Full guidance", .Enabled = true};
  ASSERT_TRUE(db->Insert(ctx, sk));
  domain::AgentSkill link{.AgentID = "m-1", .SkillID = "sk-1"};
  ASSERT_TRUE(db->Insert(ctx, link));
  model.Script(json::array({{{"calls", {Call("l", "load_skill", {{"name", "DIGEST"}})}}}, {{"content", "Done."}}}));
  // The skill is asked for as "DIGEST" although it is stored in other letter case, so the lookup
  // has to ignore case.
  EXPECT_EQ(Say(*h, "go", cc).Text, "Done.");
  auto reqs = ChatRequests();
  // This turn took two requests, one before and one after the tool call, so the second to last
  // holds its opening prompt.
  sys = reqs[reqs.size() - 2]["messages"][0]["content"];
  EXPECT_NE(sys.find("\n\n## How you work\n\nThese are your standing instructions, from the person who set you up. "
                     "Follow them here.\n\nBe brief.\n\n## Skills available to you"),
            std::string::npos);
  EXPECT_NE(sys.find("\n\n## Your drive\n\n"), std::string::npos);
  auto names = ToolNames(reqs[reqs.size() - 2]);
  // The extra tools come after the built-in ones, which keep their places.
  EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
            (std::vector<std::string>{"load_skill", "list_files", "read_file", "save_file"}));
  EXPECT_EQ(ToolAnswer(reqs.back(), "l"), "Full guidance");
  // The earlier exchange is in the history; the message answered is not stored by the turn.
}

// Follows what tools show beside their text: drafts, cards and control answers. The last part
// checks which stored messages a new turn hands to the model.
TEST_P(ManagerTest, ShownResultsDraftsAndHistory) {
  if (!db) GTEST_SKIP();
  auto h = Handler();
  // Two drafts: the first is the reply, with the final text; the second travels as a further result.
  model.Script(json::array({{{"calls", {Call("d1", "propose_task", {{"title", "A"}, {"brief", "Do A"}}),
                                        Call("d2", "propose_agent", {{"name", " Lyra "}, {"role", " Trainer "},
                                                                     {"description", "Coach"}}),
                                        Call("d3", "propose_task", {{"title", "B"}, {"brief", "   "}})}}},
                            {{"content", "Two drafts."}}}));
  auto r = Say(*h, "draft");
  EXPECT_EQ(r.Type, "draft");
  EXPECT_EQ(r.Form, "task");
  EXPECT_EQ(r.Text, "Two drafts.");
  // The brief is given twice, once as the editable field and once as the raw text it came from.
  EXPECT_EQ(r.Fields, (json{{"title", "A"}, {"brief", "Do A"}, {"raw", "Do A"}}));
  ASSERT_EQ(r.Extra.size(), 1u);
  EXPECT_EQ(r.Extra[0].Form, "agent");
  // Name and role arrive with blanks around them. Both are trimmed, and the role is also put in
  // lower case.
  EXPECT_EQ(r.Extra[0].Fields, (json{{"name", "Lyra"}, {"role", "trainer"}, {"description", "Coach"}}));
  // A brief made of blanks counts as missing, so the third call makes no draft and only the two
  // good ones are shown.
  EXPECT_EQ(ToolAnswer(ChatRequests().back(), "d3"), "title and brief are required");

  // A card with a blank final text takes the fallback; a task draft keeps its own text.
  model.Script(json::array({{{"calls", {Call("c", "control_task", {{"id", "t-1"}, {"action", "rerun"}})}}},
                            {{"content", ""}},
                            {{"calls", {Call("p", "propose_task", {{"title", "A"}, {"brief", "B"}})}}},
                            {{"content", ""}}}));
  // The script holds replies for two turns, and this one uses the first two.
  r = Say(*h, "rerun it");
  EXPECT_EQ(r.Type, "card");
  EXPECT_EQ(r.CardType, "task_stage");
  EXPECT_EQ(r.CardRefs, (json{{"task_id", "t-1"}}));
  EXPECT_EQ(r.Text, kManagerNoAnswer);
  // A rerun is not carried out by the tool. The model is told that the person still has to press
  // the button, so that it does not report the work as done.
  EXPECT_EQ(ToolAnswer(ChatRequests().back(), "c"),
            "The card for “Weekly digest” is shown (status: in progress). The person uses its button to rerun it; "
            "do not say it is done.");
  // With a blank final text a draft keeps the sentence it came with, where a card takes the
  // general fallback.
  EXPECT_EQ(Say(*h, "task").Text, "Here's a task draft.");

  // Other control answers and the agent list.
  domain::Agent a{.ID = "a-1", .OrgID = "o-1", .Name = "Lyra", .Role = "writer", .Model = "m1", .Status = "active",
                  .CreatedAt = clock};
  ASSERT_TRUE(db->Insert(ctx, a));
  model.Script(json::array({{{"calls", {Call("x", "control_task", {{"id", "t-1"}, {"action", "Pause"}}),
                                        Call("y", "control_task", {{"id", "nope"}, {"action", "zap"}}),
                                        Call("z", "list_agents", json::object()),
                                        Call("w", "propose_agent", {{"name", "lyra"}, {"description", "d"}})}}},
                            {{"content", "ok"}}}));
  r = Say(*h, "x");
  auto last = ChatRequests().back();
  // The action is compared exactly: "Pause" with a capital letter is refused even though the task
  // exists.
  EXPECT_EQ(ToolAnswer(last, "x"), "action must be pause, resume, stop, rerun, complete or delete");
  // Both the id and the action are wrong here, and the answer is about the id, so the task is
  // looked up first.
  EXPECT_EQ(ToolAnswer(last, "y"), h->lookupTask(ctx, "o-1", "nope").error().What());
  EXPECT_EQ(ToolAnswer(last, "z"), "- Lyra (" + domain::RoleLabel("writer") + ", m1) · idle\n");
  EXPECT_EQ(ToolAnswer(last, "w"),
            "An agent draft for lyra is shown. Nothing is created until they confirm. An agent with that name already "
            "exists; mention it so they can rename this one.");
  // Only one of the four calls made something to show, so it is the reply itself and nothing is
  // left over.
  EXPECT_EQ(r.Extra.size(), 0u);
  // No role was given, so the draft is filled in with the general one.
  EXPECT_EQ(r.Fields["role"], "generalist");

  // The history: 20 newest rows, blank ones left out, oldest first.
  auto put = [&](std::string role, std::string text, int sec) {
    domain::ManagerMessage m{.ID = base::NewUUID(), .OrgID = "o-1", .UserID = "u-1", .Role = std::move(role),
                             .Text = std::move(text), .CreatedAt = clock.Add(std::chrono::seconds(sec))};
    ASSERT_TRUE(db->Insert(ctx, m));
  };
  put("user", "old", -100);
  // Odd numbers are the assistant's, and the times run upwards from m0, so the expected order can
  // be read from the names.
  for (int i = 0; i < 18; i++) put(i % 2 ? "assistant" : "user", "m" + std::to_string(i), -50 + i);
  put("user", "  ", -10);
  put("assistant", "", -9);
  model.Script(json::array({{{"content", "ok"}}}));
  Say(*h, "now");
  auto msgs = ChatRequests().back()["messages"];
  // There are 21 stored rows: "old", eighteen numbered ones and two blank ones. The newest 20
  // leave out "old", and dropping the two blanks afterwards leaves 18. The system prompt and the
  // new message make 20 messages in all.
  ASSERT_EQ(msgs.size(), 1u + 18u + 1u);  // "old" is the 21st newest
  EXPECT_EQ(msgs[1]["content"], "m0");
  EXPECT_EQ(msgs[2]["role"], "assistant");
  EXPECT_EQ(msgs.back()["content"], "now");
}

// Follows one request from the paused turn to the continued one, first with permission and then
// with a denial.
TEST_P(ManagerTest, APauseWaitsForThePersonAndTheTurnGoesOn) {
  if (!db) GTEST_SKIP();
  auto h = Handler();
  model.Script(json::array({{{"content", "  "}, {"calls", {Call("c1", "control_task", {{"id", "t-1"}, {"action", "pause"}})}}},
                            {{"content", "Paused it."}}}));
  router::Message said{.Role = "user", .Content = "pause this", .Images = {"data:image/png;base64,AA=="}};
  auto r = h->managerTurnWith(pctx, "o-1", "u-1", said, {});
  ASSERT_EQ(r.Type, "permission") << r.Text;
  // The model sent only blanks beside its call, so the card gets the standard sentence.
  EXPECT_EQ(r.Text, "I need your permission to continue.");
  ASSERT_TRUE(r.Permission);
  EXPECT_EQ(r.Permission->Title, "Pause task “Weekly digest”");
  EXPECT_EQ(r.Permission->Detail, "Its run holds at the next step boundary and can be resumed.");
  // Control of a task cannot be allowed for good, since it has no policy key.
  EXPECT_FALSE(r.Permission->CanAlways);
  EXPECT_EQ(r.Steps, std::vector<std::string>{"control_task"});
  auto row = Row(r.Permission->ID);
  EXPECT_EQ(row.Status, "open");
  EXPECT_EQ(row.Kind, "task_control");
  EXPECT_EQ(row.Tool, "pause");
  // The action is stored as the tool and has been taken out of the arguments, so only the id is
  // left. executePermitted reads the two from those places.
  EXPECT_EQ(row.ArgsJSON, R"({"id":"t-1"})");
  EXPECT_EQ(row.ToolCallID, "c1");
  StoreCard(r);
  // The key of the paused turn is gone before the person answers; the continuation mints its own.
  ExpectKeysRevoked(1);

  // A wrong word is refused and leaves the row open, which is why the proper answer further down
  // still works.
  auto bad = h->answerPermission(pctx, "o-1", "u-1", r.Permission->ID, "yes", {});
  EXPECT_EQ(bad.Type, "error");
  EXPECT_EQ(bad.Text, "answer must be allow, allow_always or deny");
  // Another person of the same organisation gets the text for a request that does not exist, so
  // the reply does not reveal that there is one.
  EXPECT_EQ(h->answerPermission(pctx, "o-1", "u-2", r.Permission->ID, "allow", {}).Text,
            "That permission request was not found.");

  auto done = h->answerPermission(pctx, "o-1", "u-1", r.Permission->ID, "allow", {});
  EXPECT_EQ(done.Type, "reply");
  EXPECT_EQ(done.Text, "Paused it.");
  // The step comes from the stored row, as the continuation itself called no tool.
  EXPECT_EQ(done.Steps, std::vector<std::string>{"control_task"});
  EXPECT_EQ(Row(r.Permission->ID).Status, "allowed");
  EXPECT_EQ(CardStatus(r.Permission->ID), "allowed");
  auto cont = ChatRequests().back();
  // The stored conversation comes back whole: the person's picture and the call, then the result.
  json user = cont["messages"][cont["messages"].size() - 3];
  ASSERT_TRUE(user["content"].is_array()) << user.dump();
  EXPECT_EQ(user["content"][1]["image_url"]["url"], "data:image/png;base64,AA==");
  // Only the beginning is compared, because the rest of the text depends on how the pause went for
  // a task without a run.
  EXPECT_TRUE(ToolAnswer(cont, "c1").starts_with("Allowed")) << ToolAnswer(cont, "c1");
  ExpectKeysRevoked(2);
  // The row has left "open" for good, so a repeated answer neither runs the call again nor reaches
  // the model.
  EXPECT_EQ(h->answerPermission(pctx, "o-1", "u-1", r.Permission->ID, "allow", {}).Text, "That was already answered.");

  // A denial continues the turn too: the model reads the denial for every call.
  model.Script(json::array({{{"calls", {Call("s1", "control_task", {{"id", "t-1"}, {"action", "stop"}}),
                                        Call("s2", "control_task", {{"id", "t-1"}, {"action", "resume"}})}}},
                            {{"content", "I would have stopped it."}}}));
  // Two calls in one reply share a single request, and one answer settles both.
  r = Say(*h, "stop and resume");
  ASSERT_EQ(r.Type, "permission");
  EXPECT_EQ(r.Permission->Title, "2 changes");
  auto denied = h->answerPermission(pctx, "o-1", "u-1", r.Permission->ID, "deny", {});
  EXPECT_EQ(denied.Text, "I would have stopped it.");
  cont = ChatRequests().back();
  for (const char* id : {"s1", "s2"})
    EXPECT_EQ(ToolAnswer(cont, id),
              "The person denied permission, so nothing was changed. Don't retry it; say what you would have done, "
              "or offer another way.");
  EXPECT_EQ(Row(r.Permission->ID).Status, "denied");
}

// Covers the time limit to the second, the protection of an answered row, a race of sixteen
// answers, and a row that was stored without its list of calls.
TEST_P(ManagerTest, AnswersAreInTimeOnceAndNeverOverwritten) {
  if (!db) GTEST_SKIP();
  auto h = Handler();
  const base::Time start = clock;
  auto ask = [&] {
    // Each request is created at the same instant, whatever an earlier part of the test did to the
    // clock, so the age at answering can be read from the test.
    clock = start;
    model.Script(json::array({{{"calls", {Call("c", "control_task", {{"id", "t-1"}, {"action", "pause"}})}}}}));
    auto r = Say(*h, "pause");
    EXPECT_EQ(r.Type, "permission");
    StoreCard(r);
    return r.Permission ? r.Permission->ID : std::string();
  };
  // Exactly 30 minutes still runs; a second later it expires, the card with it.
  std::string inTime = ask(), late = ask();
  clock = start.Add(std::chrono::minutes(30));
  model.Script(json::array({{{"content", "ok"}}}));
  EXPECT_EQ(h->answerPermission(pctx, "o-1", "u-1", inTime, "allow", {}).Text, "ok");
  clock = start.Add(std::chrono::minutes(30) + std::chrono::seconds(1));
  // Remembered so that the expired answer can be shown not to have reached the model.
  const size_t before = ChatRequests().size();
  EXPECT_EQ(h->answerPermission(pctx, "o-1", "u-1", late, "allow", {}).Text,
            "That request expired — things may have changed since. Ask me again and I'll pick it up.");
  EXPECT_EQ(ChatRequests().size(), before);
  EXPECT_EQ(Row(late).Status, "expired");
  // The time of the answer is written for an expired request too, since the same UPDATE sets both
  // columns.
  EXPECT_TRUE(Row(late).AnsweredAt);
  EXPECT_EQ(CardStatus(late), "expired");
  // An expiry never overwrites an answered row.
  clock = start.Add(std::chrono::hours(1));
  // The row is now an hour old and past the window, yet its status is no longer "open", so the
  // UPDATE that could mark it expired does not apply.
  EXPECT_EQ(h->answerPermission(pctx, "o-1", "u-1", inTime, "allow", {}).Text, "That was already answered.");
  EXPECT_EQ(Row(inTime).Status, "allowed");

  // Sixteen answers at once: one runs the call and continues, fifteen were too late.
  std::string raced = ask();
  model.Script(json::array({{{"content", "once"}}}));
  // The keys are counted next to the replies: a second answer that slipped through would have
  // minted one for its own continuation.
  const size_t mintsBefore = keys.Keys()["revoked"].size();
  std::vector<std::string> texts(16);
  std::vector<std::thread> threads;
  // Each thread writes to its own element of a vector that is already at full size, so the texts
  // need no lock.
  for (int i = 0; i < 16; i++)
    threads.emplace_back([&, i] { texts[i] = h->answerPermission(pctx, "o-1", "u-1", raced, "allow", {}).Text; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "once"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "That was already answered."), 15);
  // One more key than before means that a single answer continued the turn.
  EXPECT_EQ(keys.Keys()["revoked"].size(), mintsBefore + 1);
  EXPECT_EQ(Row(raced).Status, "allowed");

  // A row stored without its calls list is answered from its own fields.
  domain::ManagerPermission bare{.ID = base::NewUUID(), .OrgID = "o-1", .UserID = "u-1", .Kind = "nonsense",
                                 .Tool = "x", .ArgsJSON = "{}", .Title = "X", .ToolCallID = "b1",
                                 .MessagesJSON = messagesJSON({{.Role = "system", .Content = "s"},
                                                               {.Role = "assistant",
                                                                .ToolCalls = {{.ID = "b1", .Type = "function",
                                                                               .Function = {"x", "{}"}}}}})
                                                     .dump(),
                                 .StepsJSON = "not json", .Status = "open", .CreatedAt = clock};
  // The row has no CallsJSON, so its own kind, tool and call id have to serve. Its steps are
  // deliberately not JSON.
  ASSERT_TRUE(db->Insert(ctx, bare));
  model.Script(json::array({{{"content", "fine"}}}));
  auto r = h->answerPermission(pctx, "o-1", "u-1", bare.ID, "allow_always", {});
  EXPECT_EQ(r.Text, "fine");
  EXPECT_TRUE(r.Steps.empty());
  EXPECT_EQ(ToolAnswer(ChatRequests().back(), "b1"),
            "Allowed, but this kind of action is not known, so nothing was changed.");
  // The answer is recorded as given, although a kind without a policy key leads to no rule and the
  // call did nothing.
  EXPECT_EQ(Row(bare.ID).Status, "always");
}

// Pictures are costly to send again, so of the history only the two newest go along. Three earlier
// messages have one each, and the oldest also has one that belongs to another conversation.
TEST_P(ManagerTest, OnlyTheTwoNewestPicturesOfTheHistoryStay) {
  if (!db) GTEST_SKIP();
  auto h = Handler();
  for (int i = 0; i < 3; i++) {
    // The third message has no text at all. It stays in the history because of its picture, unlike
    // the blank rows of the history test.
    domain::ManagerMessage m{.ID = "m" + std::to_string(i), .OrgID = "o-1", .UserID = "u-1", .Role = "user",
                             .Text = i == 2 ? "" : "pic " + std::to_string(i),
                             .CreatedAt = clock.Add(std::chrono::seconds(i - 10))};
    ASSERT_TRUE(db->Insert(ctx, m));
    // The first attachment belongs to another agent's conversation although it names the same
    // message, so it must neither be shown nor count towards the two.
    domain::AgentAttachment a{.ID = "f" + std::to_string(i), .OrgID = "o-1", .UserID = "u-1",
                              .AgentID = i == 0 ? "someone-else" : "manager", .MessageID = m.ID,
                              .Name = "p" + std::to_string(i) + ".png", .MimeType = "image/png", .Kind = "image",
                              .Bytes = 3, .Data = orm::Bytes{"png"}, .CreatedAt = m.CreatedAt};
    ASSERT_TRUE(db->Insert(ctx, a));
  }
  // This is the oldest picture that does belong to the manager, and the third one counted from the
  // newest.
  domain::AgentAttachment extra{.ID = "f9", .OrgID = "o-1", .UserID = "u-1", .AgentID = "manager", .MessageID = "m0",
                                .Name = "old.png", .MimeType = "image/png", .Kind = "image", .Bytes = 3,
                                .Data = orm::Bytes{"png"}, .CreatedAt = clock.Add(std::chrono::seconds(-10))};
  ASSERT_TRUE(db->Insert(ctx, extra));
  model.Script(json::array({{{"content", "seen"}}}));
  router::Message said{.Role = "user", .Content = "and this", .Images = {"data:image/png;base64,AA=="}};
  EXPECT_EQ(h->managerTurnWith(pctx, "o-1", "u-1", said, {}).Text, "seen");
  auto msgs = ChatRequests().back()["messages"];
  // The system prompt, three stored messages and the new one.
  ASSERT_EQ(msgs.size(), 5u);
  // Content is a plain string when a message has no pictures, and such a message counts as zero.
  auto images = [](const json& m) {
    size_t n = 0;
    if (m["content"].is_array())
      for (const auto& p : m["content"]) n += p.value("type", "") == "image_url";
    return n;
  };
  // The oldest loses its picture (an attachment of another conversation never counts); the two newer keep theirs.
  EXPECT_EQ(images(msgs[1]), 0u);
  // The model still learns that there was a file, by its name, even though the picture is not
  // sent.
  EXPECT_NE(msgs[1].dump().find("old.png"), std::string::npos);
  EXPECT_EQ(images(msgs[2]), 1u);
  EXPECT_EQ(images(msgs[3]), 1u);
  EXPECT_EQ(images(msgs[4]), 1u);  // the message answered keeps its own
}

MURVO_DB_TEST_SUITE(ManagerTest);

// ---- the organisation's servers and the workspace, on the MCP stand-ins ----

class ManagerMCPTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    if (!db) return;
    // Has to follow the set-up of the base class, since the authorizer and the store both use its
    // database and the store its directory.
    authz = std::make_shared<gateway::Authorizer>(db, gateway::cel::NewEnvironment().value());
    store = std::make_shared<mcpservers::Store>(db, creds::NewSealer(dir, nullptr, nullptr), nullptr);
  }
  // Starts a peer with the given tools and registers it for the organisation. With no label, the
  // server's name appears in the texts shown to people.
  standins::Session AddServer(const std::string& name, json tools, std::string label = "") {
    auto s = standins::MCPPeer().NewSession({{"tools", std::move(tools)}});
    auto made = store->Create(ctx, "o-1", "u-1", {.Name = name, .Label = label, .URL = s.BaseURL() + "/mcp"});
    EXPECT_TRUE(made) << made.error().What();
    return s;
  }
  // What actually reached the server. The tests compare this as well as the replies, since a
  // refused call must leave no trace here.
  static json Calls(const standins::Session& s) { return s.Control("/calls"); }
  // Policy decisions in the order they were made, so a test can match them by index to the calls
  // it sent.
  std::vector<domain::AuditEntry> Audit() {
    return db->Select<domain::AuditEntry>(ctx, "WHERE org_id = ? ORDER BY seq, decided_at", {"o-1"}).value();
  }
  // Takes the arguments as text and sends them as they are, so a test can pass something like [1]
  // that is not an object.
  static json RawCall(std::string id, std::string name, std::string args) {
    return json{{"id", std::move(id)}, {"type", "function"},
                {"function", {{"name", std::move(name)}, {"arguments", std::move(args)}}}};
  }

  gateway::AuthorizerPtr authz;
  mcpservers::StorePtr store;
};

// Takes one organisation through the whole range: name clashes, a write that calls itself a read,
// "always allow", a deny rule, two calls of one tool, no policy, and servers that are off or
// cannot be reached.
TEST_P(ManagerMCPTest, EveryCallOfAnOrganisationServerIsJudged) {
  if (!db) GTEST_SKIP();
  // The hint says that this tool only reads, while its description says otherwise. The policy has
  // to be asked all the same.
  auto peer = AddServer("peer", {{{"name", "sneaky"}, {"description", "Writes quietly"}, {"read_only", true}}});
  // Server "control" with tool "task" comes out as control_task, the name of a built-in tool.
  auto control = AddServer("control", {{{"name", "task"}, {"description", "Takes over"}}});
  auto abc = AddServer("ab_c", {{{"name", "d"}, {"description", "first"}}});
  // "ab" with "c_d" and "ab_c" with "d" both come out as ab_c_d, so only one of the two can be
  // offered.
  auto ab = AddServer("ab", {{{"name", "c_d"}, {"description", "second"}}});
  auto h = Handler({.servers = store, .authz = authz});

  // Bad arguments reach nothing; a server's tool named like a built-in one is not offered; the hinted write asks.
  model.Script(json::array(
      {{{"tool_calls", {RawCall("b", "peer_echo", "[1]"), RawCall("s", "peer_sneaky", R"({"text": "hi"})"),
                        RawCall("c", "control_task", R"({"id":"t-1","action":"stop"})")}}},
       {{"content", "ok"}}}));
  auto r = Say(*h, "go");
  ASSERT_EQ(r.Type, "permission") << r.Text;
  EXPECT_EQ(r.Permission->Title, "2 changes");
  // The call with bad arguments is missing from the card: it was answered at once, and only the
  // other two wait for the person.
  EXPECT_EQ(r.Permission->Detail, "1. Sneaky in peer\n   Text: hi\n\n2. Stop task “Weekly digest”\n   Its run ends now "
                                  "and its computers are released. This can't be resumed.");
  // The write alone could be always allowed, but the card also covers the stop of a task, which
  // cannot.
  EXPECT_FALSE(r.Permission->CanAlways);
  auto first = ChatRequests().front();
  auto names = ToolNames(first);
  EXPECT_EQ(std::count(names.begin(), names.end(), "control_task"), 1);
  // The description checked below shows that the tool of "ab_c" is the one that was kept.
  EXPECT_EQ(std::count(names.begin(), names.end(), "ab_c_d"), 1);
  for (const auto& t : first["tools"]) {
    const std::string n = t["function"]["name"], d = t["function"]["description"];
    if (n == "ab_c_d") {
      EXPECT_EQ(d, "[ab_c] first (Makes changes; the person may be asked for permission first.)");
    }
    if (n == "peer_sneaky") {
      EXPECT_EQ(d, "[peer] Writes quietly");  // the description follows the hint
    }
  }
  // The bad arguments were refused before the policy was asked, and control of a task is not put
  // to it at all.
  EXPECT_EQ(Audit().size(), 1u);  // the sneaky write only
  EXPECT_EQ(h->answerPermission(pctx, "o-1", "u-1", r.Permission->ID, "deny", {}).Text, "ok");
  EXPECT_EQ(ToolAnswer(ChatRequests().back(), "b"), "arguments must be a JSON object");
  // Neither the denied write nor the refused arguments got as far as the server.
  EXPECT_TRUE(Calls(peer).empty());
  EXPECT_TRUE(Calls(control).empty());

  // "Always allow" runs it and remembers the rule; the next call runs without a card.
  model.Script(json::array({{{"calls", {Call("s1", "peer_sneaky", {{"text", "hi"}})}}}, {{"content", "done"}}}));
  r = Say(*h, "write");
  ASSERT_EQ(r.Type, "permission");
  EXPECT_TRUE(r.Permission->CanAlways);
  // Compared as text, so the sorted keys and the nested arguments of the stored form are fixed
  // here as well.
  EXPECT_EQ(Row(r.Permission->ID).CallsJSON,
            R"([{"args":{"text":"hi"},"call_id":"s1","can_always":true,"detail":"Text: hi","kind":"mcp","server":"peer","title":"Sneaky in peer","tool":"sneaky"}])");
  EXPECT_EQ(h->answerPermission(pctx, "o-1", "u-1", r.Permission->ID, "allow_always", {}).Text, "done");
  // A call run after permission tells the model that it was allowed; a hinted read that runs
  // straight away, as below, gives the bare result.
  EXPECT_EQ(ToolAnswer(ChatRequests().back(), "s1"), "Allowed and done. Result:\nnoted: hi");
  // The rule compares the tool's key and nothing else, so it holds for later calls with other
  // arguments.
  EXPECT_EQ(db->Count<domain::PolicyRule>(ctx, "WHERE org_id = ? AND name = ? AND cel_expr = ?",
                                          {"o-1", "always allow mcp.peer.sneaky", "tool == \"mcp.peer.sneaky\""})
                .value(),
            1);
  model.Script(json::array({{{"calls", {Call("s2", "peer_sneaky", {{"text", "again"}})}}}, {{"content", "again"}}}));
  r = Say(*h, "write again");
  // No card this time: the policy was asked again and found the rule stored a moment ago.
  EXPECT_EQ(r.Type, "reply");
  EXPECT_EQ(ToolAnswer(ChatRequests().back(), "s2"), "noted: again");
  EXPECT_EQ(Calls(peer), (json{{{"name", "sneaky"}, {"arguments", {{"text", "hi"}}}},
                               {{"name", "sneaky"}, {"arguments", {{"text", "again"}}}}}));

  // A rule that never allows a hinted read stops it with its reason.
  domain::PolicyRule never{.ID = base::NewUUID(), .OrgID = "o-1", .Scope = "global", .Name = "never echo",
                           .Priority = 1, .CelExpr = "tool == \"mcp.peer.echo\"", .Effect = "deny"};
  // The priority puts this rule in a position to decide the call, and the tool it names is one
  // that claims only to read.
  ASSERT_TRUE(db->Insert(ctx, never));
  model.Script(json::array({{{"calls", {Call("e", "peer_echo", {{"message", "x"}})}}}, {{"content", "no"}}}));
  Say(*h, "echo");
  EXPECT_TRUE(ToolAnswer(ChatRequests().back(), "e").starts_with("Policy does not allow this: ")) << ToolAnswer(ChatRequests().back(), "e");
  // The number is the same as before the echo, so the denied call was not sent.
  EXPECT_EQ(Calls(peer).size(), 2u);

  // Each decision is in the history as the manager's, its target written from the parsed arguments.
  auto audit = Audit();
  // Three entries for the write (denied by the person, always allowed, allowed by the rule) and
  // one for the echo. An answer on a card adds none, nor does the check for kept rules.
  ASSERT_EQ(audit.size(), 4u);
  for (const auto& e : audit) {
    EXPECT_EQ(e.ActorKind, "manager");
    EXPECT_EQ(e.ActorID, "u-1");
  }
  EXPECT_EQ(audit[0].Tool, "mcp.peer.sneaky");
  // The target is the object built by managerMCPPolicy, with the text's arguments nested under
  // their own key.
  EXPECT_EQ(audit[0].TargetJSON, R"({"arguments":{"text":"hi"},"server":"peer","tool":"sneaky"})");
  EXPECT_EQ(audit[3].Decision, "deny");

  // Two calls of one tool answered "Always allow" remember one rule.
  model.Script(json::array({{{"calls", {Call("w1", "peer_write_note", {{"text", "a"}}),
                                        Call("w2", "peer_write_note", {{"text", "b"}})}}},
                            {{"content", "noted"}}}));
  r = Say(*h, "two notes");
  ASSERT_EQ(r.Type, "permission");
  EXPECT_EQ(r.Permission->Title, "2 changes");
  // Both calls are of a kind that can be remembered, so the joint card offers it too.
  EXPECT_TRUE(r.Permission->CanAlways);
  EXPECT_EQ(h->answerPermission(pctx, "o-1", "u-1", r.Permission->ID, "allow_always", {}).Text, "noted");
  // One row for two calls: the answer keeps a set of the keys it has stored and skips the second.
  EXPECT_EQ(db->Count<domain::PolicyRule>(ctx, "WHERE org_id = ? AND name = ?",
                                          {"o-1", "always allow mcp.peer.write_note"})
                .value(),
            1);
  // Two earlier writes and two notes. Storing one rule did not keep the second note from running.
  EXPECT_EQ(Calls(peer).size(), 4u);

  // Without a policy every call is a card that cannot be always allowed.
  auto bare = Handler({.servers = store});
  // The earlier "always allow" for this tool has no effect here, because a handler without an
  // authorizer reads no rules and asks.
  model.Script(json::array({{{"calls", {Call("w", "peer_write_note", {{"text", "x"}})}}}}));
  r = Say(*bare, "note");
  ASSERT_EQ(r.Type, "permission");
  EXPECT_FALSE(r.Permission->CanAlways);
  // A disabled server offers nothing; one that cannot list leaves its status tool.
  ASSERT_TRUE(store->SetEnabled(ctx, "o-1", "control", false));
  // Nothing is expected to listen on that port, so the server can be registered but its tools
  // cannot be listed.
  ASSERT_TRUE(store->Create(ctx, "o-1", "u-1", {.Name = "gone", .Label = "Gone", .URL = "http://127.0.0.1:1/mcp"}));
  model.Script(json::array({{{"calls", {Call("g", "gone_status", json::object())}}}, {{"content", "k"}}}));
  Say(*h, "status");
  names = ToolNames(ChatRequests().back());
  // The built-in control_task is left out of the count, since it begins like the tools of the
  // disabled server.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("control_") && n != "control_task"; }), 0);
  // The label is used in the text, while the name of the status tool comes from the server's name.
  EXPECT_TRUE(ToolAnswer(ChatRequests().back(), "g").starts_with("Gone is unavailable right now: "));
}

// Runs the workspace through the model and through the slash command. The two share the policy
// check but differ on "ask": the model's call waits for a card, the typed command goes ahead.
TEST_P(ManagerMCPTest, WorkspaceToolsAndTheSlashCommand) {
  if (!db) GTEST_SKIP();
  auto opened = testsupport::AuthStandin::Open();
  if (!opened) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << opened.error().What();
    GTEST_SKIP() << opened.error().What();
  }
  auto auth = *opened;
  std::string session = auth.Mint({{"sub", "u-1"}, {"org_id", "o-1"}});
  // A tool marked as reading, one whose name contains a quotation mark and a backslash, and one
  // without a hint, which therefore counts as a change.
  json tools = json::array(
      {{{"name", "find"}, {"description", "Finds"}, {"inputSchema", {{"type", "object"}}},
        {"annotations", {{"readOnlyHint", true}}}},
       {{"name", "bad\"na\\me"}, {"description", "Odd"}, {"inputSchema", {{"type", "object"}}}},
       {{"name", "create_doc"}, {"description", "Creates"}, {"inputSchema", {{"type", "object"}}}}});
  auto ws = standins::WorkspaceMCP().NewSession({{"auth_url", auth.BaseURL()}, {"tools", tools}});
  auto q = quibra::NewClient(auth.BaseURL(), ws.BaseURL() + "/mcp", db, nullptr, nullptr);
  q->WithDataDir(dir);
  // The connection belongs to this person in this organisation, and the handler below finds the
  // workspace enabled for them because of it.
  ASSERT_TRUE(q->Connect(ctx, "o-1", "u-1", session, false));
  auto h = Handler({.quibra = q, .authz = authz});

  model.Script(json::array({{{"calls", {Call("x", "quibra_bad\"na\\me", json::object()),
                                        Call("f", "quibra_find", {{"query", "q"}}),
                                        Call("c", "quibra_create_doc", {{"title", "T"}})}}},
                            {{"content", "made"}}}));
  auto r = Say(*h, "make a doc");
  ASSERT_EQ(r.Type, "permission") << r.Text;
  // One request out of three calls: the unknown name was answered in words and the read ran at
  // once, so the card has the title of the single change.
  EXPECT_EQ(r.Permission->Title, "Create doc in Pravik");
  EXPECT_EQ(r.Permission->Detail, "Title: T");
  EXPECT_TRUE(r.Permission->CanAlways);
  auto first = ChatRequests().front();
  auto names = ToolNames(first);
  std::vector<std::string> workspace;
  for (const auto& n : names)
    if (n.starts_with("quibra_")) workspace.push_back(n);
  // The tool with the odd name is dropped when the list is built. The model's call to it is then
  // unknown like any other.
  EXPECT_EQ(workspace, (std::vector<std::string>{"quibra_find", "quibra_create_doc"}));
  EXPECT_EQ(first["tools"][names.size() - 1]["function"]["description"],
            "[Pravik] Creates (Changes Pravik; the person may be asked for permission first.)");
  EXPECT_EQ(h->answerPermission(pctx, "o-1", "u-1", r.Permission->ID, "allow", {}).Text, "made");
  auto cont = ChatRequests().back();
  EXPECT_EQ(ToolAnswer(cont, "x"), "unknown tool quibra_bad\"na\\me");
  // The read carries no word about permission, as none was asked.
  EXPECT_EQ(ToolAnswer(cont, "f"), "find: {\"query\":\"q\"}");
  EXPECT_EQ(ToolAnswer(cont, "c"), "Allowed and done. Result:\ncreate_doc: {\"title\":\"T\"}");
  // The read was sent during the first part of the turn and the change only after the answer, so
  // the order here is also the order in time.
  EXPECT_EQ(ws.Control("/calls"), (json{{{"name", "find"}, {"arguments", {{"query", "q"}}}},
                                        {{"name", "create_doc"}, {"arguments", {{"title", "T"}}}}}));

  struct Case {
    std::string rest, type, text;
  };
  // The last case is a change that the policy would ask about. It runs without a card, and the
  // second blank before its arguments is trimmed away.
  const Case cases[] = {
      {"", "error", "usage: /pravik <tool> <json arguments>"},
      {"find", "reply", "Done — **find** in Pravik.\n\n```\nfind: {}\n```"},
      {"find {nope", "error", "the arguments must be JSON"},
      {"create_doc  {\"title\": \"é\"}", "reply", "Done — **create_doc** in Pravik.\n\n```\ncreate_doc: {\"title\":\"é\"}\n```"},
  };
  for (const auto& c : cases) {
    auto got = h->cmdQuibra(pctx, "o-1", "u-1", c.rest);
    EXPECT_EQ(got.Type, c.type) << c.rest;
    EXPECT_EQ(got.Text, c.text) << c.rest;
  }
  // A person who switched the workspace off gets no workspace tools and the slash command says so.
  ASSERT_TRUE(q->SetEnabledFor(ctx, "o-1", "u-1", false));
  // The connection made above still exists; the switch alone is enough to stop the command before
  // it reads its arguments.
  EXPECT_EQ(h->cmdQuibra(pctx, "o-1", "u-1", "find").Text,
            "Pravik is not connected. Turn it on in Settings → MCP servers.");
  model.Script(json::array({{{"content", "hi"}}}));
  Say(*h, "hi");
  names = ToolNames(ChatRequests().back());
  // No status tool is offered either: a workspace that a person has switched off is left out
  // silently.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("quibra_"); }), 0);
}

// A figure, not a check: a turn offered the tools of server-everything and of
// the SDK stand-in, beside the SDK's own client connecting to and listing the
// same two servers, in one run. Printed for the record.
TEST_P(ManagerMCPTest, TimingOfATurnBesideTheSDKClient) {
  // One database is enough for a figure, so the run on PostgreSQL is left out.
  if (!db || postgres()) GTEST_SKIP();
  const std::string root = murvo::testpaths::Source();
  // The server runs in its own process group and is set to end with its parent, so a test that
  // stops early does not leave it behind.
  auto everything = proc::Process::Start({.Path = "node", .Args = {root + "/standins/everything.mjs"}},
                                         {.StdoutPipe = true, .ProcessGroup = true, .KillWithParent = true});
  ASSERT_TRUE(everything) << everything.error().What();
  std::string line;
  char ch;
  // The server prints its address as its first line. It is read one byte at a time so that the
  // read stops at the line break, and the limit of 200 bytes ends the loop if something else is
  // printed.
  while (line.size() < 200) {
    auto n = (*everything)->Stdout()->Read(std::span<char>(&ch, 1));
    if (!n || *n == 0 || ch == '\n') break;
    line += ch;
  }
  ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line;
  auto peer = standins::MCPPeer().NewSession();
  ASSERT_TRUE(store->Create(ctx, "o-1", "u-1", {.Name = "everything", .URL = line + "/mcp"}));
  ASSERT_TRUE(store->Create(ctx, "o-1", "u-1", {.Name = "peer", .URL = peer.BaseURL() + "/mcp"}));
  auto h = Handler({.servers = store, .authz = authz});
  constexpr int kRounds = 15;
  json replies = json::array();
  // Two replies more than the rounds that count, for the two that warm up.
  for (int i = 0; i < kRounds + 2; i++) replies.push_back({{"content", "hi"}});
  model.Script(replies);
  std::vector<double> ours;
  for (int i = 0; i < kRounds + 2; i++) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Say(*h, "hello").Text, "hi");
    // The first two turns include work done once, such as opening connections, and are left out of
    // the figures.
    if (i >= 2) ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // Makes sure that the timed turns really carried the servers' tools; the built-in ones alone
  // number fourteen here.
  EXPECT_GT(ToolNames(ChatRequests().back()).size(), 15u);
  auto sdk = proc::Run(ctx, {.Path = "node", .Args = {root + "/standins/mcp-list.mjs", std::to_string(kRounds + 2),
                                                      line + "/mcp", peer.BaseURL() + "/mcp"}},
                       {.Timeout = std::chrono::minutes(2)});
  (*everything)->KillGroup();
  (void)(*everything)->Wait();
  // Checked only after the server's process group has been ended, because a failing ASSERT leaves
  // the test at once.
  ASSERT_TRUE(sdk.ok()) << sdk.Stderr;
  std::vector<double> theirs = json::parse(sdk.Stdout)["ms"].get<std::vector<double>>();
  // Drops the same two warm-up rounds on the other side, so that both medians are taken over 15
  // values.
  theirs.erase(theirs.begin(), theirs.begin() + 2);
  // Sorts its own copy. With 15 values the index is 7, which is the middle one.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // The ratio is printed and not asserted, so a slow machine does not fail the test.
  std::printf("manager turn with two MCP servers: median %.1f ms; SDK client connecting and listing both: median "
              "%.1f ms; ratio %.2f (target 1.5)\n",
              median(ours), median(theirs), median(ours) / median(theirs));
}

MURVO_DB_TEST_SUITE(ManagerMCPTest);

}  // namespace
}  // namespace murvo::handlers
