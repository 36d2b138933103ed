/*
 * Maps class names to machine shapes and server modes to placement tables, renders host and disk
 * records as JSON, and keeps the providers by name. Session finds its provider through Get, whose
 * lock ends when it returns, and then calls the provider through its own shared pointer. The last
 * part wraps a started command as a byte stream; its first Close reaps the process and stores the
 * outcome for later calls.
 */
#include "internal/fleet/fleet.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/base/errors.hpp"
#include "pkg/base/io.hpp"
#include "pkg/base/text.hpp"
#include "pkg/proc/pipe_end.hpp"
#include "pkg/proc/proc.hpp"

namespace murvo::fleet {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// The table is built on the first call, which C++ makes thread-safe, and lives until the program
// exits, so callers may keep the reference.
const std::map<std::string, ClassShape>& Classes() {
  // The dot in the labels is U+00B7.
  static const std::map<std::string, ClassShape> table = {
      {"base", {"2 vCPU \u00b7 4 GB", 2, 4, 40, "shared"}},
      {"standard", {"4 vCPU \u00b7 8 GB", 4, 8, 80, "shared"}},
      {"heavy", {"8 vCPU \u00b7 32 GB", 8, 32, 200, "dedicated"}},
      {"desktop", {"4 vCPU \u00b7 8 GB \u00b7 display", 4, 8, 80, "shared"}},
      {"desktop-heavy", {"8 vCPU \u00b7 32 GB \u00b7 display", 8, 32, 200, "dedicated"}},
  };
  return table;
}

bool HasDisplay(std::string_view cls) { return cls == "desktop" || cls.starts_with("desktop-"); }

ClassShape ShapeFor(std::string_view cls) {
  std::string name(base::TrimSpace(cls));
  if (name == "gpu") name = "heavy";
  const auto& t = Classes();
  if (auto it = t.find(name); it != t.end()) return it->second;
  // The fallback needs the "base" row: at() would throw if it were taken out of the table.
  return t.at("base");
}

std::optional<std::string> Placements::Provider(std::string_view placement) const {
  // The empty name becomes "local" before the lookup, so in worker mode, where the table holds
  // just "cloud", an empty placement yields nullopt.
  std::string key = placement.empty() ? "local" : std::string(placement);
  if (auto it = Table.find(key); it != Table.end()) return it->second;
  return std::nullopt;
}

// In local mode worker_compute is not looked at, so a bad value there gives no error. A mode other
// than "local" or "worker" succeeds with an empty table.
Result<Placements> PlacementsFor(std::string_view mode, std::string_view worker_compute) {
  Placements p;
  if (mode == "local") {
    p.Table["local"] = "podman";
  } else if (mode == "worker") {
    if (worker_compute.empty() || worker_compute == "gce") {
      p.Table["cloud"] = "gce";
    } else if (worker_compute == "podman") {
      p.Table["cloud"] = "podman";
    } else {
      return base::Failf("MURVO_WORKER_COMPUTE={}: want gce or podman", base::Quote(worker_compute));
    }
  }
  return p;
}

void to_json(nlohmann::json& j, const DiskUsage& d) {
  j = nlohmann::json{{"type", d.Type},
                     {"total", d.Total},
                     {"active", d.Active},
                     {"size", d.Size},
                     {"reclaimable", d.Reclaimable}};
}

void to_json(nlohmann::json& j, const HostInfo& h) {
  j = nlohmann::json{{"os", h.OS},         {"arch", h.Arch},       {"cpus", h.CPUs},
                     {"mem_total", h.MemTotal}, {"mem_free", h.MemFree}, {"kernel", h.Kernel},
                     {"podman_version", h.Podman}};
}

Status Suspend(ComputeProvider& p, const base::Context& ctx, const ComputerRef& ref) {
  return p.Suspend(ctx, ref);
}
Status Resume(ComputeProvider& p, const base::Context& ctx, const ComputerRef& ref) {
  return p.Resume(ctx, ref);
}
Status Terminate(ComputeProvider& p, const base::Context& ctx, const ComputerRef& ref) {
  return p.Terminate(ctx, ref);
}

// ---- Registry ----

void Registry::Register(ProviderPtr p) {
  if (!p) return;
  std::unique_lock l(mu_);
  // std::move is a mere cast here; the pointer is taken over inside the assignment, after
  // p->Name() has run. Name() runs under the exclusive lock, so it must not call back into this
  // registry.
  providers_[p->Name()] = std::move(p);
}

Result<ProviderPtr> Registry::Get(std::string_view name) const {
  std::shared_lock l(mu_);
  if (auto it = providers_.find(name); it != providers_.end()) return it->second;
  return base::Failf("provider {} not found", base::Quote(name));
}

std::vector<ProviderPtr> Registry::All() const {
  std::shared_lock l(mu_);
  std::vector<ProviderPtr> out;
  for (const auto& [_, p] : providers_) out.push_back(p);  // the map keeps byte order
  return out;
}

Result<SessionPtr> Registry::Session(const base::Context& ctx, const ComputerRef& ref) const {
  auto p = Get(ref.Provider);
  if (!p) return Fail(base::Wrap(p.error(), "computer {}", ref.ID));
  return (*p)->Session(ctx, ref);
}

// ---- processConn ----

namespace {

class ProcessConn : public base::Conn {
 public:
  ProcessConn(std::unique_ptr<proc::Process> p, std::chrono::milliseconds grace)
      : p_(std::move(p)), grace_(grace) {}
  ~ProcessConn() override { Close(); }

  Result<size_t> Read(std::span<char> buf) override { return p_->Stdout()->Read(buf); }
  Status Write(std::string_view data) override { return p_->Stdin()->Write(data); }

  Status Close() override {
    // A second thread calling Close waits here until the first has finished, so result_ is set
    // before anyone reads it.
    std::call_once(once_, [this] {
      p_->Stdin()->Close();
      p_->Stdout()->Close();
      // Kill the command when it has not ended within the grace.
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      // The thread is declared after m, cv and done, so it is joined before they are destroyed.
      // With a 2 s grace, a command ending at 0.5 s sets done and wakes the timer at once; one
      // still running at 2 s is killed, which lets the Wait below return.
      std::jthread timer([&] {
        std::unique_lock l(m);
        if (!cv.wait_for(l, grace_, [&] { return done; })) p_->Kill();
      });
      result_ = p_->Wait();
      {
        std::lock_guard g(m);
        done = true;
      }
      cv.notify_all();
    });
    return result_;
  }

 private:
  std::unique_ptr<proc::Process> p_;
  std::chrono::milliseconds grace_;
  std::once_flag once_;
  Status result_;
};

}  // namespace

Result<std::unique_ptr<base::Conn>> NewProcessConn(const proc::Command& cmd,
                                                   std::chrono::milliseconds kill_after) {
  // Both pipes are requested because Read, Write and Close use them without a null check.
  proc::StartOptions so;
  so.StdinPipe = true;
  so.StdoutPipe = true;
  auto p = proc::Process::Start(cmd, so);
  if (!p) return Fail(p.error());
  return std::unique_ptr<base::Conn>(new ProcessConn(std::move(*p), kill_after));
}

Result<std::unique_ptr<base::Conn>> NewProcessConn(const proc::Command& cmd) {
  return NewProcessConn(cmd, std::chrono::seconds(2));
}

}  // namespace murvo::fleet
