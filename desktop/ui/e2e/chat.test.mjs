// The chat page in Chromium against the real murvo-server: "?agent=" opens a
// direct conversation, the agent answers through the router stand-in, and
// "Start over" asks before it deletes the conversation; a channel's round of
// two members is polled until it ends; "?task=" makes a task's missing channel
// on the chat-service stand-in, whose messages arrive live in the thread.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ALPHA, buildUI, callAPI, freePort, launch, outDir, PEOPLE, Server, serveUI, shellPolicy, signIn, sleep, standin, waitFor } from './support.mjs';

const KEY_TOKEN = `keys-${Math.random().toString(36).slice(2)}`;
const CHAT_TOKEN = `chat-${Math.random().toString(36).slice(2)}`;
const stops = [];
let server, ui, browser, A, R, V, G, token, vera;
const members = {};

const api = (method, p, body) => callAPI(server.port, token, method, p, body);

before(async () => {
  const auth = await standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');
  const router = await standin('MURVO_TEST_ROUTER_URL', 'model-router.mjs');
  const keys = await standin('MURVO_TEST_KEYSERVICE_URL', 'key-service.mjs');
  const chat = await standin('MURVO_TEST_VASK_URL', 'chat-service.mjs');
  const voice = await standin('MURVO_TEST_VOICE_URL', 'voice-service.mjs');
  stops.push(() => auth.stop(), () => router.stop(), () => keys.stop(), () => chat.stop(), () => voice.stop());
  V = await chat.session({ internal_token: CHAT_TOKEN });
  G = await voice.session({ api_key: 'voice-key' });
  A = await auth.session();
  await A.control('/people', PEOPLE);
  R = await router.session({ fallback: { content: 'Hello! I can look that up for you.' } });
  const K = await keys.session({ internal_token: KEY_TOKEN });
  server = new Server({
    port: await freePort(),
    jwksBase: A.base,
    env: {
      SMART_ROUTER_URL: R.base, QUENDEL_BASE_URL: K.base, QUENDEL_INTERNAL_TOKEN: KEY_TOKEN, VASK_BASE_URL: V.base, VASK_INTERNAL_TOKEN: CHAT_TOKEN,
      GEMINI_API_KEY: 'voice-key', GEMINI_BASE_URL: G.base,
    },
  });
  await server.start();
  stops.push(async () => {
    await server.stop();
    server.remove();
  });
  token = (await A.control('/mint', { org_id: ALPHA, sub: 'u-ada', email: 'ada@example.test' })).token;
  for (const a of [
    { name: 'Sage', role: 'manager', description: 'The central AI operator for the workspace.' },
    { name: 'Vera', role: 'researcher', description: 'Looks things up on the web.' },
    { name: 'Joan', role: 'writer', description: 'Writes things down.' },
    { name: 'Jon', role: 'analyst', description: 'Checks the numbers.' },
  ]) {
    const made = await api('POST', '/agents', { ...a, model: 'auto', computer_class: 'desktop' });
    assert.ok(made.status < 300, JSON.stringify(made.body));
    members[a.name] = made.body.agent;
    if (a.name === 'Vera') vera = made.body.agent;
  }
  fs.mkdirSync(outDir, { recursive: true });
  const origin = (u) => new URL(u).origin;
  ui = await serveUI(await buildUI(A.base, 'test', { FENWY_CHAT_URL: V.base, FENWY_VOICE_URL: G.base }), {
    csp: shellPolicy([`http://127.0.0.1:${server.port}`, origin(A.base), origin(V.base), origin(G.base)]),
  });
  stops.push(() => ui.close());
  // The fake microphone plays Chromium's own beep, loud enough to count as speech.
  browser = await launch(['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream']);
  stops.push(() => browser.close());
});

after(async () => {
  for (const s of stops.reverse()) await s();
});

