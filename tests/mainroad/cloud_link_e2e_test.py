#!/usr/bin/env python3
"""The cloud link under strain, on the real binaries: commands while the
worker is away or refuses the token, restarts of either server, drives coming
back with edits on both sides, a long replay, and a hand-off answered late.

Usage: cloud_link_e2e_test.py BINARY [unittest args].
"""
import glob
import json
import os
import secrets
import socket
import subprocess
import sys
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cloud_fixture as link  # noqa: E402
from cloud_fixture import base  # noqa: E402
from e2e import FINISHED, need_podman, task_status, wait_until  # noqa: E402

OWNER_LABEL = "murvo.owner"


def owner_of(server):
    with open(os.path.join(server.data_dir, "dispatcher-id")) as f:
        return "dispatcher-" + f.read().strip()


def containers_of(owner):
    out = subprocess.run(["podman", "ps", "-a", "--filter", f"label={OWNER_LABEL}={owner}", "--format",
                          "{{.Names}}"], capture_output=True, text=True, check=True)
    return sorted(n for n in out.stdout.split() if n.startswith("murvo-drv-"))


def container_exists(name):
    return subprocess.run(["podman", "container", "exists", name]).returncode == 0


def one_step(instruction, turns, title):
    return ([{"id": "a", "role": "writer", "instruction": instruction, "computer_class": "base",
              "token_budget": 250000, "step_cap": 20, "depends_on": []}],
            [{"match": instruction[:24], "turns": turns}])


def why(test, run_id):
    """What the worker says about a run, for failure messages."""
    return (f"worker step runs: {test.worker.rows('SELECT status, error FROM step_runs WHERE run_id = ?', (run_id,))}"
            f"\n--- worker log\n{test.worker.log()[-5000:]}\n--- local log\n{test.local.log()[-3000:]}")


