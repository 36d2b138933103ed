import { useEffect, useState, type ReactNode } from 'react';
import { useInRouterContext, useNavigate } from 'react-router';
import {
  Bot, ChevronRight, Clock, FileText, Files, Gauge, ListTodo, MessagesSquare, Monitor, Search, Settings, ShieldCheck, ShieldQuestion, ShieldX, UserPlus,
} from 'lucide-react';
import { useAuthContext } from '../app/auth';
import { useServerClient } from '../app/server';
import { confirm } from '../components/ConfirmDialog';
import { compactCount } from '../components/format';
import { defaultClass } from '../roster/vocabulary';
import { UNREACHABLE } from '../lib/errors';
import type { ChatCard, ServerClient } from '../lib/server';
import { TaskStageCard } from '../tasks/StageCard';
import { canvasOpeners, useChatCanvas } from './canvas';
import { outcomeSentence, useCardActions } from './cardActions';
import { ActionRecord, CardButton, CardField, CardFrame, ClickToEdit, Facts, Hint, NoteBox, TextBlock } from './CardFrame';
import {
  AGENT_DRAFT_ROLES, PERMISSION_STATES, agentStatusPill, cardStatusLabel, cardStatusTone, compactNumbers, countText, draftRoleLabel, firstText, isConfirming, list,
  newestAction, plural, record, text,
} from './cards';
import type { Permission } from './conversation';
import { TaskDraftCard } from './TaskDraftCard';
import { shownRoleLabel } from '../components/blocks/managerName';
import { keptRuleMessage } from '../tasks/asks';

const compact = (s: string) => compactNumbers(s, compactCount);
const UNAVAILABLE = 'Unavailable here';

// A button that moves to another page of the application; outside its
// navigation (the component gallery) it is shown disabled.
function NavButton({ to, children, primary }: { to: string; children: ReactNode; primary?: boolean }) {
  return useInRouterContext() ? <RoutedButton to={to} primary={primary}>{children}</RoutedButton> : <CardButton primary={primary} disabled>{children}</CardButton>;
}
function RoutedButton({ to, children, primary }: { to: string; children: ReactNode; primary?: boolean }) {
  const navigate = useNavigate();
  return (
    <CardButton primary={primary} onClick={() => navigate(to)}>
      {children}
    </CardButton>
  );
}

export function ShortcutCard({ card }: { card: ChatCard }) {
  const c = record(card.Content);
  const refs = record(card.EntityRefs);
  const canvas = canvasOpeners(useChatCanvas());
  const view = text(c.view);
  const title = text(c.title);
  if (view === 'channel') {
    const taskId = text(refs.task_id);
    return (
      <div data-card-kind="Task channel" className="flex items-center gap-2 rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] px-3 py-2 text-sm">
        <MessagesSquare size={15} aria-hidden className="text-[var(--card-muted)]" />
        <div className="min-w-0 flex-1">
          <div className="text-[11px] text-[var(--card-muted)]">Task channel</div>
          <div className="truncate font-medium">{text(c.task_title) || title}</div>
        </div>
        <NavButton to={`/chat?task=${encodeURIComponent(taskId)}`}>Open channel</NavButton>
      </div>
    );
  }
  const desktop = view === 'desktop';
  const open = () =>
    desktop ? canvas.desktop(text(refs.run_id), text(refs.agent_id) || undefined, title, text(c.context) || undefined) : canvas.task(text(refs.task_id), title);
  return (
    <CardFrame
      kind={desktop ? 'Desktop shortcut' : 'Task shortcut'}
      icon={desktop ? <Monitor size={14} /> : <ListTodo size={14} />}
      title={title}
      context={text(c.context)}
      actions={
        <>
          <Hint>{desktop ? 'Opens full screen · view only' : 'Opens over the conversation'}</Hint>
          <CardButton primary disabled={!canvas.available} title={canvas.available ? undefined : UNAVAILABLE} onClick={open}>
            {desktop ? 'View desktop' : 'Open task'}
          </CardButton>
        </>
      }
    >
      <Facts items={[['Task', text(c.task_title)], ['Agent', text(c.agent_name)], ['Run', text(c.run_label)], ['Computer', text(c.handle)]]} />
    </CardFrame>
  );
}

function OpenTaskButton({ taskId, title }: { taskId: string; title: string }) {
  const canvas = canvasOpeners(useChatCanvas());
  return (
    <CardButton disabled={!canvas.available || !taskId} title={canvas.available ? undefined : UNAVAILABLE} onClick={() => canvas.task(taskId, title)}>
      Open task
    </CardButton>
  );
}

