// The opening page's first reads, started as soon as the session restore has
// its token back, beside the person and the organisation list, instead of
// after them and the first signed-in render. The server answers for the
// organisation of the token, so these reads need nothing the restore is still
// waiting for. The page's own reads take them over: one still in flight is
// joined, one already answered is the page's first answer, so the page can
// draw its content in its first render. Nothing here reads anything a page
// would not read at once anyway; a read no page takes is dropped unused.
import { hashKey, type QueryKey } from '@tanstack/react-query';
import type { ServerClient } from '../lib/server';

// The key of one server read: its route, the organisation and the port, and
// the read's own parameters.
export function readKey(route: string, orgId: string | null, client: ServerClient | null, params?: readonly unknown[]): QueryKey {
  return [route, orgId, client?.port ?? null, ...(params ?? [])];
}

type Read = [route: string, read: (c: ServerClient) => Promise<unknown>];

// The organisation data every page around the team reads (agents, computers,
// statistics), and the runs the navigation counts on every page.
const ORG_DATA: Read[] = [
  ['GET /agents', (c) => c.listAgents()],
  ['GET /fleet', (c) => c.listComputers()],
  ['GET /stats', (c) => c.getStats()],
];
const LAYOUT: Read[] = [['GET /runs', (c) => c.listRuns()]];

// The pages whose first reads leave early, by the address they open at.
const OPENING: [path: RegExp, reads: Read[]][] = [
  [/^\/dashboard\/?$/, [['GET /tasks', (c) => c.listTasks()], ['GET /drives', (c) => c.listDrives()], ...ORG_DATA, ...LAYOUT]],
  [/^\/tasks\/?$/, [['GET /tasks', (c) => c.listTasks()], ...ORG_DATA, ...LAYOUT]],
];

// A read not taken by then is dropped: the page it was for did not open, and
// a later first read must not get an old answer.
export const OPENING_READ_MS = 10_000;

interface Early {
  promise: Promise<unknown>;
  settled: boolean;
  value?: unknown;
  at: number;
}
const early = new Map<string, Early>();

export function startOpeningReads(pathname: string, client: ServerClient, orgId: string) {
  const reads = OPENING.find(([p]) => p.test(pathname))?.[1] ?? [];
  for (const [route, read] of reads) {
    const h = hashKey(readKey(route, orgId, client));
    if (early.has(h)) continue;
    const e: Early = { promise: read(client), settled: false, at: Date.now() };
    e.promise.then(
      (v) => {
        e.settled = true;
        e.value = v;
        e.at = Date.now();
      },
      () => undefined,
    );
    early.set(h, e);
    setTimeout(() => {
      if (early.get(h) === e) early.delete(h);
    }, OPENING_READ_MS);
  }
}

// Resolves once every early read has settled, or after withinMs: a restore
// that waits for them draws its first signed-in page with their answers
// rather than with its loading state and then again, unless they are slow.
export function openingReadsSettled(withinMs: number): Promise<void> {
  const waiting = [...early.values()].filter((e) => !e.settled).map((e) => e.promise.then(() => undefined, () => undefined));
  if (!waiting.length) return Promise.resolve();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const bound = new Promise<void>((r) => (timer = setTimeout(r, withinMs)));
  return Promise.race([Promise.all(waiting).then(() => undefined), bound]).finally(() => clearTimeout(timer));
}

// The answer of an early read that has come, taken (once), with when it came.
export function takeAnsweredRead(hash: string): { value: unknown; at: number } | undefined {
  const e = early.get(hash);
  if (!e?.settled) return undefined;
  early.delete(hash);
  return { value: e.value, at: e.at };
}

// An early read still in flight or failed, taken (once).
export function takePendingRead(hash: string): Promise<unknown> | undefined {
  const e = early.get(hash);
  if (!e) return undefined;
  early.delete(hash);
  return e.promise;
}
