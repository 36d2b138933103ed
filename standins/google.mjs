// Stand-in of Google's sign-in and Workspace APIs as the server uses them:
// the OAuth 2.0 consent page and token endpoint of an installed-app client
// with PKCE, userinfo and revocation, a Drive subset under the drive.file
// rule (only files created through it or picked are seen), Calendar events,
// Gmail drafts, and the API loader script whose Picker hands back the files a
// test chose.
//
// Addresses under a session's base URL: "/o/oauth2/v2/auth" (consent),
// "/token", "/v1/userinfo", "/revoke", "/drive/v3", "/upload/drive/v3",
// "/calendar/v3", "/gmail/v1", "/js/api.js".
//
// Session options: {"client_id", "client_secret", "redirect_uri" (expected;
// empty: any), "email" (the account that signs in), "files": [{"id", "name",
// "mimeType", "content", "parents", "trashed"}] (Drive files that exist but
// are not seen until picked), "picker": {"files": [{"id","name","mimeType"}],
// "action": "picked" | "cancel" | "error"}}.
//
// Control: POST /_sessions/<id>/consent {"error", "drop_scope", "no_refresh",
// "email"} sets the knobs of the next consents; POST /_sessions/<id>/picker
// sets the picker's answer; GET /_sessions/<id>/state gives codes, tokens
// (scopes, revoked), the Drive queries as parsed, uploads as parsed, files
// with their versions, events, drafts as decoded and what the picker saw.
import crypto from 'node:crypto';
import { serve, sendJSON, sendRaw } from './common/sessions.mjs';

const SCOPE_BASE = 'https://www.googleapis.com/auth/';
const FULL = {
  drive: SCOPE_BASE + 'drive.file',
  calendar: SCOPE_BASE + 'calendar.events',
  gmail: SCOPE_BASE + 'gmail.compose',
};
const ASKED = ['openid', 'email', FULL.drive, FULL.calendar, FULL.gmail];
const KEYS = [
  'access_type', 'client_id', 'code_challenge', 'code_challenge_method', 'include_granted_scopes', 'prompt',
  'redirect_uri', 'response_type', 'scope', 'state',
];
const FOLDER = 'application/vnd.google-apps.folder';
const DOC = 'application/vnd.google-apps.document';
const SHEET = 'application/vnd.google-apps.spreadsheet';

const apiError = (res, code, message) =>
  sendJSON(res, code, { error: { code, message, errors: [{ message, reason: 'invalid' }] } });
const oauthError = (res, error, description) =>
  sendJSON(res, 400, { error, error_description: description });
const esc = (t) => String(t).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
const b64url = (buf) => buf.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
const token = (p) => p + crypto.randomBytes(18).toString('hex');

// The request body as sent (the session server keeps it beside the request).
const rawOf = (s) => {
  const r = s.requests[s.requests.length - 1];
  return typeof r.body === 'string' ? r.body : JSON.stringify(r.body ?? '');
};
const formOf = (s) => Object.fromEntries(new URLSearchParams(rawOf(s)));

function bearerToken(s, req, scope) {
  const h = req.headers['authorization'] ?? '';
  if (!h.startsWith('Bearer ')) return { error: [401, 'Request is missing required authentication credential.'] };
  const t = s.access.get(h.slice(7));
  if (!t || t.revoked || t.expires < Date.now()) return { error: [401, 'Request had invalid authentication credentials.'] };
  if (scope && !t.scopes.includes(scope)) return { error: [403, 'Request had insufficient authentication scopes.'] };
  return { token: t };
}

