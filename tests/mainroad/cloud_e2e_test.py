#!/usr/bin/env python3
"""The cloud link on the real binaries: a local server (SQLite) hands a
cloud-placed run to a worker (PostgreSQL, podman computers, the stand-ins'
tokens and models), and the run comes back into the local server's records;
GitHub and Google linked from here and used by a step on the worker.

Usage: cloud_e2e_test.py BINARY [unittest args].
"""
import http.client
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cloud_fixture import REUSED, Link, archive, base, run_drive, writer  # noqa: E402
from e2e import need_podman, task_status, wait_until  # noqa: E402


class CloudRoad(Link):
    def test_a_cloud_task_runs_on_the_worker_and_shows_here(self):
        need_podman(self)
        instruction = "Write cloud-note.md saying hello from the worker."
        task_id = self.new_task("Cloud note", [
            {"id": "a", "role": "writer", "instruction": instruction, "computer_class": "base",
             "token_budget": 250000, "step_cap": 20, "depends_on": []}],
            [{"match": "Write cloud-note.md", "turns": writer("cloud-note.md", "hello\n")}])
        # Not connected yet: refused, nothing written.
        status, out = self.api("POST", f"/tasks/{task_id}/run", {"placement": "cloud"})
        self.assertEqual((status, out.get("error")),
                         (409, "Cloud runs aren't set up on this server. Connect a Murvo worker first."))
        self.assertEqual(self.local.rows("SELECT count(*) FROM runs WHERE task_id = ?", (task_id,)), [("0",)])

        self.connect()
        root = self.local_drive(task_id)
        os.makedirs(os.path.join(root, "notes"), exist_ok=True)
        for name in ("brief.txt", "notes/one.txt"):
            with open(os.path.join(root, name), "w") as f:
                f.write(name + "\n")
        status, run = self.api("POST", f"/tasks/{task_id}/run", {"placement": "cloud"})
        self.assertEqual(status, 200, (run, self.local.log()[-3000:]))
        self.assertEqual(run["Placement"], "cloud")
        # Not queued here: the worker has it, as the caller's.
        self.assertEqual(self.local.rows("SELECT count(*) FROM work_items WHERE payload_json LIKE ?",
                                         (f"%{run['ID']}%",)), [("0",)])
        self.assertEqual(self.worker.rows("SELECT t.org_id, t.created_by, r.placement FROM runs r JOIN tasks t ON "
                                          "t.id = r.task_id WHERE r.id = ?", (run["ID"],)),
                         [(self.org, "user-" + self.org, "cloud")])
        # The task here says where its work went.
        self.assertEqual(self.local.rows("SELECT placement FROM tasks WHERE id = ?", (task_id,)), [("cloud",)])

        final = wait_until("the cloud task at review here", lambda: task_status(self.local, task_id), 300,
                           lambda: self.local.log()[-3000:] + "\n--- worker\n" + self.worker.log()[-5000:])
        self.assertEqual(final, "review")
        self.assertEqual(self.local.rows("SELECT status, placement, task_id FROM runs WHERE id = ?", (run["ID"],)),
                         [("completed", "cloud", task_id)])
        steps = self.local.rows("SELECT status FROM step_runs WHERE run_id = ?", (run["ID"],))
        self.assertEqual(steps, [("completed",)])
        # The local log is the worker's, under the worker's numbers, up to the
        # run's end (what the worker records after that is not fetched).
        replayed = [r[0] for r in self.local.rows("SELECT seq FROM run_events WHERE run_id = ? ORDER BY seq",
                                                  (run["ID"],))]
        worker_seqs = [r[0] for r in self.worker.rows("SELECT seq FROM run_events WHERE run_id = ? ORDER BY seq",
                                                      (run["ID"],))]
        self.assertGreater(len(replayed), 0)
        self.assertEqual(replayed, worker_seqs[:len(replayed)])
        # The drive arrived whole on the worker.
        wdrive = self.worker.rows("SELECT COALESCE(NULLIF(d.slug, ''), d.id), d.host_path FROM drives d JOIN tasks t "
                                  "ON t.drive_id = d.id WHERE t.id = ?", (task_id,))
        self.assertEqual(wdrive[0][1], "")
        wroot = os.path.join(self.worker.data_dir, "drives", self.org, wdrive[0][0])
        with open(os.path.join(wroot, "notes", "one.txt")) as f:
            self.assertEqual(f.read(), "notes/one.txt\n")
        with open(os.path.join(wroot, "cloud-note.md")) as f:
            self.assertEqual(f.read(), "hello\n")
        # The worker's note comes back into the local drive; the local files stay.
        wait_until("the note back in the local drive", lambda: os.path.exists(os.path.join(root, "cloud-note.md")),
                   30, self.local.log)
        with open(os.path.join(root, "cloud-note.md")) as f:
            self.assertEqual(f.read(), "hello\n")
        with open(os.path.join(root, "brief.txt")) as f:
            self.assertEqual(f.read(), "brief.txt\n")
        # An api server on the worker's database shows the task at review.
        api = base.Server("api", {"AUTH_JWKS_URL": self.auth.base + "/.well-known/jwks.json",
                                  "AUTH_ISSUER": base.ISSUER}, self.pg)
        try:
            status, out = api.request("GET", f"/api/v1/tasks/{task_id}", self.token)
            self.assertEqual((status, out["task"]["Status"]), (200, "review"), out)
        finally:
            api.stop()
        status, out = self.api("GET", "/cloud/status")
        self.assertEqual((status, out["configured"], out["connected"], out["accept"], out["allowed"]),
                         (200, True, True, True, True), out)
        received = wait_until("drive.received stored", lambda: self.worker.rows(
            "SELECT payload FROM activity_events WHERE type = 'drive.received' AND org_id = ?", (self.org,)), 20,
            self.worker.log)
        self.assertEqual(json.loads(received[0][0]), {"run_id": run["ID"], "drive_id": run_drive(self, task_id),
                                                      "files": 2})

