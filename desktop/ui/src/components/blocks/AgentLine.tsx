import { Avatar } from '../portraits/Avatar';
import { classLabel } from '../computerClass';
import { shownRoleLabel } from './managerName';

export interface StepAgent {
  name: string;
  portrait_seed?: string;
  role_label?: string;
  model?: string;
  computer_class?: string;
}

export function agentLineText(role: string, agent: StepAgent): string {
  const details = [agent.model && agent.model !== 'auto' ? agent.model : '', agent.computer_class ? classLabel(agent.computer_class) : '']
    .filter(Boolean)
    .join(' · ');
  return [agent.name, shownRoleLabel(agent.role_label || role), details].filter(Boolean).join(' · ');
}

export function AgentLine({ role, agent }: { role: string; agent?: StepAgent | null }) {
  if (!agent) return <div className="text-xs text-[var(--card-muted)]">{shownRoleLabel(role)}</div>;
  return (
    <div className="flex min-w-0 items-center gap-1.5 text-xs text-[var(--card-muted)]">
      <Avatar variant="bot" name={agent.name} seed={agent.portrait_seed} size={20} />
      <span className="truncate">{agentLineText(role, agent)}</span>
    </div>
  );
}
