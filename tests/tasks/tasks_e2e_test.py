#!/usr/bin/env python3
"""End-to-end cases of the tasks and runs API on the real murvo-server.

Needs the stand-ins of scripts/test (MURVO_TEST_AUTH_URL, MURVO_TEST_ROUTER_URL,
MURVO_TEST_KEYSERVICE_URL, MURVO_TEST_VASK_URL) and, for the api-mode cases,
the PostgreSQL test cluster (MURVO_TEST_PG_URL). Without them the cases are
skipped locally and fail on CI.

Usage: tasks_e2e_test.py BINARY [unittest args].
"""
import json
import os
import secrets
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402
from e2e import ISSUER, Session, need  # noqa: E402

BIN = None
KEY_TOKEN = "keys-internal-" + secrets.token_hex(4)


def pg_schema_url(test, statement_log=False):
    return e2e.pg_schema_url(test, "tasks_it_", statement_log)


def pg_statement_log():
    """The test cluster's statement log (scripts/test starts it with its log beside the data folder), or None."""
    out = subprocess.run(["psql", need("MURVO_TEST_PG_URL"), "-Atc", "SHOW data_directory"], capture_output=True,
                         text=True)
    path = os.path.join(os.path.dirname(out.stdout.strip()), "server.log")
    return path if out.returncode == 0 and os.access(path, os.R_OK) else None


def plan_reply(steps, ceiling=600000):
    return {"content": json.dumps({"estimated_spend": 1000, "ceiling": ceiling, "steps": steps})}


def step(sid, role, deps=(), cls="base"):
    return {"id": sid, "role": role, "instruction": f"do {sid}", "computer_class": cls, "token_budget": 250000,
            "step_cap": 40, "depends_on": list(deps)}


def Server(mode, env, pg_url=None):
    return e2e.Server(BIN, mode, env, pg_url)


class Case(unittest.TestCase):
    """Each test gets fresh stand-in sessions and a server pointed at them."""

    pg = False
    statement_log = False

    def setUp(self):
        self.auth = Session("MURVO_TEST_AUTH_URL")
        self.router = Session("MURVO_TEST_ROUTER_URL")
        self.keys = Session("MURVO_TEST_KEYSERVICE_URL", {"internal_token": KEY_TOKEN})
        self.chat = Session("MURVO_TEST_VASK_URL", {"internal_token": "chat-internal"})
        mode = "api" if self.pg else "local"
        self.pg_url = pg_schema_url(self, self.statement_log) if self.pg else None
        # The server's settings, for a case that starts another beside it.
        self.env = {
            "AUTH_JWKS_URL": self.auth.base + "/.well-known/jwks.json", "AUTH_ISSUER": ISSUER,
            "SMART_ROUTER_URL": self.router.base, "QUENDEL_BASE_URL": self.keys.base,
            "QUENDEL_INTERNAL_TOKEN": KEY_TOKEN, "VASK_BASE_URL": self.chat.base,
            "VASK_INTERNAL_TOKEN": "chat-internal",
        }
        self.srv = Server(mode, self.env, self.pg_url)
        self.addCleanup(self.srv.stop)
        self.token = self.mint()

    def mint(self, **claims):
        claims.setdefault("org_id", "org-a")
        claims.setdefault("sub", "user-a")
        return self.auth.control("POST", "/mint", claims)["token"]

    def api(self, method, path, body=None, token=None):
        return self.srv.request(method, "/api/v1" + path, token or self.token, body)

    def create(self, steps, **body):
        self.router.control("POST", "/script", {"replies": [plan_reply(steps)]})
        body.setdefault("title", "Write the report")
        body.setdefault("brief", "A weekly report.")
        status, out = self.api("POST", "/tasks", body)
        self.assertEqual(status, 200, out)
        return out

    def quiet_run(self, tid, run_id):
        """Takes the run a test started away from the server's own pool, so
        that the test's updates of its rows are not overwritten: the task is
        stopped through the API, then the rows are left until they stop
        changing."""
        self.api("POST", f"/tasks/{tid}/stop")

        def look():
            return (self.srv.rows("SELECT status FROM runs WHERE id = ?", (run_id,)),
                    self.srv.rows("SELECT status FROM tasks WHERE id = ?", (tid,)),
                    self.srv.rows("SELECT id, status FROM step_runs WHERE run_id = ? ORDER BY id", (run_id,)))
        last, deadline = look(), time.monotonic() + 20
        while time.monotonic() < deadline:
            time.sleep(0.5)
            now = look()
            if now == last:
                return
            last = now
        self.fail(f"the run kept changing: {last}")

    def live_keys(self):
        return self.keys.control("GET", "/keys")["live"]


