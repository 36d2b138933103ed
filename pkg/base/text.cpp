/*
 * Turns bytes into code points and back, and durations into Go-style text and back. DecodeRune
 * carries the UTF-8 side: Quote, ValidUTF8 and ToValidUTF8 walk a string by the sizes it returns
 * and recognise a bad byte by its negative rune. Durations are written with integer arithmetic on
 * nanoseconds and read by summing their terms in long double. The trimming and case helpers know
 * ASCII only, and nothing here keeps state between calls.
 */
#include "pkg/base/text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace murvo::base {

// Needs i < s.size(), since the first byte is read unchecked. Every failure returns size 1,
// however many bytes were examined, so a caller steps one byte and can pick up the next good
// character. For E2 82 AC the lead leaves r = 2 and the two continuation bytes make it 0x82, then
// 0x20AC, with size 3.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t need;
  int32_t r, min;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1; r = c & 0x1F; min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2; r = c & 0x0F; min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3; r = c & 0x07; min = 0x10000;
  } else {
    return {-1, 1};
  }
  for (size_t k = 1; k <= need; k++) {
    if (i + k >= s.size()) return {-1, 1};
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (cc & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 80 AF is an overlong form below min, ED A0 80 is
  // the surrogate U+D800, and F4 90 80 80 is 0x110000, past the last code point.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, need + 1};
}

// Does not validate r, so callers must not pass the -1 of DecodeRune. U+00E9 becomes C3 A9: 0xC0 |
// 3, then 0x80 | 0x29.
void AppendRune(std::string& out, int32_t r) {
  auto u = static_cast<uint32_t>(r);
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (u >> 18)));
    out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

namespace {

// Characters Go does not count as printable beyond the ASCII controls: C1
// controls, spaces other than U+0020, line and paragraph separators, the
// common format characters, private use and noncharacters.
bool IsPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x600 && r <= 0x605) return false;
  if (r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E || r == 0x1680) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask drops the lowest bit and the plane number, so one test covers the last two code
  // points of each plane, such as U+1FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;       // noncharacters U+xxFFFE/F
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r == 0x110BD || r == 0x110CD) return false;
  if (r >= 0x1D173 && r <= 0x1D17A) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // A bad byte is escaped as \xff, while the valid character U+00FF is printed as itself, so the
    // two stay distinct.
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += n;
    // Both characters are printable, so they must be caught before the IsPrint test or they would
    // go out unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes v / 10^prec with its fraction, trailing zeros trimmed, as Go's fmtFrac.
std::string Frac(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  // Takes digits from the right and starts keeping them at the first nonzero one. Since v is a
  // reference, it ends up holding the whole part: 1500000 with prec 6 returns ".5" and leaves 1.
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64 directly would overflow, so one is added before the negation and
  // restored in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    std::string unit;
    int prec;
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
      return neg ? "-" + out : out;
    } else if (u < 1000000ULL) {
      prec = 3; unit = "µs";
    } else {
      prec = 6; unit = "ms";
    }
    // Must run before u is printed, because Frac divides u down to its whole part.
    std::string frac = Frac(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = Frac(u, 9);
    // Once minutes exist, seconds are written even when 0, and likewise minutes under hours: 7200
    // s gives "0s", then "0m0s", then "2h0m0s". Hours are not split into days.
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::optional<Duration> ParseDuration(std::string_view s) {
  std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; "90" fails below because its unit is empty.
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  (void)orig;
  long double total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    long double whole = 0;
    size_t i = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      i++;
      digits = true;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
        i++;
        digits = true;
      }
    }
    if (!digits) return std::nullopt;
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else return std::nullopt;
    // Terms add up in whatever order they come, and a unit may repeat. "1h30m" sums 3600e9 and
    // 1800e9; "1.5h" reaches the same 5.4e12 as (1 + 5/10) * 3600e9.
    total += (whole + frac / scale) * mult;
    // Checked before the cast below, which is undefined for values an int64 cannot hold.
    if (total > 9.223372036854775807e18L) return std::nullopt;
    s.remove_prefix(u);
  }
  auto ns = static_cast<int64_t>(total);
  return Duration(neg ? -ns : ns);
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool lastBad = false;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      // A run of bad bytes gets a single replacement mark, so a character cut off after E2 82
      // yields one, not two.
      if (!lastBad) out += "\xEF\xBF\xBD";
      lastBad = true;
      i += 1;
      continue;
    }
    lastBad = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string_view TruncateUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // s[cut] is the first byte left out; if it continues a character, that character's start must go
  // too. For "aé" and n = 2 the cut moves back to 1, leaving "a". The result is a view into the
  // caller's bytes.
  size_t cut = n;
  // Back off over continuation bytes so that no code point is split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
  return s.substr(0, cut);
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Bytes from 0x80 up are left alone, so UTF-8 text stays intact and its length does not change,
// which EqualFold's size test relies on.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  // Without the size test the subtraction would wrap around and substr would throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace murvo::base
