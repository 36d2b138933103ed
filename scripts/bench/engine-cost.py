#!/usr/bin/env python3
"""The run engine's own cost, side by side with the same step done by hand.

    flock /tmp/murvo-podman.lock scripts/bench/engine-cost.py [--runs 10] [--class base desktop]

Engine: murvo-server in local mode (SQLite) with the stand-ins runs a
one-step task whose agent finishes at once, on a real podman computer of the
class with the real murvo-runner. Measured: from POST /run to the runner's
first model call, within it from the run's lease to that call, and from the
runner's end (the answer to its last model call) to the task's "review".

By hand, like for like: the same computer started the way the container
provider starts it (`podman run -d` of the same image on the same network
with the same mount, only sleeping; for a desktop class the same display
session, Xvfb checked for and openbox, its autostart and x11vnc started with
the same pauses, each through `podman exec`), then the runner started in it
with `podman exec -i` with the same environment and start record, its model
calls relayed to the same stand-in by this script. The same spans: from the
first podman command to the first model call, and from the last answer to the
runner's end of output.

Prints, per class, the medians of both sides, their ratio and the engine's
own time (engine minus by hand). Needs podman with the images (the runner
installed in them), node with the stand-ins' packages, and a built
murvo-server.
"""
import argparse
import base64
import datetime
import json
import os
import re
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import e2e  # noqa: E402
IMAGE = "murvo-base:latest"
DESKTOP_IMAGE = "murvo-desktop:latest"
KEY_TOKEN = "bench-keys"
INSTRUCTION = "Finish at once."
LEASE_S = 60.0  # the run's lease on its work item


def plan_reply(cls):
    steps = [{"id": "a", "role": "developer", "instruction": INSTRUCTION, "computer_class": cls,
              "token_budget": 250000, "step_cap": 20, "depends_on": []}]
    return {"content": json.dumps({"estimated_spend": 1000, "ceiling": 600000, "steps": steps})}


DURATION = re.compile(r"([0-9.]+)(h|ms|m|s|µs|us|ns)")
UNITS = {"h": 3600.0, "m": 60.0, "s": 1.0, "ms": 1e-3, "µs": 1e-6, "us": 1e-6, "ns": 1e-9}


def seconds(text):
    return sum(float(n) * UNITS[u] for n, u in DURATION.findall(text))


def log_instant(line):
    """The time of a console log line (milliseconds; "Z" for UTC, else local time) as a Unix time."""
    stamp = re.sub(r"\x1b\[[0-9;]*m", "", line.split("\t", 1)[0].strip())
    t = datetime.datetime.strptime(stamp[:23], "%Y-%m-%dT%H:%M:%S.%f")
    if stamp.endswith("Z"):
        t = t.replace(tzinfo=datetime.timezone.utc)
    return t.timestamp()


def stored_instant(text):
    """A time as the records keep it (RFC 3339 or SQL text) as a Unix time."""
    t = text.strip().replace(" ", "T", 1)
    if t.endswith("Z"):
        t = t[:-1] + "+00:00"
    m = re.match(r"(.*?\.\d{1,6})\d*(.*)", t)
    if m:
        t = m.group(1) + m.group(2)
    return datetime.datetime.fromisoformat(t).timestamp()