class Creation(Case):
    def test_task_plan_and_steps(self):
        out = self.create([step("a", "writer"), step("b", "editor", ["a"]), step("c", "writer", ["a", "b"])])
        self.assertFalse(out["started"])
        task = self.srv.rows("SELECT status, drive_id, created_by, org_id FROM tasks WHERE id = ?", (out["task_id"],))
        self.assertEqual(len(task), 1)
        self.assertEqual(task[0][0], "queued")
        self.assertNotEqual(task[0][1], "")
        self.assertEqual(task[0][2:], ("user-a", "org-a"))
        status, plan = self.api("GET", f"/tasks/{out['task_id']}/plan")
        self.assertEqual(status, 200, plan)
        self.assertEqual((plan["plan"]["Version"], plan["plan"]["Status"]), (1, "proposed"))
        steps = {s["Instruction"]: s for s in plan["steps"]}
        self.assertEqual(steps["do b"]["DependsOn"], [steps["do a"]["ID"]])
        self.assertEqual(steps["do c"]["DependsOn"], [steps["do a"]["ID"], steps["do b"]["ID"]])
        # The planning key of the call: its name, budget and lifetime, then revoked.
        self.assertEqual(self.live_keys(), [])
        revoked = self.keys.control("GET", "/keys")["revoked"]
        self.assertEqual(len(revoked), 1)
        self.assertEqual(revoked[0]["name"], "murvo-plan-" + out["task_id"])
        self.assertEqual((revoked[0]["tokenBudget"], revoked[0]["ttlSeconds"]), (50000, 300))
        # The task's channel, made in the caller's own name.
        channels = self.chat.control("GET", "/state")["channels"]
        self.assertEqual([(c["name"], c["topic"], c["bearer"]) for c in channels],
                         [("Write the report", "A weekly report.", self.token)])
        self.assertEqual(self.srv.rows("SELECT vask_channel_id FROM tasks WHERE id = ?", (out["task_id"],)),
                         [(channels[0]["id"],)])

    def test_new_channel_registers_the_manager(self):
        ts = "2026-01-01 00:00:00.000000+00:00"
        self.srv.execute("INSERT INTO agents (id, org_id, name, role, model, portrait_seed, description, "
                         "instructions, drive_id, computer_class, status, created_at, updated_at) VALUES "
                         "('mgr-0123456789', 'org-a', 'Ada', 'manager', '', '', 'Runs the team', '', '', '', "
                         "'active', ?, ?)", (ts, ts))
        self.create([step("a", "writer"), step("b", "writer")])
        agents = self.chat.control("GET", "/state")["agents"]
        self.assertEqual(agents["mgr-0123456789"]["username"], "agent-mgr-0123")
        self.assertEqual(agents["mgr-0123456789"]["ownerSystem"], "murvo")

    def test_task_list(self):
        one = self.create([step("only", "researcher")], title="One")
        two = self.create([step("a", "researcher"), step("b", "frontend", ["a"])], title="Two")
        status, listed = self.api("GET", "/tasks")
        self.assertEqual(status, 200, listed)
        views = {t["ID"]: t for t in listed["tasks"]}
        self.assertEqual([t["ID"] for t in listed["tasks"]][0], two["task_id"])  # newest first
        self.assertEqual(views[one["task_id"]]["waiting"]["summary"], "A plan of 1 step is ready for you to approve.")
        self.assertEqual(views[two["task_id"]]["waiting"]["summary"], "A plan of 2 steps is ready for you to approve.")
        for v in views.values():
            self.assertEqual(v["agent_ids"], [])
            self.assertNotIn("progress", v)
        _, run = self.api("POST", f"/tasks/{two['task_id']}/run", {})
        status, listed = self.api("GET", "/tasks")
        view = {t["ID"]: t for t in listed["tasks"]}[two["task_id"]]
        self.assertNotIn("waiting", view)
        self.assertEqual(view["progress"], {"steps_done": 0, "steps_total": 2, "spent": 0, "ceiling": run["Ceiling"],
                                            "todos_done": 0, "todos_total": 0})

    def test_one_step_plan_is_the_managers(self):
        out = self.create([step("only", "writer")])
        role = self.srv.rows("SELECT s.role FROM steps s JOIN plans p ON p.id = s.plan_id WHERE p.task_id = ?",
                             (out["task_id"],))
        self.assertEqual(role, [("manager",)])

    def test_planning_key_is_revoked_on_every_failure(self):
        failures = {
            "no choices": {"no_choices": True},
            "not JSON": {"status": 502, "raw": "<html>bad gateway</html>"},
            "router error": {"status": 500, "error": "overloaded"},
        }
        for name, reply in failures.items():
            with self.subTest(name):
                self.router.control("POST", "/script", {"replies": [reply]})
                status, out = self.api("POST", "/tasks", {"title": name, "brief": "x"})
                self.assertEqual(status, 500, out)
                self.assertEqual(self.live_keys(), [])
        before = len(self.keys.control("GET", "/keys")["revoked"])
        self.assertEqual(before, len(failures))

    def test_no_organisation_is_refused(self):
        token = self.mint(org_id=None)
        for method, path in [("GET", "/tasks"), ("POST", "/tasks"), ("GET", "/computers"), ("GET", "/asks")]:
            with self.subTest(path=path, method=method):
                status, out = self.api(method, path, {"title": "x"} if method == "POST" else None, token)
                self.assertEqual(status, 403, out)
        self.assertEqual(self.srv.rows("SELECT count(*) FROM tasks"), [("0",)])


