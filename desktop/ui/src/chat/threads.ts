// A task's thread: the agents' posts in its channel woven together with the
// task's runs into one timeline. The server posts a line per step ("**Research
// started**"); matched against the run's attempts it reads "Started step 1 of 3".
import type { AttemptView, TaskDetail as TaskDetailAnswer, TaskRunView } from '../lib/answers';
import { interruptedAttempt } from '../tasks/detail';
import type { PlatformMessage } from './vaskLink';

export type PostKind = 'run_started' | 'step_started' | 'step_finished' | 'task_summary' | 'progress' | 'none';

const WORDS = "[\\p{L}\\p{N} &/\\-]+";
const RE = {
  runStarted: /^\*\*Started: .*\*\*$/u,
  stepStarted: new RegExp(`^\\*\\*(?:Started|${WORDS} started)\\*\\*$`, 'u'),
  summary: /^\*\*Task (?:finished|stopped)\*\*$/u,
  stepFinished: new RegExp(`^\\*\\*(?:Finished|${WORDS} finished)\\*\\*$`, 'u'),
  progress: new RegExp(`^\\*\\*${WORDS} · \\d+/\\d+\\*\\*$`, 'u'),
  working: /^(?:Started working on this step\.|Started working on the .* step\.)$/u,
};

// classifyPost reads the first line of an agent's post the server did not record.
export function classifyPost(content: string): PostKind {
  const line = (content.trim().split('\n')[0] ?? '').trim();
  if (RE.runStarted.test(line)) return 'run_started';
  if (RE.summary.test(line)) return 'task_summary';
  if (RE.stepStarted.test(line)) return 'step_started';
  if (RE.stepFinished.test(line)) return 'step_finished';
  if (RE.progress.test(line)) return 'progress';
  if (RE.working.test(line)) return 'step_started';
  return 'none';
}

const str = (v: unknown) => (typeof v === 'string' ? v : v == null ? '' : String(v));
const ms = (v: unknown) => {
  const t = Date.parse(str(v));
  return Number.isFinite(t) ? t : NaN;
};
const attemptsOf = (run: TaskRunView) => run.step_runs ?? [];
const planStepsOf = (run: TaskRunView) => run.steps ?? [];
export const stepKey = (a: AttemptView) => str(a.StepID) || str(a.ID);
const attemptTime = (a: AttemptView) => {
  const c = ms(a.CreatedAt);
  return Number.isFinite(c) ? c : ms(a.StartedAt);
};

// latestAttempts: per step key the newest attempt; on equal times the later in the list.
export function latestAttempts(run: TaskRunView): Map<string, AttemptView> {
  const out = new Map<string, AttemptView>();
  for (const a of attemptsOf(run)) {
    const k = stepKey(a);
    const prev = out.get(k);
    if (!prev || !(attemptTime(a) < attemptTime(prev))) out.set(k, a);
  }
  return out;
}

export function attemptCounts(run: TaskRunView): Map<string, number> {
  const out = new Map<string, number>();
  for (const a of attemptsOf(run)) out.set(stepKey(a), (out.get(stepKey(a)) ?? 0) + 1);
  return out;
}

export interface StepRow {
  id: string;
  role: string;
  instruction: string;
  attempt: AttemptView | null;
}

// stepRows: the plan's steps with their latest attempts, then attempts of
// steps the plan does not hold (an approved breakdown's sub-steps).
export function stepRows(run: TaskRunView): StepRow[] {
  const latest = latestAttempts(run);
  const plan = planStepsOf(run);
  const planIds = new Set(plan.map((s) => str(s.ID ?? s.id)));
  const rows: StepRow[] = plan.map((s) => {
    const id = str(s.ID ?? s.id);
    return { id, role: str(s.Role ?? s.role), instruction: str(s.Instruction ?? s.instruction), attempt: latest.get(id) ?? null };
  });
  for (const [k, a] of latest) {
    if (!planIds.has(k)) rows.push({ id: k, role: str(a.role), instruction: str(a.instruction), attempt: a });
  }
  return rows;
}

