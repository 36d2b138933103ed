// App runs against the machine's own podman and the local app images
// (images/build.sh). Each test removes the containers and volumes it made.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/apprun/apprun.hpp"
#include "desktop/src/detect/detect.hpp"
#include "desktop/src/lib/toolpath.hpp"

namespace fenwy::apprun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct Events : AppHandle {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> got;
  bool emit(const std::string& e, const json& p) override {
    std::lock_guard lk(mu);
    got.emplace_back(e, p);
    cv.notify_all();
    return true;
  }
  // Waits until an event satisfies f; the event, or null after the limit.
  json wait(const std::function<bool(const std::string&, const json&)>& f, std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    json out;
    cv.wait_for(lk, limit, [&] {
      for (const auto& [e, p] : got)
        if (f(e, p)) {
          out = p;
          return true;
        }
      return false;
    });
    return out;
  }
  json status(const std::string& want, std::chrono::seconds limit = 240s) {
    return wait([&](auto& e, auto& p) { return e == "drive-run-status" && p["status"] == want; }, limit);
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& [e, p] : got)
      if (e == "drive-run-log") out.push_back(p["line"].get<std::string>());
    return out;
  }
  size_t count(const std::string& event) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& [e, p] : got) n += e == event;
    return n;
  }
};

class Folder {
 public:
  explicit Folder(const std::string& name = "app") {
    char tmpl[] = "/tmp/fenwy-apprun-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    path_ = base_ / name;
    fs::create_directories(path_);
  }
  ~Folder() {
    // Files the containers wrote belong to root inside them; we are root here.
    fs::remove_all(base_);
  }
  void put(const std::string& rel, const std::string& text) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel) << text;
  }
  std::string path() const { return path_.string(); }
  std::string base() const { return base_.string(); }

 private:
  fs::path base_, path_;
};

std::string podman_out(const std::vector<std::string>& args) {
  auto r = podman(args);
  return r ? r->out : "";
}

bool images_present() {
  for (Kind k : {Kind::NodeWeb, Kind::PythonWeb, Kind::GoWeb}) {
    auto r = podman({"image", "exists", image_for(k)});
    if (!r || r->code != 0) return false;
  }
  return true;
}

class AppRunsPodman : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(images_present()) << "the app images are missing: run images/build.sh node python go";
  }
  void TearDown() override {
    for (const auto& f : folders_) {
      runs_.stop(f);
      (void)runs_.clear_cache(f);
    }
    for (const auto& c : containers_) (void)podman({"rm", "-f", "-t", "0", c});
    fs::remove_all(data_);
  }
  AppRuns& runs() { return runs_; }
  std::string track(const std::string& folder) {
    folders_.push_back(folder);
    return folder;
  }
  std::string cache() const { return data_ + "/run-cache.json"; }
  void track_container(const std::string& name) { containers_.push_back(name); }

  std::string data_ = [] {
    char tmpl[] = "/tmp/fenwy-apprun-cache-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  AppRuns runs_{data_ + "/run-cache.json"};
  std::vector<std::string> folders_, containers_;
};

constexpr const char* kNodeServer = R"(
const http = require('http');
console.log('\x1b[32mready\x1b[0m on ' + process.env.PORT);
http.createServer((q, s) => { s.writeHead(200); s.end('node ok'); }).listen(process.env.PORT, process.env.HOST);
)";

constexpr const char* kManagePy = R"(import sys, http.server
host, port = sys.argv[2].split(':')
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(404); self.end_headers(); self.wfile.write(b'none here')
print('serving on', port, flush=True)
http.server.HTTPServer((host, int(port)), H).serve_forever()
)";

constexpr const char* kGoMain = R"(package main

import (
	"fmt"
	"net/http"
)

func main() {
	fmt.Println("go listening")
	http.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) { fmt.Fprint(w, "go ok") })
	http.ListenAndServe(":8081", nil)
}
)";

