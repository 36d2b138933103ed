import { Bot } from 'lucide-react';
import { bridge } from './bridge';

export function isDesktopWebView(): boolean {
  return bridge() !== undefined;
}

export function isPhoneShell(): boolean {
  if (!isDesktopWebView()) return false;
  const ua = typeof navigator === 'undefined' ? '' : navigator.userAgent;
  return ['iPhone', 'iPad', 'iPod', 'Android'].some((w) => ua.includes(w));
}

export function isDesktopApp(): boolean {
  return isDesktopWebView() && !isPhoneShell();
}

const MAC_KEY = 'murvo.mac';

export function savedComputerAddress(): string {
  try {
    return localStorage.getItem(MAC_KEY) ?? '';
  } catch {
    return '';
  }
}

export function normaliseComputerAddress(text: string): string {
  let t = text.trim();
  if (t.endsWith('/')) t = t.slice(0, -1);
  if (t === '') return '';
  if (!t.startsWith('http://') && !t.startsWith('https://')) t = `http://${t}`;
  if (!/:\d+$/.test(t)) t = `${t}:8110`;
  return t;
}

export function saveComputerAddress(text: string): void {
  const t = normaliseComputerAddress(text);
  try {
    if (t === '') localStorage.removeItem(MAC_KEY);
    else localStorage.setItem(MAC_KEY, t);
  } catch {
    // storage that cannot be written counts as empty
  }
}

export function serverOrigin(port: number | null): string {
  if (isPhoneShell()) {
    const saved = savedComputerAddress() || 'http://127.0.0.1:8110';
    return saved.endsWith('/') ? saved.slice(0, -1) : saved;
  }
  return `http://127.0.0.1:${port ?? 8110}`;
}

export function websocketOrigin(origin: string): string {
  return origin.replace(/^http/, 'ws');
}

export const branding = {
  id: 'murvo',
  title: 'Fenwy',
  tagline: 'Dispatch a task. We spawn the murvo.',
  accentHex: '#0f766e',
  icon: Bot,
  iconColor: 'text-[var(--color-accent)]',
} as const;
