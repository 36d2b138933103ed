import { useCallback, useEffect, useRef, useState } from 'react';
import type { Agent, Obj, ServerClient, Stats } from '../lib/server';
import { errorText } from '../lib/errors';
import { useEventSubscription } from './events';

export interface AgentsData {
  agents: Agent[];
  computers: Obj[];
  stats: Stats | null;
  loading: boolean;
  error: string | null;
  reload: () => void;
}

const EVERY_MS = 15_000;

// useAgentsData: the organisation's agents, computers and statistics, polled
// every 15 s and reloaded on the events that change them.
export function useAgentsData(client: ServerClient | null, orgId: string | null): AgentsData {
  const [state, setState] = useState<Omit<AgentsData, 'reload'>>({ agents: [], computers: [], stats: null, loading: true, error: null });
  const live = useRef(0);
  const load = useCallback(async () => {
    if (!client || !orgId) return;
    const mine = live.current;
    try {
      const [a, c, s] = await Promise.all([client.listAgents(), client.listComputers(), client.getStats()]);
      if (mine !== live.current) return;
      setState({
        agents: (a.agents ?? []).filter((x) => !x.Status || x.Status === 'active'),
        computers: (c.computers ?? []).filter((x) => x.status !== 'terminated'),
        stats: s,
        loading: false,
        error: null,
      });
    } catch (err) {
      if (mine !== live.current) return;
      setState((prev) => ({ ...prev, loading: false, error: prev.stats ? prev.error : errorText(err, "Couldn't load your team. Try again.") }));
    }
  }, [client, orgId]);
  useEffect(() => {
    live.current++;
    setState({ agents: [], computers: [], stats: null, loading: true, error: null });
    void load();
    const t = setInterval(() => void load(), EVERY_MS);
    return () => {
      live.current++;
      clearInterval(t);
    };
  }, [load]);
  useEventSubscription(['agent.*', 'computer.*', 'task.*', 'run.*', 'ask.*'], () => void load());
  return { ...state, reload: () => void load() };
}
