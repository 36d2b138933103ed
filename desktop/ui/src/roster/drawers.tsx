import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { shownRoleLabel } from '../components/blocks/managerName';
import { useServerClient } from '../app/server';
import { Drawer } from '../components/Drawer';
import { SelectMenu } from '../components/SelectMenu';
import { setRosterDialogs } from '../chat/ManagerPanel';
import { errorText } from '../lib/errors';
import type { Agent } from '../lib/server';
import { AgentFormFields, INPUT, PRIMARY, SECONDARY, useModels } from './AgentForm';
import { TradingCard, type CardBadge } from './TradingCard';
import { CLASSES, CLASS_RESOURCES, classShortLabel, namePool, newAgentForm, pickName, roleLabel, type AgentForm } from './vocabulary';

// Pages that show agents listen here; the drawers ring after a create or save.
const listeners = new Set<() => void>();
export function onRosterChanged(fn: () => void): () => void {
  listeners.add(fn);
  return () => void listeners.delete(fn);
}
function rosterChanged() {
  for (const fn of [...listeners]) fn();
}

const Footer = ({ note, children }: { note: string; children: React.ReactNode }) => (
  <div className="flex items-center gap-2">
    <span className="mr-auto text-xs text-[var(--card-muted)]">{note}</span>
    {children}
  </div>
);

// A drawer's error stands at the top of its scrolling body, while the button
// that failed is in the footer: a new error scrolls itself into sight, or a
// person who pressed Save from further down would see nothing happen.
function ErrorLine({ text }: { text: string | null }) {
  const ref = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    if (text) ref.current?.scrollIntoView?.({ block: 'nearest' });
  }, [text]);
  return text ? (
    <p ref={ref} role="alert" className="mb-3 rounded-lg bg-red-500/10 px-3 py-2 text-sm text-[var(--tone-danger)]">
      {text}
    </p>
  ) : null;
}

const createBody = (f: AgentForm) => ({
  name: f.name.trim(),
  role: f.role,
  description: f.description.trim(),
  instructions: f.instructions.trim(),
  model: f.model,
  computer_class: f.computer_class,
});

