// Settings → Voice in Chromium against the real murvo-server minting its
// preview tokens from the voice stand-in: a preview sends the line to speak,
// plays the audio the live socket answers and returns to idle; a new voice is
// stored; a server without voice shows the hint and a disabled preview.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ALPHA, PEOPLE, Server, buildUI, callAPI, freePort, launch, outDir, serveUI, signIn, standin, waitFor } from './support.mjs';

const stops = [];
let server, plain, ui, browser, A, V, token;

async function start(env) {
  const s = new Server({ port: await freePort(), jwksBase: A.base, env });
  await s.start();
  stops.push(async () => {
    await s.stop();
    s.remove();
  });
  return s;
}

before(async () => {
  const auth = await standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');
  const voice = await standin('MURVO_TEST_VOICE_URL', 'voice-service.mjs');
  stops.push(() => auth.stop(), () => voice.stop());
  A = await auth.session();
  await A.control('/people', PEOPLE);
  V = await voice.session({ api_key: 'voice-key' });
  server = await start({ GEMINI_API_KEY: 'voice-key', GEMINI_BASE_URL: V.base });
  plain = await start({});
  token = (await A.control('/mint', { org_id: ALPHA, sub: 'u-ada', email: 'ada@example.test' })).token;
  // A manager, so the first-run manager dialog stays away.
  for (const s of [server, plain]) {
    const made = await callAPI(s.port, token, 'POST', '/agents', { name: 'Sage', role: 'manager', description: 'The central AI operator for the workspace.', model: 'auto', computer_class: 'desktop' });
    assert.ok(made.status < 300, JSON.stringify(made.body));
  }
  fs.mkdirSync(outDir, { recursive: true });
  process.env.FENWY_VOICE_URL = V.base;
  const dist = await buildUI(A.base);
  delete process.env.FENWY_VOICE_URL;
  ui = await serveUI(dist);
  stops.push(() => ui.close());
  browser = await launch(['--autoplay-policy=no-user-gesture-required']);
  stops.push(() => browser.close());
});

after(async () => {
  for (const s of stops.reverse()) await s();
});

async function settings(port) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => context.close());
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  await page.goto(`${ui.origin}/settings?port=${port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.waitForURL(/\/settings/);
  return page.getByRole('region', { name: 'A voice that feels right' });
}

test('a preview speaks the line, plays and ends; another voice is stored', { timeout: 180000 }, async () => {
  const view = (await callAPI(server.port, token, 'GET', '/voice')).body;
  assert.equal(view.available, true);
  const other = view.voices.find((v) => v !== view.voice);
  // A second of 24 kHz audio, then the turn's end.
  const audio = Buffer.alloc(48000).toString('base64');
  await V.control('/live', {
    scripts: [[
      { wait: 'setup', send: { setupComplete: {} } },
      { wait: 'client_content', send: { serverContent: { modelTurn: { parts: [{ inlineData: { mimeType: 'audio/pcm;rate=24000', data: audio } }] } } } },
      { send: { serverContent: { turnComplete: true } } },
    ]],
  });
  const card = await settings(server.port);
  await card.getByTestId('Voice-status').filter({ hasText: 'Available' }).waitFor();
  await card.getByRole('button', { name: `Preview ${view.voice} voice` }).click();
  await card.getByRole('button', { name: 'Stop voice preview' }).waitFor();
  await card.getByRole('button', { name: `Preview ${view.voice} voice` }).waitFor({ timeout: 10000 });
  const [conn] = (await V.get('/live')).connections;
  const said = conn.client_content[0].turns[0].parts[0].text;
  assert.match(said, /^Please say the following text exactly: "(Hi|Hello|Greetings)/);
  assert.deepEqual(conn.setup.generationConfig.responseModalities, ['AUDIO']);

  await card.getByRole('combobox', { name: 'Manager voice' }).click();
  await card.page().getByPlaceholder('Search voices…').fill(other);
  await card.page().getByRole('option', { name: other, exact: true }).click();
  await waitFor('the stored voice', async () => (await callAPI(server.port, token, 'GET', '/voice')).body.voice === other);
  await card.getByRole('button', { name: `Preview ${other} voice` }).waitFor();
  await card.screenshot({ path: path.join(outDir, 'settings-voice.png') });
});

test('without voice on the server the preview is disabled and the hint shown', { timeout: 120000 }, async () => {
  const card = await settings(plain.port);
  await card.getByTestId('Voice-status').filter({ hasText: 'Off' }).waitFor();
  await card.getByText("Voice is off: add GEMINI_API_KEY to murvo-server's environment and restart the app.").waitFor();
  const preview = card.getByRole('button', { name: /^Preview .* voice$/ });
  assert.equal(await preview.isDisabled(), true);
});
