#include "internal/handlers/agent_chat.hpp"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/domain/migrate.hpp"
#include "internal/extract/extract.hpp"
#include "internal/handlers/agent_turn.hpp"
#include "internal/handlers/chat_tools.hpp"
#include "internal/quendel/quendel.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/random.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/base/text.hpp"
#include "pkg/orm/testdb/testdb.hpp"
#include "tests/standins/standins.hpp"

namespace fs = std::filesystem;

namespace murvo::handlers {
namespace {

using nlohmann::json;

// A multipart body: text fields, then files {name, type, bytes}.
struct Part {
  // An empty filename makes the part a plain form field, and an empty type leaves out its
  // Content-Type line, so a test can send a file without declaring its type.
  std::string field, filename, type, data;
};
// Names go into the header exactly as given, so a caller that needs a quote or a backslash to
// survive header parsing must escape it first.
std::string Multipart(const std::string& boundary, const std::vector<Part>& parts) {
  std::string b;
  for (const auto& p : parts) {
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
    if (!p.filename.empty()) b += "; filename=\"" + p.filename + "\"";
    b += "\r\n";
    if (!p.type.empty()) b += "Content-Type: " + p.type + "\r\n";
    b += "\r\n" + p.data + "\r\n";
  }
  // The closing boundary carries two extra dashes; a body cut before it is what the refusal test
  // uses as a broken upload.
  return b + "--" + boundary + "--\r\n";
}

// The text of a recorded chat request's message (content as text or parts).
std::string TextOf(const json& m) {
  // Content arrives as a plain string or as a list of typed parts. Text parts are joined with
  // nothing between them, so a message that holds only pictures gives an empty string.
  if (m["content"].is_string()) return m["content"];
  std::string out;
  for (const auto& p : m["content"])
    if (p.value("type", "") == "text") out += p.value("text", "");
  return out;
}
// Adds one for each part of type image_url; plain string content has no parts and counts as 0.
size_t ImagesOf(const json& m) {
  size_t n = 0;
  if (m["content"].is_array())
    for (const auto& p : m["content"]) n += p.value("type", "") == "image_url";
  return n;
}

// Shared setting of the database-backed tests: agent "a-1" of organisation "o-1", one model
// session and one key session for each test. Both sessions record what they receive, and the
// assertions read those records.
class AgentChatTest : public orm::testdb::DBTest {
 protected:
  // An ASSERT here leaves only SetUp, and a missing database returns early, which is why the tests
  // begin by skipping when db is null.
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    auto m = db->Migrate(ctx, {&domain::Agent::Schema(), &domain::Drive::Schema(), &domain::Setting::Schema(),
                               &domain::AgentMessage::Schema(), &domain::AgentAttachment::Schema(),
                               &domain::ChatCard::Schema(), &domain::Skill::Schema(), &domain::SkillFile::Schema(),
                               &domain::AgentSkill::Schema(), &domain::SkillScan::Schema()});
    ASSERT_TRUE(m) << m.error().What();
    // mkdtemp rewrites the X characters in place, so the template has to be a writable array, and
    // dir is set only once the directory exists.
    char tmpl[] = "/tmp/murvo-agentchat-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    model = standins::ModelRouter().NewSession();
    // The key service session expects the internal token "svc", the same one the client's key
    // source is given below; the two must match for a turn to get its key.
    keys = standins::KeyService().NewSession({{"internal_token", "svc"}});
    client = router::NewClient(model.BaseURL(), "", "", nullptr);
    client->WithKeySource(router::NewQuendelKeySource(quendel::NewClient(keys.BaseURL(), "svc")));
    store = std::make_shared<skills::Store>(db);
    ada = AddAgent("a-1", "o-1", "Ada", "active");
  }
  // dir is still empty when SetUp stopped before making the directory, and then there is nothing
  // to remove.
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
    DBTest::TearDown();
  }
  // Uses EXPECT because GoogleTest's ASSERT macros return without a value and so can't stand in a
  // function that returns an agent.
  domain::Agent AddAgent(std::string id, std::string org, std::string name, std::string status,
                         std::string model = "") {
    domain::Agent a{.ID = id, .OrgID = org, .Name = name, .Role = "writer", .Model = model, .Status = status};
    EXPECT_TRUE(db->Insert(ctx, a));
    return a;
  }
  // The router is a parameter so that a test can pass null and see the answer given when no model
  // is connected. The database, the skill store and the data directory stay the same between
  // handlers.
  std::unique_ptr<APIHandler> Handler(router::ClientPtr r) {
    return std::make_unique<APIHandler>(
        APIDeps{.db = db, .router = std::move(r), .dataDir = dir + "/data", .skills = store});
  }
  // An app whose sign-in stand-in makes the caller user in org.
  std::unique_ptr<web::App> AppFor(APIHandler& h, std::string org = "o-1", std::string user = "u-1") {
    // 64 << 20 is 67108864 bytes, well above the 10485760 allowed for one file, so an oversized
    // file reaches the handler and gets its own message instead of being stopped by the body
    // limit.
    auto app = std::make_unique<web::App>(web::Config{.BodyLimit = 64 << 20});
    auto api = app->Group("/api/v1", {[org, user](web::Ctx& c) {
                            c.Locals("claims", middleware::Claims{.UserID = user, .OrgID = org});
                            c.Locals("userID", user);
                            c.Next();
                          }});
    h.RegisterRoutes(api);
    return app;
  }
  web::TestResponse Post(web::App& app, const std::string& agent, const std::string& ctype, const std::string& body) {
    return app.Test({.Method = "POST",
                     .Target = "/api/v1/agents/" + agent + "/messages",
                     .Headers = {{"Content-Type", ctype}, {"Authorization", "Bearer person-token"}},
                     .Body = body});
  }
  // The session keeps every request since SetUp, so the list grows through a test: indexes count
  // from the test's first turn, and back() is the latest call.
  json ChatRequests() {
    json out = json::array();
    for (const auto& r : model.Requests())
      if (r["path"].get<std::string>().ends_with("/chat/completions")) out.push_back(r["body"]);
    return out;
  }
  // A count that fails adds -1 instead of 0, so with the other tables empty a broken table can't
  // pass for an empty one.
  int64_t Rows() {
    return db->Count<domain::AgentMessage>(ctx).value_or(-1) + db->Count<domain::AgentAttachment>(ctx).value_or(-1) +
           db->Count<domain::ChatCard>(ctx).value_or(-1);
  }

