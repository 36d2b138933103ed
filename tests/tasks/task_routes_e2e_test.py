#!/usr/bin/env python3
"""End-to-end cases of restarting, raising the cap of, deleting and viewing a
task, on the real murvo-server (SQLite in local mode, PostgreSQL in api mode).

Usage: task_routes_e2e_test.py BINARY [unittest args].
"""
import itertools
import json
import os
import random
import secrets
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tasks_e2e_test as base  # noqa: E402
from tasks_e2e_test import Case, step  # noqa: E402
from e2e import need_podman, wait_until  # noqa: E402

TS = "2026-01-01 00:00:00.000000+00:00"

# The server's error middleware answers a person's sentence for a handler's
# text, and a code for the status.
SENTENCES = {
    "task not found": "This task no longer exists. It may have been deleted.",
    "task has no run": "This task hasn't run yet.",
    "task has no plan to run": "This task has no plan to run yet.",
    "task has a run in progress": "This task is still running. Stop it before deleting.",
    "invalid body": "That request wasn't valid. Try again.",
    "a run is already in progress": "This task is already running. Wait for it to finish.",
    "ceiling must be a positive number of tokens, or set unlimited": "Enter a token cap above zero, or choose no cap.",
    "text is required": "Enter some text.",
}
CODES = {400: "bad_request", 404: "not_found", 409: "conflict"}


def refused(status, text, **extra):
    said = SENTENCES.get(text) or text[0].upper() + text[1:] + ("" if text.endswith(".") else ".")
    return status, {"code": CODES[status], "error": said, **extra}


