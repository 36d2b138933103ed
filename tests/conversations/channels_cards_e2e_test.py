#!/usr/bin/env python3
"""Channels, chat cards and the two-step actions on them, on the real
murvo-server: a local server on SQLite and an api server on PostgreSQL, with
the auth stand-in of scripts/test and the event stream over a websocket.

Usage: channels_cards_e2e_test.py BINARY [unittest args].
"""
import datetime
import http.client
import json
import struct
import zlib
import os
import subprocess
import sys
import threading
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402
from e2e import ISSUER, Session  # noqa: E402

BIN = None
KEY_TOKEN = "keys-internal-" + uuid.uuid4().hex[:8]
WS_CLIENTS = os.path.join(e2e.ROOT, "standins", "ws-clients.mjs")
GONE = "That card is no longer available."
# What the server's error layer makes of the handlers' texts.
INVALID = "That request wasn't valid. Try again."
REOPEN = "That request wasn't valid. Reopen the conversation and try again."
NOT_YOURS = "An agent in that list is not one of yours."
NO_CHANNEL = "Channel not found."


def _png(width=2, height=2):
    """A small valid PNG, as a person's picture."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + b"\xff\x00\x00" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


PNG = _png()


def ts(at):
    """A time as the server stores it, so that SQLite's text order is time order."""
    return at.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S.%f+00:00")


def now():
    return datetime.datetime.now(datetime.timezone.utc)


