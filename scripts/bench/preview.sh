#!/usr/bin/env bash
# The drive preview server (fenwy-preview) against `python3 -m http.server`,
# side by side in one run, with wrk on the loopback address over one site of
# 2000 small files (each connection walks through all of them).
#   scripts/bench/preview.sh [connections=16] [seconds=10] [threads=2]
# Prints the requests per second of both and their ratio.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
conns="${1:-16}"; secs="${2:-10}"; threads="${3:-2}"
preview="${FENWY_PREVIEW_BIN:-$root/build/desktop/fenwy-preview}"
for t in wrk python3; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done
[ -x "$preview" ] || { echo "build fenwy-preview first" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/preview-bench.XXXXXX")"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/site/pages"
echo "<h1>site</h1>" > "$work/site/index.html"
for i in $(seq 1 1999); do printf '<p>page %d</p>\n%0512d\n' "$i" 0 > "$work/site/pages/p$i.html"; done
cat > "$work/walk.lua" <<'LUA'
local n = 0
request = function()
  n = n % 1999 + 1
  return wrk.format("GET", "/pages/p" .. n .. ".html")
end
LUA

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

p1="$(free_port)"
# Its standard input is its lifeline: a pipe kept open for the run.
mkfifo "$work/life"
exec 9<>"$work/life"
"$preview" "$p1" "$work/site" <&9 & pids+=($!)
p2="$(free_port)"
python3 -m http.server "$p2" --bind 127.0.0.1 --directory "$work/site" >/dev/null 2>&1 & pids+=($!)
wait_port "$p1"; wait_port "$p2"

rate() { wrk -t"$threads" -c"$conns" -d"${secs}s" -s "$work/walk.lua" "http://127.0.0.1:$1/" | awk '/Requests\/sec/ {print $2}'; }
r1="$(rate "$p1")"
r2="$(rate "$p2")"
echo "fenwy-preview      ${r1} requests/s"
echo "python3 http.server ${r2} requests/s"
python3 -c "print('ratio %.1fx' % ($r1 / $r2))"
