// The container set-up dialog in desktop mode: the page's bridge sends the
// podman_* commands to fenwy-command-host (the desktop's real command table
// on a loopback websocket, its events forwarded), which finds a recording
// fake podman first on its tool path. Sign-in and the server port are
// answered here, as the shell answers them.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ALPHA, PEOPLE, Server, buildUI, freePort, launch, outDir, postJSON, serveUI, shellPolicy, signIn, standin, uiDir, waitFor } from './support.mjs';

const REMOTE = 'registry.example.test/murvo/murvo-base:1';
const hostBin = process.env.FENWY_COMMAND_HOST_BIN || path.resolve(uiDir, '..', '..', 'build', 'desktop', 'fenwy-command-host');
const stops = [];
let server, ui, browser, A, host, hostUrl, fake, why = null;

// The fake podman: installed, native, without the two images until a tag
// makes them; "pull" waits as long as the file "pull-delay" says.
function fakePodman(dir) {
  const script = `#!/bin/bash
d='${dir}'
echo "$*" >> "$d/calls"
case "$1" in
  --version) echo "podman version 5.2.0" ;;
  info) echo "host: arch: amd64" ;;
  image) [ "$2" = exists ] && [ -f "$d/img-$(echo "$3" | tr '/:' '__')" ] ;;
  pull) echo "Trying to pull $2..."; echo "Getting image source signatures"
        if [ -f "$d/pull-delay" ]; then exec sleep "$(cat "$d/pull-delay")"; fi ;;
  tag) touch "$d/img-$(echo "$3" | tr '/:' '__')" ;;
  *) echo "unexpected: $*" >&2; exit 125 ;;
esac
`;
  fs.writeFileSync(path.join(dir, 'podman'), script, { mode: 0o755 });
}

before(async () => {
  if (!fs.existsSync(hostBin)) {
    why = `${hostBin} is not built`;
    return;
  }
  fake = fs.mkdtempSync(path.join(os.tmpdir(), 'murvo-ui-podman-'));
  stops.push(() => fs.rmSync(fake, { recursive: true, force: true }));
  fakePodman(fake);
  host = spawn(hostBin, [], { env: { ...process.env, PATH: `${fake}:${process.env.PATH}` }, stdio: ['pipe', 'pipe', 'inherit'] });
  stops.push(() => host.stdin.end());
  hostUrl = await new Promise((resolve, reject) => {
    host.stdout.once('data', (d) => resolve(String(d).trim().split('\n')[0]));
    host.once('exit', () => reject(new Error('fenwy-command-host ended')));
  });

  const auth = await standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');
  stops.push(() => auth.stop());
  A = await auth.session();
  await A.control('/people', PEOPLE);
  server = new Server({ port: await freePort(), jwksBase: A.base });
  await server.start();
  stops.push(async () => {
    await server.stop();
    server.remove();
  });
  const token = (await A.control('/mint', { org_id: ALPHA, sub: 'u-ada', email: 'ada@example.test' })).token;
  const made = await postJSON(`http://127.0.0.1:${server.port}/api/v1/agents`, { name: 'Sage', role: 'manager', description: 'The central AI operator for the workspace.', model: 'auto', computer_class: 'desktop' }, { Authorization: `Bearer ${token}` });
  assert.ok(made.status < 300, JSON.stringify(made.body));
  fs.mkdirSync(outDir, { recursive: true });
  process.env.FENWY_BASE_IMAGE_REMOTE = REMOTE;
  const dist = await buildUI(A.base);
  delete process.env.FENWY_BASE_IMAGE_REMOTE;
  const origins = [`http://127.0.0.1:${server.port}`, new URL(A.base).origin, new URL(hostUrl.replace(/^ws/, 'http')).origin];
  ui = await serveUI(dist, { csp: shellPolicy(origins) });
  stops.push(() => ui.close());
  browser = await launch();
  stops.push(() => browser.close());
});

after(async () => {
  for (const s of stops.reverse()) await s();
});

// The shell's own commands for sign-in, as the window answers them.
function shellCommands() {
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
    return null;
  };
}

const steps = (page) => page.locator('[data-step]').evaluateAll((els) => els.map((e) => `${e.dataset.step}:${e.dataset.status}`));
const calls = () => fs.readFileSync(path.join(fake, 'calls'), 'utf8').trim().split('\n');

test('native set-up: two steps, a slow pull cancelled, then a finished one writes the pull time and the dialog goes', { timeout: 180000 }, async (t) => {
  if (why) return t.skip(why);
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => context.close());
  const answer = shellCommands();
  await context.exposeBinding('__fenwyTestInvoke', (_src, cmd, args) => answer(cmd, args));
  await context.addInitScript((url) => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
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
        if (!cmd.startsWith('podman_')) return window.__fenwyTestInvoke(cmd, args ?? {});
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
  }, hostUrl);
  const page = await context.newPage();
  page.on('pageerror', (err) => console.error('page error:', err.message));
  await page.goto(`${ui.origin}/dashboard`);
  await page.waitForURL(/\/login$/);
  await signIn(page);

  const dialog = page.getByRole('dialog', { name: 'Fenwy needs a little more setup' });
  await dialog.waitFor();
  assert.deepEqual(await steps(page), ['install:done', 'image:pending']);
  await dialog.getByText('One thing left before a task can run. Everything else works without them.').waitFor();
  assert.equal(await dialog.getByRole('button', { name: `Copy: podman pull ${REMOTE} && podman tag ${REMOTE} murvo-base:latest`, exact: false }).count(), 1);
  await page.screenshot({ path: path.join(outDir, 'setup.png') });

  // A slow pull, cancelled: the image step fails with "cancelled".
  fs.writeFileSync(path.join(fake, 'pull-delay'), '60');
  await dialog.getByRole('button', { name: 'Install and set up' }).click();
  await page.locator('[data-step="image"][data-status="running"]').waitFor();
  await dialog.getByText('Getting image source signatures').waitFor(); // the output's last line, live
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await page.locator('[data-step="image"][data-status="failed"]').waitFor();
  assert.equal(await page.locator('[data-step="image"] [role="alert"]').innerText(), 'cancelled');
  await waitFor('the run to end', () => dialog.getByRole('button', { name: 'Install and set up' }).isEnabled());
  assert.ok(calls().includes(`pull ${REMOTE}`), calls().join('\n'));
  assert.equal(await page.evaluate(() => localStorage.getItem('murvo_last_pull')), null);

  // Again without the wait: both images are fetched and tagged, the pull
  // time is written, and the check that follows finds the runtime ready.
  fs.rmSync(path.join(fake, 'pull-delay'));
  const started = Date.now();
  await dialog.getByRole('button', { name: 'Install and set up' }).click();
  await dialog.waitFor({ state: 'detached' });
  const at = Number(await page.evaluate(() => localStorage.getItem('murvo_last_pull')));
  assert.ok(at >= started - 1000 && at <= Date.now(), `murvo_last_pull ${at}`);
  assert.ok(calls().includes(`tag ${REMOTE} murvo-base:latest`), calls().join('\n'));
  assert.ok(calls().includes('tag registry.example.test/murvo/murvo-desktop:1 murvo-desktop:latest'), calls().join('\n'));
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
});
