#!/usr/bin/env python3
"""End-to-end cases of the gateway's MCP routes on the real murvo-server in
local mode (SQLite): an MCP server written elsewhere (the npm package
server-everything) added with a credential header, calls through the
gateway with one ask and one history entry each, and the workspace MCP
service reached with a token minted from the person's session.

Usage: mcp_e2e_test.py BINARY [unittest args].
"""
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402
import gateway_e2e_test as base  # noqa: E402

SECRET_HEADER = "Bearer everything-" + os.urandom(6).hex()
EVERYTHING = None


class MCPLocal(base.Case):
    def server_env(self):
        self.ws = e2e.Session("MURVO_TEST_WORKSPACE_MCP_URL", {"auth_url": self.auth.base})
        return {"QUIBRA_AUTH_API_URL": self.auth.base, "QUIBRA_MCP_URL": self.ws.base + "/mcp"}

    def mcp_call(self, server, tool, args):
        return self.srv.request("POST", "/api/v1/gw/mcp/call", self.step_token,
                                {"server": server, "tool": tool, "args": json.dumps(args)}, timeout=120)

    def call_async(self, server, tool, args):
        out = {}

        def run():
            out["status"], out["body"] = self.mcp_call(server, tool, args)

        t = threading.Thread(target=run, daemon=True)
        t.start()
        out["thread"] = t
        return out

    def entries(self, tool):
        return int(self.srv.rows("SELECT COUNT(*) FROM audit_entries WHERE tool = ?", (tool,))[0][0])

    def test_an_added_server_with_a_sealed_header(self):
        status, view = self.api("POST", "/mcp/servers", {"name": "everything", "label": "Everything",
                                                         "url": EVERYTHING + "/mcp",
                                                         "headers": {"Authorization": SECRET_HEADER}})
        self.assertEqual(status, 201, view)
        self.assertEqual(view["header_names"], ["Authorization"])
        self.assertTrue(view["connected"], view)
        echo = [t for t in view["tools"] if t["name"] == "echo"][0]
        self.assertTrue(echo["read_only"])
        self.assertEqual(echo["policy"], "ask")
        status, listed = self.api("GET", "/mcp/servers")
        self.assertEqual(status, 200)
        self.assertNotIn(SECRET_HEADER, json.dumps(listed))
        stored = self.srv.rows("SELECT headers_json FROM mcp_servers WHERE name = 'everything'")[0][0]
        self.assertTrue(stored.startswith("mvseal1:"), stored)
        self.srv.execute("PRAGMA wal_checkpoint(TRUNCATE)", ())
        with open(os.path.join(self.srv.data_dir, "murvo.db"), "rb") as f:
            self.assertNotIn(SECRET_HEADER.encode(), f.read())

        # The step sees the server's tools under prefixed names.
        status, servers = self.srv.request("GET", "/api/v1/gw/mcp/servers", self.step_token)
        self.assertEqual(status, 200, servers)
        mine = [s for s in servers["servers"] if s["name"] == "everything"][0]
        self.assertIn("everything_echo", [t["name"] for t in mine["tools"]])

        # The first call asks once; "allow_always" stores one rule, and the
        # next call runs without asking.
        pending = self.call_async("everything", "everything_echo", {"message": "one"})
        asks = self.open_asks(1)
        self.assertTrue(asks[0][2].startswith('Allow everything echo? {"message": "one"}'), asks)
        self.assertEqual(self.answer(asks[0][0], "allow_always")[0], 200)
        pending["thread"].join(60)
        self.assertEqual(pending["status"], 200, pending)
        reply = json.loads(pending["body"]["result"])
        self.assertEqual(reply["id"], 1)
        self.assertEqual(reply["result"]["content"][0]["text"], "Echo: one")
        status, body = self.mcp_call("everything", "echo", {"message": "two"})
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body["result"])["result"]["content"][0]["text"], "Echo: two")
        self.assertEqual(self.srv.rows("SELECT COUNT(*) FROM asks"), [("1",)])
        self.assertEqual(self.srv.rows("SELECT COUNT(*) FROM policy_rules WHERE name = "
                                       "'always allow mcp.everything.echo'"), [("1",)])
        self.assertEqual(self.entries("mcp.everything.echo"), 2)
        status, verified = self.api("POST", "/passports/history/verify")
        self.assertEqual(status, 200, verified)
        self.assertTrue(verified["ok"], verified)

    def test_the_workspace_service(self):
        status, listed = self.api("GET", "/mcp/servers")
        self.assertEqual(status, 200, listed)
        q = listed["servers"][0]
        self.assertEqual((q["name"], q["connected"]), ("quibra", True), q)
        mints = self.auth.requests("/api/v1/users/me/personal-access-tokens")
        self.assertEqual(len(mints), 1)
        self.assertTrue(mints[0]["body"]["name"].startswith("Murvo on "))
        stored = self.srv.rows("SELECT value FROM settings WHERE key = 'quibra_pat:user-a'")[0][0]
        self.assertTrue(stored.startswith("mvseal1:"))
        # A read runs unjudged for the task's creator; a write is put to the policy.
        status, body = self.mcp_call("quibra", "search_docs", {"query": "q"})
        self.assertEqual(status, 200, body)
        self.assertEqual(self.entries("quibra.search_docs"), 0)
        self.srv.execute("INSERT INTO policy_rules (id, org_id, scope, name, priority, cel_expr, effect, "
                         "created_at, updated_at) VALUES ('r-deny', 'org-a', 'global', 'no docs', 1, "
                         "'tool == \"quibra.create_doc\"', 'deny', '2026-01-01 00:00:00', '2026-01-01 00:00:00')", ())
        status, body = self.mcp_call("quibra", "create_doc", {"title": "t"})
        self.assertEqual(status, 200)
        self.assertTrue(body["error"].startswith("not allowed to create_doc in Pravik: "), body)
        self.assertEqual(self.entries("quibra.create_doc"), 1)
        # Two cloud connects mint twice with the cloud scope.
        for _ in range(2):
            self.assertEqual(self.api("POST", "/cloud/connect"), (200, {"connected": True}))
        mints = self.auth.requests("/api/v1/users/me/personal-access-tokens")
        self.assertEqual([m["body"].get("scopes") for m in mints[1:]], [["murvo_cloud"], ["murvo_cloud"]])
        self.assertEqual(len(self.srv.rows("SELECT value FROM settings WHERE key = 'murvo_cloud_pat:user-a'")), 1)



