// The task thread pane: the task's channel on the chat product woven with
// its runs, the plan to approve, the task's open asks, and a composer whose
// message also steers the work (a directive while it runs, a follow-up after).
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { ListChecks, Loader2 } from 'lucide-react';
import { useOpenAsks, useServerRead, useTaskDetail } from '../app/serverData';
import { useServerClient } from '../app/server';
import { TokenCapPicker, useCapChoice } from '../components/blocks/caps';
import { AgentLine, type StepAgent } from '../components/blocks/AgentLine';
import { PlacementPicker, useCloudStatus } from '../components/blocks/placement';
import { Avatar } from '../components/portraits/Avatar';
import { errorText } from '../lib/errors';
import type { Agent, ChatCard, ServerClient, TaskView } from '../lib/server';
import type { PlanWithSteps, TaskListEntry, TaskRunView, TodoView } from '../lib/answers';
import { AskCard, useWithKeptRuleAsk } from '../tasks/AskCard';
import { interruptedAttempt } from '../tasks/detail';
import { pauseSentence, stepCapRecommended } from '../tasks/stage';
import { StaffingEditor, staffList, type Override, type StaffAgent } from '../tasks/StaffingEditor';
import { StepProgressBar, TaskStageCard } from '../tasks/StageCard';
import { TaskDrawer } from '../tasks/TaskDrawer';
import { Composer, MessageBubble, appendDictation } from './Bubbles';
import { useComposerDictation } from './voice/hooks';
import { CardFrame, ClampedText, NoteBox } from './CardFrame';
import { Markdown } from './Markdown';
import { useChatCanvas } from './canvas';
import { str } from './channelLogic';
import { PlatformMessageBubble, useVaskMessages } from './platform';
import {
  approvalBody, attemptCounts, buildTimeline, currentRow, progressTitle, runFinished, sendRoute, stepRows, threadAttemptWord, threadPlaceholder, threadRunWord, type StepRow, type TimelineItem,
} from './threads';
import { artifactIdOf, clockTime, type PlatformAttachment } from './vaskLink';

