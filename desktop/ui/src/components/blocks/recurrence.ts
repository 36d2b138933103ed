export interface Recurrence {
  kind: 'none' | 'daily' | 'weekly';
  time: string;
  timezone: string;
  weekdays: number[];
}

export const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

function browserZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  } catch {
    return 'UTC';
  }
}

export function defaultRecurrence(): Recurrence {
  return { kind: 'none', time: '07:00', timezone: browserZone(), weekdays: [1, 2, 3, 4, 5] };
}

// normaliseRecurrence reads both the interface's keys and the server's
// record keys; the record's key wins where both are present.
export function normaliseRecurrence(v: unknown): Recurrence {
  const r = defaultRecurrence();
  if (!v || typeof v !== 'object' || Array.isArray(v)) return r;
  const o = v as Record<string, unknown>;
  const kind = String(o.kind ?? o.Kind ?? '');
  r.kind = kind === 'daily' || kind === 'weekly' ? kind : 'none';
  if (typeof o.time === 'string') r.time = o.time;
  if (typeof o.Time === 'string') r.time = o.Time;
  if (typeof o.timezone === 'string') r.timezone = o.timezone;
  if (typeof o.Timezone === 'string') r.timezone = o.Timezone;
  const days = Array.isArray(o.weekdays) ? o.weekdays : Array.isArray(o.Weekdays) ? o.Weekdays : null;
  if (days) r.weekdays = days.map((d) => Number(d));
  return r;
}

export function recurrenceSentence(r: Recurrence): string {
  if (r.kind === 'daily') return `Repeats daily at ${r.time}`;
  if (r.kind !== 'weekly') return '';
  const days = [...r.weekdays].sort((a, b) => a - b);
  const text =
    days.length === 0 ? 'weekly' : days.join(',') === '1,2,3,4,5' ? 'weekdays' : days.map((d) => WEEKDAYS[d] ?? String(d)).join(', ');
  return `Repeats ${text} at ${r.time}`;
}
