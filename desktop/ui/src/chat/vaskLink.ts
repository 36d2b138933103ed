// The link to the chat product where every task has its channel: its REST
// client, its live connection, and the rules for merging what arrives by
// either road into one ordered list.
import { tokens as defaultTokens } from '../lib/tokens';

export interface PlatformSender {
  userId?: string;
  isAgent?: boolean;
  displayName?: string;
  username?: string;
  profilePictureUrl?: string;
}

export interface PlatformAttachment {
  type?: string;
  url?: string;
  name?: string;
  size?: number;
  mimeType?: string;
}

export interface PlatformMessage {
  id: string;
  channelId?: string;
  content?: string;
  createdAt?: string;
  sender?: PlatformSender;
  attachments?: PlatformAttachment[];
}

export interface LiveEvent {
  type: string;
  payload?: unknown;
}

export type LinkState = 'connecting' | 'reconnecting' | 'live' | 'offline';

// The product's base address is fixed at build time; blank means the build
// has none, and every call then fails as unreachable.
export const chatBase = __MURVO_CHAT_URL__.trim().replace(/\/+$/, '');

interface TokenSource {
  currentAccessToken(): string | null;
  refreshAccessToken(): Promise<string | null>;
}

// unwrapData: the product answers either the value or {data: value}.
export function unwrapData(v: unknown): unknown {
  if (v && typeof v === 'object' && !Array.isArray(v) && 'data' in (v as Record<string, unknown>)) return (v as Record<string, unknown>).data;
  return v;
}

export class VaskClient {
  constructor(
    private readonly base: string = chatBase,
    private readonly tokenSource: TokenSource = defaultTokens,
    private readonly fetcher: typeof fetch = (...a) => fetch(...a),
  ) {}

  private async request(path: string, init: RequestInit = {}): Promise<unknown> {
    if (!this.base) throw new Error("Couldn't connect to chat. Try again.");
    const url = `${this.base}/api/v1/tumo${path}`;
    const headersFor = (token: string | null) => {
      const h = new Headers({ 'Content-Type': 'application/json' });
      if (token) h.set('Authorization', `Bearer ${token}`);
      new Headers(init.headers).forEach((v, k) => h.set(k, v));
      return h;
    };
    let res = await this.fetcher(url, { ...init, headers: headersFor(this.tokenSource.currentAccessToken()) });
    if (res.status === 401) {
      const fresh = await this.tokenSource.refreshAccessToken();
      if (fresh) res = await this.fetcher(url, { ...init, headers: headersFor(fresh) });
    }
    if (!res.ok) {
      let text = '';
      try {
        text = await res.text();
      } catch {
        text = '';
      }
      throw new Error(`Tumo ${res.status}: ${text || res.statusText}`);
    }
    if (res.status === 204) return undefined;
    return unwrapData(await res.json());
  }

  async listMessages(channelId: string, limit = 100): Promise<PlatformMessage[]> {
    const out = await this.request(`/channels/${encodeURIComponent(channelId)}/messages?limit=${limit}`);
    return Array.isArray(out) ? (out as PlatformMessage[]) : [];
  }

  async send(channelId: string, content: string, replyToId?: string): Promise<PlatformMessage | undefined> {
    const body: Record<string, unknown> = { content, type: 'text' };
    if (replyToId) body.replyToId = replyToId;
    const out = await this.request(`/channels/${encodeURIComponent(channelId)}/messages`, { method: 'POST', body: JSON.stringify(body) });
    return out && typeof out === 'object' ? (out as PlatformMessage) : undefined;
  }
}

// retryDelay: the wait before retry number `count` (1-based): doubling from
// one second, never more than thirty.
export function retryDelay(count: number): number {
  return Math.min(1000 * 2 ** (count - 1), 30000);
}

// After three failed attempts in a row the link tells the person it is offline.
export const stateForRetry = (count: number): LinkState => (count > 3 ? 'offline' : 'reconnecting');

interface SocketLike {
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  send(data: string): void;
  close(): void;
}

export interface LiveOptions {
  base?: string;
  tokenSource?: Pick<TokenSource, 'currentAccessToken'>;
  makeSocket?: (url: string) => SocketLike;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (t: unknown) => void;
}

export const liveURL = (base: string) => `${base.replace(/^http/, 'ws')}/api/v1/tumo/ws`;

export class VaskLiveConnection {
  private socket: SocketLike | null = null;
  private attempts = 0;
  private started = false;
  private closed = false;
  private timer: unknown = null;
  private readonly o: Required<LiveOptions>;

