// The worker's VNC websocket as the desktop relay reads and writes it, against
// a loopback websocket server.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/cloudplane/ws_stream.hpp"
#include "pkg/base/context.hpp"
#include "pkg/web/web.hpp"
#include "pkg/wsclient/tls_test_server.hpp"

namespace murvo::cloudplane {
namespace {

TEST(WebsocketURL, SchemesOfTheWorkerURL) {
  struct Case {
    std::string base, path, want, err;
  } cases[] = {
      {"http://127.0.0.1:8080//", "/api/v1/runs/r/desktop/vnc", "ws://127.0.0.1:8080/api/v1/runs/r/desktop/vnc", ""},
      {"https://worker.example", "/x?agent_id=a%20b", "wss://worker.example/x?agent_id=a%20b", ""},
      {"HTTPS://w", "/x", "wss://w/x", ""},
      {"ws://w/", "/x", "ws://w/x", ""},
      {"wss://w", "/x", "wss://w/x", ""},
      {"ftp://w", "/x", "", "worker url has scheme \"ftp\""},
      {"127.0.0.1:8080", "/x", "", "worker url has scheme \"\""},
  };
  for (const auto& tc : cases) {
    auto u = websocketURL(tc.base, tc.path);
    if (tc.err.empty()) {
      ASSERT_TRUE(u) << tc.base << ": " << u.error().What();
      EXPECT_EQ(*u, tc.want);
    } else {
      ASSERT_FALSE(u) << tc.base;
      EXPECT_EQ(u.error().What(), tc.err);
    }
  }
}

// Runs a real server on a loopback port in its own thread. The route handler reads script_ and
// closeWith_ without the lock, so a test must fill them before it dials. auth_ and got_ are
// written on the server's side and need mu_ on both sides.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The worker's VNC route as the stream sees it: what the handshake
    // carried, then whatever the test queued, and what the viewer wrote.
    app_.Get("/api/v1/runs/r1/desktop/vnc", web::WebSocketRoute([this](web::Ctx& c, std::shared_ptr<web::WebSocket> ws) {
      {
        std::lock_guard g(mu_);
        auth_ = c.Get("Authorization");
      }
      for (const auto& [type, data] : script_) (void)ws->WriteMessage(type, data);
      // With closeWith_ empty the connection stays open after the script, which the write test
      // needs to have a reader that waits.
      if (!closeWith_.empty()) (void)ws->Close(1011, closeWith_);
      return web::WebSocketCallbacks{.OnMessage = [this](web::WebSocket::Message m) {
        std::lock_guard g(mu_);
        got_.push_back(std::move(m));
        cv_.notify_all();
      }};
    }));
    // Answers with a plain status instead of upgrading, to reach the refused branch of
    // dialWorkerStream.
    app_.Get("/api/v1/runs/r2/desktop/vnc", [](web::Ctx& c) { c.Status(401).JSON({{"error", "unauthorized"}}); });
    // Port "0" lets the system pick a free port; it has to be read before the listener is moved
    // into the serving thread.
    auto ln = web::Listen("127.0.0.1", "0");
    ASSERT_TRUE(ln);
    port_ = ln->Port();
    serving_ = std::thread([this, l = std::move(*ln)]() mutable { (void)app_.Serve(std::move(l)); });
  }
  void TearDown() override {
    (void)app_.Shutdown();
    // Join only after Shutdown has told Serve to return. A std::thread destroyed while still
    // joinable would terminate the whole test program.
    serving_.join();
  }
  // The trailing slash sends every dial made through Base() through the slash trimming of
  // websocketURL as well.
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  web::App app_;
  int port_ = 0;
  std::thread serving_;
  std::vector<std::pair<web::WebSocket::MessageType, std::string>> script_;
  std::string closeWith_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string auth_;
  std::vector<web::WebSocket::Message> got_;
};

using MT = web::WebSocket::MessageType;

// Drives Read with a buffer smaller than the first message and larger than the others, so both the
// splitting of a message and the stop at its end show in the read sizes.
TEST_F(StreamTest, ReadsNeverSpanMessagesAndSkipEmptyOnes) {
  std::string big(100000, 'a');
  script_ = {{MT::Binary, big}, {MT::Binary, ""}, {MT::Binary, "bbb"}, {MT::Text, "RFB 003.008\n"}};
  closeWith_ = "no live desktop for this run";
  auto s = dialWorkerStream(base::Background(), Base(), "/api/v1/runs/r1/desktop/vnc", "pat-own");
  ASSERT_TRUE(s) << s.error().What();
  std::string buf(32768, '\0');
  std::vector<std::string> reads;
  base::Error end;
  // The end of the stream arrives as a failed Read, not as a zero count, so the error is the
  // loop's only regular way out.
  while (true) {
    auto n = (*s)->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      end = n.error();
      break;
    }
    ASSERT_GT(*n, 0u);  // an empty message is no read at all
    reads.emplace_back(buf.data(), *n);
  }
  // 100000 bytes through a 32768 byte buffer give three full reads and one of 1696. That fourth
  // read has room left, yet "bbb" comes separately, because a read takes from one message only.
  std::vector<std::string> want = {std::string(32768, 'a'), std::string(32768, 'a'), std::string(32768, 'a'),
                                   std::string(100000 - 3 * 32768, 'a'), "bbb", "RFB 003.008\n"};
  EXPECT_EQ(reads, want);
  // The worker's close reason reaches the relay's log line.
  EXPECT_EQ(end.What(), "websocket: close 1011: no live desktop for this run");
  std::lock_guard g(mu_);
  EXPECT_EQ(auth_, "Bearer pat-own");
}

