#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/fleet/podman/podman.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "pkg/proc/proc.hpp"

namespace murvo::fleet::podman {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;
using nlohmann::json;

namespace {

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

std::string Trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

// The longest the listing of leftover containers may take.
constexpr auto kOrphanListLimit = std::chrono::seconds(20);
// How long a listing taken ahead stands for the runtime's containers.
constexpr auto kListingAheadLife = std::chrono::minutes(1);

// One line per container: its id, owner label, creation time and names.
std::vector<std::string> orphanListWords() {
  return {"ps", "-a", "--no-trunc", "--filter", "name=^murvo-drv-", "--format",
          std::string("{{.ID}}\t{{index .Labels \"") + kOwnerLabel + "\"}}\t{{.Created.UnixNano}}\t{{.Names}}"};
}

proc::Command withURL(std::string program, const std::string& url, std::vector<std::string> words) {
  proc::Command c{std::move(program), {}};
  if (!url.empty()) {
    c.Args.push_back("--url");
    c.Args.push_back(url);
  }
  c.Args.insert(c.Args.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
  return c;
}

proc::RunOptions StdoutOnly() {
  proc::RunOptions o;
  o.DiscardStderr = true;
  return o;
}

// One listing, bounded in time: it runs while the server starts, and a
// container runtime that hangs must not keep the server from serving.
proc::RunResult listOrphans(const base::Context& ctx, const proc::Command& cmd) {
  auto listing = base::WithTimeout(ctx, kOrphanListLimit);
  auto r = proc::Run(listing.ctx, cmd, StdoutOnly());
  listing.Cancel();
  return r;
}

}  // namespace

struct Listing {
  std::string program, url;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::future<proc::RunResult> result;
};

std::shared_ptr<Listing> ListAhead(std::string program, std::string url) {
  auto l = std::make_shared<Listing>();
  l->program = std::move(program);
  l->url = std::move(url);
  l->result = std::async(std::launch::async, [cmd = withURL(l->program, l->url, orphanListWords())] {
    return listOrphans(base::Background(), cmd);
  });
  return l;
}

std::shared_ptr<Provider> NewProvider(std::string image_prefix, std::string network) {
  return std::make_shared<Provider>(std::move(image_prefix), std::move(network));
}

Provider::Provider(std::string image_prefix, std::string network)
    : ImagePrefix(std::move(image_prefix)), Network(network.empty() ? "bridge" : std::move(network)) {}

Provider& Provider::WithURL(std::string url) {
  URL = std::move(url);
  return *this;
}
Provider& Provider::WithHeld(HeldFunc held) {
  held_ = std::move(held);
  return *this;
}
Provider& Provider::WithProgram(std::string program) {
  program_ = std::move(program);
  return *this;
}

Provider& Provider::WithListing(std::shared_ptr<Listing> listing) {
  std::lock_guard lock(aheadMu_);
  ahead_ = std::move(listing);
  return *this;
}

proc::Command Provider::command(std::vector<std::string> words) const {
  return withURL(program_, URL, std::move(words));
}

std::string ImageFor(const std::string& prefix, const std::string& cls) {
  return prefix + (HasDisplay(cls) ? "desktop" : "base") + ":latest";
}

std::vector<std::string> LimitsFor(const std::string& cls, const std::optional<HostInfo>& host) {
  ClassShape shape = ShapeFor(cls);
  int64_t mem = static_cast<int64_t>(shape.RAMGb) << 30;
  int64_t cpus = shape.CPU;
  if (host) {
    auto cap = static_cast<int64_t>(std::floor(static_cast<double>(host->MemTotal) * 0.8));
    if (cap > 0 && cap < mem) mem = cap;
    if (host->CPUs > 0 && host->CPUs < cpus) cpus = host->CPUs;
  }
  if (mem <= 0 || cpus <= 0) return {};
  return {"--memory", std::to_string(mem) + "b", "--cpus", fmt::format("{:.2f}", static_cast<double>(cpus))};
}

std::vector<std::string> Provider::limitsFor(const base::Context& ctx, const std::string& cls) {
  std::optional<HostInfo> host;
  if (auto info = SystemInfo(ctx)) host = *info;
  return LimitsFor(cls, host);
}

Result<ProvisionResult> Provider::Provision(const base::Context& ctx, const ProvisionRequest& req) {
  std::string image = ImageFor(ImagePrefix, req.Class);
  std::string name = req.Name.empty() ? "murvo-computer-" + req.StepRunID : req.Name;
  std::string drive = req.DrivePath;
  if (drive.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path root = (tmp && *tmp) ? tmp : "/tmp";
    drive = (root / "murvo-drive" / req.StepRunID).string();
  }
  if (URL.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(drive, ec);
    if (ec) return base::Failf("drive dir: {}", ec.message());
  }

  std::vector<std::string> words{"run", "-d", "--name", name, "--network", Network,
                                 "-v", drive + ":/workspace", "-w", "/workspace"};
  if (!owner_.empty()) {
    words.push_back("--label");
    words.push_back(std::string(kOwnerLabel) + "=" + owner_);
  }
  bool desktop = HasDisplay(req.Class);
  if (desktop) {
    for (const char* e : {"DISPLAY=:99", "XVFB_RESOLUTION=1280x800x24"}) {
      words.push_back("-e");
      words.push_back(e);
    }
  }
  auto limits = limitsFor(ctx, req.Class);
  words.insert(words.end(), limits.begin(), limits.end());
  // The images are built on this machine; a missing one must never be
  // fetched from a registry under the same short name.
  words.insert(words.end(), {"--pull", "never", "--entrypoint", "sleep", image, "infinity"});

  proc::RunOptions combined;
  combined.CombinedOutput = true;
  auto r = proc::Run(ctx, command(words), combined);
  if (!r.ok() && r.Stdout.find("already in use") != std::string::npos) {
    (void)proc::Run(ctx, command({"rm", "-f", name}), combined);
    r = proc::Run(ctx, command(words), combined);
  }
  if (!r.ok()) {
    // podman creates the container before it starts it: a start that fails
    // (or a call cut short) leaves a created container under our name. It
    // is removed here, also when the caller's context has ended.
    auto cleanup = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(30));
    (void)proc::Run(cleanup.ctx, command({"rm", "-f", name}));
    cleanup.Cancel();
    return Fail(base::Wrapf(r.Err.error(), "podman run failed: {}\nOutput: {}", r.Err.error().What(), r.Stdout));
  }
  if (desktop) (void)startDisplay(ctx, name);

