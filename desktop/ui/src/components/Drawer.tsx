import { useEffect, useRef, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { X } from 'lucide-react';

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(panel: HTMLElement): HTMLElement[] {
  return [...panel.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => el.getClientRects().length > 0 && !el.closest('[aria-hidden="true"]'),
  );
}

export function Drawer({
  isOpen, onClose, title, eyebrow, headerActions, children, closeDisabled = false, footer,
}: {
  isOpen: boolean;
  onClose: () => void;
  title: ReactNode;
  eyebrow?: ReactNode;
  headerActions?: ReactNode;
  children?: ReactNode;
  closeDisabled?: boolean;
  footer?: ReactNode;
}) {
  const panel = useRef<HTMLDivElement>(null);
  const titleId = useRef(`drawer-title-${Math.random().toString(36).slice(2)}`).current;
  const state = useRef({ onClose, closeDisabled });
  state.current = { onClose, closeDisabled };

  useEffect(() => {
    if (!isOpen) return;
    const before = document.activeElement as HTMLElement | null;
    const overflow = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    const t = setTimeout(() => {
      const p = panel.current;
      if (!p || p.contains(document.activeElement)) return;
      (p.querySelector<HTMLElement>('[data-drawer-autofocus]') ?? p).focus();
    }, 0);
    const onKey = (e: KeyboardEvent) => {
      const p = panel.current;
      if (!p) return;
      if (e.key === 'Escape') {
        if (!state.current.closeDisabled) state.current.onClose();
        return;
      }
      if (e.key !== 'Tab') return;
      const active = document.activeElement as HTMLElement | null;
      if (active && !p.contains(active) && active.closest('[role="listbox"]')) return;
      const list = focusables(p);
      e.preventDefault();
      if (list.length === 0) return p.focus();
      const first = list[0];
      const last = list[list.length - 1];
      const inside = active ? p.contains(active) : false;
      if (e.shiftKey) (!inside || active === first ? last : list[list.indexOf(active!) - 1] ?? last).focus();
      else (!inside || active === last ? first : list[list.indexOf(active!) + 1] ?? first).focus();
    };
    document.addEventListener('keydown', onKey);
    return () => {
      clearTimeout(t);
      document.removeEventListener('keydown', onKey);
      document.body.style.overflow = overflow;
      before?.focus?.();
    };
  }, [isOpen]);

  return createPortal(
    <div
      className={`fixed inset-0 z-40 ${isOpen ? '' : 'pointer-events-none'}`}
      aria-hidden={isOpen ? undefined : true}
      inert={!isOpen}
    >
      <div
        className={`absolute inset-0 bg-black/30 backdrop-blur-sm transition-opacity duration-300 motion-reduce:transition-none ${isOpen ? 'opacity-100' : 'opacity-0'}`}
        onClick={() => !closeDisabled && onClose()}
      />
      <div
        ref={panel}
        role="dialog"
        aria-modal={isOpen || undefined}
        aria-labelledby={titleId}
        tabIndex={-1}
        className={`absolute inset-y-0 right-0 flex w-full flex-col bg-[var(--card-surface)] text-[var(--card-text)] shadow-xl outline-none transition-transform duration-300 motion-reduce:transition-none sm:w-1/2 sm:min-w-[400px] ${
          isOpen ? 'translate-x-0' : 'translate-x-full'
        }`}
      >
        <header className="flex items-start justify-between gap-3 border-b border-[var(--card-border)] px-5 py-4">
          <div className="min-w-0">
            {eyebrow && <div className="text-xs font-medium uppercase tracking-wide text-[var(--card-muted)]">{eyebrow}</div>}
            <h2 id={titleId} className="truncate text-lg font-semibold">{title}</h2>
          </div>
          <div className="flex items-center gap-2">
            {headerActions}
            <button type="button" aria-label="Close" disabled={closeDisabled} onClick={onClose} className="rounded-md p-1.5 hover:bg-[var(--card-subtle)] disabled:opacity-40">
              <X size={16} aria-hidden />
            </button>
          </div>
        </header>
        <div className="min-h-0 flex-1 overflow-y-auto px-5 py-4">{children}</div>
        {footer && <footer className="border-t border-[var(--card-border)] px-5 py-3">{footer}</footer>}
      </div>
    </div>,
    document.body,
  );
}
