#!/usr/bin/env node
// The dashboard and the task board in headless Chromium against a real
// murvo-server (local mode, SQLite) holding N tasks, the way the interface's
// browser tests run them (the auth stand-in, a test build of the interface
// served under the shell's content security policy).
//   flock /tmp/murvo-podman.lock node scripts/bench/dashboard.mjs \
//     [--tasks 200] [--rounds 3] [--idle-seconds 60] [--before <git revision>]
// (a local server clears unknown computer containers at start: hold the lock.)
//
// Idle: signed in on "/dashboard", once the page has settled, every request
// the page makes to the server in the next idle-seconds, per route and in all,
// as requests a minute.
// First paint: for the board ("/tasks", every task a card) and the dashboard
// (its first tasks), the time from the start of navigation to the frame in
// which the page first holds its task cards, against a static page of the
// same cards (the page's own markup once shown, with the same style sheet, no
// script) served from the same file server. Interleaved rounds; each figure
// is printed with its anchor and the load average.
// --before also builds that revision's interface and measures it in the same
// rounds, on the same server and data.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const uiDir = path.join(root, 'desktop', 'ui');
const support = await import(path.join(uiDir, 'e2e', 'support.mjs'));
const { ALPHA, PEOPLE, Server, buildUI, ensureManager, freePort, launch, serveUI, shellPolicy, signIn, standin } = support;

const args = process.argv.slice(2);
const opt = (name, dflt) => (args.includes(name) ? args[args.indexOf(name) + 1] : dflt);
const N = Number(opt('--tasks', '200'));
const ROUNDS = Number(opt('--rounds', '3'));
const IDLE_S = Number(opt('--idle-seconds', '60'));
const BEFORE = opt('--before', '');

const load = () => os.loadavg().map((l) => l.toFixed(2)).join(' ');
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const stops = [];
const stopAll = async () => {
  for (const s of stops.reverse()) await s().catch(() => {});
  stops.length = 0;
};
process.on('SIGINT', () => void stopAll().then(() => process.exit(130)));

// The tasks, each with a plan and a finished, paused or failed run, written
// into the server's own database the way the run engine writes them. Nothing
// is left for the server to pick up: no task waits to be planned or run.
function fillTasks(db, n) {
  const script = String.raw`
import sqlite3, sys
db, n, org = sys.argv[1], int(sys.argv[2]), sys.argv[3]
c = sqlite3.connect(db, timeout=30)
info = {}
def put(t, vals):
    if t not in info: info[t] = list(c.execute(f"PRAGMA table_info({t})"))
    names, args = [], []
    for cid, name, typ, notnull, dflt, pk in info[t]:
        if name in vals: v = vals[name]
        elif dflt is not None: continue
        elif name.endswith("_at"): v = "2026-01-01T00:00:00Z"
        elif "BOOL" in (typ or "").upper() or "INT" in (typ or "").upper(): v = 0
        else: v = ""
        names.append(name); args.append(v)
    c.execute(f"INSERT INTO {t} ({','.join(names)}) VALUES ({','.join('?' * len(names))})", args)
kinds = [("done", "completed"), ("review", "completed"), ("paused", "paused"), ("failed", "failed")]
for i in range(n):
    tid, pid, rid = f"bench-task-{i:05d}", f"bench-plan-{i:05d}", f"bench-run-{i:05d}"
    at = f"2026-01-01T{i // 3600 % 24:02d}:{i // 60 % 60:02d}:{i % 60:02d}.000000+00:00"
    status, run = kinds[i % len(kinds)]
    put("tasks", {"id": tid, "org_id": org, "project_id": "", "title": f"Bench task {i}: tidy the quarterly figures",
                  "brief": f"Collect the figures of team {i % 17} and write a short note on what changed.",
                  "status": status, "created_by": "u-ada", "created_at": at, "updated_at": at, "recurrence": "null"})
    put("plans", {"id": pid, "task_id": tid, "version": 1, "status": "approved", "created_at": at, "updated_at": at})
    for s in range(3):
        put("steps", {"id": f"{pid}-s{s}", "plan_id": pid, "role": "writer", "instruction": "Write it.",
                      "depends_on": "[]", "created_at": at, "updated_at": at})
    put("runs", {"id": rid, "task_id": tid, "plan_id": pid, "status": run, "ceiling": 600000, "spent": 1200 + i,
                 "created_at": at, "updated_at": at})
    for s in range(3 if run == "completed" else 1):
        put("step_runs", {"id": f"{rid}-sr{s}", "run_id": rid, "step_id": f"{pid}-s{s}", "status": "completed",
                          "tokens_in": 10, "tokens_out": 5, "created_at": at, "updated_at": at})
c.commit()
`;
  execFileSync('python3', ['-c', script, db, String(n), ALPHA], { stdio: ['ignore', 'inherit', 'inherit'] });
}