class Steering(link.Link):
    def queued(self, run_id=None):
        q = f"?run_id={run_id}" if run_id else ""
        return self.api("GET", "/cloud/status" + q)[1]["sync"]["queued_commands"]

    def test_commands_wait_for_the_worker_and_each_server_keeps_its_containers(self):
        need_podman(self)
        instruction = "Write steady-note.md after a long think."
        steps, agents = one_step(instruction, [
            {"delay_ms": 90000, "calls": [{"name": "write", "arguments": {"path": "steady-note.md",
                                                                         "content": "steady\n"}}]},
            {"content": "Wrote steady-note.md."}], "Steady")
        task_id = self.new_task("Steady note", steps, agents)
        self.connect()
        status, run = self.api("POST", f"/tasks/{task_id}/run", {"placement": "cloud"})
        self.assertEqual(status, 200, run)
        run_id = run["ID"]
        logs = lambda: self.local.log()[-3000:] + "\n--- worker\n" + self.worker.log()[-4000:]  # noqa: E731
        wait_until("the run running here", lambda: self.local.rows(
            "SELECT 1 FROM runs WHERE id = ? AND status = 'running'", (run_id,)), 120, logs)
        worker_owner, local_owner = owner_of(self.worker), owner_of(self.local)
        self.assertNotEqual(worker_owner, local_owner)
        theirs = wait_until("the worker's computer", lambda: containers_of(worker_owner), 120, logs)

        # A local run of this task that the worker's log names: a hostile
        # entry rewrites neither it nor gives it step runs.
        cols = [r[0] for r in self.local.rows("SELECT name FROM pragma_table_info('runs')")]
        victim = "victim-" + run_id
        picks = {"id": "?", "status": "'completed'", "placement": "'local'"}
        self.local.execute(f"INSERT INTO runs ({', '.join(cols)}) SELECT "
                           f"{', '.join(picks.get(c, c) for c in cols)} FROM runs WHERE id = ?", (victim, run_id))
        hostile = {"org_id": self.org, "rows": {
            "runs": [{"ID": victim, "TaskID": task_id, "Status": "cancelled"}],
            "step_runs": [{"ID": "sr-" + victim, "RunID": victim, "StepID": "a", "Status": "failed"}]}}
        self.worker.execute("INSERT INTO run_events (run_id, type, payload, created_at) VALUES (?, 'test.hostile', ?, "
                            "NOW())", (run_id, json.dumps(hostile)))
        # A long log replays from the start in pages, every entry once.
        self.worker.execute(
            "INSERT INTO run_events (run_id, type, payload, created_at) SELECT ?, 'test.tick', "
            "json_build_object('org_id', ?::text, 'event', json_build_object('n', g))::text, NOW() "
            "FROM generate_series(1, 20000) g", (run_id, self.org))
        self.local.execute("DELETE FROM run_events WHERE run_id = ?", (run_id,))
        started = time.time()
        worker_count = lambda: int(self.worker.rows(  # noqa: E731
            "SELECT count(*) FROM run_events WHERE run_id = ?", (run_id,))[0][0])
        # The run goes on meanwhile and the worker's log with it, so the two
        # sides are compared at a moment when this side has caught up: every
        # entry once is the same count, first and last entry on both.
        span = "SELECT count(*), min(seq), max(seq) FROM run_events WHERE run_id = ?"
        spans = []

        def caught_up():
            spans[:] = [self.local.rows(span, (run_id,)), self.worker.rows(span, (run_id,))]
            return int(spans[0][0][0]) >= 20000 and spans[0] == spans[1]
        wait_until("20000 events replayed here, each once", caught_up, 240,
                   lambda: f"here {spans[0]}, on the worker {spans[1]}\n" + logs())
        print(f"\n{worker_count()} events replayed from 0 in {time.time() - started:.1f} s", file=sys.stderr)
        self.assertEqual(self.local.rows("SELECT status, placement FROM runs WHERE id = ?", (victim,)),
                         [("completed", "local")])
        self.assertEqual(self.local.rows("SELECT count(*) FROM step_runs WHERE run_id = ? OR id = ?",
                                         (victim, "sr-" + victim)), [("0",)])
        self.local.execute("DELETE FROM runs WHERE id = ?", (victim,))  # the task's newest run is the real one again

        # A second person whose token the auth service has since revoked:
        # the Part's 502, nothing queued, nothing changed on the worker.
        other_user = "other-" + self.org
        other = self.auth.control("POST", "/mint", {"org_id": self.org, "sub": other_user})["token"]
        revoked = "qb_pat_" + secrets.token_urlsafe(24)
        self.auth.control("POST", "/pats", {"user_id": other_user, "org_id": self.org, "scopes": ["murvo_cloud"],
                                            "token": revoked})
        self.auth.control("POST", "/fail", {"op": "mint_pat", "status": 201, "body": {
            "success": True, "data": {"id": "pat-revoked", "name": "murvo", "scopes": ["murvo_cloud"],
                                      "secret": revoked}}})
        status, out = self.local.request("POST", "/api/v1/cloud/connect", other)
        self.assertEqual((status, out), (200, {"connected": True}))
        self.assertEqual(self.auth.control("POST", "/revoke", {"token": revoked}), {"revoked": True})
        status, out = self.local.request("POST", f"/api/v1/tasks/{task_id}/pause", other)
        self.assertEqual((status, out.get("code"), out.get("run_id")), (502, "upstream_failed", run_id),
                         (out, why(self, run_id)))
        self.assertIn("cloud token", out["error"].lower(), out)
        self.assertEqual(self.queued(run_id), 0)
        self.assertEqual(self.worker.rows("SELECT status FROM runs WHERE id = ?", (run_id,)), [("running",)])

        # An organisation whose person has gone (no token left) holds an
        # older command: it waits on its own and holds no one else's.
        ghost_run = str(uuid.uuid4())
        created = self.local.rows("SELECT created_at FROM runs WHERE id = ?", (run_id,))[0][0]
        self.local.execute(
            "INSERT INTO cloud_commands (id, org_id, user_id, run_id, method, path, body, label, created_at, "
            "attempts, last_error) VALUES (?, ?, 'gone', ?, 'POST', ?, x'', 'pause', ?, 0, '')",
            (str(uuid.uuid4()), "ghost-" + self.org, ghost_run, f"/api/v1/runs/{ghost_run}/pause", created))

        # The worker goes away; "/stop" in chat is held, told so, and counted.
        self.worker.kill()
        status, out = self.api("POST", "/commands", {"text": f"/stop {task_id}"})
        self.assertEqual(status, 200, out)
        self.assertEqual(out["text"], "The Murvo worker could not be reached. The request to stop \u201cSteady note\u201d "
                                      "is held and will be sent when it is.", out)
        self.assertEqual((self.queued(), self.queued(run_id)), (1, 1))

        # The local server restarts: the worker's computer stays, while an
        # orphan of the local server's own is reaped.
        mine = "murvo-drv-e2e-" + secrets.token_hex(4)
        subprocess.run(["podman", "create", "--name", mine, "--label", f"{OWNER_LABEL}={local_owner}",
                        "murvo-base:latest", "true"], check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["podman", "rm", "-f", mine], capture_output=True)
        self.local.kill()
        self.local.start_again()
        wait_until("the local server's own orphan reaped", lambda: not container_exists(mine), 60, logs)
        self.assertEqual([n for n in theirs if container_exists(n)], theirs)

        # The worker restarts: a computer of the local server stays.
        kept = "murvo-drv-e2e-" + secrets.token_hex(4)
        subprocess.run(["podman", "create", "--name", kept, "--label", f"{OWNER_LABEL}={local_owner}",
                        "murvo-base:latest", "true"], check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["podman", "rm", "-f", kept], capture_output=True)
        self.worker.start_again()
        wait_until("the stop delivered", lambda: self.worker.rows(
            "SELECT 1 FROM runs WHERE id = ? AND status = 'cancelled'", (run_id,)), 90, logs)
        wait_until("the queue empty for this organisation", lambda: self.queued() == 0, 30, logs)
        # Orphans are reaped during start-up, before the server listens.
        self.assertTrue(container_exists(kept))
        # The gone person's command counts each try without a token and is
        # given up after its attempts, with its reason in the log.
        wait_until("the gone person's command given up", lambda: not self.local.rows(
            "SELECT 1 FROM cloud_commands WHERE run_id = ?", (ghost_run,)), 120, logs)
        given_up = [line for line in self.local.log().splitlines()
                    if "queued cloud command given up on" in line and ghost_run in line]
        self.assertEqual(len(given_up), 1, self.local.log()[-3000:])
        self.assertIn("cloud is not connected for this organization", given_up[0])