class Engine:
    def __init__(self, server_bin, router, keys, auth):
        self.srv = e2e.Server(server_bin, "local", {
            "AUTH_JWKS_URL": auth.base + "/.well-known/jwks.json", "AUTH_ISSUER": e2e.ISSUER,
            "SMART_ROUTER_URL": router.base, "QUENDEL_BASE_URL": keys.base, "QUENDEL_INTERNAL_TOKEN": KEY_TOKEN})
        self.router, self.auth = router, auth
        self.agents = {}
        self.token = auth.control("POST", "/mint", {"sub": "bench", "org_id": "org-bench"})["token"]
        self.db = sqlite3.connect(os.path.join(self.srv.data_dir, "murvo.db"), timeout=30, isolation_level=None)

    def log(self):
        return self.srv.log()

    def api(self, method, path, body=None):
        status, out = self.srv.request(method, "/api/v1" + path, self.token, body)
        if status not in (200, 201):
            raise SystemExit(f"{method} {path}: {status} {out}")
        return out

    def one(self, n, cls):
        self.router.control("POST", "/script", {
            "replies": [plan_reply(cls), {"content": "Done."}],
            "agents": [{"match": f"Bench task {n}.", "turns": [{"content": "Done."}]}]})
        # A plan of one step goes to the task's agent, whose class is the computer's.
        if cls not in self.agents:
            self.agents[cls] = self.api("POST", "/agents", {"name": f"Bench {cls}", "role": "developer",
                                                            "computer_class": cls})["agent"]["ID"]
        task = self.api("POST", "/tasks", {"title": f"Bench {n}", "brief": f"Bench task {n}.",
                                           "agent_id": self.agents[cls]})["task_id"]
        posted = time.time()
        run = self.api("POST", f"/tasks/{task}/run", {"agents": [{"role": "developer", "computer_class": cls}]})
        started = time.time()
        lease = None
        deadline = time.time() + 120
        while time.time() < deadline:
            if lease is None:
                row = self.db.execute("SELECT lease_until FROM work_items WHERE payload_json LIKE ? AND "
                                      "lease_owner IS NOT NULL", ["%" + run["ID"] + "%"]).fetchone()
                if row:
                    lease = stored_instant(row[0]) - LEASE_S
            status = self.db.execute("SELECT status FROM tasks WHERE id = ?", [task]).fetchone()[0]
            if status in ("review", "failed"):
                break
            time.sleep(0.01)
        if status != "review":
            raise SystemExit(f"task {task} ended {status}:\n" + self.log()[-4000:])
        if lease is None:
            raise SystemExit("the run's lease was not seen")
        review = None
        for _ in range(100):  # the activity store writes its events a moment later
            for ts, payload in self.db.execute("SELECT ts, payload FROM activity_events WHERE type = 'task.status'"):
                p = json.loads(payload)
                if p.get("task_id") == task and p.get("status") == "review":
                    review = stored_instant(ts)
            if review is not None:
                break
            time.sleep(0.05)
        lines = self.log().splitlines()
        calls = [line for line in lines if "\thostcall\t" in line and run["ID"] in line]
        provisioning = [line for line in lines if "\tprovisioning Computer\t" in line and run["ID"] in line]
        cls = self.db.execute("SELECT class FROM computers WHERE id IN (SELECT computer_id FROM step_runs WHERE "
                              "run_id = ?)", [run["ID"]]).fetchone()
        if review is None or not calls or not provisioning or not cls:
            raise SystemExit("the review event, the provisioning or the runner's calls were not found")
        provisioned = log_instant(provisioning[0])
        first = json.loads(calls[0].split("\t")[-1])
        runner_start = log_instant(calls[0]) - seconds(first["took"])
        runner_end = log_instant(calls[-1])
        return {"first": runner_start - posted, "before": runner_start - lease, "after": review - runner_end,
                "ticker": lease - started,
                "runner": runner_end - runner_start, "prepare": provisioned - lease,
                "computer": runner_start - provisioned, "class": cls[0]}

    def stop(self):
        self.db.close()
        self.srv.stop()


# The display session the container provider starts in a desktop computer,
# command for command: (kind, words) with kind "bash" (bash -c) or "sleep".
DISPLAY_ENV = ["DISPLAY=:99", "XVFB_RESOLUTION=1280x800x24"]
XVFB = ("nohup Xvfb :99 -screen 0 1280x800x24 -ac +extension GLX +render -noreset </dev/null "
        ">/tmp/xvfb.log 2>&1 &")
XVFB_READY = "test -S /tmp/.X11-unix/X99 && echo ok"
DISPLAY_REST = [("bash", "DISPLAY=:99 nohup openbox --sm-disable </dev/null >/tmp/openbox.log 2>&1 &"),
                ("sleep", "0.5"),
                ("bash", "nohup /root/.config/openbox/autostart </dev/null >/tmp/autostart.log 2>&1 &"),
                ("sleep", "1"),
                ("bash", "nohup x11vnc -display :99 -localhost -nopw -noclipboard -forever -shared -quiet "
                         "</dev/null >/tmp/x11vnc.log 2>&1 &")]


def podman(*words, check=True):
    return subprocess.run(["podman", *words], check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True).stdout


