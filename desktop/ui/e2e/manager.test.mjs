// The manager's side of the main road in Chromium: "/new" gives a task draft
// card; "Create task" claims, creates and completes with "created" and the
// stage card follows it; a double click is refused in the card; the same
// draft created from a second window performs nothing there; a refused
// create or approval is tried again from its card, once even when two
// windows press together; an "always allow" that kept a Settings rule says
// so on its permission card, in every window; agent-written content runs
// nothing in the app's origin. Skipped while a route it needs is on the expected-missing list.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import path from 'node:path';
import { ALPHA, BETA, PEOPLE, Server, buildUI, ensureManager, freePort, launch, missingOf, outDir, serveUI, shellPolicy, signIn, standin, startProxy, waitFor } from './support.mjs';

const NEEDS = ['POST /commands', 'GET /manager/messages', 'GET /chat/cards', 'POST /chat/cards/:id/actions', 'POST /chat/actions/:actionId/complete', 'GET /tasks/:id', 'GET /agents'];
const waiting = missingOf(NEEDS);
const skip = waiting.length ? `waiting for ${waiting.join(', ')}` : false;
const KEY_TOKEN = `keys-${Math.random().toString(36).slice(2)}`;
const stops = [];
let server, ui, browser, token, proxy, R, P, authSession;

before(async () => {
  if (waiting.length) return;
  const auth = await standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');
  const router = await standin('MURVO_TEST_ROUTER_URL', 'model-router.mjs');
  const keys = await standin('MURVO_TEST_KEYSERVICE_URL', 'key-service.mjs');
  stops.push(() => auth.stop(), () => router.stop(), () => keys.stop());
  const A = await auth.session();
  authSession = A;
  await A.control('/people', PEOPLE);
  const plan = { content: JSON.stringify({ estimated_spend: 1000, ceiling: 600000, steps: [{ id: 'a', role: 'writer', instruction: 'Write it.', computer_class: 'base', token_budget: 250000, step_cap: 20, depends_on: [] }] }) };
  R = await router.session({ fallback: plan });
  const K = await keys.session({ internal_token: KEY_TOKEN });
  // An organisation's own MCP server, for the Manager's writes that the policy puts to the person.
  const peer = await standin('MURVO_TEST_MCP_PEER_URL', 'mcp-peer.mjs');
  stops.push(() => peer.stop());
  P = await peer.session({ json: true });
  server = new Server({ port: await freePort(), jwksBase: A.base, env: { SMART_ROUTER_URL: R.base, QUENDEL_BASE_URL: K.base, QUENDEL_INTERNAL_TOKEN: KEY_TOKEN } });
  await server.start();
  stops.push(async () => {
    await server.stop();
    server.remove();
  });
  token = (await A.control('/mint', { org_id: ALPHA, sub: 'u-ada', email: 'ada@example.test' })).token;
  await ensureManager(server.port, token);
  fs.mkdirSync(outDir, { recursive: true });
  // A pass-through proxy for the windows that need single answers refused or cut.
  proxy = await startProxy(server.port);
  stops.push(() => proxy.close());
  ui = await serveUI(await buildUI(A.base), { csp: shellPolicy([`http://127.0.0.1:${server.port}`, `http://127.0.0.1:${proxy.port}`, new URL(A.base).origin]) });
  stops.push(() => ui.close());
  browser = await launch();
  stops.push(() => browser.close());
});

after(async () => {
  for (const s of stops.reverse()) await s();
});

