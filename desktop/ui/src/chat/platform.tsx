// The chat product's messages on screen: one channel's live list, a message
// bubble and its attachment chips.
import { useCallback, useEffect, useMemo, useState, type ReactNode } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { Link } from 'react-router';
import { Bot, Check, Clock, Code2, ExternalLink, FileText, Image as ImageIcon, Sheet } from 'lucide-react';
import { Avatar } from '../components/portraits/Avatar';
import { MessageBubble } from './Bubbles';
import { Markdown } from './Markdown';
import {
  applyLiveEvent, chipPlan, clockTime, isArtifactURL, mergeMessages, senderName, sizeText, VaskClient, VaskLiveConnection,
  type LinkState, type PlatformAttachment, type PlatformMessage,
} from './vaskLink';

const REFRESH_MS = 20000;
const sharedClient = new VaskClient();

export interface VaskMessages {
  messages: PlatformMessage[];
  state: LinkState;
  error: string | null;
  loaded: boolean;
  send: (text: string, replyToId?: string) => Promise<PlatformMessage | undefined>;
  refresh: () => void;
}

// useVaskMessages: one channel's messages, kept up to date by its own live
// connection and a refresh every 20 s. The list is a query of the data layer
// keyed by the channel: a refresh merges into what the live connection
// already brought, and an answer for a channel no longer shown lands under
// that channel's key, never in the one on screen.
export function useVaskMessages(channelId: string | null | undefined, client: VaskClient = sharedClient): VaskMessages {
  const qc = useQueryClient();
  const [state, setState] = useState<LinkState>('connecting');
  const key = useMemo(() => ['vask messages', channelId ?? ''] as const, [channelId]);
  const read = useQuery({
    queryKey: key,
    queryFn: async () => mergeMessages(qc.getQueryData<PlatformMessage[]>(key) ?? [], await client.listMessages(channelId!, 100)),
    enabled: !!channelId,
    refetchInterval: REFRESH_MS,
    // A channel opened again starts from a fresh list.
    gcTime: 0,
  });
  const failed = read.isError && read.errorUpdatedAt >= read.dataUpdatedAt;
  const error = failed ? (read.error instanceof Error && read.error.message ? read.error.message : "Couldn't connect to chat. Try again.") : null;

  useEffect(() => {
    setState('connecting');
    if (!channelId) return;
    const live = new VaskLiveConnection((e) => qc.setQueryData<PlatformMessage[]>(key, (m) => applyLiveEvent(m ?? [], channelId, e)), setState);
    live.connect();
    return () => live.close();
  }, [channelId, key, qc]);

  const send = useCallback(
    async (text: string, replyToId?: string) => {
      if (!channelId || text.trim() === '') return undefined;
      const m = await client.send(channelId, text, replyToId);
      if (m) qc.setQueryData<PlatformMessage[]>(key, (list) => mergeMessages(list ?? [], [m]));
      return m;
    },
    [client, channelId, key, qc],
  );
  const refetch = read.refetch;
  return { messages: (channelId && read.data) || [], state, error, loaded: !!channelId && read.isFetched, send, refresh: () => void refetch() };
}

function ChipIcon({ mime }: { mime: string }) {
  const p = { size: 13, 'aria-hidden': true } as const;
  if (mime.startsWith('image/')) return <ImageIcon {...p} />;
  if (mime === 'text/html') return <Code2 {...p} />;
  if (mime === 'text/csv' || mime === 'application/json') return <Sheet {...p} />;
  return <FileText {...p} />;
}

export function PlatformAttachmentChips({ attachments, onOpen, driveId }: { attachments: PlatformAttachment[]; onOpen?: (a: PlatformAttachment) => void; driveId?: string | null }) {
  const { shown, more } = chipPlan(attachments);
  if (shown.length === 0) return null;
  return (
    <div className="mt-1.5 flex flex-wrap items-center gap-1.5" data-testid="attachment-chips">
      {shown.map((a, i) => {
        const name = a.name ?? 'file';
        const open = isArtifactURL(a.url);
        const body = (
          <>
            <ChipIcon mime={a.mimeType ?? ''} />
            <span className="max-w-[14rem] truncate font-mono">{name}</span>
            {typeof a.size === 'number' && <span className="text-[var(--card-muted)]">{sizeText(a.size)}</span>}
            {open && <ExternalLink size={11} aria-hidden />}
          </>
        );
        const cls = 'inline-flex items-center gap-1 rounded-md border border-[var(--card-border)] bg-[var(--card-surface)] px-2 py-0.5 text-xs';
        return open ? (
          <button key={`${name}-${i}`} type="button" title={`Open ${name}`} onClick={() => onOpen?.(a)} className={`${cls} hover:bg-[var(--card-subtle)]`}>
            {body}
          </button>
        ) : (
          <span key={`${name}-${i}`} title={name} aria-disabled="true" className={`${cls} cursor-default opacity-60`}>
            {body}
          </span>
        );
      })}
      {more > 0 &&
        (driveId ? (
          <Link to={`/drives/${encodeURIComponent(driveId)}`} className="text-xs text-[var(--color-accent)] underline">
            {more} more on the drive
          </Link>
        ) : (
          <span className="text-xs text-[var(--card-muted)]">+{more} more</span>
        ))}
    </div>
  );
}

export function PlatformMessageBubble({
  message, receipt = 'delivered', driveId, onOpenInCanvas, onOpenArtifact, extra, content, showAttachments = true, seed,
}: {
  message: PlatformMessage;
  receipt?: 'delivered' | 'pending';
  driveId?: string | null;
  onOpenInCanvas?: (html: string, title: string) => void;
  onOpenArtifact?: (a: PlatformAttachment) => void;
  extra?: ReactNode;
  content?: string;
  showAttachments?: boolean;
  seed?: string;
}) {
  const mine = !message.sender?.isAgent;
  const name = senderName(message);
  const avatar = message.sender?.isAgent ? (
    <Avatar variant="bot" name={name} seed={seed} size={28} />
  ) : (
    <Avatar name={name} src={message.sender?.profilePictureUrl} size={28} />
  );
  const footer = (
    <div className={`flex items-center gap-1 text-[11px] text-[var(--card-muted)] ${mine ? 'justify-end' : ''}`}>
      <span>{clockTime(message.createdAt)}</span>
      {mine ? (
        receipt === 'delivered' ? <Check size={11} role="img" aria-label="Received" /> : <Clock size={11} role="img" aria-label="Sending" />
      ) : (
        <span title="Sent by an agent" aria-label="Sent by an agent" role="img" className="inline-flex items-center rounded bg-[var(--card-subtle)] px-1">
          <Bot size={10} aria-hidden />
        </span>
      )}
    </div>
  );
  return (
    <MessageBubble mine={mine} name={mine ? undefined : name} avatar={avatar} footer={footer} wide>
      <Markdown
        content={content ?? message.content ?? ''}
        size="inherit"
        className={mine ? '[&_a]:!text-inherit [&_a]:underline' : ''}
        onOpenInCanvas={onOpenInCanvas ? (code) => onOpenInCanvas(code, mine ? 'preview' : `${name} · preview`) : undefined}
      />
      {extra}
      {showAttachments && <PlatformAttachmentChips attachments={(message.attachments ?? [])} onOpen={onOpenArtifact} driveId={driveId} />}
    </MessageBubble>
  );
}
