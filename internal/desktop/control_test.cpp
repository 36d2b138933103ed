/*
 * Checks the takeover registry's rules: who may hold a desktop, what ends a hold, which
 * notifications go out and when an agent's wait returns. Most tests record notifications in a
 * fixture, and waits that have to block run on a second thread through std::async. Real sleeps let
 * a waiter reach its wait, while replaced clocks make hold times and the wait limit predictable.
 */
#include "internal/desktop/control.hpp"
#include "pkg/base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

namespace murvo::desktop {
namespace {

using namespace std::chrono_literals;

struct Published {
  std::string key;
  bool held;
};

// The callback captures this and locks mu, so reg is declared last: it is built after mu and
// events and destroyed before them. Events copies under the lock, so a test can read the result
// without holding it.
struct Fixture {
  std::mutex mu;
  std::vector<Published> events;
  RegistryPtr reg = NewRegistry([this](const Control& c, bool held) {
    std::lock_guard g(mu);
    events.push_back({c.Key, held});
  });
  std::vector<Published> Events() {
    std::lock_guard g(mu);
    return events;
  }
};

// Since stays unset because Acquire fills it in. The run id follows from the key: c1 gives r-c1,
// which the payload test relies on.
Control Hold(std::string key, std::string user, std::string org = "o1") {
  return Control{.Key = key, .OrgID = org, .RunID = "r-" + key, .AgentID = "a1", .ComputerID = key, .UserID = user};
}

TEST(Registry, AcquireSameHolderOtherPersonAndRelease) {
  Fixture f;
  auto first = f.reg->Acquire(Hold("c1", "u1"));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->InForce.Since.IsZero());
  f.reg->RecordEvent("c1", "u1", {.kind = "click", .x = 3, .y = 4, .button = 1});
  // u2 does not hold c1, so this event must be dropped; the release below then returns one event,
  // u1's click.
  f.reg->RecordEvent("c1", "u2", {.kind = "type", .text = "not recorded"});

  auto again = f.reg->Acquire(Hold("c1", "u1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->InForce.Since, first->InForce.Since);
  EXPECT_FALSE(again->Superseded);

  auto other = f.reg->Acquire(Hold("c1", "u2"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrHeldByOther));
  EXPECT_FALSE(f.reg->CanInput("c1", "u2"));
  EXPECT_TRUE(f.reg->CanInput("c1", "u1"));
  EXPECT_FALSE(f.reg->CanInput("c1", ""));

  // A desktop held by someone else and one that nobody holds give the same error, and neither
  // attempt disturbs u1's hold.
  for (auto [key, user] : std::vector<std::pair<std::string, std::string>>{{"c1", "u2"}, {"c9", "u1"}}) {
    auto r = f.reg->Release(key, user);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrNotHolder));
  }
  auto rel = f.reg->Release("c1", "u1");
  ASSERT_TRUE(rel);
  ASSERT_EQ(rel->Events.size(), 1u);
  EXPECT_EQ(rel->Events[0].kind, "click");
  EXPECT_EQ(rel->Events[0].x, 3);
  EXPECT_FALSE(f.reg->Holder("c1"));

  auto ev = f.Events();
  ASSERT_EQ(ev.size(), 2u);  // one start, one end; the repeated acquire published nothing
  EXPECT_TRUE(ev[0].held);
  EXPECT_FALSE(ev[1].held);
}

TEST(Registry, SupersessionWakesWaitersOfTheOldDesktop) {
  Fixture f;
  ASSERT_TRUE(f.reg->Acquire(Hold("A", "u1")));
  f.reg->RecordEvent("A", "u1", {.kind = "key", .keys = "ctrl+c"});
  auto waiter = std::async(std::launch::async, [&] { return f.reg->WaitForAgent(base::Background(), "A", 0ns); });
  std::this_thread::sleep_for(50ms);
  // Still blocked after 50 ms: a max_wait of 0 sets no time limit, so the hold or the context has
  // to end first.
  ASSERT_EQ(waiter.wait_for(0s), std::future_status::timeout);

  // A person holds one desktop at a time, so taking B ends the hold of A and hands back its
  // recorded key event in Superseded.
  auto b = f.reg->Acquire(Hold("B", "u1"));
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Superseded);
  EXPECT_EQ(b->Superseded->Ctl.Key, "A");
  EXPECT_EQ(b->Superseded->Events.size(), 1u);

  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  auto st = waiter.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrScreenChanged));

  auto ev = f.Events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].key, "A");
  EXPECT_FALSE(ev[1].held);  // A's end is published before B's start
  EXPECT_EQ(ev[2].key, "B");
  EXPECT_TRUE(ev[2].held);
  EXPECT_EQ(f.reg->Holder("B")->UserID, "u1");
}

