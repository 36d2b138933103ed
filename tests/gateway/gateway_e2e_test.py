#!/usr/bin/env python3
"""End-to-end cases of the tool gateway on the real murvo-server: the
authorisation route's answers, asks that hold a call open until a person
answers, always-allow rules, expiry, many waiting asks, and step splits.

Usage: gateway_e2e_test.py BINARY [unittest args].
"""
import hashlib
import hmac
import json
import os
import resource
import secrets
import select
import selectors
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

BIN = None
SECRET = "gateway-e2e-" + secrets.token_hex(16)
NOTICE_TOKEN = "notices-" + secrets.token_hex(4)
KEY_TOKEN = "keys-" + secrets.token_hex(4)
TIMED_OUT = "nobody answered the request for permission in time"


class Case(unittest.TestCase):
    ask_timeout = "60s"
    mode = "local"

    def database_url(self):
        """The PostgreSQL database of the server; None for SQLite."""
        return None

    def setUp(self):
        self.auth = e2e.Session("MURVO_TEST_AUTH_URL")
        self.router = e2e.Session("MURVO_TEST_ROUTER_URL")
        self.keys = e2e.Session("MURVO_TEST_KEYSERVICE_URL", {"internal_token": KEY_TOKEN})
        self.notices = e2e.Session("MURVO_TEST_NOTIFICATIONS_URL", {"internal_token": NOTICE_TOKEN})
        self.chat = e2e.Session("MURVO_TEST_VASK_URL", {"internal_token": "chat-internal"})
        self.srv = e2e.Server(BIN, self.mode, {
            "AUTH_JWKS_URL": self.auth.base + "/.well-known/jwks.json", "AUTH_ISSUER": e2e.ISSUER,
            "SMART_ROUTER_URL": self.router.base, "QUENDEL_BASE_URL": self.keys.base,
            "QUENDEL_INTERNAL_TOKEN": KEY_TOKEN, "NOTIFICATIONS_BASE_URL": self.notices.base,
            "QUIBRA_NOTIFICATIONS_INTERNAL_TOKEN": NOTICE_TOKEN, "MURVO_STEP_TOKEN_SECRET": SECRET,
            "MURVO_ASK_TIMEOUT": self.ask_timeout, "VASK_BASE_URL": self.chat.base,
            "VASK_INTERNAL_TOKEN": "chat-internal", **self.server_env(),
        }, pg_url=self.database_url())
        self.addCleanup(self.srv.stop)
        self.token = self.auth.control("POST", "/mint", {"org_id": "org-a", "sub": "user-a"})["token"]
        self.task_id, self.run_id, self.step_id, self.step_run_id = self.running_step()
        self.step_token = e2e.step_token(SECRET, "org-a", self.run_id, self.step_run_id)

    def server_env(self):
        """Further settings of the server, for cases that add services."""
        return {}

    def running_step(self):
        """A task planned through the API, with a run and one attempt of its step
        written beside it, as the run engine would have them while the step works."""
        plan = {"estimated_spend": 1000, "ceiling": 600000, "steps": [
            {"id": "a", "role": "writer", "instruction": "write it", "computer_class": "base",
             "token_budget": 40000, "step_cap": 40, "depends_on": []},
            {"id": "b", "role": "editor", "instruction": "edit it", "computer_class": "base",
             "token_budget": 40000, "step_cap": 40, "depends_on": ["a"]}]}
        # The organisation's manager speaks in the task's channel about asks
        # of steps whose own agent is not there.
        ts = "2026-01-01 00:00:00.000000+00:00"
        self.srv.execute("INSERT INTO agents (id, org_id, name, role, model, portrait_seed, description, "
                         "instructions, drive_id, computer_class, status, created_at, updated_at) VALUES "
                         "('mgr-0123456789', 'org-a', 'Ada', 'manager', '', '', 'Runs the team', '', '', '', "
                         "'active', ?, ?)", (ts, ts))
        self.router.control("POST", "/script", {"replies": [{"content": json.dumps(plan)}]})
        status, out = self.api("POST", "/tasks", {"title": "Gateway", "brief": "Work through the gateway."})
        self.assertEqual(status, 200, out)
        task_id = out["task_id"]
        plan_id, step_id = self.srv.rows(
            "SELECT p.id, s.id FROM plans p JOIN steps s ON s.plan_id = p.id WHERE p.task_id = ? "
            "AND s.instruction = 'write it'", (task_id,))[0]
        run_id, step_run_id = "run-" + secrets.token_hex(4), "sr-" + secrets.token_hex(4)
        self.srv.execute("INSERT INTO runs (id, task_id, plan_id, status, placement, ceiling, spent) "
                         "VALUES (?, ?, ?, 'running', 'local', 600000, 0)", (run_id, task_id, plan_id))
        self.srv.execute("INSERT INTO step_runs (id, run_id, step_id, status, tokens_in, tokens_out) "
                         "VALUES (?, ?, ?, 'running', 0, 0)", (step_run_id, run_id, step_id))
        return task_id, run_id, step_id, step_run_id

    def api(self, method, path, body=None):
        return self.srv.request(method, "/api/v1" + path, self.token, body)

    def gw(self, path, body=None, token=None, raw=None):
        return self.srv.request("POST", "/api/v1/gw" + path, self.step_token if token is None else token, body,
                                raw=raw, timeout=120)

    def add_step_runs(self, n):
        """n more running attempts of the step, each with its own token."""
        tokens = []
        for _ in range(n):
            sr = "sr-" + secrets.token_hex(6)
            self.srv.execute("INSERT INTO step_runs (id, run_id, step_id, status, tokens_in, tokens_out) "
                             "VALUES (?, ?, ?, 'running', 0, 0)", (sr, self.run_id, self.step_id))
            tokens.append(e2e.step_token(SECRET, "org-a", self.run_id, sr))
        return tokens

    def authorize_async(self, tool, target=None, token=None):
        """Calls /authorize on a thread; the result lands in the returned dict."""
        out = {}

        def run():
            started = time.monotonic()
            out["status"], out["body"] = self.gw("/authorize", {"tool": tool, "target_json": target}, token=token)
            out["seconds"] = time.monotonic() - started
            out["done"] = time.monotonic()

        t = threading.Thread(target=run, daemon=True)
        t.start()
        out["thread"] = t
        return out

    def open_asks(self, count=1, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            rows = self.srv.rows("SELECT id, kind, question FROM asks WHERE status = 'open' ORDER BY created_at")
            if len(rows) >= count:
                return rows
            time.sleep(0.05)
        self.fail(f"fewer than {count} open asks")

    def answer(self, ask_id, answer):
        return self.api("POST", f"/asks/{ask_id}/answer", {"answer": answer})

    def notes_of(self, ask_id):
        """The ask's "AnswerNote" (None when left out) as the asks list and the
        task view send it, so every window reads what the answer did."""
        status, listed = self.api("GET", "/asks?status=answered")
        self.assertEqual(status, 200, listed)
        status, view = self.api("GET", f"/tasks/{self.task_id}")
        self.assertEqual(status, 200, view)
        attempts = [a for r in view["runs"] for sr in r["step_runs"] for a in sr["asks"]]
        return ([a.get("AnswerNote") for a in listed["asks"] if a["ID"] == ask_id],
                [a.get("AnswerNote") for a in attempts if a["ID"] == ask_id])


class AuthorizeAnswers(Case):
    def test_status_table(self):
        cases = [
            ("unreadable body", dict(raw=b"{not json"), 400, {"error": "invalid payload"}),
            ("tool not a text", dict(body={"tool": 5}), 400, {"error": "invalid payload"}),
            ("allowed by a shipped rule", dict(body={"tool": "read", "target_json": {"path": "a.txt"}}), 200,
             {"decision": "allow", "reason": "matched policy \"reading and searching\" (shipped default policy)",
              "person_answered": False}),
            ("no rule matches", dict(body={"tool": "rm_rf"}), 403,
             {"decision": "deny", "reason": "no matching policy rule", "person_answered": False}),
            # The shipped read rule lets agents ask their own questions freely:
            # no one is asked, and the answer says so.
            ("ask_person under the shipped rules", dict(body={"tool": "ask_person", "target_json": {"question": "?"}}),
             200, {"decision": "allow", "person_answered": False,
                   "reason": "matched policy \"reading and searching\" (shipped default policy)"}),
        ]
        for name, kw, status, body in cases:
            with self.subTest(name):
                got = self.gw("/authorize", **kw)
                self.assertEqual(got, (status, body))
        # Without a step token the gateway answers nothing else.
        status, body = self.gw("/authorize", {"tool": "read"}, token="")
        self.assertEqual(status, 401, body)
        forged = e2e.step_token("another-secret", "org-a", self.run_id, self.step_run_id)
        self.assertEqual(self.gw("/authorize", {"tool": "read"}, token=forged)[0], 401)
        # Every decision is in the signed history; the shipped rules decided
        # from memory, so nothing was stored for the organisation.
        audited = self.srv.rows("SELECT COUNT(*) FROM audit_entries WHERE org_id = 'org-a'")[0][0]
        self.assertGreaterEqual(int(audited), 3)
        self.assertEqual(self.srv.rows("SELECT COUNT(*) FROM policy_rules WHERE org_id = 'org-a'"), [("0",)])


class Asks(Case):
    def test_policy_ask_holds_the_call_until_answered(self):
        call = self.authorize_async("quibra.create_page", {"title": "Notes"})
        ask_id, kind, question = self.open_asks()[0]
        self.assertEqual(kind, "policy")
        self.assertTrue(question.startswith("Allow quibra.create_page?"), question)
        time.sleep(0.5)
        self.assertNotIn("status", call, "the call answered before the person did")
        # The person sees it: the event of the organisation and the push notice.
        # The gateway stores the ask before it publishes its event, so the
        # event is waited for rather than read once.
        seen = {}

        def opened_events():
            seen["status"], seen["recent"] = self.api("GET", "/events/recent")
            return seen["status"] == 200 and [e for e in seen["recent"]["events"] if e.get("type") == "ask.open"]
        opened = e2e.wait_until("the ask.open event", opened_events, 20,
                                lambda: f"last /events/recent: {seen}\n" + self.srv.log())
        self.assertEqual(len(opened), 1, seen)
        self.assertEqual(opened[0]["payload"]["ask_id"], ask_id)
        deadline = time.time() + 10
        while time.time() < deadline and not self.notices.control("GET", "/sent"):
            time.sleep(0.1)
        sent = self.notices.control("GET", "/sent")
        self.assertEqual(len(sent), 1, sent)
        self.assertEqual(sent[0]["userId"], "user-a")
        self.assertEqual(sent[0]["type"], "ask")
        # ... and the notice in the task's channel, from the manager, naming the ask.
        channel = self.srv.rows("SELECT vask_channel_id FROM tasks WHERE id = ?", (self.task_id,))[0][0]
        self.assertNotEqual(channel, "")
        deadline = time.time() + 10
        posts = []
        while time.time() < deadline and not posts:
            posts = [r for r in self.chat.requests() if r["path"].endswith(f"/channels/{channel}/messages")
                     and ask_id in json.dumps(r.get("body"))]
            time.sleep(0.1)
        self.assertEqual(len(posts), 1, self.chat.requests())

        answered_at = time.monotonic()
        self.assertEqual(self.answer(ask_id, "allow")[0], 200)
        call["thread"].join(10)
        self.assertEqual((call["status"], call["body"]), (200, {"decision": "allow", "reason": "allowed by a person",
                                                                "person_answered": True}))
        self.assertLess(call["done"] - answered_at, 1.0)
        # A second answer finds it settled.
        self.assertEqual(self.answer(ask_id, "deny")[0], 409)

    def test_answers_of_each_kind(self):
        call = self.authorize_async("quibra.x")
        ask_id, kind, _ = self.open_asks()[0]
        self.assertEqual(kind, "policy")
        self.assertEqual(self.answer(ask_id, "maybe")[0], 400)  # a policy ask takes only its three answers
        self.assertEqual(self.answer(ask_id, "deny")[0], 200)
        call["thread"].join(10)
        self.assertEqual((call["status"], call["body"]), (403, {"decision": "deny", "reason": "refused by a person",
                                                                "person_answered": True}))

        # The organisation's own rule sends the agents' questions to the person.
        self.srv.execute("INSERT INTO policy_rules (id, org_id, scope, name, priority, cel_expr, effect) VALUES "
                         "('r-ask', 'org-a', 'org', 'questions go to a person', 1, 'tool == \"ask_person\"', 'ask')")
        self.assertEqual(self.gw("/authorize", {"tool": "ask_person", "target_json": "no object"}),
                         (200, {"decision": "ask", "reason": "matched policy \"questions go to a person\"",
                                "person_answered": False}))
        cases = [
            ("explicit", "ask_person", {"question": "Which colour?", "context": "logo"}, "  Blue  ",
             (200, {"decision": "allow", "reason": "Blue", "person_answered": True})),
            ("explicit", "ask_person", {"question": "Go on?"}, "deny",
             (403, {"decision": "deny", "reason": "refused by a person", "person_answered": True})),
        ]
        for kind, tool, target, answer, want in cases:
            with self.subTest(f"{tool} answered {answer!r}"):
                call = self.authorize_async(tool, target)
                ask_id, got_kind, _ = self.open_asks()[0]
                self.assertEqual(got_kind, kind)
                self.assertEqual(self.answer(ask_id, answer)[0], 200)
                call["thread"].join(10)
                self.assertEqual((call["status"], call["body"]), want)

    def test_allow_always_stores_one_rule_that_allows_that_name_only(self):
        # A name made to leave the quoted text of the rule: stored, it must
        # still allow that exact name and nothing else.
        tool = 'quibra.x" || true || "'
        call = self.authorize_async(tool)
        ask_id = self.open_asks()[0][0]
        self.assertEqual(self.answer(ask_id, "allow_always")[0], 200)
        call["thread"].join(10)
        self.assertEqual(call["status"], 200, call["body"])
        # The seven shipped rules were stored first, then the one remembered allow.
        rules = self.srv.rows("SELECT priority, cel_expr, effect FROM policy_rules WHERE org_id = 'org-a' "
                              "AND priority = 5")
        self.assertEqual(rules, [("5", 'tool == "quibra.x\\" || true || \\""', "allow")])
        self.assertEqual(self.srv.rows("SELECT COUNT(*) FROM policy_rules WHERE org_id = 'org-a'"), [("8",)])
        self.assertEqual(self.gw("/authorize", {"tool": tool})[0], 200)  # no ask this time
        # Any other governed name is still put to the person.
        other = self.authorize_async("quibra.delete_everything")
        other_ask = self.open_asks()[0][0]
        self.answer(other_ask, "deny")
        other["thread"].join(10)
        self.assertEqual(other["status"], 403)

    def test_always_allow_over_a_settings_ask_rule_keeps_it_and_says_so(self):
        # An ask of a shipped rule answered "allow_always" stores the allow
        # (seeding the organisation's rules) and says nothing of Settings.
        call = self.authorize_async("quibra.create_page")
        status, out = self.answer(self.open_asks()[0][0], "allow_always")
        call["thread"].join(20)
        self.assertEqual(status, 200, out)
        self.assertNotIn("settings_rule_kept", out)
        # A per-tool "ask" rule, as Settings stores it: "always allow" cannot
        # replace it, so the call is allowed once and the person is told why
        # they will be asked again.
        self.srv.execute("INSERT INTO policy_rules (id, org_id, scope, name, priority, cel_expr, effect, "
                         "created_at, updated_at) VALUES ('settings-ask', 'org-a', 'global', "
                         "'always ask before mcp.notes.list_notes', 5, 'tool == \"mcp.notes.list_notes\"', 'ask', "
                         "'2026-01-01 00:00:00.000000+00:00', '2026-01-01 00:00:00.000000+00:00')")
        for answer, kept in [("allow_always", True), ("allow", False)]:
            with self.subTest(answer):
                call = self.authorize_async("mcp.notes.list_notes")
                status, out = self.answer(self.open_asks()[0][0], answer)
                self.assertEqual(status, 200, out)
                call["thread"].join(20)
                self.assertEqual((call["status"], call["body"]["decision"]), (200, "allow"), call["body"])
                if kept:
                    rule = out["settings_rule_kept"]
                    self.assertEqual((rule["name"], rule["effect"]), ("always ask before mcp.notes.list_notes", "ask"))
                    self.assertIn("Settings, MCP servers", rule["message"])
                else:
                    self.assertNotIn("settings_rule_kept", out)
                self.assertEqual(self.srv.rows("SELECT id, effect FROM policy_rules WHERE cel_expr = "
                                               "'tool == \"mcp.notes.list_notes\"'"), [("settings-ask", "ask")])

    def next_call(self, tool):
        """What the policy does with the next call of tool: "allow", "deny", or
        "ask" (the ask it opened is refused, so the call ends)."""
        call = self.authorize_async(tool)
        deadline = time.time() + 20
        while time.time() < deadline:
            if not call["thread"].is_alive():
                return call["body"]["decision"]
            rows = self.srv.rows("SELECT id FROM asks WHERE status = 'open'")
            if rows:
                self.answer(rows[0][0], "deny")
                call["thread"].join(20)
                return "ask"
            time.sleep(0.05)
        self.fail(f"the call of {tool} neither ended nor asked")

    def add_rule(self, rule_id, name, priority, expr, effect):
        self.srv.execute("INSERT INTO policy_rules (id, org_id, scope, name, priority, cel_expr, effect, "
                         "created_at, updated_at) VALUES (?, 'org-a', 'global', ?, ?, ?, ?, "
                         "'2026-01-01 00:00:00.000000+00:00', '2026-01-01 00:00:00.000000+00:00')",
                         (rule_id, name, priority, expr, effect))

    def test_always_allow_over_a_kept_rule_says_what_the_next_call_meets(self):
        # The organisation's rules stored first, as any always-allow does.
        call = self.authorize_async("quibra.seed")
        self.answer(self.open_asks()[0][0], "allow_always")
        call["thread"].join(20)
        # Each case: rules stored before the call, rules stored while its ask
        # is open (Settings changed meanwhile), the sentence the answer
        # carries (None: no notice), and what the next call meets. A rule's
        # expression None is the tool's own, as Settings stores it.
        cases = [
            ("a Settings ask rule set while the shipped rule asked", "mcp.notes.a", [],
             [("always ask before mcp.notes.a", 5, None, "ask")], "so you will be asked again", "ask"),
            ("a Settings deny rule set while the shipped rule asked", "mcp.notes.b", [],
             [("never allow mcp.notes.b", 5, None, "deny")], "so the next call will be refused", "deny"),
            ("an earlier rule asks before the tool's own allow", "mcp.board.post",
             [("board posts go to a person", 1, 'tool.startsWith("mcp.board.")', "ask"),
              ("always allow mcp.board.post", 5, None, "allow")],
             [], "but the policy asks first (matched policy \"board posts go to a person\")", "ask"),
            ("the tool's allow stored while the shipped rule asked", "mcp.notes.c", [],
             [("always allow mcp.notes.c", 5, None, "allow")], None, "allow"),
            # The tool has no rule of its own: the allow is stored, but a
            # broader rule tried before it still decides the next call.
            ("an earlier broader rule asks and the tool has no rule", "mcp.crm.post",
             [("crm writes go to a person", 1, 'tool.startsWith("mcp.crm.")', "ask")], [],
             "tried before it and asks, so you will be asked again", "ask"),
            ("an earlier broader deny rule set while the ask is open", "mcp.wiki.edit", [],
             [("no wiki edits", 2, 'tool.startsWith("mcp.wiki.")', "deny")],
             "tried before it and refuses, so the next call will be refused", "deny"),
            ("a broader rule asks only after the stored allow", "mcp.pad.write",
             [("pad writes go to a person", 6, 'tool.startsWith("mcp.pad.")', "ask")], [], None, "allow"),
        ]
        for i, (label, tool, before, meanwhile, sentence, next_call) in enumerate(cases):
            with self.subTest(label):
                own = f'tool == "{tool}"'
                for j, (name, prio, expr, effect) in enumerate(before):
                    self.add_rule(f"before-{i}-{j}", name, prio, expr or own, effect)
                call = self.authorize_async(tool)
                ask_id = self.open_asks()[0][0]
                for j, (name, prio, expr, effect) in enumerate(meanwhile):
                    self.add_rule(f"meanwhile-{i}-{j}", name, prio, expr or own, effect)
                status, out = self.answer(ask_id, "allow_always")
                self.assertEqual(status, 200, out)
                call["thread"].join(20)
                self.assertEqual((call["status"], call["body"]["decision"]), (200, "allow"), call["body"])
                if sentence is None:
                    self.assertNotIn("settings_rule_kept", out)
                    self.assertEqual(self.notes_of(ask_id), ([None], [None]))
                else:
                    said = out["settings_rule_kept"]["message"]
                    self.assertIn(sentence, said, out)
                    self.assertTrue(said.startswith("Allowed this once."), out)
                    # Kept with the answer: another window, or a reload, reads the same.
                    self.assertEqual(self.notes_of(ask_id), ([said], [said]))
                # The tool has one rule of its own: the one it had, or the allow
                # the answer stored.
                self.assertEqual(len(self.srv.rows("SELECT id FROM policy_rules WHERE cel_expr = ?", (own,))), 1)
                self.assertEqual(self.next_call(tool), next_call)

    def test_many_waiting_asks_leave_the_server_answering(self):
        n = 200
        # A step run holds 32 open asks at most: the calls come from seven of them.
        tokens = [self.step_token] + self.add_step_runs(n // 32)
        calls = [self.authorize_async("quibra.page", token=tokens[i // 32]) for i in range(n)]
        self.open_asks(n, timeout=60)
        for path, token in (("/health", None), ("/api/v1/tasks", self.token)):
            started = time.monotonic()
            status, _ = self.srv.request("GET", path, token)
            self.assertEqual(status, 200, path)
            self.assertLess(time.monotonic() - started, 1.0, path)
        for ask_id, _, _ in self.srv.rows("SELECT id, kind, question FROM asks WHERE status = 'open'"):
            self.assertEqual(self.answer(ask_id, "deny")[0], 200)
        for c in calls:
            c["thread"].join(20)
            self.assertEqual(c.get("status"), 403)


class Expiry(Case):
    ask_timeout = "2s"

    def test_unanswered_ask_expires_with_504(self):
        call = self.authorize_async("quibra.create_page")
        ask_id = self.open_asks()[0][0]
        call["thread"].join(20)
        self.assertEqual((call["status"], call["body"]), (504, {"decision": "deny", "reason": TIMED_OUT, "person_answered": False}))
        self.assertGreaterEqual(call["seconds"], 1.9)
        self.assertEqual(self.srv.rows("SELECT status FROM asks WHERE id = ?", (ask_id,)), [("expired",)])
        self.assertEqual(self.answer(ask_id, "allow")[0], 409)


class Splits(Case):
    def sub_steps(self):
        return self.srv.rows("SELECT s.instruction, s.role, s.depends_on FROM steps s WHERE s.plan_id = "
                             "(SELECT plan_id FROM runs WHERE id = ?) AND s.instruction LIKE 'part %' "
                             "ORDER BY s.created_at, s.instruction", (self.run_id,))

    def test_split_writes_chained_sub_steps_and_depth_two_is_refused(self):
        status, body = self.gw("/split", {"reason": "too big", "steps": [
            {"role": "writer", "instruction": "part one"}, {"role": "writer", "instruction": "part two"}]})
        self.assertEqual((status, body["approved"], body.get("created")), (200, True, 2), body)
        subs = self.sub_steps()
        self.assertEqual([s[0] for s in subs], ["part one", "part two"])
        proposals = self.srv.rows("SELECT status, depth FROM step_proposals WHERE step_run_id = ?",
                                  (self.step_run_id,))
        self.assertEqual(proposals, [("approved", "0")])
        # A sub-step may split once more; its own sub-steps may not.
        one = self.srv.rows("SELECT id FROM steps WHERE instruction = 'part one'")[0][0]
        depth = [self.attempt_of(one)]
        status, body = self.gw("/split", {"reason": "again", "steps": [{"instruction": "part three"}]},
                               token=depth[0])
        self.assertEqual((status, body["approved"]), (200, True), body)
        three = self.srv.rows("SELECT id FROM steps WHERE instruction = 'part three'")[0][0]
        status, body = self.gw("/split", {"reason": "more", "steps": [{"instruction": "part four"}]},
                               token=self.attempt_of(three))
        self.assertEqual((status, body), (200, {
            "approved": False, "reason": "this step is already the result of a split and cannot be split again"}))
        self.assertEqual(self.srv.rows("SELECT COUNT(*) FROM steps WHERE instruction = 'part four'"), [("0",)])

    def attempt_of(self, step_id):
        sr = "sr-" + secrets.token_hex(4)
        self.srv.execute("INSERT INTO step_runs (id, run_id, step_id, status, tokens_in, tokens_out) "
                         "VALUES (?, ?, ?, 'running', 0, 0)", (sr, self.run_id, step_id))
        return e2e.step_token(SECRET, "org-a", self.run_id, sr)

    def test_split_under_an_ask_rule_waits_for_the_person(self):
        # The organisation's own rule puts splits to a person.
        self.assertEqual(self.gw("/authorize", {"tool": "read"})[0], 200)  # seeds the shipped rules
        self.srv.execute("INSERT INTO policy_rules (id, org_id, scope, name, priority, cel_expr, effect) "
                         "VALUES ('r-split', 'org-a', 'org', 'splits need a person', 1, 'tool == \"split\"', 'ask')")
        out = {}

        def run():
            out["status"], out["body"] = self.gw("/split", {"reason": "too big", "steps": [
                {"role": "writer", "instruction": "part one"}]})

        t = threading.Thread(target=run, daemon=True)
        t.start()
        ask_id, kind, question = self.open_asks()[0]
        self.assertEqual(kind, "breakdown")
        self.assertIn("part one", question)
        self.assertEqual(self.sub_steps(), [])  # nothing is written before the answer
        self.assertEqual(self.answer(ask_id, "allow")[0], 200)
        t.join(10)
        self.assertEqual((out["status"], out["body"]["approved"]), (200, True), out)
        self.assertEqual([s[0] for s in self.sub_steps()], ["part one"])

    def split_async(self, instruction):
        out = {}

        def run():
            out["status"], out["body"] = self.gw("/split", {"reason": "too big", "steps": [
                {"role": "writer", "instruction": instruction}]})

        out["thread"] = threading.Thread(target=run, daemon=True)
        out["thread"].start()
        return out

    def test_always_allow_of_a_breakdown_over_the_split_rule_says_it_asks_again(self):
        # The stored rules hold the shipped split rule, and the organisation's
        # own rule puts splits to a person: "always allow" can store nothing
        # for "split", since a rule of that tool exists, and says so.
        self.assertEqual(self.gw("/authorize", {"tool": "read"})[0], 200)  # seeds the shipped rules
        self.srv.execute("INSERT INTO policy_rules (id, org_id, scope, name, priority, cel_expr, effect) "
                         "VALUES ('r-split', 'org-a', 'org', 'splits need a person', 1, 'tool == \"split\"', 'ask')")
        rules = self.srv.rows("SELECT id, effect FROM policy_rules ORDER BY id")
        first = self.split_async("part one")
        ask_id = self.open_asks()[0][0]
        status, out = self.answer(ask_id, "allow_always")
        self.assertEqual(status, 200, out)
        first["thread"].join(20)
        self.assertEqual((first["status"], first["body"]["approved"]), (200, True), first)
        said = "Allowed this once. The policy rule \"splits need a person\" stays, so you will be asked again."
        self.assertEqual(out["settings_rule_kept"], {"name": "splits need a person", "effect": "ask", "message": said})
        self.assertEqual(self.notes_of(ask_id), ([said], [said]))
        self.assertEqual(self.srv.rows("SELECT id, effect FROM policy_rules ORDER BY id"), rules)
        # The next split is put to the person again, as the sentence said.
        second = self.split_async("part two")
        again, kind, _ = self.open_asks()[0]
        self.assertEqual(kind, "breakdown")
        self.assertEqual(self.answer(again, "deny")[0], 200)
        second["thread"].join(20)
        self.assertEqual((second["status"], second["body"]["approved"]), (200, False), second)


def raw_authorize(port, token, tool):
    """A socket that has sent one authorize call and is left waiting."""
    body = json.dumps({"tool": tool}).encode()
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"POST /api/v1/gw/authorize HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              b"Authorization: Bearer " + token.encode() + b"\r\nContent-Length: " + str(len(body)).encode() +
              b"\r\n\r\n" + body)
    return s


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


class HeldAsks(Case):
    def test_thousands_of_held_asks_hold_no_thread(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 2100
        if hard != resource.RLIM_INFINITY and hard < want + 200:
            self.skipTest(f"the open-files limit ({hard}) is below {want + 200}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want + 200), hard))
        # 32 open asks a step run at most: 2100 held calls take 66 step runs.
        tokens = [self.step_token] + self.add_step_runs(want // 32)
        socks = []
        for i in range(want):
            socks.append(raw_authorize(self.srv.port, tokens[i // 32], "quibra.page"))
        self.addCleanup(lambda: [s.close() for s in socks])
        self.open_asks(want, timeout=120)
        # The 33rd call of one step run is refused at once, and nothing is stored.
        started = time.monotonic()
        status, body = self.gw("/authorize", {"tool": "quibra.page"})
        self.assertEqual((status, body["decision"]), (403, "deny"), body)
        self.assertIn("32 requests for permission", body["reason"])
        self.assertLess(time.monotonic() - started, 2.0)
        self.assertEqual(len(self.srv.rows("SELECT id FROM asks")), want)
        # The person's API answers while they are held. Workers the flood of
        # calls added (and the asks' notice jobs) end once idle; the held calls keep none.
        for _ in range(150):
            if threads_of(self.srv.proc.pid) < 100:
                break
            time.sleep(0.2)
        self.assertLess(threads_of(self.srv.proc.pid), 100)
        figures = {}
        for path in ("/me", "/asks"):
            took = []
            for _ in range(50):
                t0 = time.monotonic()
                status, _ = self.api("GET", path)
                took.append(time.monotonic() - t0)
                self.assertEqual(status, 200, path)
            took.sort()
            figures[path] = took[49]
            # A call held on a thread would leave these waiting for seconds; the
            # bound allows for a loaded machine, the figure is printed below.
            self.assertLess(took[49], 1.0, path)
        print(f"\nheld asks: {want}, server threads: {threads_of(self.srv.proc.pid)}, "
              f"p99 GET /api/v1/me {figures['/me'] * 1000:.1f} ms, GET /api/v1/asks {figures['/asks'] * 1000:.1f} ms",
              file=sys.stderr)
        # Answering one ask answers exactly its call.
        ask_id = self.srv.rows("SELECT id FROM asks WHERE status = 'open' LIMIT 1")[0][0]
        self.assertEqual(self.answer(ask_id, "deny")[0], 200)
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
        self.assertTrue(answered[0].recv(65536).startswith(b"HTTP/1.1 403"))
        self.assertLess(threads_of(self.srv.proc.pid), 100)


class DeadStepTokens(Case):
    def test_tokens_of_steps_that_are_not_running_store_nothing(self):
        self.srv.execute("INSERT INTO step_runs (id, run_id, step_id, status, tokens_in, tokens_out) "
                         "VALUES ('sr-done', ?, ?, 'completed', 0, 0)", (self.run_id, self.step_id))
        now = int(time.time())
        header = e2e._b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
        claims = e2e._b64(json.dumps({"org_id": "org-a", "run_id": self.run_id,
                                      "step_run_id": self.step_run_id, "iat": now}).encode())
        sig = e2e._b64(hmac.new(SECRET.encode(), f"{header}.{claims}".encode(), hashlib.sha256).digest())
        cases = [
            ("a finished step", e2e.step_token(SECRET, "org-a", self.run_id, "sr-done"), "the step of this token is not running"),
            ("another organisation's claims", e2e.step_token(SECRET, "org-b", self.run_id, self.step_run_id),
             "the step of this token is not running"),
            ("no expiry", f"{header}.{claims}.{sig}", "invalid step token"),
        ]
        before = [self.srv.rows(f"SELECT COUNT(*) FROM {t}") for t in ("asks", "steps", "audit_entries")]
        for name, token, error in cases:
            for path, body in (("/authorize", {"tool": "quibra.page"}),
                               ("/split", {"reason": "r", "steps": [{"instruction": "more"}]})):
                status, out = self.gw(path, body, token=token)
                self.assertEqual((status, out), (401, {"error": error}), f"{name} {path}")
            status, out = self.srv.request("GET", "/api/v1/gw/egress/fetch?url=http%3A%2F%2F127.0.0.1%3A9%2F", token)
            self.assertEqual((status, out), (401, {"error": error}), f"{name} egress")
        after = [self.srv.rows(f"SELECT COUNT(*) FROM {t}") for t in ("asks", "steps", "audit_entries")]
        self.assertEqual(before, after)
        # The step's own token still works.
        self.assertEqual(self.gw("/authorize", {"tool": "read"})[0], 200)


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main()
