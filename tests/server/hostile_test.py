#!/usr/bin/env python3
"""A hostile client against the real murvo-server (API mode on PostgreSQL, so
no computers are touched): requests cut short or over the cap, repeated keys,
faults of the smaller routes, huge paths in the log, crowds of idle sockets,
event streams and slow bodies. Usage: hostile_test.py BINARY [unittest args].
"""
import json
import os
import resource
import secrets
import select
import selectors
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402
from e2e import free_port, psql  # noqa: E402

BIN = None
TOO_MANY_ASKS = "this step already waits for a person on 32 requests for permission; the call is refused"


class Server(e2e.Process):
    """murvo-server in API mode, its open-files limit set by prlimit when asked."""

    def __init__(self, env, nofile=None):
        port = free_port()
        argv = [BIN, "-mode", "api"]
        if nofile:
            argv = ["prlimit", f"--nofile={nofile}:{nofile}", *argv]
        super().__init__(argv, {"PORT": str(port), "MURVO_LISTEN_HOST": "127.0.0.1", **env})
        self.wait_listening(port)
        self.pid = self.server_pid()

    def server_pid(self):
        """The server's own process (prlimit execs it, so the same one)."""
        return self.proc.pid

    def rss(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0


def raw(port, data, close_send=False, timeout=10):
    """Sends bytes on a fresh socket; the status of the answer (0 when none came)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(data)
        if close_send:
            s.shutdown(socket.SHUT_WR)
        got = b""
        while b"\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        return int(got.split(b" ")[1]) if got.startswith(b"HTTP/1.1 ") else 0
    except OSError:
        return 0
    finally:
        s.close()


def head(method, path, token, extra=""):
    return (f"{method} {path} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n"
            f"Content-Type: application/json\r\n{extra}\r\n").encode()


class Hostile(unittest.TestCase):
    def setUp(self):
        self.url = e2e.pg_schema_url(self, "hostile_")
        self.auth = e2e.Session("MURVO_TEST_AUTH_URL")
        self.env = {"DATABASE_URL": self.url, "AUTH_JWKS_URL": self.auth.base + "/.well-known/jwks.json",
                    "AUTH_ISSUER": e2e.ISSUER}
        self.token = self.mint("user-a", "org-a")

    def mint(self, sub, org):
        return self.auth.control("POST", "/mint", {"sub": sub, "org_id": org})["token"]

    def start(self, nofile=None):
        srv = Server(self.env, nofile)
        self.addCleanup(srv.stop)
        return srv

    def api(self, srv, method, path, body=None, token=None, raw_json=None):
        return e2e.Server.request(srv, method, "/api/v1" + path, token or self.token, body,
                                  raw=raw_json.encode() if raw_json else None)

    def test_hostile_requests_are_refused_and_change_nothing(self):
        srv = self.start()
        root = os.path.join(srv.tmp.name, "drives")
        os.makedirs(root)
        self.assertEqual(self.api(srv, "PUT", "/settings", {"drive_root": root})[0], 200)
        other = os.path.join(srv.tmp.name, "elsewhere")
        os.makedirs(other)
        body = json.dumps({"drive_root": other}).encode()
        # A task with a completed run and an open ask, and another organisation's drive.
        psql(self.url, "INSERT INTO tasks (id, org_id, project_id, title, brief, status, created_by, scratch, "
                       "created_at, updated_at) VALUES ('t1', 'org-a', '', 'Done', '', 'in_progress', 'user-a', "
                       "FALSE, NOW(), NOW())")
        psql(self.url, "INSERT INTO plans (id, task_id, version, status, created_at, updated_at) VALUES "
                       "('p1', 't1', 1, 'approved', NOW(), NOW())")
        psql(self.url, "INSERT INTO steps (id, plan_id, role, instruction, computer_class, token_budget, step_cap, "
                       "created_at, updated_at) VALUES ('s1', 'p1', 'writer', 'w', 'base', 1000, 10, NOW(), NOW())")
        psql(self.url, "INSERT INTO runs (id, task_id, plan_id, status, placement, ceiling, spent, created_at, "
                       "updated_at) VALUES ('r1', 't1', 'p1', 'completed', 'local', 0, 0, NOW(), NOW())")
        psql(self.url, "INSERT INTO step_runs (id, run_id, step_id, status, tokens_in, tokens_out, created_at, "
                       "updated_at) VALUES ('sr1', 'r1', 's1', 'running', 0, 0, NOW(), NOW())")
        psql(self.url, "INSERT INTO asks (id, step_run_id, question, kind, status, created_at, updated_at) VALUES "
                       "('a1', 'sr1', 'Allow quibra.create?', 'policy', 'open', NOW(), NOW())")
        status, out = self.api(srv, "POST", "/drives", {"name": "theirs"}, token=self.mint("user-b", "org-b"))
        self.assertEqual(status, 200, out)
        theirs = out["drive"]["ID"]
        no_sub = self.auth.control("POST", "/mint", {"sub": None, "org_id": "org-a"})["token"]
        no_org = self.auth.control("POST", "/mint", {"sub": "user-a", "org_id": None})["token"]
        cap = 27262976
        chunked = head("PUT", "/api/v1/settings", self.token, "Transfer-Encoding: chunked\r\n")
        chunk = b"x" * (1 << 20)
        over = chunked + b"".join(b"100000\r\n" + chunk + b"\r\n" for _ in range(cap // len(chunk) + 1)) + b"0\r\n\r\n"
        cases = [
            ("settings cut one byte short",
             lambda: raw(srv.port, head("PUT", "/api/v1/settings", self.token,
                                        f"Content-Length: {len(body) + 1}\r\n") + body, close_send=True), (400, 0)),
            ("settings chunked over the cap", lambda: raw(srv.port, over), (413, 0)),
            ("an answer with its key twice",
             lambda: self.api(srv, "POST", "/asks/a1/answer", raw_json='{"answer":"deny","answer":"allow_always"}'),
             (400,)),
            ("cancel of a completed run", lambda: self.api(srv, "POST", "/runs/r1/cancel")[0], (409,)),
            ("a user token without sub", lambda: self.api(srv, "GET", "/me", token=no_sub)[0], (401,)),
            ("a parent drive of another organisation",
             lambda: self.api(srv, "POST", "/drives", {"name": "mine", "parent_id": theirs})[0], (404,)),
            ("passports without an organisation",
             lambda: self.api(srv, "POST", "/passports", {"agent_id": "a", "scopes": ["x"]}, token=no_org)[0],
             (403,)),
        ]
        for name, call, statuses in cases:
            with self.subTest(name):
                got = call()
                if isinstance(got, tuple):
                    got = got[0]
                self.assertIn(got, statuses, name)
        status, out = self.api(srv, "GET", "/settings")
        self.assertEqual(out["drive_root"], root)
        self.assertEqual(psql(self.url, "SELECT status FROM runs WHERE id = 'r1'"), [("completed",)])
        self.assertEqual(psql(self.url, "SELECT status FROM asks WHERE id = 'a1'"), [("open",)])
        self.assertEqual(psql(self.url, "SELECT COUNT(*) FROM policy_rules WHERE priority = 5"), [("0",)])
        self.assertEqual(psql(self.url, "SELECT COUNT(*) FROM drives WHERE name = 'mine'"), [("0",)])
        self.assertEqual(psql(self.url, "SELECT COUNT(*) FROM passports"), [("0",)])
        status, out = self.api(srv, "POST", "/runs/r1/cancel")
        self.assertEqual(out.get("status"), "completed", out)

        # A 60 KB path without a token writes under 1 KB of log.
        before = os.path.getsize(srv.log_path)
        self.assertEqual(raw(srv.port, b"GET /api/v1/" + b"a" * 60000 + b" HTTP/1.1\r\nHost: x\r\n\r\n"), 401)
        time.sleep(0.3)
        grown = os.path.getsize(srv.log_path) - before
        print(f"\nlog written for a 60 KB path: {grown} bytes", file=sys.stderr)
        self.assertLess(grown, 1024)

    def test_callers_without_an_organisation_are_refused_everywhere(self):
        srv = self.start()
        no_org = self.mint("user-a", None)
        # Every table's row count, so that "nothing stored" covers them all.
        tables = [t for (t,) in psql(self.url, "SELECT table_name FROM information_schema.tables WHERE "
                                               "table_schema = current_schema() ORDER BY 1")]
        self.assertIn("agents", tables)
        counts = " UNION ALL ".join(f"SELECT '{t}', COUNT(*) FROM {t}" for t in tables)
        before = psql(self.url, counts)
        skill = {"slug": "s", "name": "S", "description": "d", "body": "# S"}
        routes = [
            ("GET", "/tasks", None), ("POST", "/tasks", {"title": "t", "brief": "b"}),
            ("POST", "/tasks/enhance", {"title": "t", "brief": "b"}), ("GET", "/tasks/t1", None),
            ("PUT", "/tasks/t1/schedule", {"cron": "0 9 * * *"}), ("POST", "/tasks/t1/distill", {}),
            ("GET", "/computers", None), ("GET", "/asks", None), ("POST", "/commands", {"text": "hi"}),
            ("GET", "/album", None), ("GET", "/runs", None), ("POST", "/runs/pause-all", {}),
            ("GET", "/agents", None), ("POST", "/agents", {"name": "A", "role": "writer"}),
            ("PATCH", "/agents/a1", {"name": "B"}), ("DELETE", "/agents/a1", None), ("GET", "/models", None),
            ("GET", "/fleet", None), ("GET", "/stats", None), ("POST", "/roster/recommend", {"brief": "b"}),
            ("GET", "/agents/a1/messages", None), ("POST", "/agents/a1/messages", {"text": "hi"}),
            ("GET", "/agents/a1/skills", None), ("PUT", "/agents/a1/skills", {"skills": ["s"]}),
            ("GET", "/skills", None), ("POST", "/skills", skill), ("GET", "/skills/s", None),
            ("PUT", "/skills/s", skill), ("DELETE", "/skills/s", None), ("POST", "/skills/s/enabled", {"enabled": True}),
            ("POST", "/skills/preview", {"source": "x"}), ("POST", "/skills/import", {"source": "x"}),
            ("POST", "/skills/lint", {"body": "# S"}), ("POST", "/skills/s/scan", {}),
            ("GET", "/skills/scan/version", None), ("POST", "/skills/scan", {"files": {}}),
            ("GET", "/mcp/servers", None), ("POST", "/mcp/servers", {"name": "m", "url": "http://127.0.0.1:9/mcp"}),
            ("PUT", "/mcp/servers/m", {"url": "http://127.0.0.1:9/mcp"}), ("DELETE", "/mcp/servers/m", None),
            ("POST", "/mcp/servers/m/connect", {}), ("PUT", "/mcp/servers/m/tools/t/policy", {"policy": "ask"}),
            ("POST", "/cloud/connect", {}), ("GET", "/cloud/status", None),
            ("GET", "/channels", None), ("POST", "/channels", {"name": "c", "agent_ids": []}),
            ("GET", "/chat/cards", None), ("GET", "/settings", None), ("PUT", "/settings", {"drive_root": "/tmp"}),
            ("GET", "/drives", None), ("POST", "/drives", {"name": "d"}), ("POST", "/projects", {"name": "p"}),
            ("GET", "/projects", None), ("GET", "/passports", None),
            ("POST", "/passports", {"agent_id": "a", "scopes": ["x"]}), ("GET", "/desktop/takeovers", None),
            ("GET", "/voice", None), ("PUT", "/voice", {"voice": "x"}), ("GET", "/integrations", None),
            ("GET", "/manager/messages", None), ("GET", "/fleet/storage", None), ("POST", "/fleet/prune", {}),
        ]
        for method, path, body in routes:
            with self.subTest(f"{method} {path}"):
                status, out = self.api(srv, method, path, body, token=no_org)
                self.assertEqual(status, 403, out)
                self.assertIn("names no organization", out.get("error", ""), out)
        self.assertEqual(psql(self.url, counts), before)
        # Who is signed in still answers, and a caller with an organisation passes.
        self.assertEqual(self.api(srv, "GET", "/me", token=no_org)[0], 200)
        self.assertEqual(self.api(srv, "GET", "/skills")[0], 200)

    def test_crowds_of_idle_sockets_and_event_streams(self):
        # The server's limit below ours, so that our idle sockets fill its cap.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 19000  # more than the server's cap of connections
        if hard != resource.RLIM_INFINITY and hard < want + 500:
            self.skipTest(f"the open-files limit ({hard}) is below {want + 500}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (want + 500, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        srv = self.start(nofile=16384)
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])
        for _ in range(want):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", srv.port))
            except BlockingIOError:
                pass
            idle.append(s)
        time.sleep(2)
        started = time.monotonic()
        status, out = self.api(srv, "GET", "/me")
        took = time.monotonic() - started
        print(f"\n{want} idle sockets: GET /api/v1/me {status} in {took * 1000:.0f} ms", file=sys.stderr)
        self.assertEqual(status, 200, out)
        for s in idle:
            s.close()
        idle.clear()
        # 100 event streams of one person: the 65th and later are refused.
        upgrade = (f"GET /api/v1/events HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                   f"Authorization: Bearer {self.token}\r\n\r\n").encode()
        streams, statuses = [], []
        self.addCleanup(lambda: [s.close() for s in streams])
        for _ in range(100):
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
            s.sendall(upgrade)
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            statuses.append(int(got.split(b" ")[1]))
            streams.append(s)
        self.assertEqual(statuses.count(101), 64)
        self.assertEqual(statuses[64], 429)

    def held_asks(self, want, path, body):
        """Holds `want` asks of one kind open from want/32 step runs; the server's
        threads, the p99 of two lists meanwhile, the 33rd call of a step run,
        a caller that went before its call was served, and one answer."""
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < want + 500:
            self.skipTest(f"the open-files limit ({hard}) is below {want + 500}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want + 500), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        secret = "hostile-" + secrets.token_hex(8)
        self.env["MURVO_STEP_TOKEN_SECRET"] = secret
        srv = self.start()
        # The project's grant names an MCP server by URL; the shipped rules ask
        # a person before any MCP write, and nothing is sent before the answer.
        psql(self.url, "INSERT INTO grants (id, org_id, paths, hosts, tools, mcp_servers, source, created_at, "
                       "updated_at) VALUES ('g1', 'org-a', '[]', '[]', '[]', '[\"http://127.0.0.1:9/mcp\"]', 'test', "
                       "NOW(), NOW())")
        psql(self.url, "INSERT INTO projects (id, org_id, name, repo_url, default_branch, grant_id, created_by, "
                       "created_at, updated_at) VALUES ('pr1', 'org-a', 'P', '', '', 'g1', 'user-a', NOW(), NOW())")
        psql(self.url, "INSERT INTO tasks (id, org_id, project_id, title, brief, status, created_by, scratch, "
                       "created_at, updated_at) VALUES ('t1', 'org-a', 'pr1', 'Held', '', 'in_progress', 'user-a', "
                       "FALSE, NOW(), NOW())")
        psql(self.url, "INSERT INTO plans (id, task_id, version, status, created_at, updated_at) VALUES "
                       "('p1', 't1', 1, 'approved', NOW(), NOW())")
        psql(self.url, "INSERT INTO steps (id, plan_id, role, instruction, computer_class, token_budget, step_cap, "
                       "created_at, updated_at) VALUES ('s1', 'p1', 'writer', 'w', 'base', 1000, 10, NOW(), NOW())")
        psql(self.url, "INSERT INTO runs (id, task_id, plan_id, status, placement, ceiling, spent, created_at, "
                       "updated_at) VALUES ('r1', 't1', 'p1', 'running', 'local', 0, 0, NOW(), NOW())")
        # 32 open asks a step run at most; one more step run for the callers that go.
        runs = [f"sr{i}" for i in range((want + 31) // 32 + 1)]
        psql(self.url, "INSERT INTO step_runs (id, run_id, step_id, status, tokens_in, tokens_out, created_at, "
                       "updated_at) VALUES " + ", ".join(f"('{r}', 'r1', 's1', 'running', 0, 0, NOW(), NOW())"
                                                          for r in runs))
        tokens = [e2e.step_token(secret, "org-a", "r1", r) for r in runs]
        data = json.dumps(body).encode()
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        for i in range(want):
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=30)
            s.sendall(head("POST", path, tokens[i // 32], f"Content-Length: {len(data)}\r\n") + data)
            socks.append(s)
        threads_of = lambda: int(open(f"/proc/{srv.pid}/status").read().split("Threads:")[1].split()[0])
        open_asks = lambda: int(psql(self.url, "SELECT COUNT(*) FROM asks WHERE status = 'open'")[0][0])
        peak = threads_of()
        deadline = time.time() + 120
        while time.time() < deadline:
            peak = max(peak, threads_of())
            if open_asks() >= want:
                break
            time.sleep(0.2)
        self.assertEqual(open_asks(), want)
        # The 33rd call of one step run is refused at once, nothing stored.
        started = time.monotonic()
        status, out = e2e.Server.request(srv, "POST", path, tokens[0], body)
        self.assertLess(time.monotonic() - started, 2.0)
        self.assertEqual(int(psql(self.url, "SELECT COUNT(*) FROM asks")[0][0]), want)
        # Callers that go at once, before a worker serves them, leave no ask:
        # their calls are judged (a decision is recorded) and nobody is asked.
        gone = runs[-1]
        decided = lambda: int(psql(self.url, f"SELECT COUNT(*) FROM audit_entries WHERE step_run_id = '{gone}'")[0][0])
        for _ in range(16):
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=30)
            # Corked, the request and the end of the connection leave in one
            # segment: the server never sees the call before its caller has
            # gone, however late this process is scheduled between the two.
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
            s.sendall(head("POST", path, tokens[-1], f"Content-Length: {len(data)}\r\n") + data)
            s.shutdown(socket.SHUT_WR)
            s.close()
        deadline = time.time() + 60
        while time.time() < deadline and decided() < 16:
            time.sleep(0.1)
        self.assertEqual(decided(), 16)
        self.assertEqual(int(psql(self.url, f"SELECT COUNT(*) FROM asks WHERE step_run_id = '{gone}'")[0][0]), 0)
        # Workers the flood of calls added leave once idle (3 s); the held calls keep none.
        for _ in range(50):
            threads = threads_of()
            if threads < 100:
                break
            time.sleep(0.2)
        self.assertLess(threads, 100)
        p99 = {}
        for list_path in ("/me", "/asks"):
            took = []
            for _ in range(50):
                t0 = time.monotonic()
                status, _ = self.api(srv, "GET", list_path)
                took.append(time.monotonic() - t0)
                self.assertEqual(status, 200, list_path)
            p99[list_path] = sorted(took)[49]
        print(f"\n{want} held asks of {path}: {threads} server threads ({peak} at most while they arrived), p99 of "
              f"50 GET /api/v1/me {p99['/me'] * 1000:.1f} ms, GET /api/v1/asks {p99['/asks'] * 1000:.1f} ms",
              file=sys.stderr)
        # Workers blocked on a lock that more threads could only join (the
        # organisation's decision history) start no spares while calls arrive.
        self.assertLess(peak, 100)
        # The figure is printed above; the check only tells a server whose held
        # calls starve the rest (those wait for the asks' 180 s) from a busy one.
        for list_path in p99:
            self.assertLess(p99[list_path], 2.0, list_path)
        # The person answers one ask: exactly its call returns.
        ask = psql(self.url, "SELECT id FROM asks WHERE status = 'open' LIMIT 1")[0][0]
        self.assertEqual(self.api(srv, "POST", f"/asks/{ask}/answer", {"answer": "deny"})[0], 200)
        answered = []
        with selectors.DefaultSelector() as sel:
            for s in socks:
                sel.register(s, selectors.EVENT_READ)
            deadline = time.time() + 10
            while time.time() < deadline and not answered:
                answered = [key.fileobj for key, _ in sel.select(0.2)]
            time.sleep(0.5)  # and no other call returns meanwhile
            answered = [key.fileobj for key, _ in sel.select(0)] or answered
        self.assertEqual(len(answered), 1)
        return out, answered[0].recv(65536)

    def test_thousands_of_held_asks_hold_no_thread(self):
        out, reply = self.held_asks(2100, "/api/v1/gw/authorize", {"tool": "quibra.page"})
        self.assertEqual(out, {"decision": "deny", "reason": TOO_MANY_ASKS, "person_answered": False})
        self.assertTrue(reply.startswith(b"HTTP/1.1 403"))

    def test_thousands_of_held_mcp_writes_hold_no_thread(self):
        body = {"server": "http://127.0.0.1:9/mcp", "tool": "write_thing", "args": "{}"}
        out, reply = self.held_asks(2048, "/api/v1/gw/mcp/call", body)
        self.assertEqual(out["error"], f"not allowed to write_thing on http://127.0.0.1:9/mcp: {TOO_MANY_ASKS}")
        self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply[:200])
        self.assertIn(b"refused by a person", reply)

    def github_server(self):
        """A server with the GitHub App of the code-host stand-in, and a
        plain HTTP helper for it: (server, http(method, path, headers, body,
        port) -> (status, lower-cased headers, text))."""
        import http.client as http_client
        import subprocess
        import tempfile
        keys = tempfile.mkdtemp(prefix="hostile-gh-")
        self.addCleanup(subprocess.run, ["rm", "-rf", keys])
        key = os.path.join(keys, "app.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                       check=True, capture_output=True)
        public = subprocess.run(["openssl", "pkey", "-in", key, "-pubout"], check=True, capture_output=True).stdout
        gh = e2e.Session("MURVO_TEST_GITHUB_APP_URL", {
            "public_key": public.decode(), "client_id": "Iv1.hostile", "client_secret": "hostile-secret",
            "installations": [{"id": 42, "account": {"login": "b-corp", "type": "Organization"},
                               "repository_selection": "all", "repos": []}],
            "users": {"ghu_b": [42], "ghu_a": [42]}, "codes": {"code-b": "ghu_b", "code-a": "ghu_a"},
            "callback": "http://127.0.0.1:9/integrations/github/callback", "install_code": "code-b",
            "install_id": 42})
        self.env.update({"GITHUB_APP_CLIENT_ID": "Iv1.hostile", "GITHUB_APP_PRIVATE_KEY_PATH": key,
                         "GITHUB_APP_CLIENT_SECRET": "hostile-secret", "MURVO_GITHUB_API_URL": gh.base,
                         "MURVO_GITHUB_WEB_URL": gh.base})
        srv = self.start()

        def http(method, path, headers=None, body=None, port=srv.port):
            conn = http_client.HTTPConnection("127.0.0.1", port, timeout=30)
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            out = (r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read().decode(errors="replace"))
            conn.close()
            return out
        return srv, http

    def test_a_github_install_finishes_only_for_its_starter(self):
        """An organisation-a member's install state, finished from an
        organisation-b person's browser or session, links nothing and keeps
        the state; the member's own browser then links."""
        import urllib.parse
        srv, http = self.github_server()
        person_b = self.mint("person-b", "org-b")
        status, headers, text = http("POST", "/api/v1/integrations/github/start",
                                     {"Authorization": "Bearer " + self.token})
        self.assertEqual(status, 200, text)
        state = json.loads(text)["state"]
        cookie = headers["set-cookie"].split(";")[0]
        # The person of organisation b opens the member's install link and
        # signs in to GitHub: GitHub sends their browser back with their grant.
        install = urllib.parse.urlsplit(json.loads(text)["url"])
        status, headers, _ = http("GET", install.path + "?" + install.query, port=install.port)
        self.assertEqual(status, 302)
        query = urllib.parse.urlsplit(headers["location"]).query
        self.assertIn("state=" + state, query)
        links = lambda: int(psql(self.url, "SELECT COUNT(*) FROM settings WHERE key LIKE 'gh_inst:%'")[0][0])
        pending = lambda: int(psql(self.url, f"SELECT COUNT(*) FROM settings WHERE key = 'gh_state:{state}'")[0][0])
        finish = json.dumps(dict(urllib.parse.parse_qsl(query)))
        refused = [
            ("b's browser, no binding", "GET", "/integrations/github/callback?" + query, {}, None),
            ("b's browser, a made-up binding", "GET", "/integrations/github/callback?" + query,
             {"Cookie": f"murvo_gh_{state}={'0' * 32}"}, None),
            ("b's session", "POST", "/api/v1/integrations/github/finish",
             {"Authorization": "Bearer " + person_b, "Content-Type": "application/json"}, finish),
            ("a member's session of another organisation", "POST", "/api/v1/integrations/github/finish",
             {"Authorization": "Bearer " + self.mint("user-a", "org-b"), "Content-Type": "application/json"}, finish),
        ]
        for what, method, path, hdrs, body in refused:
            status, _, text = http(method, path, hdrs, body)
            self.assertEqual(status, 403, f"{what}: {text[:300]}")
            self.assertIn("started by someone else or in another browser", text, what)
            self.assertEqual((links(), pending()), (0, 1), what)
        # The member's own browser, back from their own sign-in, finishes it.
        self.assertIn("code=code-b", query)
        own = query.replace("code=code-b", "code=code-a")
        status, _, text = http("GET", "/integrations/github/callback?" + own, {"Cookie": cookie})
        self.assertEqual(status, 200, text[:300])
        self.assertIn("GitHub is connected", text)
        self.assertEqual(psql(self.url, "SELECT org_id, user_id FROM settings WHERE key LIKE 'gh_inst:%'"),
                         [("org-a", "user-a")])
        self.assertEqual(pending(), 0)

    def test_github_connect_refuses_bad_input_and_bounds_its_starts(self):
        from concurrent.futures import ThreadPoolExecutor
        srv, http = self.github_server()
        start = "/api/v1/integrations/github/start"
        signed = {"Authorization": "Bearer " + self.token}
        status, _, text = http("POST", start, signed)
        self.assertEqual(status, 200, text)
        state = json.loads(text)["state"]
        pending = lambda: int(psql(self.url, f"SELECT COUNT(*) FROM settings WHERE key = 'gh_state:{state}'")[0][0])
        links = lambda: int(psql(self.url, "SELECT COUNT(*) FROM settings WHERE key LIKE 'gh_inst:%'")[0][0])
        # Bad input: the request, the clear answer, and nothing consumed.
        rows = [
            ("a repeated state, the live one last", f'{{"state":"junk","state":"{state}","code":"nope"}}',
             "Duplicate key: state."),
            ("a repeated state, the live one first", f'{{"state":"{state}","code":"nope","state":"junk"}}',
             "Duplicate key: state."),
            ("a repeated code", f'{{"state":"{state}","code":"code-a","code":"code-b","installation_id":42}}',
             "Duplicate key: code."),
        ]
        for what, body, said in rows:
            status, _, text = http("POST", "/api/v1/integrations/github/finish",
                                   dict(signed, **{"Content-Type": "application/json"}), body)
            self.assertEqual((status, json.loads(text).get("error")), (400, said), what)
            self.assertEqual((pending(), links()), (1, 0), what)
        # The callback pages are kept by no cache, named to no other site and
        # framed by none, whatever they answer.
        for path in ("/integrations/github/callback?state=" + "0" * 32 + "&code=code-a&installation_id=42",
                     "/integrations/github/callback?setup_action=request",
                     "/integrations/google/callback?state=s&code=c"):
            status, headers, _ = http("GET", path)
            self.assertEqual((headers.get("cache-control"), headers.get("referrer-policy"),
                              headers.get("x-frame-options")), ("no-store", "no-referrer", "DENY"), (path, status))
        # One person starting 2000 times, 16 at once, keeps 20 open starts;
        # another person's start of the same organisation stays.
        other = self.mint("user-c", "org-a")
        status, _, text = http("POST", start, {"Authorization": "Bearer " + other})
        theirs = json.loads(text)["state"]
        began = time.time()
        with ThreadPoolExecutor(16) as pool:
            statuses = list(pool.map(lambda _: http("POST", start, signed)[0], range(2000)))
        took = time.time() - began
        self.assertEqual(set(statuses), {200})
        self.assertEqual(psql(self.url, "SELECT user_id, COUNT(*) FROM settings WHERE key LIKE 'gh_state:%' "
                                        "GROUP BY user_id ORDER BY user_id"), [("user-a", "20"), ("user-c", "1")])
        self.assertEqual(int(psql(self.url, f"SELECT COUNT(*) FROM settings WHERE key = 'gh_state:{theirs}'")[0][0]), 1)
        print(f"\n2000 GitHub starts of one person in {took:.1f} s, load {os.getloadavg()[0]:.1f}", file=sys.stderr)

    def test_slow_signed_in_bodies_wait_on_disk(self):
        srv = self.start()
        time.sleep(1)
        base = srv.rss()
        declared = 26 * 1024 * 1024 - 1
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        sent = 3 * 1024 * 1024  # ahead of the minimum rate for the length of the test
        # 60 bodies from 15 people: each person's 4 fit their share (128 MiB),
        # all of them together would pass the server's 512 MiB.
        tokens = [self.mint(f"spooler-{i}", "org-a") for i in range(15)]
        for i in range(60):
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=30)
            s.sendall(head("PUT", "/api/v1/settings", tokens[i % 15], f"Content-Length: {declared}\r\n"))
            try:
                s.sendall(b"x" * sent)
            except OSError:
                pass  # refused and closed before the body went out
            socks.append(s)
        refused = 0
        deadline = time.time() + 20
        pending = list(socks)
        while pending and time.time() < deadline:
            ready, _, _ = select.select(pending, [], [], 1.0)
            if not ready and refused:
                break
            for s in ready:
                got = s.recv(4096)
                self.assertTrue(got.startswith(b"HTTP/1.1 503"), got[:100])
                self.assertIn(b"Retry-After:", got)
                refused += 1
                pending.remove(s)
        # What the open bodies hold in the spool folder (files without a name,
        # seen through the server's open files).
        spool = os.path.join(srv.data_dir, "tmp")
        held = 0
        for fd in os.listdir(f"/proc/{srv.pid}/fd"):
            try:
                if os.readlink(f"/proc/{srv.pid}/fd/{fd}").startswith(spool):
                    held += os.stat(f"/proc/{srv.pid}/fd/{fd}").st_size
            except OSError:
                pass
        grown = srv.rss() - base
        print(f"\n60 slow bodies of {declared} bytes, {sent} sent each: {refused} refused 503, {held / 1e6:.1f} MB "
              f"spooled, RSS grew {grown / 1e6:.1f} MB", file=sys.stderr)
        self.assertEqual(refused, 60 - (512 * 1024 * 1024) // (declared + 1))
        self.assertLess(held, 512 * 1024 * 1024)
        self.assertLess(grown, 200e6)
        # An ordinary request still goes through.
        root = os.path.join(srv.tmp.name, "drives")
        os.makedirs(root)
        self.assertEqual(self.api(srv, "PUT", "/settings", {"drive_root": root})[0], 200)


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main()
