// A crowd of websocket clients for tests of the server's event stream, built
// on the `ws` package so that the client side is not our own code.
//
//   node ws-clients.mjs --url ws://127.0.0.1:PORT/api/v1/events [--token T]
//                       [--count N] [--stall K] [--timeout-ms MS]
//
// Opens N clients (the first K stop reading from their sockets once open, as a
// client that hangs would) and prints one JSON line when every one has opened
// or been refused:
//   {"ready": true, "opened": n, "refused": [{"client": i, "status": 403}], "errors": [...]}
// Then it reads commands, one a line, from standard input:
//   report            {"clients": [{"client", "open", "closed", "close_code", "messages": [text...],
//                      "times": [epoch ms of arrival...]}]} for every client
//   wait N            waits until every reading, open client has N messages (or the
//                     timeout passes), then reports as above
//   waitq N           the same wait, answered briefly: {"short": clients still below N}
//   send I TEXT       client I sends TEXT
//   quit              closes every client and exits
import WebSocket from 'ws';
import readline from 'node:readline';
import { performance } from 'node:perf_hooks';

function arg(name, def) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : def;
}

const url = arg('url');
const token = arg('token', '');
const count = Number(arg('count', '1'));
const stall = Number(arg('stall', '0'));
const timeoutMs = Number(arg('timeout-ms', '20000'));
if (!url) {
  console.error('--url is required');
  process.exit(2);
}

const now = () => performance.timeOrigin + performance.now();
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

const clients = [];
function open(i) {
  return new Promise((resolve) => {
    const c = { client: i, open: false, closed: false, close_code: 0, status: 0, error: '', messages: [], times: [] };
    clients[i] = c;
    const headers = token ? { Authorization: `Bearer ${token}` } : {};
    const ws = new WebSocket(url, { headers, handshakeTimeout: timeoutMs });
    c.ws = ws;
    ws.on('unexpected-response', (_req, res) => {
      c.status = res.statusCode;
      res.resume();
      resolve();
    });
    ws.on('open', () => {
      c.open = true;
      if (i < stall) ws._socket.pause(); // stops reading: the server's writes back up
      resolve();
    });
    ws.on('message', (data) => {
      c.times.push(now());
      c.messages.push(data.toString());
    });
    ws.on('close', (code) => {
      c.closed = true;
      c.close_code = code;
      resolve();
    });
    ws.on('error', (err) => {
      c.error = String(err.message || err);
      resolve();
    });
  });
}

function report() {
  out({
    clients: clients.map(({ ws, ...c }) => c),
  });
}

async function waitFor(n) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const pending = clients.some((c, i) => i >= stall && c.open && !c.closed && c.messages.length < n);
    if (!pending || Date.now() > until) return;
    await new Promise((r) => setTimeout(r, 5));
  }
}

// Batches keep the listener's backlog from overflowing with a thousand clients.
for (let start = 0; start < count; start += 100) {
  const batch = [];
  for (let i = start; i < Math.min(count, start + 100); i++) batch.push(open(i));
  await Promise.all(batch);
}
out({
  ready: true,
  opened: clients.filter((c) => c.open).length,
  refused: clients.filter((c) => c.status).map((c) => ({ client: c.client, status: c.status })),
  errors: clients.filter((c) => c.error && !c.status).map((c) => ({ client: c.client, error: c.error })),
});

const rl = readline.createInterface({ input: process.stdin });
for await (const line of rl) {
  const [cmd, ...rest] = line.split(' ');
  if (cmd === 'report') {
    report();
  } else if (cmd === 'wait') {
    await waitFor(Number(rest[0]));
    report();
  } else if (cmd === 'waitq') {
    const n = Number(rest[0]);
    await waitFor(n);
    out({ short: clients.filter((c, i) => i >= stall && c.open && !c.closed && c.messages.length < n).length });
  } else if (cmd === 'send') {
    const c = clients[Number(rest[0])];
    c.ws.send(rest.slice(1).join(' '));
    out({ sent: true });
  } else if (cmd === 'quit') {
    break;
  }
}
for (const c of clients) {
  try {
    c.ws.terminate();
  } catch {}
}
process.exit(0);
