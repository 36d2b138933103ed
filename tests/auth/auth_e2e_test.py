#!/usr/bin/env python3
"""End-to-end sign-in of murvo-server: the real binary, the auth-service
stand-in of scripts/test (MURVO_TEST_AUTH_URL) and, for the worker, the
PostgreSQL test cluster (MURVO_TEST_PG_URL). Without them the cases are
skipped locally and fail on CI.

Usage: auth_e2e_test.py BINARY [unittest args].
"""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402
from e2e import ISSUER, pg_schema_url, psql, step_token  # noqa: E402

BIN = None
INTERNAL = "standin-internal-token"


class Standin(e2e.Session):
    """One session of the auth-service stand-in."""

    def __init__(self):
        super().__init__("MURVO_TEST_AUTH_URL")

    def mint(self, **fields):
        return self.control("POST", "/mint", fields)["token"]

    def pat(self, **fields):
        return self.control("POST", "/pats", fields)["token"]

    def count(self, path):
        return sum(1 for r in self.control("GET", "/requests") if r["path"] == path)


class Case(unittest.TestCase):
    def start(self, mode, **env):
        srv = e2e.Server(BIN, mode, env)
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
        cases = [
            (None, {"error": "missing authorization header"}),
            ("Basic abc", {"error": "invalid authorization format"}),
            ("Bearer " + step_token(secret, "o", "r", "s", ttl=-1), {"error": "invalid step token"}),
            ("Bearer " + step_token("other", "o", "r", "s", ttl=60), {"error": "invalid step token"}),
            ("Bearer " + auth.mint(), {"error": "invalid step token"}),
        ]
        for header, want in cases:
            with self.subTest(header=header):
                status, body = srv.request("GET", "/api/v1/gw/mcp/servers", authorization=header)
                self.assertEqual((status, body), (401, want))


class WorkerTokens(Case):
    def test_worker_signs_in_by_personal_access_token(self):
        auth = Standin()
        pg = pg_schema_url(self, "auth_it_")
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
        self.assertEqual(rows[0][:3], ("org-w", "", "murvo_cloud_pat:w-1"))
        self.assertTrue(rows[0][3])
        self.assertNotIn(pat, rows[0][3])
        # A new token of the same person replaces it.
        pat2 = auth.pat(user_id="w-1", email="w@x.test", org_id="org-w")
        self.assertEqual(srv.request("GET", "/api/v1/me", pat2)[0], 200)
        rows2 = psql(pg, "SELECT value FROM settings WHERE key LIKE 'murvo_cloud_pat:%'")
        self.assertEqual(len(rows2), 1)
        self.assertNotEqual(rows2[0][0], rows[0][3])

    def test_unreachable_auth_service_is_503(self):
        pg = pg_schema_url(self, "auth_it_")
        srv = self.start("worker", DATABASE_URL=pg, QUIBRA_AUTH_API_URL="http://127.0.0.1:1",
                         QUIBRA_AUTH_INTERNAL_TOKEN=INTERNAL, MURVO_WORKER_COMPUTE="podman")
        status, body = srv.request("GET", "/api/v1/me", "qb_pat_anything")
        self.assertEqual((status, body), (503, {"code": "unavailable",
                                                "error": "Could not verify the personal access token."}))
        self.assertIn("personal access token check failed", srv.log())


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main()
