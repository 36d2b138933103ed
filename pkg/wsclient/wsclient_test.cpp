/*
 * Runs the client against a real web server on the loopback interface, started afresh for each
 * fixture test. Callback-mode tests collect messages and the close reason in an Inbox filled from
 * the client's thread; pull-mode tests call Receive. Some tests register routes of their own for a
 * flooding or a stalled peer, and one puts a TLS front before the server. Address parsing is
 * checked from a table without any server.
 */
#include "pkg/wsclient/wsclient.hpp"

#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/context.hpp"
#include "pkg/web/web.hpp"
#include "pkg/wsclient/tls_test_server.hpp"

namespace murvo::wsclient {
namespace {

// Filled by the callbacks on the client's thread and awaited by the test. The waits stop after
// five seconds, so a lost message fails a test instead of hanging it. Declare it before the
// client: the callbacks hold a reference to it, and the client must be destroyed first.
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
      // 8 << 20 is 8388608, which leaves room for the 3 MiB (3145728-byte) messages the tests
      // send.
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
    // Says what the handshake carried, then echoes each message with its
    // type; "close" ends with the desktop relay's kind of refusal.
    app_.Get("/mirror", web::WebSocketRoute([](web::Ctx& c, std::shared_ptr<web::WebSocket> ws) {
      // The greeting is written before the callbacks are handed over, so a test must take it with
      // its first Receive before it looks for echoes.
      ws->SetReadLimit(8 << 20);
      ws->SetQueueLimit(1 << 16, 64 << 20);
      (void)ws->WriteText("auth=" + c.Get("Authorization") + ";host=" + c.Get("Host"));
      return web::WebSocketCallbacks{.OnMessage = [ws](web::WebSocket::Message m) {
        if (m.Data == "close") {
          (void)ws->Close(1011, "no live desktop for this run");
          return;
        }
        (void)ws->WriteMessage(m.Type, m.Data);
      }};
    }));
    // An ordinary HTTP answer in place of the 101 a websocket needs, which makes the client's
    // opening handshake a refused one.
    app_.Get("/secret", [](web::Ctx& c) { c.Status(401).JSON({{"error", "unauthorized"}}); });
    // Port 0 lets the system pick a free port, so test runs don't collide. The number is read
    // before the listener is moved into the serving thread.
    auto ln = web::Listen("127.0.0.1", "0");
    ASSERT_TRUE(ln);
    port_ = ln->Port();
    serving_ = std::thread([this, l = std::move(*ln)]() mutable { (void)app_.Serve(std::move(l)); });
  }
  void TearDown() override {
    (void)app_.Shutdown();
    // Needs the Shutdown before it: Serve occupies this thread until the app stops.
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
  std::string URL(std::string_view path) { return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  web::App app_;
  int port_ = 0;
  std::thread serving_;
};

// Four senders with 25 messages each make 100, and the big one is the 101st. Order is promised
// within a sender only; the senders may interleave in any way.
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
  // Joining first puts every small message in the queue before the big one, so the big one must be
  // got[100].
  for (auto& s : senders) s.join();
  ASSERT_TRUE((*c)->Send(big));
  ASSERT_TRUE(in.WaitFor(101));
  std::vector<int> next(4, 0);
  for (size_t i = 0; i < 100; ++i) {
    // The digit before the colon names the sender: "2:7" gives t = 2, and next[2] must then be 7.
    // This works because there are fewer than ten senders.
    int t = in.got[i][0] - '0';
    EXPECT_EQ(in.got[i], fmt::format("{}:{}", t, next[t]++));
  }
  EXPECT_EQ(in.got[100], big);
  (*c)->Close();
  // The end is recorded before the close callback runs, so once this returns the late Send is
  // certain to be refused.
  ASSERT_TRUE(in.WaitClosed());
  EXPECT_FALSE((*c)->Send("late"));
}

TEST_F(WSClient, PeerCloseIsReportedOnce) {
  Inbox in;
  auto c = Dial(in);
  ASSERT_TRUE(c);
  // The server closes on "bye"; the client has not called Close, so the end reported here comes
  // from the peer.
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
  // Nothing is expected to listen on port 1, so this fails at the TCP connection, before any
  // handshake.
  auto refused = Client::Dial(base::Background(), "ws://127.0.0.1:1/x", nullptr, nullptr);
  ASSERT_FALSE(refused);
  // With no port given this goes to 443. Only the failure is checked, not its text, since that
  // depends on what the machine has there.
  EXPECT_FALSE(Client::Dial(base::Background(), "wss://127.0.0.1/x", nullptr, nullptr));
}

TEST_F(WSClient, HeadersAndBinaryMessagesInPullMode) {
  Options opts;
  opts.Headers = {{"Authorization", "Bearer pat-1"}};
  auto c = Client::Dial(base::Background(), URL("/mirror"), nullptr, nullptr, opts);
  ASSERT_TRUE(c) << c.error().What();
  auto hello = (*c)->Receive();
  ASSERT_TRUE(hello) << hello.error().What();
  EXPECT_EQ(hello->Type, MessageType::Text);
  EXPECT_EQ(hello->Data, "auth=Bearer pat-1;host=127.0.0.1:" + std::to_string(port_));

  // All 256 byte values, among them zero and bytes that are not valid UTF-8, to show that binary
  // data passes unchanged.
  std::string every;
  for (int i = 0; i < 256; ++i) every.push_back(static_cast<char>(i));
  std::string big(3 << 20, '\0');
  // The cast keeps the low byte: i = 37 gives 259, stored as 3. The pattern repeats every 256
  // bytes, so data shifted by anything but a multiple of 256 is noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE((*c)->SendBinary(every));
  ASSERT_TRUE((*c)->Send("text stays text"));
  ASSERT_TRUE((*c)->Write(MessageType::Binary, big));
  // An empty message is still a message and must come back as one, not be skipped or taken for the
  // end.
  ASSERT_TRUE((*c)->SendBinary(""));
  std::vector<std::pair<MessageType, std::string>> want = {
      {MessageType::Binary, every}, {MessageType::Text, "text stays text"}, {MessageType::Binary, big},
      {MessageType::Binary, ""}};
  for (const auto& [type, data] : want) {
    auto m = (*c)->Receive();
    ASSERT_TRUE(m) << m.error().What();
    EXPECT_EQ(m->Type, type);
    EXPECT_EQ(m->Data.size(), data.size());
    // Compared as a bool, so a mismatch in the 3 MiB message doesn't print both strings.
    EXPECT_TRUE(m->Data == data);
  }
  // The peer's close frame reaches the taker with its code and reason.
  ASSERT_TRUE((*c)->Send("close"));
  auto end = (*c)->Receive();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().What(), "websocket: close 1011: no live desktop for this run");
  // Receive has already given the end's error, so both calls fail at once; Write doesn't wait for
  // room on an ended connection.
  EXPECT_FALSE((*c)->SendBinary("late"));
  EXPECT_FALSE((*c)->Write(MessageType::Binary, "late"));
}

