import { describe, expect, it } from 'vitest';
import { applyLiveEvent, chipPlan, mergeMessages, sizeText, VaskClient, VaskLiveConnection, type LinkState, type PlatformMessage } from './vaskLink';

// A socket that does what the test tells it, and a clock the test turns.
class FakeSocket {
  onopen: ((e: unknown) => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: ((e: unknown) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  sent: string[] = [];
  closed = false;
  send(d: string) {
    this.sent.push(d);
  }
  close() {
    if (this.closed) return;
    this.closed = true;
    this.onclose?.({});
  }
}

function harness(token: string | null = 'tok') {
  const sockets: FakeSocket[] = [];
  const waits: number[] = [];
  const states: LinkState[] = [];
  const events: unknown[] = [];
  let pending: (() => void) | null = null;
  const conn = new VaskLiveConnection((e) => events.push(e), (s) => states.push(s), {
    base: 'http://chat.test',
    tokenSource: { currentAccessToken: () => token },
    makeSocket: (url) => {
      expect(url).toBe('ws://chat.test/api/v1/tumo/ws');
      const s = new FakeSocket();
      sockets.push(s);
      return s;
    },
    setTimer: (fn, ms) => {
      waits.push(ms);
      pending = fn;
      return 1;
    },
    clearTimer: () => (pending = null),
  });
  const fire = () => {
    const f = pending;
    pending = null;
    f?.();
  };
  return { conn, sockets, waits, states, events, fire, hasPending: () => pending !== null };
}

describe('live connection', () => {
  it('waits 1, 2, 4, 8, 16, 30, 30 s between failed attempts and reads offline from the fourth retry', () => {
    const h = harness();
    h.conn.connect();
    expect(h.states).toEqual(['connecting']);
    for (let i = 0; i < 7; i++) {
      h.sockets.at(-1)!.close(); // refused
      h.fire();
    }
    expect(h.waits).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    // Each failure reports the retry's state; each new attempt reads "reconnecting".
    const retryStates = h.states.filter((_, i) => i % 2 === 1);
    expect(retryStates).toEqual(['reconnecting', 'reconnecting', 'reconnecting', 'offline', 'offline', 'offline', 'offline']);
    expect(h.states.filter((_, i) => i > 0 && i % 2 === 0).every((s) => s === 'reconnecting')).toBe(true);
  });

  it('authenticates on open, resets the count, hands parsed events on and drops junk', () => {
    const h = harness();
    h.conn.connect();
    h.sockets[0].close();
    h.fire();
    h.sockets[1].close();
    h.fire();
    const s = h.sockets[2];
    s.onopen?.({});
    expect(JSON.parse(s.sent[0])).toEqual({ type: 'auth', payload: { token: 'tok' } });
    expect(h.states.at(-1)).toBe('live');
    s.onmessage?.({ data: 'not json' });
    s.onmessage?.({ data: '{"type":"message.new","payload":{"id":"m1"}}' });
    expect(h.events).toEqual([{ type: 'message.new', payload: { id: 'm1' } }]);
    s.close();
    expect(h.waits.at(-1)).toBe(1000); // the count started again
  });

  it('a build without a chat product stays offline and opens nothing', () => {
    const states: LinkState[] = [];
    let made = 0;
    new VaskLiveConnection(() => undefined, (s) => states.push(s), { base: '', makeSocket: () => (made++, new FakeSocket()) }).connect();
    expect([states, made]).toEqual([['offline'], 0]);
  });

  it('without a token reads offline and retries; close stops every retry', () => {
    const h = harness(null);
    h.conn.connect();
    h.sockets[0].onopen?.({});
    expect(h.states).toContain('offline');
    expect(h.hasPending()).toBe(true);
    h.conn.close();
    expect(h.hasPending()).toBe(false);
    h.conn.connect();
    expect(h.sockets.length).toBe(1);
  });
});

const msg = (id: string, at: string, content = id, channelId = 'c1'): PlatformMessage => ({ id, channelId, content, createdAt: at });

describe('message list', () => {
  it('merges by id and orders by time whatever the arrival order', () => {
    const a = msg('a', '2026-01-01T10:00:00Z');
    const b = msg('b', '2026-01-01T10:01:00Z');
    const b2 = { ...b, content: 'edited' };
    const one = mergeMessages(mergeMessages([], [b]), [a, b2]);
    const two = mergeMessages(mergeMessages([], [b2, a]), []);
    expect(one).toEqual(two);
    expect(one.map((m) => m.content)).toEqual(['a', 'edited']);
  });

  it('applies update and delete for its channel only', () => {
    let list = [msg('a', '2026-01-01T10:00:00Z'), msg('b', '2026-01-01T10:01:00Z')];
    list = applyLiveEvent(list, 'c1', { type: 'message.update', payload: msg('a', '2026-01-01T10:00:00Z', 'changed') });
    expect(list[0].content).toBe('changed');
    list = applyLiveEvent(list, 'c1', { type: 'message.delete', payload: { id: 'b', channelId: 'c1' } });
    expect(list.map((m) => m.id)).toEqual(['a']);
    const same = applyLiveEvent(list, 'c1', { type: 'message.new', payload: msg('x', '2026-01-01T11:00:00Z', 'x', 'c2') });
    expect(same).toBe(list);
  });
});

describe('client', () => {
  const reply = (status: number, body: unknown) => new Response(status === 204 ? null : JSON.stringify(body), { status });
  it('reads wrapped and bare lists alike, repeats once after a 401 with a fresh token, and reports failures', async () => {
    const seen: { url: string; auth: string | null; body?: string }[] = [];
    const answers = [reply(200, { data: [msg('a', 'x')] }), reply(200, [msg('a', 'x')]), reply(401, {}), reply(201, { data: msg('n', 'y') }), reply(500, 'boom')];
    let token = 'old';
    const c = new VaskClient('http://chat.test', { currentAccessToken: () => token, refreshAccessToken: async () => (token = 'new') }, async (url, init) => {
      seen.push({ url: String(url), auth: new Headers(init?.headers).get('Authorization'), body: init?.body as string | undefined });
      return answers.shift()!;
    });
    expect(await c.listMessages('c 1')).toEqual(await c.listMessages('c 1'));
    expect(seen[0].url).toBe('http://chat.test/api/v1/tumo/channels/c%201/messages?limit=100');
    const sent = await c.send('c1', 'hi', 'r1');
    expect(sent?.id).toBe('n');
    expect(seen.slice(2).map((s) => s.auth)).toEqual(['Bearer old', 'Bearer new']);
    expect(JSON.parse(seen[3].body!)).toEqual({ content: 'hi', type: 'text', replyToId: 'r1' });
    await expect(c.listMessages('c1')).rejects.toThrow('Tumo 500: "boom"');
  });
});

describe('attachment chips', () => {
  it('puts previews first, shows five and counts the rest; screenshots never show', () => {
    const files = [
      { name: 'a.csv', mimeType: 'text/csv' },
      { name: 'b.pdf', mimeType: 'application/pdf' },
      { name: 'shot.png', mimeType: 'image/png', type: 'screenshot' },
      { name: 'c.png', mimeType: 'image/png' },
      { name: 'd.json', mimeType: 'application/json' },
      { name: 'README.md', mimeType: 'text/plain' },
      { name: 'e.txt', mimeType: 'text/plain' },
      { name: 'f.jpg', mimeType: 'image/jpeg' },
      { name: 'dir/g.png', mimeType: 'image/png' },
    ];
    const { shown, more } = chipPlan(files);
    expect(shown.map((f) => f.name)).toEqual(['c.png', 'README.md', 'f.jpg', 'a.csv', 'b.pdf']);
    expect(more).toBe(3);
    expect(chipPlan([{ type: 'screenshot', name: 's.png' }])).toEqual({ shown: [], more: 0 });
  });
  it.each([
    [512, '512 B'],
    [1536, '1.5 KB'],
    [3 * 1048576, '3.0 MB'],
  ])('%i bytes read %s', (n, want) => expect(sizeText(n)).toBe(want));
});
