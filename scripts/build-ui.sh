#!/usr/bin/env bash
# Builds the web interface into desktop/ui/dist (what fenwy carries), unless
# nothing it is made from changed since the last build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/desktop/ui"
[ -f "$dir/package.json" ] || exit 0
[ "${MURVO_UI_BUILD:-}" = "skip" ] && exit 0
if [ ! -d "$dir/node_modules" ]; then
  echo "build: desktop/ui has no node_modules; run scripts/setup first" >&2
  exit 1
fi
# The service addresses are the ones fenwy's build pins: taken from the
# environment, else from the FENWY_* variables of a configured build.
cache="${MURVO_BUILD_DIR:-$root/build}/CMakeCache.txt"
for v in FENWY_AUTH_API_URL FENWY_KEY_SERVICE_URL FENWY_NOTIFICATIONS_URL FENWY_BASE_IMAGE_REMOTE FENWY_VOICE_URL FENWY_CHAT_URL FENWY_PUSH_PUBLIC_KEY; do
  if [ -z "${!v:-}" ] && [ -f "$cache" ]; then
    val="$(sed -n "s/^$v:[A-Z]*=//p" "$cache" | head -n1)"
    if [ -n "$val" ]; then export "$v=$val"; fi
  fi
done
# The stamp stays outside dist: everything in dist is built into fenwy.
stamp="$dir/node_modules/.murvo-build-stamp"
# The addresses are compiled in, so they are part of what the build is made from.
want="$(cd "$dir" && { find src public index.html playground.html vite.config.ts tsconfig.json package-lock.json -type f -print0 | sort -z | xargs -0 sha256sum; env | grep -E '^FENWY_((AUTH_API|KEY_SERVICE|NOTIFICATIONS|VOICE|CHAT)_URL|BASE_IMAGE_REMOTE|PUSH_PUBLIC_KEY)=' | sort || true; } | sha256sum | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f "$dir/dist/index.html" ]; then
  exit 0
fi
echo "build: web interface"
# What "npm run build" does, with the type check beside the bundling instead
# of before it: each keeps about one processor busy. Others compile on this
# machine too: keep the bundler's own threads few.
(cd "$dir" && exec node_modules/.bin/tsc --noEmit -p tsconfig.json) &
tsc_pid=$!
bundled=0
(cd "$dir" && GOMAXPROCS=1 UV_THREADPOOL_SIZE=2 exec node_modules/.bin/vite build) && bundled=1
checked=0
wait "$tsc_pid" && checked=1
[ "$checked" = 1 ] || { echo "build: the web interface does not type-check" >&2; exit 1; }
[ "$bundled" = 1 ] || { echo "build: the web interface did not bundle" >&2; exit 1; }
echo "$want" > "$stamp"
