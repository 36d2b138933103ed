// The chat page in Chromium against the real murvo-server: "?agent=" opens a
// direct conversation, the agent answers through the router stand-in, and
// "Start over" asks before it deletes the conversation.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ALPHA, buildUI, callAPI, freePort, launch, outDir, PEOPLE, Server, serveUI, shellPolicy, signIn, standin } from './support.mjs';

const KEY_TOKEN = `keys-${Math.random().toString(36).slice(2)}`;
const stops = [];
let server, ui, browser, A, token, vera;

const api = (method, p, body) => callAPI(server.port, token, method, p, body);

before(async () => {
  const auth = await standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');
  const router = await standin('MURVO_TEST_ROUTER_URL', 'model-router.mjs');
  const keys = await standin('MURVO_TEST_KEYSERVICE_URL', 'key-service.mjs');
  stops.push(() => auth.stop(), () => router.stop(), () => keys.stop());
  A = await auth.session();
  await A.control('/people', PEOPLE);
  const R = await router.session({ fallback: { content: 'Hello! I can look that up for you.' } });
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
  for (const a of [
    { name: 'Sage', role: 'manager', description: 'The central AI operator for the workspace.' },
    { name: 'Vera', role: 'researcher', description: 'Looks things up on the web.' },
  ]) {
    const made = await api('POST', '/agents', { ...a, model: 'auto', computer_class: 'desktop' });
    assert.ok(made.status < 300, JSON.stringify(made.body));
    if (a.name === 'Vera') vera = made.body.agent;
  }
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

  await convo.getByRole('textbox').fill('Find me three laptops');
  await convo.getByRole('textbox').press('Enter');
  const reply = convo.getByText('Hello! I can look that up for you.');
  await reply.or(convo.getByRole('alert')).first().waitFor({ timeout: 60000 }).catch(() => console.error(server.log.split('\n').slice(-30).join('\n')));
  if (!(await reply.count())) assert.fail(`the send failed: ${await convo.getByRole('alert').innerText()}`);
  await convo.getByText('Find me three laptops').waitFor();
  await page.screenshot({ path: path.join(outDir, 'chat-agent.png') });

  // Declined: nothing is deleted.
  await convo.getByRole('button', { name: 'Start over' }).click();
  const dialog = page.getByRole('alertdialog');
  await dialog.getByText('Start over with Vera?').waitFor();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.equal((await api('GET', `/agents/${vera.ID}/messages`)).body.messages.length, 2);
  // Confirmed: the conversation goes.
  await convo.getByRole('button', { name: 'Start over' }).click();
  await dialog.getByRole('button', { name: 'Start over' }).click();
  await convo.getByText('Say hello to Vera.').waitFor();
  assert.equal((await api('GET', `/agents/${vera.ID}/messages`)).body.messages.length, 0);

  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(errors, []);
});
