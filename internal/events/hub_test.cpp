#include "internal/events/hub.hpp"
#include "pkg/base/result.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

namespace murvo::events {
namespace {

using namespace std::chrono_literals;

// A subscriber that keeps what it is sent. It can be made to refuse (a
// closed socket), or to stall: then it queues up to a limit, as a socket
// whose peer stopped reading does, and refuses past it.
class FakeConn : public Conn {
 public:
  bool Send(const std::shared_ptr<const std::string>& text) override {
    std::unique_lock lock(mu_);
    if (fail_) return false;
    if (hang_) {
      if (held_.size() >= holdLimit_) return false;
      held_.push_back(*text);
      return true;
    }
    got_.push_back(*text);
    cv_.notify_all();
    return true;
  }
  void Close() override {
    std::lock_guard g(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void SetFail() {
    std::lock_guard g(mu_);
    fail_ = true;
  }
  void SetHang(bool h, size_t limit = 16) {
    std::lock_guard g(mu_);
    hang_ = h;
    holdLimit_ = limit;
    cv_.notify_all();
  }
  // Waits until n messages arrived (or 5 s passed) and returns what arrived.
  std::vector<nlohmann::json> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return got_.size() >= n; });
    std::vector<nlohmann::json> out;
    for (auto& s : got_) out.push_back(nlohmann::json::parse(s));
    return out;
  }
  bool WaitClosed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return closed_; });
  }
  size_t Count() {
    std::lock_guard g(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_, held_;
  size_t holdLimit_ = 16;
  bool fail_ = false, hang_ = false, closed_ = false;
};

struct Thing {
  std::string name;
  int n = 0;
};
void to_json(nlohmann::json& j, const Thing& t) { j = {{"name", t.name}, {"n", t.n}}; }

struct Unserialisable {};
void to_json(nlohmann::json&, const Unserialisable&) { throw std::runtime_error("cannot"); }

class MemoryStore : public Store {
 public:
  base::Result<std::vector<Event>> Recent(const std::string& org, base::Time before, int limit) override {
    if (fail) return base::Fail(base::Error("database is gone"));
    asked.push_back({org, before, limit});
    return std::vector<Event>{};
  }
  void Save(const Event& e) override { saved.push_back(e); }
  struct Ask {
    std::string org;
    base::Time before;
    int limit;
  };
  std::vector<Ask> asked;
  std::vector<Event> saved;
  bool fail = false;
};

TEST(Hub, KeepsTheNewestFiftyOldestFirst) {
  Hub hub(nullptr);
  for (int i = 0; i < 60; ++i) hub.Publish("org-a", "n", {{"i", i}});
  hub.Publish("org-b", "n", {{"i", 100}});
  auto recent = hub.Recent("org-a");
  ASSERT_EQ(recent.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(nlohmann::json::parse(recent[i].Payload)["i"], i + 10);
  EXPECT_EQ(hub.Recent("org-b").size(), 1u);
  EXPECT_TRUE(hub.Recent("").empty());
  EXPECT_TRUE(hub.Recent("org-none").empty());

  // History without a store: the newest `limit` before the time, oldest first.
  auto cut = recent[40].TS;
  auto hist = hub.History("org-a", cut, 10).value();
  ASSERT_EQ(hist.size(), 10u);
  EXPECT_EQ(nlohmann::json::parse(hist.front().Payload)["i"], 40);
  EXPECT_EQ(nlohmann::json::parse(hist.back().Payload)["i"], 49);
  EXPECT_EQ(hub.History("org-a", base::Time(), 500).value().size(), 50u);
}

TEST(Hub, StampsEventsAndSerialisesPayloads) {
  Hub hub(nullptr);
  auto conn = std::make_shared<FakeConn>();
  hub.AddConnection("org-a", conn);
  hub.Publish("org-a", "run.status", {{"run_id", "r1"}, {"status", "running"}});
  hub.Publish("org-a", "thing", Thing{"x", 3});
  hub.Publish("org-a", "empty");
  nlohmann::ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = 2;
  hub.Publish("org-a", "ordered", ordered);
  hub.Publish("org-a", "bad", Unserialisable{});    // dropped
  hub.PublishRaw("org-a", "raw", "{\"kept\": [1, 2]}");
  hub.PublishRaw("org-a", "raw", "{not json");     // dropped
  hub.Publish("", "no.org", {{"x", 1}});            // dropped
  hub.Broadcast("org-a", "hello");

  auto got = conn->WaitFor(6);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0]["type"], "run.status");
  EXPECT_EQ(got[0]["org_id"], "org-a");
  EXPECT_EQ(got[0]["payload"], (nlohmann::json{{"run_id", "r1"}, {"status", "running"}}));
  EXPECT_EQ(got[0]["id"].get<std::string>().size(), 36u);
  auto ts = got[0]["ts"].get<std::string>();
  EXPECT_TRUE(ts.ends_with("Z")) << ts;
  EXPECT_TRUE(base::ParseRFC3339(ts));
  EXPECT_EQ(got[1]["payload"], (nlohmann::json{{"name", "x"}, {"n", 3}}));
  EXPECT_TRUE(got[2].contains("payload"));
  EXPECT_TRUE(got[2]["payload"].is_null());
  EXPECT_EQ(hub.Recent("org-a")[3].Payload, "{\"z\":1,\"a\":2}");
  EXPECT_EQ(got[4]["payload"]["kept"][1], 2);
  EXPECT_EQ(got[5]["type"], "legacy");
  EXPECT_EQ(got[5]["payload"], "hello");
  EXPECT_NE(got[0]["id"], got[1]["id"]);
  EXPECT_EQ(hub.Recent("org-a").size(), 6u);
}

