// The fleet page, the computer page, the live desktops wall and the desktop
// inside the chat canvas.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Link, useNavigate, useParams, useSearchParams } from 'react-router';
import { ArrowLeft, ChevronDown, ChevronRight, Cloud, Cpu, FolderOpen, HardDrive, LayoutGrid, ListTodo, Loader2, MemoryStick, Monitor, Server, Table2, Timer } from 'lucide-react';
import { useOrganizations } from '../app/auth';
import { useAgentsData } from '../app/agentsData';
import { useReloadsOn, useServerRead } from '../app/serverData';
import { useServerClient } from '../app/server';
import { registerCanvasDesktop } from '../chat/canvas';
import { useCloudStatus } from '../components/blocks/placement';
import { toneSoft, toneText, type Tone } from '../components/blocks/taskStatus';
import { classLabel, isScreenClass } from '../components/computerClass';
import { Avatar } from '../components/portraits/Avatar';
import { errorText } from '../lib/errors';
import { isDesktopApp } from '../lib/runMode';
import type { Agent, Stats } from '../lib/server';
import type { HostStorage, StepRunView } from '../lib/answers';
import { roleLabel } from '../roster/vocabulary';
import { LocalProviderPanel, useLocalProvider } from './localProvider';
import {
  SCREEN_TEXT, STORAGE_VIEW, agentNames, bytes, desktopAddress, isLiveDesktop, presenceWord, readView, screenState,
  sections, statusWord, uptime, wallGroups, type Computer, type Group,
} from './fleet';
import { LazyDesktop, TakeoverControl, useTakeovers } from './takeover';
import { readStored, writeStored } from '../lib/storage';

function useTitle(t: string) {
  useEffect(() => {
    document.title = `${t} · Fenwy`;
  }, [t]);
}

export function StatusCard({ kind, title, status, tone, children, actions }: { kind: string; title: string; status: string; tone: Tone; children?: ReactNode; actions?: ReactNode }) {
  return (
    <section aria-label={title} className="rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-4">
      <div className="flex items-center justify-between gap-2 text-xs">
        <span className="uppercase tracking-wide text-[var(--card-muted)]">{kind}</span>
        <span className="rounded-full px-2 py-0.5 font-medium" style={toneSoft(tone)}>
          {status}
        </span>
      </div>
      <h2 className="mt-1 font-medium">{title}</h2>
      {children && <div className="mt-1 text-sm text-[var(--card-muted)]">{children}</div>}
      {actions && <div className="mt-3 flex gap-2">{actions}</div>}
    </section>
  );
}

function StatusWord({ status }: { status?: string }) {
  const w = statusWord(status);
  return (
    <span data-status={status ?? ''} className="rounded-full px-2 py-0.5 text-xs font-medium" style={toneSoft(w.tone)}>
      {w.label}
    </span>
  );
}

const STEPS_EVERY_MS = 5000;
const ORG_ROUTES = ['GET /agents', 'GET /fleet', 'GET /stats'] as const;

function useOrgData() {
  const { client } = useServerClient();
  const { activeOrgId } = useOrganizations();
  return { client, ...useAgentsData(client, activeOrgId) };
}

function Tile({ title, value, sub, tone, action }: { title: string; value: ReactNode; sub: ReactNode; tone?: Tone; action?: ReactNode }) {
  return (
    <div className="rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-4" data-testid={`tile-${title}`}>
      <div className="text-xs text-[var(--card-muted)]">{title}</div>
      <div className="mt-1 text-lg font-semibold">{value}</div>
      <div className="mt-0.5 text-xs" style={tone ? toneText(tone) : { color: 'var(--card-muted)' }}>
        {sub}
      </div>
      {action}
    </div>
  );
}

function Agents({ c }: { c: Computer }) {
  const names = agentNames(c);
  if (names.length === 0) return <span>—</span>;
  return (
    <span className="inline-flex items-center gap-0.5" title={names.join(', ')}>
      {names.slice(0, 3).map((n) => (
        <Avatar key={n} variant="bot" name={n} size={20} />
      ))}
      {names.length > 3 && <span className="text-xs">+{names.length - 3}</span>}
    </span>
  );
}

