import { CheckCircle2, Circle, CircleDashed, CircleDot, CircleSlash, Eye, PauseCircle, type LucideIcon } from 'lucide-react';

export type Tone = 'neutral' | 'info' | 'attention' | 'success' | 'danger';

export interface StatusRow {
  label: string;
  tone: Tone;
  icon: LucideIcon;
  live: boolean;
}

export const TASK_STATUS: Record<string, StatusRow> = {
  queued: { label: 'Queued', tone: 'neutral', icon: Circle, live: false },
  planning: { label: 'Planning', tone: 'info', icon: CircleDashed, live: true },
  in_progress: { label: 'In progress', tone: 'info', icon: CircleDot, live: true },
  paused: { label: 'Paused', tone: 'attention', icon: PauseCircle, live: false },
  review: { label: 'Review', tone: 'attention', icon: Eye, live: false },
  done: { label: 'Done', tone: 'success', icon: CheckCircle2, live: false },
  failed: { label: 'Failed', tone: 'danger', icon: CircleSlash, live: false },
};

export function statusRow(status: string | undefined | null): StatusRow {
  return (status && Object.prototype.hasOwnProperty.call(TASK_STATUS, status) ? TASK_STATUS[status] : undefined) ?? TASK_STATUS.queued;
}

export function statusLabel(status: string | undefined | null): string {
  const row = status && Object.prototype.hasOwnProperty.call(TASK_STATUS, status) ? TASK_STATUS[status] : undefined;
  return row ? row.label : (status ?? '');
}

export const WAITING_LABELS: Record<string, string> = {
  plan: 'Approve plan',
  budget: 'Raise cap',
  ask: 'Answer',
  breakdown: 'Review breakdown',
};

export function waitingLabel(kind: string | undefined): string {
  return (kind && Object.prototype.hasOwnProperty.call(WAITING_LABELS, kind) ? WAITING_LABELS[kind] : undefined) ?? 'Needs you';
}

export const toneText = (t: Tone) => ({ color: `var(--tone-${t})` });
export const toneSoft = (t: Tone) => ({ color: `var(--tone-${t})`, backgroundColor: `var(--tone-${t}-soft)` });

export function StatusIcon({ status, size = 12 }: { status: string | undefined | null; size?: number }) {
  const row = statusRow(status);
  const Icon = row.icon;
  return (
    <span role="img" aria-label={`${row.label} status`} title={row.label} className={`inline-flex shrink-0 ${row.live ? 'animate-pulse' : ''}`} style={toneText(row.tone)}>
      <Icon size={size} aria-hidden />
    </span>
  );
}

export function StatusPill({ status, iconSize = 13 }: { status: string | undefined | null; iconSize?: number }) {
  const row = statusRow(status);
  const Icon = row.icon;
  return (
    <span data-task-status={status ?? ''} className="inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-xs font-medium" style={toneSoft(row.tone)}>
      <Icon size={iconSize} aria-hidden className={row.live ? 'animate-pulse' : ''} />
      {row.label}
    </span>
  );
}