// An earlier revision's interface, built for this run's auth stand-in.
function buildBefore(rev, authBase) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dashboard-bench-'));
  stops.push(async () => fs.rmSync(dir, { recursive: true, force: true }));
  const tar = execFileSync('git', ['-C', root, 'archive', rev, 'desktop/ui'], { maxBuffer: 1 << 30 });
  execFileSync('tar', ['-x', '-C', dir], { input: tar });
  const ui = path.join(dir, 'desktop', 'ui');
  fs.symlinkSync(path.join(uiDir, 'node_modules'), path.join(ui, 'node_modules'));
  const out = path.join(dir, 'dist');
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('FENWY_')));
  execFileSync(path.join(uiDir, 'node_modules', '.bin', 'vite'), ['build', '--mode', 'test', '--logLevel', 'error', '--outDir', out], {
    cwd: ui,
    env: { ...env, GOMAXPROCS: '1', FENWY_AUTH_API_URL: authBase, MURVO_UI_OUT_DIR: out },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  return out;
}

const auth = await standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');
stops.push(async () => auth.stop());
const A = await auth.session();
await A.control('/people', PEOPLE);
const server = new Server({ port: await freePort(), jwksBase: A.base });
await server.start();
stops.push(async () => {
  await server.stop();
  server.remove();
});
const token = (await A.control('/mint', { org_id: ALPHA, sub: 'u-ada', email: 'ada@example.test' })).token;
await ensureManager(server.port, token);
fillTasks(path.join(server.dataDir, 'data', 'murvo.db'), N);
const listed = await (await fetch(`http://127.0.0.1:${server.port}/api/v1/tasks`, { headers: { Authorization: `Bearer ${token}` } })).json();
if ((listed.tasks ?? []).length !== N) throw new Error(`the server lists ${(listed.tasks ?? []).length} tasks, not ${N}`);

const csp = shellPolicy([`http://127.0.0.1:${server.port}`, new URL(A.base).origin]);
const builds = [];
const STATIC = ['board', 'dashboard'].map((p) => `bench-static-${p}.html`);
async function serve(label, dist) {
  // The static copies are written later; the file server learns its files at start.
  for (const f of STATIC) fs.writeFileSync(path.join(dist, f), '<!doctype html>');
  const ui = await serveUI(dist, { csp });
  stops.push(() => ui.close());
  builds.push({ label, dist, origin: ui.origin });
}
if (BEFORE) await serve(`before (${BEFORE})`, buildBefore(BEFORE, A.base));
await serve('this tree', await buildUI(A.base));

const browser = await launch();
stops.push(() => browser.close());

// A signed-in page of a build: signed in once, later loads sign in again from
// the auth service's cookie as the interface does at every start.
async function signedIn(build, route) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  page.on('pageerror', (err) => console.error(`page error (${build.label}):`, err.message));
  await page.goto(`${build.origin}${route}?port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL((u) => u.pathname === route);
  return { context, page };
}

const PAGES = {
  board: { route: '/tasks', cards: N },
  dashboard: { route: '/dashboard', cards: Math.min(6, N) },
};

// The time from the start of navigation to the first frame that holds the
// page's task cards (polled each frame, in the page).
async function timeToCards(page, url, cards) {
  await page.goto(url, { waitUntil: 'commit' });
  return page.waitForFunction((want) => (document.querySelectorAll('[data-task-id]').length >= want ? performance.now() : false), cards, {
    polling: 'raf',
    timeout: 60000,
  }).then((h) => h.jsonValue());
}

// The static copy: the page's markup as shown, its style sheets, no script.
async function writeStatic(build, page, file) {
  const html = await page.evaluate(() => {
    const styles = [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => `<link rel="stylesheet" href="${l.getAttribute('href')}">`).join('');
    const rootEl = document.getElementById('root');
    return `<!doctype html><html lang="en" class="${document.documentElement.className}"><head><meta charset="UTF-8">${styles}</head>` +
      `<body class="${document.body.className}"><div id="root">${rootEl ? rootEl.innerHTML : ''}</div></body></html>`;
  });
  fs.writeFileSync(path.join(build.dist, file), html);
}

const paint = {}; // `${build} ${page}` -> { app: [], static: [] }
try {
  for (const b of builds) {
    for (const [name, p] of Object.entries(PAGES)) {
      const { context, page } = await signedIn(b, p.route);
      await timeToCards(page, `${b.origin}${p.route}?port=${server.port}`, p.cards);
      await writeStatic(b, page, `bench-static-${name}.html`);
      await context.close();
    }
  }
  const contexts = [];
  for (const b of builds) {
    for (const [name, p] of Object.entries(PAGES)) contexts.push({ b, name, p, ...(await signedIn(b, p.route)) });
  }
  for (let r = 0; r < ROUNDS; r++) {
    for (const c of contexts) {
      const key = `${c.b.label}|${c.name}`;
      paint[key] ??= { app: [], static: [], load: [] };
      paint[key].app.push(await timeToCards(c.page, `${c.b.origin}${c.p.route}?port=${server.port}`, c.p.cards));
      paint[key].static.push(await timeToCards(c.page, `${c.b.origin}/bench-static-${c.name}.html`, c.p.cards));
      paint[key].load.push(os.loadavg()[0]);
    }
  }
  for (const c of contexts) await c.context.close();

  console.log(`== first paint with the task cards shown (${N} tasks; ms from navigation; ${ROUNDS} interleaved rounds)`);
  console.log(`${'build'.padEnd(24)} ${'page'.padEnd(10)} ${'app ms (each round)'.padEnd(28)} ${'static ms (each round)'.padEnd(28)} ${'ratio of medians'.padEnd(17)} load`);
  for (const [key, v] of Object.entries(paint)) {
    const [label, name] = key.split('|');
    const f = (xs) => xs.map((x) => x.toFixed(0)).join(' ');
    console.log(`${label.padEnd(24)} ${name.padEnd(10)} ${f(v.app).padEnd(28)} ${f(v.static).padEnd(28)} ${(median(v.app) / median(v.static)).toFixed(2).padEnd(17)} ${v.load.map((l) => l.toFixed(1)).join(' ')}`);
  }

  // Idle: every build's dashboard open at once, counted over the same minute.
  const watched = [];
  let counting = false;
  for (const b of builds) {
    const { context, page } = await signedIn(b, '/dashboard');
    await page.locator('[data-task-id]').first().waitFor({ timeout: 60000 });
    const seen = [];
    page.on('request', (req) => {
      const u = new URL(req.url());
      if (u.port !== String(server.port) || !u.pathname.startsWith('/api/')) return;
      if (counting) seen.push(`${req.method()} ${u.pathname.replace(/\/[0-9a-f-]{16,}(?=\/|$)/g, '/:id')}`);
    });
    watched.push({ b, context, seen });
  }
  // Past the first loads and their first timers.
  await new Promise((r) => setTimeout(r, 5000));
  const loadStart = load();
  counting = true;
  await new Promise((r) => setTimeout(r, IDLE_S * 1000));
  counting = false;
  console.log(`== idle dashboard, ${N} tasks, ${IDLE_S} s (load ${loadStart} -> ${load()})`);
  for (const w of watched) {
    const per = {};
    for (const s of w.seen) per[s] = (per[s] ?? 0) + 1;
    const perMin = (n) => ((n * 60) / IDLE_S).toFixed(1);
    console.log(`${w.b.label}: ${perMin(w.seen.length)} requests a minute`);
    for (const [route, n] of Object.entries(per).sort((a, b) => b[1] - a[1])) console.log(`  ${perMin(n).padStart(6)}  ${route}`);
    await w.context.close();
  }
} finally {
  await stopAll();
}
