// The chat page's direct agent conversation: answered within its request.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { RotateCcw } from 'lucide-react';
import { useServerClient } from '../app/server';
import { useServerRead, useWriteServerRead } from '../app/serverData';
import { confirm } from '../components/ConfirmDialog';
import { Avatar } from '../components/portraits/Avatar';
import { errorText } from '../lib/errors';
import type { Agent } from '../lib/server';
import type { AgentMessage } from '../lib/answers';
import { useChatCards } from './chatData';
import { roleLabel } from '../roster/vocabulary';
import { FileTray, SavedFiles, SendingFiles, SentAttachments, type SavedFile, type SentAttachment } from './attachments';
import { Composer, MessageBubble, appendDictation, type VoiceState as ComposerVoiceState } from './Bubbles';
import { canvasOpeners, useChatCanvas } from './canvas';
import { ChatCardRenderer } from './ChatCards';
import { addFiles, refusalOf } from './files';
import { Markdown } from './Markdown';
import { VoiceButton, VoiceGlow, useComposerDictation, useVoiceAvailable, useVoiceConversation } from './voice/hooks';

interface Line {
  id: string;
  role: 'user' | 'assistant';
  text: string;
  cardId: string;
  saved: SavedFile[];
  attachments: SentAttachment[];
  local?: File[];
}

const lineOf = (m: AgentMessage): Line => ({
  id: String(m.ID ?? m.id ?? ''),
  role: m.Role === 'user' ? 'user' : 'assistant',
  text: String(m.Text ?? m.text ?? ''),
  cardId: String(m.CardID ?? ''),
  saved: (Array.isArray(m.saved) ? m.saved : []) as SavedFile[],
  attachments: (Array.isArray(m.attachments) ? m.attachments : []) as SentAttachment[],
});

// emptyIntro: what an empty conversation says about the agent.
export function emptyIntro(agent: Pick<Agent, 'Name' | 'Role'> & { Description?: unknown }): string {
  const d = String(agent.Description ?? '').trim();
  return `${d || `One of your agents: ${roleLabel(agent.Role)}.`} Ask for advice, a review or a draft. Send pictures, PDFs and documents for ${agent.Name} to read. When there's work to do, ${agent.Name} drafts it as a task for you to confirm.`;
}

// voiceAnswer: what the voice model is told of a reply, with a note of what
// the reply left in the chat.
export function voiceAnswer(text: string, card: boolean, savedFiles: number): string {
  const notes = [card ? 'a task draft is in the chat for them to review' : '', savedFiles > 0 ? 'the file is saved to your drive' : ''].filter(Boolean);
  return notes.length ? `${text}\n\n(${notes.join('; ')})` : text;
}

export const sendingFilesLine = (n: number) => `Sending ${n} ${n === 1 ? 'file' : 'files'}…`;

function Thinking({ agent }: { agent: Agent }) {
  return (
    <MessageBubble name={agent.Name} avatar={<Avatar variant="bot" name={agent.Name} seed={agent.PortraitSeed} size={28} activity="thinking" animate />}>
      <span role="status" aria-label={`${agent.Name} is thinking`} className="inline-flex gap-1 py-1">
        {[0, 1, 2].map((i) => (
          <span key={i} className="h-1.5 w-1.5 animate-bounce rounded-full bg-[var(--card-muted)]" style={{ animationDelay: `${i * 150}ms` }} />
        ))}
      </span>
    </MessageBubble>
  );
}

