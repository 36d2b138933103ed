# Sourced by scripts/test after the build: the freshly built step runner goes
# into the computer images (a no-op when they already carry this binary).
if command -v podman >/dev/null && [ -x "$build/runner/murvo-runner" ] && [ "${MURVO_IMAGES:-}" != "skip" ]; then
  bash "$root/images/install-runner.sh" "$build/runner/murvo-runner"
fi
