#!/usr/bin/env python3
"""Test pages served inside a network namespace made by the test.

pages.py PUBLIC_ADDR PORT LOOPBACK_PORT READY_FILE

Serves the pages on PUBLIC_ADDR:PORT and a "secret" on 127.0.0.1:LOOPBACK_PORT
(the namespace's own loopback, which the URL guard must keep agents away
from). /hits on the public side tells how often the secret was reached.
"""
import http.server
import json
import os
import socketserver
import sys
import threading
import time

public, port, loop_port, ready = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
secret_hits = 0
lock = threading.Lock()

PAGES = {
    "/article": ("text/html; charset=utf-8",
                 "<html><head><title>T</title><style>p{}</style></head><body>"
                 "<h1>Title</h1><p>One</p>\n\n<p>  Two  </p><script>var hidden = 'script text';</script>"
                 "</body></html>"),
    "/data.json": ("application/json", '{"a": [1, 2], "b": "x"}'),
    "/big.txt": ("text/plain", "a" * 150000),
}

SECRET = "http://127.0.0.1:%d/secret" % loop_port


def index():
    return """<!doctype html><html><head><title>Index</title></head><body>
<h1>Test index</h1>
<p>Some   text
   across lines</p>
<a id="next" href="/second">Second page</a>
<a id="secret" href="%s">Secret link</a>
<a id="bounce" href="/redirect?to=%s">Bounce link</a>
<input id="name" placeholder="Your name">
<button id="go" onclick="document.getElementById('out').textContent = 'Hello ' + document.getElementById('name').value">Greet</button>
<p id="out">nobody yet</p>
<div id="later" style="display:none">Later</div>
<script>setTimeout(function () { document.getElementById('later').style.display = 'block'; }, 700);</script>
</body></html>""" % (SECRET, SECRET)


def many():
    links = "".join('<a href="/n%d">link %d</a>' % (i, i) for i in range(500))
    return "<html><body><p>%s</p>%s</body></html>" % ("x" * 200, links)


def script_page():
    return """<html><body><p id="r">pending</p><script>
fetch('%s', {mode: 'no-cors'}).then(function () { document.getElementById('r').textContent = 'reached'; },
  function () { document.getElementById('r').textContent = 'refused'; });
</script></body></html>""" % SECRET


class Public(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def send(self, status, ctype, body, extra=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path in PAGES:
            return self.send(200, *PAGES[path])
        if path in ("/", "/index.html"):
            return self.send(200, "text/html", index())
        if path == "/second":
            return self.send(200, "text/html", "<html><body><h1>Second</h1></body></html>")
        if path == "/many":
            return self.send(200, "text/html", many())
        if path == "/script":
            return self.send(200, "text/html", script_page())
        if path == "/hits":
            with lock:
                return self.send(200, "text/plain", str(secret_hits))
        if path == "/headers":
            seen = {k.lower(): v for k, v in self.headers.items()}
            return self.send(200, "application/json", json.dumps(seen))
        if path == "/redirect":
            to = query[len("to="):] if query.startswith("to=") else "/"
            from urllib.parse import unquote
            return self.send(302, "text/plain", "", {"Location": unquote(to)})
        if path.startswith("/status/"):
            return self.send(int(path[len("/status/"):]), "text/plain", "nope")
        if path == "/endless":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.end_headers()
            try:
                chunk = b"z" * 65536
                for _ in range(100000):
                    self.wfile.write(chunk)
            except OSError:
                pass
            return
        if path == "/slow":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", "100000")
            self.end_headers()
            try:
                for _ in range(600):
                    self.wfile.write(b"s")
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
            return
        self.send(404, "text/plain", "no page")


class Secret(Public):
    def do_GET(self):
        global secret_hits
        with lock:
            secret_hits += 1
        self.send(200, "text/plain", "secret")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


a = Server((public, port), Public)
b = Server(("127.0.0.1", loop_port), Secret)
threading.Thread(target=b.serve_forever, daemon=True).start()
with open(ready, "w") as f:
    f.write("ready")
a.serve_forever()