class HandOff(Link):
    def snapshot(self, **over):
        ids = {k: str(uuid.uuid4()) for k in ("task", "plan", "run", "drive", "step")}
        snap = {
            "task": {"ID": ids["task"], "OrgID": "someone-else", "Title": "Handed", "Status": "queued",
                     "DriveID": ids["drive"], "CreatedBy": "forged", "Placement": "cloud"},
            "plan": {"ID": ids["plan"], "TaskID": ids["task"], "Version": 1, "Status": "approved"},
            "steps": [{"ID": ids["step"], "PlanID": ids["plan"], "Role": "writer", "Instruction": "wait",
                       "ComputerClass": "base", "TokenBudget": 1, "StepCap": 1}],
            "run": {"ID": ids["run"], "TaskID": ids["task"], "PlanID": ids["plan"], "Status": "running",
                    "Placement": "cloud"},
            "agents": [], "task_agents": [],
            "drive": {"ID": ids["drive"], "Name": "d", "Slug": "d-" + ids["drive"][:8]},
        }
        for key, value in over.items():
            snap[key] = value
        return ids, snap

    def test_hand_off_checks_on_the_worker(self):
        pat = self.worker_pat()
        ids, snap = self.snapshot()
        # (what, snapshot change, status, error)
        bad_cases = [
            ("local placement", {"run": dict(snap["run"], Placement="local")}, 400,
             "This worker only runs tasks placed in the cloud."),
            ("no ids", {"plan": dict(snap["plan"], ID="")}, 400, "A snapshot needs task, plan and run ids."),
            ("foreign run", {"run": dict(snap["run"], TaskID="x")}, 400,
             "The plan and run must belong to the snapshot's task."),
            ("other drive", {"drive": dict(snap["drive"], ID="other")}, 400, "The drive must be the task's drive."),
            ("task agent", {"task_agents": [{"TaskID": ids["task"], "AgentID": "nobody"}]}, 400,
             "Every task agent must link one of the snapshot's agents to its task."),
        ]
        for what, change, want_status, want_error in bad_cases:
            with self.subTest(what):
                status, out = self.worker.request("POST", "/api/v1/runs", pat, dict(snap, **change))
                self.assertEqual((status, out.get("error")), (want_status, want_error), out)
        status, out = self.worker.request("POST", "/api/v1/runs", pat, raw=b"{not json")
        self.assertEqual((status, out.get("error")), (400, "The run sent to this worker wasn't valid."))
        self.assertEqual(self.worker.rows("SELECT count(*) FROM tasks WHERE id = ?", (ids["task"],)), [("0",)])

        # A crafted host folder and share are dropped: the drive sent ahead
        # lands in the worker's own store, and the caller becomes the task's creator.
        outside = os.path.join(self.worker.tmp.name, "outside")
        os.makedirs(outside)
        status, out = self.worker.request("POST", f"/api/v1/runs/{ids['run']}/drive", pat,
                                          raw=archive({"sent.txt": b"sent\n"}))
        self.assertEqual(status, 200, out)
        crafted = dict(snap, drive=dict(snap["drive"], HostPath=outside, ShareKind="shadow", ShadowGitDir=outside,
                                        LockedByRunID="someone"))
        status, out = self.worker.request("POST", "/api/v1/runs", pat, crafted)
        self.assertEqual((status, out), (201, {"status": "accepted", "run_id": ids["run"]}))
        # Another run on that drive while this one is unfinished: 409.
        ids2, snap2 = self.snapshot()
        snap2["task"]["DriveID"] = ids["drive"]
        snap2["drive"] = dict(snap["drive"])
        status, out = self.worker.request("POST", "/api/v1/runs", pat, snap2)
        self.assertEqual((status, out.get("error")), (409, "This drive is in use by a run. Wait for it to finish."),
                         out)
        # A new drive whose slug is that drive's: its folder on the worker
        # is taken, so the hand-off is refused before anything lands.
        ids3, snap3 = self.snapshot()
        snap3["drive"] = dict(snap3["drive"], Slug=snap["drive"]["Slug"])
        status, out = self.worker.request("POST", f"/api/v1/runs/{ids3['run']}/drive", pat,
                                          raw=archive({"sent.txt": b"clash\n"}))
        self.assertEqual(status, 200, out)
        status, out = self.worker.request("POST", "/api/v1/runs", pat, snap3)
        self.assertEqual((status, out.get("error")), (409, "Another drive of this organisation already has this "
                                                           "drive's folder on the worker."), out)
        self.assertEqual(self.worker.rows("SELECT count(*) FROM runs WHERE id = ?", (ids3["run"],)), [("0",)])
        self.assertEqual(os.listdir(outside), [])
        landed = os.path.join(self.worker.data_dir, "drives", self.org, snap["drive"]["Slug"], "sent.txt")
        with open(landed) as f:
            self.assertEqual(f.read(), "sent\n")
        rows = self.worker.rows("SELECT host_path, share_kind, shadow_git_dir, COALESCE(locked_by_run_id, ''), org_id "
                                "FROM drives WHERE id = ?", (ids["drive"],))
        # The sender's lock is gone; the worker's own run may hold it by now.
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0][:3] + rows[0][4:], ("", "", "", self.org))
        self.assertIn(rows[0][3], ("", ids["run"]))
        self.assertEqual(self.worker.rows("SELECT org_id, created_by FROM tasks WHERE id = ?", (ids["task"],)),
                         [(self.org, "user-" + self.org)])
        # Repeated: 200, nothing new queued, the running drive left alone.
        queued = int(self.worker.rows("SELECT count(*) FROM work_items WHERE payload_json LIKE ?",
                                      (f"%{ids['run']}%",))[0][0])
        status, out = self.worker.request("POST", f"/api/v1/runs/{ids['run']}/drive", pat,
                                          raw=archive({"sent.txt": b"replaced\n"}))
        self.assertEqual(status, 200, out)
        status, out = self.worker.request("POST", "/api/v1/runs", pat, crafted)
        self.assertEqual((status, out), (200, {"status": "accepted", "run_id": ids["run"]}))
        self.assertLessEqual(int(self.worker.rows("SELECT count(*) FROM work_items WHERE payload_json LIKE ?",
                                                  (f"%{ids['run']}%",))[0][0]), queued)
        with open(landed) as f:
            self.assertEqual(f.read(), "sent\n")

        # Ids of another organisation's rows: 409, nothing of theirs changes.
        other = self.auth.control("POST", "/pats", {"user_id": "intruder", "org_id": self.org + "-x",
                                                    "scopes": ["murvo_cloud"]})["token"]
        ids3, snap3 = self.snapshot()
        snap3["task"]["ID"] = ids["task"]
        for part in ("plan", "run"):
            snap3[part]["TaskID"] = ids["task"]
        status, out = self.worker.request("POST", "/api/v1/runs", other, snap3)
        self.assertEqual((status, out.get("error")), (409, REUSED))
        self.assertEqual(self.worker.rows("SELECT org_id, title FROM tasks WHERE id = ?", (ids["task"],)),
                         [(self.org, "Handed")])
        # A project of another organisation is not lent.
        self.worker.execute("INSERT INTO projects (id, org_id, name, created_by, created_at, updated_at) VALUES "
                            "(?, ?, 'p', 'someone', NOW(), NOW())", ("proj-" + ids3["task"], self.org + "-y"))
        ids4, snap4 = self.snapshot()
        snap4["task"]["ProjectID"] = "proj-" + ids3["task"]
        status, out = self.worker.request("POST", "/api/v1/runs", pat, snap4)
        self.assertEqual((status, out.get("error")), (409, REUSED))

        status, out = self.worker.request("GET", "/api/v1/cloud/status", pat)
        self.assertEqual((status, out), (200, {"accept": True, "allowed": True, "org_id": self.org}))
        # Cancel the queued stand-in run so it leaves the worker's pool.
        self.worker.request("POST", f"/api/v1/runs/{ids['run']}/cancel", pat)


    def test_a_hand_off_the_worker_refuses_fails_the_run_here(self):
        # The person's cloud token, revoked since it was stored: the worker
        # refuses the hand-off, and the run is recorded failed, not left waiting.
        user = "user-" + self.org
        revoked = "qb_pat_" + secrets.token_urlsafe(24)
        self.auth.control("POST", "/pats", {"user_id": user, "org_id": self.org, "scopes": ["murvo_cloud"],
                                            "token": revoked})
        self.auth.control("POST", "/fail", {"op": "mint_pat", "status": 201, "body": {
            "success": True, "data": {"id": "pat-revoked", "name": "murvo", "scopes": ["murvo_cloud"],
                                      "secret": revoked}}})
        task_id = self.new_task("Refused", [
            {"id": "a", "role": "writer", "instruction": "Never runs.", "computer_class": "base",
             "token_budget": 1000, "step_cap": 1, "depends_on": []}], [])
        self.assertEqual(self.api("POST", "/cloud/connect"), (200, {"connected": True}))
        self.assertEqual(self.auth.control("POST", "/revoke", {"token": revoked}), {"revoked": True})
        status, out = self.api("POST", f"/tasks/{task_id}/run", {"placement": "cloud"})
        self.assertEqual((status, out.get("code")), (502, "upstream_failed"), out)
        self.assertEqual(self.local.rows("SELECT status, pause_reason FROM runs WHERE id = ?", (out["run_id"],)),
                         [("failed", "failed")])
        self.assertEqual(self.worker.rows("SELECT count(*) FROM runs WHERE id = ?", (out["run_id"],)), [("0",)])


