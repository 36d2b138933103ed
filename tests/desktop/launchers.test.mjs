// What outlives a killed launcher. "scripts/run fenwy" is started as a person
// starts it (stand-ins at their fixed addresses, fenwy under Xvfb, its server
// on 8110); then the script, fenwy, or both are killed with SIGKILL, so that
// nothing of the killed one's exit path runs. Within 30 s nothing the script
// started is left (its process group, which holds the stand-ins, fenwy and
// the server, is empty) and every fixed port, 8110 among them, is free; the
// next "scripts/run fenwy" then starts again.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = process.env.MURVO_ROOT ?? path.resolve(here, '..', '..');
const build = process.env.MURVO_BUILD_DIR ?? path.join(root, 'build');
const out = process.env.MURVO_TEST_OUT ?? path.join(build, 'test-output', 'fenwy_launchers');
const run = path.join(root, 'scripts', 'run');
const FIXED = [8080, 8081, 8082, 8083, 8100, 8101, 8110];
// What a killed launcher may leave running, at most this long.
const GONE_WITHIN = 30000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const stops = [];
const groups = new Set();
let work;
let env;

async function waitFor(what, fn, ms, seen = () => '') {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    await sleep(200);
  }
  throw new Error(`timed out after ${ms} ms waiting for ${what}${last ? `: ${last.message}` : ''}\n${seen()}`);
}

const portFree = (port) =>
  new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => {
      s.destroy();
      resolve(false);
    });
    s.once('error', () => resolve(true));
  });

