#pragma once
// Preview servers of drive folders: one fenwy-preview child per drive path,
// serving the folder (or a folder inside it) on a free loopback port.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/base/result.hpp"

namespace murvo::proc {
class Process;
}

namespace fenwy {

struct KnownDrives;

struct PreviewServer {
  std::shared_ptr<murvo::proc::Process> child;
  uint16_t port = 0;
};

// Keyed by the drive path exactly as the interface passed it.
struct PreviewServers {
  explicit PreviewServers(std::string program = "") : program(std::move(program)) {}
  std::mutex mu;
  std::map<std::string, PreviewServer> servers;
  std::string program;  // the preview server; "" = fenwy-preview beside this executable
};

murvo::base::Result<uint16_t> serve_drive(const std::string& path, const std::optional<std::string>& root,
                                          PreviewServers& servers, KnownDrives& drives);
std::optional<uint16_t> drive_server_port(const std::string& path, PreviewServers& servers);
void stop_serving_drive(const std::string& path, PreviewServers& servers);
// Ends every preview server (at exit).
void stop_all_previews(PreviewServers& servers);

}  // namespace fenwy
