// fenwy closed and opened again, as a person does every day: "scripts/run
// fenwy" twice, its window driven over WebDriver under Xvfb as in
// fenwy_webdriver. The person signs in once and is still signed in after the
// reopen, because the auth stand-in keeps its keys and the sessions it
// issued. And while it runs, the set-up is the person's alone: the
// stand-ins' control routes refuse a caller without the control token, no
// answer or log line holds the password, and the data folders and files are
// 0700 and 0600. Screenshots go to the output folder.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { groupMembers, openSession } from './window_driver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = process.env.MURVO_ROOT ?? path.resolve(here, '..', '..');
const build = process.env.MURVO_BUILD_DIR ?? path.join(root, 'build');
const out = process.env.MURVO_TEST_OUT ?? path.join(build, 'test-output', 'fenwy_reopen');
const run = path.join(root, 'scripts', 'run');
const FIXED = [8080, 8081, 8082, 8083, 8100, 8101, 8110];
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const bound = (ms) => new Promise((r) => setTimeout(r, ms).unref());
const stops = [];
const groups = new Set();
let work;

async function waitFor(what, fn, ms) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    await sleep(250);
  }
  throw new Error(`timed out after ${ms} ms waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

const portFree = (port) =>
  new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => {
      s.destroy();
      resolve(false);
    });
    s.once('error', () => resolve(true));
  });

const freePort = () =>
  new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });

function started(cmd, args, opts, logName) {
  const child = spawn(cmd, args, { ...opts, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  const log = fs.createWriteStream(path.join(out, logName));
  let text = '';
  for (const s of [child.stdout, child.stderr]) {
    s.on('data', (d) => {
      text += d;
      log.write(d);
    });
  }
  groups.add(child.pid);
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, exited, text: () => text, stopGroup: () => { try { process.kill(-child.pid, 'SIGTERM'); } catch { /* gone */ } } };
}

for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, () => {
    for (const g of groups) {
      try {
        process.kill(-g, 'SIGTERM');
      } catch {
        // gone
      }
    }
    process.exit(1);
  });
}

before(() => {
  fs.mkdirSync(out, { recursive: true });
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'fenwy-reopen-'));
});

after(async () => {
  for (const s of stops.reverse()) await s();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

class Session {
  constructor(base, id, name) {
    Object.assign(this, { base, id, name });
  }
  async cmd(method, route, body) {
    const res = await fetch(`${this.base}/session/${this.id}${route}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const j = await res.json();
    if (!res.ok) throw new Error(`${method} ${route}: ${j.value?.error} ${j.value?.message}`);
    return j.value;
  }
  exec(script, args = []) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }
  // The first visible element matching the selector whose text or label
  // contains the text, or null.
  async find(selector, text = '') {
    const v = await this.exec(
      `const [sel, text] = arguments;
       const norm = (s) => (s || '').replace(/\\s+/g, ' ').trim();
       const shown = (e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden'; };
       for (const e of document.querySelectorAll(sel)) {
         if (!shown(e)) continue;
         const t = [e.getAttribute('aria-label'), e.getAttribute('title'), e.innerText, e.value].map(norm).join(' | ');
         if (!text || t.includes(text)) return e;
       }
       return null;`,
      [selector, text],
    );
    return v && v[ELEMENT] ? v : null;
  }
  async wait(selector, text, ms = 60000) {
    return waitFor(`${selector} "${text ?? ''}"`, () => this.find(selector, text ?? ''), ms);
  }
  async press(selector, text, ms = 60000) {
    const el = await this.wait(selector, text, ms);
    await this.cmd('POST', `/element/${el[ELEMENT]}/click`, {});
  }
  async type(el, text) {
    await this.cmd('POST', `/element/${el[ELEMENT]}/clear`, {});
    await this.cmd('POST', `/element/${el[ELEMENT]}/value`, { text });
  }
  async screenshot(step) {
    const png = await this.cmd('GET', '/screenshot');
    fs.writeFileSync(path.join(out, `${this.name}-${step}.png`), Buffer.from(png, 'base64'));
  }
}

