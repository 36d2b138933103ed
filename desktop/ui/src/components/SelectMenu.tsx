import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { Check, ChevronDown, type LucideIcon } from 'lucide-react';

export interface SelectOption<V extends string = string> {
  value: V;
  label: string;
  description?: string;
  icon?: LucideIcon;
  disabled?: boolean;
}

export interface Rect {
  left: number;
  right: number;
  top: number;
  bottom: number;
  width: number;
}

export interface Placement {
  left: number;
  width: number;
  top: number;
  maxHeight: number;
  up: boolean;
}

// menuPlacement places the list beside its trigger within the window: it
// opens upwards only when there is little room below and more above.
export function menuPlacement(
  t: Rect,
  win: { width: number; height: number },
  opts: { minWidth?: number; maxHeight?: number; align?: 'start' | 'end' } = {},
): Placement {
  const width = Math.min(Math.max(t.width, opts.minWidth ?? 0), win.width - 16);
  let left = opts.align === 'end' ? t.right - width : t.left;
  left = Math.max(8, Math.min(left, win.width - 8 - width));
  const below = win.height - t.bottom - 12;
  const above = t.top - 12;
  const up = below < 180 && above > below;
  const maxHeight = Math.max(96, Math.min(up ? above : below, opts.maxHeight ?? 288));
  const top = up ? t.top - 4 - maxHeight : t.bottom + 4;
  return { left, width, top, maxHeight, up };
}

// nextEnabled moves the highlight by step, wrapping and skipping disabled rows.
export function nextEnabled(options: { disabled?: boolean }[], from: number, step: 1 | -1): number {
  const n = options.length;
  for (let i = 1; i <= n; i++) {
    const j = (((from + step * i) % n) + n) % n;
    if (!options[j].disabled) return j;
  }
  return -1;
}

export function filterOptions<V extends string>(options: SelectOption<V>[], search: string): SelectOption<V>[] {
  const q = search.trim().toLowerCase();
  if (q === '') return options;
  return options.filter((o) => [o.label, o.value, o.description ?? ''].join(' ').toLowerCase().includes(q));
}

let seq = 0;

