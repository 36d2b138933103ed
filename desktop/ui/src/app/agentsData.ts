import { useQueryClient } from '@tanstack/react-query';
import type { Computer } from '../lib/answers';
import type { Agent, ServerClient, Stats } from '../lib/server';
import { errorText } from '../lib/errors';
import { useServerRead } from './serverData';

export interface OrgData {
  agents: Agent[];
  computers: Computer[];
  stats: Stats | null;
  loaded: boolean;
  error: string | null;
  reload: () => void;
}

export interface AgentsData {
  agents: Agent[];
  computers: Computer[];
  stats: Stats | null;
  loading: boolean;
  error: string | null;
  reload: () => void;
}

export const ORG_DATA_EVERY_MS = 15_000;

// useOrgData: the organisation's agents, computers and statistics, as three
// shared reads polled every 15 s and reloaded on the events that change them
// (see RELOADS). However many components show them, each route is read once.
// A failed read keeps what was there; the error shows only until anything loaded.
export function useOrgData(client: ServerClient | null, orgId: string | null, failure = "Couldn't load your team. Try again."): OrgData {
  const opts = { everyMs: ORG_DATA_EVERY_MS, enabled: !!orgId };
  const agents = useServerRead('GET /agents', client, (c) => c.listAgents(), opts);
  const computers = useServerRead('GET /fleet', client, (c) => c.listComputers(), opts);
  const stats = useServerRead('GET /stats', client, (c) => c.getStats(), opts);
  const qc = useQueryClient();
  const all = [agents, computers, stats];
  const loaded = all.every((q) => q.data !== undefined);
  const failed = all.find((q) => q.error)?.error;
  return {
    agents: agents.data?.agents ?? [],
    computers: computers.data?.computers ?? [],
    stats: stats.data ?? null,
    loaded,
    error: failed && !loaded ? errorText(failed, failure) : null,
    reload: () => {
      for (const r of ['GET /agents', 'GET /fleet', 'GET /stats']) void qc.invalidateQueries({ queryKey: [r] });
    },
  };
}

// useAgentsData: the organisation data as the pages show it: active agents
// and computers that are not terminated.
export function useAgentsData(client: ServerClient | null, orgId: string | null): AgentsData {
  const d = useOrgData(client, orgId);
  const failedFirst = d.error !== null;
  return {
    agents: d.agents.filter((x) => !x.Status || x.Status === 'active'),
    computers: d.computers.filter((x) => x.Status !== 'terminated'),
    stats: d.stats,
    loading: !d.loaded && !failedFirst,
    error: d.error,
    reload: d.reload,
  };
}
