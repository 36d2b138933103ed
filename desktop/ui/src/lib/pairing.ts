// The pairing code that the Mac shows and the phone reads, and the check that
// a Mac answers. The code names the Mac's https address and the pin of its
// TLS key ("fp"); the phone shell admits the Mac only when its key matches,
// so a code cannot send the phone's token to another machine.
import { invoke } from './bridge';
import { isLoopbackAddress } from './runMode';

export interface PairingInfo {
  ip: string;
  lan: boolean;
  name: string;
  port: number;
  fp?: string;
}

export interface PairingTarget {
  url: string;
  name: string;
  fp: string;
}

// Form encoding: letters, digits and "*-._" stay, a blank becomes "+", every
// other byte "%XX" of its UTF-8 encoding.
export function formEncode(text: string): string {
  let out = '';
  for (const byte of new TextEncoder().encode(text)) {
    const c = String.fromCharCode(byte);
    if (/[A-Za-z0-9*\-._]/.test(c)) out += c;
    else if (c === ' ') out += '+';
    else out += `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return out;
}

export function macAddress(info: Pick<PairingInfo, 'ip' | 'port'>): string {
  return `https://${info.ip}:${info.port}`;
}

export function pairingCode(info: Pick<PairingInfo, 'ip' | 'port' | 'name' | 'fp'>): string {
  return `murvo-pair:v1?url=${formEncode(macAddress(info))}&name=${formEncode(info.name)}&fp=${formEncode(info.fp ?? '')}`;
}

// A pin is base64 of 32 bytes.
export function isPin(fp: string): boolean {
  return /^[A-Za-z0-9+/]{43}=$/.test(fp);
}

export function readPairingCode(text: string): PairingTarget | null {
  if (!text.startsWith('murvo-pair:')) return null;
  const q = text.indexOf('?');
  const params = new URLSearchParams(q >= 0 ? text.slice(q + 1) : text);
  const url = params.get('url');
  if (url === null || !/^https?:\/\/[^/]+$/.test(url)) return null;
  const fp = params.get('fp') ?? '';
  if (url.startsWith('http://')) {
    // Plain http only to this device itself.
    if (!isLoopbackAddress(url)) return null;
  } else if (!isPin(fp)) {
    // An https address without the key to pin proves nothing of the peer.
    return null;
  }
  return { url, name: params.get('name') ?? '', fp };
}

export async function checkComputerReachable(address: string, timeoutMs = 4000): Promise<boolean> {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeoutMs);
  try {
    const res = await fetch(`${address}/health`, { signal: ctl.signal, cache: 'no-store' });
    return res.status >= 200 && res.status <= 299;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

// Hands the address and its pin to the phone shell, which from now on admits
// that address only with a certificate of that key. Loopback needs no pin.
export async function pinComputer(url: string, fp: string): Promise<void> {
  if (url.startsWith('http://')) return;
  await invoke('pin_server_key', { url, fp });
}
