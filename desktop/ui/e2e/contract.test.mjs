// The server calls of the interface against the real murvo-server: every
// call once, through the interface's own client, on records made through the
// server's routes (a task planned by the router stand-in, its run on the local
// images, an ask held open by a running step, a breakdown of that step). A
// route the server does not serve yet must be listed in expected-missing.json
// with the issue that builds it; a listed route that answers fails the test,
// so whoever lands it removes its entry.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { ALPHA, Server, clientModule, freePort, postJSON, standin, stepToken, waitFor } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const expectedMissing = JSON.parse(fs.readFileSync(path.join(here, 'expected-missing.json'), 'utf8'));
const SECRET = `contract-${Math.random().toString(36).slice(2)}`;
const KEY_TOKEN = `keys-${Math.random().toString(36).slice(2)}`;

const stops = [];
let server, client, lib, token, sent, routerSession;

const plan = (steps) => ({ content: JSON.stringify({ estimated_spend: 1000, ceiling: 600000, steps }) });
const step = (id, instruction) => ({ id, role: 'writer', instruction, computer_class: 'base', token_budget: 250000, step_cap: 20, depends_on: [] });

before(async () => {
  const auth = await standin('MURVO_TEST_AUTH_URL', 'auth-service.mjs');
  const router = await standin('MURVO_TEST_ROUTER_URL', 'model-router.mjs');
  const keys = await standin('MURVO_TEST_KEYSERVICE_URL', 'key-service.mjs');
  const chat = await standin('MURVO_TEST_VASK_URL', 'chat-service.mjs');
  stops.push(() => auth.stop(), () => router.stop(), () => keys.stop(), () => chat.stop());
  const A = await auth.session();
  const R = await router.session({ fallback: { content: 'The work is done.' } });
  routerSession = R;
  const K = await keys.session({ internal_token: KEY_TOKEN });
  const V = await chat.session({ internal_token: 'chat-internal' });
  // The step's agent answers slowly: its run stays active while the calls go.
  await R.control('/script', {
    replies: [plan([step('a', 'Contract step alpha.')])],
    agents: [{ match: 'Contract step alpha', turns: [{ delay_ms: 240000, content: 'Done.' }] }],
  });
  token = (await A.control('/mint', { org_id: ALPHA, sub: 'u-ada' })).token;
  server = new Server({
    port: await freePort(),
    jwksBase: A.base,
    env: {
      SMART_ROUTER_URL: R.base,
      QUENDEL_BASE_URL: K.base,
      QUENDEL_INTERNAL_TOKEN: KEY_TOKEN,
      MURVO_STEP_TOKEN_SECRET: SECRET,
      MURVO_ASK_TIMEOUT: '120s',
      VASK_BASE_URL: V.base,
      VASK_INTERNAL_TOKEN: 'chat-internal',
    },
  });
  await server.start();
  stops.push(async () => {
    await server.stop();
    server.remove();
  });
  lib = await clientModule();
  const store = new lib.TokenStore(async () => null);
  store.setAccessToken(token);
  stops.push(() => store.setAccessToken(null));
  sent = [];
  const recording = async (url, init) => {
    const entry = { url: String(url), method: init?.method ?? 'GET', body: init?.body ?? null };
    sent.push(entry);
    const res = await fetch(url, init);
    entry.status = res.status;
    entry.text = await res.clone().text();
    return res;
  };
  client = new lib.ServerClient(server.port, store, recording);
});

after(async () => {
  for (const s of stops.reverse()) await s();
});

// A route is missing when the server's router answers its plain 404 (card
// calls turn a 404 into their conflict record, so the reply itself is read).
function unserved(reply) {
  if (reply?.status !== 404) return false;
  let text = reply.text ?? '';
  try {
    text = JSON.parse(text).error ?? '';
  } catch {
    // a plain-text body is the sentence itself
  }
  return typeof text === 'string' && /^Cannot [A-Z]+ \/\S*\.?$/.test(text);
}

const seen = { missing: new Set(), served: new Set() };
const problems = [];