async function openWindow(path = '/dashboard', port = server.port) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => context.close());
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const page = await context.newPage();
  await page.goto(`${ui.origin}${path}?port=${port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(new RegExp(`${path}\\?port=`));
  await page.getByRole('button', { name: 'Open Fenwy Manager' }).click();
  return page;
}

const panel = (page) => page.getByRole('region', { name: 'Fenwy Manager' });

test('a draft from "/new" is created once, from either window', { skip, timeout: 300000 }, async () => {
  const one = await openWindow();
  const m1 = panel(one);
  await m1.getByRole('textbox').fill('/new Write the release note');
  await m1.getByRole('textbox').press('Enter');
  const draft1 = m1.locator('article[data-card-id]').filter({ hasText: 'Write the release note' }).first();
  await draft1.getByTestId('draft-status').filter({ hasText: 'Draft' }).waitFor({ timeout: 60000 });

  const two = await openWindow("/tasks");
  const draft2 = panel(two).locator('article[data-card-id]').filter({ hasText: 'Write the release note' }).first();
  await draft2.getByTestId('draft-status').filter({ hasText: 'Draft' }).waitFor({ timeout: 60000 });

  // A double click misses: the first click puts "Creating the task…" above the
  // buttons, so the second lands where the button was, and the server answers
  // a claim in a few milliseconds, after which the card shows the claimed
  // action instead of its buttons. So the claim is held until the refusal
  // shows, and the second click finds the button where it is now.
  let release;
  const held = new Promise((r) => (release = r));
  const claims = /\/api\/v1\/chat\/cards\/[^/]+\/actions$/;
  await one.route(claims, async (route) => {
    await held;
    await route.continue();
  });
  const create = draft1.getByRole('button', { name: 'Create task' });
  await create.click();
  await create.click();
  await draft1.getByText('This card already has an action in progress.').waitFor();
  release(); // later claims of this window pass straight through
  await draft1.getByTestId('draft-status').filter({ hasText: /^Task created/ }).waitFor({ timeout: 120000 });
  await m1.getByText(/^Plan · version 1$/).waitFor({ timeout: 120000 });

  // The second window still holds the old revision: its claim is not performed.
  const before = (await (await fetch(`http://127.0.0.1:${server.port}/api/v1/tasks`, { headers: { Authorization: `Bearer ${token}` } })).json()).tasks.length;
  await draft2.getByRole('button', { name: 'Create task' }).click();
  await draft2.getByTestId('draft-status').filter({ hasText: /^Task created|Cancelled/ }).or(draft2.getByRole('alert')).first().waitFor({ timeout: 30000 });
  const afterCount = (await (await fetch(`http://127.0.0.1:${server.port}/api/v1/tasks`, { headers: { Authorization: `Bearer ${token}` } })).json()).tasks.length;
  assert.equal(afterCount, before, 'the second window created nothing');
  assert.deepEqual(await one.evaluate(() => window.__violations), []);
});

const tasksTitled = async (title) =>
  (await (await fetch(`http://127.0.0.1:${server.port}/api/v1/tasks`, { headers: { Authorization: `Bearer ${token}` } })).json()).tasks.filter((t) => t.Title === title);

// A draft card from "/new <words>" in the window's panel, found again by its id.
async function draftOf(page, words) {
  const m = panel(page);
  await m.getByRole('textbox').fill(`/new ${words}`);
  await m.getByRole('textbox').press('Enter');
  const first = m.locator('article[data-card-id]').filter({ hasText: words }).last();
  await first.getByTestId('draft-status').filter({ hasText: 'Draft' }).waitFor({ timeout: 60000 });
  return { id: await first.getAttribute('data-card-id'), card: m.locator(`article[data-card-id="${await first.getAttribute('data-card-id')}"]`) };
}

