// The settings page in Chromium against the real murvo-server: the first-run
// drive folder question, an MCP server added from a pasted configuration
// (the MCP stand-in), a write tool blocked, and the demo switch taking the
// marketplace away.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import os from 'node:os';
import { ALPHA, buildUI, callAPI, freePort, launch, onSteadyNetwork, outDir, PEOPLE, serveUI, shellPolicy, signIn, standin, startProxy, startServer, waitFor } from './support.mjs';

const stops = [];
let server, ui, browser, A, P, G, token, proxy;
const SHEET = 'application/vnd.google-apps.spreadsheet';
const PICKED = [{ id: 'f-budget', name: 'Budget 2027', mimeType: SHEET }, { id: 'f-notes', name: 'Team notes', mimeType: 'application/vnd.google-apps.document' }];

const api = (method, p, body) => callAPI(server.port, token, method, p, body);

before(async () => {
  const auth = await standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');
  const peer = await standin('MURVO_TEST_MCP_PEER_URL', 'mcp-peer.mjs');
  const google = await standin('MURVO_TEST_GOOGLE_URL', 'google.mjs');
  stops.push(() => auth.stop(), () => peer.stop(), () => google.stop());
  A = await auth.session();
  await A.control('/people', PEOPLE);
  P = await peer.session({ json: true });
  // Google Workspace as an installed-app client of the Google stand-in, with
  // the picker's key: the sign-in comes back to this server's own callback.
  const port = await freePort();
  const callback = `http://127.0.0.1:${port}/integrations/google/callback`;
  G = await google.session({ client_id: '123456-abc.apps.googleusercontent.com', client_secret: 'client-secret', redirect_uri: callback, email: 'ada@example.test', files: PICKED, picker: { files: PICKED } });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'murvo-ui-settings-'));
  stops.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'client.json'), JSON.stringify({ installed: { client_id: '123456-abc.apps.googleusercontent.com', client_secret: 'client-secret', token_uri: `${G.base}/token` } }));
  fs.writeFileSync(path.join(dir, 'picker-key'), 'picker-key\n', { mode: 0o600 });
  server = await startServer(stops, {
    port,
    jwksBase: A.base,
    askDriveRoot: true,
    env: {
      GOOGLE_OAUTH_CREDENTIALS_PATH: path.join(dir, 'client.json'), GOOGLE_OAUTH_REDIRECT_URL: callback, GOOGLE_PICKER_KEY_PATH: path.join(dir, 'picker-key'),
      MURVO_GOOGLE_AUTH_URL: `${G.base}/o/oauth2/v2/auth`, MURVO_GOOGLE_API_BASE: G.base, MURVO_GOOGLE_USERINFO_URL: `${G.base}/v1/userinfo`,
      MURVO_GOOGLE_REVOKE_URL: `${G.base}/revoke`, MURVO_GOOGLE_SCRIPT_URL: G.base,
    },
  });
  token = (await A.control('/mint', { org_id: ALPHA, sub: 'u-ada', email: 'ada@example.test' })).token;
  const manager = await api('POST', '/agents', { name: 'Sage', role: 'manager', description: 'The central AI operator for the workspace.', model: 'auto', computer_class: 'desktop' });
  assert.ok(manager.status < 300, JSON.stringify(manager.body));
  fs.mkdirSync(outDir, { recursive: true });
  const origin = (u) => new URL(u).origin;
  // A pass-through proxy in front of the server, to refuse single calls.
  proxy = await startProxy(server.port);
  stops.push(() => proxy.close());
  ui = await serveUI(await buildUI(A.base), { csp: shellPolicy([`http://127.0.0.1:${server.port}`, `http://127.0.0.1:${proxy.port}`, origin(A.base)]) });
  stops.push(() => ui.close());
  browser = await launch();
  stops.push(() => browser.close());
});

after(async () => {
  for (const s of stops.reverse()) await s();
});

