// Stand-in for the realtime voice service's token endpoint.
//
//   node voice-service.mjs [--port N] (key: STANDIN_API_KEY or --api-key-file F)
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
//
// The live socket: a websocket at <base>/ws/google.ai.generativelanguage.
// v1alpha.GenerativeService.BidiGenerateContentConstrained?access_token=<token>
// takes only a token this session minted, once. Each connection plays the
// next script of the session's "live" list (POST /_sessions/<id>/live {"scripts":
// [[step, ...], ...]}, one per connection in order; none: answer the set-up and
// wait). A step waits for what it names, then sends and/or closes:
//   {"wait": "setup" | "audio:<n>" (n audio chunks in all) | "tool_response" |
//    "client_content" (a turn of text, as a voice preview sends),
//    "delay_ms", "send": a service message, "close": {"code", "reason"}}
// GET /_sessions/<id>/live lists the connections: the token, the set-up, every
// audio chunk ({"at" ms, "mime", "bytes", "data"}), the tool responses and
// the turns of text (client_content).
import { WebSocketServer } from 'ws';
import { secretArg, serve, sendJSON } from './common/sessions.mjs';
import { addFailure, answerFailure, takeFailure } from './common/scripted.mjs';

let next = 1;

const server = serve({
  name: 'voice service stand-in',
  defaults: (args) => ({ api_key: secretArg(args, 'api-key') }),
  makeSession: (o) => ({ apiKey: o.api_key ?? null, failures: [], tokens: [], used: new Set(), scripts: [], live: [] }),
  control: async (s, req, res, route, body) => {
    if (route === '/fail' && req.method === 'POST') return addFailure(s, res, body);
    if (route === '/live' && req.method === 'POST') {
      s.scripts.push(...(body?.scripts ?? []));
      return sendJSON(res, 200, { ok: true });
    }
    if (route === '/live' && req.method === 'GET') return sendJSON(res, 200, { connections: s.live.map(({ ws, waiters, ...c }) => c) });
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

const LIVE = '/ws/google.ai.generativelanguage.v1alpha.GenerativeService.BidiGenerateContentConstrained';
const wss = new WebSocketServer({ noServer: true });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

server.on('upgrade', (req, sock, head) => {
  const url = new URL(req.url, 'http://stand-in');
  const m = url.pathname.match(/^\/s\/([^/]+)(\/.*)$/);
  const s = m ? server.sessions.get(m[1]) : server.sessions.get('default');
  const route = m ? m[2] : url.pathname;
  const token = url.searchParams.get('access_token') ?? '';
  // Only a token this session minted, and each only once.
  if (!s || route !== LIVE || !s.tokens.some((t) => t.name === token) || s.used.has(token)) {
    sock.end('HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n\r\n');
    return;
  }
  s.used.add(token);
  wss.handleUpgrade(req, sock, head, (ws) => live(s, ws, token));
});

function live(s, ws, token) {
  const start = Date.now();
  const c = { token, setup: null, audio: [], tool_responses: [], client_content: [], closed: null, ws, waiters: [] };
  s.live.push(c);
  const wake = () => {
    for (const w of [...c.waiters]) if (w.ready()) (c.waiters.splice(c.waiters.indexOf(w), 1), w.go());
  };
  const until = (ready) => new Promise((go) => (ready() ? go() : c.waiters.push({ ready, go })));
  ws.on('message', (data) => {
    let msg;
    try {
      msg = JSON.parse(String(data));
    } catch {
      return;
    }
    if (msg.setup) c.setup = msg.setup;
    const audio = msg.realtimeInput?.audio;
    if (audio) c.audio.push({ at: Date.now() - start, mime: audio.mimeType, bytes: Buffer.from(audio.data ?? '', 'base64').length, data: audio.data });
    if (msg.toolResponse) c.tool_responses.push(msg.toolResponse);
    if (msg.clientContent) c.client_content.push(msg.clientContent);
    wake();
  });
  ws.on('close', (code) => {
    c.closed = code;
    wake();
  });
  const script = s.scripts.shift() ?? [{ wait: 'setup', send: { setupComplete: {} } }];
  (async () => {
    let responses = 0;
    for (const step of script) {
      if (step.wait === 'setup') await until(() => c.setup !== null || c.closed !== null);
      else if (step.wait === 'tool_response') {
        const want = ++responses;
        await until(() => c.tool_responses.length >= want || c.closed !== null);
      } else if (step.wait === 'client_content') {
        await until(() => c.client_content.length >= 1 || c.closed !== null);
      } else if (typeof step.wait === 'string' && step.wait.startsWith('audio:')) {
        const n = Number(step.wait.slice(6));
        await until(() => c.audio.length >= n || c.closed !== null);
      }
      if (c.closed !== null) return;
      if (step.delay_ms) await sleep(step.delay_ms);
      if (step.send) ws.send(JSON.stringify(step.send));
      if (step.close) return ws.close(step.close.code ?? 1000, step.close.reason ?? '');
    }
  })();
}