class SyncBack(link.Link):
    # Pulls of a running run ten seconds apart rather than a minute.
    local_env = {"MURVO_CLOUD_DRIVE_PULL_EVERY": "10s"}

    def synced(self):
        """Payloads of the organisation's "drive.synced" events, oldest first."""
        return [json.loads(r[0]) for r in self.local.rows(
            "SELECT payload FROM activity_events WHERE type = 'drive.synced' AND org_id = ? ORDER BY ts, rowid",
            (self.org,))]

    def test_edits_on_either_side_come_back_and_both_sides_wait_for_the_person(self):
        need_podman(self)
        instruction = "Think about the drive for a while, then stop."
        # Longer than the case: it stops the run at its end.
        steps, agents = one_step(instruction, [
            {"delay_ms": 100000, "calls": [{"name": "write", "arguments": {"path": "thinking.md",
                                                                          "content": "still thinking\n"}}]},
            {"delay_ms": 100000, "content": "Thought it over."}], "Think")
        task_id = self.new_task("Think it over", steps, agents)
        self.connect()
        root = self.local_drive(task_id)
        os.makedirs(root, exist_ok=True)
        names = [f"part-{i}.txt" for i in range(1, 7)]
        for name in ["local.txt"] + names:
            with open(os.path.join(root, name), "w") as f:
                f.write("as sent " + name + "\n")
        status, run = self.api("POST", f"/tasks/{task_id}/run", {"placement": "cloud"})
        self.assertEqual(status, 200, run)
        run_id = run["ID"]
        logs = lambda: self.local.log()[-4000:] + "\n--- worker\n" + self.worker.log()[-3000:]  # noqa: E731
        slug = self.worker.rows("SELECT COALESCE(NULLIF(d.slug, ''), d.id) FROM drives d JOIN tasks t ON "
                                "t.drive_id = d.id WHERE t.id = ?", (task_id,))[0][0]
        wroot = os.path.join(self.worker.data_dir, "drives", self.org, slug)
        wait_until("the drive on the worker", lambda: os.path.exists(os.path.join(wroot, "part-6.txt")), 60, logs)
        # The first pull of the running run, with nothing changed yet.
        wait_until("the first mid-run pull", lambda: self.synced(), 60, logs)

        # A local edit the worker never touched, and a worker change.
        with open(os.path.join(root, "local.txt"), "w") as f:
            f.write("edited here\n")
        with open(os.path.join(wroot, "from-worker.txt"), "w") as f:
            f.write("made on the worker\n")
        wait_until("the worker's change here", lambda: os.path.exists(os.path.join(root, "from-worker.txt")),
                   100, logs)
        with open(os.path.join(root, "from-worker.txt")) as f:
            self.assertEqual(f.read(), "made on the worker\n")
        with open(os.path.join(root, "local.txt")) as f:
            self.assertEqual(f.read(), "edited here\n")

        # Six files changed on both sides: the next pull waits for a decision.
        for name in names:
            with open(os.path.join(root, name), "w") as f:
                f.write("local " + name + "\n")
            with open(os.path.join(wroot, name), "w") as f:
                f.write("worker " + name + "\n")
        conflict = wait_until("drive.conflict", lambda: self.local.rows(
            "SELECT payload FROM activity_events WHERE type = 'drive.conflict' AND org_id = ?", (self.org,)), 100,
            lambda: logs() + "\n" + why(self, run_id))
        self.assertEqual(json.loads(conflict[0][0])["conflicts"], 6)
        self.assertEqual(json.loads(conflict[0][0])["run_id"], run_id)
        status, out = self.api("GET", "/cloud/drive-conflicts")
        self.assertEqual(status, 200, out)
        self.assertEqual([(c["run_id"], len(c["conflicts"])) for c in out["conflicts"]], [(run_id, 6)])
        self.assertEqual(sorted(p["path"] for p in out["conflicts"][0]["conflicts"]), names)
        for name in names:
            with open(os.path.join(root, name)) as f:
                self.assertEqual(f.read(), "local " + name + "\n")

        # Bad decisions change nothing here: still six waiting, the local copies kept.
        for bad in ({"keep": "both"}, {"keep": "mine"}, {"keep": 6}, {}):
            status, out = self.api("POST", f"/cloud/drive-conflicts/{run_id}", bad)
            self.assertEqual((status, out.get("code")), (409, "conflict"), (bad, out))
        status, out = self.api("POST", f"/cloud/drive-conflicts/{run_id}-x", {"keep": "local"})
        self.assertEqual(status, 409, out)
        status, out = self.api("GET", "/cloud/drive-conflicts")
        self.assertEqual([(c["run_id"], len(c["conflicts"])) for c in out["conflicts"]], [(run_id, 6)])
        self.assertEqual(self.local.rows("SELECT resolution FROM drive_conflicts WHERE run_id = ?", (run_id,)),
                         [("",)])
        before = len(self.synced())
        status, out = self.api("POST", f"/cloud/drive-conflicts/{run_id}", {"keep": "local"})
        self.assertEqual((status, out), (200, {"status": "resolved", "keep": "local", "run_id": run_id}))
        self.assertEqual(self.local.rows("SELECT resolution, stage_path FROM drive_conflicts WHERE run_id = ?",
                                         (run_id,)), [("local", "")])
        self.assertEqual(self.local.rows("SELECT files FROM drive_syncs WHERE run_id = ?", (run_id,)), [("0",)])
        # Decided once: a second decision finds nothing waiting.
        status, out = self.api("POST", f"/cloud/drive-conflicts/{run_id}", {"keep": "cloud"})
        self.assertEqual((status, out.get("code")), (409, "conflict"), out)

        # "local" is remembered: the next pull of the same differences is
        # dropped without asking, and nothing here changes.
        dropped = wait_until("the next pull after the decision", lambda: [
            p for p in self.synced()[before:] if "resolution" not in p], 100, logs)
        self.assertEqual((dropped[0]["files"], dropped[0]["bytes"]), (0, 0), dropped)
        self.assertEqual(self.local.rows("SELECT resolution FROM drive_conflicts WHERE run_id = ?", (run_id,)),
                         [("local",)])
        self.assertEqual(self.api("GET", "/cloud/drive-conflicts")[1], {"conflicts": []})
        for name in names:
            with open(os.path.join(root, name)) as f:
                self.assertEqual(f.read(), "local " + name + "\n")
        self.assertEqual(self.api("POST", f"/tasks/{task_id}/stop")[0], 200)


