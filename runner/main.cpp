// murvo-runner: carries out one attempt at a step inside a computer, talking
// with the server over its standard streams.
#include <csignal>
#include <exception>
#include <unistd.h>

#include "runner/agent.hpp"
#include "runner/env.hpp"
#include "runner/wire.hpp"

using namespace murvo;

int main() {
  // A server that has gone away must not kill the runner mid-write.
  std::signal(SIGPIPE, SIG_IGN);
  runner::Wire wire(0, 1, 2);
  int rc = 1;
  try {
    auto start = wire.ReadStart();
    if (!start) {
      wire.Log(start.error().What());
      wire.Emit(contract::kEventFailed, contract::Encode(contract::Failure{start.error().What(), false, ""}));
      _exit(2);
    }
    runner::Agent agent(wire, runner::Env::FromProcess(), std::move(*start));
    // The input thread calls into the agent: it ends before the agent does.
    struct StopInput {
      runner::Wire& wire;
      ~StopInput() { wire.Stop(); }
    } stop_input{wire};
    wire.Start({
        .on_cancel = [&agent](const contract::Cancel& c) { agent.Cancel(c); },
        .on_directive = [&agent](const contract::DirectiveDelivery& d) { agent.Direct(d); },
        .on_closed = [&agent] { agent.InputClosed(); },
    });
    rc = agent.Run();
  } catch (const std::exception& e) {
    wire.Log(std::string("internal error: ") + e.what());
    wire.Emit(contract::kEventFailed, contract::Encode(contract::Failure{std::string("internal error: ") + e.what(), false, ""}));
    rc = 1;
  }
  wire.Stop();
  _exit(rc);
}
