# The chat-service and notifications stand-ins, shared by every test (each
# test works in a session of its own). Sourced by scripts/test; exports
# MURVO_TEST_VASK_URL and MURVO_TEST_NOTIFICATIONS_URL.
_murvo_start_service_standin() {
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
_murvo_start_service_standin chat-service.mjs MURVO_TEST_VASK_URL
_murvo_start_service_standin notifications.mjs MURVO_TEST_NOTIFICATIONS_URL