class LateProxy(link.Relay):
    """A relay to the worker that holds the worker's answer to a run hand-off
    for `hold` seconds: the worker has accepted, the local server has long
    given up waiting."""

    def __init__(self, port, hold):
        super().__init__(port)
        self.hold = hold
        self.held = 0

    def passing(self, data, upload, conn):
        if upload and b"POST /api/v1/runs HTTP/1.1" in data:
            conn["handoff"] = True
        if not upload and conn.pop("handoff", False):
            self.held += 1
            time.sleep(self.hold)


class LateHandOff(link.Relayed):
    @classmethod
    def relay(cls, worker_port):
        return LateProxy(worker_port, 35)

    def test_a_hand_off_answered_after_the_client_gave_up_stands_on_both_sides(self):
        need_podman(self)
        instruction = "Write late-note.md saying it arrived."
        steps, agents = one_step(instruction, link.writer("late-note.md", "late\n"), "Late")
        task_id = self.new_task("Late note", steps, agents)
        self.connect()
        started = time.time()
        status, run = self.local.request("POST", f"/api/v1/tasks/{task_id}/run", self.token,
                                         {"placement": "cloud"}, timeout=180)
        waited = time.time() - started
        self.assertEqual(status, 200, (run, self.local.log()[-3000:]))
        self.assertGreaterEqual(waited, 30)
        self.assertEqual(self.proxy.held, 1)
        self.assertEqual(run["Placement"], "cloud")
        logs = lambda: self.local.log()[-3000:] + "\n--- worker\n" + self.worker.log()[-3000:]  # noqa: E731
        self.assertEqual(self.worker.rows("SELECT count(*) FROM runs WHERE id = ?", (run["ID"],)), [("1",)])
        final = wait_until("the late task at review here", lambda: task_status(self.local, task_id), 300, logs)
        self.assertEqual(final, "review", why(self, run["ID"]))
        self.assertEqual(self.local.rows("SELECT status FROM runs WHERE id = ?", (run["ID"],)), [("completed",)])
        self.assertEqual(self.worker.rows("SELECT status FROM runs WHERE id = ?", (run["ID"],)), [("completed",)])


