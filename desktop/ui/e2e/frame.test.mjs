// The interface's frame in a real Chromium against a real murvo-server and
// the auth-service stand-in: sign-in, the server client's 401 rule, the
// token hand-off of the desktop app, switching organisation, the event
// stream across a server restart, the signed-in frame itself, and the
// tasks badge fed by the run list.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';
import {
  ALPHA, BETA, PEOPLE, Server, authStandin, buildUI, ensureManager, freePort, launch, outDir, postJSON, serveUI, signIn, sleep,
  waitFor,
} from './support.mjs';

let auth, A, B, ui, browser;
const cleanups = [];

before(async () => {
  auth = await authStandin();
  A = await auth.session();
  B = await auth.session(); // other keys: a server that trusts B refuses A's tokens
  await A.control('/people', PEOPLE);
  fs.mkdirSync(outDir, { recursive: true });
  ui = await serveUI(await buildUI(A.base));
  browser = await launch();
});

after(async () => {
  for (const c of cleanups.reverse()) await c();
  await browser?.close();
  await ui?.close();
  auth?.stop();
});

async function startServer(jwksBase, port) {
  const s = new Server({ port: port ?? (await freePort()), jwksBase });
  await s.start();
  cleanups.push(async () => {
    await s.stop();
    s.remove();
  });
  // Both organisations get their manager, so the set-up dialog stays away
  // (a server restarted on its own data already has them).
  const keys = jwksBase === A.base ? A : B;
  for (const org of [ALPHA, BETA]) {
    const { token } = await keys.control('/mint', { org_id: org, sub: 'u-ada', email: 'ada@example.test' });
    await ensureManager(s.port, token).catch(() => undefined);
  }
  return s;
}

async function newPage(init, viewport = { width: 1440, height: 900 }) {
  const context = await browser.newContext({ viewport });
  cleanups.push(() => context.close());
  if (init) await init(context);
  const page = await context.newPage();
  page.on('pageerror', (err) => console.error('page error:', err.message));
  return page;
}

