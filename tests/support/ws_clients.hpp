#pragma once
// Test access to standins/ws-clients.mjs: a crowd of websocket clients of the
// `ws` package, driven over the child's standard streams.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/proc/pipe_end.hpp"
#include "pkg/proc/proc.hpp"
#include "tests/support/paths.hpp"

namespace murvo::testsupport {

class WsClients {
 public:
  struct Options {
    std::string URL;
    std::string Token;
    int Count = 1;
    int Stall = 0;  // the first Stall clients stop reading once open
    int TimeoutMs = 20000;
  };

  static base::Result<std::unique_ptr<WsClients>> Start(const Options& o) {
    std::string script = testpaths::Source("standins/ws-clients.mjs");
    proc::Command cmd{"node",
                      {script, "--url", o.URL, "--count", std::to_string(o.Count), "--stall", std::to_string(o.Stall),
                       "--timeout-ms", std::to_string(o.TimeoutMs)}};
    if (!o.Token.empty()) {
      cmd.Args.push_back("--token");
      cmd.Args.push_back(o.Token);
    }
    auto p = proc::Process::Start(cmd, {.StdinPipe = true, .StdoutPipe = true});
    if (!p) return base::Fail(p.error());
    auto c = std::unique_ptr<WsClients>(new WsClients(std::move(*p)));
    auto ready = c->ReadLine();
    if (!ready) return base::Fail(ready.error());
    c->ready_ = *ready;
    return c;
  }

  ~WsClients() {
    (void)proc_->Stdin()->Write("quit\n");
    (void)proc_->Stdin()->Close();
    (void)proc_->Wait();
  }

  // {"ready", "opened", "refused": [{"client", "status"}], "errors"}
  const nlohmann::json& Ready() const { return ready_; }
  int Opened() const { return ready_.value("opened", 0); }
  // The refusal status of client i, 0 when it opened.
  int Refused(int i) const {
    for (auto& r : ready_["refused"])
      if (r["client"] == i) return r["status"];
    return 0;
  }

  // Every client's state: {"client", "open", "closed", "close_code", "messages", "times"}.
  base::Result<nlohmann::json> Report() { return Ask("report"); }
  // Waits until each reading client has n messages (or the crowd's timeout passes).
  base::Result<nlohmann::json> Wait(int n) { return Ask("wait " + std::to_string(n)); }
  // The same wait; answers how many reading clients are still short of n.
  base::Result<int> WaitQuiet(int n) {
    auto r = Ask("waitq " + std::to_string(n));
    if (!r) return base::Fail(r.error());
    return (*r)["short"].get<int>();
  }
  base::Status Send(int client, const std::string& text) {
    auto r = Ask("send " + std::to_string(client) + " " + text);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

 private:
  explicit WsClients(std::unique_ptr<proc::Process> p) : proc_(std::move(p)) {}

  base::Result<nlohmann::json> Ask(const std::string& line) {
    if (auto st = proc_->Stdin()->Write(line + "\n"); !st) return base::Fail(st.error());
    auto r = ReadLine();
    if (!r) return base::Fail(r.error());
    return *r;
  }

  base::Result<nlohmann::json> ReadLine() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) return base::Failf("ws-clients wrote {}", line);
        return j;
      }
      char chunk[65536];
      auto n = proc_->Stdout()->Read(chunk);
      if (!n) return base::Fail(n.error());
      if (*n == 0) return base::Failf("ws-clients ended early: {}", buf_);
      buf_.append(chunk, *n);
    }
  }

  std::unique_ptr<proc::Process> proc_;
  std::string buf_;
  nlohmann::json ready_;
};

// Node must be there on CI; locally a test may skip without it.
inline bool HaveNode() {
  return proc::Run(base::Background(), proc::Command{"node", {"--version"}}).ok();
}

}  // namespace murvo::testsupport
