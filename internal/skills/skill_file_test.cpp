/*
 * Checks the pure functions of the skill format with tables of inputs and expected results, and
 * with round trips that feed Render's output back into ParseSKILL. The main round trip compares
 * whole Frontmatter values, so a set field that either direction loses makes it fail. A Status
 * converts to true on success, so ASSERT_TRUE(p.Err) means that no error occurred.
 */
#include "internal/skills/skill_file.hpp"

#include <gtest/gtest.h>

namespace murvo::skills {
namespace {

TEST(Slug, SlugifyAndValidate) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Release Notes, 2nd Ed.", "release-notes-2nd-ed"},
      {"  Code Review!  ", "code-review"},
      {"---", ""},
      {"!!!", ""},
      {"", ""},
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(63, 'a') + " b", std::string(63, 'a')},  // the cut leaves a trailing hyphen, which goes
      {"Ünïcode Names", "n-code-names"},
  };
  // In the last case each accented letter is several bytes that no slug may hold; each run makes
  // one hyphen and the leading one is trimmed, giving "n-code-names".
  for (const auto& c : cases) EXPECT_EQ(Slugify(c.name), c.want) << c.name;

  for (const std::string& bad : std::vector<std::string>{"-abc", "abc-", "ABC", "a_b", "", "a b", std::string(65, 'a')}) {
    auto st = ValidateSlug(bad);
    // Stops here on an unexpected success, because error() below needs a failed status.
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().What(), "skill name must be lowercase letters, digits and hyphens: \"" + bad + "\"");
  }
  for (const std::string& good : std::vector<std::string>{"a", "a-b", "0", std::string(64, 'z')}) {
    EXPECT_TRUE(ValidateSlug(good)) << good;
  }
}

TEST(ParseSKILL, SplitsFrontMatterAndBody) {
  struct Case {
    std::string raw;
    std::string name, description, body;
    bool err = false;
  } cases[] = {
      {"---\nname: review\ndescription: Use when reviewing\n---\n\n# Body\n", "review", "Use when reviewing", "# Body"},
      // Lines ending in CR LF have no closing fence: all body, header included.
      {"---\r\nname: x\r\n---\r\nBody\r\n", "", "", "---\r\nname: x\r\n---\r\nBody"},
      // Trailing spaces or a tab after the fence are fine; four hyphens are not a fence.
      {"---\nname: a\n---  \t\nB", "a", "", "B"},
      {"---\nname: a\n----\nB\n", "", "", "---\nname: a\n----\nB"},
      // Blank lines and byte-order marks before the opening hyphens.
      {"\xEF\xBB\xBF\n\n  ---\nname: bom\n---\nB", "bom", "", "B"},
      // No front matter: the whole text trimmed; a byte-order mark stays.
      {"\xEF\xBB\xBFJust text\n", "", "", "\xEF\xBB\xBFJust text"},
      {"  plain  ", "", "", "plain"},
      // An empty header.
      {"---\n---\nBody", "", "", "Body"},
      // Only a description.
      {"---\ndescription: '  spaced  '\n---\nB", "", "spaced", "B"},
      // Invalid YAML and a scalar where a list belongs.
      {"---\nname: [unclosed\n---\nB", "", "", "B", true},
      {"---\nname: a\nauto_attach: '*.py'\n---\nB", "", "", "B", true},
      {"---\njust a scalar\n---\nB", "", "", "B", true},
  };
  for (const auto& c : cases) {
    auto p = ParseSKILL(c.raw);
    EXPECT_EQ(p.Front.Name, c.name) << c.raw;
    EXPECT_EQ(p.Front.Description, c.description) << c.raw;
    EXPECT_EQ(p.Body, c.body) << c.raw;
    EXPECT_EQ(!p.Err, c.err) << c.raw;
    if (!p.Err) {
      EXPECT_TRUE(p.Err.error().What().starts_with("skill frontmatter is not valid YAML: ")) << p.Err.error().What();
      ASSERT_NE(p.Err.error().Cause(), nullptr);
      // After a bad header even fields that were read in time are gone: in the auto_attach case
      // the name "a" does not survive, while the body does.
      EXPECT_EQ(p.Front, Frontmatter{});
    }
  }
}

