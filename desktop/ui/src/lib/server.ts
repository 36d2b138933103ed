import { invoke } from './bridge';
import type { AgentMessagesAnswer, AgentReplyAnswer, AlbumAnswer, ChannelMessagesAnswer, ChannelReplyAnswer, ChannelSentAnswer, ChannelsAnswer, ChatAction, ChatCard, ChatCardsAnswer, DistilledAnswer, DriveConflictsAnswer, HostStorage, ManagerMessagesAnswer, McpServer, McpServersAnswer, ModelsAnswer, PlanWithSteps, RunStepsAnswer, TakeoverAnswer, AsksAnswer, AgentsAnswer, Agent, CloudStatus, DrivesAnswer, FleetAnswer, Run, RosterAnswer, RunsAnswer, Stats, TakeoversAnswer, TaskDetail, TasksAnswer, DriveFilesAnswer, Passport, PassportHistoryAnswer, PassportsAnswer, AdaptationAnswer, AgentSkillsAnswer, LintAnswer, RehearsalAnswer, SavedSkillAnswer, SkillDetailAnswer, SkillEnabledAnswer, SkillImportAnswer, SkillPreview, SkillUpdateAnswer, SkillsAnswer, IntegrationsAnswer } from './answers';
import type { Infer } from './schema';
import { registerPortraitSeeds } from './portraitSeeds';
import { MurvoApiError, apiErrorFromResponse, errorText } from './errors';
import { isDesktopWebView, isPhoneShell, serverOrigin } from './runMode';
import { acceptsPortQuery } from './settings';
import { tokens as defaultTokens, type TokenStore } from './tokens';

// ServerClient is the one way pages call the local server. It keeps nothing
// but the port: the token is read from the token store at every call.

export interface RequestOptions {
  method?: string;
  body?: string | FormData;
  headers?: Record<string, string>;
}

export interface CardConflict {
  conflict: true;
  status: number;
  message: string;
  card?: unknown;
}

type Fetch = typeof fetch;

const enc = encodeURIComponent;

function query(params: Record<string, string | number | boolean | undefined | null>): string {
  const parts = Object.entries(params)
    .filter(([, v]) => v !== undefined && v !== null)
    .map(([k, v]) => `${enc(k)}=${enc(String(v))}`);
  return parts.length ? `?${parts.join('&')}` : '';
}

// json writes a body, leaving out keys whose value is absent.
export function json(body: Record<string, unknown>): string {
  return JSON.stringify(body, (_k, v) => (v === undefined ? undefined : v));
}

// What "POST /skills" takes: a new skill, or a stored one by its slug, with
// its files either given anew or kept as stored.
export type SkillInput = {
  slug?: string;
  name: string;
  description: string;
  body: string;
  category?: string;
  enabled?: boolean;
  files?: ({ path: string; keep: true } | { path: string; content: string })[];
};
export type { Agent, ChatAction, ChatCard, CloudStatus, Run, Stats };

// The task's detail, as "GET /tasks/:id" gives it (see answers.ts).
export type TaskView = TaskDetail;

export interface Command {
  text?: string;
  context?: unknown;
  // the slash command of a "Confirm" card
  confirm?: string;
  permission?: { id: string; answer: string };
}

export interface CommandResult {
  type: string;
  text: string;
  [key: string]: unknown;
}

export interface VoiceSettings {
  available: boolean;
  voice: string;
  voices: unknown[];
  model: string;
  models: unknown[];
}

export interface VoiceToken {
  token: string;
  model: string;
  voice: string;
  expires_at: string;
}

export class ServerClient {
  constructor(
    readonly port: number,
    private readonly store: TokenStore = defaultTokens,
    private readonly fetcher: Fetch = (...a) => fetch(...a),
  ) {}

  get baseUrl(): string {
    return `${serverOrigin(this.port)}/api/v1`;
  }