// Who listens on the given ports, by /proc ("8110 pid 123 murvo-server"), so
// a wait that ends on a port still taken names what holds it (on a shared
// machine it may well be a program the script never started).
function listeners(ports) {
  const inodes = new Map();
  for (const f of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let lines = [];
    try {
      lines = fs.readFileSync(f, 'utf8').split('\n').slice(1);
    } catch {
      continue;
    }
    for (const l of lines) {
      const c = l.trim().split(/\s+/);
      if (c.length < 10 || c[3] !== '0A') continue; // listening
      const port = parseInt(c[1].split(':')[1], 16);
      if (ports.includes(port)) inodes.set(c[9], port);
    }
  }
  if (inodes.size === 0) return 'none';
  const held = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      for (const fd of fs.readdirSync(`/proc/${d}/fd`)) {
        const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${d}/fd/${fd}`));
        if (m && inodes.has(m[1])) held.set(inodes.get(m[1]), `${d} ${fs.readFileSync(`/proc/${d}/comm`, 'utf8').trim()}`);
      }
    } catch {
      // ended meanwhile, or not ours to read
    }
  }
  return [...new Set(inodes.values())].map((p) => `${p} ${held.get(p) ?? '(holder unknown)'}`).join(', ');
}

// The live processes of a process group, with their names, by /proc.
function groupMembers(pgid) {
  const found = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[2]) === pgid && fields[0] !== 'Z') {
        found.push(`${d} ${fs.readFileSync(`/proc/${d}/comm`, 'utf8').trim()}`);
      }
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

// Ended from outside (ctest's time-out), the groups it started end too.
for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, () => {
    for (const g of groups) {
      try {
        process.kill(-g, 'SIGKILL');
      } catch {
        // gone
      }
    }
    process.exit(1);
  });
}

before(async () => {
  fs.mkdirSync(out, { recursive: true });
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'fenwy-launchers-'));
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'inherit', 'pipe'],
  });
  stops.push(() => xvfb.kill());
  const display = await new Promise((resolve, reject) => {
    let s = '';
    xvfb.stdio[3].on('data', (d) => {
      s += d;
      if (s.includes('\n')) resolve(`:${s.trim()}`);
    });
    xvfb.once('exit', () => reject(new Error('Xvfb ended')));
  });
  // One person throughout: their home and the script's data, kept across the
  // starts as on a real machine.
  const home = path.join(work, 'home');
  fs.mkdirSync(home, { recursive: true });
  env = {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_STATE_HOME: path.join(home, '.local', 'state'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    MURVO_BUILD_DIR: build,
    MURVO_DATA_DIR: path.join(work, 'data'),
  };
  for (const k of ['AUTH_JWKS_URL', 'SMART_ROUTER_URL', 'QUENDEL_BASE_URL', 'VASK_BASE_URL', 'GEMINI_API_KEY', 'GEMINI_BASE_URL', 'NOTIFICATIONS_BASE_URL', 'GITHUB_APP_CLIENT_ID', 'GOOGLE_OAUTH_CREDENTIALS_PATH', 'QUIBRA_MCP_URL', 'MURVO_WORKER_URL', 'MURVO_LAUNCHER_PID']) delete env[k];
});

after(async () => {
  for (const g of groups) {
    try {
      process.kill(-g, 'SIGKILL');
    } catch {
      // gone
    }
  }
  for (const s of stops.reverse()) await s();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const fenwyLog = () => {
  try {
    return fs.readFileSync(path.join(env.XDG_STATE_HOME, 'dev.murvos.fenwy', 'logs', 'Murvo.log'), 'utf8');
  } catch {
    return '';
  }
};

// "scripts/run fenwy" until its window's server answers on 8110; answers the
// script's process, fenwy's pid and the script's output so far.
async function startRun(name) {
  for (const p of FIXED) assert.ok(await portFree(p), `port ${p} is taken before "${name}"`);
  const child = spawn(run, ['fenwy'], { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  groups.add(child.pid);
  const log = fs.createWriteStream(path.join(out, `${name}.log`));
  let text = '';
  for (const s of [child.stdout, child.stderr]) {
    s.on('data', (d) => {
      text += d;
      log.write(d);
    });
  }
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const seen = () => `${text.slice(-3000)}\nprocesses: ${groupMembers(child.pid).join(', ')}\nlistening: ${listeners(FIXED)}`;
  // The first start sets up and builds; on a loaded machine that takes a while.
  await waitFor('the server of fenwy on 8110', async () => (await fetch('http://127.0.0.1:8110/health')).ok, 600000, seen);
  const fenwy = await waitFor('fenwy in the script\'s group', () => {
    const m = groupMembers(child.pid).find((p) => p.endsWith(' fenwy'));
    return m && Number(m.split(' ')[0]);
  }, 60000, seen);
  return { script: child.pid, fenwy, exited, text: () => text, seen };
}

async function nothingLeft(r, what) {
  const t0 = Date.now();
  await waitFor(`nothing of the script left after ${what}`, async () =>
    groupMembers(r.script).length === 0 && (await Promise.all(FIXED.map(portFree))).every(Boolean), GONE_WITHIN, r.seen);
  const took = Date.now() - t0;
  console.log(`${what}: everything ended ${(took / 1000).toFixed(1)} s later`);
  return took;
}

test('kill -9 of the script, of fenwy or of both leaves nothing running, and the script starts again', { timeout: 1800000 }, async () => {
  const cases = [
    { what: 'the script killed', kill: (r) => [r.script] },
    { what: 'fenwy killed', kill: (r) => [r.fenwy] },
    { what: 'both killed', kill: (r) => [r.script, r.fenwy] },
  ];
  for (const c of cases) {
    const r = await startRun(c.what.replace(/\W+/g, '-'));
    const logBefore = fenwyLog().length;
    for (const pid of c.kill(r)) process.kill(pid, 'SIGKILL');
    await nothingLeft(r, c.what);
    if (c.what === 'the script killed') {
      // fenwy ended through its exit path, which stopped its server.
      const since = fenwyLog().slice(logBefore);
      assert.match(since, /launcher is gone; closing/);
      assert.match(since, /sidecar stopped/);
      assert.doesNotMatch(since, /did not stop in time/);
    }
    await r.exited;
    groups.delete(r.script);
  }

  // Started again after the last kill; a TERM to the script still ends it all.
  const r = await startRun('again');
  process.kill(r.script, 'SIGTERM');
  await nothingLeft(r, 'a TERM to the script');
  assert.equal((await r.exited).code, 143, r.text().slice(-2000));
});

// The process of this machine whose command line holds every one of the
// given words, as "pid name", or none.
function processWith(...words) {
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const args = fs.readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0');
      if (words.every((w) => args.includes(w))) return `${d} ${fs.readFileSync(`/proc/${d}/comm`, 'utf8').trim()}`;
    } catch {
      // ended meanwhile
    }
  }
  return null;
}

// "scripts/run with-worker" without fenwy: the server on 8110, a worker on
// 8111 and the worker's throwaway PostgreSQL cluster, which pg_ctl puts in a
// session of its own, outside the script's process group.
test('kill -9 of "scripts/run with-worker" also ends the worker\'s PostgreSQL cluster', { timeout: 900000 }, async () => {
  const ports = [...FIXED, 8111];
  for (const p of ports) assert.ok(await portFree(p), `port ${p} is taken before "with-worker"`);
  const workerEnv = { ...env, MURVO_DATA_DIR: path.join(work, 'data-with-worker') };
  for (const k of ['MURVO_TEST_PG_URL', 'WORKER_DATABASE_URL', 'PORT', 'MURVO_WORKER_PORT']) delete workerEnv[k];
  const child = spawn(run, ['with-worker'], { env: workerEnv, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  groups.add(child.pid);
  const log = fs.createWriteStream(path.join(out, 'with-worker.log'));
  let text = '';
  for (const s of [child.stdout, child.stderr]) {
    s.on('data', (d) => {
      text += d;
      log.write(d);
    });
  }
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const seen = () => `${text.slice(-3000)}\nprocesses: ${groupMembers(child.pid).join(', ')}`;
  const answers = async (port) => (await fetch(`http://127.0.0.1:${port}/health`)).ok;
  await waitFor('the server on 8110 and the worker on 8111', async () => (await answers(8110)) && (await answers(8111)), 600000, seen);
  const pgPort = /postgres: test cluster on 127\.0\.0\.1:(\d+)/.exec(text)?.[1];
  assert.ok(pgPort, `no cluster announced:\n${seen()}`);
  const postmaster = processWith('-p', pgPort);
  assert.ok(postmaster?.endsWith(' postgres'), `no postgres on port ${pgPort}: ${postmaster}`);
  assert.ok(!groupMembers(child.pid).some((m) => m.endsWith(' postgres')), 'the cluster runs in the script\'s group');

  process.kill(child.pid, 'SIGKILL');
  const t0 = Date.now();
  const left = () => `${seen()}\ncluster: ${processWith('-p', pgPort)}\nwatcher: ${processWith('pg-watch', String(child.pid))}\nlistening: ${listeners([...ports, Number(pgPort)])}`;
  await waitFor('nothing of "with-worker" left after the script was killed', async () =>
    groupMembers(child.pid).length === 0 &&
    !processWith('-p', pgPort) &&
    !processWith('pg-watch', String(child.pid)) &&
    (await Promise.all([...ports, Number(pgPort)].map(portFree))).every(Boolean), GONE_WITHIN, left);
  console.log(`with-worker, the script killed: everything ended ${((Date.now() - t0) / 1000).toFixed(1)} s later`);
  await exited;
  groups.delete(child.pid);
});
