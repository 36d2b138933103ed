// The people side of the auth-service stand-in: accounts, organisations and
// their members, and the browser session (sign-in, the refresh cookie,
// sign-out, switching organisation), answered with CORS for loopback pages so
// that a browser page on another port can call it with its cookies.
//
// Service routes (under the session's base URL):
//   POST /api/v1/auth/login        {"identifier", "password"} -> {"success", "data": {"accessToken", "user",
//                                  "refreshToken"}} and the cookie "refresh_token"; 401 for a bad password
//   POST /api/v1/auth/refresh      the cookie "refresh_token" -> {"data": {"accessToken"}} and a new cookie
//                                  (the old refresh token stops working); 401 without a live one
//   POST /api/v1/auth/logout       ends the cookie's session; always 200
//   POST /api/v1/auth/switch-org   bearer + cookie, {"orgId"} -> {"data": {"accessToken"}} for that
//                                  organisation; 403 when the person is not a member
//   GET  /api/v1/users/me          bearer -> {"data": user}
//   GET  /api/v1/organizations     bearer -> {"data": [organisation]} (the person's)
//   GET  /api/v1/organizations/<id>/members
//                                  bearer -> {"data": [{"id", "userId", "role", "user"}]}; 403 for a stranger
//
// Control routes (POST /_sessions/<id>/...):
//   people         {"users": [{"id", "username", "email", "password", "firstName", "lastName",
//                  "profilePictureUrl"}], "organizations": [{"id", "name", "slug", "members": [user id],
//                  "owner": user id (that member's tokens carry "org_role": "owner")}]}
//   token-options  claims and "ttl_seconds" for the access tokens these routes mint, as for "mint"
//                  (for instance {"ttl_seconds": 20}, or {"iss": "someone-else"} for tokens a server refuses)
//   people-fail    {"op": "login" | "refresh" | "switch" | "me" | "organizations", "status", "body", "times"}
import crypto from 'node:crypto';

import { takeFailure } from './common/scripted.mjs';

// changed() is called whenever the refresh tokens change (the auth stand-in
// keeps them in its state file).
export function makePeople() {
  return { users: [], orgs: [], refresh: new Map(), tokenOptions: {}, failures: [], changed: () => {} };
}

// Loopback pages, and the desktop shell's own pages (served by its fenwy:
// scheme), which are the interface the person signs in from.
const LOOPBACK_ORIGIN = /^(https?:\/\/(127\.\d+\.\d+\.\d+|localhost|\[::1\])(:\d+)?|fenwy:\/\/localhost)$/;

// cors admits those pages with their cookies; it answers a preflight
// itself and returns true then.
export function cors(req, res) {
  const origin = req.headers.origin;
  if (typeof origin !== 'string' || !LOOPBACK_ORIGIN.test(origin)) return false;
  res.setHeader('Access-Control-Allow-Origin', origin);
  res.setHeader('Access-Control-Allow-Credentials', 'true');
  res.setHeader('Vary', 'Origin');
  if (req.method !== 'OPTIONS') return false;
  res.writeHead(204, {
    'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
    'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] ?? 'Authorization, Content-Type',
    'Access-Control-Max-Age': '600',
  });
  res.end();
  return true;
}

export function cookie(req, name) {
  const h = req.headers.cookie;
  if (typeof h !== 'string') return null;
  for (const part of h.split(';')) {
    const i = part.indexOf('=');
    if (i > 0 && part.slice(0, i).trim() === name) return decodeURIComponent(part.slice(i + 1).trim());
  }
  return null;
}

const refreshCookie = (token, maxAge = 30 * 86400) =>
  `refresh_token=${encodeURIComponent(token)}; Path=/; HttpOnly; SameSite=Lax; Max-Age=${maxAge}`;

const publicUser = (u) => ({
  id: u.id,
  username: u.username ?? null,
  email: u.email ?? null,
  firstName: u.firstName ?? null,
  lastName: u.lastName ?? null,
  profilePictureUrl: u.profilePictureUrl ?? null,
});

const orgsOf = (p, userId) => p.orgs.filter((o) => (o.members ?? []).includes(userId));

const fail = (send, res, status, code, message) => send(res, status, { success: false, error: { code, message } });

