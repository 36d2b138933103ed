#!/usr/bin/env python3
"""The server's shutdown with work in flight on each of its long-lived
paths, on a murvo-server built with AddressSanitizer
(scripts/check/asan-server.py): a channel round waiting on a slow model, a
desktop viewer relaying a computer's VNC stream, a subscriber of the event
stream, and the task groups that run them. The usual stop signal must end
the process cleanly, with no sanitizer report: a thread that outlives what
it uses shows here as a use after free.

Usage: asan_shutdown_test.py BINARY [unittest args].
"""
import base64
import datetime
import json
import os
import socket
import subprocess
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402
from e2e import ISSUER, Session  # noqa: E402

BIN = None
KEY_TOKEN = "keys-internal-" + uuid.uuid4().hex[:8]
WS_CLIENTS = os.path.join(e2e.ROOT, "standins", "ws-clients.mjs")
OWNER_LABEL = "murvo.owner"
BANNER = b"RFB 003.008\n"
# Leaks at exit are not the question (the process-wide singletons would
# report them); any other report ends the process with its text in the log.
ASAN_OPTIONS = "detect_leaks=0:abort_on_error=0:halt_on_error=1:exitcode=66"
# Under the sanitizer on two loaded cores the shutdown's own bounds (8 s for
# the run engine, 5 s for the rounds) still hold; this is theirs and a margin.
EXIT_BOUND = 60


def ts():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S.%f+00:00")


