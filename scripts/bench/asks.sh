#!/usr/bin/env bash
# GET /api/v1/asks of an api-mode murvo-server (PostgreSQL) holding N open
# asks of a step's MCP writes (32 per step run), beside the anchor: `psql`
# reading the same ask rows as JSON.
#   scripts/bench/asks.sh [asks=2048] [rounds=5] [calls=50]
# MURVO_SERVER_BEFORE=path also times that build on the same database, the
# two builds taking turns round by round, and checks that both answer the
# same bytes. Each round: one server started, `calls` sequential GETs on one
# connection after two untimed ones; printed per build: p50 and p99 over all
# rounds, the answer's size, and the load average before and after.
# MURVO_BENCH_PERF=prefix records the profile of each build's timed calls to
# prefix-BUILD.data. Api mode touches no computers: no lock is needed.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
n="${1:-2048}"; rounds="${2:-5}"; calls="${3:-50}"
server="${MURVO_SERVER_BIN:-$root/build/cmd/server/murvo-server}"
before="${MURVO_SERVER_BEFORE:-}"
[ -x "$server" ] || { echo "build murvo-server first" >&2; exit 1; }
[ -z "$before" ] || [ -x "$before" ] || { echo "no such server: $before" >&2; exit 1; }

work="$(mktemp -d /tmp/murvo-bench-asks.XXXXXX)"
pids=()
cleanup=()
stop() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for c in "${cleanup[@]}"; do eval "$c" || true; done
  rm -rf "$work"
}
trap stop EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

aport="$(free_port)"
node "$root/standins/auth-service.mjs" --port "$aport" > "$work/auth.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do curl -fs "http://127.0.0.1:$aport/.well-known/jwks.json" >/dev/null && break; sleep 0.1; done
token="$(curl -fs -X POST -H 'Content-Type: application/json' -d '{"sub":"bench","org_id":"org-bench","ttl_seconds":3600}' \
  "http://127.0.0.1:$aport/_sessions/default/mint" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')"

unset MURVO_TEST_PG_URL
# shellcheck source=/dev/null
source "$root/scripts/test.d/20-postgres.sh" >/dev/null
[ -n "${MURVO_TEST_PG_URL:-}" ] || { echo "no PostgreSQL cluster" >&2; exit 1; }
dburl="${MURVO_TEST_PG_URL%/*}/asks_bench_$$"
psql -X -q "$MURVO_TEST_PG_URL" -c "CREATE DATABASE asks_bench_$$" >/dev/null
pg() { psql -X -q -v ON_ERROR_STOP=1 "$dburl" "$@"; }

# Starts build $1 (its log $work/$2.log); sets spid and port.
start() {
  port="$(free_port)"
  AUTH_JWKS_URL="http://127.0.0.1:$aport/.well-known/jwks.json" AUTH_ISSUER="http://auth.standin.test" \
    MURVO_SERVER_MODE=api MURVO_LISTEN_HOST=127.0.0.1 PORT="$port" DATABASE_URL="$dburl" MURVO_DATA_DIR="$work/$2" \
    "$1" >> "$work/$2.log" 2>&1 &
  spid=$!; pids+=($spid)
  for _ in $(seq 1 300); do curl -fs "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
}

# The schema comes from the server's own migration; the rows are the ones a
# flood of held MCP writes leaves: one task and run, 32 asks per step run.
start "$server" after
for _ in $(seq 1 100); do [ "$(pg -At -c "SELECT to_regclass('asks') IS NOT NULL" 2>/dev/null)" = t ] && break; sleep 0.1; done
kill "$spid"; wait "$spid" 2>/dev/null || true
pg <<SQL
BEGIN;
INSERT INTO tasks (id, org_id, project_id, title, brief, status, created_by, scratch, created_at, updated_at)
  VALUES ('t1', 'org-bench', '', 'Held writes', '', 'in_progress', 'bench', FALSE, NOW(), NOW());
INSERT INTO plans (id, task_id, version, status, created_at, updated_at) VALUES ('p1', 't1', 1, 'approved', NOW(), NOW());
INSERT INTO steps (id, plan_id, role, instruction, computer_class, token_budget, step_cap, created_at, updated_at)
  VALUES ('s1', 'p1', 'writer', 'w', 'base', 1000, 10, NOW(), NOW());
INSERT INTO runs (id, task_id, plan_id, status, placement, ceiling, spent, created_at, updated_at)
  VALUES ('r1', 't1', 'p1', 'running', 'local', 50000, 0, NOW(), NOW());
