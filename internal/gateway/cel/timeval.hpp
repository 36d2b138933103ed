#pragma once
// Timestamps and durations of the expression language: nanoseconds since the
// Unix epoch (years 1 to 9999) and signed nanoseconds (up to 10000 years).
#include <optional>
#include <string>
#include <string_view>

#include "internal/gateway/cel/value.hpp"

namespace murvo::gateway::cel {

inline constexpr Nanos kNanosPerSecond = 1000000000;
inline constexpr Nanos kMinTimestamp = Nanos(-62135596800) * kNanosPerSecond;  // 0001-01-01T00:00:00Z
inline constexpr Nanos kMaxTimestamp = Nanos(253402300799) * kNanosPerSecond + 999999999;
inline constexpr Nanos kMaxDuration = Nanos(315576000000) * kNanosPerSecond + 999999999;

inline bool TimestampInRange(Nanos t) { return t >= kMinTimestamp && t <= kMaxTimestamp; }
inline bool DurationInRange(Nanos d) { return d >= -kMaxDuration && d <= kMaxDuration; }

// RFC 3339 text with a "Z" or numeric offset; nullopt when unreadable or out of range.
std::optional<Nanos> ParseTimestampText(std::string_view s);
// RFC 3339 in UTC, fraction without trailing zeros.
std::optional<std::string> FormatTimestampText(Nanos t);

// Duration text such as "1h30m", "1.5s", "-20ms" ("h", "m", "s", "ms", "us", "ns").
std::optional<Nanos> ParseDurationText(std::string_view s);
// Seconds with a fraction without trailing zeros: "3600s", "1.5s", "-0.000000001s".
std::string FormatDurationText(Nanos d);

// Calendar fields of a timestamp in a zone (IANA name, or "+hh:mm"/"-hh:mm";
// empty means UTC). nullopt when the zone is unknown.
struct CivilFields {
  int64_t year, month0, day, day0_of_year, weekday, hour, minute, second, millis;
};
std::optional<CivilFields> TimestampFields(Nanos t, std::string_view zone);

}  // namespace murvo::gateway::cel
