import { useEffect, useState } from 'react';
import { Loader2 } from 'lucide-react';
import { useOrganizations } from '../app/auth';
import { useServerRead } from '../app/serverData';
import { useAuthContext } from '../app/auth';
import { confirm } from '../components/ConfirmDialog';
import { DriveField, ScheduleField, useCreationOptions } from '../components/blocks/creation';
import { defaultRecurrence, normaliseRecurrence, type Recurrence } from '../components/blocks/recurrence';
import { UNREACHABLE, errorText, madeTaskOf } from '../lib/errors';
import type { ChatCard, ServerClient } from '../lib/server';
import { outcomeSentence, useCardActions } from './cardActions';
import { ActionRecord, CardButton, CardField, CardFrame, ClickToEdit, Facts, NoteBox } from './CardFrame';
import { cardTime, createdTaskId, draftMatch, draftPill, isConfirming, newestAction, recordLine, text } from './cards';

const CHECK_EVERY_MS = 5000;
const AUTOSAVE_MS = 600;

export function TaskDraftCard({
  client, card: given, onCardChange, onCreated,
}: {
  client: ServerClient | null;
  card: ChatCard;
  onCardChange: (c: ChatCard) => void;
  onCreated?: (r: { taskId: string; planId?: string; started: boolean; title: string }) => void;
}) {
  const { activeOrgId } = useOrganizations();
  const { user } = useAuthContext() as { user?: { displayName?: string; firstName?: string } | null };
  const actor = (user?.displayName || user?.firstName || '').split(' ')[0] || 'you';
  const [card, setCard] = useState(given);
  useEffect(() => setCard(given), [given]);
  const change = (c: ChatCard) => {
    if (c.ID === card.ID) setCard(c);
    onCardChange(c);
  };
  const { submit, saveRevision, busyKind } = useCardActions(client, actor, change);
  const c = card.Content ?? {};
  const title = text(c.title);
  const brief = text(c.brief);
  const savedRecurrence: Recurrence = c.recurrence ? normaliseRecurrence(c.recurrence) : defaultRecurrence();
  const draft = card.Status === 'draft';
  const confirming = isConfirming(card);
  const busy = busyKind(card.ID);
  const creating = busy === 'create_task';
  const opts = useCreationOptions(client, draft && !confirming, text(c.drive_id) || null, savedRecurrence);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const [fields, setFields] = useState({ title, brief });
  const [problems, setProblems] = useState<string[]>([]);
  const [checked, setChecked] = useState(false);

  // Autosave of the drive and schedule, 600 ms after the last change.
  const driveId = opts.driveProps.driveId;
  const rec = opts.scheduleProps.value;
  useEffect(() => {
    if (!draft || confirming) return;
    const same = (driveId ?? '') === text(c.drive_id) && JSON.stringify(rec) === JSON.stringify(savedRecurrence);
    if (same) return;
    const t = setTimeout(() => {
      void saveRevision(card, { ...c, drive_id: driveId ?? '', recurrence: rec }).then((o) => setError(outcomeSentence(o)));
    }, AUTOSAVE_MS);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [driveId, JSON.stringify(rec)]);

  // A claimed create whose outcome was lost: look for the task every 5 s,
  // in the organisation's task list that the board and the chat read too
  // (so a check joins their reads instead of adding its own).
  const checking = confirming && !creating;
  const tasksRead = useServerRead('GET /tasks', client, (c) => c.listTasks(), { enabled: checking, everyMs: checking ? CHECK_EVERY_MS : undefined });
  const match = checking && tasksRead.data ? draftMatch(tasksRead.data.tasks ?? [], title, brief) : null;
  // Checked once a read has answered since the check began (a list read
  // just before it counts, one still on its way does not).
  const answered = tasksRead.isFetched && !tasksRead.isFetching;
  useEffect(() => {
    if (!checking) setChecked(false);
    else if (answered) setChecked(true);
  }, [checking, answered]);

  const create = async () => {
    setError(null);
    const o = opts.options;
    const out = await submit(
      card,
      'create_task',
      async () => {
        if (!client || !activeOrgId) throw new Error(UNREACHABLE);
        let r;
        try {
          r = await client.createTask(activeOrgId, title, brief, o.recurrence, { driveId: o.drive_id, shareFolder: o.share_folder, agentId: text(c.agent_id) || undefined });
        } catch (err) {
          // Made but not planned: the card stands for that task (its stage
          // card is where planning is tried again), never for a second one.
          const made = madeTaskOf(err);
          if (!made) throw err;
          const refs = { task_id: made, started: false, planned: false, title, planning_error: errorText(err, 'Planning failed') };
          onCreated?.({ taskId: made, started: false, title });
          return { entityRefs: refs, cardStatus: 'created', appendCard: { type: 'task_stage', content: { title }, entityRefs: { task_id: made, title } } };
        }
        const taskId = createdTaskId(r);
        if (!taskId) throw new Error("Fenwy didn't confirm the task was created. Reopen the conversation to check.");
        const refs = { task_id: taskId, ...(r.plan_id ? { plan_id: r.plan_id } : {}), started: r.started === true, title };
        onCreated?.({ taskId, planId: r.plan_id, started: r.started === true, title });
        return { entityRefs: refs, cardStatus: 'created', appendCard: { type: 'task_stage', content: { title }, entityRefs: refs } };
      },
      { title, brief, ...(o.drive_id ? { drive_id: o.drive_id } : {}), recurrence: opts.scheduleProps.value.kind },
    );
    setError(outcomeSentence(out));
  };
  const cancel = async () => {
    setError(null);
    const out = await submit(card, 'cancel_draft', async () => ({ cardStatus: 'cancelled' }));
    setError(outcomeSentence(out));
  };
  const save = async () => {
    const p = [fields.title.trim() ? '' : 'A task needs a title.', fields.brief.trim() ? '' : 'Describe what needs to happen.'].filter(Boolean);
    setProblems(p);
    if (p.length) return;
    const o = await saveRevision(card, { ...c, title: fields.title.trim(), brief: fields.brief.trim() });
    if (o.kind === 'succeeded') setEditing(false);
    else setError(outcomeSentence(o));
  };
  const cancelEdit = async () => {
    if ((fields.title !== title || fields.brief !== brief) && !(await confirm({ title: 'Discard your changes?', message: 'The edits you made to this card will be lost.', confirmLabel: 'Discard', cancelLabel: 'Keep editing' }))) return;
    setEditing(false);
    setProblems([]);
  };
  const startEdit = () => {
    if (!draft || busy || confirming) return;
    setFields({ title, brief });
    setEditing(true);
  };

  const pill = draftPill(card, { creating, checked, match });
  const last = newestAction(card, card.Status === 'cancelled' ? 'cancel_draft' : 'create_task');
  const line = last && recordLine(last, cardTime(last.CreatedAt), card.Status === 'created' ? title : undefined);
  const agentName = text(c.agent_name);
  const editable = draft && !busy && !confirming && !editing;
  const notes = (
    <>
      {creating && <NoteBox tone="info">Creating the task and drafting its plan…</NoteBox>}
      {confirming && !creating && match && (match.Status === 'planning' ? <NoteBox tone="info">The task was created and its plan is being drafted.</NoteBox> : <NoteBox tone="success">The task was created. Open it from your tasks.</NoteBox>)}
      {confirming && !creating && !match && checked && <NoteBox tone="attention">This task was submitted but its outcome was never confirmed. Check your tasks before creating it again — it may already exist.</NoteBox>}
      {card.Status === 'created' && card.EntityRefs?.started === true && <p className="text-xs">Work started automatically under this task's policy. Its run is shown below.</p>}
      {card.Status === 'created' && card.EntityRefs?.planned === false && <NoteBox tone="attention">The task was made, but planning it failed. Open it to try its planning again.</NoteBox>}
      {error && <NoteBox tone="danger">{error}</NoteBox>}
      {!error && draft && !confirming && last?.Status === 'failed' && line && <NoteBox tone="danger">{line.text}</NoteBox>}
    </>
  );
  const actions =
    draft && !confirming ? (
      editing ? (
        <>
          <CardButton onClick={() => void cancelEdit()}>Cancel edit</CardButton>
          <CardButton primary onClick={() => void save()}>Save changes</CardButton>
        </>
      ) : (
        <>
          <CardButton onClick={startEdit}>Edit</CardButton>
          {/* Busy, not disabled: a second press reaches the card, which refuses it in words. */}
          <CardButton onClick={() => void cancel()}>
            {busy === 'cancel_draft' && <Loader2 size={12} className="animate-spin" aria-hidden />}Cancel
          </CardButton>
          <CardButton primary disabled={!title.trim() || !brief.trim()} onClick={() => void create()}>
            {creating && <Loader2 size={12} className="animate-spin" aria-hidden />}Create task
          </CardButton>
        </>
      )
    ) : (
      last && <ActionRecord action={last} entity={card.Status === 'created' ? title : undefined} />
    );
  return (
    <CardFrame
      kind="Task"
      label={`Task: ${title || 'draft'}`}
      cardId={card.ID}
      statusTestId="draft-status"
      status={pill.text}
      tone={pill.tone}
      title={
        editing ? undefined : (
          <ClickToEdit label="Edit the task title" editable={editable} onEdit={startEdit}>
            {title}
          </ClickToEdit>
        )
      }
      actions={actions}
    >
      {editing ? (
        <>
          <CardField label="Title" value={fields.title} autoFocus onChange={(v) => setFields((f) => ({ ...f, title: v }))} />
          <CardField label="Description" value={fields.brief} multiline onChange={(v) => setFields((f) => ({ ...f, brief: v }))} />
          {problems.map((p) => (
            <p key={p} role="alert" className="text-xs" style={{ color: 'var(--tone-danger)' }}>{p}</p>
          ))}
        </>
      ) : (
        <ClickToEdit label="Edit the task description" editable={editable} onEdit={startEdit}>
          <p className="whitespace-pre-wrap text-[var(--card-muted)]">{brief}</p>
        </ClickToEdit>
      )}
      <Facts
        items={[
          agentName ? ['Agent', `${agentName}, who drafted it. Others join if the plan needs them`] : ['Agents', 'Your existing agents, or new ones made when you approve the plan'],
          ['Created by', 'You'],
        ]}
      />
      {draft && !confirming && (
        <div className="space-y-2">
          <DriveField {...opts.driveProps} disabled={!!busy} />
          <ScheduleField {...opts.scheduleProps} disabled={!!busy} />
        </div>
      )}
      {notes}
    </CardFrame>
  );
}
