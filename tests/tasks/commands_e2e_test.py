#!/usr/bin/env python3
"""End-to-end cases of the command endpoint, the manager's conversation and the
slash commands, on the real murvo-server (SQLite in local mode, PostgreSQL in
api mode), with the auth, model-router, key-service and chat stand-ins.

Usage: commands_e2e_test.py BINARY [unittest args].
"""
import fcntl
import http.client
import json
import os
import re
import secrets
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tasks_e2e_test as base  # noqa: E402
from tasks_e2e_test import Case  # noqa: E402

TS = "2026-01-01 00:00:00.000000+00:00"
STATUS = ("murvo-server is answering. Host checks (sidecar, Podman) live in the desktop app when this process is "
          "down.")


def multipart(fields, files):
    boundary = "b-" + secrets.token_hex(8)
    out = b""
    for name, value in fields:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n").encode() + value.encode() \
            + b"\r\n"
    for name, ctype, data in files:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"files\"; filename=\"{name}\"\r\n"
                f"Content-Type: {ctype}\r\n\r\n").encode() + data + b"\r\n"
    return f"multipart/form-data; boundary={boundary}", out + f"--{boundary}--\r\n".encode()


class Commands(Case):
    def command(self, text=None, token=None, **body):
        if text is not None:
            body["text"] = text
        status, out = self.api("POST", "/commands", body, token=token)
        self.assertEqual(status, 200, out)
        return out

    def raw(self, ctype, data, token=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=60)
        conn.request("POST", "/api/v1/commands", body=data,
                     headers={"Content-Type": ctype, "Authorization": "Bearer " + (token or self.token)})
        r = conn.getresponse()
        text = r.read()
        conn.close()
        return r.status, json.loads(text)

    def messages(self, token=None):
        status, out = self.api("GET", "/manager/messages", token=token)
        self.assertEqual(status, 200, out)
        return out["messages"]

    def task(self, title, brief="", status="queued", tid=None, **cols):
        tid = tid or "t" + secrets.token_hex(8)
        row = {"id": tid, "org_id": "org-a", "project_id": "", "title": title, "brief": brief, "status": status,
               "created_by": "user-a", "scratch": False, "created_at": TS, "updated_at": TS, **cols}
        self.srv.execute(f"INSERT INTO tasks ({', '.join(row)}) VALUES ({', '.join('?' * len(row))})",
                         tuple(row.values()))
        return tid

    def seed_run(self, tid, status, ceiling=600000, placement="local"):
        rid = "r" + secrets.token_hex(8)
        self.srv.execute("INSERT INTO runs (id, task_id, plan_id, status, placement, ceiling, spent, pause_reason, "
                         "created_at, updated_at) VALUES (?, ?, 'p', ?, ?, ?, 0, 'ceiling', ?, ?)",
                         (rid, tid, status, placement, ceiling, TS, TS))
        return rid

    def count(self, table, where="1=1", params=()):
        return int(self.srv.rows(f"SELECT COUNT(*) FROM {table} WHERE {where}", params)[0][0])


