// The drive commands through the dispatcher, on folders made here, with the
// real preview server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/lib/commands.hpp"
#include "desktop/src/lib/utility.hpp"
#include "pkg/proc/pipe_end.hpp"
#include "pkg/proc/proc.hpp"
#include "tests/support/paths.hpp"

namespace fenwy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An unopenable file reads as an empty string, so a comparison with expected text fails in the
// test instead of throwing here.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A status of 0 means that no whole answer came: the connection was refused, timed out or ended
// early. Tests compare against it to show that a server is gone.
struct Http {
  int status = 0;
  std::string head, body;
};

// One request on its own connection ("Connection: close").
Http get(uint16_t port, const std::string& target, const std::string& method = "GET") {
  Http out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Each receive waits at most five seconds. A time-out makes recv return -1, which ends the read
  // loop just as a closed connection does, and whatever has arrived by then is parsed.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  // The target goes into the request line exactly as given, so "/../secret.txt" and
  // "/%2e%2e/secret.txt" reach the server without the tidying that a usual HTTP client would do
  // first.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[4096];
  // The request asks for the connection to be closed, so the end of the stream marks the end of
  // the body. Content-Length is not consulted, and a body sent after a HEAD request would show up
  // here.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t end = all.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters: the version and a space fill offsets 0 to 8, and the three
  // status digits begin at offset 9. Anything shorter, or without the blank line after the head,
  // is left at status 0.
  if (end == std::string::npos || all.size() < 12) return out;
  out.status = std::stoi(all.substr(9, 3));
  out.head = all.substr(0, end);
  out.body = all.substr(end + 4);
  return out;
}

// Each test gets a fresh temporary folder. base_ is the surroundings, where files that must stay
// out of reach are put, and drive_ is the one folder beneath it that plays the drive. The state
// objects live in reg_, so a test can fetch one and change or inspect it between commands.
class DriveCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/fenwy-drives-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    drive_ = base_ / "drive";
    fs::create_directories(drive_);
    reg_.Manage(std::make_shared<PreviewServers>(murvo::testpaths::Built("desktop/fenwy-preview")));
    reg_.Manage(std::make_shared<AppRuns>((base_ / "run-cache.json").string()));
    reg_.Manage(std::make_shared<KnownDrives>());
    d_ = std::make_unique<Dispatcher>(reg_, nullptr, CommandEnv{"http://127.0.0.1:1", "/nonexistent"});
  }
  void TearDown() override {
    // The preview servers are stopped before their folder is deleted, so that none is left running
    // on files that are gone.
    stop_all_previews(*reg_.Try<PreviewServers>());
    fs::remove_all(base_);
  }
  // Turns the dispatcher's callback into a plain return value. The promise is held by shared_ptr
  // because the callback may run on another thread and can still be finishing set_value when this
  // function returns; its own copy keeps the promise alive until then.
  Outcome call(const std::string& name, json args) {
    auto p = std::make_shared<std::promise<Outcome>>();
    auto f = p->get_future();
    EXPECT_TRUE(d_->dispatch(name, args, [p](Outcome o) { p->set_value(std::move(o)); })) << name;
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready) << name;
    return f.get();
  }
  // Missing parent folders are made first and an existing file is overwritten. The temporary
  // stream closes at the end of the statement, so the text is in the file before the next command
  // looks at it.
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((drive_ / rel).parent_path());
    std::ofstream(drive_ / rel) << text;
  }
  // The checked commands refuse the drive until this has run, so a test calls it before using
  // them.
  void register_drive() { ASSERT_TRUE(call("register_drive_paths", {{"paths", {drive_.string()}}}).ok); }
  std::string drive() const { return drive_.string(); }

  fs::path base_, drive_;
  StateRegistry reg_;
  std::unique_ptr<Dispatcher> d_;
};