test('the draft card: click-to-edit, a refused create shown in both windows, a reply cut on the way back', { skip, timeout: 300000 }, async () => {
  proxy.clear();
  const one = await openWindow('/dashboard', proxy.port);
  const { id, card } = await draftOf(one, 'Draft the budget memo');
  // The title and the description open the editor on a click.
  await card.getByRole('button', { name: 'Edit the task title' }).click();
  await card.getByLabel('Title').fill('Budget memo');
  await card.getByRole('button', { name: 'Save changes' }).click();
  await card.getByRole('button', { name: 'Edit the task title' }).filter({ hasText: 'Budget memo' }).waitFor();
  await card.getByRole('button', { name: 'Edit the task description' }).click();
  await card.getByLabel('Description').waitFor();
  await card.getByRole('button', { name: 'Cancel edit' }).click();
  await card.getByRole('button', { name: 'Edit the task description' }).waitFor();

  // A refused create: its sentence in this window, and in another opened after.
  const refusal = 'That drive is no longer available.';
  proxy.fail(/^POST \/api\/v1\/tasks$/, 400, refusal);
  await card.getByRole('button', { name: 'Create task' }).click();
  await card.getByText(refusal).first().waitFor({ timeout: 30000 });
  const two = await openWindow('/tasks', proxy.port);
  const card2 = panel(two).locator(`article[data-card-id="${id}"]`);
  await card2.getByText(refusal).waitFor({ timeout: 60000 });
  assert.equal((await tasksTitled('Budget memo')).length, 0, 'a refused create made nothing');
  proxy.clear();
  // Tried again from both windows at once: the refused action is over, so
  // the press is claimed anew, once, and makes the task once.
  await Promise.all([card, card2].map((c) => c.getByRole('button', { name: 'Create task' }).click()));
  for (const c of [card, card2]) await c.getByTestId('draft-status').filter({ hasText: /^(Task created|Planning)/ }).waitFor({ timeout: 120000 });
  assert.equal((await tasksTitled('Budget memo')).length, 1, 'the second press made the task, once');
  assert.equal(proxy.seen.filter((l) => l === 'POST /api/v1/tasks').length, 2, 'one refused create and one performed');

  // A reply cut on the way back: the task is made once and the card says so.
  proxy.cut(/^POST \/api\/v1\/tasks$/);
  const cut = await draftOf(one, 'Write the cut reply note');
  const title = (await cut.card.getByRole('button', { name: 'Edit the task title' }).innerText()).trim();
  const allTasks = async () => (await (await fetch(`http://127.0.0.1:${server.port}/api/v1/tasks`, { headers: { Authorization: `Bearer ${token}` } })).json()).tasks.length;
  const before = await allTasks();
  await cut.card.getByRole('button', { name: 'Create task' }).click();
  await cut.card.getByText('The connection dropped before this was confirmed. Reopen the conversation to check.').or(cut.card.getByText(/^The task was created/)).first().waitFor({ timeout: 60000 });
  proxy.clear();
  await waitFor('one task made', async () => (await allTasks()) === before + 1, 60000).catch((err) => {
    throw new Error(`${err.message}; the proxy saw ${proxy.seen.filter((l) => /tasks|actions/.test(l)).slice(-8).join(', ')}; server: ${server.log.split('\n').slice(-12).join(' | ')}`);
  });
  // The card finds it (the create's outcome was never confirmed).
  await cut.card.getByText(/^The task was created/).waitFor({ timeout: 60000 });
  assert.equal(await cut.card.getByRole('button', { name: 'Create task' }).count(), 0, 'no second create is offered');
  assert.equal(await allTasks(), before + 1);
  assert.equal((await tasksTitled(title)).length, 1, `one task titled ${title}`);
});

test('a refused approval is tried again from its plan card, and two windows pressing at once approve once', { skip, timeout: 300000 }, async () => {
  proxy.clear();
  const made = await fetch(`http://127.0.0.1:${server.port}/api/v1/tasks`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ title: 'Approve it once', brief: 'Write the note once.' }),
  });
  const taskId = (await made.json()).task_id;
  // The plan card of the task, from the board, in two windows.
  const planCard = async () => {
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    stops.push(() => context.close());
    const page = await context.newPage();
    await page.goto(`${ui.origin}/tasks?port=${proxy.port}`);
    await page.waitForURL(/\/login$/);
    await signIn(page);
    await page.locator('[data-task-id]').filter({ hasText: 'Approve it once' }).first().click({ timeout: 60000 });
    const card = page.getByRole('dialog').filter({ hasText: 'Approve it once' });
    await card.getByText('Plan · version 1').waitFor({ timeout: 60000 });
    return card;
  };
  const one = await planCard();
  const two = await planCard();
  const starts = () => proxy.seen.filter((l) => l === `POST /api/v1/tasks/${taskId}/run`).length;
  const refusal = 'The plan could not be started just now.';
  proxy.fail(new RegExp(`^POST /api/v1/tasks/${taskId}/run$`), 409, refusal);
  await one.getByRole('button', { name: 'Approve plan' }).click();
  await one.getByText(refusal).first().waitFor({ timeout: 60000 });
  proxy.clear();
  // The second window never saw the refusal: its press finds it on the server.
  // Both buttons are pressed in the same moment: a click that first waited
  // for its window to be ready could come after the other window's press had
  // already started the run and taken the plan card away.
  const buttons = await Promise.all([one, two].map(async (c) => {
    const b = c.getByRole('button', { name: 'Approve plan' });
    await b.waitFor({ state: 'visible', timeout: 60000 });
    await waitFor('the Approve plan button enabled', () => b.isEnabled(), 60000);
    return b.elementHandle();
  }));
  await Promise.all(buttons.map((b) => b.evaluate((el) => el.click())));
  const runs = async () => (await (await fetch(`http://127.0.0.1:${server.port}/api/v1/tasks/${taskId}`, { headers: { Authorization: `Bearer ${token}` } })).json()).runs ?? [];
  await waitFor('the run of the approval', async () => (await runs()).length > 0, 120000);
  // Both windows settle on the run (a press that lost the claim performs nothing).
  for (const c of [one, two]) await c.getByText('Plan · version 1').waitFor({ state: 'detached', timeout: 120000 });
  assert.equal((await runs()).length, 1, 'one run for one approval');
  assert.equal(starts(), 2, 'the refused start and one more');
  await fetch(`http://127.0.0.1:${server.port}/api/v1/tasks/${taskId}/stop`, { method: 'POST', headers: { Authorization: `Bearer ${token}` } });
});