  private init(opts: RequestOptions, token: string | null, withType: boolean): RequestInit {
    const headers = new Headers();
    if (withType && !(opts.body instanceof FormData)) headers.set('Content-Type', 'application/json');
    if (token) headers.set('Authorization', `Bearer ${token}`);
    for (const [k, v] of Object.entries(opts.headers ?? {})) headers.set(k, v);
    return { method: opts.method ?? 'GET', headers, body: opts.body };
  }

  // send makes the call with the current token and, after a 401, once more
  // with a refreshed one. There is never a third attempt.
  private async send(path: string, opts: RequestOptions, withType: boolean): Promise<Response> {
    const url = this.baseUrl + path;
    const first = await this.store.accessTokenForCall();
    let res = await this.fetcher(url, this.init(opts, first, withType));
    if (res.status === 401) {
      const fresh = await this.store.refreshAccessToken();
      if (fresh) res = await this.fetcher(url, this.init(opts, fresh, withType));
    }
    if (!res.ok) throw await apiErrorFromResponse(res);
    return res;
  }

  async request<T = unknown>(path: string, opts: RequestOptions = {}): Promise<T> {
    const res = await this.send(path, opts, true);
    if (res.status === 204) return undefined as T;
    return JSON.parse(await res.text()) as T;
  }

  async blob(path: string): Promise<Blob> {
    return (await this.send(path, {}, false)).blob();
  }

  async cardRequest<T = unknown>(path: string, opts: RequestOptions = {}): Promise<T | CardConflict> {
    try {
      return await this.request<T>(path, opts);
    } catch (err) {
      if (err instanceof MurvoApiError && (err.status === 404 || err.status === 409)) {
        const body = (err.body && typeof err.body === 'object' ? err.body : {}) as Record<string, unknown>;
        const message =
          typeof body.error === 'string' && body.error !== '' ? body.error : 'That card is no longer available.';
        return { conflict: true, status: err.status, message, ...(body.card !== undefined ? { card: body.card } : {}) };
      }
      throw err;
    }
  }

  // The file reads: one GET with the current token and no Content-Type; a
  // 401 is final here, since these feed previews and downloads that the
  // person can simply ask for again.
  private async fileRead(path: string): Promise<Response> {
    const token = await this.store.accessTokenForCall();
    const headers = new Headers();
    if (token) headers.set('Authorization', `Bearer ${token}`);
    const res = await this.fetcher(this.baseUrl + path, { method: 'GET', headers });
    if (!res.ok) throw await apiErrorFromResponse(res);
    return res;
  }

  private post<T = unknown>(path: string, body?: Record<string, unknown>): Promise<T> {
    return this.request<T>(path, body === undefined ? { method: 'POST' } : { method: 'POST', body: json(body) });
  }

  private call<T = unknown>(method: string, path: string, body?: Record<string, unknown>): Promise<T> {
    return this.request<T>(path, body === undefined ? { method } : { method, body: json(body) });
  }

  // Tasks and plans.
  listTasks(): Promise<Infer<typeof TasksAnswer>> {
    return this.request('/tasks');
  }

  createTask(
    projectId: string | undefined,
    title: string,
    brief: string,
    recurrence?: unknown,
    options: { driveId?: string; scratch?: boolean; shareFolder?: string; agentId?: string } = {},
  ): Promise<{ task_id: string; plan_id: string; started: boolean }> {
    return this.post('/tasks', {
      project_id: projectId,
      title,
      brief,
      recurrence,
      drive_id: options.driveId,
      scratch: options.scratch,
      share_folder: options.shareFolder,
      agent_id: options.agentId,
    });
  }

  getTask(taskId: string): Promise<TaskView> {
    return this.request(`/tasks/${enc(taskId)}`);
  }

  deleteTask(taskId: string, force = false): Promise<{ deleted: boolean; runs: number; step_runs: number }> {
    return this.request(`/tasks/${enc(taskId)}${force ? '?force=true' : ''}`, { method: 'DELETE' });
  }

  getPlan(taskId: string): Promise<PlanWithSteps> {
    return this.request(`/tasks/${enc(taskId)}/plan`);
  }

