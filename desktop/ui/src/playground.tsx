import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import './styles.css';
import { BrandMark } from './components/Brand';
import { ConfirmHost, confirm } from './components/ConfirmDialog';
import { Switch } from './components/controls';
import { Avatar } from './components/portraits/Avatar';
import { toneSoft, type Tone } from './components/blocks/taskStatus';
import { StatusCard } from './fleet/FleetPage';
import { statusWord, uptime } from './fleet/fleet';
import { fileGroup } from './drives/drives';
import { formatDollars } from './app/Balance';
import { ListingCard, fromAgent, fromSkill } from './settings/MarketplacePage';
import { AGENTS, SKILLS } from './settings/marketplace';
import { SECTION_SAMPLES } from './playgroundSections';
import { readStored, writeStored } from './lib/storage';

// The component playground: the interface's own pieces with sample records
// and local state only, for design review.
const SECTIONS = [
  'Branding', 'Foundations', 'Drafts & editing', 'Plans & execution', 'Questions & permissions', 'People & resources', 'Shortcuts & overlays',
  'Feedback & states', 'Composer & voice', 'Manager cards', 'Inside a task', 'Accessories & expressions', 'Animated avatars', 'Computer fleet',
  'Drive', 'Chat sessions', 'Settings', 'Agents', 'Header & navigation', 'Marketplace', 'Agents & skills', 'Connections & pickers',
];
const THEME_KEY = 'murvo-playground-theme';
type Theme = 'light' | 'dark' | 'system';
// The brand mock-ups drawn by scripts/pictures.py, with their captions.
const MOCKUPS: [string, string][] = [
  ['app-icon', 'App icon'], ['apparel', 'Apparel'], ['desktop', 'Desktop app'], ['mobile', 'Mobile app'], ['mug', 'Mug'], ['notebook', 'Notebook'],
  ['office', 'Office wall'], ['packaging', 'Packaging'], ['reception', 'Reception'], ['stationery', 'Stationery'], ['kolvis-card', 'Team badge'], ['tote', 'Tote bag'],
];

const slug = (s: string) => s.toLowerCase().replace(/[^a-z0-9]+/g, '-');

function readTheme(): Theme {
  const v = readStored(THEME_KEY);
  return v === 'light' || v === 'dark' ? v : 'system';
}

const TONES: [Tone, string][] = [['neutral', 'Draft'], ['info', 'In progress'], ['attention', 'Needs input'], ['success', 'Completed'], ['danger', 'Failed']];

function Section({ n, title, children }: { n: number; title: string; children?: React.ReactNode }) {
  return (
    <section id={slug(title)} aria-label={title} className="scroll-mt-14 border-b border-[var(--card-border)] py-8">
      <h2 className="mb-4 text-lg font-semibold">
        <span className="mr-2 text-[var(--card-muted)]">{String(n).padStart(2, '0')}</span>
        {title}
      </h2>
      {children}
    </section>
  );
}

