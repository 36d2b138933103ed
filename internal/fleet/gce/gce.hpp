#pragma once
// The cloud virtual-machine provider "gce": every computer is a Compute Engine
// VM of the configured project and zone that hosts one container. The
// container is driven by the container provider through an ssh forward of the
// VM's container runtime socket; the drive travels as a drive archive over
// one-shot ssh commands.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/fleet/fleet.hpp"
#include "internal/fleet/podman/podman.hpp"
#include "pkg/base/result.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/logger/logger.hpp"

namespace murvo::proc {
struct Command;
}

namespace murvo::base {
class Context;
class Time;
}

namespace murvo::fleet::gce {

// Divides every wait of the provider (the 1 s operation poll, the 5 s retry
// pause and the 15, 20 and 180 s limits); 1 in production, larger in tests.
struct Timing {
  int Scale = 1;
  std::chrono::milliseconds Of(std::chrono::milliseconds d) const {
    return Scale > 1 ? d / Scale : d;
  }
};

// How the worker reaches a VM.
struct SSHSettings {
  std::string User;                    // "murvo" when empty
  std::string KeyPath;                 // private key; its public half at KeyPath + ".pub"
  std::string Socket;                  // runtime socket when no uid lookup is installed
  std::vector<std::string> ExtraArgs;  // put before the destination in every ssh command

  SSHSettings withDefaults() const;
  // The words of a one-shot ssh command to host, to which the caller appends
  // the remote command's words. known_hosts is the file holding the VM's one
  // host key, alias the name that key is filed under.
  std::vector<std::string> commandArgs(const std::string& host, const std::string& known_hosts = "",
                                       const std::string& alias = "") const;
};

struct Config {
  std::string ProjectID;
  std::string Zone;
  std::string ImageFamily;
  std::string ImageProject;
  std::string Network;
  std::string Subnetwork;
  std::string NetworkTag;
  std::string ServiceAccount;
  int MaxVMsOrg = 0;
  int MaxVMsProject = 0;
  std::map<std::string, std::string> MachineTypes;
  int64_t BootDiskGB = 0;
  std::string DriveRoot;
  SSHSettings SSH;

  // Where the provider's outside services are; empty means the real ones.
  std::string APIURL;          // Compute Engine REST base
  std::string MetadataURL;     // metadata server of a cloud VM
  std::string AccessToken;     // a fixed bearer instead of the default credentials
  std::string CredentialsFile; // GOOGLE_APPLICATION_CREDENTIALS
  Timing Time;

  // The completed copy, or "gce: a project and a zone are required".
  base::Result<Config> withDefaults() const;
  std::string machineType(const std::string& cls) const;
  std::string drivePath() const { return DriveRoot + "/current"; }
};

// Reads the provider's settings from the environment (caps from the server's
// configuration, which has read them already).
using Getenv = std::function<std::optional<std::string>(const std::string&)>;
Config ConfigFromEnv(const Getenv& env, int max_vms_org, int max_vms_project);

std::string region(const std::string& zone);
std::string instanceName(const std::string& id);
std::string labelValue(const std::string& s);
std::string sshPublicKey(const std::string& key_path);
// "gce: not a uid: %q" unless uid is ASCII digits.
base::Result<std::string> socketForUID(const std::string& uid);
// The local socket file name of a VM address.
std::string socketFileName(const std::string& host);
// Whether one listed VM is to be deleted by orphan removal.
bool reapable(const std::string& name, const std::string& created, const std::set<std::string>& active,
              std::chrono::seconds grace, base::Time now);

// ---- The Compute Engine API ----

// An HTTP answer of the API that was not a success; Code is its status.
struct APIError {
  int Code = 0;
};
extern const base::Error ErrNotFound;  // matched by a 404 answer

// Bearer tokens for the API: a fixed one, the key file's grant or the
// metadata server; cached until a minute before they expire.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual base::Result<std::string> Token(const base::Context& ctx) = 0;
};
// The default credentials: the fixed token when set, else the key file of
// GOOGLE_APPLICATION_CREDENTIALS, else the metadata server.
base::Result<std::shared_ptr<TokenSource>> DefaultCredentials(const Config& cfg, const std::string& scope);

struct Instance {
  std::string Name;
  std::string Status;
  std::string CreationTimestamp;
  std::string NetworkIP;  // of the first network interface
  std::map<std::string, std::string> Labels;
};

struct Operation {
  std::string Name;
  std::string Status;
  std::vector<std::string> Errors;  // messages of its error object
};