// "scripts/run fenwy --automation" under a WebDriver of its own.
async function openWindow(env, name) {
  // The driver picks the port of the window's inspector and lets it go again
  // before it starts the script, which starts fenwy only once everything else
  // runs; on a busy machine another program can take it meanwhile. fenwy then
  // says so ("Failed to start remote inspector server") and the driver would
  // wait for a window it cannot reach: a new driver picks another port.
  let driver;
  let wd;
  let created;
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    driver = started('WebKitWebDriver', [`--port=${port}`], { env }, `${name}-driver-and-run${attempt > 1 ? `-${attempt}` : ''}.log`);
    const own = driver;
    const stop = async () => {
      own.stopGroup();
      await Promise.race([own.exited, bound(20000)]);
      try {
        process.kill(-own.child.pid, 'SIGKILL');
      } catch {
        // gone
      }
    };
    stops.push(stop);
    wd = `http://127.0.0.1:${port}`;
    await waitFor('the WebDriver', async () => (await fetch(`${wd}/status`)).ok, 30000);
    created = await openSession(own, wd, run, ['fenwy', '--automation'], 600000);
    if (!created?.inspector || attempt === 3) break;
    await stop();
    await waitFor('nothing left of the window', () => groupMembers(own.child.pid).length === 0, 60000);
    await waitFor('every fixed port free again', async () => (await Promise.all(FIXED.map(portFree))).every(Boolean), 90000);
  }
  assert.ok(!created?.stopped, `scripts/run stopped before the window opened: ${created?.stopped}\n${driver.text()}`);
  assert.ok(!created?.inspector, `the window's inspector port was taken by another program three times: ${created?.inspector}`);
  assert.ok(created.value?.sessionId, `no session: ${JSON.stringify(created.value)}\n${driver.text()}`);
  return { driver, s: new Session(wd, created.value.sessionId, name) };
}

// Ends fenwy as when its window is closed (the driver first, which would
// kill the script on its way out); the script then ends what it started.
async function closeWindow({ driver }) {
  const fenwy = groupMembers(driver.child.pid).find((p) => fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim() === 'fenwy');
  assert.ok(fenwy, 'fenwy runs in the group the driver started');
  process.kill(driver.child.pid, 'SIGKILL');
  await driver.exited;
  process.kill(fenwy, 'SIGTERM');
  await waitFor('every fixed port free again', async () => (await Promise.all(FIXED.map(portFree))).every(Boolean), 90000);
  await waitFor('nothing left of what the script started', () => groupMembers(driver.child.pid).length === 0, 60000);
}

const modeOf = (p) => fs.statSync(p).mode & 0o777;

