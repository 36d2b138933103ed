// fenwy's own window, driven over W3C WebDriver by WebKitGTK's driver
// (WebKitWebDriver) under Xvfb, started the way a person starts it:
// "scripts/run fenwy --automation", with its stand-ins at their fixed
// addresses, the interface scripts/build made and the pages served by the
// shell's own scheme under its own policy. A newcomer's first hour: the
// printed account signs in as typed, the dashboard shows the balance and the
// notifications, a brief plans and runs on a real podman computer to review
// with its file in the drive, the task's thread shows its channel posts,
// Settings → Integrations connects GitHub on the stand-in (through a stand-in
// of the system's opener), and signing out returns to the sign-in page.
// Closing the window ends everything the script started. Screenshots of each
// step go to the output folder. And: a fixed port already taken stops the
// script at once, with a sentence naming the port and its setting, and
// nothing left running.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = process.env.MURVO_ROOT ?? path.resolve(here, '..', '..');
const build = process.env.MURVO_BUILD_DIR ?? path.join(root, 'build');
const out = process.env.MURVO_TEST_OUT ?? path.join(build, 'test-output', 'fenwy_webdriver');
const run = path.join(root, 'scripts', 'run');
const FIXED = [8080, 8081, 8082, 8083, 8100, 8101, 8110];
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A bound on a wait that does not keep the test alive once it is won.
const bound = (ms) => new Promise((r) => setTimeout(r, ms).unref());
const stops = [];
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

// The processes of a process group, by /proc (no ps needed).
function groupMembers(pgid) {
  const pids = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[2]) === pgid && fields[0] !== 'Z') pids.push(Number(d));
    } catch {
      // ended meanwhile
    }
  }
  return pids;
}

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

// Ended from outside (ctest's time-out), the groups it started end too.
const groups = new Set();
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

before(async () => {
  fs.mkdirSync(out, { recursive: true });
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'fenwy-webdriver-'));
});