class Endpoint(Commands):
    def test_exchange_is_stored_and_listed(self):
        out = self.command("/status")
        self.assertEqual(out, {"type": "reply", "text": STATUS})
        listed = self.messages()
        self.assertEqual([(m["Role"], m["Text"]) for m in listed], [("user", "/status"), ("assistant", STATUS)])
        self.assertEqual(json.loads(listed[1]["ResultJSON"]), out)
        self.assertEqual((listed[0]["OrgID"], listed[0]["UserID"], listed[0]["TokensIn"]), ("org-a", "user-a", 0))
        self.assertNotIn("attachments", listed[0])
        # The command name in any case, after a lone slash, with other words.
        for text in ("/STATUS", "/ status", "/status and more", "  /status  "):
            with self.subTest(text):
                self.assertEqual(self.command(text)["text"], STATUS)
        # Confirm texts run as commands, without the model; a person's row
        # with the (empty) text is stored.
        self.assertEqual(self.command("", confirm="status")["text"], STATUS)
        self.assertEqual(self.command(confirm="   "), {"type": "error", "text": "empty command"})
        self.assertEqual(self.command("/"), {"type": "error", "text": "unknown command. /help for the catalogue."})
        self.assertEqual(self.command("/nope")["text"], "unknown command. /help for the catalogue.")
        # Plain words go to the manager, not the command table.
        self.assertNotEqual(self.command("status")["text"], STATUS)
        # A permission answer is stored under its label.
        self.command(permission={"id": "nope", "answer": "allow_always"})
        texts = [m["Text"] for m in self.messages() if m["Role"] == "user"]
        self.assertEqual(texts[-3:], ["/nope", "status", "Always allow"])
        self.assertIn("", texts)  # the confirmation's row
        # Another person sees none of it.
        self.assertEqual(self.messages(token=self.mint(sub="user-b")), [])

    def test_bad_and_empty_bodies(self):
        for name, ctype, data in [("empty", "application/json", b""), ("blanks", "application/json", b'{"text": " \\t "}'),
                                  ("empty object", "application/json", b"{}"),
                                  ("null permission", "application/json", b'{"text": "", "permission": null}')]:
            with self.subTest(name):
                self.assertEqual(self.raw(ctype, data), (400, {"error": "Enter some text.", "code": "bad_request"}))
        for name, ctype, data in [("not json", "application/json", b"{text"), ("text kind", "application/json",
                                  b'{"text": 5}'), ("plain text", "text/plain", b"/status"),
                                  ("permission kind", "application/json", b'{"permission": "allow"}')]:
            with self.subTest(name):
                status, out = self.raw(ctype, data)
                self.assertEqual((status, out["code"]), (400, "bad_request"), out)
        self.assertEqual(self.count("manager_messages"), 0)

    def test_files_go_to_the_manager_and_clear_wipes_only_the_conversation(self):
        ctype, data = multipart([("text", "/help"), ("context", '{"route": {"page": "tasks"}}')],
                                [("notes.txt", "text/plain", b"hello there")])
        status, out = self.raw(ctype, data)
        self.assertEqual(status, 200, out)
        self.assertFalse(out["text"].startswith("/status"), out)  # not the help text: a manager turn
        (sent,) = out["sent_attachments"]
        self.assertEqual((sent["name"], sent["bytes"]), ("notes.txt", 11))
        self.assertNotIn("Data", json.dumps(sent))
        # A file and no text is a manager turn as well; its row has empty text.
        ctype, data = multipart([], [("b.txt", "text/plain", b"bee")])
        status, out = self.raw(ctype, data)
        self.assertEqual(status, 200, out)
        listed = self.messages()
        users = [m for m in listed if m["Role"] == "user"]
        self.assertEqual([(m["Text"], [a["name"] for a in m["attachments"]]) for m in users],
                         [("/help", ["notes.txt"]), ("", ["b.txt"])])
        # The file is served to its sender only.
        path = f"/api/v1/manager/files/{sent['id']}"
        status, body = self.srv.request("GET", path, self.token)
        self.assertEqual((status, body), (200, "hello there"))
        status, _ = self.srv.request("GET", path, self.mint(sub="user-b"))
        self.assertEqual(status, 404)

        # Another person's conversation, and a chat card of ours.
        other = self.mint(sub="user-b")
        ctype, data = multipart([("text", "mine")], [("c.txt", "text/plain", b"sea")])
        self.assertEqual(self.raw(ctype, data, token=other)[0], 200)
        tid = self.task("Stage me")
        self.assertEqual(self.command(f"/restart {tid}")["type"], "card")
        cards = self.count("chat_cards")
        self.assertEqual(self.command("/CLEAR"), {"type": "cleared", "text": ""})
        self.assertEqual(self.messages(), [])
        self.assertEqual(self.count("manager_messages", "user_id = ?", ("user-a",)), 0)
        self.assertEqual(self.count("agent_attachments", "user_id = ?", ("user-a",)), 0)
        self.assertEqual(len(self.messages(token=other)), 2)
        self.assertEqual(self.count("agent_attachments", "user_id = ?", ("user-b",)), 1)
        self.assertEqual(self.count("chat_cards"), cards)

    def test_listing_shows_the_newest_200_oldest_first(self):
        for i in range(1, 251):
            self.srv.execute("INSERT INTO manager_messages (id, org_id, user_id, role, text, result_json, tokens_in, "
                             "tokens_out, created_at) VALUES (?, 'org-a', 'user-a', 'user', ?, '', 0, 0, ?)",
                             (f"m{i:03}", f"n{i}", f"2026-01-01 00:{i // 60:02}:{i % 60:02}.000000+00:00"))
        texts = [m["Text"] for m in self.messages()]
        self.assertEqual(texts, [f"n{i}" for i in range(51, 251)])

    def test_cards_of_a_reply(self):
        tid = self.task("Weekly report")
        out = self.command(f"/restart {tid}")
        self.assertEqual((out["type"], out["text"], out["card_type"]),
                         ("card", "Here is \u201cWeekly report\u201d. Rerun it from its card.", "task_stage"))
        self.assertEqual((out["card"]["Type"], out["card"]["Content"], out["card"]["EntityRefs"]),
                         ("task_stage", {"title": "Weekly report"}, {"task_id": tid}))
        self.assertEqual((out["card_ids"], [c["ID"] for c in out["cards"]]), ([out["card_id"]], [out["card_id"]]))
        reply = [m for m in self.messages() if m["Role"] == "assistant"][-1]
        self.assertEqual(self.srv.rows("SELECT message_id FROM chat_cards WHERE id = ?", (out["card_id"],)),
                         [(reply["ID"],)])
        self.assertEqual(self.count("runs"), 0)  # restart from chat starts nothing
        # A card that fails its check is left out; the reply stands.
        blank = self.task("   ")
        out = self.command(f"/restart {blank}")
        self.assertEqual(out["type"], "card")
        for key in ("card_id", "card", "card_ids", "cards"):
            self.assertNotIn(key, out)
        # "/new" drafts a task card.
        out = self.command("/new Write   the release note")
        self.assertEqual((out["type"], out["form"], out["fields"]["raw"], out["card"]["Type"], out["card"]["Status"]),
                         ("draft", "task", "Write the release note", "task_draft", "draft"))
        self.assertEqual(self.command("/new"), {"type": "error", "text": "usage: /new <title>"})


