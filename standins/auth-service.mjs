// Stand-in for the maker's auth service: signing keys published as a JWKS,
// user access tokens minted with `jose`, and personal access tokens with the
// internal validation route.
//
//   node auth-service.mjs [--person EMAIL] [--port N] [--issuer I] (internal token: STANDIN_INTERNAL_TOKEN or --internal-token-file F) [--rotate-seconds S] [--state-file F]
//
// With --state-file (scripts/run), the default session keeps its signing
// keys, the refresh tokens it issued and its personal access tokens in F
// (0600), and takes them up again when it starts: as with a real auth
// service, a person who reopens the app stays signed in, and tokens issued
// before a restart still verify.
//
// Service routes (under the session's base URL):
//   GET  /.well-known/jwks.json     the published keys (current and previous EC and RSA keys)
//   POST /api/v1/internal/personal-access-tokens/validate
//                                   internal token as bearer; {"token", "scope"} ->
//                                   200 {"success": true, "data": identity} or 401
//   POST /api/v1/users/me/personal-access-tokens
//                                   a user access token of this session as bearer;
//                                   {"name", "scopes"?} -> 201 {"data": {"id", "name", "scopes", "secret"}}
//
// Control routes (POST /_sessions/<id>/...; not recorded):
//   mint     {"sub", "email", "roles", "org_id", "org_role", "org_slug", "sid" (null leaves a claim out),
//             "alg": "ES256" (default) | "RS256" | "HS256" | "none", "kid" (override),
//             "omit_kid", "iss" (override; null leaves it out), "ttl_seconds" (900),
//             "exp", "nbf", "iat" (explicit seconds; null leaves the claim out),
//             "claims" (extra claims)} -> {"token", "kid", "exp"}
//   rotate   {"drop_previous": false} -> {"kids"}: new EC and RSA keys become current;
//             the previous pair stays published unless dropped; older pairs go.
//   keys     (GET) -> {"kids", "current": {"EC", "RSA"}}
//   pats     {"user_id", "email", "roles", "org_id", "org_role", "org_slug", "scopes",
//             "token" (chosen text, else drawn)} -> {"token", "token_id"}
//   revoke   {"token"} -> {"revoked": bool}
//   fail     {"op": "jwks" | "validate" | "mint_pat", "status", "body" (JSON) or
//             "raw" (text), "delay_ms", "times" (1)}: the next answers of that route.
// Accounts, organisations and the browser session: see auth-people.mjs.
// Session options (POST /_sessions): "issuer", "internal_token", "rotate_seconds".
//
// Personal access tokens begin with PAT_PREFIX, the seven characters the server
// checks before it asks this service.
import crypto from 'node:crypto';
import fs from 'node:fs';
import * as jose from 'jose';
import { parseArgs, serve, sendJSON, bearer, secretArg } from './common/sessions.mjs';
import { answerFailure, takeFailure } from './common/scripted.mjs';
import { cors, makePeople, peopleControl, peopleRoutes } from './auth-people.mjs';

export const PAT_PREFIX = 'qb_pat_';
const DEFAULT_ISSUER = 'http://auth.standin.test';
const DEFAULT_INTERNAL_TOKEN = 'standin-internal-token';

let nextKid = 1;
const STATE_FILE = parseArgs(process.argv.slice(2))['state-file'];
let sessionsMade = 0;

async function newPair() {
  const n = nextKid++;
  const make = async (alg, kty) => {
    const { publicKey, privateKey } = await jose.generateKeyPair(alg, { modulusLength: 2048, extractable: true });
    const kid = `${kty.toLowerCase()}-${n}-${crypto.randomBytes(3).toString('hex')}`;
    const jwk = { ...(await jose.exportJWK(publicKey)), kid, use: 'sig', alg };
    return { kid, alg, kty, privateKey, jwk, privateJwk: await jose.exportJWK(privateKey) };
  };
  const [EC, RSA] = await Promise.all([make('ES256', 'EC'), make('RS256', 'RSA')]);
  return { EC, RSA };
}

// The kept state of a session with a state file: null when there is none
// yet, or when it cannot be read (then the session starts afresh and says so).
function loadState(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw err;
  }
  if ((fs.statSync(file).mode & 0o077) !== 0) fs.chmodSync(file, 0o600);
  try {
    const st = JSON.parse(text);
    if (!Array.isArray(st?.pairs) || st.pairs.length === 0) throw new Error('no keys');
    return st;
  } catch (err) {
    process.stderr.write(`auth-service: ${file} is unreadable (${err.message}); starting with new keys and no sessions\n`);
    return null;
  }
}

async function pairsOf(st) {
  const load = async (k) => ({ ...k, privateKey: await jose.importJWK(k.privateJwk, k.alg) });
  return Promise.all(st.pairs.map(async (p) => ({ EC: await load(p.EC), RSA: await load(p.RSA) })));
}

