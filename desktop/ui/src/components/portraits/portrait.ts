import { hash31 } from '../format';

// Robot portraits: a seed picks the character, the activity picks its face,
// props and motion. The same seed draws the same portrait everywhere.

export type Family = 'Understand' | 'Create' | 'Execute' | 'Off duty' | 'Conversation' | 'Lifecycle';

export interface Activity {
  id: string;
  label: string;
  family: Family;
}

const A = (family: Family, pairs: [string, string][]) => pairs.map(([id, label]) => ({ id, label, family }));

const byFamily: Activity[] = [
  ...A('Understand', [['reading', 'Reading'], ['researching', 'Researching'], ['reviewing', 'Reviewing'], ['debugging', 'Debugging'], ['analyzing', 'Analyzing'], ['planning', 'Planning'], ['searching', 'Searching'], ['browsing', 'Browsing'], ['calculating', 'Calculating']]),
  ...A('Create', [['writing', 'Writing'], ['coding', 'Coding'], ['designing', 'Designing'], ['organizing', 'Organizing']]),
  ...A('Execute', [['computer', 'Computer use'], ['testing', 'Testing'], ['building', 'Building'], ['installing', 'Installing'], ['connecting', 'Connecting'], ['transferring', 'Transferring'], ['coordinating', 'Coordinating'], ['monitoring', 'Monitoring'], ['deploying', 'Deploying'], ['saving', 'Saving'], ['working', 'Working']]),
  ...A('Off duty', [['doomscrolling', 'Doomscrolling'], ['workout', 'Working out'], ['cooking', 'Cooking'], ['travelling', 'Travelling'], ['music', 'Listening to music'], ['dancing', 'Dancing'], ['sleeping', 'Napping'], ['meditating', 'Meditating'], ['magic', 'Doing magic'], ['gardening', 'Gardening']]),
  ...A('Conversation', [['listening', 'Listening'], ['thinking', 'Thinking'], ['speaking', 'Speaking']]),
  ...A('Lifecycle', [['idle', 'Idle'], ['waiting', 'Waiting'], ['attention', 'Needs input'], ['paused', 'Paused'], ['completed', 'Completed'], ['failed', 'Failed'], ['offline', 'Offline'], ['cancelled', 'Cancelled'], ['queued', 'Queued'], ['retrying', 'Retrying']]),
];

const ORDER = [
  'reading', 'writing', 'researching', 'computer', 'testing', 'coding', 'reviewing', 'debugging', 'analyzing', 'designing',
  'planning', 'searching', 'browsing', 'calculating', 'building', 'installing', 'connecting', 'transferring', 'organizing',
  'coordinating', 'monitoring', 'deploying', 'saving', 'working', 'doomscrolling', 'workout', 'cooking', 'travelling', 'music',
  'dancing', 'sleeping', 'meditating', 'magic', 'gardening', 'idle', 'listening', 'thinking', 'speaking', 'waiting',
  'attention', 'paused', 'completed', 'failed', 'offline', 'cancelled', 'queued', 'retrying',
];

const index = new Map(byFamily.map((a) => [a.id, a]));
export const ACTIVITIES: Activity[] = ORDER.map((id) => index.get(id)!);

export function activity(id: string | undefined): Activity {
  return (id && index.get(id)) || ACTIVITIES[0];
}

export const STATUS_EYES: Record<string, { icon: 'warning' | 'pause' | 'cross' | 'check' | 'plug'; color: string }> = {
  attention: { icon: 'warning', color: '#f8d68c' },
  paused: { icon: 'pause', color: '#f8d68c' },
  failed: { icon: 'warning', color: '#ffaaaa' },
  cancelled: { icon: 'cross', color: '#d2dde8' },
  completed: { icon: 'check', color: '#a0edbf' },
  offline: { icon: 'plug', color: '#d2dde8' },
};