TEST(Hub, EachOrganisationSeesOnlyItsOwnEventsInOrder) {
  Hub hub(nullptr);
  auto a1 = std::make_shared<FakeConn>(), a2 = std::make_shared<FakeConn>(), b = std::make_shared<FakeConn>();
  hub.AddConnection("org-a", a1);
  hub.AddConnection("org-a", a2);
  hub.AddConnection("org-b", b);
  hub.AddConnection("org-b", b);  // again: a fresh slot, not a second copy
  EXPECT_EQ(hub.Subscribers("org-b"), 1u);
  for (int i = 0; i < 100; ++i) {
    hub.Publish("org-a", "a", {{"i", i}});
    if (i % 2 == 0) hub.Publish("org-b", "b", {{"i", i}});
  }
  for (auto& c : {a1, a2}) {
    auto got = c->WaitFor(100);
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(got[i]["org_id"], "org-a");
      EXPECT_EQ(got[i]["payload"]["i"], i);
    }
  }
  auto got = b->WaitFor(50);
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i]["payload"]["i"], 2 * i);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b->Count(), 50u);
}

// A subscriber whose Send does not return until it is let go, as the
// fan-out's hand-off to thousands of queues holds a thread for a while.
class BlockingConn : public Conn {
 public:
  bool Send(const std::shared_ptr<const std::string>&) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return true;
  }
  void Close() override {}
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

TEST(Hub, AnOrganisationsDeliveryDoesNotWaitForAnothers) {
  // Only a lone subscriber is written to by the publisher: org-a's two go
  // through the fan-out, whose thread the busy one holds.
  Hub hub(nullptr, {.InPlaceLimit = 1});
  auto busy = std::make_shared<BlockingConn>();
  auto after = std::make_shared<FakeConn>(), other = std::make_shared<FakeConn>();
  hub.AddConnection("org-a", busy);
  hub.AddConnection("org-a", after);
  hub.AddConnection("org-b", other);
  struct LetGo {
    BlockingConn* c;
    ~LetGo() { c->Release(); }  // a failed check must not leave the hub's thread held
  } letGo{busy.get()};
  for (int i = 0; i < 3; ++i) hub.Publish("org-a", "a", {{"i", i}});
  ASSERT_TRUE(busy->WaitEntered());
  // org-a's first delivery is held; org-b's event still arrives, and
  // org-a's own later events wait their turn behind the held one.
  hub.Publish("org-b", "b", {{"i", 0}});
  EXPECT_EQ(other->WaitFor(1).size(), 1u);
  EXPECT_EQ(after->Count(), 0u);
  busy->Release();
  auto got = after->WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i]["payload"]["i"], i);
}