export function AgentChat({ agent, headerAction }: { agent: Agent; headerAction?: ReactNode }) {
  const { client } = useServerClient();
  const chatCanvas = useChatCanvas();
  const canvas = canvasOpeners(chatCanvas);
  // An HTML block of a reply opens beside the conversation.
  const openInline = chatCanvas ? (code: string) => chatCanvas.open({ kind: 'inline', code, title: `${agent.Name} · preview` }) : undefined;
  const [lines, setLines] = useState<Line[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [text, setText] = useState('');
  const [files, setFiles] = useState<File[]>([]);
  const [sending, setSending] = useState(false);
  const [sendingCount, setSendingCount] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const { put: putCard } = useChatCards(client, false);
  const [dragging, setDragging] = useState(false);
  const end = useRef<HTMLDivElement>(null);
  const sendingRef = useRef(false);
  sendingRef.current = sending;

  // Voice speaks with this agent: what the person asks goes through the same
  // conversation, and both sides' words join it as echoes.
  const echo = (role: 'user' | 'assistant', t: string) =>
    setLines((l) => [...l, { id: `${role === 'user' ? 'voice' : 'voice-a'}-${Date.now()}`, role, text: t, cardId: '', saved: [], attachments: [] }]);
  const voice = useVoiceConversation(
    client,
    {
      askManager: async (request) => {
        if (!client) return "Can't reach Fenwy. Try again in a moment.";
        if (sendingRef.current) return "I'm still working on the last request. Ask them to wait a moment.";
        try {
          const r = await client.sendAgentMessage(agent.ID, request);
          if (r.card) putCard(r.card);
          const reply = lineOf(r.message);
          setLines((l) => [...l, reply]);
          return voiceAnswer(reply.text, !!r.card, reply.saved.length);
        } catch (err) {
          const why = errorText(err, '');
          setError(why || `${agent.Name} couldn't answer. Try again.`);
          return `That didn't go through. ${why || 'Try again.'}`;
        }
      },
      answerPermission: async () => 'There is nothing waiting for permission in this conversation.',
      onUserSpeech: (t) => echo('user', t),
      onVoiceReply: (t) => echo('assistant', t),
    },
    { agentId: agent.ID },
  );
  const voiceOn = useVoiceAvailable(client);
  const dictation = useComposerDictation(client, (piece) => setText((t) => appendDictation(t, piece)));
  const stopDictation = dictation.stop;
  useEffect(() => stopDictation, [agent.ID, stopDictation]);
  useEffect(() => {
    if (!voice.active) return;
    const esc = (e: globalThis.KeyboardEvent) => e.key === 'Escape' && voice.stop();
    document.addEventListener('keydown', esc);
    return () => document.removeEventListener('keydown', esc);
  }, [voice.active, voice.stop]);
  const speaking = voice.state === 'speaking' ? 'speaking' : voice.state === 'listening' ? 'listening' : sending ? 'thinking' : 'idle';

  // The conversation is read each time it opens (the answer leaves with the
  // view); the view then keeps its own lines: pending entries and voice
  // echoes live only here until the next load.
  const read = useServerRead('GET /agents/:id/messages', client, (c) => c.listAgentMessages(agent.ID), { params: [agent.ID], dropWhenUnused: true });
  const writeMessages = useWriteServerRead<Awaited<ReturnType<NonNullable<typeof client>['listAgentMessages']>>>('GET /agents/:id/messages', client, [agent.ID]);
  useEffect(() => {
    if (!read.data) return;
    setLines((read.data.messages ?? []).map(lineOf));
    setError(null);
    setLoaded(true);
  }, [read.data, read.dataUpdatedAt]);
  useEffect(() => {
    if (!read.error) return;
    setError(errorText(read.error, `Couldn't load your conversation with ${agent.Name}.`));
    setLoaded(true);
  }, [read.error, read.errorUpdatedAt, agent.Name]);
  useEffect(() => {
    end.current?.scrollIntoView({ block: 'end' });
  }, [lines.length, sending]);

  const send = async () => {
    const t = text.trim();
    if (!client || (!t && files.length === 0) || sending) return;
    const sentFiles = files;
    const pending: Line = { id: `pending-${Date.now()}`, role: 'user', text: t, cardId: '', saved: [], attachments: [], local: sentFiles };
    setLines((l) => [...l, pending]);
    setText('');
    setFiles([]);
    setSending(true);
    setError(null);
    setSendingCount(sentFiles.length);
    try {
      const r = await client.sendAgentMessage(agent.ID, t, sentFiles);
      if (r.card) putCard(r.card);
      const reply = lineOf(r.message);
      const mine = r.sent ? lineOf(r.sent) : { ...pending, id: `${reply.id}-q` };
      setLines((l) => [...l.filter((x) => x.id !== pending.id), mine, reply]);
    } catch (err) {
      setLines((l) => l.filter((x) => x.id !== pending.id));
      setText(t);
      // A file the server refused leaves the tray (the error box says why),
      // so that the next send does not fail on it again.
      const refused = refusalOf(err, sentFiles);
      setFiles(refused ? sentFiles.filter((_, i) => i !== refused.index) : sentFiles);
      setError(errorText(err, `${agent.Name} couldn't answer. Try again.`));
    } finally {
      setSending(false);
    }
  };
  // Starting over deletes the conversation: it asks first.
  const startOver = async () => {
    if (!client) return;
    const ok = await confirm({ title: `Start over with ${agent.Name}?`, message: 'The conversation so far is deleted. This cannot be undone.', confirmLabel: 'Start over', danger: true });
    if (!ok) return;
    try {
      await client.clearAgentMessages(agent.ID);
      writeMessages((old) => ({ ...old, messages: [] }));
      setLines([]);
    } catch (err) {
      setError(errorText(err, "Couldn't clear the conversation."));
    }
  };
  const take = (more: File[]) => {
    const r = addFiles(files, more);
    setFiles(r.files);
    if (r.problem) setError(r.problem);
  };
  return (
    <section
      aria-label={`Conversation with ${agent.Name}`}
      className="relative flex h-full min-w-0 flex-1 flex-col"
      onDragOver={(e) => {
        if (![...e.dataTransfer.types].includes('Files')) return;
        e.preventDefault();
        setDragging(true);
      }}
      onDragLeave={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setDragging(false);
      }}
      onDrop={(e) => {
        if (!e.dataTransfer.files.length) return;
        e.preventDefault();
        setDragging(false);
        take([...e.dataTransfer.files]);
      }}
    >
      {dragging && (
        <div className="pointer-events-none absolute inset-2 z-10 flex items-center justify-center rounded-xl border-2 border-dashed border-[var(--color-accent)] bg-[var(--card-surface)]/90 text-sm">
          Drop to send to {agent.Name}
        </div>
      )}
      <AgentChatHeader agent={agent} activity={speaking} animate={voice.active} headerAction={headerAction} canStartOver={lines.length > 0} busy={sending} onStartOver={() => void startOver()} />
      <div className="min-h-0 flex-1 space-y-3 overflow-y-auto p-4" data-testid="agent-messages">
        {loaded && lines.length === 0 && !error && (
          <div className="mx-auto mt-10 flex max-w-md flex-col items-center gap-2 text-center">
            <Avatar variant="bot" name={agent.Name} seed={agent.PortraitSeed} size={56} />
            <h3 className="text-base font-semibold">Talk to {agent.Name}</h3>
            <p className="text-sm text-[var(--card-muted)]">{emptyIntro(agent)}</p>
          </div>
        )}
        {lines.map((l) => (
          <AgentMessageRow
            key={l.id}
            line={l}
            agent={agent}
            filesLine={sending && l.id.startsWith('pending-') && sendingCount > 0 ? sendingFilesLine(sendingCount) : null}
            openInline={openInline}
            onOpenTask={(id) => canvas.task(id, 'Task')}
          />
        ))}
        {sending && <Thinking agent={agent} />}
        {voice.state === 'error' && (
          <p role="alert" className="text-xs text-[var(--tone-danger)]">{voice.error || 'Voice stopped. Tap the voice button to try again.'}</p>
        )}
        {error && <p role="alert" className="rounded-md border border-[var(--tone-danger)] px-3 py-2 text-sm text-[var(--tone-danger)]">{error}</p>}
        <div ref={end} />
      </div>
      <div className="p-3">
        <FileTray files={files} onRemove={(i) => setFiles((f) => f.filter((_, j) => j !== i))} disabled={sending} />
        <Composer
          value={text}
          onChange={setText}
          onSubmit={() => void send()}
          placeholder={voice.active ? `Talking with ${agent.Name}… or type` : `Message ${agent.Name}…`}
          sending={sending}
          dictationSession={dictation}
          hasAttachments={files.length > 0}
          onAttach={take}
          voiceState={voice.state as ComposerVoiceState}
          leadingControl={voiceOn && <VoiceButton state={voice.state} level={voice.level} outputLevel={voice.outputLevel} onStart={voice.start} onStop={voice.stop} onPrepare={voice.prepare} />}
          bottomDecoration={<VoiceGlow state={voice.state} level={voice.level} outputLevel={voice.outputLevel} />}
        />
      </div>
    </section>
  );
}

