#include <algorithm>

#include <gtest/gtest.h>

#include "internal/domain/migrate.hpp"
#include "internal/handlers/api.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::handlers {
namespace {

using nlohmann::ordered_json;

class ChatCardsTest : public orm::testdb::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    auto m = db->Migrate(ctx, {&domain::ChatCard::Schema(), &domain::ChatAction::Schema()});
    ASSERT_TRUE(m) << m.error().What();
    api = std::make_unique<APIHandler>(APIDeps{.db = db});
    auto group = app.Group("/api/v1", {[](web::Ctx& c) {
                             c.Locals("claims", middleware::Claims{.UserID = "u-1", .OrgID = "o-1"});
                             c.Locals("userID", std::string("u-1"));
                             c.Next();
                           }});
    api->RegisterRoutes(group);
  }

  void AddCard(const std::string& id, const std::string& org, const std::string& user, base::Time at,
               nlohmann::json content) {
    domain::ChatCard k{.ID = id,
                       .OrgID = org,
                       .UserID = user,
                       .MessageID = "m-" + id,
                       .Type = "task_draft",
                       .Status = "draft",
                       .Content = std::move(content),
                       .EntityRefs = {{"task_id", "t-" + id}},
                       .CreatedAt = at,
                       .UpdatedAt = at};
    ASSERT_TRUE(db->Insert(ctx, k));
  }
  void AddAction(const std::string& id, const std::string& org, const std::string& card, base::Time at) {
    domain::ChatAction a{.ID = id,
                         .OrgID = org,
                         .UserID = "u-1",
                         .CardID = card,
                         .Kind = "create_task",
                         .Input = {{"title", "Ünïcödé \"quoted\"\n"}},
                         .IdempotencyKey = "key-" + id,
                         .Status = "succeeded",
                         .ActorName = "Ada",
                         .ResultRefs = {{"task_id", "t-" + card}},
                         .CreatedAt = at,
                         .UpdatedAt = at};
    ASSERT_TRUE(db->Insert(ctx, a));
  }

  // The answer as the JSON library writes it, built from every stored row:
  // the newest 500 of the caller's cards, oldest first, each with the
  // organisation's actions on it, oldest first.
  std::string Expected() {
    auto cards = db->Select<domain::ChatCard>(ctx, "WHERE org_id = ? AND user_id = ?", {"o-1", "u-1"});
    auto acts = db->Select<domain::ChatAction>(ctx, "WHERE org_id = ?", {"o-1"});
    EXPECT_TRUE(cards && acts);
    auto newer = [](const auto& a, const auto& b) {
      return a.CreatedAt != b.CreatedAt ? b.CreatedAt.Before(a.CreatedAt) : a.ID > b.ID;
    };
    std::sort(cards->begin(), cards->end(), newer);
    if (cards->size() > 500) cards->resize(500);
    std::reverse(cards->begin(), cards->end());
    std::sort(acts->begin(), acts->end(), [&](const auto& a, const auto& b) { return newer(b, a); });
    ordered_json list = ordered_json::array();
    for (const auto& k : *cards) {
      ordered_json j = orm::ToJSON(k), mine = ordered_json::array();
      for (const auto& a : *acts)
        if (a.CardID == k.ID) mine.push_back(orm::ToJSON(a));
      j["Actions"] = std::move(mine);
      list.push_back(std::move(j));
    }
    return ordered_json{{"cards", std::move(list)}}.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  }

  std::unique_ptr<APIHandler> api;
  web::App app;
};

// The listing is written in one pass; it must be byte for byte what the
// library makes of the same rows, at the window's edge too.
TEST_P(ChatCardsTest, TheListingIsTheLibrarysAnswerOfTheNewest500WithTheirActions) {
  if (!db) GTEST_SKIP();
  struct Case {
    const char* name;
    int cards;
  };
  const base::Time start = base::Time::Now().Add(-std::chrono::hours(2));
  for (const Case& c : {Case{"none", 0}, Case{"one without actions", 1}, Case{"a few", 4}, Case{"past the window", 503}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->Exec(ctx, "DELETE FROM chat_actions"));
    ASSERT_TRUE(db->Exec(ctx, "DELETE FROM chat_cards"));
    for (int i = 0; i < c.cards; i++) {
      // card-0002 and card-0003 share a time: past 500 cards the window's
      // lower edge falls inside that tie (card-0003 is listed, card-0002 not).
      const base::Time at = start.Add(std::chrono::seconds(i <= 2 ? i : i - 1));
      const std::string id = fmt::format("card-{:04d}", i);
      AddCard(id, "o-1", "u-1", at,
              {{"title", fmt::format("Draft {} — «ünïcödé»", i)}, {"brief", "line\n\"q\"\\"}, {"n", i}});
      // Every third card has two actions, oldest first whatever the ids say.
      if (i % 3 == 0 && i != 0) {
        AddAction(fmt::format("act-b-{:04d}", i), "o-1", id, at.Add(std::chrono::seconds(5)));
        AddAction(fmt::format("act-z-{:04d}", i), "o-1", id, at.Add(std::chrono::seconds(1)));
      }
    }
    if (c.cards > 3) {
      // Just outside and just inside the window's edge, each with an action;
      // another person's card and another organisation's action are never shown.
      AddAction("act-edge-out", "o-1", "card-0002", start.Add(std::chrono::seconds(3)));
      AddAction("act-edge-in", "o-1", "card-0003", start.Add(std::chrono::seconds(3)));
      AddCard("card-other-user", "o-1", "u-2", start.Add(std::chrono::hours(1)), {{"title", "not mine"}});
      AddAction("act-other-org", "o-2", "card-0003", start.Add(std::chrono::seconds(4)));
    }
    auto res = app.Test({.Target = "/api/v1/chat/cards"});
    ASSERT_EQ(res.Status, 200) << res.Body;
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    const std::string want = Expected();
    ASSERT_EQ(res.Body, want);
    EXPECT_EQ(res.Body.find("not mine"), std::string::npos);
    EXPECT_EQ(res.Body.find("act-other-org"), std::string::npos);
    if (c.cards == 503) {
      EXPECT_EQ(res.Body.find("act-edge-out"), std::string::npos);
      EXPECT_NE(res.Body.find("act-edge-in"), std::string::npos);
      EXPECT_EQ(nlohmann::json::parse(res.Body)["cards"].size(), 500u);
    }
  }
}

MURVO_DB_TEST_SUITE(ChatCardsTest);

}  // namespace
}  // namespace murvo::handlers