// The model sees the stored conversation, and the stand-in counts a
// script's turns by the assistant messages in it: each case below starts
// from a cleared conversation.
async function clearConversation(m) {
  const cleared = m.page().waitForResponse((r) => r.url().endsWith('/api/v1/commands') && r.request().method() === 'POST' && (r.request().postData() ?? '').includes('"/clear"'), { timeout: 30000 });
  await m.getByRole('textbox').fill('/clear');
  await m.getByRole('textbox').press('Enter');
  assert.equal((await (await cleared).json()).type, 'cleared');
  await waitFor('only the greeting', async () => (await m.locator('.murvo-md').count()) === 1, 30000);
}

const managerOf = async (org) => {
  const t = (await authSession.control('/mint', { org_id: org, sub: 'u-ada', email: 'ada@example.test' })).token;
  const { agents } = await (await fetch(`http://127.0.0.1:${server.port}/api/v1/agents`, { headers: { Authorization: `Bearer ${t}` } })).json();
  return agents.find((a) => a.Role === 'manager');
};

test('a permission answer refused once opens its card again with the reason; "/help" reads a command a line; a failed runs read says so', { skip, timeout: 300000 }, async () => {
  proxy.clear();
  const made = await fetch(`http://127.0.0.1:${server.port}/api/v1/tasks`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ title: 'Nightly report', brief: 'Write the nightly report.' }),
  });
  assert.ok(made.ok, await made.text());
  await R.control('/script', {
    agents: [{ match: 'Pause the nightly report', turns: [{ calls: [{ name: 'control_task', arguments: { id: 'Nightly report', action: 'pause' } }] }, { content: 'Done as you allowed.' }] }],
  });
  const page = await openWindow('/dashboard', proxy.port);
  const m = panel(page);
  await clearConversation(m);
  await m.getByRole('textbox').fill('Pause the nightly report');
  await m.getByRole('textbox').press('Enter');
  const card = m.locator('[data-permission-status]').last();
  const allow = card.getByRole('button', { name: 'Allow once' });
  await allow.waitFor({ timeout: 60000 });

  // Refused on the way: the card is open again with the reason, its buttons back.
  const refusal = 'The Manager could not take that answer just now.';
  proxy.fail(/^POST \/api\/v1\/commands$/, 500, refusal);
  await allow.click();
  await card.getByText(refusal).waitFor({ timeout: 30000 });
  assert.equal(await card.getAttribute('data-permission-status'), 'open');
  assert.equal(await allow.isEnabled(), true);
  await page.screenshot({ path: path.join(outDir, 'manager-permission-refused.png') });
  proxy.clear();
  await allow.click();
  await m.locator('[data-permission-status="allowed"]').waitFor({ timeout: 60000 });
  await m.getByText('Done as you allowed.').waitFor({ timeout: 60000 });
  assert.equal(await m.getByText(refusal).count(), 0);

  // "/help": the lines of the help text stay lines.
  await m.getByRole('textbox').fill('/help');
  await m.getByRole('textbox').press('Enter');
  const help = m.locator('.murvo-md').filter({ hasText: 'Slash commands skip the model' }).last();
  await help.waitFor({ timeout: 30000 });
  const lines = (await help.innerText()).split('\n').map((l) => l.trim()).filter(Boolean);
  assert.ok(lines.length >= 10, `the help text in ${lines.length} lines: ${lines.join(' | ')}`);
  assert.match(lines[0], /^\/status /);
  assert.match(lines[1], /^\/pause /);
  assert.ok(lines.includes('/clear'), lines.join(' | '));
  await page.screenshot({ path: path.join(outDir, 'manager-help.png') });

  // The runs read failing: the sidebar says so until a read answers again.
  proxy.fail(/^GET \/api\/v1\/runs$/, 500, 'boom');
  const failed = page.getByTestId('runs-failed');
  await failed.getByText("Couldn't load runs. Try again.").waitFor({ timeout: 30000 });
  await page.screenshot({ path: path.join(outDir, 'runs-failed.png') });
  proxy.clear();
  await failed.waitFor({ state: 'detached', timeout: 30000 });
});

