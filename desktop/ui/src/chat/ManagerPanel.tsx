import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { X } from 'lucide-react';
import { useServerClient } from '../app/server';
import { Avatar } from '../components/portraits/Avatar';
import type { ChatCard } from '../lib/server';
import { FileTray, SavedFiles, SendingFiles, SentAttachments } from './attachments';
import { Composer, MessageBubble, appendDictation, type VoiceState as ComposerVoiceState } from './Bubbles';
import { CardButton, CardFrame } from './CardFrame';
import { legacyDraft } from './cards';
import { ChatCardRenderer, LegacyDraftCard, PermissionCard } from './ChatCards';
import { useChatCanvas } from './canvas';
import { useConversation, type ConversationMessage } from './conversation';
import { addFiles } from './files';
import { SLASH_COMMANDS, confirmTitle, interceptCommand, slashSuggestions, toolLabel } from './manager';
import { Markdown } from './Markdown';
import { VoiceButton, VoiceGlow, useComposerDictation, useVoiceAvailable, useVoiceConversation } from './voice/hooks';

// The roster dialogs ("/agent", "/suggest") are supplied by the agents pages.
let rosterDialogs: { newAgent: (description: string) => void; suggest: (brief: string) => void } | null = null;
export function setRosterDialogs(d: typeof rosterDialogs) {
  rosterDialogs = d;
}

// cardTree: the root card then its children breadth first, by creation time.
export function cardTree(cards: Record<string, ChatCard>, rootId: string): ChatCard[] {
  const root = cards[rootId];
  if (!root) return [];
  const all = Object.values(cards);
  const stageTasks = new Set(all.filter((c) => c.Type === 'task_stage').map((c) => String(c.EntityRefs?.task_id ?? '')));
  const hidden = (c: ChatCard) => c.Type === 'shortcut' && c.Content?.view === 'channel' && stageTasks.has(String(c.EntityRefs?.task_id ?? ''));
  const out: ChatCard[] = [];
  const queue = [root];
  const seen = new Set<string>();
  while (queue.length) {
    const c = queue.shift()!;
    if (seen.has(c.ID)) continue;
    seen.add(c.ID);
    if (!hidden(c)) out.push(c);
    queue.push(...all.filter((x) => x.ParentCardID === c.ID).sort((a, b) => String(a.CreatedAt ?? '').localeCompare(String(b.CreatedAt ?? ''))));
  }
  return out;
}

function Message({ m }: { m: ConversationMessage }) {
  const { client } = useServerClient();
  const { cards, thinking, send, answerPermission, managerName, managerSeed, rememberCard } = useConversation();
  const canvas = useChatCanvas();
  const openTask = (id: string, c: ChatCard) => canvas?.open({ kind: 'task', taskId: id, title: typeof c.Content?.title === 'string' && c.Content.title ? c.Content.title : 'Task' });
  const mine = m.role === 'user';
  const legacy = !m.cardId && !(m.cardIds ?? []).length ? legacyDraft(m.form, m.fields) : null;
  const trees = [...(m.cardIds ?? []), ...(m.cardId && !(m.cardIds ?? []).includes(m.cardId) ? [m.cardId] : [])].flatMap((id) => cardTree(cards, id));
  const steps = [...new Set(m.steps ?? [])];
  return (
    <div className="space-y-2" data-message-id={m.id}>
      {client && m.attachments?.length ? (
        <SentAttachments client={client} owner={{ agentId: 'manager' }} files={m.attachments} />
      ) : m.localFiles?.length ? (
        <SendingFiles files={m.localFiles} />
      ) : null}
      {(!mine || m.text) && (
        <MessageBubble mine={mine} avatar={!mine ? <Avatar variant="bot" name={managerName} seed={managerSeed} size={28} /> : undefined} name={!mine ? managerName : undefined}>
          {steps.length > 0 && (
            <div role="list" aria-label="Tools used" className="mb-1 flex flex-wrap gap-1">
              {steps.map((s) => (
                <span role="listitem" key={s} className="rounded-full bg-[var(--card-subtle)] px-2 py-0.5 text-[11px]">{toolLabel(s)}</span>
              ))}
            </div>
          )}
          {mine ? <span className="whitespace-pre-wrap">{m.text}</span> : <Markdown content={m.text} />}
        </MessageBubble>
      )}
      {m.saved?.length ? <SavedFiles files={m.saved} /> : null}
      {m.command && (
        <CardFrame
          kind="Confirm"
          title={confirmTitle(m.command)}
          context="Nothing runs until you confirm."
          status="Needs your confirmation"
          tone="attention"
          actions={
            <CardButton primary disabled={thinking} onClick={() => void send('', m.command)}>
              Confirm
            </CardButton>
          }
        />
      )}
      {m.permission && <PermissionCard permission={m.permission} disabled={thinking} onAnswer={(answer) => void answerPermission(m.id, m.permission!, answer)} />}
      {trees.map((c) => (
        <ChatCardRenderer key={c.ID} card={c} onCardChange={rememberCard} onOpenTask={(id) => openTask(id, c)} />
      ))}
      {legacy && <LegacyDraftCard {...legacy} />}
    </div>
  );
}

