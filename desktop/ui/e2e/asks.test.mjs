// Answering asks in Chromium against the real murvo-server: "Always allow"
// on a tool whose own rule (as Settings stores it) says "ask" keeps that
// rule, and the window says so with the server's sentence instead of
// promising never to ask again; the tool's next call is asked again. The
// sentence is kept with the answer, so other windows and reloads read it
// too; a breakdown's "Always allow" over a rule of "split" says the same.
// The step is a running attempt written beside a planned task, as the run
// engine keeps it while its agent works; its calls reach the gateway with
// its step token, as the runner's do.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ALPHA, PEOPLE, buildUI, callAPI, ensureManager, launch, outDir, postJSON, serveUI, shellPolicy, signIn, standin, startServer, stepToken, waitFor } from './support.mjs';

const SECRET = `asks-e2e-${Math.random().toString(36).slice(2)}`;
const KEY_TOKEN = `keys-${Math.random().toString(36).slice(2)}`;
const stops = [];
let server, ui, browser, token;

const api = (method, p, body) => callAPI(server.port, token, method, p, body);

before(async () => {
  const auth = await standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');
  const router = await standin('MURVO_TEST_ROUTER_URL', 'model-router.mjs');
  const keys = await standin('MURVO_TEST_KEYSERVICE_URL', 'key-service.mjs');
  stops.push(() => auth.stop(), () => router.stop(), () => keys.stop());
  const A = await auth.session();
  await A.control('/people', PEOPLE);
  const plan = { content: JSON.stringify({ estimated_spend: 1000, ceiling: 600000, steps: [{ id: 'a', role: 'writer', instruction: 'Sort the notes.', computer_class: 'base', token_budget: 250000, step_cap: 20, depends_on: [] }] }) };
  const R = await router.session({ fallback: plan });
  const K = await keys.session({ internal_token: KEY_TOKEN });
  server = await startServer(stops, {
    jwksBase: A.base,
    env: { SMART_ROUTER_URL: R.base, QUENDEL_BASE_URL: K.base, QUENDEL_INTERNAL_TOKEN: KEY_TOKEN, MURVO_STEP_TOKEN_SECRET: SECRET, MURVO_ASK_TIMEOUT: '240s' },
  });
  token = (await A.control('/mint', { org_id: ALPHA, sub: 'u-ada', email: 'ada@example.test' })).token;
  await ensureManager(server.port, token);
  fs.mkdirSync(outDir, { recursive: true });
  ui = await serveUI(await buildUI(A.base), { csp: shellPolicy([`http://127.0.0.1:${server.port}`, new URL(A.base).origin]) });
  stops.push(() => ui.close());
  browser = await launch();
  stops.push(() => browser.close());
});

after(async () => {
  for (const s of stops.reverse()) await s();
});

// A planned task with a running attempt of its step; the step's token.
async function runningStep(title) {
  const made = await api('POST', '/tasks', { title, brief: 'Sort the notes.' });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  return attemptOf(made.body.task_id);
}

// A running attempt of the planned task's step, written as the run engine
// keeps it; the step's token.
async function attemptOf(taskId) {
  const [[planId, stepId]] = await waitFor('the plan', async () => {
    const r = await server.rows('SELECT p.id, s.id FROM plans p JOIN steps s ON s.plan_id = p.id WHERE p.task_id = ?', [taskId]);
    return r.length ? r : null;
  }, 60000);
  const runId = `run-${Math.random().toString(36).slice(2, 10)}`;
  const stepRunId = `sr-${Math.random().toString(36).slice(2, 10)}`;
  const now = stored();
  await server.rows("INSERT INTO runs (id, task_id, plan_id, status, placement, ceiling, spent, created_at, updated_at) VALUES (?, ?, ?, 'running', 'local', 600000, 0, ?, ?)", [runId, taskId, planId, now, now]);
  await server.rows("INSERT INTO step_runs (id, run_id, step_id, status, tokens_in, tokens_out, created_at, updated_at) VALUES (?, ?, ?, 'running', 0, 0, ?, ?)", [stepRunId, runId, stepId, now, now]);
  return { taskId, auth: { Authorization: `Bearer ${stepToken(SECRET, ALPHA, runId, stepRunId)}` } };
}