function TaskLinks({ taskId, driveId }: { taskId?: string; driveId?: string | null }) {
  const nav = useNavigate();
  return (
    <>
      {taskId && (
        <button type="button" aria-label="Open task" title="Open task" onClick={(e) => (e.stopPropagation(), nav(`/tasks?task=${encodeURIComponent(taskId)}`))}>
          <ListTodo size={14} aria-hidden />
        </button>
      )}
      {driveId && (
        <button type="button" aria-label="Open drive" title="Open drive" onClick={(e) => (e.stopPropagation(), nav(`/drives/${encodeURIComponent(driveId)}`))}>
          <FolderOpen size={14} aria-hidden />
        </button>
      )}
    </>
  );
}

function typeTip(c: Computer) {
  return `${c.kind === 'cloud' ? 'Cloud' : 'Local'} · ${c.tier === 'dedicated' ? 'Dedicated' : 'Shared'}`;
}

function GroupTable({ groups }: { groups: Group[] }) {
  const nav = useNavigate();
  const open = (c: Computer) => nav(`/fleet/${encodeURIComponent(c.ID)}`);
  return (
    <table className="w-full text-left text-sm">
      <thead className="text-xs text-[var(--card-muted)]">
        <tr>
          <th className="py-1">Task</th>
          <th>Computer</th>
          <th>Agents</th>
          <th>Status</th>
          <th>Type</th>
          <th aria-label="Processors"><Cpu size={13} aria-hidden /></th>
          <th aria-label="Memory"><MemoryStick size={13} aria-hidden /></th>
          <th aria-label="Storage"><HardDrive size={13} aria-hidden /></th>
          <th aria-label="Usage"><Timer size={13} aria-hidden /></th>
        </tr>
      </thead>
      <tbody>
        {groups.flatMap((g) =>
          g.computers.map((c) => (
            <tr key={c.ID} tabIndex={0} data-computer={c.ID} className="cursor-pointer border-t border-[var(--card-border)] hover:bg-[var(--card-subtle)]" onClick={() => open(c)} onKeyDown={(e) => e.key === 'Enter' && open(c)}>
              <td className="py-1.5">
                <span className="inline-flex items-center gap-1.5">
                  <TaskLinks taskId={c.task_id} driveId={c.DriveID} />
                  {c.task_title ? g.title : c.run_id ? 'Task run' : '—'}
                </span>
              </td>
              <td>
                <span className="inline-flex items-center gap-1">
                  {c.name}
                  {isLiveDesktop(c) && (
                    <span role="img" aria-label="Desktop available">
                      <Monitor size={13} aria-hidden />
                    </span>
                  )}
                </span>
              </td>
              <td><Agents c={c} /></td>
              <td><StatusWord status={c.Status} /></td>
              <td title={typeTip(c)}>
                <span className="inline-flex items-center gap-1">
                  {c.kind === 'cloud' ? <Cloud size={13} aria-hidden /> : <Monitor size={13} aria-hidden />}
                  {classLabel(c.Class)}
                </span>
              </td>
              <td>{c.cpu ?? '—'}</td>
              <td>{c.ram_gb ?? '—'} GB</td>
              <td>{c.disk_gb ?? '—'} GB</td>
              <td>{uptime(c.uptime_sec)}</td>
            </tr>
          )),
        )}
      </tbody>
    </table>
  );
}

