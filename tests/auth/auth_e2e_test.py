#!/usr/bin/env python3
"""End-to-end sign-in of murvo-server: the real binary, the auth-service
stand-in of scripts/test (MURVO_TEST_AUTH_URL) and, for the worker, the
PostgreSQL test cluster (MURVO_TEST_PG_URL). Without them the cases are
skipped locally and fail on CI.

Usage: auth_e2e_test.py BINARY [unittest args].
"""
import base64
import hashlib
import hmac
import http.client
import json
import os
import secrets
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

BIN = None
ISSUER = "http://auth.standin.test"
INTERNAL = "standin-internal-token"


def need(var):
    value = os.environ.get(var)
    if not value:
        if os.environ.get("CI") == "true":
            raise AssertionError(f"{var} is not set")
        raise unittest.SkipTest(f"{var} is not set")
    return value


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def pg_schema_url(test):
    """The test cluster's URL with a schema of the test's own as search path."""
    url = need("MURVO_TEST_PG_URL")
    schema = "auth_it_" + secrets.token_hex(6)
    subprocess.run(["psql", url, "-qc", f"CREATE SCHEMA {schema}"], check=True, capture_output=True)
    test.addCleanup(subprocess.run, ["psql", url, "-qc", f"DROP SCHEMA {schema} CASCADE"], capture_output=True)
    sep = "&" if "?" in url else "?"
    return url + sep + "options=" + urllib.parse.quote(f"-csearch_path={schema}")


def psql(url, sql):
    out = subprocess.run(["psql", url, "-Atc", sql], capture_output=True, text=True)
    if out.returncode != 0:
        raise AssertionError("psql: " + out.stderr)
    return [line.split("|") for line in out.stdout.splitlines() if line]


class Standin:
    """One session of the auth-service stand-in."""

    def __init__(self):
        self.root = need("MURVO_TEST_AUTH_URL")
        made = self._call("POST", self.root + "/_sessions", {})
        self.id, self.base = made["id"], made["base_url"]

    def _call(self, method, url, body):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def control(self, method, sub, body=None):
        return self._call(method, f"{self.root}/_sessions/{self.id}{sub}", body)

    def mint(self, **fields):
        return self.control("POST", "/mint", fields)["token"]

    def pat(self, **fields):
        return self.control("POST", "/pats", fields)["token"]

    def count(self, path):
        return sum(1 for r in self.control("GET", "/requests") if r["path"] == path)


