import { useEffect, useRef, useState } from 'react';
import { Loader2, MoreHorizontal, type LucideIcon } from 'lucide-react';

export interface MenuItem {
  label: string;
  icon?: LucideIcon;
  title?: string;
  danger?: boolean;
  busy?: boolean;
  disabled?: boolean;
  onSelect: () => void;
}

export function ActionsMenu({ items, label = 'More actions', iconSize = 15 }: { items: MenuItem[]; label?: string; iconSize?: number }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const down = (e: MouseEvent) => !box.current?.contains(e.target as Node) && setOpen(false);
    const key = (e: KeyboardEvent) => e.key === 'Escape' && setOpen(false);
    document.addEventListener('mousedown', down);
    document.addEventListener('keydown', key);
    return () => {
      document.removeEventListener('mousedown', down);
      document.removeEventListener('keydown', key);
    };
  }, [open]);
  if (items.length === 0) return null;
  const anyBusy = items.some((i) => i.busy);
  return (
    <div ref={box} className="relative inline-block">
      <button
        type="button"
        aria-label={label}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="rounded-md p-1.5 text-[var(--card-muted)] hover:bg-[var(--card-subtle)]"
      >
        {anyBusy ? <Loader2 size={iconSize} className="animate-spin" aria-hidden /> : <MoreHorizontal size={iconSize} aria-hidden />}
      </button>
      {open && (
        <div role="menu" className="absolute right-0 z-30 mt-1 min-w-44 rounded-lg border border-[var(--card-border)] bg-[var(--card-surface)] py-1 shadow-lg">
          {items.map((it) => {
            const Icon = it.icon;
            const off = it.disabled || it.busy;
            return (
              <button
                key={it.label}
                type="button"
                role="menuitem"
                title={it.title}
                disabled={off}
                onClick={() => {
                  setOpen(false);
                  it.onSelect();
                }}
                className="flex w-full items-center gap-2 px-3 py-1.5 text-left text-sm hover:bg-[var(--card-subtle)] disabled:opacity-50"
                style={it.danger ? { color: 'var(--tone-danger)' } : undefined}
              >
                {it.busy ? <Loader2 size={14} className="animate-spin" aria-hidden /> : Icon ? <Icon size={14} aria-hidden /> : null}
                {it.label}
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