export function NewAgentDrawer({ open, description, onClose }: { open: boolean; description: string; onClose: () => void }) {
  const { client } = useServerClient();
  const [form, setForm] = useState<AgentForm>(() => newAgentForm(description));
  const [taken, setTaken] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!open) return;
    setForm(newAgentForm(description));
    setError(null);
    if (!client) return;
    let live = true;
    client
      .listAgents()
      .then((r) => {
        if (!live) return;
        const names = (r.agents ?? []).map((a) => a.Name);
        setTaken(names);
        setForm((f) => (f.name.trim() === '' || namePool(f.role).includes(f.name.trim()) ? { ...f, name: pickName(f.role, names) } : f));
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [open, description, client]);
  const create = async () => {
    if (!client || !form.name.trim()) return;
    setBusy(true);
    setError(null);
    try {
      const { agent } = await client.createAgent(createBody(form));
      if (form.skills.length) await client.setAgentSkills(agent.ID, form.skills);
      rosterChanged();
      setForm(newAgentForm());
      onClose();
    } catch (err) {
      setError(errorText(err, "Couldn't create the agent. Try again."));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Drawer
      isOpen={open}
      onClose={onClose}
      closeDisabled={busy}
      title="New agent"
      footer={
        <Footer note="Stays in Agents until you retire it.">
          <button type="button" className={SECONDARY} disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className={PRIMARY} disabled={busy || !form.name.trim()} onClick={() => void create()}>
            {busy ? 'Creating…' : 'Create agent'}
          </button>
        </Footer>
      }
    >
      <ErrorLine text={error} />
      {open && <AgentFormFields form={form} onChange={setForm} client={client} taken={taken} />}
    </Drawer>
  );
}

function formOf(a: Agent, skills: string[]): AgentForm {
  return {
    name: a.Name ?? '',
    role: String(a.Role ?? 'developer'),
    description: String(a.Description ?? ''),
    instructions: String(a.Instructions ?? ''),
    skills,
    model: String(a.Model ?? '').trim() || 'auto',
    computer_class: String(a.ComputerClass ?? '').trim() || 'base',
    portraitSeed: String(a.PortraitSeed ?? ''),
  };
}

export const SKILLS_UNREAD = "Couldn't load this agent's skills, so saving leaves them as they are.";

export function EditAgentDrawer({ agent, onClose }: { agent: Agent | null; onClose: () => void }) {
  const { client } = useServerClient();
  const [form, setForm] = useState<AgentForm | null>(null);
  // Without the agent's skills the form cannot know them: saving must not clear them.
  const [skillsUnread, setSkillsUnread] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setForm(null);
    setError(null);
    setSkillsUnread(false);
    if (!agent || !client) return;
    let live = true;
    client
      .agentSkills(agent.ID)
      .then((r) => live && setForm(formOf(agent, r.skills ?? [])))
      .catch(() => {
        if (!live) return;
        setSkillsUnread(true);
        setForm(formOf(agent, []));
      });
    return () => {
      live = false;
    };
  }, [agent, client]);
  const save = async () => {
    if (!client || !agent || !form || !form.name.trim()) return;
    setBusy(true);
    setError(null);
    try {
      await client.updateAgent(agent.ID, createBody(form));
      if (!skillsUnread) await client.setAgentSkills(agent.ID, form.skills);
      rosterChanged();
      onClose();
    } catch (err) {
      setError(errorText(err, "Couldn't save this agent."));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Drawer
      isOpen={agent !== null}
      onClose={onClose}
      closeDisabled={busy}
      title={`Edit ${agent?.Name ?? ''}`}
      footer={
        <Footer note="Applies from this agent's next step.">
          <button type="button" className={SECONDARY} disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className={PRIMARY} disabled={busy || !form || !form.name.trim()} onClick={() => void save()}>
            {busy ? 'Saving…' : 'Save'}
          </button>
        </Footer>
      }
    >
      <ErrorLine text={error} />
      {form ? (
        <AgentFormFields form={form} onChange={setForm} client={client} skillsNote={skillsUnread ? SKILLS_UNREAD : null} />
      ) : (
        <p className="text-sm text-[var(--card-muted)]">Loading…</p>
      )}
    </Drawer>
  );
}

interface Proposed {
  name: string;
  role: string;
  role_label?: string;
  description?: string;
  model?: string;
  computer_class?: string;
  portrait_seed?: string;
  covered_by?: string;
  covered_by_id?: string;
  covered_busy?: string;
}
interface Edit {
  name: string;
  seed: string;
  model: string;
  computer_class: string;
}

const randomSuffix = () => Array.from({ length: 6 }, () => Math.floor(Math.random() * 36).toString(36)).join('');

function InlineName({ value, onCommit, disabled }: { value: string; onCommit: (v: string) => void; disabled: boolean }) {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  const commit = () => {
    const t = text.trim();
    if (t && t !== value) onCommit(t);
    else setText(value);
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') (e.currentTarget as HTMLInputElement).blur();
    if (e.key === 'Escape') {
      e.stopPropagation();
      setText(value);
    }
  };
  return (
    <input
      aria-label="Agent name"
      disabled={disabled}
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={commit}
      onKeyDown={onKey}
      className="w-full rounded border border-transparent bg-transparent text-center text-sm font-semibold hover:border-[var(--card-border)]"
    />
  );
}

