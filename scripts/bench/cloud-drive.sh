#!/usr/bin/env bash
# The cloud link's drive transfers on a real worker (PostgreSQL, the auth
# stand-in's tokens): `Submit` of a run with a drive of N files and M MiB,
# and the final sync of that drive back, beside `tar czf - | curl
# --data-binary @-` to POST /api/v1/runs/:id/drive and `curl | tar xzf -`
# from its GET, rounds interleaved in one run. Prints the load average, each
# round, the medians and their ratios, and the local side's memory growth.
#   scripts/bench/cloud-drive.sh [rounds=3] [files=2000] [mib=200]
# The runs have no steps, so the worker starts no computers; the final sync
# compares the pulled files with the drive as sent.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
rounds="${1:-3}"; files="${2:-2000}"; mib="${3:-200}"
build="${MURVO_BUILD_DIR:-$root/build}"
server="${MURVO_SERVER_BIN:-$build/cmd/server/murvo-server}"
bench="$build/internal/cloudplane/murvo-cloud-drive-bench"
for t in tar curl node psql; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done
[ -x "$server" ] && [ -x "$bench" ] || { echo "build murvo-server and murvo-cloud-drive-bench first" >&2; exit 1; }

work="$(mktemp -d /tmp/murvo-bench-drive.XXXXXX)"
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

internal="bench-internal-$RANDOM$RANDOM"
aport="$(free_port)"
STANDIN_INTERNAL_TOKEN="$internal" node "$root/standins/auth-service.mjs" --port "$aport" > "$work/auth.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do curl -fs "http://127.0.0.1:$aport/.well-known/jwks.json" >/dev/null && break; sleep 0.1; done
org="org-bench"; user="user-bench"
token="$(curl -fs -X POST -H 'Content-Type: application/json' \
  -d "{\"user_id\":\"$user\",\"org_id\":\"$org\",\"scopes\":[\"murvo_cloud\"]}" \
  "http://127.0.0.1:$aport/_sessions/default/pats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')"

unset MURVO_TEST_PG_URL
# shellcheck source=/dev/null
source "$root/scripts/test.d/20-postgres.sh" >/dev/null
[ -n "${MURVO_TEST_PG_URL:-}" ] || { echo "no PostgreSQL cluster" >&2; exit 1; }

wport="$(free_port)"
mkdir -p "$work/worker"
# exec: the pid kept is the server's own, so stopping it stops the worker
# (a subshell's pid would end alone and leave the worker running).
(cd "$work/worker" && exec env -u MURVO_WORKER_URL PORT="$wport" MURVO_LISTEN_HOST=127.0.0.1 \
  DATABASE_URL="$MURVO_TEST_PG_URL" MURVO_DATA_DIR="$work/worker/data" \
  QUIBRA_AUTH_API_URL="http://127.0.0.1:$aport" QUIBRA_AUTH_INTERNAL_TOKEN="$internal" MURVO_CLOUD_ACCEPT=true MURVO_WORKER_COMPUTE=podman \
  "$server" -mode worker > "$work/worker.log" 2>&1) &
pids+=($!)
for _ in $(seq 1 300); do curl -fs "http://127.0.0.1:$wport/health" >/dev/null && break; sleep 0.1; done
curl -fs "http://127.0.0.1:$wport/health" >/dev/null || { tail -n 40 "$work/worker.log" >&2; exit 1; }

echo "files=$files MiB=$mib rounds=$rounds cores=$(nproc) $(uptime | sed 's/.*load/load/')"
"$bench" "http://127.0.0.1:$wport" "$token" "$org" "$user" "$work/bench" "$rounds" "$files" "$mib" ||
  { tail -n 40 "$work/worker.log" >&2; exit 1; }
echo "after: $(uptime | sed 's/.*load/load/')"