// A signed-in page (1440 × 900 unless told) that records CSP violations and page errors.
async function openChat(t, name, query = '', viewport = { width: 1440, height: 900 }) {
  const context = await browser.newContext({ viewport });
  stops.push(() => context.close());
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => (errors.push(err.message), console.error('page error:', err.message, err.stack)));
  page.setDefaultTimeout(20000);
  t.after(async () => {
    if (!page.isClosed()) await page.screenshot({ path: path.join(outDir, `${name}-last.png`) }).catch(() => {});
  });
  await page.goto(`${ui.origin}/chat?port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(/\/chat/);
  if (query) await page.goto(`${ui.origin}/chat?${query}&port=${server.port}`);
  const settle = async () => {
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(errors, []);
  };
  return { page, settle };
}

test('an agent conversation from "?agent=": a reply, and "Start over" asks first', { timeout: 180000 }, async (t) => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => context.close());
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => (errors.push(err.message), console.error('page error:', err.message, err.stack)));
  page.setDefaultTimeout(20000);
  t.after(async () => {
    if (!page.isClosed()) await page.screenshot({ path: path.join(outDir, 'chat-last.png') }).catch(() => {});
  });
  await page.goto(`${ui.origin}/chat?port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(/\/chat/);
  await page.goto(`${ui.origin}/chat?agent=${encodeURIComponent(vera.ID)}&port=${server.port}`);
  const convo = page.getByRole('region', { name: 'Conversation with Vera' });
  await convo.waitFor();
  assert.ok(!new URL(page.url()).searchParams.has('agent'), 'the agent query stays in the address');
  await page.getByRole('button', { name: 'Talk to Vera, Researcher' }).waitFor();

  // Two files go with the message; while the slow reply is on its way the
  // view says what it sends and that Vera is thinking.
  await R.control('/script', { replies: [{ content: 'Hello! I can look that up for you.', delay_ms: 2500 }] });
  await convo.locator('input[type=file]').setInputFiles([
    { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('budget: 1000') },
    { name: 'shops.md', mimeType: 'text/markdown', buffer: Buffer.from('# Shops') },
  ]);
  await convo.getByRole('list', { name: 'Files to send' }).getByRole('listitem').nth(1).waitFor();
  await convo.getByRole('textbox').fill('Find me three laptops');
  await convo.getByRole('textbox').press('Enter');
  await convo.getByText('Sending 2 files…').waitFor();
  await convo.getByRole('status', { name: 'Vera is thinking' }).waitFor();
  const reply = convo.getByText('Hello! I can look that up for you.');
  await reply.or(convo.getByRole('alert')).first().waitFor({ timeout: 60000 }).catch(() => console.error(server.log.split('\n').slice(-30).join('\n')));
  if (!(await reply.count())) assert.fail(`the send failed: ${await convo.getByRole('alert').innerText()}`);
  await convo.getByText('Find me three laptops').waitFor();
  await page.screenshot({ path: path.join(outDir, 'chat-agent.png') });

  // Declined: nothing is deleted.
  const startOver = convo.getByRole('button', { name: 'Start the conversation with Vera over' });
  await startOver.click();
  const dialog = page.getByRole('alertdialog');
  await dialog.getByText('Start over with Vera?').waitFor();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.equal((await api('GET', `/agents/${vera.ID}/messages`)).body.messages.length, 2);
  // Confirmed: the conversation goes.
  await startOver.click();
  await dialog.getByRole('button', { name: 'Start over' }).click();
  await convo.getByText('Talk to Vera').waitFor();
  await convo.getByText('Looks things up on the web. Ask for advice, a review or a draft.', { exact: false }).waitFor();
  assert.equal((await api('GET', `/agents/${vera.ID}/messages`)).body.messages.length, 0);

  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(errors, []);
});

test("an agent reply's HTML block opens beside the chat, sandboxed; dictation writes into the composer and stops on send", { timeout: 180000 }, async (t) => {
  const html = '<p id="t">Price table</p><script>document.getElementById("t").textContent = "Script ran, " + (function () { try { return parent.document.title; } catch (e) { return "walled off"; } })();</script>';
  await R.control('/script', { replies: [{ content: `Here is a table:\n\n\`\`\`html\n${html}\n\`\`\`` }], fallback: { content: 'Comparing now.' } });
  const { page, settle } = await openChat(t, 'chat-canvas', `agent=${encodeURIComponent(vera.ID)}`);
  await page.context().grantPermissions(['microphone']);
  const convo = page.getByRole('region', { name: 'Conversation with Vera' });
  await convo.waitFor();
  const box = convo.getByRole('textbox');
  await box.fill('Show me a price table');
  await box.press('Enter');
  await convo.getByText('Here is a table:').waitFor({ timeout: 60000 });
  // Inline: the preview runs the block's script, which cannot reach the app.
  await convo.getByRole('button', { name: 'Preview' }).click();
  await convo.frameLocator('iframe[title="HTML preview"]').getByText('Script ran, walled off').waitFor();
  // Typing redraws the conversation; the open preview stays open.
  await box.fill('Thanks');
  await sleep(300);
  assert.equal(await convo.locator('iframe[title="HTML preview"]').count(), 1, 'the preview fell back to its source');
  await convo.getByRole('button', { name: 'Source' }).waitFor();
  // Beside: the canvas sheet with the same sandbox; going back closes it on the same page.
  await convo.getByRole('button', { name: 'Open beside' }).click();
  const sheet = page.getByRole('dialog', { name: 'Vera · preview' });
  await sheet.waitFor();
  const frame = sheet.locator('iframe');
  assert.equal(await frame.getAttribute('sandbox'), 'allow-scripts');
  await sheet.frameLocator('iframe').getByText('Script ran, walled off').waitFor();
  await page.screenshot({ path: path.join(outDir, 'chat-canvas.png') });
  await page.goBack();
  await sheet.waitFor({ state: 'detached' });
  assert.equal(new URL(page.url()).pathname, '/chat');
  await convo.waitFor();

  // Dictation: a transcription-only token, the pieces joined into the text.
  await G.control('/live', {
    scripts: [[
      { wait: 'setup', send: { setupComplete: {} } },
      { wait: 'audio:5' },
      { send: { serverContent: { inputTranscription: { text: 'Compare' } } } },
      { delay_ms: 300, send: { serverContent: { inputTranscription: { text: 'the prices' } } } },
    ]],
  });
  await box.fill('');
  await convo.getByRole('button', { name: 'Dictate' }).click();
  await convo.getByRole('button', { name: 'Stop dictating' }).waitFor();
  await waitFor('the dictated text', async () => (await box.inputValue()) === 'Compare the prices', 30000);
  await convo.getByTestId('dictation-glow').waitFor();
  // The voice button steps aside while dictating.
  assert.equal(await convo.getByRole('button', { name: 'Start voice conversation' }).count(), 0);
  const { tokens } = await G.get('/tokens');
  const setup = tokens.at(-1).body.bidiGenerateContentSetup;
  assert.ok(!setup.tools?.length, `a dictation token with tools: ${JSON.stringify(setup.tools)}`);
  await page.screenshot({ path: path.join(outDir, 'chat-dictation.png') });
  await box.press('Enter');
  await convo.getByRole('button', { name: 'Dictate' }).waitFor();
  await waitFor('the dictation socket closed', async () => (await G.get('/live')).connections.at(-1).closed !== null);
  await convo.getByText('Comparing now.').waitFor({ timeout: 60000 });
  await convo.getByRole('button', { name: 'Start voice conversation' }).waitFor();
  await settle();
});

