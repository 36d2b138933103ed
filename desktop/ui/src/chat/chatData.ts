// The chat page's shared reads: each part of the page reads the route it
// shows, and the data layer reads each route once for all of them.
import { useCallback, useMemo } from 'react';
import { useInvalidate, useServerRead, useWriteServerRead } from '../app/serverData';
import type { ChatCard, ServerClient } from '../lib/server';
import type { TaskListEntry } from '../lib/answers';
import { channelOf, type ChannelRecord } from './channelLogic';

type Channels = Awaited<ReturnType<ServerClient['listChannels']>>;
type Cards = Awaited<ReturnType<ServerClient['listChatCards']>>;

// useChatTasks: the organisation's tasks (the board reads the same route),
// reloaded on their events; a failed read keeps what is shown.
export function useChatTasks(client: ServerClient | null): { tasks: TaskListEntry[]; loaded: boolean; reload: () => Promise<void> } {
  const read = useServerRead('GET /tasks', client, (c) => c.listTasks());
  const refetch = read.refetch;
  const reload = useCallback(async () => void (await refetch()), [refetch]);
  return { tasks: read.data?.tasks ?? [], loaded: read.isFetched, reload };
}

// useAlbumIdle: the album's idle flag per agent id (true unless the album says false).
export function useAlbumIdle(client: ServerClient | null): Record<string, boolean> {
  const data = useServerRead('GET /album', client, (c) => c.album()).data;
  return useMemo(() => Object.fromEntries(Object.entries(data?.idle ?? {}).map(([id, v]) => [id, v !== false])), [data]);
}

// useChannels: the organisation's channels, reloaded on "channel.updated"; a
// saved or deleted channel is written into the list at once.
export function useChannels(client: ServerClient | null): { channels: ChannelRecord[]; put: (c: ChannelRecord) => void; drop: (id: string) => void } {
  const data = useServerRead('GET /channels', client, (c) => c.listChannels()).data;
  const write = useWriteServerRead<Channels>('GET /channels', client);
  const channels = useMemo(() => (data?.channels ?? []).map(channelOf), [data]);
  // A saved channel shows even when the list has not loaded yet.
  const put = useCallback((c: ChannelRecord) => write((old) => ({ ...old, channels: [c.raw, ...old.channels.filter((x) => channelOf(x).id !== c.id)] }), { channels: [] }), [write]);
  const drop = useCallback((id: string) => write((old) => ({ ...old, channels: old.channels.filter((x) => channelOf(x).id !== id) })), [write]);
  return { channels, put, drop };
}

// useChatCards: the organisation's chat cards by id, read once a
// conversation shows one; a card that an action or a reply returned is
// written in, and a reload reads them all again.
export function useChatCards(client: ServerClient | null, enabled: boolean): { cards: Record<string, ChatCard>; loaded: boolean; put: (c: ChatCard) => void; reload: () => void } {
  const read = useServerRead('GET /chat/cards', client, (c) => c.listChatCards(), { enabled });
  const data = read.data;
  const write = useWriteServerRead<Cards>('GET /chat/cards', client);
  const invalidate = useInvalidate();
  const cards = useMemo(() => Object.fromEntries((data?.cards ?? []).map((c) => [c.ID, c])), [data]);
  const put = useCallback((c: ChatCard) => write((old) => ({ ...old, cards: [...old.cards.filter((x) => x.ID !== c.ID), c] })), [write]);
  const reload = useCallback(() => void invalidate('GET /chat/cards'), [invalidate]);
  return { cards, loaded: data !== undefined, put, reload };
}
