// A channel: several agents answering the person in turn. A message starts a
// round on the server; the view polls while the round goes on.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Settings2 } from 'lucide-react';
import { useEventSubscription } from '../app/events';
import { useServerClient } from '../app/server';
import { useReloadsOn, useServerRead } from '../app/serverData';
import { Drawer } from '../components/Drawer';
import { Avatar } from '../components/portraits/Avatar';
import { errorText } from '../lib/errors';
import type { Agent } from '../lib/server';
import type { ChannelMessage, ChannelView } from '../lib/answers';
import { roleLabel } from '../roster/vocabulary';
import { Composer, MessageBubble, appendDictation } from './Bubbles';
import { useChatCanvas } from './canvas';
import { useComposerDictation } from './voice/hooks';
import { FileTray, SavedFiles, SendingFiles, SentAttachments, type SavedFile, type SentAttachment } from './attachments';
import { ChatCardRenderer } from './ChatCards';
import { useChatCards } from './chatData';
import { addFiles, refusalOf } from './files';
import { Markdown } from './Markdown';
import { MentionText } from './mentionChip';
import { afterIdle, afterLoad, editorStatus, insertMention, membersOf, mentionOptions, mentionQuery, roundStarted, shouldPoll, str, type ChannelRecord, type RoundState } from './channelLogic';

const POLL_MS = 2000;

interface Line {
  id: string;
  agent_id: string;
  text: string;
  card_id: string;
  saved: SavedFile[];
  attachments: SentAttachment[];
  local?: File[];
}

const lineOf = (m: ChannelMessage): Line => ({
  id: str(m.ID ?? m.id),
  agent_id: str(m.AgentID ?? m.agent_id),
  text: str(m.Text ?? m.text),
  card_id: str(m.CardID ?? m.card_id),
  saved: (Array.isArray(m.Saved ?? m.saved) ? (m.Saved ?? m.saved) : []) as SavedFile[],
  attachments: (Array.isArray(m.attachments) ? m.attachments : []) as SentAttachment[],
});

export function MemberPortraits({ members, size = 24, max = 4 }: { members: Agent[]; size?: number; max?: number }) {
  return (
    <span className="flex -space-x-2">
      {members.slice(0, max).map((a) => (
        <Avatar key={a.ID} variant="bot" name={a.Name} seed={a.PortraitSeed} size={size} className="rounded-full ring-2 ring-[var(--card-surface)]" />
      ))}
    </span>
  );
}

