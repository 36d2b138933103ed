/*
 * Picks a name for a role that does not clash with the names already taken. UniqueName tries the
 * role's own list, then the shared spare list, and at last lets Edition add a suffix to the role's
 * first name. Clashes are judged on lower-cased text, so the taken set must hold lower-cased
 * names. Nothing here adds to that set: a caller that needs several names must insert each result,
 * lower-cased, before asking again. PlausibleName stands apart and checks only the form of a name.
 */
#include <map>

#include <re2/re2.h>

#include "internal/domain/vocabulary.hpp"
#include "pkg/base/unicode.hpp"

namespace murvo::domain {

namespace {

using Names = std::vector<std::string>;

// Keys must be in the form CanonicalRole returns, because NamesForRole looks up nothing else. Each
// list needs at least one name, as UniqueName calls front() on it, and its order is the order of
// preference.
const std::map<std::string, Names, std::less<>>& RoleNames() {
  static const std::map<std::string, Names, std::less<>> table = {
      {"developer", {"Ada", "Linus", "Grace", "Ken", "Rob", "Cody"}},
      {"frontend", {"Fern", "Celeste", "Iris", "Hugo", "Pico"}},
      {"backend", {"Ben", "Nora", "Sid", "Rusty"}},
      {"technical_writer", {"Marco", "Mark", "Margo"}},
      {"docs_editor", {"Marco", "Mark", "Margo"}},
      {"changelog_writer", {"Marco", "Mark"}},
      {"copywriter", {"Cleo", "Vera", "Paige", "Wit"}},
      {"ux_writer", {"Cleo", "Vera", "Paige"}},
      {"tester", {"Tess", "Quinn", "Patch", "Deb"}},
      {"qa", {"Tess", "Quinn", "Deb"}},
      {"qa_automation", {"Tess", "Quinn", "Patch"}},
      {"reviewer", {"Rex", "Vita", "Reed"}},
      {"critic", {"Rex", "Vita"}},
      {"analyst", {"Ana", "Nia", "Sage", "Kai"}},
      {"sre", {"Sybil", "Reed", "Pax"}},
      {"devops", {"Sybil", "Reed", "Pax"}},
      {"security", {"Sam", "Vera", "Nia"}},
      {"appsec", {"Sam", "Vera"}},
      {"generalist", {"Alex", "Remy", "Jordan", "Sol"}},
      {"researcher", {"Alex", "Remy", "Sol"}},
      {"product_manager", {"Priya", "Max", "Ren"}},
      {"planner", {"Pia", "Nora"}},
      // Roles that share a list without being in the table above.
      {"api", {"Ada", "Cody", "Rob", "Lin"}},
      {"fullstack", {"Ada", "Cody", "Rob", "Lin"}},
      {"ops_analyst", {"Ana", "Nia", "Sage", "Kai"}},
      {"data_analyst", {"Ana", "Nia", "Sage", "Kai"}},
      {"product_analyst", {"Ana", "Nia", "Sage", "Kai"}},
      {"business_analyst", {"Ana", "Nia", "Sage", "Kai"}},
      {"strategy_analyst", {"Ana", "Nia", "Sage", "Kai"}},
  };
  return table;
}

const Names& OtherRoleNames() {
  static const Names names = {"Alex", "Remy", "Jordan", "Sam", "Kai", "Sol"};
  return names;
}

// Works greedily from the largest value down, so the table must stay in descending order with
// pairs such as IV in their place: 14 takes X, then IV, giving XIV. Zero or less gives an empty
// string.
std::string Roman(int n) {
  static constexpr std::pair<int, const char*> kNumerals[] = {
      {1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"}, {100, "C"}, {90, "XC"}, {50, "L"},
      {40, "XL"},  {10, "X"},   {9, "IX"},  {5, "V"},   {4, "IV"},  {1, "I"}};
  std::string out;
  for (const auto& [value, text] : kNumerals) {
    while (n >= value) {
      out += text;
      n -= value;
    }
  }
  return out;
}

bool Free(const std::string& name, const NameSet& taken) { return !taken.contains(base::ToLowerUnicode(name)); }

}  // namespace

const std::vector<std::string>& NamesForRole(std::string_view role) {
  const auto& table = RoleNames();
  auto it = table.find(CanonicalRole(role));
  return it == table.end() ? OtherRoleNames() : it->second;
}

// Some of these, such as Hugo and Priya, also stand in a role's list. That does no harm, because
// UniqueName checks each one against the taken set before using it.
const std::vector<std::string>& SpareNames() {
  static const Names names = {
      "Ava",    "Leo",    "Mia",     "Theo",   "Zoe",    "Omar",   "Priya",  "Mateo",  "Lena",    "Ravi",
      "Ines",   "Felix",  "Yara",    "Jonas",  "Aria",   "Tomás",  "Nadia",  "Emil",   "Hana",    "Luca",
      "Maya",   "Idris",  "Clara",   "Arjun",  "Sofia",  "Kenji",  "Elena",  "Malik",  "Freya",   "Diego",
      "Noor",   "Oscar",  "Leila",   "Anton",  "Rosa",   "Kofi",   "Ingrid", "Samir",  "Lucia",   "Viktor",
      "Amara",  "Hugo",   "Selin",   "Rafael", "Esme",   "Tariq",  "Nina",   "Bruno",  "Aiko",    "Pavel",
      "Imani",  "Silas",  "Carmen",  "Dev",    "Olga",   "Jasper", "Mei",    "Andre",  "Talia",   "Nikhil",
      "June",   "Marek",  "Zara",    "Otto",   "Luz",    "Farid",  "Greta",  "Kian",   "Alma",    "Ezra",
      "Soren",  "Lila",   "Ibrahim", "Petra",  "Rohan",  "Wren",   "Mateus", "Anya",   "Cyrus",   "Eden",
      "Tobias", "Mina",   "Karim",   "Beatriz", "Nils",  "Saoirse", "Jin",   "Livia",  "Amir",    "Hazel",
      "Rafa",   "Signe",  "Zain",    "Ottilie", "Bao",   "Celine", "Duncan", "Keiko",  "Moses",   "Rhea"};
  return names;
}

std::string UniqueName(std::string_view role, const NameSet& taken) {
  const Names& own = NamesForRole(role);
  for (const auto& n : own) {
    if (Free(n, taken)) return n;
  }
  for (const auto& n : SpareNames()) {
    if (Free(n, taken)) return n;
  }
  // The first name is known to be taken here, so Edition moves on to suffixes: for the planner
  // list it tries Pia Jr., then Pia II, then Pia III.
  return Edition(own.front(), taken);
}

std::string Edition(std::string_view name, const NameSet& taken) {
  std::string base(name);
  if (Free(base, taken)) return base;
  std::string junior = base + " Jr.";
  if (Free(junior, taken)) return junior;
  // The taken set is finite, so one of its size + 1 first numerals is free.
  for (int n = 2;; n++) {
    std::string candidate = base + " " + Roman(n);
    if (Free(candidate, taken)) return candidate;
  }
}

// The length limit counts characters after trimming, not bytes, so accented letters cost no more
// than plain ones. A full stop is not allowed, so a name that Edition made, such as Pia Jr., does
// not pass.
bool PlausibleName(std::string_view name) {
  static const RE2 kAllowed(R"(^[\p{L} '\-]+$)");
  std::string_view n = base::TrimSpaceUnicode(name);
  size_t chars = base::RuneCount(n);
  if (chars < 1 || chars > 20) return false;
  if (base::Fields(n).size() > 2) return false;
  return RE2::FullMatch(n, kAllowed);
}

}  // namespace murvo::domain
