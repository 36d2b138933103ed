import { useEffect, useState } from 'react';
import { Check } from 'lucide-react';
import { FieldLabel, Switch } from '../components/controls';
import { SelectMenu } from '../components/SelectMenu';
import { skillLook, tint } from '../components/skillLook';
import type { ServerClient } from '../lib/server';
import type { Model } from '../lib/answers';
import type { Skill } from '../lib/answers';
import { useSkills } from '../app/serverData';
import { TradingCard } from './TradingCard';
import {
  CLASS_RESOURCES, ROLES, ROLE_CATEGORIES, changeRole, classFor, classShortLabel, classSize, isScreenClass, modelLine, roleLabel, roleOf,
  sizesFor, switchKind, type AgentForm, type RoleCategory, type Size,
} from './vocabulary';

export const INPUT = 'w-full rounded-lg border border-[var(--card-border)] bg-transparent px-3 py-2 text-sm';
export const PRIMARY = 'inline-flex items-center gap-1 rounded-lg bg-[var(--color-accent)] px-3 py-1.5 text-sm font-medium text-white disabled:opacity-50';
export const SECONDARY = 'rounded-lg border border-[var(--card-border)] px-3 py-1.5 text-sm font-medium disabled:opacity-50';
const HINT = 'text-xs text-[var(--card-muted)]';

const AUTO = [{ id: 'auto', name: 'auto' }];

// useModels: the models offered in pickers; just "auto" when none come back.
export function useModels(client: ServerClient | null): Model[] {
  const [models, setModels] = useState<Model[]>(AUTO);
  useEffect(() => {
    if (!client) return;
    let live = true;
    client
      .listModels()
      .then((r) => live && setModels(r.models?.length ? r.models : AUTO))
      .catch(() => live && setModels(AUTO));
    return () => {
      live = false;
    };
  }, [client]);
  return models;
}

// useEnabledSkills: null until loaded; a failed first read offers none.
export function useEnabledSkills(client: ServerClient | null): Skill[] | null {
  const read = useSkills(client);
  if (read.data) return read.data.filter((s) => s.enabled);
  return read.error ? [] : null;
}

const modelName = (models: Model[], id: string) => {
  const m = models.find((x) => x.id === id);
  return String(m?.name || m?.id || id);
};

