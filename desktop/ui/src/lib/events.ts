import { websocketOrigin } from './runMode';
import type { TokenStore } from './tokens';

// The organisation's live events: recent ones loaded over HTTP, new ones over
// the websocket, with reconnects that back off from 1 s to 10 s.

export interface MurvoEvent {
  id: string;
  type: string;
  org_id: string;
  ts: string;
  payload: Record<string, unknown>;
}

export const LIVE_LIMIT = 50;
const FIRST_DELAY_MS = 1000;
const MAX_DELAY_MS = 10_000;

export function normaliseEvent(v: unknown, orgId: string): MurvoEvent | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.id !== 'string' || typeof o.type !== 'string') return null;
  const p = o.payload;
  return {
    id: o.id,
    type: o.type,
    org_id: typeof o.org_id === 'string' ? o.org_id : orgId,
    ts: typeof o.ts === 'string' ? o.ts : new Date().toISOString(),
    payload: p && typeof p === 'object' && !Array.isArray(p) ? (p as Record<string, unknown>) : {},
  };
}

// mergeEvents appends a batch to the live list: one entry per id (the first
// kept), ordered by time, the newest LIVE_LIMIT.
export function mergeEvents(list: MurvoEvent[], batch: MurvoEvent[], limit = LIVE_LIMIT): MurvoEvent[] {
  const seen = new Set<string>();
  const out: MurvoEvent[] = [];
  for (const e of [...list, ...batch]) {
    if (!e.id || seen.has(e.id)) continue;
    seen.add(e.id);
    out.push(e);
  }
  out.sort((a, b) => (a.ts < b.ts ? -1 : a.ts > b.ts ? 1 : 0));
  return out.slice(-limit);
}

export function shownEvents(live: MurvoEvent[], older: MurvoEvent[]): MurvoEvent[] {
  if (older.length === 0) return live;
  const ids = new Set(live.map((e) => e.id));
  return [...older.filter((e) => !ids.has(e.id)), ...live];
}

export function matchesEventPattern(patterns: '*' | string[], type: string): boolean {
  if (patterns === '*') return true;
  return patterns.some((p) => {
    if (p === '*') return true;
    if (p.endsWith('.*')) return type.startsWith(p.slice(0, -1));
    return p === type;
  });
}

// A listener receives the events that arrived together: one event from the
// socket, or the whole batch that a (re)connection reloaded. Subscribers react
// once per batch, so a reconnect that re-delivers 50 events causes one reload
// per page, not fifty.
export type BatchListener = (batch: MurvoEvent[]) => void;

export interface StreamState {
  events: MurvoEvent[];
  connected: boolean;
  loadingOlder: boolean;
  hasOlder: boolean;
}

export interface SocketLike {
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  close(): void;
}

export interface EventStreamDeps {
  orgId: string;
  origin: string; // the server origin, "http://127.0.0.1:PORT"
  tokens: TokenStore;
  fetch?: typeof fetch;
  openSocket?: (url: string) => SocketLike;
  onChange?: (s: StreamState) => void;
}

type Loaded = { status: 'ok'; events: MurvoEvent[]; hasMore: boolean } | { status: 'refused' } | { status: 'failed' };

export class EventStream {
  private live: MurvoEvent[] = [];
  private older: MurvoEvent[] = [];
  private connected = false;
  private loadingOlder = false;
  private hasOlder = true;
  private delay = FIRST_DELAY_MS;
  private closed = false;
  private socket: SocketLike | null = null;
  private wait: ReturnType<typeof setTimeout> | null = null;
  private readonly listeners = new Set<BatchListener>();
  private readonly fetcher: typeof fetch;
  private readonly openSocket: (url: string) => SocketLike;

  constructor(private readonly d: EventStreamDeps) {
    this.fetcher = d.fetch ?? ((...a) => fetch(...a));
    this.openSocket = d.openSocket ?? ((url) => new WebSocket(url) as unknown as SocketLike);
  }

  state(): StreamState {
    return {
      events: shownEvents(this.live, this.older),
      connected: this.connected,
      loadingOlder: this.loadingOlder,
      hasOlder: this.hasOlder,
    };
  }

