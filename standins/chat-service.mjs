// Stand-in for the chat service: agent principals, channels and agent-authored
// messages.
//
//   node chat-service.mjs [--port N] (tokens: STANDIN_INTERNAL_TOKEN, STANDIN_USER_TOKENS=a,b or --internal-token-file F)
//
// Routes (under the session's base URL):
//   PUT  /api/v1/tumo/internal/agent-principals/<id>    internal token
//   PUT  /api/v1/tumo/agent-principals/<id>             a person's token
//   POST /api/v1/tumo/channels                          a person's token; {"name","topic","type","ownerSystem"}
//                                                       -> 201 {"data": {"id"}, "id"}
//   POST /api/v1/tumo/internal/channels/<id>/messages   internal token
//   POST /api/v1/tumo/channels/<id>/agent-messages      a person's token
//                                                       -> 201 {"data": {"id"}, "message": {"id"}, "id"}
//   GET  /api/v1/tumo/channels/<id>/messages?limit=N    a person's token -> {"data": [message...]}, oldest first
//   POST /api/v1/tumo/channels/<id>/messages            a person's token; {"content", "type", "replyToId"}
//                                                       -> 201 {"data": message}
//   GET  /api/v1/tumo/ws                                a websocket; the first frame must be
//                                                       {"type": "auth", "payload": {"token"}} with a person's
//                                                       token (else closed with 4001), then every new, changed
//                                                       and deleted message of the session arrives as
//                                                       {"type": "message.new"|"message.update"|"message.delete", "payload"}
// A message on the wire: {"id", "channelId", "content", "createdAt", "sender": {"userId", "isAgent",
// "displayName", "username", "profilePictureUrl"}, "attachments"}; an agent's name is the one its
// principal was registered with, a person's the token's "name" or "email" claim.
// Pages on loopback origins may call the person's routes (CORS).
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
// every request: GET /_sessions/<id>/requests. The live side: POST
// /_sessions/<id>/post {"channelId", "agentId", "content", "createdAt", "attachments"} adds an agent's
// message (as the internal route does, at the given time) and tells the sockets; POST
// /_sessions/<id>/update {"id", "content"} and /delete {"id"} change or remove one; POST
// /_sessions/<id>/drop closes every socket; GET /_sessions/<id>/sockets {"open", "auths"}.
import { serve, sendJSON, bearer } from './common/sessions.mjs';
import { addFailure, answerFailure, sessionTokens, takeFailure, tokenDefaults } from './common/scripted.mjs';
import { WebSocketServer } from 'ws';
import { cors } from './auth-people.mjs';

let nextID = 1;

// A failure of this service always answers: 500 unless it names a status.
const fail = (res, f) => answerFailure(res, { status: 500, ...f });

const refuse = (res, status, message) => sendJSON(res, status, { error: { message } });

const server = serve({
  name: 'chat service stand-in',
  defaults: tokenDefaults,
  makeSession: (o) => ({
    ...sessionTokens(o),
    strictChannels: !!o.strict_channels,
    failures: [],
    agents: {},
    channels: [],
    messages: [],
    sockets: new Set(),
    auths: 0,
  }),
  control: async (s, req, res, route, body) => {
    if (route === '/fail' && req.method === 'POST') return addFailure(s, res, body);
    if (route === '/state' && req.method === 'GET') {
      return sendJSON(res, 200, { agents: s.agents, channels: s.channels, messages: s.messages });
    }
    if (route === '/post' && req.method === 'POST') {
      if (!body?.channelId || !body?.agentId) return refuse(res, 400, 'channelId and agentId are required');
      const m = store(s, { channelId: body.channelId, agentId: body.agentId, content: body.content ?? '', attachments: body.attachments, via: 'control' }, body.createdAt);
      tell(s, 'message.new', wire(s, m));
      return sendJSON(res, 201, { data: wire(s, m) });
    }
    if ((route === '/update' || route === '/delete') && req.method === 'POST') {
      const m = s.messages.find((x) => x.id === body?.id);
      if (!m) return refuse(res, 404, 'no such message');
      if (route === '/update') {
        m.content = String(body.content ?? '');
        tell(s, 'message.update', wire(s, m));
      } else {
        s.messages.splice(s.messages.indexOf(m), 1);
        tell(s, 'message.delete', { id: m.id, channelId: m.channelId });
      }
      return sendJSON(res, 200, { ok: true });
    }
    if (route === '/drop' && req.method === 'POST') {
      for (const ws of s.sockets) ws.close(1012, 'dropped');
      return sendJSON(res, 200, { closed: s.sockets.size });
    }
    if (route === '/sockets' && req.method === 'GET') return sendJSON(res, 200, { open: s.sockets.size, auths: s.auths });
    return false;
  },
  handle: async (s, req, res, route, body, url) => {
    if (cors(req, res)) return;
    const tok = bearer(req);
    const internalOK = s.internalToken !== '' && tok === s.internalToken;
    const userOK = personToken(s, tok);
    let m;

    if ((m = route.match(/^\/api\/v1\/tumo\/channels\/([^/]+)\/messages$/)) && (req.method === 'GET' || req.method === 'POST')) {
      const f = takeFailure(s, req.method === 'GET' ? 'list' : 'send');
      if (f) return fail(res, f);
      if (!userOK) return refuse(res, 401, 'unauthorized');
      const channelId = decodeURIComponent(m[1]);
      if (s.strictChannels && !s.channels.some((c) => c.id === channelId)) return refuse(res, 404, 'no such channel');
      if (req.method === 'GET') {
        const limit = Math.max(1, Math.min(500, Number(url.searchParams.get('limit') ?? 100) || 100));
        const list = s.messages.filter((x) => x.channelId === channelId).slice(-limit);
        return sendJSON(res, 200, { data: list.map((x) => wire(s, x)) });
      }
      if (!body || typeof body !== 'object' || typeof body.content !== 'string' || body.content.trim() === '') return refuse(res, 400, 'content is required');
      const claims = claimsOf(tok);
      const posted = store(s, {
        channelId, content: body.content, type: body.type ?? 'text', replyToId: body.replyToId, via: 'person', bearer: tok,
        person: { userId: String(claims.sub ?? ''), displayName: String(claims.name ?? claims.email ?? ''), username: String(claims.username ?? claims.email ?? '') },
      });
      tell(s, 'message.new', wire(s, posted));
      return sendJSON(res, 201, { data: wire(s, posted) });
    }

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
      const { id } = store(s, { channelId, ...body, via: internal ? 'internal' : 'user', bearer: tok });
      tell(s, 'message.new', wire(s, s.messages.at(-1)));
      return sendJSON(res, 201, { data: { id }, message: { id }, id });
    }
    return false;
  },
});

