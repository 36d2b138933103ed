"""What the cloud link's end-to-end tests share: one worker (PostgreSQL,
podman computers) and one local server (SQLite) for a class, each case in an
organisation of its own; a TCP relay to put between them; drive archives."""
import io
import os
import socket
import sys
import tarfile
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tasks"))
import tasks_e2e_test as base  # noqa: E402

INTERNAL = "standin-internal-token"
# The worker's refusal of reused ids, as the error middleware words it.
REUSED = "The snapshot reuses an id that belongs to something else."


def writer(name, text):
    return [{"calls": [{"name": "write", "arguments": {"path": name, "content": text}}]}, {"content": f"Wrote {name}."}]


def archive(files):
    """A drive archive (gzip of a tar) of name -> bytes."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def run_drive(test, task_id):
    return test.local.rows("SELECT drive_id FROM tasks WHERE id = ?", (task_id,))[0][0]


class ClassCleanups:
    """Cleanups of class-wide fixtures (pg_schema_url's among them), run at
    the end of the class."""

    @classmethod
    def addCleanup(cls, fn, *args, **kwargs):
        cls.cleanups.append((fn, args, kwargs))

    @classmethod
    def run_cleanups(cls):
        for fn, args, kwargs in reversed(cls.cleanups):
            fn(*args, **kwargs)
        cls.cleanups = []


class Services(ClassCleanups, unittest.TestCase):
    """The stand-ins' sessions for a class, and servers made from them."""

    @classmethod
    def setUpClass(cls):
        cls.auth = base.Session("MURVO_TEST_AUTH_URL", {"internal_token": INTERNAL})
        cls.router = base.Session("MURVO_TEST_ROUTER_URL", {"fallback": {"content": "Done."}})
        cls.keys = base.Session("MURVO_TEST_KEYSERVICE_URL", {"internal_token": base.KEY_TOKEN})
        cls.chat = base.Session("MURVO_TEST_VASK_URL", {"internal_token": "chat-internal"})
        cls.cleanups = []

    @classmethod
    def tearDownClass(cls):
        cls.run_cleanups()

    @classmethod
    def common_env(cls):
        return {"SMART_ROUTER_URL": cls.router.base, "QUENDEL_BASE_URL": cls.keys.base,
                "QUENDEL_INTERNAL_TOKEN": base.KEY_TOKEN}

    @classmethod
    def new_worker(cls, pg, env=None):
        """A worker on the database at pg; env over its usual settings."""
        return base.Server("worker", dict(cls.common_env(), **{
            "QUIBRA_AUTH_API_URL": cls.auth.base, "QUIBRA_AUTH_INTERNAL_TOKEN": INTERNAL,
            "MURVO_WORKER_COMPUTE": "podman", "MURVO_CLOUD_ACCEPT": "true"} | (env or {})), pg)

    @classmethod
    def new_local(cls, worker_url, env=None):
        """A local server linked to the worker at worker_url; env over its usual settings."""
        return base.Server("local", dict(cls.common_env(), **{
            "AUTH_JWKS_URL": cls.auth.base + "/.well-known/jwks.json", "AUTH_ISSUER": base.ISSUER,
            "QUIBRA_AUTH_API_URL": cls.auth.base, "VASK_BASE_URL": cls.chat.base,
            "VASK_INTERNAL_TOKEN": "chat-internal", "MURVO_WORKER_URL": worker_url} | (env or {})))


class Link(Services):
    """One worker and one local server for the class; each case its own organisation."""

    # Settings of the class's worker and local server over their usual ones.
    worker_env = {}
    local_env = {}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pg = base.e2e.pg_schema_url(cls, "cloud_link_")
        cls.worker = cls.new_worker(cls.pg, cls.worker_env)
        cls.local = cls.new_local(f"http://127.0.0.1:{cls.worker.port}//", cls.local_env)

    @classmethod
    def tearDownClass(cls):
        cls.local.stop()
        cls.worker.stop()
        super().tearDownClass()

    def setUp(self):
        self.org = "org-" + self._testMethodName.removeprefix("test_")[:30] + "-" + uuid.uuid4().hex[:6]
        self.token = self.auth.control("POST", "/mint", {"org_id": self.org, "sub": "user-" + self.org})["token"]

    def api(self, method, path, body=None):
        return self.local.request(method, "/api/v1" + path, self.token, body)

    def connect(self):
        status, out = self.api("POST", "/cloud/connect")
        self.assertEqual((status, out), (200, {"connected": True}))
        return self.worker_pat()

    def worker_pat(self):
        return self.auth.control("POST", "/pats", {"user_id": "user-" + self.org, "org_id": self.org,
                                                   "scopes": ["murvo_cloud"]})["token"]

    def new_task(self, title, steps, agents):
        self.router.control("POST", "/script", {"replies": [base.plan_reply(steps)], "agents": agents})
        status, out = self.api("POST", "/tasks", {"title": title, "brief": title + "."})
        self.assertEqual(status, 200, out)
        return out["task_id"]

    def local_drive(self, task_id):
        slug, org = self.local.rows("SELECT COALESCE(NULLIF(d.slug, ''), d.id), d.org_id FROM drives d JOIN tasks t "
                                    "ON t.drive_id = d.id WHERE t.id = ?", (task_id,))[0]
        return os.path.join(self.local.data_dir, "drives", org, slug)

    def worker_drive(self, task_id):
        slug = self.worker.rows("SELECT COALESCE(NULLIF(d.slug, ''), d.id) FROM drives d JOIN tasks t ON "
                                "t.drive_id = d.id WHERE t.id = ?", (task_id,))[0][0]
        return os.path.join(self.worker.data_dir, "drives", self.org, slug)


class Relay:
    """A TCP relay to the worker on a port of its own. `passing(data,
    upload, conn)` sees each chunk before it goes on (upload: from the local
    server); conn is a dict per connection, for both directions."""

    def __init__(self, port):
        self.target = port
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def passing(self, data, upload, conn):
        pass

    def accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        try:
            upstream = socket.create_connection(("127.0.0.1", self.target))
        except OSError:
            client.close()
            return
        conn = {}

        def pump(src, dst, upload):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    self.passing(data, upload, conn)
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                for s in (src, dst):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        threading.Thread(target=pump, args=(client, upstream, True), daemon=True).start()
        pump(upstream, client, False)

    def close(self):
        self.sock.close()


class PacedProxy(Relay):
    """A relay to the worker that passes a drive upload slowly (`pace`
    seconds a chunk, changeable) and says when a megabyte of it has gone
    through."""

    def __init__(self, port, pace):
        super().__init__(port)
        self.pace = pace
        self.under_way = threading.Event()

    def passing(self, data, upload, conn):
        if not upload:
            return
        if b"POST /api/v1/runs/" in data and b"/drive HTTP/1.1" in data:
            conn["drive"] = 0
        if "drive" in conn:
            conn["drive"] += len(data)
            if conn["drive"] > (1 << 20):
                self.under_way.set()
            time.sleep(self.pace)


class Relayed(Link):
    """Link, with the class's local server reaching the worker through a relay."""

    @classmethod
    def relay(cls, worker_port):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.local.stop()
        cls.proxy = cls.relay(cls.worker.port)
        cls.local = cls.new_local(f"http://127.0.0.1:{cls.proxy.port}", cls.local_env)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.proxy.close()