TEST_F(StreamTest, WritesAreBinaryMessagesUntilClosed) {
  auto s = dialWorkerStream(base::Background(), Base(), "/api/v1/runs/r1/desktop/vnc", "pat-own");
  ASSERT_TRUE(s) << s.error().What();
  // The length is given because the literal holds zero bytes; without it the string would end
  // after the first byte.
  std::string input = std::string("\x05\x00\x00\x10\x00\x20", 6);
  ASSERT_TRUE((*s)->Write(input));
  // Larger than the 65536 byte write buffer set by dialWorkerStream, and still expected to arrive
  // as one message.
  ASSERT_TRUE((*s)->Write(std::string(200000, 'k')));
  {
    std::unique_lock l(mu_);
    // Messages arrive on the server's side at their own pace, so the test waits up to 5 s. It
    // asserts here because got_[0] and got_[1] below are valid only with two entries.
    ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(5), [&] { return got_.size() >= 2; }));
    EXPECT_EQ(got_[0].Type, MT::Binary);
    EXPECT_EQ(got_[0].Data, input);
    EXPECT_EQ(got_[1].Data.size(), 200000u);
  }
  // A reader blocked on the stream ends when the other side closes it.
  std::thread reader([&] {
    std::string buf(64, '\0');
    // Nothing is scripted in this test, so Read has no message to return and waits in Receive
    // until the connection ends.
    auto n = (*s)->Read(std::span<char>(buf.data(), buf.size()));
    EXPECT_FALSE(n);
  });
  // Gives the reader time to get into Read before the close; the pause makes that likely, not
  // certain.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE((*s)->Close());
  reader.join();
  // Write looks at closed_ before it touches the connection, which is why the error is the
  // stream's fixed text and not one of the socket's.
  auto late = (*s)->Write("x");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().What(), "desktop stream is closed");
  EXPECT_TRUE((*s)->Close());
}

// Three ways to fail, told apart by their text: an HTTP status in reply to the handshake, no
// connection at all, and a scheme rejected before anything is dialled. The last keeps the error of
// websocketURL without a prefix.
TEST_F(StreamTest, RefusalsAndUnreachableWorkers) {
  auto refused = dialWorkerStream(base::Background(), Base(), "/api/v1/runs/r2/desktop/vnc", "pat-stale");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "worker refused the desktop stream: 401 Unauthorized");
  auto down = dialWorkerStream(base::Background(), "http://127.0.0.1:1", "/api/v1/runs/r1/desktop/vnc", "pat");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().What().starts_with("worker desktop stream: websocket dial")) << down.error().What();
  auto ftp = dialWorkerStream(base::Background(), "ftp://127.0.0.1", "/x", "pat");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().What(), "worker url has scheme \"ftp\"");
}

TEST_F(StreamTest, AnHTTPSWorkerIsDialledWithTLS) {
  // Puts a TLS listener with its own port and test authority in front of the plain server, so the
  // same routes serve both kinds of worker address.
  auto tls = wsclient::testtls::TLSFront::Start(port_);
  ASSERT_TRUE(tls) << tls.error().What();
  script_ = {{MT::Binary, "RFB 003.008\n"}};
  // This variable hides the namespace of the same name, but base::Background() below still
  // compiles: a name before "::" is looked up among namespaces and types only.
  std::string base = "https://127.0.0.1:" + std::to_string((*tls)->Port());
  auto s = dialWorkerStream(base::Background(), base, "/api/v1/runs/r1/desktop/vnc", "pat-own", (*tls)->CAFile());
  ASSERT_TRUE(s) << s.error().What();
  std::string buf(64, '\0');
  auto n = (*s)->Read(std::span<char>(buf.data(), buf.size()));
  ASSERT_TRUE(n) << n.error().What();
  EXPECT_EQ(buf.substr(0, *n), "RFB 003.008\n");
  // Against the system's roots the test authority is unknown.
  auto untrusted = dialWorkerStream(base::Background(), base, "/api/v1/runs/r1/desktop/vnc", "pat-own");
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().What().find("certificate verify failed"), std::string::npos)
      << untrusted.error().What();
}

}  // namespace
}  // namespace murvo::cloudplane
