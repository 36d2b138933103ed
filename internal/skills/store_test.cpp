/*
 * Exercises the skill store and the verdict cache through their public calls and compares what
 * comes back, down to exact error texts and row counts. The parameterised tests share a fixture
 * that migrates four tables and builds a store over them, and they skip when the fixture has no
 * database. Within such a test the steps depend on order: a skill is saved, given a verdict,
 * switched on, attached or adapted, and later checks read the state that earlier steps left. Two
 * plain tests need no database: one runs the enable gate through a table of cases, the other asks
 * a store built over a null database.
 */
#include "internal/skills/store.hpp"

#include <gtest/gtest.h>

#include "pkg/base/context.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::skills {
namespace {

// Holds the store under test. It stays null when there is no database, so every TEST_P here checks
// db before touching it.
class StoreTest : public orm::testdb::DBTest {
 protected:
  // The base SetUp has to run before db is read. Without a database the method returns early and
  // leaves store null.
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    auto m = db->Migrate(ctx, {&Skill::Schema(), &SkillFile::Schema(), &domain::AgentSkill::Schema(),
                               &domain::SkillScan::Schema()});
    // A failed migration is a fatal failure in SetUp, so GoogleTest does not go on to run the test
    // body against missing tables.
    ASSERT_TRUE(m) << m.error().What();
    store = std::make_unique<Store>(db);
  }
  // Uses EXPECT because ASSERT macros cannot be used in a function that returns a value. A failed
  // save is reported and the test carries on with an empty Skill.
  Skill MustSave(Draft d, std::string org = "org-1") {
    auto s = store->Save(ctx, org, d);
    EXPECT_TRUE(s) << s.error().What();
    return s.value_or(Skill{});
  }
  // Name, description and body carry surrounding whitespace on purpose, so tests built on this
  // draft also see that Save trims: slug "broken" is stored with the name "broken name", and the
  // body becomes "body".
  Draft Simple(std::string slug, bool enabled = true) {
    return Draft{.Slug = slug, .Name = " " + slug + " name ", .Description = " Use when testing " + slug + " ",
                 .Body = "\n body \n", .Enabled = enabled};
  }
  std::unique_ptr<Store> store;
};