TEST_F(DriveCommands, EveryDriveCommandIsOffered) {
  for (const char* name : {"serve_drive", "drive_server_port", "stop_serving_drive", "detect_drive", "drive_run_config",
                           "save_run_config", "clear_run_config", "run_drive", "drive_run", "stop_drive_run",
                           "clear_run_cache"})
    EXPECT_TRUE(command_names().contains(name)) << name;
}

TEST_F(DriveCommands, ChecksComeFirst) {
  // Nothing registered yet: every checked command refuses.
  for (const char* name : {"serve_drive", "detect_drive", "drive_run_config", "clear_run_config", "run_drive",
                           "clear_run_cache"}) {
    // The folder does exist on disk, so the refusal comes from its not being registered and not
    // from a missing path.
    auto o = call(name, {{"path", drive()}});
    EXPECT_EQ(o.error, "path is not a drive") << name;
  }
  // This command also takes a plan. A well-formed one is given, so that the drive check is what
  // fails.
  EXPECT_EQ(call("save_run_config", {{"path", drive()}, {"plan", {{"kind", "static"}}}}).error, "path is not a drive");
  // Unchecked look-ups answer null.
  for (const char* name : {"drive_run", "stop_drive_run", "drive_server_port", "stop_serving_drive"}) {
    // An unknown path is a success with a null value here, unlike the error of the checked
    // commands.
    auto o = call(name, {{"path", "/elsewhere"}});
    EXPECT_TRUE(o.ok && o.value.is_null()) << name;
  }
  // The drive is still unregistered, yet the error is about `root`: argument types are checked
  // before the drive is.
  EXPECT_EQ(call("serve_drive", {{"path", drive()}, {"root", 5}}).error,
            "invalid args `root` for command `serve_drive`: expected a string or null");
}

TEST_F(DriveCommands, PreviewsServeOnlyWhatLiesBeneathTheServedFolder) {
  register_drive();
  put("dist/index.html", "<h1>site</h1>");
  // The name holds a space, angle brackets and an ampersand, which the listing has to escape in
  // one way for the link and in another for the text.
  put("dist/a <b>&.txt", "x");
  put("dist/sub/page.txt", "page");
  put("secret.txt", "drive secret");
  std::string outside = (base_ / "outside.txt").string();
  std::ofstream(outside) << "person's file";
  // Three links with different ends: this one leaves the drive altogether, the next stays in the
  // drive but climbs out of the served "dist", and the last resolves to a file within "dist". Only
  // the last may be served.
  fs::create_symlink(outside, drive_ / "dist" / "leak.txt");
  fs::create_symlink("../secret.txt", drive_ / "dist" / "up.txt");
  fs::create_symlink("sub/page.txt", drive_ / "dist" / "inside.txt");
  // Opening a FIFO for reading normally blocks until a writer appears. A server that opened it
  // like a file would hang on this request, so the expected answer is a prompt 404.
  ASSERT_EQ(::mkfifo((drive_ / "dist" / "pipe.html").c_str(), 0600), 0);

  auto o = call("serve_drive", {{"path", drive()}, {"root", "dist"}});
  ASSERT_TRUE(o.ok) << o.error;
  uint16_t port = o.value.get<uint16_t>();
  // A null body means that only the status is compared for that target.
  struct {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/", 200, "<h1>site</h1>"},
      {"/sub/page.txt", 200, "page"},
      {"/inside.txt", 200, "page"},
      {"/leak.txt", 404, nullptr},
      {"/up.txt", 404, nullptr},
      {"/%2e%2e/secret.txt", 404, nullptr},
      {"/..%2fsecret.txt", 404, nullptr},
      {"/../secret.txt", 404, nullptr},
      {"/pipe.html", 404, nullptr},
      {"/missing", 404, nullptr},
      {"/sub", 301, nullptr},
  };
  for (const auto& c : cases) {
    auto r = get(port, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    // Checked for every row, including those without an expected body, so an error page that
    // carried the outside file's text would fail too.
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("person's file"))) << c.target;
  }
  // Without the trailing slash the same folder answered 301 above; with it, and with no index.html
  // inside, the answer is a listing.
  auto listing = get(port, "/sub/");
  EXPECT_THAT(listing.body, HasSubstr("<a href=\"page.txt\">page.txt</a>"));
  // Removing the index file while the server runs makes "/" fall back to a listing, so the choice
  // is made for each request and not once at the start.
  fs::remove(drive_ / "dist" / "index.html");
  listing = get(port, "/");
  // The link is percent-encoded (space to %20, "<" to %3C, ">" to %3E, "&" to %26), while the
  // visible text uses HTML entities and keeps its space.
  EXPECT_THAT(listing.body, HasSubstr("<a href=\"a%20%3Cb%3E%26.txt\">a &lt;b&gt;&amp;.txt</a>"));
  EXPECT_THAT(listing.head, HasSubstr("text/html"));
  auto head = get(port, "/sub/page.txt", "HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length that GET would send, 4 for "page", with no body after the head.
  EXPECT_THAT(head.head, HasSubstr("Content-Length: 4"));
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(get(port, "/", "POST").status, 405);

  // The same drive again: the same server, whatever the root.
  auto again = call("serve_drive", {{"path", drive()}, {"root", nullptr}});
  EXPECT_EQ(again.value, port);
  EXPECT_EQ(call("drive_server_port", {{"path", drive()}}).value, port);
  EXPECT_TRUE(call("stop_serving_drive", {{"path", drive()}}).ok);
  EXPECT_TRUE(call("drive_server_port", {{"path", drive()}}).value.is_null());
  EXPECT_EQ(get(port, "/").status, 0) << "the server is gone";
}

