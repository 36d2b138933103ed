#!/usr/bin/env python3
"""Plays the server's side of the step-runner protocol against murvo-runner.

  peer.py RUNNER SCENARIO.json

It starts the runner in the current directory with the scenario's
environment, writes the start record, answers every host call from the
scenario (a scripted model behind the router target, a gateway, a browser
and a desktop), checks every line the runner writes against the protocol,
and prints a transcript as one JSON object on its standard output.

The record shapes come from the protocol peer of pkg/contract (also Python,
independent of the C++ code).
"""
import base64
import json
import os
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

# Stand-ins are on 127.0.0.1: never through a proxy from the environment.
urllib.request.install_opener(urllib.request.build_opener(urllib.request.ProxyHandler({})))

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "pkg", "contract", "testdata"))
import peer as records  # noqa: E402

PAYLOADS = {
    "hostcall": "HostCall", "usage": "Usage", "todo": "TodoPayload", "failed": "Failure",
    "artifact": "Artifact", "call_start": "CallStartPayload", "call_end": "CallEndPayload",
    "checkpoint": "CheckpointPayload",
}


def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


class Peer:
    def __init__(self, runner, scenario):
        self.sc = scenario
        self.t0 = time.monotonic()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        env.update({
            "MURVO_TOKEN": "step-token-1", "MURVO_STEP_TOKEN": "step-token-1",
            "MURVO_GATEWAY_URL": "http://gateway.murvo.invalid",
            "QUENDEL_API_KEY": "model-key-1",
            "SMART_ROUTER_URL": "http://router.murvo.invalid/v1",
            "MURVO_AGENT_ID": "agent-1", "MURVO_TIMEZONE": "Europe/Berlin",
        })
        env.update(scenario.get("env", {}))
        # With a model-router stand-in, router calls are relayed to it over
        # HTTP as the server's host caller does: its origin, then the path
        # the runner asked for (which carries the session's prefix).
        self.relay = None
        if "router_standin" in scenario:
            base = os.environ["MURVO_TEST_ROUTER_URL"].rstrip("/")
            req = urllib.request.Request(base + "/_sessions", data=dumps(scenario["router_standin"]).encode(),
                                         headers={"Content-Type": "application/json"}, method="POST")
            sess = json.load(urllib.request.urlopen(req, timeout=10))
            u = urllib.parse.urlsplit(sess["base_url"])
            self.relay = {"origin": f"{u.scheme}://{u.netloc}", "base": base, "id": sess["id"]}
            env["SMART_ROUTER_URL"] = "http://router.murvo.invalid" + u.path
        self.proc = subprocess.Popen([runner], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, bufsize=1 << 20)
        self.wlock = threading.Lock()
        self.out = {"events": [], "hostcalls": [], "router_requests": [], "violations": [],
                    "stderr": [], "cancel_sent_at": None, "exit_at": None, "exit_code": None,
                    "calls": {}}
        self.model = list(scenario.get("model", []))
        self.model_calls = 0
        self.call_ids = set()
        self.open_calls = {}  # ledger id -> call record
        self.timers = []
        threading.Thread(target=self.read_stderr, daemon=True).start()

    def now(self):
        return round(time.monotonic() - self.t0, 4)

    def violation(self, text):
        self.out["violations"].append(text)

    def write(self, obj_or_text):
        line = obj_or_text if isinstance(obj_or_text, (bytes, str)) else dumps(obj_or_text)
        if isinstance(line, str):
            line = line.encode()
        if not line.endswith(b"\n"):
            line += b"\n"
        with self.wlock:
            try:
                self.proc.stdin.write(line)
                self.proc.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass

    def reply(self, hc, status=200, body=b"", error="", content_type="application/json"):
        if isinstance(body, str):
            body = body.encode()
        elif not isinstance(body, bytes):
            body = dumps(body).encode()
        self.write({"id": hc["id"], "status": status,
                    "headers": {"Content-Type": content_type} if status else None,
                    "body": base64.b64encode(body).decode() if body else None, "error": error})

    def cancel(self, reason="run ceiling reached"):
        self.out["cancel_sent_at"] = self.now()
        self.write({"type": "cancel", "payload": {"reason": reason}})

    def trigger(self, key):
        """Scheduled actions of the scenario at a point such as model:2 or authorize:shell."""
        c = self.sc.get("cancel")
        if c and c["on"] == key:
            t = threading.Timer(c.get("delay", 0), self.cancel)
            t.start()
            self.timers.append(t)
        d = self.sc.get("directive")
        if d and d["on"] == key:
            self.write({"type": "directive", "payload": {"id": "dir-1", "body": d["body"]}})
        return c and c["on"] == key and c.get("hold", False)

    def read_stderr(self):
        for raw in self.proc.stderr:
            self.out["stderr"].append(raw.decode("utf-8", "replace").rstrip("\n"))

    def relay_router(self, hc, body):
        self.model_calls += 1
        headers = dict(hc["headers"] or {})
        req = urllib.request.Request(self.relay["origin"] + hc["path"], data=body or None,
                                     headers=headers, method=hc["method"])
        try:
            resp = urllib.request.urlopen(req, timeout=30)
            status, ctype, data = resp.status, resp.headers.get("Content-Type", ""), resp.read()
        except urllib.error.HTTPError as e:
            status, ctype, data = e.code, e.headers.get("Content-Type", ""), e.read()
        except OSError as e:
            self.reply(hc, 0, error=str(e))
            return
        if hc.get("stream") and status == 200:
            for i in range(0, len(data), 32768):
                self.write({"id": hc["id"], "status": status, "headers": {"Content-Type": ctype},
                            "body": base64.b64encode(data[i:i + 32768]).decode(), "error": "", "chunk": True})
            self.write({"id": hc["id"], "status": 0, "headers": None, "body": None, "error": "", "done": True})
        else:
            self.reply(hc, status, data, content_type=ctype)

    def standin_requests(self):
        url = f"{self.relay['base']}/_sessions/{self.relay['id']}/requests"
        return json.load(urllib.request.urlopen(url, timeout=10))

    # The scripted model behind the router target.
    def serve_router(self, hc, body):
        if self.relay:
            self.relay_router(hc, body.encode())
            return
        self.model_calls += 1
        try:
            req = json.loads(body)
        except ValueError:
            self.violation("router request is not JSON")
            req = {}
        self.out["router_requests"].append(req)
        if hc["path"] != "/v1/chat/completions" or hc["method"] != "POST":
            self.violation(f"router call to {hc['method']} {hc['path']}")
        if hc["headers"] is None or hc["headers"].get("Authorization") != "Bearer model-key-1":
            self.violation("router call without the model key")
        if self.trigger(f"model:{self.model_calls}"):
            return  # left unanswered: the runner must end on the cancel alone
        step = self.model.pop(0) if self.model else {"content": "Nothing more to do."}
        if "stream_error" in step:
            piece = base64.b64encode(b'data: {"choices":[{"index":0,"delta":{"content":"Hal"}}]}\n\n').decode()
            self.write({"id": hc["id"], "status": 200, "headers": {"Content-Type": "text/event-stream"},
                        "body": piece, "error": "", "chunk": True})
            self.write({"id": hc["id"], "status": 0, "headers": None, "body": None,
                        "error": step["stream_error"], "done": True})
            return
        if "status" in step:
            self.reply(hc, step["status"], step.get("body", ""))
            return
        msg = {"role": "assistant", "content": step.get("content")}
        if step.get("tool_calls"):
            msg["tool_calls"] = [{"id": tc["id"], "type": "function",
                                  "function": {"name": tc["name"],
                                               "arguments": tc["arguments"] if isinstance(tc["arguments"], str)
                                               else dumps(tc["arguments"])}}
                                 for tc in step["tool_calls"]]
        usage = step.get("usage", {"prompt_tokens": 100, "completion_tokens": 20, "total_tokens": 120})
        if req.get("stream") and hc.get("stream") and self.sc.get("sse", True):
            self.stream_reply(hc, msg, usage)
            return
        self.reply(hc, 200, {"id": "cmpl", "object": "chat.completion", "model": req.get("model", ""),
                             "choices": [{"index": 0, "message": msg,
                                          "finish_reason": "tool_calls" if step.get("tool_calls") else "stop"}],
                             "usage": usage})

    def stream_reply(self, hc, msg, usage):
        """The answer as server-sent events, relayed in small pieces as the server would."""
        def ev(obj):
            return "data: " + dumps(obj) + "\n\n"
        text = ""
        content = msg.get("content") or ""
        half = len(content) // 2
        for part in (content[:half], content[half:]):
            if part:
                text += ev({"object": "chat.completion.chunk",
                            "choices": [{"index": 0, "delta": {"role": "assistant", "content": part}}]})
        for i, tc in enumerate(msg.get("tool_calls", [])):
            args = tc["function"]["arguments"]
            text += ev({"choices": [{"index": 0, "delta": {"tool_calls": [
                {"index": i, "id": tc["id"], "type": "function",
                 "function": {"name": tc["function"]["name"], "arguments": args[:len(args) // 2]}}]}}]})
            text += ev({"choices": [{"index": 0, "delta": {"tool_calls": [
                {"index": i, "function": {"arguments": args[len(args) // 2:]}}]}}]})
        text += ev({"choices": [{"index": 0, "delta": {},
                                 "finish_reason": "tool_calls" if msg.get("tool_calls") else "stop"}]})
        text += ev({"choices": [], "usage": usage})
        text += "data: [DONE]\n\n"
        data = text.encode()
        for i in range(0, len(data), 57):
            piece = data[i:i + 57]
            self.write({"id": hc["id"], "status": 200, "headers": {"Content-Type": "text/event-stream"},
                        "body": base64.b64encode(piece).decode(), "error": "", "chunk": True})
        self.write({"id": hc["id"], "status": 0, "headers": None, "body": None, "error": "", "done": True})
        self.out["streamed"] = self.out.get("streamed", 0) + 1

    def serve_gateway(self, hc, body):
        path, method = hc["path"], hc["method"]
        if hc["headers"] is None or hc["headers"].get("Authorization") != "Bearer step-token-1":
            self.violation(f"gateway call {path} without the step token")
        gw = self.sc.get("gateway", {})
        if path == "/api/v1/gw/authorize" and method == "POST":
            req = json.loads(body)
            tool = req.get("tool")
            self.out.setdefault("authorized", []).append({"tool": tool, "target": req.get("target_json"),
                                                          "t": self.now()})
            for cid, c in self.open_calls.items():
                if c["tool"] == tool or tool.startswith("mcp.") or tool.startswith("quibra."):
                    c["authorized"] = True
            hold = self.trigger(f"authorize:{tool}")
            if hold:
                return
            if tool in gw.get("deny", []):
                self.reply(hc, 403, {"decision": "deny", "reason": "no matching policy rule"})
            elif tool == "ask_person" and "answer" in gw:
                self.reply(hc, 200, {"decision": "allow", "reason": gw["answer"], "person_answered": True})
            elif tool == "ask_person":
                # As the shipped rules answer it: allowed by the read rule, no ask.
                self.reply(hc, 200, {"decision": "allow", "person_answered": False,
                                     "reason": "matched policy \"reading and searching\" (shipped default policy)"})
            else:
                self.reply(hc, 200, {"decision": "allow", "reason": "matched policy (shipped default policy)"})
        elif path == "/api/v1/gw/mcp/servers" and method == "GET":
            self.reply(hc, 200, {"servers": gw.get("mcp_servers", [])})
        elif path == "/api/v1/gw/mcp/call" and method == "POST":
            req = json.loads(body)
            self.out.setdefault("mcp_calls", []).append(req)
            if req.get("tool") in gw.get("mcp_refuse", []):
                self.reply(hc, 200, {"error": "not allowed to %s on %s: refused" % (req["tool"], req["server"])})
                return
            rpc = {"id": 1, "jsonrpc": "2.0",
                   "result": {"content": [{"text": gw.get("mcp_text", "mcp says hi"), "type": "text"}]}}
            self.reply(hc, 200, {"result": dumps(rpc)})
        elif path == "/api/v1/gw/split" and method == "POST":
            req = json.loads(body)
            self.out.setdefault("splits", []).append(req)
            self.reply(hc, 200, {"approved": True, "created": len(req.get("steps", []))})
        elif path.startswith("/api/v1/gw/egress/fetch?url=") and method == "GET":
            self.reply(hc, 200, "Example page text", "application/octet-stream")
        else:
            self.reply(hc, 404, {"error": "not found"})

    def serve(self, hc):
        if hc["id"] in self.call_ids:
            self.violation(f"host call id {hc['id']} used twice")
        self.call_ids.add(hc["id"])
        body = base64.b64decode(hc["body"]) if hc["body"] else b""
        text = body.decode("utf-8", "replace")
        self.out["hostcalls"].append({"target": hc["target"], "method": hc["method"], "path": hc["path"],
                                      "body": text, "t": self.now()})
        target = hc["target"]
        if target == "router":
            self.serve_router(hc, text)
        elif target == "gateway":
            self.serve_gateway(hc, text)
        elif target == "desktop":
            act = json.loads(text)
            if act["action"] == "screen":
                png = base64.b64encode(b"\x89PNG\r\n\x1a\nfake").decode()
                self.reply(hc, 200, {"png_b64": png, "result": "screenshot captured"})
            else:
                self.reply(hc, 200, {"result": f"did {act['action']}"})
        elif target == "browser":
            req = json.loads(text)
            self.reply(hc, 200, {"result": f"Navigated to {req.get('url', '')}", "page_url": req.get("url", "")})
        else:
            self.reply(hc, 0, error=f'unknown host target "{target}"')

    def check_line(self, raw):
        try:
            line = raw.decode("utf-8")
        except UnicodeDecodeError:
            self.violation("output line is not UTF-8")
            return None
        if not line.endswith("\n"):
            self.violation("output line without a newline")
        line = line.rstrip("\n")
        try:
            pairs = json.loads(line, object_pairs_hook=records.pairs_hook)
            obj = json.loads(line)
        except ValueError:
            self.violation(f"output line is not JSON: {line[:200]}")
            return None
        if [k for k, _ in pairs] != ["type", "payload"]:
            self.violation(f"output line is not a StepEvent: {line[:200]}")
            return None
        if line != dumps(obj):
            self.violation(f"output line is not compact JSON: {line[:200]}")
        typ = obj["type"]
        payload_pairs = dict(pairs)["payload"]
        if typ == "summary":
            if not isinstance(obj["payload"], str):
                self.violation("summary payload is not a string")
        elif typ in PAYLOADS:
            try:
                records.check(PAYLOADS[typ], payload_pairs)
            except ValueError as e:
                self.violation(f"{typ} payload: {e}")
        else:
            self.violation(f"unknown event type {typ}")
        if typ == "checkpoint":
            try:
                json.loads(obj["payload"]["data"])
            except (ValueError, KeyError, TypeError):
                self.violation("checkpoint data is not JSON text")
        return obj

    def noise(self):
        """Bad input the runner must survive."""
        self.write(b"this is not json")
        self.write(b"[1,2,3]")
        self.write(dumps({"type": "log", "payload": {"text": "unknown event"}}))
        self.write(dumps({"id": "nobody", "status": 200, "headers": None, "body": None, "error": ""}))
        self.write(dumps({"id": "x", "status": 200, "headers": None, "body": None, "error": ""})[:-3] + "x" * (8 * 1024 * 1024))
        self.write(dumps({"what": "ever"}))

    def run(self):
        self.write(dumps(self.sc["start"]))
        if self.sc.get("noise"):
            self.noise()
        deadline = time.monotonic() + self.sc.get("timeout", 30)
        killer = threading.Timer(self.sc.get("timeout", 30), self.proc.kill)
        killer.start()
        for raw in self.proc.stdout:
            obj = self.check_line(raw)
            if obj is None:
                continue
            typ, p = obj["type"], obj["payload"]
            if typ == "hostcall":
                self.serve(p)
                continue
            self.out["events"].append({"t": self.now(), "type": typ, "payload": p})
            if typ == "call_start":
                if p["call_id"] in self.out["calls"]:
                    self.violation(f"call id {p['call_id']} started twice")
                rec = {"tool": p["tool"], "raw_args": p["raw_args"], "authorized": False, "ended": False}
                self.out["calls"][p["call_id"]] = rec
                self.open_calls[p["call_id"]] = rec
            elif typ == "call_end":
                rec = self.open_calls.pop(p["call_id"], None)
                if rec is None:
                    self.violation(f"call_end for {p['call_id']} without call_start")
                else:
                    rec["ended"] = True
                    rec["outcome"] = p["outcome"]
                    rec["result"] = json.loads(p["result_json"]) if p["result_json"].startswith('"') else p["result_json"]
            elif typ == "todo":
                self.trigger("todo")
        code = self.proc.wait()
        self.out["exit_at"] = self.now()
        killer.cancel()
        for t in self.timers:
            t.cancel()
        if time.monotonic() > deadline:
            self.violation("the runner did not end in time and was killed")
        for cid in self.open_calls:
            self.violation(f"call {cid} has no call_end")
        self.out["exit_code"] = code
        if self.relay:
            self.out["standin_requests"] = self.standin_requests()
        time.sleep(0.05)
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        return self.out


def main():
    runner, scenario = sys.argv[1], json.load(open(sys.argv[2]))
    out = Peer(runner, scenario).run()
    print(dumps(out))


if __name__ == "__main__":
    main()
