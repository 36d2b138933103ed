#pragma once
// The vocabulary every part of the server uses to talk about computers: the
// provider and session interfaces, the records that pass through them, the
// class table, the placement rule, the provider registry and a byte stream
// over a child process. It holds no computers and touches no database.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/base/result.hpp"

namespace murvo::proc {
struct Command;
}

namespace murvo::base {
class Conn;
class Context;
class Reader;
class Writer;
}

namespace murvo::fleet {

// The provider's view of one stored computer; copied field by field from the
// Computer record.
struct ComputerRef {
  std::string ID;          // the computer's row id
  std::string Provider;    // "podman" or "gce"
  std::string ExternalID;  // container id, virtual machine name
  std::string HostID;      // hosting machine when not this one (empty for local containers)
  std::string HostAddr;    // its network address
  std::string Container;   // name of the container that is the computer
  std::string Class;       // computer class name
};

// What the computer pool asks a provider to create.
struct ProvisionRequest {
  std::string StepRunID;
  std::string Class;
  std::string DrivePath;  // host folder that becomes the workspace
  std::string Name;       // the name the computer is to bear
  std::string OrgID;
};

// What a provider reports back; the pool stores all five fields.
struct ProvisionResult {
  std::string ExternalID;
  std::string HostID;
  std::string HostAddr;
  std::string Container;
  std::string ViewEndpoint;  // optional; neither provider of this system fills it
};

struct ExecOptions {
  std::vector<std::string> Env;  // "NAME=value" entries added to the command's environment
};

struct ClassShape {
  std::string Size;  // label for people
  int CPU = 0;       // virtual CPUs
  int RAMGb = 0;     // memory in GiB
  int DiskGb = 0;    // disk in GB
  std::string Tier;
};

// The class table, by exact class name; built once and never changed.
const std::map<std::string, ClassShape>& Classes();
// A class has a display exactly when its name is "desktop" or begins with
// "desktop-" (the name is not trimmed for this test).
bool HasDisplay(std::string_view cls);
// The shape of a class: the name trimmed, "gpu" served as "heavy", anything
// unknown (other letter case and the empty name too) as "base".
ClassShape ShapeFor(std::string_view cls);

// Placement name ("local", "cloud") to provider name.
struct Placements {
  std::map<std::string, std::string> Table;
  // The provider for a placement; the empty placement counts as "local".
  std::optional<std::string> Provider(std::string_view placement) const;
};
// The placement table of a server mode and its raw MURVO_WORKER_COMPUTE value.
base::Result<Placements> PlacementsFor(std::string_view mode, std::string_view worker_compute);

// One row of the container store's disk report.
struct DiskUsage {
  std::string Type;
  int64_t Total = 0;
  int64_t Active = 0;
  int64_t Size = 0;
  int64_t Reclaimable = 0;
};
void to_json(nlohmann::json& j, const DiskUsage& d);

// Facts about the machine that runs the containers.
struct HostInfo {
  std::string OS;
  std::string Arch;
  int CPUs = 0;
  int64_t MemTotal = 0;
  int64_t MemFree = 0;
  std::string Kernel;
  std::string Podman;
};
void to_json(nlohmann::json& j, const HostInfo& h);

// Output and outcome of Session::Exec: the combined output is kept also on
// failure, since callers quote it.
struct ExecResult {
  std::string Output;
  base::Status Err;
  bool ok() const { return Err.has_value(); }
};

// A light handle into one running computer: opened per use, never closed.
class Session {
 public:
  virtual ~Session() = default;
  // Writes the content of the file at path inside the computer to out.
  virtual base::Status CopyOut(const base::Context& ctx, const std::string& path, base::Writer& out) = 0;
  // A two-way byte stream to that TCP port on the computer's own loopback
  // address; closing it ends the connection.
  virtual base::Result<std::unique_ptr<base::Conn>> DialPort(const base::Context& ctx, int port) = 0;
  // A stream to the computer's VNC server (port 5900 inside it).
  virtual base::Result<std::unique_ptr<base::Conn>> DialVNC(const base::Context& ctx) = 0;
  // Runs the command to its end; standard output and error together.
  virtual ExecResult Exec(const base::Context& ctx, const std::vector<std::string>& cmd) = 0;
  // Runs a long-lived command with extra environment, copying in into its
  // input (closed when in ends; no input when in is null) and its output and
  // error output to the writers as they come (null writers discard). Returns
  // the command's exit error once the command has exited and its output is
  // written. Once the command has exited, an input that is a
  // base::ReadCloser is closed, which ends the input copier's wait for more;
  // any other input must not block in Read.
  virtual base::Status StreamExec(const base::Context& ctx, const std::vector<std::string>& cmd,
                                  const ExecOptions& opt, std::shared_ptr<base::Reader> in, base::Writer* out,
                                  base::Writer* err) = 0;
};

using SessionPtr = std::shared_ptr<::murvo::fleet::Session>;

// One compute backend.
class ComputeProvider {
 public:
  virtual ~ComputeProvider() = default;
  // No error when the computer is running; an error saying why not otherwise.
  virtual base::Status Health(const base::Context& ctx, const ComputerRef& ref) = 0;
  // The provider's fixed name: the registry key and the Computer record's Provider.
  virtual std::string Name() const = 0;
  // Creates and starts a computer; returns once it is ready for Session. On
  // failure nothing is left running.
  virtual base::Result<ProvisionResult> Provision(const base::Context& ctx, const ProvisionRequest& req) = 0;
  virtual base::Status Resume(const base::Context& ctx, const ComputerRef& ref) = 0;
  virtual base::Result<SessionPtr> Session(const base::Context& ctx, const ComputerRef& ref) = 0;
  virtual base::Status Suspend(const base::Context& ctx, const ComputerRef& ref) = 0;
  virtual base::Status Terminate(const base::Context& ctx, const ComputerRef& ref) = 0;
};

using ProviderPtr = std::shared_ptr<ComputeProvider>;

// The lifecycle operations as functions of the interface, as the lifecycle
// routes bind them.
base::Status Suspend(ComputeProvider& p, const base::Context& ctx, const ComputerRef& ref);
base::Status Resume(ComputeProvider& p, const base::Context& ctx, const ComputerRef& ref);
base::Status Terminate(ComputeProvider& p, const base::Context& ctx, const ComputerRef& ref);

// ---- Optional abilities, found with As<T>(provider) ----

// Copies the computer's workspace back into the local drive folder.
class DriveMover {
 public:
  virtual ~DriveMover() = default;
  virtual base::Status PullDrive(const base::Context& ctx, const ComputerRef& ref,
                                 const std::string& local_path) = 0;
};

// Removes leftover computers of this system that no running work holds.
class Reaper {
 public:
  virtual ~Reaper() = default;
  virtual base::Result<int> RemoveOrphans(const base::Context& ctx) = 0;
};

// Reconnects to a computer host after a restart.
class Attacher {
 public:
  virtual ~Attacher() = default;
  virtual base::Status Reattach(const base::Context& ctx, const std::string& host_addr) = 0;
};

// The next three are what the dispatcher (host sizing) and the HTTP handlers
// (image pruning, host storage) ask of a provider. They are declared here so
// that a provider can offer them.
class HostSizer {
 public:
  virtual ~HostSizer() = default;
  virtual base::Result<HostInfo> SystemInfo(const base::Context& ctx) = 0;
};

struct ImageCount {
  int Count = 0;
  int64_t Bytes = 0;
};

class ImagePruner {
 public:
  virtual ~ImagePruner() = default;
  // Count and total bytes of dangling images.
  virtual base::Result<ImageCount> DanglingImages(const base::Context& ctx) = 0;
  // How many dangling images were removed and the bytes freed.
  virtual base::Result<ImageCount> PruneImages(const base::Context& ctx) = 0;
};

class HostStorage {
 public:
  virtual ~HostStorage() = default;
  virtual base::Result<ImageCount> PruneImages(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<DiskUsage>> SystemDiskUsage(const base::Context& ctx) = 0;
  virtual base::Result<HostInfo> SystemInfo(const base::Context& ctx) = 0;
};

// The ability T of a provider, or null when it does not offer it.
template <typename T>
T* As(ComputeProvider* p) {
  return dynamic_cast<T*>(p);
}
template <typename T>
T* As(const ProviderPtr& p) {
  return dynamic_cast<T*>(p.get());
}

// ---- Registry ----

// The providers of this server, filled at start and read by many threads.
class Registry {
 public:
  // Stores p under p->Name(), replacing an earlier provider of that name.
  void Register(ProviderPtr p);
  // "provider %q not found" when no provider has that name.
  base::Result<ProviderPtr> Get(std::string_view name) const;
  // Every provider, ordered by name.
  std::vector<ProviderPtr> All() const;
  // The session of the provider named in ref.Provider; "computer %s: %w" when
  // there is none. No lock is held while the provider opens the session.
  base::Result<SessionPtr> Session(const base::Context& ctx, const ComputerRef& ref) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ProviderPtr, std::less<>> providers_;
};

// A byte stream over a command not yet started: reads come from its output,
// writes go to its input. The first Close closes input and output, waits for
// the command, kills it when it has not ended 2 s after the close, and
// answers the wait's result; later closes answer the same.
base::Result<std::unique_ptr<base::Conn>> NewProcessConn(const proc::Command& cmd);
// The same with the grace before the kill given (for tests and callers that
// need a shorter one).
base::Result<std::unique_ptr<base::Conn>> NewProcessConn(const proc::Command& cmd,
                                                         std::chrono::milliseconds kill_after);

}  // namespace murvo::fleet
