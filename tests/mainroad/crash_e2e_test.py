#!/usr/bin/env python3
"""A crash in the middle of a step on the main road, on the real binaries.

murvo-server runs a one-step task on a real podman computer with the real
murvo-runner; the model-router stand-in holds the agent's second turn, so the
step is reliably half done when the server is killed with SIGKILL. The server
is started again on the same data: recovery repairs the records, the orphaned
container goes, the run is taken up again and ends in "review" with the file
in the task's drive and no model key left live.

Usage: crash_e2e_test.py BINARY [unittest args].
"""
import base64
import os
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tasks"))
import tasks_e2e_test as base  # noqa: E402
from e2e import container_id, need_podman, task_status, wait_until  # noqa: E402

# How long the stand-in holds the agent's second turn: the window in which the
# server is killed. The restarted attempt waits as long once more.
HOLD_MS = 4000
INSTRUCTION = "Write crash.md saying survived."


def one_step_plan():
    return base.plan_reply([{"id": "a", "role": "writer", "instruction": INSTRUCTION, "computer_class": "base",
                             "token_budget": 250000, "step_cap": 20, "depends_on": []}])


def held_writer_turns():
    """Writes the file, then reads it back on a turn the stand-in holds, then sums up."""
    return [
        {"calls": [{"name": "write", "arguments": {"path": "crash.md", "content": "survived\n"}}]},
        {"delay_ms": HOLD_MS, "calls": [{"name": "read", "arguments": {"path": "crash.md"}}]},
        {"content": "Wrote crash.md."},
    ]


# How the task view words an attempt that the server's own stop ended.
CLOSED = "Murvo was closed while this step was running, which interrupted it. "
INTERRUPTED = "interrupted: the server stopped while this step was running"


class HeldStep(base.Case):
    """A one-step task whose agent is held on its second turn, on a real computer."""

    def interrupted_summary(self, task_id, attempt_id):
        """The run's status and the readable sentence of the interrupted
        attempt, as one answer of the task view gives them."""
        status, view = self.api("GET", f"/tasks/{task_id}")
        self.assertEqual(status, 200, view)
        found = [(r["Status"], a) for r in view["runs"] for a in r["step_runs"] if a["ID"] == attempt_id]
        self.assertEqual(len(found), 1, view)
        run_status, attempt = found[0]
        self.assertEqual((attempt["Status"], attempt["Error"]), ("failed", INTERRUPTED))
        return run_status, attempt["error_summary"]

    def setUp(self):
        need_podman(self)
        super().setUp()

    def turns(self):
        return [t["turn"] for t in self.router.control("GET", "/turns")]

    def start_held(self, title, hold_ms=HOLD_MS):
        """Runs the task until the file is written and the second turn is held; answers (task id, run id)."""
        script = held_writer_turns()
        script[1]["delay_ms"] = hold_ms
        self.router.control("POST", "/script", {
            "replies": [one_step_plan()],
            "agents": [{"match": "Write crash.md", "turns": script}],
            "fallback": {"content": "The note is written."},
        })
        status, out = self.api("POST", "/tasks", {"title": title, "brief": "Write one note."})
        self.assertEqual(status, 200, out)
        status, run = self.api("POST", f"/tasks/{out['task_id']}/run", {})
        self.assertEqual(status, 200, run)
        wait_until("the agent's second turn", lambda: 1 in self.turns(), 180, self.srv.log)
        return out["task_id"], run["ID"]


