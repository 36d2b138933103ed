import { Bot } from 'lucide-react';
import { bridge } from './bridge';
import { readStored, writeStored } from './storage';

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
    const saved = readStored(MAC_KEY) ?? '';
    // An http:// address of another host, kept by an older build, counts as
    // none: the phone pairs again and reaches the Mac over https.
    return normaliseComputerAddress(saved) === '' ? '' : saved;
  } catch {
    return '';
  }
}

// Whether an address's host is this device itself ("127.x.x.x", "localhost",
// "[::1]"): the only hosts the phone may reach over plain http.
export function isLoopbackAddress(address: string): boolean {
  const host = address.replace(/^[a-z]+:\/\//i, '').replace(/\/.*$/, '').replace(/:\d+$/, '').toLowerCase();
  return host === 'localhost' || host === '[::1]' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

// A Mac on the network is reached over https only (its server answers
// network peers in TLS alone, and the phone's token must not cross the Wi-Fi
// in the clear): a bare address gets "https://", and "http://" is taken only
// for this device itself; anything else gives "".
export function normaliseComputerAddress(text: string): string {
  let t = text.trim();
  if (t.endsWith('/')) t = t.slice(0, -1);
  if (t === '') return '';
  if (!t.startsWith('http://') && !t.startsWith('https://')) t = `${isLoopbackAddress(t) ? 'http' : 'https'}://${t}`;
  if (t.startsWith('http://') && !isLoopbackAddress(t)) return '';
  if (!/:\d+$/.test(t)) t = `${t}:8110`;
  return t;
}

export function saveComputerAddress(text: string): void {
  const t = normaliseComputerAddress(text);
  writeStored(MAC_KEY, t === '' ? null : t);
}

// The pin of the paired Mac's TLS key (base64 SHA-256 of its public key),
// kept beside its address and handed to the phone shell, which admits the
// Mac's certificate only when its key matches.
const PIN_KEY = 'murvo.mac.fp';

export function savedComputerPin(): string {
  return readStored(PIN_KEY) ?? '';
}

export function saveComputerPin(fp: string): void {
  writeStored(PIN_KEY, fp.trim() === '' ? null : fp.trim());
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