// A connection to the loopback port, or -1; a small receive buffer makes
// the server wait for room to send.
int dial(uint16_t port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero leaves the system's default size. The option is set before connect because TCP settles
  // its window scaling during the handshake.
  if (rcvbuf) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The next whole answer on a kept connection (its head and a body of its
// Content-Length); status 0 when the connection ended first.
Http next_answer(int fd, std::string& pending) {
  // Bytes received beyond the current answer stay in `pending`, so the caller must pass the same
  // string for every answer on one connection. When two answers arrive in a single recv, the
  // second call may find its answer there without reading at all.
  Http out;
  char buf[65536];
  auto more = [&] {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos)
    if (!more()) return out;
  out.head = pending.substr(0, end);
  // An answer without this header has no known end on a kept connection, so it is reported with
  // status 0 and its bytes are left in `pending`.
  size_t at = out.head.find("Content-Length: ");
  if (at == std::string::npos) return out;
  // "Content-Length: " is 16 characters, and stoul stops at the carriage return after the digits.
  size_t len = std::stoul(out.head.substr(at + 16));
  // The whole answer is the head, the four bytes of the blank line and the body. With a head of 60
  // bytes and a length of 5, reading goes on until 69 bytes are there.
  while (pending.size() < end + 4 + len)
    if (!more()) return out;
  // The status is filled in only once the body is complete, so a connection cut in the middle of a
  // body is reported as 0 even if its head said 200.
  out.status = std::stoi(out.head.substr(9, 3));
  out.body = pending.substr(end + 4, len);
  // Removes just this answer; what follows belongs to the next one.
  pending.erase(0, end + 4 + len);
  return out;
}

TEST_F(DriveCommands, PreviewConnectionsStayOpenAndCarryLargeFilesWhole) {
  register_drive();
  put("a.txt", "first");
  put("b.txt", "second");
  std::string big(12 << 20, '\0');  // beyond what a socket buffers
  // 7919 leaves 15 when divided by 26, so the letters step by 15 (a, p, e, t and so on) and repeat
  // only after 26 bytes. A block that is lost, doubled or misplaced by a distance that is not a
  // multiple of 26 therefore changes the contents.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  put("big.bin", big);
  auto o = call("serve_drive", {{"path", drive()}});
  ASSERT_TRUE(o.ok) << o.error;
  uint16_t port = o.value.get<uint16_t>();

  // Requests sent in one write on one connection are answered in order, and
  // the connection serves more after them; a large file comes whole to a
  // reader slower than the server's sends.
  int fd = dial(port, 4096);
  ASSERT_GE(fd, 0);
  // Both heads travel in one send, and neither asks for the connection to be closed, so HTTP/1.1
  // keeps it open by default.
  std::string two = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /b.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
  std::string pending;
  EXPECT_EQ(next_answer(fd, pending).body, "first");
  EXPECT_EQ(next_answer(fd, pending).body, "second");
  std::string get_big = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, get_big.data(), get_big.size(), MSG_NOSIGNAL);
  Http r = next_answer(fd, pending);
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.head, HasSubstr("Content-Length: " + std::to_string(big.size())));
  // A plain boolean is tested so that a failure prints the two sizes and not 12 MiB of text.
  EXPECT_TRUE(r.body == big) << "the large file's " << r.body.size() << " bytes differ from its " << big.size();
  ::send(fd, two.data(), two.size(), MSG_NOSIGNAL);
  // The connection has to be still in step after the large body: one byte too many or too few
  // would spoil these two answers.
  EXPECT_EQ(next_answer(fd, pending).body, "first");
  EXPECT_EQ(next_answer(fd, pending).body, "second");
  ::close(fd);

  // More connections at once than the server has threads: each is answered,
  // several times over, with its own files.
  std::vector<std::thread> clients;
  // The client threads only count their successes, and the single check is made after all of them
  // have been joined.
  std::atomic<int> served{0};
  for (int c = 0; c < 40; ++c) {
    clients.emplace_back([&, c] {
      int cfd = dial(port);
      if (cfd < 0) return;
      std::string left;
      for (int i = 0; i < 20; ++i) {
        // Client 0 starts with /b.txt and client 1 with /a.txt, and each alternates from then on.
        // Neighbouring connections thus ask for different files at the same step, and an answer
        // sent to the wrong connection would have the wrong body.
        std::string target = (c + i) % 2 ? "/a.txt" : "/b.txt";
        std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
        ::send(cfd, req.data(), req.size(), MSG_NOSIGNAL);
        if (next_answer(cfd, left).body == ((c + i) % 2 ? "first" : "second")) ++served;
      }
      ::close(cfd);
    });
  }
  for (auto& t : clients) t.join();
  // 40 clients with 20 requests each make 800. A client that could not connect adds nothing, so it
  // leaves the total at least 20 short.
  EXPECT_EQ(served.load(), 40 * 20);
}

