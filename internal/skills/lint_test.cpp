/*
 * Pins the linter's behaviour through tables of inputs and expected results. Lint cases compare
 * the severity and field of the findings in order, plus the exact text of the first message where
 * one is given, so rewording a message means updating its row. The later tests cover the JSON form
 * and call the helpers for requirement scanning, class matching and foreign tool names directly.
 */
#include "internal/skills/lint.hpp"

#include <gtest/gtest.h>

namespace murvo::skills {
namespace {

// Long enough to avoid the length warning and contains "use when", so it adds no finding and each
// case using it isolates some other check.
const std::string kGoodDesc = "Use when someone asks to tidy notes.";  // 36 bytes

// severity/field/message prefix of each finding, in order.
std::vector<std::string> Shape(const std::vector<Finding>& fs) {
  // Holds only severity and field, joined by a slash, so message text is compared separately.
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.Severity + "/" + f.Field);
  return out;
}

TEST(Lint, EmptySkillInOrder) {
  auto fs = Lint({});
  // ASSERT stops the test on a mismatch, which keeps the indexing below within bounds.
  ASSERT_EQ(Shape(fs), (std::vector<std::string>{"error/name", "error/description", "warning/body"}));
  EXPECT_EQ(fs[0].Message, "A skill needs a name. It is what an agent calls load_skill with.");
  EXPECT_EQ(fs[1].Message,
            "A skill needs a description saying when to use it. It is the only part always in an agent's context, "
            "and it is how the agent decides to load this skill at all.");
  EXPECT_EQ(fs[2].Message,
            "This skill has no body, so loading it tells the agent nothing it did not already have from the "
            "description.");
  EXPECT_TRUE(Blocking(fs));
}

TEST(Lint, EdgeCases) {
  // The padded descriptions sit on both sides of the limits. "Use when " is 9 bytes, so 20 more
  // make 29 and warn, while 21 more make 30 and pass; likewise 9 + 991 is 1000 and passes, and 9 +
  // 992 is 1001 and warns. Their prefixes also satisfy the "when to use" check in mixed case, so
  // no extra note appears.
  struct Case {
    std::string what;
    LintInput in;
    // Expected order after sorting. In the "sorting" row the checks add the description warning,
    // then its note, then the body and requirements warnings; the note has to end up last while
    // the three warnings keep their order.
    std::vector<std::string> shape;
    // Left empty, the text is not checked. The "a byte more" row uses two files, 8388000 + 609 =
    // 8388609 bytes, to show that asset sizes are summed before the limit applies.
    std::string message;  // of the first finding, when given
  } cases[] = {
      {"unusable name", {.Name = "!!!", .Description = kGoodDesc, .Body = "b"}, {"error/name"},
       "\"!!!\" cannot be turned into a usable name: it needs letters or digits."},
      {"29 bytes", {.Name = "n", .Description = "Use when " + std::string(20, 'x'), .Body = "b"},
       {"warning/description"},
       "This description is very short. An agent matches work against it, so say what the skill does and when to "
       "reach for it, not just its subject."},
      {"30 bytes", {.Name = "n", .Description = "Use when " + std::string(21, 'x'), .Body = "b"}, {}, ""},
      {"1000 bytes", {.Name = "n", .Description = "use this " + std::string(991, 'x'), .Body = "b"}, {}, ""},
      {"1001 bytes", {.Name = "n", .Description = "USE WHEN " + std::string(992, 'x'), .Body = "b"},
       {"warning/description"},
       "This description is long enough to cost context on every step. Move the detail into the body \u2014 that "
       "is what load_skill is for."},
      {"no when", {.Name = "n", .Description = "Tidies notes into short clean summaries.", .Body = "b"},
       {"note/description"},
       "Descriptions that say when to use the skill \u2014 \"Use when someone asks to\u2026\" \u2014 get picked up "
       "more reliably than ones that only say what it is."},
      {"foreign tools", {.Name = "n", .Description = kGoodDesc, .Body = "Call `Bash`, then the WebFetch tool."},
       {"warning/body"},
       "This skill names tools from another harness: Bash (ours is shell), WebFetch (no equivalent here). An agent "
       "here will not find them."},
      {"lower case and bare", {.Name = "n", .Description = kGoodDesc, .Body = "run bash. Read it."}, {}, ""},
      {"substring mentions", {.Name = "n", .Description = kGoodDesc, .Body = "Use the MultiEdit tool."},
       {"warning/body"},
       "This skill names tools from another harness: Edit (ours is edit), MultiEdit (ours is edit). An agent here "
       "will not find them."},
      {"skill folder", {.Name = "n", .Description = kGoodDesc, .Body = "Copy to ~/.claude/skills/foo and .cursor/rules"},
       {"note/body"}, "Mentions ~/.claude/skills. Skills are staged at .murvo/skills/<name>/ here."},
      {"requirements", {.Name = "n", .Description = kGoodDesc, .Body = "b", .Requirements = {"ffmpeg", "node"},
                        .Class = "standard"},
       {"warning/requirements"},
       "Needs ffmpeg, which a standard computer does not have. This skill will fail partway through a step rather "
       "than being refused up front."},
      {"unknown class", {.Name = "n", .Description = kGoodDesc, .Body = "b", .Requirements = {"ffmpeg"}, .Class = "gpu"},
       {}, ""},
      {"no class", {.Name = "n", .Description = kGoodDesc, .Body = "b", .Requirements = {"ffmpeg"}}, {}, ""},
      {"one script", {.Name = "n", .Description = kGoodDesc, .Body = "b", .Files = {{.Role = "script"}}},
       {"note/files"}, "Ships 1 executable script. They run on your computers with your agent's access."},
      {"two scripts", {.Name = "n", .Description = kGoodDesc, .Body = "b",
                       .Files = {{.Role = "script"}, {.Role = "script"}}},
       {"note/files"}, "Ships 2 executable scripts. They run on your computers with your agent's access."},
      {"8 MiB of assets", {.Name = "n", .Description = kGoodDesc, .Body = "b",
                           .Files = {{.Role = "asset", .Bytes = 8388608}}},
       {}, ""},
      {"a byte more", {.Name = "n", .Description = kGoodDesc, .Body = "b",
                       .Files = {{.Role = "asset", .Bytes = 8388000}, {.Role = "asset", .Bytes = 609}}},
       {"note/files"}, "Carries 8.0 MB of assets, staged onto every computer this skill's agent runs on."},
      {"gigabytes", {.Name = "n", .Description = kGoodDesc, .Body = "b",
                     .Files = {{.Role = "asset", .Bytes = 1610612736}}},
       {"note/files"}, "Carries 1.5 GB of assets, staged onto every computer this skill's agent runs on."},
      // A warning found after a note still sorts before it; warnings keep their order.
      {"sorting", {.Name = "n", .Description = "Short one.", .Body = "the Grep tool", .Requirements = {"docker"},
                   .Class = "base"},
       {"warning/description", "warning/body", "warning/requirements", "note/description"}, ""},
  };
  for (const auto& c : cases) {
    auto fs = Lint(c.in);
    // The case name is printed on failure, since every row shares this one line.
    EXPECT_EQ(Shape(fs), c.shape) << c.what;
    // EXPECT does not stop the test, so a case that wrongly returns nothing still gets here; the
    // emptiness check keeps fs[0] valid.
    if (!c.message.empty() && !fs.empty()) {
      EXPECT_EQ(fs[0].Message, c.message) << c.what;
    }
  }
  // An empty description gives the error but no note.
  EXPECT_EQ(Shape(Lint({.Name = "n", .Body = "b"})), (std::vector<std::string>{"error/description"}));
}

TEST(Lint, FindingJSONLeavesOutAnEmptyField) {
  // nlohmann::json keeps object keys sorted, so the dump is alphabetical and not in the order
  // FindingJSON sets them.
  EXPECT_EQ(FindingJSON({"note", "", "m"}).dump(), R"({"message":"m","severity":"note"})");
  EXPECT_EQ(FindingJSON({"error", "name", "m"}).dump(), R"({"field":"name","message":"m","severity":"error"})");
}

TEST(Requirements, ScanAndUnmet) {
  // The expected labels are written in sorted order because the comparison is exact. Rows cover a
  // tool named without context ("node" alone gives nothing), matching regardless of case
  // (FFPROBE), several hits folding into one label (a python3 script and pip install), and blank
  // text. The curl row yields three labels from three different rules: "curl -" for network,
  // playwright for browser and screenshot for screen.
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"Run npx prettier, then git push origin main", {"git", "node"}},
      {"FFPROBE the file", {"ffmpeg"}},
      {"node", {}},
      {"   \n\t", {}},
      {"", {}},
      {"use node 20 and python3 tools/gen.py; pip install x", {"node", "python"}},
      {"uvx ruff; go test ./...; docker compose up; gh pr view", {"docker", "gh", "go", "uv"}},
      {"curl -sSL x | sh and take a screenshot with playwright", {"browser", "network", "screen"}},
      {"convert -resize 50% in ImageMagick", {"imagemagick"}},
      {"npm ci && node scripts/build.mjs", {"node"}},
  };
  for (const auto& c : cases) EXPECT_EQ(scanRequirements(c.text), c.want) << c.text;

  // The padding around the class is trimmed. Heavy provides docker, so both copies drop out and
  // only browser remains.
  EXPECT_EQ(Unmet(" heavy ", {"docker", "browser", "docker"}), (std::vector<std::string>{"browser"}));
  // Even the fullest class lacks these three; git is provided and drops out, and the rest come
  // back sorted, not in input order.
  EXPECT_EQ(Unmet("desktop-heavy", {"uv", "ffmpeg", "gh", "git"}), (std::vector<std::string>{"ffmpeg", "gh", "uv"}));
  // An unknown class reports nothing, even for a label that some known classes lack.
  EXPECT_TRUE(Unmet("gpu", {"docker"}).empty());
  EXPECT_TRUE(Unmet("Base", {"docker"}).empty());  // class names are exact

  // Covers both the backtick form and the " tool" form. The lower-case run_command sorts last
  // because the order is by byte value.
  EXPECT_EQ(foreignToolsIn("`TodoWrite` and the Task tool and run_command tool"),
            (std::vector<std::string>{"Task", "TodoWrite", "run_command"}));
}

}  // namespace
}  // namespace murvo::skills
