// Pairing a phone, in Chromium against the real murvo-server on 8110 opened
// to the network (MURVO_LISTEN_HOST=0.0.0.0, so it answers network peers in
// TLS only) and the desktop's real pairing_info (fenwy-command-host). The
// browser's --ignore-certificate-errors-spki-list stands for the phone
// shell's pin: it admits the server's certificate by its key and no other.
// zbarimg reads the card's QR code back; the phone (a phone user agent) is
// handed that text by its scanner and reaches "/chat" over https.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';
import { ALPHA, PEOPLE, Server, buildUI, launch, outDir, postJSON, serveUI, shellPolicy, signIn, standin, uiDir } from './support.mjs';

const run = promisify(execFile);
const hostBin = process.env.FENWY_COMMAND_HOST_BIN || path.resolve(uiDir, '..', '..', 'build', 'desktop', 'fenwy-command-host');
const IPHONE = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148';
const stops = [];
let server, ui, browser, A, hostUrl, fp, why = null;

// The pin as openssl computes it: base64 of the SHA-256 of the key's DER.
async function pinOf(certFile) {
  const { stdout } = await run('bash', ['-c', `openssl x509 -in '${certFile}' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64`]);
  return stdout.trim();
}

// Form encoding, written here apart from the interface's own.
const formEncode = (s) => [...Buffer.from(s, 'utf8')].map((b) => {
  const c = String.fromCharCode(b);
  return /[A-Za-z0-9*\-._]/.test(c) ? c : c === ' ' ? '+' : `%${b.toString(16).toUpperCase().padStart(2, '0')}`;
}).join('');

function listen(srv) {
  return new Promise((r) => srv.listen(0, '127.0.0.1', () => r(srv.address().port)));
}

before(async () => {
  for (const [bin, what] of [[hostBin, 'fenwy-command-host is not built'], ['/usr/bin/zbarimg', 'zbarimg is not installed (zbar-tools)']]) {
    if (!fs.existsSync(bin)) {
      why = what;
      return;
    }
  }
  const auth = await standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');
  stops.push(() => auth.stop());
  A = await auth.session();
  await A.control('/people', PEOPLE);
  server = new Server({ port: 8110, jwksBase: A.base, env: { MURVO_LISTEN_HOST: '0.0.0.0' } });
  await server.start();
  stops.push(async () => {
    await server.stop();
    server.remove();
  });
  const dataDir = path.join(server.dataDir, 'data');
  fp = await pinOf(path.join(dataDir, 'tls-cert.pem'));
  const token = (await A.control('/mint', { org_id: ALPHA, sub: 'u-ada', email: 'ada@example.test' })).token;
  const made = await postJSON('http://127.0.0.1:8110/api/v1/agents', { name: 'Sage', role: 'manager', description: 'The central AI operator for the workspace.', model: 'auto', computer_class: 'desktop' }, { Authorization: `Bearer ${token}` });
  assert.ok(made.status < 300, JSON.stringify(made.body));

  const host = spawn(hostBin, [dataDir], { env: { ...process.env, MURVO_LISTEN_HOST: '0.0.0.0' }, stdio: ['pipe', 'pipe', 'inherit'] });
  stops.push(() => host.stdin.end());
  hostUrl = await new Promise((resolve, reject) => {
    host.stdout.once('data', (d) => resolve(String(d).trim().split('\n')[0]));
    host.once('exit', () => reject(new Error('fenwy-command-host ended')));
  });
  fs.mkdirSync(outDir, { recursive: true });
  ui = await serveUI(await buildUI(A.base));
  stops.push(() => ui.close());
  browser = await launch([`--ignore-certificate-errors-spki-list=${fp}`]);
  stops.push(() => browser.close());
});

after(async () => {
  for (const s of stops.reverse()) await s();
});

// The shell's side for the test: sign-in against the auth stand-in, the
// port, the phone's scanner (handing over `scanned`) and its pin; every
// other command goes to the desktop's real command table.
function shellCommands(state) {
  let refresh = null;
  const cookieOf = (headers) => /refresh_token=([^;]*)/.exec(headers.get('set-cookie') ?? '')?.[1] || null;
  return async (cmd, args) => {
    if (cmd === 'get_server_port') return '8110';
    if (cmd === 'auth_has_session') return refresh !== null;
    if (cmd === 'auth_login') {
      const r = await postJSON(`${args.baseUrl}/api/v1/auth/login`, { identifier: args.identifier, password: args.password });
      if (r.status !== 200) throw new Error('sign-in failed');
      refresh = cookieOf(r.headers);
      return r.body;
    }
    if (cmd === 'auth_refresh') {
      if (!refresh) throw new Error('no saved session');
      const r = await postJSON(`${args.baseUrl}/api/v1/auth/refresh`, null, { Cookie: `refresh_token=${refresh}` });
      refresh = cookieOf(r.headers) ?? refresh;
      return r.body;
    }
    if (cmd === 'barcode-scanner|check_permissions') return 'granted';
    if (cmd === 'barcode-scanner|scan') return { content: state.scanned };
    if (cmd === 'pin_server_key') {
      state.pins.push(args);
      return null;
    }
    return undefined;
  };
}