TEST_F(WSClient, ReadingAheadPausesUntilTheTakerCatchesUp) {
  // The peer sends 8 MiB at once; the client holds at most its read-ahead
  // and every message still arrives, whole and in order.
  app_.Get("/flood", web::WebSocketRoute([](web::Ctx&, std::shared_ptr<web::WebSocket> ws) {
    // Sent from a thread of its own so the route can return its callbacks while the messages go
    // out. The captured pointer keeps the socket alive after that. 128 messages of 65536 bytes
    // make the 8 MiB.
    std::thread([ws] {
      for (int i = 0; i < 128; ++i) {
        if (!ws->WriteWaiting(web::WebSocket::MessageType::Binary, std::string(65536, static_cast<char>(i)))) return;
      }
      (void)ws->Close();
    }).detach();
    return web::WebSocketCallbacks{};
  }));
  Options opts;
  // 131072 bytes, reached by two messages, so the client has to pause and resume many times over
  // the 128.
  opts.ReadAhead = 128 << 10;
  auto c = Client::Dial(base::Background(), URL("/flood"), nullptr, nullptr, opts);
  ASSERT_TRUE(c) << c.error().What();
  // Gives the client time to fill its read-ahead and pause before the first Receive, so the loop
  // below starts from a paused reader.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 128; ++i) {
    auto m = (*c)->Receive();
    ASSERT_TRUE(m) << i << ": " << m.error().What();
    // Message i consists of the byte i alone, so a lost, repeated or swapped message shows up at
    // its index.
    ASSERT_EQ(m->Data, std::string(65536, static_cast<char>(i)));
  }
  auto end = (*c)->Receive();
  ASSERT_FALSE(end);
  // A close without a reason leaves just the code in the text.
  EXPECT_EQ(end.error().What(), "websocket: close 1000");
}

