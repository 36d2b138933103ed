// The container runtime's set-up as the interface sees it: the desktop's
// state and plan, the steps still missing, and what the dialog says.

import { readStored, writeStored } from '../lib/storage';

export interface RuntimeState {
  installed: boolean;
  version: string;
  machine_exists: boolean;
  machine_running: boolean;
  image_present: boolean;
  ready: boolean;
  brew: boolean;
  host_memory_mb: number;
  native: boolean;
}

export interface PlanStep {
  key: string;
  commands: string[][] | string[];
  display: string;
  automatable: boolean;
}

export type StepKey = 'install' | 'machine' | 'start' | 'image';
export type StepStatus = 'pending' | 'running' | 'done' | 'failed';

export const STEPS: { key: StepKey; title: string; detail: string; doneWhen: keyof RuntimeState }[] = [
  {
    key: 'install',
    title: 'Install Podman',
    detail: 'Agents run inside containers, one per task, so their work cannot reach the rest of your machine. Podman is what provides them.',
    doneWhen: 'installed',
  },
  { key: 'machine', title: 'Create the Podman machine', detail: 'A small Linux VM the containers run in. Made once and reused, and sized to this computer.', doneWhen: 'machine_exists' },
  { key: 'start', title: 'Start it', detail: 'It needs to be running before a task can start.', doneWhen: 'machine_running' },
  {
    key: 'image',
    title: 'Fetch the Computer images',
    detail: 'The filesystems an agent works in, with and without a desktop — about 1.1 GB, downloaded once.',
    doneWhen: 'image_present',
  },
];

export const LAST_PULL_KEY = 'murvo_last_pull';
export const MAX_LINES = 200;

// The remote base image this build fetches from; empty means the image step
// is done by hand.
export const BASE_IMAGE_REMOTE: string = typeof __MURVO_BASE_IMAGE_REMOTE__ === 'string' ? __MURVO_BASE_IMAGE_REMOTE__ : '';

export function visibleSteps(state: RuntimeState) {
  return state.native ? STEPS.filter((s) => s.key === 'install' || s.key === 'image') : STEPS;
}

export const doneByState = (step: (typeof STEPS)[number], state: RuntimeState) => state[step.doneWhen] === true;

export function shownStatus(step: (typeof STEPS)[number], state: RuntimeState, events: Partial<Record<string, StepStatus>>): StepStatus {
  return events[step.key] ?? (doneByState(step, state) ? 'done' : 'pending');
}

export function remainingSteps(state: RuntimeState) {
  return visibleSteps(state).filter((s) => !doneByState(s, state));
}

export function headline(state: RuntimeState): string {
  return state.installed ? 'Fenwy needs a little more setup' : 'Fenwy needs Podman';
}

export function leftLine(state: RuntimeState, running: boolean): string {
  if (running) return 'Setting things up. This takes a few minutes the first time — most of it is downloading.';
  const n = remainingSteps(state).length;
  return `${n === 1 ? 'One thing' : `${n} things`} left before a task can run. Everything else works without them.`;
}

const automatable = (plan: PlanStep[], key: string) => plan.some((p) => p.key === key && p.automatable);

// blockedBy: why "Install and set up" cannot run everything; null when it can.
export function blockedBy(state: RuntimeState, plan: PlanStep[]): string | null {
  const rest = remainingSteps(state);
  const first = rest.find((s) => !automatable(plan, s.key));
  if (!first && rest.every((s) => automatable(plan, s.key))) return null;
  return `${first?.title ?? 'A step'} cannot be run from here — use the command shown.`;
}

export function manualWarning(key: string): string {
  return key === 'install'
    ? 'This has to be run in a terminal; it needs administrator access.'
    : 'No image source is configured for this build, so this one has to be built from the murvo-runner Containerfile.';
}

// The dialog's run: statuses and errors from the events, the output's last lines.
export interface RunState {
  running: boolean;
  status: Partial<Record<string, StepStatus>>;
  errors: Partial<Record<string, string>>;
  error: string | null;
  lines: string[];
}

export const idleRun: RunState = { running: false, status: {}, errors: {}, error: null, lines: [] };

export type SetupEvent =
  | { event: 'podman-setup:step'; payload: { key?: string; status?: string; error?: string } }
  | { event: 'podman-setup:log'; payload: { key?: string; line?: string } }
  | { event: 'podman-setup:done'; payload?: unknown };

// applyEvent folds one desktop event into the run; the caller writes the
// last-pull time when it returns pulled, and checks again on done.
export function applyEvent(run: RunState, e: SetupEvent): { run: RunState; pulled: boolean; done: boolean } {
  if (e.event === 'podman-setup:step') {
    const key = String(e.payload?.key ?? '');
    const status = e.payload?.status as StepStatus | undefined;
    if (!key || !status) return { run, pulled: false, done: false };
    const errors = e.payload?.error ? { ...run.errors, [key]: String(e.payload.error) } : run.errors;
    return { run: { ...run, status: { ...run.status, [key]: status }, errors }, pulled: key === 'image' && status === 'done', done: false };
  }
  if (e.event === 'podman-setup:log') {
    const lines = [...run.lines, String(e.payload?.line ?? '')];
    return { run: { ...run, lines: lines.slice(-MAX_LINES) }, pulled: false, done: false };
  }
  return { run: { ...run, running: false }, pulled: false, done: true };
}

export function readLastPull(): number | null {
  try {
    const v = readStored(LAST_PULL_KEY);
    const n = v === null ? NaN : Number(v);
    return Number.isFinite(n) ? n : null;
  } catch {
    return null;
  }
}

export function writeLastPull(at: number): void {
  writeStored(LAST_PULL_KEY, String(at));
}

// imagesUpdated: "Images updated 5 minutes ago" / "… yesterday", in minutes
// up to an hour back, hours up to a day, days beyond.
export function imagesUpdated(at: number, now: number): string {
  const f = new Intl.RelativeTimeFormat('en', { numeric: 'auto' });
  const min = Math.round((at - now) / 60000);
  if (Math.abs(min) < 60) return `Images updated ${f.format(min, 'minute')}`;
  const h = Math.round(min / 60);
  if (Math.abs(h) < 24) return `Images updated ${f.format(h, 'hour')}`;
  return `Images updated ${f.format(Math.round(h / 24), 'day')}`;
}