// Node, Django and Go apps become ready, and their output arrives as log
// events without terminal colours.
TEST_F(AppRunsPodman, AppsOfEachKindBecomeReadyAndSendTheirLines) {
  Folder node, django, go;
  node.put("package.json", R"({"name":"t","version":"1.0.0","scripts":{"start":"node server.js"}})");
  node.put("server.js", kNodeServer);
  django.put("manage.py", kManagePy);
  go.put("go.mod", "module example.com/app\n\ngo 1.19\n");
  go.put("main.go", kGoMain);
  auto app = std::make_shared<Events>();
  struct Want {
    const Folder& f;
    const char* label;
    const char* line;
  } wants[] = {{node, "Node app", "ready on 3000"}, {django, "Django app", "serving on 8000"},
               {go, "Go app", "go listening"}};
  for (const auto& w : wants) {
    auto plan = detect::detect(w.f.path());
    ASSERT_EQ(plan.label, w.label);
    auto info = runs().start(app, track(w.f.path()), plan);
    ASSERT_TRUE(info) << info.error().What();
    EXPECT_EQ(info->status, Status::Starting);
    EXPECT_EQ(info->label, w.label);
  }
  for (const auto& w : wants) {
    auto ready = app->wait([&](auto& e, auto& p) {
      return e == "drive-run-status" && p["path"] == w.f.path() && p["status"] != "starting";
    }, 300s);
    ASSERT_FALSE(ready.is_null()) << w.label << " never changed; logs:\n" << ::testing::PrintToString(app->lines());
    EXPECT_EQ(ready["status"], "ready") << w.label << ready.dump();
    EXPECT_FALSE(ready.contains("logs"));
    auto line = app->wait([&](auto& e, auto& p) {
      return e == "drive-run-log" && p["path"] == w.f.path() && p["line"] == w.line;
    }, 30s);
    EXPECT_FALSE(line.is_null()) << w.label << ::testing::PrintToString(app->lines());
  }
  for (const auto& l : app->lines()) EXPECT_THAT(l, Not(HasSubstr("\x1b"))) << l;
  // A start of a ready run hands back that run.
  auto again = runs().start(app, node.path(), detect::detect(node.path()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, Status::Ready);
  EXPECT_EQ(runs().generation(node.path()), 1u);
  // The node run stamped its node_modules volume; the go run stamps nothing.
  auto stamps = load_stamps(cache());
  EXPECT_EQ(stamps.size(), 2u);
  EXPECT_EQ(stamps[container_name(node.path()) + "-node_modules"].path, node.path());
  EXPECT_EQ(stamps[container_name(django.path()) + "-venv"].path, django.path());
}

// The arguments, recorded by a podman on the tool path that then runs the
// real one, and what podman made of them.
TEST_F(AppRunsPodman, RunArgumentsInTheirOrderAndTheContainerTheyMake) {
  char tmpl[] = "/tmp/fenwy-podman-wrap-XXXXXX";
  std::string wrap = ::mkdtemp(tmpl);
  std::string log = wrap + "/calls";
  {
    std::ofstream w(wrap + "/podman");
    w << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log << "'; done\necho '--end--' >> '" << log
      << "'\nexec /usr/bin/podman \"$@\"\n";
  }
  fs::permissions(wrap + "/podman", fs::perms::owner_all);
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (wrap + ":" + old_path).c_str(), 1);

  Folder f("we:b");  // a ":" in the folder path
  f.put("web/package.json", R"({"scripts":{"dev":"node s.js"}})");
  f.put("web/s.js", kNodeServer);
  detect::RunPlan plan = detect::detect(f.path());
  ASSERT_EQ(plan.root, "web");
  plan.env["B"] = "2";
  plan.env["A"] = "it's";
  auto app = std::make_shared<Events>();
  auto info = runs().start(app, track(f.path()), plan);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(info) << info.error().What();

  std::ifstream in(log);
  std::vector<std::vector<std::string>> calls(1);
  for (std::string l; std::getline(in, l);) {
    if (l == "--end--")
      calls.emplace_back();
    else
      calls.back().push_back(l);
  }
  std::vector<std::string> run;
  for (const auto& c : calls)
    if (!c.empty() && c[0] == "run") run = c;
  ASSERT_FALSE(run.empty());
  std::string name = container_name(f.path());
  std::string port = std::to_string(info->port);
  std::string script =
      "echo '$ npm install --prefer-offline --no-audit --no-fund' && 'npm' 'install' '--prefer-offline' '--no-audit' "
      "'--no-fund' && echo '$ npm run dev' && exec 'npm' 'run' 'dev'";
  std::vector<std::string> want = {"run", "-d", "--name", name, "--label", "murvo.drive-run=1", "--label",
                                   "murvo.drive-run.owner=" + owner_of(cache()), "-p",
                                   "127.0.0.1:" + port + ":3000", "--mount",
                                   "type=bind,source=" + f.path() + ",target=/workspace", "-w", "/workspace/web",
                                   "--memory", "2g", "--pids-limit", "1024", "--security-opt", "no-new-privileges",
                                   "-e", "CI=1", "-e", "PYTHONUNBUFFERED=1", "-e", "PIP_ROOT_USER_ACTION=ignore", "-e",
                                   "PIP_DISABLE_PIP_VERSION_CHECK=1", "--mount",
                                   "type=volume,source=" + name + "-node_modules,target=/workspace/web/node_modules",
                                   "--mount", "type=volume,source=murvo-cache-npm,target=/root/.npm", "-e", "A=it's",
                                   "-e", "B=2", "-e", "HOST=0.0.0.0", "-e", "PORT=3000",
                                   "localhost/library/node:22-bookworm-slim", "sh", "-c", script};
  EXPECT_EQ(run, want);
  // Before it: podman info, then the removal of an earlier container.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], std::vector<std::string>{"info"});
  EXPECT_EQ(calls[1], (std::vector<std::string>{"rm", "-f", "-v", name}));

  std::string inspect = podman_out({"inspect", name});
  json j = json::parse(inspect, nullptr, false);
  ASSERT_TRUE(j.is_array() && !j.empty()) << inspect;
  const json& c = j[0];
  EXPECT_EQ(c["Config"]["Labels"]["murvo.drive-run"], "1");
  EXPECT_EQ(c["HostConfig"]["PortBindings"]["3000/tcp"][0]["HostIp"], "127.0.0.1");
  EXPECT_EQ(c["HostConfig"]["PortBindings"]["3000/tcp"][0]["HostPort"], port);
  EXPECT_EQ(c["HostConfig"]["Memory"], 2LL << 30);
  EXPECT_EQ(c["HostConfig"]["PidsLimit"], 1024);
  std::map<std::string, std::string> mounts;
  for (const auto& m : c["Mounts"]) mounts[m["Destination"]] = m.value("Source", "") + "|" + m.value("Name", "");
  EXPECT_THAT(mounts["/workspace"], ::testing::StartsWith(f.path() + "|"));
  EXPECT_THAT(mounts["/workspace/web/node_modules"], HasSubstr(name + "-node_modules"));
  EXPECT_THAT(mounts["/root/.npm"], HasSubstr("murvo-cache-npm"));
  EXPECT_FALSE(app->status("ready").is_null()) << ::testing::PrintToString(app->lines());
  fs::remove_all(wrap);
}