export function ChannelChat({ channel, agents, headerAction, onEdit }: { channel: ChannelRecord; agents: Agent[]; headerAction?: ReactNode; onEdit: () => void }) {
  const { client } = useServerClient();
  const members = membersOf(channel, agents);
  const [lines, setLines] = useState<Line[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [responding, setResponding] = useState('');
  const [round, setRound] = useState<RoundState>({ waiting: false, quiet: 0 });
  const [text, setText] = useState('');
  const dictation = useComposerDictation(client, (piece) => setText((t) => appendDictation(t, piece)));
  const chatCanvas = useChatCanvas();
  const [files, setFiles] = useState<File[]>([]);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [highlight, setHighlight] = useState(0);
  const end = useRef<HTMLDivElement>(null);
  const roundRef = useRef(round);
  roundRef.current = round;

  // The channel's messages are one read of the data layer: read each time
  // the channel opens (the answer leaves with the view), again on the
  // channel's events, and every 2 s while a round goes on. Each load replaces
  // the list and the responder with the server's answer and counts towards
  // the end of the round.
  const polling = shouldPoll(round, responding);
  const read = useServerRead('GET /channels/:id/messages', client, (c) => c.listChannelMessages(channel.id), {
    params: [channel.id],
    dropWhenUnused: true,
    everyMs: polling ? POLL_MS : undefined,
  });
  useReloadsOn(['channel.*'], ['GET /channels/:id/messages']);
  // The round's end reloads the list (above); the load that follows it, with
  // nobody answering, ends the wait.
  useEventSubscription(['channel.idle'], (events) => setRound((r) => afterIdle(r, events, channel.id)));
  useEffect(() => {
    const r = read.data;
    if (!r) return;
    const who = str(r.responding);
    setLines((r.messages ?? []).map(lineOf));
    setResponding(who);
    setRound((prev) => afterLoad(prev, who));
    setError(null);
    setLoaded(true);
  }, [read.data, read.dataUpdatedAt]);
  useEffect(() => {
    if (!read.error) return;
    setError(errorText(read.error, "Couldn't load the channel."));
    setLoaded(true);
  }, [read.error, read.errorUpdatedAt]);

  // The cards are the organisation's shared chat cards, read once a message
  // shows one, and again whenever a message refers to a card not loaded.
  const { cards, loaded: cardsLoaded, put: putCard, reload: reloadCards } = useChatCards(client, lines.some((l) => l.card_id));
  const missingCard = lines.some((l) => l.card_id && !cards[l.card_id]);
  useEffect(() => {
    if (missingCard && cardsLoaded) reloadCards();
  }, [missingCard]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    end.current?.scrollIntoView({ block: 'end' });
  }, [lines.length, sending, responding]);

  const send = async () => {
    const t = text.trim();
    if (!client || (!t && files.length === 0) || sending) return;
    const sentFiles = files;
    const pending: Line = { id: `pending-${Date.now()}`, agent_id: '', text: t, card_id: '', saved: [], attachments: [], local: sentFiles };
    setSending(true);
    setError(null);
    setText('');
    setFiles([]);
    setLines((l) => [...l, pending]);
    try {
      const r = await client.sendChannelMessage(channel.id, t, sentFiles);
      const stored = lineOf(r.message);
      setLines((l) => [...l.filter((x) => x.id !== pending.id && x.id !== stored.id), stored]);
      setRound(roundStarted());
    } catch (err) {
      setLines((l) => l.filter((x) => x.id !== pending.id));
      setText(t);
      const refused = refusalOf(err, sentFiles);
      setFiles(refused ? sentFiles.filter((_, i) => i !== refused.index) : sentFiles);
      setError(errorText(err, "Couldn't send that. Try again."));
    } finally {
      setSending(false);
    }
  };

  const partial = mentionQuery(text);
  const options = partial === null ? [] : mentionOptions(members, partial);
  useEffect(() => setHighlight(0), [partial]);
  const pick = (a: Agent) => setText((t) => insertMention(t, a.Name));
  const responder = members.find((a) => a.ID === responding) ?? agents.find((a) => a.ID === responding);

  return (
    <section aria-label={`Channel ${channel.name}`} className="flex h-full min-w-0 flex-1 flex-col">
      <header className="flex items-center gap-2 border-b border-[var(--card-border)] px-4 py-2">
        <MemberPortraits members={members} size={28} />
        <div className="min-w-0">
          <h2 className="truncate text-sm font-semibold">{channel.name}</h2>
          <p className="truncate text-xs text-[var(--card-muted)]">{members.map((a) => a.Name).join(', ')}</p>
        </div>
        <span className="flex-1" />
        {headerAction}
        <button type="button" aria-label="Channel settings" title="Channel settings" onClick={onEdit} className="rounded-md p-1.5 hover:bg-[var(--card-subtle)]">
          <Settings2 size={15} aria-hidden />
        </button>
      </header>
      <div className="min-h-0 flex-1 space-y-3 overflow-y-auto p-4" data-testid="channel-messages">
        {loaded && lines.length === 0 && !error && (
          <div className="mx-auto mt-10 flex max-w-md flex-col items-center gap-2 text-center">
            <MemberPortraits members={members} size={40} max={members.length} />
            <h3 className="text-base font-semibold">{channel.name}</h3>
            {channel.purpose && <p className="text-sm">{channel.purpose}</p>}
            <p className="text-sm text-[var(--card-muted)]">Everyone answers in turn, each reading the others. Tag one with @name to ask just them.</p>
          </div>
        )}
        {lines.map((l) => {
          if (!l.agent_id) {
            return (
              <div key={l.id} className="flex flex-col items-end gap-1">
                {client && l.attachments.length > 0 && <SentAttachments client={client} owner={{ channelId: channel.id }} files={l.attachments} />}
                {l.local && l.local.length > 0 && <FileTray files={l.local} onRemove={() => undefined} disabled />}
                {l.text && (
                  <MessageBubble mine>
                    <span className="whitespace-pre-wrap"><MentionText text={l.text} agents={members} /></span>
                  </MessageBubble>
                )}
                {l.local && l.local.length > 0 && sending && l.id.startsWith('pending-') && <SendingFiles files={l.local} />}
              </div>
            );
          }
          const author = agents.find((a) => a.ID === l.agent_id);
          return (
            <div key={l.id} className="space-y-1">
              <MessageBubble
                name={author ? `${author.Name} · ${roleLabel(author.Role)}` : 'An agent no longer here'}
                avatar={<Avatar variant="bot" name={author?.Name ?? 'Agent'} seed={author?.PortraitSeed} size={28} />}
              >
                <Markdown content={l.text} mentionAgents={members} onOpenInCanvas={chatCanvas ? (code) => chatCanvas.open({ kind: 'inline', code, title: `${author?.Name ?? channel.name} · preview` }) : undefined} />
              </MessageBubble>
              <div className="pl-9">
                <SavedFiles files={l.saved} />
                {l.card_id && cards[l.card_id] && <ChatCardRenderer card={cards[l.card_id]} onCardChange={putCard} onTaskCreated={reloadCards} />}
              </div>
            </div>
          );
        })}
        <div aria-live="polite">
          {responder ? (
            <MessageBubble name={responder.Name} avatar={<Avatar variant="bot" name={responder.Name} seed={responder.PortraitSeed} size={28} activity="thinking" animate />}>
              <span>{responder.Name} is thinking</span>
            </MessageBubble>
          ) : round.waiting ? (
            <MessageBubble name="The channel">
              <span>Reading your message</span>
            </MessageBubble>
          ) : null}
        </div>
        {error && <p role="alert" className="rounded-md border border-[var(--tone-danger)] px-3 py-2 text-sm text-[var(--tone-danger)]">{error}</p>}
        <div ref={end} />
      </div>
      <div className="p-3">
        <FileTray files={files} onRemove={(i) => setFiles((f) => f.filter((_, j) => j !== i))} disabled={sending} />
        <Composer
          value={text}
          onChange={setText}
          onSubmit={() => void send()}
          placeholder={`Message ${channel.name} — @ to tag an agent`}
          sending={sending}
          dictationSession={dictation}
          hasAttachments={files.length > 0}
          onAttach={(more) => {
            const r = addFiles(files, more);
            setFiles(r.files);
            if (r.problem) setError(r.problem);
          }}
          onKeyDown={(e) => {
            if (options.length === 0) return;
            if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
              e.preventDefault();
              const d = e.key === 'ArrowDown' ? 1 : -1;
              setHighlight((h) => (h + d + options.length) % options.length);
            } else if (e.key === 'Tab' || e.key === 'Enter') {
              e.preventDefault();
              pick(options[highlight] ?? options[0]);
            }
          }}
          overlay={
            options.length > 0 ? (
              <ul role="listbox" aria-label="Tag an agent" className="rounded-lg border border-[var(--card-border)] bg-[var(--card-surface)] p-1 shadow">
                {options.map((a, i) => (
                  <li
                    key={a.ID}
                    role="option"
                    aria-selected={i === highlight}
                    onMouseDown={(e) => {
                      e.preventDefault();
                      pick(a);
                    }}
                    className={`flex cursor-pointer items-center gap-2 rounded px-2 py-1 text-sm ${i === highlight ? 'bg-[var(--card-subtle)]' : ''}`}
                  >
                    <Avatar variant="bot" name={a.Name} seed={a.PortraitSeed} size={20} />
                    <span>{a.Name}</span>
                    <span className="text-xs text-[var(--card-muted)]">{roleLabel(a.Role)}</span>
                  </li>
                ))}
              </ul>
            ) : undefined
          }
        />
      </div>
    </section>
  );
}