class WorkerAway(Link):
    def test_a_pause_is_held_while_the_worker_is_away_and_delivered_after(self):
        need_podman(self)
        instruction = "Write slow-note.md after thinking it over."
        task_id = self.new_task("Slow note", [
            {"id": "a", "role": "writer", "instruction": instruction, "computer_class": "base",
             "token_budget": 250000, "step_cap": 20, "depends_on": []}],
            [{"match": "Write slow-note.md", "turns": [
                {"delay_ms": 20000, "calls": [{"name": "write", "arguments": {"path": "slow-note.md",
                                                                            "content": "slow\n"}}]},
                {"content": "Wrote slow-note.md."}]}])
        self.connect()
        status, run = self.api("POST", f"/tasks/{task_id}/run", {"placement": "cloud"})
        self.assertEqual(status, 200, run)
        logs = lambda: self.local.log()[-3000:] + "\n--- worker\n" + self.worker.log()[-4000:]  # noqa: E731
        wait_until("the run running here", lambda: self.local.rows(
            "SELECT 1 FROM runs WHERE id = ? AND status = 'running'", (run["ID"],)), 120, logs)

        self.worker.kill()
        status, out = self.api("POST", f"/tasks/{task_id}/pause")
        self.assertEqual((status, out.get("status"), out.get("queued"), out.get("run_id")),
                         (202, "queued", True, run["ID"]), out)
        # A directive is held the same way, behind the pause.
        status, out = self.api("POST", f"/tasks/{task_id}/directives", {"body": "Keep it short."})
        self.assertEqual((status, out.get("status"), out.get("queued"), out.get("run_id")),
                         (202, "queued", True, run["ID"]), out)
        status, out = self.api("GET", f"/cloud/status?run_id={run['ID']}")
        self.assertEqual((status, out["sync"]["queued_commands"]), (200, 2), out)

        self.worker.start_again()
        wait_until("the pause delivered", lambda: self.worker.rows(
            "SELECT 1 FROM runs WHERE id = ? AND status = 'paused'", (run["ID"],)), 90, logs)
        wait_until("the directive delivered", lambda: self.worker.rows(
            "SELECT body FROM directives WHERE task_id = ?", (task_id,)), 30, logs)
        wait_until("the queue empty", lambda: self.api("GET", "/cloud/status")[1]["sync"]["queued_commands"] == 0,
                   30, logs)
        # And it comes back here through the run log, also when the
        # restarted worker had not taken the run up again when it arrived.
        wait_until("the pause shown here", lambda: self.local.rows(
            "SELECT 1 FROM runs WHERE id = ? AND status = 'paused'", (run["ID"],)), 60, logs)
        self.worker.request("POST", f"/api/v1/runs/{run['ID']}/cancel", self.worker_pat())