TEST_F(AppRunsPodman, AFailedInstallStopsTheRunWithItsExitCode) {
  Folder f;
  f.put("go.mod", "module example.com/app\n");
  f.put("main.go", "package main\n");
  detect::RunPlan plan = detect::detect(f.path());
  // A line of invalid UTF-8 and an over-long line neither end the logs nor
  // reach the interface as they are.
  // (No backslash and no single quote, which the echo line shows as a
  // backslash: the shell's echo would read it as an escape.)
  plan.install = {"sh", "-c", "echo YmFkIP8gYnl0ZQo= | base64 -d; head -c 40000 /dev/zero | tr -c x x; echo; "
                              "echo \"cannot install\" >&2; exit 1"};
  auto app = std::make_shared<Events>();
  ASSERT_TRUE(runs().start(app, track(f.path()), plan));
  auto failed = app->status("failed", 60s);
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(failed["error"], "The app stopped (exit code 1). See the logs for why.");
  // Its logs stay readable, and a start replaces the failed run.
  auto info = runs().info(f.path(), true);
  ASSERT_TRUE(info && info->logs);
  // Its output and its errors are read by two readers, each in its own
  // time: wait for the last line of each.
  auto long_lines = [&] {
    return std::count_if(info->logs->begin(), info->logs->end(),
                         [](const std::string& l) { return l.starts_with("xxxx"); });
  };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline &&
         (std::find(info->logs->begin(), info->logs->end(), "cannot install") == info->logs->end() ||
          long_lines() < 3)) {
    std::this_thread::sleep_for(100ms);
    info = runs().info(f.path(), true);
  }
  EXPECT_THAT(*info->logs, ::testing::Contains("cannot install"));
  EXPECT_THAT(*info->logs, ::testing::Contains("bad \uFFFD byte"));
  size_t long_pieces = 0;
  for (const auto& l : *info->logs) {
    EXPECT_LE(l.size(), kMaxLineBytes);
    long_pieces += l.starts_with("xxxx");
  }
  EXPECT_EQ(long_pieces, 3u) << "40000 bytes in pieces of at most 16 KiB";
  size_t sent = app->count("drive-run-log");
  plan.install = {"sh", "-c", "seq 1 1001 >&2; exit 1"};
  auto again = runs().start(app, f.path(), plan);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, Status::Starting);
  EXPECT_TRUE(again->logs && again->logs->size() < 10) << "a new run, new logs";
  EXPECT_EQ(runs().generation(f.path()), 2u);
  // Only the last 1000 lines are kept; every line was sent.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (app->count("drive-run-log") < sent + 1002 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  EXPECT_GE(app->count("drive-run-log"), sent + 1002);
  info = runs().info(f.path(), true);
  ASSERT_TRUE(info && info->logs);
  EXPECT_EQ(info->logs->size(), kMaxLogLines);
  EXPECT_THAT(*info->logs, ::testing::Contains("1001"));
  EXPECT_THAT(*info->logs, ::testing::Not(::testing::Contains("1")));
  // A stop forgets the run; the next start begins at generation 1 again.
  runs().stop(f.path());
  EXPECT_FALSE(runs().info(f.path(), true));
  EXPECT_EQ(podman({"container", "exists", container_name(f.path())})->code, 1);
}

