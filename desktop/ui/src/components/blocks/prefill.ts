// The hand-off that carries a form's fields from one page to another: the
// latest published prefill waits page-wide until its form takes it.

export const PREFILL_EVENT = 'murvo-manager-draft';

export interface Prefill {
  form: 'task' | 'skill';
  fields: Record<string, unknown>;
}

let pending: Prefill | null = null;

export function publishPrefill(p: Prefill): void {
  pending = p;
  window.dispatchEvent(new CustomEvent<Prefill>(PREFILL_EVENT, { detail: p }));
}

export function takePrefill(form: Prefill['form']): Prefill | null {
  if (!pending || pending.form !== form) return null;
  const p = pending;
  pending = null;
  return p;
}

export function subscribePrefill(form: Prefill['form'], apply: (fields: Record<string, unknown>) => void): () => void {
  const waiting = takePrefill(form);
  if (waiting) apply(waiting.fields);
  const on = (e: Event) => {
    const p = (e as CustomEvent<Prefill>).detail;
    if (!p || p.form !== form || !p.fields) return;
    if (pending && pending.form === form) pending = null;
    apply(p.fields);
  };
  window.addEventListener(PREFILL_EVENT, on);
  return () => window.removeEventListener(PREFILL_EVENT, on);
}