export interface MatchedStep {
  phase: 'started' | 'finished';
  number: number;
  total: number;
  role: string;
  instruction: string;
  report: string;
}

const MATCH_WINDOW_MS = 120000;

// matchStep finds the attempt a step post speaks of: the recorded one, else
// the nearest in time (within two minutes), the sender's own first.
export function matchStep(run: TaskRunView, message: PlatformMessage, phase: 'started' | 'finished', attemptId?: string): MatchedStep | null {
  const attempts = attemptsOf(run);
  let hit: AttemptView | undefined;
  if (attemptId) {
    hit = attempts.find((a) => str(a.ID) === attemptId);
  } else {
    const at = ms(message.createdAt);
    const who = message.sender?.displayName ?? '';
    const ref = (a: AttemptView) => (phase === 'finished' ? ms(a.EndedAt) : Number.isFinite(ms(a.StartedAt)) ? ms(a.StartedAt) : ms(a.CreatedAt));
    const near = attempts
      .map((a, i) => ({ a, i, d: Math.abs(ref(a) - at) }))
      .filter((c) => Number.isFinite(c.d) && c.d <= MATCH_WINDOW_MS)
      .sort((x, y) => {
        if (who) {
          const mx = str(x.a.agent_name) === who ? 0 : 1;
          const my = str(y.a.agent_name) === who ? 0 : 1;
          if (mx !== my) return mx - my;
        }
        return x.d - y.d || x.i - y.i;
      });
    hit = near[0]?.a;
  }
  if (!hit) return null;
  const plan = planStepsOf(run);
  const key = stepKey(hit);
  const distinct = [...new Set(attempts.map(stepKey))];
  const inPlan = plan.findIndex((s) => str(s.ID ?? s.id) === str(hit.StepID));
  const number = inPlan >= 0 ? inPlan + 1 : distinct.indexOf(key) + 1;
  const step = inPlan >= 0 ? plan[inPlan] : undefined;
  return {
    phase,
    number,
    total: Math.max(plan.length, distinct.length, number),
    role: str(hit.role) || str(step?.Role),
    instruction: str(hit.instruction) || str(step?.Instruction),
    report: str(hit.summary),
  };
}

export type TimelineItem =
  | { kind: 'message'; key: string; time: number; message: PlatformMessage; display?: string; step?: MatchedStep | null }
  | { kind: 'run_start' | 'run_progress' | 'run_result'; key: string; time: number; run: TaskRunView; number: number; opener?: PlatformMessage };

const KIND_ORDER = { run_start: 0, message: 1, run_progress: 2, run_result: 3 } as const;
const FINISHED = new Set(['completed', 'failed', 'cancelled']);
export const runFinished = (run: TaskRunView) => FINISHED.has(str(run.Status));
const RUN_LINK_MS = 5000;

export interface TaskDetail {
  runs?: TaskRunView[];
  chat_posts?: TaskDetailAnswer['chat_posts'];
  [k: string]: unknown;
}

