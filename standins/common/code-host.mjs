// The code host's public read side over bare git repositories: what anybody
// may read of a public repository without signing in. Shared by the REST
// stand-in (github.mjs) and the App stand-in (github-app.mjs), which answers
// these reads for the repositories it marks public, as the host's one API
// does.
//
// A repository: {"dir": bare repository path, "default_branch": "main",
// "license": "MIT" (spdx id; null: none), "truncated": bool,
// "extra_entries": [tree entries added to every listing], "pad_bytes": n
// (tree replies carry n bytes of padding)}.
//
// Routes (the path already percent-decoded and its dot segments folded):
//   GET /repos/:owner/:name                     {"default_branch", "license"}
//   GET /repos/:owner/:name/commits/:ref        {"sha"}
//   GET /repos/:owner/:name/git/trees/:sha      {"sha", "tree", "truncated"} (recursive)
//   GET /raw/:owner/:name/:sha/:path...         the file's bytes
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { sendJSON } from './sessions.mjs';

function git(dir, args, binary = false, env = process.env) {
  return execFileSync('git', ['--git-dir', dir, ...args], {
    maxBuffer: 256 * 1024 * 1024,
    encoding: binary ? 'buffer' : 'utf8',
    stdio: ['ignore', 'pipe', 'ignore'],
    env,
  });
}

function notFound(res) {
  sendJSON(res, 404, { message: 'Not Found', documentation_url: 'https://docs.github.com/rest' });
  return true;
}

// answerRead answers one of the read routes above and returns true, or
// returns false when the route is none of them. lookup(owner, name) gives
// the repository or null (answered 404, as the host answers for a
// repository it does not show).
export function answerRead(route, lookup, res) {
  let m = route.match(/^\/raw\/([^/]+)\/([^/]+)\/([^/]+)\/(.+)$/);
  if (m) {
    const repo = lookup(m[1], m[2]);
    if (!repo) return notFound(res);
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
  m = route.match(/^\/repos\/([^/]+)\/([^/]+)(\/.*)?$/);
  if (!m) return false;
  const rest = m[3] ?? '';
  const commit = rest.match(/^\/commits\/(.+)$/);
  const tree = rest.match(/^\/git\/trees\/([^/]+)$/);
  if (rest !== '' && !commit && !tree) return false;
  const repo = lookup(m[1], m[2]);
  if (!repo) return notFound(res);
  if (rest === '') {
    const lic = repo.license === undefined ? 'MIT' : repo.license;
    sendJSON(res, 200, {
      name: m[2],
      full_name: `${m[1]}/${m[2]}`,
      default_branch: repo.default_branch ?? 'main',
      license: lic === null ? null : { key: String(lic).toLowerCase(), spdx_id: lic },
    });
    return true;
  }
  if (commit) {
    try {
      const sha = git(repo.dir, ['rev-parse', '--verify', '--quiet', `${commit[1]}^{commit}`]).trim();
      sendJSON(res, 200, { sha, commit: { message: '' } });
    } catch {
      sendJSON(res, 422, { message: `No commit found for SHA: ${commit[1]}` });
    }
    return true;
  }
  let out;
  try {
    out = git(repo.dir, ['ls-tree', '-r', '-l', '-z', '--full-tree', tree[1]]);
  } catch {
    return notFound(res);
  }
  const entries = [];
  for (const line of out.split('\0')) {
    if (!line) continue;
    const tab = line.indexOf('\t');
    const [mode, type, sha, size] = line.slice(0, tab).split(/\s+/);
    const entry = { path: line.slice(tab + 1), mode, type, sha };
    if (type === 'blob') entry.size = Number(size);
    entries.push(entry);
  }
  for (const e of repo.extra_entries ?? []) entries.push(e);
  const reply = { sha: tree[1], url: '', tree: entries, truncated: Boolean(repo.truncated) };
  if (repo.pad_bytes) reply.padding = 'x'.repeat(Number(repo.pad_bytes));
  sendJSON(res, 200, reply);
  return true;
}

// bareRepoOf makes a bare repository in a fresh temporary folder (removed
// when the process exits) whose branch "main" holds the files of folder as
// one commit. Author, committer and dates are fixed, so the same files give
// the same commit at every start: a skill imported from it earlier still
// names a commit the repository has.
export function bareRepoOf(folder, message) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-repo-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  const env = {
    ...process.env,
    GIT_INDEX_FILE: path.join(dir, 'standin-index'),
    GIT_AUTHOR_NAME: 'Murvos', GIT_AUTHOR_EMAIL: 'examples@murvos.test', GIT_AUTHOR_DATE: '2026-01-05T09:00:00Z',
    GIT_COMMITTER_NAME: 'Murvos', GIT_COMMITTER_EMAIL: 'examples@murvos.test', GIT_COMMITTER_DATE: '2026-01-05T09:00:00Z',
  };
  execFileSync('git', ['init', '-q', '--bare', dir], { stdio: 'ignore' });
  const run = (args) => git(dir, ['-c', 'core.autocrlf=false', '-c', 'commit.gpgsign=false', ...args], false, env).trim();
  run(['--work-tree', folder, 'add', '-A', '--', '.']);
  const treeSha = run(['write-tree']);
  const commitSha = run(['commit-tree', treeSha, '-m', message]);
  run(['update-ref', 'refs/heads/main', commitSha]);
  run(['symbolic-ref', 'HEAD', 'refs/heads/main']);
  fs.rmSync(env.GIT_INDEX_FILE, { force: true });
  return dir;
}