// AgentChatHeader: the agent's portrait (moving with the voice), name and
// role, and the way to start over.
function AgentChatHeader({ agent, activity, animate, headerAction, canStartOver, busy, onStartOver }: {
  agent: Agent;
  activity: 'speaking' | 'listening' | 'thinking' | 'idle';
  animate: boolean;
  headerAction?: ReactNode;
  canStartOver: boolean;
  busy: boolean;
  onStartOver: () => void;
}) {
  return (
    <header className="flex items-center gap-2 border-b border-[var(--card-border)] px-4 py-2">
      <Avatar variant="bot" name={agent.Name} seed={agent.PortraitSeed} size={32} activity={activity} animate={animate} />
      <div>
        <h2 className="text-sm font-semibold">{agent.Name}</h2>
        <p className="text-xs text-[var(--card-muted)]">{roleLabel(agent.Role)}</p>
      </div>
      <span className="ml-auto" />
      {headerAction}
      {canStartOver && (
        <button
          type="button"
          title="Start over"
          aria-label={`Start the conversation with ${agent.Name} over`}
          onClick={onStartOver}
          disabled={busy}
          className="inline-flex items-center gap-1 rounded-md border border-[var(--card-border)] px-2 py-1 text-xs disabled:opacity-50"
        >
          <RotateCcw size={12} aria-hidden />
          Start over
        </button>
      )}
    </header>
  );
}

