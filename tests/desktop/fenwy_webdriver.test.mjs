// fenwy's own window, driven over W3C WebDriver by WebKitGTK's driver
// (WebKitWebDriver) under Xvfb, started the way a person starts it:
// "scripts/run fenwy --automation", with its stand-ins at their fixed
// addresses, the interface scripts/build made and the pages served by the
// shell's own scheme under its own policy. A newcomer's first hour: the
// printed account signs in as typed, the dashboard shows the balance and the
// notifications, a brief plans and runs on a real podman computer to review
// with its file in the drive, the task's thread shows its channel posts,
// Settings → Integrations connects GitHub and Google on their stand-ins
// (through a stand-in of the system's opener), Skills → Import looks inside
// the code host's public example repository and imports its skill unvetted,
// and signing out returns to the sign-in page. Then the cloud road of
// "scripts/run with-worker fenwy": "Connect cloud" reaches the worker the
// script started, a brief placed in the cloud runs there on a podman
// computer to review, and its file comes back into the local drive.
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
import { groupMembers, openSession } from './window_driver.mjs';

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
      // The bound holds the event loop while the script runs, so a script
      // whose end goes unseen fails here, saying what it printed, instead of
      // the loop running dry under a pending wait.
      let timer;
      const end = await Promise.race([r.exited, new Promise((resolve) => { timer = setTimeout(() => resolve(null), 60000); })]);
      clearTimeout(timer);
      if (!end) r.stopGroup();
      assert.ok(end, `scripts/run went on with port ${c.port} taken (its group: ${groupMembers(r.child.pid).join(' ') || 'gone'}):\n${r.text()}`);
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
  constructor(base, id, name) {
    this.base = base;
    this.id = id;
    this.name = name;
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
  // On a wait that runs out, the window as it was goes beside the other
  // screenshots.
  async wait(selector, text, ms = 60000, within = null) {
    try {
      return await waitFor(`${selector} "${text ?? ''}"`, () => this.find(selector, text ?? '', within), ms);
    } catch (err) {
      await this.screenshot('timed-out').catch(() => {});
      throw err;
    }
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
    try {
      return await waitFor(`"${text}" on the page`, async () => (await this.bodyText()).includes(text), ms);
    } catch (err) {
      await this.screenshot('timed-out').catch(() => {});
      throw err;
    }
  }
  async screenshot(name) {
    // Two frames drawn first, so the picture holds what the page now shows.
    await this.cmd('POST', '/execute/async', {
      script: 'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
      args: [],
    }).catch(() => {});
    const png = await screenshotOf(this);
    this.shot += 1;
    fs.writeFileSync(path.join(out, `${this.name}-${String(this.shot).padStart(2, '0')}-${name}.png`), Buffer.from(png, 'base64'));
  }
  async alerts() {
    return this.exec(
      `return [...document.querySelectorAll('[role=alert]')].filter((e) => e.getBoundingClientRect().height > 0).map((e) => e.innerText.trim()).filter(Boolean);`,
    );
  }
  // Answers the first-run dialogs as a newcomer would (the Manager keeps the
  // name drawn for it; Fenwy keeps the drives), as they come, until `awaited`
  // is answered and no other has come for a while; a dialog that is slow to
  // open on a loaded machine is waited for, up to ms. Returns the answers
  // given.
  async answerDialogs(ms, awaited) {
    const answers = ['Start Manager', 'Let Fenwy manage it'];
    const given = [];
    let quietSince = Date.now();
    const end = Date.now() + ms;
    while (Date.now() < end && (!given.includes(awaited) || Date.now() - quietSince < 8000)) {
      let answered = false;
      for (const a of answers) {
        const b = await this.find('[role=dialog] button, [aria-modal=true] button', a);
        if (!b) continue;
        // A dialog on screen is not quiet, even when the click below misses
        // (another dialog came over it): on a loaded machine the screenshot
        // and a missed click alone can take longer than the quiet spell.
        quietSince = Date.now();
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

// The driver's picture of the window. On a loaded machine WebKit's driver
// now and then answers a screenshot with "unknown error" (the snapshot it
// asks of the web process did not come back in time); the next try takes it.
async function screenshotOf(session) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await session.cmd('GET', '/screenshot');
    } catch (e) {
      if (attempt >= 3) throw new Error(`no screenshot after ${attempt} tries: ${e.message}`);
      await sleep(1000);
    }
  }
}

// ---- starting and closing the window ----

// One virtual screen for the file, above the window's smallest size.
let display = null;
async function screen() {
  if (display) return display;
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'inherit', 'pipe'] });
  stops.push(() => xvfb.kill());
  display = await new Promise((resolve, reject) => {
    let s = '';
    xvfb.stdio[3].on('data', (d) => {
      s += d;
      if (s.includes('\n')) resolve(`:${s.trim()}`);
    });
    xvfb.once('exit', () => reject(new Error('Xvfb ended')));
  });
  return display;
}

