// The person's main road in Chromium: a task made on the board opens its
// stage card at "Plan · version 1"; approving runs it on the local images
// with the real runner; the card follows it to "Ready for review"; "Mark
// done" ends it and the board moves it from Review to Done, while the
// dashboard's live activity tells the story. The test waits for the server
// routes it needs (see expected-missing.json) and is skipped while any is
// listed there.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ALPHA, PEOPLE, Server, buildUI, ensureManager, freePort, launch, missingOf, outDir, serveUI, shellPolicy, signIn, standin, waitFor } from './support.mjs';

const NEEDS = [
  'POST /tasks/:id/stage-card', 'GET /tasks/:id', 'POST /chat/cards/:id/actions', 'POST /chat/actions/:actionId/complete',
  'GET /agents', 'GET /fleet', 'GET /stats',
];
const waiting = missingOf(NEEDS);
const KEY_TOKEN = `keys-${Math.random().toString(36).slice(2)}`;
const stops = [];
let server, ui, browser, R;

const writer = (name, text) => [
  { calls: [{ name: 'write', arguments: { path: name, content: text } }] },
  { content: `Wrote ${name}.` },
];

before(async () => {
  if (waiting.length) return;
  const auth = await standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');
  const router = await standin('MURVO_TEST_ROUTER_URL', 'model-router.mjs');
  const keys = await standin('MURVO_TEST_KEYSERVICE_URL', 'key-service.mjs');
  stops.push(() => auth.stop(), () => router.stop(), () => keys.stop());
  const A = await auth.session();
  await A.control('/people', PEOPLE);
  R = await router.session({ fallback: { content: 'The note is written.' } });
  const K = await keys.session({ internal_token: KEY_TOKEN });
  server = new Server({ port: await freePort(), jwksBase: A.base, env: { SMART_ROUTER_URL: R.base, QUENDEL_BASE_URL: K.base, QUENDEL_INTERNAL_TOKEN: KEY_TOKEN } });
  await server.start();
  await ensureManager(server.port, (await A.control('/mint', { org_id: ALPHA, sub: 'u-ada', email: 'ada@example.test' })).token);
  stops.push(async () => {
    await server.stop();
    server.remove();
  });
  fs.mkdirSync(outDir, { recursive: true });
  ui = await serveUI(await buildUI(A.base), { csp: shellPolicy([`http://127.0.0.1:${server.port}`, new URL(A.base).origin]) });
  stops.push(() => ui.close());
  browser = await launch();
  stops.push(() => browser.close());
});

after(async () => {
  for (const s of stops.reverse()) await s();
});

test('brief to done through the stage card', { skip: waiting.length ? `waiting for ${waiting.join(', ')}` : false, timeout: 600000 }, async () => {
  const title = 'Road note';
  await R.control('/script', {
    replies: [{ content: JSON.stringify({ estimated_spend: 1000, ceiling: 600000, steps: [{ id: 'a', role: 'writer', instruction: 'Write road.md saying road.', computer_class: 'base', token_budget: 250000, step_cap: 20, depends_on: [] }] }) }],
    // The checklist is set first; the next turn is slow, so the checklist
    // reaches the card while the step still works (no run event follows it).
    agents: [{
      match: 'Write road.md',
      turns: [
        { calls: [{ name: 'tasks', arguments: { items: [{ title: 'Draft road.md', status: 'done' }, { title: 'Check road.md', status: 'pending' }] } }] },
        { delay_ms: 30000, calls: [{ name: 'write', arguments: { path: 'road.md', content: 'road\n' } }] },
        { content: 'Wrote road.md.' },
      ],
    }],
  });
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => context.close());
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const page = await context.newPage();
  await page.goto(`${ui.origin}/tasks?port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.getByRole('button', { name: 'New Task' }).click();
  const form = page.getByRole('dialog', { name: 'New task' });
  await form.getByLabel('Title').fill(title);
  await form.getByRole('button', { name: 'Create task' }).click();

  const card = page.getByRole('dialog').filter({ hasText: title });
  const status = card.getByTestId('stage-status');
  await card.getByText('Plan · version 1').waitFor({ timeout: 120000 });
  assert.equal(await status.innerText(), 'Needs approval');
  await page.screenshot({ path: path.join(outDir, 'stage-plan.png') });
  await card.getByRole('button', { name: 'Approve plan' }).click();
  await card.getByText('Run · Attempt 1').waitFor({ timeout: 120000 });
  // The live card follows the checklist as it is set, not at the next run event.
  // Once the step's first turn has set it: the second turn's request has
  // come, and its answer waits 30 s.
  await waitFor('the turn after the checklist', async () => (await R.get('/turns')).some((t) => t.turn === 1), 240000);
  await card.getByText('Step 1 of 1 · checklist 1 of 2').waitFor({ timeout: 20000 });
  await page.screenshot({ path: path.join(outDir, 'stage-run.png') });
  await status.filter({ hasText: 'Ready for review' }).waitFor({ timeout: 300000 });
  await page.screenshot({ path: path.join(outDir, 'stage-result.png') });

  const review = page.getByRole('region', { name: 'Review' });
  await card.getByRole('button', { name: 'Mark done' }).click();
  await status.filter({ hasText: 'Completed' }).waitFor({ timeout: 60000 });
  await card.getByRole('button', { name: 'Close', exact: true }).click();
  await page.getByRole('region', { name: 'Done' }).locator('[data-task-id]').filter({ hasText: title }).waitFor({ timeout: 30000 });
  assert.equal(await review.locator('[data-task-id]').count(), 0);
  await page.screenshot({ path: path.join(outDir, 'board-done.png') });

  await page.getByRole('link', { name: 'Mission Control' }).click();
  await page.getByTestId('activity').getByText(`Finished “${title}” — ready for review`).first().waitFor({ timeout: 30000 });
  await page.screenshot({ path: path.join(outDir, 'dashboard.png') });
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
});
