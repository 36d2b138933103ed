// The container provider and its sessions on real podman with the local
// images. Containers run with network "none"; ports inside them are reached
// only through DialPort.
#include "internal/fleet/podman/podman.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/base/context.hpp"
#include "pkg/base/io.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "tests/support/podman.hpp"

namespace murvo::fleet::podman {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// ---- pieces without podman ----

TEST(Images, ClassSelectsImageAndLimits) {
  EXPECT_EQ(ImageFor("murvo-", "desktop-heavy"), "murvo-desktop:latest");
  EXPECT_EQ(ImageFor("murvo-", "desktop"), "murvo-desktop:latest");
  EXPECT_EQ(ImageFor("murvo-", "desktop "), "murvo-base:latest");  // not trimmed for the image
  EXPECT_EQ(ImageFor("murvo-", "gpu"), "murvo-base:latest");

  HostInfo small{.CPUs = 2, .MemTotal = 6442450944};
  EXPECT_EQ(LimitsFor("standard", small), (std::vector<std::string>{"--memory", "5153960755b", "--cpus", "2.00"}));
  EXPECT_EQ(LimitsFor("heavy", std::nullopt),
            (std::vector<std::string>{"--memory", "34359738368b", "--cpus", "8.00"}));
  // The limits of "desktop " come from the trimmed name.
  EXPECT_EQ(LimitsFor("desktop ", std::nullopt), (std::vector<std::string>{"--memory", "8589934592b", "--cpus", "4.00"}));
  HostInfo big{.CPUs = 64, .MemTotal = int64_t{256} << 30};
  EXPECT_EQ(LimitsFor("base", big), (std::vector<std::string>{"--memory", "4294967296b", "--cpus", "2.00"}));
}

TEST(Images, ParseSizeAndReports) {
  EXPECT_EQ(ParseSize("abc 1.5 GB"), 1500000000);
  EXPECT_EQ(ParseSize("abc 12 B"), 12);
  EXPECT_EQ(ParseSize("abc 12kB"), 0);
  EXPECT_EQ(ParseSize("abc 2.5 kb"), 2500);
  EXPECT_EQ(ParseSize("abc x MB"), 0);

  auto arr = ParseDiskUsage(R"([{"Type":"Images","Total":3,"Active":1,"RawSize":100,"RawReclaimable":40}])");
  ASSERT_TRUE(arr);
  ASSERT_EQ(arr->size(), 1u);
  EXPECT_EQ((*arr)[0].Size, 100);
  EXPECT_EQ((*arr)[0].Reclaimable, 40);
  auto lines = ParseDiskUsage("{\"Type\":\"Images\",\"Total\":2,\"Active\":0,\"Size\":7,\"Reclaimable\":5}\n"
                              "{\"Type\":\"Containers\",\"Total\":1,\"Active\":1,\"Size\":0,\"Reclaimable\":0}\n");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].Size, 7);
  EXPECT_EQ((*lines)[1].Type, "Containers");
  auto bad = ParseDiskUsage("json\njson\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("parse podman system df: "));

  auto info = ParseInfo(R"({"host":{"cpus":8,"memTotal":100,"memFree":60,"os":"linux","arch":"amd64","kernel":"6.1"},"version":{"Version":"4.3.1"}})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->CPUs, 8);
  EXPECT_EQ(info->Podman, "4.3.1");
  EXPECT_FALSE(ParseInfo("not json"));
}

TEST(Provider, SessionRefusals) {
  Provider p("murvo-", "");
  EXPECT_EQ(p.Network, "bridge");
  auto remote = p.Session(base::Background(), ComputerRef{.ID = "c1", .HostID = "vm-1", .Container = "x"});
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().What(), "podman provider reaches only this machine; computer c1 is on vm-1");
  auto unnamed = p.Session(base::Background(), ComputerRef{.ID = "c2"});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().What(), "computer c2 has no container name");
}

// ---- real podman ----

std::string Podman(std::vector<std::string> args) {
  auto r = proc::Run(base::Background(), proc::Command{"podman", std::move(args)});
  return std::string(base::TrimSpace(r.Stdout));
}

using Computer = testsupport::PodmanComputer;

std::unique_ptr<Computer> Make(const std::string& cls, const std::string& name_prefix = "murvo-test-") {
  return testsupport::ProvisionComputer(cls, name_prefix);
}

SessionPtr Open(const Computer& c) {
  auto s = c.provider->Session(base::Background(), c.ref);
  EXPECT_TRUE(s);
  return *s;
}

