/*
 * Checks the wording of the date sentence and which zone each source of settings leads to. Fixed
 * instants go through Line, while Append, which reads the real clock, is checked only for the
 * parts that do not change with time. Tests that depend on TZ or MURVO_TIMEZONE set them through
 * ScopedEnv, and the named zones must be in the zone database of the machine.
 */
#include "pkg/promptclock/promptclock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "pkg/base/time.hpp"
#include "tests/support/scoped_env.hpp"

namespace murvo::promptclock {
namespace {

// Sets an environment variable for one test and puts the old value back.
using testsupport::ScopedEnv;

// The parse result is dereferenced directly, so pass only well-formed timestamps.
Instant At(const char* rfc3339) { return base::ParseRFC3339(rfc3339)->point(); }

// EXPECT_TRUE rather than ASSERT_TRUE, because the ASSERT macros return without a value and cannot
// be used in a function that returns one.
TimeZone Load(const char* name) {
  cctz::time_zone tz;
  EXPECT_TRUE(cctz::load_time_zone(name, &tz)) << name;
  return {tz, name};
}

std::string Sentence(std::string_view head) {
  return fmt::format("{}. Your training data may be older than this; when recency matters, check rather than assume "
                     "the year.",
                     head);
}

// The last two rows cross a date line in each direction: 00:30 less 3 hours is 21:30 on 28
// February, and 23:59:59 plus 14 hours is 13:59 on 1 January of the next year, with the seconds
// dropped. The UTC row shows that a name equal to the abbreviation is not repeated.
TEST(Line, AcrossZones) {
  struct Case {
    const char* at;
    const char* zone;
    const char* want;
  } cases[] = {
      {"2026-12-15T09:05:00Z", "Europe/Berlin", "Current date: Tuesday, 15 December 2026, 10:05 CET (Europe/Berlin)"},
      {"2026-07-04T12:00:00Z", "Europe/Berlin", "Current date: Saturday, 4 July 2026, 14:00 CEST (Europe/Berlin)"},
      {"2026-12-15T09:05:00Z", "Asia/Kolkata", "Current date: Tuesday, 15 December 2026, 14:35 IST (Asia/Kolkata)"},
      {"2026-03-01T00:30:00Z", "UTC", "Current date: Sunday, 1 March 2026, 00:30 UTC"},
      {"2026-03-01T00:30:00Z", "America/Sao_Paulo",
       "Current date: Saturday, 28 February 2026, 21:30 -03 (America/Sao_Paulo)"},
      {"2026-12-31T23:59:59Z", "Pacific/Kiritimati",
       "Current date: Friday, 1 January 2027, 13:59 +14 (Pacific/Kiritimati)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Line(At(c.at), Load(c.zone)), Sentence(c.want)) << c.zone;
  }
}

// Local() carries the name "Local", which Line treats as generic, so no name in parentheses
// follows JST. 09:05 UTC plus 9 hours is 18:05.
TEST(Line, LocalZoneShowsTheAbbreviationAlone) {
  ScopedEnv tz("TZ", "Asia/Tokyo");
  EXPECT_EQ(Line(At("2026-12-15T09:05:00Z")), Sentence("Current date: Tuesday, 15 December 2026, 18:05 JST"));
  EXPECT_EQ(Line(At("2026-12-15T09:05:00Z"), Local()), Line(At("2026-12-15T09:05:00Z")));
}

TEST(Location, FollowsMurvoTimezoneAtEveryCall) {
  // Pins the local zone, so that the fallback cases below give the same result on every machine.
  ScopedEnv tz("TZ", "Europe/Berlin");
  {
    ScopedEnv mz("MURVO_TIMEZONE", "Asia/Kolkata");
    TimeZone loc = Location();
    EXPECT_EQ(loc.name, "Asia/Kolkata");
    std::string prompt = Append("You are a helper.");
    EXPECT_TRUE(prompt.starts_with("You are a helper.\n\nCurrent date: ")) << prompt;
    // India keeps one offset all year, so IST holds whatever day the test runs.
    EXPECT_NE(prompt.find(" IST (Asia/Kolkata). Your training data"), std::string::npos) << prompt;
  }
  {
    ScopedEnv mz("MURVO_TIMEZONE", "Not/A_Zone");
    EXPECT_EQ(Location().name, "Local");
    std::string line = Line(At("2026-12-15T09:05:00Z"), Location());
    EXPECT_NE(line.find("10:05 CET."), std::string::npos) << line;
  }
  {
    ScopedEnv mz("MURVO_TIMEZONE", nullptr);
    EXPECT_EQ(Location().name, "Local");
  }
}

TEST(Zone, PrefersTZThenTheLocaltimeLink) {
  {
    ScopedEnv tz("TZ", "America/New_York");
    EXPECT_EQ(Zone(), "America/New_York");
  }
  {
    // Zone returns TZ before GenericName is consulted, which would turn down a name with a leading
    // colon.
    ScopedEnv tz("TZ", ":weird value");
    EXPECT_EQ(Zone(), ":weird value");  // handed on unchanged
  }
  // Without TZ the answer depends on the machine, so the expected name is worked out from its own
  // /etc/localtime link.
  ScopedEnv tz("TZ", nullptr);
  char buf[4096];
  ssize_t n = ::readlink("/etc/localtime", buf, sizeof buf - 1);
  std::string want;
  if (n > 0) {
    std::string target(buf, static_cast<size_t>(n));
    if (auto at = target.find("zoneinfo/"); at != std::string::npos) want = target.substr(at + 9);
  }
  EXPECT_EQ(Zone(), want);
}

}  // namespace
}  // namespace murvo::promptclock
