// The marketplace: sample agents and skills built into the interface, to
// search, filter and mark for this visit. A demo feature; no server calls.
import { useRef, useState } from 'react';
import { Link, useLocation } from 'react-router';
import { BadgeCheck, Bot, ChevronLeft, ChevronRight, LayoutGrid, Puzzle, Star, Table2, TrendingDown, TrendingUp, X, Minus } from 'lucide-react';
import { PageShell } from '../pages/PageShell';
import {
  AGENTS, AGENT_CATEGORIES, CATEGORY_COLOURS, SKILLS, SKILL_CATEGORIES, categoryLabel, featured, matchAgent, matchSkill, publishers, toggle, topAgents,
  topSkills, type AgentListing, type SkillListing,
} from './marketplace';

interface CardValue {
  id: string;
  kind: 'agent' | 'skill';
  name: string;
  provider: string;
  description: string;
  category: string;
  count: string;
  rating: number;
  verified: boolean;
  isNew: boolean;
  price: string;
  mark?: string;
}

export const fromAgent = (a: AgentListing): CardValue => ({ id: a.id, kind: 'agent', name: a.name, provider: a.provider, description: a.description, category: categoryLabel('agent', a.categories[0]), count: a.deployments, rating: a.rating, verified: a.verified, isNew: a.isNew, price: a.price, ...(a.mark ? { mark: a.mark } : {}) });
export const fromSkill = (s: SkillListing): CardValue => ({ id: s.id, kind: 'skill', name: s.name, provider: s.provider ?? 'Community', description: s.description, category: categoryLabel('skill', s.category), count: s.installs, rating: s.rating, verified: s.verified, isNew: s.isNew, price: 'Free' });

export function ListingCard({ v, marked, onToggle, featuredCard, list }: { v: CardValue; marked: boolean; onToggle: () => void; featuredCard?: boolean; list?: boolean }) {
  const Icon = v.kind === 'agent' ? Bot : Puzzle;
  return (
    <article data-listing={v.id} className={`rounded-xl border border-[var(--card-border)] p-4 text-sm ${featuredCard ? 'bg-[var(--tone-info-soft)]' : 'bg-[var(--card-surface)]'} ${list ? 'grid grid-cols-3 items-center gap-3' : 'flex flex-col gap-2'}`}>
      {featuredCard && <p className="text-xs text-[var(--card-muted)]"> Featured {v.kind}</p>}
      <div className="flex items-center gap-2">
        {v.mark ? (
          <img src={v.mark} alt="" width={36} height={36} className="h-9 w-9 rounded-lg object-cover" />
        ) : (
          <span className="flex h-9 w-9 items-center justify-center rounded-lg text-white" style={{ background: '#7c3aed' }}>
            <Icon size={18} aria-hidden />
          </span>
        )}
        <div className="min-w-0">
          <h3 className="font-medium">
            {v.name} {v.isNew && <span className="rounded bg-[var(--tone-success-soft)] px-1 text-[10px] text-[var(--tone-success)]">New</span>}
          </h3>
          <p className="flex items-center gap-1 text-xs text-[var(--card-muted)]">
            {v.provider}
            {v.verified && (
              <span role="img" aria-label="Verified publisher" title="Verified publisher">
                <BadgeCheck size={12} aria-hidden />
              </span>
            )}
          </p>
        </div>
      </div>
      <p className="line-clamp-2 text-[var(--card-muted)]">{v.description}</p>
      {/* In a narrow card the figures and the button go below together rather than past its edge. */}
      <div className="flex flex-wrap items-center gap-x-2 gap-y-1 text-xs">
        <span className="flex items-center gap-2">
          <span>{v.category}</span>
          <span>·</span>
          <span>{v.price}</span>
        </span>
        <span className="ml-auto flex items-center gap-2">
          <span title={`${v.count} ${v.kind === 'agent' ? 'deployments' : 'installs'}`}>{v.count}</span>
          <span className="inline-flex items-center gap-0.5" title={`Rating: ${v.rating} out of 5`}>
            <Star size={11} aria-hidden />
            {v.rating}
          </span>
          <button type="button" onClick={onToggle} className={`whitespace-nowrap rounded-md px-2 py-1 ${marked ? 'border border-[var(--card-border)]' : 'bg-[var(--color-accent)] text-white'}`}>
            {v.kind === 'agent' ? (marked ? 'Deployed' : 'Deploy') : marked ? 'Added' : 'Add skill'}
          </button>
        </span>
      </div>
    </article>
  );
}

function Search({ value, onChange, placeholder }: { value: string; onChange: (v: string) => void; placeholder: string }) {
  return (
    <div className="relative">
      <input aria-label={placeholder} placeholder={placeholder} value={value} onChange={(e) => onChange(e.target.value)} className="w-64 rounded-md border border-[var(--card-border)] bg-transparent px-2 py-1 text-sm" />
      {value && (
        <button type="button" aria-label="Clear search" onClick={() => onChange('')} className="absolute right-1 top-1.5">
          <X size={13} aria-hidden />
        </button>
      )}
    </div>
  );
}

