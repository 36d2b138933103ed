// A VNC viewer of the interface's own library (noVNC) in headless Chromium,
// driven line by line over standard input by the relay's tests: it opens
// viewers on websocket addresses, moves their pointers over the picture and
// closes them, and reports each viewer's state as one JSON line.
//
//   open <name> <ws-url>     -> {"name","event":"connected"} once the picture arrived, or
//                               {"name","event":"disconnected","clean","connected","errors"}
//   move <name> <x> <y>      -> {"name","event":"moved"}
//   state <name>             -> {"name","event":"state","connected","painted","rejected"}
//   close <name>             -> {"name","event":"closed"}
//   quit
import fs from 'node:fs';
import http from 'node:http';
import { once } from 'node:events';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const novnc = path.join(here, '..', 'node_modules', '@novnc', 'novnc');

const page = `<!doctype html><html><body style="margin:0"><div id="screen" style="width:1400px;height:900px"></div>
<script type="module">
import RFB from '/novnc/core/rfb.js';
window.open_ = (url) => {
  const state = { connected: false, painted: false, disconnected: false, clean: null };
  window.state = state;
  const rfb = new RFB(document.getElementById('screen'), url, { shared: true });
  rfb.scaleViewport = false;
  rfb.addEventListener('connect', () => { state.connected = true; });
  rfb.addEventListener('disconnect', (e) => { state.disconnected = true; state.clean = e.detail.clean; });
  window.rfb = rfb;
};
window.painted = () => {
  const c = document.querySelector('#screen canvas');
  if (!c || c.width < 100) return false;
  const d = c.getContext('2d').getImageData(10, 10, 1, 1).data;
  return d[3] === 255;
};
</script></body></html>`;

const types = { '.js': 'text/javascript', '.html': 'text/html' };
const server = http.createServer((req, res) => {
  const p = new URL(req.url, 'http://x').pathname;
  if (p === '/') {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    return res.end(page);
  }
  if (p.startsWith('/novnc/')) {
    const file = path.join(novnc, path.normalize(p.slice('/novnc/'.length)));
    if (file.startsWith(novnc) && fs.existsSync(file)) {
      res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' });
      return res.end(fs.readFileSync(file));
    }
  }
  res.writeHead(404);
  res.end();
});
server.listen(0, '127.0.0.1');
await once(server, 'listening');
const origin = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: process.env.MURVO_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--renderer-process-limit=4'],
});
const viewers = new Map();
const say = (o) => process.stdout.write(`${JSON.stringify(o)}\n`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitUntil(fn, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await fn()) return true;
    await sleep(100);
  }
  return false;
}

// Loads the viewer page until the library's modules are all in. Chromium
// aborts requests in flight with net::ERR_NETWORK_CHANGED whenever the host's
// interfaces change, which they do each time a container starts or stops
// beside the tests; one aborted module leaves the page without the library
// for good, so such a load is tried again. Polling by time, not by animation
// frame: the library's own start awaits a check of the browser's video
// decoder, so the page can be loaded before it is ready.
async function load(p) {
  const end = Date.now() + 90000;
  const failed = [];
  for (;;) {
    const attempt = [];
    const onFailed = (r) => attempt.push(`${new URL(r.url()).pathname} ${r.failure()?.errorText}`);
    p.on('requestfailed', onFailed);
    try {
      // The page itself can be the request aborted.
      await p.goto(origin + '/', { timeout: Math.max(1, end - Date.now()) }).catch((e) => attempt.push(`/ ${e.message}`));
      const ready = await waitUntil(
        () => attempt.length > 0 || p.evaluate(() => typeof window.open_ === 'function'),
        Math.max(0, end - Date.now()),
      );
      if (ready && attempt.length === 0) return;
    } finally {
      p.off('requestfailed', onFailed);
    }
    failed.push(...attempt);
    if (attempt.length > 0) process.stderr.write(`viewer page loaded again after: ${attempt.join(', ')}\n`);
    if (Date.now() >= end) {
      const seen = await p.evaluate(() => `${document.readyState}, open_ is ${typeof window.open_}`);
      throw new Error(`the viewer page did not load in 90 s (${seen}; failed requests: ${failed.join(', ') || 'none'})`);
    }
  }
}

say({ event: 'ready' });
const rl = readline.createInterface({ input: process.stdin });
for await (const line of rl) {
  const [cmd, name, ...rest] = line.trim().split(/\s+/);
  try {
    if (cmd === 'quit') break;
    if (cmd === 'open') {
      const ctx = await browser.newContext({ viewport: { width: 1400, height: 900 } });
      const p = await ctx.newPage();
      // Readiness waits, not measurements: on a loaded two-core machine a
      // fresh context's page and its first picture have taken over the
      // library's default 30 s.
      p.setDefaultTimeout(90000);
      await load(p);
      let socketErrors = [];
      p.on('websocket', (ws) => ws.on('socketerror', (e) => socketErrors.push(String(e))));
      viewers.set(name, { ctx, page: p });
      const end = Date.now() + 60000;
      let ok;
      let s;
      for (let tries = 1; ; tries++) {
        socketErrors = [];
        await p.evaluate((u) => window.open_(u), rest[0]);
        ok = await waitUntil(async () => {
          const st = await p.evaluate(() => ({ ...window.state, painted: window.painted() }));
          return st.disconnected || (st.connected && st.painted);
        }, Math.max(0, end - Date.now()));
        s = await p.evaluate(() => window.state);
        // The same abort can meet the websocket's handshake; that is no
        // answer of the relay's, so the viewer connects again. Whatever the
        // relay itself answers (a refusal, a close) is reported as it is.
        // Such changes come in short bursts: a few tries are enough.
        const aborted = socketErrors.some((e) => e.includes('ERR_NETWORK_CHANGED'));
        if (!(s.disconnected && !s.connected && aborted && tries < 3)) break;
        process.stderr.write(`viewer ${name} connects again after: ${socketErrors.join(', ')}\n`);
      }
      if (ok && !s.disconnected) say({ name, event: 'connected' });
      else say({ name, event: 'disconnected', clean: s.clean, connected: s.connected, errors: socketErrors });
    } else if (cmd === 'move') {
      const { page: p } = viewers.get(name);
      const box = await p.locator('#screen canvas').boundingBox();
      await p.mouse.move(box.x + Number(rest[0]), box.y + Number(rest[1]));
      await sleep(200);
      say({ name, event: 'moved' });
    } else if (cmd === 'state') {
      const { page: p } = viewers.get(name);
      const s = await p.evaluate(() => ({ ...window.state, painted: window.painted() }));
      say({ name, event: 'state', connected: s.connected && !s.disconnected, painted: s.painted });
    } else if (cmd === 'close') {
      const v = viewers.get(name);
      viewers.delete(name);
      await v.ctx.close();
      say({ name, event: 'closed' });
    } else {
      say({ name, event: 'error', error: `unknown command ${cmd}` });
    }
  } catch (err) {
    say({ name, event: 'error', error: String(err?.message ?? err) });
  }
}
await browser.close();
server.close();
