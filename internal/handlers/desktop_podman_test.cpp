// The fleet and desktop APIs on real computers: containers paused, resumed
// and removed; a desktop's frame, takeover and input; the VNC relay with a
// small RFB client of the tests (RFC 6143) over a websocket of its own, and
// the relay's throughput beside the bare stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/domain/migrate.hpp"
#include "internal/handlers/desktop.hpp"
#include "internal/handlers/fleet.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "pkg/proc/pipe_end.hpp"
#include "tests/support/podman.hpp"
#include "tests/support/paths.hpp"

namespace murvo::handlers {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---- a websocket client that speaks bytes ----

class RawWS {
 public:
  ~RawWS() { Close(); }
  // Opens the websocket at path as (org, user); the answer's status line
  // when the server did not switch protocols.
  std::string Open(int port, const std::string& path, const std::string& org, const std::string& user) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nX-Org: " +
                      org + "\r\nX-User: " + user + "\r\n\r\n";
    SendAll(req);
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (!Wait(5000) || ::read(fd_, &c, 1) != 1) return "no answer";
      head.push_back(c);
    }
    std::string status = head.substr(0, head.find("\r\n"));
    return status.find(" 101 ") != std::string::npos ? "" : status;
  }
  void SendBinary(std::string_view data) {
    std::string f;
    f.push_back(static_cast<char>(0x82));
    if (data.size() < 126) {
      f.push_back(static_cast<char>(0x80 | data.size()));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(data.size() >> 8));
      f.push_back(static_cast<char>(data.size() & 255));
    }
    f.append("\x01\x02\x03\x04", 4);
    for (size_t i = 0; i < data.size(); i++) f.push_back(static_cast<char>(data[i] ^ ("\x01\x02\x03\x04"[i % 4])));
    SendAll(f);
  }
  // n bytes of the server's binary messages; false when the connection
  // ended (closeCode then tells whether a close frame came) or time ran out.
  bool ReadBytes(size_t n, std::string& out, int timeoutMs = 10000) {
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pending_.size() < n) {
      if (!ReadFrame(until)) return false;
    }
    out = pending_.substr(0, n);
    pending_.erase(0, n);
    return true;
  }
  // Waits for the end of the connection: true when it ended in time.
  bool Ended(int timeoutMs) {
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!ended_) {
      if (!ReadFrame(until) && !ended_) return false;
      pending_.clear();
    }
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int closeCode = 0;  // 0: the connection ended without a close frame
  std::string closeReason;
  bool ended() const { return ended_; }

 private:
  bool Wait(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  void SendAll(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Unparsed bytes are raw_ from rawPos_ on; the front is dropped in bulk,
  // so small frames cost no copying of what follows them.
  bool Fill(size_t n, Clock::time_point until) {
    if (rawPos_ > 0 && rawPos_ >= raw_.size() / 2) {
      raw_.erase(0, rawPos_);
      rawPos_ = 0;
    }
    while (raw_.size() - rawPos_ < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || !Wait(static_cast<int>(left))) return false;
      char buf[65536];
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) {
        ended_ = true;
        return false;
      }
      raw_.append(buf, static_cast<size_t>(got));
    }
    return true;
  }
  bool ReadFrame(Clock::time_point until) {
    if (ended_ || !Fill(2, until)) return false;
    auto at = [&](size_t i) { return static_cast<uint8_t>(raw_[rawPos_ + i]); };
    int op = at(0) & 0x0F;
    uint64_t len = at(1) & 0x7F;
    size_t hdr = 2;
    if (len == 126) {
      if (!Fill(4, until)) return false;
      len = (uint64_t(at(2)) << 8) | at(3);
      hdr = 4;
    } else if (len == 127) {
      if (!Fill(10, until)) return false;
      len = 0;
      for (int i = 0; i < 8; i++) len = (len << 8) | at(2 + i);
      hdr = 10;
    }
    if (!Fill(hdr + len, until)) return false;
    std::string_view payload(raw_.data() + rawPos_ + hdr, len);
    rawPos_ += hdr + len;
    if (op == 8) {
      closeCode = payload.size() >= 2 ? (uint8_t(payload[0]) << 8) | uint8_t(payload[1]) : 1005;
      closeReason = payload.size() > 2 ? std::string(payload.substr(2)) : "";
      ended_ = true;
      return false;
    }
    if (op == 0 || op == 1 || op == 2) pending_.append(payload);
    return true;
  }
  int fd_ = -1;
  std::string raw_, pending_;
  size_t rawPos_ = 0;
  bool ended_ = false;
};

// ---- RFB, the client's side ----

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}
std::string Pointer(int x, int y) { return B({5, 0, x >> 8, x & 255, y >> 8, y & 255}); }
std::string FullUpdate(bool incremental = false) { return B({3, incremental ? 1 : 0, 0, 0, 0, 0, 1280 >> 8, 0, 800 >> 8, 800 & 255}); }
// Raw encoding only, 32 bits per pixel (the server's own format at 24-bit depth).
std::string RawOnly() { return B({2, 0, 0, 1, 0, 0, 0, 0}); }

