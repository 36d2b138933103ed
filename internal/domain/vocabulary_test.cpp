/*
 * Pins the results of the role, name, portrait and drive address functions to literal values, so a
 * change to a table, a fallback or the hash shows up as a failed comparison. The tests share no
 * state and can run in any order, since each one builds its own inputs. Role ids go in raw, with
 * stray spaces and capitals, to exercise the trimming and lower-casing. Name and portrait tests
 * fill a set of taken values step by step and check which candidate is picked next, up to the
 * point where all are used.
 */
#include "internal/domain/vocabulary.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace murvo::domain {
namespace {

TEST(Roles, CatalogueShape) {
  const auto& roles = AgentRoles();
  // ASSERT rather than EXPECT: the test stops here on a wrong size, so front() and back() below
  // are not called on an empty catalogue.
  ASSERT_EQ(roles.size(), 102u);
  std::map<std::string, int> perCategory;
  std::set<std::string> ids;
  for (const auto& r : roles) {
    perCategory[r.Category]++;
    EXPECT_TRUE(ids.insert(r.ID).second) << r.ID << " twice";
    EXPECT_FALSE(r.Label.empty()) << r.ID;
    EXPECT_FALSE(r.Description.empty()) << r.ID;
  }
  // The four counts add up to the 102 above. Comparing whole maps also catches a misspelled
  // category, which would appear as an extra key.
  EXPECT_EQ(perCategory, (std::map<std::string, int>{{"coding", 34}, {"content", 22}, {"business", 22}, {"general", 24}}));
  EXPECT_EQ(roles.front().ID, "developer");
  EXPECT_EQ(roles.back().ID, "jester");
}

TEST(Roles, RowsGivenWhole) {
  std::map<std::string, RoleInfo> byID;
  for (const auto& r : AgentRoles()) byID[r.ID] = r;
  // A missing id makes operator[] insert an empty RoleInfo, so the row compares unequal and the
  // test reports it instead of crashing.
  auto row = [&](const std::string& id) { return std::vector<std::string>{byID[id].Label, byID[id].Category, byID[id].Description}; };
  EXPECT_EQ(row("developer"), (std::vector<std::string>{"Developer", "coding", "General software implementation."}));
  EXPECT_EQ(row("manager"), (std::vector<std::string>{"Murvo Manager", "general", "The central AI operator for a user's workspace."}));
  EXPECT_EQ(row("generalist"), (std::vector<std::string>{"Generalist", "general", "Whatever the brief needs, without a specialist hat."}));
  EXPECT_EQ(row("assistant"), (std::vector<std::string>{"Personal Assistant", "general", "Manages calendars, reminders, and daily tasks."}));
  EXPECT_EQ(row("trainer"), (std::vector<std::string>{"Physical Trainer", "general", "Diet, workouts, and wellness tracking."}));
  EXPECT_EQ(row("jester"), (std::vector<std::string>{"Jester", "general", "Provides comic relief, trivia, and engaging conversation."}));
}

// Feeds one raw id to all three functions because their fallbacks differ. "  Mystery Role "
// becomes "developer" as a canonical role, but its label is only trimmed and lower-cased to
// "mystery role", with the inner space kept.
TEST(Roles, CanonicalLabelAndClass) {
  struct Case {
    std::string in, canonical, label, computerClass;
  };
  const Case cases[] = {
      {" QA ", "qa", "QA engineer", "base"},
      {"no_such_role", "developer", "no_such_role", "base"},
      {"  Mystery Role ", "developer", "mystery role", "base"},
      {"SRE", "sre", "SRE", "base"},
      {"Researcher", "researcher", "Researcher", "desktop"},
      {"developer", "developer", "Developer", "base"},
      {"business_analyst", "business_analyst", "Business analyst", "base"},
      {"frontend", "frontend", "Frontend engineer", "desktop"},
      {"accessibility", "accessibility", "Accessibility engineer", "desktop"},
      {"fullstack", "fullstack", "Full-stack engineer", "desktop"},
      {"web3", "web3", "Smart contract engineer", "base"},
      {"cs_analyst", "cs_analyst", "Customer-success analyst", "base"},
      {"oncall", "oncall", "On-call responder", "base"},
      {"data_engineer", "data_engineer", "Data engineer", "base"},
      {"MANAGER", "manager", "Murvo Manager", "desktop"},
      {"journalist", "journalist", "Journalist", "desktop"},
      {"", "developer", "", "base"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalRole(c.in), c.canonical) << c.in;
    EXPECT_EQ(RoleLabel(c.in), c.label) << c.in;
    EXPECT_EQ(DefaultComputerClass(c.in), c.computerClass) << c.in;
  }
}

TEST(Roles, PromptBlock) {
  std::string block = RolePromptBlock();
  std::vector<std::string> lines;
  size_t start = 0;
  // Runs one index past the last character so that the final line, which no newline ends, is
  // collected too. A newline at the end of the block would add an empty fifth line and fail the
  // count below.
  for (size_t i = 0; i <= block.size(); i++) {
    if (i == block.size() || block[i] == '\n') {
      lines.push_back(block.substr(start, i - start));
      start = i + 1;
    }
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with("coding: developer, frontend, backend, "));
  EXPECT_TRUE(lines[0].ends_with(", desktop, accessibility"));
  EXPECT_TRUE(lines[1].starts_with("content: copywriter, ux_writer, "));
  EXPECT_TRUE(lines[2].starts_with("business: analyst, business_analyst, "));
  EXPECT_TRUE(lines[3].starts_with("general: generalist, researcher, "));
  EXPECT_TRUE(lines[3].ends_with(", manager, assistant, trainer, jester"));
}

TEST(Names, ForRole) {
  using V = std::vector<std::string>;
  // An unknown role gets the developer names. The same six, lower-cased, are the taken sets in the
  // UniqueAndEdition test, so a change to this list must be carried over there.
  EXPECT_EQ(NamesForRole("no_such_role"), (V{"Ada", "Linus", "Grace", "Ken", "Rob", "Cody"}));
  EXPECT_EQ(NamesForRole("mobile"), (V{"Alex", "Remy", "Jordan", "Sam", "Kai", "Sol"}));
  EXPECT_EQ(NamesForRole("api"), (V{"Ada", "Cody", "Rob", "Lin"}));
  EXPECT_EQ(NamesForRole(" Strategy_Analyst"), (V{"Ana", "Nia", "Sage", "Kai"}));
  EXPECT_EQ(NamesForRole("changelog_writer"), (V{"Marco", "Mark"}));
  EXPECT_EQ(NamesForRole("planner"), (V{"Pia", "Nora"}));
  EXPECT_EQ(SpareNames().size(), 100u);
  // Index 15 matters to the UniqueAndEdition test, which takes spare names 0 to 14 and expects
  // this one next.
  EXPECT_EQ(SpareNames()[15], "Tomás");
  EXPECT_EQ(SpareNames().back(), "Rhea");
}

// Every name UniqueName can try for the role before it turns to editions, in the lower-cased form
// a NameSet holds.
NameSet AllCandidatesOf(const std::string& role) {
  NameSet taken;
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& n : NamesForRole(role)) taken.insert(lower(n));
  for (const auto& n : SpareNames()) taken.insert(lower(n));  // "tomás": á stays as it is
  return taken;
}