// buildTimeline: the thread's items in order of time, then of kind.
export function buildTimeline(messages: PlatformMessage[], detail: TaskDetail | null): TimelineItem[] {
  const byId = new Map<string, PlatformMessage>();
  for (const m of messages) byId.set(m.id, m); // first position, last content
  const distinct = [...byId.values()];
  const runs = [...(detail?.runs ?? [])].sort((a, b) => (ms(a.CreatedAt) || 0) - (ms(b.CreatedAt) || 0));
  const runById = new Map(runs.map((r) => [str(r.ID), r]));
  const index = new Map<string, { run: TaskRunView; kind: string; attemptId?: string }>();
  for (const p of detail?.chat_posts ?? []) {
    const run = runById.get(str(p.RunID));
    if (run && str(p.VaskMessageID)) index.set(str(p.VaskMessageID), { run, kind: str(p.Kind), attemptId: str(p.StepRunID) || undefined });
  }
  for (const r of runs) if (str(r.VaskThreadID)) index.set(str(r.VaskThreadID), { run: r, kind: 'run_started' });

  const items: TimelineItem[] = [];
  const openers = new Map<TaskRunView, PlatformMessage>();
  for (const m of distinct) {
    const time = ms(m.createdAt) || 0;
    let entry = index.get(m.id);
    if (!entry && m.sender?.isAgent && runs.length > 0) {
      const kind = classifyPost(m.content ?? '');
      if (kind !== 'none') {
        const owner = [...runs].reverse().find((r) => (ms(r.CreatedAt) || 0) <= time + RUN_LINK_MS);
        if (owner) entry = { run: owner, kind };
      }
    }
    const kind = entry?.kind ?? '';
    if (!entry || kind === '' || kind === 'none') {
      items.push({ kind: 'message', key: `m:${m.id}`, time, message: m });
    } else if (kind === 'run_started') {
      if (!openers.has(entry.run)) openers.set(entry.run, m);
    } else if (kind === 'step_started' || kind === 'step_finished') {
      const phase = kind === 'step_started' ? 'started' : 'finished';
      const step = matchStep(entry.run, m, phase, entry.attemptId);
      const display = step
        ? `${phase === 'started' ? 'Started' : 'Finished'} step ${step.number} of ${step.total}`
        : phase === 'started' ? 'Started working on this step.' : 'Finished this step.';
      items.push({ kind: 'message', key: `m:${m.id}`, time, message: m, display, step });
    }
  }
  runs.forEach((run, i) => {
    const number = i + 1;
    const opener = openers.get(run);
    const start = opener ? ms(opener.createdAt) || 0 : ms(run.CreatedAt) || 0;
    items.push({ kind: 'run_start', key: `start:${str(run.ID)}`, time: start, run, number, opener });
    const attempts = attemptsOf(run);
    if (attempts.length > 0) {
      const begins = attempts.map((a) => (Number.isFinite(ms(a.StartedAt)) ? ms(a.StartedAt) : ms(a.CreatedAt))).filter(Number.isFinite);
      const earliest = begins.length ? Math.min(...begins) : start;
      items.push({ kind: 'run_progress', key: `progress:${str(run.ID)}`, time: Math.max(earliest, start), run, number });
    }
    if (runFinished(run)) {
      const ends = [ms(run.summary?.AuthoredAt), ...attempts.map((a) => (Number.isFinite(ms(a.EndedAt)) ? ms(a.EndedAt) : Number.isFinite(ms(a.StartedAt)) ? ms(a.StartedAt) : ms(a.CreatedAt)))].filter(Number.isFinite);
      let t = ends.length ? Math.max(...ends) : Number.isFinite(ms(run.UpdatedAt)) ? ms(run.UpdatedAt) : start;
      if (t < start) t = start;
      items.push({ kind: 'run_result', key: `result:${str(run.ID)}`, time: t, run, number });
    }
  });
  return items
    .map((it, order) => ({ it, order }))
    .sort((a, b) => a.it.time - b.it.time || KIND_ORDER[a.it.kind] - KIND_ORDER[b.it.kind] || a.order - b.order)
    .map((x) => x.it);
}

type Tone = 'neutral' | 'info' | 'attention' | 'success' | 'danger';