def concurrently(n, fn):
    results = []
    threads = [threading.Thread(target=lambda: results.append(fn())) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


class Routes(Case):
    def started(self):
        out = self.create([step("a", "writer"), step("b", "editor", ["a"])])
        status, run = self.api("POST", f"/tasks/{out['task_id']}/run", {})
        self.assertEqual(status, 200, run)
        return out["task_id"], run

    def run_items(self):
        return sorted(json.loads(p)["run_id"] for (p,) in self.srv.rows(
            "SELECT payload_json FROM work_items WHERE kind = 'run'"))

    def set_run(self, run_id, **cols):
        sets = ", ".join(f"{k} = ?" for k in cols)
        self.srv.execute(f"UPDATE runs SET {sets} WHERE id = ?", (*cols.values(), run_id))

    def seed_step_run(self, run_id, step_id="s", computer_id="", tokens=(0, 0), error=""):
        sr = "sr-" + secrets.token_hex(4)
        self.srv.execute("INSERT INTO step_runs (id, run_id, step_id, computer_id, status, tokens_in, tokens_out, "
                         "error, created_at, updated_at) VALUES (?, ?, ?, ?, 'completed', ?, ?, ?, ?, ?)",
                         (sr, run_id, step_id, computer_id, tokens[0], tokens[1], error, TS, TS))
        return sr

    def seed_item(self, item_id, run_id):
        self.srv.execute("INSERT INTO work_items (id, kind, payload_json, attempts, created_at, updated_at) "
                         "VALUES (?, 'run', ?, 0, ?, ?)", (item_id, json.dumps({"run_id": run_id}), TS, TS))


class Restart(Routes):
    def test_restart_rules(self):
        # Never run: the proposed plan is approved and the run is local.
        out = self.create([step("a", "writer"), step("b", "writer")])
        tid = out["task_id"]
        status, body = self.api("POST", f"/tasks/{tid}/restart", {"fresh": True})
        self.assertEqual((status, body["status"], body["fresh"], body["placement"]), (200, "restarted", True, "local"))
        first = body["run_id"]
        (row,) = self.srv.rows("SELECT p.status, r.status, r.fresh FROM runs r JOIN plans p ON p.id = r.plan_id "
                               "WHERE r.id = ?", (first,))
        # The server's own pool may have taken the run up already.
        self.assertEqual(row[0], "approved")
        self.assertIn(row[1], ("pending", "running"))
        self.assertIn(row[2], ("1", "t"))
        self.assertEqual(self.srv.rows("SELECT status FROM tasks WHERE id = ?", (tid,)), [("in_progress",)])
        self.assertEqual(self.run_items(), [first])
        # In progress: refused, nothing made.
        status, body = self.api("POST", f"/tasks/{tid}/restart")
        self.assertEqual((status, body), refused(409, "a run is already in progress; stop it before restarting"))
        # Paused: a second run, the paused one stopped in its place (left
        # paused it would keep its computers and the drive). An unreadable
        # body is not fresh.
        self.set_run(first, status="paused")
        status, body = self.api("POST", f"/tasks/{tid}/restart")
        self.assertEqual((status, body["fresh"]), (200, False), body)
        self.assertEqual(self.srv.rows("SELECT status FROM runs WHERE id = ?", (first,)), [("cancelled",)])
        self.assertEqual(len(self.srv.rows("SELECT id FROM runs WHERE task_id = ?", (tid,))), 2)
        # A cloud run without a cloud link: refused and nothing created.
        self.set_run(body["run_id"], status="failed", placement="cloud", created_at="2030-01-01 00:00:00.000000+00:00")
        status, body = self.api("POST", f"/tasks/{tid}/restart")
        self.assertEqual((status, body), refused(409, "this task runs in the cloud, and cloud is not connected for "
                                                      "this organization"))
        self.assertEqual(len(self.srv.rows("SELECT id FROM runs WHERE task_id = ?", (tid,))), 2)
        # Unknown and foreign tasks.
        for token in (None, self.mint(org_id="org-b")):
            status, body = self.api("POST", f"/tasks/{tid if token else 'nope'}/restart", token=token)
            self.assertEqual((status, body), refused(404, "task not found"))

    def test_no_plan(self):
        out = self.create([step("a", "writer"), step("b", "writer")])
        self.srv.execute("DELETE FROM plans WHERE task_id = ?", (out["task_id"],))
        status, body = self.api("POST", f"/tasks/{out['task_id']}/restart")
        self.assertEqual((status, body), refused(409, "task has no plan to run"))

    def test_concurrent_restarts_make_one_run(self):
        tid, run = self.started()
        self.set_run(run["ID"], status="cancelled")
        self.srv.execute("DELETE FROM work_items")
        results = concurrently(16, lambda: self.api("POST", f"/tasks/{tid}/restart"))
        self.assertEqual(sorted(s for s, _ in results), [200] + [409] * 15, results)
        made = [b["run_id"] for s, b in results if s == 200]
        # The server's own pool may already have taken the new run up (and its
        # item): one run was made, and never more than its one item queued.
        self.assertEqual(self.srv.rows("SELECT id FROM runs WHERE task_id = ? AND id != ?", (tid, run["ID"])),
                         [(made[0],)])
        self.assertIn(self.run_items(), ([], made))


class RaiseCap(Routes):
    def cap(self, tid, body=None, raw=None):
        if raw is not None:
            return self.srv.request("POST", f"/api/v1/tasks/{tid}/raise-cap", self.token, raw=raw)
        return self.api("POST", f"/tasks/{tid}/raise-cap", body)

    def state(self, run_id):
        return (self.srv.rows("SELECT status, ceiling, pause_reason, spent FROM runs WHERE id = ?", (run_id,)),
                self.srv.rows("SELECT token_budget, step_cap FROM steps s JOIN runs r ON r.plan_id = s.plan_id "
                              "WHERE r.id = ? ORDER BY s.role", (run_id,)),
                self.run_items())

    def settled(self, run_id):
        """The run's state once the server's pool, which may have taken the
        run up as it started, has stopped changing it."""
        last, deadline = self.state(run_id), time.monotonic() + 15
        while time.monotonic() < deadline:
            time.sleep(0.5)
            now = self.state(run_id)
            if now == last:
                return now
            last = now
        self.fail(f"the run kept changing: {last}")

    def test_refusals_change_nothing(self):
        out = self.create([step("a", "writer"), step("b", "writer")])
        status, body = self.cap(out["task_id"], {"unlimited": True})
        self.assertEqual((status, body), refused(409, "task has no run"))
        tid, run = self.started()
        self.srv.execute("DELETE FROM work_items")
        self.set_run(run["ID"], status="paused", pause_reason="ceiling", spent=700, ceiling=600)
        before = self.settled(run["ID"])
        cases = [
            ("too large", {"raw": b'{"ceiling": 9223372036854775808}'}, "invalid body"),
            ("unsigned max", {"raw": b'{"ceiling": 18446744073709551615}'}, "invalid body"),
            ("float", {"body": {"ceiling": 1e30}}, "invalid body"),
            ("text", {"body": {"ceiling": "5000"}}, "invalid body"),
            ("not json", {"raw": b"{ceiling"}, "invalid body"),
            ("bool as text", {"body": {"unlimited": "yes"}}, "invalid body"),
            ("budget alone", {"body": {"step_budget": 5000}},
             "ceiling must be a positive number of tokens, or set unlimited"),
            ("zero", {"body": {"ceiling": 0}}, "ceiling must be a positive number of tokens, or set unlimited"),
        ]
        for name, req, error in cases:
            with self.subTest(name):
                status, body = self.cap(tid, **req)
                self.assertEqual((status, body), refused(400, error))
        status, body = self.cap(tid, {"ceiling": 700})
        self.assertEqual((status, body), refused(400, "this run has already spent 700 tokens; the new cap must be above "
                                                        "that", spent=700))
        self.assertEqual(self.state(run["ID"]), before)
        # One token more is accepted and resumes the paused run.
        status, body = self.cap(tid, {"ceiling": 701})
        self.assertEqual((status, body), (200, {"ceiling": 701, "unlimited": False, "resumed": True}))

    def test_unlimited_on_a_paused_run(self):
        tid, run = self.started()
        self.srv.execute("DELETE FROM work_items")
        self.set_run(run["ID"], status="paused", pause_reason="step_budget")
        self.srv.execute("UPDATE tasks SET status = 'paused' WHERE id = ?", (tid,))
        status, body = self.cap(tid, {"unlimited": True, "step_budget": 5000})
        self.assertEqual((status, body), (200, {"ceiling": 0, "unlimited": True, "resumed": True}))
        # Queued again: the server's pool may already have taken it up.
        (moved,), steps, items = self.state(run["ID"])
        self.assertIn(moved[0], ("pending", "running"), moved)
        self.assertEqual((moved[1:], steps, items), (("0", "", "0"),
                                                     [("1000000000", "40"), ("1000000000", "40")], [run["ID"]]))
        self.assertEqual(self.srv.rows("SELECT status FROM tasks WHERE id = ?", (tid,)), [("in_progress",)])
        # The move is announced as every other one: a board, a stage card and
        # a local server replaying a worker see the run queued again.
        def announced():
            rows = self.srv.rows("SELECT type, payload FROM activity_events WHERE type IN ('run.status', "
                                 "'task.status') ORDER BY ts")
            seen = [(t, json.loads(p)) for t, p in rows]
            run_ev = [p for t, p in seen if t == "run.status" and p.get("run_id") == run["ID"]
                      and p.get("status") == "pending"]
            task_ev = [p for t, p in seen if t == "task.status" and p.get("task_id") == tid
                       and p.get("status") == "in_progress" and p.get("prev_status") == "paused"]
            return run_ev and task_ev
        base.e2e.wait_until("the raised cap's events stored", announced, 20, self.srv.log)

    def test_limits_of_a_running_run(self):
        tid, run = self.started()
        self.srv.execute("DELETE FROM work_items")
        self.set_run(run["ID"], status="running", spent=900000, ceiling=600000)
        # A step cap alone keeps the ceiling, even below what is spent, and may lower the caps.
        status, body = self.cap(tid, {"step_cap": 12})
        self.assertEqual((status, body), (200, {"ceiling": 600000, "unlimited": False, "resumed": False}))
        # A budget never lowers a step's budget.
        self.srv.execute("UPDATE steps SET token_budget = 10 WHERE role = 'writer'")
        status, body = self.cap(tid, {"ceiling": 2000000, "step_budget": 300000})
        self.assertEqual(status, 200, body)
        self.assertEqual(self.state(run["ID"]), ([("running", "2000000", "", "900000")],
                                                 [("300000", "12"), ("300000", "12")], []))
        status, body = self.cap(tid, {"unlimited_steps": True})
        self.assertEqual(self.state(run["ID"])[1], [("300000", "1000000"), ("300000", "1000000")])

    def test_current_run_is_the_newest(self):
        tid, run = self.started()
        self.set_run(run["ID"], status="paused", created_at="2020-01-01 00:00:00.000000+00:00")
        self.srv.execute("INSERT INTO runs (id, task_id, plan_id, status, placement, ceiling, vask_thread_id, "
                         "pause_reason, fresh, spent, headroom_json, created_at, updated_at) SELECT 'run-new', "
                         "task_id, plan_id, 'running', placement, 5, '', '', fresh, 0, '', ?, ? FROM runs WHERE id = ?",
                         (TS, TS, run["ID"]))
        status, body = self.cap(tid, {"ceiling": 50})
        self.assertEqual((status, body["resumed"]), (200, False))
        self.assertEqual(self.srv.rows("SELECT id, status, ceiling FROM runs ORDER BY created_at"),
                         [(run["ID"], "paused", "600000"), ("run-new", "running", "50")])

    def test_concurrent_raises_queue_once(self):
        tid, run = self.started()
        self.srv.execute("DELETE FROM work_items")
        self.set_run(run["ID"], status="paused", pause_reason="ceiling")
        results = concurrently(2, lambda: self.cap(tid, {"unlimited": True}))
        self.assertEqual(sorted(b["resumed"] for _, b in results), [False, True], results)
        self.assertEqual(self.run_items(), [run["ID"]])


class Delete(Routes):
    def test_active_run_needs_force(self):
        tid, run = self.started()
        other = "x" + run["ID"] + "y"
        self.seed_item("wi-other", other)
        sr = self.seed_step_run(run["ID"])
        self.srv.execute("INSERT INTO step_todos (id, step_run_id, ord, title, status, created_at, updated_at) "
                         "VALUES ('td-1', ?, 1, 'x', 'open', ?, ?)", (sr, TS, TS))
        for table, cols in (("artifacts", "(id, step_run_id, kind, uri, bytes, created_at, updated_at) "
                                          "VALUES ('ar-1', ?, 'file', 'f', 1, ?, ?)"),
                            ("asks", "(id, step_run_id, question, kind, status, created_at, updated_at) "
                                     "VALUES ('ask-1', ?, 'q', 'explicit', 'open', ?, ?)"),
                            ("step_summaries", "(id, step_run_id, body, authored_at, created_at, updated_at) "
                                               "VALUES ('ss-1', ?, 'b', '2026-01-01', ?, ?)")):
            self.srv.execute(f"INSERT INTO {table} {cols}", (sr, TS, TS))
        self.srv.execute("INSERT INTO task_summaries (id, task_id, run_id, body, outcome, written, authored_at, "
                         "created_at, updated_at) VALUES ('ts-1', ?, ?, 'b', '', 'composed', ?, ?, ?)",
                         (tid, run["ID"], TS, TS, TS))
        for q in ("", "?force=1", "?force=TRUE"):
            with self.subTest(q):
                status, body = self.api("DELETE", f"/tasks/{tid}{q}")
                self.assertEqual((status, body), refused(409, "task has a run in progress", active_runs=1,
                                                         hint="cancel the run first, or repeat with ?force=true"))
        status, body = self.api("DELETE", f"/tasks/{tid}?force=true")
        self.assertEqual((status, body), (200, {"deleted": tid, "runs": 1, "step_runs": 1}))
        for table in ("tasks", "plans", "steps", "runs", "step_runs", "artifacts", "asks", "step_summaries"):
            self.assertEqual(self.srv.rows(f"SELECT count(*) FROM {table}"), [("0",)], table)
        self.assertEqual(self.run_items(), [other])
        self.assertEqual(self.srv.rows("SELECT id FROM step_todos"), [("td-1",)])
        self.assertEqual(self.srv.rows("SELECT id FROM task_summaries"), [("ts-1",)])

    def test_paused_and_never_run(self):
        tid, run = self.started()
        self.set_run(run["ID"], status="paused")
        status, body = self.api("DELETE", f"/tasks/{tid}")
        self.assertEqual((status, body), (200, {"deleted": tid, "runs": 1, "step_runs": 0}))
        out = self.create([step("a", "writer"), step("b", "writer")])
        status, body = self.api("DELETE", f"/tasks/{out['task_id']}", token=self.mint(org_id="org-b"))
        self.assertEqual((status, body), refused(404, "task not found"))
        status, body = self.api("DELETE", f"/tasks/{out['task_id']}")
        self.assertEqual((status, body), (200, {"deleted": out["task_id"], "runs": 0, "step_runs": 0}))
        self.assertEqual(self.srv.rows("SELECT count(*) FROM steps"), [("0",)])


class View(Routes):
    def test_bare_task(self):
        out = self.create([step("a", "writer"), step("b", "writer")])
        tid = out["task_id"]
        self.srv.execute("DELETE FROM steps")
        self.srv.execute("DELETE FROM plans")
        status, body = self.api("GET", f"/tasks/{tid}")
        self.assertEqual(status, 200, body)
        self.assertEqual(body["task"]["ID"], tid)
        self.assertEqual({k: v for k, v in body.items() if k != "task"},
                         {"steps": [], "runs": [], "chat_posts": [], "step_agents": {}, "agents": []})
        status, body = self.api("GET", f"/tasks/{tid}", token=self.mint(org_id="org-b"))
        self.assertEqual((status, body), refused(404, "task not found"))

    def test_runs_steps_asks_and_passports(self):
        tid, old = self.started()
        old_steps = {s: i for (s, i) in self.srv.rows("SELECT id, instruction FROM steps WHERE plan_id = ?",
                                                      (old["PlanID"],))}
        # A newer plan with one step of its own, and the old run's step runs.
        self.srv.execute("UPDATE plans SET status = 'superseded' WHERE id = ?", (old["PlanID"],))
        self.srv.execute("INSERT INTO plans (id, task_id, version, status, estimated_spend, ceiling, created_at, "
                         "updated_at) VALUES ('plan-2', ?, 2, 'proposed', 0, 0, ?, ?)", (tid, TS, TS))
        self.srv.execute("INSERT INTO steps (id, plan_id, role, instruction, computer_class, token_budget, step_cap, "
                         "depends_on, agent_name, created_at, updated_at) VALUES ('st-new', 'plan-2', 'writer', "
                         "'newer', 'base', 1, 1, '[]', '', ?, ?)", (TS, TS))
        self.set_run(old["ID"], status="completed", spent=10)
        sid = next(iter(old_steps))
        sr = self.seed_step_run(old["ID"], sid, tokens=(30, 12), error="")
        self.srv.execute("INSERT INTO asks (id, step_run_id, question, kind, status, created_at, updated_at) VALUES "
                         "('ask-p', ?, 'May I', 'policy', 'open', ?, ?), ('ask-e', ?, 'Why', 'explicit', 'open', ?, ?)",
                         (sr, TS, TS, sr, "2026-01-02 00:00:00.000000+00:00", TS))
        scopes = json.dumps(["google.drive.read:file-1", "google.drive.list:*", "google.drive.read:root",
                             "google.drive.read:file-2"])
        for pid, ask in (("pp-1", "ask-p"), ("pp-2", "ask-e")):
            self.srv.execute(
                "INSERT INTO passports (id, org_id, owner_id, agent_id, agent_name, task_id, run_id, step_run_id, "
                "task_title, step, parent_id, ask_id, kind, wants_json, scopes_json, allowed_json, flag, cap_steps, "
                "cap_tokens, cap_spend, used_steps, used_spend, minutes, status, outcome, sig, created_at, "
                "updated_at) VALUES (?, 'org-a', 'user-a', '', 'Ada', '', '', '', 'Report', 'read it', '', ?, "
                "'request', '', ?, '[]', '', 0, 0, 0, 0, 0, 15, 'ask', '', '', ?, ?)", (pid, ask, scopes, TS, TS))
        self.srv.execute("INSERT INTO settings (org_id, user_id, key, value, updated_at) VALUES "
                         "('org-a', 'someone', 'g_picked:file-1', ?, ?), ('org-b', '', 'g_picked:file-2', ?, ?)",
                         (json.dumps({"name": "Budget.xlsx"}), TS, json.dumps({"name": "Other org"}), TS))
        status, body = self.api("GET", f"/tasks/{tid}")
        self.assertEqual(status, 200, body)
        self.assertEqual(body["plan"]["ID"], "plan-2")
        self.assertEqual([s["Instruction"] for s in body["steps"]], ["newer"])
        (rv,) = body["runs"]
        self.assertEqual(sorted(s["Instruction"] for s in rv["steps"]), sorted(old_steps.values()))
        self.assertEqual(rv["Spent"], 42)
        (v,) = rv["step_runs"]
        self.assertEqual((v["role"], v["instruction"], v["summary"], v["artifacts"], v["todos"]),
                         ("writer" if old_steps[sid] == "do a" else "editor", old_steps[sid], "", [], []))
        self.assertNotIn("agent_name", v)
        self.assertNotIn("error_summary", v)
        self.assertEqual([a["ID"] for a in v["asks"]], ["ask-p", "ask-e"])
        self.assertNotIn("passport", v["asks"][1])
        self.assertEqual(v["asks"][0]["passport"], {
            "id": "pp-1", "service": "google", "agent_name": "Ada", "task": "Report", "step": "read it",
            "wants": None, "scopes": json.loads(scopes), "allowed": [], "status": "ask", "minutes": 15,
            "names": {"file-1": "Budget.xlsx"}})


class FollowUp(Routes):
    def test_follow_up_plans_with_prior_work(self):
        self.srv.execute("INSERT INTO agents (id, org_id, name, role, model, portrait_seed, description, "
                         "instructions, drive_id, computer_class, status, created_at, updated_at) VALUES "
                         "('mgr-0123456789', 'org-a', 'Ada', 'manager', '', '', '', '', '', '', 'active', ?, ?)",
                         (TS, TS))
        tid, run = self.started()
        self.quiet_run(tid, run["ID"])
        # Status checks: running refuses, a blank message is refused.
        self.set_run(run["ID"], status="running")
        status, body = self.api("POST", f"/tasks/{tid}/follow-up", {"message": "more"})
        self.assertEqual((status, body), refused(409, "a run is already in progress"))
        self.set_run(run["ID"], status="completed")
        for bad in ({"message": "   "}, {}, {"message": 5}):
            status, body = self.api("POST", f"/tasks/{tid}/follow-up", bad)
            self.assertEqual(status, 400, (bad, body))
        # Earlier work: two completed steps with long summaries and a file.
        steps = dict(self.srv.rows("SELECT instruction, id FROM steps WHERE plan_id = ?", (run["PlanID"],)))
        long_ascii = "x" * 700
        long_wide = "a" + "é" * 350  # 701 bytes: byte 600 falls inside a character
        for i, (sid, text) in enumerate(((steps["do a"], long_ascii), (steps["do b"], long_wide))):
            sr = self.seed_step_run(run["ID"], sid)
            self.srv.execute("UPDATE step_runs SET started_at = ? WHERE id = ?", (f"2026-01-0{i + 1} 00:00:00+00", sr))
            self.srv.execute("INSERT INTO step_summaries (id, step_run_id, body, authored_at, created_at, updated_at) "
                             "VALUES (?, ?, ?, ?, ?, ?)", ("ss-" + sr, sr, text, TS, TS, TS))
            self.srv.execute("INSERT INTO artifacts (id, step_run_id, kind, uri, bytes, created_at, updated_at) "
                             "VALUES (?, ?, 'file', ?, 1, ?, ?)", ("ar-" + sr, sr, f"drive://d/out/f{i}.md", TS, TS))
        # A second proposed plan exists: the follow-up supersedes it and stores version 3.
        self.srv.execute("INSERT INTO plans (id, task_id, version, status, estimated_spend, ceiling, created_at, "
                         "updated_at) VALUES ('plan-2', ?, 2, 'proposed', 0, 0, ?, ?)", (tid, TS, TS))
        reply = {"content": json.dumps({"estimated_spend": 800000, "ceiling": 1200000, "steps": [
            step("n1", "writer"), step("n2", "editor", ["n1"])]})}
        self.router.control("POST", "/script", {"replies": [reply]})
        status, body = self.api("POST", f"/tasks/{tid}/follow-up", {"message": "  Add a chart.  "})
        self.assertEqual(status, 200, body)
        self.assertEqual((body["plan"]["Version"], body["plan"]["Status"]), (3, "proposed"))
        n1, n2 = body["steps"]
        self.assertEqual(n2["DependsOn"], [n1["ID"]])
        self.assertEqual(self.srv.rows("SELECT version, status FROM plans WHERE task_id = ? ORDER BY version", (tid,)),
                         [("1", "approved"), ("2", "superseded"), ("3", "proposed")])
        _, view = self.api("GET", f"/tasks/{tid}")
        self.assertEqual((view["task"]["Brief"], view["task"]["Status"]),
                         ("A weekly report.\n\nFollow-up:\nAdd a chart.", "planning"))
        sent = json.dumps(self.router.requests()[-1])
        history = json.loads(sent)
        text = json.dumps(history, ensure_ascii=False)
        self.assertIn("--- Work already completed on this task ---", text)
        self.assertIn("1. (writer) " + "x" * 600 + "…", text)
        self.assertNotIn("x" * 601, text)
        self.assertIn("2. (editor) a" + "é" * 299 + "…", text)
        self.assertIn("Files already produced: ", text)
        self.assertIn("f0.md", text)
        posted = [json.dumps(m, ensure_ascii=False) for m in self.chat.control("GET", "/state")["messages"]]
        plan_posts = [m for m in posted if "**Follow-up plan**" in m]
        self.assertEqual(len(plan_posts), 1, posted)
        self.assertIn("Ceiling 1,200,000 tokens (est. 800,000).", plan_posts[0])
        # Both proposals (the first plan and the follow-up) name the task, so
        # the activity feed reads its title, not "A task is planning".
        def proposals():
            rows = self.srv.rows("SELECT payload FROM activity_events WHERE type = 'task.status' ORDER BY ts")
            mine = [p for p in (json.loads(r) for (r,) in rows) if p.get("task_id") == tid and p.get("plan") == "proposed"]
            return mine if len(mine) >= 2 else None
        for p in wait_until("the two proposals' events stored", proposals, 20, self.srv.log):
            self.assertEqual(p.get("title"), view["task"]["Title"], p)


class ScheduleAndEnhance(Routes):
    def schedule(self, tid, body, raw=None):
        if raw is not None:
            return self.srv.request("PUT", f"/api/v1/tasks/{tid}/schedule", self.token, raw=raw)
        return self.api("PUT", f"/tasks/{tid}/schedule", body)

    def stored(self, tid):
        (rec, enabled, next_run), = self.srv.rows(
            "SELECT recurrence, recurrence_enabled, next_run_at FROM tasks WHERE id = ?", (tid,))
        return json.loads(rec), enabled in (1, "1", "t", "true", True), next_run

    def test_schedule_turns_on_off_and_refuses(self):
        tid = self.create([step("a", "writer"), step("b", "writer")])["task_id"]
        # Each schedule that is kept: the answer and the stored columns agree.
        for name, body, enabled, kind, time_ in [
            ("daily at 9:5", {"kind": "daily", "time": "9:5", "timezone": "UTC"}, True, "daily", None),
            ("weekly on Monday and Friday", {"kind": "weekly", "time": "18:30", "timezone": "Europe/Berlin",
                                             "weekdays": [1, 5]}, True, "weekly", "18:30"),
            ("kind none", {"kind": "none", "time": "10:00", "timezone": "UTC"}, False, "none", ""),
            ("capital Daily is none", {"kind": "Daily", "time": "10:00"}, False, "none", ""),
            ("an empty object", {}, False, "none", ""),
        ]:
            with self.subTest(name):
                status, out = self.schedule(tid, body)
                self.assertEqual(status, 200, out)
                self.assertEqual((out["task_id"], out["recurrence_enabled"]), (tid, enabled), out)
                rec = out["recurrence"] if isinstance(out["recurrence"], dict) else json.loads(out["recurrence"])
                self.assertEqual(rec["kind"], kind, out)
                if time_ is not None:
                    self.assertEqual(rec["time"], time_, out)
                if not enabled:
                    self.assertEqual((rec["time"], rec["timezone"]), ("", ""), out)
                    self.assertIsNone(out["next_run_at"], out)
                else:
                    self.assertTrue(out["next_run_at"], out)
                stored, stored_on, next_run = self.stored(tid)
                self.assertEqual((stored["kind"], stored_on), (kind, enabled))
                self.assertEqual(bool(next_run), enabled, next_run)
        status, out = self.schedule(tid, {"kind": "daily", "time": "07:00", "timezone": "UTC"})
        self.assertEqual(status, 200, out)
        before = self.stored(tid)
        # Refusals change nothing.
        for name, body, raw, want in [
            ("a bad time", {"kind": "daily", "time": "24:00"}, None, 'time must be HH:MM, got "24:00"'),
            ("an unknown zone", {"kind": "daily", "time": "07:00", "timezone": "Mars/Olympus"}, None,
             'unknown timezone "Mars/Olympus"'),
            ("weekdays out of range", {"kind": "weekly", "time": "07:00", "weekdays": [7, 8]}, None,
             "weekly recurrence needs at least one weekday"),
            ("a key twice", None, b'{"kind":"daily","kind":"none"}', None),
        ]:
            with self.subTest(name):
                status, out = self.schedule(tid, body, raw)
                self.assertEqual(status, 400, out)
                if want:
                    self.assertEqual((status, out), refused(400, want))
                self.assertEqual(self.stored(tid), before)
        status, out = self.schedule("no-such-task", {"kind": "none"})
        self.assertEqual((status, out), refused(404, "task not found"))
        status, out = self.api("PUT", f"/tasks/{tid}/schedule", {"kind": "none"}, self.mint(org_id="org-b"))
        self.assertEqual(status, 404, out)
        self.assertEqual(self.stored(tid), before)

    def test_enhance_asks_the_model_and_falls_back(self):
        text = "  Fix the login page. Users see a blank screen  "
        self.router.control("POST", "/script", {"replies": [
            {"content": json.dumps({"title": "  Fix the blank login page ", "brief": " Users see nothing. "})},
            {"content": "not json at all"},
            {"content": json.dumps({"title": "   ", "brief": "x"})},
            {"content": json.dumps({"title": "Short", "brief": "  "})},
        ]})
        for name, want in [
            ("the model's copy, trimmed", {"title": "Fix the blank login page", "brief": "Users see nothing."}),
            ("an answer that is no JSON", {"title": "Fix the login page", "brief": text.strip()}),
            ("a blank title", {"title": "Fix the login page", "brief": text.strip()}),
            ("a blank brief keeps the text", {"title": "Short", "brief": text.strip()}),
        ]:
            with self.subTest(name):
                status, out = self.api("POST", "/tasks/enhance", {"text": text})
                self.assertEqual((status, out), (200, want))
        asked = [r for r in self.router.requests() if r["path"].endswith("/chat/completions")][-4:]
        self.assertEqual(len(asked), 4)
        self.assertEqual(asked[0]["body"]["messages"][-1]["content"], text.strip())
        # No model call for text that is not there, and nothing stored.
        def chats():
            return len([r for r in self.router.requests() if r["path"].endswith("/chat/completions")])
        tasks, calls = self.srv.rows("SELECT COUNT(*) FROM tasks"), chats()
        for body in [{"text": "   "}, {}, {"text": 5}]:
            with self.subTest(body=body):
                self.assertEqual(self.api("POST", "/tasks/enhance", body), refused(400, "text is required"))
        self.assertEqual(chats(), calls)
        self.assertEqual(self.srv.rows("SELECT COUNT(*) FROM tasks"), tasks)
        # A long text without a stop: its first 72 bytes.
        self.router.control("POST", "/script", {"replies": [{"content": "no"}]})
        long_text = "x" * 100
        self.assertEqual(self.api("POST", "/tasks/enhance", {"text": long_text}),
                         (200, {"title": "x" * 72, "brief": long_text}))


# The 500 of a failed database read, as the error middleware words it.
STORE_FAILED = (500, {"code": "internal_server_error", "error": "Something went wrong on our side. Try again."})
UNFINISHED = ("pending", "running", "planning", "paused")
HELD = "Hold the line while the others race."


class StoreFailure(Routes):
    """A read that fails is the server's failure, never an absence."""

    def broken(self, table):
        """Renames table away until the block ends: every read of it fails."""
        test = self

        class Away:
            def __enter__(self):
                test.srv.execute(f"ALTER TABLE {table} RENAME TO {table}_away")

            def __exit__(self, *exc):
                test.srv.execute(f"ALTER TABLE {table}_away RENAME TO {table}")
        return Away()

    def test_failed_reads_answer_500(self):
        tid, run = self.started()
        self.quiet_run(tid, run["ID"])
        self.set_run(run["ID"], status="paused")
        before = self.srv.rows("SELECT id, status FROM runs ORDER BY id")
        with self.broken("runs"):
            for what, path, body in [("pause", "pause", None), ("stop", "stop", None), ("resume", "resume", None),
                                     ("raise the cap", "raise-cap", {"unlimited": True}), ("start", "run", {}),
                                     ("restart", "restart", {}), ("a directive", "directives", {"body": "go"})]:
                with self.subTest(what):
                    self.assertEqual(self.api("POST", f"/tasks/{tid}/{path}", body), STORE_FAILED)
            for text in (f"/pause {tid}", f"/cap {tid} 5000"):
                with self.subTest(text):
                    status, out = self.api("POST", "/commands", {"text": text})
                    self.assertEqual((status, out.get("type"), out.get("text")),
                                     (200, "error", STORE_FAILED[1]["error"]), out)
        with self.broken("plans"):
            self.assertEqual(self.api("POST", f"/tasks/{tid}/run", {}), STORE_FAILED)
        with self.broken("tasks"):
            status, out = self.api("POST", "/commands", {"text": f"/task {tid}"})
            self.assertEqual((status, out.get("type"), out.get("text")), (200, "error", STORE_FAILED[1]["error"]))
        self.assertEqual(self.srv.rows("SELECT id, status FROM runs ORDER BY id"), before)
        self.assertEqual(self.srv.rows("SELECT count(*) FROM directives"), [("0",)])


class RunRaces(Routes):
    """Starts, restarts, raised caps and resumes of one task racing, with a
    due recurrence firing among them, on two servers sharing its database:
    at every turn exactly one unfinished run, the others refused, and only
    that run's computers in podman. On PostgreSQL two api servers take the
    requests and a worker on the same database fires the recurrence (runs
    placed locally run on no server there, so no computer is made)."""

    def setUp(self):
        if not self.pg:
            need_podman(self)
        super().setUp()

    def held_task(self):
        """A task whose one step holds its model turn: any run of it stays
        in progress. Its plan v1 approved with a cancelled run, a plan v2
        proposed and its schedule due: a start, a restart and the schedule
        can each make the next run."""
        steps = [{"id": "a", "role": "writer", "instruction": HELD, "computer_class": "base", "token_budget": 250000,
                  "step_cap": 20, "depends_on": []}]
        self.router.control("POST", "/script", {"replies": [base.plan_reply(steps)],
                                                "agents": [{"match": HELD, "turns": [{"delay_ms": 120000,
                                                                                      "content": "Held."}]}]})
        status, out = self.api("POST", "/tasks", {"title": "Raced", "brief": "Hold the line."})
        self.assertEqual(status, 200, out)
        tid = out["task_id"]
        ((v1,),) = self.srv.rows("SELECT id FROM plans WHERE task_id = ?", (tid,))
        self.srv.execute("UPDATE plans SET status = 'approved' WHERE id = ?", (v1,))
        self.srv.execute("INSERT INTO runs (id, task_id, plan_id, status, placement, ceiling, vask_thread_id, "
                         "pause_reason, fresh, spent, headroom_json, created_at, updated_at) VALUES "
                         "(?, ?, ?, 'cancelled', 'local', 600000, '', '', FALSE, 0, '', ?, ?)",
                         ("r0-" + tid, tid, v1, TS, TS))
        self.srv.execute("INSERT INTO plans (id, task_id, version, status, estimated_spend, ceiling, created_at, "
                         "updated_at) SELECT id || '-2', task_id, 2, 'proposed', estimated_spend, ceiling, created_at, "
                         "updated_at FROM plans WHERE id = ?", (v1,))
        self.srv.execute("INSERT INTO steps (id, plan_id, role, instruction, computer_class, token_budget, step_cap, "
                         "depends_on, agent_name, created_at, updated_at) SELECT id || '-2', plan_id || '-2', role, "
                         "instruction, computer_class, token_budget, step_cap, depends_on, agent_name, created_at, "
                         "updated_at FROM steps WHERE plan_id = ?", (v1,))
        status, out = self.api("PUT", f"/tasks/{tid}/schedule", {"kind": "daily", "time": "09:00", "timezone": "UTC"})
        self.assertEqual(status, 200, out)
        self.srv.execute("UPDATE tasks SET next_run_at = ? WHERE id = ?", (TS, tid))
        return tid

    def second_server(self):
        """Another server on this database: on SQLite a local server (data of
        its own, the same database file), on PostgreSQL an api server."""
        if self.pg:
            other = base.Server("api", self.env, self.pg_url)
        else:
            other = base.Server("local", dict(self.env, MURVO_DB_PATH=os.path.join(self.srv.data_dir, "murvo.db")))
        self.addCleanup(other.stop)
        return other

    def ticking_server(self):
        """A server whose recurring-task ticker makes its first pass as it starts."""
        if not self.pg:
            return self.second_server()
        worker = base.Server("worker", dict(self.env, QUIBRA_AUTH_API_URL=self.auth.base,
                                            QUIBRA_AUTH_INTERNAL_TOKEN="standin-internal-token",
                                            MURVO_WORKER_COMPUTE="podman"), self.pg_url)
        self.addCleanup(worker.stop)
        return worker

    def burst(self, servers, kinds, least=100, until=None, bound=120):
        """Requests of kinds (name -> (path, body), all POST) from 8 threads,
        round robin over kinds and the servers (a list that may grow): at
        least `least` of them, and when until (an Event) is given, on until
        20 more have been sent after it is set. Answers [(kind, status, body)]."""
        results, lock, counter = [], threading.Lock(), itertools.count()
        # In a new order each time, so that no kind always comes first.
        names, seen = random.sample(list(kinds), len(kinds)), []
        deadline = time.monotonic() + bound

        def sender():
            while time.monotonic() < deadline:
                i = next(counter)
                with lock:
                    if until is not None and until.is_set() and not seen:
                        seen.append(len(results))
                    if len(results) >= least and (until is None or (seen and len(results) >= seen[0] + 20)):
                        return
                    srv = servers[i % len(servers)]
                name = names[i % len(names)]
                path, body = kinds[name]
                status, out = srv.request("POST", "/api/v1" + path, self.token, body)
                with lock:
                    results.append((name, status, out))
        threads = [threading.Thread(target=sender) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if until is not None and not seen:
            self.fail(f"the recurrence did not fire within {bound} s of {len(results)} requests")
        return results

    def unfinished(self, tid):
        return self.srv.rows("SELECT id, status, plan_id FROM runs WHERE task_id = ? AND status IN "
                             "('pending', 'running', 'planning', 'paused')", (tid,))

    def refusals_only(self, results, winners):
        """Every answer but the winners' is a refusal (409) or a raise that resumed nothing."""
        for name, status, out in results:
            if (name, status, json.dumps(out, sort_keys=True)) in winners:
                continue
            if name == "raise-cap" and status == 200:
                self.assertFalse(out["resumed"], out)
                continue
            self.assertEqual((status, out.get("code")), (409, "conflict"), (name, out))

    def only_its_computers(self, tid, run_id):
        """Waits until podman runs exactly the run's active computers for this task's drive."""
        ((drive,),) = self.srv.rows("SELECT drive_id FROM tasks WHERE id = ?", (tid,))

        def same():
            ps = subprocess.run(["podman", "ps", "--no-trunc", "--filter", f"name=murvo-drv-{drive}", "--format",
                                 "{{.ID}}"], capture_output=True, text=True).stdout.split()
            mine = [r[0] for r in self.srv.rows(
                "SELECT c.external_id FROM computers c WHERE c.status = 'active' AND c.id IN "
                "(SELECT computer_id FROM step_runs WHERE run_id = ?)", (run_id,))]
            return ps and sorted(ps) == sorted(mine) and ps
        return wait_until(f"only run {run_id}'s computers in podman", same, 180, self.srv.log)

    def test_one_unfinished_run_whoever_races(self):
        tid = self.held_task()
        servers = [self.srv]
        ((due,),) = self.srv.rows("SELECT next_run_at FROM tasks WHERE id = ?", (tid,))
        fired = threading.Event()

        def watch():
            end = time.monotonic() + 120
            while time.monotonic() < end and not fired.is_set():
                if self.srv.rows("SELECT next_run_at FROM tasks WHERE id = ?", (tid,)) != [(due,)]:
                    fired.set()
                time.sleep(0.05)
        watcher = threading.Thread(target=watch)
        watcher.start()
        made = {}

        def start_second():
            made["server"] = self.ticking_server()
            # A worker takes no person's requests; a second local server does.
            if not self.pg:
                servers.append(made["server"])
        # The second api server first: the worker's first pass must come
        # after the requests have begun.
        if self.pg:
            servers.append(self.second_server())
        starter = threading.Thread(target=start_second)
        starter.start()
        results = self.burst(servers, {"start": (f"/tasks/{tid}/run", {}), "restart": (f"/tasks/{tid}/restart", {}),
                                       "raise-cap": (f"/tasks/{tid}/raise-cap", {"ceiling": 900000})}, until=fired)
        starter.join()
        watcher.join()
        unfinished = self.unfinished(tid)
        self.assertEqual(len(unfinished), 1, (unfinished, results[:5]))
        made_runs = self.srv.rows("SELECT id FROM runs WHERE task_id = ? AND id <> ?", (tid, "r0-" + tid))
        self.assertEqual(made_runs, [(unfinished[0][0],)])
        won = [(n, s, json.dumps(b, sort_keys=True)) for n, s, b in results if n != "raise-cap" and s == 200]
        self.assertLessEqual(len(won), 1, won)
        if won:
            body = json.loads(won[0][2])
            self.assertEqual(body.get("ID", body.get("run_id")), unfinished[0][0])
        else:
            self.assertIn("scheduled run started", made["server"].log())
        self.refusals_only(results, won)
        print(f"{len(results)} requests, won by {won[0][0] if won else 'the schedule'}", file=sys.stderr)
        if not self.pg:
            self.only_its_computers(tid, unfinished[0][0])

        # Paused, then raced again: a restart or a start stops it in the new
        # run's place, a raised cap or a resume takes it up; only one of them.
        paused = unfinished[0][0]
        status, out = self.api("POST", f"/tasks/{tid}/pause")
        self.assertEqual((status, out), (200, {"status": "paused", "run_id": paused}))
        results = self.burst(servers, {
            "restart": (f"/tasks/{tid}/restart", {}), "raise-cap": (f"/tasks/{tid}/raise-cap", {"ceiling": 950000}),
            "resume": (f"/tasks/{tid}/resume", None), "run-resume": (f"/runs/{paused}/resume", None),
            "start": (f"/tasks/{tid}/run", {})})
        won = [(n, s, json.dumps(b, sort_keys=True)) for n, s, b in results
               if s == 200 and (n != "raise-cap" or b["resumed"])]
        self.assertEqual(len(won), 1, won)
        self.refusals_only(results, won)
        unfinished = self.unfinished(tid)
        self.assertEqual(len(unfinished), 1, unfinished)
        live = unfinished[0][0]
        if won[0][0] in ("restart", "start"):
            self.assertNotEqual(live, paused)
            self.assertEqual(self.srv.rows("SELECT status FROM runs WHERE id = ?", (paused,)), [("cancelled",)])
            self.assertNotIn((paused,), self.srv.rows("SELECT locked_by_run_id FROM drives"))
        else:
            self.assertEqual(live, paused)
        # Nothing is left paused for "resume all" to take up beside it.
        self.assertEqual(self.api("POST", "/runs/resume-all"), (200, {"resumed": [], "count": 0}))
        print(f"{len(results)} requests, won by {won[0][0]}", file=sys.stderr)
        if self.pg:
            return
        self.only_its_computers(tid, live)
        status, out = self.api("POST", f"/tasks/{tid}/stop")
        self.assertEqual((status, out), (200, {"status": "cancelled", "run_id": live}))
        ((drive,),) = self.srv.rows("SELECT drive_id FROM tasks WHERE id = ?", (tid,))
        wait_until("no computer of the task left in podman", lambda: not subprocess.run(
            ["podman", "ps", "-q", "--filter", f"name=murvo-drv-{drive}"], capture_output=True,
            text=True).stdout.strip(), 60, self.srv.log)


class PostgresRunRaces(RunRaces):
    pg = True


class PostgresStoreFailure(StoreFailure):
    pg = True


class PostgresScheduleAndEnhance(ScheduleAndEnhance):
    pg = True


class PostgresFollowUp(FollowUp):
    pg = True


class PostgresRestart(Restart):
    pg = True


class PostgresRaiseCap(RaiseCap):
    pg = True


class PostgresDelete(Delete):
    pg = True


class PostgresView(View):
    pg = True


if __name__ == "__main__":
    base.BIN = sys.argv.pop(1)
    unittest.main()
