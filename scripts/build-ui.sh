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
stamp="$dir/dist/.murvo-stamp"
# The service addresses are compiled in, so they are part of what the build is made from.
want="$(cd "$dir" && { find src public index.html playground.html vite.config.ts tsconfig.json package-lock.json -type f -print0 | sort -z | xargs -0 sha256sum; env | grep -E '^(QUIBRA_AUTH_API_URL|QUENDEL_BASE_URL|NOTIFICATIONS_BASE_URL)=' | sort; } | sha256sum | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f "$dir/dist/index.html" ]; then
  exit 0
fi
echo "build: web interface"
# Others compile on this machine too: keep the bundler's own threads few.
(cd "$dir" && GOMAXPROCS=1 UV_THREADPOOL_SIZE=2 npm run build --silent)
echo "$want" > "$stamp"
