#!/usr/bin/env python3
"""End-to-end tests of murvo-server's start-up, frame and shutdown.

Each case starts the real binary on a free loopback port with a temporary data
folder and talks to it over HTTP. Usage: server_test.py BINARY [unittest args].
PostgreSQL cases use MURVO_TEST_PG_URL (scripts/test starts a cluster); without
it they are skipped locally and fail on CI.
"""
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402
from e2e import free_port, psql  # noqa: E402

BIN = None
ANSI = re.compile(r"\x1b\[[0-9;]*m")


class Server(e2e.Process):
    """One murvo-server process with its own data folder and log file, started
    with args and no port of ours: each case waits for it as it needs (the
    port file, a listener or its exit)."""

    def __init__(self, env=None, args=(), data_dir=None, argv=None):
        super().__init__(argv or [BIN, *args], {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **(env or {})},
                         data_dir=data_dir, prefix="murvo-it-")

    def log(self):
        return ANSI.sub("", super().log())

    def wait_exit(self, timeout=15):
        return self.proc.wait(timeout=timeout)

    def wait_port_file(self, timeout=10):
        path = os.path.join(self.data_dir, "port")
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(path):
                with open(path) as f:
                    text = f.read()
                if text:
                    self.port = int(text)
                    return text
            if self.proc.poll() is not None:
                raise AssertionError("server ended early:\n" + self.log())
            time.sleep(0.05)
        raise AssertionError("no port file:\n" + self.log())

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.read().decode("utf-8", "replace"), dict(r.getheaders())
        finally:
            conn.close()


def pg_url_with_schema(test):
    """The test cluster's URL with a fresh schema as search path, or a skip."""
    return e2e.pg_schema_url(test, "frame_it_")


def auth_session():
    """A session on the auth-service stand-in, or a skip: (its base URL, a POST
    helper for its control routes)."""
    auth = e2e.Session("MURVO_TEST_AUTH_URL")
    return auth.base, lambda sub, body: auth.control("POST", sub, body)


def seed_runs(url):
    """Two runs left "running" by an earlier process, one per placement, and a queued work item."""
    psql(url, "INSERT INTO tasks (id, org_id, project_id, title, brief, status, created_by, scratch, created_at, "
              "updated_at) VALUES ('t1', 'o1', '', 'Left running', '', 'in_progress', 'u1', FALSE, NOW(), NOW())")
    psql(url, "INSERT INTO plans (id, task_id, version, status, created_at, updated_at) VALUES "
              "('p1', 't1', 1, 'approved', NOW(), NOW())")
    for run, placement in (("r-local", "local"), ("r-cloud", "cloud")):
        psql(url, "INSERT INTO runs (id, task_id, plan_id, status, placement, ceiling, spent, created_at, "
                  f"updated_at) VALUES ('{run}', 't1', 'p1', 'running', '{placement}', 0, 0, NOW(), NOW())")
    psql(url, "INSERT INTO work_items (id, kind, payload_json, attempts, created_at, updated_at) VALUES "
              "('w1', 'run', '{\"run_id\": \"r-none\"}', 0, NOW(), NOW())")


def run_statuses(url):
    return dict(psql(url, "SELECT id, status FROM runs ORDER BY id"))


# What each mode routes on "/api/v1": path -> served (True) or not routed (False).
LOCAL_ROUTES = {"/tasks": True, "/settings": True, "/passports": True, "/drives": True, "/computers": True,
                "/events/recent": True, "/runs/r-none/drive": False, "/runs": True, "/fleet/storage": True,
                "/projects": True, "/desktop/takeovers": True}
WORKER_ROUTES = {"/tasks": False, "/settings": False, "/passports": False, "/drives": False, "/computers": True,
                 "/events/recent": True, "/runs": False, "/projects": False, "/desktop/takeovers": True}


def check_routes(test, server, token, table):
    for path, served in table.items():
        status, body, _ = server.request("GET", "/api/v1" + path, headers={"Authorization": "Bearer " + token})
        if served:
            test.assertEqual(status, 200, (path, body))
        else:
            test.assertEqual(status, 404, (path, body))


def line_index(test, log, text):
    i = log.find(text)
    test.assertGreaterEqual(i, 0, f"{text!r} not logged:\n{log}")
    return i


