/*
 * Compares the chat tool helpers' output with exact expected text and JSON, so a changed word, key
 * or omission shows up as a failure. The plain tests cover pure functions and need no database.
 * The card cases run through a fixture that creates the card table first, then store each result,
 * read the row back and finally count the rows. That test drops its own table in the last step, so
 * further checks on stored cards have to come before it.
 */
#include "internal/handlers/chat_tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/base/text.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::handlers {
namespace {

using nlohmann::json;

TEST(ToolMessage, CutsLongResultsAtWholeCharacters) {
  auto whole = toolMessage("call-1", std::string(12000, 'a'));
  EXPECT_EQ(whole.Role, "tool");
  EXPECT_EQ(whole.ToolCallID, "call-1");
  EXPECT_EQ(whole.Content, std::string(12000, 'a'));

  // A separate copy of the notice, so a change of wording in toolMessage must be repeated here.
  // The first placeholder takes the bytes kept, the second the full length.
  const std::string notice =
      "\n\n[RESULT CUT OFF: only the first {} of {} characters are shown. Anything after this point is NOT visible to "
      "you. Do not guess or fill in the rest — say the list was cut off, or call the tool again with a narrower query "
      "or a smaller page.]";
  // One byte over the limit is the smallest input that is cut. The answer ends up longer than the
  // input, because the notice comes on top of the 12000 bytes kept.
  auto cut = toolMessage("call-2", std::string(12001, 'a'));
  EXPECT_EQ(cut.Content, std::string(12000, 'a') + fmt::format(fmt::runtime(notice), 12000, 12001));

  // 11999 ASCII bytes and a three-byte character straddling the limit: the
  // character is dropped whole and the notice names the bytes kept.
  std::string text = std::string(11999, 'b') + "€" + "tail";
  // The text is 11999 + 3 + 4 = 12006 bytes. Byte 12000 is the first of the three-byte character,
  // so the cut moves back to 11999.
  auto multi = toolMessage("call-3", text);
  EXPECT_EQ(multi.Content, std::string(11999, 'b') + fmt::format(fmt::runtime(notice), 11999, text.size()));
  EXPECT_TRUE(base::ValidUTF8(multi.Content));
}

TEST(StatusWord, TableThenUnderscoresAsBlanks) {
  // The mapping is applied once: "done" gives "completed" and must not go on to "finished", which
  // is the word for a run's own "completed".
  const std::pair<const char*, const char*> cases[] = {
      {"done", "completed"},      {"completed", "finished"}, {"in_progress", "in progress"},
      {"review", "ready for review"}, {"pending", "queued"},  {"cancelled", "stopped"},
      {"waiting_for_input", "waiting for input"}, {"", ""},
  };
  for (auto [status, word] : cases) EXPECT_EQ(statusWord(status), word) << status;
}

TEST(ResultJSON, LeavesOutWhatIsEmptyAndWhatIsNeverSent) {
  // Text is unset yet expected as "", while TokensIn and CardContent are set and must not appear.
  commandResult r{.Type = "reply", .TokensIn = 5, .CardType = "x", .CardContent = {{"a", 1}}};
  EXPECT_EQ(resultJSON(r), (json{{"type", "reply"}, {"text", ""}, {"card_type", "x"}}));
  // Fields is an empty object rather than null, and still no "fields" key is expected. The
  // permission's empty Detail is dropped too.
  r = commandResult{.Saved = {{"d-1", "a.md", 3, true}},
                    .Type = "permission",
                    .Text = "May I?",
                    .Fields = json::object(),
                    .Steps = {"list_tasks"},
                    .Permission = permissionView{"p-1", "Pause it", "", true, "open"}};
  EXPECT_EQ(resultJSON(r), (json{{"saved", {{{"drive_id", "d-1"}, {"path", "a.md"}, {"bytes", 3}, {"updated", true}}}},
                                 {"type", "permission"},
                                 {"text", "May I?"},
                                 {"steps", {"list_tasks"}},
                                 {"permission",
                                  {{"id", "p-1"}, {"title", "Pause it"}, {"can_always", true}, {"status", "open"}}}}));
}

TEST(ToolArgs, AreReadLeniently) {
  EXPECT_EQ(argString(toolArgs(R"({"path": "a.md", "n": 3})"), "path"), "a.md");
  EXPECT_EQ(argString(toolArgs(R"({"path": 3})"), "path"), "");
  EXPECT_EQ(argString(toolArgs("not json"), "path"), "");
  EXPECT_EQ(argString(toolArgs("[1]"), "path"), "");
  // Without parameters "properties" must still be an empty object, not null, and "required" is
  // absent.
  auto def = stringTool("list_files", "List.", {}, {});
  EXPECT_EQ(json(def)["function"]["parameters"], (json{{"type", "object"}, {"properties", json::object()}}));
}

class CardsFromResults : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // db may be null after the base SetUp; no table is created then and the test skips itself.
    if (db) {
      ASSERT_TRUE(db->Migrate(ctx, {&domain::ChatCard::Schema()}));
    }
  }
};