class CutProxy(link.PacedProxy):
    """A paced relay whose connections take little at a time, so that a
    megabyte through means most of a large upload is still to come."""

    def __init__(self, port, pace):
        super().__init__(port, pace)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)


class Crashes(link.Relayed):
    @classmethod
    def relay(cls, worker_port):
        return CutProxy(worker_port, 0.02)

    def staged(self, run_id):
        return glob.glob(os.path.join(self.worker.data_dir, "staging", "*", run_id + ".tar.gz"))

    def test_kill_9_of_either_server_mid_run_leaves_one_run_and_nothing_behind(self):
        need_podman(self)
        instruction = "Write once.md, then read it back."
        # The second turn is held: the window in which the worker is killed.
        steps, agents = one_step(instruction, [
            {"calls": [{"name": "write", "arguments": {"path": "once.md", "content": "once\n"}}]},
            {"delay_ms": 5000, "calls": [{"name": "read", "arguments": {"path": "once.md"}}]},
            {"content": "Wrote once.md."}], "Once")
        task_id = self.new_task("Once through", steps, agents)
        self.connect()
        root = self.local_drive(task_id)
        os.makedirs(root, exist_ok=True)
        with open(os.path.join(root, "notes.md"), "w") as f:
            f.write("as sent\n")
        with open(os.path.join(root, "zz-big.bin"), "wb") as f:
            f.write(os.urandom(24 << 20))
        logs = lambda: self.local.log()[-4000:] + "\n--- worker\n" + self.worker.log()[-4000:]  # noqa: E731
        turns = lambda: [t["turn"] for t in self.router.control("GET", "/turns")]  # noqa: E731

        # The local server dies while the drive is on its way: the worker
        # drops the half upload and has no run.
        def start():
            try:
                self.local.request("POST", f"/api/v1/tasks/{task_id}/run", self.token, {"placement": "cloud"},
                                   timeout=300)
            except Exception:  # noqa: BLE001 - the server is killed under it
                pass
        starter = threading.Thread(target=start, daemon=True)
        starter.start()
        self.assertTrue(self.proxy.under_way.wait(120), logs())
        self.local.kill()
        starter.join(60)
        ((run_id, status, placement),) = self.local.rows("SELECT id, status, placement FROM runs WHERE task_id = ?",
                                                         (task_id,))
        self.assertEqual((status, placement), ("pending", "cloud"))
        wait_until("the half upload dropped on the worker", lambda: not self.staged(run_id), 60, logs)
        self.assertEqual(self.worker.rows("SELECT count(*) FROM runs WHERE id = ?", (run_id,)), [("0",)])

        # Started again, the local server hands the run over once more.
        self.proxy.pace = 0
        self.local.start_again()
        wait_until("the run on the worker", lambda: self.worker.rows("SELECT 1 FROM runs WHERE id = ?", (run_id,)),
                   120, logs)

        # The worker dies mid-step, with once.md written and the next turn held.
        wait_until("the agent's second turn", lambda: 1 in turns(), 180, logs)
        worker_owner = owner_of(self.worker)
        self.assertEqual(len(containers_of(worker_owner)), 1)
        self.worker.kill()
        self.worker.start_again()

        final = wait_until("the task finished here", lambda: task_status(self.local, task_id), 300, logs)
        attempts = self.worker.rows("SELECT status FROM step_runs WHERE run_id = ? ORDER BY started_at", (run_id,))
        self.assertEqual(final, "review", (attempts, why(self, run_id)))
        self.assertIn(final, FINISHED)
        # One run on each side, its step done once after the interrupted
        # attempt, which began again from its first turn.
        self.assertEqual(self.worker.rows("SELECT id, status FROM runs WHERE task_id = ?", (task_id,)),
                         [(run_id, "completed")])
        self.assertEqual(self.local.rows("SELECT id, status FROM runs WHERE task_id = ?", (task_id,)),
                         [(run_id, "completed")])
        self.assertEqual([a[0] for a in attempts], ["failed", "completed"], attempts)
        self.assertEqual(turns(), [0, 1, 0, 1, 2])
        self.assertEqual(len(self.worker.rows("SELECT 1 FROM activity_events WHERE type = 'drive.received' AND "
                                              "org_id = ?", (self.org,))), 1)
        resent = [line for line in self.local.log().splitlines() if "run hand-off cut off by a restart" in line]
        self.assertEqual(len(resent), 1, resent)
        self.assertEqual(self.staged(run_id), [])
        wait_until("the note back here", lambda: os.path.exists(os.path.join(root, "once.md")), 60, logs)
        with open(os.path.join(root, "once.md")) as f:
            self.assertEqual(f.read(), "once\n")
        with open(os.path.join(self.worker_drive(task_id), "notes.md")) as f:
            self.assertEqual(f.read(), "as sent\n")
        wait_until("no computer of the worker's left", lambda: not containers_of(worker_owner), 60, logs)


if __name__ == "__main__":
    base.BIN = sys.argv.pop(1)
    unittest.main()
