#!/usr/bin/env bash
# GET /api/v1/tasks of a local murvo-server (SQLite) with N tasks, beside the
# anchor: `sqlite3 -json` reading the same task rows from the same file.
#   scripts/bench/tasks.sh [tasks="200 2000"] [seconds=10] [connections=64]
# Hold /tmp/murvo-podman.lock (a local server clears unknown computer
# containers at start). Each task has a plan of 3 steps: a third proposed, a
# third approved with a running run, a third finished. For each N: requests
# per second and p50/p99 at the given connections, p50 of one connection, the
# anchor's median of 20 reads and the ratio of the one-connection p50 to it.
# MURVO_BENCH_DB=postgres runs api-mode servers on a throwaway PostgreSQL
# cluster instead, beside `psql` reading the same rows as JSON.
# MURVO_SERVER_BEFORE=path also times that build on the same file right after
# (rows "before"), and checks that both answer the same bytes.
# MURVO_BENCH_LOOPS="0 8" measures each build once per number of busy loops
# running beside it (shell loops, one per core they take; default "0"); the
# column "threads" is the most threads the server had during the run at the
# given connections.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
counts="${1:-200 2000}"; secs="${2:-10}"; conns="${3:-64}"
server="${MURVO_SERVER_BIN:-$root/build/cmd/server/murvo-server}"
before="${MURVO_SERVER_BEFORE:-}"
for t in wrk sqlite3 node; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done
[ -x "$server" ] || { echo "build murvo-server first" >&2; exit 1; }
[ -z "$before" ] || [ -x "$before" ] || { echo "no such server: $before" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d /tmp/murvo-bench-tasks.XXXXXX)"
pids=()
cleanup=()
dbkind="${MURVO_BENCH_DB:-sqlite}"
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

if [ "$dbkind" = postgres ]; then
  unset MURVO_TEST_PG_URL
  # shellcheck source=/dev/null
  source "$root/scripts/test.d/20-postgres.sh" >/dev/null
  [ -n "${MURVO_TEST_PG_URL:-}" ] || { echo "no PostgreSQL cluster" >&2; exit 1; }
fi
# psql on the bench database of N tasks.
pg() { psql -X -q -v ON_ERROR_STOP=1 "${MURVO_TEST_PG_URL%/*}/tasks_$n" "$@"; }
echo "db=$dbkind threads=4 seconds=$secs connections=$conns cores=$(nproc) $(uptime | sed 's/.*load/load/')"
loopsList="${MURVO_BENCH_LOOPS:-0}"
printf '%-7s %-6s %-5s %-12s %-8s %-10s %-10s %-14s %-14s %-20s %s\n' build tasks loops "req/s" threads "p50_ms" "p99_ms" "p50_1conn_ms" "${dbkind/sqlite/sqlite3}_ms" "ratio 1conn/anchor" "1conn_ms/task anchor_ms/task"
# Starts build $1 on folder $2 (its log $2.log); sets spid and port.
start() {
  rm -f "$2/port"
  if [ "$dbkind" = postgres ]; then
    port="$(free_port)"
    AUTH_JWKS_URL="http://127.0.0.1:$aport/.well-known/jwks.json" AUTH_ISSUER="http://auth.standin.test" \
      MURVO_SERVER_MODE=api PORT="$port" DATABASE_URL="${MURVO_TEST_PG_URL%/*}/tasks_$n" MURVO_DATA_DIR="$2" \
      "$1" >> "$2.log" 2>&1 &
    spid=$!; pids+=($spid)
  else
    AUTH_JWKS_URL="http://127.0.0.1:$aport/.well-known/jwks.json" AUTH_ISSUER="http://auth.standin.test" \
      MURVO_DATA_DIR="$2" "$1" >> "$2.log" 2>&1 &
    spid=$!; pids+=($spid)
    for _ in $(seq 1 200); do [ -s "$2/port" ] && break; sleep 0.1; done
    port="$(cat "$2/port")"
  fi
  for _ in $(seq 1 100); do curl -fs "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
}
for n in $counts; do
  dir="$work/data-$n"; mkdir -p "$dir"
  [ "$dbkind" = postgres ] && psql -X -q "$MURVO_TEST_PG_URL" -c "CREATE DATABASE tasks_$n" >/dev/null
  start "$server" "$dir"
  # Rows of every table the list reads, filled from the tables' own columns.
  if [ "$dbkind" = postgres ]; then
    for _ in $(seq 1 100); do [ "$(pg -At -c "SELECT to_regclass('task_agents') IS NOT NULL" 2>/dev/null)" = t ] && break; sleep 0.1; done
    pg -At -F '|' -c "SELECT table_name, ordinal_position, column_name, data_type, column_default FROM information_schema.columns
                       WHERE table_schema = current_schema() ORDER BY table_name, ordinal_position" > "$dir.columns"
  fi
  python3 - "$dir/murvo.db" "$n" "$dbkind" "$dir.columns" > "$dir.sql" <<'PY'
