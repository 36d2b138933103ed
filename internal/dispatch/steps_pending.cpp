// Step execution and directives until their own files join the module:
// without them no step can run, and a run fails its attempts with a plain
// reason instead of the server failing to link.
#include "internal/dispatch/dispatcher.hpp"

namespace murvo::dispatch {

base::Status Dispatcher::executeStep(const base::Context&, const domain::Run&, const domain::Step&,
                                     const domain::Task&, const std::string&) {
  return base::Failf("step execution is not available in this server");
}

void Dispatcher::openThread(const base::Context&, domain::Run&, const domain::Task&,
                            const std::vector<domain::Step>&) {}

std::vector<domain::Directive> Dispatcher::claimDirectives(const base::Context&, const std::string&) { return {}; }

bool Dispatcher::hasStopDirective(const base::Context&, const std::string&) { return false; }

void Dispatcher::applyStop(const base::Context&, const domain::Run&, const domain::Task&) {}

std::string Dispatcher::directiveContext(const std::vector<domain::Directive>&) { return ""; }

void Dispatcher::recordChatPost(const base::Context&, const std::string&, const std::string&, const std::string&,
                                const std::string&, const std::string&) {}

}  // namespace murvo::dispatch
