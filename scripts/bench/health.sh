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
# MURVO_BENCH_SIGNED_IN=1 adds a signed-in GET /api/v1/me of each server (the
# auth stand-in's keys, one minted token; nginx has no such route).
# MURVO_BENCH_ROUNDS=n measures each connection count n times, the servers
# in turn within each round, and adds a line per count over the rounds: the
# ratios' range, and in how many rounds murvo-server's p99 stayed within
# twice nginx's.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
conns="${1:-64 256 1024}"; secs="${2:-10}"; threads="${3:-4}"
server="${MURVO_SERVER_BIN:-$root/build/cmd/server/murvo-server}"
before="${MURVO_SERVER_BEFORE:-}"
for t in wrk nginx; do command -v "$t" >/dev/null || { echo "missing $t (scripts/deps/frame.txt)" >&2; exit 1; }; done
[ -x "$server" ] || { echo "build murvo-server first" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d /tmp/murvo-bench.XXXXXX)"
# mktemp makes the folder 0700; nginx's workers may run as another user (when
# nginx starts as root), and a folder they cannot read makes every answer 403.
chmod 0755 "$work"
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
chmod 0755 "$work/www"; chmod 0644 "$work/www/health"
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
# The signed-in column: the auth stand-in on loopback and one token of it.
token=""
if [ "${MURVO_BENCH_SIGNED_IN:-}" = 1 ]; then
  aport="$(free_port)"
  node "$root/standins/auth-service.mjs" --port "$aport" > "$work/auth.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do curl -fs "http://127.0.0.1:$aport/.well-known/jwks.json" >/dev/null && break; sleep 0.1; done
  token="$(curl -fs -X POST -H 'Content-Type: application/json' -d '{"sub":"bench","org_id":"org-bench","ttl_seconds":3600}' \
    "http://127.0.0.1:$aport/_sessions/default/mint" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')"
  export AUTH_JWKS_URL="http://127.0.0.1:$aport/.well-known/jwks.json" AUTH_ISSUER="http://auth.standin.test"
fi
mport="$(start_server "$server" "$work/data")"
bport=""
[ -n "$before" ] && bport="$(start_server "$before" "$work/before")"
for _ in $(seq 1 50); do curl -fs "http://127.0.0.1:$ngport/health" >/dev/null && break; sleep 0.1; done
# Timing an error page says nothing: both must answer 200 with bodies of the
# same length before any run.
# "status bytes" of one GET.
probe() { curl -s -o /dev/null -w '%{http_code} %{size_download}' "$@"; }
read -r mcode mbytes <<<"$(probe "http://127.0.0.1:$mport/health")"
read -r ncode nbytes <<<"$(probe "http://127.0.0.1:$ngport/health")"
echo "bodies: murvo-server /health $mcode ${mbytes} bytes, nginx /health $ncode ${nbytes} bytes"
if [ "$mcode" != 200 ] || [ "$ncode" != 200 ] || [ "$mbytes" != "$nbytes" ]; then
  echo "both must answer 200 with the same body length; see $work/ng/error.log" >&2
  cat "$work/ng/error.log" >&2 2>/dev/null || true
  exit 1
fi
if [ -n "$token" ]; then
  for p in $mport $bport; do
    curl -fs -H "Authorization: Bearer $token" "http://127.0.0.1:$p/api/v1/me" >/dev/null ||
      { echo "the signed-in GET /api/v1/me fails on port $p" >&2; exit 1; }
  done
fi

# "req/s p99_ms" of one wrk run.
measure() {
  local c="$1" url="$2"; shift 2
  wrk -t"$threads" -c"$c" -d"${secs}s" --latency "$@" "$url" | awk '
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) }
                  else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 }; p99 = v }
    END { printf "%s %.2f\n", rps, p99 }'
}

