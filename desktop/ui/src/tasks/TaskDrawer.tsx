import { useCallback, useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { Check, FolderOpen, Loader2, Pause, Play, RotateCcw } from 'lucide-react';
import { useTaskDetail } from '../app/serverData';
import { confirm } from '../components/ConfirmDialog';
import { Drawer } from '../components/Drawer';
import { compactCount } from '../components/format';
import { ActionsMenu } from '../components/blocks/ActionsMenu';
import { AgentLine, type StepAgent } from '../components/blocks/AgentLine';
import { TokenCapPicker, useCapChoice } from '../components/blocks/caps';
import { PersonChip } from '../components/blocks/PersonChip';
import { publishPrefill } from '../components/blocks/prefill';
import { normaliseRecurrence, recurrenceSentence } from '../components/blocks/recurrence';
import { StatusPill, toneSoft } from '../components/blocks/taskStatus';
import { ArtifactFileRow } from '../chat/attachments';
import { lastSegment } from '../chat/files';
import { Markdown } from '../chat/Markdown';
import { errorText, hasStatus } from '../lib/errors';
import type { ServerClient, TaskView } from '../lib/server';
import type { AttemptView, TodoView } from '../lib/answers';
import { AskCard } from './AskCard';
import { ScreenshotStack } from './ScreenshotStack';
import { TaskAgentCard } from './TaskAgentCard';
import { allowanceReason, attemptBadge, checklistPercent, drawerFlags, interruptedAttempt, lastCost, raiseFields, recommendedCeiling, rerunMessage, runTone, runWord } from './detail';

type Busy = string | null;

function IconButton({ label, icon: Icon, busy, onClick }: { label: string; icon: typeof Pause; busy: boolean; onClick: () => void }) {
  return (
    <button type="button" aria-label={label} title={label} onClick={onClick} disabled={busy} className="rounded-md p-1.5 hover:bg-[var(--card-subtle)]">
      {busy ? <Loader2 size={15} className="animate-spin" aria-hidden /> : <Icon size={15} aria-hidden />}
    </button>
  );
}

export function Checklist({ items, active, label = 'Checklist' }: { items: TodoView[]; active: boolean; label?: string }) {
  const done = items.filter((i) => i.Status === 'done').length;
  const pct = checklistPercent(items as { Status?: string }[]);
  return (
    <div className="mt-2">
      <div className="flex items-center justify-between text-xs text-[var(--card-muted)]">
        <span>{label}</span>
        <span>
          {done}/{items.length}
        </span>
      </div>
      <div className="mt-1 h-1 overflow-hidden rounded-full bg-[var(--card-border)]">
        <div className={`h-full bg-[var(--color-accent)] ${active ? 'animate-pulse' : ''}`} style={{ width: `${pct}%` }} />
      </div>
      <ul className="mt-1 space-y-0.5 text-xs">
        {items.map((i) => (
          <li key={String(i.ID)} className={i.Status === 'done' ? 'text-[var(--card-muted)] line-through' : ''}>
            <span aria-label={i.Status === 'done' ? 'Done' : i.Status === 'in_progress' ? 'In progress' : 'To do'}>{i.Status === 'done' ? '✓' : i.Status === 'in_progress' ? '◌' : '○'}</span> {String(i.Title ?? '')}
          </li>
        ))}
      </ul>
    </div>
  );
}

function Attempt({ client, attempt, agent, onChanged }: { client: ServerClient; attempt: AttemptView; agent?: StepAgent; onChanged: () => void }) {
  const status = String(attempt.Status ?? '');
  const navigate = useNavigate();
  const artifacts = (attempt.artifacts ?? []).filter((a) => a.Kind !== 'screenshot');
  const shots = (attempt.artifacts ?? []).filter((a) => a.Kind === 'screenshot');
  const liveComputer = status === 'running' && typeof attempt.ComputerID === 'string' && attempt.ComputerID ? attempt.ComputerID : null;
  // Only an open ask waits on the person; answered and expired ones keep
  // their cards under a quiet heading.
  const asks = attempt.asks ?? [];
  const openAsks = asks.filter((a) => a.Status === 'open');
  const settledAsks = asks.filter((a) => a.Status !== 'open');
  const todos = attempt.todos ?? [];
  const err = typeof attempt.Error === 'string' ? attempt.Error : '';
  const errSummary = typeof attempt.error_summary === 'string' ? attempt.error_summary : '';
  const [badge, badgeTone] = attemptBadge(attempt);
  return (
    <div className="rounded-lg border border-[var(--card-border)] p-3" data-attempt-status={status}>
      <div className="flex items-center justify-between gap-2">
        <AgentLine role={String(attempt.role || 'step')} agent={agent} />
        <span className="rounded-full px-2 py-0.5 text-[11px]" style={toneSoft(badgeTone)}>{badge}</span>
      </div>
      <p className="mt-1 line-clamp-2 text-sm">{String(attempt.instruction ?? '')}</p>
      {typeof attempt.summary === 'string' && attempt.summary && (
        <div className="mt-2">
          <div className="text-xs font-medium">Summary</div>
          <Markdown content={attempt.summary} />
        </div>
      )}
      {todos.length > 0 && <Checklist items={todos} active={status === 'running'} />}
      {err && (
        <div className="mt-2 text-xs" style={{ color: interruptedAttempt(attempt) ? 'var(--card-muted)' : 'var(--tone-danger)' }}>
          {errSummary || 'Error'}
          {errSummary && errSummary !== err && (
            <details>
              <summary>Details</summary>
              <pre className="whitespace-pre-wrap font-mono">{err}</pre>
            </details>
          )}
        </div>
      )}
      <ScreenshotStack client={client} shots={shots} onOpenLive={liveComputer ? () => navigate(`/fleet/${encodeURIComponent(liveComputer)}`) : undefined} />
      {artifacts.length > 0 && (
        <div className="mt-2 space-y-1">
          <div className="text-xs font-medium">Artifacts</div>
          {artifacts.map((a) => (
            <ArtifactFileRow key={String(a.ID)} client={client} id={String(a.ID)} name={lastSegment(String(a.URI ?? ''))} bytes={typeof a.Bytes === 'number' ? a.Bytes : undefined} />
          ))}
        </div>
      )}
      {openAsks.length > 0 && (
        <div className="mt-2 space-y-2" data-testid="asks-open">
          <div className="text-xs font-medium" style={{ color: 'var(--tone-attention)' }}>Waiting on you</div>
          {openAsks.map((a) => (
            <AskCard key={String(a.ID)} client={client} ask={a} onAnswered={onChanged} />
          ))}
        </div>
      )}
      {settledAsks.length > 0 && (
        <div className="mt-2 space-y-2" data-testid="asks-settled">
          <div className="text-xs font-medium text-[var(--card-muted)]">Earlier asks</div>
          {settledAsks.map((a) => (
            <AskCard key={String(a.ID)} client={client} ask={a} onAnswered={onChanged} />
          ))}
        </div>
      )}
      <div className="mt-2 text-[11px] text-[var(--card-muted)]">{compactCount(Number(attempt.TokensIn ?? 0) + Number(attempt.TokensOut ?? 0))} tokens</div>
    </div>
  );
}

export function TaskDrawer({ client, taskId, onClose, onChanged }: { client: ServerClient | null; taskId: string | null; onClose: () => void; onChanged?: () => void }) {
  const navigate = useNavigate();
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [live, setLive] = useState(false);
  const caps = useCapChoice();

  // The task is one shared read per task id: the data layer reloads it on
  // its events, and it is polled every 4 s while its run is live. A failed
  // load keeps what was shown.
  const read = useTaskDetail(client, taskId, live ? 4000 : undefined);
  const data: TaskView | null = read.data ?? null;
  const refetch = read.refetch;
  const load = useCallback(async () => void (taskId && (await refetch({ cancelRefetch: false }))), [refetch, taskId]);
  useEffect(() => setError(null), [taskId, read.dataUpdatedAt]);
  const loadError = read.isError && read.errorUpdatedAt >= read.dataUpdatedAt ? errorText(read.error, "Couldn't load this task. Try again.") : null;

  const task = data?.task;
  const runs = data?.runs ?? [];
  const flags = drawerFlags(task, runs);
  useEffect(() => setLive(!!taskId && flags.live), [taskId, flags.live]);

  const act = async (name: string, word: string, fn: () => Promise<unknown>, fallback?: string) => {
    setBusy(name);
    setError(null);
    try {
      await fn();
      await load();
      onChanged?.();
      return true;
    } catch (err) {
      setError(errorText(err, fallback ?? `Couldn't ${word} the task. Try again.`));
      return false;
    } finally {
      setBusy(null);
    }
  };

  if (!client) return null;
  const id = taskId ?? '';
  const title = typeof task?.Title === 'string' && task.Title ? task.Title : 'Task';
  const run = runs[0];

  const stop = async () => {
    if (!(await confirm({ title: 'Stop this run?', message: 'The run is ended, not paused. Work in progress on the current step is lost.', confirmLabel: 'Stop run', danger: true }))) return;
    await act('stop', 'stop', () => client.stopTask(id));
  };
  const rerun = async () => {
    const msg = rerunMessage(lastCost(runs, data?.plan));
    const ok = await confirm({
      title: 'Run this task again from the start?',
      message: (
        <div className="space-y-2">
          {msg.map((p) => (
            <p key={p}>{p}</p>
          ))}
        </div>
      ),
      confirmLabel: 'Rerun',
    });
    if (ok) await act('rerun', 'rerun', () => client.restartTask(id, true));
  };
  const markDone = async () => {
    await act(
      'done',
      'mark',
      async () => {
        const out = await client.completeTask(id);
        await (await import('../drives/askShareBackup')).askShareBackup(client, out?.backup_prompt);
      },
      "Couldn't mark this task done. Try again.",
    );
  };
  const saveSkill = async () => {
    setBusy('skill');
    try {
      const out = await client.distillSkill(id);
      publishPrefill({ form: 'skill', fields: { ...(out.draft ?? {}), fromTask: out.from_task } });
      navigate('/skills');
    } catch (err) {
      setError(errorText(err, "Couldn't write a skill from this task."));
    } finally {
      setBusy(null);
    }
  };
  const remove = async () => {
    const named = task?.Title ? `“${String(task.Title)}”` : 'this task';
    if (!(await confirm({ title: `Delete ${named}?`, message: 'Its plan, runs and results are removed. This cannot be undone.', confirmLabel: 'Delete task', danger: true }))) return;
    setBusy('delete');
    setError(null);
    try {
      try {
        await client.deleteTask(id);
      } catch (err) {
        if (!hasStatus(err, 409)) throw err;
        const again = await confirm({ title: 'This task has a run in progress', message: 'Delete it anyway? The run will be abandoned.', confirmLabel: 'Delete anyway', danger: true });
        if (!again) return;
        await client.deleteTask(id, true);
      }
      onChanged?.();
      onClose();
    } catch (err) {
      setError(errorText(err, "Couldn't delete this task. Try again."));
    } finally {
      setBusy(null);
    }
  };
  const raise = async () => {
    if (!run) return;
    const fields = raiseFields(run, caps.tokenCap, caps.stepCap);
    const ok = await act('raise', 'raise', () => client.raiseCap(id, fields), "Couldn't raise the token cap. Try again.");
    if (ok) caps.reset();
  };

  const stepAgents = (data?.step_agents ?? {}) as Record<string, StepAgent>;
  const recurrence = task?.RecurrenceEnabled ? recurrenceSentence(normaliseRecurrence(task.Recurrence)) : '';
  const header = (
    <div className="flex items-center gap-1">
      {typeof task?.DriveID === 'string' && task.DriveID && <IconButton label="Open drive" icon={FolderOpen} busy={false} onClick={() => navigate(`/drives/${encodeURIComponent(String(task.DriveID))}`)} />}
      {flags.canPause && <IconButton label="Pause" icon={Pause} busy={busy === 'pause'} onClick={() => void act('pause', 'pause', () => client.pauseTask(id))} />}
      {flags.canResume && <IconButton label="Resume" icon={Play} busy={busy === 'resume'} onClick={() => void act('resume', 'resume', () => client.resumeTask(id))} />}
      {flags.canRestart && <IconButton label="Restart" icon={RotateCcw} busy={busy === 'restart'} onClick={() => void act('restart', 'restart', () => client.restartTask(id, false))} />}
      {task?.Status === 'review' && <IconButton label="Mark done" icon={Check} busy={busy === 'done'} onClick={() => void markDone()} />}
      <ActionsMenu
        label="More task actions"
        items={[
          ...(flags.canSaveSkill ? [{ label: 'Save as a skill', title: 'Turn how this task was done into a skill agents can reuse', busy: busy === 'skill', onSelect: () => void saveSkill() }] : []),
          ...(flags.canRestart ? [{ label: 'Rerun from scratch', title: 'Run again without reusing work already done — costs the full task', busy: busy === 'rerun', onSelect: () => void rerun() }] : []),
          ...(flags.canStop ? [{ label: 'Stop run', danger: true, busy: busy === 'stop', onSelect: () => void stop() }] : []),
          { label: 'Delete task', danger: true, disabled: !data, busy: busy === 'delete', onSelect: () => void remove() },
        ]}
      />
    </div>
  );

  return (
    <Drawer
      isOpen={!!taskId}
      onClose={onClose}
      title={title}
      eyebrow={
        task ? (
          <span className="inline-flex items-center gap-2 normal-case">
            <StatusPill status={String(task.Status ?? '')} />
            {typeof task.CreatedBy === 'string' && task.CreatedBy && (
              <>
                <span aria-hidden>·</span>
                <PersonChip userId={task.CreatedBy} size={22} />
              </>
            )}
          </span>
        ) : undefined
      }
      headerActions={header}
    >
      {(error ?? loadError) && (
        <div role="alert" className="mb-3 rounded-lg px-3 py-2 text-sm" style={toneSoft('danger')}>
          {error ?? loadError}
        </div>
      )}
      {!data && !(error ?? loadError) && <p className="text-sm text-[var(--card-muted)]">Loading…</p>}
      {data && task && (
        <div className="space-y-4">
          {typeof task.Brief === 'string' && <Markdown content={task.Brief} />}
          {data.summary && (
            <div className="rounded-lg p-3" style={data.summary.Outcome === 'failed' ? toneSoft('danger') : undefined}>
              <div className="text-sm font-semibold">{data.summary.Outcome === 'failed' ? 'What happened' : 'Outcome'}</div>
              <Markdown content={String(data.summary.Body ?? '')} />
            </div>
          )}
          {data.agents?.length > 0 && (
            <div>
              <div className="text-xs font-medium">Agents on this task · {data.agents.length}</div>
              <div className="mt-1 flex gap-2 overflow-x-auto pb-1" data-testid="task-agents">
                {data.agents.map((a, i) => (
                  <TaskAgentCard key={`${a.name}-${i}`} agent={a} />
                ))}
              </div>
            </div>
          )}
          {recurrence && (
            <p className="text-sm">
              {recurrence}
              {typeof task.NextRunAt === 'string' && task.NextRunAt ? ` · Next ${new Date(task.NextRunAt).toLocaleString()}` : ''}
            </p>
          )}
          {flags.outOfAllowance && run && (
            <div className="space-y-2 rounded-lg p-3" style={toneSoft('attention')}>
              <p className="text-sm">
                <strong>Paused — out of allowance</strong> {allowanceReason(run)}
              </p>
              <TokenCapPicker recommended={recommendedCeiling(run)} spent={Number(run.Spent ?? 0)} value={caps.valueFor(caps.tokenCap, recommendedCeiling(run))} onChange={caps.setTokenCap} />
              <TokenCapPicker recommended={60} unit="steps" value={caps.valueFor(caps.stepCap, 60)} onChange={caps.setStepCap} />
              <button type="button" disabled={busy === 'raise'} onClick={() => void raise()} className="rounded-lg bg-[var(--color-accent)] px-3 py-1.5 text-sm font-medium text-white">
                Raise cap and continue
              </button>
            </div>
          )}
          {runs.length === 0 && <p className="text-sm text-[var(--card-muted)]">No run yet. {data.plan ? 'The plan is proposed and awaiting approval.' : 'No plan has been produced.'}</p>}
          {runs.map((r) => {
            const attempts = r.step_runs ?? [];
            return (
              <section key={String(r.ID)} className="space-y-2" data-run-status={String(r.Status)}>
                <div className="flex items-center gap-2 text-sm">
                  <span className="font-medium">Run</span>
                  <span className="rounded-full px-2 py-0.5 text-[11px]" style={toneSoft(runTone(String(r.Status)))}>{runWord(String(r.Status))}</span>
                  {r.Placement === 'cloud' && <span className="rounded-full px-2 py-0.5 text-[11px]" style={toneSoft('info')}>Cloud</span>}
                  <span className="flex-1" />
                  <span className="text-xs text-[var(--card-muted)]">
                    {compactCount(Number(r.Spent ?? 0))} / {compactCount(Number(r.Ceiling ?? 0))} tokens
                  </span>
                </div>
                {attempts.length === 0 ? (
                  <p className="text-xs text-[var(--card-muted)]">No steps have started.</p>
                ) : (
                  attempts.map((a) => <Attempt key={String(a.ID)} client={client} attempt={a} agent={stepAgents[String(a.StepID)]} onChanged={() => void load()} />)
                )}
              </section>
            );
          })}
        </div>
      )}
    </Drawer>
  );
}