import sqlite3, sys
db, n, dbk = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if dbk == "postgres":
    info = {}
    for line in open(sys.argv[4]):
        t, pos, name, typ, dflt = line.rstrip("\n").split("|")
        info.setdefault(t, []).append((int(pos), name, typ, 0, dflt or None, 0))
    class PG:
        def execute(self, sql, args=()):
            lit = lambda v: str(v) if isinstance(v, int) else "'" + str(v).replace("'", "''") + "'"
            for a in args: sql = sql.replace("?", lit(a), 1)
            print(sql + ";")
        def commit(self): pass
    c = PG()
    def cols(t): return info[t]
    print("BEGIN;")
else:
    c = sqlite3.connect(db, timeout=30)
    def cols(t): return [r for r in c.execute(f"PRAGMA table_info({t})")]
def put(t, vals):
    names, qs, args = [], [], []
    for cid, name, typ, notnull, dflt, pk in cols(t):
        if name in vals: v = vals[name]
        elif dflt is not None: continue
        elif name.endswith("_at"): v = "2026-01-01T00:00:00Z"
        elif "BOOL" in (typ or "").upper(): v = 0 if dbk == "sqlite" else "false"
        elif "INT" in (typ or "").upper(): v = 0
        else: v = ""
        names.append(name); qs.append("?"); args.append(v)
    c.execute(f"INSERT INTO {t} ({','.join(names)}) VALUES ({','.join(qs)})", args)
for i in range(n):
    tid, pid = f"task-{i:05d}", f"plan-{i:05d}"
    at = f"2026-01-01T00:{i // 60 % 60:02d}:{i % 60:02d}.{i:06d}Z"
    kind = i % 3
    put("tasks", {"id": tid, "org_id": "org-bench", "project_id": "p", "title": f"Task {i}", "brief": "b",
                  "status": ["planning", "in_progress", "done"][kind], "created_at": at, "updated_at": at,
                  "recurrence": "null"})
    put("plans", {"id": pid, "task_id": tid, "version": 1, "status": "proposed" if kind == 0 else "approved",
                  "created_at": at, "updated_at": at})
    for s in range(3):
        put("steps", {"id": f"{pid}-s{s}", "plan_id": pid, "role": "developer", "instruction": "do",
                      "depends_on": "[]", "created_at": at, "updated_at": at})
    if kind:
        rid = f"run-{i:05d}"
        put("runs", {"id": rid, "task_id": tid, "plan_id": pid, "status": "running" if kind == 1 else "completed",
                     "ceiling": 5000, "created_at": at, "updated_at": at})
        for s in range(3 if kind == 2 else 1):
            put("step_runs", {"id": f"{rid}-sr{s}", "run_id": rid, "step_id": f"{pid}-s{s}", "status": "completed",
                              "tokens_in": 10, "tokens_out": 5, "created_at": at, "updated_at": at})
c.commit()
if dbk == "postgres": print("COMMIT;")
PY
  if [ "$dbkind" = postgres ]; then
    pg -f "$dir.sql" > "$dir.sql.out" 2>&1 || { cat "$dir.sql.out" >&2; exit 1; }
    # The planner's statistics of the filled tables, as autovacuum gathers
    # them within a minute of a bulk fill: without them every estimate is one
    # row and each join runs as nested index lookups, a database no server
    # meets for long.
    pg -c "ANALYZE" >/dev/null
  fi
  # The anchor: the same rows, read and written as JSON by the SQLite shell
  # (or by PostgreSQL, printed by psql).
  if [ "$dbkind" = postgres ]; then
    anchor_cmd=(psql -X -q -At "${MURVO_TEST_PG_URL%/*}/tasks_$n" -c
                "SELECT row_to_json(t) FROM tasks t WHERE org_id = 'org-bench' ORDER BY created_at DESC, id DESC")
  else
    anchor_cmd=(sqlite3 -json "$dir/murvo.db"
                "SELECT * FROM tasks WHERE org_id = 'org-bench' ORDER BY created_at DESC, id DESC")
  fi
  anchor="$(python3 - "${anchor_cmd[@]}" <<'PY'
import subprocess, sys, time
ts = []
for _ in range(20):
    t = time.perf_counter()
    subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
    ts.append(time.perf_counter() - t)
