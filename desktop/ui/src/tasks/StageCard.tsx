import { useCallback, useEffect, useMemo, useState, type ReactNode } from 'react';
import { Link } from 'react-router';
import { CheckCircle2, ListChecks, Loader2, PlayCircle, XCircle } from 'lucide-react';
import { useAuthContext } from '../app/auth';
import { useOpenAsks, useTaskDetail } from '../app/serverData';
import { confirm } from '../components/ConfirmDialog';
import { ActionsMenu } from '../components/blocks/ActionsMenu';
import { AgentLine, type StepAgent } from '../components/blocks/AgentLine';
import { TokenCapPicker, useCapChoice } from '../components/blocks/caps';
import { PlacementPicker, useCloudStatus } from '../components/blocks/placement';
import { toneSoft, type Tone } from '../components/blocks/taskStatus';
import { ArtifactFileRow } from '../chat/attachments';
import { useChatCanvas } from '../chat/canvas';
import { Markdown } from '../chat/Markdown';
import { outcomeSentence, useCardActions, countKey, type Outcome, type Performed } from '../chat/cardActions';
import { errorText, hasStatus } from '../lib/errors';
import type { ChatCard, ServerClient, TaskView } from '../lib/server';
import type { PlanView, TaskRunView } from '../lib/answers';
import { AskCard, useWithKeptRuleAsk } from './AskCard';
import { StaffingEditor, staffList, type Override, type StaffAgent } from './StaffingEditor';
import { allowanceNote, pauseSentence, producedFileName, raiseRecommended, runApproval, runProgress, stageOf, stepCapRecommended, stepProgress, tokenAmount, type StageView } from './stage';

const time = (d: Date) => d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });

function Frame({ kind, title, status, tone, menu, children, actions, icon }: { kind: string; title: string; status: string; tone: Tone; menu?: ReactNode; children: ReactNode; actions?: ReactNode; icon?: ReactNode }) {
  return (
    <article aria-label={`${kind}: ${title}`} data-stage-kind={kind} className="rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-4 text-sm">
      <header className="flex items-center gap-2">
        {icon}
        <span className="text-xs font-medium text-[var(--card-muted)]">{kind}</span>
        <span className="flex-1" />
        <span data-testid="stage-status" className="rounded-full px-2 py-0.5 text-xs" style={toneSoft(tone)}>
          {status}
        </span>
        {menu}
      </header>
      <h3 className="mt-1 text-base font-semibold">{title}</h3>
      <div className="mt-2 space-y-3">{children}</div>
      {actions && <footer className="mt-3 flex flex-wrap items-center justify-end gap-2">{actions}</footer>}
    </article>
  );
}

function Btn({ children, primary, busy, disabled, onClick }: { children: ReactNode; primary?: boolean; busy?: boolean; disabled?: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      disabled={disabled || busy}
      onClick={onClick}
      className={`inline-flex items-center gap-1 rounded-lg px-3 py-1.5 text-xs font-medium disabled:opacity-50 ${primary ? 'bg-[var(--color-accent)] text-white' : 'border border-[var(--card-border)]'}`}
    >
      {busy && <Loader2 size={12} className="animate-spin" aria-hidden />}
      {children}
    </button>
  );
}

const Note = ({ tone, children }: { tone: Tone; children: ReactNode }) => (
  <p role={tone === 'danger' ? 'alert' : undefined} className="rounded-lg px-3 py-2 text-xs" style={toneSoft(tone)}>
    {children}
  </p>
);

const Fact = ({ label, value }: { label: string; value: ReactNode }) => (
  <div>
    <div className="text-[11px] text-[var(--card-muted)]">{label}</div>
    <div className="text-xs font-medium">{value}</div>
  </div>
);