test('the signed-in frame: navigation, title, redirects', async () => {
  const server = await startServer(A.base);
  const page = await newPage();
  const logins = [];
  page.on('request', (r) => r.url().endsWith('/api/v1/auth/login') && logins.push(r.url()));
  await page.goto(`${ui.origin}/dashboard?port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page, '   ', 'x');
  await page.getByRole('alert').filter({ hasText: 'Enter your username or email.' }).waitFor();
  await signIn(page, 'ada', '');
  await page.getByRole('alert').filter({ hasText: 'Enter your password.' }).waitFor();
  await signIn(page, 'ada', 'wrong');
  await page.getByRole('alert').filter({ hasText: 'Invalid username or password' }).waitFor();
  assert.equal(logins.length, 1, 'blank fields are refused before anything is sent');
  await signIn(page);
  await page.waitForURL(`${ui.origin}/dashboard?port=${server.port}`);
  await page.getByTestId('stream-state').filter({ hasText: 'Live' }).waitFor();

  const nav = page.getByRole('navigation', { name: 'Main' });
  const labels = await nav.getByRole('link').allInnerTexts();
  assert.deepEqual(labels.map((l) => l.trim()), [
    'Chat', 'Mission Control', 'Tasks', 'Drives', 'Passports', 'Skills', 'Computer Fleet', 'Marketplace', 'Agents', 'Settings',
  ].sort((a, b) => order(a) - order(b)));
  assert.equal(await nav.getByRole('link', { name: 'Mission Control' }).getAttribute('aria-current'), 'page');
  assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'Mission Control');
  assert.equal(await page.title(), 'Mission Control · Fenwy');
  assert.equal(await page.getByRole('button', { name: 'Switch organization: Alpha Works' }).count(), 1);
  // The search hint names the keys that work on this system (Linux here),
  // and those keys focus the field.
  const header = page.getByRole('banner');
  assert.equal(await header.getByText('Ctrl K', { exact: true }).count(), 1);
  assert.doesNotMatch(await header.innerText(), /⌘/);
  await page.keyboard.press('Control+k');
  await waitFor('the search field focused', () => page.evaluate(() => document.activeElement?.getAttribute('placeholder') === 'Search Fenwy...'));
  await page.keyboard.press('Escape');
  const shot = path.join(outDir, 'signed-in-frame.png');
  await page.screenshot({ path: shot });
  assert.ok(fs.statSync(shot).size > 10_000, 'the screenshot shows a drawn page');

  for (const [from, to] of [['/', '/chat'], ['/album', '/agents'], ['/workspaces', '/drives'], ['/murvos/old', '/chat'], ['/fleet/desktops', '/fleet/desktops']]) {
    await page.evaluate((p) => {
      history.pushState(null, '', p);
      dispatchEvent(new PopStateEvent('popstate'));
    }, from);
    await page.waitForURL(`${ui.origin}${to}`);
  }

  // A reload restores the session with one refresh, and asks for the person
  // and the workspaces once each (side by side, before the first render is
  // done), whatever the providers' mounts.
  // The page before it is left first: its reads still in flight would
  // otherwise be answered into the record of the new page's.
  await page.goto('about:blank');
  const restore = [];
  // The page's own reads go out beside them, each once: the page's mount
  // joins the read in flight or takes its answer.
  const reads = ['tasks', 'drives', 'fleet', 'stats', 'runs'];
  const seen = []; // [what, route] in the order the browser reported them
  page.on('request', (r) => {
    const m = new URL(r.url()).pathname.match(/\/api\/v1\/(auth\/refresh|users\/me|organizations)$/);
    if (m) restore.push(m[1]);
    const own = new URL(r.url()).pathname.match(/^\/api\/v1\/(\w+)$/);
    if (r.method() === 'GET' && own && reads.includes(own[1])) seen.push(['asked', own[1]]);
  });
  page.on('response', (r) => {
    const m = new URL(r.url()).pathname.match(/\/api\/v1\/(organizations|\w+)$/);
    if (r.request().method() === 'GET' && m) seen.push(['answered', m[1]]);
  });
  await page.goto(`${ui.origin}/dashboard?port=${server.port}`);
  await page.getByRole('button', { name: 'Switch organization: Alpha Works' }).waitFor();
  await page.getByRole('heading', { name: 'Tasks', level: 2 }).waitFor();
  assert.deepEqual(restore.sort(), ['auth/refresh', 'organizations', 'users/me']);
  await waitFor('the page\'s first reads answered', () => reads.every((r) => seen.some(([w, x]) => w === 'answered' && x === r)), 30000);
  const at = (what, route) => seen.findIndex(([w, x]) => w === what && x === route);
  for (const r of reads) {
    const asked = seen.filter(([w, x]) => w === 'asked' && x === r).length;
    const before = seen.slice(0, at('answered', r)).filter(([w, x]) => w === 'asked' && x === r).length;
    assert.equal(before, 1, `GET /${r} was sent ${before} times before its first answer (${asked} in all): ${JSON.stringify(seen)}`);
    assert.ok(at('asked', r) < at('answered', 'organizations'), `GET /${r} waited for the organisation list: ${JSON.stringify(seen)}`);
  }
});

test('at a phone width the sidebar waits to be asked, the tab bar leads, and the manager panel gives way to the chat page', async () => {
  const server = await startServer(A.base);
  const page = await newPage(undefined, { width: 390, height: 844 });
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  await page.goto(`${ui.origin}/dashboard?port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(/\/dashboard/);
  const sidebar = page.getByRole('navigation', { name: 'Main' });
  const tabs = page.getByRole('navigation', { name: 'Primary' });
  await tabs.waitFor();
  assert.equal(await sidebar.isVisible(), false, 'the sidebar shows on a phone before it is asked for');
  assert.deepEqual((await tabs.getByRole('link').allInnerTexts()).map((l) => l.trim()), ['Chat', 'Mission Control', 'Tasks', 'Drives']);
  const bar = await tabs.boundingBox();
  assert.deepEqual([Math.round(bar.width), Math.round(844 - bar.y - bar.height), Math.round(bar.x + bar.width / 2)], [352, 20, 195]);

  // Expanded, the sidebar lies over the page; choosing an item folds it away.
  await page.getByRole('button', { name: 'Expand sidebar' }).click();
  await sidebar.waitFor();
  assert.ok((await page.getByRole('main').first().boundingBox()).width >= 389, 'the expanded sidebar pushed the page aside');
  await sidebar.getByRole('link', { name: 'Tasks' }).click();
  await page.waitForURL(/\/tasks/);
  await sidebar.waitFor({ state: 'hidden' });

  // The manager panel hides the tab bar; the chat page closes the panel, so
  // the tab bar is back there and after it.
  await page.getByRole('button', { name: 'Open Fenwy Manager' }).click();
  await tabs.waitFor({ state: 'detached' });
  await page.getByRole('button', { name: 'Expand sidebar' }).click();
  await sidebar.getByRole('link', { name: 'Chat' }).click();
  await page.waitForURL(/\/chat/);
  await tabs.waitFor();
  assert.equal(await page.getByRole('button', { name: 'Close Fenwy Manager', exact: true }).count(), 0);
  await tabs.getByRole('link', { name: 'Tasks' }).click();
  await page.waitForURL(/\/tasks/);
  await page.getByRole('button', { name: 'Open Fenwy Manager', exact: true }).waitFor();
  await tabs.waitFor();

  // Widened, the tab bar goes and the sidebar is back (icons only, as it was left).
  await page.setViewportSize({ width: 1024, height: 844 });
  await tabs.waitFor({ state: 'detached' });
  await sidebar.waitFor();
  // The header's right side, left to right: manager, notifications, balance, person.
  const xs = [];
  for (const name of [/Fenwy Manager$/, /notifications$/, /^Wallet balance/, /^User menu$/]) {
    const b = page.getByRole('banner').getByRole('button', { name }).first();
    if ((await b.count()) === 0) continue;
    xs.push((await b.boundingBox()).x);
  }
  assert.ok(xs.length >= 3, `header buttons found: ${xs.length}`);
  assert.deepEqual([...xs].sort((a, b) => a - b), xs, 'header buttons in order');
  assert.deepEqual(errors, []);
});

// The sidebar groups the items: Chat; Workspace; Resources; Settings below a rule.
function order(label) {
  return ['Chat', 'Mission Control', 'Tasks', 'Drives', 'Skills', 'Passports', 'Computer Fleet', 'Marketplace', 'Agents', 'Settings'].indexOf(label);
}

test('a call the server refuses is refreshed and repeated once, then shows the server sentence', async () => {
  const server = await startServer(B.base); // refuses every token of session A
  const page = await newPage();
  const seen = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/v1/settings' || u.pathname.endsWith('/api/v1/auth/refresh')) {
      seen.push({ path: u.pathname, auth: r.headers().authorization ?? null });
    }
  });
  await page.goto(`${ui.origin}/settings?port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  // Every section that loads shows it (Tools, Voice): the first is enough.
  const alert = page.getByRole('main').getByRole('alert').filter({ hasText: 'Invalid or expired token.' }).first();
  await alert.waitFor();
  await sleep(1500);
  const calls = seen.filter((s) => s.path === '/api/v1/settings');
  assert.equal(calls.length, 2, 'one call and one repeat, never a third');
  assert.notEqual(calls[0].auth, calls[1].auth, 'the repeat carries the refreshed token');
  // The sections load side by side and share one refresh: another section's
  // refusal can start it before this call is even sent.
  const i1 = seen.indexOf(calls[1]);
  assert.ok(seen.slice(0, i1).some((s) => s.path.endsWith('/auth/refresh')), 'a refresh before the repeat');
  assert.equal(await page.getByText('Your session expired. Sign in again.').count(), 0);
});

test('in the desktop app every new token reaches the server', async () => {
  const server = await startServer(A.base);
  // 45 s: calls use it as it is (more than 30 s left), the timer renews it after 10 s.
  await A.control('/token-options', { ttl_seconds: 45 });
  cleanups.push(() => A.control('/token-options', {}));
  let refreshToken = null;
  const issued = [];
  const commands = [];
  // The shell's commands, answered here the way fenwy answers them: the
  // refresh token stays on this side, the page sees access tokens only.
  const invoke = async (cmd, args) => {
    commands.push(cmd);
    const cookieOf = (headers) => /refresh_token=([^;]*)/.exec(headers.get('set-cookie') ?? '')?.[1] || null;
    if (cmd === 'get_server_port') return String(server.port);
    if (cmd === 'auth_has_session') return refreshToken !== null;
    if (cmd === 'auth_login') {
      const r = await postJSON(`${args.baseUrl}/api/v1/auth/login`, { identifier: args.identifier, password: args.password });
      if (r.status !== 200) throw new Error(r.body?.error?.message ?? 'sign-in failed');
      refreshToken = cookieOf(r.headers);
      issued.push(r.body.data.accessToken);
      return r.body;
    }
    if (cmd === 'auth_refresh') {
      if (!refreshToken) throw new Error('no saved session');
      const r = await postJSON(`${args.baseUrl}/api/v1/auth/refresh`, null, { Cookie: `refresh_token=${refreshToken}` });
      if (r.status !== 200) throw new Error('session expired');
      refreshToken = cookieOf(r.headers) ?? refreshToken;
      issued.push(r.body.data.accessToken);
      return r.body;
    }
    if (cmd === 'auth_logout') {
      refreshToken = null;
      return null;
    }
    throw new Error(`unknown command ${cmd}`);
  };
  const page = await newPage(async (context) => {
    await context.exposeBinding('__fenwyTestInvoke', (_src, cmd, args) => invoke(cmd, args));
    await context.addInitScript(() => {
      window.__FENWY__ = { invoke: (cmd, args) => window.__fenwyTestInvoke(cmd, args ?? {}) };
    });
  });
  const handed = [];
  page.on('response', async (res) => {
    if (new URL(res.url()).pathname !== '/api/v1/session/token') return;
    handed.push({ auth: res.request().headers().authorization, status: res.status(), body: await res.json().catch(() => null) });
  });
  await page.goto(`${ui.origin}/chat`);
  await page.waitForURL(/\/login$/); // no saved session: signed out, no error
  assert.equal(await page.getByRole('alert').count(), 0);
  await signIn(page);
  await page.waitForURL(`${ui.origin}/chat`);
  await waitFor('the first hand-off', () => handed.length >= 1);
  const started = Date.now();
  // The timer renews the token 10 s after it arrived; the new one is handed over too.
  await waitFor('the refreshed token reaching the server', () => handed.some((h) => h.auth === `Bearer ${issued[1]}`), 20000);
  const waited = (Date.now() - started) / 1000;
  assert.ok(waited > 7 && waited < 13, `refreshed after ${waited}s`);
  assert.equal(issued.length, 2);
  assert.deepEqual([...new Set(handed.map((h) => h.auth))], issued.map((t) => `Bearer ${t}`));
  for (const h of handed) assert.deepEqual([h.status, h.body?.stored], [200, true]);
  assert.ok((server.log.match(/session token stored for user u-ada/g) ?? []).length >= 2, server.log);
  assert.ok(commands.indexOf('auth_refresh') < commands.indexOf('auth_login'), `the saved session was tried first: ${commands}`);
});

test('the build fenwy carries takes no port from the page address', async () => {
  const release = await serveUI(await buildUI(A.base, 'production'));
  cleanups.push(() => release.close());
  const server = await startServer(A.base);
  const page = await newPage();
  // Nothing may reach whatever listens on 8110 here: those calls are stopped in the browser.
  await page.route(/^http:\/\/127\.0\.0\.1:8110\//, (route) => route.abort());
  const targets = new Set();
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/v1/')) targets.add(u.port);
  });
  await page.goto(`${release.origin}/settings?port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.getByRole('main').getByRole('alert').filter({ hasText: "Can't reach Fenwy" }).first().waitFor();
  assert.ok(targets.has('8110'), [...targets].join(','));
  assert.ok(!targets.has(String(server.port)), 'the port named in the address was used');
});

