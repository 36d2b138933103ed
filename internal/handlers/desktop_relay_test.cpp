// The VNC relay of a cloud run's desktop against a worker stream that stops
// taking input: the viewer is let go once its unwritten input passes the
// backlog, instead of the relay keeping all of it; a stream that takes
// input gets every byte in order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "internal/domain/migrate.hpp"
#include "internal/handlers/desktop.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/io.hpp"
#include "pkg/base/random.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {
namespace {

using Clock = std::chrono::steady_clock;

// The worker's side of the stream: reads wait for Close; writes are kept,
// or (stalled) wait for Release or Close.
class WorkerStream final : public base::Conn {
 public:
  // Held through a shared_ptr, so a test can still read the record after the relay has dropped its
  // stream. mu guards every field, and cv works both ways: tests wait on it for writesEntered,
  // streams for released or closed.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stalled = false, released = false, closed = false;
    int writesEntered = 0;
    std::string got;
  };
  explicit WorkerStream(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Gives no bytes, so the viewer gets no picture data in these tests, and the reading side stays
  // blocked until Close wakes it with an error.
  base::Result<size_t> Read(std::span<char>) override {
    std::unique_lock g(s_->mu);
    s_->cv.wait(g, [&] { return s_->closed; });
    return base::Fail(base::ErrClosedPipe);
  }
  base::Status Write(std::string_view data) override {
    std::unique_lock g(s_->mu);
    // Counted and announced before the stall, so a test can tell that a write is blocked in here.
    // The wait below gives up the mutex, which lets the test take it meanwhile.
    s_->writesEntered++;
    s_->cv.notify_all();
    if (s_->stalled) {
      // Release and Close end the stalled write alike: it fails, and its bytes are not added to
      // got.
      s_->cv.wait(g, [&] { return s_->released || s_->closed; });
      return base::Fail(base::Error("websocket: write timed out"));
    }
    s_->got.append(data);
    return base::Ok();
  }
  base::Status Close() override {
    std::lock_guard g(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
    return base::Ok();
  }

 private:
  std::shared_ptr<State> s_;
};

// Each dial makes a new stream on the one state, so got and writesEntered add up over the viewers
// of a test, and a Close on one stream ends the reads of the others too.
class Worker final : public desktopCloud {
 public:
  std::shared_ptr<WorkerStream::State> state = std::make_shared<WorkerStream::State>();
  bool Connected(std::string_view, std::string_view) override { return true; }
  base::Result<std::unique_ptr<base::Conn>> DialDesktopVNC(const base::Context&, std::string_view, std::string_view,
                                                            std::string_view) override {
    return std::unique_ptr<base::Conn>(new WorkerStream(state));
  }
  base::Result<Reply> ForwardDesktop(const base::Context&, std::string_view, std::string_view, std::string_view,
                                     std::string_view, std::string_view) override {
    return Reply{.Status = 404};
  }
};

// A viewer that sends binary messages and notices the end of its connection.
class Viewer {
 public:
  ~Viewer() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Does the WebSocket upgrade by hand over a plain socket. True means the server answered 101; on
  // a refusal, status and body hold what the test needs to check the reason.
  bool Open(int port, const std::string& path) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!Send(req)) return false;
    std::string head;
    // Read byte by byte so that nothing past the blank line is taken: frames or a body that arrive
    // with the head stay in the socket for the next recv.
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1 || ::read(fd_, &c, 1) != 1) return false;
      head.push_back(c);
    }
    status = head.substr(0, head.find("\r\n"));
    body.clear();
    if (head.find(" 101 ") != std::string::npos) return true;
    char buf[4096];
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 2000) == 1) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) body.assign(buf, static_cast<size_t>(n));
    }
    return false;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Keeps the destructor from closing the same number again, which by then could belong to
    // another descriptor.
    fd_ = -1;
  }
  std::string status, body;  // of the answer to Open
  // One masked binary message (at most 64 KiB); false once the connection ended.
  bool SendBinary(std::string_view data) {
    // 0x82 is a final frame with the binary opcode; 0x80 | 126 sets the mask bit and says a 16-bit
    // length follows. A chunk of 65535 bytes gives 0xFF 0xFF, the most those two bytes can hold.
    std::string f{static_cast<char>(0x82), static_cast<char>(0x80 | 126), static_cast<char>(data.size() >> 8),
                  static_cast<char>(data.size() & 255), 0, 0, 0, 0};
    f.append(data);  // mask of zeros: the bytes as they are
    return Send(f);
  }
  // Whether the server ended the connection within ms (anything it sends is skipped).
  bool Ended(int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      // Waits in slices of 100 ms, so the deadline is overrun by about one slice at most.
      if (::poll(&p, 1, 100) == 1) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // 0 is an orderly close and a negative result a reset connection; both count as the end.
        if (n <= 0) return true;
      }
    }
    return false;
  }

 private:
  // Writes all of s or gives up: false when the socket takes nothing for 2 s or has failed.
  // Without that limit, a relay that stopped reading but kept the connection would hang the
  // sending loop.
  bool Send(std::string_view s) {
    while (!s.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 2000) != 1 || (p.revents & (POLLERR | POLLHUP))) return false;
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would kill the test process. A partial send is normal, so only the n bytes taken are
      // removed.
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0 && errno != EAGAIN) return false;
      if (n > 0) s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  int fd_ = -1;
};

