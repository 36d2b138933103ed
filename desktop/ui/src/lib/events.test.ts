import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EventStream, matchesEventPattern, mergeEvents, normaliseEvent, type MurvoEvent, type SocketLike } from './events';
import { TokenStore } from './tokens';

const ev = (id: string, ts: string, type = 'run.status'): MurvoEvent => ({ id, type, ts, org_id: 'o', payload: {} });

describe('event helpers', () => {
  it('normaliseEvent', () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-12-15T12:00:00Z'));
    expect(normaliseEvent({ id: 5, type: 'run.status' }, 'o')).toBeNull();
    expect(normaliseEvent([], 'o')).toBeNull();
    expect(normaliseEvent({ id: 'a', type: 't', payload: [1] }, 'o')).toEqual({
      id: 'a',
      type: 't',
      org_id: 'o',
      ts: '2026-12-15T12:00:00.000Z',
      payload: {},
    });
    vi.useRealTimers();
  });

  it('mergeEvents keeps the first of each id and the newest 50 by time', () => {
    const sixty = Array.from({ length: 60 }, (_, i) => ev(`e${i}`, `2026-12-15T12:00:${String(i).padStart(2, '0')}Z`));
    const merged = mergeEvents([], [...sixty].reverse());
    expect(merged).toHaveLength(50);
    expect(merged[0].id).toBe('e10');
    expect(merged.at(-1)!.id).toBe('e59');
    const first = { ...ev('x', '2026-01-01T00:00:00Z'), payload: { first: true } };
    expect(mergeEvents([first], [ev('x', '2026-01-02T00:00:00Z')])).toEqual([first]);
  });

  it.each([
    [['drive.*'], 'drive.synced', true],
    [['drive.*'], 'drive.conflict', true],
    [['task.*'], 'taskforce.x', false],
    [['channel.updated'], 'channel.message', false],
    ['*', 'anything', true],
  ] as const)('matchesEventPattern(%j, %s)', (p, type, want) => {
    expect(matchesEventPattern(p as '*' | string[], type)).toBe(want);
  });
});

// A socket the test drives: it opens or fails when told to.
class TestSocket implements SocketLike {
  onopen: SocketLike['onopen'] = null;
  onmessage: SocketLike['onmessage'] = null;
  onclose: SocketLike['onclose'] = null;
  onerror: SocketLike['onerror'] = null;
  closed = false;
  constructor(readonly url: string) {}
  open() {
    this.onopen?.({});
  }
  send(v: unknown) {
    this.onmessage?.({ data: typeof v === 'string' ? v : JSON.stringify(v) });
  }
  drop() {
    this.onclose?.({});
  }
  close() {
    this.closed = true;
  }
}

describe('EventStream', () => {
  let sockets: TestSocket[];
  let recent: MurvoEvent[];
  let up: boolean;
  let fetches: string[];
  beforeEach(() => {
    vi.useFakeTimers();
    sockets = [];
    recent = [];
    up = true;
    fetches = [];
  });
  afterEach(() => vi.useRealTimers());

  function make(tokens = new TokenStore(async () => 'refreshed')) {
    tokens.setAccessToken('tok');
    const stream = new EventStream({
      orgId: 'o',
      origin: 'http://127.0.0.1:9123',
      tokens,
      fetch: (async (url: string) => {
        fetches.push(url);
        if (!up) throw new TypeError('fetch failed');
        return new Response(JSON.stringify({ events: recent }), { status: 200 });
      }) as typeof fetch,
      openSocket: (url) => {
        const s = new TestSocket(url);
        sockets.push(s);
        return s;
      },
    });
    return stream;
  }

  it('reconnects after 1, 2, 4, 8, 10, 10 s and starts over at 1 s after an opening', async () => {
    const stream = make();
    stream.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(sockets).toHaveLength(1);
    expect(sockets[0].url).toBe('ws://127.0.0.1:9123/api/v1/events?token=tok');
    sockets[0].open();
    expect(stream.state().connected).toBe(true);
    up = false;
    const gaps: number[] = [];
    let last = Date.now();
    for (let i = 0; i < 6; i++) {
      sockets.at(-1)!.drop();
      const n = sockets.length;
      const started = Date.now();
      while (sockets.length === n && Date.now() - started < 20_000) await vi.advanceTimersByTimeAsync(100);
      gaps.push(Math.round((Date.now() - last) / 1000));
      last = Date.now();
    }
    expect(gaps).toEqual([1, 2, 4, 8, 10, 10]);
    up = true;
    sockets.at(-1)!.open();
    sockets.at(-1)!.drop();
    await vi.advanceTimersByTimeAsync(999);
    const n = sockets.length;
    await vi.advanceTimersByTimeAsync(1);
    expect(sockets.length).toBe(n + 1);
    stream.close();
  });

  it('lists an event once that came both live and in the reloaded batch, and calls a listener once per arrival', async () => {
    recent = [ev('a', '2026-12-15T12:00:00Z')];
    const stream = make();
    const batches: string[][] = [];
    stream.subscribe((b) => batches.push(b.map((e) => e.id)));
    stream.start();
    await vi.advanceTimersByTimeAsync(0);
    sockets[0].open();
    sockets[0].send(ev('b', '2026-12-15T12:00:01Z'));
    sockets[0].send('not json');
    sockets[0].send({ id: 7, type: 'run.status' });
    recent = [ev('a', '2026-12-15T12:00:00Z'), ev('b', '2026-12-15T12:00:01Z'), ev('c', '2026-12-15T12:00:02Z')];
    sockets[0].drop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(stream.state().events.map((e) => e.id)).toEqual(['a', 'b', 'c']);
    expect(batches).toEqual([['a'], ['b'], ['a', 'b', 'c']]);
    stream.close();
  });

  it('a refused recent load retries without opening the socket', async () => {
    const stream = new EventStream({
      orgId: 'o',
      origin: 'http://127.0.0.1:9',
      tokens: new TokenStore(async () => null),
      fetch: (async () => new Response('{}', { status: 401 })) as typeof fetch,
      openSocket: (url) => {
        const s = new TestSocket(url);
        sockets.push(s);
        return s;
      },
    });
    stream.start();
    await vi.advanceTimersByTimeAsync(3100);
    expect(sockets).toHaveLength(0);
    stream.close();
  });

  it('a closed stream schedules nothing and adds nothing', async () => {
    const stream = make();
    stream.start();
    await vi.advanceTimersByTimeAsync(0);
    sockets[0].open();
    stream.close();
    expect(sockets[0].closed).toBe(true);
    sockets[0].drop(); // the handler was removed first
    await vi.advanceTimersByTimeAsync(30_000);
    expect(sockets).toHaveLength(1);
  });

  it('loadOlder asks for the newest 50 without "before" on an empty list', async () => {
    const stream = make();
    await stream.loadOlder();
    expect(fetches.at(-1)).toBe('http://127.0.0.1:9123/api/v1/events/recent?limit=50');
    expect(stream.state().hasOlder).toBe(false);
    stream.close();
  });
});