export function StepProgressBar({ done, total, cDone, cTotal, active = true }: { done: number; total: number; cDone: number; cTotal: number; active?: boolean }) {
  const p = stepProgress(done, total, cDone, cTotal);
  return (
    <div>
      <div className="flex justify-between text-[11px] text-[var(--card-muted)]">
        <span>{p.left}</span>
        <span>{p.right}</span>
      </div>
      <div className="mt-1 h-1 overflow-hidden rounded-full bg-[var(--card-border)]">
        <div className={`h-full bg-[var(--color-accent)] ${active ? 'animate-pulse' : ''}`} style={{ width: `${p.percent}%` }} />
      </div>
    </div>
  );
}

// What the stage card's shell hands each stage: the card and its task, the
// task's detail, the card's actions and the notes every stage shows.
interface StageProps {
  client: ServerClient | null;
  card: ChatCard;
  title: string;
  taskId: string;
  detail: TaskView;
  view: StageView;
  runId?: string;
  act: (kind: string, perform: () => Promise<Performed | void>, input?: Record<string, unknown>, extra?: string) => Promise<Outcome>;
  busy: string | undefined;
  load: () => Promise<void>;
  loadedAt: Date | null;
  onError: (text: string) => void;
  deleteMenu: ReactNode;
  openTask: ReactNode;
  channel: ReactNode;
  onOpenTask?: (id: string) => void;
  errNote: ReactNode;
  staleNote: ReactNode;
}

