/*
 * Takes a screenshot in three commands on the session: scrot writes a uniquely named file, the
 * file is copied into memory, and rm deletes it. A failure reports whether the capture or the copy
 * stopped it.
 */
#include "internal/desktop/screen.hpp"

#include <fmt/format.h>

#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/io.hpp"
#include "pkg/base/random.hpp"

namespace murvo::desktop {

std::string CaptureFileName() { return fmt::format("/tmp/murvo-screen-{}.png", base::RandomHex(8)); }

std::expected<std::string, CaptureFailure> CaptureScreen(const base::Context& ctx, fleet::Session& sess) {
  const std::string file = CaptureFileName();
  // With --overwrite scrot writes to exactly this name, which the copy and the removal below
  // depend on.
  auto shot = sess.Exec(ctx, {"scrot", "--overwrite", file});
  if (!shot.ok()) {
    (void)sess.Exec(base::WithoutCancel(ctx), {"rm", "-f", file});
    return std::unexpected(CaptureFailure{
        CaptureFailure::Stage::Capture,
        base::Wrapf(shot.Err.error(), "scrot: {} — {}", shot.Err.error().What(), shot.Output)});
  }
  base::StringWriter png;
  auto copied = sess.CopyOut(ctx, file, png);
  // The file is removed even when the step's context has ended, so captures
  // never pile up in the computer.
  (void)sess.Exec(base::WithoutCancel(ctx), {"rm", "-f", file});
  // Looked at only after the removal, so a failed copy leaves no file behind either.
  if (!copied) return std::unexpected(CaptureFailure{CaptureFailure::Stage::Copy, copied.error()});
  return png.str();
}

}  // namespace murvo::desktop
