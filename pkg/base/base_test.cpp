/*
 * Exercises the helpers for errors, text, time, randomness, contexts and system libraries through
 * their public functions. Text and time cases mostly sit in tables of input and expected result,
 * with nullopt standing for input that must be refused. Context tests use real threads and clocks,
 * so they check generous upper bounds instead of exact times. The thread-count test runs in a
 * child process, because it has to end a whole program to see what happens at exit.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include <unistd.h>

#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/module.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/time.hpp"

using namespace murvo::base;
using namespace std::chrono_literals;

TEST(Errors, SentinelIdentitySurvivesWrapping) {
  const Error notFound = Error::Sentinel("not found");
  const Error other = Error::Sentinel("not found");  // same text, other identity
  // The outer format leaves out the inner message, so only the wrapped chain, not the text, can
  // still lead back to notFound.
  Error wrapped = Wrapf(Wrapf(notFound, "load task: {}", notFound.What()), "handler: {}", "x");
  EXPECT_TRUE(Is(wrapped, notFound));
  EXPECT_FALSE(Is(wrapped, other));
  EXPECT_FALSE(Is(Error("not found"), notFound));
  Error copy = notFound;
  EXPECT_TRUE(Is(copy, notFound));
  // Wrapf uses the formatted text as the whole message, so the caller includes the inner text;
  // Wrap, below, appends ": " and the inner text itself.
  EXPECT_EQ(Wrapf(notFound, "load: {}", notFound.What()).What(), "load: not found");
  Error appended = Wrap(Wrap(notFound, "load task {}", 7), "handler");
  EXPECT_EQ(appended.What(), "handler: load task 7: not found");
  EXPECT_TRUE(Is(appended, notFound));
}

// The NUL case gives its length explicitly, since a string built from a plain literal would stop
// at the zero byte and be empty.
TEST(Text, QuoteMatchesGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\x00", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\xff", R"("\xff")"},
      {"ok\xe2\x82", R"("ok\xe2\x82")"},  // cut code point: each byte escaped
      {"é ü 日本", R"("é ü 日本")"},
      {"😀", R"("😀")"},
      {"\xc2\xa0", R"("\u00a0")"},         // no-break space is not printable
      {"\xc2\x85", R"("\u0085")"},         // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},     // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},     // byte-order mark
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use, plane 15
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Below one second a single unit carries the fraction (1500us is "1.5ms"). From one second up, the
// units below the largest are written even when zero, so 1h is "1h0m0s".
TEST(Text, DurationFormatMatchesGo) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},           {1ns, "1ns"},         {999ns, "999ns"},     {1us, "1µs"},
      {1500us, "1.5ms"},    {100ms, "100ms"},     {1500ms, "1.5s"},     {1s, "1s"},
      {75s, "1m15s"},       {90s, "1m30s"},       {1h, "1h0m0s"},       {2h, "2h0m0s"},
      {1h + 500ms, "1h0m0.5s"}, {-90s, "-1m30s"}, {30min, "30m0s"},     {26h + 3min + 4s, "26h3m4s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// A number needs a unit, with a bare "0" as the exception. Digits may be missing on one side of
// the point (".5s", "1.s"), and spaces at either end are refused.
TEST(Text, DurationParseMatchesGo) {
  struct Case {
    const char* in;
    std::optional<Duration> want;
  } cases[] = {
      {"90s", 90s},     {"1h30m", 90min}, {"1.5h", 90min}, {"-2m", -2min},  {"+5s", 5s},
      {"0", 0s},        {".5s", 500ms},   {"1.s", 1s},     {"300ms", 300ms}, {"2us", 2us},
      {"2µs", 2us},     {"45m", 45min},   {"1h1m1s1ms", 1h + 1min + 1s + 1ms},
      {"", std::nullopt}, {"5", std::nullopt}, {"1x", std::nullopt}, {"s", std::nullopt},
      {" 5s", std::nullopt}, {"5s ", std::nullopt}, {"-", std::nullopt}, {"1.2.3s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.in), c.want) << c.in;
}

// The code points of s end at bytes 1, 3, 6 and 10. A limit between two of these falls back to the
// lower one: 5 lies inside the three-byte character, so the cut is at 3.
TEST(Text, TruncateNeverSplitsACodePoint) {
  std::string s = "aé日😀";  // 1 + 2 + 3 + 4 bytes
  struct Case {
    size_t n;
    const char* want;
  } cases[] = {{0, ""}, {1, "a"}, {2, "a"}, {3, "aé"}, {5, "aé"}, {6, "aé日"}, {9, "aé日"}, {10, "aé日😀"}, {99, "aé日😀"}};
  for (const auto& c : cases) {
    auto got = TruncateUTF8(s, c.n);
    EXPECT_EQ(got, c.want) << c.n;
    EXPECT_TRUE(ValidUTF8(got));
  }
}

TEST(Text, ValidUTF8AndReplacement) {
  EXPECT_TRUE(ValidUTF8("héllo"));
  EXPECT_FALSE(ValidUTF8("\xff"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));      // overlong
  // Two adjacent bad bytes give one replacement character, not two. The literals are split before
  // "b" because it is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b"), "a\xEF\xBF\xBD" "b");
}

// A default Time is the start of year 1, not the Unix epoch. The nano format drops trailing zeros
// of the fraction, and the whole fraction when it is zero; the plain format leaves it out even
// when it is not.
TEST(Time, RFC3339) {
  EXPECT_EQ(FormatRFC3339Nano(Time()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(1741083072, 345000000)), "2025-03-04T10:11:12.345Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(1741083072, 0)), "2025-03-04T10:11:12Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(1741083072, 1)), "2025-03-04T10:11:12.000000001Z");
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(1741083072, 345000000)), "2025-03-04T10:11:12Z");

  auto t = ParseRFC3339("2025-03-04T11:11:12.345+01:00");
  ASSERT_TRUE(t);
  // 11:11:12 at +01:00 is 10:11:12 UTC, so the offset is subtracted.
  EXPECT_EQ(*t, Time::FromUnix(1741083072, 345000000));
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->IsZero());
  EXPECT_FALSE(ParseRFC3339("2025-03-04 nope"));
  EXPECT_FALSE(ParseRFC3339("2025-02-30T00:00:00Z"));
  EXPECT_LT(Time(), Time::Now());
}

// Each text goes through both readers. Where the strict one accepts a text the lenient one gives
// the same instant, and text that is not a time at all is refused by both. With zone +01, 10:11:12
// is 09:11:12 UTC, hence the 3600 seconds taken off; 12:11:42 less 2:00:30 is again 10:11:12.
TEST(Time, StrictAndLenientReaders) {
  const Time at = Time::FromUnix(1741083072);  // 2025-03-04T10:11:12Z
  struct Case {
    const char* in;
    std::optional<Time> strict, lenient;
  };
  const Case cases[] = {
      {"2025-03-04T10:11:12Z", at, at},
      {"2025-03-04t10:11:12z", at, at},
      {"2025-03-04 10:11:12+00:00", at, at},
      {"2025-03-04T12:11:12+02:00", at, at},
      {"2025-03-04 10:11:12", std::nullopt, at},          // no zone: UTC
      {"2025-03-04 10:11:12.+00", std::nullopt, at},       // empty fraction, hours-only zone
      {"2025-03-04 12:11:12+0200", std::nullopt, at},
      {"2025-03-04 12:11:42+02:00:30", std::nullopt, at},
      {"0001-01-01 00:00:00+05", std::nullopt, Time()},  // the zero time in any zone
      {"0001-01-01T00:00:00+01:00", std::nullopt, Time()},
      {"2025-03-04T10:11:12+01", std::nullopt, Time::FromUnix(1741083072 - 3600)},
      {"2025-03-04T10:11:12Zjunk", std::nullopt, std::nullopt},
      {"2025-03-04X10:11:12Z", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRFC3339(c.in), c.strict) << c.in;
    auto lenient = ParseTimeText(c.in);
    // The lenient reader's result carries the instant in a field, so it is reduced to an optional
    // Time before the comparison.
    EXPECT_EQ(lenient ? std::optional<Time>(lenient->time) : std::nullopt, c.lenient) << c.in;
  }
}

// A signed 64-bit count of nanoseconds reaches about 9223372036 seconds either side of 1970. The
// first and last accepted instants below, at -9214560000 and 9214646399 seconds, lie just inside
// that, on whole-year borders. The zero time of year 1 is accepted separately, as the RFC3339 test
// shows.
TEST(Time, YearsANanosecondTimePointCannotHoldAreRefused) {
  // These used to overflow into some unrelated instant.
  for (const char* in :
       {"9999-12-31T23:59:59Z", "2262-06-01T00:00:00Z", "1677-01-01T00:00:00Z", "0500-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(in)) << in;
    EXPECT_FALSE(ParseTimeText(in)) << in;
  }
  auto first = ParseRFC3339("1678-01-01T00:00:00Z");
  auto last = ParseRFC3339("2261-12-31T23:59:59.999999999Z");
  ASSERT_TRUE(first && last);
  EXPECT_EQ(first->Unix(), -9214560000);
  EXPECT_EQ(last->Unix(), 9214646399);
  EXPECT_EQ(FormatRFC3339Nano(*last), "2261-12-31T23:59:59.999999999Z");
}

TEST(Random, UUIDAndHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    std::string u = NewUUID();
    ASSERT_EQ(u.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 is the version digit and index 19 holds the variant,
    // whose two fixed top bits allow only 8, 9, a or b.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
  // The argument counts bytes, and each byte takes two hex digits.
  std::string h = RandomHex(32);
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (int i = 0; i < 200; i++) EXPECT_LT(RandomBelow(24), 24u);
}

// Cancelling the root runs the linked callbacks down the chain on this thread before Cancel
// returns, so the checks need no wait. Err gives the general kind of end, while Cause gives the
// error passed to Cancel. The detached context keeps its parent pointer, through which the lookup
// still finds "token".
TEST(Context, CancelPropagatesWithCause) {
  auto root = WithCancel(Background());
  auto child = WithCancel(root.ctx);
  Context valued = WithValue(child.ctx, "token", std::string("abc"));
  Context detached = WithoutCancel(valued);
  EXPECT_FALSE(valued.Done());
  root.Cancel(Error("server stopping"));
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(Is(*valued.Err(), ErrCanceled));
  EXPECT_EQ(valued.Cause()->What(), "server stopping");
  EXPECT_FALSE(detached.Done());
  ASSERT_NE(detached.ValueAs<std::string>("token"), nullptr);
  EXPECT_EQ(*detached.ValueAs<std::string>("token"), "abc");
}

TEST(Context, DeadlineEndsWaitsAndCallbacks) {
  auto t = WithTimeout(Background(), 50ms);
  std::atomic<bool> called{false};
  // The handle must stay in a variable, since destroying it would unregister the callback. The
  // flag is atomic because the deadline thread sets it.
  auto reg = t.ctx.OnDone([&] { called = true; });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.ctx.WaitFor(5s));
  // Well under the 5s given to WaitFor, so it was the deadline that ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(Is(*t.ctx.Err(), ErrDeadlineExceeded));
  // Callbacks run on the cancelling thread just after waiters are woken.
  for (int i = 0; i < 1000 && !called; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(called);
  // A child cannot outlive its parent's deadline; a detached view has none.
  auto parent = WithTimeout(Background(), 1h);
  // The child asks for 2h but takes over the parent's time point exactly, so the two can be
  // compared for equality.
  auto c = WithTimeout(parent.ctx, 2h);
  EXPECT_EQ(c.ctx.Deadline(), parent.ctx.Deadline());
  EXPECT_FALSE(WithoutCancel(c.ctx).Deadline());
  // A callback registered after the end runs at once.
  bool late = false;
  auto reg2 = t.ctx.OnDone([&] { late = true; });
  EXPECT_TRUE(late);
}

// Counts threads through Linux's /proc, where each thread of the process has one directory entry.
size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ContextDeathTest, TheDeadlineThreadIsJoinedAtExit) {
  // A fresh process, so that the deadline thread starts here and nothing else runs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells the outcome: 4 when the timeout did not bring the process to exactly two
  // threads, 3 when another thread is still there after exit handling, 0 when the deadline thread
  // is gone. std::exit does not destroy the local context, so its one-hour deadline is still
  // queued when the timer is stopped.
  EXPECT_EXIT(
      {
        // Registered before the timer exists, so it runs after the timer's thread was stopped.
        // A joined thread can still be listed for a moment while the kernel
        // lets it go; one that was not joined waits an hour.
        std::atexit([] {
          // Polls for up to about two seconds, 200 rounds of 10ms.
          for (int i = 0; i < 200 && ThreadsOfThisProcess() != 1; ++i) std::this_thread::sleep_for(10ms);
          _exit(ThreadsOfThisProcess() == 1 ? 0 : 3);
        });
        auto waiting = WithTimeout(Background(), 1h);
        if (ThreadsOfThisProcess() != 2) _exit(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Context, WaitUntilWakesOnCancel) {
  auto c = WithCancel(Background());
  std::mutex mu;
  std::condition_variable cv;
  std::thread th([&] {
    std::this_thread::sleep_for(30ms);
    c.Cancel();
  });
  std::unique_lock<std::mutex> lock(mu);
  auto start = std::chrono::steady_clock::now();
  // The predicate is false throughout, so only the end of the context can finish this wait, and
  // the result is the predicate's value.
  EXPECT_FALSE(WaitUntil(c.ctx, cv, lock, [] { return false; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The wake-up callback on the other thread takes mu, and the wait may return by polling before
  // that callback has run. Joining with the lock held could then deadlock.
  lock.unlock();
  th.join();
  // A context that has already ended answers at once (its wake-up runs
  // while the caller holds the lock).
  lock.lock();
  EXPECT_FALSE(WaitUntil(c.ctx, cv, lock, [] { return false; }));
}

// Where the dynamic loader looks, without loading: this machine's libraries
// are found; a name that nothing carries is named with its package.
TEST(SystemLibrary, FoundWithoutLoadingOrNamedWithItsPackage) {
  // An empty string means the library was found; otherwise the result is the message to show.
  EXPECT_EQ(FindSystemLibrary({"libc.so.6", "libc6"}), "");
  EXPECT_EQ(FindSystemLibrary({"libmurvo-nowhere.so.9", "libmurvo-nowhere9"}),
            "libmurvo-nowhere.so.9 (package libmurvo-nowhere9) could not be found");
  std::string why;
  EXPECT_EQ(OpenSystemLibrary({"libmurvo-nowhere.so.9", "libmurvo-nowhere9"}, why), nullptr);
  // Only the start is compared, because the rest of the message depends on the loader.
  EXPECT_TRUE(why.starts_with("libmurvo-nowhere.so.9 (package libmurvo-nowhere9) could not be loaded: ")) << why;
  void* libc = OpenSystemLibrary({"libc.so.6", "libc6"}, why);
  ASSERT_NE(libc, nullptr) << why;
  EXPECT_NE(SystemFunction(libc, {"libc.so.6", "libc6"}, "malloc", why), nullptr);
  EXPECT_EQ(SystemFunction(libc, {"libc.so.6", "libc6"}, "murvo_no_such_function", why), nullptr);
  // The failed lookup writes its message to why, replacing the text left there by the earlier
  // failure.
  EXPECT_EQ(why, "libc.so.6 (package libc6) has no murvo_no_such_function; it is older than this program needs");
}
