// Stand-in of the code host's public REST API and raw-file endpoint, over
// bare git repositories that the tests make with git.
//
// Session options: {"repos": {"owner/name": {"dir": bare repository path,
// "default_branch": "main", "license": "MIT" (spdx id; null: none),
// "truncated": bool, "extra_entries": [tree entries added to every listing],
// "pad_bytes": n (tree replies carry n bytes of padding)}}}.
//
// Routes, below the session's base URL: the public reads of
// common/code-host.mjs (repository, commit, recursive tree, raw file).
// Paths are percent-decoded and their dot segments folded before routing, as
// the host's front ends do; every request is recorded with its raw target.
//
// Control: POST /_sessions/<id>/fail {"match": text found in the decoded
// route, "status", "times", "location" (a redirect target), "body"}.
import path from 'node:path';
import { serve, sendJSON } from './common/sessions.mjs';
import { addFailure } from './common/scripted.mjs';
import { answerRead } from './common/code-host.mjs';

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
    return answerRead(r, (owner, name) => repoOf(s, owner, name), res);
  },
});