TEST(Hub, BrokenSubscriberIsRemovedAndOthersStillReceive) {
  Hub hub(nullptr);
  auto good = std::make_shared<FakeConn>(), broken = std::make_shared<FakeConn>();
  broken->SetFail();
  hub.AddConnection("org-a", good);
  hub.AddConnection("org-a", broken);
  hub.Publish("org-a", "x", {{"i", 1}});
  EXPECT_TRUE(broken->WaitClosed());
  EXPECT_EQ(good->WaitFor(1).size(), 1u);
  for (int i = 0; i < 500 && hub.Subscribers("org-a") != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(hub.Subscribers("org-a"), 1u);
  hub.Publish("org-a", "x", {{"i", 2}});
  EXPECT_EQ(good->WaitFor(2).size(), 2u);

  hub.RemoveConnection("org-a", good);
  hub.RemoveConnection("org-a", good);  // harmless
  hub.RemoveConnection("org-z", good);
  EXPECT_EQ(hub.Subscribers("org-a"), 0u);
  hub.Publish("org-a", "x", {{"i", 3}});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(good->Count(), 2u);
}

TEST(Hub, StalledSubscriberDelaysNobody) {
  // One subscriber stops reading: its queue fills. The publisher and the
  // other subscriber go on; the stalled one is dropped once it refuses.
  Hub hub(nullptr);
  auto stalled = std::make_shared<FakeConn>(), live = std::make_shared<FakeConn>();
  stalled->SetHang(true, 16);
  hub.AddConnection("org-a", stalled);
  hub.AddConnection("org-a", live);
  std::chrono::steady_clock::duration took{};
  for (int i = 0; i < 200; ++i) {
    auto start = std::chrono::steady_clock::now();
    hub.Publish("org-a", "x", {{"i", i}});
    took += std::chrono::steady_clock::now() - start;
  }
  EXPECT_LT(took, 1s);
  auto got = live->WaitFor(200);
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i]["payload"]["i"], i);
  EXPECT_TRUE(stalled->WaitClosed());
  EXPECT_EQ(hub.Subscribers("org-a"), 1u);
}

// A subscriber whose every Send waits until it is let go: the fan-out
// thread that writes to it is held there.
class GateConn : public Conn {
 public:
  bool Send(const std::shared_ptr<const std::string>&) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    return true;
  }
  void Close() override {
    std::lock_guard g(mu_);
    closed_ = true;
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Closed() {
    std::lock_guard g(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false, closed_ = false;
};

TEST(Hub, AnOrganisationFarBehindLosesItsWaitingDeliveriesAndSubscribers) {
  // The one fan-out thread is held by a subscriber, so the organisation's
  // deliveries pile up; at the bound they go, and its subscribers are closed
  // (to catch up from the stored events), while the events are still kept.
  Hub hub(nullptr, {.FanOutThreads = 1, .OrgQueueLimit = 4, .InPlaceLimit = 1});
  auto gate = std::make_shared<GateConn>();
  auto other = std::make_shared<FakeConn>();
  hub.AddConnection("org-a", gate);
  hub.AddConnection("org-a", other);
  hub.Publish("org-a", "x", {{"i", 0}});
  ASSERT_TRUE(gate->WaitEntered());
  for (int i = 1; i < 4; ++i) hub.Publish("org-a", "x", {{"i", i}});
  EXPECT_EQ(hub.Subscribers("org-a"), 2u);
  EXPECT_FALSE(gate->Closed());
  hub.Publish("org-a", "x", {{"i", 4}});  // the fifth finds four waiting
  EXPECT_EQ(hub.Subscribers("org-a"), 0u);
  EXPECT_TRUE(gate->Closed());
  EXPECT_TRUE(other->WaitClosed());
  gate->Open();
  // The delivery under way ends; the dropped ones never come: once the one
  // fan-out thread has delivered another organisation's later event, the
  // first subscriber holds the first event alone.
  auto b1 = std::make_shared<FakeConn>(), b2 = std::make_shared<FakeConn>();
  hub.AddConnection("org-b", b1);
  hub.AddConnection("org-b", b2);
  hub.Publish("org-b", "y", {});
  ASSERT_EQ(b2->WaitFor(1).size(), 1u);
  auto got = other->WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["payload"]["i"], 0);
  EXPECT_EQ(hub.Recent("org-a").size(), 5u);
  // New subscribers are served as before.
  auto fresh = std::make_shared<FakeConn>();
  hub.AddConnection("org-a", fresh);
  hub.Publish("org-a", "x", {{"i", 5}});
  auto later = fresh->WaitFor(1);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0]["payload"]["i"], 5);
}

