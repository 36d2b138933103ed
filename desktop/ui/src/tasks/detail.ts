import { compactCount } from '../components/format';
import type { Tone } from '../components/blocks/taskStatus';
import type { CapValue } from '../components/blocks/caps';
import { capFields } from '../components/blocks/caps';

import type { PlanView, TaskDetail, TaskRunView } from '../lib/answers';

export const RUN_WORDS: Record<string, string> = {
  pending: 'Queued',
  planning: 'Planning',
  running: 'In progress',
  paused: 'Paused',
  completed: 'Finished',
  failed: 'Didn’t finish',
  cancelled: 'Stopped',
};

export const ATTEMPT_WORDS: Record<string, string> = {
  running: 'In progress',
  completed: 'Completed',
  failed: 'Failed',
  blocked: 'Blocked',
  pending: 'Pending',
};

const TONES: Record<string, Tone> = {
  running: 'info',
  planning: 'info',
  pending: 'neutral',
  completed: 'success',
  failed: 'danger',
  blocked: 'attention',
  paused: 'attention',
  cancelled: 'neutral',
};

const own = <T,>(o: Record<string, T>, k: string) => (Object.prototype.hasOwnProperty.call(o, k) ? o[k] : undefined);

export const runWord = (s: string) => own(RUN_WORDS, s) ?? s;
export const attemptWord = (s: string) => own(ATTEMPT_WORDS, s) ?? s;
export const runTone = (s: string): Tone => own(TONES, s) ?? 'neutral';

// An attempt that Murvo's own stop (or a crash) ended is stored as "failed"
// with the engine's fixed text; nothing failed, and its run is taken up
// again, so it reads as interrupted rather than as a failure.
export const interruptedAttempt = (a: { Status?: unknown; Error?: unknown }) =>
  a.Status === 'failed' && typeof a.Error === 'string' && a.Error.toLowerCase().includes('interrupted: the server stopped');

export function attemptBadge(a: { Status?: unknown; Error?: unknown }): [string, Tone] {
  if (interruptedAttempt(a)) return ['Interrupted', 'neutral'];
  const s = String(a.Status ?? '');
  return [attemptWord(s), runTone(s)];
}

export interface DrawerFlags {
  active: boolean;
  canPause: boolean;
  canResume: boolean;
  canStop: boolean;
  canRestart: boolean;
  canSaveSkill: boolean;
  outOfAllowance: boolean;
  live: boolean;
}

export function drawerFlags(task: TaskDetail['task'] | undefined, runs: TaskRunView[]): DrawerFlags {
  const run = runs[0];
  const s = typeof run?.Status === 'string' ? run.Status : '';
  const active = ['pending', 'running', 'planning'].includes(s);
  const outOfAllowance = s === 'paused' && ['ceiling', 'step_budget', 'step_cap'].includes(String(run?.PauseReason ?? ''));
  const ts = String(task?.Status ?? '');
  return {
    active,
    canPause: active,
    canResume: s === 'paused' && !outOfAllowance,
    canStop: active || s === 'paused',
    canRestart: !!run && !active && s !== 'paused',
    canSaveSkill: s === 'completed' || s === 'failed',
    outOfAllowance,
    live: active || s === 'paused' || ['in_progress', 'planning', 'paused', 'review'].includes(ts),
  };
}

const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function allowanceReason(run: TaskRunView): string {
  const r = String(run.PauseReason ?? '');
  const why =
    r === 'step_cap'
      ? 'A step used all of the steps it was allowed.'
      : r === 'step_budget'
        ? 'A step used up its own token budget.'
        : `This run has spent ${compactCount(n(run.Spent))} of its ${compactCount(n(run.Ceiling))} token cap.`;
  return `${why} Nothing failed — the work so far is kept, and raising the cap carries on from here.`;
}

export const recommendedCeiling = (run: TaskRunView) => Math.max(2 * n(run.Ceiling), 2 * n(run.Spent));

// raiseFields: an untouched token picker sends its recommended ceiling; a
// step that ran out of its own budget gets a new one of at least 400k.
export function raiseFields(run: TaskRunView, tokenCap: CapValue | null, stepCap: CapValue | null): Record<string, unknown> {
  const rec = recommendedCeiling(run);
  const fields = capFields(tokenCap, stepCap, rec);
  if (String(run.PauseReason ?? '') === 'step_budget' && !tokenCap?.unlimited) {
    fields.step_budget = tokenCap?.ceiling !== undefined ? Math.max(400000, Math.floor(tokenCap.ceiling / 2)) : 400000;
  }
  return fields;
}

export function lastCost(runs: TaskRunView[], plan: PlanView | null | undefined): { source: string; tokens: number } | null {
  let best = 0;
  for (const r of runs) {
    const sum = (r.step_runs ?? []).reduce((a, sr) => a + n(sr.TokensIn) + n(sr.TokensOut), 0);
    best = Math.max(best, sum);
  }
  if (best > 0) return { source: 'It cost', tokens: best };
  const est = n(plan?.EstimatedSpend);
  return est > 0 ? { source: 'The plan estimated', tokens: est } : null;
}

export function rerunMessage(cost: { source: string; tokens: number } | null): string[] {
  return [
    'Nothing already done will be reused — every step runs again.',
    cost ? `${cost.source} about ${compactCount(cost.tokens)} tokens last time; expect something similar.` : 'There is no record of what it cost last time.',
    'To extend the work instead of repeating it, close this and send a follow-up.',
  ];
}

export function checklistPercent(items: { Status?: string }[]): number {
  if (items.length === 0) return 0;
  return Math.min(100, Math.round((items.filter((i) => i.Status === 'done').length / items.length) * 100));
}
