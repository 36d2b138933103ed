// A drive's app in desktop mode: the page's bridge sends the drive commands
// to fenwy-command-host (the desktop's real command table, its run events
// forwarded), which runs the Node app in a real podman container from the
// local app image. Sign-in, the server port and the notification plug-in are
// answered here, as the shell answers them; xdg-open is a recorder.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import { ALPHA, PEOPLE, buildUI, callAPI, launch, outDir, postJSON, serveUI, shellPolicy, signIn, standin, startServer, uiDir, waitFor } from './support.mjs';

const hostBin = process.env.FENWY_COMMAND_HOST_BIN || path.resolve(uiDir, '..', '..', 'build', 'desktop', 'fenwy-command-host');
const HOST_COMMANDS = new Set(['register_drive_paths', 'drive_server_port', 'detect_drive', 'drive_run', 'serve_drive', 'stop_serving_drive', 'run_drive',
  'stop_drive_run', 'open_preview', 'drive_run_config', 'save_run_config', 'clear_run_config', 'clear_run_cache', 'reveal_in_finder', 'open_in_terminal']);
const stops = [];
let server, ui, browser, A, token, hostUrl, bareUrl, bin, folder, drive, site, siteDrive, why = null;

const podman = async (...args) => (await promisify(execFile)('podman', args)).stdout;

// What a wait on a run saw when it gave up: the pane's run log and the
// machine's app containers with their states.
async function runSeen(pane) {
  const log = await pane.getByTestId('run-log').innerText({ timeout: 2000 }).catch((e) => `(no run log: ${e.message})`);
  const ps = await podman('ps', '-a', '--filter', 'label=murvo.drive-run=1', '--format', '{{.Names}} {{.Status}}').catch((e) => `(podman ps failed: ${e.message})`);
  return `The run log showed:\n${log || '(nothing)'}\nThe app containers: ${ps.trim() || '(none)'}`;
}

// The app prints while it "installs" and listens only once the test has seen
// that line (the test then writes .listen-now into the drive), so the page
// shows its starting state with the lines before the frame. A fixed four
// seconds were not enough on a loaded machine: the run's readiness check
// reached the page before the line did, and the frame took the log's place.
const SERVER_JS = `const http = require('http');
const fs = require('fs');
console.log('warming up the price tracker');
const go = setInterval(() => {
  if (!fs.existsSync('.listen-now')) return;
  clearInterval(go);
  http.createServer((q, s) => { s.writeHead(200, { 'Content-Type': 'text/html' }); s.end('<h1>Price tracker is live</h1>'); })
    .listen(process.env.PORT, process.env.HOST, () => console.log('listening on ' + process.env.PORT));
}, 100);
`;

before(async () => {
  if (!fs.existsSync(hostBin)) {
    why = `${hostBin} is not built`;
    return;
  }
  try {
    await podman('image', 'exists', 'localhost/library/node:22-bookworm-slim');
  } catch {
    why = 'the Node app image is missing: run images/build.sh node';
    return;
  }
  bin = fs.mkdtempSync(path.join(os.tmpdir(), 'murvo-ui-open-'));
  stops.push(() => fs.rmSync(bin, { recursive: true, force: true }));
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$*" >> '${bin}/opened'\n`, { mode: 0o755 });
  hostUrl = await startHost(`${bin}:${process.env.PATH}`);
  // A host whose tool path holds the opener and nothing else: no terminal program.
  bareUrl = await startHost(bin);

  const auth = await standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');
  stops.push(() => auth.stop());
  A = await auth.session();
  await A.control('/people', PEOPLE);
  server = await startServer(stops, { jwksBase: A.base });
  token = (await A.control('/mint', { org_id: ALPHA, sub: 'u-ada', email: 'ada@example.test' })).token;
  const api = (method, p, body) => callAPI(server.port, token, method, p, body);
  const manager = await api('POST', '/agents', { name: 'Sage', role: 'manager', description: 'The central AI operator for the workspace.', model: 'auto', computer_class: 'desktop' });
  assert.ok(manager.status < 300, JSON.stringify(manager.body));
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'murvo-ui-app-'));
  stops.push(() => fs.rmSync(folder, { recursive: true, force: true }));
  fs.writeFileSync(path.join(folder, 'package.json'), JSON.stringify({ name: 'tracker', version: '1.0.0', scripts: { start: 'node server.js' } }));
  fs.writeFileSync(path.join(folder, 'server.js'), SERVER_JS);
  const made = await api('POST', '/drives', { name: 'Price tracker', host_path: folder });
  assert.ok(made.status < 300, JSON.stringify(made.body));
  drive = made.body.drive;
  site = fs.mkdtempSync(path.join(os.tmpdir(), 'murvo-ui-site-'));
  stops.push(() => fs.rmSync(site, { recursive: true, force: true }));
  fs.writeFileSync(path.join(site, 'index.html'), '<!doctype html><title>Team site</title><h1>Welcome to the team site</h1>');
  fs.writeFileSync(path.join(site, 'notes.md'), '# Notes\n\nShip on Friday.\n');
  const madeSite = await api('POST', '/drives', { name: 'Team site', host_path: site });
  assert.ok(madeSite.status < 300, JSON.stringify(madeSite.body));
  siteDrive = madeSite.body.drive;

  fs.mkdirSync(outDir, { recursive: true });
  const origins = [`http://127.0.0.1:${server.port}`, new URL(A.base).origin, ...[hostUrl, bareUrl].map((u) => new URL(u.replace(/^ws/, 'http')).origin)];
  ui = await serveUI(await buildUI(A.base), { csp: shellPolicy(origins) });
  stops.push(() => ui.close());
  browser = await launch();
  stops.push(() => browser.close());
});

