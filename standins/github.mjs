// Stand-in of the code host's public REST API and raw-file endpoint, over
// bare git repositories that the tests make with git.
//
// Session options: {"repos": {"owner/name": {"dir": bare repository path,
// "default_branch": "main", "license": "MIT" (spdx id; null: none),
// "truncated": bool, "extra_entries": [tree entries added to every listing],
// "pad_bytes": n (tree replies carry n bytes of padding)}}}.
//
// Routes, below the session's base URL:
//   GET /repos/:owner/:name                     {"default_branch", "license"}
//   GET /repos/:owner/:name/commits/:ref        {"sha"}
//   GET /repos/:owner/:name/git/trees/:sha      {"sha", "tree", "truncated"} (recursive)
//   GET /raw/:owner/:name/:sha/:path...         the file's bytes
// Paths are percent-decoded and their dot segments folded before routing, as
// the host's front ends do; every request is recorded with its raw target.
//
// Control: POST /_sessions/<id>/fail {"match": text found in the decoded
// route, "status", "times", "location" (a redirect target), "body"}.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { serve, sendJSON } from './common/sessions.mjs';
import { addFailure } from './common/scripted.mjs';

function git(dir, args, binary = false) {
  return execFileSync('git', ['--git-dir', dir, ...args], {
    maxBuffer: 256 * 1024 * 1024,
    encoding: binary ? 'buffer' : 'utf8',
    stdio: ['ignore', 'pipe', 'ignore'],
  });
}

function decodeRoute(route) {
  let decoded;
  try {
    decoded = route.split('/').map((p) => decodeURIComponent(p)).join('/');
  } catch {
    decoded = route;
  }
  return path.posix.normalize(decoded);
}

function repoOf(s, owner, name) {
  return s.repos[`${owner}/${name}`] ?? null;
}

function notFound(res) {
  sendJSON(res, 404, { message: 'Not Found', documentation_url: 'https://docs.github.com/rest' });
}

serve({
  name: 'github',
  defaults: () => ({ repos: {} }),
  makeSession: (o) => ({ repos: o.repos ?? {}, failures: [] }),
  control: async (s, req, res, sub, body) => {
    if (sub === '/fail' && req.method === 'POST') {
      return addFailure(s, res, { op: 'any', ...body });
    }
    return false;
  },
  handle: async (s, req, res, route) => {
    const rec = s.requests[s.requests.length - 1];
    rec.target = req.url;
    const r = decodeRoute(route);
    rec.decoded = r;
    const i = s.failures.findIndex((f) => r.includes(f.match ?? ''));
    if (i >= 0) {
      const f = s.failures[i];
      f.times = (f.times ?? 1) - 1;
      if (f.times <= 0) s.failures.splice(i, 1);
      if (f.location) {
        res.writeHead(f.status ?? 302, { Location: f.location });
        res.end();
      } else {
        sendJSON(res, f.status ?? 500, f.body ?? { message: 'scripted failure' });
      }
      return true;
    }
    if (req.method !== 'GET') return false;
    let m = r.match(/^\/raw\/([^/]+)\/([^/]+)\/([^/]+)\/(.+)$/);
    if (m) {
      const repo = repoOf(s, m[1], m[2]);
      if (!repo) return notFound(res) ?? true;
      try {
        const bytes = git(repo.dir, ['cat-file', 'blob', `${m[3]}:${m[4]}`], true);
        res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': bytes.length });
        res.end(bytes);
      } catch {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('404: Not Found');
      }
      return true;
    }
    m = r.match(/^\/repos\/([^/]+)\/([^/]+)(\/.*)?$/);
    if (!m) return false;
    const repo = repoOf(s, m[1], m[2]);
    if (!repo) return notFound(res) ?? true;
    const rest = m[3] ?? '';
    if (rest === '') {
      const lic = repo.license === undefined ? 'MIT' : repo.license;
      return sendJSON(res, 200, {
        name: m[2],
        full_name: `${m[1]}/${m[2]}`,
        default_branch: repo.default_branch ?? 'main',
        license: lic === null ? null : { key: String(lic).toLowerCase(), spdx_id: lic },
      }) ?? true;
    }
    let n = rest.match(/^\/commits\/(.+)$/);
    if (n) {
      try {
        const sha = git(repo.dir, ['rev-parse', '--verify', '--quiet', `${n[1]}^{commit}`]).trim();
        return sendJSON(res, 200, { sha, commit: { message: '' } }) ?? true;
      } catch {
        return sendJSON(res, 422, { message: `No commit found for SHA: ${n[1]}` }) ?? true;
      }
    }
    n = rest.match(/^\/git\/trees\/([^/]+)$/);
    if (n) {
      let out;
      try {
        out = git(repo.dir, ['ls-tree', '-r', '-l', '-z', '--full-tree', n[1]]);
      } catch {
        return notFound(res) ?? true;
      }
      const tree = [];
      for (const line of out.split('\0')) {
        if (!line) continue;
        const tab = line.indexOf('\t');
        const [mode, type, sha, size] = line.slice(0, tab).split(/\s+/);
        const entry = { path: line.slice(tab + 1), mode, type, sha };
        if (type === 'blob') entry.size = Number(size);
        tree.push(entry);
      }
      for (const e of repo.extra_entries ?? []) tree.push(e);
      const reply = { sha: n[1], url: '', tree, truncated: Boolean(repo.truncated) };
      if (repo.pad_bytes) reply.padding = 'x'.repeat(Number(repo.pad_bytes));
      return sendJSON(res, 200, reply) ?? true;
    }
    return false;
  },
});
