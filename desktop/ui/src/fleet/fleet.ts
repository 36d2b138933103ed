// What the fleet pages compute from the organisation's computers: status
// words, live desktops, sections and run groups, sizes, uptimes, the screen
// address and the reconnect schedule of the desktop view.
import type { Tone } from '../components/blocks/taskStatus';
import { isScreenClass } from '../components/computerClass';
import { displayName } from '../components/blocks/names';
import type { Computer } from '../lib/answers';
import { MANAGER_ROLE_LABEL, SERVER_MANAGER_LABEL } from '../components/blocks/managerName';

export type { Computer };
const STATUS: Record<string, [string, Tone]> = {
  active: ['Running', 'info'],
  provisioning: ['Starting', 'info'],
  suspended: ['Paused', 'attention'],
  stopped: ['Stopped', 'neutral'],
  failed: ['Failed', 'danger'],
};

export function statusWord(status: string | undefined | null): { label: string; tone: Tone } {
  const row = status && Object.prototype.hasOwnProperty.call(STATUS, status) ? STATUS[status] : undefined;
  return row ? { label: row[0], tone: row[1] } : { label: 'Unknown', tone: 'neutral' };
}

export const isLiveDesktop = (c: Computer) => isScreenClass(c.Class) && c.Status === 'active' && !!c.run_id;

const PRESENCE: Record<string, string> = { offline: 'Offline', idle: 'Idle', working: 'Working', learning: 'Learning' };
export const presenceWord = (s: string | undefined | null) => (s && Object.prototype.hasOwnProperty.call(PRESENCE, s) ? PRESENCE[s] : 'Offline');

export type ScreenState = 'live' | 'provisioning' | 'hibernated' | 'terminated';
export function screenState(status: string | undefined | null): ScreenState {
  if (status === 'active') return 'live';
  if (status === 'provisioning') return 'provisioning';
  if (status === 'suspended') return 'hibernated';
  return 'terminated';
}

export const SCREEN_TEXT: Record<Exclude<ScreenState, 'live'>, { title: string; text: string; button?: string }> = {
  provisioning: { title: 'Provisioning Computer…', text: 'Allocating compute, attaching the drive, starting the agent session.' },
  hibernated: { title: 'Computer is hibernated', text: 'The desktop is suspended. Booting remounts the drive in a few seconds.', button: 'Boot Computer' },
  terminated: { title: 'Computer was deleted', text: "This desktop no longer exists and can't be restarted. Results were synced out before teardown." },
};

// Sizes in decimal units, as the host reports them.
export function bytes(n: number | undefined | null): string {
  const v = typeof n === 'number' && Number.isFinite(n) ? n : 0;
  if (v >= 1e9) return `${(v / 1e9).toFixed(2)} GB`;
  if (v >= 1e6) return `${Math.round(v / 1e6)} MB`;
  if (v > 0) return `${Math.round(v / 1000)} KB`;
  return '0 B';
}

