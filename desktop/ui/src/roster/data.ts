import { useOrgData, type OrgData } from '../app/agentsData';
import type { ServerClient } from '../lib/server';

export interface RosterData extends Omit<OrgData, 'reload'> {
  refresh: () => void;
}

export const ROSTER_EVENTS = ['agent.*', 'computer.*', 'task.*', 'run.*', 'ask.*'];

// useRoster: the roster's view of the organisation data (agents, computers
// and statistics as the server lists them), read through the same shared
// queries as every other page.
export function useRoster(client: ServerClient | null, orgId: string | null): RosterData {
  const { reload, ...d } = useOrgData(client, orgId, "Couldn't load your agents. Try again.");
  return { ...d, refresh: reload };
}
