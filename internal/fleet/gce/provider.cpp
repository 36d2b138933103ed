/*
 * Turns a request for a computer into a VM, an ssh forward and a container, and undoes that again.
 * Provision checks the caps, inserts the VM, waits for the operation and has startComputer learn
 * the host key, open the forward, copy the drive and start the container; a failure after the
 * insert operation has completed deletes the VM. Later calls find the VM by its name and go
 * through the forward table by its address. The names being created are kept under a mutex, so
 * that RemoveOrphans, which deletes old VMs not in use, leaves them alone.
 */
#include <filesystem>

#include <fmt/ranges.h>

#include "internal/drive/drive.hpp"
#include "internal/fleet/gce/gce.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/time.hpp"
#include "pkg/proc/pipe_end.hpp"
#include "pkg/proc/proc.hpp"

namespace murvo::fleet::gce {

using base::Fail;
using base::Result;
using base::Status;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kComputeScope = "https://www.googleapis.com/auth/compute";
// What a VM's own account may do: write its logs and metrics. The full
// platform scope would hand every agent container on the VM a token of the
// project through the metadata server.
constexpr const char* kLoggingScope = "https://www.googleapis.com/auth/logging.write";
constexpr const char* kMonitoringScope = "https://www.googleapis.com/auth/monitoring.write";
// This age is not divided by the time scale, unlike the waits: it is compared with creation times
// reported by the API.
constexpr auto kOrphanGrace = std::chrono::minutes(15);

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

class MemoryKeys : public HostKeys {
 public:
  Status Put(const base::Context&, const HostKey& key) override {
    std::lock_guard g(mu_);
    // A key replaces entries with the same name or the same address. A new VM can receive the
    // internal address of a deleted one, and ByAddr, which returns the first match, would
    // otherwise find the old key.
    std::erase_if(keys_, [&](const HostKey& k) { return k.Name == key.Name || k.Addr == key.Addr; });
    keys_.push_back(key);
    return base::Ok();
  }
  Result<std::optional<HostKey>> ByAddr(const base::Context&, const std::string& addr) override {
    std::lock_guard g(mu_);
    for (const auto& k : keys_) {
      if (k.Addr == addr) return std::optional<HostKey>(k);
    }
    // An unknown address is a success with an empty optional, so callers can tell it from a failed
    // lookup.
    return std::optional<HostKey>();
  }
  Status Forget(const base::Context&, const std::string& name) override {
    std::lock_guard g(mu_);
    std::erase_if(keys_, [&](const HostKey& k) { return k.Name == name; });
    return base::Ok();
  }

