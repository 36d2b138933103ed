import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { EventStream, matchesEventPattern, type MurvoEvent, type StreamState } from '../lib/events';
import { serverOrigin } from '../lib/runMode';
import { tokens } from '../lib/tokens';

interface EventsValue extends StreamState {
  loadOlder: () => void;
  stream: EventStream | null;
}

const EMPTY: EventsValue = {
  events: [],
  connected: false,
  loadingOlder: false,
  hasOlder: false,
  loadOlder: () => undefined,
  stream: null,
};

const EventsContext = createContext<EventsValue | null>(null);

export function EventsProvider({ orgId, port, children }: { orgId: string | null; port: number | null; children: ReactNode }) {
  const [state, setState] = useState<StreamState>({ events: [], connected: false, loadingOlder: false, hasOlder: true });
  const [stream, setStream] = useState<EventStream | null>(null);

  useEffect(() => {
    setState({ events: [], connected: false, loadingOlder: false, hasOlder: true });
    if (!orgId || !port) {
      setStream(null);
      return;
    }
    const s = new EventStream({ orgId, origin: serverOrigin(port), tokens, onChange: setState });
    setStream(s);
    s.start();
    return () => s.close();
  }, [orgId, port]);

  const loadOlder = useCallback(() => void stream?.loadOlder(), [stream]);
  return <EventsContext.Provider value={{ ...state, loadOlder, stream }}>{children}</EventsContext.Provider>;
}

export function useEvents(): Omit<EventsValue, 'stream'> {
  const v = useContext(EventsContext) ?? EMPTY;
  return { events: v.events, connected: v.connected, loadingOlder: v.loadingOlder, hasOlder: v.hasOlder, loadOlder: v.loadOlder };
}

// useEventSubscription calls back once for every arrival that holds an event
// of a matching type (see BatchListener), with the matching events.
export function useEventSubscription(patterns: '*' | string[], callback: (events: MurvoEvent[]) => void): void {
  const stream = useContext(EventsContext)?.stream ?? null;
  const latest = useRef(callback);
  latest.current = callback;
  const key = patterns === '*' ? '*' : [...patterns].sort().join(',');
  useEffect(() => {
    if (!stream) return;
    const pats: '*' | string[] = key === '*' ? '*' : key.split(',');
    return stream.subscribe((batch: MurvoEvent[]) => {
      const matching = batch.filter((e) => matchesEventPattern(pats, e.type));
      if (matching.length) latest.current(matching);
    });
  }, [stream, key]);
}