// A command host on the given tool path; it ends with the file's stops.
async function startHost(toolPath) {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'murvo-ui-host-'));
  stops.push(() => fs.rmSync(data, { recursive: true, force: true }));
  const h = spawn(hostBin, [], { env: { ...process.env, PATH: toolPath, FENWY_COMMAND_HOST_DATA: data }, stdio: ['pipe', 'pipe', 'inherit'] });
  const ended = new Promise((r) => h.once('exit', r));
  stops.push(async () => {
    h.stdin.end();
    await ended;
  });
  return new Promise((resolve, reject) => {
    h.stdout.once('data', (d) => resolve(String(d).trim().split('\n')[0]));
    h.once('exit', () => reject(new Error('fenwy-command-host ended')));
  });
}

after(async () => {
  for (const s of stops.reverse()) await s();
});

// The shell's own commands: sign-in, the port, the container runtime as
// ready, and the notification plug-in (never granted until asked).
function shellCommands(asked) {
  let refresh = null;
  const cookieOf = (headers) => /refresh_token=([^;]*)/.exec(headers.get('set-cookie') ?? '')?.[1] || null;
  return async (cmd, args) => {
    if (cmd === 'get_server_port') return String(server.port);
    if (cmd === 'auth_has_session') return refresh !== null;
    if (cmd === 'auth_login') {
      const r = await postJSON(`${args.baseUrl}/api/v1/auth/login`, { identifier: args.identifier, password: args.password });
      if (r.status !== 200) throw new Error('sign-in failed');
      refresh = cookieOf(r.headers);
      return r.body;
    }
    if (cmd === 'auth_refresh') {
      if (!refresh) throw new Error('no saved session');
      const r = await postJSON(`${args.baseUrl}/api/v1/auth/refresh`, null, { Cookie: `refresh_token=${refresh}` });
      refresh = cookieOf(r.headers) ?? refresh;
      return r.body;
    }
    if (cmd === 'podman_state') return { installed: true, version: 'podman version 4.3.1', machine_exists: true, machine_running: true, image_present: true, ready: true, brew: false, host_memory_mb: 0, native: true };
    if (cmd === 'podman_setup_plan') return [];
    if (cmd === 'notification|is_permission_granted') return false;
    if (cmd === 'notification|request_permission') {
      asked.push(cmd);
      return 'granted';
    }
    return null;
  };
}