// ---- Drive query grammar: quoted strings with backslash escapes, and/or/not, parentheses.
function lex(q) {
  const out = [];
  let i = 0;
  while (i < q.length) {
    const c = q[i];
    if (/\s/.test(c)) { i++; continue; }
    if (c === "'") {
      let v = '';
      i++;
      for (;;) {
        if (i >= q.length) throw new Error('unterminated string');
        if (q[i] === '\\') {
          if (i + 1 >= q.length) throw new Error('dangling escape');
          v += q[i + 1];
          i += 2;
          continue;
        }
        if (q[i] === "'") { i++; break; }
        v += q[i++];
      }
      out.push({ t: 'str', v });
      continue;
    }
    if (c === '(' || c === ')') { out.push({ t: c }); i++; continue; }
    if (c === '!' && q[i + 1] === '=') { out.push({ t: 'op', v: '!=' }); i += 2; continue; }
    if (c === '=') { out.push({ t: 'op', v: '=' }); i++; continue; }
    const m = q.slice(i).match(/^[A-Za-z_][A-Za-z0-9_]*/);
    if (!m) throw new Error(`unexpected ${c}`);
    const w = m[0];
    i += w.length;
    if (w === 'and' || w === 'or' || w === 'not') out.push({ t: w });
    else if (w === 'contains') out.push({ t: 'op', v: 'contains' });
    else if (w === 'true' || w === 'false') out.push({ t: 'bool', v: w === 'true' });
    else out.push({ t: 'id', v: w });
  }
  return out;
}

function parseQuery(q) {
  const toks = lex(q);
  let p = 0;
  const peek = () => toks[p];
  const take = (t) => {
    if (!toks[p] || toks[p].t !== t) throw new Error(`expected ${t}`);
    return toks[p++];
  };
  const term = () => {
    if (peek()?.t === 'not') { p++; return { not: term() }; }
    if (peek()?.t === '(') { p++; const e = or(); take(')'); return e; }
    const field = take('id').v;
    const op = take('op').v;
    const v = toks[p++];
    if (!v || (v.t !== 'str' && v.t !== 'bool')) throw new Error('expected a value');
    if (!['name', 'trashed', 'mimeType'].includes(field)) throw new Error(`unknown field ${field}`);
    return { field, op, value: v.v };
  };
  const and = () => {
    let l = term();
    while (peek()?.t === 'and') { p++; l = { and: [l, term()] }; }
    return l;
  };
  const or = () => {
    let l = and();
    while (peek()?.t === 'or') { p++; l = { or: [l, and()] }; }
    return l;
  };
  const e = or();
  if (p !== toks.length) throw new Error('trailing tokens');
  return e;
}

function matches(e, f) {
  if (e.and) return matches(e.and[0], f) && matches(e.and[1], f);
  if (e.or) return matches(e.or[0], f) || matches(e.or[1], f);
  if (e.not) return !matches(e.not, f);
  const v = f[e.field];
  if (e.op === 'contains') return String(v).toLowerCase().includes(String(e.value).toLowerCase());
  if (e.op === '=') return v === e.value;
  return v !== e.value;
}

// ---- multipart/related
function parseMultipart(s, contentType) {
  const m = /boundary=([^;\s]+)/.exec(contentType ?? '');
  if (!m) throw new Error('no boundary');
  const boundary = m[1];
  const raw = rawOf(s);
  const parts = raw.split(`--${boundary}`);
  // "", part1, part2, "--\r\n"
  if (parts.length !== 4 || parts[0] !== '' || parts[3] !== '--\r\n') throw new Error('malformed multipart body');
  const parse = (p) => {
    if (!p.startsWith('\r\n') || !p.endsWith('\r\n')) throw new Error('part not framed by CR LF');
    const body = p.slice(2, -2);
    const sep = body.indexOf('\r\n\r\n');
    if (sep < 0) throw new Error('part without headers');
    const headers = Object.fromEntries(
      body.slice(0, sep).split('\r\n').map((l) => [l.slice(0, l.indexOf(':')).toLowerCase(), l.slice(l.indexOf(':') + 1).trim()]),
    );
    return { headers, content: body.slice(sep + 4) };
  };
  const meta = parse(parts[1]);
  const media = parse(parts[2]);
  return { boundary, metadataText: meta.content, metadataType: meta.headers['content-type'], metadata: JSON.parse(meta.content), mediaType: media.headers['content-type'], content: media.content };
}

