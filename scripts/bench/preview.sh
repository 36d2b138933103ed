#!/usr/bin/env bash
# The drive preview server (fenwy-preview) against nginx serving the same
# folder and `python3 -m http.server`, side by side in one run, with wrk on
# the loopback address over one site of 2000 small files (each connection
# walks through all of them).
#   scripts/bench/preview.sh [connections=16] [seconds=10] [threads=2]
# PREVIEW_ROUNDS=n measures n rounds, the servers in turn within each round
# (the order turned by one each round); FENWY_PREVIEW_BEFORE=path adds an
# earlier build of fenwy-preview to the same rounds. Prints each server's
# requests per second per round with the load average, and the ratios to
# nginx and to python's server.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
conns="${1:-16}"; secs="${2:-10}"; threads="${3:-2}"
rounds="${PREVIEW_ROUNDS:-1}"
preview="${FENWY_PREVIEW_BIN:-$root/build/desktop/fenwy-preview}"
before="${FENWY_PREVIEW_BEFORE:-}"
for t in wrk python3 nginx; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done
[ -x "$preview" ] || { echo "build fenwy-preview first" >&2; exit 1; }
[ -z "$before" ] || [ -x "$before" ] || { echo "no such binary: $before" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/preview-bench.XXXXXX")"
# mktemp makes the folder 0700; nginx's workers may run as another user.
chmod 0755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/site/pages"
echo "<h1>site</h1>" > "$work/site/index.html"
for i in $(seq 1 1999); do printf '<p>page %d</p>\n%0512d\n' "$i" 0 > "$work/site/pages/p$i.html"; done
chmod -R a+rX "$work/site"
cat > "$work/walk.lua" <<'LUA'
local n = 0
request = function()
  n = n % 1999 + 1
  return wrk.format("GET", "/pages/p" .. n .. ".html")
end
LUA

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; echo "nothing listens on $1" >&2; return 1; }

# The preview servers' standard input is their lifeline: a pipe kept open for the run.
mkfifo "$work/life"
exec 9<>"$work/life"
names=(); ports=()
add() { names+=("$1"); ports+=("$2"); }
p="$(free_port)"; "$preview" "$p" "$work/site" <&9 & pids+=($!); add "fenwy-preview" "$p"
if [ -n "$before" ]; then p="$(free_port)"; "$before" "$p" "$work/site" <&9 & pids+=($!); add "before" "$p"; fi

# nginx as Debian ships it for static files (sendfile, tcp_nopush, a worker
# per core), without an access log: the preview server keeps none either.
ng="$(free_port)"
mkdir -p "$work/ng"
cat > "$work/ng/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/ng/nginx.pid;
error_log $work/ng/error.log;
events { worker_connections 1024; }
http {
  sendfile on;
  tcp_nopush on;
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  server {
    listen 127.0.0.1:$ng;
    root $work/site;
  }
}
CONF
nginx -c "$work/ng/nginx.conf" -p "$work/ng" >/dev/null 2>&1 & pids+=($!); add "nginx" "$ng"
p="$(free_port)"
python3 -m http.server "$p" --bind 127.0.0.1 --directory "$work/site" >/dev/null 2>&1 & pids+=($!); add "python3" "$p"
for p in "${ports[@]}"; do wait_port "$p"; done
# Every server must answer a page alike before it is timed.
for i in "${!ports[@]}"; do
  code="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${ports[$i]}/pages/p7.html")"
  [ "$code" = 200 ] || { echo "${names[$i]} answers $code for /pages/p7.html" >&2; exit 1; }
done

rate() { wrk -t"$threads" -c"$conns" -d"${secs}s" -s "$work/walk.lua" "http://127.0.0.1:$1/" | awk '/Requests\/sec/ {print $2}'; }
n=${#names[@]}
declare -A got
for r in $(seq 1 "$rounds"); do
  line="round $r (load $(cut -d' ' -f1 /proc/loadavg)"
  for k in $(seq 0 $((n - 1))); do
    i=$(( (k + r - 1) % n ))
    got[$r,$i]="$(rate "${ports[$i]}")"
  done
  line+=" -> $(cut -d' ' -f1 /proc/loadavg)):"
  for i in $(seq 0 $((n - 1))); do line+=" ${names[$i]} ${got[$r,$i]}"; done
  nx=$(( n - 2 )); py=$(( n - 1 ))
  for i in $(seq 0 $((nx - 1))); do
    line+="; ${names[$i]}/nginx $(python3 -c "print('%.2f' % (${got[$r,$i]} / ${got[$r,$nx]}))")"
    line+=" /python $(python3 -c "print('%.1f' % (${got[$r,$i]} / ${got[$r,$py]}))")"
  done
  echo "$line"
done