// AgentMessageRow: one message of the conversation with its files and, for a
// reply that made one, its chat card, read from the organisation's shared
// chat cards (loaded once a row shows a card).
function AgentMessageRow({ line: l, agent, filesLine, openInline, onOpenTask }: {
  line: Line;
  agent: Agent;
  filesLine: string | null;
  openInline?: (code: string) => void;
  onOpenTask: (id: string) => void;
}) {
  const { client } = useServerClient();
  const { cards, put, reload } = useChatCards(client, !!l.cardId);
  const card = l.cardId ? cards[l.cardId] : undefined;
  return (
    <div className={`flex flex-col gap-1 ${l.role === 'user' ? 'items-end' : ''}`}>
      {l.role === 'user' && client && l.attachments.length > 0 && <SentAttachments client={client} owner={{ agentId: agent.ID }} files={l.attachments} />}
      {l.role === 'user' && l.local && l.local.length > 0 && <SendingFiles files={l.local} />}
      {(l.text || l.role === 'assistant') && (
        <div className="w-full">
          <MessageBubble mine={l.role === 'user'} name={l.role === 'user' ? undefined : agent.Name} avatar={<Avatar variant="bot" name={agent.Name} seed={agent.PortraitSeed} size={28} />}>
            {l.role === 'user' ? <span className="whitespace-pre-wrap">{l.text}</span> : <Markdown content={l.text} onOpenInCanvas={openInline} />}
          </MessageBubble>
        </div>
      )}
      {filesLine && <p className="text-xs text-[var(--card-muted)]">{filesLine}</p>}
      <SavedFiles files={l.saved} />
      {card && (
        <div className="w-full pl-9">
          <ChatCardRenderer card={card} onCardChange={put} onTaskCreated={reload} onOpenTask={onOpenTask} />
        </div>
      )}
    </div>
  );
}
