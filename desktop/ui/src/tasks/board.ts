import { compactCount } from '../components/format';
import type { Tone } from '../components/blocks/taskStatus';
import type { TaskEntry } from '../components/blocks/TaskRow';
import { roleLabel } from '../roster/vocabulary';

export const COLUMNS = [
  { key: 'queued', heading: 'Queued' },
  { key: 'progress', heading: 'In progress' },
  { key: 'waiting', heading: 'Needs you' },
  { key: 'review', heading: 'Review' },
  { key: 'done', heading: 'Done' },
] as const;

export type ColumnKey = (typeof COLUMNS)[number]['key'];

export function columnOf(t: TaskEntry): ColumnKey | null {
  if (t.waiting) return 'waiting';
  switch (t.Status) {
    case 'queued':
      return 'queued';
    case 'planning':
    case 'in_progress':
    case 'paused':
    case 'failed':
      return 'progress';
    case 'review':
      return 'review';
    case 'done':
      return 'done';
    default:
      return null;
  }
}

export function boardColumns(tasks: TaskEntry[]): Record<ColumnKey, TaskEntry[]> {
  const out: Record<ColumnKey, TaskEntry[]> = { queued: [], progress: [], waiting: [], review: [], done: [] };
  for (const t of tasks) {
    const c = columnOf(t);
    if (c) out[c].push(t);
  }
  return out;
}

export const BOARD_WAITING: Record<string, { label: string; tone: Tone | 'teal' | null }> = {
  plan: { label: 'Approve plan', tone: 'attention' },
  budget: { label: 'Raise cap', tone: 'attention' },
  ask: { label: 'Answer', tone: 'attention' },
  breakdown: { label: 'Approve breakdown', tone: 'teal' },
};

export function boardWaiting(kind: string): { label: string; tone: Tone | 'teal' | null } {
  return Object.prototype.hasOwnProperty.call(BOARD_WAITING, kind) ? BOARD_WAITING[kind] : { label: 'Needs you', tone: null };
}

export function taskRank(t: TaskEntry): number {
  if (t.waiting) return 0;
  if (['in_progress', 'planning', 'paused'].includes(t.Status)) return 1;
  if (t.Status === 'review') return 2;
  return 3;
}

export function dashboardTasks(tasks: TaskEntry[]): TaskEntry[] {
  return tasks
    .map((t, i) => [t, i] as const)
    .sort((a, b) => taskRank(a[0]) - taskRank(b[0]) || a[1] - b[1])
    .slice(0, 6)
    .map(([t]) => t);
}

export function agentGrid(n: number): { cols: number; rows: number; cell: number } {
  const cols = Math.min(3, Math.max(1, Math.ceil(Math.sqrt(n))));
  const rows = Math.max(1, Math.ceil(n / cols));
  return { cols, rows, cell: Math.min(72, Math.floor((116 - 6 * (cols - 1)) / cols)) };
}

export function successText(completed: unknown, rate: unknown): string {
  const r = typeof rate === 'number' && Number.isFinite(rate) ? rate : 1;
  const pct = Number((r * 100).toFixed(2)).toString();
  return `${typeof completed === 'number' ? completed : 0} completed · ${pct}% success`;
}

export const COMPUTER_STATES: Record<string, { label: string; dot: string; pulse?: boolean }> = {
  active: { label: 'In use', dot: 'var(--tone-success)' },
  provisioning: { label: 'Starting', dot: 'var(--tone-attention)', pulse: true },
  suspended: { label: 'Paused', dot: 'var(--tone-neutral)' },
  stopped: { label: 'Stopped', dot: 'var(--tone-neutral)' },
  failed: { label: 'Failed', dot: 'var(--tone-danger)' },
};

export function computerState(status: string): { label: string; dot: string; pulse?: boolean } {
  return Object.prototype.hasOwnProperty.call(COMPUTER_STATES, status) ? COMPUTER_STATES[status] : { label: status, dot: 'var(--tone-neutral)' };
}

