#pragma once
// Screenshots of a computer's display, taken inside the computer with scrot
// and copied out. Both the agent's screenshots and a person's view of the
// desktop go through here, so that captures of one computer never share a
// file: each capture writes a file of its own and removes it after copying.
#include <string>

#include "internal/fleet/fleet.hpp"
#include "pkg/base/result.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::desktop {

// Where a failed capture stopped, so callers can word the failure their way.
struct CaptureFailure {
  enum class Stage { Capture, Copy } stage;
  // Capture: "scrot: <exec error> — <output>". Copy: the copy error itself.
  base::Error err;
};

// The PNG bytes of the whole screen, exactly as scrot wrote them.
std::expected<std::string, CaptureFailure> CaptureScreen(const base::Context& ctx, fleet::Session& sess);

// The capture file of one screenshot: "/tmp/murvo-screen-<random>.png".
std::string CaptureFileName();

}  // namespace murvo::desktop