class Compute {
 public:
  Compute(std::string base_url, std::string project, std::string zone, std::shared_ptr<TokenSource> tokens);
  base::Result<nlohmann::json> ImageFromFamily(const base::Context& ctx, const std::string& project,
                                               const std::string& family);
  base::Result<Operation> Insert(const base::Context& ctx, const nlohmann::json& body);
  base::Result<Instance> Get(const base::Context& ctx, const std::string& name);
  // Walks every page; f sees each VM and may stop the walk by returning false.
  base::Status List(const base::Context& ctx, const std::string& filter, const std::function<bool(const Instance&)>& f);
  base::Result<Operation> Suspend(const base::Context& ctx, const std::string& name);
  base::Result<Operation> Resume(const base::Context& ctx, const std::string& name);
  base::Result<Operation> Delete(const base::Context& ctx, const std::string& name);
  base::Result<Operation> GetOperation(const base::Context& ctx, const std::string& name);

 private:
  base::Result<nlohmann::json> call(const base::Context& ctx, const std::string& method, const std::string& url,
                                    const std::string& body);
  std::string zoneURL() const;
  std::string base_, project_, zone_;
  std::shared_ptr<TokenSource> tokens_;
  httpclient::Client http_;
};

// ---- Host keys of the VMs ----

// The one host key each VM may present, learned when provisioning first
// reaches the VM it created and forgotten with the VM. Shared by every worker
// on one database, so a worker that takes over a run reaches its VMs.
struct HostKey {
  std::string Name;  // VM name
  std::string Addr;  // its internal address
  std::string Line;  // known-hosts line, filed under the VM name
};
class HostKeys {
 public:
  virtual ~HostKeys() = default;
  virtual base::Status Put(const base::Context& ctx, const HostKey& key) = 0;
  virtual base::Result<std::optional<HostKey>> ByAddr(const base::Context& ctx, const std::string& addr) = 0;
  virtual base::Status Forget(const base::Context& ctx, const std::string& name) = 0;
};
// Keys kept in memory only (tests, and a worker without a database).
std::shared_ptr<HostKeys> MemoryHostKeys();

// ---- The SSH forward table ----

class Tunnels {
 public:
  Tunnels(SSHSettings cfg, std::string dir, Timing timing, std::shared_ptr<HostKeys> keys);
  ~Tunnels();

  void setLogger(logger::LoggerPtr log) { logger_ = log ? log : logger::Discard(); }
  using SocketLookup = std::function<base::Result<std::string>(const base::Context&, const std::string& host)>;
  using SocketCheck =
      std::function<base::Status(const base::Context&, const std::string& host, const std::string& path)>;
  void setRemoteSocket(SocketLookup f) { remoteSocket_ = std::move(f); }
  void setRemoteReady(SocketCheck f) { remoteReady_ = std::move(f); }
  // Installs lookupRemoteSocket and socketExistsOnVM.
  void installRemoteChecks();

  base::Result<std::string> urlFor(const base::Context& ctx, const std::string& host);
  void close(const std::string& host);
  void closeAll();

  // A one-shot ssh command to host that trusts only the VM's stored key. With
  // learn_as set and no key stored, the VM's first answer is accepted and
  // stored under that name: only provisioning does this, for the VM it has
  // just created.
  base::Result<proc::Command> sshCommand(const base::Context& ctx, const std::string& host,
                                         std::vector<std::string> remote, const std::string& learn_as = "");
  base::Status learnHostKey(const base::Context& ctx, const std::string& name, const std::string& host);
  base::Status forgetHostKey(const base::Context& ctx, const std::string& name) { return keys_->Forget(ctx, name); }
  const std::string& dir() const { return dir_; }
  const SSHSettings& settings() const { return cfg_; }
  const Timing& timing() const { return timing_; }
  // Ssh processes started for forwards so far (for tests).
  int starts() const { return starts_.load(); }

  struct Tunnel;

 private:
  base::Result<std::shared_ptr<Tunnel>> dial(const base::Context& ctx, const std::string& host);
  base::Status start(Tunnel& t, const std::string& remote);
  base::Result<std::string> waitForRemoteSocket(const base::Context& ctx, const std::string& host);
  base::Result<std::string> podmanSocket(const base::Context& ctx, const std::string& host);
  base::Status ensureDir();
  base::Result<std::string> knownHostsFor(const base::Context& ctx, const std::string& host, std::string& alias);
  // Runs fn on the thread that starts forwards, which lives as long as the
  // table: the parent-death signal of an ssh process follows that thread.
  base::Status onStarter(const std::function<base::Status()>& fn);

