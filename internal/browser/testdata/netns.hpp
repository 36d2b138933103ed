#pragma once
// A network namespace that a test makes for itself, with a veth pair to this
// machine and the test pages served inside it: the only "outside" hosts a
// test may reach. The pages listen on a documentation address; the
// namespace's own loopback holds a secret that the URL guard must keep
// agents from.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "pkg/proc/proc.hpp"
#include "tests/support/paths.hpp"

namespace murvo::testnet {

class PageHost {
 public:
  // host_addr/page_addr: the two ends of the veth pair (198.51.100.x).
  PageHost(std::string host_addr, std::string page_addr)
      : host_addr_(std::move(host_addr)), page_addr_(std::move(page_addr)) {
    tag_ = fmt::format("{}", ::getpid() % 100000);
    name_ = "murvo-pages-" + tag_;
  }
  ~PageHost() { Stop(); }

  // Empty on success, else what failed.
  std::string Start() {
    const std::string outer = "mvh" + tag_, inner = "mvp" + tag_;
    for (const std::string& cmd : {
             fmt::format("ip netns add {}", name_),
             fmt::format("ip link add {} type veth peer name {}", outer, inner),
             fmt::format("ip link set {} netns {}", inner, name_),
             fmt::format("ip addr add {} peer {}/32 dev {}", host_addr_, page_addr_, outer),
             fmt::format("ip link set {} up", outer),
             fmt::format("ip -n {} addr add {} peer {}/32 dev {}", name_, page_addr_, host_addr_, inner),
             fmt::format("ip -n {} link set {} up", name_, inner),
             fmt::format("ip -n {} link set lo up", name_),
         }) {
      if (std::system(cmd.c_str()) != 0) return "failed: " + cmd;
    }
    veth_ = outer;
    ready_ = std::filesystem::temp_directory_path() / ("murvo-pages-ready-" + tag_);
    std::filesystem::remove(ready_);
    std::string cmd = fmt::format("ip netns exec {} python3 {} {} 80 8080 {} >/dev/null 2>&1 & echo $! > {}.pid", name_,
                                  murvo::testpaths::Source("internal/browser/testdata/pages.py"), page_addr_,
                                  ready_.string(), ready_.string());
    if (std::system(cmd.c_str()) != 0) return "failed to start the page server";
    // Python starts in well under a second on a quiet machine; on a busy
    // two-core one the whole set-up has taken 8 s and more.
    for (int i = 0; i < 300 && !std::filesystem::exists(ready_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!std::filesystem::exists(ready_)) return "the page server did not start within 30 s";
    return "";
  }

  void Stop() {
    if (!ready_.empty()) {
      std::ifstream pidf(ready_.string() + ".pid");
      int pid = 0;
      if (pidf >> pid && pid > 0) {
        (void)std::system(fmt::format("kill {} 2>/dev/null; sleep 0.1", pid).c_str());
      }
      std::filesystem::remove(ready_.string() + ".pid");
      std::filesystem::remove(ready_);
      ready_.clear();
    }
    if (!veth_.empty()) (void)std::system(fmt::format("ip link del {} 2>/dev/null", veth_).c_str());
    veth_.clear();
    (void)std::system(fmt::format("ip netns del {} 2>/dev/null", name_).c_str());
  }

  std::string URL(std::string_view path) const { return fmt::format("http://{}{}", page_addr_, path); }
  const std::string& Name() const { return name_; }
  // For a container that joins the namespace.
  std::string PodmanNetwork() const { return "ns:/run/netns/" + name_; }

 private:
  std::string host_addr_, page_addr_, tag_, name_, veth_;
  std::filesystem::path ready_;
};

}  // namespace murvo::testnet
