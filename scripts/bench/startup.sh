#!/usr/bin/env bash
# Start-up of a local murvo-server (exec to the first 200 of GET /health)
# beside nginx's (exec to its first 200), interleaved in rounds, on a fresh
# data folder and on an existing one; beside them, in the same round, the
# one container listing the server makes at start (`podman ps` with its
# filter and format), so that the server's own share is the start less that.
#   scripts/bench/startup.sh [rounds=5]
# Hold /tmp/murvo-podman.lock (a local server clears unknown computer
# containers at start). MURVO_SERVER_BEFORE=path times that build too, in
# the same rounds. MURVO_BENCH_LOAD=n runs n busy loops meanwhile (a loaded
# machine); the load average is printed with the figures.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
rounds="${1:-5}"
server="${MURVO_SERVER_BIN:-$root/build/cmd/server/murvo-server}"
before="${MURVO_SERVER_BEFORE:-}"
for t in nginx podman python3; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done
[ -x "$server" ] || { echo "build murvo-server first" >&2; exit 1; }
[ -z "$before" ] || [ -x "$before" ] || { echo "no such server: $before" >&2; exit 1; }

work="$(mktemp -d /tmp/murvo-bench-startup.XXXXXX)"
chmod 0755 "$work"
burners=()
stop() {
  for p in "${burners[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap stop EXIT
for _ in $(seq 1 "${MURVO_BENCH_LOAD:-0}"); do
  (while :; do :; done) &
  burners+=($!)
done
[ "${MURVO_BENCH_LOAD:-0}" -gt 0 ] && sleep 3  # let the load average show it

python3 - "$work" "$rounds" "$server" "$before" <<'PY'
import http.client, os, shutil, signal, socket, statistics, subprocess, sys, time
work, rounds, server, before = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def healthy(port):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
        c.request("GET", "/health"); ok = c.getresponse().status == 200; c.close(); return ok
    except OSError:
        return False

def wait_health(t0, proc, port_of, limit=20.0):
    port = None
    while time.perf_counter() - t0 < limit:
        if proc.poll() is not None:
            raise SystemExit(f"exited with {proc.returncode} before answering")
        if port is None:
            port = port_of()
        if port is not None and healthy(port):
            return time.perf_counter() - t0
        time.sleep(0.0005)
    raise SystemExit("no answer within the limit")

def end(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill(); proc.wait()

def nginx():
    d = os.path.join(work, "ng"); www = os.path.join(work, "www")
    os.makedirs(d, exist_ok=True); os.makedirs(www, exist_ok=True)
    open(os.path.join(www, "health"), "w").write("OK")
    port = free_port()
    conf = os.path.join(d, "nginx.conf")
    open(conf, "w").write(f"""worker_processes auto; daemon off; pid {d}/nginx.pid; error_log {d}/error.log;
events {{ worker_connections 1024; }}
http {{ access_log off; server {{ listen 127.0.0.1:{port}; root {www}; location / {{ default_type text/plain; }} }} }}
""")
    t0 = time.perf_counter()
    p = subprocess.Popen(["nginx", "-c", conf, "-p", d], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    took = wait_health(t0, p, lambda: port)
    end(p)
    return took

def murvo(binary, folder, fresh):
    if fresh and os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(folder, exist_ok=True)
    pf = os.path.join(folder, "port")
    if os.path.exists(pf):
        os.remove(pf)
    env = dict(os.environ, MURVO_DATA_DIR=folder)
    def port_of():
        try:
            t = open(pf).read()
            return int(t) if t else None
        except (OSError, ValueError):
            return None
    log = open(folder + ".log", "a")
    t0 = time.perf_counter()
    p = subprocess.Popen([binary], env=env, stdout=log, stderr=log)
    took = wait_health(t0, p, port_of)
    end(p)
    return took

def podman_ps():
    t0 = time.perf_counter()
    subprocess.run(["podman", "ps", "-a", "--no-trunc", "--filter", "name=^murvo-drv-", "--format",
                    '{{.ID}}\t{{index .Labels "murvo.owner"}}\t{{.Names}}'],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t0

builds = [("after", server)] + ([("before", before)] if before else [])
for name, b in builds:  # the existing folders: migrated once before the rounds
    murvo(b, os.path.join(work, name + "-existing"), True)
res = {}
def add(k, v): res.setdefault(k, []).append(v * 1000)
for r in range(rounds):
    add("nginx", nginx())
    add("podman ps", podman_ps())
    for name, b in builds:
        add(name + " fresh", murvo(b, os.path.join(work, name + "-fresh"), True))
        add(name + " existing", murvo(b, os.path.join(work, name + "-existing"), False))
    add("podman ps", podman_ps())
load = open("/proc/loadavg").read().split()[:3]
print(f"rounds={rounds} cores={os.cpu_count()} load average: {', '.join(load)}")
print(f"{'':16} {'median_ms':>10} {'min_ms':>8} {'max_ms':>8}   share_ms  share/nginx")
ng = statistics.median(res["nginx"]); ps = statistics.median(res["podman ps"])
for k, v in res.items():
    line = f"{k:16} {statistics.median(v):10.1f} {min(v):8.1f} {max(v):8.1f}"
    if k not in ("nginx", "podman ps"):
        share = statistics.median(v) - ps
        line += f"   {share:8.1f}  {share / ng:6.2f}x"
    print(line)
PY