function Playground() {
  const [theme, setTheme] = useState<Theme>(readTheme);
  const [narrow, setNarrow] = useState(false);
  const [answer, setAnswer] = useState('');
  const [message, setMessage] = useState('');
  const [replies, setReplies] = useState<string[]>([]);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState('Compare three laptops under $1,500 and write up the trade-offs.');
  const [notify, setNotify] = useState(true);
  const [marks, setMarks] = useState<Set<string>>(new Set());
  useEffect(() => {
    writeStored(THEME_KEY, theme);
    const dark = theme === 'dark' || (theme === 'system' && window.matchMedia('(prefers-color-scheme: dark)').matches);
    document.documentElement.classList.toggle('dark', dark);
  }, [theme]);
  const send = () => {
    const text = message.trim();
    if (!text) return;
    setMessage('');
    if (/edit|description/i.test(text)) {
      setEditing(true);
      document.getElementById(slug('Drafts & editing'))?.scrollIntoView({ behavior: 'smooth' });
      setReplies((r) => [...r, 'The draft is ready to edit. Save your changes below.']);
    } else setReplies((r) => [...r, `Demo message received: “${text}”. No live service is connected.`]);
  };
  const flip = (id: string) => setMarks((m) => (m.has(id) ? new Set([...m].filter((x) => x !== id)) : new Set([...m, id])));
  return (
    <div className="flex min-h-screen bg-[var(--page-bg)] text-[var(--card-text)]">
      <ConfirmHost />
      <aside className="sticky top-0 hidden h-screen w-60 shrink-0 overflow-y-auto border-r border-[var(--card-border)] p-4 md:block">
        <div className="flex items-center gap-2">
          <BrandMark size={24} />
          <span className="font-semibold">Fenwy</span>
        </div>
        <p className="mt-3 text-[10px] tracking-widest text-[var(--card-muted)]">DESIGN LIBRARY</p>
        <nav aria-label="Sections" className="mt-2 flex flex-col gap-0.5 text-sm">
          {SECTIONS.map((s, i) => (
            <a key={s} href={`#${slug(s)}`} className="rounded px-1 py-0.5 hover:bg-[var(--card-subtle)]">
              {String(i + 1).padStart(2, '0')} {s}
            </a>
          ))}
        </nav>
        <div className="mt-4 rounded-lg bg-[var(--card-subtle)] p-2 text-xs">
          <p className="font-medium">Interactive prototype</p>
          <p>Local examples. No real actions.</p>
          <p>Reload to reset demo state.</p>
        </div>
        <div role="group" aria-label="Theme" className="mt-3 flex gap-1 text-xs">
          {(['light', 'dark', 'system'] as Theme[]).map((t) => (
            <button key={t} type="button" aria-pressed={theme === t} onClick={() => setTheme(t)} className={`rounded px-2 py-0.5 ${theme === t ? 'bg-[var(--color-accent)] text-white' : 'border border-[var(--card-border)]'}`}>
              {t}
            </button>
          ))}
        </div>
      </aside>
      <main className="min-w-0 flex-1 px-8">
        <div className="sticky top-0 z-10 flex items-center border-b border-[var(--card-border)] bg-[var(--page-bg)] py-3">
          <h1 className="font-semibold">Component playground</h1>
          <button type="button" onClick={() => setNarrow((n) => !n)} className="ml-auto rounded-md border border-[var(--card-border)] px-2 py-1 text-xs">
            {narrow ? 'Fluid width' : 'Narrow preview'}
          </button>
        </div>
        <div className={narrow ? 'mx-auto max-w-sm' : ''}>
          {SECTIONS.map((s, i) => (
            <Section key={s} n={i + 1} title={s}>
              {s === 'Branding' && (
                <div className="space-y-4">
                  {/* The marks are drawn in white: each stands on the accent tile it is made for. */}
                  <div className="flex items-center gap-4">
                    <span className="inline-flex items-center justify-center rounded-[10px] p-2" style={{ background: '#0f766e' }}>
                      <img src="/playground/branding/fenwy-logomark.svg" alt="Fenwy logomark" width={48} height={48} className="block" />
                    </span>
                    <span className="inline-flex items-center justify-center rounded-[8px] p-1.5" style={{ background: '#0f766e' }}>
                      <img src="/playground/branding/fenwy-sidebar.svg" alt="Fenwy sidebar mark" width={32} height={32} className="block" />
                    </span>
                  </div>
                  <ul aria-label="Brand mock-ups" className="grid grid-cols-2 gap-3 lg:grid-cols-3">
                    {MOCKUPS.map(([file, caption]) => (
                      <li key={file} className="overflow-hidden rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)]">
                        <img src={`/playground/branding/${file}.webp`} alt={caption} width={960} height={640} loading="lazy" className="block h-auto w-full" />
                        <p className="px-3 py-2 text-xs text-[var(--card-muted)]">{caption}</p>
                      </li>
                    ))}
                  </ul>
                </div>
              )}
              {s === 'Foundations' && (
                <div className="flex flex-wrap gap-2">
                  {TONES.map(([t, label]) => (
                    <span key={t} className="rounded-full px-2 py-0.5 text-xs font-medium" style={toneSoft(t)}>
                      {label}
                    </span>
                  ))}
                </div>
              )}
              {s === 'Drafts & editing' && (
                <div className="rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-4 text-sm">
                  <h3 className="font-medium">Task draft</h3>
                  {editing ? (
                    <textarea aria-label="Task description" value={draft} onChange={(e) => setDraft(e.target.value)} className="mt-2 w-full rounded-md border border-[var(--card-border)] bg-transparent p-2" />
                  ) : (
                    <p className="mt-1 text-[var(--card-muted)]">{draft}</p>
                  )}
                  <button type="button" className="mt-2 rounded-md bg-[var(--color-accent)] px-2.5 py-1 text-xs text-white" onClick={() => setEditing((e) => !e)}>
                    {editing ? 'Save changes' : 'Edit'}
                  </button>
                </div>
              )}
              {s === 'Questions & permissions' && (
                <div className="flex items-center gap-4">
                  <button type="button" className="rounded-md bg-[var(--color-accent)] px-3 py-1.5 text-sm text-white" onClick={async () => setAnswer(String(await confirm({ title: 'Delete this task?', message: 'Its runs stay in the history.', danger: true })))}>
                    Ask for confirmation
                  </button>
                  <span className="text-sm text-[var(--card-muted)]">{answer}</span>
                </div>
              )}
              {s === 'Feedback & states' && (
                <div className="grid gap-3 md:grid-cols-2">
                  <StatusCard kind="Fleet" title="Loading computers" status="Loading" tone="info">Fetching computers and their latest status.</StatusCard>
                  <StatusCard kind="Fleet" title="Could not refresh the fleet" status="Needs attention" tone="danger">The server did not answer.</StatusCard>
                </div>
              )}
              {s === 'Animated avatars' && (
                <div className="flex gap-3">
                  {['Ada', 'Vera', 'Sage'].map((n, k) => (
                    <Avatar key={n} variant="bot" name={n} seed={n} size={56} activity={(['idle', 'working', 'thinking'] as const)[k]} animate />
                  ))}
                </div>
              )}
              {s === 'Computer fleet' && (
                <table className="text-sm">
                  <tbody>
                    {[['active', 3725], ['suspended', 90000], ['failed', 30]].map(([st, up]) => (
                      <tr key={String(st)}>
                        <td className="pr-4">{statusWord(String(st)).label}</td>
                        <td>{uptime(Number(up))}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              )}
              {s === 'Drive' && <p className="text-sm">{['report.md', 'main.py', 'chart.png', 'data.csv'].map((f) => `${f} · ${fileGroup(f)}`).join('  —  ')}</p>}
              {SECTION_SAMPLES[s]?.()}
              {s === 'Chat sessions' && (
                <div className="max-w-lg space-y-2 text-sm">
                  {replies.map((r, k) => (
                    <p key={k} className="rounded-lg bg-[var(--card-subtle)] p-2">{r}</p>
                  ))}
                  <form onSubmit={(e) => (e.preventDefault(), send())} className="flex gap-2">
                    <input aria-label="Sample message" value={message} onChange={(e) => setMessage(e.target.value)} placeholder="Say something…" className="flex-1 rounded-md border border-[var(--card-border)] bg-transparent px-2 py-1" />
                    <button type="submit" className="rounded-md bg-[var(--color-accent)] px-2.5 py-1 text-xs text-white">Send</button>
                  </form>
                </div>
              )}
              {s === 'Settings' && (
                <label className="flex items-center gap-3 text-sm">
                  <Switch checked={notify} label="Desktop alerts" onChange={setNotify} /> Desktop alerts
                </label>
              )}
              {s === 'Header & navigation' && <p className="text-sm">Wallet balance {formatDollars('1999999999')} · {formatDollars('-2500000000')}</p>}
              {(s === 'Marketplace' || s === 'Agents & skills') && (
                <div className="grid gap-3 md:grid-cols-2">
                  {(s === 'Marketplace' ? [...AGENTS.slice(0, 2), ...AGENTS.filter((a) => a.mark).slice(0, 1)].map(fromAgent) : SKILLS.slice(0, 2).map(fromSkill)).map((v) => (
                    <ListingCard key={v.id} v={v} marked={marks.has(v.id)} onToggle={() => flip(v.id)} />
                  ))}
                </div>
              )}
            </Section>
          ))}
        </div>
      </main>
    </div>
  );
}

const root = document.getElementById('root');
if (!root) throw new Error('Root element not found');
createRoot(root).render(
  <StrictMode>
    <Playground />
  </StrictMode>,
);
