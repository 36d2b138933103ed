// Stand-in of the code host's App side: installations, installation access
// tokens, the install page and sign-in exchange, and the repository routes the
// agent tools use, over bare git repositories the tests make.
//
// Session options:
//   {"public_key": PEM of the App's key, "client_id": the App's client id,
//    "installations": [{"id", "account": {"login", "type"},
//                       "repository_selection", "repos": ["owner/name", ...]}],
//    "repos": {"owner/name": {"dir": bare repository, "default_branch": "main",
//              "public": true (anybody may read it, below)}},
//    "users": {"<user token>": [installation ids the person may manage]},
//    "codes": {"<code>": "<user token>"}, "client_secret": text,
//    "callback": URL the install page redirects to,
//    "install_code": code the install page hands on ("" leaves it out),
//    "install_id": installation id the install page reports}
//
// App-authenticated routes check the bearer app token: RS256 under the
// session's public key, "iss" the client id, "exp" - "iat" at most 600 s and
// not expired. Installation tokens carry the repositories and permissions
// they were minted with and are enforced on every later call; a revoked or
// unknown token gets 401. Paths are percent-decoded and their dot segments
// folded before routing, as the host's front ends do; the raw request target
// of every request is recorded (GET /_sessions/<id>/targets). A request
// without credentials may read the public repositories through the public
// reads of common/code-host.mjs (the skill import's road); others read as
// not found.
//
// Control: GET /_sessions/<id>/state gives tokens (with their grants and
// whether revoked), app tokens seen, issues, comments, pulls and reviews.
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import { secretArg, serve, sendJSON } from './common/sessions.mjs';
import { answerRead, bareRepoOf } from './common/code-host.mjs';

// --local --app-key-file KEY --client-id ID --callback URL (the client secret
// in STANDIN_CLIENT_SECRET), as scripts/run starts it: the default session is
// an App with that key and one installation on the account "you", and every
// visit of the install page signs "you" in anew, so connecting works more
// than once. It also holds one public repository, murvos/example-skills
// (the folder example-skills beside this file), that anybody may read.
function localDefaults(args) {
  if (args.local !== 'true') return {};
  const key = crypto.createPublicKey(fs.readFileSync(args['app-key-file'], 'utf8'));
  const examples = path.join(path.dirname(fileURLToPath(import.meta.url)), 'example-skills');
  return {
    repos: { 'murvos/example-skills': { dir: bareRepoOf(examples, 'Example skills'), public: true } },
    public_key: key.export({ type: 'spki', format: 'pem' }),
    client_id: args['client-id'] ?? '',
    client_secret: secretArg(args, 'client-secret') ?? '',
    callback: args.callback ?? '',
    installations: [{ id: 1001, account: { login: 'you', type: 'User' }, repository_selection: 'all', repos: [] }],
    install_id: 1001,
    local: true,
  };
}

function git(dir, args, input) {
  return execFileSync('git', ['--git-dir', dir, ...args], {
    maxBuffer: 64 * 1024 * 1024,
    input,
    encoding: 'buffer',
    stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'],
  });
}
const gitText = (dir, args, input) => git(dir, args, input).toString('utf8').trim();

function decodeRoute(route) {
  let decoded;
  try {
    decoded = route.split('/').map((p) => decodeURIComponent(p)).join('/');
  } catch {
    decoded = route;
  }
  return path.posix.normalize(decoded);
}

const b64url = (s) => Buffer.from(s.replace(/-/g, '+').replace(/_/g, '/'), 'base64');