TEST(Names, UniqueAndEdition) {
  EXPECT_EQ(UniqueName("developer", {}), "Ada");
  EXPECT_EQ(UniqueName("developer", {"ada"}), "Linus");
  EXPECT_EQ(UniqueName("developer", {"ada", "linus", "grace", "ken", "rob", "cody"}), "Ava");
  // A spare name spelled with a non-ASCII letter is compared lower-cased.
  NameSet upToTomas = {"ada", "linus", "grace", "ken", "rob", "cody"};
  // Marks the 15 spare names before "Tomás" as taken. Lowering the first byte is enough only while
  // those names start with an ASCII capital and have no other capitals.
  for (size_t i = 0; i < 15; i++) {
    std::string n = SpareNames()[i];
    n[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(n[0])));
    upToTomas.insert(n);
  }
  EXPECT_EQ(UniqueName("developer", upToTomas), "Tomás");
  upToTomas.insert("tomás");
  EXPECT_EQ(UniqueName("developer", upToTomas), "Nadia");

  // With all candidates taken, the result builds on the role's first name, Ada, not on the last
  // name tried. Each edition added to the set pushes the answer one further: Jr., then II, then
  // III.
  NameSet all = AllCandidatesOf("developer");
  EXPECT_EQ(UniqueName("developer", all), "Ada Jr.");
  all.insert("ada jr.");
  EXPECT_EQ(UniqueName("developer", all), "Ada II");
  all.insert("ada ii");
  EXPECT_EQ(UniqueName("developer", all), "Ada III");

  // Takes the plain name, Jr. and the numerals 2 to 39, so the next free edition is 40. That must
  // be written XL, which checks the subtractive form beyond the small numerals.
  NameSet many = {"rex", "rex jr."};
  for (const char* r : {"ii", "iii", "iv", "v", "vi", "vii", "viii", "ix", "x", "xi", "xii", "xiii", "xiv", "xv", "xvi",
                        "xvii", "xviii", "xix", "xx", "xxi", "xxii", "xxiii", "xxiv", "xxv", "xxvi", "xxvii",
                        "xxviii", "xxix", "xxx", "xxxi", "xxxii", "xxxiii", "xxxiv", "xxxv", "xxxvi", "xxxvii",
                        "xxxviii", "xxxix"}) {
    many.insert(std::string("rex ") + r);
  }
  EXPECT_EQ(Edition("Rex", many), "Rex XL");
  EXPECT_EQ(Edition("Rex", {}), "Rex");
  EXPECT_EQ(Edition("Rex", {"rex"}), "Rex Jr.");
  // The lookup ignores case, but the result keeps the caller's spelling, hence "REX II".
  EXPECT_EQ(Edition("REX", {"rex", "rex jr."}), "REX II");
}

