import { useCallback, useEffect, useState } from 'react';
import { AlertTriangle, Check, X } from 'lucide-react';
import { GitHubMark } from '../components/GitHubMark';
import googleLogo from '../assets/google.svg';
import { useServerClient } from '../app/server';
import { useServerRead } from '../app/serverData';
import { Avatar } from '../components/portraits/Avatar';
import { Modal } from '../components/Modal';
import { errorText } from '../lib/errors';
import type { PassportHistoryEntry } from '../lib/answers';
import type { ServerClient } from '../lib/server';
import {
  COLUMNS, SERVICES, anyExpired, counts, decide, historyCount, historyIntact, leftMs, leftShare, passportServices, passportsError, permissionLabel, toView, sinceClosed, timeLeft, usageLine,
  type Choice, type PassportView, type Service,
} from './passports';

const PRIMARY = 'inline-flex items-center gap-1 rounded-lg bg-[var(--color-accent)] px-3 py-1.5 text-sm font-medium text-white disabled:opacity-50';
const SECONDARY = 'rounded-lg border border-[var(--card-border)] px-3 py-1.5 text-sm font-medium disabled:opacity-50';
const MUTED = 'text-xs text-[var(--card-muted)]';
const BADGE = 'rounded-full px-2 py-0.5 text-xs font-medium';
const TONE = {
  danger: 'bg-red-500/15 text-red-600',
  attention: 'bg-amber-500/15 text-amber-700',
  success: 'bg-emerald-500/15 text-emerald-600',
  info: 'bg-sky-500/15 text-sky-600',
};
const LOGO: Record<Service, { src: string; scale: number }> = { github: { src: '', scale: 0.9 }, google: { src: googleLogo, scale: 0.6 } };

function Logo({ service, size }: { service: Service; size: number }) {
  const l = LOGO[service];
  return (
    <span className={`inline-flex shrink-0 items-center justify-center bg-white ${service === 'github' ? 'dark:bg-[var(--card-subtle)]' : ''}`} style={{ width: size, height: size, borderRadius: size / 4 }}>
      {service === 'github' ? <GitHubMark size={size * l.scale} /> : <img src={l.src} alt="" width={size * l.scale} height={size * l.scale} />}
    </span>
  );
}

const hm = (t: number) => new Date(t).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });

// The organisation's passports as one shared read, polled every 5 s. A
// failed read keeps the last list and says why above it.
function usePassports(client: ServerClient | null) {
  const read = useServerRead('GET /passports', client, async (c) => (await c.listPassports()).passports.map((p) => toView(p)), { everyMs: 5000 });
  const { refetch } = read;
  const reload = useCallback(async () => {
    // A reload joins a read already in flight.
    if (client) await refetch({ cancelRefetch: false });
  }, [client, refetch]);
  return { list: read.data ?? [], loaded: read.data !== undefined, error: read.error ? passportsError(read.error) : null, reload };
}

// The page clock: every second it moves the times left on, and when an
// active passport has run out it loads the list again, so the passport moves
// to "Expired" once the server says so.
function useClock(list: PassportView[], reload: () => Promise<void>): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => {
      const at = Date.now();
      setNow(at);
      if (anyExpired(list, at)) void reload();
    }, 1000);
    return () => clearInterval(t);
  }, [list, reload]);
  return now;
}

