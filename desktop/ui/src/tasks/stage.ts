import { compactCount } from '../components/format';

import type { ArtifactView, ChatAction, PlanStepView, PlanView, TaskDetail, TaskRunView } from '../lib/answers';

const s = (v: unknown) => (typeof v === 'string' ? v : '');
const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export type Stage = 'planning' | 'plan' | 'run' | 'result';

export interface StageView {
  stage: Stage;
  displayStatus: string;
  shownRun: TaskRunView | undefined;
  latest: boolean;
}

export function stageOf(detail: { task?: TaskDetail['task']; plan?: PlanView | null; runs?: TaskRunView[] }, runId?: string): StageView {
  const runs = detail.runs ?? [];
  const shownRun = runId ? runs.find((r) => r.ID === runId) : runs[0];
  const latest = !runId || runs[0]?.ID === runId;
  // A run the cloud worker refused to take fails at its start and leaves the
  // task "queued" beside its approved plan: it reads as the failed run it is,
  // as one that failed here does, and not as a plan still to approve.
  const refusedStart = latest && s(detail.task?.Status) === 'queued' && s(shownRun?.Status) === 'failed' && s(detail.plan?.Status) !== 'proposed';
  const displayStatus = refusedStart ? 'failed' : latest ? s(detail.task?.Status) : s(shownRun?.Status) === 'failed' ? 'failed' : 'done';
  let stage: Stage;
  if (runId || ['done', 'review', 'failed'].includes(displayStatus)) stage = 'result';
  else if (shownRun && ['in_progress', 'paused'].includes(displayStatus)) stage = 'run';
  else if (s(detail.plan?.Status) === 'proposed') stage = 'plan';
  else stage = 'planning';
  return { stage, displayStatus, shownRun, latest };
}

// The card's approval of the plan a run carried out: {version, actor}, or
// null when the card did not approve it. A card keeps the approvals made on
// it, while a later run may carry out a follow-up plan approved in the task's
// thread; that run's result must not claim the card's earlier approval.
export function runApproval(actions: ChatAction[] | undefined, run: { PlanID?: unknown } | undefined): { version: string; actor: string } | null {
  const planID = s(run?.PlanID);
  const a = [...(actions ?? [])]
    .reverse()
    .find((x) => x.Kind === 'approve_plan' && x.Status === 'succeeded' && (!planID || s(x.Input?.plan_id) === planID));
  if (!a) return null;
  const v = a.Input?.plan_version ?? a.ResultRefs?.plan_version;
  return { version: typeof v === 'number' || typeof v === 'string' ? String(v) : '', actor: s(a.ActorName) };
}

export const PAUSE_SENTENCES: Record<string, string> = {
  cloud_token: 'Paused because the cloud connection needs signing in again. Reconnect in Settings, then resume.',
  failed: 'Paused after a step failed. Resume to retry it, or stop the run.',
  llm_error: 'Paused because the model kept failing. Resume to continue the step where it stopped.',
};

export function pauseSentence(reason: string): string {
  return Object.prototype.hasOwnProperty.call(PAUSE_SENTENCES, reason) ? PAUSE_SENTENCES[reason] : 'Paused. Resume when you are ready.';
}

export function tokenAmount(v: unknown): string {
  return typeof v === 'number' && Number.isFinite(v) ? `${compactCount(v)} tokens` : '';
}

export function allowanceNote(run: TaskRunView): string | null {
  const r = s(run.PauseReason);
  if (s(run.Status) !== 'paused') return null;
  if (r === 'step_cap') return 'A step used all of its steps and is waiting. Raise the step cap to continue where it stopped.';
  if (r === 'step_budget') return 'A step used up its own allowance and is waiting. Give it more to continue.';
  if (r === 'ceiling') return `This run reached its cap of ${tokenAmount(n(run.Ceiling))} and is waiting. Raise the cap to continue.`;
  return null;
}

export const raiseRecommended = (run: TaskRunView) => Math.max(2 * n(run.Ceiling), n(run.Spent) + 1);

export const stepCapRecommended = (steps: PlanStepView[]) => Math.max(30, ...steps.map((x) => n(x.StepCap)));

// producedFileName: the URI's last segment, decoded; a segment that is not a
// valid escape keeps its raw text rather than failing the whole card.
export function producedFileName(artifact: ArtifactView): string {
  const uri = s(artifact.URI);
  const raw = uri.split(/[\\/]/).pop() ?? '';
  let name: string;
  try {
    name = decodeURIComponent(raw);
  } catch {
    name = raw;
  }
  name = name.trim();
  if (/\p{L}/u.test(name) && !/^[0-9a-f-]{16,}$/i.test(name)) return name;
  const kind = s(artifact.Kind);
  return kind ? `${kind} file` : 'Produced file';
}

export function runProgress(detail: { steps?: PlanStepView[] }, run: TaskRunView | undefined) {
  const attempts = run?.step_runs ?? [];
  const doneIds = new Set(attempts.filter((a) => a.Status === 'completed').map((a) => s(a.StepID)));
  const current = attempts.find((a) => a.Status === 'running') ?? attempts.find((a) => a.Status !== 'completed');
  const ids = new Set(attempts.map((a) => s(a.StepID)));
  const total = Math.max((detail.steps ?? []).length, ids.size, doneIds.size);
  const todos = current && current.Status !== 'completed' ? (current.todos ?? []) : [];
  return { done: doneIds.size, total, current, todosDone: todos.filter((t) => t.Status === 'done').length, todosTotal: todos.length };
}

export function stepProgress(done: number, total: number, cDone: number, cTotal: number) {
  const f = cTotal > 0 ? cDone / cTotal : 0;
  const percent = total > 0 ? Math.min(100, Math.round(((done + f) / total) * 100)) : 0;
  const t = total || 1;
  const left = `Step ${Math.min(done + 1, t)} of ${t}${cTotal > 0 ? ` · checklist ${cDone} of ${cTotal}` : ''}`;
  return { percent, left, right: `${percent}%` };
}