TEST(Names, Plausible) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Length is counted in characters after trimming, and trimming covers Unicode white space.
  // Inside the name only the plain space separates words, so a tab or a no-break space there is
  // refused, as is a byte that is not valid UTF-8.
  const Case cases[] = {
      {"Ada", true},
      {"  Ada  ", true},
      {"Anne-Marie O'Neil", true},
      {"Mary Jane Watson", false},
      {"R2D2", false},
      {"", false},
      {"   ", false},
      {"Abcdefghijklmnopqrst", true},    // 20 letters
      {"Abcdefghijklmnopqrstu", false},  // 21 letters
      {"Zoë Ångström", true},
      {"Ωμέγα", true},
      {"Ααααααααααααααααααα", true},  // 19 two-byte letters: counted as characters
      {"Ada\tLovelace", false},
      {"Ada.", false},
      {"李小龍", true},
      {"Ada  Lovelace", true},  // a run of spaces separates two words
      {"Ada\xC2\xA0", true},       // a trailing no-break space is trimmed
      {"\xE3\x80\x80Jos\xC3\xA9", true},  // an ideographic space before, an accented letter last
      {"Ada\xC2\xA0Lovelace", false}, // white space other than a space inside
      {"Ada\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlausibleName(c.name), c.ok) << c.name;
  }
}

