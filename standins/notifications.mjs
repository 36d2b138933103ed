// Stand-in for the notifications service, which pushes notices to a person's
// devices.
//
//   node notifications.mjs [--port N] [--internal-token T] [--user-tokens a,b]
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
import { serve, sendJSON, sendRaw, bearer, sleep } from './common/sessions.mjs';

let nextID = 1;

function takeFailure(s, op) {
  const i = s.failures.findIndex((f) => f.op === op);
  if (i < 0) return null;
  const f = s.failures[i];
  f.times = (f.times ?? 1) - 1;
  if (f.times <= 0) s.failures.splice(i, 1);
  return f;
}

serve({
  name: 'notifications stand-in',
  defaults: (args) => ({
    internal_token: args['internal-token'] ?? '',
    user_tokens: args['user-tokens'] ? args['user-tokens'].split(',') : undefined,
  }),
  makeSession: (o) => ({
    internalToken: o.internal_token ?? '',
    userTokens: Array.isArray(o.user_tokens) ? o.user_tokens : null,
    failures: [],
    sent: [],
  }),
  control: async (s, req, res, route, body) => {
    if (route === '/fail' && req.method === 'POST') {
      s.failures.push({ times: 1, ...body });
      return sendJSON(res, 200, { pending: s.failures.length });
    }
    if (route === '/sent' && req.method === 'GET') return sendJSON(res, 200, s.sent);
    return false;
  },
  handle: async (s, req, res, route, body) => {
    if (route !== '/api/v1/notifications/send' || req.method !== 'POST') return false;
    const f = takeFailure(s, 'send');
    if (f) {
      if (f.delay_ms) await sleep(f.delay_ms);
      if (f.raw !== undefined) return sendRaw(res, f.status ?? 500, f.raw);
      if (f.body !== undefined) return sendJSON(res, f.status ?? 500, f.body);
      if (f.status) {
        res.writeHead(f.status);
        return res.end();
      }
    }
    const internal = req.headers['x-internal-token'];
    const tok = bearer(req);
    const ok =
      internal !== undefined
        ? s.internalToken !== '' && internal === s.internalToken
        : !!tok && (s.userTokens ? s.userTokens.includes(tok) : true);
    if (!ok) return sendJSON(res, 401, { success: false, error: 'unauthorized' });
    if (!body || typeof body !== 'object' || !body.userId || !body.title || !body.type) {
      return sendJSON(res, 400, { success: false, error: 'userId, type and title are required' });
    }
    const id = `ntf-${nextID++}`;
    s.sent.push({ id, ...body, headers: { 'x-internal-token': internal, authorization: req.headers['authorization'] } });
    return sendJSON(res, 202, { success: true, data: { id } });
  },
});
