#!/usr/bin/env bash
# GET /health of murvo-server against nginx serving a static file, side by
# side in one run on this machine, with wrk on the loopback address.
#   scripts/bench/health.sh [connections=64] [seconds=10] [threads=4]
# Prints both figures (requests per second) and their ratio.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
conns="${1:-64}"; secs="${2:-10}"; threads="${3:-4}"
server="${MURVO_SERVER_BIN:-$root/build/cmd/server/murvo-server}"
for t in wrk nginx; do command -v "$t" >/dev/null || { echo "missing $t (scripts/deps/frame.txt)" >&2; exit 1; }; done
[ -x "$server" ] || { echo "build murvo-server first" >&2; exit 1; }

work="$(mktemp -d /tmp/murvo-bench.XXXXXX)"
pids=()
stop() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap stop EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# nginx: a static two-byte file, the same size as the server's "OK".
ngport="$(free_port)"
mkdir -p "$work/www" "$work/ng"
printf 'OK' > "$work/www/health"
cat > "$work/ng/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/ng/nginx.pid;
error_log $work/ng/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$ngport;
    root $work/www;
    location / { default_type text/plain; }
  }
}
CONF
nginx -c "$work/ng/nginx.conf" -p "$work/ng" >/dev/null 2>&1 &
pids+=($!)

# murvo-server in local mode with its own data folder.
MURVO_DATA_DIR="$work/data" "$server" > "$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/data/port" ] && break; sleep 0.1; done
mport="$(cat "$work/data/port")"
for _ in $(seq 1 50); do curl -fs "http://127.0.0.1:$ngport/health" >/dev/null && break; sleep 0.1; done

rps() { wrk -t"$threads" -c"$conns" -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
wrk -t"$threads" -c"$conns" -d2s "http://127.0.0.1:$mport/health" >/dev/null  # warm-up
wrk -t"$threads" -c"$conns" -d2s "http://127.0.0.1:$ngport/health" >/dev/null
m="$(rps "http://127.0.0.1:$mport/health")"
n="$(rps "http://127.0.0.1:$ngport/health")"
echo "connections=$conns threads=$threads seconds=$secs cores=$(nproc)"
echo "murvo-server GET /health: $m req/s"
echo "nginx static file:        $n req/s"
awk -v m="$m" -v n="$n" 'BEGIN { printf "ratio murvo/nginx:        %.2f\n", m / n }'