  SSHSettings cfg_;
  std::string dir_;
  Timing timing_;
  std::shared_ptr<HostKeys> keys_;
  logger::LoggerPtr logger_ = logger::Discard();
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Tunnel>> open_;
  std::set<std::string> dialing_;
  SocketLookup remoteSocket_;
  SocketCheck remoteReady_;
  std::atomic<int> starts_{0};

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::vector<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::jthread starter_;
};

// The probe of a local forward socket: the runtime's version through it.
base::Status podmanAnswers(const base::Context& ctx, const std::string& path, std::chrono::milliseconds limit);
// The give-up message of a forward whose runtime never answered.
std::string waitError(const std::string& host, std::chrono::milliseconds waited, const std::string& user,
                      const std::string& remote_socket, const std::optional<base::Error>& last_probe,
                      const std::string& ssh_status);

// ---- The provider ----

using ActiveFunc = std::function<base::Result<std::set<std::string>>(const base::Context&)>;

class Provider : public ComputeProvider, public DriveMover, public Reaper, public Attacher {
 public:
  Provider(Config cfg, std::shared_ptr<Compute> service, std::unique_ptr<Tunnels> tunnels);
  ~Provider() override;

  Provider& WithLogger(logger::LoggerPtr log);
  Provider& WithActiveVMs(ActiveFunc fn);
  // The id of this worker's deployment, labelled on every VM it makes; orphan
  // removal deletes only VMs that carry it.
  Provider& WithWorkerID(std::string id);

  std::string Name() const override { return "gce"; }
  base::Result<ProvisionResult> Provision(const base::Context& ctx, const ProvisionRequest& req) override;
  base::Status Health(const base::Context& ctx, const ComputerRef& ref) override;
  base::Status Resume(const base::Context& ctx, const ComputerRef& ref) override;
  base::Result<SessionPtr> Session(const base::Context& ctx, const ComputerRef& ref) override;
  base::Status Suspend(const base::Context& ctx, const ComputerRef& ref) override;
  base::Status Terminate(const base::Context& ctx, const ComputerRef& ref) override;
  base::Status PullDrive(const base::Context& ctx, const ComputerRef& ref, const std::string& local_path) override;
  base::Result<int> RemoveOrphans(const base::Context& ctx) override;
  base::Status Reattach(const base::Context& ctx, const std::string& host_addr) override;
  void Close();

  // The body Provision inserts (exposed for tests).
  nlohmann::json instanceBody(const ProvisionRequest& req, const std::string& name,
                              const std::string& source_image) const;
  base::Status enforceCaps(const base::Context& ctx, const std::string& org_id);
  base::Result<int> countManaged(const base::Context& ctx, const std::string& org_id);
  base::Status waitForOperation(const base::Context& ctx, const std::string& name);
  base::Status deleteInstance(const base::Context& ctx, const std::string& name);
  base::Result<std::string> internalIP(const base::Context& ctx, const std::string& name);
  base::Status mkdirOnVM(const base::Context& ctx, const std::string& address, const std::string& path);
  base::Status pushDrive(const base::Context& ctx, const std::string& address, const std::string& local_path,
                         const std::string& remote_path);
  Tunnels& tunnels() { return *tunnels_; }
  const Config& config() const { return cfg_; }

  // Bounds on what a pull still reads after an unpacking limit was hit.
  size_t DrainBytes = 64u << 20;
  std::chrono::milliseconds DrainTime{std::chrono::seconds(30)};

 private:
  base::Result<ProvisionResult> startComputer(const base::Context& ctx, const ProvisionRequest& req,
                                              const std::string& name, const std::string& address);
  std::shared_ptr<podman::Provider> containers(const std::string& url) const;

  Config cfg_;
  std::shared_ptr<Compute> service_;
  std::unique_ptr<Tunnels> tunnels_;
  logger::LoggerPtr logger_ = logger::Discard();
  ActiveFunc active_;
  std::string workerID_;
  std::mutex provMu_;
  std::multiset<std::string> provisioning_;  // VM names this process is creating
};

base::Result<std::shared_ptr<Provider>> NewProvider(const base::Context& ctx, const Config& cfg,
                                                    std::shared_ptr<HostKeys> keys = nullptr);

}  // namespace murvo::fleet::gce