function PassportCard({ p, now, onOpen }: { p: PassportView; now: number; onOpen: () => void }) {
  const services = passportServices(p);
  let badge: { text: string; tone: keyof typeof TONE } | null = null;
  if (p.column === 'ask') badge = p.kind === 'widen' ? { text: 'Wants more', tone: 'attention' } : { text: 'Approve', tone: p.flag ? 'danger' : 'attention' };
  else if (p.column === 'active') badge = { text: `${timeLeft(leftMs(p, now))} left`, tone: 'info' };
  else if (p.column === 'completed') badge = { text: 'Done', tone: 'success' };
  return (
    <div
      role="button"
      tabIndex={0}
      data-passport={p.id}
      data-state={p.column}
      onClick={onOpen}
      onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && (e.preventDefault(), onOpen())}
      className="flex cursor-pointer flex-col gap-2 rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-3 text-sm"
    >
      <div className="flex flex-wrap items-center gap-2">
        {services.map((s) => (
          <span key={s} className="inline-flex items-center gap-1.5 text-xs font-medium">
            <Logo service={s} size={32} />
            {SERVICES[s].name}
          </span>
        ))}
      </div>
      <h3 className="font-semibold">{p.task}</h3>
      <div className="flex items-center gap-2">
        <Avatar variant="bot" name={p.agent} size={20} />
        <span className="truncate text-xs">{p.agent}</span>
        {badge && <span className={`ml-auto ${BADGE} ${TONE[badge.tone]}`}>{badge.text}</span>}
      </div>
      {p.flag && (
        <span className={`inline-flex items-center gap-1 self-start ${BADGE} ${TONE.danger}`}>
          <AlertTriangle size={12} aria-hidden /> Came from untrusted content
        </span>
      )}
      {p.wants.slice(0, 3).map((w, i) => (
        <p key={i} className={MUTED}>
          {w}
        </p>
      ))}
      {p.column === 'active' && (
        <div className="h-1 rounded bg-[var(--card-border)]">
          <div className="h-1 rounded bg-[var(--color-accent)]" style={{ width: `${leftShare(p, now)}%` }} />
        </div>
      )}
      <div className={`flex items-center gap-2 ${MUTED}`}>
        <span>{usageLine(p)}</span>
        {services.map((s) => (
          <Logo key={s} service={s} size={14} />
        ))}
        {p.closed > 0 && <span className="ml-auto">{sinceClosed(p.closed, now)}</span>}
      </div>
      {p.outcome && p.column !== 'completed' && <p className={MUTED}>{p.outcome}</p>}
    </div>
  );
}

const STATE_LINE: Record<string, string> = { ask: 'Waiting for you', completed: 'Completed', expired: 'Expired', rejected: 'Rejected' };

function Fact({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="flex gap-3 text-sm">
      <dt className="w-32 shrink-0 text-[var(--card-muted)]">{label}</dt>
      <dd className="min-w-0">{children}</dd>
    </div>
  );
}