const now = () => new Date().toISOString();
const view = (f) => ({ kind: 'drive#file', id: f.id, name: f.name, mimeType: f.mimeType, modifiedTime: f.modifiedTime, webViewLink: `https://docs.example/d/${f.id}` });

function loaderScript(s, base) {
  return `// API loader of the stand-in: its Picker answers with the files the test chose.
(function () {
  var seen = ${JSON.stringify(base + '/_picker/seen')};
  var answer = ${JSON.stringify({ files: s.picker.files, action: s.picker.action })};
  var P = {
    Response: { ACTION: 'action', DOCUMENTS: 'docs' },
    Action: { PICKED: 'picked', CANCEL: 'cancel', ERROR: 'error', LOADED: 'loaded' },
    Document: { ID: 'id', NAME: 'name', MIME_TYPE: 'mimeType' },
    Feature: { MULTISELECT_ENABLED: 'multiselectEnabled' },
    DocsView: function () { var v = { folders: false, selectFolders: false };
      this.setIncludeFolders = function (b) { v.folders = b; return this; };
      this.setSelectFolderEnabled = function (b) { v.selectFolders = b; return this; };
      this.state = v; },
    PickerBuilder: function () { var o = { views: [], features: [] };
      this.addView = function (x) { o.views.push(x.state); return this; };
      this.enableFeature = function (f) { o.features.push(f); return this; };
      this.setOAuthToken = function (t) { o.token = t; return this; };
      this.setDeveloperKey = function (k) { o.key = k; return this; };
      this.setAppId = function (a) { o.app = a; return this; };
      this.setOrigin = function (x) { o.origin = x; return this; };
      this.setCallback = function (c) { o.callback = c; return this; };
      this.build = function () { return { setVisible: function (b) { if (!b) return;
        var report = { token: o.token, key: o.key, app: o.app, origin: o.origin, features: o.features, views: o.views };
        fetch(seen, { method: 'POST', mode: 'no-cors', body: JSON.stringify(report) }).then(function () {
          var data = { action: answer.action };
          if (answer.action === 'picked') data.docs = answer.files.map(function (f) { return { id: f.id, name: f.name, mimeType: f.mimeType }; });
          setTimeout(function () { o.callback({ action: 'loaded' }); o.callback(data); }, 50);
        }); } }; };
    }
  };
  window.google = window.google || {};
  window.google.picker = P;
  window.gapi = { load: function (name, opts) { setTimeout(function () {
    if (name === 'picker') opts.callback(); else if (opts.onerror) opts.onerror(); }, 0); } };
})();
`;
}