// Runs the RFB 3.8 handshake with security None over a byte source.
template <typename Read, typename Write>
::testing::AssertionResult Handshake(Read read, Write write, std::string* serverInit = nullptr) {
  std::string v;
  if (!read(12, v)) return ::testing::AssertionFailure() << "no server version";
  write(std::string("RFB 003.008\n"));
  std::string n, types;
  if (!read(1, n) || n[0] == 0 || !read(uint8_t(n[0]), types)) return ::testing::AssertionFailure() << "no types";
  write(B({1}));
  std::string result;
  if (!read(4, result) || result != B({0, 0, 0, 0})) return ::testing::AssertionFailure() << "security refused";
  write(B({1}));  // shared
  std::string init, name;
  if (!read(24, init)) return ::testing::AssertionFailure() << "no server init";
  uint32_t nameLen = (uint32_t(uint8_t(init[20])) << 24) | (uint8_t(init[21]) << 16) | (uint8_t(init[22]) << 8) |
                     uint8_t(init[23]);
  if (!read(nameLen, name)) return ::testing::AssertionFailure() << "no desktop name";
  if (serverInit) *serverInit = init;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Handshake(RawWS& ws, std::string* serverInit = nullptr) {
  return Handshake([&](size_t n, std::string& out) { return ws.ReadBytes(n, out); },
                   [&](const std::string& s) { ws.SendBinary(s); }, serverInit);
}

// Reads one whole FramebufferUpdate of raw rectangles; its pixel bytes.
template <typename Read>
int64_t ReadUpdate(Read read) {
  std::string h;
  while (true) {
    if (!read(1, h)) return -1;
    if (h[0] == 0) break;
    if (h[0] == 2) continue;  // bell
    return -1;  // nothing else is asked for
  }
  if (!read(3, h)) return -1;
  int rects = (uint8_t(h[1]) << 8) | uint8_t(h[2]);
  int64_t bytes = 0;
  for (int i = 0; i < rects; i++) {
    if (!read(12, h)) return -1;
    int w = (uint8_t(h[4]) << 8) | uint8_t(h[5]);
    int hh = (uint8_t(h[6]) << 8) | uint8_t(h[7]);
    int64_t n = int64_t(w) * hh * 4;
    std::string px;
    while (n > 0) {
      size_t part = static_cast<size_t>(std::min<int64_t>(n, 1 << 20));
      if (!read(part, px)) return -1;
      n -= static_cast<int64_t>(part);
      bytes += static_cast<int64_t>(part);
    }
  }
  return bytes;
}

// ---- the servers ----

std::string Sh(fleet::Session& s, const std::string& script) {
  return s.Exec(base::Background(), {"sh", "-c", script}).Output;
}

struct Events {
  std::mutex mu;
  std::vector<events::Event> seen;
  bool Has(const std::string& type, const std::string& fragment) {
    std::lock_guard g(mu);
    for (auto& e : seen)
      if (e.Type == type && e.Payload.find(fragment) != std::string::npos) return true;
    return false;
  }
};

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  bool Has(std::string_view a, std::string_view b = "") {
    std::lock_guard g(mu);
    for (auto& l : lines)
      if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
    return false;
  }
};

