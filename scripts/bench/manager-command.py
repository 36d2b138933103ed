#!/usr/bin/env python3
"""A manager command beside the MCP SDK's own client listing the same two
servers, one run.

    flock /tmp/murvo-podman.lock scripts/bench/manager-command.py [--rounds 15]

(a local-mode server: hold the podman lock), with the stand-ins running.

Ours: murvo-server in local mode (SQLite) with server-everything and the SDK
stand-in added as organisation MCP servers; N sequential POST
"/api/v1/commands" {"text": "hello"} after two to warm up, each a manager turn
that lists both servers' tools (the model stand-in answers "hi").

SDK: the MCP SDK's client connecting to the same two servers and listing
their tools, N + 2 times, the first two left out.

Prints the median of both in milliseconds and the ratio of the medians
(target 1.5). Needs the stand-ins' addresses as scripts/test exports them
(MURVO_TEST_AUTH_URL, MURVO_TEST_ROUTER_URL, MURVO_TEST_KEYSERVICE_URL,
MURVO_TEST_MCP_PEER_URL, MURVO_TEST_WORKSPACE_MCP_URL) and a built
murvo-server.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import unittest

root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(root, "tests", "conversations"))
sys.path.insert(0, os.path.join(root, "tests", "support"))
import e2e  # noqa: E402
import manager_e2e_test as base  # noqa: E402


class Bench(base.Case, base.LocalPeers, unittest.TestCase):
    def runTest(self):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--server", default=os.path.join(root, "build", "cmd", "server", "murvo-server"))
    a = ap.parse_args()
    base.BIN = a.server
    everything = e2e.start_standin("everything.mjs", "MURVO_TEST_EVERYTHING_URL")
    base.EVERYTHING = os.environ["MURVO_TEST_EVERYTHING_URL"]
    case = Bench()
    try:
        case.setUp()
        peer = e2e.Session("MURVO_TEST_MCP_PEER_URL", {})
        case.add("everything", base.EVERYTHING + "/mcp")
        case.add("peer", peer.base + "/mcp")
        case.router.control("POST", "/script", {"replies": [{"content": "hi"}] * (a.rounds + 2)})
        for _ in range(2):  # warm both sides
            case.command({"text": "hello"})
        ours = []
        for _ in range(a.rounds):
            started = time.perf_counter()
            status, out = case.command({"text": "hello"})
            ours.append((time.perf_counter() - started) * 1000)
            assert status == 200, out
        sdk = subprocess.run(["node", os.path.join(root, "standins", "mcp-list.mjs"), str(a.rounds + 2),
                              base.EVERYTHING + "/mcp", peer.base + "/mcp"], capture_output=True, text=True,
                             timeout=120, check=True)
        theirs = json.loads(sdk.stdout)["ms"][2:]
    finally:
        case.doCleanups()
        everything.terminate()
        everything.wait()
        everything.stdout.close()
    ours_ms, theirs_ms = statistics.median(ours), statistics.median(theirs)
    print(f"manager command with two MCP servers, {a.rounds} rounds, one run; load average {os.getloadavg()[0]:.2f}")
    print(f"{'':10} {'median ms':>10}")
    print(f"{'command':10} {ours_ms:10.1f}")
    print(f"{'SDK':10} {theirs_ms:10.1f}")
    print(f"command median / SDK median: {ours_ms / theirs_ms:.2f} (target 1.5)")


if __name__ == "__main__":
    main()