// TaskStageCard: one card that follows its task through planning, the plan,
// the run and the result. The shell reads the task's detail (a shared read
// with the task's drawer and its other cards) and keeps the card's actions;
// each stage reads what only it shows: the plan the cloud's status for its
// placement, the run the open asks.
export function TaskStageCard({ client, card: initial, onCardChange, onOpenTask, runId }: { client: ServerClient | null; card: ChatCard; onCardChange?: (c: ChatCard) => void; onOpenTask?: (id: string) => void; runId?: string }) {
  const { user } = useAuthContext() as { user?: { firstName?: string; displayName?: string } | null };
  const [card, setCard] = useState(initial);
  useEffect(() => setCard(initial), [initial]);
  const change = useCallback(
    (c: ChatCard) => {
      if (c.ID === card.ID) setCard(c);
      onCardChange?.(c);
    },
    [card.ID, onCardChange],
  );
  const actor = (user?.displayName || user?.firstName || '').split(' ')[0] || 'you';
  const { submit, busyKind } = useCardActions(client, actor, change);
  const taskId = String(card.EntityRefs?.task_id ?? '');
  const title = typeof card.Content?.title === 'string' && card.Content.title ? card.Content.title : 'This task';
  const [error, setError] = useState<string | null>(null);

  // The task's detail is a shared read: the card's drawer and the other
  // cards of the task read the same one, and the data layer reloads it on
  // its events (a step's progress and its checklist arrive only as step and
  // checklist events, which reload the detail too; a burst of them costs one
  // reload). A failed load keeps what is shown, marked stale until the next answer.
  const read = useTaskDetail(client, taskId);
  const detail: TaskView | null = read.data ?? null;
  const loadedAt = read.dataUpdatedAt ? new Date(read.dataUpdatedAt) : null;
  const stale = read.isError && read.errorUpdatedAt >= read.dataUpdatedAt;
  const refetchDetail = read.refetch;
  const load = useCallback(async () => void (taskId && (await refetchDetail({ cancelRefetch: false }))), [refetchDetail, taskId]);

  const act = async (kind: string, perform: () => Promise<Performed | void>, input?: Record<string, unknown>, extra?: string) => {
    setError(null);
    const out = await submit(card, kind, async () => {
      const r = await perform();
      await load();
      return r;
    }, input, extra);
    setError(outcomeSentence(out));
    return out;
  };

  if (card.Status === 'deleted') {
    const del = [...(card.Actions ?? [])].reverse().find((a) => a.Kind === 'delete_task' && a.Status === 'succeeded');
    return (
      <Frame kind="Task" title={title} status="Deleted" tone="neutral">
        {del && <p className="text-xs text-[var(--card-muted)]">Deleted {title} · {del.ActorName}</p>}
        <p>This task and its plan, runs and results were deleted.</p>
      </Frame>
    );
  }

  const staleNote = stale && (
    <Note tone="attention">
      Could not reach this task just now. The state below may be out of date. If it was deleted elsewhere, open your tasks to check.
      {loadedAt ? ` Last confirmed at ${time(loadedAt)}.` : ''}
    </Note>
  );
  const errNote = error && <Note tone="danger">{error}</Note>;
  if (!detail) {
    return (
      <Frame kind="Planning" title={title} status="Planning" tone="info">
        <p className="text-[var(--card-muted)]">Loading…</p>
        {staleNote}
      </Frame>
    );
  }

  const v = stageOf(detail, runId);
  const deleting = busyKind(card.ID) === 'delete_task';
  const remove = async () => {
    if (!(await confirm({ title: `Delete “${title}”?`, message: 'Its plan, runs and results are removed. This cannot be undone.', confirmLabel: 'Delete task', danger: true }))) return;
    await act('delete_task', async () => {
      try {
        await client!.deleteTask(taskId);
      } catch (err) {
        if (!hasStatus(err, 409)) throw err;
        const again = await confirm({ title: 'This task has a run in progress', message: 'Delete it anyway? The run will be abandoned.', confirmLabel: 'Delete anyway', danger: true });
        if (!again) throw new Error("Not deleted. The task's run is still in progress.");
        await client!.deleteTask(taskId, true);
      }
      return { entityRefs: { task_id: taskId, deleted: true }, cardStatus: 'deleted' };
    });
  };
  const props: StageProps = {
    client,
    card,
    title,
    taskId,
    detail,
    view: v,
    runId,
    act,
    busy: busyKind(card.ID),
    load,
    loadedAt,
    onError: setError,
    deleteMenu: <ActionsMenu items={[{ label: 'Delete task', danger: true, busy: deleting, onSelect: () => void remove() }]} />,
    openTask: onOpenTask && <Btn onClick={() => onOpenTask(taskId)}>Open task</Btn>,
    channel: <Link to={`/chat?task=${encodeURIComponent(taskId)}`} className="rounded-lg border border-[var(--card-border)] px-3 py-1.5 text-xs font-medium">Open channel</Link>,
    onOpenTask,
    errNote,
    staleNote,
  };

  if (v.stage === 'planning') {
    return (
      <Frame kind="Planning" title={title} status="Planning" tone="info" menu={props.deleteMenu} actions={<>{props.openTask}{props.channel}</>}>
        <p>Working out the steps for this task. Its plan will appear here to review.</p>
        {[90, 75, 55].map((w) => (
          <div key={w} className="h-2 animate-pulse rounded bg-[var(--card-border)]" style={{ width: `${w}%` }} />
        ))}
        {props.errNote}
        {props.staleNote}
      </Frame>
    );
  }
  if (v.stage === 'plan') return <PlanStage {...props} />;
  if (v.stage === 'run' && v.shownRun) return <RunStage {...props} run={v.shownRun} />;
  if (runId && !v.shownRun) return null;
  return <ResultStage {...props} />;
}