TEST(ParseSKILL, KeepsOtherKeysThroughARender) {
  // The keys stand in a different order from the one Render writes, and count is quoted, so it has
  // to stay text while level becomes a number.
  const std::string raw =
      "---\n"
      "tags: [a, b]\n"
      "name: tidy\n"
      "metadata:\n  owner: ops\n  level: 3\n"
      "description: Use when tidying\n"
      "version: '1.2'\n"
      "license: MIT\n"
      "auto_attach: ['*.py', 'docs/**']\n"
      "allowed-tools: [Read]\n"
      "count: '42'\n"
      "---\n"
      "Body text\n";
  auto p = ParseSKILL(raw);
  ASSERT_TRUE(p.Err) << p.Err.error().What();
  EXPECT_EQ(p.Front.Version, "1.2");
  EXPECT_EQ(p.Front.License, "MIT");
  EXPECT_EQ(p.Front.AutoAttach, (std::vector<std::string>{"*.py", "docs/**"}));
  EXPECT_EQ(p.Front.AllowedTool, (std::vector<std::string>{"Read"}));
  ASSERT_EQ(p.Front.Extra.size(), 3u);
  EXPECT_EQ(p.Front.Extra["metadata"], (nlohmann::json{{"owner", "ops"}, {"level", 3}}));
  // In nlohmann's brace form a list whose elements are all pairs starting with a string becomes an
  // object, as above; two bare strings become an array.
  EXPECT_EQ(p.Front.Extra["tags"], (nlohmann::json{"a", "b"}));
  EXPECT_EQ(p.Front.Extra["count"], "42");

  const std::string out = Render(p.Front, "\n  Body text  \n");
  // The named keys first in their order, then the others sorted by key.
  auto at = [&](const char* key) { return out.find(std::string("\n") + key + ":"); };
  // The lambda looks for a line break before the key, so it finds only keys at the start of a line
  // and not words inside a value.
  EXPECT_LT(at("name"), at("description"));
  EXPECT_LT(at("description"), at("version"));
  EXPECT_LT(at("version"), at("license"));
  EXPECT_LT(at("license"), at("auto_attach"));
  EXPECT_LT(at("auto_attach"), at("allowed-tools"));
  EXPECT_LT(at("allowed-tools"), at("count"));
  EXPECT_LT(at("count"), at("metadata"));
  EXPECT_LT(at("metadata"), at("tags"));
  EXPECT_TRUE(out.ends_with("\n---\n\nBody text\n")) << out;

  auto again = ParseSKILL(out);
  ASSERT_TRUE(again.Err) << again.Err.error().What() << "\n" << out;
  // Compares the whole struct, so count must still be the text "42" and level the number 3 after
  // being written and read again.
  EXPECT_EQ(again.Front, p.Front) << out;
  EXPECT_EQ(again.Body, "Body text");
}

TEST(Render, EmptyFrontMatter) {
  const std::string out = Render(Frontmatter{}, "Hi");
  // The name and description appear even when empty, in quotes, because a bare empty value would
  // read as null.
  EXPECT_EQ(out, "---\nname: \"\"\ndescription: \"\"\n---\n\nHi\n");
  auto p = ParseSKILL(out);
  EXPECT_TRUE(p.Err);
  EXPECT_EQ(p.Front, Frontmatter{});
  EXPECT_EQ(p.Body, "Hi");

  // Texts that would read back as something else survive as texts.
  Frontmatter tricky{.Name = "true", .Description = "line one\nline two: with colon", .Version = "1.10"};
  // EmitText quotes the name and version because ResolvePlain sees a boolean and a number in them.
  // The description has a line break and a colon with a space, which a one-line plain scalar
  // cannot hold.
  auto back = ParseSKILL(Render(tricky, "b"));
  ASSERT_TRUE(back.Err);
  EXPECT_EQ(back.Front.Name, "true");
  EXPECT_EQ(back.Front.Description, "line one\nline two: with colon");
  EXPECT_EQ(back.Front.Version, "1.10");
}

TEST(FileRole, ByPathAlone) {
  struct Case {
    std::string path, role;
  } cases[] = {
      {"SKILL.md", "body"},          {"skill.md", "body"},
      {"./SKILL.md", "body"},        {"docs/SKILL.md", "reference"},
      {"scripts/run.sh", "script"},  {"Scripts/x.sh", "asset"},
      {"references/a.txt", "reference"}, {"reference/b.pdf", "reference"},
      {"assets/guide.md", "asset"},  {"notes/guide.MD", "reference"},
      {"logo.png", "asset"},         {"a/../scripts/run.sh", "script"},
      {"scripts\\win.ps1", "script"}, {"a//b/./c.md", "reference"},
  };
  // Among the cases, "Scripts/x.sh" shows that folder names are matched by exact case, and
  // "assets/guide.md" that the folder outranks the ending.
  for (const auto& c : cases) EXPECT_EQ(FileRole(c.path), c.role) << c.path;
  EXPECT_TRUE(IsText("body"));
  EXPECT_TRUE(IsText("script"));
  EXPECT_TRUE(IsText("reference"));
  EXPECT_FALSE(IsText("asset"));
  EXPECT_FALSE(IsText("other"));
}

TEST(FrontmatterJSON, AbsentListsAndMapsAreNull) {
  auto j = FrontmatterJSON(Frontmatter{.Name = "n"});
  // Compares the whole dump, so the order of the keys is checked as well as the nulls.
  EXPECT_EQ(j.dump(),
            R"({"Name":"n","Description":"","Version":"","License":"","AutoAttach":null,"AllowedTool":null,"Extra":null})");
}

}  // namespace
}  // namespace murvo::skills
