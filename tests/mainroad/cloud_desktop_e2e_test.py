#!/usr/bin/env python3
"""A cloud run's desktop through the cloud link, on the real binaries: the
worker (PostgreSQL, podman) holds a desktop computer (a murvo-desktop
container with its display and x11vnc); the local server (SQLite) shows its
frame and relays its VNC stream from the worker's websocket. Input of a
person who only watches never reaches the display; once they take the
desktop over (through the local server) it does.

Usage: cloud_desktop_e2e_test.py BINARY [unittest args].
"""
import base64
import os
import socket
import struct
import subprocess
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cloud_fixture import Link, base  # noqa: E402
from e2e import need_podman, psql, wait_until  # noqa: E402


class Viewer:
    """A websocket viewer of the local VNC route (binary frames, masked as a client must)."""

    def __init__(self, port, path, token):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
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
        self.pending = b""

    def _exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError("connection ended")
            out += chunk
        return out

    def frame(self):
        """(opcode, payload) of the next frame."""
        b0, b1 = self._exact(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._exact(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._exact(8))[0]
        return b0 & 0x0F, self._exact(n)

    def read(self, n):
        """n bytes of the VNC stream, across binary messages."""
        while len(self.pending) < n:
            op, data = self.frame()
            if op == 8:
                raise EOFError("closed: " + repr(data))
            if op in (1, 2, 0):
                self.pending += data
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def send(self, data):
        mask = os.urandom(4)
        n = len(data)
        head = bytes([0x82]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def close(self):
        self.sock.close()


def inside(name, script):
    """Runs a shell script in the container; its output, errors included."""
    r = subprocess.run(["podman", "exec", name, "bash", "-c", script], capture_output=True, text=True)
    return r.stdout + r.stderr


def inside_ok(name, script):
    return subprocess.run(["podman", "exec", name, "bash", "-c", script], capture_output=True).returncode == 0


class CloudDesktop(Link):
    def plant_desktop(self):
        """A desktop computer as the worker's run engine leaves it, with the run's rows on both servers."""
        name = "murvo-test-cdesk-" + os.urandom(3).hex()
        run = subprocess.run(["podman", "run", "-d", "--name", name, "--network", "none", "-e", "DISPLAY=:99",
                              "--pull", "never", "--entrypoint", "sleep", "murvo-desktop:latest", "infinity"],
                             capture_output=True, text=True, check=True)
        self.addCleanup_case(subprocess.run, ["podman", "rm", "-f", "-t", "0", name], capture_output=True)
        cid = run.stdout.strip().splitlines()[-1]
        # x11vnc starts once the display takes clients, and the desktop is
        # ready once x11vnc takes connections; a loaded machine may be slow
        # at either, and a timeout shows what the container had to say.
        inside(name, "nohup Xvfb :99 -screen 0 1280x800x24 -ac +extension GLX +render -noreset </dev/null "
                     ">/tmp/xvfb.log 2>&1 &")
        wait_until("the display", lambda: inside_ok(name, "DISPLAY=:99 xdotool getdisplaygeometry"), 90,
                   lambda: inside(name, "cat /tmp/xvfb.log; pgrep -a Xvfb || echo 'Xvfb is not running'"))
        inside(name, "nohup x11vnc -display :99 -localhost -nopw -noclipboard -forever -shared -quiet </dev/null "
                     ">/tmp/x11vnc.log 2>&1 &")
        wait_until("x11vnc listening", lambda: inside_ok(name, "exec 3<>/dev/tcp/127.0.0.1/5900"), 90,
                   lambda: inside(name, "tail -n 30 /tmp/x11vnc.log; pgrep -a x11vnc || echo 'x11vnc is not running'"))
        ids = {k: k + "-" + uuid.uuid4().hex[:8] for k in ("t", "r", "s", "c")}
        user = "user-" + self.org
        pg = self.worker.pg_url
        psql(pg, "INSERT INTO tasks (id, org_id, project_id, title, brief, status, created_by, scratch, created_at, "
                 f"updated_at) VALUES ('{ids['t']}', '{self.org}', '', 'Desk', '', 'in_progress', '{user}', FALSE, "
                 "NOW(), NOW())")
        psql(pg, "INSERT INTO runs (id, task_id, plan_id, status, placement, ceiling, spent, created_at, updated_at) "
                 f"VALUES ('{ids['r']}', '{ids['t']}', 'p1', 'running', 'cloud', 0, 0, NOW(), NOW())")
        psql(pg, "INSERT INTO step_runs (id, run_id, step_id, computer_id, status, tokens_in, tokens_out, error, "
                 f"created_at, updated_at) VALUES ('{ids['s']}', '{ids['r']}', 'step1', '{ids['c']}', 'running', 0, 0, "
                 "'', NOW(), NOW())")
        psql(pg, "INSERT INTO computers (id, org_id, class, provider, external_id, status, host_id, host_addr, "
                 f"container, view_endpoint, used_sec, created_at, updated_at) VALUES ('{ids['c']}', '{self.org}', "
                 f"'desktop', 'podman', '{cid}', 'active', '', '', '{name}', '', 0, NOW(), NOW())")
        now = "2026-01-01T00:00:00Z"
        self.local.execute("INSERT INTO tasks (id, org_id, project_id, title, brief, status, created_by, scratch, "
                           "created_at, updated_at) VALUES (?, ?, '', 'Desk', '', 'in_progress', ?, 0, ?, ?)",
                           (ids["t"], self.org, user, now, now))
        self.local.execute("INSERT INTO runs (id, task_id, plan_id, status, placement, ceiling, spent, created_at, "
                           "updated_at) VALUES (?, ?, 'p1', 'running', 'cloud', 0, 0, ?, ?)",
                           (ids["r"], ids["t"], now, now))
        return name, ids["r"]

    def addCleanup_case(self, fn, *args, **kwargs):
        unittest.TestCase.addCleanup(self, fn, *args, **kwargs)

    def pointer(self, name):
        out = subprocess.run(["podman", "exec", "-e", "DISPLAY=:99", name, "xdotool", "getmouselocation"],
                             capture_output=True, text=True).stdout
        fields = dict(f.split(":", 1) for f in out.split() if ":" in f)
        return int(fields.get("x", -1)), int(fields.get("y", -1))

    def vnc(self, run_id):
        v = Viewer(self.local.port, f"/api/v1/runs/{run_id}/desktop/vnc", self.token)
        self.addCleanup_case(v.close)
        self.assertEqual(v.status, 101)
        return v

    def test_a_cloud_desktops_frame_and_vnc_stream_pass_through(self):
        need_podman(self)
        # Not connected: the viewer is refused with the reason, before any worker is asked.
        name, run_id = self.plant_desktop()
        v = self.vnc(run_id)
        op, data = v.frame()
        self.assertEqual((op, struct.unpack(">H", data[:2])[0], data[2:].decode()),
                         (8, 1011, "cloud is not connected for this organization"))

        self.connect()
        status, body = self.local.request("GET", f"/api/v1/runs/{run_id}/desktop/frame", self.token)
        self.assertEqual(status, 200, body)

        v = self.vnc(run_id)
        self.assertEqual(v.read(12), b"RFB 003.008\n")
        v.send(b"RFB 003.008\n")
        (count,) = v.read(1)
        self.assertIn(1, v.read(count))  # x11vnc -nopw offers no authentication
        v.send(bytes([1]))
        self.assertEqual(v.read(4), b"\0\0\0\0")
        v.send(bytes([1]))  # shared
        width, height = struct.unpack(">HH", v.read(4))
        self.assertEqual((width, height), (1280, 800))
        v.read(16)
        (name_len,) = struct.unpack(">I", v.read(4))
        v.read(name_len)

        # Watching only: the worker's relay drops the pointer, the display never sees it.
        start = self.pointer(name)
        v.send(struct.pack(">BBHH", 5, 0, 321, 123))
        v.send(struct.pack(">BBHH", 5, 0, 322, 124))
        time.sleep(1.5)
        self.assertEqual(self.pointer(name), start)
        self.assertNotEqual(start, (322, 124))

        # Taken over through the local server: the same connection now moves it.
        status, out = self.local.request("POST", f"/api/v1/runs/{run_id}/desktop/takeover", self.token, {})
        self.assertEqual(status, 200, out)
        v.send(struct.pack(">BBHH", 5, 0, 322, 124))
        wait_until("the pointer moved by the holder", lambda: self.pointer(name) == (322, 124), 10,
                   lambda: self.worker.log()[-3000:])
        status, out = self.local.request("DELETE", f"/api/v1/runs/{run_id}/desktop/takeover", self.token)
        self.assertEqual(status, 200, out)
        v.send(struct.pack(">BBHH", 5, 0, 5, 6))
        time.sleep(1.5)
        self.assertEqual(self.pointer(name), (322, 124))
        v.close()
        wait_until("the local relay's close logged", lambda: "cloud desktop viewer closed" in self.local.log(), 10,
                   self.local.log)

        # A run the worker has no desktop for: the worker's refusal ends the
        # local stream, and its close reason is in the local log.
        _, other_run = self.plant_desktop_rows_only()
        v = self.vnc(other_run)
        with self.assertRaises(EOFError):
            v.read(1)
        wait_until("the worker's reason logged here",
                   lambda: "tunnel closed: websocket: close 1011: no live desktop for this run" in self.local.log(),
                   10, self.local.log)

    def plant_desktop_rows_only(self):
        """A cloud run known to both servers but without any computer."""
        ids = {k: k + "-" + uuid.uuid4().hex[:8] for k in ("t", "r")}
        user = "user-" + self.org
        psql(self.worker.pg_url, "INSERT INTO tasks (id, org_id, project_id, title, brief, status, created_by, "
                                 f"scratch, created_at, updated_at) VALUES ('{ids['t']}', '{self.org}', '', 'Desk', "
                                 f"'', 'in_progress', '{user}', FALSE, NOW(), NOW())")
        psql(self.worker.pg_url, "INSERT INTO runs (id, task_id, plan_id, status, placement, ceiling, spent, "
                                 f"created_at, updated_at) VALUES ('{ids['r']}', '{ids['t']}', 'p1', 'running', "
                                 "'cloud', 0, 0, NOW(), NOW())")
        now = "2026-01-01T00:00:00Z"
        self.local.execute("INSERT INTO tasks (id, org_id, project_id, title, brief, status, created_by, scratch, "
                           "created_at, updated_at) VALUES (?, ?, '', 'Desk', '', 'in_progress', ?, 0, ?, ?)",
                           (ids["t"], self.org, user, now, now))
        self.local.execute("INSERT INTO runs (id, task_id, plan_id, status, placement, ceiling, spent, created_at, "
                           "updated_at) VALUES (?, ?, 'p1', 'running', 'cloud', 0, 0, ?, ?)",
                           (ids["r"], ids["t"], now, now))
        return None, ids["r"]


if __name__ == "__main__":
    base.BIN = sys.argv.pop(1)
    unittest.main()