// PlanStage: the proposed plan with its staffing, placement, caps and the
// person's changes; it reads the cloud's status for the placement picker.
function PlanStage({ client, card, title, taskId, detail, act, busy, load, onError, deleteMenu, errNote, staleNote }: StageProps) {
  const [editing, setEditing] = useState(false);
  const [changes, setChanges] = useState('');
  const [placement, setPlacement] = useState<'local' | 'cloud'>('local');
  const [cleanup, setCleanup] = useState(false);
  const [retireReused, setRetireReused] = useState(true);
  const [overrides, setOverrides] = useState<Record<string, Override>>({});
  const caps = useCapChoice();
  const { status: cloud } = useCloudStatus(client);
  const plan: Partial<PlanView> = detail.plan ?? {};
  const version = plan.Version ?? 1;
  const stepAgents = (detail.step_agents ?? {}) as Record<string, StepAgent>;
  const steps = detail.steps ?? [];
  const agents = Object.values(stepAgents) as StaffAgent[];
  const edit = (a: StaffAgent, change: Override) => {
    if (!a.role) return;
    setOverrides((o) => ({ ...o, [a.role!]: { ...(o[a.role!] ?? {}), ...change } }));
    if (a.id && client)
      client
        .updateAgent(a.id, change)
        .then(() => load())
        .catch((err) => onError(errorText(err, "Couldn't save the agent. Try again.")));
  };
  const others = agents.some((a) => (a as { role?: string }).role !== 'manager');
  const cleanText = others ? 'Retire the agents and clean up virtual computers' : 'Clean up virtual computers';
  const approve = () =>
    act(
      'approve_plan',
      async () => {
        const made = staffList(agents)
          .filter((a) => !a.id && a.role && overrides[a.role])
          .map((a) => ({ role: a.role, ...overrides[a.role!] }));
        await client!.approvePlanWithCap(taskId, {
          ...caps.toFields(Number(plan.Ceiling ?? 0)),
          placement,
          cleanup_on_done: cleanup,
          retire_reused: retireReused,
          ...(made.length ? { agents: made } : {}),
        });
        return { entityRefs: { plan_id: plan.ID, plan_version: version } };
      },
      { plan_id: plan.ID, plan_version: version, placement },
      `v${version}`,
    );
  const propose = async () => {
    const out = await act(
      'request_plan_changes',
      async () => {
        await client!.followUpTask(taskId, changes.trim());
        return { entityRefs: { plan_id: plan.ID, plan_version: version } };
      },
      { plan_version: version, changes: changes.trim() },
      `v${version}`,
    );
    if (out.kind === 'succeeded') {
      setEditing(false);
      setChanges('');
    }
  };
  return (
    <Frame
      kind={`Plan · version ${version}`}
      title={title}
      status={editing ? 'Changes requested' : 'Needs approval'}
      tone="attention"
      icon={<ListChecks size={14} aria-hidden />}
      menu={deleteMenu}
      actions={
        editing ? (
          <>
            <Btn onClick={() => { setEditing(false); setChanges(''); }}>Cancel</Btn>
            <Btn primary busy={busy === 'request_plan_changes'} disabled={!changes.trim()} onClick={() => void propose()}>
              Propose version {version + 1}
            </Btn>
          </>
        ) : (
          <>
            <span className="mr-auto text-xs text-[var(--card-muted)]">Nothing runs until you approve.</span>
            <Btn onClick={() => setEditing(true)}>Request changes</Btn>
            <Btn primary busy={busy === 'approve_plan'} onClick={() => void approve()}>
              Approve plan
            </Btn>
          </>
        )
      }
    >
      <StaffingEditor agents={agents} overrides={overrides} onEdit={edit} editable />
      <ol className="space-y-2">
        {steps.map((st, i) => (
          <li key={String(st.ID)} className="flex gap-2">
            <span className="font-mono text-xs text-[var(--card-muted)]">{String(i + 1).padStart(2, '0')}</span>
            <div className="min-w-0">
              <AgentLine role={String(st.Role ?? '')} agent={stepAgents[String(st.ID)]} />
              <p className="line-clamp-2">{String(st.Instruction ?? '')}</p>
            </div>
          </li>
        ))}
      </ol>
      <div className="flex gap-6">
        <Fact label="Estimated tokens" value={tokenAmount(plan.EstimatedSpend)} />
        <Fact label="Version" value={`Version ${version}`} />
      </div>
      {(card.Actions ?? []).filter((a) => a.Kind === 'request_plan_changes').map((a) => (
        <p key={a.ID} className="text-xs text-[var(--card-muted)]">
          Requested changes to Version {String(a.Input?.plan_version ?? '')}
          {a.Input?.changes ? ` · “${String(a.Input.changes)}”` : ''} · {a.ActorName}
        </p>
      ))}
      {editing ? (
        <textarea
          autoFocus
          aria-label={`What should change in version ${version + 1}?`}
          placeholder={`What should change in version ${version + 1}?`}
          value={changes}
          disabled={busy === 'request_plan_changes'}
          onChange={(e) => setChanges(e.target.value)}
          className="w-full rounded-lg border border-[var(--card-border)] bg-transparent px-3 py-2 text-sm"
        />
      ) : (
        <div className="space-y-2">
          <PlacementPicker status={cloud} value={placement} onChange={setPlacement} />
          <fieldset className="space-y-1 text-xs">
            <legend className="text-[11px] text-[var(--card-muted)]">When done</legend>
            <label className="flex items-center gap-2">
              <input type="checkbox" checked={cleanup} onChange={(e) => setCleanup(e.target.checked)} /> {cleanText}.
            </label>
            {cleanup && others && agents.some((a) => (a as { role?: string }).role === 'manager') && <p>Your Fenwy Manager is never retired.</p>}
            {cleanup && agents.some((a) => (a as { reused?: boolean; role?: string }).reused && (a as { role?: string }).role !== 'manager') && (
              <label className="flex items-center gap-2">
                <input type="checkbox" checked={retireReused} onChange={(e) => setRetireReused(e.target.checked)} /> Also retire the existing agents this task reused.
              </label>
            )}
          </fieldset>
          <TokenCapPicker recommended={Number(plan.Ceiling ?? 0)} value={caps.valueFor(caps.tokenCap, Number(plan.Ceiling ?? 0))} onChange={caps.setTokenCap} />
          <TokenCapPicker recommended={stepCapRecommended(steps)} unit="steps" value={caps.valueFor(caps.stepCap, stepCapRecommended(steps))} onChange={caps.setStepCap} />
        </div>
      )}
      {errNote}
      {staleNote}
    </Frame>
  );
}