test('"Always allow" over a Settings ask rule reads as allowed once, with the reason, in every window; the next call asks again', { skip, timeout: 300000 }, async () => {
  proxy.clear();
  const call = (method, p, body) => fetch(`http://127.0.0.1:${server.port}/api/v1${p}`, { method, headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) });
  const added = await call('POST', '/mcp/servers', { name: 'notes_peer', label: 'Notes', url: `${P.base}/mcp` });
  assert.ok(added.ok, await added.text());
  stops.push(() => call('DELETE', '/mcp/servers/notes_peer'));
  // The tool's own rule, as Settings stores "Ask first": "always allow" keeps it.
  const tool = 'mcp.notes_peer.write_note';
  const rule = `always ask before ${tool}`;
  const at = new Date().toISOString();
  await server.rows("INSERT INTO policy_rules (id, org_id, scope, name, priority, cel_expr, effect, created_at, updated_at) VALUES ('settings-ask-note', ?, 'global', ?, 5, ?, 'ask', ?, ?)", [ALPHA, rule, `tool == "${tool}"`, at, at]);
  const rules = await server.rows('SELECT id, effect FROM policy_rules ORDER BY id');
  const note = (match, text, done) => ({ match, turns: [{ calls: [{ name: 'notes_peer_write_note', arguments: { text } }] }, { content: done }] });
  await R.control('/script', { agents: [note('Note the standup', 'standup at ten', 'Noted the standup.'), note('Note the retro', 'retro at four', 'Noted the retro.')] });

  const page = await openWindow();
  const m = panel(page);
  await clearConversation(m);
  await m.getByRole('textbox').fill('Note the standup');
  await m.getByRole('textbox').press('Enter');
  const card = m.locator('[data-permission-status]').filter({ hasText: 'Write note in Notes' }).last();
  await card.getByRole('button', { name: 'Always allow' }).click({ timeout: 60000 });
  const said = `Allowed this once. Your Settings rule "${rule}" stays, so you will be asked again; to change it, open Settings, MCP servers, and set the tool's permission.`;
  await card.getByText(said).waitFor({ timeout: 60000 });
  await m.getByText('Noted the standup.').waitFor({ timeout: 60000 });
  await card.getByText('Allowed once').first().waitFor();
  assert.equal(await m.getByText('Always allowed').count(), 0, 'the card promised never to ask again');
  assert.deepEqual(await server.rows('SELECT id, effect FROM policy_rules ORDER BY id'), rules, 'a rule was stored');
  await page.screenshot({ path: path.join(outDir, 'manager-permission-rule-kept.png') });

  // Another window reads the stored card the same way.
  const other = panel(await openWindow());
  await other.locator('[data-permission-status]').filter({ hasText: said }).waitFor({ timeout: 60000 });
  assert.equal(await other.getByText('Always allowed').count(), 0, 'another window promised never to ask again');

  // The next call is put to the person again, as the card said.
  await clearConversation(m);
  await m.getByRole('textbox').fill('Note the retro');
  await m.getByRole('textbox').press('Enter');
  await m.locator('[data-permission-status="open"]').getByRole('button', { name: 'Deny' }).click({ timeout: 60000 });
  await m.getByText('Noted the retro.').waitFor({ timeout: 60000 });
  assert.deepEqual((await P.get('/calls')).map((c) => c.arguments?.text), ['standup at ten'], 'the peer ran the allowed call only');
});

