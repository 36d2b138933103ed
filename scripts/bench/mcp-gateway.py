#!/usr/bin/env python3
"""MCP calls through the gateway beside the MCP SDK's own client, one run.

    flock /tmp/murvo-podman.lock scripts/bench/mcp-gateway.py [--calls 1000]

(a local-mode server: hold the podman lock), with the stand-ins running.

Gateway: murvo-server in local mode (SQLite) with the SDK stand-in added as
an organisation MCP server; N sequential POST "/api/v1/gw/mcp/call" of its
echo tool, allowed by a stored rule (each call: the policy decision and its
history entry, a fresh MCP session, the call, the session's end).

SDK: the MCP SDK's client calling the same tool of the same stand-in N times,
a fresh session per call.

HTTP: the same four requests a session takes (initialize, the initialized
notification, the call, the session's DELETE) sent by a plain HTTP client
(Python's http.client, one connection per session), N times.

Prints the median and p99 of each in milliseconds, the ratios of the
medians and the load average. Needs the stand-ins' addresses as scripts/test exports them
(MURVO_TEST_AUTH_URL, MURVO_TEST_ROUTER_URL, MURVO_TEST_KEYSERVICE_URL,
MURVO_TEST_NOTIFICATIONS_URL, MURVO_TEST_VASK_URL, MURVO_TEST_MCP_PEER_URL,
MURVO_TEST_WORKSPACE_MCP_URL) and a built murvo-server.
"""
import argparse
import http.client
import json
import os
import statistics
import subprocess
import sys
import time
import urllib.parse

root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(root, "tests", "gateway"))
sys.path.insert(0, os.path.join(root, "tests", "support"))
import e2e  # noqa: E402
import gateway_e2e_test as base  # noqa: E402


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def sse_json(body):
    """The JSON-RPC message of an answer, whether sent as JSON or as events."""
    text = body.decode()
    if text.lstrip().startswith("{"):
        return json.loads(text)
    for line in text.splitlines():
        if line.startswith("data:"):
            return json.loads(line[5:])
    raise AssertionError(f"no message in {text!r}")


def plain_call(url, tool, args):
    """One session by hand: initialize, initialized, the call, DELETE."""
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    head = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
    try:
        conn.request("POST", u.path, json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {
            "protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}}), head)
        r = conn.getresponse()
        init = sse_json(r.read())
        assert r.status == 200 and "result" in init, init
        head = dict(head, **{"Mcp-Session-Id": r.getheader("Mcp-Session-Id")})
        conn.request("POST", u.path, json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}), head)
        r = conn.getresponse()
        r.read()
        assert r.status in (200, 202), r.status
        conn.request("POST", u.path, json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                                                 "params": {"name": tool, "arguments": args}}), head)
        r = conn.getresponse()
        out = sse_json(r.read())
        assert r.status == 200 and "result" in out and not out["result"].get("isError"), out
        conn.request("DELETE", u.path, headers=head)
        r = conn.getresponse()
        r.read()
        assert r.status in (200, 202, 204), r.status
    finally:
        conn.close()


class Bench(base.Case):
    def runTest(self):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=1000)
    ap.add_argument("--server", default=os.path.join(root, "build", "cmd", "server", "murvo-server"))
    a = ap.parse_args()
    base.BIN = a.server
    case = Bench()
    case.setUp()
    try:
        peer = e2e.Session("MURVO_TEST_MCP_PEER_URL")
        url = peer.base + "/mcp"
        status, view = case.api("POST", "/mcp/servers", {"name": "bench", "url": url})
        assert status == 201, view
        case.srv.execute("INSERT INTO policy_rules (id, org_id, scope, name, priority, cel_expr, effect, created_at, "
                         "updated_at) VALUES ('bench-allow', 'org-a', 'global', 'bench', 1, "
                         "'tool == \"mcp.bench.echo\"', 'allow', '2026-01-01 00:00:00', '2026-01-01 00:00:00')", ())
        body = {"server": "bench", "tool": "echo", "args": json.dumps({"message": "x"})}
        # The gateway and the plain client take turns, so both meet the same load.
        gw, plain = [], []
        for _ in range(a.calls):
            started = time.perf_counter()
            st, out = case.srv.request("POST", "/api/v1/gw/mcp/call", case.step_token, body)
            gw.append((time.perf_counter() - started) * 1000)
            assert st == 200 and "result" in out, out
            started = time.perf_counter()
            plain_call(url, "echo", {"message": "x"})
            plain.append((time.perf_counter() - started) * 1000)
        sdk = json.loads(subprocess.run(
            ["node", os.path.join(root, "scripts", "bench", "mcp-sdk-client.mjs"), url, "echo",
             json.dumps({"message": "x"}), str(a.calls)], check=True, capture_output=True, text=True).stdout)["ms"]
        open_sessions = peer.control("GET", "/counts")["open_sessions"]
    finally:
        case.doCleanups()
    print(f"{a.calls} sequential echo calls, one run; open sessions left at the peer: {open_sessions}")
    print(f"{'':10} {'median ms':>10} {'p99 ms':>10}")
    print(f"{'gateway':10} {statistics.median(gw):10.2f} {pct(gw, 99):10.2f}")
    print(f"{'SDK':10} {statistics.median(sdk):10.2f} {pct(sdk, 99):10.2f}")
    print(f"{'HTTP':10} {statistics.median(plain):10.2f} {pct(plain, 99):10.2f}")
    print(f"gateway median / SDK median: {statistics.median(gw) / statistics.median(sdk):.2f}")
    print(f"gateway median / HTTP median: {statistics.median(gw) / statistics.median(plain):.2f}")
    print(os.getloadavg())


if __name__ == "__main__":
    main()
