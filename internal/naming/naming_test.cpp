/*
 * Tests the word lists, the stored handles and the behaviour under contention. The database tests
 * share a fixture that migrates the friendly_names table and skip when no database is at hand.
 * Script replaces the random draw with a fixed sequence, so collisions and the number of draws can
 * be predicted exactly.
 */
#include "internal/naming/naming.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/random.hpp"
#include "pkg/orm/testdb/testdb.hpp"

namespace murvo::naming {
namespace {

class AllocatorTest : public orm::testdb::DBTest {
 protected:
  // Without a database, setup stops here and each test skips itself on the same condition.
  void SetUp() override {
    DBTest::SetUp();
    if (!db) return;
    auto m = db->Migrate(ctx, {&FriendlyName::Schema()});
    ASSERT_TRUE(m) << m.error().What();
  }
  // A failed count gives -1, which no expected row count equals.
  int64_t Rows() { return db->Count<FriendlyName>(ctx).value_or(-1); }
};

// Draws the given handles in turn, counting the draws.
struct Script {
  std::vector<std::string> handles;
  // Shared with the functions made by Func, so a test still sees and resets the count after
  // std::function has copied the lambda.
  std::shared_ptr<std::atomic<int>> draws = std::make_shared<std::atomic<int>>(0);
  DrawFunc Func() const {
    // The index wraps round: with three handles, the fourth draw is 3 % 3 = 0, the first handle
    // again.
    return [h = handles, d = draws]() -> base::Result<std::string> { return h[(*d)++ % h.size()]; };
  }
};

TEST(Candidate, ThreeWordsFromTheListsInOrder) {
  std::set<std::string> descriptors, natures, places;
  for (int i = 0; i < 3000; i++) {
    auto c = Candidate();
    ASSERT_TRUE(c);
    // The longest words give 8 + 1 + 7 + 1 + 7 = 24 characters, as in cheerful-sparrow-orchard. A
    // longer word in any list breaks this bound.
    ASSERT_LE(c->size(), 24u) << *c;
    // If there is no hyphen at all, a is npos and a + 1 wraps to 0, so the second search also
    // fails and the check on b covers both cases.
    auto a = c->find('-'), b = c->find('-', a + 1);
    ASSERT_NE(b, std::string::npos) << *c;
    ASSERT_EQ(c->find('-', b + 1), std::string::npos) << *c;
    std::string d = c->substr(0, a), n = c->substr(a + 1, b - a - 1), p = c->substr(b + 1);
    ASSERT_NE(std::find(Descriptors().begin(), Descriptors().end(), d), Descriptors().end()) << *c;
    ASSERT_NE(std::find(Natures().begin(), Natures().end(), n), Natures().end()) << *c;
    ASSERT_NE(std::find(Places().begin(), Places().end(), p), Places().end()) << *c;
    descriptors.insert(d);
    natures.insert(n);
    places.insert(p);
  }
  // Every word of every list is reachable (missing one in 3000 draws is
  // less likely than one in 10^38).
  EXPECT_EQ(descriptors.size(), 32u);
  EXPECT_EQ(natures.size(), 32u);
  EXPECT_EQ(places.size(), 32u);
  // These pin words at fixed positions, so reordering a list shows up here.
  EXPECT_EQ(Descriptors().front(), "amber");
  EXPECT_EQ(Natures().back(), "unicorn");
  EXPECT_EQ(Places()[24], "pegasus");
}

TEST_P(AllocatorTest, SameResourceKeepsItsHandle) {
  if (!db) GTEST_SKIP();
  auto alloc = NewAllocator(db);
  auto first = alloc.Allocate(ctx, "org-1", "computer", "c-1");
  ASSERT_TRUE(first) << first.error().What();
  auto second = alloc.Allocate(ctx, "org-1", "computer", "c-1");
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(Rows(), 1);
  // The fallback "?" tells a failed lookup apart from a successful one that found nothing, which
  // gives "".
  EXPECT_EQ(alloc.Lookup(ctx, "org-1", "computer", "c-1").value_or("?"), *first);
  EXPECT_EQ(alloc.Lookup(ctx, "org-1", "computer", "c-2").value_or("?"), "");

  auto row = db->Get<FriendlyName>(ctx, {"org-1", "computer", "c-1"});
  ASSERT_TRUE(row && *row);
  // Allocate sets the version but neither time, so a non-zero CreatedAt must come from the storing
  // side.
  EXPECT_EQ((*row)->VocabularyVersion, 1);
  EXPECT_FALSE((*row)->ReleasedAt.has_value());
  EXPECT_FALSE((*row)->CreatedAt.IsZero());
}

TEST_P(AllocatorTest, KindsAndOrganisationsAreIndependent) {
  if (!db) GTEST_SKIP();
  Script s{{"calm-otter-harbor", "calm-otter-harbor", "kind-fern-cove"}};
  Allocator alloc(db, s.Func());
  EXPECT_EQ(alloc.Allocate(ctx, "org-1", "computer", "x").value_or("?"), "calm-otter-harbor");
  // Same id, other kind: its own row; the first draw is taken in org-1, so it draws again.
  EXPECT_EQ(alloc.Allocate(ctx, "org-1", "drive", "x").value_or("?"), "kind-fern-cove");
  // Another organisation may use a handle that org-1 uses.
  EXPECT_EQ(alloc.Allocate(ctx, "org-2", "computer", "x").value_or("?"), "calm-otter-harbor");
  // Draw 1 goes to the computer in org-1, draw 2 collides there, draw 3 goes to the drive, and
  // draw 4 wraps to the first handle for org-2.
  EXPECT_EQ(*s.draws, 4);
  EXPECT_EQ(Rows(), 3);
}

TEST_P(AllocatorTest, CollidingDrawsExhaustAfterTwentyFourInserts) {
  if (!db) GTEST_SKIP();
  Script taken{{"calm-otter-harbor"}};
  Allocator alloc(db, taken.Func());
  ASSERT_EQ(alloc.Allocate(ctx, "org-1", "computer", "c-1").value_or("?"), "calm-otter-harbor");
  *taken.draws = 0;
  // The only handle in the script is held by c-1, so each insert for c-2 is ignored and each
  // lookup after it finds nothing, until the attempts run out.
  auto r = alloc.Allocate(ctx, "org-1", "computer", "c-2");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrExhausted));
  EXPECT_EQ(r.error().What(), "could not allocate a readable name; try again");
  EXPECT_EQ(*taken.draws, 24);
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(alloc.Lookup(ctx, "org-1", "computer", "c-2").value_or("?"), "");
}

