import { useCallback, useEffect, useRef, useState } from 'react';
import { useEventSubscription } from '../app/events';
import { errorText } from '../lib/errors';
import type { Agent, Obj, ServerClient, Stats } from '../lib/server';

export interface RosterData {
  agents: Agent[];
  computers: Obj[];
  stats: Stats | null;
  loaded: boolean;
  error: string | null;
  refresh: () => void;
}

export const ROSTER_EVENTS = ['agent.*', 'computer.*', 'task.*', 'run.*', 'ask.*'];

// useRoster loads agents, computers and statistics together, at once, on a
// timer and on the events that change them; a failed load keeps what it had.
export function useRoster(client: ServerClient | null, orgId: string | null, everyMs = 15_000): RosterData {
  const [state, setState] = useState<Omit<RosterData, 'refresh'>>({ agents: [], computers: [], stats: null, loaded: false, error: null });
  const gen = useRef(0);
  const load = useCallback(async () => {
    if (!client || !orgId) return;
    const mine = gen.current;
    try {
      const [a, c, s] = await Promise.all([client.listAgents(), client.listComputers(), client.getStats()]);
      if (mine === gen.current) setState({ agents: a.agents ?? [], computers: c.computers ?? [], stats: s, loaded: true, error: null });
    } catch (err) {
      if (mine === gen.current) setState((p) => ({ ...p, error: errorText(err, "Couldn't load your agents. Try again.") }));
    }
  }, [client, orgId]);
  useEffect(() => {
    gen.current++;
    setState({ agents: [], computers: [], stats: null, loaded: false, error: null });
    void load();
    const t = setInterval(() => void load(), everyMs);
    return () => {
      gen.current++;
      clearInterval(t);
    };
  }, [load, everyMs]);
  useEventSubscription(ROSTER_EVENTS, () => void load());
  return { ...state, refresh: () => void load() };
}