after(async () => {
  for (const s of stops.reverse()) await s();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('a fixed port already taken stops scripts/run before anything starts', { timeout: 120000 }, async () => {
  const cases = [
    { port: 8081, says: /port 8081 is taken, so the key-service stand-in cannot listen there; .* move it with MURVO_LOCAL_KEY_SERVICE_URL/ },
    { port: 8110, says: /port 8110 is taken: the desktop's server always listens on 127\.0\.0\.1:8110/ },
  ];
  for (const c of cases) {
    const blocker = net.createServer();
    await new Promise((resolve, reject) => {
      blocker.once('error', reject);
      blocker.listen(c.port, '127.0.0.1', resolve);
    });
    try {
      const r = started(run, ['fenwy'], { env: { ...process.env, MURVO_BUILD_DIR: build, MURVO_DATA_DIR: path.join(work, 'taken') } }, `taken-${c.port}.log`);
      const end = await Promise.race([r.exited, bound(60000).then(() => null)]);
      if (!end) r.stopGroup();
      assert.ok(end, `scripts/run went on with port ${c.port} taken`);
      assert.equal(end.code, 1, r.text());
      assert.match(r.text(), c.says);
      assert.deepEqual(groupMembers(r.child.pid), [], 'nothing of the script is left running');
      for (const p of FIXED.filter((p) => p !== c.port)) assert.ok(await portFree(p), `port ${p} is free again`);
    } finally {
      await new Promise((resolve) => blocker.close(resolve));
    }
  }
});

// ---- the window ----

class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
    this.shot = 0;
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
  // contains the text (all of them when text is empty), or null.
  async find(selector, text = '', within = null) {
    const v = await this.exec(
      `const [sel, text, scope] = arguments;
       const norm = (s) => (s || '').replace(/\\s+/g, ' ').trim();
       const shown = (e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden'; };
       for (const e of (scope || document).querySelectorAll(sel)) {
         if (!shown(e)) continue;
         const t = [e.getAttribute('aria-label'), e.getAttribute('title'), e.innerText, e.value].map(norm).join(' | ');
         if (!text || t.includes(text)) return e;
       }
       return null;`,
      [selector, text, within],
    );
    return v && v[ELEMENT] ? v : null;
  }
  async wait(selector, text, ms = 60000, within = null) {
    return waitFor(`${selector} "${text ?? ''}"`, () => this.find(selector, text ?? '', within), ms);
  }
  // Clicks the element once it has stopped moving and nothing lies over its
  // middle: a drawer that slides in carries its buttons along, and a click
  // aimed a moment earlier lands on the next button over.
  async click(el) {
    await this.exec('arguments[0].scrollIntoView({block: "center"});', [el]);
    const spot = () =>
      this.exec(
        `const e = arguments[0];
         const r = e.getBoundingClientRect();
         const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
         return [r.left, r.top, r.width, r.height].map(Math.round).join(',') + (top && e.contains(top) ? ' clear' : ' covered');`,
        [el],
      );
    let last = await spot();
    for (let i = 0; i < 50; i++) {
      await sleep(100);
      const now = await spot();
      if (now === last && now.endsWith(' clear')) break;
      last = now;
    }
    await this.cmd('POST', `/element/${el[ELEMENT]}/click`, {});
  }
  // Finds and clicks, again when the page drew the element anew between.
  async press(selector, text, ms = 60000, within = null) {
    return waitFor(`${selector} "${text ?? ''}" pressed`, async () => {
      const el = await this.find(selector, text ?? '', within);
      if (!el) return false;
      await this.click(el);
      return true;
    }, ms);
  }
  async type(el, text) {
    await this.cmd('POST', `/element/${el[ELEMENT]}/clear`, {});
    await this.cmd('POST', `/element/${el[ELEMENT]}/value`, { text });
  }
  async bodyText() {
    return this.exec('return document.body ? document.body.innerText : "";');
  }
  async waitText(text, ms) {
    return waitFor(`"${text}" on the page`, async () => (await this.bodyText()).includes(text), ms);
  }
  async screenshot(name) {
    const png = await this.cmd('GET', '/screenshot');
    this.shot += 1;
    fs.writeFileSync(path.join(out, `${String(this.shot).padStart(2, '0')}-${name}.png`), Buffer.from(png, 'base64'));
  }
  async alerts() {
    return this.exec(
      `return [...document.querySelectorAll('[role=alert]')].filter((e) => e.getBoundingClientRect().height > 0).map((e) => e.innerText.trim()).filter(Boolean);`,
    );
  }
  // Answers the first-run dialogs as a newcomer would (the Manager keeps the
  // name drawn for it; Fenwy keeps the drives), for as long as they keep
  // coming; returns the answers given.
  async answerDialogs(ms) {
    const answers = ['Start Manager', 'Let Fenwy manage it'];
    const given = [];
    let quietSince = Date.now();
    const end = Date.now() + ms;
    while (Date.now() < end && Date.now() - quietSince < 8000) {
      let answered = false;
      for (const a of answers) {
        const b = await this.find('[role=dialog] button, [aria-modal=true] button', a);
        if (!b) continue;
        await this.screenshot(`first-run-${a.toLowerCase().replace(/\W+/g, '-')}`);
        try {
          await this.click(b);
        } catch {
          continue; // it went away by itself meanwhile
        }
        given.push(a);
        // The dialog stays while its answer is saved.
        await waitFor(`"${a}" answered`, async () => !(await this.find('[role=dialog] button, [aria-modal=true] button', a)), 60000);
        answered = true;
        quietSince = Date.now();
        break;
      }
      if (!answered) await sleep(500);
    }
    return given;
  }
}

test('a newcomer signs in, runs a brief to review, sees its thread, connects GitHub and signs out', { timeout: 900000 }, async () => {
  // A virtual screen above the window's smallest size.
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

  // A fresh person: home, application data and the script's data of their own.
  const home = path.join(work, 'home');
  fs.mkdirSync(home, { recursive: true });
  // The system's opener, for the GitHub install page: follows it as a
  // browser would and keeps the page it lands on.
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const opened = path.join(out, 'opened.txt');
  fs.writeFileSync(
    path.join(bin, 'xdg-open'),
    `#!/bin/sh\necho "$1" >> '${opened}'\nexec curl -sSL -o '${path.join(out, 'opened-page.html')}' "$1"\n`,
    { mode: 0o755 },
  );
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_STATE_HOME: path.join(home, '.local', 'state'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    PATH: `${bin}:${process.env.PATH}`,
    BROWSER: path.join(bin, 'xdg-open'),
    MURVO_BUILD_DIR: build,
    MURVO_DATA_DIR: path.join(work, 'data'),
  };
  for (const k of ['AUTH_JWKS_URL', 'SMART_ROUTER_URL', 'QUENDEL_BASE_URL', 'VASK_BASE_URL', 'GEMINI_API_KEY', 'GEMINI_BASE_URL', 'NOTIFICATIONS_BASE_URL', 'GITHUB_APP_CLIENT_ID', 'GOOGLE_OAUTH_CREDENTIALS_PATH', 'QUIBRA_MCP_URL', 'MURVO_WORKER_URL']) delete env[k];

  const port = await freePort();
  const driver = started('WebKitWebDriver', [`--port=${port}`], { env }, 'driver-and-run.log');
  stops.push(async () => {
    driver.stopGroup();
    await Promise.race([driver.exited, bound(20000)]);
    try {
      process.kill(-driver.child.pid, 'SIGKILL');
    } catch {
      // gone
    }
  });
  const wd = `http://127.0.0.1:${port}`;
  await waitFor('the WebDriver', async () => (await fetch(`${wd}/status`)).ok, 30000);
  const created = await fetch(`${wd}/session`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: run, args: ['fenwy', '--automation'] } } },
    }),
  }).then((r) => r.json());
  assert.ok(created.value?.sessionId, `no session: ${JSON.stringify(created.value)}\n${driver.text()}`);
  const s = new Session(wd, created.value.sessionId);

  // The sign-in the script printed.
  const printed = driver.text().match(/Sign in as: (\S+) \/ (\S+)/);
  assert.ok(printed, `scripts/run printed no sign-in:\n${driver.text()}`);
  const [, email, password] = printed;
  assert.doesNotMatch(driver.text(), /SMART_ROUTER_KEY is unset/);

  const identifier = await s.wait('#identifier', '', 120000);
  await s.screenshot('sign-in');
  await s.type(identifier, email);
  await s.type(await s.wait('#password'), password);
  await s.press('button', 'Sign in with Quendel');
  await s.wait('[aria-label="User menu"]', '', 60000);
  const answered = await s.answerDialogs(60000);
  assert.ok(answered.includes('Start Manager'), `first-run dialogs answered: ${answered.join(', ')}`);

  // The dashboard: the balance from the key service, the notifications menu.
  await s.wait('[aria-label^="Wallet balance"]', '', 60000);
  await s.press('button[aria-label="Open notifications"]');
  await s.wait('[role=dialog][aria-label="Notifications"]');
  await s.screenshot('dashboard-notifications');
  assert.deepEqual(await s.alerts(), []);
  await s.press('button[aria-label="Close notifications"]');

  // Dictation on a machine with no microphone says so in a sentence (the
  // web view itself reports "Invalid constraint"). The first page is the
  // chat, with the Manager's conversation open.
  const manager = await s.wait('[aria-label="Fenwy Manager"]', '', 30000);
  await s.press('button[aria-label="Dictate"]', '', 60000, manager);
  await s.wait('button[aria-label^="Dictation stopped: No microphone could be opened."]', '', 60000, manager);
  await s.screenshot('dictation-no-microphone');

  // At the window's smallest size the Manager's messages keep their room
  // beside the sidebar and the conversation list, and nothing scrolls
  // sideways; then the window takes its first size again.
  await s.cmd('POST', '/window/rect', { width: 1024, height: 700 });
  const smallest = await waitFor('the window at 1024 × 700', async () => {
    const m = await s.exec(
      `const col = document.querySelector('section[aria-label="Fenwy Manager"]').getBoundingClientRect().width;
       return { inner: innerWidth + ' × ' + innerHeight, col, page: document.documentElement.scrollWidth, main: document.querySelector('main').scrollWidth - document.querySelector('main').clientWidth };`,
    );
    // The details dock at the first size and give way once the page has
    // laid itself out anew.
    if (m.inner !== '1024 × 700' || m.col < 480) throw new Error(JSON.stringify(m));
    return m;
  }, 30000);
  assert.ok(smallest.page <= 1024 && smallest.main <= 0, `at 1024 × 700: ${JSON.stringify(smallest)}`);
  await s.screenshot('chat-smallest-window');
  await s.cmd('POST', '/window/rect', { width: 1440, height: 900 });

  // A task from a brief, planned by the model stand-in, approved, run.
  const title = 'Hello from the window';
  await s.press('a[href="/tasks"]');
  await s.press('button', 'New Task');
  await s.type(await s.wait('[aria-label="Title"]'), title);
  await s.type(await s.wait('[aria-label="Description"]'), 'Write a short note that says hello.');
  await s.screenshot('new-task');
  await s.press('button', 'Create task');
  await s.waitText('Plan · version 1', 180000);
  await s.screenshot('plan');
  await s.press('button', 'Approve plan', 60000);
  await s.waitText('Ready for review', 480000);
  await s.screenshot('review');

  // The task's thread: the posts the run's agents made in its channel on
  // the chat platform's stand-in.
  await s.press('a', 'Open channel', 30000);
  const thread = await s.wait('section[aria-label^="Task thread"]', title, 60000);
  await s.wait('[role=img][aria-label="Sent by an agent"]', '', 120000, thread);
  await s.screenshot('thread');
  assert.deepEqual(await s.alerts(), []);

  // The file the step wrote, on the drive's page.
  await s.press('a[href="/tasks"]');
  await s.press('[data-task-id]', title, 60000);
  await s.press('a, button', 'Open drive', 60000);
  await s.waitText('stand-in-notes.md', 60000);
  await s.screenshot('drive');

  // Settings → Integrations → GitHub, on the stand-in.
  await s.press('[aria-label="User menu"]');
  await s.press('a[href="/settings"]');
  await s.screenshot('settings');
  const github = await s.wait('[data-integration="github"]', '', 60000);
  await s.press('button', 'Install on GitHub', 60000, github);
  await waitFor('the install page opened', () => fs.existsSync(opened), 30000);
  assert.match(fs.readFileSync(opened, 'utf8'), /^http:\/\/127\.0\.0\.1:\d+\/apps\/fenwy-passport\/installations\/new\?state=[0-9a-f]{32}$/m);
  await s.wait('button', 'Add account', 60000, github);
  assert.match(await s.exec('return arguments[0].innerText;', [github]), /you[\s\S]*Connected/);
  assert.match(fs.readFileSync(path.join(out, 'opened-page.html'), 'utf8'), /GitHub is connected/);
  await s.screenshot('github-connected');

  // Signing out returns to the sign-in page.
  await s.press('[aria-label="User menu"]');
  await s.press('button', 'Log out');
  await s.wait('#identifier', '', 60000);
  await s.screenshot('signed-out');

  // fenwy ends as when its window is closed (the same exit path), without
  // the driver, which would kill the script itself on its way out; the
  // script then ends everything it started.
  const fenwy = groupMembers(driver.child.pid).find((p) => fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim() === 'fenwy');
  assert.ok(fenwy, 'fenwy runs in the group the driver started');
  process.kill(driver.child.pid, 'SIGKILL');
  await driver.exited;
  process.kill(fenwy, 'SIGTERM');
  await waitFor('every fixed port free again', async () => (await Promise.all(FIXED.map(portFree))).every(Boolean), 90000);
  await waitFor('nothing left of what the script started', () => groupMembers(driver.child.pid).length === 0, 60000);
});