TEST_P(StoreTest, SaveCreatesAndRewrites) {
  if (!db) GTEST_SKIP();
  // A description made up only of whitespace counts as missing.
  auto bad = store->Save(ctx, "org-1", Draft{.Slug = "x", .Description = " \n\t"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "skill \"x\" needs a description saying when to use it");
  auto badSlug = store->Save(ctx, "org-1", Draft{.Slug = "Bad Slug", .Description = "d"});
  ASSERT_FALSE(badSlug);
  EXPECT_EQ(badSlug.error().What(), "skill name must be lowercase letters, digits and hyphens: \"Bad Slug\"");
  // Neither refused draft may leave a row behind.
  EXPECT_EQ(db->Count<Skill>(ctx).value_or(-1), 0);

  // The three files cover the three ways a size is settled: from the content (10 characters), from
  // the blob (3 bytes although Bytes says 0), and from the declared 999 when there is neither. The
  // blob string is given its length because a plain literal would end at its leading zero byte.
  Draft d{.Slug = "notes", .Description = "Use when taking notes", .Body = " body ",
          .Frontmatter = {.Name = "notes", .AutoAttach = {"*.md"}},
          .AutoAttach = {"*.md"},
          .Trust = "imported",
          .Files = {{.Path = "SKILL.md", .Role = "body", .Content = "0123456789"},
                    {.Path = "assets/a.bin", .Role = "asset", .Blob = std::string("\x00\x01\x02", 3), .Bytes = 0},
                    {.Path = "big.dat", .Role = "asset", .Bytes = 999, .SourceURL = "https://example.invalid/x"}}};
  Skill first = MustSave(d);
  EXPECT_EQ(first.Name, "notes");  // an empty name becomes the slug
  EXPECT_EQ(first.Body, "body");
  EXPECT_EQ(first.Trust, "imported");
  EXPECT_EQ(first.AutoAttachJSON, R"(["*.md"])");
  // A draft without requirements is stored as JSON null, not as an empty array.
  EXPECT_EQ(first.RequirementsJSON, "null");
  EXPECT_EQ(nlohmann::json::parse(first.FrontmatterJSON)["AutoAttach"], nlohmann::json({"*.md"}));
  auto files = store->Files(ctx, first.ID);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3u);
  // Paths compare by byte value, so the capital S of "SKILL.md" sorts ahead of "assets" and
  // "big.dat".
  EXPECT_EQ((*files)[0].Path, "SKILL.md");
  EXPECT_EQ((*files)[0].Bytes, 10);
  EXPECT_EQ((*files)[1].Path, "assets/a.bin");
  EXPECT_EQ((*files)[1].Bytes, 3);
  EXPECT_EQ((*files)[1].Blob.data, std::string("\x00\x01\x02", 3));
  EXPECT_EQ((*files)[2].Bytes, 999);

  // Scan, enable and adapt it; a later save clears all three.
  ASSERT_TRUE(store->RecordVerdict(ctx, "org-1", "notes", {.Score = 12, .Recommendation = "SAFE", .Digest = "d1"}));
  // No override is needed, because the verdict just recorded is "SAFE".
  ASSERT_TRUE(store->SetEnabled(ctx, "org-1", "notes", "u-1", true, false));
  ASSERT_TRUE(store->ApplyAdaptation(ctx, "org-1", "notes", "adapted", "u-1"));
  // An empty trust falls back to "authored"; the earlier "imported" is not carried over.
  d.Trust = "";
  // Keeps just SKILL.md, so the rewrite has two stored files to remove.
  d.Files.resize(1);
  // The adaptation above switched the skill off. Save takes this flag from the draft without
  // asking the gate, so the skill ends up on with no verdict and no EnabledBy.
  d.Enabled = true;
  Skill second = MustSave(d);
  // A rewrite keeps the row's identity; the ID and CreatedAt survive it.
  EXPECT_EQ(second.ID, first.ID);
  auto got = store->Get(ctx, "org-1", "notes");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Trust, "authored");
  EXPECT_TRUE(got->Enabled);
  EXPECT_EQ(got->ScanRecommendation, "");
  EXPECT_EQ(got->ScanScore, 0);
  EXPECT_FALSE(got->ScannedAt.has_value());
  EXPECT_EQ(got->EnabledBy, "");
  EXPECT_FALSE(got->EnabledAt.has_value());
  EXPECT_EQ(got->OriginalBody, "");
  EXPECT_EQ(got->AdaptedBy, "");
  EXPECT_FALSE(got->AdaptedAt.has_value());
  EXPECT_EQ(got->CreatedAt, first.CreatedAt);
  EXPECT_EQ(store->Files(ctx, first.ID)->size(), 1u);
  // Counts the whole table, which would also reveal rows left behind by the first save.
  EXPECT_EQ(db->Count<SkillFile>(ctx).value_or(-1), 1);

  // Another organisation has its own slug space.
  MustSave(Simple("notes"), "org-2");
  EXPECT_EQ(store->List(ctx, "org-1")->size(), 1u);
  EXPECT_TRUE(base::Is(store->Get(ctx, "org-3", "notes").error(), ErrNotFound));
}

// Pins the gate's wording and its exact comparison: lower-case "caution" lands in the same branch
// as an empty recommendation. Scripts alter the reason for "SAFE" without requiring an override.
TEST(Decide, EnableGate) {
  struct Case {
    std::string rec;
    int64_t score;
    bool scripts, override;
    std::string reason;
  } cases[] = {
      {"SAFE", 0, false, false, "Scanned, nothing flagged."},
      {"SAFE", 0, true, false,
       "Scanned, nothing flagged \u2014 but it ships executable scripts, which run with your agent's access."},
      {"CAUTION", 40, false, false, "Scanned, risk score 40. Read the findings before turning this on."},
      {"DO_NOT_INSTALL", 87, false, true,
       "Scanned, risk score 87: do not install. Turning this on anyway is recorded against your account."},
      {"caution", 40, false, true,
       "Not scanned. Nothing has vetted this skill, so turning it on is a decision you are making without one."},
      {"", 0, false, true,
       "Not scanned. Nothing has vetted this skill, so turning it on is a decision you are making without one."},
      {"NOT_SCANNED", 0, true, true,
       "Not scanned. Nothing has vetted this skill, so turning it on is a decision you are making without one."},
  };
  for (const auto& c : cases) {
    Gate g = Decide(c.rec, c.score, c.scripts);
    EXPECT_TRUE(g.CanEnable);
    EXPECT_EQ(g.NeedsOverride, c.override) << c.rec;
    EXPECT_EQ(g.Reason, c.reason) << c.rec;
  }
}