// Starts "scripts/run <scriptArgs> --automation" through the WebDriver as a
// fresh person (home, application data and the script's data of their own)
// whose system opener follows each address it is given as a browser would
// and keeps the page it lands on (opened-page-<n>.html, the n-th address of
// opened.txt).
async function openWindow(t, name, scriptArgs) {
  const dir = path.join(work, name);
  const home = path.join(dir, 'home');
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(bin, { recursive: true });
  const pages = path.join(out, name);
  fs.rmSync(pages, { recursive: true, force: true });
  fs.mkdirSync(pages, { recursive: true });
  const opened = path.join(pages, 'opened.txt');
  fs.writeFileSync(
    path.join(bin, 'xdg-open'),
    `#!/bin/sh\necho "$1" >> '${opened}'\nn=$(wc -l < '${opened}')\nexec curl -sSL -o "${pages}/opened-page-$n.html" "$1"\n`,
    { mode: 0o755 },
  );
  const env = {
    ...process.env,
    DISPLAY: await screen(),
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_STATE_HOME: path.join(home, '.local', 'state'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    PATH: `${bin}:${process.env.PATH}`,
    BROWSER: path.join(bin, 'xdg-open'),
    MURVO_BUILD_DIR: build,
    MURVO_DATA_DIR: path.join(dir, 'data'),
  };
  // Nothing of the test's own services: the script starts what a person gets
  // (with a worker, its own PostgreSQL cluster too; no skill scanner).
  for (const k of ['AUTH_JWKS_URL', 'SMART_ROUTER_URL', 'QUENDEL_BASE_URL', 'VASK_BASE_URL', 'GEMINI_API_KEY', 'GEMINI_BASE_URL', 'NOTIFICATIONS_BASE_URL', 'GITHUB_APP_CLIENT_ID', 'GOOGLE_OAUTH_CREDENTIALS_PATH', 'QUIBRA_MCP_URL', 'MURVO_WORKER_URL', 'MURVO_TEST_PG_URL', 'WORKER_DATABASE_URL', 'SKILL_SCANNER_IMAGE']) delete env[k];

  // The application log and the worker's, beside the screenshots, whatever
  // the outcome (the work folder goes at the end).
  const keepLogs = () => {
    for (const [from, to] of [
      [path.join(env.XDG_STATE_HOME, 'dev.murvos.fenwy', 'logs', 'Murvo.log'), 'fenwy.log'],
      [path.join(env.MURVO_DATA_DIR, 'worker.log'), 'worker.log'],
    ]) {
      if (fs.existsSync(from)) fs.copyFileSync(from, path.join(pages, to));
    }
  };
  let driver;
  const stopDriver = async () => {
    driver.stopGroup();
    await Promise.race([driver.exited, bound(20000)]);
    try {
      process.kill(-driver.child.pid, 'SIGKILL');
    } catch {
      // gone
    }
    await waitFor('nothing left of the window', () => groupMembers(driver.child.pid).length === 0, 60000);
  };
  // The window, and all the script started, end with the test whatever its
  // outcome, so the next window finds the fixed ports free.
  t.after(async () => {
    keepLogs();
    await stopDriver().catch(() => {});
  });
  // The driver picks the port of the window's inspector and lets it go again
  // before it starts the script, which starts fenwy only once everything else
  // runs. On a busy machine some other program can take that port meanwhile:
  // fenwy then says so ("Failed to start remote inspector server ... Address
  // already in use") and the driver waits for a window it cannot reach. That
  // is the driver's race, not the window's fault: a new driver picks another
  // port.
  let wd;
  let created;
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    driver = started('WebKitWebDriver', [`--port=${port}`], { env }, `${name}-driver-and-run${attempt > 1 ? `-${attempt}` : ''}.log`);
    wd = `http://127.0.0.1:${port}`;
    await waitFor('the WebDriver', async () => (await fetch(`${wd}/status`)).ok, 30000);
    created = await openSession(driver, wd, run, [...scriptArgs, '--automation'], 600000);
    if (!created?.inspector || attempt === 3) break;
    await stopDriver();
    await waitFor(`every fixed port free again (${FIXED.join(', ')})`, async () => (await Promise.all(FIXED.map(portFree))).every(Boolean), 90000);
  }
  assert.ok(!created?.stopped, `scripts/run stopped before the window opened: ${created?.stopped}\n${driver.text()}`);
  assert.ok(!created?.inspector, `the window's inspector port was taken by another program three times: ${created?.inspector}`);
  assert.ok(created.value?.sessionId, `no session: ${JSON.stringify(created.value)}\n${driver.text()}`);
  const s = new Session(wd, created.value.sessionId, name);
  const page = (n) => fs.readFileSync(path.join(pages, `opened-page-${n}.html`), 'utf8');
  const openedList = () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);
  return { s, driver, dataDir: env.MURVO_DATA_DIR, page, opened: openedList };
}

