// The stand-ins as scripts/run starts them: their control routes answer only
// to the control token, a password is never handed back, and the auth
// stand-in keeps its keys and the sessions it issued across a restart.
// Without a control token (scripts/test) the control routes stay open, as
// every other test uses them.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const standins = path.resolve(here, '..', '..', 'standins');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'standins-test-'));
const running = new Set();

after(async () => {
  for (const p of running) await p.stop();
  fs.rmSync(work, { recursive: true, force: true });
});

// Starts standins/SCRIPT on a free port and resolves once it prints its URL.
async function start(script, args = [], env = {}) {
  const child = spawn('node', [path.join(standins, script), '--port', '0', ...args], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const url = await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`${script} printed no URL within 30 s: ${out}${err}`)), 30000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^(http:\/\/\S+)\n/);
      if (m) {
        clearTimeout(t);
        resolve(m[1]);
      }
    });
    child.once('exit', (code) => reject(new Error(`${script} ended (${code}): ${err}`)));
  });
  const p = {
    url,
    stderr: () => err,
    async stop() {
      running.delete(p);
      child.kill('SIGTERM');
      await exited;
    },
  };
  running.add(p);
  return p;
}

async function call(method, url, { body, token, cookie } = {}) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  if (cookie) headers.Cookie = cookie;
  const res = await fetch(url, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // not JSON
  }
  return { status: res.status, text, json, setCookie: res.headers.get('set-cookie') ?? '' };
}

const refreshOf = (setCookie) => setCookie.match(/refresh_token=([^;]*)/)?.[1] ?? '';

// Checks an ES256 token's signature against a published key set, with
// node's own crypto: not the stand-in's library.
function verifies(token, jwks) {
  const [h, p, sig] = token.split('.');
  const header = JSON.parse(Buffer.from(h, 'base64url'));
  const jwk = jwks.keys.find((k) => k.kid === header.kid);
  if (!jwk) return false;
  const key = crypto.createPublicKey({ key: jwk, format: 'jwk' });
  return crypto.verify('sha256', Buffer.from(`${h}.${p}`), { key, dsaEncoding: 'ieee-p1363' }, Buffer.from(sig, 'base64url'));
}

test('with a control token the control routes answer only to it; without one they stay open', async () => {
  const token = crypto.randomBytes(16).toString('hex');
  const auth = await start('auth-service.mjs', [], { STANDIN_CONTROL_TOKEN: token });
  const router = await start('model-router.mjs', ['--local'], { STANDIN_CONTROL_TOKEN: token });
  const routes = [
    ['POST', `${auth.url}/_sessions`, {}],
    ['POST', `${auth.url}/_sessions/default/mint`, { sub: 'intruder', org_id: 'x' }],
    ['POST', `${auth.url}/_sessions/default/pats`, { user_id: 'intruder' }],
    ['POST', `${auth.url}/_sessions/default/people`, { users: [] }],
    ['POST', `${auth.url}/_sessions/default/fail`, { op: 'jwks', status: 500 }],
    ['GET', `${auth.url}/_sessions/default/requests`],
    ['DELETE', `${auth.url}/_sessions/default`],
    ['POST', `${router.url}/_sessions/default/script`, { replies: [{ content: 'scripted' }] }],
    ['GET', `${router.url}/_sessions/default/requests`],
  ];
  for (const [method, url, body] of routes) {
    for (const t of [undefined, 'wrong', `${token}x`]) {
      const r = await call(method, url, { body, token: t });
      assert.equal(r.status, 401, `${method} ${url} with ${t ?? 'no token'}: ${r.text}`);
    }
  }
  // Nothing of the refused calls took effect: the default session is there,
  // the route unscripted and the JWKS answering.
  assert.equal((await call('GET', `${auth.url}/.well-known/jwks.json`)).status, 200);
  const minted = await call('POST', `${auth.url}/_sessions/default/mint`, { body: { sub: 'u1' }, token });
  assert.equal(minted.status, 200, minted.text);
  assert.ok(verifies(minted.json.token, (await call('GET', `${auth.url}/.well-known/jwks.json`)).json));
  assert.equal((await call('GET', `${router.url}/_sessions/default/requests`, { token })).status, 200);
  // The local answers carry the usage a router reports, so a run's spend is not read as nothing.
  const reply = await call('POST', `${router.url}/chat/completions`, { body: { model: 'auto', messages: [{ role: 'user', content: 'Hello there' }] } });
  assert.equal(reply.status, 200, reply.text);
  assert.ok(reply.json.usage?.prompt_tokens > 0 && reply.json.usage?.completion_tokens > 0, reply.text);

  const open = await start('auth-service.mjs');
  const made = await call('POST', `${open.url}/_sessions`, { body: {} });
  assert.equal(made.status, 201, made.text);
  assert.equal((await call('POST', `${open.url}/_sessions/${made.json.id}/mint`, { body: {} })).status, 200);
});