std::string ReadSome(base::Conn& c, size_t at_least, std::chrono::milliseconds limit = 10s) {
  std::string got;
  std::array<char, 4096> buf{};
  auto until = Clock::now() + limit;
  while (got.size() < at_least && Clock::now() < until) {
    auto n = c.Read(buf);
    if (!n || *n == 0) break;
    got.append(buf.data(), *n);
  }
  return got;
}

TEST(BaseComputer, ProvisionLimitsDriveExecStreamCopyDialAndTerminate) {
  MURVO_REQUIRE_PODMAN();
  auto c = Make("base");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ref.ExternalID.size(), 64u);  // the full id the run command printed

  // Limits of the class, capped by the host.
  auto host = c->provider->SystemInfo(base::Background());
  ASSERT_TRUE(host);
  auto want = LimitsFor("base", *host);
  EXPECT_EQ(Podman({"inspect", "-f", "{{.HostConfig.Memory}}", c->ref.ExternalID}) + "b", want[1]);
  EXPECT_EQ(Podman({"inspect", "-f", "{{.HostConfig.NanoCpus}}", c->ref.ExternalID}),
            std::to_string(std::stoll(want[3].substr(0, want[3].find('.'))) * 1000000000LL));
  EXPECT_TRUE(c->provider->Health(base::Background(), c->ref));

  auto s = Open(*c);
  // The drive is the workspace.
  std::ofstream(c->drive / "hello.txt") << "from the host";
  auto e = s->Exec(base::Background(), {"cat", "/workspace/hello.txt"});
  ASSERT_TRUE(e.ok()) << e.Output;
  EXPECT_EQ(e.Output, "from the host");
  e = s->Exec(base::Background(), {"pwd"});
  EXPECT_EQ(e.Output, "/workspace\n");

  // A failing command keeps its output; no shell is involved.
  e = s->Exec(base::Background(), {"sh", "-c", "echo partial; echo oops >&2; exit 4"});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.Err.error().What(), "exec in " + c->ref.Container + ": exit status 4");
  EXPECT_NE(e.Output.find("partial"), std::string::npos);
  EXPECT_NE(e.Output.find("oops"), std::string::npos);
  e = s->Exec(base::Background(), {"echo", "$HOME;", "`id`"});
  EXPECT_EQ(e.Output, "$HOME; `id`\n");

  // StreamExec with input, environment and both writers.
  base::SyncStringWriter out, err;
  auto in = std::make_shared<base::StringReader>("line one\nline two\n");
  auto st = s->StreamExec(base::Background(), {"sh", "-c", "cat; echo \"A=$A B=$B\" >&2; exit 0"},
                          ExecOptions{{"A=1", "B=two words"}}, in, &out, &err);
  EXPECT_TRUE(st) << (st ? "" : st.error().What());
  EXPECT_EQ(out.str(), "line one\nline two\n");
  EXPECT_EQ(err.str(), "A=1 B=two words\n");
  st = s->StreamExec(base::Background(), {"sh", "-c", "exit 3"}, {}, nullptr, nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "exit status 3");

  // A cancelled StreamExec ends.
  {
    auto pair = base::WithTimeout(base::Background(), 500ms);
    auto t0 = Clock::now();
    auto cancelled = s->StreamExec(pair.ctx, {"sleep", "30"}, {}, nullptr, nullptr, nullptr);
    EXPECT_FALSE(cancelled);
    EXPECT_LT(Clock::now() - t0, 10s);
  }

  // CopyOut of a file, of a directory, of an empty directory and of nothing.
  ASSERT_TRUE(s->Exec(base::Background(), {"sh", "-c", "mkdir -p /tmp/d/sub /tmp/empty && printf 'abc\\000def' > /tmp/f.bin && echo inner > /tmp/d/sub/x"}).ok());
  base::StringWriter file;
  ASSERT_TRUE(s->CopyOut(base::Background(), "/tmp/f.bin", file));
  EXPECT_EQ(file.str(), std::string("abc\0def", 7));
  base::StringWriter dir;
  ASSERT_TRUE(s->CopyOut(base::Background(), "/tmp/d", dir));
  EXPECT_EQ(dir.str(), "inner\n");
  base::StringWriter none;
  auto empty = s->CopyOut(base::Background(), "/tmp/empty", none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "archive holds no file");
  auto missing = s->CopyOut(base::Background(), "/tmp/nope", none);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().What().starts_with("podman cp /tmp/nope: exit status ")) << missing.error().What();
  EXPECT_GT(missing.error().What().size(), std::string("podman cp /tmp/nope: exit status 125: ").size());

  // DialPort to a port opened inside: a server that greets and records.
  ASSERT_TRUE(s->Exec(base::Background(),
                      {"bash", "-c",
                       "nohup sh -c 'printf banner | nc -l 127.0.0.1 7000 > /tmp/got' >/dev/null 2>&1 &"})
                  .ok());
  bool listening = false;
  for (int i = 0; i < 50 && !listening; ++i) {
    listening = s->Exec(base::Background(), {"grep", "-qi", ":1B58 00000000:0000 0A", "/proc/net/tcp"}).ok();
    if (!listening) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(listening);
  auto conn = s->DialPort(base::Background(), 7000);
  ASSERT_TRUE(conn);
  EXPECT_EQ(ReadSome(**conn, 6), "banner");
  ASSERT_TRUE((*conn)->Write("ping\n"));
  std::this_thread::sleep_for(300ms);
  auto t0 = Clock::now();
  (void)(*conn)->Close();
  EXPECT_LT(Clock::now() - t0, 3s);
  // Neither the dialling netcat nor the server is left in the computer.
  bool gone = false;
  for (int i = 0; i < 30 && !gone; ++i) {
    gone = !s->Exec(base::Background(), {"pgrep", "-x", "nc"}).ok();
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(s->Exec(base::Background(), {"cat", "/tmp/got"}).Output, "ping\n");

  // Suspend and resume.
  ASSERT_TRUE(c->provider->Suspend(base::Background(), c->ref));
  auto paused = c->provider->Health(base::Background(), c->ref);
  EXPECT_TRUE(paused.has_value() == false);
  if (!paused) {
    EXPECT_EQ(paused.error().What(), "computer " + c->ref.ExternalID + " is not running");
  }
  ASSERT_TRUE(c->provider->Resume(base::Background(), c->ref));
  auto again = c->provider->Resume(base::Background(), c->ref);  // not paused: podman refuses
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().What().starts_with("exit status "));

  // Terminate removes it.
  ASSERT_TRUE(c->provider->Terminate(base::Background(), c->ref));
  EXPECT_FALSE(proc::Run(base::Background(), proc::Command{"podman", {"container", "exists", c->ref.Container}}).ok());
  c->ref.ExternalID.clear();
}

