import { useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import type { LucideIcon } from 'lucide-react';

// Small controls of the kit: switch, field label, hint note, radio group.

export function Switch({
  checked, onChange, label, disabled,
}: { checked: boolean; onChange: (v: boolean) => void; label: string; disabled?: boolean }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={`relative inline-flex h-5 w-9 shrink-0 items-center rounded-full transition-colors disabled:opacity-50 ${
        checked ? 'bg-[var(--color-accent)]' : 'bg-[var(--card-border)]'
      }`}
    >
      <span className={`inline-block h-4 w-4 rounded-full bg-white shadow transition-transform ${checked ? 'translate-x-4' : 'translate-x-0.5'}`} />
    </button>
  );
}

export function FieldLabel({ label, children }: { label: ReactNode; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-1">
      <span className="text-xs font-medium text-[var(--card-muted)]">{label}</span>
      {children}
    </div>
  );
}

// hintArrowLeft keeps the arrow under the checked option, 12 px from either edge.
export function hintArrowLeft(optionCentre: number, noteWidth: number): number {
  return Math.min(Math.max(optionCentre, 12), Math.max(12, noteWidth - 12));
}

export function HintNote({ children, side = 'below' }: { children: ReactNode; side?: 'below' | 'right' }) {
  const ref = useRef<HTMLDivElement>(null);
  const [left, setLeft] = useState(16);
  useLayoutEffect(() => {
    const note = ref.current;
    if (!note || side !== 'below') return;
    const place = () => {
      const checked = note.parentElement?.querySelector('[role="radiogroup"] [aria-checked="true"]');
      if (!checked) return;
      const o = checked.getBoundingClientRect();
      const n = note.getBoundingClientRect();
      setLeft(hintArrowLeft(o.left + o.width / 2 - n.left, n.width));
    };
    place();
    const ro = new ResizeObserver(place);
    ro.observe(note);
    return () => ro.disconnect();
  }, [side]);
  if (side === 'right') {
    return (
      <div ref={ref} className="relative ml-3 inline-block rounded-lg bg-zinc-900 px-3 py-2 text-xs text-white">
        <span aria-hidden className="absolute -left-1 top-1/2 h-2 w-2 -translate-y-1/2 rotate-45 bg-zinc-900" />
        {children}
      </div>
    );
  }
  return (
    <div ref={ref} className="relative mt-2 rounded-lg bg-zinc-900 px-3 py-2 text-xs text-white">
      <span aria-hidden className="absolute -top-1 h-2 w-2 -translate-x-1/2 rotate-45 bg-zinc-900" style={{ left }} />
      {children}
    </div>
  );
}

export interface RadioOption<V extends string = string> {
  value: V;
  label: ReactNode;
  icon?: LucideIcon;
  disabled?: boolean;
  title?: string;
}

export function RadioGroup<V extends string>({
  label, value, onChange, options,
}: { label: string; value: V | null | undefined; onChange: (v: V) => void; options: RadioOption<V>[] }) {
  return (
    <div role="radiogroup" aria-label={label} className="inline-flex h-8 items-stretch rounded-lg border border-[var(--card-border)] p-0.5">
      {options.map((o) => {
        const on = o.value === value;
        const Icon = o.icon;
        return (
          <button
            key={o.value}
            type="button"
            role="radio"
            aria-checked={on}
            aria-disabled={o.disabled || undefined}
            title={o.title}
            onClick={() => !o.disabled && onChange(o.value)}
            className={`flex items-center gap-1.5 rounded-md px-2.5 text-xs font-medium ${
              on ? 'bg-[var(--color-accent)] text-white' : 'text-[var(--card-text)]'
            } ${o.disabled ? 'cursor-not-allowed opacity-40' : ''}`}
          >
            {Icon && <Icon size={13} aria-hidden />}
            {o.label}
          </button>
        );
      })}
    </div>
  );
}
