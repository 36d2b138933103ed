#!/usr/bin/env bash
# The channel cases on SQLite with a murvo-server built with AddressSanitizer
# (scripts/check/asan-server.py): one of them stops the server with SIGTERM
# while a channel round waits on a slow model and expects exit status 0 and
# no sanitizer report. Every test run already stops a sanitized server with
# work in flight on each long-lived path (ctest: server_asan_shutdown); this
# runs the channel cases beside it, by hand:
#   scripts/check/asan-shutdown.sh
# MURVO_JOBS sets the compile jobs.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
"$root/scripts/build"
bin="$("$root/scripts/check/asan-server.py" | tail -n 1)"
# Leaks at exit are not the question here (and the process-wide singletons
# would report them); a use after free or any other report ends the process
# with a non-zero status and its report in the server's log.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1"
export MURVO_E2E_SERVER_BIN="$bin"
MURVO_TEST_JOBS=1 exec flock /tmp/murvo-podman.lock "$root/scripts/test" -R '^channels_cards_e2e_local$'
