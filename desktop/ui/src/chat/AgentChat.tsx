// The chat page's direct agent conversation: answered within its request.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { RotateCcw } from 'lucide-react';
import { useServerClient } from '../app/server';
import { confirm } from '../components/ConfirmDialog';
import { Avatar } from '../components/portraits/Avatar';
import { errorText } from '../lib/errors';
import type { Agent, Obj } from '../lib/server';
import { roleLabel } from '../roster/vocabulary';
import { Composer, MessageBubble } from './Bubbles';
import { Markdown } from './Markdown';

interface Line {
  id: string;
  role: 'user' | 'assistant';
  text: string;
}

const lineOf = (m: Obj): Line => ({ id: String(m.ID ?? m.id ?? ''), role: m.Role === 'user' ? 'user' : 'assistant', text: String(m.Text ?? m.text ?? '') });

export function AgentChat({ agent, headerAction }: { agent: Agent; headerAction?: ReactNode }) {
  const { client } = useServerClient();
  const [lines, setLines] = useState<Line[]>([]);
  const [text, setText] = useState('');
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const end = useRef<HTMLDivElement>(null);
  const load = useCallback(async () => {
    if (!client) return;
    try {
      setLines(((await client.listAgentMessages(agent.ID)).messages ?? []).map(lineOf));
      setError(null);
    } catch (err) {
      setError(errorText(err, "Couldn't load this conversation. Try again."));
    }
  }, [client, agent.ID]);
  useEffect(() => {
    setLines([]);
    void load();
  }, [load]);
  useEffect(() => {
    end.current?.scrollIntoView({ block: 'end' });
  }, [lines.length]);
  const send = async () => {
    const t = text.trim();
    if (!client || !t || sending) return;
    const pending: Line = { id: `pending-${Date.now()}`, role: 'user', text: t };
    setLines((l) => [...l, pending]);
    setText('');
    setSending(true);
    setError(null);
    try {
      const r = await client.sendAgentMessage(agent.ID, t);
      setLines((l) => [...l.filter((x) => x.id !== pending.id), lineOf((r as unknown as { sent: Obj }).sent ?? { Role: 'user', Text: t }), lineOf(r.message)]);
    } catch (err) {
      setLines((l) => l.filter((x) => x.id !== pending.id));
      setText(t);
      setError(errorText(err, "Couldn't send that message. Try again."));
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
      setLines([]);
    } catch (err) {
      setError(errorText(err, "Couldn't clear this conversation. Try again."));
    }
  };
  return (
    <section aria-label={`Conversation with ${agent.Name}`} className="flex h-full min-w-0 flex-1 flex-col">
      <header className="flex items-center gap-2 border-b border-[var(--card-border)] px-4 py-2">
        <Avatar variant="bot" name={agent.Name} seed={agent.PortraitSeed} size={28} />
        <div>
          <h2 className="text-sm font-semibold">{agent.Name}</h2>
          <p className="text-xs text-[var(--card-muted)]">{roleLabel(agent.Role)}</p>
        </div>
        <span className="ml-auto" />
        {headerAction}
        <button type="button" onClick={() => void startOver()} disabled={lines.length === 0} className=" inline-flex items-center gap-1 rounded-md border border-[var(--card-border)] px-2 py-1 text-xs disabled:opacity-50">
          <RotateCcw size={12} aria-hidden />
          Start over
        </button>
      </header>
      <div className="min-h-0 flex-1 space-y-3 overflow-y-auto p-4" data-testid="agent-messages">
        {lines.length === 0 && <p className="text-center text-sm text-[var(--card-muted)]">Say hello to {agent.Name}.</p>}
        {lines.map((l) => (
          <MessageBubble key={l.id} mine={l.role === 'user'} name={l.role === 'user' ? undefined : agent.Name} avatar={<Avatar variant="bot" name={agent.Name} seed={agent.PortraitSeed} size={24} />}>
            {l.role === 'user' ? <span className="whitespace-pre-wrap">{l.text}</span> : <Markdown content={l.text} />}
          </MessageBubble>
        ))}
        {sending && <p className="text-xs text-[var(--card-muted)]">{agent.Name} is thinking</p>}
        <div ref={end} />
      </div>
      {error && <p role="alert" className="px-4 text-sm text-[var(--tone-danger)]">{error}</p>}
      <div className="p-3">
        <Composer value={text} onChange={setText} onSubmit={() => void send()} placeholder={`Message ${agent.Name}…`} sending={sending} dictation={false} />
      </div>
    </section>
  );
}

