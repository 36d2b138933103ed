import { useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { Check, Clock, Loader2, X } from 'lucide-react';
import { ActionsMenu, type MenuItem } from '../components/blocks/ActionsMenu';
import { toneSoft, type Tone } from '../components/blocks/taskStatus';
import type { ChatAction } from '../lib/server';
import { cardTime, recordLine } from './cards';
import { Markdown } from './Markdown';

// The frame every chat card (and the Confirm card) is drawn in.
export function CardFrame({
  kind, icon, title, context, status, tone = 'neutral', children, actions, linked, headerAction, menu, stretch = false, label, cardId, statusTestId = 'card-status',
}: {
  kind: string;
  icon?: ReactNode;
  title?: ReactNode;
  context?: ReactNode;
  status?: string;
  tone?: Tone;
  children?: ReactNode;
  actions?: ReactNode;
  linked?: ReactNode;
  headerAction?: ReactNode;
  menu?: MenuItem[];
  stretch?: boolean;
  label?: string;
  cardId?: string;
  statusTestId?: string;
}) {
  return (
    <article
      aria-label={label ?? `${kind}${typeof title === 'string' && title ? `: ${title}` : ''}`}
      data-card-kind={kind}
      data-card-id={cardId}
      className={`rounded-xl border border-[var(--card-border)] bg-[var(--card-surface)] p-4 text-sm ${stretch ? 'h-full' : ''}`}
    >
      <header className="flex items-center gap-2">
        {icon && <span aria-hidden style={status ? { color: `var(--tone-${tone})` } : { color: 'var(--card-muted)' }}>{icon}</span>}
        <span className="text-xs font-medium text-[var(--card-muted)]">{kind}</span>
        <span className="flex-1" />
        {headerAction}
        {status && (
          <span data-testid={statusTestId} className="rounded-full px-2 py-0.5 text-xs" style={toneSoft(tone)}>
            {status}
          </span>
        )}
        {menu && menu.length > 0 && <ActionsMenu items={menu} />}
      </header>
      {title && <h3 className="mt-1 break-words text-base font-semibold">{title}</h3>}
      {context && <p className="break-words text-xs text-[var(--card-muted)]">{context}</p>}
      {children && <div className="mt-2 space-y-2">{children}</div>}
      {linked && <div className="mt-2">{linked}</div>}
      {actions && <footer className="mt-3 flex flex-wrap items-center justify-end gap-2 border-t border-[var(--card-border)] pt-3">{actions}</footer>}
    </article>
  );
}

export function Facts({ items }: { items: [string, ReactNode][] }) {
  const kept = items.filter(([, v]) => v !== '' && v !== null && v !== undefined && v !== false);
  if (!kept.length) return null;
  return (
    <dl className="grid grid-cols-[auto_1fr] gap-x-3 gap-y-1 text-xs">
      {kept.map(([label, value], i) => (
        <div key={i} className="contents">
          <dt className="text-[var(--card-muted)]">{label}</dt>
          <dd className="min-w-0 break-words">{value}</dd>
        </div>
      ))}
    </dl>
  );
}

export function NoteBox({ children, tone }: { children: ReactNode; tone?: Tone }) {
  return (
    <div role={tone === 'danger' ? 'alert' : undefined} className="rounded-lg px-3 py-2 text-xs" style={tone ? toneSoft(tone) : { backgroundColor: 'var(--card-subtle)' }}>
      {children}
    </div>
  );
}

export function TextBlock({ text, muted = false }: { text: string; muted?: boolean }) {
  const t = text.trim();
  if (!t) return null;
  return <Markdown content={t} className={muted ? 'text-[var(--card-muted)]' : ''} />;
}

export function ClampedText({ text, lines = 2 }: { text: string; lines?: number }) {
  const [open, setOpen] = useState(false);
  const [over, setOver] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = box.current;
    if (el && !open) setOver(el.scrollHeight > el.clientHeight + 1);
  }, [text, lines, open]);
  return (
    <div>
      {open ? (
        <TextBlock text={text} />
      ) : (
        <div ref={box} className="overflow-hidden whitespace-pre-wrap break-words" style={{ display: '-webkit-box', WebkitBoxOrient: 'vertical', WebkitLineClamp: lines }}>
          {text}
        </div>
      )}
      {(over || open) && (
        <button type="button" onClick={() => setOpen((o) => !o)} className="text-xs text-[var(--color-accent)] hover:underline">
          {open ? 'See less' : 'See more'}
        </button>
      )}
    </div>
  );
}

