// The task board in Chromium against the real murvo-server: a task made in
// the New task dialog is planned by the router stand-in and waits under
// "Needs you"; the plan waiting opens its stage card (or, while the server
// has no stage-card route, the details with the fallback alert); the
// "?task=" address opens the drawer once. Pages are served under the shell's
// content security policy and none may report a violation.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  ALPHA, PEOPLE, Server, buildUI, ensureManager, freePort, launch, missingOf, outDir, serveUI, shellPolicy, signIn, standin, waitFor,
} from './support.mjs';

const KEY_TOKEN = `keys-${Math.random().toString(36).slice(2)}`;
const stops = [];
let server, ui, browser, A, R, token;

const plan = (steps) => ({ content: JSON.stringify({ estimated_spend: 1000, ceiling: 600000, steps }) });
const step = (id, instruction) => ({ id, role: 'writer', instruction, computer_class: 'base', token_budget: 250000, step_cap: 20, depends_on: [] });

before(async () => {
  const auth = await standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');
  const router = await standin('MURVO_TEST_ROUTER_URL', 'model-router.mjs');
  const keys = await standin('MURVO_TEST_KEYSERVICE_URL', 'key-service.mjs');
  stops.push(() => auth.stop(), () => router.stop(), () => keys.stop());
  A = await auth.session();
  await A.control('/people', PEOPLE);
  R = await router.session({ fallback: { content: 'The work is done.' } });
  const K = await keys.session({ internal_token: KEY_TOKEN });
  server = new Server({
    port: await freePort(),
    jwksBase: A.base,
    env: { SMART_ROUTER_URL: R.base, QUENDEL_BASE_URL: K.base, QUENDEL_INTERNAL_TOKEN: KEY_TOKEN },
  });
  await server.start();
  stops.push(async () => {
    await server.stop();
    server.remove();
  });
  token = (await A.control('/mint', { org_id: ALPHA, sub: 'u-ada', email: 'ada@example.test' })).token;
  await ensureManager(server.port, token);
  fs.mkdirSync(outDir, { recursive: true });
  const origin = (u) => new URL(u).origin;
  ui = await serveUI(await buildUI(A.base), { csp: shellPolicy([`http://127.0.0.1:${server.port}`, origin(A.base)]) });
  stops.push(() => ui.close());
  browser = await launch();
  stops.push(() => browser.close());
});

after(async () => {
  for (const s of stops.reverse()) await s();
});

async function signedInPage() {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => context.close());
  // Every policy violation the page reports is kept where the test can read it.
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const page = await context.newPage();
  page.on('pageerror', (err) => console.error('page error:', err.message));
  await page.goto(`${ui.origin}/tasks?port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(/\/tasks\?port=/);
  return page;
}

const api = async (p) => (await fetch(`http://127.0.0.1:${server.port}/api/v1${p}`, { headers: { Authorization: `Bearer ${token}` } })).json();

test('a task made on the board waits under Needs you and opens its plan', { timeout: 240000 }, async () => {
  await R.control('/script', { replies: [plan([step('a', 'Write the board note.'), step('b', 'Check the board note.')])] });
  const page = await signedInPage();
  await page.getByText('Nothing here').first().waitFor();
  await page.getByRole('button', { name: 'New Task' }).click();
  const dialog = page.getByRole('dialog', { name: 'New task' });
  const create = dialog.getByRole('button', { name: 'Create task' });
  assert.equal(await create.isDisabled(), true, 'no title, no create');
  await dialog.getByLabel('Title').fill('   ');
  assert.equal(await create.isDisabled(), true, 'a blank title is no title');
  await dialog.getByLabel('Title').fill('Board note');
  await dialog.getByRole('radio', { name: 'Weekly' }).click();
  await dialog.getByRole('button', { name: 'Mon', exact: true }).click(); // Tue-Fri stay
  await create.click();
  await dialog.waitFor({ state: 'detached' });

  // The empty description made the title the brief.
  const { tasks } = await waitFor('the task listed', async () => {
    const out = await api('/tasks');
    return out.tasks?.length === 1 ? out : null;
  });
  assert.equal(tasks[0].Brief, 'Board note');

  // The stage card, or while its route is missing, the details and the alert.
  if (missingOf(['POST /tasks/:id/stage-card']).length) {
    await page.getByRole('alert').filter({ hasText: 'The plan card could not be opened, so the task opened in its details instead (' }).waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Close', exact: true }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' }).catch(() => undefined);
    await page.getByRole('alert').getByRole('button', { name: 'Dismiss' }).click();
  } else {
    await page.getByRole('dialog').getByText('Plan · version 1').waitFor({ timeout: 60000 });
    // The dialog is titled with the card's content title: the task's.
    await page.getByRole('dialog', { name: 'Board note' }).waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Close', exact: true }).click();
  }

  const needsYou = page.getByRole('region', { name: 'Needs you' });
  await needsYou.locator('[data-task-id]').filter({ hasText: 'Board note' }).waitFor({ timeout: 60000 });
  assert.equal(await needsYou.getByText('Approve plan').count(), 1);
  assert.match(await needsYou.innerText(), /A plan of 2 steps is ready/);
  assert.equal(await page.getByRole('region', { name: 'Queued' }).locator('[data-task-id]').count(), 0, 'a waiting task is shown once');
  // The closed drawer has slid out of the window before the picture is taken.
  await page.waitForFunction(() => [...document.querySelectorAll('[role="dialog"]')].every((d) => d.getBoundingClientRect().left >= window.innerWidth - 1));
  await page.screenshot({ path: path.join(outDir, 'board.png') });

  // "?task=" opens the drawer once and leaves the address without it.
  // (moved to in the page, as a link from another page would)
  await page.evaluate((q) => {
    window.history.pushState({}, '', `/tasks${q}`);
    window.dispatchEvent(new PopStateEvent('popstate'));
  }, `?port=${server.port}&task=${tasks[0].ID}`);
  await page.waitForURL((u) => !u.searchParams.has('task') && u.searchParams.get('port') === String(server.port));
  await page.getByRole('dialog').first().waitFor();
  if (missingOf(['GET /tasks/:id']).length === 0) {
    await page.getByRole('dialog').getByRole('heading', { name: 'Board note' }).waitFor();
    await page.screenshot({ path: path.join(outDir, 'drawer.png') });
  }
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
});