test('drive folder question, a pasted MCP config, a blocked write tool, demo off', { timeout: 180000 }, async () => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => context.close());
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  page.setDefaultTimeout(15000);
  await page.goto(`${ui.origin}/settings?port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(/\/settings/);

  // The first-run question, answered with "Let Fenwy manage it".
  const question = page.getByRole('dialog', { name: 'Where should agent work be kept?' });
  await question.waitFor();
  await question.getByRole('button', { name: 'Let Fenwy manage it' }).click();
  await question.waitFor({ state: 'detached' });
  assert.equal((await api('GET', '/settings')).body.configured, true);

  // The add form: the identifier follows the name; a pasted config fills it.
  const tools = page.getByRole('region', { name: 'Tools your murvo can use' });
  // The built-in server is listed, unavailable in this build. The page's
  // first listing took over 15 s once at the end of a full run, with eight
  // browser tests side by side.
  await tools.locator('[data-server="quibra"]').getByText('Unavailable in this build').waitFor({ timeout: 45000 });
  await tools.getByRole('button', { name: 'Add server' }).click();
  const form = tools.getByRole('form', { name: 'Add an MCP server' });
  await form.getByLabel('Name').fill('2 Acme  Tracker!');
  assert.equal(await form.getByLabel('Identifier').inputValue(), 'acme_tracker');
  await form.getByRole('button', { name: 'Paste a JSON config' }).click();
  await form.getByLabel('JSON config').fill(JSON.stringify({ notes: { headers: { Authorization: 'Bearer x' } } }));
  await form.getByRole('button', { name: 'Use this config' }).click();
  await form.getByText('That config needs a server with a "url".').waitFor();
  await form.getByLabel('JSON config').fill(JSON.stringify({ mcpServers: { notes_peer: { url: `${P.base}/mcp`, headers: { 'X-Team': 'alpha' } } } }));
  await form.getByRole('button', { name: 'Use this config' }).click();
  assert.equal(await form.getByLabel('Identifier').inputValue(), 'notes_peer');
  assert.equal(await form.getByLabel('Headers').inputValue(), 'X-Team: alpha');
  await form.getByRole('button', { name: 'Add server' }).click();
  const card = tools.locator('[data-server="notes_peer"]');
  await card.waitFor();
  await tools.getByTestId('MCP-status').filter({ hasText: '1 connected' }).waitFor();

  // Open the card: reads and writes; block the write tool.
  await card.getByRole('button', { name: /^notes_peer Connected/ }).click();
  const write = card.locator('[data-tool="write_note"]');
  await write.waitFor();
  await write.getByRole('combobox', { name: 'Permission for Write note' }).filter({ hasText: 'Ask first' }).click();
  await page.getByRole('option', { name: /Block/ }).click();
  await waitFor('the stored rule', async () => {
    const s = (await api('GET', '/mcp/servers')).body.servers.find((x) => x.name === 'notes_peer');
    return s?.tools?.find((t) => t.name === 'write_note')?.policy === 'deny';
  });
  await write.getByRole('combobox', { name: 'Permission for Write note' }).filter({ hasText: 'Block' }).waitFor();
  await page.screenshot({ path: path.join(outDir, 'settings.png'), fullPage: true });

  // On Linux the cloud card speaks of this computer, not of a Mac.
  const cloud = page.getByRole('region', { name: 'Work beyond your device' });
  await cloud.getByText('Run a task on a Fenwy worker instead of this computer.', { exact: false }).waitFor();
  assert.doesNotMatch(await cloud.innerText(), /\bMac\b/);

  // Demo off: the marketplace leaves the navigation and its paths lead home.
  await page.getByRole('switch', { name: 'Demo features' }).click();
  assert.equal(await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Marketplace' }).count(), 0);
  await page.goto(`${ui.origin}/marketplace/agents?port=${server.port}`);
  await page.waitForURL((u) => !u.pathname.startsWith('/marketplace'));

  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(errors, []);
});

test('Google Workspace: connected in the browser, Drive files chosen in the picker, one removed', { timeout: 180000 }, async () => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => context.close());
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  page.setDefaultTimeout(15000);
  await page.goto(`${ui.origin}/settings?port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(/\/settings/);
  const question = page.getByRole('dialog', { name: 'Where should agent work be kept?' });
  const conn = page.getByRole('region', { name: 'Connections' });
  const card = conn.locator('[data-integration="google"]');
  await card.getByRole('button', { name: 'Connect Google' }).or(question).first().waitFor();
  if (await question.isVisible()) {
    await question.getByRole('button', { name: 'Let Fenwy manage it' }).click();
    await question.waitFor({ state: 'detached' });
  }
  const box = conn.getByRole('group', { name: 'Drive files shared with Fenwy' });
  assert.equal(await box.count(), 0, 'the picker box shows before any account is connected');

  // The sign-in opens outside the app and returns to the server; the card follows.
  const [signin] = await Promise.all([page.waitForEvent('popup'), card.getByRole('button', { name: 'Connect Google' }).click()]);
  await card.getByText('Finish on Google in your browser.', { exact: false }).waitFor();
  await signin.waitForLoadState();
  await card.getByText('ada@example.test').waitFor({ timeout: 30000 });
  await signin.close();
  await box.getByText('Share existing Drive files with Fenwy. Agents still ask before opening each one.').waitFor();

  // The picker page of the server opens outside the app too; its choice comes
  // back with the next load.
  const [picker] = await Promise.all([page.waitForEvent('popup'), box.getByRole('button', { name: 'Choose files' }).click()]);
  assert.match(picker.url(), new RegExp(`^http://127\\.0\\.0\\.1:${server.port}/integrations/google/picker\\?s=[0-9a-f]{32}$`));
  const googleOf = async () => (await api('GET', '/integrations')).body.integrations.find((i) => i.id === 'google');
  await waitFor('the picked files', async () => ((await googleOf()).files ?? []).length === 2, 30000);
  await picker.close().catch(() => {});
  await page.bringToFront();
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await box.getByText('2 Drive files shared with Fenwy').waitFor();
  await box.getByText('Budget 2027').waitFor();
  await page.screenshot({ path: path.join(outDir, 'settings-google.png') });

  await box.getByRole('button', { name: 'Remove Budget 2027' }).click();
  await box.getByText('1 Drive file shared with Fenwy').waitFor();
  assert.deepEqual(((await googleOf()).files ?? []).map((f) => f.id), ['f-notes']);
  assert.equal(await box.getByText('Budget 2027').count(), 0);

  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(errors, []);
});

