#!/usr/bin/env python3
"""An independent speaker of the step-runner protocol records, for tests.

It knows the records only from its own table below (not from our C++ code):
key order, which keys are left out when empty, bytes as standard base64 or
null, maps of strings as objects or null.

  peer.py check   reads lines {"record": name, "line": text} on stdin, checks
                  each text against the record's shape, and answers
                  {"record", "ok", "error", "line": the peer's own encoding of
                  what it decoded}
  peer.py emit    writes sample records of the peer's own making
  peer.py long N  writes host replies whose lines are N bytes long including
                  the newline, then N+1, then a short one
"""
import base64
import binascii
import json
import sys

STR, INT, BOOL, BYTES, MAP, RAW = "str", "int", "bool", "bytes", "map", "raw"

# name -> list of (key, kind, omitted_when_empty[, sub-record for lists])
RECORDS = {
    "SkillBrief": [("slug", STR, False), ("name", STR, True), ("description", STR, False)],
    "RecoveredCallPayload": [
        ("call_id", STR, False), ("tool", STR, False), ("raw_args", STR, False),
        ("outcome", STR, False), ("result_json", STR, False)],
    "StepStart": [
        ("step_run_id", STR, False), ("plan_id", STR, False), ("role", STR, False),
        ("task_title", STR, False), ("task_brief", STR, False), ("instruction", STR, False),
        ("step_cap", INT, False), ("model", STR, True), ("agent_name", STR, True),
        ("agent_description", STR, True), ("agent_instructions", STR, True),
        ("skills", "list", True, "SkillBrief"), ("parallel_tools", BOOL, True),
        ("checkpoint_id", STR, True), ("checkpoint_version", INT, True),
        ("checkpoint_state", STR, True), ("checkpoint_data", STR, True),
        ("recovered_calls", "list", True, "RecoveredCallPayload")],
    "StepEvent": [("type", STR, False), ("payload", RAW, False)],
    "Cancel": [("reason", STR, False)],
    "DirectiveDelivery": [("id", STR, False), ("body", STR, False)],
    "Usage": [("prompt_tokens", INT, False), ("completion_tokens", INT, False),
              ("total_tokens", INT, False)],
    "Failure": [("error", STR, False), ("permanent", BOOL, True), ("reason", STR, True)],
    "Artifact": [("kind", STR, False), ("name", STR, False), ("content", "bytes_omit", True),
                 ("bytes", INT, True)],
    "CallStartPayload": [("call_id", STR, False), ("tool", STR, False), ("raw_args", STR, False)],
    "CallEndPayload": [("call_id", STR, False), ("outcome", STR, False),
                       ("result_json", STR, False)],
    "CheckpointPayload": [("version", INT, False), ("state", STR, False), ("data", STR, False)],
    "todoItem": [("id", STR, False), ("ord", INT, False), ("title", STR, False),
                 ("status", STR, False)],
    "TodoPayload": [("items", "list", False, "todoItem")],
    "HostCall": [("id", STR, False), ("target", STR, False), ("method", STR, False),
                 ("path", STR, False), ("headers", MAP, False), ("body", BYTES, False),
                 ("stream", BOOL, True)],
    "HostReply": [("id", STR, False), ("status", INT, False), ("headers", MAP, False),
                  ("body", BYTES, False), ("error", STR, False), ("chunk", BOOL, True),
                  ("done", BOOL, True)],
    "DesktopAction": [("action", STR, False), ("x", INT, True), ("y", INT, True),
                      ("button", INT, True), ("keys", STR, True), ("text", STR, True)],
    "DesktopReply": [("png_b64", STR, True), ("result", STR, False), ("error", STR, True)],
    "AuthRequestPayload": [("tool", STR, False), ("target_json", RAW, False)],
    "AuthorizeDecision": [("decision", STR, False), ("reason", STR, True), ("person_answered", BOOL, True)],
    "ProposedStep": [("role", STR, False), ("instruction", STR, False),
                     ("computer_class", STR, True), ("token_budget", INT, True),
                     ("step_cap", INT, True)],
    "SplitRequest": [("reason", STR, False), ("steps", "list", False, "ProposedStep")],
    "SplitResult": [("approved", BOOL, False), ("reason", STR, True), ("created", INT, True)],
    "TakeoverEvent": [("kind", STR, False), ("x", INT, True), ("y", INT, True),
                      ("button", INT, True), ("keys", STR, True), ("text", STR, True)],
}

ZERO = {STR: "", INT: 0, BOOL: False, BYTES: b"", "bytes_omit": b"", MAP: None, RAW: None,
        "list": []}


def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def b64decode(s):
    return base64.b64decode(s.encode("ascii"), validate=True)