  // The id is the last line printed; warnings podman writes before it are not part of it.
  std::string out = Trimmed(r.Stdout);
  if (auto nl = out.rfind('\n'); nl != std::string::npos) out = Trimmed(out.substr(nl + 1));
  return ProvisionResult{.ExternalID = out, .Container = name};
}

Status Provider::startDisplay(const base::Context& ctx, const std::string& container) {
  podman::Session s(URL, container, program_);
  auto bash = [&](const std::string& script) { return s.Exec(ctx, {"bash", "-c", script}); };
  auto sleep = [&](const char* secs) { (void)s.Exec(ctx, {"sleep", secs}); };
  auto x = bash("nohup Xvfb :99 -screen 0 1280x800x24 -ac +extension GLX +render -noreset </dev/null "
                ">/tmp/xvfb.log 2>&1 &");
  if (!x.ok()) return Fail(base::Wrap(x.Err.error(), "start Xvfb"));
  bool ready = false;
  for (int i = 0; i < 50 && !ready; ++i) {
    auto c = bash("test -S /tmp/.X11-unix/X99 && echo ok");
    if (Trimmed(c.Output) == "ok") {
      ready = true;
      break;
    }
    if (ctx.Done()) break;
    sleep("0.1");
  }
  if (!ready) return base::Failf("Xvfb :99 did not become ready within 5 s");
  (void)bash("DISPLAY=:99 nohup openbox --sm-disable </dev/null >/tmp/openbox.log 2>&1 &");
  sleep("0.5");
  (void)bash("nohup /root/.config/openbox/autostart </dev/null >/tmp/autostart.log 2>&1 &");
  sleep("1");
  // "-shared": without it x11vnc refuses every client after the first, so
  // no one could watch beside the person who holds the desktop.
  (void)bash("nohup x11vnc -display :99 -localhost -nopw -noclipboard -forever -shared -quiet </dev/null "
             ">/tmp/x11vnc.log 2>&1 &");
  return Ok();
}

namespace {
// pause, unpause, rm and inspect report the command's own failure.
Status Plain(const proc::RunResult& r) {
  if (r.ok()) return Ok();
  return Fail(r.Err.error());
}
}  // namespace

Status Provider::Suspend(const base::Context& ctx, const ComputerRef& ref) {
  return Plain(proc::Run(ctx, command({"pause", ref.ExternalID})));
}

Status Provider::Resume(const base::Context& ctx, const ComputerRef& ref) {
  return Plain(proc::Run(ctx, command({"unpause", ref.ExternalID})));
}

Status Provider::Terminate(const base::Context& ctx, const ComputerRef& ref) {
  // A suspended computer is killed as it is, frozen: stopping it, or even
  // removing it at once, wakes it first, and the work frozen in it would go
  // on meanwhile (a step restarted elsewhere would act twice).
  auto state = proc::Run(ctx, command({"inspect", "-f", "{{.State.Status}}", ref.ExternalID}), StdoutOnly());
  if (state.ok() && Trimmed(state.Stdout) == "paused") {
    (void)proc::Run(ctx, command({"kill", "-s", "KILL", ref.ExternalID}));
  } else {
    (void)proc::Run(ctx, command({"stop", "-t", "5", ref.ExternalID}));
  }
  return Plain(proc::Run(ctx, command({"rm", "-f", ref.ExternalID})));
}

Status Provider::Health(const base::Context& ctx, const ComputerRef& ref) {
  auto r = proc::Run(ctx, command({"inspect", "-f", "{{.State.Running}}", ref.ExternalID}), StdoutOnly());
  if (!r.ok()) return Fail(r.Err.error());
  if (Trimmed(r.Stdout) != "true") return base::Failf("computer {} is not running", ref.ExternalID);
  return Ok();
}

Result<SessionPtr> Provider::Session(const base::Context&, const ComputerRef& ref) {
  if (!ref.HostID.empty()) {
    return base::Failf("podman provider reaches only this machine; computer {} is on {}", ref.ID, ref.HostID);
  }
  if (ref.Container.empty()) return base::Failf("computer {} has no container name", ref.ID);
  return SessionPtr(std::make_shared<podman::Session>(URL, ref.Container, program_));
}

Provider& Provider::WithOwner(std::string owner,
                              std::optional<std::chrono::system_clock::time_point> reapUnlabelledMadeBefore) {
  owner_ = std::move(owner);
  reapUnlabelledBefore_ = reapUnlabelledMadeBefore;
  return *this;
}

bool MadeBefore(std::string_view createdUnixNano, std::chrono::system_clock::time_point moment) {
  int64_t ns = 0;
  auto [end, ec] = std::from_chars(createdUnixNano.data(), createdUnixNano.data() + createdUnixNano.size(), ns);
  if (ec != std::errc() || end != createdUnixNano.data() + createdUnixNano.size() || ns <= 0) return false;
  constexpr int64_t kSecond = 1'000'000'000;
  int64_t latest = ns % kSecond == 0 ? ns + kSecond - 1 : ns;
  int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch()).count();
  return latest < at;
}

