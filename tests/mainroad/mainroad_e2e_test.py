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
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tasks"))
import tasks_e2e_test as base  # noqa: E402
import cloud_e2e_test  # noqa: E402
from e2e import FINISHED, task_status, wait_until  # noqa: E402

WS_CLIENTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "standins", "ws-clients.mjs")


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


class Road(unittest.TestCase):
    """One server for every case of a class, started once.

    Each case works in an organisation of its own (its own token), so the
    rules, asks and runs of one case never reach another's; the stand-in
    sessions are shared, and each case scripts its own agents under match
    texts that no other case's conversation holds.
    """

    pg = False
    env = {}

    @classmethod
    def setUpClass(cls):
        cls.auth = base.Session("MURVO_TEST_AUTH_URL")
        cls.router = base.Session("MURVO_TEST_ROUTER_URL", {"fallback": {"content": "The work is done."}})
        cls.keys = base.Session("MURVO_TEST_KEYSERVICE_URL", {"internal_token": base.KEY_TOKEN})
        cls.chat = base.Session("MURVO_TEST_VASK_URL", {"internal_token": "chat-internal"})
        cls.notices = base.Session("MURVO_TEST_NOTIFICATIONS_URL", {"internal_token": "notices-internal"})
        env = {
            "AUTH_JWKS_URL": cls.auth.base + "/.well-known/jwks.json", "AUTH_ISSUER": base.ISSUER,
            "SMART_ROUTER_URL": cls.router.base, "QUENDEL_BASE_URL": cls.keys.base,
            "QUENDEL_INTERNAL_TOKEN": base.KEY_TOKEN, "VASK_BASE_URL": cls.chat.base,
            "VASK_INTERNAL_TOKEN": "chat-internal", "NOTIFICATIONS_BASE_URL": cls.notices.base,
            "QUIBRA_NOTIFICATIONS_INTERNAL_TOKEN": "notices-internal",
        }
        env.update(cls.env)
        cls.srv = base.Server("local", env)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def setUp(self):
        self.org = "org-" + self._testMethodName.removeprefix("test_")[:40]
        self.token = self.auth.control("POST", "/mint", {"org_id": self.org, "sub": "user-a"})["token"]

    def api(self, method, path, body=None, token=None):
        return self.srv.request(method, "/api/v1" + path, token or self.token, body)

    def live_keys(self):
        return self.keys.control("GET", "/keys")["live"]

    def wait_task(self, task_id, timeout=300, statuses=FINISHED):
        return wait_until(f"task {task_id} in {statuses}", lambda: task_status(self.srv, task_id, statuses), timeout,
                          self.srv.log, every=0.3)

    def wait_for(self, what, probe, timeout=60):
        return wait_until(what, probe, timeout, self.srv.log)

    def start_task(self, title, steps, agents):
        """Scripts the plan and the agents, creates the task and starts its run."""
        self.router.control("POST", "/script", {"replies": [base.plan_reply(steps)], "agents": agents})
        status, out = self.api("POST", "/tasks", {"title": title, "brief": title + "."})
        self.assertEqual(status, 200, out)
        status, run = self.api("POST", f"/tasks/{out['task_id']}/run", {})
        self.assertEqual(status, 200, run)
        return out["task_id"], run["ID"]

    def turns(self, match):
        return [t["turn"] for t in self.router.control("GET", "/turns") if t["match"] == match]

    def attempts(self, run_id):
        return self.srv.rows("SELECT s.instruction, sr.status, sr.error, sr.computer_id, COALESCE(sr.key_id, '') "
                             "FROM step_runs sr JOIN steps s ON s.id = sr.step_id WHERE sr.run_id = ? "
                             "ORDER BY sr.created_at", (run_id,))

    def drive_file(self, task_id, name):
        """The text of a file in the task's drive, or None."""
        slug = self.srv.rows("SELECT COALESCE(NULLIF(d.slug, ''), d.id) FROM drives d JOIN tasks t ON t.drive_id = "
                             "d.id WHERE t.id = ?", (task_id,))[0][0]
        path = os.path.join(self.srv.data_dir, "drives", self.org, slug, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()

    def containers_of(self, run_id):
        """Names and states of the podman containers of a run's computers."""
        names = [r[0] for r in self.srv.rows(
            "SELECT container FROM computers WHERE id IN (SELECT computer_id FROM step_runs WHERE run_id = ?)",
            (run_id,)) if r[0]]
        out = {}
        for n in names:
            p = subprocess.run(["podman", "inspect", "--format", "{{.State.Status}}", n], capture_output=True,
                               text=True)
            out[n] = p.stdout.strip() if p.returncode == 0 else ""
        return out


class MainRoad(Road):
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


class Asks(Road):
    def open_asks(self):
        status, out = self.api("GET", "/asks")
        self.assertEqual(status, 200, out)
        return out["asks"]

    def test_call_under_ask_rule_waits_for_the_answer(self):
        # The organisation's own rule puts every write to a person.
        self.srv.execute("INSERT INTO policy_rules (id, org_id, scope, name, priority, cel_expr, effect) VALUES "
                         "(?, ?, 'org', 'ask before writing', 1, 'tool == \"write\"', 'ask')",
                         ("rule-" + self.org, self.org))
        plan = [
            {"id": "a", "role": "writer", "instruction": "Write asked-yes.md when allowed.", "computer_class": "base",
             "token_budget": 250000, "step_cap": 20, "depends_on": []},
            {"id": "b", "role": "writer", "instruction": "Write asked-no.md when allowed.", "computer_class": "base",
             "token_budget": 250000, "step_cap": 20, "depends_on": ["a"]},
        ]
        agents = [{"match": f"Write {name} when allowed", "turns": [
            {"calls": [{"name": "write", "arguments": {"path": name, "content": "written\n"}}]},
            {"content": f"Done with {name}."}]} for name in ("asked-yes.md", "asked-no.md")]
        task_id, run_id = self.start_task("Asked writes", plan, agents)

        # (answer, file written, call outcome, what the agent is told)
        table = [("allow", "written\n", "ok", "asked-yes.md"), ("deny", None, "denied", "asked-no.md")]
        for answer, content, outcome, name in table:
            with self.subTest(answer=answer):
                asks = self.wait_for(f"the ask of {name}", self.open_asks)
                self.assertEqual(len(asks), 1, asks)
                ask = asks[0]
                self.assertEqual((ask["Kind"], ask["task_id"], ask["task_title"]), ("policy", task_id, "Asked writes"))
                self.assertEqual(ask["Question"],
                                 'Allow write? The policy routes this to a person: matched policy "ask before writing"')
                # Visibly waiting: the attempt runs, the call is pending in
                # the ledger, the agent has had its first turn only and the
                # file is not written.
                time.sleep(1.5)
                attempt = [a for a in self.attempts(run_id) if name in a[0]]
                self.assertEqual([a[1] for a in attempt], ["running"], attempt)
                pending = self.srv.rows("SELECT l.tool, l.outcome FROM call_ledgers l JOIN step_runs sr ON "
                                        "sr.id = l.step_run_id WHERE sr.run_id = ? AND l.raw_args LIKE ?",
                                        (run_id, f"%{name}%"))
                self.assertEqual(pending, [("write", "pending")])
                self.assertEqual(self.turns(f"Write {name} when allowed"), [0])
                self.assertIsNone(self.drive_file(task_id, name))

                status, out = self.api("POST", f"/asks/{ask['ID']}/answer", {"answer": answer})
                self.assertEqual((status, out), (200, {"ask_id": ask["ID"], "answer": answer}))
                self.wait_for(f"the {answer} call to end", lambda: self.srv.rows(
                    "SELECT l.outcome FROM call_ledgers l JOIN step_runs sr ON sr.id = l.step_run_id WHERE "
                    "sr.run_id = ? AND l.raw_args LIKE ? AND l.outcome <> 'pending'", (run_id, f"%{name}%")))
                ended = self.srv.rows("SELECT l.outcome, l.result_json FROM call_ledgers l JOIN step_runs sr ON "
                                      "sr.id = l.step_run_id WHERE sr.run_id = ? AND l.raw_args LIKE ?",
                                      (run_id, f"%{name}%"))
                self.assertEqual(ended[0][0], outcome, ended)
                if answer == "deny":
                    # The gateway's refusal reaches the agent as the call's result.
                    self.assertIn("refused by a person", ended[0][1])

        self.assertEqual(self.wait_task(task_id), "review", self.attempts(run_id))
        self.assertEqual(self.srv.rows("SELECT status FROM runs WHERE id = ?", (run_id,)), [("completed",)])
        self.assertEqual(self.drive_file(task_id, "asked-yes.md"), "written\n")
        self.assertIsNone(self.drive_file(task_id, "asked-no.md"))
        # The agent of the refused write was told so in its next turn.
        told = [r for r in self.router.requests("/chat/completions")
                if any("asked-no.md" in json.dumps(m) for m in r["body"].get("messages", []))
                and any(m.get("role") == "tool" for m in r["body"].get("messages", []))]
        self.assertTrue(told and any("refused by a person" in json.dumps(m) for m in told[-1]["body"]["messages"]
                                     if m.get("role") == "tool"), told)
        decisions = self.srv.rows("SELECT tool, decision FROM audit_entries WHERE run_id = ? ORDER BY seq", (run_id,))
        self.assertEqual(decisions, [("write", "ask"), ("write", "ask")])
        answered = self.srv.rows("SELECT a.answer, a.status, a.answered_by FROM asks a JOIN step_runs sr ON "
                                 "sr.id = a.step_run_id WHERE sr.run_id = ? ORDER BY a.created_at", (run_id,))
        self.assertEqual(answered, [("allow", "answered", "user-a"), ("deny", "answered", "user-a")])
        self.assertEqual(self.live_keys(), [])


class RunControl(Road):
    def computer_rows(self, run_id):
        return self.srv.rows("SELECT id, status, container FROM computers WHERE id IN (SELECT computer_id FROM "
                             "step_runs WHERE run_id = ?) ORDER BY created_at", (run_id,))

    def paused_mid_step(self, name):
        """A two-step run paused while its second step waits on the model:
        the computer frozen, no further turn asked for."""
        first, second = f"Write {name}-first.md first.", f"Then write {name}-second.md and {name}-third.md."
        plan = [
            {"id": "a", "role": "writer", "instruction": first, "computer_class": "base", "token_budget": 250000,
             "step_cap": 20, "depends_on": []},
            {"id": "b", "role": "writer", "instruction": second, "computer_class": "base", "token_budget": 250000,
             "step_cap": 20, "depends_on": ["a"]},
        ]
        agents = [
            {"match": first, "turns": [
                {"calls": [{"name": "write", "arguments": {"path": f"{name}-first.md", "content": "1\n"}}]},
                {"content": "First written."}]},
            {"match": second, "turns": [
                {"calls": [{"name": "write", "arguments": {"path": f"{name}-second.md", "content": "2\n"}}]},
                # The model takes its time with this turn, so the step is
                # surely mid-way when the run is paused.
                {"delay_ms": 4000, "calls": [{"name": "write", "arguments": {"path": f"{name}-third.md",
                                                                              "content": "3\n"}}]},
                # Slow too, so that the step is surely still running on its
                # computer when a case looks at it right after the resume.
                {"delay_ms": 3000, "content": "Second and third written."}]},
        ]
        task_id, run_id = self.start_task(f"Paused {name}", plan, agents)
        self.wait_for("the second step's second turn in flight", lambda: self.turns(second) == [0, 1], 120)

        status, out = self.api("POST", f"/runs/{run_id}/pause")
        self.assertEqual((status, out), (200, {"id": run_id, "status": "paused"}))
        computers = self.computer_rows(run_id)
        self.assertEqual([c[1] for c in computers], ["suspended"], computers)
        self.assertEqual(list(self.containers_of(run_id).values()), ["paused"])
        self.assertEqual(self.srv.rows("SELECT status FROM runs WHERE id = ?", (run_id,)), [("paused",)])
        # Frozen: the slow answer arrives meanwhile, but no further turn is
        # asked for and the step's attempt is not ended.
        time.sleep(6)
        self.assertEqual(self.turns(second), [0, 1])
        self.assertIsNone(self.drive_file(task_id, f"{name}-third.md"))
        self.assertEqual([a[1] for a in self.attempts(run_id)], ["completed", "running"])
        return task_id, run_id, first, second, computers[0]

    def test_pause_freezes_the_computer_and_resume_goes_on(self):
        task_id, run_id, first, second, computer = self.paused_mid_step("frozen")

        status, out = self.api("POST", f"/runs/{run_id}/resume")
        self.assertEqual((status, out), (200, {"id": run_id, "status": "running"}))
        self.assertEqual(self.computer_rows(run_id), [(computer[0], "active", computer[2])])
        self.assertEqual(list(self.containers_of(run_id).values()), ["running"])
        self.assertEqual(self.wait_task(task_id, 120), "review", self.attempts(run_id))
        self.assertEqual(self.srv.rows("SELECT status FROM runs WHERE id = ?", (run_id,)), [("completed",)])
        # Went on from where it was: the same attempt on the same computer,
        # the first step not done again, the second step's turns not repeated.
        self.assertEqual([(a[1], a[3]) for a in self.attempts(run_id)],
                         [("completed", computer[0]), ("completed", computer[0])])
        self.assertEqual((self.turns(first), self.turns(second)), ([0, 1], [0, 1, 2]))
        for part, text in (("first", "1\n"), ("second", "2\n"), ("third", "3\n")):
            self.assertEqual(self.drive_file(task_id, f"frozen-{part}.md"), text)
        self.assertEqual(self.live_keys(), [])

    def test_resume_with_an_expired_step_key_restarts_the_step(self):
        task_id, run_id, first, second, computer = self.paused_mid_step("expired")
        held = self.attempts(run_id)[1]
        self.assertEqual(self.keys.control("POST", "/expire", {"id": held[4]}), {"id": held[4]})

        status, out = self.api("POST", f"/runs/{run_id}/resume")
        self.assertEqual((status, out), (200, {"id": run_id, "status": "running"}))
        # The old computer is gone and the step is set back, without
        # computer or key, for the run engine to start again.
        self.assertEqual(self.srv.rows("SELECT status FROM computers WHERE id = ?", (computer[0],)),
                         [("terminated",)])
        # By its id: the step started again may already have a new container
        # under the same name.
        (old_id,) = self.srv.rows("SELECT external_id FROM computers WHERE id = ?", (computer[0],))[0]
        gone = subprocess.run(["podman", "container", "exists", old_id])
        self.assertEqual(gone.returncode, 1, "the old container is removed")
        reset = self.srv.rows("SELECT status, computer_id, COALESCE(key_id, 'null'), COALESCE(key_expires_at, "
                              "'null') FROM step_runs WHERE id = (SELECT id FROM step_runs WHERE run_id = ? "
                              "ORDER BY created_at LIMIT 1 OFFSET 1)", (run_id,))
        self.assertEqual(reset, [("pending", "", "null", "null")])

        self.assertEqual(self.wait_task(task_id, 180), "review", self.attempts(run_id))
        self.assertEqual(self.srv.rows("SELECT status FROM runs WHERE id = ?", (run_id,)), [("completed",)])
        attempts = self.attempts(run_id)
        self.assertEqual([a[1] for a in attempts], ["completed", "pending", "completed"], attempts)
        # Restarted on a new computer with a new key, from its first turn.
        self.assertNotIn(attempts[2][3], ("", computer[0]))
        self.assertNotIn(attempts[2][4], ("", held[4]))
        self.assertEqual(self.turns(second), [0, 1, 0, 1, 2])
        self.assertEqual(self.drive_file(task_id, "expired-third.md"), "3\n")
        self.assertEqual(self.live_keys(), [])


class PausedRunReplaced(Road):
    paused_mid_step = RunControl.paused_mid_step
    computer_rows = RunControl.computer_rows

    def drive_lock(self, task_id):
        return self.srv.rows("SELECT d.locked_by_run_id FROM drives d JOIN tasks t ON t.drive_id = d.id WHERE t.id = ?",
                             (task_id,))[0][0]

    def test_restart_stops_the_paused_run_first(self):
        task_id, run_id, first, second, computer = self.paused_mid_step("replaced")
        self.assertEqual(self.drive_lock(task_id), run_id)
        (old_container,) = self.srv.rows("SELECT external_id FROM computers WHERE id = ?", (computer[0],))[0]

        status, out = self.api("POST", f"/tasks/{task_id}/restart")
        self.assertEqual((status, set(out)), (200, {"status", "run_id", "fresh", "placement"}), out)
        self.assertEqual((out["status"], out["fresh"], out["placement"]), ("restarted", False, "local"))
        new_id = out["run_id"]
        # Stopped, its computer gone and the drive no longer its, before the answer.
        self.assertEqual(self.srv.rows("SELECT status FROM runs WHERE id = ?", (run_id,)), [("cancelled",)])
        self.assertEqual(subprocess.run(["podman", "container", "exists", old_container]).returncode, 1)
        self.assertIn(self.srv.rows("SELECT status FROM computers WHERE id = ?", (computer[0],)),
                      ([("stopped",)], [("terminated",)]))
        self.assertNotEqual(self.drive_lock(task_id), run_id)
        def announced():
            return any(e.get("run_id") == run_id and e.get("status") == "cancelled" for e in (
                json.loads(p) for (p,) in self.srv.rows("SELECT payload FROM activity_events WHERE type = 'run.status'")))
        self.wait_for("the old run's stop announced", announced, 20)
        # Nothing paused is left for "resume all" to run beside the new run.
        self.assertEqual(self.api("POST", "/runs/resume-all"), (200, {"resumed": [], "count": 0}))

        self.assertEqual(self.wait_task(task_id, 180), "review", self.attempts(new_id))
        self.assertEqual(self.srv.rows("SELECT status FROM runs WHERE id = ?", (new_id,)), [("completed",)])
        # The first step's work is reused; the second starts again from its first turn.
        self.assertEqual(self.turns(second), [0, 1, 0, 1, 2])
        self.assertEqual(self.drive_file(task_id, "replaced-third.md"), "3\n")
        self.assertEqual(self.srv.rows("SELECT status FROM runs WHERE id = ?", (run_id,)), [("cancelled",)])
        self.wait_for("nothing of either run left running", lambda: not any(
            self.containers_of(run_id).values()) and not any(self.containers_of(new_id).values()), 60)
        # The drive is unlocked only after every computer of the run has gone.
        wait_until("the drive unlocked", lambda: not self.drive_lock(task_id), 30,
                   lambda: f"locked by: {self.drive_lock(task_id)}\n" + self.srv.log())
        self.wait_for("no model key left live", lambda: self.live_keys() == [], 30)

    def test_resume_racing_stop_leaves_no_container(self):
        task_id, run_id, first, second, computer = self.paused_mid_step("raced")
        answers = {}

        def call(name, path):
            answers[name] = self.api("POST", path)
        threads = [threading.Thread(target=call, args=("resume", f"/runs/{run_id}/resume")),
                   threading.Thread(target=call, args=("stop", f"/tasks/{task_id}/stop"))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(answers["stop"], (200, {"status": "cancelled", "run_id": run_id}), answers)
        self.assertIn(answers["resume"][0], (200, 409), answers)
        self.assertEqual(self.srv.rows("SELECT status FROM runs WHERE id = ?", (run_id,)), [("cancelled",)])
        self.wait_for("no container of the run left", lambda: not any(self.containers_of(run_id).values()), 60)
        self.wait_for("no computer of the run recorded live", lambda: not [
            c for c in self.computer_rows(run_id) if c[1] in ("active", "suspended", "provisioning")], 30)
        self.assertEqual(self.api("POST", "/runs/resume-all"), (200, {"resumed": [], "count": 0}))


class PausedRunDeleted(Road):
    paused_mid_step = RunControl.paused_mid_step
    computer_rows = RunControl.computer_rows
    drive_lock = PausedRunReplaced.drive_lock

    def test_deleting_a_paused_task_lets_go_of_its_computers_and_drive(self):
        # The window deletes a paused task without force (a paused run is not
        # in progress); a repeated deletion uses force. Either way nothing
        # executes the paused run any more, so the deletion lets go of it.
        for force in (False, True):
            with self.subTest(force=force):
                name = "deleted-forced" if force else "deleted"
                task_id, run_id, _, _, computer = self.paused_mid_step(name)
                ((container, external_id),) = self.srv.rows(
                    "SELECT container, external_id FROM computers WHERE id = ?", (computer[0],))
                (drive_id,) = self.srv.rows("SELECT drive_id FROM tasks WHERE id = ?", (task_id,))[0]
                self.assertEqual(self.drive_lock(task_id), run_id)

                status, out = self.api("DELETE", f"/tasks/{task_id}" + ("?force=true" if force else ""))
                self.assertEqual((status, out), (200, {"deleted": task_id, "runs": 1, "step_runs": 2}))
                self.wait_for(f"the paused run's container {container} removed", lambda: subprocess.run(
                    ["podman", "container", "exists", external_id]).returncode == 1, 60)
                self.wait_for("its computer recorded as no longer live", lambda: self.srv.rows(
                    "SELECT status FROM computers WHERE id = ?", (computer[0],)) in ([("stopped",)],
                                                                                      [("terminated",)]), 30)
                self.assertEqual(self.srv.rows("SELECT COALESCE(locked_by_run_id, '') FROM drives WHERE id = ?",
                                               (drive_id,)), [("",)])
                self.wait_for("no model key left live", lambda: self.live_keys() == [], 30)
        self.assertEqual(self.api("POST", "/runs/resume-all"), (200, {"resumed": [], "count": 0}))


def quick_steps(name):
    """A two-step plan of computers without a display whose agents sum up at once."""
    steps = [{"id": sid, "role": "writer", "instruction": f"{name}: step {sid}, nothing to do.",
              "computer_class": "base", "token_budget": 250000, "step_cap": 20, "depends_on": deps}
             for sid, deps in (("a", []), ("b", ["a"]))]
    agents = [{"match": s["instruction"], "turns": [{"content": "Nothing was needed."}]} for s in steps]
    return steps, agents


class BadInput(Road):
    """Bad input on the way in: each ends with a sentence a person can read,
    leaves nothing running, and the server goes on serving."""

    def still_serving(self):
        status, _ = self.srv.request("GET", "/health", None)
        self.assertEqual(status, 200)
        self.assertEqual(self.live_keys(), [])

    def test_bad_briefs_and_plans(self):
        # (case, raw body or None, scripted planner reply or None, status, body)
        table = [
            ("invalid UTF-8", b'{"title": "Bytes", "brief": "caf\xe9 \xff\xfe"}', None, 400,
             {"code": "bad_request", "error": "Invalid JSON body: the text is not valid UTF-8."}),
            ("a plan that does not decode", None, {"content": "Here is the plan: write the notes, then check them."},
             500, {"code": "internal", "error": "Something went wrong on our side. Try again."}),
            ("a plan that is not an object", None, {"content": "[1, 2, 3]"},
             500, {"code": "internal", "error": "Something went wrong on our side. Try again."}),
        ]
        for case, raw, reply, want_status, want_body in table:
            with self.subTest(case):
                before = self.srv.rows("SELECT COUNT(*) FROM tasks")[0][0]
                if reply is not None:
                    self.router.control("POST", "/script", {"replies": [reply]})
                    status, body = self.api("POST", "/tasks", {"title": case, "brief": "Write the notes."})
                else:
                    status, body = self.srv.request("POST", "/api/v1/tasks", self.token, raw=raw)
                self.assertEqual(status, want_status, body)
                # A task stored before its planning failed is named, so that the
                # caller opens it instead of making a second one.
                named = body.pop("task_id", None) if isinstance(body, dict) else None
                if want_body is not None:
                    self.assertEqual(body, want_body)
                if reply is not None:
                    # The task stays queued without a plan; its planning key is revoked.
                    rows = self.srv.rows("SELECT t.id, t.status, (SELECT COUNT(*) FROM plans p WHERE p.task_id = t.id) "
                                         "FROM tasks t WHERE t.title = ? AND t.org_id = ?", (case, self.org))
                    self.assertEqual(rows, [(named, "queued", "0")])
                else:
                    self.assertIsNone(named)
                    self.assertEqual(self.srv.rows("SELECT COUNT(*) FROM tasks")[0][0], before)
                self.still_serving()

    def test_brief_of_one_mebibyte_is_planned_and_run(self):
        brief = ("Notes on the weather, word after word. " * 30000)[: 1 << 20]
        steps, agents = quick_steps("Mebibyte")
        self.router.control("POST", "/script", {"replies": [base.plan_reply(steps)], "agents": agents})
        status, out = self.api("POST", "/tasks", {"title": "A long brief", "brief": brief})
        self.assertEqual(status, 200, out)
        stored = self.srv.rows("SELECT length(brief) FROM tasks WHERE id = ?", (out["task_id"],))
        self.assertEqual(stored, [(str(1 << 20),)])
        status, run = self.api("POST", f"/tasks/{out['task_id']}/run", {})
        self.assertEqual(status, 200, run)
        self.assertEqual(self.wait_task(out["task_id"]), "review", self.attempts(run["ID"]))
        self.still_serving()


class RouterDown(Road):
    """The model router does not answer at all (nothing listens on its port)."""

    env = {"SMART_ROUTER_URL": f"http://127.0.0.1:{base.e2e.free_port()}"}

    def test_task_creation_says_so_and_leaves_nothing(self):
        status, body = self.api("POST", "/tasks", {"title": "No router", "brief": "Write the notes."})
        self.assertEqual(status, 500)
        named = body.pop("task_id", None)
        self.assertEqual(body, {"code": "internal", "error": "Something went wrong on our side. Try again."})
        rows = self.srv.rows("SELECT t.id, t.status, (SELECT COUNT(*) FROM plans p WHERE p.task_id = t.id) FROM tasks t "
                             "WHERE t.org_id = ?", (self.org,))
        self.assertEqual(rows, [(named, "queued", "0")])
        # The planning key was minted and revoked again.
        self.assertEqual(self.live_keys(), [])
        self.assertEqual(self.srv.request("GET", "/health", None)[0], 200)


class MissingImage(Road):
    """podman has no computer image: the server's podman works on an image
    store of its own, empty (and without mounts, so it is simply removed),
    while the shared images stay untouched."""

    @classmethod
    def setUpClass(cls):
        cls.store = tempfile.TemporaryDirectory(prefix="murvo-noimages-")
        conf = os.path.join(cls.store.name, "storage.conf")
        with open(conf, "w") as f:
            f.write(f'[storage]\ndriver = "vfs"\ngraphroot = "{cls.store.name}/graph"\n'
                    f'runroot = "{cls.store.name}/run"\n')
        cls.env = {"CONTAINERS_STORAGE_CONF": conf}
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.store.cleanup()

    def test_step_without_a_computer_fails_readably(self):
        steps, agents = quick_steps("No image")
        task_id, run_id = self.start_task("No image", steps, agents)
        failed = self.wait_for("the first attempt to fail", lambda: [a for a in self.attempts(run_id)
                                                                      if a[1] == "failed"], 60)
        self.assertIn("provision base computer", failed[0][2])
        self.assertIn("image not known", failed[0][2])
        # Tried again twice, 30 s apart, then failed for good with one notice.
        self.wait_for("the run to fail", lambda: self.srv.rows("SELECT 1 FROM runs WHERE id = ? AND status = "
                                                               "'failed'", (run_id,)), 150)
        self.assertEqual(self.srv.rows("SELECT status FROM tasks WHERE id = ?", (task_id,)), [("failed",)])
        sent = self.wait_for("the notice", lambda: [n for n in self.notices.control("GET", "/sent")
                                                    if (n.get("data") or {}).get("runId") == run_id], 20)
        self.assertEqual(sent[0]["title"], "Task failed")
        self.assertEqual(sent[0]["body"], "No image \u2014 Murvo couldn't start a computer for this step. Check that "
                                          "Podman is running, then resume.")
        self.assertEqual(len(sent), 1, sent)
        # Nothing left: no computer row but failed ones, no item, no key.
        self.assertEqual(self.srv.rows("SELECT status FROM computers WHERE status NOT IN ('terminated', 'failed', "
                                       "'stopped')"), [])
        self.assertEqual(self.srv.rows("SELECT COUNT(*) FROM work_items"), [("0",)])
        self.assertEqual(self.live_keys(), [])
        self.assertEqual(self.srv.request("GET", "/health", None)[0], 200)
        # A task is still planned.
        self.router.control("POST", "/script", {"replies": [base.plan_reply(steps)]})
        self.assertEqual(self.api("POST", "/tasks", {"title": "Planned still", "brief": "x"})[0], 200)


class PostgresMainRoad(cloud_e2e_test.CloudRoad):
    """The road with the records on PostgreSQL: a local server keeps its own in
    SQLite, and on PostgreSQL a run is worked by a worker, which the task
    reaches through the cloud link; an api server on that database shows it."""


if __name__ == "__main__":
    base.BIN = sys.argv.pop(1)
    unittest.main()
