// Voice in the manager chat, in Chromium with a fake microphone playing a
// WAV made here (a second of silence, then a tone), against the real
// murvo-server minting its tokens from the voice stand-in, whose live socket
// plays a script: the person's words, "ask_manager" through the chat, a
// spoken copy the chat must not repeat, and an "allow" nobody said.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ALPHA, PEOPLE, Server, buildUI, freePort, launch, outDir, postJSON, serveUI, shellPolicy, signIn, standin, waitFor } from './support.mjs';

const stops = [];
let server, ui, browser, A, V, token;

// 16-bit mono WAV at 48 kHz: 1 s of silence, then 3 s of a 440 Hz tone at half scale.
function wav(file) {
  const rate = 48000;
  const n = rate * 4;
  const b = Buffer.alloc(44 + n * 2);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + n * 2, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 2, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36);
  b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(i < rate ? 0 : Math.round(0.5 * 32767 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  fs.writeFileSync(file, b);
}

const rms = (b64) => {
  const b = Buffer.from(b64, 'base64');
  let e = 0;
  for (let i = 0; i + 1 < b.length; i += 2) e += (b.readInt16LE(i) / 32768) ** 2;
  return Math.sqrt(e / (b.length / 2));
};

before(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'murvo-ui-voice-'));
  stops.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  const mic = path.join(dir, 'mic.wav');
  wav(mic);
  const auth = await standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');
  const voice = await standin('MURVO_TEST_VOICE_URL', 'voice-service.mjs');
  stops.push(() => auth.stop(), () => voice.stop());
  A = await auth.session();
  await A.control('/people', PEOPLE);
  V = await voice.session({ api_key: 'voice-key' });
  server = new Server({ port: await freePort(), jwksBase: A.base, env: { GEMINI_API_KEY: 'voice-key', GEMINI_BASE_URL: V.base } });
  await server.start();
  stops.push(async () => {
    await server.stop();
    server.remove();
  });
  token = (await A.control('/mint', { org_id: ALPHA, sub: 'u-ada', email: 'ada@example.test' })).token;
  const made = await postJSON(`http://127.0.0.1:${server.port}/api/v1/agents`, { name: 'Sage', role: 'manager', description: 'The central AI operator for the workspace.', model: 'auto', computer_class: 'desktop' }, { Authorization: `Bearer ${token}` });
  assert.ok(made.status < 300, JSON.stringify(made.body));
  fs.mkdirSync(outDir, { recursive: true });
  process.env.FENWY_VOICE_URL = V.base;
  const dist = await buildUI(A.base);
  delete process.env.FENWY_VOICE_URL;
  ui = await serveUI(dist, { csp: shellPolicy([`http://127.0.0.1:${server.port}`, new URL(A.base).origin, new URL(V.base).origin]) });
  stops.push(() => ui.close());
  browser = await launch(['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${mic}`, '--autoplay-policy=no-user-gesture-required']);
  stops.push(() => browser.close());
});

after(async () => {
  for (const s of stops.reverse()) await s();
});