Result<int> Provider::RemoveOrphans(const base::Context& ctx) {
  // Only containers that no lease and no live computers row holds go; without
  // a way to tell which those are, nothing is removed.
  if (!held_) return 0;
  std::shared_ptr<Listing> ahead;
  {
    std::lock_guard lock(aheadMu_);
    ahead = std::exchange(ahead_, nullptr);
  }
  proc::RunResult r;
  if (ahead && ahead->program == program_ && ahead->url == URL &&
      std::chrono::steady_clock::now() - ahead->started < kListingAheadLife) {
    r = ahead->result.get();
  } else {
    r = listOrphans(ctx, command(orphanListWords()));
  }
  if (!r.ok()) return Fail(base::Wrap(r.Err.error(), "list containers"));
  auto held = held_(ctx);
  if (!held) return Fail(base::Wrap(held.error(), "list held computers"));
  std::vector<std::string> orphans;
  std::istringstream lines(r.Stdout);
  std::string line;
  while (std::getline(lines, line)) {
    size_t t1 = line.find('\t');
    size_t t2 = t1 == std::string::npos ? std::string::npos : line.find('\t', t1 + 1);
    size_t t3 = t2 == std::string::npos ? std::string::npos : line.find('\t', t2 + 1);
    if (t3 == std::string::npos) continue;
    std::string owner = line.substr(t1 + 1, t2 - t1 - 1);
    if (!owner_.empty()) {
      // Another server's computer is never ours to remove, held or not; nor
      // is an unlabelled one that someone made after this server started.
      bool ours = owner.empty() ? reapUnlabelledBefore_ &&
                                      MadeBefore(std::string_view(line).substr(t2 + 1, t3 - t2 - 1),
                                                 *reapUnlabelledBefore_)
                                : owner == owner_;
      if (!ours) continue;
    }
    std::vector<std::string> f{line.substr(0, t1)};
    for (auto& n : Fields(line.substr(t3 + 1))) f.push_back(n);
    const std::string& id = f[0];
    bool spared = held->contains(id);
    for (size_t i = 1; i < f.size() && !spared; ++i) spared = held->contains(f[i]);
    // A lease may record the short id podman prints elsewhere.
    for (const auto& h : *held) {
      if (spared) break;
      spared = h.size() >= 12 && id.starts_with(h);
    }
    if (!spared) orphans.push_back(id);
  }
  if (orphans.empty()) return 0;
  // One removal for all of them; podman names each container it removed on
  // a line of its own, and goes on past one it cannot remove.
  std::vector<std::string> words{"rm", "-f"};
  words.insert(words.end(), orphans.begin(), orphans.end());
  auto rm = proc::Run(ctx, command(std::move(words)), StdoutOnly());
  int removed = 0;
  std::istringstream gone(rm.Stdout);
  std::set<std::string> asked(orphans.begin(), orphans.end());
  for (std::string id; std::getline(gone, id);) removed += asked.contains(Trimmed(id));
  return removed;
}

