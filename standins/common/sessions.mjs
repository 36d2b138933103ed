// Shared machinery of the loopback stand-ins: a JSON HTTP server on 127.0.0.1
// whose state is kept per test session, so that parallel tests can share one
// running stand-in.
//
// A test creates a session with POST /_sessions (body: the session's options)
// and gets {"id", "base_url"}; the service's own routes then live under
// base_url ("/s/<id>/..."). Routes without the "/s/<id>" prefix use the
// session "default", made from the command-line options. GET
// /_sessions/<id>/requests lists what the session was asked, oldest first
// (a body's "password" is not kept); DELETE /_sessions/<id> forgets the
// session.
//
// Started with a control token (STANDIN_CONTROL_TOKEN, or
// --control-token-file F: what scripts/run gives every stand-in), every
// route under /_sessions answers only to "Authorization: Bearer <token>":
// on a machine that others use too, they could otherwise mint tokens the
// server accepts, script the model or read what the person sent. Without
// one (scripts/test and the tests that start their own), they stay open.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';

export function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a.startsWith('--')) {
      const eq = a.indexOf('=');
      if (eq > 0) out[a.slice(2, eq)] = a.slice(eq + 1);
      else out[a.slice(2)] = argv[i + 1] && !argv[i + 1].startsWith('--') ? argv[++i] : 'true';
    }
  }
  return out;
}

// secretArg gives a stand-in's token or key option NAME (for instance
// "internal-token") from the environment (STANDIN_INTERNAL_TOKEN) or from a
// file only its owner may read (--internal-token-file PATH), never from the
// command line, which every local user can read.
export function secretArg(args, name) {
  const env = `STANDIN_${name.toUpperCase().replace(/-/g, '_')}`;
  if (args[name] !== undefined) {
    process.stderr.write(`--${name} is not taken on the command line (every local user can read it); set ${env} or pass --${name}-file\n`);
    process.exit(2);
  }
  if ((process.env[env] ?? '') !== '') return process.env[env];
  const file = args[`${name}-file`];
  if (file === undefined) return undefined;
  const st = fs.statSync(file);
  if ((st.mode & 0o077) !== 0) {
    process.stderr.write(`${file} may be read by others (mode ${(st.mode & 0o777).toString(8)}); make it 0600\n`);
    process.exit(2);
  }
  return fs.readFileSync(file, 'utf8').trim();
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function sendJSON(res, status, value, headers = {}) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(body);
}

export function sendRaw(res, status, text, contentType = 'text/plain') {
  res.writeHead(status, { 'Content-Type': contentType });
  res.end(text);
}

// bearer returns the token of an "Authorization: Bearer x" header, or null.
export function bearer(req) {
  const h = req.headers['authorization'];
  if (typeof h !== 'string') return null;
  return h.startsWith('Bearer ') ? h.slice(7) : null;
}

// serve starts the stand-in. makeSession(options) builds a session's state;
// handle(session, req, res, route, body) answers a service route and returns
// false when it knows no such route. control(session, req, res, route, body)
// answers extra "/_sessions/<id>/..." routes the same way.
// A recorded body keeps everything but a password.
const recorded = (body) =>
  body && typeof body === 'object' && !Array.isArray(body) && 'password' in body
    ? { ...body, password: '(not recorded)' }
    : body;

