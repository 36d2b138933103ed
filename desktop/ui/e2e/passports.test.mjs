// The passports page in Chromium against the real murvo-server, reached
// through the recording proxy: scope-by-scope decisions, an active passport
// running out on Chromium's clock, and a history row edited in the database
// named by "Verify".
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ALPHA, buildUI, callAPI, launch, outDir, PEOPLE, serveUI, shellPolicy, signIn, standin, startProxy, startServer } from './support.mjs';

const stops = [];
let server, proxy, ui, browser, A, token;

const api = (method, p, body) => callAPI(server.port, token, method, p, body);

const ask = async (task, scopes, extra = {}) => {
  const r = await api('POST', '/passports', {
    agent_id: 'agent-ada', agent_name: 'Ada', task, step: 'Open a pull request with the fix.', wants: ['Push a branch with the fix.'], scopes, minutes: 10,
    caps: { steps: 20, tokens: 200000, spend: 0 }, ...extra,
  });
  assert.equal(r.status, 201, JSON.stringify(r.body));
  return r.body.passport;
};

before(async () => {
  const auth = await standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');
  stops.push(() => auth.stop());
  A = await auth.session();
  await A.control('/people', PEOPLE);
  server = await startServer(stops, { jwksBase: A.base });
  token = (await A.control('/mint', { org_id: ALPHA, sub: 'u-ada', email: 'ada@example.test' })).token;
  const made = await api('POST', '/agents', { name: 'Sage', role: 'manager', description: 'The central AI operator for the workspace.', model: 'auto', computer_class: 'desktop' });
  assert.ok(made.status < 300, JSON.stringify(made.body));
  proxy = await startProxy(server.port);
  stops.push(() => proxy.close());
  fs.mkdirSync(outDir, { recursive: true });
  ui = await serveUI(await buildUI(A.base), { csp: shellPolicy([`http://127.0.0.1:${proxy.port}`, new URL(A.base).origin]) });
  stops.push(() => ui.close());
  browser = await launch();
  stops.push(() => browser.close());
});

after(async () => {
  for (const s of stops.reverse()) await s();
});