// A page of the interface as the desktop web view shows it: the bridge sends
// the drive commands to the host and the shell's own to shellCommands.
async function openDesktop(t, url = hostUrl) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => context.close());
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ui.origin });
  const asked = [];
  const answer = shellCommands(asked);
  await context.exposeBinding('__fenwyTestInvoke', (_src, cmd, args) => answer(cmd, args));
  await context.addInitScript(({ url, commands }) => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
    const hostCommands = new Set(commands);
    const ws = new WebSocket(url);
    const open = new Promise((r) => ws.addEventListener('open', r, { once: true }));
    const pending = new Map();
    const handlers = new Map();
    let next = 1;
    ws.addEventListener('message', (m) => {
      const d = JSON.parse(m.data);
      if ('id' in d) {
        const p = pending.get(d.id);
        pending.delete(d.id);
        if (d.ok) p.resolve(d.value);
        else p.reject(d.error);
      } else {
        for (const h of handlers.get(d.event) ?? []) h({ event: d.event, id: 0, payload: d.payload });
      }
    });
    window.__FENWY__ = {
      async invoke(cmd, args) {
        if (!hostCommands.has(cmd)) return window.__fenwyTestInvoke(cmd, args ?? {});
        await open;
        const id = next++;
        return new Promise((resolve, reject) => {
          pending.set(id, { resolve, reject });
          ws.send(JSON.stringify({ id, cmd, args: args ?? {} }));
        });
      },
      async listen(event, h) {
        handlers.set(event, [...(handlers.get(event) ?? []), h]);
        return () => handlers.set(event, (handlers.get(event) ?? []).filter((x) => x !== h));
      },
    };
  }, { url, commands: [...HOST_COMMANDS] });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  page.setDefaultTimeout(20000);
  t.after(async () => {
    if (!page.isClosed()) await page.screenshot({ path: path.join(outDir, 'driveapps-last.png') }).catch(() => {});
  });
  return { page, asked, errors };
}

