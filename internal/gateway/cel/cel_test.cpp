#include <gtest/gtest.h>

#include "internal/gateway/cel/program.hpp"

namespace murvo::gateway::cel {
namespace {

TEST(Cel, Smoke) {
  Declarations d;
  auto p = Compile("1 + 2 == 3", d);
  ASSERT_TRUE(p) << p.error().What();
  EXPECT_EQ(DebugString((*p)->Eval({})), "true");
}

}  // namespace
}  // namespace murvo::gateway::cel
