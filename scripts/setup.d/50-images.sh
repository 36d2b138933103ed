#!/usr/bin/env bash
# Builds the computer images (murvo-base, murvo-desktop) and the drive-app
# images (node, python, go) when they are missing,
# then checks that a container of the base image starts.
set -euo pipefail
root="$1"
command -v podman >/dev/null || exit 0
[ "${MURVO_IMAGES:-}" = "skip" ] && exit 0
# scripts/test builds them itself, beside the code.
[ -n "${MURVO_IMAGES_LATER:-}" ] && exit 0
"$root/images/build.sh"
if ! out="$(podman run --rm --network none murvo-base:latest true 2>&1)"; then
  echo "images: a container of murvo-base:latest does not start: $out" >&2
  exit 1
fi