class Events:
    """One websocket client on the server's event stream."""

    def __init__(self, port, token):
        self.proc = subprocess.Popen(["node", WS_CLIENTS, "--url", f"ws://127.0.0.1:{port}/api/v1/events",
                                      "--token", token, "--count", "1", "--timeout-ms", "20000"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = json.loads(self.proc.stdout.readline())
        if ready.get("opened") != 1:
            raise AssertionError(f"event stream not opened: {ready}")

    def seen(self):
        self.proc.stdin.write("report\n")
        self.proc.stdin.flush()
        return [json.loads(m) for m in json.loads(self.proc.stdout.readline())["clients"][0]["messages"]]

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


class Case:
    """The cases, run by LocalCase (SQLite) and PostgresCase."""

    pg = False

    def setUp(self):
        self.auth = Session("MURVO_TEST_AUTH_URL")
        self.router = Session("MURVO_TEST_ROUTER_URL")
        self.keys = Session("MURVO_TEST_KEYSERVICE_URL", {"internal_token": KEY_TOKEN})
        mode = "api" if self.pg else "local"
        pg_url = e2e.pg_schema_url(self, "chan_it_") if self.pg else None
        self.srv = e2e.Server(BIN, mode, {"AUTH_JWKS_URL": self.auth.base + "/.well-known/jwks.json",
                                          "AUTH_ISSUER": ISSUER, "SMART_ROUTER_URL": self.router.base,
                                          "QUENDEL_BASE_URL": self.keys.base, "QUENDEL_INTERNAL_TOKEN": KEY_TOKEN},
                                pg_url)
        self.addCleanup(self.srv.stop)
        self.token = self.auth.control("POST", "/mint", {"org_id": "org-a", "sub": "user-a"})["token"]
        self.other = self.auth.control("POST", "/mint", {"org_id": "org-a", "sub": "user-b"})["token"]
        self.agents = {}
        for name, status in (("Ada", "active"), ("Bo", ""), ("Cy", "retired"), ("José", "active")):
            aid = "agent-" + uuid.uuid4().hex[:8]
            self.srv.execute("INSERT INTO agents (id, org_id, name, role, model, status, created_at, updated_at) "
                             "VALUES (?, 'org-a', ?, 'writer', '', ?, ?, ?)", (aid, name, status, ts(now()), ts(now())))
            self.agents[name] = aid

    def call(self, method, path, body=None, token=None, raw=None):
        return self.srv.request(method, "/api/v1" + path, token or self.token, body=body, raw=raw)

    # Channels ------------------------------------------------------------

    def test_channels_and_members(self):
        ada, bo, cy = self.agents["Ada"], self.agents["Bo"], self.agents["Cy"]
        bad = [
            ({"raw": b"{"}, INVALID),
            ({"body": {"name": 5, "agent_ids": [ada]}}, INVALID),
            ({"body": {"name": "  ", "agent_ids": [ada]}}, "A channel needs a name."),
            ({"body": {"name": "Room", "agent_ids": []}}, "Add at least one agent."),
            ({"body": {"name": "Room", "agent_ids": [ada, cy]}}, NOT_YOURS),
            ({"body": {"name": "Room", "agent_ids": ["nobody"]}}, NOT_YOURS),
        ]
        for kw, text in bad:
            status, out = self.call("POST", "/channels", **kw)
            self.assertEqual((status, out["error"]), (400, text), kw)
        self.assertEqual(self.srv.rows("SELECT count(*) FROM channels"), [("0",)])

        status, out = self.call("POST", "/channels", {"name": " Room ", "purpose": " plans ", "agent_ids": [ada, bo, ada]})
        self.assertEqual(status, 200, out)
        ch = out["channel"]
        self.assertEqual(sorted(ch), ["created_at", "id", "member_ids", "name", "purpose"])
        self.assertEqual((ch["name"], ch["purpose"], ch["member_ids"]), ("Room", "plans", [ada, bo]))
        self.assertEqual(self.srv.rows("SELECT agent_id, position FROM channel_members WHERE channel_id = ? "
                                       "ORDER BY position", (ch["id"],)), [(ada, "0"), (bo, "1")])
        status, second = self.call("POST", "/channels", {"name": "Later", "agent_ids": [bo]})
        self.assertEqual(status, 200)
        status, out = self.call("GET", "/channels")
        self.assertEqual([c["id"] for c in out["channels"]], [second["channel"]["id"], ch["id"]])
        self.assertEqual(out["channels"][1]["member_ids"], [ada, bo])

        # A member that leaves the active status is still listed.
        self.srv.execute("UPDATE agents SET status = 'retired' WHERE id = ?", (bo,))
        self.assertEqual(self.call("GET", "/channels")[1]["channels"][1]["member_ids"], [ada, bo])
        self.srv.execute("UPDATE agents SET status = 'active' WHERE id = ?", (bo,))

        events = Events(self.srv.port, self.token)
        self.addCleanup(events.close)
        path = "/channels/" + ch["id"]
        status, out = self.call("PATCH", path, {"name": "  "})
        self.assertEqual((status, out["channel"]["name"], out["channel"]["purpose"]), (200, "Room", "plans"))
        status, out = self.call("PATCH", path, {"purpose": ""})
        self.assertEqual((status, out["channel"]["purpose"]), (200, ""))
        status, out = self.call("PATCH", path, {"name": "Renamed", "agent_ids": []})
        self.assertEqual((status, out["error"]), (400, "A channel needs at least one agent."))
        self.assertEqual(self.srv.rows("SELECT name FROM channels WHERE id = ?", (ch["id"],)), [("Renamed",)])
        status, out = self.call("PATCH", path, {"agent_ids": [cy]})
        self.assertEqual((status, out["error"]), (400, NOT_YOURS))
        status, out = self.call("PATCH", path, {"agent_ids": [bo, ada]})
        self.assertEqual((status, out["channel"]["member_ids"]), (200, [bo, ada]))
        e2e.wait_until("channel.updated events",
                       lambda: len([e for e in events.seen() if e.get("type") == "channel.updated"]) >= 3,
                       10, self.srv.log)
        updated = [e for e in events.seen() if e.get("type") == "channel.updated"]
        # The three accepted changes, none of the refused ones.
        self.assertEqual([e["payload"]["channel_id"] for e in updated], [ch["id"]] * 3)

        # Another person's channel is a missing one.
        for method, sub, body in (("PATCH", "", {"name": "x"}), ("DELETE", "", None), ("GET", "/messages", None),
                                  ("GET", "/files/whatever", None)):
            status, out = self.call(method, path + sub, body, token=self.other)
            self.assertEqual((status, out["error"]), (404, NO_CHANNEL), (method, sub))
        self.assertEqual(self.call("GET", "/channels", token=self.other)[1], {"channels": []})

    def test_messages_files_and_delete(self):
        ada = self.agents["Ada"]
        ch = self.call("POST", "/channels", {"name": "Room", "agent_ids": [ada]})[1]["channel"]
        start = now() - datetime.timedelta(hours=1)
        params = []
        for i in range(301):
            params += [f"m{i:03d}", ch["id"], "" if i % 2 == 0 else ada, f"text {i}", "", "",
                       ts(start + datetime.timedelta(seconds=i))]
        # One statement for all of them.
        sql = ("INSERT INTO channel_messages (id, channel_id, org_id, agent_id, text, saved, card_id, tokens_in, "
               "tokens_out, created_at) VALUES ")
        self.srv.execute(sql + ", ".join(["(?, ?, 'org-a', ?, ?, ?, ?, 0, 0, ?)"] * 301), tuple(params))
        self.srv.execute("INSERT INTO agent_attachments (id, org_id, user_id, agent_id, message_id, name, mime_type, "
                         "kind, bytes, data, text, created_at) VALUES ('f1', 'org-a', 'user-a', ?, 'm300', 'a.txt', "
                         "'text/plain', 'document', 5, ?, 'hello', ?)",
                         ("channel:" + ch["id"], "\\x68656c6c6f", ts(now())))
        # A file of an agent's reply is never looked up.
        self.srv.execute("INSERT INTO agent_attachments (id, org_id, user_id, agent_id, message_id, name, mime_type, "
                         "kind, bytes, data, text, created_at) VALUES ('f2', 'org-a', 'user-a', ?, 'm299', 'b.txt', "
                         "'text/plain', 'document', 5, ?, 'hello', ?)",
                         ("channel:" + ch["id"], "\\x68656c6c6f", ts(now())))
        status, out = self.call("GET", f"/channels/{ch['id']}/messages")
        self.assertEqual(status, 200, out)
        msgs = out["messages"]
        self.assertEqual(out["responding"], "")
        self.assertEqual((len(msgs), msgs[0]["id"], msgs[-1]["id"]), (300, "m001", "m300"))
        self.assertEqual(sorted(msgs[-1]), ["attachments", "channel_id", "created_at", "id", "text"])
        self.assertEqual([a["name"] for a in msgs[-1]["attachments"]], ["a.txt"])
        self.assertEqual(sorted(msgs[-2]), ["agent_id", "channel_id", "created_at", "id", "text"])
        self.assertNotIn("attachments", msgs[-3])
        status, body = self.call("GET", f"/channels/{ch['id']}/files/f1")
        self.assertEqual((status, body), (200, "hello"))

        card = self.insert_card("live", "task_stage")
        status, out = self.call("DELETE", "/channels/" + ch["id"])
        self.assertEqual((status, out), (200, {"deleted": True}))
        for table, where in (("channels", "id"), ("channel_members", "channel_id"), ("channel_messages", "channel_id")):
            self.assertEqual(self.srv.rows(f"SELECT count(*) FROM {table} WHERE {where} = ?", (ch["id"],)), [("0",)])
        self.assertEqual(self.srv.rows("SELECT count(*) FROM agent_attachments"), [("0",)])
        self.assertEqual(self.srv.rows("SELECT count(*) FROM chat_cards WHERE id = ?", (card,)), [("1",)])
        self.assertEqual(self.call("GET", f"/channels/{ch['id']}/messages")[0], 404)

    def test_round_of_replies(self):
        ada, bo, jose = self.agents["Ada"], self.agents["Bo"], self.agents["José"]
        ch = self.call("POST", "/channels", {"name": "Room", "agent_ids": [ada, bo, jose]})[1]["channel"]
        path = f"/channels/{ch['id']}/messages"
        self.assertEqual(self.call("POST", path, {"text": " "})[0], 400)
        self.assertEqual(self.call("POST", path, {"text": "hi"}, token=self.other)[0], 404)
        events = Events(self.srv.port, self.token)
        self.addCleanup(events.close)
        # José is mentioned alone; his reply hands the floor to Ada, who passes.
        self.router.control("POST", "/script", {"replies": [{"content": "Over to @Ada, who knows."},
                                                            {"content": "**pass.**"}]})
        status, out = self.call("POST", path, {"text": "@José, what do you think?"})
        self.assertEqual(status, 200, out)
        self.assertEqual(sorted(out["message"]), ["channel_id", "created_at", "id", "text"])
        e2e.wait_until("channel.idle", lambda: any(e["type"] == "channel.idle" for e in events.seen()), 30,
                       self.srv.log)
        seen = [(e["type"], e["payload"].get("agent_id")) for e in events.seen() if e["type"].startswith("channel.")]
        self.assertEqual(seen, [("channel.typing", jose), ("channel.message", None), ("channel.typing", ada),
                                ("channel.idle", None)])
        status, out = self.call("GET", path)
        self.assertEqual(out["responding"], "")
        self.assertEqual([(m.get("agent_id", ""), m["text"]) for m in out["messages"]],
                         [("", "@José, what do you think?"), (jose, "Over to @Ada, who knows.")])
        asked = [r["body"] for r in self.router.requests() if r["path"].endswith("/chat/completions")]
        self.assertEqual(len(asked), 2)
        first, second = asked
        self.assertIn('You are in a group channel called "Room" with the person and some of their agents.',
                      first["messages"][0]["content"])
        self.assertIn("- @Ada (", first["messages"][0]["content"])
        self.assertNotIn("- @José (", first["messages"][0]["content"])
        self.assertEqual(first["messages"][-1], {"role": "user", "content": "[The person]: @José, what do you think?"}
                         | {k: v for k, v in first["messages"][-1].items() if k not in ("role", "content")})
        self.assertEqual(second["messages"][-1]["content"], "[José]: Over to @Ada, who knows.")
        ledger = self.keys.control("GET", "/keys")
        self.assertEqual(ledger["live"], [])
        self.assertEqual(sorted(k["name"] for k in ledger["revoked"]),
                         sorted(f"murvo-manager-channel:{ch['id']}:{a}" for a in (jose, ada)))

    def test_two_quick_posts_give_two_rounds_in_turn(self):
        ada, bo = self.agents["Ada"], self.agents["Bo"]
        ch = self.call("POST", "/channels", {"name": "Room", "agent_ids": [ada, bo]})[1]["channel"]
        path = f"/channels/{ch['id']}/messages"
        events = Events(self.srv.port, self.token)
        self.addCleanup(events.close)
        # Nobody mentioned: every member speaks, in position order, each round.
        self.router.control("POST", "/script", {"replies": [{"content": "A1", "delay_ms": 2000}, {"content": "B1"},
                                                            {"content": "A2"}, {"content": "B2"}]})
        self.assertEqual(self.call("POST", path, {"text": "first"})[0], 200)
        self.assertEqual(self.call("POST", path, {"text": "second"})[0], 200)
        e2e.wait_until("the held reply", lambda: len(self.router.requests("/chat/completions")) == 1, 10,
                       self.srv.log)
        self.assertEqual(self.call("GET", path)[1]["responding"], ada)
        e2e.wait_until("two channel.idle", lambda: sum(e["type"] == "channel.idle" for e in events.seen()) == 2, 30,
                       self.srv.log)
        seen = [(e["type"], e["payload"].get("agent_id")) for e in events.seen() if e["type"].startswith("channel.")]
        round_ = [("channel.typing", ada), ("channel.message", None), ("channel.typing", bo), ("channel.message", None),
                  ("channel.idle", None)]
        self.assertEqual(seen, round_ + round_)
        out = self.call("GET", path)[1]
        self.assertEqual(out["responding"], "")
        self.assertEqual([(m.get("agent_id", ""), m["text"]) for m in out["messages"]],
                         [("", "first"), ("", "second"), (ada, "A1"), (bo, "B1"), (ada, "A2"), (bo, "B2")])
        # The second round began after the first had stored its last reply.
        asked = [r["body"]["messages"][-1]["content"] for r in self.router.requests("/chat/completions")]
        self.assertEqual(asked[2:], ["[Bo]: B1", "[Ada]: A2"])

    def post_files(self, ch_id, text, files):
        """A multipart post of the channel: text (may be empty) and (name, type, bytes) files."""
        boundary = "b" + uuid.uuid4().hex
        body = b""
        if text:
            body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\n{text}\r\n").encode()
        for name, ctype, data in files:
            body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"files\"; filename=\"{name}\"\r\n"
                     f"Content-Type: {ctype}\r\n\r\n").encode() + data + b"\r\n"
        body += f"--{boundary}--\r\n".encode()
        conn = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=60)
        try:
            conn.request("POST", f"/api/v1/channels/{ch_id}/messages", body=body,
                         headers={"Authorization": "Bearer " + self.token,
                                  "Content-Type": f"multipart/form-data; boundary={boundary}"})
            res = conn.getresponse()
            return res.status, json.loads(res.read() or b"null")
        finally:
            conn.close()

    def idle_rounds(self, events, n):
        e2e.wait_until(f"{n} channel.idle", lambda: sum(e["type"] == "channel.idle" for e in events.seen()) >= n, 60,
                       self.srv.log)

    @staticmethod
    def images_of(m):
        return sum(1 for p in m["content"] if p.get("type") == "image_url") if isinstance(m["content"], list) else 0

    @staticmethod
    def text_of(m):
        if isinstance(m["content"], str):
            return m["content"]
        return "".join(p.get("text", "") for p in m["content"] if p.get("type") == "text")

    def test_turn_history_limits_and_its_last_call_without_tools(self):
        ada = self.agents["Ada"]
        ch = self.call("POST", "/channels", {"name": "Room", "agent_ids": [ada]})[1]["channel"]
        # A reply of an agent since removed from the channel.
        self.srv.execute("INSERT INTO channel_messages (id, channel_id, org_id, agent_id, text, saved, card_id, "
                         "tokens_in, tokens_out, created_at) VALUES ('m-gone', ?, 'org-a', 'agent-gone', "
                         "'old news', '', '', 0, 0, ?)", (ch["id"], ts(now() - datetime.timedelta(minutes=5))))
        events = Events(self.srv.port, self.token)
        self.addCleanup(events.close)
        # Ada calls a tool on every call she may: the fifth call offers none.
        looping = [{"calls": [{"id": f"c{i}", "name": "no_such_tool", "arguments": {}}]} for i in range(4)]
        self.router.control("POST", "/script", {"replies": looping + [{"content": "Read it."}]})
        doc = b"d" * 70000
        status, out = self.post_files(ch["id"], "", [("a.txt", "text/plain", doc), ("p1.png", "image/png", PNG)])
        self.assertEqual(status, 200, out)
        self.idle_rounds(events, 1)
        asked = [r["body"] for r in self.router.requests("/chat/completions")]
        self.assertEqual(len(asked), 5)
        self.assertEqual(["tools" in a and bool(a["tools"]) for a in asked], [True] * 4 + [False])
        history = asked[0]["messages"]
        self.assertIn({"role": "user", "content": "[An agent no longer here]: old news"},
                      [{"role": m["role"], "content": m["content"]} for m in history])
        newest = self.text_of(history[-1])
        self.assertTrue(newest.startswith("[The person]: "), newest[:60])
        self.assertIn("d" * 60000 + "\n[Only the first 60000 characters are shown here.]", newest)
        self.assertEqual(self.images_of(history[-1]), 1)
        self.assertEqual(self.text_of(asked[1]["messages"][-1]), "unknown tool no_such_tool")
        out = self.call("GET", f"/channels/{ch['id']}/messages")[1]
        self.assertEqual([(m.get("agent_id", ""), m["text"]) for m in out["messages"]][-1], (ada, "Read it."))

        # Two more pictures: only the two newest carry theirs, and the older
        # document is cut to 20000 characters.
        for i, name in enumerate(("p2.png", "p3.png")):
            self.router.control("POST", "/script", {"replies": [{"content": "PASS"}]})
            self.assertEqual(self.post_files(ch["id"], f"look {i}", [(name, "image/png", PNG)])[0], 200)
            self.idle_rounds(events, 2 + i)
        last = [r["body"] for r in self.router.requests("/chat/completions")][-1]["messages"]
        people = [m for m in last if m["role"] == "user" and self.text_of(m).startswith("[The person]: ")]
        self.assertEqual([self.images_of(m) for m in people], [0, 1, 1])
        self.assertIn("d" * 20000 + "\n[Only the first 20000 characters are shown here.]", self.text_of(people[0]))
        self.assertNotIn("d" * 20001, self.text_of(people[0]))
        # The passes stored nothing.
        out = self.call("GET", f"/channels/{ch['id']}/messages")[1]
        self.assertEqual(len([m for m in out["messages"] if m.get("agent_id") == ada]), 1)

    def test_a_pass_with_a_saved_file_is_kept(self):
        ada, bo = self.agents["Ada"], self.agents["Bo"]
        ch = self.call("POST", "/channels", {"name": "Room", "agent_ids": [ada, bo]})[1]["channel"]
        events = Events(self.srv.port, self.token)
        self.addCleanup(events.close)
        self.router.control("POST", "/script", {"replies": [
            {"calls": [{"id": "s1", "name": "save_file", "arguments": {"path": "notes/plan.md", "content": "# Plan"}}]},
            {"content": "PASS"},
            {"content": "**pass.**"},
        ]})
        self.assertEqual(self.call("POST", f"/channels/{ch['id']}/messages", {"text": "write the plan"})[0], 200)
        self.idle_rounds(events, 1)
        out = self.call("GET", f"/channels/{ch['id']}/messages")[1]
        replies = [m for m in out["messages"] if m.get("agent_id")]
        self.assertEqual([(m["agent_id"], m["text"]) for m in replies], [(ada, "Saved to my drive.")])
        rows = self.srv.rows("SELECT saved FROM channel_messages WHERE agent_id = ?", (ada,))
        saved = json.loads(rows[0][0])
        self.assertEqual([(f["path"] if "path" in f else f.get("Path")) for f in saved], ["notes/plan.md"])

    def test_round_queue(self):
        ada, bo, jose = self.agents["Ada"], self.agents["Bo"], self.agents["José"]
        events = Events(self.srv.port, self.token)
        self.addCleanup(events.close)

        def round_of(members, text, replies):
            ch = self.call("POST", "/channels", {"name": "Room", "agent_ids": members})[1]["channel"]
            idle = sum(e["type"] == "channel.idle" for e in events.seen())
            self.router.control("POST", "/script", {"replies": [{"content": r} for r in replies]})
            self.assertEqual(self.call("POST", f"/channels/{ch['id']}/messages", {"text": text})[0], 200)
            e2e.wait_until("channel.idle", lambda: sum(e["type"] == "channel.idle" for e in events.seen()) > idle,
                           30, self.srv.log)
            msgs = self.call("GET", f"/channels/{ch['id']}/messages")[1]["messages"]
            return [m["agent_id"] for m in msgs if m.get("agent_id")]

        # Ada names José, then Bo: the one named last speaks next.
        self.assertEqual(round_of([ada, bo, jose], "@Ada, start us off.", ["Over to @José and @Bo.", "Fine.", "Done."]),
                         [ada, bo, jose])
        # Seven members, no mentions, nobody passing: six replies, the seventh never asked.
        more = []
        for name in ("Dee", "Eve", "Fay", "Gus"):
            aid = "agent-" + uuid.uuid4().hex[:8]
            self.srv.execute("INSERT INTO agents (id, org_id, name, role, model, status, created_at, updated_at) "
                             "VALUES (?, 'org-a', ?, 'writer', '', 'active', ?, ?)", (aid, name, ts(now()), ts(now())))
            more.append(aid)
        members = [ada, bo, jose] + more
        asked = len(self.router.requests("/chat/completions"))
        self.assertEqual(round_of(members, "Everyone, a word.", [f"r{i}" for i in range(7)]), members[:6])
        self.assertEqual(len(self.router.requests("/chat/completions")) - asked, 6)

    def test_shutdown_during_a_turn_stores_nothing(self):
        import time
        ada = self.agents["Ada"]
        ch = self.call("POST", "/channels", {"name": "Room", "agent_ids": [ada]})[1]["channel"]
        events = Events(self.srv.port, self.token)
        self.addCleanup(events.close)
        self.router.control("POST", "/script", {"replies": [{"content": "too late", "delay_ms": 30000}]})
        self.assertEqual(self.call("POST", f"/channels/{ch['id']}/messages", {"text": "hello"})[0], 200)
        e2e.wait_until("channel.typing", lambda: any(e["type"] == "channel.typing" for e in events.seen()), 30,
                       self.srv.log)
        e2e.wait_until("the model request", lambda: any(r["path"].endswith("/chat/completions")
                                                        for r in self.router.requests()), 10, self.srv.log)
        self.assertEqual(self.call("GET", f"/channels/{ch['id']}/messages")[1]["responding"], ada)
        began = time.monotonic()
        self.srv.proc.terminate()
        self.srv.proc.wait(timeout=8)
        self.assertLess(time.monotonic() - began, 8)
        # The round's thread is joined before its handler goes: a clean exit,
        # and under AddressSanitizer (scripts/check/asan-shutdown.sh) no report.
        self.assertEqual(self.srv.proc.returncode, 0, self.srv.log())
        self.assertNotIn("AddressSanitizer", self.srv.log())
        self.assertEqual(self.srv.rows("SELECT count(*) FROM channel_messages WHERE agent_id = ?", (ada,)), [("0",)])
        ledger = self.keys.control("GET", "/keys")
        self.assertEqual(ledger["live"], [])
        self.assertEqual([k["name"] for k in ledger["revoked"]], [f"murvo-manager-channel:{ch['id']}:{ada}"])

    # Cards ---------------------------------------------------------------

    def insert_card(self, status="draft", type_="task_draft", content=None, refs=None, user="user-a", at=None):
        cid = "card-" + uuid.uuid4().hex[:10]
        at = ts(at or now())
        self.srv.execute("INSERT INTO chat_cards (id, org_id, user_id, message_id, schema_version, type, status, "
                         "content_version, content, entity_refs, parent_card_id, created_at, updated_at) "
                         "VALUES (?, 'org-a', ?, 'msg', 1, ?, ?, 1, ?, ?, '', ?, ?)",
                         (cid, user, type_, status, json.dumps(content or {"title": "T", "brief": "B"}),
                          json.dumps(refs or {}), at, at))
        return cid

    def card(self, cid):
        return {c["ID"]: c for c in self.call("GET", "/chat/cards")[1]["cards"]}[cid]

    def test_card_edits(self):
        cid = self.insert_card()
        status, out = self.call("PATCH", f"/chat/cards/{cid}", {"content": {"brief": "new"}})
        self.assertEqual(status, 200, out)
        self.assertEqual((out["card"]["Content"], out["card"]["ContentVersion"], out["card"]["Actions"]),
                         ({"title": "T", "brief": "new"}, 2, []))
        status, out = self.call("PATCH", f"/chat/cards/{cid}", {"content": {"brief": "x"}, "expected_version": 1})
        self.assertEqual((status, out["error"], out["card"]["ContentVersion"]),
                         (409, "This card changed somewhere else. Review the current version before saving.", 2))
        for kw, code, text in (({"body": {"content": {}}}, 400, "Enter some content."),
                               ({"body": {}}, 400, "Enter some content."),
                               ({"body": {"content": {"a": 1}}, "token": self.other}, 404, GONE)):
            status, out = self.call("PATCH", f"/chat/cards/{cid}", **kw)
            self.assertEqual((status, out["error"]), (code, text), kw)
        self.assertEqual(self.call("PATCH", f"/chat/cards/{cid}", raw=b"{")[0], 400)
        live = self.insert_card("live", "task_stage")
        status, out = self.call("PATCH", f"/chat/cards/{live}", {"content": {"a": 1}})
        self.assertEqual((status, out["error"]), (409, "This card has already been acted on and can no longer be edited."))

        # Two edits naming the same version: one wins.
        results = []
        def patch(i):
            results.append(self.call("PATCH", f"/chat/cards/{cid}", {"content": {"brief": f"b{i}"},
                                                                     "expected_version": 2})[0])
        threads = [threading.Thread(target=patch, args=(i,)) for i in range(2)]
        [t.start() for t in threads]
        [t.join() for t in threads]
        self.assertEqual(sorted(results), [200, 409])
        # Without a version, edits that race all land, one after the other.
        results.clear()
        threads = [threading.Thread(target=lambda i=i: results.append(
            self.call("PATCH", f"/chat/cards/{cid}", {"content": {f"k{i}": i}})[0])) for i in range(5)]
        [t.start() for t in threads]
        [t.join() for t in threads]
        self.assertEqual(results, [200] * 5)
        got = self.card(cid)
        self.assertEqual((got["ContentVersion"], sorted(k for k in got["Content"] if k.startswith("k"))),
                         (8, ["k0", "k1", "k2", "k3", "k4"]))

    def test_actions(self):
        cid = self.insert_card()
        claim = {"kind": "create_task", "idempotency_key": "k-1", "input": {"title": "T"}, "actor_name": "Ann"}
        for body in ({"kind": " ", "idempotency_key": "k"}, {"kind": "create_task"}):
            status, out = self.call("POST", f"/chat/cards/{cid}/actions", body)
            self.assertEqual((status, out["error"]), (400, REOPEN), body)
        status, out = self.call("POST", f"/chat/cards/{cid}/actions", claim, token=self.other)
        self.assertEqual((status, out["error"]), (404, GONE))
        status, out = self.call("POST", f"/chat/cards/{cid}/actions", dict(claim, expected_version=3))
        self.assertEqual((status, out["error"]),
                         (409, "This card changed since you opened it. Review it again before continuing."))

        # Twenty claims at once under one key: one action.
        results = []
        def claim_once():
            results.append(self.call("POST", f"/chat/cards/{cid}/actions", claim))
        threads = [threading.Thread(target=claim_once) for _ in range(20)]
        [t.start() for t in threads]
        [t.join() for t in threads]
        self.assertEqual(sorted(r[0] for r in results), [200] * 20)
        self.assertEqual(sorted(r[1]["claimed"] for r in results), [False] * 19 + [True])
        ids = {r[1]["action"]["ID"] for r in results}
        self.assertEqual(len(ids), 1)
        action = results[0][1]["action"]
        self.assertEqual((action["Status"], action["ExpectedVersion"], action["ActorName"]), ("submitting", 1, "Ann"))
        # Another person's key is theirs.
        other_card = self.insert_card(user="user-b")
        status, out = self.call("POST", f"/chat/cards/{other_card}/actions", claim, token=self.other)
        self.assertEqual(status, 409, out)
        self.assertNotIn(action["ID"], json.dumps(out))

        done = "/chat/actions/" + action["ID"] + "/complete"
        status, out = self.call("POST", done, {"status": "done"})
        self.assertEqual((status, out["error"]), (400, REOPEN))
        status, out = self.call("POST", done, {"status": "succeeded"}, token=self.other)
        self.assertEqual((status, out["error"]), (404, "That action is no longer available."))
        outcome = {"status": "succeeded", "card_status": "created", "entity_refs": {"task_id": "task-1"},
                   "result_refs": {"task_id": "task-1"},
                   "append_card": {"type": "task_stage", "content": {"title": "T"}, "entity_refs": {"task_id": "task-1"}}}
        status, out = self.call("POST", done, outcome)
        self.assertEqual(status, 200, out)
        self.assertEqual((out["action"]["Status"], out["card"]["Status"], out["card"]["EntityRefs"]),
                         ("succeeded", "created", {"task_id": "task-1"}))
        linked = out["linked_card"]
        self.assertEqual((linked["Type"], linked["Status"], linked["ParentCardID"]), ("task_stage", "live", cid))
        status, again = self.call("POST", done, dict(outcome, card_status="draft"))
        self.assertEqual((status, again["already"], again["card"]["Status"]), (200, True, "created"))
        status, out = self.call("POST", f"/chat/cards/{cid}/actions", dict(claim, idempotency_key="k-2"))
        self.assertEqual((status, out["error"]), (409, "This card has already been acted on."))
        # A later action appending the same type adds no second card.
        status, out = self.call("POST", f"/chat/cards/{cid}/actions", {"kind": "pause_run", "idempotency_key": "k-3"})
        self.assertEqual((status, out["claimed"]), (200, True))
        status, out = self.call("POST", "/chat/actions/" + out["action"]["ID"] + "/complete", outcome)
        self.assertEqual(out["linked_card"]["ID"], linked["ID"])
        self.assertEqual(self.srv.rows("SELECT count(*) FROM chat_cards WHERE parent_card_id = ?", (cid,)), [("1",)])

        # The stage card of a task: the follow-on card is found, and opened once.
        self.srv.execute("INSERT INTO tasks (id, org_id, project_id, title, brief, status, created_by, scratch, "
                         "created_at, updated_at) VALUES ('task-1', 'org-a', '', 'T', '', 'queued', 'user-a', FALSE, ?, ?)",
                         (ts(now()), ts(now())))
        self.assertEqual(self.call("POST", "/tasks/task-1/stage-card", {})[1]["card"]["ID"], linked["ID"])
        first = self.call("POST", "/tasks/task-1/stage-card", {}, token=self.other)[1]["card"]
        self.assertEqual(self.call("POST", "/tasks/task-1/stage-card", {}, token=self.other)[1]["card"]["ID"], first["ID"])
        status, out = self.call("POST", "/tasks/nope/stage-card", {})
        self.assertEqual((status, out["error"]), (404, "This task no longer exists. It may have been deleted."))

        # A failed outcome keeps the draft.
        draft = self.insert_card()
        a = self.call("POST", f"/chat/cards/{draft}/actions", dict(claim, idempotency_key="k-4"))[1]["action"]
        status, out = self.call("POST", f"/chat/actions/{a['ID']}/complete",
                                {"status": "failed", "safe_error": "No room.", "card_status": "created"})
        self.assertEqual((out["action"]["SafeError"], out["card"]["Status"]), ("No room.", "draft"))
        # Plan actions against the card's status.
        approved = self.insert_card("approved", "task_stage")
        status, out = self.call("POST", f"/chat/cards/{approved}/actions", {"kind": "approve_plan", "idempotency_key": "k-5"})
        self.assertEqual((status, out["error"]), (409, "This plan version is already approved."))
        status, out = self.call("POST", f"/chat/cards/{approved}/actions", {"kind": "pause_run", "idempotency_key": "k-6"})
        self.assertEqual(status, 200)

    def test_edit_racing_completion_never_reopens_a_card(self):
        for round_ in range(5):
            cid = self.insert_card()
            a = self.call("POST", f"/chat/cards/{cid}/actions",
                          {"kind": "create_task", "idempotency_key": f"r-{round_}"})[1]["action"]
            threads = [threading.Thread(target=self.call, args=("PATCH", f"/chat/cards/{cid}", {"content": {"x": i}}))
                       for i in range(3)]
            threads.append(threading.Thread(target=self.call, args=(
                "POST", f"/chat/actions/{a['ID']}/complete", {"status": "succeeded", "card_status": "created"})))
            [t.start() for t in threads]
            [t.join() for t in threads]
            self.assertEqual(self.srv.rows("SELECT status FROM chat_cards WHERE id = ?", (cid,)), [("created",)])

    # Reconciliation ------------------------------------------------------

    def stuck(self, cid, kind, age, inp=None, key=None):
        aid = "act-" + uuid.uuid4().hex[:10]
        at = ts(now() - datetime.timedelta(seconds=age))
        self.srv.execute("INSERT INTO chat_actions (id, org_id, user_id, card_id, kind, expected_version, input, "
                         "idempotency_key, status, actor_name, result_refs, safe_error, created_at, updated_at) "
                         "VALUES (?, 'org-a', 'user-a', ?, ?, 1, ?, ?, 'submitting', '', '{}', '', ?, ?)",
                         (aid, cid, kind, json.dumps(inp or {}), key or aid, at, at))
        return aid

    def task(self, title, at, org="org-a", by="user-a"):
        tid = "task-" + uuid.uuid4().hex[:8]
        self.srv.execute("INSERT INTO tasks (id, org_id, project_id, title, brief, status, created_by, scratch, "
                         "created_at, updated_at) VALUES (?, ?, '', ?, '', 'queued', ?, FALSE, ?, ?)",
                         (tid, org, title, by, ts(at), ts(at)))
        return tid

    def add_run(self, task, status, updated):
        rid = "run-" + uuid.uuid4().hex[:8]
        self.srv.execute("INSERT INTO runs (id, task_id, plan_id, status, ceiling, spent, created_at, updated_at) "
                         "VALUES (?, ?, '', ?, 0, 0, ?, ?)", (rid, task, status, ts(updated), ts(updated)))

    def status_of(self, aid):
        return self.srv.rows("SELECT status FROM chat_actions WHERE id = ?", (aid,))[0][0]

    def test_reconciliation(self):
        t0 = now()
        cases = {}
        # create_task: settled by one task of the user inside the window.
        for name, age, offset, copies, want in (("due", 46, 0, 1, "succeeded"), ("late", 300, 240, 1, "submitting"),
                                                ("two", 300, 60, 2, "submitting")):
            cid = self.insert_card()
            aid = self.stuck(cid, "create_task", age, {"title": "Title " + name})
            for _ in range(copies):
                self.task("Title " + name, t0 - datetime.timedelta(seconds=age - offset))
            cases[name] = (cid, aid, want)
        tid = self.task("Stage", t0)
        # Runs: wanted states after the claim prove; older ones do not.
        for name, kind, status, updated_age, want in (("paused-before", "pause_run", "paused", 400, "submitting"),
                                                      ("pending", "resume_run", "pending", 60, "succeeded"),
                                                      ("running", "resume_run", "running", 60, "succeeded"),
                                                      ("stopped", "stop_run", "cancelled", 60, "succeeded")):
            t = self.task("Run " + name, t0)
            self.add_run(t, status, t0 - datetime.timedelta(seconds=updated_age))
            cid = self.insert_card("live", "task_stage", {"title": "x"}, {"task_id": t})
            cases[name] = (cid, self.stuck(cid, kind, 100), want)
        # A card naming another organisation's task proves nothing.
        foreign = self.task("Foreign", t0, org="org-b", by="user-z")
        self.add_run(foreign, "paused", t0)
        cid = self.insert_card("live", "task_stage", {"title": "x"}, {"task_id": foreign})
        cases["foreign"] = (cid, self.stuck(cid, "pause_run", 100), "submitting")
        # Unprovable kinds, older and more than a batch, never hide a newer provable one.
        junk = self.insert_card()
        for i in range(55):
            self.stuck(junk, "cancel_draft", 600 + i)
        cases["cancel"] = (junk, self.stuck(junk, "cancel_draft", 500), "submitting")
        # The fresh claim goes in last, so that it stays under the 45 s mark
        # through both listings however slowly the rows above went in.
        cid = self.insert_card()
        fresh = now()
        cases["fresh"] = (cid, self.stuck(cid, "create_task", 5, {"title": "Title fresh"}), "submitting")
        self.task("Title fresh", fresh - datetime.timedelta(seconds=3))

        cards = {c["ID"]: c for c in self.call("GET", "/chat/cards")[1]["cards"]}
        for name, (cid, aid, want) in cases.items():
            self.assertEqual(self.status_of(aid), want, name)
        cid, aid, _ = cases["due"]
        refs = cards[cid]["EntityRefs"]
        self.assertEqual((cards[cid]["Status"], refs["title"], refs["started"], refs["reconciled"]),
                         ("created", "Title due", False, True))
        children = [c for c in cards.values() if c["ParentCardID"] == cid]
        self.assertEqual([(c["Type"], c["Status"]) for c in children], [("task_stage", "live")])
        self.assertEqual(cards[cases["pending"][0]]["Status"], "live")
        # Listing again adds nothing.
        again = self.call("GET", "/chat/cards")[1]["cards"]
        self.assertEqual(len(again), len(cards))
        del tid

    def test_newest_cards_listed(self):
        start = now() - datetime.timedelta(hours=2)
        values, params = [], []
        for i in range(501):
            values.append("(?, 'org-a', 'user-a', 'm', 1, 'task_stage', 'live', 1, '{}', '{}', '', ?, ?)")
            at = ts(start + datetime.timedelta(seconds=i))
            params += [f"c{i:03d}", at, at]
        self.srv.execute("INSERT INTO chat_cards (id, org_id, user_id, message_id, schema_version, type, status, "
                         "content_version, content, entity_refs, parent_card_id, created_at, updated_at) VALUES "
                         + ", ".join(values), tuple(params))
        cards = self.call("GET", "/chat/cards")[1]["cards"]
        self.assertEqual((len(cards), cards[0]["ID"], cards[-1]["ID"]), (500, "c001", "c500"))


    def test_appends_to_one_card_add_one_card(self):
        cid = self.insert_card()
        actions = [self.call("POST", f"/chat/cards/{cid}/actions", {"kind": "pause_run", "idempotency_key": f"a-{i}"})[1]
                   ["action"]["ID"] for i in range(6)]
        old = self.insert_card()
        stuck = self.stuck(old, "create_task", 60, {"title": "Raced"})
        self.task("Raced", now() - datetime.timedelta(seconds=30))
        self.srv.execute("UPDATE chat_actions SET card_id = ? WHERE id = ?", (cid, stuck))
        outcome = {"status": "succeeded", "append_card": {"type": "task_stage", "content": {"title": "T"}}}
        threads = [threading.Thread(target=self.call, args=("POST", f"/chat/actions/{a}/complete", outcome))
                   for a in actions]
        threads.append(threading.Thread(target=self.call, args=("GET", "/chat/cards")))
        [t.start() for t in threads]
        [t.join() for t in threads]
        self.assertEqual(self.srv.rows("SELECT count(*) FROM chat_cards WHERE parent_card_id = ? AND type = ?",
                                       (cid, "task_stage")), [("1",)])
        self.assertEqual(self.srv.rows("SELECT count(*) FROM chat_actions WHERE card_id = ? AND status = ?",
                                       (cid, "succeeded")), [("7",)])


