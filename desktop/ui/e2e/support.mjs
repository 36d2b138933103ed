// What the browser tests of the interface stand on: the auth-service
// stand-in, a real murvo-server in local mode, a test build of the interface
// served the way the shell serves its built-in files, and Chromium.
import { spawn, execFile } from 'node:child_process';
import { once } from 'node:events';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = path.dirname(here);
const repo = path.resolve(uiDir, '..', '..');
export const outDir = path.join(here, '.out');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, fn, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

export async function freePort() {
  const s = net.createServer();
  s.listen(0, '127.0.0.1');
  await once(s, 'listening');
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

async function postJSON(url, body, headers = {}) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body: JSON.stringify(body ?? {}),
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null, headers: res.headers };
}

// A stand-in: the one scripts/test started (its root in envVar), else one of
// our own from standins/<file>.
export async function standin(envVar, file, args = []) {
  let root = process.env[envVar] ?? '';
  let child = null;
  if (!root) {
    if (process.env.CI === 'true') throw new Error(`${envVar} is not set`);
    child = spawn('node', [path.join(repo, 'standins', file), '--port', '0', ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
    root = await new Promise((resolve, reject) => {
      child.stdout.once('data', (d) => resolve(String(d).trim().split('\n')[0]));
      child.once('exit', () => reject(new Error(`${file} ended`)));
    });
  }
  return {
    root,
    stop: () => child?.kill(),
    async session(options = {}) {
      const { body } = await postJSON(`${root}/_sessions`, options);
      const control = async (sub, b) => (await postJSON(`${root}/_sessions/${body.id}${sub}`, b)).body;
      const get = async (sub) => (await fetch(`${root}/_sessions/${body.id}${sub}`)).json();
      const requests = () => get('/requests');
      return { id: body.id, base: body.base_url, control, get, requests };
    },
  };
}

// The auth stand-in.
export const authStandin = () => standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');

export const ALPHA = '11111111-aaaa-4aaa-8aaa-111111111111';
export const BETA = '22222222-bbbb-4bbb-8bbb-222222222222';
export const PEOPLE = {
  users: [{ id: 'u-ada', username: 'ada', email: 'ada@example.test', password: 'correct horse', firstName: 'Ada', lastName: 'Lovelace' }],
  organizations: [
    { id: ALPHA, name: 'Alpha Works', slug: 'alpha', members: ['u-ada'] },
    { id: BETA, name: 'Beta Labs', slug: 'beta', members: ['u-ada'] },
  ],
};

// The test build: development and test builds accept "?port=", and the auth
// service's address is compiled in, so the build is made for this run's stand-in.
// Building takes half a minute of processor time, and every browser test needs
// one: the interface is built once per source, mode and set of settings, with
// a placeholder for each address, into a cache the test processes share
// (ui-cache, a build claimed by a lock folder), and each process copies it
// into a folder of its own with its addresses put in the placeholders' place.
// That folder goes when the process ends.
const buildRoot = path.join(outDir, `build-${process.pid}`);
process.on('exit', () => fs.rmSync(buildRoot, { recursive: true, force: true }));
const cacheRoot = path.join(outDir, 'ui-cache');

// What a build depends on besides its mode and settings.
function sourceDigest() {
  const h = crypto.createHash('sha256');
  const add = (p) => {
    const st = fs.statSync(p);
    if (st.isDirectory()) {
      for (const e of fs.readdirSync(p).sort()) add(path.join(p, e));
    } else {
      h.update(path.relative(uiDir, p)).update('\0').update(fs.readFileSync(p)).update('\0');
    }
  };
  for (const f of ['src', 'public', 'index.html', 'playground.html', 'vite.config.ts', 'package-lock.json', 'tsconfig.json']) {
    if (fs.existsSync(path.join(uiDir, f))) add(path.join(uiDir, f));
  }
  return h.digest('hex').slice(0, 16);
}

const placeholder = (name) => `http://${name.toLowerCase().replace(/_/g, '-')}.placeholder.invalid`;

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
};

async function cachedBuild(mode, names) {
  const digest = sourceDigest();
  const key = `${digest}-${mode}-${crypto.createHash('sha256').update(names.join(',')).digest('hex').slice(0, 8)}`;
  const entry = path.join(cacheRoot, key);
  const lock = `${entry}.lock`;
  fs.mkdirSync(cacheRoot, { recursive: true });
  for (;;) {
    if (fs.existsSync(path.join(entry, 'index.html'))) return entry;
    try {
      fs.mkdirSync(lock);
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;
      // Another process builds it; a lock left by a process that died is taken over.
      let holder = 0;
      try {
        holder = Number(fs.readFileSync(path.join(lock, 'pid'), 'utf8'));
      } catch {}
      if (holder > 0 && !alive(holder)) fs.rmSync(lock, { recursive: true, force: true });
      await sleep(250);
      continue;
    }
    try {
      fs.writeFileSync(path.join(lock, 'pid'), String(process.pid));
      // Builds of an older source are of no further use.
      for (const e of fs.readdirSync(cacheRoot)) {
        if (!e.startsWith(digest) && !e.endsWith('.lock')) fs.rmSync(path.join(cacheRoot, e), { recursive: true, force: true });
      }
      const tmp = `${entry}.tmp-${process.pid}`;
      fs.rmSync(tmp, { recursive: true, force: true });
      // Only the named settings reach the build, each as its placeholder.
      const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('FENWY_')));
      const settings = Object.fromEntries(names.map((n) => [n, placeholder(n)]));
      await promisify(execFile)('npx', ['vite', 'build', '--mode', mode, '--logLevel', 'warn'], {
        cwd: uiDir,
        env: { ...env, MURVO_UI_OUT_DIR: tmp, GOMAXPROCS: '1', ...settings },
      });
      fs.renameSync(tmp, entry);
      return entry;
    } finally {
      fs.rmSync(lock, { recursive: true, force: true });
    }
  }
}

