#!/usr/bin/python3
# Stands in for murvo-server under fenwy's window tests: records its
# environment and process id, writes the port file as the server would,
# prints a few lines, and behaves at TERM as FAKE_MODE says. In mode "serve"
# it listens on 127.0.0.1:8110 and records what test pages report.
import http.server
import json
import os
import signal
import sys
import time

out = os.environ["FAKE_OUT"]
mode = os.environ.get("FAKE_MODE", "normal")


def put(name, text):
    tmp = os.path.join(out, name + ".tmp")
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, os.path.join(out, name))


if mode == "ignore_term":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
else:
    def on_term(*_):
        put("termed", "1")
        os._exit(0)
    signal.signal(signal.SIGTERM, on_term)

# environ keeps the order in which the program was given its environment.
put("env.json", json.dumps({"pid": os.getpid(), "env": [[k, v] for k, v in os.environ.items()]}))
sys.stdout.write("hello from the server   \n")
sys.stdout.flush()
sys.stderr.write("a warning from the server\n")
sys.stderr.flush()
sys.stdout.buffer.write(b"bad \xff byte\n")
sys.stdout.flush()

# In mode "serve" the page calls back at once, so the port is bound before
# the port file tells fenwy to show it; a previous test's server may still
# be letting go of it.
server = None
if mode == "serve":
    deadline = time.monotonic() + 30
    while server is None:
        try:
            server = http.server.HTTPServer(("127.0.0.1", 8110), None)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)

if mode != "noport":
    with open(os.path.join(os.environ["MURVO_DATA_DIR"], "port"), "w") as f:
        f.write(" 8110\n")


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *_):
        pass

    def do_GET(self):
        if self.path == "/scenario":
            body = os.environ.get("FAKE_SCENARIO", "").encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()
            self.wfile.write(body)
            return
        page = next((p for p in ("frame.html", "mic.html") if self.path.startswith("/" + p)), None)
        if page:
            with open(os.path.join(os.environ["FAKE_PAGES"], page), "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(404)
        self.end_headers()

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode("utf-8", "replace")
        with open(os.path.join(out, "reports.jsonl"), "a") as f:
            f.write(body.replace("\n", " ") + "\n")
        self.send_response(204)
        self.end_headers()


if server is not None:
    server.RequestHandlerClass = Handler
    server.serve_forever()
while True:
    time.sleep(1)