TEST(Registry, StaleMarksAndForget) {
  Fixture f;
  EXPECT_TRUE(f.reg->WaitForAgent(base::Background(), "never", 0ns));

  ASSERT_TRUE(f.reg->Acquire(Hold("c1", "u1")));
  ASSERT_TRUE(f.reg->Release("c1", "u1"));
  // Asked twice because reporting the change must not clear the stale mark; that takes Seen.
  for (int i = 0; i < 2; ++i) {
    auto st = f.reg->WaitForAgent(base::Background(), "c1", 1s);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrScreenChanged));
  }
  f.reg->Seen("c1");
  EXPECT_TRUE(f.reg->WaitForAgent(base::Background(), "c1", 1s));

  ASSERT_TRUE(f.reg->Acquire(Hold("c2", "u1")));
  auto gone = f.reg->Forget("c2");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(f.reg->WaitForAgent(base::Background(), "c2", 1s));  // no stale mark after Forget
  EXPECT_FALSE(f.reg->Forget("c2"));
  auto ev = f.Events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().key, "c2");
  EXPECT_FALSE(ev.back().held);
}

TEST(Registry, WaitLimitAndReacquireWithinTheSameLimit) {
  // The person hands the desktop back and takes it again at once. A waiter
  // that gets the lock between the two calls rightly sees the desktop handed
  // back; that case is tried again, since what is under test is the waiter
  // that wakes, finds the desktop held again and keeps waiting under the
  // limit it started with.
  for (int attempt = 0;; attempt++) {
    ASSERT_LT(attempt, 20) << "the waiter always saw the hand-back before the desktop was taken again";
    Fixture f;
    std::atomic<int64_t> offset_ms{0};
    std::atomic<int> clock_reads{0};
    auto base_time = std::chrono::steady_clock::now();
    f.reg->SetClocks(nullptr, [&] {
      clock_reads++;
      return base_time + std::chrono::milliseconds(offset_ms.load());
    });

    ASSERT_TRUE(f.reg->Acquire(Hold("c1", "u1")));
    auto waiter = std::async(std::launch::async, [&] { return f.reg->WaitForAgent(base::Background(), "c1", 30min); });
    // The waiter reads the clock once for its limit and again once it waits on
    // the hold; only then is the hand-back below seen by it.
    for (int i = 0; i < 500 && clock_reads.load() < 2; i++) std::this_thread::sleep_for(10ms);
    ASSERT_GE(clock_reads.load(), 2);
    ASSERT_TRUE(f.reg->Release("c1", "u1"));
    ASSERT_TRUE(f.reg->Acquire(Hold("c1", "u1")));
    // Ten minutes is well inside the 30 minute limit, so a waiter that found the desktop taken
    // again must still be waiting after the pause.
    offset_ms = 10 * 60 * 1000;
    std::this_thread::sleep_for(300ms);
    if (waiter.wait_for(0s) == std::future_status::ready) {
      auto early = waiter.get();
      EXPECT_TRUE(early || base::Is(early.error(), ErrScreenChanged)) << early.error().What();
      f.reg->Release("c1", "u1");
      continue;
    }
    // 31 minutes is past the limit counted from the start of the wait; a limit restarted at the 10
    // minute mark would run to 40 and fail here. Changing offset_ms signals nothing, so the waiter
    // has to read the clock again by itself.
    offset_ms = 31 * 60 * 1000;
    ASSERT_EQ(waiter.wait_for(3s), std::future_status::ready);
    auto st = waiter.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "waited 30m0s: " + ErrHumanControl.What());
    EXPECT_TRUE(base::Is(st.error(), ErrHumanControl));
    return;
  }
}