TEST_F(DriveCommands, PartialHeadsCannotHoldThePreviewServer) {
  // Every slot taken by a connection that sends one byte of a head and no
  // more: each is dropped at the head deadline, and a real request is served.
  ::setenv("FENWY_PREVIEW_HEAD_MS", "1000", 1);
  register_drive();
  put("index.html", "<h1>site</h1>");
  // The shorter deadline is in the environment only around this call, which starts the server; it
  // is removed straight afterwards so that servers started later do not get it.
  auto o = call("serve_drive", {{"path", drive()}});
  ::unsetenv("FENWY_PREVIEW_HEAD_MS");
  ASSERT_TRUE(o.ok) << o.error;
  uint16_t port = o.value.get<uint16_t>();
  std::vector<int> partial;
  for (int i = 0; i < 300; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      // A connection that is turned away is left out, so `partial` holds connected sockets only.
      continue;
    }
    ::send(fd, "G", 1, MSG_NOSIGNAL);
    partial.push_back(fd);
  }
  // They keep trickling, a byte each well within any idle time-out.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      // "GEEE..." never contains the blank line that ends a head, so these requests stay
      // unfinished however long they go on. MSG_DONTWAIT keeps one full socket from holding up the
      // rest, and MSG_NOSIGNAL stops a connection already dropped by the server from killing the
      // test with SIGPIPE.
      for (int fd : partial) ::send(fd, "E", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(200ms);
    }
  });
  int status = 0;
  // Early attempts may be refused or time out while the slots are taken, so the request is
  // repeated until it gets a 200 or 30 seconds have passed.
  for (auto until = std::chrono::steady_clock::now() + 30s; status != 200 && std::chrono::steady_clock::now() < until;) {
    status = get(port, "/").status;
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  // The thread uses `partial` by reference and is joined before the descriptors are closed.
  // Otherwise it could send to a number that has since been given to another file or socket.
  stop = true;
  trickle.join();
  EXPECT_EQ(status, 200);
  for (int fd : partial) ::close(fd);
}

