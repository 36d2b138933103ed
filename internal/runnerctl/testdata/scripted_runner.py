#!/usr/bin/env python3
"""A step runner that follows a script, for tests of the runner client.

It speaks the runner's side of the standard streams on its own (plain json
and base64, nothing shared with the server's code). The script is the start
record's "instruction": a JSON list of steps, each an object with one key:

  {"env": null}              event "env": the environment and the first input line as read
  {"emit": {type, payload}}  one event line as given
  {"raw": text}              one output line as given (not JSON, for instance)
  {"long_line": n}           one output line of n bytes, newline included
  {"hostcall": call}         a host call (body given as text, sent as base64);
                             waits for its answer and reports it as event "reply"
  {"calls": [call, ...]}     several host calls at once; one "reply" event each, as they finish
  {"read": n}                reads n input lines, reports them as event "input"
  {"stderr": n}              n lines on standard error
  {"sleep": seconds}
  {"exit": status}           ends the process with that status (0 when the script ends)
"""
import base64
import json
import os
import sys
import time


def out(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def event(typ, payload):
    out({"type": typ, "payload": payload})


def read_line():
    line = sys.stdin.readline()
    if not line:
        return None
    return line.rstrip("\n")


pending_inputs = []


def wait_replies(ids):
    """Reads input until every call in ids is answered; yields (id, summary)."""
    state = {i: {"chunks": 0, "max_piece": 0, "total": 0, "first": None} for i in ids}
    left = set(ids)
    while left:
        line = read_line()
        if line is None:
            for i in sorted(left):
                yield i, {"closed": True}
            return
        msg = json.loads(line)
        if "type" in msg and "payload" in msg:
            pending_inputs.append(msg)
            continue
        i = msg.get("id")
        if i not in state:
            continue
        s = state[i]
        body = base64.b64decode(msg["body"]) if msg.get("body") else b""
        if msg.get("chunk"):
            s["chunks"] += 1
            s["max_piece"] = max(s["max_piece"], len(body))
            s["total"] += len(body)
            if s["first"] is None:
                s["first"] = {"status": msg["status"], "headers": msg["headers"]}
            continue
        keys = sorted(msg.keys())
        summary = dict(s)
        summary.update({
            "status": msg["status"],
            "headers": msg["headers"],
            "error": msg["error"],
            "done": msg.get("done", False),
            "keys": keys,
            "body_len": len(body),
            "body": body[:65536].decode("utf-8", "replace"),
            "body_null": msg["body"] is None,
        })
        left.discard(i)
        yield i, summary


def main():
    first = read_line()
    start = json.loads(first)
    script = json.loads(start.get("instruction") or "[]")
    n = 0
    for step in script:
        (op, arg), = step.items()
        if op == "env":
            names = ["MURVO_TOKEN", "MURVO_STEP_TOKEN", "MURVO_GATEWAY_URL", "QUENDEL_API_KEY",
                     "SMART_ROUTER_URL", "MURVO_AGENT_ID", "MURVO_TIMEZONE"]
            event("env", {"env": {k: os.environ.get(k) for k in names}, "first_line": first})
        elif op == "emit":
            out(arg)
        elif op == "raw":
            sys.stdout.write(arg + "\n")
            sys.stdout.flush()
        elif op == "long_line":
            sys.stdout.write("x" * (arg - 1) + "\n")
            sys.stdout.flush()
        elif op in ("hostcall", "calls"):
            calls = [arg] if op == "hostcall" else arg
            ids = []
            t0 = time.monotonic()
            for c in calls:
                n += 1
                c = dict(c)
                c.setdefault("id", "c%d" % n)
                body = c.get("body")
                c["body"] = base64.b64encode(body.encode()).decode() if body else None
                c.setdefault("method", "")
                c.setdefault("path", "")
                c.setdefault("headers", None)
                ids.append(c["id"])
                event("hostcall", c)
            for i, summary in wait_replies(ids):
                summary["id"] = i
                summary["elapsed_ms"] = (time.monotonic() - t0) * 1000.0
                event("reply", summary)
        elif op == "read":
            got = []
            while len(got) < arg:
                if pending_inputs:
                    got.append(pending_inputs.pop(0))
                    continue
                line = read_line()
                if line is None:
                    break
                got.append(json.loads(line))
            event("input", {"lines": got})
        elif op == "stderr":
            for k in range(arg):
                sys.stderr.write("scripted runner line %d\n" % (k + 1))
            sys.stderr.flush()
        elif op == "sleep":
            time.sleep(arg)
        elif op == "exit":
            sys.exit(arg)
    sys.exit(0)


if __name__ == "__main__":
    main()
