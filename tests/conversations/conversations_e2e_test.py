#!/usr/bin/env python3
"""End-to-end cases of agent chat with uploads and of voice tokens on the real
murvo-server: a local server on SQLite and an api server on PostgreSQL.

Needs the stand-ins of scripts/test (MURVO_TEST_AUTH_URL, MURVO_TEST_ROUTER_URL,
MURVO_TEST_KEYSERVICE_URL, MURVO_TEST_VOICE_URL) and, for the api server, the
PostgreSQL test cluster (MURVO_TEST_PG_URL).

Usage: conversations_e2e_test.py BINARY [unittest args].
"""
import json
import os
import random
import secrets
import subprocess
import sys
import threading
import time
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402
from e2e import ISSUER, Session  # noqa: E402

BIN = None
KEY_TOKEN = "keys-internal-" + secrets.token_hex(4)
VOICE_KEY = "gk-" + secrets.token_hex(12)
FIXTURES = None


def fixtures():
    global FIXTURES
    if FIXTURES is None:
        FIXTURES = tempfile.TemporaryDirectory(prefix="murvo-conv-fixtures-")
        subprocess.run([sys.executable, os.path.join(e2e.ROOT, "internal/extract/testdata/make_fixtures.py"),
                        FIXTURES.name], check=True)
    return FIXTURES.name


def fixture(name):
    with open(os.path.join(fixtures(), name), "rb") as f:
        return f.read()


