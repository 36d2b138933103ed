#pragma once
// The decoding children are forked from a fork server: one child of the
// server, started once in the extraction mode, which loads this program's
// libraries a single time. Re-executing the server's binary for every file
// costs more than the decoding itself (dozens of libraries mapped and
// relocated, tens of milliseconds); a fork of the fork server costs well under
// one. Each file still gets a fresh process of its own, under the same
// limits, so what a hostile file does stays in that process.
//
// The wire: the fork server reads requests from a SOCK_SEQPACKET socket on
// its standard input. One request is one message: the text
// "<op> <cpu seconds> <address-space bytes>" with three descriptors: the
// read end of the child's input, the write end of its output and one end of a
// socket pair of the request's own. The fork server forks the child, which
// runs the extraction mode on those pipes; when the child ends it writes the
// exit code and signal (two ints) on the request's socket and closes it. When
// the caller closes its end first (cancelled, timed out, output too large),
// the child is killed. When the fork server's input closes (the server is
// gone), it kills its children and exits.
#include <string>
#include <string_view>

#include "internal/extract/extract.hpp"
#include "pkg/base/result.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::extract::detail {

inline constexpr std::string_view kForkServerOp = "fork-server";

// The fork server's loop (in the child started with kForkServerOp); argv0 is
// the program's own argv[0], passed on to the children it forks.
int ServeForks(const char* argv0);

struct ForkedRun {
  bool reached = false;  // false: the fork server could not be started or reached
  bool ok = false;       // the child exited with status 0 within the limits
  std::string out;       // what it wrote on its standard output
};
// Runs one extraction child (op, the data on its input) forked from the fork
// server for o.Program, starting that server on first use or after it died.
// The child keeps at most keep bytes of text. The wall time, the output cap
// and cancellation are enforced here.
ForkedRun RunForked(const base::Context& ctx, const ChildOptions& o, std::string_view op, std::string_view data,
                    size_t keep, size_t max_output);

}  // namespace murvo::extract::detail