// A listener that never says "HTTP/" fails at the limit, read through a clock
// that runs 60 times faster; its container is removed and its logs stay.
TEST(AppRunsPodmanClock, ASilentListenerFailsAtTheLimit) {
  ASSERT_TRUE(images_present());
  auto real_start = std::chrono::steady_clock::now();
  Clock fast;
  fast.now = [real_start] {
    auto now = std::chrono::steady_clock::now();
    return real_start + (now - real_start) * 60;
  };
  char tmpl[] = "/tmp/fenwy-apprun-clock-XXXXXX";
  std::string data = ::mkdtemp(tmpl);
  AppRuns runs(data + "/run-cache.json", fast);
  Folder f;
  f.put("manage.py", "import socket\ns = socket.socket(); s.bind(('0.0.0.0', 8000)); s.listen()\nprint('listening', flush=True)\n"
                     "conns = []\nwhile True: conns.append(s.accept())\n");
  auto app = std::make_shared<Events>();
  auto info = runs.start(app, f.path(), detect::detect(f.path()));
  ASSERT_TRUE(info) << info.error().What();
  auto failed = app->status("failed", 120s);
  ASSERT_FALSE(failed.is_null()) << ::testing::PrintToString(app->lines());
  EXPECT_EQ(failed["error"], "The app did not start answering within 15 minutes.");
  EXPECT_GE(std::chrono::steady_clock::now() - real_start, 15s) << "900 s of the fast clock";
  // The watcher removes the container right after it told the failure.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (podman({"container", "exists", container_name(f.path())})->code == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(200ms);
  EXPECT_EQ(podman({"container", "exists", container_name(f.path())})->code, 1);
  EXPECT_TRUE(runs.info(f.path(), true));
  EXPECT_EQ(app->count("drive-run-status"), 1u);
  (void)runs.clear_cache(f.path());
  fs::remove_all(data);
}

