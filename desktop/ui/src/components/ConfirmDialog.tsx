import { useEffect, useRef, useState, type ReactNode } from 'react';
import { AlertTriangle, HelpCircle } from 'lucide-react';

export interface ConfirmRequest {
  title: string;
  message?: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
}

interface Pending extends ConfirmRequest {
  resolve: (ok: boolean) => void;
}

// The one mounted host; confirm() answers false at once while there is none.
let enqueue: ((p: Pending) => void) | null = null;

export function confirm(request: ConfirmRequest): Promise<boolean> {
  return new Promise((resolve) => {
    if (!enqueue) resolve(false);
    else enqueue({ ...request, resolve });
  });
}

export function ConfirmHost() {
  const [queue, setQueue] = useState<Pending[]>([]);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const current = queue[0];

  useEffect(() => {
    enqueue = (p) => setQueue((q) => [...q, p]);
    return () => {
      enqueue = null;
    };
  }, []);

  const answer = (ok: boolean) => {
    if (!current) return;
    current.resolve(ok);
    setQueue((q) => q.slice(1));
  };

  useEffect(() => {
    if (!current) return;
    cancelRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopImmediatePropagation();
      e.preventDefault();
      answer(false);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  });

  if (!current) return null;
  const danger = current.danger ?? false;
  return (
    <div className="fixed inset-0 z-[1000] flex items-center justify-center">
      <div className="absolute inset-0 bg-black/40 backdrop-blur-sm" onClick={() => answer(false)} />
      <div
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="confirm-dialog-title"
        className="relative w-full max-w-[448px] rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-5 text-[var(--card-text)] shadow-xl"
      >
        <div className={`mb-3 inline-flex rounded-lg p-2 ${danger ? 'bg-red-500/10 text-red-500' : 'bg-[var(--color-accent-soft)] text-[var(--color-accent)]'}`}>
          {danger ? <AlertTriangle size={18} /> : <HelpCircle size={18} />}
        </div>
        <h2 id="confirm-dialog-title" className="text-base font-semibold">
          {current.title}
        </h2>
        {current.message && <div className="mt-2 text-sm text-[var(--card-muted)]">{current.message}</div>}
        <div className="mt-5 flex justify-end gap-2">
          <button ref={cancelRef} className="rounded-md px-3 py-1.5 text-sm hover:bg-[var(--card-subtle)]" onClick={() => answer(false)}>
            {current.cancelLabel ?? 'Cancel'}
          </button>
          <button
            className={`rounded-md px-3 py-1.5 text-sm text-white ${danger ? 'bg-red-600' : 'bg-[var(--color-accent)]'}`}
            onClick={() => answer(true)}
          >
            {current.confirmLabel ?? 'Confirm'}
          </button>
        </div>
      </div>
    </div>
  );
}