const TEAM_ROUTES = ['POST /agents', 'GET /agents', 'GET /fleet', 'GET /stats'];
test('ten agents make a 3 × 4 grid of 34 px cells, each the same portrait after a reload', { skip: missingOf(TEAM_ROUTES).length ? `waiting for ${missingOf(TEAM_ROUTES).join(', ')}` : false, timeout: 120000 }, async () => {
  for (let i = 0; i < 9; i++) {
    const res = await fetch(`http://127.0.0.1:${server.port}/api/v1/agents`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: `Writer ${i}`, role: 'writer', model: 'auto', portrait_seed: `seed-${i}` }),
    });
    assert.equal(res.status, 201, await res.text());
  }
  const page = await signedInPage();
  await page.getByRole('link', { name: 'Mission Control' }).click();
  const grid = page.locator('[data-grid]');
  await grid.waitFor({ timeout: 30000 });
  assert.equal(await grid.getAttribute('data-grid'), '3x4');
  assert.deepEqual([...new Set(await grid.locator('[data-cell]').evaluateAll((els) => els.map((e) => e.getAttribute('data-cell'))))], ['34']);
  const portraits = () => grid.locator('svg[data-portrait]').evaluateAll((els) => els.map((e) => `${e.getAttribute('aria-label')}|${e.getAttribute('data-portrait')}`).sort());
  const first = await portraits();
  assert.equal(first.length, 10);
  await page.screenshot({ path: path.join(outDir, 'dashboard.png') });
  // Outside the desktop app the server's port comes with the address, so the
  // reload names it again (the in-app links leave it out).
  await page.goto(`${ui.origin}/dashboard?port=${server.port}`);
  await grid.waitFor({ timeout: 30000 });
  assert.deepEqual(await portraits(), first);
});

test('a task made whose planning failed opens once, says so and is never made twice', { timeout: 180000 }, async () => {
  await R.control('/script', { replies: [{ content: 'this is not a plan' }] });
  const page = await signedInPage();
  await page.getByRole('region', { name: 'Needs you' }).waitFor();
  await page.getByRole('button', { name: 'New Task' }).click();
  const dialog = page.getByRole('dialog', { name: 'New task' });
  await dialog.getByLabel('Title').fill('Unplanned note');
  await dialog.getByRole('button', { name: 'Create task' }).click();
  // The dialog hands the task over: no retry is offered that would make another.
  await dialog.waitFor({ state: 'detached' });
  await page.getByRole('alert').filter({ hasText: 'The task was made, but planning it failed (' }).waitFor();
  await page.getByRole('dialog').getByRole('heading', { name: 'Unplanned note' }).waitFor();
  // The board shows it at once (no wait for the next poll).
  await page.locator('[data-task-id]').filter({ hasText: 'Unplanned note' }).waitFor({ timeout: 5000 });
  const mine = (await api('/tasks')).tasks.filter((t) => t.Title === 'Unplanned note');
  assert.equal(mine.length, 1);
  assert.equal(mine[0].Status, 'queued');
});

