import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { QueryObserver } from '@tanstack/react-query';
import { Polls, makeQueryClient } from './serverData';

// A route read by several components is polled once per interval, at the
// shortest interval any of them asks for, and not at all once none is left.
describe('Polls', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('polls a route once per interval however many readers it has, and stops with the last', async () => {
    const qc = makeQueryClient();
    const polls = new Polls(qc);
    let reads = 0;
    const key = ['GET /fleet', 'org', 8110];
    const observe = () => new QueryObserver(qc, { queryKey: key, queryFn: async () => ++reads }).subscribe(() => undefined);
    const unsubA = observe();
    await vi.advanceTimersByTimeAsync(0);
    expect(reads).toBe(1); // the first reader's mount
    const removeA = polls.add(key, 15000);
    await vi.advanceTimersByTimeAsync(7000);
    // A second reader mounts half-way: it reads the answer (older than the
    // layer's two seconds) once, then shares the first reader's timer.
    const unsubB = observe();
    const removeB = polls.add(key, 15000);
    await vi.advanceTimersByTimeAsync(60000 - 7000);
    expect(reads).toBe(1 + 1 + 4);
    // A reader asking every 10 s sets the pace for all.
    const removeC = polls.add(key, 10000);
    await vi.advanceTimersByTimeAsync(60000);
    expect(reads).toBe(6 + 6);
    removeC();
    await vi.advanceTimersByTimeAsync(30000);
    expect(reads).toBe(12 + 2);
    removeA();
    removeB();
    unsubA();
    unsubB();
    await vi.advanceTimersByTimeAsync(60000);
    expect(reads).toBe(14);
    polls.stop();
  });

  it('joins a read already in flight instead of starting a second', async () => {
    const qc = makeQueryClient();
    const polls = new Polls(qc);
    let started = 0;
    const key = ['GET /runs', 'org', 8110];
    const unsub = new QueryObserver(qc, {
      queryKey: key,
      queryFn: () => (started++, new Promise((r) => setTimeout(() => r(started), 12000))),
    }).subscribe(() => undefined);
    polls.add(key, 10000);
    await vi.advanceTimersByTimeAsync(10000);
    // The mount's read is still running at the first tick: no second request.
    expect(started).toBe(1);
    await vi.advanceTimersByTimeAsync(10000);
    expect(started).toBe(2);
    unsub();
    polls.stop();
  });
});