Result<HostInfo> ParseInfo(std::string_view out) {
  try {
    json j = json::parse(out);
    const json& h = j.at("host");
    HostInfo info;
    info.CPUs = h.value("cpus", 0);
    info.MemTotal = h.value("memTotal", int64_t{0});
    info.MemFree = h.value("memFree", int64_t{0});
    info.OS = h.value("os", "");
    info.Arch = h.value("arch", "");
    info.Kernel = h.value("kernel", "");
    if (j.contains("version")) info.Podman = j["version"].value("Version", "");
    return info;
  } catch (const std::exception& e) {
    return base::Failf("parse podman info: {}", e.what());
  }
}

Result<HostInfo> Provider::SystemInfo(const base::Context& ctx) {
  // The host's memory and CPUs do not change from one computer or run to the
  // next; asking podman for them takes about a second, more than starting a
  // container, so the answer is kept for a minute.
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard g(facts_->mu);
    if (facts_->info && now - facts_->at < std::chrono::minutes(1)) return *facts_->info;
  }
  auto r = proc::Run(ctx, command({"info", "--format", "json"}), StdoutOnly());
  if (!r.ok()) return Fail(base::Wrap(r.Err.error(), "podman info"));
  auto info = ParseInfo(r.Stdout);
  if (info) {
    std::lock_guard g(facts_->mu);
    facts_->info = *info;
    facts_->at = now;
  }
  return info;
}

Result<std::vector<DiskUsage>> ParseDiskUsage(std::string_view out) {
  auto num = [](const json& o, const char* raw, const char* plain) -> int64_t {
    if (o.contains(raw) && o[raw].is_number()) return o[raw].get<int64_t>();
    if (o.contains(plain) && o[plain].is_number()) return o[plain].get<int64_t>();
    return 0;
  };
  auto row = [&](const json& o) {
    return DiskUsage{.Type = o.value("Type", ""),
                     .Total = o.value("Total", int64_t{0}),
                     .Active = o.value("Active", int64_t{0}),
                     .Size = num(o, "RawSize", "Size"),
                     .Reclaimable = num(o, "RawReclaimable", "Reclaimable")};
  };
  std::vector<DiskUsage> rows;
  try {
    auto t = base::TrimSpace(out);
    if (!t.empty() && t.front() == '[') {
      for (const auto& o : json::parse(t)) rows.push_back(row(o));
      return rows;
    }
    // One object per line, as "{{json .}}" prints them.
    std::istringstream lines{std::string(t)};
    std::string line;
    while (std::getline(lines, line)) {
      if (base::TrimSpace(line).empty()) continue;
      rows.push_back(row(json::parse(line)));
    }
    return rows;
  } catch (const std::exception& e) {
    return base::Failf("parse podman system df: {}", e.what());
  }
}

