// Notifications and the balance in Chromium against the real murvo-server
// and the notification and key service stand-ins: the first load raises
// nothing, two new items (one a permission ask) give one "ask" chime and two
// toasts, the balance pill follows the wallet, and the push worker shows a
// plain-text push as "Murvo" and opens only the interface's own paths.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ALPHA, PEOPLE, Server, buildUI, freePort, launch, outDir, serveUI, shellPolicy, signIn, sleep, standin, waitFor } from './support.mjs';

const stops = [];
let server, ui, browser, A, N, K, token;

before(async () => {
  const auth = await standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');
  const notes = await standin('MURVO_TEST_NOTIFICATIONS_URL', 'notifications.mjs');
  const keys = await standin('MURVO_TEST_KEYSERVICE_URL', 'key-service.mjs');
  stops.push(() => auth.stop(), () => notes.stop(), () => keys.stop());
  A = await auth.session();
  await A.control('/people', PEOPLE);
  N = await notes.session();
  K = await keys.session();
  server = new Server({ port: await freePort(), jwksBase: A.base });
  await server.start();
  stops.push(async () => {
    await server.stop();
    server.remove();
  });
  token = (await A.control('/mint', { org_id: ALPHA, sub: 'u-ada', email: 'ada@example.test' })).token;
  const made = await fetch(`http://127.0.0.1:${server.port}/api/v1/agents`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: 'Sage', role: 'manager', description: 'The central AI operator for the workspace.', model: 'auto', computer_class: 'desktop' }),
  });
  assert.ok(made.ok, await made.text());
  await N.control('/notifications', { items: [{ title: 'Earlier', body: 'Seen before this visit', type: 'ask' }] });
  fs.mkdirSync(outDir, { recursive: true });
  const origin = (u) => new URL(u).origin;
  const dist = await buildUI(A.base, 'test', { FENWY_NOTIFICATIONS_URL: N.base, FENWY_KEY_SERVICE_URL: K.base });
  ui = await serveUI(dist, { csp: shellPolicy([`http://127.0.0.1:${server.port}`, origin(A.base), origin(N.base), origin(K.base)]) });
  stops.push(() => ui.close());
  browser = await launch();
  stops.push(() => browser.close());
});

after(async () => {
  for (const s of stops.reverse()) await s();
});