TEST_P(CardsFromResults, BuildsValidCardsOnlyAndStoresThem) {
  if (!db) GTEST_SKIP();
  struct Case {
    commandResult r;
    std::string type, status;  // "" : no card
  };
  // The first three cases with a type are stored and the other six give no card. A brief of two
  // blanks counts as missing. The first case is used again after the loop, so it must stay one
  // that yields a card.
  const Case cases[] = {
      {{.Type = "draft", .Form = "agent", .Fields = {{"name", "Ada"}}}, "agent_draft", "draft"},
      {{.Type = "draft", .Form = "task", .Fields = {{"title", "T"}, {"brief", "B"}}}, "task_draft", "draft"},
      {{.Type = "draft", .Form = "task"}, "", ""},                                 // no fields
      {{.Type = "draft", .Form = "task", .Fields = {{"title", "T"}}}, "", ""},     // no brief
      {{.Type = "draft", .Form = "task", .Fields = {{"title", "T"}, {"brief", "  "}}}, "", ""},
      {{.Type = "card", .CardType = "task_stage", .CardContent = {{"title", "T"}}, .CardRefs = {{"task_id", "t-1"}}},
       "task_stage", "live"},
      {{.Type = "card", .CardType = "task_stage", .CardContent = {{"title", "T"}}}, "", ""},  // no task_id
      {{.Type = "card", .CardType = "no_such_card", .CardContent = {{"title", "T"}}}, "", ""},
      {{.Type = "reply", .Text = "hi"}, "", ""},
  };
  int stored = 0;
  for (const auto& c : cases) {
    auto card = persistDraftCard(ctx, db.get(), "o-1", "u-1", "m-1", c.r);
    if (c.type.empty()) {
      EXPECT_FALSE(card) << c.r.Form << c.r.CardType;
      continue;
    }
    ASSERT_TRUE(card) << c.type;
    stored++;
    EXPECT_EQ(card->Type, c.type);
    EXPECT_EQ(card->Status, c.status);
    EXPECT_EQ(card->MessageID, "m-1");
    EXPECT_EQ(card->SchemaVersion, 1);
    EXPECT_EQ(card->ContentVersion, 1);
    EXPECT_TRUE(card->EntityRefs.is_object());
    // The outer value tells whether the query worked, the inner one whether the row exists.
    auto back = db->Get<domain::ChatCard>(ctx, {card->ID});
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->Content, card->Content);
  }
  // Three rows are expected, so a refused result must not leave one behind. A failed count reads
  // as -1, which can't match.
  EXPECT_EQ(db->Count<domain::ChatCard>(ctx).value_or(-1), stored);
  // A failed insert gives no card (the table is gone).
  ASSERT_TRUE(db->Exec(ctx, "DROP TABLE chat_cards"));
  // The same result gave a card in the loop, so its absence here comes from the insert and not
  // from validation.
  EXPECT_FALSE(persistDraftCard(ctx, db.get(), "o-1", "u-1", "m-1", cases[0].r));
}

MURVO_DB_TEST_SUITE(CardsFromResults);

}  // namespace
}  // namespace murvo::handlers