export function SelectMenu<V extends string>({
  id, label, value, options, onChange, placeholder = 'Select an option', disabled, width = 'full', triggerClassName,
  menuMinWidth = 0, menuMaxHeight = 288, menuAlign = 'start', searchable = false, searchPlaceholder = 'Search…',
}: {
  id?: string;
  label: string;
  value: V | null | undefined;
  options: SelectOption<V>[];
  onChange: (v: V) => void;
  placeholder?: ReactNode;
  disabled?: boolean;
  width?: 'full' | 'compact';
  triggerClassName?: string;
  menuMinWidth?: number;
  menuMaxHeight?: number;
  menuAlign?: 'start' | 'end';
  searchable?: boolean;
  searchPlaceholder?: string;
}) {
  const baseId = useRef(id ?? `select-${++seq}`).current;
  const trigger = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState('');
  const [hi, setHi] = useState(-1);
  const [place, setPlace] = useState<Placement | null>(null);
  const shown = filterOptions(options, search);
  const selected = options.find((o) => o.value === value);

  const openAt = (start?: number) => {
    if (disabled || options.length === 0) return;
    const sel = options.findIndex((o) => o.value === value);
    setSearch('');
    setHi(start ?? (sel >= 0 && !options[sel].disabled ? sel : nextEnabled(options, -1, 1)));
    setOpen(true);
  };
  const close = (refocus: boolean) => {
    setOpen(false);
    setSearch('');
    if (refocus) trigger.current?.focus();
  };
  const choose = (i: number) => {
    const o = shown[i];
    if (!o || o.disabled) return;
    onChange(o.value);
    close(true);
  };

  useLayoutEffect(() => {
    if (!open) return;
    let frame = 0;
    let last = '';
    const update = () => {
      const t = trigger.current;
      if (!t) return;
      const r = t.getBoundingClientRect();
      const key = `${r.left},${r.top},${r.width}`;
      if (key !== last) {
        last = key;
        setPlace(menuPlacement(r, { width: window.innerWidth, height: window.innerHeight }, { minWidth: menuMinWidth, maxHeight: menuMaxHeight, align: menuAlign }));
      }
    };
    const tick = () => {
      update();
      frame = requestAnimationFrame(tick);
    };
    const force = () => {
      last = '';
      update();
    };
    tick();
    window.addEventListener('scroll', force, true);
    window.addEventListener('resize', force);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener('scroll', force, true);
      window.removeEventListener('resize', force);
    };
  }, [open, menuMinWidth, menuMaxHeight, menuAlign]);

  useEffect(() => {
    if (!open) return;
    if (searchable) searchRef.current?.focus();
    const down = (e: MouseEvent) => {
      const n = e.target as Node;
      if (!trigger.current?.contains(n) && !list.current?.contains(n)) close(false);
    };
    document.addEventListener('mousedown', down);
    return () => document.removeEventListener('mousedown', down);
  }, [open, searchable]);

  useEffect(() => {
    list.current?.querySelector(`[data-index="${hi}"]`)?.scrollIntoView?.({ block: 'nearest' });
  }, [hi, open]);

  const keys = (e: KeyboardEvent, inSearch: boolean) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const step = e.key === 'ArrowDown' ? 1 : -1;
      if (!open) return openAt();
      setHi((h) => nextEnabled(shown, h, step));
    } else if (e.key === 'Enter' || (!inSearch && e.key === ' ')) {
      e.preventDefault();
      if (open) choose(hi);
      else openAt();
    } else if (e.key === 'Escape' && open) {
      e.preventDefault();
      e.stopPropagation();
      close(true);
    } else if (e.key === 'Tab' && open) {
      close(false);
    }
  };

  const Icon = selected?.icon;
  return (
    <>
      <button
        ref={trigger}
        id={baseId}
        type="button"
        role="combobox"
        aria-label={label}
        aria-controls={`${baseId}-listbox`}
        aria-expanded={open}
        aria-haspopup="listbox"
        disabled={disabled}
        title={selected?.label}
        onClick={() => (open ? close(false) : openAt())}
        onKeyDown={(e) => keys(e, false)}
        className={`flex h-9 items-center gap-2 rounded-lg border border-[var(--card-border)] bg-[var(--card-surface)] px-3 text-left text-sm disabled:opacity-50 ${
          width === 'full' ? 'w-full' : 'w-full sm:w-auto'
        } ${triggerClassName ?? ''}`}
      >
        {Icon && <Icon size={14} aria-hidden />}
        <span className={`min-w-0 flex-1 truncate ${selected ? '' : 'text-[var(--card-muted)]'}`}>{selected ? selected.label : placeholder}</span>
        <ChevronDown size={14} aria-hidden className={`transition-transform ${open ? 'rotate-180' : ''}`} />
      </button>
      {open &&
        place &&
        createPortal(
          <div
            ref={list}
            className="fixed z-[45] flex flex-col overflow-hidden rounded-lg border border-[var(--card-border)] bg-[var(--card-surface)] text-[var(--card-text)] shadow-lg"
            style={{ left: place.left, top: place.top, width: place.width, maxHeight: place.maxHeight }}
          >
            {searchable && (
              <input
                ref={searchRef}
                value={search}
                placeholder={searchPlaceholder}
                aria-label={searchPlaceholder}
                onChange={(e) => {
                  setSearch(e.target.value);
                  setHi(nextEnabled(filterOptions(options, e.target.value), -1, 1));
                }}
                onKeyDown={(e) => keys(e, true)}
                className="border-b border-[var(--card-border)] bg-transparent px-3 py-2 text-sm outline-none"
              />
            )}
            <div id={`${baseId}-listbox`} role="listbox" aria-label={label} className="overflow-y-auto py-1">
              {shown.length === 0 && <div className="px-3 py-2 text-sm text-[var(--card-muted)]">No matches.</div>}
              {shown.map((o, i) => {
                const RowIcon = o.icon;
                return (
                  <div
                    key={o.value}
                    data-index={i}
                    role="option"
                    aria-selected={o.value === value}
                    aria-disabled={o.disabled || undefined}
                    title={o.description ?? o.label}
                    onMouseEnter={() => !o.disabled && setHi(i)}
                    onMouseDown={(e) => e.preventDefault()}
                    onClick={() => choose(i)}
                    className={`flex cursor-pointer items-center gap-2 px-3 py-1.5 text-sm ${i === hi ? 'bg-[var(--card-subtle)]' : ''} ${o.disabled ? 'cursor-not-allowed opacity-40' : ''}`}
                  >
                    {RowIcon && <RowIcon size={14} aria-hidden />}
                    <span className="min-w-0 flex-1">
                      <span className="block truncate">{o.label}</span>
                      {o.description && <span className="block truncate text-xs text-[var(--card-muted)]">{o.description}</span>}
                    </span>
                    {o.value === value && <Check size={14} aria-hidden />}
                  </div>
                );
              })}
            </div>
          </div>,
          document.body,
        )}
    </>
  );
}
