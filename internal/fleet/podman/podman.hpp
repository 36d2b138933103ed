#pragma once
// The container provider "podman": computers are containers run through the
// podman command line, on this machine or, with a URL, on a remote container
// service (every command then begins with "--url" and the URL).
#include <functional>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/fleet/fleet.hpp"

namespace murvo::fleet::podman {

// A session into one container: a light value that owns nothing.
class Session : public fleet::Session {
 public:
  Session(std::string url, std::string container, std::string program = "podman")
      : URL(std::move(url)), Container(std::move(container)), Program(std::move(program)) {}

  base::Status CopyOut(const base::Context& ctx, const std::string& path, base::Writer& out) override;
  base::Result<std::unique_ptr<base::Conn>> DialPort(const base::Context& ctx, int port) override;
  base::Result<std::unique_ptr<base::Conn>> DialVNC(const base::Context& ctx) override;
  ExecResult Exec(const base::Context& ctx, const std::vector<std::string>& cmd) override;
  base::Status StreamExec(const base::Context& ctx, const std::vector<std::string>& cmd, const ExecOptions& opt,
                          std::shared_ptr<base::Reader> in, base::Writer* out, base::Writer* err) override;

  const std::string URL;
  const std::string Container;
  const std::string Program;
};

// Container names and ids that orphan removal must spare: those the computer
// pool holds and those named by "provisioning" or "active" computers rows of
// this provider.
using HeldFunc = std::function<base::Result<std::set<std::string>>(const base::Context&)>;

// The container listing of orphan removal, started ahead of it (ListAhead).
struct Listing;
// Starts, in the background, the one container listing that the first orphan
// removal of a provider given it (WithListing) reads instead of listing then:
// a server lists its containers while it migrates its database and builds the
// rest, and its recovery finds the listing done. Only the program and URL it
// was started for, and only within a minute, count; later removals list anew.
std::shared_ptr<Listing> ListAhead(std::string program = "podman", std::string url = "");

class Provider : public ComputeProvider,
                 public Reaper,
                 public HostSizer,
                 public ImagePruner,
                 public HostStorage {
 public:
  Provider(std::string image_prefix, std::string network);

  // Sets the remote service URL; returns the provider.
  Provider& WithURL(std::string url);
  // Installs what orphan removal asks for the containers in use.
  Provider& WithHeld(HeldFunc held);
  // Labels every container made with the owner's name (kOwnerLabel), and
  // limits orphan removal to containers of that owner: two servers on one
  // container runtime never remove each other's computers. Unlabelled ones
  // (made before labels, or by a server without an owner) go only when
  // reapUnlabelledMadeBefore is given, and only those podman made before that
  // moment (the server's start): a container someone else makes while this
  // server runs is never taken. Without an owner every unheld container is an
  // orphan.
  Provider& WithOwner(std::string owner,
                      std::optional<std::chrono::system_clock::time_point> reapUnlabelledMadeBefore);
  // The podman program (tests may point it elsewhere).
  Provider& WithProgram(std::string program);
  // The listing the first orphan removal reads (ListAhead).
  Provider& WithListing(std::shared_ptr<Listing> listing);

  base::Status Health(const base::Context& ctx, const ComputerRef& ref) override;
  std::string Name() const override { return "podman"; }
  base::Result<ProvisionResult> Provision(const base::Context& ctx, const ProvisionRequest& req) override;
  base::Status Resume(const base::Context& ctx, const ComputerRef& ref) override;
  base::Result<SessionPtr> Session(const base::Context& ctx, const ComputerRef& ref) override;
  base::Status Suspend(const base::Context& ctx, const ComputerRef& ref) override;
  base::Status Terminate(const base::Context& ctx, const ComputerRef& ref) override;

  base::Result<int> RemoveOrphans(const base::Context& ctx) override;
  base::Result<HostInfo> SystemInfo(const base::Context& ctx) override;
  base::Result<std::vector<DiskUsage>> SystemDiskUsage(const base::Context& ctx) override;
  base::Result<ImageCount> DanglingImages(const base::Context& ctx) override;
  base::Result<ImageCount> PruneImages(const base::Context& ctx) override;

  std::string ImagePrefix;
  std::string Network;  // "bridge" when empty
  std::string URL;      // empty: this machine's container runtime

 private:
  proc::Command command(std::vector<std::string> words) const;
  base::Status startDisplay(const base::Context& ctx, const std::string& container);
  std::vector<std::string> limitsFor(const base::Context& ctx, const std::string& cls);

  std::string program_ = "podman";
  HeldFunc held_;
  std::mutex aheadMu_;
  std::shared_ptr<Listing> ahead_;
  std::string owner_;
  std::optional<std::chrono::system_clock::time_point> reapUnlabelledBefore_;
  struct HostFacts {
    std::mutex mu;
    std::optional<HostInfo> info;
    std::chrono::steady_clock::time_point at;
  };
  std::shared_ptr<HostFacts> facts_ = std::make_shared<HostFacts>();
};

std::shared_ptr<Provider> NewProvider(std::string image_prefix, std::string network);

// The label that names the server a container belongs to.
inline constexpr const char* kOwnerLabel = "murvo.owner";

// ---- Pieces with no side effects, exposed for tests ----

// "murvo-desktop:latest" for a desktop class, else "murvo-base:latest" (with prefix "murvo-").
std::string ImageFor(const std::string& prefix, const std::string& cls);
// The "--memory"/"--cpus" limits of a class on a host (facts absent: the
// class's shape unchanged).
std::vector<std::string> LimitsFor(const std::string& cls, const std::optional<HostInfo>& host);
// Whether a container podman says it made at createdUnixNano (as its
// "{{.Created.UnixNano}}" prints) was surely made before the moment given.
// A stamp of whole seconds may have been cut to the second, so it counts as
// the end of its second.
bool MadeBefore(std::string_view createdUnixNano, std::chrono::system_clock::time_point moment);
// What podman said on stderr when a command failed, as one line: its log
// lines of what it went past (warnings) are left out, the rest kept in order.
std::string PodmanComplaint(std::string_view stderrText);
// Bytes of one "ID SIZE UNIT" line of the dangling image listing.
int64_t ParseSize(std::string_view line);
// The disk report rows from either form podman prints.
base::Result<std::vector<DiskUsage>> ParseDiskUsage(std::string_view out);
base::Result<HostInfo> ParseInfo(std::string_view out);

}  // namespace murvo::fleet::podman