  std::string dir;
  standins::Session model, keys;
  router::ClientPtr client;
  std::shared_ptr<skills::Store> store;
  domain::Agent ada;
};

TEST_P(AgentChatTest, AnExchangeWithFilesReachesTheModelAndIsStored) {
  if (!db) GTEST_SKIP();
  auto h = Handler(client);
  auto app = AppFor(*h);
  // 70000 characters is over both limits, 60000 for a fresh document and 20000 for one in history,
  // so the same file shows both cuts.
  std::string doc(70000, 'd');
  const std::string png = "\x89PNG\r\n\x1a\nsmall";
  // Two replies, used in order by the two turns below. The first has blanks around its text to
  // show that the stored reply is trimmed, and token counts that must reach the stored message.
  model.Script(json::array({{{"content", "  Read both.  "}, {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 3}}}},
                            {{"content", "Still here."}}}));
  auto first = Post(*app, "a-1", "multipart/form-data; boundary=XyZ",
                    Multipart("XyZ", {{"text", "", "", "  look at these  "},
                                      {"files", "C:\\Users\\me\\notes.md", "", doc},
                                      {"files", "pic.png", "image/png", png},
                                      {"other", "", "", "ignored"}}));
  ASSERT_EQ(first.Status, 200) << first.Body;
  json out = json::parse(first.Body);
  EXPECT_EQ(out["message"]["Role"], "assistant");
  EXPECT_EQ(out["message"]["Text"], "Read both.");
  EXPECT_EQ(out["message"]["TokensIn"], 11);
  EXPECT_FALSE(out["message"].contains("saved"));
  EXPECT_FALSE(out["message"].contains("attachments"));
  EXPECT_TRUE(out["card"].is_null());
  EXPECT_EQ(out["sent"]["Text"], "look at these");
  // Two, not three: the field named "other" is passed over without an error.
  ASSERT_EQ(out["sent"]["attachments"].size(), 2u);
  EXPECT_EQ(out["sent"]["attachments"][0]["name"], "notes.md");
  // The part declared no type, so this one was worked out on the server; the Windows path in its
  // name was also reduced to its last element.
  EXPECT_EQ(out["sent"]["attachments"][0]["mime_type"], "text/plain");
  // The size reported is that of the file as sent, not of the shortened text the model sees.
  EXPECT_EQ(out["sent"]["attachments"][0]["bytes"], 70000);
  EXPECT_EQ(out["sent"]["attachments"][1]["kind"], "image");
  // Contents and ownership fields stay on the server; the listing and the answer carry only what
  // describes the file.
  for (const char* hidden : {"Data", "ModelData", "Text", "OrgID", "UserID", "AgentID"})
    EXPECT_FALSE(out["sent"]["attachments"][0].contains(hidden)) << hidden;

  auto reqs = ChatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  // The new message is always the last one of the request, after the system prompt and the
  // history.
  json said = reqs[0]["messages"].back();
  std::string text = TextOf(said);
  // The text is trimmed, then the document follows between its markers: 60000 of the 70000
  // characters, then the note on the cut, then the end line.
  EXPECT_TRUE(text.starts_with("look at these\n\n--- Attached file: notes.md ---\n" + std::string(60000, 'd') +
                               "\n[Only the first 60000 characters are shown here.]\n--- End of notes.md ---"))
      << text.substr(0, 80);
  EXPECT_EQ(ImagesOf(said), 1u);
  EXPECT_EQ(reqs[0]["messages"][0]["role"], "system");

  // The next turn carries the exchange as history: the document cut at
  // 20000, the picture noted by name.
  auto second = Post(*app, "a-1", "application/json", R"({"text": "and now?"})");
  ASSERT_EQ(second.Status, 200) << second.Body;
  reqs = ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  auto msgs = reqs[1]["messages"];
  ASSERT_EQ(msgs.size(), 4u);  // system, the person, the reply, the new message
  std::string past = TextOf(msgs[1]);
  EXPECT_NE(past.find(std::string(20000, 'd') + "\n[Only the first 20000 characters are shown here.]"),
            std::string::npos);
  // Together with the check above this fixes the cut exactly: 20000 characters followed by the
  // note are found, and a run of 20001 is not.
  EXPECT_EQ(past.find(std::string(20001, 'd')), std::string::npos);
  EXPECT_NE(past.find("[They sent a picture: pic.png]"), std::string::npos);
  // The picture still travels with the history, because this is the only message with images and
  // the two newest of those keep them.
  EXPECT_EQ(ImagesOf(msgs[1]), 1u);
  EXPECT_EQ(msgs[2], (json{{"role", "assistant"}, {"content", "Read both."}}));
  EXPECT_EQ(TextOf(msgs[3]), "and now?");

  // The listing: oldest first, attachments without contents.
  auto list = app->Test({.Target = "/api/v1/agents/a-1/messages"});
  ASSERT_EQ(list.Status, 200);
  json listed = json::parse(list.Body)["messages"];
  // Two exchanges of two messages each; the second pair was sent as JSON without files, so its
  // messages have no "attachments" field at all.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0]["Text"], "look at these");
  EXPECT_EQ(listed[0]["attachments"].size(), 2u);
  EXPECT_EQ(listed[1]["Text"], "Read both.");
  EXPECT_FALSE(listed[2].contains("attachments"));

  // A picture alone is a message: the model gets the image and no words.
  model.Script(json::array({{{"content", "Nice."}}}));
  auto picture = Post(*app, "a-1", "multipart/form-data; boundary=P",
                      Multipart("P", {{"files", "only.png", "image/png", png}}));
  ASSERT_EQ(picture.Status, 200) << picture.Body;
  EXPECT_EQ(json::parse(picture.Body)["sent"]["Text"], "");
  said = ChatRequests().back()["messages"].back();
  EXPECT_EQ(TextOf(said), "");
  EXPECT_EQ(ImagesOf(said), 1u);

  // Every key minted for these turns was the person's, and is revoked.
  auto ledger = keys.Keys();
  EXPECT_TRUE(ledger["live"].empty()) << ledger.dump();
  // One key for each of the three turns, and none left live: a key is minted for the turn and
  // revoked when it ends, whoever reads the reply.
  ASSERT_EQ(ledger["revoked"].size(), 3u);
  for (const auto& k : ledger["revoked"]) {
    EXPECT_EQ(k["name"], "murvo-manager-agent-chat:a-1");
    EXPECT_EQ(k["userToken"], "person-token");
  }
}