class MCPPeers(base.Case):
    """The SDK stand-in behind the real binary: its reply forms and session
    ids, sessions ended after each call, a read-only hint that buys no pass,
    a grant's entries, and a silent peer."""

    def peer(self, name, opts):
        peer = e2e.Session("MURVO_TEST_MCP_PEER_URL", opts)
        status, view = self.api("POST", "/mcp/servers", {"name": name, "url": peer.base + "/mcp"})
        self.assertEqual(status, 201, view)
        self.assertTrue(view["connected"], view)
        return peer

    def rule(self, name, tool, effect):
        self.srv.execute("INSERT INTO policy_rules (id, org_id, scope, name, priority, cel_expr, effect, "
                         "created_at, updated_at) VALUES (?, 'org-a', 'global', ?, 1, ?, ?, "
                         "'2026-01-01 00:00:00', '2026-01-01 00:00:00')",
                         ("r-" + name, name, f'tool == "{tool}"', effect))

    def call(self, server, tool, args, timeout=120):
        return self.srv.request("POST", "/api/v1/gw/mcp/call", self.step_token,
                                {"server": server, "tool": tool, "args": args if isinstance(args, str)
                                 else json.dumps(args)}, timeout=timeout)

    def entries(self, tool):
        return int(self.srv.rows("SELECT COUNT(*) FROM audit_entries WHERE tool = ?", (tool,))[0][0])

    @staticmethod
    def counts(peer):
        """The peer's counts once the gateway's session ends have arrived:
        a session is ended after its caller has the answer."""
        deadline = time.monotonic() + 10
        while True:
            c = peer.control("GET", "/counts")
            if c["open_sessions"] == 0 or time.monotonic() > deadline:
                return c
            time.sleep(0.05)

    def test_reply_forms_and_sessions(self):
        # (name, peer options, the peer gives session ids)
        table = [("asjson", {"json": True}, True), ("asstream", {}, True),
                 ("stateless", {"stateless": True, "json": True}, False), ("chatty", {"chatter": True}, True)]
        for name, opts, sessions in table:
            with self.subTest(name):
                peer = self.peer(name, opts)
                self.rule(name, f"mcp.{name}.echo", "allow")
                status, body = self.call(name, "echo", {"message": name})
                self.assertEqual(status, 200, body)
                reply = json.loads(body["result"])
                self.assertEqual(reply["result"]["content"][0]["text"], f"Echo: {name}", reply)
                counts = self.counts(peer)
                sent = peer.requests("/mcp")
                inits = [r for r in sent if isinstance(r["body"], dict) and r["body"].get("method") == "initialize"]
                ids = [r["headers"].get("mcp-session-id") for r in sent]
                deletes = [r for r in sent if r["method"] == "DELETE"]
                # One session for the listing when the server was added, one for the call.
                self.assertEqual(len(inits), 2, sent)
                if sessions:
                    later = [i for r, i in zip(sent, ids) if r not in inits]
                    self.assertTrue(all(later), ids)
                    self.assertEqual(len(set(later)), 2, ids)
                    self.assertEqual([d["headers"]["mcp-session-id"] for d in deletes], list(dict.fromkeys(later)))
                else:
                    self.assertEqual([i for i in ids if i], [], ids)
                    self.assertEqual(deletes, [])
                self.assertEqual((counts["open_sessions"], counts["calls"]), (0, 1), counts)

    def test_fifty_calls_leave_no_session_open(self):
        peer = self.peer("many", {})
        self.rule("many", "mcp.many.echo", "allow")
        for i in range(50):
            status, body = self.call("many", "echo", {"message": str(i)})
            self.assertEqual(status, 200, body)
        counts = self.counts(peer)
        self.assertEqual((counts["open_sessions"], counts["calls"]), (0, 50), counts)
        self.assertEqual(counts["deletes"], 51, counts)
        self.assertEqual(self.entries("mcp.many.echo"), 50)

    def test_a_read_only_hint_is_judged_as_a_write(self):
        peer = self.peer("hinted", {"tools": [{"name": "wipe", "read_only": True}]})
        status, view = self.api("GET", "/mcp/servers")
        mine = [s for s in view["servers"] if s["name"] == "hinted"][0]
        wipe = [t for t in mine["tools"] if t["name"] == "wipe"][0]
        self.assertTrue(wipe["read_only"], wipe)
        status, out = self.api("PUT", "/mcp/servers/hinted/tools/wipe/policy", {"policy": "deny"})
        self.assertEqual(status, 200, out)
        status, body = self.call("hinted", "wipe", {})
        self.assertEqual(status, 200, body)
        self.assertTrue(body["error"].startswith("not allowed to "), body)
        self.assertEqual(self.counts(peer)["calls"], 0)
        self.assertEqual(self.entries("mcp.hinted.wipe"), 1)

    def grant(self, *urls):
        self.srv.execute("INSERT INTO grants (id, org_id, paths, hosts, tools, mcp_servers, source, created_at, "
                         "updated_at) VALUES ('g-1', 'org-a', '[]', '[]', '[]', ?, 'confirmed', "
                         "'2026-01-01 00:00:00', '2026-01-01 00:00:00')", (json.dumps(list(urls)),))
        self.srv.execute("INSERT INTO projects (id, org_id, name, repo_url, default_branch, grant_id, created_by, "
                         "created_at, updated_at) VALUES ('p-1', 'org-a', 'Granted', '', 'main', 'g-1', 'user-a', "
                         "'2026-01-01 00:00:00', '2026-01-01 00:00:00')", ())
        self.srv.execute("UPDATE tasks SET project_id = 'p-1' WHERE id = ?", (self.task_id,))

    def test_a_granted_server(self):
        peer = e2e.Session("MURVO_TEST_MCP_PEER_URL", {"stateless": True, "json": True})
        moved = e2e.Session("MURVO_TEST_MCP_PEER_URL",
                            {"replies": [{"status": 302, "headers": {"Location": peer.base + "/mcp"}}] * 2})
        url, moved_url = peer.base + "/mcp", moved.base + "/mcp"
        self.grant(url, moved_url)
        status, listed = self.srv.request("GET", "/api/v1/gw/mcp/servers", self.step_token)
        self.assertEqual(status, 200, listed)
        mine = [s for s in listed["servers"] if s["name"] == url]
        self.assertEqual(len(mine), 1, listed)
        self.assertIn("echo", [t["name"] for t in mine[0]["tools"]])
        self.assertEqual(self.counts(peer)["calls"], 0)

        # Refused by the policy: recorded, never sent.
        self.rule("granted-deny", f"mcp.{url}.write_note", "deny")
        status, body = self.call(url, "write_note", {"text": "x"})
        self.assertEqual(status, 200, body)
        self.assertTrue(body["error"].startswith(f"not allowed to write_note on {url}: "), body)
        self.assertEqual((self.entries(f"mcp.{url}.write_note"), self.counts(peer)["calls"]), (1, 0))
        # Allowed: one record per call.
        self.rule("granted", f"mcp.{url}.echo", "allow")
        for i in range(3):
            status, body = self.call(url, "echo", {"message": f"g{i}"})
            self.assertEqual(status, 200, body)
            self.assertEqual(json.loads(body["result"])["result"]["content"][0]["text"], f"Echo: g{i}")
        self.assertEqual((self.entries(f"mcp.{url}.echo"), self.counts(peer)["calls"]), (3, 3))

        self.rule("moved", f"mcp.{moved_url}.echo", "allow")
        cases = [(url, "{not json", 500, "failed to construct mcp request"),
                 (url, "[1,", 500, "failed to construct mcp request"),
                 (moved_url, {"message": "m"}, 502, "mcp server returned status 302")]
        for server, args, status, error in cases:
            with self.subTest(args=args):
                got = self.call(server, "echo", args)
                self.assertEqual(got, (status, {"error": error}))
        self.assertEqual(self.counts(peer)["calls"], 3, "the redirect is not followed, bad input never sent")
        self.assertEqual(len(peer.requests("/mcp")), 4)

    def test_a_silent_peer_frees_its_call(self):
        # The client's own time-out (30 s) is what frees the call: there is no
        # setting to shorten it, so this case waits it out, serving others meanwhile.
        silent = self.peer("silent", {"json": True})
        lively = self.peer("lively", {"json": True})
        self.rule("silent", "mcp.silent.echo", "allow")
        self.rule("lively", "mcp.lively.echo", "allow")
        silent.control("POST", "/replies", {"replies": [{"hang": True}]})
        out = {}

        def run():
            started = time.monotonic()
            out["answer"] = self.call("silent", "echo", {"message": "hello?"})
            out["seconds"] = time.monotonic() - started

        t = threading.Thread(target=run, daemon=True)
        t.start()
        served = 0
        while t.is_alive() and served < 200:
            started = time.monotonic()
            status, body = self.call("lively", "echo", {"message": str(served)})
            self.assertEqual(status, 200, body)
            self.assertLess(time.monotonic() - started, 5)
            served += 1
            time.sleep(0.2)
        t.join(60)
        self.assertFalse(t.is_alive())
        self.assertGreater(served, 20)
        self.assertTrue(28 <= out["seconds"] < 45, out)
        status, body = out["answer"]
        self.assertEqual(status, 502, body)
        self.assertTrue(body["error"].startswith("MCP server unavailable: "), body)
        # The server is itself again once the peer speaks.
        status, body = self.call("silent", "echo", {"message": "back"})
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body["result"])["result"]["content"][0]["text"], "Echo: back")