class Connections(Link):
    """GitHub and Google linked through this device's server to the worker,
    and used there by a step of a cloud run; no token of either connection
    shows in a log or an answer."""

    @classmethod
    def setUpClass(cls):
        keys = tempfile.mkdtemp(prefix="murvo-cloud-conn-")
        key = os.path.join(keys, "app.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                       check=True, capture_output=True)
        public = subprocess.run(["openssl", "pkey", "-in", key, "-pubout"], check=True, capture_output=True).stdout
        # The person's GitHub sign-in token, handed out for the install code.
        cls.gh_user = "ghu_" + secrets.token_hex(12)
        cls.github = base.Session("MURVO_TEST_GITHUB_APP_URL", {
            "public_key": public.decode(), "client_id": "Iv1.cloud", "client_secret": "cloud-app-secret",
            "installations": [{"id": 77, "account": {"login": "acme", "type": "Organization"},
                               "repository_selection": "selected", "repos": ["acme/site"]}],
            "repos": {"acme/site": {"dir": os.path.join(keys, "site.git")}},
            "users": {cls.gh_user: [77]}, "codes": {"code-cloud": cls.gh_user},
            "callback": "http://127.0.0.1:9/integrations/github/callback", "install_code": "code-cloud",
            "install_id": 77})
        cls.google = base.Session("MURVO_TEST_GOOGLE_URL", {"email": "person@example.com"})
        client = os.path.join(keys, "google-client.json")
        with open(client, "w") as f:
            json.dump({"installed": {"client_id": "standin-client.apps.googleusercontent.com",
                                     "client_secret": "standin-secret", "auth_uri": "https://ignored.example/auth",
                                     "token_uri": cls.google.base + "/token"}}, f)
        g = cls.google.base
        # Both services send the person's browser back to this device's
        # server; the test takes that step itself (see back_here).
        cls.worker_env = {
            "GITHUB_APP_CLIENT_ID": "Iv1.cloud", "GITHUB_APP_PRIVATE_KEY_PATH": key,
            "GITHUB_APP_CLIENT_SECRET": "cloud-app-secret", "MURVO_GITHUB_API_URL": cls.github.base,
            "MURVO_GITHUB_WEB_URL": cls.github.base,
            "GOOGLE_OAUTH_CREDENTIALS_PATH": client,
            "GOOGLE_OAUTH_REDIRECT_URL": "http://127.0.0.1:9/integrations/google/callback",
            "MURVO_GOOGLE_AUTH_URL": g + "/o/oauth2/v2/auth", "MURVO_GOOGLE_API_BASE": g,
            "MURVO_GOOGLE_USERINFO_URL": g + "/v1/userinfo", "MURVO_GOOGLE_REVOKE_URL": g + "/revoke",
            "MURVO_GOOGLE_SCRIPT_URL": g}
        try:
            super().setUpClass()
        except BaseException:
            shutil.rmtree(keys, True)
            raise
        cls.addCleanup(shutil.rmtree, keys, True)

    def setUp(self):
        super().setUp()
        self.answers = []

    def api(self, method, path, body=None):
        status, out = super().api(method, path, body)
        self.answers.append(json.dumps(out) if not isinstance(out, str) else out)
        return status, out

    def back_here(self, url, prefix):
        """The person's browser at url (GitHub's or Google's page), sent on
        to this device's callback under prefix: the local server's page."""
        parts = urllib.parse.urlsplit(url)
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
        conn.request("GET", parts.path + "?" + parts.query)
        r = conn.getresponse()
        r.read()
        conn.close()
        self.assertEqual(r.status, 302, url)
        back = urllib.parse.urlsplit(r.getheader("Location"))
        self.assertEqual(back.path, prefix)
        status, page = self.local.request("GET", back.path + "?" + back.query)
        self.answers.append(page if isinstance(page, str) else json.dumps(page))
        return status, page

    def test_a_step_on_the_worker_uses_github_and_google_and_no_token_shows(self):
        need_podman(self)
        self.connect()
        # GitHub: the install started here, finished on the worker.
        status, started = self.api("POST", "/integrations/github/start")
        self.assertEqual(status, 200, (started, self.local.log()[-3000:]))
        status, page = self.back_here(started["url"], "/integrations/github/callback")
        self.assertEqual(status, 200, page)
        self.assertIn("Fenwy Passport is connected to acme.", page)
        # Google: consent with PKCE, the callback passed on to the worker.
        status, started = self.api("POST", "/integrations/google/start")
        self.assertEqual(status, 200, started)
        status, page = self.back_here(started["url"], "/integrations/google/callback")
        self.assertEqual(status, 200, page)
        self.assertIn("Connected as person@example.com.", page)
        status, out = self.api("GET", "/integrations")
        self.assertEqual(status, 200, out)
        views = {v["id"]: v for v in out["integrations"]}
        self.assertEqual([c["account"] for c in views["github"]["connections"]], ["acme"], out)
        self.assertEqual(len(views["google"]["connections"]), 1, out)
        # Nothing of either connection is kept here; the worker has them.
        self.assertEqual(self.local.rows("SELECT key FROM settings WHERE key LIKE 'gh_inst:%' OR key LIKE "
                                         "'g_conn:%'"), [])

        instruction = "File the release issue and list the Drive files."
        task_id = self.new_task("Connected", [
            {"id": "a", "role": "writer", "instruction": instruction, "computer_class": "base",
             "token_budget": 250000, "step_cap": 20, "depends_on": []}],
            [{"match": instruction[:24], "turns": [
                {"calls": [{"name": "mcp__github__github_create_issue", "arguments": {
                    "repo": "acme/site", "title": "Release 2.0", "body": "Filed from the cloud."}}]},
                {"calls": [{"name": "mcp__google__google_drive_list", "arguments": {}}]},
                {"content": "Filed and listed."}]}])
        status, run = self.api("POST", f"/tasks/{task_id}/run", {"placement": "cloud"})
        self.assertEqual(status, 200, run)
        run_id = run["ID"]
        logs = lambda: self.local.log()[-3000:] + "\n--- worker\n" + self.worker.log()[-5000:]  # noqa: E731
        # Each service asks its owner for a passport; the ask comes back here
        # and the answer goes to the worker. Every ask is allowed.
        answered = {}

        def finished():
            for ask_id, question in self.local.rows(
                    "SELECT a.id, a.question FROM asks a JOIN step_runs sr ON sr.id = a.step_run_id "
                    "WHERE sr.run_id = ? AND a.status = 'open'", (run_id,)):
                if ask_id not in answered:
                    status, out = self.api("POST", f"/asks/{ask_id}/answer", {"answer": "allow"})
                    self.assertEqual(status, 200, (question, out))
                    answered[ask_id] = question
            return task_status(self.local, task_id)

        self.assertEqual(wait_until("the task at review here", finished, 300, logs), "review")
        passports = sorted(q.split(" passport?")[0] for q in answered.values() if " passport?" in q)
        self.assertEqual(passports, ["Approve a GitHub", "Approve a Google Workspace"], answered)

        # Both calls went through on the worker, each to its stand-in.
        ledger = self.worker.rows("SELECT l.tool, l.outcome, l.result_json FROM call_ledgers l JOIN step_runs sr "
                                  "ON sr.id = l.step_run_id WHERE sr.run_id = ? ORDER BY l.created_at", (run_id,))
        self.assertEqual([r[1] for r in ledger], ["ok", "ok"], ledger)
        self.assertTrue(ledger[0][0].endswith("create_issue") and ledger[1][0].endswith("drive_list"), ledger)
        state = self.github.control("GET", "/state")
        self.assertEqual([(i["repo"], i["title"]) for i in state["issues"]], [("acme/site", "Release 2.0")])
        self.assertTrue(state["tokens"], state)
        google = self.google.control("GET", "/state")
        self.assertTrue(google["queries"], google)
        told = [m.get("content", "") for r in self.router.requests("/chat/completions")
                for m in r["body"].get("messages", []) if m.get("role") == "tool"]
        self.assertTrue(any("issues/" in str(t) for t in told), told)

        # No token of either connection in a log or an answer: the person's
        # GitHub sign-in, the installation tokens minted for the calls, and
        # Google's refresh and access tokens.
        tokens = [self.gh_user, "cloud-app-secret"] + [t["value"] for t in state["tokens"]]
        tokens += [t["token"] for t in google["refresh"] + google["access"]]
        self.assertGreaterEqual(len(tokens), 5, tokens)
        seen = {"local log": self.local.log(), "worker log": self.worker.log(),
                "answers here": "\n".join(self.answers), "ledger": json.dumps(ledger),
                "what the models were sent": json.dumps(self.router.requests())}
        seen["ledger here"] = json.dumps(self.local.rows("SELECT * FROM call_ledgers"))
        seen["worker settings"] = json.dumps(self.worker.rows("SELECT key, value FROM settings"))
        for n, token in enumerate(tokens):
            for where, text in seen.items():
                # Named, not shown: the message stays short and tells no token.
                self.assertFalse(token in text, f"connection token {n} in the {where}")


if __name__ == "__main__":
    base.BIN = sys.argv.pop(1)
    unittest.main()
