# Sourced by scripts/test: starts a throwaway PostgreSQL 15 cluster in a
# temporary folder, listening on a free loopback port only, and exports its
# URL as MURVO_TEST_PG_URL. The cluster is stopped and removed at the end.
# Tests give every case its own schema, so parallel test runs do not meet.
murvo_pg_start() {
  local bin pgdir port pw
  bin="$(ls -d /usr/lib/postgresql/15/bin 2>/dev/null || ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)"
  if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
    echo "postgres: initdb not found" >&2
    return 1
  fi
  pgdir="$(mktemp -d /tmp/murvo-pg.XXXXXX)"
  chmod 0755 "$pgdir"
  mkdir -p "$pgdir/data" "$pgdir/sock"
  pw="$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
  printf '%s\n' "$pw" > "$pgdir/pw"
  # initdb refuses to run as root: as root the cluster belongs to the postgres
  # user; any other user runs it as itself.
  local as_pg=()
  if [ "$(id -u)" = 0 ]; then
    as_pg=(runuser -u postgres --)
    chown -R postgres:postgres "$pgdir"
  fi
  chmod 0600 "$pgdir/pw"
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
  "${as_pg[@]}" "$bin/initdb" -D "$pgdir/data" -U postgres -A scram-sha-256 --pwfile="$pgdir/pw" \
    -E UTF8 --locale=C.UTF-8 >"$pgdir/initdb.log" 2>&1 || { cat "$pgdir/initdb.log" >&2; return 1; }
  # The cluster outlives this shell if the run is killed: it must not keep the
  # run's other open files (a lock taken around the run, say) with it.
  ( for fd in /proc/self/fd/*; do
      n="${fd##*/}"
      [ "$n" -gt 2 ] 2>/dev/null && eval "exec $n>&-" 2>/dev/null
    done
    exec "${as_pg[@]}" "$bin/pg_ctl" -D "$pgdir/data" -l "$pgdir/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -p $port -k $pgdir/sock -c max_connections=300 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
      start >/dev/null ) || { cat "$pgdir/server.log" >&2; return 1; }
  PGPASSWORD="$pw" "$bin/psql" -h 127.0.0.1 -p "$port" -U postgres -d postgres -qAt \
    -c "CREATE DATABASE murvo_test" >/dev/null || return 1
  export MURVO_TEST_PG_URL="postgresql://postgres:${pw}@127.0.0.1:${port}/murvo_test"
  # The tests run psql by name, many times: the cluster's own client, first on
  # PATH, skips Debian's wrapper (a Perl program that picks a version each
  # call, costing more processor time than the query).
  export PATH="$bin:$PATH"
  cleanup+=("${as_pg[*]} $bin/pg_ctl -D $pgdir/data -m immediate -w stop >/dev/null 2>&1; rm -rf $pgdir")
  echo "postgres: test cluster on 127.0.0.1:$port"
}
if [ -z "${MURVO_TEST_PG_URL:-}" ]; then
  murvo_pg_start || { echo "postgres: test cluster did not start" >&2; [ "${CI:-}" = "true" ] && exit 1; }
fi
