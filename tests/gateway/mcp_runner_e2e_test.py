#!/usr/bin/env python3
"""A step's agent calls a tool of an added MCP server (the npm package
server-everything) through the real murvo-runner in a real podman computer:
the call is judged once, at the gateway, with one ask and one history entry,
and its reply reaches the agent.

Usage: mcp_runner_e2e_test.py BINARY [unittest args].
"""
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "mainroad"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import e2e  # noqa: E402
import mainroad_e2e_test as road  # noqa: E402

EVERYTHING = None


class RunnerMCP(road.Road):
    def setUp(self):
        e2e.need_podman(self)
        super().setUp()

    def test_a_step_calls_an_added_server_tool(self):
        status, view = self.api("POST", "/mcp/servers", {"name": "everything", "url": EVERYTHING + "/mcp"})
        self.assertEqual(status, 201, view)
        self.assertTrue(view["connected"], view)
        plan = [{"id": "a", "role": "writer", "instruction": "Echo through the everything server.",
                 "computer_class": "base", "token_budget": 250000, "step_cap": 20, "depends_on": []}]
        agents = [{"match": "Echo through the everything server", "turns": [
            {"calls": [{"name": "mcp__everything__everything_echo", "arguments": {"message": "from the computer"}}]},
            {"content": "Echoed."}]}]
        task_id, run_id = self.start_task("Echo", plan, agents)

        def open_asks():
            status, out = self.api("GET", "/asks")
            self.assertEqual(status, 200, out)
            return out["asks"]

        asks = self.wait_for("the ask of the echo", open_asks, 180)
        self.assertEqual(len(asks), 1, asks)
        self.assertEqual((asks[0]["Kind"], asks[0]["task_id"]), ("policy", task_id), asks)
        question = asks[0]["Question"]
        self.assertTrue(question.startswith("Allow everything echo? ") and "from the computer" in question, asks)
        status, out = self.api("POST", f"/asks/{asks[0]['ID']}/answer", {"answer": "allow"})
        self.assertEqual(status, 200, out)

        self.assertEqual(self.wait_task(task_id), "review", self.attempts(run_id))
        # The agent got the server's reply as the call's result.
        ledger = self.srv.rows("SELECT l.tool, l.outcome, l.result_json FROM call_ledgers l JOIN step_runs sr ON "
                               "sr.id = l.step_run_id WHERE sr.run_id = ?", (run_id,))
        self.assertEqual([r[1] for r in ledger], ["ok"], ledger)
        self.assertTrue(ledger[0][0].endswith("everything_echo"), ledger)
        self.assertIn("Echo: from the computer", ledger[0][2])
        told = [m for r in self.router.requests("/chat/completions") for m in r["body"].get("messages", [])
                if m.get("role") == "tool"]
        self.assertTrue(any("Echo: from the computer" in json.dumps(m) for m in told), told)
        # Judged once, at the gateway: one decision, one ask, no /authorize
        # from inside the computer.
        decisions = self.srv.rows("SELECT decision FROM audit_entries WHERE org_id = ? AND tool = "
                                  "'mcp.everything.echo'", (self.org,))
        self.assertEqual(len(decisions), 1, decisions)
        answered = self.srv.rows("SELECT a.answer, a.status FROM asks a JOIN step_runs sr ON sr.id = a.step_run_id "
                                 "WHERE sr.run_id = ?", (run_id,))
        self.assertEqual(answered, [("allow", "answered")])
        self.assertEqual(self.live_keys(), [])


if __name__ == "__main__":
    road.base.BIN = sys.argv.pop(1)
    proc = e2e.start_standin("everything.mjs", "MURVO_TEST_EVERYTHING_URL")
    EVERYTHING = os.environ["MURVO_TEST_EVERYTHING_URL"]
    try:
        unittest.main()
    finally:
        proc.terminate()
        proc.wait()
        proc.stdout.close()