function ViewToggle({ view, set }: { view: 'cards' | 'table'; set: (v: 'cards' | 'table') => void }) {
  return (
    <div className="inline-flex rounded-md border border-[var(--card-border)]">
      <button type="button" aria-label="Card view" aria-pressed={view === 'cards'} onClick={() => set('cards')} className="px-2 py-1"><LayoutGrid size={14} aria-hidden /></button>
      <button type="button" aria-label="Table view" aria-pressed={view === 'table'} onClick={() => set('table')} className="px-2 py-1"><Table2 size={14} aria-hidden /></button>
    </div>
  );
}

function useMarks() {
  const [marks, setMarks] = useState<Set<string>>(new Set());
  return { has: (id: string) => marks.has(id), flip: (id: string) => setMarks((m) => toggle(m, id)) };
}

function Grid({ items, view, marks }: { items: CardValue[]; view: 'cards' | 'table'; marks: ReturnType<typeof useMarks> }) {
  return (
    <div className={view === 'cards' ? 'grid grid-cols-1 gap-3 @md:grid-cols-2 @2xl:grid-cols-3' : 'space-y-2'}>
      {items.map((v) => <ListingCard key={v.id} v={v} list={view === 'table'} marked={marks.has(v.id)} onToggle={() => marks.flip(v.id)} />)}
    </div>
  );
}

function Carousel({ marks }: { marks: ReturnType<typeof useMarks> }) {
  const cards = featured().map((f) => (f.kind === 'agent' ? fromAgent(f.item) : fromSkill(f.item)));
  const [at, setAt] = useState(0);
  const strip = useRef<HTMLDivElement>(null);
  const go = (i: number) => {
    setAt(i);
    strip.current?.children[i]?.scrollIntoView({ behavior: 'smooth', block: 'nearest', inline: 'start' });
  };
  return (
    <section aria-label="Featured" className="space-y-2">
      <div ref={strip} className="flex snap-x gap-5 overflow-x-auto" style={{ scrollPaddingLeft: 20 }}>
        {cards.map((v) => (
          <div key={v.id} className="w-full shrink-0 snap-start @md:w-1/2 @2xl:w-1/3">
            <ListingCard v={v} featuredCard marked={marks.has(v.id)} onToggle={() => marks.flip(v.id)} />
          </div>
        ))}
      </div>
      <div className="flex items-center justify-center gap-2">
        <button type="button" aria-label="Previous featured card" disabled={at === 0} onClick={() => go(at - 1)} className="disabled:opacity-40"><ChevronLeft size={16} aria-hidden /></button>
        {cards.map((c, i) => (
          <button key={c.id} type="button" aria-label={`Go to featured card ${i + 1}`} onClick={() => go(i)} className={`h-2 w-2 rounded-full ${i === at ? 'bg-[var(--color-accent)]' : 'bg-[var(--card-border)]'}`} />
        ))}
        <button type="button" aria-label="Next featured card" disabled={at === cards.length - 1} onClick={() => go(at + 1)} className="disabled:opacity-40"><ChevronRight size={16} aria-hidden /></button>
      </div>
    </section>
  );
}

function Home() {
  const [search, setSearch] = useState('');
  const [view, setView] = useState<'cards' | 'table'>('cards');
  const marks = useMarks();
  const q = search.trim();
  const agents = q ? AGENTS.filter((a) => matchAgent(a, q)) : topAgents(6);
  const skills = q ? SKILLS.filter((s) => matchSkill(s, q)) : topSkills(6);
  return (
    <PageShell title="Marketplace" intro="Agents and skills others made.">
      <div className="mb-4 flex items-center gap-2">
        <Search value={search} onChange={setSearch} placeholder="Search marketplace…" />
        <ViewToggle view={view} set={setView} />
      </div>
      {!q && <Carousel marks={marks} />}
      {q && agents.length === 0 && skills.length === 0 ? (
        <p className="text-sm">
          No agents or skills match “{q}”.{' '}
          <button type="button" className="text-[var(--color-accent)]" onClick={() => setSearch('')}>Clear search</button>
        </p>
      ) : (
        <>
          <section aria-label={q ? 'Agents' : 'Top agents'} className="mt-6">
            <div className="mb-2 flex items-center">
              <h2 className="font-medium">{q ? 'Agents' : 'Top agents'}</h2>
              {!q && <Link to="/marketplace/agents" className="ml-auto text-xs text-[var(--color-accent)]">See all {AGENTS.length}</Link>}
            </div>
            <Grid items={agents.map(fromAgent)} view={view} marks={marks} />
          </section>
          <section aria-label={q ? 'Agent skills' : 'Top agent skills'} className="mt-6">
            <div className="mb-2 flex items-center">
              <h2 className="font-medium">{q ? 'Agent skills' : 'Top agent skills'}</h2>
              {!q && <Link to="/marketplace/skills" className="ml-auto text-xs text-[var(--color-accent)]">See all {SKILLS.length}</Link>}
            </div>
            <Grid items={skills.map(fromSkill)} view={view} marks={marks} />
          </section>
        </>
      )}
    </PageShell>
  );
}