test('a channel of two: made in the editor, polled every 2 s through the round, quiet after it', { timeout: 240000 }, async (t) => {
  // Each member takes a few seconds, so each is seen thinking.
  await R.control('/script', { fallback: { content: 'My part is done.', delay_ms: 5000 } });
  const { page, settle } = await openChat(t, 'chat-channel');
  const nav = page.getByRole('navigation', { name: 'Conversations' });
  await nav.getByText('Put several agents in one conversation').click();
  const editor = page.getByRole('dialog');
  await editor.getByText('New channel').first().waitFor();
  await editor.getByText('Pick who is in it.').waitFor();
  await editor.getByPlaceholder('Name the conversation').fill('Launch crew');
  await editor.getByRole('button', { name: /Joan/ }).click();
  await editor.getByRole('button', { name: /^Jon/ }).click();
  await editor.getByText('2 agents, answering in this order.').waitFor();
  assert.equal(await editor.getByTitle('Answers number 2').innerText(), '2');
  await editor.getByRole('button', { name: 'Create channel' }).click();
  await editor.waitFor({ state: 'detached' });
  const chan = page.getByRole('region', { name: 'Channel Launch crew' });
  await chan.getByText('Everyone answers in turn, each reading the others. Tag one with @name to ask just them.').waitFor();
  // A search that matches only the channel lists just it.
  const find = nav.getByRole('textbox', { name: 'Search conversations' });
  await find.fill('LAUN');
  await nav.getByRole('button', { name: 'Launch crew, a channel with Joan, Jon' }).waitFor();
  assert.equal(await nav.getByRole('group', { name: 'Agents' }).count(), 0);
  assert.equal(await nav.getByText('No matching conversations.').count(), 0);
  await find.fill('zzz');
  await nav.getByText('No matching conversations.').waitFor();
  await find.fill('');
  const { channels } = (await api('GET', '/channels')).body;
  const id = channels[0].ID ?? channels[0].id;
  assert.deepEqual(channels[0].member_ids, [members.Joan.ID, members.Jon.ID]);

  // Every list request of this channel, with its time.
  const loads = [];
  const seen = new Set();
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.includes('/channels/')) seen.add(`${r.method()} ${u.pathname}`);
    if (r.method() === 'GET' && u.pathname === `/api/v1/channels/${id}/messages`) loads.push(Date.now());
  });
  // Typing @Jo offers both; Enter takes the first.
  const box = chan.getByRole('textbox');
  await box.fill('Hi @Jo');
  const tags = page.getByRole('listbox', { name: 'Tag an agent' });
  const offered = await tags.getByRole('option').allInnerTexts();
  assert.deepEqual(offered.map((x) => x.trim().split(/\s+/)[0]), ['Joan', 'Jon']);
  await box.press('Enter');
  assert.equal(await box.inputValue(), 'Hi @Joan ');
  // Every showing of the channel's waiting line, with the answers shown by then.
  await page.evaluate(() => {
    window.__reading = [];
    const look = () => {
      const t = document.body.innerText;
      if (t.includes('Reading your message')) window.__reading.push((t.match(/My part is done\./g) ?? []).length);
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await box.fill('What should we launch first?');
  await box.press('Enter');
  const sentAt = Date.now();
  await chan.getByText('Joan is thinking').waitFor({ timeout: 30000 });
  await chan.getByText('Jon is thinking').waitFor({ timeout: 30000 });
  await page.screenshot({ path: path.join(outDir, 'chat-channel.png') });
  await waitFor('both answers', async () => (await chan.getByText('My part is done.').count()) === 2, 60000);
  const ended = Date.now();
  await sleep(7000);
  const during = loads.filter((x) => x >= sentAt && x <= ended + 4500);
  const gaps = during.slice(1).map((x, i) => x - during[i]);
  assert.ok(during.length >= 3, `few polls: ${during.length} of ${[...seen].join(', ')}`);
  // Through the round (each answer takes 5 s) the view never waits much past
  // its 2 s poll; the channel's events add loads of their own in between.
  assert.ok(Math.max(...gaps) < 3500, `poll gaps ${gaps.join(', ')}`);
  // After two loads in a row without a responder the polling stops.
  const late = loads.filter((x) => x > ended + 4500);
  assert.deepEqual(late, [], `polled after the round: ${late.map((x) => x - ended).join(', ')}`);
  await chan.getByText(/^Joan · /).waitFor();
  assert.equal(await chan.getByText(/is thinking|Reading your message/).count(), 0);
  // The round's end ends the wait: once both have answered, the channel
  // never says it is still reading.
  const reading = await page.evaluate(() => window.__reading);
  assert.ok(!reading.includes(2), `"Reading your message" showed after both answers (${reading.join(', ')})`);
  await page.screenshot({ path: path.join(outDir, 'chat-channel-answered.png') });
  await settle();
});

const planOf = (steps) => ({ content: JSON.stringify({ estimated_spend: 1000, ceiling: 600000, steps }) });
const step = (id, instruction) => ({ id, role: 'researcher', instruction, computer_class: 'desktop', token_budget: 250000, step_cap: 20, depends_on: [] });

test('"/chat?task=" makes a missing channel; the thread shows the channel live and posts to it', { timeout: 240000 }, async (t) => {
  await R.control('/script', { fallback: { content: 'Noted.' }, replies: [planOf([step('a', 'Find three laptops'), step('b', 'Compare them')])] });
  // The channel that creation makes fails once, so the task has none.
  await V.control('/fail', { op: 'channel', status: 503 });
  const made = await api('POST', '/tasks', { title: 'Laptop research', brief: 'Three laptops under $1000, compared.' });
  assert.ok(made.status < 300, JSON.stringify(made.body));
  const taskId = made.body.task?.ID ?? made.body.ID ?? made.body.task_id;
  const before = (await api('GET', `/tasks/${taskId}`)).body.task;
  assert.ok(!before.VaskChannelID, `the task already has a channel: ${before.VaskChannelID}`);

  const { page, settle } = await openChat(t, 'chat-thread', `task=${encodeURIComponent(taskId)}`);
  const thread = page.getByRole('region', { name: 'Task thread: Laptop research' });
  await thread.waitFor();
  const channelId = await waitFor('the channel made', async () => (await api('GET', `/tasks/${taskId}`)).body.task.VaskChannelID);
  assert.ok(!new URL(page.url()).searchParams.has('task'), 'the task query stays in the address');
  assert.ok((await V.get('/state')).channels.some((c) => c.id === channelId && c.name === 'Laptop research'));
  await thread.getByText('Nothing here yet. Agents post here when they finish a step or need a decision.').waitFor();
  const row = page.getByRole('navigation', { name: 'Conversations' }).getByRole('group', { name: 'Tasks' }).getByRole('button', { name: /^Laptop research · / });
  await row.waitFor();

  // An agent posts, live: with seven files, five chips and the rest counted.
  const userToken = token;
  await fetch(`${V.base}/api/v1/tumo/agent-principals/${vera.ID}`, { method: 'PUT', headers: { Authorization: `Bearer ${userToken}`, 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'Vera' }) });
  const files = ['a.txt', 'b.csv', 'shot.png', 'c.json', 'd.pdf', 'e.md', 'f.txt', 'g.txt'].map((name, i) => ({
    type: name === 'shot.png' ? 'screenshot' : 'file', name, size: 100 * (i + 1), url: `murvo://artifact/art-${i}`,
    mimeType: name.endsWith('.png') ? 'image/png' : name.endsWith('.md') ? 'text/markdown' : 'text/plain',
  }));
  await V.control('/post', { channelId, agentId: vera.ID, content: '**Research started**\nLooking at three shops.' });
  const first = thread.getByText('Research started');
  await first.waitFor();
  assert.equal(await first.evaluate((el) => el.tagName), 'STRONG');
  await V.control('/post', { channelId, agentId: vera.ID, content: 'Here is what I found.', attachments: files });
  const chips = thread.getByTestId('attachment-chips');
  await chips.waitFor();
  assert.equal(await chips.getByRole('button').count(), 5);
  assert.equal(await chips.getByRole('button').first().getAttribute('title'), 'Open e.md');
  // The rest lead to the task's drive, when it has one.
  const drive = before.DriveID;
  if (drive) assert.equal(await chips.getByRole('link', { name: '2 more on the drive' }).getAttribute('href'), `/drives/${drive}`);
  else await chips.getByText('+2 more').waitFor();
  assert.equal(await thread.getByText('shot.png').count(), 0);

  // Changed and deleted on the service, changed and gone here.
  const state = await V.get('/state');
  const firstId = state.messages.find((m) => m.content?.startsWith('**Research started**')).id;
  await V.control('/update', { id: firstId, content: '**Research started**\nLooking at four shops.' });
  await thread.getByText('Looking at four shops.').waitFor();
  await V.control('/post', { channelId, agentId: vera.ID, content: 'A line to take back.' });
  await thread.getByText('A line to take back.').waitFor();
  const gone = (await V.get('/state')).messages.at(-1).id;
  await V.control('/delete', { id: gone });
  await thread.getByText('A line to take back.').waitFor({ state: 'detached' });

  // The person's message goes to the channel as the person.
  const box = thread.getByRole('textbox');
  await box.fill('Please include one refurbished model.');
  await box.press('Enter');
  // The pending bubble gives way to the posted message: one copy stays.
  await waitFor('one posted copy', async () => (await thread.getByText('Please include one refurbished model.').count()) === 1 && (await thread.getByRole('img', { name: 'Sending' }).count()) === 0);
  const mine = await waitFor('the post on the service', async () => (await V.get('/state')).messages.find((m) => m.via === 'person'));
  assert.equal(mine.content, 'Please include one refurbished model.');
  assert.equal(mine.channelId, channelId);
  // Sent with the signed-in person's own token.
  assert.equal(JSON.parse(Buffer.from(mine.bearer.split('.')[1], 'base64url').toString()).sub, 'u-ada');
  await thread.getByRole('img', { name: 'Received' }).first().waitFor();
  await page.screenshot({ path: path.join(outDir, 'chat-thread.png') });

  // A run as the run engine writes it, its first step started a second in; an
  // agent's step post four seconds after the run reads as that step.
  const view = (await api('GET', `/tasks/${taskId}`)).body;
  // Ten seconds ahead, so the earlier "started" post is too old to belong to it.
  const t0 = Date.now() + 10000;
  const stamp = (ms) => `${new Date(t0 + ms).toISOString().replace('T', ' ').replace('Z', '')}000+00:00`;
  await server.rows(
    'INSERT INTO runs (id, task_id, plan_id, status, ceiling, spent, created_at, updated_at) VALUES (?, ?, ?, ?, 0, 0, ?, ?)',
    ['r-thread', taskId, view.plan.ID, 'running', stamp(0), stamp(0)],
  );
  await server.rows(
    "INSERT INTO step_runs (id, run_id, step_id, computer_id, status, tokens_in, tokens_out, error, started_at, created_at, updated_at) VALUES (?, ?, ?, '', 'running', 0, 0, '', ?, ?, ?)",
    ['sr-thread', 'r-thread', view.steps[0].ID, stamp(1000), stamp(1000), stamp(1000)],
  );
  await V.control('/post', { channelId, agentId: vera.ID, content: '**Research started**', createdAt: new Date(t0 + 4000).toISOString() });
  const started = thread.getByText('Started step 1 of 2');
  await started.waitFor();
  await thread.getByRole('article', { name: 'Task started: Laptop research' }).waitFor();
  await thread.getByRole('article', { name: 'Progress: Working on step 1 of 2' }).waitFor();
  assert.ok((await thread.getByText('Find three laptops').count()) >= 1);
  await started.scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(outDir, 'chat-thread-run.png') });

  // The run finishes as the engine records it: both steps done, a summary
  // written; the next post brings the run's result card under it.
  await server.rows("UPDATE step_runs SET status = 'completed', ended_at = ?, updated_at = ? WHERE id = ?", [stamp(6000), stamp(6000), 'sr-thread']);
  await server.rows(
    "INSERT INTO step_runs (id, run_id, step_id, computer_id, status, tokens_in, tokens_out, error, started_at, ended_at, created_at, updated_at) VALUES (?, ?, ?, '', 'completed', 0, 0, '', ?, ?, ?, ?)",
    ['sr-thread-2', 'r-thread', view.steps[1].ID, stamp(7000), stamp(9000), stamp(7000), stamp(9000)],
  );
  await server.rows("UPDATE runs SET status = 'completed', spent = 48200, updated_at = ? WHERE id = ?", [stamp(9500), 'r-thread']);
  await server.rows(
    "INSERT INTO task_summaries (id, task_id, run_id, body, outcome, written, authored_at, created_at, updated_at) VALUES (?, ?, ?, ?, 'done', 'model', ?, ?, ?)",
    ['ts-thread', taskId, 'r-thread', 'Three laptops compared; the **refurbished** one wins on price.', stamp(10000), stamp(10000), stamp(10000)],
  );
  await V.control('/post', { channelId, agentId: vera.ID, content: 'All done here.', createdAt: new Date(t0 + 9800).toISOString() });
  const result = thread.getByRole('article', { name: 'Result: Laptop research' });
  await result.waitFor();
  await result.getByText('Completed').waitFor();
  await result.getByText('the refurbished one wins on price', { exact: false }).waitFor();
  assert.equal(await result.locator('strong').innerText(), 'refurbished');
  await result.getByText('Tokens used').waitFor();
  await result.getByText('48k tokens', { exact: false }).or(result.getByText('48.2k tokens', { exact: false })).first().waitFor();
  await thread.getByRole('article', { name: 'Progress: All 2 steps finished' }).waitFor();
  // The result comes after the run's progress in the timeline.
  const order = await thread.getByRole('article').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
  assert.ok(order.indexOf('Result: Laptop research') > order.indexOf('Progress: All 2 steps finished'), order.join(' | '));
  await result.scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(outDir, 'chat-thread-result.png') });
  await settle();
});

