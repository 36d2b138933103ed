import http from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { MurvoApiError } from './errors';
import { ServerClient } from './server';
import { TokenStore } from './tokens';
import { jwt } from './jwt.testing';

// A loopback server that answers like murvo-server: bearer tokens it accepts
// are listed in `valid`; every request is recorded.
const valid = new Set<string>();
const seen: { path: string; auth?: string; type?: string; method?: string }[] = [];
let server: http.Server;
let port = 0;

beforeAll(async () => {
  server = http.createServer((req, res) => {
    const auth = req.headers.authorization;
    seen.push({ path: req.url ?? '', auth, type: req.headers['content-type'], method: req.method });
    const token = auth?.replace(/^Bearer /, '');
    if (req.url === '/api/v1/empty-401') {
      res.writeHead(401).end();
      return;
    }
    if (!token || !valid.has(token)) {
      res.writeHead(401, { 'Content-Type': 'application/json' });
      res.end('{"code":"unauthorized","error":"Invalid or expired token."}');
      return;
    }
    if (req.url === '/api/v1/none') return void res.writeHead(204).end();
    if (req.url === '/api/v1/card') {
      res.writeHead(409, { 'Content-Type': 'application/json' });
      return void res.end('{"error":"card changed","card":{"version":3}}');
    }
    if (req.url === '/api/v1/card-gone') return void res.writeHead(404).end();
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ ok: true, path: req.url }));
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  port = (server.address() as AddressInfo).port;
});
afterAll(() => new Promise<void>((r) => server.close(() => r())));
beforeEach(() => {
  valid.clear();
  seen.length = 0;
});

const lasting = () => jwt({ exp: Math.floor(Date.now() / 1000) + 3600, r: Math.random() });

function store(refreshed: () => string | null) {
  let refreshes = 0;
  const s = new TokenStore(async () => {
    refreshes++;
    await new Promise((r) => setTimeout(r, 5));
    return refreshed();
  });
  return { s, refreshes: () => refreshes };
}

describe('ServerClient', () => {
  it('sends the token and the JSON type on every call, a form without one', async () => {
    const t = lasting();
    valid.add(t);
    const { s } = store(() => null);
    s.setAccessToken(t);
    const c = new ServerClient(port, s);
    expect(await c.request('/tasks?x=1')).toEqual({ ok: true, path: '/api/v1/tasks?x=1' });
    const form = new FormData();
    form.set('text', 'hi');
    await c.request('/commands', { method: 'POST', body: form, headers: { 'X-Extra': '1' } });
    expect(seen[0]).toMatchObject({ auth: `Bearer ${t}`, type: 'application/json', method: 'GET' });
    expect(seen[1].type).toMatch(/^multipart\/form-data; boundary=/);
    expect(await c.request('/none')).toBeUndefined();
  });

  it('after a 401 refreshes once and repeats once; a second 401 fails with the server sentence', async () => {
    const { s, refreshes } = store(() => lasting()); // refreshed tokens the server refuses too
    s.setAccessToken(lasting());
    const err = await new ServerClient(port, s).request('/tasks').catch((e) => e);
    expect(err).toBeInstanceOf(MurvoApiError);
    expect([err.status, err.message, err.code]).toEqual([401, 'Invalid or expired token.', 'unauthorized']);
    expect(seen).toHaveLength(2);
    expect(refreshes()).toBe(1);
    expect(seen[0].auth).not.toBe(seen[1].auth);
  });

  it('after a 401 with a good refresh the second answer counts', async () => {
    const fresh = lasting();
    valid.add(fresh);
    const { s } = store(() => fresh);
    s.setAccessToken(lasting());
    expect(await new ServerClient(port, s).request('/runs')).toMatchObject({ ok: true });
    expect(seen.map((x) => x.auth)).toEqual([expect.any(String), `Bearer ${fresh}`]);
  });

  it('without a refresh the first 401 counts: no second request', async () => {
    const { s, refreshes } = store(() => null);
    s.setAccessToken(lasting());
    const err = await new ServerClient(port, s).request('/empty-401').catch((e) => e);
    expect([err.status, err.message]).toEqual([401, 'Your session expired. Sign in again.']);
    expect(seen).toHaveLength(1);
    expect(refreshes()).toBe(1);
  });

  it('ten parallel calls with an expired token share one refresh', async () => {
    const fresh = lasting();
    valid.add(fresh);
    const { s, refreshes } = store(() => fresh);
    s.setAccessToken(jwt({ exp: Math.floor(Date.now() / 1000) - 10 }));
    const c = new ServerClient(port, s);
    await Promise.all(Array.from({ length: 10 }, (_, i) => c.request(`/tasks/${i}`)));
    expect(refreshes()).toBe(1);
    expect(seen).toHaveLength(10);
    expect(new Set(seen.map((x) => x.auth))).toEqual(new Set([`Bearer ${fresh}`]));
  });

  it('a card call resolves 404 and 409 to the conflict record', async () => {
    const t = lasting();
    valid.add(t);
    const { s } = store(() => null);
    s.setAccessToken(t);
    const c = new ServerClient(port, s);
    expect(await c.cardRequest('/card', { method: 'PATCH' })).toEqual({
      conflict: true,
      status: 409,
      message: 'card changed',
      card: { version: 3 },
    });
    expect(await c.cardRequest('/card-gone')).toEqual({
      conflict: true,
      status: 404,
      message: 'That card is no longer available.',
    });
  });

  it('a refused connection is not repeated', async () => {
    const { s } = store(() => null);
    s.setAccessToken(lasting());
    const closed = http.createServer();
    await new Promise<void>((r) => closed.listen(0, '127.0.0.1', r));
    const p = (closed.address() as AddressInfo).port;
    await new Promise<void>((r) => closed.close(() => r()));
    await expect(new ServerClient(p, s).request('/tasks')).rejects.toThrow(/fetch failed/);
  });
});
