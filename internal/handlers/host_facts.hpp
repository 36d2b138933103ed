#pragma once
// Facts about the machine the server runs on, for the fleet's storage view.
// Every fact degrades to 0 or "" on its own; gathering them never fails.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/base/result.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::handlers {

struct MachineInfo {
  std::string model;
  std::string cpu;
  int64_t cores = 0;
  int64_t mem_total = 0;   // bytes
  int64_t disk_total = 0;  // bytes of the file system holding the given path
  int64_t disk_free = 0;   // bytes available to unprivileged users there
  std::string os;          // as the server was built: "linux", "darwin"
  std::string arch;        // "amd64", "arm64"
};
void to_json(nlohmann::json& j, const MachineInfo& m);

// Where the facts come from. The platform answers the three hardware
// questions that macOS answers through sysctl (hw.model,
// machdep.cpu.brand_string, hw.memsize); on Linux they come from /sys and
// /proc. meminfo is the text of /proc/meminfo, read when hw.memsize gives
// nothing.
struct HostProbe {
  std::function<base::Result<std::string>(const base::Context&, std::string_view name)> sysctl;
  std::function<base::Result<std::string>()> meminfo;
};
// The probe of this machine: CommandHostProbe on macOS, /sys and /proc on Linux.
HostProbe SystemHostProbe();
// Asks the sysctl command ("sysctl -n <name>", ended with the caller's
// context) and reads /proc/meminfo for the memory fallback.
HostProbe CommandHostProbe();

// The host facts, with disk figures for the file system that holds path.
MachineInfo machineInfo(const base::Context& ctx, const std::string& path);
MachineInfo machineInfo(const base::Context& ctx, const std::string& path, const HostProbe& probe);

}  // namespace murvo::handlers
