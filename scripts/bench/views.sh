#!/usr/bin/env bash
# The card list (GET /chat/cards) and the task view (GET /tasks/:id) beside
# the database's own shell reading the same rows (psql on one throwaway
# PostgreSQL cluster, the sqlite3 shell on the SQLite file), in rounds, each
# round running this build's chat_cards_bench and task_view_bench on each
# database and, with MURVO_BENCH_BEFORE=folder, the same two programs of
# another build, interleaved. Prints per round, database and build the
# route's mean, the shell's mean per read over one connection, their ratio
# and the load average.
#   scripts/bench/views.sh [rounds=3] [databases="postgres sqlite"]
# A round takes about 3 minutes per build (psql's per-read figure gathers two
# seconds of reads, forty of running), so with a second build run one or two
# rounds per hold of the bench lock.
# Build both programs first: ninja -C build chat_cards_bench task_view_bench.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
rounds="${1:-3}"
dbs="${2:-postgres sqlite}"
after="${MURVO_BENCH_AFTER:-$root/build/internal/handlers}"
before="${MURVO_BENCH_BEFORE:-}"
for b in "$after" ${before:+"$before"}; do
  for p in chat_cards_bench task_view_bench; do
    [ -x "$b/$p" ] || { echo "missing $b/$p" >&2; exit 1; }
  done
done

cleanup=()
stop() { for c in "${cleanup[@]}"; do eval "$c" || true; done; }
trap stop EXIT
unset MURVO_TEST_PG_URL
# shellcheck source=/dev/null
source "$root/scripts/test.d/20-postgres.sh" >/dev/null
[ -n "${MURVO_TEST_PG_URL:-}" ] || { echo "no PostgreSQL cluster" >&2; exit 1; }

builds=("after=$after")
[ -n "$before" ] && builds+=("before=$before")
printf '%-6s %-9s %-7s %-11s %9s %9s %7s  %s\n' round db build bench route_ms shell_ms ratio load
for r in $(seq 1 "$rounds"); do
  for db in $dbs; do
    for entry in "${builds[@]}"; do
      name="${entry%%=*}"; dir="${entry#*=}"
      for p in chat_cards_bench task_view_bench; do
        out="$(MURVO_BENCH_DB="$db" "$dir/$p" --benchmark_format=json 2>/dev/null)"
        load="$(cut -d' ' -f1 /proc/loadavg)"
        python3 -c '
import json, sys
d = json.loads(sys.argv[1])
t = {b["name"].split("/")[0] + ("/" + b["name"].split("/")[1] if "/" in b["name"] else ""): b["real_time"]
     for b in d["benchmarks"] if "error_occurred" not in b}
route = next(v for k, v in t.items() if k.startswith(("BM_Get/chat_cards", "GET_task")))
psql = next(v for k, v in t.items() if "20_reads" in k)
print(f"{sys.argv[2]:<6} {sys.argv[6]:<9} {sys.argv[3]:<7} {sys.argv[4][:-6]:<11} {route:9.2f} {psql:9.2f} {route / psql:6.2f}x  {sys.argv[5]}")
' "$out" "$r" "$name" "$p" "$load" "$db"
      done
    done
  done
done