TEST(Hub, PublishHandsOffWithoutWaitingForSubscribers) {
  // Publish returns after handing the event over, however many subscribers
  // there are; the fan-out reaches each of them afterwards.
  Hub hub(nullptr);
  std::vector<std::shared_ptr<FakeConn>> subs;
  for (int i = 0; i < 5000; ++i) {
    subs.push_back(std::make_shared<FakeConn>());
    hub.AddConnection("org-a", subs.back());
  }
  std::vector<std::chrono::steady_clock::duration> took;
  for (int i = 0; i < 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    hub.Publish("org-a", "x", {{"i", i}});
    took.push_back(std::chrono::steady_clock::now() - start);
  }
  std::sort(took.begin(), took.end());
  EXPECT_LT(took[took.size() / 2], 1ms);
  for (auto& s : subs) ASSERT_EQ(s->WaitFor(20).size(), 20u);
}

TEST(Hub, HookAndStoreSeeEveryEvent) {
  Hub hub(nullptr);
  auto store = std::make_shared<MemoryStore>();
  std::vector<std::string> order;
  hub.OnPublish([&](const Event& e) {
    order.push_back("hook " + e.Type + " saved=" + std::to_string(store->saved.size()));
  });
  hub.SetStore(store);
  hub.Publish("org-a", "one", {{"a", 1}});
  hub.Publish("", "none", {{"a", 1}});
  ASSERT_EQ(store->saved.size(), 1u);
  EXPECT_EQ(store->saved[0].Payload, "{\"a\":1}");
  EXPECT_EQ(order, std::vector<std::string>{"hook one saved=0"});

  // Recent and History go to the store.
  EXPECT_TRUE(hub.Recent("org-a").empty());
  ASSERT_EQ(store->asked.size(), 1u);
  EXPECT_TRUE(store->asked[0].before.IsZero());
  EXPECT_EQ(store->asked[0].limit, 50);
  auto t = base::Time::Now();
  EXPECT_TRUE(hub.History("org-a", t, 7));
  EXPECT_EQ(store->asked[1].before, t);
  EXPECT_EQ(store->asked[1].limit, 7);

  // A store that cannot read: Recent answers from memory, History fails.
  store->fail = true;
  EXPECT_EQ(hub.Recent("org-a").size(), 1u);
  EXPECT_FALSE(hub.History("org-a", t, 7));
}

TEST(Hub, ManyPublishersAtOnce) {
  // A few subscribers, written to by a publisher itself while the others'
  // events wait for the fan-out, and many, written to by the fan-out alone.
  Hub hub(nullptr);
  std::vector<std::shared_ptr<FakeConn>> few, many;
  for (int i = 0; i < 3; ++i) {
    few.push_back(std::make_shared<FakeConn>());
    hub.AddConnection("org-a", few.back());
  }
  for (int i = 0; i < 100; ++i) {
    many.push_back(std::make_shared<FakeConn>());
    hub.AddConnection("org-b", many.back());
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        hub.Publish("org-a", "x", {{"t", t}, {"i", i}});
        if (i % 10 == 0) hub.Publish("org-b", "x", {{"t", t}, {"i", i / 10}});
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each publisher's events arrive in its own order at every subscriber.
  auto inOrder = [](const std::shared_ptr<FakeConn>& conn, size_t n) {
    auto got = conn->WaitFor(n);
    ASSERT_EQ(got.size(), n);
    std::vector<int> next(8, 0);
    for (auto& m : got) {
      int t = m["payload"]["t"];
      EXPECT_EQ(m["payload"]["i"], next[t]++);
    }
  };
  for (auto& c : few) inOrder(c, 800);
  for (auto& c : many) inOrder(c, 80);
  EXPECT_EQ(hub.Recent("org-a").size(), 50u);
}

}  // namespace
}  // namespace murvo::events
