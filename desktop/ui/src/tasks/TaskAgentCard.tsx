import { classShortLabel } from '../components/computerClass';
import { shownRoleLabel } from '../components/blocks/managerName';
import { roleLabel } from '../roster/vocabulary';
import { TradingCard, type CardBadge } from '../roster/TradingCard';

export interface TaskAgent {
  name?: string;
  role?: string;
  role_label?: string;
  portrait_seed?: string;
  model?: string;
  computer_class?: string;
  reused?: boolean;
}

// taskAgentFacts: what a task's agent card says about it.
export function taskAgentFacts(a: TaskAgent) {
  const model = a.model && a.model !== 'auto' ? a.model : '';
  return {
    name: a.name ?? '',
    role: a.role_label ? shownRoleLabel(a.role_label) : a.role ? roleLabel(a.role) : '',
    seed: a.portrait_seed || a.name || '',
    model: model || 'Auto',
    modelTitle: `Model: ${a.model || 'auto'}`,
    computer: a.computer_class ? classShortLabel(a.computer_class) : '',
  };
}

// TaskAgentCard: one agent of a task as its roster card.
export function TaskAgentCard({ agent, badge }: { agent: TaskAgent; badge?: CardBadge | null }) {
  const f = taskAgentFacts(agent);
  return (
    <TradingCard
      seed={f.seed}
      name={f.name}
      role={f.role}
      badge={badge === undefined ? (agent.reused ? { label: 'Reused', color: 'gray' } : null) : badge}
      facts={[
        <span key="m" title={f.modelTitle}>{f.model}</span>,
        ...(f.computer ? [<span key="c">{f.computer}</span>] : []),
      ]}
      className="shrink-0"
    />
  );
}
