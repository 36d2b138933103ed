// Notifications as the bell, the toasts and the settings show them: items
// from the notification service (or open asks without one), their tones and
// chimes, which items are new, and the Web Push helpers.
import { accountClient } from '../lib/account';
import type { Ask } from '../lib/answers';
import { readStored } from '../lib/storage';

export const APP_ID = 'murvo';
export const SOUND_KEY = 'murvo.notifications.sound';
export const PREFS_EVENT = 'murvo-notification-prefs';
export const PERMISSION_EVENT = 'murvo-notification-permission';
export const notificationsOn = () => __MURVO_NOTIFICATIONS_URL__.trim() !== '';

export type ItemTone = 'done' | 'failed' | 'run' | 'permission' | 'question';

export interface Notice {
  id: string;
  title?: string;
  body?: string;
  type?: string;
  data?: Record<string, unknown> | null;
  isRead?: boolean;
  createdAt?: string;
  actionUrl?: string;
}

// The notification service's preferences: the two switches the settings
// show, with whatever else the service keeps passed back as it came.
export interface NotificationPrefs {
  desktopEnabled?: unknown;
  pushEnabled?: unknown;
  [key: string]: unknown;
}

export const prefsOf = (v: unknown): NotificationPrefs => (v && typeof v === 'object' && !Array.isArray(v) ? { ...v } : {});

export interface ShownItem {
  id: string;
  title: string;
  detail: string;
  when: string;
  unread: boolean;
  href: string | null;
  tone: ItemTone;
  kind?: string;
  // The ask a permission or question notification is about, and whether it
  // has been answered since (here or anywhere else).
  askId?: string;
  answered?: boolean;
}

// An in-app path only: "//host" and "/\host" name another site.
export function appPath(url: unknown): string | null {
  if (typeof url !== 'string' || !url.startsWith('/')) return null;
  if (url.startsWith('//') || url.startsWith('/\\')) return null;
  return url;
}

export function relativeTime(at: string | undefined | null, now = Date.now()): string {
  const t = at ? Date.parse(at) : NaN;
  if (!Number.isFinite(t)) return '';
  const s = Math.max(0, (now - t) / 1000);
  if (s < 10) return 'just now';
  if (s < 60) return `${Math.floor(s)}s ago`;
  const m = Math.round(s / 60);
  if (m < 60) return `${m}m ago`;
  return `${Math.round(s / 3600)}h ago`;
}

const kindOf = (n: Notice) => String((n.data ?? {}).kind ?? '');

export function toneOf(n: Notice): ItemTone {
  const k = kindOf(n);
  if (n.type === 'run') return k === 'completed' ? 'done' : k === 'failed' ? 'failed' : 'run';
  return k === 'policy' ? 'permission' : 'question';
}

export type SoundKind = 'ask' | 'question' | 'run' | 'done' | 'failed';
export function soundOf(n: Notice): SoundKind {
  const t = toneOf(n);
  return t === 'permission' ? 'ask' : t;
}

export function shownItem(n: Notice, now = Date.now()): ShownItem {
  return {
    id: n.id,
    title: n.title ?? '',
    detail: n.body ?? '',
    when: relativeTime(n.createdAt, now),
    unread: !n.isRead,
    href: appPath(n.actionUrl),
    tone: toneOf(n),
    kind: kindOf(n),
    ...(typeof (n.data ?? {}).askId === 'string' && (n.data ?? {}).askId ? { askId: String((n.data ?? {}).askId) } : {}),
  };
}

// settledItem: a notification about an ask known to be settled reads as
// answered, not as a decision still needed, and no longer counts as unread.
export function settledItem(i: ShownItem, settledAsks: Set<string> | null): ShownItem {
  if (!i.askId || settledAsks === null || !settledAsks.has(i.askId)) return i;
  return { ...i, answered: true, unread: false, title: i.tone === 'permission' ? 'Permission answered' : i.title };
}

export function askItem(a: Ask, read: Set<string>, now = Date.now()): ShownItem {
  const id = String(a.ID ?? '');
  const q = String(a.Question ?? '');
  const title = a.Kind === 'policy' ? 'Permission needed' : 'An agent asked a question';
  return {
    id,
    title,
    detail: a.task_title ? `${String(a.task_title)} — ${q}` : q,
    when: relativeTime(a.CreatedAt as string | undefined, now),
    unread: !read.has(id),
    href: a.task_id ? `/tasks?task=${encodeURIComponent(String(a.task_id))}` : null,
    tone: a.Kind === 'policy' ? 'permission' : 'question',
  };
}

