import type { ChatAction, ChatCard } from '../lib/server';
import type { Tone } from '../components/blocks/taskStatus';

export const ACTION_VERBS: Record<string, string> = {
  create_task: 'Created',
  create_agent: 'Created',
  cancel_draft: 'Cancelled',
  approve_plan: 'Approved',
  request_plan_changes: 'Requested changes to',
  pause_run: 'Paused',
  resume_run: 'Resumed',
  stop_run: 'Stopped',
  answer_question: 'Answered',
  answer_permission: 'Answered',
};

export const actionVerb = (kind: string) => (Object.prototype.hasOwnProperty.call(ACTION_VERBS, kind) ? ACTION_VERBS[kind] : kind.replace(/_/g, ' '));

export const isConfirming = (card: ChatCard) => (card.Actions ?? []).some((a) => a.Status === 'submitting');

export function newestAction(card: ChatCard, kind: string): ChatAction | undefined {
  return [...(card.Actions ?? [])].reverse().find((a) => a.Kind === kind);
}

export function recordLine(a: ChatAction, time: string, entity?: string): { tone: Tone | 'muted'; text: string } {
  const actor = (a.ActorName ?? '').trim() || 'you';
  if (a.Status === 'submitting') return { tone: 'muted', text: `Submitted by ${actor} · ${time} · confirming the outcome` };
  if (a.Status === 'failed') return { tone: 'danger', text: a.SafeError || 'That did not go through. Your input is kept — try again.' };
  if (a.Kind === 'cancel_draft') return { tone: 'muted', text: `Cancelled by ${actor} · ${time}` };
  return { tone: 'success', text: `${actionVerb(a.Kind)} by ${actor} · ${time}${entity ? ` · ${entity}` : ''}` };
}

export interface DraftState {
  creating: boolean;
  checked: boolean;
  match?: { Status?: string } | null;
}

// The draft's pill while it is created, confirmed or still a draft.
export function draftPill(card: ChatCard, s: DraftState): { text: string; tone: Tone } {
  if (card.Status === 'created') return { text: card.EntityRefs?.started === true ? 'Task created · started' : 'Task created', tone: 'success' };
  if (card.Status === 'cancelled') return { text: 'Cancelled', tone: 'neutral' };
  if (s.creating) return { text: 'Creating', tone: 'info' };
  if (isConfirming(card)) {
    if (s.match) return s.match.Status === 'planning' ? { text: 'Planning', tone: 'info' } : { text: 'Task created', tone: 'success' };
    return s.checked ? { text: 'Confirming', tone: 'attention' } : { text: 'Checking', tone: 'neutral' };
  }
  return { text: 'Draft', tone: 'neutral' };
}

// The created task's id, wherever the reply puts it.
export function createdTaskId(out: unknown): string | null {
  const o = (out && typeof out === 'object' ? out : {}) as Record<string, unknown>;
  for (const k of ['task_id', 'ID', 'id']) if (typeof o[k] === 'string' && o[k]) return o[k] as string;
  const t = (o.task && typeof o.task === 'object' ? o.task : {}) as Record<string, unknown>;
  for (const k of ['ID', 'id']) if (typeof t[k] === 'string' && t[k]) return t[k] as string;
  return null;
}

export function draftMatch<T extends { Title?: unknown; Brief?: unknown }>(tasks: T[], title: string, brief: string): T | null {
  const hits = tasks.filter((t) => t.Title === title && t.Brief === brief);
  return hits.length ? hits[hits.length - 1] : null;
}

export const text = (v: unknown) => (typeof v === 'string' ? v : '');

// Content is read defensively: what is not text reads as empty text, what
// is not a list as an empty list.
export const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
export const record = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
// A count the server may send as a number.
export const countText = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? String(v) : text(v));
export const firstText = (c: Record<string, unknown>, keys: string[]) => keys.map((k) => text(c[k])).find((v) => v) ?? '';

const STATUS_LABELS: Record<string, string> = {
  queued: 'Queued',
  planning: 'Planning',
  in_progress: 'In progress',
  paused: 'Paused',
  review: 'Ready for review',
  done: 'Completed',
  failed: 'Failed',
};

export function cardStatusLabel(status: string): string {
  if (Object.prototype.hasOwnProperty.call(STATUS_LABELS, status)) return STATUS_LABELS[status];
  return status ? status[0].toUpperCase() + status.slice(1) : '';
}

export function cardStatusTone(status: string): Tone {
  if (status === 'failed') return 'danger';
  if (status === 'done') return 'success';
  if (status === 'in_progress' || status === 'planning') return 'info';
  if (status === 'paused' || status === 'review') return 'attention';
  return 'neutral';
}

export function agentStatusPill(status: string): { text: string; tone: Tone } | null {
  if (status === 'working' || status === 'active') return { text: 'Working', tone: 'info' };
  if (status === 'idle') return { text: 'Idle', tone: 'neutral' };
  if (status === 'paused') return { text: 'Paused', tone: 'attention' };
  if (status === 'error') return { text: 'Needs attention', tone: 'danger' };
  return null;
}

// compactNumbers: every whole-word number written with thousands separators,
// or of five digits or more, as its compact count; the rest is unchanged.
export function compactNumbers(s: string, compact: (n: number) => string): string {
  return s.replace(/(?<![\w.,])(?:\d{1,3}(?:,\d{3})+|\d{5,})(?![\w]|[.,]\d)/g, (m) => compact(Number(m.replace(/,/g, ''))));
}

// cardTime: "Just now" without a date, the time today, else month and day.
export function cardTime(iso: unknown, now = new Date()): string {
  const d = typeof iso === 'string' && iso ? new Date(iso) : null;
  if (!d || Number.isNaN(d.getTime())) return 'Just now';
  if (d.toDateString() === now.toDateString()) return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  return d.toLocaleDateString([], { month: 'short', day: 'numeric' });
}

export const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? '' : 's'}`;

export const AGENT_DRAFT_ROLES: [string, string][] = [
  ['manager', 'Fenwy manager'],
  ['assistant', 'Personal assistant'],
  ['trainer', 'Physical trainer'],
  ['jester', 'Jester'],
  ['generalist', 'Generalist'],
];
export const draftRoleLabel = (role: string) => AGENT_DRAFT_ROLES.find(([r]) => r === role)?.[1] ?? role;

export const PERMISSION_STATES: Record<string, { pill: string; tone: Tone }> = {
  open: { pill: 'Needs your decision', tone: 'attention' },
  allowed: { pill: 'Allowed once', tone: 'success' },
  always: { pill: 'Always allowed', tone: 'success' },
  denied: { pill: 'Denied', tone: 'neutral' },
  expired: { pill: 'Expired — ask again', tone: 'neutral' },
};

// legacyDraft: a draft reply without a stored card, from its form and fields.
export function legacyDraft(form: string | undefined, fields: Record<string, unknown> | undefined): { kind: string; title: string; body: string } | null {
  if ((form !== 'task' && form !== 'agent') || !fields) return null;
  return {
    kind: form === 'task' ? 'Task' : 'Agent',
    title: firstText(fields, ['title', 'name']) || 'Untitled draft',
    body: firstText(fields, ['brief', 'description', 'mission']),
  };
}
