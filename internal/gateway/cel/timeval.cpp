/*
 * Converts timestamps and durations between text and nanosecond counts, and splits a timestamp
 * into calendar fields for a zone. The parsers return nullopt for malformed text and for values
 * out of range. Timestamps are split into seconds and fraction by rounding down, which keeps the
 * fraction non-negative before 1970, while durations are formatted from their magnitude with the
 * sign put in front. The only shared state is the cache of named zones, guarded by a mutex.
 */
#include "internal/gateway/cel/timeval.hpp"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>
#include <mutex>
#include <unordered_map>

namespace murvo::gateway::cel {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March so that the leap day comes last; January and February belong to
  // the year before. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
  // 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Subtracting 399 makes the truncating division round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Reads exactly n ASCII digits, with its own bounds check. After a false return out may hold a
// partial number and must not be used.
bool Digits(std::string_view s, size_t at, size_t n, int64_t& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Plain division truncates towards zero. For a timestamp of -1 ns this gives second -1, leaving a
// fraction of 999999999 ns instead of a negative one.
Nanos FloorDiv(Nanos a, Nanos b) {
  Nanos q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// Needs nanos from 0 to 999999999, or the padding count would wrap. 5000000 is padded to 005000000
// and trimmed to ".005".
std::string Fraction(int64_t nanos) {
  if (nanos == 0) return "";
  std::string f = std::to_string(nanos);
  f.insert(0, 9 - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return "." + f;
}

// Zones are loaded once; cctz keeps its own cache too, but the lookup by
// name is what costs here.
bool LoadZone(std::string_view name, cctz::time_zone& tz) {
  if (name.empty() || name == "UTC" || name == "Z") {
    tz = cctz::utc_time_zone();
    return true;
  }
  char c = name[0];
  if (c == '+' || c == '-' || (c >= '0' && c <= '9')) {
    // A fixed offset is exactly HH:MM with an optional sign, none meaning plus: "-03:30" gives -(3
    // * 60 + 30) * 60 = -12600 seconds. The length is tested before name[at + 2] is read.
    size_t at = (c == '+' || c == '-') ? 1 : 0;
    int64_t h, m;
    if (name.size() != at + 5 || name[at + 2] != ':' || !Digits(name, at, 2, h) || !Digits(name, at + 3, 2, m) ||
        h > 23 || m > 59) {
      return false;
    }
    int64_t secs = (h * 60 + m) * 60;
    tz = cctz::fixed_time_zone(std::chrono::seconds(c == '-' ? -secs : secs));
    return true;
  }
  static std::mutex mu;
  static std::unordered_map<std::string, std::optional<cctz::time_zone>> zones;
  // Held during the load as well, so threads asking for the same new zone do not load it side by
  // side.
  std::lock_guard lock(mu);
  auto it = zones.find(std::string(name));
  if (it == zones.end()) {
    cctz::time_zone loaded;
    std::optional<cctz::time_zone> entry;
    if (cctz::load_time_zone(std::string(name), &loaded)) entry = loaded;
    // Bounded: an expression can only name so many zones, but hostile input
    // could name many unknown ones.
    if (zones.size() < 1024) it = zones.emplace(std::string(name), entry).first;
    // Answers from entry, not from it, which is still the end iterator when the cache was full.
    // Failed loads are cached as empty entries, so an unknown name is not looked up again.
    if (!entry) return false;
    tz = *entry;
    return true;
  }
  if (!it->second) return false;
  tz = *it->second;
  return true;
}

}  // namespace

std::optional<Nanos> ParseTimestampText(std::string_view s) {
  int64_t y, mo, d, h, mi, sec;
  // The length test precedes the direct indexing. Twenty characters is the shortest accepted form:
  // nineteen for date and time, plus a Z.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    // Weight of the next digit in nanoseconds: ".25" adds 2 * 100000000 and 5 * 10000000. A tenth
    // digit is refused, not rounded away.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start >= 9) return std::nullopt;
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int64_t oh, om;
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked before it indexes kDays. The table gives February 29 days, so common
  // years need the extra leap test. Second 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      sec > 59) {
    return std::nullopt;
  }
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00. The range check therefore
  // applies to the UTC instant.
  Nanos secs = Nanos(DaysFromCivil(y, mo, d)) * 86400 + h * 3600 + mi * 60 + sec - offset;
  Nanos t = secs * kNanosPerSecond + nanos;
  if (!TimestampInRange(t)) return std::nullopt;
  return t;
}

std::optional<std::string> FormatTimestampText(Nanos t) {
  if (!TimestampInRange(t)) return std::nullopt;
  Nanos secs = FloorDiv(t, kNanosPerSecond);
  int64_t nanos = static_cast<int64_t>(t - secs * kNanosPerSecond);
  auto cs = cctz::convert(std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>(
                              std::chrono::seconds(static_cast<int64_t>(secs))),
                          cctz::utc_time_zone());
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(cs.year()), cs.month(), cs.day(),
                cs.hour(), cs.minute(), cs.second());
  return std::string(buf) + Fraction(nanos) + "Z";
}

std::optional<Nanos> ParseDurationText(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  if (s.substr(i) == "0") return Nanos(0);
  if (i == s.size()) return std::nullopt;
  Nanos total = 0;
  // Every term is bounded so the running total cannot overflow 128 bits.
  const Nanos limit = Nanos(1) << 100;
  while (i < s.size()) {
    Nanos whole = 0;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      if (whole > limit) return std::nullopt;
      i++;
    }
    bool any = i > start;
    Nanos frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      i++;
      size_t fs = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Fraction digits after the eighteenth are read but ignored, which bounds frac * mult in
        // the sum below.
        if (scale < Nanos(1000000000000000000)) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        i++;
      }
      any = any || i > fs;
    }
    if (!any) return std::nullopt;
    // The unit runs up to the next digit or dot, so "ms" is taken whole and not as "m".
    size_t us = i;
    while (i < s.size() && !(s[i] >= '0' && s[i] <= '9') && s[i] != '.') i++;
    std::string_view unit = s.substr(us, i - us);
    Nanos mult;
    if (unit == "h") {
      mult = Nanos(3600) * kNanosPerSecond;
    } else if (unit == "m") {
      mult = Nanos(60) * kNanosPerSecond;
    } else if (unit == "s") {
      mult = kNanosPerSecond;
    } else if (unit == "ms") {
      mult = 1000000;
    } else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") {
      mult = 1000;
    } else if (unit == "ns") {
      mult = 1;
    } else {
      return std::nullopt;
    }
    // Multiplies before dividing to keep the precision; what remains below a nanosecond is cut
    // off, so "1.5ns" counts as 1.
    total += whole * mult + frac * mult / scale;
    if (total > limit) return std::nullopt;
  }
  if (neg) total = -total;
  if (!DurationInRange(total)) return std::nullopt;
  return total;
}