// A row as the run engine writes it, its required columns filled.
async function insert(table, values) {
  const cols = await server.rows(`PRAGMA table_info(${table})`);
  const row = { ...values };
  for (const [, name, type, notnull, dflt] of cols) {
    if (name in row || !notnull || dflt !== null) continue;
    row[name] = /_at$/.test(name) ? new Date().toISOString() : /int|real|num|bool/i.test(type) ? 0 : '';
  }
  const names = Object.keys(row);
  await server.rows(`INSERT INTO ${table} (${names.join(', ')}) VALUES (${names.map(() => '?').join(', ')})`, names.map((n) => row[n]));
}

test('Mission Control reads the fleet and drives under the names the server sends', { timeout: 120000 }, async () => {
  // The drive of the first case's task, with a file put in it here.
  const { drives } = await api('/drives');
  const named = drives.find((d) => d.Scratch === false && d.host_path);
  assert.ok(named, JSON.stringify(drives));
  fs.mkdirSync(named.host_path, { recursive: true });
  fs.writeFileSync(path.join(named.host_path, 'notes.txt'), 'x'.repeat(2048));
  await insert('computers', { id: `cmp-dash-${Date.now()}`, org_id: ALPHA, class: 'desktop', provider: 'podman', status: 'active', started_at: new Date().toISOString() });
  const size = (await api('/drives')).drives.find((d) => d.ID === named.ID).size_bytes;
  assert.ok(size >= 2048, `the drive holds ${size} bytes`);

  const page = await signedInPage();
  await page.getByRole('link', { name: 'Mission Control' }).click();
  await page.getByText(/^1 in use · 1 computer$/).waitFor({ timeout: 30000 });
  const row = page.locator(`a[href="/drives/${encodeURIComponent(named.ID)}"]`);
  await row.waitFor();
  assert.doesNotMatch(await row.innerText(), /Empty/);
  assert.match(await row.innerText(), /\d(\.\d)? (KB|MB|B)\b/);
});

test('a plan that staffs the Manager calls its role "Fenwy Manager", on the step and on its card', { timeout: 180000 }, async () => {
  await R.control('/script', { replies: [plan([{ ...step('m', 'Sort the shared inbox.'), role: 'manager', computer_class: 'desktop' }])] });
  const page = await signedInPage();
  await page.getByRole('button', { name: 'New Task' }).click();
  const dialog = page.getByRole('dialog', { name: 'New task' });
  await dialog.getByLabel('Title').fill('Inbox sort');
  await dialog.getByRole('button', { name: 'Create task' }).click();
  const card = page.getByRole('dialog', { name: 'Inbox sort' });
  await card.getByText('Plan · version 1').waitFor({ timeout: 60000 });
  // The server's label for the role is its own; the window says the interface's.
  await card.getByText(/^Sage · Fenwy Manager · Desktop · Medium$/).waitFor();
  assert.match(await card.innerText(), /Fenwy Manager/);
  assert.doesNotMatch(await card.innerText(), /Murvo Manager/);
  await page.screenshot({ path: path.join(outDir, 'plan-manager.png') });
});

test('a policy ask answered leaves "Waiting on you": its card stays, settled, under a quiet heading', { timeout: 120000 }, async () => {
  const id = `pub${Date.now()}`;
  await insert('tasks', { id: `task-${id}`, org_id: ALPHA, title: 'Publish the price list', brief: 'Publish it.', status: 'in_progress' });
  await insert('runs', { id: `run-${id}`, task_id: `task-${id}`, status: 'running' });
  await insert('step_runs', { id: `sr-${id}`, run_id: `run-${id}`, step_id: 'step1', status: 'running' });
  await insert('asks', { id: `ask-${id}`, step_run_id: `sr-${id}`, kind: 'policy', status: 'open', question: 'May the agent publish the price list?\nIt goes to the public site.' });
  const page = await signedInPage();
  await page.goto(`${ui.origin}/tasks?task=${encodeURIComponent(`task-${id}`)}&port=${server.port}`);
  const drawer = page.getByRole('dialog', { name: 'Publish the price list' });
  const open = drawer.getByTestId('asks-open');
  await open.getByText('Waiting on you').waitFor({ timeout: 30000 });
  await open.getByRole('button', { name: 'Allow once' }).click();
  const settled = drawer.getByTestId('asks-settled');
  await settled.getByText('Earlier asks').waitFor({ timeout: 30000 });
  await settled.getByText('Allowed.', { exact: true }).waitFor();
  assert.equal(await drawer.getByText('Waiting on you').count(), 0, 'the heading stands over an answered ask');
  assert.equal(await drawer.getByRole('button', { name: 'Allow once' }).count(), 0);
  await page.screenshot({ path: path.join(outDir, 'drawer-ask-answered.png') });
});