const RANKING: [string, string, 'up' | 'down' | 'flat'][] = [['Pull Request Reviewer', '98', 'up'], ['Dependency Sentinel', '94', 'up'], ['Docs Gardener', '90', 'flat'], ['Flaky Test Hunter', '86', 'down'], ['Cluster Janitor', '83', 'flat']];
const TREND = { up: TrendingUp, down: TrendingDown, flat: Minus };

function KindPage({ kind }: { kind: 'agent' | 'skill' }) {
  const [search, setSearch] = useState('');
  const [category, setCategory] = useState('all');
  const [view, setView] = useState<'cards' | 'table'>('cards');
  const marks = useMarks();
  const cats = kind === 'agent' ? AGENT_CATEGORIES : SKILL_CATEGORIES;
  const items =
    kind === 'agent'
      ? [...AGENTS].filter((a) => matchAgent(a, search, category)).sort((a, b) => b.userCount - a.userCount).map(fromAgent)
      : SKILLS.filter((s) => matchSkill(s, search, category)).map(fromSkill);
  const side = kind === 'agent' ? RANKING.map(([n, score, t]) => ({ n, score, t })) : topSkills(5).map((s) => ({ n: s.name, score: s.installs, t: (s.isNew ? 'up' : 'flat') as 'up' | 'flat' }));
  return (
    <div className="mx-auto max-w-6xl">
      <nav aria-label="Breadcrumb" className="text-xs"><Link to="/marketplace" className="text-[var(--color-accent)]">Marketplace</Link></nav>
      <h1 className="text-2xl font-semibold tracking-tight">{kind === 'agent' ? 'Agents' : 'Agent skills'}</h1>
      <div className="my-3 flex items-center gap-2">
        <Search value={search} onChange={setSearch} placeholder={kind === 'agent' ? 'Search agents…' : 'Search skills…'} />
        <ViewToggle view={view} set={setView} />
      </div>
      <div className="mb-3 flex flex-wrap gap-1">
        {cats.map(([id, label]) => (
          <button key={id} type="button" aria-pressed={category === id} onClick={() => setCategory(id)} className={`inline-flex items-center gap-1 rounded-full border px-2 py-0.5 text-xs ${category === id ? 'border-[var(--color-accent)]' : 'border-[var(--card-border)]'}`}>
            {id !== 'all' && <span className="h-1.5 w-1.5 rounded-full" style={{ background: CATEGORY_COLOURS[id] }} />}
            {label}
          </button>
        ))}
      </div>
      <div className="flex gap-6">
        <div className="min-w-0 flex-1">
          {items.length === 0 ? (
            <div className="text-sm">
              <p className="font-medium">{kind === 'agent' ? 'No listings match those filters.' : 'No skills match those filters.'}</p>
              <p className="text-[var(--card-muted)]">Try another category or search term.</p>
              <button type="button" className="text-[var(--color-accent)]" onClick={() => (setSearch(''), setCategory('all'))}>Clear filters</button>
            </div>
          ) : (
            <Grid items={items} view={view} marks={marks} />
          )}
        </div>
        <aside className="hidden w-64 shrink-0 space-y-4 text-sm @2xl:block">
          <section aria-label={kind === 'agent' ? 'Top Agents' : 'Top Skills'}>
            <h2 className="font-medium">{kind === 'agent' ? 'Top Agents' : 'Top Skills'}</h2>
            <ol className="mt-1 space-y-1">
              {side.map((r, i) => {
                const T = TREND[r.t];
                return (
                  <li key={r.n} className="flex items-center gap-2">
                    <span className="w-4 text-[var(--card-muted)]">{i + 1}</span>
                    <span className="flex-1 truncate">{r.n}</span>
                    <span className="text-xs">{r.score}</span>
                    <T size={12} aria-hidden />
                  </li>
                );
              })}
            </ol>
          </section>
          {kind === 'agent' && (
            <section aria-label="Verified publishers">
              <h2 className="font-medium">Verified publishers</h2>
              <ul className="mt-1 space-y-1">
                {publishers().map((p) => (
                  <li key={p.name} className="flex items-center gap-1">
                    {p.name}
                    {p.verified && <BadgeCheck size={12} aria-label="Verified publisher" />}
                    <span className="ml-auto text-xs text-[var(--card-muted)]">{p.count} listings</span>
                  </li>
                ))}
              </ul>
            </section>
          )}
          <section className="rounded-lg border border-[var(--card-border)] p-3">
            <h2 className="font-medium">Bring your own</h2>
            <p className="text-xs text-[var(--card-muted)]">Publish your {kind === 'agent' ? 'agents' : 'skills'} to the marketplace or keep them private to your organization.</p>
            <p className="mt-1 text-xs text-[var(--color-accent)]">Learn more</p>
          </section>
        </aside>
      </div>
    </div>
  );
}

export function MarketplacePage() {
  const { pathname } = useLocation();
  if (pathname.startsWith('/marketplace/agents')) return <KindPage key="agent" kind="agent" />;
  if (pathname.startsWith('/marketplace/skills')) return <KindPage key="skill" kind="skill" />;
  return <Home />;
}
