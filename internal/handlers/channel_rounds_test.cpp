/*
 * Exercises mentionedIn and isPass, the two text readers that steer a round, with no database or
 * model involved.
 */
#include <gtest/gtest.h>

#include "internal/handlers/channels.hpp"

namespace murvo::handlers {
namespace {

// Each id is built from the name as written, so members whose names differ only in case can still
// be told apart.
std::vector<domain::Agent> members(std::initializer_list<const char*> names) {
  std::vector<domain::Agent> out;
  for (const char* n : names) out.push_back(domain::Agent{.ID = std::string("id-") + n, .Name = n});
  return out;
}

std::vector<std::string> names(const std::vector<domain::Agent>& agents) {
  std::vector<std::string> out;
  for (const auto& a : agents) out.push_back(a.Name);
  return out;
}

TEST(Mentions, FollowTheGrammar) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"@bob first, then @Alice", {"Bob", "Alice"}},
      {"@Ann Lee and @Ann", {"Ann Lee", "Ann"}},
      {"@Ann Lee only", {"Ann Lee"}},
      {"@Annie is not Ann", {}},
      {"@José, what do you think?", {"José"}},
      {"@josé.", {"José"}},
      {"@Joséph is another", {}},
      {"@Bob @Bob twice", {"Bob"}},
      {"@Bob_x is not Bob", {}},
      {"nobody here, bob@", {}},
      {"@Alice", {"Alice"}},
  };
  // Ann stands before Ann Lee here, so the longer name wins by its length and not by its place in
  // the list.
  auto all = members({"Alice", "Bob", "Ann", "Ann Lee", "José"});
  for (const auto& c : cases) EXPECT_EQ(names(mentionedIn(c.text, all)), c.want) << c.text;
}

TEST(Mentions, SameNameYieldsTheFirstMember) {
  // Both names match "@KIT" at the same length; the stable sort keeps the first, and its claim on
  // the at-sign shuts out the second.
  auto twins = members({"Kit", "kit"});
  auto got = mentionedIn("hi @KIT", twins);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "id-Kit");
}

TEST(Pass, ReadsMarksAroundPass) {
  // Blank replies count as passes too, while any other word beside PASS makes it a real reply.
  for (const char* yes : {"PASS", "pass.", "*Pass*", "`PASS`", "  ", "", "**pass!**"}) EXPECT_TRUE(isPass(yes)) << yes;
  for (const char* no : {"PASS on this one", "passing", "I pass", "ok"}) EXPECT_FALSE(isPass(no)) << no;
}

}  // namespace
}  // namespace murvo::handlers