function sameSecret(a, b) {
  const x = Buffer.from(String(a ?? ''));
  const y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

export function serve({ name, defaults, makeSession, handle, control }) {
  const args = parseArgs(process.argv.slice(2));
  const controlToken = secretArg(args, 'control-token');
  if (controlToken === '') {
    process.stderr.write(`${name}: the control token is empty\n`);
    process.exit(2);
  }
  const sessions = new Map();
  let next = 1;
  const create = (opts) => {
    const id = opts.id ?? `s${next++}-${Math.random().toString(36).slice(2, 8)}`;
    const s = { id, requests: [], ...makeSession({ ...opts }) };
    sessions.set(id, s);
    return s;
  };
  create({ ...defaults(args), id: 'default' });

  const server = http.createServer(async (req, res) => {
    try {
      const chunks = [];
      for await (const c of req) chunks.push(c);
      const raw = Buffer.concat(chunks).toString('utf8');
      let body = null;
      if (raw.length > 0) {
        try {
          body = JSON.parse(raw);
        } catch {
          body = undefined; // not JSON: the route sees undefined and raw
        }
      }
      const url = new URL(req.url, 'http://stand-in');
      const path = url.pathname;
      const base = `http://${req.headers.host}`;

      if ((path === '/_sessions' || path.startsWith('/_sessions/')) && controlToken !== undefined &&
          !sameSecret(bearer(req), controlToken)) {
        return sendJSON(res, 401, { error: 'the control routes need the control token' });
      }
      if (path === '/_sessions' && req.method === 'POST') {
        const s = create(body ?? {});
        return sendJSON(res, 201, { id: s.id, base_url: `${base}/s/${s.id}` });
      }
      let m = path.match(/^\/_sessions\/([^/]+)(\/.*)?$/);
      if (m) {
        const s = sessions.get(m[1]);
        if (!s) return sendJSON(res, 404, { error: 'no such session' });
        const sub = m[2] ?? '/';
        if (sub === '/' && req.method === 'DELETE') {
          sessions.delete(s.id);
          return sendJSON(res, 200, { ok: true });
        }
        if (sub === '/requests' && req.method === 'GET') return sendJSON(res, 200, s.requests);
        if (control && (await control(s, req, res, sub, body, url)) !== false) return;
        return sendJSON(res, 404, { error: 'unknown control route' });
      }

      let session = sessions.get('default');
      let route = path;
      m = path.match(/^\/s\/([^/]+)(\/.*)?$/);
      if (m) {
        session = sessions.get(m[1]);
        route = m[2] ?? '/';
        if (!session) return sendJSON(res, 404, { error: { code: 'NOT_FOUND', message: 'no such session' } });
      }
      session.requests.push({
        method: req.method,
        path: route,
        query: url.search,
        headers: req.headers,
        body: body === undefined ? raw : recorded(body),
        at: new Date().toISOString(),
        // The caller's port: requests with the same one came on one connection.
        port: req.socket.remotePort,
      });
      if ((await handle(session, req, res, route, body, url)) === false) {
        sendJSON(res, 404, { error: { code: 'NOT_FOUND', message: `${name}: no route ${req.method} ${route}` } });
      }
    } catch (err) {
      if (!res.headersSent) sendJSON(res, 500, { error: { message: `${name}: ${err?.message ?? err}` } });
      else res.destroy();
    }
  });

  const host = args.host ?? '127.0.0.1';
  // --prefer-port: the port is a wish (the one of the last start), not a
  // must: a port another program holds now, even as the near end of a
  // connection of its own, gives way to any free one.
  let port = Number(args.port ?? 0);
  const fail = (err) => {
    if (err.code === 'EADDRINUSE' && args['prefer-port'] === 'true' && port !== 0) {
      port = 0;
      server.once('error', fail);
      server.listen(0, host);
      return;
    }
    if (err.code === 'EADDRINUSE') process.stderr.write(`${name}: port ${port} on ${host} is taken\n`);
    else process.stderr.write(`${name}: ${err.message}\n`);
    process.exit(3);
  };
  server.once('error', fail);
  server.once('listening', () => {
    process.stdout.write(`http://${host}:${server.address().port}\n`);
  });
  server.listen(port, host);
  process.on('SIGTERM', () => process.exit(0));
  process.on('SIGINT', () => process.exit(0));
  // Started with STANDIN_PARENT_PID (scripts/run): ends with that process,
  // even when it was killed before it could stop its stand-ins.
  const parent = Number(process.env.STANDIN_PARENT_PID ?? 0);
  if (parent > 0) setInterval(() => process.ppid !== parent && process.exit(0), 500).unref();
  // For stand-ins that take websockets on the same port and find the session.
  server.sessions = sessions;
  return server;
}