// Two starts of one folder at once give one run and one container.
TEST_F(AppRunsPodman, ADoubleStartGivesOneRun) {
  Folder f;
  f.put("package.json", R"({"scripts":{"start":"node s.js"}})");
  f.put("s.js", kNodeServer);
  auto plan = detect::detect(f.path());
  auto app = std::make_shared<Events>();
  track(f.path());
  auto a = std::async(std::launch::async, [&] { return runs().start(app, f.path(), plan); });
  auto b = std::async(std::launch::async, [&] { return runs().start(app, f.path(), plan); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->port, rb->port);
  EXPECT_EQ(runs().generation(f.path()), 1u);
  EXPECT_FALSE(app->status("ready").is_null()) << ::testing::PrintToString(app->lines());
  EXPECT_EQ(app->count("drive-run-status"), 1u) << "one ready, nothing failed";
}

// The start-up clean-up removes a container an earlier launch of this
// application left, while a start asked for meanwhile waits for it and
// survives; another application's running app on the same podman, made
// before this launch, and a container without an owner made after it stay.
TEST_F(AppRunsPodman, TheSweepRemovesLeftoversButNotARunStartedAtLaunch) {
  const std::string tag = std::to_string(::getpid());
  const std::string left = "murvo-run-left-" + tag, theirs = "murvo-run-theirs-" + tag,
                    later = "murvo-run-later-" + tag;
  for (const auto& n : {left, theirs, later}) track_container(n);
  auto make = [&](const std::string& name, const std::string& owner) {
    std::vector<std::string> a = {"run", "-d", "--name", name, "--label", "murvo.drive-run=1"};
    if (!owner.empty()) a.insert(a.end(), {"--label", "murvo.drive-run.owner=" + owner});
    a.insert(a.end(), {image_for(Kind::GoWeb), "sleep", "600"});
    return podman(a)->code;
  };
  ASSERT_EQ(make(left, owner_of(cache())), 0);
  ASSERT_EQ(make(theirs, owner_of(cache() + ".elsewhere")), 0);
  AppRuns launch{cache()};
  ASSERT_EQ(make(later, ""), 0);
  Folder f;
  f.put("package.json", R"({"scripts":{"start":"node s.js"}})");
  f.put("s.js", kNodeServer);
  auto app = std::make_shared<Events>();
  launch.hold_starts();
  auto started = std::async(std::launch::async, [&] { return launch.start(app, track(f.path()), detect::detect(f.path())); });
  EXPECT_EQ(started.wait_for(500ms), std::future_status::timeout) << "starts wait for the clean-up";
  launch.startup_cleanup();
  auto info = started.get();
  ASSERT_TRUE(info) << info.error().What();
  EXPECT_EQ(podman({"container", "exists", left})->code, 1) << "the leftover is gone";
  EXPECT_EQ(podman({"container", "exists", theirs})->code, 0) << "another application's run stays";
  EXPECT_EQ(podman({"container", "exists", later})->code, 0) << "one made after the launch stays";
  EXPECT_EQ(podman({"container", "exists", container_name(f.path())})->code, 0) << "the new run survived";
  EXPECT_FALSE(app->status("ready").is_null());
  launch.stop(f.path());
}

// Pruning on real volumes: stale and orphaned per-drive volumes go, fresh and
// unstamped ones stay, other volumes are never touched; parallel stamps of
// starts are never lost.
TEST_F(AppRunsPodman, PruneJudgesPerDriveVolumesAndKeepsParallelStamps) {
  // The ages are judged on a clock that stands still: the podman calls
  // between writing the stamps and the prune's look at them take seconds on a
  // loaded machine, which would age the stamp one second short of stale past
  // the limit.
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  Clock frozen;
  frozen.unix_seconds = [now] { return now; };
  AppRuns pruning{cache(), frozen};
  Folder live;
  // Names of this process alone: another run of this test on the machine
  // (another checkout's suite) removes and creates its own at its start.
  const std::string tag = "t" + std::to_string(::getpid());
  const auto vol = [&](const std::string& n, const char* kind) { return "murvo-run-" + tag + n + "-" + kind; };
  std::string old_vol = vol("01", "node_modules"), gone_vol = vol("02", "venv"), fresh_vol = vol("03", "venv"),
              bare_vol = vol("04", "node_modules"), edge_vol = vol("05", "venv"),
              other_vol = "fenwy-test-" + tag + "-other-node_modules";
  const auto touched = [&](int i) { return vol("touch" + std::to_string(i), "node_modules"); };
  for (const auto& v : {old_vol, gone_vol, fresh_vol, bare_vol, edge_vol, other_vol}) {
    (void)podman({"volume", "rm", "-f", v});  // left by an interrupted run of this test
  }
  for (const auto& v : {old_vol, gone_vol, fresh_vol, bare_vol, edge_vol, other_vol})
    ASSERT_EQ(podman({"volume", "create", v})->code, 0) << v;
  save_stamps(cache(), {{old_vol, {"", now - kStaleAfter}},
                        {gone_vol, {live.base() + "/deleted", now}},
                        {fresh_vol, {live.path(), now - 3600}},
                        {edge_vol, {"", now - kStaleAfter + 1}},
                        {"murvo-run-missing-venv", {"", now}}});
  for (int i = 0; i < 8; ++i) (void)podman({"volume", "rm", "-f", touched(i)});
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(podman({"volume", "create", touched(i)})->code, 0);
  std::vector<std::thread> touches;
  for (int i = 0; i < 8; ++i)
    touches.emplace_back([&, i] { pruning.touch(touched(i), live.path()); });
  pruning.prune();
  for (auto& t : touches) t.join();
  auto exists = [](const std::string& v) { return podman({"volume", "exists", v})->code == 0; };
  EXPECT_FALSE(exists(old_vol));
  EXPECT_FALSE(exists(gone_vol));
  EXPECT_TRUE(exists(fresh_vol));
  EXPECT_TRUE(exists(bare_vol));
  EXPECT_TRUE(exists(edge_vol));
  EXPECT_TRUE(exists(other_vol));
  auto stamps = load_stamps(cache());
  EXPECT_FALSE(stamps.contains(old_vol));
  EXPECT_FALSE(stamps.contains(gone_vol));
  EXPECT_FALSE(stamps.contains("murvo-run-missing-venv"));
  ASSERT_TRUE(stamps.contains(bare_vol));
  EXPECT_EQ(stamps[bare_vol].path, "");
  EXPECT_GE(stamps[bare_vol].last_used, now);
  // Each touch landed before the prune's read or after its write; none was
  // undone by the prune's write of what it had read.
  for (int i = 0; i < 8; ++i) {
    std::string v = touched(i);
    ASSERT_TRUE(stamps.contains(v)) << v;
    EXPECT_EQ(stamps[v].path, live.path()) << v;
    (void)podman({"volume", "rm", "-f", v});
  }
  for (const auto& v : {fresh_vol, bare_vol, edge_vol, other_vol}) (void)podman({"volume", "rm", "-f", v});
  // The shared caches are read from the real table of volume sizes. podman
  // fails the whole table when a container goes away while it counts (other
  // programs on the machine make and remove theirs), so it is read again
  // while that is what podman says.
  auto size_table = [] {
    auto df = podman({"system", "df", "-v"});
    for (auto until = std::chrono::steady_clock::now() + 10s;
         df && df->code != 0 && df->err.find("no such container") != std::string::npos &&
         std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(200ms);
      df = podman({"system", "df", "-v"});
    }
    return df;
  };
  ASSERT_EQ(podman({"volume", "create", other_vol})->code, 0);
  auto df = size_table();
  ASSERT_TRUE(df && df->code == 0) << (df ? df->err : df.error().What());
  auto sizes = volume_sizes(df->out);
  EXPECT_TRUE(sizes.contains(other_vol)) << df->out;
  EXPECT_EQ(sizes[other_vol], 0u);
  (void)podman({"volume", "rm", "-f", other_vol});

  // Shared caches over the limit all go together; under it they stay. The
  // size table comes from a podman on the tool path that answers "system df"
  // itself and hands everything else to the real one.
  char tmpl[] = "/tmp/fenwy-df-wrap-XXXXXX";
  std::string wrap = ::mkdtemp(tmpl);
  auto sizes_are = [&](const char* npm, const char* pip) {
    std::ofstream w(wrap + "/podman");
    w << "#!/bin/sh\nif [ \"$1 $2\" = 'system df' ]; then printf 'Local Volumes space usage:\\n\\nVOLUME NAME LINKS SIZE\\n"
      << "murvo-cache-npm 0 " << npm << "\\nmurvo-cache-pip 0 " << pip << "\\n'; exit 0; fi\nexec /usr/bin/podman \"$@\"\n";
    w.close();
    fs::permissions(wrap + "/podman", fs::perms::owner_all);
  };
  std::string old_path = std::getenv("PATH");
  for (const char* v : {"murvo-cache-npm", "murvo-cache-pip"}) (void)podman({"volume", "create", v});
  ::setenv("PATH", (wrap + ":" + old_path).c_str(), 1);
  sizes_are("2GB", "3GB");
  runs().prune();
  bool kept = exists("murvo-cache-npm") && exists("murvo-cache-pip");
  sizes_are("3GB", "2.5GB");
  runs().prune();
  bool removed = !exists("murvo-cache-npm") && !exists("murvo-cache-pip");
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(kept) << "5 GB is below 5 GiB";
  EXPECT_TRUE(removed) << "5.5 GB is above it";
  fs::remove_all(wrap);
}

}  // namespace
}  // namespace fenwy::apprun
