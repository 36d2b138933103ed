#!/usr/bin/env bash
# Builds murvo-server with AddressSanitizer on the code its shutdown runs
# through, cheaply enough for every test run on two cores: only the modules
# named below are compiled again, with -fsanitize=address, in their own build
# folder (build-asan/, ccache shared); the server is then linked the way the
# plain build links it, from those archives and the plain build's archives of
# every other module. The sanitizer's allocator takes every allocation and
# every free of the process, so memory freed anywhere is caught when code of
# these modules touches it again.
#
#   scripts/check/asan-server.sh [PLAIN_BUILD [ASAN_BUILD]]
#
# Prints the path of the sanitized binary as its last line. The plain build
# must be built already (scripts/build). MURVO_JOBS sets the compile jobs.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
plain="$(cd "${1:-${MURVO_BUILD_DIR:-$root/build}}" && pwd)"
asan="${2:-${MURVO_ASAN_BUILD_DIR:-$root/build-asan}}"
jobs="${MURVO_JOBS:-$(nproc)}"

# The modules whose code the shutdown runs: the server's start-up and
# shutdown order, contexts and task groups, the HTTP server and its
# websockets, the event hub and the activity writer that drains it, the
# handlers (channel rounds, the desktop viewers' relays and slots, the event
# stream), the run engine's loops, child processes and the podman sessions
# behind a viewer's stream. Folders, as below the source root.
modules=(
  cmd/server pkg/base pkg/web pkg/logger pkg/proc internal/events internal/activity internal/handlers
  internal/dispatch internal/desktop internal/fleet/podman
)

[ -f "$plain/build.ninja" ] || { echo "asan-server: no plain build in $plain (run scripts/build)" >&2; exit 1; }
if [ ! -f "$asan/build.ninja" ]; then
  # Batched units: on few cores they take about a third less processor time.
  # A static library here waits for no other library to be archived, so the
  # archives named below are built without the modules they use.
  # The sanitizer makes GCC warn of bounds in library headers, which are not
  # this build's question.
  cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURVO_UNITY_BUILD=ON -DCMAKE_OPTIMIZE_DEPENDENCIES=ON \
    -DCMAKE_CXX_FLAGS="-fsanitize=address -fno-omit-frame-pointer -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-maybe-uninitialized" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address" >/dev/null
fi

# The sanitized build's own link of the server, with the plain build's
# archive of every module that is not compiled here.
link="$(ninja -C "$asan" -t commands murvo-server | tail -n 1)"
sanitized=" "
for m in "${modules[@]}"; do
  sanitized+="$m/lib$(echo "murvo_${m#pkg/}" | sed -e 's,^murvo_internal/,murvo_,' -e 's,[/-],_,g').a "
done
objects=()
plain_link=""
set -f
for word in $link; do
  case "$word" in
    *murvo-server.dir/*.o) objects+=("$word") ;;
  esac
  case "$word" in
    *.a)
      case "$word" in /*) ;; *)
        if [[ "$sanitized" != *" $word "* ]]; then
          [ -f "$plain/$word" ] || { echo "asan-server: the plain build has no $word" >&2; exit 1; }
          word="$plain/$word"
        fi ;;
      esac ;;
  esac
  plain_link+="$word "
done
set +f
for f in $sanitized; do
  [[ " $link " == *" $f "* ]] || { echo "asan-server: the server's link names no $f:" >&2; echo "$link" >&2; exit 1; }
done
# Ninja builds these files alone: a static library's objects wait for no
# other library, so nothing of the other modules is compiled here.
# shellcheck disable=SC2086
ninja -C "$asan" -j "$jobs" $sanitized "${objects[@]}" >&2
(cd "$asan" && bash -c "$plain_link") >&2
out="cmd/server/murvo-server"
# The server looks for its loadable modules (the PDF reader, the PostgreSQL
# driver) beside itself first: the plain ones serve.
for mod in "$plain"/cmd/server/murvo-pdf.so "$plain"/cmd/server/murvo-pg.so; do
  [ -e "$mod" ] && ln -sfn "$mod" "$asan/cmd/server/$(basename "$mod")"
done
echo "$asan/$out"
