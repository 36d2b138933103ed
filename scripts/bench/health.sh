#!/usr/bin/env bash
# GET /health of murvo-server against nginx serving a static file, side by
# side in one run on this machine, with wrk on the loopback address.
#   scripts/bench/health.sh [connections="64 256 1024"] [seconds=10] [threads=4]
# For each number of connections: requests per second and p99 latency of
# both, and their ratios. MURVO_SERVER_BEFORE=path adds a second server binary
# (an earlier build) to the same run. The servers run in local mode (hold
# /tmp/murvo-podman.lock: a local server clears unknown computer containers at
# start); MURVO_BENCH_MODE=api runs them in api mode instead, without a
# database or computers: the same frame and /health, and no podman at all.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
conns="${1:-64 256 1024}"; secs="${2:-10}"; threads="${3:-4}"
server="${MURVO_SERVER_BIN:-$root/build/cmd/server/murvo-server}"
before="${MURVO_SERVER_BEFORE:-}"
for t in wrk nginx; do command -v "$t" >/dev/null || { echo "missing $t (scripts/deps/frame.txt)" >&2; exit 1; }; done
[ -x "$server" ] || { echo "build murvo-server first" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d /tmp/murvo-bench.XXXXXX)"
pids=()
# Servers are started inside $(...), a subshell, so their pids go to a file.
stop() {
  for p in "${pids[@]}" $(cat "$work/server.pids" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap stop EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# nginx: a static two-byte file, the same size as the server's "OK".
ngport="$(free_port)"
mkdir -p "$work/www" "$work/ng"
printf 'OK' > "$work/www/health"
cat > "$work/ng/nginx.conf" <<CONF
worker_processes auto;
worker_rlimit_nofile 16384;
daemon off;
pid $work/ng/nginx.pid;
error_log $work/ng/error.log;
events { worker_connections 8192; }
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

# A murvo-server with its own data folder; prints its port.
start_server() {
  local bin="$1" dir="$2"
  if [ "${MURVO_BENCH_MODE:-local}" = api ]; then
    local p; p="$(free_port)"
    mkdir -p "$dir"
    MURVO_SERVER_MODE=api PORT="$p" MURVO_DATA_DIR="$dir" "$bin" > "$dir.log" 2>&1 &
    echo $! >> "$work/server.pids"
    for _ in $(seq 1 100); do curl -fs "http://127.0.0.1:$p/health" >/dev/null && break; sleep 0.1; done
    echo "$p"
    return
  fi
  MURVO_DATA_DIR="$dir" "$bin" > "$dir.log" 2>&1 &
  echo $! >> "$work/server.pids"
  for _ in $(seq 1 100); do [ -s "$dir/port" ] && break; sleep 0.1; done
  cat "$dir/port"
}
mport="$(start_server "$server" "$work/data")"
bport=""
[ -n "$before" ] && bport="$(start_server "$before" "$work/before")"
for _ in $(seq 1 50); do curl -fs "http://127.0.0.1:$ngport/health" >/dev/null && break; sleep 0.1; done

# "req/s p99_ms" of one wrk run.
measure() {
  wrk -t"$threads" -c"$1" -d"${secs}s" --latency "$2" | awk '
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) }
                  else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 }; p99 = v }
    END { printf "%s %.2f\n", rps, p99 }'
}

echo "threads=$threads seconds=$secs cores=$(nproc) mode=${MURVO_BENCH_MODE:-local} $(uptime | sed 's/.*load/load/')"
printf '%-6s %-28s %-28s %-28s %s\n' conns "murvo-server req/s p99" "nginx req/s p99" "${before:+before req/s p99}" "ratio rps / p99"
for c in $conns; do
  wrk -t"$threads" -c"$c" -d2s "http://127.0.0.1:$mport/health" >/dev/null  # warm-up
  wrk -t"$threads" -c"$c" -d2s "http://127.0.0.1:$ngport/health" >/dev/null
  read -r m mp <<<"$(measure "$c" "http://127.0.0.1:$mport/health")"
  read -r n np <<<"$(measure "$c" "http://127.0.0.1:$ngport/health")"
  b="" bp=""
  if [ -n "$bport" ]; then
    wrk -t"$threads" -c"$c" -d2s "http://127.0.0.1:$bport/health" >/dev/null
    read -r b bp <<<"$(measure "$c" "http://127.0.0.1:$bport/health")"
  fi
  ratio="$(awk -v m="$m" -v n="$n" -v mp="$mp" -v np="$np" 'BEGIN { printf "%.2f / %.2f", m / n, (np > 0 ? mp / np : 0) }')"
  printf '%-6s %-28s %-28s %-28s %s\n' "$c" "$m ${mp}ms" "$n ${np}ms" "${b:+$b ${bp}ms}" "$ratio"
done