class DesktopPodman : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::HaveImages()) return;
    desk_ = testsupport::ProvisionComputer("desktop", "murvo-test-deskapi-").release();
  }
  static void TearDownTestSuite() {
    delete desk_;
    desk_ = nullptr;
  }

  void SetUp() override {
    MURVO_REQUIRE_PODMAN();
    ASSERT_TRUE(desk_);
    dir_ = std::filesystem::temp_directory_path() / ("murvo-deskapi-" + base::RandomHex(6));
    std::filesystem::create_directories(dir_);
    auto d = orm::OpenSQLite((dir_ / "db.sqlite").string());
    ASSERT_TRUE(d);
    db_ = *d;
    ASSERT_TRUE(domain::Migrate(ctx_, *db_));
    auto st = artifacts::NewFSStore((dir_ / "artifacts").string());
    ASSERT_TRUE(st);
    store_ = *st;
    providers_.Register(desk_->provider);
    auto w = [this](std::string_view l) {
      std::lock_guard g(lines_.mu);
      lines_.lines.emplace_back(l);
      return true;
    };
    log_ = *logger::NewWithWriters({"info", "json"}, w, w);
    hub_ = events::NewHub(log_);
    hub_->OnPublish([this](const events::Event& e) {
      std::lock_guard g(events_.mu);
      events_.seen.push_back(e);
    });
    takeovers_ = std::make_unique<desktop::Registry>([this](const desktop::Control& c, bool held) {
      hub_->Publish(c.OrgID, "desktop.takeover", desktop::TakeoverPayload(c, held));
    });
    fleetH_ = std::make_unique<FleetHandler>(db_, store_, dir_.string(), false, &providers_, hub_);
    fleetH_->WithLeaseDropper([this](const std::string& run, const std::string& comp) {
      std::lock_guard g(events_.mu);
      dropped_.push_back(run + "/" + comp);
    });
    deskH_ = std::make_unique<DesktopHandler>(db_, store_, &providers_, takeovers_.get(), log_);
    app_ = std::make_unique<web::App>(web::Config{});
    auto api = app_->Group("/api/v1", {[](web::Ctx& c) {
                             std::string org = c.Get("X-Org").empty() ? "org-1" : c.Get("X-Org");
                             // A browser's websocket carries no headers of ours: its user rides in the query.
                             std::string user = c.Get("X-User").empty() ? c.Query("as") : c.Get("X-User");
                             c.Locals("claims", middleware::Claims{.UserID = user, .OrgID = org});
                             if (!user.empty()) c.Locals("userID", user);
                             c.Next();
                           }});
    fleetH_->RegisterRoutes(api);
    deskH_->RegisterRoutes(api);
    auto ln = web::Listen("127.0.0.1", "0");
    ASSERT_TRUE(ln);
    port_ = ln->Port();
    serving_ = std::thread([this, l = std::move(*ln)]() mutable { (void)app_->Serve(std::move(l)); });

    // The run, its running attempt and the desktop it uses, as the run engine writes them.
    domain::Task task{.ID = "t-1", .OrgID = "org-1"};
    domain::Run run{.ID = "r-1", .TaskID = "t-1", .Status = "running"};
    domain::StepRun sr{.ID = "s-1", .RunID = "r-1", .StepID = "step1", .ComputerID = desk_->ref.ID,
                       .Status = "running"};
    domain::Computer comp{.ID = desk_->ref.ID, .OrgID = "org-1", .Class = "desktop", .Provider = "podman",
                          .ExternalID = desk_->ref.ExternalID, .Status = "active", .Container = desk_->ref.Container,
                          .AgentID = std::string("ag-1"), .StartedAt = base::Time::Now()};
    ASSERT_TRUE(db_->Insert(ctx_, task));
    ASSERT_TRUE(db_->Insert(ctx_, run));
    ASSERT_TRUE(db_->Insert(ctx_, sr));
    ASSERT_TRUE(db_->Insert(ctx_, comp));
    auto s = desk_->provider->Session(ctx_, desk_->ref);
    ASSERT_TRUE(s);
    sess_ = *s;
    Sh(*sess_, "DISPLAY=:99 xdotool mousemove 5 5");
  }

  void TearDown() override {
    if (app_) (void)app_->Shutdown();
    if (serving_.joinable()) serving_.join();
    deskH_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  httpclient::Response Call(const std::string& method, const std::string& path, const std::string& user = "u-1",
                            const std::string& body = "") {
    httpclient::Request req{.Method = method, .URL = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + path};
    req.Body = body;
    req.Header.Set("X-User", user);
    if (!body.empty()) req.Header.Set("Content-Type", "application/json");
    auto r = httpclient::Client().Do(base::Background(), req);
    EXPECT_TRUE(r) << (r ? "" : r.error().What());
    return r ? *r : httpclient::Response{};
  }

  // The X pointer inside the computer, as "x,y".
  std::string PointerAt() {
    std::string out = Sh(*sess_, "DISPLAY=:99 xdotool getmouselocation --shell");
    auto get = [&](const std::string& k) {
      size_t p = out.find(k + "=");
      return p == std::string::npos ? std::string("?") : out.substr(p + k.size() + 1, out.find('\n', p) - p - k.size() - 1);
    };
    return get("X") + "," + get("Y");
  }
  // Waits up to 3 s for the pointer to reach want.
  bool PointerReaches(const std::string& want) {
    for (int i = 0; i < 30; i++) {
      if (PointerAt() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string VNC(const std::string& run = "r-1") { return "/api/v1/runs/" + run + "/desktop/vnc"; }

  static inline testsupport::PodmanComputer* desk_ = nullptr;
  base::Context ctx_ = base::Background();
  std::filesystem::path dir_;
  std::shared_ptr<orm::DB> db_;
  std::shared_ptr<artifacts::FSStore> store_;
  fleet::Registry providers_;
  logger::LoggerPtr log_;
  Lines lines_;
  Events events_;
  std::vector<std::string> dropped_;
  events::HubPtr hub_;
  std::unique_ptr<desktop::Registry> takeovers_;
  std::unique_ptr<FleetHandler> fleetH_;
  std::unique_ptr<DesktopHandler> deskH_;
  std::unique_ptr<web::App> app_;
  std::thread serving_;
  int port_ = 0;
  fleet::SessionPtr sess_;
};

TEST_F(DesktopPodman, FrameTakeoverInputAndTrace) {
  auto frame = Call("GET", "/runs/r-1/desktop/frame");
  ASSERT_EQ(frame.Status, 200) << frame.Body;
  EXPECT_EQ(frame.Header.Get("Content-Type"), "image/png");
  EXPECT_EQ(frame.Header.Get("Cache-Control"), "no-store");
  ASSERT_GT(frame.Body.size(), 24u);
  auto be32 = [&](size_t i) {
    return (uint32_t(uint8_t(frame.Body[i])) << 24) | (uint8_t(frame.Body[i + 1]) << 16) |
           (uint8_t(frame.Body[i + 2]) << 8) | uint8_t(frame.Body[i + 3]);
  };
  EXPECT_EQ(be32(16), 1280u);
  EXPECT_EQ(be32(20), 800u);

  EXPECT_EQ(Call("POST", "/runs/r-1/desktop/events", "u-1", R"({"kind":"click","x":1,"y":1})").Status, 403);
  EXPECT_EQ(Call("POST", "/runs/r-1/desktop/takeover", "").Status, 401);
  auto took = Call("POST", "/runs/r-1/desktop/takeover");
  ASSERT_EQ(took.Status, 200) << took.Body;
  json t = json::parse(took.Body)["takeover"];
  EXPECT_EQ(t["computer_id"], desk_->ref.ID);
  EXPECT_EQ(t["agent_id"], "ag-1");
  EXPECT_EQ(t["mine"], true);
  EXPECT_EQ(Call("POST", "/runs/r-1/desktop/takeover", "u-2").Status, 409);
  auto list = json::parse(Call("GET", "/desktop/takeovers", "u-2").Body)["takeovers"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["mine"], false);

  auto click = Call("POST", "/runs/r-1/desktop/events", "u-1", R"({"kind":"click","x":40,"y":60,"extra":1})");
  ASSERT_EQ(click.Status, 200) << click.Body;
  EXPECT_EQ(json::parse(click.Body)["result"], "clicked (40,60)");
  EXPECT_EQ(PointerAt(), "40,60");
  EXPECT_EQ(Call("POST", "/runs/r-1/desktop/events", "u-1", "{nope").Status, 400);
  auto bad = Call("POST", "/runs/r-1/desktop/events", "u-1", R"({"kind":"Click"})");
  EXPECT_EQ(bad.Status, 502);
  EXPECT_EQ(json::parse(bad.Body)["error"], "unknown desktop action \"Click\"");

  EXPECT_EQ(Call("DELETE", "/runs/r-1/desktop/takeover", "u-2").Status, 409);
  auto back = Call("DELETE", "/runs/r-1/desktop/takeover");
  ASSERT_EQ(back.Status, 200);
  EXPECT_EQ(json::parse(back.Body), json({{"status", "released"}, {"event_count", 1}}));
  auto arts = db_->Select<domain::Artifact>(ctx_, "WHERE kind = 'desktop_trace'");
  ASSERT_TRUE(arts);
  ASSERT_EQ(arts->size(), 1u);
  EXPECT_EQ((*arts)[0].StepRunID, "s-1");
  auto dl = Call("GET", "/artifacts/" + (*arts)[0].ID);
  EXPECT_EQ(dl.Status, 200);
  EXPECT_EQ(json::parse(dl.Body), json::parse(R"([{"kind":"click","x":40,"y":60}])"));
  EXPECT_EQ(dl.Header.Get("Content-Disposition"), "attachment; filename=\"takeover-trace.json\"");

  // A hold with no input stores nothing.
  ASSERT_EQ(Call("POST", "/runs/r-1/desktop/takeover").Status, 200);
  EXPECT_EQ(json::parse(Call("DELETE", "/runs/r-1/desktop/takeover").Body)["event_count"], 0);
  EXPECT_EQ(db_->Count<domain::Artifact>(ctx_).value_or(-1), 1);

  // No live desktop: another organisation's caller, a run without one.
  httpclient::Request other{.Method = "GET", .URL = "http://127.0.0.1:" + std::to_string(port_) +
                                                    "/api/v1/runs/r-1/desktop/frame"};
  other.Header.Set("X-Org", "org-2");
  auto o = httpclient::Client().Do(ctx_, other);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Status, 404);
  EXPECT_EQ(json::parse(o->Body)["error"], "no live desktop for this run");
  EXPECT_EQ(Call("POST", "/runs/r-none/desktop/takeover").Status, 404);
  EXPECT_EQ(Call("GET", "/runs/r-1/desktop/vnc").Status, 426);
}

TEST_F(DesktopPodman, RelayPassesInputOnlyWhileHeld) {
  RawWS watcher;
  ASSERT_EQ(watcher.Open(port_, VNC(), "org-1", "u-1"), "");
  std::string init;
  ASSERT_TRUE(Handshake(watcher, &init));
  EXPECT_EQ((uint8_t(init[0]) << 8) | uint8_t(init[1]), 1280);
  // A second person watches beside the holder.
  RawWS other;
  ASSERT_EQ(other.Open(port_, VNC(), "org-1", "u-2"), "");
  ASSERT_TRUE(Handshake(other));

  watcher.SendBinary(Pointer(200, 300));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(PointerAt(), "5,5");

  ASSERT_EQ(Call("POST", "/runs/r-1/desktop/takeover").Status, 200);
  watcher.SendBinary(Pointer(210, 310));
  EXPECT_TRUE(PointerReaches("210,310")) << PointerAt();
  other.SendBinary(Pointer(99, 99));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(PointerAt(), "210,310");

  ASSERT_EQ(Call("DELETE", "/runs/r-1/desktop/takeover").Status, 200);
  watcher.SendBinary(Pointer(220, 320));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(PointerAt(), "210,310");

  // Both are still connected and still get pictures.
  for (RawWS* ws : {&watcher, &other}) {
    ws->SendBinary(RawOnly() + FullUpdate());
    EXPECT_GT(ReadUpdate([&](size_t n, std::string& out) { return ws->ReadBytes(n, out); }), 0);
  }
  EXPECT_FALSE(lines_.Has("viewer input rejected"));
}

TEST_F(DesktopPodman, HandBackFiveSecondsAfterTheLastView) {
  ASSERT_EQ(Call("POST", "/runs/r-1/desktop/takeover").Status, 200);
  {
    RawWS a, b;
    ASSERT_EQ(a.Open(port_, VNC(), "org-1", "u-1"), "");
    ASSERT_EQ(b.Open(port_, VNC(), "org-1", "u-1"), "");
    ASSERT_TRUE(Handshake(a));
    a.Close();  // the other view remains: no timer
    std::this_thread::sleep_for(std::chrono::milliseconds(5600));
    EXPECT_TRUE(takeovers_->Holder(desk_->ref.ID).has_value());
    b.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    // Reopening within the 5 s keeps the hold.
    RawWS again;
    ASSERT_EQ(again.Open(port_, VNC(), "org-1", "u-1"), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_TRUE(takeovers_->Holder(desk_->ref.ID).has_value());
    // Input during the hold goes into the trace the hand-back stores.
    ASSERT_EQ(Call("POST", "/runs/r-1/desktop/events", "u-1", R"({"kind":"mousemove","x":30,"y":30})").Status, 200);
  }
  // The last view is gone: 5 s later the hold ends. The registry lets go of
  // the hold before it tells the hub, so wait for both.
  for (int i = 0; i < 80 && (takeovers_->Holder(desk_->ref.ID) || !events_.Has("desktop.takeover", "\"held\":false"));
       i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(takeovers_->Holder(desk_->ref.ID).has_value());
  EXPECT_TRUE(events_.Has("desktop.takeover", "\"held\":false"));
  // The timer stores the trace just after it ends the hold.
  auto traces = [&] { return db_->Count<domain::Artifact>(ctx_, "WHERE kind = 'desktop_trace'").value_or(-1); };
  for (int i = 0; i < 50 && traces() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(traces(), 1);

  // Handed back and taken again inside the 5 s, without a view: the new
  // hold is not the one the timer was armed for, and it stays.
  {
    RawWS v;
    ASSERT_EQ(v.Open(port_, VNC(), "org-1", "u-1"), "");
    // The server counts a view after its 101 has gone out.
    for (int i = 0; i < 100 && deskH_->views(desk_->ref.ID, "u-1") == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(deskH_->views(desk_->ref.ID, "u-1"), 1);
    ASSERT_EQ(Call("POST", "/runs/r-1/desktop/takeover").Status, 200);
  }
  // The timer is armed when the server sees the view end, which on a loaded
  // machine can come later than the hand-back below would: wait for it, so
  // the timer is armed for the hold being handed back, as the case means.
  for (int i = 0; i < 100 && deskH_->views(desk_->ref.ID, "u-1") > 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(deskH_->views(desk_->ref.ID, "u-1"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(Call("DELETE", "/runs/r-1/desktop/takeover").Status, 200);
  ASSERT_EQ(Call("POST", "/runs/r-1/desktop/takeover").Status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  EXPECT_TRUE(takeovers_->Holder(desk_->ref.ID).has_value());
  EXPECT_EQ(deskH_->views(desk_->ref.ID, "u-1"), 0);
}

// The interface's VNC viewer in Chromium, driven over its standard streams.
class Viewers {
 public:
  static base::Result<std::unique_ptr<Viewers>> Start() {
    std::string script = murvo::testpaths::Source("desktop/ui/e2e/novnc-viewer.mjs");
    auto p = proc::Process::Start(proc::Command{"node", {script}}, {.StdinPipe = true, .StdoutPipe = true});
    if (!p) return base::Fail(p.error());
    auto v = std::unique_ptr<Viewers>(new Viewers(std::move(*p)));
    auto ready = v->Line();
    if (!ready) return base::Fail(ready.error());
    return v;
  }
  ~Viewers() {
    (void)proc_->Stdin()->Write("quit\n");
    (void)proc_->Stdin()->Close();
    (void)proc_->Wait();
  }
  json Do(const std::string& cmd) {
    (void)proc_->Stdin()->Write(cmd + "\n");
    auto r = Line();
    return r ? *r : json{{"event", "error"}, {"error", r.error().What()}};
  }

 private:
  explicit Viewers(std::unique_ptr<proc::Process> p) : proc_(std::move(p)) {}
  base::Result<json> Line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto j = json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;  // not one of ours
        return j;
      }
      char chunk[4096];
      auto n = proc_->Stdout()->Read(chunk);
      if (!n) return base::Fail(n.error());
      if (*n == 0) return base::Failf("the viewer ended: {}", buf_);
      buf_.append(chunk, *n);
    }
  }
  std::unique_ptr<proc::Process> proc_;
  std::string buf_;
};

TEST_F(DesktopPodman, NoVNCInChromiumThroughTheRelay) {
  if (!std::filesystem::exists(murvo::testpaths::Source("desktop/ui/node_modules/@novnc/novnc/core/rfb.js"))) {
    if (std::getenv("CI")) FAIL() << "the interface's packages are not installed";
    GTEST_SKIP() << "the interface's packages are not installed (scripts/setup installs them)";
  }
  auto v = Viewers::Start();
  ASSERT_TRUE(v) << v.error().What();
  std::string url = "ws://127.0.0.1:" + std::to_string(port_) + VNC() + "?as=";
  auto opened_holder = (*v)->Do("open holder " + url + "u-1");
  ASSERT_EQ(opened_holder["event"], "connected") << opened_holder.dump();
  // Watching only: the pointer stays.
  (*v)->Do("move holder 300 200");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(PointerAt(), "5,5");
  // Holding: the same connection moves it.
  ASSERT_EQ(Call("POST", "/runs/r-1/desktop/takeover").Status, 200);
  (*v)->Do("move holder 320 220");
  EXPECT_TRUE(PointerReaches("320,220")) << PointerAt();
  // A second person beside the holder stays connected and moves nothing.
  auto opened_other = (*v)->Do("open other " + url + "u-2");
  ASSERT_EQ(opened_other["event"], "connected") << opened_other.dump();
  (*v)->Do("move other 100 100");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(PointerAt(), "320,220");
  EXPECT_EQ((*v)->Do("state other")["connected"], true);
  // Handed back: it no longer does.
  ASSERT_EQ(Call("DELETE", "/runs/r-1/desktop/takeover").Status, 200);
  (*v)->Do("move holder 340 240");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(PointerAt(), "320,220");
  EXPECT_EQ((*v)->Do("state holder")["connected"], true);

  // Closing the holder's only page ends the hold 5 s later; reopening
  // within the 5 s keeps it. The page reopens soon after the close: on a
  // loaded machine opening a viewer in the browser takes seconds, and all of
  // that must still fall inside the 5 s. The check comes 4.5 s after the
  // reopen, so always after the first close's 5 s have run out.
  ASSERT_EQ(Call("POST", "/runs/r-1/desktop/takeover").Status, 200);
  EXPECT_EQ((*v)->Do("close holder")["event"], "closed");
  auto closed_at = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto opened_again = (*v)->Do("open again " + url + "u-1");
  ASSERT_EQ(opened_again["event"], "connected") << opened_again.dump();
  auto reopened_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed_at);
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  EXPECT_TRUE(takeovers_->Holder(desk_->ref.ID).has_value())
      << "reopened " << reopened_after.count() << " ms after the close";
  EXPECT_EQ((*v)->Do("close again")["event"], "closed");
  for (int i = 0; i < 80 && (takeovers_->Holder(desk_->ref.ID) || !events_.Has("desktop.takeover", "\"held\":false"));
       i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(takeovers_->Holder(desk_->ref.ID).has_value());
  EXPECT_TRUE(events_.Has("desktop.takeover", "\"held\":false"));
  EXPECT_EQ((*v)->Do("state other")["connected"], true);
  EXPECT_FALSE(lines_.Has("viewer input rejected"));
}

TEST_F(DesktopPodman, BadInputEndsTheConnection) {
  ASSERT_EQ(Call("POST", "/runs/r-1/desktop/takeover").Status, 200);
  {
    RawWS ws;
    ASSERT_EQ(ws.Open(port_, VNC(), "org-1", "u-1"), "");
    ASSERT_TRUE(Handshake(ws));
    ws.SendBinary(B({6, 0, 0, 0, 0x80, 0, 0, 0}));  // ClientCutText of length -2^31
    EXPECT_TRUE(ws.Ended(5000));
    EXPECT_EQ(ws.closeCode, 0);  // no close frame
  }
  for (int i = 0; i < 50 && !lines_.Has("desktop viewer closed", "viewer input rejected"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(lines_.Has("desktop viewer closed",
                         "viewer input rejected: RFB client message of 2147483656 bytes is too large"));
  {
    // A 3.5 client whose security type, shared flag and a SetEncodings
    // header would, read one byte off, hide a pointer event.
    RawWS ws;
    ASSERT_EQ(ws.Open(port_, VNC(), "org-1", "u-1"), "");
    std::string v;
    ASSERT_TRUE(ws.ReadBytes(12, v));
    ws.SendBinary("RFB 003.005\n" + B({1, 2, 0, 0, 1}) + Pointer(333, 444));
    EXPECT_TRUE(ws.Ended(5000));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(PointerAt(), "5,5");
  // The relay logs its end only after the viewer's connection is gone and
  // both of its sides have stopped: wait for the line.
  for (int i = 0; i < 150 && !lines_.Has("desktop viewer closed", "unsupported RFB protocol version"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(lines_.Has("desktop viewer closed", "unsupported RFB protocol version"));

  // A run of no run of the caller's organisation is refused before the upgrade.
  for (auto [run, org] : {std::pair{"r-none", "org-1"}, {"r-1", "org-2"}}) {
    RawWS refused;
    EXPECT_EQ(refused.Open(port_, VNC(run), org, "u-1"), "HTTP/1.1 404 Not Found") << run << " " << org;
  }
}

TEST_F(DesktopPodman, RelayThroughputBesideTheBareStream) {
  constexpr int kUpdates = 30;
  struct Tally {
    int64_t bytes = 0;
    double secs = 0;
    double MBs() const { return secs > 0 ? bytes / secs / 1e6 : 0; }
  };
  auto measure = [&](Tally& t, auto read, auto write) {
    ASSERT_TRUE(Handshake(read, write));
    write(RawOnly());
    auto start = Clock::now();
    int64_t total = 0;
    for (int i = 0; i < kUpdates; i++) {
      write(FullUpdate());
      int64_t n = ReadUpdate(read);
      ASSERT_GT(n, 0) << "update " << i;
      total += n;
    }
    t.secs += std::chrono::duration<double>(Clock::now() - start).count();
    t.bytes += total;
    EXPECT_GE(total, int64_t(kUpdates) * 1280 * 800 * 4);
  };
  // The bare stream is the session's own VNC connection. Rounds alternate
  // which goes first, so the VNC server's own pacing weighs on both alike.
  Tally bareT, relayT;
  auto bareRound = [&] {
    auto bare = sess_->DialVNC(ctx_);
    ASSERT_TRUE(bare);
    std::string buf;
    measure(
        bareT,
        [&](size_t n, std::string& out) {
          char tmp[65536];
          while (buf.size() < n) {
            auto got = (*bare)->Read(std::span<char>(tmp, sizeof tmp));
            if (!got || *got == 0) return false;
            buf.append(tmp, *got);
          }
          out = buf.substr(0, n);
          buf.erase(0, n);
          return true;
        },
        [&](const std::string& s) { (void)(*bare)->Write(s); });
    (void)(*bare)->Close();
  };
  auto relayRound = [&] {
    RawWS ws;
    ASSERT_EQ(ws.Open(port_, VNC(), "org-1", "u-1"), "");
    measure(relayT, [&](size_t n, std::string& out) { return ws.ReadBytes(n, out, 30000); },
            [&](const std::string& s) { ws.SendBinary(s); });
  };
  for (int round = 0; round < 4; round++) {
    if (round % 2) {
      bareRound();
      relayRound();
    } else {
      relayRound();
      bareRound();
    }
  }
  double bareMBs = bareT.MBs(), relayMBs = relayT.MBs();
  ASSERT_GT(bareMBs, 0);
  double ratio = relayMBs / bareMBs;
  std::printf("[ vnc relay ] raw 1280x800x32 updates: bare %.1f MB/s, relay %.1f MB/s, ratio %.2f\n", bareMBs,
              relayMBs, ratio);
  RecordProperty("bare_mb_s", std::to_string(bareMBs));
  RecordProperty("relay_mb_s", std::to_string(relayMBs));
  // The aim is 0.8 and more; half is far below any run here (0.95 to 1.2
  // on a loaded machine), so only a relay that has become slow fails.
  EXPECT_GE(ratio, 0.5);

  RawWS ws;
  ASSERT_EQ(ws.Open(port_, VNC(), "org-1", "u-1"), "");
  ASSERT_TRUE(Handshake(ws));
  ws.SendBinary(RawOnly());
  // A viewer that reads nothing for a while is slowed down, not cut off: full
  // updates asked for second by second pile up past the websocket's queue
  // limits (16 MiB) unless the relay waits for the viewer.
  for (int i = 0; i < 6; i++) {
    ws.SendBinary(FullUpdate());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  int updates = 0;
  while (true) {
    int64_t n = ReadUpdate([&](size_t k, std::string& out) { return ws.ReadBytes(k, out, 3000); });
    if (n <= 0) break;
    updates++;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_GE(updates, 1);
  EXPECT_FALSE(ws.ended());
  ws.SendBinary(FullUpdate());
  EXPECT_GT(ReadUpdate([&](size_t k, std::string& out) { return ws.ReadBytes(k, out, 30000); }), 0);
  EXPECT_FALSE(ws.ended());
}

TEST_F(DesktopPodman, StorageAndPruning) {
  // A prune takes every dangling image of the machine's podman, so another
  // checkout's prune test would take this one's (or race it): they take turns.
  testsupport::ImagePruneTurn turn;
  auto storage = Call("GET", "/fleet/storage");
  ASSERT_EQ(storage.Status, 200) << storage.Body;
  json s = json::parse(storage.Body);
  EXPECT_EQ(s["supported"], true);
  std::set<std::string> types;
  for (auto& row : s["usage"]) types.insert(row["type"].get<std::string>());
  EXPECT_TRUE(types.contains("Images")) << s["usage"].dump();
  EXPECT_FALSE(s["host"].is_null());

  // A dangling image: the same tag imported twice leaves the first untagged.
  auto tar = dir_ / "empty.tar";
  ASSERT_TRUE(proc::Run(ctx_, proc::Command{"tar", {"-cf", tar.string(), "--files-from", "/dev/null"}}).ok());
  std::string tag = "localhost/murvo-test-dangling-" + base::RandomHex(4) + ":x";
  auto first = proc::Run(ctx_, proc::Command{"podman", {"import", "-q", tar.string(), tag}});
  ASSERT_TRUE(first.ok());
  std::string firstID(base::TrimSpace(first.Stdout));
  ASSERT_TRUE(proc::Run(ctx_, proc::Command{"podman", {"import", "-q", "--message", "again", tar.string(), tag}}).ok());
  auto pruned = Call("POST", "/fleet/prune");
  ASSERT_EQ(pruned.Status, 200) << pruned.Body;
  EXPECT_GE(json::parse(pruned.Body)["removed"].get<int>(), 1);
  EXPECT_FALSE(proc::Run(ctx_, proc::Command{"podman", {"image", "exists", firstID}}).ok());
  (void)proc::Run(ctx_, proc::Command{"podman", {"rmi", "-f", tag}});
}

TEST_F(DesktopPodman, LifecycleActsOnTheContainer) {
  auto comp = testsupport::ProvisionComputer("base", "murvo-test-life-");
  ASSERT_TRUE(comp);
  domain::Computer row{.ID = comp->ref.ID, .OrgID = "org-1", .Class = "base", .Provider = "podman",
                       .ExternalID = comp->ref.ExternalID, .Status = "active", .Container = comp->ref.Container,
                       .AgentID = std::string("ag-2"), .StartedAt = base::Time::FromUnix(base::Time::Now().Unix() - 30)};
  ASSERT_TRUE(db_->Insert(ctx_, row));
  domain::StepRun sr{.ID = "s-2", .RunID = "r-1", .StepID = "step2", .ComputerID = row.ID, .Status = "running"};
  ASSERT_TRUE(db_->Insert(ctx_, sr));
  auto state = [&] {
    auto r = proc::Run(ctx_, proc::Command{"podman", {"inspect", "--format", "{{.State.Status}}", row.Container}});
    return r.ok() ? std::string(base::TrimSpace(r.Stdout)) : std::string("gone");
  };
  auto stored = [&] { return **db_->Get<domain::Computer>(ctx_, {row.ID}); };

  auto s = Call("POST", "/computers/" + row.ID + "/suspend");
  ASSERT_EQ(s.Status, 200) << s.Body;
  EXPECT_EQ(json::parse(s.Body), json({{"id", row.ID}, {"status", "suspended"}}));
  EXPECT_EQ(state(), "paused");
  EXPECT_EQ(stored().Status, "suspended");
  EXPECT_GE(stored().UsedSec, 30);
  EXPECT_TRUE(events_.Has("computer.status", "\"status\":\"suspended\""));
  EXPECT_TRUE(events_.Has("computer.status", "\"agent_id\":\"ag-2\""));

  ASSERT_EQ(Call("POST", "/computers/" + row.ID + "/resume").Status, 200);
  EXPECT_EQ(state(), "running");
  EXPECT_EQ(stored().Status, "active");

  ASSERT_EQ(Call("POST", "/computers/" + row.ID + "/terminate").Status, 200);
  EXPECT_EQ(state(), "gone");
  auto ended = stored();
  EXPECT_EQ(ended.Status, "terminated");
  ASSERT_TRUE(ended.StoppedAt);
  // The run engine forgets its lease, so the run's next step gets a new computer.
  EXPECT_EQ(dropped_, std::vector<std::string>{"r-1/" + row.ID});

  EXPECT_EQ(json::parse(Call("POST", "/computers/" + row.ID + "/resume").Body)["error"],
            "this computer was deleted and cannot be restarted");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(Call("POST", "/computers/" + row.ID + "/terminate").Status, 200);
  EXPECT_EQ(stored().StoppedAt, ended.StoppedAt);  // the first stop time stays
  comp->ref.ExternalID.clear();  // already removed
}

}  // namespace
}  // namespace murvo::handlers