function checkAppToken(s, req) {
  const h = req.headers['authorization'] ?? '';
  if (!h.startsWith('Bearer ')) return 'no app token';
  const parts = h.slice(7).split('.');
  if (parts.length !== 3) return 'malformed app token';
  let header, claims;
  try {
    header = JSON.parse(b64url(parts[0]).toString('utf8'));
    claims = JSON.parse(b64url(parts[1]).toString('utf8'));
  } catch {
    return 'malformed app token';
  }
  if (header.alg !== 'RS256') return 'app token is not RS256';
  const ok = crypto.verify('RSA-SHA256', Buffer.from(`${parts[0]}.${parts[1]}`), s.publicKey, b64url(parts[2]));
  if (!ok) return 'app token signature is invalid';
  if (claims.iss !== s.clientID) return 'app token issuer is wrong';
  if (!Number.isInteger(claims.iat) || !Number.isInteger(claims.exp)) return 'app token times are missing';
  if (claims.exp - claims.iat > 600) return 'app token lives too long';
  if (claims.exp <= Math.floor(Date.now() / 1000)) return 'app token is expired';
  s.appTokens.push(h.slice(7));
  return null;
}

const unauthorized = (res, message) =>
  sendJSON(res, 401, { message, documentation_url: 'https://docs.github.com/rest' });
const notFound = (res) => sendJSON(res, 404, { message: 'Not Found', documentation_url: 'https://docs.github.com/rest' });

function installationToken(s, req) {
  const h = req.headers['authorization'] ?? '';
  const v = h.startsWith('token ') ? h.slice(6) : h.startsWith('Bearer ') ? h.slice(7) : null;
  const t = v ? s.tokens.get(v) : null;
  if (!t || t.revoked || t.user) return null;
  return t;
}

const levels = { read: 1, write: 2 };
function allows(t, fullName, permission, level) {
  if (t.repos && !t.repos.includes(fullName.toLowerCase())) return false;
  return (levels[t.permissions[permission]] ?? 0) >= levels[level];
}

function sha1(dir, rev) {
  try {
    return gitText(dir, ['rev-parse', '--verify', '--quiet', rev]);
  } catch {
    return null;
  }
}

function blobAt(dir, ref, file) {
  try {
    const sha = gitText(dir, ['rev-parse', '--verify', '--quiet', `${ref}:${file}`]);
    const type = gitText(dir, ['cat-file', '-t', sha]);
    return { sha, type };
  } catch {
    return null;
  }
}

// Writes one file on a branch as a new commit whose parent is the branch's head.
function commitFile(dir, branch, file, content, message) {
  const parent = sha1(dir, `refs/heads/${branch}`);
  const env = { ...process.env, GIT_INDEX_FILE: path.join(dir, `index-${process.pid}-${Date.now()}`) };
  const run = (args, input) =>
    execFileSync('git', ['--git-dir', dir, ...args], { env, input, encoding: 'utf8' }).trim();
  if (parent) run(['read-tree', parent]);
  else run(['read-tree', '--empty']);
  const blob = run(['hash-object', '-w', '--stdin'], content);
  run(['update-index', '--add', '--cacheinfo', `100644,${blob},${file}`]);
  const tree = run(['write-tree']);
  const commitArgs = ['-c', 'user.name=Stand-in', '-c', 'user.email=stand-in@localhost', 'commit-tree', tree, '-m', message];
  if (parent) commitArgs.push('-p', parent);
  const commit = run(commitArgs);
  run(['update-ref', `refs/heads/${branch}`, commit]);
  return { commit, blob };
}

