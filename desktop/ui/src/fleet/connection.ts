// The desktop view's connection: one VNC client at a time, a connect
// time-out, retries that double from 500 ms to at most 10 s, and an at-once
// retry when the browser comes back online or the page is shown again.
import { CONNECT_TIMEOUT_MS, MAX_DOUBLINGS, doublingsBefore, retryDelay, withToken } from './fleet';

export interface VncClient {
  viewOnly: boolean;
  disconnect(): void;
}

export interface ClientHooks {
  onConnect(): void;
  onDisconnect(clean: boolean): void;
}

export interface ConnectionDeps {
  token(): Promise<string | null>;
  // Makes a drawing area and a client on it; the returned remove() takes the area away.
  create(url: string, viewOnly: boolean, hooks: ClientHooks): { client: VncClient; remove(): void };
  onState?(s: { connected: boolean; attempt: number; reconnecting: boolean }): void;
  onConnect?(): void;
  onDisconnect?(clean: boolean): void;
  now?(): number;
  // The waits it schedules, for the page's own timers and tests alike.
  onWait?(ms: number): void;
}

export class DesktopConnection {
  private attempt = 0;
  private doublings = 0;
  private connected = false;
  private connectedAt: number | null = null;
  private current: { client: VncClient; remove(): void } | null = null;
  private timeout: ReturnType<typeof setTimeout> | null = null;
  private retry: ReturnType<typeof setTimeout> | null = null;
  private closed = false;
  private viewOnly: boolean;

  constructor(private readonly address: string, viewOnly: boolean, private readonly deps: ConnectionDeps) {
    this.viewOnly = viewOnly;
  }

  private now() {
    return this.deps.now ? this.deps.now() : Date.now();
  }

  private state(reconnecting: boolean) {
    this.deps.onState?.({ connected: this.connected, attempt: this.attempt, reconnecting });
  }

  private teardown() {
    if (this.timeout) clearTimeout(this.timeout);
    this.timeout = null;
    const cur = this.current;
    this.current = null;
    if (cur) {
      try {
        cur.client.disconnect();
      } catch {
        // already gone
      }
      cur.remove();
    }
  }

  async connect(): Promise<void> {
    if (this.closed) return;
    this.teardown();
    const mine = ++this.attempt;
    this.connected = false;
    this.state(this.attempt > 1);
    this.timeout = setTimeout(() => {
      if (mine === this.attempt) this.scheduleReconnect();
    }, CONNECT_TIMEOUT_MS);
    try {
      const token = await this.deps.token();
      if (mine !== this.attempt || this.closed) return;
      const made = this.deps.create(withToken(this.address, token), this.viewOnly, {
        onConnect: () => {
          if (mine !== this.attempt) return;
          if (this.timeout) clearTimeout(this.timeout);
          this.timeout = null;
          this.connectedAt = this.now();
          this.connected = true;
          this.state(false);
          this.deps.onConnect?.();
        },
        onDisconnect: (clean) => {
          if (mine !== this.attempt) return;
          this.scheduleReconnect();
          this.deps.onDisconnect?.(clean);
        },
      });
      if (mine !== this.attempt || this.closed) {
        made.client.disconnect();
        made.remove();
        return;
      }
      this.current = made;
    } catch {
      if (mine === this.attempt) this.scheduleReconnect();
    }
  }

  scheduleReconnect(): void {
    if (this.retry !== null || this.closed) return;
    this.doublings = doublingsBefore(this.doublings, this.connected ? this.connectedAt : null, this.now());
    this.teardown();
    this.attempt++; // events of the attempt torn down are stale from here on
    this.connected = false;
    this.connectedAt = null;
    this.state(true);
    const wait = retryDelay(this.doublings);
    this.deps.onWait?.(wait);
    this.retry = setTimeout(() => {
      this.retry = null;
      this.doublings = Math.min(this.doublings + 1, MAX_DOUBLINGS);
      void this.connect();
    }, wait);
  }

  // wake: online again or shown again; a view that is not connected tries at once.
  wake(): void {
    if (this.closed || this.connected) return;
    if (this.retry) clearTimeout(this.retry);
    this.retry = null;
    this.doublings = 0;
    void this.connect();
  }

  setViewOnly(v: boolean): void {
    this.viewOnly = v;
    if (this.current) this.current.client.viewOnly = v;
  }

  close(): void {
    this.closed = true;
    if (this.retry) clearTimeout(this.retry);
    this.retry = null;
    this.attempt++;
    this.teardown();
  }
}
