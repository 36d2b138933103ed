/*
 * Writes instants as UTC text and reads them back from RFC 3339 and looser forms. ParseTimeText
 * does all the reading: it accepts the wide grammar, converts to UTC and records in a flag whether
 * the text met the stricter zone and fraction rules, which ParseRFC3339 then demands. The unset
 * Time needs its own branch on both sides, because its stored point equals the Unix epoch.
 */
#include "pkg/base/time.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace murvo::base {

using namespace std::chrono;

Time Time::Now() { return Time(time_point_cast<nanoseconds>(system_clock::now())); }

// The result counts as set even for 0 seconds, so the epoch is not the zero time.
Time Time::FromUnix(int64_t sec, int64_t nsec) {
  return Time(Point(seconds(sec) + nanoseconds(nsec)));
}

int64_t Time::Unix() const { return duration_cast<seconds>(p_.time_since_epoch()).count(); }
int64_t Time::UnixMilli() const { return duration_cast<milliseconds>(p_.time_since_epoch()).count(); }

namespace {

std::string Format(const Time& t, bool nanos) {
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  auto p = t.point();
  // floor rounds towards the past, so one second before the epoch falls on 1969-12-31 at 23:59:59
  // rather than at a negative time of day.
  auto day = floor<days>(p);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{p - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos) {
    auto ns = hms.subseconds().count();
    if (ns != 0) {
      // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000" and is trimmed
      // to ".005".
      std::string frac = fmt::format("{:09d}", ns);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
  }
  out += "Z";
  return out;
}

}  // namespace

std::string FormatRFC3339Nano(const Time& t) { return Format(t, true); }
std::string FormatRFC3339(const Time& t) { return Format(t, false); }

std::optional<TimeText> ParseTimeText(std::string_view s) {
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length test comes first, so the fixed positions indexed after it exist.
  if (s.size() < 19 || !num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) ||
      s[16] != ':' || !num(17, 2, sec)) {
    return std::nullopt;
  }
  TimeText out;
  size_t i = 19;
  int64_t ns = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but dropped, so finer fractions are cut, not rounded.
      if (digits < 9) {
        ns = ns * 10 + (s[i] - '0');
        digits++;
      }
      i++;
    }
    if (digits == 0) out.rfc3339 = false;
    // Scales to nanoseconds: ".5" reads as 5 and becomes 500000000.
    for (; digits < 9; digits++) ns *= 10;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    int oh = 0, om = 0, os = 0;
    if (!num(i + 1, 2, oh)) return std::nullopt;
    i += 3;
    if (i < s.size() && s[i] == ':') {
      if (!num(i + 1, 2, om)) return std::nullopt;
      i += 3;
      if (i < s.size() && s[i] == ':') {
        if (!num(i + 1, 2, os)) return std::nullopt;
        i += 3;
        out.rfc3339 = false;
      }
    } else {
      out.rfc3339 = false;
      // Takes the minutes of "+0530"; for "+05" nothing is left and they stay 0.
      if (i + 2 <= s.size() && num(i, 2, om)) i += 2;
    }
    out.offset_seconds = sign * (oh * 3600 + om * 60 + os);
  } else {
    out.rfc3339 = false;
  }
  // Leftover text fails the whole parse, including a zone tail that was not consumed above.
  if (i != s.size()) return std::nullopt;
  // The zero time is written in local fields only, whatever zone follows.
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && ns == 0) return out;
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  // A second of 60 is let through for leap seconds and rolls into the next minute in the sum
  // below.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return std::nullopt;
  // Nanosecond time points cover the years 1678 to 2262 only; outside them the
  // arithmetic below would overflow into some other time.
  if (Y < 1678 || Y > 2261) return std::nullopt;
  // Local time minus its offset gives UTC: 12:00 at +02:00 is stored as 10:00.
  auto p = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) + nanoseconds(ns) - seconds(out.offset_seconds);
  out.time = Time(time_point_cast<nanoseconds>(p));
  return out;
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  auto t = ParseTimeText(s);
  if (!t || !t->rfc3339) return std::nullopt;
  // "0001-01-01T00:00:00+01:00" is an instant before the zero time, which no
  // time point here can hold.
  if (t->time.IsZero() && t->offset_seconds != 0) return std::nullopt;
  return t->time;
}

}  // namespace murvo::base