test('switching organisation pauses the runs first, then lands on a path of every organisation', async () => {
  const server = await startServer(A.base);
  const page = await newPage();
  const order = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.endsWith('/runs/pause-all')) order.push('pause-all');
    if (u.pathname.endsWith('/auth/switch-org')) order.push(`switch ${r.postDataJSON()?.orgId}`);
  });
  await page.goto(`${ui.origin}/tasks?x=1&port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(`${ui.origin}/tasks?x=1&port=${server.port}`);
  await page.getByRole('button', { name: 'Switch organization: Alpha Works' }).click();
  await page.getByRole('menuitem', { name: 'Beta Labs' }).click();
  await page.getByRole('button', { name: 'Switch organization: Beta Labs' }).waitFor();
  await page.waitForURL(`${ui.origin}/tasks`);
  assert.deepEqual(order, ['pause-all', `switch ${BETA}`]);
  assert.equal(await page.evaluate(() => localStorage.getItem('murvo_active_org_id')), BETA);
  assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'Tasks');
});

test('the event stream comes back after a server restart on the same port and lists each event once', async () => {
  const server = await startServer(A.base);
  const page = await newPage();
  const attempts = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/v1/events/recent') attempts.push(Date.now());
  });
  await page.goto(`${ui.origin}/dashboard?port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.getByTestId('stream-state').filter({ hasText: 'Live' }).waitFor();

  const { token } = await A.control('/mint', { sub: 'u-ada', email: 'ada@example.test', org_id: ALPHA });
  const createTask = (title) =>
    fetch(`http://127.0.0.1:${server.port}/api/v1/tasks`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ title, brief: `${title} brief` }),
    });
  const created = () => page.locator('[data-event-type="task.created"]').count();

  await createTask('before the restart');
  await waitFor('the first task.created', async () => (await created()) === 1);

  await server.stop();
  const dropped = Date.now();
  await page.getByTestId('stream-state').filter({ hasText: 'Offline' }).waitFor();
  await sleep(8000);
  await server.start(); // same port, same data folder
  await page.getByTestId('stream-state').filter({ hasText: 'Live' }).waitFor({ timeout: 20000 });
  await createTask('after the restart');
  await waitFor('the second task.created', async () => (await created()) === 2);

  const ids = await page.locator('[data-event-id]').evaluateAll((els) => els.map((e) => e.getAttribute('data-event-id')));
  assert.equal(new Set(ids).size, ids.length, `each event once: ${ids}`);
  const after = attempts.filter((t) => t > dropped);
  const gaps = [after[0] - dropped, after[1] - after[0], after[2] - after[1]].map((ms) => ms / 1000);
  for (const [i, want] of [1, 2, 4].entries()) {
    assert.ok(Math.abs(gaps[i] - want) < 0.7, `attempt ${i + 1} after ${gaps[i]}s, not ${want}s (${gaps})`);
  }
});