test('an attempt ended by Murvo closing reads as interrupted in the drawer, in the words of what became of its run', { timeout: 120000 }, async () => {
  const id = `closed${Date.now()}`;
  const interrupted = 'interrupted: the server stopped while this step was running';
  await insert('tasks', { id: `task-${id}`, org_id: ALPHA, title: 'Closed mid-step', brief: 'Write it.', status: 'failed' });
  await insert('runs', { id: `run-${id}`, task_id: `task-${id}`, status: 'cancelled' });
  await insert('step_runs', { id: `sr-${id}`, run_id: `run-${id}`, step_id: 'step1', status: 'failed', error: interrupted });
  const page = await signedInPage();
  await page.goto(`${ui.origin}/tasks?task=${encodeURIComponent(`task-${id}`)}&port=${server.port}`);
  const attempt = page.getByRole('dialog', { name: 'Closed mid-step' }).locator('[data-attempt-status="failed"]');
  await attempt.getByText('Interrupted', { exact: true }).waitFor({ timeout: 30000 });
  // Stopped since, the run does not go on: the words say so, not that the
  // step runs again or that the person should resume it.
  await attempt.getByText('Murvo was closed while this step was running, which interrupted it. The run has since been stopped.').waitFor();
  assert.equal(await attempt.getByText('Failed', { exact: true }).count(), 0);
  assert.doesNotMatch(await attempt.innerText(), /Resume the task|runs again/);
  await page.screenshot({ path: path.join(outDir, 'drawer-interrupted.png') });
});

// Every read of the server a page makes, by route ("GET /tasks"), while it is open.
function countReads(page) {
  const counts = {};
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.port !== String(server.port) || !u.pathname.startsWith('/api/v1/') || r.method() !== 'GET') return;
    const route = `GET ${u.pathname.slice('/api/v1'.length).replace(/\/[0-9a-f-]{8,}(?=\/|$)/g, '/:id')}`;
    counts[route] = (counts[route] ?? 0) + 1;
  });
  return counts;
}

test('an idle dashboard with 200 tasks reads each route at most once per its interval', { timeout: 240000 }, async () => {
  // 200 tasks as the server stores them, in one statement.
  const cols = await server.rows('PRAGMA table_info(tasks)');
  const at = new Date().toISOString();
  const rowOf = (i) => {
    const row = { id: `idle-${i}`, org_id: ALPHA, title: `Idle task ${i}`, brief: `Idle brief ${i}`, status: i % 3 ? 'done' : 'review' };
    for (const [, name, type, notnull, dflt] of cols) {
      if (name in row || !notnull || dflt !== null) continue;
      row[name] = /_at$/.test(name) ? at : /int|real|num|bool/i.test(type) ? 0 : '';
    }
    return row;
  };
  const names = Object.keys(rowOf(0));
  const rows = Array.from({ length: 200 }, (_, i) => rowOf(i));
  await server.rows(`INSERT INTO tasks (${names.join(', ')}) VALUES ${rows.map(() => `(${names.map(() => '?').join(', ')})`).join(', ')}`, rows.flatMap((r) => names.map((n) => r[n])));
  assert.ok((await api('/tasks')).tasks.length >= 200);
  const page = await signedInPage();
  await page.getByRole('link', { name: 'Mission Control' }).click();
  await page.getByText('Mission Control', { exact: true }).first().waitFor();
  await page.locator('[data-grid]').waitFor({ timeout: 30000 });
  // Settled after the first loads: then a minute of nothing happening.
  await waitFor('the first loads', async () => (await page.evaluate(() => performance.getEntriesByType('resource').length)) > 0);
  const counts = countReads(page);
  const minute = 60000;
  await new Promise((r) => setTimeout(r, minute));
  const figure = Object.entries(counts).sort().map(([k, v]) => `${k} ${v}`).join(', ');
  console.log(`idle dashboard, reads in one minute: ${figure}`);
  // One poll per route at its interval (the active-run count every 10 s, the
  // team's routes every 15 s, the rest only on their events), one more at a
  // boundary of the minute.
  const every = { 'GET /runs': 10000 };
  for (const [route, n] of Object.entries(counts)) {
    const most = Math.floor(minute / (every[route] ?? 15000)) + 1;
    assert.ok(n <= most, `${route} was read ${n} times in a minute, at most ${most} (${figure})`);
  }
});
