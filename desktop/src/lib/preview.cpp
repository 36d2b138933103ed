/*
 * Runs one child server per drive path and hands out the loopback port it listens on. serve_drive
 * answers with the port of a live child, or else picks a free port, starts a child and records it
 * once it accepts a connection. A child that has ended is noticed at the next lookup of its path,
 * which drops the entry. The functions that touch the map hold its mutex to their end, so a start
 * that waits for its server also holds up lookups and stops.
 */
#include "desktop/src/lib/preview.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "desktop/src/lib/startup.hpp"
#include "desktop/src/lib/utility.hpp"
#include "pkg/base/text.hpp"
#include "pkg/proc/proc.hpp"

namespace fenwy {

namespace base = murvo::base;
namespace proc = murvo::proc;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The socket is non-blocking so that timeout_ms bounds the attempt. A connect in progress makes
// the socket writable when it succeeds and also when it fails, so SO_ERROR decides; a poll that
// times out counts as no connection.
bool connects(uint16_t port, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    rc = (::poll(&p, 1, timeout_ms) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
  }
  ::close(fd);
  return rc == 0;
}

// The address leaves the port at 0, so the kernel picks one at bind and getsockname reads it back.
// The socket is closed before the return because the child has to bind the same port itself.
base::Result<uint16_t> free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error(std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Taken before close, which may overwrite errno.
    std::string e = std::strerror(errno);
    ::close(fd);
    return base::Fail(base::Error(e));
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// The wait after the kill reaps the child, so no zombie process is left behind.
void end(PreviewServer& s) {
  if (!s.child) return;
  s.child->Kill();
  (void)s.child->Wait();
}

}  // namespace

base::Result<uint16_t> serve_drive(const std::string& path, const std::optional<std::string>& root,
                                   PreviewServers& servers, KnownDrives& drives) {
  if (!is_drive_path(path, drives)) return base::Fail(base::Error("path is not a drive"));
  // With an absolute root, the / operator of fs::path drops the left side: "/a" / "/b" is "/b". A
  // root with ".." can also lead out of the drive, so the joined path has to pass is_drive_path
  // again.
  std::string served = (root && !root->empty()) ? base::ToValidUTF8((fs::path(path) / *root).string()) : path;
  if (!is_drive_path(served, drives)) return base::Fail(base::Error("path is not a drive"));
  std::error_code ec;
  if (!fs::is_directory(served, ec)) return base::Fail(base::Error("drive directory not found"));

  std::lock_guard lk(servers.mu);
  // The key is the drive path alone, so a live server answers for its path whatever root is asked
  // for.
  if (auto it = servers.servers.find(path); it != servers.servers.end()) {
    if (!it->second.child->TryWait()) return it->second.port;
    servers.servers.erase(it);
  }
  auto port = free_port();
  if (!port) return base::Fail(port.error());
  proc::Command cmd;
  cmd.Path = servers.program.empty() ? executable_dir() + "/fenwy-preview" : servers.program;
  cmd.Args = {std::to_string(*port), served};
  // Standard input is the server's lifeline: it ends when fenwy ends.
  auto started = proc::Process::Start(cmd, {.StdinPipe = true});
  if (!started) {
    std::string why = started.error().What();
    // Only the text after the last ": " is kept, so "a: b: cause" becomes "cause".
    if (base::Is(started.error(), proc::ErrNotFound)) why = std::strerror(ENOENT);
    else if (auto i = why.rfind(": "); i != std::string::npos) why = why.substr(i + 2);
    return base::Fail(base::Error("could not start the preview server: " + why));
  }
  std::shared_ptr<proc::Process> child = std::move(*started);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (true) {
    if (connects(*port, 200)) {
      // Recorded only now, so the map holds no server that has not yet answered.
      servers.servers[path] = PreviewServer{child, *port};
      return *port;
    }
    // A child that ended early is reported at once instead of after the full 5 s.
    if (child->TryWait()) {
      auto st = child->Exited();
      return base::Fail(base::Error("the preview server exited immediately (" + (st ? st->String() : "unknown") + ")"));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // This child is not in the map, so no later stop would find it; it has to be ended here.
      child->Kill();
      (void)child->Wait();
      return base::Fail(base::Error("server did not start listening within 5s"));
    }
    std::this_thread::sleep_for(50ms);
  }
}

std::optional<uint16_t> drive_server_port(const std::string& path, PreviewServers& servers) {
  std::lock_guard lk(servers.mu);
  auto it = servers.servers.find(path);
  if (it == servers.servers.end()) return std::nullopt;
  // An empty TryWait means that the child still runs; otherwise the stale entry goes and the
  // caller sees no server.
  if (!it->second.child->TryWait()) return it->second.port;
  servers.servers.erase(it);
  return std::nullopt;
}

void stop_serving_drive(const std::string& path, PreviewServers& servers) {
  std::lock_guard lk(servers.mu);
  auto it = servers.servers.find(path);
  if (it == servers.servers.end()) return;
  // Moved out first, because erase destroys the entry and its child handle is still needed.
  PreviewServer s = std::move(it->second);
  servers.servers.erase(it);
  end(s);
}

void stop_all_previews(PreviewServers& servers) {
  std::lock_guard lk(servers.mu);
  for (auto& [p, s] : servers.servers) end(s);
  servers.servers.clear();
}

}  // namespace fenwy