// RunStage: the live run with its progress, its controls and the asks open
// on the task (the organisation's open asks, a shared read).
function RunStage({ client, card, title, taskId, detail, act, busy, load, loadedAt, openTask, channel, onOpenTask, errNote, staleNote, run }: StageProps & { run: TaskRunView }) {
  const caps = useCapChoice();
  const runKey = String(run.ID ?? 'run');
  const asksRead = useOpenAsks(client);
  const open = useMemo(() => (asksRead.data?.asks ?? []).filter((a) => a.task_id === taskId && a.Status === 'open'), [asksRead.data, taskId]);
  const asks = useWithKeptRuleAsk(open, taskId);
  const refetchAsks = asksRead.refetch;
  const loadAsks = useCallback(async () => void (await refetchAsks()), [refetchAsks]);
  const prog = runProgress(detail, run);
  const paused = run.Status === 'paused';
  const note = allowanceNote(run);
  const control = (kind: 'pause_run' | 'resume_run' | 'stop_run', fn: () => Promise<unknown>) =>
    act(kind, async () => {
      await fn();
      return { entityRefs: { run_id: run.ID } };
    }, undefined, countKey(card, kind, runKey));
  const raise = () =>
    act('raise_cap', async () => {
      const rec = raiseRecommended(run);
      const fields = caps.toFields(rec);
      if (run.PauseReason === 'step_budget' && !caps.tokenCap?.unlimited) fields.step_budget = Math.max(400000, Math.floor(Number(fields.ceiling ?? rec) / 2));
      await client!.raiseCap(taskId, fields);
      caps.reset();
      return { entityRefs: { run_id: run.ID } };
    }, undefined, countKey(card, 'raise_cap', runKey));
  const stop = async () => {
    if (!(await confirm({ title: 'Stop this run?', message: 'The run is ended, not paused. Work in progress on the current step is lost.', confirmLabel: 'Stop run', danger: true }))) return;
    await control('stop_run', () => client!.stopTask(taskId));
  };
  return (
    <>
      <Frame
        kind={`Run · Attempt ${Math.max(1, (detail.runs ?? []).length)}`}
        title={title}
        status={paused ? 'Paused' : 'In progress'}
        tone={paused ? 'attention' : 'info'}
        icon={<PlayCircle size={14} aria-hidden />}
        menu={<ActionsMenu items={[{ label: 'Stop run', danger: true, busy: busy === 'stop_run', onSelect: () => void stop() }]} />}
        actions={
          <>
            {openTask && <Btn onClick={() => onOpenTask?.(taskId)}>View steps</Btn>}
            {channel}
            {note ? (
              <Btn primary busy={busy === 'raise_cap'} onClick={() => void raise()}>Raise cap and resume</Btn>
            ) : paused ? (
              <Btn busy={busy === 'resume_run'} onClick={() => void control('resume_run', () => client!.resumeTask(taskId))}>Resume</Btn>
            ) : (
              <Btn busy={busy === 'pause_run'} onClick={() => void control('pause_run', () => client!.pauseTask(taskId))}>Pause</Btn>
            )}
          </>
        }
      >
        {prog.current && <p className="line-clamp-2">{String(prog.current.instruction ?? '')}</p>}
        {note && (
          <>
            <Note tone="attention">{note}</Note>
            <TokenCapPicker label="New token cap" recommended={raiseRecommended(run)} spent={Number(run.Spent ?? 0)} value={caps.valueFor(caps.tokenCap, raiseRecommended(run))} onChange={caps.setTokenCap} />
          </>
        )}
        {paused && !note && <Note tone="attention">{pauseSentence(String(run.PauseReason ?? ''))}</Note>}
        <StepProgressBar done={prog.done} total={prog.total} cDone={prog.todosDone} cTotal={prog.todosTotal} active={!paused} />
        <div className="flex gap-6">
          <Fact label="Used so far" value={`${tokenAmount(Number(run.Spent ?? 0))} of ${tokenAmount(Number(run.Ceiling ?? 0))}`} />
          <Fact label="Running on" value={run.Placement === 'cloud' ? 'Fenwy cloud' : 'This computer'} />
          <Fact label="Updated" value={loadedAt ? time(loadedAt) : 'Just now'} />
        </div>
        {errNote}
        {staleNote}
      </Frame>
      {client && asks.map((a) => <AskCard key={String(a.ID)} client={client} ask={a} onAnswered={() => { void loadAsks(); void load(); }} />)}
    </>
  );
}

