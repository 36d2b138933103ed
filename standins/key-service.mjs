// Stand-in for the key service that mints scoped model keys.
//
//   node key-service.mjs [--port N] (tokens: STANDIN_INTERNAL_TOKEN, STANDIN_USER_TOKENS=a,b or --internal-token-file F)
//
// Routes (under the session's base URL):
//   POST   /internal/api-keys            service token; {"userId","orgId","name",
//                                        "tokenBudget"?, "unlimitedTokens"?, "ttlSeconds"}
//   POST   /api/v1/api-keys              a person's token; {"name","token_budget"?,"ttl_seconds"?}
//   GET    /internal/api-keys/<id>/status  {"data": {"usable", "reason"}}
//   DELETE /internal/api-keys/<id>       service token
//   DELETE /api/v1/api-keys/<id>         the person's token
//   GET    /api/v1/cloud-models          a person's token; {"data": [...]}
// Replies {"data": {"id", "key"}} on a mint and {"error": {"code", "message"}}
// on a refusal.
//
// Session options (POST /_sessions): "internal_token" (service token accepted;
// none: the internal routes refuse), "user_tokens" (accepted person tokens; absent:
// any non-empty token), "models" (the cloud model list), "reject_unlimited_internal"
// (an unlimited internal mint answers 403 UNSCOPED_KEY). Scripted failures:
// POST /_sessions/<id>/fail {"op": "mint"|"status"|"revoke"|"models",
// "status", "body" (JSON) or "raw" (text), "delay_ms", "times" (1)}.
// The ledger: GET /_sessions/<id>/keys {"live": [...], "revoked": [...]}, each
// key with its id, key, name, route, user and org (internal route), budget,
// unlimited flag and ttl. POST /_sessions/<id>/expire {"id"} makes a live key
// expire now: its status answers {"usable": false, "reason": "expired"}.
// The person's wallet, for the interface (bearer of a person's token, CORS
// for loopback pages): GET /api/v1/org-wallet/me/status -> {"data":
// {"member_limit": {"available"}}}, the amount in billionths of a dollar as a
// decimal string; POST /_sessions/<id>/wallet {"available"} sets it (null
// leaves member_limit out).
import { serve, sendJSON, bearer } from './common/sessions.mjs';
import { cors } from './auth-people.mjs';
import {
  addFailure, answerFailure, sessionTokens, takeFailure, tokenDefaults, userTokenOK,
} from './common/scripted.mjs';

let nextKey = 1;

function refuse(res, status, code, message) {
  return sendJSON(res, status, { error: { code, message } });
}

// A failure of this service always answers: 500 unless it names a status.
const fail = (res, f) => answerFailure(res, { status: 500, ...f });

function mint(s, fields) {
  const n = nextKey++;
  const rec = {
    id: `key-${n}`,
    key: `sk-standin-${n}-${Math.random().toString(36).slice(2, 10)}`,
    created: Date.now(),
    ...fields,
  };
  s.live.set(rec.id, rec);
  return rec;
}

