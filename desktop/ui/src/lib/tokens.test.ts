import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { jwt } from './jwt.testing';
import { TokenStore, tokenExpiry } from './tokens';

const expiringIn = (seconds: number, extra: Record<string, unknown> = {}) =>
  jwt({ exp: Math.floor(Date.now() / 1000) + seconds, ...extra });

describe('tokenExpiry', () => {
  it.each([
    ['numeric exp', jwt({ exp: 1700000000 }), 1700000000000],
    ['text exp', jwt({ exp: '1700000000' }), null],
    ['no exp', jwt({ sub: 'u' }), null],
    ['no payload', 'abc', null],
    ['not base64 JSON', 'a.%%%.c', null],
  ])('%s', (_name, token, want) => {
    expect(tokenExpiry(token)).toBe(want);
  });

  it('reads url-safe base64 payloads', () => {
    let token = '';
    for (let i = 0; i < 20 && !/[-_]/.test(token.split('.')[1] ?? ''); i++) token = jwt({ exp: 5, pad: '?>~'.repeat(i) });
    expect(token.split('.')[1]).toMatch(/[-_]/);
    expect(tokenExpiry(token)).toBe(5000);
  });
});

describe('TokenStore', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-12-15T12:00:00Z'));
  });
  afterEach(() => vi.useRealTimers());

  it('refreshes a 20 s token 10 s after storing it, and a call refreshes it at once', async () => {
    const refresher = vi.fn(async () => expiringIn(900, { n: refresher.mock.calls.length }));
    const store = new TokenStore(refresher);
    store.setAccessToken(expiringIn(20));
    await vi.advanceTimersByTimeAsync(9_999);
    expect(refresher).toHaveBeenCalledTimes(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(refresher).toHaveBeenCalledTimes(1);

    store.setAccessToken(expiringIn(20));
    const before = refresher.mock.calls.length;
    const t = await store.accessTokenForCall(); // within 30 s of expiry
    expect(refresher).toHaveBeenCalledTimes(before + 1);
    expect(t).toBe(store.currentAccessToken());
  });

  it('caps the timer at 6 h and only reschedules while the target is ahead', async () => {
    const refresher = vi.fn(async () => null);
    const store = new TokenStore(refresher);
    store.setAccessToken(expiringIn(30 * 3600));
    await vi.advanceTimersByTimeAsync(6 * 3600_000);
    expect(refresher).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(1); // rescheduled
    await vi.advanceTimersByTimeAsync(24 * 3600_000 - 60_000 - 1);
    expect(refresher).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(refresher).toHaveBeenCalledTimes(1); // at expiry - 60 s
  });

  it('never refreshes a token without exp on its own', async () => {
    const refresher = vi.fn(async () => 'x');
    const store = new TokenStore(refresher);
    store.setAccessToken(jwt({ sub: 'u' }));
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(48 * 3600_000);
    expect(refresher).not.toHaveBeenCalled();
    expect(await store.accessTokenForCall()).toBe(jwt({ sub: 'u' }));
  });

  it('shares one refresh among ten calls with an expired token', async () => {
    let release!: (t: string) => void;
    const refresher = vi.fn(() => new Promise<string>((r) => (release = r)));
    const store = new TokenStore(refresher);
    store.setAccessToken(expiringIn(-5));
    const calls = Array.from({ length: 10 }, () => store.accessTokenForCall());
    release('fresh');
    expect(await Promise.all(calls)).toEqual(Array(10).fill('fresh'));
    expect(refresher).toHaveBeenCalledTimes(1);
    // once settled, the next refresh is a new one
    void store.refreshAccessToken();
    expect(refresher).toHaveBeenCalledTimes(2);
  });

  it('after a scheduled refresh yields nothing, tries once more after 30 s and then stops', async () => {
    const refresher = vi.fn(async () => null);
    const store = new TokenStore(refresher);
    const seen: (string | null)[] = [];
    store.onAccessTokenChange((t) => seen.push(t));
    store.setAccessToken(expiringIn(20));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(refresher).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(refresher).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(3600_000);
    expect(refresher).toHaveBeenCalledTimes(2);
    expect(store.currentAccessToken()).toBeNull();
    expect(seen.at(-1)).toBeNull();
  });

  it('a refresher that throws leaves no token', async () => {
    const store = new TokenStore(async () => {
      throw new Error('offline');
    });
    expect(await store.refreshAccessToken()).toBeNull();
  });
});
