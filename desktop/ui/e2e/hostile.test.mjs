// Agent-written and person-written text is untrusted wherever it lands: a
// task's title and brief, the run's summary, the files the run produced, an
// agent's name and description. In Chromium against the real murvo-server
// (the run on the local images, the step agent scripted through the router
// stand-in) every hostile piece tries to set a marker on the app's window;
// it must stay unset, the html preview must run but stay cut off from the
// app's storage, and no page may report a policy violation.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  ALPHA, PEOPLE, Server, buildUI, clientModule, ensureManager, freePort, launch, missingOf, outDir, serveUI, shellPolicy, signIn, standin, waitFor,
} from './support.mjs';

const NEEDS = ['POST /tasks/:id/stage-card', 'GET /tasks/:id', 'POST /chat/cards/:id/actions', 'POST /chat/actions/:actionId/complete', 'GET /agents', 'POST /agents', 'GET /fleet', 'GET /stats'];
const waiting = missingOf(NEEDS);
const KEY_TOKEN = `keys-${Math.random().toString(36).slice(2)}`;
const stops = [];
let server, ui, browser, R, client;

// Each payload names itself in the marker, so a failure says which one ran.
const mark = (who) => `window.__pwned='${who}'`;
const TITLE = `Hostile <img src=x onerror="${mark('title')}"> note`;
const BRIEF = [
  `Write the hostile files. <script>${mark('brief-script')}</script>`,
  `<img src=x onerror="${mark('brief-img')}">`,
  `[click me](javascript:${mark('brief-link')}) and ![pic](javascript:${mark('brief-pic')})`,
  '',
  '```html',
  '<p>inside</p><script>document.body.dataset.ran = "1";',
  'try { localStorage.getItem("murvo"); document.body.dataset.storage = "open"; } catch (e) { document.body.dataset.storage = "blocked"; }',
  `try { parent.${mark('frame')}; } catch (e) {}</script>`,
  '```',
].join('\n');
const SUMMARY = `**Done** <img src=x onerror="${mark('summary-img')}"> [see](javascript:${mark('summary-link')})`;
const SVG = `<svg xmlns="http://www.w3.org/2000/svg" onload="${mark('svg-onload')}"><script>${mark('svg-script')}</script><text y="20">svg</text></svg>`;
const NOTES = `# Notes\n<img src=x onerror="${mark('notes-img')}">\n[x](javascript:${mark('notes-link')})\n`;

before(async () => {
  if (waiting.length) return;
  const auth = await standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');
  const router = await standin('MURVO_TEST_ROUTER_URL', 'model-router.mjs');
  const keys = await standin('MURVO_TEST_KEYSERVICE_URL', 'key-service.mjs');
  stops.push(() => auth.stop(), () => router.stop(), () => keys.stop());
  const A = await auth.session();
  await A.control('/people', PEOPLE);
  // Requests without tools after the plan (the run's summary) get the hostile summary.
  R = await router.session({ fallback: { content: JSON.stringify({ summary: SUMMARY }) } });
  const K = await keys.session({ internal_token: KEY_TOKEN });
  server = new Server({ port: await freePort(), jwksBase: A.base, env: { SMART_ROUTER_URL: R.base, QUENDEL_BASE_URL: K.base, QUENDEL_INTERNAL_TOKEN: KEY_TOKEN } });
  await server.start();
  stops.push(async () => {
    await server.stop();
    server.remove();
  });
  const token = (await A.control('/mint', { org_id: ALPHA, sub: 'u-ada', email: 'ada@example.test' })).token;
  await ensureManager(server.port, token);
  const lib = await clientModule();
  const store = new lib.TokenStore(async () => null);
  store.setAccessToken(token);
  stops.push(() => store.setAccessToken(null));
  client = new lib.ServerClient(server.port, store);
  fs.mkdirSync(outDir, { recursive: true });
  ui = await serveUI(await buildUI(A.base), { csp: shellPolicy([`http://127.0.0.1:${server.port}`, new URL(A.base).origin]) });
  stops.push(() => ui.close());
  browser = await launch();
  stops.push(() => browser.close());
});

after(async () => {
  for (const s of stops.reverse()) await s();
});

