#!/usr/bin/env python3
"""Every command a person gives a cloud run, through a real worker and back,
and the worker's refusal of hostile hand-offs, on the real binaries: a local
server on SQLite, a worker on PostgreSQL with podman computers.

Usage: cloud_steer_e2e_test.py BINARY [unittest args].
"""
import datetime
import glob
import io
import json
import os
import subprocess
import sys
import tarfile
import threading
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cloud_fixture as link  # noqa: E402
from cloud_fixture import REUSED, archive  # noqa: E402
from e2e import need_podman, wait_until  # noqa: E402

UNPACKED = "The drive sent with this run couldn't be unpacked."


# The worker's answer to cancelling a run that has ended, as the local server
# passes it on.
FINISHED_ALREADY = {"code": "conflict", "error": "This run has already finished.", "status": "cancelled"}

# The local server's interval between drive pulls of a running cloud run.
PULL = 10


def when(stored):
    """Seconds since the epoch of a time as the local server's SQLite stores it."""
    day, clock = stored[:19], stored[19:].split("+")[0].split("-")[0]
    frac = float("0" + clock) if clock.startswith(".") else 0.0
    return datetime.datetime.strptime(day, "%Y-%m-%d %H:%M:%S").replace(
        tzinfo=datetime.timezone.utc).timestamp() + frac


def stamp(seconds_from_now=0.0):
    """A time as the local server's SQLite stores it."""
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return t.strftime("%Y-%m-%d %H:%M:%S.%f+00:00")


