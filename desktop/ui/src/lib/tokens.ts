import { commandErrorText, invoke } from './bridge';
import { isDesktopWebView } from './runMode';
import { authServiceBase } from './settings';

// The person's access token lives here, in memory only, with its refresh
// schedule. Every call that needs a token asks this store for it.

const REFRESH_BEFORE_MS = 60_000;
const MIN_DELAY_MS = 10_000;
const MAX_DELAY_MS = 6 * 60 * 60_000;
const CALL_REFRESH_WITHIN_MS = 30_000;
const RETRY_AFTER_MS = 30_000;

export type Refresher = () => Promise<string | null>;

// tokenExpiry reads the "exp" claim (seconds) of a JWT without verifying it.
export function tokenExpiry(token: string): number | null {
  try {
    const part = token.split('.')[1];
    if (!part) return null;
    let b64 = part.replace(/-/g, '+').replace(/_/g, '/');
    while (b64.length % 4 !== 0) b64 += '=';
    const bin = atob(b64);
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    const claims = JSON.parse(new TextDecoder().decode(bytes));
    return typeof claims?.exp === 'number' && Number.isFinite(claims.exp) ? claims.exp * 1000 : null;
  } catch {
    return null;
  }
}

export class TokenStore {
  private token: string | null = null;
  private expiry: number | null = null;
  private inFlight: Promise<string | null> | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private listener: ((token: string | null) => void) | null = null;
  private expiredHandler: (() => void) | null = null;

  constructor(private readonly refresher: Refresher) {}

  setAccessToken(token: string | null): void {
    this.token = token;
    this.expiry = token ? tokenExpiry(token) : null;
    this.cancelTimer();
    if (token) this.schedule(token);
    this.listener?.(token);
  }

  currentAccessToken(): string | null {
    return this.token;
  }

  accessTokenForCall(): Promise<string | null> {
    if (!this.token) return this.refreshAccessToken();
    if (this.expiry !== null && Date.now() >= this.expiry - CALL_REFRESH_WITHIN_MS) return this.refreshAccessToken();
    return Promise.resolve(this.token);
  }

  refreshAccessToken(): Promise<string | null> {
    if (this.inFlight) return this.inFlight;
    const run = (async () => {
      let next: string | null = null;
      try {
        next = await this.refresher();
      } catch {
        next = null;
      }
      this.setAccessToken(next);
      return next;
    })();
    this.inFlight = run;
    // Cleared once settled, so the next caller after this one starts afresh.
    void run.finally(() => {
      if (this.inFlight === run) this.inFlight = null;
    });
    return run;
  }

  onAccessTokenChange(listener: ((token: string | null) => void) | null): void {
    this.listener = listener;
  }

  onSessionExpired(handler: (() => void) | null): void {
    this.expiredHandler = handler;
  }

  sessionExpired(): void {
    this.expiredHandler?.();
  }

  private cancelTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule(token: string): void {
    this.cancelTimer();
    if (this.expiry === null) return; // used until a call meets a 401
    const target = this.expiry - REFRESH_BEFORE_MS;
    const delay = Math.min(MAX_DELAY_MS, Math.max(MIN_DELAY_MS, target - Date.now()));
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.token !== token) return;
      if (Date.now() < target) {
        this.schedule(token);
        return;
      }
      void this.refreshAccessToken().then((next) => {
        if (next) return;
        this.cancelTimer();
        this.timer = setTimeout(() => {
          this.timer = null;
          void this.refreshAccessToken();
        }, RETRY_AFTER_MS);
      });
    }, delay);
  }
}

function tokenOf(v: unknown): string | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  for (const k of ['accessToken', 'access_token']) {
    if (typeof o[k] === 'string' && o[k] !== '') return o[k] as string;
  }
  return null;
}

// refreshFromService asks for a new access token: through the shell, which
// keeps the refresh token in the keychain, or from the auth service with the
// browser's refresh cookie.
export async function refreshFromService(): Promise<string | null> {
  if (isDesktopWebView()) {
    try {
      const r = await invoke<Record<string, unknown> | null>('auth_refresh', { baseUrl: authServiceBase });
      const data = r && typeof r === 'object' && r.data && typeof r.data === 'object' ? r.data : r;
      return tokenOf(data);
    } catch (err) {
      if (commandErrorText(err).includes('no saved session')) return null;
      return null;
    }
  }
  const res = await fetch(`${authServiceBase}/api/v1/auth/refresh`, { method: 'POST', credentials: 'include' });
  if (!res.ok) return null;
  const body = (await res.json()) as Record<string, unknown>;
  return tokenOf(body?.data) ?? tokenOf(body);
}

export const tokens = new TokenStore(refreshFromService);