const TEXT = new Set(['.html', '.js', '.css', '.json', '.map', '.svg']);

export async function buildUI(authBase, mode = 'test', settings = {}) {
  // The build reads its settings from the environment, where a test may have
  // put some (FENWY_VOICE_URL) before asking for it; blank ones are defaults.
  const fromEnv = Object.fromEntries(Object.entries(process.env).filter(([k, v]) => k.startsWith('FENWY_') && v.trim() !== ''));
  const values = { ...fromEnv, ...settings, FENWY_AUTH_API_URL: authBase };
  const names = Object.keys(values).sort();
  for (const n of names) {
    if (/["'`\\\s<>]/.test(values[n])) throw new Error(`${n} is not an address a build can hold: ${values[n]}`);
  }
  const from = await cachedBuild(mode, names);
  const dist = path.join(buildRoot, mode === 'test' ? 'dist' : `dist-${mode}`);
  fs.rmSync(dist, { recursive: true, force: true });
  const copy = (src, dst) => {
    fs.mkdirSync(dst, { recursive: true });
    for (const e of fs.readdirSync(src, { withFileTypes: true })) {
      const s = path.join(src, e.name);
      const d = path.join(dst, e.name);
      if (e.isDirectory()) {
        copy(s, d);
      } else if (TEXT.has(path.extname(e.name))) {
        let text = fs.readFileSync(s, 'utf8');
        for (const n of names) text = text.split(placeholder(n)).join(values[n]);
        fs.writeFileSync(d, text);
      } else {
        fs.copyFileSync(s, d);
      }
    }
  };
  copy(from, dist);
  return dist;
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.woff': 'font/woff', '.png': 'image/png', '.webp': 'image/webp' };

// serveUI answers like the shell's file table: the path, else path + ".html",
// else path + "/index.html", else the entry page.
// shellPolicy is the content security policy the shell serves its files
// with, its loopback service addresses joined by this test's own.
export function shellPolicy(origins = []) {
  const extra = origins.flatMap((o) => [o, o.replace(/^http/, 'ws')]).join(' ');
  return "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; " +
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost " +
    'http://localhost:5179 ws://localhost:5179 http://127.0.0.1:8110 ws://127.0.0.1:8110 http://localhost:8110 ' +
    'ws://localhost:8110 http://localhost:8080 http://localhost:8081 http://localhost:8082 http://localhost:8100 ' +
    'ws://localhost:8100 ' + extra +
    "; frame-src 'self' blob: http://127.0.0.1:* http://localhost:*; frame-ancestors 'none'; base-uri 'self'; " +
    "form-action 'self'; object-src 'none'";
}

export async function serveUI(dist, { csp } = {}) {
  const files = new Map();
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else files.set(`/${path.relative(dist, p).split(path.sep).join('/')}`, p);
    }
  };
  walk(dist);
  const server = http.createServer((req, res) => {
    const p = new URL(req.url, 'http://ui').pathname;
    const key = [p, `${p}.html`, `${p}/index.html`].find((k) => files.has(k)) ?? '/index.html';
    const headers = { 'Content-Type': TYPES[path.extname(key)] ?? 'application/octet-stream' };
    if (csp && key.endsWith('.html')) headers['Content-Security-Policy'] = typeof csp === 'function' ? csp() : csp;
    res.writeHead(200, headers);
    res.end(fs.readFileSync(files.get(key)));
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

export const serverBin = process.env.MURVO_SERVER_BIN || path.join(repo, 'build', 'cmd', 'server', 'murvo-server');

// A murvo-server in local mode on the given port; its data folder survives a
// stop, so a restart on the same port finds what it stored.
export class Server {
  constructor({ port, jwksBase, dataDir, env, askDriveRoot = false }) {
    this.port = port;
    this.askDriveRoot = askDriveRoot;
    this.jwksBase = jwksBase;
    this.env = env ?? {};
    this.dataDir = dataDir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'murvo-ui-e2e-'));
    this.log = '';
  }

  async start() {
    const env = Object.fromEntries(
      Object.entries(process.env).filter(([k]) => !/^(MURVO_|DATABASE_|QUIBRA_|GOOGLE_|SMART_ROUTER|QUENDEL_|VASK_|NOTIFICATIONS_)/.test(k)),
    );
    // Every outside service points at a closed loopback port: nothing leaves this machine.
    const closed = 'http://127.0.0.1:9';
    Object.assign(env, {
      MURVO_SERVER_MODE: 'local',
      PORT: String(this.port),
      MURVO_DATA_DIR: path.join(this.dataDir, 'data'),
      AUTH_JWKS_URL: `${this.jwksBase}/.well-known/jwks.json`,
      QUIBRA_MCP_DISABLED: '1',
      SMART_ROUTER_URL: `${closed}/v1`,
      QUENDEL_BASE_URL: closed,
    }, this.env);
    this.proc = spawn(serverBin, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const take = (d) => (this.log += d.toString().replace(/\x1b\[[0-9;]*m/g, ''));
    this.proc.stdout.on('data', take);
    this.proc.stderr.on('data', take);
    await waitFor(`murvo-server on port ${this.port}`, async () => {
      if (this.proc.exitCode !== null) throw new Error(`server ended:\n${this.log}`);
      return (await fetch(`http://127.0.0.1:${this.port}/health`)).ok;
    }, 30000);
    // The first-run question of where agent work lives covers every page
    // until answered: answered here ("Fenwy manages it") unless a test asks it.
    if (!this.askDriveRoot) {
      for (const org of [ALPHA, BETA]) {
        await this.rows("INSERT OR IGNORE INTO settings (org_id, user_id, key, value, updated_at) VALUES (?, '', 'drive_root', '', ?)", [org, new Date().toISOString()]);
      }
    }
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    this.proc.kill('SIGTERM');
    const t = setTimeout(() => this.proc.kill('SIGKILL'), 15000);
    await once(this.proc, 'exit');
    clearTimeout(t);
  }

  // rows reads the server's SQLite database (through Python's sqlite3, as the
  // other end-to-end tests do).
  async rows(sql, params = []) {
    const script = 'import json,sqlite3,sys\n' +
      'db=sqlite3.connect(sys.argv[1],timeout=10)\n' +
      'rows=db.execute(sys.argv[2],json.loads(sys.argv[3])).fetchall()\n' +
      'db.commit()\n' +
      'print(json.dumps(rows))';
    const { stdout } = await promisify(execFile)('python3', ['-c', script, path.join(this.dataDir, 'data', 'murvo.db'), sql, JSON.stringify(params)]);
    return JSON.parse(stdout);
  }

  remove() {
    fs.rmSync(this.dataDir, { recursive: true, force: true });
  }
}

// Routes the server does not serve yet, with the issue that builds each.
// A murvo-server on a free port, stopped and removed by the file's stops.
export async function startServer(stops, opts) {
  const server = new Server({ port: await freePort(), ...opts });
  await server.start();
  stops.push(async () => {
    await server.stop();
    server.remove();
  });
  return server;
}

// One call of the server's API as a signed-in person: { status, body (JSON or null) }.
export async function callAPI(port, token, method, p, body) {
  const res = await fetch(`http://127.0.0.1:${port}/api/v1${p}`, {
    method,
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

export const expectedMissing = JSON.parse(fs.readFileSync(path.join(here, 'expected-missing.json'), 'utf8'));
export const missingOf = (routes) => routes.filter((r) => r in expectedMissing);

export async function launch(extraArgs = []) {
  return chromium.launch({
    executablePath: process.env.MURVO_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--renderer-process-limit=2', ...extraArgs],
  });
}

// Chromium fails the loads it has in flight, loopback ones too, whenever an
// interface of the machine changes (net::ERR_NETWORK_CHANGED), and podman's
// bridges and the tests' network namespaces come and go all the time here.
// This Chromium has no switch to stop watching, and the shell reads its
// built-in files without a socket, so an attempt that lost a load that way
// proves nothing about the interface: onSteadyNetwork runs `steps` in a
// fresh context again (up to `tries` attempts) while Chromium reports such a
// loss during them, and answers with the first attempt that had none. Any
// other failure ends it at once. (On a loaded machine two attempts in a row
// have been seen to lose loads, hence five.)
export async function onSteadyNetwork(browser, options, steps, tries = 5) {
  for (let attempt = 1; ; attempt++) {
    const context = await browser.newContext(options);
    const lost = [];
    context.on('requestfailed', (r) => {
      if (r.failure()?.errorText === 'net::ERR_NETWORK_CHANGED') lost.push(r.url());
    });
    const said = () => `Chromium lost ${lost.length} load(s) to a network change in attempt ${attempt} of ${tries}: ${lost.slice(0, 3).join(', ')}`;
    try {
      const result = await steps(context);
      if (lost.length === 0) return result;
      if (attempt >= tries) throw new Error(said());
    } catch (err) {
      if (lost.length === 0) throw err;
      if (attempt >= tries) throw new Error(`${err.message}\n(${said()})`);
    } finally {
      await context.close();
    }
    console.log(`${said()}; trying again`);
  }
}

export async function signIn(page, identifier = 'ada', password = 'correct horse') {
  await page.locator('#identifier').fill(identifier);
  await page.locator('#password').fill(password);
  await page.getByRole('button', { name: 'Sign in with Quendel' }).click();
}

export { postJSON };

// The interface's own server client, bundled for Node, so the contract test
// calls the server exactly as the pages do.
export async function clientModule() {
  const { build } = await import('esbuild');
  const out = path.join(buildRoot, 'server-client.mjs');
  fs.mkdirSync(buildRoot, { recursive: true });
  await build({
    stdin: {
      contents: [
        "export { ServerClient } from './src/lib/server';",
        "export { TokenStore } from './src/lib/tokens';",
        "export { MurvoApiError } from './src/lib/errors';",
        "export { portraitSeedsVersion, portraitSeedFor } from './src/lib/portraitSeeds';",
        "export * from './src/lib/answers';",
        "export { checkAnswer } from './src/lib/schema';",
      ].join('\n'),
      resolveDir: uiDir,
      loader: 'ts',
    },
    bundle: true,
    platform: 'node',
    format: 'esm',
    outfile: out,
    logLevel: 'warning',
    define: {
      __MURVO_AUTH_URL__: '"http://127.0.0.1:9"',
      __MURVO_KEY_SERVICE_URL__: '"http://127.0.0.1:9"',
      __MURVO_NOTIFICATIONS_URL__: '"http://127.0.0.1:9"',
      __MURVO_PUSH_KEY__: '""',
      'import.meta.env.MODE': '"test"',
    },
  });
  return import(`${out}?t=${Date.now()}`);
}

// A step token as the run engine mints it: HS256 over the step's claims.
export function stepToken(secret, orgId, runId, stepRunId, ttl = 600) {
  const b64 = (v) => Buffer.from(typeof v === 'string' ? v : JSON.stringify(v)).toString('base64url');
  const now = Math.floor(Date.now() / 1000);
  const head = `${b64({ alg: 'HS256', typ: 'JWT' })}.${b64({ org_id: orgId, run_id: runId, step_run_id: stepRunId, exp: now + ttl, iat: now })}`;
  return `${head}.${crypto.createHmac('sha256', secret).update(head).digest('base64url')}`;
}

// A manager agent for the organisation, so the manager set-up dialog stays
// away (only once the server serves agents).
export async function ensureManager(port, token) {
  if ('POST /agents' in expectedMissing) return;
  const res = await fetch(`http://127.0.0.1:${port}/api/v1/agents`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: 'Sage', role: 'manager', description: 'The central AI operator for the workspace.', model: 'auto', computer_class: 'desktop' }),
  });
  if (!res.ok) throw new Error(`creating the manager agent: ${res.status} ${await res.text()}`);
}

// A pass-through proxy: each request is recorded (its line, and its body in
// bodies), and a rule that matches "<METHOD> <path>" answers it instead of
// the server (fail), or lets the server answer and cuts the answer (cut).
export function startProxy(target) {
  const seen = [];
  const bodies = [];
  const rules = [];
  const srv = http.createServer((req, res) => {
    const line = `${req.method} ${new URL(req.url, 'http://x').pathname}`;
    seen.push(line);
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => bodies.push({ line, body: Buffer.concat(chunks).toString() }));
    const rule = rules.find((r) => r.match.test(line));
    if (rule?.cut) {
      // The request reaches the server; its answer is cut on the way back,
      // after its head and part of its body (so no client takes the cut for
      // a connection that never answered and sends the request again).
      const up = http.request({ host: '127.0.0.1', port: target, method: req.method, path: req.url, headers: req.headers }, (r) => {
        const chunks = [];
        r.on('data', (d) => chunks.push(d));
        r.on('end', () => {
          const body = Buffer.concat(chunks);
          res.writeHead(r.statusCode, { ...r.headers, 'content-length': String(body.length) });
          res.write(body.subarray(0, Math.floor(body.length / 2)));
          setImmediate(() => res.socket?.destroy());
        });
      });
      up.on('error', () => res.destroy());
      req.pipe(up);
      return;
    }
    if (rule) {
      res.writeHead(rule.status, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
      return res.end(JSON.stringify({ error: rule.error }));
    }
    const up = http.request({ host: '127.0.0.1', port: target, method: req.method, path: req.url, headers: req.headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  // The event stream's websocket goes straight through.
  srv.on('upgrade', (req, sock, head) => {
    const up = net.connect(target, '127.0.0.1', () => {
      up.write(`${req.method} ${req.url} HTTP/1.1\r\n${Object.entries(req.headers).map(([k, v]) => `${k}: ${v}`).join('\r\n')}\r\n\r\n`);
      up.write(head);
      up.pipe(sock);
      sock.pipe(up);
    });
    up.on('error', () => sock.destroy());
    sock.on('error', () => up.destroy());
  });
  srv.listen(0, '127.0.0.1');
  return once(srv, 'listening').then(() => ({
    port: srv.address().port,
    seen,
    bodies,
    fail: (re, status, error) => rules.push({ match: re, status, error }),
    cut: (re) => rules.push({ match: re, cut: true }),
    clear: () => (rules.length = 0),
    close: () => new Promise((r) => (srv.closeAllConnections(), srv.close(r))),
  }));
}