test('running a Node drive: installing and starting with its lines, the app in the frame, Stop ends it', { timeout: 420000 }, async (t) => {
  if (why) return t.skip(why);
  const { page, asked, errors } = await openDesktop(t);
  await page.goto(`${ui.origin}/drives/${drive.ID}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(/\/drives\//);

  // The layout asked once for the system notification permission.
  await waitFor('the permission ask', () => asked.length > 0);

  // Detection names the app; the tooltip says how it runs.
  const runButton = page.getByRole('button', { name: 'Run Node app' });
  await runButton.waitFor();
  const tooltip = await runButton.getAttribute('title');
  assert.match(tooltip, /\$ npm run start|\$ npm start|\$ node server\.js/, tooltip);
  assert.match(tooltip, /Runs in a podman container\.$/, tooltip);

  // The Run settings drawer reads the detection; the Port field keeps digits.
  await page.getByRole('button', { name: 'Run settings' }).click();
  const drawer = page.getByRole('dialog', { name: 'Run settings' });
  await drawer.getByText('Ready to run as a Node app').waitFor();
  await drawer.getByText('Detected', { exact: true }).waitFor();
  const port = drawer.getByLabel('Port');
  await port.fill('');
  await port.pressSequentially('80a0');
  assert.equal(await port.inputValue(), '800');
  await drawer.getByText('Unsaved changes').waitFor();
  await port.fill('');
  await drawer.getByText('Use a port from 1 to 65535.').waitFor();
  assert.equal(await drawer.getByRole('button', { name: 'Save changes' }).isDisabled(), true);
  await drawer.getByRole('button', { name: 'Discard' }).click();
  await drawer.getByText('Up to date').waitFor();
  await drawer.getByRole('button', { name: 'Close' }).click();
  await drawer.waitFor({ state: 'hidden' });

  // Run: the container starts; its lines show under "Installing & starting".
  await runButton.click();
  const pane = page.getByTestId('preview-pane');
  await pane.getByText('Installing & starting').waitFor({ timeout: 60000 });
  await page.getByRole('button', { name: 'Stop · starting' }).waitFor();
  assert.match(await pane.getByTestId('preview-title').innerText(), /^Starting Node app…$/);
  await pane.getByTestId('run-log').getByText('warming up the price tracker', { exact: false }).waitFor({ timeout: 120000 })
    .catch(async (err) => {
      throw new Error(`${err.message}\n${await runSeen(pane)}`);
    });
  await page.screenshot({ path: path.join(outDir, 'drive-app-starting.png') });
  fs.writeFileSync(path.join(folder, '.listen-now'), '');

  // Ready: the app shows in the frame at its loopback address.
  const frame = page.frameLocator('iframe[title="Drive preview"]');
  await frame.getByRole('heading', { name: 'Price tracker is live' }).waitFor({ timeout: 180000 })
    .catch(async (err) => {
      throw new Error(`${err.message}\n${await runSeen(pane)}`);
    });
  const title = await pane.getByTestId('preview-title').innerText();
  const m = /^http:\/\/127\.0\.0\.1:(\d+)\/$/.exec(title);
  assert.ok(m, title);
  assert.equal(await pane.getByText('Installing & starting').count(), 0);
  await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Stop', exact: true }).getAttribute('title'), `Serving on 127.0.0.1:${m[1]}`);
  await page.screenshot({ path: path.join(outDir, 'drive-preview-app.png') });

  // The logs under the frame, the address copied, the browser opened.
  await pane.getByRole('button', { name: 'Logs' }).click();
  await pane.getByTestId('run-log').getByText(`listening on`, { exact: false }).waitFor();
  await pane.getByRole('button', { name: 'Hide logs' }).click();
  await pane.getByRole('button', { name: 'Copy URL' }).click();
  await pane.getByRole('button', { name: 'Copied' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), title);
  await pane.getByRole('button', { name: 'Open in browser' }).click();
  await waitFor('xdg-open to be called', () => fs.existsSync(path.join(bin, 'opened')) && fs.readFileSync(path.join(bin, 'opened'), 'utf8').includes(title));

  const containers = async () => (await podman('ps', '-a', '--format', '{{.Names}} {{.Ports}}')).split('\n').filter((l) => l.includes(`:${m[1]}->`));
  assert.equal((await containers()).length, 1, 'no container publishes the preview port');

  // Saving while the app runs: the drive keeps the plan, the run keeps going,
  // and the drawer's form is rebuilt from what was saved.
  await page.getByRole('button', { name: 'Run settings' }).click();
  await drawer.getByText('This app is running. Saved changes apply on the next run.').waitFor();
  await drawer.getByLabel('Display name').fill('Tracker');
  await drawer.getByRole('button', { name: 'Save changes' }).click();
  await drawer.getByText('Saved. Changes apply after stopping and running again.').waitFor();
  await drawer.getByText('Up to date').waitFor();
  await drawer.getByText('Custom', { exact: true }).waitFor();
  const saved = JSON.parse(fs.readFileSync(path.join(folder, '.murvo', 'run.json'), 'utf8'));
  assert.deepEqual([saved.kind, saved.label, saved.reasons], ['node-web', 'Tracker', []]);
  await drawer.getByRole('button', { name: 'Close' }).click();
  await frame.getByRole('heading', { name: 'Price tracker is live' }).waitFor();

  // Stop: the run ends, the pane goes back to the file view, the container goes.
  await page.getByRole('button', { name: 'Stop', exact: true }).click();
  await page.getByRole('button', { name: 'Run Tracker' }).waitFor();
  await page.getByTestId('file-pane').waitFor();
  assert.equal(await page.getByTestId('preview-pane').count(), 0);
  await waitFor('the container to go', async () => (await containers()).length === 0, 30000);
  await waitFor('the port to close', async () => !(await fetch(title).then(() => true, () => false)));

  // A start command typed with quotes reaches the container as its words;
  // the app ends at once, and the pane says so with its logs.
  await page.getByRole('button', { name: 'Run settings' }).click();
  await drawer.getByText('Custom', { exact: true }).waitFor();
  await drawer.getByLabel('Start command').fill(`node -e "console.log('leaving now'); process.exit(3)"`);
  await drawer.getByRole('button', { name: 'Save changes' }).click();
  await drawer.getByText('Settings saved.').waitFor();
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(folder, '.murvo', 'run.json'), 'utf8')).command, ['node', '-e', "console.log('leaving now'); process.exit(3)"]);
  await drawer.getByRole('button', { name: 'Close' }).click();
  await page.getByRole('button', { name: 'Run Tracker' }).click();
  await pane.getByTestId('preview-title').getByText('Tracker stopped').waitFor({ timeout: 120000 });
  assert.match(await pane.getByRole('alert').innerText(), /^The app stopped \(exit code \d+\)\. See the logs for why\.$/);
  await pane.getByTestId('run-log').getByText('leaving now').waitFor();
  await page.getByRole('button', { name: 'Stop', exact: true }).click();

  // Back to the detected settings: the saved file goes.
  await page.getByRole('button', { name: 'Run settings' }).click();
  await drawer.getByText('Advanced settings').click();
  await drawer.getByRole('button', { name: 'Use detected settings' }).click();
  await drawer.getByText('Detected settings restored.').waitFor();
  await drawer.getByText('Detected', { exact: true }).waitFor();
  assert.equal(fs.existsSync(path.join(folder, '.murvo', 'run.json')), false);
  // Clearing the dependencies asks first, then removes the drive's package volume.
  const volumes = async () => (await podman('volume', 'ls', '--format', '{{.Name}}')).split('\n').filter((v) => /^murvo-run-.*-node_modules$/.test(v));
  const before = await volumes();
  await drawer.getByRole('button', { name: 'Clear installed dependencies' }).click();
  await drawer.getByText('The next run will reinstall packages. Your files stay unchanged.').waitFor();
  await drawer.getByRole('button', { name: 'Clear dependencies' }).click();
  await drawer.getByText('Dependencies cleared. The next run reinstalls packages.').waitFor();
  const after = await volumes();
  assert.equal(after.length, before.length - 1, `${before} -> ${after}`);
  await drawer.getByRole('button', { name: 'Close' }).click();
  await page.getByRole('button', { name: 'Run Node app' }).waitFor();

  assert.deepEqual(asked, ['notification|request_permission']);
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(errors, []);
});

test('a website drive: served over loopback into the frame, the file and the preview in turn, Stop ends the server', { timeout: 120000 }, async (t) => {
  if (why) return t.skip(why);
  const { page, errors } = await openDesktop(t);
  await page.goto(`${ui.origin}/drives/${siteDrive.ID}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(/\/drives\//);
  const run = page.getByRole('button', { name: 'Run Website' });
  await run.waitFor();
  assert.equal(await run.getAttribute('title'), 'Found index.html');
  await run.click();
  const pane = page.getByTestId('preview-pane');
  const frame = page.frameLocator('iframe[title="Drive preview"]');
  await frame.getByRole('heading', { name: 'Welcome to the team site' }).waitFor();
  const address = await pane.getByTestId('preview-title').innerText();
  assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/$/);
  assert.equal(await pane.getByRole('button', { name: 'Logs' }).count(), 0, 'a static site has no logs');
  assert.equal(await pane.getByTestId('run-log').count(), 0);

  // A file opened from the tree takes the pane; "Preview" brings the site back.
  await page.getByRole('navigation', { name: 'Files and folders' }).getByRole('button', { name: 'notes.md' }).click();
  await page.getByTestId('file-pane').getByText('Ship on Friday.').waitFor();
  await page.getByRole('button', { name: 'Preview' }).click();
  await frame.getByRole('heading', { name: 'Welcome to the team site' }).waitFor();
  await pane.getByRole('button', { name: 'File' }).click();
  await page.getByTestId('file-pane').getByText('Ship on Friday.').waitFor();
  await page.getByRole('button', { name: 'Preview' }).click();

  // The page found again after a reload asks the desktop for the server it keeps.
  await page.reload();
  await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
  await page.getByRole('button', { name: 'Stop', exact: true }).click();
  await page.getByRole('button', { name: 'Run Website' }).waitFor();
  await waitFor('the preview server to stop', async () => !(await fetch(address).then(() => true, () => false)));
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(errors, []);
});

test('in Linux words: "Show in Files" opens the folder; with no terminal program the banner says what to install, with nothing to try again', { timeout: 120000 }, async (t) => {
  if (why) return t.skip(why);
  const { page, errors } = await openDesktop(t, bareUrl);
  await page.goto(`${ui.origin}/drives/${siteDrive.ID}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(/\/drives\//);
  const opened = path.join(bin, 'opened');
  fs.rmSync(opened, { force: true });
  assert.equal(await page.getByRole('button', { name: 'Show in Finder' }).count(), 0);
  await page.getByRole('button', { name: 'Show in Files' }).click();
  await waitFor('the folder opened', () => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').includes(site), 15000);

  await page.getByRole('button', { name: 'Terminal', exact: true }).click();
  const banner = page.getByTestId('drives-banner');
  await banner.getByText('No terminal program was found to open. Fenwy looks for x-terminal-emulator, gnome-terminal, konsole, xfce4-terminal or xterm.', { exact: false }).waitFor();
  assert.match(await banner.innerText(), /sudo apt install xterm/);
  assert.equal(await banner.getByRole('button', { name: 'Try again' }).count(), 0);
  await page.screenshot({ path: path.join(outDir, 'drive-no-terminal.png') });
  await banner.getByRole('button', { name: 'Dismiss' }).click();
  await banner.waitFor({ state: 'detached' });
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(errors, []);
});
