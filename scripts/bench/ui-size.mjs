#!/usr/bin/env node
// The web interface's first load and each page's own code, gzip-compressed,
// from a fresh build of the interface (and of an earlier revision beside it).
//   node scripts/bench/ui-size.mjs [--before <git revision>] [--check]
// Builds desktop/ui as it stands (and, with --before, that revision's
// desktop/ui on the same installed packages) into throwaway folders with the
// build's manifest, then prints for each build:
//   - the first load: the entry module, everything it imports statically
//     (what index.html preloads) and the style sheets, each file's gzip size
//     (level 9) and the sum;
//   - for each page of the router its own module and what it needs beyond the
//     first load;
//   - whether Markdown, the highlighter and the highlighting grammars are part
//     of the first load (they should load with their first use).
// --check exits 1 unless the build as it stands keeps the first load at most
// 200 kB, Markdown and highlighting out of it, and every page's own module
// under 60 kB (1 kB = 1000 bytes, as the bundler reports).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const uiDir = path.join(root, 'desktop', 'ui');
const args = process.argv.slice(2);
const before = args.includes('--before') ? args[args.indexOf('--before') + 1] : '';
const check = args.includes('--check');
const LIMIT_FIRST = 200_000;
const LIMIT_PAGE = 60_000;

// The router's pages, by the module that holds each.
const PAGES = {
  '/login': 'src/pages/LoginPage.tsx',
  '/pair': 'src/settings/PairPage.tsx',
  '/chat': 'src/chat/ChatPage.tsx',
  '/dashboard': 'src/tasks/DashboardPage.tsx',
  '/tasks': 'src/tasks/TasksPage.tsx',
  '/agents': 'src/roster/AgentsPage.tsx',
  '/skills': 'src/roster/SkillsPage.tsx',
  '/drives': 'src/drives/DrivesPage.tsx',
  '/fleet': 'src/fleet/FleetPage.tsx',
  '/marketplace': 'src/settings/MarketplacePage.tsx',
  '/passports': 'src/settings/PassportsPage.tsx',
  '/settings': 'src/settings/SettingsPage.tsx',
};
// Text that only the Markdown renderer, the highlighter and a grammar hold.
const MARKERS = {
  Markdown: 'remarkjs/react-markdown',
  highlighter: 'Falling back to no-highlight mode for this block.',
  grammars: 'name:"TypeScript"',
};

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ui-size-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

function build(srcDir, label) {
  const out = path.join(work, `dist-${label}`);
  execFileSync(path.join(uiDir, 'node_modules', '.bin', 'vite'), ['build', '--manifest', '--logLevel', 'error', '--outDir', out, '--emptyOutDir'], {
    cwd: srcDir,
    env: { ...process.env, GOMAXPROCS: '1', UV_THREADPOOL_SIZE: '2', MURVO_UI_OUT_DIR: out },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  return out;
}

function checkout(rev) {
  const dir = path.join(work, 'before');
  fs.mkdirSync(dir);
  const tar = execFileSync('git', ['-C', root, 'archive', rev, 'desktop/ui'], { maxBuffer: 1 << 30 });
  execFileSync('tar', ['-x', '-C', dir], { input: tar });
  const ui = path.join(dir, 'desktop', 'ui');
  fs.symlinkSync(path.join(uiDir, 'node_modules'), path.join(ui, 'node_modules'));
  return ui;
}

const gz = (file) => zlib.gzipSync(fs.readFileSync(file), { level: 9 }).length;
const kB = (n) => `${(n / 1000).toFixed(1)} kB`;

function measure(dist) {
  const manifest = JSON.parse(fs.readFileSync(path.join(dist, '.vite', 'manifest.json'), 'utf8'));
  const size = new Map();
  const sizeOf = (f) => {
    if (!size.has(f)) size.set(f, gz(path.join(dist, f)));
    return size.get(f);
  };
  // The files a chunk needs before it runs: itself, its static imports, their CSS.
  const closure = (key, into = new Set()) => {
    const c = manifest[key];
    if (!c || into.has(c.file)) return into;
    into.add(c.file);
    for (const css of c.css ?? []) into.add(css);
    for (const k of c.imports ?? []) closure(k, into);
    return into;
  };
  const first = closure('index.html');
  const firstBytes = [...first].reduce((n, f) => n + sizeOf(f), 0);
  const firstText = [...first].filter((f) => f.endsWith('.js')).map((f) => fs.readFileSync(path.join(dist, f), 'utf8')).join('\n');
  // A page module has a manifest entry of its own when only the router loads
  // it, and one under its chunk's name when the playground shares it; none
  // when it is part of the first load's chunks.
  const chunkOf = (src) => {
    if (manifest[src]) return src;
    const name = path.basename(src).replace(/\.[jt]sx?$/, '');
    return Object.keys(manifest).find((k) => k.startsWith('_') && manifest[k].name === name && manifest[k].isDynamicEntry);
  };
  const pages = Object.entries(PAGES).map(([route, src]) => {
    const key = chunkOf(src);
    if (!key || first.has(manifest[key].file)) return { route, own: 0, inFirst: true, more: 0 };
    const more = [...closure(key)].filter((f) => !first.has(f)).reduce((n, f) => n + sizeOf(f), 0);
    return { route, own: sizeOf(manifest[key].file), inFirst: false, more };
  });
  const behind = Object.fromEntries(Object.entries(MARKERS).map(([what, marker]) => [what, !firstText.includes(marker)]));
  return { first: [...first].map((f) => [f, sizeOf(f)]), firstBytes, pages, behind };
}

function report(label, m) {
  console.log(`== ${label}`);
  const scripts = m.first.filter(([f]) => f.endsWith('.js')).reduce((n, [, b]) => n + b, 0);
  console.log(`first load: ${kB(m.firstBytes)} gzip in ${m.first.length} files (scripts ${kB(scripts)}, style sheets ${kB(m.firstBytes - scripts)})`);
  for (const [f, n] of m.first.sort((a, b) => b[1] - a[1])) console.log(`  ${kB(n).padStart(10)}  ${f}`);
  console.log('pages (own module; beyond the first load in all):');
  for (const p of m.pages) {
    const own = p.inFirst ? 'in the first load' : kB(p.own);
    console.log(`  ${p.route.padEnd(13)} ${own.padStart(17)}   ${kB(p.more).padStart(10)}`);
  }
  console.log(`behind first use: ${Object.entries(m.behind).map(([w, b]) => `${w} ${b ? 'yes' : 'no'}`).join(', ')}`);
}

const results = [];
if (before) results.push([`before (${before})`, measure(build(checkout(before), 'before'))]);
results.push(['this tree', measure(build(uiDir, 'now'))]);
for (const [label, m] of results) report(label, m);

if (check) {
  const m = results[results.length - 1][1];
  const faults = [];
  if (m.firstBytes > LIMIT_FIRST) faults.push(`first load ${kB(m.firstBytes)} is over ${kB(LIMIT_FIRST)}`);
  for (const [w, b] of Object.entries(m.behind)) if (!b) faults.push(`${w} is part of the first load`);
  for (const p of m.pages) {
    if (p.inFirst) faults.push(`${p.route} is part of the first load`);
    else if (p.own >= LIMIT_PAGE) faults.push(`${p.route} has ${kB(p.own)} of its own`);
  }
  console.log(faults.length ? `check: FAIL\n  ${faults.join('\n  ')}` : 'check: ok');
  process.exit(faults.length ? 1 : 0);
}