function PassportDetail({ p, now, client, reload, onClose }: { p: PassportView; now: number; client: ServerClient; reload: () => Promise<void>; onClose: () => void }) {
  const [choice, setChoice] = useState<Record<string, Choice | undefined>>({});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [activity, setActivity] = useState<PassportHistoryEntry[]>([]);
  const asking = p.column === 'ask';
  const issuedId = p.issued?.id ?? null;
  useEffect(() => {
    if (!issuedId) return;
    let live = true;
    client
      .passportHistory(issuedId)
      .then((r) => live && setActivity([...(r.entries ?? [])].reverse()))
      .catch(() => live && setActivity([]));
    return () => {
      live = false;
    };
  }, [client, issuedId, p.column]);
  const verdict = decide(p.requested, choice);
  const approved = p.requested.filter((s) => choice[s] === 'approve').length;
  const save = async () => {
    if (!verdict) return;
    setBusy(true);
    setError(null);
    try {
      if (verdict.call === 'approve') await client.approvePassport(p.id, verdict.scopes);
      else await client.rejectPassport(p.id);
      await reload();
    } catch {
      setError('Could not save permissions. Please try again.');
    } finally {
      setBusy(false);
    }
  };
  const act = async (fn: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await fn();
    } catch {
      // The next load shows the true state.
    } finally {
      setBusy(false);
      await reload();
    }
  };
  let footer: React.ReactNode = null;
  if (asking) {
    footer = (
      <>
        <span className={`mr-auto self-center ${error ? 'text-sm text-[var(--tone-danger)]' : MUTED}`} role={error ? 'alert' : undefined}>
          {error ?? (verdict ? `${approved} approved · ${p.requested.length - approved} rejected` : 'Review every permission to continue.')}
        </span>
        <button type="button" className={PRIMARY} disabled={!verdict || busy} aria-busy={busy} onClick={() => void save()}>
          {approved > 0 ? 'Save & issue passport' : 'Reject request'}
        </button>
      </>
    );
  } else if (p.column === 'active') {
    footer = (
      <>
        <button type="button" className={SECONDARY} disabled={busy} onClick={() => void act(() => client.completePassport(p.id, 'Step finished'))}>
          Finish step
        </button>
        <button type="button" className={`${SECONDARY} text-[var(--tone-danger)]`} disabled={busy} onClick={() => void act(() => client.revokePassport(p.id))}>
          Revoke
        </button>
      </>
    );
  }
  const services = passportServices(p);
  return (
    <Modal title="Passport details" onClose={onClose} footer={footer} wide>
      <div className="flex flex-col gap-4">
        <div>
          <p className={MUTED} data-testid="passport-state">
            {p.column === 'active' ? `Active · ${timeLeft(leftMs(p, now))} left` : (STATE_LINE[p.column] ?? p.column)}
          </p>
          <h3 className="text-base font-semibold">{p.task}</h3>
          <div className="mt-1 flex items-center gap-2 text-sm">
            <Avatar variant="bot" name={p.agent} size={36} />
            {p.agent}
          </div>
          {p.step && <p className="mt-1 text-sm">{p.step}</p>}
        </div>
        {p.flag && (
          <div className="rounded-lg border border-red-500/40 bg-red-500/10 p-2 text-sm">
            <p className="font-semibold text-red-600">Possible prompt injection</p>
            <p>{p.flag}</p>
          </div>
        )}
        <section>
          <h4 className="font-medium">{asking ? 'Asking for' : 'Permissions'}</h4>
          {asking && <p className={MUTED}>Choose whether to approve or reject each permission.</p>}
          <ul className="mt-2 flex flex-col gap-1">
            {p.requested.map((s) => {
              const label = permissionLabel(s);
              return (
                <li key={s} className="flex items-center gap-2 rounded-lg border border-[var(--card-border)] px-2 py-1 text-sm">
                  <span title={s} className="mr-auto">
                    {label}
                  </span>
                  {asking ? (
                    <>
                      <button type="button" title="Reject permission" aria-label={`Reject ${label}`} aria-pressed={choice[s] === 'reject'} onClick={() => setChoice((c) => ({ ...c, [s]: 'reject' }))} className={`rounded p-1 ${choice[s] === 'reject' ? TONE.danger : ''}`}>
                        <X size={14} aria-hidden />
                      </button>
                      <button type="button" title="Approve permission" aria-label={`Approve ${label}`} aria-pressed={choice[s] === 'approve'} onClick={() => setChoice((c) => ({ ...c, [s]: 'approve' }))} className={`rounded p-1 ${choice[s] === 'approve' ? TONE.success : ''}`}>
                        <Check size={14} aria-hidden />
                      </button>
                    </>
                  ) : (
                    <span className={MUTED}>{p.issued?.granted.includes(s) ? 'Approved' : 'Rejected'}</span>
                  )}
                </li>
              );
            })}
          </ul>
        </section>
        <section>
          <h4 className="mb-1 font-medium">Access &amp; limits</h4>
          <dl className="flex flex-col gap-1">
            <Fact label="Owner">You</Fact>
            <Fact label="Caps">
              {p.caps.steps} steps · {p.caps.tokens.toLocaleString()} tokens{p.caps.spend > 0 ? ` · $${p.caps.spend.toLocaleString()}` : ''}
            </Fact>
            <Fact label="Lasts">
              {p.minutes} min{p.issued && p.issued.expires > 0 ? `, until ${hm(p.issued.expires)}` : ''}
            </Fact>
            <Fact label="Services">
              {services.map((s) => (
                <span key={s} className="mr-2 inline-flex items-center gap-1">
                  <Logo service={s} size={16} /> {SERVICES[s].name} ({SERVICES[s].via})
                </span>
              ))}
            </Fact>
            {p.parent && (
              <Fact label="Handed down from">
                <code>{p.parent}</code>
              </Fact>
            )}
            {p.issued && <Fact label="Passport">{p.issued.id}</Fact>}
            {p.outcome && <Fact label="Outcome">{p.outcome}</Fact>}
          </dl>
        </section>
        {p.issued && (
          <details className="text-sm">
            <summary className="cursor-pointer">Passport signature</summary>
            <code className="break-all text-xs">{p.issued.signature}</code>
          </details>
        )}
        {p.issued && (
          <section>
            <h4 className="font-medium">Activity</h4>
            {activity.length === 0 ? (
              <p className={MUTED}>No activity yet.</p>
            ) : (
              activity.map((e, i) => (
                <p key={i} className="text-sm">
                  <span className={MUTED}>{hm(Date.parse(String(e.at)))}</span> {String(e.reason ?? '')}
                </p>
              ))
            )}
          </section>
        )}
      </div>
    </Modal>
  );
}