  approvePlanWithCap(taskId: string, options: Record<string, unknown> = {}): Promise<Run> {
    return this.post(`/tasks/${enc(taskId)}/run`, options);
  }

  followUpTask(taskId: string, message: string): Promise<PlanWithSteps> {
    return this.post(`/tasks/${enc(taskId)}/follow-up`, { message });
  }

  raiseCap(taskId: string, options: Record<string, unknown>): Promise<{ ceiling: number; unlimited: boolean; resumed: boolean }> {
    return this.post(`/tasks/${enc(taskId)}/raise-cap`, options);
  }

  pauseTask(taskId: string): Promise<{ status: string; run_id: string }> {
    return this.post(`/tasks/${enc(taskId)}/pause`);
  }

  resumeTask(taskId: string): Promise<{ status: string; run_id: string }> {
    return this.post(`/tasks/${enc(taskId)}/resume`);
  }

  stopTask(taskId: string): Promise<{ status: string; run_id: string }> {
    return this.post(`/tasks/${enc(taskId)}/stop`);
  }

  restartTask(taskId: string, fresh = false): Promise<{ status: string; run_id: string; fresh: boolean; placement: string }> {
    return this.post(`/tasks/${enc(taskId)}/restart`, { fresh });
  }

  completeTask(taskId: string): Promise<{ status: string; task_id: string; backup_prompt?: Record<string, unknown> }> {
    return this.post(`/tasks/${enc(taskId)}/complete`);
  }

  sendDirective(taskId: string, text: string, stop = false, chatMessageId?: string): Promise<{ directive: { ID: string; [key: string]: unknown }; applies: string }> {
    return this.post(`/tasks/${enc(taskId)}/directives`, { body: text, stop, vask_message_id: chatMessageId });
  }

  taskStageCard(taskId: string): Promise<{ card: ChatCard }> {
    return this.post(`/tasks/${enc(taskId)}/stage-card`);
  }

  album(): Promise<Infer<typeof AlbumAnswer>> {
    return this.request('/album');
  }

  // Runs and asks.
  listRuns(): Promise<Infer<typeof RunsAnswer>> {
    return this.request('/runs');
  }

  listRunSteps(runId: string): Promise<Infer<typeof RunStepsAnswer>> {
    return this.request(`/runs/${enc(runId)}/steps`);
  }

  pauseAllRuns(): Promise<{ paused: unknown; count: number }> {
    return this.post('/runs/pause-all');
  }

  listAsks(status = 'open'): Promise<Infer<typeof AsksAnswer>> {
    return this.request(`/asks${query({ status })}`);
  }

  // settings_rule_kept: an "always allow" that stored no rule, with the sentence saying why.
  answerAsk(askId: string, answer: string): Promise<{ ask_id: string; answer: string; settings_rule_kept?: { name: string; effect: string; message: string } }> {
    return this.post(`/asks/${enc(askId)}/answer`, { answer });
  }

  async downloadArtifact(artifactId: string): Promise<Blob> {
    return (await this.fileRead(`/artifacts/${enc(artifactId)}`)).blob();
  }

  // Manager and commands.
  postCommand(command: Command, files: File[] = []): Promise<CommandResult> {
    if (files.length === 0) return this.post('/commands', { ...command });
    const form = new FormData();
    form.append('text', command.text ?? '');
    form.append('context', JSON.stringify(command.context ?? {}));
    for (const f of files) form.append('files', f, f.name);
    return this.request('/commands', { method: 'POST', body: form });
  }

  listManagerMessages(): Promise<Infer<typeof ManagerMessagesAnswer>> {
    return this.request('/manager/messages');
  }

  // Agent chat.
  listAgentMessages(agentId: string): Promise<Infer<typeof AgentMessagesAnswer>> {
    return this.request(`/agents/${enc(agentId)}/messages`);
  }

  sendAgentMessage(agentId: string, text: string, files: File[] = []): Promise<Infer<typeof AgentReplyAnswer>> {
    return this.request(`/agents/${enc(agentId)}/messages`, messageBody(text, files));
  }