// Runs the real handler behind a real HTTP server on loopback, with a SQLite file of its own and
// the fake Worker in place of the cloud. Viewers come in over TCP, and the tests judge the relay
// by the worker's state, the viewer's connection and the captured log lines.
class CloudDesktopRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("murvo-deskrelay-" + base::RandomHex(6));
    std::filesystem::create_directories(dir_);
    auto d = orm::OpenSQLite((dir_ / "db.sqlite").string());
    ASSERT_TRUE(d);
    db_ = *d;
    ASSERT_TRUE(domain::Migrate(ctx_, *db_));
    // The task's org is the one in the claims set below, and the run is a running cloud run of
    // that task.
    domain::Task task{.ID = "t-1", .OrgID = "org-1", .Status = "in_progress", .Placement = "cloud"};
    domain::Run run{.ID = "r-1", .TaskID = "t-1", .Status = "running", .Placement = "cloud"};
    ASSERT_TRUE(db_->Insert(ctx_, task));
    ASSERT_TRUE(db_->Insert(ctx_, run));
    // Called from the server's threads while Logged reads on the test's thread, hence the lock.
    auto w = [this](std::string_view l) {
      std::lock_guard g(mu_);
      lines_.emplace_back(l);
      return true;
    };
    log_ = *logger::NewWithWriters({"info", "json"}, w, w);
    deskH_ = std::make_unique<DesktopHandler>(db_, nullptr, nullptr, nullptr, log_);
    // The handler gets a plain pointer to a fixture member, so TearDown destroys the handler while
    // worker_ still exists.
    deskH_->WithCloud(&worker_);
    app_ = std::make_unique<web::App>(web::Config{});
    // Takes the place of authentication: each request is user u-1 of org-1, so all viewers count
    // as one person's.
    auto api = app_->Group("/api/v1", {[](web::Ctx& c) {
                             c.Locals("claims", middleware::Claims{.UserID = "u-1", .OrgID = "org-1"});
                             c.Locals("userID", std::string("u-1"));
                             c.Next();
                           }});
    deskH_->RegisterRoutes(api);
    auto ln = web::Listen("127.0.0.1", "0");
    ASSERT_TRUE(ln);
    // Port 0 lets the system choose a free one; it has to be read before the listener is moved
    // into the serving thread.
    port_ = ln->Port();
    serving_ = std::thread([this, l = std::move(*ln)]() mutable { (void)app_->Serve(std::move(l)); });
  }
  // Also runs when SetUp stopped at a failed assertion, hence the checks on app_ and serving_. The
  // order matters: a stalled write is released first, so that no relay thread is still stuck in
  // it, then the server stops and its thread is joined, and only then do the handler and the
  // directory go.
  void TearDown() override {
    {
      std::lock_guard g(worker_.state->mu);
      worker_.state->released = true;
      worker_.state->cv.notify_all();
    }
    if (app_) (void)app_->Shutdown();
    if (serving_.joinable()) serving_.join();
    deskH_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Both texts must be in the same line. It polls because the line is written by another thread,
  // possibly after the viewer has seen its connection end.
  bool Logged(std::string_view a, std::string_view b, int ms = 5000) {
    for (auto until = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < until;) {
      {
        std::lock_guard g(mu_);
        for (auto& l : lines_)
          if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  base::Context ctx_ = base::Background();
  std::filesystem::path dir_;
  std::shared_ptr<orm::DB> db_;
  Worker worker_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  logger::LoggerPtr log_;
  std::unique_ptr<DesktopHandler> deskH_;
  std::unique_ptr<web::App> app_;
  std::thread serving_;
  int port_ = 0;
};

TEST_F(CloudDesktopRelay, ViewersOfOnePersonAreBounded) {
  // The first bound is the one tested here: two viewers for one person, the number quoted in the
  // refusal.
  deskH_->WithViewerBounds(2, 32);
  std::vector<std::unique_ptr<Viewer>> open;
  for (int i = 0; i < 2; i++) {
    open.push_back(std::make_unique<Viewer>());
    ASSERT_TRUE(open.back()->Open(port_, "/api/v1/runs/r-1/desktop/vnc")) << open.back()->status;
  }
  Viewer third;
  EXPECT_FALSE(third.Open(port_, "/api/v1/runs/r-1/desktop/vnc"));
  EXPECT_EQ(third.status, "HTTP/1.1 429 Too Many Requests");
  EXPECT_NE(third.body.find("you already have 2 desktop viewers open; close one of them before opening another"),
            std::string::npos)
      << third.body;
  // A viewer that ends gives its slot back.
  open[0]->Close();
  // The slot is free only once the relay has noticed the closed connection, so the test retries,
  // up to 100 times with 50 ms between.
  bool opened = false;
  for (int i = 0; i < 100 && !opened; i++) {
    Viewer again;
    opened = again.Open(port_, "/api/v1/runs/r-1/desktop/vnc");
    if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(opened);
}

TEST_F(CloudDesktopRelay, StalledWorkerEndsTheViewerNotMemory) {
  // Set before the viewer connects, so the very first write already finds the stream stalled.
  worker_.state->stalled = true;
  Viewer v;
  ASSERT_TRUE(v.Open(port_, "/api/v1/runs/r-1/desktop/vnc"));
  // 64 MiB offered; the relay lets the viewer go after about 4 MiB unwritten.
  // The first chunk must reach the stalled write before the rest piles up:
  // a writer that wakes only after the viewer has gone writes nothing.
  std::string chunk(65535, 'k');
  ASSERT_TRUE(v.SendBinary(chunk));
  {
    std::unique_lock g(worker_.state->mu);
    auto entered = [&] { return worker_.state->writesEntered > 0; };
    ASSERT_TRUE(worker_.state->cv.wait_for(g, std::chrono::seconds(10), entered))
        << "the relay never wrote the first chunk to the worker";
  }
  size_t sent = chunk.size();
  for (int i = 0; i < 1024 && v.SendBinary(chunk); i++) sent += chunk.size();
  // sent counts what the kernel accepted, which includes bytes in socket buffers that the relay
  // never read. The limit of 32 MiB therefore leaves wide room above the backlog of 4 MiB, yet is
  // half of what was offered.
  EXPECT_LT(sent, size_t(32) << 20);
  EXPECT_TRUE(v.Ended(5000)) << sent;
  {
    std::lock_guard g(worker_.state->mu);
    EXPECT_EQ(worker_.state->writesEntered, 1);  // the first write is still waiting
    worker_.state->released = true;          // the stream gives up, as the worker's does after 30 s
    worker_.state->cv.notify_all();
  }
  EXPECT_TRUE(Logged("cloud desktop viewer closed", "viewer input backlog: over 4194304 bytes the desktop has not taken"));
}

// 64 chunks of 65535 bytes are 4194240, which is 64 bytes under the 4194304 named in the backlog
// message.
TEST_F(CloudDesktopRelay, WorkerTakingInputGetsAllOfItInOrder) {
  Viewer v;
  ASSERT_TRUE(v.Open(port_, "/api/v1/runs/r-1/desktop/vnc"));
  std::string want;
  for (int i = 0; i < 64; i++) {  // 4 MiB in all, paced as a person's input never comes
    // Neighbouring chunks carry different letters, so a lost or swapped chunk shows up in the
    // comparison.
    std::string chunk(65535, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(v.SendBinary(chunk));
    want += chunk;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    {
      std::lock_guard g(worker_.state->mu);
      // Leaves the wait as soon as enough has come; the full comparison below then catches wrong
      // or surplus bytes.
      if (worker_.state->got.size() >= want.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::lock_guard g(worker_.state->mu);
  // Compared inside EXPECT_TRUE so that a failure prints two sizes rather than megabytes of text.
  EXPECT_TRUE(worker_.state->got == want) << worker_.state->got.size() << " of " << want.size();
  EXPECT_FALSE(v.Ended(300));
}

}  // namespace
}  // namespace murvo::handlers