TEST_P(StoreTest, EnablingIsGatedByTheVerdict) {
  if (!db) GTEST_SKIP();
  MustSave(Simple("s", false));
  auto refused = store->SetEnabled(ctx, "org-1", "s", "u-1", true, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNeedsOverride));
  // The gate's reason is appended to the sentinel's text, while base::Is still recognises the
  // error.
  EXPECT_EQ(refused.error().What(),
            "this skill needs a deliberate override to enable: Not scanned. Nothing has vetted this skill, so turning "
            "it on is a decision you are making without one.");
  EXPECT_FALSE(store->Get(ctx, "org-1", "s")->Enabled);

  ASSERT_TRUE(store->SetEnabled(ctx, "org-1", "s", "u-1", true, true));
  auto on = store->Get(ctx, "org-1", "s");
  EXPECT_TRUE(on->Enabled);
  EXPECT_EQ(on->EnabledBy, "u-1");
  EXPECT_TRUE(on->EnabledAt.has_value());
  ASSERT_TRUE(store->SetEnabled(ctx, "org-1", "s", "u-2", false, false));  // off is never gated
  EXPECT_FALSE(store->Get(ctx, "org-1", "s")->Enabled);

  ASSERT_TRUE(store->RecordVerdict(ctx, "org-1", "s", {.Score = 30, .Recommendation = "CAUTION"}));
  // "CAUTION" passes without an override; its warning lives in the gate's reason.
  EXPECT_TRUE(store->SetEnabled(ctx, "org-1", "s", "u-2", true, false));
  ASSERT_TRUE(store->RecordVerdict(ctx, "org-1", "s", {.Score = 90, .Recommendation = "DO_NOT_INSTALL"}));
  // The skill was switched on two steps earlier, yet a repeated request is still judged by the
  // newest verdict and refused.
  EXPECT_TRUE(base::Is(store->SetEnabled(ctx, "org-1", "s", "u-2", true, false).error(), ErrNeedsOverride));

  // An unknown slug gives the bare ErrNotFound from each of these calls, even from SetEnabled with
  // the override set.
  for (auto st : {store->SetEnabled(ctx, "org-1", "nope", "u", true, true),
                  store->RecordVerdict(ctx, "org-1", "nope", {}), store->Delete(ctx, "org-1", "nope"),
                  store->Attach(ctx, "org-1", "a", {"nope"})}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrNotFound));
    EXPECT_EQ(st.error().What(), "no such skill");
  }
}