async function passportsPage() {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => context.close());
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const page = await context.newPage();
  page.on('pageerror', (err) => console.error('page error:', err.message));
  await page.goto(`${ui.origin}/passports?port=${proxy.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(/\/passports\?port=/);
  return page;
}

const SCOPES = ['github.repo.read', 'github.branch.create', 'github.pr.create'];

test('one of three scopes goes alone to approve; all rejected reads "Reject request"; Verify names an edited row', { timeout: 180000 }, async () => {
  const one = await ask('Fix the login bug', SCOPES);
  const none = await ask('Tidy the docs', SCOPES);
  await ask('Share the report', ['google.drive.read', 'drive.read:/reports']);
  const page = await passportsPage();
  const asks = page.getByRole('region', { name: 'Asks' });
  await asks.locator(`[data-passport="${one.id}"]`).waitFor();
  await asks.getByText('3', { exact: true }).waitFor();

  // The GitHub filter hides the Google-only ask.
  await page.getByRole('region', { name: 'Connected services' }).getByRole('button', { name: /^GitHub/ }).click();
  await asks.getByText('2', { exact: true }).waitFor();
  await page.getByRole('button', { name: 'Show all' }).click();
  // On the dark theme the GitHub mark is drawn in the theme's foreground
  // colour, on the light one it is the black picture on its white square.
  const services = page.getByRole('region', { name: 'Connected services' });
  const mark = services.getByTestId('github-mark-dark').first();
  const dark = (on) => page.evaluate((v) => document.documentElement.classList.toggle('dark', v), on);
  await dark(false);
  assert.equal(await mark.isVisible(), false);
  assert.equal(await services.locator('img[src*="github"]').first().isVisible(), true);
  await dark(true);
  await mark.waitFor();
  const [paint, foreground] = await mark.evaluate((el) => {
    const probe = document.createElement('span');
    probe.style.color = 'var(--card-text)';
    el.parentElement.appendChild(probe);
    const want = getComputedStyle(probe).color;
    probe.remove();
    return [getComputedStyle(el).backgroundColor, want];
  });
  assert.equal(paint, foreground);
  assert.equal(await services.locator('img[src*="github"]').first().isVisible(), false);
  // The mark is a ring with the cat cut out of it, on both themes: its middle
  // shows the square behind it, its rim the mark's own colour (a picture that
  // is a filled disc reads as a blank circle).
  for (const on of [true, false]) {
    await dark(on);
    const square = services.getByTestId(on ? 'github-mark-dark' : 'github-mark-light').first().locator('xpath=..');
    const shot = (await square.screenshot()).toString('base64');
    const [middle, rim] = await page.evaluate(async (b64) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = img.width;
      canvas.height = img.height;
      const g = canvas.getContext('2d');
      g.drawImage(img, 0, 0);
      const at = (x, y) => [...g.getImageData(Math.round(x), Math.round(y), 1, 1).data.slice(0, 3)];
      const c = img.width / 2;
      return [at(c, c - 1), at(c - 0.9 * img.width * 0.42, c)];
    }, shot);
    const apart = middle.reduce((d, v, i) => d + Math.abs(v - rim[i]), 0);
    assert.ok(apart > 150, `the GitHub mark ${on ? 'on the dark theme' : 'on the light theme'} shows its cut-out (middle ${middle}, rim ${rim})`);
  }
  await dark(true);
  await page.screenshot({ path: path.join(outDir, 'passports-board.png') });

  await asks.locator(`[data-passport="${one.id}"]`).click();
  let dialog = page.getByRole('dialog', { name: 'Passport details' });
  await dialog.getByText('Review every permission to continue.').waitFor();
  await dialog.getByRole('button', { name: 'Reject Read files' }).click();
  await dialog.getByRole('button', { name: 'Approve Create branches' }).click();
  await dialog.getByRole('button', { name: 'Reject Open pull requests' }).click();
  await dialog.getByText('1 approved · 2 rejected').waitFor();
  await dialog.getByRole('button', { name: 'Save & issue passport' }).click();
  await dialog.getByTestId('passport-state').filter({ hasText: /^Active · \d+:\d\d left$/ }).waitFor();
  await dialog.getByRole('button', { name: 'Close' }).click();
  const approve = proxy.bodies.filter((b) => b.line === `POST /api/v1/passports/${one.id}/approve`);
  assert.equal(approve.length, 1);
  assert.deepEqual(JSON.parse(approve[0].body), { scopes: ['github.branch.create'] });

  await asks.locator(`[data-passport="${none.id}"]`).click();
  dialog = page.getByRole('dialog', { name: 'Passport details' });
  for (const label of ['Read files', 'Create branches', 'Open pull requests']) await dialog.getByRole('button', { name: `Reject ${label}` }).click();
  await dialog.getByRole('button', { name: 'Reject request' }).click();
  await dialog.getByTestId('passport-state').filter({ hasText: 'Rejected' }).waitFor();
  await dialog.getByRole('button', { name: 'Close' }).click();
  assert.equal(proxy.seen.filter((l) => l === `POST /api/v1/passports/${none.id}/reject`).length, 1);
  assert.equal(proxy.seen.filter((l) => l === `POST /api/v1/passports/${one.id}/reject`).length, 0, 'a partial approval rejects nothing');
  assert.equal(proxy.seen.filter((l) => l === `POST /api/v1/passports/${none.id}/approve`).length, 0);

  // History: intact, then a reason edited in the database.
  await page.getByRole('button', { name: 'History' }).click();
  const history = page.getByRole('dialog', { name: 'History' });
  await history.locator('[data-seq="2"]').waitFor();
  await history.getByRole('button', { name: 'Verify' }).click();
  await history.getByRole('status').filter({ hasText: /^All \d+ signatures and links check out\.$/ }).waitFor();
  await history.getByRole('button', { name: 'Close' }).click();
  await server.rows("UPDATE audit_entries SET reason = 'approved everything' WHERE seq = 2 AND org_id = ?", [ALPHA]);
  await page.getByRole('button', { name: 'History' }).click();
  await history.getByRole('button', { name: 'Verify' }).click();
  await history.getByRole('status').filter({ hasText: 'Entry #2: contents no longer match their hash. Everything after it can no longer be trusted.' }).waitFor();
  assert.equal(await history.locator('[data-broken="true"]').getAttribute('data-seq'), '2');
  assert.equal(await history.locator('[data-broken]').count(), 1);
  await page.screenshot({ path: path.join(outDir, 'passports-history.png') });
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
});

test('an active passport past its expiry on Chromium\'s clock reads 0:00 and reloads each second', { timeout: 120000 }, async () => {
  const p = await ask('Ship the hotfix', ['github.pr.create'], { minutes: 1 });
  assert.equal((await api('POST', `/passports/${p.id}/approve`, { scopes: ['github.pr.create'] })).status, 200);
  const page = await passportsPage();
  const card = page.getByRole('region', { name: 'Active' }).locator(`[data-passport="${p.id}"]`);
  await card.waitFor();
  await page.clock.install();
  await page.clock.fastForward('02:00');
  await card.getByText('0:00 left').waitFor();
  const loads = () => proxy.seen.filter((l) => l === 'GET /api/v1/passports').length;
  const before = loads();
  await new Promise((r) => setTimeout(r, 4500));
  // The server still has it active for a while: each second asks again, no faster.
  const n = loads() - before;
  assert.ok(n >= 3 && n <= 7, `reloads in four and a half seconds: ${n}`);
  assert.equal(await card.getAttribute('data-state'), 'active');
});
