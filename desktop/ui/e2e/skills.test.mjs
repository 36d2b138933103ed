// The skills page's import and adapt drawers in Chromium against the real
// murvo-server: the code-host stand-in serves a git repository made here,
// the scanner is the stand-in image whose version probe prints nothing (so
// nothing can vet), and the router stand-in writes the adaptation.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ALPHA, buildUI, callAPI, freePort, launch, outDir, PEOPLE, Server, serveUI, shellPolicy, signIn, standin, startProxy } from './support.mjs';

const KEY_TOKEN = `keys-${Math.random().toString(36).slice(2)}`;
const SILENT = 'murvo-skill-scanner-test:silent';
const stops = [];
let server, proxy, ui, browser, A, G, R, token, repoDir, why = null;

const git = (...args) => execFileSync('git', ['-C', repoDir, '-c', 'user.name=t', '-c', 'user.email=t@example.test', ...args], { encoding: 'utf8' });
const write = (rel, text) => {
  fs.mkdirSync(path.dirname(path.join(repoDir, rel)), { recursive: true });
  fs.writeFileSync(path.join(repoDir, rel), text);
};
const BODY = '# Kit notes\nUse the Bash tool to list the files.\nWrite the notes.\n';

const api = (method, p, body) => callAPI(server.port, token, method, p, body);