test("an agent post in another task's channel marks that task \"New messages\" until it is opened", { timeout: 180000 }, async (t) => {
  await R.control('/script', { fallback: { content: 'Noted.' }, replies: [planOf([step('a', 'Find flights')])] });
  const made = await api('POST', '/tasks', { title: 'Flight search', brief: 'A cheap flight to Lisbon.' });
  assert.ok(made.status < 300, JSON.stringify(made.body));
  const taskId = made.body.task?.ID ?? made.body.ID ?? made.body.task_id;
  let channelId = (await api('GET', `/tasks/${taskId}`)).body.task.VaskChannelID;
  if (!channelId) {
    await api('POST', `/tasks/${taskId}/channel`);
    channelId = await waitFor('the channel', async () => (await api('GET', `/tasks/${taskId}`)).body.task.VaskChannelID);
  }
  // A finished task: nothing waits on it, so only new posts can mark it.
  await waitFor('the plan', async () => (await api('GET', `/tasks/${taskId}`)).body.plan?.ID);
  await server.rows("UPDATE plans SET status = 'approved' WHERE task_id = ?", [taskId]);
  await server.rows("UPDATE tasks SET status = 'done' WHERE id = ?", [taskId]);
  const { page, settle } = await openChat(t, 'chat-unread');
  const tasks = page.getByRole('navigation', { name: 'Conversations' }).getByRole('group', { name: 'Tasks' });
  const row = tasks.getByRole('button', { name: /^Flight search · / });
  await tasks.getByRole('button', { name: 'Flight search · Complete' }).waitFor();
  await waitFor('the live connection', async () => (await V.get('/sockets')).open > 0);

  await fetch(`${V.base}/api/v1/tumo/agent-principals/${vera.ID}`, { method: 'PUT', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'Vera' }) });
  // The person's own post is no reason to mark it.
  await fetch(`${V.base}/api/v1/tumo/channels/${channelId}/messages`, { method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' }, body: JSON.stringify({ content: 'Any news?', type: 'text' }) });
  await V.control('/post', { channelId, agentId: vera.ID, content: 'Found two flights under $200.' });
  await tasks.getByRole('button', { name: 'Flight search · New messages' }).waitFor();
  await page.screenshot({ path: path.join(outDir, 'chat-unread.png') });

  // Opening the task clears it; a post in the open task's own channel does not mark it again.
  await row.click();
  await page.getByRole('region', { name: 'Task thread: Flight search' }).getByText('Found two flights under $200.').waitFor();
  await waitFor('the marker gone', async () => !/New messages/.test((await row.getAttribute('aria-label')) ?? ''));
  await V.control('/post', { channelId, agentId: vera.ID, content: 'One leaves at six.' });
  await page.getByRole('region', { name: 'Task thread: Flight search' }).getByText('One leaves at six.').waitFor();
  assert.doesNotMatch((await row.getAttribute('aria-label')) ?? '', /New messages/);
  await settle();
});

