// Stand-in for the chat service: agent principals, channels and agent-authored
// messages.
//
//   node chat-service.mjs [--port N] [--internal-token T] [--user-tokens a,b]
//
// Routes (under the session's base URL):
//   PUT  /api/v1/tumo/internal/agent-principals/<id>    internal token
//   PUT  /api/v1/tumo/agent-principals/<id>             a person's token
//   POST /api/v1/tumo/channels                          a person's token; {"name","topic","type","ownerSystem"}
//                                                       -> 201 {"data": {"id"}, "id"}
//   POST /api/v1/tumo/internal/channels/<id>/messages   internal token
//   POST /api/v1/tumo/channels/<id>/agent-messages      a person's token
//                                                       -> 201 {"data": {"id"}, "message": {"id"}, "id"}
// A wrong or missing token answers 401. Posts to an unknown channel are
// accepted (channels made elsewhere are unknown here) unless the session
// option "strict_channels" is set, then 404.
//
// Session options (POST /_sessions): "internal_token" (accepted service token;
// none: the internal routes refuse), "user_tokens" (accepted person tokens;
// absent: any non-empty token), "strict_channels". Scripted failures:
// POST /_sessions/<id>/fail {"op": "upsert"|"channel"|"post", "status",
// "body" (JSON) or "raw" (text), "delay_ms", "times" (1)}. State: GET
// /_sessions/<id>/state {"agents": {...}, "channels": [...], "messages": [...]};
// every request: GET /_sessions/<id>/requests.
import { serve, sendJSON, bearer } from './common/sessions.mjs';
import { addFailure, answerFailure, sessionTokens, takeFailure, tokenDefaults } from './common/scripted.mjs';

let nextID = 1;

// A failure of this service always answers: 500 unless it names a status.
const fail = (res, f) => answerFailure(res, { status: 500, ...f });

const refuse = (res, status, message) => sendJSON(res, status, { error: { message } });

serve({
  name: 'chat service stand-in',
  defaults: tokenDefaults,
  makeSession: (o) => ({
    ...sessionTokens(o),
    strictChannels: !!o.strict_channels,
    failures: [],
    agents: {},
    channels: [],
    messages: [],
  }),
  control: async (s, req, res, route, body) => {
    if (route === '/fail' && req.method === 'POST') return addFailure(s, res, body);
    if (route === '/state' && req.method === 'GET') {
      return sendJSON(res, 200, { agents: s.agents, channels: s.channels, messages: s.messages });
    }
    return false;
  },
  handle: async (s, req, res, route, body) => {
    const tok = bearer(req);
    const internalOK = s.internalToken !== '' && tok === s.internalToken;
    const userOK = !!tok && (s.userTokens ? s.userTokens.includes(tok) : tok !== s.internalToken);
    let m;

    if ((m = route.match(/^\/api\/v1\/tumo\/(internal\/)?agent-principals\/([^/]+)$/)) && req.method === 'PUT') {
      const f = takeFailure(s, 'upsert');
      if (f) return fail(res, f);
      if (m[1] ? !internalOK : !userOK) return refuse(res, 401, 'unauthorized');
      if (!body || typeof body !== 'object') return refuse(res, 400, 'body must be JSON');
      const id = decodeURIComponent(m[2]);
      s.agents[id] = { ...body, id, via: m[1] ? 'internal' : 'user', bearer: tok };
      return sendJSON(res, 200, { data: s.agents[id] });
    }
    if (route === '/api/v1/tumo/channels' && req.method === 'POST') {
      const f = takeFailure(s, 'channel');
      if (f) return fail(res, f);
      if (!userOK) return refuse(res, 401, 'unauthorized');
      if (!body || typeof body !== 'object' || !body.name) return refuse(res, 400, 'name is required');
      const id = `ch-${nextID++}`;
      s.channels.push({ id, ...body, bearer: tok });
      return sendJSON(res, 201, { data: { id }, id });
    }
    if ((m = route.match(/^\/api\/v1\/tumo\/(?:internal\/channels\/([^/]+)\/messages|channels\/([^/]+)\/agent-messages)$/)) && req.method === 'POST') {
      const f = takeFailure(s, 'post');
      if (f) return fail(res, f);
      const internal = m[1] !== undefined;
      if (internal ? !internalOK : !userOK) return refuse(res, 401, 'unauthorized');
      if (!body || typeof body !== 'object' || !body.agentId) return refuse(res, 400, 'agentId is required');
      const channelId = decodeURIComponent(internal ? m[1] : m[2]);
      if (s.strictChannels && !s.channels.some((c) => c.id === channelId)) return refuse(res, 404, 'no such channel');
      const id = `msg-${nextID++}`;
      s.messages.push({ id, channelId, ...body, via: internal ? 'internal' : 'user', bearer: tok });
      return sendJSON(res, 201, { data: { id }, message: { id }, id });
    }
    return false;
  },
});