function HistoryDialog({ client, onClose }: { client: ServerClient; onClose: () => void }) {
  const [entries, setEntries] = useState<PassportHistoryEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [check, setCheck] = useState<{ ok: boolean; text: string; broken: unknown } | null>(null);
  useEffect(() => {
    client
      .passportHistory()
      .then((r) => setEntries(r.entries ?? []))
      .catch((err) => setError(errorText(err, 'Could not load history')));
  }, [client]);
  const verify = async () => {
    setBusy(true);
    try {
      const r = await client.verifyPassportHistory();
      setCheck(
        r.ok
          ? { ok: true, text: historyIntact(Number(r.entries)), broken: null }
          : { ok: false, text: `Entry #${String(r.broken_at)}: ${String(r.reason ?? '').replace(/\.$/, '')}. Everything after it can no longer be trusted.`, broken: r.broken_at },
      );
    } catch (err) {
      setCheck({ ok: false, text: errorText(err, 'Could not verify history'), broken: null });
    } finally {
      setBusy(false);
    }
  };
  const decision = (d: unknown) => (d === 'allow' ? TONE.success : d === 'deny' ? TONE.danger : TONE.attention);
  return (
    <Modal title="History" onClose={onClose} wide>
      <div className="flex flex-col gap-3">
        {error && (
          <p role="alert" className="text-sm text-[var(--tone-danger)]">
            {error}
          </p>
        )}
        <div className="flex items-center gap-3">
          <div className="mr-auto">
            <p className="font-medium">{historyCount(entries?.length ?? 0)}</p>
            <p className={MUTED}>Each is signed and carries the hash of the one before, so an edited or removed entry shows.</p>
          </div>
          <button type="button" className={PRIMARY} disabled={busy} aria-busy={busy} onClick={() => void verify()}>
            Verify
          </button>
        </div>
        {check && (
          <p role="status" className={`rounded-lg p-2 text-sm ${check.ok ? TONE.success : TONE.danger}`}>
            {check.text}
          </p>
        )}
        <ul className="flex flex-col gap-1">
          {(entries ?? []).map((e) => {
            const broken = check?.broken != null && e.seq === check.broken;
            return (
              <li key={String(e.seq)} data-seq={String(e.seq)} data-broken={broken ? 'true' : undefined} className={`rounded-lg border p-2 text-sm ${broken ? 'border-red-500 bg-red-500/10' : 'border-[var(--card-border)]'}`}>
                <div className="flex items-center gap-2">
                  <span className={MUTED}>#{String(e.seq)}</span>
                  <b>{String(e.tool ?? '')}</b>
                  <span className={`${BADGE} ${decision(e.decision)}`}>{String(e.decision ?? '')}</span>
                  <span className={`ml-auto ${MUTED}`}>{hm(Date.parse(String(e.at)))}</span>
                </div>
                <p>{String(e.reason ?? '')}</p>
                <p className={`${MUTED} font-mono`}>
                  {String(e.hash ?? '').slice(0, 16)}…{e.passport_id ? ` · ${String(e.passport_id)}` : ''}
                </p>
              </li>
            );
          })}
        </ul>
      </div>
    </Modal>
  );
}

