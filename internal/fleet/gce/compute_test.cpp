// The provider against the compute stand-in, without VM hosts: the API
// client, caps, the insert body, the failure paths of provisioning, orphan
// removal and the lifecycle calls that need no ssh.
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "internal/fleet/gce/gce_fixture.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/result.hpp"
#include "pkg/proc/proc.hpp"

namespace murvo::fleet::gce {
namespace {

using nlohmann::json;
using testing::ComputeStandIn;

class GCEApi : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standin.Start()) << "compute stand-in did not start"; }
  // Uses EXPECT because ASSERT needs a function returning void. On failure the test goes on with a
  // null pointer, so a test that can meet this should check the result before using it.
  std::shared_ptr<Provider> provider(Config c) {
    auto p = NewProvider(base::Background(), c);
    EXPECT_TRUE(p) << (p ? "" : p.error().What());
    return p ? *p : nullptr;
  }
  std::shared_ptr<Provider> provider() { return provider(standin.BaseConfig()); }
  // Adds the label that marks a VM as managed. Tests that want a VM outside the provider's view,
  // or one with its own creation time, pass their JSON to AddVM directly.
  json vm(const std::string& name, const std::string& status, json labels = json::object()) {
    labels["murvo-managed"] = "true";
    return {{"name", name}, {"status", status}, {"labels", labels}};
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // Kept in a local so that the array outlives the loop over it.
    auto state = standin.State();
    for (auto& v : state["vms"]) out.push_back(v["name"]);
    return out;
  }
  ComputeStandIn standin;
};

// Six VMs exist but the count is 5, because the one without the managed label is left out.
TEST_F(GCEApi, ListsWalkEveryPageAndDeletingTheGoneSucceeds) {
  auto p = provider();
  for (int i = 0; i < 5; i++) standin.AddVM(vm("murvo-v" + std::to_string(i), "RUNNING"));
  standin.AddVM({{"name", "unmanaged"}, {"status", "RUNNING"}});
  EXPECT_EQ(*p->countManaged(base::Background(), ""), 5);
  // Deleting a VM that does not exist counts as success, so a cleanup can be repeated.
  EXPECT_TRUE(p->deleteInstance(base::Background(), "murvo-absent"));
  ASSERT_TRUE(p->deleteInstance(base::Background(), "murvo-v0"));
  EXPECT_EQ(*p->countManaged(base::Background(), ""), 4);
  // Reading a missing VM is an error, unlike deleting one. The message keeps the client's text
  // behind the provider's own prefix.
  auto ip = p->internalIP(base::Background(), "murvo-v0");
  ASSERT_FALSE(ip);
  EXPECT_TRUE(ip.error().What().starts_with("gce: read murvo-v0: compute API: HTTP 404")) << ip.error().What();
}

