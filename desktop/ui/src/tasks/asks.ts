// Plain words for asks: scope labels, targets, breakdown questions.

export const SCOPE_LABELS: Record<string, string> = {
  'github.repo.read': 'Read repository contents',
  'github.code.search': 'Search code',
  'github.issue.create': 'Open issues',
  'github.issue.comment': 'Comment on an issue or pull request',
  'github.branch.create': 'Create a branch',
  'github.contents.write': 'Commit changes to a branch',
  'github.pr.create': 'Open a pull request',
  'github.pr.review': 'Review a pull request',
  'google.drive.list': 'See the Drive files Fenwy can open',
  'google.drive.read': 'Read the selected Drive file',
  'google.drive.write': 'Edit the Drive file',
  'google.drive.create': 'Create Drive files',
  'google.calendar.read': 'See calendar events',
  'google.calendar.write': 'Add calendar events',
  'google.calendar.invite': 'Add an event and invite people',
  'google.gmail.draft': 'Create a Gmail draft',
};

export function scopeLabel(scope: string): string {
  const base = scope.split(':')[0];
  return Object.prototype.hasOwnProperty.call(SCOPE_LABELS, base) ? SCOPE_LABELS[base] : scope;
}

export function targetDescription(scope: string, names?: Record<string, string> | null): string {
  const i = scope.indexOf(':');
  const target = i < 0 ? '' : scope.slice(i + 1);
  if (names && Object.prototype.hasOwnProperty.call(names, target)) return names[target];
  if (target === '' || target === '*') return '';
  if (scope.startsWith('github.')) {
    const cut = target.search(/[#@]/);
    const repoPart = cut < 0 ? target : target.slice(0, cut);
    const repo = repoPart.replace('/', ' / ');
    if (cut < 0) return repo;
    const rest = target.slice(cut + 1);
    if (target[cut] === '#') return `${repo} #${rest}`;
    return `${repo} · ${rest.endsWith('*') ? `${rest.slice(0, -1)}…` : rest}`;
  }
  if (target === 'root') return 'My Drive';
  return target.replace('/', ' · ').replace(/,/g, ', ');
}

export function scopeCaption(scopes: string[], names?: Record<string, string> | null): string {
  if (scopes.length === 0) return '';
  let c = targetDescription(scopes[0], names);
  const a = c.indexOf(' · ');
  if (a >= 0) c = c.slice(0, a);
  const b = c.indexOf(' #');
  if (b >= 0) c = c.slice(0, b);
  return c;
}

export function scopeRow(scope: string, caption: string, names?: Record<string, string> | null): string {
  let t = targetDescription(scope, names);
  if (caption && t.startsWith(caption)) t = t.slice(caption.length).replace(/^ · /, '');
  t = t.trim();
  if (t === caption) t = '';
  return t ? `${scopeLabel(scope)} · ${t}` : scopeLabel(scope);
}

export interface Passport {
  id: string;
  service: string;
  agent_name?: string;
  task?: string;
  step?: string;
  wants?: string[];
  scopes: string[];
  allowed?: string[];
  status: string;
  minutes?: number;
  names?: Record<string, string>;
}

export function grantedScopes(p: Passport, answer: string | undefined): string[] {
  if (['active', 'completed', 'expired'].includes(p.status)) return p.allowed ?? [];
  if (answer === 'allow' || answer === 'allow_always') return p.scopes;
  return [];
}

// How a set of choices is sent: all approved "allow", none "deny", else the
// approved scopes in request order through the passport.
export function passportAnswer(scopes: string[], approved: Set<string>): { answer: 'allow' | 'deny' } | { scopes: string[] } {
  const chosen = scopes.filter((s) => approved.has(s));
  if (chosen.length === scopes.length) return { answer: 'allow' };
  if (chosen.length === 0) return { answer: 'deny' };
  return { scopes: chosen };
}

export function parseBreakdown(question: string): { title: string; steps: string[]; closing: string } {
  const lines = question.split('\n');
  const title = lines[0] ?? '';
  const rest = lines.slice(1);
  const blank = rest.findIndex((l) => l.trim() === '');
  const stepLines = blank < 0 ? rest : rest.slice(0, blank);
  const closing = blank < 0 ? '' : rest.slice(blank + 1).join(' ').trim();
  return { title, steps: stepLines.filter((l) => l.trim() !== ''), closing };
}

// closedLine: the line of an answered or expired ask. kept is the server's
// sentence when an "always allow" stored no rule (see keptRuleMessage).
export function closedLine(status: string, answer: string | undefined, kept?: string): string {
  if (status === 'expired') return 'Nobody answered in time, so it was refused.';
  if (answer === 'allow_always' && kept) return kept;
  if (answer === 'allow_always') return 'Allowed, and it will not ask again.';
  if (answer === 'allow') return 'Allowed.';
  return `Answered: ${answer ?? ''}`;
}

// "Always allow" stores a rule only where the tool has no rule of its own:
// a rule the person set in Settings stays, the call is allowed once, and
// the answer says so ("settings_rule_kept" with its sentence). The server
// keeps the sentence with the answer ("AnswerNote" of the ask), so every
// window and every later read shows it in place of "it will not ask again".
// In the window that answered, the sentence shows at once on every card of
// that ask, and the answered ask stays on view where only open asks are
// listed, so the person reads it. The newest such ask of a task is kept.
// answerNote: the sentence the server kept with an ask's answer, if any.
export function answerNote(ask: { AnswerNote?: unknown }): string | undefined {
  return typeof ask.AnswerNote === 'string' && ask.AnswerNote.trim() ? ask.AnswerNote : undefined;
}

export function keptRuleMessage(reply: unknown): string | undefined {
  const kept = reply && typeof reply === 'object' ? (reply as { settings_rule_kept?: { message?: unknown } }).settings_rule_kept : undefined;
  return kept && typeof kept.message === 'string' && kept.message.trim() ? kept.message : undefined;
}

type AnyAsk = { ID?: unknown; task_id?: unknown; [key: string]: unknown };
const keptByAsk = new Map<string, string>();
const keptAskOfTask = new Map<string, AnyAsk>();
const keptListeners = new Set<() => void>();
let keptVersion = 0;

export function noteKeptRule(ask: AnyAsk, message: string): void {
  const id = String(ask.ID ?? '');
  if (!id) return;
  keptByAsk.set(id, message);
  const task = typeof ask.task_id === 'string' ? ask.task_id : '';
  if (task) keptAskOfTask.set(task, { ...ask, Status: 'answered', Answer: 'allow_always', AnswerNote: message });
  keptVersion++;
  for (const l of keptListeners) l();
}

export const keptRuleNotice = (askId: string): string | undefined => keptByAsk.get(askId);
export const keptRulesVersion = () => keptVersion;
export function subscribeKeptRules(l: () => void): () => void {
  keptListeners.add(l);
  return () => void keptListeners.delete(l);
}

// withKeptRuleAsk: a task's listed asks, with its newest answered ask whose
// rule was kept after them when the list no longer has it.
export function withKeptRuleAsk<T extends AnyAsk>(asks: T[], taskId: string): T[] {
  const kept = keptAskOfTask.get(taskId);
  if (!kept || asks.some((a) => String(a.ID) === String(kept.ID))) return asks;
  return [kept as T, ...asks];
}
