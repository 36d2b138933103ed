/*
 * Builds the sentence that tells a model the current date, and finds the zone it is told in.
 * Append asks Location for a zone, which tries MURVO_TIMEZONE and falls back to Local, and hands
 * it with the system clock to Line. Zone goes its own way through TZ, the zone library and the
 * /etc/localtime link, and does not look at MURVO_TIMEZONE.
 */
#include "pkg/promptclock/promptclock.hpp"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

namespace murvo::promptclock {
namespace {

std::string Getenv(const char* name) {
  // An unset variable and an empty one both come back as "", so callers need only test for empty.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Names that say "the machine's zone" without naming it: the zone library
// names the local zone after the file it read it from (/etc/localtime).
bool GenericName(std::string_view n) {
  return n.empty() || n == "Local" || n == "localtime" || n.starts_with('/') || n.starts_with(':');
}

// In the order of cctz::weekday, which starts at Monday = 0, since Line uses the enum value as the
// index.
constexpr const char* kWeekdays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

}  // namespace

TimeZone Local() { return {cctz::local_time_zone(), "Local"}; }

std::string Zone() {
  if (std::string tz = Getenv("TZ"); !tz.empty()) return tz;
  if (std::string name = cctz::local_time_zone().name(); !GenericName(name)) return name;
  char buf[4096];
  // readlink adds no terminating NUL, so the target is bounded by n; n is -1 when the path is not
  // a link.
  ssize_t n = ::readlink("/etc/localtime", buf, sizeof buf - 1);
  if (n > 0) {
    std::string_view target(buf, static_cast<size_t>(n));
    if (size_t at = target.find("zoneinfo/"); at != std::string_view::npos) {
      // 9 is the length of "zoneinfo/": "/usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin".
      return std::string(target.substr(at + 9));
    }
  }
  return "";
}

TimeZone Location() {
  if (std::string name = Getenv("MURVO_TIMEZONE"); !name.empty()) {
    cctz::time_zone tz;
    // A name that does not load is passed over without an error, and the local zone is used.
    if (cctz::load_time_zone(name, &tz)) return {tz, name};
  }
  return Local();
}

std::string Line(Instant t, const std::optional<TimeZone>& zone) {
  TimeZone z = zone ? *zone : Local();
  auto secs = std::chrono::time_point_cast<cctz::seconds>(t);
  cctz::time_zone::absolute_lookup info = z.zone.lookup(secs);
  const cctz::civil_second& cs = info.cs;
  std::string zone_text = info.abbr;
  // The name is added only when it tells more than the abbreviation: "CET (Europe/Berlin)", but
  // plain "UTC" for a zone named UTC.
  if (!GenericName(z.name) && z.name != info.abbr) zone_text = fmt::format("{} ({})", info.abbr, z.name);
  auto weekday = cctz::get_weekday(cctz::civil_day(cs));
  // cctz counts months from 1, so December (12) is kMonths[11].
  std::string date = fmt::format("{}, {} {} {:04}", kWeekdays[static_cast<int>(weekday)], cs.day(),
                                 kMonths[cs.month() - 1], cs.year());
  std::string clock = fmt::format("{:02}:{:02}", cs.hour(), cs.minute());
  return fmt::format(
      "Current date: {}, {} {}. Your training data may be older than this; when recency matters, check rather "
      "than assume the year.",
      date, clock, zone_text);
}

std::string Append(std::string_view prompt) {
  return fmt::format("{}\n\n{}", prompt, Line(std::chrono::system_clock::now(), Location()));
}

}  // namespace murvo::promptclock
