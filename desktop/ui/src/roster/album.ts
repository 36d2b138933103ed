import type { Agent } from '../lib/server';
import type { AlbumAnswerView } from '../lib/answers';
import { isManager } from './vocabulary';

export interface RosterCard {
  ID: string;
  AgentID: string;
  Name: string;
  Role: string;
  PortraitSeed?: string;
  Tokens?: number | null;
  Tasks?: number;
  Epitaph?: string;
  Memorial?: boolean;
  Generation?: number;
  Shipped?: boolean;
  Asked?: boolean;
  BurnedCap?: boolean;
  Model?: string;
  ComputerClass?: string;
  TokensUnknown?: boolean;
}

export interface Album {
  collectibles: RosterCard[];
  managerTasks: number;
  managerTokens: number | null;
  idle: Record<string, boolean>;
}

export function readAlbum(raw: AlbumAnswerView): Album {
  return {
    collectibles: Array.isArray(raw.collectibles) ? (raw.collectibles as RosterCard[]) : [],
    managerTasks: typeof raw.manager_tasks === 'number' ? raw.manager_tasks : 0,
    managerTokens: typeof raw.manager_tokens === 'number' ? raw.manager_tokens : null,
    idle: raw.idle && typeof raw.idle === 'object' ? (raw.idle as Record<string, boolean>) : {},
  };
}

export function cardAgent(card: RosterCard, agents: Agent[]): Agent | undefined {
  return agents.find((a) => a.ID === card.AgentID) ?? agents.find((a) => a.Name === card.Name && a.Role === card.Role);
}

// rosterSections splits the album into the manager's, the live and the retired cards.
export function rosterSections(album: Album, agents: Agent[]) {
  const isMgrCard = (c: RosterCard) => isManager(c.Role) || isManager(undefined, cardAgent(c, agents)?.Description);
  const live = album.collectibles.filter((c) => !c.Memorial);
  const managerCards = live.filter(isMgrCard);
  const extra: RosterCard[] = agents
    .filter((a) => isManager(a.Role, a.Description))
    .filter((a) => !managerCards.some((c) => c.AgentID === a.ID || (c.Name === a.Name && c.Role === a.Role)))
    .map((a) => ({
      ID: `agent-${a.ID}`,
      AgentID: a.ID,
      Name: a.Name,
      Role: String(a.Role ?? ''),
      PortraitSeed: a.Name,
      Model: String(a.Model ?? ''),
      ComputerClass: String(a.ComputerClass ?? ''),
      Tokens: album.managerTokens,
      Tasks: album.managerTasks,
      Generation: 1,
    }));
  return {
    manager: [...managerCards, ...extra],
    live: live.filter((c) => !isMgrCard(c)),
    retired: album.collectibles.filter((c) => c.Memorial),
  };
}


// The task count of a card's facts.
export const taskCount = (n: number) => `${n} ${n === 1 ? 'task' : 'tasks'}`;