export function uptime(sec: number | undefined | null): string {
  if (typeof sec !== 'number' || !(sec > 0)) return '—';
  if (sec < 60) return '<1m';
  const m = Math.floor(sec / 60);
  if (m < 60) return `${m}m`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ${m % 60}m`;
  return `${Math.floor(h / 24)}d ${h % 24}h`;
}

export interface Group {
  key: string;
  title: string;
  runId: string;
  taskId: string;
  driveId: string;
  agents: string[];
  computers: Computer[];
}

export interface Section {
  id: 'attention' | 'active' | 'stopped';
  title: string;
  computers: Computer[];
  groups: Group[];
}

export function groupByRun(computers: Computer[]): Group[] {
  const groups: Group[] = [];
  const byKey = new Map<string, Group>();
  for (const c of computers) {
    const key = c.run_id || 'unattached';
    let g = byKey.get(key);
    if (!g) {
      const title = c.task_title
        ? displayName('task', { title: c.task_title }).name
        : c.run_id
          ? 'Task run'
          : 'Not attached to a run';
      g = { key, title, runId: c.run_id ?? '', taskId: c.task_id ?? '', driveId: c.DriveID ?? '', agents: [], computers: [] };
      byKey.set(key, g);
      groups.push(g);
    }
    g.computers.push(c);
    for (const a of c.agents ?? []) if (!g.agents.includes(a)) g.agents.push(a);
  }
  const hasActive = (g: Group) => g.computers.some((c) => c.Status === 'active');
  return [...groups.filter(hasActive), ...groups.filter((g) => !hasActive(g))];
}

export function sections(computers: Computer[]): Section[] {
  const of = (id: Section['id'], title: string, keep: (c: Computer) => boolean): Section => {
    const list = computers.filter(keep);
    return { id, title, computers: list, groups: groupByRun(list) };
  };
  return [
    of('attention', 'Needs attention', (c) => c.Status === 'failed'),
    of('active', 'Active', (c) => c.Status !== 'stopped' && c.Status !== 'failed'),
    of('stopped', 'Stopped', (c) => c.Status === 'stopped'),
  ].filter((s) => s.computers.length > 0);
}

// The agent names of a computer row: its run's agents and its own agent, once
// each. A step without a staffed agent is named by its role's label, and the
// server's label for the manager is called by the window's name.
export function agentNames(c: Computer): string[] {
  const out: string[] = [];
  for (const n of [...(c.agents ?? []), c.agent_name ?? '']) {
    const name = n ? displayName('agent', { displayName: n === SERVER_MANAGER_LABEL ? MANAGER_ROLE_LABEL : n }).name : '';
    if (name && !out.includes(name)) out.push(name);
  }
  return out;
}

// desktopAddress: the websocket the screen is read from.
export function desktopAddress(apiBase: string, runId: string, agentId?: string | null, viewEndpoint?: string | null): string {
  if (viewEndpoint && viewEndpoint.startsWith('ws')) return viewEndpoint;
  const base = apiBase.replace(/^http/, 'ws');
  return `${base}/runs/${encodeURIComponent(runId)}/desktop/vnc${agentId ? `?agent_id=${encodeURIComponent(agentId)}` : ''}`;
}

export function withToken(address: string, token: string | null): string {
  if (!token) return address;
  const u = new URL(address);
  u.searchParams.set('token', token);
  return u.toString();
}

export const RETRY_FIRST_MS = 500;
export const RETRY_LONGEST_MS = 10_000;
export const CONNECT_TIMEOUT_MS = 20_000;
export const MAX_DOUBLINGS = 5;
export const STEADY_MS = 5000;

export const retryDelay = (doublings: number) => Math.min(RETRY_FIRST_MS * 2 ** doublings, RETRY_LONGEST_MS);

// doublingsBefore: the doublings to wait with, given how the last connection went.
export function doublingsBefore(doublings: number, connectedAt: number | null, now: number): number {
  return connectedAt !== null && now - connectedAt >= STEADY_MS ? 0 : doublings;
}

export const STORAGE_VIEW = 'murvo.fleet.view';
export const readView = (v: string | null | undefined): 'cards' | 'table' => (v === 'cards' ? 'cards' : 'table');

export interface Hold {
  computer_id: string;
  run_id: string;
  agent_id: string;
  user_id: string;
  since: string;
  mine: boolean;
}

export const holdOf = (holds: Hold[], computerId: string) => holds.find((h) => h.computer_id === computerId) ?? null;

// The live desktops of the wall, grouped by run, each sorted by name.
export function wallGroups(computers: Computer[], run: string | null, agentName: (c: Computer) => string) {
  const live = computers.filter((c) => isLiveDesktop(c) && (!run || c.run_id === run));
  const groups: { runId: string; title: string; desktops: Computer[] }[] = [];
  for (const c of live) {
    let g = groups.find((x) => x.runId === c.run_id);
    if (!g) groups.push((g = { runId: c.run_id ?? '', title: c.task_title || 'Untitled run', desktops: [] }));
    g.desktops.push(c);
  }
  for (const g of groups) g.desktops.sort((a, b) => agentName(a).localeCompare(agentName(b)));
  return groups;
}