TEST_F(WSClient, AWriterWaitsForAStalledPeerOnlySoLong) {
  // The peer stops reading after its first message (its I/O is held up).
  app_.Get("/stall", web::WebSocketRoute([](web::Ctx&, std::shared_ptr<web::WebSocket> ws) {
    ws->SetReadLimit(8 << 20);
    return web::WebSocketCallbacks{.OnMessage = [](web::WebSocket::Message) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }};
  }));
  Options opts;
  // One chunk (1048576 bytes) is far over this limit (65536), so after the first Write each one
  // waits until the chunk before it has been written out.
  opts.WriteBehind = 64 << 10;
  opts.WriteTimeout = std::chrono::milliseconds(300);
  auto c = Client::Dial(base::Background(), URL("/stall"), nullptr, nullptr, opts);
  ASSERT_TRUE(c) << c.error().What();
  std::string chunk(1 << 20, 'w');
  auto start = std::chrono::steady_clock::now();
  base::Status st = base::Ok();
  // Up to 256 MiB, to outgrow what the sockets buffer for a peer that isn't reading. The loop
  // stops at the first error.
  for (int i = 0; i < 256 && st; ++i) st = (*c)->Write(MessageType::Binary, chunk);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "websocket write timed out");
  // Less than the three seconds the peer sleeps, so it was the 300 ms write timeout that ended the
  // wait, not the peer waking up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Write only posts the end to the client's thread. Receive waits until it has taken effect, so
  // the SendBinary after it must fail.
  auto end = (*c)->Receive();
  ASSERT_FALSE(end);
  EXPECT_FALSE((*c)->SendBinary("late"));
}

TEST_F(WSClient, RefusedHandshakeGivesThePeersStatusLine) {
  auto c = Client::Dial(base::Background(), URL("/secret"), nullptr, nullptr);
  ASSERT_FALSE(c);
  // Exactly the status line, though the error's full text also carries the address and the
  // wrapping.
  EXPECT_EQ(RefusedStatus(c.error()), "401 Unauthorized");
  EXPECT_NE(c.error().What().find("401 Unauthorized"), std::string::npos) << c.error().What();
  EXPECT_TRUE(base::Is(c.error(), ErrHandshakeRefused));
  // No answer at all is not a refusal.
  auto down = Client::Dial(base::Background(), "ws://127.0.0.1:1/x", nullptr, nullptr);
  ASSERT_FALSE(down);
  EXPECT_EQ(RefusedStatus(down.error()), "");
}

TEST_F(WSClient, DialEndsWithItsContext) {
  // A listener that accepts and never answers the handshake.
  auto ln = web::Listen("127.0.0.1", "0");
  // Nothing ever serves this listener. The system still completes the TCP connection, so the dial
  // gets as far as waiting for an answer to its handshake.
  ASSERT_TRUE(ln);
  auto cp = base::WithCancel(base::Background());
  auto ctx = cp.ctx;
  std::thread canceller([cp] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cp.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto c = Client::Dial(ctx, "ws://127.0.0.1:" + std::to_string(ln->Port()) + "/x", nullptr, nullptr);
  // Joined before the assertion, because leaving the test with a joinable thread would terminate
  // the program.
  canceller.join();
  ASSERT_FALSE(c);
  // The cancel comes after about 200 ms and the default DialTimeout is ten seconds, so ending
  // within five shows that the context stopped the dial.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  Options quick;
  quick.DialTimeout = std::chrono::milliseconds(200);
  // The same silent listener with a context that is never cancelled: here DialTimeout alone must
  // end it.
  auto slow = Client::Dial(base::Background(), "ws://127.0.0.1:" + std::to_string(ln->Port()) + "/x", nullptr,
                           nullptr, quick);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().What().find("timed out"), std::string::npos) << slow.error().What();
}