function GroupCards({ groups }: { groups: Group[] }) {
  const nav = useNavigate();
  return (
    <div className="space-y-3">
      {groups.map((g) => (
        <div key={g.key} className="rounded-xl border border-[var(--card-border)] p-3">
          <div className="mb-2 flex items-center gap-2 text-sm font-medium">
            {g.title}
            <TaskLinks taskId={g.taskId} driveId={g.driveId} />
          </div>
          <div className="grid grid-cols-1 gap-2 @md:grid-cols-2 @2xl:grid-cols-3">
            {g.computers.map((c) => {
              const names = agentNames(c);
              return (
                <button type="button" key={c.ID} onClick={() => nav(`/fleet/${encodeURIComponent(c.ID)}`)} className="rounded-lg border border-[var(--card-border)] bg-[var(--card-surface)] p-3 text-left text-sm">
                  <div className="flex items-center gap-2">
                    <Server size={14} aria-hidden />
                    <span className="font-medium">{c.name}</span>
                    <span className="ml-auto"><StatusWord status={c.Status} /></span>
                  </div>
                  <div className="mt-1 text-xs text-[var(--card-muted)]">{`${typeTip(c)} · ${classLabel(c.Class)}`}</div>
                  <div className="text-xs text-[var(--card-muted)]">{`${c.cpu ?? 0} CPU · ${c.ram_gb ?? 0} GB memory · ${c.disk_gb ?? 0} GB storage`}</div>
                  <div className="mt-2">
                    {names.length === 1 ? (
                      <Avatar variant="bot" name={names[0]} size={28} />
                    ) : (
                      <span className="inline-grid grid-cols-2 gap-0.5">
                        {(names.length > 4 ? names.slice(0, 3) : names).map((n) => <Avatar key={n} variant="bot" name={n} size={16} />)}
                        {names.length > 4 && <span className="text-[10px]">+{names.length - 3}</span>}
                      </span>
                    )}
                  </div>
                </button>
              );
            })}
          </div>
        </div>
      ))}
    </div>
  );
}

// This machine's container runtime, in the desktop app only.
function LocalProviderSection() {
  const provider = useLocalProvider();
  return <LocalProviderPanel provider={provider} />;
}

function CloudPanel() {
  const { client } = useServerClient();
  const { status, refresh } = useCloudStatus(client);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [word, tone]: [string, Tone] = !status ? ['Checking', 'info'] : !status.configured ? ['Off', 'neutral'] : status.connected ? ['Connected', 'success'] : ['Not connected', 'attention'];
  const connect = async () => {
    if (!client) return;
    setBusy(true);
    setError(null);
    try {
      await client.connectCloud();
    } catch (err) {
      setError(errorText(err, 'Could not connect cloud'));
    } finally {
      setBusy(false);
      await refresh();
    }
  };
  return (
    <section aria-label="Cloud" className="rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-4 text-sm">
      <div className="flex items-center gap-2">
        <Cloud size={14} aria-hidden />
        <span className="font-medium">Cloud</span>
        <span className="rounded-full px-2 py-0.5 text-xs" style={toneSoft(tone)}>{word}</span>
        {status?.configured && (
          <button type="button" disabled={busy} onClick={() => void connect()} className={`ml-auto rounded-md px-2.5 py-1 text-xs ${status.connected ? 'border border-[var(--card-border)]' : 'bg-[var(--color-accent)] text-white'}`}>
            {status.connected ? 'Reconnect' : 'Connect'}
          </button>
        )}
      </div>
      {status && !status.configured && <p className="mt-1 text-xs text-[var(--card-muted)]">No Fenwy worker in this build</p>}
      {error && <p role="alert" className="mt-1 text-xs" style={toneText('danger')}>{error}</p>}
    </section>
  );
}

function useStorage() {
  const { client } = useServerClient();
  const [storage, setStorage] = useState<HostStorage | null>(null);
  const load = async () => {
    if (!client) return;
    try {
      const s = await client.hostStorage();
      setStorage(s.supported === false ? null : s);
    } catch {
      setStorage(null);
    }
  };
  useEffect(() => void load(), [client]); // eslint-disable-line react-hooks/exhaustive-deps
  return { storage, reload: load, client };
}