export interface Character {
  name: string;
  description: string;
  color: string;
  shade: string;
  shape: number;
  antenna: number;
}

export const SHAPES = ['Rounded', 'Square', 'Capsule', 'Dome', 'Beveled'];
export const ANTENNAS = ['Orb', 'Side fins', 'Twins', 'Loop', 'Lightning', 'None'];

const C = (name: string, description: string, color: string, shade: string, shape: number, antenna: number): Character => ({ name, description, color, shade, shape, antenna });

export const PRESETS: Character[] = [
  C('Lyra', 'Curious · rounded antenna', '#a78bfa', '#6d28d9', 0, 0),
  C('Orion', 'Focused · side fins', '#67cbbd', '#147d73', 1, 1),
  C('Iris', 'Expressive · twin antennae', '#f4b778', '#a96323', 2, 2),
  C('Nova', 'Dome head · halo loop', '#9ad5ff', '#254f83', 3, 3),
  C('Axel', 'Beveled head · lightning antenna', '#d4e88b', '#485722', 4, 4),
  C('Cleo', 'Rounded head · twin antennae', '#ffb0cc', '#7d3155', 0, 2),
  C('Remy', 'Capsule head · side fins', '#d6e0ef', '#43516b', 2, 1),
  C('Sora', 'Square head · halo loop', '#ffa998', '#803c38', 1, 3),
  C('Milo', 'Dome head · orb antenna', '#ffe39a', '#745625', 3, 0),
  C('Echo', 'Beveled head · no antenna', '#bba5ff', '#51318b', 4, 5),
];

export const PALETTES: [string, string, string][] = [
  ['Violet', '#bba5ff', '#51318b'], ['Lagoon', '#79dfca', '#195e60'], ['Apricot', '#ffd09c', '#784522'], ['Sky', '#9ad5ff', '#254f83'],
  ['Rose', '#ffb0cc', '#7d3155'], ['Lime', '#d4e88b', '#485722'], ['Silver', '#d6e0ef', '#43516b'], ['Coral', '#ffa998', '#803c38'],
];

export const COLOR_POOL: [string, string][] = [
  ...PRESETS.map((p) => [p.color, p.shade] as [string, string]),
  ...PALETTES.filter(([, color]) => !PRESETS.some((p) => p.color === color)).map(([, c, s]) => [c, s] as [string, string]),
];

// portraitHash is 32-bit FNV-1a over the code points' first code units,
// finished with MurmurHash3's mixer so near seeds spread apart.
export function portraitHash(text: string): number {
  let h = 2166136261;
  for (const ch of text) h = Math.imul(h ^ ch.charCodeAt(0), 16777619) >>> 0;
  h = (h ^ (h >>> 16)) >>> 0;
  h = Math.imul(h, 2246822507) >>> 0;
  h = (h ^ (h >>> 13)) >>> 0;
  h = Math.imul(h, 3266489909) >>> 0;
  return (h ^ (h >>> 16)) >>> 0;
}

export function portraitCharacter(seed: string | undefined | null, name: string): Character {
  const s = (seed ?? '').trim();
  const preset = PRESETS.find((p) => p.name.toLowerCase() === s.toLowerCase());
  if (s !== '' && preset) return { ...preset, name };
  let h = portraitHash(s === '' ? name : s);
  const [color, shade] = COLOR_POOL[h % COLOR_POOL.length];
  h = Math.floor(h / COLOR_POOL.length);
  const shape = h % 5;
  h = Math.floor(h / 5);
  const antenna = h % 6;
  h = Math.floor(h / 6);
  const base = PRESETS[h % 10];
  return { ...base, name, color, shade, shape, antenna };
}

const STATUS_ALIASES: Record<string, string> = {
  running: 'working',
  in_progress: 'working',
  learning: 'reading',
  needs_input: 'attention',
  awaiting_approval: 'attention',
  done: 'completed',
  error: 'failed',
  canceled: 'cancelled',
};

