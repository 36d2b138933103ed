#!/usr/bin/env bash
# Node packages of the loopback stand-ins; installed once, again when package.json changes.
set -euo pipefail
root="$1"
dir="$root/standins"
[ -f "$dir/package.json" ] || exit 0
stamp="$dir/node_modules/.murvo-stamp"
sum="$(sha256sum "$dir/package.json" | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
  (cd "$dir" && npm install --no-audit --no-fund --loglevel=error)
  echo "$sum" > "$stamp"
fi