// Writes the session's keys and sessions beside the old file and renames it
// over, so a stand-in ended half way leaves the old state or the new one.
function saveState(s) {
  if (!s.stateFile) return;
  const keep = ({ kid, alg, kty, jwk, privateJwk }) => ({ kid, alg, kty, jwk, privateJwk });
  const state = {
    pairs: s.pairs.map((p) => ({ EC: keep(p.EC), RSA: keep(p.RSA) })),
    refresh: [...s.people.refresh],
    pats: [...s.pats],
  };
  const tmp = `${s.stateFile}.${process.pid}.tmp`;
  const fd = fs.openSync(tmp, 'w', 0o600);
  try {
    fs.fchmodSync(fd, 0o600);
    fs.writeSync(fd, JSON.stringify(state));
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(tmp, s.stateFile);
}

// The session record is copied by serve(), so the state that promises and
// timers change lives in one object of its own.
function makeSession(opts) {
  const s = {
    issuer: opts.issuer ?? DEFAULT_ISSUER,
    internalToken: opts.internal_token ?? DEFAULT_INTERNAL_TOKEN,
    pairs: [], // newest first; [0] is current
    pats: new Map(), // token -> identity
    failures: [],
    ready: null,
    // Only the default session, the first one made, keeps a state file:
    // the file is named on the command line, never by a session's options.
    stateFile: sessionsMade++ === 0 ? STATE_FILE : undefined,
  };
  s.people = makePeople();
  s.people.changed = () => saveState(s);
  const kept = s.stateFile ? loadState(s.stateFile) : null;
  s.ready = (kept ? pairsOf(kept) : newPair().then((p) => [p])).then((pairs) => {
    s.pairs = pairs;
    if (kept) {
      s.people.refresh = new Map(kept.refresh ?? []);
      s.pats = new Map(kept.pats ?? []);
    }
    saveState(s);
  });
  const every = Number(opts.rotate_seconds ?? 0);
  if (every > 0) {
    const t = setInterval(() => rotate(s, false), every * 1000);
    t.unref();
  }
  if (opts.person) {
    // One person who owns one organisation, for signing in by hand.
    s.people.users = [{ id: 'user-local', username: 'you', email: opts.person.email, password: opts.person.password,
      firstName: 'Local', lastName: 'Person' }];
    s.people.orgs = [{ id: 'org-local', name: 'My organisation', slug: 'my-organisation', members: ['user-local'],
      owner: 'user-local' }];
  }
  return { auth: s };
}

async function rotate(s, dropPrevious) {
  await s.ready;
  const p = await newPair();
  s.pairs = dropPrevious ? [p] : [p, s.pairs[0]];
  saveState(s);
  return s.pairs.flatMap((x) => [x.EC.kid, x.RSA.kid]);
}

const b64 = (v) => Buffer.from(typeof v === 'string' ? v : JSON.stringify(v)).toString('base64url');

async function mint(s, b) {
  await s.ready;
  const now = Math.floor(Date.now() / 1000);
  const alg = b.alg ?? 'ES256';
  const pair = s.pairs[0];
  const signer = alg === 'RS256' ? pair.RSA : pair.EC;
  const pick = (k, d) => (k in b ? b[k] : d);
  const claims = {
    sub: pick('sub', 'user-standin'),
    email: pick('email', 'person@example.test'),
    roles: pick('roles', ['member']),
    org_id: pick('org_id', 'org-standin'),
    org_role: pick('org_role', 'owner'),
    org_slug: pick('org_slug', 'standin'),
    sid: pick('sid', `sess-${crypto.randomBytes(4).toString('hex')}`),
    iss: pick('iss', s.issuer),
    iat: pick('iat', now),
    exp: pick('exp', now + Number(b.ttl_seconds ?? 900)),
    ...(b.nbf !== undefined ? { nbf: b.nbf } : {}),
    ...(b.claims ?? {}),
  };
  for (const k of Object.keys(claims)) if (claims[k] === null) delete claims[k];
  const kid = b.kid ?? signer.kid;
  const header = { alg, typ: 'JWT', ...(b.omit_kid ? {} : { kid }) };
  let token;
  if (alg === 'none') {
    token = `${b64(header)}.${b64(claims)}.`;
  } else if (alg.startsWith('HS')) {
    // An HMAC token "signed" with the EC key's public coordinates: what an
    // attacker would try against a server that confuses key kinds.
    const secret = new TextEncoder().encode(b.secret ?? pair.EC.jwk.x);
    token = await new jose.SignJWT(claims).setProtectedHeader(header).sign(secret);
  } else {
    token = await new jose.SignJWT(claims).setProtectedHeader(header).sign(signer.privateKey);
  }
  return { token, kid: b.omit_kid ? null : kid, exp: claims.exp ?? null };
}

// Verifies a user access token of this session, as the service itself would.
async function verifyUser(s, token) {
  await s.ready;
  const set = jose.createLocalJWKSet({ keys: s.pairs.flatMap((p) => [p.EC.jwk, p.RSA.jwk]) });
  try {
    const { payload } = await jose.jwtVerify(token, set, { issuer: s.issuer, algorithms: ['ES256', 'RS256'] });
    return payload;
  } catch {
    return null;
  }
}

function newPAT(s, b) {
  const token = b.token ?? `${PAT_PREFIX}${crypto.randomBytes(24).toString('base64url')}`;
  const identity = {
    userId: b.user_id ?? 'user-standin',
    email: b.email ?? 'person@example.test',
    roles: b.roles ?? ['member'],
    orgId: b.org_id ?? 'org-standin',
    orgRole: b.org_role ?? 'owner',
    orgSlug: b.org_slug ?? 'standin',
    scopes: b.scopes ?? ['murvo_cloud'],
    tokenId: `pat-${crypto.randomBytes(4).toString('hex')}`,
  };
  if (b.omit) for (const k of b.omit) delete identity[k];
  s.pats.set(token, identity);
  saveState(s);
  return { token, token_id: identity.tokenId };
}

async function handle(session, req, res, route, body) {
  const s = session.auth;
  // Accounts, organisations and the browser session (auth-people.mjs).
  if (cors(req, res)) return;
  const people = await peopleRoutes(s, req, res, route, body, {
    send: sendJSON,
    bearer,
    verify: (t) => verifyUser(s, t),
    mint: (claims) => mint(s, claims),
  });
  if (people !== false) return;
  if (route === '/.well-known/jwks.json' && req.method === 'GET') {
    const f = takeFailure(s, 'jwks');
    if (f && (await answerFailure(res, f))) return;
    await s.ready;
    return sendJSON(res, 200, { keys: s.pairs.flatMap((p) => [p.EC.jwk, p.RSA.jwk]) });
  }
  if (route === '/api/v1/internal/personal-access-tokens/validate' && req.method === 'POST') {
    const f = takeFailure(s, 'validate');
    if (f && (await answerFailure(res, f))) return;
    const presented = bearer(req) ?? '';
    const a = Buffer.from(presented);
    const b = Buffer.from(s.internalToken);
    if (!s.internalToken || a.length !== b.length || !crypto.timingSafeEqual(a, b)) {
      return sendJSON(res, 401, { success: false, error: { code: 'UNAUTHORIZED', message: 'bad internal token' } });
    }
    const identity = typeof body?.token === 'string' ? s.pats.get(body.token) : undefined;
    if (!identity) {
      return sendJSON(res, 401, { success: false, error: { code: 'INVALID_TOKEN', message: 'token not valid' } });
    }
    return sendJSON(res, 200, { success: true, data: identity });
  }
  if (route === '/api/v1/users/me/personal-access-tokens' && req.method === 'POST') {
    const f = takeFailure(s, 'mint_pat');
    if (f && (await answerFailure(res, f))) return;
    const claims = await verifyUser(s, bearer(req) ?? '');
    if (!claims) return sendJSON(res, 401, { success: false, error: { code: 'UNAUTHORIZED', message: 'sign in' } });
    const { token, token_id } = newPAT(s, {
      user_id: claims.sub,
      email: claims.email,
      roles: claims.roles,
      org_id: claims.org_id,
      org_role: claims.org_role,
      org_slug: claims.org_slug,
      scopes: Array.isArray(body?.scopes) ? body.scopes : [],
    });
    return sendJSON(res, 201, {
      success: true,
      data: { id: token_id, name: body?.name ?? '', scopes: s.pats.get(token).scopes, secret: token },
    });
  }
  return false;
}

async function control(session, req, res, sub, body) {
  const s = session.auth;
  const b = body ?? {};
  if (peopleControl(s, req, res, sub, body, sendJSON) !== false) return;
  if (sub === '/mint' && req.method === 'POST') return sendJSON(res, 200, await mint(s, b));
  if (sub === '/rotate' && req.method === 'POST') return sendJSON(res, 200, { kids: await rotate(s, !!b.drop_previous) });
  if (sub === '/keys' && req.method === 'GET') {
    await s.ready;
    return sendJSON(res, 200, {
      kids: s.pairs.flatMap((p) => [p.EC.kid, p.RSA.kid]),
      current: { EC: s.pairs[0].EC.kid, RSA: s.pairs[0].RSA.kid },
    });
  }
  if (sub === '/pats' && req.method === 'POST') return sendJSON(res, 201, newPAT(s, b));
  if (sub === '/revoke' && req.method === 'POST') {
    const revoked = s.pats.delete(b.token);
    saveState(s);
    return sendJSON(res, 200, { revoked });
  }
  if (sub === '/fail' && req.method === 'POST') {
    s.failures.push({ ...b });
    return sendJSON(res, 200, { ok: true });
  }
  return false;
}

serve({
  name: 'auth-service',
  defaults: (args) => ({
    issuer: args.issuer,
    internal_token: secretArg(args, 'internal-token'),
    rotate_seconds: args['rotate-seconds'],
    // --person EMAIL with the password in STANDIN_PASSWORD (or
    // --password-file): the default session starts with that account.
    person: args.person ? { email: args.person, password: secretArg(args, 'password') ?? '' } : undefined,
  }),
  makeSession,
  handle,
  control,
});