class Slash(Commands):
    def test_lookups_and_listings(self):
        a = self.task("Weekly report", "Numbers for the board.", "in_progress", tid="abcdefgh-1111",
                      created_at="2026-01-02 00:00:00.000000+00:00")
        self.task("Weekly digest", "News.", "done", tid="zzzzzzzz-2222", created_at="2026-01-03 00:00:00.000000+00:00")
        self.task("Daily", "", "queued", tid="yyyy", recurrence='{"kind":"daily","time":"09:00","timezone":"UTC"}',
                  recurrence_enabled=True, next_run_at="2026-01-05 09:00:00.000000+00:00",
                  created_at="2026-01-04 00:00:00.000000+00:00")
        self.assertEqual(self.command("/tasks")["text"],
                         "• Daily — queued\n    next run 2026-01-05T09:00:00Z (daily 09:00)\n"
                         "• Weekly digest — completed\n• Weekly report — in progress")
        self.assertEqual(self.command("/tasks in_progress")["text"], "• Weekly report — in progress")
        self.assertEqual(self.command("/tasks nothing")["text"], "No tasks.")
        self.assertEqual(self.command(f"/task {a}")["text"],
                         "Weekly report\nNumbers for the board.\nstatus in_progress\none-shot")
        self.assertEqual(self.command("/task yyyy")["text"],
                         "Daily\n\nstatus queued\ndaily at 09:00 UTC; next 2026-01-05T09:00:00Z")
        cases = [
            ("/task abcdefgh", "reply", "Weekly report\n"),  # an 8-character prefix of the id
            ("/task abcdefg", "error", "task not found"),  # shorter: titles only
            ("/task Weekly", "error", 'several tasks match "Weekly"; use /find or a longer id'),
            ("/task digest", "reply", "Weekly digest\n"),
            ("/task", "error", "usage: /task <id>"),
            ("/task ________", "error", "task not found"),
            ("/find Weekly", "reply", "• Weekly digest\n• Weekly report"),
            ("/find board.", "reply", "• Weekly report"),
            ("/find weekly", "reply", "Nothing matched."),  # contains is case-sensitive on both databases
            ("/find %", "reply", "Nothing matched."),
            ("/find _", "reply", "Nothing matched."),
            ("/find", "error", "usage: /find <text>"),
        ]
        for text, kind, said in cases:
            with self.subTest(text):
                out = self.command(text)
                self.assertEqual(out["type"], kind, out)
                self.assertTrue(out["text"].startswith(said) if said.endswith("\n") else out["text"] == said, out)
        out = self.command("/whoami", context={"user": {"name": "Ada"}, "org": {"name": "Acme"}, "route": {}})
        self.assertEqual(out["text"], "user Ada · org Acme · page ")
        self.assertTrue(self.command("/help")["text"].startswith("/status  /tasks [status]  /task <id>\n"))

    def test_controls_and_caps(self):
        tid = self.task("Weekly report", status="in_progress")
        rid = self.seed_run(tid, "running")
        focus = {"focus": {"type": "task", "id": tid, "title": "Weekly report"}}
        self.assertEqual(self.command("/pause"),
                         {"type": "error", "text": "which task? pass an id, or open a task page"})
        self.assertEqual(self.command("/pause", context=focus), {"type": "reply", "text": "Paused \u201cWeekly report\u201d."})
        self.assertEqual(self.srv.rows("SELECT r.status, t.status FROM runs r JOIN tasks t ON t.id = r.task_id "
                                       "WHERE r.id = ?", (rid,)), [("paused", "paused")])
        self.assertEqual(self.command("/pause", context=focus)["text"],
                         "\u201cWeekly report\u201d is not running, so there is nothing to pause")
        # "/stop ________" names no task; nothing stops.
        self.assertEqual(self.command("/stop ________"), {"type": "error", "text": "task not found"})
        self.assertEqual(self.srv.rows("SELECT status FROM runs WHERE id = ?", (rid,)), [("paused",)])

        # Caps: only the ceiling changes.
        for amount in ("0", "-5", "lots", "99999999999999999999", "+"):
            with self.subTest(amount):
                self.assertEqual(self.command(f"/cap {tid} {amount}"),
                                 {"type": "error", "text": "cap must be a token count or unlimited"})
        self.assertEqual(self.srv.rows("SELECT ceiling FROM runs WHERE id = ?", (rid,)), [("600000",)])
        self.assertEqual(self.command(f"/cap {tid} 5000abc")["text"], "Cap on Weekly report is now 5000 tokens")
        self.assertEqual(self.command(f"/cap {tid} UNLIMITED")["text"], "Cap removed on Weekly report")
        self.assertEqual(self.srv.rows("SELECT ceiling, status, pause_reason FROM runs WHERE id = ?", (rid,)),
                         [("0", "paused", "ceiling")])
        self.assertEqual(self.command(f"/cap {tid}")["text"], "usage: /cap <id> <n|unlimited>")
        fresh = self.task("Never run")
        self.assertEqual(self.command(f"/cap {fresh} 10")["text"], "task has no run")
        self.assertEqual(self.command(f"/stop {fresh}")["text"], "\u201cNever run\u201d has no run to stop")

        # Stop, then again; a cloud run without a cloud link is handled here.
        self.assertEqual(self.command(f"/stop {tid}")["text"], "Stopped \u201cWeekly report\u201d.")
        self.assertEqual(self.srv.rows("SELECT r.status, t.status FROM runs r JOIN tasks t ON t.id = r.task_id "
                                       "WHERE r.id = ?", (rid,)), [("cancelled", "failed")])
        self.assertEqual(self.command(f"/stop {tid}")["text"], "\u201cWeekly report\u201d has already finished")
        self.assertEqual(self.command(f"/resume {tid}")["text"], "\u201cWeekly report\u201d has no paused run")
        other = self.task("Cloudy", status="paused")
        self.seed_run(other, "paused", placement="cloud")
        self.assertEqual(self.command(f"/resume {other}")["text"], "Resumed \u201cCloudy\u201d.")

    def test_prune_without_an_image_store(self):
        if not self.pg:
            self.skipTest("a local server has an image store; see LocalPrune")
        for text in ("/prune", "/prune confirm"):
            self.assertEqual(self.command(text),
                             {"type": "reply", "text": "This deployment has no local image store to prune."})


