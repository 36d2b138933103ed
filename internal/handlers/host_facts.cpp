/*
 * Collects the facts about the machine: model, CPU, cores, memory, disk space, system and
 * architecture. machineInfo asks a HostProbe for values by sysctl name; on Linux these names are
 * mapped to files under /sys and /proc, on macOS the sysctl command is run. A question that fails
 * yields an empty string, so one missing fact does not hold back the others. The overload with a
 * probe parameter lets a caller supply another source.
 */
#include "internal/handlers/host_facts.hpp"

#include <sched.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "pkg/proc/proc.hpp"

namespace murvo::handlers {

namespace {

// Counts the CPUs this process may run on, not those installed: pinned to 2 of 8, it gives 2. If
// the mask cannot be read, hardware_concurrency steps in; that may return 0, so the result is held
// to at least 1.
int64_t CountCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return std::max(1u, std::thread::hardware_concurrency());
}

// Seen once, when the server starts.
const int64_t kCoresAtStart = CountCPUs();

constexpr std::string_view kBuildOS =
#if defined(__APPLE__)
    "darwin";
#else
    "linux";
#endif

constexpr std::string_view kBuildArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#else
    "unknown";
#endif

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Failf("open {}: cannot read", path);
  std::ostringstream ss;
  // Reads until the end instead of asking for the size first, because files under /proc report a
  // size of 0.
  ss << in.rdbuf();
  return ss.str();
}

// The value of the first "key : value" line of /proc/cpuinfo with this key.
std::string CPUInfoField(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (base::TrimSpace(std::string_view(line).substr(0, colon)) == key) {
      return std::string(base::TrimSpace(std::string_view(line).substr(colon + 1)));
    }
  }
  return "";
}

// Accepts a string only if all of it is a number that fits: "12 kB", an empty string and an
// overflow all give nullopt.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// MemTotal of /proc/meminfo in bytes (the file gives kibibytes); 0 when absent.
int64_t MemTotalFromMeminfo(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("MemTotal") == std::string::npos) continue;
    // "MemTotal: 16384 kB" splits into the label and "16384", which becomes 16777216 bytes.
    std::istringstream fields(line);
    std::string first, second;
    fields >> first >> second;
    auto kib = ParseDecimal(second);
    return kib ? *kib * 1024 : 0;
  }
  return 0;
}

// Linux answers the sysctl questions from /sys and /proc.
base::Result<std::string> LinuxSysctl(const base::Context&, std::string_view name) {
  if (name == "hw.model") {
    for (const char* p : {"/sys/class/dmi/id/product_name", "/sys/firmware/devicetree/base/model"}) {
      auto t = ReadFile(p);
      if (t) {
        std::string v(base::TrimSpace(*t));
        while (!v.empty() && v.back() == '\0') v.pop_back();  // device-tree strings end in NUL
        if (!v.empty()) return v;
      }
    }
    return base::Failf("no machine model");
  }
  if (name == "machdep.cpu.brand_string") {
    auto t = ReadFile("/proc/cpuinfo");
    if (!t) return base::Fail(t.error());
    std::string v = CPUInfoField(*t, "model name");
    if (v.empty()) v = CPUInfoField(*t, "Model");  // many ARM boards
    if (v.empty()) return base::Failf("no cpu model");
    return v;
  }
  // hw.memsize has no sysctl twin here; /proc/meminfo answers it.
  return base::Failf("sysctl {}: not available", name);
}

}  // namespace

void to_json(nlohmann::json& j, const MachineInfo& m) {
  j = nlohmann::json{{"model", m.model},         {"cpu", m.cpu},
                     {"cores", m.cores},         {"mem_total", m.mem_total},
                     {"disk_total", m.disk_total}, {"disk_free", m.disk_free},
                     {"os", m.os},               {"arch", m.arch}};
}

HostProbe CommandHostProbe() {
  return HostProbe{
      .sysctl = [](const base::Context& ctx, std::string_view name) -> base::Result<std::string> {
        // With -n sysctl prints the value without its name.
        auto r = proc::Run(ctx, proc::Command{.Path = "sysctl", .Args = {"-n", std::string(name)}},
                           {.DiscardStderr = true});
        if (!r.ok()) return base::Fail(r.Err.error());
        return r.Stdout;
      },
      .meminfo = [] { return ReadFile("/proc/meminfo"); },
  };
}

HostProbe SystemHostProbe() {
#if defined(__APPLE__)
  return CommandHostProbe();
#else
  return HostProbe{
      .sysctl = LinuxSysctl,
      .meminfo = [] { return ReadFile("/proc/meminfo"); },
  };
#endif
}

MachineInfo machineInfo(const base::Context& ctx, const std::string& path) {
  // Built on the first call and reused afterwards; C++ makes this initialisation thread-safe.
  static const HostProbe probe = SystemHostProbe();
  return machineInfo(ctx, path, probe);
}

MachineInfo machineInfo(const base::Context& ctx, const std::string& path, const HostProbe& probe) {
  MachineInfo m;
  m.cores = kCoresAtStart;
  m.os = kBuildOS;
  m.arch = kBuildArch;
  // Turns a missing probe or an error into "". The trimming matters for numbers: command output
  // ends in a newline, which ParseDecimal would refuse.
  auto sysctl = [&](std::string_view name) -> std::string {
    if (!probe.sysctl) return "";
    auto v = probe.sysctl(ctx, name);
    return v ? std::string(base::TrimSpace(*v)) : "";
  };
  m.model = sysctl("hw.model");
  m.cpu = sysctl("machdep.cpu.brand_string");
  m.mem_total = ParseDecimal(sysctl("hw.memsize")).value_or(0);
  // This is the usual path on Linux, where hw.memsize is not answered and the value above is 0.
  if (m.mem_total <= 0 && probe.meminfo) {
    auto text = probe.meminfo();
    m.mem_total = text ? MemTotalFromMeminfo(*text) : 0;
  }
  struct statfs st {};
  if (::statfs(path.c_str(), &st) == 0) {
    // Both factors are widened first so that the product is computed in 64 bits.
    m.disk_total = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_bsize);
    // f_bavail counts the blocks open to ordinary users, leaving out those reserved for root.
    m.disk_free = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_bsize);
  }
  return m;
}

}  // namespace murvo::handlers
