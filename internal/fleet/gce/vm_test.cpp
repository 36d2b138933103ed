// The provider with real VM hosts: each stand-in VM is a real sshd with a
// fresh host key on its own loopback address, in a mount namespace of its
// own, serving the real podman's API at the runtime socket. Runs as root.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "internal/drive/drive.hpp"
#include "internal/fleet/gce/gce_fixture.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/io.hpp"
#include "pkg/proc/proc.hpp"
#include "tests/support/paths.hpp"

namespace murvo::fleet::gce {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ComputeStandIn;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class GCEVM : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "needs root and openssh-server";
    ASSERT_TRUE(standin.Start());
    tmp = fs::temp_directory_path() / ("gce-vm-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    ::chmod(tmp.c_str(), 0700);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    key = (tmp / "id").string();
    auto gen = proc::Run(base::Background(), {"ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key}});
    ASSERT_TRUE(gen.ok()) << gen.Stdout << gen.Stderr;
    port = 20000 + ::getpid() % 20000;
    std::vector<std::string> addrs;
    for (int i = 10; i < 30; i++) addrs.push_back(net() + std::to_string(i));
    standin.Control(
        "/config",
        {{"vm_script", murvo::testpaths::Source("standins/compute-vm.sh")}, {"ssh_port", port}, {"addresses", addrs}});
    home_known = std::string(std::getenv("HOME") ? std::getenv("HOME") : "/root") + "/.ssh/known_hosts";
    home_before = fs::exists(home_known) ? slurp(home_known) : "<none>";
  }
  void TearDown() override {
    for (const auto& c : containers) (void)proc::Run(base::Background(), {"podman", {"rm", "-f", "-t", "0", c}});
    if (!tmp.empty()) {
      std::string after = fs::exists(home_known) ? slurp(home_known) : "<none>";
      EXPECT_EQ(after, home_before) << "the account's own known-hosts file is untouched";
      ::unsetenv("TMPDIR");
      std::error_code ec;
      fs::remove_all(tmp, ec);
    }
  }
  // Waits a third of their length by default. podman's version answer
  // alone takes a second (it samples the processor's use), so a probe needs
  // its 5 s on a loaded machine: at a sixth (2.5 s) every probe of a busy
  // run was cut off. Tests of a limit that nothing answers within use 6.
  Config config(int scale = 3) {
    auto c = standin.BaseConfig();
    c.SSH.User = "root";
    c.SSH.KeyPath = key;
    c.SSH.ExtraArgs = {"-p", std::to_string(port)};
    c.Time.Scale = scale;
    return c;
  }
  std::shared_ptr<Provider> provider(std::shared_ptr<HostKeys> keys, int scale = 3) {
    auto p = NewProvider(base::Background(), config(scale), std::move(keys));
    EXPECT_TRUE(p) << (p ? "" : p.error().What());
    return *p;
  }
  // A VM host started without provisioning; its key is learned as
  // provisioning would once its sshd answers.
  json hostVM(Provider& p, const std::string& name, json extra = json::object()) {
    json body = {{"name", name}, {"host", true}, {"ssh_key", slurp(key + ".pub")}, {"labels", {{"murvo-managed", "true"}}}};
    body.update(extra);
    auto vm = standin.Control("/vms", body);
    std::string addr = vm["networkInterfaces"][0]["networkIP"];
    for (int i = 0; i < 100; i++) {
      if (p.tunnels().learnHostKey(base::Background(), name, addr)) return vm;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "VM host " << addr << " never answered: " << slurp(std::string(vm["dir"]) + "/host.log");
    return vm;
  }
  // The stand-in VMs' loopback network, "127.a.b.": its own for each test
  // process, as tests of this suite run beside one another.
  // A step run id of this process: the computer's container on the VM is
  // named for it in the machine's one podman, where another suite's test of
  // the same name may be running.
  static std::string mine(const std::string& id) { return id + "-" + std::to_string(::getpid()); }
  static std::string net() {
    int pid = ::getpid();
    return "127." + std::to_string(pid / 250 % 100 + 100) + "." + std::to_string(pid % 250 + 1) + ".";
  }
  int sshProcesses() {
    auto r = proc::Run(base::Background(), {"pgrep", {"-f", "-c", "ssh -N -T .*" + std::to_string(port)}});
    return std::atoi(r.Stdout.c_str());
  }

  ComputeStandIn standin;
  fs::path tmp;
  std::string key, home_known, home_before;
  int port = 0;
  std::vector<std::string> containers;
};

TEST_F(GCEVM, ProvisionRunsTheComputerOnTheVMAndTheDriveComesBack) {
  auto keys = MemoryHostKeys();
  auto p = provider(keys);
  p->WithWorkerID("w1");
  auto local = tmp / "drive";
  fs::create_directories(local / ".murvo" / "skills");
  std::ofstream((local / "hello.txt").string()) << "hi from the worker";
  std::ofstream((local / ".murvo" / "skills" / "s.md").string()) << "staged";

  auto r = p->Provision(base::Background(), {.StepRunID = mine("e2e"), .Class = "base", .DrivePath = local.string(), .OrgID = "o1"});
  ASSERT_TRUE(r) << r.error().What();
  containers.push_back(r->Container);
  EXPECT_EQ(r->ExternalID, "murvo-" + mine("e2e"));
  EXPECT_EQ(r->HostID, "murvo-" + mine("e2e"));
  EXPECT_FALSE(r->HostAddr.empty());
  ComputerRef ref{.ID = "c1", .Provider = "gce", .ExternalID = r->ExternalID, .HostID = r->HostID,
                  .HostAddr = r->HostAddr, .Container = r->Container, .Class = "base"};

  auto s = p->Session(base::Background(), ref);
  ASSERT_TRUE(s) << s.error().What();
  auto cat = (*s)->Exec(base::Background(), {"cat", "/workspace/hello.txt"});
  EXPECT_TRUE(cat.ok()) << cat.Output;
  EXPECT_EQ(cat.Output, "hi from the worker");
  auto skills = (*s)->Exec(base::Background(), {"ls", "/workspace/.murvo"});
  EXPECT_EQ(skills.Output.find("skills"), std::string::npos) << "staged skills are not pushed";
  auto wrote = (*s)->Exec(base::Background(),
                          {"sh", "-c", "echo made on the VM > /workspace/out.txt && mkdir -p /workspace/.murvo/skills && echo x > /workspace/.murvo/skills/vm.md"});
  ASSERT_TRUE(wrote.ok()) << wrote.Output;
  EXPECT_TRUE(p->Health(base::Background(), ref)) << "health checks the container by its name";

  ASSERT_TRUE(p->PullDrive(base::Background(), ref, local.string()));
  EXPECT_EQ(slurp((local / "out.txt").string()), "made on the VM\n");
  EXPECT_FALSE(fs::exists(local / ".murvo" / "skills" / "vm.md"));

  // A second worker on the same database reaches the VM with the stored key.
  auto other = provider(keys);
  EXPECT_TRUE(other->Reattach(base::Background(), ref.HostAddr));
  auto s2 = other->Session(base::Background(), ComputerRef{.ID = "c1", .ExternalID = ref.ExternalID, .Container = ref.Container});
  ASSERT_TRUE(s2) << s2.error().What();
  EXPECT_EQ((*s2)->Exec(base::Background(), {"cat", "/workspace/out.txt"}).Output, "made on the VM\n");
  other->Close();

  ASSERT_TRUE(p->Terminate(base::Background(), ref));
  EXPECT_TRUE(standin.State()["vms"].empty());
  EXPECT_FALSE(keys->ByAddr(base::Background(), ref.HostAddr).value()) << "the key goes with the VM";
  p->Close();
  EXPECT_EQ(sshProcesses(), 0);
}

TEST_F(GCEVM, HostKeysBelongToTheVMNotTheAddress) {
  auto keys = MemoryHostKeys();
  auto p = provider(keys);
  // A VM given a deleted VM's address provisions.
  auto first = p->Provision(base::Background(), {.StepRunID = mine("k1"), .Class = "base"});
  ASSERT_TRUE(first) << first.error().What();
  containers.push_back(first->Container);
  ASSERT_TRUE(p->Terminate(base::Background(), {.ExternalID = first->ExternalID, .HostAddr = first->HostAddr}));
  auto second = p->Provision(base::Background(), {.StepRunID = mine("k2"), .Class = "desktop"});
  ASSERT_TRUE(second) << second.error().What();
  containers.push_back(second->Container);
  EXPECT_EQ(second->HostAddr, first->HostAddr);

  // A session through the forward reaches the desktop's VNC server.
  auto s = p->Session(base::Background(), {.ID = "c2", .ExternalID = second->ExternalID,
                                           .HostAddr = second->HostAddr, .Container = second->Container});
  ASSERT_TRUE(s) << s.error().What();
  std::string banner;
  for (int i = 0; i < 50 && banner.size() < 12; ++i) {
    auto vnc = (*s)->DialVNC(base::Background());
    ASSERT_TRUE(vnc) << vnc.error().What();
    std::array<char, 64> buf{};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (banner.size() < 12 && std::chrono::steady_clock::now() < until) {
      auto n = (*vnc)->Read(buf);
      if (!n || *n == 0) break;
      banner.append(buf.data(), *n);
    }
    (void)(*vnc)->Close();
    if (banner.size() < 12) {
      banner.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  EXPECT_TRUE(banner.starts_with("RFB 003.")) << banner;

  // After the live VM's host key changes, its next forward fails.
  standin.Control("/swap-key", {{"name", second->ExternalID}});
  p->tunnels().close(second->HostAddr);
  auto again = p->Reattach(base::Background(), second->HostAddr);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().What().find("could not verify root@"), std::string::npos) << again.error().What();
  ASSERT_TRUE(p->Terminate(base::Background(), {.ExternalID = second->ExternalID, .HostAddr = second->HostAddr}));
  p->Close();
}

TEST_F(GCEVM, Forwards) {
  auto p = provider(MemoryHostKeys());
  auto vm = hostVM(*p, "murvo-fwd");
  std::string addr = vm["networkInterfaces"][0]["networkIP"];

  // Two first callers for one address start one ssh.
  auto a = std::async(std::launch::async, [&] { return p->tunnels().urlFor(base::Background(), addr); });
  auto b = std::async(std::launch::async, [&] { return p->tunnels().urlFor(base::Background(), addr); });
  auto ua = a.get(), ub = b.get();
  ASSERT_TRUE(ua) << ua.error().What();
  ASSERT_TRUE(ub) << ub.error().What();
  EXPECT_EQ(*ua, *ub);
  EXPECT_EQ(*ua, "unix://" + (tmp / "murvo-gce" / socketFileName(addr)).string());
  EXPECT_EQ(p->tunnels().starts(), 1);
  EXPECT_TRUE(podmanAnswers(base::Background(), ua->substr(7), std::chrono::seconds(15)));

  // A forward whose probe fails is replaced on the same path.
  (void)proc::Run(base::Background(), {"pkill", {"-KILL", "-f", "ssh -N -T .*" + addr}});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto again = p->tunnels().urlFor(base::Background(), addr);
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ(*again, *ua);
  EXPECT_EQ(p->tunnels().starts(), 2);

  p->tunnels().close("10.9.9.9");
  p->Close();
  EXPECT_EQ(sshProcesses(), 0);
  EXPECT_FALSE(fs::exists(ua->substr(7)));

  // A VM whose id answers "root" is never forwarded to.
  auto q = provider(MemoryHostKeys(), 6);
  auto shim = hostVM(*q, "murvo-shim", {{"id_shim", "root"}});
  std::string shimAddr = shim["networkInterfaces"][0]["networkIP"];
  auto began = std::chrono::steady_clock::now();
  auto refused = q->tunnels().urlFor(base::Background(), shimAddr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(),
            "gce: could not verify root@" + shimAddr + " uid/socket within 30s: gce: not a uid: \"root\"");
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_EQ(q->tunnels().starts(), 0);
  q->Close();
}

TEST_F(GCEVM, AComputerThatCannotStartTakesItsVMKeyAndForwardAlong) {
  auto keys = MemoryHostKeys();
  auto c = config();
  c.DriveRoot = "/proc/murvo-drives";  // mkdir fails there on every machine
  auto made = NewProvider(base::Background(), c, keys);
  ASSERT_TRUE(made);
  auto p = *made;
  auto r = p->Provision(base::Background(), {.StepRunID = "nodrive", .Class = "base", .OrgID = "o1"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("gce: create the drive directory on " + net())) << r.error().What();
  EXPECT_NE(r.error().What().find("mkdir: cannot create directory '/proc/murvo-drives'"), std::string::npos)
      << r.error().What();
  EXPECT_TRUE(standin.State()["vms"].empty()) << "the VM is deleted";
  EXPECT_EQ(p->tunnels().starts(), 1) << "the forward was open before the drive step";
  EXPECT_EQ(sshProcesses(), 0) << "and is closed with the VM";
  auto first = std::string(standin.State()["inserts"][0]["name"]);
  EXPECT_EQ(first, "murvo-nodrive");
  for (int i = 10; i < 30; i++) {
    auto k = keys->ByAddr(base::Background(), net() + std::to_string(i));
    ASSERT_TRUE(k);
    EXPECT_FALSE(*k) << "the VM's key is forgotten";
  }
}

TEST_F(GCEVM, AForwardWhoseRuntimeNeverAnswersGivesUp) {
  auto p = provider(MemoryHostKeys(), 6);
  auto vm = hostVM(*p, "murvo-nofwd", {{"no_forwarding", true}});
  std::string addr = vm["networkInterfaces"][0]["networkIP"];
  auto r = p->tunnels().urlFor(base::Background(), addr);
  ASSERT_FALSE(r);
  const std::string& msg = r.error().What();
  EXPECT_TRUE(msg.starts_with("gce: podman on " + addr + " did not answer within 30s (ssh root@" + addr +
                              ", remote socket /run/user/0/podman/podman.sock); last probe: podman --url unix://"))
      << msg;
  // The server refuses each forwarded connection, not the forward itself:
  // ssh still runs, and its own complaint is part of the message.
  EXPECT_NE(msg.find("; ssh running: channel "), std::string::npos) << msg;
  EXPECT_NE(msg.find("open failed"), std::string::npos) << msg;
  EXPECT_EQ(sshProcesses(), 0);
  EXPECT_FALSE(fs::exists(tmp / "murvo-gce" / socketFileName(addr)));
}

TEST_F(GCEVM, TheTunnelFolderMustBeOursAlone) {
  auto p = provider(MemoryHostKeys());
  auto dir = tmp / "murvo-gce";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  auto r = p->tunnels().urlFor(base::Background(), "127.0.0.1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("gce: tunnel dir: ")) << r.error().What();
  fs::remove(dir);
  fs::create_directory_symlink(tmp, dir);
  r = p->tunnels().urlFor(base::Background(), "127.0.0.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "gce: tunnel dir: " + dir.string() + " is a symbolic link");
}

TEST_F(GCEVM, PullStopsAtTheLimitsWithinItsBound) {
  auto p = provider(MemoryHostKeys());
  p->DrainTime = std::chrono::seconds(2);
  auto vm = hostVM(*p, "murvo-big");
  std::string addr = vm["networkInterfaces"][0]["networkIP"];
  fs::path current = fs::path(std::string(vm["dir"])) / "drives" / "current";
  fs::create_directories(current / "many");
  for (int i = 0; i < 20001; i++) std::ofstream((current / "many" / ("f" + std::to_string(i))).string());
  fs::create_directories(current / ".murvo" / "skills");
  std::ofstream((current / ".murvo" / "skills" / "k.md").string()) << "x";
  ComputerRef ref{.ExternalID = "murvo-big", .HostAddr = addr};

  auto local = tmp / "pulled";
  auto began = std::chrono::steady_clock::now();
  auto st = p->PullDrive(base::Background(), ref, local.string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "drive archive: more than 20000 files");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  // An archive cut by a limit leaves the local copy as it was: nothing of it is written.
  EXPECT_FALSE(fs::exists(local / "many"));
  EXPECT_FALSE(fs::exists(local / ".murvo" / "skills"));

  // A terabyte of sparse zeros: refused at its header, and the pull ends
  // within the drain bound instead of gzipping the rest.
  fs::remove_all(current / "many");
  {
    std::ofstream big((current / "huge").string());
  }
  fs::resize_file(current / "huge", int64_t(1) << 40);
  p->DrainBytes = size_t(1) << 40;  // only the time bound can end this one
  began = std::chrono::steady_clock::now();
  st = p->PullDrive(base::Background(), ComputerRef{.ExternalID = "murvo-big"}, (tmp / "pulled2").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "drive archive: larger than 536870912 bytes");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
  fs::remove(current / "huge");
  EXPECT_TRUE(p->PullDrive(base::Background(), ref, "")) << "an empty local path does nothing";
  p->Close();
}

}  // namespace
}  // namespace murvo::fleet::gce

namespace murvo::fleet::gce {
namespace {

// Push and pull of 2000 files / 200 MiB beside tar and gzip piped through
// ssh, in one run. Run by hand: MURVO_GCE_BENCH=1.
TEST_F(GCEVM, BenchmarkDriveTransferBesideTarOverSSH) {
  if (!std::getenv("MURVO_GCE_BENCH")) GTEST_SKIP() << "set MURVO_GCE_BENCH=1";
  auto p = provider(MemoryHostKeys());
  auto vm = hostVM(*p, "murvo-bench");
  std::string addr = vm["networkInterfaces"][0]["networkIP"];
  auto src = tmp / "src";
  fs::create_directories(src);
  {
    std::ifstream rnd("/dev/urandom", std::ios::binary);
    std::string buf(100 << 10, '\0');
    for (int i = 0; i < 2000; i++) {
      auto sub = src / ("d" + std::to_string(i % 20));
      fs::create_directories(sub);
      rnd.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      std::ofstream((sub / ("f" + std::to_string(i))).string(), std::ios::binary) << buf;
    }
  }
  auto timed = [](auto&& fn) {
    auto t = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  auto run = [&](const std::string& script, const std::string& zero, const std::vector<std::string>& remote) {
    auto ssh = p->tunnels().sshCommand(base::Background(), addr, remote);
    ASSERT_TRUE(ssh);
    std::vector<std::string> args{"-c", script, zero, "ssh"};
    args.insert(args.end(), ssh->Args.begin(), ssh->Args.end());
    auto r = proc::Run(base::Background(), {"bash", args}, {.CombinedOutput = true});
    ASSERT_TRUE(r.ok()) << r.Stdout;
  };
  const std::string ref = "/var/murvo/drives/ref";
  double ourPush = timed([&] { ASSERT_TRUE(p->pushDrive(base::Background(), addr, src.string(), p->config().drivePath())); });
  double refPush = timed([&] {
    run("tar czf - -C \"$0\" . | \"$@\"", src.string(), {"mkdir", "-p", ref, "&&", "tar", "xzf", "-", "-C", ref});
  });
  auto back = tmp / "back", refBack = tmp / "refback";
  fs::create_directories(refBack);
  double ourPull = timed([&] { ASSERT_TRUE(p->PullDrive(base::Background(), {.HostAddr = addr}, back.string())); });
  double refPull = timed([&] { run("\"$@\" | tar xzf - -C \"$0\"", refBack.string(), {"tar", "czf", "-", "-C", ref, "."}); });
  EXPECT_EQ(drive::Size(back.string()), int64_t(2000) * (100 << 10));
  EXPECT_EQ(drive::Size(refBack.string()), int64_t(2000) * (100 << 10));
  std::printf("push: ours %.2fs, tar|ssh %.2fs, ratio %.2f\n", ourPush, refPush, refPush / ourPush);
  std::printf("pull: ours %.2fs, ssh|tar %.2fs, ratio %.2f\n", ourPull, refPull, refPull / ourPull);
  p->Close();
}

}  // namespace
}  // namespace murvo::fleet::gce