class Start(Case):
    def started(self, **body):
        out = self.create([step("a", "researcher"), step("b", "frontend", ["a"])])
        status, run = self.api("POST", f"/tasks/{out['task_id']}/run", body)
        self.assertEqual(status, 200, run)
        return out, run

    def test_start_applies_limits_and_queues_once(self):
        out, run = self.started(unlimited=True, ceiling=5000, step_cap=7,
                                agents=[{"role": "Frontend", "computer_class": " desktop-heavy "}])
        self.assertEqual((run["Status"], run["Ceiling"], run["Placement"]), ("pending", 0, "local"))
        steps = self.srv.rows("SELECT role, token_budget, step_cap, computer_class FROM steps WHERE plan_id = ? "
                              "ORDER BY role", (run["PlanID"],))
        self.assertEqual(steps, [("frontend", "1000000000", "7", "desktop-heavy"), ("researcher", "1000000000", "7", "base")])
        items = self.srv.rows("SELECT payload_json FROM work_items WHERE kind = 'run'")
        self.assertEqual([json.loads(p)["run_id"] for (p,) in items], [run["ID"]])
        status, again = self.api("POST", f"/tasks/{out['task_id']}/run", {})
        self.assertEqual(status, 409, again)
        self.assertEqual(again["run_id"], run["ID"])
        self.assertIn("already approved and its run is under way", again["error"].lower())
        self.assertEqual(len(self.srv.rows("SELECT id FROM work_items")), 1)

    def test_start_staffs_the_roles_and_registers_them(self):
        out, run = self.started()
        linked = self.srv.rows("SELECT ta.role, a.id, a.name FROM task_agents ta JOIN agents a ON a.id = ta.agent_id "
                               "WHERE ta.task_id = ? ORDER BY ta.role", (out["task_id"],))
        self.assertEqual([r[0] for r in linked], ["frontend", "researcher"])
        agents = self.chat.control("GET", "/state")["agents"]
        for _, agent_id, name in linked:
            self.assertEqual((agents[agent_id]["name"], agents[agent_id]["username"]),
                             (name, "agent-" + agent_id[:8]))
        # A task that has its channel already keeps it.
        self.assertEqual(len(self.chat.control("GET", "/state")["channels"]), 1)

    def test_complete_with_cleanup_retires_the_task_agents(self):
        out, run = self.started(cleanup_on_done=True)
        tid = out["task_id"]
        self.quiet_run(tid, run["ID"])
        linked = [a for (a,) in self.srv.rows("SELECT agent_id FROM task_agents WHERE task_id = ?", (tid,))]
        self.assertEqual(len(linked), 2)
        self.srv.execute("UPDATE runs SET status = 'completed' WHERE id = ?", (run["ID"],))
        self.srv.execute("UPDATE tasks SET status = 'review' WHERE id = ?", (tid,))
        status, body = self.api("POST", f"/tasks/{tid}/complete")
        self.assertEqual((status, body["status"]), (200, "done"), body)
        marks = ",".join("?" * len(linked))
        self.assertEqual(self.srv.rows(f"SELECT id FROM agents WHERE id IN ({marks})", linked), [])
        cards = self.srv.rows(f"SELECT agent_id FROM collectibles WHERE memorial AND agent_id IN ({marks})", linked)
        self.assertEqual(sorted(c for (c,) in cards), sorted(linked))

    def test_concurrent_starts_make_one_run(self):
        out = self.create([step("a", "writer"), step("b", "writer")])
        results = []

        def start():
            results.append(self.api("POST", f"/tasks/{out['task_id']}/run", {}))

        threads = [threading.Thread(target=start) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(s for s, _ in results), [200, 409, 409, 409], results)
        self.assertEqual(self.srv.rows("SELECT count(*) FROM runs"), [("1",)])
        self.assertEqual(self.srv.rows("SELECT count(*) FROM work_items"), [("1",)])

    def test_cloud_placement_without_worker(self):
        out = self.create([step("a", "writer"), step("b", "writer")])
        status, body = self.api("POST", f"/tasks/{out['task_id']}/run", {"placement": "cloud"})
        self.assertEqual(status, 409, body)
        self.assertEqual(self.srv.rows("SELECT count(*) FROM runs"), [("0",)])
        status, run = self.api("POST", f"/tasks/{out['task_id']}/run", {"placement": "Cloud"})
        self.assertEqual((status, run["Placement"]), (200, "local"))

    def test_directives_before_and_after_the_run(self):
        out = self.create([step("a", "writer"), step("b", "writer")])
        tid = out["task_id"]
        status, d = self.api("POST", f"/tasks/{tid}/directives", {"body": "use British spelling"})
        self.assertEqual((status, d["applies"], d["directive"]["RunID"]), (201, "when this task is started", ""))
        status, stop = self.api("POST", f"/tasks/{tid}/directives", {"stop": True})
        self.assertEqual((status, stop["applies"], stop["directive"]["Body"]), (201, "now", "Stop this task."))
        status, blank = self.api("POST", f"/tasks/{tid}/directives", {"body": "   "})
        self.assertEqual(status, 400, blank)
        _, run = self.api("POST", f"/tasks/{tid}/run", {})
        status, listed = self.api("GET", f"/tasks/{tid}/directives")
        self.assertEqual([x["RunID"] for x in listed["directives"]], [run["ID"], run["ID"]])
        status, later = self.api("POST", f"/tasks/{tid}/directives", {"body": "and a summary"})
        self.assertEqual(later["applies"], "at the next step")

    def test_stop_removes_only_its_own_work_items(self):
        out, run = self.started()
        # Another run's item whose id contains this run's id.
        other = "x" + run["ID"] + "y"
        self.srv.execute("INSERT INTO work_items (id, kind, payload_json, attempts, created_at, updated_at) "
                         "VALUES (?, 'run', ?, 0, '2026-01-01 00:00:00.000000+00:00', "
                         "'2026-01-01 00:00:00.000000+00:00')", ("wi-other", json.dumps({"run_id": other})))
        status, body = self.api("POST", f"/tasks/{out['task_id']}/stop")
        self.assertEqual((status, body["status"], body["run_id"]), (200, "cancelled", run["ID"]))
        self.assertEqual(self.srv.rows("SELECT id FROM work_items"), [("wi-other",)])
        status, again = self.api("POST", f"/tasks/{out['task_id']}/stop")
        self.assertEqual((status, again["status"]), (409, "cancelled"))

    def test_task_and_run_control_statuses(self):
        out, run = self.started()
        tid, rid = out["task_id"], run["ID"]
        status, _ = self.api("POST", f"/tasks/{tid}/resume")
        self.assertEqual(status, 409)
        status, body = self.api("POST", f"/tasks/{tid}/pause")
        self.assertEqual((status, body["status"]), (200, "paused"))
        status, body = self.api("POST", f"/tasks/{tid}/resume")
        self.assertEqual((status, body["status"]), (200, "resumed"))
        self.srv.execute("UPDATE runs SET status = 'completed' WHERE id = ?", (rid,))
        for path in ("/pause", "/resume"):
            with self.subTest(path):
                status, body = self.api("POST", f"/runs/{rid}{path}")
                self.assertEqual((status, body.get("status")), (409, "completed"), body)
        self.assertEqual(self.srv.rows("SELECT status FROM runs WHERE id = ?", (rid,)), [("completed",)])
        self.srv.execute("UPDATE runs SET status = 'running' WHERE id = ?", (rid,))
        status, body = self.api("POST", "/runs/pause-all")
        self.assertEqual((status, body), (200, {"paused": [rid], "count": 1}))
        status, body = self.api("POST", f"/runs/{rid}/resume")
        self.assertEqual((status, body), (200, {"id": rid, "status": "running"}))
        status, body = self.api("POST", "/runs/resume-all")
        self.assertEqual((status, body), (200, {"resumed": [], "count": 0}))
        # Completion only from review.
        status, body = self.api("POST", f"/tasks/{tid}/complete")
        self.assertEqual(status, 409, body)
        self.srv.execute("UPDATE tasks SET status = 'review' WHERE id = ?", (tid,))
        status, body = self.api("POST", f"/tasks/{tid}/complete")
        self.assertEqual((status, body["status"], body["task_id"]), (200, "done", tid))