TEST_P(StoreTest, AttachReplacesTheWholeSet) {
  if (!db) GTEST_SKIP();
  MustSave(Simple("b-skill"));
  MustSave(Simple("a-skill"));
  MustSave(Simple("off", false));
  // The repeated slug collapses: three entries give two attachment rows.
  ASSERT_TRUE(store->Attach(ctx, "org-1", "agent-1", {"b-skill", "a-skill", "b-skill"}));
  EXPECT_EQ(store->SlugsForAgent(ctx, "agent-1"), (std::vector<std::string>{"a-skill", "b-skill"}));
  EXPECT_EQ(db->Count<domain::AgentSkill>(ctx).value_or(-1), 2);

  // A disabled skill refuses the whole list; nothing is detached.
  auto refused = store->Attach(ctx, "org-1", "agent-1", {"a-skill", "off"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "skill \"off\" is not enabled yet");
  // Both skills are still attached although the refused list left out "b-skill", so a refusal must
  // come before any row is removed.
  EXPECT_EQ(store->SlugsForAgent(ctx, "agent-1").size(), 2u);

  // Switched off after attaching: hidden; switched on again: back.
  ASSERT_TRUE(store->SetEnabled(ctx, "org-1", "a-skill", "u", false, false));
  EXPECT_EQ(store->SlugsForAgent(ctx, "agent-1"), (std::vector<std::string>{"b-skill"}));
  // The override is required because "a-skill" was saved as enabled but never scanned.
  ASSERT_TRUE(store->SetEnabled(ctx, "org-1", "a-skill", "u", true, true));
  EXPECT_EQ(store->SlugsForAgent(ctx, "agent-1").size(), 2u);
  EXPECT_TRUE(store->ForAgent(ctx, "").empty());

  // Deleting a skill takes its attachments and files with it.
  ASSERT_TRUE(store->Delete(ctx, "org-1", "b-skill"));
  EXPECT_EQ(store->SlugsForAgent(ctx, "agent-1"), (std::vector<std::string>{"a-skill"}));

  // An empty list is a valid set and detaches everything.
  ASSERT_TRUE(store->Attach(ctx, "org-1", "agent-1", {}));
  EXPECT_TRUE(store->ForAgent(ctx, "agent-1").empty());
}

TEST_P(StoreTest, AdaptAndRevert) {
  if (!db) GTEST_SKIP();
  // No body file: only the row changes.
  MustSave(Simple("plain"));
  // Fills every field the adaptation might touch, so the checks below can tell cleared ones from
  // kept ones.
  ASSERT_TRUE(store->RecordVerdict(ctx, "org-1", "plain",
                                   {.Score = 5, .Severity = "low", .Recommendation = "SAFE", .Version = "v1",
                                    .Digest = "d", .HasScripts = true, .ReportJSON = "{}"}));
  auto empty = store->ApplyAdaptation(ctx, "org-1", "plain", " \n", "u");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "an adaptation cannot be empty");
  auto a = store->ApplyAdaptation(ctx, "org-1", "plain", " first ", "u-1");
  ASSERT_TRUE(a) << a.error().What();
  EXPECT_EQ(a->Body, "first");
  EXPECT_EQ(a->OriginalBody, "body");
  EXPECT_EQ(a->AdaptedBy, "u-1");
  EXPECT_FALSE(a->Enabled);
  // Recommendation and score are reset, which makes the gate treat the skill as not scanned, while
  // version, scan time and the script flag stay.
  EXPECT_EQ(a->ScanRecommendation, "");
  EXPECT_EQ(a->ScanScore, 0);
  EXPECT_EQ(a->ScanVersion, "v1");  // kept
  EXPECT_TRUE(a->ScannedAt.has_value());
  EXPECT_TRUE(a->HasExecutableScripts);
  auto again = store->ApplyAdaptation(ctx, "org-1", "plain", "second", "u-2");
  // Had the second adaptation saved "first" as the original, the revert below could not bring back
  // "body".
  EXPECT_EQ(again->OriginalBody, "body");  // the first original is kept
  auto back = store->RevertAdaptation(ctx, "org-1", "plain", "u-2");
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(back->Body, "body");
  EXPECT_EQ(back->OriginalBody, "");
  EXPECT_EQ(back->AdaptedBy, "");
  EXPECT_FALSE(back->AdaptedAt.has_value());
  // Reverting restores the text but does not switch the skill on again.
  EXPECT_FALSE(back->Enabled);
  // The first revert cleared the adaptation, so a second one is refused.
  auto never = store->RevertAdaptation(ctx, "org-1", "plain", "u");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().What(), "this skill has not been adapted");

  // Body files are re-rendered: kept front matter, or only name and
  // description when the stored file does not parse.
  Draft good = Simple("good");
  good.Files = {{.Path = "SKILL.md", .Role = "body", .Content = "---\nname: good\ndescription: d\nversion: '2'\n---\nold"}};
  MustSave(good);
  Draft broken = Simple("broken");
  // The unclosed bracket makes this front matter invalid YAML.
  broken.Files = {{.Path = "SKILL.md", .Role = "body", .Content = "---\nname: [oops\nversion: 3\n---\nold"}};
  Skill b = MustSave(broken);
  ASSERT_TRUE(store->ApplyAdaptation(ctx, "org-1", "good", "new body", "u"));
  ASSERT_TRUE(store->ApplyAdaptation(ctx, "org-1", "broken", "new body", "u"));
  auto gf = store->Files(ctx, store->Get(ctx, "org-1", "good")->ID);
  auto gp = ParseSKILL((*gf)[0].Content);
  EXPECT_EQ(gp.Front.Version, "2");
  EXPECT_EQ(gp.Body, "new body");
  // The size must follow the re-rendered content, not the file as first saved.
  EXPECT_EQ((*gf)[0].Bytes, static_cast<int64_t>((*gf)[0].Content.size()));
  auto bf = store->Files(ctx, b.ID);
  auto bp = ParseSKILL((*bf)[0].Content);
  ASSERT_TRUE(bp.Err);
  // Name and description come from the skill's row, already trimmed; version 3 is lost with the
  // unparsable block.
  EXPECT_EQ(bp.Front, (Frontmatter{.Name = "broken name", .Description = "Use when testing broken"}));
  EXPECT_EQ(bp.Body, "new body");
}

