/*
 * Pins down how drive paths are built, cleaned, compared, listed and created. The text cases run
 * as tables through pure functions, with one loop comparing each input to its expected string. The
 * filesystem cases each build their own tree under a TempDir, so they share no state and can run
 * in any order. Together they fix two rules: a path that climbs or links out of the drive gives an
 * error, and a folder that does not exist lists as empty.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/drive/drive.hpp"
#include "internal/drive/test_util.hpp"

namespace murvo::drive {
namespace {

using testutil::TempDir;
using testutil::WriteFile;

TEST(DrivePaths, Slugify) {
  // The format "{:a>59}" pads an empty string to 59 letters. With "é" after it the text is 61
  // bytes, so a cut at 60 keeps 0xC3 and drops the second byte of the letter. Names with nothing
  // usable in them fall back to "drive".
  struct Case {
    std::string name, want;
  } cases[] = {
      {"  Q3 Report: Final!! ", "q3-report-final"},
      {"---", "drive"},
      {"", "drive"},
      {"Straße Ünï", "straße-ünï"},
      {std::string(70, 'a'), std::string(60, 'a')},
      // A 61-byte result whose 60th byte is '-' loses that hyphen too.
      {fmt::format("{:a>59} b", ""), std::string(59, 'a')},
      // Cut inside a two-byte letter: the partial byte stays.
      {fmt::format("{:a>59}é", ""), fmt::format("{:a>59}\xc3", "")},
      {"My Task", "my-task"},
  };
  for (const auto& c : cases) EXPECT_EQ(Slugify(c.name), c.want) << c.name;
}

TEST(DrivePaths, RootAndSanitize) {
  // A non-blank last argument wins over the other three and comes back trimmed and without its
  // trailing slash.
  EXPECT_EQ(Root("./data", "org-9", "x", "  /Users/a/proj/ "), "/Users/a/proj");
  EXPECT_EQ(Root("./data", "org-1", "q3-report", ""), "data/drives/org-1/q3-report");
  // An empty organisation still takes up a path level, as "_", so the slug cannot move up into its
  // place.
  EXPECT_EQ(Root("./data", "", "q3-report", ""), "data/drives/_/q3-report");
  EXPECT_EQ(Root("./data", "org-1", "Q3 report", ""), "data/drives/org-1/Q3_report");
  // The four characters "/../" become four underscores, so a slug cannot add levels or climb out
  // of its folder.
  EXPECT_EQ(Root("/srv/data", "o", "a/../b", ""), "/srv/data/drives/o/a____b");
  EXPECT_EQ(sanitize("a/../b"), "a____b");
  // Two spaces give one underscore, not two: blank text is treated as empty rather than replaced
  // character by character.
  EXPECT_EQ(sanitize("  "), "_");
  // The partial byte of a cut slug becomes one '_' in the folder name.
  EXPECT_EQ(sanitize("ab\xc3"), "ab_");
  EXPECT_EQ(sanitize("ünï-_x"), "ünï-_x");
}

// A ".." is fine as long as the path stays inside: "a/../b" ends at "b", while "a/../../b" steps
// above the root and is refused. Backslashes count as separators, so "\\etc" is absolute and is
// refused like "/etc/passwd".
TEST(DrivePaths, Resolve) {
  struct Case {
    std::string rel;
    std::string want;  // "" when refused
  } cases[] = {
      {"reports\\q3.md", "/d/root/reports/q3.md"},
      {"", "/d/root"},
      {".", "/d/root"},
      {"a/../b", "/d/root/b"},
      {"a//b/./c", "/d/root/a/b/c"},
      {"/etc/passwd", ""},
      {"\\etc", ""},
      {"../x", ""},
      {"..", ""},
      {"a/../../b", ""},
  };
  for (const auto& c : cases) {
    auto r = Resolve("/d/root", c.rel);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.rel;
      EXPECT_EQ(r.error().What(), "path is outside the drive");
      // The error must match the shared value as well as the text, so callers can test for it
      // without comparing strings.
      EXPECT_TRUE(base::Is(r.error(), ErrOutsideDrive));
    } else {
      ASSERT_TRUE(r) << c.rel;
      EXPECT_EQ(*r, c.want) << c.rel;
    }
  }
}

TEST(DrivePaths, FormatSizeAndSamePath) {
  // The unit is picked before rounding: 1048575 is one byte short of a megabyte, so it stays in KB
  // and rounds to 1024. One decimal shows below ten units (1536 / 1024 = 1.5) and none at 10240.
  struct Case {
    int64_t n;
    std::string want;
  } sizes[] = {{0, "0 B"},          {1023, "1023 B"},     {-5, "-5 B"},         {1536, "1.5 KB"},
               {10240, "10 KB"},    {1048575, "1024 KB"}, {1048576, "1.0 MB"},  {5368709120, "5.0 GB"},
               {1LL << 50, "1.0 PB"}};
  for (const auto& c : sizes) EXPECT_EQ(FormatSize(c.n), c.want) << c.n;

  EXPECT_TRUE(SamePath("/a/b/", "/a//b"));
  EXPECT_TRUE(SamePath(" /a/./b ", "/a/b"));
  // Blank paths match nothing, not even each other, so two unset folders are not taken for the
  // same one.
  EXPECT_FALSE(SamePath("", ""));
  EXPECT_FALSE(SamePath(" ", "."));
  EXPECT_FALSE(SamePath("/a/B", "/a/b"));
}

TEST(DrivePaths, ListAndSize) {
  TempDir t;
  std::string root = t / "drive";
  WriteFile(root + "/b.txt", "12345");
  WriteFile(root + "/a/x.md", "xy");
  WriteFile(root + "/.murvo/run.json", "{}");
  ASSERT_EQ(::symlink("b.txt", (root + "/link").c_str()), 0);

  auto top = List(root, "");
  ASSERT_TRUE(top);
  std::vector<std::string> names;
  for (const auto& f : *top) names.push_back(f.Name);
  // Names come back sorted, hidden ones included; the index checks below depend on this order.
  EXPECT_EQ(names, (std::vector<std::string>{".murvo", "a", "b.txt", "link"}));
  EXPECT_TRUE((*top)[1].Dir);
  EXPECT_EQ((*top)[2].Size, 5);
  EXPECT_FALSE((*top)[3].Dir);  // the link itself, not what it names

  auto sub = List(root, "a/");
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 1u);
  // Path is relative to the drive root, not to the listed folder, and the trailing slash of "a/"
  // leaves no trace in it.
  EXPECT_EQ((*sub)[0].Path, "a/x.md");
  EXPECT_EQ(nlohmann::json((*sub)[0]), (nlohmann::json{{"name", "x.md"}, {"path", "a/x.md"}, {"dir", false}, {"size", 2}}));

  auto missing = List(root, "nope");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_EQ(List(root, "/x").error().What(), "path is outside the drive");
  EXPECT_TRUE(List(t / "no-drive", "").value().empty());

  // 5 + 2 + 2 bytes of files plus the link's own five bytes ("b.txt").
  EXPECT_EQ(Size(root), 14);
  EXPECT_EQ(Size(t / "no-drive"), 0);
}

TEST(DrivePaths, ListNeverLeavesTheDriveThroughALink) {
  TempDir t;
  std::string root = t / "drive";
  WriteFile(t / "outside/secret.txt", "secret");
  WriteFile(root + "/in/x.txt", "x");
  ASSERT_EQ(::symlink((t / "outside").c_str(), (root + "/out").c_str()), 0);
  ASSERT_EQ(::symlink("in", (root + "/inner").c_str()), 0);

  // As text "out" lies inside the root, so only following the link can reveal that it leads
  // elsewhere.
  auto out = List(root, "out");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().What(), "path is outside the drive");
  // A link that stays inside the drive still lists.
  auto inner = List(root, "inner");
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->size(), 1u);
  // The path keeps the name of the link that was asked for, not that of its target "in".
  EXPECT_EQ((*inner)[0].Path, "inner/x.txt");
}

TEST(DrivePaths, EnsureCreatesParents) {
  TempDir t;
  ASSERT_TRUE(Ensure(t / "a/b/c"));
  struct stat st {};
  ASSERT_EQ(::stat((t / "a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  WriteFile(t / "file", "x");
  EXPECT_FALSE(Ensure(t / "file"));
  // The explicit length 4 keeps the NUL and the "y" after it. Without it the string would end at
  // "/x", and the test would ask for an ordinary folder.
  EXPECT_FALSE(Ensure(std::string(t.path()) + std::string("/x\0y", 4)));
}

}  // namespace
}  // namespace murvo::drive
