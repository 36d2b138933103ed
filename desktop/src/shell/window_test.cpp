// fenwy's real window under a virtual X server: start-up with a stand-in
// server that records what it was given, the built-in page on screen, the
// exit path, and the command bridge as pages see it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/src/apprun/apprun.hpp"
#include "pkg/base/context.hpp"
#include "pkg/proc/pipe_end.hpp"
#include "pkg/proc/proc.hpp"
#include "tests/support/paths.hpp"

namespace fs = std::filesystem;
namespace proc = murvo::proc;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

// A file that is missing or cannot be opened gives an empty string, so callers may poll a file
// before the program has made it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Asks pred about every 100 ms. The limit is looked at between calls, so a slow pred can overrun
// it, and pred is called from this thread only.
template <typename F>
bool wait_until(F&& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last look after the deadline, so that a condition met during the final sleep still counts.
  return pred();
}

// One Xvfb for the whole suite, on a display it picks itself.
class Display {
 public:
  // Xvfb starts at the first call and the same object is handed out for the rest of the test
  // process.
  static Display& get() {
    static Display d;
    return d;
  }
  // Such as ":99". It stays empty when the pipe, the start or the read of the number failed; SetUp
  // turns that into a failure of the case.
  std::string name;

 private:
  Display() {
    // A plain pipe without close-on-exec: Xvfb must inherit the write end under the number it is
    // told in -displayfd.
    int fds[2];
    if (::pipe(fds) != 0) return;
    auto p = proc::Process::Start(
        proc::Command{"Xvfb", {"-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}},
        {});
    ::close(fds[1]);
    if (!p) return;
    xvfb_ = std::move(*p);
    // Xvfb writes its display number and a newline once it has picked one, so this read also waits
    // for it to be ready. With our own write end closed, an Xvfb that dies early gives end of file
    // instead of a hang. "99\n" becomes ":99".
    std::string num;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    ::close(fds[0]);
    if (!num.empty()) name = ":" + num;
  }
  std::unique_ptr<proc::Process> xvfb_;
};

// Only standard output comes back; the exit status is dropped, so a tool that failed shows as text
// without the expected words.
std::string run_out(const std::string& prog, const std::vector<std::string>& args) {
  auto r = proc::Run(murvo::base::Background(), proc::Command{prog, args}, {.Timeout = 20s});
  return r.Stdout;
}

// Distinct colours in the window's area of a screen grab, or -1.
int colours_on_screen(const std::string& display, int w, int h) {
  // The grab is in the XWD format: a header, a colour table, then the rows of pixels.
  auto r = proc::Run(murvo::base::Background(), proc::Command{"xwd", {"-display", display, "-root", "-silent"}},
                     {.Timeout = 20s});
  const std::string& d = r.Stdout;
  // The fixed part of an XWD header takes 100 bytes; with less there is nothing to read the fields
  // below from.
  if (d.size() < 100) return -1;
  // Header fields are big-endian whatever the machine. The casts through uint8_t keep a byte of
  // 0x80 or more from being sign-extended into the upper bits.
  auto u32 = [&](size_t off) {
    return (uint32_t(uint8_t(d[off])) << 24) | (uint32_t(uint8_t(d[off + 1])) << 16) |
           (uint32_t(uint8_t(d[off + 2])) << 8) | uint32_t(uint8_t(d[off + 3]));
  };
  uint32_t header = u32(0), width = u32(16), height = u32(20), bpp = u32(44), bpl = u32(48), ncolors = u32(76);
  (void)bpp;
  // Also guards the division by width. For a row of 1600 pixels in 6400 bytes the step is 4 bytes
  // a pixel; fewer than 3 would not hold a full colour.
  if (width == 0 || bpl / width < 3) return -1;
  uint32_t step = bpl / width;
  // The header size in the file covers the window name stored after the fixed fields, and each
  // colour table entry takes 12 bytes; the pixels start after both.
  size_t off = header + ncolors * 12;
  std::set<uint32_t> seen;
  // Every second pixel of every second row is enough to tell a drawn page from a blank one: 720 x
  // 450 samples for 1440 x 900. The area is cut to the size of the grab.
  for (uint32_t y = 0; y < std::min<uint32_t>(height, h); y += 2)
    for (uint32_t x = 0; x < std::min<uint32_t>(width, w); x += 2) {
      size_t at = off + y * bpl + x * step;
      if (at + 4 > d.size()) return -1;
      // The shift drops the fourth byte read, which is padding or, with a step of 3, already part
      // of the next pixel; it must not make equal colours differ.
      seen.insert(u32(at) >> 8);
    }
  return static_cast<int>(seen.size());
}

// A home of its own, fenwy copied beside a stand-in server, and tools on PATH
// that record how they were called.
class Desk {
 public:
  explicit Desk(const std::string& binary, const std::string& mode) : mode_(mode) {
    // The process id and the counter keep apart suites that run side by side and the two desks of
    // one case. end_stale_servers finds leftovers by the "fenwy-gui-" in this name, so the two
    // must change together.
    root_ = fs::temp_directory_path() / ("fenwy-gui-" + std::to_string(::getpid()) + "-" + std::to_string(next_++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "tools");
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "out");
    fs::copy_file(binary, root_ / "bin" / "fenwy");
    fs::copy_file(murvo::testpaths::Source("desktop/src/testdata") + "/fake_server.py",
                  root_ / "bin" / "murvo-server-bin");
    fs::copy_file(murvo::testpaths::Built("desktop/fenwy-preview"), root_ / "bin" / "fenwy-preview");
    // Appends the arguments to out/opened, one line a call, so a case can compare both what was
    // opened and how often.
    tool("xdg-open", "#!/bin/sh\necho \"$@\" >> " + (root_ / "out" / "opened").string() + "\n");
    // A runtime with the base image but not the desktop image.
    tool("podman",
         "#!/bin/sh\ncase \"$1 $2 $3\" in\n  '--version  ') echo 'podman version 4.3.1';;\n"
         "  'image exists murvo-base:latest') exit 0;;\n  *) exit 1;;\nesac\n");
  }
  ~Desk() {
    // A case that failed half way leaves fenwy's server behind when fenwy
    // itself is killed; it would hold the server's port for every later case.
    stop(SIGKILL);
    // stop() has reaped only the process that start() made. The negative number signals everything
    // still in its group; for a group with no members left kill fails, and that is ignored.
    for (pid_t group : groups_) ::kill(-group, SIGKILL);
    // Last, when the processes that write below this folder have been ended.
    fs::remove_all(root_);
  }
  // The stand-in server of an earlier case that outlived its fenwy would
  // hold 8110 for this one (the window cases never run beside each other).
  void end_stale_servers() {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string pid = e.path().filename().string();
      // Entries of /proc that are not wholly digits are not processes.
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream f(e.path() / "cmdline");
      // The arguments in cmdline are separated by NUL bytes, so the whole file is read and
      // searched as one string. A process that ended meanwhile gives an empty string and is passed
      // over.
      std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (cmd.find("/fenwy-gui-") == std::string::npos || cmd.find("/bin/murvo-server-bin") == std::string::npos ||
          cmd.find(root_.string() + "/") != std::string::npos)
        continue;
      ::kill(std::stoi(pid), SIGKILL);
    }
  }
  // Replaces a tool of the same name, which is how a case swaps the podman stub for the real one
  // before start(). The stream is a temporary, closed at the end of its statement, so the script
  // is complete before it can be run.
  void tool(const std::string& name, const std::string& script) {
    std::ofstream(root_ / "tools" / name) << script;
    fs::permissions(root_ / "tools" / name, fs::perms::owner_all);
  }

  // With a launcher, fenwy is started by a shell that names itself in
  // MURVO_LAUNCHER_PID, as scripts/run does; the shell is then the child.
  void start(std::vector<std::string> extra_env = {}, bool launcher = false) {
    // Cleared so that a wait after a second start cannot be met by a line of the first. An earlier
    // run must have been stopped by then: stop() has joined the threads that write to these
    // strings.
    out_.clear();
    err_.clear();
    end_stale_servers();
    const char* path = std::getenv("PATH");
    // Home and the XDG folders all lie below root_, so a case touches nothing of the person
    // running it, and app_dir() and log() are built on the same paths. The tools folder leads PATH
    // so that the stubs win over installed programs.
    std::vector<std::string> env = {
        "DISPLAY=" + Display::get().name,
        "HOME=" + (root_ / "home").string(),
        "XDG_DATA_HOME=" + (root_ / "home" / "data").string(),
        "XDG_STATE_HOME=" + (root_ / "home" / "state").string(),
        "XDG_CACHE_HOME=" + (root_ / "home" / "cache").string(),
        "XDG_RUNTIME_DIR=" + (root_ / "home").string(),
        "FAKE_OUT=" + (root_ / "out").string(),
        "FAKE_MODE=" + mode_,
        "FAKE_PAGES=" + murvo::testpaths::Source("desktop/src/testdata") + "/pages",
        "PATH=" + (root_ / "tools").string() + ":" + (path ? path : "/usr/bin:/bin"),
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
    };
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    proc::Command cmd{(root_ / "bin" / "fenwy").string(), {}, env, root_.string()};
    if (launcher) {
      // The shell takes fenwy's path as $0 and the pid file as $1. $$ is the shell's own pid and
      // $! that of fenwy, written out because pid() knows only the shell; wait keeps the shell
      // alive as the launcher. cmd.Path is used here, so it may be replaced only afterwards.
      cmd.Args = {"-c", "MURVO_LAUNCHER_PID=$$ \"$0\" & echo $! >\"$1\"; wait", cmd.Path,
                  (root_ / "out" / "fenwy.pid").string()};
      cmd.Path = "/bin/sh";
    }
    // A group of its own lets ~Desk reach what the child leaves behind without signalling the test
    // itself.
    auto p = proc::Process::Start(cmd, {.StdoutPipe = true, .StderrPipe = true, .ProcessGroup = true});
    // A failed assertion leaves only start(), not the case; child_ then stays empty and stop() has
    // nothing to do.
    ASSERT_TRUE(p) << p.error().What();
    child_ = std::move(*p);
    groups_.push_back(child_->Pid());
    // Each pipe has a thread that drains it, or fenwy would block on a full pipe as soon as it
    // printed enough. The thread holds a bare pointer into child_, so it must end before child_
    // does.
    readers_.emplace_back([this, pipe = child_->Stdout()] { collect(pipe, out_); });
    readers_.emplace_back([this, pipe = child_->Stderr()] { collect(pipe, err_); });
  }
  // Signals fenwy and waits for it; returns how long it took to end.
  std::chrono::milliseconds stop(int sig, std::chrono::seconds limit = 60s) {
    // Makes a second call harmless, such as the one from ~Desk after a case has stopped fenwy
    // itself.
    if (!child_) return 0ms;
    auto t0 = std::chrono::steady_clock::now();
    ::kill(child_->Pid(), sig);
    wait_until([&] {
      // WNOWAIT only looks and leaves the exit status for Wait() below. With WNOHANG a child still
      // running also gives 0, and only si_pid tells the two apart, hence the zeroed struct.
      siginfo_t info{};
      return ::waitid(P_PID, child_->Pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
    }, limit);
    // Ends a child that outstayed the limit. One that has ended is not reaped yet, so its pid
    // cannot have passed to another process.
    child_->Kill();
    (void)child_->Wait();
    exit_ = child_->Exited();
    // Joins the readers, which end when the last holder of the pipes has closed them; after this
    // out() and err() are complete. It has to come before child_.reset(), which the readers'
    // pointers depend on.
    readers_.clear();
    child_.reset();
    // Measured after the joins, so the time includes waiting for any other process that still held
    // the output pipes.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }
  // A copy taken under the lock, because the readers may be appending at that moment.
  std::string out() {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard lk(mu_);
    return err_;
  }
  // The direct child: fenwy, or the shell when started with a launcher. It is 0 when nothing runs.
  int pid() const { return child_ ? child_->Pid() : 0; }
  fs::path app_dir() const { return root_ / "home" / "data" / "dev.murvos.fenwy"; }
  std::string log() const { return slurp(root_ / "home" / "state" / "dev.murvos.fenwy" / "logs" / "Murvo.log"); }
  fs::path out_dir() const { return root_ / "out"; }
  // A missing or half-written record gives a discarded value instead of an exception; is_object()
  // is false for it.
  json server_record() const { return json::parse(slurp(root_ / "out" / "env.json"), nullptr, false); }
  // xwininfo prints each title in quotes, and this text must equal kTitle in window.cpp byte for
  // byte.
  bool window_shown() {
    std::string tree = run_out("xwininfo", {"-display", Display::get().name, "-root", "-tree"});
    return tree.find("\"Fenwy — AI agent murvos\"") != std::string::npos;
  }
  std::optional<proc::ExitStatus> exit_;

 private:
  void collect(proc::PipeEnd* pipe, std::string& into) {
    std::string buf(4096, '\0');
    while (true) {
      // An error and the end of the stream both end the thread. The lock is taken only after the
      // read, so out() and err() never wait for fenwy to print something.
      auto n = pipe->Read(buf);
      if (!n || *n == 0) return;
      std::lock_guard lk(mu_);
      into.append(buf.data(), *n);
    }
  }
  static inline int next_ = 0;
  std::string mode_;
  fs::path root_;
  std::unique_ptr<proc::Process> child_;
  std::vector<pid_t> groups_;  // every fenwy started, each leading its own group
  std::mutex mu_;
  std::string out_, err_;
  // Declared last, so destroyed and joined first, while the mutex and the strings the threads use
  // still exist.
  std::vector<std::jthread> readers_;
};

// The 26 names in the order the server must receive them; the first case compares them with the
// tail of the recorded environment.
const std::vector<std::string> kContract = {
    "PATH", "MURVO_SERVER_MODE", "PORT", "MURVO_LISTEN_HOST", "AUTH_JWKS_URL", "AUTH_ISSUER", "QUIBRA_AUTH_API_URL",
    "SMART_ROUTER_URL", "SMART_ROUTER_KEY", "PLANNER_MODEL", "MURVO_DATA_DIR", "QUENDEL_BASE_URL",
    "QUENDEL_INTERNAL_TOKEN", "MURVO_GATEWAY_URL", "MURVO_STEP_TOKEN_SECRET", "VASK_BASE_URL", "VASK_INTERNAL_TOKEN",
    "NOTIFICATIONS_BASE_URL", "MURVO_WORKER_URL", "GEMINI_API_KEY", "GEMINI_LIVE_MODEL", "GITHUB_APP_CLIENT_ID",
    "GITHUB_APP_PRIVATE_KEY_PATH", "GITHUB_APP_CLIENT_SECRET", "GOOGLE_OAUTH_CREDENTIALS_PATH",
    "GOOGLE_PICKER_KEY_PATH"};

class FenwyWindow : public ::testing::Test {
 protected:
  // Each case takes the machine's fixed port 8110; a suite of another
  // checkout on this machine waits for the lock as ours waits for its.
  void SetUp() override {
    // Fails the case before the lock is taken.
    ASSERT_FALSE(Display::get().name.empty()) << "Xvfb did not start";
    // Close-on-exec, because a flock belongs to the open file: a fenwy that inherited the
    // descriptor could hold the lock after TearDown. When the file cannot be opened, the case runs
    // without the lock.
    portsLock_ = ::open(FENWY_FIXED_PORTS_LOCK, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (portsLock_ >= 0) ::flock(portsLock_, LOCK_EX);
  }
  void TearDown() override {
    // Closing the only descriptor releases the lock. The case's Desk is already destroyed here, so
    // the port is given up before the next suite may take it.
    if (portsLock_ >= 0) ::close(portsLock_);
  }

 private:
  int portsLock_ = -1;
};

TEST_F(FenwyWindow, StartsTheServerWithTheStartContractShowsThePageAndStopsItAtTerm) {
  Desk d(murvo::testpaths::Built("desktop/fenwy"), "normal");
  // The test is fenwy's launcher: fenwy watches it and names itself to the server instead.
  d.start({"PORT=1", "SMART_ROUTER_URL=   ", "VASK_BASE_URL= http://chat.test ", "PLANNER_MODEL=", "SMART_ROUTER_KEY=k",
           "MURVO_WORKER_URL=", "GEMINI_API_KEY=from-the-environment",
           "MURVO_LAUNCHER_PID=" + std::to_string(::getpid())});
  ASSERT_TRUE(wait_until([&] { return d.out().find("Sidecar running on port: 8110") != std::string::npos; }, 30s))
      << d.out() << d.err();

  json rec = d.server_record();
  ASSERT_TRUE(rec.is_object());
  auto env = rec["env"];
  // Also keeps the subtraction in the loop below from wrapping round. With 40 recorded variables
  // the tail starts at index 14.
  ASSERT_GE(env.size(), kContract.size());
  std::map<std::string, std::string> value;
  std::vector<std::string> last;
  for (size_t i = env.size() - kContract.size(); i < env.size(); ++i) last.push_back(env[i][0]);
  // A name that occurs twice keeps its later value here.
  for (const auto& kv : env) value[kv[0]] = kv[1];
  EXPECT_EQ(last, kContract) << "the contract's variables come last, in their order";
  EXPECT_EQ(value["MURVO_SERVER_MODE"], "local");
  // The PORT=1 given above must not get through.
  EXPECT_EQ(value["PORT"], "8110");
  EXPECT_EQ(value["MURVO_LISTEN_HOST"], "");
  // A value of blanks only counts as unset and gives the default, while blanks around real text
  // are passed on untouched, as the next line shows; PLANNER_MODEL, set but empty, stays empty.
  EXPECT_EQ(value["SMART_ROUTER_URL"], "http://localhost:8083/v1");
  EXPECT_EQ(value["VASK_BASE_URL"], " http://chat.test ");
  EXPECT_EQ(value["PLANNER_MODEL"], "");
  EXPECT_EQ(value["AUTH_ISSUER"], "quibra-auth");
  EXPECT_EQ(value["MURVO_GATEWAY_URL"], "http://localhost:8110");
  EXPECT_EQ(value["GEMINI_API_KEY"], "from-the-environment");
  EXPECT_EQ(value["MURVO_DATA_DIR"], (d.app_dir() / "data").string());
  EXPECT_EQ(value["MURVO_LAUNCHER_PID"], std::to_string(d.pid())) << "fenwy is its server's launcher";
  EXPECT_THAT(value["PATH"], HasSubstr("/tools:"));
  std::string secret = value["MURVO_STEP_TOKEN_SECRET"];
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << secret;
  // The file holds the bare secret, without a newline.
  EXPECT_EQ(slurp(d.app_dir() / "step_token_secret"), secret);
  struct stat st{};
  ASSERT_EQ(::stat((d.app_dir() / "step_token_secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(d.err(), ::testing::Not(HasSubstr("SMART_ROUTER_KEY is unset")));
  EXPECT_THAT(d.err(), HasSubstr("QUENDEL_INTERNAL_TOKEN is unset"));
  EXPECT_THAT(d.out(), HasSubstr("Verifying tokens against http://localhost:8080/.well-known/jwks.json"));

  // The window is in the tree before the page has been painted, so the drawing is waited for
  // separately. A failed grab gives -1, which is not above 8, and is simply tried again.
  ASSERT_TRUE(wait_until([&] { return d.window_shown(); }, 30s));
  // The page is drawn: more than a blank window's few colours.
  EXPECT_TRUE(wait_until([&] { return colours_on_screen(Display::get().name, 1440, 900) > 8; }, 30s));
  // The window carries the package's 32 x 32 picture as its icon.
  std::string tree = run_out("xwininfo", {"-display", Display::get().name, "-root", "-tree"});
  std::smatch win;
  ASSERT_TRUE(std::regex_search(tree, win, std::regex(R"((0x[0-9a-f]+) "Fenwy — AI agent murvos")"))) << tree;
  std::string icon = run_out("xprop", {"-display", Display::get().name, "-id", win[1].str(), "_NET_WM_ICON"});
  EXPECT_THAT(icon, HasSubstr("32 x 32")) << icon.substr(0, 200);

  auto took = d.stop(SIGTERM);
  EXPECT_LT(took, 15s);
  ASSERT_TRUE(d.exit_);
  // A plain return from run(), which shows that the signal was handled; a process killed by TERM
  // would have no such exit code.
  EXPECT_EQ(d.exit_->Code, 0);
  EXPECT_TRUE(fs::exists(d.out_dir() / "termed")) << "the server got TERM";
  std::string log = d.log();
  EXPECT_THAT(log, HasSubstr("[info] server: hello from the server\n"));
  EXPECT_THAT(log, HasSubstr("[warning] server: a warning from the server"));
  // The three bytes are U+FFFD in UTF-8: a byte of the server's output that is not valid text is
  // logged as the replacement character.
  EXPECT_THAT(log, HasSubstr("[info] server: bad \xEF\xBF\xBD byte"));
  EXPECT_THAT(log, HasSubstr("[info] sidecar stopped"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("did not stop in time")));
}

TEST_F(FenwyWindow, WithoutAPortFileGoesOnAfterTheWaitAndReusesTheSecret) {
  Desk d(murvo::testpaths::Built("desktop/fenwy"), "noport");
  d.start();
  ASSERT_TRUE(wait_until([&] { return fs::exists(d.out_dir() / "env.json"); }, 30s)) << d.err();
  std::string first = slurp(d.app_dir() / "step_token_secret");
  // The clock starts only once the record is seen, when part of the 5 seconds has already passed;
  // hence the lower bound of 3 seconds below.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return d.err().find("Failed to read port from sidecar after 5 seconds") != std::string::npos; }, 30s))
      << d.err();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(wait_until([&] { return d.window_shown(); }, 30s)) << "the start goes on";
  d.stop(SIGINT);
  EXPECT_TRUE(fs::exists(d.out_dir() / "termed")) << "SIGINT takes the exit path";

  // A stale port file is deleted before the next server starts.
  std::ofstream(d.app_dir() / "data" / "port") << "9999";
  // Without this the next wait would be met by the first server's record.
  fs::remove(d.out_dir() / "env.json");
  d.start();
  ASSERT_TRUE(wait_until([&] { return fs::exists(d.out_dir() / "env.json"); }, 30s));
  EXPECT_FALSE(fs::exists(d.app_dir() / "data" / "port"));
  std::string again;
  json second = d.server_record();
  for (const auto& kv : second["env"])
    if (kv[0] == "MURVO_STEP_TOKEN_SECRET") again = kv[1];
  EXPECT_EQ(again, first);
  // Rules out that the two secrets matched only because both were empty.
  EXPECT_EQ(first.size(), 64u);
  d.stop(SIGTERM);
}

// A launcher killed outright stops nothing itself: fenwy notices it is gone
// and ends through its exit path, which stops its server with TERM.
TEST_F(FenwyWindow, FenwyEndsWithTheLauncherThatStartedIt) {
  Desk d(murvo::testpaths::Built("desktop/fenwy"), "normal");
  d.start({}, true);
  ASSERT_TRUE(wait_until([&] { return d.out().find("Sidecar running on port: 8110") != std::string::npos; }, 30s))
      << d.out() << d.err();
  int fenwy = std::stoi(slurp(d.out_dir() / "fenwy.pid"));
  int server = d.server_record()["pid"];
  EXPECT_TRUE(wait_until([&] { return d.window_shown(); }, 30s));
  // The shell left its output pipes to fenwy, so stop() also waits until they are closed, which is
  // usually after fenwy's own end.
  d.stop(SIGKILL);  // the launcher
  // The state letter stands two places after the last ')', searched from the end because a program
  // name may itself hold brackets. In "123 (fenwy) Z 1" the bracket is at 10 and the Z at 12. A
  // zombie counts as gone: it has ended, and reaping it is up to its new parent.
  auto gone = [](int pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
  };
  EXPECT_TRUE(wait_until([&] { return gone(fenwy) && gone(server); }, 30s)) << d.log();
  EXPECT_TRUE(fs::exists(d.out_dir() / "termed")) << "the server got TERM";
  std::string log = d.log();
  EXPECT_THAT(log, HasSubstr("[info] launcher is gone; closing"));
  EXPECT_THAT(log, HasSubstr("[info] sidecar stopped"));
}

TEST_F(FenwyWindow, AServerThatIgnoresTermIsKilledAfterTheWait) {
  Desk d(murvo::testpaths::Built("desktop/fenwy"), "ignore_term");
  d.start();
  ASSERT_TRUE(wait_until([&] { return d.out().find("Sidecar running on port") != std::string::npos; }, 30s));
  int server_pid = d.server_record()["pid"];
  auto took = d.stop(SIGTERM);
  // The lower bound shows that the server was given its time to end, the upper one that fenwy did
  // not wait for it forever.
  EXPECT_GE(took, 19s);
  EXPECT_LT(took, 40s);
  std::string log = d.log();
  EXPECT_THAT(log, HasSubstr("[warning] sidecar did not stop in time; killing it"));
  EXPECT_THAT(log, HasSubstr("[info] sidecar stopped"));
  // Checked without polling: the server must be both killed and reaped by the time fenwy itself
  // has ended.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(server_pid))) << "no server is left behind";
}

// fenwy's folders are the person's alone: made 0700 on a fresh home, and
// those an earlier fenwy made with 0755 (and a 0644 secret) made private at
// the next start, each with a line in the log.
TEST_F(FenwyWindow, ItsFoldersAndSecretAreForThePersonAlone) {
  // A missing path gives 0, which fails the comparisons below like a wrong mode.
  auto mode = [](const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  Desk fresh(murvo::testpaths::Built("desktop/fenwy"), "normal");
  fresh.start();
  ASSERT_TRUE(wait_until([&] { return fresh.out().find("Sidecar running on port") != std::string::npos; }, 30s))
      << fresh.err();
  // Two levels up from app_dir() is the desk's home, where start() also puts the state folder.
  fs::path logs = fresh.app_dir().parent_path().parent_path() / "state" / "dev.murvos.fenwy" / "logs";
  for (const auto& p : {fresh.app_dir(), fresh.app_dir() / "data", logs, logs.parent_path()}) EXPECT_EQ(mode(p), 0700u) << p;
  EXPECT_EQ(mode(fresh.app_dir() / "step_token_secret"), 0600u);
  fresh.stop(SIGTERM);

  Desk earlier(murvo::testpaths::Built("desktop/fenwy"), "normal");
  fs::path app = earlier.app_dir();
  fs::path old_logs = app.parent_path().parent_path() / "state" / "dev.murvos.fenwy" / "logs";
  fs::create_directories(app / "data");
  fs::create_directories(old_logs);
  std::ofstream(app / "step_token_secret") << std::string(64, 'a');
  // Set by chmod because create_directories and the file stream leave modes that depend on the
  // umask.
  for (auto [p, m] : {std::pair{app, 0755}, {app / "data", 0755}, {old_logs, 0755}, {old_logs.parent_path(), 0755},
                      {app / "step_token_secret", 0644}})
    ::chmod(p.c_str(), m);
  earlier.start();
  ASSERT_TRUE(wait_until([&] { return earlier.out().find("Sidecar running on port") != std::string::npos; }, 30s))
      << earlier.err();
  for (const auto& p : {app, app / "data", old_logs, old_logs.parent_path()}) EXPECT_EQ(mode(p), 0700u) << p;
  EXPECT_EQ(mode(app / "step_token_secret"), 0600u);
  EXPECT_EQ(slurp(app / "step_token_secret"), std::string(64, 'a')) << "the secret is kept";
  std::string log = earlier.log();
  EXPECT_THAT(log, HasSubstr("folder made private (it was 0755): " + (app / "data").string()));
  // The log folder is tightened before the log can be written, so this line shows that the message
  // was kept until then.
  EXPECT_THAT(log, HasSubstr("folder made private (it was 0755): " + old_logs.string()));
  earlier.stop(SIGTERM);
}

TEST_F(FenwyWindow, OwnPagesCallCommandsAndGetEventsOtherOriginsCannotCall) {
  Desk d(murvo::testpaths::Built("desktop/fenwy-testpages"), "serve");
  d.start();
  fs::path reports = d.out_dir() / "reports.jsonl";
  // A page that crashed ends the wait at once instead of using up the 90 seconds; the check for
  // "crash" below then fails the case.
  ASSERT_TRUE(wait_until([&] { return slurp(reports).find("\"done\":true") != std::string::npos ||
                                      slurp(reports).find("crash") != std::string::npos; }, 90s))
      << d.err() << slurp(reports);
  std::string line = slurp(reports);
  // Only the first report counts; later lines would make the text invalid as one JSON value.
  json r = json::parse(line.substr(0, line.find('\n')), nullptr, false);
  ASSERT_TRUE(r.is_object()) << line;
  ASSERT_FALSE(r.contains("crash")) << line;
  EXPECT_EQ(r["bridge"], "object");
  EXPECT_EQ(r["port"], (json{{"ok", true}, {"value", "8110"}}));
  EXPECT_EQ(r["unknown"], (json{{"ok", false}, {"error", "command no_such_command not found"}}));
  EXPECT_EQ(r["wrong_case"]["ok"], false);
  EXPECT_EQ(r["big_port"]["ok"], false);
  EXPECT_THAT(r["big_port"]["error"].get<std::string>(), HasSubstr("`port`"));
  EXPECT_EQ(r["preview"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(r["framework_refused"]["ok"], false) << "a framework command outside the permitted set";
  EXPECT_EQ(r["version"]["value"], "0.1.0");
  EXPECT_EQ(r["chat"], true);
  EXPECT_EQ(r["playground"], true);
  EXPECT_EQ(r["setup"]["ok"], true);
  // The podman stub knows the base image only, so the set-up fails and has to report that through
  // its event.
  EXPECT_EQ(r["done_event"], (json{{"key", ""}, {"status", "failed"}, {"error", "image has to be done by hand"}}))
      << "sent from the set-up's own thread";
  EXPECT_EQ(r["ipc_done"], r["done_event"]) << r.dump();
  EXPECT_EQ(r["other_port"], "blocked");
  EXPECT_THAT(r["csp_blocked"].dump(), HasSubstr("127.0.0.1:8199"));
  // The bridge script is injected into the top frame alone, so a frame inside the page finds no
  // bridge object.
  EXPECT_EQ(r["frame"]["bridge"], "undefined");
  // The reply is JSON text inside a JSON string. dump() escapes its quotes, so the search text has
  // to carry the backslashes too.
  EXPECT_FALSE(r["frame"].contains("reply") && r["frame"]["reply"].dump().find("\\\"ok\\\":true") != std::string::npos)
      << r["frame"].dump();
  // Only the page's own preview was opened; the frame's call ran nothing.
  EXPECT_EQ(slurp(d.out_dir() / "opened"), "http://127.0.0.1:8111/\n");
  d.stop(SIGTERM);
}

// The microphone, on WebKit's mock capture devices (no sound card needed):
// the application's own page gets audio capture, and its samples reach an
// audio worklet as voice capture needs; a camera, audio with a camera, a frame
// of another origin and a page of another origin in the window are refused,
// and the screen is never shared.
TEST_F(FenwyWindow, OnlyTheOwnPagesGetTheMicrophoneAndNothingMore) {
  Desk d(murvo::testpaths::Built("desktop/fenwy-testpages"), "serve");
  d.start({"FAKE_SCENARIO=mic", "FENWY_MOCK_CAPTURE_DEVICES=1"});
  fs::path reports = d.out_dir() / "reports.jsonl";
  // Parses the reports afresh on each call. A line still being written gives a discarded value
  // instead of an exception.
  auto lines = [&] {
    std::vector<json> out;
    std::istringstream in(slurp(reports));
    for (std::string l; std::getline(in, l);) out.push_back(json::parse(l, nullptr, false));
    return out;
  };
  ASSERT_TRUE(
      wait_until([&] { return lines().size() >= 2 || slurp(reports).find("crash") != std::string::npos; }, 120s))
      << d.err() << slurp(reports);
  auto got = lines();
  json own = got[0], other = got[1];
  ASSERT_EQ(own["where"], "own") << slurp(reports);
  EXPECT_EQ(own["capture"]["kinds"], json::array({"audio"})) << own.dump();
  // A granted track alone would not prove that sound arrives, so the samples that reached the
  // worklet are counted.
  EXPECT_TRUE(own["capture"]["samples"].is_number() && own["capture"]["samples"].get<int>() >= 1600) << own.dump();
  EXPECT_EQ(own["video"], (json{{"refused", "NotAllowedError"}})) << own.dump();
  // A request for both is refused as a whole, not cut down to the sound.
  EXPECT_EQ(own["audio_and_video"], (json{{"refused", "NotAllowedError"}})) << own.dump();
  // How the screen request fails is left open; only a grant is wrong.
  EXPECT_NE(own["screen"], "granted") << own.dump();
  EXPECT_EQ(own["frame"]["capture"], (json{{"refused", "NotAllowedError"}})) << own.dump();
  EXPECT_EQ(other["where"], "window") << other.dump();
  EXPECT_EQ(other["capture"], (json{{"refused", "NotAllowedError"}})) << other.dump();
  d.stop(SIGTERM);
}

// Pids of preview servers whose command line names the folder.
std::vector<int> preview_pids(const std::string& folder) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // The cast is needed because isdigit is undefined for a negative char.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string cmd = slurp(e.path() / "cmdline");
    if (cmd.find("fenwy-preview") != std::string::npos && cmd.find(folder) != std::string::npos) {
      // A zombie has ended; only its entry is left for its parent to reap.
      std::string stat = slurp(e.path() / "stat");
      size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

int podman_code(const std::vector<std::string>& args) {
  auto r = proc::Run(murvo::base::Background(), proc::Command{"/usr/bin/podman", args});
  // -1 stands for a podman that gave no exit status. It also differs from 0, so the check that the
  // container is gone relies on the earlier one that found it with code 0.
  return r.Status ? r.Status->Code : -1;
}

// A drive's app run in a real container and its preview: TERM to fenwy ends
// both; after kill -9 the preview server ends by itself. Real podman: hold
// /tmp/murvo-podman.lock.
TEST_F(FenwyWindow, AtExitNoAppContainerAndNoPreviewServerIsLeft) {
  // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/fenwy-gui-drive-XXXXXX";
  fs::path drive = ::mkdtemp(tmpl);
  std::ofstream(drive / "package.json") << R"({"scripts":{"start":"node s.js"}})";
  std::ofstream(drive / "s.js") << "console.log('app up');\n"
                                   "require('http').createServer((q, s) => s.end('ok')).listen(process.env.PORT);\n";
  fs::create_directories(drive / "site");
  std::ofstream(drive / "site" / "index.html") << "<p>site</p>";
  // Worked out by the function from the application's own source, so the test looks for the name
  // given to this folder's container.
  std::string name = fenwy::apprun::container_name(drive.string());
  {
    Desk d(murvo::testpaths::Built("desktop/fenwy-testpages"), "serve");
    // Replaces the stub with the real podman; exec passes its exit code straight through.
    d.tool("podman", "#!/bin/sh\nexec /usr/bin/podman \"$@\"\n");
    d.start({"FAKE_SCENARIO=drives:" + drive.string()});
    fs::path reports = d.out_dir() / "reports.jsonl";
    ASSERT_TRUE(wait_until([&] { return slurp(reports).find("\"done\":true") != std::string::npos ||
                                        slurp(reports).find("crash") != std::string::npos; }, 240s))
        << d.err() << slurp(reports);
    json r = json::parse(slurp(reports).substr(0, slurp(reports).find('\n')), nullptr, false);
    ASSERT_TRUE(r.is_object()) << slurp(reports);
    EXPECT_EQ(r["serve"]["ok"], true) << r.dump();
    EXPECT_EQ(r["run"]["value"]["status"], "starting") << r.dump();
    EXPECT_EQ(r["status"]["status"], "ready") << r.dump();
    EXPECT_EQ(r["log"]["path"], drive.string()) << r.dump();
    // Both are seen running first, or finding neither after the stop would prove nothing.
    EXPECT_EQ(podman_code({"container", "exists", name}), 0);
    EXPECT_EQ(preview_pids(drive.string()).size(), 1u);
    d.stop(SIGTERM);
    // Asked once, without polling: the exit path must have finished this before fenwy ended.
    EXPECT_NE(podman_code({"container", "exists", name}), 0) << "the app run was stopped";
    EXPECT_TRUE(preview_pids(drive.string()).empty()) << "the preview server was stopped";
  }
  {
    Desk d(murvo::testpaths::Built("desktop/fenwy-testpages"), "serve");
    d.tool("podman", "#!/bin/sh\nexec /usr/bin/podman \"$@\"\n");
    d.start({"FAKE_SCENARIO=serve:" + drive.string()});
    fs::path reports = d.out_dir() / "reports.jsonl";
    ASSERT_TRUE(wait_until([&] { return slurp(reports).find("\"done\":true") != std::string::npos; }, 60s))
        << d.err() << slurp(reports);
    ASSERT_EQ(preview_pids(drive.string()).size(), 1u) << slurp(reports);
    d.stop(SIGKILL);
    // KILL leaves fenwy no exit path, so the preview server needs a moment to end by itself. The
    // wait stands inside the block, before ~Desk kills the process group and could hide a server
    // that stayed.
    EXPECT_TRUE(wait_until([&] { return preview_pids(drive.string()).empty(); }, 10s))
        << "the preview server outlived fenwy";
  }
  (void)podman_code({"volume", "rm", "-f", name + "-node_modules"});
  fs::remove_all(drive);
}

}  // namespace