async function shellContext(options, state) {
  const context = await browser.newContext(options);
  stops.push(() => context.close());
  const answer = shellCommands(state);
  await context.exposeBinding('__fenwyTestInvoke', async (_src, cmd, args) => {
    const v = await answer(cmd, args);
    return v === undefined ? { host: true } : { value: v };
  });
  await context.addInitScript((url) => {
    const ws = new WebSocket(url);
    const open = new Promise((r) => ws.addEventListener('open', r, { once: true }));
    const pending = new Map();
    let next = 1;
    ws.addEventListener('message', (m) => {
      const d = JSON.parse(m.data);
      if (!('id' in d)) return;
      const p = pending.get(d.id);
      pending.delete(d.id);
      if (d.ok) p.resolve(d.value);
      else p.reject(d.error);
    });
    window.__FENWY__ = {
      async invoke(cmd, args) {
        const local = await window.__fenwyTestInvoke(cmd, args ?? {});
        if (!local.host) return local.value;
        await open;
        const id = next++;
        const value = await new Promise((resolve, reject) => {
          pending.set(id, { resolve, reject });
          ws.send(JSON.stringify({ id, cmd, args: args ?? {} }));
        });
        if (cmd === 'pairing_info') window.__pairing = value;
        return value;
      },
      async listen() {
        return () => {};
      },
    };
  }, hostUrl);
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  return page;
}

const phone = { viewport: { width: 390, height: 844 }, userAgent: IPHONE, isMobile: true, hasTouch: true };
const PAIR_ERROR = (shown) => `Can't reach ${shown}. Check that Fenwy is open on the Mac, started with MURVO_LISTEN_HOST=0.0.0.0, and that both are on the same Wi-Fi.`;