test('at a phone width of 390 px the conversation list is a drawer over the conversation, never beside it', { timeout: 120000 }, async (t) => {
  const { page, settle } = await openChat(t, 'chat-phone', `agent=${encodeURIComponent(vera.ID)}`, { width: 390, height: 844 });
  const convo = page.getByRole('region', { name: 'Conversation with Vera' });
  await convo.waitFor();
  const list = page.getByRole('navigation', { name: 'Conversations' });
  const open = page.getByRole('button', { name: 'Open conversations' });
  await open.waitFor();
  assert.equal(await list.count(), 0, 'the conversation list sits beside the conversation');
  // The conversation takes the width; the page never scrolls sideways; the
  // composer ends above the tab bar.
  const box = await convo.boundingBox();
  assert.ok(box.x <= 1 && box.width >= 388, `the conversation is ${box.width} px wide at x ${box.x}`);
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 390);
  const tabs = await page.getByRole('navigation', { name: 'Primary' }).boundingBox();
  const composer = await convo.getByRole('textbox').boundingBox();
  assert.ok(composer.y + composer.height <= tabs.y, 'the tab bar covers the composer');
  await page.screenshot({ path: path.join(outDir, 'chat-phone.png') });

  // The drawer: over a dimmed backdrop; the backdrop, the collapse button and
  // choosing a row each close it.
  await open.click();
  await list.getByRole('textbox', { name: 'Search conversations' }).waitFor();
  await page.screenshot({ path: path.join(outDir, 'chat-phone-drawer.png') });
  await page.getByRole('button', { name: 'Close conversations' }).click();
  await list.waitFor({ state: 'detached' });
  await open.click();
  await list.getByRole('button', { name: 'Collapse session sidebar' }).click();
  await list.waitFor({ state: 'detached' });
  await open.click();
  await list.getByRole('button', { name: 'Sage', exact: true }).click();
  await list.waitFor({ state: 'detached' });
  await convo.waitFor({ state: 'detached' });
  await page.getByLabel('Fenwy Manager', { exact: true }).waitFor();
  await open.click();
  await list.getByRole('button', { name: 'Talk to Jon, Analyst' }).click();
  await list.waitFor({ state: 'detached' });
  await page.getByRole('region', { name: 'Conversation with Jon' }).waitFor();
  await settle();
});