class EventStream:
    """One subscriber of the server's event stream (the websocket clients of the stand-ins)."""

    def __init__(self, port, token):
        self.proc = subprocess.Popen(["node", WS_CLIENTS, "--url", f"ws://127.0.0.1:{port}/api/v1/events",
                                      "--token", token, "--count", "1", "--timeout-ms", "60000"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ready = self.proc.stdout.readline()

    def report(self):
        self.proc.stdin.write("report\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())["clients"][0]

    def seen(self):
        return [json.loads(m) for m in self.report()["messages"]]

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        finally:
            self.proc.stdin.close()
            self.proc.stdout.close()


class Viewer:
    """A websocket viewer of a run's desktop (binary frames)."""

    def __init__(self, port, path, token):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"Authorization: Bearer {token}\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise AssertionError("no upgrade answer: " + head.decode("latin-1"))
            head += chunk
        self.status = int(head.split(b" ")[1])

    def _exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError(f"connection ended after {out!r}")
            out += chunk
        return out

    def read(self, n):
        """n bytes of the stream, across binary messages."""
        got = b""
        while len(got) < n:
            b0, b1 = self._exact(2)
            size = b1 & 0x7F
            if size == 126:
                size = int.from_bytes(self._exact(2), "big")
            elif size == 127:
                size = int.from_bytes(self._exact(8), "big")
            data = self._exact(size)
            if b0 & 0x0F == 8:
                raise EOFError(f"closed: {data!r}")
            got += data
        return got

    def ended(self, timeout):
        """True when the server ends the connection within timeout seconds."""
        self.sock.settimeout(timeout)
        try:
            while self.sock.recv(65536):
                pass
            return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


class ShutdownUnderSanitizer(unittest.TestCase):
    def setUp(self):
        e2e.need_podman(self)
        self.auth = Session("MURVO_TEST_AUTH_URL")
        self.router = Session("MURVO_TEST_ROUTER_URL")
        self.keys = Session("MURVO_TEST_KEYSERVICE_URL", {"internal_token": KEY_TOKEN})
        self.srv = e2e.Server(BIN, "local", {"AUTH_JWKS_URL": self.auth.base + "/.well-known/jwks.json",
                                             "AUTH_ISSUER": ISSUER, "SMART_ROUTER_URL": self.router.base,
                                             "QUENDEL_BASE_URL": self.keys.base,
                                             "QUENDEL_INTERNAL_TOKEN": KEY_TOKEN, "ASAN_OPTIONS": ASAN_OPTIONS})
        self.addCleanup(self.srv.stop)
        self.token = self.auth.control("POST", "/mint", {"org_id": "org-a", "sub": "user-a"})["token"]

    def call(self, method, path, body=None):
        return self.srv.request(method, "/api/v1" + path, self.token, body=body)

    def desktop_of_a_run(self):
        """A run whose desktop computer is a real container with a VNC-like
        server inside (a banner, then silence): its rows as the run engine leaves them."""
        name = "murvo-asan-desk-" + os.urandom(3).hex()
        made = subprocess.run(["podman", "run", "-d", "--name", name, "--network", "none", "--label",
                               f"{OWNER_LABEL}=asan-shutdown-{os.getpid()}", "--pull", "never", "--entrypoint",
                               "sleep", "murvo-base:latest", "infinity"], capture_output=True, text=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.addCleanup(subprocess.run, ["podman", "rm", "-f", "-t", "0", name], capture_output=True)
        cid = made.stdout.strip().splitlines()[-1]
        banner = BANNER.decode().strip()
        subprocess.run(["podman", "exec", name, "bash", "-c",
                        f"nohup sh -c '(printf \"{banner}\\n\"; sleep 3600) | nc -l 127.0.0.1 5900' "
                        ">/dev/null 2>&1 &"], check=True, capture_output=True)
        # 5900 is 170C: listening (0A) on 127.0.0.1.
        e2e.wait_until("the desktop's port listening", lambda: subprocess.run(
            ["podman", "exec", name, "grep", "-qi", ":170C 00000000:0000 0A", "/proc/net/tcp"],
            capture_output=True).returncode == 0, 30, self.srv.log)
        ids = {k: k + "-" + uuid.uuid4().hex[:8] for k in ("t", "r", "s", "c")}
        now = ts()
        self.srv.execute("INSERT INTO tasks (id, org_id, project_id, title, brief, status, created_by, scratch, "
                         "created_at, updated_at) VALUES (?, 'org-a', '', 'Desk', '', 'in_progress', 'user-a', 0, ?, ?)",
                         (ids["t"], now, now))
        self.srv.execute("INSERT INTO runs (id, task_id, plan_id, status, placement, ceiling, spent, created_at, "
                         "updated_at) VALUES (?, ?, 'p1', 'running', 'local', 0, 0, ?, ?)", (ids["r"], ids["t"], now, now))
        self.srv.execute("INSERT INTO step_runs (id, run_id, step_id, computer_id, status, tokens_in, tokens_out, "
                         "error, created_at, updated_at) VALUES (?, ?, 'step1', ?, 'running', 0, 0, '', ?, ?)",
                         (ids["s"], ids["r"], ids["c"], now, now))
        self.srv.execute("INSERT INTO computers (id, org_id, class, provider, external_id, status, host_id, host_addr, "
                         "container, view_endpoint, used_sec, created_at, updated_at) VALUES (?, 'org-a', 'desktop', "
                         "'podman', ?, 'active', '', '', ?, '', 0, ?, ?)", (ids["c"], cid, name, now, now))
        return ids["r"]

    def test_a_stop_signal_with_work_in_flight_on_every_path(self):
        # The process under test carries the sanitizer's runtime.
        with open(f"/proc/{self.srv.proc.pid}/maps") as f:
            self.assertIn("libasan", f.read(), f"{BIN} is not built with AddressSanitizer")

        # A subscriber of the event stream, which hears the round begin.
        events = EventStream(self.srv.port, self.token)
        self.addCleanup(events.close)
        self.assertEqual(json.loads(events.ready or "{}").get("opened"), 1, events.ready)

        # A desktop viewer, its relay streaming from the computer.
        run_id = self.desktop_of_a_run()
        viewer = Viewer(self.srv.port, f"/api/v1/runs/{run_id}/desktop/vnc", self.token)
        self.addCleanup(viewer.close)
        self.assertEqual(viewer.status, 101)
        self.assertEqual(viewer.read(len(BANNER)), BANNER)

        # A channel round whose agent waits on a slow model.
        ada = "agent-" + uuid.uuid4().hex[:8]
        self.srv.execute("INSERT INTO agents (id, org_id, name, role, model, status, created_at, updated_at) "
                         "VALUES (?, 'org-a', 'Ada', 'writer', '', 'active', ?, ?)", (ada, ts(), ts()))
        ch = self.call("POST", "/channels", {"name": "Room", "agent_ids": [ada]})[1]["channel"]
        self.router.control("POST", "/script", {"replies": [{"content": "too late", "delay_ms": 120000}]})
        self.assertEqual(self.call("POST", f"/channels/{ch['id']}/messages", {"text": "hello"})[0], 200)
        e2e.wait_until("the model asked", lambda: any(r["path"].endswith("/chat/completions")
                                                      for r in self.router.requests()), 60, self.srv.log)
        e2e.wait_until("channel.typing on the event stream",
                       lambda: any(e["type"] == "channel.typing" for e in events.seen()), 30, self.srv.log)
        self.assertEqual(self.call("GET", f"/channels/{ch['id']}/messages")[1]["responding"], ada)

        # The usual stop signal, with all of it in flight.
        began = time.monotonic()
        self.srv.proc.terminate()
        try:
            self.srv.proc.wait(timeout=EXIT_BOUND)
        except subprocess.TimeoutExpired:
            self.fail(f"no exit within {EXIT_BOUND} s of SIGTERM; server log:\n" + self.srv.log()[-6000:])
        took = time.monotonic() - began
        log = self.srv.log()
        report = log[log.find("==ERROR: AddressSanitizer"):] if "AddressSanitizer" in log else ""
        self.assertEqual(report, "", "sanitizer report at shutdown:\n" + report[:8000])
        self.assertEqual(self.srv.proc.returncode, 0, log[-6000:])
        self.assertIn("server exited gracefully", log)
        # The viewer's and the subscriber's connections went with the server.
        self.assertTrue(viewer.ended(10), "the viewer's connection outlived the server")
        e2e.wait_until("the event stream closed", lambda: events.report()["closed"], 10, lambda: log)
        print(f"shutdown under the sanitizer took {took:.1f} s", file=sys.stderr)


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main()
