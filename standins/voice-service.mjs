// Stand-in for the realtime voice service's token endpoint.
//
//   node voice-service.mjs [--port N] [--api-key K]
//
// POST <base>/v1alpha/auth_tokens with the header "x-goog-api-key" mints a
// single-use token: {"name": "auth_tokens/<n>"} plus the request's times, as
// the service answers. A missing or wrong key answers 403 with an error
// object. Every request is recorded with its body (GET /_sessions/<id>/requests).
//
// Session options (POST /_sessions): "api_key" (the key accepted; absent: any
// non-empty key). Scripted failures: POST /_sessions/<id>/fail {"op": "mint",
// "status", "body" (JSON) or "raw" (text), "delay_ms", "times" (1)}; a failure
// with {"no_name": true} answers 200 without a "name". GET /_sessions/<id>/tokens
// lists the minted tokens with their bodies.
import { serve, sendJSON } from './common/sessions.mjs';
import { addFailure, answerFailure, takeFailure } from './common/scripted.mjs';

let next = 1;

serve({
  name: 'voice service stand-in',
  defaults: (args) => ({ api_key: args['api-key'] }),
  makeSession: (o) => ({ apiKey: o.api_key ?? null, failures: [], tokens: [] }),
  control: async (s, req, res, route, body) => {
    if (route === '/fail' && req.method === 'POST') return addFailure(s, res, body);
    if (route === '/tokens' && req.method === 'GET') return sendJSON(res, 200, { tokens: s.tokens });
    return false;
  },
  handle: async (s, req, res, route, body) => {
    if (route !== '/v1alpha/auth_tokens' || req.method !== 'POST') return false;
    const f = takeFailure(s, 'mint');
    if (f?.no_name) return sendJSON(res, 200, { uses: 1 });
    if (f && (await answerFailure(res, f))) return true;
    const key = req.headers['x-goog-api-key'];
    if (typeof key !== 'string' || key === '' || (s.apiKey !== null && key !== s.apiKey)) {
      return sendJSON(res, 403, {
        error: { code: 403, message: 'API key not valid. Please pass a valid API key.', status: 'PERMISSION_DENIED' },
      });
    }
    if (!body || typeof body !== 'object' || body.uses !== 1 || !body.expireTime || !body.bidiGenerateContentSetup) {
      return sendJSON(res, 400, { error: { code: 400, message: 'invalid auth token request', status: 'INVALID_ARGUMENT' } });
    }
    const name = `auth_tokens/standin-${next++}-${Math.random().toString(36).slice(2, 10)}`;
    s.tokens.push({ name, body });
    return sendJSON(res, 200, {
      name, uses: 1, expireTime: body.expireTime, newSessionExpireTime: body.newSessionExpireTime,
    });
  },
});