class Asks(Case):
    def seed_ask(self, run_id, kind="explicit", ask_id=None):
        ask_id = ask_id or "ask-" + secrets.token_hex(4)
        sr = "sr-" + secrets.token_hex(4)
        ts = "2026-01-01 00:00:00.000000+00:00"
        self.srv.execute("INSERT INTO step_runs (id, run_id, step_id, computer_id, status, tokens_in, tokens_out, "
                         "error, created_at, updated_at) VALUES (?, ?, 's', '', 'running', 0, 0, '', ?, ?)",
                         (sr, run_id, ts, ts))
        self.srv.execute("INSERT INTO asks (id, step_run_id, question, kind, status, created_at, updated_at) "
                         "VALUES (?, ?, 'May I', ?, 'open', ?, ?)", (ask_id, sr, kind, ts, ts))
        return ask_id

    def test_answers(self):
        out = self.create([step("a", "writer"), step("b", "writer")])
        _, run = self.api("POST", f"/tasks/{out['task_id']}/run", {})
        explicit = self.seed_ask(run["ID"])
        policy = self.seed_ask(run["ID"], "policy")
        status, listed = self.api("GET", "/asks")
        self.assertEqual(sorted(a["ID"] for a in listed["asks"]), sorted([explicit, policy]))
        self.assertEqual(listed["asks"][0]["task_id"], out["task_id"])
        status, _ = self.api("POST", f"/asks/{policy}/answer", {"answer": "Allow"})
        self.assertEqual(status, 400)
        status, body = self.api("POST", f"/asks/{explicit}/answer", {"answer": "  yes, go  "})
        self.assertEqual((status, body), (200, {"ask_id": explicit, "answer": "  yes, go  "}))
        status, body = self.api("POST", f"/asks/{explicit}/answer", {"answer": "again"})
        self.assertEqual((status, body.get("status")), (409, "answered"))
        status, _ = self.api("POST", f"/asks/{policy}/answer", {"answer": "allow"}, self.mint(org_id="org-b"))
        self.assertEqual(status, 404)
        status, listed = self.api("GET", "/asks?status=answered")
        self.assertEqual([a["ID"] for a in listed["asks"]], [explicit])
        # An empty status lists every status; none given, the open ones.
        for query, want in [("?status=", [explicit, policy]), ("", [policy]), ("?status=expired", [])]:
            with self.subTest(query=query):
                status, listed = self.api("GET", "/asks" + query)
                self.assertEqual(status, 200, listed)
                self.assertEqual(sorted(a["ID"] for a in listed["asks"]), sorted(want))

    def test_passport_ask_needs_owner_or_admin(self):
        out = self.create([step("a", "writer"), step("b", "writer")])
        _, run = self.api("POST", f"/tasks/{out['task_id']}/run", {})
        ask = self.seed_ask(run["ID"], "policy")
        ts = "2026-01-01 00:00:00.000000+00:00"
        self.srv.execute("INSERT INTO passports (id, org_id, owner_id, agent_id, agent_name, task_id, run_id, "
                         "step_run_id, task_title, step, parent_id, ask_id, kind, wants_json, scopes_json, "
                         "allowed_json, flag, cap_steps, cap_tokens, cap_spend, used_steps, used_spend, minutes, "
                         "status, outcome, sig, created_at, updated_at) VALUES ('pp-1', 'org-a', 'user-owner', '', "
                         "'', '', '', '', '', '', '', ?, 'request', '', '', '', '', 0, 0, 0, 0, 0, 10, 'ask', '', '', "
                         "?, ?)", (ask, ts, ts))
        member = self.mint(sub="user-b", org_role="member")
        status, body = self.api("POST", f"/asks/{ask}/answer", {"answer": "allow"}, member)
        self.assertEqual(status, 403, body)
        admin = self.mint(sub="user-c", org_role="admin")
        status, body = self.api("POST", f"/asks/{ask}/answer", {"answer": "deny"}, admin)
        self.assertEqual(status, 200, body)