serve({
  name: 'google',
  defaults: () => ({}),
  makeSession: (o) => ({
    clientID: o.client_id ?? 'standin-client.apps.googleusercontent.com',
    clientSecret: o.client_secret ?? 'standin-secret',
    redirectURI: o.redirect_uri ?? '',
    knobs: { email: o.email ?? 'person@example.com' },
    codes: new Map(),
    refresh: new Map(),
    access: new Map(),
    revoked: [],
    files: new Map((o.files ?? []).map((f) => [f.id, { trashed: false, parents: ['root'], mimeType: 'text/plain', ...f, versions: [f.content ?? ''], visible: false, modifiedTime: now() }])),
    queries: [],
    uploads: [],
    events: [],
    drafts: [],
    picker: { files: o.picker?.files ?? [], action: o.picker?.action ?? 'picked' },
    pickerSeen: [],
    next: 1,
  }),
  control: async (s, req, res, route, body) => {
    if (route === '/consent' && req.method === 'POST') {
      s.knobs = { ...s.knobs, ...(body ?? {}) };
      return sendJSON(res, 200, s.knobs);
    }
    if (route === '/picker' && req.method === 'POST') {
      Object.assign(s.picker, body ?? {});
      return sendJSON(res, 200, s.picker);
    }
    if (route === '/state' && req.method === 'GET') {
      return sendJSON(res, 200, {
        codes: [...s.codes.values()],
        refresh: [...s.refresh.entries()].map(([t, r]) => ({ token: t, ...r })),
        access: [...s.access.entries()].map(([t, a]) => ({ token: t, ...a })),
        revoked: s.revoked,
        queries: s.queries,
        uploads: s.uploads,
        files: [...s.files.values()],
        events: s.events,
        drafts: s.drafts,
        picker_seen: s.pickerSeen,
      });
    }
    return false;
  },
  handle: async (s, req, res, route, body, url) => {
    const q = url.searchParams;
    const M = req.method;
    const base = `http://${req.headers.host}/s/${s.id}`;

    if (M === 'GET' && route === '/o/oauth2/v2/auth') {
      const keys = [...q.keys()].sort();
      const problems = [];
      if (JSON.stringify(keys) !== JSON.stringify(KEYS)) problems.push(`query keys are ${keys.join(',')}`);
      const want = { access_type: 'offline', code_challenge_method: 'S256', include_granted_scopes: 'true', prompt: 'consent', response_type: 'code', client_id: s.clientID };
      for (const [k, v] of Object.entries(want)) if (q.get(k) !== v) problems.push(`${k} is ${q.get(k)}`);
      if (q.get('scope') !== ASKED.join(' ')) problems.push(`scope is ${q.get('scope')}`);
      if (!/^[A-Za-z0-9_-]{43}$/.test(q.get('code_challenge') ?? '')) problems.push('code_challenge is not S256');
      if (s.redirectURI && q.get('redirect_uri') !== s.redirectURI) problems.push(`redirect_uri is ${q.get('redirect_uri')}`);
      if (!q.get('state')) problems.push('state is missing');
      if (problems.length) return sendRaw(res, 400, `<!doctype html><title>Error 400</title><p>${esc(problems.join('; '))}</p>`, 'text/html');
      const back = new URL(q.get('redirect_uri'));
      if (s.knobs.error) {
        back.searchParams.set('error', s.knobs.error);
        back.searchParams.set('state', q.get('state'));
      } else {
        const code = '4/' + token('c');
        const scopes = ASKED.filter((x) => x !== s.knobs.drop_scope && x !== FULL[s.knobs.drop_scope]);
        s.codes.set(code, { code, challenge: q.get('code_challenge'), redirect_uri: q.get('redirect_uri'), scopes, email: s.knobs.email, used: false, no_refresh: !!s.knobs.no_refresh });
        back.searchParams.set('state', q.get('state'));
        back.searchParams.set('code', code);
        back.searchParams.set('scope', scopes.join(' '));
      }
      res.writeHead(302, { Location: back.toString() });
      return res.end();
    }

    if (M === 'POST' && route === '/token') {
      const f = formOf(s);
      if (f.client_id !== s.clientID || f.client_secret !== s.clientSecret) return oauthError(res, 'invalid_client', 'The OAuth client was not found.');
      const issue = (scopes, email, refresh) => {
        const access = token('ya29.');
        s.access.set(access, { scopes, email, expires: Date.now() + 3599 * 1000, revoked: false, refresh });
        return { access_token: access, expires_in: 3599, scope: scopes.join(' '), token_type: 'Bearer' };
      };
      if (f.grant_type === 'authorization_code') {
        const c = s.codes.get(f.code);
        if (!c || c.used) return oauthError(res, 'invalid_grant', 'Malformed auth code.');
        if (f.redirect_uri !== c.redirect_uri) return oauthError(res, 'redirect_uri_mismatch', 'Bad Request');
        if (!f.code_verifier || b64url(crypto.createHash('sha256').update(f.code_verifier).digest()) !== c.challenge)
          return oauthError(res, 'invalid_grant', 'Invalid code verifier.');
        c.used = true;
        const out = issue(c.scopes, c.email, '');
        if (!c.no_refresh) {
          const rt = '1//' + token('r');
          s.refresh.set(rt, { scopes: c.scopes, email: c.email, revoked: false });
          out.refresh_token = rt;
          s.access.get(out.access_token).refresh = rt;
        }
        return sendJSON(res, 200, out);
      }
      if (f.grant_type === 'refresh_token') {
        const r = s.refresh.get(f.refresh_token);
        if (!r || r.revoked) return oauthError(res, 'invalid_grant', 'Token has been expired or revoked.');
        let scopes = r.scopes;
        if (f.scope !== undefined) {
          const asked = f.scope.split(' ').filter(Boolean);
          if (asked.some((x) => !r.scopes.includes(x))) return oauthError(res, 'invalid_scope', 'Some requested scopes were not granted.');
          scopes = asked;
        }
        return sendJSON(res, 200, issue(scopes, r.email, f.refresh_token));
      }
      return oauthError(res, 'unsupported_grant_type', `Invalid grant_type: ${f.grant_type}`);
    }

    if (M === 'GET' && route === '/v1/userinfo') {
      const a = bearerToken(s, req, null);
      if (a.error) return apiError(res, ...a.error);
      return sendJSON(res, 200, { sub: '1' + crypto.createHash('sha256').update(a.token.email).digest('hex').slice(0, 20), email: a.token.email, email_verified: true });
    }

    if (M === 'POST' && route === '/revoke') {
      const t = formOf(s).token;
      const r = s.refresh.get(t) ?? s.access.get(t);
      if (!r) return oauthError(res, 'invalid_token', 'Token expired or revoked');
      r.revoked = true;
      s.revoked.push(t);
      for (const a of s.access.values()) if (a.refresh === t) a.revoked = true;
      return sendJSON(res, 200, {});
    }

    if (route === '/_picker/seen' && M === 'POST') {
      let report = {};
      try { report = JSON.parse(rawOf(s)); } catch { /* recorded raw */ }
      s.pickerSeen.push(report);
      const t = s.access.get(report.token);
      // The Picker grants this client the files chosen with a valid token.
      if (t && !t.revoked && t.scopes.includes(FULL.drive) && s.picker.action === 'picked')
        for (const f of s.picker.files) {
          const have = s.files.get(f.id);
          if (have) have.visible = true;
          else s.files.set(f.id, { id: f.id, name: f.name, mimeType: f.mimeType, parents: ['root'], trashed: false, versions: [''], visible: true, modifiedTime: now() });
        }
      res.writeHead(204, { 'Access-Control-Allow-Origin': '*' });
      return res.end();
    }
    if (M === 'GET' && route === '/js/api.js') return sendRaw(res, 200, loaderScript(s, base), 'text/javascript');

    let m;
    if (route.startsWith('/drive/v3/') || route.startsWith('/upload/drive/v3/')) {
      const a = bearerToken(s, req, FULL.drive);
      if (a.error) return apiError(res, ...a.error);
      const seen = (id) => {
        const f = s.files.get(id);
        return f && f.visible ? f : null;
      };
      if (M === 'GET' && route === '/drive/v3/files') {
        let expr = null;
        const text = q.get('q') ?? '';
        try {
          expr = text ? parseQuery(text) : null;
        } catch (e) {
          s.queries.push({ q: text, error: e.message });
          return apiError(res, 400, 'Invalid Value');
        }
        s.queries.push({ q: text, parsed: expr });
        const files = [...s.files.values()].filter((f) => f.visible && (!expr || matches(expr, f)));
        return sendJSON(res, 200, { files: files.slice(0, Number(q.get('pageSize') ?? 100)).map(view) });
      }
      if ((m = route.match(/^\/drive\/v3\/files\/([^/]+)(\/export)?$/)) && M === 'GET') {
        const f = seen(decodeURIComponent(m[1]));
        if (!f) return apiError(res, 404, `File not found: ${decodeURIComponent(m[1])}.`);
        const content = f.versions[f.versions.length - 1];
        if (m[2]) {
          if (f.mimeType === DOC && q.get('mimeType') === 'text/plain') return sendRaw(res, 200, content, 'text/plain');
          if (f.mimeType === SHEET && q.get('mimeType') === 'text/csv') return sendRaw(res, 200, content, 'text/csv');
          return apiError(res, 403, 'Export only supports Docs Editors files.');
        }
        if (q.get('alt') === 'media') {
          if (f.mimeType.startsWith('application/vnd.google-apps.')) return apiError(res, 403, 'Only files with binary content can be downloaded. Use Export with Docs Editors files.');
          res.writeHead(200, { 'Content-Type': f.mimeType });
          return res.end(f.bytes ? Buffer.from(f.bytes, 'base64') : content);
        }
        return sendJSON(res, 200, view(f));
      }
      if (M === 'POST' && route === '/upload/drive/v3/files' && q.get('uploadType') === 'multipart') {
        let up;
        try {
          up = parseMultipart(s, req.headers['content-type']);
        } catch (e) {
          return apiError(res, 400, `Malformed multipart body: ${e.message}`);
        }
        s.uploads.push(up);
        const parent = (up.metadata.parents ?? ['root'])[0];
        if (parent !== 'root' && !seen(parent)) return apiError(res, 404, `File not found: ${parent}.`);
        const id = '1' + crypto.randomBytes(16).toString('hex');
        const f = { id, name: up.metadata.name, mimeType: up.metadata.mimeType ?? up.mediaType, parents: [parent], trashed: false, versions: [up.content], visible: true, modifiedTime: now() };
        s.files.set(id, f);
        return sendJSON(res, 200, view(f));
      }
      if (M === 'PATCH' && (m = route.match(/^\/upload\/drive\/v3\/files\/([^/]+)$/)) && q.get('uploadType') === 'media') {
        const f = seen(decodeURIComponent(m[1]));
        if (!f) return apiError(res, 404, `File not found: ${decodeURIComponent(m[1])}.`);
        f.versions.push(rawOf(s));
        f.modifiedTime = now();
        f.lastUploadType = req.headers['content-type'];
        return sendJSON(res, 200, { id: f.id, modifiedTime: f.modifiedTime });
      }
      return false;
    }
    if ((m = route.match(/^\/calendar\/v3\/calendars\/([^/]+)\/events$/))) {
      const a = bearerToken(s, req, FULL.calendar);
      if (a.error) return apiError(res, ...a.error);
      const cal = decodeURIComponent(m[1]);
      if (M === 'POST') {
        const id = 'ev' + s.next++;
        const ev = { id, calendar: cal, sendUpdates: q.get('sendUpdates'), ...JSON.parse(rawOf(s)), htmlLink: `https://calendar.example/event?eid=${id}` };
        s.events.push(ev);
        return sendJSON(res, 200, { kind: 'calendar#event', ...ev });
      }
      if (M === 'GET') {
        const from = q.get('timeMin') ?? '', to = q.get('timeMax') ?? '';
        const items = s.events.filter((e) => e.calendar === cal && (!from || e.end.dateTime >= from) && (!to || e.start.dateTime <= to));
        return sendJSON(res, 200, { kind: 'calendar#events', items });
      }
    }
    if (M === 'POST' && route === '/gmail/v1/users/me/drafts') {
      const a = bearerToken(s, req, FULL.gmail);
      if (a.error) return apiError(res, ...a.error);
      const raw = JSON.parse(rawOf(s))?.message?.raw ?? '';
      if (/[+/=]/.test(raw)) return apiError(res, 400, 'Invalid value for ByteString: raw is not base64url');
      const text = Buffer.from(raw, 'base64url').toString('utf8');
      const [head, ...rest] = text.split('\r\n\r\n');
      const headers = Object.fromEntries(head.split('\r\n').map((l) => [l.slice(0, l.indexOf(':')), l.slice(l.indexOf(':') + 2)]));
      const id = 'r' + s.next++;
      s.drafts.push({ id, raw: text, headers, body: rest.join('\r\n\r\n') });
      return sendJSON(res, 200, { id, message: { id: 'm' + id, labelIds: ['DRAFT'] } });
    }
    return false;
  },
});