print(f"{sorted(ts)[len(ts) // 2] * 1000:.2f}")
PY
)"
  lat() { awk '$1 == "'"$1"'" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) }
                             else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 }; printf "%.2f", v }'; }
  # Times the server on $port as build $1 with $2 busy loops beside it; its
  # answer is kept in $dir.$1.json.
  measure() {
    local url="http://127.0.0.1:$port/api/v1/tasks"
    curl -fs -H "Authorization: Bearer $token" "$url" > "$dir.$1.json"
    local got
    got="$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["tasks"]))' "$dir.$1.json")"
    [ "$got" = "$n" ] || { echo "$1: the list answered $got tasks, not $n (see $dir.log)" >&2; exit 1; }
    local loopPids=() i
    # Each loop lets go of the files the bench holds (a lock taken around it)
    # and ends by itself at its bound, should the bench be killed.
    for i in $(seq 1 "$2"); do
      ( for fd in /proc/self/fd/*; do
          f="${fd##*/}"; [ "$f" -gt 2 ] 2>/dev/null && eval "exec $f>&-" 2>/dev/null
        done
        exec timeout $((secs * 3 + 60)) sh -c 'while :; do :; done' ) &
      loopPids+=($!); pids+=($!)
    done
    wrk -t4 -c"$conns" -d2s -H "Authorization: Bearer $token" "$url" >/dev/null  # warm-up
    # MURVO_BENCH_PERF=prefix records the server's profile of the timed run to prefix-BUILD-N.data.
    [ -n "${MURVO_BENCH_PERF:-}" ] && { perf record -F 499 -g -p "$spid" -o "${MURVO_BENCH_PERF}-$1-$n.data" -- sleep "$secs" >/dev/null 2>&1 & }
    # The most threads the server has while the connections are served.
    rm -f "$work/sampled"
    # It ends with the run, the server or its bound, whichever comes first.
    ( most=0; for _ in $(seq 1 $((secs * 10 + 100))); do
        [ -f "$work/sampled" ] && break
        t="$(awk '/^Threads:/ { print $2 }' "/proc/$spid/status" 2>/dev/null)" || break
        [ -n "$t" ] || break
        [ "$t" -gt "$most" ] && { most="$t"; echo "$most" > "$work/threads"; }
        sleep 0.1
      done ) &
    local sampler=$!
    pids+=($sampler)
    local out one rps p50 p99 p1 ratio threads
    out="$(wrk -t4 -c"$conns" -d"${secs}s" --latency -H "Authorization: Bearer $token" "$url")"
    touch "$work/sampled"; wait "$sampler" 2>/dev/null || true
    threads="$(cat "$work/threads" 2>/dev/null || echo 0)"; rm -f "$work/threads"
    one="$(wrk -t1 -c1 -d"${secs}s" --latency -H "Authorization: Bearer $token" "$url")"
    for i in "${loopPids[@]}"; do kill "$i" 2>/dev/null || true; wait "$i" 2>/dev/null || true; done
    rps="$(awk '/Requests\/sec/ { print $2 }' <<<"$out")"
    p50="$(lat 50% <<<"$out")"; p99="$(lat 99% <<<"$out")"; p1="$(lat 50% <<<"$one")"
    ratio="$(awk -v a="$p1" -v b="$anchor" 'BEGIN { printf "%.2f", a / b }')"
    printf '%-7s %-6s %-5s %-12s %-8s %-10s %-10s %-14s %-14s %-20s %s\n' "$1" "$n" "$2" "$rps" "$threads" "$p50" "$p99" \
      "$p1" "$anchor" "$ratio" "$(awk -v a="$p1" -v b="$anchor" -v n="$n" 'BEGIN { printf "%.4f %.4f", a / n, b / n }')"
    [ "$2" = 0 ] && echo "$1 $n $p1 $anchor" >> "$work/per-task"
    kill "$spid"; wait "$spid" 2>/dev/null || true
  }
  first=1
  for loops in $loopsList; do
    [ -n "$first" ] || start "$server" "$dir"
    first=""
    measure after "$loops"
    if [ -n "$before" ]; then
      start "$before" "$dir"
      measure before "$loops"
      if cmp -s "$dir.after.json" "$dir.before.json"; then
        echo "        $n: both builds answer the same $(wc -c < "$dir.after.json") bytes"
      else
        echo "        $n: the builds' answers DIFFER (kept: $dir.after.json, $dir.before.json)" >&2
        cp "$dir.after.json" "$dir.before.json" /tmp/ 2>/dev/null || true
        exit 1
      fi
    fi
  done
done
# The cost of each further task: the one-connection p50's growth between the
# smallest and the largest count over the tasks added (the anchor's alike).
for b in after before; do
  awk -v b="$b" '$1 == b { if (!seen++ || $2 < n0) { n0 = $2; p0 = $3; a0 = $4 } if ($2 > n1) { n1 = $2; p1 = $3; a1 = $4 } }
    END { if (n1 > n0) printf "%-7s each further task: %.4f ms (anchor %.4f ms) from %d to %d tasks\n", b, (p1 - p0) / (n1 - n0), (a1 - a0) / (n1 - n0), n0, n1 }' "$work/per-task"
done