TEST_F(DriveCommands, PreviewServerLifecycle) {
  register_drive();
  // A folder that exists outside the drive and one that does not exist give different errors
  // below, which shows that the root is looked up before its place is judged.
  fs::create_directories(base_ / "beside");
  EXPECT_EQ(call("serve_drive", {{"path", drive()}, {"root", "../beside"}}).error, "path is not a drive");
  EXPECT_EQ(call("serve_drive", {{"path", drive()}, {"root", "../nothing"}}).error, "drive directory not found");
  // This path begins with the drive's own text, so a comparison of bare string prefixes would
  // wrongly accept it.
  EXPECT_EQ(call("serve_drive", {{"path", drive() + "-old"}}).error, "path is not a drive");

  auto o = call("serve_drive", {{"path", drive()}});
  ASSERT_TRUE(o.ok) << o.error;
  auto servers = reg_.Try<PreviewServers>();
  int pid = 0;
  {
    // The map is read under its mutex because the commands may change it from other threads. Only
    // the pid is taken out, and the signal is sent after the lock is released.
    std::lock_guard lk(servers->mu);
    pid = servers->servers.at(drive()).child->Pid();
  }
  ::kill(pid, SIGKILL);
  auto until = std::chrono::steady_clock::now() + 5s;
  json port = o.value;
  // `port` starts as the old number, so the look-up is made at least once and then repeated until
  // the dead server is noticed.
  while (!port.is_null() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    port = call("drive_server_port", {{"path", drive()}}).value;
  }
  EXPECT_TRUE(port.is_null()) << "a server killed from outside is forgotten";
  // The forgotten entry does not stand in the way of a new server for the same drive.
  o = call("serve_drive", {{"path", drive()}});
  ASSERT_TRUE(o.ok) << o.error;
  // Its lifeline: when fenwy's end of its standard input closes, it ends.
  std::shared_ptr<murvo::proc::Process> child;
  {
    std::lock_guard lk(servers->mu);
    // The copied pointer keeps the process object usable for the waiting below even if the map
    // entry is dropped meanwhile.
    child = servers->servers.at(drive()).child;
  }
  (void)child->Stdin()->Close();
  until = std::chrono::steady_clock::now() + 5s;
  while (!child->TryWait() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  // No signal was sent this time, so the server must have ended by itself on seeing the end of its
  // input.
  EXPECT_TRUE(child->TryWait());
  // Stopping succeeds although the process has already ended.
  EXPECT_TRUE(call("stop_serving_drive", {{"path", drive()}}).ok);

  // Two ways of failing to start follow: a program that cannot be executed at all, and one that
  // starts but exits with status 1 before serving anything.
  servers->program = (base_ / "no-such-server").string();
  EXPECT_EQ(call("serve_drive", {{"path", drive()}}).error,
            "could not start the preview server: No such file or directory");
  servers->program = "/bin/false";
  EXPECT_EQ(call("serve_drive", {{"path", drive()}}).error, "the preview server exited immediately (exit status 1)");
  // A failed start leaves no server entry behind for the drive.
  EXPECT_TRUE(call("drive_server_port", {{"path", drive()}}).value.is_null());
}

TEST_F(DriveCommands, RunConfigurationsAreSavedAndClearedInsideTheDrive) {
  register_drive();
  put("web/index.html", "");
  // A second folder with a page gives the saved plan something to name that differs from the
  // detected "web".
  put("zsite/index.html", "");
  auto config = [&] { return call("drive_run_config", {{"path", drive()}}).value; };
  json before = config();
  EXPECT_EQ(before["custom"], false);
  EXPECT_EQ(before["plan"], before["detected"]);
  EXPECT_EQ(before["plan"]["root"], "web");

  // Each row is a plan and the beginning of the error it must give. "web/../.." starts inside the
  // drive but ends in its parent; the two node-web rows lack the port and the command in turn; the
  // last two are malformed arguments, refused with a different kind of message.
  struct {
    json plan;
    const char* error;
  } refused[] = {
      {{{"kind", "static"}, {"root", "web/../.."}}, "The folder must be inside the drive."},
      {{{"kind", "static"}, {"root", "nope"}}, "There is no folder called nope in this drive."},
      {{{"kind", "node-web"}, {"command", {"npm"}}}, "An app needs a start command and a port."},
      {{{"kind", "node-web"}, {"port", 3000}}, "An app needs a start command and a port."},
      {{{"kind", "static"}, {"port", "80"}},
       "invalid args `plan` for command `save_run_config`: the run plan's \"port\" must be a number from 0 to 65535, "
       "or null"},
      {{{"kind", "vue"}}, "invalid args `plan` for command `save_run_config`: the run plan's kind \"vue\" is not one"},
  };
  for (const auto& c : refused) {
    auto o = call("save_run_config", {{"path", drive()}, {"plan", c.plan}});
    EXPECT_THAT(o.error, StartsWith(c.error)) << c.plan.dump();
  }
  EXPECT_FALSE(fs::exists(drive_ / ".murvo")) << "nothing written before the checks pass";
  // This check takes the raw request text, because a parsed JSON object keeps just one value for a
  // repeated key.
  EXPECT_EQ(repeated_key_error("save_run_config", R"({"args":{"path":"/d","plan":{"kind":"static","kind":"files"}}})"),
            "invalid args for command `save_run_config`: the key \"kind\" is given twice");
  // The same key at two levels, inside the plan and beside it, is not a repetition.
  EXPECT_FALSE(repeated_key_error("save_run_config", R"({"args":{"plan":{"kind":"static"},"kind":1}})"));

  // The root is given with spaces and outer slashes and comes out as "zsite". The caller's reasons
  // are accepted but not stored.
  auto saved = call("save_run_config", {{"path", drive()},
                                        {"plan", {{"kind", "static"}, {"root", " /zsite/ "}, {"label", "Mine"},
                                                  {"reasons", {"from the page"}}}}});
  ASSERT_TRUE(saved.ok) << saved.error;
  // Pins the exact bytes: the key order, two-space indentation, the fields not given written out
  // as empty or null, and a final newline.
  EXPECT_EQ(read(drive_ / ".murvo" / "run.json"),
            "{\n  \"kind\": \"static\",\n  \"root\": \"zsite\",\n  \"label\": \"Mine\",\n  \"install\": [],\n"
            "  \"command\": [],\n  \"env\": {},\n  \"port\": null,\n  \"reasons\": []\n}\n");
  json after = config();
  EXPECT_EQ(after["custom"], true);
  // The reason is supplied when the file is read; the saved list is empty.
  EXPECT_EQ(after["plan"]["reasons"], json({"Set in .murvo/run.json"}));
  EXPECT_EQ(after["detected"], before["detected"]);
  // detect_drive answers with the effective plan, so a saved one takes precedence there as well.
  EXPECT_EQ(call("detect_drive", {{"path", drive()}}).value, after["plan"]);

  EXPECT_TRUE(call("clear_run_config", {{"path", drive()}}).ok);
  // Clearing removes the file only and leaves the folder.
  EXPECT_TRUE(fs::is_directory(drive_ / ".murvo"));
  EXPECT_EQ(config(), before);
  EXPECT_TRUE(call("clear_run_config", {{"path", drive()}}).ok) << "nothing to clear";
  // Written directly, past the checks made on saving, so the reading side has to reject the root
  // by itself and fall back to the detected plan.
  put(".murvo/run.json", R"({"kind":"static","root":"../x"})");
  EXPECT_EQ(config(), before) << "a saved root that climbs out is ignored";
}

TEST_F(DriveCommands, SavesNeverWriteThroughPlantedLinks) {
  register_drive();
  fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "run.json") << "person's file";
  std::ofstream(base_ / "notes") << "person's notes";
  json plan = {{"kind", "static"}};

  // The folder itself is the link here. Following it would overwrite, or on clearing delete, the
  // run.json outside the drive, so both commands must refuse.
  fs::create_directory_symlink(outside, drive_ / ".murvo");
  auto o = call("save_run_config", {{"path", drive()}, {"plan", plan}});
  EXPECT_THAT(o.error, HasSubstr(".murvo in this drive is not a plain folder"));
  EXPECT_EQ(read(outside / "run.json"), "person's file");
  EXPECT_THAT(call("clear_run_config", {{"path", drive()}}).error, HasSubstr("not a plain folder"));
  EXPECT_EQ(read(outside / "run.json"), "person's file");

  fs::remove(drive_ / ".murvo");
  fs::create_directories(drive_ / ".murvo");
  // Now the folder is real and the file name is the link. Saving is allowed, but it has to put a
  // new file in the link's place and leave the target untouched.
  fs::create_symlink(base_ / "notes", drive_ / ".murvo" / "run.json");
  ASSERT_TRUE(call("save_run_config", {{"path", drive()}, {"plan", plan}}).ok);
  EXPECT_EQ(read(base_ / "notes"), "person's notes");
  // symlink_status looks at the name itself; status would follow a link and could report the
  // target as a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(drive_ / ".murvo" / "run.json")));
  fs::remove(drive_ / ".murvo" / "run.json");
  fs::create_symlink(base_ / "notes", drive_ / ".murvo" / "run.json");
  // Clearing removes the link and not the notes it points to.
  ASSERT_TRUE(call("clear_run_config", {{"path", drive()}}).ok);
  EXPECT_FALSE(fs::exists(fs::symlink_status(drive_ / ".murvo" / "run.json")));
  EXPECT_EQ(read(base_ / "notes"), "person's notes");
}

