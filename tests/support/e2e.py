"""Helpers of the end-to-end tests that drive the real murvo-server binary.

The stand-ins of scripts/test (auth, model router, key service, chat,
notifications) each serve many tests: every test opens a session of its own
and points the server at that session's base URL. A test that needs a
stand-in or PostgreSQL that is not running is skipped locally and fails on CI.
"""
import base64
import hashlib
import hmac
import http.client
import json
import os
import secrets
import socket
import sqlite3
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

ISSUER = "http://auth.standin.test"
ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def need(var):
    value = os.environ.get(var)
    if not value:
        if os.environ.get("CI") == "true":
            raise AssertionError(f"{var} is not set")
        raise unittest.SkipTest(f"{var} is not set")
    return value


def call(method, url, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        raw = r.read()
        return json.loads(raw) if raw else None


class Session:
    """One session of a stand-in: base URL for the server, control routes for the test."""

    def __init__(self, var, options=None):
        self.root = need(var)
        made = call("POST", self.root + "/_sessions", options or {})
        self.id, self.base = made["id"], made["base_url"]

    def control(self, method, sub, body=None):
        return call(method, f"{self.root}/_sessions/{self.id}{sub}", body)

    def requests(self, prefix=""):
        return [r for r in self.control("GET", "/requests") if r["path"].startswith(prefix)]


def wait_until(what, probe, timeout, log, every=0.2):
    """Polls probe() until it gives something true and returns that; fails
    after timeout seconds with what was awaited and the end of log()."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        got = probe()
        if got:
            return got
        time.sleep(every)
    raise AssertionError(f"{what}: not seen within {timeout} s; server log:\n" + log()[-6000:])


# The states a task's run ends it in.
FINISHED = ("review", "done", "failed", "cancelled")


def task_status(server, task_id, among=FINISHED):
    """The task's status when it is one of among, else "": a probe for wait_until."""
    rows = server.rows("SELECT status FROM tasks WHERE id = ?", (task_id,))
    return rows[0][0] if rows and rows[0][0] in among else ""


def need_podman(test):
    """Skips the test (fails it on CI) without podman and the base computer image."""
    found = subprocess.run(["podman", "image", "exists", "murvo-base:latest"], capture_output=True)
    if found.returncode != 0:
        if os.environ.get("CI") == "true":
            test.fail("podman or murvo-base:latest is missing")
        test.skipTest("podman or murvo-base:latest is missing (scripts/setup builds them)")


def container_id(name):
    """The id of the podman container of that name, or "" when there is none."""
    out = subprocess.run(["podman", "container", "inspect", "--format", "{{.Id}}", name], capture_output=True,
                         text=True)
    return out.stdout.strip() if out.returncode == 0 else ""


def start_standin(script, var):
    """Starts the stand-in standins/SCRIPT, as scripts/test does, and exports
    its URL as var for Session; returns the process, for the caller to stop."""
    proc = subprocess.Popen(["node", os.path.join(ROOT, "standins", script)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    url = proc.stdout.readline().strip()
    if not url.startswith("http://"):
        proc.kill()
        proc.wait()
        raise AssertionError(f"stand-in {script} did not start")
    os.environ[var] = url
    return proc


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def pg_schema_url(test, prefix="e2e_", statement_log=False):
    """A fresh schema of the PostgreSQL test cluster, dropped after the test;
    statement_log has the cluster log every statement of its connections.
    The schema's name is left on test.pg_schema."""
    url = need("MURVO_TEST_PG_URL")
    schema = prefix + secrets.token_hex(6)
    test.pg_schema = schema
    subprocess.run(["psql", url, "-qc", f"CREATE SCHEMA {schema}"], check=True, capture_output=True)
    test.addCleanup(subprocess.run, ["psql", url, "-qc", f"DROP SCHEMA {schema} CASCADE"], capture_output=True)
    sep = "&" if "?" in url else "?"
    options = f"-csearch_path={schema}" + (" -clog_statement=all" if statement_log else "")
    return url + sep + "options=" + urllib.parse.quote(options)


def psql(url, sql):
    """The rows sql answers on the PostgreSQL database at url, as tuples of text."""
    out = subprocess.run(["psql", url, "-AtF", "\t", "-c", sql], capture_output=True, text=True)
    if out.returncode != 0:
        raise AssertionError(out.stderr)
    return [tuple(line.split("\t")) for line in out.stdout.splitlines() if line]


def _b64(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def step_token(secret, org_id, run_id, step_run_id, ttl=600):
    """A step token as the run engine mints it: HS256 over the step's claims."""
    now = int(time.time())
    header = _b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    claims = _b64(json.dumps({"org_id": org_id, "run_id": run_id, "step_run_id": step_run_id, "exp": now + ttl,
                              "iat": now}).encode())
    signed = f"{header}.{claims}".encode()
    sig = _b64(hmac.new(secret.encode(), signed, hashlib.sha256).digest())
    return f"{header}.{claims}.{sig}"


# Prefixes of the outer environment's variables that would configure the
# server under test; they are left out of its environment.
SERVER_SETTINGS = ("MURVO_", "DATABASE_", "QUIBRA_", "GOOGLE_", "AUTH_", "VASK_", "QUENDEL_", "SMART_",
                   "NOTIFICATIONS_", "GEMINI_")


class Process:
    """A murvo-server process started with argv, in a temporary folder of its own
    (its working folder, log file and, unless data_dir is given, data folder).
    Its environment is the outer one without server settings, then
    MURVO_DATA_DIR, then env. Starting does not wait: see wait_listening."""

    def __init__(self, argv, env, data_dir=None, prefix="murvo-e2e-"):
        self.tmp = tempfile.TemporaryDirectory(prefix=prefix)
        self.data_dir = data_dir or os.path.join(self.tmp.name, "data")
        self.host, self.port = "127.0.0.1", None
        full = {k: v for k, v in os.environ.items() if not k.startswith(SERVER_SETTINGS)}
        full["MURVO_DATA_DIR"] = self.data_dir
        full.update(env)
        self.log_path = os.path.join(self.tmp.name, "server.log")
        self.log_file = open(self.log_path, "wb")
        self._argv, self._env = argv, full
        self._spawn()

    def _spawn(self):
        self.proc = subprocess.Popen(self._argv, env=self._env, stdout=self.log_file, stderr=subprocess.STDOUT,
                                     cwd=self.tmp.name)

    def wait_listening(self, port=None, host=None, timeout=30):
        """Returns once host:port (by default the server's own) takes a
        connection; fails when the server ends first or after timeout seconds."""
        self.port, self.host = port or self.port, host or self.host
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                socket.create_connection((self.host, self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    raise AssertionError("server ended early:\n" + self.log())
                time.sleep(0.05)
        raise AssertionError("server did not listen:\n" + self.log())

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        """Ends the server with SIGTERM (SIGKILL after 20 s) and removes its folder."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log_file.close()
        self.tmp.cleanup()


class Server(Process):
    """The real murvo-server in a mode, on a free loopback port; returns once it listens."""

    def __init__(self, binary, mode, env, pg_url=None):
        self.pg_url = pg_url
        full = {"PORT": str(free_port()), "MURVO_LISTEN_HOST": "127.0.0.1"}
        if pg_url:
            full["DATABASE_URL"] = pg_url
        full.update(env)
        super().__init__([binary, "-mode", mode], full)
        self.port = int(full["PORT"])
        # A free port is only free when it was picked: another test may take
        # it before the server binds. Then the server starts again on another.
        for attempt in range(3):
            try:
                self.wait_listening()
                return
            except AssertionError:
                taken = self.proc.poll() is not None and "Address already in use" in self.log()
                if "PORT" in env or attempt == 2 or not taken:
                    raise
            self._env["PORT"] = str(free_port())
            self.port = int(self._env["PORT"])
            self.log_file.seek(0)
            self.log_file.truncate()
            self._spawn()

    def request(self, method, path, token=None, body=None, raw=None, timeout=60, authorization=None):
        """Answers (status, the body as JSON, else as text). token goes as a
        bearer; authorization, when given, is the whole Authorization header
        instead (for malformed ones)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        if authorization is not None:
            headers["Authorization"] = authorization
        if raw is not None:
            data = raw
        else:
            data = json.dumps(body).encode() if body is not None else (b"" if method in ("POST", "PUT") else None)
        conn.request(method, path, headers=headers, body=data)
        r = conn.getresponse()
        text = r.read()
        conn.close()
        try:
            return r.status, json.loads(text)
        except ValueError:
            return r.status, text.decode("utf-8", "replace")

    def rows(self, sql, params=()):
        """Rows of the server's database, read beside it."""
        if self.pg_url:
            text = sql
            for p in params:
                text = text.replace("?", "'" + str(p).replace("'", "''") + "'", 1)
            return psql(self.pg_url, text)
        db = sqlite3.connect(os.path.join(self.data_dir, "murvo.db"), timeout=10)
        try:
            return [tuple("" if v is None else str(v) for v in row) for row in db.execute(sql, params)]
        finally:
            db.close()

    def execute(self, sql, params=()):
        if self.pg_url:
            self.rows(sql, params)
            return
        db = sqlite3.connect(os.path.join(self.data_dir, "murvo.db"), timeout=10)
        try:
            db.execute(sql, params)
            db.commit()
        finally:
            db.close()

    def kill(self):
        """Ends the server with SIGKILL, as a crash would: nothing of its shutdown runs."""
        self.proc.kill()
        self.proc.wait(timeout=15)

    def start_again(self):
        """Starts the server again on the same data folder, database and port; returns once it listens."""
        if self.proc.poll() is None:
            raise AssertionError("the server is still running")
        self.log_file.write(b"\n---- started again ----\n")
        self.log_file.flush()
        self._spawn()
        self.wait_listening()