  clearAgentMessages(agentId: string): Promise<{ cleared: boolean }> {
    return this.request(`/agents/${enc(agentId)}/messages`, { method: 'DELETE' });
  }

  agentFile(agentId: string, fileId: string): Promise<Blob> {
    return this.blob(`/agents/${enc(agentId)}/files/${enc(fileId)}`);
  }

  // Channels.
  listChannels(): Promise<Infer<typeof ChannelsAnswer>> {
    return this.request('/channels');
  }

  createChannel(input: { name: string; purpose?: string; agent_ids?: string[] }): Promise<Infer<typeof ChannelReplyAnswer>> {
    return this.post('/channels', input);
  }

  updateChannel(channelId: string, changes: { name?: string; purpose?: string; agent_ids?: string[] }): Promise<Infer<typeof ChannelReplyAnswer>> {
    return this.call('PATCH', `/channels/${enc(channelId)}`, changes);
  }

  deleteChannel(channelId: string): Promise<{ deleted: boolean }> {
    return this.request(`/channels/${enc(channelId)}`, { method: 'DELETE' });
  }

  listChannelMessages(channelId: string): Promise<Infer<typeof ChannelMessagesAnswer>> {
    return this.request(`/channels/${enc(channelId)}/messages`);
  }

  sendChannelMessage(channelId: string, text: string, files: File[] = []): Promise<Infer<typeof ChannelSentAnswer>> {
    return this.request(`/channels/${enc(channelId)}/messages`, messageBody(text, files));
  }

  channelFile(channelId: string, fileId: string): Promise<Blob> {
    return this.blob(`/channels/${enc(channelId)}/files/${enc(fileId)}`);
  }

  // Chat cards.
  listChatCards(): Promise<Infer<typeof ChatCardsAnswer>> {
    return this.request('/chat/cards');
  }

  patchChatCard(cardId: string, content: unknown, expectedVersion: number): Promise<{ card: ChatCard } | CardConflict> {
    return this.cardRequest(`/chat/cards/${enc(cardId)}`, {
      method: 'PATCH',
      body: json({ content, expected_version: expectedVersion }),
    });
  }

  claimChatAction(
    cardId: string,
    action: { kind: string; expected_version: number; input?: unknown; idempotency_key: string; actor_name?: string },
  ): Promise<{ action: ChatAction; claimed: boolean; card: ChatCard } | CardConflict> {
    return this.cardRequest(`/chat/cards/${enc(cardId)}/actions`, { method: 'POST', body: json(action) });
  }

  completeChatAction(
    actionId: string,
    outcome: {
      status: string;
      result_refs?: unknown;
      safe_error?: string;
      card_status?: string;
      entity_refs?: unknown;
      append_card?: unknown;
    },
  ): Promise<{ action: ChatAction; card: ChatCard; linked_card?: ChatCard; already?: boolean } | CardConflict> {
    return this.cardRequest(`/chat/actions/${enc(actionId)}/complete`, { method: 'POST', body: json(outcome) });
  }

  // Voice.
  getVoiceSettings(): Promise<VoiceSettings> {
    return this.request('/voice');
  }

  setVoice(voice: string): Promise<VoiceSettings> {
    return this.call('PUT', '/voice', { voice });
  }

  setVoiceModel(model: string): Promise<VoiceSettings> {
    return this.call('PUT', '/voice', { model });
  }

  createVoicePreview(voice: string): Promise<VoiceToken> {
    return this.post('/voice/preview', { voice });
  }

  createVoiceSession(handle?: string, options: { agentId?: string; mode?: string } = {}): Promise<VoiceToken> {
    const body: Record<string, string> = {};
    if (handle) body.handle = handle;
    if (options.agentId) body.agent_id = options.agentId;
    if (options.mode) body.mode = options.mode;
    return this.post('/voice/session', Object.keys(body).length ? body : undefined);
  }

  // Agents and roster.
  async listAgents(taskId?: string): Promise<Infer<typeof AgentsAnswer>> {
    const out = await this.request<Infer<typeof AgentsAnswer>>(`/agents${query({ task_id: taskId })}`);
    registerPortraitSeeds(out?.agents);
    return out;
  }

