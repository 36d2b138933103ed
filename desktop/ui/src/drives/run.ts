// What the drive app preview computes: the run plan as form text and back,
// the Run button's words, the preview bar's title and the run's log lines.
// The desktop answers plans, runs and configurations in these shapes.

export type Kind = 'static' | 'node-web' | 'python-web' | 'go-web' | 'document' | 'files';

export interface RunPlan {
  kind: Kind;
  root: string;
  label: string;
  install: string[];
  command: string[];
  env: Record<string, string>;
  port: number | null;
  reasons: string[];
}

export interface RunInfo {
  path?: string;
  status?: 'starting' | 'ready' | 'failed' | string;
  port?: number;
  label?: string;
  error?: string | null;
  logs?: string[];
}

export interface DriveRunConfig {
  plan: RunPlan;
  detected: RunPlan;
  custom: boolean;
}

export const KIND_OPTIONS: { value: Kind; label: string }[] = [
  { value: 'static', label: 'Website' },
  { value: 'node-web', label: 'Node app' },
  { value: 'python-web', label: 'Python app' },
  { value: 'go-web', label: 'Go app' },
  { value: 'document', label: 'Documents' },
  { value: 'files', label: 'Files only' },
];

export const kindLabel = (k: string) => KIND_OPTIONS.find((o) => o.value === k)?.label ?? '';

const APP_KINDS = new Set(['node-web', 'python-web', 'go-web']);
export const isAppKind = (k: string | null | undefined) => !!k && APP_KINDS.has(k);

// ---- text conversions ----

const PLAIN_WORD = /^[\p{L}\p{Nd}_@%+=:,./-]+$/u;

export function argsToText(words: readonly string[]): string {
  return words.map((w) => (PLAIN_WORD.test(w) ? w : `"${w.replace(/["\\]/g, (c) => `\\${c}`)}"`)).join(' ');
}

// A word-splitter with quotes and backslashes, the inverse of argsToText.
export function textToArgs(text: string): string[] {
  const words: string[] = [];
  let word = '';
  let started = false;
  let quote: '"' | "'" | null = null;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '\\' && quote !== "'" && i < text.length - 1) {
      word += text[++i];
      started = true;
    } else if (quote) {
      if (c === quote) quote = null;
      else word += c;
    } else if (c === '"' || c === "'") {
      quote = c;
      started = true;
    } else if (/\s/.test(c)) {
      if (started) words.push(word);
      word = '';
      started = false;
    } else {
      word += c;
      started = true;
    }
  }
  if (started) words.push(word);
  return words;
}

export function envToText(env: Record<string, string>): string {
  return Object.entries(env).map(([k, v]) => `${k}=${v}`).join('\n');
}

export function textToEnv(text: string): Record<string, string> {
  const env: Record<string, string> = {};
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#') || line.indexOf('=', 1) < 0) continue;
    const at = line.indexOf('=');
    env[line.slice(0, at).trim()] = line.slice(at + 1);
  }
  return env;
}

// The Port field keeps digits only, whatever is typed or pasted.
export const digitsOnly = (text: string) => text.replace(/\D/g, '');

// ---- the Run settings form ----

export interface RunForm {
  kind: string;
  label: string;
  root: string;
  install: string;
  command: string;
  port: string;
  env: string;
}

export function planToForm(plan: RunPlan): RunForm {
  return {
    kind: plan.kind,
    label: plan.label ?? '',
    root: plan.root ?? '',
    install: argsToText(plan.install ?? []),
    command: argsToText(plan.command ?? []),
    port: plan.port ? String(plan.port) : '',
    env: envToText(plan.env ?? {}),
  };
}

const FIELDS: (keyof RunForm)[] = ['kind', 'label', 'root', 'install', 'command', 'port', 'env'];
export const formsDiffer = (a: RunForm, b: RunForm) => FIELDS.some((f) => a[f] !== b[f]);

export const portValue = (form: RunForm) => Number(form.port);

export interface FormCheck {
  app: boolean;
  portError: string | null;
  commandError: string | null;
}

export function checkForm(form: RunForm): FormCheck {
  const app = isAppKind(form.kind);
  const v = portValue(form);
  return {
    app,
    portError: app && !(Number.isInteger(v) && v >= 1 && v <= 65535) ? 'Use a port from 1 to 65535.' : null,
    commandError: app && textToArgs(form.command).length === 0 ? 'Enter a start command.' : null,
  };
}

