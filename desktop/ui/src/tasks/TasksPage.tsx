import { useCallback, useEffect, useRef, useState } from 'react';
import { useSearchParams } from 'react-router';
import { AlertTriangle, Cloud, Loader2, Plus } from 'lucide-react';
import { useOrganizations } from '../app/auth';
import { useQueryClient } from '@tanstack/react-query';
import { useAgentsData } from '../app/agentsData';
import { useServerRead } from '../app/serverData';
import { useServerClient } from '../app/server';
import { compactCount } from '../components/format';
import { Modal } from '../components/Modal';
import { FieldLabel } from '../components/controls';
import { Avatar } from '../components/portraits/Avatar';
import { DriveField, ScheduleField, useCreationOptions } from '../components/blocks/creation';
import { useCloudStatus } from '../components/blocks/placement';
import { PersonChip } from '../components/blocks/PersonChip';
import { subscribePrefill } from '../components/blocks/prefill';
import { progressPercent } from '../components/blocks/progress';
import { normaliseRecurrence } from '../components/blocks/recurrence';
import { StatusIcon, statusLabel, toneSoft } from '../components/blocks/taskStatus';
import type { TaskEntry } from '../components/blocks/TaskRow';
import { errorText, madeTaskOf } from '../lib/errors';
import type { Agent, ChatCard, CloudStatus, ServerClient } from '../lib/server';
import { PageShell } from '../pages/PageShell';
import { COLUMNS, boardColumns, boardWaiting, syncRelative } from './board';
import { StageCardView } from './StageCard';
import { TaskDrawer } from './TaskDrawer';

const EVERY_MS = 15_000;

function SyncNote({ status }: { status: CloudStatus | undefined }) {
  const sync = status?.configured ? status.sync : undefined;
  if (!sync || !(sync.synced_at || sync.error || (sync.queued_commands ?? 0) > 0)) return null;
  const stale = !sync.synced_at || Date.now() - new Date(sync.synced_at).getTime() > 60_000;
  const warn = !!sync.error || stale;
  const text = [sync.synced_at ? `synced ${syncRelative(sync.synced_at)}` : 'not yet synced', (sync.queued_commands ?? 0) > 0 ? `${sync.queued_commands} waiting to send` : '']
    .filter(Boolean)
    .join(' · ');
  return (
    <span title={sync.error || undefined} className="inline-flex items-center gap-1 text-xs" style={{ color: warn ? 'var(--tone-attention)' : 'var(--card-muted)' }}>
      {warn && <AlertTriangle size={12} aria-hidden />}
      {text}
    </span>
  );
}