TEST(BaseComputer, StreamExecReturnsWhenTheCommandEndsBeforeItsInput) {
  MURVO_REQUIRE_PODMAN();
  auto c = Make("base");
  ASSERT_TRUE(c);
  auto s = Open(*c);
  // The step runner's input is a pipe the caller keeps open: a command that
  // ends first must not leave StreamExec waiting for the input to end.
  auto [r, w] = base::Pipe::Make();
  ASSERT_TRUE(w->Write("first\n"));
  base::SyncStringWriter out;
  auto t0 = Clock::now();
  auto st = s->StreamExec(base::Background(), {"head", "-n", "1"}, {}, r, &out, nullptr);
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_TRUE(st) << (st ? "" : st.error().What());
  EXPECT_EQ(out.str(), "first\n");
  // The input copier has ended and let go of the input.
  EXPECT_EQ(r.use_count(), 1);
  r->Close();
  EXPECT_FALSE(w->Write("late"));
}

TEST(BaseComputer, NameClashRemovesTheOldContainerAndLimitsAreCapped) {
  MURVO_REQUIRE_PODMAN();
  auto first = Make("heavy");
  ASSERT_TRUE(first);
  auto host = first->provider->SystemInfo(base::Background());
  ASSERT_TRUE(host);
  auto want = LimitsFor("heavy", *host);
  EXPECT_EQ(Podman({"inspect", "-f", "{{.HostConfig.Memory}}", first->ref.ExternalID}) + "b", want[1]);

  // A second computer of the same name replaces the first.
  auto p = NewProvider("murvo-", "none");
  auto r = p->Provision(base::Background(), ProvisionRequest{.Class = "base",
                                                             .DrivePath = first->drive.string(),
                                                             .Name = first->ref.Container});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_NE(r->ExternalID, first->ref.ExternalID);
  first->ref.ExternalID = r->ExternalID;

  // A run failure reports the command's output.
  auto bad = NewProvider("murvo-no-such-", "none")->Provision(
      base::Background(), ProvisionRequest{.Class = "base", .DrivePath = first->drive.string(),
                                           .Name = "murvo-test-" + base::RandomHex(6)});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("podman run failed: exit status 125\nOutput: ")) << bad.error().What();
}

