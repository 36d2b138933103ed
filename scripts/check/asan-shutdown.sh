#!/usr/bin/env bash
# Shutdown under AddressSanitizer: builds murvo-server alone with
# -fsanitize=address in build-asan/ (batched, so a first build stays within
# reach of a small machine; the sanitizer makes GCC warn of bounds in library
# headers, which are not this build's question), then runs the channel cases
# on SQLite with that binary. One of them stops the server with SIGTERM while
# a channel round waits on a slow model; it expects exit status 0 and no
# sanitizer report.
# Too slow for CI on two cores; run by hand:
#   scripts/check/asan-shutdown.sh
# MURVO_JOBS sets the compile jobs (3 by default).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
asan="${MURVO_ASAN_BUILD_DIR:-$root/build-asan}"
jobs="${MURVO_JOBS:-3}"
"$root/scripts/build-ui.sh"
if [ ! -f "$asan/build.ninja" ]; then
  cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURVO_UNITY_BUILD=ON \
    -DCMAKE_CXX_FLAGS="-fsanitize=address -fno-omit-frame-pointer -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-maybe-uninitialized" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address"
fi
cmake --build "$asan" -j "$jobs" --target murvo-server
bin="$(find "$asan" -type f -name murvo-server -perm -u+x | head -n 1)"
[ -n "$bin" ] || { echo "asan-shutdown: no murvo-server in $asan" >&2; exit 1; }
# Leaks at exit are not the question here (and the process-wide singletons
# would report them); a use after free or any other report ends the process
# with a non-zero status and its report in the server's log.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1"
export MURVO_E2E_SERVER_BIN="$bin"
MURVO_TEST_JOBS=1 exec flock /tmp/murvo-podman.lock "$root/scripts/test" -R '^channels_cards_e2e_local$'