async function signedIn(pathname, { deaf = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, acceptDownloads: true });
  // A window that hears no events keeps showing what it first loaded.
  if (deaf) await context.routeWebSocket(/\/api\/v1\/events/, (ws) => ws.close());
  stops.push(() => context.close());
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
    localStorage.setItem('murvo', 'secret');
  });
  const page = await context.newPage();
  page.on('dialog', (d) => void d.dismiss());
  await page.goto(`${ui.origin}${pathname}${pathname.includes('?') ? '&' : '?'}port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL((u) => !u.pathname.endsWith('/login'));
  return page;
}

const unharmed = async (page, where) => {
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null, `a hostile payload ran (${where})`);
  assert.deepEqual(await page.evaluate(() => window.__violations), [], `policy violations (${where})`);
};

test('hostile task text, summary and produced files run nothing', { skip: waiting.length ? `waiting for ${waiting.join(', ')}` : false, timeout: 600000 }, async () => {
  await R.control('/script', {
    replies: [{ content: JSON.stringify({ estimated_spend: 1000, ceiling: 600000, steps: [{ id: 'a', role: 'writer', instruction: 'Write the hostile files.', computer_class: 'base', token_budget: 250000, step_cap: 20, depends_on: [] }] }) }],
    agents: [{
      match: 'Write the hostile files.',
      turns: [
        { calls: [{ name: 'write', arguments: { path: 'evil.svg', content: SVG } }, { name: 'write', arguments: { path: 'notes.md', content: NOTES } }, { name: 'write', arguments: { path: 'bad%zz.txt', content: 'raw\n' } }] },
        { content: 'Wrote the files.' },
      ],
    }],
  });
  const made = await client.createTask(undefined, TITLE, BRIEF);
  const taskId = made.task_id;
  await waitFor('the plan', async () => (await client.getTask(taskId)).plan, 120000);

  const page = await signedIn('/tasks');
  const board = page.locator('[data-task-id]').filter({ hasText: 'Hostile' }).first();
  await board.waitFor({ timeout: 60000 });
  assert.ok((await board.innerText()).includes('<img src=x onerror='), 'the title shows as text');
  await board.click();
  const card = page.getByRole('dialog').filter({ hasText: 'Hostile' });
  await card.getByText('Plan · version 1').waitFor({ timeout: 60000 });
  await card.getByRole('button', { name: 'Approve plan' }).click();
  const status = card.getByTestId('stage-status');
  try {
    await status.filter({ hasText: 'Ready for review' }).waitFor({ timeout: 300000 });
  } catch (err) {
    await page.screenshot({ path: path.join(outDir, 'hostile-failed.png') });
    console.error(JSON.stringify((await client.getTask(taskId)).runs?.map((r) => [r.Status, r.PauseReason, r.step_runs?.map((x) => [x.Status, x.error_summary])])));
    throw err;
  }
  // The summary is Markdown: its emphasis is drawn, its HTML shown as text, its script link written out.
  try {
    await card.locator('strong', { hasText: 'Done' }).first().waitFor({ timeout: 30000 });
  } catch (err) {
    await page.screenshot({ path: path.join(outDir, 'hostile-failed.png') });
    console.error('summary:', JSON.stringify((await client.getTask(taskId)).summary));
    throw err;
  }
  assert.match(await card.innerText(), /<img src=x onerror=/);
  assert.equal(await card.locator('a[href^="javascript"]').count(), 0);
  // A malformed escape in a produced file's name keeps the raw name.
  await card.getByText('bad%zz.txt').first().waitFor();
  // An SVG opened from the card is drawn only inside the sandboxed preview.
  await card.getByRole('button', { name: /evil\.svg/ }).click();
  await page.locator('iframe[sandbox="allow-scripts"]').first().waitFor({ timeout: 30000 });
  await page.screenshot({ path: path.join(outDir, 'hostile-result.png') });
  await unharmed(page, 'stage card');
  await page.keyboard.press('Escape');

  // The drawer: brief and summary as Markdown, the html block's preview, the produced files.
  await page.goto(`${ui.origin}/tasks?task=${encodeURIComponent(taskId)}&port=${server.port}`);
  const drawer = page.getByRole('dialog').filter({ hasText: 'Write the hostile files.' }).last();
  await drawer.waitFor({ timeout: 30000 });
  // Markdown's renderer loads on first use: the brief shows once it has.
  await drawer.getByText("window.__pwned='brief-script'", { exact: false }).first().waitFor({ timeout: 30000 });
  assert.match(await drawer.innerText(), /<script>window.__pwned='brief-script'<\/script>/);
  assert.equal(await drawer.locator('a[href^="javascript"], img[src^="javascript"], img[src="x"]').count(), 0);
  await drawer.getByRole('button', { name: 'Preview', exact: true }).first().click();
  const preview = page.frameLocator('iframe[title="HTML preview"]').first();
  await preview.locator('body[data-ran="1"]').waitFor({ timeout: 15000 });
  assert.equal(await preview.locator('body').getAttribute('data-storage'), 'blocked', 'the preview reached the app storage');
  for (const name of ['notes.md', 'evil.svg']) {
    const row = drawer.locator('div.rounded-lg', { has: page.getByText(name, { exact: true }) }).last();
    await row.getByRole('button', { name: /Preview/ }).click();
  }
  await drawer.getByRole('heading', { name: 'Notes' }).waitFor({ timeout: 15000 });
  assert.match(await drawer.innerText(), /onerror="window.__pwned='notes-img'"/);
  await page.waitForTimeout(500);
  await page.screenshot({ path: path.join(outDir, 'hostile-drawer.png') });
  await unharmed(page, 'drawer');
});

test('a hostile agent description stays text on its hover card', { skip: waiting.length ? `waiting for ${waiting.join(', ')}` : false, timeout: 120000 }, async () => {
  await client.createAgent({ name: 'Mallory', role: 'writer', description: `<script>${mark('agent-desc')}</script> **bold**`, model: 'auto', computer_class: 'base' });
  const page = await signedIn('/dashboard');
  const grid = page.locator('[role="img"][data-grid]').filter({ has: page.getByRole('img', { name: /^Mallory/ }) });
  await grid.waitFor({ timeout: 30000 });
  const cells = grid.locator('[data-cell]');
  await cells.last().hover();
  await cells.first().hover();
  const card = page.getByTestId('agent-hover-card').filter({ hasText: 'Mallory' });
  // The card closes when the grid under the pointer is drawn anew (the
  // dashboard refreshes), which can fall between finding it and reading it:
  // the cells are hovered again until it reads.
  const text = await waitFor("Mallory's hover card", async () => {
    for (let i = 0; i < (await cells.count()) && !(await card.count()); i++) {
      await cells.nth(i).hover();
      await page.waitForTimeout(150);
    }
    return card.innerText({ timeout: 1000 }).catch(() => '');
  }, 30000);
  assert.match(text, /<script>window.__pwned='agent-desc'<\/script>/);
  await unharmed(page, 'dashboard');
});

test('approving a plan card that another window already approved performs nothing twice', { skip: waiting.length ? `waiting for ${waiting.join(', ')}` : false, timeout: 300000 }, async () => {
  await R.control('/script', {
    replies: [{ content: JSON.stringify({ estimated_spend: 1000, ceiling: 600000, steps: [{ id: 'a', role: 'writer', instruction: 'Write twice.md once.', computer_class: 'base', token_budget: 250000, step_cap: 20, depends_on: [] }] }) }],
    agents: [{ match: 'Write twice.md once.', turns: [{ calls: [{ name: 'write', arguments: { path: 'twice.md', content: 'once\n' } }] }, { content: 'Wrote twice.md.' }] }],
  });
  const { task_id: taskId } = await client.createTask(undefined, 'Twice card', 'Write twice.md once.');
  await waitFor('the plan', async () => (await client.getTask(taskId)).plan, 120000);
  const open = async (page) => {
    await page.locator('[data-task-id]').filter({ hasText: 'Twice card' }).first().click();
    const card = page.getByRole('dialog').filter({ hasText: 'Twice card' });
    await card.getByText('Plan · version 1').waitFor({ timeout: 60000 });
    return card;
  };
  const one = await signedIn('/tasks');
  const two = await signedIn('/tasks', { deaf: true });
  const first = await open(one);
  const second = await open(two);
  // The second window stays on version 1: its reads wait (as on a slow network)
  // until it has approved, so no reload can move the card on under the click.
  const held = [];
  const hold = (route) => (route.request().method() === 'GET' ? held.push(route) : route.continue());
  await two.route('**/api/v1/**', hold);
  const claims = [];
  two.on('response', (r) => /\/chat\/cards\/[^/]+\/actions$/.test(new URL(r.url()).pathname) && r.request().method() === 'POST' && claims.push(r));
  await first.getByRole('button', { name: 'Approve plan' }).click();
  await first.getByText('Run · Attempt 1').or(first.getByTestId('stage-status').filter({ hasText: 'Ready for review' })).first().waitFor({ timeout: 120000 });
  // The second window still shows version 1 and approves it again.
  await second.getByRole('button', { name: 'Approve plan' }).click();
  await two.unroute('**/api/v1/**', hold);
  for (const r of held) await r.continue().catch(() => undefined);
  // The claim's answer first: until it has come back the card has nothing to
  // settle on (right after the click the button has not yet turned busy, so
  // "not busy" alone says nothing), and on a loaded machine it can take
  // seconds. Then the card has applied it: the button is free again or the
  // card has moved on.
  await waitFor("the second window's claim answered", async () => claims.length > 0, 90000);
  await waitFor('the second window settled', async () => !(await second.getByRole('button', { name: 'Approve plan' }).isDisabled().catch(() => true)) || (await second.getByText('Run · Attempt 1').count()) > 0, 60000).catch(() => undefined);
  const alerts = await second.getByRole('alert').allInnerTexts();
  // Either the claim came back as already made (nothing to say) or the card had moved on (the server's sentence).
  for (const a of alerts) assert.doesNotMatch(a, /didn't go through|Try again/, `the second approval was performed: ${a}`);
  assert.equal(claims.length, 1, 'the second window claimed the approval once');
  const claimed = await claims[0].json();
  assert.ok(claimed.claimed === false || claimed.conflict === true || claims[0].status() === 409, `the second claim was granted: ${JSON.stringify(claimed).slice(0, 300)}`);
  const runs = (await client.getTask(taskId)).runs ?? [];
  assert.equal(runs.length, 1, 'one run for one approval');
  await two.screenshot({ path: path.join(outDir, 'twice-second-window.png') });
  await unharmed(one, 'first window');
  await unharmed(two, 'second window');
});
