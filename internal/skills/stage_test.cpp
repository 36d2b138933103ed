/*
 * Checks the glob and path helpers and the prompt text, then whole stagings on a real temporary
 * folder. The first three tests are plain calls that need no database. The others use StageTest,
 * whose SetUp migrates the tables, opens a Store and makes a workspace inside a private root.
 * Skills are saved through that Store, then staged or auto-attached, and the outcome is read back
 * from disk. Tests on the fixture skip themselves when there is no database, because the store and
 * the paths are then unset.
 */
#include "internal/skills/stage.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/random.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::skills {
namespace {

namespace fs = std::filesystem;

TEST(Glob, Patterns) {
  struct Case {
    std::string pattern, path;
    bool want;
  } cases[] = {
      {"*.py", "src/app.py", true},         {"*.py", "app.py", true},
      {"src/*.py", "src/app.py", true},     {"src/*.py", "src/lib/app.py", false},
      {"**/*.py", "app.py", true},          {"**/*.py", "a/b/app.py", true},
      {"**/*.py", "a/b/app.js", false},     {"docs/**", "docs", true},
      {"docs/**", "docs/a/b.md", true},     {"docs/**", "docsite/a.md", false},
      {"[abc].txt", "b.txt", true},         {"[!a].txt", "b.txt", false},
      {"[^a].txt", "b.txt", true},          {"[a-c]?.md", "x/bz.md", true},
      {"[", "[", false},                    {"src/[abc", "src/a", false},
      {"*.[", "x.py", false},               {"", "a", false},
      {"\\*.md", "*.md", true},             {"\\*.md", "a.md", false},
      {"?.md", "é.md", true},               {"Dockerfile", "build/Dockerfile", true},
      {"**/node/*.js", "x/node/a.js", true}, {"*", "a/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchGlob(c.pattern, c.path), c.want) << c.pattern << " ~ " << c.path;
  // Blanks around a pattern do not count, and a pattern that is blank altogether matches nothing,
  // so a stray empty entry attaches no skill.
  EXPECT_TRUE(matchesAny({" *.py "}, "a/b.py"));
  EXPECT_FALSE(matchesAny({" ", ""}, "a"));
  // The order is part of the result: the whole path first, then what is left after each slash,
  // ending with the bare file name.
  EXPECT_EQ(suffixes("a/b/c.py"), (std::vector<std::string>{"a/b/c.py", "b/c.py", "c.py"}));
}

// Backslashes count as slashes, so "\etc\x" is as absolute as "/etc/x". What decides is where the
// path ends up: "a/../../x" comes down to "../x" and is refused, and "a/.." or "./" comes down to
// the skill's folder itself, which names no file. The messages quote the path as it was given, not
// its cleaned form.
TEST(SafeRel, RefusesEscapes) {
  struct Case {
    std::string path, want, err;
  } cases[] = {
      {"scripts/run.sh", "scripts/run.sh", ""},
      {"a//b/./c", "a/b/c", ""},
      {"a\\b.txt", "a/b.txt", ""},
      {"", "", "refused an absolute or empty file path in a skill: \"\""},
      {"/etc/x", "", "refused an absolute or empty file path in a skill: \"/etc/x\""},
      {"\\etc\\x", "", "refused an absolute or empty file path in a skill: \"\\\\etc\\\\x\""},
      {"../x", "", "refused a file path outside the skill: \"../x\""},
      {"a/../../x", "", "refused a file path outside the skill: \"a/../../x\""},
      {"a/..", "", "refused a file path outside the skill: \"a/..\""},
      {"./", "", "refused a file path outside the skill: \"./\""},
  };
  for (const auto& c : cases) {
    auto r = safeRel(c.path);
    // An empty err marks a case that must succeed. Both branches use ASSERT because the value or
    // the error may be read only after knowing which one is there.
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().What(), c.err);
    }
  }
}

// Names are compared by bytes, so "Zed" (Z is 90) comes before "alpha" (a is 97). The slugs would
// sort the other way round, which shows that the name is the key although the slug is printed.
// Runs of spaces, tabs and line breaks in a description shrink to one space, keeping each skill on
// one line.
TEST(PromptBlock, SortsByNameAndShowsSlugs) {
  EXPECT_EQ(PromptBlock({}), "");
  Skill alpha{.Slug = "alpha-slug", .Name = "alpha", .Description = "  Use when\n  the first\tletter  "};
  Skill zed{.Slug = "zed-slug", .Name = "Zed", .Description = "Last."};
  EXPECT_EQ(PromptBlock({alpha, zed}),
            "## Skills available to you\n\n"
            "Call load_skill with a name below when the work matches it. The full guidance is not in this prompt: "
            "loading it is how you get it.\n\n"
            "- `zed-slug` \u2014 Last.\n"
            "- `alpha-slug` \u2014 Use when the first letter\n"
            "\n");
}

// The workspace lies one level below root, so a test can put files beside it and see whether
// staging touched them, and one removal of root still cleans up everything.
class StageTest : public orm::testdb::DBTest {
 protected:
  // The base SetUp must run first because db is read right after it. With no database this returns
  // early without failing, so a test has to check db itself before it uses store or ws.
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    auto m = db->Migrate(ctx, {&Skill::Schema(), &SkillFile::Schema(), &domain::AgentSkill::Schema()});
    ASSERT_TRUE(m) << m.error().What();
    store = std::make_unique<Store>(db);
    // The random suffix gives each test its own folder, so runs side by side do not delete one
    // another's files.
    root = fs::temp_directory_path() / ("murvo-stage-" + base::RandomHex(6));
    ws = root / "ws";
    fs::create_directories(ws);
  }
  // The error_code overload keeps cleanup from throwing. remove_all deletes a symbolic link itself
  // and does not descend into its target, so planted links need no special care.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
    DBTest::TearDown();
  }
  // Saving the same slug again replaces the row and its files. The check is an EXPECT because
  // ASSERT cannot be used in a function that returns a value; a failed save gives back an empty
  // Skill.
  Skill Save(std::string slug, std::vector<File> files = {}, std::vector<std::string> globs = {}, bool enabled = true) {
    Draft d{.Slug = slug, .Name = slug + " name", .Description = "Use when " + slug, .Body = "Body of " + slug,
            .AutoAttach = globs, .Enabled = enabled, .Files = std::move(files)};
    auto s = store->Save(ctx, "org-1", d);
    EXPECT_TRUE(s) << s.error().What();
    return s.value_or(Skill{});
  }
  static void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // caller goes on.
    std::ofstream(p) << text;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Relative paths of the files under dir.
  static std::set<std::string> Tree(const fs::path& dir) {
    // The iterator does not enter linked folders, and is_directory looks through a link, so a link
    // to a folder adds nothing to the set. Empty folders are not listed either.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_directory()) out.insert(fs::relative(e.path(), dir).string());
    }
    return out;
  }
  std::vector<std::string> Slugs(const std::vector<Skill>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.Slug);
    return out;
  }

  std::unique_ptr<Store> store;
  fs::path root, ws;
};