// A minimal websocket client over a byte stream: enough for one CDP call.
std::string WebSocketCall(base::Conn& c, const std::string& path, const std::string& text) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!c.Write(req)) return "";
  std::string head;
  std::array<char, 1> one{};
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto n = c.Read(one);
    if (!n || *n == 0) return "handshake failed: " + head;
    head.push_back(one[0]);
  }
  if (head.find(" 101 ") == std::string::npos) return "handshake refused: " + head;
  std::string frame;
  frame.push_back(static_cast<char>(0x81));
  std::array<unsigned char, 4> mask{1, 2, 3, 4};
  if (text.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | text.size()));
  } else {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(text.size() >> 8));
    frame.push_back(static_cast<char>(text.size() & 0xff));
  }
  for (auto m : mask) frame.push_back(static_cast<char>(m));
  for (size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
  if (!c.Write(frame)) return "";
  auto hdr = ReadSome(c, 2);
  if (hdr.size() < 2) return "";
  size_t len = static_cast<unsigned char>(hdr[1]) & 0x7f;
  size_t off = 2;
  if (len == 126) {
    while (hdr.size() < 4) hdr += ReadSome(c, 1);
    len = (static_cast<unsigned char>(hdr[2]) << 8) | static_cast<unsigned char>(hdr[3]);
    off = 4;
  }
  std::string body = hdr.substr(off);
  while (body.size() < len) {
    auto more = ReadSome(c, 1);
    if (more.empty()) break;
    body += more;
  }
  return body;
}

