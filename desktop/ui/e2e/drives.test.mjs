// The drives page in Chromium against the real murvo-server: a shared
// folder and a drive of the server's own are listed, a file opens from the
// address and from the tree, the desktop-only actions say so in a plain
// browser, and deleting the shared drive names the folder that stays, and
// leaves it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ALPHA, buildUI, callAPI, launch, outDir, PEOPLE, serveUI, shellPolicy, signIn, sleep, standin, startServer, waitFor } from './support.mjs';

const stops = [];
let server, ui, browser, A, token, shared, folder, scratch;

const api = (method, p, body) => callAPI(server.port, token, method, p, body);

before(async () => {
  const auth = await standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');
  stops.push(() => auth.stop());
  A = await auth.session();
  await A.control('/people', PEOPLE);
  server = await startServer(stops, { jwksBase: A.base });
  token = (await A.control('/mint', { org_id: ALPHA, sub: 'u-ada', email: 'ada@example.test' })).token;
  const manager = await api('POST', '/agents', { name: 'Sage', role: 'manager', description: 'The central AI operator for the workspace.', model: 'auto', computer_class: 'desktop' });
  assert.ok(manager.status < 300, JSON.stringify(manager.body));
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'murvo-ui-shared-'));
  stops.push(() => fs.rmSync(folder, { recursive: true, force: true }));
  fs.mkdirSync(path.join(folder, 'src'));
  fs.writeFileSync(path.join(folder, 'README.md'), '# Price tracker\n\nKeeps an eye on **three** shops.\n');
  fs.writeFileSync(path.join(folder, 'src', 'main.py'), 'def main():\n    print("tracking")\n');
  const made = await api('POST', '/drives', { name: 'Price tracker', host_path: folder, prepare: true });
  assert.ok(made.status < 300, JSON.stringify(made.body));
  shared = made.body.drive;
  const own = await api('POST', '/drives', { name: 'Scratch notes' });
  assert.ok(own.status < 300, JSON.stringify(own.body));
  scratch = own.body.drive;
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

test('a shared drive: file from the address, the tree, desktop-only actions, deletion that keeps the folder', { timeout: 180000 }, async (t) => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => context.close());
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  await page.goto(`${ui.origin}/drives/${shared.ID}?path=README.md&port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(/\/drives\//);
  // Sign-in drops the address's query: open the file the way links do.
  await page.goto(`${ui.origin}/drives/${shared.ID}?path=${encodeURIComponent('README.md')}&port=${server.port}`);
  page.setDefaultTimeout(15000);
  t.after(async () => {
    if (!page.isClosed()) await page.screenshot({ path: path.join(outDir, 'drives-last.png') }).catch(() => {});
  });
  const pane = page.getByTestId('file-pane');
  await pane.getByRole('heading', { name: 'Price tracker' }).waitFor();
  await page.getByText('Originals backed up').waitFor();

  // The tree: folders first; a file opens highlighted.
  const tree = page.getByRole('navigation', { name: 'Files and folders' });
  const names = await tree.getByRole('button').allInnerTexts();
  assert.equal(names[0].trim(), 'src');
  await tree.getByRole('button', { name: 'src' }).click();
  await tree.getByRole('button', { name: 'main.py' }).click();
  await pane.getByText('print("tracking")').waitFor();
  assert.ok(await pane.locator('.hljs-keyword, .hljs-title').count() > 0, 'the Python file is not highlighted');
  await page.screenshot({ path: path.join(outDir, 'drive-preview.png') });

  // A plain browser cannot reveal the folder (named in Linux words here).
  assert.equal(await page.getByRole('button', { name: 'Show in Finder' }).count(), 0);
  await page.getByRole('button', { name: 'Show in Files' }).click();
  await page.getByTestId('drives-banner').getByText('This only works in the Fenwy desktop app.').waitFor();
  await page.getByRole('button', { name: 'Dismiss' }).click();
  // Nor detect or run its app: the button never learns a plan, and no Run
  // settings are offered.
  await page.getByRole('button', { name: 'Run', exact: true }).click();
  await page.getByTestId('drives-banner').getByText('This only works in the Fenwy desktop app.').waitFor();
  await page.getByRole('button', { name: 'Dismiss' }).click();
  assert.equal(await page.getByRole('button', { name: 'Run settings' }).count(), 0);

  // Deleting the shared drive: the question names the folder, which stays.
  await page.getByRole('button', { name: 'Drive actions' }).click();
  await page.getByRole('menuitem', { name: 'Delete Drive' }).click();
  const dialog = page.getByRole('alertdialog');
  await dialog.getByText(`Fenwy forgets this drive. The folder ${folder}`, { exact: false }).waitFor();
  await dialog.getByRole('button', { name: 'Delete Drive' }).click();
  await page.getByText('Pick a drive to browse its files.').waitFor();
  await waitFor('the drive to be gone', async () => !(await api('GET', '/drives')).body.drives.some((d) => d.ID === shared.ID));
  assert.ok(fs.existsSync(path.join(folder, 'README.md')), 'the shared folder lost its files');
  assert.ok(fs.existsSync(path.join(folder, 'src', 'main.py')));

  // A deletion the server refuses (a run holds the drive) says so in the
  // banner, and the drive stays; its question is the one that warns of lost files.
  await server.rows('UPDATE drives SET locked_by_run_id = ? WHERE id = ?', ['r-holding', scratch.ID]);
  await page.goto(`${ui.origin}/drives/${scratch.ID}?port=${server.port}`);
  await page.getByRole('button', { name: 'Drive actions' }).click();
  await page.getByRole('menuitem', { name: 'Delete Drive' }).click();
  await dialog.getByText('Every file in it is removed. This cannot be undone.').waitFor();
  await dialog.getByRole('button', { name: 'Delete Drive' }).click();
  await page.getByTestId('drives-banner').getByText('This drive is in use by a run. Wait for it to finish.').waitFor();
  await sleep(1000);
  assert.equal(await page.getByTestId('drives-banner').count(), 1, 'the failure left the banner');
  assert.ok((await api('GET', '/drives')).body.drives.some((d) => d.ID === scratch.ID));

  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(errors, []);
});