TEST_P(StageTest, AutoAttachWalksTheWorkspace) {
  if (!db) GTEST_SKIP();
  Skill py = Save("python", {}, {"**/*.py"});
  Skill docs = Save("docs", {}, {"docs/**", "README.md"});
  Skill carried = Save("carried", {}, {"*.txt"});
  Save("off", {}, {"*.txt"}, false);
  Save("none", {}, {});
  Write(ws / "node_modules" / "pkg" / "x.py", "");
  Write(ws / ".git" / "hooks" / "h.py", "");
  Write(ws / ".murvo" / "skills" / "s" / "a.py", "");
  Write(ws / "notes.txt", "");
  // notes.txt fits two skills, but "carried" is passed in as already held and "off" is disabled,
  // so the answer is empty.
  EXPECT_TRUE(store->AutoAttached(ctx, "org-1", ws.string(), {carried}).empty());
  Write(ws / "docs" / "guide.md", "");
  EXPECT_EQ(Slugs(store->AutoAttached(ctx, "org-1", ws.string(), {carried})), (std::vector<std::string>{"docs"}));
  Write(ws / "src" / "deep" / "app.py", "");
  auto got = Slugs(store->AutoAttached(ctx, "org-1", ws.string(), {carried}));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"docs", "python"}));
  // A link to a folder is not entered.
  fs::create_directories(root / "outside");
  Write(root / "outside" / "far.py", "");
  // With src gone, the only .py file outside the folders that are not searched lies behind the
  // link.
  fs::remove_all(ws / "src");
  fs::create_directory_symlink(root / "outside", ws / "linked");
  EXPECT_EQ(Slugs(store->AutoAttached(ctx, "org-1", ws.string(), {carried})), (std::vector<std::string>{"docs"}));
  // An empty workspace path or a missing folder gives no skills instead of an error.
  EXPECT_TRUE(store->AutoAttached(ctx, "org-1", "", {}).empty());
  EXPECT_TRUE(store->AutoAttached(ctx, "org-1", (root / "missing").string(), {}).empty());
  (void)py;
  (void)docs;
}