class PostgresQueries(unittest.TestCase):
    """The card listing's statements on PostgreSQL do not grow with the cards."""

    def test_listing_statements_do_not_grow_with_cards(self):
        auth = Session("MURVO_TEST_AUTH_URL")
        url = e2e.pg_schema_url(self, "chan_q_", statement_log=True)
        srv = e2e.Server(BIN, "api", {"AUTH_JWKS_URL": auth.base + "/.well-known/jwks.json", "AUTH_ISSUER": ISSUER}, url)
        self.addCleanup(srv.stop)
        token = auth.control("POST", "/mint", {"org_id": "org-q", "sub": "user-q"})["token"]
        logdir = e2e.psql(e2e.need("MURVO_TEST_PG_URL"), "SHOW data_directory")[0][0]
        log = os.path.join(os.path.dirname(logdir), "server.log")

        def add_cards(n, first):
            values, params = [], []
            for i in range(first, first + n):
                values.append("(?, 'org-q', 'user-q', 'm', 1, 'task_draft', 'draft', 1, '{}', '{}', '', ?, ?)")
                params += [f"q{i:03d}", ts(now()), ts(now())]
            srv.execute("INSERT INTO chat_cards (id, org_id, user_id, message_id, schema_version, type, status, "
                        "content_version, content, entity_refs, parent_card_id, created_at, updated_at) VALUES "
                        + ", ".join(values), tuple(params))
            srv.execute("INSERT INTO chat_actions (id, org_id, user_id, card_id, kind, expected_version, input, "
                        "idempotency_key, status, actor_name, result_refs, safe_error, created_at, updated_at) "
                        "SELECT 'a' || id, org_id, user_id, id, 'cancel_draft', 1, '{}', 'k' || id, 'failed', '', "
                        "'{}', '', created_at, created_at FROM chat_cards WHERE id NOT IN "
                        "(SELECT card_id FROM chat_actions)")

        def statements():
            start = os.path.getsize(log)
            status, out = srv.request("GET", "/api/v1/chat/cards", token)
            self.assertEqual(status, 200)
            count = len(out["cards"])
            e2e.wait_until("the statement log", lambda: os.path.getsize(log) > start, 10, srv.log)
            import time
            time.sleep(0.5)
            with open(log, "rb") as f:
                f.seek(start)
                lines = f.read().decode("utf-8", "replace").splitlines()
            return count, len([l for l in lines if "LOG:  statement:" in l or "LOG:  execute" in l])

        add_cards(5, 0)
        small = statements()
        add_cards(495, 5)
        large = statements()
        self.assertEqual((small[0], large[0]), (5, 500))
        self.assertEqual(small[1], large[1])
        self.assertGreater(small[1], 0)