TEST_P(StoreTest, BuiltinsAreSeededAndReturnAfterDeletion) {
  if (!db) GTEST_SKIP();
  ASSERT_EQ(BuiltinFiles().size(), 4u);
  ASSERT_TRUE(SeedBuiltins(ctx, store.get(), "org-1"));
  auto list = store->List(ctx, "org-1");
  ASSERT_TRUE(list);
  std::vector<std::string> slugs;
  for (const auto& s : *list) {
    slugs.push_back(s.Slug);
    // Built-ins start switched on.
    EXPECT_TRUE(s.Builtin && s.Enabled);
    EXPECT_EQ(s.Trust, "builtin");
    EXPECT_FALSE(s.Description.empty());
    EXPECT_FALSE(s.Body.empty());
    auto files = store->Files(ctx, s.ID);
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0].Path, "SKILL.md");
    EXPECT_EQ((*files)[0].Bytes, static_cast<int64_t>((*files)[0].Content.size()));
  }
  EXPECT_EQ(slugs, (std::vector<std::string>{"code-review", "plain-writing", "release-notes", "tech-docs"}));
  EXPECT_EQ(store->Get(ctx, "org-1", "code-review")->Category, "coding");
  EXPECT_EQ(store->Get(ctx, "org-1", "tech-docs")->Category, "writing");

  // A changed built-in is left alone; a deleted one comes back.
  ASSERT_TRUE(store->SetEnabled(ctx, "org-1", "code-review", "u", false, false));
  ASSERT_TRUE(store->Delete(ctx, "org-1", "tech-docs"));
  ASSERT_TRUE(SeedBuiltins(ctx, store.get(), "org-1"));
  // Seeding again must not undo an organisation's choice to switch a built-in off.
  EXPECT_FALSE(store->Get(ctx, "org-1", "code-review")->Enabled);
  EXPECT_TRUE(store->Get(ctx, "org-1", "tech-docs"));
  EXPECT_EQ(store->List(ctx, "org-1")->size(), 4u);

  // An empty organisation or a null store counts as success, not as an error.
  EXPECT_TRUE(SeedBuiltins(ctx, store.get(), ""));
  EXPECT_TRUE(SeedBuiltins(ctx, nullptr, "org-1"));
}

TEST_P(StoreTest, VerdictCacheKeepsTheFirst) {
  if (!db) GTEST_SKIP();
  DBCache cache(db);
  EXPECT_FALSE(cache.Lookup(ctx, "d", "v1"));
  Verdict first{.Score = 10, .Severity = "low", .Recommendation = "SAFE", .Version = "v1", .Digest = "d",
                .HasScripts = true, .ReportJSON = R"({"a":1})", .At = base::Time::FromUnix(1700000000)};
  ASSERT_TRUE(cache.Remember(ctx, first));
  // Remembering the same digest and version again reports success, but the stored score remains
  // 10, not 99.
  ASSERT_TRUE(cache.Remember(ctx, {.Score = 99, .Recommendation = "DO_NOT_INSTALL", .Version = "v1", .Digest = "d"}));
  auto got = cache.Lookup(ctx, "d", "v1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Score, 10);
  EXPECT_EQ(got->Recommendation, "SAFE");
  EXPECT_EQ(got->Severity, "low");
  EXPECT_TRUE(got->HasScripts);
  EXPECT_EQ(got->ReportJSON, R"({"a":1})");
  EXPECT_EQ(got->At, first.At);
  // The scanner version is part of the key, so a new version misses.
  EXPECT_FALSE(cache.Lookup(ctx, "d", "v2"));
  EXPECT_FALSE(cache.Lookup(ctx, "", "v1"));
  EXPECT_TRUE(cache.Remember(ctx, {.Version = "v1"}));  // no digest: nothing kept
  // Neither the repeated pair nor the verdict without a digest added a row.
  EXPECT_EQ(db->Count<domain::SkillScan>(ctx).value_or(-1), 1);

  // Without a database the cache misses on lookup and accepts Remember silently, where a Store
  // would answer ErrNotFound.
  DBCache none(nullptr);
  EXPECT_FALSE(none.Lookup(ctx, "d", "v1"));
  EXPECT_TRUE(none.Remember(ctx, first));
}

// GoogleTest runs TEST_P bodies only for an instantiated suite, so the fixture has to be named
// here.
MURVO_DB_TEST_SUITE(StoreTest);

TEST(StoreWithoutDatabase, AnswersNothingOrNotFound) {
  Store s(nullptr);
  auto ctx = base::Background();
  EXPECT_TRUE(s.List(ctx, "o")->empty());
  EXPECT_TRUE(s.Files(ctx, "id")->empty());
  EXPECT_TRUE(s.ForAgent(ctx, "a").empty());
  EXPECT_TRUE(s.AutoAttach(ctx, "o").empty());
  EXPECT_TRUE(base::Is(s.Get(ctx, "o", "x").error(), ErrNotFound));
  // With a database an empty list succeeds, so this error comes from the null database alone.
  EXPECT_TRUE(base::Is(s.Attach(ctx, "o", "a", {}).error(), ErrNotFound));
  EXPECT_TRUE(SeedBuiltins(ctx, &s, "o"));
}

}  // namespace
}  // namespace murvo::skills