// The plan that Save hands to save_run_config.
export function formToPlan(form: RunForm): RunPlan {
  const app = isAppKind(form.kind);
  return {
    kind: form.kind as Kind,
    label: form.label.trim() || kindLabel(form.kind),
    root: form.root.trim(),
    install: app ? textToArgs(form.install) : [],
    command: app ? textToArgs(form.command) : [],
    env: app ? textToEnv(form.env) : {},
    port: app ? portValue(form) : null,
    reasons: [],
  };
}

// Choosing a type: the detected kind brings back the whole detected form;
// another kind changes only the kind and its label.
export function chooseKind(form: RunForm, kind: string, detected: RunPlan): RunForm {
  if (kind === detected.kind) return planToForm(detected);
  return { ...form, kind, label: kindLabel(kind) };
}

// "Ready to run as a Node app" / "… an Astro site".
export function readyLine(label: string): string {
  return `Ready to run as ${/^[aeiou]/i.test(label) ? 'an' : 'a'} ${label}`;
}

export function detectedDetails(p: RunPlan): string {
  const parts = [...(p.reasons ?? [])];
  parts.push(p.root ? `In ${p.root}/` : 'In the drive root');
  if (p.port != null) parts.push(`Port ${p.port}`);
  return parts.join(' · ');
}

export function folderName(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== '');
  return parts[parts.length - 1] ?? path;
}

// ---- the page's run state ----

export interface AppView {
  previewPort: number | null;
  plan: RunPlan | null;
  run: RunInfo | null;
}

export const isActive = (v: AppView) => v.previewPort != null || v.run != null;

export function shownPort(v: AppView): number | null {
  if (v.previewPort != null) return v.previewPort;
  if (v.run?.status === 'ready' && v.run.port != null) return v.run.port;
  return null;
}

export const previewAddress = (port: number) => `http://127.0.0.1:${port}/`;

// The Run button shows for a folder unless it holds only documents or files;
// before detection answers it shows too.
export const showsRunButton = (plan: RunPlan | null) => !plan || !['document', 'files'].includes(plan.kind);

export function runButtonLabel(v: AppView): string {
  if (isActive(v)) return shownPort(v) != null || v.run?.status === 'failed' ? 'Stop' : 'Stop · starting';
  return v.plan ? `Run ${v.plan.label}` : 'Run';
}

export function runButtonTooltip(v: AppView): string {
  const port = shownPort(v);
  if (port != null) return `Serving on 127.0.0.1:${port}`;
  const p = v.plan;
  if (!p) return 'Serve this drive over loopback';
  return [
    (p.reasons ?? []).join(' · '),
    p.command?.length ? `$ ${p.command.join(' ')}` : '',
    isAppKind(p.kind) ? 'Runs in a podman container.' : '',
  ].filter((l) => l !== '').join('\n');
}

export type RunAction = { op: 'stop_run' } | { op: 'stop_serving' } | { op: 'run' } | { op: 'serve'; root: string | null };

export function runAction(v: AppView): RunAction {
  if (v.run) return { op: 'stop_run' };
  if (v.previewPort != null) return { op: 'stop_serving' };
  if (isAppKind(v.plan?.kind)) return { op: 'run' };
  return { op: 'serve', root: v.plan?.kind === 'static' ? v.plan.root : null };
}

export function barTitle(v: AppView): string {
  const port = shownPort(v);
  if (port != null) return previewAddress(port);
  if (v.run?.status === 'failed') return `${v.run.label ?? ''} stopped`;
  return `Starting ${v.run?.label || 'app'}…`;
}

export const MAX_LINES = 1000;

export function appendLine(lines: string[], line: string): string[] {
  return lines.length >= MAX_LINES ? [...lines.slice(lines.length - (MAX_LINES - 1)), line] : [...lines, line];
}

// A status event lays its keys over the run known so far, so a run started
// elsewhere shows up.
export function mergeStatus(prev: RunInfo | null, payload: RunInfo): RunInfo {
  return { ...(prev ?? {}), ...payload };
}

// What one desktop run event means for the folder shown: a status to lay
// over the run, a line to append, or nothing (another folder's event).
export function runEvent(folder: string, name: string, payload: unknown): { status: RunInfo } | { line: string } | null {
  const p = payload as { path?: unknown; line?: unknown } | null;
  if (!p || typeof p !== 'object' || p.path !== folder) return null;
  if (name === 'drive-run-status') return { status: p as RunInfo };
  if (name === 'drive-run-log') return { line: String(p.line ?? '') };
  return null;
}