def tar_of(entries, level=6):
    """A gzip of a tar of TarInfo entries (with their data for files)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=level, format=tarfile.GNU_FORMAT) as tar:
        for info, data in entries:
            tar.addfile(info, data)
    return buf.getvalue()


def entry(name, kind=tarfile.REGTYPE, data=b"", **fields):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = 0o644
    for k, v in fields.items():
        setattr(info, k, v)
    if kind == tarfile.REGTYPE:
        info.size = len(data) if isinstance(data, bytes) else fields.get("size", 0)
        return info, io.BytesIO(data) if isinstance(data, bytes) else data
    return info, None


class Zeros(io.RawIOBase):
    """n zero bytes, without holding them."""

    def __init__(self, n):
        self.left = n

    def readable(self):
        return True

    def readinto(self, b):
        n = min(len(b), self.left)
        b[:n] = bytes(n)
        self.left -= n
        return n


class Hostile(link.Link):
    def snapshot(self):
        ids = {k: str(uuid.uuid4()) for k in ("task", "plan", "run", "drive", "step")}
        return ids, {
            "task": {"ID": ids["task"], "OrgID": self.org, "Title": "Hostile", "Status": "queued",
                     "DriveID": ids["drive"], "Placement": "cloud"},
            "plan": {"ID": ids["plan"], "TaskID": ids["task"], "Version": 1, "Status": "approved"},
            "steps": [{"ID": ids["step"], "PlanID": ids["plan"], "Role": "writer", "Instruction": "wait",
                       "ComputerClass": "base", "TokenBudget": 1, "StepCap": 1}],
            "run": {"ID": ids["run"], "TaskID": ids["task"], "PlanID": ids["plan"], "Status": "running",
                    "Placement": "cloud"},
            "agents": [], "task_agents": [],
            "drive": {"ID": ids["drive"], "Name": "d", "Slug": "d-" + ids["drive"][:8]},
        }

    def left_behind(self, ids, snap):
        """What a refused hand-off left on the worker: rows, files, staging."""
        slug = snap["drive"]["Slug"]
        drives = os.path.join(self.worker.data_dir, "drives", self.org)
        root = os.path.join(drives, slug)
        files = [os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs]
        return {"tasks": self.worker.rows("SELECT count(*) FROM tasks WHERE id = ?", (ids["task"],))[0][0],
                "runs": self.worker.rows("SELECT count(*) FROM runs WHERE id = ?", (ids["run"],))[0][0],
                "files": files, "staging": glob.glob(os.path.join(drives, "." + slug + "-sync-*")),
                "upload": os.path.exists(os.path.join(self.worker.data_dir, "staging", self.org,
                                                      ids["run"] + ".tar.gz"))}

    def test_hostile_hand_offs_are_refused_and_leave_nothing(self):
        pat = self.worker_pat()
        outside = os.path.join(self.worker.tmp.name, "outside-" + uuid.uuid4().hex[:6])
        os.makedirs(outside)
        many = [entry(f"f{i}.txt") for i in range(20001)]
        bomb = [entry("zeros.bin", data=Zeros(600 << 20), size=600 << 20)]
        # (what, archive, sentence in the worker's log)
        cases = [
            ("a name that climbs out", tar_of([entry("ok.txt", data=b"ok"), entry("../evil.txt", data=b"x")]),
             "path is outside the drive"),
            ("an absolute name", tar_of([entry("ok.txt", data=b"ok"), entry(outside + "/abs.txt", data=b"x")]),
             "path is outside the drive"),
            ("20001 entries", tar_of(many), "more than 20000 files"),
            ("a gzip bomb", tar_of(bomb, level=1), "larger than 536870912 bytes"),
        ]
        for what, data, why in cases:
            with self.subTest(what):
                ids, snap = self.snapshot()
                status, out = self.worker.request("POST", f"/api/v1/runs/{ids['run']}/drive", pat, raw=data)
                self.assertEqual(status, 200, out)
                status, out = self.worker.request("POST", "/api/v1/runs", pat, snap)
                self.assertEqual((status, out.get("error")), (400, UNPACKED), out)
                self.assertIn(why, self.worker.log()[-200000:] + json.dumps(out))
                self.assertEqual(self.left_behind(ids, snap),
                                 {"tasks": "0", "runs": "0", "files": [], "staging": [], "upload": False})
        self.assertEqual(os.listdir(outside), [])
        self.assertFalse(os.path.exists(os.path.join(self.worker.data_dir, "drives", "evil.txt")))

        # Links and devices are neither made nor followed: a file "through" a
        # link lands in a plain folder of the drive.
        ids, snap = self.snapshot()
        data = tar_of([entry("ln", tarfile.SYMTYPE, linkname=outside), entry("ln/through.txt", data=b"in"),
                       entry("hard", tarfile.LNKTYPE, linkname="/etc/passwd"),
                       entry("null", tarfile.CHRTYPE, devmajor=1, devminor=3), entry("kept.txt", data=b"kept")])
        status, out = self.worker.request("POST", f"/api/v1/runs/{ids['run']}/drive", pat, raw=data)
        self.assertEqual(status, 200, out)
        status, out = self.worker.request("POST", "/api/v1/runs", pat, snap)
        self.assertEqual(status, 201, out)
        self.worker.request("POST", f"/api/v1/runs/{ids['run']}/cancel", pat)
        left = self.left_behind(ids, snap)
        self.assertEqual(sorted(left["files"]), ["kept.txt", "ln/through.txt"])
        root = os.path.join(self.worker.data_dir, "drives", self.org, snap["drive"]["Slug"])
        self.assertFalse(os.path.islink(os.path.join(root, "ln")))
        self.assertEqual((left["staging"], left["upload"]), ([], False))
        self.assertEqual(os.listdir(outside), [])

        # An agent whose drive is another organisation's: the hand-off's own
        # sentence, and nothing of it stored or unpacked.
        theirs = str(uuid.uuid4())
        self.worker.execute(
            "INSERT INTO drives (id, org_id, name, slug, host_path, share_kind, git_root, work_branch, base_ref, "
            "backup_path, shadow_git_dir, original_commit, scratch, created_at, updated_at) VALUES "
            "(?, ?, 'theirs', 'theirs', '', '', '', '', '', '', '', '', false, NOW(), NOW())",
            (theirs, self.org + "-other"))
        ids, snap = self.snapshot()
        agent = {"ID": str(uuid.uuid4()), "OrgID": self.org, "Name": "Borrower", "Role": "writer",
                 "DriveID": theirs}
        snap["agents"] = [agent]
        snap["task_agents"] = [{"TaskID": ids["task"], "AgentID": agent["ID"], "Role": "writer"}]
        status, out = self.worker.request("POST", f"/api/v1/runs/{ids['run']}/drive", pat,
                                          raw=archive({"sent.txt": b"sent\n"}))
        self.assertEqual(status, 200, out)
        status, out = self.worker.request("POST", "/api/v1/runs", pat, snap)
        self.assertEqual((status, out.get("error")), (409, REUSED), out)
        left = self.left_behind(ids, snap)
        self.assertEqual((left["tasks"], left["runs"], left["files"], left["staging"]), ("0", "0", [], []))
        self.assertEqual(self.worker.rows("SELECT count(*) FROM agents WHERE id = ?", (agent["ID"],)), [("0",)])

        # A record the database refuses after the drive was staged: the run
        # is not stored and the drive's files are not moved in.
        ids, snap = self.snapshot()
        snap["steps"][0]["ComputerClass"] = "c" * 100
        status, out = self.worker.request("POST", f"/api/v1/runs/{ids['run']}/drive", pat,
                                          raw=archive({"sent.txt": b"sent\n"}))
        self.assertEqual(status, 200, out)
        status, out = self.worker.request("POST", "/api/v1/runs", pat, snap)
        self.assertEqual(status, 500, out)
        left = self.left_behind(ids, snap)
        self.assertEqual((left["tasks"], left["runs"], left["files"], left["staging"]), ("0", "0", [], []))

    def test_a_decision_body_that_is_not_json_gets_the_decoders_answer(self):
        status, out = self.local.request("POST", f"/api/v1/cloud/drive-conflicts/{uuid.uuid4()}", self.token,
                                         raw=b"{keep")
        self.assertEqual((status, out.get("code")), (400, "bad_request"), out)
        self.assertNotEqual(out.get("error"), "Invalid JSON body.", out)


class Gate(link.Services):
    """The worker's gate, each setting on a worker of its own."""

    def test_the_gates_refusals(self):
        org = "org-gate-" + uuid.uuid4().hex[:6]
        pat = self.auth.control("POST", "/pats", {"user_id": "u-" + org, "org_id": org,
                                                  "scopes": ["murvo_cloud"]})["token"]
        hand = Hostile.snapshot(type("T", (), {"org": org})())[1]
        # (setting, hand-off status and error, cloud status)
        cases = [
            ({"MURVO_CLOUD_ACCEPT": "false"}, (503, "Cloud is disabled."), {"accept": False, "allowed": False}),
            ({"MURVO_CLOUD_ACCEPT": "true", "MURVO_CLOUD_ORG_IDS": "someone-else"},
             (403, "Organization is not allowed to use this worker."), {"accept": True, "allowed": False}),
        ]
        for env, refused, gate in cases:
            with self.subTest(env):
                worker = self.new_worker(link.base.e2e.pg_schema_url(self, "cloud_gate_"), env)
                try:
                    status, out = worker.request("POST", "/api/v1/runs", pat, hand)
                    self.assertEqual((status, out.get("error")), refused, out)
                    status, out = worker.request("GET", "/api/v1/cloud/status", pat)
                    self.assertEqual((status, {k: out.get(k) for k in gate}), (200, gate), out)
                    self.assertEqual(worker.rows("SELECT count(*) FROM tasks"), [("0",)])
                finally:
                    worker.stop()


