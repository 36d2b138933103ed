#!/usr/bin/env python3
"""A cloud-placed run on a worker whose computers are cloud VMs, on the real
binaries: the compute stand-in's VMs are real sshd servers (as root) whose
podman is the machine's. The run is seeded as the cloud link would leave it;
the step runs in a container on a stand-in VM with the pushed drive, the file
it writes comes back into the task's drive, and the VM is deleted when the
run releases it.

Usage: gce_e2e_test.py BINARY [unittest args].
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.request
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tasks"))
import tasks_e2e_test as base  # noqa: E402
from e2e import need_podman, task_status, wait_until  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
INSTRUCTION = "Write cloud.md saying from the VM."


class CloudRunOnAVM(unittest.TestCase):
    def setUp(self):
        need_podman(self)
        if os.geteuid() != 0 or not os.path.exists("/usr/sbin/sshd"):
            self.skipTest("needs root and openssh-server")
        self.auth = base.Session("MURVO_TEST_AUTH_URL")
        self.router = base.Session("MURVO_TEST_ROUTER_URL")
        self.keys = base.Session("MURVO_TEST_KEYSERVICE_URL", {"internal_token": base.KEY_TOKEN})
        self.pg = base.e2e.pg_schema_url(self, "gce_run_")
        self.compute = subprocess.Popen(["node", os.path.join(ROOT, "standins", "compute-engine.mjs")],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (self.compute.terminate(), self.compute.wait(), self.compute.stdout.close()))
        self.compute_url = self.compute.stdout.readline().strip()
        self.tmp = tempfile.mkdtemp(prefix="gce-run-")
        os.chmod(self.tmp, 0o700)
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.tmp]))
        key = os.path.join(self.tmp, "id")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        port = 20000 + os.getpid() % 20000
        net = os.getpid() % 200 + 20
        self.control("/config", {"vm_script": os.path.join(ROOT, "standins", "compute-vm.sh"), "ssh_port": port,
                                 "addresses": [f"127.93.{net}.{i}" for i in range(10, 20)]})
        env = {"QUIBRA_AUTH_API_URL": self.auth.base, "QUIBRA_AUTH_INTERNAL_TOKEN": "standin-internal-token",
               "SMART_ROUTER_URL": self.router.base, "QUENDEL_BASE_URL": self.keys.base,
               "QUENDEL_INTERNAL_TOKEN": base.KEY_TOKEN, "GOOGLE_CLOUD_PROJECT": "proj",
               "GOOGLE_CLOUD_ZONE": "zone-a1", "TMPDIR": self.tmp,
               "MURVO_GCE_API_URL": self.compute_url + "/compute/v1", "MURVO_GCE_ACCESS_TOKEN": "standin-token",
               "MURVO_GCE_SSH_USER": "root", "MURVO_GCE_SSH_KEY": key, "MURVO_GCE_SSH_EXTRA_ARGS": f"-p {port}",
               "MURVO_GCE_TIME_SCALE": "6"}
        self.worker = base.Server("worker", env, self.pg)
        self.addCleanup(self.worker.stop)
        self.addCleanup(self.remove_containers)
        self.pat = self.auth.control("POST", "/pats", {"user_id": "u-vm", "org_id": "org-vm",
                                                      "email": "vm@example.test"})["token"]

    def remove_containers(self):
        # A real VM takes its container with it; a stand-in VM's container
        # lives in this machine's podman and is removed here.
        for (name,) in self.worker.rows("SELECT container FROM computers WHERE container IS NOT NULL"):
            if name:
                subprocess.run(["podman", "rm", "-f", "-t", "0", name], capture_output=True)

    def control(self, route, body=None):
        req = urllib.request.Request(self.compute_url + "/_control" + route,
                                     method="POST" if body is not None else "GET",
                                     data=json.dumps(body).encode() if body is not None else None,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def seed(self):
        ids = {k: str(uuid.uuid4()) for k in ("task", "plan", "step", "run", "item", "drive")}
        w = self.worker
        w.execute("INSERT INTO drives (id, org_id, name, slug, scratch, created_at, updated_at) VALUES "
                  "(?, 'org-vm', 'VM notes', 'vm-notes', FALSE, NOW(), NOW())", (ids["drive"],))
        w.execute("INSERT INTO tasks (id, org_id, project_id, title, brief, status, created_by, scratch, drive_id, "
                  "created_at, updated_at) VALUES (?, 'org-vm', '', 'Work on a VM', 'Write one note.', "
                  "'queued', 'u-vm', FALSE, ?, NOW(), NOW())", (ids["task"], ids["drive"]))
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

    def test_the_step_runs_on_a_vm_and_its_file_comes_back(self):
        self.router.control("POST", "/script", {
            "agents": [{"match": "Write cloud.md", "turns": [
                {"calls": [{"name": "write", "arguments": {"path": "cloud.md", "content": "from the VM\n"}}]},
                {"content": "Wrote cloud.md."},
            ]}],
            "fallback": {"content": "The note is written."},
        })
        status, body = self.worker.request("GET", "/api/v1/computers", self.pat)
        self.assertEqual(status, 200, body)
        ids = self.seed()
        final = wait_until("the task finished", lambda: task_status(self.worker, ids["task"]), 300, self.worker.log)
        attempts = self.worker.rows("SELECT id, status, error FROM step_runs WHERE run_id = ?", (ids["run"],))
        self.assertEqual(final, "review", (attempts, self.worker.log()[-6000:]))
        state = self.control("/state")
        self.assertEqual(len(state["inserts"]), 1)
        self.assertEqual(state["inserts"][0]["labels"]["murvo-step-run"] != "", True)
        # The run releases its computer once it has ended: the drive comes back, then the VM goes.
        wait_until("the VM deleted", lambda: self.control("/state")["vms"] == [], 120, self.worker.log)
        computers = self.worker.rows("SELECT provider, status, host_id FROM computers")
        self.assertEqual([c[0] for c in computers], ["gce"])
        notes = [os.path.join(r, f) for r, _, fs in os.walk(self.worker.data_dir) for f in fs if f == "cloud.md"]
        self.assertEqual(len(notes), 1, (notes, self.worker.log()[-4000:]))
        with open(notes[0]) as f:
            self.assertEqual(f.read(), "from the VM\n")
        self.assertIn("GCE compute provider registered", self.worker.log())


if __name__ == "__main__":
    base.BIN = sys.argv.pop(1)
    unittest.main()