class Base(unittest.TestCase):
    def start(self, **kw):
        s = Server(**kw)
        self.addCleanup(s.stop)
        return s

    def assertFatal(self, env, line, args=(), absent=()):
        s = self.start(env=env, args=args)
        self.assertEqual(s.wait_exit(), 1)
        log = s.log()
        self.assertIn(line, log)
        self.assertIn("FATAL", log)
        for a in absent:
            self.assertNotIn(a, log)
        return log


class LocalMode(Base):
    def test_port_file_health_ready_me(self):
        s = self.start()
        text = s.wait_port_file()
        self.assertRegex(text, r"^[0-9]+$")  # the bound port, no newline
        self.assertNotEqual(int(text), 8110)
        self.assertEqual(os.stat(os.path.join(s.data_dir, "port")).st_mode & 0o777, 0o644)
        self.assertIn(f'listening on port\t{{"port":{text}}}', s.log())
        db = os.path.join(s.data_dir, "murvo.db")
        tables = subprocess.run(["sqlite3", db, "SELECT name FROM sqlite_master WHERE type='table'"],
                                capture_output=True, text=True, check=True).stdout.split()
        for t in ("work_items", "activity_events", "settings", "run_events"):
            self.assertIn(t, tables)  # the records are migrated at start
        self.assertTrue(os.path.isdir(os.path.join(s.data_dir, "artifacts")))
        status, body, headers = s.request("GET", "/health")
        self.assertEqual((status, body), (200, "OK"))
        self.assertEqual(s.request("GET", "/ready")[:2], (200, "OK"))
        status, body, _ = s.request("GET", "/api/v1/me")
        self.assertEqual((status, body), (401, '{"code":"unauthorized","error":"Sign in to continue."}'))
        self.assertIn('starting murvo-server\t{"mode":"local"}', s.log())

    def test_me_with_a_user_token(self):
        base, control = auth_session()
        s = self.start(env={"AUTH_JWKS_URL": base + "/.well-known/jwks.json"})
        s.wait_port_file()
        token = control("/mint", {"sub": "u-42", "email": "ada@example.test", "org_id": "o1"})["token"]
        status, body, _ = s.request("GET", "/api/v1/me", headers={"Authorization": "Bearer " + token})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {"user_id": "u-42", "email": "ada@example.test"})
        status, body, _ = s.request("GET", "/api/v1/me", headers={"Authorization": "Bearer nope"})
        self.assertEqual((status, body), (401, '{"code":"unauthorized","error":"Invalid or expired token."}'))
        # A path of the API without a route still meets the sign-in first.
        self.assertEqual(s.request("GET", "/api/v1/no/such/route")[0], 401)
        status, _, _ = s.request("GET", "/api/v1/no/such/route", headers={"Authorization": "Bearer " + token})
        self.assertEqual(status, 404)

    def test_a_library_that_cannot_be_loaded_fails_its_calls_not_the_server(self):
        # A damaged installation: the loader finds files of libcurl's and
        # libarchive's names that are no libraries. The start says so; each
        # outbound call fails with the sentence, and the server serves on.
        broken = tempfile.mkdtemp(prefix="murvo-broken-lib-")
        self.addCleanup(subprocess.run, ["rm", "-rf", broken])
        for name in ("libcurl.so.4", "libarchive.so.13"):
            with open(os.path.join(broken, name), "w") as f:
                f.write("not a shared library\n")
        key = os.path.join(broken, "app.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                       check=True, capture_output=True)
        base, control = auth_session()
        nowhere = "http://127.0.0.1:9"
        s = self.start(env={"AUTH_JWKS_URL": base + "/.well-known/jwks.json", "LD_LIBRARY_PATH": broken,
                            "GITHUB_APP_CLIENT_ID": "Iv1.broken", "GITHUB_APP_PRIVATE_KEY_PATH": key,
                            "GITHUB_APP_CLIENT_SECRET": "broken-secret", "MURVO_GITHUB_API_URL": nowhere,
                            "MURVO_GITHUB_WEB_URL": nowhere})
        s.wait_port_file()
        log = s.log()
        for name, package in (("libcurl.so.4", "libcurl4"), ("libarchive.so.13", "libarchive13")):
            self.assertIn(f'system library missing; what needs it will fail\t{{"reason":"{name} (package {package}) '
                          f'at {broken}/{name} is not a shared library"}}', log)
        # GitHub's callback with a pending install (made here: a start needs
        # a sign-in, whose keys are an outbound call too) reaches the code
        # exchange, which fails with the sentence, on the page the person sees.
        db = os.path.join(s.data_dir, "murvo.db")
        expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 600))
        token = control("/mint", {"sub": "u-42", "org_id": "o1"})["token"]
        for i in range(2):
            state = f"{i:032x}"
            pending = json.dumps({"org_id": "o1", "user_id": "u-42", "expires": expires})
            subprocess.run(["sqlite3", db, "INSERT INTO settings (org_id, user_id, key, value, updated_at) VALUES "
                            f"('o1', 'u-42', 'gh_state:{state}', '{pending}', '2026-01-01 00:00:00.000000+00:00')"],
                           check=True, capture_output=True)
            status, page, _ = s.request("GET", f"/integrations/github/callback?state={state}&code=c&installation_id=7")
            self.assertEqual(status, 502, page)
            self.assertIn("GitHub could not be reached: github sign-in: Post &#34;http://127.0.0.1:9/login/oauth/"
                          "access_token&#34;: libcurl.so.4 (package libcurl4) could not be loaded: "
                          f"{broken}/libcurl.so.4: file too short", page)
            # The sign-in, whose keys are fetched the same way, is refused and the server goes on.
            status, body, _ = s.request("GET", "/api/v1/me", headers={"Authorization": "Bearer " + token})
            self.assertEqual(status, 401, body)
            self.assertEqual(s.request("GET", "/health")[:2], (200, "OK"))
        self.assertIsNone(s.proc.poll(), s.log())

    def test_settings_routes(self):
        base, control = auth_session()
        s = self.start(env={"AUTH_JWKS_URL": base + "/.well-known/jwks.json"})
        s.wait_port_file()
        self.assertEqual(s.request("GET", "/api/v1/settings")[0], 401)
        token = control("/mint", {"sub": "u-42", "email": "ada@example.test", "org_id": "o1"})["token"]
        auth = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
        status, body, _ = s.request("GET", "/api/v1/settings", headers=auth)
        self.assertEqual((status, json.loads(body)), (200, {"drive_root": "", "configured": False}))
        status, body, _ = s.request("PUT", "/api/v1/settings", body=b'{"drive_root": "relative"}', headers=auth)
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(body)["code"], "bad_request")
        # A NUL in the path is refused, not cut short by the folder check.
        status, body, _ = s.request("PUT", "/api/v1/settings", body=b'{"drive_root": "/tmp\\u0000/../../etc"}',
                                    headers=auth)
        self.assertEqual((status, json.loads(body)),
                         (400, {"code": "bad_request",
                                "error": "The folder path must not contain control characters."}))
        status, body, _ = s.request("GET", "/api/v1/settings", headers=auth)
        self.assertEqual(json.loads(body), {"drive_root": "", "configured": False})
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        put = json.dumps({"drive_root": " " + folder.name + " "}).encode()
        status, body, _ = s.request("PUT", "/api/v1/settings", body=put, headers=auth)
        self.assertEqual((status, json.loads(body)), (200, {"drive_root": folder.name, "configured": True}))
        status, body, _ = s.request("GET", "/api/v1/settings", headers=auth)
        self.assertEqual((status, json.loads(body)), (200, {"drive_root": folder.name, "configured": True}))

    def test_the_data_folder_and_its_files_are_the_owners_alone(self):
        def mode(*parts):
            return os.stat(os.path.join(*parts)).st_mode & 0o777

        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        # A named folder that does not exist yet: made 0700 with the parent made for it.
        data = os.path.join(tmp.name, "made", "data")
        s = self.start(data_dir=data)
        s.wait_port_file()
        for folder in (os.path.join(tmp.name, "made"), data, os.path.join(data, "artifacts"), os.path.join(data, "tmp")):
            self.assertEqual(mode(folder), 0o700, folder)
        for f in ("murvo.db", "murvo.db-wal", "murvo.db-shm"):
            self.assertEqual(mode(data, f), 0o600, f)
        s.stop()

        # The same folder opened up by its person: left as it is, with a
        # warning; database files an earlier server made 0644 become 0600.
        os.chmod(data, 0o755)
        for f in ("murvo.db", "murvo.db-wal", "murvo.db-shm"):
            if os.path.exists(os.path.join(data, f)):
                os.chmod(os.path.join(data, f), 0o644)
        open(os.path.join(data, "murvo.db-shm"), "a").close()
        os.chmod(os.path.join(data, "murvo.db-shm"), 0o644)
        os.unlink(os.path.join(data, "port"))
        s = self.start(data_dir=data)
        s.wait_port_file()
        self.assertEqual(mode(data), 0o755)
        self.assertIn('the data folder can be read by other users of this machine; chmod 700 it', s.log())
        self.assertIn(f'"path":"{data}","mode":"0755"', s.log())
        for f in ("murvo.db", "murvo.db-wal", "murvo.db-shm"):
            self.assertEqual(mode(data, f), 0o600, f)
        self.assertIn(f'database file made private\t{{"path":"{data}/murvo.db","was":"0644"}}', s.log())
        s.stop()

        # The default folder (no MURVO_DATA_DIR), as an earlier server left it
        # with its artifacts: made private, each with a line.
        s = self.start(env={"MURVO_DATA_DIR": ""})
        s.wait_port_file()
        s.proc.terminate()
        s.proc.wait(timeout=20)
        step = os.path.join(s.data_dir, "artifacts", "sr-1")
        os.makedirs(step)
        with open(os.path.join(step, "shot.png"), "w") as f:
            f.write("png")
        for path, m in ((s.data_dir, 0o755), (os.path.join(s.data_dir, "artifacts"), 0o755), (step, 0o755),
                        (os.path.join(step, "shot.png"), 0o644)):
            os.chmod(path, m)
        os.unlink(os.path.join(s.data_dir, "port"))
        s._spawn()
        s.wait_port_file()
        self.assertEqual(os.path.realpath(s.data_dir), os.path.realpath(os.path.join(s.tmp.name, "data")))
        self.assertEqual((mode(s.data_dir), mode(step), mode(step, "shot.png")), (0o700, 0o700, 0o600))
        self.assertIn('data folder made private\t{"path":"./data","was":"0755"}', s.log())
        self.assertIn('artifact store made private\t{"path":"./data/artifacts","entries":3}', s.log())

    def test_port_file_is_replaced(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        data = os.path.join(tmp.name, "d")
        os.makedirs(data)
        with open(os.path.join(data, "port"), "w") as f:
            f.write("1234567\n")
        os.chmod(os.path.join(data, "port"), 0o600)
        s = self.start(data_dir=data)
        port = free_port()
        s.stop()
        s = self.start(data_dir=data, env={"PORT": str(port)})
        deadline = time.time() + 10
        while time.time() < deadline:
            with open(os.path.join(data, "port")) as f:
                if f.read() == str(port):
                    break
            time.sleep(0.05)
        with open(os.path.join(data, "port")) as f:
            self.assertEqual(f.read(), str(port))
        self.assertEqual(os.stat(os.path.join(data, "port")).st_mode & 0o777, 0o644)

    def test_listen_host_ipv6(self):
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback")
        s = self.start(env={"MURVO_LISTEN_HOST": "::1"})
        port = int(s.wait_port_file())
        s.host = "::1"
        self.assertEqual(s.request("GET", "/health")[:2], (200, "OK"))
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()

    def test_body_limit_and_gateway_guard(self):
        s = self.start()
        s.wait_port_file()
        limit = 27262976
        status, body, _ = s.request("POST", "/api/v1/me", body=b"x" * limit)
        self.assertEqual(status, 401)  # the whole chain ran: the sign-in refused it
        status, body, _ = s.request("POST", "/api/v1/me", body=b"x" * (limit + 1))
        self.assertEqual((status, body), (413, "Request Entity Too Large"))
        # The gateway's prefix answers a bare 404 to forwarded requests and to
        # paths that merely continue its prefix.
        for path in ("/api/v1/gw/mcp/servers", "/api/v1/gw/authorize", "/api/v1/gwx"):
            status, body, _ = s.request("GET", path, headers={"X-Forwarded-For": "127.0.0.1"})
            self.assertEqual((status, body), (404, "Not Found"), path)
        self.assertEqual(s.request("GET", "/api/v1/gwx")[0], 401)
        # A cross-origin preflight from any origin is answered before sign-in.
        status, _, headers = s.request("OPTIONS", "/api/v1/tasks", headers={"Origin": "http://x.test"})
        self.assertEqual(status, 204)
        self.assertEqual(headers.get("Access-Control-Allow-Origin"), "http://x.test")
        self.assertEqual(headers.get("Access-Control-Allow-Credentials"), "true")

    def test_route_tables_and_start_up_order(self):
        base_url, control = auth_session()
        s = self.start(env={"AUTH_JWKS_URL": base_url + "/.well-known/jwks.json"})
        s.wait_port_file()
        token = control("/mint", {"sub": "u-1", "org_id": "o1"})["token"]
        check_routes(self, s, token, LOCAL_ROUTES)
        status, _, _ = s.request("POST", "/api/v1/session/token", body="{}", headers={"Authorization": "Bearer " + token})
        self.assertNotEqual(status, 404)
        # The dispatcher's recovery and loops come before the listener.
        log = s.log()
        self.assertIn("starting murvo-server", log.splitlines()[0])
        self.assertLess(line_index(self, log, "starting murvo-server"), line_index(self, log, "compute placements"))
        self.assertLess(line_index(self, log, "compute placements"), line_index(self, log, "listening on port"))

    def test_sigterm_shuts_down_in_order(self):
        s = self.start()
        s.wait_port_file()
        self.assertEqual(s.request("GET", "/health")[0], 200)
        # A keep-alive connection left open must not hold the shutdown up.
        idle = http.client.HTTPConnection(s.host, s.port, timeout=10)
        idle.request("GET", "/health")
        idle.getresponse().read()
        s.proc.send_signal(signal.SIGTERM)
        time.sleep(0.02)
        s.proc.send_signal(signal.SIGTERM)  # absorbed
        self.assertEqual(s.wait_exit(), 0)
        idle.close()
        log = s.log()
        a, b = log.find("shutting down server..."), log.find("server exited gracefully")
        self.assertTrue(0 <= a < b, log)
        self.assertEqual(log.count("shutting down server..."), 1)

    def test_a_server_whose_launcher_is_gone_stops_as_at_term(self):
        def gone(pid):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except FileNotFoundError:
                return True

        # A launcher that names itself and is killed with SIGKILL, so it can
        # stop nothing: its server stops by itself, gracefully, and frees its port.
        tmp = tempfile.TemporaryDirectory(prefix="murvo-it-launcher-")
        self.addCleanup(tmp.cleanup)
        pid_file = os.path.join(tmp.name, "server.pid")
        launcher = self.start(argv=["sh", "-c", 'MURVO_LAUNCHER_PID=$$ "$0" & echo $! >"$1"; wait', BIN, pid_file])
        launcher.wait_port_file()
        with open(pid_file) as f:
            server = int(f.read())
        self.addCleanup(lambda: gone(server) or os.kill(server, signal.SIGKILL))
        self.assertEqual(launcher.request("GET", "/health")[0], 200)
        launcher.proc.kill()
        t0 = time.time()
        e2e.wait_until("the server ended with its launcher", lambda: gone(server), 30, launcher.log)
        log = launcher.log()
        self.assertIn("launcher is gone; stopping", log)
        self.assertIn("server exited gracefully", log)
        with self.assertRaises(OSError):
            socket.create_connection((launcher.host, launcher.port), timeout=2).close()
        print(f"server ended {time.time() - t0:.1f} s after its launcher", file=sys.stderr)

        # A named launcher that is not the server's parent (one that ended
        # before the server looked, or a reused process id) stops it at once.
        s = self.start(env={"MURVO_LAUNCHER_PID": "1"})
        self.assertEqual(s.wait_exit(timeout=30), 0)
        self.assertIn("launcher is gone; stopping", s.log())

    def test_fatal_lines(self):
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen()
        self.addCleanup(held.close)
        self.assertFatal({"PORT": str(held.getsockname()[1])}, "failed to bind to port")
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.assertFatal({"MURVO_DB_PATH": tmp.name}, "failed to connect to local sqlite database")
        blocker = os.path.join(tmp.name, "file")
        open(blocker, "w").close()
        self.assertFatal({"MURVO_DATA_DIR": os.path.join(blocker, "sub")}, "failed to create data dir")

    def test_command_line(self):
        s = self.start(args=["-nope"])
        self.assertEqual(s.wait_exit(), 2)
        self.assertIn("flag provided but not defined: -nope", s.log())
        self.assertIn("runtime mode: local, api, worker", s.log())
        # -mode replaces the configured mode; an empty -mode leaves it.
        self.assertFatal({"MURVO_SERVER_MODE": "local"}, "worker mode needs DATABASE_URL", args=["-mode", "worker"])
        self.assertFatal({"MURVO_SERVER_MODE": "worker"}, "worker mode needs DATABASE_URL", args=["-mode="])
        # Positional arguments are ignored.
        s = self.start(args=["extra", "-mode", "worker"])
        s.wait_port_file()


class APIMode(Base):
    def test_mode_names_other_than_local_take_the_api_branch(self):
        for env, args in (({}, ["-mode", "Local"]), ({"MURVO_SERVER_MODE": "API"}, []),
                          ({"MURVO_SERVER_MODE": "api"}, [])):
            port = free_port()
            s = self.start(env={**env, "PORT": str(port)}, args=args)
            s.wait_listening(port)
            self.assertEqual(s.request("GET", "/health")[:2], (200, "OK"))
            status, body, headers = s.request("GET", "/ready")
            self.assertEqual(status, 503)
            self.assertEqual(body, '{"code":"unavailable","error":"No database connection."}')
            self.assertEqual(headers.get("Content-Type"), "application/json")
            log = s.log()
            self.assertEqual(log.count("DATABASE_URL is not set for non-local mode"), 1, log)
            self.assertIn('"placements":{}', log)
            self.assertFalse(os.path.exists(os.path.join(s.data_dir, "port")))
            self.assertFalse(os.path.exists(os.path.join(s.data_dir, "murvo.db")))
            s.stop()

    def test_postgres(self):
        url = pg_url_with_schema(self)
        port = free_port()
        s = self.start(env={"MURVO_SERVER_MODE": "api", "PORT": str(port), "DATABASE_URL": url})
        s.wait_listening(port)
        self.assertEqual(s.request("GET", "/ready")[:2], (200, "OK"))
        self.assertNotIn("DATABASE_URL is not set", s.log())

    def test_runs_no_work_and_repairs_nothing(self):
        url = pg_url_with_schema(self)
        base_url, control = auth_session()
        port = free_port()
        env = {"MURVO_SERVER_MODE": "api", "PORT": str(port), "DATABASE_URL": url,
               "AUTH_JWKS_URL": base_url + "/.well-known/jwks.json"}
        s = self.start(env=env)
        s.wait_listening(port)
        check_routes(self, s, control("/mint", {"sub": "u-1", "org_id": "o1"})["token"], LOCAL_ROUTES)
        s.stop()
        seed_runs(url)
        port = free_port()
        s = self.start(env={**env, "PORT": str(port)})
        s.wait_listening(port)
        time.sleep(3)  # past the work loop's first look, had there been one
        self.assertEqual(run_statuses(url), {"r-cloud": "running", "r-local": "running"})
        self.assertEqual(psql(url, "SELECT attempts, COALESCE(lease_owner, '') FROM work_items"), [("0", "")])


class WorkerMode(Base):
    def test_fatal_lines_in_order(self):
        self.assertFatal({"MURVO_SERVER_MODE": "worker"}, "worker mode needs DATABASE_URL",
                         absent=["QUIBRA_AUTH_INTERNAL_TOKEN"])
        self.assertFatal({"MURVO_SERVER_MODE": "worker", "DATABASE_URL": "postgresql://u@127.0.0.1:1/x"},
                         "worker mode needs QUIBRA_AUTH_INTERNAL_TOKEN (quibra-auth-be's AUTH_INTERNAL_TOKEN) "
                         "to check personal access tokens")
        closed = free_port()
        self.assertFatal({"MURVO_SERVER_MODE": "worker", "QUIBRA_AUTH_INTERNAL_TOKEN": "t",
                          "DATABASE_URL": f"postgresql://u@127.0.0.1:{closed}/x?connect_timeout=2"},
                         "failed to connect to postgres database")

    def test_gce_provider_at_start(self):
        url = pg_url_with_schema(self)
        d = tempfile.mkdtemp()
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", d]))
        creds = os.path.join(d, "creds.json")
        with open(creds, "w") as f:
            json.dump({"type": "authorized_user", "client_id": "x"}, f)
        base = {"MURVO_SERVER_MODE": "worker", "QUIBRA_AUTH_INTERNAL_TOKEN": "t", "DATABASE_URL": url,
                "GOOGLE_CLOUD_PROJECT": "proj-1", "GOOGLE_CLOUD_ZONE": "zone-b1", "TMPDIR": d,
                "MURVO_GCE_API_URL": f"http://127.0.0.1:{free_port()}/compute/v1"}
        log = self.assertFatal({**base, "GOOGLE_APPLICATION_CREDENTIALS": creds}, "failed to initialize GCE provider")
        self.assertIn("no service-account key", log)
        port = free_port()
        s = self.start(env={**base, "MURVO_GCE_ACCESS_TOKEN": "fixed", "PORT": str(port)})
        s.wait_listening(port)
        log = s.log()
        line = log[line_index(self, log, "GCE compute provider registered"):].split("\n")[0]
        self.assertIn("proj-1", line)
        self.assertIn("zone-b1", line)
        self.assertIn('"placements":{"cloud":"gce"}', log)
        self.assertNotIn("fixed", log)

    def test_recovery_before_the_listener_and_the_worker_table(self):
        url = pg_url_with_schema(self)
        base_url, control = auth_session()
        port = free_port()
        env = {"MURVO_SERVER_MODE": "worker", "QUIBRA_AUTH_API_URL": base_url, "DATABASE_URL": url,
               "QUIBRA_AUTH_INTERNAL_TOKEN": "standin-internal-token", "MURVO_WORKER_COMPUTE": "podman",
               "PORT": str(port)}
        s = self.start(env=env)
        s.wait_listening(port)
        check_routes(self, s, control("/pats", {"user_id": "w-1", "org_id": "o1"})["token"], WORKER_ROUTES)
        s.stop()
        seed_runs(url)
        port = free_port()
        s = self.start(env={**env, "PORT": str(port)})
        s.wait_listening(port)
        # Repaired by the time the port answers: the worker's own (cloud) run
        # is pending again; a local server's run is not the worker's to touch.
        self.assertEqual(run_statuses(url), {"r-cloud": "pending", "r-local": "running"})
        log = s.log()
        self.assertLess(line_index(self, log, "compute placements"), line_index(self, log, "recovered interrupted runs"))

    def test_desktop_routes_with_a_personal_access_token(self):
        e2e.need_podman(self)
        url = pg_url_with_schema(self)
        base_url, control = auth_session()
        pat = control("/pats", {"user_id": "w-1", "org_id": "o1"})["token"]
        port = free_port()
        s = self.start(env={"MURVO_SERVER_MODE": "worker", "QUIBRA_AUTH_API_URL": base_url, "DATABASE_URL": url,
                            "QUIBRA_AUTH_INTERNAL_TOKEN": "standin-internal-token",
                            "MURVO_WORKER_COMPUTE": "podman", "PORT": str(port)})
        s.wait_listening(port)
        # A desktop computer as the worker's run engine leaves it: the
        # container with its display, then the rows (after start-up, whose
        # recovery would wind an interrupted run down).
        name = "murvo-test-wdesk-" + os.urandom(3).hex()
        run = subprocess.run(["podman", "run", "-d", "--name", name, "--network", "none", "-e", "DISPLAY=:99",
                              "--pull", "never", "--entrypoint", "sleep", "murvo-desktop:latest", "infinity"],
                             capture_output=True, text=True, check=True)
        self.addCleanup(subprocess.run, ["podman", "rm", "-f", "-t", "0", name], capture_output=True)
        cid = run.stdout.strip().splitlines()[-1]
        subprocess.run(["podman", "exec", name, "bash", "-c",
                        "nohup Xvfb :99 -screen 0 1280x800x24 -ac +extension GLX +render -noreset </dev/null "
                        ">/tmp/xvfb.log 2>&1 &"], check=True, capture_output=True)
        # A loaded machine may be slow to bring the display up; a timeout
        # shows what Xvfb said.
        e2e.wait_until("the display", lambda: subprocess.run(["podman", "exec", name, "test", "-S",
                                                               "/tmp/.X11-unix/X99"]).returncode == 0, 90,
                       lambda: subprocess.run(["podman", "exec", name, "cat", "/tmp/xvfb.log"], capture_output=True,
                                              text=True).stdout)
        psql(url, "INSERT INTO tasks (id, org_id, project_id, title, brief, status, created_by, scratch, created_at, "
                  "updated_at) VALUES ('t1', 'o1', '', 'Desk', '', 'in_progress', 'w-1', FALSE, NOW(), NOW())")
        psql(url, "INSERT INTO runs (id, task_id, plan_id, status, placement, ceiling, spent, created_at, updated_at) "
                  "VALUES ('r1', 't1', 'p1', 'running', 'cloud', 0, 0, NOW(), NOW())")
        psql(url, "INSERT INTO step_runs (id, run_id, step_id, computer_id, status, tokens_in, tokens_out, error, "
                  "created_at, updated_at) VALUES ('s1', 'r1', 'step1', 'c1', 'running', 0, 0, '', NOW(), NOW())")
        psql(url, "INSERT INTO computers (id, org_id, class, provider, external_id, status, host_id, host_addr, "
                  "container, view_endpoint, used_sec, created_at, updated_at) VALUES ('c1', 'o1', 'desktop', "
                  f"'podman', '{cid}', 'active', '', '', '{name}', '', 0, NOW(), NOW())")
        auth = {"Authorization": "Bearer " + pat}
        status, body, headers = s.request("GET", "/api/v1/runs/r1/desktop/frame", headers=auth)
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("Content-Type"), "image/png")
        self.assertEqual(headers.get("Cache-Control"), "no-store")
        status, body, _ = s.request("POST", "/api/v1/runs/r1/desktop/takeover", body="{}", headers=auth)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["takeover"]["user_id"], "w-1")
        status, body, _ = s.request("POST", "/api/v1/runs/r1/desktop/events", body='{"kind":"click","x":7,"y":9}',
                                    headers={**auth, "Content-Type": "application/json"})
        self.assertEqual((status, json.loads(body)), (200, {"result": "clicked (7,9)"}))
        status, body, _ = s.request("DELETE", "/api/v1/runs/r1/desktop/takeover", headers=auth)
        self.assertEqual((status, json.loads(body)), (200, {"status": "released", "event_count": 1}))
        (art,), = psql(url, "SELECT id FROM artifacts WHERE kind = 'desktop_trace' AND step_run_id = 's1'")
        status, body, _ = s.request("GET", "/api/v1/artifacts/" + art, headers=auth)
        self.assertEqual((status, json.loads(body)), (200, [{"kind": "click", "x": 7, "y": 9}]))
        # Another organisation's token sees no desktop.
        other = control("/pats", {"user_id": "w-2", "org_id": "o2"})["token"]
        status, _, _ = s.request("GET", "/api/v1/runs/r1/desktop/frame", headers={"Authorization": "Bearer " + other})
        self.assertEqual(status, 404)

    def test_compute_settings(self):
        url = pg_url_with_schema(self)
        base = {"MURVO_SERVER_MODE": "worker", "QUIBRA_AUTH_INTERNAL_TOKEN": "t", "DATABASE_URL": url}
        self.assertFatal(base, "worker compute is gce: set GOOGLE_CLOUD_PROJECT and GOOGLE_CLOUD_ZONE, or "
                               "MURVO_WORKER_COMPUTE=podman to develop locally")
        self.assertFatal({**base, "GOOGLE_CLOUD_PROJECT": "p"}, "worker compute is gce")
        log = self.assertFatal({**base, "MURVO_WORKER_COMPUTE": "GCE"}, "invalid compute configuration")
        self.assertIn('MURVO_WORKER_COMPUTE=\\"GCE\\": want gce or podman', log)
        port = free_port()
        s = self.start(env={**base, "MURVO_WORKER_COMPUTE": "podman", "PORT": str(port)})
        s.wait_listening(port)
        self.assertIn('"placements":{"cloud":"podman"}', s.log())
        self.assertEqual(s.request("GET", "/health")[:2], (200, "OK"))
        self.assertEqual(s.request("GET", "/ready")[:2], (200, "OK"))
        # The worker's body limit is 513 MiB: 30 MiB is not refused.
        status, _, _ = s.request("POST", "/api/v1/me", body=b"y" * (30 << 20))
        self.assertNotEqual(status, 413)
        # Callers sign in with personal access tokens of the auth service.
        base_url, control = auth_session()
        pat = control("/pats", {"user_id": "w-1", "email": "w@example.test"})["token"]
        s.stop()
        port = free_port()
        s = self.start(env={**base, "MURVO_WORKER_COMPUTE": "podman", "PORT": str(port),
                            "QUIBRA_AUTH_API_URL": base_url, "QUIBRA_AUTH_INTERNAL_TOKEN": "standin-internal-token"})
        s.wait_listening(port)
        status, body, _ = s.request("GET", "/api/v1/me", headers={"Authorization": "Bearer " + pat})
        self.assertEqual((status, json.loads(body)), (200, {"user_id": "w-1", "email": "w@example.test"}))
        self.assertEqual(s.request("GET", "/api/v1/me", headers={"Authorization": "Bearer qb_pat_unknown"})[0], 401)
        # No cross-origin access without configured origins.
        _, _, headers = s.request("OPTIONS", "/api/v1/tasks", headers={"Origin": "http://x.test"})
        self.assertNotIn("Access-Control-Allow-Origin", headers)


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main()