class Steer(link.Link):
    local_env = {"MURVO_CLOUD_DRIVE_PULL_EVERY": f"{PULL}s"}

    def sync(self, run_id):
        return self.api("GET", f"/cloud/status?run_id={run_id}")[1]["sync"]

    def worker_run(self, run_id):
        return self.worker.rows("SELECT status FROM runs WHERE id = ?", (run_id,))[0][0]

    def local_run(self, run_id):
        return self.local.rows("SELECT status FROM runs WHERE id = ?", (run_id,))[0][0]

    def test_every_command_reaches_the_worker_and_comes_back(self):
        need_podman(self)
        instruction = "Keep thinking about the drive for a long while."
        task_id = self.new_task("Steered", [
            {"id": "a", "role": "writer", "instruction": instruction, "computer_class": "base",
             "token_budget": 250000, "step_cap": 20, "depends_on": []}],
            [{"match": instruction[:24], "turns": [
                {"delay_ms": 400000, "calls": [{"name": "write", "arguments": {"path": "late.md", "content": "x"}}]},
                {"content": "Done."}]}])
        pat = self.connect()
        root = self.local_drive(task_id)
        os.makedirs(root, exist_ok=True)
        names = [f"part-{i}.txt" for i in range(1, 7)]
        for name in names:
            with open(os.path.join(root, name), "w") as f:
                f.write("as sent\n")
        status, run = self.api("POST", f"/tasks/{task_id}/run", {"placement": "cloud"})
        self.assertEqual(status, 200, run)
        run_id = run["ID"]
        logs = lambda: self.local.log()[-4000:] + "\n--- worker\n" + self.worker.log()[-4000:]  # noqa: E731
        wait_until("the run running here", lambda: self.local_run(run_id) == "running", 120, logs)
        step_run = wait_until("its step run here", lambda: self.local.rows(
            "SELECT id FROM step_runs WHERE run_id = ?", (run_id,)), 60, logs)[0][0]

        # The cloud status after passes that reached the worker.
        first = wait_until("a synced pass", lambda: self.sync(run_id).get("synced_at") and self.sync(run_id), 30,
                           logs)
        self.assertNotIn("error", first)

        def ask(kind="policy"):
            ask_id = "ask-" + uuid.uuid4().hex[:8]
            for server in (self.worker, self.local):
                server.execute("INSERT INTO asks (id, step_run_id, question, kind, status, created_at, updated_at) "
                               "VALUES (?, ?, 'May I', ?, 'open', ?, ?)",
                               (ask_id, step_run, kind, stamp(), stamp()))
            return ask_id

        allow, deny = ask(), ask()
        ceiling = int(self.worker.rows("SELECT ceiling FROM runs WHERE id = ?", (run_id,))[0][0])
        # Taken out of "paused", the run is queued again and then runs.
        going = ("pending", "running")
        # (what, route, body, local answer, the worker's run statuses after it)
        commands = [
            ("pause", f"/tasks/{task_id}/pause", None, (200, {"status": "paused", "run_id": run_id}), ("paused",)),
            ("resume", f"/tasks/{task_id}/resume", None, (200, {"status": "resumed", "run_id": run_id}), going),
            ("pause one run", f"/runs/{run_id}/pause", None, (200, None), ("paused",)),
            ("raise the cap", f"/tasks/{task_id}/raise-cap", {"ceiling": ceiling + 100000}, (200, None), going),
            ("pause again", f"/runs/{run_id}/pause", None, (200, None), ("paused",)),
            ("resume one run", f"/runs/{run_id}/resume", None, (200, None), going),
            ("a directive", f"/tasks/{task_id}/directives", {"body": "Keep it short."}, (201, None), going),
            ("allow once", f"/asks/{allow}/answer", {"answer": "allow"}, (200, None), going),
            ("deny", f"/asks/{deny}/answer", {"answer": "deny"}, (200, None), going),
        ]
        for what, route, body, (want_status, want_body), worker_status in commands:
            with self.subTest(what):
                status, out = self.api("POST", route, body)
                self.assertEqual(status, want_status, (what, out, logs()))
                if want_body is not None:
                    self.assertEqual(out, want_body)
                self.assertIn(self.worker_run(run_id), worker_status, what)
                # Replayed after the command: the run here follows. (The
                # worker's raise-cap moves the run without a run event, so
                # the run here may show "paused" until the next one.)
                if what != "raise the cap":
                    wait_until(f"{what} shown here", lambda: self.local_run(run_id) in worker_status, 30, logs)
        self.assertGreater(int(self.worker.rows("SELECT ceiling FROM runs WHERE id = ?", (run_id,))[0][0]), ceiling)
        directive = self.worker.rows("SELECT id, body FROM directives WHERE task_id = ?", (task_id,))
        self.assertEqual([d[1] for d in directive], ["Keep it short."])
        self.assertEqual(self.local.rows("SELECT body FROM directives WHERE id = ?", (directive[0][0],)),
                         [("Keep it short.",)])
        answered = self.worker.rows(f"SELECT id, answer FROM asks WHERE id IN ('{allow}', '{deny}') ORDER BY id")
        self.assertEqual(dict(answered), {allow: "allow", deny: "deny"})

        # Pause-all and resume-all over this cloud run and a local one.
        cols = [r[0] for r in self.local.rows("SELECT name FROM pragma_table_info('runs')")]
        local_id = "local-" + run_id
        picks = {"id": "?", "status": "'pending'", "placement": "'local'"}
        self.local.execute(f"INSERT INTO runs ({', '.join(cols)}) SELECT "
                           f"{', '.join(picks.get(c, c) for c in cols)} FROM runs WHERE id = ?", (local_id, run_id))
        status, out = self.api("POST", "/runs/pause-all")
        self.assertEqual((status, sorted(out["paused"])), (200, sorted([run_id, local_id])), out)
        self.assertEqual((self.worker_run(run_id), self.local_run(local_id)), ("paused", "paused"))
        # The local one leaves before resume-all, so nothing runs here.
        self.local.execute("UPDATE runs SET status = 'cancelled' WHERE id = ?", (local_id,))
        status, out = self.api("POST", "/runs/resume-all")
        self.assertEqual((status, out["resumed"]), (200, [run_id]), out)
        self.assertEqual(self.worker_run(run_id), "running")
        self.local.execute("DELETE FROM runs WHERE id = ?", (local_id,))

        # Drive pulls of the running run: one per PULL (a minute, scaled
        # down), counted from the last, with passes between that pull nothing.
        pulled = lambda: self.local.rows("SELECT drive_at FROM cloud_syncs WHERE run_id = ?", (run_id,))[0][0]  # noqa: E731,E501
        first = wait_until("the first mid-run pull", lambda: pulled() > "0002" and pulled(), 90, logs)
        passes = set()

        def next_pull(since):
            passes.add(self.sync(run_id)["attempted_at"])
            return pulled() != since and pulled()
        second = wait_until("the next pull", lambda: next_pull(first), PULL * 4, logs)
        self.assertGreaterEqual(when(second) - when(first), PULL)
        self.assertGreaterEqual(len(passes), 2, "no pass between two pulls")
        wroot = self.worker_drive(task_id)

        def after_a_pull():
            """Waits for a pull: the next one is a whole PULL away."""
            since = pulled()
            wait_until("a pull", lambda: pulled() != since, PULL * 4, logs)

        def pull_done(what, done=None):
            since = pulled()
            wait_until(what, done or (lambda: pulled() != since), PULL * 4, logs)

        # Five files changed on both sides: overwritten, no question.
        after_a_pull()
        for name in names[:5]:
            for side, where in (("local", root), ("worker", wroot)):
                with open(os.path.join(where, name), "w") as f:
                    f.write(f"{side} {name}\n")
        pull_done("a pull of five differences")
        for name in names[:5]:
            with open(os.path.join(root, name)) as f:
                self.assertEqual(f.read(), f"worker {name}\n")
        self.assertEqual(self.api("GET", "/cloud/drive-conflicts")[1], {"conflicts": []})
        # Six: held for the person; "cloud" brings the worker's files and
        # leaves no staging folder.
        after_a_pull()
        for name in names:
            for side, where in (("local", root), ("worker", wroot)):
                with open(os.path.join(where, name), "w") as f:
                    f.write(f"{side} six {name}\n")
        pull_done("a pull of six differences", lambda: self.api("GET", "/cloud/drive-conflicts")[1]["conflicts"])
        status, out = self.api("GET", "/cloud/drive-conflicts")
        self.assertEqual([(c["run_id"], len(c["conflicts"])) for c in out["conflicts"]], [(run_id, 6)], out)
        staging = lambda: glob.glob(os.path.join(os.path.dirname(root), "." + os.path.basename(root) + "-sync-*"))  # noqa: E731,E501
        self.assertEqual(len(staging()), 1)
        status, out = self.api("POST", f"/cloud/drive-conflicts/{run_id}", {"keep": "cloud"})
        self.assertEqual((status, out), (200, {"status": "resolved", "keep": "cloud", "run_id": run_id}))
        for name in names:
            with open(os.path.join(root, name)) as f:
                self.assertEqual(f.read(), f"worker six {name}\n")
        self.assertEqual(staging(), [])
        self.assertEqual(self.local.rows("SELECT resolution, stage_path FROM drive_conflicts WHERE run_id = ?",
                                         (run_id,)), [("cloud", "")])

        # The worker goes away: the cloud status keeps its last success and
        # says what went wrong; commands wait, in order.
        self.worker.kill()
        failing = wait_until("a failed pass", lambda: "error" in self.sync(run_id) and self.sync(run_id), 30, logs)
        again = wait_until("another failed pass", lambda: self.sync(run_id)["attempted_at"] != failing["attempted_at"]
                           and self.sync(run_id), 30, logs)
        self.assertEqual((again["synced_at"], "error" in again), (failing["synced_at"], True))
        # resume of a running run: the worker will refuse it (4xx), and the
        # pause behind it still goes; so the run ends paused.
        for route, body in ((f"/runs/{run_id}/resume", None), (f"/tasks/{task_id}/pause", None),
                            (f"/tasks/{task_id}/directives", {"body": "After the break."})):
            status, out = self.api("POST", route, body)
            self.assertEqual((status, out.get("queued")), (202, True), (route, out))
        self.assertEqual(self.sync(run_id)["queued_commands"], 3)
        self.worker.start_again()
        wait_until("the queue delivered", lambda: self.sync(run_id)["queued_commands"] == 0, 90, logs)
        self.assertEqual(self.worker_run(run_id), "paused")
        self.assertIn("queued cloud command was refused", self.local.log())
        self.assertEqual([d[0] for d in self.worker.rows("SELECT body FROM directives WHERE task_id = ? "
                                                         "ORDER BY created_at", (task_id,))],
                         ["Keep it short.", "After the break."])
        back = wait_until("a pass without error", lambda: "error" not in self.sync(run_id) and self.sync(run_id),
                          60, logs)
        self.assertNotEqual(back["synced_at"], failing["synced_at"])

        # Stop and cancel: the worker's run ends, and so does the one here.
        status, out = self.api("POST", f"/tasks/{task_id}/stop")
        self.assertEqual((status, out), (200, {"status": "cancelled", "run_id": run_id}), out)
        self.assertEqual(self.worker_run(run_id), "cancelled")
        wait_until("cancelled here", lambda: self.local_run(run_id) == "cancelled", 30, logs)
        # Cancelling it again reaches the worker, whose answer comes through.
        status, out = self.api("POST", f"/runs/{run_id}/cancel")
        self.assertEqual((status, out), (409, FINISHED_ALREADY), logs())
        self.assertEqual(self.worker_run(run_id), "cancelled")
        del pat