function TaskCard({ task, agents, onOpen }: { task: TaskEntry; agents: Agent[]; onOpen: () => void }) {
  const p = (task.progress ?? {}) as Record<string, number>;
  const pct = progressPercent(task.progress);
  const mine = agents.filter((a) => ((task.agent_ids as string[] | undefined) ?? []).includes(a.ID));
  const badge = task.waiting ? boardWaiting(task.waiting.kind) : null;
  const recurring = task.RecurrenceEnabled === true;
  const next = typeof task.NextRunAt === 'string' ? task.NextRunAt : '';
  const spent = p.spent ?? 0;
  const ceiling = p.ceiling ?? 0;
  const facts = (p.steps_total ?? 0) > 0 || spent > 0 || (p.todos_total ?? 0) > 0 || (recurring && next);
  return (
    <div
      role="button"
      tabIndex={0}
      data-task-id={task.ID}
      onClick={onOpen}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onOpen();
        }
      }}
      className="cursor-pointer space-y-1.5 rounded-lg border border-[var(--card-border)] bg-[var(--card-surface)] p-3 text-sm hover:bg-[var(--card-subtle)]"
    >
      {/* The title keeps room for a few words: in a narrow column the marks
          beside it move under it rather than squeeze it away. */}
      <div className="flex flex-wrap items-center gap-x-2 gap-y-1">
        <span className="flex min-w-28 flex-1 items-center gap-2">
          <StatusIcon status={task.Status} />
          <span className="line-clamp-2 min-w-0 flex-1 break-words font-medium">{task.Title}</span>
        </span>
        {task.Placement === 'cloud' && (
          <span role="img" aria-label="Runs in the cloud">
            <Cloud size={13} aria-hidden />
          </span>
        )}
        {badge ? (
          <span
            className="rounded-full px-2 py-0.5 text-[11px] font-medium"
            style={badge.tone === 'teal' ? { color: '#0f766e', background: '#0f766e18' } : badge.tone ? toneSoft(badge.tone) : undefined}
          >
            {badge.label}
          </span>
        ) : (
          (task.Status === 'paused' || task.Status === 'failed') && <span className="text-xs text-[var(--card-muted)]">{statusLabel(task.Status)}</span>
        )}
        {recurring && !next && <span className="text-xs text-[var(--card-muted)]">repeats</span>}
      </div>
      {task.waiting?.summary && <p className="line-clamp-3 text-xs">{task.waiting.summary}</p>}
      {task.Brief && <p className={`line-clamp-2 text-xs text-[var(--card-muted)] ${task.waiting?.summary ? 'border-t border-[var(--card-border)] pt-1' : ''}`}>{task.Brief}</p>}
      {facts && (
        <div className="flex flex-wrap gap-3 text-[11px] text-[var(--card-muted)]">
          {(p.steps_total ?? 0) > 0 && (
            <span title="Steps completed">
              {p.steps_done ?? 0}/{p.steps_total}
            </span>
          )}
          {spent > 0 && (
            <span title={ceiling > 0 ? `${compactCount(spent)} of ${compactCount(ceiling)} tokens` : `${compactCount(spent)} tokens · no cap`}>
              {compactCount(spent)}
              {ceiling > 0 ? ` / ${compactCount(ceiling)}` : ''}
            </span>
          )}
          {(p.todos_total ?? 0) > 0 && (
            <span title={`${p.todos_done ?? 0} of ${p.todos_total} checklist items done in the running step`}>
              {p.todos_done ?? 0}/{p.todos_total}
            </span>
          )}
          {recurring && next && <span title={`Next run ${new Date(next).toLocaleString()}`}>{new Date(next).toLocaleDateString('en-US', { month: 'short', day: 'numeric' })}</span>}
        </div>
      )}
      {pct !== null && (
        <div className="h-1 overflow-hidden rounded-full bg-[var(--card-border)]">
          <div className={`h-full bg-[var(--color-accent)] ${task.Status === 'in_progress' ? 'animate-pulse' : ''}`} style={{ width: `${pct}%` }} />
        </div>
      )}
      {task.Placement === 'cloud' && (
        <p className="text-[11px] text-[var(--card-muted)]">
          Running in cloud
          {typeof task.LastSyncedAt === 'string' ? ` · last synced ${new Date(task.LastSyncedAt).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })}` : ''}
        </p>
      )}
      <div className="flex items-center gap-1">
        <span className="flex -space-x-1" title={mine.map((a) => a.Name).join(', ')}>
          {mine.slice(0, 4).map((a) => (
            <Avatar key={a.ID} variant="bot" name={a.Name} seed={a.PortraitSeed} size={18} />
          ))}
        </span>
        {mine.length > 4 && <span className="text-[11px] text-[var(--card-muted)]">+{mine.length - 4}</span>}
        <span className="flex-1" />
        {typeof task.CreatedBy === 'string' && task.CreatedBy && <PersonChip userId={task.CreatedBy} />}
      </div>
    </div>
  );
}