// Every element the person could scroll sideways (the document, or any
// scroll container whose content is wider than itself), named for the
// failure. A code block or a table inside a message scrolls by itself, by
// design, as long as it does not widen the conversation around it.
const sideways = (page) =>
  page.evaluate(() => {
    const wide = [];
    const d = document.documentElement;
    if (d.scrollWidth > innerWidth) wide.push(`the page ${d.scrollWidth} > ${innerWidth}`);
    for (const el of document.querySelectorAll('*')) {
      if (el.closest('.murvo-md')) continue;
      const x = getComputedStyle(el).overflowX;
      if ((x === 'auto' || x === 'scroll') && el.scrollWidth > el.clientWidth + 1) {
        wide.push(`${el.tagName.toLowerCase()}[${el.getAttribute('aria-label') ?? el.className}] ${el.scrollWidth} > ${el.clientWidth}`);
      }
    }
    return wide;
  });

test("at the window's smallest size, 1024 × 700, the messages keep 480 px and no page scrolls sideways", { timeout: 180000 }, async (t) => {
  await R.control('/script', { fallback: { content: 'Noted.' }, replies: [planOf([step('a', 'Compare the suppliers')])] });
  const made = await api('POST', '/tasks', { title: 'Quarterly supplier review for the northern warehouses', brief: 'Compare the three suppliers on price and delivery.' });
  assert.ok(made.status < 300, JSON.stringify(made.body));
  const { page, settle } = await openChat(t, 'chat-minimum', '', { width: 1024, height: 700 });
  const shot = (name) => page.screenshot({ path: path.join(outDir, `${name}.png`) });
  const width = async (l) => (await l.boundingBox()).width;
  const manager = page.getByRole('region', { name: 'Fenwy Manager' });
  const details = page.getByRole('complementary', { name: 'Conversation details' });
  const show = page.getByRole('button', { name: 'Show conversation details' });

  // The sidebar and the conversation list stay; the details give way to the
  // messages, and their button opens them over the messages.
  await manager.getByRole('textbox').waitFor();
  assert.ok((await width(manager)) >= 480, `the manager's messages are ${await width(manager)} px wide`);
  assert.equal(await details.count(), 0, 'the details squeeze the messages');
  await page.getByRole('navigation', { name: 'Conversations' }).getByRole('button', { name: 'Talk to Vera, Researcher' }).click();
  const vera = page.getByRole('region', { name: 'Conversation with Vera' });
  await vera.getByRole('textbox').waitFor();
  assert.ok((await width(vera)) >= 480, `Vera's messages are ${await width(vera)} px wide`);
  await show.click();
  await details.getByText('Looks things up on the web.').waitFor();
  const over = await details.boundingBox();
  const col = await vera.boundingBox();
  assert.ok(over.x < col.x + col.width && col.width >= 480, `the details (x ${over.x}) lie beside a column of ${col.width} px`);
  assert.deepEqual(await sideways(page), []);
  await shot('chat-minimum-details');
  await details.getByRole('button', { name: 'Close conversation details' }).click();
  await details.waitFor({ state: 'detached' });

  // With the sidebar and the list folded there is room: the details dock
  // beside the messages again, as the person left them.
  await page.getByRole('button', { name: 'Collapse sidebar' }).click();
  await page.getByRole('button', { name: 'Collapse session sidebar' }).click();
  await details.waitFor();
  const docked = [await details.boundingBox(), await vera.boundingBox()];
  assert.ok(docked[0].x >= docked[1].x + docked[1].width - 1 && docked[1].width >= 480, `docked: details at x ${docked[0].x}, messages ${docked[1].width} px`);
  await page.getByRole('button', { name: 'Expand session sidebar' }).click();
  await page.getByRole('button', { name: 'Expand sidebar' }).click();
  await details.waitFor({ state: 'detached' });
  await shot('chat-minimum');

  // The dashboard, its task drawer and Settings fit the window; so do the
  // dashboard and the board beside the open manager panel, where a card's
  // title still has room for its words.
  const nav = page.getByRole('navigation', { name: 'Main' });
  await nav.getByRole('link', { name: 'Mission Control' }).click();
  const row = page.getByRole('button', { name: /Quarterly supplier review/ }).first();
  await row.waitFor();
  assert.deepEqual(await sideways(page), []);
  await shot('dashboard-minimum');
  await row.click();
  const drawer = page.getByRole('dialog', { name: /Quarterly supplier review/ });
  await drawer.getByText('Compare the three suppliers on price and delivery.').waitFor();
  await waitFor('the drawer to end its slide inside the window', async () => {
    const box = await drawer.boundingBox();
    if (box.x + box.width > 1024.5) throw new Error(`its right edge is at ${box.x + box.width}`);
    return true;
  });
  assert.deepEqual(await sideways(page), []);
  await shot('drawer-minimum');
  await drawer.getByRole('button', { name: 'Close', exact: true }).click();
  await drawer.waitFor({ state: 'hidden' });
  await nav.getByRole('link', { name: 'Settings' }).click();
  await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
  assert.deepEqual(await sideways(page), []);
  await shot('settings-minimum');
  await nav.getByRole('link', { name: 'Tasks' }).click();
  const title = page.locator('[data-task-id]').getByText('Quarterly supplier review', { exact: false });
  await title.waitFor();
  assert.ok((await width(title)) >= 80, `the card's title is ${await width(title)} px wide`);
  await page.getByRole('button', { name: 'Open Fenwy Manager' }).click();
  await waitFor('the board to reflow beside the open manager panel', async () => {
    const [w, panel] = [await width(title), await manager.boundingBox()];
    if (w < 160 || panel.x > 1024 - 448 + 0.5) throw new Error(`the card's title is ${w} px wide, the panel at x ${panel.x}`);
    return true;
  });
  assert.deepEqual(await sideways(page), []);
  await shot('board-minimum-manager');
  await nav.getByRole('link', { name: 'Mission Control' }).click();
  await row.waitFor();
  assert.deepEqual(await sideways(page), []);

  // At the first size of the window the details dock beside the messages.
  await page.setViewportSize({ width: 1440, height: 900 });
  await nav.getByRole('link', { name: 'Chat' }).click();
  await manager.getByRole('textbox').waitFor();
  await details.waitFor();
  const wide = [await details.boundingBox(), await manager.boundingBox()];
  assert.ok(wide[0].x >= wide[1].x + wide[1].width - 1, `at 1440 px the details (x ${wide[0].x}) cover the messages`);
  assert.deepEqual(await sideways(page), []);
  await shot('chat-1440');
  await settle();
});