before(async () => {
  try {
    execFileSync('podman', ['image', 'exists', SILENT]);
  } catch {
    why = `the scanner stand-in image ${SILENT} is not built`;
    // On CI scripts/test builds it: missing there is a failure, not a skip.
    if (process.env.CI === 'true') assert.fail(why);
    return;
  }
  repoDir = fs.mkdtempSync(path.join(os.tmpdir(), 'murvo-ui-skills-'));
  stops.push(() => fs.rmSync(repoDir, { recursive: true, force: true }));
  execFileSync('git', ['init', '-q', '-b', 'main', repoDir]);
  // The one skill has no description of its own.
  write('skills/kit-notes/SKILL.md', `---\nname: kit-notes\n---\n${BODY}`);
  write('skills/kit-notes/references/style.md', 'Short lines.\n');
  git('add', '-A');
  git('commit', '-qm', 'first');

  const auth = await standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');
  const github = await standin('MURVO_TEST_GITHUB_URL', 'github.mjs');
  const router = await standin('MURVO_TEST_ROUTER_URL', 'model-router.mjs');
  const keys = await standin('MURVO_TEST_KEYSERVICE_URL', 'key-service.mjs');
  stops.push(() => auth.stop(), () => github.stop(), () => router.stop(), () => keys.stop());
  A = await auth.session();
  await A.control('/people', PEOPLE);
  G = await github.session({ repos: { 'acme/kit': { dir: path.join(repoDir, '.git') } } });
  const adapted = { body: BODY.replace('Use the Bash tool to list the files.', 'Use the shell to list the files.'), changes: ['The Bash tool is the shell here.'], concerns: [] };
  R = await router.session({ replies: [{ content: JSON.stringify(adapted) }], fallback: { content: 'ok' } });
  const K = await keys.session({ internal_token: KEY_TOKEN });
  server = new Server({
    port: await freePort(),
    jwksBase: A.base,
    env: {
      SMART_ROUTER_URL: R.base, QUENDEL_BASE_URL: K.base, QUENDEL_INTERNAL_TOKEN: KEY_TOKEN,
      MURVO_GITHUB_API_URL: G.base, MURVO_GITHUB_RAW_URL: `${G.base}/raw`, MURVO_GITHUB_WEB_URL: `${G.base}/web`,
      SKILL_SCANNER_IMAGE: SILENT,
    },
  });
  await server.start();
  stops.push(async () => {
    await server.stop();
    server.remove();
  });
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

test('import a described-here skill that could not be scanned, turn it on anyway, check its source, adapt it', { timeout: 240000 }, async (t) => {
  if (why) return t.skip(why);
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => context.close());
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const page = await context.newPage();
  page.on('pageerror', (err) => console.error('page error:', err.message));
  await page.goto(`${ui.origin}/skills?port=${proxy.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(/\/skills\?port=/);

  // Look inside: the only skill is chosen at once, and without a description
  // Import waits for one.
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  const drawer = page.getByRole('dialog', { name: 'Import a skill' });
  const address = drawer.getByPlaceholder(/\/owner\/repo$/);
  await address.fill(`${G.base}/web/acme/kit`);
  await address.press('Enter');
  const entry = drawer.getByRole('radio', { name: 'kit-notes' });
  await entry.waitFor();
  assert.equal(await entry.getAttribute('aria-checked'), 'true');
  assert.match(await entry.innerText(), /skills\/kit-notes/);
  assert.match(await entry.innerText(), /2 files · \d+ bytes/);
  assert.match(await entry.innerText(), /1 references/);
  await drawer.getByText(/^Nothing here can vet a skill right now/).waitFor();
  const importButton = drawer.getByRole('button', { name: 'Import', exact: true });
  assert.equal(await importButton.isDisabled(), true, 'no description yet');
  await drawer.getByPlaceholder('What the skill does, and when an agent should use it.').fill('Writes kit notes. Use when asked for notes on the kit.');
  await page.waitForTimeout(400); // the drawer's slide
  await page.screenshot({ path: path.join(outDir, 'skills-import.png') });
  await importButton.click();
  await drawer.getByText(/^Imported, but it could not be scanned: .+[.!?] It stays off until you turn it on\.$/).waitFor();
  const sent = proxy.bodies.find((b) => b.line === 'POST /api/v1/skills/import');
  assert.deepEqual(JSON.parse(sent.body), { url: `${G.base}/web/acme/kit`, slug: 'kit-notes', description: 'Writes kit notes. Use when asked for notes on the kit.' });
  await drawer.getByRole('button', { name: 'Cancel' }).click();
  await drawer.waitFor({ state: 'hidden' });

  // Unvetted: switching on shows the scan's reason; "Turn it on anyway" overrides.
  const card = page.locator('[data-skill="kit-notes"]');
  await card.waitFor();
  assert.match(await card.innerText(), /Imported/);
  await card.getByRole('switch', { name: 'Switch kit-notes on' }).click();
  await card.getByText(/^Not scanned\. Nothing has vetted this skill/).waitFor();
  await card.getByRole('button', { name: 'Turn it on anyway' }).click();
  await card.getByRole('switch', { name: 'Switch kit-notes off' }).waitFor();
  const switches = proxy.bodies.filter((b) => b.line === 'POST /api/v1/skills/kit-notes/enabled').map((b) => JSON.parse(b.body));
  assert.deepEqual(switches, [{ enabled: true, override: false }, { enabled: true, override: true }]);

  // The source: nothing new, then a commit that changes the skill.
  await card.getByRole('button', { name: 'Check source' }).click();
  await card.getByRole('button', { name: 'Up to date' }).waitFor();
  write('skills/kit-notes/references/style.md', 'Shorter lines.\n');
  git('commit', '-qam', 'second');
  await card.getByRole('button', { name: 'Up to date' }).click();
  const moved = card.getByRole('status');
  await moved.getByText(/^The source has moved on since this was imported \([0-9a-f]{8} → [0-9a-f]{8}\)\. 1 file differ\./).waitFor();
  assert.match(await moved.innerText(), /references\/style\.md/);

  // Adapt: the difference, its count, and applying it.
  await card.getByRole('button', { name: 'Adapt' }).click();
  const adapt = page.getByRole('dialog', { name: 'Adapt kit-notes' });
  const diff = adapt.getByRole('region', { name: 'The difference' });
  await diff.waitFor();
  assert.deepEqual(await diff.locator('[data-diff]').evaluateAll((els) => els.map((e) => `${e.dataset.diff}|${e.textContent}`)), [
    'same|  # Kit notes', 'removed|− Use the Bash tool to list the files.', 'added|+ Use the shell to list the files.', 'same|  Write the notes.',
  ]);
  await adapt.getByText('2 lines differ.').waitFor();
  await adapt.getByText('· The Bash tool is the shell here.').waitFor();
  await page.waitForTimeout(400);
  await page.screenshot({ path: path.join(outDir, 'skills-adapt.png') });
  await adapt.getByRole('button', { name: 'Use the adapted version' }).click();
  await adapt.waitFor({ state: 'hidden' });
  await card.getByText('Imported · adapted').waitFor();
  const stored = await api('GET', '/skills/kit-notes');
  assert.match(JSON.stringify(stored.body), /Use the shell to list the files\./);
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
});