test("at the window's smallest size every marketplace card keeps its figures and its button inside, the button on one line", { timeout: 180000 }, async () => {
  const context = await browser.newContext({ viewport: { width: 1024, height: 700 } });
  stops.push(() => context.close());
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  await page.goto(`${ui.origin}/marketplace?port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(/\/marketplace/);
  const question = page.getByRole('dialog', { name: 'Where should agent work be kept?' });
  const cards = page.locator('article[data-listing]');
  await cards.first().or(question).first().waitFor();
  if (await question.isVisible()) {
    await question.getByRole('button', { name: 'Let Fenwy manage it' }).click();
    await question.waitFor({ state: 'detached' });
  }
  await cards.first().waitFor();
  // Measured against each card's own box (the featured strip scrolls
  // sideways).
  const faults = await cards.evaluateAll((all) =>
    all.flatMap((card) => {
      const box = card.getBoundingClientRect();
      const inner = box.right - parseFloat(getComputedStyle(card).paddingRight);
      const out = [];
      for (const e of card.querySelectorAll('*')) {
        const r = e.getBoundingClientRect();
        if (r.width > 0 && r.right > inner + 0.5) out.push(`${card.dataset.listing}: "${e.textContent}" ends at ${r.right}, the card's inside at ${inner}`);
      }
      const button = card.querySelector('button');
      const b = button.getBoundingClientRect();
      const line = parseFloat(getComputedStyle(button).lineHeight);
      if (b.height > 2 * line) out.push(`${card.dataset.listing}: "${button.innerText}" takes ${b.height} px, its line ${line} px`);
      return out;
    }),
  );
  await page.screenshot({ path: path.join(outDir, 'marketplace-smallest.png') });
  assert.ok((await cards.count()) >= 6, 'the page lists its cards');
  assert.deepEqual(faults, []);
});