// A sent name that ends in a separator keeps its last named part; one with
// none at all is stored and served as "file", never as an empty name.
TEST_P(AgentChatTest, FileNamesEndingInASeparatorKeepTheirLastPart) {
  if (!db) GTEST_SKIP();
  auto h = Handler(client);
  auto app = AppFor(*h);
  model.Script(json::array({{{"content", "Got them."}}}));
  auto sent = Post(*app, "a-1", "multipart/form-data; boundary=XyZ",
                   Multipart("XyZ", {{"text", "", "", "these"},
                                     {"files", "notes/", "text/plain", "n"},
                                     // Escaped in the header as a browser sends them:
                                     // C:\docs\ and a lone backslash.
                                     {"files", "C:\\\\docs\\\\", "text/plain", "d"},
                                     {"files", "/", "text/plain", "s"},
                                     {"files", "\\\\", "text/plain", "b"}}));
  ASSERT_EQ(sent.Status, 200) << sent.Body;
  json out = json::parse(sent.Body);
  std::vector<std::string> names;
  for (const auto& a : out["sent"]["attachments"]) names.push_back(a["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"notes", "docs", "file", "file"}));
  auto stored = db->Select<domain::AgentAttachment>(ctx, "WHERE agent_id = ? ORDER BY name", {"a-1"});
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 4u);
  for (const auto& f : *stored) {
    EXPECT_FALSE(f.Name.empty());
    auto res = app->Test({.Target = "/api/v1/agents/a-1/files/" + f.ID});
    ASSERT_EQ(res.Status, 200);
    EXPECT_EQ(res.Header("Content-Disposition"), "inline; filename=\"" + f.Name + "\"");
  }
}

// Each case is one request that must be refused with an exact status and text. Rows and model
// calls are checked once after the loop, so a single case that stored something or asked the model
// fails the test.
TEST_P(AgentChatTest, RefusalsStoreNothing) {
  if (!db) GTEST_SKIP();
  auto h = Handler(client);
  auto app = AppFor(*h);
  AddAgent("a-old", "o-1", "Old", "retired");
  AddAgent("a-far", "o-2", "Far", "active");
  std::vector<Part> six;
  // Six files, one more than kMaxMessageFiles.
  for (int i = 0; i < 6; i++) six.push_back({"files", fmt::format("f{}.txt", i), "", "x"});
  const std::string ok = Multipart("b", {{"text", "", "", "hi"}});
  struct Case {
    std::string agent, ctype, body;
    int status;
    std::string error;
  };
  // The first case names no boundary. The second cuts 10 characters: 7 of the closing line "--b--"
  // with its line end, 2 of the line end before it, and the "i" of "hi", so the part never closes.
  // 10485761 is one byte over the file limit, and the explicit length 3 keeps the NUL inside the
  // string, which would otherwise end at "a".
  const Case cases[] = {
      {"a-1", "multipart/form-data", ok, 400, "couldn't read the upload"},
      {"a-1", "multipart/form-data; boundary=b", ok.substr(0, ok.size() - 10), 400, "couldn't read the upload"},
      {"a-1", "multipart/form-data; boundary=b", "garbage", 400, "couldn't read the upload"},
      {"a-1", "multipart/form-data; boundary=b", Multipart("b", six), 400, "send at most 5 files at a time"},
      {"a-1", "multipart/form-data; boundary=b",
       Multipart("b", {{"files", "big.bin", "text/plain", std::string(10485761, 'x')}}), 400,
       "big.bin is larger than 10 MB"},
      {"a-1", "multipart/form-data; boundary=b", Multipart("b", {{"files", "tool.exe", "", "MZ"}}), 400,
       "tool.exe: this kind of file can't be read yet — send an image, a PDF, a Word, PowerPoint or Excel file, or a "
       "text file"},
      {"a-1", "multipart/form-data; boundary=b", Multipart("b", {{"files", "n.txt", "", std::string("a\0b", 3)}}),
       400, "n.txt: this looks like a binary file, not text"},
      {"a-1", "multipart/form-data; boundary=b", Multipart("b", {{"text", "", "", "   "}}), 400,
       "say something, or attach a file"},
      {"a-1", "application/json", "not json", 400, "invalid body"},
      {"a-1", "application/json", R"({"text": 5})", 400, "invalid body"},
      {"a-1", "application/json", R"({"text": "  "})", 400, "say something, or attach a file"},
      {"a-old", "application/json", R"({"text": "hi"})", 404, "that agent is not one of yours"},
      {"a-far", "application/json", R"({"text": "hi"})", 404, "that agent is not one of yours"},
      {"a-none", "application/json", R"({"text": "hi"})", 404, "that agent is not one of yours"},
  };
  for (const auto& c : cases) {
    auto res = Post(*app, c.agent, c.ctype, c.body);
    EXPECT_EQ(res.Status, c.status) << c.error;
    EXPECT_EQ(json::parse(res.Body, nullptr, false).value("error", ""), c.error);
  }
  EXPECT_EQ(Rows(), 0);
  // A refused message must not cost a model call either.
  EXPECT_TRUE(ChatRequests().empty());
  for (const char* agent : {"a-old", "a-far"})
    EXPECT_EQ(app->Test({.Target = std::string("/api/v1/agents/") + agent + "/messages"}).Status, 404);
}

// Fills one conversation past the listing limit, then clears it beside another person's message to
// the same agent.
TEST_P(AgentChatTest, ListsTheNewest200AndClearsOnlyTheCallersConversation) {
  if (!db) GTEST_SKIP();
  auto h = Handler(client);
  auto app = AppFor(*h);
  base::Time t0 = *base::ParseRFC3339("2026-12-01T00:00:00Z");
  for (int i = 1; i <= 250; i++) {
    // Times one second apart make the order unambiguous, and the padded ids sort the same way as
    // the times.
    domain::AgentMessage m{.ID = fmt::format("m-{:03}", i), .OrgID = "o-1", .UserID = "u-1", .AgentID = "a-1",
                           .Role = i % 2 ? "user" : "assistant", .Text = fmt::format("message {}", i),
                           .CreatedAt = t0.Add(std::chrono::seconds(i))};
    ASSERT_TRUE(db->Insert(ctx, m));
  }
  domain::AgentMessage other{.ID = "x-1", .OrgID = "o-1", .UserID = "u-2", .AgentID = "a-1", .Role = "user",
                             .Text = "someone else's"};
  ASSERT_TRUE(db->Insert(ctx, other));
  // Belongs to message 1, which the listing no longer reaches; clearing has to remove it all the
  // same.
  domain::AgentAttachment file{.ID = "f-1", .OrgID = "o-1", .UserID = "u-1", .AgentID = "a-1", .MessageID = "m-001",
                               .Name = "a.txt", .MimeType = "text/plain", .Kind = "document"};
  ASSERT_TRUE(db->Insert(ctx, file));

  json listed = json::parse(app->Test({.Target = "/api/v1/agents/a-1/messages"}).Body)["messages"];
  ASSERT_EQ(listed.size(), 200u);
  // 250 messages less the newest 200 leaves out 1 to 50, so the list starts at 51 and still runs
  // oldest first.
  EXPECT_EQ(listed.front()["Text"], "message 51");
  EXPECT_EQ(listed.back()["Text"], "message 250");

  // Clearing doesn't require the agent to exist, so a conversation with an agent that has gone can
  // still be cleared; here it removes nothing and says so the same way.
  auto gone = app->Test({.Method = "DELETE", .Target = "/api/v1/agents/no-such-agent/messages"});
  EXPECT_EQ(gone.Status, 200);
  EXPECT_EQ(json::parse(gone.Body), (json{{"cleared", true}}));
  auto cleared = app->Test({.Method = "DELETE", .Target = "/api/v1/agents/a-1/messages"});
  EXPECT_EQ(json::parse(cleared.Body), (json{{"cleared", true}}));
  // The one message left is the one of "u-2".
  EXPECT_EQ(db->Count<domain::AgentMessage>(ctx).value_or(-1), 1);
  EXPECT_EQ(db->Count<domain::AgentAttachment>(ctx).value_or(-1), 0);

  // A failing delete is told, not answered as done, and undoes its part.
  domain::AgentMessage later{.ID = "m-later", .OrgID = "o-1", .UserID = "u-1", .AgentID = "a-1", .Role = "user",
                             .Text = "later"};
  ASSERT_TRUE(db->Insert(ctx, later));
  // Without its table the attachment delete fails, which makes the whole clear fail.
  ASSERT_TRUE(db->Exec(ctx, "DROP TABLE agent_attachments"));
  auto failed = app->Test({.Method = "DELETE", .Target = "/api/v1/agents/a-1/messages"});
  EXPECT_EQ(failed.Status, 500);
  EXPECT_EQ(json::parse(failed.Body)["error"], "couldn't clear this conversation; please try again");
  // The message of "u-2" and "m-later" are both still there: the messages and attachments are
  // deleted in one transaction, so neither goes without the other.
  EXPECT_EQ(db->Count<domain::AgentMessage>(ctx).value_or(-1), 2);
}

TEST_P(AgentChatTest, ServesTheCallersFileWithSafeHeaders) {
  if (!db) GTEST_SKIP();
  auto h = Handler(client);
  // A name with quotes and a line break, which would end the header early if it were written as it
  // stands.
  const std::string name = "a \"quoted\"\r\nX-Injected: 1.txt";
  domain::AgentAttachment file{.ID = "f-1", .OrgID = "o-1", .UserID = "u-1", .AgentID = "a-1", .MessageID = "m-1",
                               .Name = name, .MimeType = "text/plain", .Kind = "document", .Bytes = 5,
                               .Data = orm::Bytes{"hello"}};
  ASSERT_TRUE(db->Insert(ctx, file));
  // "a-2" is a real agent of the same organisation, so the 404 for its address comes from the
  // attachment's owner and not from an unknown agent.
  AddAgent("a-2", "o-1", "Bo", "active");
  auto mine = AppFor(*h);
  auto res = mine->Test({.Target = "/api/v1/agents/a-1/files/f-1"});
  ASSERT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, "hello");
  EXPECT_EQ(res.Header("Content-Type"), "text/plain");
  EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.Header("Content-Security-Policy"), "sandbox");
  int dispositions = 0;
  for (const auto& [k, v] : res.Headers) {
    if (base::EqualFold(k, "Content-Disposition")) dispositions++;
    EXPECT_FALSE(base::EqualFold(k, "X-Injected"));
  }
  EXPECT_EQ(dispositions, 1);
  // The quotes get a backslash and the line break becomes the four visible characters \r\n, so the
  // whole name stays inside one header value.
  EXPECT_EQ(res.Header("Content-Disposition"), "inline; filename=\"a \\\"quoted\\\"\\r\\nX-Injected: 1.txt\"");

  auto otherUser = AppFor(*h, "o-1", "u-2");
  auto otherOrg = AppFor(*h, "o-2", "u-1");
  // Each pair changes one thing from the request that worked: the agent, the person, the
  // organisation or the file id. All four get the same answer, so it doesn't tell whether the file
  // exists.
  for (auto [app, target] : {std::pair{mine.get(), "/api/v1/agents/a-2/files/f-1"},
                             std::pair{otherUser.get(), "/api/v1/agents/a-1/files/f-1"},
                             std::pair{otherOrg.get(), "/api/v1/agents/a-1/files/f-1"},
                             std::pair{mine.get(), "/api/v1/agents/a-1/files/f-2"}}) {
    auto r = app->Test({.Target = target});
    EXPECT_EQ(r.Status, 404) << target;
    EXPECT_EQ(json::parse(r.Body, nullptr, false).value("error", ""), "file not found");
  }
}