  createAgent(input: Record<string, unknown>): Promise<{ agent: Agent }> {
    return this.post('/agents', input);
  }

  updateAgent(agentId: string, changes: Record<string, unknown>): Promise<{ agent: Agent }> {
    return this.call('PATCH', `/agents/${enc(agentId)}`, changes);
  }

  listModels(): Promise<Infer<typeof ModelsAnswer>> {
    return this.request('/models');
  }

  recommendRoster(brief: string): Promise<Infer<typeof RosterAnswer>> {
    return this.post('/roster/recommend', { brief });
  }

  listComputers(): Promise<Infer<typeof FleetAnswer>> {
    return this.request('/fleet');
  }

  getStats(): Promise<Stats> {
    return this.request('/stats');
  }

  agentSkills(agentId: string): Promise<Infer<typeof AgentSkillsAnswer>> {
    return this.request(`/agents/${enc(agentId)}/skills`);
  }

  setAgentSkills(agentId: string, slugs: string[]): Promise<Infer<typeof AgentSkillsAnswer>> {
    return this.call('PUT', `/agents/${enc(agentId)}/skills`, { skills: slugs });
  }

  // Skills.
  listSkills(): Promise<Infer<typeof SkillsAnswer>> {
    return this.request('/skills');
  }

  getSkill(slug: string): Promise<Infer<typeof SkillDetailAnswer>> {
    return this.request(`/skills/${enc(slug)}`);
  }

  saveSkill(input: SkillInput): Promise<Infer<typeof SavedSkillAnswer>> {
    return this.post('/skills', input);
  }

  deleteSkill(slug: string): Promise<{ removed: boolean }> {
    return this.request(`/skills/${enc(slug)}`, { method: 'DELETE' });
  }

  setSkillEnabled(slug: string, enabled: boolean, override = false): Promise<Infer<typeof SkillEnabledAnswer>> {
    return this.post(`/skills/${enc(slug)}/enabled`, { enabled, override });
  }

  previewSkills(address: string): Promise<SkillPreview> {
    return this.post('/skills/preview', { url: address });
  }

  importSkill(input: { url: string; slug?: string; description?: string }): Promise<Infer<typeof SkillImportAnswer>> {
    return this.post('/skills/import', input);
  }

  lintSkill(input: { name: string; description: string; body: string }): Promise<Infer<typeof LintAnswer>> {
    return this.post('/skills/lint', input);
  }

  rehearseSkill(slug: string, computerClass?: string): Promise<Infer<typeof RehearsalAnswer>> {
    return this.request(`/skills/${enc(slug)}/rehearse${query({ class: computerClass })}`);
  }

  skillUpdate(slug: string): Promise<Infer<typeof SkillUpdateAnswer>> {
    return this.request(`/skills/${enc(slug)}/update`);
  }

  rescanSkill(slug: string, llm = false): Promise<Infer<typeof SkillDetailAnswer>> {
    return this.post(`/skills/${enc(slug)}/scan`, { llm });
  }

  adaptSkill(slug: string): Promise<Infer<typeof AdaptationAnswer>> {
    return this.post(`/skills/${enc(slug)}/adapt`);
  }

  applyAdaptation(slug: string, body: string): Promise<Infer<typeof SkillDetailAnswer>> {
    return this.call('PUT', `/skills/${enc(slug)}/adapt`, { body });
  }

  revertAdaptation(slug: string): Promise<Infer<typeof SkillDetailAnswer>> {
    return this.request(`/skills/${enc(slug)}/adapt`, { method: 'DELETE' });
  }

  distillSkill(taskId: string): Promise<Infer<typeof DistilledAnswer>> {
    return this.post(`/tasks/${enc(taskId)}/distill`);
  }

  // Computers and desktops.
  hostStorage(): Promise<HostStorage> {
    return this.request('/fleet/storage');
  }

  pruneImages(): Promise<{ removed: unknown; freed_bytes: number }> {
    return this.post('/fleet/prune');
  }