export function TaskDetailCard({ card }: { card: ChatCard }) {
  const c = record(card.Content);
  const status = text(c.status);
  const title = text(c.title);
  const summary = text(c.summary);
  return (
    <CardFrame
      kind="Task"
      icon={<ListTodo size={14} />}
      title={title}
      status={status ? cardStatusLabel(status) : undefined}
      tone={cardStatusTone(status)}
      actions={<OpenTaskButton taskId={text(record(card.EntityRefs).task_id)} title={title || 'Task'} />}
    >
      <TextBlock text={text(c.brief)} />
      {summary.trim() && (
        <NoteBox>
          <TextBlock text={summary} muted />
        </NoteBox>
      )}
      <Facts items={[['Agents', text(c.agent_names) || 'Staffed when the plan is approved'], ['Latest run', text(c.run_label)], ['Spent', compact(text(c.spent_label))]]} />
    </CardFrame>
  );
}

export function SearchResultsCard({ card }: { card: ChatCard }) {
  const c = record(card.Content);
  const results = list(c.results).map(record);
  const canvas = canvasOpeners(useChatCanvas());
  return (
    <CardFrame kind="Search results" icon={<Search size={14} />} title={`“${text(c.query)}”`} status={plural(results.length, 'task')} tone="neutral">
      {results.length === 0 ? (
        <p className="text-[var(--card-muted)]">No tasks match this search.</p>
      ) : (
        <ul className="space-y-1">
          {results.map((r, i) => {
            const status = text(r.status);
            const title = text(r.title);
            return (
              <li key={`${text(r.task_id)}-${i}`}>
                <button
                  type="button"
                  disabled={!canvas.available}
                  title={canvas.available ? undefined : UNAVAILABLE}
                  onClick={() => canvas.task(text(r.task_id), title || 'Task')}
                  className="flex min-h-[44px] w-full items-center gap-2 rounded-lg border border-[var(--card-border)] px-3 text-left disabled:opacity-60"
                >
                  <ListTodo size={14} aria-hidden className="shrink-0 text-[var(--card-muted)]" />
                  <span className="min-w-0 flex-1 truncate">{title}</span>
                  <span className="shrink-0 text-xs" style={{ color: `var(--tone-${cardStatusTone(status)})` }}>{cardStatusLabel(status)}</span>
                  <ChevronRight size={14} aria-hidden className="shrink-0 text-[var(--card-muted)]" />
                </button>
              </li>
            );
          })}
        </ul>
      )}
      {c.more === true && <NoteBox>More tasks match. Narrow the search to see them.</NoteBox>}
    </CardFrame>
  );
}

export function UsageCard({ card }: { card: ChatCard }) {
  const c = record(card.Content);
  const unit = text(c.unit);
  const tokens = unit === 'tokens';
  const num = (s: string) => (tokens ? compact(s) : s);
  const rows = list(c.rows).map(record);
  const freshness = text(c.freshness);
  return (
    <CardFrame kind="Usage" icon={<Gauge size={14} />} title={text(c.title) || 'Spending'} context={text(c.period)}>
      <p>
        <span data-testid="usage-total" className="text-2xl font-semibold">{num(countText(c.total))}</span> <span className="text-[var(--card-muted)]">{unit}</span>
      </p>
      <Facts items={rows.map((r, i) => [text(r.label) || `#${i + 1}`, num(countText(r.amount))])} />
      {freshness && <NoteBox>{freshness}</NoteBox>}
    </CardFrame>
  );
}

