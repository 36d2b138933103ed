#pragma once
// The desktop control client: a person's screenshots and single inputs
// (keys, typing, clicks, pointer moves) on a desktop computer's display, each
// one command run inside the computer with an argument vector, never through
// a shell, so keys and text reach the display exactly as sent.
#include <string>

#include "internal/fleet/fleet.hpp"
#include "pkg/base/result.hpp"
#include "pkg/contract/contract.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::desktop {

using DesktopAction = contract::DesktopAction;

class DesktopClient {
 public:
  explicit DesktopClient(fleet::SessionPtr session) : session_(std::move(session)) {}

  // The PNG bytes of the whole screen as scrot wrote them. Failures:
  // "scrot: <exec error> — <output>" and "copy out: <copy error>".
  base::Result<std::string> Screenshot(const base::Context& ctx);
  // "key", "type", "click" or "mousemove" (names exact); a short result text
  // for the person, or why it failed.
  base::Result<std::string> SendAction(const base::Context& ctx, const DesktopAction& a);

 private:
  fleet::SessionPtr session_;
};

DesktopClient NewDesktopClient(fleet::SessionPtr session);

}  // namespace murvo::desktop