rounds="${MURVO_BENCH_ROUNDS:-1}"
echo "threads=$threads seconds=$secs rounds=$rounds cores=$(nproc) mode=${MURVO_BENCH_MODE:-local} $(uptime | sed 's/.*load/load/')"
printf '%-6s %-28s %-28s %-28s %s\n' conns "murvo-server req/s p99" "nginx req/s p99" "${before:+before req/s p99}" "ratio rps / p99"
for c in $conns; do
  wrk -t"$threads" -c"$c" -d2s "http://127.0.0.1:$mport/health" >/dev/null  # warm-up
  wrk -t"$threads" -c"$c" -d2s "http://127.0.0.1:$ngport/health" >/dev/null
  ratios=()
  meratios=()
  for round in $(seq 1 "$rounds"); do
  read -r m mp <<<"$(measure "$c" "http://127.0.0.1:$mport/health")"
  read -r n np <<<"$(measure "$c" "http://127.0.0.1:$ngport/health")"
  b="" bp=""
  if [ -n "$bport" ]; then
    wrk -t"$threads" -c"$c" -d2s "http://127.0.0.1:$bport/health" >/dev/null
    read -r b bp <<<"$(measure "$c" "http://127.0.0.1:$bport/health")"
  fi
  ratio="$(awk -v m="$m" -v n="$n" -v mp="$mp" -v np="$np" 'BEGIN { printf "%.2f / %.2f", m / n, (np > 0 ? mp / np : 0) }')"
  ratios+=("${ratio// /}")
  label="$c"; [ "$rounds" -gt 1 ] && label="$c#$round"
  printf '%-6s %-28s %-28s %-28s %s\n' "$label" "$m ${mp}ms" "$n ${np}ms" "${b:+$b ${bp}ms}" "$ratio"
  if [ -n "$token" ]; then
    read -r sm smp <<<"$(measure "$c" "http://127.0.0.1:$mport/api/v1/me" -H "Authorization: Bearer $token")"
    sb="" sbp=""
    if [ -n "$bport" ]; then
      read -r sb sbp <<<"$(measure "$c" "http://127.0.0.1:$bport/api/v1/me" -H "Authorization: Bearer $token")"
    fi
    printf '%-6s %-28s %-28s %-28s %s\n' "$c /me" "$sm ${smp}ms" "-" "${sb:+$sb ${sbp}ms}" \
      "$(awk -v s="$sm" -v m="$m" -v sp="$smp" -v np="$np" \
         'BEGIN { printf "/me vs /health %.2f, /me p99 / nginx p99 %.2f", s / m, (np > 0 ? sp / np : 0) }')"
    meratios+=("$(awk -v s="$sm" -v m="$m" -v sp="$smp" -v np="$np" 'BEGIN { printf "%.2f/%.2f", s / m, (np > 0 ? sp / np : 0) }')")
  fi
  done
  if [ "$rounds" -gt 1 ]; then
    printf '%s\n' "${ratios[@]}" | awk -F/ -v c="$c" '
      { r = $1 + 0; p = $2 + 0; n++; if (n == 1 || r < rmin) rmin = r; if (r > rmax) rmax = r
        if (n == 1 || p < pmin) pmin = p; if (p > pmax) pmax = p; if (p <= 2) within++ }
      END { printf "%-6s over %d rounds: rps ratio %.2f-%.2f, p99 ratio %.2f-%.2f, p99 within 2x nginx in %d of %d\n",
                   c, n, rmin, rmax, pmin, pmax, within, n }'
    if [ "${#meratios[@]}" -gt 0 ]; then
      printf '%s\n' "${meratios[@]}" | awk -F/ -v c="$c" '
        { r = $1 + 0; p = $2 + 0; n++; if (n == 1 || r < rmin) rmin = r; if (r > rmax) rmax = r; if (p <= 2) within++ }
        END { printf "%-6s /me over %d rounds: rps vs /health %.2f-%.2f, p99 within 2x nginx /health in %d of %d\n",
                     c, n, rmin, rmax, within, n }'
    fi
  fi
done
