// Handing a run to the cloud worker, in Chromium against a real local
// server and a real worker (PostgreSQL, podman computers): when the worker
// refuses the run, the person reads the worker's reason on the stage card,
// not a "try again", and the card is the failed run's (its plan approved,
// "Rerun" its way on); when the worker cannot be reached at all, the card
// says so and asks for a retry.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';
import { ALPHA, PEOPLE, Server, buildUI, callAPI, ensureManager, freePort, launch, missingOf, outDir, serveUI, shellPolicy, signIn, standin, waitFor } from './support.mjs';

const NEEDS = ['POST /tasks/:id/stage-card', 'GET /tasks/:id', 'POST /chat/cards/:id/actions', 'POST /cloud/connect', 'GET /cloud/status'];
const waiting = missingOf(NEEDS);
const pgURL = process.env.MURVO_TEST_PG_URL ?? '';
const skip = waiting.length
  ? `waiting for ${waiting.join(', ')}`
  : !pgURL && process.env.CI !== 'true' ? 'MURVO_TEST_PG_URL is not set (scripts/test starts a cluster)' : false;
const INTERNAL = `internal-${crypto.randomBytes(6).toString('hex')}`;
const KEY_TOKEN = `keys-${crypto.randomBytes(6).toString('hex')}`;
const psql = (sql) => promisify(execFile)('psql', [pgURL, '-qc', sql]);
const stops = [];
let A, R, worker, local, ui, browser;

const plan = (instruction) => ({
  content: JSON.stringify({
    estimated_spend: 1000, ceiling: 600000,
    steps: [{ id: 'a', role: 'writer', instruction, computer_class: 'base', token_budget: 250000, step_cap: 5, depends_on: [] }],
  }),
});

before(async () => {
  if (skip) return;
  if (!pgURL) throw new Error('MURVO_TEST_PG_URL is not set');
  const auth = await standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');
  const router = await standin('MURVO_TEST_ROUTER_URL', 'model-router.mjs');
  const keys = await standin('MURVO_TEST_KEYSERVICE_URL', 'key-service.mjs');
  stops.push(() => auth.stop(), () => router.stop(), () => keys.stop());
  A = await auth.session({ internal_token: INTERNAL });
  await A.control('/people', PEOPLE);
  R = await router.session({ fallback: { content: 'Done.' } });
  const K = await keys.session({ internal_token: KEY_TOKEN });
  const models = { SMART_ROUTER_URL: R.base, QUENDEL_BASE_URL: K.base, QUENDEL_INTERNAL_TOKEN: KEY_TOKEN };

  const schema = `ui_handoff_${crypto.randomBytes(6).toString('hex')}`;
  await psql(`CREATE SCHEMA ${schema}`);
  stops.push(() => psql(`DROP SCHEMA ${schema} CASCADE`).catch(() => {}));
  const sep = pgURL.includes('?') ? '&' : '?';
  worker = new Server({
    port: await freePort(), jwksBase: A.base, askDriveRoot: true,
    env: {
      ...models, MURVO_SERVER_MODE: 'worker', DATABASE_URL: `${pgURL}${sep}options=${encodeURIComponent(`-csearch_path=${schema}`)}`,
      QUIBRA_AUTH_API_URL: A.base, QUIBRA_AUTH_INTERNAL_TOKEN: INTERNAL, MURVO_WORKER_COMPUTE: 'podman', MURVO_CLOUD_ACCEPT: 'true',
    },
  });
  await worker.start();
  stops.push(async () => {
    await worker.stop();
    worker.remove();
  });
  local = new Server({
    port: await freePort(), jwksBase: A.base,
    // The cloud token is minted through the workspace client, which the
    // other browser tests switch off; its own service stays unreachable.
    env: {
      ...models, QUIBRA_AUTH_API_URL: A.base, QUIBRA_MCP_DISABLED: '0', QUIBRA_MCP_URL: 'http://127.0.0.1:9/mcp',
      MURVO_WORKER_URL: `http://127.0.0.1:${worker.port}`,
    },
  });
  await local.start();
  stops.push(async () => {
    await local.stop();
    local.remove();
  });
  await ensureManager(local.port, (await A.control('/mint', { org_id: ALPHA, sub: 'u-ada', email: 'ada@example.test' })).token);
  fs.mkdirSync(outDir, { recursive: true });
  ui = await serveUI(await buildUI(A.base), { csp: shellPolicy([`http://127.0.0.1:${local.port}`, new URL(A.base).origin]) });
  stops.push(() => ui.close());
  browser = await launch();
  stops.push(() => browser.close());
});

