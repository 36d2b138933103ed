// The server's data on the pages: one query per server read, keyed by its
// route and the organisation, shared by every component that shows it. A
// route is polled once however many components read it (at the shortest
// interval any of them asks for), requests in flight are shared, and the
// event stream reloads a route by invalidation: a burst of events costs one
// reload. The ServerClient stays the one way to call the server.
import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { QueryClient, QueryClientProvider, hashKey, useQuery, useQueryClient, type QueryKey } from '@tanstack/react-query';
import { useOrganizations } from './auth';
import { useEventSubscription } from './events';
import type { ServerClient } from '../lib/server';
import { readKey, takeAnsweredRead, takePendingRead } from './openingReads';

// Reloads after an event wait this long for the rest of its burst.
export const COALESCE_MS = 150;

export function makeQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        // Failures keep the last answer; the next poll or event tries again.
        retry: false,
        refetchOnWindowFocus: false,
        refetchOnReconnect: false,
        // A second component mounting a route just read shares its answer.
        staleTime: 2000,
      },
    },
  });
}

// The routes the event stream reloads, with the events that change them.
export const RELOADS: [route: string, events: string[]][] = [
  ['GET /agents', ['agent.*', 'computer.*', 'task.*', 'run.*', 'ask.*']],
  ['GET /fleet', ['agent.*', 'computer.*', 'task.*', 'run.*', 'ask.*']],
  ['GET /stats', ['agent.*', 'computer.*', 'task.*', 'run.*', 'ask.*']],
  ['GET /tasks', ['task.*', 'run.*', 'ask.*', 'todo.*', 'split.*']],
  ['GET /runs', ['run.*', 'task.*']],
  ['GET /drives', ['drive.*']],
  // A task's detail, read by its drawer and its stage cards: step progress
  // and checklists arrive only as step and checklist events.
  ['GET /tasks/:id', ['task.*', 'run.*', 'step.*', 'ask.*', 'todo.*', 'split.*']],
  ['GET /asks', ['ask.*', 'split.*', 'run.*']],
  // A run's steps on its computer's page.
  ['GET /runs/:id/steps', ['computer.*', 'step.*', 'run.*']],
  ['GET /desktop/takeovers', ['desktop.takeover']],
  // The roster's album: the chat's idle flags.
  ['GET /album', ['task.*', 'run.*']],
  // The chat page's channel list.
  ['GET /channels', ['channel.updated']],
];

// Reloads: the one subscription that turns events into invalidations,
// gathered over COALESCE_MS so that a burst reloads each route once.
const ScheduleContext = createContext<((route: string) => void) | null>(null);

function Reloads({ children }: { children: ReactNode }) {
  const qc = useQueryClient();
  const due = useRef(new Set<string>());
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const schedule = useCallback(
    (route: string) => {
      due.current.add(route);
      if (timer.current) return;
      timer.current = setTimeout(() => {
        timer.current = null;
        const routes = [...due.current];
        due.current.clear();
        for (const r of routes) void qc.invalidateQueries({ queryKey: [r] });
      }, COALESCE_MS);
    },
    [qc],
  );
  // One subscription per route group (a fixed list, so the hooks hold still).
  useEventSubscription(RELOADS[0][1], () => schedule(RELOADS[0][0]));
  useEventSubscription(RELOADS[1][1], () => schedule(RELOADS[1][0]));
  useEventSubscription(RELOADS[2][1], () => schedule(RELOADS[2][0]));
  useEventSubscription(RELOADS[3][1], () => schedule(RELOADS[3][0]));
  useEventSubscription(RELOADS[4][1], () => schedule(RELOADS[4][0]));
  useEventSubscription(RELOADS[5][1], () => schedule(RELOADS[5][0]));
  useEventSubscription(RELOADS[6][1], () => schedule(RELOADS[6][0]));
  useEventSubscription(RELOADS[7][1], () => schedule(RELOADS[7][0]));
  useEventSubscription(RELOADS[8][1], () => schedule(RELOADS[8][0]));
  useEventSubscription(RELOADS[9][1], () => schedule(RELOADS[9][0]));
  useEventSubscription(RELOADS[10][1], () => schedule(RELOADS[10][0]));
  useEventSubscription(RELOADS[11][1], () => schedule(RELOADS[11][0]));
  return <ScheduleContext.Provider value={schedule}>{children}</ScheduleContext.Provider>;
}