  constructor(
    private readonly onEvent: (e: LiveEvent) => void,
    private readonly onState: (s: LinkState) => void,
    options: LiveOptions = {},
  ) {
    this.o = {
      base: options.base ?? chatBase,
      tokenSource: options.tokenSource ?? defaultTokens,
      makeSocket: options.makeSocket ?? ((url) => new WebSocket(url) as unknown as SocketLike),
      setTimer: options.setTimer ?? ((fn, ms) => setTimeout(fn, ms)),
      clearTimer: options.clearTimer ?? ((t) => clearTimeout(t as ReturnType<typeof setTimeout>)),
    };
  }

  connect(): void {
    if (this.closed) return;
    // A build without a chat product has nothing to connect to.
    if (!this.o.base) {
      this.onState('offline');
      return;
    }
    this.onState(this.started ? 'reconnecting' : 'connecting');
    this.started = true;
    let ws: SocketLike;
    try {
      ws = this.o.makeSocket(liveURL(this.o.base));
    } catch {
      this.retry();
      return;
    }
    this.socket = ws;
    ws.onopen = () => {
      if (this.socket !== ws) return;
      const token = this.o.tokenSource.currentAccessToken();
      if (!token) {
        this.onState('offline');
        ws.close();
        return;
      }
      ws.send(JSON.stringify({ type: 'auth', payload: { token } }));
      this.attempts = 0;
      this.onState('live');
    };
    ws.onmessage = (ev) => {
      if (this.socket !== ws || typeof ev.data !== 'string') return;
      let parsed: unknown;
      try {
        parsed = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (parsed && typeof parsed === 'object') this.onEvent(parsed as LiveEvent);
    };
    ws.onerror = () => {
      if (this.socket === ws) ws.close();
    };
    ws.onclose = () => {
      if (this.socket !== ws) return;
      this.socket = null;
      if (!this.closed) this.retry();
    };
  }

  private retry(): void {
    if (this.closed || this.timer !== null) return;
    this.attempts++;
    this.onState(stateForRetry(this.attempts));
    this.timer = this.o.setTimer(() => {
      this.timer = null;
      this.connect();
    }, retryDelay(this.attempts));
  }

  close(): void {
    this.closed = true;
    if (this.timer !== null) this.o.clearTimer(this.timer);
    this.timer = null;
    const ws = this.socket;
    this.socket = null;
    ws?.close();
  }
}

const timeOf = (m: PlatformMessage) => {
  const t = Date.parse(m.createdAt ?? '');
  return Number.isFinite(t) ? t : 0;
};

// mergeMessages: by id, a newer copy replacing the older, oldest first. The
// result does not depend on the order the copies arrived in.
export function mergeMessages(current: PlatformMessage[], incoming: PlatformMessage[]): PlatformMessage[] {
  const byId = new Map<string, PlatformMessage>();
  for (const m of current) byId.set(m.id, m);
  for (const m of incoming) if (m && typeof m.id === 'string') byId.set(m.id, m);
  return [...byId.values()].sort((a, b) => timeOf(a) - timeOf(b));
}

// applyLiveEvent: what one live event does to the list of one channel.
export function applyLiveEvent(list: PlatformMessage[], channelId: string, e: LiveEvent): PlatformMessage[] {
  const p = (e.payload ?? {}) as PlatformMessage;
  if (p.channelId !== channelId) return list;
  if (e.type === 'message.new' || e.type === 'message.update') return mergeMessages(list, [p]);
  if (e.type === 'message.delete') return list.filter((m) => m.id !== p.id);
  return list;
}

// Attachment chips: which attachments show, in which order, and what is left.
export const isArtifactURL = (url: string | undefined) => /^murvo:\/\/artifact\/[^/]+$/.test(url ?? '');
export const artifactIdOf = (url: string | undefined) => (isArtifactURL(url) ? (url ?? '').slice('murvo://artifact/'.length) : '');

export function isPreviewable(a: PlatformAttachment): boolean {
  const name = a.name ?? '';
  if (name.includes('/')) return false;
  const mime = a.mimeType ?? '';
  if (mime.startsWith('image/') || mime === 'text/html' || mime === 'text/markdown') return true;
  const lower = name.toLowerCase();
  return lower === 'readme' || lower.startsWith('readme.');
}

export const MAX_CHIPS = 5;

export function chipPlan(attachments: PlatformAttachment[]): { shown: PlatformAttachment[]; more: number } {
  const visible = attachments.filter((a) => a.type !== 'screenshot');
  const ordered = [...visible.filter(isPreviewable), ...visible.filter((a) => !isPreviewable(a))];
  return { shown: ordered.slice(0, MAX_CHIPS), more: Math.max(0, ordered.length - MAX_CHIPS) };
}

export function sizeText(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

export const senderName = (m: PlatformMessage) => m.sender?.displayName || m.sender?.username || 'Unknown';

export function clockTime(iso: string | undefined): string {
  const d = new Date(iso ?? '');
  if (Number.isNaN(d.getTime())) return '';
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}