class PostgresTaskList(Case):
    """The list's statements, counted in the database's statement log."""

    pg = True
    statement_log = True

    def statements_of_list(self, log):
        # The activity store writes the events of the calls before this one in
        # a batch of its own a few milliseconds later: let that land before the
        # window opens, so the window holds the list's statements only.
        time.sleep(0.5)
        with open(log, "rb") as f:
            f.seek(0, os.SEEK_END)
            start = f.tell()
        status, out = self.api("GET", "/tasks")
        self.assertEqual(status, 200, out)
        time.sleep(0.3)  # the log is written by the backend after it answers
        with open(log, "rb") as f:
            f.seek(start)
            lines = f.read().decode("utf-8", "replace").splitlines()
        return len([x for x in lines if " LOG:  execute " in x or " LOG:  statement: " in x]), len(out["tasks"])

    def test_statements_do_not_grow_with_tasks(self):
        log = pg_statement_log()
        if not log:
            self.skipTest("the test cluster's statement log is not readable here")
        counts = {}
        for round_ in (1, 2):
            for i in range(2):
                self.create([step("a", "writer"), step("b", "writer")], title=f"proposed {round_}.{i}")
            out = self.create([step("a", "writer"), step("b", "writer")], title=f"started {round_}")
            status, _ = self.api("POST", f"/tasks/{out['task_id']}/run", {})
            self.assertEqual(status, 200)
            counts[round_] = self.statements_of_list(log)
        # Twice the tasks (4 proposed plans instead of 2): the step counts of
        # proposed plans come from one grouped query, so no statement is added.
        self.assertEqual((counts[1][1], counts[2][1]), (3, 6))
        self.assertEqual(counts[2][0], counts[1][0], counts)


class PostgresStart(Start):
    pg = True


class PostgresAsks(Asks):
    pg = True


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    unittest.main()
