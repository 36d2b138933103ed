import { useEffect, useRef, useState } from 'react';
import { Check, Clock, Loader2, X } from 'lucide-react';
import { useOrganizations } from '../app/auth';
import { useAuthContext } from '../app/auth';
import { confirm } from '../components/ConfirmDialog';
import { DriveField, ScheduleField, useCreationOptions } from '../components/blocks/creation';
import { defaultRecurrence, normaliseRecurrence, type Recurrence } from '../components/blocks/recurrence';
import { toneSoft } from '../components/blocks/taskStatus';
import { UNREACHABLE } from '../lib/errors';
import type { ChatCard, ServerClient } from '../lib/server';
import { outcomeSentence, useCardActions } from './cardActions';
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
  const [match, setMatch] = useState<{ Status?: string } | null>(null);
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

  // A claimed create whose outcome was lost: look for the task every 5 s.
  const creatingRef = useRef(creating);
  creatingRef.current = creating;
  useEffect(() => {
    if (!confirming || creating || !client) return;
    let live = true;
    const check = async () => {
      try {
        const r = await client.listTasks();
        if (!live) return;
        setMatch(draftMatch((r.tasks ?? []) as { Title?: unknown; Brief?: unknown; Status?: string }[], title, brief));
      } catch {
        // the next check tries again
      }
      if (live) setChecked(true);
    };
    void check();
    const t = setInterval(() => void check(), CHECK_EVERY_MS);
    return () => {
      live = false;
      clearInterval(t);
    };
  }, [confirming, creating, client, title, brief]);

  const create = async () => {
    setError(null);
    const o = opts.options;
    const out = await submit(
      card,
      'create_task',
      async () => {
        if (!client || !activeOrgId) throw new Error(UNREACHABLE);
        const r = await client.createTask(activeOrgId, title, brief, o.recurrence, { driveId: o.drive_id, shareFolder: o.share_folder, agentId: text(c.agent_id) || undefined });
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
  return (
    <article aria-label={`Task: ${title || 'draft'}`} data-card-id={card.ID} className="rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-4 text-sm">
      <header className="flex items-center gap-2">
        <span className="text-xs font-medium text-[var(--card-muted)]">Task</span>
        <span className="flex-1" />
        <span data-testid="draft-status" className="rounded-full px-2 py-0.5 text-xs" style={toneSoft(pill.tone)}>
          {pill.text}
        </span>
      </header>
      {editing ? (
        <div className="mt-2 space-y-2">
          <input autoFocus aria-label="Title" value={fields.title} onChange={(e) => setFields((f) => ({ ...f, title: e.target.value }))} className="h-8 w-full rounded-lg border border-[var(--card-border)] bg-transparent px-2" />
          <textarea aria-label="Description" rows={3} value={fields.brief} onChange={(e) => setFields((f) => ({ ...f, brief: e.target.value }))} className="w-full rounded-lg border border-[var(--card-border)] bg-transparent px-2 py-1" />
          {problems.map((p) => (
            <p key={p} role="alert" className="text-xs" style={{ color: 'var(--tone-danger)' }}>{p}</p>
          ))}
        </div>
      ) : (
        <div className="mt-1">
          <h3 className="cursor-text text-base font-semibold" onClick={startEdit}>{title}</h3>
          <p className="cursor-text whitespace-pre-wrap text-[var(--card-muted)]" onClick={startEdit}>{brief}</p>
        </div>
      )}
      <dl className="mt-2 grid grid-cols-2 gap-2 text-xs">
        <div>
          <dt className="text-[var(--card-muted)]">{agentName ? 'Agent' : 'Agents'}</dt>
          <dd>{agentName ? `${agentName}, who drafted it. Others join if the plan needs them` : 'Your existing agents, or new ones made when you approve the plan'}</dd>
        </div>
        <div>
          <dt className="text-[var(--card-muted)]">Created by</dt>
          <dd>You</dd>
        </div>
      </dl>
      {draft && !confirming && (
        <div className="mt-3 space-y-2">
          <DriveField {...opts.driveProps} disabled={!!busy} />
          <ScheduleField {...opts.scheduleProps} disabled={!!busy} />
        </div>
      )}
      <div className="mt-2 space-y-1 text-xs">
        {creating && <p className="rounded-lg px-2 py-1" style={toneSoft('info')}>Creating the task and drafting its plan…</p>}
        {confirming && !creating && match && (match.Status === 'planning' ? <p className="rounded-lg px-2 py-1" style={toneSoft('info')}>The task was created and its plan is being drafted.</p> : <p className="rounded-lg px-2 py-1" style={toneSoft('success')}>The task was created. Open it from your tasks.</p>)}
        {confirming && !creating && !match && checked && <p className="rounded-lg px-2 py-1" style={toneSoft('attention')}>This task was submitted but its outcome was never confirmed. Check your tasks before creating it again — it may already exist.</p>}
        {card.Status === 'created' && card.EntityRefs?.started === true && <p>Work started automatically under this task's policy. Its run is shown below.</p>}
        {error && <p role="alert" className="rounded-lg px-2 py-1" style={toneSoft('danger')}>{error}</p>}
        {!error && draft && !confirming && last?.Status === 'failed' && line && <p className="rounded-lg px-2 py-1" style={toneSoft('danger')}>{line.text}</p>}
      </div>
      <footer className="mt-3 flex flex-wrap items-center justify-end gap-2">
        {draft && !confirming ? (
          editing ? (
            <>
              <button type="button" onClick={() => void cancelEdit()} className="rounded-lg border border-[var(--card-border)] px-3 py-1.5 text-xs">Cancel edit</button>
              <button type="button" onClick={() => void save()} className="rounded-lg bg-[var(--color-accent)] px-3 py-1.5 text-xs font-medium text-white">Save changes</button>
            </>
          ) : (
            <>
              <button type="button" onClick={startEdit} className="rounded-lg border border-[var(--card-border)] px-3 py-1.5 text-xs">Edit</button>
              <button type="button" onClick={() => void cancel()} className="inline-flex items-center gap-1 rounded-lg border border-[var(--card-border)] px-3 py-1.5 text-xs">
                {busy === 'cancel_draft' && <Loader2 size={12} className="animate-spin" aria-hidden />}Cancel
              </button>
              <button type="button" disabled={!title.trim() || !brief.trim()} onClick={() => void create()} className="inline-flex items-center gap-1 rounded-lg bg-[var(--color-accent)] px-3 py-1.5 text-xs font-medium text-white disabled:opacity-50">
                {creating && <Loader2 size={12} className="animate-spin" aria-hidden />}Create task
              </button>
            </>
          )
        ) : (
          line && (
            <span className="inline-flex items-center gap-1 text-xs" style={{ color: line.tone === 'muted' ? 'var(--card-muted)' : `var(--tone-${line.tone})` }}>
              {last?.Status === 'submitting' ? <Clock size={12} aria-hidden /> : last?.Status === 'failed' ? <X size={12} aria-hidden /> : <Check size={12} aria-hidden />}
              {line.text}
            </span>
          )
        )}
      </footer>
    </article>
  );
}