// call runs one server call and checks its answer against the row; what does
// not hold is collected, so one run reports every departure at once.
async function call(route, run, want = {}) {
  try {
    return await check(route, run, want);
  } catch (err) {
    problems.push(err.message);
    return { failed: true };
  }
}

async function check(route, run, want) {
  let result, error;
  const first = sent.length;
  try {
    result = await run();
  } catch (err) {
    error = err;
  }
  if (sent.length > first && unserved(sent[sent.length - 1])) {
    seen.missing.add(route);
    assert.ok(route in expectedMissing, `${route} is not served and not listed in expected-missing.json`);
    return { missing: true };
  }
  seen.served.add(route);
  assert.ok(!(route in expectedMissing), `${route} answers now: remove it from expected-missing.json`);
  if (want.status !== undefined) {
    assert.ok(error, `${route} should fail with ${want.status}, gave ${JSON.stringify(result)?.slice(0, 300)}`);
    assert.ok(error instanceof lib.MurvoApiError, `${route}: ${error}`);
    assert.ok([want.status].flat().includes(error.status), `${route}: status ${error.status} (${error.message})`);
    for (const k of want.bodyKeys ?? []) assert.ok(error.body && k in error.body, `${route}: error body lacks ${k}: ${JSON.stringify(error.body)}`);
    return { error };
  }
  // A refusal the fixture's state explains (no finished steps yet, no model configured).
  if (error && error instanceof lib.MurvoApiError && (want.orStatus ?? []).includes(error.status)) return { error };
  if (error) throw new Error(`${route}: ${error.status ?? ''} ${error.message}`);
  if (want.none) assert.equal(result, undefined, `${route} gives no result`);
  if (want.bytes) assert.ok(result instanceof Blob || typeof result === 'string', `${route} gives the file`);
  for (const k of want.keys ?? []) assert.ok(result && typeof result === 'object' && k in result, `${route} lacks "${k}": ${JSON.stringify(result)?.slice(0, 400)}`);
  // The answer's schema, as the pages read it (src/lib/answers.ts).
  if (want.schema) {
    const off = lib.checkAnswer(lib[want.schema], result, route);
    assert.deepEqual(off, [], `${route} departs from ${want.schema}: ${off.slice(0, 5).join('; ')}`);
  }
  return { result };
}

const lastSent = () => sent[sent.length - 1];
// A listed card carries its content as stored (JSON text) or already decoded.
const cardContent = (card) => {
  const raw = card?.content ?? card?.Content;
  const value = typeof raw === 'string' ? JSON.parse(raw || '{}') : raw;
  return value && Object.keys(value).length ? value : { title: 'Contract draft' };
};