// newArrivals: what a later load brings that the previous one did not.
export function newArrivals(previousIds: Set<string> | null, list: Notice[]): { fresh: Notice[]; chime: Notice | null } {
  if (previousIds === null) return { fresh: [], chime: null };
  const fresh = list.filter((n) => !n.isRead && !previousIds.has(n.id));
  return { fresh, chime: fresh.find((n) => kindOf(n) === 'policy') ?? fresh[0] ?? null };
}

export const SOUNDS: Record<SoundKind, { notes: [number, number, number][]; wave: OscillatorType; gain: number }> = {
  ask: { notes: [[660, 0, 0.12], [880, 0.12, 0.12], [1175, 0.24, 0.28]], wave: 'triangle', gain: 0.22 },
  question: { notes: [[988, 0, 0.18], [740, 0.18, 0.32]], wave: 'sine', gain: 0.2 },
  run: { notes: [[440, 0, 0.45]], wave: 'sine', gain: 0.18 },
  done: { notes: [[523, 0, 0.1], [659, 0.09, 0.1], [784, 0.18, 0.1], [1047, 0.27, 0.35]], wave: 'sine', gain: 0.18 },
  failed: { notes: [[392, 0, 0.18], [294, 0.18, 0.4]], wave: 'triangle', gain: 0.2 },
};

let audio: AudioContext | null = null;
let lastSound = 0;

export const soundsOn = () => readStored(SOUND_KEY) !== '0';

export function playSound(kind: SoundKind, force = false): boolean {
  const now = Date.now();
  if (!force && (!soundsOn() || now - lastSound < 1500)) return false;
  lastSound = now;
  try {
    audio ??= new AudioContext();
    if (audio.state === 'suspended') void audio.resume();
    const s = SOUNDS[kind];
    for (const [freq, start, len] of s.notes) {
      const t0 = audio.currentTime + 0.02 + start;
      const osc = audio.createOscillator();
      const g = audio.createGain();
      osc.type = s.wave;
      osc.frequency.value = freq;
      g.gain.setValueAtTime(0.0001, t0);
      g.gain.exponentialRampToValueAtTime(s.gain, t0 + 0.015);
      g.gain.exponentialRampToValueAtTime(0.0001, t0 + len);
      osc.connect(g).connect(audio.destination);
      osc.start(t0);
      osc.stop(t0 + len + 0.05);
    }
  } catch {
    // no sound then
  }
  return true;
}

export function deviceName(ua: string): string {
  const browser = ua.includes('Edg/') ? 'Edge' : ua.includes('Firefox/') ? 'Firefox' : ua.includes('Chrome/') ? 'Chrome' : ua.includes('Safari/') ? 'Safari' : 'Browser';
  const system = ua.includes('Mac OS X') && !/iPhone|iPad/.test(ua) ? 'macOS' : ua.includes('Windows') ? 'Windows' : ua.includes('Android') ? 'Android' : /iPhone|iPad/.test(ua) ? 'iOS' : ua.includes('Linux') ? 'Linux' : '';
  return system ? `${browser} on ${system}` : browser;
}

export function base64UrlBytes(text: string): Uint8Array<ArrayBuffer> {
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (text.length % 4)) % 4);
  const raw = atob(b64);
  return Uint8Array.from(raw, (c) => c.charCodeAt(0));
}

export const prefOn = (v: unknown) => v !== false;

// The notification service's calls.
export const notificationsApi = {
  list: async () => ((await accountClient.get<Notice[] | { notifications?: Notice[] } | null>('/api/v1/notifications', { appId: APP_ID, limit: 30 })) ?? []),
  read: (id: string) => accountClient.put(`/api/v1/notifications/${encodeURIComponent(id)}/read`),
  readAll: () => accountClient.call('PUT', '/api/v1/notifications/mark-all-read', { params: { appId: APP_ID } }),
  register: (sub: { endpoint: string; keys: { p256dh: string; auth: string } }, name: string) =>
    accountClient.post('/api/v1/devices/register', { ...sub, platform: 'web', deviceName: name }),
  prefs: async () => prefsOf(await accountClient.get<unknown>('/api/v1/notification-preferences', { appId: APP_ID })),
  savePrefs: async (change: NotificationPrefs) => prefsOf(await accountClient.put<unknown>('/api/v1/notification-preferences', { appId: APP_ID, ...change })),
};

export function listOf(v: unknown): Notice[] {
  if (Array.isArray(v)) return v as Notice[];
  if (v && typeof v === 'object' && 'notifications' in v && Array.isArray(v.notifications)) return v.notifications as Notice[];
  return [];
}
