/*
 * Checks the helpers behind the provider's configuration without contacting a cloud service or
 * running ssh. The inputs are literal settings, a fixed clock value, an in-memory environment and
 * one temporary directory for a key file. Tables pair each input with its exact result, so a
 * changed default, name rule or age rule shows up as a differing literal.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/fleet/gce/gce.hpp"
#include "pkg/base/time.hpp"

namespace murvo::fleet::gce {
namespace {

TEST(Config, DefaultsFromProjectAndZone) {
  Config in;
  in.ProjectID = "p1";
  in.Zone = "us-central1-a";
  auto c = in.withDefaults();
  // ASSERT ends the test here on failure, because the arrow accesses below need a result that
  // holds a value.
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->ImageFamily, "murvo-desktop");
  EXPECT_EQ(c->ImageProject, "p1");
  EXPECT_EQ(c->Network, "global/networks/murvo");
  // The region is the zone without its last part: us-central1-a gives us-central1.
  EXPECT_EQ(c->Subnetwork, "regions/us-central1/subnetworks/murvo");
  EXPECT_EQ(c->NetworkTag, "murvo-computer");
  EXPECT_EQ(c->MaxVMsOrg, 3);
  EXPECT_EQ(c->MaxVMsProject, 8);
  EXPECT_EQ(c->BootDiskGB, 50);
  EXPECT_EQ(c->DriveRoot, "/var/murvo/drives");
  EXPECT_EQ(c->drivePath(), "/var/murvo/drives/current");
  EXPECT_EQ(c->SSH.User, "murvo");
  EXPECT_EQ(c->SSH.Socket, "/run/user/1001/podman/podman.sock");
}

TEST(Config, RequiredCapsAndDisk) {
  // Either value missing is enough to fail, and both cases give the same message.
  for (auto [p, z] : {std::pair{"", "z"}, {"p", ""}}) {
    Config in;
    in.ProjectID = p;
    in.Zone = z;
    auto c = in.withDefaults();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().What(), "gce: a project and a zone are required");
  }
  Config in;
  in.ProjectID = "p";
  in.Zone = "z";
  // Negative and zero caps both become the defaults 3 and 8, whereas a negative disk size is kept
  // as given.
  in.MaxVMsOrg = -1;
  in.MaxVMsProject = 0;
  in.BootDiskGB = -5;
  auto c = in.withDefaults();
  EXPECT_EQ(c->MaxVMsOrg, 3);
  EXPECT_EQ(c->MaxVMsProject, 8);
  EXPECT_EQ(c->BootDiskGB, -5);
}

TEST(Config, Region) {
  // The cut is made at the last dash, so europe-west1-b keeps its first one. A dash in first
  // position is no cut, which leaves "-a" whole, and a zone without a dash comes back unchanged.
  struct {
    const char* zone;
    const char* want;
  } cases[] = {{"europe-west1-b", "europe-west1"}, {"plain", "plain"}, {"-a", "-a"}, {"a-b", "a"}, {"", ""}};
  for (auto& c : cases) EXPECT_EQ(region(c.zone), c.want) << c.zone;
}

TEST(Config, MachineType) {
  Config c;
  c.Zone = "z1";
  // An empty override counts as none, so "gpu" gets the same type as an unknown class. The lookup
  // is exact: " base" with its leading space does not match "base".
  c.MachineTypes = {{"gpu", ""}, {"custom", "n2-highmem-4"}};
  struct {
    const char* cls;
    const char* want;
  } cases[] = {{"base", "e2-standard-2"},   {"desktop-heavy", "e2-standard-8"}, {"heavy", "e2-standard-4"},
               {"gpu", "e2-standard-4"},    {"standard", "e2-standard-4"},      {"desktop", "e2-standard-4"},
               {"unknown", "e2-standard-4"}, {"custom", "n2-highmem-4"},        {" base", "e2-standard-4"}};
  for (auto& k : cases) EXPECT_EQ(c.machineType(k.cls), std::string("zones/z1/machineTypes/") + k.want) << k.cls;
}

TEST(Config, NamesAndLabels) {
  // Letters are lowered and a run of other characters becomes one dash, so the three bytes of the
  // euro sign give a single one. The prefix takes 6 of the 63 characters and leaves 57. In the
  // last case the 57th is a dash, which is dropped, giving 62 in all.
  std::vector<std::pair<std::string, std::string>> names = {{"Run_42 ", "murvo-run-42"},
               {"", "murvo"},
               {"murvo-drv-abc", "murvo-murvo-drv-abc"},
               {"é", "murvo"}, {"a€b", "murvo-a-b"},
               {std::string(70, 'a'), std::string("murvo-").append(57, 'a')},
               {std::string(56, 'a').append("__x"), std::string("murvo-").append(56, 'a')}};
  for (auto& [id, want] : names) {
    auto got = instanceName(id);
    EXPECT_EQ(got, want) << id;
    EXPECT_LE(got.size(), 63u);
    EXPECT_FALSE(got.ends_with('-'));
  }
  EXPECT_EQ(labelValue("Org 7/B"), "org-7-b");
  // Labels keep the underscore that instance names turn into a dash.
  EXPECT_EQ(labelValue("a_b"), "a_b");
  EXPECT_EQ(labelValue(""), "");
  EXPECT_EQ(labelValue(std::string(70, 'x')).size(), 63u);
}

TEST(Config, PublicKeyAndSSHArgs) {
  auto dir = std::filesystem::temp_directory_path() / ("gce-key-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto key = (dir / "id").string();
  EXPECT_EQ(sshPublicKey(""), "");
  // A missing public key file gives an empty string, not an error; instanceBody then leaves out
  // the ssh-keys entry.
  EXPECT_EQ(sshPublicKey(key), "");
  std::ofstream(key + ".pub") << "  ssh-ed25519 AAAA me\n";
  EXPECT_EQ(sshPublicKey(key), "ssh-ed25519 AAAA me");

  SSHSettings s{.User = "u", .KeyPath = (dir / "missing").string(), .ExtraArgs = {"-p", "2222"}};
  // The key path is passed on without checking that the file exists. The extra words come after
  // the fixed options and directly before the destination.
  auto args = s.commandArgs("10.0.0.2", "/kh", "murvo-x");
  std::vector<std::string> want{"-T", "-o", "StrictHostKeyChecking=yes", "-o", "ConnectTimeout=10", "-o",
                                "BatchMode=yes", "-o", "UserKnownHostsFile=/kh", "-o",
                                "GlobalKnownHostsFile=/dev/null", "-o", "HostKeyAlias=murvo-x", "-i",
                                (dir / "missing").string(), "-o", "IdentitiesOnly=yes", "-p", "2222", "u@10.0.0.2"};
  EXPECT_EQ(args, want);
  std::filesystem::remove_all(dir);
}

TEST(Config, SocketsAndReaping) {
  EXPECT_EQ(*socketForUID("1002"), "/run/user/1002/podman/podman.sock");
  EXPECT_EQ(socketForUID("").error().What(), "gce: empty uid");
  EXPECT_EQ(socketForUID("root").error().What(), "gce: not a uid: \"root\"");
  EXPECT_EQ(socketFileName("10.128.0.7"), "10-128-0-7.sock");
  EXPECT_EQ(socketFileName("fe80::1"), "fe80--1.sock");

  auto now = *base::ParseRFC3339("2026-01-01T12:00:00Z");
  std::set<std::string> active{"held"};
  // Against 12:00 with a grace of 15 minutes, 11:44 is 16 minutes old and goes, while 11:46 is 14
  // and stays. The offset case is 11:00 in UTC. An active name or a time that does not parse,
  // including one without a zone, spares the VM.
  struct {
    const char* name;
    const char* created;
    bool want;
  } cases[] = {{"old", "2026-01-01T11:44:00Z", true},         {"young", "2026-01-01T11:46:00Z", false},
               {"held", "2026-01-01T10:00:00Z", false},       {"bad", "yesterday", false},
               {"offset", "2026-01-01T03:00:00-08:00", true}, {"nozone", "2026-01-01T10:00:00", false}};
  for (auto& c : cases) EXPECT_EQ(reapable(c.name, c.created, active, std::chrono::minutes(15), now), c.want) << c.name;
}

TEST(Config, FromEnvironment) {
  std::map<std::string, std::string> env{{"GOOGLE_CLOUD_PROJECT", "p"},
                                         {"GOOGLE_CLOUD_ZONE", "z"},
                                         {"MURVO_GCE_SSH_EXTRA_ARGS", "  -p 2222\t-v "},
                                         {"MURVO_GCE_TIME_SCALE", "20"}};
  auto c = ConfigFromEnv([&](const std::string& k) -> std::optional<std::string> {
    if (auto it = env.find(k); it != env.end()) return it->second;
    return std::nullopt;
  }, 3, 8);
  EXPECT_EQ(c.ProjectID, "p");
  EXPECT_EQ(c.SSH.ExtraArgs, (std::vector<std::string>{"-p", "2222", "-v"}));
  EXPECT_EQ(c.Time.Scale, 20);
  // A scale of 20 turns the 180 s limit into 9 s.
  EXPECT_EQ(c.Time.Of(std::chrono::seconds(180)), std::chrono::seconds(9));
}

}  // namespace
}  // namespace murvo::fleet::gce
