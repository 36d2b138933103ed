import { useCallback, useEffect, useMemo, useState } from 'react';
import { Link } from 'react-router';
import { MessageCircle, Pencil } from 'lucide-react';
import { useServerClient } from '../app/server';
import { useInvalidate, useServerRead } from '../app/serverData';
import { offDutyActivity } from '../components/portraits/portrait';
import type { Agent } from '../lib/server';
import { cardAgent, readAlbum, rosterSections, taskCount, type Album, type RosterCard } from './album';
import { PRIMARY, SECONDARY } from './AgentForm';
import { EditAgentDrawer, onRosterChanged, openNewAgent, openSuggest } from './drawers';
import { TradingCard, type CardBadge } from './TradingCard';
import { classLabel, classShortLabel, compactCount, roleLabel } from './vocabulary';

const MARKS: { key: 'Shipped' | 'Asked' | 'BurnedCap'; label: string; why: string; color: CardBadge['color'] }[] = [
  { key: 'Shipped', label: 'Shipped', why: 'finished work that shipped', color: 'green' },
  { key: 'Asked', label: 'Asked', why: 'stopped to ask a person a question', color: 'blue' },
  { key: 'BurnedCap', label: 'Hit cap', why: 'ran up to its spending cap', color: 'orange' },
];
const MARK_TONE = { green: 'bg-emerald-500 text-white', blue: 'bg-sky-500 text-white', orange: 'bg-orange-500 text-white', gray: '', violet: '' };

function RosterCardView({ card, agent, idle, lead, onEdit }: { card: RosterCard; agent?: Agent; idle?: boolean; lead?: boolean; onEdit?: (a: Agent) => void }) {
  const memorial = !!card.Memorial;
  const seed = card.PortraitSeed || card.Name;
  const tokens = card.TokensUnknown ? null : (card.Tokens ?? null);
  const model = card.Model ?? String(agent?.Model ?? '');
  const cls = card.ComputerClass ?? String(agent?.ComputerClass ?? '');
  const badge: CardBadge | null = memorial || idle === undefined ? null : idle ? { label: 'Free', color: 'green' } : { label: 'Working', color: 'blue' };
  const marks = MARKS.filter((m) => card[m.key]);
  const facts = [
    <span key="t" title="Tokens">{compactCount(tokens)} tokens</span>,
    <span key="n">{taskCount(card.Tasks ?? 0)}</span>,
  ];
  if (!memorial) {
    facts.push(<span key="m">{model === 'auto' ? 'Auto' : model || '—'}</span>);
    facts.push(<span key="c" title={cls ? classLabel(cls) : 'No computer'}>{classShortLabel(cls)}</span>);
  }
  return (
    <TradingCard
      seed={seed}
      name={card.Name}
      role={`${roleLabel(card.Role)}${(card.Generation ?? 1) > 1 ? ` · G${card.Generation}` : ''}`}
      activity={memorial ? offDutyActivity(seed) : undefined}
      tokens={tokens}
      memorial={memorial}
      subtitle={memorial ? card.Epitaph || 'Enjoying a well-earned break.' : undefined}
      badge={badge}
      lead={lead}
      facts={facts}
      overPortrait={
        marks.length
          ? marks.map((m) => (
              <span key={m.key} title={`${m.label} — ${m.why}`} className={`rounded-full px-1.5 text-[10px] font-semibold ${MARK_TONE[m.color]}`}>
                {m.label}
              </span>
            ))
          : undefined
      }
      menu={
        !memorial && agent ? (
          <>
            <button type="button" aria-label={`Edit ${card.Name}`} title={`Edit ${card.Name}`} onClick={() => onEdit?.(agent)} className="rounded p-1 hover:bg-[var(--card-border)]">
              <Pencil size={12} aria-hidden />
            </button>
            <Link aria-label={`Talk to ${card.Name}`} title={`Talk to ${card.Name}`} to={`/chat?agent=${encodeURIComponent(agent.ID)}`} className="rounded p-1 hover:bg-[var(--card-border)]">
              <MessageCircle size={12} aria-hidden />
            </Link>
          </>
        ) : undefined
      }
    />
  );
}

const EMPTY_ALBUM: Album = { collectibles: [], managerTasks: 0, managerTokens: null, idle: {} };
const NO_AGENTS: Agent[] = [];

const GRID = 'grid grid-cols-[repeat(auto-fill,minmax(160px,180px))] gap-3';

export function AgentsPage() {
  const { client } = useServerClient();
  const [editing, setEditing] = useState<Agent | null>(null);
  // The album and the agents are shared reads of the data layer (the chat
  // page reads the same album, the layout the same agents), read when the
  // page is shown, for each organisation, and again after every create or
  // save. Each half fails on its own and quietly: the sections keep what
  // they had.
  const albumData = useServerRead('GET /album', client, (c) => c.album()).data;
  const album: Album = useMemo(() => (albumData ? readAlbum(albumData) : EMPTY_ALBUM), [albumData]);
  const agents: Agent[] = useServerRead('GET /agents', client, (c) => c.listAgents()).data?.agents ?? NO_AGENTS;
  const invalidate = useInvalidate();
  const reload = useCallback(() => void invalidate('GET /album', 'GET /agents'), [invalidate]);
  useEffect(() => onRosterChanged(reload), [reload]);
  const sections = rosterSections(album, agents);
  const view = (c: RosterCard, lead = false) => {
    const agent = cardAgent(c, agents);
    return <RosterCardView key={c.ID} card={c} agent={agent} idle={c.Memorial ? undefined : album.idle[c.AgentID]} lead={lead} onEdit={setEditing} />;
  };
  return (
    <div>
      <header className="mb-5 flex items-center gap-2">
        <h1 className="mr-auto text-xl font-semibold">Agents</h1>
        <button type="button" className={SECONDARY} onClick={() => openSuggest()}>
          Who do I need?
        </button>
        <button type="button" className={PRIMARY} onClick={() => openNewAgent('')}>
          New agent
        </button>
      </header>
      {sections.manager.length > 0 && (
        <section aria-label="Fenwy Manager" className="mb-6">
          <h2 className="mb-2 text-sm font-semibold">Fenwy Manager</h2>
          <div className={GRID}>{sections.manager.map((c) => view(c, true))}</div>
        </section>
      )}
      <section aria-label="Live" className="mb-6">
        <h2 className="mb-2 text-sm font-semibold">Live</h2>
        {sections.live.length ? <div className={GRID}>{sections.live.map((c) => view(c))}</div> : <p className="text-sm text-[var(--card-muted)]">No one on the books yet.</p>}
      </section>
      <section aria-label="Retired">
        <h2 className="text-sm font-semibold">Retired</h2>
        <p className="mb-2 text-xs text-[var(--card-muted)]">Off duty after their roster finished.</p>
        {sections.retired.length ? <div className={GRID}>{sections.retired.map((c) => view(c))}</div> : <p className="text-sm text-[var(--card-muted)]">No retired agents yet.</p>}
      </section>
      <EditAgentDrawer agent={editing} onClose={() => setEditing(null)} />
    </div>
  );
}