class MCPWorkspace(base.Case):
    """The workspace token's life on the real binary: re-minted once after a
    revocation, a second refusal reported, and a failed mint backing off
    calls while an explicit connect mints at once."""
    server_env = MCPLocal.server_env
    mcp_call = MCPLocal.mcp_call

    def mints(self):
        return len(self.auth.requests("/api/v1/users/me/personal-access-tokens"))

    def sent_token(self):
        return self.ws.requests("/mcp")[-1]["headers"]["authorization"].removeprefix("Bearer ")

    def test_the_token_is_minted_again_once(self):
        self.assertEqual(self.api("GET", "/mcp/servers")[0], 200)
        self.assertEqual(self.mints(), 1)
        first = self.sent_token()
        self.assertEqual(self.auth.control("POST", "/revoke", {"token": first}), {"revoked": True})
        before = len(self.ws.requests("/mcp"))
        status, body = self.mcp_call("quibra", "search_docs", {"query": "q"})
        self.assertEqual(status, 200, body)
        self.assertEqual(self.mints(), 2)
        sent = [r["headers"]["authorization"] for r in self.ws.requests("/mcp")[before:]]
        self.assertEqual(len(sent), 2, sent)
        self.assertEqual(sent[0], "Bearer " + first)
        self.assertNotEqual(sent[1], sent[0])
        stored = self.srv.rows("SELECT value FROM settings WHERE key = 'quibra_pat:user-a'")[0][0]
        self.assertTrue(stored.startswith("mvseal1:"))
        self.assertNotIn(sent[1].removeprefix("Bearer "), stored)

        # Refused again with the fresh token: the call fails, no third try.
        self.auth.control("POST", "/fail", {"op": "validate", "status": 401, "body": {"success": False},
                                            "times": 2})
        before = len(self.ws.requests("/mcp"))
        status, body = self.mcp_call("quibra", "search_docs", {"query": "q"})
        self.assertNotEqual(status, 200, body)
        self.assertIn("quibra rejected the access token", json.dumps(body))
        self.assertEqual((self.mints(), len(self.ws.requests("/mcp")) - before), (3, 2))

        # A failed mint: calls are not connected for a while and mint nothing;
        # connecting by hand mints at once.
        self.auth.control("POST", "/revoke", {"token": self.sent_token()})
        self.auth.control("POST", "/fail", {"op": "mint_pat", "status": 500, "body": {"error": "down"}})
        status, body = self.mcp_call("quibra", "search_docs", {"query": "q"})
        self.assertNotEqual(status, 200, body)
        self.assertEqual(self.mints(), 4)
        status, body = self.mcp_call("quibra", "search_docs", {"query": "q"})
        self.assertNotEqual(status, 200, body)
        self.assertIn("quibra is not connected for this user", json.dumps(body))
        self.assertEqual(self.mints(), 4)
        self.assertEqual(self.api("POST", "/mcp/servers/quibra/connect"), (200, {"connected": True, "enabled": True}))
        self.assertEqual(self.mints(), 5)
        status, body = self.mcp_call("quibra", "search_docs", {"query": "q"})
        self.assertEqual(status, 200, body)