class StopAndReplace(link.Link):
    """A failed cloud run is stopped as a failed local one is, and a paused
    one is stopped on the worker before its restart is handed over."""
    worker_run = Steer.worker_run
    local_run = Steer.local_run

    def held_cloud_run(self, title, instruction):
        task_id = self.new_task(title, [
            {"id": "a", "role": "writer", "instruction": instruction, "computer_class": "base",
             "token_budget": 250000, "step_cap": 20, "depends_on": []}],
            [{"match": instruction[:24], "turns": [{"delay_ms": 120000, "content": "Done."}]}])
        self.connect()
        status, run = self.api("POST", f"/tasks/{task_id}/run", {"placement": "cloud"})
        self.assertEqual(status, 200, run)
        wait_until("the run running here", lambda: self.local_run(run["ID"]) == "running", 120, self.logs)
        return task_id, run["ID"]

    def logs(self):
        return self.local.log()[-4000:] + "\n--- worker\n" + self.worker.log()[-4000:]

    def test_restart_of_a_paused_cloud_run_stops_it_on_the_worker_first(self):
        need_podman(self)
        task_id, run_id = self.held_cloud_run("Paused in the cloud", "Ponder the pause for a long while.")
        status, out = self.api("POST", f"/tasks/{task_id}/pause")
        self.assertEqual((status, out), (200, {"status": "paused", "run_id": run_id}), self.logs())
        wait_until("paused here", lambda: self.local_run(run_id) == "paused", 30, self.logs)
        status, out = self.api("POST", f"/tasks/{task_id}/restart")
        self.assertEqual((status, out.get("status"), out.get("placement")), (200, "restarted", "cloud"), out)
        new_id = out["run_id"]
        self.assertEqual(self.worker_run(run_id), "cancelled")
        self.assertEqual(self.local_run(run_id), "cancelled")
        wait_until("the new run running on the worker", lambda: self.worker.rows(
            "SELECT status FROM runs WHERE id = ?", (new_id,)) == [("running",)], 120, self.logs)
        self.assertEqual(self.worker.rows("SELECT count(*) FROM runs WHERE task_id = ? AND status IN "
                                          "('pending', 'running', 'planning', 'paused')", (task_id,)), [("1",)])
        status, out = self.api("POST", f"/tasks/{task_id}/stop")
        self.assertEqual((status, out), (200, {"status": "cancelled", "run_id": new_id}), out)

    def test_a_live_cloud_run_cancelled_ends_on_both_servers_with_no_computer_left(self):
        need_podman(self)
        task_id, run_id = self.held_cloud_run("Cancelled in the cloud", "Mull over the cancel for a long while.")
        logs = self.logs
        (drive,), = self.worker.rows("SELECT drive_id FROM tasks WHERE id = ?", (task_id,))

        def computers():
            return self.worker.rows("SELECT c.id, c.container, c.status FROM computers c JOIN step_runs s ON "
                                    "s.computer_id = c.id WHERE s.run_id = ?", (run_id,))

        def drive_containers():
            out = subprocess.run(["podman", "ps", "-a", "--filter", f"name=^murvo-drv-{drive}", "--format",
                                  "{{.Names}}"], capture_output=True, text=True, check=True)
            return out.stdout.split()

        def running(container):
            return subprocess.run(["podman", "container", "inspect", "-f", "{{.State.Running}}", container],
                                  capture_output=True, text=True).stdout.strip() == "true"

        # The step is under way on the worker, on a computer of its own.
        def working():
            rows = computers()
            return (rows and rows[0][2] == "active" and self.worker_run(run_id) == "running"
                    and running(rows[0][1]) and rows[0])
        seen = lambda: (f"run: {self.worker_run(run_id)}, computers: {computers()}, containers of the drive: "  # noqa: E731
                        f"{drive_containers()}\n" + logs())
        _, container, _ = wait_until("the step running on the worker's computer", working, 120, seen)
        self.assertTrue(container.startswith(f"murvo-drv-{drive}"), container)

        status, out = self.api("POST", f"/runs/{run_id}/cancel")
        self.assertEqual((status, out), (200, {"status": "cancelled"}), logs())
        self.assertEqual(self.worker_run(run_id), "cancelled")
        wait_until("cancelled here", lambda: self.local_run(run_id) == "cancelled", 30, logs)
        # The worker lets its computer go: no container of the run's drive,
        # every computers row of the run released, no attempt left running.
        wait_until("the run's containers removed", lambda: drive_containers() == [], 60, seen)
        wait_until("the run's computers released", lambda: all(r[2] in ("stopped", "terminated")
                                                               for r in computers()), 30, seen)
        # The run's execution lets go of its computers without waiting for
        # the attempt, which records its end once its runner has stopped.
        wait_until("no attempt of the run left running", lambda: self.worker.rows(
            "SELECT count(*) FROM step_runs WHERE run_id = ? AND status IN ('pending', 'running')",
            (run_id,)) == [("0",)], 30, lambda: "attempts: " + str(self.worker.rows(
                "SELECT id, status, error FROM step_runs WHERE run_id = ?", (run_id,))) + "\n" + seen())
        # Cancelled already: the worker's answer says so, and nothing moves.
        status, out = self.api("POST", f"/runs/{run_id}/cancel")
        self.assertEqual((status, out), (409, FINISHED_ALREADY), logs())
        self.assertEqual((self.worker_run(run_id), self.local_run(run_id)), ("cancelled", "cancelled"))

    def test_a_failed_cloud_run_is_stopped_on_both_servers(self):
        need_podman(self)
        task_id, run_id = self.held_cloud_run("Failed in the cloud", "Think about the failure for a long while.")
        logs = self.logs
        # The run fails on the worker (as a refused model key or a step gone
        # wrong would leave it) and the local copy has heard so.
        self.worker.execute("UPDATE runs SET status = 'failed' WHERE id = ?", (run_id,))
        self.local.execute("UPDATE runs SET status = 'failed' WHERE id = ?", (run_id,))
        status, out = self.api("POST", f"/tasks/{task_id}/stop")
        self.assertEqual((status, out), (200, {"status": "cancelled", "run_id": run_id}), logs())
        self.assertEqual(self.worker_run(run_id), "cancelled")
        wait_until("cancelled here", lambda: self.local_run(run_id) == "cancelled", 30, logs)
        self.assertEqual(self.local.rows("SELECT status FROM tasks WHERE id = ?", (task_id,)), [("failed",)])
        # Stopped again: both copies have ended, and the answer says so.
        status, out = self.api("POST", f"/tasks/{task_id}/stop")
        self.assertEqual((status, out.get("status")), (409, "cancelled"), out)


