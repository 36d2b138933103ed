// The fleet page and a live desktop in Chromium against the real
// murvo-server: a desktop computer of the local images (Xvfb, openbox,
// x11vnc) stands as a run's computer; the fleet lists it, the wall and the
// computer page show its screen through the server's VNC relay, view-only
// sends no input, another person's hold reads "In use", and taking over moves
// the desktop's own pointer.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import { ALPHA, PEOPLE, Server, buildUI, freePort, launch, outDir, serveUI, shellPolicy, signIn, sleep, standin, waitFor } from './support.mjs';

const run = promisify(execFile);
const stops = [];
let server, ui, browser, A, token, bo, container, haveImage = true, computerId, agentId, runId;
const podman = (...args) => run('podman', args, { maxBuffer: 1 << 20 });
const sh = async (script) => (await podman('exec', container, 'bash', '-c', script)).stdout.trim();
const pointer = async () => {
  const out = await sh('DISPLAY=:99 xdotool getmouselocation --shell');
  return `${/X=(\d+)/.exec(out)?.[1]},${/Y=(\d+)/.exec(out)?.[1]}`;
};

const api = async (method, p, body, as = token) => {
  const res = await fetch(`http://127.0.0.1:${server.port}/api/v1${p}`, {
    method,
    headers: { Authorization: `Bearer ${as}`, 'Content-Type': 'application/json' },
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
};

// Waits for a check run inside the desktop's container to pass (a loaded
// machine may take its time over each step of the start); when the bound
// runs out, the error says what the container showed.
async function inside(what, check, evidence, ms = 90000) {
  try {
    await waitFor(what, async () => (await sh(`if ${check}; then echo ok; fi`)) === 'ok', ms);
  } catch (err) {
    const seen = await sh(`{ ${evidence}; } 2>&1 | tail -c 3000`).catch((e) => `(nothing to read: ${e.message})`);
    throw new Error(`${err.message} (within ${ms / 1000} s); the container showed:\n${seen}`);
  }
}

// The desktop as the podman provider starts one, under this test's own owner
// label (and a name no server's orphan removal looks at); the test removes it.
// Each program starts once the one it needs is there: openbox and x11vnc once
// the display accepts clients, the pointer once x11vnc takes connections.
async function startDesktop() {
  try {
    await podman('image', 'exists', 'murvo-desktop:latest');
  } catch {
    haveImage = false;
    return;
  }
  const hex = crypto.randomBytes(4).toString('hex');
  container = `murvo-ui-fleet-${hex}`;
  await podman('run', '-d', '--name', container, '--label', `murvo.owner=test-ui-fleet-${hex}`, '--network', 'bridge', '-e', 'DISPLAY=:99', '--pull', 'never', '--entrypoint', 'sleep', 'murvo-desktop:latest', 'infinity');
  stops.push(() => podman('rm', '-f', '-t', '0', container).catch(() => {}));
  await sh('nohup Xvfb :99 -screen 0 1280x800x24 -ac -noreset </dev/null >/tmp/xvfb.log 2>&1 &');
  await inside('the display', 'DISPLAY=:99 xdotool getdisplaygeometry >/dev/null 2>&1', 'cat /tmp/xvfb.log; pgrep -a Xvfb || echo "Xvfb is not running"');
  await sh('DISPLAY=:99 nohup openbox --sm-disable </dev/null >/tmp/openbox.log 2>&1 &');
  await sh('nohup /root/.config/openbox/autostart </dev/null >/tmp/autostart.log 2>&1 &');
  await sh('nohup x11vnc -display :99 -localhost -nopw -noclipboard -forever -shared </dev/null >/tmp/x11vnc.log 2>&1 &');
  await inside('x11vnc to accept on port 5900', '(exec 3<>/dev/tcp/127.0.0.1/5900) 2>/dev/null', 'tail -n 30 /tmp/x11vnc.log; pgrep -a x11vnc || echo "x11vnc is not running"');
  await sh('DISPLAY=:99 xdotool mousemove 5 5');
}

// insert writes one row, filling the table's other required columns with
// blanks, zeros or the current time.
async function insert(table, values) {
  const cols = await server.rows(`PRAGMA table_info(${table})`);
  const row = { ...values };
  for (const [, name, type, notnull, dflt] of cols) {
    if (name in row || !notnull || dflt !== null) continue;
    row[name] = /_at$/.test(name) ? new Date().toISOString() : /int|real|num|bool/i.test(type) ? 0 : '';
  }
  for (const [, name] of cols) if (/^(created|updated)_at$/.test(name) && !(name in row)) row[name] = new Date().toISOString();
  const names = Object.keys(row);
  await server.rows(`INSERT INTO ${table} (${names.join(', ')}) VALUES (${names.map(() => '?').join(', ')})`, names.map((n) => row[n]));
}

before(async () => {
  const auth = await standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');
  stops.push(() => auth.stop());
  A = await auth.session();
  const people = structuredClone(PEOPLE);
  people.users.push({ id: 'u-bo', username: 'bo', email: 'bo@example.test', password: 'correct horse', firstName: 'Bo', lastName: 'Park' });
  people.organizations[0].members.push('u-bo');
  await A.control('/people', people);
  await startDesktop();
  if (!haveImage) return;
  server = new Server({ port: await freePort(), jwksBase: A.base });
  await server.start();
  stops.push(async () => {
    await server.stop();
    server.remove();
  });
  token = (await A.control('/mint', { org_id: ALPHA, sub: 'u-ada', email: 'ada@example.test' })).token;
  bo = (await A.control('/mint', { org_id: ALPHA, sub: 'u-bo', email: 'bo@example.test' })).token;
  const manager = await api('POST', '/agents', { name: 'Sage', role: 'manager', description: 'The central AI operator for the workspace.', model: 'auto', computer_class: 'desktop' });
  assert.ok(manager.status < 300, JSON.stringify(manager.body));
  const agent = await api('POST', '/agents', { name: 'Vera', role: 'researcher', description: 'Looks things up on the web.', model: 'auto', computer_class: 'desktop' });
  assert.ok(agent.status < 300, JSON.stringify(agent.body));
  agentId = agent.body.agent.ID;
  // The task, its run, the running step and the desktop it uses, as the run engine writes them.
  const hex = () => crypto.randomBytes(4).toString('hex');
  const taskId = `task-${hex()}`;
  runId = `run-${hex()}`;
  computerId = `cmp-${hex()}`;
  await insert('tasks', { id: taskId, org_id: ALPHA, title: 'Compare three laptops', status: 'in_progress' });
  await insert('runs', { id: runId, task_id: taskId, status: 'running' });
  await insert('step_runs', { id: `sr-${runId}`, run_id: runId, step_id: 'step1', computer_id: computerId, status: 'running' });
  await insert('computers', { id: computerId, org_id: ALPHA, class: 'desktop', provider: 'podman', external_id: container, status: 'active', container, agent_id: agentId, started_at: new Date().toISOString() });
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

const painted = (page) =>
  page.evaluate(() => {
    const c = document.querySelector('[data-testid="desktop-view"][data-connected="true"] canvas');
    if (!c || c.width < 100) return false;
    return c.getContext('2d').getImageData(10, 10, 1, 1).data[3] === 255;
  });

test('the fleet lists the desktop; its screen shows through the relay; view-only sends nothing, take-over does', { timeout: 240000 }, async (t) => {
  if (!haveImage) return t.skip('the computer images are not built here (scripts/setup builds them)');
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => context.close());
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  await page.goto(`${ui.origin}/fleet?port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(/\/fleet/);

  // The fleet: the Active section holds the run's desktop under the task's title.
  const active = page.getByRole('region', { name: 'Active' });
  await active.getByText('Active (1)').waitFor();
  const row = active.locator(`tr[data-computer="${computerId}"]`);
  await row.getByRole('img', { name: 'Desktop available' }).waitFor();
  assert.match(await row.innerText(), /Compare three laptops[\s\S]*Running[\s\S]*Desktop · M/);
  await page.getByTestId('tile-Running').getByText('of 1 computers · 1 local').waitFor();
  await page.screenshot({ path: path.join(outDir, 'fleet.png') });

  // The wall: one tile, its screen painted.
  await page.getByRole('link', { name: 'Live desktops · 1' }).click();
  await page.getByText('1 desktop · watching · take over one at a time').waitFor();
  await waitFor('the wall screen', () => painted(page), 30000);
  await page.screenshot({ path: path.join(outDir, 'desktops.png') });

  // The computer page: view-only until taken over.
  await page.getByRole('link', { name: "Open Vera's desktop" }).click();
  await page.waitForURL(new RegExp(`/fleet/${computerId}`));
  await page.getByRole('heading', { name: /Compare three laptops/ }).waitFor();
  await waitFor('the computer page screen', () => painted(page), 30000);
  const canvas = page.locator('[data-testid="desktop-view"] canvas');
  // The viewer may draw its canvas anew just after the first paint.
  const box = await waitFor("the screen's place on the page", () => canvas.boundingBox());
  const before = await pointer();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.move(box.x + box.width / 3, box.y + box.height / 3);
  await sleep(800);
  assert.equal(await pointer(), before, 'a view-only screen moved the pointer');

  // Another person holds it: "In use", no "Take over".
  assert.equal((await api('POST', `/runs/${runId}/desktop/takeover`, null, bo)).status, 200);
  await page.getByTestId('in-use').getByText('In use', { exact: true }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Take over' }).count(), 0);
  assert.equal((await api('DELETE', `/runs/${runId}/desktop/takeover`, null, bo)).status, 200);

  // Taken over: the person's pointer reaches the desktop.
  await page.getByRole('button', { name: 'Take over' }).click();
  await page.getByText('You have control').waitFor();
  await waitFor('the screen after taking over', () => painted(page), 15000);
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.move(box.x + box.width / 4, box.y + box.height / 4);
  await waitFor('the desktop pointer to move', async () => (await pointer()) !== before, 30000);
  await page.screenshot({ path: path.join(outDir, 'desktop.png') });
  await page.getByRole('button', { name: 'Hand back' }).click();
  await page.getByRole('button', { name: 'Take over' }).waitFor();

  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(errors, []);
});