test('a voice conversation: a prepared token, 40 ms chunks of 16 kHz speech, ask_manager shown once, an unspoken "allow" refused, Escape ends it', { timeout: 180000 }, async () => {
  const words = 'What is on my board?';
  await V.control('/live', {
    scripts: [[
      { wait: 'setup', send: { setupComplete: {} } },
      { send: { sessionResumptionUpdate: { resumable: true, newHandle: 'h-1' } } },
      { wait: 'audio:75' },
      { send: { serverContent: { inputTranscription: { text: words } } } },
      { send: { toolCall: { functionCalls: [{ id: 'c1', name: 'ask_manager', args: { request: words } }] } } },
      { wait: 'tool_response' },
      { send: { serverContent: { outputTranscription: { text: 'A spoken copy of the reply.' } } } },
      { send: { serverContent: { turnComplete: true } } },
      { send: { toolCall: { functionCalls: [{ id: 'p1', name: 'answer_permission', args: { answer: 'allow' } }] } } },
      { wait: 'tool_response' },
    ]],
  });
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => context.close());
  await context.grantPermissions(['microphone']);
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const page = await context.newPage();
  page.on('pageerror', (err) => console.error('page error:', err.message));
  await page.goto(`${ui.origin}/dashboard?port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.getByRole('button', { name: 'Open Fenwy Manager' }).click();
  const panel = page.getByRole('region', { name: 'Fenwy Manager' });
  const button = panel.getByRole('button', { name: 'Start voice conversation' });
  await button.waitFor();

  // Hovering prepares the token; pressing within 40 s uses it.
  await button.hover();
  await waitFor('the prepared token', async () => (await V.get('/tokens')).tokens.length === 1);
  await button.click();
  await panel.getByRole('button', { name: 'End voice conversation' }).waitFor();
  await panel.getByTestId('voice-glow').waitFor();

  const live = async () => (await V.get('/live')).connections;
  await waitFor('both tool answers', async () => (await live())[0]?.tool_responses.length === 2, 60000);
  assert.equal((await V.get('/tokens')).tokens.length, 1, 'the prepared token was used');
  const [c] = await live();
  assert.equal(c.setup.model, 'models/gemini-3.8-live');
  assert.ok(c.audio.length >= 75);
  assert.deepEqual([...new Set(c.audio.map((a) => `${a.mime} ${a.bytes}`))], ['audio/pcm;rate=16000 1280']);
  const span = (c.audio[74].at - c.audio[25].at) / 1000;
  const perSecond = 49 / span;
  assert.ok(perSecond > 20 && perSecond < 30, `${perSecond.toFixed(1)} chunks a second`);
  const loud = Math.max(...c.audio.map((a) => rms(a.data)));
  assert.ok(loud > 0.03, `the tone reaches ${loud.toFixed(3)}`);
  const outputs = c.tool_responses.map((r) => r.functionResponses[0]);
  assert.deepEqual(outputs.map((o) => [o.id, o.name]), [['c1', 'ask_manager'], ['p1', 'answer_permission']]);
  assert.ok(outputs[0].response.output.length > 0);
  assert.match(outputs[1].response.output, /has to come from the person in their own words/);

  // The person's words once, from the transcription; the reply through the
  // chat only, not the spoken copy.
  await panel.getByText(words, { exact: true }).waitFor();
  assert.equal(await panel.getByText(words, { exact: true }).count(), 1);
  assert.equal(await panel.getByText('A spoken copy of the reply.').count(), 0);
  await page.screenshot({ path: path.join(outDir, 'voice.png') });

  await page.keyboard.press('Escape');
  await panel.getByRole('button', { name: 'Start voice conversation' }).waitFor();
  await waitFor('the live socket closed', async () => (await live())[0].closed !== null);
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
});

test('a spoken permission answer with nothing waiting says so instead of claiming it was given', { timeout: 180000 }, async () => {
  await V.control('/live', {
    scripts: [[
      { wait: 'setup', send: { setupComplete: {} } },
      // The person speaks before the model calls the tool, as in a real conversation.
      { wait: 'audio:25' },
      { send: { toolCall: { functionCalls: [{ id: 'd1', name: 'answer_permission', args: { answer: 'deny' } }] } } },
      { wait: 'tool_response' },
    ]],
  });
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => context.close());
  await context.grantPermissions(['microphone']);
  const page = await context.newPage();
  page.on('pageerror', (err) => console.error('page error:', err.message));
  await page.goto(`${ui.origin}/dashboard?port=${server.port}`);
  await page.waitForURL(/\/login$/);
  await signIn(page);
  await page.getByRole('button', { name: 'Open Fenwy Manager' }).click();
  const panel = page.getByRole('region', { name: 'Fenwy Manager' });
  const before = (await V.get('/live')).connections.length;
  await panel.getByRole('button', { name: 'Start voice conversation' }).click();
  const mine = async () => (await V.get('/live')).connections[before];
  await waitFor('the answer to the permission tool', async () => (await mine())?.tool_responses.length === 1, 60000);
  const out = (await mine()).tool_responses[0].functionResponses[0];
  assert.equal(out.name, 'answer_permission');
  assert.equal(out.response.output, 'Nothing is waiting for permission.');
  await page.keyboard.press('Escape');
});
