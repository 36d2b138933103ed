#pragma once
// What time it is, for models and step runners: the current-date sentence
// that ends system prompts, and the zone name handed to step runners.
// MURVO_TIMEZONE and TZ are read at every call, never cached.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <cctz/time_zone.h>

namespace murvo::promptclock {

// A loaded time zone and its name; the server's local zone is named "Local".
struct TimeZone {
  cctz::time_zone zone;
  std::string name;
};

using Instant = std::chrono::system_clock::time_point;

// The IANA zone name for step runners: TZ when set, else the name of the local
// zone, else the zone database path /etc/localtime links to; "" when unknown.
std::string Zone();
// The zone for dates in prompts: MURVO_TIMEZONE when it names a loadable zone,
// else the local zone.
TimeZone Location();
// The server's local zone.
TimeZone Local();

// "Current date: Tuesday, 15 December 2026, 09:05 CET (Europe/Berlin). ..."
// for the instant in the zone (the local zone when none is given).
std::string Line(Instant t, const std::optional<TimeZone>& zone = std::nullopt);
// The prompt, a blank line and Line for now in Location().
std::string Append(std::string_view prompt);

}  // namespace murvo::promptclock