def check(name, obj, path=""):
    """Checks a decoded object (pairs in order) against the record; returns the value dict."""
    if not isinstance(obj, list):
        raise ValueError(f"{path or name}: not an object")
    fields = RECORDS[name]
    keys = [k for k, _ in obj]
    known = [f[0] for f in fields]
    for k in keys:
        if k not in known:
            raise ValueError(f"{path}{k}: key not in {name}")
    if len(set(keys)) != len(keys):
        raise ValueError(f"{path}{name}: duplicate key")
    order = [known.index(k) for k in keys]
    if order != sorted(order):
        raise ValueError(f"{path}{name}: keys out of order: {keys}")
    vals = dict(obj)
    out = {}
    for f in fields:
        key, kind, omit = f[0], f[1], f[2]
        if key not in vals:
            if not omit:
                raise ValueError(f"{path}{key}: always written but missing")
            out[key] = ZERO[kind]
            continue
        v = vals[key]
        if kind == STR:
            if not isinstance(v, str):
                raise ValueError(f"{path}{key}: not a string")
        elif kind == INT:
            if not isinstance(v, int) or isinstance(v, bool):
                raise ValueError(f"{path}{key}: not an integer")
        elif kind == BOOL:
            if not isinstance(v, bool):
                raise ValueError(f"{path}{key}: not a boolean")
        elif kind in (BYTES, "bytes_omit"):
            if v is None:
                if kind == "bytes_omit":
                    raise ValueError(f"{path}{key}: empty bytes must be left out")
                v = b""
            elif not isinstance(v, str):
                raise ValueError(f"{path}{key}: not base64 text")
            else:
                try:
                    v = b64decode(v)
                except (binascii.Error, ValueError) as e:
                    raise ValueError(f"{path}{key}: bad base64: {e}")
                if not v:
                    raise ValueError(f"{path}{key}: empty bytes must be null")
        elif kind == MAP:
            if v is not None:
                if not isinstance(v, list) or not all(isinstance(x, str) for _, x in v):
                    raise ValueError(f"{path}{key}: not a map of strings")
                ks = [k for k, _ in v]
                if ks != sorted(ks, key=lambda s: s.encode()):
                    raise ValueError(f"{path}{key}: map keys not sorted")
                v = dict(v)
        elif kind == RAW:
            v = unpairs(v)
        elif kind == "list":
            if not isinstance(v, list) or (v and isinstance(v[0], tuple)):
                raise ValueError(f"{path}{key}: not a list")
            v = [check(f[3], item, f"{path}{key}[{i}].") for i, item in enumerate(v)]
        if omit and v == ZERO[kind] and not (kind == BOOL and v is not False):
            raise ValueError(f"{path}{key}: empty value must be left out")
        out[key] = v
    return out


def unpairs(v):
    if isinstance(v, list) and v and all(isinstance(x, tuple) for x in v):
        return {k: unpairs(x) for k, x in v}
    if isinstance(v, list) and v == []:
        return []
    if isinstance(v, list):
        return [unpairs(x) for x in v]
    return v


def encode(name, val):
    """The peer's own encoding of a value dict as compact JSON text."""
    return dumps(to_obj(name, val))


def to_obj(name, val):
    o = {}
    for f in RECORDS[name]:
        key, kind, omit = f[0], f[1], f[2]
        v = val.get(key, ZERO[kind])
        if omit and (v == ZERO[kind] or v in ("", 0, False, [], b"")) and not isinstance(v, dict):
            continue
        if kind in (BYTES, "bytes_omit"):
            o[key] = base64.b64encode(v).decode("ascii") if v else None
        elif kind == MAP:
            o[key] = None if v is None else {k: v[k] for k in sorted(v, key=lambda s: s.encode())}
        elif kind == "list":
            o[key] = [to_obj(f[3], x) for x in v]
        else:
            o[key] = v
    return o


def pairs_hook(p):
    return [tuple(x) for x in p] if p else []


def cmd_check():
    for raw in sys.stdin:
        req = json.loads(raw)
        name, line = req["record"], req["line"]
        res = {"record": name, "ok": True, "error": "", "line": ""}
        try:
            obj = json.loads(line, object_pairs_hook=pairs_hook)
            if line != dumps(json.loads(line)):
                raise ValueError("not compact JSON")
            val = check(name, obj)
            res["line"] = encode(name, val)
        except ValueError as e:
            res["ok"] = False
            res["error"] = str(e)
        print(dumps(res), flush=True)


