/*
 * Turns a person's request into one xdotool command, or one screen capture, in the computer's
 * session. Failures carry the step's name, the exec error and the command's output; success gives
 * a short text for the person.
 */
#include "internal/desktop/takeover.hpp"

#include <fmt/format.h>

#include "internal/desktop/screen.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::desktop {

DesktopClient NewDesktopClient(fleet::SessionPtr session) { return DesktopClient(std::move(session)); }

base::Result<std::string> DesktopClient::Screenshot(const base::Context& ctx) {
  // Each capture has a file of its own, removed after copying, so the
  // person's view and the agent's screenshots of one computer never meet.
  auto png = CaptureScreen(ctx, *session_);
  if (!png) {
    // Only a copy failure needs a prefix; a capture error already starts with "scrot: ".
    if (png.error().stage == CaptureFailure::Stage::Copy) {
      return base::Fail(base::Wrap(png.error().err, "copy out"));
    }
    return base::Fail(png.error().err);
  }
  return std::move(*png);
}

base::Result<std::string> DesktopClient::SendAction(const base::Context& ctx, const DesktopAction& a) {
  auto run = [&](const char* what, const std::vector<std::string>& cmd, std::string ok) -> base::Result<std::string> {
    auto r = session_->Exec(ctx, cmd);
    if (!r.ok()) return base::Fail(base::Wrapf(r.Err.error(), "{}: {} — {}", what, r.Err.error().What(), r.Output));
    return ok;
  };
  const std::string x = std::to_string(a.x), y = std::to_string(a.y);
  if (a.action == "key") {
    return run("key", {"xdotool", "key", "--clearmodifiers", a.keys}, fmt::format("sent key {}", base::Quote(a.keys)));
  }
  if (a.action == "type") {
    // The "--" ends xdotool's options, so text that starts with a dash is typed and not parsed.
    return run("type", {"xdotool", "type", "--clearmodifiers", "--", a.text},
               fmt::format("typed {} chars", a.text.size()));
  }
  if (a.action == "click") {
    // A button left at 0 means button 1, the left one.
    int64_t button = a.button == 0 ? 1 : a.button;
    // Move and click share one command, and --sync waits for the pointer to arrive, so the click
    // lands on the target.
    return run("click", {"xdotool", "mousemove", "--sync", x, y, "click", std::to_string(button)},
               fmt::format("clicked ({},{})", a.x, a.y));
  }
  if (a.action == "mousemove") {
    return run("mousemove", {"xdotool", "mousemove", "--sync", x, y}, fmt::format("moved to ({},{})", a.x, a.y));
  }
  return base::Failf("unknown desktop action {}", base::Quote(a.action));
}

}  // namespace murvo::desktop