class KillMidStep(HeldStep):
    def test_kill_9_mid_step_then_the_restarted_server_completes_the_run(self):
        # Mid-step: the file is written and the agent's second turn is being held.
        task_id, run_id = self.start_held("Survive a crash")
        turns = self.turns
        attempt = self.srv.rows("SELECT sr.id, sr.status, sr.key_id, c.container FROM step_runs sr JOIN computers c "
                                "ON c.id = sr.computer_id WHERE sr.run_id = ?", (run_id,))
        self.assertEqual(len(attempt), 1, attempt)
        attempt_id, attempt_status, key_id, container = attempt[0]
        self.assertEqual(attempt_status, "running")
        self.assertNotEqual(key_id, "")
        old_container = container_id(container)
        self.assertNotEqual(old_container, "", f"{container} is not running")

        self.srv.kill()
        self.assertIn(key_id, [k["id"] for k in self.live_keys()], "the crashed step's key should still be live")
        self.assertEqual(container_id(container), old_container, "the container went with the server")

        # Restart on the same data: the repairs are done before it listens.
        self.srv.start_again()
        self.assertEqual(self.srv.rows("SELECT status, error FROM step_runs WHERE id = ?", (attempt_id,)),
                         [("failed", "interrupted: the server stopped while this step was running")])
        log = self.srv.log().split("---- started again ----")[-1]
        for line in ("recovered interrupted runs", "closed interrupted step attempts",
                     "marked orphaned Computers stopped", "removed orphaned computers", "released stale drive locks"):
            self.assertIn(line, log)
        self.assertNotEqual(container_id(container), old_container, "the orphaned container is still there")

        # Its own lease ended with the restart, so the run is taken up at once and completes.
        final = wait_until("the task finished", lambda: task_status(self.srv, task_id), 240, self.srv.log)
        attempts = self.srv.rows("SELECT id, status, error FROM step_runs WHERE run_id = ? ORDER BY started_at",
                                 (run_id,))
        self.assertEqual(final, "review", (attempts, self.srv.log()[-6000:]))
        self.assertEqual(self.srv.rows("SELECT status FROM runs WHERE id = ?", (run_id,)), [("completed",)])
        self.assertEqual([a[1] for a in attempts], ["failed", "completed"], attempts)
        self.assertEqual(attempts[0][0], attempt_id)
        # The second attempt began the step again from its first turn.
        self.assertEqual(turns(), [0, 1, 0, 1, 2])
        notes = [os.path.join(r, f) for r, _, fs in os.walk(self.srv.data_dir) for f in fs if f == "crash.md"]
        self.assertEqual(len(notes), 1, notes)
        with open(notes[0]) as f:
            self.assertEqual(f.read(), "survived\n")
        # The crashed attempt's key was revoked by the recovery, the second one's at its end.
        self.assertEqual(self.live_keys(), [])
        wait_until("the run's computer removed at its end", lambda: container_id(container) == "", 30, self.srv.log)