  subscribe(l: BatchListener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  start(): void {
    void this.connect();
  }

  close(): void {
    this.closed = true;
    if (this.wait !== null) clearTimeout(this.wait);
    this.wait = null;
    const s = this.socket;
    this.socket = null;
    if (s) {
      s.onclose = null;
      s.onmessage = null;
      s.onopen = null;
      s.onerror = null;
      s.close();
    }
    this.connected = false;
    this.listeners.clear();
  }

  private changed(): void {
    if (!this.closed) this.d.onChange?.(this.state());
  }

  private add(batch: MurvoEvent[]): void {
    if (this.closed || batch.length === 0) return;
    this.live = mergeEvents(this.live, batch);
    this.changed();
    for (const l of [...this.listeners]) l(batch);
  }

  private async load(query: string): Promise<Loaded> {
    const url = `${this.d.origin}/api/v1/events/recent${query}`;
    const get = (token: string | null) =>
      this.fetcher(url, { headers: token ? { Authorization: `Bearer ${token}` } : {} });
    try {
      let res = await get(await this.d.tokens.accessTokenForCall());
      if (res.status === 401) {
        const fresh = await this.d.tokens.refreshAccessToken();
        if (fresh) res = await get(fresh);
        if (res.status === 401) return { status: 'refused' };
      }
      if (!res.ok) return { status: 'failed' };
      const body = (await res.json()) as { events?: unknown[]; has_more?: unknown };
      const events = (Array.isArray(body?.events) ? body.events : [])
        .map((e) => normaliseEvent(e, this.d.orgId))
        .filter((e): e is MurvoEvent => e !== null);
      return { status: 'ok', events, hasMore: body?.has_more === true };
    } catch {
      return { status: 'failed' };
    }
  }

  private retryLater(refreshFirst: boolean): void {
    if (this.closed) return;
    const wait = this.delay;
    this.delay = Math.min(this.delay * 2, MAX_DELAY_MS);
    this.wait = setTimeout(async () => {
      this.wait = null;
      if (this.closed) return;
      if (refreshFirst) {
        try {
          await this.d.tokens.refreshAccessToken();
        } catch {
          // the next attempt goes ahead without
        }
      }
      void this.connect();
    }, wait);
  }

  private async connect(): Promise<void> {
    if (this.closed) return;
    const recent = await this.load('');
    if (this.closed) return;
    if (recent.status === 'refused') {
      this.retryLater(false);
      return;
    }
    if (recent.status === 'ok') this.add(recent.events);
    if (this.closed) return;
    const token = this.d.tokens.currentAccessToken() ?? '';
    const url = `${websocketOrigin(this.d.origin)}/api/v1/events?token=${encodeURIComponent(token)}`;
    let opened = false;
    let s: SocketLike;
    try {
      s = this.openSocket(url);
    } catch {
      this.retryLater(true);
      return;
    }
    this.socket = s;
    s.onopen = () => {
      opened = true;
      this.connected = true;
      this.delay = FIRST_DELAY_MS;
      this.changed();
    };
    s.onmessage = (m) => {
      if (typeof m.data !== 'string') return;
      let v: unknown;
      try {
        v = JSON.parse(m.data);
      } catch {
        return;
      }
      const e = normaliseEvent(v, this.d.orgId);
      if (e) this.add([e]);
    };
    s.onerror = () => undefined;
    s.onclose = () => {
      if (this.socket === s) this.socket = null;
      this.connected = false;
      this.changed();
      this.retryLater(!opened);
    };
  }

  async loadOlder(): Promise<void> {
    if (this.closed || this.loadingOlder) return;
    this.loadingOlder = true;
    this.changed();
    try {
      const shown = shownEvents(this.live, this.older);
      const params = new URLSearchParams({ limit: '50' });
      if (shown.length > 0) params.set('before', shown[0].ts);
      const r = await this.load(`?${params.toString()}`);
      if (this.closed) return;
      if (r.status === 'ok') {
        const have = new Set(this.older.map((e) => e.id));
        this.older = [...r.events.filter((e) => !have.has(e.id)), ...this.older];
        this.hasOlder = r.hasMore;
      }
    } finally {
      this.loadingOlder = false;
      this.changed();
    }
  }
}