test('a person who closes fenwy and opens it again is still signed in, and the set-up is theirs alone', { timeout: 1200000 }, async () => {
  for (const p of FIXED) assert.ok(await portFree(p), `port ${p} is taken: this case needs the fixed addresses to itself`);
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'inherit', 'pipe'] });
  stops.push(() => xvfb.kill());
  const display = await new Promise((resolve, reject) => {
    let s = '';
    xvfb.stdio[3].on('data', (d) => {
      s += d;
      if (s.includes('\n')) resolve(`:${s.trim()}`);
    });
    xvfb.once('exit', () => reject(new Error('Xvfb ended')));
  });
  const home = path.join(work, 'home');
  const data = path.join(work, 'data');
  fs.mkdirSync(home, { recursive: true });
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_STATE_HOME: path.join(home, '.local', 'state'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    MURVO_BUILD_DIR: build,
    MURVO_DATA_DIR: data,
  };
  for (const k of ['AUTH_JWKS_URL', 'SMART_ROUTER_URL', 'QUENDEL_BASE_URL', 'VASK_BASE_URL', 'GEMINI_API_KEY', 'GEMINI_BASE_URL', 'NOTIFICATIONS_BASE_URL', 'GITHUB_APP_CLIENT_ID', 'GOOGLE_OAUTH_CREDENTIALS_PATH', 'QUIBRA_MCP_URL', 'MURVO_WORKER_URL']) delete env[k];
  const app = path.join(home, '.local', 'share', 'dev.murvos.fenwy');

  // The first start: the printed account signs in.
  const first = await openWindow(env, 'first');
  const printed = first.driver.text().match(/Sign in as: (\S+) \/ (\S+)/);
  assert.ok(printed, `scripts/run printed no sign-in:\n${first.driver.text()}`);
  const [, email, password] = printed;
  await first.s.type(await first.s.wait('#identifier', '', 300000), email);
  await first.s.type(await first.s.wait('#password'), password);
  await first.s.press('button', 'Sign in with Quendel');
  await first.s.wait('[aria-label="User menu"]', '', 60000);
  await first.s.screenshot('signed-in');

  // Every stand-in the script started refuses its control routes without
  // the control token; with it, none answers the password.
  const text = first.driver.text();
  const bases = [...new Set([...text.matchAll(/stand-ins? at (http:\/\/[^\s,]+)(?:, (http:\/\/\S+))?/g)]
    .flatMap((m) => m.slice(1).filter(Boolean))
    .map((u) => u.replace('//localhost:', '//127.0.0.1:').replace(/\/raw$/, '')))];
  for (const p of FIXED.filter((p) => p !== 8110)) assert.ok(bases.includes(`http://127.0.0.1:${p}`), `port ${p} among ${bases}`);
  // The six at fixed addresses, the workspace MCP, Google and the code host.
  assert.ok(bases.length >= 9, `the stand-ins printed:\n${text}`);
  const token = fs.readFileSync(path.join(data, 'standin-control-token'), 'utf8').trim();
  assert.match(token, /^[0-9a-f]{64}$/);
  const intruder = await fetch('http://127.0.0.1:8080/_sessions/default/mint', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ sub: 'intruder', org_id: 'x' }),
  });
  assert.equal(intruder.status, 401, await intruder.text());
  for (const base of bases) {
    for (const [method, route] of [['POST', '/_sessions'], ['GET', '/_sessions/default/requests']]) {
      const r = await fetch(`${base}${route}`, { method, headers: { 'Content-Type': 'application/json' }, body: method === 'POST' ? '{}' : undefined });
      assert.equal(r.status, 401, `${method} ${base}${route}`);
    }
    const asked = await fetch(`${base}/_sessions/default/requests`, { headers: { Authorization: `Bearer ${token}` } });
    const body = await asked.text();
    assert.equal(asked.status, 200, `${base}: ${body}`);
    assert.ok(!body.includes(password), `${base} answers the password`);
    if (base.endsWith(':8080')) assert.match(body, /"path":"\/api\/v1\/auth\/login"/, 'the sign-in was asked');
  }

  // The folders are the person's alone, and so are the files that carry
  // their work, keys and tokens.
  const folders = [data, app, path.join(app, 'data'), path.join(app, 'credentials'), path.join(app, 'data', 'artifacts')];
  const files = ['standin-account', 'standin-control-token', 'standin-auth.json', 'github-app.pem', 'google-client.json', 'google-picker.key']
    .map((f) => path.join(data, f))
    .concat(['murvo.db', 'murvo.db-wal', 'murvo.db-shm'].map((f) => path.join(app, 'data', f)), path.join(app, 'step_token_secret'),
      fs.readdirSync(path.join(app, 'credentials')).map((f) => path.join(app, 'credentials', f)));
  assert.ok(fs.readdirSync(path.join(app, 'credentials')).length > 0, 'the refresh token is kept');
  for (const f of folders) assert.equal(modeOf(f).toString(8), '700', f);
  for (const f of files) assert.equal(modeOf(f).toString(8), '600', f);
  await closeWindow(first);

  // The log and the script's lines hold the password only where the script
  // prints the sign-in.
  const log = fs.readFileSync(path.join(home, '.local', 'state', 'dev.murvos.fenwy', 'logs', 'Murvo.log'), 'utf8');
  assert.ok(!log.includes(password), 'the application log holds the password');
  assert.equal(first.driver.text().split(password).length - 1, 1, 'the password is printed once, as the sign-in');

  // The second start: the window opens signed in, without the sign-in page.
  const second = await openWindow(env, 'second');
  const end = Date.now() + 300000;
  let signedIn = null;
  while (!signedIn && Date.now() < end) {
    let signInPage = false;
    try {
      signInPage = Boolean(await second.s.find('#identifier'));
      signedIn = signInPage ? null : await second.s.find('[aria-label="User menu"]');
    } catch {
      // the page is still loading
    }
    if (signInPage) {
      await second.s.screenshot('signed-out');
      assert.fail('the reopened window shows the sign-in page');
    }
    if (!signedIn) await sleep(250);
  }
  assert.ok(signedIn, `the reopened window showed no signed-in page within 300 s:\n${second.driver.text()}`);
  await waitFor('the reopened chat page', async () => (await second.s.exec('return document.body.innerText;')).includes('Manager'), 60000);
  await second.s.screenshot('reopened');
  assert.equal(modeOf(path.join(data, 'standin-auth.json')).toString(8), '600');
  await closeWindow(second);
});
