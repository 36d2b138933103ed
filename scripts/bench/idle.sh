#!/usr/bin/env bash
# 10000 idle keep-alive connections and 5000 websocket subscribers held on a
# real murvo-server (local mode, signed in through the auth stand-in) while
# GET /health is measured; the server's RSS and threads are printed.
#   scripts/bench/idle.sh [idle=10000] [websockets=5000]
# Local mode needs /tmp/murvo-podman.lock held (a local server clears unknown
# computer containers at start); MURVO_BENCH_MODE=api runs the server in api
# mode, without a database or computers (same frame, sign-in and event route).
# MURVO_BENCH_NGINX=1 then holds as many idle keep-alive connections (idle +
# websockets) on nginx serving a static file and measures its fresh
# connections the same way, and prints the two p50s side by side.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
nidle="${1:-10000}"; nws="${2:-5000}"
server="${MURVO_SERVER_BIN:-$root/build/cmd/server/murvo-server}"
[ -x "$server" ] || { echo "build murvo-server first" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"
work="$(mktemp -d /tmp/murvo-bench.XXXXXX)"
pids=()
stop() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap stop EXIT

node "$root/standins/auth-service.mjs" --port 0 > "$work/auth.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q '^http://' "$work/auth.log" 2>/dev/null && break; sleep 0.1; done
auth="$(grep -m1 '^http://' "$work/auth.log")"
session="$(curl -fs -X POST -H 'Content-Type: application/json' -d '{}' "$auth/_sessions")"
sid="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["id"])' "$session")"
base="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["base_url"])' "$session")"
# One person holds 64 event streams at most: a token for every 64 of them.
token=""
for i in $(seq 0 $(( (nws + 63) / 64 ))); do
  t="$(curl -fs -X POST -H 'Content-Type: application/json' -d "{\"sub\":\"bench-$i\",\"org_id\":\"org-bench\"}" \
    "$auth/_sessions/$sid/mint" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')"
  token="${token:+$token,}$t"
done

if [ "${MURVO_BENCH_MODE:-local}" = api ]; then
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  mkdir -p "$work/data"
  MURVO_SERVER_MODE=api PORT="$port" MURVO_DATA_DIR="$work/data" AUTH_JWKS_URL="$base/.well-known/jwks.json" \
    "$server" > "$work/server.log" 2>&1 &
  spid=$!
  pids+=($spid)
  for _ in $(seq 1 100); do curl -fs "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
else
  MURVO_DATA_DIR="$work/data" AUTH_JWKS_URL="$base/.well-known/jwks.json" "$server" > "$work/server.log" 2>&1 &
  spid=$!
  pids+=($spid)
  for _ in $(seq 1 100); do [ -s "$work/data/port" ] && break; sleep 0.1; done
  port="$(cat "$work/data/port")"
fi
echo "mode=${MURVO_BENCH_MODE:-local} cores=$(nproc) $(uptime | sed 's/.*load/load/')"
python3 "$root/scripts/bench/idle.py" --port "$port" --pid "$spid" --token "$token" --idle "$nidle" --ws "$nws" \
  | tee "$work/murvo.out"
[ "${MURVO_BENCH_NGINX:-}" = 1 ] || exit 0
command -v nginx >/dev/null || { echo "missing nginx (scripts/deps/frame.txt)" >&2; exit 1; }
ngport="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$work/www" "$work/ng"
chmod 0755 "$work" "$work/www"
printf 'OK' > "$work/www/health"
chmod 0644 "$work/www/health"
cat > "$work/ng/nginx.conf" <<CONF
worker_processes auto;
worker_rlimit_nofile 65536;
daemon off;
pid $work/ng/nginx.pid;
error_log $work/ng/error.log;
events { worker_connections 32768; }
http {
  access_log off;
  keepalive_timeout 300s;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$ngport;
    root $work/www;
    location / { default_type text/plain; }
  }
}
CONF
nginx -c "$work/ng/nginx.conf" -p "$work/ng" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do curl -fs "http://127.0.0.1:$ngport/health" >/dev/null && break; sleep 0.1; done
echo "nginx, $((nidle + nws)) idle keep-alive connections held: $(uptime | sed 's/.*load/load/')"
python3 "$root/scripts/bench/idle.py" --port "$ngport" --pid 0 --token - --idle "$((nidle + nws))" --ws 0 --fresh-only \
  | tee "$work/nginx.out"
m="$(grep -o 'fresh connection.*p50 [0-9.]*' "$work/murvo.out" | grep -o '[0-9.]*$')"
n="$(grep -o 'fresh connection.*p50 [0-9.]*' "$work/nginx.out" | grep -o '[0-9.]*$')"
awk -v m="$m" -v n="$n" 'BEGIN { printf "fresh connection p50: murvo-server %.2f ms, nginx %.2f ms, ratio %.2f\n", m, n, m / n }'