after(async () => {
  for (const s of stops.reverse()) await s();
});

// Makes a task on the board and approves its plan for the cloud; the stage card.
async function approveInTheCloud(page, title) {
  await R.control('/script', { replies: [plan(`Write ${title}.md.`)] });
  await page.getByRole('button', { name: 'New Task' }).click();
  const form = page.getByRole('dialog', { name: 'New task' });
  await form.getByLabel('Title').fill(title);
  await form.getByRole('button', { name: 'Create task' }).click();
  const card = page.getByRole('dialog').filter({ hasText: title });
  await card.getByText('Plan · version 1').waitFor({ timeout: 120000 });
  const cloud = card.getByRole('radio', { name: 'Cloud' });
  await cloud.waitFor({ timeout: 30000 });
  await cloud.check();
  await card.getByRole('button', { name: 'Approve plan' }).click();
  return card;
}

const runsOf = async (server, title) =>
  server.rows('SELECT r.status, r.placement FROM runs r JOIN tasks t ON t.id = r.task_id WHERE t.title = ?', [title]);

test('a refused hand-off reads as the worker said it; an unreachable worker reads as a retry', { skip, timeout: 600000 }, async () => {
  // The person's cloud token, revoked since it was stored here: the worker
  // refuses the run with its own sentence.
  const token = (await A.control('/mint', { org_id: ALPHA, sub: 'u-ada', email: 'ada@example.test' })).token;
  const revoked = `qb_pat_${crypto.randomBytes(18).toString('base64url')}`;
  await A.control('/pats', { user_id: 'u-ada', org_id: ALPHA, scopes: ['murvo_cloud'], token: revoked });
  await A.control('/fail', { op: 'mint_pat', status: 201, body: { success: true, data: { id: 'pat-revoked', name: 'murvo', scopes: ['murvo_cloud'], secret: revoked } } });
  assert.deepEqual(await callAPI(local.port, token, 'POST', '/cloud/connect'), { status: 200, body: { connected: true } });
  assert.deepEqual(await A.control('/revoke', { token: revoked }), { revoked: true });

  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => context.close());
  const page = await context.newPage();
  await page.goto(`${ui.origin}/tasks?port=${local.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);

  const refused = await approveInTheCloud(page, 'Refused note');
  await refused
    .getByText("The Murvo worker didn't accept the run. Invalid or expired personal access token. Connect cloud again.")
    .waitFor({ timeout: 60000 });
  assert.equal(await refused.getByText('Try again shortly').count(), 0);
  // The plan is approved and its run failed: the card is the failed run's,
  // with its way on, and offers no second approval of the plan.
  await refused.getByText('Result', { exact: true }).waitFor({ timeout: 60000 });
  await refused.getByText('Failed', { exact: true }).waitFor();
  assert.equal(await refused.getByRole('button', { name: 'Approve plan' }).count(), 0, 'the approved plan is offered for approval again');
  assert.equal(await refused.getByText('Needs approval').count(), 0);
  await page.screenshot({ path: path.join(outDir, 'handoff-refused.png') });
  assert.deepEqual(await runsOf(local, 'Refused note'), [['failed', 'cloud']]);
  // Its way on is a rerun, handed to the worker again, which refuses it again.
  await refused.getByRole('button', { name: 'Rerun' }).click();
  await waitFor('the second run', async () => (await runsOf(local, 'Refused note')).length === 2, 60000);
  await refused.getByText('Failed', { exact: true }).waitFor({ timeout: 60000 });
  await refused.getByText('Invalid or expired personal access token.', { exact: false }).first().waitFor({ timeout: 60000 });
  assert.deepEqual(await runsOf(local, 'Refused note'), [['failed', 'cloud'], ['failed', 'cloud']]);
  await refused.getByRole('button', { name: 'Close', exact: true }).click();

  // The worker gone: nothing answers the hand-off, and the card asks for a retry.
  await worker.stop();
  const away = await approveInTheCloud(page, 'Away note');
  await away.getByText("A service Murvo depends on didn't respond. Try again shortly.").waitFor({ timeout: 120000 });
  await page.screenshot({ path: path.join(outDir, 'handoff-unreachable.png') });
  assert.deepEqual(await runsOf(local, 'Away note'), [['failed', 'cloud']]);
});