TEST(ParseAddress, SchemesPortsAndTargets) {
  // Rows for rejected addresses give only url and ok. Their other fields stay empty and are not
  // read, since the loop moves on after checking ok.
  struct Case {
    std::string url;
    bool ok;
    bool tls;
    std::string host, port, target;
  } cases[] = {
      {"ws://h/x?y=1", true, false, "h", "80", "/x?y=1"},
      {"wss://h", true, true, "h", "443", "/"},
      {"wss://[::1]:8443?q", true, true, "::1", "8443", "/?q"},
      {"ws://127.0.0.1:9/a", true, false, "127.0.0.1", "9", "/a"},
      {"http://h/x", false},
      {"ws:///x", false},
      {"ws://user@h/x", false},
  };
  for (const auto& tc : cases) {
    auto a = ParseAddress(tc.url);
    ASSERT_EQ(a.has_value(), tc.ok) << tc.url;
    if (!tc.ok) continue;
    EXPECT_EQ(a->TLS, tc.tls) << tc.url;
    EXPECT_EQ(a->Host, tc.host) << tc.url;
    EXPECT_EQ(a->Port, tc.port) << tc.url;
    EXPECT_EQ(a->Target, tc.target) << tc.url;
  }
}

TEST_F(WSClient, SecureWebsocketChecksTheCertificate) {
  // The front listens on its own port and leads to the plain server on port_, so the same routes
  // answer behind TLS.
  auto tls = testtls::TLSFront::Start(port_);
  ASSERT_TRUE(tls) << tls.error().What();
  std::string url = "wss://127.0.0.1:" + std::to_string((*tls)->Port()) + "/mirror";
  Options opts;
  opts.CAFile = (*tls)->CAFile();
  opts.Headers = {{"Authorization", "Bearer pat-2"}};
  auto c = Client::Dial(base::Background(), url, nullptr, nullptr, opts);
  ASSERT_TRUE(c) << c.error().What();
  auto hello = (*c)->Receive();
  ASSERT_TRUE(hello) << hello.error().What();
  // "auth=Bearer pat-2" is 17 characters long; the host part after it is left out.
  EXPECT_EQ(hello->Data.substr(0, 17), "auth=Bearer pat-2");
  // A TLS record holds at most 16384 bytes, so 200000 bytes need at least 13 of them and the
  // message must be put together again from several.
  std::string payload(200000, 'v');
  ASSERT_TRUE((*c)->Write(MessageType::Binary, payload));
  auto back = (*c)->Receive();
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(back->Type, MessageType::Binary);
  EXPECT_EQ(back->Data, payload);
  (*c)->Close();

  // The system's roots do not know the test authority; nor does a
  // certificate for 127.0.0.1 name "localhost".
  auto untrusted = Client::Dial(base::Background(), url, nullptr, nullptr);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().What().find("certificate verify failed"), std::string::npos)
      << untrusted.error().What();
  // Keeps the CAFile, so the chain is trusted and only the host name can make the verification
  // fail.
  Options named = opts;
  auto wrongName = Client::Dial(base::Background(),
                                "wss://localhost:" + std::to_string((*tls)->Port()) + "/mirror", nullptr, nullptr,
                                named);
  ASSERT_FALSE(wrongName);
  EXPECT_NE(wrongName.error().What().find("certificate verify failed"), std::string::npos)
      << wrongName.error().What();
  // A refusal behind TLS still gives the status line.
  auto refused = Client::Dial(base::Background(), "wss://127.0.0.1:" + std::to_string((*tls)->Port()) + "/secret",
                              nullptr, nullptr, opts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(RefusedStatus(refused.error()), "401 Unauthorized");
}

}  // namespace
}  // namespace murvo::wsclient