// The thread's own words for a run and an attempt, with their tones.
const RUN_WORDS: Record<string, [string, Tone]> = {
  pending: ['Starting', 'info'],
  running: ['In progress', 'info'],
  paused: ['Paused', 'attention'],
  completed: ['Complete', 'success'],
  failed: ['Failed', 'danger'],
  cancelled: ['Stopped', 'neutral'],
};
const ATTEMPT_WORDS: Record<string, [string, Tone]> = {
  pending: ['Waiting', 'neutral'],
  running: ['Working', 'info'],
  completed: ['Done', 'success'],
  failed: ['Failed', 'danger'],
  blocked: ['Blocked', 'attention'],
  cancelled: ['Stopped', 'neutral'],
};
const wordOf = (table: Record<string, [string, Tone]>, status: string): [string, Tone] =>
  Object.prototype.hasOwnProperty.call(table, status) ? table[status] : [status || 'Unknown', 'neutral'];
export const threadRunWord = (status: string) => wordOf(RUN_WORDS, status);
// An attempt Murvo's own stop ended is not a failure: its run goes on.
export const threadAttemptWord = (status: string, error?: string): [string, Tone] =>
  interruptedAttempt({ Status: status, Error: error }) ? ['Interrupted', 'neutral'] : wordOf(ATTEMPT_WORDS, status);

const plural = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

// currentRow: the row being worked on, for the progress card and its avatar.
export function currentRow(rows: StepRow[], finished: boolean): number {
  let i = rows.findIndex((r) => str(r.attempt?.Status) === 'running');
  if (i < 0) i = rows.findIndex((r) => r.attempt && str(r.attempt.Status) !== 'completed');
  if (i < 0 && !finished) i = rows.findIndex((r) => !r.attempt);
  if (i < 0 && finished) {
    for (let k = rows.length - 1; k >= 0; k--) if (rows[k].attempt) return k;
  }
  return i;
}

// progressTitle: the progress card's heading for a run.
export function progressTitle(run: TaskRunView): { title: string; done: number; total: number; current: number } {
  const rows = stepRows(run);
  const s = rows.length;
  const c = rows.filter((r) => str(r.attempt?.Status) === 'completed').length;
  const idx = currentRow(rows, runFinished(run));
  const u = idx >= 0 ? idx + 1 : 0;
  const steps = (n: number) => plural(n, 'step');
  let title: string;
  switch (str(run.Status)) {
    case 'completed': title = `All ${steps(s)} finished`; break;
    case 'failed': title = u ? `Stopped at step ${u} of ${s}` : 'Stopped before finishing'; break;
    case 'cancelled': title = `Stopped with ${c} of ${steps(s)} done`; break;
    case 'paused': title = `Paused at step ${u || c + 1} of ${s}`; break;
    default: title = u ? `Working on step ${u} of ${s}` : 'Getting started';
  }
  return { title, done: c, total: s, current: idx };
}

// composerPlaceholder: what the thread's composer invites, by the task's state.
export function threadPlaceholder(status: string, planProposed: boolean, title: string): string {
  if (status === 'in_progress' || status === 'paused') return 'Direction for the next step…';
  if (planProposed) return 'Send a change to the plan…';
  if (['done', 'review', 'failed', 'planning'].includes(status)) return 'Send a follow-up — we will reply with a plan';
  return `Message ${title}`;
}

// sendRoute: what a message to the thread does besides being posted.
export function sendRoute(status: string): 'directive' | 'follow_up' | 'post' {
  if (status === 'in_progress' || status === 'paused') return 'directive';
  if (['done', 'review', 'failed', 'planning'].includes(status)) return 'follow_up';
  return 'post';
}

// approvalBody: what approving a proposed plan sends: the cap choice, the
// placement and, only when the person changed any, one entry per role.
export function approvalBody(capFields: Record<string, unknown>, placement: 'local' | 'cloud', staff: { role?: string }[], overrides: Record<string, Record<string, unknown>>): Record<string, unknown> {
  const seen = new Set<string>();
  const agents = staff
    .filter((a) => a.role && overrides[a.role] && !seen.has(a.role) && seen.add(a.role))
    .map((a) => ({ role: a.role, ...overrides[a.role!] }));
  return { ...capFields, placement, ...(agents.length ? { agents } : {}) };
}