TEST_P(AgentChatTest, ADraftBecomesACardOfTheReply) {
  if (!db) GTEST_SKIP();
  auto h = Handler(client);
  auto app = AppFor(*h);
  // The first reply only calls the tool and the second is blank, so the text stored is the stock
  // sentence about a draft.
  model.Script(json::array(
      {{{"calls", {{{"name", "propose_task"}, {"arguments", {{"title", " Ship it "}, {"brief", "Build and test."}}}}}}},
       {{"content", " "}}}));
  auto res = Post(*app, "a-1", "application/json", R"({"text": "please build it"})");
  ASSERT_EQ(res.Status, 200) << res.Body;
  json out = json::parse(res.Body);
  EXPECT_EQ(out["message"]["Text"],
            "I drafted it as a task for me. Read it, change anything, and create it when it's right.");
  ASSERT_TRUE(out["card"].is_object());
  EXPECT_EQ(out["card"]["Type"], "task_draft");
  EXPECT_EQ(out["card"]["Status"], "draft");
  // The title is trimmed, and the agent's id and name are added when the card is made; the model
  // sent neither.
  EXPECT_EQ(out["card"]["Content"],
            (json{{"title", "Ship it"}, {"brief", "Build and test."}, {"agent_id", "a-1"}, {"agent_name", "Ada"}}));
  // The link goes both ways: the message names its card and the card names its message.
  EXPECT_EQ(out["message"]["CardID"], out["card"]["ID"]);
  EXPECT_EQ(out["card"]["MessageID"], out["message"]["ID"]);
  EXPECT_EQ(db->Count<domain::ChatCard>(ctx).value_or(-1), 1);
}

