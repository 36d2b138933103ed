# Sourced by scripts/test: starts the auth-service stand-in on 127.0.0.1 and
# exports MURVO_TEST_AUTH_URL (its root; tests make their own sessions there).
_auth_log="$(mktemp -t murvo-auth-standin.XXXXXX)"
node "$root/standins/auth-service.mjs" --port 0 >"$_auth_log" 2>&1 &
_auth_pid=$!
cleanup+=("kill $_auth_pid 2>/dev/null; rm -f '$_auth_log'")
for _i in $(seq 1 100); do
  if grep -q '^http://' "$_auth_log" 2>/dev/null; then break; fi
  if ! kill -0 "$_auth_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
MURVO_TEST_AUTH_URL="$(grep -m1 '^http://' "$_auth_log" || true)"
if [ -z "$MURVO_TEST_AUTH_URL" ]; then
  echo "auth stand-in did not start:" >&2
  cat "$_auth_log" >&2
  return 1
fi
export MURVO_TEST_AUTH_URL
echo "auth stand-in at $MURVO_TEST_AUTH_URL"