def dangling():
    out = subprocess.run(["podman", "images", "-q", "--filter", "dangling=true"], capture_output=True, text=True,
                         check=True)
    return sorted(set(out.stdout.split()))


class LocalPrune(Commands):
    """"/prune" on the machine's real image store (podman label and lock)."""

    def test_prune_removes_images_old_rebuilds_left(self):
        base.e2e.need_podman(self)
        # A prune takes every dangling image of the machine's podman: the
        # prune tests of two checkouts' suites on one machine take turns (the
        # same lock file as the server's storage test).
        turn = open("/tmp/murvo-image-prune.lock", "a")
        self.addCleanup(turn.close)
        fcntl.flock(turn, fcntl.LOCK_EX)
        tag = "localhost/murvo-prune-test:" + secrets.token_hex(4)
        name = "murvo-prune-" + secrets.token_hex(4)
        self.addCleanup(subprocess.run, ["podman", "rmi", "-f", tag], capture_output=True)
        self.addCleanup(subprocess.run, ["podman", "rm", "-f", name], capture_output=True)
        subprocess.run(["podman", "create", "--name", name, "murvo-base:latest", "true"], check=True,
                       capture_output=True)
        # Committed twice under one tag: the first image loses its tag. Other
        # programs on the machine (image builds, other checkouts' tests) may
        # leave or take dangling images meanwhile, so the count is only read
        # back, and this image is followed by its own id.
        first = subprocess.run(["podman", "commit", "-q", name, tag], check=True, capture_output=True,
                               text=True).stdout.strip()
        subprocess.run(["podman", "commit", "-q", name, tag], check=True, capture_output=True)
        made = [i for i in dangling() if first.startswith(i)]
        self.assertEqual(len(made), 1, (first, dangling()))
        out = self.command("/prune")
        self.assertEqual((out["type"], out["command"]), ("confirm", "/prune confirm"), out)
        counted = re.match(r"^(\d+) leftover images? from past rebuilds, about ", out["text"])
        self.assertTrue(counted, out)
        n = int(counted.group(1))
        self.assertGreaterEqual(n, 1, out)
        self.assertTrue(out["text"].startswith(f"{n} leftover image{'' if n == 1 else 's'} from past rebuilds"), out)
        out = self.command("", confirm="/prune confirm")
        self.assertEqual(out["type"], "reply", out)
        self.assertRegex(out["text"], r"^Removed \d+ images?, freeing about [\d.]+ (bytes|MB|GB)\.$")
        self.assertNotIn(made[0], dangling())
        self.assertEqual(subprocess.run(["podman", "image", "exists", tag]).returncode, 0)  # tagged images stay
        self.assertEqual([m["Text"] for m in self.messages() if m["Role"] == "user"], ["/prune", ""])


class PostgresEndpoint(Endpoint):
    pg = True


class PostgresSlash(Slash):
    pg = True


if __name__ == "__main__":
    base.BIN = sys.argv.pop(1)
    unittest.main()