  listTakeovers(): Promise<Infer<typeof TakeoversAnswer>> {
    return this.request('/desktop/takeovers');
  }

  takeOverDesktop(runId: string, agentId?: string): Promise<{ takeover: Infer<typeof TakeoverAnswer> }> {
    return this.post(`/runs/${enc(runId)}/desktop/takeover${query({ agent_id: agentId })}`);
  }

  handBackDesktop(runId: string, agentId?: string): Promise<{ status: string; event_count: number }> {
    return this.request(`/runs/${enc(runId)}/desktop/takeover${query({ agent_id: agentId })}`, { method: 'DELETE' });
  }

  // Drives and the cloud link.
  listDrives(): Promise<Infer<typeof DrivesAnswer>> {
    return this.request('/drives');
  }

  inspectShareFolder(path: string): Promise<{ kind: string; git_root: string; nested_in_parent: boolean; preview: string }> {
    return this.post('/drives/inspect', { path });
  }

  restoreDriveOriginal(driveId: string): Promise<{ ok: boolean }> {
    return this.post(`/drives/${enc(driveId)}/restore-original`);
  }

  discardDriveBackup(driveId: string): Promise<{ ok: boolean }> {
    return this.post(`/drives/${enc(driveId)}/discard-backup`);
  }

  deleteDrive(driveId: string): Promise<{ ok: boolean }> {
    return this.request(`/drives/${enc(driveId)}`, { method: 'DELETE' });
  }

  listDriveFiles(driveId: string, path = ''): Promise<Infer<typeof DriveFilesAnswer>> {
    return this.request(`/drives/${enc(driveId)}/files${query({ path })}`);
  }

  async readDriveFile(driveId: string, path: string): Promise<string> {
    return (await this.fileRead(`/drives/${enc(driveId)}/file${query({ path })}`)).text();
  }

  async readDriveFileBlob(driveId: string, path: string): Promise<Blob> {
    return (await this.fileRead(`/drives/${enc(driveId)}/file${query({ path })}`)).blob();
  }

  cloudStatus(runId?: string): Promise<CloudStatus> {
    return this.request(`/cloud/status${query({ run_id: runId })}`);
  }

  driveConflicts(): Promise<Infer<typeof DriveConflictsAnswer>> {
    return this.request('/cloud/drive-conflicts');
  }

  resolveDriveConflict(runId: string, keep: string): Promise<{ status: string; keep: string; run_id: string }> {
    return this.post(`/cloud/drive-conflicts/${enc(runId)}`, { keep });
  }

  connectCloud(): Promise<{ connected: boolean }> {
    return this.post('/cloud/connect');
  }

  // The server forgets the person's cloud token; cloud runs already handed
  // over keep running on the worker.
  disconnectCloud(): Promise<void> {
    return this.request('/cloud/connect', { method: 'DELETE' });
  }

  // Settings, tool servers, passports and connections.
  getSettings(): Promise<{ drive_root: string; configured: boolean }> {
    return this.request('/settings');
  }

  putSettings(driveRoot: string): Promise<{ drive_root: string; configured: boolean }> {
    return this.call('PUT', '/settings', { drive_root: driveRoot });
  }

  listMcpServers(): Promise<Infer<typeof McpServersAnswer>> {
    return this.request('/mcp/servers');
  }

  addMcpServer(input: { name: string; label: string; url: string; headers: Record<string, string> }): Promise<McpServer> {
    return this.post('/mcp/servers', input);
  }

  setMcpServerEnabled(name: string, enabled: boolean): Promise<McpServer> {
    return this.call('PUT', `/mcp/servers/${enc(name)}`, { enabled });
  }

  removeMcpServer(name: string): Promise<{ removed: boolean }> {
    return this.request(`/mcp/servers/${enc(name)}`, { method: 'DELETE' });
  }

  connectMcpServer(name: string): Promise<{ connected: boolean; enabled: boolean; error?: string }> {
    return this.post(`/mcp/servers/${enc(name)}/connect`);
  }