// Signs in with the account the script printed and answers the first-run
// dialogs.
async function signIn(w) {
  const printed = w.driver.text().match(/Sign in as: (\S+) \/ (\S+)/);
  assert.ok(printed, `scripts/run printed no sign-in:\n${w.driver.text()}`);
  const [, email, password] = printed;
  const { s } = w;
  const identifier = await s.wait('#identifier', '', 120000);
  await s.screenshot('sign-in');
  await s.type(identifier, email);
  await s.type(await s.wait('#password'), password);
  await s.press('button', 'Sign in with Quendel');
  await s.wait('[aria-label="User menu"]', '', 60000);
  const answered = await s.answerDialogs(120000, 'Start Manager');
  assert.ok(answered.includes('Start Manager'), `first-run dialogs answered: ${answered.join(', ')}`);
}

// A brief planned by the model stand-in, approved (on the placement given,
// when the plan offers one) and run to review.
async function briefToReview(s, title, placement = null) {
  await s.press('a[href="/tasks"]');
  await s.press('button', 'New Task');
  await s.type(await s.wait('[aria-label="Title"]'), title);
  await s.type(await s.wait('[aria-label="Description"]'), 'Write a short note that says hello.');
  await s.screenshot('new-task');
  await s.press('button', 'Create task');
  await s.waitText('Plan · version 1', 180000);
  if (placement) {
    await s.press('[role=radiogroup][aria-label="Runs on"] [role=radio]', placement, 60000);
    await waitFor(`"${placement}" chosen`, async () => {
      const r = await s.find('[role=radiogroup][aria-label="Runs on"] [role=radio][aria-checked=true]', placement);
      return Boolean(r);
    }, 10000);
  }
  await s.screenshot('plan');
  await s.press('button', 'Approve plan', 60000);
  await s.wait('[role=dialog]', 'Ready for review', 480000);
  await s.screenshot('review');
}

// The file the step wrote, on the task's drive page (from the task's open
// card, else from the task list).
async function driveShows(s, title, file) {
  const open = await s.find('[role=dialog][aria-modal=true]', title);
  if (open) {
    await s.press('a, button', 'Open drive', 60000, open);
  } else {
    await s.press('a[href="/tasks"]');
    await s.press('[data-task-id]', title, 60000);
    await s.press('a, button', 'Open drive', 60000);
  }
  // The drive's own page, not the task's artifact list on the way there.
  await waitFor('the drive page', async () => (await s.exec('return location.pathname;')).startsWith('/drives/'), 30000);
  await s.wait('nav[aria-label="Files and folders"] button', file, 120000);
  await s.screenshot('drive');
}

