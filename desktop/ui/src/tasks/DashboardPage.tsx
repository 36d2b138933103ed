import { useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { Link } from 'react-router';
import { Activity, AlertCircle, CheckCircle2, CircleDot, XCircle } from 'lucide-react';
import { useOrganizations } from '../app/auth';
import { useAgentsData } from '../app/agentsData';
import { useServerRead } from '../app/serverData';
import { AgentHover, type HoverAgent } from '../chat/mentionChip';
import { useEvents } from '../app/events';
import { useServerClient } from '../app/server';
import { Avatar } from '../components/portraits/Avatar';
import { activityForStatus, offDutyActivity } from '../components/portraits/portrait';
import { TaskRow, type TaskEntry } from '../components/blocks/TaskRow';
import type { Tone } from '../components/blocks/taskStatus';
import { PageShell } from '../pages/PageShell';
import { activitySentence, activityTime, activityTone, agentGrid, computerLine, computerState, dashboardTasks, driveSize, plural, successText } from './board';
import { TaskDrawer } from './TaskDrawer';

const TONE_ICON: Record<Tone, typeof Activity> = { neutral: Activity, info: CircleDot, attention: AlertCircle, success: CheckCircle2, danger: XCircle };

function Panel({ title, link, aside, children, footer }: { title: string; link?: [string, string]; aside?: React.ReactNode; children: React.ReactNode; footer?: React.ReactNode }) {
  return (
    <section aria-label={title} className="rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-4">
      <div className="mb-3 flex items-center justify-between">
        <h2 className="text-sm font-medium">{title}</h2>
        {link && (
          <Link to={link[0]} className="text-xs text-[var(--color-accent)]">
            {link[1]}
          </Link>
        )}
        {aside}
      </div>
      {children}
      {footer && <div className="mt-3 border-t border-[var(--card-border)] pt-2 text-xs text-[var(--card-muted)]">{footer}</div>}
    </section>
  );
}

export function AgentGrid({ agents }: { agents: (HoverAgent & { Status?: string })[] }) {
  const { cols, rows, cell } = agentGrid(agents.length);
  return (
    <div
      role="img"
      aria-label={agents.map((a) => a.Name).join(', ')}
      data-grid={`${cols}x${rows}`}
      className="grid justify-end gap-1.5"
      style={{ gridTemplateColumns: `repeat(${cols}, ${cell}px)`, direction: 'rtl', maskImage: rows <= cols ? undefined : 'linear-gradient(to right, transparent, black 30%)' }}
    >
      {agents.map((a) => {
        const act = activityForStatus(a.Status);
        return (
          <AgentHover key={a.ID} agent={a} style={{ width: cell, height: cell, direction: 'ltr', display: 'block' }}>
            <span data-cell={cell} className="block">
              <Avatar variant="bot" name={a.Name} seed={a.PortraitSeed} size={cell} activity={act === 'idle' ? offDutyActivity(a.PortraitSeed || a.Name) : act} />
            </span>
          </AgentHover>
        );
      })}
    </div>
  );
}

export function LiveActivity() {
  const { events, connected, hasOlder, loadOlder, loadingOlder } = useEvents();
  const newest = [...events].reverse();
  return (
    <Panel
      title="Live activity"
      aside={
        <span data-testid="stream-state" className={`inline-flex items-center gap-1 text-xs ${connected ? 'text-[var(--tone-success)]' : 'text-[var(--card-muted)]'}`}>
          <span className="h-1.5 w-1.5 rounded-full" style={{ background: connected ? 'var(--tone-success)' : 'var(--tone-neutral)' }} />
          {connected ? 'Live' : 'Offline'}
        </span>
      }
    >
      {newest.length === 0 ? (
        <p className="text-sm text-[var(--card-muted)]">Nothing streaming yet. Dispatch a task to see live activity.</p>
      ) : (
        <ul data-testid="activity" className="divide-y divide-[var(--card-border)] text-sm">
          {newest.map((e) => {
            const p = e.payload;
            const tone = activityTone(e.type, p);
            const Icon = TONE_ICON[tone];
            return (
              <li key={e.id} data-event-id={e.id} data-event-type={e.type} className="flex items-start gap-2 py-1.5">
                <Icon size={14} aria-hidden style={{ color: `var(--tone-${tone})` }} className="mt-0.5 shrink-0" />
                <span className="min-w-0 flex-1">{activitySentence(e.type, p)}</span>
                <time className="shrink-0 text-xs text-[var(--card-muted)]">{activityTime(e.ts)}</time>
              </li>
            );
          })}
        </ul>
      )}
      {hasOlder && (
        <button className="mt-3 text-xs text-[var(--color-accent)]" disabled={loadingOlder} onClick={loadOlder}>
          {loadingOlder ? 'Loading…' : 'Load older'}
        </button>
      )}
    </Panel>
  );
}

export function DashboardPage() {
  const { client } = useServerClient();
  const { activeOrgId } = useOrganizations();
  const data = useAgentsData(client, activeOrgId);
  const [open, setOpen] = useState<string | null>(null);
  const qc = useQueryClient();
  const loadTasks = () => void qc.invalidateQueries({ queryKey: ['GET /tasks'] });
  // Loaded on mount and on their events; a failure keeps the previous list.
  const tasks: TaskEntry[] = useServerRead('GET /tasks', client, (c) => c.listTasks()).data?.tasks ?? [];
  const drives = useServerRead('GET /drives', client, (c) => c.listDrives()).data?.drives ?? [];

  const shown = dashboardTasks(tasks);
  const named = drives.filter((d) => d.Scratch === false);
  const inUse = data.computers.filter((c) => c.Status === 'active').length;
  const stats = data.stats;
  return (
    <PageShell title="Mission Control" intro="What your agents are doing right now.">
      <div className="grid grid-cols-1 gap-4 @2xl:grid-cols-3">
        {data.loading || data.error ? (
          <p className="@2xl:col-span-2 text-sm text-[var(--card-muted)]" role={data.error ? 'alert' : undefined}>
            {data.error ?? 'Loading Mission Control…'}
          </p>
        ) : (
          <div className="space-y-4 @2xl:col-span-2">
            <div className="grid grid-cols-1 gap-4 @md:grid-cols-2">
              <Panel title="Open Asks">
                <div className="text-3xl font-semibold">{stats?.open_asks ?? 0}</div>
                <div className="text-xs text-[var(--card-muted)]">needs attention</div>
              </Panel>
              <Link to="/agents" className="block">
                <Panel title="Agents">
                  <div className="flex items-start justify-between gap-2">
                    <div>
                      <div className="text-3xl font-semibold">{stats?.agents ?? data.agents.length}</div>
                      <div className="text-xs text-[var(--card-muted)]">on your team</div>
                    </div>
                    <AgentGrid agents={data.agents} />
                  </div>
                </Panel>
              </Link>
            </div>
            <Panel title="Tasks" link={['/tasks', 'All tasks']} footer={<span>Tasks done today · {successText(stats?.runs_completed, stats?.success_rate)}</span>}>
              {shown.length === 0 ? (
                <p className="text-sm text-[var(--card-muted)]">No tasks yet. Ask the Fenwy Manager to start one.</p>
              ) : (
                <div className="space-y-2">
                  {shown.map((t) => (
                    <TaskRow key={t.ID} task={t} onOpen={(x) => setOpen(x.ID)} />
                  ))}
                </div>
              )}
            </Panel>
            <div className="grid grid-cols-1 gap-4 @md:grid-cols-2">
              <Panel title="Computer fleet" link={['/fleet', 'Open fleet']}>
                <p className="mb-2 text-xs text-[var(--card-muted)]">
                  {inUse} in use · {plural(data.computers.length, 'computer', 'computers')}
                </p>
                {data.computers.length === 0 ? (
                  <p className="text-sm text-[var(--card-muted)]">No computers running. One starts when a task needs it.</p>
                ) : (
                  <ul className="space-y-1 text-sm">
                    {data.computers.slice(0, 6).map((c) => {
                      const st = computerState(String(c.Status ?? ''));
                      return (
                        <li key={String(c.ID)}>
                          <Link to={`/fleet/${encodeURIComponent(String(c.ID))}`} className="flex items-center gap-2">
                            <span className={`h-2 w-2 rounded-full ${st.pulse ? 'animate-pulse' : ''}`} style={{ background: st.dot }} />
                            <span className="min-w-0 flex-1 truncate">
                              {String(c.name ?? '')} <span className="text-xs text-[var(--card-muted)]">{computerLine(c)}</span>
                            </span>
                            <span className="text-xs">{st.label}</span>
                          </Link>
                        </li>
                      );
                    })}
                  </ul>
                )}
              </Panel>
              <Panel title="Drives" link={['/drives', 'All drives']}>
                <p className="mb-2 text-xs text-[var(--card-muted)]">{plural(named.length, 'drive', 'drives')}</p>
                {named.length === 0 ? (
                  <p className="text-sm text-[var(--card-muted)]">No drives yet. Tasks save their files to one.</p>
                ) : (
                  <ul className="space-y-1 text-sm">
                    {named.slice(0, 6).map((d) => (
                      <li key={String(d.ID)}>
                        <Link to={`/drives/${encodeURIComponent(String(d.ID))}`} className="flex items-center gap-2">
                          <span className="min-w-0 flex-1 truncate">{String(d.Name ?? '')}</span>
                          {Boolean(d.locked) && (
                            <span title="A task is working in this drive" className="rounded-full px-1.5 text-[10px]" style={{ background: 'var(--tone-info-soft)', color: 'var(--tone-info)' }}>
                              In use
                            </span>
                          )}
                          <span className="text-xs text-[var(--card-muted)]">{driveSize(d.size_bytes)}</span>
                        </Link>
                      </li>
                    ))}
                  </ul>
                )}
              </Panel>
            </div>
          </div>
        )}
        <LiveActivity />
      </div>
      <TaskDrawer client={client} taskId={open} onClose={() => setOpen(null)} onChanged={loadTasks} />
    </PageShell>
  );
}