export function computerLine(c: Record<string, unknown>): string {
  const parts = [c.agent_name, c.task_title, c.size].filter((v) => typeof v === 'string' && v !== '') as string[];
  if (parts.length) return parts.join(' · ');
  return c.kind === 'cloud' ? 'Cloud' : 'This computer';
}

export function driveSize(n: unknown): string {
  if (typeof n !== 'number' || !Number.isFinite(n) || n <= 0) return 'Empty';
  if (n < 1024) return `${n} B`;
  if (n < 1_048_576) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1_073_741_824) return `${(n / 1_048_576).toFixed(1)} MB`;
  return `${(n / 1_073_741_824).toFixed(1)} GB`;
}

export const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

// Live activity.

export function cleanText(text: string, max: number): string {
  let t = text
    .replace(/```[\s\S]*?```/g, ' ')
    .replace(/^[ \t]*(?:[#>*+-][ \t]*)+/gm, '')
    .replace(/[*_`]/g, '')
    .replace(/\s+/g, ' ')
    .trim();
  if (t.length > max) {
    let cut = t.slice(0, max);
    const sp = cut.lastIndexOf(' ');
    if (sp > max * 0.6) cut = cut.slice(0, sp);
    t = `${cut.trim()}…`;
  }
  return t;
}

type Payload = Record<string, unknown>;
const txt = (p: Payload, k: string) => (typeof p[k] === 'string' ? (p[k] as string) : '');
const num = (p: Payload, k: string) => (typeof p[k] === 'number' ? (p[k] as number) : 0);
const q = (s: string) => `“${s}”`;
const spaced = (s: string) => s.replace(/_/g, ' ');

export function activityTone(type: string, p: Payload): Tone {
  const byStatus = (s: string): Tone =>
    s === 'done' || s === 'completed' ? 'success' : s === 'failed' || s === 'cancelled' ? 'danger' : s === 'paused' || s === 'review' ? 'attention' : 'info';
  switch (type) {
    case 'task.status':
    case 'run.status':
      return byStatus(txt(p, 'status'));
    case 'step.started':
    case 'todo.updated':
    case 'step.progress':
      return 'info';
    case 'step.completed':
      return 'success';
    case 'step.failed':
      return 'danger';
    case 'ask.open':
    case 'split.proposed':
    case 'drive.conflict':
      return 'attention';
    case 'task.summary':
      return txt(p, 'outcome') === 'failed' ? 'danger' : 'success';
    default:
      return 'neutral';
  }
}

const TASK_WORDS: Record<string, string> = {
  planning: 'being planned',
  in_progress: 'in progress',
  paused: 'paused',
  review: 'ready for review',
  done: 'done',
  failed: 'not finished',
  cancelled: 'stopped',
};

const RUN_WORDS: Record<string, [(t: string) => string, string]> = {
  pending: [(t) => `Queued ${q(t)}`, 'A task was queued'],
  planning: [(t) => `Planning ${q(t)}`, 'Planning a task'],
  running: [(t) => `Started working on ${q(t)}`, 'Started working on a task'],
  paused: [(t) => `Paused ${q(t)}`, 'Paused a task'],
  completed: [(t) => `Finished ${q(t)} — ready for review`, 'Finished a task — ready for review'],
  failed: [(t) => `${q(t)} didn’t finish`, 'A task didn’t finish'],
  cancelled: [(t) => `Stopped ${q(t)}`, 'Stopped a task'],
};

const own = <T,>(o: Record<string, T>, k: string): T | undefined => (Object.prototype.hasOwnProperty.call(o, k) ? o[k] : undefined);

export function activitySentence(type: string, p: Payload): string {
  const T = cleanText(txt(p, 'task_title') || txt(p, 'title'), 80);
  const A = txt(p, 'agent_name');
  // The payload names the role by its key ("technical_writer"); the person
  // reads the role's label, as everywhere else.
  const R = roleLabel(txt(p, 'role'));
  const S = cleanText(txt(p, 'title'), 70);
  const onT = T ? ` on ${q(T)}` : '';
  switch (type) {
    case 'step.started':
    case 'step.completed':
    case 'step.failed': {
      const verb = type === 'step.started' ? 'started' : type === 'step.completed' ? 'finished' : 'failed';
      return [R, A, verb, S ? q(S) : 'a step', T ? `on ${q(T)}` : ''].filter(Boolean).join(' ');
    }
    case 'computer.status': {
      const s = spaced(txt(p, 'status') || 'updated');
      return A ? `${A}’s computer is ${s}` : `A computer is ${s}`;
    }
    case 'task.status': {
      const s = txt(p, 'status');
      const word = own(TASK_WORDS, s) ?? spaced(s);
      return T ? `${q(T)} is ${word}` : `A task is ${word}`;
    }
    case 'task.created':
      return T ? `Task ${q(T)} created` : 'Task created';
    case 'run.status': {
      const s = txt(p, 'status');
      const w = own(RUN_WORDS, s);
      if (w) return T ? w[0](T) : w[1];
      return T ? `${q(T)} is ${spaced(s)}` : `A task is ${spaced(s)}`;
    }
    case 'ask.open': {
      const prompt = cleanText(txt(p, 'prompt'), 90);
      return T ? `Ask on ${q(T)}: ${prompt}` : `Ask: ${prompt}`;
    }
    case 'ask.answered':
      return 'Ask answered';
    case 'todo.updated': {
      const total = num(p, 'total');
      if (total === 0) return `Checklist cleared${onT}`;
      return `Checklist ${num(p, 'done')}/${total}${onT}`;
    }
    case 'split.proposed':
      return `Proposed breaking a step into ${num(p, 'count')}${onT}`;
    case 'split.resolved': {
      const s = txt(p, 'status');
      return s === 'approved' ? `Breakdown approved: ${num(p, 'count')} sub-steps added` : `Breakdown ${s || 'closed'}`;
    }
    case 'task.summary':
      return txt(p, 'outcome') === 'failed' ? `${q(T)} stopped — summary written` : `${q(T)} finished — summary written`;
    case 'step.progress': {
      const n = num(p, 'tokens_in') + num(p, 'tokens_out');
      const suffix = n > 0 ? ` · ${compactCount(n)} tokens used so far` : '';
      return T ? `Still working on ${q(T)}${suffix}` : `Still working on a step${suffix}`;
    }
    case 'agent.created':
      return 'A new agent joined';
    case 'drive.locked':
      return 'Drive locked while a task works';
    case 'drive.unlocked':
      return 'Drive unlocked';
    case 'drive.synced': {
      const f = num(p, 'files');
      return f > 0 ? `Drive synced · ${plural(f, 'file', 'files')} updated` : 'Drive synced · nothing changed';
    }
    case 'drive.received': {
      const f = num(p, 'files');
      return f > 0 ? `Drive received from the cloud · ${plural(f, 'file', 'files')}` : 'Drive received from the cloud';
    }
    case 'drive.conflict': {
      const n = num(p, 'conflicts');
      return `Drive sync needs you · ${n} ${n === 1 ? 'file' : 'files'} changed on both sides`;
    }
    default: {
      const head = type.split('.')[0];
      const word = head ? head[0].toUpperCase() + head.slice(1) : 'Activity';
      return T ? `${word} update on ${q(T)}` : `${word} update`;
    }
  }
}

export function activityTime(ts: unknown, now = Date.now()): string {
  const t = typeof ts === 'string' || typeof ts === 'number' ? new Date(ts).getTime() : NaN;
  if (!Number.isFinite(t)) return '';
  const s = Math.max(0, Math.floor((now - t) / 1000));
  if (s < 10) return 'just now';
  if (s < 60) return `${s}s ago`;
  const m = Math.round(s / 60);
  if (m < 60) return `${m}m ago`;
  return `${Math.round(m / 60)}h ago`;
}

export function syncRelative(iso: string | undefined, now = Date.now()): string {
  const t = iso ? new Date(iso).getTime() : NaN;
  const s = Math.max(0, (now - t) / 1000);
  if (s < 45) return 'just now';
  if (s < 3600) return `${Math.round(s / 60)}m ago`;
  if (s < 86400) return `${Math.round(s / 3600)}h ago`;
  return `${Math.round(s / 86400)}d ago`;
}