export function activityForStatus(status: string | undefined | null): string {
  const s = (status ?? '').trim().toLowerCase() || 'idle';
  if (STATUS_ALIASES[s]) return STATUS_ALIASES[s];
  return index.has(s) ? s : 'idle';
}

const OFF_DUTY = ['doomscrolling', 'workout', 'cooking', 'travelling', 'music', 'dancing', 'sleeping', 'gardening', 'meditating', 'magic'];

export function offDutyActivity(seed: string): string {
  return OFF_DUTY[hash31(seed) % 10];
}

// The drawing details an activity asks for.
export function portraitDetails(activityId: string, size: number, accessory: 'auto' | 'glasses' | 'headphones' | 'cap' = 'auto') {
  const a = activity(activityId);
  const offDuty = a.family === 'Off duty';
  const auto: Record<string, string> = { reading: 'glasses', reviewing: 'glasses', researching: 'glasses', music: 'headphones', travelling: 'cap', cooking: 'chef' };
  const acc = accessory === 'auto' ? auto[a.id] : accessory;
  let expression = 'curious';
  if (['reading', 'coding', 'reviewing', 'testing'].includes(a.id)) expression = 'focused';
  else if (a.id === 'sleeping') expression = 'sleepy';
  else if (a.id === 'workout') expression = 'determined';
  else if (offDuty) expression = 'happy';
  const statusEyes = STATUS_EYES[a.id];
  const watch = a.id === 'waiting' || a.id === 'queued';
  const workProp =
    size >= 48 && !offDuty && !statusEyes && !watch && !['idle', 'listening', 'thinking', 'speaking'].includes(a.id);
  const still = ['paused', 'failed', 'offline', 'cancelled', 'queued', 'waiting'].includes(a.id);
  return {
    activity: a,
    offDuty,
    accessory: acc as string | undefined,
    hidesAntenna: acc === 'cap' || acc === 'chef',
    expression,
    statusEyes,
    closedEyes: a.id === 'sleeping' || a.id === 'meditating',
    workProp,
    offDutyProp: offDuty && size >= 48,
    watch,
    dimmed: still,
  };
}

// OKLab from sRGB hex, for picking a prop colour that stands off the body.
function oklab(hex: string): [number, number, number] {
  const n = Number.parseInt(hex.slice(1), 16);
  const lin = (c: number) => {
    const v = c / 255;
    return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  const r = lin((n >> 16) & 255);
  const g = lin((n >> 8) & 255);
  const b = lin(n & 255);
  const l = Math.cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const m = Math.cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const s = Math.cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return [
    0.2104542553 * l + 0.793617785 * m - 0.0040720468 * s,
    1.9779984951 * l - 2.428592205 * m + 0.4505937099 * s,
    0.0259040371 * l + 0.7827717662 * m - 0.808675766 * s,
  ];
}

const PROP_COLORS = ['#ffca62', '#50ddcd', '#ff7a9c', '#88baff', '#d4ed65', '#cf9bff'];
export const PROP_INK = '#203044';

export function propColor(color: string, shade: string): string {
  const d = (x: number[], y: number[]) => (x[0] - y[0]) ** 2 + (x[1] - y[1]) ** 2 + (x[2] - y[2]) ** 2;
  const c = oklab(color);
  const s = oklab(shade);
  let best = PROP_COLORS[0];
  let bestD = -1;
  for (const p of PROP_COLORS) {
    const o = oklab(p);
    const near = Math.min(d(o, c), d(o, s));
    if (near > bestD) [best, bestD] = [p, near];
  }
  return best;
}

// portraitTiming: tempo from the intensity, and a negative delay from the
// timing text so neighbouring portraits do not move in step.
export function portraitTiming(timing: string, intensity = 1): { tempo: number; delay: number } {
  return { tempo: 3 / intensity, delay: -((hash31(timing) % 6000) / 1000) };
}