test('the auth stand-in keeps its keys and the sessions it issued across a restart, in a 0600 file', async () => {
  const state = path.join(work, 'standin-auth.json');
  const control = crypto.randomBytes(16).toString('hex');
  const password = crypto.randomBytes(8).toString('hex');
  const internal = crypto.randomBytes(16).toString('hex');
  const env = { STANDIN_PASSWORD: password, STANDIN_CONTROL_TOKEN: control, STANDIN_INTERNAL_TOKEN: internal };
  const args = ['--person', 'you@example.test', '--state-file', state];
  let auth = await start('auth-service.mjs', args, env);

  const login = await call('POST', `${auth.url}/api/v1/auth/login`, { body: { identifier: 'you@example.test', password } });
  assert.equal(login.status, 200, login.text);
  const access = login.json.data.accessToken;
  let refresh = refreshOf(login.setCookie);
  assert.ok(refresh, login.setCookie);
  const pat = await call('POST', `${auth.url}/api/v1/users/me/personal-access-tokens`, {
    body: { name: 'cloud', scopes: ['murvo_cloud'] },
    token: access,
  });
  assert.equal(pat.status, 201, pat.text);
  const keys = (await call('GET', `${auth.url}/.well-known/jwks.json`)).json;
  // What the stand-in was asked keeps no password, and no answer holds it.
  const asked = await call('GET', `${auth.url}/_sessions/default/requests`, { token: control });
  assert.equal(asked.status, 200);
  assert.ok(asked.json.some((r) => r.path === '/api/v1/auth/login'), asked.text);
  for (const r of [login, pat, asked]) assert.ok(!r.text.includes(password), `the password in ${r.text}`);
  await auth.stop();
  assert.equal(fs.statSync(state).mode & 0o777, 0o600);
  fs.chmodSync(state, 0o644);

  auth = await start('auth-service.mjs', args, env);
  assert.equal(fs.statSync(state).mode & 0o777, 0o600, 'a state file others could read is made 0600');
  assert.deepEqual((await call('GET', `${auth.url}/.well-known/jwks.json`)).json, keys, 'the same keys are published');
  assert.ok(verifies(access, keys), 'a token issued before the restart still verifies');
  const renewed = await call('POST', `${auth.url}/api/v1/auth/refresh`, { cookie: `refresh_token=${refresh}` });
  assert.equal(renewed.status, 200, `the refresh token issued before the restart: ${renewed.text}`);
  assert.ok(verifies(renewed.json.data.accessToken, keys));
  refresh = refreshOf(renewed.setCookie);
  const checked = await call('POST', `${auth.url}/api/v1/internal/personal-access-tokens/validate`, {
    body: { token: pat.json.data.secret, scope: 'murvo_cloud' },
    token: internal,
  });
  assert.equal(checked.status, 200, checked.text);
  assert.equal((await call('POST', `${auth.url}/api/v1/auth/logout`, { cookie: `refresh_token=${refresh}` })).status, 200);
  await auth.stop();

  // A sign-out is kept as well.
  auth = await start('auth-service.mjs', args, env);
  const gone = await call('POST', `${auth.url}/api/v1/auth/refresh`, { cookie: `refresh_token=${refresh}` });
  assert.equal(gone.status, 401, gone.text);
  await auth.stop();

  // A state file that does not read starts afresh, and says so.
  fs.writeFileSync(state, '{"pairs": ');
  auth = await start('auth-service.mjs', args, env);
  assert.equal((await call('POST', `${auth.url}/api/v1/auth/refresh`, { cookie: `refresh_token=${refresh}` })).status, 401);
  for (let i = 0; i < 100 && !/is unreadable/.test(auth.stderr()); i++) await new Promise((r) => setTimeout(r, 100));
  assert.match(auth.stderr(), /is unreadable .*starting with new keys and no sessions/);
  assert.notDeepEqual((await call('GET', `${auth.url}/.well-known/jwks.json`)).json, keys);
});