serve({
  name: 'github-app',
  defaults: localDefaults,
  makeSession: (o) => ({
    local: o.local === true,
    publicKey: o.public_key ?? null,
    clientID: o.client_id ?? '',
    clientSecret: o.client_secret ?? '',
    installations: o.installations ?? [],
    repos: Object.fromEntries(Object.entries(o.repos ?? {}).map(([k, v]) => [k.toLowerCase(), { name: k, ...v }])),
    users: o.users ?? {},
    codes: o.codes ?? {},
    callback: o.callback ?? '',
    installCode: o.install_code ?? '',
    installID: o.install_id ?? 0,
    tokens: new Map(),
    appTokens: [],
    targets: [],
    issues: [],
    comments: [],
    pulls: [],
    reviews: [],
    next: 1,
  }),
  control: (s, req, res, sub) => {
    if (sub === '/state' && req.method === 'GET') {
      return sendJSON(res, 200, {
        tokens: [...s.tokens.entries()].filter(([, t]) => !t.user).map(([value, t]) => ({ value, ...t })),
        app_tokens: s.appTokens,
        issues: s.issues,
        comments: s.comments,
        pulls: s.pulls,
        reviews: s.reviews,
      });
    }
    if (sub === '/targets' && req.method === 'GET') return sendJSON(res, 200, s.targets);
    return false;
  },
  handle: (s, req, res, rawRoute, body, url) => {
    s.targets.push(req.url);
    const route = decodeRoute(rawRoute);
    const q = url.searchParams;
    const M = req.method;
    let m;

    // ---- the web side ----
    if (M === 'GET' && route === '/apps/fenwy-passport/installations/new') {
      const to = new URL(s.callback);
      to.searchParams.set('installation_id', String(s.installID));
      to.searchParams.set('setup_action', 'install');
      if (s.local) {
        const user = `ghu_local_${crypto.randomBytes(12).toString('hex')}`;
        const code = `code_${crypto.randomBytes(8).toString('hex')}`;
        s.users[user] = s.installations.map((i) => i.id);
        s.codes[code] = user;
        to.searchParams.set('code', code);
      } else if (s.installCode) to.searchParams.set('code', s.installCode);
      to.searchParams.set('state', q.get('state') ?? '');
      res.writeHead(302, { Location: to.toString() });
      return res.end();
    }
    if (M === 'POST' && route === '/login/oauth/access_token') {
      const form = new URLSearchParams(typeof body === 'string' ? body : (s.requests.at(-1)?.body ?? ''));
      const user = s.codes[form.get('code') ?? ''];
      if (!user || form.get('client_id') !== s.clientID || form.get('client_secret') !== s.clientSecret)
        return sendJSON(res, 200, { error: 'bad_verification_code', error_description: 'The code passed is incorrect or expired.' });
      delete s.codes[form.get('code')];
      s.tokens.set(user, { user: true });
      return sendJSON(res, 200, { access_token: user, token_type: 'bearer', scope: '' });
    }
    if (M === 'GET' && route === '/user/installations') {
      const h = req.headers['authorization'] ?? '';
      const ids = h.startsWith('token ') ? s.users[h.slice(6)] : null;
      if (!ids) return unauthorized(res, 'Bad credentials');
      const per = Math.min(Number(q.get('per_page') ?? 30), 100);
      const list = s.installations.filter((i) => ids.includes(i.id)).slice(0, per);
      return sendJSON(res, 200, {
        total_count: ids.length,
        installations: list.map((i) => ({ id: i.id, account: i.account, repository_selection: i.repository_selection })),
      });
    }

    // ---- app-authenticated ----
    if (M === 'GET' && (m = route.match(/^\/repos\/([^/]+)\/([^/]+)\/installation$/))) {
      const err = checkAppToken(s, req);
      if (err) return unauthorized(res, err);
      const full = `${m[1]}/${m[2]}`.toLowerCase();
      const inst = s.installations.find((i) => (i.repos ?? []).some((r) => r.toLowerCase() === full));
      if (!inst) return notFound(res);
      return sendJSON(res, 200, { id: inst.id, account: inst.account });
    }
    if (M === 'POST' && (m = route.match(/^\/app\/installations\/(\d+)\/access_tokens$/))) {
      const err = checkAppToken(s, req);
      if (err) return unauthorized(res, err);
      const inst = s.installations.find((i) => i.id === Number(m[1]));
      if (!inst) return notFound(res);
      const own = (inst.repos ?? []).map((r) => r.toLowerCase());
      let repos = null;
      if (body?.repositories !== undefined) {
        repos = body.repositories.map((n) => `${inst.account.login}/${n}`.toLowerCase());
        if (repos.some((r) => !own.includes(r)))
          return sendJSON(res, 422, { message: 'There is at least one repository that does not exist or is not accessible to the parent installation.' });
      } else {
        repos = own;
      }
      const value = `ghs_${crypto.randomBytes(18).toString('hex')}`;
      const expires = new Date(Date.now() + 3600 * 1000);
      expires.setMilliseconds(0);
      s.tokens.set(value, {
        installation: inst.id,
        repos,
        permissions: body?.permissions ?? {},
        body,
        revoked: false,
        expires_at: expires.toISOString().replace('.000Z', 'Z'),
      });
      return sendJSON(res, 201, { token: value, expires_at: s.tokens.get(value).expires_at, permissions: body?.permissions ?? {} });
    }

    // ---- public reads, without credentials ----
    if (M === 'GET' && !req.headers['authorization']) {
      const open = (owner, name) => {
        const repo = s.repos[`${owner}/${name}`.toLowerCase()];
        return repo?.public ? repo : null;
      };
      if (answerRead(route, open, res)) return true;
    }

    // ---- installation-token routes ----
    const t = installationToken(s, req);
    if (!t) return unauthorized(res, 'Bad credentials');
    if (M === 'DELETE' && route === '/installation/token') {
      t.revoked = true;
      res.writeHead(204);
      return res.end();
    }
    if (M === 'GET' && route === '/installation/repositories') {
      return sendJSON(res, 200, { total_count: t.repos.length, repositories: [] });
    }
    if (M === 'GET' && route === '/search/code') {
      const terms = (q.get('q') ?? '').split(' ');
      const rq = terms.find((x) => x.startsWith('repo:'));
      const text = terms.filter((x) => !x.startsWith('repo:')).join(' ');
      const repo = rq ? s.repos[rq.slice(5).toLowerCase()] : null;
      if (!repo || !allows(t, repo.name, 'contents', 'read')) return sendJSON(res, 422, { message: 'Validation Failed' });
      let out = '';
      try {
        out = gitText(repo.dir, ['grep', '-l', '-F', '-e', text, repo.default_branch ?? 'main']);
      } catch {
        out = '';
      }
      const items = out
        .split('\n')
        .filter(Boolean)
        .map((l) => l.slice(l.indexOf(':') + 1))
        .map((p) => ({ name: path.posix.basename(p), path: p, html_url: `https://github.com/${repo.name}/blob/main/${p}` }));
      return sendJSON(res, 200, { total_count: items.length, incomplete_results: false, items });
    }

    m = route.match(/^\/repos\/([^/]+)\/([^/]+)(\/.*)?$/);
    if (!m) return false;
    const repo = s.repos[`${m[1]}/${m[2]}`.toLowerCase()];
    if (!repo) return notFound(res);
    const rest = m[3] ?? '';
    const need = (perm, level) => {
      if (allows(t, repo.name, perm, level)) return true;
      sendJSON(res, t.repos?.includes(repo.name.toLowerCase()) ? 403 : 404, {
        message: t.repos?.includes(repo.name.toLowerCase()) ? 'Resource not accessible by integration' : 'Not Found',
      });
      return false;
    };
    const def = repo.default_branch ?? 'main';
    const web = `https://github.com/${repo.name}`;

    if (M === 'GET' && rest === '') {
      if (!need('metadata', 'read')) return;
      return sendJSON(res, 200, { full_name: repo.name, default_branch: def });
    }
    if (M === 'GET' && (m = rest.match(/^\/git\/ref\/heads\/(.+)$/))) {
      if (!need('contents', 'read')) return;
      const sha = sha1(repo.dir, `refs/heads/${m[1]}`);
      if (!sha) return notFound(res);
      return sendJSON(res, 200, { ref: `refs/heads/${m[1]}`, object: { type: 'commit', sha } });
    }
    if (M === 'POST' && rest === '/git/refs') {
      if (!need('contents', 'write')) return;
      if (sha1(repo.dir, body.ref)) return sendJSON(res, 422, { message: 'Reference already exists' });
      gitText(repo.dir, ['update-ref', body.ref, body.sha]);
      return sendJSON(res, 201, { ref: body.ref, object: { type: 'commit', sha: body.sha } });
    }
    if ((m = rest.match(/^\/contents\/(.+)$/))) {
      const file = m[1];
      const ref = q.get('ref') || def;
      if (M === 'GET') {
        if (!need('contents', 'read')) return;
        const b = blobAt(repo.dir, ref, file);
        if (!b) return notFound(res);
        if (b.type === 'tree') {
          const names = gitText(repo.dir, ['ls-tree', '--name-only', `${ref}:${file}`]).split('\n').filter(Boolean);
          return sendJSON(res, 200, names.map((n) => ({ name: n, path: `${file}/${n}`, type: 'file' })));
        }
        const bytes = git(repo.dir, ['cat-file', 'blob', b.sha]);
        const b64 = bytes.toString('base64').replace(/(.{60})/g, '$1\n');
        return sendJSON(res, 200, { type: 'file', encoding: 'base64', path: file, sha: b.sha, content: b64 });
      }
      if (M === 'PUT') {
        if (!need('contents', 'write')) return;
        const branch = body.branch || def;
        if (!sha1(repo.dir, `refs/heads/${branch}`)) return notFound(res);
        const existing = blobAt(repo.dir, branch, file);
        if (existing && body.sha !== existing.sha)
          return sendJSON(res, 409, { message: `${file} does not match ${body.sha ?? ''}` });
        if (!existing && body.sha !== undefined) return sendJSON(res, 422, { message: 'sha given for a new file' });
        const { commit, blob } = commitFile(repo.dir, branch, file, Buffer.from(body.content, 'base64'), body.message);
        return sendJSON(res, existing ? 200 : 201, {
          content: { path: file, sha: blob },
          commit: { sha: commit, html_url: `${web}/commit/${commit}` },
        });
      }
    }
    if (M === 'POST' && rest === '/issues') {
      if (!need('issues', 'write')) return;
      const number = s.next++;
      s.issues.push({ repo: repo.name, number, title: body.title, body: body.body });
      return sendJSON(res, 201, { number, html_url: `${web}/issues/${number}` });
    }
    if (M === 'POST' && (m = rest.match(/^\/issues\/(\d+)\/comments$/))) {
      if (!need('issues', 'write')) return;
      const id = 1000 + s.comments.length;
      s.comments.push({ repo: repo.name, number: Number(m[1]), id, body: body.body });
      return sendJSON(res, 201, { id, html_url: `${web}/issues/${m[1]}#issuecomment-${id}` });
    }
    if (M === 'POST' && rest === '/pulls') {
      if (!need('pull_requests', 'write')) return;
      if (!sha1(repo.dir, `refs/heads/${body.head}`) || !sha1(repo.dir, `refs/heads/${body.base}`))
        return sendJSON(res, 422, { message: 'Validation Failed' });
      const number = s.next++;
      s.pulls.push({ repo: repo.name, number, title: body.title, body: body.body, head: body.head, base: body.base });
      return sendJSON(res, 201, { number, html_url: `${web}/pull/${number}` });
    }
    if (M === 'POST' && (m = rest.match(/^\/pulls\/(\d+)\/reviews$/))) {
      if (!need('pull_requests', 'write')) return;
      const id = 2000 + s.reviews.length;
      s.reviews.push({ repo: repo.name, number: Number(m[1]), id, event: body.event, body: body.body });
      return sendJSON(res, 200, { id, html_url: `${web}/pull/${m[1]}#pullrequestreview-${id}` });
    }
    return false;
  },
});