  reconnectMcpServer(name: string): Promise<McpServer> {
    return this.post(`/mcp/servers/${enc(name)}/reconnect`);
  }

  setMcpToolPolicy(name: string, tool: string, policy: string): Promise<McpServer> {
    return this.call('PUT', `/mcp/servers/${enc(name)}/tools/${enc(tool)}/policy`, { policy });
  }

  listPassports(): Promise<Infer<typeof PassportsAnswer>> {
    return this.request('/passports');
  }

  approvePassport(passportId: string, scopes: string[]): Promise<{ passport: Passport }> {
    return this.post(`/passports/${enc(passportId)}/approve`, { scopes });
  }

  rejectPassport(passportId: string): Promise<{ passport: Passport }> {
    return this.post(`/passports/${enc(passportId)}/reject`);
  }

  revokePassport(passportId: string): Promise<{ passport: Passport }> {
    return this.post(`/passports/${enc(passportId)}/revoke`);
  }

  completePassport(passportId: string, outcome: string): Promise<{ passport: Passport }> {
    return this.post(`/passports/${enc(passportId)}/complete`, { outcome });
  }

  passportHistory(passportId?: string): Promise<Infer<typeof PassportHistoryAnswer>> {
    return this.request(`/passports/history${query({ passport: passportId })}`);
  }

  verifyPassportHistory(): Promise<{ ok: boolean; entries: number; broken_at: unknown; reason: string }> {
    return this.post('/passports/history/verify');
  }

  listIntegrations(): Promise<Infer<typeof IntegrationsAnswer>> {
    return this.request('/integrations');
  }

  startGitHubConnect(): Promise<{ state: string; url: string }> {
    return this.post('/integrations/github/start');
  }

  disconnectGitHub(installation: number | string): Promise<void> {
    return this.request(`/integrations/github/${enc(String(installation))}`, { method: 'DELETE' });
  }

  startGoogleConnect(): Promise<{ url: string }> {
    return this.post('/integrations/google/start');
  }

  disconnectGoogle(email: string): Promise<void> {
    return this.request(`/integrations/google/${enc(email)}`, { method: 'DELETE' });
  }

  startGooglePicker(): Promise<{ url: string }> {
    return this.post('/integrations/google/picker/start');
  }

  unpickGoogleFile(fileId: string): Promise<void> {
    return this.request(`/integrations/google/picker/files/${enc(fileId)}`, { method: 'DELETE' });
  }
}

function messageBody(text: string, files: File[]): RequestOptions {
  if (files.length === 0) return { method: 'POST', body: json({ text }) };
  const form = new FormData();
  form.append('text', text);
  for (const f of files) form.append('files', f, f.name);
  return { method: 'POST', body: form };
}

export const PORT_IN_USE =
  'The local Fenwy server did not start. Another copy of Fenwy is probably already running and holding port 8110 — quit it and reopen this one.';

// The port named in the page address when the interface was opened; read once,
// so that moving between pages keeps it.
const portFromPage: number | null = (() => {
  if (typeof window === 'undefined' || !acceptsPortQuery) return null;
  const raw = new URLSearchParams(window.location.search).get('port');
  if (raw === null) return null;
  const n = Number.parseInt(raw, 10);
  return Number.isFinite(n) && n > 0 && n <= 65535 ? n : null;
})();

export interface PortResult {
  port: number | null;
  error: string | null;
}

export async function resolveServerPort(): Promise<PortResult> {
  if (isPhoneShell()) return { port: 8110, error: null };
  if (isDesktopWebView()) {
    try {
      const raw = await invoke<unknown>('get_server_port');
      const n = Number(typeof raw === 'string' ? raw.trim() : raw);
      if (!Number.isFinite(n) || n <= 0 || !Number.isInteger(n)) return { port: null, error: PORT_IN_USE };
      return { port: n, error: null };
    } catch (err) {
      return { port: null, error: errorText(err, "Can't reach Fenwy. Make sure the app is running, then try again.") };
    }
  }
  return { port: portFromPage ?? 8110, error: null };
}
