#pragma once
// For tests: starts a loopback server as a child process (a Node script, for
// instance) that prints one line when it is ready, usually its port, and
// stops it when the object goes away.
#include <poll.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/proc/pipe_end.hpp"
#include "pkg/proc/proc.hpp"

namespace murvo::httpclient::testing {

class ChildServer {
 public:
  ChildServer() = default;
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  ~ChildServer() { Stop(); }

  // Starts argv[0] (looked up on PATH) and waits up to `wait` for its first
  // line of output. Returns false (and stops it) when none came.
  bool Start(const std::vector<std::string>& argv, std::chrono::milliseconds wait = std::chrono::seconds(15)) {
    if (argv.empty()) return false;
    proc::StartOptions so;
    so.StdoutPipe = true;
    so.StderrInherit = true;  // the server's complaints show in the test's output
    auto started = proc::Process::Start(proc::Command{argv[0], {argv.begin() + 1, argv.end()}}, so);
    if (!started) return false;
    child_ = std::move(*started);
    auto until = std::chrono::steady_clock::now() + wait;
    while (line_.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{child_->Stdout()->RawFd(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::array<char, 256> buf{};
      auto n = child_->Stdout()->Read(buf);
      if (!n || *n == 0) break;
      line_.append(buf.data(), *n);
    }
    auto nl = line_.find('\n');
    if (nl == std::string::npos) {
      Stop();
      return false;
    }
    line_.resize(nl);
    return true;
  }

  // The first line the child printed.
  const std::string& Line() const { return line_; }

  // Asks the server to end (SIGTERM) and waits for it.
  void Stop() {
    if (!child_) return;
    if (!child_->Exited()) kill(child_->Pid(), SIGTERM);
    (void)child_->Wait();
    child_.reset();
  }

 private:
  std::unique_ptr<proc::Process> child_;
  std::string line_;
};

}  // namespace murvo::httpclient::testing