test('every server call against the real server', { timeout: 420000 }, async () => {
  const c = client;
  const ids = { task: '', plan: '', run: '', ask: '', drive: '', agent: 'agent-missing', channel: 'channel-missing', card: 'card-missing', skill: 'no-such-skill' };

  // Tasks and plans: a task planned by the router stand-in and run on the local images.
  const made = await call('POST /tasks', () => c.createTask(undefined, 'Contract task', 'Contract step alpha, please.'), { keys: ['task_id', 'plan_id', 'started'] });
  ids.task = made.result.task_id;
  await call('GET /tasks', () => c.listTasks(), { keys: ['tasks'], schema: 'TasksAnswer' });
  await call('GET /tasks/:id/plan', () => c.getPlan(ids.task), { keys: ['plan', 'steps'], schema: 'PlanAnswer' });
  const run = await call('POST /tasks/:id/run', () => c.approvePlanWithCap(ids.task, {}), { keys: ['ID', 'Status'] });
  ids.run = run.result.ID;
  await call('GET /tasks/:id', () => c.getTask(ids.task), { keys: ['task', 'plan', 'steps', 'runs', 'chat_posts', 'step_agents', 'agents'], schema: 'TaskDetailAnswer' });
  const refused = await call('DELETE /tasks/:id', () => c.deleteTask(ids.task), { status: 409, bodyKeys: ['active_runs', 'hint'] });
  if (!refused.missing) assert.equal(new URL(lastSent().url).search, '');

  // The step's attempt, running on its computer, asks a person and proposes a breakdown.
  const [[stepRunId]] = await waitFor('the step running', async () => {
    const r = await server.rows("SELECT id FROM step_runs WHERE run_id = ? AND status = 'running'", [ids.run]);
    return r.length ? r : null;
  }, 180000);
  const stepAuth = { Authorization: `Bearer ${stepToken(SECRET, ALPHA, ids.run, stepRunId)}` };
  const gw = `http://127.0.0.1:${server.port}/api/v1/gw`;
  // The organisation's own rule puts the agents' questions to a person (after
  // a first call has stored the shipped rules).
  assert.equal((await postJSON(`${gw}/authorize`, { tool: 'read', target_json: { path: 'a.txt' } }, stepAuth)).status, 200);
  await server.rows("INSERT INTO policy_rules (id, org_id, scope, name, priority, cel_expr, effect) VALUES ('r-ask', ?, 'org', 'questions go to a person', 1, 'tool == \"ask_person\"', 'ask')", [ALPHA]);
  const held = postJSON(`${gw}/authorize`, { tool: 'ask_person', target_json: { question: 'Which colour?', context: 'logo' } }, stepAuth);
  const asks = await waitFor('the open ask', async () => {
    const out = await c.listAsks();
    return out.asks.length ? out : null;
  });
  assert.match(lastSent().url, /\/asks\?status=open$/);
  assert.deepEqual(lib.checkAnswer(lib.AsksAnswer, asks, 'GET /asks'), [], 'GET /asks departs from AsksAnswer');
  ids.ask = asks.asks[0].ID ?? asks.asks[0].id;
  await call('POST /asks/:id/answer', () => c.answerAsk(ids.ask, 'Blue'), { keys: ['ask_id', 'answer'] });
  assert.equal((await held).status, 200);
  const split = await postJSON(`${gw}/split`, { reason: 'too big', steps: [{ role: 'writer', instruction: 'part one' }, { role: 'writer', instruction: 'part two' }] }, stepAuth);
  assert.equal(split.status, 200, JSON.stringify(split.body));
  // The detail once the step has an attempt, its answered question and its breakdown.
  const worked = await call('GET /tasks/:id', () => c.getTask(ids.task), { schema: 'TaskDetailAnswer' });
  assert.ok(worked.result?.runs[0]?.step_runs[0]?.asks.length > 0, 'the detail shows the attempt with its asks');

  await call('POST /tasks/:id/pause', () => c.pauseTask(ids.task), { keys: ['status', 'run_id'] });
  await call('POST /tasks/:id/resume', () => c.resumeTask(ids.task), { keys: ['status', 'run_id'] });
  await call('POST /tasks/:id/raise-cap', () => c.raiseCap(ids.task, { ceiling: 900000 }), { keys: ['ceiling', 'unlimited', 'resumed'] });
  await call('POST /tasks/:id/directives', () => c.sendDirective(ids.task, 'Keep it short.'), { keys: ['directive', 'applies'] });
  await call('POST /tasks/:id/channel', () => c.request(`/tasks/${ids.task}/channel`, { method: 'POST' }), { keys: ['channel_id', 'created'] });
  await call('POST /tasks/:id/stage-card', () => c.taskStageCard(ids.task), { keys: ['card'], schema: 'StageCardAnswer' });
  await call('POST /tasks/:id/distill', () => c.distillSkill(ids.task), { keys: ['draft', 'findings', 'from_task', 'step_count'], schema: 'DistilledAnswer', orStatus: [400] });
  await call('GET /album', () => c.album(), { keys: ['collectibles', 'manager_tasks', 'manager_tokens', 'idle'], schema: 'AlbumAnswer' });

  // Runs.
  await call('GET /runs', () => c.listRuns(), { keys: ['runs'], schema: 'RunsAnswer' });
  await call('GET /runs/:id/steps', () => c.listRunSteps(ids.run), { keys: ['steps'], schema: 'RunStepsAnswer' });
  await call('GET /artifacts/:id', () => c.downloadArtifact('no-such-artifact'), { status: 404 });

  // Manager and commands.
  await call('POST /commands', () => c.postCommand({ text: '/help' }), { keys: ['type', 'text'] });
  await call('GET /manager/messages', () => c.listManagerMessages(), { keys: ['messages'], schema: 'ManagerMessagesAnswer' });

  // Agents and roster: an agent made here is the one the chat calls use.
  const before = lib.portraitSeedsVersion();
  const agent = await call('POST /agents', () => c.createAgent({ name: 'Wren', role: 'writer', model: 'auto', portrait_seed: 'nova' }), { keys: ['agent'] });
  if (agent.result) ids.agent = agent.result.agent.ID;
  const listed = await call('GET /agents', () => c.listAgents(), { keys: ['agents'], schema: 'AgentsAnswer' });
  if (listed.result && agent.result) {
    assert.equal(lib.portraitSeedFor('wren'), 'nova');
    const v = lib.portraitSeedsVersion();
    assert.equal(v, before + 1);
    await c.listAgents();
    assert.equal(lib.portraitSeedsVersion(), v, 'an unchanged list keeps the version');
  }
  await call('GET /agents', () => c.listAgents(ids.task), { keys: ['agents'], schema: 'AgentsAnswer' });
  await call('PATCH /agents/:id', () => c.updateAgent(ids.agent, { description: 'Writes notes.' }), agent.result ? { keys: ['agent'] } : { status: 404 });
  await call('GET /models', () => c.listModels(), { keys: ['models'], schema: 'ModelsAnswer' });
  // The model proposes the team (the router's next scripted answer).
  const team = { name: 'Notes Crew', mission: 'Release notes.', rationale: 'One writer.', agents: [{ name: 'Quill', role: 'writer', description: 'Writes.', model: 'auto', computer_class: 'base' }] };
  await routerSession.control('/script', { replies: [{ content: JSON.stringify(team) }] });
  await call('POST /roster/recommend', () => c.recommendRoster('Write release notes.'), { keys: ['name', 'mission', 'rationale', 'agents'], schema: 'RosterAnswer' });
  await call('GET /fleet', () => c.listComputers(), { keys: ['computers'], schema: 'FleetAnswer' });
  await call('GET /stats', () => c.getStats(), { schema: 'StatsAnswer' });
  await call('GET /agents/:id/skills', () => c.agentSkills(ids.agent), agent.result ? { keys: ['skills'], schema: 'AgentSkillsAnswer' } : { status: 404 });
  await call('PUT /agents/:id/skills', () => c.setAgentSkills(ids.agent, []), agent.result ? { keys: ['skills'], schema: 'AgentSkillsAnswer' } : { status: 404 });

  // Agent chat.
  const needAgent = (keys, schema) => (agent.result ? { keys, schema } : { status: 404 });
  await call('GET /agents/:id/messages', () => c.listAgentMessages(ids.agent), needAgent(['messages'], 'AgentMessagesAnswer'));
  await call('POST /agents/:id/messages', () => c.sendAgentMessage(ids.agent, 'Hello.'), needAgent(['message', 'card', 'sent'], 'AgentReplyAnswer'));
  await call('DELETE /agents/:id/messages', () => c.clearAgentMessages(ids.agent), needAgent(['cleared']));
  await call('GET /agents/:id/files/:fileId', () => c.agentFile(ids.agent, 'no-such-file'), { status: 404 });

  // Channels.
  const channel = await call('POST /channels', () => c.createChannel({ name: 'notes', purpose: 'Notes', agent_ids: agent.result ? [ids.agent] : [] }), { keys: ['channel'], schema: 'ChannelReplyAnswer' });
  if (channel.result) ids.channel = channel.result.channel.ID ?? channel.result.channel.id;
  const needChannel = (keys, schema) => (channel.result ? { keys, schema } : { status: 404 });
  await call('GET /channels', () => c.listChannels(), { keys: ['channels'], schema: 'ChannelsAnswer' });
  await call('PATCH /channels/:id', () => c.updateChannel(ids.channel, { purpose: 'Short notes' }), needChannel(['channel'], 'ChannelReplyAnswer'));
  await call('GET /channels/:id/messages', () => c.listChannelMessages(ids.channel), needChannel(['messages', 'responding'], 'ChannelMessagesAnswer'));
  await call('POST /channels/:id/messages', () => c.sendChannelMessage(ids.channel, 'Hello all.'), needChannel(['message'], 'ChannelSentAnswer'));
  await call('GET /channels/:id/files/:fileId', () => c.channelFile(ids.channel, 'no-such-file'), { status: 404 });
  await call('DELETE /channels/:id', () => c.deleteChannel(ids.channel), needChannel(['deleted']));

  // Chat cards: a "/new" command gives a draft card; a stale version gives the conflict record.
  await c.postCommand({ text: '/new Contract draft' }).catch(() => undefined);
  const cards = await call('GET /chat/cards', () => c.listChatCards(), { keys: ['cards'], schema: 'ChatCardsAnswer' });
  const card = cards.result?.cards?.[0];
  if (card) ids.card = card.id ?? card.ID;
  await call('PATCH /chat/cards/:id', () => c.patchChatCard(ids.card, cardContent(card), card?.content_version ?? card?.ContentVersion ?? card?.version ?? 1), card ? { keys: ['card'], orStatus: [409] } : { status: [400, 404] });
  const stale = await call('POST /chat/cards/:id/actions', () => c.claimChatAction(ids.card, { kind: 'create_task', expected_version: 0, idempotency_key: 'contract-stale' }), { keys: ['conflict', 'status', 'message'] });
  if (stale.result) assert.equal(stale.result.conflict, true);
  await call('POST /chat/actions/:actionId/complete', () => c.completeChatAction('no-such-action', { status: 'failed', safe_error: 'x' }), { keys: ['conflict', 'status', 'message'] });

  // Voice.
  await call('GET /voice', () => c.getVoiceSettings(), { keys: ['available', 'voice', 'voices', 'model', 'models'] });
  await call('PUT /voice', () => c.setVoice('Puck'), { keys: ['available', 'voice', 'voices', 'model', 'models'] });
  for (const [route, run] of [['PUT /voice', () => c.setVoiceModel('m')], ['POST /voice/preview', () => c.createVoicePreview('Puck')]])
    await call(route, run, { status: [400, 502, 503] });
  await call('POST /voice/session', () => c.createVoiceSession(), { status: [502, 503] });
  assert.equal(lastSent().body, null, 'a bare voice session is sent without a body');

  // Skills.
  await call('GET /skills', () => c.listSkills(), { keys: ['skills'], schema: 'SkillsAnswer' });
  const skill = await call('POST /skills', () => c.saveSkill({ slug: 'contract-notes', name: 'Contract notes', description: 'Writes short notes.', body: '# Notes\n\nWrite short notes.', files: [{ path: 'references/notes.md', content: 'Short.' }] }), { keys: ['skill', 'findings'], schema: 'SavedSkillAnswer' });
  if (skill.result) ids.skill = 'contract-notes';
  const needSkill = (keys, schema) => (skill.result ? { keys, schema } : { status: 404 });
  await call('GET /skills/:slug', () => c.getSkill(ids.skill), needSkill(['skill'], 'SkillDetailAnswer'));
  await call('POST /skills/:slug/enabled', () => c.setSkillEnabled(ids.skill, false), needSkill(['slug', 'enabled'], 'SkillEnabledAnswer'));
  await call('POST /skills/lint', () => c.lintSkill({ name: 'x', description: 'y', body: 'z' }), { keys: ['findings', 'blocking'], schema: 'LintAnswer' });
  await call('POST /skills/preview', () => c.previewSkills('http://127.0.0.1:9/none'), { status: [400, 502] });
  await call('POST /skills/import', () => c.importSkill({ url: 'http://127.0.0.1:9/none' }), { status: [400, 502] });
  await call('GET /skills/:slug/rehearse', () => c.rehearseSkill(ids.skill, 'base'), needSkill(['rehearsal'], 'RehearsalAnswer'));
  await call('GET /skills/:slug/update', () => c.skillUpdate(ids.skill), { status: skill.result ? 400 : 404 });
  await call('POST /skills/:slug/scan', () => c.rescanSkill(ids.skill), needSkill(['skill'], 'SkillDetailAnswer'));
  await call('POST /skills/:slug/adapt', () => c.adaptSkill(ids.skill), { status: [400, 404, 409, 502] });
  await call('PUT /skills/:slug/adapt', () => c.applyAdaptation(ids.skill, '# Notes'), needSkill(['skill'], 'SkillDetailAnswer'));
  await call('DELETE /skills/:slug/adapt', () => c.revertAdaptation(ids.skill), needSkill(['skill'], 'SkillDetailAnswer'));
  await call('DELETE /skills/:slug', () => c.deleteSkill(ids.skill), needSkill(['removed']));

  // Computers and desktops.
  await call('GET /fleet/storage', () => c.hostStorage(), { keys: ['supported', 'usage', 'host', 'machine'], schema: 'HostStorageAnswer' });
  await call('GET /desktop/takeovers', () => c.listTakeovers(), { keys: ['takeovers'], schema: 'TakeoversAnswer' });
  // A run without a desktop: the task's own run may have one live by now,
  // depending on its step's role.
  await call('POST /runs/:id/desktop/takeover', () => c.takeOverDesktop('run-missing'), { status: [400, 404, 409] });
  await call('DELETE /runs/:id/desktop/takeover', () => c.handBackDesktop('run-missing'), { status: [404, 409] });

  // Drives and the cloud link.
  const drives = await call('GET /drives', () => c.listDrives(), { keys: ['drives'], schema: 'DrivesAnswer' });
  assert.ok(drives.result?.drives.length > 0, 'the task made a drive to check');
  ids.drive = drives.result.drives[0]?.ID ?? 'no-such-drive';
  await call('GET /drives/:id/files', () => c.listDriveFiles(ids.drive), { keys: ['path', 'entries'], schema: 'DriveFilesAnswer' });
  await call('GET /drives/:id/file', () => c.readDriveFile(ids.drive, 'no-such-file.md'), { status: 404 });
  await call('GET /drives/:id/file', () => c.readDriveFileBlob(ids.drive, 'no-such-file.md'), { status: 404 });
  await call('POST /drives/inspect', () => c.inspectShareFolder('/no/such/folder'), { status: 400 });
  await call('POST /drives/:id/restore-original', () => c.restoreDriveOriginal(ids.drive), { status: [400, 404, 409] });
  await call('POST /drives/:id/discard-backup', () => c.discardDriveBackup(ids.drive), { status: [400, 404, 409] });
  await call('GET /cloud/status', () => c.cloudStatus(ids.run), { schema: 'CloudStatusAnswer' });
  await call('GET /cloud/drive-conflicts', () => c.driveConflicts(), { keys: ['conflicts'], schema: 'DriveConflictsAnswer' });
  await call('POST /cloud/drive-conflicts/:id', () => c.resolveDriveConflict(ids.run, 'local'), { status: [400, 404, 409] });
  await call('POST /cloud/connect', () => c.connectCloud(), { status: [400, 409, 502, 503] });
  await call('DELETE /cloud/connect', () => c.disconnectCloud(), { none: true });

  // Settings, tool servers, passports and connections.
  await call('GET /settings', () => c.getSettings(), { keys: ['drive_root', 'configured'] });
  const settings = await c.getSettings();
  await call('PUT /settings', () => c.putSettings(settings.drive_root), { keys: ['drive_root', 'configured'] });
  await call('GET /mcp/servers', () => c.listMcpServers(), { keys: ['servers'], schema: 'McpServersAnswer' });
  await call('POST /mcp/servers', () => c.addMcpServer({ name: 'x', url: 'ftp://nowhere' }), { status: 400 });
  for (const [route, run] of [
    ['PUT /mcp/servers/:name', () => c.setMcpServerEnabled('no-such-server', true)],
    ['DELETE /mcp/servers/:name', () => c.removeMcpServer('no-such-server')],
    ['POST /mcp/servers/:name/connect', () => c.connectMcpServer('no-such-server')],
    ['POST /mcp/servers/:name/reconnect', () => c.reconnectMcpServer('no-such-server')],
    ['PUT /mcp/servers/:name/tools/:tool/policy', () => c.setMcpToolPolicy('no-such-server', 'read', 'allow')],
  ])
    await call(route, run, { status: 404 });
  // One passport asked for and granted, so the schemas check a listed
  // passport and its decision in the history, not only empty lists.
  try {
    const asked = await c.post('/passports', { agent_id: ids.agent ?? 'contract-agent', agent_name: 'Contract', task: 'Contract check', step: 'Read the code', wants: ['Read the repository'], scopes: ['github.repo.read'], minutes: 10 });
    await c.approvePassport(asked.passport.id, ['github.repo.read']);
    const listed = await c.listPassports();
    assert.ok(listed.passports.some((p) => p.id === asked.passport.id && p.issued_at), 'the granted passport is listed as issued');
  } catch (err) {
    problems.push(`a passport asked for and granted: ${err.message}`);
  }
  await call('GET /passports', () => c.listPassports(), { keys: ['passports'], schema: 'PassportsAnswer' });
  for (const [route, run] of [
    ['POST /passports/:id/approve', () => c.approvePassport('no-such-passport', ['read'])],
    ['POST /passports/:id/reject', () => c.rejectPassport('no-such-passport')],
    ['POST /passports/:id/revoke', () => c.revokePassport('no-such-passport')],
    ['POST /passports/:id/complete', () => c.completePassport('no-such-passport', 'done')],
  ])
    await call(route, run, { status: [400, 404] });
  await call('GET /passports/history', () => c.passportHistory(), { keys: ['entries'], schema: 'PassportHistoryAnswer' });
  await call('POST /passports/history/verify', () => c.verifyPassportHistory(), { keys: ['ok', 'entries'] });
  await call('GET /integrations', () => c.listIntegrations(), { keys: ['integrations'], schema: 'IntegrationsAnswer' });
  await call('POST /integrations/github/start', () => c.startGitHubConnect(), { status: [400, 409, 503] });
  // The fixture's server has neither a GitHub App nor a Google client.
  await call('DELETE /integrations/github/:id', () => c.disconnectGitHub(42), { status: 400 });
  await call('POST /integrations/google/start', () => c.startGoogleConnect(), { status: [400, 409, 503] });
  await call('DELETE /integrations/google/:email', () => c.disconnectGoogle('nobody@example.test'), { status: 400 });
  await call('POST /integrations/google/picker/start', () => c.startGooglePicker(), { status: [400, 409, 503] });
  await call('DELETE /integrations/google/picker/files/:id', () => c.unpickGoogleFile('no-such-file'), { status: 400 });

  // The run's end: stop, then the task's follow-up, restart and completion,
  // and deleting it with force.
  await call('POST /tasks/:id/stop', () => c.stopTask(ids.task), { keys: ['status', 'run_id'] });
  await call('POST /tasks/:id/follow-up', () => c.followUpTask(ids.task, 'One more note.'), { keys: ['plan', 'steps'], schema: 'PlanAnswer', orStatus: [409, 500] });
  await call('POST /tasks/:id/restart', () => c.restartTask(ids.task), { keys: ['status', 'run_id', 'fresh', 'placement'] });
  await call('POST /tasks/:id/complete', () => c.completeTask(ids.task), { status: [400, 409] });
  await call('POST /runs/pause-all', () => c.pauseAllRuns(), { keys: ['paused', 'count'] });
  const gone = await call('DELETE /tasks/:id', () => c.deleteTask(ids.task, true), { keys: ['deleted', 'runs', 'step_runs'] });
  if (!gone.missing) assert.match(lastSent().url, /\?force=true$/);
  await call('DELETE /drives/:id', () => c.deleteDrive('no-such-drive'), { status: 404 });

  console.log(`served ${seen.served.size} routes; ${seen.missing.size} not yet: ${JSON.stringify([...seen.missing])}`);
  assert.deepEqual(problems, []);
  // Every listed route was met, so the list holds nothing stale.
  const unmet = Object.keys(expectedMissing).filter((r) => !seen.missing.has(r));
  assert.deepEqual(unmet, [], 'entries of expected-missing.json this test never met');
});