def multipart(fields, files):
    boundary = "b-" + secrets.token_hex(8)
    out = b""
    for name, value in fields:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n").encode() + value.encode() + b"\r\n"
    for name, ctype, data in files:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"files\"; filename=\"{name}\"\r\n"
                f"Content-Type: {ctype}\r\n\r\n").encode() + data + b"\r\n"
    return f"multipart/form-data; boundary={boundary}", out + f"--{boundary}--\r\n".encode()


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Case:
    """The cases, run by LocalCase (SQLite) and PostgresCase."""

    pg = False

    def setUp(self):
        self.auth = Session("MURVO_TEST_AUTH_URL")
        self.router = Session("MURVO_TEST_ROUTER_URL")
        self.keys = Session("MURVO_TEST_KEYSERVICE_URL", {"internal_token": KEY_TOKEN})
        self.voice = Session("MURVO_TEST_VOICE_URL", {"api_key": VOICE_KEY})
        mode = "api" if self.pg else "local"
        pg_url = e2e.pg_schema_url(self, "conv_it_") if self.pg else None
        self.srv = e2e.Server(BIN, mode, {
            "AUTH_JWKS_URL": self.auth.base + "/.well-known/jwks.json", "AUTH_ISSUER": ISSUER,
            "SMART_ROUTER_URL": self.router.base, "QUENDEL_BASE_URL": self.keys.base,
            "QUENDEL_INTERNAL_TOKEN": KEY_TOKEN, "GEMINI_API_KEY": VOICE_KEY, "GEMINI_BASE_URL": self.voice.base,
        }, pg_url)
        self.addCleanup(self.srv.stop)
        self.token = self.auth.control("POST", "/mint", {"org_id": "org-a", "sub": "user-a"})["token"]
        self.agent = "agent-" + uuid.uuid4().hex[:8]
        self.srv.execute("INSERT INTO agents (id, org_id, name, role, model, status, created_at, updated_at) "
                         "VALUES (?, 'org-a', 'Ada', 'writer', '', 'active', '2026-12-16 00:00:00+00:00', "
                         "'2026-12-16 00:00:00+00:00')", (self.agent,))

    def post(self, ctype, body, token=None, timeout=120):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=timeout)
        conn.request("POST", f"/api/v1/agents/{self.agent}/messages", body=body,
                     headers={"Content-Type": ctype, "Authorization": "Bearer " + (token or self.token)})
        r = conn.getresponse()
        text = r.read()
        conn.close()
        return r.status, json.loads(text)

    def test_uploads_reach_the_model_and_files_are_served_safely(self):
        self.router.control("POST", "/script", {"replies": [{"content": "Read it."}]})
        ctype, body = multipart([("text", "what is in it?")], [
            ("letter.docx", "application/octet-stream", fixture("letter.docx")),
            ("three.pdf", "application/pdf", fixture("three.pdf"))])
        status, out = self.post(ctype, body)
        self.assertEqual(status, 200, out)
        self.assertEqual(out["message"]["Text"], "Read it.")
        sent = out["sent"]["attachments"][0]
        asked = [r for r in self.router.requests() if r["path"].endswith("/chat/completions")][-1]["body"]
        last = asked["messages"][-1]["content"]
        self.assertIn("--- Attached file: letter.docx ---\nDear team,\nFish & chips for all\nA1\n\tB1\n\t\nA2\n\tB2\n",
                      last if isinstance(last, str) else json.dumps(last))
        # The PDF reader is a module of its own beside the server binary.
        self.assertIn("--- Attached file: three.pdf ---\n[Page 1]\nFirst page text\n\n[Page 3]\nThird page text\n",
                      last if isinstance(last, str) else json.dumps(last))
        # The key of the turn: the person's, named for the conversation, revoked.
        ledger = self.keys.control("GET", "/keys")
        self.assertEqual(ledger["live"], [])
        self.assertEqual([k["name"] for k in ledger["revoked"]], [f"murvo-manager-agent-chat:{self.agent}"])

        # A stored name with a quote, CR and LF gives one escaped header.
        self.srv.execute("UPDATE agent_attachments SET name = ? WHERE id = ?", ('a "b"\r\nX-Evil: 1.docx', sent["id"]))
        head = subprocess.run(["curl", "-s", "-D", "-", "-o", "/dev/null", "-H", "Authorization: Bearer " + self.token,
                               f"http://127.0.0.1:{self.srv.port}/api/v1/agents/{self.agent}/files/{sent['id']}"],
                              capture_output=True, check=True).stdout.decode()
        lines = head.split("\r\n")
        dispositions = [l for l in lines if l.lower().startswith("content-disposition:")]
        self.assertEqual(dispositions, ['Content-Disposition: inline; filename="a \\"b\\"\\r\\nX-Evil: 1.docx"'], head)
        self.assertFalse(any(l.lower().startswith("x-evil") for l in lines), head)
        self.assertIn("Content-Security-Policy: sandbox", lines)

        # Malformed uploads are refused and store nothing.
        before = self.srv.rows("SELECT COUNT(*) FROM agent_messages")[0][0]
        for ctype, body in [("multipart/form-data", b"--x\r\n"), (ctype, body[:len(body) // 2])]:
            status, out = self.post(ctype, body)
            # The error middleware words the handler's sentence for people and adds its code.
            self.assertEqual((status, out), (400, {"error": "Couldn't read the upload.", "code": "bad_request"}))
        self.assertEqual(self.srv.rows("SELECT COUNT(*) FROM agent_messages")[0][0], before)

    def test_bombs_and_damaged_files_leave_the_server_flat(self):
        self.router.control("POST", "/script", {"replies": [{"content": "ok"}] * 50})
        pid = self.srv.proc.pid
        self.post("application/json", json.dumps({"text": "warm up"}).encode())
        base = rss_kb(pid)
        rng = random.Random(37)
        seeds = [("letter.docx", fixture("letter.docx")), ("book.xlsx", fixture("book.xlsx")),
                 ("three.pdf", fixture("three.pdf")), ("wide.png", fixture("wide.png"))]
        for name in ("bomb.xlsx", "slides-bomb.pptx"):
            ctype, body = multipart([], [(name, "application/octet-stream", fixture(name))])
            status, out = self.post(ctype, body)
            self.assertEqual(status, 200, out)
        for i in range(40):
            name, data = seeds[i % len(seeds)]
            data = bytearray(data)
            for _ in range(rng.randint(1, 6)):
                data[rng.randrange(len(data))] = rng.randrange(256)
            ctype, body = multipart([("text", "flip")], [(name, "image/png" if name.endswith(".png") else "", bytes(data))])
            status, out = self.post(ctype, body)
            self.assertIn(status, (200, 400), out)
            if status == 400:
                self.assertTrue(out["error"].lower().startswith(name.lower() + ": couldn't "), out)
        print(f"server RSS {base} kB before, {rss_kb(pid)} kB after", file=sys.stderr)
        self.assertLess(rss_kb(pid) - base, 200 * 1024)
        self.assertEqual(self.srv.request("GET", "/health")[0], 200)

    def test_crowds_of_document_bombs_lose_no_exchange(self):
        """16, then 40 messages at once, each with a pptx, an xlsx and a docx
        bomb, from 8 people (each person's share of the body spool holds their
        five): every exchange is stored whole with its text kept small, the
        server stays under 1 GB and its database never reports itself locked."""
        self.router.control("POST", "/script", {"replies": [{"content": "ok"}] * 120})
        ctype, body = multipart([("text", "read these")], [
            (n, "application/octet-stream", fixture(n)) for n in ("slides-bomb.pptx", "bomb.xlsx", "bomb.docx")])
        tokens = [self.auth.control("POST", "/mint", {"org_id": "org-a", "sub": f"bomber-{i}"})["token"]
                  for i in range(8)]
        count = lambda: int(self.srv.rows("SELECT COUNT(*) FROM agent_messages")[0][0])
        for crowd in (16, 40):
            before = count()
            answers = [None] * crowd

            def send(i):
                try:
                    answers[i] = self.post(ctype, body, tokens[i % len(tokens)], timeout=540)
                except Exception as e:  # noqa: BLE001 - shown in the assertion below
                    answers[i] = (0, repr(e))
            threads = [threading.Thread(target=send, args=(i,)) for i in range(crowd)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(560)
            self.assertEqual([a[0] for a in answers], [200] * crowd, [a for a in answers if a[0] != 200][:3])
            self.assertEqual(count(), before + 2 * crowd)
        kept = self.srv.rows("SELECT kind, COUNT(*), MAX(LENGTH(text)) FROM agent_attachments GROUP BY kind")
        self.assertEqual([(k, int(n)) for k, n, _ in kept], [("document", 3 * 56)])
        self.assertLessEqual(int(kept[0][2]), 262144)
        with open(f"/proc/{self.srv.proc.pid}/status") as f:
            peak = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
        print(f"\n56 messages of three bombs: server peak RSS {peak // 1024} MB", file=sys.stderr)
        self.assertLess(peak, 1024 * 1024)
        # The other paid conversations at once, with the same bombs: an agent
        # chat, a channel post (whose reply the round stores later) and a
        # manager command per person; every exchange is stored.
        channels = [self.srv.request("POST", "/api/v1/channels", t, {"name": "Room", "agent_ids": [self.agent]})[1]
                    ["channel"]["id"] for t in tokens]
        rows = lambda sql: int(self.srv.rows(sql)[0][0])
        before = {"agent": count(), "manager": rows("SELECT COUNT(*) FROM manager_messages"),
                  "files": rows("SELECT COUNT(*) FROM agent_attachments")}
        routes = [f"/api/v1/agents/{self.agent}/messages", None, "/api/v1/commands"]
        answers = {}

        def send_to(route, i):
            import http.client
            path = route or f"/api/v1/channels/{channels[i]}/messages"
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=540)
                conn.request("POST", path, body=body, headers={"Content-Type": ctype,
                                                               "Authorization": "Bearer " + tokens[i]})
                r = conn.getresponse()
                answers[(path, i)] = (r.status, r.read()[:300])
                conn.close()
            except Exception as e:  # noqa: BLE001 - shown in the assertion below
                answers[(path, i)] = (0, repr(e))
        threads = [threading.Thread(target=send_to, args=(r, i)) for r in routes for i in range(len(tokens))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(560)
        self.assertEqual(sorted(a[0] for a in answers.values()), [200] * len(threads),
                         [(k, a) for k, a in answers.items() if a[0] != 200][:3])
        n = len(tokens)
        self.assertEqual(count(), before["agent"] + 2 * n)
        self.assertEqual(rows("SELECT COUNT(*) FROM manager_messages"), before["manager"] + 2 * n)
        self.assertEqual(rows("SELECT COUNT(*) FROM agent_attachments"), before["files"] + 3 * 3 * n)
        replies = lambda: rows("SELECT COUNT(*) FROM channel_messages WHERE agent_id IS NOT NULL AND agent_id <> ''")
        deadline = time.time() + 300
        while time.time() < deadline and replies() < n:
            time.sleep(0.5)
        self.assertEqual(replies(), n)
        self.assertNotIn("database is locked", self.srv.log())
        self.assertNotIn("failed to dequeue", self.srv.log())
        self.assertNotIn("not stored", self.srv.log())

    def test_voice_tokens_and_the_key_stays_out_of_the_log(self):
        status, tok = self.srv.request("POST", "/api/v1/voice/session", self.token, {"agent_id": self.agent})
        self.assertEqual(status, 200, tok)
        self.assertTrue(tok["token"].startswith("auth_tokens/"))
        minted = self.voice.control("GET", "/tokens")["tokens"]
        setup = minted[-1]["body"]["bidiGenerateContentSetup"]
        self.assertEqual(setup["tools"][0]["functionDeclarations"][0]["name"], "ask_agent")
        self.voice.control("POST", "/fail", {"op": "mint", "status": 403,
                                              "body": {"error": {"message": "no more"}}})
        status, out = self.srv.request("POST", "/api/v1/voice/session", self.token)
        self.assertEqual(status, 502, out)
        for r in self.voice.requests("/v1alpha"):
            self.assertEqual(r["headers"]["x-goog-api-key"], VOICE_KEY)
        self.assertNotIn(VOICE_KEY, self.srv.log())


class LocalCase(Case, unittest.TestCase):
    pg = False


class PostgresCase(Case, unittest.TestCase):
    pg = True


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    unittest.main()