std::string FormatDurationText(Nanos d) {
  bool neg = d < 0;
  // Uses the magnitude so the sign survives when the seconds are zero: -500 ms becomes "-0.5s".
  Nanos a = neg ? -d : d;
  Nanos secs = a / kNanosPerSecond;
  int64_t nanos = static_cast<int64_t>(a % kNanosPerSecond);
  return (neg ? "-" : "") + std::to_string(static_cast<int64_t>(secs)) + Fraction(nanos) + "s";
}

std::optional<CivilFields> TimestampFields(Nanos t, std::string_view zone) {
  cctz::time_zone tz;
  if (!LoadZone(zone, tz)) return std::nullopt;
  // Rounding down matters before 1970: t = -1 in UTC is 1969-12-31 23:59:59 with millis 999.
  Nanos secs = FloorDiv(t, kNanosPerSecond);
  int64_t nanos = static_cast<int64_t>(t - secs * kNanosPerSecond);
  auto cs = cctz::convert(std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>(
                              std::chrono::seconds(static_cast<int64_t>(secs))),
                          tz);
  CivilFields f;
  f.year = cs.year();
  f.month0 = cs.month() - 1;
  f.day = cs.day();
  // cctz counts days of the year and months from 1, while these two fields start at 0.
  f.day0_of_year = cctz::get_yearday(cctz::civil_day(cs)) - 1;
  // Mapped by name because cctz's own enumeration starts at Monday, while here Sunday is 0.
  switch (cctz::get_weekday(cctz::civil_day(cs))) {
    case cctz::weekday::sunday: f.weekday = 0; break;
    case cctz::weekday::monday: f.weekday = 1; break;
    case cctz::weekday::tuesday: f.weekday = 2; break;
    case cctz::weekday::wednesday: f.weekday = 3; break;
    case cctz::weekday::thursday: f.weekday = 4; break;
    case cctz::weekday::friday: f.weekday = 5; break;
    case cctz::weekday::saturday: f.weekday = 6; break;
  }
  f.hour = cs.hour();
  f.minute = cs.minute();
  f.second = cs.second();
  f.millis = nanos / 1000000;
  return f;
}

}  // namespace murvo::gateway::cel