TEST_P(AllocatorTest, RequiredArgumentsAndFailures) {
  if (!db) GTEST_SKIP();
  Script s{{"calm-otter-harbor"}};
  Allocator alloc(db, s.Func());
  for (auto [org, kind, id] : {std::tuple{"", "computer", "c"}, {"o", "", "c"}, {"o", "computer", ""}}) {
    auto r = alloc.Allocate(ctx, org, kind, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "naming: org, kind and resource are required");
  }
  // The argument check comes before the first draw, so three refused calls leave the counter at
  // zero.
  EXPECT_EQ(*s.draws, 0);
  EXPECT_EQ(Rows(), 0);

  const base::Error drawFailed("random source unavailable");
  // The draw's own error must come back unchanged, with nothing inserted.
  Allocator broken(db, [&]() -> base::Result<std::string> { return base::Fail(drawFailed); });
  auto r = broken.Allocate(ctx, "o", "computer", "c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "random source unavailable");
  EXPECT_EQ(Rows(), 0);

  // Without the table, the lookup's failure is passed over and the insert's is returned.
  ASSERT_TRUE(db->Exec(ctx, "DROP TABLE friendly_names"));
  auto noTable = alloc.Allocate(ctx, "o", "computer", "c");
  ASSERT_FALSE(noTable);
  // One draw shows that Allocate went past the failed lookup and stopped at the first failed
  // insert instead of using up its attempts.
  EXPECT_EQ(*s.draws, 1);
  EXPECT_FALSE(alloc.Lookup(ctx, "o", "computer", "c").has_value());
}

TEST_P(AllocatorTest, ConcurrentAllocations) {
  if (!db) GTEST_SKIP();
  // Many callers for one resource end with one stored handle that all return.
  {
    auto alloc = NewAllocator(db);
    std::mutex mu;
    std::set<std::string> got;
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; i++) {
      threads.emplace_back([&] {
        auto h = alloc.Allocate(ctx, "org-1", "computer", "shared");
        // Taken after Allocate returns, so the lock guards the result set without putting the
        // allocations in sequence.
        std::lock_guard g(mu);
        got.insert(h ? *h : "error: " + h.error().What());
      });
    }
    // Destroying the jthreads joins them, so got is complete and can be read without the lock.
    threads.clear();
    EXPECT_EQ(got.size(), 1u) << *got.begin();
    EXPECT_EQ(db->Count<FriendlyName>(ctx, "WHERE resource_id = ?", {"shared"}).value_or(-1), 1);
  }
  // Different resources drawing from a small pool end with distinct handles.
  {
    std::vector<std::string> pool = {"amber-otter-harbor", "bright-otter-harbor", "calm-otter-harbor",
                                     "clever-otter-harbor", "cosy-otter-harbor", "crisp-otter-harbor"};
    // Six handles serve four resources, so at most three are held by others and a draw succeeds at
    // least half the time. Running out would take 24 misses in a row, at most 1 in 2^24, about 17
    // million.
    Allocator alloc(db, [&]() -> base::Result<std::string> { return pool[base::RandomBelow(pool.size())]; });
    std::mutex mu;
    std::vector<std::string> got;
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; i++) {
      threads.emplace_back([&, i] {
        auto h = alloc.Allocate(ctx, "org-2", "computer", "c-" + std::to_string(i));
        std::lock_guard g(mu);
        got.push_back(h ? *h : "error: " + h.error().What());
      });
    }
    threads.clear();
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 4u);
    for (const auto& h : got) EXPECT_FALSE(h.starts_with("error")) << h;
  }
}

// gtest runs TEST_P bodies only once their suite is instantiated with parameters.
MURVO_DB_TEST_SUITE(AllocatorTest);

}  // namespace
}  // namespace murvo::naming