// peopleRoutes answers the routes above; false for any other route.
// deps: {send(res, status, value, headers), mint(claims) -> {token}, verify(token) -> claims|null, bearer(req)}
export async function peopleRoutes(s, req, res, route, body, deps) {
  const p = s.people;
  const { send } = deps;
  const post = req.method === 'POST';
  const newSession = async (user, orgId) => {
    const org = p.orgs.find((o) => o.id === orgId);
    const { token } = await deps.mint({
      sub: user.id,
      email: user.email ?? null,
      org_id: orgId ?? null,
      org_slug: org?.slug ?? null,
      ...(org?.owner && org.owner === user.id ? { org_role: 'owner' } : {}),
      ...p.tokenOptions,
    });
    const refresh = `rt_${crypto.randomBytes(18).toString('base64url')}`;
    p.refresh.set(refresh, { userId: user.id, orgId });
    p.changed();
    return { token, refresh };
  };
  const injected = async (op) => {
    const f = takeFailure(p, op);
    if (!f) return false;
    send(res, f.status ?? 500, f.body ?? { success: false, error: { code: 'INJECTED', message: 'injected failure' } });
    return true;
  };
  const caller = async () => {
    const claims = await deps.verify(deps.bearer(req) ?? '');
    if (!claims) {
      fail(send, res, 401, 'UNAUTHORIZED', 'Sign in to continue');
      return null;
    }
    const user = p.users.find((u) => u.id === claims.sub) ?? { id: claims.sub, email: claims.email };
    return { claims, user };
  };

  if (route === '/api/v1/auth/login' && post) {
    if (await injected('login')) return;
    const id = typeof body?.identifier === 'string' ? body.identifier : '';
    const user = p.users.find((u) => u.username === id || u.email === id);
    const a = Buffer.from(String(body?.password ?? ''));
    const b = Buffer.from(String(user?.password ?? ''));
    if (!user || a.length !== b.length || !crypto.timingSafeEqual(a, b)) {
      return fail(send, res, 401, 'INVALID_CREDENTIALS', 'Invalid username or password');
    }
    const { token, refresh } = await newSession(user, orgsOf(p, user.id)[0]?.id ?? null);
    return send(
      res,
      200,
      { success: true, data: { accessToken: token, refreshToken: refresh, user: publicUser(user) } },
      { 'Set-Cookie': refreshCookie(refresh) },
    );
  }
  if (route === '/api/v1/auth/refresh' && post) {
    if (await injected('refresh')) return;
    const presented = cookie(req, 'refresh_token');
    const held = presented ? p.refresh.get(presented) : undefined;
    const user = held && p.users.find((u) => u.id === held.userId);
    if (!held || !user) return fail(send, res, 401, 'SESSION_EXPIRED', 'Session expired');
    p.refresh.delete(presented);
    const { token, refresh } = await newSession(user, held.orgId);
    return send(res, 200, { success: true, data: { accessToken: token } }, { 'Set-Cookie': refreshCookie(refresh) });
  }
  if (route === '/api/v1/auth/logout' && post) {
    const presented = cookie(req, 'refresh_token');
    if (presented && p.refresh.delete(presented)) p.changed();
    return send(res, 200, { success: true }, { 'Set-Cookie': refreshCookie('', 0) });
  }
  if (route === '/api/v1/auth/switch-org' && post) {
    if (await injected('switch')) return;
    const who = await caller();
    if (!who) return;
    const orgId = typeof body?.orgId === 'string' ? body.orgId : '';
    if (!orgsOf(p, who.user.id).some((o) => o.id === orgId)) {
      return fail(send, res, 403, 'FORBIDDEN', 'Not a member of that organization');
    }
    const presented = cookie(req, 'refresh_token');
    if (presented) p.refresh.delete(presented);
    const { token, refresh } = await newSession(who.user, orgId);
    return send(res, 200, { success: true, data: { accessToken: token } }, { 'Set-Cookie': refreshCookie(refresh) });
  }
  if (route === '/api/v1/users/me' && req.method === 'GET') {
    if (await injected('me')) return;
    const who = await caller();
    if (!who) return;
    return send(res, 200, { success: true, data: publicUser(who.user) });
  }
  if (route === '/api/v1/organizations' && req.method === 'GET') {
    if (await injected('organizations')) return;
    const who = await caller();
    if (!who) return;
    const list = orgsOf(p, who.user.id).map((o) => ({ id: o.id, name: o.name, slug: o.slug ?? null }));
    return send(res, 200, { success: true, data: list });
  }
  const m = route.match(/^\/api\/v1\/organizations\/([^/]+)\/members$/);
  if (m && req.method === 'GET') {
    const who = await caller();
    if (!who) return;
    const org = orgsOf(p, who.user.id).find((o) => o.id === decodeURIComponent(m[1]));
    if (!org) return fail(send, res, 403, 'FORBIDDEN', 'Not a member of that organization');
    const data = (org.members ?? []).map((uid, i) => {
      const u = p.users.find((x) => x.id === uid) ?? { id: uid };
      return { id: `mem-${i + 1}`, userId: uid, role: i === 0 ? 'owner' : 'member', user: publicUser(u) };
    });
    return send(res, 200, { success: true, data });
  }
  return false;
}

export function peopleControl(s, req, res, sub, body, send) {
  const p = s.people;
  if (sub === '/people' && req.method === 'POST') {
    p.users = Array.isArray(body?.users) ? body.users : [];
    p.orgs = Array.isArray(body?.organizations) ? body.organizations : [];
    return send(res, 200, { ok: true });
  }
  if (sub === '/token-options' && req.method === 'POST') {
    p.tokenOptions = body ?? {};
    return send(res, 200, { ok: true });
  }
  if (sub === '/people-fail' && req.method === 'POST') {
    p.failures.push({ ...(body ?? {}) });
    return send(res, 200, { ok: true });
  }
  return false;
}