const STARTERS = ['List my Pravik projects', 'What are my open issues?', 'How are my tasks doing?', '/help'];

export function ManagerPanel({ active = true, onClose, headerAction }: { active?: boolean; onClose?: () => void; headerAction?: ReactNode }) {
  const conv = useConversation();
  const { client } = useServerClient();
  // Voice: the model's requests go through this chat; what the person said
  // and the model's own replies join the feed.
  const voice = useVoiceConversation(client, {
    askManager: conv.voiceAsk,
    answerPermission: conv.voiceAnswer,
    onUserSpeech: (t) => conv.addVoiceMessage('user', t),
    onVoiceReply: (t) => conv.addVoiceMessage('assistant', t),
  });
  const voiceOn = useVoiceAvailable(client);
  const inputRef = useRef(conv.input);
  inputRef.current = conv.input;
  const dictation = useComposerDictation(client, (piece) => conv.setInput(appendDictation(inputRef.current, piece)));
  useEffect(() => {
    if (!voice.active) return;
    const esc = (e: globalThis.KeyboardEvent) => e.key === 'Escape' && voice.stop();
    document.addEventListener('keydown', esc);
    return () => document.removeEventListener('keydown', esc);
  }, [voice.active, voice.stop]);
  const [files, setFiles] = useState<File[]>([]);
  const [problem, setProblem] = useState<string | null>(null);
  const [hi, setHi] = useState(0);
  const [dragging, setDragging] = useState(false);
  const [menu, setMenu] = useState(false);
  const [atLatest, setAtLatest] = useState(true);
  const [missed, setMissed] = useState(0);
  const justSent = useRef(false);
  const feed = useRef<HTMLDivElement>(null);
  const menuBox = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!menu) return;
    const down = (e: MouseEvent) => !menuBox.current?.contains(e.target as Node) && setMenu(false);
    document.addEventListener('mousedown', down);
    return () => document.removeEventListener('mousedown', down);
  }, [menu]);
  const ref = useRef<HTMLTextAreaElement>(null);
  const end = useRef<HTMLDivElement>(null);
  const suggestions = slashSuggestions(conv.input);
  useEffect(() => setHi(0), [conv.input]);
  useEffect(() => {
    if (!active) return;
    const t = setTimeout(() => ref.current?.focus(), 200);
    return () => clearTimeout(t);
  }, [active]);
  // Follow the feed while the person is at its end (or just sent); else count what they missed.
  useEffect(() => {
    if (atLatest || justSent.current) {
      justSent.current = false;
      end.current?.scrollIntoView?.({ behavior: 'smooth' });
      setMissed(0);
    } else setMissed((n) => n + 1);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [conv.messages, conv.thinking]);
  const onScroll = () => {
    const el = feed.current;
    if (!el) return;
    const at = el.scrollHeight - el.scrollTop - el.clientHeight < 120;
    setAtLatest(at);
    if (at) setMissed(0);
  };
  const insert = (text: string) => {
    conv.setInput(text);
    ref.current?.focus();
  };
  const submit = async () => {
    const local = interceptCommand(conv.input, files.length > 0);
    if (local) {
      if (local.kind === 'agent') rosterDialogs?.newAgent(local.rest);
      else rosterDialogs?.suggest(local.rest);
      conv.setInput('');
      return;
    }
    const sending = files;
    setFiles([]);
    setProblem(null);
    justSent.current = true;
    let refused = -1;
    const ok = await conv.send(conv.input, undefined, sending, (i, sentence) => {
      refused = i;
      setProblem(sentence);
    });
    if (!ok && sending.length) setFiles(sending.filter((_, i) => i !== refused));
  };
  const keys = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (suggestions.length === 0) return;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const n = suggestions.length;
      setHi((h) => (h + (e.key === 'ArrowDown' ? 1 : n - 1)) % n);
    } else if (e.key === 'Tab') {
      e.preventDefault();
      insert((suggestions[hi] ?? suggestions[0]).insert);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      conv.setInput('');
    } else if (e.key === 'Enter' && !e.shiftKey) {
      const s = suggestions[hi];
      if (s && conv.input.trim().toLowerCase() !== s.command) {
        e.preventDefault();
        insert(s.insert);
      }
    }
  };
  return (
    <section
      aria-label="Fenwy Manager"
      className="relative flex h-full min-h-0 flex-col"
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
        const r = addFiles(files, [...e.dataTransfer.files]);
        setFiles(r.files);
        setProblem(r.problem);
      }}
    >
      {dragging && (
        <div className="pointer-events-none absolute inset-2 z-10 flex items-center justify-center rounded-xl border-2 border-dashed border-[var(--color-accent)] bg-[var(--card-surface)]/90 text-sm">
          Drop to send to {conv.managerName}
        </div>
      )}
      <header className="flex items-center gap-2 border-b border-[var(--card-border)] px-3 py-2">
        <Avatar variant="bot" name={conv.managerName} seed={conv.managerSeed} size={24} activity={conv.thinking ? 'thinking' : 'idle'} />
        <span className="flex-1 truncate text-sm font-semibold">{conv.managerName}</span>
        {headerAction}
        <div className="relative" ref={menuBox}>
          <button type="button" aria-label="Commands" aria-haspopup="menu" aria-expanded={menu} onClick={() => setMenu((o) => !o)} className="rounded-md px-1.5 py-0.5 font-mono text-xs hover:bg-[var(--card-subtle)]">
            /
          </button>
          {menu && (
            <div role="menu" aria-label="Slash commands" className="absolute right-0 z-20 mt-1 max-h-80 w-72 overflow-y-auto rounded-lg border border-[var(--card-border)] bg-[var(--card-surface)] py-1 shadow-lg">
              {SLASH_COMMANDS.map((c) => (
                <button key={c.command} type="button" role="menuitem" onClick={() => { setMenu(false); insert(c.insert); }} className="block w-full px-3 py-1.5 text-left text-xs hover:bg-[var(--card-subtle)]">
                  <span className="font-mono">{c.command}</span> <span className="text-[var(--card-muted)]">{c.hint}</span>
                </button>
              ))}
            </div>
          )}
        </div>
        {onClose && (
          <button type="button" aria-label="Close Manager" onClick={onClose} className="rounded-md p-1 hover:bg-[var(--card-subtle)]">
            <X size={15} aria-hidden />
          </button>
        )}
      </header>
      <div ref={feed} onScroll={onScroll} data-testid="manager-feed" className="relative min-h-0 flex-1 space-y-3 overflow-y-auto p-3">
        {conv.messages.map((m) => (
          <Message key={m.id} m={m} />
        ))}
        {conv.thinking && <p className="animate-pulse text-xs text-[var(--card-muted)]">••• Working…</p>}
        {conv.messages.length <= 1 && !conv.thinking && (
          <div className="flex flex-wrap gap-2">
            {STARTERS.map((s) => (
              <button key={s} type="button" onClick={() => void conv.send(s)} className="rounded-full border border-[var(--card-border)] px-3 py-1 text-xs">{s}</button>
            ))}
          </div>
        )}
        {voice.state === 'error' && (
          <p role="alert" className="text-xs" style={{ color: 'var(--tone-danger)' }}>
            {voice.error || 'Voice stopped. Tap the conversation button to retry.'}
          </p>
        )}
        <div ref={end} />
        {missed > 0 && !atLatest && (
          <button
            type="button"
            onClick={() => {
              setMissed(0);
              setAtLatest(true);
              end.current?.scrollIntoView?.({ behavior: 'smooth' });
            }}
            className="sticky bottom-2 left-1/2 -translate-x-1/2 rounded-full bg-[var(--color-accent)] px-3 py-1 text-xs text-white shadow"
          >
            New updates ↓
          </button>
        )}
      </div>
      <div className="space-y-2 border-t border-[var(--card-border)] p-3">
        {problem && <p role="alert" className="text-xs" style={{ color: 'var(--tone-danger)' }}>{problem}</p>}
        <FileTray files={files} onRemove={(i) => setFiles((f) => f.filter((_, j) => j !== i))} disabled={conv.thinking} />
        <Composer
          value={conv.input}
          onChange={conv.setInput}
          onSubmit={() => void submit()}
          placeholder={`Ask ${conv.managerName}…`}
          sending={conv.thinking}
          textareaRef={ref}
          onKeyDown={keys}
          hasAttachments={files.length > 0}
          voiceState={voice.state as ComposerVoiceState}
          dictationSession={dictation}
          leadingControl={
            voiceOn && (
              <VoiceButton state={voice.state} level={voice.level} outputLevel={voice.outputLevel} onStart={voice.start} onStop={voice.stop} onPrepare={voice.prepare} />
            )
          }
          bottomDecoration={<VoiceGlow state={voice.state} level={voice.level} outputLevel={voice.outputLevel} />}
          onAttach={(more) => {
            const r = addFiles(files, more);
            setFiles(r.files);
            setProblem(r.problem);
          }}
          onPaste={(e) => {
            const pasted = [...e.clipboardData.files];
            if (!pasted.length) return;
            e.preventDefault();
            const r = addFiles(files, pasted);
            setFiles(r.files);
            setProblem(r.problem);
          }}
          overlay={
            suggestions.length > 0 && (
              <ul role="listbox" aria-label="Slash commands" className="max-h-64 overflow-y-auto rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] py-1 shadow-lg">
                {suggestions.map((s, i) => (
                  <li key={s.command} role="option" aria-selected={i === hi} onMouseDown={(e) => { e.preventDefault(); insert(s.insert); }} className={`cursor-pointer px-3 py-1.5 text-xs ${i === hi ? 'bg-[var(--card-subtle)]' : ''}`}>
                    <span className="font-mono">{s.command}</span> <span className="text-[var(--card-muted)]">{s.hint}</span>
                  </li>
                ))}
              </ul>
            )
          }
        />
      </div>
    </section>
  );
}

export function ManagerSidePanel({ open, onClose }: { open: boolean; onClose: () => void }) {
  return (
    <aside
      aria-hidden={open ? undefined : true}
      inert={!open}
      className="shrink-0 overflow-hidden border-l border-[var(--card-border)] bg-[var(--card-surface)] transition-[width] duration-300"
      style={{ width: open ? 'min(28rem, 100vw)' : 0 }}
    >
      <div className="h-full w-[min(28rem,100vw)]">
        <ManagerPanel active={open} onClose={onClose} />
      </div>
    </aside>
  );
}