// A time as the server stores it in SQLite.
const stored = (d = new Date()) => `${d.toISOString().slice(0, 19).replace('T', ' ')}.${String(d.getUTCMilliseconds()).padStart(3, '0')}000+00:00`;

const authorize = (auth, tool) => postJSON(`http://127.0.0.1:${server.port}/api/v1/gw/authorize`, { tool }, auth);

test('"Always allow" over a Settings ask rule shows the server\'s sentence, and the next call asks again', { timeout: 300000 }, async () => {
  const tool = 'mcp.notes.list_notes';
  const rule = `always ask before ${tool}`;
  const { taskId, auth } = await runningStep('Sort the notes');
  // The tool's own rule as Settings stores it for "Ask first".
  await server.rows("INSERT INTO policy_rules (id, org_id, scope, name, priority, cel_expr, effect, created_at, updated_at) VALUES ('settings-ask', ?, 'global', ?, 5, ?, 'ask', ?, ?)", [ALPHA, rule, `tool == "${tool}"`, stored(), stored()]);

  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => context.close());
  const page = await context.newPage();
  page.on('pageerror', (err) => console.error('page error:', err.message));
  await page.goto(`${ui.origin}/tasks?task=${encodeURIComponent(taskId)}&port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  const drawer = page.getByRole('dialog').filter({ hasText: 'Sort the notes' }).last();
  await drawer.waitFor({ timeout: 60000 });

  const first = authorize(auth, tool);
  const card = drawer.locator('[data-card-kind="permission"]').filter({ hasText: `Allow ${tool}?` });
  await card.getByRole('button', { name: 'Always allow' }).click({ timeout: 60000 });
  const said = `Allowed this once. Your Settings rule "${rule}" stays, so you will be asked again; to change it, open Settings, MCP servers, and set the tool's permission.`;
  await card.getByText(said).waitFor({ timeout: 30000 });
  const answered = await first;
  assert.deepEqual([answered.status, answered.body.decision], [200, 'allow'], JSON.stringify(answered.body));
  assert.equal(await page.getByText('Allowed, and it will not ask again.').count(), 0, 'the window promised never to ask again');
  assert.deepEqual(await server.rows('SELECT id, effect FROM policy_rules WHERE cel_expr = ?', [`tool == "${tool}"`]), [['settings-ask', 'ask']]);

  // The next call is put to the person again, as the sentence said; the
  // answered card keeps its sentence beside it.
  const second = authorize(auth, tool);
  const again = drawer.locator('[data-card-kind="permission"]').filter({ has: page.getByRole('button', { name: 'Deny' }) });
  await again.getByText(`Allow ${tool}?`).waitFor({ timeout: 60000 });
  await card.getByText(said).first().waitFor();
  await page.screenshot({ path: path.join(outDir, 'asks-settings-rule-kept.png') });
  await again.getByRole('button', { name: 'Deny' }).click();
  const refused = await second;
  assert.deepEqual([refused.status, refused.body.decision], [403, 'deny'], JSON.stringify(refused.body));

  // The sentence is kept with the answer: another window, and this one after
  // a reload, read the same line on the answered card.
  const other = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => other.close());
  const otherPage = await other.newPage();
  await otherPage.goto(`${ui.origin}/tasks?task=${encodeURIComponent(taskId)}&port=${server.port}`);
  await otherPage.waitForURL(/\/login$/);
  await signIn(otherPage);
  // The same window reloaded at the task's address.
  await page.goto(`${ui.origin}/tasks?task=${encodeURIComponent(taskId)}&port=${server.port}`);
  for (const p of [otherPage, page]) {
    const shown = p.getByRole('dialog').filter({ hasText: 'Sort the notes' }).last().locator('[data-card-kind="permission"]').filter({ hasText: said });
    await shown.waitFor({ timeout: 60000 });
    assert.equal(await p.getByText('Allowed, and it will not ask again.').count(), 0, 'a reread promised never to ask again');
  }
  await otherPage.screenshot({ path: path.join(outDir, 'asks-settings-rule-kept-other-window.png') });
});