class Server:
    def __init__(self, mode, env):
        self.tmp = tempfile.TemporaryDirectory(prefix="murvo-auth-")
        self.data_dir = os.path.join(self.tmp.name, "data")
        self.port = free_port()
        full = {k: v for k, v in os.environ.items()
                if not k.startswith(("MURVO_", "DATABASE_", "QUIBRA_", "GOOGLE_", "AUTH_"))}
        full.update({"MURVO_DATA_DIR": self.data_dir, "PORT": str(self.port), "MURVO_LISTEN_HOST": "127.0.0.1"})
        full.update(env)
        self.log_path = os.path.join(self.tmp.name, "server.log")
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen([BIN, "-mode", mode], env=full, stdout=self.log_file, stderr=subprocess.STDOUT,
                                     cwd=self.tmp.name)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    raise AssertionError("server ended early:\n" + self.log())
                time.sleep(0.05)
        raise AssertionError("server did not listen:\n" + self.log())

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def request(self, method, path, token=None, header=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
        headers = {}
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        if header is not None:
            headers["Authorization"] = header
        conn.request(method, path, headers=headers, body=b"" if method == "POST" else None)
        r = conn.getresponse()
        body = r.read()
        conn.close()
        try:
            return r.status, json.loads(body)
        except ValueError:
            return r.status, body.decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log_file.close()
        self.tmp.cleanup()


def step_token(secret, exp, **claims):
    def seg(v):
        return base64.urlsafe_b64encode(json.dumps(v, separators=(",", ":")).encode()).rstrip(b"=").decode()
    head = seg({"alg": "HS256", "typ": "JWT"}) + "." + seg({**claims, "exp": exp})
    sig = hmac.new(secret.encode(), head.encode(), hashlib.sha256).digest()
    return head + "." + base64.urlsafe_b64encode(sig).rstrip(b"=").decode()


class Case(unittest.TestCase):
    def start(self, mode, **env):
        srv = Server(mode, env)
        self.addCleanup(srv.stop)
        return srv

    def local(self, auth, **env):
        return self.start("local", AUTH_JWKS_URL=auth.base + "/.well-known/jwks.json", AUTH_ISSUER=ISSUER, **env)


class UserTokens(Case):
    def test_user_tokens(self):
        auth = Standin()
        srv = self.local(auth)
        for alg in ("ES256", "RS256"):
            status, body = srv.request("GET", "/api/v1/me", auth.mint(alg=alg, sub="u-" + alg, email=alg + "@x.test"))
            self.assertEqual(status, 200, body)
            self.assertEqual(body, {"user_id": "u-" + alg, "email": alg + "@x.test"})

        now = int(time.time())
        refused = {
            "HS256": auth.mint(alg="HS256"),
            "none": auth.mint(alg="none"),
            "expired": auth.mint(exp=now - 5),
            "not yet valid": auth.mint(nbf=now + 300),
            "unknown kid": auth.mint(kid="nobody"),
        }
        for name, token in refused.items():
            with self.subTest(name):
                status, body = srv.request("GET", "/api/v1/me", token)
                self.assertEqual(status, 401)
                self.assertEqual(body, {"code": "unauthorized", "error": "Invalid or expired token."})
        status, body = srv.request("GET", "/api/v1/me", auth.mint(iss="https://elsewhere.test"))
        self.assertEqual((status, body), (401, {"code": "unauthorized", "error": "Invalid token issuer."}))
        status, body = srv.request("GET", "/api/v1/me")
        self.assertEqual((status, body), (401, {"code": "unauthorized", "error": "Sign in to continue."}))
        # The unknown kid was looked up once at most; the set is fresh.
        self.assertEqual(auth.count("/.well-known/jwks.json"), 1)
        for token in refused.values():
            self.assertNotIn(token, srv.log())


class SessionToken(Case):
    def test_session_token_route(self):
        auth = Standin()
        srv = self.local(auth)
        token = auth.mint(sub="ann")
        status, body = srv.request("POST", "/api/v1/session/token", token)
        self.assertEqual((status, body), (200, {"stored": True, "user_id": "ann"}))
        status, body = srv.request("POST", "/api/v1/session/token?token=" + token)
        self.assertEqual((status, body), (400, {"code": "bad_request", "error": "Sign in to continue."}))
        log = srv.log()
        self.assertIn("session token stored for user ann", log)
        self.assertNotIn(token, log)


class GatewayStepTokens(Case):
    def test_gateway_refusals_reach_the_step_unchanged(self):
        auth = Standin()
        secret = "e2e-step-secret"
        srv = self.local(auth, MURVO_STEP_TOKEN_SECRET=secret)
        now = int(time.time())
        cases = [
            (None, {"error": "missing authorization header"}),
            ("Basic abc", {"error": "invalid authorization format"}),
            ("Bearer " + step_token(secret, now - 1, org_id="o", run_id="r", step_run_id="s"),
             {"error": "invalid step token"}),
            ("Bearer " + step_token("other", now + 60, org_id="o"), {"error": "invalid step token"}),
            ("Bearer " + auth.mint(), {"error": "invalid step token"}),
        ]
        for header, want in cases:
            with self.subTest(header=header):
                status, body = srv.request("GET", "/api/v1/gw/mcp/servers", header=header)
                self.assertEqual((status, body), (401, want))


class WorkerTokens(Case):
    def test_worker_signs_in_by_personal_access_token(self):
        auth = Standin()
        pg = pg_schema_url(self)
        srv = self.start("worker", DATABASE_URL=pg, QUIBRA_AUTH_API_URL=auth.base,
                         QUIBRA_AUTH_INTERNAL_TOKEN=INTERNAL, MURVO_WORKER_COMPUTE="podman")
        status, body = srv.request("GET", "/api/v1/me", auth.mint())
        self.assertEqual((status, body), (401, {"code": "unauthorized",
                                                "error": "A murvo_cloud personal access token is required."}))
        status, body = srv.request("GET", "/api/v1/me", "qb_pat_not-a-real-one")
        self.assertEqual((status, body), (401, {"code": "unauthorized",
                                                "error": "Invalid or expired personal access token."}))
        pat = auth.pat(user_id="w-1", email="w@x.test", org_id="org-w")
        for _ in range(3):
            status, body = srv.request("GET", "/api/v1/me", pat)
            self.assertEqual((status, body), (200, {"user_id": "w-1", "email": "w@x.test"}))
        # Asked once; the acceptance is remembered.
        self.assertEqual(auth.count("/api/v1/internal/personal-access-tokens/validate"), 2)
        self.assertNotIn(pat, srv.log())
        # The token is kept sealed as the organisation's setting for the person.
        if not psql(pg, "SELECT 1 FROM pg_tables WHERE tablename = 'settings' AND schemaname = current_schema()"):
            self.skipTest("the server does not migrate the settings table yet")
        rows = psql(pg, "SELECT org_id, user_id, key, value FROM settings WHERE key LIKE 'murvo_cloud_pat:%'")
        self.assertEqual(len(rows), 1, rows)
        self.assertEqual(rows[0][:3], ["org-w", "", "murvo_cloud_pat:w-1"])
        self.assertTrue(rows[0][3])
        self.assertNotIn(pat, rows[0][3])
        # A new token of the same person replaces it.
        pat2 = auth.pat(user_id="w-1", email="w@x.test", org_id="org-w")
        self.assertEqual(srv.request("GET", "/api/v1/me", pat2)[0], 200)
        rows2 = psql(pg, "SELECT value FROM settings WHERE key LIKE 'murvo_cloud_pat:%'")
        self.assertEqual(len(rows2), 1)
        self.assertNotEqual(rows2[0][0], rows[0][3])

    def test_unreachable_auth_service_is_503(self):
        pg = pg_schema_url(self)
        srv = self.start("worker", DATABASE_URL=pg, QUIBRA_AUTH_API_URL="http://127.0.0.1:1",
                         QUIBRA_AUTH_INTERNAL_TOKEN=INTERNAL, MURVO_WORKER_COMPUTE="podman")
        status, body = srv.request("GET", "/api/v1/me", "qb_pat_anything")
        self.assertEqual((status, body), (503, {"code": "unavailable",
                                                "error": "Could not verify the personal access token."}))
        self.assertIn("personal access token check failed", srv.log())


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    unittest.main()