TEST_P(StageTest, StagesBundlesAndSkipsBadOnes) {
  if (!db) GTEST_SKIP();
  Skill authored = Save("authored");
  // wide.sh asks for mode 04777, and big.iso has a declared size and a source address but no
  // content.
  Skill bundled = Save("bundled", {{.Path = "SKILL.md", .Role = "body", .Content = "---\nname: bundled\n---\nmine"},
                                   {.Path = "scripts/run.sh", .Role = "script", .Content = "echo hi"},
                                   {.Path = "assets/logo.bin", .Role = "asset", .Blob = std::string("\x89PNG", 4)},
                                   {.Path = "assets/wide.sh", .Role = "asset", .Mode = 04777, .Content = "x"},
                                   {.Path = "assets/big.iso", .Role = "asset", .Bytes = 12345,
                                    .SourceURL = "https://example.invalid/big.iso"}});
  // The good file comes first, yet one refused path refuses the whole skill, so not even its
  // folder may remain.
  Skill escape = Save("escape", {{.Path = "ok.md", .Role = "reference", .Content = "fine"},
                                 {.Path = "../x", .Role = "asset", .Content = "evil"}});
  Skill absolute = Save("absolute", {{.Path = "/etc/x", .Role = "asset", .Content = "evil"}});
  // The declared size is what counts against the budget: 300 MiB is 314572800 bytes, more than
  // kStageBudget's 268435456. The skill after it must still be staged.
  Skill huge = Save("huge", {{.Path = "disk.img", .Role = "asset", .Bytes = 300LL * 1024 * 1024,
                              .SourceURL = "https://example.invalid/disk.img"}});
  Skill small = Save("small", {{.Path = "notes.md", .Role = "reference", .Content = "n"}});

  auto st = Stage(ctx, store.get(), ws.string(), {authored, bundled, escape, absolute, huge, small});
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(Slugs(st->Skills), (std::vector<std::string>{"authored", "bundled", "small"}));
  EXPECT_EQ(st->Skipped.size(), 3u);
  EXPECT_EQ(st->Skipped["escape"], "refused a file path outside the skill: \"../x\"");
  EXPECT_EQ(st->Skipped["absolute"], "refused an absolute or empty file path in a skill: \"/etc/x\"");
  EXPECT_EQ(st->Skipped["huge"], "its files exceed the space left for skills on this run");
  EXPECT_FALSE(fs::exists(root / "x"));
  const fs::path skills = ws / ".murvo" / "skills";
  EXPECT_FALSE(fs::exists(skills / "escape"));
  EXPECT_FALSE(fs::exists(skills / "huge"));

  // An authored skill gets a SKILL.md from its row.
  EXPECT_EQ(Tree(skills / "authored"), (std::set<std::string>{"SKILL.md"}));
  auto parsed = ParseSKILL(Read(skills / "authored" / "SKILL.md"));
  // Err converts to true when parsing succeeded, so this asserts success in spite of its name.
  ASSERT_TRUE(parsed.Err);
  EXPECT_EQ(parsed.Front.Name, "authored name");
  EXPECT_EQ(parsed.Front.Description, "Use when authored");
  EXPECT_EQ(parsed.Body, "Body of authored");
  // A stored body file is written as it is.
  EXPECT_EQ(Read(skills / "bundled" / "SKILL.md"), "---\nname: bundled\n---\nmine");
  EXPECT_EQ(Read(skills / "bundled" / "assets" / "logo.bin"), std::string("\x89PNG", 4));
  EXPECT_EQ(Read(skills / "bundled" / "assets" / "big.iso"), "");
  auto mode = [&](const fs::path& p) {
    struct stat s {};
    ::stat(p.c_str(), &s);
    // The mask keeps the setuid, setgid and sticky bits, so a 04000 left over from wide.sh's 04777
    // would make the comparison with 0755 fail.
    return s.st_mode & 07777;
  };
  EXPECT_EQ(mode(skills / "bundled" / "scripts" / "run.sh"), 0755u);
  EXPECT_EQ(mode(skills / "bundled" / "SKILL.md"), 0644u);
  EXPECT_EQ(mode(skills / "bundled" / "assets" / "wide.sh"), 0755u);

  int64_t onDisk = 0;
  for (const char* slug : {"authored", "bundled", "small"}) {
    for (const auto& f : Tree(skills / slug)) onDisk += static_cast<int64_t>(fs::file_size(skills / slug / f));
  }
  // Bytes counts what was really written: the 12345 declared for big.iso is not in the sum.
  EXPECT_EQ(st->Bytes, onDisk);

  // Staging again leaves exactly the files of the second staging; other
  // skills' folders stay.
  Save("bundled", {{.Path = "references/new.md", .Role = "reference", .Content = "new"}});
  // The new bundle has no body file, so its SKILL.md is made from the row, and the scripts and
  // assets of the first staging must be gone.
  auto again = Stage(ctx, store.get(), ws.string(), {*store->Get(ctx, "org-1", "bundled")});
  ASSERT_TRUE(again);
  EXPECT_EQ(Tree(skills / "bundled"), (std::set<std::string>{"SKILL.md", "references/new.md"}));
  EXPECT_TRUE(fs::exists(skills / "authored" / "SKILL.md"));

  auto nothing = Stage(ctx, store.get(), ws.string(), {});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->Skills.empty() && nothing->Skipped.empty());
  EXPECT_TRUE(Stage(ctx, nullptr, ws.string(), {authored})->Skills.empty());
}