export function ChannelEditor({
  isOpen, channel, agents, onClose, onSaved, onDeleted,
}: {
  isOpen: boolean;
  channel: ChannelRecord | null;
  agents: Agent[];
  onClose: () => void;
  onSaved: (c: ChannelView) => void;
  onDeleted: () => void;
}) {
  const { client } = useServerClient();
  const [name, setName] = useState('');
  const [purpose, setPurpose] = useState('');
  const [picked, setPicked] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  useEffect(() => {
    if (!isOpen) return;
    setName(channel?.name ?? '');
    setPurpose(channel?.purpose ?? '');
    setPicked(channel?.member_ids.filter((id) => agents.some((a) => a.ID === id)) ?? []);
    setError(null);
    setConfirming(false);
  }, [isOpen, channel]); // eslint-disable-line react-hooks/exhaustive-deps
  const toggle = (id: string) => setPicked((p) => (p.includes(id) ? p.filter((x) => x !== id) : [...p, id]));
  const canSave = name.trim() !== '' && picked.length > 0 && !busy;
  const save = async () => {
    if (!client || !canSave) return;
    setBusy(true);
    setError(null);
    const input = { name: name.trim(), purpose: purpose.trim(), agent_ids: picked };
    try {
      const r = channel ? await client.updateChannel(channel.id, input) : await client.createChannel(input);
      onSaved(r.channel);
    } catch (err) {
      setError(errorText(err, "Couldn't save the channel."));
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    if (!client || !channel) return;
    setBusy(true);
    setError(null);
    try {
      await client.deleteChannel(channel.id);
      onDeleted();
    } catch (err) {
      setError(errorText(err, "Couldn't delete the channel."));
    } finally {
      setBusy(false);
    }
  };
  const btn = 'rounded-md border border-[var(--card-border)] px-3 py-1.5 text-sm disabled:opacity-50';
  return (
    <Drawer
      isOpen={isOpen}
      onClose={onClose}
      closeDisabled={busy}
      title={channel ? 'Channel settings' : 'New channel'}
      footer={
        <div className="flex flex-wrap items-center gap-2">
          {channel ? (
            confirming ? (
              <>
                <span className="text-sm">Delete it and its messages?</span>
                <button type="button" disabled={busy} onClick={() => void remove()} className={`${btn} text-[var(--tone-danger)]`}>Delete</button>
                <button type="button" disabled={busy} onClick={() => setConfirming(false)} className={btn}>Keep</button>
              </>
            ) : (
              <button type="button" disabled={busy} onClick={() => setConfirming(true)} className={`${btn} text-[var(--tone-danger)]`}>Delete channel</button>
            )
          ) : (
            <span className="text-xs text-[var(--card-muted)]">{editorStatus(picked.length)}</span>
          )}
          <span className="flex-1" />
          <button type="button" disabled={busy} onClick={onClose} className={btn}>Cancel</button>
          <button type="button" disabled={!canSave} onClick={() => void save()} className="rounded-md bg-[var(--color-accent)] px-3 py-1.5 text-sm text-white disabled:opacity-50">
            {busy ? 'Saving…' : channel ? 'Save' : 'Create channel'}
          </button>
        </div>
      }
    >
      <div className="flex flex-col gap-4 p-4">
        <label className="flex flex-col gap-1 text-sm">
          <span className="font-medium">Name</span>
          <input value={name} onChange={(e) => setName(e.target.value)} placeholder="Name the conversation" data-drawer-autofocus className="rounded-md border border-[var(--card-border)] bg-transparent px-2 py-1.5" />
        </label>
        <label className="flex flex-col gap-1 text-sm">
          <span className="font-medium">What it's for</span>
          <textarea rows={2} value={purpose} onChange={(e) => setPurpose(e.target.value)} placeholder="What should this group help with? Each agent reads it to know its part." className="rounded-md border border-[var(--card-border)] bg-transparent px-2 py-1.5" />
          <span className="text-xs text-[var(--card-muted)]">Every agent in the channel reads this, so they know what their part is.</span>
        </label>
        <div className="flex flex-col gap-1 text-sm" role="group" aria-label="Agents">
          <span className="font-medium">Agents</span>
          {agents.length === 0 && <p className="text-[var(--card-muted)]">No agents yet. Make some on the Agents page first.</p>}
          {agents.map((a) => {
            const pos = picked.indexOf(a.ID);
            return (
              <button
                key={a.ID}
                type="button"
                aria-pressed={pos >= 0}
                disabled={busy}
                onClick={() => toggle(a.ID)}
                className={`flex items-center gap-2 rounded-md border px-2 py-1.5 text-left ${pos >= 0 ? 'border-[var(--color-accent)]' : 'border-[var(--card-border)]'}`}
              >
                <Avatar variant="bot" name={a.Name} seed={a.PortraitSeed} size={24} />
                <span className="flex-1">{a.Name}</span>
                <span className="text-xs text-[var(--card-muted)]">{roleLabel(a.Role)}</span>
                {pos >= 0 && (
                  <span title={pos === 0 ? 'Answers first' : `Answers number ${pos + 1}`} className="rounded-full bg-[var(--color-accent)] px-1.5 text-xs text-white">
                    {pos + 1}
                  </span>
                )}
              </button>
            );
          })}
          <span className="text-xs text-[var(--card-muted)]">When you don't tag anyone, they answer in the order picked, each reading the others. Tag with @name to ask one.</span>
        </div>
        {error && <p role="alert" className="text-sm text-[var(--tone-danger)]">{error}</p>}
      </div>
    </Drawer>
  );
}
