/*
 * Turns a seed text into a portrait look written as colour:shape:antenna. PortraitSeed builds the
 * seed, PortraitLook derives the look, and DistinctPortraitSeed varies a seed until its look is
 * unused. Looks follow from the seed alone, so changing the hash, the counts or the order of the
 * divisions changes existing portraits.
 */
#include <fmt/format.h>

#include "internal/domain/vocabulary.hpp"
#include "pkg/base/unicode.hpp"

namespace murvo::domain {

namespace {

constexpr uint32_t kColours = 12;
constexpr uint32_t kShapes = 5;
constexpr uint32_t kAntennae = 6;
constexpr int kDistinctTries = 64;

struct Character {
  const char* name;
  const char* look;
};

// Named portrait characters keep the look they were drawn with.
constexpr Character kCharacters[] = {
    {"lyra", "0:0:0"}, {"orion", "1:1:1"}, {"iris", "2:2:2"}, {"nova", "3:3:3"}, {"axel", "4:4:4"},
    {"cleo", "5:0:2"}, {"remy", "6:2:1"},  {"sora", "7:1:3"}, {"milo", "8:3:0"}, {"echo", "9:4:5"},
};

}  // namespace

uint32_t PortraitHash(std::string_view text) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::DecodeRune(text, i);
    i += n;
    uint32_t code = r < 0 ? 0xFFFDu : static_cast<uint32_t>(r);
    // Characters beyond the basic plane count by their first UTF-16 unit only.
    if (code > 0xFFFF) code = 55296u + (code - 65536u) / 1024u;
    h ^= code;
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 2246822507u;
  h ^= h >> 13;
  h *= 3266489909u;
  h ^= h >> 16;
  return h;
}

std::string PortraitSeed(std::string_view orgID, std::string_view name, std::string_view role) {
  return base::ToLowerUnicode(fmt::format("{}:{}:{}", orgID, name, CanonicalRole(role)));
}

std::string PortraitLook(std::string_view seed) {
  std::string_view s = base::TrimSpaceUnicode(seed);
  std::string lower = base::ToLowerUnicode(s);
  for (const auto& c : kCharacters) {
    if (lower == c.name) return c.look;
  }
  // The hash takes the trimmed text with its case kept, unlike the name match above. Each part
  // uses the quotient left by the one before: a hash of 1000 gives colour 4 and leaves 83, then
  // shape 3 and leaves 16, then antenna 4, so 4:3:4.
  uint32_t h = PortraitHash(s);
  uint32_t colour = h % kColours;
  h /= kColours;
  uint32_t shape = h % kShapes;
  uint32_t antenna = (h / kShapes) % kAntennae;
  return fmt::format("{}:{}:{}", colour, shape, antenna);
}

// Tries the base itself, then base#2 up to base#64. When all of these looks are taken it returns
// the base, so a caller cannot rely on the look being new.
std::string DistinctPortraitSeed(std::string_view base, const std::unordered_set<std::string>& takenLooks) {
  std::string seed(base);
  if (!takenLooks.contains(PortraitLook(seed))) return seed;
  for (int n = 2; n <= kDistinctTries; n++) {
    std::string candidate = fmt::format("{}#{}", base, n);
    if (!takenLooks.contains(PortraitLook(candidate))) return candidate;
  }
  return seed;
}

}  // namespace murvo::domain