serve({
  name: 'key service stand-in',
  defaults: tokenDefaults,
  makeSession: (o) => ({
    ...sessionTokens(o),
    models: o.models ?? [
      {
        id: 'cm-1', name: 'Stand-in Large', model_id: 'standin/large', provider_name: 'Stand-in',
        category: 'general', capabilities: ['tools', 'vision'], context_window: 200000,
        max_output_tokens: 8192, input_price_per_million: 3, output_price_per_million: 15,
      },
    ],
    rejectUnlimitedInternal: !!o.reject_unlimited_internal,
    failures: [],
    live: new Map(),
    revoked: [],
    available: o.available ?? '1999999999',
  }),
  control: async (s, req, res, route, body) => {
    if (route === '/fail' && req.method === 'POST') return addFailure(s, res, body);
    if (route === '/expire' && req.method === 'POST') {
      const k = s.live.get(body?.id);
      if (!k) return sendJSON(res, 404, { error: 'no such live key' });
      k.expired = true;
      return sendJSON(res, 200, { id: k.id });
    }
    if (route === '/keys' && req.method === 'GET') {
      return sendJSON(res, 200, { live: [...s.live.values()], revoked: s.revoked });
    }
    if (route === '/wallet' && req.method === 'POST') {
      s.available = body?.available ?? null;
      return sendJSON(res, 200, { available: s.available });
    }
    return false;
  },
  handle: async (s, req, res, route, body) => {
    if (cors(req, res)) return;
    const tok = bearer(req);
    if (route === '/api/v1/org-wallet/me/status' && req.method === 'GET') {
      if (!userTokenOK(s, tok)) return refuse(res, 401, 'UNAUTHORIZED', 'sign in first');
      const limit = s.available === null ? {} : { member_limit: { available: String(s.available) } };
      return sendJSON(res, 200, { success: true, data: limit });
    }
    const internalOK = s.internalToken !== '' && tok === s.internalToken;
    let m;

    if (route === '/internal/api-keys' && req.method === 'POST') {
      const f = takeFailure(s, 'mint');
      if (f) return fail(res, f);
      if (!internalOK) return refuse(res, 401, 'UNAUTHORIZED', 'invalid service token');
      if (!body || typeof body !== 'object') return refuse(res, 400, 'BAD_REQUEST', 'body must be JSON');
      if (!body.userId || !body.orgId || !body.name) return refuse(res, 400, 'BAD_REQUEST', 'userId, orgId and name are required');
      if (body.unlimitedTokens && s.rejectUnlimitedInternal) return refuse(res, 403, 'UNSCOPED_KEY', 'internal keys need a token budget');
      if (!body.unlimitedTokens && !(body.tokenBudget > 0)) return refuse(res, 400, 'BAD_REQUEST', 'tokenBudget must be positive');
      const k = mint(s, {
        route: 'internal', name: body.name, userId: body.userId, orgId: body.orgId,
        tokenBudget: body.tokenBudget ?? 0, unlimited: !!body.unlimitedTokens, ttlSeconds: body.ttlSeconds,
      });
      return sendJSON(res, 201, { data: { id: k.id, key: k.key, name: k.name } });
    }
    if (route === '/api/v1/api-keys' && req.method === 'POST') {
      const f = takeFailure(s, 'mint');
      if (f) return fail(res, f);
      if (!userTokenOK(s, tok)) return refuse(res, 401, 'UNAUTHORIZED', 'sign in first');
      if (!body || typeof body !== 'object' || !body.name) return refuse(res, 400, 'BAD_REQUEST', 'name is required');
      const k = mint(s, {
        route: 'user', name: body.name, userToken: tok, tokenBudget: body.token_budget ?? 0,
        unlimited: body.token_budget === undefined, ttlSeconds: body.ttl_seconds,
      });
      return sendJSON(res, 201, { data: { id: k.id, key: k.key, name: k.name } });
    }
    if ((m = route.match(/^\/internal\/api-keys\/([^/]+)\/status$/)) && req.method === 'GET') {
      const f = takeFailure(s, 'status');
      if (f) return fail(res, f);
      if (!internalOK) return refuse(res, 401, 'UNAUTHORIZED', 'invalid service token');
      const id = decodeURIComponent(m[1]);
      const k = s.live.get(id);
      if (k) {
        const expired = k.expired || (k.ttlSeconds !== undefined && Date.now() > k.created + k.ttlSeconds * 1000);
        return sendJSON(res, 200, { data: { usable: !expired, reason: expired ? 'expired' : '' } });
      }
      if (s.revoked.some((r) => r.id === id)) return sendJSON(res, 200, { data: { usable: false, reason: 'revoked' } });
      return refuse(res, 404, 'NOT_FOUND', 'no such key');
    }
    if ((m = route.match(/^\/(internal|api\/v1)\/api-keys\/([^/]+)$/)) && req.method === 'DELETE') {
      const f = takeFailure(s, 'revoke');
      if (f) return fail(res, f);
      const internal = m[1] === 'internal';
      if (internal ? !internalOK : !tok && !s.allowAnonymousRevoke) {
        return refuse(res, 401, 'UNAUTHORIZED', internal ? 'invalid service token' : 'sign in first');
      }
      const id = decodeURIComponent(m[2]);
      const k = s.live.get(id);
      if (!k) return refuse(res, 404, 'NOT_FOUND', 'no such key');
      if (!internal && k.route === 'user' && k.userToken !== tok) return refuse(res, 403, 'FORBIDDEN', 'not your key');
      s.live.delete(id);
      s.revoked.push({ ...k, revokedVia: internal ? 'internal' : 'user' });
      res.writeHead(204);
      return res.end();
    }
    if (route === '/api/v1/cloud-models' && req.method === 'GET') {
      const f = takeFailure(s, 'models');
      if (f) return fail(res, f);
      if (!userTokenOK(s, tok)) return refuse(res, 401, 'UNAUTHORIZED', 'sign in first');
      return sendJSON(res, 200, { data: s.models });
    }
    return false;
  },
});