test('new notifications chime once and toast; the balance follows the wallet; pushes stay inside the interface', { timeout: 180000 }, async () => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => context.close());
  await context.addInitScript(() => {
    window.__violations = [];
    window.__notes = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
    const start = OscillatorNode.prototype.start;
    OscillatorNode.prototype.start = function (...a) {
      window.__notes.push(this.frequency.value);
      return start.apply(this, a);
    };
  });
  await context.clock.install();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  await page.goto(`${ui.origin}/tasks?port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(/\/tasks/);
  await page.bringToFront();

  // The first load: the earlier item is listed, unread, with no toast or chime.
  await page.getByRole('link', { name: 'Wallet balance $1.99' }).waitFor();
  await page.getByTestId('unread-dot').waitFor();
  await page.getByRole('button', { name: 'Open notifications' }).click();
  await page.getByRole('dialog', { name: 'Notifications' }).getByText('Seen before this visit').waitFor();
  await page.getByRole('button', { name: 'Close notifications' }).click();
  assert.equal(await page.getByTestId('toast').count(), 0);
  assert.deepEqual(await page.evaluate(() => window.__notes), []);

  // Two new ones, one a permission ask: one "ask" chime, two toasts.
  await N.control('/notifications', {
    items: [
      { title: 'A question for you', body: 'Which shop first?', type: 'ask', actionUrl: '/tasks' },
      { title: 'Permission needed', body: 'Vera wants to open a pull request', type: 'ask', data: { kind: 'policy', askId: 'ask-1' }, actionUrl: 'https://evil.example/phish' },
    ],
  });
  await K.control('/wallet', { available: '-2500000000' });
  await page.clock.fastForward(61000);
  await waitFor('two toasts', async () => (await page.getByTestId('toast').count()) === 2);
  assert.deepEqual(await page.evaluate(() => window.__notes), [660, 880, 1175]);
  await page.getByRole('link', { name: 'Wallet balance -$2.50' }).waitFor();
  await page.screenshot({ path: path.join(outDir, 'notifications.png') });
  // The permission toast stays; the other goes after 8 s.
  await page.clock.fastForward(9000);
  await waitFor('the question toast to go', async () => (await page.getByTestId('toast').count()) === 1);
  assert.equal(await page.getByTestId('toast').getAttribute('data-tone'), 'permission');
  // A foreign action address is no link: choosing the toast stays in the interface.
  await page.getByTestId('toast').getByText('Permission needed').click();
  assert.equal(new URL(page.url()).origin, ui.origin);
  await waitFor('the read mark to reach the service', async () => (await N.requests()).some((r) => r.method === 'PUT' && /\/read$/.test(r.path)));

  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(errors, []);
});

test('the push worker: plain text reads "Murvo", a foreign address opens "/"', { timeout: 240000 }, async () => {
  const context = await browser.newContext();
  stops.push(() => context.close());
  await context.grantPermissions(['notifications'], { origin: ui.origin });
  const page = await context.newPage();
  await page.goto(`${ui.origin}/favicon.svg`);
  await page.evaluate(async () => {
    await navigator.serviceWorker.register('/push-sw.js');
    await navigator.serviceWorker.ready;
  });
  // The worker shows nothing while a window of the interface has focus (and
  // headless windows always have it): the pushes arrive with none open.
  const other = await context.newPage();
  const cdp = await context.newCDPSession(other);
  const regs = [];
  cdp.on('ServiceWorker.workerRegistrationUpdated', (e) => regs.push(...e.registrations));
  // The browser's own record of push events says when each handler has
  // ended (its waitUntil settled) and how: the notifications are read after
  // that, and a push that never ends is named as such.
  const pushes = [];
  cdp.on('BackgroundService.backgroundServiceEventReceived', ({ backgroundServiceEvent: e }) => {
    if (e.service === 'pushMessaging') pushes.push(`${e.eventName}${e.eventMetadata.map((m) => ` ${m.key}=${m.value}`).join('')}`);
  });
  await cdp.send('ServiceWorker.enable');
  await cdp.send('BackgroundService.startObserving', { service: 'pushMessaging' });
  await cdp.send('BackgroundService.setRecording', { shouldRecord: true, service: 'pushMessaging' });
  const reg = await waitFor('the worker registration', () => regs.find((r) => r.scopeURL.startsWith(ui.origin) && !r.isDeleted));
  await page.close();
  // The closed window can still be listed to the worker for a moment, and a
  // push handled meanwhile rightly shows nothing: deliver once it is gone.
  const worker = await waitFor('the push worker', () => context.serviceWorkers().find((w) => w.url() === `${ui.origin}/push-sw.js`));
  await waitFor('no window of the interface left', async () =>
    (await worker.evaluate(async () => (await self.clients.matchAll({ type: 'window', includeUncontrolled: true })).length)) === 0);
  const deliver = (data) => cdp.send('ServiceWorker.deliverPushMessage', { origin: ui.origin, registrationId: reg.registrationId, data });
  await deliver('The run finished');
  await deliver(JSON.stringify({ title: 'Permission needed', body: 'Vera asks', actionUrl: 'https://evil.example/x', data: { askId: 'a1' } }));
  await deliver(JSON.stringify({ title: 'Permission needed again', body: 'Vera asks again', actionUrl: '//evil.example/y', icon: 'https://evil.example/i.png', data: { askId: 'a1' } }));
  const ended = () => pushes.filter((p) => p.startsWith('Push event completed'));
  await waitFor('the three pushes handled', () => ended().length === 3, 120000).catch((err) => {
    throw new Error(`${err.message}; the browser recorded: ${JSON.stringify(pushes)}`);
  });
  assert.deepEqual(ended(), Array(3).fill('Push event completed Status=Success'));
  // Every handler has ended, so a window of the interface opened now cannot
  // change what they showed; it reads the notifications through the
  // registration, which holds whether or not the worker is still running.
  const reader = await context.newPage();
  await reader.goto(`${ui.origin}/favicon.svg`);
  const list = await reader.evaluate(async () =>
    (await (await navigator.serviceWorker.ready).getNotifications()).map((n) => ({ title: n.title, body: n.body, data: n.data, tag: n.tag, icon: n.icon })));
  assert.equal(list.length, 2, `two notifications, the later ask in place of the earlier: ${JSON.stringify(list)}`);
  const plain = list.find((n) => n.body === 'The run finished');
  assert.equal(plain?.title, 'Murvo');
  assert.equal(plain?.data.actionUrl, '/');
  const ask = list.find((n) => n.tag === 'ask-a1');
  assert.equal(ask?.title, 'Permission needed again', 'a later push for the same ask replaces the earlier one');
  assert.equal(ask?.data.actionUrl, '/');
  assert.equal(new URL(ask?.icon).pathname, '/favicon.svg');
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

test('a permission answered elsewhere leaves its toast and reads as answered', { timeout: 240000 }, async () => {
  const id = `p${Date.now()}`;
  await insert('tasks', { id: `task-${id}`, org_id: ALPHA, title: 'Open the pull request', status: 'in_progress' });
  await insert('runs', { id: `run-${id}`, task_id: `task-${id}`, status: 'running' });
  await insert('step_runs', { id: `sr-${id}`, run_id: `run-${id}`, step_id: 'step1', status: 'running' });
  await insert('asks', { id: `ask-${id}`, step_run_id: `sr-${id}`, kind: 'policy', status: 'open', question: 'May Vera open a pull request?' });
  const open = (await (await fetch(`http://127.0.0.1:${server.port}/api/v1/asks`, { headers: { Authorization: `Bearer ${token}` } })).json()).asks;
  assert.ok(open.some((a) => a.ID === `ask-${id}`), JSON.stringify(open));

  const gets = async () => (await N.requests()).filter((r) => r.method === 'GET' && /\/api\/v1\/notifications(\?|$)/.test(r.path)).length;
  const earlier = await gets();
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => context.close());
  await context.clock.install();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  await page.goto(`${ui.origin}/tasks?port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(/\/tasks/);
  await page.bringToFront();
  await page.getByRole('button', { name: 'Open notifications' }).waitFor();
  // Let the first load finish before the new item arrives.
  await waitFor('the first notification load', async () => (await gets()) > earlier);

  await N.control('/notifications', { items: [{ title: 'Permission needed', body: 'Vera wants to merge the release branch', type: 'ask', data: { kind: 'policy', askId: `ask-${id}` } }] });
  // The next poll's timer is set once the load before it has come back, a
  // moment after the stand-in saw that load: the clock moves on a minute at
  // a time until the poll has shown what it finds. After each jump the page
  // is given the poll's answer and a few seconds of real time to draw it
  // before the next: a jump just after a toast appeared would also run out
  // its 8 s, and a loaded machine draws late.
  const polled = (what, done) =>
    waitFor(what, async () => {
      if (await done()) return true;
      const before = await gets();
      await page.clock.fastForward(61000);
      await waitFor(`the poll for ${what}`, async () => (await gets()) > before, 20000).catch(() => {});
      for (const until = Date.now() + 5000; Date.now() < until; await sleep(100)) {
        if (await done()) return true;
      }
      return false;
    }, 90000);
  const toast = page.getByTestId('toast').filter({ hasText: 'Vera wants to merge the release branch' });
  await polled('the toast', () => toast.isVisible());

  // Answered in another window: the next load finds the ask no longer open.
  await server.rows("UPDATE asks SET status = 'answered' WHERE id = ?", [`ask-${id}`]);
  await polled('the toast gone', async () => (await toast.count()) === 0);
  await page.getByRole('button', { name: 'Open notifications' }).click();
  const panel = page.getByRole('dialog', { name: 'Notifications' });
  const item = panel.getByRole('listitem').filter({ hasText: 'Vera wants to merge the release branch' });
  await item.getByText('Answered', { exact: true }).waitFor();
  assert.match(await item.innerText(), /Permission answered/);
  assert.deepEqual(errors, []);
});
