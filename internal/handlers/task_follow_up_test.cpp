/*
 * Checks the two text helpers of a task's follow-up at their edges: the dash for zero and below,
 * the thousands commas, and cuts near 600 bytes.
 */
#include "internal/handlers/task_follow_up.hpp"

#include <gtest/gtest.h>

namespace murvo::handlers {
namespace {

TEST(FollowUpText, FormatTok) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "—"}, {-5, "—"}, {7, "7"}, {999, "999"}, {1000, "1,000"}, {800000, "800,000"}, {1200000, "1,200,000"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(formatTok(n), want) << n;
}

std::string xs(size_t n, std::string_view tail = "") {
  std::string s(n, 'x');
  s.append(tail);
  return s;
}

TEST(FollowUpText, TruncateKeepsWholeCharacters) {
  EXPECT_EQ(truncate("  short  ", 600), "short");
  EXPECT_EQ(truncate(xs(600), 600), xs(600));
  EXPECT_EQ(truncate(xs(700), 600), xs(600, "…"));
  EXPECT_EQ(truncate(xs(599, "   tail"), 600), xs(599, "…"));
  // One byte and 350 two-byte letters: byte 600 would split the 300th é, so 299 stay, 599 bytes in
  // all.
  std::string wide = "a";
  for (int i = 0; i < 350; i++) wide += "é";
  std::string want = "a";
  for (int i = 0; i < 299; i++) want += "é";
  want.append("…");
  EXPECT_EQ(truncate(wide, 600), want);
}

}  // namespace
}  // namespace murvo::handlers
