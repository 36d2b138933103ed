// The agents page in Chromium against the real murvo-server, reached through
// a loopback proxy that can fail chosen calls: the manager's card and its
// edit drawer, a drawer that could not read the agent's skills leaving them
// alone on save, and "/suggest" from the manager's composer asking at once.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ALPHA, buildUI, callAPI, launch, outDir, PEOPLE, serveUI, shellPolicy, signIn, standin, startProxy, startServer, waitFor } from './support.mjs';

const stops = [];
let server, proxy, ui, browser, A, token, manager;

const api = (method, p, body) => callAPI(server.port, token, method, p, body);

let served = true;
before(async () => {
  const auth = await standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');
  stops.push(() => auth.stop());
  A = await auth.session();
  await A.control('/people', PEOPLE);
  server = await startServer(stops, { jwksBase: A.base });
  token = (await A.control('/mint', { org_id: ALPHA, sub: 'u-ada', email: 'ada@example.test' })).token;
  const made = await api('POST', '/agents', { name: 'Sage', role: 'manager', description: 'The central AI operator for the workspace.', model: 'auto', computer_class: 'desktop' });
  if (made.status === 404) {
    // On CI every route the page needs is served: a missing one fails there.
    if (process.env.CI === 'true') assert.fail('the server does not serve POST /agents');
    served = false;
    return;
  }
  assert.ok(made.status < 300, JSON.stringify(made.body));
  manager = made.body.agent;
  const skill = await api('POST', '/skills', { name: 'Plain notes', description: 'Writes short plain notes when asked for a summary.', body: 'Write plainly.\n' });
  assert.ok(skill.status < 300, JSON.stringify(skill.body));
  const attached = await api('PUT', `/agents/${manager.ID}/skills`, { skills: [skill.body.skill.Slug ?? skill.body.skill.slug] });
  assert.ok(attached.status < 300, JSON.stringify(attached.body));
  proxy = await startProxy(server.port);
  stops.push(() => proxy.close());
  fs.mkdirSync(outDir, { recursive: true });
  const origin = (u) => new URL(u).origin;
  ui = await serveUI(await buildUI(A.base), { csp: shellPolicy([`http://127.0.0.1:${proxy.port}`, origin(A.base)]) });
  stops.push(() => ui.close());
  browser = await launch();
  stops.push(() => browser.close());
});

after(async () => {
  for (const s of stops.reverse()) await s();
});

