import { errorText } from '../lib/errors';
import type { Passport } from '../lib/answers';

// The passports page's words and the views it makes of the server's passports.

export type Column = 'ask' | 'active' | 'completed' | 'expired' | 'rejected';
export const COLUMNS: { id: Column; heading: string }[] = [
  { id: 'ask', heading: 'Asks' },
  { id: 'active', heading: 'Active' },
  { id: 'completed', heading: 'Completed' },
  { id: 'expired', heading: 'Expired' },
  { id: 'rejected', heading: 'Rejected' },
];

export type Service = 'github' | 'google';
export const SERVICES: Record<Service, { name: string; via: string; detail: string }> = {
  github: { name: 'GitHub', via: 'Integration', detail: 'Fenwy Passport: branches and pull requests in the repositories you connect' },
  google: { name: 'Google Workspace', via: 'Integration', detail: 'Drive files Fenwy creates or you open, Calendar events, and Gmail drafts' },
};

const LABELS: Record<string, string> = {
  'files.read': 'Read files',
  'files.write': 'Write files',
  'drive.read': 'Read drive',
  'drive.write': 'Write to drive',
  browser: 'Use browser',
  'secrets.use': 'Use account',
  'github.repo.read': 'Read files',
  'github.code.search': 'Search code',
  'github.issue.create': 'Open issues',
  'github.issue.comment': 'Comment',
  'github.branch.create': 'Create branches',
  'github.contents.write': 'Commit',
  'github.pr.create': 'Open pull requests',
  'github.pr.review': 'Review pull request',
  'google.drive.list': 'See Drive files Fenwy can open',
  'google.drive.read': 'Read Drive file',
  'google.drive.write': 'Edit Drive file',
  'google.drive.create': 'Create Drive files in',
  'google.calendar.read': 'See calendar',
  'google.calendar.write': 'Add events to calendar',
  'google.calendar.invite': 'Add an event and invite',
  'google.gmail.draft': 'Write Gmail drafts to',
};

export function permissionLabel(scope: string): string {
  const at = scope.indexOf(':');
  const base = at < 0 ? scope : scope.slice(0, at);
  const label = LABELS[base];
  if (!label) return scope;
  return at < 0 ? label : `${label} · ${scope.slice(at + 1)}`;
}

export function serviceOf(scope: string): Service | null {
  const m = /^[^.:]*/.exec(scope)![0];
  return m === 'github' || m === 'google' ? m : null;
}

export function servicesOf(scopes: string[]): Service[] {
  const out: Service[] = [];
  for (const s of scopes) {
    const v = serviceOf(s);
    if (v && !out.includes(v)) out.push(v);
  }
  return out;
}

export interface Issued {
  id: string;
  granted: string[];
  issued: number;
  expires: number;
  parent: string;
  signature: string;
}

export interface PassportView {
  id: string;
  kind: string;
  agent: string;
  task: string;
  step: string;
  wants: string[];
  requested: string[];
  caps: { steps: number; tokens: number; spend: number };
  minutes: number;
  flag: string;
  parent: string;
  column: string;
  used: { steps: number; spend: number };
  created: number;
  closed: number;
  outcome: string;
  issued: Issued | null;
}

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.map(String) : []);
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const time = (v: unknown): number => {
  const t = typeof v === 'string' ? Date.parse(v) : NaN;
  return Number.isNaN(t) ? 0 : t;
};

export function toView(p: Partial<Passport>, now = Date.now()): PassportView {
  const caps: Partial<Passport['caps']> = p.caps ?? {};
  const used: Partial<Passport['used']> = p.used ?? {};
  return {
    id: String(p.id ?? ''),
    kind: String(p.kind ?? 'request'),
    agent: String(p.agent_name || p.agent_id || ''),
    task: String(p.task ?? ''),
    step: String(p.step ?? ''),
    wants: texts(p.wants),
    requested: texts(p.scopes),
    caps: { steps: num(caps.steps), tokens: num(caps.tokens), spend: num(caps.spend) },
    minutes: num(p.minutes),
    flag: String(p.flag ?? ''),
    parent: String(p.parent_id ?? ''),
    column: String(p.status ?? ''),
    used: { steps: num(used.steps), spend: num(used.spend) },
    created: time(p.created_at) || now,
    closed: time(p.closed_at),
    outcome: String(p.outcome ?? ''),
    issued: p.issued_at
      ? { id: String(p.id ?? ''), granted: texts(p.allowed), issued: time(p.issued_at), expires: time(p.expires_at), parent: String(p.parent_id ?? ''), signature: String(p.sig ?? '') }
      : null,
  };
}

// The services a passport touches: those it was granted once issued, else
// those it asks for.
export const passportServices = (p: PassportView): Service[] => servicesOf(p.issued ? p.issued.granted : p.requested);

export function leftMs(p: PassportView, now: number): number {
  return Math.max(0, (p.issued?.expires ?? 0) - now);
}

export function timeLeft(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function leftShare(p: PassportView, now: number): number {
  const whole = p.minutes * 60000;
  if (whole <= 0) return 0;
  return Math.min(100, Math.max(0, (leftMs(p, now) / whole) * 100));
}

// anyExpired: an active passport whose time ran out, which the server will
// report expired on the next load.
export function anyExpired(list: PassportView[], now: number): boolean {
  return list.some((p) => p.column === 'active' && p.issued !== null && p.issued.expires <= now);
}

export function usageLine(p: PassportView, locale?: string): string {
  const n = (v: number) => v.toLocaleString(locale);
  let line = `${p.used.steps}/${p.caps.steps} steps`;
  if (p.caps.spend > 0) line += ` · $${n(p.used.spend)} of $${n(p.caps.spend)}`;
  return line;
}

export function sinceClosed(closed: number, now: number): string {
  const min = Math.floor((now - closed) / 60000);
  return min < 1 ? 'just now' : `${min} min ago`;
}

export function counts(list: PassportView[], service: Service): { active: number; asking: number } {
  const has = (p: PassportView) => passportServices(p).includes(service);
  return { active: list.filter((p) => p.column === 'active' && has(p)).length, asking: list.filter((p) => p.column === 'ask' && has(p)).length };
}

export type Choice = 'approve' | 'reject';
// decide: what saving the detail dialog sends, null until every scope has a choice.
export function decide(requested: string[], choice: Record<string, Choice | undefined>): { call: 'approve'; scopes: string[] } | { call: 'reject' } | null {
  if (!requested.every((s) => choice[s])) return null;
  const scopes = requested.filter((s) => choice[s] === 'approve');
  return scopes.length > 0 ? { call: 'approve', scopes } : { call: 'reject' };
}

// passportsError: the sentence above the board when the list can't be read.
export function passportsError(err: unknown): string {
  const said = errorText(err, 'Could not load passports').replace(/\.$/, '');
  return `${said}. If Fenwy was updated, restart it so the new server is running.`;
}

// The decision history's overview and its check, in words that fit one entry too.
export const historyCount = (n: number): string => (n === 1 ? '1 entry' : `${n} entries`);
export const historyIntact = (n: number): string => (n === 1 ? "The one entry's signature and link check out." : `All ${n} signatures and links check out.`);
