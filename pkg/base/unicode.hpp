#pragma once
// Unicode-aware case mapping and white space, for texts that people type
// (agent names, error messages) where ASCII-only helpers would cut a letter
// in half or miss a no-break space. Header-only; classification comes from
// the C library's "C.UTF-8" tables, which do not depend on the process locale.
#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/text.hpp"

namespace murvo::base {

namespace detail {
inline locale_t UTF8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}
}  // namespace detail

// White space as Unicode defines it (the set Go's unicode.IsSpace reports).
inline bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

inline int32_t ToUpperRune(int32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 'a' + 'A' : r;
  locale_t loc = detail::UTF8Locale();
  return loc ? static_cast<int32_t>(towupper_l(static_cast<wint_t>(r), loc)) : r;
}

inline int32_t ToLowerRune(int32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r - 'A' + 'a' : r;
  locale_t loc = detail::UTF8Locale();
  return loc ? static_cast<int32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
}

// s with every character lower-cased; invalid bytes are kept as they are.
inline std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      out.push_back(s[i]);
    } else {
      AppendRune(out, ToLowerRune(r));
    }
    i += n;
  }
  return out;
}

// s without leading and trailing Unicode white space.
inline std::string_view TrimSpaceUnicode(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [r, n] = DecodeRune(s, b);
    if (r < 0 || !IsSpaceRune(r)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) k--;
    auto [r, n] = DecodeRune(s, k);
    if (r < 0 || k + n != e || !IsSpaceRune(r)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

// The words of s separated by runs of Unicode white space.
inline std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s, i);
    bool space = r >= 0 && IsSpaceRune(r);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Number of characters of s, an invalid byte counting as one.
inline size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); count++) i += DecodeRune(s, i).second;
  return count;
}

}  // namespace murvo::base
