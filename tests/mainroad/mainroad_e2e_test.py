#!/usr/bin/env python3
"""The main road on the real binaries: a task goes from brief to finished work.

murvo-server in local mode (SQLite) and again on PostgreSQL, real podman
computers from the local images with the real murvo-runner inside, and the
stand-ins of scripts/test. The model-router stand-in scripts the whole task:
the plan for the planner, then each step's agent turns (runner tool calls, a
summary).

Usage: mainroad_e2e_test.py BINARY [unittest args].
"""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tasks"))
import tasks_e2e_test as base  # noqa: E402

WS_CLIENTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "standins", "ws-clients.mjs")
# Until step execution is part of the server, steps end with this sentence.
NOT_YET = "step execution is not available in this server"
FINISHED = ("review", "done", "failed", "cancelled")


class Events:
    """One websocket client on the server's event stream."""

    def __init__(self, port, token):
        self.proc = subprocess.Popen(["node", WS_CLIENTS, "--url", f"ws://127.0.0.1:{port}/api/v1/events",
                                      "--token", token, "--count", "1", "--timeout-ms", "20000"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = json.loads(self.proc.stdout.readline())
        if ready.get("opened") != 1:
            raise AssertionError(f"event stream not opened: {ready}")

    def types(self):
        self.proc.stdin.write("report\n")
        self.proc.stdin.flush()
        messages = json.loads(self.proc.stdout.readline())["clients"][0]["messages"]
        return [json.loads(m) for m in messages]

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


def writer_turns(name, text):
    """An agent that sets its checklist, writes a file, checks it and sums up."""
    return [
        {"calls": [{"name": "tasks", "arguments": {"items": [{"id": "1", "title": f"write {name}",
                                                              "status": "in_progress"}]}},
                   {"name": "write", "arguments": {"path": name, "content": text}}]},
        {"calls": [{"name": "read", "arguments": {"path": name}},
                   {"name": "tasks", "arguments": {"items": [{"id": "1", "title": f"write {name}",
                                                              "status": "done"}]}}]},
        {"content": f"Wrote {name}."},
    ]


class MainRoad(base.Case):
    pg = False

    def wait_task(self, task_id, timeout=300):
        deadline = time.time() + timeout
        status = ""
        while time.time() < deadline:
            rows = self.srv.rows("SELECT status FROM tasks WHERE id = ?", (task_id,))
            status = rows[0][0] if rows else ""
            if status in FINISHED:
                return status
            time.sleep(0.5)
        raise AssertionError(f"task still {status!r} after {timeout} s:\n" + self.srv.log()[-4000:])

    def test_brief_to_review(self):
        events = Events(self.srv.port, self.token)
        self.addCleanup(events.close)
        plan = base.plan_reply([
            {"id": "a", "role": "writer", "instruction": "Write alpha.md saying alpha.", "computer_class": "base",
             "token_budget": 250000, "step_cap": 20, "depends_on": []},
            {"id": "b", "role": "writer", "instruction": "Write beta.md saying beta.", "computer_class": "base",
             "token_budget": 250000, "step_cap": 20, "depends_on": ["a"]},
        ])
        self.router.control("POST", "/script", {
            "replies": [plan],
            "agents": [{"match": "Write alpha.md", "turns": writer_turns("alpha.md", "alpha\n")},
                       {"match": "Write beta.md", "turns": writer_turns("beta.md", "beta\n")}],
            "fallback": {"content": "The notes are written."},
        })
        status, out = self.api("POST", "/tasks", {"title": "Two notes", "brief": "Write two short notes."})
        self.assertEqual(status, 200, out)
        task_id = out["task_id"]
        status, got = self.api("GET", f"/tasks/{task_id}/plan")
        self.assertEqual((status, got["plan"]["Status"], len(got["steps"])), (200, "proposed", 2), got)
        status, run = self.api("POST", f"/tasks/{task_id}/run", {})
        self.assertEqual(status, 200, run)

        final = self.wait_task(task_id)
        attempts = self.srv.rows("SELECT s.instruction, sr.status, sr.error, sr.computer_id FROM step_runs sr "
                                 "JOIN steps s ON s.id = sr.step_id WHERE sr.run_id = ? ORDER BY sr.created_at",
                                 (run["ID"],))
        if any(NOT_YET in a[2] for a in attempts):
            self.skipTest("step execution is not part of this server yet")
        self.assertEqual(final, "review", (attempts, self.srv.log()[-4000:]))
        self.assertEqual(self.srv.rows("SELECT status FROM runs WHERE id = ?", (run["ID"],)), [("completed",)])
        self.assertEqual([(a[0], a[1]) for a in attempts],
                         [("Write alpha.md saying alpha.", "completed"), ("Write beta.md saying beta.", "completed")])
        # Two steps of one class without a display share one computer.
        self.assertEqual(len({a[3] for a in attempts}), 1, attempts)

        # Every turn of both agents went to the model, in order.
        turns = self.router.control("GET", "/turns")
        for match in ("Write alpha.md", "Write beta.md"):
            self.assertEqual([t["turn"] for t in turns if t["match"] == match], [0, 1, 2])
        # Each model turn of a step ran on a key minted for it; none is left live.
        self.assertEqual(self.live_keys(), [])
        # Every tool call is in the ledger with its outcome, and each passed
        # the gateway's decision.
        calls = self.srv.rows("SELECT l.tool, l.outcome FROM call_ledgers l JOIN step_runs sr ON sr.id = "
                              "l.step_run_id WHERE sr.run_id = ? ORDER BY l.created_at", (run["ID"],))
        self.assertEqual(sorted(calls), sorted([("tasks", "ok"), ("write", "ok"), ("read", "ok"), ("tasks", "ok")] * 2))
        decided = self.srv.rows("SELECT tool, decision FROM audit_entries WHERE run_id = ?", (run["ID"],))
        self.assertIn(("write", "allow"), decided)
        # The files are in the task's drive.
        drive_id = self.srv.rows("SELECT drive_id FROM tasks WHERE id = ?", (task_id,))[0][0]
        found = {}
        for root, _, files in os.walk(self.srv.data_dir):
            for f in files:
                if f in ("alpha.md", "beta.md"):
                    with open(os.path.join(root, f)) as fh:
                        found[f] = fh.read()
        self.assertEqual(found, {"alpha.md": "alpha\n", "beta.md": "beta\n"}, drive_id)

        # The events of the road, in order.
        seen = events.types()
        order = [(e["type"], (e.get("payload") or {}).get("status", "")) for e in seen]
        wanted = [("task.created", ""), ("run.status", "pending"), ("task.status", "review")]
        positions = []
        for w in wanted:
            self.assertIn(w, order, order)
            positions.append(order.index(w) if w != ("task.status", "review") else len(order) - 1 -
                             order[::-1].index(w))
        self.assertEqual(positions, sorted(positions), order)


class PostgresMainRoad(MainRoad):
    """The same road with the records on PostgreSQL.

    A local server keeps its records in SQLite and an api server runs no work;
    on PostgreSQL a run is taken up by a worker, which a task reaches through
    the cloud link. Until that link is part of the server, the case is skipped.
    """

    pg = True

    def setUp(self):
        self.skipTest("on PostgreSQL runs are worked by a worker through the cloud link, not yet in this server")


if __name__ == "__main__":
    base.BIN = sys.argv.pop(1)
    unittest.main()