// The outside folder has a "target" subfolder named like the skill's slug, so following any of the
// links would clear or overwrite files that the test can check.
TEST_P(StageTest, LinksOnTheWayAreRefused) {
  if (!db) GTEST_SKIP();
  Skill s = Save("target", {{.Path = "SKILL.md", .Role = "body", .Content = "x"}});
  const fs::path outside = root / "outside";
  Write(outside / "target" / "keep.txt", "precious");
  Write(outside / "keep.txt", "precious");

  struct Case {
    std::string what;
    std::function<void()> plant;
    // A link at .murvo or .murvo/skills fails the whole call, since no skill could be staged
    // there; a link at one skill's folder only skips that skill.
    bool callFails;
  } cases[] = {
      {".murvo is a link", [&] { fs::create_directory_symlink(outside, ws / ".murvo"); }, true},
      {".murvo/skills is a link",
       [&] {
         fs::create_directories(ws / ".murvo");
         fs::create_directory_symlink(outside, ws / ".murvo" / "skills");
       },
       true},
      {"the skill's folder is a link",
       [&] {
         fs::create_directories(ws / ".murvo" / "skills");
         fs::create_directory_symlink(outside / "target", ws / ".murvo" / "skills" / "target");
       },
       false},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty workspace, or the link planted by the case before would still
    // be in the way.
    fs::remove_all(ws);
    fs::create_directories(ws);
    c.plant();
    auto st = Stage(ctx, store.get(), ws.string(), {s});
    if (c.callFails) {
      ASSERT_FALSE(st) << c.what;
      EXPECT_TRUE(st.error().What().starts_with("make skills directory: ")) << st.error().What();
    } else {
      ASSERT_TRUE(st) << c.what;
      EXPECT_TRUE(st->Skills.empty()) << c.what;
      EXPECT_EQ(st->Skipped["target"], "could not clear the previous copy") << c.what;
    }
    // Comparing the whole tree catches files added outside the workspace as well as files removed.
    EXPECT_EQ(Tree(outside), (std::set<std::string>{"keep.txt", "target/keep.txt"})) << c.what;
    EXPECT_EQ(Read(outside / "target" / "keep.txt"), "precious") << c.what;
  }

  // Links inside an earlier copy are removed, never followed.
  fs::remove_all(ws);
  fs::create_directories(ws / ".murvo" / "skills" / "target");
  fs::create_directory_symlink(outside, ws / ".murvo" / "skills" / "target" / "sub");
  // This link has the very name the new bundle writes; a write through it would replace "precious"
  // with "x".
  fs::create_symlink(outside / "keep.txt", ws / ".murvo" / "skills" / "target" / "SKILL.md");
  auto st = Stage(ctx, store.get(), ws.string(), {s});
  ASSERT_TRUE(st);
  EXPECT_EQ(Slugs(st->Skills), (std::vector<std::string>{"target"}));
  EXPECT_EQ(Read(outside / "keep.txt"), "precious");
  EXPECT_EQ(Tree(outside), (std::set<std::string>{"keep.txt", "target/keep.txt"}));
  EXPECT_FALSE(fs::is_symlink(ws / ".murvo" / "skills" / "target" / "SKILL.md"));
  EXPECT_EQ(Read(ws / ".murvo" / "skills" / "target" / "SKILL.md"), "x");
}