class RoundDeadline(unittest.TestCase):
    """A round past its deadline stores nothing more, ends idle and revokes its key (PostgreSQL)."""

    def test_a_round_past_its_deadline_stores_nothing(self):
        auth, router = Session("MURVO_TEST_AUTH_URL"), Session("MURVO_TEST_ROUTER_URL")
        keys = Session("MURVO_TEST_KEYSERVICE_URL", {"internal_token": KEY_TOKEN})
        srv = e2e.Server(BIN, "api", {"AUTH_JWKS_URL": auth.base + "/.well-known/jwks.json", "AUTH_ISSUER": ISSUER,
                                      "SMART_ROUTER_URL": router.base, "QUENDEL_BASE_URL": keys.base,
                                      "QUENDEL_INTERNAL_TOKEN": KEY_TOKEN, "MURVO_CHANNEL_ROUND_DEADLINE": "2s"},
                         e2e.pg_schema_url(self, "chan_d_"))
        self.addCleanup(srv.stop)
        token = auth.control("POST", "/mint", {"org_id": "org-d", "sub": "user-d"})["token"]
        srv.execute("INSERT INTO agents (id, org_id, name, role, model, status, created_at, updated_at) "
                    "VALUES ('agent-d', 'org-d', 'Dee', 'writer', '', 'active', ?, ?)", (ts(now()), ts(now())))
        ch = srv.request("POST", "/api/v1/channels", token, {"name": "Room", "agent_ids": ["agent-d"]})[1]["channel"]
        events = Events(srv.port, token)
        self.addCleanup(events.close)
        router.control("POST", "/script", {"replies": [{"content": "too late", "delay_ms": 6000}]})
        self.assertEqual(srv.request("POST", f"/api/v1/channels/{ch['id']}/messages", token, {"text": "hi"})[0], 200)
        e2e.wait_until("channel.idle", lambda: any(e["type"] == "channel.idle" for e in events.seen()), 15, srv.log)
        self.assertEqual(srv.rows("SELECT count(*) FROM channel_messages WHERE agent_id = 'agent-d'"), [("0",)])
        self.assertEqual(srv.request("GET", f"/api/v1/channels/{ch['id']}/messages", token)[1]["responding"], "")
        e2e.wait_until("the key revoked", lambda: keys.control("GET", "/keys")["live"] == [], 10, srv.log)


class LocalCase(Case, unittest.TestCase):
    pg = False


class PostgresCase(Case, unittest.TestCase):
    pg = True


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    # Another build of the server in its place (an AddressSanitizer one, by
    # scripts/check/asan-shutdown.sh).
    BIN = os.environ.get("MURVO_E2E_SERVER_BIN") or BIN
    unittest.main()