TEST_P(AgentChatTest, TheTurnsToolsLimitsAndFailures) {
  if (!db) GTEST_SKIP();
  auto h = Handler(client);
  router::Message said{.Role = "user", .Content = "hi"};
  // Calls the turn directly, with no history and no request, so nothing here is stored as a
  // message; only the result and the recorded model calls are looked at.
  auto turn = [&](const domain::Agent& a) { return h->agentTurn(ctx, "o-1", "u-1", a, {}, said); };
  const json again = {{"calls", {{{"name", "list_files"}, {"arguments", json::object()}}}}};

  // Tools on every call: the fifth call goes without tools and is final.
  model.Script(json::array({again, again, again, again, {{"content", "fifth"}, {"calls", again["calls"]}}}));
  // The fifth reply asks for a tool again on purpose: its text is taken and its calls are dropped.
  auto r = turn(ada);
  EXPECT_EQ(r.Text, "fifth");
  auto reqs = ChatRequests();
  ASSERT_EQ(reqs.size(), 5u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(reqs[i]["tools"].size(), 4u) << i;  // no load_skill without skills
  // Holds whether the request leaves the field out or sends an empty list.
  EXPECT_FALSE(reqs[4].contains("tools") && !reqs[4]["tools"].empty());
  // The last message of the final request is the result of the fourth call, so tool results are
  // fed back even when no further call is allowed.
  EXPECT_EQ(TextOf(reqs[4]["messages"].back()), "Your drive is empty.");
  // "Ada" has no model of her own, so the client's default is used.
  EXPECT_EQ(reqs[0]["model"], client->Model());

  // Two drafts: the second wins; one without a brief leaves it.
  auto draft = [](std::string title, std::string brief) {
    return json{{"name", "propose_task"}, {"arguments", {{"title", title}, {"brief", brief}}}};
  };
  model.Script(json::array({{{"calls", {draft("One", "first")}}},
                            {{"calls", {draft("Two", "second"), draft("Three", "")}}},
                            {{"content", "Drafted."}}}));
  r = turn(ada);
  ASSERT_TRUE(r.Draft);
  // "Three" has no brief, so it is refused and "Two" stays. The draft has only the title and brief
  // here, as the agent is added later, when a card is made.
  EXPECT_EQ(*r.Draft, (json{{"title", "Two"}, {"brief", "second"}}));
  reqs = ChatRequests();
  EXPECT_EQ(TextOf(reqs.back()["messages"].back()), "a task needs both a title and a brief; nothing was drafted");

  // Saved files, then only whitespace; an unknown tool is told as such.
  model.Script(json::array({{{"calls",
                              {{{"name", "save_file"}, {"arguments", {{"path", "r.md"}, {"content", "# R"}}}},
                               {{"name", "rm_rf"}, {"arguments", json::object()}}}}},
                            {{"content", " \n "}}}));
  r = turn(ada);
  // A blank reply gets a stock sentence that fits what the turn did: files were saved here, while
  // the next turn did nothing and gets another.
  EXPECT_EQ(r.Text, "Saved to my drive.");
  ASSERT_EQ(r.Saved.size(), 1u);
  EXPECT_EQ(r.Saved[0].Path, "r.md");
  EXPECT_EQ(TextOf(ChatRequests().back()["messages"].back()), "unknown tool rm_rf");

  // No skills carried: load_skill still answers, with an empty list.
  model.Script(json::array({{{"calls", {{{"name", "load_skill"}, {"arguments", {{"name", "x"}}}}}}}, {{"content", ""}}}));
  r = turn(ada);
  EXPECT_EQ(r.Text, "I don't have an answer for that. Try asking another way.");
  EXPECT_EQ(TextOf(ChatRequests().back()["messages"].back()), "no skill named \"x\"; yours are: ");

  // The agent's own model; a failing call; no router; no key.
  domain::Agent own = AddAgent("a-9", "o-1", "Cy", "active", "  standin/large  ");
  // The agent's model is stored with blanks around it and must reach the router without them. The
  // scripted failure becomes a reply in words, so a turn always has some text to store.
  model.Script(json::array({{{"status", 500}, {"error", {{"message", "router down"}}}}}));
  r = turn(own);
  EXPECT_TRUE(r.Text.starts_with("I hit an error talking to the model: ")) << r.Text;
  EXPECT_EQ(ChatRequests().back()["model"], "standin/large");
  EXPECT_EQ(h->agentTurn(ctx, "o-1", "u-1", ada, {}, said).Text.empty(), false);
  // With no router the turn ends at once with a fixed text.
  auto off = Handler(nullptr);
  EXPECT_EQ(off->agentTurn(ctx, "o-1", "u-1", ada, {}, said).Text, kModelNotConnected);
  // Makes minting fail, so the turn stops before the model is called; the reply carries the reason
  // in brackets, and no key may be left live.
  keys.Fail({{"op", "mint"}, {"status", 503}, {"body", {{"error", {{"message", "keys away"}}}}}});
  r = turn(ada);
  EXPECT_TRUE(r.Text.starts_with("I couldn't reach the model (")) << r.Text;
  EXPECT_TRUE(r.Text.ends_with(").")) << r.Text;
  EXPECT_TRUE(keys.Keys()["live"].empty());
}

// Covers how a skill is found by name, what is said of its files and how it shows up in a turn.
// Saving comes before attaching, since Attach refers to the skill by its slug.
TEST_P(AgentChatTest, LoadsACarriedSkillByItsSlug) {
  if (!db) GTEST_SKIP();
  skills::Draft d{.Slug = "code-review", .Name = "Code Review", .Description = "Use when reviewing code.", .Body = "Review carefully.", .Enabled = true,
                  .Files = {{.Path = "SKILL.md", .Role = "body", .Content = "x"},
                            {.Path = "refs/style.md", .Role = "reference", .Content = "y"}}};
  auto saved = store->Save(ctx, "o-1", d);
  ASSERT_TRUE(saved) << saved.error().What();
  ASSERT_TRUE(store->Attach(ctx, "o-1", "a-1", {"code-review"}));
  auto carried = store->ForAgent(ctx, "a-1");
  ASSERT_EQ(carried.size(), 1u);
  // The blanks, backticks and capitals around the name are ignored, so it matches the slug.
  // SKILL.md is missing from the file list because it is the body already given above it.
  EXPECT_EQ(loadCarriedSkill(ctx, store.get(), carried, R"({"name": "` CODE-REVIEW `"})"),
            "Review carefully.\n\n---\nThis skill also ships files, staged at .murvo/skills/code-review/ when it "
            "runs in a task:\n- refs/style.md\n");
  // The display name matches as well, whatever its case; rfind from position 0 equal to 0 means
  // the text starts with the phrase.
  EXPECT_EQ(loadCarriedSkill(ctx, store.get(), carried, R"({"name": "Code review"})").rfind("Review carefully.", 0), 0u);
  // A name that matches nothing is repeated back quoted and escaped, followed by the slugs the
  // agent does carry, so that the model can try again.
  EXPECT_EQ(loadCarriedSkill(ctx, store.get(), carried, R"({"name": "\"deploy\""})"),
            "no skill named \"\\\"deploy\\\"\"; yours are: code-review");
  domain::Skill s{.Slug = "s"};
  // Only the script is marked with its role. With a script among the files the note goes on with a
  // further paragraph, where the one above, without scripts, ended at the list.
  std::string note = skillFilesNote(s, {{.Path = "run.sh", .Role = "script"}, {.Path = "a.md", .Role = "asset"}});
  EXPECT_TRUE(note.starts_with("\n\n---\nThis skill also ships files, staged at .murvo/skills/s/ when it runs in a "
                               "task:\n- run.sh (script)\n- a.md\n\nThere is no computer"))
      << note;
  // The body file is recognised by its path in any case, even under another role, and with no
  // other file there is no note at all.
  EXPECT_EQ(skillFilesNote(s, {{.Path = "skill.md", .Role = "reference"}}), "");

  // The prompt lists the skill and the turn offers load_skill.
  auto h = Handler(client);
  model.Script(json::array({{{"content", "ok"}}}));
  h->agentTurn(ctx, "o-1", "u-1", ada, {}, {.Role = "user", .Content = "hi"});
  auto req = ChatRequests().back();
  std::vector<std::string> names;
  for (const auto& t : req["tools"]) names.push_back(t["function"]["name"]);
  // Carrying a skill adds load_skill to the four tools an agent without skills is offered, and the
  // order is fixed.
  EXPECT_EQ(names, (std::vector<std::string>{"propose_task", "load_skill", "list_files", "read_file", "save_file"}));
  std::string system = req["messages"][0]["content"];
  EXPECT_TRUE(system.starts_with("You are Ada, a ")) << system.substr(0, 60);
  EXPECT_NE(system.find("code-review"), std::string::npos);
  EXPECT_NE(system.find("\n\n## Your drive\n"), std::string::npos);
}

