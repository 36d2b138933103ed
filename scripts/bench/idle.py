#!/usr/bin/env python3
"""Holds many idle keep-alive connections and websocket subscribers on a
running murvo-server, then measures GET /health while they are held.

  idle.py --port P --pid PID --token T [--idle 10000] [--ws 5000]

Each idle connection has served one GET /health and stays open; each
websocket is upgraded on /api/v1/events with the token and never sends.
Prints how many were held, the server's RSS and thread count, and the
latency of GET /health (sequential requests on fresh connections, and wrk
at 64 connections) while everything is held.
"""
import argparse
import asyncio
import base64
import os
import resource
import subprocess
import time


def status(pid):
    if pid <= 0:
        return {}
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "Threads"):
                out[k] = v.strip()
    return out


async def idle_conn(port):
    r, w = await asyncio.open_connection("127.0.0.1", port)
    w.write(b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n")
    await w.drain()
    head = await r.readuntil(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(head[:40])
    await r.readexactly(2)
    return w


async def ws_conn(port, token):
    r, w = await asyncio.open_connection("127.0.0.1", port)
    key = base64.b64encode(os.urandom(16)).decode()
    w.write((f"GET /api/v1/events HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer {token}\r\n\r\n").encode())
    await w.drain()
    head = await r.readuntil(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(head[:60])
    return w


async def open_many(n, make, batch=500):
    held, failed = [], 0
    for start in range(0, n, batch):
        got = await asyncio.gather(*(make() for _ in range(min(batch, n - start))), return_exceptions=True)
        for g in got:
            if isinstance(g, Exception):
                failed += 1
            else:
                held.append(g)
    return held, failed


async def health_latencies(port, n):
    lat = []
    for _ in range(n):
        t0 = time.perf_counter()
        w = await idle_conn(port)
        lat.append((time.perf_counter() - t0) * 1000)
        w.close()
    lat.sort()
    return lat


def pct(lat, p):
    return lat[min(len(lat) - 1, int(p * len(lat)))]


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--token", required=True, help="one token, or several separated by commas")
    ap.add_argument("--idle", type=int, default=10000)
    ap.add_argument("--ws", type=int, default=5000)
    ap.add_argument("--fresh-only", action="store_true",
                    help="after the fresh connections, skip wrk and the memory figures (for a side-by-side anchor)")
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    print("server before:", status(a.pid))
    t0 = time.time()
    idle, idle_failed = await open_many(a.idle, lambda: idle_conn(a.port))
    # One person holds 64 event streams at most: the tokens are several people's, in turn.
    tokens = a.token.split(",")
    turn = iter(range(a.ws))
    ws, ws_failed = await open_many(a.ws, lambda: ws_conn(a.port, tokens[next(turn) % len(tokens)]))
    print(f"held {len(idle)} idle keep-alive connections ({idle_failed} failed) and {len(ws)} websocket "
          f"subscribers ({ws_failed} failed) in {time.time() - t0:.1f} s")
    await asyncio.sleep(1)
    print("server holding them:", status(a.pid))
    lat = await health_latencies(a.port, 1000)
    print(f"GET /health on a fresh connection, 1000 in turn: p50 {pct(lat, .5):.2f} ms, p99 {pct(lat, .99):.2f} ms, "
          f"max {lat[-1]:.2f} ms")
    if a.fresh_only:
        for w in idle + ws:
            w.close()
        return
    proc = await asyncio.create_subprocess_exec("wrk", "-t2", "-c64", "-d10s", "--latency",
                                                f"http://127.0.0.1:{a.port}/health",
                                                stdout=subprocess.PIPE)
    out, _ = await proc.communicate()
    for line in out.decode().splitlines():
        if "Requests/sec" in line or line.strip().startswith(("50%", "99%")):
            print("wrk -c64 while held:", line.strip())
    print("server after wrk:", status(a.pid))
    for w in idle + ws:
        w.close()
    # What the server gives back once the crowd has gone.
    await asyncio.sleep(5)
    print("server 5 s after they closed:", status(a.pid))


asyncio.run(main())
