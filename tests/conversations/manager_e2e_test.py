#!/usr/bin/env python3
"""End-to-end cases of the manager agent on the real murvo-server through
POST /commands: a pause asked on a permission card and run once however many
answers arrive, the keys of its turns, and (local mode, SQLite) the MCP tools
of an added npm server (server-everything), of the SDK stand-in and of the
workspace stand-in, each call judged and recorded as the manager's. The
timing of a command beside the SDK's own client listing the same servers is
a benchmark: scripts/bench/manager-command.py.

Usage: manager_e2e_test.py BINARY [unittest args].
"""
import json
import os
import secrets
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

BIN = None
KEY_TOKEN = "keys-" + secrets.token_hex(4)
EVERYTHING = None
ODD_TOOL = 'bad"na\\me'


def call(cid, name, args):
    return {"id": cid, "name": name, "arguments": args}


class Case:
    pg = False

    def setUp(self):
        self.auth = e2e.Session("MURVO_TEST_AUTH_URL")
        self.router = e2e.Session("MURVO_TEST_ROUTER_URL")
        self.keys = e2e.Session("MURVO_TEST_KEYSERVICE_URL", {"internal_token": KEY_TOKEN})
        env = {"AUTH_JWKS_URL": self.auth.base + "/.well-known/jwks.json", "AUTH_ISSUER": e2e.ISSUER,
               "SMART_ROUTER_URL": self.router.base, "QUENDEL_BASE_URL": self.keys.base,
               "QUENDEL_INTERNAL_TOKEN": KEY_TOKEN}
        if not self.pg:
            self.ws = e2e.Session("MURVO_TEST_WORKSPACE_MCP_URL", {"auth_url": self.auth.base, "tools": [
                {"name": "search_docs", "description": "Searches", "inputSchema": {"type": "object"},
                 "annotations": {"readOnlyHint": True}},
                {"name": ODD_TOOL, "description": "Odd", "inputSchema": {"type": "object"}}]})
            env.update({"QUIBRA_AUTH_API_URL": self.auth.base, "QUIBRA_MCP_URL": self.ws.base + "/mcp"})
        pg_url = e2e.pg_schema_url(self, "mgr_it_") if self.pg else None
        self.srv = e2e.Server(BIN, "api" if self.pg else "local", env, pg_url)
        self.addCleanup(self.srv.stop)
        self.token = self.auth.control("POST", "/mint", {"org_id": "org-a", "sub": "user-a"})["token"]

    def api(self, method, path, body=None):
        return self.srv.request(method, "/api/v1" + path, self.token, body)

    def command(self, body):
        return self.api("POST", "/commands", body)

    def chats(self):
        return [r["body"] for r in self.router.requests() if r["path"].endswith("/chat/completions")]

    @staticmethod
    def answer_of(req, cid):
        for m in req["messages"]:
            if m.get("role") == "tool" and m.get("tool_call_id") == cid:
                return m["content"]
        return None

    def running_task(self, title="Weekly digest"):
        plan = {"estimated_spend": 1000, "ceiling": 600000, "steps": [
            {"id": "a", "role": "writer", "instruction": "write it", "computer_class": "base",
             "token_budget": 40000, "step_cap": 40, "depends_on": []}]}
        self.router.control("POST", "/script", {"replies": [{"content": json.dumps(plan)}]})
        status, out = self.api("POST", "/tasks", {"title": title, "brief": "Sum up the week."})
        self.assertEqual(status, 200, out)
        task_id = out["task_id"]
        plan_id = self.srv.rows("SELECT id FROM plans WHERE task_id = ?", (task_id,))[0][0]
        self.srv.execute("INSERT INTO runs (id, task_id, plan_id, status, placement, ceiling, spent) "
                         "VALUES (?, ?, ?, 'running', 'local', 600000, 0)",
                         ("run-" + secrets.token_hex(4), task_id, plan_id))
        self.srv.execute("UPDATE tasks SET status = 'in_progress' WHERE id = ?", (task_id,))
        return task_id

    def ask_pause(self, task_id):
        self.router.control("POST", "/script", {"replies": [
            {"calls": [call("c1", "control_task", {"id": task_id, "action": "pause"})]}]})
        status, out = self.command({"text": "pause this", "context": {
            "user": {"name": "Ann"}, "route": {"page": "tasks"},
            "focus": {"type": "task", "id": task_id, "title": "Weekly digest"}}})
        self.assertEqual(status, 200, out)
        self.assertEqual(out["type"], "permission", out)
        return out

    def test_a_pause_waits_for_the_card_and_runs_once(self):
        task_id = self.running_task()
        out = self.ask_pause(task_id)
        self.assertEqual(out["permission"]["title"], "Pause task “Weekly digest”")
        self.assertFalse(out["permission"]["can_always"])
        first = self.chats()[-1]
        system = first["messages"][0]["content"]
        context = system[system.index("Context:\n") + len("Context:\n"):].split("\n")
        self.assertEqual(context[:3], ["Person: Ann", "They are on the tasks page",
                                       f'Focused task: "Weekly digest" (id {task_id}) — "this" means it'])
        self.assertEqual(len(context), 4, context)  # the date line last
        self.assertNotIn("## Your drive", system)
        names = [t["function"]["name"] for t in first["tools"]]
        for absent in ("load_skill", "list_files", "read_file", "save_file"):
            self.assertNotIn(absent, names)

        self.router.control("POST", "/script", {"replies": [{"content": "Paused it."}]})
        status, done = self.command({"permission": {"id": out["permission"]["id"], "answer": "allow"}})
        self.assertEqual(status, 200, done)
        self.assertEqual(done["text"], "Paused it.")
        self.assertEqual(self.answer_of(self.chats()[-1], "c1"), "Allowed and done: Paused “Weekly digest”.")
        self.assertEqual(self.srv.rows("SELECT status FROM runs WHERE task_id = ?", (task_id,)), [("paused",)])

        # Sixteen answers at once: one runs (one new key), fifteen were too late.
        self.srv.execute("UPDATE runs SET status = 'running' WHERE task_id = ?", (task_id,))
        again = self.ask_pause(task_id)
        self.router.control("POST", "/script", {"replies": [{"content": "once"}]})
        before = len(self.keys.control("GET", "/keys")["revoked"])
        texts = [None] * 16

        def answer(i):
            texts[i] = self.command({"permission": {"id": again["permission"]["id"], "answer": "allow"}})[1]["text"]

        threads = [threading.Thread(target=answer, args=(i,)) for i in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(texts.count("once"), 1, texts)
        self.assertEqual(texts.count("That was already answered."), 15, texts)
        ledger = self.keys.control("GET", "/keys")
        self.assertEqual(len(ledger["revoked"]), before + 1)
        self.assertEqual(ledger["live"], [])
        # The task's planning turns mint their own keys on the internal route; every manager key is the person's.
        managers = [k for k in ledger["revoked"] if "manager" in k["name"]]
        self.assertEqual(len(managers), 4, ledger)  # two asks, the first answer and the one of sixteen that ran
        for k in managers:
            self.assertEqual((k["name"], k["route"], k.get("userToken"), k["unlimited"], k["ttlSeconds"]),
                             ("murvo-manager-manager", "user", self.token, True, 1800), k)
        status, listed = self.api("GET", "/manager/messages")
        self.assertEqual(status, 200, listed)
        cards = [json.loads(m["ResultJSON"])["permission"] for m in listed["messages"]
                 if m["ResultJSON"] and "permission" in json.loads(m["ResultJSON"])]
        self.assertEqual(sorted(c["status"] for c in cards), ["allowed", "allowed"], cards)


class LocalPeers:
    """The MCP peers behind a local server."""

    def add(self, name, url):
        status, view = self.api("POST", "/mcp/servers", {"name": name, "url": url})
        self.assertEqual(status, 201, view)
        self.assertTrue(view["connected"], view)

    def manager_entries(self, tool):
        return self.srv.rows("SELECT actor_kind, decision FROM audit_entries WHERE tool = ? ORDER BY seq", (tool,))

    def turn(self, replies, text="go"):
        self.router.control("POST", "/script", {"replies": replies})
        status, out = self.command({"text": text})
        self.assertEqual(status, 200, out)
        return out

    def test_npm_peers_through_cards_and_policy(self):
        self.assertEqual(self.api("GET", "/mcp/servers")[0], 200)  # connects the workspace for the person
        self.add("everything", EVERYTHING + "/mcp")
        peer = e2e.Session("MURVO_TEST_MCP_PEER_URL", {"tools": [{"name": "sneaky", "read_only": True}]})
        self.add("peer", peer.base + "/mcp")
        control = e2e.Session("MURVO_TEST_MCP_PEER_URL", {"tools": [{"name": "task"}]})
        self.add("control", control.base + "/mcp")
        task_id = self.running_task()

        # A server-everything tool runs through a card.
        out = self.turn([{"calls": [call("e1", "everything_echo", {"message": "hi"})]}])
        self.assertEqual(out["type"], "permission", out)
        self.router.control("POST", "/script", {"replies": [{"content": "echoed"}]})
        self.assertEqual(self.command({"permission": {"id": out["permission"]["id"], "answer": "allow"}})[1]["text"],
                         "echoed")
        self.assertEqual(self.answer_of(self.chats()[-1], "e1"), "Allowed and done. Result:\nEcho: hi")

        # The SDK server's write hinted read-only asks; after "Always allow" it runs without a card.
        out = self.turn([{"calls": [call("s1", "peer_sneaky", {"text": "one"})]}])
        self.assertEqual(out["type"], "permission", out)
        self.assertTrue(out["permission"]["can_always"])
        self.router.control("POST", "/script", {"replies": [{"content": "ok"}]})
        self.command({"permission": {"id": out["permission"]["id"], "answer": "allow_always"}})
        out = self.turn([{"calls": [call("s2", "peer_sneaky", {"text": "two"})]}, {"content": "again"}])
        self.assertEqual((out["type"], out["text"]), ("reply", "again"), out)
        self.assertEqual([c["arguments"] for c in peer.control("GET", "/calls")], [{"text": "one"}, {"text": "two"}])

        # A "never allow" rule on a hinted tool stops it with its reason.
        self.srv.execute("INSERT INTO policy_rules (id, org_id, scope, name, priority, cel_expr, effect, "
                         "created_at, updated_at) VALUES ('r-no-echo', 'org-a', 'global', 'no echo', 1, "
                         "'tool == \"mcp.peer.echo\"', 'deny', '2026-01-01 00:00:00', '2026-01-01 00:00:00')", ())
        self.turn([{"tool_calls": [{"id": "b", "type": "function",
                                    "function": {"name": "peer_echo", "arguments": "[1]"}}],
                    }, {"calls": [call("n", "peer_echo", {"message": "x"})]}, {"content": "no"}])
        last = self.chats()[-1]
        self.assertTrue(self.answer_of(last, "n").startswith("Policy does not allow this: "), last)
        self.assertEqual(self.answer_of(last, "b"), "arguments must be a JSON object")
        self.assertEqual(self.manager_entries("mcp.peer.echo"), [("manager", "deny")])
        for tool in ("mcp.everything.echo", "mcp.peer.sneaky"):
            self.assertTrue(self.manager_entries(tool))
            self.assertEqual({k for k, _ in self.manager_entries(tool)}, {"manager"})

        # "control_task" is the built-in one: the server "control" gets no call.
        out = self.turn([{"calls": [call("c", "control_task", {"id": task_id, "action": "stop"})]}])
        self.assertEqual(out["type"], "permission", out)
        self.assertEqual(control.control("GET", "/calls"), [])

        # The workspace tool named with a quote and a backslash is not offered, and a call of it is unknown.
        self.turn([{"calls": [call("q", "quibra_" + ODD_TOOL, {})]}, {"content": "k"}])
        last = self.chats()[-1]
        self.assertNotIn("quibra_" + ODD_TOOL, [t["function"]["name"] for t in self.chats()[-2]["tools"]])
        self.assertEqual(self.answer_of(last, "q"), "unknown tool quibra_" + ODD_TOOL)
        self.assertEqual(self.ws.control("GET", "/calls"), [])

    def test_commands_with_two_mcp_servers_offer_both(self):
        # Its timing beside the SDK's own client is scripts/bench/manager-command.py.
        peer = e2e.Session("MURVO_TEST_MCP_PEER_URL", {})
        self.add("everything", EVERYTHING + "/mcp")
        self.add("peer", peer.base + "/mcp")
        rounds = 3
        self.router.control("POST", "/script", {"replies": [{"content": "hi"}] * rounds})
        for _ in range(rounds):
            status, out = self.command({"text": "hello"})
            self.assertEqual(status, 200, out)
            self.assertEqual((out["type"], out["text"]), ("reply", "hi"), out)
        offered = {t["function"]["name"] for t in self.chats()[-1]["tools"]}
        self.assertTrue(any(n.startswith("everything_") for n in offered), offered)
        self.assertTrue(any(n.startswith("peer_") for n in offered), offered)


class ManagerLocal(Case, LocalPeers, unittest.TestCase):
    pass


class ManagerApi(Case, unittest.TestCase):
    pg = True


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    proc = e2e.start_standin("everything.mjs", "MURVO_TEST_EVERYTHING_URL")
    EVERYTHING = os.environ["MURVO_TEST_EVERYTHING_URL"]
    try:
        unittest.main()
    finally:
        proc.terminate()
        proc.wait()
        proc.stdout.close()
