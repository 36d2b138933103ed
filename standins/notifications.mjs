// Stand-in for the notifications service, which pushes notices to a person's
// devices.
//
//   node notifications.mjs [--port N] (tokens: STANDIN_INTERNAL_TOKEN, STANDIN_USER_TOKENS=a,b or --internal-token-file F)
//
// POST /api/v1/notifications/send (under the session's base URL) with
// "X-Internal-Token" (the service token) or "Authorization: Bearer" (a
// person's token) and the body {"userId", "appId", "type", "title", "body",
// "data"?, "actionUrl"?}; answers 202 {"success": true, "data": {"id"}}. A
// request with no accepted credential answers 401; one without userId, title
// or type answers 400.
//
// Session options (POST /_sessions): "internal_token", "user_tokens" (absent:
// any non-empty bearer). Scripted failures: POST /_sessions/<id>/fail
// {"op": "send", "status", "body" or "raw", "times" (1), "delay_ms"}. What was
// delivered: GET /_sessions/<id>/sent (each with the headers it came with);
// every request: GET /_sessions/<id>/requests.
//
// The person's side, for the interface (bearer of a person's token, CORS for
// loopback pages):
//   GET  /api/v1/notifications?appId&limit          -> {"data": [notification]}, newest first
//   PUT  /api/v1/notifications/<id>/read             -> {"data": {"id", "isRead": true}}
//   PUT  /api/v1/notifications/mark-all-read?appId   -> {"data": {"updated"}}
//   POST /api/v1/devices/register {"endpoint", "keys": {"p256dh", "auth"}, "platform", "deviceName"}
//                                                    -> 201 {"data": {"id"}}; 400 without endpoint or keys
//   GET  /api/v1/notification-preferences?appId      -> {"data": preferences}
//   PUT  /api/v1/notification-preferences {"appId", ...changes} -> {"data": saved preferences}
// A notification sent for a person (above) is listed for every bearer of the
// session; the control route POST /_sessions/<id>/notifications
// {"items": [{"title", "body", "type", "data", "actionUrl", "isRead"}]} adds
// some directly; GET /_sessions/<id>/devices lists the registered devices.
import { serve, sendJSON, bearer } from './common/sessions.mjs';
import { cors } from './auth-people.mjs';
import {
  addFailure, answerFailure, sessionTokens, takeFailure, tokenDefaults, userTokenOK,
} from './common/scripted.mjs';

let nextID = 1;

function inboxAdd(s, it) {
  s.inbox.unshift({
    id: it.id ?? `ntf-${nextID++}`,
    title: it.title ?? '',
    body: it.body ?? '',
    type: it.type ?? 'ask',
    data: it.data ?? {},
    isRead: it.isRead === true,
    createdAt: it.createdAt ?? new Date().toISOString(),
    actionUrl: it.actionUrl ?? null,
  });
}

async function personRoutes(s, req, res, route, body, url) {
  if (!route.startsWith('/api/v1/notifications') && !route.startsWith('/api/v1/devices') && !route.startsWith('/api/v1/notification-preferences')) return false;
  if (!userTokenOK(s, bearer(req))) return sendJSON(res, 401, { success: false, error: { code: 'UNAUTHORIZED', message: 'unauthorized' } });
  if (route === '/api/v1/notifications' && req.method === 'GET') {
    const limit = Math.max(1, Math.min(100, Number(url.searchParams.get('limit') ?? 30) || 30));
    return sendJSON(res, 200, { success: true, data: s.inbox.slice(0, limit) });
  }
  if (route === '/api/v1/notifications/mark-all-read' && req.method === 'PUT') {
    let updated = 0;
    for (const n of s.inbox) if (!n.isRead) (n.isRead = true), updated++;
    return sendJSON(res, 200, { success: true, data: { updated } });
  }
  const m = route.match(/^\/api\/v1\/notifications\/([^/]+)\/read$/);
  if (m && req.method === 'PUT') {
    const n = s.inbox.find((x) => x.id === decodeURIComponent(m[1]));
    if (!n) return sendJSON(res, 404, { success: false, error: { code: 'NOT_FOUND', message: 'no such notification' } });
    n.isRead = true;
    return sendJSON(res, 200, { success: true, data: { id: n.id, isRead: true } });
  }
  if (route === '/api/v1/devices/register' && req.method === 'POST') {
    if (!body?.endpoint || !body?.keys?.p256dh || !body?.keys?.auth) {
      return sendJSON(res, 400, { success: false, error: { code: 'BAD_REQUEST', message: 'endpoint and keys are required' } });
    }
    const id = `dev-${nextID++}`;
    s.devices = s.devices.filter((d) => d.endpoint !== body.endpoint);
    s.devices.push({ id, endpoint: body.endpoint, keys: body.keys, platform: body.platform, deviceName: body.deviceName });
    return sendJSON(res, 201, { success: true, data: { id } });
  }
  if (route === '/api/v1/notification-preferences' && req.method === 'GET') return sendJSON(res, 200, { success: true, data: s.prefs });
  if (route === '/api/v1/notification-preferences' && req.method === 'PUT') {
    const { appId: _app, ...change } = body ?? {};
    for (const [k, v] of Object.entries(change)) if (typeof v === 'boolean') s.prefs[k] = v;
    return sendJSON(res, 200, { success: true, data: s.prefs });
  }
  return false;
}

serve({
  name: 'notifications stand-in',
  defaults: tokenDefaults,
  makeSession: (o) => ({
    ...sessionTokens(o),
    failures: [],
    sent: [],
    inbox: [],
    devices: [],
    prefs: { desktopEnabled: true, pushEnabled: true, emailEnabled: false },
  }),
  control: async (s, req, res, route, body) => {
    if (route === '/fail' && req.method === 'POST') return addFailure(s, res, body);
    if (route === '/sent' && req.method === 'GET') return sendJSON(res, 200, s.sent);
    if (route === '/devices' && req.method === 'GET') return sendJSON(res, 200, s.devices);
    if (route === '/notifications' && req.method === 'POST') {
      for (const it of body?.items ?? []) inboxAdd(s, it);
      return sendJSON(res, 200, { ok: true, count: s.inbox.length });
    }
    return false;
  },
  handle: async (s, req, res, route, body, url) => {
    if (cors(req, res)) return;
    if (route !== '/api/v1/notifications/send') return personRoutes(s, req, res, route, body, url);
    if (req.method !== 'POST') return false;
    const f = takeFailure(s, 'send');
    if (f && (await answerFailure(res, f))) return;
    const internal = req.headers['x-internal-token'];
    const tok = bearer(req);
    const ok =
      internal !== undefined
        ? s.internalToken !== '' && internal === s.internalToken
        : userTokenOK(s, tok);
    if (!ok) return sendJSON(res, 401, { success: false, error: 'unauthorized' });
    if (!body || typeof body !== 'object' || !body.userId || !body.title || !body.type) {
      return sendJSON(res, 400, { success: false, error: 'userId, type and title are required' });
    }
    const id = `ntf-${nextID++}`;
    inboxAdd(s, { ...body, id });
    s.sent.push({ id, ...body, headers: { 'x-internal-token': internal, authorization: req.headers['authorization'] } });
    return sendJSON(res, 202, { success: true, data: { id } });
  },
});
