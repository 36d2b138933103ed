// Opens a page in headless Chromium as the person's browser would, waits
// until its status line says `--wait` (when given), and prints
// {"url", "title", "heading", "status", "files", "html"} as JSON; with
// `--shots PREFIX` it also saves PREFIX-light.png and PREFIX-dark.png.
//   node browser.mjs URL [--wait TEXT] [--shots PREFIX]
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', '..', 'desktop', 'ui', 'package.json'));
const { chromium } = require('playwright-core');

const [url, ...rest] = process.argv.slice(2);
const opt = (name) => {
  const i = rest.indexOf(name);
  return i >= 0 ? rest[i + 1] : undefined;
};
const browser = await chromium.launch({
  executablePath: process.env.MURVO_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--renderer-process-limit=2'],
});
try {
  const page = await (await browser.newContext()).newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => { errors.push('dialog: ' + d.message()); d.dismiss(); });
  await page.goto(url, { waitUntil: 'load', timeout: 20000 });
  const wait = opt('--wait');
  if (wait) await page.waitForFunction((t) => (document.querySelector('[role=status]')?.textContent ?? '').includes(t), wait, { timeout: 15000 });
  const shots = opt('--shots');
  if (shots) {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: `${shots}-${scheme}.png`, fullPage: true });
    }
  }
  const out = await page.evaluate(() => ({
    url: location.href,
    title: document.title,
    heading: document.querySelector('h1')?.textContent ?? '',
    status: document.querySelector('[role=status]')?.textContent ?? '',
    files: [...document.querySelectorAll('#files li')].map((li) => li.textContent),
    html: document.documentElement.outerHTML,
    background: getComputedStyle(document.body).backgroundColor,
  }));
  out.errors = errors;
  process.stdout.write(JSON.stringify(out));
} finally {
  await browser.close();
}