TEST_F(GCEApi, CapsRefuseBeforeAnyImageIsRead) {
  auto p = provider();
  // Each of these states counts towards the cap, SUSPENDED included. The TERMINATED and STOPPING
  // machines added below do not, so ten VMs are reported as 8.
  const char* live[] = {"RUNNING", "STAGING", "PROVISIONING", "SUSPENDING", "SUSPENDED", "RUNNING", "RUNNING", "RUNNING"};
  for (int i = 0; i < 8; i++) standin.AddVM(vm("murvo-l" + std::to_string(i), live[i]));
  standin.AddVM(vm("murvo-stopped", "TERMINATED"));
  standin.AddVM(vm("murvo-stopping", "STOPPING"));
  auto r = p->Provision(base::Background(), {.StepRunID = "s1", .Class = "base", .OrgID = ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "gce: project already has 8 Computers (cap 8)");
  // No image read means the cap was checked before the image family was resolved.
  EXPECT_EQ(standin.State()["imageReads"], 0);

  // Below the project cap, a fourth of one organisation is refused; no
  // organisation means no organisation cap.
  ASSERT_TRUE(p->deleteInstance(base::Background(), "murvo-l0"));
  ASSERT_TRUE(p->deleteInstance(base::Background(), "murvo-l1"));
  // Two deletions leave 6 counted VMs. Each turn then removes one and adds one for the
  // organisation, so the project stays at 6, below its cap of 8, while the organisation reaches 3.
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(p->deleteInstance(base::Background(), "murvo-l" + std::to_string(i + 2)));
    standin.AddVM(vm("murvo-o" + std::to_string(i), "RUNNING", {{"murvo-org", "org-7-b"}}));
  }
  // The raw organisation id has to match VMs labelled "org-7-b": labelValue lowers the case and
  // turns the space and the slash into hyphens.
  r = p->Provision(base::Background(), {.StepRunID = "s2", .Class = "base", .OrgID = "Org 7/B"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "gce: org already has 3 Computers (cap 3)");
  EXPECT_EQ(standin.State()["imageReads"], 0);
  // An organisation without VMs counts 0 although the project has several, so the count really is
  // narrowed by the label.
  EXPECT_EQ(*p->countManaged(base::Background(), "other"), 0);
}

TEST_F(GCEApi, InsertBodyAndAVMThatNeverAnswersIsDeleted) {
  // The process id keeps test runs that share a temporary directory apart.
  auto dir = std::filesystem::temp_directory_path() / ("gce-body-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Only the public half is written, since that is the file sshPublicKey reads for the insert
  // body. Its final newline is trimmed, which is why the expected metadata value has none.
  std::ofstream((dir / "id.pub").string()) << "ssh-ed25519 AAAAkey test\n";
  auto c = standin.BaseConfig();
  c.ServiceAccount = "vm@proj.example";
  c.SSH.KeyPath = (dir / "id").string();
  // The user shows up twice below: before the colon of the ssh-keys entry and in the error about
  // reaching podman.
  c.SSH.User = "ops";
  // An address with nothing listening: the VM is created but never reached.
  standin.Control("/config", {{"addresses", {"127.0.0.254"}}});
  auto p = provider(c);
  p->WithWorkerID("W-1");
  // One id takes two forms: the instance name turns the underscore into a hyphen, murvo-run-42,
  // while the label keeps it, run_42. The mixed-case worker id likewise becomes w-1.
  auto r = p->Provision(base::Background(),
                        {.StepRunID = "Run_42", .Class = "desktop", .DrivePath = "", .Name = "", .OrgID = "Org 7/B"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("gce: reach podman on murvo-run-42 (127.0.0.254) as ops: ")) << r.error().What();
  EXPECT_TRUE(names().empty()) << "the VM that did not start is deleted";

  auto state = standin.State();
  // Exactly one insert also shows that the provider does not try a second VM after the first could
  // not be reached.
  ASSERT_EQ(state["inserts"].size(), 1u);
  // The whole body is compared, so an extra field fails the test just as a missing one does. The
  // subnetwork's region is "zone" because region cuts "zone-a1" at its last hyphen. The disk size
  // is a string, as the API writes 64-bit integers in JSON.
  json want = {
      {"name", "murvo-run-42"},
      {"machineType", "zones/zone-a1/machineTypes/e2-standard-4"},
      {"disks",
       {{{"boot", true},
         {"autoDelete", true},
         {"initializeParams",
          {{"sourceImage", "https://compute.example.invalid/compute/v1/projects/proj/global/images/murvo-desktop-v1"},
           {"diskSizeGb", "50"},
           {"diskType", "zones/zone-a1/diskTypes/pd-balanced"}}}}}},
      {"networkInterfaces", {{{"network", "global/networks/murvo"}, {"subnetwork", "regions/zone/subnetworks/murvo"}}}},
      {"labels",
       {{"murvo-managed", "true"},
        {"murvo-step-run", "run_42"},
        {"murvo-class", "desktop"},
        {"murvo-org", "org-7-b"},
        {"murvo-worker", "w-1"}}},
      {"tags", {{"items", {"murvo-computer"}}}},
      {"serviceAccounts",
       {{{"email", "vm@proj.example"},
         {"scopes", {"https://www.googleapis.com/auth/logging.write",
                     "https://www.googleapis.com/auth/monitoring.write"}}}}},
      {"metadata", {{"items", {{{"key", "ssh-keys"}, {"value", "ops:ssh-ed25519 AAAAkey test"}}}}}},
  };
  EXPECT_EQ(state["inserts"][0], want) << state["inserts"][0].dump(2);

  // Without a service account the list is sent empty; without a readable
  // public key there is no metadata.
  auto p2 = provider();
  standin.Control("/config", {{"addresses", {"127.0.0.254"}}});
  (void)p2->Provision(base::Background(), {.StepRunID = "s3", .Class = "base", .Name = "murvo-drv-x"});
  auto second = standin.State()["inserts"][1];
  // The given name is used in place of the step run id. instanceName puts its prefix on without
  // looking for one, hence the doubled "murvo-".
  EXPECT_EQ(second["name"], "murvo-murvo-drv-x");
  EXPECT_EQ(second["serviceAccounts"], json::array());
  EXPECT_FALSE(second.contains("metadata"));
  // Class "base" has its own machine type, while "desktop" above took the general fallback,
  // e2-standard-4.
  EXPECT_EQ(second["machineType"], "zones/zone-a1/machineTypes/e2-standard-2");
  std::filesystem::remove_all(dir);
}

TEST_F(GCEApi, ProvisioningFailures) {
  auto p = provider();
  // An insert whose operation fails leaves the VM to orphan removal.
  standin.Control("/fail", {{"op", "insert"}, {"errors", {"quota exceeded", "zone busy"}}});
  // The insert call itself succeeds here; the failure arrives in the operation's errors, which the
  // message joins with a comma.
  auto r = p->Provision(base::Background(), {.StepRunID = "f1", .Class = "base"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "gce: create murvo-f1: operation failed: quota exceeded, zone busy");
  EXPECT_EQ(names(), std::vector<std::string>{"murvo-f1"});
  // Removed by hand so that the empty list at the end of the test speaks for the second VM alone.
  ASSERT_TRUE(p->deleteInstance(base::Background(), "murvo-f1"));

  // A VM without an address is deleted, even for a cancelled caller.
  standin.Control("/drop-address", json::object());
  r = p->Provision(base::Background(), {.StepRunID = "f2", .Class = "base"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "gce: murvo-f2 has no internal IP");
  EXPECT_TRUE(names().empty());
}

// Removal has to pass several tests at once, so each VM below is spared for one reason of its own,
// and murvo-16 is the one with none.
TEST_F(GCEApi, OrphanRemovalKeepsToItsOwnWorkerAndItsGrace) {
  auto p = provider();
  EXPECT_EQ(*p->RemoveOrphans(base::Background()), 0);
  EXPECT_TRUE(standin.State()["lists"].empty()) << "no in-use function: nothing is listed";

  p->WithWorkerID("w1").WithActiveVMs([](const base::Context&) {
    return base::Result<std::set<std::string>>(std::set<std::string>{"murvo-held"});
  });
  json mine = {{"murvo-worker", "w1"}};
  standin.AddVM(vm("murvo-14", "RUNNING", mine));
  standin.AddVM(vm("murvo-16", "RUNNING", mine));
  standin.AddVM(vm("murvo-held", "RUNNING", mine));
  standin.AddVM(vm("murvo-theirs", "RUNNING", {{"murvo-worker", "w2"}}));
  standin.AddVM(vm("murvo-unlabelled", "RUNNING"));
  // The ages of 14 and 16 minutes lie on either side of the grace period. The other three are an
  // hour old, so age cannot be what spares them.
  for (auto [n, m] : {std::pair{"murvo-14", 14}, {"murvo-16", 16}, {"murvo-held", 60}, {"murvo-theirs", 60}, {"murvo-unlabelled", 60}}) {
    standin.Control("/age", {{"name", n}, {"minutes", m}});
  }
  // reapable keeps a VM whose creation time cannot be parsed, because its age is unknown.
  standin.AddVM({{"name", "murvo-badtime"}, {"status", "RUNNING"}, {"creationTimestamp", "last tuesday"},
                 {"labels", {{"murvo-managed", "true"}, {"murvo-worker", "w1"}}}});

  // A VM this process is still provisioning is spared however old it looks.
  standin.Control("/config", {{"addresses", {"127.0.0.254"}}});
  // Runs on another thread because Provision blocks while it tries to reach an address where
  // nothing answers.
  auto prov = std::async(std::launch::async, [&] { return p->Provision(base::Background(), {.StepRunID = "busy", .Class = "base"}); });
  // Polls for about 4 seconds at most, 200 turns of 20 ms, until the VM exists and runs; its age
  // can only be changed after that. Running out of turns is not itself a failure.
  for (int i = 0; i < 200; i++) {
    bool running = false;
    auto state = standin.State();
    for (auto& v : state["vms"]) running |= v["name"] == "murvo-busy" && v["status"] == "RUNNING";
    if (running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // At 60 minutes and with worker label w1 the VM would qualify for removal, so only the
  // provisioning still in progress can spare it.
  standin.Control("/age", {{"name", "murvo-busy"}, {"minutes", 60}});

  auto n = p->RemoveOrphans(base::Background());
  ASSERT_TRUE(n) << n.error().What();
  EXPECT_EQ(*n, 1);
  auto left = names();
  EXPECT_EQ(std::count(left.begin(), left.end(), "murvo-16"), 0);
  for (const char* kept : {"murvo-14", "murvo-held", "murvo-theirs", "murvo-unlabelled", "murvo-badtime", "murvo-busy"}) {
    EXPECT_EQ(std::count(left.begin(), left.end(), kept), 1) << kept;
  }
  // The worker is part of the list filter, so VMs of another worker, or without a worker label,
  // are excluded by the query itself.
  EXPECT_EQ(standin.State()["lists"].back(), "labels.murvo-managed=true AND labels.murvo-worker=w1");
  // Waits for the background call to finish before the test goes on using the provider, and checks
  // that it failed.
  EXPECT_FALSE(prov.get());

  // When the set of VMs in use cannot be read, removal stops with an error. Taking the set as
  // empty would expose VMs that are in use.
  p->WithActiveVMs([](const base::Context&) { return base::Result<std::set<std::string>>(base::Fail(base::Error("db down"))); });
  EXPECT_EQ(p->RemoveOrphans(base::Background()).error().What(), "gce: could not tell which Computers are in use: db down");
}

TEST_F(GCEApi, LifecycleWithoutReachingTheVM) {
  auto p = provider();
  standin.AddVM(vm("murvo-h", "TERMINATED"));
  // The VM's state is checked before any connection is tried, which the count of zero tunnel
  // starts below confirms.
  auto h = p->Health(base::Background(), {.ExternalID = "murvo-h", .HostAddr = "127.0.0.9", .Container = "c"});
  EXPECT_EQ(h.error().What(), "gce: murvo-h is TERMINATED, not RUNNING");
  EXPECT_EQ(p->tunnels().starts(), 0);

  auto s = p->Session(base::Background(), {.ID = "c1", .ExternalID = "murvo-h"});
  EXPECT_EQ(s.error().What(), "gce: computer c1 has no container name");
  // With no host address there is nothing to reattach, and that counts as success.
  EXPECT_TRUE(p->Reattach(base::Background(), ""));
  // An address whose VM this deployment never provisioned has no trusted key.
  EXPECT_EQ(p->Reattach(base::Background(), "127.0.0.9").error().What(),
            "gce: no host key is known for 127.0.0.9; only provisioning the VM learns one");
  EXPECT_EQ(p->tunnels().starts(), 0);
  EXPECT_EQ(p->tunnels().urlFor(base::Background(), "").error().What(),
            "gce: a Computer with no host address cannot be reached");

  // A VM that is already gone terminates successfully, in line with deleteInstance.
  EXPECT_TRUE(p->Terminate(base::Background(), {.ExternalID = "murvo-gone"}));
  EXPECT_TRUE(p->Terminate(base::Background(), {.ExternalID = "murvo-h"}));
  EXPECT_TRUE(names().empty());

  standin.AddVM(vm("murvo-s", "RUNNING"));
  // The injected failure applies to one operation: the first suspend reports it and the second
  // goes through.
  standin.Control("/fail", {{"op", "suspend"}, {"errors", {"busy"}}});
  EXPECT_EQ(p->Suspend(base::Background(), {.ExternalID = "murvo-s"}).error().What(), "operation failed: busy");
  EXPECT_TRUE(p->Suspend(base::Background(), {.ExternalID = "murvo-s"}));
  EXPECT_EQ(standin.State()["vms"][0]["status"], "SUSPENDED");
  // Unlike Terminate, Resume needs the VM to exist. Only the start of the message is compared,
  // since the rest comes from the API's answer.
  EXPECT_TRUE(p->Resume(base::Background(), {.ExternalID = "murvo-missing"}).error().What().starts_with("gce: resume murvo-missing: "));
}

// The 900-character socket path makes podman's own error text longer than the limit. The test
// needs podman installed, as the expected exit status 125 is podman's.
TEST(Probe, LongOutputIsCutAt400Bytes) {
  std::string path = "/nonexistent/" + std::string(900, 'x') + ".sock";
  auto st = podmanAnswers(base::Background(), path, std::chrono::seconds(15));
  ASSERT_FALSE(st);
  std::string head = "podman --url unix://" + path + " version: exit status 125: ";
  ASSERT_TRUE(st.error().What().starts_with(head)) << st.error().What();
  std::string out = st.error().What().substr(head.size());
  // Sizes are in bytes: 400 of output plus 3 for the UTF-8 ellipsis, 403 together.
  EXPECT_EQ(out.size(), 400u + std::string("…").size()) << out;
  EXPECT_TRUE(out.ends_with("…"));
}

TEST_F(GCEApi, Credentials) {
  auto dir = std::filesystem::temp_directory_path() / ("gce-cred-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto key = (dir / "key.pem").string();
  // Uses a freshly generated key, so openssl must be on the path.
  auto gen = proc::Run(base::Background(), {"openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key}});
  ASSERT_TRUE(gen.ok()) << gen.Stdout << gen.Stderr;
  auto pub = proc::Run(base::Background(), {"openssl", {"pkey", "-in", key, "-pubout"}});
  ASSERT_TRUE(pub.ok());
  std::ifstream in(key);
  std::string pem((std::istreambuf_iterator<char>(in)), {});
  standin.Control("/config", {{"token_key", pub.Stdout}, {"token", ""}});

  auto file = (dir / "creds.json").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the provider reads it.
  std::ofstream(file) << json{{"type", "service_account"}, {"client_email", "svc@proj.example"}, {"private_key", pem},
                              {"private_key_id", "k1"}, {"token_uri", standin.URL() + "/token"}}.dump();
  auto c = standin.BaseConfig();
  // The fixed token has to be cleared, because DefaultCredentials prefers it to a credentials
  // file.
  c.AccessToken = "";
  c.CredentialsFile = file;
  auto p = provider(c);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->countManaged(base::Background(), ""));
  ASSERT_TRUE(p->countManaged(base::Background(), "o"));
  auto grants = standin.State()["tokenGrants"];
  ASSERT_EQ(grants.size(), 1u) << "the token is cached";
  EXPECT_EQ(grants[0]["claims"]["iss"], "svc@proj.example");
  EXPECT_EQ(grants[0]["claims"]["scope"], "https://www.googleapis.com/auth/compute");
  EXPECT_EQ(grants[0]["header"]["kid"], "k1");

  // The metadata server, when there is neither a fixed token nor a key file.
  c.CredentialsFile = "";
  c.MetadataURL = standin.URL();
  EXPECT_TRUE(provider(c)->countManaged(base::Background(), ""));

  // A credentials file holding no key fails the provider's construction.
  std::ofstream(file, std::ios::trunc) << json{{"type", "authorized_user"}}.dump();
  // The file is valid JSON but has no private_key, so keyFileSource refuses it before any request
  // is made.
  c.CredentialsFile = file;
  auto bad = NewProvider(base::Background(), c);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("failed to create compute service: ")) << bad.error().What();

  // Plain http to anything but this machine is refused before a token is sent.
  c = standin.BaseConfig();
  c.APIURL = "http://10.1.2.3/compute/v1";
  // Building the provider succeeds, because the base URL is checked in Compute::call; the refusal
  // appears with the first request.
  auto remote = provider(c)->countManaged(base::Background(), "");
  ASSERT_FALSE(remote);
  EXPECT_NE(remote.error().What().find("must be https"), std::string::npos) << remote.error().What();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace murvo::fleet::gce