function personToken(s, tok) {
  return !!tok && (s.userTokens ? s.userTokens.includes(tok) : tok !== s.internalToken);
}

// The claims of a person's JWT, read without checking it: the stand-in only
// needs a name to show.
function claimsOf(tok) {
  try {
    return JSON.parse(Buffer.from(String(tok).split('.')[1] ?? '', 'base64url').toString('utf8')) ?? {};
  } catch {
    return {};
  }
}

function store(s, fields, createdAt) {
  const at = createdAt && !Number.isNaN(Date.parse(createdAt)) ? new Date(createdAt).toISOString() : new Date().toISOString();
  const m = { id: `msg-${nextID++}`, ...fields, createdAt: at };
  s.messages.push(m);
  return m;
}

// wire: a stored message as the product sends it.
function wire(s, m) {
  const agent = m.agentId ? s.agents[m.agentId] : null;
  const sender = m.agentId
    ? { userId: m.agentId, isAgent: true, displayName: agent?.name ?? m.agentId, username: agent?.username ?? m.agentId, profilePictureUrl: agent?.avatarUrl ?? '' }
    : { userId: m.person?.userId ?? '', isAgent: false, displayName: m.person?.displayName ?? '', username: m.person?.username ?? '', profilePictureUrl: '' };
  return { id: m.id, channelId: m.channelId, content: m.content ?? '', createdAt: m.createdAt, sender, attachments: m.attachments ?? [] };
}

function tell(s, type, payload) {
  const frame = JSON.stringify({ type, payload });
  for (const ws of s.sockets) ws.send(frame);
}

const wss = new WebSocketServer({ noServer: true });

server.on('upgrade', (req, sock, head) => {
  const u = new URL(req.url, 'http://stand-in');
  const m = u.pathname.match(/^\/s\/([^/]+)(\/.*)$/);
  const s = m ? server.sessions.get(m[1]) : server.sessions.get('default');
  const route = m ? m[2] : u.pathname;
  if (!s || route !== '/api/v1/tumo/ws') {
    sock.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n');
    return;
  }
  s.requests.push({ method: 'GET', path: route, query: u.search, headers: req.headers, body: null, at: new Date().toISOString() });
  wss.handleUpgrade(req, sock, head, (ws) => {
    // Nothing is delivered until the socket has shown a person's token.
    const t = setTimeout(() => ws.close(4001, 'no auth'), 10000);
    ws.once('message', (data) => {
      clearTimeout(t);
      let f;
      try {
        f = JSON.parse(String(data));
      } catch {
        f = null;
      }
      if (f?.type !== 'auth' || !personToken(s, f?.payload?.token)) return ws.close(4001, 'unauthorized');
      s.auths++;
      s.sockets.add(ws);
      ws.on('close', () => s.sockets.delete(ws));
    });
    ws.on('close', () => clearTimeout(t));
  });
});