INSERT INTO step_runs (id, run_id, step_id, status, tokens_in, tokens_out, created_at, updated_at)
  SELECT 'sr' || i, 'r1', 's1', 'running', 0, 0, NOW(), NOW() FROM generate_series(0, ($n + 31) / 32 - 1) i;
INSERT INTO asks (id, step_run_id, question, kind, status, created_at, updated_at)
  SELECT 'ask-' || lpad(i::text, 6, '0'), 'sr' || (i / 32),
         'The writer wants to call write_thing on http://127.0.0.1:9/mcp with {"path": "notes/' || i ||
         '.md", "text": "a line of the notes"} (matched policy "MCP writes ask a person"). Allow it?',
         'policy', 'open', NOW() - (i || ' milliseconds')::interval, NOW()
  FROM generate_series(0, $n - 1) i;
COMMIT;
ANALYZE;
SQL

anchor() {
  python3 - psql -X -q -At "$dburl" -c \
    "SELECT json_agg(a) FROM (SELECT a.*, t.id AS task_id, t.title AS task_title, r.ceiling FROM asks a
       JOIN step_runs sr ON sr.id = a.step_run_id JOIN runs r ON r.id = sr.run_id JOIN tasks t ON t.id = r.task_id
       WHERE t.org_id = 'org-bench' AND a.status = 'open' ORDER BY a.created_at DESC, a.id DESC) a" <<'PY'
import subprocess, sys, time
ts = []
for _ in range(20):
    t = time.perf_counter()
    subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
    ts.append(time.perf_counter() - t)
print(f"{sorted(ts)[len(ts) // 2] * 1000:.2f}")
PY
}

# One round of build $1 ($2 its name): `calls` timed GETs on one connection.
round() {
  start "$1" "$2"
  [ -n "${MURVO_BENCH_PERF:-}" ] && { perf record -F 999 ${MURVO_BENCH_PERF_CALLS:--g} -p "$spid" -o "${MURVO_BENCH_PERF}-$2.data" >/dev/null 2>&1 & perfpid=$!; }
  python3 - "$port" "$token" "$calls" "$n" "$work/$2" <<'PY'
import http.client, json, sys, time
port, token, calls, n, out = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
def get():
    c.request("GET", "/api/v1/asks", headers={"Authorization": "Bearer " + token})
    r = c.getresponse()
    body = r.read()
    assert r.status == 200, (r.status, body[:200])
    return body
for _ in range(2):
    body = get()
asks = json.loads(body)["asks"]
assert len(asks) == n, f"the list answered {len(asks)} asks, not {n}"
with open(out + ".json", "wb") as f:
    f.write(body)
with open(out + ".times", "a") as f:
    for _ in range(calls):
        t = time.perf_counter()
        get()
        print(f"{(time.perf_counter() - t) * 1000:.3f}", file=f)
with open(out + ".size", "w") as f:
    print(len(body), file=f)
PY
  [ -n "${MURVO_BENCH_PERF:-}" ] && { kill -INT "$perfpid"; wait "$perfpid" 2>/dev/null || true; }
  kill "$spid"; wait "$spid" 2>/dev/null || true
}

load0="$(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq 1 "$rounds"); do
  round "$server" after
  [ -n "$before" ] && round "$before" before
done
load1="$(cut -d' ' -f1-3 /proc/loadavg)"
echo "asks=$n rounds=$rounds calls=$calls cores=$(nproc) load $load0 -> $load1 anchor(psql json_agg) $(anchor) ms"
printf '%-7s %-10s %-10s %s\n' build p50_ms p99_ms bytes
for b in after before; do
  [ -f "$work/$b.times" ] || continue
  python3 - "$work/$b.times" "$b" "$(cat "$work/$b.size")" <<'PY'
import sys
ts = sorted(float(l) for l in open(sys.argv[1]))
pct = lambda p: ts[min(len(ts) - 1, int(round(p / 100 * (len(ts) - 1))))]
print(f"{sys.argv[2]:<7} {pct(50):<10.2f} {pct(99):<10.2f} {sys.argv[3]}")
PY
done
if [ -n "$before" ]; then
  if cmp -s "$work/after.json" "$work/before.json"; then echo "both builds answer the same bytes"
  else echo "the builds' answers DIFFER" >&2; exit 1; fi
fi