Result<std::vector<DiskUsage>> Provider::SystemDiskUsage(const base::Context& ctx) {
  // "system df" fails as a whole when a container is removed while it counts
  // ("failed to get state of container …: no such container"); on a machine
  // where other programs make and remove containers all the time one try in
  // three can meet that, so it is tried again while that is what podman says,
  // for a few seconds. Any other failure is told at once, in podman's words.
  auto df = [&](const char* format) {
    auto run = [&] { return proc::Run(ctx, command({"system", "df", "--format", format})); };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto r = run();
    for (int attempt = 1; !r.ok() && r.Status && !ctx.Done() && std::chrono::steady_clock::now() < until; attempt++) {
      if (r.Stderr.find("no such container") == std::string::npos) break;
      if (ctx.WaitFor(std::chrono::milliseconds(std::min(150 * attempt, 1000)))) break;
      r = run();
    }
    return r;
  };
  auto failed = [](const proc::RunResult& r) {
    std::string said = PodmanComplaint(r.Stderr);
    if (said.empty()) return base::Wrap(r.Err.error(), "podman system df");
    return base::Wrapf(r.Err.error(), "podman system df: {}: {}", r.Err.error().What(), said);
  };
  auto r = df("json");
  if (!r.ok()) return Fail(failed(r));
  auto t = base::TrimSpace(r.Stdout);
  if (!t.empty() && t.front() != '[') {
    // Older podman (4.3) prints the word "json" instead of the report; its
    // per-row template gives the same rows.
    r = df("{{json .}}");
    if (!r.ok()) return Fail(failed(r));
  }
  return ParseDiskUsage(r.Stdout);
}

std::string PodmanComplaint(std::string_view stderrText) {
  std::string out;
  std::istringstream lines{std::string(stderrText)};
  for (std::string line; std::getline(lines, line);) {
    std::string_view l = base::TrimSpace(line);
    // podman's log lines of things it went past ("level=warning", "level=info").
    if (l.empty() || (l.starts_with("time=") && l.find(" level=error ") == std::string_view::npos)) continue;
    if (!out.empty()) out += "; ";
    out += l;
  }
  constexpr size_t kMax = 2000;
  if (out.size() > kMax) out = std::string(base::TruncateUTF8(out, kMax)) + "…";
  return out;
}

int64_t ParseSize(std::string_view line) {
  auto f = Fields(line);
  if (f.size() < 3) return 0;
  char* end = nullptr;
  double v = std::strtod(f[1].c_str(), &end);
  if (end == f[1].c_str() || *end != '\0' || !std::isfinite(v)) v = 0;
  std::string unit;
  for (char c : f[2]) unit.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (unit == "KB") v *= 1000;
  if (unit == "MB") v *= 1000000;
  if (unit == "GB") v *= 1000000000;
  return static_cast<int64_t>(v);
}

Result<ImageCount> Provider::DanglingImages(const base::Context& ctx) {
  auto r = proc::Run(ctx, command({"images", "--filter", "dangling=true", "--format", "{{.ID}} {{.Size}}"}),
                     StdoutOnly());
  if (!r.ok()) return Fail(base::Wrap(r.Err.error(), "list images"));
  ImageCount c;
  std::istringstream lines{std::string(base::TrimSpace(r.Stdout))};
  std::string line;
  while (std::getline(lines, line)) {
    if (base::TrimSpace(line).empty()) continue;
    ++c.Count;
    c.Bytes += ParseSize(line);
  }
  return c;
}

Result<ImageCount> Provider::PruneImages(const base::Context& ctx) {
  auto before = DanglingImages(ctx);
  if (!before) return Fail(before.error());
  if (before->Count == 0) return ImageCount{};
  // Another podman process changing the same image store (a prune, a
  // removal, a container made from an image) can fail a prune part-way
  // (exit 125) with the store already changed under it. A prune is
  // idempotent, so it is tried once more against the store as it is then;
  // a second failure is told with podman's own words.
  auto prune = [&] { return proc::Run(ctx, command({"image", "prune", "-f"})); };
  auto r = prune();
  if (!r.ok() && r.Status && !ctx.Done()) {
    if (!ctx.WaitFor(std::chrono::milliseconds(500))) r = prune();
  }
  if (!r.ok()) {
    std::string said = PodmanComplaint(r.Stderr);
    if (said.empty()) return Fail(base::Wrap(r.Err.error(), "prune"));
    return Fail(base::Wrapf(r.Err.error(), "prune: {}: {}", r.Err.error().What(), said));
  }
  auto after = DanglingImages(ctx);
  if (!after) return *before;
  return ImageCount{before->Count - after->Count, before->Bytes - after->Bytes};
}

}  // namespace murvo::fleet::podman