class StopMidStep(HeldStep):
    def test_a_stop_mid_step_reads_as_interrupted_and_the_next_start_completes_the_run(self):
        # As when the person closes the app mid-step: SIGTERM, the server's own
        # graceful stop, while the agent's second turn is being held.
        task_id, run_id = self.start_held("Closed mid-step")
        ((attempt_id, status),) = self.srv.rows("SELECT id, status FROM step_runs WHERE run_id = ?", (run_id,))
        self.assertEqual(status, "running")
        self.srv.proc.terminate()
        self.srv.proc.wait(timeout=60)
        log = self.srv.log()
        self.assertIn("server exited gracefully", log)
        self.assertIn("step interrupted by the server's stop", log)
        self.assertIn("run interrupted by the server's stop; it goes on at the next start", log)
        self.assertNotIn("run failed", log)
        # The stop itself wrote the attempt's end, in recovery's words, and
        # announced no failure; the run is handed back with its try uncounted.
        self.assertEqual(self.srv.rows("SELECT status, error FROM step_runs WHERE id = ?", (attempt_id,)),
                         [("failed", "interrupted: the server stopped while this step was running")])
        self.assertEqual(self.srv.rows("SELECT count(*) FROM activity_events WHERE type = 'step.failed'"), [("0",)])
        self.assertEqual(self.srv.rows("SELECT attempts, lease_owner FROM work_items"), [("0", "")])
        self.assertEqual(task_status(self.srv, task_id, among=("in_progress",)), "in_progress")

        self.srv.start_again()
        again = self.srv.log().split("---- started again ----")[-1]
        self.assertNotIn("closed interrupted step attempts", again, "the stop had closed the attempt already")
        final = wait_until("the task finished", lambda: task_status(self.srv, task_id), 240, self.srv.log)
        attempts = self.srv.rows("SELECT id, status, error FROM step_runs WHERE run_id = ? ORDER BY started_at",
                                 (run_id,))
        self.assertEqual(final, "review", (attempts, self.srv.log()[-6000:]))
        self.assertEqual(self.srv.rows("SELECT status FROM runs WHERE id = ?", (run_id,)), [("completed",)])
        self.assertEqual([a[1] for a in attempts], ["failed", "completed"], attempts)
        self.assertEqual(attempts[0][0], attempt_id)
        self.assertEqual(self.live_keys(), [])
        # The task view tells the person the step was interrupted and went
        # on, never that it failed or waits for them.
        self.assertEqual(self.interrupted_summary(task_id, attempt_id),
                         ("completed", CLOSED + "Murvo took the run up again when it was next running."))

    def test_an_interrupted_step_whose_run_is_then_stopped_says_so(self):
        task_id, run_id = self.start_held("Closed, then stopped")
        ((attempt_id,),) = self.srv.rows("SELECT id FROM step_runs WHERE run_id = ?", (run_id,))
        self.srv.proc.terminate()
        self.srv.proc.wait(timeout=60)
        self.srv.start_again()
        # Taken up again by itself (the held turn keeps it from finishing
        # yet): the words say the step runs again.
        run_status, summary = self.interrupted_summary(task_id, attempt_id)
        self.assertIn(run_status, ("pending", "running"))
        self.assertEqual(summary, CLOSED + "The step runs again when Murvo is running.")
        # Stopped before it finished: it does not go on, and the words no
        # longer say it will.
        status, out = self.api("POST", f"/tasks/{task_id}/stop")
        self.assertEqual((status, out), (200, {"status": "cancelled", "run_id": run_id}), out)
        self.assertEqual(self.interrupted_summary(task_id, attempt_id),
                         ("cancelled", CLOSED + "The run has since been stopped."))


class ForcedDeletionMidStep(HeldStep):
    """A task deleted with force while its step runs on a real computer."""

    def test_the_run_goes_on_unseen_and_leaves_nothing_behind(self):
        task_id, run_id = self.start_held("Deleted mid-step", 3 * HOLD_MS)
        turns = self.turns
        ((container, computer_id),) = self.srv.rows(
            "SELECT c.container, c.id FROM step_runs sr JOIN computers c ON c.id = sr.computer_id "
            "WHERE sr.run_id = ?", (run_id,))
        ((drive_id, locked_by),) = self.srv.rows(
            "SELECT d.id, d.locked_by_run_id FROM drives d JOIN tasks t ON t.drive_id = d.id WHERE t.id = ?",
            (task_id,))
        self.assertEqual(locked_by, run_id)

        # Refused without force; with it, the rows go at once, and the run on
        # its computer is neither waited for nor stopped.
        status, body = self.api("DELETE", f"/tasks/{task_id}")
        self.assertEqual((status, body.get("active_runs")), (409, 1), body)
        status, body = self.api("DELETE", f"/tasks/{task_id}?force=true")
        self.assertEqual((status, body), (200, {"deleted": task_id, "runs": 1, "step_runs": 1}))
        self.assertNotIn(2, turns(), "the deletion waited for the step")
        self.assertNotEqual(container_id(container), "", "the deletion stopped the computer")
        for table, col in (("tasks", "id"), ("runs", "id"), ("step_runs", "run_id")):
            self.assertEqual(self.srv.rows(f"SELECT count(*) FROM {table} WHERE {col} = ?",
                                           (task_id if table == "tasks" else run_id,)), [("0",)], table)

        # The engine finishes the step it was running and then lets go of
        # what it held: the container, the computer's row, the drive lock and
        # the step's model key. Nothing of the run comes back.
        wait_until("the deleted run's container removed", lambda: container_id(container) == "", 240,
                   self.srv.log)
        wait_until("the computer recorded as stopped", lambda: self.srv.rows(
            "SELECT status FROM computers WHERE id = ?", (computer_id,)) == [("stopped",)], 60, self.srv.log)
        wait_until("the drive unlocked", lambda: self.srv.rows(
            "SELECT locked_by_run_id FROM drives WHERE id = ?", (drive_id,)) in ([("",)], [(None,)]), 60,
            self.srv.log)
        wait_until("no model key left live", lambda: self.live_keys() == [], 60, self.srv.log)
        for table, col in (("tasks", "id"), ("runs", "id"), ("step_runs", "run_id")):
            self.assertEqual(self.srv.rows(f"SELECT count(*) FROM {table} WHERE {col} = ?",
                                           (task_id if table == "tasks" else run_id,)), [("0",)], table)
        status, _ = self.api("GET", "/tasks")
        self.assertEqual(status, 200)


