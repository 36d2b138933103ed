#!/usr/bin/env bash
# Node packages of the web interface, exactly as its lock file pins them;
# installed again when the lock file changes.
set -euo pipefail
root="$1"
dir="$root/desktop/ui"
[ -f "$dir/package-lock.json" ] || exit 0
stamp="$dir/node_modules/.murvo-stamp"
sum="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$sum" > "$stamp"
fi
