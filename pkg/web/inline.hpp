#pragma once
// Requests whose chain runs on the I/O thread that read them once a check
// has passed there, sparing the hand-off to a worker and back.
#include <functional>
#include <string>

#include "pkg/web/web.hpp"

namespace murvo::web {

// Like Config::InlinePaths, for a path whose chain never waits once check
// has passed: its bodiless GET and HEAD requests run check on the I/O thread
// (check sees the request, may leave locals for the chain, must not wait),
// and when it says true the chain runs there too; otherwise the request runs
// on a worker from the start, as any other. For a sign-in that answers from
// what it already holds. Before Serve.
void InlineWhen(App& app, std::string path, std::function<bool(Ctx&)> check);

}  // namespace murvo::web