export function CardButton({
  children, onClick, primary, danger, disabled, busy, title, label,
}: {
  children: ReactNode;
  onClick?: () => void;
  primary?: boolean;
  danger?: boolean;
  disabled?: boolean;
  busy?: boolean;
  title?: string;
  label?: string;
}) {
  const look = primary
    ? 'bg-[var(--color-accent)] text-white'
    : danger
      ? 'border border-[var(--card-border)] text-[var(--tone-danger)]'
      : 'border border-[var(--card-border)]';
  return (
    <button
      type="button"
      title={title}
      aria-label={label}
      disabled={disabled || busy}
      onClick={onClick}
      className={`inline-flex min-h-[44px] items-center gap-1 rounded-lg px-3 text-xs font-medium disabled:opacity-50 ${look}`}
    >
      {busy && <Loader2 size={12} className="animate-spin" aria-hidden />}
      {children}
    </button>
  );
}

export const Hint = ({ children }: { children: ReactNode }) => <span className="mr-auto text-xs text-[var(--card-muted)]">{children}</span>;

export function ActionRecord({ action, entity }: { action: ChatAction; entity?: string }) {
  const line = recordLine(action, cardTime(action.CreatedAt), entity);
  const Icon = action.Status === 'submitting' ? Clock : action.Status === 'failed' ? X : action.Kind === 'cancel_draft' ? null : Check;
  return (
    <span data-testid="action-record" className="inline-flex items-center gap-1 text-xs" style={{ color: line.tone === 'muted' ? 'var(--card-muted)' : `var(--tone-${line.tone})` }}>
      {Icon && <Icon size={12} aria-hidden style={action.Status === 'succeeded' && action.Kind !== 'cancel_draft' ? { color: 'var(--tone-success)' } : undefined} />}
      <span style={line.tone === 'success' ? { color: 'var(--card-muted)' } : undefined}>{line.text}</span>
    </span>
  );
}

export function StatusBadge({ children, tone = 'neutral' }: { children: ReactNode; tone?: Tone }) {
  return (
    <span className="inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-[11px]" style={toneSoft(tone)}>
      <span className="h-1.5 w-1.5 rounded-full" style={{ backgroundColor: `var(--tone-${tone})` }} aria-hidden />
      {children}
    </span>
  );
}

// ClickToEdit: a draft's text that starts its editor on a click (not on a
// link, not while text is selected), Enter or Space.
export function ClickToEdit({ label, editable, onEdit, children }: { label: string; editable: boolean; onEdit: () => void; children: ReactNode }) {
  if (!editable) return <div>{children}</div>;
  return (
    <div
      role="button"
      tabIndex={0}
      aria-label={label}
      title="Click to edit"
      onClick={(e) => {
        if ((e.target as HTMLElement).closest('a')) return;
        if (String(window.getSelection?.() ?? '')) return;
        onEdit();
      }}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onEdit();
        }
      }}
      className="group relative cursor-text rounded-md outline-none hover:bg-[var(--card-subtle)] focus-visible:ring-2 focus-visible:ring-[var(--color-accent)]"
    >
      {children}
      <span className="pointer-events-none absolute right-1 top-0 hidden text-[10px] text-[var(--card-muted)] group-hover:inline group-focus:inline">Click to edit</span>
    </div>
  );
}

export function CardField({ label, value, onChange, multiline = false, autoFocus = false, problem, children }: { label: string; value: string; onChange?: (v: string) => void; multiline?: boolean; autoFocus?: boolean; problem?: string; children?: ReactNode }) {
  const cls = 'w-full rounded-lg border border-[var(--card-border)] bg-transparent px-2 py-1 text-sm';
  return (
    <label className="block text-xs">
      <span className="mb-0.5 block text-[var(--card-muted)]">{label}</span>
      {children ??
        (multiline ? (
          <textarea
            autoFocus={autoFocus}
            value={value}
            rows={Math.min(12, Math.max(3, value.split('\n').length))}
            onChange={(e) => onChange?.(e.target.value)}
            className={cls}
          />
        ) : (
          <input autoFocus={autoFocus} value={value} onChange={(e) => onChange?.(e.target.value)} className={cls} />
        ))}
      {problem && (
        <span role="alert" className="mt-0.5 block" style={{ color: 'var(--tone-danger)' }}>
          {problem}
        </span>
      )}
    </label>
  );
}