test('a file the server refuses leaves the tray with its sentence; the message is kept, across a reload', { timeout: 180000 }, async (t) => {
  const { page, settle } = await openChat(t, 'chat-refused');
  await page.goto(`${ui.origin}/dashboard?port=${server.port}`);
  const open = async () => {
    const panel = page.getByRole('region', { name: 'Fenwy Manager' });
    if (!(await panel.count())) await page.getByRole('button', { name: 'Open Fenwy Manager' }).click();
    await panel.getByRole('textbox').waitFor();
    return panel;
  };
  let panel = await open();
  // A text file in name only: the server refuses it.
  await panel.locator('input[type=file]').setInputFiles([{ name: 'blob.txt', mimeType: 'text/plain', buffer: Buffer.from([0, 1, 2, 3, 0, 255, 254, 0, 7, 0, 0, 9]) }]);
  const tray = panel.getByRole('list', { name: 'Files to send' });
  await tray.getByRole('listitem').waitFor();
  await panel.getByRole('textbox').fill('Summarise this file');
  await panel.getByRole('textbox').press('Enter');
  const sentence = panel.getByRole('alert').filter({ hasText: /^blob\.txt: /i });
  await sentence.waitFor();
  await tray.waitFor({ state: 'detached' });
  assert.equal(await panel.getByRole('textbox').inputValue(), 'Summarise this file');
  // The refusal is not a reply of the Manager, and the message is not in the feed.
  const feed = panel.getByTestId('manager-feed');
  assert.equal(await feed.getByText((await sentence.innerText()).trim()).count(), 0, 'the refusal is not a bubble');
  assert.equal(await feed.getByText('Summarise this file', { exact: true }).count(), 0, 'the message is not in the feed');
  // The kept message survives a reload of the window.
  await page.reload();
  panel = await open();
  await waitFor('the kept message', async () => (await panel.getByRole('textbox').inputValue()) === 'Summarise this file');
  await settle();
});
