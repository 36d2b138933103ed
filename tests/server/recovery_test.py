#!/usr/bin/env python3
"""End-to-end test of murvo-server's recovery after a kill -9.

The real binary runs a queued run, is killed with SIGKILL while it holds the
run, and is started again on the same data folder. What a crash in the
middle of a step leaves behind (the run and its attempt "running", an open
ask, an active computer with its container, the drive locked, the lease in
the server's own name) must be repaired before the listener opens, the
leftover container removed, and the run taken up again.
Usage: recovery_test.py BINARY [unittest args].
"""
import datetime
import os
import sqlite3
import subprocess
import sys
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402
from e2e import container_id, need_podman, wait_until  # noqa: E402

BIN = None


def stamp(delta_s=0.0):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=delta_s)
    return t.strftime("%Y-%m-%d %H:%M:%S.%f+00:00")


class Recovery(unittest.TestCase):
    def setUp(self):
        need_podman(self)

    def insert(self, db, table, **cols):
        cols.setdefault("created_at", stamp())
        cols.setdefault("updated_at", stamp())
        names = ", ".join(cols)
        marks = ", ".join("?" for _ in cols)
        db.execute(f"INSERT INTO {table} ({names}) VALUES ({marks})", list(cols.values()))

    def test_kill_9_then_restart_repairs_and_takes_the_run_up_again(self):
        a = e2e.Server(BIN, "local", {"MURVO_COMPUTER_NETWORK": "none"})
        self.addCleanup(a.stop)
        with open(os.path.join(a.data_dir, "dispatcher-id")) as f:
            owner = "dispatcher-" + f.read().strip()
        db = sqlite3.connect(os.path.join(a.data_dir, "murvo.db"), timeout=30, isolation_level=None)
        self.addCleanup(db.close)
        ids = {k: str(uuid.uuid4()) for k in ("task", "plan", "step", "run", "item", "drive", "attempt", "ask",
                                              "computer")}
        self.insert(db, "drives", id=ids["drive"], org_id="o1", name="Notes", slug="notes", scratch=0)
        self.insert(db, "tasks", id=ids["task"], org_id="o1", project_id="", title="Survive a crash",
                    brief="Keep going", status="queued", created_by="u1", scratch=0, drive_id=ids["drive"])
        self.insert(db, "plans", id=ids["plan"], task_id=ids["task"], version=1, status="approved")
        self.insert(db, "steps", id=ids["step"], plan_id=ids["plan"], role="writer", instruction="Write it",
                    computer_class="base", token_budget=200000, step_cap=10, depends_on="[]")
        self.insert(db, "runs", id=ids["run"], task_id=ids["task"], plan_id=ids["plan"], status="pending",
                    ceiling=0, spent=0)
        self.insert(db, "work_items", id=ids["item"], kind="run", payload_json='{"run_id": "%s"}' % ids["run"],
                    attempts=0)

        # The server leases the run; it is killed while it holds it.
        wait_until("the run leased", lambda: db.execute("SELECT attempts FROM work_items WHERE id = ?",
                                                       [ids["item"]]).fetchone()[0] >= 1, 30, a.log)
        a.kill()

        # What the crash left in the middle of the step.
        name = f"murvo-drv-{ids['drive']}-base"
        self.addCleanup(subprocess.run, ["podman", "rm", "-f", name], capture_output=True)
        subprocess.run(["podman", "run", "-d", "--replace", "--name", name, "--network", "none", "--pull", "never",
                        "--entrypoint", "sleep", "murvo-base:latest", "infinity"], check=True, capture_output=True)
        db.execute("UPDATE runs SET status = 'running' WHERE id = ?", [ids["run"]])
        db.execute("UPDATE tasks SET status = 'in_progress' WHERE id = ?", [ids["task"]])
        self.insert(db, "computers", id=ids["computer"], org_id="o1", **{"class": "base"}, provider="podman",
                    external_id=name, container=name, status="active", host_id="", host_addr="",
                    view_endpoint="", drive_id=ids["drive"], started_at=stamp(-5), used_sec=0)
        self.insert(db, "step_runs", id=ids["attempt"], run_id=ids["run"], step_id=ids["step"],
                    computer_id=ids["computer"], status="running", tokens_in=0, tokens_out=0, error="",
                    started_at=stamp(-5))
        self.insert(db, "asks", id=ids["ask"], step_run_id=ids["attempt"], question="May I?", kind="explicit",
                    status="open")
        db.execute("UPDATE drives SET locked_by_run_id = ? WHERE id = ?", [ids["run"], ids["drive"]])
        db.execute("UPDATE work_items SET lease_owner = ?, lease_until = ? WHERE id = ?",
                   [owner, stamp(60), ids["item"]])
        attempts = db.execute("SELECT attempts FROM work_items WHERE id = ?", [ids["item"]]).fetchone()[0]

        # Restart: the repairs are done before the listener opens.
        a.start_again()
        attempt = db.execute("SELECT status, error, ended_at FROM step_runs WHERE id = ?", [ids["attempt"]]).fetchone()
        self.assertEqual(attempt[0], "failed")
        self.assertEqual(attempt[1], "interrupted: the server stopped while this step was running")
        self.assertIsNotNone(attempt[2])
        self.assertEqual(db.execute("SELECT status FROM asks WHERE id = ?", [ids["ask"]]).fetchone()[0], "expired")
        self.assertIn(db.execute("SELECT status FROM computers WHERE id = ?", [ids["computer"]]).fetchone()[0],
                      ("stopped", "terminated"))
        self.assertEqual(container_id(name), "", "the orphaned container is still there")
        log = a.log().split("---- started again ----")[-1]
        self.assertIn("recovered interrupted runs", log)
        self.assertIn("closed interrupted step attempts", log)
        self.assertIn("expired abandoned asks", log)
        self.assertIn("released stale drive locks", log)
        self.assertIn("removed orphaned computers", log)

        # The run is taken up again at once: its lease was this server's own.
        def taken_up():
            row = db.execute("SELECT attempts, lease_owner FROM work_items WHERE id = ?", [ids["item"]]).fetchone()
            status = db.execute("SELECT status FROM runs WHERE id = ?", [ids["run"]]).fetchone()[0]
            return status == "completed" or (row is not None and row[0] > attempts) or (row is None)
        wait_until("the run taken up again", taken_up, 30, a.log)
        # Every attempt of the restarted server is a new one: the interrupted one stays closed.
        self.assertEqual(db.execute("SELECT status FROM step_runs WHERE id = ?", [ids["attempt"]]).fetchone()[0],
                         "failed")


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main()