function Tiles({ computers, stats }: { computers: Computer[]; stats: Stats | null }) {
  const { storage, reload, client } = useStorage();
  const [reclaim, setReclaim] = useState<{ text: string; tone: Tone } | null>(null);
  const [busy, setBusy] = useState(false);
  const host = storage?.host ?? null;
  const machine = storage?.machine ?? null;
  const rows = storage?.usage ?? [];
  const active = computers.filter((c) => c.Status === 'active');
  const running = typeof stats?.computers_running === 'number' ? stats.computers_running : active.length;
  const total = typeof stats?.computers_total === 'number' ? stats.computers_total : computers.length;
  const local = computers.filter((c) => c.kind === 'local').length;
  const cpu = active.reduce((s, c) => s + (c.cpu ?? 0), 0);
  const ram = active.reduce((s, c) => s + (c.ram_gb ?? 0), 0);
  const hostCpus = Number(host?.cpus ?? 0);
  const hostMem = Number(host?.mem_total ?? 0);
  const images = rows.find((r) => r.type === 'Images');
  const reclaimable = rows.reduce((s, r) => s + (Number(r.reclaimable) || 0), 0);
  const prune = async () => {
    if (!client) return;
    setBusy(true);
    try {
      await client.pruneImages();
      setReclaim({ text: 'Unused computer images removed.', tone: 'success' });
    } catch {
      setReclaim({ text: 'Could not reclaim storage. Try again.', tone: 'danger' });
    } finally {
      setBusy(false);
      await reload();
    }
  };
  const diskTotal = Number(machine?.disk_total ?? 0);
  return (
    <div className="grid grid-cols-1 gap-3 @md:grid-cols-2 @2xl:grid-cols-4">
      <Tile title="Running" value={running} sub={`of ${total} computers · ${local} local`} />
      <Tile
        title="Provisioned"
        value={hostCpus > 0 ? `${cpu} / ${hostCpus} vCPU` : `${cpu} vCPU`}
        sub={hostMem > 0 ? `${ram} GB of ${bytes(hostMem)} memory` : `${ram} GB memory`}
      />
      <Tile
        title="Machine"
        value={String(machine?.cpu || machine?.model || '—')}
        sub={machine ? `${machine.cores ?? 0} cores · ${bytes(Number(machine.mem_total ?? 0))}${diskTotal > 0 ? ` · ${bytes(Number(machine.disk_free ?? 0))} free` : ''}` : 'Details unavailable'}
      />
      <Tile
        title="Storage"
        value={images ? bytes(Number(images.size ?? 0)) : '—'}
        tone={reclaim?.tone}
        sub={reclaim ? reclaim.text : images ? `${images.total ?? 0} images${reclaimable > 0 ? ` · ${bytes(reclaimable)} reclaimable` : ''}` : 'Details unavailable'}
        action={
          reclaimable > 0 && (
            <button type="button" disabled={busy} title="Removes unused images left by past rebuilds. Tagged images are kept." onClick={() => void prune()} className="mt-2 rounded-md border border-[var(--card-border)] px-2 py-0.5 text-xs">
              {busy ? 'Reclaiming…' : 'Reclaim'}
            </button>
          )
        }
      />
    </div>
  );
}

export function FleetPage() {
  const { computerId } = useParams();
  if (computerId) return <ComputerPage id={computerId} />;
  return <FleetList />;
}