TEST(PersonMessage, ImagesDocumentsAndRecentImages) {
  domain::AgentAttachment pic{.Name = "p.png", .MimeType = "image/png", .Kind = "image", .Data = orm::Bytes{"PNG"}};
  // A copy that keeps the original bytes and adds a shrunk version, to show which of the two is
  // sent.
  domain::AgentAttachment small = pic;
  small.ModelData = orm::Bytes{"JPG"};
  small.ModelMime = "image/jpeg";
  // Each € takes 3 bytes, so a limit of 2 characters must keep 6 bytes; cutting by bytes would
  // split the first sign.
  domain::AgentAttachment doc{.Name = "d.md", .Kind = "document", .Text = "€€€  "};
  auto m = personMessage("", {pic, small, doc}, 2, true);
  EXPECT_EQ(m.Role, "user");
  // "UE5H" is "PNG" in base64 and "SlBH" is "JPG": the shrunk copy replaces the original, and its
  // own type goes with it.
  EXPECT_EQ(m.Images, (std::vector<std::string>{"data:image/png;base64,UE5H", "data:image/jpeg;base64,SlBH"}));
  // With no text from the person the document block comes first, with no empty lines before it,
  // and a fresh picture leaves no note.
  EXPECT_EQ(m.Content, "--- Attached file: d.md ---\n€€\n[Only the first 2 characters are shown here.]\n--- End of d.md ---");
  auto past = personMessage("hi", {pic}, 2, false);
  EXPECT_EQ(past.Content, "hi\n\n[They sent a picture: p.png]");

  // Message 2 has no images and so doesn't use up a place: walking back, 3 and 1 keep theirs and 0
  // loses its own.
  std::vector<router::Message> h(4, router::Message{.Role = "user", .Images = {"x"}});
  h[2].Images.clear();
  keepRecentImages(h);
  EXPECT_TRUE(h[0].Images.empty());
  EXPECT_EQ(h[1].Images.size(), 1u);
  EXPECT_EQ(h[3].Images.size(), 1u);

  EXPECT_EQ(storedFileName("..\\dir/evil\r\n.txt"), "evil\r\n.txt");
  std::string longName = std::string(300, 'n') + ".md";
  // The cut is made in the stem: 252 letters and the 3 of ".md" make 255.
  EXPECT_EQ(storedFileName(longName), std::string(252, 'n') + ".md");
  // The explicit length 8 carries the NUL into the string. The NUL is dropped, and the invalid
  // byte 0xff becomes U+FFFD, written here as its three UTF-8 bytes.
  EXPECT_EQ(storedFileName(std::string("a\0b\xff.txt", 8)), "ab\xEF\xBF\xBD.txt");
}