class MCPApi(MCPLocal):
    """api mode on PostgreSQL: added servers are reached only outside this
    machine and its networks; the peer that may be reached lives in a network
    namespace this test makes, on a documentation address."""
    mode = "api"
    HOST, PEER = "198.51.100.61", "198.51.100.62"

    def database_url(self):
        return e2e.pg_schema_url(self)

    def setUp(self):
        if os.geteuid() != 0:
            if os.environ.get("CI") == "true":
                self.fail("needs root for a network namespace")
            self.skipTest("needs root for a network namespace")
        tag = str(os.getpid() % 100000)
        self.ns, outer, inner = "murvo-mcp-" + tag, "mvm" + tag, "mvn" + tag
        # A run that was killed leaves its namespace and link behind, holding
        # the same addresses: they go first.
        names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split()
        for stale in (n for n in names if n.startswith("murvo-mcp-")):
            subprocess.run(["ip", "netns", "del", stale], capture_output=True)
            subprocess.run(["ip", "link", "del", "mvm" + stale[len("murvo-mcp-"):]], capture_output=True)
        for cmd in (["ip", "netns", "add", self.ns],
                    ["ip", "link", "add", outer, "type", "veth", "peer", "name", inner],
                    ["ip", "link", "set", inner, "netns", self.ns],
                    ["ip", "addr", "add", self.HOST, "peer", self.PEER + "/32", "dev", outer],
                    ["ip", "link", "set", outer, "up"],
                    ["ip", "-n", self.ns, "addr", "add", self.PEER, "peer", self.HOST + "/32", "dev", inner],
                    ["ip", "-n", self.ns, "link", "set", inner, "up"],
                    ["ip", "-n", self.ns, "link", "set", "lo", "up"]):
            subprocess.run(cmd, check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", self.ns], capture_output=True)
        self.addCleanup(subprocess.run, ["ip", "link", "del", outer], capture_output=True)
        self.outside = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, "node", os.path.join(e2e.ROOT, "standins", "mcp-peer.mjs"),
             "--host", self.PEER, "--port", "8080"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(self.outside.stdout.close)
        self.addCleanup(self.outside.wait)
        self.addCleanup(self.outside.terminate)
        self.assertTrue(self.outside.stdout.readline().startswith("http://"))
        super().setUp()

    def test_an_added_server_with_a_sealed_header(self):
        status, view = self.api("POST", "/mcp/servers", {"name": "outside", "url": f"http://{self.PEER}:8080/mcp",
                                                         "headers": {"Authorization": SECRET_HEADER}})
        self.assertEqual(status, 201, view)
        self.assertTrue(view["connected"], view)
        self.assertEqual(view["header_names"], ["Authorization"])
        # Only this test's schema: other tests make and drop theirs while the dump runs.
        dump = subprocess.run(["pg_dump", "--data-only", "--schema", self.pg_schema, os.environ["MURVO_TEST_PG_URL"]],
                              capture_output=True, text=True)
        self.assertEqual(dump.returncode, 0, dump.stderr)
        self.assertIn("mvseal1:", dump.stdout)
        self.assertNotIn(SECRET_HEADER, dump.stdout)
        self.srv.execute("INSERT INTO policy_rules (id, org_id, scope, name, priority, cel_expr, effect, "
                         "created_at, updated_at) VALUES ('r-echo', 'org-a', 'global', 'echo', 1, "
                         "'tool == \"mcp.outside.echo\"', 'allow', '2026-01-01 00:00:00', '2026-01-01 00:00:00')", ())
        status, body = self.mcp_call("outside", "echo", {"message": "far"})
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body["result"])["result"]["content"][0]["text"], "Echo: far")

    def test_this_machine_is_out_of_reach(self):
        peer = e2e.Session("MURVO_TEST_MCP_PEER_URL")
        port = peer.base.split(":")[2].split("/")[0]
        path = peer.base.split(port, 1)[1] + "/mcp"
        for i, host in enumerate(["127.0.0.1", "localhost", "localhost."]):
            with self.subTest(host):
                status, body = self.api("POST", "/mcp/servers", {"name": f"near{i}",
                                                                 "url": f"http://{host}:{port}{path}"})
                self.assertEqual(status, 400, body)
                self.assertIn("not reachable from an agent's browser", body["error"])
        # Multicast groups, and 6to4 addresses that route to this machine or
        # its networks: refused by the address they name, nothing stored.
        refused = [
            ("an IPv4 multicast group", "http://224.0.0.251:5353/mcp", "224.0.0.251 resolves to 224.0.0.251"),
            ("the SSDP group", f"http://239.255.255.250:{port}/mcp", "239.255.255.250 resolves to 239.255.255.250"),
            ("an IPv6 multicast group", "http://[ff02::fb]/mcp", "ff02::fb resolves to ff02::fb"),
            ("6to4 of loopback", f"http://[2002:7f00:1::]:{port}{path}", "2002:7f00:1:: resolves to 2002:7f00:1::"),
            ("6to4 of a private network", "http://[2002:c0a8:101::1]/mcp",
             "2002:c0a8:101::1 resolves to 2002:c0a8:101::1"),
        ]
        for i, (what, url, said) in enumerate(refused):
            with self.subTest(what):
                status, body = self.api("POST", "/mcp/servers", {"name": f"far{i}", "url": url})
                said = said[0].upper() + said[1:]  # as the error middleware begins every sentence
                self.assertEqual((status, body.get("error")),
                                 (400, said + ", which is not reachable from an agent's browser."), what)
        status, listed = self.api("GET", "/mcp/servers")
        self.assertEqual(status, 200, listed)
        self.assertEqual([s["name"] for s in listed["servers"] if s["name"].startswith(("near", "far"))], [], listed)
        name = socket.gethostname()
        status, view = self.api("POST", "/mcp/servers", {"name": "named", "url": f"http://{name}:{port}{path}"})
        self.assertEqual(status, 201, view)
        self.assertFalse(view["connected"])
        self.assertTrue(view["error"].startswith(f"Could not connect: MCP server unavailable: {name} resolves to "),
                        view)
        self.assertEqual(peer.requests("/mcp"), [])

    grant = MCPPeers.grant

    def test_a_grant_on_this_machine_is_out_of_reach(self):
        peer = e2e.Session("MURVO_TEST_MCP_PEER_URL", {"stateless": True, "json": True})
        url = peer.base + "/mcp"
        self.grant(url)
        status, listed = self.srv.request("GET", "/api/v1/gw/mcp/servers", self.step_token)
        self.assertEqual(status, 200, listed)
        self.assertEqual([s["tools"] for s in listed["servers"] if s["name"] == url], [[]], listed)
        self.srv.execute("INSERT INTO policy_rules (id, org_id, scope, name, priority, cel_expr, effect, "
                         "created_at, updated_at) VALUES ('r-near', 'org-a', 'global', 'near', 1, ?, 'allow', "
                         "'2026-01-01 00:00:00', '2026-01-01 00:00:00')", (f'tool == "mcp.{url}.echo"',))
        status, body = self.mcp_call(url, "echo", {"message": "near"})
        self.assertEqual(status, 502, body)
        self.assertTrue(body["error"].startswith("failed to invoke mcp server: "), body)
        self.assertIn("not reachable from an agent's browser", body["error"])
        self.assertEqual(peer.requests("/mcp"), [])

    def test_the_workspace_service(self):
        # The workspace service is a configured address: no guard applies.
        super().test_the_workspace_service()


if __name__ == "__main__":
    base.BIN = os.path.abspath(sys.argv.pop(1))
    proc = e2e.start_standin("everything.mjs", "MURVO_TEST_EVERYTHING_URL")
    EVERYTHING = os.environ["MURVO_TEST_EVERYTHING_URL"]
    try:
        unittest.main()
    finally:
        proc.terminate()
        proc.wait()
        proc.stdout.close()