// useReloadsOn: while a page is shown, these events also reload these routes,
// through the same gathering as the stream's own reloads (so an event that
// both name reloads each route once).
export function useReloadsOn(events: string[], routes: readonly string[]) {
  const schedule = useContext(ScheduleContext);
  useEventSubscription(events, () => {
    if (schedule) for (const r of routes) schedule(r);
  });
}

// useInvalidate: a fresh read of routes after the page changed them.
export function useInvalidate() {
  const qc = useQueryClient();
  return useCallback((...routes: string[]) => Promise.all(routes.map((r) => qc.invalidateQueries({ queryKey: [r] }))), [qc]);
}

// Polls: one timer per query, however many components read it. TanStack's
// own refetchInterval keeps a timer per reader, so two readers mounted apart
// would poll the route twice per interval; here each reader only registers
// its interval and the query is polled at the shortest of them.
export class Polls {
  private readonly entries = new Map<string, { key: QueryKey; readers: Map<number, number>; every: number; timer: ReturnType<typeof setInterval> | null }>();
  private next = 0;
  constructor(private readonly qc: QueryClient) {}

  // add registers one reader polling key every everyMs; the returned function removes it.
  add(key: QueryKey, everyMs: number): () => void {
    const id = this.next++;
    const h = hashKey(key);
    let e = this.entries.get(h);
    if (!e) {
      e = { key, readers: new Map(), every: 0, timer: null };
      this.entries.set(h, e);
    }
    e.readers.set(id, everyMs);
    this.reschedule(h);
    return () => {
      const cur = this.entries.get(h);
      if (!cur) return;
      cur.readers.delete(id);
      this.reschedule(h);
    };
  }

  private reschedule(h: string) {
    const e = this.entries.get(h)!;
    const every = e.readers.size ? Math.min(...e.readers.values()) : 0;
    if (every === e.every && e.timer) return;
    if (e.timer) clearInterval(e.timer);
    e.timer = null;
    e.every = every;
    if (!every) {
      this.entries.delete(h);
      return;
    }
    // A poll joins a read already in flight instead of starting another.
    e.timer = setInterval(() => void this.qc.refetchQueries({ queryKey: e.key, exact: true }, { cancelRefetch: false }), every);
  }

  stop() {
    for (const e of this.entries.values()) if (e.timer) clearInterval(e.timer);
    this.entries.clear();
  }
}

const PollsContext = createContext<Polls | null>(null);

// ServerDataProvider sits inside the event stream's provider, for as long as
// a person is signed in; its keys carry the organisation.
export function ServerDataProvider({ children }: { children: ReactNode }) {
  const [qc] = useState(makeQueryClient);
  const [polls] = useState(() => new Polls(qc));
  useEffect(
    () => () => {
      polls.stop();
      qc.clear();
    },
    [qc, polls],
  );
  return (
    <QueryClientProvider client={qc}>
      <PollsContext.Provider value={polls}>
        <Reloads>{children}</Reloads>
      </PollsContext.Provider>
    </QueryClientProvider>
  );
}


// useWriteServerRead: writes into the shown answer of one read (a change the
// page made and the server confirmed), without reading it again. A read not
// yet loaded stays unloaded, unless an empty answer is given to start from.
export function useWriteServerRead<T>(route: string, client: ServerClient | null, params?: readonly unknown[]) {
  const qc = useQueryClient();
  const { activeOrgId } = useOrganizations();
  const hash = hashKey(readKey(route, activeOrgId, client, params));
  return useCallback(
    (change: (old: T) => T, empty?: T) =>
      qc.setQueryData<T>(JSON.parse(hash) as QueryKey, (old) => {
        const from = old ?? empty;
        return from === undefined ? undefined : change(from);
      }),
    [qc, hash],
  );
}

