import { useEffect, useState } from 'react';
import { shownRoleLabel } from '../components/blocks/managerName';
import { useServerClient } from '../app/server';
import { TradingCard } from '../roster/TradingCard';
import { SelectMenu } from '../components/SelectMenu';
import { classLabel, classShortLabel } from '../components/computerClass';
import type { StepAgent } from '../components/blocks/AgentLine';

export interface StaffAgent extends StepAgent {
  id?: string;
  role?: string;
  description?: string;
  proposed?: boolean;
  reused?: boolean;
}

export type Override = { name?: string; model?: string; computer_class?: string; portrait_seed?: string };

// staffList: one entry per agent id, or per role for agents not made yet; a later one replaces an earlier one.
export function staffList(agents: StaffAgent[]): StaffAgent[] {
  const byKey = new Map<string, StaffAgent>();
  for (const a of agents) byKey.set(a.id ? a.id : `new:${a.role ?? ''}`, a);
  return [...byKey.values()];
}

export const isManagerAgent = (a: StaffAgent) => a.role === 'manager' || (a.description ?? '').includes('central AI operator');

export function newAvatarSeed(name: string, random = Math.random): string {
  const chars = Array.from({ length: 6 }, () => Math.floor(random() * 36).toString(36)).join('');
  return `${name}-${chars}`;
}

const CLASSES = ['base', 'standard', 'heavy', 'desktop', 'desktop-heavy'];
const RESOURCES: Record<string, string> = { base: '2 vCPU · 4 GB', standard: '4 vCPU · 8 GB', heavy: '8 vCPU · 32 GB', desktop: '4 vCPU · 8 GB', 'desktop-heavy': '8 vCPU · 32 GB' };

export function StaffingEditor({ agents, overrides, onEdit, editable = false }: { agents: StaffAgent[]; overrides: Record<string, Override>; onEdit?: (agent: StaffAgent, change: Override) => void; editable?: boolean }) {
  const { client } = useServerClient();
  const [models, setModels] = useState<{ value: string; label: string }[]>([{ value: 'auto', label: 'Auto' }]);
  useEffect(() => {
    if (!editable || !client) return;
    client
      .listModels()
      .then((r) => setModels([{ value: 'auto', label: 'Auto' }, ...(r.models ?? []).map((m) => ({ value: m.id, label: m.name || m.id })).filter((m) => m.value && m.value !== 'auto')]))
      .catch(() => undefined);
  }, [editable, client]);
  const list = staffList(agents);
  if (list.length === 0) return null;
  return (
    <div>
      <div className="text-xs font-medium">Agents · {list.length}</div>
      <div className="mt-1 flex gap-2 overflow-x-auto pb-1">
        {list.map((a) => {
          const o = { ...a, ...(overrides[a.role ?? ''] ?? {}) };
          const can = editable && !!onEdit && a.proposed && !isManagerAgent(a);
          return (
            <TradingCard
              key={a.id ?? `new:${a.role}`}
              seed={o.portrait_seed || o.name}
              name={o.name}
              role={shownRoleLabel(o.role_label || o.role || '')}
              badge={a.proposed ? { label: 'New', color: 'blue' } : a.reused ? { label: 'Reused', color: 'gray' } : null}
              nameSlot={can ? <NameField name={o.name} onCommit={(name) => onEdit!(a, { name })} /> : undefined}
              className="shrink-0"
              footer={
                can ? (
                  <div className="space-y-1 text-left">
                    <button type="button" aria-label={`New avatar for ${o.name}`} onClick={() => onEdit!(a, { portrait_seed: newAvatarSeed(o.name) })} className="underline">
                      New avatar
                    </button>
                    <SelectMenu label={`Model for ${o.name}`} value={o.model || 'auto'} options={models} onChange={(model) => onEdit!(a, { model })} />
                    <SelectMenu
                      label={`Computer for ${o.name}`}
                      value={o.computer_class || 'base'}
                      options={CLASSES.map((c) => ({ value: c, label: classLabel(c), description: RESOURCES[c] }))}
                      onChange={(computer_class) => onEdit!(a, { computer_class })}
                    />
                  </div>
                ) : (
                  <div className="text-[var(--card-muted)]">
                    {!o.model || o.model === 'auto' ? 'Auto' : o.model} · {classShortLabel(o.computer_class)}
                  </div>
                )
              }
            />
          );
        })}
      </div>
    </div>
  );
}

function NameField({ name, onCommit }: { name: string; onCommit: (n: string) => void }) {
  const [v, setV] = useState(name);
  useEffect(() => setV(name), [name]);
  const commit = () => {
    const t = v.trim();
    if (t && t !== name) onCommit(t);
    else setV(name);
  };
  return (
    <input
      aria-label={`Name of ${name}`}
      value={v}
      onChange={(e) => setV(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === 'Enter') commit();
        if (e.key === 'Escape') setV(name);
      }}
      className="h-7 w-full rounded border border-[var(--card-border)] bg-transparent px-1"
    />
  );
}