// fenwy ends as when its window is closed (the same exit path), without
// the driver, which would kill the script itself on its way out; the script
// then ends everything it started.
async function closeWindow(w, ports) {
  const fenwy = groupMembers(w.driver.child.pid).find((p) => fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim() === 'fenwy');
  assert.ok(fenwy, 'fenwy runs in the group the driver started');
  process.kill(w.driver.child.pid, 'SIGKILL');
  await w.driver.exited;
  process.kill(fenwy, 'SIGTERM');
  await waitFor(`every fixed port free again (${ports.join(', ')})`, async () => (await Promise.all(ports.map(portFree))).every(Boolean), 90000);
  await waitFor('nothing left of what the script started', () => groupMembers(w.driver.child.pid).length === 0, 60000);
}

test('a newcomer signs in, runs a brief to review, sees its thread, connects GitHub and Google, imports a skill and signs out', { timeout: 900000 }, async (t) => {
  const w = await openWindow(t, 'local', ['fenwy']);
  const { s, driver } = w;
  assert.doesNotMatch(driver.text(), /SMART_ROUTER_KEY is unset/);
  await signIn(w);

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
  await briefToReview(s, title);

  // The task's thread: the posts the run's agents made in its channel on
  // the chat platform's stand-in.
  await s.press('a', 'Open channel', 30000);
  const thread = await s.wait('section[aria-label^="Task thread"]', title, 60000);
  await s.wait('[role=img][aria-label="Sent by an agent"]', '', 120000, thread);
  await s.screenshot('thread');
  assert.deepEqual(await s.alerts(), []);

  await driveShows(s, title, 'stand-in-notes.md');

  // Settings → Integrations → GitHub, on the stand-in.
  await s.press('[aria-label="User menu"]');
  await s.press('a[href="/settings"]');
  await s.screenshot('settings');
  const github = await s.wait('[data-integration="github"]', '', 60000);
  await s.press('button', 'Install on GitHub', 60000, github);
  await waitFor('the install page opened', () => w.opened().length >= 1, 30000);
  assert.match(w.opened()[0], /^http:\/\/127\.0\.0\.1:\d+\/apps\/fenwy-passport\/installations\/new\?state=[0-9a-f]{32}$/);
  await s.wait('button', 'Add account', 60000, github);
  assert.match(await s.exec('return arguments[0].innerText;', [github]), /you[\s\S]*Connected/);
  // The server stores the link before it answers the page, and curl writes the
  // page as it arrives: the card can read connected before the file holds it.
  await waitFor('the page the callback answered', () => {
    assert.match(w.page(1), /GitHub is connected/);
    return true;
  }, 30000);
  await s.screenshot('github-connected');

  // Google, on its stand-in: fenwy opens the consent page the server was
  // pointed at, and the stand-in's consent comes back to the server.
  const google = await s.wait('[data-integration="google"]', '', 60000);
  await s.press('button', 'Connect Google', 60000, google);
  await waitFor('the consent page opened', () => w.opened().length >= 2, 30000);
  assert.match(w.opened()[1], /^http:\/\/127\.0\.0\.1:\d+\/o\/oauth2\/v2\/auth\?/);
  await s.wait('button', 'Add account', 60000, google);
  assert.match(await s.exec('return arguments[0].innerText;', [google]), /person@example\.com[\s\S]*Connected/);
  await waitFor('the page the callback answered', () => {
    assert.match(w.page(2), /Google Workspace is connected/);
    return true;
  }, 30000);
  assert.deepEqual(await s.alerts(), []);
  await s.screenshot('google-connected');

  // Skills → Import, from the public repository the code-host stand-in
  // starts with: looked inside, imported, and unvetted here (no scanner).
  const address = driver.text().match(/Skills → Import: (\S+)/)?.[1];
  assert.ok(address, `scripts/run printed no repository to import:\n${driver.text()}`);
  await s.press('a[href="/skills"]');
  await s.press('button', 'Import', 60000);
  const drawer = await s.wait('[role=dialog][aria-modal=true]', 'Import a skill');
  const field = await s.wait('input[placeholder$="/owner/repo"]', '', 10000, drawer);
  await s.click(field); // once the drawer has slid in
  await s.type(field, address);
  await s.press('button', 'Look inside', 10000, drawer);
  const entry = await s.wait('[role=radio]', 'meeting-notes', 60000, drawer);
  assert.equal(await s.exec('return arguments[0].getAttribute("aria-checked");', [entry]), 'true');
  await s.wait('p, div', 'Nothing here can vet a skill right now', 10000, drawer);
  await s.screenshot('skill-preview');
  await s.press('button:not([disabled])', 'Import', 10000, drawer);
  await s.wait('p, div', 'Imported, but it could not be scanned:', 60000, drawer);
  await s.screenshot('skill-imported');
  await s.press('button', 'Cancel', 10000, drawer);
  await waitFor('the import drawer slid away', () => s.exec('const r = arguments[0].getBoundingClientRect(); return r.left >= window.innerWidth - 1;', [drawer]), 10000);
  const card = await s.wait('article[data-skill="meeting-notes"]', '', 30000);
  assert.match(await s.exec('return arguments[0].innerText;', [card]), /Imported[\s\S]*Not scanned/);
  // Its source, pinned to the repository's one commit, has not moved on.
  await s.press('button', 'Check source', 10000, card);
  await s.wait('button, span, p', 'Up to date', 30000, card);
  await s.screenshot('skills');

  // Signing out returns to the sign-in page.
  await s.press('[aria-label="User menu"]');
  await s.press('button', 'Log out');
  await s.wait('#identifier', '', 60000);
  await s.screenshot('signed-out');

  await closeWindow(w, FIXED);
});