// Starts refused before podman is asked anything: a wrapper on the tool path
// notes every call.
TEST_F(DriveCommands, RunDriveRefusalsRunNoPodman) {
  fs::path wrap = base_ / "bin";
  fs::create_directories(wrap);
  std::ofstream(wrap / "podman") << "#!/bin/sh\necho \"$@\" >> '" << (base_ / "podman-calls").string() << "'\nexit 1\n";
  fs::permissions(wrap / "podman", fs::perms::owner_all);
  // Kept so that the search path can be put back, since the environment is shared by all tests in
  // the process.
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (wrap.string() + ":" + old_path).c_str(), 1);
  fs::path comma = base_ / "a,b";
  fs::create_directories(comma);
  // The folder has a start script, so it does count as an app, and the refusal below is due to the
  // comma in its path.
  std::ofstream(comma / "package.json") << R"({"scripts":{"start":"node s.js"}})";
  put("index.html", "");
  ASSERT_TRUE(call("register_drive_paths", {{"paths", {drive(), comma.string()}}}).ok);
  EXPECT_EQ(call("run_drive", {{"path", drive()}}).error, "this drive has no app to run in a container");
  EXPECT_THAT(call("run_drive", {{"path", comma.string()}}).error, HasSubstr("comma or a control character"));
  // Written straight into the drive because save_run_config would refuse a node-web plan without a
  // port.
  put(".murvo/run.json", R"({"kind":"node-web","command":["npm"]})");
  EXPECT_EQ(call("run_drive", {{"path", drive()}}).error, "the run plan has no command or port");
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(fs::exists(base_ / "podman-calls"));
  // The run cache is not written for a refused start either.
  EXPECT_FALSE(fs::exists(base_ / "run-cache.json"));
}

}  // namespace
}  // namespace fenwy