function NewTaskDialog({
  client,
  orgId,
  open,
  onOpen,
  onClose,
  onCreated,
  onPlanFailed,
}: {
  client: ServerClient | null;
  orgId: string | null;
  open: boolean;
  onOpen: () => void;
  onClose: () => void;
  onCreated: (id: string) => void;
  onPlanFailed: (id: string, why: string) => void;
}) {
  const [title, setTitle] = useState('');
  const [brief, setBrief] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const opts = useCreationOptions(client, open);
  const setRecurrence = useRef(opts.scheduleProps.onChange);
  setRecurrence.current = opts.scheduleProps.onChange;
  const openRef = useRef(onOpen);
  openRef.current = onOpen;
  useEffect(
    () =>
      subscribePrefill('task', (f) => {
        if (typeof f.title === 'string') setTitle(f.title);
        if (typeof f.brief === 'string') setBrief(f.brief);
        if (f.recurrence !== undefined) setRecurrence.current(normaliseRecurrence(f.recurrence));
        openRef.current();
      }),
    [],
  );
  const reset = () => {
    setTitle('');
    setBrief('');
    setError(null);
    opts.reset();
  };
  const close = () => {
    reset();
    onClose();
  };
  const create = async () => {
    if (!client || !title.trim()) return;
    setBusy(true);
    setError(null);
    try {
      const t = title.trim();
      const o = opts.options;
      const out = await client.createTask(orgId ?? '', t, brief.trim() || t, o.recurrence, { driveId: o.drive_id, shareFolder: o.share_folder });
      reset();
      onClose();
      onCreated(out.task_id);
    } catch (err) {
      // A task that was made but not planned is that task, not a reason to
      // make another: the dialog hands it over instead of offering a retry.
      const made = madeTaskOf(err);
      if (made) {
        reset();
        onClose();
        onPlanFailed(made, errorText(err, 'Could not plan the task'));
        return;
      }
      setError(errorText(err, 'Could not create the task'));
    } finally {
      setBusy(false);
    }
  };
  if (!open) return null;
  return (
    <Modal
      title="New task"
      onClose={close}
      footer={
        <>
          <button type="button" onClick={close} className="rounded-lg border border-[var(--card-border)] px-3 py-1.5 text-sm">
            Cancel
          </button>
          <button type="button" disabled={!title.trim() || busy} onClick={() => void create()} className="inline-flex items-center gap-1 rounded-lg bg-[var(--color-accent)] px-3 py-1.5 text-sm font-medium text-white disabled:opacity-50">
            {busy && <Loader2 size={14} className="animate-spin" aria-hidden />}
            Create task
          </button>
        </>
      }
    >
      <div className="space-y-3">
        <FieldLabel label="Title">
          <input data-autofocus aria-label="Title" value={title} onChange={(e) => setTitle(e.target.value)} className="h-9 w-full rounded-lg border border-[var(--card-border)] bg-transparent px-3 text-sm" />
        </FieldLabel>
        <FieldLabel label="Description">
          <textarea aria-label="Description" rows={4} value={brief} onChange={(e) => setBrief(e.target.value)} className="w-full rounded-lg border border-[var(--card-border)] bg-transparent px-3 py-2 text-sm" />
        </FieldLabel>
        <DriveField {...opts.driveProps} disabled={busy} />
        <ScheduleField {...opts.scheduleProps} disabled={busy} />
        {error && (
          <p role="alert" className="text-sm" style={{ color: 'var(--tone-danger)' }}>
            {error}
          </p>
        )}
      </div>
    </Modal>
  );
}