test('with a worker: "Connect cloud" reaches it, a brief runs there to review, its file comes back into the local drive', { timeout: 900000 }, async (t) => {
  const w = await openWindow(t, 'cloud', ['with-worker', 'fenwy']);
  const { s } = w;
  await signIn(w);

  // Settings → Cloud: the worker the script started.
  await s.press('[aria-label="User menu"]');
  await s.press('a[href="/settings"]');
  const cloud = await s.wait('section[aria-label="Work beyond your device"]', '', 60000);
  await s.wait('[data-testid="Cloud-status"]', 'Not connected', 60000, cloud);
  await s.press('button', 'Connect cloud', 30000, cloud);
  await s.wait('[data-testid="Cloud-status"]', 'Connected', 60000, cloud);
  await s.wait('button', 'Reconnect', 30000, cloud);
  assert.deepEqual(await s.alerts(), []);
  await s.screenshot('cloud-connected');

  // A brief placed in the cloud runs on the worker's podman computer and
  // reaches review here; its file is pulled back into the local drive.
  const title = 'Hello from the cloud';
  await briefToReview(s, title, 'Cloud');
  const workerLog = fs.readFileSync(path.join(w.dataDir, 'worker.log'), 'utf8');
  assert.match(workerLog, /provisioning Computer.*"provider":"podman","placement":"cloud"/, 'the worker made the step a podman computer');
  assert.doesNotMatch(workerLog, /not posted/, 'the worker posted the run in its thread');

  // The run's thread, posted from the worker as the organisation's manager.
  await s.press('a', 'Open channel', 30000);
  const thread = await s.wait('section[aria-label^="Task thread"]', title, 60000);
  await s.wait('[role=img][aria-label="Sent by an agent"]', '', 120000, thread);
  const details = await s.wait('aside[aria-label="Conversation details"]', title, 30000);
  assert.match(await s.exec('return arguments[0].innerText;', [details]), /Runs on\s*Cloud/);
  await s.screenshot('thread');

  await driveShows(s, title, 'stand-in-notes.md');

  // Disconnecting: this Mac forgets its cloud token, and the card offers
  // "Connect cloud" again.
  await s.press('[aria-label="User menu"]');
  await s.press('a[href="/settings"]');
  const card = await s.wait('section[aria-label="Work beyond your device"]', '', 60000);
  await s.press('button', 'Disconnect', 30000, card);
  const asked = await s.wait('[role=alertdialog]', 'Disconnect cloud?', 10000);
  await s.screenshot('cloud-disconnect');
  await s.press('button', 'Disconnect', 10000, asked);
  await s.wait('[data-testid="Cloud-status"]', 'Not connected', 60000, card);
  await s.wait('button', 'Connect cloud', 30000, card);
  assert.deepEqual(await s.alerts(), []);
  await s.screenshot('cloud-disconnected');

  await closeWindow(w, [...FIXED, 8111]);
});