// A paid exchange is not lost to a busy database: the write waits while
// another connection holds SQLite's write lock for many busy timeouts, and
// gives up with the busy error only when the caller has gone.
TEST(StoreWaitingItsTurn, WaitsOutAHeldWriteLockWhileTheCallerWaits) {
  auto dir = std::filesystem::temp_directory_path() / ("murvo-turn-" + base::RandomHex(6));
  std::filesystem::create_directories(dir);
  // Declared before the database so that it is destroyed after it: the files go once the
  // connections are closed, even when an ASSERT leaves the test early.
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{dir};
  // The pool needs at least two connections, one for the holder and one for the waiting write.
  // With a busy timeout of 20 ms, the 400 ms below is about twenty of them.
  auto db = orm::OpenSQLite((dir / "a.db").string(),
                            orm::Options{.pool_size = 3, .busy_timeout = std::chrono::milliseconds(20)});
  ASSERT_TRUE(db) << db.error().What();
  ASSERT_TRUE((*db)->Exec(base::Background(), "CREATE TABLE t (x INTEGER)"));
  auto write = [](orm::Tx& tx) -> base::Status {
    if (auto n = tx.Exec(base::Background(), "INSERT INTO t VALUES (1)"); !n) return base::Fail(n.error());
    return {};
  };
  // The first pass lets the write through once the lock is released; the second cancels the caller
  // while the lock is still held.
  for (bool callerStays : {true, false}) {
    auto holder = (*db)->Begin(base::Background());
    ASSERT_TRUE(holder) << holder.error().What();
    auto caller = base::WithCancel(base::Background());
    // Written by the thread and read only after join, so it needs no lock.
    base::Status st;
    std::thread t([&] { st = storeWaitingItsTurn(caller.ctx, **db, write); });
    // The lock stays taken for many busy timeouts (the case itself, not a wait for the thread).
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    if (!callerStays) caller.Cancel();
    // Joined before the holder commits: were the lock released first, the write could still
    // succeed and the cancelled case would prove nothing.
    if (!callerStays) t.join();
    ASSERT_TRUE(holder->Commit());
    if (callerStays) t.join();
    if (callerStays) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      EXPECT_FALSE(st);  // busy, or the caller's end: nothing written either way
    }
  }
  auto n = (*db)->ScanValue<int64_t>(base::Background(), "SELECT COUNT(*) FROM t");
  // Checks both that the query worked and that it returned a value, before the double dereference
  // below.
  ASSERT_TRUE(n && *n);
  // One row, from the pass where the caller stayed; the cancelled pass added none.
  EXPECT_EQ(**n, 1);
}

