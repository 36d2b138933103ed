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
import { serve, sendJSON, bearer } from './common/sessions.mjs';
import {
  addFailure, answerFailure, sessionTokens, takeFailure, tokenDefaults, userTokenOK,
} from './common/scripted.mjs';

let nextID = 1;

serve({
  name: 'notifications stand-in',
  defaults: tokenDefaults,
  makeSession: (o) => ({
    ...sessionTokens(o),
    failures: [],
    sent: [],
  }),
  control: async (s, req, res, route, body) => {
    if (route === '/fail' && req.method === 'POST') return addFailure(s, res, body);
    if (route === '/sent' && req.method === 'GET') return sendJSON(res, 200, s.sent);
    return false;
  },
  handle: async (s, req, res, route, body) => {
    if (route !== '/api/v1/notifications/send' || req.method !== 'POST') return false;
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
    s.sent.push({ id, ...body, headers: { 'x-internal-token': internal, authorization: req.headers['authorization'] } });
    return sendJSON(res, 202, { success: true, data: { id } });
  },
});