TEST(Portraits, SeedAndLook) {
  EXPECT_EQ(PortraitSeed("Org-1", "Ada", " Developer "), "org-1:ada:developer");
  EXPECT_EQ(PortraitSeed("o", "Bob", "nonsense"), "o:bob:developer");
  EXPECT_EQ(PortraitLook("Nova"), "3:3:3");
  EXPECT_EQ(PortraitLook("  ECHO "), "9:4:5");
  EXPECT_EQ(PortraitLook("sora"), "7:1:3");
  // Hash values computed independently of this code.
  EXPECT_EQ(PortraitHash(""), 2872998923u);
  // A changed hash would give existing seeds different looks, so these values are to be kept, not
  // updated to match new code.
  EXPECT_EQ(PortraitHash("org-1:ada:developer"), 796103005u);
  EXPECT_EQ(PortraitHash("\xF0\x9F\x98\x80x"), 3068544410u);  // beyond the basic plane
  EXPECT_EQ(PortraitHash("acme:tom\xC3\xA1s:developer"), 1269752124u);
  EXPECT_EQ(PortraitHash("\xFF"), PortraitHash("\xEF\xBF\xBD"));  // an invalid byte counts as U+FFFD
  EXPECT_EQ(PortraitLook("org-1:ada:developer"), "1:2:1");
  EXPECT_EQ(PortraitLook(" org-1:ada:developer\n"), "1:2:1");
  // Case counts here, as "Ada" and "ada" differ, yet "  ECHO " above has the look that "echo" has
  // in the next test. Lower-casing therefore does not apply to every seed.
  EXPECT_EQ(PortraitLook("Ada"), "10:3:4");
  EXPECT_EQ(PortraitLook("ada"), "10:4:5");
  EXPECT_EQ(PortraitLook("x"), PortraitLook("x"));
}

TEST(Portraits, Distinct) {
  const std::string base = "org-1:ada:developer";  // looks: 1:2:1, #2 7:3:5, #3 7:4:4
  EXPECT_EQ(DistinctPortraitSeed(base, {}), base);
  EXPECT_EQ(DistinctPortraitSeed(base, {"1:2:1"}), base + "#2");
  EXPECT_EQ(DistinctPortraitSeed(base, {"1:2:1", "7:3:5"}), base + "#3");
  // Holds all 12 x 5 x 6 = 360 looks, so the base and its numbered variants all collide. The
  // search must then end and hand back the base, accepting a shared look.
  std::unordered_set<std::string> everything;
  for (int c = 0; c < 12; c++)
    for (int s = 0; s < 5; s++)
      for (int a = 0; a < 6; a++) everything.insert(std::to_string(c) + ":" + std::to_string(s) + ":" + std::to_string(a));
  EXPECT_EQ(DistinctPortraitSeed(base, everything), base);

  struct Agent {
    std::string ID, PortraitSeed;
  };
  // The empty seed of a2 adds no look. The last agent has an empty id, so it would be dropped
  // under an empty skipID if PortraitLooks did not test for that first; its 9:4:5 must stay in the
  // set.
  std::vector<Agent> agents = {{"a1", "Nova"}, {"a2", ""}, {"a3", "lyra"}, {"", "echo"}};
  EXPECT_EQ(PortraitLooks(agents, ""), (std::unordered_set<std::string>{"3:3:3", "0:0:0", "9:4:5"}));
  EXPECT_EQ(PortraitLooks(agents, "a3"), (std::unordered_set<std::string>{"3:3:3", "9:4:5"}));
}

TEST(DriveArtifact, URI) {
  EXPECT_EQ(DriveArtifactURI("./out/report.md"), "drive:/out/report.md");
  EXPECT_EQ(DriveArtifactURI("  out/report.md "), "drive:/out/report.md");
  // A leading slash is kept, which gives two slashes after "drive:".
  EXPECT_EQ(DriveArtifactURI("/abs/x"), "drive://abs/x");
  // Only one "./" is removed, so the second remains in the address.
  EXPECT_EQ(DriveArtifactURI("././x"), "drive:/./x");
}

}  // namespace
}  // namespace murvo::domain
