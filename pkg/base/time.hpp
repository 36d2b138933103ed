#pragma once
// Wall-clock instants with a distinct zero value, written as RFC 3339 with
// trailing zeros of the fraction trimmed; the zero value is written
// "0001-01-01T00:00:00Z" as stored records expect.
#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace murvo::base {

class Time {
 public:
  using Point = std::chrono::sys_time<std::chrono::nanoseconds>;

  Time() = default;  // the zero time
  explicit Time(Point p) : p_(p), set_(true) {}

  static Time Now();
  static Time FromUnix(int64_t sec, int64_t nsec = 0);

  bool IsZero() const { return !set_; }
  Point point() const { return p_; }
  int64_t Unix() const;
  int64_t UnixMilli() const;

  Time Add(std::chrono::nanoseconds d) const { return IsZero() ? *this : Time(p_ + d); }
  std::chrono::nanoseconds Sub(const Time& o) const { return p_ - o.p_; }
  bool Before(const Time& o) const { return *this < o; }
  bool After(const Time& o) const { return *this > o; }

  // Zero sorts before every real time.
  std::strong_ordering operator<=>(const Time& o) const {
    if (set_ != o.set_) return set_ ? std::strong_ordering::greater : std::strong_ordering::less;
    return p_ <=> o.p_;
  }
  bool operator==(const Time& o) const { return set_ == o.set_ && (!set_ || p_ == o.p_); }

 private:
  Point p_{};
  bool set_ = false;
};

// "2006-01-02T15:04:05.999999999Z" in UTC; the zero time as "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(const Time& t);
// "2006-01-02T15:04:05Z" (whole seconds) in UTC.
std::string FormatRFC3339(const Time& t);
// A time text as read by ParseTimeText.
struct TimeText {
  Time time;
  int offset_seconds = 0;  // the zone's offset from UTC; 0 also when none was written
  bool rfc3339 = true;     // a fraction with digits, and a zone written "Z" or "±hh:mm"
};
// Reads "YYYY-MM-DD[Tt ]HH:MM:SS[.fraction][Z|±hh|±hhmm|±hh:mm|±hh:mm:ss]",
// which covers RFC 3339, what we store and what PostgreSQL answers for
// timestamptz. The fraction may be empty and the zone left out (then UTC).
// "0001-01-01 00:00:00" is the zero time in any zone. Years outside 1678 to
// 2261 are refused: a time point cannot hold them.
std::optional<TimeText> ParseTimeText(std::string_view s);
// Reads RFC 3339 text with an optional fraction and a "Z" or "±hh:mm" offset.
std::optional<Time> ParseRFC3339(std::string_view s);

}  // namespace murvo::base