TEST(DesktopComputer, DisplayVNCAndBrowserThroughDialPort) {
  MURVO_REQUIRE_PODMAN();
  auto c = Make("desktop");
  ASSERT_TRUE(c);
  auto host = c->provider->SystemInfo(base::Background());
  ASSERT_TRUE(host);
  EXPECT_EQ(Podman({"inspect", "-f", "{{.HostConfig.Memory}}", c->ref.ExternalID}) + "b",
            LimitsFor("desktop", *host)[1]);
  auto s = Open(*c);
  EXPECT_EQ(s->Exec(base::Background(), {"sh", "-c", "echo $DISPLAY"}).Output, ":99\n");

  // x11vnc greets with the RFB banner.
  std::string banner;
  for (int i = 0; i < 30 && banner.size() < 12; ++i) {
    auto vnc = s->DialVNC(base::Background());
    ASSERT_TRUE(vnc);
    banner = ReadSome(**vnc, 12, 3s);
    (void)(*vnc)->Close();
    if (banner.size() < 12) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(banner.starts_with("RFB 003.")) << banner;

  // The screen tools see the display.
  auto shot = s->Exec(base::Background(), {"scrot", "-o", "/tmp/murvo-screen.png"});
  EXPECT_TRUE(shot.ok()) << shot.Output;
  base::StringWriter png;
  ASSERT_TRUE(s->CopyOut(base::Background(), "/tmp/murvo-screen.png", png));
  EXPECT_TRUE(png.str().starts_with("\x89PNG"));

  // The launcher prints "PORT ws://..." and leaves the browser running.
  auto launched = s->Exec(base::Background(), {"murvo-chrome", "agent-1"});
  ASSERT_TRUE(launched.ok()) << launched.Output;
  std::string line(base::TrimSpace(launched.Output));
  line = line.substr(line.rfind('\n') == std::string::npos ? 0 : line.rfind('\n') + 1);
  auto sp = line.find(' ');
  ASSERT_NE(sp, std::string::npos) << line;
  int port = std::stoi(line.substr(0, sp));
  std::string ws = line.substr(sp + 1);
  ASSERT_TRUE(ws.starts_with("ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser/")) << ws;
  // A second call for the same agent reports the same browser.
  auto again = s->Exec(base::Background(), {"murvo-chrome", "agent-1"});
  EXPECT_NE(again.Output.find(ws), std::string::npos) << again.Output;

  auto conn = s->DialPort(base::Background(), port);
  ASSERT_TRUE(conn);
  std::string path = ws.substr(ws.find('/', 5));
  auto reply = WebSocketCall(**conn, path, R"({"id":1,"method":"Browser.getVersion"})");
  (void)(*conn)->Close();
  auto j = json::parse(reply, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << reply;
  EXPECT_EQ(j.value("id", 0), 1);
  EXPECT_NE(j["result"].value("product", "").find("Chrome"), std::string::npos) << reply;
}

TEST(Orphans, RemovesUnheldAndSparesHeld) {
  MURVO_REQUIRE_PODMAN();
  auto held = Make("base", "murvo-drv-test-held-");
  auto loose = Make("base", "murvo-drv-test-loose-");
  ASSERT_TRUE(held && loose);

  // Without a way to tell what is held, nothing is removed.
  auto p = NewProvider("murvo-", "none");
  auto none = p->RemoveOrphans(base::Background());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);

  // Under this process's owner only its own containers are in reach, never
  // those of tests and servers beside it; the held one is named by its id.
  p->WithOwner(testsupport::TestOwner(), std::nullopt);
  p->WithHeld([&](const base::Context&) -> base::Result<std::set<std::string>> {
    return std::set<std::string>{held->ref.ExternalID};
  });
  auto removed = p->RemoveOrphans(base::Background());
  ASSERT_TRUE(removed) << removed.error().What();
  EXPECT_EQ(*removed, 1);
  EXPECT_TRUE(proc::Run(base::Background(), proc::Command{"podman", {"container", "exists", held->ref.Container}}).ok());
  EXPECT_FALSE(proc::Run(base::Background(), proc::Command{"podman", {"container", "exists", loose->ref.Container}}).ok());
  loose->ref.ExternalID.clear();

  p->WithHeld([](const base::Context&) -> base::Result<std::set<std::string>> { return base::Fail(base::Error("db down")); });
  auto failed = p->RemoveOrphans(base::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "list held computers: db down");
}

// A computer made without an owner label, as a server before labels or a
// tool of its own makes one.
struct UnlabelledComputer : testsupport::PodmanComputer {
  UnlabelledComputer() { provider = NewProvider("murvo-", "none"); }
};

// Two servers on one container runtime, b a local one: each removes only its
// own computers, and b also takes the unlabelled leftover made before it
// started, never one made since (a test's or a tool's live computer).
// Unlabelled containers are fair game for every local server on this
// machine, so this case's containers bear a name of its own ("murvo-drvtest-"
// and a tag) that no server lists, and its two servers reach the real podman
// through a wrapper that lists that name in place of "murvo-drv-".
TEST(Orphans, AServerRemovesItsOwnAndUnlabelledOnesMadeBeforeItStarted) {
  MURVO_REQUIRE_PODMAN();
  std::string tag = base::RandomHex(6), names = "murvo-drvtest-" + tag + "-";
  auto dir = std::filesystem::temp_directory_path() / ("murvo-test-orphans-" + tag);
  std::filesystem::create_directories(dir);
  std::string wrapper = (dir / "podman").string();
  {
    std::ofstream f(wrapper);
    f << "#!/bin/sh\nfor a do\n  shift\n  [ \"$a\" = 'name=^murvo-drv-' ] && a='name=^" << names
      << "'\n  set -- \"$@\" \"$a\"\ndone\nexec podman \"$@\"\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  auto a = NewProvider("murvo-", "none");
  auto b = NewProvider("murvo-", "none");
  // Should the wrapper ever list more than this case's containers, every
  // other one counts as held.
  HeldFunc others = [&](const base::Context&) -> base::Result<std::set<std::string>> {
    // podman's listing fails now and then while other containers come and
    // go ("no such container" for one removed as it counts): a loaded
    // machine's other tests can keep that up for a while, so ask again for
    // up to 20 s, and say podman's own words when it never answers.
    auto list = [] { return proc::Run(base::Background(), proc::Command{"podman", {"ps", "-a", "--format", "{{.Names}}"}}); };
    auto all = list();
    for (int i = 0; i < 100 && !all.ok(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      all = list();
    }
    if (!all.ok()) return base::Fail(base::Error(all.Err.error().What() + ": " + all.Stderr));
    std::set<std::string> in_use;
    std::istringstream lines(all.Stdout);
    for (std::string name; lines >> name;)
      if (!name.starts_with(names)) in_use.insert(name);
    return in_use;
  };
  for (auto* p : {a.get(), b.get()}) p->WithProgram(wrapper).WithHeld(others);
  a->WithOwner("dispatcher-a" + tag, std::nullopt);
  auto drive = dir / "drive";
  auto make = [&](Provider& p, const std::string& name) {
    auto r = p.Provision(base::Background(), fleet::ProvisionRequest{
                                                 .StepRunID = "sr1", .Class = "base", .DrivePath = drive.string(),
                                                 .Name = name, .OrgID = "o1"});
    EXPECT_TRUE(r) << (r ? "" : r.error().What());
    return r ? r->Container : std::string();
  };
  auto exists = [](const std::string& c) {
    return proc::Run(base::Background(), proc::Command{"podman", {"container", "exists", c}}).ok();
  };
  // The servers' own containers go with the case, however it ends.
  struct Leftovers {
    std::string names;
    ~Leftovers() {
      auto all = proc::Run(base::Background(), proc::Command{"podman", {"ps", "-aq", "--filter", "name=^" + names}});
      std::istringstream ids(all.Stdout);
      for (std::string id; ids >> id;) (void)proc::Run(base::Background(), proc::Command{"podman", {"rm", "-f", id}});
    }
  } leftovers{names};

  auto before = testsupport::ProvisionComputer<UnlabelledComputer>("base", names + "before-");
  ASSERT_TRUE(before);
  const auto started = std::chrono::system_clock::now();
  b->WithOwner("dispatcher-b" + tag, started);
  std::string ofA = make(*a, names + "a"), ofB = make(*b, names + "b");
  auto after = testsupport::ProvisionComputer<UnlabelledComputer>("base", names + "after-");
  ASSERT_TRUE(after && !ofA.empty() && !ofB.empty());
  EXPECT_EQ(Podman({"inspect", "-f", "{{index .Config.Labels \"murvo.owner\"}}", ofA}), "dispatcher-a" + tag);
  EXPECT_EQ(Podman({"inspect", "-f", "{{index .Config.Labels \"murvo.owner\"}}", after->ref.Container}), "");

  auto byA = a->RemoveOrphans(base::Background());
  ASSERT_TRUE(byA) << byA.error().What();
  EXPECT_EQ(*byA, 1);
  EXPECT_FALSE(exists(ofA));
  EXPECT_TRUE(exists(ofB));  // the other server's computer, in the middle of its step
  EXPECT_TRUE(exists(before->ref.Container));
  EXPECT_TRUE(exists(after->ref.Container));

  auto byB = b->RemoveOrphans(base::Background());
  ASSERT_TRUE(byB) << byB.error().What();
  EXPECT_EQ(*byB, 2);
  EXPECT_FALSE(exists(ofB));
  EXPECT_FALSE(exists(before->ref.Container));
  EXPECT_TRUE(exists(after->ref.Container))
      << "b removed an unlabelled container made after it started (podman stamped it "
      << Podman({"inspect", "-f", "{{.Created.UnixNano}}", after->ref.Container}) << ")";
  before->ref.ExternalID.clear();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Whether an unlabelled container predates a server's start, from podman's
// stamp: a stamp of whole seconds may have been cut, so it stands for the
// end of its second; a stamp that cannot be read never counts as older.
TEST(Orphans, MadeBeforeReadsPodmansStampWithCare) {
  using namespace std::chrono;
  const int64_t s = 1798405134;  // a whole second
  const auto at = [](int64_t ns) { return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(ns))); };
  const auto start = at(s * 1'000'000'000 + 500'000'000);  // half a second in
  struct Case {
    std::string stamp;
    bool before;
  } cases[] = {
      {std::to_string(s * 1'000'000'000 + 499'999'999), true},   // a nanosecond earlier
      {std::to_string(s * 1'000'000'000 + 500'000'000), false},  // the same moment
      {std::to_string(s * 1'000'000'000 + 500'000'001), false},  // after
      {std::to_string(s * 1'000'000'000), false},                // whole second: may be as late as start
      {std::to_string((s - 1) * 1'000'000'000), true},           // the whole second before
      {"", false}, {"0", false}, {"-5", false}, {"12x", false}, {"<no value>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MadeBefore(c.stamp, start), c.before) << c.stamp;
}

// A server lists its containers while it migrates: the first removal reads
// that listing, later ones list anew, and a listing of another program is
// never taken for this one's.
TEST(Orphans, AListingTakenAheadServesTheFirstRemovalOnly) {
  auto dir = std::filesystem::temp_directory_path() / ("murvo-test-ahead-" + base::RandomHex(6));
  std::filesystem::create_directories(dir);
  std::string log = (dir / "calls").string(), program = (dir / "podman").string();
  {
    std::ofstream f(program);
    f << "#!/bin/sh\necho \"$1\" >> " << log << "\n"
      << "case \"$1\" in ps) printf 'c1\\t\\t1\\tmurvo-drv-a\\n';; rm) shift 2; for c; do echo \"$c\"; done;; esac\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto calls = [&] {
    std::ifstream f(log);
    std::string all((std::istreambuf_iterator<char>(f)), {}), line;
    std::vector<std::string> out;
    for (std::istringstream in(all); std::getline(in, line);) out.push_back(line);
    return out;
  };
  auto p = NewProvider("murvo-", "none");
  p->WithProgram(program).WithHeld([](const base::Context&) -> base::Result<std::set<std::string>> {
    return std::set<std::string>{};
  });

  auto ahead = ListAhead(program);
  for (auto deadline = Clock::now() + 20s; calls().empty() && Clock::now() < deadline;) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(calls(), std::vector<std::string>{"ps"});  // under way before any removal asks
  p->WithListing(ahead);
  auto first = p->RemoveOrphans(base::Background());
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(calls(), (std::vector<std::string>{"ps", "rm"}));
  auto second = p->RemoveOrphans(base::Background());
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_EQ(calls(), (std::vector<std::string>{"ps", "rm", "ps", "rm"}));

  p->WithListing(ListAhead("/bin/false"));
  auto third = p->RemoveOrphans(base::Background());
  ASSERT_TRUE(third) << third.error().What();
  EXPECT_EQ(*third, 1);
  EXPECT_EQ(calls().size(), 6u);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A prune that fails once (another process changing the image store) is
// tried again; one that keeps failing says what podman said, without the
// warnings podman logs on the way.
TEST(Images, APruneThatFailsIsTriedOnceMoreAndToldInPodmansWords) {
  auto dir = std::filesystem::temp_directory_path() / ("murvo-test-prune-" + base::RandomHex(6));
  std::filesystem::create_directories(dir);
  std::string program = (dir / "podman").string(), tries = (dir / "tries").string();
  auto fake = [&](int failures) {
    std::ofstream f(program);
    f << "#!/bin/sh\n"
      << "case \"$1 $2\" in\n"
      << "'images --filter') [ -e " << tries << ".done ] || echo 'abc 1.5MB';;\n"
      << "'image prune') echo x >> " << tries << "\n"
      << "  if [ $(wc -l < " << tries << ") -le " << failures << " ]; then\n"
      << "    echo 'time=\"2026-01-01T00:00:00Z\" level=warning msg=\"Failed to determine parent of image: layer not known, ignoring the error\"' >&2\n"
      << "    echo 'Error: 1 error occurred:' >&2; printf '\\t* image is in use by a container\\n' >&2; exit 125\n"
      << "  fi; touch " << tries << ".done; echo abc;;\n"
      << "esac\n";
  };
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  struct Case {
    int failures;
    bool ok;
    int tried;
  } cases[] = {{0, true, 1}, {1, true, 2}, {5, false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE("failures " + std::to_string(c.failures));
    std::filesystem::remove(tries);
    std::filesystem::remove(tries + ".done");
    fake(c.failures);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto p = NewProvider("murvo-", "none");
    p->WithProgram(program);
    auto r = p->PruneImages(base::Background());
    std::ifstream in(tries);
    int tried = static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    EXPECT_EQ(tried, c.tried);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ(r->Count, 1);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "prune: exit status 125: Error: 1 error occurred:; * image is in use by a container");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  EXPECT_EQ(PodmanComplaint("time=\"x\" level=warning msg=\"w\"\n\nError: gone\n"), "Error: gone");
  EXPECT_EQ(PodmanComplaint("time=\"x\" level=error msg=\"bad\"\n"), "time=\"x\" level=error msg=\"bad\"");
  EXPECT_EQ(PodmanComplaint(""), "");
}

// The disk report fails as a whole when another program removes a container
// while podman counts: that is tried again; any other failure is told at
// once, in podman's words.
TEST(HostFacts, DiskUsageRidesOutAVanishedContainerAndTellsOtherFailures) {
  auto dir = std::filesystem::temp_directory_path() / ("murvo-test-df-" + base::RandomHex(6));
  std::filesystem::create_directories(dir);
  std::string program = (dir / "podman").string(), tries = (dir / "tries").string();
  struct Case {
    int failures;
    std::string said;
    int tried;
    std::string error;  // empty: the report
  } cases[] = {
      {3, "Error: failed to get state of container 53f8: container 53f8 does not exist in database: no such container", 4,
       ""},
      {5, "Error: cannot open the storage: permission denied", 1,
       "podman system df: exit status 125: Error: cannot open the storage: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    std::filesystem::remove(tries);
    {
      std::ofstream f(program);
      f << "#!/bin/sh\necho x >> " << tries << "\n"
        << "if [ $(wc -l < " << tries << ") -le " << c.failures << " ]; then echo '" << c.said
        << "' >&2; exit 125; fi\n"
        << "echo '[{\"Type\":\"Images\",\"Total\":2,\"Active\":1,\"RawSize\":100,\"RawReclaimable\":50}]'\n";
    }
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto p = NewProvider("murvo-", "none");
    p->WithProgram(program);
    auto df = p->SystemDiskUsage(base::Background());
    std::ifstream in(tries);
    EXPECT_EQ(static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n')), c.tried);
    if (c.error.empty()) {
      ASSERT_TRUE(df) << df.error().What();
    } else {
      ASSERT_FALSE(df);
      EXPECT_EQ(df.error().What(), c.error);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(HostFacts, InfoDiskUsageAndDanglingImages) {
  MURVO_REQUIRE_PODMAN();
  auto p = NewProvider("murvo-", "none");
  auto info = p->SystemInfo(base::Background());
  ASSERT_TRUE(info) << info.error().What();
  EXPECT_GT(info->CPUs, 0);
  EXPECT_GT(info->MemTotal, 0);
  EXPECT_EQ(info->OS, "linux");
  EXPECT_FALSE(info->Podman.empty());
  auto df = p->SystemDiskUsage(base::Background());
  ASSERT_TRUE(df) << df.error().What();
  ASSERT_FALSE(df->empty());
  EXPECT_EQ((*df)[0].Type, "Images");
  EXPECT_GE((*df)[0].Total, 2);
  EXPECT_GT((*df)[0].Size, 0);
  auto dangling = p->DanglingImages(base::Background());
  ASSERT_TRUE(dangling) << dangling.error().What();
  EXPECT_GE(dangling->Count, 0);
}

TEST(RemoteService, EveryCommandGoesThroughTheURL) {
  MURVO_REQUIRE_PODMAN();
  auto dir = std::filesystem::temp_directory_path() / ("murvo-test-sock-" + base::RandomHex(6));
  std::filesystem::create_directories(dir);
  std::string url = "unix://" + (dir / "podman.sock").string();
  auto svc = proc::Process::Start(proc::Command{"podman", {"system", "service", "--time=0", url}}, {});
  ASSERT_TRUE(svc);
  for (int i = 0; i < 100 && !std::filesystem::exists(dir / "podman.sock"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(dir / "podman.sock"));

  auto p = NewProvider("murvo-", "none");
  p->WithURL(url);
  auto drive = dir / "drive";
  std::filesystem::create_directories(drive);
  std::string name = "murvo-test-remote-" + base::RandomHex(6);
  auto r = p->Provision(base::Background(), ProvisionRequest{.Class = "base", .DrivePath = drive.string(), .Name = name});
  ASSERT_TRUE(r) << r.error().What();
  ComputerRef ref{.ID = "c1", .Provider = "podman", .ExternalID = r->ExternalID, .Container = name};
  auto s = p->Session(base::Background(), ref);
  ASSERT_TRUE(s);
  auto e = (*s)->Exec(base::Background(), {"echo", "hi"});
  EXPECT_TRUE(e.ok()) << e.Output;
  EXPECT_EQ(e.Output, "hi\n");
  EXPECT_EQ(dynamic_cast<podman::Session&>(**s).URL, url);

  // Stop the service: the session now fails, which shows it went through the URL.
  (*svc)->Kill();
  (void)(*svc)->Wait();
  EXPECT_FALSE((*s)->Exec(base::Background(), {"echo", "hi"}).ok());
  EXPECT_TRUE(NewProvider("murvo-", "none")->Terminate(base::Background(), ref));
  std::filesystem::remove_all(dir);
}

// Provisioning next to a bare `podman run` of the same image: the overhead of
// the provider (limits, drive folder, argument assembly) over the runtime itself.
TEST(Benchmark, ProvisionAgainstBarePodmanRun) {
  MURVO_REQUIRE_PODMAN();
  constexpr int kRounds = 7;
  std::vector<double> provision, bare;
  auto p = NewProvider("murvo-", "none");
  auto drive = std::filesystem::temp_directory_path() / ("murvo-bench-" + base::RandomHex(6));
  (void)p->SystemInfo(base::Background());
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    auto r = p->Provision(base::Background(), ProvisionRequest{.StepRunID = "b", .Class = "base",
                                                               .DrivePath = drive.string(),
                                                               .Name = "murvo-bench-" + base::RandomHex(6)});
    provision.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ASSERT_TRUE(r) << r.error().What();
    auto t1 = Clock::now();
    auto b = proc::Run(base::Background(),
                       proc::Command{"podman", {"run", "-d", "--network", "none", "-v", drive.string() + ":/workspace",
                                                "--entrypoint", "sleep", "murvo-base:latest", "infinity"}});
    bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
    ASSERT_TRUE(b.ok());
    (void)proc::Run(base::Background(), proc::Command{"podman", {"rm", "-f", r->ExternalID, std::string(base::TrimSpace(b.Stdout))}});
  }
  std::filesystem::remove_all(drive);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double mp = median(provision), mb = median(bare);
  std::printf("provision median %.0f ms, bare podman run median %.0f ms, ratio %.2f\n", mp, mb, mp / mb);
  RecordProperty("provision_median_ms", static_cast<int>(mp));
  RecordProperty("bare_median_ms", static_cast<int>(mb));
  // The target is 1.2; leave room for a busy shared machine.
  EXPECT_LT(mp / mb, 2.0);
}

}  // namespace
}  // namespace murvo::fleet::podman
