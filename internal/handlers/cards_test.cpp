/*
 * Pins down the card registry, the validation messages and the constant tables. The registry tests
 * loop over the live table, so a new card type shows up in them without being named, while the
 * validation and file name tests run tables of inputs with their expected results. Error texts are
 * compared word for word, which means that rewording a message in validateCard also means changing
 * it here.
 */
#include "internal/handlers/cards.hpp"

#include <gtest/gtest.h>

namespace murvo::handlers {
namespace {

using nlohmann::json;

// Turns the status into plain text, with "" for success, so that one expected string per case
// covers both passing and failing cards.
std::string Check(std::string_view type, const json& content, const json& refs) {
  auto st = validateCard(type, content, refs);
  return st ? "" : st.error().What();
}

TEST(CardRegistry, TypesAndFirstStatus) {
  // The whole map is compared, so a type added, dropped or given another first status fails the
  // test until this list agrees.
  const std::map<std::string, std::string> want = {
      {"task_draft", "draft"}, {"agent_draft", "draft"}, {"task_stage", "live"}, {"shortcut", "live"},
      {"task_detail", "live"}, {"task_search", "live"},  {"usage", "live"},      {"files", "live"},
      {"agent", "live"},       {"settings", "live"}};
  std::map<std::string, std::string> got;
  for (const auto& [type, spec] : cardRegistry()) got[type] = spec.initialStatus;
  EXPECT_EQ(got, want);
  // Vectors compare in order, and that order is also the one in which missing keys are reported.
  EXPECT_EQ(cardRegistry().at("usage").requiredContent, (std::vector<std::string>{"period", "unit"}));
  EXPECT_EQ(cardRegistry().at("shortcut").requiredRefs, (std::vector<std::string>{"task_id"}));
}

TEST(CardRegistry, MinimalCardOfEveryTypePasses) {
  // One content object holds the required keys of all types together, which works because
  // validateCard ignores keys it does not need. A new required key has to be added here as well.
  // The view is "task" because "desktop" would also ask for a run.
  const json full = {{"title", "t"}, {"brief", "b"}, {"name", "n"},       {"view", "task"},
                     {"query", "q"}, {"period", "w"}, {"unit", "tokens"}, {"task_title", "tt"}};
  const json refs = {{"task_id", "t1"}, {"agent_id", "a1"}};
  for (const auto& [type, spec] : cardRegistry()) EXPECT_EQ(Check(type, full, refs), "") << type;
}

TEST(CardRegistry, Validate) {
  struct Case {
    std::string type;
    json content, refs;
    std::string want;
  };
  // Neighbouring cases differ in one point: a brief of three spaces is missing while a brief of 0
  // is given, and "Desktop" fails where "desktop" passes, since views are matched by exact case.
  // In the "files" case both content and reference are absent, and the content is what gets
  // reported.
  const Case cases[] = {
      {"task_draft", {{"title", "Plan"}, {"brief", "   "}}, json::object(), "task_draft card needs content \"brief\""},
      {"task_draft", {{"title", "Plan"}, {"brief", 0}}, json::object(), ""},
      {"task_draft", {{"title", nullptr}, {"brief", "b"}}, json::object(), "task_draft card needs content \"title\""},
      {"task_draft", {{"brief", "b"}}, json::object(), "task_draft card needs content \"title\""},
      {"task_draft", {{"title", false}, {"brief", json::array()}}, json::object(), ""},
      {"agent", {{"name", "Ada"}}, {{"agent_id", "\t"}}, "agent card needs reference \"agent_id\""},
      {"files", json::object(), json::object(), "files card needs content \"task_title\""},
      {"shortcut", {{"title", "D"}, {"view", "desktop"}}, {{"task_id", "t"}}, "a desktop shortcut needs reference \"run_id\""},
      {"shortcut", {{"title", "D"}, {"view", "desktop"}}, {{"task_id", "t"}, {"run_id", "r"}}, ""},
      {"shortcut", {{"title", "C"}, {"view", "channel"}}, {{"task_id", "t"}}, ""},
      {"shortcut", {{"title", "N"}, {"view", 7}}, {{"task_id", "t"}}, "shortcut view \"\" is not supported"},
      {"shortcut", {{"title", "N"}, {"view", "inbox"}}, {{"task_id", "t"}}, "shortcut view \"inbox\" is not supported"},
      {"shortcut", {{"title", "N"}, {"view", "Desktop"}}, {{"task_id", "t"}}, "shortcut view \"Desktop\" is not supported"},
      {"shortcut", {{"title", "N"}, {"view", "task"}}, json::object(), "shortcut card needs reference \"task_id\""},
      {"weather", {{"title", "x"}}, json::object(), "card type \"weather\" is not registered"},
      {"", json::object(), json::object(), "card type \"\" is not registered"},
      {"settings", nullptr, nullptr, "settings card needs content \"title\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.type, c.content, c.refs), c.want) << c.type << " " << c.content;
}

TEST(HandlerTables, ViewsRolesAndOpaqueNames) {
  EXPECT_EQ(shortcutViews(), (std::set<std::string, std::less<>>{"desktop", "task", "channel"}));
  EXPECT_EQ(proposableRoles(),
            (std::set<std::string, std::less<>>{"manager", "assistant", "trainer", "jester", "generalist"}));
  struct Case {
    std::string name;
    bool opaque;
  };
  // The first name has 36 characters of hex digits and hyphens before its extension. The false
  // cases each break one part of the pattern: too short, a dot with nothing after it, two
  // extensions, or a letter beyond "f".
  const Case cases[] = {
      {"3f2a9c1e-77b4-4d2e-9f1a-0c2b3d4e5f60.pdf", true},
      {"3F2A9C1E77B44D2E", true},
      {"0123456789abcdef.PNG", true},
      {"0123456789abcde", false},  // 15 characters
      {"0123456789abcdef.", false},
      {"0123456789abcdef.tar.gz", false},
      {"report-2024.pdf", false},
      {"0123456789abcdefg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opaqueFileName(c.name), c.opaque) << c.name;
}

}  // namespace
}  // namespace murvo::handlers
