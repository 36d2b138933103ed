#include "pkg/wsclient/wsclient.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/web/web.hpp"

namespace murvo::wsclient {
namespace {

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::optional<std::string> closed;
  bool WaitFor(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
  bool WaitClosed() {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return closed.has_value(); });
  }
};

class WSClient : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.Get("/echo", web::WebSocketRoute([](web::Ctx&, std::shared_ptr<web::WebSocket> ws) {
      ws->SetReadLimit(8 << 20);
      ws->SetQueueLimit(1 << 16, 64 << 20);
      return web::WebSocketCallbacks{.OnMessage = [ws](web::WebSocket::Message m) {
        if (m.Data == "bye") {
          (void)ws->Close();
          return;
        }
        (void)ws->WriteText(m.Data);
      }};
    }));
    auto ln = web::Listen("127.0.0.1", "0");
    ASSERT_TRUE(ln);
    port_ = ln->Port();
    serving_ = std::thread([this, l = std::move(*ln)]() mutable { (void)app_.Serve(std::move(l)); });
  }
  void TearDown() override {
    (void)app_.Shutdown();
    serving_.join();
  }
  base::Result<std::unique_ptr<Client>> Dial(Inbox& in, std::string path = "/echo") {
    return Client::Dial(
        base::Background(), "ws://127.0.0.1:" + std::to_string(port_) + path,
        [&in](std::string m) {
          std::lock_guard g(in.mu);
          in.got.push_back(std::move(m));
          in.cv.notify_all();
        },
        [&in](const base::Error& e) {
          std::lock_guard g(in.mu);
          in.closed = e.What();
          in.cv.notify_all();
        });
  }
  web::App app_;
  int port_ = 0;
  std::thread serving_;
};

TEST_F(WSClient, MessagesFromManyThreadsArriveWholeAndInOrderPerSender) {
  Inbox in;
  auto c = Dial(in);
  ASSERT_TRUE(c) << c.error().What();
  std::string big(3 << 20, 'x');
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) ASSERT_TRUE((*c)->Send(fmt::format("{}:{}", t, i)));
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE((*c)->Send(big));
  ASSERT_TRUE(in.WaitFor(101));
  std::vector<int> next(4, 0);
  for (size_t i = 0; i < 100; ++i) {
    int t = in.got[i][0] - '0';
    EXPECT_EQ(in.got[i], fmt::format("{}:{}", t, next[t]++));
  }
  EXPECT_EQ(in.got[100], big);
  (*c)->Close();
  ASSERT_TRUE(in.WaitClosed());
  EXPECT_FALSE((*c)->Send("late"));
}

TEST_F(WSClient, PeerCloseIsReportedOnce) {
  Inbox in;
  auto c = Dial(in);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Send("bye"));
  ASSERT_TRUE(in.WaitClosed());
  EXPECT_TRUE((*c)->Closed());
  c->reset();  // destroying after the peer's close must not hang
}

TEST_F(WSClient, DialFailures) {
  Inbox in;
  auto notws = Dial(in, "/nothing");
  ASSERT_FALSE(notws);
  EXPECT_NE(notws.error().What().find("handshake"), std::string::npos) << notws.error().What();
  auto refused = Client::Dial(base::Background(), "ws://127.0.0.1:1/x", nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(Client::Dial(base::Background(), "wss://127.0.0.1/x", nullptr, nullptr));
}

}  // namespace
}  // namespace murvo::wsclient