export function FilesCard({ card }: { card: ChatCard }) {
  const c = record(card.Content);
  const files = list(c.files).map(record);
  const canvas = canvasOpeners(useChatCanvas());
  const title = text(c.task_title);
  return (
    <CardFrame
      kind="Files"
      icon={<Files size={14} />}
      title={title}
      status={plural(files.length, 'file')}
      actions={<OpenTaskButton taskId={text(record(card.EntityRefs).task_id)} title={title || 'Task'} />}
    >
      {files.length === 0 ? (
        <p className="text-[var(--card-muted)]">This task has not produced any files yet.</p>
      ) : (
        <ul className="space-y-1">
          {files.map((f, i) => {
            const name = text(f.name);
            const id = text(f.artifact_id);
            return (
              <li key={`${id}-${i}`} className="flex items-center gap-2 rounded-lg border border-[var(--card-border)] px-3 py-1.5">
                <FileText size={14} aria-hidden className="shrink-0 text-[var(--card-muted)]" />
                <span title={name} className="min-w-0 flex-1 truncate font-mono text-xs">{name}</span>
                <span className="shrink-0 text-xs text-[var(--card-muted)]">{text(f.size)}</span>
                {id && (
                  <button
                    type="button"
                    aria-label={`Preview ${name}`}
                    disabled={!canvas.available}
                    title={canvas.available ? undefined : UNAVAILABLE}
                    onClick={() => canvas.file(id, name, typeof f.bytes === 'number' ? f.bytes : 0)}
                    className="shrink-0 rounded-md border border-[var(--card-border)] px-2 py-0.5 text-xs disabled:opacity-50"
                  >
                    Preview
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </CardFrame>
  );
}

export function AgentSummaryCard({ card }: { card: ChatCard }) {
  const c = record(card.Content);
  const pill = agentStatusPill(text(c.status));
  const description = text(c.description);
  return (
    <CardFrame kind="Agent" icon={<Bot size={14} />} title={text(c.name)} context={shownRoleLabel(text(c.role))} status={pill?.text} tone={pill?.tone}>
      {description.trim() ? <TextBlock text={description} /> : <p className="text-[var(--card-muted)]">No instructions written for this agent yet.</p>}
      <Facts items={[['Role', shownRoleLabel(text(c.role))], ['Tasks', countText(c.tasks) || '0'], ['Computer', text(c.computer)]]} />
    </CardFrame>
  );
}

export function SettingsCard({ card }: { card: ChatCard }) {
  const c = record(card.Content);
  const servers = list(c.servers).map(record);
  const inApp = useInRouterContext();
  return (
    <CardFrame
      kind="Settings"
      icon={<Settings size={14} />}
      title={text(c.title)}
      actions={
        <>
          {inApp && <Hint>Leaves the conversation open in the sidebar</Hint>}
          <NavButton to="/settings">Open settings</NavButton>
        </>
      }
    >
      <Facts items={[['Drive folder', text(c.drive_root) || 'Not set — drives use the app’s own folder'], ['Added MCP servers', servers.length ? String(servers.length) : 'None']]} />
      {servers.length > 0 && (
        <ul className="space-y-0.5 text-xs">
          {servers.map((s, i) => (
            <li key={i} className="flex gap-2">
              <span className="min-w-0 flex-1 truncate">{text(s.label)}</span>
              <span className="text-[var(--card-muted)]">{text(s.state)}</span>
            </li>
          ))}
        </ul>
      )}
    </CardFrame>
  );
}

export function UnsupportedCard({ card }: { card: ChatCard }) {
  const c = record(card.Content);
  return (
    <CardFrame kind={String(card.Type ?? '').replace(/_/g, ' ')} title={firstText(c, ['title', 'name', 'label'])} status="Not supported here">
      <TextBlock text={firstText(c, ['brief', 'description', 'text', 'summary'])} />
      <NoteBox>This card needs a newer version of the app to act on. Its record is kept.</NoteBox>
    </CardFrame>
  );
}

export function LegacyDraftCard({ kind, title, body }: { kind: string; title: string; body: string }) {
  return (
    <CardFrame kind={kind} icon={kind === 'Agent' ? <UserPlus size={14} /> : <ListTodo size={14} />} title={title} status="Needs review" tone="neutral">
      <TextBlock text={body} />
      <NoteBox>This draft predates durable conversation records, so we cannot tell whether it was ever acted on. Check your existing work before creating it again.</NoteBox>
    </CardFrame>
  );
}

export function PermissionCard({ permission: p, disabled = false, onAnswer }: { permission: Permission; disabled?: boolean; onAnswer: (answer: 'allow' | 'allow_always' | 'deny') => void }) {
  // "Always allow" that stored no rule allowed this once: the card says so,
  // with the server's sentence, and not "Always allowed".
  const kept = p.status === 'always' ? keptRuleMessage(p) : undefined;
  const state = (kept ? PERMISSION_STATES.allowed : PERMISSION_STATES[p.status]) ?? PERMISSION_STATES.expired;
  const open = p.status === 'open';
  const settled = p.status === 'allowed' || p.status === 'always' ? <ShieldCheck size={14} aria-hidden /> : p.status === 'denied' ? <ShieldX size={14} aria-hidden /> : <Clock size={14} aria-hidden />;
  return (
    <div data-permission-status={p.status}>
      <CardFrame
        kind="Permission"
        icon={<ShieldQuestion size={14} />}
        title={text(p.title)}
        status={state.pill}
        tone={state.tone}
        actions={
          open ? (
            <>
              <CardButton disabled={disabled} onClick={() => onAnswer('deny')}>Deny</CardButton>
              {p.can_always === true && <CardButton disabled={disabled} onClick={() => onAnswer('allow_always')}>Always allow</CardButton>}
              <CardButton primary disabled={disabled} onClick={() => onAnswer('allow')}>Allow once</CardButton>
            </>
          ) : (
            <span className="inline-flex items-center gap-1 text-xs" style={{ color: `var(--tone-${state.tone === 'success' ? 'success' : 'neutral'})` }}>
              {settled}
              {state.pill}
            </span>
          )
        }
      >
        <TextBlock text={text(p.detail)} />
        {open && <NoteBox>This decision applies to this request.</NoteBox>}
        {open && p.error && <NoteBox tone="danger">{p.error}</NoteBox>}
        {kept && <NoteBox>{kept}</NoteBox>}
      </CardFrame>
    </div>
  );
}

function useActor() {
  const { user } = useAuthContext() as { user?: { displayName?: string; firstName?: string } | null };
  return (user?.displayName || user?.firstName || '').split(' ')[0] || 'you';
}

export function AgentDraftCard({ client, card: given, onCardChange }: { client: ServerClient | null; card: ChatCard; onCardChange: (c: ChatCard) => void }) {
  const [card, setCard] = useState(given);
  useEffect(() => setCard(given), [given]);
  const change = (c: ChatCard) => {
    if (c.ID === card.ID) setCard(c);
    onCardChange(c);
  };
  const { submit, saveRevision, busyKind } = useCardActions(client, useActor(), change);
  const c = record(card.Content);
  const name = text(c.name);
  const role = text(c.role) || 'generalist';
  const description = text(c.description);
  const draft = card.Status === 'draft';
  const confirming = isConfirming(card);
  const busy = busyKind(card.ID);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const [fields, setFields] = useState({ name, role, description });
  const [problems, setProblems] = useState<{ name?: string; description?: string }>({});
  const editable = draft && !busy && !confirming && !editing;
  const startEdit = () => {
    if (!draft || busy || confirming) return;
    setFields({ name, role, description });
    setProblems({});
    setEditing(true);
  };
  const save = async () => {
    const p = { name: fields.name.trim() ? undefined : 'Give this agent a short, pronounceable name.', description: fields.description.trim() ? undefined : 'Describe what this agent is for.' };
    setProblems(p);
    if (p.name || p.description) return;
    const o = await saveRevision(card, { ...c, name: fields.name.trim(), role: fields.role, description: fields.description.trim() });
    if (o.kind === 'succeeded') setEditing(false);
    else setError(outcomeSentence(o));
  };
  const cancelEdit = async () => {
    const changed = fields.name !== name || fields.role !== role || fields.description !== description;
    if (changed && !(await confirm({ title: 'Discard your changes?', message: 'The edits you made to this card will be lost.', confirmLabel: 'Discard', cancelLabel: 'Keep editing' }))) return;
    setEditing(false);
    setProblems({});
  };
  const create = async () => {
    setError(null);
    const out = await submit(
      card,
      'create_agent',
      async () => {
        if (!client) throw new Error(UNREACHABLE);
        const r = await client.createAgent({ name, role, description, model: 'auto', computer_class: defaultClass(role) });
        const id = String((r.agent as { ID?: unknown } | undefined)?.ID ?? '');
        return { entityRefs: { agent_id: id, name }, cardStatus: 'created' };
      },
      { name, role, description },
    );
    setError(outcomeSentence(out));
  };
  const cancel = async () => {
    setError(null);
    setError(outcomeSentence(await submit(card, 'cancel_draft', async () => ({ cardStatus: 'cancelled' }))));
  };
  const pill =
    card.Status === 'created'
      ? { text: 'Agent created', tone: 'success' as const }
      : card.Status === 'cancelled'
        ? { text: 'Cancelled', tone: 'neutral' as const }
        : confirming
          ? { text: 'Confirming', tone: 'attention' as const }
          : { text: 'Draft', tone: 'neutral' as const };
  const last = newestAction(card, card.Status === 'cancelled' ? 'cancel_draft' : 'create_agent');
  const failedNote = !error && draft && !confirming && last?.Status === 'failed';
  return (
    <div data-card-id={card.ID}>
      <CardFrame
        kind="Agent"
        icon={<UserPlus size={14} />}
        title={
          editing ? undefined : (
            <ClickToEdit label="Edit the agent name" editable={editable} onEdit={startEdit}>
              {name}
            </ClickToEdit>
          )
        }
        context={editing ? undefined : draftRoleLabel(role)}
        status={pill.text}
        tone={pill.tone}
        actions={
          draft && !confirming ? (
            editing ? (
              <>
                <CardButton onClick={() => void cancelEdit()}>Cancel edit</CardButton>
                <CardButton primary onClick={() => void save()}>Save changes</CardButton>
              </>
            ) : (
              <>
                <CardButton onClick={startEdit} disabled={!!busy}>Edit</CardButton>
                <CardButton busy={busy === 'cancel_draft'} disabled={!!busy} onClick={() => void cancel()}>Cancel</CardButton>
                <CardButton primary busy={busy === 'create_agent'} disabled={!name.trim() || !description.trim() || !!busy} onClick={() => void create()}>
                  Create agent
                </CardButton>
              </>
            )
          ) : (
            last && <ActionRecord action={last} entity={card.Status === 'created' ? name : undefined} />
          )
        }
      >
        {editing ? (
          <div className="space-y-2">
            <CardField label="Name" value={fields.name} autoFocus onChange={(v) => setFields((f) => ({ ...f, name: v }))} problem={problems.name} />
            <CardField label="Role" value={fields.role}>
              <select value={fields.role} onChange={(e) => setFields((f) => ({ ...f, role: e.target.value }))} className="h-8 w-full rounded-lg border border-[var(--card-border)] bg-transparent px-2 text-sm">
                {AGENT_DRAFT_ROLES.map(([r, l]) => (
                  <option key={r} value={r}>{l}</option>
                ))}
                {!AGENT_DRAFT_ROLES.some(([r]) => r === fields.role) && <option value={fields.role}>{fields.role}</option>}
              </select>
            </CardField>
            <CardField label="Instructions" value={fields.description} multiline onChange={(v) => setFields((f) => ({ ...f, description: v }))} problem={problems.description} />
          </div>
        ) : (
          <ClickToEdit label="Edit the agent instructions" editable={editable} onEdit={startEdit}>
            <TextBlock text={description} />
          </ClickToEdit>
        )}
        <Facts items={[['Role', draftRoleLabel(role)], ['Joins', 'Your agents, ready for any plan that needs this role']]} />
        {confirming && <NoteBox tone="attention">This agent was submitted but its outcome was never confirmed. Check your roster before creating it again.</NoteBox>}
        {error && <NoteBox tone="danger">{error}</NoteBox>}
        {failedNote && last && <NoteBox tone="danger">{last.SafeError || 'That did not go through. Your input is kept — try again.'}</NoteBox>}
      </CardFrame>
    </div>
  );
}

// ChatCardRenderer: the renderer of a card's type.
export function ChatCardRenderer({
  card, onCardChange, onTaskCreated, onOpenTask,
}: {
  card: ChatCard;
  onCardChange: (c: ChatCard) => void;
  onTaskCreated?: (r: { taskId: string; planId?: string; started: boolean; title: string }) => void;
  onOpenTask?: (taskId: string) => void;
}) {
  const { client } = useServerClient();
  switch (card.Type) {
    case 'task_draft':
      return <TaskDraftCard client={client} card={card} onCardChange={onCardChange} onCreated={onTaskCreated} />;
    case 'agent_draft':
      return <AgentDraftCard client={client} card={card} onCardChange={onCardChange} />;
    case 'task_stage':
      return <TaskStageCard client={client} card={card} onCardChange={onCardChange} onOpenTask={onOpenTask} />;
    default:
      return <DisplayCard card={card} />;
  }
}

// DisplayCard: the cards that only show what the manager looked up.
export function DisplayCard({ card }: { card: ChatCard }) {
  switch (card.Type) {
    case 'shortcut':
      return <ShortcutCard card={card} />;
    case 'task_detail':
      return <TaskDetailCard card={card} />;
    case 'task_search':
      return <SearchResultsCard card={card} />;
    case 'usage':
      return <UsageCard card={card} />;
    case 'files':
      return <FilesCard card={card} />;
    case 'agent':
      return <AgentSummaryCard card={card} />;
    case 'settings':
      return <SettingsCard card={card} />;
    default:
      return <UnsupportedCard card={card} />;
  }
}