// ResultStage: the run's account, its files and what comes next.
function ResultStage({ client, card, title, taskId, detail, view: v, runId, act, busy, deleteMenu, openTask, channel, errNote, staleNote }: StageProps) {
  const [editing, setEditing] = useState(false);
  const [changes, setChanges] = useState('');
  const canvas = useChatCanvas();
  const run = v.shownRun;
  const runKey = String(run?.ID ?? 'run');
  const failed = (runId && run?.Status === 'failed') || v.displayStatus === 'failed';
  const review = v.displayStatus === 'review';
  const summary = runId ? run?.summary : detail.summary ?? undefined;
  const files = (run?.step_runs ?? []).flatMap((a) => a.artifacts ?? []).filter((a) => a.Kind !== 'screenshot');
  const approved = runApproval(card.Actions, run);
  const complete = () =>
    act('complete_task', async () => {
      const out = await client!.completeTask(taskId);
      await (await import('../drives/askShareBackup')).askShareBackup(client!, out?.backup_prompt);
      return { entityRefs: { task_id: taskId } };
    }, undefined, countKey(card, 'complete_task', runKey));
  const followUp = async () => {
    const out = await act('follow_up', async () => {
      await client!.followUpTask(taskId, changes.trim());
      return { entityRefs: { task_id: taskId } };
    }, { changes: changes.trim() }, countKey(card, 'follow_up', 'followup'));
    if (out.kind === 'succeeded') {
      setEditing(false);
      setChanges('');
    }
  };
  return (
    <Frame
      kind="Result"
      title={title}
      status={failed ? 'Failed' : review ? 'Ready for review' : 'Completed'}
      tone={failed ? 'danger' : review ? 'attention' : 'success'}
      icon={failed ? <XCircle size={14} aria-hidden /> : <CheckCircle2 size={14} aria-hidden />}
      menu={deleteMenu}
      actions={
        editing ? (
          <>
            <Btn onClick={() => { setEditing(false); setChanges(''); }}>Cancel</Btn>
            <Btn primary busy={busy === 'follow_up'} disabled={!changes.trim()} onClick={() => void followUp()}>Plan the changes</Btn>
          </>
        ) : (
          <>
            {openTask}
            {!runId && channel}
            {typeof detail.task?.DriveID === 'string' && detail.task.DriveID && (
              <Link to={`/drives/${encodeURIComponent(String(detail.task.DriveID))}`} className="rounded-lg border border-[var(--card-border)] px-3 py-1.5 text-xs font-medium"> Open drive</Link>
            )}
            {v.latest && <Btn onClick={() => setEditing(true)}>Ask for changes</Btn>}
            {failed && v.latest && (
              <Btn busy={busy === 'rerun_task'} onClick={() => void act('rerun_task', async () => { await client!.restartTask(taskId, true); return { entityRefs: { task_id: taskId } }; }, undefined, countKey(card, 'rerun_task', runKey))}>Rerun</Btn>
            )}
            {review && <Btn primary busy={busy === 'complete_task'} onClick={() => void complete()}>Mark done</Btn>}
          </>
        )
      }
    >
      {editing && (
        <textarea
          autoFocus
          aria-label="What should change? The murvo plans a new version for you to approve here."
          placeholder="What should change? The murvo plans a new version for you to approve here."
          value={changes}
          disabled={busy === 'follow_up'}
          onChange={(e) => setChanges(e.target.value)}
          className="w-full rounded-lg border border-[var(--card-border)] bg-transparent px-3 py-2 text-sm"
        />
      )}
      {typeof summary?.Body === 'string' && summary.Body.trim() ? <Markdown content={summary.Body.trim()} /> : <p>{failed ? 'This run did not finish. Completed steps and your inputs are kept.' : 'This task has finished. Its account is being written.'}</p>}
      {files.map((a) =>
        canvas ? (
          <button
            key={String(a.ID)}
            type="button"
            onClick={() => canvas.open({ kind: 'file', artifactId: String(a.ID), title: producedFileName(a), bytes: typeof a.Bytes === 'number' ? a.Bytes : undefined })}
            className="flex w-full items-center gap-2 rounded-lg border border-[var(--card-border)] px-3 py-1.5 text-left text-xs"
          >
            <span className="min-w-0 flex-1 truncate font-mono">{producedFileName(a)}</span>
          </button>
        ) : (
          <ArtifactFileRow key={String(a.ID)} client={client} id={String(a.ID)} name={producedFileName(a)} bytes={typeof a.Bytes === 'number' ? a.Bytes : undefined} />
        ),
      )}
      <div className="flex gap-6">
        <Fact label="Tokens used" value={tokenAmount(Number(run?.Spent ?? 0))} />
        <Fact label="Files produced" value={files.length || 'None'} />
        <Fact label="Finished" value={typeof summary?.AuthoredAt === 'string' ? time(new Date(summary.AuthoredAt)) : ''} />
      </div>
      {errNote}
      {approved && <p className="text-xs text-[var(--card-muted)]">Approved Plan version {approved.version} · {approved.actor}</p>}
      {staleNote}
    </Frame>
  );
}

// StageCardView: the stage card as the task board opens it.
export function StageCardView({ client, card, onOpenTask }: { client: ServerClient | null; card: ChatCard; onOpenTask?: (id: string) => void }) {
  return <TaskStageCard client={client} card={card} onOpenTask={onOpenTask} />;
}

export const stageErrorText = (err: unknown) => errorText(err, 'Could not open the plan card');