// The other paid turns are not lost to a busy database either: while
// another connection holds SQLite's write lock from the model's answer on,
// for many busy timeouts, a manager command and a channel round each store
// their exchange once the lock goes.
TEST(PaidTurns, WaitOutAHeldWriteLock) {
  auto dir = fs::temp_directory_path() / ("murvo-paid-" + base::RandomHex(6));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{dir};
  auto ctx = base::Background();
  auto opened = orm::OpenSQLite((dir / "a.db").string(),
                                orm::Options{.pool_size = 4, .busy_timeout = std::chrono::milliseconds(20)});
  ASSERT_TRUE(opened) << opened.error().What();
  std::shared_ptr<orm::DB> db = std::move(*opened);
  ASSERT_TRUE(domain::Migrate(ctx, *db));
  domain::Agent ada{.ID = "a-1", .OrgID = "o-1", .Name = "Ada", .Role = "writer", .Status = "active"};
  ASSERT_TRUE(db->Insert(ctx, ada));
  auto keys = standins::KeyService().NewSession({{"internal_token", "svc"}});
  // The fallback answers any request, after 1500 ms. That delay is the gap in which the test takes
  // the write lock, after the model was asked and before its answer is stored.
  auto model = standins::ModelRouter().NewSession({{"fallback", {{"content", "Done.", }, {"delay_ms", 1500}}}});
  auto client = router::NewClient(model.BaseURL(), "", "", nullptr);
  client->WithKeySource(router::NewQuendelKeySource(quendel::NewClient(keys.BaseURL(), "svc")));
  APIHandler h(APIDeps{.db = db, .router = client, .dataDir = (dir / "data").string()});
  web::App app;
  auto api = app.Group("/api/v1", {[](web::Ctx& c) {
                         c.Locals("claims", middleware::Claims{.UserID = "u-1", .OrgID = "o-1"});
                         c.Locals("userID", std::string("u-1"));
                         c.Next();
                       }});
  h.RegisterRoutes(api);
  auto call = [&](const std::string& target, const json& body) {
    return app.Test({.Method = "POST",
                     .Target = target,
                     .Headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer person-token"}},
                     .Body = body.dump()});
  };
  auto created = call("/api/v1/channels", {{"name", "Room"}, {"agent_ids", {"a-1"}}});
  ASSERT_EQ(created.Status, 200) << created.Body;
  const std::string channel = json::parse(created.Body)["channel"]["id"];
  // A failed query gives 0 and a null value gives -1; neither equals an expected count, so both
  // fail the check.
  auto count = [&](const std::string& sql) { return db->ScanValue<int64_t>(ctx, sql).value_or(0).value_or(-1); };
  struct Case {
    // stored is the query that counts what the turn should have written, and rows is its expected
    // result; the channel's query counts only messages with an agent's id, leaving out the
    // person's own.
    std::string what, target, stored;
    int64_t rows;
  } cases[] = {
      {"a manager command", "/api/v1/commands", "SELECT COUNT(*) FROM manager_messages", 2},
      {"a channel round", "/api/v1/channels/" + channel + "/messages",
       "SELECT COUNT(*) FROM channel_messages WHERE agent_id <> ''", 1},
  };
  for (const auto& c : cases) {
    const size_t asked = model.Requests().size();
    web::TestResponse res;
    // The post waits for the turn, so it runs on its own thread while this one takes the lock.
    std::thread post([&] { res = call(c.target, {{"text", "tidy the notes"}}); });
    // The model is asked; the lock is taken while it thinks and kept well
    // past its answer (the case itself, not a wait for the thread).
    for (int i = 0; i < 600 && model.Requests().size() == asked; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop above waits at most 600 times 50 ms, or 30 seconds, for the model to be asked; this
    // tells a turn that never got that far from one that did.
    ASSERT_GT(model.Requests().size(), asked) << c.what;
    auto holder = db->Begin(ctx);
    ASSERT_TRUE(holder) << holder.error().What();
    // The answer comes 1500 ms after the request, so the lock is kept for roughly a second beyond
    // it, about fifty busy timeouts of 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(holder->Commit());
    post.join();
    EXPECT_EQ(res.Status, 200) << c.what << ": " << res.Body;
    // A channel round may still be running when its request has been answered, so the rows are
    // counted only after the rounds have ended.
    EXPECT_TRUE(h.WaitRounds(std::chrono::seconds(60))) << c.what;
    EXPECT_EQ(count(c.stored), c.rows) << c.what;
  }
}

// The fixture's tests are parameterised and run only once the suite is instantiated; the plain
// TEST cases don't depend on this.
MURVO_DB_TEST_SUITE(AgentChatTest);

}  // namespace
}  // namespace murvo::handlers

// This test binary is also the extraction child, as the server is.
int main(int argc, char** argv) {
  // Must come before GoogleTest reads the arguments: when the process was started as the
  // extraction child, it does that work and exits with its code, and no test runs.
  if (auto code = murvo::extract::RunChild(argc, argv)) return *code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