test('the card shows a QR code that reads back to the code, and a phone handed it reaches /chat over TLS', { timeout: 240000 }, async (t) => {
  if (why) return t.skip(why);
  const state = { scanned: '', pins: [] };

  // The Mac: Settings → Phone.
  const mac = await shellContext({ viewport: { width: 1440, height: 900 } }, state);
  await mac.goto(`${ui.origin}/settings`);
  await mac.waitForURL(/\/login$/);
  await signIn(mac);
  await mac.waitForURL(/\/settings/);
  const card = mac.locator('[data-card-kind="Phone"]');
  await card.getByTestId('pairing-qr').locator('svg').waitFor();
  const info = await mac.evaluate(() => window.__pairing);
  assert.equal(info.fp, fp, 'pairing_info gives the pin of the certificate the server serves');
  assert.equal(info.lan, true);
  assert.equal(info.port, 8110);
  assert.ok(info.ip !== '' && !info.ip.startsWith('127.'), info.ip);
  await card.getByTestId('card-status').filter({ hasText: 'Ready to pair' }).waitFor();
  await card.getByText(`https://${info.ip}:8110`, { exact: true }).waitFor();
  // On Linux the card speaks of this computer, not of a Mac.
  await card.getByText('Sign in on the phone app, then scan this code to connect it to this computer. Both need the same Wi-Fi.').waitFor();
  assert.doesNotMatch(await card.innerText(), /\bMac\b/);
  assert.equal(await card.getByTestId('pairing-fp').innerText(), fp);

  const shot = path.join(outDir, 'pairing-card.png');
  await card.screenshot({ path: shot });
  const { stdout } = await run('zbarimg', ['--raw', '-q', shot]);
  const want = `murvo-pair:v1?url=${formEncode(`https://${info.ip}:8110`)}&name=${formEncode(info.name)}&fp=${formEncode(fp)}`;
  assert.equal(stdout.replace(/\n$/, ''), want);

  // The server gives network peers no plain HTTP at all.
  await assert.rejects(fetch(`http://${info.ip}:8110/health`));

  // The phone: not signed in, "/pair" leads to "/login"; once signed in and
  // unpaired, every page leads to "/pair".
  state.scanned = stdout.replace(/\n$/, '');
  const page = await shellContext(phone, state);
  const calls = [];
  page.on('response', (r) => {
    if (r.url().startsWith(`https://${info.ip}:8110/`)) calls.push(`${r.status()} ${new URL(r.url()).pathname}`);
  });
  const sockets = [];
  page.on('websocket', (ws) => sockets.push(ws.url().replace(/\?.*$/, '')));
  await page.goto(`${ui.origin}/pair`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(/\/pair$/);
  await page.getByRole('heading', { name: 'Connect to your Mac' }).waitFor();
  await page.getByRole('button', { name: 'Scan QR code' }).click();
  await page.waitForURL(/\/chat$/);
  assert.equal(await page.evaluate(() => localStorage.getItem('murvo.mac')), `https://${info.ip}:8110`);
  assert.deepEqual(state.pins, [{ url: `https://${info.ip}:8110`, fp }]);
  // The chat page's calls go to the Mac over TLS and are answered.
  const until = Date.now() + 20000;
  while (!calls.some((c) => c.startsWith('200 /api/v1/')) && Date.now() < until) await new Promise((r) => setTimeout(r, 200));
  assert.ok(calls.includes('200 /health'), calls.join(', '));
  assert.ok(calls.some((c) => c.startsWith('200 /api/v1/')), calls.join(', '));
  // The event stream too, over wss (it opens once the page has settled).
  const wssUntil = Date.now() + 20000;
  while (!sockets.some((u) => u.startsWith(`wss://${info.ip}:8110/api/v1/`)) && Date.now() < wssUntil) await new Promise((r) => setTimeout(r, 200));
  assert.ok(sockets.some((u) => u.startsWith(`wss://${info.ip}:8110/api/v1/`)), sockets.join(', '));
  await page.screenshot({ path: path.join(outDir, 'pairing-phone-chat.png') });
});

test('a peer with another key gets no request; a 503 from /health removes the address', { timeout: 180000 }, async (t) => {
  if (why) return t.skip(why);
  // Another machine with a key of its own, listening for any request.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'murvo-impostor-'));
  stops.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  await run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=impostor', '-days', '1',
    '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem')]);
  let impostorRequests = 0;
  const impostor = https.createServer({ key: fs.readFileSync(path.join(dir, 'key.pem')), cert: fs.readFileSync(path.join(dir, 'cert.pem')) }, (_req, res) => {
    impostorRequests++;
    res.end('{}');
  });
  const impostorPort = await listen(impostor);
  stops.push(() => new Promise((r) => impostor.close(r)));
  let unwellRequests = 0;
  const unwell = http.createServer((req, res) => {
    if (req.url === '/health') unwellRequests++;
    res.writeHead(503, { 'Access-Control-Allow-Origin': '*' });
    res.end('{"status":"unavailable"}');
  });
  const unwellPort = await listen(unwell);
  stops.push(() => new Promise((r) => unwell.close(r)));

  const state = { scanned: `murvo-pair:v1?url=${formEncode(`https://127.0.0.1:${impostorPort}`)}&name=Studio+Mac&fp=${formEncode(fp)}`, pins: [] };
  const page = await shellContext(phone, state);
  await page.goto(`${ui.origin}/pair`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(/\/pair$/);

  // A code that names the impostor with the Mac's pin: its certificate is refused.
  await page.getByRole('button', { name: 'Scan QR code' }).click();
  await page.getByRole('alert').filter({ hasText: PAIR_ERROR('Studio Mac') }).waitFor();
  assert.equal(impostorRequests, 0);
  assert.equal(await page.evaluate(() => localStorage.getItem('murvo.mac')), null);

  // The typed form: plain http to another host is refused before any call;
  // an https address needs the security code.
  await page.getByRole('button', { name: 'Enter the address instead' }).click();
  await page.getByLabel('Mac address').fill('http://10.0.0.5:8110');
  await page.getByRole('button', { name: 'Connect' }).click();
  await page.getByRole('alert').filter({ hasText: 'Your Mac answers the network over https only.' }).waitFor();
  await page.getByLabel('Mac address').fill(`https://127.0.0.1:${impostorPort}`);
  await page.getByRole('button', { name: 'Connect' }).click();
  await page.getByRole('alert').filter({ hasText: 'Enter the security code shown on your Mac under Settings → Phone.' }).waitFor();
  await page.getByLabel('Security code').fill(fp);
  await page.getByRole('button', { name: 'Connect' }).click();
  await page.getByRole('alert').filter({ hasText: PAIR_ERROR(`https://127.0.0.1:${impostorPort}`) }).waitFor();
  assert.equal(impostorRequests, 0);

  // This device itself over plain http, answering 503: the address is not kept.
  await page.getByLabel('Mac address').fill(`127.0.0.1:${unwellPort}`);
  await page.getByLabel('Security code').fill('');
  await page.getByRole('button', { name: 'Connect' }).click();
  await page.getByRole('alert').filter({ hasText: PAIR_ERROR(`http://127.0.0.1:${unwellPort}`) }).waitFor();
  assert.equal(unwellRequests, 1);
  await page.screenshot({ path: path.join(outDir, 'pairing-phone-pair.png') });
  assert.equal(await page.evaluate(() => localStorage.getItem('murvo.mac')), null);
  // Still unpaired: a signed-in page leads back to "/pair".
  await page.goto(`${ui.origin}/tasks`);
  await page.waitForURL(/\/pair$/);
});