function FleetList() {
  useTitle('Computer Fleet');
  const { computers: raw, stats, loading, error } = useOrgData();
  const computers = raw as Computer[];
  const [view, setView] = useState<'cards' | 'table'>(() => readView(readStored(STORAGE_VIEW)));
  const [stoppedOpen, setStoppedOpen] = useState(false);
  const choose = (v: 'cards' | 'table') => (setView(v), writeStored(STORAGE_VIEW, v));
  const live = computers.filter(isLiveDesktop).length;
  const secs = sections(computers);
  return (
    <div>
      <div className="mx-auto max-w-6xl space-y-4">
        <div className="flex flex-wrap items-center gap-3">
          <h1 className="text-2xl font-semibold tracking-tight">Computer Fleet</h1>
          <div className="ml-auto flex items-center gap-2">
            {live > 0 && (
              <Link to="/fleet/desktops" className="rounded-md border border-[var(--card-border)] px-2.5 py-1 text-xs">
                Live desktops · {live}
              </Link>
            )}
            <div role="group" aria-label="View" className="inline-flex rounded-md border border-[var(--card-border)]">
              <button type="button" aria-pressed={view === 'cards'} aria-label="Card view" title="Card view" onClick={() => choose('cards')} className={`px-2 py-1 ${view === 'cards' ? 'bg-[var(--card-subtle)]' : ''}`}>
                <LayoutGrid size={14} aria-hidden />
              </button>
              <button type="button" aria-pressed={view === 'table'} aria-label="Table view" title="Table view" onClick={() => choose('table')} className={`px-2 py-1 ${view === 'table' ? 'bg-[var(--card-subtle)]' : ''}`}>
                <Table2 size={14} aria-hidden />
              </button>
            </div>
          </div>
        </div>
        {error && (
          <StatusCard kind="Fleet" title="Could not refresh the fleet" status="Needs attention" tone="danger">
            {error}
          </StatusCard>
        )}
        {isDesktopApp() && <LocalProviderSection />}
        <CloudPanel />
        <Tiles computers={computers} stats={stats ?? null} />
        {loading ? (
          <StatusCard kind="Fleet" title="Loading computers" status="Loading" tone="info">
            Fetching computers and their latest status.
          </StatusCard>
        ) : !error && computers.length === 0 ? (
          <StatusCard kind="Fleet" title="No computers yet" status="Ready" tone="neutral">
            A computer is created automatically when a task starts.
          </StatusCard>
        ) : (
          secs.map((s) => {
            const open = s.id !== 'stopped' || stoppedOpen;
            const heading = `${s.title} (${s.computers.length})`;
            return (
              <section key={s.id} aria-label={s.title} data-section={s.id} className="space-y-2">
                {s.id === 'stopped' ? (
                  <button type="button" aria-expanded={open} onClick={() => setStoppedOpen((o) => !o)} className="inline-flex items-center gap-1 text-sm font-medium">
                    {open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
                    {heading}
                  </button>
                ) : (
                  <h2 className="text-sm font-medium">{heading}</h2>
                )}
                {open && (view === 'table' ? <GroupTable groups={s.groups} /> : <GroupCards groups={s.groups} />)}
              </section>
            );
          })
        )}
        <p className="text-xs text-[var(--card-muted)]">
          A run's steps share one Computer per class · nothing is reused across tasks · local hosts run Computers side by side with cloud
        </p>
      </div>
    </div>
  );
}

function findComputer(id: string, agents: Agent[], computers: Computer[]) {
  const agent = agents.find((a) => a.ID === id) ?? null;
  if (agent) {
    const cid = (agent.computer_id ?? agent.ComputerID) as string | undefined;
    const comp = (cid && computers.find((c) => c.ID === cid)) || computers.find((c) => c.AgentID === agent.ID) || null;
    return { agent, computer: comp };
  }
  return { agent: null, computer: computers.find((c) => c.ID === id) ?? null };
}

function ComputerPage({ id }: { id: string }) {
  const { client, agents, computers: raw, loading, reload } = useOrgData();
  const computers = raw as Computer[];
  const { agent, computer } = findComputer(id, agents, computers);
  const takeovers = useTakeovers(client);
  const [full, setFull] = useState(false);
  const screen = useRef<HTMLDivElement>(null);
  const runId = computer?.run_id ?? '';
  // The run's steps: on mount, every 5 s and on computer, step and run
  // events (the data layer's reloads); those events also refresh the
  // organisation data, which reloads on computer and run events anyway.
  const stepsRead = useServerRead('GET /runs/:id/steps', client, (c) => c.listRunSteps(runId), { params: [runId], enabled: !!runId, everyMs: STEPS_EVERY_MS });
  const steps: StepRunView[] = stepsRead.data?.steps ?? [];
  useReloadsOn(['step.*'], ORG_ROUTES);
  useEffect(() => {
    const on = () => setFull(document.fullscreenElement !== null && document.fullscreenElement === screen.current);
    document.addEventListener('fullscreenchange', on);
    return () => document.removeEventListener('fullscreenchange', on);
  }, []);
  const title = agent ? `${agent.Name} · ${roleLabel(agent.Role)}` : computer?.task_title || computer?.name || 'Computer';
  useTitle(title);
  if (!computer) {
    return (
      <div className="p-6 text-sm">
        {loading ? 'Loading…' : 'Computer not found.'}{' '}
        <Link to="/fleet" className="text-[var(--color-accent)]">
          Back to fleet
        </Link>
      </div>
    );
  }
  const state = screenState(computer.Status);
  const desktopClass = isScreenClass(computer.Class);
  const runDesktops = computers.filter((c) => isLiveDesktop(c) && c.run_id === computer.run_id && runId);
  const others = runDesktops.filter((c) => c.ID !== computer.ID);
  const hold = takeovers.control(computer.ID);
  const mine = !!hold?.mine;
  const where = computer.kind === 'cloud' ? 'cloud' : 'local machine';
  const count = runDesktops.length > 1 ? `${runDesktops.length} desktops in this run` : computer.tier === 'dedicated' ? 'dedicated' : 'shared';
  const agentId = agent?.ID ?? computer.AgentID ?? undefined;
  return (
    <div className="flex h-full flex-col gap-3 overflow-y-auto p-6">
      <div className="flex flex-wrap items-center gap-3">
        <Link to="/fleet" aria-label="Back to Computer fleet" className="rounded-md p-1 hover:bg-[var(--card-subtle)]">
          <ArrowLeft size={16} aria-hidden />
        </Link>
        {agent && <Avatar variant="bot" name={agent.Name} seed={agent.PortraitSeed} size={32} />}
        <div>
          <h1 className="flex items-center gap-2 text-lg font-semibold">
            {title}
            {state === 'live' && <span className="animate-pulse rounded-full bg-red-600 px-2 py-0.5 text-xs text-white">Live</span>}
            {desktopClass && <span className="rounded-full border border-[var(--card-border)] px-2 py-0.5 text-xs">desktop</span>}
          </h1>
          <p className="text-xs text-[var(--card-muted)]">
            {`${computer.name} · ${where} · ${count}`}
            {agent && ` · ${presenceWord(agent.Status)}`}
          </p>
        </div>
        {others.length > 0 && (
          <div className="hidden items-center gap-1 @2xl:flex">
            {others.map((o) => (
              <Link key={o.ID} to={`/fleet/${encodeURIComponent(o.ID)}`} title={`Open ${o.agent_name || o.name}'s desktop`}>
                <Avatar variant="bot" name={String(o.agent_name || o.name)} size={24} />
              </Link>
            ))}
            <Link to={`/fleet/desktops?run=${encodeURIComponent(runId)}`} title="See every desktop in this run at once" className="text-xs text-[var(--color-accent)]">
              All {runDesktops.length}
            </Link>
          </div>
        )}
        <div className="ml-auto flex items-center gap-2 text-xs">
          {desktopClass && state === 'live' && runId && (
            <>
              {takeovers.error && <span role="alert" style={toneText('danger')}>{takeovers.error}</span>}
              <TakeoverControl computer={computer} source={takeovers} />
            </>
          )}
          {state === 'live' && <span className="text-[var(--card-muted)]">{computer.Provider}</span>}
          <button type="button" onClick={reload} className="rounded-md border border-[var(--card-border)] px-2 py-1">
            Refresh
          </button>
          <button
            type="button"
            disabled={state !== 'live'}
            onClick={() => (full ? void document.exitFullscreen() : void screen.current?.requestFullscreen())}
            className="rounded-md border border-[var(--card-border)] px-2 py-1 disabled:opacity-50"
          >
            {full ? 'Exit fullscreen' : 'Fullscreen'}
          </button>
        </div>
      </div>
      <div ref={screen} className="min-h-[420px] flex-1 overflow-hidden rounded-xl border" style={{ borderColor: mine ? 'var(--color-accent)' : 'var(--card-border)', borderWidth: mine ? 2 : 1 }}>
        {state === 'live' && desktopClass && runId ? (
          <LazyDesktop key={`${runId}/${agentId ?? ''}`} address={desktopAddress(client?.baseUrl ?? '', runId, agentId, computer.ViewEndpoint)} viewOnly={!mine} />
        ) : state === 'live' ? (
          <Console computer={computer} steps={steps} />
        ) : (
          <div className="flex h-full flex-col items-center justify-center gap-2 p-6 text-center text-sm">
            {state === 'provisioning' && <Loader2 size={18} className="animate-spin" aria-hidden />}
            <h2 className="font-medium">{SCREEN_TEXT[state].title}</h2>
            <p className="max-w-md text-[var(--card-muted)]">{SCREEN_TEXT[state].text}</p>
          </div>
        )}
      </div>
    </div>
  );
}

function Console({ computer, steps }: { computer: Computer; steps: StepRunView[] }) {
  const mins = computer.uptime_sec && computer.uptime_sec > 0 ? `${Math.floor(computer.uptime_sec / 60)}m uptime` : 'just started';
  const color = (s: string) => (s === 'failed' ? 'text-red-400' : s === 'completed' ? 'text-green-400' : 'text-sky-400');
  return (
    <div className="h-full bg-zinc-950 p-4 font-mono text-xs text-zinc-200">
      <div className="flex justify-between">
        <span>{`● ${computer.agent_name || 'agent'}@${computer.name}`}</span>
        <span>{`${classLabel(computer.Class)} · ${computer.Provider ?? ''} · ${mins}`}</span>
      </div>
      <h3 className="mt-3 text-zinc-400">Step activity</h3>
      {steps.length === 0 ? (
        <p>No run in flight on this Computer.</p>
      ) : (
        steps.map((s, i) => {
          const at = s.StartedAt || s.started_at;
          const time = at ? new Date(String(at)).toLocaleTimeString() : '--:--:--';
          const st = String(s.Status ?? s.status ?? '');
          return (
            <div key={String(s.ID ?? i)}>
              [{time}] <span className={color(st)}>{st}</span> {String(s.StepID ?? s.step_id ?? '')}
            </div>
          );
        })
      )}
      <h3 className="mt-4 text-zinc-400">No screen to show</h3>
      <p className="max-w-xl text-zinc-400">
        This Computer is a container with no display server. The agent works through shell and file tools; what it produced is on the task, as its summary and artifacts. Use a desktop class Computer to see a live screen.
      </p>
      <dl className="mt-2 grid max-w-sm grid-cols-2 gap-x-2">
        <dt>Class</dt>
        <dd>{classLabel(computer.Class)}</dd>
        <dt>Provider</dt>
        <dd>{computer.Provider}</dd>
        <dt>Size</dt>
        <dd>{`${computer.cpu ?? 0} vCPU · ${computer.ram_gb ?? 0} GB`}</dd>
        <dt>Name</dt>
        <dd>{computer.name}</dd>
      </dl>
    </div>
  );
}

export function FleetDesktopsPage() {
  useTitle('Live desktops');
  const [params] = useSearchParams();
  const run = params.get('run');
  // Computer and run events reload the organisation data (the data layer's reloads).
  const { client, agents, computers: raw } = useOrgData();
  const takeovers = useTakeovers(client);
  const agentOf = (c: Computer) => agents.find((a) => a.ID === c.AgentID) ?? null;
  const nameOf = (c: Computer) => agentOf(c)?.Name || c.agent_name || c.name || '';
  const groups = useMemo(() => wallGroups(raw as Computer[], run, nameOf), [raw, run, agents]); // eslint-disable-line react-hooks/exhaustive-deps
  const n = groups.reduce((s, g) => s + g.desktops.length, 0);
  return (
    <div>
      <div className="mb-4 flex flex-wrap items-center gap-3">
        <Link to="/fleet" aria-label="Back to Computer fleet" className="rounded-md p-1 hover:bg-[var(--card-subtle)]">
          <ArrowLeft size={16} aria-hidden />
        </Link>
        <h1 className="text-2xl font-semibold tracking-tight">Live desktops</h1>
        <span className="text-sm text-[var(--card-muted)]">{n === 0 ? 'Nothing running' : `${n} desktop${n === 1 ? '' : 's'} · watching · take over one at a time`}</span>
        {run && (
          <Link to="/fleet/desktops" className="ml-auto text-xs text-[var(--color-accent)]">
            Show all runs
          </Link>
        )}
      </div>
      {takeovers.error && <p role="alert" className="mb-2 text-sm" style={toneText('danger')}>{takeovers.error}</p>}
      {n === 0 || !client ? (
        <p className="text-sm text-[var(--card-muted)]">No desktop agents are working right now. Desktops appear here while a run's desktop-class agents are active.</p>
      ) : (
        groups.map((g) => (
          <section key={g.runId} aria-label={g.title} className="mb-6">
            <h2 className="mb-2 text-sm font-medium">{`${g.title} · ${g.desktops.length}`}</h2>
            <div className={`grid grid-cols-1 gap-3 ${g.desktops.length >= 2 ? '@2xl:grid-cols-2' : ''} ${g.desktops.length >= 3 ? '@7xl:grid-cols-3' : ''}`}>
              {g.desktops.map((c) => {
                const a = agentOf(c);
                const name = nameOf(c);
                const mine = !!takeovers.control(c.ID)?.mine;
                return (
                  <div key={c.ID} data-testid="desktop-tile" className="rounded-xl border bg-[var(--card-surface)] p-2" style={{ borderColor: mine ? 'var(--color-accent)' : 'var(--card-border)', borderWidth: mine ? 2 : 1 }}>
                    <div className="mb-2 flex items-center gap-2 text-sm">
                      <Avatar variant="bot" name={name} seed={a?.PortraitSeed} size={24} />
                      <span className="font-medium">{name}</span>
                      {a?.Role && <span className="text-xs text-[var(--card-muted)]">{roleLabel(a.Role)}</span>}
                      <span className="rounded-full bg-red-600 px-1.5 text-[10px] text-white">Live</span>
                      <span className="ml-auto flex items-center gap-2">
                        <TakeoverControl computer={c} source={takeovers} />
                        <Link to={`/fleet/${encodeURIComponent(c.ID)}`} title={`Open ${name}'s desktop`} aria-label={`Open ${name}'s desktop`}>
                          <Monitor size={14} aria-hidden />
                        </Link>
                      </span>
                    </div>
                    <div className="aspect-[8/5] overflow-hidden rounded-lg">
                      <LazyDesktop address={desktopAddress(client.baseUrl, c.run_id ?? '', c.AgentID, c.ViewEndpoint)} viewOnly={!mine} />
                    </div>
                  </div>
                );
              })}
            </div>
          </section>
        ))
      )}
    </div>
  );
}

function CanvasDesktop({ runId, agentId, onClose }: { runId: string; agentId?: string; onClose: () => void }) {
  const { client, computers: raw, loading } = useOrgData();
  const computers = raw as Computer[];
  const [status, setStatus] = useState<'Connecting…' | 'Connected' | 'Disconnected'>('Connecting…');
  const [dropped, setDropped] = useState(false);
  const [round, setRound] = useState(0);
  const computer = agentId ? computers.find((c) => c.AgentID === agentId) : computers.find((c) => c.run_id === runId);
  if (loading) return <p className="text-sm text-[var(--card-muted)]">Finding this desktop…</p>;
  if (!client || !computer || !isLiveDesktop(computer)) {
    return (
      <StatusCard
        kind="Desktop"
        title="This desktop is no longer available"
        status="Unavailable"
        tone="neutral"
        actions={
          <button type="button" onClick={onClose} className="rounded-md border border-[var(--card-border)] px-2.5 py-1 text-xs">
            Back to the conversation
          </button>
        }
      >
        The run has finished or its computer has stopped. Its result is still in the conversation.
      </StatusCard>
    );
  }
  return (
    <div className="flex h-full flex-col gap-2">
      <div className="flex items-center gap-2 text-xs text-[var(--card-muted)]">
        <span>View only · closing this does not stop the work</span>
        <span className="ml-auto" data-testid="canvas-desktop-status">{status}</span>
      </div>
      {dropped && (
        <div className="flex items-center gap-2 text-xs">
          Could not stay connected to this desktop.
          <button type="button" className="text-[var(--color-accent)]" onClick={() => (setDropped(false), setStatus('Connecting…'), setRound((r) => r + 1))}>
            Try reconnecting
          </button>
        </div>
      )}
      <div className="min-h-0 flex-1">
        <LazyDesktop
          key={round}
          address={desktopAddress(client.baseUrl, computer.run_id ?? runId, agentId ?? computer.AgentID, computer.ViewEndpoint)}
          viewOnly
          onConnect={() => (setStatus('Connected'), setDropped(false))}
          onDisconnect={() => (setStatus('Disconnected'), setDropped(true))}
        />
      </div>
    </div>
  );
}

registerCanvasDesktop((p) => <CanvasDesktop {...p} />);