def start_display(name):
    podman("exec", name, "bash", "-c", XVFB)
    for _ in range(50):
        if podman("exec", name, "bash", "-c", XVFB_READY, check=False).strip() == "ok":
            break
        podman("exec", name, "sleep", "0.1", check=False)
    else:
        raise SystemExit("Xvfb did not come up in the hand-made desktop")
    for kind, arg in DISPLAY_REST:
        podman("exec", name, *(["sleep", arg] if kind == "sleep" else ["bash", "-c", arg]), check=False)


def by_hand(router, n, image, desktop, network):
    """The computer started as the provider starts it, then the runner in it, this script as its host."""
    router.control("POST", "/script", {"agents": [{"match": f"Bench task {n}.", "turns": [{"content": "Done."}]}]})
    drive = tempfile.mkdtemp(prefix="murvo-bench-drive-")
    path = urllib.parse.urlsplit(router.base).path
    origin = router.base[: len(router.base) - len(path)] if path else router.base
    env = ["MURVO_TOKEN=bench", "MURVO_STEP_TOKEN=bench", "MURVO_GATEWAY_URL=http://gateway.murvo.invalid",
           "QUENDEL_API_KEY=sk-bench", f"SMART_ROUTER_URL=http://router.murvo.invalid{path}",
           "MURVO_AGENT_ID=", "MURVO_TIMEZONE=UTC"]
    name = f"murvo-bench-hand-{os.getpid()}-{n}"
    run = ["run", "-d", "--name", name, "--network", network, "-v", drive + ":/workspace", "-w", "/workspace"]
    for e in DISPLAY_ENV if desktop else []:
        run += ["-e", e]
    run += ["--pull", "never", "--entrypoint", "sleep", image, "infinity"]
    start = {"step_run_id": f"hand-{n}", "plan_id": "hand", "role": "developer", "task_title": f"Bench {n}",
             "task_brief": f"Bench task {n}.", "instruction": INSTRUCTION, "step_cap": 20, "parallel_tools": True}
    t0 = time.time()
    try:
        podman(*run)
        if desktop:
            start_display(name)
        computer = time.time()
        argv = ["podman", "exec", "-i"]
        for e in env:
            argv += ["-e", e]
        proc = subprocess.Popen(argv + [name, "murvo-runner"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        proc.stdin.write((json.dumps(start) + "\n").encode())
        proc.stdin.flush()
        first_call = last_answer = None
        for line in proc.stdout:
            ev = json.loads(line)
            if ev.get("type") != "hostcall":
                continue
            hc = ev["payload"]
            if hc.get("target") != "router":
                # No gateway here: its calls (the MCP server list) are refused at once.
                reply = {"id": hc["id"], "status": 404, "headers": {}, "body": "", "error": ""}
                proc.stdin.write((json.dumps(reply) + "\n").encode())
                proc.stdin.flush()
                continue
            began = time.time()
            first_call = first_call or began
            body = base64.b64decode(hc.get("body") or "")
            headers = {k: v for k, v in (hc.get("headers") or {}).items()
                       if k.lower() not in ("host", "content-length")}
            req = urllib.request.Request(origin + hc["path"], data=body or None, method=hc.get("method") or "GET",
                                         headers=headers)
            try:
                with urllib.request.urlopen(req, timeout=60) as r:
                    reply = {"id": hc["id"], "status": r.status, "headers": {"Content-Type": r.headers.get(
                        "Content-Type", "")}, "body": base64.b64encode(r.read()).decode(), "error": ""}
            except urllib.error.HTTPError as e:
                reply = {"id": hc["id"], "status": e.code, "headers": {},
                         "body": base64.b64encode(e.read()).decode(), "error": ""}
            proc.stdin.write((json.dumps(reply) + "\n").encode())
            proc.stdin.flush()
            last_answer = time.time()
        end = time.time()  # the runner's output ended: it is done
        proc.stdin.close()
        proc.wait()
    finally:
        podman("rm", "-f", "-t", "0", name, check=False)
        subprocess.run(["rm", "-rf", drive])
    if first_call is None:
        raise SystemExit("the hand-run runner made no model call")
    return {"first": first_call - t0, "computer": computer - t0, "after": end - last_answer,
            "runner": last_answer - first_call}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--class", dest="classes", nargs="+", default=["base", "desktop"],
                    help="computer classes of the step (default: base desktop)")
    ap.add_argument("--keep-log", help="copy the server's log here at the end")
    ap.add_argument("--server", default=os.environ.get("MURVO_SERVER_BIN",
                                                       os.path.join(ROOT, "build", "cmd", "server", "murvo-server")))
    args = ap.parse_args()
    for image in (IMAGE, DESKTOP_IMAGE):
        if subprocess.run(["podman", "image", "exists", image]).returncode != 0:
            raise SystemExit(f"{image} is missing (scripts/setup builds it)")
    # The provider's network: the server's setting, else "bridge".
    network = os.environ.get("MURVO_COMPUTER_NETWORK") or "bridge"
    standins = [e2e.start_standin(script, var) for script, var in (
        ("model-router.mjs", "MURVO_TEST_ROUTER_URL"), ("key-service.mjs", "MURVO_TEST_KEYSERVICE_URL"),
        ("auth-service.mjs", "MURVO_TEST_AUTH_URL"))]
    engine = None
    results = {}
    try:
        router = e2e.Session("MURVO_TEST_ROUTER_URL")
        keys = e2e.Session("MURVO_TEST_KEYSERVICE_URL", {"internal_token": KEY_TOKEN})
        auth = e2e.Session("MURVO_TEST_AUTH_URL")
        k = 0
        for cls in args.classes:
            # A server of its own per class, so one class's computers are not
            # reused by the next.
            if engine:
                engine.stop()
            engine = Engine(args.server, router, keys, auth)
            eng, hand = [], []
            for n in range(args.runs):
                # Alternate the two sides so that the machine's load meets both alike.
                eng.append(engine.one(k, cls))
                desktop = eng[-1]["class"] == "desktop" or eng[-1]["class"].startswith("desktop-")
                # The same image as the engine's computer of the step.
                hand.append(by_hand(router, 1000 + k, DESKTOP_IMAGE if desktop else IMAGE, desktop, network))
                k += 1
            results[cls] = (eng, hand)
        live = keys.control("GET", "/keys")["live"]
    finally:
        if engine:
            if args.keep_log:
                with open(args.keep_log, "w") as f:
                    f.write(engine.log())
                engine.db.backup(sqlite3.connect(args.keep_log + ".db"))
            engine.stop()
        for p in standins:
            p.kill()
            p.wait()

    def med(rows, key):
        return statistics.median(r[key] for r in rows) * 1000

    print(f"runs: {args.runs} each per class, alternating, medians in ms; network {network}; "
          f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    for cls, (eng, hand) in results.items():
        print(f"class {cls} (the engine's computer: {eng[0]['class']})")
        print(f"  {'':44}{'engine':>10}{'by hand':>10}{'ratio':>8}{'engine own':>12}")
        e, h = med(eng, "first"), med(hand, "first")
        print(f"  {'POST /run (by hand: podman run) to 1st call':44}{e:10.1f}{h:10.1f}{e / h:8.2f}{e - h:12.1f}")
        e, h = med(eng, "after"), med(hand, "after")
        print(f"  {'runner last answer to review / end':44}{e:10.1f}{h:10.1f}{'':8}{e - h:12.1f}")
        print(f"  {'runner itself (first to last call)':44}{med(eng, 'runner'):10.1f}{med(hand, 'runner'):10.1f}")
        print(f"  engine: POST /run to lease {med(eng, 'ticker'):.1f}, lease to provisioning {med(eng, 'prepare'):.1f}, "
              f"provisioning to 1st call {med(eng, 'computer'):.1f}; by hand: computer started "
              f"{med(hand, 'computer'):.1f}, runner start to 1st call {med(hand, 'first') - med(hand, 'computer'):.1f}")
        own = med(eng, "ticker") + med(eng, "prepare") + (med(eng, "after") - med(hand, "after"))
        print(f"  engine's own work outside the computer (to the lease, lease to provisioning, end span over by "
              f"hand): {own:.1f}")
    print(f"live keys at the key-service stand-in after the runs: {len(live)}")


if __name__ == "__main__":
    sys.exit(main())
