// The chat page: the conversation list (the manager and the organisation's
// agents) and the open conversation; a direct agent conversation is answered
// within its request.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useSearchParams } from 'react-router';
import { Bot, RotateCcw } from 'lucide-react';
import { useOrganizations } from '../app/auth';
import { useAgentsData } from '../app/agentsData';
import { useServerClient } from '../app/server';
import { confirm } from '../components/ConfirmDialog';
import { Avatar } from '../components/portraits/Avatar';
import { errorText } from '../lib/errors';
import type { Agent, Obj } from '../lib/server';
import { isManager, roleLabel } from '../roster/vocabulary';
import { Composer, MessageBubble } from './Bubbles';
import { ManagerPanel } from './ManagerPanel';
import { Markdown } from './Markdown';

interface Line {
  id: string;
  role: 'user' | 'assistant';
  text: string;
}

const lineOf = (m: Obj): Line => ({ id: String(m.ID ?? m.id ?? ''), role: m.Role === 'user' ? 'user' : 'assistant', text: String(m.Text ?? m.text ?? '') });

export function AgentChat({ agent }: { agent: Agent }) {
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
        <button type="button" onClick={() => void startOver()} disabled={lines.length === 0} className="ml-auto inline-flex items-center gap-1 rounded-md border border-[var(--card-border)] px-2 py-1 text-xs disabled:opacity-50">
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

export function ChatPage() {
  const { client } = useServerClient();
  const { activeOrgId } = useOrganizations();
  const { agents } = useAgentsData(client, activeOrgId);
  const [params, setParams] = useSearchParams();
  const [selected, setSelected] = useState<string>('manager');
  const [search, setSearch] = useState('');
  useEffect(() => {
    document.title = 'Chat · Fenwy';
  }, []);
  const manager = agents.find((a) => isManager(a.Role, a.Description)) ?? null;
  const others = agents.filter((a) => a !== manager).sort((a, b) => a.Name.localeCompare(b.Name));
  // "?agent=" is read once the agents are known, then dropped from the address.
  const asked = params.get('agent');
  useEffect(() => {
    if (!asked || agents.length === 0) return;
    if (manager && asked === manager.ID) setSelected('manager');
    else if (others.some((a) => a.ID === asked)) setSelected(asked);
    const next = new URLSearchParams(params);
    next.delete('agent');
    setParams(next, { replace: true });
  }, [asked, agents.length]); // eslint-disable-line react-hooks/exhaustive-deps
  const q = search.trim().toLowerCase();
  const managerName = manager?.Name ?? 'Fenwy Manager';
  const shownOthers = others.filter((a) => !q || a.Name.toLowerCase().includes(q));
  const showManager = !q || managerName.toLowerCase().includes(q);
  const open = others.find((a) => a.ID === selected) ?? null;
  return (
    <div className="flex h-full">
      <nav aria-label="Conversations" className="flex w-[280px] shrink-0 flex-col border-r border-[var(--card-border)] p-3">
        <h1 className="mb-2 text-sm font-semibold">Conversations</h1>
        <input aria-label="Search conversations" placeholder="Search conversations…" value={search} onChange={(e) => setSearch(e.target.value)} className="mb-3 rounded-md border border-[var(--card-border)] bg-transparent px-2 py-1 text-sm" />
        {(showManager || shownOthers.length > 0) && (
          <div role="group" aria-label="Agents" className="flex flex-col gap-0.5">
            <h2 className="px-1 text-xs text-[var(--card-muted)]">Agents</h2>
            {showManager && (
              <button type="button" aria-pressed={selected === 'manager'} onClick={() => setSelected('manager')} className={`flex items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm ${selected === 'manager' ? 'bg-[var(--card-subtle)]' : ''}`}>
                {manager ? <Avatar variant="bot" name={manager.Name} seed={manager.PortraitSeed} size={24} /> : <Bot size={18} aria-hidden />}
                <span className="flex-1 truncate">{managerName}</span>
              </button>
            )}
            {shownOthers.map((a) => (
              <button key={a.ID} type="button" aria-label={`Talk to ${a.Name}, ${roleLabel(a.Role)}`} aria-pressed={selected === a.ID} onClick={() => setSelected(a.ID)} className={`flex items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm ${selected === a.ID ? 'bg-[var(--card-subtle)]' : ''}`}>
                <Avatar variant="bot" name={a.Name} seed={a.PortraitSeed} size={24} />
                <span className="flex-1 truncate">{a.Name}</span>
                <span className="text-xs text-[var(--card-muted)]">{roleLabel(a.Role)}</span>
              </button>
            ))}
          </div>
        )}
        {q && !showManager && shownOthers.length === 0 && <p className="text-sm text-[var(--card-muted)]">No matching conversations.</p>}
      </nav>
      <div className="flex min-w-0 flex-1">{open ? <AgentChat key={open.ID} agent={open} /> : <ManagerPanel />}</div>
    </div>
  );
}