export function SuggestDrawer({ open, brief, onClose }: { open: boolean; brief?: string; onClose: () => void }) {
  const { client } = useServerClient();
  const models = useModels(client);
  const [text, setText] = useState('');
  const [answer, setAnswer] = useState<{ rationale: string; agents: Proposed[] } | null>(null);
  const [edits, setEdits] = useState<Record<number, Edit>>({});
  const [created, setCreated] = useState<Set<number>>(new Set());
  const [frozen, setFrozen] = useState(false);
  const [asking, setAsking] = useState(false);
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const askedFor = useRef<string | null>(null);
  const busy = asking || creating;

  const reset = () => {
    setText('');
    setAnswer(null);
    setEdits({});
    setCreated(new Set());
    setFrozen(false);
    setError(null);
    askedFor.current = null;
  };
  const close = () => {
    if (busy) return;
    reset();
    onClose();
  };
  const ask = async (what: string) => {
    const t = what.trim();
    if (!client || !t) return;
    setAsking(true);
    setError(null);
    try {
      const r = await client.recommendRoster(t);
      setAnswer({ rationale: String(r.rationale ?? ''), agents: r.agents ?? [] });
      setEdits({});
      setCreated(new Set());
      setFrozen(false);
    } catch (err) {
      setAnswer(null);
      setError(errorText(err, "Couldn't suggest a team for that."));
    } finally {
      setAsking(false);
    }
  };
  useEffect(() => {
    if (!open) {
      askedFor.current = null;
      return;
    }
    if (brief && brief.trim() && askedFor.current !== brief) {
      askedFor.current = brief;
      setText(brief);
      void ask(brief);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, brief, client]);

  const agents = answer?.agents ?? [];
  const edit = (i: number): Edit => {
    const a = agents[i];
    return edits[i] ?? { name: a.name, seed: a.portrait_seed || a.name, model: a.model || 'auto', computer_class: a.computer_class || 'base' };
  };
  const isOpenCard = (i: number) => !agents[i].covered_by && !created.has(i);
  const openIdx = agents.map((_, i) => i).filter(isOpenCard);
  const change = (i: number, patch: Partial<Edit>) => setEdits((e) => ({ ...e, [i]: { ...edit(i), ...patch } }));

  const createOne = async (i: number): Promise<boolean> => {
    if (!client) return false;
    const a = agents[i];
    const e = edit(i);
    try {
      await client.createAgent({
        name: e.name, role: a.role, description: a.description ?? '', model: e.model || 'auto', computer_class: e.computer_class || 'base', portrait_seed: e.seed,
      });
      setCreated((s) => new Set(s).add(i));
      return true;
    } catch (err) {
      setError(errorText(err, `Couldn't create ${e.name}.`));
      return false;
    }
  };
  const createSingle = async (i: number) => {
    setCreating(true);
    setError(null);
    if (await createOne(i)) rosterChanged();
    setCreating(false);
  };
  const createAll = async () => {
    setCreating(true);
    setError(null);
    setFrozen(true);
    let made = 0;
    for (const i of openIdx) {
      if (!(await createOne(i))) break;
      made++;
    }
    if (made > 0) rosterChanged();
    setCreating(false);
  };

  const badgeOf = (i: number): CardBadge => {
    const a = agents[i];
    if (a.covered_by) return { label: 'You have one', color: 'green' };
    if (created.has(i)) return { label: 'Created', color: 'violet' };
    if (a.covered_busy) return { label: 'Busy', color: 'orange' };
    return { label: 'New', color: 'blue' };
  };
  const classOptions = CLASSES.map((c) => ({ value: c, label: classShortLabel(c), description: CLASS_RESOURCES[c] }));
  const modelOptions = models.map((m) => ({ value: String(m.id), label: m.id === 'auto' ? 'Auto' : String(m.name || m.id) }));

  return (
    <Drawer
      isOpen={open}
      onClose={close}
      closeDisabled={busy}
      title="Who do I need?"
      footer={
        <Footer note={answer ? `${openIdx.length} of ${agents.length} not covered yet.` : 'Describe the work in a sentence or two.'}>
          <button type="button" className={SECONDARY} disabled={busy} onClick={close}>
            {answer ? 'Done' : 'Cancel'}
          </button>
          {answer && openIdx.length > 0 && (
            <button type="button" className={SECONDARY} disabled={busy} onClick={() => void createAll()}>
              {creating ? 'Creating…' : openIdx.length === 1 ? 'Create 1 agent' : `Create all ${openIdx.length} agents`}
            </button>
          )}
          <button type="button" className={PRIMARY} disabled={busy || !text.trim()} onClick={() => void ask(text)}>
            {asking ? 'Thinking…' : answer ? 'Ask again' : 'Suggest'}
          </button>
        </Footer>
      }
    >
      <ErrorLine text={error} />
      <label className="flex flex-col gap-1 text-xs font-medium text-[var(--card-muted)]">
        What is the work?
        <textarea
          data-drawer-autofocus
          rows={4}
          className={INPUT}
          placeholder="Describe the work: what needs doing, and what done looks like."
          value={text}
          disabled={busy}
          onChange={(e) => setText(e.target.value)}
        />
      </label>
      {answer && (
        <div className="mt-4 flex flex-col gap-3">
          {answer.rationale && <p className="text-sm">{answer.rationale}</p>}
          <div className="grid grid-cols-[repeat(auto-fill,minmax(170px,1fr))] gap-3">
            {agents.map((a, i) => {
              const e = edit(i);
              const editable = isOpenCard(i) && !frozen;
              const coverName = a.covered_by ?? '';
              return (
                <TradingCard
                  key={i}
                  seed={e.seed}
                  name={a.covered_by ? coverName : e.name}
                  role={a.role_label ? shownRoleLabel(a.role_label) : roleLabel(a.role)}
                  badge={badgeOf(i)}
                  nameSlot={editable ? <InlineName value={e.name} disabled={busy} onCommit={(v) => change(i, { name: v })} /> : undefined}
                  subtitle={
                    a.covered_by
                      ? 'Free and already holds this role, so a plan will staff them.'
                      : a.covered_busy && !created.has(i)
                        ? `${a.covered_busy} holds this role but is working. Create another only if you need both at once.`
                        : undefined
                  }
                  footer={
                    <div className="flex flex-col gap-1.5">
                      {a.description && <p className="line-clamp-3 text-[var(--card-muted)]">{a.description}</p>}
                      {editable && (
                        <>
                          <button type="button" className="text-xs underline" disabled={busy} onClick={() => change(i, { seed: `${e.name}-${randomSuffix()}` })}>
                            New avatar
                          </button>
                          <SelectMenu label="Model" value={e.model} options={modelOptions} disabled={busy} onChange={(m) => change(i, { model: m })} />
                          <SelectMenu label="Computer" value={e.computer_class} options={classOptions} disabled={busy} onChange={(c) => change(i, { computer_class: c })} />
                          <button type="button" className={PRIMARY} disabled={busy} onClick={() => void createSingle(i)}>
                            Create
                          </button>
                        </>
                      )}
                    </div>
                  }
                />
              );
            })}
          </div>
        </div>
      )}
    </Drawer>
  );
}

// RosterDialogsHost: one new-agent and one suggestion drawer for the whole
// app, so the manager's "/agent" and "/suggest" open them from any page.
let opener: { newAgent: (d: string) => void; suggest: (b?: string) => void } | null = null;
export const openNewAgent = (description = '') => opener?.newAgent(description);
export const openSuggest = (brief?: string) => opener?.suggest(brief);

export function RosterDialogsHost() {
  const [agentDraft, setAgentDraft] = useState<string | null>(null);
  const [brief, setBrief] = useState<{ text?: string } | null>(null);
  useEffect(() => {
    opener = { newAgent: (d) => setAgentDraft(d), suggest: (b) => setBrief({ text: b }) };
    setRosterDialogs({ newAgent: (d) => setAgentDraft(d), suggest: (b) => setBrief({ text: b }) });
    return () => {
      opener = null;
      setRosterDialogs(null);
    };
  }, []);
  return (
    <>
      <NewAgentDrawer open={agentDraft !== null} description={agentDraft ?? ''} onClose={() => setAgentDraft(null)} />
      <SuggestDrawer open={brief !== null} brief={brief?.text} onClose={() => setBrief(null)} />
    </>
  );
}

