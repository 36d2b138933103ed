#pragma once
// Tests that make real computers on this machine's podman: whether podman and
// the computer images are here (and the skip when they are not), and a
// computer that is removed with its drive folder when the test lets it go.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

#include "internal/fleet/podman/podman.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/random.hpp"
#include "pkg/proc/proc.hpp"

namespace murvo::testsupport {

// Whether podman answers and holds every image named.
inline bool HaveImages(std::initializer_list<const char*> images = {"murvo-base:latest", "murvo-desktop:latest"}) {
  for (const char* img : images) {
    if (!proc::Run(base::Background(), proc::Command{"podman", {"image", "exists", img}}).ok()) return false;
  }
  return true;
}

// The owner label of every container this test process makes: no server on
// the machine takes them for its own computers or for unlabelled leftovers,
// and another test process's sweep never reaches them.
inline const std::string& TestOwner() {
  static const std::string owner = "test-" + std::to_string(::getpid()) + "-" + base::RandomHex(4);
  return owner;
}

// A podman provider whose containers carry this process's owner label.
inline std::shared_ptr<fleet::podman::Provider> NewTestProvider(std::string network = "none") {
  auto p = fleet::podman::NewProvider("murvo-", std::move(network));
  p->WithOwner(TestOwner(), std::nullopt);
  return p;
}

// Held by a test that prunes the machine's images, for as long as it lives:
// a prune takes every dangling image of the machine's podman, so such tests
// of two checkouts' suites on one machine take turns (within one suite the
// podman lock already keeps them apart). The same file as the commands test's.
inline constexpr const char* kImagePruneLock = "/tmp/murvo-image-prune.lock";
struct ImagePruneTurn {
  int fd = ::open(kImagePruneLock, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ImagePruneTurn() {
    if (fd >= 0) (void)::flock(fd, LOCK_EX);
  }
  ~ImagePruneTurn() {
    if (fd >= 0) ::close(fd);
  }
  ImagePruneTurn(const ImagePruneTurn&) = delete;
  ImagePruneTurn& operator=(const ImagePruneTurn&) = delete;
};

// A computer a test provisioned; its container and drive folder go with it.
struct PodmanComputer {
  std::shared_ptr<fleet::podman::Provider> provider = NewTestProvider();
  fleet::ComputerRef ref;
  std::filesystem::path drive;
  ~PodmanComputer() {
    if (!ref.ExternalID.empty()) (void)provider->Terminate(base::Background(), ref);
    std::error_code ec;
    std::filesystem::remove_all(drive, ec);
  }
};

// Provisions a computer of class cls (C: PodmanComputer or a test's own
// extension of it) named namePrefix and a random suffix, with a fresh drive
// folder; its row id is "row-" and the name. Null, with a test failure, when
// podman refuses.
template <class C = PodmanComputer>
std::unique_ptr<C> ProvisionComputer(const std::string& cls, const std::string& namePrefix,
                                     const std::string& stepRunID = "sr1") {
  auto c = std::make_unique<C>();
  c->drive = std::filesystem::temp_directory_path() / ("murvo-test-drive-" + base::RandomHex(6));
  std::string name = namePrefix + base::RandomHex(6);
  auto r = c->provider->Provision(base::Background(), fleet::ProvisionRequest{.StepRunID = stepRunID,
                                                                               .Class = cls,
                                                                               .DrivePath = c->drive.string(),
                                                                               .Name = name,
                                                                               .OrgID = "o1"});
  EXPECT_TRUE(r) << (r ? "" : r.error().What());
  if (!r) return nullptr;
  c->ref = fleet::ComputerRef{.ID = "row-" + name, .Provider = "podman", .ExternalID = r->ExternalID,
                              .Container = r->Container, .Class = cls};
  return c;
}

}  // namespace murvo::testsupport

// Skips the current test without podman or the computer images; on CI a
// missing image fails it instead, so a broken set-up cannot pass as skips.
#define MURVO_REQUIRE_PODMAN()                                                                \
  do {                                                                                        \
    if (!::murvo::testsupport::HaveImages()) {                                                \
      if (std::getenv("CI")) FAIL() << "podman or the computer images are missing";           \
      GTEST_SKIP() << "podman or the computer images are missing (scripts/setup builds them)"; \
    }                                                                                         \
  } while (0)
