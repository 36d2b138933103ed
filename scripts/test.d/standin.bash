# Sourced by the stand-in scripts of scripts/test.d (not itself one of them:
# scripts/test sources only *.sh). murvo_start_standin SCRIPT VAR starts
# standins/SCRIPT on a free loopback port, waits for the base URL it prints
# first, exports it as VAR and registers its stop in cleanup. A stand-in that
# does not start leaves VAR unset (the tests that need it skip) and fails the
# run on CI.
murvo_start_standin() {
  local script="$1" var="$2" out pid url=""
  out="$(mktemp)"
  node "$root/standins/$script" >"$out" 2>>"${TMPDIR:-/tmp}/murvo-standin-$script.log" &
  pid=$!
  cleanup+=("kill $pid")
  for _ in $(seq 100); do
    url="$(head -n1 "$out" 2>/dev/null || true)"
    [ -n "$url" ] && break
    sleep 0.1
  done
  rm -f "$out"
  if [ -z "$url" ]; then
    echo "test.d: stand-in $script did not start" >&2
    [ "${CI:-}" = "true" ] && exit 1
    return 0
  fi
  export "$var=$url"
}