class TakeOverOnPostgres(unittest.TestCase):
    """Two workers on one PostgreSQL database; the one running the step is killed.

    Runs reach a worker through the cloud link, which this server does not
    have; the run is seeded as the link would leave it (task, plan, step,
    cloud-placed run and its work item). The cloud token of the task's owner
    reaches the workers through their own sign-in route.
    """

    def setUp(self):
        need_podman(self)
        self.auth = base.Session("MURVO_TEST_AUTH_URL")
        self.router = base.Session("MURVO_TEST_ROUTER_URL")
        self.keys = base.Session("MURVO_TEST_KEYSERVICE_URL", {"internal_token": base.KEY_TOKEN})
        self.pg = base.e2e.pg_schema_url(self, "crash_it_")
        secret = base64.b64encode(os.urandom(32)).decode()
        env = {"QUIBRA_AUTH_API_URL": self.auth.base, "QUIBRA_AUTH_INTERNAL_TOKEN": "standin-internal-token",
               "MURVO_WORKER_COMPUTE": "podman", "SMART_ROUTER_URL": self.router.base,
               "QUENDEL_BASE_URL": self.keys.base, "QUENDEL_INTERNAL_TOKEN": base.KEY_TOKEN,
               # One deployment: both workers open the cloud tokens either one sealed.
               "MURVO_SECRET_KEY": secret}
        self.workers = []
        for _ in range(2):
            w = base.Server("worker", env, self.pg)
            self.addCleanup(w.stop)
            self.workers.append(w)
        self.pat = self.auth.control("POST", "/pats", {"user_id": "u-crash", "org_id": "org-crash",
                                                      "email": "crash@example.test"})["token"]

    def owner(self, w):
        with open(os.path.join(w.data_dir, "dispatcher-id")) as f:
            return "dispatcher-" + f.read().strip()

    def seed(self):
        """A one-step task with a cloud-placed run, queued."""
        ids = {k: str(uuid.uuid4()) for k in ("task", "plan", "step", "run", "item", "drive")}
        w = self.workers[0]
        w.execute("INSERT INTO drives (id, org_id, name, slug, scratch, created_at, updated_at) VALUES "
                  "(?, 'org-crash', 'Crash notes', 'crash-notes', FALSE, NOW(), NOW())", (ids["drive"],))
        w.execute("INSERT INTO tasks (id, org_id, project_id, title, brief, status, created_by, scratch, drive_id, "
                  "created_at, updated_at) VALUES (?, 'org-crash', '', 'Survive a crash', 'Write one note.', "
                  "'queued', 'u-crash', FALSE, ?, NOW(), NOW())", (ids["task"], ids["drive"]))
        w.execute("INSERT INTO plans (id, task_id, version, status, created_at, updated_at) VALUES "
                  "(?, ?, 1, 'approved', NOW(), NOW())", (ids["plan"], ids["task"]))
        w.execute("INSERT INTO steps (id, plan_id, role, instruction, computer_class, token_budget, step_cap, "
                  "depends_on, created_at, updated_at) VALUES (?, ?, 'writer', ?, 'base', 250000, 20, '[]', NOW(), "
                  "NOW())", (ids["step"], ids["plan"], INSTRUCTION))
        w.execute("INSERT INTO runs (id, task_id, plan_id, status, placement, ceiling, spent, created_at, "
                  "updated_at) VALUES (?, ?, ?, 'pending', 'cloud', 0, 0, NOW(), NOW())",
                  (ids["run"], ids["task"], ids["plan"]))
        w.execute("INSERT INTO work_items (id, kind, payload_json, attempts, created_at, updated_at) VALUES "
                  "(?, 'run', ?, 0, NOW(), NOW())", (ids["item"], '{"run_id": "%s"}' % ids["run"]))
        return ids

    def test_the_other_worker_takes_the_run_up_once_the_lease_lapses(self):
        self.router.control("POST", "/script", {
            "agents": [{"match": "Write crash.md", "turns": held_writer_turns()}],
            "fallback": {"content": "The note is written."},
        })
        # Each worker remembers the owner's cloud token from a signed-in call.
        for w in self.workers:
            status, body = w.request("GET", "/api/v1/computers", self.pat)
            self.assertEqual(status, 200, body)
        ids = self.seed()
        db = self.workers[0]

        turns = lambda: [t["turn"] for t in self.router.control("GET", "/turns")]
        wait_until("the agent's second turn", lambda: 1 in turns(), 180, lambda: "\n".join(w.log() for w in
                                                                                          self.workers))
        lease = db.rows("SELECT lease_owner FROM work_items WHERE id = ?", (ids["item"],))[0][0]
        owners = [self.owner(w) for w in self.workers]
        self.assertIn(lease, owners)
        dead, survivor = (self.workers[0], self.workers[1]) if lease == owners[0] else (self.workers[1],
                                                                                       self.workers[0])
        attempt_id, key_id, container = db.rows(
            "SELECT sr.id, sr.key_id, c.container FROM step_runs sr JOIN computers c ON c.id = sr.computer_id "
            "WHERE sr.run_id = ? AND sr.status = 'running'", (ids["run"],))[0]
        old_container = container_id(container)
        self.assertNotEqual(old_container, "")

        dead.kill()
        killed = time.time()
        lapses = db.rows("SELECT EXTRACT(EPOCH FROM lease_until) FROM work_items WHERE id = ?", (ids["item"],))[0][0]

        # The survivor leaves the run while the dead worker's lease stands, then takes it up.
        wait_until("the survivor's lease", lambda: db.rows("SELECT lease_owner FROM work_items WHERE id = ?",
                                                           (ids["item"],)) == [(self.owner(survivor),)],
                   120, survivor.log)
        taken = time.time()
        self.assertGreaterEqual(taken, float(lapses) - 1, "the run was taken while the lease stood")
        final = wait_until("the task finished", lambda: task_status(db, ids["task"]), 240, survivor.log)
        attempts = db.rows("SELECT id, status, error FROM step_runs WHERE run_id = ? ORDER BY started_at",
                           (ids["run"],))
        self.assertEqual(final, "review", (attempts, survivor.log()[-6000:]))
        self.assertEqual(db.rows("SELECT status FROM runs WHERE id = ?", (ids["run"],)), [("completed",)])
        self.assertEqual([(a[0], a[1], a[2]) for a in attempts][0],
                         (attempt_id, "failed", "superseded: this run was started again"))
        self.assertEqual([a[1] for a in attempts], ["failed", "completed"], attempts)
        self.assertEqual(turns(), [0, 1, 0, 1, 2])
        log = survivor.log()
        self.assertIn("took over the run's computers from an earlier lease", log)
        self.assertNotEqual(container_id(container), old_container)
        notes = [os.path.join(r, f) for r, _, fs in os.walk(survivor.data_dir) for f in fs if f == "crash.md"]
        self.assertEqual(len(notes), 1, notes)
        with open(notes[0]) as f:
            self.assertEqual(f.read(), "survived\n")
        # The dead worker's step key went with its superseded attempt.
        self.assertEqual(self.keys.control("GET", "/keys")["live"], [])
        self.assertIn(key_id, [k["id"] for k in self.keys.control("GET", "/keys")["revoked"]])
        print(f"take-over {taken - killed:.1f} s after the kill", file=sys.stderr)


if __name__ == "__main__":
    base.BIN = sys.argv.pop(1)
    unittest.main()
