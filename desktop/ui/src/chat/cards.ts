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
