#!/usr/bin/env bash
# Builds the drive-app images (node, python, go) when they are missing: the
# test run's first test, before the tests that run apps in them. On small
# machines scripts/test leaves these images to it, so that they are built
# while the tests wait on containers and browsers rather than beside the
# compile; elsewhere it finds them built already.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
command -v podman >/dev/null || exit 0
[ "${MURVO_IMAGES:-}" = "skip" ] && exit 0
# At the lowest priority: it is to take the processor time the tests leave.
exec nice -n 19 "$here/build.sh" node python go