 private:
  std::mutex mu_;
  std::vector<HostKey> keys_;
};

// Output of a child's pipe gathered on a thread of its own, capped.
class Collector {
 public:
  explicit Collector(proc::PipeEnd* pipe) {
    // Without a pipe no thread is started; join then does nothing and text stays empty. The pipe
    // is not owned and must outlive the join.
    if (!pipe) return;
    thread_ = std::thread([this, pipe] {
      std::array<char, 8192> buf;
      for (;;) {
        auto n = pipe->Read(buf);
        if (!n || *n == 0) return;
        std::lock_guard g(mu_);
        // Beyond 1 MiB the output is still read but dropped, since a child facing a full pipe
        // would block. The size is tested before appending, so the text can pass the cap by less
        // than one 8192-byte buffer.
        if (text_.size() < (1u << 20)) text_.append(buf.data(), *n);
      }
    });
  }
  // Destroying a joinable std::thread ends the program, so early returns rely on this join. It
  // waits until the pipe reaches its end or fails.
  ~Collector() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string text() {
    std::lock_guard g(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<HostKeys> MemoryHostKeys() { return std::make_shared<MemoryKeys>(); }

Result<std::shared_ptr<Provider>> NewProvider(const base::Context& ctx, const Config& in, std::shared_ptr<HostKeys> keys) {
  (void)ctx;
  auto cfg = in.withDefaults();
  if (!cfg) return Fail(cfg.error());
  auto tokens = DefaultCredentials(*cfg, kComputeScope);
  if (!tokens) return Fail(base::Wrap(tokens.error(), "failed to create compute service"));
  auto service = std::make_shared<Compute>(cfg->APIURL, cfg->ProjectID, cfg->Zone, *tokens);
  auto tunnels = std::make_unique<Tunnels>(cfg->SSH, "", cfg->Time, std::move(keys));
  // Done before the provider is handed out, so that the first forward already looks up the socket
  // on the VM.
  tunnels->installRemoteChecks();
  return std::make_shared<Provider>(*cfg, std::move(service), std::move(tunnels));
}

Provider::Provider(Config cfg, std::shared_ptr<Compute> service, std::unique_ptr<Tunnels> tunnels)
    : cfg_(std::move(cfg)), service_(std::move(service)), tunnels_(std::move(tunnels)) {}

// After an explicit Close this runs closeAll a second time, so closeAll has to tolerate repeated
// calls.
Provider::~Provider() { Close(); }

Provider& Provider::WithLogger(logger::LoggerPtr log) {
  logger_ = log ? log : logger::Discard();
  tunnels_->setLogger(logger_);
  return *this;
}
Provider& Provider::WithActiveVMs(ActiveFunc fn) {
  active_ = std::move(fn);
  return *this;
}
Provider& Provider::WithWorkerID(std::string id) {
  // Kept in label form because RemoveOrphans compares it directly with the label read back from
  // the API: "Org 7/B" would be stored as "org-7-b".
  workerID_ = labelValue(id);
  return *this;
}

// Built anew for each call, since the URL belongs to the forward of one particular VM.
std::shared_ptr<podman::Provider> Provider::containers(const std::string& url) const {
  auto p = podman::NewProvider("murvo-", "bridge");
  p->WithURL(url);
  return p;
}

json Provider::instanceBody(const ProvisionRequest& req, const std::string& name, const std::string& source_image) const {
  json labels{{"murvo-managed", "true"},
              {"murvo-step-run", labelValue(req.StepRunID)},
              {"murvo-class", labelValue(req.Class)},
              {"murvo-org", labelValue(req.OrgID)}};
  if (!workerID_.empty()) labels["murvo-worker"] = workerID_;
  // The boot disk is deleted with the VM, so deleteInstance has no disk to remove. The size is
  // sent as a string because the API encodes 64-bit integers that way. The interface asks for no
  // external address, which is why the worker uses the internal one.
  json body{
      {"name", name},
      {"machineType", cfg_.machineType(req.Class)},
      {"disks",
       json::array({{{"boot", true},
                     {"autoDelete", true},
                     {"initializeParams",
                      {{"sourceImage", source_image},
                       {"diskSizeGb", std::to_string(cfg_.BootDiskGB)},
                       {"diskType", "zones/" + cfg_.Zone + "/diskTypes/pd-balanced"}}}}})},
      {"networkInterfaces", json::array({{{"network", cfg_.Network}, {"subnetwork", cfg_.Subnetwork}}})},
      {"labels", labels},
      {"tags", {{"items", json::array({cfg_.NetworkTag})}}},
      {"serviceAccounts", json::array()},
  };
  if (!cfg_.ServiceAccount.empty()) {
    body["serviceAccounts"] =
        json::array({{{"email", cfg_.ServiceAccount}, {"scopes", json::array({kLoggingScope, kMonitoringScope})}}});
  }
  // The value has the form user:key, for example "murvo:ssh-ed25519 AAAA me". Without a readable
  // public key the body has no metadata at all.
  if (auto pub = sshPublicKey(cfg_.SSH.KeyPath); !pub.empty()) {
    std::string user = cfg_.SSH.User.empty() ? "murvo" : cfg_.SSH.User;
    body["metadata"] = {{"items", json::array({{{"key", "ssh-keys"}, {"value", user + ":" + pub}}})}};
  }
  return body;
}

// Counts through the API and not from local state, so VMs made by other workers in the project are
// included. An empty org_id counts the whole project.
Result<int> Provider::countManaged(const base::Context& ctx, const std::string& org_id) {
  std::string filter = "labels.murvo-managed=true";
  if (!org_id.empty()) filter += " AND labels.murvo-org=" + labelValue(org_id);
  int n = 0;
  auto st = service_->List(ctx, filter, [&](const Instance& vm) {
    // Suspended VMs count because they still exist and can be resumed; one that is STOPPING or
    // TERMINATED does not.
    static const std::set<std::string> live{"RUNNING", "STAGING", "SUSPENDED", "SUSPENDING", "PROVISIONING"};
    if (live.contains(vm.Status)) n++;
    return true;
  });
  if (!st) return Fail(base::Wrap(st.error(), "gce: list Computers"));
  return n;
}

Status Provider::enforceCaps(const base::Context& ctx, const std::string& org_id) {
  // A cap of zero or less switches its check off here, but withDefaults has already replaced such
  // values in a provider made by NewProvider.
  if (cfg_.MaxVMsProject > 0) {
    auto n = countManaged(ctx, "");
    if (!n) return Fail(n.error());
    // The VM about to be made is not in the count yet, hence the >=: with a cap of 8, seven
    // existing VMs allow one more and eight refuse it.
    if (*n >= cfg_.MaxVMsProject) {
      return base::Failf("gce: project already has {} Computers (cap {})", *n, cfg_.MaxVMsProject);
    }
  }
  if (cfg_.MaxVMsOrg > 0 && !org_id.empty()) {
    auto n = countManaged(ctx, org_id);
    if (!n) return Fail(n.error());
    if (*n >= cfg_.MaxVMsOrg) return base::Failf("gce: org already has {} Computers (cap {})", *n, cfg_.MaxVMsOrg);
  }
  return base::Ok();
}

// Sleeps one tick before the first poll. The loop has no limit of its own: it ends when the
// operation is done, a poll fails or the context ends.
Status Provider::waitForOperation(const base::Context& ctx, const std::string& name) {
  auto tick = cfg_.Time.Of(1s);
  for (;;) {
    if (ctx.WaitFor(tick)) return Fail(*ctx.Err());
    auto op = service_->GetOperation(ctx, name);
    if (!op) return Fail(op.error());
    if (op->Status == "DONE") {
      // DONE only says that the operation has ended; whether it worked is told by its error list.
      if (!op->Errors.empty()) return base::Failf("operation failed: {}", fmt::join(op->Errors, ", "));
      return base::Ok();
    }
  }
}

Status Provider::deleteInstance(const base::Context& ctx, const std::string& name) {
  auto op = service_->Delete(ctx, name);
  if (!op) {
    // A VM that is already gone counts as deleted, so deleting twice succeeds.
    if (base::Is(op.error(), ErrNotFound)) {
      (void)tunnels_->forgetHostKey(ctx, name);
      return base::Ok();
    }
    return Fail(base::Wrap(op.error(), "gce: delete {}", name));
  }
  auto st = waitForOperation(ctx, op->Name);
  // The key is dropped only after a successful delete: a VM that survived a failed one still needs
  // it for ssh.
  if (st) (void)tunnels_->forgetHostKey(ctx, name);
  return st;
}

Result<std::string> Provider::internalIP(const base::Context& ctx, const std::string& name) {
  auto vm = service_->Get(ctx, name);
  if (!vm) return Fail(base::Wrap(vm.error(), "gce: read {}", name));
  // An empty address is made an error here, so callers do not go on to ssh to an empty host.
  if (vm->NetworkIP.empty()) return base::Failf("gce: {} has no internal IP", name);
  return vm->NetworkIP;
}

Result<ProvisionResult> Provider::Provision(const base::Context& ctx, const ProvisionRequest& req) {
  std::string name = instanceName(req.Name.empty() ? req.StepRunID : req.Name);
  // The caps are checked before anything is created, so a refusal leaves nothing to clean up.
  if (auto st = enforceCaps(ctx, req.OrgID); !st) return Fail(st.error());
  logger_->Info("gce: creating Computer VM", {{"instance", name}, {"class", req.Class}, {"step_run_id", req.StepRunID},
                                              {"org_id", req.OrgID}, {"image_family", cfg_.ImageFamily},
                                              {"project", cfg_.ProjectID}, {"zone", cfg_.Zone}, {"ssh_user", cfg_.SSH.User}});
  // The family is resolved to one concrete image first, so the log names the image that the VM
  // boots from.
  auto image = service_->ImageFromFamily(ctx, cfg_.ImageProject, cfg_.ImageFamily);
  if (!image) {
    return Fail(base::Error::Wrap(fmt::format("gce: image family {} in project {}: {}", base::Quote(cfg_.ImageFamily),
                                              cfg_.ImageProject, image.error().What()),
                                  image.error()));
  }
  std::string selfLink = image->value("selfLink", "");
  logger_->Info("gce: boot image", {{"instance", name}, {"image", image->value("name", "")}, {"self_link", selfLink}});

  // Orphan removal spares this VM while it is being made: its computers row
  // is written only once Provision has returned.
  {
    std::lock_guard g(provMu_);
    provisioning_.insert(name);
  }
  // Takes the mark off on every way out of Provision. It erases a single entry through the
  // iterator, because erasing by value would also remove the mark of a concurrent call with the
  // same name.
  struct Unmark {
    Provider* p;
    std::string n;
    ~Unmark() {
      std::lock_guard g(p->provMu_);
      if (auto it = p->provisioning_.find(n); it != p->provisioning_.end()) p->provisioning_.erase(it);
    }
  } unmark{this, name};

  auto op = service_->Insert(ctx, instanceBody(req, name, selfLink));
  if (!op) return Fail(base::Wrap(op.error(), "gce: create {}", name));
  if (auto st = waitForOperation(ctx, op->Name); !st) return Fail(base::Wrap(st.error(), "gce: create {}", name));

  // Clean-up must work after the caller has cancelled, which may be the very reason the start
  // failed; with the original context the delete would end early and leave the VM running.
  auto cleanup = base::WithoutCancel(ctx);
  auto ip = internalIP(ctx, name);
  if (!ip) {
    logger_->Error("gce: VM created but has no internal IP; deleting it", {{"instance", name}, {"error", ip.error()}});
    (void)deleteInstance(cleanup, name);
    return Fail(ip.error());
  }
  logger_->Info("gce: VM is running", {{"instance", name}, {"internal_ip", *ip}});
  auto res = startComputer(ctx, req, name, *ip);
  if (!res) {
    logger_->Error("gce: Computer did not start; deleting the VM",
                   {{"instance", name}, {"internal_ip", *ip}, {"error", res.error()}});
    tunnels_->close(*ip);
    (void)deleteInstance(cleanup, name);
    return Fail(res.error());
  }
  logger_->Info("gce: Computer is up", {{"instance", name}, {"internal_ip", *ip}, {"container", res->Container}});
  return res;
}

// Undoes nothing on failure, since Provision then closes the forward and deletes the VM. The order
// matters: urlFor needs the host key, and the container needs the drive in place.
Result<ProvisionResult> Provider::startComputer(const base::Context& ctx, const ProvisionRequest& req,
                                                const std::string& name, const std::string& address) {
  // The VM's host key is learned now, from the VM this call has just made,
  // and is the only key any later ssh to it accepts.
  auto limit = cfg_.Time.Of(180s);
  auto until = std::chrono::steady_clock::now() + limit;
  for (int attempt = 0;; attempt++) {
    auto st = tunnels_->learnHostKey(ctx, name, address);
    if (st) break;
    // Warns on the 1st, 6th, 12th and then every further 6th try, so a slow boot does not flood
    // the log.
    if (attempt == 0 || (attempt + 1) % 6 == 0) {
      logger_->Warn("gce: VM not reachable over ssh yet", {{"instance", name}, {"host", address}, {"error", st.error()}});
    }
    // Tested before the time limit, so that a cancelled call is reported as cancelled and not as
    // an unreachable VM.
    if (ctx.Done()) return Fail(*ctx.Err());
    // The limit is looked at only after a failed try, so at least one attempt is made.
    if (std::chrono::steady_clock::now() >= until) {
      return Fail(base::Error::Wrap(fmt::format("gce: reach podman on {} ({}) as {}: {}", name, address,
                                                cfg_.SSH.User, st.error().What()),
                                    st.error()));
    }
    if (ctx.WaitFor(cfg_.Time.Of(5s))) return Fail(*ctx.Err());
  }
  auto url = tunnels_->urlFor(ctx, address);
  if (!url) {
    return Fail(base::Error::Wrap(
        fmt::format("gce: reach podman on {} ({}) as {}: {}", name, address, cfg_.SSH.User, url.error().What()),
        url.error()));
  }
  std::string drive = cfg_.drivePath();
  // Needed although pushDrive makes the directory too: with an empty drive pushDrive returns
  // before running anything, and the path would not exist on the VM.
  if (auto st = mkdirOnVM(ctx, address, drive); !st) return Fail(st.error());
  if (auto st = pushDrive(ctx, address, req.DrivePath, drive); !st) return Fail(st.error());
  ProvisionRequest onVM = req;
  // The container provider acts on the VM's runtime, so it has to be given the path there and not
  // the worker's local one.
  onVM.DrivePath = drive;
  auto c = containers(*url)->Provision(ctx, onVM);
  if (!c) return Fail(base::Wrap(c.error(), "gce: start the Computer on {}", name));
  return ProvisionResult{name, name, address, c->Container, ""};
}

Status Provider::mkdirOnVM(const base::Context& ctx, const std::string& address, const std::string& path) {
  auto cmd = tunnels_->sshCommand(ctx, address, {"mkdir", "-p", path});
  if (!cmd) return Fail(cmd.error());
  // With combined output the remote error text lands in Stdout, from where it goes into the
  // message.
  auto r = proc::Run(ctx, *cmd, proc::RunOptions{.CombinedOutput = true});
  if (!r.ok()) {
    return Fail(base::Error::Wrap(fmt::format("gce: create the drive directory on {}: {}: {}", address,
                                              r.Err.error().What(), trimmed(r.Stdout)),
                                  r.Err.error()));
  }
  return base::Ok();
}

Status Provider::pushDrive(const base::Context& ctx, const std::string& address, const std::string& local_path,
                           const std::string& remote_path) {
  if (drive::Size(local_path) == 0) return base::Ok();
  // ssh joins these words with spaces and the remote shell runs the result, so the && works as an
  // operator there. For the same reason remote_path has to be a single plain shell word.
  auto cmd = tunnels_->sshCommand(ctx, address, {"mkdir", "-p", remote_path, "&&", "tar", "xzf", "-", "-C", remote_path});
  if (!cmd) return Fail(cmd.error());
  auto p = proc::Process::Start(*cmd, proc::StartOptions{.StdinPipe = true, .StdoutPipe = true, .StderrToStdout = true});
  if (!p) return Fail(base::Wrap(p.error(), "gce: send the drive to {}", address));
  (*p)->KillOnDone(ctx);
  // Reads while the drive is being packed. If the remote side filled its output pipe with
  // messages, it would stop taking input and Pack would stall.
  Collector out((*p)->Stdout());
  auto packed = drive::Pack(local_path, *(*p)->Stdin());
  (void)(*p)->Stdin()->Close();
  // The stdin close just above gives the remote tar its end of input; without it this wait could
  // last until the context ends.
  auto waited = (*p)->Wait();
  out.join();
  // The remote failure is reported ahead of a packing error, because a tar that dies early also
  // breaks the pipe Pack writes to, and its own message names the cause.
  if (!waited) {
    return Fail(base::Error::Wrap(
        fmt::format("gce: send the drive to {}: {}: {}", address, waited.error().What(), trimmed(out.text())),
        waited.error()));
  }
  return packed;
}

Status Provider::PullDrive(const base::Context& ctx, const ComputerRef& ref, const std::string& local_path) {
  if (local_path.empty()) return base::Ok();
  std::string address = ref.HostAddr;
  if (address.empty()) {
    auto ip = internalIP(ctx, ref.ExternalID);
    if (!ip) return Fail(ip.error());
    address = *ip;
  }
  // The staged skills folder never travels in drive archives; taking it from
  // the VM would only spend the file and byte allowance on it.
  auto cmd = tunnels_->sshCommand(ctx, address,
                                  {"tar", "czf", "-", "-C", cfg_.drivePath(), "--exclude=./.murvo/skills", "."});
  if (!cmd) return Fail(cmd.error());
  // Stdout carries the archive, so the error text needs its own pipe, unlike in pushDrive.
  auto p = proc::Process::Start(*cmd, proc::StartOptions{.StdoutPipe = true, .StderrPipe = true});
  if (!p) return Fail(base::Wrap(p.error(), "gce: fetch the drive from {}", address));
  (*p)->KillOnDone(ctx);
  Collector errs((*p)->Stderr());
  auto& out = *(*p)->Stdout();
  auto unpacked = drive::Unpack(local_path, out);
  // Set when this call ended ssh itself: its "signal: killed" is then not
  // the command's failure, and the unpacking error stays the result.
  std::atomic<bool> killed{false};
  std::array<char, 65536> buf;
  // A true status means success, so this branch handles an archive that was unpacked completely.
  if (unpacked.Err) {
    // Read on so that the remote tar can finish.
    for (;;) {
      auto n = out.Read(buf);
      if (!n || *n == 0) break;
    }
  } else {
    // The archive is refused: read on only a little, so that a tar that has
    // finished can still say so, then end ssh; a huge folder is not pulled
    // through gzip for nothing while the release waits.
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    // Guards the drain loop below, whose Read can block for as long as the remote side sends
    // nothing; killing ssh ends the stream and with it the read. The thread joins at the end of
    // this block, before the mutex and condition variable it uses are destroyed.
    std::jthread watchdog([&, proc = p->get()] {
      std::unique_lock l(mu);
      if (!cv.wait_for(l, DrainTime, [&] { return finished; })) {
        killed = true;
        proc->Kill();
      }
    });
    size_t drained = 0;
    while (drained < DrainBytes) {
      // The last read is shortened so the total stays within DrainBytes: 64 MiB is at most 1024
      // full buffers of 65536 bytes.
      auto n = out.Read(std::span<char>(buf.data(), std::min(buf.size(), DrainBytes - drained)));
      if (!n || *n == 0) break;
      drained += *n;
    }
    {
      // Set under the mutex, so the change cannot fall between the watchdog's check and its wait,
      // which would leave it sleeping for the full DrainTime.
      std::lock_guard l(mu);
      finished = true;
    }
    cv.notify_all();
    // A process that has ended by itself keeps its own exit status for the check below; one still
    // running is ended here.
    if (!(*p)->TryWait()) {
      (*p)->Kill();
      killed = true;
    }
    logger_->Warn("gce: drive pull stopped", {{"host", address}, {"files", unpacked.Files}, {"bytes", unpacked.Bytes},
                                              {"error", unpacked.Err.error()}});
  }
  auto waited = (*p)->Wait();
  errs.join();
  // A genuine failure of the remote command wins over the unpacking result, as it explains why an
  // archive was cut short.
  if (!waited && !killed) {
    return Fail(base::Error::Wrap(
        fmt::format("gce: fetch the drive from {}: {}: {}", address, waited.error().What(), trimmed(errs.text())),
        waited.error()));
  }
  return unpacked.Err;
}

Status Provider::Suspend(const base::Context& ctx, const ComputerRef& ref) {
  // The forward is closed first, since its ssh connection would hang on a frozen VM. The host key
  // stays stored for Resume.
  tunnels_->close(ref.HostAddr);
  auto op = service_->Suspend(ctx, ref.ExternalID);
  if (!op) return Fail(base::Wrap(op.error(), "gce: suspend {}", ref.ExternalID));
  return waitForOperation(ctx, op->Name);
}

Status Provider::Resume(const base::Context& ctx, const ComputerRef& ref) {
  auto op = service_->Resume(ctx, ref.ExternalID);
  if (!op) return Fail(base::Wrap(op.error(), "gce: resume {}", ref.ExternalID));
  if (auto st = waitForOperation(ctx, op->Name); !st) return st;
  // The address is read from the API again instead of being taken from ref.
  auto ip = internalIP(ctx, ref.ExternalID);
  if (!ip) return Fail(ip.error());
  // Only success matters here: opening the forward shows that the VM can be reached.
  auto url = tunnels_->urlFor(ctx, *ip);
  if (!url) return Fail(url.error());
  return base::Ok();
}

Status Provider::Terminate(const base::Context& ctx, const ComputerRef& ref) {
  if (!ref.HostAddr.empty()) tunnels_->close(ref.HostAddr);
  return deleteInstance(ctx, ref.ExternalID);
}

Status Provider::Health(const base::Context& ctx, const ComputerRef& ref) {
  auto vm = service_->Get(ctx, ref.ExternalID);
  if (!vm) return Fail(base::Wrap(vm.error(), "gce: read {}", ref.ExternalID));
  // Tested before the forward, so a suspended VM is reported at once and not after a wait for ssh.
  if (vm->Status != "RUNNING") return base::Failf("gce: {} is {}, not RUNNING", ref.ExternalID, vm->Status);
  auto url = tunnels_->urlFor(ctx, ref.HostAddr);
  if (!url) return Fail(url.error());
  // The container provider checks a container by the id it is handed; on a
  // VM that is the container's name, not the VM's.
  ComputerRef onVM = ref;
  onVM.ExternalID = ref.Container.empty() ? ref.ExternalID : ref.Container;
  onVM.HostID.clear();
  return containers(*url)->Health(ctx, onVM);
}

Result<SessionPtr> Provider::Session(const base::Context& ctx, const ComputerRef& ref) {
  // Health can fall back to the VM's id, but a session has to name the container it works in.
  if (ref.Container.empty()) return base::Failf("gce: computer {} has no container name", ref.ID);
  std::string address = ref.HostAddr;
  if (address.empty()) {
    auto ip = internalIP(ctx, ref.ExternalID);
    if (!ip) return Fail(ip.error());
    address = *ip;
  }
  auto url = tunnels_->urlFor(ctx, address);
  if (!url) return Fail(url.error());
  return SessionPtr(std::make_shared<podman::Session>(*url, ref.Container));
}

Status Provider::Reattach(const base::Context& ctx, const std::string& host_addr) {
  if (host_addr.empty()) return base::Ok();
  // Opens a forward in this process to a VM that an earlier one may have made. No key is learned
  // on this path, so the VM's host key must already be stored.
  auto url = tunnels_->urlFor(ctx, host_addr);
  if (!url) return Fail(url.error());
  return base::Ok();
}

Result<int> Provider::RemoveOrphans(const base::Context& ctx) {
  // Without a source of active names nothing can be called an orphan, so nothing is deleted; a
  // failing source below stops the run for the same reason.
  if (!active_) return 0;
  auto active = active_(ctx);
  if (!active) return Fail(base::Wrap(active.error(), "gce: could not tell which Computers are in use"));
  {
    // Names still being created are added to the active set, and reapable then spares them
    // whatever their age.
    std::lock_guard g(provMu_);
    active->insert(provisioning_.begin(), provisioning_.end());
  }
  std::string filter = "labels.murvo-managed=true";
  // Only this deployment's VMs: others sharing the project keep theirs.
  if (!workerID_.empty()) filter += " AND labels.murvo-worker=" + workerID_;
  std::vector<std::string> doomed;
  auto now = base::Time::Now();
  auto st = service_->List(ctx, filter, [&](const Instance& vm) {
    // The label is checked again on each VM, so a deletion does not rest on the server's filter
    // alone.
    if (!workerID_.empty()) {
      auto it = vm.Labels.find("murvo-worker");
      if (it == vm.Labels.end() || it->second != workerID_) return true;
    }
    // Names are only gathered during the walk and deleted after it, so deletions do not change the
    // list while its pages are being read.
    if (reapable(vm.Name, vm.CreationTimestamp, *active, kOrphanGrace, now)) doomed.push_back(vm.Name);
    return true;
  });
  int deleted = 0;
  for (const auto& name : doomed) {
    // A failed delete is left out of the count and does not stop the others; the VM can be picked
    // up by a later run.
    if (deleteInstance(ctx, name)) deleted++;
  }
  // A listing that breaks off midway still has its gathered names deleted, as each was judged on
  // its own data; the error is returned afterwards.
  if (!st) {
    if (deleted > 0) logger_->Info("gce: orphaned VMs deleted before the listing failed", {{"count", deleted}});
    return Fail(base::Wrap(st.error(), "gce: list instances"));
  }
  return deleted;
}

// Ends the forwards only. The VMs keep running, and Reattach can open a forward to them again.
void Provider::Close() { tunnels_->closeAll(); }

}  // namespace murvo::fleet::gce