test('"Always allow" of a breakdown over a rule of "split" says it will ask again, in every window, and the next split asks', { timeout: 300000 }, async () => {
  // The organisation's own rule puts splits to a person; a rule of the tool
  // "split" exists, so "always allow" can store none.
  await server.rows("INSERT INTO policy_rules (id, org_id, scope, name, priority, cel_expr, effect, created_at, updated_at) VALUES ('split-ask', ?, 'global', 'splits need a person', 1, 'tool == \"split\"', 'ask', ?, ?)", [ALPHA, stored(), stored()]);
  const rules = await server.rows('SELECT id, effect FROM policy_rules ORDER BY id');
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => context.close());
  const page = await context.newPage();
  page.on('pageerror', (err) => console.error('page error:', err.message));
  await page.goto(`${ui.origin}/tasks?port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  // A task made on the board; its stage card follows it into its run.
  await page.getByRole('button', { name: 'New Task' }).click();
  const form = page.getByRole('dialog', { name: 'New task' });
  await form.getByLabel('Title').fill('Split the notes');
  await form.getByRole('button', { name: 'Create task' }).click();
  const card = page.getByRole('dialog').filter({ hasText: 'Split the notes' });
  await card.getByText('Plan · version 1').waitFor({ timeout: 120000 });
  const [[taskId]] = await server.rows("SELECT id FROM tasks WHERE title = 'Split the notes'");
  const { auth } = await attemptOf(taskId);
  await server.rows("UPDATE plans SET status = 'approved' WHERE task_id = ?", [taskId]);
  await server.rows("UPDATE tasks SET status = 'in_progress' WHERE id = ?", [taskId]);

  const split = (instruction) => postJSON(`http://127.0.0.1:${server.port}/api/v1/gw/split`, { reason: 'Too much for one step.', steps: [{ role: 'writer', instruction }] }, auth);
  const first = split('Sort the first half.');
  const breakdown = card.locator('[data-card-kind="Step breakdown"]').filter({ hasText: 'Break this step into 1 sub-steps?' });
  await breakdown.getByRole('button', { name: 'Always allow' }).click({ timeout: 60000 });
  const said = 'Allowed this once. The policy rule "splits need a person" stays, so you will be asked again.';
  await breakdown.getByText(said).waitFor({ timeout: 30000 });
  const approved = await first;
  assert.deepEqual([approved.status, approved.body.approved], [200, true], JSON.stringify(approved.body));
  assert.equal(await page.getByText('Allowed, and it will not ask again.').count(), 0, 'the window promised never to ask again');
  assert.deepEqual(await server.rows('SELECT id, effect FROM policy_rules ORDER BY id'), rules, 'a rule was stored');
  await page.screenshot({ path: path.join(outDir, 'asks-breakdown-rule-kept.png') });

  // Another window reads the same line on the answered breakdown.
  const other = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => other.close());
  const page2 = await other.newPage();
  await page2.goto(`${ui.origin}/tasks?task=${encodeURIComponent(taskId)}&port=${server.port}`);
  await page2.waitForURL(/\/login$/);
  await signIn(page2);
  await page2.locator('[data-card-kind="Step breakdown"]').filter({ hasText: said }).waitFor({ timeout: 60000 });
  assert.equal(await page2.getByText('Allowed, and it will not ask again.').count(), 0, 'another window promised never to ask again');

  // The next split is put to the person again, as the sentence said.
  const second = split('Sort the second half.');
  const again = card.locator('[data-card-kind="Step breakdown"]').filter({ has: page.getByRole('button', { name: 'Keep as one step' }) });
  await again.getByRole('button', { name: 'Keep as one step' }).click({ timeout: 60000 });
  const kept = await second;
  assert.deepEqual([kept.status, kept.body.approved], [200, false], JSON.stringify(kept.body));
});
