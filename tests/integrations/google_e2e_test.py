#!/usr/bin/env python3
"""The connection routes end to end on the real murvo-server with Google's
stand-in: connecting in headless Chromium (PKCE, sealed refresh token, used
and refused callbacks), the file picker page with the stand-in's loader, the
connections list and GitHub's pages on a server without a GitHub App.

Usage: google_e2e_test.py BINARY [unittest args].
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

BIN = None
HERE = os.path.dirname(os.path.abspath(__file__))
SCOPES = ["openid", "email", "https://www.googleapis.com/auth/drive.file",
          "https://www.googleapis.com/auth/calendar.events", "https://www.googleapis.com/auth/gmail.compose"]
PICKER_KEY = 'key-"</script><script>alert(1)</script>'
STEP_SECRET = "google-step-secret"


def browse(url, wait=None, shots=None):
    argv = ["node", os.path.join(HERE, "browser.mjs"), url]
    if wait:
        argv += ["--wait", wait]
    if shots:
        argv += ["--shots", shots]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=90)
    if out.returncode != 0:
        raise AssertionError("browser failed: " + out.stderr[-3000:])
    keep = os.environ.get("MURVO_TEST_SHOTS_DIR")
    if shots and keep:
        for scheme in ("light", "dark"):
            shutil.copy(f"{shots}-{scheme}.png", os.path.join(keep, os.path.basename(shots) + f"-{scheme}.png"))
    return json.loads(out.stdout)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def fetch(url, method="GET", body=None, follow=True):
    """(status, headers, text) of a plain browser-like request."""
    opener = urllib.request.build_opener() if follow else urllib.request.build_opener(NoRedirect)
    req = urllib.request.Request(url, data=body, method=method, headers={"Content-Type": "application/json"})
    try:
        with opener.open(req, timeout=30) as r:
            return r.status, r.headers, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode("utf-8", "replace")


class Google:
    mode = "local"

    def database_url(self):
        return None

    def setUp(self):
        self.auth = e2e.Session("MURVO_TEST_AUTH_URL")
        self.tmp = tempfile.TemporaryDirectory(prefix="murvo-google-")
        self.addCleanup(self.tmp.cleanup)
        self.client_file = os.path.join(self.tmp.name, "client.json")
        self.key_file = os.path.join(self.tmp.name, "picker.key")
        with open(self.key_file, "w") as f:
            f.write("  " + PICKER_KEY + "\n")
        self.pg = self.database_url()
        # The server's port is in the stand-in's redirect address, so it is
        # picked first; another test may take it before the server binds it.
        # Then the session and the client file are made again for another.
        for attempt in range(3):
            self.port = e2e.free_port()
            self.redirect = f"http://127.0.0.1:{self.port}/integrations/google/callback"
            self.google = e2e.Session("MURVO_TEST_GOOGLE_URL", {
                "redirect_uri": self.redirect, "email": "Person@Example.com",
                "picker": {"files": [{"id": "doc-1", "name": "Plan <b>2027</b>", "mimeType": "application/vnd.google-apps.document"},
                                     {"id": "sheet-1", "name": "Budget", "mimeType": "application/vnd.google-apps.spreadsheet"}]}})
            with open(self.client_file, "w") as f:
                json.dump({"installed": {"client_id": "standin-client.apps.googleusercontent.com",
                                         "client_secret": "standin-secret", "auth_uri": "https://ignored.example/auth",
                                         "token_uri": self.google.base + "/token"}}, f)
            try:
                self.srv = self.start()
                break
            except AssertionError as e:
                if attempt == 2 or "Address already in use" not in str(e):
                    raise
        self.token = self.auth.control("POST", "/mint", {"org_id": "org-g", "sub": "user-g"})["token"]

    def start(self, **extra):
        env = {"PORT": str(self.port), "AUTH_JWKS_URL": self.auth.base + "/.well-known/jwks.json",
               "AUTH_ISSUER": e2e.ISSUER, "GOOGLE_OAUTH_CREDENTIALS_PATH": self.client_file,
               "GOOGLE_OAUTH_REDIRECT_URL": self.redirect, "GOOGLE_PICKER_KEY_PATH": self.key_file,
               "MURVO_GOOGLE_AUTH_URL": self.google.base + "/o/oauth2/v2/auth",
               "MURVO_GOOGLE_API_BASE": self.google.base, "MURVO_GOOGLE_USERINFO_URL": self.google.base + "/v1/userinfo",
               "MURVO_GOOGLE_REVOKE_URL": self.google.base + "/revoke", "MURVO_GOOGLE_SCRIPT_URL": self.google.base,
               "MURVO_STEP_TOKEN_SECRET": STEP_SECRET}
        env.update(extra)
        srv = e2e.Server(BIN, self.mode, env, pg_url=self.pg)
        self.addCleanup(srv.stop)
        return srv

    def api(self, method, path, body=None):
        return self.srv.request(method, "/api/v1" + path, token=self.token, body=body)

    def url(self, path):
        return f"http://127.0.0.1:{self.srv.port}{path}"

    def consent_url(self):
        status, out = self.api("POST", "/integrations/google/start")
        self.assertEqual(status, 200, out)
        return out["url"]

    def connect(self):
        """Connects without a browser: the consent page's redirect followed."""
        status, _, page = fetch(self.consent_url())
        self.assertEqual(status, 200, page)
        self.assertIn("Google Workspace is connected", page)

    def conn_rows(self):
        return self.srv.rows("SELECT user_id, value FROM settings WHERE key LIKE 'g_conn:%'")

    def test_connect_in_chromium(self):
        consent = self.consent_url()
        parsed = urllib.parse.urlparse(consent)
        query = urllib.parse.parse_qs(parsed.query)
        self.assertEqual(sorted(query), ["access_type", "client_id", "code_challenge", "code_challenge_method",
                                         "include_granted_scopes", "prompt", "redirect_uri", "response_type",
                                         "scope", "state"])
        self.assertEqual([query[k][0] for k in ("code_challenge_method", "access_type", "prompt",
                                                "include_granted_scopes", "redirect_uri")],
                         ["S256", "offline", "consent", "true", self.redirect])
        self.assertEqual(query["scope"][0], " ".join(SCOPES))
        shots = os.path.join(self.tmp.name, "connected")
        seen = browse(consent, shots=shots)
        self.assertEqual(seen["title"], "Google Workspace is connected")
        self.assertEqual(seen["status"], "Connected as Person@Example.com. You can close this tab and go back to Fenwy.")
        self.assertEqual(seen["background"], "rgb(17, 17, 19)")  # the dark scheme, last shot
        for scheme in ("light", "dark"):
            self.assertGreater(os.path.getsize(f"{shots}-{scheme}.png"), 1000)
        rows = self.conn_rows()
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0][0], "user-g")
        refresh = json.loads(rows[0][1])["refresh"]
        self.assertTrue(refresh.startswith("mvseal1:"), refresh)
        self.assertNotIn(refresh[8:], json.dumps(self.google.control("GET", "/state")["refresh"]))
        # The same callback again: the state was used.
        status, headers, page = fetch(seen["url"])
        self.assertEqual(status, 400)
        self.assertIn("This link has expired", page)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        status, out = self.api("GET", "/integrations")
        self.assertEqual(status, 200, out)
        gh, gg = out["integrations"]
        self.assertEqual((gh["id"], gh["available"], gh["note"], gh["connections"]),
                         ("github", False, "Fenwy Passport is not configured on this server", []))
        self.assertNotIn("picker", gh)
        self.assertEqual(gg["id"], "google")
        self.assertTrue(gg["available"] and gg["picker"])
        self.assertEqual([c["email"] for c in gg["connections"]], ["Person@Example.com"])
        # Disconnecting revokes the token at Google and forgets the row.
        status, _ = self.api("DELETE", "/integrations/google/" + urllib.parse.quote("Person@Example.com"))
        self.assertEqual(status, 204)
        self.assertEqual(self.conn_rows(), [])
        self.assertEqual(len(self.google.control("GET", "/state")["revoked"]), 1)

    def test_refusals_store_nothing(self):
        cases = [
            ("a dropped scope", {"drop_scope": "gmail"}, 502,
             "Google did not grant gmail.compose; tick every box on the consent screen and try again"),
            ("no refresh token", {"drop_scope": "", "no_refresh": True}, 502,
             "Google did not grant offline access; try connecting again"),
            ("markup in error", {"no_refresh": False, "error": "<img src=x onerror=alert(1)>"}, 200,
             "Google said: <img src=x onerror=alert(1)>. You can close this tab and try again from Settings."),
        ]
        for name, knobs, status, text in cases:
            with self.subTest(name):
                self.google.control("POST", "/consent", knobs)
                seen = browse(self.consent_url())
                self.assertEqual(seen["status"], text)
                self.assertEqual(seen["errors"], [])
                self.assertNotIn("<img src=x", seen["html"])
                got, _, _ = fetch(seen["url"])
                self.assertIn(got, (status, 400))
        self.assertEqual(self.conn_rows(), [])

    def test_unsealable_token_is_revoked(self):
        self.srv.stop()
        self.srv = self.start(MURVO_SECRET_KEY="this is no key")
        status, _, page = fetch(self.consent_url())
        self.assertEqual(status, 502)
        self.assertIn("the Google connection could not be stored safely on this server", page)
        self.assertEqual(self.conn_rows(), [])
        state = self.google.control("GET", "/state")
        self.assertEqual([r["token"] for r in state["refresh"] if r["revoked"]], state["revoked"])
        self.assertEqual(len(state["revoked"]), 1)

    def test_picker_in_chromium(self):
        self.connect()
        status, out = self.api("POST", "/integrations/google/picker/start")
        self.assertEqual(status, 200, out)
        link = out["url"]
        self.assertTrue(link.startswith(f"http://127.0.0.1:{self.port}/integrations/google/picker?s="), link)
        status, headers, page = fetch(link)
        self.assertEqual(status, 200)
        for h, v in (("Cache-Control", "no-store"), ("Referrer-Policy", "no-referrer"), ("X-Frame-Options", "DENY")):
            self.assertEqual(headers.get(h), v)
        # The key stays inside the configuration object.
        self.assertEqual(page.count("</script>"), 1)
        self.assertIn('key-\\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e', page)
        shots = os.path.join(self.tmp.name, "picker")
        seen = browse(link, wait="Murvo can now open", shots=shots)
        self.assertEqual(seen["heading"], "Files shared with Murvo")
        self.assertEqual(seen["status"], "Murvo can now open 2 files. Agents still ask before using each one. "
                                         "You can close this tab.")
        self.assertEqual(seen["files"], ["Plan <b>2027</b>", "Budget"])
        self.assertEqual(seen["errors"], [])
        picker = self.google.control("GET", "/state")
        report = picker["picker_seen"][-1]
        narrowed = [a for a in picker["access"] if a["token"] == report["token"]]
        self.assertEqual(narrowed[0]["scopes"], ["https://www.googleapis.com/auth/drive.file"])
        self.assertEqual((report["key"], report["app"], report["origin"]),
                         (PICKER_KEY, "standin-client.apps.googleusercontent.com".split("-")[0],
                          f"http://127.0.0.1:{self.port}"))
        self.assertIn("multiselectEnabled", report["features"])
        self.assertEqual(report["views"], [{"folders": True, "selectFolders": True}])
        # A second post is refused, the first one's files are listed.
        s = urllib.parse.parse_qs(urllib.parse.urlparse(link).query)["s"][0]
        status, headers, body = fetch(self.url("/integrations/google/picker/done?s=" + s), "POST",
                                      json.dumps({"files": [{"id": "x", "name": "x", "mime_type": "t"}]}).encode())
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(body), {"error": "this file picker link has expired or was already used; "
                                                     "open it again from Settings"})
        status, out = self.api("GET", "/integrations")
        self.assertEqual(sorted(f["id"] for f in out["integrations"][1]["files"]), ["doc-1", "sheet-1"])
        status, _ = self.api("DELETE", "/integrations/google/picker/files/doc-1")
        self.assertEqual(status, 204)
        status, out = self.api("GET", "/integrations")
        self.assertEqual([f["id"] for f in out["integrations"][1]["files"]], ["sheet-1"])
        # Bad sessions: the result page, with the three headers.
        for bad in ("", "0" * 31, "0" * 32):
            status, headers, page = fetch(self.url("/integrations/google/picker?s=" + bad))
            self.assertEqual(status, 400)
            self.assertIn("Could not open the file picker", page)
            self.assertEqual(headers.get("X-Frame-Options"), "DENY")
        status, _, body = fetch(self.url("/integrations/google/picker/done?s=" + s), "POST", b"not json")
        self.assertEqual((status, json.loads(body)), (400, {"error": "invalid body"}))

    def running_step(self):
        """A task of the connected person with a running attempt of its step,
        as the run engine has them while the step works, and its step token."""
        ts = "2026-01-01 00:00:00.000000+00:00"
        rows = [
            ("INSERT INTO tasks (id, org_id, project_id, title, brief, status, created_by, scratch, created_at, "
             "updated_at) VALUES ('t-g', 'org-g', '', 'Files', '', 'in_progress', 'user-g', FALSE, ?, ?)"),
            "INSERT INTO plans (id, task_id, version, status, created_at, updated_at) VALUES "
            "('p-g', 't-g', 1, 'approved', ?, ?)",
            "INSERT INTO steps (id, plan_id, role, instruction, computer_class, token_budget, step_cap, created_at, "
            "updated_at) VALUES ('s-g', 'p-g', 'writer', 'w', 'base', 1000, 10, ?, ?)",
            "INSERT INTO runs (id, task_id, plan_id, status, placement, ceiling, spent, created_at, updated_at) "
            "VALUES ('r-g', 't-g', 'p-g', 'running', 'local', 0, 0, ?, ?)",
            "INSERT INTO step_runs (id, run_id, step_id, status, tokens_in, tokens_out, created_at, updated_at) "
            "VALUES ('sr-g', 'r-g', 's-g', 'running', 0, 0, ?, ?)",
        ]
        for sql in rows:
            self.srv.execute(sql, (ts, ts))
        return e2e.step_token(STEP_SECRET, "org-g", "r-g", "sr-g")

    def google_call(self, step, tool, args, out):
        out["status"], out["body"] = self.srv.request(
            "POST", "/api/v1/gw/mcp/call", step, {"server": "google", "tool": tool, "args": json.dumps(args)},
            timeout=120)

    def open_ask(self, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            rows = self.srv.rows("SELECT id FROM asks WHERE status = 'open'")
            if rows:
                return rows[0][0]
            time.sleep(0.05)
        self.fail("no ask opened")

    def test_gateway_route_asks_for_a_passport_once_per_scope(self):
        self.connect()
        step = self.running_step()
        # The first listing has no passport: the owner is asked, and allows it.
        first = {}
        t = threading.Thread(target=self.google_call, args=(step, "google_drive_list", {}, first))
        t.start()
        ask = self.open_ask()
        status, out = self.api("POST", f"/asks/{ask}/answer", {"answer": "allow"})
        self.assertEqual(status, 200, out)
        t.join(60)
        self.assertEqual(first.get("status"), 200, first)
        self.assertNotIn("not granted", first["body"]["result"], first)
        # The same scope again: the active passport covers it, no one is asked.
        again = {}
        self.google_call(step, "google_drive_list", {"query": "plan"}, again)
        self.assertEqual(again.get("status"), 200, again)
        self.assertNotIn("not granted", again["body"]["result"], again)
        self.assertEqual(self.srv.rows("SELECT COUNT(*) FROM asks"), [("1",)])
        self.assertEqual(self.srv.rows("SELECT status FROM passports"), [("active",)])
        # Another scope (writing a file) is not covered: asked again, and refused.
        write = {}
        t = threading.Thread(target=self.google_call,
                             args=(step, "google_drive_update", {"file_id": "doc-1", "content": "x"}, write))
        t.start()
        ask = self.open_ask()
        self.assertEqual(self.api("POST", f"/asks/{ask}/answer", {"answer": "deny"})[0], 200)
        t.join(60)
        self.assertEqual(write.get("status"), 200, write)
        self.assertIn("Google Workspace access was not granted", write["body"]["result"], write)
        self.assertEqual(self.srv.rows("SELECT COUNT(*) FROM asks"), [("2",)])

    def test_github_without_an_app(self):
        cases = [
            ("/integrations/github/callback?state=x&code=y", 503, "GitHub is not configured"),
            ("/integrations/github/callback?setup_action=request", 503, "GitHub is not configured"),
        ]
        for path, status, title in cases:
            got, headers, page = fetch(self.url(path))
            self.assertEqual(got, status, path)
            self.assertIn(f"<title>{title}</title>", page)
            self.assertNotIn('"code"', page)
        status, out = self.api("POST", "/integrations/github/start")
        # API answers take the shared error body; the public pages keep theirs.
        self.assertEqual(status, 503)
        self.assertEqual(out["error"].rstrip("."), "GitHub is not configured on this server")
        self.assertIn("code", out)
        status, out = self.api("DELETE", "/integrations/github/abc")
        self.assertEqual((status, out["error"].rstrip(".").lower()), (400, "unknown installation"))


class GoogleLocal(Google, unittest.TestCase):
    pass


class GoogleApi(Google, unittest.TestCase):
    mode = "api"

    def database_url(self):
        return e2e.pg_schema_url(self)


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    unittest.main()
