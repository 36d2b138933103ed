// The rules of a channel conversation that do not depend on the screen.
import type { Agent } from '../lib/server';
import type { ChannelView, TaskListEntry } from '../lib/answers';

export const str = (v: unknown) => (typeof v === 'string' ? v : v == null ? '' : String(v));

export interface ChannelRecord {
  id: string;
  name: string;
  purpose: string;
  member_ids: string[];
  raw: ChannelView;
}

// The server's records use their field names as keys; the contract's
// lower-case names are read too.
export function channelOf(o: ChannelView): ChannelRecord {
  return {
    id: str(o.ID ?? o.id),
    name: str(o.Name ?? o.name),
    purpose: str(o.Purpose ?? o.purpose),
    member_ids: Array.isArray(o.member_ids) ? o.member_ids.map(str) : [],
    raw: o,
  };
}

export const membersOf = (ch: ChannelRecord, agents: Agent[]) =>
  ch.member_ids.map((id) => agents.find((a) => a.ID === id)).filter((a): a is Agent => !!a);

// A round ends when the server says so ("channel.idle") and a load then
// finds nobody answering; should that word be missed, once two loads in a
// row report nobody answering. The server names a responder from the first
// turn of a round to its end without a gap between turns, so a load that
// finds nobody answering after one that found somebody is the round's end
// too: the load that brings the last answer can come before the round-end
// event, and the channel must not say it is still reading beside the answers.
export interface RoundState {
  waiting: boolean;
  quiet: number;
  // The server's word that the channel's round is over, not yet confirmed by a load.
  ended?: boolean;
  // A load since the wait began found a member answering.
  answered?: boolean;
}

export const roundStarted = (): RoundState => ({ waiting: true, quiet: 0, ended: false, answered: false });

export function afterLoad(r: RoundState, responding: string): RoundState {
  if (responding) return { waiting: r.waiting, quiet: 0, ended: false, answered: r.waiting };
  const quiet = r.quiet + 1;
  return { waiting: r.ended || r.answered || quiet >= 2 ? false : r.waiting, quiet, ended: false, answered: false };
}

// afterIdle: the round-end events of an arrival, for the channel shown.
export function afterIdle(r: RoundState, events: { type?: string; payload?: unknown }[], channelId: string): RoundState {
  const ended = events.some((e) => e.type === 'channel.idle' && (e.payload as { channel_id?: unknown } | null)?.channel_id === channelId);
  return ended && r.waiting ? { ...r, ended: true } : r;
}

export const shouldPoll = (r: RoundState, responding: string) => r.waiting || responding !== '';

// mentionQuery: the partial name after a trailing "@", or null when the text
// does not end in one.
export function mentionQuery(text: string): string | null {
  const m = /(?:^|\s)@([^\s@]*)$/.exec(text);
  return m ? m[1] : null;
}

export function mentionOptions<A extends { Name: string }>(members: A[], partial: string): A[] {
  const p = partial.toLowerCase();
  return members.filter((a) => a.Name.toLowerCase().startsWith(p)).slice(0, 6);
}

export function insertMention(text: string, name: string): string {
  return text.replace(/@([^\s@]*)$/, `@${name} `);
}

export function editorStatus(picked: number): string {
  if (picked === 0) return 'Pick who is in it.';
  return `${picked} ${picked === 1 ? 'agent' : 'agents'}, answering in this order.`;
}

// The conversation-list marker of a task.
export type Marker = { tone: 'available' | 'working' | 'complete' | 'attention'; label: string };

export function taskMarker(task: TaskListEntry): Marker {
  const waiting = Array.isArray(task.waiting) ? task.waiting.length > 0 : !!task.waiting;
  if (waiting) return { tone: 'attention', label: 'Needs input' };
  const s = str(task.Status);
  if (s === 'in_progress' || s === 'paused' || s === 'planning') return { tone: 'working', label: 'Working' };
  if (s === 'done' || s === 'review' || s === 'failed') return { tone: 'complete', label: 'Complete' };
  return { tone: 'available', label: 'Available' };
}

// unreadAfter: a new agent message in another task's channel marks that channel.
export function unreadAfter(set: Set<string>, event: { type?: string; payload?: unknown }, openChannel: string | null): Set<string> {
  if (event.type !== 'message.new') return set;
  const p = (event.payload ?? {}) as { channelId?: string; sender?: { isAgent?: boolean } };
  if (!p.channelId || !p.sender?.isAgent || p.channelId === openChannel || set.has(p.channelId)) return set;
  return new Set([...set, p.channelId]);
}
