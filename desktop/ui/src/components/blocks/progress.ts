export interface Progress {
  steps_done?: number;
  steps_total?: number;
  todos_done?: number;
  todos_total?: number;
}

// progressPercent lets the running step's checklist move the bar within it.
export function progressPercent(p: Progress | null | undefined): number | null {
  const total = p?.steps_total ?? 0;
  if (!(total > 0)) return null;
  const f = (p?.todos_total ?? 0) > 0 ? (p!.todos_done ?? 0) / p!.todos_total! : 0;
  return Math.min(100, Math.round((((p?.steps_done ?? 0) + f) / total) * 100));
}