export function PassportsPage() {
  const { client } = useServerClient();
  const state = usePassports(client);
  const now = useClock(state.list, state.reload);
  const [filter, setFilter] = useState<Service | null>(null);
  const [openId, setOpenId] = useState<string | null>(null);
  const [history, setHistory] = useState(false);
  const shown = filter ? state.list.filter((p) => passportServices(p).includes(filter)) : state.list;
  const open = state.list.find((p) => p.id === openId) ?? null;
  return (
    <div className="flex flex-col gap-5">
      <header className="flex items-center gap-2">
        <h1 className="mr-auto text-xl font-semibold">Passports</h1>
        <button type="button" className={SECONDARY} onClick={() => setHistory(true)}>
          History
        </button>
      </header>
      {state.error && (
        <p role="alert" className="rounded-lg bg-red-500/10 px-3 py-2 text-sm text-[var(--tone-danger)]">
          {state.error}
        </p>
      )}
      <section aria-label="Connected services" className="flex flex-col gap-2">
        <div className="flex items-center gap-2">
          <h2 className="text-sm font-medium">Connected services</h2>
          {filter && (
            <button type="button" className="text-xs underline" onClick={() => setFilter(null)}>
              Show all
            </button>
          )}
        </div>
        <div className="flex flex-wrap gap-2">
          {(Object.keys(SERVICES) as Service[]).map((s) => {
            const c = counts(state.list, s);
            return (
              <button
                key={s}
                type="button"
                title={SERVICES[s].detail}
                aria-pressed={filter === s}
                onClick={() => setFilter(filter === s ? null : s)}
                className={`flex items-center gap-2 rounded-xl border px-3 py-2 text-left text-sm ${filter === s ? 'border-[var(--color-accent)]' : 'border-[var(--card-border)]'}`}
              >
                <Logo service={s} size={28} />
                <span>
                  <span className="font-medium">{SERVICES[s].name}</span> <span className={`${BADGE} ${TONE.info}`}>{SERVICES[s].via}</span>
                  <span className={`block ${MUTED}`}>
                    {c.active} active
                    {c.asking > 0 && <span className="text-amber-700">{` · ${c.asking} asking`}</span>}
                  </span>
                </span>
              </button>
            );
          })}
        </div>
      </section>
      {!state.error && state.loaded && state.list.length === 0 && (
        <p className={MUTED}>No passports yet. They appear here when an agent needs GitHub or Google Workspace for a task step.</p>
      )}
      <div className="grid grid-cols-1 gap-3 @xl:grid-cols-3 @4xl:grid-cols-5">
        {COLUMNS.map((col) => {
          const items = shown.filter((p) => p.column === col.id);
          return (
            <section key={col.id} aria-label={col.heading} className="flex flex-col gap-2">
              <h2 className="text-sm font-medium">
                {col.heading} <span className={MUTED}>{items.length}</span>
              </h2>
              {items.length === 0 ? <p className={MUTED}>Nothing here</p> : items.map((p) => <PassportCard key={p.id} p={p} now={now} onOpen={() => setOpenId(p.id)} />)}
            </section>
          );
        })}
      </div>
      {client && open && <PassportDetail key={open.id} p={open} now={now} client={client} reload={state.reload} onClose={() => setOpenId(null)} />}
      {client && history && <HistoryDialog client={client} onClose={() => setHistory(false)} />}
    </div>
  );
}