// The playground loads every component's code at once, the most loads of any
// page: an attempt that lost one to a network change is run again.
test('the playground renders without a console error and answers its sample box locally', { timeout: 300000 }, () => onSteadyNetwork(browser, { viewport: { width: 1280, height: 900 } }, async (context) => {
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  page.on('pageerror', (err) => problems.push(err.message));
  await page.goto(`${ui.origin}/playground.html`);
  assert.equal(await page.title(), 'Fenwy — Component playground');
  await page.getByRole('navigation', { name: 'Sections' }).getByRole('link', { name: /Connections & pickers/ }).waitFor();
  await page.getByLabel('Sample message').fill('Hello there');
  await page.getByLabel('Sample message').press('Enter');
  await page.getByText('Demo message received: “Hello there”. No live service is connected.').waitFor();
  await page.getByLabel('Sample message').fill('Please EDIT the description');
  await page.getByLabel('Sample message').press('Enter');
  await page.getByText('The draft is ready to edit. Save your changes below.').waitFor();
  await page.getByLabel('Task description').waitFor();
  await page.getByRole('button', { name: 'Deploy' }).first().click();
  await page.getByRole('button', { name: 'Deployed' }).first().click();
  assert.equal(await page.getByRole('button', { name: 'Deployed' }).count(), 0);
  // The sections show the application's own components with sample records,
  // answered on the page.
  const section = (name) => page.getByRole('region', { name });
  assert.ok(await section('Agents').getByTestId('trading-card').count() >= 3);
  const permission = section('Manager cards').locator('[data-permission-status]');
  await permission.getByRole('button', { name: 'Allow once' }).click();
  await section('Manager cards').locator('[data-permission-status="allowed"]').waitFor();
  await section('Plans & execution').getByRole('button', { name: /Weekly price check/ }).click();
  await section('Plans & execution').getByText('Opened “Weekly price check” (sample only).').waitFor();
  await section('Drive').getByTestId('run-log').getByText('ready in 412 ms', { exact: false }).waitFor();
  await section('Shortcuts & overlays').getByRole('button', { name: 'Open a drawer' }).click();
  await page.getByRole('dialog', { name: 'Sample drawer' }).waitFor();
  await page.keyboard.press('Escape');
  await page.screenshot({ path: path.join(outDir, 'playground.png'), fullPage: true });
  // The built-in pictures: twelve brand mock-ups and the sample listing's portrait, each decoded.
  const decoded = (loc) => loc.evaluateAll((imgs) => Promise.all(imgs.map((i) => i.decode().then(() => [i.getAttribute('src'), i.naturalWidth], () => [i.getAttribute('src'), 0]))));
  const branding = section('Branding');
  // Reached by its link, the section's heading stands clear of the sticky
  // toolbar, and the white marks stand on their accent tiles, not on the page.
  await page.getByRole('navigation', { name: 'Sections' }).getByRole('link', { name: '01 Branding' }).click();
  await waitFor('the Branding heading clear of the toolbar', () =>
    page.evaluate(() => {
      const h = document.querySelector('#branding h2');
      const r = h.getBoundingClientRect();
      const at = document.elementFromPoint(r.left + 8, r.top + r.height / 2);
      return r.top >= 0 && !!at && h.contains(at);
    }),
  );
  const tiles = await branding.locator('img[src$=".svg"]').evaluateAll((imgs) => imgs.map((i) => getComputedStyle(i.parentElement).backgroundColor));
  assert.deepEqual(tiles, ['rgb(15, 118, 110)', 'rgb(15, 118, 110)']);
  const mockups = await decoded(branding.getByRole('list', { name: 'Brand mock-ups' }).getByRole('img'));
  assert.deepEqual(mockups.map(([src]) => src), ['app-icon', 'apparel', 'desktop', 'mobile', 'mug', 'notebook', 'office', 'packaging', 'reception', 'stationery', 'kolvis-card', 'tote'].map((n) => `/playground/branding/${n}.webp`));
  assert.deepEqual([...new Set(mockups.map(([, w]) => w))], [960]);
  await branding.screenshot({ path: path.join(outDir, 'playground-branding.png') });
  const market = section('Marketplace');
  await market.scrollIntoViewIfNeeded();
  assert.deepEqual(await decoded(market.locator('img[src="/agents/hermes.webp"]')), [['/agents/hermes.webp', 512]]);
  await market.screenshot({ path: path.join(outDir, 'playground-marketplace.png') });
  assert.deepEqual(problems, []);
}));

test('with storage refused the fleet and Settings pages still work; a failed removal says so', { timeout: 180000 }, async () => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => context.close());
  // A browser that refuses storage: touching either store throws.
  await context.addInitScript(() => {
    for (const name of ['localStorage', 'sessionStorage']) {
      const refuse = { configurable: true, get() { throw new DOMException('The operation is insecure.', 'SecurityError'); } };
      try { Object.defineProperty(Window.prototype, name, refuse); } catch {}
      try { Object.defineProperty(window, name, refuse); } catch {}
    }
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  page.setDefaultTimeout(20000);
  // The MCP card the first test added, and one more to remove.
  const added = await api('POST', '/mcp/servers', { name: 'spare_peer', label: 'Spare peer', url: `${P.base}/mcp` });
  assert.ok(added.status < 300, JSON.stringify(added.body));
  await page.goto(`${ui.origin}/fleet?port=${proxy.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(/\/fleet/);
  assert.equal(await page.evaluate(() => { try { return typeof localStorage.getItem('x'); } catch (e) { return e.name; } }), 'SecurityError');
  await page.getByRole('button', { name: 'Table view' }).click();
  await page.getByRole('button', { name: 'Table view', pressed: true }).waitFor();

  await page.goto(`${ui.origin}/settings?port=${proxy.port}`);
  const tools = page.getByRole('region', { name: 'Tools your murvo can use' });
  const card = tools.locator('[data-server="spare_peer"]');
  await card.waitFor({ timeout: 45000 });
  proxy.fail(/^DELETE \/api\/v1\/mcp\/servers\/spare_peer$/, 500, 'boom');
  await card.getByRole('button', { name: /More actions for/ }).click();
  await page.getByRole('menuitem', { name: 'Remove server' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Remove server' }).click();
  await tools.getByText("Couldn't remove the server. Try again.").waitFor();
  assert.equal(await card.count(), 1, 'the card stays when the removal failed');
  proxy.clear();
  await page.screenshot({ path: path.join(outDir, 'settings-storage-refused.png'), fullPage: true });
  assert.deepEqual(errors, []);
});