const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? '' : 's'}`;

function rowAgent(row: StepRow, stepAgents: Record<string, StepAgent>): StepAgent | null {
  const a = row.attempt;
  const known = stepAgents[row.id];
  const name = str(a?.agent_name);
  if (known && (!name || name === known.name)) return known;
  if (name) return { name, portrait_seed: str(a?.agent_portrait_seed) || undefined, role_label: str(a?.role) || undefined };
  return known ?? null;
}

function RunHead({ name, seed, picture, time }: { name: string; seed?: string; picture?: string; time: number }) {
  return (
    <div className="mb-1 flex items-center gap-2 text-xs text-[var(--card-muted)]">
      {picture ? <Avatar name={name} src={picture} size={22} /> : <Avatar variant="bot" name={name} seed={seed} size={22} />}
      <span className="font-medium text-[var(--card-text)]">{name}</span>
      <span>{clockTime(new Date(time).toISOString())}</span>
    </div>
  );
}

export function TaskThread({
  task, reloadTasks, manager, managerName, loaded, headerAction, agents,
}: {
  task: TaskListEntry | null;
  reloadTasks: () => void;
  manager: Agent | null;
  managerName: string;
  loaded: boolean;
  headerAction?: ReactNode;
  agents: Agent[];
}) {
  const { client } = useServerClient();
  const canvas = useChatCanvas();
  const taskId = task ? str(task.ID) : '';
  const status = task ? str(task.Status) : '';
  const title = task ? str(task.Title) : '';
  const channelId = task ? str(task.VaskChannelID) : '';
  const link = useVaskMessages(channelId || null);
  const [stage, setStage] = useState<ChatCard | null>(null);
  const [text, setText] = useState('');
  const dictation = useComposerDictation(client, (piece) => setText((t) => appendDictation(t, piece)));
  const [pending, setPending] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [drawer, setDrawer] = useState<string | null>(null);
  const scroller = useRef<HTMLDivElement>(null);

  // The open asks are the shared read the task's cards show too; the data
  // layer reloads it on the ask and split events, and a failure keeps the list.
  const asksRead = useOpenAsks(client);
  const asks = asksRead.data?.asks ?? [];
  const refetchAsks = asksRead.refetch;
  const loadAsks = useCallback(async () => void (await refetchAsks()), [refetchAsks]);

  // The task's detail is the shared read its stage card and drawer show too:
  // dropped when the selection changes, reloaded by the data layer on the
  // task, run, step, checklist, ask and split events, and here whenever the
  // number of channel messages changes. The newest request's answer wins and
  // failures leave what is shown.
  const detailRead = useTaskDetail(client, taskId);
  const detail: TaskView | null = detailRead.data ?? null;
  const refetchDetail = detailRead.refetch;
  const loadDetail = useCallback(async () => void (taskId && (await refetchDetail())), [refetchDetail, taskId]);
  const messageCount = link.messages.length;
  useEffect(() => {
    if (messageCount > 0) void loadDetail();
  }, [messageCount, loadDetail]);

  useEffect(() => {
    setStage(null);
    if (!client || !taskId) return;
    let cancelled = false;
    client.taskStageCard(taskId).then((r) => !cancelled && setStage(r.card), () => undefined);
    return () => {
      cancelled = true;
    };
  }, [client, taskId]);

  // The task's newest plan, read again whenever the task's status changes;
  // a failed read shows no plan to approve.
  const planRead = useServerRead('GET /tasks/:id/plan', client, (c) => c.getPlan(taskId), { params: [taskId], enabled: !!taskId, dropWhenUnused: true });
  const refetchPlan = planRead.refetch;
  const loadPlan = useCallback(async () => void (taskId && (await refetchPlan())), [refetchPlan, taskId]);
  const planStatus = useRef(status);
  useEffect(() => {
    if (planStatus.current !== status) void loadPlan();
    planStatus.current = status;
  }, [status, loadPlan]);
  const planFailed = planRead.isError && planRead.errorUpdatedAt >= planRead.dataUpdatedAt;
  const plan: PlanWithSteps | null = !planFailed && planRead.data?.plan.Status === 'proposed' ? planRead.data : null;
  const proposed = !!plan;
  const items = buildTimeline(link.messages, detail && str(detail.task?.ID) === taskId ? detail : null);

  const last = link.messages.at(-1);
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const latest = el.querySelector<HTMLElement>('[data-timeline-item]:last-of-type');
    if (last?.sender?.isAgent && pending === null && !sending && latest) latest.scrollIntoView?.({ block: 'start', behavior: 'smooth' });
    else el.scrollTo?.({ top: el.scrollHeight, behavior: 'smooth' });
  }, [link.messages.length, pending, sending, proposed]); // eslint-disable-line react-hooks/exhaustive-deps

  const send = async () => {
    const t = text.trim();
    if (sending || !t || !client) return;
    setPending(t);
    setText('');
    setSending(true);
    try {
      const posted = await link.send(t);
      setPending(null);
      const route = sendRoute(status);
      if (route === 'directive') {
        await client.sendDirective(taskId, t, false, posted?.id);
      } else if (route === 'follow_up') {
        await client.followUpTask(taskId, t);
        reloadTasks();
        void loadPlan();
        link.refresh();
      }
    } catch {
      setText(t);
      setPending(null);
    } finally {
      setSending(false);
    }
  };

  const stepAgents = ((detail?.step_agents ?? {}) as Record<string, StepAgent>);
  const openArtifact = (a: PlatformAttachment) => {
    const id = artifactIdOf(a.url);
    if (id) canvas?.open({ kind: 'file', artifactId: id, title: a.name ?? 'file', mimeType: a.mimeType });
  };
  const openInline = (code: string, t: string) => canvas?.open({ kind: 'inline', code, title: t });
  const driveId = task ? str(task.DriveID ?? task.drive_id) || null : null;

  const runHeadFor = (it: Extract<TimelineItem, { run: TaskRunView }>, who: 'start' | 'progress' | 'result'): ReactNode => {
    const opener = it.kind === 'run_start' ? it.opener : undefined;
    const startHead = <RunHead name={opener?.sender?.displayName || opener?.sender?.username || managerName} seed={manager?.PortraitSeed} picture={opener?.sender?.profilePictureUrl || undefined} time={it.time} />;
    const rows = stepRows(it.run);
    if (who === 'progress') {
      const i = currentRow(rows, true);
      const a = i >= 0 ? rowAgent(rows[i], stepAgents) : null;
      if (a) return <RunHead name={a.name} seed={a.portrait_seed} time={it.time} />;
    }
    if (who === 'result') {
      const names = new Set(rows.map((r) => rowAgent(r, stepAgents)?.name ?? ''));
      const a = rows.length ? rowAgent(rows[0], stepAgents) : null;
      if (names.size === 1 && a) return <RunHead name={a.name} seed={a.portrait_seed} time={it.time} />;
    }
    return startHead;
  };

  const renderItem = (it: TimelineItem) => {
    if (it.kind === 'message') {
      const m = it.message;
      const step = it.step;
      const extra = step ? (
        <div className="mt-1 text-xs text-[var(--card-muted)]">
          <Markdown content={step.phase === 'finished' ? step.report || (m.content ?? '') : step.instruction} size="inherit" />
        </div>
      ) : undefined;
      return (
        <PlatformMessageBubble
          message={m}
          receipt="delivered"
          driveId={driveId}
          content={it.display}
          showAttachments={!it.display || step?.phase === 'finished'}
          extra={extra}
          onOpenArtifact={openArtifact}
          onOpenInCanvas={openInline}
          seed={agents.find((a) => a.Name === m.sender?.displayName)?.PortraitSeed}
        />
      );
    }
    const run = it.run;
    const suffix = it.number > 1 ? ` · Run ${it.number}` : '';
    const rows = stepRows(run);
    if (it.kind === 'run_start') {
      const names = new Set(rows.map((r) => rowAgent(r, stepAgents)?.name || r.role));
      const brief = task ? str(task.Brief) : '';
      return (
        <div>
          {runHeadFor(it, 'start')}
          <CardFrame kind={it.number > 1 ? `Task started · Run ${it.number}` : 'Task started'} title={title}>
            {brief ? <ClampedText text={brief} lines={2} /> : <p className="text-[var(--card-muted)]">No brief was given for this task.</p>}
            {rows.length > 0 && (
              <>
                <p className="text-xs text-[var(--card-muted)]">
                  {plural(names.size, 'agent')} · {plural(rows.length, 'step')}
                  {str(run.Placement) === 'cloud' ? ' · Fenwy cloud' : ''}
                </p>
                <details>
                  <summary className="cursor-pointer text-xs">Instructions · {plural(rows.length, 'step')}</summary>
                  <ol className="mt-1 space-y-1">
                    {rows.map((r, i) => (
                      <li key={r.id} className="flex gap-2">
                        <span className="font-mono text-xs text-[var(--card-muted)]">{String(i + 1).padStart(2, '0')}</span>
                        <div className="min-w-0">
                          <AgentLine role={r.role} agent={rowAgent(r, stepAgents)} />
                          <ClampedText text={r.instruction} lines={2} />
                        </div>
                      </li>
                    ))}
                  </ol>
                </details>
              </>
            )}
          </CardFrame>
        </div>
      );
    }
    if (it.kind === 'run_progress') {
      const p = progressTitle(run);
      const finished = runFinished(run);
      const cur = p.current >= 0 ? rows[p.current] : null;
      const counts = attemptCounts(run);
      const checklist: TodoView[] = cur?.attempt?.todos ?? [];
      return (
        <div>
          {runHeadFor(it, 'progress')}
          <CardFrame
            kind={`Progress${suffix}`}
            title={p.title}
            status={p.total > 0 ? `${p.done} of ${p.total}` : threadRunWord(str(run.Status))[0]}
            tone={threadRunWord(str(run.Status))[1]}
            icon={<ListChecks size={14} aria-hidden />}
            actions={<button type="button" onClick={() => setDrawer(taskId)} className="rounded-lg border border-[var(--card-border)] px-3 py-1.5 text-xs font-medium">View steps</button>}
          >
            {!finished && cur && <ClampedText text={cur.instruction} lines={2} />}
            {str(run.Status) === 'paused' && <NoteBox tone="attention">{pauseSentence(str(run.PauseReason))}</NoteBox>}
            {p.total > 0 && <StepProgressBar done={p.done} total={p.total} cDone={checklist.filter((x) => x.Status === 'done').length} cTotal={str(cur?.attempt?.Status) === 'running' ? checklist.length : 0} active={str(run.Status) === 'running'} />}
            {rows.length > 0 && (
              <details open={!finished}>
                <summary className="cursor-pointer text-xs">{finished ? `Steps · ${p.done} of ${p.total} done` : 'Steps'}</summary>
                <ul className="mt-1 space-y-1">
                  {rows.map((r) => {
                    const a = r.attempt;
                    const n = counts.get(r.id) ?? 0;
                    return (
                      <li key={r.id} className="text-xs">
                        <div className="flex flex-wrap items-center gap-2">
                          <AgentLine role={r.role} agent={rowAgent(r, stepAgents)} />
                          {n > 1 && <span>Attempt {n}</span>}
                          {!!a?.Reused && <span>Reused</span>}
                          <span className="ml-auto" style={a ? { color: `var(--tone-${threadAttemptWord(str(a.Status), str(a.Error))[1]})` } : undefined}>{a ? threadAttemptWord(str(a.Status), str(a.Error))[0] : finished ? 'Not started' : 'Next'}</span>
                        </div>
                        {rows.length > 1 && <p className="truncate text-[var(--card-muted)]">{r.instruction}</p>}
                        {a && str(a.Status) !== 'completed' && (a.error_summary || a.Error) ? <p className={interruptedAttempt(a) ? 'text-[var(--card-muted)]' : 'text-[var(--tone-danger)]'}>{str(a.error_summary) || 'Error'}</p> : null}
                      </li>
                    );
                  })}
                </ul>
              </details>
            )}
          </CardFrame>
        </div>
      );
    }
    if (stage && str(stage.TaskID ?? stage.task_id ?? stage.EntityRefs?.task_id) === taskId) {
      return (
        <div>
          {runHeadFor(it, 'result')}
          <TaskStageCard client={client} card={stage} onCardChange={setStage} runId={str(run.ID)} />
        </div>
      );
    }
    return null;
  };

  const offline = channelId && link.state !== 'live';
  const taskAsks = useWithKeptRuleAsk(asks.filter((a) => str(a.task_id ?? a.TaskID) === taskId && str(a.status ?? a.Status) === 'open'), taskId);

  return (
    <section aria-label={task ? `Task thread: ${title}` : 'Task thread'} className="flex h-full min-w-0 flex-1 flex-col">
      <header className="flex items-center gap-2 border-b border-[var(--card-border)] px-4 py-2">
        <h2 className="truncate text-sm font-semibold">{task ? title : 'Chat'}</h2>
        {offline && <span className="rounded bg-[var(--card-subtle)] px-1.5 text-xs text-[var(--card-muted)]">{link.state === 'offline' ? 'Chat is offline' : 'Reconnecting…'}</span>}
        <span className="flex-1" />
        {headerAction}
      </header>
      <div ref={scroller} className="min-h-0 flex-1 space-y-3 overflow-y-auto p-4" data-testid="thread-messages">
        {link.error && <p role="alert" className="text-sm text-[var(--tone-danger)]">{link.error}</p>}
        {!channelId ? (
          loaded && <p className="text-sm text-[var(--card-muted)]">Pick a task to see its channel.</p>
        ) : !link.loaded ? (
          <p className="text-sm text-[var(--card-muted)]">Loading messages…</p>
        ) : link.messages.length === 0 && !link.error && pending === null ? (
          <p className="text-sm text-[var(--card-muted)]">Nothing here yet. Agents post here when they finish a step or need a decision.</p>
        ) : null}
        {channelId && items.map((it) => (
          <div key={it.key} data-timeline-item>
            {renderItem(it)}
          </div>
        ))}
        {pending !== null && (
          <PlatformMessageBubble message={{ id: 'pending', content: pending, createdAt: new Date().toISOString(), sender: { isAgent: false } }} receipt="pending" />
        )}
        {sending && (
          <MessageBubble>
            <span className="inline-flex items-center gap-1 text-xs"><Loader2 size={12} className="animate-spin" aria-hidden /> Working</span>
          </MessageBubble>
        )}
        {channelId && plan && client && (
          <ThreadPlanCard
            key={plan.plan.ID}
            client={client}
            taskId={taskId}
            title={title}
            plan={plan}
            planAgents={(detail?.step_agents ?? {}) as Record<string, StaffAgent>}
            onApproved={async () => {
              reloadTasks();
              link.refresh();
              await loadPlan();
            }}
          />
        )}
        {client && taskAsks.map((a) => <AskCard key={str(a.id ?? a.ID)} client={client} ask={a} onAnswered={() => { void loadAsks(); reloadTasks(); }} />)}
      </div>
      {channelId && (
        <div className="p-3">
          <Composer value={text} onChange={setText} onSubmit={() => void send()} placeholder={threadPlaceholder(status, proposed, title)} sending={sending} dictationSession={dictation} />
        </div>
      )}
      <TaskDrawer client={client} taskId={drawer} onClose={() => setDrawer(null)} onChanged={reloadTasks} />
    </section>
  );
}

// ThreadPlanCard: the proposed plan to approve in the thread, with the
// staffing changes, the placement (it reads the cloud's status) and the caps
// the person picks; it leaves when the task's plan is no longer proposed.
function ThreadPlanCard({ client, taskId, title, plan, planAgents, onApproved }: {
  client: ServerClient;
  taskId: string;
  title: string;
  plan: PlanWithSteps;
  planAgents: Record<string, StaffAgent>;
  onApproved: () => Promise<void>;
}) {
  const [overrides, setOverrides] = useState<Record<string, Override>>({});
  const caps = useCapChoice();
  const [placement, setPlacement] = useState<'local' | 'cloud'>('local');
  const { status: cloud } = useCloudStatus(client);
  const [approving, setApproving] = useState(false);
  const [approveError, setApproveError] = useState<string | null>(null);
  const planSteps = plan.steps ?? [];
  const planStaff = Object.values(planAgents);
  const approve = async () => {
    setApproving(true);
    setApproveError(null);
    try {
      await client.approvePlanWithCap(taskId, approvalBody(caps.toFields(Number(plan.plan.Ceiling ?? 0)), placement, staffList(planStaff), overrides));
      await onApproved();
    } catch (err) {
      setApproveError(errorText(err, 'Could not start the run'));
    } finally {
      setApproving(false);
    }
  };
  return (
    <CardFrame
      kind="Plan"
      title={title || 'A plan to approve'}
      context={plural(planSteps.length, 'step')}
      status="Needs approval"
      tone="attention"
      actions={
        <>
          <span className="mr-auto text-xs text-[var(--card-muted)]">Or send another message to change it.</span>
          <button type="button" disabled={approving} onClick={() => void approve()} className="rounded-lg bg-[var(--color-accent)] px-3 py-1.5 text-xs font-medium text-white disabled:opacity-50">
            {approving ? 'Approving…' : 'Approve plan'}
          </button>
        </>
      }
    >
      <StaffingEditor agents={planStaff} overrides={overrides} editable onEdit={(a, change) => a.role && setOverrides((o) => ({ ...o, [a.role!]: { ...(o[a.role!] ?? {}), ...change } }))} />
      <ol className="space-y-2">
        {planSteps.map((st, i) => {
          const base = planAgents[str(st.ID)];
          const over = base?.role ? overrides[base.role] : undefined;
          return (
            <li key={str(st.ID)} className="flex gap-2">
              <span className="font-mono text-xs text-[var(--card-muted)]">{String(i + 1).padStart(2, '0')}</span>
              <div className="min-w-0">
                <AgentLine role={str(st.Role)} agent={base ? { ...base, ...over } : null} />
                <p className="font-semibold">{str(st.Instruction)}</p>
              </div>
            </li>
          );
        })}
      </ol>
      <PlacementPicker status={cloud} value={placement} onChange={setPlacement} />
      <TokenCapPicker recommended={Number(plan.plan.Ceiling ?? 0)} value={caps.valueFor(caps.tokenCap, Number(plan.plan.Ceiling ?? 0))} onChange={caps.setTokenCap} />
      <TokenCapPicker recommended={stepCapRecommended(planSteps)} unit="steps" value={caps.valueFor(caps.stepCap, stepCapRecommended(planSteps))} onChange={caps.setStepCap} />
      {approveError && <NoteBox tone="danger">{approveError}</NoteBox>}
    </CardFrame>
  );
}
