import { Cloud } from 'lucide-react';
import { progressPercent } from './progress';
import { StatusIcon, statusLabel, waitingLabel } from './taskStatus';
import type { TaskListEntry } from '../../lib/answers';

// A task as "GET /tasks" lists it (its schema is checked against the server).
export type TaskEntry = TaskListEntry;

export function TaskRow({ task, onOpen }: { task: TaskEntry; onOpen: (t: TaskEntry) => void }) {
  const pct = progressPercent(task.progress);
  const p = task.progress;
  return (
    <button
      type="button"
      onClick={() => onOpen(task)}
      data-task-id={task.ID}
      className="flex w-full flex-col gap-1 rounded-lg border border-[var(--card-border)] bg-[var(--card-surface)] px-3 py-2 text-left hover:bg-[var(--card-subtle)]"
    >
      <div className="flex w-full items-center gap-2">
        <StatusIcon status={task.Status} />
        <span className="min-w-0 flex-1 truncate text-sm font-medium">{task.Title}</span>
        {task.Placement === 'cloud' && (
          <span role="img" aria-label="Runs in the cloud">
            <Cloud size={13} aria-hidden />
          </span>
        )}
        {task.waiting ? (
          <span className="text-xs font-medium" style={{ color: 'var(--tone-attention)' }}>{waitingLabel(task.waiting.kind)}</span>
        ) : (
          <span className="text-xs text-[var(--card-muted)]">{statusLabel(task.Status)}</span>
        )}
      </div>
      <div className="truncate text-xs text-[var(--card-muted)]">{task.waiting?.summary || task.Brief}</div>
      {pct !== null && (
        <div className="flex items-center gap-2">
          <div className="h-1 flex-1 overflow-hidden rounded-full bg-[var(--card-border)]">
            <div className={`h-full bg-[var(--color-accent)] ${task.Status === 'in_progress' ? 'animate-pulse' : ''}`} style={{ width: `${pct}%` }} />
          </div>
          <span className="text-[10px] tabular-nums text-[var(--card-muted)]" title="Steps completed">
            {p?.steps_done ?? 0}/{p?.steps_total ?? 0}
          </span>
        </div>
      )}
    </button>
  );
}