class SlowHandOff(link.Relayed):
    @classmethod
    def relay(cls, worker_port):
        return link.PacedProxy(worker_port, 0.02)

    def test_an_edit_during_a_slow_upload_survives_the_first_pull(self):
        need_podman(self)
        instruction = "Think about the notes for a long while."
        task_id = self.new_task("Slow hand-off", [
            {"id": "a", "role": "writer", "instruction": instruction, "computer_class": "base",
             "token_budget": 250000, "step_cap": 20, "depends_on": []}],
            [{"match": instruction[:24], "turns": [{"delay_ms": 300000, "content": "Done."}]}])
        self.connect()
        root = self.local_drive(task_id)
        os.makedirs(root, exist_ok=True)
        with open(os.path.join(root, "a-notes.md"), "w") as f:
            f.write("as sent\n")
        with open(os.path.join(root, "zz-big.bin"), "wb") as f:
            f.write(os.urandom(24 << 20))
        answer = {}
        started = threading.Thread(target=lambda: answer.update(run=self.local.request(
            "POST", f"/api/v1/tasks/{task_id}/run", self.token, {"placement": "cloud"}, timeout=300)))
        started.start()
        logs = lambda: self.local.log()[-4000:] + "\n--- worker\n" + self.worker.log()[-4000:]  # noqa: E731
        self.assertTrue(self.proxy.under_way.wait(120), logs())
        # Packed already; the person saves while the rest is on its way.
        with open(os.path.join(root, "a-notes.md"), "w") as f:
            f.write("edited during the upload\n")
        started.join(300)
        status, run = answer["run"]
        self.assertEqual(status, 200, (run, logs()))
        run_id = run["ID"]
        with open(os.path.join(self.worker_drive(task_id), "a-notes.md")) as f:
            self.assertEqual(f.read(), "as sent\n")
        wait_until("the first mid-run pull", lambda: self.local.rows(
            "SELECT 1 FROM cloud_syncs WHERE run_id = ? AND drive_at > '0002'", (run_id,)), 120, logs)
        with open(os.path.join(root, "a-notes.md")) as f:
            self.assertEqual(f.read(), "edited during the upload\n")
        self.assertEqual(self.api("POST", f"/tasks/{task_id}/stop")[0], 200)


if __name__ == "__main__":
    link.base.BIN = sys.argv.pop(1)
    unittest.main()