export function TasksPage() {
  const { client } = useServerClient();
  const { activeOrgId } = useOrganizations();
  const { agents } = useAgentsData(client, activeOrgId);
  const { status: cloud } = useCloudStatus(client);
  const read = useServerRead('GET /tasks', client, (c) => c.listTasks(), { everyMs: EVERY_MS });
  const tasks = read.data ? read.data.tasks : null;
  const error = read.error ? errorText(read.error, "Couldn't load your tasks. Try again.") : null;
  const [drawer, setDrawer] = useState<string | null>(null);
  const [stage, setStage] = useState<{ card: ChatCard } | null>(null);
  const [stageAlert, setStageAlert] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [params, setParams] = useSearchParams();

  const qc = useQueryClient();
  // Polled every 15 s and reloaded on task, run, ask, checklist and split events (RELOADS).
  const load = useCallback(() => qc.invalidateQueries({ queryKey: ['GET /tasks'] }), [qc]);

  useEffect(() => {
    const id = params.get('task');
    if (!id) return;
    const next = new URLSearchParams(params);
    next.delete('task');
    setParams(next, { replace: true });
    setDrawer(id);
  }, [params, setParams]);

  const openStage = async (id: string) => {
    if (!client) return;
    try {
      const out = await client.taskStageCard(id);
      setStage({ card: out.card });
    } catch (err) {
      setStageAlert(
        `The plan card could not be opened, so the task opened in its details instead (${errorText(err, 'Could not open the plan card')}). If Fenwy was updated, restart it so the new server is running.`,
      );
      setDrawer(id);
    }
  };
  const openTask = (t: TaskEntry) => (t.waiting?.kind === 'plan' ? void openStage(t.ID) : setDrawer(t.ID));
  const cols = tasks ? boardColumns(tasks) : null;
  const shownTitle = stage?.card.Content.title;
  const stageTitle = typeof shownTitle === 'string' ? shownTitle : 'Task';

  return (
    <PageShell title="Tasks" intro="Every task of this workspace, by stage.">
      <div className="mb-4 flex items-center gap-3">
        <SyncNote status={cloud} />
        <span className="flex-1" />
        <button type="button" onClick={() => setCreating(true)} className="inline-flex items-center gap-1 rounded-lg bg-[var(--color-accent)] px-3 py-1.5 text-sm font-medium text-white">
          <Plus size={14} aria-hidden /> New Task
        </button>
      </div>
      {stageAlert && (
        <div role="alert" className="mb-3 flex items-start gap-2 rounded-lg px-3 py-2 text-sm" style={toneSoft('attention')}>
          <span className="flex-1">{stageAlert}</span>
          <button type="button" onClick={() => setStageAlert(null)} className="text-xs underline">
            Dismiss
          </button>
        </div>
      )}
      {error ? (
        <p role="alert" className="text-sm">
          {error}
        </p>
      ) : !cols ? (
        <p className="text-sm text-[var(--card-muted)]">Loading tasks...</p>
      ) : (
        <div className="grid grid-cols-1 gap-3 @2xl:grid-cols-5">
          {COLUMNS.map((c) => (
            <section key={c.key} aria-label={c.heading} data-column={c.key} className="min-w-0 space-y-2">
              <h2 className="flex items-center justify-between text-xs font-semibold uppercase tracking-wide text-[var(--card-muted)]">
                {c.heading} <span>{cols[c.key].length}</span>
              </h2>
              {cols[c.key].length === 0 ? (
                <p className="text-xs text-[var(--card-muted)]">Nothing here</p>
              ) : (
                cols[c.key].map((t) => <TaskCard key={t.ID} task={t} agents={agents} onOpen={() => openTask(t)} />)
              )}
            </section>
          ))}
        </div>
      )}
      <NewTaskDialog
        client={client}
        orgId={activeOrgId}
        open={creating}
        onOpen={() => setCreating(true)}
        onClose={() => setCreating(false)}
        onCreated={(id) => {
          void load();
          void openStage(id);
        }}
        onPlanFailed={(id, why) => {
          void load();
          setStageAlert(`The task was made, but planning it failed (${why}). It is opened in its details; work on it there instead of creating it again.`);
          setDrawer(id);
        }}
      />
      {stage && (
        <Modal
          title={stageTitle}
          wide
          onClose={() => {
            setStage(null);
            void load();
          }}
        >
          <StageCardView
            client={client}
            card={stage.card}
            onOpenTask={(id) => {
              setStage(null);
              setDrawer(id);
            }}
          />
        </Modal>
      )}
      <TaskDrawer client={client} taskId={drawer} onClose={() => setDrawer(null)} onChanged={() => void load()} />
    </PageShell>
  );
}