def samples():
    yield "StepStart", {"step_run_id": "sr-1", "plan_id": "p-1", "role": "engineer",
                        "task_title": "Fix \"it\"", "task_brief": "naïve brief\nline two",
                        "instruction": "Do it", "step_cap": 40, "parallel_tools": True}
    yield "StepStart", {"step_run_id": "sr-2", "plan_id": "p", "role": "r", "task_title": "t",
                        "task_brief": "", "instruction": "", "step_cap": 0,
                        "model": "m-1", "agent_name": "Ada", "agent_description": "d",
                        "agent_instructions": "be kind",
                        "skills": [{"slug": "s", "name": "", "description": "x"},
                                   {"slug": "s2", "name": "Two", "description": ""}],
                        "checkpoint_id": "c", "checkpoint_version": 3,
                        "checkpoint_state": "turn 3", "checkpoint_data": "{\"a\":1}",
                        "recovered_calls": [{"call_id": "c1", "tool": "read", "raw_args": "{}",
                                             "outcome": "unknown", "result_json": "r"}]}
    yield "HostReply", {"id": "h1", "status": 0, "headers": None, "body": b"",
                        "error": "dial failed"}
    yield "HostReply", {"id": "h2", "status": 200, "headers": {"Content-Type": "text/plain"},
                        "body": b"\x00\xffpiece", "error": "", "chunk": True}
    yield "HostReply", {"id": "h2", "status": 0, "headers": None, "body": b"", "error": "",
                        "done": True}
    yield "HostCall", {"id": "c1", "target": "router", "method": "POST",
                       "path": "/v1/chat/completions?x=1",
                       "headers": {"Content-Type": "application/json", "Accept": "*/*"},
                       "body": b"{}", "stream": True}
    yield "HostCall", {"id": "c2", "target": "desktop", "method": "", "path": "",
                       "headers": {}, "body": b""}
    yield "Failure", {"error": "too many", "reason": "step_cap"}
    yield "Failure", {"error": "no", "permanent": True}
    yield "Artifact", {"kind": "file", "name": "out/a.txt", "bytes": 12}
    yield "Artifact", {"kind": "note", "name": "n", "content": b"hello"}
    yield "TodoPayload", {"items": []}
    yield "TodoPayload", {"items": [{"id": "1", "ord": 0, "title": "a", "status": "done"}]}
    yield "DesktopAction", {"action": "click", "x": 10, "y": 0, "button": 0}
    yield "DesktopReply", {"result": "screenshot captured", "png_b64": "iVBORw0="}
    yield "SplitRequest", {"reason": "big", "steps": [
        {"role": "a", "instruction": "i", "token_budget": 5},
        {"role": "", "instruction": "j", "computer_class": "base", "step_cap": 3}]}
    yield "SplitResult", {"approved": False}
    yield "SplitResult", {"approved": True, "created": 2}
    yield "AuthorizeDecision", {"decision": "allow"}
    yield "AuthRequestPayload", {"tool": "read", "target_json": {"path": "a"}}
    yield "StepEvent", {"type": "summary", "payload": "done"}
    yield "StepEvent", {"type": "usage", "payload": {"prompt_tokens": 1, "completion_tokens": 2,
                                                     "total_tokens": 3}}
    yield "TakeoverEvent", {"kind": "key", "keys": "ctrl+c"}
    yield "Usage", {"prompt_tokens": 7, "completion_tokens": 0, "total_tokens": 7}
    yield "CheckpointPayload", {"version": 1, "state": "s", "data": "{}"}
    yield "CallStartPayload", {"call_id": "a", "tool": "b", "raw_args": "{}"}
    yield "CallEndPayload", {"call_id": "a", "outcome": "ok", "result_json": "\"x\""}
    yield "Cancel", {"reason": "run ceiling reached"}
    yield "DirectiveDelivery", {"id": "d1", "body": "stop ✋"}


def cmd_emit():
    for name, val in samples():
        print(dumps({"record": name, "line": encode(name, val)}), flush=True)


def cmd_long(n):
    out = sys.stdout.buffer

    def reply_line(total):
        # {"id":"big","status":200,"headers":null,"body":"<b64>","error":""}\n
        head = '{"id":"big","status":200,"headers":null,"body":"'
        tail = '","error":""}\n'
        room = total - len(head) - len(tail)
        # base64 of k bytes is 4*ceil(k/3) characters; pad with a JSON-neutral
        # trailing space run if room is not a multiple of 4.
        quads, extra = divmod(room, 4)
        body = base64.b64encode(b"\x01" * (quads * 3)).decode()
        line = head + body + tail
        line = line[:-1] + " " * extra + "\n"
        assert len(line.encode()) == total, (len(line), total)
        return line.encode()

    out.write(reply_line(n))
    out.write(reply_line(n + 1))
    out.write(b'{"id":"after","status":204,"headers":null,"body":null,"error":""}\n')
    out.flush()


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "check":
        cmd_check()
    elif mode == "emit":
        cmd_emit()
    elif mode == "long":
        cmd_long(int(sys.argv[2]))
    else:
        sys.exit("unknown mode " + mode)