// useServerRead: one server read as a shared query. everyMs polls it (the
// shortest interval of its readers wins); without it the route reloads only
// on its events and when asked.
export function useServerRead<T>(
  route: string,
  client: ServerClient | null,
  read: (c: ServerClient) => Promise<T>,
  options: { everyMs?: number; enabled?: boolean; params?: readonly unknown[]; dropWhenUnused?: boolean } = {},
) {
  const { activeOrgId } = useOrganizations();
  const polls = useContext(PollsContext);
  const enabled = (options.enabled ?? true) && !!client && !!activeOrgId;
  const queryKey = readKey(route, activeOrgId, client, options.params);
  const hash = hashKey(queryKey);
  const every = options.everyMs ?? 0;
  useEffect(() => {
    if (!enabled || !every || !polls) return;
    return polls.add(JSON.parse(hash) as QueryKey, every);
  }, [enabled, every, polls, hash]);
  // A route's first read leaves with the render that first asks for it,
  // before the page is painted rather than after; the query's own mount then
  // joins it. (Not for answers dropped with their last reader: without a
  // reader yet, that answer would be dropped as soon as it came.)
  const qc = useQueryClient();
  const drop = !!options.dropWhenUnused;
  // A read the page's start already sent (openingReads) is joined, not sent again.
  const fetchRead = () => (takePendingRead(hash) as Promise<T> | undefined) ?? read(client!);
  useLayoutEffect(() => {
    if (!enabled || drop) return;
    const key = JSON.parse(hash) as QueryKey;
    const state = qc.getQueryState(key);
    if (state?.data !== undefined || state?.fetchStatus === 'fetching') return;
    void qc.prefetchQuery({ queryKey: key, queryFn: fetchRead });
    // The read and its client are those of this key (the key holds the port).
  }, [enabled, drop, hash, qc]);
  // One the page's start has already had answered is its first answer, so
  // the first render shows it.
  const answered = () => (enabled && !drop ? takeAnsweredRead(hash) : undefined);
  let first: { value: unknown; at: number } | undefined;
  const initial = {
    initialData: () => (first ??= answered())?.value as T | undefined,
    initialDataUpdatedAt: () => first?.at,
  };
  // dropWhenUnused: the answer leaves the cache with its last reader, so the
  // next one starts from nothing (a view whose data is dropped when it closes).
  return useQuery({ queryKey, queryFn: fetchRead, enabled, ...initial, ...(options.dropWhenUnused ? { gcTime: 0 } : {}) });
}

// useTaskDetail: one task's detail as one shared read (its drawer, its
// stage cards, its thread), reloaded on its events; everyMs polls it while
// asked. The detail is dropped when the last of them closes or moves to
// another task, so a task opened again never shows an earlier answer.
export function useTaskDetail(client: ServerClient | null, taskId: string | null | undefined, everyMs?: number) {
  return useServerRead('GET /tasks/:id', client, (c) => c.getTask(taskId!), { params: [taskId ?? ''], enabled: !!taskId, everyMs, dropWhenUnused: true });
}

// useOpenAsks: the organisation's open asks as one shared read, reloaded on
// the ask, split and run events. A failed read keeps the last list.
export function useOpenAsks(client: ServerClient | null) {
  return useServerRead('GET /asks', client, (c) => c.listAsks('open'), { params: ['open'] });
}

// useSkills: the organisation's skills as one shared read (the skills page
// and the agent form's skill chips). Skills have no events: the pages that
// change one reload it with reloadSkills.
export function useSkills(client: ServerClient | null) {
  return useServerRead('GET /skills', client, async (c) => (await c.listSkills()).skills);
}

// reloadSkills: a fresh read of the skills after a change, dropping one in
// flight that may have started before it.
export function useReloadSkills() {
  const qc = useQueryClient();
  return useCallback(() => qc.invalidateQueries({ queryKey: ['GET /skills'] }), [qc]);
}