test('the tasks badge counts the runs in progress that GET /runs lists, and goes when they end', async () => {
  const server = await startServer(A.base);
  // The task and its run as the run engine writes them, into the server's own database.
  const db = path.join(server.dataDir, 'data', 'murvo.db');
  const sql = (q) => promisify(execFile)('sqlite3', ['-cmd', '.timeout 5000', db, q]);
  const now = "strftime('%Y-%m-%d %H:%M:%f', 'now') || '000+00:00'";
  await sql(
    'INSERT INTO tasks (id, org_id, project_id, title, brief, status, created_by, scratch, created_at, updated_at) ' +
      `VALUES ('t-badge', '${ALPHA}', '', 'badge', 'badge brief', 'in_progress', 'u-ada', 0, ${now}, ${now})`,
  );
  await sql(
    'INSERT INTO runs (id, task_id, plan_id, status, ceiling, spent, created_at, updated_at) ' +
      `VALUES ('r-badge', 't-badge', 'p-badge', 'running', 0, 0, ${now}, ${now})`,
  );
  const page = await newPage();
  await page.goto(`${ui.origin}/dashboard?port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  const badge = page.getByTitle('1 run in progress');
  await badge.waitFor();
  assert.equal(await badge.innerText(), '1');
  await sql("UPDATE runs SET status = 'completed' WHERE id = 'r-badge'");
  await badge.waitFor({ state: 'detached', timeout: 15000 });
});
