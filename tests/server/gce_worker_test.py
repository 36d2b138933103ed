"""A worker whose computers are cloud VMs, against the compute stand-in whose
VMs are real sshd servers (run as root): at start it re-attaches every live
VM before its loops and removes only its own orphans; a kill -9 leaves no ssh
behind, and the restarted worker re-attaches and spares the VM again.

    python3 gce_worker_test.py path/to/murvo-server -v
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402
from e2e import free_port, psql  # noqa: E402

BIN = None
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def ssh_processes(addr):
    out = subprocess.run(["pgrep", "-f", f"ssh -N -T .*{addr}"], capture_output=True, text=True)
    return [line for line in out.stdout.split() if line]


class GCEWorker(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0 or not os.path.exists("/usr/sbin/sshd"):
            self.skipTest("needs root and openssh-server")
        self.url = e2e.pg_schema_url(self, "gce_it_")
        self.standin = subprocess.Popen(["node", os.path.join(ROOT, "standins", "compute-engine.mjs")],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (self.standin.terminate(), self.standin.wait(), self.standin.stdout.close()))
        self.base = self.standin.stdout.readline().strip()
        self.tmp = tempfile.mkdtemp(prefix="gce-it-")
        os.chmod(self.tmp, 0o700)
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.tmp]))
        self.key = os.path.join(self.tmp, "id")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.key], check=True)
        self.port = 20000 + os.getpid() % 20000
        net = os.getpid() % 200 + 20
        self.control("/config", {"vm_script": os.path.join(ROOT, "standins", "compute-vm.sh"),
                                 "ssh_port": self.port, "addresses": [f"127.92.{net}.{i}" for i in range(10, 20)]})

    def control(self, route, body=None):
        req = urllib.request.Request(self.base + "/_control" + route, method="POST" if body is not None else "GET",
                                     data=json.dumps(body).encode() if body is not None else None,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def vm_names(self):
        return sorted(v["name"] for v in self.control("/state")["vms"])

    def env(self, port):
        return {"MURVO_SERVER_MODE": "worker", "QUIBRA_AUTH_INTERNAL_TOKEN": "t", "DATABASE_URL": self.url,
                "GOOGLE_CLOUD_PROJECT": "proj", "GOOGLE_CLOUD_ZONE": "zone-a1", "TMPDIR": self.tmp,
                "MURVO_GCE_API_URL": self.base + "/compute/v1", "MURVO_GCE_ACCESS_TOKEN": "standin-token",
                "MURVO_GCE_SSH_USER": "root", "MURVO_GCE_SSH_KEY": self.key,
                "MURVO_GCE_SSH_EXTRA_ARGS": f"-p {self.port}", "MURVO_GCE_TIME_SCALE": "6", "PORT": str(port)}

    def test_reattach_orphans_and_kill(self):
        # A first start makes the tables and draws the deployment's id.
        port = free_port()
        s = e2e.Process([BIN], self.env(port), prefix="gce-it-")
        self.addCleanup(s.stop)
        s.wait_listening(port)
        s.stop()
        worker = psql(self.url, "SELECT value FROM settings WHERE key = 'gce_worker_id'")[0][0]
        self.assertRegex(worker, r"^[0-9a-f]{16}$")

        mine = {"murvo-managed": "true", "murvo-worker": worker}
        with open(self.key + ".pub") as f:
            pub = f.read().strip()
        live = self.control("/vms", {"name": "murvo-live", "host": True, "ssh_key": pub, "labels": mine})
        addr = live["networkInterfaces"][0]["networkIP"]
        for name, labels in (("murvo-orphan", mine),
                             ("murvo-other", {"murvo-managed": "true", "murvo-worker": "someone-else"})):
            self.control("/vms", {"name": name, "labels": labels})
        for name in ("murvo-live", "murvo-orphan", "murvo-other"):
            self.control("/age", {"name": name, "minutes": 60})
        # The live VM's row and the host key the worker learned when it made it.
        deadline = time.time() + 20
        scan = ""
        while time.time() < deadline and not scan:
            scan = subprocess.run(["ssh-keyscan", "-p", str(self.port), "-t", "ed25519", addr],
                                  capture_output=True, text=True).stdout.strip()
            time.sleep(0.2)
        self.assertTrue(scan, "the VM's sshd never answered")
        line = "murvo-live " + scan.split(" ", 1)[1] + "\n"
        psql(self.url, "INSERT INTO settings (org_id, user_id, key, value, updated_at) VALUES "
                       f"('murvo-gce-host-keys', 'murvo-live', '{addr}', '{line}', NOW())")
        psql(self.url, "INSERT INTO computers (id, org_id, class, provider, external_id, status, host_id, host_addr, "
                       "container, used_sec, created_at, updated_at) VALUES ('c1', 'o1', 'base', 'gce', 'murvo-live', "
                       f"'active', 'murvo-live', '{addr}', 'murvo-c1', 0, NOW(), NOW())")

        port = free_port()
        s = e2e.Process([BIN], self.env(port), prefix="gce-it-")
        self.addCleanup(s.stop)
        s.wait_listening(port, timeout=90)
        log = s.log()
        self.assertIn("GCE compute provider registered", log)
        self.assertIn("gce: podman answered", log)
        self.assertEqual(self.vm_names(), ["murvo-live", "murvo-other"])
        self.assertEqual(len(ssh_processes(addr)), 1)

        # A crash leaves no ssh behind.
        s.proc.kill()
        s.proc.wait(timeout=15)
        deadline = time.time() + 10
        while time.time() < deadline and ssh_processes(addr):
            time.sleep(0.1)
        self.assertEqual(ssh_processes(addr), [])

        # The restarted worker re-attaches and spares the VM again.
        s.log_file.write(b"\n---- started again ----\n")
        s.log_file.flush()
        s._spawn()
        s.wait_listening(port, timeout=90)
        again = s.log().split("---- started again ----")[1]
        self.assertIn("gce: podman answered", again)
        self.assertEqual(self.vm_names(), ["murvo-live", "murvo-other"])
        s.stop()
        self.assertEqual(ssh_processes(addr), [], "Close ends the forwards on the way out")


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main()
