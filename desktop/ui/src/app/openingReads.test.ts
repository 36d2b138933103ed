import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { hashKey } from '@tanstack/react-query';
import type { ServerClient } from '../lib/server';
import { OPENING_READ_MS, readKey, startOpeningReads, takeAnsweredRead, takePendingRead } from './openingReads';

// A client whose reads answer when the test says, counting what was asked.
function fakeClient(port: number) {
  const asked: string[] = [];
  const answers = new Map<string, [(v: unknown) => void, (e: Error) => void]>();
  const read = (route: string) => () => {
    asked.push(route);
    return new Promise((ok, fail) => answers.set(route, [ok, fail]));
  };
  const client = {
    port,
    listTasks: read('GET /tasks'),
    listDrives: read('GET /drives'),
    listAgents: read('GET /agents'),
    listComputers: read('GET /fleet'),
    getStats: read('GET /stats'),
    listRuns: read('GET /runs'),
  } as unknown as ServerClient;
  return {
    client,
    asked,
    answer: (route: string, v: unknown) => answers.get(route)![0](v),
    fail: (route: string) => answers.get(route)![1](new Error('refused')),
  };
}

const hashOf = (route: string, org: string, client: ServerClient) => hashKey(readKey(route, org, client));

describe('the opening page reads', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ['/dashboard', ['GET /tasks', 'GET /drives', 'GET /agents', 'GET /fleet', 'GET /stats', 'GET /runs']],
    ['/tasks/', ['GET /tasks', 'GET /agents', 'GET /fleet', 'GET /stats', 'GET /runs']],
    ['/chat', []],
    ['/dashboard/x', []],
  ])('%s sends its first reads once, however often the start asks', (path, want) => {
    const f = fakeClient(9000 + want.length);
    startOpeningReads(path, f.client, 'org-a');
    startOpeningReads(path, f.client, 'org-a');
    expect(f.asked).toEqual(want);
    for (const r of want) expect(takePendingRead(hashOf(r, 'org-a', f.client))).toBeInstanceOf(Promise);
  });

  it('hands each read over once: answered as a first answer, else as the request in flight', async () => {
    const f = fakeClient(9100);
    startOpeningReads('/dashboard', f.client, 'org-a');
    const tasks = hashOf('GET /tasks', 'org-a', f.client);
    const drives = hashOf('GET /drives', 'org-a', f.client);
    // Another organisation's or port's key finds nothing.
    expect(takePendingRead(hashOf('GET /tasks', 'org-b', f.client))).toBeUndefined();
    expect(takeAnsweredRead(tasks)).toBeUndefined(); // not answered yet, and still there
    f.answer('GET /tasks', { tasks: [1] });
    await vi.advanceTimersByTimeAsync(0);
    expect(takeAnsweredRead(tasks)?.value).toEqual({ tasks: [1] });
    expect(takeAnsweredRead(tasks)).toBeUndefined();
    expect(takePendingRead(tasks)).toBeUndefined();
    const inFlight = takePendingRead(drives);
    expect(takePendingRead(drives)).toBeUndefined();
    f.answer('GET /drives', { drives: [] });
    await expect(inFlight).resolves.toEqual({ drives: [] });
  });

  it('drops a read no page took in time, so a later first read asks the server again', async () => {
    const f = fakeClient(9200);
    startOpeningReads('/dashboard', f.client, 'org-a');
    f.answer('GET /stats', { agents: 1 });
    await vi.advanceTimersByTimeAsync(OPENING_READ_MS);
    expect(takeAnsweredRead(hashOf('GET /stats', 'org-a', f.client))).toBeUndefined();
    expect(takePendingRead(hashOf('GET /fleet', 'org-a', f.client))).toBeUndefined();
    // And a new start reads afresh.
    startOpeningReads('/dashboard', f.client, 'org-a');
    expect(f.asked.filter((r) => r === 'GET /stats')).toHaveLength(2);
  });
});

describe('waiting for the opening reads', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('ends when the last read settles, answered or failed, or at its bound', async () => {
    // A module of its own: nothing left from the cases above.
    vi.resetModules();
    const { openingReadsSettled, startOpeningReads } = await import('./openingReads');
    const f = fakeClient(9300);
    startOpeningReads('/tasks', f.client, 'org-a');
    let done = false;
    void openingReadsSettled(200).then(() => (done = true));
    for (const r of ['GET /tasks', 'GET /agents', 'GET /fleet']) f.answer(r, {});
    f.fail('GET /stats');
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toBe(false); // GET /runs is still out
    f.answer('GET /runs', {});
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toBe(true);

    // A read that does not come holds the wait only to its bound.
    const g = fakeClient(9301);
    startOpeningReads('/tasks', g.client, 'org-a');
    done = false;
    void openingReadsSettled(200).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(199);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
  });
});