async function agentsPage() {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => context.close());
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const page = await context.newPage();
  page.on('pageerror', (err) => console.error('page error:', err.message));
  await page.goto(`${ui.origin}/agents?port=${proxy.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(/\/agents\?port=/);
  return page;
}

const skip = () => (served ? false : 'the server does not serve agents yet');

const SKILLS_UNREAD = "Couldn't load this agent's skills, so saving leaves them as they are.";

// Whether an element can be seen: inside the window and inside every
// scrolling box around it.
const inSight = (loc) =>
  loc.evaluate((el) => {
    const r = el.getBoundingClientRect();
    if (r.height === 0 || r.top < 0 || r.bottom > window.innerHeight) return false;
    for (let p = el.parentElement; p; p = p.parentElement) {
      if (!/(auto|scroll)/.test(getComputedStyle(p).overflowY)) continue;
      const b = p.getBoundingClientRect();
      if (r.top < b.top || r.bottom > b.bottom) return false;
    }
    return true;
  });

// A drawer that closes after Save; when it does not, what it still shows
// (an error, "Saving…") and what the page sent since the press.
async function closed(drawer, since) {
  await drawer.waitFor({ state: 'hidden', timeout: 60000 }).catch(async (err) => {
    const alerts = await drawer.getByRole('alert').allInnerTexts().catch(() => []);
    const buttons = await drawer.locator('footer button').allInnerTexts().catch(() => []);
    throw new Error(`${err.message}\nthe drawer still showed alerts ${JSON.stringify(alerts)} and buttons ${JSON.stringify(buttons)}; the page sent since Save: ${proxy.seen.slice(since).join(', ') || 'nothing'}`);
  });
}

test('the manager card opens its edit drawer; unread skills are left alone on save', { timeout: 180000 }, async (t) => {
  if (skip()) return t.skip(skip());
  const page = await agentsPage();
  const section = page.getByRole('region', { name: 'Fenwy Manager' });
  const card = section.locator('[data-testid="trading-card"][data-name="Sage"]');
  await card.waitFor();
  assert.match(await card.innerText(), /Fenwy Manager/);
  assert.match(await card.innerText(), /Desktop · M/);
  await page.getByRole('region', { name: 'Live' }).getByText('No one on the books yet.').waitFor();
  await page.screenshot({ path: path.join(outDir, 'agents.png') });

  // Skills readable: the drawer shows the one attached.
  await card.getByRole('button', { name: 'Edit Sage' }).click();
  const drawer = page.getByRole('dialog', { name: 'Edit Sage' });
  await drawer.getByTestId('skill-count').filter({ hasText: '1 skill attached' }).waitFor();
  await drawer.getByRole('button', { name: 'Cancel' }).click();

  // Skills unreadable: the field says so and Save sends no skills.
  proxy.fail(/^GET \/api\/v1\/agents\/[^/]+\/skills$/, 500, 'the skills store is down');
  await card.getByRole('button', { name: 'Edit Sage' }).click();
  await drawer.getByText(SKILLS_UNREAD).waitFor();
  await drawer.getByLabel('What this agent handles').fill('The central AI operator for the workspace, edited.');
  // A refused save keeps the drawer open with what was typed, and says so
  // where the person is looking: in a smaller window they went down to the
  // last field and pressed Save below it.
  await page.setViewportSize({ width: 1024, height: 700 });
  const refusal = 'The agents store is busy.';
  proxy.fail(/^PATCH \/api\/v1\/agents\/[^/]+$/, 503, refusal);
  await drawer.getByText('auto lets the router pick per call.').scrollIntoViewIfNeeded();
  await drawer.getByRole('button', { name: 'Save' }).click();
  const refused = drawer.getByRole('alert').filter({ hasText: refusal });
  await refused.waitFor();
  await waitFor('the refusal in sight', () => inSight(refused), 5000);
  await page.screenshot({ path: path.join(outDir, 'agent-save-refused.png') });
  assert.equal(await drawer.getByLabel('What this agent handles').inputValue(), 'The central AI operator for the workspace, edited.');
  await page.setViewportSize({ width: 1440, height: 900 });
  proxy.clear();
  const before = proxy.seen.length;
  await drawer.getByRole('button', { name: 'Save' }).click();
  await closed(drawer, before);
  const sent = proxy.seen.slice(before);
  assert.ok(sent.some((l) => /^PATCH \/api\/v1\/agents\//.test(l)), sent.join('\n'));
  assert.equal(sent.filter((l) => /^PUT \/api\/v1\/agents\/.*\/skills$/.test(l)).length, 0, 'no skills were written');
  const kept = await api('GET', `/agents/${manager.ID}/skills`);
  assert.equal(kept.body.skills.length, 1, 'the agent keeps its skill');
  const agents = await api('GET', '/agents');
  assert.equal(agents.body.agents.find((a) => a.ID === manager.ID).Description, 'The central AI operator for the workspace, edited.');
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
});

test('"/suggest" from the manager opens the suggestion drawer and asks at once', { timeout: 120000 }, async (t) => {
  if (skip()) return t.skip(skip());
  const page = await agentsPage();
  await page.locator('[data-testid="trading-card"][data-name="Sage"]').waitFor();
  const before = proxy.seen.length;
  await page.getByRole('button', { name: 'Open Fenwy Manager' }).click();
  const box = page.getByPlaceholder(/^Ask /).last();
  await box.fill('/suggest Write the release notes for the spring version');
  await box.press('Enter');
  const drawer = page.getByRole('dialog', { name: 'Who do I need?' });
  await drawer.waitFor();
  // The drawer fills its brief once it has opened.
  await waitFor('the brief in the drawer', async () =>
    (await drawer.getByRole('textbox').inputValue()) === 'Write the release notes for the spring version');
  // No model is set up for team advice here: the server's sentence is shown.
  await drawer.getByRole('alert').waitFor();
  assert.equal(proxy.seen.slice(before).filter((l) => l === 'POST /api/v1/roster/recommend').length, 1, 'asked once');
  await page.screenshot({ path: path.join(outDir, 'suggest.png') });
  await drawer.getByRole('button', { name: 'Cancel' }).click();
  await drawer.waitFor({ state: 'hidden' });
});

test('skills: lint after a pause, a refused save keeps the text, removal asks, a failed switch-off is only an error', { timeout: 120000 }, async (t) => {
  if (skip()) return t.skip(skip());
  const page = await agentsPage();
  await page.getByRole('link', { name: 'Skills' }).first().click();
  const card = page.locator('[data-skill]').filter({ hasText: 'Plain notes' });
  await card.waitFor();

  // Lint runs once, after the typing stops.
  await page.getByRole('button', { name: 'New skill' }).click();
  const editor = page.getByRole('dialog', { name: 'New skill' });
  const lints = () => proxy.seen.filter((l) => l === 'POST /api/v1/skills/lint').length;
  const opened = lints();
  await editor.getByPlaceholder('Name the skill').fill('???');
  // The name's own lint first: on a loaded machine it can fire before the
  // first key below, and it is not the call this case counts.
  await waitFor('the name linted', () => lints() > opened);
  await new Promise((r) => setTimeout(r, 1000));
  const before = lints();
  const described = editor.getByPlaceholder('What it does, and when an agent should reach for it.');
  // When each key reached the page: on a loaded machine a gap between two
  // keys can itself come near the lint's pause (400 ms; the effect that
  // cancels the waiting call runs a little after the key), and a call there
  // is right.
  await described.evaluate((el) => {
    window.__keysAt = [];
    el.addEventListener('input', () => window.__keysAt.push(performance.now()));
  });
  await described.pressSequentially('Short.', { delay: 60 });
  await waitFor('the lint after the last key', () => lints() > before);
  // A second call would come within another pause's length.
  await new Promise((r) => setTimeout(r, 1000));
  await editor.locator('[data-severity="warning"]').first().waitFor();
  const keysAt = await page.evaluate(() => window.__keysAt);
  const gaps = keysAt.slice(1).map((at, i) => Math.round(at - keysAt[i]));
  const calls = lints() - before;
  assert.ok(calls >= 1 && calls <= 1 + gaps.filter((g) => g > 250).length,
    `one lint call after the last key, and one more only after a pause between keys: ${calls} calls, gaps ${gaps} ms`);
  assert.ok(await editor.locator('[data-severity="error"]').count() >= 1, 'the unusable name is an error');
  await editor.getByPlaceholder('# Skill name').fill('Keep this method.');
  await page.screenshot({ path: path.join(outDir, 'skills-editor.png') });

  // The server refuses the name: its sentence shows and the text stays.
  await editor.getByRole('button', { name: 'Save skill' }).click();
  await editor.getByRole('alert').filter({ hasText: 'a skill needs a name' }).waitFor();
  assert.equal(await editor.getByPlaceholder('# Skill name').inputValue(), 'Keep this method.');
  await editor.getByRole('button', { name: 'Cancel' }).click();
  await editor.waitFor({ state: 'hidden' });

  // Removal asks first; declining keeps the skill.
  await card.getByRole('button', { name: 'Remove Plain notes' }).click();
  const ask = page.getByRole('alertdialog');
  await ask.getByRole('button', { name: 'Cancel' }).click();
  await ask.waitFor({ state: 'detached' });
  assert.equal(proxy.seen.filter((l) => l.startsWith('DELETE /api/v1/skills/')).length, 0);
  assert.equal((await api('GET', '/skills')).body.skills.length >= 1, true);

  // A failed switch-off shows its error and no override box.
  proxy.fail(/^POST \/api\/v1\/skills\/[^/]+\/enabled$/, 500, 'could not change the skill');
  await card.getByRole('switch', { name: 'Switch Plain notes off' }).click();
  await card.getByRole('alert').filter({ hasText: 'could not change the skill' }).waitFor();
  assert.equal(await card.getByRole('button', { name: 'Turn it on anyway' }).count(), 0);
  proxy.clear();
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
});