// Six threads stage the same skill five times each, 30 stagings in all. A staging clears the
// previous copy before it writes, so if two overlapped, one could delete files the other had just
// made.
TEST_P(StageTest, ConcurrentStagingsOfOneSkillDoNotInterleave) {
  if (!db) GTEST_SKIP();
  std::vector<File> files;
  for (int i = 0; i < 60; i++) {
    // The 60 files are spread over six folders, ten in each, so that a staging has many steps in
    // which another could cut in.
    files.push_back({.Path = "references/d" + std::to_string(i % 6) + "/f" + std::to_string(i) + ".md",
                     .Role = "reference", .Content = std::string(2000, 'a' + i % 26)});
  }
  Skill s = Save("shared", files);
  // The bundle has no body file, so the SKILL.md made from the row is expected too, 61 files in
  // all.
  std::set<std::string> want = {"SKILL.md"};
  for (const auto& f : files) want.insert(f.Path);

  constexpr int kThreads = 6, kRounds = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; r++) {
        auto st = Stage(ctx, store.get(), ws.string(), {s});
        if (!st || st->Skills.size() != 1) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Looked at only after all threads have joined; the last staging must have left a complete copy.
  EXPECT_EQ(Tree(ws / ".murvo" / "skills" / "shared"), want);
}

MURVO_DB_TEST_SUITE(StageTest);

}  // namespace
}  // namespace murvo::skills
