import { invoke } from './bridge';
import { MurvoApiError, apiErrorFromResponse, errorText } from './errors';
import { isDesktopWebView, isPhoneShell, serverOrigin } from './runMode';
import { acceptsPortQuery } from './settings';
import { tokens as defaultTokens, type TokenStore } from './tokens';

// ServerClient is the one way pages call the local server. It keeps nothing
// but the port: the token is read from the token store at every call.

export interface RequestOptions {
  method?: string;
  body?: string | FormData;
  headers?: Record<string, string>;
}

export interface CardConflict {
  conflict: true;
  status: number;
  message: string;
  card?: unknown;
}

type Fetch = typeof fetch;

const enc = encodeURIComponent;

function query(params: Record<string, string | number | boolean | undefined | null>): string {
  const parts = Object.entries(params)
    .filter(([, v]) => v !== undefined && v !== null)
    .map(([k, v]) => `${enc(k)}=${enc(String(v))}`);
  return parts.length ? `?${parts.join('&')}` : '';
}

// json writes a body, leaving out keys whose value is absent.
export function json(body: Record<string, unknown>): string {
  return JSON.stringify(body, (_k, v) => (v === undefined ? undefined : v));
}

export interface Run {
  ID: string;
  Status: string;
  [key: string]: unknown;
}

export class ServerClient {
  constructor(
    readonly port: number,
    private readonly store: TokenStore = defaultTokens,
    private readonly fetcher: Fetch = (...a) => fetch(...a),
  ) {}

  get baseUrl(): string {
    return `${serverOrigin(this.port)}/api/v1`;
  }

  private init(opts: RequestOptions, token: string | null, withType: boolean): RequestInit {
    const headers = new Headers();
    if (withType && !(opts.body instanceof FormData)) headers.set('Content-Type', 'application/json');
    if (token) headers.set('Authorization', `Bearer ${token}`);
    for (const [k, v] of Object.entries(opts.headers ?? {})) headers.set(k, v);
    return { method: opts.method ?? 'GET', headers, body: opts.body };
  }

  // send makes the call with the current token and, after a 401, once more
  // with a refreshed one. There is never a third attempt.
  private async send(path: string, opts: RequestOptions, withType: boolean): Promise<Response> {
    const url = this.baseUrl + path;
    const first = await this.store.accessTokenForCall();
    let res = await this.fetcher(url, this.init(opts, first, withType));
    if (res.status === 401) {
      const fresh = await this.store.refreshAccessToken();
      if (fresh) res = await this.fetcher(url, this.init(opts, fresh, withType));
    }
    if (!res.ok) throw await apiErrorFromResponse(res);
    return res;
  }

  async request<T = unknown>(path: string, opts: RequestOptions = {}): Promise<T> {
    const res = await this.send(path, opts, true);
    if (res.status === 204) return undefined as T;
    return JSON.parse(await res.text()) as T;
  }

  async blob(path: string): Promise<Blob> {
    return (await this.send(path, {}, false)).blob();
  }

  async cardRequest<T = unknown>(path: string, opts: RequestOptions = {}): Promise<T | CardConflict> {
    try {
      return await this.request<T>(path, opts);
    } catch (err) {
      if (err instanceof MurvoApiError && (err.status === 404 || err.status === 409)) {
        const body = (err.body && typeof err.body === 'object' ? err.body : {}) as Record<string, unknown>;
        const message =
          typeof body.error === 'string' && body.error !== '' ? body.error : 'That card is no longer available.';
        return { conflict: true, status: err.status, message, ...(body.card !== undefined ? { card: body.card } : {}) };
      }
      throw err;
    }
  }

  listRuns(): Promise<{ runs: Run[] }> {
    return this.request('/runs');
  }

  pauseAllRuns(): Promise<{ paused: unknown; count: number }> {
    return this.request('/runs/pause-all', { method: 'POST' });
  }

  connectMcpServer(name: string): Promise<{ connected: boolean; enabled: boolean; error?: string }> {
    return this.request(`/mcp/servers/${enc(name)}/connect`, { method: 'POST' });
  }

  getSettings(): Promise<{ drive_root: string; configured: boolean }> {
    return this.request('/settings');
  }

  putSettings(driveRoot: string): Promise<{ drive_root: string; configured: boolean }> {
    return this.request('/settings', { method: 'PUT', body: json({ drive_root: driveRoot }) });
  }

  listAsks(status = 'open'): Promise<{ asks: unknown[] }> {
    return this.request(`/asks${query({ status })}`);
  }
}

export const PORT_IN_USE =
  'The local Fenwy server did not start. Another copy of Fenwy is probably already running and holding port 8110 — quit it and reopen this one.';

// The port named in the page address when the interface was opened; read once,
// so that moving between pages keeps it.
const portFromPage: number | null = (() => {
  if (typeof window === 'undefined' || !acceptsPortQuery) return null;
  const raw = new URLSearchParams(window.location.search).get('port');
  if (raw === null) return null;
  const n = Number.parseInt(raw, 10);
  return Number.isFinite(n) && n > 0 && n <= 65535 ? n : null;
})();

export interface PortResult {
  port: number | null;
  error: string | null;
}

export async function resolveServerPort(): Promise<PortResult> {
  if (isPhoneShell()) return { port: 8110, error: null };
  if (isDesktopWebView()) {
    try {
      const raw = await invoke<unknown>('get_server_port');
      const n = Number(typeof raw === 'string' ? raw.trim() : raw);
      if (!Number.isFinite(n) || n <= 0 || !Number.isInteger(n)) return { port: null, error: PORT_IN_USE };
      return { port: n, error: null };
    } catch (err) {
      return { port: null, error: errorText(err, "Can't reach Fenwy. Make sure the app is running, then try again.") };
    }
  }
  return { port: portFromPage ?? 8110, error: null };
}