TEST(Registry, WaitEndsWithTheContext) {
  Fixture f;
  ASSERT_TRUE(f.reg->Acquire(Hold("c1", "u1")));
  auto pair = base::WithCancel(base::Background());
  auto waiter = std::async(std::launch::async, [&] { return f.reg->WaitForAgent(pair.ctx, "c1", 0ns); });
  std::this_thread::sleep_for(50ms);
  pair.Cancel();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  auto st = waiter.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
}

TEST(Registry, ListByOrganisationEarliestFirst) {
  Fixture f;
  int64_t t = 1000;
  // The clock runs backwards from 1000, so the hold acquired last has the smallest Since. The
  // expected order, c3 before c1, then differs from both acquisition order and key order.
  f.reg->SetClocks([&] { return base::Time::FromUnix(t--); }, nullptr);
  ASSERT_TRUE(f.reg->Acquire(Hold("c1", "u1", "o1")));  // latest
  ASSERT_TRUE(f.reg->Acquire(Hold("c2", "u2", "o2")));
  ASSERT_TRUE(f.reg->Acquire(Hold("c3", "u3", "o1")));  // earliest
  auto l = f.reg->List("o1");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].Key, "c3");
  EXPECT_EQ(l[1].Key, "c1");
}

TEST(Registry, NotifyMayCallBackIntoTheRegistry) {
  RegistryPtr reg;
  std::vector<bool> seen;
  // Holder locks the registry's mutex, which is not recursive, so notifying under that lock would
  // hang here. An entry is true when the registry already shows the new state: a holder at the
  // start, none at the end.
  reg = NewRegistry([&](const Control& c, bool held) { seen.push_back(reg->Holder(c.Key).has_value() == held); });
  ASSERT_TRUE(reg->Acquire(Hold("c1", "u1")));
  ASSERT_TRUE(reg->Release("c1", "u1"));
  EXPECT_EQ(seen, (std::vector<bool>{true, true}));
  auto p = TakeoverPayload(Hold("c1", "u1"), true);
  // nlohmann::json keeps object keys sorted, so the dump is alphabetical whatever order the
  // payload is built in.
  EXPECT_EQ(p.dump(), R"({"agent_id":"a1","computer_id":"c1","held":true,"run_id":"r-c1","user_id":"u1"})");
}

}  // namespace
}  // namespace murvo::desktop

namespace murvo::desktop {
namespace {

TEST(Registry, ReleaseIfSinceEndsOnlyThatHold) {
  Fixture f;
  int64_t t = 100;
  // Each reading is one second later, starting at 100, so the two holds of c1 cannot share a
  // Since.
  f.reg->SetClocks([&] { return base::Time::FromUnix(t++); }, [] { return std::chrono::steady_clock::now(); });
  auto first = f.reg->Acquire(Hold("c1", "u1"));
  ASSERT_TRUE(first);
  base::Time armedFor = first->InForce.Since;
  ASSERT_TRUE(f.reg->Release("c1", "u1"));
  ASSERT_TRUE(f.reg->Acquire(Hold("c1", "u1")));
  // Key and user match the hold in force, but armedFor belongs to the first hold, so the second
  // must survive.
  auto stale = f.reg->ReleaseIfSince("c1", "u1", armedFor);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), ErrNotHolder));
  EXPECT_TRUE(f.reg->Holder("c1").has_value());
  auto now = f.reg->Holder("c1")->Since;
  EXPECT_FALSE(f.reg->ReleaseIfSince("c1", "u2", now));
  EXPECT_TRUE(f.reg->ReleaseIfSince("c1", "u1", now));
  EXPECT_FALSE(f.reg->Holder("c1").has_value());
}

}  // namespace
}  // namespace murvo::desktop