export function AgentFormFields({
  form, onChange, client, taken, skillsNote,
}: {
  form: AgentForm;
  onChange: (f: AgentForm) => void;
  client: ServerClient | null;
  taken?: string[];
  // Shown in place of the skill chips' hint when the agent's skills could not be read.
  skillsNote?: string | null;
}) {
  const models = useModels(client);
  const skills = useEnabledSkills(client);
  const [category, setCategory] = useState<RoleCategory>(roleOf(form.role)?.category ?? 'coding');
  const set = (patch: Partial<AgentForm>) => onChange({ ...form, ...patch });
  const screen = isScreenClass(form.computer_class);
  const n = form.skills.length;
  const chosenModel = models.find((m) => m.id === form.model);
  return (
    <div className="grid gap-4 md:grid-cols-[190px_1fr]">
      <div className="flex flex-col items-center gap-2">
        <TradingCard
          seed={form.portraitSeed || form.name || 'Agent'}
          name={form.name || 'New agent'}
          role={roleLabel(form.role)}
          stats={[
            { label: 'Model', value: modelName(models, form.model) },
            { label: 'Computer', value: classShortLabel(form.computer_class) },
          ]}
        />
        <p className={HINT}>{form.description.trim() || 'Its card on the Agents page. The portrait stays the same everywhere this agent appears.'}</p>
        <p className={HINT} data-testid="skill-count">
          {n === 0 ? 'No skills attached yet' : n === 1 ? '1 skill attached' : `${n} skills attached`}
        </p>
      </div>
      <div className="flex flex-col gap-3">
        <FieldLabel label="Name">
          <input aria-label="Name" data-drawer-autofocus className={INPUT} placeholder="Give it a name" value={form.name} onChange={(e) => set({ name: e.target.value })} />
        </FieldLabel>
        <FieldLabel label="What this agent handles">
          <textarea aria-label="What this agent handles" rows={2} className={INPUT} placeholder="The kind of work this agent takes on" value={form.description} onChange={(e) => set({ description: e.target.value })} />
        </FieldLabel>
        <FieldLabel label="How it works">
          <textarea
            aria-label="How it works"
            rows={5}
            className={`${INPUT} font-mono`}
            placeholder={'How it should work: rules to follow, preferences,\nthings to always or never do.'}
            value={form.instructions}
            onChange={(e) => set({ instructions: e.target.value })}
          />
          <span className={HINT}>Standing instructions, in your words. The agent is given these at the start of every step it runs, on top of the task itself.</span>
        </FieldLabel>
        <FieldLabel label="Skills">
          {skillsNote ? (
            <span role="alert" className="text-xs text-[var(--tone-danger)]">
              {skillsNote}
            </span>
          ) : skills === null ? (
            <span className={HINT}>Loading…</span>
          ) : skills.length === 0 ? (
            <span className={HINT}>No skills yet. Write one on the Skills page and it will be offered here.</span>
          ) : (
            <div className="flex flex-wrap gap-1.5">
              {skills.map((s) => {
                const slug = s.slug;
                const on = form.skills.includes(slug);
                const look = skillLook(slug);
                const Icon = on ? Check : look.icon;
                return (
                  <button
                    key={slug}
                    type="button"
                    aria-pressed={on}
                    title={s.description}
                    onClick={() => set({ skills: on ? form.skills.filter((x) => x !== slug) : [...form.skills, slug] })}
                    className={`inline-flex items-center gap-1 rounded-full border px-2 py-0.5 text-xs ${on ? 'border-[var(--color-accent)]' : 'border-[var(--card-border)]'}`}
                  >
                    <Icon size={12} style={tint(look.color)} aria-hidden />
                    {s.name || slug}
                  </button>
                );
              })}
            </div>
          )}
          {!skillsNote && <span className={HINT}>Staged into the agent's workspace. It reads one when the work matches — only the one-line summaries sit in its prompt until then.</span>}
        </FieldLabel>
        <div className="grid grid-cols-2 gap-2">
          <FieldLabel label="Category">
            <SelectMenu
              label="Role category"
              value={category}
              options={ROLE_CATEGORIES.map((c) => ({ value: c.id, label: c.label }))}
              onChange={(c) => {
                setCategory(c);
                if (roleOf(form.role)?.category !== c) onChange(changeRole(form, ROLES.find((r) => r.category === c)!.id, taken));
              }}
            />
          </FieldLabel>
          <FieldLabel label="Role">
            <SelectMenu
              label="Role"
              value={form.role}
              searchable
              searchPlaceholder="Search roles…"
              menuMaxHeight={320}
              options={ROLES.filter((r) => r.category === category).map((r) => ({ value: r.id, label: r.label, description: r.description }))}
              onChange={(r) => onChange(changeRole(form, r, taken))}
            />
          </FieldLabel>
        </div>
        <span className={HINT}>Plans assign steps by role, and reuse an idle agent of yours that holds it.</span>
        <FieldLabel label="Computer">
          <div className="flex items-center gap-3">
            <span className="flex items-center gap-2 text-sm">
              <Switch label="Screen" checked={screen} onChange={(v) => set({ computer_class: switchKind(form.computer_class, v) })} /> Screen
            </span>
            <div className="flex-1">
              <SelectMenu
                label="Computer size"
                value={classSize(form.computer_class)}
                options={sizesFor(screen).map((s) => ({ value: s, label: s, description: CLASS_RESOURCES[classFor(screen, s)] }))}
                onChange={(s: Size) => set({ computer_class: classFor(screen, s) })}
              />
            </div>
          </div>
          <span className={HINT}>{screen ? 'Can see and use apps and websites. Shared by the run’s steps.' : 'Terminal only. Shared by the run’s steps.'}</span>
        </FieldLabel>
        <FieldLabel label="Model">
          <SelectMenu
            label="Model"
            value={form.model}
            options={models.map((m) => ({ value: String(m.id), label: String(m.name || m.id), description: modelLine(m) }))}
            onChange={(m) => set({ model: m })}
          />
          <span className={HINT}>{modelLine(chosenModel ?? { id: form.model })}</span>
        </FieldLabel>
      </div>
    </div>
  );
}