test("an organisation switch during a slow command: the new one's Manager keeps the face its dialog showed, and answers at once", { skip, timeout: 300000 }, async () => {
  proxy.clear();
  const slow = 'Think the roadmap over slowly';
  await R.control('/script', {
    agents: [
      { match: slow, turns: [{ delay_ms: 60000, content: 'Slow thoughts on the roadmap.' }] },
      { match: 'Quick hello from Beta', turns: [{ content: 'Hello back from Beta.' }] },
    ],
  });
  assert.equal(await managerOf(BETA), undefined, 'Beta starts without a Manager');
  const page = await openWindow();
  let slowEnded = null;
  const slowEnd = (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/api/v1/commands') && (r.postData() ?? '').includes(slow)) slowEnded = Date.now();
  };
  page.on('requestfinished', slowEnd);
  page.on('requestfailed', slowEnd);
  const m = panel(page);
  await clearConversation(m);
  await m.getByRole('textbox').fill(slow);
  await m.getByRole('textbox').press('Enter');
  await waitFor('the slow turn at the model', async () => (await R.get('/turns')).some((t) => t.match === slow), 60000);
  await m.getByText('Working…').waitFor();

  await page.getByRole('button', { name: 'Switch organization: Alpha Works' }).click();
  await page.getByRole('menuitem', { name: 'Beta Labs' }).click();
  await page.getByRole('button', { name: 'Switch organization: Beta Labs' }).waitFor({ timeout: 30000 });
  // Beta has no Manager yet: the first-run dialog makes one, with the face it shows.
  const setup = page.getByRole('dialog', { name: 'Meet your Fenwy Manager' });
  await setup.waitFor({ timeout: 30000 });
  // The switch opens the chat page under the dialog, and its composer takes
  // the focus when it comes up; the dialog keeps it, so keys typed after the
  // composer reached for it still land in the name (here the reach is made
  // halfway through the typing).
  await page.waitForURL(/\/chat$/, { timeout: 30000 });
  const composer = page.locator('main textarea').first();
  await composer.waitFor({ state: 'attached', timeout: 30000 });
  const name = setup.getByLabel('Name');
  await name.click();
  await name.press('ControlOrMeta+a');
  await page.keyboard.type('  Or');
  await composer.evaluate((t) => t.focus());
  await page.keyboard.type('la ');
  await page.screenshot({ path: path.join(outDir, 'manager-setup.png') });
  assert.equal(await name.inputValue(), '  Orla ', 'what the person typed is what the dialog holds');
  assert.equal(await composer.inputValue(), '', 'none of it went into the composer behind the dialog');
  await setup.getByRole('button', { name: 'Start Manager' }).click();
  await setup.waitFor({ state: 'detached', timeout: 30000 });
  const orla = await managerOf(BETA);
  assert.equal(orla?.Name, 'Orla');
  assert.equal(orla?.PortraitSeed, 'Orla', 'the stored face is the one the dialog showed');

  // The old request is still out; Beta's conversation is not held by it.
  if (!(await m.isVisible())) await page.getByRole('button', { name: 'Open Fenwy Manager' }).click();
  await waitFor('the new conversation idle', async () => (await m.getByText('Working…').count()) === 0, 30000);
  await m.getByRole('textbox').fill('Quick hello from Beta');
  await m.getByRole('textbox').press('Enter');
  await m.getByText('Hello back from Beta.').waitFor({ timeout: 30000 });
  assert.equal(slowEnded, null, 'the slow request had come back first, so the case proves nothing');
  await page.screenshot({ path: path.join(outDir, 'manager-org-switch.png') });
  // When it does come back, its reply stays out of Beta's conversation.
  await waitFor('the slow request to end', () => slowEnded !== null, 120000);
  await m.getByText('Hello back from Beta.').waitFor();
  assert.equal(await m.getByText('Slow thoughts on the roadmap.').count(), 0);
  assert.equal(await m.getByText('Working…').count(), 0);
});
